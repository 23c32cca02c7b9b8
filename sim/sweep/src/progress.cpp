/*
 * Keeps a progress bar on one line of a terminal, and draws nothing on other streams: each update
 * overwrites the line from its start, and finish blanks it if a bar was drawn.
 */
#include "orvex/sweep/progress.hpp"

#include <unistd.h>

#include <string>

namespace orvex::sweep {

ProgressBar::ProgressBar(std::FILE* out)
    : out_(out), on_(::isatty(::fileno(out)) == 1), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::update(const RunProgress& p) {
    if (!on_ || p.total == 0) return;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(p.fraction * kWidth);
    std::string bar(static_cast<std::size_t>(kWidth), ' ');
    for (int i = 0; i < filled && i < kWidth; ++i) bar[static_cast<std::size_t>(i)] = '=';
    // A full bar has no room for the head.
    if (filled < kWidth) bar[static_cast<std::size_t>(filled)] = '>';
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string eta = "ETA  --:--";
    if (p.fraction > 0.02 && p.done > 0) {
        // The time so far is scaled by what is left: 30 s at fraction 0.25 gives 90 s, printed as
        // " 1:30".
        const auto left = static_cast<long>(elapsed * (1 - p.fraction) / p.fraction + 0.5);
        char buf[32];
        std::snprintf(buf, sizeof buf, "ETA %2ld:%02ld", left / 60, left % 60);
        eta = buf;
    }
    std::fprintf(out_, "\r[%s] %zu/%zu  %s ", bar.c_str(), p.done, p.total, eta.c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressBar::finish() {
    if (!drawn_) return;
    std::fprintf(out_, "\r%*s\r", 60, "");
    std::fflush(out_);
    drawn_ = false;
}

}  // namespace orvex::sweep
