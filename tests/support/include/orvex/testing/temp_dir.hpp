// A temporary folder of the test's own, removed with everything in it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
public:
    // Under $TMPDIR (or /tmp), named after `tag`.
    explicit TempDir(std::string_view tag = "test") {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / ("orvex-" + std::string(tag) + "-XXXXXX"))
                .string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot create a temporary folder from " + tmpl);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes `content` to `name` in the folder; returns its path.
    std::string write(std::string_view name, std::string_view content) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

private:
    std::filesystem::path path_;
};

}  // namespace testing_support
