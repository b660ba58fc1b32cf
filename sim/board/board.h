// The simulated board: the microcontroller's models wired as on the chip, the parts around it,
// and the firmware image that runs on it in virtual time. One board is active at a time; the
// firmware's register accesses reach it.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "board/key.h"
#include "board/led.h"
#include "board/servo.h"
#include "board/terminal.h"
#include "core/bus.h"
#include "core/cpu.h"
#include "core/host_cpu.h"
#include "core/nvic.h"
#include "core/scheduler.h"
#include "core/firmware_image.h"
#include "periph/afio.h"
#include "periph/exti.h"
#include "periph/flash.h"
#include "periph/gpio.h"
#include "periph/iwdg.h"
#include "periph/pwr.h"
#include "periph/rcc.h"
#include "periph/systick.h"
#include "periph/tim.h"
#include "periph/usart.h"
#include "periph/wwdg.h"
#include "core/records.h"

namespace sim {

struct BoardConfig {
    CrystalConfig crystal;
    uint64_t lsi_hz = 40000;
    // Print access reports to stderr as they happen (tests collect them instead).
    bool echo_diagnostics = false;
};

class Board {
public:
    // A board running a host image of the firmware (the host back end).
    explicit Board(const firmware_image& image, const BoardConfig& config = {});
    // A board running whatever back end `make_cpu` makes (the ARM back end, for one).
    Board(const CpuFactory& make_cpu, const BoardConfig& config);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The board the firmware's accesses reach; aborts with a message when there is none.
    static Board& active() {
        if (active_ == nullptr) [[unlikely]] no_active_board();
        return *active_;
    }
    // Its host back end, for the firmware's hooks (one test per access); aborts with a message
    // when there is no board or it runs another back end.
    static HostCpu& active_host() {
        if (active_host_ == nullptr) [[unlikely]] no_active_host();
        return *active_host_;
    }
    // The active board's SysTick, for those hooks once active_host() found the board.
    static SysTickTimer& active_systick() { return active_->systick_; }

    // Runs the firmware from a power-on reset for `duration` of virtual time. A device reset
    // (watchdog, SYSRESETREQ) restarts it at Reset_Handler and the run goes on.
    // Returns why it ended: the duration ran out, or the core faulted and locked up.
    CpuStop run(Ticks duration);
    // Ends the run after the access or instruction in progress (from an event or a model).
    void end_run();
    // Runs `probe` at virtual time `t` (between two accesses or instructions, or while the core
    // idles), on either back end.
    void at(Ticks t, std::function<void()> probe);

    // Host back end only, for tests and the host runtime start-up.
    // Runs firmware code in thread mode, for tests that call single operations. Returns false
    // when `limit` of virtual time ran out (or a device reset happened) before it returned.
    bool call(const std::function<void()>& code, Ticks limit = seconds(60));
    // Lets `d` of virtual time pass with the core idle in thread mode (interrupts still run).
    void wait(Ticks d);
    // Called when the runtime start-up enters main, with RAM initialised.
    std::function<void()> on_main_entry;

    // Reset of the whole device by a reset source; `csr_flag` is its RCC CSR flag. The core
    // stops after the access or instruction in progress and restarts at the reset vector.
    // (A view: on the host back end nothing between here and the firmware may own memory.)
    void reset_device(std::string_view cause, uint32_t csr_flag);

    Ticks now() const { return scheduler_.now(); }
    // The host image (host back end only).
    const firmware_image& image() const { return *host().image(); }
    uint64_t device_resets() const { return device_resets_; }

    Scheduler& scheduler() { return scheduler_; }
    Diagnostics& diagnostics() { return diagnostics_; }
    Bus& bus() { return bus_; }
    Cpu& cpu() { return *cpu_; }
    // The host back end; aborts with a message on a board that runs another.
    HostCpu& host() const {
        if (host_cpu_ == nullptr) no_host_cpu();
        return *host_cpu_;
    }
    Nvic& nvic() { return nvic_; }
    Scb& scb() { return scb_; }
    Rcc& rcc() { return rcc_; }
    Pwr& pwr() { return pwr_; }
    FlashInterface& flash() { return flash_; }
    SysTickTimer& systick() { return systick_; }
    Gpio& gpio(char port) { return *ports_[port - 'A']; }
    GpioPin& pin(const std::string& name);  // "PA7"
    GeneralTimer& tim3() { return tim3_; }
    IndependentWatchdog& iwdg() { return iwdg_; }
    WindowWatchdog& wwdg() { return wwdg_; }
    Afio& afio() { return afio_; }
    Exti& exti() { return exti_; }
    Usart& usart1() { return usart1_; }
    // The serial terminal on USART1's pins (PA9 TX, PA10 RX; PB6, PB7 remapped).
    SerialTerminal& terminal() { return *terminal_; }
    // The board's keys by pin name: "PA13", "PA15" (low when pressed), "PA0" (high when pressed).
    Key& key(const std::string& name);
    const std::vector<std::unique_ptr<Key>>& keys() const { return keys_; }
    Timeline& timeline() { return timeline_; }
    Servo& servo() { return *servo_; }
    // The two LEDs, LED_PA8 and LED_PD2.
    Led& led(const std::string& name);

    // Every peripheral model on the bus.
    const std::vector<Peripheral*>& peripherals() const { return peripherals_; }

    // An interrupt request line and the NVIC input it drives, under the vector's name.
    struct RequestLine {
        const char* name;
        Wire<bool>* line;
        int irq;
    };
    const std::vector<RequestLine>& request_lines() const { return request_lines_; }

private:
    // A peripheral on the bus, with the bus (1: APB1, 2: APB2, 0: always clocked) and bit of its
    // RCC enable and reset bits.
    struct Slot {
        Peripheral* model;
        int bus = 0;
        int bit = 0;
    };
    struct ResetSource {
        Wire<>* request;
        const char* cause;
        uint32_t csr_flag;
    };
    struct MaprField {
        int lsb;
        int width;
    };
    // A peripheral signal on a pin: an output onto the pin's alternate function, or a receiver
    // fed by the pin's input; the pin for each code of its remap field (null: unused code).
    struct PinRoute {
        Wire<Ticks, Level>* output;
        Usart* receiver;
        MaprField field;
        std::array<const char*, 4> pins;
        GpioPin* at = nullptr;  // where it is now
    };
    void reset_peripherals(int bus, uint32_t bits);
    void bus_clocks_written(int bus, uint32_t enables);
    void reset_requested(int source);
    static void route(PinRoute& r, GpioPin& to, Ticks t);
    void remapped(uint32_t before, uint32_t after);
    void reset_models();
    // MCO on PA8 and the core's clocks, after every change of the clock tree.
    void clocks_changed();
    // The core's clock and the flash interface's view of SYSCLK and HCLK, from the RCC.
    void clocks_to_core();
    FlashTiming flash_timing() const;
    [[noreturn]] static void no_host_cpu();
    [[noreturn]] static void no_active_board();
    [[noreturn]] static void no_active_host();
    static inline Board* active_ = nullptr;
    static inline HostCpu* active_host_ = nullptr;  // the active board's host back end, if it runs one
    void after_device_reset(const CpuStop& reset);
    void restore_image();
    void entered_main();
    void record_clock_tree();
    // The "console" record whenever the receive status differs from the one last recorded.
    void record_console();

    BoardConfig config_;
    Scheduler scheduler_;
    Diagnostics diagnostics_;
    Timeline timeline_;
    Bus bus_;
    Nvic nvic_;
    Scb scb_;
    SoftwareTrigger stir_;
    std::unique_ptr<Cpu> cpu_;
    HostCpu* host_cpu_ = nullptr;  // the same back end, when it is the host one
    Rcc rcc_;
    Pwr pwr_;
    FlashInterface flash_;
    SysTickTimer systick_;
    std::vector<std::unique_ptr<Gpio>> ports_;
    GeneralTimer tim3_;
    IndependentWatchdog iwdg_;
    WindowWatchdog wwdg_;
    Afio afio_;
    Exti exti_;
    Usart usart1_;
    std::vector<std::unique_ptr<Key>> keys_;
    std::unique_ptr<SerialTerminal> terminal_;
    std::unique_ptr<Servo> servo_;
    std::vector<std::unique_ptr<Led>> leds_;
    GpioPin* mco_pin_ = nullptr;
    ClockRate flash_sysclk_, flash_hclk_;  // as the flash interface was last told them

    std::vector<Slot> slots_;
    std::array<std::vector<Slot>, 2> bus_slots_;  // APB1's and APB2's, in the same order
    std::array<std::array<Peripheral*, 32>, 2> bus_models_{};  // the same by enable bit
    std::array<uint32_t, 2> bus_enables_{};       // APB1ENR and APB2ENR as the models last heard
    std::vector<Peripheral*> peripherals_;
    std::vector<RequestLine> request_lines_;
    std::vector<ResetSource> reset_sources_;
    std::vector<PinRoute> routes_;
    const PinRoute* usart1_tx_ = nullptr;
    const PinRoute* usart1_rx_ = nullptr;
    std::deque<Event> probes_;
    Event end_of_run_;
    uint64_t device_resets_ = 0;
    // The reset's and the clock tree's records, kept to be added again (the clock tree's as long
    // as the clocks stay those it was made of). Beside the board, not in it, and made with the
    // first of them: the board and its models lie in memory as they would without them, and a
    // run that shows neither never makes them.
    struct KeptRecords {
        TimelineRecord reset{0, "reset", {}};
        TimelineRecord clocks{0, "clocks", {}};
        Clocks clocks_from;
    };
    KeptRecords& kept();
    std::unique_ptr<KeptRecords> kept_;
    int console_status_ = -1;  // as last recorded, or as the image was restored
};

}  // namespace sim
