#include "serial_out.hpp"

#include <unistd.h>

namespace orvex {

SerialOut::SerialOut(const std::string& path) {
    file_ = path.empty() ? std::make_unique<trace::OutputFile>(STDOUT_FILENO, "standard output")
                         : std::make_unique<trace::OutputFile>(path, "--serial-out '" + path + "'");
    // Line by line: a console is slow, someone may be watching it (a terminal, tail -f), and
    // a reader that went away (| head) is noticed at the next line.
    file_->set_line_buffered(true);
}

}  // namespace orvex
