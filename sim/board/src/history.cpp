#include "orvex/board/history.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>

#include "orvex/common/state.hpp"

namespace orvex {

namespace {

constexpr std::size_t kPageBytes = 256;
constexpr std::size_t kPages = kSramSize / kPageBytes;
// Checkpoints come at the run's own stops (slice ends, stops under the debugger), at least this
// many cycles apart, and at least this much wall time apart: the cost of one (a few
// microseconds) stays a small part of the run between two.
constexpr Cycle kFirstInterval = 1'000'000;
constexpr auto kWallApart = std::chrono::microseconds(500);
// How far before a position stepping starts to look for the one before it; doubled when the
// stretch holds no boundary (a long sleep).
constexpr Cycle kStepWindow = 4096;

}  // namespace

struct History::Page {
    std::uint8_t bytes[kPageBytes];
};

struct History::Checkpoint {
    Cycle at = 0;
    Picos at_ps = 0;
    std::vector<std::uint8_t> state;  // the board without SRAM
    std::array<std::shared_ptr<const Page>, kPages> sram;
    std::size_t inputs = 0;  // inputs logged before it was taken
};

History::History(Board& board, std::size_t budget_bytes)
    : board_(board), budget_(budget_bytes), interval_(kFirstInterval) {
    board_.set_input_observer({[this](std::function<void()> redo) { input(std::move(redo)); },
                               [this] { restart(); }});
    restart();
}

History::~History() { board_.set_input_observer({}); }

void History::restart() {
    board_.settle();
    ++generation_;
    cps_.clear();
    bytes_ = 0;
    inputs_.clear();
    next_input_ = 0;
    present_ = now();
    present_ps_ = board_.clock().now_ps();
    interval_ = kFirstInterval;
    board_.set_listeners_muted(false);
    checkpoint();
}

Cycle History::begin() const { return cps_.empty() ? 0 : cps_.front().at; }
Cycle History::checkpoint_at(std::size_t i) const { return cps_.at(i).at; }
std::size_t History::checkpoints() const { return cps_.size(); }

// ---- Checkpoints ----

void History::checkpoint() {
    StateWriter w;
    board_.save_state(w, {.sram = false, .console_tail = false});
    Checkpoint cp;
    cp.at = now();
    cp.at_ps = board_.clock().now_ps();
    cp.state = w.take();
    cp.inputs = inputs_.size();
    std::size_t bytes = cp.state.size() + sizeof(Checkpoint);
    const std::uint8_t* sram = board_.bus().sram();
    const Checkpoint* last = cps_.empty() ? nullptr : &cps_.back();
    for (std::size_t p = 0; p < kPages; ++p) {
        const std::uint8_t* src = sram + p * kPageBytes;
        if (last && std::memcmp(last->sram[p]->bytes, src, kPageBytes) == 0) {
            cp.sram[p] = last->sram[p];
            continue;
        }
        auto page = std::make_shared<Page>();
        std::memcpy(page->bytes, src, kPageBytes);
        cp.sram[p] = std::move(page);
        bytes += sizeof(Page) + 32;
    }
    if (!cps_.empty() && cps_.back().at == cp.at) cps_.pop_back();  // the same place again
    cps_.push_back(std::move(cp));
    bytes_ += bytes;
    last_wall_ = std::chrono::steady_clock::now();
    if (bytes_ > budget_) thin();
}

void History::maybe_checkpoint() {
    if (now() < cps_.back().at + interval_) return;
    if (std::chrono::steady_clock::now() - last_wall_ < kWallApart) return;
    checkpoint();
}

void History::thin() {
    // Every other checkpoint goes, the first and the last stay: the same span at half the
    // density, and new ones half as often.
    std::vector<Checkpoint> kept;
    for (std::size_t i = 0; i < cps_.size(); ++i)
        if (i % 2 == 0 || i + 1 == cps_.size()) kept.push_back(std::move(cps_[i]));
    cps_ = std::move(kept);
    interval_ *= 2;
    std::set<const Page*> pages;
    bytes_ = 0;
    for (const Checkpoint& cp : cps_) {
        bytes_ += cp.state.size() + sizeof(Checkpoint);
        for (const auto& p : cp.sram)
            if (pages.insert(p.get()).second) bytes_ += sizeof(Page) + 32;
    }
}

void History::restore(std::size_t i) {
    const Checkpoint& cp = cps_.at(i);
    StateReader r(cp.state);
    board_.load_state(r, {.sram = false, .console_tail = false});
    std::uint8_t* sram = board_.bus().sram();
    for (std::size_t p = 0; p < kPages; ++p)
        std::memcpy(sram + p * kPageBytes, cp.sram[p]->bytes, kPageBytes);
    next_input_ = cp.inputs;
    board_.set_listeners_muted(cp.at < present_);
}

// ---- Running ----

void History::note_present() {
    if (now() < present_) return;
    present_ = now();
    present_ps_ = board_.clock().now_ps();
}

void History::set_live() {
    note_present();
    next_input_ = inputs_.size();
    board_.set_listeners_muted(false);
}

void History::arrived() {
    board_.settle();
    while (next_input_ < inputs_.size() && inputs_[next_input_].at <= now()) {
        replaying_ = true;
        inputs_[next_input_].redo();
        replaying_ = false;
        ++next_input_;
    }
    if (now() >= present_) set_live();
}

StopReason History::run(Cycle until) {
    for (;;) {
        if (!in_past()) {
            const StopReason r = board_.run_until(until);
            note_present();
            maybe_checkpoint();
            return r;
        }
        Cycle next = present_;
        if (next_input_ < inputs_.size()) next = std::min(next, inputs_[next_input_].at);
        const StopReason r = board_.run_to_cycle(std::min(next, until));
        if (r != StopReason::UntilReached) return r;
        arrived();
        if (now() >= until) return StopReason::UntilReached;
    }
}

void History::after_step() {
    if (in_past() || next_input_ < inputs_.size()) {
        arrived();
        return;
    }
    note_present();
    maybe_checkpoint();
}

void History::go_to(Cycle c) {
    if (c > present_) c = present_;
    // The last checkpoint at or before c; from the one the board stands behind, when it is
    // already on the way there (stepping back one at a time replays from the same one).
    std::size_t i = static_cast<std::size_t>(
        std::upper_bound(cps_.begin(), cps_.end(), c,
                         [](Cycle x, const Checkpoint& cp) { return x < cp.at; }) -
        cps_.begin());
    if (i == 0) i = 1;
    restore(i - 1);
    quiet(true);
    for (;;) {
        Cycle next = c;
        if (next_input_ < inputs_.size()) next = std::min(next, inputs_[next_input_].at);
        const StopReason r = board_.run_to_cycle(next);
        if (r == StopReason::Lockup && now() < next) break;  // it stood there until an input
        if (r != StopReason::UntilReached && now() < next) continue;  // a stop on the way
        arrived();
        if (now() >= c) break;
    }
    quiet(false);
}

std::optional<Cycle> History::previous_position(Cycle p) {
    if (p <= begin()) return std::nullopt;
    for (Cycle window = kStepWindow;; window *= 2) {
        const Cycle from = p - std::min(window, p - begin());
        go_to(from);
        quiet(true);
        Cycle last = now() < p ? now() : p;
        bool found = now() < p;
        while (now() < p) {
            StopReason r = board_.cpu().step();
            if (r == StopReason::ResetRequested) {
                board_.reset();  // as the debugger's step does
                r = StopReason::StepDone;
            }
            if (now() >= p) break;
            last = now();
            found = true;
            // Inputs logged where the step came to, as a step forward applies them.
            while (next_input_ < inputs_.size() && inputs_[next_input_].at <= now()) {
                board_.settle();
                replaying_ = true;
                inputs_[next_input_].redo();
                replaying_ = false;
                ++next_input_;
            }
            if (r == StopReason::Lockup || r == StopReason::SleepForever) break;
        }
        quiet(false);
        if (found) return last;
        if (from == begin()) return begin();
    }
}

// ---- Inputs ----

void History::input(std::function<void()> redo) {
    if (replaying_) return;
    board_.settle();
    if (in_past()) {
        // A new history from here: what came after this position goes.
        inputs_.resize(next_input_);
        while (cps_.size() > 1 && cps_.back().at > now()) cps_.pop_back();
        present_ = now();
        set_live();
    }
    ++generation_;
    inputs_.push_back({now(), std::move(redo)});
    next_input_ = inputs_.size();
}

// ---- Figures ----

History::Figures History::figures() const {
    Figures f;
    f.checkpoints = cps_.size();
    f.bytes = bytes_;
    f.budget = budget_;
    f.inputs = inputs_.size();
    f.begin = begin();
    f.present = present_;
    f.now = now();
    f.now_ps = board_.clock().now_ps();
    f.begin_ps = cps_.empty() ? 0 : cps_.front().at_ps;
    f.present_ps = present_ps_;
    return f;
}

std::string History::describe() const {
    const Figures f = figures();
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "history: from cycle %llu (%s) to cycle %llu (%s, the present); the board is "
                  "at cycle %llu (%s)%s; %zu checkpoints in %.1f MB of %.1f MB, %zu inputs "
                  "logged\n",
                  static_cast<unsigned long long>(f.begin), seconds_text(f.begin_ps).c_str(),
                  static_cast<unsigned long long>(f.present), seconds_text(f.present_ps).c_str(),
                  static_cast<unsigned long long>(f.now), seconds_text(f.now_ps).c_str(),
                  f.now < f.present ? ", in the past: running on replays up to the present" : "",
                  f.checkpoints, static_cast<double>(f.bytes) / 1e6,
                  static_cast<double>(f.budget) / 1e6, f.inputs);
    return buf;
}

}  // namespace orvex
