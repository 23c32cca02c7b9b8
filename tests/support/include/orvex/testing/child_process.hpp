// Support for the tests with real clients. ChildProcess runs a helper program: its stderr is
// collected on a pipe so a test can wait for a line (the gdb port) and read everything it said
// afterwards.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class ChildProcess {
public:
    // `stdout_path`: where its standard output goes (default: the test's own).
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::string& stdout_path = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        if (!stdout_path.empty())
            posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        err_fd_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Sends `signo` (SIGINT, SIGTERM) to it.
    void send_signal(int signo) const {
        if (pid_ > 0 && !exited_) ::kill(pid_, signo);
    }

    // Reads stderr until `pattern` matches (returns its first group) or `timeout` passes.
    std::optional<std::string> wait_for(const std::regex& pattern,
                                        std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::smatch m;
            if (std::regex_search(err_, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return std::nullopt;
        }
    }

    // Waits for the exit (up to `timeout`); returns the exit status, or nothing on a time-out
    // or a death by signal. Everything said on stderr is in stderr_text() afterwards.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            read_some(50);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                while (read_some(0)) {
                }
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    const std::string& stderr_text() const { return err_; }

private:
    bool read_some(int timeout_ms) {
        pollfd p{err_fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n <= 0) return false;
        err_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int err_fd_ = -1;
    bool exited_ = false;
    std::string err_;
};

// Runs a shell command and returns what it wrote on stdout and stderr.
inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return "<popen failed>";
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

// A file's whole content; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// What a shell command did: its exit status (-1 for a death by signal) and what it wrote.
struct CommandResult {
    int code;
    std::string out, err;
};

// Runs `cmd` through the shell, its standard output and error into files in `dir`.
inline CommandResult run_in(const std::filesystem::path& dir, const std::string& cmd) {
    const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    const int status = std::system((cmd + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

// The firmware image the client tests run.
inline const std::string kFirmwareElf = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";

}  // namespace testing_support

// Skips a test that needs the firmware image when it has not been built.
#define SKIP_WITHOUT_IMAGE()                                           \
    do {                                                               \
        if (!std::filesystem::exists(testing_support::kFirmwareElf)) { \
            GTEST_SKIP() << testing_support::kFirmwareElf              \
                         << " is missing: run `make firmware` first";  \
        }                                                              \
    } while (0)
