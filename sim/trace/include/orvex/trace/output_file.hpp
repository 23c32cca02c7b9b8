// A file the simulator writes (a console capture, a VCD, a bus trace) or standard output,
// behind a std::ostream, with every write, flush and close checked.
//
//   orvex::trace::OutputFile out("run.vcd", "--vcd 'run.vcd'");   // throws OutputError
//   out.on_failure([&] { cpu.request_halt(); });                  // no point running on
//   out.stream() << ...;
//   if (!out.close()) std::cerr << out.error() << '\n';
//
// The first failure is kept with the system's error (ENOSPC on a full disk, EPIPE from a
// closed pipe, EIO from a file that takes no writes) and ends the writing: what follows is
// dropped and the stream goes bad. Writes go straight to the descriptor (no C stdio), through
// a buffer that is emptied when full, on flush() and on close().
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace orvex::trace {

class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OutputFile {
public:
    // Creates or truncates `path`. `label` names the output in messages ("--vcd 'run.vcd'").
    // Throws OutputError, with the system's reason, when it cannot be opened for writing.
    OutputFile(const std::string& path, std::string label);
    // Writes to descriptor `fd` (1: standard output), which the caller keeps open; close()
    // flushes it without closing it.
    OutputFile(int fd, std::string label);
    // Closes the file if nobody did; a failure then goes unreported (call close() to know).
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::ostream& stream() { return stream_; }
    // Line by line (each '\n' empties the buffer): for a terminal, where someone watches.
    void set_line_buffered(bool on);
    // Called once, at the first failure, from inside the write that failed.
    void on_failure(std::function<void()> fn);

    // Empties the buffer. False once anything failed.
    bool flush();
    // Flushes and closes (a descriptor given by the caller stays open). False when this or
    // anything earlier failed. Further writes are dropped.
    bool close();

    bool failed() const;
    // "--vcd 'run.vcd': writing failed: No space left on device"; empty while all is well.
    std::string error() const;
    const std::string& label() const { return label_; }

private:
    class Buffer;
    std::string label_;
    std::unique_ptr<Buffer> buf_;
    std::ostream stream_;
};

}  // namespace orvex::trace
