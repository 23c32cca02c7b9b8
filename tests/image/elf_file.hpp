// A read-only view of an ARM ELF file (image or relocatable object) through libelf:
// its sections, symbols and loadable segments, for the image tests.
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace image_test {

// Parses an ELF file once, in the constructor of ElfFile, into plain values that outlive the
// libelf handle. Sections, symbols and loadable segments are copied into containers during that
// pass, and the const accessors then search those containers without touching the file again. The
// raw file bytes are kept beside them, because load_word uses the segment table to turn a load
// address into an offset into those bytes.
struct Section {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t addr = 0;
    std::uint64_t size = 0;
};

struct Symbol {
    std::string name;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    unsigned bind = 0;  // STB_*
    unsigned type = 0;  // STT_*
    bool defined = false;
};

// paddr is where the bytes are loaded and vaddr where the program uses them; the two differ for
// data copied to RAM at start-up.
struct Segment {
    std::uint64_t paddr = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t filesz = 0;
    std::uint64_t offset = 0;
};

// ORVEX_FIRMWARE_DIR must be a string macro supplied by the build.
inline std::string firmware_path(const std::string& file) {
    return std::string(ORVEX_FIRMWARE_DIR) + "/" + file;
}

inline std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path +
                                 ": build the firmware first (`make firmware`)");
    }
    // Stream-buffer iterators take every byte as it is; formatted extraction would skip whitespace
    // values such as 0x0A and 0x20.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ElfFile {
public:
    // The file is read whole before libelf opens it, so a missing image fails first with the
    // message that says how to build it.
    explicit ElfFile(const std::string& path) : path_(path), bytes_(read_bytes(path)) {
        // libelf requires this call before elf_begin.
        if (elf_version(EV_CURRENT) == EV_NONE) {
            throw std::runtime_error("libelf: version mismatch");
        }
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            throw std::runtime_error("cannot open " + path);
        }
        Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
        if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
            ::close(fd);
            throw std::runtime_error(path + " is not an ELF file: " + elf_errmsg(-1));
        }
        GElf_Ehdr ehdr;
        gelf_getehdr(elf, &ehdr);
        machine_ = ehdr.e_machine;
        elf_type_ = ehdr.e_type;
        read_sections(elf);
        read_segments(elf);
        // Pointers obtained from elf_strptr die here, which is why names are stored as
        // std::string.
        elf_end(elf);
        ::close(fd);
    }

    const std::string& path() const { return path_; }
    unsigned machine() const { return machine_; }
    unsigned elf_type() const { return elf_type_; }
    const std::vector<Section>& sections() const { return sections_; }

    // Returns the first match in file order, or null if there is none; the pointer refers into
    // this object and must not outlive it.
    const Section* section(const std::string& name) const {
        for (const auto& s : sections_) {
            if (s.name == name) {
                return &s;
            }
        }
        return nullptr;
    }

    // The first symbol of that name that is not a section or file symbol.
    std::optional<Symbol> symbol(const std::string& name) const {
        auto it = symbols_.find(name);
        if (it == symbols_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // Throws only when the name is absent; a symbol with defined == false still yields its stored
    // value.
    std::uint64_t value_of(const std::string& name) const {
        auto sym = symbol(name);
        if (!sym) {
            throw std::runtime_error(path_ + ": no symbol " + name);
        }
        return sym->value;
    }

    const std::map<std::string, Symbol>& symbols() const { return symbols_; }

    // A little-endian word of the load image (what a flash programmer writes) at a
    // load address.
    std::uint32_t load_word(std::uint64_t paddr) const {
        for (const auto& seg : segments_) {
            // All four bytes must lie in one segment: with paddr 0 and filesz 8, address 4 passes
            // (8 <= 8) but 5 does not.
            if (paddr >= seg.paddr && paddr + 4 <= seg.paddr + seg.filesz) {
                // For a segment at paddr 0x100 and file offset 0x10000, address 0x104 gives
                // 0x10004.
                std::uint64_t off = seg.offset + (paddr - seg.paddr);
                // Assembling the word by bytes makes the result independent of the host's byte
                // order, and at() throws if the segment reaches past the end of the file.
                return static_cast<std::uint32_t>(bytes_.at(off)) |
                       static_cast<std::uint32_t>(bytes_.at(off + 1)) << 8 |
                       static_cast<std::uint32_t>(bytes_.at(off + 2)) << 16 |
                       static_cast<std::uint32_t>(bytes_.at(off + 3)) << 24;
            }
        }
        throw std::runtime_error(path_ + ": no loaded byte at address " + std::to_string(paddr));
    }

    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    void read_sections(Elf* elf) {
        std::size_t shstrndx = 0;
        elf_getshdrstrndx(elf, &shstrndx);
        // Starting from null yields section 1, as libelf skips the reserved section 0.
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr shdr;
            gelf_getshdr(scn, &shdr);
            const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
            sections_.push_back(
                {name ? name : "", shdr.sh_type, shdr.sh_flags, shdr.sh_addr, shdr.sh_size});
            if (shdr.sh_type == SHT_SYMTAB) {
                read_symbols(elf, scn, shdr);
            }
        }
    }

    void read_symbols(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr) {
        Elf_Data* data = elf_getdata(scn, nullptr);
        // A zero entry size gives no symbols instead of a division by zero; 160 bytes of 16-byte
        // entries give 10.
        std::size_t count = shdr.sh_entsize ? shdr.sh_size / shdr.sh_entsize : 0;
        // Entry 0 is the reserved null symbol.
        for (std::size_t i = 1; i < count; ++i) {
            GElf_Sym sym;
            gelf_getsym(data, static_cast<int>(i), &sym);
            unsigned type = static_cast<unsigned>(GELF_ST_TYPE(sym.st_info));
            // For a symbol table, sh_link is the index of its string table.
            const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
            if (name == nullptr || *name == '\0' || type == STT_SECTION || type == STT_FILE) {
                continue;
            }
            Symbol s{name,        sym.st_value,
                     sym.st_size, static_cast<unsigned>(GELF_ST_BIND(sym.st_info)),
                     type,        sym.st_shndx != SHN_UNDEF};
            // emplace leaves an existing entry alone, so of several symbols with one name, such as
            // statics from different objects, the first is kept.
            symbols_.emplace(s.name, s);
        }
    }

    void read_segments(Elf* elf) {
        std::size_t count = 0;
        elf_getphdrnum(elf, &count);
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Phdr phdr;
            gelf_getphdr(elf, static_cast<int>(i), &phdr);
            // A segment with no file bytes, such as pure .bss, adds nothing to the load image.
            if (phdr.p_type == PT_LOAD && phdr.p_filesz > 0) {
                segments_.push_back({phdr.p_paddr, phdr.p_vaddr, phdr.p_filesz, phdr.p_offset});
            }
        }
    }

    std::string path_;
    std::vector<unsigned char> bytes_;
    unsigned machine_ = 0;
    unsigned elf_type_ = 0;
    std::vector<Section> sections_;
    std::map<std::string, Symbol> symbols_;
    std::vector<Segment> segments_;
};

// The linked image, read once per test program.
inline const ElfFile& pulsemeter_image() {
    // Built on the first call; if construction throws, the next call tries again.
    static const ElfFile elf(firmware_path("pulsemeter.elf"));
    return elf;
}

}  // namespace image_test
