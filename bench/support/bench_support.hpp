// What the benchmark programs share: medians, a fatal message, and a child process timed
// with its peak memory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace orvex::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints "<program>: <what>" on standard error and exits with 1.
[[noreturn]] inline void fail(const char* program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    std::exit(1);
}

struct ChildRun {
    bool started = false;  // false: the program could not be run (see error)
    int error = 0;         // errno of a failed start
    int status = 0;        // as from waitpid
    double wall = 0;       // seconds from start to exit
    double peak_mb = 0;    // the child's maximum resident set
    bool ok() const { return started && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs args[0] (a path) with `args`, standard input from /dev/null, standard output to
// `stdout_path` (created or truncated) and standard error to /dev/null, and waits for it.
inline ChildRun run_child(std::vector<std::string> args, const std::string& stdout_path) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ChildRun r;
    pid_t pid;
    const auto t0 = std::chrono::steady_clock::now();
    r.error = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r.error != 0) return r;
    r.started = true;
    rusage ru{};
    wait4(pid, &r.status, 0, &ru);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return r;
}

}  // namespace orvex::bench
