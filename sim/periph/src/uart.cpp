#include "orvex/periph/uart.hpp"
#include "orvex/common/state.hpp"

namespace orvex {

namespace {
using namespace uart_registers;
enum : std::size_t { kBdhReg, kBdlReg, kC1Reg, kC2Reg, kS1Reg, kDReg };
static_assert(table_is_sound(kTable) && std::size(kTable) == 6 &&
              table_entry(kTable, kBdhReg, "UART2_BDH") &&
              table_entry(kTable, kBdlReg, "UART2_BDL") &&
              table_entry(kTable, kC1Reg, "UART2_C1") && table_entry(kTable, kC2Reg, "UART2_C2") &&
              table_entry(kTable, kS1Reg, "UART2_S1") && table_entry(kTable, kDReg, "UART2_D"));
static_assert(irq_line(Signal::IrqUart2) == static_cast<int>(UartModel::kIrqLine));
}  // namespace

UartModel::UartModel(const ModelEnv& env) : Model("UART2", kBase, kTable, env) {}

void UartModel::reset() {
    drop_deferred_tx();
    cancel(frame_event_);
    for (auto& e : bit_events_) cancel(e.id);
    bit_events_.clear();
    cancel(rx_event_);
    bdh_ = bdl_ = c1_ = c2_ = 0;
    buffered_ = shifting_ = false;
    buffer_ = shift_ = 0;
    incoming_.clear();
    rdrf_ = overrun_ = s1_seen_ = false;
    rx_data_ = 0;
    set_tx_pin(true, sched_.now());
    update_irq(sched_.now());
}

void UartModel::set_tx_pin(bool level, Cycle when) {
    if (level == tx_pin_) return;
    tx_pin_ = level;
    emit(Signal::Uart2Tx, level, clock_.time_at(when), when);
}

void UartModel::try_start_frame(Cycle start) {
    if (shifting_ || !buffered_ || sbr() == 0 || !(c2_ & kTe)) return;
    shifting_ = true;
    buffered_ = false;
    shift_ = buffer_;
    const Cycle bit = bit_cycles();
    const Cycle end = start + kFrameBits * bit;
    frame_event_ = sched_.at(end, [this, end] { end_frame(end); });
    // The pin, bit by bit, only while somebody records it: by events for those who hear it
    // as it happens, kept for the sink to take for those who take it late.
    bit_events_.clear();
    if (!signal_wanted(Signal::Uart2Tx)) {
        if (!signal_wanted_deferred(Signal::Uart2Tx)) return;
        set_tx_pin(false, start);  // start bit
        frame_start_ = start;
        frame_bit_ = bit;
        tx_order_ = sched_.sequence();
        tx_next_ = 1;
        find_tx_change();
        return;
    }
    set_tx_pin(false, start);  // start bit
    bool level = false;
    for (unsigned i = 1; i < kFrameBits; ++i) {
        const bool next = frame_bit(i);
        if (next == level) continue;
        level = next;
        const Cycle at = start + i * bit;
        bit_events_.push_back({sched_.at(at, [this, next, at] { set_tx_pin(next, at); }), next});
    }
}

bool UartModel::frame_bit(unsigned i) const {
    return i == kFrameBits - 1 ? true : ((shift_ >> (i - 1)) & 1u) != 0;  // the stop bit: high
}

void UartModel::find_tx_change() {
    for (; tx_next_ != 0 && tx_next_ < kFrameBits; ++tx_next_)
        if (frame_bit(tx_next_) != tx_pin_) {
            tx_due_ = frame_start_ + tx_next_ * frame_bit_;
            return;
        }
    tx_next_ = 0;
    tx_due_ = kNever;
}

void UartModel::take_tx(Cycle& at, bool& level) {
    at = tx_due_;
    level = tx_pin_ = !tx_pin_;
    ++tx_next_;
    find_tx_change();
}

void UartModel::keep_tx_for_sink() {
    // A frame under way whose bits no event carries (a state loaded: they are not state; or
    // nobody listened when it began): they follow from its end, at the bit rate the port has
    // now (the one it began with, unless the frame's own code changed it since).
    if (frame_event_ == 0 || !bit_events_.empty() || tx_due_ != kNever) return;
    if (signal_wanted(Signal::Uart2Tx) || !signal_wanted_deferred(Signal::Uart2Tx)) return;
    const auto end = sched_.event_state(frame_event_);
    const Cycle bit = bit_cycles();
    if (!end || end->when < kFrameBits * bit) return;
    frame_bit_ = bit;
    frame_start_ = end->when - kFrameBits * bit;
    tx_order_ = 0;  // scheduled long ago
    tx_next_ = 1;
    while (tx_next_ < kFrameBits && frame_start_ + tx_next_ * frame_bit_ <= sched_.now())
        ++tx_next_;
    find_tx_change();
}

void UartModel::drop_deferred_tx() {
    if (tx_due_ != kNever) give_deferred();  // those whose cycle has come; the rest go
    tx_next_ = 0;
    tx_due_ = kNever;
}

void UartModel::end_frame(Cycle when) {
    // Everything at the cycle the frame ends at, even when the event fires a little later
    // (at the end of the instruction that spans it): the stamps, and the start of the frame
    // waiting in the buffer. No access can come in between (the core fires due events before
    // its next instruction), and its bit events that already fell due fire at once, each
    // stamped with its own cycle.
    frame_event_ = 0;
    bit_events_.clear();
    drop_deferred_tx();  // every bit of the frame has come
    shifting_ = false;
    set_tx_pin(true, when);
    if (console_) console_(shift_, clock_.time_at(when), when);
    try_start_frame(when);
}

void UartModel::receive(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (sbr() == 0) {
        diag("UART2: " + std::to_string(bytes.size()) +
             " byte(s) from outside dropped: the port is stopped (SBR is 0); set the bit "
             "rate before sending to it");
        return;
    }
    const bool idle = incoming_.empty();
    incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    if (idle) {
        rx_next_ = sched_.now() + kFrameBits * bit_cycles();
        arm_receive();
    }
}

void UartModel::arm_receive() {
    rx_event_ = sched_.at(rx_next_, [this] { on_receive(); });
}

void UartModel::on_receive() {
    rx_event_ = 0;
    const std::uint8_t byte = incoming_.front();
    incoming_.pop_front();
    if (!(c2_ & kRe)) {
        diag("UART2: received byte " + hex(byte, 2) + " dropped: the receiver is off (C2.RE 0)");
    } else if (rdrf_) {
        overrun_ = true;
    } else {
        rx_data_ = byte;
        rdrf_ = true;
        s1_seen_ = false;
    }
    update_irq(rx_next_);  // the event's own cycle: the byte's stop bit ends there
    if (!incoming_.empty() && sbr() != 0) {
        rx_next_ += kFrameBits * bit_cycles();
        arm_receive();
    } else {
        incoming_.clear();
    }
}

void UartModel::update_irq(Cycle at) {
    drive_irq(kIrqLine, rdrf_ && (c2_ & kRie), Signal::IrqUart2, at);
}

// S1 then D clears RDRF and OR: while either is set, the next read of one of them may answer
// differently. Otherwise both change only at the frame events.
bool UartModel::reg_stable(std::size_t) const { return !rdrf_ && !overrun_; }

std::uint32_t UartModel::read_reg(std::size_t index, std::uint32_t) {
    switch (index) {
    case kBdhReg: return bdh_;
    case kBdlReg: return bdl_;
    case kC1Reg: return c1_;
    case kC2Reg: return c2_;
    case kS1Reg:
        if ((rdrf_ || overrun_) && !peeking()) s1_seen_ = true;
        return (buffered_ ? 0 : kTdre) | (shifting_ ? 0 : kTc) | (rdrf_ ? kRdrf : 0) |
               (overrun_ ? kOr : 0);
    default:
        if (s1_seen_ && !peeking()) {
            rdrf_ = overrun_ = s1_seen_ = false;
            update_irq(sched_.now());
        }
        return rx_data_;
    }
}

void UartModel::write_reg(std::size_t index, std::uint32_t value, std::uint32_t) {
    const auto v = static_cast<std::uint8_t>(value);
    switch (index) {
    case kBdhReg: bdh_ = v; break;
    case kBdlReg: bdl_ = v; break;
    case kC1Reg: c1_ = v; break;
    case kC2Reg:
        c2_ = v;
        update_irq(sched_.now());
        break;
    case kDReg:
        if (!(c2_ & kTe)) {
            diag_once(base() + kD,
                      "UART2: byte written to UART2_D while the transmitter is off "
                      "(C2.TE 0): not sent; set TE first");
            return;
        }
        if (buffered_)
            diag("UART2: byte " + hex(buffer_, 2) + " lost: replaced by " + hex(v, 2) +
                 " written to UART2_D while TDRE was 0; wait for TDRE before writing");
        buffer_ = v;
        buffered_ = true;
        break;
    default: return;  // UART2_S1 is read-only: never written
    }
    try_start_frame(sched_.now());
}

// ---- Saved state ----

void UartModel::save_own(StateWriter& w) const {
    for (std::uint8_t v : {bdh_, bdl_, c1_, c2_, buffer_, shift_, rx_data_}) w.u8(v);
    for (bool b : {buffered_, shifting_, tx_pin_, rdrf_, overrun_, s1_seen_}) w.boolean(b);
    sched_.save_event(w, frame_event_);
    w.u64(bit_events_.size());
    for (const BitEvent& b : bit_events_) {
        sched_.save_event(w, b.id);
        w.boolean(b.level);
    }
    w.bytes(std::vector<std::uint8_t>(incoming_.begin(), incoming_.end()));
    w.u64(rx_next_);
    sched_.save_event(w, rx_event_);
}

void UartModel::load_own(StateReader& r) {
    for (std::uint8_t* v : {&bdh_, &bdl_, &c1_, &c2_, &buffer_, &shift_, &rx_data_}) *v = r.u8();
    for (bool* b : {&buffered_, &shifting_, &tx_pin_, &rdrf_, &overrun_, &s1_seen_})
        *b = r.boolean();
    frame_event_ = 0;
    tx_next_ = 0;
    tx_due_ = kNever;
    if (const auto e = Scheduler::read_event(r))
        frame_event_ = sched_.restore(*e, [this, end = e->when] { end_frame(end); });
    bit_events_.clear();
    for (std::uint64_t n = r.count(2); n > 0; --n) {
        const auto e = Scheduler::read_event(r);
        const bool next = r.boolean();
        if (!e) continue;  // one that had fired
        bit_events_.push_back(
            {sched_.restore(*e, [this, next, at = e->when] { set_tx_pin(next, at); }), next});
    }
    keep_tx_for_sink();
    const std::vector<std::uint8_t> in = r.bytes();
    incoming_.assign(in.begin(), in.end());
    rx_next_ = r.u64();
    rx_event_ = 0;
    const auto rx = Scheduler::read_event(r);
    // A byte on its way is what the receive event takes; a frame shifting, the frame's end.
    if (rx.has_value() == incoming_.empty() || (frame_event_ != 0) != shifting_)
        r.fail("UART2's events do not match its state");
    if (rx) rx_event_ = sched_.restore(*rx, [this] { on_receive(); });
}

}  // namespace orvex
