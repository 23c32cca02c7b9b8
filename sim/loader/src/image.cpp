#include "orvex/loader/image.hpp"
#include "orvex/common/hex.hpp"

#include <gelf.h>
#include <libelf.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "dwarf_lines.hpp"
#include "dwarf_types.hpp"
#include "orvex/bus/bus.hpp"
#include "raw_images.hpp"

namespace orvex {
namespace {

// The most an image file may have: flash holds 128 KiB, the rest is symbols and debug
// information, and the whole file is read into memory.
constexpr std::uint64_t kMaxImageBytes = 256ull * 1024 * 1024;

constexpr const char* kRebuild =
    "rebuild it with `make firmware`, or pass the linked .elf of an Orvex program";

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

// True when [addr, addr + len) lies inside one of the two memories a program can occupy.
bool in_memory(std::uint32_t addr, std::uint64_t len) {
    const auto inside = [&](std::uint32_t base, std::uint32_t size) {
        return addr >= base && addr - base <= size && len <= size - (addr - base);
    };
    return inside(kFlashBase, kFlashSize) || inside(kSramBase, kSramSize);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The format of an image: an ELF file by its magic, whatever its name; otherwise by its
// name, or Intel HEX by its first character.
ImageFormat format_of(const std::string& path, const std::vector<std::uint8_t>& file) {
    if (file.size() >= SELFMAG && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0)
        return ImageFormat::Elf;
    const std::string ext = lower(std::filesystem::path(path).extension().string());
    if (ext == ".hex" || ext == ".ihex" || ext == ".ihx") return ImageFormat::IntelHex;
    if (ext == ".bin") return ImageFormat::RawBinary;
    if (!file.empty() && file[0] == ':') return ImageFormat::IntelHex;
    return ImageFormat::Elf;  // which parse() refuses with what it lacks
}

const char* format_name(ImageFormat f) {
    switch (f) {
    case ImageFormat::Elf: return "an ELF file";
    case ImageFormat::IntelHex: return "an Intel HEX file";
    case ImageFormat::RawBinary: return "a raw binary";
    }
    return "an image";
}

int rank(Symbol::Binding b) {  // preferred names first among symbols at one address
    switch (b) {
    case Symbol::Binding::Global: return 0;
    case Symbol::Binding::Weak: return 1;
    case Symbol::Binding::Local: return 2;
    }
    return 3;
}

}  // namespace

struct Image::LazySource {
    std::once_flag once;
    std::vector<char> file;  // libelf reads from a mutable buffer
    SourceInfo info;
};

namespace detail {
void image_fail(const std::string& path, const std::string& problem, const std::string& todo) {
    throw ImageError("firmware image '" + path + "': " + problem + "; " + todo);
}
}  // namespace detail

Image::Image(std::string path, const LoadOptions& options) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
        fail(std::string("cannot open it: ") + std::strerror(errno),
             "check the path; the firmware image is made by `make firmware` "
             "(build/firmware/pulsemeter.elf)");
    if (S_ISDIR(st.st_mode)) fail("it is a directory", "pass the path of the .elf file inside it");
    // A device or a pipe has no end to read up to (/dev/zero would fill the memory).
    if (!S_ISREG(st.st_mode))
        fail(std::string("it is not a regular file but ") +
                 (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                  : S_ISFIFO(st.st_mode)                     ? "a pipe"
                  : S_ISSOCK(st.st_mode)                     ? "a socket"
                                                             : "a special file"),
             "copy the image into a file and pass that");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
        fail("it is " + std::to_string(st.st_size / (1024 * 1024)) + " MiB, more than the " +
                 std::to_string(kMaxImageBytes / (1024 * 1024)) +
                 " MiB an image may have (flash holds 128 KiB; the rest is symbols and debug "
                 "information)",
             "check that this is the firmware image; strip its debug information if it is");
    std::ifstream in(path_, std::ios::binary);
    if (!in)
        fail(std::string("cannot read it: ") + std::strerror(errno),
             "check its permissions (it must be readable by you)");
    std::vector<std::uint8_t> file;
    file.reserve(static_cast<std::size_t>(st.st_size));
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) fail("reading it failed part-way", "check the file system and retry");
    if (file.size() > kMaxImageBytes) fail("it grew while being read", "retry once it is written");
    format_ = format_of(path_, file);
    if (options.load_address && format_ != ImageFormat::RawBinary)
        fail(std::string("a load address was given, but it is ") + format_name(format_) +
                 ", which says where its bytes go",
             "leave --load-address out (it is for raw binary images, .bin)");
    detail::RawImage raw;
    switch (format_) {
    case ImageFormat::Elf: parse(file); return;
    case ImageFormat::IntelHex:
        raw = detail::read_intel_hex(
            path_, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
        break;
    case ImageFormat::RawBinary:
        raw = detail::read_raw_binary(path_, file, options.load_address.value_or(kFlashBase));
        break;
    }
    segments_ = std::move(raw.segments);
    // Without a start address record, where the core starts: the reset vector.
    entry_ = raw.entry.value_or(0);
    if (!raw.entry && !segments_.empty() && segments_.front().paddr == kFlashBase &&
        segments_.front().bytes.size() >= 8)
        std::memcpy(&entry_, segments_.front().bytes.data() + 4, 4);
    check_layout();
}

void Image::fail(const std::string& problem, const std::string& todo) const {
    detail::image_fail(path_, problem, todo);
}

std::string Image::without_symbols() const {
    if (has_symbols()) return {};
    if (format_ == ImageFormat::Elf) return "'" + path_ + "' has no symbol table (it was stripped)";
    return "'" + path_ + "' is " + format_name(format_) + ", which holds no symbols";
}

std::string Image::elf_advice() const {
    if (format_ == ImageFormat::Elf)
        return "use the unstripped ELF file the build writes (build/firmware/pulsemeter.elf)";
    const std::filesystem::path elf = std::filesystem::path(path_).replace_extension(".elf");
    std::error_code ec;
    if (std::filesystem::is_regular_file(elf, ec)) return "use the ELF file '" + elf.string() + "'";
    return "use the ELF file the build writes beside it (build/firmware/pulsemeter.elf)";
}

std::string Image::lacks_symbols(std::string_view feature) const {
    if (has_symbols()) return {};
    return std::string(feature) + " needs the image's symbols, and " + without_symbols() + "; " +
           elf_advice();
}

void Image::check_segment(std::size_t index, std::uint32_t addr, std::uint64_t len,
                          const char* what) const {
    if (len == 0 || in_memory(addr, len)) return;
    fail("segment " + std::to_string(index) + " " + what + " " + hex(addr) + "-" +
             hex(addr + len - 1) +
             " lies outside flash (0x00000000-0x0001ffff) and SRAM "
             "(0x1ffff000-0x20002fff)",
         "link the program with the Orvex memory layout (flash 128 KiB at 0, SRAM 16 KiB at "
         "0x1ffff000)");
}

void Image::parse(const std::vector<std::uint8_t>& file) {
    if (file.empty()) fail("the file is empty", kRebuild);
    if (file.size() < 4 || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        fail(
            "it is not an ELF file (no ELF magic at its start), and its name does not say "
            "Intel HEX (.hex) or raw binary (.bin)",
            kRebuild);
    if (file.size() < sizeof(Elf32_Ehdr))
        fail("it is truncated: " + std::to_string(file.size()) +
                 " bytes, shorter than an ELF header",
             kRebuild);
    if (file[EI_CLASS] != ELFCLASS32)
        fail(std::string("it is a ") + (file[EI_CLASS] == ELFCLASS64 ? "64-bit" : "non-32-bit") +
                 " ELF file; the Orvex core runs 32-bit ARM programs",
             "build it with arm-none-eabi-gcc");
    if (file[EI_DATA] != ELFDATA2LSB)
        fail("it is a big-endian ELF file; the Orvex core is little-endian",
             "build it with arm-none-eabi-gcc without -mbig-endian");
    if (file[EI_VERSION] != EV_CURRENT)
        fail("its ELF identification gives version " + std::to_string(file[EI_VERSION]) +
                 "; the only ELF version is 1, so the file is damaged",
             kRebuild);

    if (elf_version(EV_CURRENT) == EV_NONE)
        fail(std::string("libelf cannot be initialised: ") + elf_errmsg(-1),
             "reinstall libelf-dev");
    // libelf reads from our copy; it wants a mutable buffer.
    std::vector<char> buf(file.begin(), file.end());
    std::unique_ptr<Elf, ElfCloser> elf(elf_memory(buf.data(), buf.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        // libelf does not always say why (a header it does not recognise is "no error").
        const int err = elf_errno();
        fail(err != 0 ? std::string("libelf cannot read it: ") + elf_errmsg(err)
                      : std::string("libelf does not recognise it as an ELF file although it "
                                    "starts like one: its header is damaged"),
             kRebuild);
    }

    GElf_Ehdr eh;
    if (gelf_getehdr(elf.get(), &eh) == nullptr)
        fail(std::string("it is truncated or damaged: the ELF header cannot be read (") +
                 elf_errmsg(-1) + ")",
             kRebuild);
    if (eh.e_machine != EM_ARM)
        fail("it is built for machine " + std::to_string(eh.e_machine) +
                 ", not ARM (40); the Orvex core runs ARMv6-M Thumb code",
             "build it with arm-none-eabi-gcc -mcpu=cortex-m0plus");
    if (eh.e_type != ET_EXEC) {
        const char* kind = eh.e_type == ET_REL    ? "a relocatable object (ET_REL)"
                           : eh.e_type == ET_DYN  ? "a shared object (ET_DYN)"
                           : eh.e_type == ET_CORE ? "a core dump (ET_CORE)"
                                                  : "not an executable";
        fail(std::string("it is ") + kind + ", not a linked program",
             "link the objects into an executable (the firmware build makes pulsemeter.elf)");
    }
    const std::uint64_t size = file.size();
    // libelf reads program headers at their standard size whatever e_phentsize says.
    if (eh.e_phnum != 0 && eh.e_phentsize != sizeof(Elf32_Phdr)) {
        if (eh.e_phentsize != 0)
            fail("its program headers are " + std::to_string(eh.e_phentsize) +
                     " bytes each (e_phentsize), not the " + std::to_string(sizeof(Elf32_Phdr)) +
                     " of a 32-bit ELF file",
                 kRebuild);
        warnings_.push_back("firmware image '" + path_ +
                            "': its program header size (e_phentsize) is 0, not " +
                            std::to_string(sizeof(Elf32_Phdr)) +
                            "; the headers were read at the standard size, but other tools "
                            "may find no segments in it");
    }
    const std::uint64_t ph_end = eh.e_phoff + std::uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr);
    if (ph_end > size)
        fail("it is truncated: the program headers end at byte " + std::to_string(ph_end) +
                 " of a " + std::to_string(size) + "-byte file",
             kRebuild);
    if (eh.e_shoff + std::uint64_t{eh.e_shnum} * eh.e_shentsize > size)
        fail("it is truncated: the section headers end at byte " +
                 std::to_string(eh.e_shoff + std::uint64_t{eh.e_shnum} * eh.e_shentsize) +
                 " of a " + std::to_string(size) + "-byte file",
             kRebuild);
    entry_ = static_cast<std::uint32_t>(eh.e_entry);

    std::size_t phnum = 0;
    if (elf_getphdrnum(elf.get(), &phnum) != 0)
        fail(std::string("its program headers cannot be read (") + elf_errmsg(-1) + ")", kRebuild);
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr)
            fail("program header " + std::to_string(i) + " cannot be read (" + elf_errmsg(-1) + ")",
                 kRebuild);
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_filesz > ph.p_memsz)
            fail("segment " + std::to_string(i) + " has more file bytes (" +
                     std::to_string(ph.p_filesz) + ") than memory (" + std::to_string(ph.p_memsz) +
                     ")",
                 kRebuild);
        if (ph.p_offset + ph.p_filesz > size)
            fail("it is truncated: segment " + std::to_string(i) + " needs bytes up to " +
                     std::to_string(ph.p_offset + ph.p_filesz) + " of a " + std::to_string(size) +
                     "-byte file",
                 kRebuild);
        const auto vaddr = static_cast<std::uint32_t>(ph.p_vaddr);
        const auto paddr = static_cast<std::uint32_t>(ph.p_paddr);
        check_segment(i, vaddr, ph.p_memsz, "run address range");
        check_segment(i, paddr, ph.p_filesz, "load address range");
        Segment seg{vaddr,
                    paddr,
                    static_cast<std::uint32_t>(ph.p_memsz),
                    static_cast<std::uint32_t>(ph.p_flags),
                    {}};
        seg.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset),
                         file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset + ph.p_filesz));
        segments_.push_back(std::move(seg));
    }
    if (segments_.empty())
        fail("it has no loadable segments", "link it with the Orvex memory layout");
    check_layout();

    // The symbol table (absent from a stripped image: then lookups report that).
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
        if (sh.sh_type != SHT_NOBITS && sh.sh_offset + sh.sh_size > size)
            fail("it is truncated: its symbol table ends past the end of the file", kRebuild);
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr)
            fail(std::string("its symbol table cannot be read (") + elf_errmsg(-1) + ")", kRebuild);
        const std::size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (std::size_t i = 1; i < count; ++i) {
            GElf_Sym s;
            if (gelf_getsym(data, static_cast<int>(i), &s) == nullptr) break;
            if (s.st_shndx == SHN_UNDEF) continue;
            const int t = GELF_ST_TYPE(s.st_info);
            Symbol::Type type;
            if (t == STT_FUNC)
                type = Symbol::Type::Function;
            else if (t == STT_OBJECT)
                type = Symbol::Type::Object;
            else if (t == STT_NOTYPE)
                type = Symbol::Type::NoType;
            else
                continue;  // sections, files, TLS
            const char* name = elf_strptr(elf.get(), sh.sh_link, s.st_name);
            if (name != nullptr && name[0] == '$' && (name[1] == 't' || name[1] == 'a' ||
                                                      name[1] == 'd') &&
                (name[2] == '\0' || name[2] == '.')) {
                code_marks_.push_back({static_cast<std::uint32_t>(s.st_value) & ~1u,
                                       name[1] == 'd'});
                continue;
            }
            if (name == nullptr || *name == '\0' || *name == '$') continue;
            const int b = GELF_ST_BIND(s.st_info);
            const Symbol::Binding binding = b == STB_GLOBAL ? Symbol::Binding::Global
                                            : b == STB_WEAK ? Symbol::Binding::Weak
                                                            : Symbol::Binding::Local;
            const auto value = static_cast<std::uint32_t>(s.st_value);
            const bool thumb = type == Symbol::Type::Function && (value & 1u) != 0;
            symbols_.push_back(Symbol{name, thumb ? value & ~1u : value,
                                      static_cast<std::uint32_t>(s.st_size), type, binding, thumb});
        }
    }

    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        const Symbol& s = symbols_[i];
        auto [it, inserted] = by_name_.try_emplace(s.name, i);
        if (!inserted && s.binding != Symbol::Binding::Local &&
            symbols_[it->second].binding == Symbol::Binding::Local)
            it->second = i;  // a global definition wins over a file-local of the same name
        if (s.type == Symbol::Type::Function) functions_.push_back(i);
        if (s.type == Symbol::Type::Object) objects_.push_back(i);
    }
    const auto order = [this](std::size_t a, std::size_t b) {
        const Symbol &x = symbols_[a], &y = symbols_[b];
        if (x.addr != y.addr) return x.addr < y.addr;
        return rank(x.binding) < rank(y.binding);
    };
    std::stable_sort(functions_.begin(), functions_.end(), order);
    std::stable_sort(objects_.begin(), objects_.end(), order);
    std::sort(code_marks_.begin(), code_marks_.end(),
              [](const CodeMark& a, const CodeMark& b) { return a.addr < b.addr; });
    types_ = read_variable_types(elf.get());
    // Whether there is a line table to read later (its section, by name).
    std::size_t names = 0;
    if (elf_getshdrstrndx(elf.get(), &names) == 0)
        for (Elf_Scn* sec = nullptr; (sec = elf_nextscn(elf.get(), sec)) != nullptr;) {
            GElf_Shdr sh;
            const char* name = gelf_getshdr(sec, &sh) ? elf_strptr(elf.get(), names, sh.sh_name) : nullptr;
            if (name && std::strcmp(name, ".debug_line") == 0 && sh.sh_size > 0) has_line_table_ = true;
        }
    source_ = std::make_shared<LazySource>();
    source_->file.assign(file.begin(), file.end());
}

const SourceInfo& Image::source() const {
    static const SourceInfo none;  // a HEX file or a raw binary: no debug information
    if (!source_) return none;
    std::call_once(source_->once, [this] {
        LazySource& l = *source_;
        // The file was read and checked when the image was made: only the DWARF is new here.
        std::unique_ptr<Elf, ElfCloser> elf(elf_memory(l.file.data(), l.file.size()));
        if (elf)
            l.info = read_source_info(elf.get(), [this](std::uint32_t a) { return function_at(a); });
        elf.reset();
        std::vector<char>().swap(l.file);
    });
    return source_->info;
}

const SourceRange* SourceInfo::range_at(std::uint32_t addr) const {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), addr,
                               [](std::uint32_t a, const SourceRange& r) { return a < r.begin; });
    if (it == ranges.begin()) return nullptr;
    --it;
    return addr < it->end ? &*it : nullptr;
}

const ValueType* Image::variable_type(std::uint32_t addr) const {
    const auto it = types_.find(addr);
    return it == types_.end() ? nullptr : &it->second;
}

// What a flash programmer would make of the segments: none may write over another, code and
// data must come from flash, and the vector table must be there.
void Image::check_layout() {
    const auto warn = [this](const std::string& what) {
        warnings_.push_back("firmware image '" + path_ + "': " + what);
    };
    struct Range {
        std::uint64_t lo, hi;
    };
    const auto range_text = [](Range r) { return hex(r.lo) + "-" + hex(r.hi - 1); };
    const auto overlap = [](Range a, Range b) { return a.lo < b.hi && b.lo < a.hi; };
    bool clash = false;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const Segment& a = segments_[i];
        const Range a_load{a.paddr, std::uint64_t{a.paddr} + a.bytes.size()};
        const Range a_run{a.vaddr, std::uint64_t{a.vaddr} + a.memsz};
        if (!a.bytes.empty() && a.paddr >= kSramBase && a.paddr - kSramBase < kSramSize)
            warn("segment at " + range_text(a_load) + " loads " +
                 ((a.flags & PF_X) ? "code" : "initialised data") +
                 " straight into SRAM, which no flash programmer can do; on a chip it would "
                 "not be there (give it a load address in flash and copy it at start-up)");
        for (std::size_t j = 0; j < i; ++j) {
            const Segment& b = segments_[j];
            const Range b_load{b.paddr, std::uint64_t{b.paddr} + b.bytes.size()};
            const Range b_run{b.vaddr, std::uint64_t{b.vaddr} + b.memsz};
            if (clash) continue;  // one is enough to look at the linker script
            if (!a.bytes.empty() && !b.bytes.empty() && overlap(a_load, b_load)) {
                clash = true;
                warn("the segments loaded at " + range_text(b_load) + " and " + range_text(a_load) +
                     " overlap: the later one's bytes win");
            } else if (a.memsz && b.memsz && overlap(a_run, b_run)) {
                clash = true;
                warn("the segments that run at " + range_text(b_run) + " and " + range_text(a_run) +
                     " overlap: they share that memory");
            }
        }
    }
    const bool has_vectors = std::any_of(segments_.begin(), segments_.end(), [](const Segment& g) {
        return !g.bytes.empty() && g.paddr <= 4 && g.paddr + g.bytes.size() >= 8;
    });
    if (!has_vectors)
        warn(
            "nothing loads at 0x00000004, so the vector table is erased (the reset vector "
            "reads 0xffffffff) and the core cannot start; link it with its vector table at 0");
}

void Image::load_into(Bus& bus) const {
    for (const Segment& seg : segments_) {
        if (!bus.poke(seg.paddr, seg.bytes))
            fail("the bus refused " + std::to_string(seg.bytes.size()) + " bytes at " +
                     hex(seg.paddr),
                 "load it into a bus with the Orvex memory map");
        const std::uint32_t tail = seg.memsz - static_cast<std::uint32_t>(seg.bytes.size());
        if (tail == 0) continue;
        const std::vector<std::uint8_t> zeros(tail, 0);
        const std::uint32_t at = seg.vaddr + static_cast<std::uint32_t>(seg.bytes.size());
        if (!bus.poke(at, zeros))
            fail("the bus refused the " + std::to_string(tail) + "-byte zero tail at " + hex(at),
                 "load it into a bus with the Orvex memory map");
    }
}

const Symbol* Image::find(std::string_view name) const {
    const auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : &symbols_[it->second];
}

const Symbol& Image::symbol(std::string_view name) const {
    if (const Symbol* s = find(name)) return *s;
    if (symbols_.empty()) throw ImageError(lacks_symbols("'" + std::string(name) + "'"));
    const std::vector<std::string> near = similar_names(name);
    std::string close;
    for (std::size_t i = 0; i < near.size(); ++i) close += (i ? ", '" : "'") + near[i] + "'";
    fail("it has no symbol '" + std::string(name) + "'",
         close.empty() ? "check the name (arm-none-eabi-nm lists the image's symbols)"
                       : "did you mean " + close + "?");
}

// Levenshtein distance, one row at a time.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::vector<std::string> Image::similar_names(std::string_view name,
                                              std::optional<Symbol::Type> type,
                                              std::size_t most) const {
    // Rank: 0 same but for case, 1 starts with it, 2 contains it, 3 + d a few edits away.
    const std::string want = lower(name);
    const std::size_t slack = std::max<std::size_t>(2, want.size() / 3);
    std::vector<std::pair<std::size_t, std::string>> near;
    for (const auto& [n, index] : by_name_) {
        if (type && symbols_[index].type != *type) continue;
        const std::string l = lower(n);
        const std::size_t at = l.find(want);
        if (at != std::string::npos) {
            near.emplace_back(l == want ? 0 : at == 0 ? 1 : 2, n);
        } else if (const std::size_t d = edit_distance(l, want); d <= slack) {
            near.emplace_back(3 + d, n);
        }
    }
    std::sort(near.begin(), near.end());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < near.size() && i < most; ++i) out.push_back(near[i].second);
    return out;
}

namespace {
// In `index` (sorted by address, preferred binding first), the first symbol containing a.
const Symbol* containing(const std::vector<Symbol>& syms, const std::vector<std::size_t>& index,
                         std::uint32_t a) {
    auto hi = std::upper_bound(index.begin(), index.end(), a,
                               [&](std::uint32_t v, std::size_t i) { return v < syms[i].addr; });
    if (hi == index.begin()) return nullptr;
    const std::uint32_t base = syms[*(hi - 1)].addr;
    auto lo = std::lower_bound(index.begin(), hi, base,
                               [&](std::size_t i, std::uint32_t v) { return syms[i].addr < v; });
    for (auto it = lo; it != hi; ++it)
        if (syms[*it].contains(a)) return &syms[*it];
    return nullptr;
}
}  // namespace

const Symbol* Image::function_at(std::uint32_t addr) const {
    return containing(symbols_, functions_, addr & ~1u);
}

const Symbol* Image::object_at(std::uint32_t addr) const {
    return containing(symbols_, objects_, addr);
}

std::string Image::describe(std::uint32_t addr) const {
    const Symbol* s = function_at(addr);
    if (s == nullptr) s = object_at(addr);
    if (s == nullptr) return hex(addr);
    const std::uint32_t off = (s->type == Symbol::Type::Function ? addr & ~1u : addr) - s->addr;
    if (off == 0) return s->name;
    return s->name + "+" + hex(off, 1);
}

}  // namespace orvex
