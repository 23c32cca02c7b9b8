#include "orvex/sweep/plot.hpp"

#include <spawn.h>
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

std::string plot_csv(const std::string& csv_path, const std::string& out_path) {
    const bool debian = ::access("/usr/bin/python3", X_OK) == 0;
    const std::string python = debian ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, "-c", kPlotScript, csv_path, out_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int e = posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ); e != 0)
        return "cannot start " + python + " (" + std::strerror(e) +
               "); install python3 and python3-matplotlib (scripts/install-deps.sh characterise)";
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return "lost the plot script: " + std::string(std::strerror(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return "the plot script (" + python + ") failed" +
           (WIFEXITED(status) ? " with exit status " + std::to_string(WEXITSTATUS(status)) : std::string(" on a signal"));
}

}  // namespace orvex::sweep
