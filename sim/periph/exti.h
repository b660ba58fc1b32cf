// External interrupt/event controller: edge detection on lines 0..15 (each fed by pin n of the port
// AFIO EXTICR selects) and 16..18 (internal sources, not modelled: reachable by SWIER only), the
// pending register, and the request lines of the EXTI vectors.
#pragma once

#include <array>
#include <cstdint>

#include "core/register_bank.h"
#include "core/wire.h"
#include "periph/afio.h"
#include "periph/gpio.h"

namespace sim {

class Exti : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0x40010400u;
    static constexpr uint32_t kImr = 0x00, kEmr = 0x04, kRtsr = 0x08, kFtsr = 0x0C, kSwier = 0x10, kPr = 0x14;
    static constexpr int kLines = 19;
    static constexpr uint32_t kLineMask = (1u << kLines) - 1u;
    static constexpr int kPorts = 7;  // EXTICR codes 0..6: ports A..G

    explicit Exti(Afio& afio);

    // Port `index` (0 = A) of the board: every pin's input feeds the line of its number when AFIO
    // selects that port for it.
    void attach_port(int index, Gpio& port);

    void reset() override;
    Ticks stable_until(uint32_t offset) override {
        (void)offset;
        return kNever;  // PR changes only by accesses and by pin edges, which are events
    }

    uint32_t imr() const { return reg(R::IMR); }
    uint32_t emr() const { return reg(R::EMR); }
    uint32_t rtsr() const { return reg(R::RTSR); }
    uint32_t ftsr() const { return reg(R::FTSR); }
    uint32_t swier() const { return reg(R::SWIER); }
    uint32_t pr() const { return reg(R::PR); }
    // The request lines of the EXTI's vectors, in this order: EXTI0..EXTI4, EXTI9_5, EXTI15_10,
    // then lines 16 (PVD), 17 (RTC alarm) and 18 (USB wake-up) each alone.
    static constexpr int kRequests = 10;
    std::array<Wire<bool>, kRequests> irq;

    // Edges that set a pending bit (also when it was set already), per line: what a handler's
    // single clear can swallow.
    uint64_t triggers(int line) const { return triggers_[line]; }

private:
    struct R {
        enum : uint8_t { IMR, EMR, RTSR, FTSR, SWIER, PR };
    };
    void register_written(int r, const RegisterBank::WriteResult& w) override;

    // Pin `source` % 16 of port `source` / 16.
    void pin_input(int source, Ticks at, bool level);
    void source_changed(int line);
    void line_level(int line, bool level);
    void trigger(uint32_t lines);
    void update_requests();
    bool selected_input(int line) const;

    Afio& afio_;
    std::array<Gpio*, kPorts> ports_{};
    // Lines 0..15 whose edges can set a pending bit: unmasked, with an edge selected. Only their
    // detectors follow the pins; one that starts watching takes its input's level then, which
    // is what it would have followed to.
    uint32_t watched_ = 0;
    void watch();
    // Lines 0..15 whose pins (that pin of every port) report their input changes here: those
    // watched at some time since the board was built. The rest need no connection.
    uint32_t listening_ = 0;
    void listen(int port, uint32_t lines);
    uint32_t level_ = 0;  // lines 0..15: the input each watched edge detector saw last
    // Lines 0..15: the port AFIO selects (EXTICRx), kept as it reports changes, since every
    // input change of every pin asks it.
    std::array<uint8_t, 16> source_port_{};
    std::array<uint64_t, kLines> triggers_{};
};

}  // namespace sim
