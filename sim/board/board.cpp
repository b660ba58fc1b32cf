#include "board.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/reserved_windows.h"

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
    active_host_ = host_cpu_;
    // Host firmware runs only on a board: from the first one on, a register the firmware touches
    // without its proxy faults. A program that builds none (servo-sim --help) spends nothing.
    if (host_cpu_ != nullptr) reserve_device_windows();
    diagnostics_.set_clock(scheduler_.now_pointer());
    diagnostics_.set_echo(config.echo_diagnostics);

    for (char port = 'A'; port <= 'E'; ++port)
        ports_.push_back(std::make_unique<Gpio>(port, 0x40010800u + 0x400u * static_cast<uint32_t>(port - 'A'),
                                                scheduler_));

    // The peripherals on the bus, in the order a reset takes them (the AFIO after the ports, so
    // that it hands the debug pins to the debug port last), each with its bit in the RCC enable
    // and reset registers of its bus (the same position in APBxENR and APBxRSTR).
    slots_ = {
        {&nvic_},
        {&scb_},
        {&stir_},
        {&systick_},
        {&rcc_},
        {&flash_},
        {ports_[0].get(), 2, 2},  // IOPA
        {ports_[1].get(), 2, 3},  // IOPB
        {ports_[2].get(), 2, 4},  // IOPC
        {ports_[3].get(), 2, 5},  // IOPD
        {ports_[4].get(), 2, 6},  // IOPE
        {&tim3_, 1, 1},
        {&iwdg_},  // on the LSI, without a bus clock enable
        {&wwdg_, 1, 11},
        {&pwr_, 1, 28},
        {&afio_, 2, 0},
        {&exti_},
        {&usart1_, 2, 14},
    };
    peripherals_.reserve(slots_.size());
    for (const Slot& s : slots_) {
        if (s.bus != 0) {
            s.model->set_clock_gate(s.bus == 1 ? &rcc_.apb1enr() : &rcc_.apb2enr(), 1u << s.bit);
            bus_slots_[s.bus - 1].push_back(s);
            bus_models_[s.bus - 1][s.bit] = s.model;
        }
        peripherals_.push_back(s.model);
    }
    bus_.attach(peripherals_);
    rcc_.peripheral_reset.connect<&Board::reset_peripherals>(*this);
    rcc_.enables_written.connect<&Board::bus_clocks_written>(*this);
    pwr_.backup_access_changed.connect<&Rcc::set_backup_access>(rcc_);

    // Interrupt request lines to the NVIC, by vector.
    request_lines_ = {
        {"WWDG", &wwdg_.irq, 0},
        {"PVD", &exti_.irq[7], 1},
        {"RCC", &rcc_.irq, 5},
        {"EXTI0", exti_.irq.data(), 6},
        {"EXTI1", &exti_.irq[1], 7},
        {"EXTI2", &exti_.irq[2], 8},
        {"EXTI3", &exti_.irq[3], 9},
        {"EXTI4", &exti_.irq[4], 10},
        {"EXTI9_5", &exti_.irq[5], 23},
        {"TIM3", &tim3_.irq, 29},
        {"USART1", &usart1_.irq, 37},
        {"EXTI15_10", &exti_.irq[6], 40},
        {"RTCAlarm", &exti_.irq[8], 41},
        {"USBWakeUp", &exti_.irq[9], 42},
    };
    for (const RequestLine& r : request_lines_) r.line->connect<&Nvic::set_line>(nvic_, r.irq);

    // Reset requests, each with its cause and its RCC CSR flag.
    reset_sources_ = {
        {&scb_.reset_request, "SYSRESETREQ", Rcc::kCsrSoftwareReset},
        {&iwdg_.reset_request, "IWDG", Rcc::kCsrIwdgReset},
        {&wwdg_.reset_request, "WWDG", Rcc::kCsrWwdgReset},
    };
    for (size_t i = 0; i < reset_sources_.size(); ++i)
        reset_sources_[i].request->connect<&Board::reset_requested>(*this, static_cast<int>(i));

    afio_.attach_debug_pins(pin("PA13"), pin("PA14"), pin("PA15"), pin("PB3"), pin("PB4"));
    for (int i = 0; i < 5; ++i) exti_.attach_port(i, *ports_[i]);
    // The keys switch their pin to ground (PA13, PA15: against the pull-up) or to VCC (PA0).
    keys_.push_back(std::make_unique<Key>("PA13", pin("PA13"), Level::Low, scheduler_, timeline_));
    keys_.push_back(std::make_unique<Key>("PA15", pin("PA15"), Level::Low, scheduler_, timeline_));
    keys_.push_back(std::make_unique<Key>("PA0", pin("PA0"), Level::High, scheduler_, timeline_));

    // MCO is PA8's alternate function: a clock on the pin, one change per change of rate.
    mco_pin_ = &pin("PA8");
    rcc_.clocks_changed.connect<&Board::clocks_changed>(*this);
    flash_.too_few_wait_states.connect([this](uint64_t sysclk, uint32_t latency) {
        timeline_.add({now(), "warning",
                       {{"what", "flash latency " + std::to_string(latency) + " is too low for SYSCLK " +
                                     std::to_string(sysclk / 1000000) + " MHz: the chip would fetch wrong code"}}});
    });
    flash_.forbidden_change.connect([this](const std::string& what) { timeline_.add({now(), "warning", {{"what", what}}}); });
    flash_.changed.connect([this] { cpu_->set_flash_timing(flash_timing()); });

    // The peripheral signals on pins, each on the pin its MAPR remap field selects (a code the
    // manual leaves unused leaves the pins where they are).
    constexpr MaprField kTim3Remap{10, 2};
    constexpr MaprField kUsart1Remap{2, 1};
    routes_ = {
        {tim3_.outputs.data(), nullptr, kTim3Remap, {"PA6", nullptr, "PB4", "PC6"}},
        {&tim3_.outputs[1], nullptr, kTim3Remap, {"PA7", nullptr, "PB5", "PC7"}},
        {&tim3_.outputs[2], nullptr, kTim3Remap, {"PB0", nullptr, "PB0", "PC8"}},
        {&tim3_.outputs[3], nullptr, kTim3Remap, {"PB1", nullptr, "PB1", "PC9"}},
        {&usart1_.tx, nullptr, kUsart1Remap, {"PA9", "PB6"}},
        {nullptr, &usart1_, kUsart1Remap, {"PA10", "PB7"}},
    };
    for (PinRoute& r : routes_) route(r, pin(r.pins[0]), now());
    usart1_tx_ = &routes_[4];
    usart1_rx_ = &routes_[5];
    usart1_tx_->at->set_alternate(now(), usart1_.tx_level());
    afio_.remap_changed.connect<&Board::remapped>(*this);
    // The terminal hangs on USART1's pins, and follows them.
    terminal_ = std::make_unique<SerialTerminal>(scheduler_, *usart1_rx_->at, *usart1_tx_->at, timeline_);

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

Board::~Board() {
    active_ = nullptr;
    active_host_ = nullptr;
}

void Board::no_active_host() {
    if (active_ == nullptr) no_active_board();
    no_host_cpu();
}

void Board::no_host_cpu() {
    std::fprintf(stderr, "servo-sim: this needs the host back end, and the board runs another\n");
    std::abort();
}

FlashTiming Board::flash_timing() const {
    return FlashTiming{flash_.latency(), flash_.prefetch_enabled(), flash_.cycles_per_access()};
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
    bus_enables_ = {rcc_.apb1enr(), rcc_.apb2enr()};
    bus_.clear_sram();
    cpu_->reset();
    clocks_to_core();
    cpu_->set_flash_timing(flash_timing());
}

void Board::clocks_changed() {
    mco_pin_->set_alternate_clock(rcc_.clocks_changed_at(), rcc_.clocks().mco);
    clocks_to_core();
}

void Board::clocks_to_core() {
    const Clocks& c = rcc_.clocks();
    // A new rate starts the core's cycle count afresh; an unchanged whole period has no phase
    // to start again (a change of an APB prescaler, the reset's second telling).
    if (c.hclk != cpu_->hclk() || c.hclk.period_cycles() != 1) cpu_->set_hclk(c.hclk);
    // The flash interface takes whole hertz, told only when they move (a change of an APB
    // prescaler moves neither).
    if (c.sysclk != flash_sysclk_) {
        flash_sysclk_ = c.sysclk;
        flash_.set_sysclk(c.sysclk.hz());
    }
    if (c.hclk != flash_hclk_) {
        flash_hclk_ = c.hclk;
        flash_.set_hclk(c.hclk.hz());
    }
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
    if (!timeline_.wants("console")) return;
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

Board::KeptRecords& Board::kept() {
    if (!kept_) kept_ = std::make_unique<KeptRecords>();
    return *kept_;
}

void Board::record_clock_tree() {
    if (!timeline_.wants("clocks")) return;
    // Made again only when the clocks differ from the last boot's: a run that resets every
    // second boots to the same tree every time.
    const Clocks& c = rcc_.clocks();
    const std::string_view source = rcc_.system_clock_source();
    KeptRecords& records = kept();
    TimelineRecord& r = records.clocks;
    if (r.fields.empty() || c != records.clocks_from || std::get<std::string>(r.fields[6].value) != source) {
        records.clocks_from = c;
        r.fields = {{"sysclk_hz", hertz(c.sysclk)},
                    {"hclk_hz", hertz(c.hclk)},
                    {"pclk1_hz", hertz(c.pclk1)},
                    {"pclk2_hz", hertz(c.pclk2)},
                    {"tim3_hz", hertz(c.tim_pclk1)},
                    {"systick_hz", hertz(c.systick_ref)},
                    {"source", std::string(source)}};
    }
    r.at = now();
    timeline_.add_kept(r);
}

void Board::wait(Ticks d) {
    call([this] { host().endless_loop("idle (test wait)"); }, d);
    cpu_->reset();
}

void Board::end_run() { cpu_->stop(CpuStop{}); }

void Board::reset_peripherals(int bus, uint32_t bits) {
    for (const Slot& s : bus_slots_[bus - 1])
        if ((bits >> s.bit) & 1u) s.model->reset();
}

void Board::bus_clocks_written(int bus, uint32_t enables) {
    // A model follows its enable bit from its reset on (it reads its gate there): only the bits
    // this write moved are news to it.
    const uint32_t moved = enables ^ std::exchange(bus_enables_[bus - 1], enables);
    for (uint32_t bits = moved; bits != 0; bits &= bits - 1) {
        const int bit = std::countr_zero(bits);
        if (Peripheral* p = bus_models_[bus - 1][bit]; p != nullptr) p->set_bus_clock(((enables >> bit) & 1u) != 0);
    }
}

void Board::reset_requested(int source) {
    const ResetSource& r = reset_sources_[static_cast<size_t>(source)];
    reset_device(r.cause, r.csr_flag);
}

void Board::route(PinRoute& r, GpioPin& to, Ticks t) {
    GpioPin* from = r.at;
    r.at = &to;
    if (r.output != nullptr) {
        // The new pin goes on at the output's level; the old one has no peripheral on its
        // alternate function any more, which drives low.
        const Level level = from != nullptr ? from->alternate() : to.alternate();
        if (from != nullptr) {
            r.output->disconnect(from);
            from->set_alternate(t, Level::Low);
        }
        r.output->connect<&GpioPin::set_alternate>(to);
        to.set_alternate(t, level);
    } else {
        if (from != nullptr) from->input_changes.disconnect(r.receiver);
        to.input_changes.connect<&Usart::rx_input>(*r.receiver);
        r.receiver->rx_input(t, to.input());
    }
}

void Board::remapped(uint32_t before, uint32_t after) {
    for (PinRoute& r : routes_) {
        const uint32_t mask = (1u << r.field.width) - 1u;
        const uint32_t code = (after >> r.field.lsb) & mask;
        if (code == ((before >> r.field.lsb) & mask) || r.pins[code] == nullptr) continue;
        GpioPin& to = pin(r.pins[code]);
        if (&to != r.at) route(r, to, now());
    }
    terminal_->move_to(*usart1_rx_->at, *usart1_tx_->at);
}

void Board::reset_device(std::string_view cause, uint32_t csr_flag) {
    ++device_resets_;
    if (timeline_.wants("reset")) {
        // The record kept from reset to reset: its cause is copied only when it is another.
        TimelineRecord& r = kept().reset;
        if (r.fields.empty()) r.fields.emplace_back("cause", std::string());
        auto& text = std::get<std::string>(r.fields[0].value);
        if (text != cause) text.assign(cause);
        r.at = now();
        timeline_.add_kept(r);
    }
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
    const bool finished = host().call(code, &why);  // host() aborts on another back end
    if (!finished && why.kind == CpuStop::Kind::DeviceReset) after_device_reset(why);
    scheduler_.cancel(end_of_run_);
    if (cpu_->console_status() != nullptr) record_console();
    timeline_.flush();
    return finished;
}

}  // namespace sim
