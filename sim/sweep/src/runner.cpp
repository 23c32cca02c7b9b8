/*
 * Runs a simulated board once per input and gathers what each run printed and how it ended.
 * run_one builds its own Board, runs it for the given time and returns a RunOutcome; run_all hands
 * the inputs to a pool of threads that call it. The calling thread meanwhile reports progress and
 * watches for cancelling. Outcomes are stored by input index, so their order does not depend on
 * which run ends first.
 */
#include "orvex/sweep/runner.hpp"
#include "orvex/common/hex.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <thread>

namespace orvex::sweep {

RunOutcome run_one(const std::shared_ptr<const Image>& image, const Input& input, Picos duration,
                   bool skip, const std::function<void(Board*)>& on_board) {
    RunOutcome out;
    Board board(input.source);
    // out is declared before board, so it outlives the board whose callbacks hold a reference to
    // it.
    board.set_diagnostic_sink([&out](std::string_view m) { out.diagnostics.emplace_back(m); });
    board.set_skip_enabled(skip);
    board.add_console_listener(
        [&out](const ConsoleByte& b) { out.console.push_back(static_cast<char>(b.byte)); });
    board.load(image);
    struct Shown {  // the board is shown to on_board while it runs, exceptions or not
        const std::function<void(Board*)>& fn;
        Shown(const std::function<void(Board*)>& f, Board& b) : fn(f) {
            if (fn) fn(&b);
        }
        ~Shown() {
            if (fn) fn(nullptr);
        }
    };
    StopReason stop;
    {
        // The block ends the showing before board is destroyed. run_all drops its pointer on that
        // nullptr call, so it cannot halt a board that is gone.
        const Shown shown(on_board, board);
        stop = board.run_for(duration);
    }
    if (stop == StopReason::Lockup) {
        out.locked_up = true;
        out.stop = board.lockup_report();  // "first fault: ...", the escalation, the lock-up, the
                                           // code around it
        if (!out.stop.empty() && out.stop.back() == '\n') out.stop.pop_back();
    } else if (stop != StopReason::UntilReached) {
        // Marks a requested stop alone, which lets run_all tell a cancelled run from one that
        // stopped for another reason.
        out.halted = stop == StopReason::HaltRequested;
        out.stop = std::string(to_string(stop)) + " at PC " + hex(board.cpu().reg(15));
    }
    std::uint32_t r1 = 0;
    board.pwt().peek(PwtModel::kR1, 4, r1);
    // The field is an exponent: 3 divides the clock by 8, so 80 MHz would give 10,000,000 counts a
    // second. It is read after the run, when the program has had time to set it.
    const unsigned pre = (r1 & PwtModel::kPre) >> 8;
    out.pwt_counts_per_s = board.clock().hz() / static_cast<double>(1u << pre);
    out.watchdog_resets = board.watchdog_resets();
    return out;
}

namespace {

// What a run is expected to cost, for the order and the progress: slow signals spend their
// time skipped ahead; above a few kHz the core runs every instruction and the cost stops
// growing.
double expected_cost(const Input& in) { return 100 + std::min(in.hz, 5000.0); }

}  // namespace

std::vector<std::optional<RunOutcome>> run_all(const std::shared_ptr<const Image>& image,
                                               const std::vector<Input>& inputs, Picos duration,
                                               const PoolOptions& o) {
    const std::size_t n = inputs.size();
    std::vector<std::optional<RunOutcome>> results(n);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Costly runs start first, so that a long one is not left running alone at the end. Equal
    // frequencies keep their input order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return inputs[a].hz > inputs[b].hz; });
    double total_cost = 0;
    // A 50 Hz input adds 150 and a 20 kHz one 5100, so progress follows the work and not the
    // number of runs.
    for (const Input& in : inputs) total_cost += expected_cost(in);

    // Guards the shared state below, down to failure. results needs no lock, since each index is
    // handed out once and only its worker writes that slot.
    std::mutex m;
    std::condition_variable cv;
    std::size_t next = 0, done = 0;
    double done_cost = 0;
    std::vector<Board*> running;  // boards under way, for cancelling
    std::exception_ptr failure;
    const auto cancelled = [&] { return o.cancel && o.cancel->load(); };

    auto worker = [&] {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard lock(m);
                if (next == n || cancelled() || failure) return;
                i = order[next++];
            }
            Board* mine = nullptr;
            const auto track = [&](Board* b) {
                if (b && o.on_board) o.on_board(i, b);  // outside the lock: the runs go on
                {
                    std::lock_guard lock(m);
                    if (b) {
                        running.push_back(b);
                        // Cancelling may come after the worker's check but before its board is in
                        // the list. The waiting thread goes through the list once and leaves, so a
                        // board added later has to be halted here.
                        if (cancelled()) b->cpu().request_halt();
                    } else {
                        std::erase(running, mine);
                    }
                    mine = b;
                }
                if (!b && o.on_board) o.on_board(i, nullptr);
            };
            try {
                RunOutcome r = run_one(image, inputs[i], duration, o.skip, track);
                // A run cut short by cancelling leaves its slot empty; one that ended by itself is
                // kept even then.
                if (!r.halted || !cancelled()) results[i] = std::move(r);
            } catch (...) {
                std::lock_guard lock(m);
                if (!failure) failure = std::current_exception();
            }
            std::lock_guard lock(m);
            ++done;
            done_cost += expected_cost(inputs[i]);
            cv.notify_all();
        }
    };
    // Zero jobs become 1, and 16 jobs for 3 inputs become 3.
    const unsigned jobs = std::max(
        1u, std::min<unsigned>(o.jobs, static_cast<unsigned>(std::max<std::size_t>(n, 1))));
    {
        std::vector<std::jthread> pool;
        for (unsigned j = 0; j < jobs; ++j) pool.emplace_back(worker);
        // Declared after pool, so it is released before the pool joins its threads. They need m to
        // finish, and the join would otherwise wait for ever.
        std::unique_lock lock(m);
        while (done < n && !failure) {
            // Setting the cancel flag wakes nobody, so the timeout makes the loop look at it about
            // every 100 ms.
            cv.wait_for(lock, std::chrono::milliseconds(100));
            if (cancelled()) {
                for (Board* b : running) b->cpu().request_halt();
                break;
            }
            if (o.progress) {
                const RunProgress p{done, n, total_cost > 0 ? done_cost / total_cost : 1};
                lock.unlock();
                o.progress(p);
                lock.lock();
            }
        }
    }
    // The threads are joined by now, so failure can be read without the lock.
    if (failure) std::rethrow_exception(failure);
    if (cancelled()) return results;
    // The loop can end before it has reported the last run, and with no inputs it does not run at
    // all.
    if (o.progress) o.progress({n, n, 1});
    return results;
}

unsigned available_cores() {
    cpu_set_t set;
    // Counts the cores this process may use, which can be fewer than the machine has.
    // hardware_concurrency may return 0, hence the lower bound in the fallback.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orvex::sweep
