/*
 * Lets several watchers share a core that takes one observer and one pair of exception hooks.
 * watch_core() adds a watcher to the core's list and reset() takes it out; both then call
 * install(), which chooses what the core calls. The lists live in a global map whose changes are
 * made under one mutex, and a CoreWatch handle owns one entry by its id. The core must outlive its
 * active handles, because reset() sets its slots again.
 */
#include "orvex/trace/core_watch.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace orvex::trace {

namespace {

// The watchers of one core, and the fan-out that shows them what it sees.
struct Watchers final : ExecObserver {
    std::vector<std::pair<std::uint64_t, CoreWatcher>> list;

    void on_instruction(std::uint32_t pc, Cycle cycle, std::uint32_t sp) override {
        for (auto& [id, w] : list)
            if (w.observer) w.observer->on_instruction(pc, cycle, sp);
    }
    void on_skipped(const SkippedRun& run) override {
        for (auto& [id, w] : list)
            if (w.observer) w.observer->on_skipped(run);
    }

    // Sets the core's slots for the watchers there are now.
    void install(Cpu& cpu) {
        std::size_t observers = 0;
        ExecObserver* only = nullptr;
        for (auto& [id, w] : list)
            if (w.observer) {
                ++observers;
                only = w.observer;
            }
        // A single observer is called by the core directly; the fan-out comes in from two on.
        cpu.set_exec_observer(observers == 0 ? nullptr : observers == 1 ? only : this);
        if (list.size() == 1) {
            cpu.set_exception_hooks(list[0].second.on_entry, list[0].second.on_return);
        } else if (list.empty()) {
            cpu.set_exception_hooks(nullptr, nullptr);
        } else {
            cpu.set_exception_hooks(
                [this](const ExceptionEvent& e) {
                    for (auto& [id, w] : list)
                        if (w.on_entry) w.on_entry(e);
                },
                [this](unsigned exception, Cycle c) {
                    for (auto& [id, w] : list)
                        if (w.on_return) w.on_return(exception, c);
                });
        }
    }
};

std::mutex g_mutex;
std::map<Cpu*, std::unique_ptr<Watchers>> g_watchers;
std::uint64_t g_next_id = 1;

}  // namespace

CoreWatch watch_core(Cpu& cpu, CoreWatcher w) {
    std::lock_guard lock(g_mutex);
    auto& ws = g_watchers[&cpu];
    if (!ws) ws = std::make_unique<Watchers>();
    CoreWatch handle;
    handle.cpu_ = &cpu;
    handle.id_ = g_next_id++;
    ws->list.emplace_back(handle.id_, std::move(w));
    ws->install(cpu);
    return handle;
}

void CoreWatch::reset() {
    if (!cpu_) return;
    std::lock_guard lock(g_mutex);
    const auto it = g_watchers.find(cpu_);
    if (it != g_watchers.end()) {
        std::erase_if(it->second->list, [this](const auto& e) { return e.first == id_; });
        it->second->install(*cpu_);
        // Erased only after install() has replaced the slots, which could otherwise still point to
        // this object.
        if (it->second->list.empty()) g_watchers.erase(it);
    }
    // Makes a second reset(), such as the destructor's, do nothing.
    cpu_ = nullptr;
}

// The source loses its core, so its destructor leaves the entry to the new handle.
CoreWatch::CoreWatch(CoreWatch&& o) noexcept : cpu_(o.cpu_), id_(o.id_) { o.cpu_ = nullptr; }
CoreWatch& CoreWatch::operator=(CoreWatch&& o) noexcept {
    // Without this test, moving a handle onto itself would remove its own watcher.
    if (this != &o) {
        reset();
        cpu_ = o.cpu_;
        id_ = o.id_;
        o.cpu_ = nullptr;
    }
    return *this;
}
CoreWatch::~CoreWatch() { reset(); }

}  // namespace orvex::trace
