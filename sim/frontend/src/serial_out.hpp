// Where the console's bytes go: a file or standard output, raw, as sent, line by line. Every
// write is checked (OutputFile).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvex/trace/output_file.hpp"

namespace orvex {

class SerialOut {
public:
    // Empty path: standard output. Throws trace::OutputError when the file cannot be opened.
    explicit SerialOut(const std::string& path);

    void put(std::uint8_t b) { file_->stream().put(static_cast<char>(b)); }
    trace::OutputFile& file() { return *file_; }

private:
    std::unique_ptr<trace::OutputFile> file_;
};

}  // namespace orvex
