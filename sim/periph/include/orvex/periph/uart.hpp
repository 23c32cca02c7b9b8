// UART2 (0x4006C000): the console. Bit rate = bus / (16 x SBR), SBR = (BDH & 0x1F) x 256 +
// BDL, SBR 0 stops the port; a frame is 1 start, 8 data and 1 stop bit.
//
// Transmit is double-buffered: with TE set, a byte written to D enters the buffer (TDRE 0) and
// moves into the shift register as soon as that is idle (TDRE 1 again); a byte written while
// TDRE is 0 replaces the buffered one, which is lost (reported). A frame starts on the cycle
// its byte reaches the shift register: a byte waiting in the buffer at the very cycle the stop
// bit before it ends, so back-to-back frames follow each other exactly. Its length is fixed
// by SBR when it starts. The finished byte goes to the console sink with the
// time of the end of its stop bit.
//
// Receive: bytes given from outside arrive one frame time apart; each sets RDRF. Reading S1
// and then D clears RDRF (and OR). A byte arriving while RDRF is 1 is dropped and sets OR.
// RIE with RDRF drives line 14.
#pragma once

#include <deque>
#include <span>

#include "orvex/periph/model.hpp"

namespace orvex {

class UartModel final : public Model {
public:
    static constexpr std::uint32_t kBase = 0x4006C000;
    static constexpr std::uint32_t kBdh = 0, kBdl = 1, kC1 = 2, kC2 = 3, kS1 = 4, kD = 7;
    static constexpr std::uint8_t kTe = 0x08, kRe = 0x04, kRie = 0x20;
    static constexpr std::uint8_t kTdre = 0x80, kTc = 0x40, kRdrf = 0x20, kOr = 0x08;
    static constexpr unsigned kIrqLine = 14;
    static constexpr unsigned kFrameBits = 10;

    using ConsoleSink = std::function<void(std::uint8_t byte, Picos time, Cycle cycle)>;

    explicit UartModel(const ModelEnv& env);

    void set_console(ConsoleSink sink) { console_ = std::move(sink); }
    // Bytes from the outside world, arriving one frame apart from now on.
    void receive(std::span<const std::uint8_t> bytes);
    // Bytes given to receive() that have not arrived yet.
    std::size_t receive_waiting() const { return incoming_.size(); }

    unsigned sbr() const { return ((bdh_ & 0x1Fu) << 8) | bdl_; }
    Cycle bit_cycles() const { return 16ull * sbr(); }
    bool tx_pin() const { return tx_pin_; }
    // While only deferred listeners want the TX pin (SignalSink::wants_deferred), a frame's
    // bits are not events: the frame keeps them, and the sink takes each once its cycle has
    // come, in time order with its other deferred changes. The cycle of the next one (never:
    // none), and taking it: its cycle and the pin's level from then on.
    Cycle tx_due() const { return tx_due_; }
    // The order its bits' events would have had among those of their cycle (Scheduler::
    // sequence() after the frame's start).
    std::uint64_t tx_order() const { return tx_order_; }
    void take_tx(Cycle& at, bool& level);
    // The rest of a frame under way is kept for the sink too (when a deferred listener comes).
    void keep_tx_for_sink();

    void reset() override;

protected:
    std::uint32_t read_reg(std::size_t index, std::uint32_t mask) override;
    void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) override;
    bool reg_stable(std::size_t index) const override;
    void save_own(StateWriter& w) const override;
    void load_own(StateReader& r) override;

private:
    void try_start_frame(Cycle start);
    void end_frame(Cycle when);
    void set_tx_pin(bool level, Cycle when);
    bool frame_bit(unsigned i) const;  // the pin's level in bit i of the frame shifting
    void find_tx_change();             // tx_due_ from tx_next_ on
    void drop_deferred_tx();
    void arm_receive();
    void on_receive();
    void update_irq(Cycle at);  // `at`: the cycle of the change (a byte in, an access)

    std::uint8_t bdh_ = 0, bdl_ = 0, c1_ = 0, c2_ = 0;
    // Transmitter.
    bool buffered_ = false, shifting_ = false;
    std::uint8_t buffer_ = 0, shift_ = 0;
    bool tx_pin_ = true;
    Scheduler::EventId frame_event_ = 0;
    struct BitEvent {
        Scheduler::EventId id;
        bool level;  // the pin's level from then on
    };
    std::vector<BitEvent> bit_events_;
    // A frame whose bits the sink takes (tx_due()): where it began, its bit time, the next
    // bit to look at (0: none) and the cycle of the next change.
    Cycle frame_start_ = 0, frame_bit_ = 0;
    unsigned tx_next_ = 0;
    Cycle tx_due_ = kNever;
    std::uint64_t tx_order_ = 0;
    ConsoleSink console_;
    // Receiver.
    std::deque<std::uint8_t> incoming_;
    Cycle rx_next_ = 0;  // cycle at which the next incoming byte completes
    Scheduler::EventId rx_event_ = 0;
    bool rdrf_ = false, overrun_ = false, s1_seen_ = false;
    std::uint8_t rx_data_ = 0;
};

// UART2's register table: offsets, widths, reset values, access, stability and named fields.
// The model follows it; traces, debuggers and the check of the firmware's device header
// read it.
namespace uart_registers {
inline constexpr FieldDesc kBdhFields[] = {{"SBR", 0x1F}};
inline constexpr FieldDesc kBdlFields[] = {{"SBR", 0xFF}};
inline constexpr FieldDesc kC1Fields[] = {{"C1", 0xFF}};
inline constexpr FieldDesc kC2Fields[] = {
    {"RIE", UartModel::kRie}, {"TE", UartModel::kTe}, {"RE", UartModel::kRe}};
inline constexpr FieldDesc kS1Fields[] = {{"TDRE", UartModel::kTdre},
                                          {"TC", UartModel::kTc},
                                          {"RDRF", UartModel::kRdrf},
                                          {"OR", UartModel::kOr}};
inline constexpr FieldDesc kDFields[] = {{"D", 0xFF}};
// The status changes at the frame events; S1 and D also by the read sequence that clears RDRF.
inline constexpr Stability kSteady = Stability::Steady;
inline constexpr RegisterDesc kTable[] = {
    {"UART2_BDH", UartModel::kBdh, 8, 0x00, RegAccess::ReadWrite, kBdhFields, kSteady},
    {"UART2_BDL", UartModel::kBdl, 8, 0x00, RegAccess::ReadWrite, kBdlFields, kSteady},
    {"UART2_C1", UartModel::kC1, 8, 0x00, RegAccess::ReadWrite, kC1Fields, kSteady},
    {"UART2_C2", UartModel::kC2, 8, 0x00, RegAccess::ReadWrite, kC2Fields, kSteady},
    {"UART2_S1", UartModel::kS1, 8, 0xC0, RegAccess::ReadOnly, kS1Fields, Stability::Dynamic},
    {"UART2_D", UartModel::kD, 8, 0x00, RegAccess::ReadWrite, kDFields, Stability::Dynamic},
};
}  // namespace uart_registers

}  // namespace orvex
