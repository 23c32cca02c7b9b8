#include "serial_out.hpp"

namespace orvex {

SerialOut::SerialOut(const std::string& path) {
    if (path.empty()) {
        file_ = stdout;
        return;
    }
    file_ = std::fopen(path.c_str(), "wb");
    owned_ = file_ != nullptr;
}

SerialOut::~SerialOut() {
    if (owned_)
        std::fclose(file_);
    else if (file_)
        std::fflush(file_);
}

}  // namespace orvex
