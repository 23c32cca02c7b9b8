/*
 * Finds out whether named files are really one file, by comparing device and inode instead of the
 * text of the paths, so that links and different spellings do not hide a clash. Each name is first
 * turned into an identity; a file that has none, such as a directory or a memory device, matches
 * nothing. The search for clashes compares each output with the inputs and then with the outputs
 * before it, and words a message for the first match.
 */
#include "orvex/trace/same_file.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace orvex {

namespace {

// The name stays empty for a file that exists, so an existing file and one yet to be made never
// compare equal.
struct Identity {
    dev_t dev;
    ino_t ino;
    std::string name;  // for a file yet to be made: its name in the folder (dev, ino)
    bool operator==(const Identity&) const = default;
};

bool standard(const NamedFile& f) { return f.path.empty() || f.path == "-"; }

// Linux's memory devices (major 1: null, zero, full, random, ...) keep nothing of what is
// written to them, so any number of outputs may share one.
bool keeps_nothing(const struct stat& st) { return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1; }

std::optional<Identity> identity(const NamedFile& f) {
    struct stat st {};
    const bool out = standard(f);
    if (out ? ::fstat(STDOUT_FILENO, &st) == 0 : ::stat(f.path.c_str(), &st) == 0) {
        if (keeps_nothing(st) || S_ISDIR(st.st_mode)) return std::nullopt;
        return Identity{st.st_dev, st.st_ino, {}};
    }
    if (out || errno != ENOENT) return std::nullopt;  // opening it will say what is wrong
    const std::filesystem::path p(f.path);
    const std::string name = p.filename().string();
    // A bare "new" has no parent path and belongs to the current folder. Looking up the folder's
    // inode makes "x/new" and "x/./new" the same file before either exists.
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
    if (name.empty() || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, name};
}

std::string describe(const NamedFile& f) {
    if (f.path.empty()) return f.what;
    if (f.path == "-") return f.what + " '-' (standard output)";
    return f.what + " '" + f.path + "'";
}

}  // namespace

bool is_standard_output(const NamedFile& f) {
    if (standard(f)) return true;
    const auto mine = identity(f), out = identity(kStandardOutput);
    // Two missing identities do not count as equal: without both, the answer is false.
    return mine && out && *mine == *out;
}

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
        // Only earlier outputs are compared, so each pair is looked at once and no output meets
        // itself.
        for (std::size_t p = 0; p < o; ++p)
            if (out[p] && *out[p] == *out[o])
                return describe(outputs[p]) + " and " + describe(outputs[o]) +
                       " are the same file: each output needs a file of its own";
    }
    return std::nullopt;
}

}  // namespace orvex
