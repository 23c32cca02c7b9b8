// Running the real orvex-sim as a user does, for the command's tests: a shell command line,
// standard output and error into files of the test's own folder (or where the test says),
// and the exit code.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "board_fixture.hpp"
#include "orvex/testing/temp_dir.hpp"

extern char** environ;

namespace orvex::e2e {

struct Result {
    int code;  // the exit code; -1 for a death by signal
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every file a test makes lives in a folder of the test's own, removed when the test ends.
inline testing_support::TempDir*& current_folder() {
    static testing_support::TempDir* dir = nullptr;
    return dir;
}
struct TestFolder : ::testing::EmptyTestEventListener {
    std::unique_ptr<testing_support::TempDir> dir;
    void OnTestStart(const ::testing::TestInfo&) override {
        dir = std::make_unique<testing_support::TempDir>("cli");
        current_folder() = dir.get();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        current_folder() = nullptr;
        dir.reset();
    }
};
inline const bool kTestFolders = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestFolder);
    return true;
}();

inline std::string test_path(const std::string& name) {
    return (*current_folder() / name).string();
}

inline std::string temp_file(const std::string& name, const std::string& content) {
    const std::string path = test_path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

inline std::string image_bytes() { return slurp(kImagePath); }

// Where the command's standard output goes.
struct Stdout {
    enum Kind { File, Append, ClosedPipe, Merged };  // Merged: 2>&1, as on a terminal
    Stdout() = default;
    Stdout(Kind k, std::string p) : kind(k), path(std::move(p)) {}
    Kind kind = File;
    std::string path;  // File, Append: this file (empty: the test's own "out")
};

// Runs `orvex-sim ARGS` through the shell (`program`: another command line that runs it, such
// as "ulimit -v 20000; exec build/host/orvex-sim"). A closed pipe is a pipe whose reader has
// gone, with SIGPIPE ignored, so that writes fail with EPIPE instead of killing the command.
inline Result run(const std::string& args, const Stdout& to = {},
                  const std::string& program = ORVEX_SIM_PATH) {
    const std::string out = to.path.empty() ? test_path("out") : to.path, err = test_path("err");
    const std::string cmd = program + " " + args + " 2>" + err;
    int status = -1;
    if (to.kind == Stdout::ClosedPipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "", "pipe failed"};
        ::close(fds[0]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        const std::string line = "exec " + cmd;  // (a `program` with its own exec is fine)
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        // An ignored signal stays ignored across exec.
        const auto previous = ::signal(SIGPIPE, SIG_IGN);
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ);
        ::signal(SIGPIPE, previous);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return {-1, "", "spawn failed"};
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", slurp(err)};
    }
    if (to.kind == Stdout::Merged) {
        status = std::system((program + " " + args + " >" + out + " 2>&1").c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), ""};
    }
    status = std::system((cmd + (to.kind == Stdout::Append ? " >>" : " >") + out).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, to.path.empty() ? slurp(out) : "",
            slurp(err)};
}

}  // namespace orvex::e2e
