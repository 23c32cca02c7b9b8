// The scenario runner's steps as a coroutine: the body reads as the steps do, one after the
// other, and suspends wherever the board must run (co_await a stretch), so that whoever drives
// the board (a plain run, a paced one, a debugger's) resumes it when the stretch is over.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace orvex::scenario {

// A coroutine that ends with a T (co_return). Created suspended; resume() runs it to its next
// suspension or its end.
template <typename T>
class Play {
public:
    struct promise_type {
        std::optional<T> value;
        std::exception_ptr error;
        Play get_return_object() {
            return Play(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(T v) { value = std::move(v); }
        void unhandled_exception() { error = std::current_exception(); }
    };

    Play() = default;
    explicit Play(std::coroutine_handle<promise_type> h) : h_(h) {}
    Play(Play&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Play& operator=(Play&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Play(const Play&) = delete;
    Play& operator=(const Play&) = delete;
    ~Play() {
        if (h_) h_.destroy();
    }

    bool started() const { return h_ != nullptr; }
    bool done() const { return !h_ || h_.done(); }
    // Runs to the next suspension or the end; rethrows what the body threw.
    void resume() {
        h_.resume();
        if (h_.done() && h_.promise().error) std::rethrow_exception(h_.promise().error);
    }
    // The value it ended with (done() only).
    const T& value() const { return *h_.promise().value; }

private:
    std::coroutine_handle<promise_type> h_;
};

}  // namespace orvex::scenario
