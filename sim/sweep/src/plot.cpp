/*
 * Draws a CSV file as a plot by running a Python script in a child process. The constructor starts
 * the child, draw sends it the two paths over its standard input, and finish closes that channel
 * and waits for the exit status. Errors come back as text, with an empty string for success. A
 * nonzero pid_ marks a child still to be waited for, so each Plotter draws at most once.
 */
#include "orvex/sweep/plot.hpp"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace orvex::sweep {

bool plot_format_ok(const std::string& path) {
    return path.ends_with(".svg") || path.ends_with(".png");
}

Plotter::Plotter() {
    python_ = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // A socket rather than a pipe: a send to a script that has died fails (MSG_NOSIGNAL)
    // instead of killing the sweep with SIGPIPE.
    int fds[2];
    // Close-on-exec keeps the script from inheriting the parent's end, which would stop it from
    // ever seeing the end of its input. The dup2 onto stdin clears the flag for that copy.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error_ =
            "cannot make a socket for the plot script (" + std::string(std::strerror(errno)) + ")";
        return;
    }
    std::vector<std::string> args = {python_, "-c", kPlotScript, "--paths-on-stdin"};
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 gives the script its own process group, so Ctrl-C at the terminal does not reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    const int e = posix_spawnp(&pid_, python_.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (e != 0) {
        ::close(fds[0]);
        // After a failed spawn the pid is unspecified; 0 keeps the destructor from waiting for it.
        pid_ = 0;
        error_ = "cannot start " + python_ + " (" + std::strerror(e) +
                 "); install python3 and python3-matplotlib (scripts/install-deps.sh characterise)";
        return;
    }
    to_script_ = fds[0];
}

Plotter::~Plotter() {
    if (pid_ != 0) finish();  // no paths: the script ends without drawing
}

std::string Plotter::draw(const std::string& csv_path, const std::string& out_path) {
    if (!error_.empty()) return error_;
    if (pid_ == 0) return "the plot script has already drawn";
    const std::string paths = csv_path + '\n' + out_path + '\n';
    // send may take only part of the data, so the loop goes on from what was sent.
    for (std::size_t sent = 0; sent < paths.size();) {
        const ssize_t n =
            ::send(to_script_, paths.data() + sent, paths.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the script has gone: its exit status says why
        sent += static_cast<std::size_t>(n);
    }
    return finish();
}

std::string Plotter::finish() {
    ::close(to_script_);
    to_script_ = -1;
    int status = 0;
    const pid_t pid = pid_;
    // Cleared before the wait, so neither a second draw nor the destructor waits for this child
    // again.
    pid_ = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return "lost the plot script: " + std::string(std::strerror(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return "the plot script (" + python_ + ") failed" +
           (WIFEXITED(status) ? " with exit status " + std::to_string(WEXITSTATUS(status))
                              : std::string(" on a signal"));
}

std::string plot_csv(const std::string& csv_path, const std::string& out_path) {
    return Plotter().draw(csv_path, out_path);
}

}  // namespace orvex::sweep
