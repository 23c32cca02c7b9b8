// Outputs that would overwrite an input or each other, found by file identity (device and
// inode, so that links and other spellings of a path count), before anything is opened.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvex {

// A file given on the command line, by what it is for: {"--vcd", "run.vcd"}. An output's
// path "-" (or an empty path) is standard output.
struct NamedFile {
    std::string what;  // the option, or a description ("the image")
    std::string path;
};

// Standard output as an output: {"standard output", ""}; its identity is that of descriptor 1.
inline const NamedFile kStandardOutput{"standard output", ""};

// The first clash, in words saying which files and what to do; nothing when there is none.
// Files, FIFOs, sockets and terminals are compared (two outputs on one terminal or pipe
// would interleave); the devices that take anything and keep nothing (/dev/null and its
// kind) may take many outputs. An output that does not exist yet is known by its folder and
// its name.
std::optional<std::string> find_clash(const std::vector<NamedFile>& inputs,
                                      const std::vector<NamedFile>& outputs);

// Whether output `f` ends in standard output: "-", or another name of what descriptor 1 is
// (/dev/stdout, the file it was redirected to).
bool is_standard_output(const NamedFile& f);

}  // namespace orvex
