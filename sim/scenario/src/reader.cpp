// Scenario files: YAML (yaml-cpp) into steps, every mistake reported at its line and column.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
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
#include <optional>
#include <set>
#include <sstream>

#include "orvex/scenario/scenario.hpp"

namespace orvex::scenario {

// Gives "file:line:column", the form that stands before every located message and, through
// Reader::step, before each step's label.
std::string Location::str() const {
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Messages quote the file's own words, which may be anything: they reach the terminal as
// printable text.
ScenarioError::ScenarioError(const Location& where, const std::string& what)
    : std::runtime_error(printable(where.str() + ": " + what)) {}

// For mistakes that have no place in a file, such as a bad command-line option; the text goes
// through printable() here too, because it may quote what the user typed.
ScenarioError::ScenarioError(const std::string& what) : std::runtime_error(printable(what)) {}

// Only digits and dots count as a bare number, which gets an "s" appended: "1.5" is parsed as
// "1.5s", while "500ms" and "-1" go to parse_duration as they stand. A malformed number such as
// "1.2.3" is not caught here; judging it is left to parse_duration. The cast to unsigned char is
// needed because std::isdigit is undefined for negative char values.
Picos parse_time(std::string_view text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
    });
    try {
        return parse_duration(plain ? std::string(text) + "s" : std::string(text));
    } catch (const SignalError& e) {
        // Thrown again as the same type, so that callers that catch SignalError, such as
        // Reader::time, can still add the place in the file.
        throw SignalError(std::string(e.what()) +
                          "; a time is a number of seconds or a number with ps, ns, us, ms or s");
    }
}

std::string time_text(Picos t) {
    char buf[32];
    // The remainder is cut to whole microseconds, not rounded: with 10^12 ps in a second,
    // 1,500,000,999,999 ps prints as "1.500000 s". The %06llu keeps the leading zeros of the
    // fraction, without which 1.05 s would read as 1.50000-like digits in the wrong places.
    std::snprintf(buf, sizeof buf, "%llu.%06llu s",
                  static_cast<unsigned long long>(t / kPicosPerSecond),
                  static_cast<unsigned long long>(t % kPicosPerSecond / 1'000'000));
    return buf;
}

// Adds a duration to a time, or gives nothing when the sum would pass kLastTime. The test
// subtracts instead of adding, since t + d could wrap round and look small; it relies on t itself
// being no later than kLastTime.
std::optional<Picos> later(Picos t, Picos d) {
    if (d > kLastTime - t) return std::nullopt;
    return t + d;
}

// `what` is the field as the user wrote it, for example "run: 5s", so the message begins "run: 5s
// from 1.000000 s would end past".
std::string past_the_end(const std::string& what, Picos from) {
    return what + " from " + time_text(from) +
           " would end past 18446744.073709551615 s (2^64 ps, about 213 days), where the "
           "simulator's time ends";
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
    Reset,
    SaveState
};
// One row of the step table: the word in the file, the case it selects in Reader::action, and the
// extra fields that may stand beside it in the step's mapping.
struct KindInfo {
    const char* name;
    Kind kind;
    std::vector<const char*> fields;  // beside the action and `at`
};
// This table decides which words are steps, which fields Reader::step lets through, and what the
// error messages list. A new row also needs its case in Reader::action, or the step ends at the
// "internal" failure there. Kinds whose details sit in a nested mapping (expect-symbol, wait-pin,
// expect-pin) have no fields here; fields_of checks those names.
const std::array<KindInfo, 10> kKinds = {{
    {"signal", Kind::Signal, {}},
    {"run", Kind::Run, {}},
    {"wait-serial", Kind::WaitSerial, {"timeout"}},
    {"wait-serial-regex", Kind::WaitSerialRegex, {"timeout"}},
    {"expect-no-serial", Kind::ExpectNoSerial, {"for"}},
    {"expect-symbol", Kind::ExpectSymbol, {}},
    {"wait-pin", Kind::WaitPin, {}},
    {"expect-pin", Kind::ExpectPin, {}},
    {"reset", Kind::Reset, {}},
    {"save-state", Kind::SaveState, {}},
}};

// Exact, case-sensitive match. The pointer refers into the constant table, so it stays valid for
// the whole run; null means the word is no step.
const KindInfo* find_kind(const std::string& name) {
    for (const auto& k : kKinds)
        if (name == k.name) return &k;
    return nullptr;
}

// Joins names as in a sentence: one name stands alone, two give "a and b", three give "a, b and
// c". The test for i == 0 comes first so that a single name, which is both first and last, gets no
// " and " before it. An empty list gives an empty text.
std::string list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

std::string kind_names() {
    std::vector<std::string> names;
    for (const auto& k : kKinds) names.emplace_back(k.name);
    return list(names);
}

// The closest of `names` to a misspelt `word`, or "".
std::string closest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    // One more than the largest distance accepted, because the test below is strict. A 4-letter
    // word allows max(2, 1) = 2 edits, a 12-letter word max(2, 4) = 4. Anything farther away gives
    // no suggestion rather than a misleading one.
    std::size_t best_d = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const auto& n : names) {
        // Being strict, the test keeps the earlier name when two are equally close.
        if (const std::size_t d = edit_distance(word, n); d < best_d) {
            best_d = d;
            best = n;
        }
    }
    return best;
}

// Gives a fragment with its own leading space, or nothing, so callers can put it straight into a
// message without checking whether there was a suggestion.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& names) {
    const std::string c = closest(word, names);
    return c.empty() ? "" : " (did you mean '" + c + "'?)";
}

// The words are chosen to follow "not" in messages, as in "expected a time such as 2s or 500ms,
// not a list". Null and undefined nodes both come out as "nothing".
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
    // 45 characters and three dots make exactly 48, so the shortened text is never longer than the
    // limit that triggered it.
    if (v.size() > 48) v = v.substr(0, 45) + "...";
    return "\"" + v + "\"";
}

// How long a step lasts at most from its start (a wait: its time-out), for the check against
// the end of simulated time; a wait may also end at once.
std::optional<std::pair<Picos, std::string>> step_span(const Step& st) {
    if (const auto* r = std::get_if<RunFor>(&st.action)) return {{r->duration, st.span_what}};
    // A wait with the deadline flag set gets no span: its time is not a time-out counted from the
    // step's own start. Reader::action creates its waits with the flag false, and
    // command_line_scenario with it true.
    if (const auto* w = std::get_if<WaitSerial>(&st.action); w && !w->deadline)
        return {{w->timeout, st.span_what}};
    if (const auto* n = std::get_if<ExpectNoSerial>(&st.action))
        return {{n->duration, st.span_what}};
    if (const auto* p = std::get_if<WaitPin>(&st.action)) return {{p->timeout, st.span_what}};
    if (const auto* e = std::get_if<ExpectPin>(&st.action)) return {{e->within, st.span_what}};
    // Signal, expect-symbol, reset and save-state steps take no simulated time in this check.
    return std::nullopt;
}
// Steps that may end before their time-out. Reader::read must not move its earliest time forward
// for them, or it would refuse an `at` that can well be reached.
bool is_wait(const Step& st) {
    return std::holds_alternative<WaitSerial>(st.action) ||
           std::holds_alternative<WaitPin>(st.action);
}

// One key and its value from a mapping. The key's node is kept beside its text because only the
// node knows its line and column, which messages about unknown, repeated or empty fields need.
struct Entry {
    std::string key;
    YAML::Node key_node, value;
};

// Turns one text into a Scenario. read() loads the YAML and hands each list item to step(), which
// finds the one action key, sorts out the fields beside it and calls action(); that in turn uses
// the value readers (text, time, number, pin and so on). The first mistake ends the reading:
// fail() throws a ScenarioError that carries its place. The methods below read() are const and
// hand back what they read, or write it to the Step passed in, so no state passes from one step to
// the next.
class Reader {
public:
    Reader(std::string file, std::string base_dir)
        : file_(std::move(file)), base_dir_(std::move(base_dir)) {}

    Scenario read(const std::string& text);

private:
    Location at(const YAML::Node& n) const {
        const YAML::Mark m = n.Mark();
        // yaml-cpp counts lines and columns from 0, while messages and editors count from 1.
        return {file_, m.line + 1, m.column + 1};
    }
    // Where a value is; a missing (null) value has no place of its own: its key's.
    Location at(const Entry& e) const {
        return e.value.IsNull() || e.value.Mark().line < 0 ? at(e.key_node) : at(e.value);
    }
    // Marked noreturn so that functions which end in fail() need no return value after it.
    [[noreturn]] void fail(const Location& where, const std::string& what) const {
        throw ScenarioError(where, what);
    }

    std::vector<Entry> entries(const YAML::Node& map) const;
    Step step(const YAML::Node& node) const;
    // The step's action; its label and span too.
    Action action(const KindInfo& kind, const Entry& main, const std::vector<Entry>& fields,
                  Step& st) const;
    // Notes which field sets the step's length, where it is and how it was written, for example
    // "timeout: 2s". read() uses both when the step would run past the end of simulated time.
    // Called from action() for the kinds step_span covers.
    void span(Step& st, const Entry& e) const {
        st.span_at = at(e);
        st.span_what = e.key + ": " + (e.value.IsScalar() ? e.value.Scalar() : "");
    }

    // Values; `what` names the field in messages.
    std::string text(const Entry& e) const;
    Picos time(const Entry& e) const;
    Number number(const Entry& e) const;
    Signal pin(const Entry& e) const;
    bool level(const Entry& e) const;
    std::uint64_t count(const Entry& e) const;
    // `value` receives the text as the file has it, for the label; the source returned may have
    // been opened through a different path.
    std::shared_ptr<const SignalSource> signal(const Entry& e, std::string& value) const;

    // The fields of a mapping value (expect-symbol, wait-pin, expect-pin): each of `names`,
    // all required except those in `optional`.
    std::vector<std::optional<Entry>> fields_of(const Entry& e,
                                                const std::vector<std::string>& names,
                                                const std::set<std::string>& optional,
                                                const std::string& example) const;

    // file_ is used for messages alone and is not opened here; base_dir_ is where relative
    // save-state and VCD paths start.
    std::string file_, base_dir_;
};

// Lists a mapping's pairs in file order, for a step and for the nested mapping of a step alike.
// Keys must be scalars and may appear once.
std::vector<Entry> Reader::entries(const YAML::Node& map) const {
    std::vector<Entry> out;
    for (const auto& kv : map) {
        if (!kv.first.IsScalar())
            fail(at(kv.first),
                 std::string("a field name must be a word, not ") + node_kind(kv.first));
        const std::string key = kv.first.Scalar();
        // yaml-cpp hands over repeated keys as separate pairs, so they must be looked for here;
        // otherwise one of two `timeout` values would be dropped without a word. The scan over all
        // earlier keys is cheap for mappings this small.
        for (const auto& e : out)
            if (e.key == key)
                fail(at(kv.first), quote(key) + " appears twice in one step (first at line " +
                                       std::to_string(at(e.key_node).line) + ")");
        out.push_back({key, kv.first, kv.second});
    }
    return out;
}

// "- at: 6s" and then "  reset" on a line of its own: a step whose key has no colon, which
// YAML does not allow inside a mapping (a last line happens to parse, any other does not).
// The word is made the key it stands for, "reset:", in place: lines and columns stay.
std::string bare_resets_as_keys(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    // The column of the keys of the mapping the last line left open, when its value ended on
    // that line.
    std::size_t keys = std::string::npos;
    // Goes line by line and copies each to `out`. For "- at: 6s" the key starts at column 2 and
    // its value ends on the line, so `keys` becomes 2; a following "  reset" also starts at column
    // 2 and becomes "  reset:". At any other indentation the word is left alone, since it may
    // continue a value.
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // For a last line without a newline this is one more than the size, which is how the
        // copies below know not to add a newline the text did not have.
        pos = end + 1;
        const std::size_t first = line.find_first_not_of(' ');
        // Blank and comment lines leave `keys` as it is, so they may stand between "- at: 6s" and
        // "reset".
        if (first == std::string::npos || line[first] == '#') {  // blank or a comment
            out += line + (pos <= text.size() ? "\n" : "");
            continue;
        }
        const std::size_t last = line.find_last_not_of(" \t\r");
        const std::size_t word = line.find_first_of(" \t\r#", first);  // its end
        // The first character behind the word that is not a space. Only nothing or a comment may
        // follow, so "reset now" is not changed.
        const std::size_t after =
            word == std::string::npos ? word : line.find_first_not_of(" \t\r", word);
        if (first == keys && line.compare(first, word - first, "reset") == 0 &&
            (after == std::string::npos || line[after] == '#')) {
            // The colon goes right behind the five letters, so nothing before it moves and a
            // comment on the line stays a comment.
            line.insert(first + 5, ":");
        } else {
            std::size_t k = first;  // past "- " list markers: the key
            while (k != std::string::npos && k + 1 < line.size() && line[k] == '-' &&
                   line[k + 1] == ' ')
                k = line.find_first_not_of(' ', k + 1);
            const std::size_t colon = k == std::string::npos ? k : line.find(':', k);
            keys = std::string::npos;
            // The colon must come before any space, quote, bracket or '#', so that it ends a plain
            // key, and be followed by a space or the line's end. In "- run:1s" the colon belongs
            // to the word and opens no mapping.
            if (colon != std::string::npos && line.find_first_of(" \"'{[#", k) > colon &&
                (colon + 1 == line.size() || line[colon + 1] == ' ')) {
                const std::size_t value = line.find_first_not_of(' ', colon + 1);
                const char open = value == std::string::npos ? ' ' : line[value];
                const char close = open == '{' ? '}' : open == '[' ? ']' : open;
                // A value that starts with a quote or bracket must also close on this line;
                // otherwise the next line may lie inside it, and a "reset" there would be the
                // user's text. The test last > value keeps a lone quote from counting as its own
                // closing one.
                if (std::string("\"'{[").find(open) == std::string::npos ||
                    (last > value && line[last] == close))
                    keys = k;
            }
        }
        out += line + (pos <= text.size() ? "\n" : "");
    }
    return out;
}

// Where the second YAML document of `yaml` holds something (not only a null), read as events
// from the first two documents alone: yaml-cpp's LoadAll never ends on some text (a lone ','
// is an empty document for ever, and takes all memory).
std::optional<YAML::Mark> second_document(const std::string& yaml) {
    // Receives the parser's events and keeps nothing but the number of documents and the first
    // place in the second one that holds a value. Nulls are ignored, so a closing '---' with
    // nothing behind it is accepted.
    class Events final : public YAML::EventHandler {
    public:
        std::size_t documents = 0;
        std::optional<YAML::Mark> content;
        void OnDocumentStart(const YAML::Mark&) override { ++documents; }
        void OnDocumentEnd() override {}
        void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
        void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { note(m); }
        void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                      const std::string&) override {
            note(m);
        }
        void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                             YAML::EmitterStyle::value) override {
            note(m);
        }
        void OnSequenceEnd() override {}
        void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                        YAML::EmitterStyle::value) override {
            note(m);
        }
        void OnMapEnd() override {}

    private:
        void note(const YAML::Mark& m) {
            if (documents == 2 && !content) content = m;
        }
    };
    std::istringstream in(yaml);
    YAML::Parser parser(in);
    Events events;
    // Stops as soon as the second document has been handled, or earlier when the parser has no
    // more.
    while (events.documents < 2 && parser.HandleNextDocument(events)) {
    }
    return events.content;
}

// The order matters: bare resets are repaired before parsing, the shape of the file is checked
// before any step is read, and the times are checked last, when all steps are known.
Scenario Reader::read(const std::string& text) {
    const std::string yaml = bare_resets_as_keys(text);
    YAML::Node root;
    std::optional<YAML::Mark> second;
    try {
        // YAML::Load reads the first document alone and says nothing about others, which is why
        // the second is looked for separately. Both calls sit in the try block because either may
        // meet a syntax error.
        root = YAML::Load(yaml);
        second = second_document(yaml);
    } catch (const YAML::ParserException& e) {
        fail({file_, e.mark.line + 1, e.mark.column + 1}, "this is not valid YAML: " + e.msg);
    }
    // A second document would be steps that never run, and a run that passes without them.
    if (second)
        fail({file_, second->line + 1, second->column + 1},
             "a scenario file holds one YAML document, and a second one "
             "starts here (after '---'); put its steps in the first "
             "document, or in a file of its own");
    Scenario s;
    s.name = file_;
    if (!root.IsSequence()) {
        // An empty file gives a null root, which has no useful place of its own, so the message
        // points to the file's start.
        const Location where = root.IsNull() ? Location{file_, 1, 1} : at(root);
        fail(where, std::string("a scenario is a list of steps (lines starting '- ', e.g. "
                                "'- run: 1s'), not ") +
                        node_kind(root));
    }
    for (const auto& item : root) s.steps.push_back(step(item));
    if (s.steps.empty()) fail(at(root), "the scenario has no steps");

    // `at` times must not go back, and no step may end past the end of simulated time. The
    // earliest a step can end: waits may end at once, the other steps take their time.
    Picos earliest = 0;
    // Follows the earliest possible time through the steps. After "run: 2s" it is 2 s; a
    // wait-serial with a time-out of 5s leaves it at 2 s, so "at: 3s" is accepted next, while "at:
    // 1s" is refused. Whether the wait is in fact over by 3 s can only show when the scenario
    // runs.
    for (const Step& st : s.steps) {
        if (st.at) {
            if (*st.at < earliest)
                fail(st.at_where, "at: " + time_text(*st.at) + " is in the past: the steps " +
                                      "before it end at " + time_text(earliest) +
                                      " at the earliest");
            earliest = *st.at;
        }
        if (const auto span = step_span(st)) {
            // The wait's full time-out is checked against the end of time too, even though it does
            // not count towards `earliest`.
            const auto end = later(earliest, span->first);
            if (!end) fail(st.span_at, past_the_end(span->second, earliest));
            if (!is_wait(st)) earliest = *end;
        }
    }
    return s;
}

// Reads one list item, either a bare word or a mapping with one action key, an optional `at` and
// the action's own fields. The action key may stand anywhere in the mapping, so it is looked for
// first; only then is it known which other fields are allowed.
Step Reader::step(const YAML::Node& node) const {
    Step st;
    st.where = at(node);
    if (node.IsScalar()) {
        const std::string word = node.Scalar();
        // Reset is the one step that needs no value, so it is the only word accepted without a
        // colon. Other step names get a hint about the missing value, and unknown words a
        // suggestion.
        if (word == "reset") {
            st.action = ChipReset{};
            st.label = st.where.str() + ": reset";
            return st;
        }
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
    for (const Entry& e : all) {
        const KindInfo* k = find_kind(e.key);
        if (!k) continue;
        if (main)
            fail(at(e.key_node), "a step does one thing, and this one has both " +
                                     quote(main->key) + " and " + quote(e.key) +
                                     "; make them two steps");
        main = &e;
        kind = k;
    }
    if (!main) {
        // No key is a step name, so the first one other than `at` is taken for a misspelt step and
        // reported as such.
        for (const Entry& e : all) {
            if (e.key == "at") continue;
            std::vector<std::string> names;
            for (const auto& k : kKinds) names.emplace_back(k.name);
            fail(at(e.key_node), "unknown step " + quote(e.key) + did_you_mean(e.key, names) +
                                     "; the steps are " + kind_names());
        }
        fail(st.where, "this step has only 'at:'; say what happens then (" + kind_names() + ")");
    }
    // From here the step's place is its action key, not the start of the mapping: for "- at: 6s"
    // with "reset" below it, messages and the label point to the reset line. Must be set before
    // action(), which reports missing fields at this place.
    st.where = at(main->key_node);

    std::vector<Entry> fields;
    for (const Entry& e : all) {
        // Compared by address, which works because `all` does not change after `main` was pointed
        // into it.
        if (&e == main) continue;
        if (e.key == "at") {
            st.at = time(e);
            st.at_where = at(e);
            continue;
        }
        std::vector<std::string> allowed(kind->fields.begin(), kind->fields.end());
        if (std::find(allowed.begin(), allowed.end(), e.key) == allowed.end()) {
            // `at` was dealt with above and is added here only so that the suggestion and the list
            // of fields mention it.
            allowed.emplace_back("at");
            fail(at(e.key_node), "unknown field " + quote(e.key) + " for " + kind->name +
                                     did_you_mean(e.key, allowed) + "; it takes " + list(allowed));
        }
        fields.push_back(e);
    }
    st.action = action(*kind, *main, fields, st);
    // action() writes the label without a place; the place is put before it here, once for all
    // kinds.
    st.label = st.where.str() + ": " + st.label;
    return st;
}

// Builds the action from the checked entries and fills in st.label, plus st.span_at and
// st.span_what for kinds that last. It reads st.where, so step() must have set that. Values inside
// braces are evaluated from left to right, so with several bad values the leftmost is the one
// reported.
Action Reader::action(const KindInfo& kind, const Entry& main, const std::vector<Entry>& fields,
                      Step& st) const {
    const Location& where = st.where;
    std::string& label = st.label;
    // Finds a field that this kind cannot do without; `example` is what the message shows when it
    // is missing. The reference points into `fields`, which outlives this call.
    const auto field = [&](const char* name, const char* example) -> const Entry& {
        for (const Entry& e : fields)
            if (e.key == name) return e;
        fail(where, std::string(kind.name) + " needs " + name + ": (e.g. " + example + ")");
    };
    switch (kind.kind) {
    case Kind::Signal: {
        SetSignal s;
        s.source = signal(main, s.value);
        label = "signal " + s.value;
        return s;
    }
    case Kind::Run: {
        // Parsed before the label is made, so a value that is no valid time is reported first; the
        // label then keeps the user's spelling, such as "run 500ms".
        const Picos d = time(main);
        label = "run " + main.value.Scalar();
        span(st, main);
        return RunFor{d};
    }
    case Kind::WaitSerial:
    case Kind::WaitSerialRegex: {
        const bool regex = kind.kind == Kind::WaitSerialRegex;
        const std::string t = text(main);
        const Entry& timeout = field("timeout", "timeout: 2s");
        try {
            WaitSerial w{regex ? ConsolePattern::regex(t) : ConsolePattern::text(t), time(timeout),
                         false};
            label = std::string(kind.name) + " " + shown(t, regex) + " (timeout " +
                    timeout.value.Scalar() + ")";
            span(st, timeout);
            return w;
        } catch (const std::invalid_argument& e) {
            // A pattern that ConsolePattern rejects with invalid_argument is reported at the text.
            // A bad time-out does not land here: time() throws a ScenarioError, a runtime_error,
            // which passes through with its own place.
            fail(at(main), std::string(kind.name) + ": " + e.what());
        }
    }
    case Kind::ExpectNoSerial: {
        const std::string t = text(main);
        const Entry& d = field("for", "for: 1s");
        label = "expect-no-serial " + shown(t) + " (for " + d.value.Scalar() + ")";
        span(st, d);
        return ExpectNoSerial{ConsolePattern::text(t), time(d)};
    }
    case Kind::ExpectSymbol: {
        // The results stand in the order of the names given here, whatever the order in the file:
        // f[0] is the name, f[1] the value, f[2] the tolerance, which may be absent.
        const auto f = fields_of(main, {"name", "equals", "tolerance"}, {"tolerance"},
                                 "{name: timer_counter, equals: 99}");
        ExpectSymbol x;
        x.name = text(*f[0]);
        x.name_at = at(*f[0]);
        x.equals = number(*f[1]);
        x.equals_at = at(*f[1]);
        if (f[2]) {
            const Number tol = number(*f[2]);
            // The finiteness test refuses both infinity and not-a-number, since neither gives a
            // usable distance to compare with.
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
        WaitPin w{pin(*f[0]), level(*f[1]), time(*f[2])};
        label = "wait-pin " + std::string(signal_name(w.pin)) + " = " + (w.level ? "1" : "0") +
                " (timeout " + f[2]->value.Scalar() + ")";
        span(st, *f[2]);
        return w;
    }
    case Kind::ExpectPin: {
        const auto f = fields_of(main, {"pin", "toggles", "within"}, {},
                                 "{pin: LED0, toggles: 10, within: 1.0005s}");
        ExpectPin p{pin(*f[0]), count(*f[1]), time(*f[2])};
        label = "expect-pin " + std::string(signal_name(p.pin)) + " toggles " +
                std::to_string(p.toggles) + " within " + f[2]->value.Scalar();
        span(st, *f[2]);
        return p;
    }
    case Kind::Reset:
        // "reset:" with nothing behind it is a null and allowed, which is also what
        // bare_resets_as_keys produces.
        if (!main.value.IsNull())
            fail(at(main), std::string("reset takes no value, not ") + node_kind(main.value) +
                               "; write '- reset'");
        label = "reset";
        return ChipReset{};
    case Kind::SaveState: {
        const std::string file = text(main);
        if (file.empty()) fail(at(main), "save-state: give the file, e.g. 'save-state: here.orvex'");
        label = "save-state " + file;
        std::filesystem::path p(file);
        // A relative file goes beside the scenario, not into the current directory; the label
        // keeps the path as written.
        if (p.is_relative()) p = std::filesystem::path(base_dir_) / p;
        return SaveState{p.string()};
    }
    }
    fail(where, "internal: unhandled step kind");
}

// Reads a nested mapping into slots, one for each of `names` and in that order. An unknown key or
// a missing required one fails; a missing optional one leaves its slot empty, so callers may use
// the others without checking.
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
        out[static_cast<std::size_t>(it - names.begin())] = f;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!out[i] && !optional.count(names[i]))
            fail(at(e), e.key + " needs " + names[i] + ": (e.g. " + example + ")");
    return out;
}

std::string Reader::text(const Entry& e) const {
    if (e.value.IsNull()) fail(at(e), e.key + " needs a value");
    if (!e.value.IsScalar())
        fail(at(e), e.key + ": expected a text, not " + std::string(node_kind(e.value)) +
                        " (quote it: \"...\")");
    // Nothing at all after the colon is a null and was caught above; an empty scalar comes from
    // quotes, as in `wait-serial: ""`.
    if (e.value.Scalar().empty()) fail(at(e), e.key + ": the text is empty");
    return e.value.Scalar();
}

Picos Reader::time(const Entry& e) const {
    if (e.value.IsNull()) fail(at(e), e.key + " needs a time, e.g. 2s or 500ms");
    if (!e.value.IsScalar())
        fail(at(e), e.key + ": expected a time such as 2s or 500ms, not " +
                        std::string(node_kind(e.value)));
    try {
        return parse_time(e.value.Scalar());
    } catch (const SignalError& err) {
        // parse_time knows nothing of files, so the field's name and place are added here.
        fail(at(e), e.key + ": " + err.what());
    }
}

// Accepts true and false, exact 64-bit integers, and reals. Integers keep sign and magnitude
// apart, so the whole unsigned range and negative numbers both fit without rounding; `real` holds
// the nearest double beside them. For "-5" the magnitude is 5, negative is true and real is -5.
Number Reader::number(const Entry& e) const {
    if (!e.value.IsScalar())
        fail(at(e), e.key + ": expected a number, not " + std::string(node_kind(e.value)));
    Number n;
    n.text = e.value.Scalar();
    std::string t = n.text;
    // yaml-cpp gives quoted scalars the tag "!". Quoted text is never a number here, so "99" in
    // quotes falls through to the failure at the end.
    const bool quoted = e.value.Tag() == "!";
    if (!quoted && (t == "true" || t == "false")) {  // a bool, or an integer used as one
        n.boolean = true;
        n.magnitude = t == "true" ? 1 : 0;
        n.real = static_cast<double>(n.magnitude);
        return n;
    }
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
            // strtoull reports overflow through errno alone and does not clear it on success, so
            // an old value must be removed first. The base is given explicitly, so "010" is 10 and
            // not octal.
            errno = 0;
            n.magnitude = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
            if (errno == ERANGE)
                fail(at(e), e.key + ": " + quote(t) + " is too large (64 bits at most)");
            n.real = static_cast<double>(n.magnitude) * (n.negative ? -1 : 1);
            // Minus zero is zero: the sign is dropped so that it passes where negative numbers are
            // refused, as in count().
            if (n.magnitude == 0) n.negative = false;
            return n;
        }
        // Real numbers, with YAML's spellings of infinity and not-a-number.
        std::string lowered;
        for (char c : body)
            lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        n.integer = false;
        // strtod does not know YAML's ".inf" and ".nan", so they are matched here, in any case;
        // the sign was already taken off into n.negative.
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
        // The whole text must be used up, so "12abc" fails. The finiteness test turns away values
        // too large for a double, such as 1e999: infinity must be written as such.
        if (end == t.c_str() + t.size() && std::isfinite(n.real)) return n;
    }
    fail(at(e), e.key +
                    ": expected a number such as 99, 0x1F, 125.0 or .inf (or true or false), not " +
                    quote(t));
}

// Ignores case by lowering the user's text, so the entries of kSignalNames must be in lower case.
// An entry's index becomes the Signal, so the order of the names must match the enum. By the time
// the loop ends without a match, `names` holds all of them for the message.
Signal Reader::pin(const Entry& e) const {
    const std::string t = text(e);
    std::string lowered;
    for (char c : t)
        lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignalNames[i] == lowered) return static_cast<Signal>(i);
        names.emplace_back(kSignalNames[i]);
    }
    fail(at(e), "pin: the board has no pin " + quote(t) + did_you_mean(lowered, names) +
                    "; its pins and lines are " + list(names) + " (in any case)");
}

// Compares text instead of using number(), so that "high" and "low" work too. The match is exact:
// "High" or "0x1" is refused, and a null or a list becomes an empty text that matches nothing.
bool Reader::level(const Entry& e) const {
    const std::string t = e.value.IsScalar() ? e.value.Scalar() : "";
    if (t == "1" || t == "high" || t == "true") return true;
    if (t == "0" || t == "low" || t == "false") return false;
    fail(at(e), "level: expected 1 or 0 (high or low), not " +
                    (e.value.IsScalar() ? quote(t) : std::string(node_kind(e.value))));
}

// A real is refused even when its value is whole: "10.0" is read as a real, so toggles must be
// written as 10.
std::uint64_t Reader::count(const Entry& e) const {
    const Number n = number(e);
    if (!n.integer || n.negative)
        fail(at(e), e.key + ": expected a whole number of 0 or more, not " + quote(n.text));
    return n.magnitude;
}

std::shared_ptr<const SignalSource> Reader::signal(const Entry& e, std::string& value) const {
    value = text(e);
    std::string resolved = value;
    // A VCD file next to the scenario: relative paths start in the scenario's folder.
    if (value.rfind("vcd:", 0) == 0) {
        std::string path = value.substr(4), rest;
        // Searched from the right, so only the last ",signal=" is split off and the path may hold
        // commas. With the base directory "tests", "vcd:a.vcd,signal=clk" becomes
        // "vcd:tests/a.vcd,signal=clk"; the suffix must stay outside the path join.
        if (const auto comma = path.rfind(",signal="); comma != std::string::npos) {
            rest = path.substr(comma);
            path = path.substr(0, comma);
        }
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

// Reads from memory and needs no scenario file on disk; `name` serves as the file name in messages
// and labels.
Scenario parse_scenario(const std::string& text, const std::string& name,
                        const std::string& base_dir) {
    return Reader(name, base_dir).read(text);
}

Scenario read_scenario_file(const std::string& path) {
    const auto refuse = [&path](const std::string& why) {
        throw ScenarioError({path, 1, 1}, "cannot read the scenario file: " + why);
    };
    // Not blocking on a FIFO, and checked for what it is once open: a device or a pipe would
    // be read without end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) refuse(std::string(std::strerror(errno)) + "; check the path");
    struct stat st {};
    // Asks about the open descriptor, not the path, so the answer holds for the very file that is
    // read below, even if the path is replaced meanwhile.
    const bool stat_ok = ::fstat(fd, &st) == 0;
    // Throws through refuse(), so it does not return. Its argument is built before the call, so
    // strerror(errno) is taken before close() can change errno.
    const auto close_and_refuse = [&](const std::string& why) {
        ::close(fd);
        refuse(why);
    };
    if (!stat_ok) close_and_refuse(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) close_and_refuse("it is a directory; check the path");
    if (!S_ISREG(st.st_mode))
        close_and_refuse(
            "it is not a regular file (a device, a FIFO or a socket); give the "
            "path of a YAML file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxScenarioBytes)
        close_and_refuse("it is " + std::to_string(st.st_size) + " bytes; a scenario file has " +
                         "at most " + std::to_string(kMaxScenarioBytes) + " (1 MiB)");
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no error; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) close_and_refuse(std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The size checked above may be out of date. Testing after every block means at most one
        // buffer of 64 KiB is held beyond the limit.
        if (text.size() > kMaxScenarioBytes)  // it grew while being read
            close_and_refuse("it is over " + std::to_string(kMaxScenarioBytes) +
                             " bytes; a scenario file has at most 1 MiB");
    }
    ::close(fd);
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    // For "a.yaml" the parent path is empty, so "." is passed; for "tests/a.yaml" it is "tests".
    return parse_scenario(text, path, dir.empty() ? "." : dir.string());
}

// Builds a scenario from command-line options, without the Reader: one wait per expected text, in
// the order given, so each is looked for after the one before it has been met. Without
// expectations it is a plain run for `deadline`. The texts in `fail` are no steps but go into
// s.forbidden beside them.
Scenario command_line_scenario(const std::vector<std::string>& expect,
                               const std::vector<std::string>& fail, Picos deadline) {
    const auto pattern = [](const char* option, const std::string& raw) {
        try {
            // Escapes are resolved first, so the pattern holds the real characters, while messages
            // and labels quote the option as typed.
            return ConsolePattern::text(unescape(raw));
        } catch (const std::invalid_argument& e) {
            throw ScenarioError(std::string(option) + " " + quote(raw) + ": " + e.what());
        }
    };
    Scenario s;
    s.name = "the expectations";
    for (std::size_t i = 0; i < expect.size(); ++i) {
        Step st;
        // Every wait gets the same `deadline` and the flag that marks it as one, so the time is
        // shared and does not start anew with each expectation.
        st.action = WaitSerial{pattern("--expect-text", expect[i]), deadline, true};
        st.label = "--expect-text " + quote(expect[i]) +
                   (expect.size() > 1 ? " (" + std::to_string(i + 1) + " of " +
                                            std::to_string(expect.size()) + ")"
                                      : "");
        s.steps.push_back(std::move(st));
    }
    if (expect.empty()) {
        Step st;
        st.action = RunFor{deadline};
        st.label = "the run";
        s.steps.push_back(std::move(st));
    }
    for (const auto& f : fail)
        s.forbidden.push_back({pattern("--fail-text", f), "--fail-text " + quote(f)});
    return s;
}

}  // namespace orvex::scenario
