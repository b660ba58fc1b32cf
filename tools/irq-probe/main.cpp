// irq-probe: brings a board image up on the ARM back end and prints, as one JSON object, the
// exceptions it enabled and at which preemption level, for the stack report.
//
//     irq-probe IMAGE.elf [SECONDS]   (default 1 s of simulated time)
//
// An exception counts when it was enabled at any moment of the run (the state after every write
// to the registers that decide it), with every preemption level it had while enabled: interrupt
// requests by NVIC ISER, SysTick by CTRL ENABLE and TICKINT, PendSV when ICSR pended it,
// MemManage, BusFault and UsageFault by SHCSR. NMI and HardFault cannot be disabled; SVC is
// enabled by whoever executes an svc instruction, which the stack report finds in the code; the
// system priorities of the end of the run come along for it.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "arm/arm_cpu.h"
#include "arm/image.h"
#include "board/board.h"

namespace {

constexpr uint32_t kSysTickCtrl = 0xE000E010u, kIser = 0xE000E100u, kIpr = 0xE000E400u;
constexpr uint32_t kIcsr = 0xE000ED04u, kAircr = 0xE000ED0Cu, kShpr = 0xE000ED18u, kShcsr = 0xE000ED24u;
constexpr uint32_t kTickEnable = 0x3u, kPendSvSet = 1u << 28;
constexpr int kMemManage = 4, kBusFault = 5, kUsageFault = 6, kPendSv = 14, kSysTick = 15;

class Probe {
public:
    explicit Probe(sim::Board& board) : board_(board) {
        std::set<uint32_t> watched = {kSysTickCtrl, kIcsr, kAircr, kShcsr};
        for (uint32_t a = 0; a < 8; ++a) watched.insert(kIser + a);
        for (uint32_t a = 0; a < sim::Nvic::kIrqCount; ++a) watched.insert(kIpr + a);
        for (uint32_t a = 0; a < 12; ++a) watched.insert(kShpr + a);
        for (uint32_t address : watched)
            board_.bus().watch_writes(address, [this](uint32_t at, uint32_t value) { written(at, value); });
    }

    // The state after the write in progress: the watch sees a write before the model takes it.
    void written(uint32_t address, uint32_t value) {
        if (address == kIcsr && (value & kPendSvSet)) pend_sv_ = true;
        board_.at(board_.now(), [this] { sample(); });
    }

    void sample() {
        const sim::Nvic& nvic = board_.nvic();
        for (int irq = 0; irq < sim::Nvic::kIrqCount; ++irq)
            if (nvic.enabled(irq)) note(16 + irq);
        if ((board_.bus().peek(kSysTickCtrl) & kTickEnable) == kTickEnable) note(kSysTick);
        if (pend_sv_) note(kPendSv);
        pend_sv_ = false;
        const uint32_t shcsr = board_.scb().shcsr();
        for (int e : {kMemManage, kBusFault, kUsageFault})
            if (shcsr & (1u << (12 + e))) note(e);
        prigroups_.insert(board_.scb().prigroup());
    }

    void print() const {
        std::printf("{\"prigroup\": [");
        const char* sep = "";
        for (uint32_t g : prigroups_) std::printf("%s%" PRIu32, std::exchange(sep, ", "), g);
        std::printf("], \"enabled\": {");
        sep = "";
        for (const auto& [exception, levels] : enabled_) {
            std::printf("%s\"%d\": [", std::exchange(sep, ", "), exception);
            const char* inner = "";
            for (int level : levels) std::printf("%s%d", std::exchange(inner, ", "), level);
            std::printf("]");
        }
        std::printf("}, \"priority\": {");
        sep = "";
        for (int e = 4; e < 16; ++e) {
            if (e >= 7 && e <= 10) continue;  // reserved
            std::printf("%s\"%d\": %d", std::exchange(sep, ", "), e, preemption(e));
        }
        std::printf("}}\n");
    }

private:
    void note(int exception) { enabled_[exception].insert(preemption(exception)); }
    // The preemption level under the grouping of the moment: the group priority's own bits.
    int preemption(int exception) const {
        return board_.nvic().group_priority(exception) >> (board_.scb().prigroup() + 1);
    }

    sim::Board& board_;
    bool pend_sv_ = false;
    std::map<int, std::set<int>> enabled_;  // exception -> preemption levels it had while enabled
    std::set<uint32_t> prigroups_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: irq-probe IMAGE.elf [SECONDS]\n");
        return 2;
    }
    char* end = nullptr;
    const double seconds = argc == 3 ? std::strtod(argv[2], &end) : 1.0;
    if (!(seconds > 0) || (end != nullptr && *end != '\0')) {
        std::fprintf(stderr, "irq-probe: the run takes a positive number of seconds, not '%s'\n", argv[2]);
        return 2;
    }
    std::string error;
    const auto image = sim::arm::load_image(argv[1], &error);
    if (!image) {
        std::fprintf(stderr, "irq-probe: %s\n", error.c_str());
        return 2;
    }
    sim::Board board(sim::arm::ArmCpu::factory(image), sim::BoardConfig{});
    Probe probe(board);
    const sim::CpuStop stop = board.run(sim::seconds(seconds));
    if (stop.kind == sim::CpuStop::Kind::Fault) {
        std::fprintf(stderr, "irq-probe: %s faulted during its bring-up\n", argv[1]);
        return 3;
    }
    probe.print();
    return 0;
}
