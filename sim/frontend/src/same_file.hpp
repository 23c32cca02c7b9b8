// Outputs that would overwrite an input or each other, found by file identity (device and
// inode, so that links and other spellings of a path count), before anything is opened.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvex/frontend/frontend.hpp"

namespace orvex {

// Standard output as an output: {"standard output", ""}; its identity is that of descriptor 1.
inline const NamedFile kStandardOutput{"standard output", ""};

// The first clash, in words saying which files and what to do; nothing when there is none.
// Only regular files are compared (a device such as /dev/null may take many outputs); an
// output that does not exist yet is known by its folder and its name.
std::optional<std::string> find_clash(const std::vector<NamedFile>& inputs,
                                      const std::vector<NamedFile>& outputs);

}  // namespace orvex
