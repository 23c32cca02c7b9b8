// A state machine: a tokenizer for C-like source, one character at a time through a switch on
// its state (identifiers and keywords, decimal, hexadecimal and floating numbers, strings and
// characters with escapes, both kinds of comment, one- and two-character operators), over
// 1.7 KB of text in RAM that changes a little every pass. Counts tokens by kind and hashes
// their text.
// clang-format off
#include "workload.hpp"

// Each pass of workload_run alters two characters of a writable copy of the sample, tokenizes the
// whole copy and folds the hash and counts into a checksum. That checksum also picks the next
// edit, so an error in one pass steers the later ones. The tokenizer is one loop over a state
// variable: a branch either breaks, which hashes and consumes the character, or uses continue,
// mostly after closing a token, so that the same character is read again in another state.
// workload_vectors sends short fixed strings through the same loop by way of count_of.
extern const char workload_about[] = "tokenizer state machine over 1.7 KB of C-like text";

namespace {

const char kSource[] =
    "/* A ring buffer of bytes for the console. */\n"
    "#define RING_SIZE 64u\n"
    "typedef struct { unsigned char data[RING_SIZE]; unsigned head, tail; } ring_t;\n"
    "static int ring_put(ring_t *r, unsigned char c)\n"
    "{\n"
    "    unsigned next = (r->head + 1u) % RING_SIZE; // one slot stays free\n"
    "    if (next == r->tail) return -1;\n"
    "    r->data[r->head] = c;\n"
    "    r->head = next;\n"
    "    return 0;\n"
    "}\n"
    "static int ring_get(ring_t *r)\n"
    "{\n"
    "    if (r->head == r->tail) { return -1; }\n"
    "    int c = r->data[r->tail];\n"
    "    r->tail = (r->tail + 1u) % RING_SIZE;\n"
    "    return c;\n"
    "}\n"
    "const char *names[] = { \"idle\", \"run\\tning\", \"stop\\\"ped\\\"\", 'x', '\\n' };\n"
    "float gain = 1.25e-3f, offset = -0.5, big = 6.02E+23;\n"
    "unsigned mask = 0xFFu << 3 | 0x1f & ~0X80, shift = mask >> 2;\n"
    "int main(void)\n"
    "{\n"
    "    ring_t rx = {0};\n"
    "    for (int i = 0; i < 100; ++i) {\n"
    "        if (ring_put(&rx, (unsigned char)(i * 7 + 3)) != 0 && i >= 63) break;\n"
    "        else if (i % 3 == 0 || i <= 2) continue;\n"
    "        while (rx.head != rx.tail) { shift += ring_get(&rx) ^ i; shift -= i--; i++; }\n"
    "    }\n"
    "    /* Multi-line comment\n"
    "       with * and / inside, and \"quotes\". */\n"
    "    switch (shift & 3) {\n"
    "    case 0: return 1;   case 1: return 2;\n"
    "    default: return offset > 0.0 ? -1 : +1;\n"
    "    }\n"
    "    do { mask *= 3; mask /= 2; } while (mask != 0 && !(mask & 1) );\n"
    "    return (int)(gain * big) + sizeof(ring_t) -> ignored;\n"
    "}\n";

// The numeric values go into the token hash, so reordering them changes the checksum. kKinds must
// stay last: it sizes Counts::kind and bounds the loop that folds the counts.
enum Kind { kIdent, kKeyword, kNumber, kString, kChar, kComment, kOperator, kDirective, kOther, kKinds };

const char* const kKeywords[] = {"break", "case", "char", "const", "continue", "default", "do",
                                 "else", "float", "for", "if", "int", "return", "sizeof",
                                 "static", "struct", "switch", "typedef", "unsigned", "void", "while"};

bool is_keyword(const char* p, uint32_t n)
{
    for (const char* k : kKeywords) {
        // A token holds no NUL, so the comparison stops at the keyword's own terminator at the
        // latest.
        uint32_t i = 0;
        while (i < n && k[i] == p[i]) ++i;
        // Both tests are needed: "in" matches two characters of "int" but the keyword goes on,
        // while "integer" stops at 3 of its 7 characters.
        if (i == n && k[i] == '\0') return true;
    }
    return false;
}

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// tokenize only adds to these, so the caller passes a zeroed object. The hash chains the tokens in
// order, so swapping two different tokens matters even when the counts agree.
struct Counts {
    uint32_t kind[kKinds];
    uint32_t hash;
};

enum State {
    sStart, sIdent, sZero, sHex, sDecimal, sFraction, sExponentSign, sExponent, sSuffix,
    sString, sStringEscape, sChar, sCharEscape, sSlash, sLineComment, sBlockComment,
    sBlockStar, sDirective, sOperator
};

/* Two-character operators: the second character given the first. */
bool pairs(char first, char second)
{
    // The longest match is two characters: "<<=" comes out as "<<" and then "=", and "/=" as two
    // tokens because '/' has no entry.
    switch (first) {
    case '+': return second == '+' || second == '=';
    case '-': return second == '-' || second == '=' || second == '>';
    case '<': return second == '<' || second == '=';
    case '>': return second == '>' || second == '=';
    case '=': case '!': case '*': case '%': case '^': return second == '=';
    case '&': return second == '&' || second == '=';
    case '|': return second == '|' || second == '=';
    default: return false;
    }
}

void tokenize(const char* text, uint32_t n, Counts& out)
{
    State state = sStart;
    uint32_t start = 0;
    uint32_t hash = 2166136261u;
    // Closes the token text[start, end). Keywords are told from identifiers only here, once the
    // whole word is known. The kind and the low 8 bits of the length are mixed with the text's
    // hash.
    const auto emit = [&](Kind kind, uint32_t end) {
        if (kind == kIdent && is_keyword(text + start, end - start)) kind = kKeyword;
        ++out.kind[kind];
        out.hash = peer::mix(out.hash, hash ^ (uint32_t)kind ^ ((end - start) << 24));
    };
    uint32_t i = 0;
    // The loop takes one step beyond the text, where c reads as NUL. That value closes whatever
    // token is still open without consuming anything, and sStart then returns.
    while (i <= n) {
        const char c = i < n ? text[i] : '\0';
        switch (state) {
        case sStart:
            // Repeated for every skipped blank too, so a token's start and hash never include the
            // whitespace before it.
            start = i;
            hash = 2166136261u;
            if (c == '\0') return;
            // The first match decides. A '.' begins a number only if a digit follows, as in ".5";
            // otherwise it is an operator. The branches that set a state then break, so the first
            // character is already consumed when that state runs.
            if (is_alpha(c)) state = sIdent;
            else if (c == '0') state = sZero;
            else if (is_digit(c)) state = sDecimal;
            else if (c == '"') state = sString;
            else if (c == '\'') state = sChar;
            else if (c == '/') state = sSlash;
            else if (c == '#') state = sDirective;
            else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') { ++i; continue; }
            else if (c == '.' && i + 1 < n && is_digit(text[i + 1])) state = sFraction;
            else state = sOperator;
            break;
        case sIdent:
            if (!is_alpha(c) && !is_digit(c)) { emit(kIdent, i); state = sStart; continue; }
            break;
        case sZero:
            // A leading zero waits for one more character: "0x1F" turns hexadecimal, while "017"
            // goes on as a plain decimal token.
            if (c == 'x' || c == 'X') state = sHex;
            else if (is_digit(c)) state = sDecimal;
            else if (c == '.') state = sFraction;
            else if (c == 'u' || c == 'U' || c == 'f' || c == 'F') state = sSuffix;
            else { emit(kNumber, i); state = sStart; continue; }
            break;
        case sHex:
            // Hex digits are tested before the suffix, so the F in 0x1F is a digit; only u or U
            // can end the number as a suffix.
            if (is_hex(c)) break;
            if (c == 'u' || c == 'U') { state = sSuffix; break; }
            emit(kNumber, i); state = sStart; continue;
        case sDecimal:
            if (is_digit(c)) break;
            if (c == '.') { state = sFraction; break; }
            if (c == 'e' || c == 'E') { state = sExponentSign; break; }
            if (c == 'u' || c == 'U' || c == 'f' || c == 'F') { state = sSuffix; break; }
            emit(kNumber, i); state = sStart; continue;
        case sFraction:
            if (is_digit(c)) break;
            if (c == 'e' || c == 'E') { state = sExponentSign; break; }
            if (c == 'f' || c == 'F') { state = sSuffix; break; }
            emit(kNumber, i); state = sStart; continue;
        case sExponentSign:
            // Takes one sign or digit; anything else is left for sExponent to read again. For
            // "1.25e-3f" the path is decimal, fraction, exponent sign, exponent, suffix, and the
            // next character emits a token of length 8.
            state = sExponent;
            if (c == '+' || c == '-' || is_digit(c)) break;
            continue;
        case sExponent:
            if (is_digit(c)) break;
            if (c == 'f' || c == 'F') { state = sSuffix; break; }
            emit(kNumber, i); state = sStart; continue;
        case sSuffix:
            // Only one suffix letter belongs to the number; the character after it ends the token,
            // whatever it is.
            emit(kNumber, i); state = sStart; continue;
        case sString:
            // A closing quote is part of the token, hence i + 1, and is then consumed by the
            // break. A bare newline or the end of the text makes the unfinished string kOther and
            // is read again from sStart.
            if (c == '\\') state = sStringEscape;
            else if (c == '"') { emit(kString, i + 1); state = sStart; }
            else if (c == '\0' || c == '\n') { emit(kOther, i); state = sStart; continue; }
            break;
        case sStringEscape:
            if (c == '\0') { emit(kOther, i); state = sStart; continue; }
            // The escaped character is swallowed unseen, so \" does not close the string and an
            // escaped newline does not break it.
            state = sString;
            break;
        case sChar:
            if (c == '\\') state = sCharEscape;
            else if (c == '\'') { emit(kChar, i + 1); state = sStart; }
            else if (c == '\0' || c == '\n') { emit(kOther, i); state = sStart; continue; }
            break;
        case sCharEscape:
            if (c == '\0') { emit(kOther, i); state = sStart; continue; }
            state = sChar;
            break;
        case sSlash:
            // If no comment follows, c is handed on unconsumed; sOperator needs it as the
            // character after the slash, and start still points at the slash.
            if (c == '/') state = sLineComment;
            else if (c == '*') state = sBlockComment;
            else { state = sOperator; continue; }
            break;
        case sLineComment:
            // The newline is not part of the comment: it is read again as whitespace.
            if (c == '\n' || c == '\0') { emit(kComment, i); state = sStart; continue; }
            break;
        case sBlockComment:
            if (c == '*') state = sBlockStar;
            else if (c == '\0') { emit(kOther, i); state = sStart; continue; }
            break;
        case sBlockStar:
            if (c == '/') { emit(kComment, i + 1); state = sStart; }
            else if (c == '\0') { emit(kOther, i); state = sStart; continue; }
            else if (c != '*') state = sBlockComment;
            break;
        case sDirective:
            if (c == '\n' || c == '\0') { emit(kDirective, i); state = sStart; continue; }
            break;
        case sOperator: {
            /* `start` holds the first character, c the one after it. */
            const char first = text[start];
            if (pairs(first, c)) {
                // The continue below skips the common update at the end of the loop, so the second
                // character is hashed and stepped over by hand.
                hash = (hash ^ (uint8_t)c) * 16777619u;
                emit(kOperator, i + 1);
                state = sStart;
                ++i;
                continue;
            }
            // Only the first character belongs to this token; c starts the next one. Whatever no
            // other state claims, a backslash for example, counts as an operator.
            emit(first == '@' || first == '$' || first == '`' ? kOther : kOperator, i);
            state = sStart;
            continue;
        }
        }
        // One FNV-1a step for each consumed character. After a closing quote or comment end it has
        // no effect, since sStart resets the hash.
        hash = (hash ^ (uint8_t)c) * 16777619u;
        ++i;
    }
}

// Filled again at the start of each workload_run, so edits from one call do not reach the next.
char text[sizeof kSource];

uint32_t count_of(const char* s, Kind kind)
{
    uint32_t n = 0;
    while (s[n] != '\0') ++n;
    Counts c = {};
    tokenize(s, n, c);
    return c.kind[kind];
}

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    const uint32_t n = sizeof kSource - 1u;
    for (uint32_t i = 0; i < sizeof kSource; ++i) text[i] = kSource[i];
    static const char kEdits[] = "a_Z09x.e+-*/\"'\\ \n#&|<>=!";
    uint32_t sum = 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        /* One character changed, one put back: the text drifts but stays mostly code. */
        const uint32_t at = (pass * 97u) % n;
        // The modulus leaves out the terminator of kEdits, so no NUL gets into the text to end a
        // pass early. An inserted quote or slash can open a string or comment that swallows the
        // characters after it.
        text[at] = kEdits[(pass ^ sum) % (sizeof kEdits - 1u)];
        // Restores the character 977 places past the edit, wrapping at the end of the text.
        const uint32_t back = (pass * 97u + 977u) % n;
        text[back] = kSource[back];
        Counts c = {};
        tokenize(text, n, c);
        sum = peer::mix(sum, c.hash);
        for (uint32_t k = 0; k < kKinds; ++k) sum = peer::mix(sum, c.kind[k]);
    }
    return sum;
}

bool workload_vectors()
{
    // In the first string the numbers are 0x1F and 2.5e-3f and the operators =, +, - and ;. In the
    // second the six operators are ->, +=, !=, &&, << and =. In the last, the comment opener lies
    // inside an unclosed string, so the whole text is one kOther token.
    return count_of("int x = 0x1F + y1 /* c */ - 2.5e-3f; // end", kNumber) == 2u &&
           count_of("int x = 0x1F + y1 /* c */ - 2.5e-3f; // end", kComment) == 2u &&
           count_of("int x = 0x1F + y1 /* c */ - 2.5e-3f; // end", kOperator) == 4u &&
           count_of("int x = 0x1F + y1 /* c */ - 2.5e-3f; // end", kKeyword) == 1u &&
           count_of("int x = 0x1F + y1 /* c */ - 2.5e-3f; // end", kIdent) == 2u &&
           count_of("a->b += \"s\\\"t\" != 'q' && c<<=2", kOperator) == 6u &&
           count_of("a->b += \"s\\\"t\" != 'q' && c<<=2", kString) == 1u &&
           count_of("a->b += \"s\\\"t\" != 'q' && c<<=2", kChar) == 1u &&
           count_of("\"open /* never closed", kOther) == 1u;
}
