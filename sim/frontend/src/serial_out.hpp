// Where the console's bytes go: a file or standard output, raw, as sent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orvex {

class SerialOut {
public:
    // Empty path: standard output. ok() says whether the file could be opened.
    explicit SerialOut(const std::string& path);
    ~SerialOut();
    SerialOut(const SerialOut&) = delete;
    SerialOut& operator=(const SerialOut&) = delete;

    bool ok() const { return file_ != nullptr; }
    void put(std::uint8_t b) { std::fputc(b, file_); }
    void flush() { std::fflush(file_); }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

}  // namespace orvex
