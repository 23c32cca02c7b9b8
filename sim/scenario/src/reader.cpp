// Scenario files: YAML (yaml-cpp) into steps, every mistake reported at its line and column.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "orvex/scenario/scenario.hpp"

namespace orvex::scenario {

// Gives the place as file:line:column, e.g. boot.yaml:3:5. Errors and step labels both start with
// it, so its form shows up in every message about a step.
std::string Location::str() const {
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Puts the place in front of the message, so what() is complete and a caller has nothing to add.
ScenarioError::ScenarioError(const Location& where, const std::string& what)
    : std::runtime_error(where.str() + ": " + what) {}

// For mistakes that have no place in a file, such as a bad command line option.
ScenarioError::ScenarioError(const std::string& what) : std::runtime_error(what) {}

// A text of only digits and dots gets an "s" added before parsing: "2" is read as "2s" and "0.5"
// as "0.5s", while "500ms" goes through as it is. The check does not judge the number itself:
// "1.2.3" counts as plain too and is left to parse_duration().
Picos parse_time(std::string_view text) {
    // The cast matters: std::isdigit() is undefined for a negative char, which a byte above 127
    // can be.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
    });
    try {
        return parse_duration(plain ? std::string(text) + "s" : std::string(text));
    } catch (const SignalError& e) {
        // Keeps the exception type, so callers catch one kind of error, and adds the accepted
        // forms to the parser's own message.
        throw SignalError(std::string(e.what()) +
                          "; a time is a number of seconds or a number with ps, ns, us, ms or s");
    }
}

// Prints seconds with six decimals and cuts off the rest without rounding: 1'500'000'999'999 ps
// gives "1.500000 s". Two times less than a microsecond apart can therefore look equal in a
// message even though the comparison behind it was exact.
std::string time_text(Picos t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%06llu s",
                  static_cast<unsigned long long>(t / kPicosPerSecond),
                  static_cast<unsigned long long>(t % kPicosPerSecond / 1'000'000));
    return buf;
}

namespace {

// The step kinds, as the file names them.
enum class Kind {
    Signal,
    Run,
    WaitSerial,
    WaitSerialRegex,
    ExpectNoSerial,
    ExpectSymbol,
    WaitPin,
    ExpectPin,
    Reset
};
// One row per step kind: the word in the file, the value action() switches on, and the extra
// fields step() lets through.
struct KindInfo {
    const char* name;
    Kind kind;
    std::vector<const char*> fields;  // beside the action and `at`
};
// The row order is the order in which messages list the steps. The array size must follow the
// rows: one row too few would leave a null name, which find_kind() would then compare. A new kind
// also needs its case in Reader::action().
const std::array<KindInfo, 9> kKinds = {{
    {"signal", Kind::Signal, {}},
    {"run", Kind::Run, {}},
    {"wait-serial", Kind::WaitSerial, {"timeout"}},
    {"wait-serial-regex", Kind::WaitSerialRegex, {"timeout"}},
    {"expect-no-serial", Kind::ExpectNoSerial, {"for"}},
    {"expect-symbol", Kind::ExpectSymbol, {}},
    {"wait-pin", Kind::WaitPin, {}},
    {"expect-pin", Kind::ExpectPin, {}},
    {"reset", Kind::Reset, {}},
}};

// Matches the exact spelling, case included. The pointer leads into the static table, so it stays
// valid and callers may keep it; nullptr means the word is no step.
const KindInfo* find_kind(const std::string& name) {
    for (const auto& k : kKinds)
        if (name == k.name) return &k;
    return nullptr;
}

// Joins names for a sentence: "a", "a and b", "a, b and c". An empty list gives an empty text.
std::string list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

// All step names as one phrase, built from the table so that messages cannot fall behind it.
std::string kind_names() {
    std::vector<std::string> names;
    for (const auto& k : kKinds) names.emplace_back(k.name);
    return list(names);
}

// The closest of `names` to a misspelt `word`, or "".
std::string closest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    // The limit is one above the largest accepted distance, because the test below is strict. A
    // word of up to 8 letters may differ by 2 edits, one of 12 by 4. On a tie the earlier name
    // stays.
    std::size_t best_d = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const auto& n : names) {
        if (const std::size_t d = edit_distance(word, n); d < best_d) {
            best_d = d;
            best = n;
        }
    }
    return best;
}

// Returns a fragment that starts with a space, or nothing at all, so it can be added to any
// message without a check.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& names) {
    const std::string c = closest(word, names);
    return c.empty() ? "" : " (did you mean '" + c + "'?)";
}

// Words a node's type for the "expected ..., not ..." messages. A null node, as left by a key
// without a value, falls under the default.
const char* node_kind(const YAML::Node& n) {
    switch (n.Type()) {
    case YAML::NodeType::Scalar: return "a single value";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    default: return "nothing";
    }
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A text for a label: visible, shortened.
std::string shown(const std::string& text, bool regex = false) {
    std::string v = visible(text, !regex);
    // The result is never longer than 48 characters before the quotes: a text of 60 keeps 45 and
    // gets three dots, one of exactly 48 stays whole.
    if (v.size() > 48) v = v.substr(0, 45) + "...";
    return "\"" + v + "\"";
}

// A key with its value. The key's node is kept as well as its text, since it is the only place to
// point at when the value is missing.
struct Entry {
    std::string key;
    YAML::Node key_node, value;
};

// Turns the YAML tree into steps from the top down: read() takes the list, step() one item,
// action() the part that depends on the kind, and the value methods single fields. Any mistake
// leaves through fail() as an exception, so a caller gets a whole scenario or none. The methods
// below read() change no member; a step's label and a signal's text come back through reference
// parameters.
class Reader {
public:
    Reader(std::string file, std::string base_dir)
        : file_(std::move(file)), base_dir_(std::move(base_dir)) {}

    Scenario read(const std::string& text);

private:
    Location at(const YAML::Node& n) const {
        // yaml-cpp counts lines and columns from 0, editors from 1.
        const YAML::Mark m = n.Mark();
        return {file_, m.line + 1, m.column + 1};
    }
    // Where a value is; a missing (null) value has no place of its own: its key's.
    Location at(const Entry& e) const {
        return e.value.IsNull() || e.value.Mark().line < 0 ? at(e.key_node) : at(e.value);
    }
    // Marked noreturn so that methods with a result can end in a call to it without a return after
    // it.
    [[noreturn]] void fail(const Location& where, const std::string& what) const {
        throw ScenarioError(where, what);
    }

    std::vector<Entry> entries(const YAML::Node& map) const;
    Step step(const YAML::Node& node) const;
    Action action(const KindInfo& kind, const Entry& main, const std::vector<Entry>& fields,
                  const Location& where, std::string& label) const;

    // Values; `what` names the field in messages.
    std::string text(const Entry& e) const;
    Picos time(const Entry& e) const;
    Number number(const Entry& e) const;
    Signal pin(const Entry& e) const;
    bool level(const Entry& e) const;
    std::uint64_t count(const Entry& e) const;
    std::shared_ptr<const SignalSource> signal(const Entry& e, std::string& value) const;

    // The fields of a mapping value (expect-symbol, wait-pin, expect-pin): each of `names`,
    // all required except those in `optional`.
    std::vector<std::optional<Entry>> fields_of(const Entry& e,
                                                const std::vector<std::string>& names,
                                                const std::set<std::string>& optional,
                                                const std::string& example) const;

    // The file name goes into each location and becomes the scenario's name; the folder is used
    // only to resolve relative VCD paths.
    std::string file_, base_dir_;
};

// Flattens a mapping into a list in which each key is a plain word and occurs once. Later code
// relies on that: it takes the first entry with a given key and does not look for another.
std::vector<Entry> Reader::entries(const YAML::Node& map) const {
    std::vector<Entry> out;
    for (const auto& kv : map) {
        // Must come before Scalar() is used: YAML allows a list or a mapping as a key, and those
        // have no text to compare.
        if (!kv.first.IsScalar())
            fail(at(kv.first),
                 std::string("a field name must be a word, not ") + node_kind(kv.first));
        const std::string key = kv.first.Scalar();
        // Without this search a second "timeout" in a step would go unnoticed and one of the two
        // values would be dropped. The message names the line of the first.
        for (const auto& e : out)
            if (e.key == key)
                fail(at(kv.first), quote(key) + " appears twice in one step (first at line " +
                                       std::to_string(at(e.key_node).line) + ")");
        out.push_back({key, kv.first, kv.second});
    }
    return out;
}

Scenario Reader::read(const std::string& text) {
    YAML::Node root;
    // Only syntax errors are translated here. Their position comes from the exception, as there is
    // no node to ask yet.
    try {
        root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        fail({file_, e.mark.line + 1, e.mark.column + 1}, "this is not valid YAML: " + e.msg);
    }
    Scenario s;
    s.name = file_;
    if (!root.IsSequence()) {
        // An empty file gives a null root without a useful position, so the message points at the
        // file's start.
        const Location where = root.IsNull() ? Location{file_, 1, 1} : at(root);
        fail(where, std::string("a scenario is a list of steps (lines starting '- ', e.g. "
                                "'- run: 1s'), not ") +
                        node_kind(root));
    }
    for (const auto& item : root) s.steps.push_back(step(item));
    // Reached for an explicit empty list, "[]". An empty file has already failed above as not
    // being a list.
    if (s.steps.empty()) fail(at(root), "the scenario has no steps");

    // `at` times must not go back. The earliest a step can end: waits may end at once, the
    // other steps take their time.
    Picos earliest = 0;
    for (const Step& st : s.steps) {
        if (st.at) {
            // With "run: 1s" and an expect-no-serial for 500ms before it, the earliest start is
            // 1.5 s, so "at: 1.2s" fails here, before anything runs. Equal times are fine. A wait
            // adds nothing to the sum, so a time that turns out too early only because a wait took
            // long passes here and is checked again by the runner.
            if (*st.at < earliest)
                fail(st.at_where, "at: " + time_text(*st.at) + " is in the past: the steps " +
                                      "before it end at " + time_text(earliest) +
                                      " at the earliest");
            // An accepted "at" can only move the sum forward, since the step does not start before
            // it.
            earliest = *st.at;
        }
        if (const auto* r = std::get_if<RunFor>(&st.action)) earliest += r->duration;
        if (const auto* n = std::get_if<ExpectNoSerial>(&st.action)) earliest += n->duration;
        if (const auto* p = std::get_if<ExpectPin>(&st.action)) earliest += p->within;
    }
    return s;
}

Step Reader::step(const YAML::Node& node) const {
    Step st;
    st.where = at(node);
    // Only reset may stand alone as a word, because it is the one step without a value.
    if (node.IsScalar()) {
        const std::string word = node.Scalar();
        if (word == "reset") {
            st.action = ChipReset{};
            st.label = st.where.str() + ": reset";
            return st;
        }
        // A known step without its colon, such as "- run", gets its own message; calling it
        // unknown would mislead.
        if (const KindInfo* k = find_kind(word))
            fail(st.where, std::string(k->name) + " needs a value after a colon, e.g. '- " +
                               k->name + ": ...'");
        std::vector<std::string> names;
        for (const auto& k : kKinds) names.emplace_back(k.name);
        fail(st.where, "unknown step " + quote(word) + did_you_mean(word, names) +
                           "; the steps are " + kind_names());
    }
    if (!node.IsMap())
        fail(st.where,
             std::string("a step is a mapping such as 'run: 1s', not ") + node_kind(node));

    const std::vector<Entry> all = entries(node);
    const Entry* main = nullptr;
    const KindInfo* kind = nullptr;
    // Finds the one key that names the action. The keys may come in any order, so the whole
    // mapping is searched before any other field is judged: which fields are allowed depends on
    // the kind.
    for (const Entry& e : all) {
        const KindInfo* k = find_kind(e.key);
        if (!k) continue;
        // Two actions in one mapping have no order between them that the runner could follow, so
        // they are refused.
        if (main)
            fail(at(e.key_node), "a step does one thing, and this one has both " +
                                     quote(main->key) + " and " + quote(e.key) +
                                     "; make them two steps");
        main = &e;
        kind = k;
    }
    if (!main) {
        // No key names a step. The first one that is not "at" is taken for a misspelt action, e.g.
        // "wait-seral", and gets the suggestion.
        for (const Entry& e : all) {
            if (e.key == "at") continue;
            std::vector<std::string> names;
            for (const auto& k : kKinds) names.emplace_back(k.name);
            fail(at(e.key_node), "unknown step " + quote(e.key) + did_you_mean(e.key, names) +
                                     "; the steps are " + kind_names());
        }
        fail(st.where, "this step has only 'at:'; say what happens then (" + kind_names() + ")");
    }
    // Moves the step's place from the start of the mapping to the action's key. The two differ
    // when "at:" is written first.
    st.where = at(main->key_node);

    std::vector<Entry> fields;
    for (const Entry& e : all) {
        // Comparing addresses works because main points into the same vector that is being walked;
        // the vector must not change in between.
        if (&e == main) continue;
        // "at" belongs to every kind, so it is handled here and is absent from the table's field
        // lists.
        if (e.key == "at") {
            st.at = time(e);
            st.at_where = at(e);
            continue;
        }
        std::vector<std::string> allowed(kind->fields.begin(), kind->fields.end());
        if (std::find(allowed.begin(), allowed.end(), e.key) == allowed.end()) {
            // Added only after the search, for the message: the suggestion and the list of fields
            // should offer "at" too.
            allowed.emplace_back("at");
            fail(at(e.key_node), "unknown field " + quote(e.key) + " for " + kind->name +
                                     did_you_mean(e.key, allowed) + "; it takes " + list(allowed));
        }
        fields.push_back(e);
    }
    // action() fills the label with a short text of its own; the place is put in front afterwards,
    // giving e.g. "boot.yaml:3:3: run 1s".
    st.action = action(*kind, *main, fields, st.where, st.label);
    st.label = st.where.str() + ": " + st.label;
    return st;
}

// Builds the action for one kind from its main value and extra fields. step() has already refused
// fields the kind does not know, so only missing ones are left to find here.
Action Reader::action(const KindInfo& kind, const Entry& main, const std::vector<Entry>& fields,
                      const Location& where, std::string& label) const {
    // Returns a reference into the caller's list, so nothing is copied, and fails at the step's
    // place when the field is missing, as there is no node for it.
    const auto field = [&](const char* name, const char* example) -> const Entry& {
        for (const Entry& e : fields)
            if (e.key == name) return e;
        fail(where, std::string(kind.name) + " needs " + name + ": (e.g. " + example + ")");
    };
    switch (kind.kind) {
    case Kind::Signal: {
        SetSignal s;
        // signal() hands back the text as written, so the label shows the file's own path and not
        // the resolved one.
        s.source = signal(main, s.value);
        label = "signal " + s.value;
        return s;
    }
    case Kind::Run: {
        // Comes before the label on purpose: time() has made sure that the value is a scalar, so
        // its text can be used as written, "1s" rather than a converted number.
        const Picos d = time(main);
        label = "run " + main.value.Scalar();
        return RunFor{d};
    }
    case Kind::WaitSerial:
    case Kind::WaitSerialRegex: {
        const bool regex = kind.kind == Kind::WaitSerialRegex;
        const std::string t = text(main);
        const Entry& timeout = field("timeout", "timeout: 2s");
        // Turns the std::invalid_argument of building a pattern into an error at the main value. A
        // bad timeout raises ScenarioError, a std::runtime_error, which this handler does not
        // catch, so it keeps its own place.
        try {
            // The last member is false: the time is a timeout counted from the step's start, not a
            // fixed deadline as in command_line_scenario().
            WaitSerial w{regex ? ConsolePattern::regex(t) : ConsolePattern::text(t), time(timeout),
                         false};
            label = std::string(kind.name) + " " + shown(t, regex) + " (timeout " +
                    timeout.value.Scalar() + ")";
            return w;
        } catch (const std::invalid_argument& e) {
            fail(at(main), std::string(kind.name) + ": " + e.what());
        }
    }
    case Kind::ExpectNoSerial: {
        const std::string t = text(main);
        const Entry& d = field("for", "for: 1s");
        label = "expect-no-serial " + shown(t) + " (for " + d.value.Scalar() + ")";
        return ExpectNoSerial{ConsolePattern::text(t), time(d)};
    }
    case Kind::ExpectSymbol: {
        // The results come in the order of the names given: f[0] is name, f[1] equals, f[2]
        // tolerance. The first two are required and may be dereferenced without a test; only the
        // tolerance may be empty.
        const auto f = fields_of(main, {"name", "equals", "tolerance"}, {"tolerance"},
                                 "{name: timer_counter, equals: 99}");
        ExpectSymbol x;
        x.name = text(*f[0]);
        x.name_at = at(*f[0]);
        x.equals = number(*f[1]);
        x.equals_at = at(*f[1]);
        if (f[2]) {
            const Number tol = number(*f[2]);
            // NaN and infinity are valid for number(), which accepts them for "equals", but
            // neither can serve as a distance, so they are refused here.
            if (tol.negative || !std::isfinite(tol.real))
                fail(at(*f[2]),
                     "tolerance: expected a number of 0 or more, not " + quote(tol.text));
            x.tolerance = tol.real;
            x.tolerance_text = tol.text;
            x.tolerance_at = at(*f[2]);
        }
        label = "expect-symbol " + x.name + " = " + x.equals.text;
        return x;
    }
    case Kind::WaitPin: {
        const auto f =
            fields_of(main, {"pin", "level", "timeout"}, {}, "{pin: LED0, level: 1, timeout: 1s}");
        // Values in braces are evaluated from left to right, so with several mistakes the leftmost
        // field is the one reported.
        WaitPin w{pin(*f[0]), level(*f[1]), time(*f[2])};
        label = "wait-pin " + std::string(signal_name(w.pin)) + " = " + (w.level ? "1" : "0") +
                " (timeout " + f[2]->value.Scalar() + ")";
        return w;
    }
    case Kind::ExpectPin: {
        const auto f = fields_of(main, {"pin", "toggles", "within"}, {},
                                 "{pin: LED0, toggles: 10, within: 1.0005s}");
        ExpectPin p{pin(*f[0]), count(*f[1]), time(*f[2])};
        label = "expect-pin " + std::string(signal_name(p.pin)) + " toggles " +
                std::to_string(p.toggles) + " within " + f[2]->value.Scalar();
        return p;
    }
    case Kind::Reset:
        // The mapping form, "reset:" with nothing after it, exists so that a reset can also have
        // an "at:". The bare word is handled in step() and never gets here.
        if (!main.value.IsNull())
            fail(at(main), std::string("reset takes no value, not ") + node_kind(main.value) +
                               "; write '- reset'");
        label = "reset";
        return ChipReset{};
    }
    // Reached only when a kind has no case above. It also spares the function a return value at
    // its end.
    fail(where, "internal: unhandled step kind");
}

// Reads a nested mapping into slots in the order of the names, however the file orders them. A
// slot left empty means an absent optional field; unknown and missing required fields have failed
// by then.
std::vector<std::optional<Entry>> Reader::fields_of(const Entry& e,
                                                    const std::vector<std::string>& names,
                                                    const std::set<std::string>& optional,
                                                    const std::string& example) const {
    if (!e.value.IsMap())
        fail(at(e), e.key + ": expected a mapping " + example + ", not " + node_kind(e.value));
    std::vector<std::optional<Entry>> out(names.size());
    for (const Entry& f : entries(e.value)) {
        const auto it = std::find(names.begin(), names.end(), f.key);
        if (it == names.end())
            fail(at(f.key_node), "unknown field " + quote(f.key) + " for " + e.key +
                                     did_you_mean(f.key, names) + "; it takes " + list(names));
        // The position in the names is the slot. It is written at most once, because entries() has
        // refused duplicates.
        out[static_cast<std::size_t>(it - names.begin())] = f;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!out[i] && !optional.count(names[i]))
            fail(at(e), e.key + " needs " + names[i] + ": (e.g. " + example + ")");
    return out;
}

// Promises a text that is not empty, quoted or not. An unquoted number is accepted as its
// characters: "wait-serial: 42" looks for "42".
std::string Reader::text(const Entry& e) const {
    if (e.value.IsNull()) fail(at(e), e.key + " needs a value");
    if (!e.value.IsScalar())
        fail(at(e), e.key + ": expected a text, not " + std::string(node_kind(e.value)) +
                        " (quote it: \"...\")");
    if (e.value.Scalar().empty()) fail(at(e), e.key + ": the text is empty");
    return e.value.Scalar();
}

// Adds the field's name and place to a parse error, which by itself knows only the text.
Picos Reader::time(const Entry& e) const {
    if (e.value.IsNull()) fail(at(e), e.key + " needs a time, e.g. 2s or 500ms");
    if (!e.value.IsScalar())
        fail(at(e), e.key + ": expected a time such as 2s or 500ms, not " +
                        std::string(node_kind(e.value)));
    try {
        return parse_time(e.value.Scalar());
    } catch (const SignalError& err) {
        fail(at(e), e.key + ": " + err.what());
    }
}

// Keeps a number in two forms: an integer as an exact 64-bit magnitude with a separate sign, and a
// double beside it. "-0x10" gives magnitude 16, negative, real -16. Other spellings set only the
// double and clear the integer flag. The text stays as written, for messages.
Number Reader::number(const Entry& e) const {
    if (!e.value.IsScalar())
        fail(at(e), e.key + ": expected a number, not " + std::string(node_kind(e.value)));
    Number n;
    n.text = e.value.Scalar();
    std::string t = n.text;
    // yaml-cpp gives quoted scalars the tag "!". A quoted "99" is a text, so it skips the parsing
    // and reaches the error at the end.
    const bool quoted = e.value.Tag() == "!";
    if (!quoted && !t.empty()) {
        n.negative = t[0] == '-';
        const std::string body = t[0] == '-' || t[0] == '+' ? t.substr(1) : t;
        // Integers: decimal or 0x hexadecimal, exact.
        const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
        const std::string digits = hex ? body.substr(2) : body;
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
                return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : std::isdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            // strtoull() reports overflow only through errno and does not clear it on success, so
            // an old value would look like a failure. 18446744073709551615 still fits; one more is
            // refused.
            errno = 0;
            n.magnitude = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
            if (errno == ERANGE)
                fail(at(e), e.key + ": " + quote(t) + " is too large (64 bits at most)");
            n.real = static_cast<double>(n.magnitude) * (n.negative ? -1 : 1);
            // Minus zero becomes plain zero, so "-0" passes the checks for 0 or more.
            if (n.magnitude == 0) n.negative = false;
            return n;
        }
        // Real numbers, with YAML's spellings of infinity and not-a-number.
        std::string lowered;
        for (char c : body)
            lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        n.integer = false;
        if (lowered == ".inf" || lowered == "inf") {
            n.real = n.negative ? -HUGE_VAL : HUGE_VAL;
            return n;
        }
        if (lowered == ".nan" || lowered == "nan") {
            n.real = std::nan("");
            return n;
        }
        char* end = nullptr;
        n.real = std::strtod(t.c_str(), &end);
        // The whole text must be used up, which refuses "12abc", and the result must be finite,
        // which refuses 1e999 and strtod()'s own spelling "infinity".
        if (end == t.c_str() + t.size() && std::isfinite(n.real)) return n;
    }
    fail(at(e), e.key + ": expected a number such as 99, 0x1F, 125.0 or .inf, not " + quote(t));
}

// Lowers the text and compares it with the name table, so LED0 and led0 are the same pin. The
// table index is the enum value, so both must keep the same order.
Signal Reader::pin(const Entry& e) const {
    const std::string t = text(e);
    std::string lowered;
    for (char c : t)
        lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignalNames[i] == lowered) return static_cast<Signal>(i);
        // Collected along the way for the error message; when the loop ends without a match, the
        // list is complete.
        names.emplace_back(kSignalNames[i]);
    }
    fail(at(e), "pin: the board has no pin " + quote(t) + did_you_mean(lowered, names) +
                    "; its pins and lines are " + list(names) + " (in any case)");
}

// Accepts these six words exactly, in lower case; "High" fails. Quoting makes no difference, since
// only the text is compared.
bool Reader::level(const Entry& e) const {
    const std::string t = e.value.IsScalar() ? e.value.Scalar() : "";
    if (t == "1" || t == "high" || t == "true") return true;
    if (t == "0" || t == "low" || t == "false") return false;
    fail(at(e), "level: expected 1 or 0 (high or low), not " +
                    (e.value.IsScalar() ? quote(t) : std::string(node_kind(e.value))));
}

// The value must be written as an integer: "10" and "0x0A" pass, "10.0" and "1e1" do not, even
// though they are whole.
std::uint64_t Reader::count(const Entry& e) const {
    const Number n = number(e);
    if (!n.integer || n.negative)
        fail(at(e), e.key + ": expected a whole number of 0 or more, not " + quote(n.text));
    return n.magnitude;
}

// The value receives the text as written, for the label, while a resolved copy goes to the parser.
std::shared_ptr<const SignalSource> Reader::signal(const Entry& e, std::string& value) const {
    value = text(e);
    std::string resolved = value;
    // A VCD file next to the scenario: relative paths start in the scenario's folder.
    if (value.rfind("vcd:", 0) == 0) {
        std::string path = value.substr(4), rest;
        // Splits off the signal's name before the path is joined. The search runs from the right,
        // so the last ",signal=" counts. With the folder "tests", "vcd:a.vcd,signal=clk" becomes
        // "vcd:tests/a.vcd,signal=clk".
        if (const auto comma = path.rfind(",signal="); comma != std::string::npos) {
            rest = path.substr(comma);
            path = path.substr(0, comma);
        }
        // An empty path is left alone for the parser to judge; joined, it would turn into the
        // folder itself.
        if (!path.empty() && std::filesystem::path(path).is_relative())
            resolved = "vcd:" + (std::filesystem::path(base_dir_) / path).string() + rest;
    }
    try {
        return parse_signal(resolved);
    } catch (const SignalError& err) {
        fail(at(e), err.what());
    }
}

}  // namespace

Scenario parse_scenario(const std::string& text, const std::string& name,
                        const std::string& base_dir) {
    return Reader(name, base_dir).read(text);
}

// The path is used as given for the name, so messages show what the caller wrote.
Scenario read_scenario_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Directories are tested separately, because on some systems opening one as a stream succeeds
    // and only reading fails.
    if (!in || std::filesystem::is_directory(path))
        throw ScenarioError(
            {path, 1, 1},
            std::string("cannot read the scenario file: ") +
                (std::filesystem::is_directory(path) ? "it is a directory" : std::strerror(errno)) +
                "; check the path");
    std::stringstream text;
    text << in.rdbuf();
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    // A bare file name has no parent path; "." then stands for the current folder.
    return parse_scenario(text.str(), path, dir.empty() ? "." : dir.string());
}

// Builds the same kind of scenario from command line options, so the runner needs no second way of
// working. Each expected text becomes a wait in the order given, and the texts must appear in that
// order.
Scenario command_line_scenario(const std::vector<std::string>& expect,
                               const std::vector<std::string>& fail, Picos deadline) {
    const auto pattern = [](const char* option, const std::string& raw) {
        try {
            // Unescapes before the pattern is built, so an option can name characters that are
            // hard to type. Errors quote the raw option, as the user typed it.
            return ConsolePattern::text(unescape(raw));
        } catch (const std::invalid_argument& e) {
            throw ScenarioError(std::string(option) + " " + quote(raw) + ": " + e.what());
        }
    };
    Scenario s;
    s.name = "the expectations";
    for (std::size_t i = 0; i < expect.size(); ++i) {
        Step st;
        // With true as the last member the time is absolute: all waits share one deadline, and a
        // late first text leaves less time for the second.
        st.action = WaitSerial{pattern("--expect-text", expect[i]), deadline, true};
        st.label = "--expect-text " + quote(expect[i]) +
                   (expect.size() > 1 ? " (" + std::to_string(i + 1) + " of " +
                                            std::to_string(expect.size()) + ")"
                                      : "");
        s.steps.push_back(std::move(st));
    }
    // Without an expected text the scenario still needs a step, or the board would not run at all
    // and no forbidden text could show up.
    if (expect.empty()) {
        Step st;
        st.action = RunFor{deadline};
        st.label = "the run";
        s.steps.push_back(std::move(st));
    }
    // These are no steps: the runner watches for them during the whole run.
    for (const auto& f : fail)
        s.forbidden.push_back({pattern("--fail-text", f), "--fail-text " + quote(f)});
    return s;
}

}  // namespace orvex::scenario
