// Several watchers on one core. The core has one exec observer and one pair of exception
// hooks (cpu.hpp); the profiler, the coverage and whatever else watches a run share them
// through this:
//
//   auto watch = orvex::trace::watch_core(cpu, {&observer, on_entry, on_return});
//   ... run ...                            // each watcher sees every instruction, in order
//   watch.reset();                         // or let it go: the watcher leaves the core
//
// One watcher alone is set on the core directly (it costs what it did); two or more are
// shown each instruction and exception in the order they came.
#pragma once

#include <functional>
#include <memory>

#include "orvex/core/cpu.hpp"

namespace orvex::trace {

struct CoreWatcher {
    ExecObserver* observer = nullptr;  // may be null: exceptions only
    std::function<void(const ExceptionEvent&)> on_entry;
    std::function<void(unsigned exception, Cycle)> on_return;
};

// While the handle lives, `w` watches `cpu`. Thread-safe across cores (each board of a sweep
// on its own thread); the handle must go before the core does.
class CoreWatch {
public:
    CoreWatch() = default;
    CoreWatch(CoreWatch&&) noexcept;
    CoreWatch& operator=(CoreWatch&&) noexcept;
    ~CoreWatch();
    void reset();

private:
    friend CoreWatch watch_core(Cpu& cpu, CoreWatcher w);
    Cpu* cpu_ = nullptr;
    std::uint64_t id_ = 0;
};

CoreWatch watch_core(Cpu& cpu, CoreWatcher w);

}  // namespace orvex::trace
