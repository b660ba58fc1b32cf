#include "board.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim {

namespace {
// Whole hertz as an integer, as the usual clocks are; a divided clock that is not, as a number.
TimelineField::Value hertz(const ClockRate& rate) {
    if (rate.whole_hz()) return static_cast<int64_t>(rate.hz());
    return rate.hz_exact();
}
}  // namespace

void Board::no_active_board() {
    std::fprintf(stderr, "servo-sim: firmware touched a register with no simulated board active\n");
    std::abort();
}

Board::Board(const firmware_image& image, const BoardConfig& config)
    : Board(
          [&image](const CpuWiring& w) {
              return std::make_unique<HostCpu>(w.scheduler, w.bus, w.nvic, w.scb, &image, &w.timeline);
          },
          config) {}

Board::Board(const CpuFactory& make_cpu, const BoardConfig& config)
    : config_(config),
      bus_(diagnostics_),
      scb_(nvic_),
      stir_(nvic_),
      cpu_(make_cpu(CpuWiring{scheduler_, bus_, nvic_, scb_, timeline_})),
      host_cpu_(dynamic_cast<HostCpu*>(cpu_.get())),
      rcc_(scheduler_, config.crystal, config.lsi_hz),
      systick_(scheduler_, nvic_, rcc_),
      tim3_("TIM3", GeneralTimer::kTim3Base, scheduler_, rcc_),
      iwdg_(scheduler_, rcc_),
      wwdg_(scheduler_, rcc_),
      afio_(scheduler_),
      exti_(afio_),
      usart1_("USART1", Usart::kUsart1Base, true, scheduler_, rcc_),
      end_of_run_([this](Ticks) { end_run(); }) {
    if (active_ != nullptr) {
        std::fprintf(stderr, "servo-sim: only one simulated board can be active at a time\n");
        std::abort();
    }
    active_ = this;
    diagnostics_.set_clock(scheduler_.now_pointer());
    diagnostics_.set_echo(config.echo_diagnostics);

    for (char port = 'A'; port <= 'E'; ++port)
        ports_.push_back(std::make_unique<Gpio>(port, 0x40010800u + 0x400u * static_cast<uint32_t>(port - 'A'),
                                                scheduler_));

    attach(nvic_);
    attach(scb_);
    attach(stir_);
    attach(systick_);
    attach(rcc_);
    attach(flash_);
    for (int i = 0; i < 5; ++i) attach(*ports_[i], &rcc_.apb2enr(), 1u << (2 + i));  // IOPAEN..IOPEEN
    attach(tim3_, &rcc_.apb1enr(), 1u << 1);                                        // TIM3EN
    attach(iwdg_);                                                                   // no enable bit
    attach(wwdg_, &rcc_.apb1enr(), 1u << 11);                                        // WWDGEN
    attach(pwr_, &rcc_.apb1enr(), 1u << 28);                                         // PWREN
    rcc_.backup_access = [this] { return pwr_.backup_access(); };
    // After the ports, so that a reset hands the debug pins to the debug port last.
    attach(afio_, &rcc_.apb2enr(), 1u << 0);  // AFIOEN
    attach(exti_);                             // no enable bit: always clocked
    afio_.attach_debug_pins(pin("PA13"), pin("PA14"), pin("PA15"), pin("PB3"), pin("PB4"));
    for (int i = 0; i < 5; ++i) exti_.attach_port(i, *ports_[i]);
    // The keys switch their pin to ground (PA13, PA15: against the pull-up) or to VCC (PA0).
    keys_.push_back(std::make_unique<Key>("PA13", pin("PA13"), Level::Low, scheduler_, timeline_));
    keys_.push_back(std::make_unique<Key>("PA15", pin("PA15"), Level::Low, scheduler_, timeline_));
    keys_.push_back(std::make_unique<Key>("PA0", pin("PA0"), Level::High, scheduler_, timeline_));

    rcc_.clocks_changed.connect([this] {
        cpu_->set_hclk(rcc_.clocks().hclk);
        flash_.set_sysclk(rcc_.clocks().sysclk.hz());
        flash_.set_hclk(rcc_.clocks().hclk.hz());
    });
    rcc_.irq.connect<&Nvic::set_line>(nvic_, 5);
    tim3_.irq.connect<&Nvic::set_line>(nvic_, 29);
    wwdg_.irq.connect<&Nvic::set_line>(nvic_, 0);
    usart1_.irq.connect<&Nvic::set_line>(nvic_, 37);
    constexpr int kExtiVectors[Exti::kRequests] = {6, 7, 8, 9, 10, 23, 40, 1, 41, 42};
    for (int i = 0; i < Exti::kRequests; ++i) exti_.irq[i].connect<&Nvic::set_line>(nvic_, kExtiVectors[i]);
    flash_.too_few_wait_states.connect([this](uint64_t sysclk, uint32_t latency) {
        timeline_.add({now(), "warning",
                       {{"what", "flash latency " + std::to_string(latency) + " is too low for SYSCLK " +
                                     std::to_string(sysclk / 1000000) + " MHz: the chip would fetch wrong code"}}});
    });
    flash_.forbidden_change.connect([this](const std::string& what) { timeline_.add({now(), "warning", {{"what", what}}}); });
    flash_.changed.connect([this] { cpu_->set_flash_timing(flash_timing()); });
    scb_.reset_request.connect([this] { reset_device("SYSRESETREQ", Rcc::kCsrSoftwareReset); });
    iwdg_.reset_request.connect([this] { reset_device("IWDG", Rcc::kCsrIwdgReset); });
    wwdg_.reset_request.connect([this] { reset_device("WWDG", Rcc::kCsrWwdgReset); });
    // APB2RSTR: AFIORST, IOPxRST, USART1RST; APB1RSTR: TIM3RST, WWDGRST, PWRRST.
    rcc_.peripheral_reset.connect([this](int bus, uint32_t bits) {
        std::vector<Peripheral*> models;
        if (bus == 2) {
            if (bits & (1u << 0)) models.push_back(&afio_);
            for (int i = 0; i < 5; ++i)
                if (bits & (1u << (2 + i))) models.push_back(ports_[static_cast<size_t>(i)].get());
            if (bits & (1u << 14)) models.push_back(&usart1_);
        } else {
            if (bits & (1u << 1)) models.push_back(&tim3_);
            if (bits & (1u << 11)) models.push_back(&wwdg_);
            if (bits & (1u << 28)) models.push_back(&pwr_);
        }
        for (Peripheral* p : models) p->reset();
    });
    // The WWDG's prescaler and counter run only while its bus clock is on.
    rcc_.enables_written.connect([this](int bus, uint32_t, uint32_t enr) {
        if (bus != 1) return;
        wwdg_.set_bus_clock((enr & (1u << 11)) != 0);
        tim3_.set_bus_clock((enr & (1u << 1)) != 0);
    });

    // TIM3 channels on their pins without remap: CH1 PA6, CH2 PA7, CH3 PB0, CH4 PB1.
    const char* channel_pins[] = {"PA6", "PA7", "PB0", "PB1"};
    for (int ch = 1; ch <= 4; ++ch) {
        GpioPin& p = pin(channel_pins[ch - 1]);
        tim3_.outputs[ch - 1].connect<&GpioPin::set_alternate>(p);
    }

    // USART1 without remap: TX on PA9 (alternate function), RX from PA10's input; the terminal
    // hangs on both.
    attach(usart1_, &rcc_.apb2enr(), 1u << 14);  // USART1EN
    GpioPin& usart_tx = pin("PA9");
    GpioPin& usart_rx = pin("PA10");
    usart1_.tx.connect<&GpioPin::set_alternate>(usart_tx);
    usart_tx.set_alternate(now(), usart1_.tx_level());
    usart_rx.input_changes.connect<&Usart::rx_input>(usart1_);
    terminal_ = std::make_unique<SerialTerminal>(scheduler_, usart_rx, usart_tx, timeline_);

    // The parts on the board: the servo on the PWM pin, the two LEDs (active low).
    servo_ = std::make_unique<Servo>(scheduler_, pin("PA7").signal(), timeline_);
    servo_->compare_source = [this] { return static_cast<int64_t>(tim3_.compare(2)); };
    leds_.push_back(std::make_unique<Led>("LED_PA8", pin("PA8").signal(), timeline_));
    leds_.push_back(std::make_unique<Led>("LED_PD2", pin("PD2").signal(), timeline_));

    // The console's receive state changes only in its handler (or in a consumer, seen at the
    // next handler's return): a look at each exception return is enough, and costs a compare.
    if (cpu_->console_status() != nullptr) cpu_->on_exception_return = [this] { record_console(); };
    cpu_->on_main_entry = [this] { entered_main(); };

    reset_models();
    rcc_.set_reset_flags(Rcc::kCsrPowerOnReset | Rcc::kCsrPinReset);
    restore_image();
}

Board::~Board() { active_ = nullptr; }

void Board::no_host_cpu() {
    std::fprintf(stderr, "servo-sim: this needs the host back end, and the board runs another\n");
    std::abort();
}

FlashTiming Board::flash_timing() const {
    return FlashTiming{flash_.latency(), flash_.prefetch_enabled(), flash_.cycles_per_access()};
}

void Board::attach(Peripheral& p, const uint32_t* gate, uint32_t mask) {
    if (gate != nullptr) p.set_clock_gate(gate, mask);
    bus_.attach(p);
    peripherals_.push_back(&p);
}

Led& Board::led(const std::string& name) {
    for (const auto& l : leds_)
        if (l->name() == name) return *l;
    std::fprintf(stderr, "servo-sim: no LED named %s\n", name.c_str());
    std::abort();
}

GpioPin& Board::pin(const std::string& name) {
    // P, the port letter, then the pin number 0..15 and nothing else.
    int n = -1;
    if (name.size() >= 3 && name[0] == 'P' && name[1] >= 'A' && name[1] <= 'E') {
        const char* last = name.data() + name.size();
        const auto [end, error] = std::from_chars(name.data() + 2, last, n);
        if (error != std::errc{} || end != last) n = -1;
    }
    if (n < 0 || n > 15) {
        std::fprintf(stderr, "servo-sim: no pin named %s\n", name.c_str());
        std::abort();
    }
    return gpio(name[1]).pin(n);
}

Key& Board::key(const std::string& name) {
    for (const auto& k : keys_)
        if (k->name() == name) return *k;
    std::fprintf(stderr, "servo-sim: no key on %s (the keys are PA13, PA15, PA0)\n", name.c_str());
    std::abort();
}

void Board::reset_models() {
    // The NVIC last: pins falling back to their reset modes make edges that the EXTI, not yet
    // reset itself, would otherwise leave pending in a freshly reset NVIC.
    for (Peripheral* p : peripherals_)
        if (p != &nvic_) p->reset();
    nvic_.reset();
    bus_.clear_sram();
    cpu_->reset();
    cpu_->set_hclk(rcc_.clocks().hclk);
    flash_.set_sysclk(rcc_.clocks().sysclk.hz());
    flash_.set_hclk(rcc_.clocks().hclk.hz());
    cpu_->set_flash_timing(flash_timing());
}

void Board::restore_image() {
    if (host_cpu_ != nullptr) host_cpu_->restore_memory();
    // A reset is not a change the console made: the reset record tells of it.
    if (cpu_->console_status() != nullptr) console_status_ = *cpu_->console_status();
}

void Board::entered_main() {
    if (cpu_->console_status() != nullptr) console_status_ = *cpu_->console_status();
    record_clock_tree();
    if (on_main_entry) on_main_entry();
}

void Board::record_console() {
    const uint8_t status = *cpu_->console_status();
    if (status == console_status_) return;
    console_status_ = status;
    const int64_t length = status & 0x3F;
    const bool complete = (status & 0x80) != 0;
    TimelineRecord r{now(), "console", {{"status", int64_t{status}}, {"length", length}, {"complete", complete}}};
    if (complete && cpu_->console_line() != nullptr) {
        const unsigned char* line = cpu_->console_line();
        r.fields.push_back({"line", std::string(line, line + length)});
    }
    timeline_.add(std::move(r));
}

void Board::at(Ticks t, std::function<void()> probe) {
    probes_.emplace_back([probe = std::move(probe)](Ticks) { probe(); });
    scheduler_.schedule(probes_.back(), t);
}

void Board::record_clock_tree() {
    const Clocks& c = rcc_.clocks();
    timeline_.add({now(), "clocks",
                   {{"sysclk_hz", hertz(c.sysclk)},
                    {"hclk_hz", hertz(c.hclk)},
                    {"pclk1_hz", hertz(c.pclk1)},
                    {"pclk2_hz", hertz(c.pclk2)},
                    {"tim3_hz", hertz(c.tim_pclk1)},
                    {"systick_hz", hertz(c.systick_ref)},
                    {"source", std::string(rcc_.system_clock_source())}}});
}

void Board::wait(Ticks d) {
    call([this] { host().endless_loop("idle (test wait)"); }, d);
    cpu_->reset();
}

void Board::end_run() { cpu_->stop(CpuStop{}); }

void Board::reset_device(const std::string& cause, uint32_t csr_flag) {
    ++device_resets_;
    timeline_.add({now(), "reset", {{"cause", cause}}});
    // The models are reset once the core has stopped (see after_device_reset).
    cpu_->stop(CpuStop{CpuStop::Kind::DeviceReset, csr_flag});
}

void Board::after_device_reset(const CpuStop& reset) {
    reset_models();
    rcc_.set_reset_flags(reset.csr_flag);
}

CpuStop Board::run(Ticks duration) {
    scheduler_.schedule(end_of_run_, now() + duration);
    reset_models();
    rcc_.set_reset_flags(Rcc::kCsrPowerOnReset | Rcc::kCsrPinReset);
    CpuStop stop;
    for (;;) {
        stop = cpu_->run_from_reset();
        if (stop.kind != CpuStop::Kind::DeviceReset) break;
        after_device_reset(stop);  // and start again at the reset vector
    }
    scheduler_.cancel(end_of_run_);
    if (cpu_->console_status() != nullptr) record_console();
    timeline_.flush();
    return stop;
}

bool Board::call(const std::function<void()>& code, Ticks limit) {
    scheduler_.schedule(end_of_run_, now() + limit);
    CpuStop why;
    host();  // aborts on another back end
    const bool finished = HostCpu::call(code, &why);
    if (!finished && why.kind == CpuStop::Kind::DeviceReset) after_device_reset(why);
    scheduler_.cancel(end_of_run_);
    if (cpu_->console_status() != nullptr) record_console();
    timeline_.flush();
    return finished;
}

}  // namespace sim
