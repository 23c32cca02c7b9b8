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
//
// The path "-" is standard output. A FIFO that no process reads is refused at once rather
// than waited on. A file written as a whole at the end (a sweep's CSV, a JSON summary) is
// better made with Replace::Atomically: the text goes to a temporary file beside it, which
// close() renames into place, so that what was there stays whole until the new text is
// complete, and a run cut short (SIGTERM, a full disk) leaves it as it was. Devices, FIFOs
// and standard output are written in place whatever the mode.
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
    enum class Replace : bool { InPlace, Atomically };

    // Creates or truncates `path` ("-": standard output). `label` names the output in
    // messages ("--vcd 'run.vcd'"). Throws OutputError, with the system's reason, when it
    // cannot be opened for writing.
    OutputFile(const std::string& path, std::string label, Replace how = Replace::InPlace);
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
    // Flushes and closes (a descriptor given by the caller stays open); written atomically,
    // the new file then takes the place of the old one. False when this or anything earlier
    // failed (the old file then stays as it was). Further writes are dropped.
    bool close();
    // Written atomically: drops what was written, leaving the file as it was. Otherwise the
    // same as close().
    void abandon();

    bool failed() const;
    // "--vcd 'run.vcd': writing failed: No space left on device"; empty while all is well.
    std::string error() const;
    const std::string& label() const { return label_; }
    // Where the text goes now: the temporary file while written atomically, else the path
    // (for a program that writes the file by its name, as the plot script does).
    const std::string& written_path() const { return temp_.empty() ? path_ : temp_; }

private:
    class Buffer;
    std::string label_;
    std::string path_;
    std::string temp_, target_;  // written atomically: the temporary file and its destination
    std::unique_ptr<Buffer> buf_;
    std::ostream stream_;
};

}  // namespace orvex::trace
