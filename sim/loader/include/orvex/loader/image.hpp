// A linked firmware image: its loadable bytes, its symbols, its entry. It is read from an ELF
// file, or from what a flash programmer takes: an Intel HEX file or a raw binary, which hold
// the flash bytes only (no symbols, no RAM layout).
//
// Of ELF files, only fully linked 32-bit little-endian ARM executables are accepted. Every
// problem with the file is reported as an ImageError whose message names the file, says what
// is wrong with it and what to do.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvex {

class Bus;

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Symbol {
    enum class Type : std::uint8_t { Function, Object, NoType };  // NoType: linker-script symbols
    enum class Binding : std::uint8_t { Local, Global, Weak };

    std::string name;
    std::uint32_t addr;  // Thumb bit cleared for functions
    std::uint32_t size;
    Type type;
    Binding binding;
    bool thumb;  // the symbol's value had bit 0 set (Thumb code)

    // True when `a` lies inside [addr, addr + size); a size-0 symbol contains only addr.
    bool contains(std::uint32_t a) const { return size == 0 ? a == addr : a - addr < size; }
};

// What the image's debug information says a variable is: enough to read its value.
struct ValueType {
    enum class Kind : std::uint8_t { Signed, Unsigned, Float, Bool, Other };  // Other: aggregates
    Kind kind;
    std::uint32_t size;  // bytes (0 when the debug information does not say)
    std::string name;    // as declared: "float", "volatile UINT32 (unsigned int)"
};

// One PT_LOAD program header and its file bytes.
struct Segment {
    std::uint32_t vaddr;  // run address
    std::uint32_t paddr;  // load address (differs from vaddr for initialised data)
    std::uint32_t memsz;
    std::uint32_t flags;              // PF_R / PF_W / PF_X
    std::vector<std::uint8_t> bytes;  // filesz bytes
};

enum class ImageFormat : std::uint8_t {
    Elf,        // its magic at the start
    IntelHex,   // .hex, .ihex or .ihx, or text that starts with ':'
    RawBinary,  // .bin: flash bytes from the load address on
};

struct LoadOptions {
    // Where a raw binary's first byte goes (default: the start of flash). Refused for the
    // other formats, which say where their bytes go.
    std::optional<std::uint32_t> load_address;
};

// Where code came from, as the image's DWARF debug information says (its line table and its
// subprograms). Paths are as the compiler recorded them, made absolute with the compile
// directory and without "." and ".." steps; whether the files are still there is the
// reader's business.
struct SourceRange {
    std::uint32_t begin, end;  // [begin, end): code the line table gives to one source line
    std::uint32_t file;        // index into SourceInfo::files
    std::uint32_t line;        // 0: code the compiler made up, of no source line
    // A row for this line at `begin` marks a statement (is_stmt): where a debugger puts a
    // breakpoint on the line.
    bool stmt;
};

struct SourceFunction {
    std::string name;  // the linkage name (mangled, for C++), else the name as declared
    std::uint32_t addr;         // where its code begins (Thumb bit clear)
    std::uint32_t file, line;   // where it is defined; line 0 when the information says not
};

struct SourceInfo {
    std::vector<std::string> files;
    std::vector<SourceRange> ranges;          // by address, none overlapping
    std::vector<SourceFunction> functions;    // those with code, by address

    // The range holding `addr`, or null.
    const SourceRange* range_at(std::uint32_t addr) const;
};

// An ARM mapping symbol: code ($t, $a) or data ($d, a literal pool) begins at addr.
struct CodeMark {
    std::uint32_t addr;
    bool data;
};

// How many letters must change (insert, delete, replace) to turn `a` into `b`: the measure
// of a typing slip, for "did you mean" suggestions.
std::size_t edit_distance(std::string_view a, std::string_view b);

class Image {
public:
    // Reads and checks `path`, in the format its content or, failing that, its name says.
    // Throws ImageError.
    explicit Image(std::string path, const LoadOptions& options = {});

    const std::string& path() const { return path_; }
    ImageFormat format() const { return format_; }
    // What a feature that needs the image's symbols says when it has none: "--profile needs
    // the image's symbols, and 'x.hex' is an Intel HEX file, which holds no symbols; use the
    // ELF file 'x.elf'". Empty when the image has symbols.
    std::string lacks_symbols(std::string_view feature) const;
    // Its two halves: "'x.hex' is an Intel HEX file, which holds no symbols" (empty when the
    // image has symbols), and "use the ELF file 'x.elf'".
    std::string without_symbols() const;
    std::string elf_advice() const;
    std::uint32_t entry() const { return entry_; }  // as in the ELF header (Thumb bit kept)
    const std::vector<Segment>& segments() const { return segments_; }
    // What is odd about the file without stopping it from running (segments that overlap,
    // code that only SRAM holds, a zero program header size ...), one sentence each.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Puts the image into memory as a flash programmer would: each segment's file bytes at
    // its load address, its zero tail (memsz beyond filesz) at its run address. RAM contents
    // of initialised data are left to the start-up code's copy. Throws ImageError when the
    // bus refuses a range (it was checked on reading, so only for a bus with another map).
    void load_into(Bus& bus) const;

    // ---- Symbols ----
    const std::vector<Symbol>& symbols() const { return symbols_; }
    bool has_symbols() const { return !symbols_.empty(); }
    // By name: a global or weak definition first, else the first local of that name.
    const Symbol* find(std::string_view name) const;
    // Like find(), but throws ImageError naming the image and close matches when absent.
    const Symbol& symbol(std::string_view name) const;
    // The function whose range holds `addr` (Thumb bit ignored), or null.
    const Symbol* function_at(std::uint32_t addr) const;
    // The data object whose range holds `addr`, or null.
    const Symbol* object_at(std::uint32_t addr) const;
    // "Pulse_Measurement+0x1a", "positive_pulse", or "0x00000812" when nothing holds it.
    std::string describe(std::uint32_t addr) const;
    // Up to `most` names of the image like `name`, best first: the same in another case, names
    // that start with it or contain it, then names a few letters away (a typing slip). Only
    // symbols of `type` when one is given.
    std::vector<std::string> similar_names(std::string_view name,
                                           std::optional<Symbol::Type> type = std::nullopt,
                                           std::size_t most = 5) const;

    // ---- Debug information ----
    // The type of the variable at `addr` as the DWARF information declares it, or null when
    // the image has none for it (built without -g, or no variable there).
    const ValueType* variable_type(std::uint32_t addr) const;
    // The line table and the subprograms with code. Sequences of the line table that lie in
    // no function of the symbol table (the leftovers of code the link discarded, which sit at
    // address 0) are left out. Empty for an image built without -g. Read at the first call
    // (from any thread), so that a run that needs no source lines does not pay for them.
    const SourceInfo& source() const;
    // Whether the file has a line table (a .debug_line section) for source() to read; known
    // without reading it.
    bool has_line_table() const { return has_line_table_; }
    // The mapping symbols, by address: where the code holds data rather than instructions.
    const std::vector<CodeMark>& code_marks() const { return code_marks_; }

private:
    void parse(const std::vector<std::uint8_t>& file);
    void check_layout();
    void check_segment(std::size_t index, std::uint32_t addr, std::uint64_t len,
                       const char* what) const;
    [[noreturn]] void fail(const std::string& problem, const std::string& todo) const;

    std::string path_;
    ImageFormat format_ = ImageFormat::Elf;
    std::uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::vector<std::string> warnings_;
    std::vector<Symbol> symbols_;
    std::unordered_map<std::string, std::size_t> by_name_;
    std::vector<std::size_t> functions_;  // indexes into symbols_, sorted by address
    std::vector<std::size_t> objects_;    // likewise
    std::unordered_map<std::uint32_t, ValueType> types_;  // variables' types by address
    struct LazySource;  // the file's bytes until source() reads them
    std::shared_ptr<LazySource> source_;
    bool has_line_table_ = false;
    std::vector<CodeMark> code_marks_;
};

}  // namespace orvex
