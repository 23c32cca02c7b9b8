// What the benchmark programs share: medians, a fatal message, goals, a program on PATH, and
// a child process timed with its peak memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvex::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Geometric mean of positive values (0 for none).
inline double geomean(const std::vector<double>& v) {
    if (v.empty()) return 0;
    double logs = 0;
    for (const double x : v) logs += std::log(x);
    return std::exp(logs / static_cast<double>(v.size()));
}

// "goal >= 2x: met" and the like, for a figure printed beside its goal. `at_least`: the
// figure must reach `goal`, else stay at or under it.
inline std::string goal_text(double figure, bool at_least, double goal, const char* unit) {
    char b[96];
    const bool met = at_least ? figure >= goal : figure <= goal;
    std::snprintf(b, sizeof b, "goal %s %g%s: %s", at_least ? ">=" : "<=", goal, unit,
                  met ? "met" : "NOT MET");
    return b;
}

// The program `name` on PATH, or empty.
inline std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
        const std::string dir = dirs.substr(pos, end - pos);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        pos = end + 1;
    }
    return "";
}

// Prints "<program>: <what>" on standard error and exits with 1.
[[noreturn]] inline void fail(const char* program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    std::exit(1);
}

struct ChildRun {
    bool started = false;    // false: the program could not be run (see error)
    bool timed_out = false;  // killed at the time limit
    int error = 0;           // errno of a failed start
    int status = 0;          // as from waitpid
    double wall = 0;         // seconds from start to exit
    double peak_mb = 0;      // the child's maximum resident set
    bool ok() const { return started && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs args[0] (a path) with `args`, standard input from /dev/null, standard output to
// `stdout_path` (created or truncated) and standard error to /dev/null, and waits for it;
// after `limit_s` seconds (0: no limit) it is killed.
inline ChildRun run_child(std::vector<std::string> args, const std::string& stdout_path,
                          double limit_s = 0) {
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
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watch;
    if (limit_s > 0)
        watch = std::thread([&] {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, std::chrono::duration<double>(limit_s), [&] { return done; })) {
                r.timed_out = true;
                kill(pid, SIGKILL);
            }
        });
    rusage ru{};
    wait4(pid, &r.status, 0, &ru);
    if (watch.joinable()) {
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_one();
        watch.join();
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return r;
}

}  // namespace orvex::bench
