/*
 * Puts a std::ostream on top of a file descriptor and remembers the first error. Text gathers in
 * Buffer until drain() hands it to write(). After a failure drain() discards what is held and
 * returns false, which the stream turns into its bad state. OutputFile forwards to Buffer and puts
 * the label in front of its messages.
 */
#include "orvex/trace/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <vector>

namespace orvex::trace {

// Block buffered, the put area is the whole buffer and overflow() empties it. Line buffered,
// the put area ends where the text does, so that every character comes through overflow(),
// which empties the buffer at a '\n'.
class OutputFile::Buffer final : public std::streambuf {
public:
    Buffer(int fd, bool owned) : fd_(fd), owned_(owned), data_(kSize) { reset_area(0); }

    void set_line_buffered(bool on) {
        // Held text goes out first, since reset_area(0) would forget it.
        drain();
        line_ = on;
        reset_area(0);
    }
    void on_failure(std::function<void()> fn) { notify_ = std::move(fn); }
    bool failed() const { return err_ != 0; }
    std::string error() const {
        return err_ ? std::string(doing_) + " failed: " + std::strerror(err_) : std::string();
    }

    bool drain() {
        // Start and length are taken before reset_area(0) rewinds the put area. Rewinding ahead of
        // the checks empties the buffer after a failure or a close as well.
        const char* p = pbase();
        std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        reset_area(0);
        if (failed()) return false;
        if (fd_ < 0) return true;  // closed: what comes later is dropped
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            // A result of 0 makes no progress, so it counts as EIO instead of looping forever.
            if (w <= 0) return fail("writing", w < 0 ? errno : EIO);
            // write() may take only part: if 60 of 100 bytes went, the next turn sends the other
            // 40.
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    bool close() {
        bool ok = drain();
        // An owned descriptor is closed even when draining failed, so that it does not leak.
        if (fd_ >= 0 && owned_ && ::close(fd_) != 0 && ok) ok = fail("closing", errno);
        // Keeps a second close() from closing a number the system may have reused.
        fd_ = -1;
        return ok && !failed();
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return drain() ? traits_type::not_eof(c) : traits_type::eof();
        // When line buffered, the put area always looks full, so the fill is compared with the
        // real size.
        if (static_cast<std::size_t>(pptr() - pbase()) == data_.size() && !drain())
            return traits_type::eof();
        const auto used = static_cast<std::size_t>(pptr() - pbase());
        data_[used] = traits_type::to_char_type(c);
        reset_area(used + 1);
        if (line_ && c == '\n' && !drain()) return traits_type::eof();
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (line_) return std::streambuf::xsputn(s, n);  // character by character
        std::streamsize done = 0;
        while (done < n) {
            // A count below n tells the ostream that the write failed.
            if (pptr() == epptr() && !drain()) return done;
            const std::streamsize k = std::min<std::streamsize>(epptr() - pptr(), n - done);
            std::memcpy(pptr(), s + done, static_cast<std::size_t>(k));
            pbump(static_cast<int>(k));
            done += k;
        }
        return done;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr std::size_t kSize = 64 * 1024;

    // `used` bytes held; room after them: none when line buffered, else the rest.
    void reset_area(std::size_t used) {
        char* base = data_.data();
        // setp() moves the write position back to base, so pbump() has to skip the bytes held.
        // Line buffered with 3 bytes held, position and end are both at 3 and the next character
        // goes to overflow().
        setp(base, base + (line_ ? used : data_.size()));
        pbump(static_cast<int>(used));
    }

    bool fail(const char* doing, int err) {
        if (!failed()) {
            doing_ = doing;
            // Set before the callback, so that a write from inside it sees the failure and does
            // not call it again.
            err_ = err;
            if (notify_) notify_();
        }
        return false;
    }

    int fd_;
    bool owned_;
    bool line_ = false;
    std::vector<char> data_;
    const char* doing_ = "";
    int err_ = 0;
    std::function<void()> notify_;
};

namespace {

int open_for_writing(const std::string& path, const std::string& label) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        throw OutputError(label + ": cannot open it for writing: " + std::strerror(errno) +
                          "; check that its folder exists and is writable");
    }
}

}  // namespace

// Relies on the members' order: label_ is filled before open_for_writing() reads it, and buf_
// exists before stream_ takes its pointer.
OutputFile::OutputFile(const std::string& path, std::string label)
    : label_(std::move(label)),
      buf_(std::make_unique<Buffer>(open_for_writing(path, label_), true)),
      stream_(buf_.get()) {}

OutputFile::OutputFile(int fd, std::string label)
    : label_(std::move(label)), buf_(std::make_unique<Buffer>(fd, false)), stream_(buf_.get()) {}

OutputFile::~OutputFile() { buf_->close(); }

void OutputFile::set_line_buffered(bool on) { buf_->set_line_buffered(on); }
void OutputFile::on_failure(std::function<void()> fn) { buf_->on_failure(std::move(fn)); }

bool OutputFile::flush() {
    stream_.flush();
    // The buffer keeps its error even if someone clears the stream's state.
    return !buf_->failed();
}

bool OutputFile::close() {
    const bool ok = buf_->close();
    // buf_->close() bypasses the stream, so code that tests the stream, as BusTracer does, learns
    // of the failure only through this.
    if (!ok) stream_.setstate(std::ios::badbit);
    return ok;
}

bool OutputFile::failed() const { return buf_->failed(); }

std::string OutputFile::error() const {
    return buf_->failed() ? label_ + ": " + buf_->error() : std::string();
}

}  // namespace orvex::trace
