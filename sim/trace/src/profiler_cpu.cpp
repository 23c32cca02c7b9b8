// The profiler's connection to the core and to the image's symbols.
#include <ostream>

#include "orvex/common/clock.hpp"
#include "orvex/core/cpu.hpp"
#include "orvex/loader/image.hpp"
#include "orvex/trace/core_watch.hpp"
#include "orvex/trace/profiler.hpp"

namespace orvex::trace {

namespace {

std::vector<ProfileFunction> functions_of(const Image& image) {
    std::vector<ProfileFunction> out;
    for (const Symbol& s : image.symbols())
        if (s.type == Symbol::Type::Function) out.push_back({s.name, s.addr, s.size});
    return out;
}

// Gives 0 both for a symbol that is absent and for one whose address is 0, so callers take 0 to
// mean "not defined". Linker constants such as __stack_size are read the same way: their value is
// the symbol's address.
std::uint32_t value_of(const Image& image, const char* name) {
    const Symbol* s = image.find(name);
    return s ? s->addr : 0;
}

// With __heap_addr at 0x20000000 and both sizes 0x400, data_end becomes 0x20000800. Without a heap
// symbol it is the end of BSS, and the stack reservation is not added.
StackLayout layout_of(const Image& image) {
    StackLayout l;
    l.top = value_of(image, "_estack");
    if (!l.top) l.top = value_of(image, "__SP_INIT");
    if (!l.top) l.top = kSramBase + kSramSize;  // the top of RAM, where the reset SP points
    l.reserved = value_of(image, "__stack_size");
    // The heap-and-stack reservation starts at the heap and holds both sizes.
    if (const std::uint32_t heap = value_of(image, "__heap_addr"))
        l.data_end = heap + value_of(image, "__heap_size") + l.reserved;
    else
        l.data_end = value_of(image, "__END_BSS");
    return l;
}

}  // namespace

// Every instruction of the run, those skip-ahead passes over included, into the books.
struct Profiler::Watch final : ExecObserver {
    explicit Watch(ProfileEngine& e) : engine(e) {}
    void on_instruction(std::uint32_t pc, Cycle cycle, std::uint32_t sp) override {
        engine.on_instruction(pc, cycle, sp);
    }
    // Hands over one pass of the loop together with the number of passes, in place of a call of
    // on_instruction for each instruction passed over.
    void on_skipped(const SkippedRun& run) override {
        const LoopPass& p = run.pass;
        engine.on_passes({p.id, p.pc, p.start, p.sp, p.length}, run.begin, run.from, run.passes,
                         run.to);
    }
    ProfileEngine& engine;
};

// The watch keeps a reference to engine_ and both lambdas capture this, so the profiler must stay
// at its address for as long as the core is watched.
Profiler::Profiler(const Image& image, Cpu& cpu, const Clock* clock, bool detail)
    : image_(image),
      cpu_(cpu),
      clock_(clock),
      engine_(functions_of(image), layout_of(image)),
      watch_(std::make_unique<Watch>(engine_)) {
    // Comes before the core is watched, so that the detail covers the first event too.
    if (detail) engine_.keep_detail();
    core_watch_ = std::make_unique<CoreWatch>(watch_core(
        cpu_, {watch_.get(),
               [this](const ExceptionEvent& e) {
                   engine_.on_exception_entry(e.exception, e.pended_at, e.taken_at);
               },
               [this](unsigned exception, Cycle cycle) {
                   engine_.on_exception_return(exception, cycle);
               }}));
}

// Runs while watch_ and engine_ still exist, since what was registered with the core refers to
// both.
Profiler::~Profiler() { core_watch_->reset(); }

void Profiler::on_signal(const SignalChange& c) {
    // A negative number means that the signal is no interrupt line, and the change is then
    // ignored.
    const int line = irq_line(c.signal);
    if (line >= 0)
        engine_.on_irq_line(static_cast<unsigned>(line), c.level, c.cycle, cpu_.cycles());
}

double Profiler::seconds() const {
    return clock_ ? static_cast<double>(clock_->now_ps()) / static_cast<double>(kPicosPerSecond)
                  : 0.0;
}

void Profiler::report(std::ostream& out) {
    // The books are brought up to the core's present cycle before anything is printed. The other
    // writers do the same, so none of them relies on report() having run first.
    engine_.close(cpu_.cycles());
    engine_.report(out, seconds());
}

void Profiler::write_json(std::ostream& out) {
    engine_.close(cpu_.cycles());
    engine_.write_json(out, seconds());
}

void Profiler::write_callgrind(std::ostream& out) {
    engine_.close(cpu_.cycles());
    const SourceInfo& src = image_.source();
    engine_.write_callgrind(
        out,
        [&src](std::uint32_t pc) -> ProfileEngine::SourcePosition {
            const SourceRange* r = src.range_at(pc);
            if (!r) return {"???", 0};
            return {src.files[r->file], r->line};
        },
        image_.path());
}

void Profiler::write_folded(std::ostream& out) {
    engine_.close(cpu_.cycles());
    engine_.write_folded(out);
}

}  // namespace orvex::trace
