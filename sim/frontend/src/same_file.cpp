/*
 * Gives each named file an identity, then compares each output with the inputs and with the
 * outputs before it. A file that gets no identity takes no part in the comparison.
 */
#include "same_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace orvex {

namespace {

// The comparison covers all three fields, so an existing file, whose name is empty here, never
// equals one that is yet to be made.
struct Identity {
    dev_t dev;
    ino_t ino;
    std::string name;  // for a file yet to be made: its name in the folder (dev, ino)
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const NamedFile& f) {
    struct stat st {};
    const bool standard = f.path.empty();
    // An empty path asks descriptor 1 itself. With standard output redirected to out.txt, a
    // --summary-json out.txt yields the same device and inode and is found.
    if (standard ? ::fstat(STDOUT_FILENO, &st) == 0 : ::stat(f.path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode) ? std::optional<Identity>({st.st_dev, st.st_ino, {}})
                                   : std::nullopt;
    if (standard || errno != ENOENT) return std::nullopt;  // opening it will say what is wrong
    const std::filesystem::path p(f.path);
    const std::string name = p.filename().string();
    // "a.json" and "./a.json" both become the name a.json in the folder ".", so two spellings of a
    // file not yet made still match. A path that ends in a slash has no name and gets no identity.
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
    if (name.empty() || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, name};
}

std::string describe(const NamedFile& f) {
    return f.path.empty() ? f.what : f.what + " '" + f.path + "'";
}

}  // namespace

std::optional<std::string> find_clash(const std::vector<NamedFile>& inputs,
                                      const std::vector<NamedFile>& outputs) {
    std::vector<std::optional<Identity>> in, out;
    for (const auto& f : inputs) in.push_back(identity(f));
    for (const auto& f : outputs) out.push_back(identity(f));
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (!out[o]) continue;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (in[i] && *in[i] == *out[o])
                return describe(outputs[o]) + " is the same file as " + describe(inputs[i]) +
                       ", which the run reads: writing it would destroy it; choose another file";
        // Only earlier outputs are looked at, so each pair is compared once and no output meets
        // itself.
        for (std::size_t p = 0; p < o; ++p)
            if (out[p] && *out[p] == *out[o])
                return describe(outputs[p]) + " and " + describe(outputs[o]) +
                       " are the same file: each output needs a file of its own";
    }
    return std::nullopt;
}

}  // namespace orvex
