#include "host_cpu.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/firmware_image.h"
#include "core/records.h"

namespace sim {

namespace {
std::string hex32(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08" PRIX32, v);
    return text;
}

// The pristine load image of each firmware image's initialised data, taken before any of its
// code ran.
const std::vector<unsigned char>& load_image(const firmware_image& image) {
    static std::map<const firmware_image*, std::vector<unsigned char>> snapshots;
    auto it = snapshots.find(&image);
    if (it == snapshots.end())
        it = snapshots.emplace(&image, std::vector<unsigned char>(image.data_begin, image.data_end)).first;
    return it->second;
}
}  // namespace

HostCpu::HostCpu(Scheduler& scheduler, Bus& bus, Nvic& nvic, Scb& scb, const firmware_image* image,
                 Timeline* timeline)
    : scheduler_(scheduler), bus_(bus), nvic_(nvic), scb_(scb), image_(image), timeline_(timeline) {
    update_access_ticks();
    scb_.active_exception = [this] { return active_exception(); };
    scb_.vtor_written.connect([this](uint32_t table) {
        if (!usable_vector_table(table))
            warn("VTOR 0x" + hex32(table) +
                 ": the host back end cannot use a vector table other than the image's own at 0x08000000; "
                 "the next exception ends the run");
    });
    if (image_ != nullptr) load_image(*image_);
}

void HostCpu::restore_memory() {
    if (image_ == nullptr) return;
    const auto& data = load_image(*image_);
    if (!data.empty()) std::memcpy(image_->data_begin, data.data(), data.size());
    if (image_->bss_begin != nullptr)
        std::memset(image_->bss_begin, 0, static_cast<size_t>(image_->bss_end - image_->bss_begin));
}

const unsigned char* HostCpu::console_status() const { return image_ != nullptr ? image_->console_status : nullptr; }
const unsigned char* HostCpu::console_line() const { return image_ != nullptr ? image_->console_line : nullptr; }

CpuStop HostCpu::run_from_reset() {
    CpuStop why;
    if (call([this] {
            image_->reset_handler();
            endless_loop("Reset_Handler (returned)");
        }, &why))
        why = CpuStop{};
    return why;
}

bool HostCpu::call(const std::function<void()>& code, CpuStop* why) {
    try {
        code();
        return true;
    } catch (const Unwinding& u) {
        *why = u.why;
        return false;
    }
}

void HostCpu::stop(const CpuStop& why) { throw Unwinding{why}; }

void HostCpu::start_firmware() {
    restore_memory();
    if (on_main_entry) on_main_entry();
    image_->main();
    endless_loop("main (returned)");
}

void HostCpu::set_hclk(const ClockRate& hclk) {
    charge_.set_rate(hclk);
    update_access_ticks();
}

void HostCpu::set_flash_timing(const FlashTiming& timing) {
    cycles_per_access_ = timing.cycles_per_access;
    update_access_ticks();
}

void HostCpu::update_access_ticks() { access_ticks_ = hclk().whole_period() * cycles_per_access_; }

void HostCpu::warn(const std::string& what) {
    if (timeline_ != nullptr)
        timeline_->add({scheduler_.now(), "warning", {{"what", what}}});
    else
        std::fprintf(stderr, "servo-sim: %s\n", what.c_str());
}

void HostCpu::charge_cycles(uint32_t cycles) { scheduler_.advance_by(charge_.ticks_for(cycles)); }

void HostCpu::reset() {
    stack_.clear();
    stuck_in_.clear();
    repeats_ = 0;
}

int HostCpu::running_group_priority() const {
    int running = Nvic::kThreadPriority;
    for (int e : stack_) running = std::min(running, nvic_.group_priority(e));
    return running;
}

void HostCpu::take_interrupts() {
    if (!nvic_.maybe_pending()) return;
    for (;;) {
        const int e = nvic_.next_to_take(running_group_priority());
        if (e == 0) return;
        enter(e);
    }
}

void HostCpu::enter(int exception) {
    const firmware_handler* table = image_ != nullptr ? image_->vectors : nullptr;
    const uint32_t vtor = scb_.vtor();
    if (table == nullptr || !usable_vector_table(vtor)) {
        warn("exception " + std::to_string(exception) + " with no vector table the host can use at VTOR 0x" +
             hex32(vtor) + ": the run ends");
        stop(CpuStop{});
    }
    firmware_handler handler = static_cast<unsigned>(exception) < image_->vector_count ? table[exception] : nullptr;
    nvic_.activate(exception);
    stack_.push_back(exception);
    ++exceptions_taken_;
    repeats_ = 0;
    charge_cycles(kEntryCycles);
    struct Unwind {  // an exception unwinding the handler leaves the stack consistent
        HostCpu& cpu;
        int exception;
        bool done = false;
        ~Unwind() {
            if (!done && !cpu.stack_.empty()) {
                cpu.stack_.pop_back();
                cpu.nvic_.deactivate(exception);
            }
        }
    } unwind{*this, exception};
    if (handler == nullptr) {
        // A zero entry: the core would fetch from address 0 and fault.
        endless_loop("HardFault (empty vector)");
    }
    handler();
    scheduler_.run_due();
    charge_cycles(kReturnCycles);
    stack_.pop_back();
    nvic_.deactivate(exception);
    // cppcheck-suppress unreadVariable ; read by the guard's destructor, which cppcheck does not follow
    unwind.done = true;
    repeats_ = 0;
    stuck_in_.clear();
    if (on_exception_return) on_exception_return();
}

void HostCpu::skip_poll(uint32_t address) {
    // Nothing can change what the loop reads before the register itself does or an event
    // fires, so jump to that moment instead of spinning through it. An event that leaves the
    // register as it was and asks nothing of the core (a timer edge on a pin, say) is run here,
    // and the jump goes on: the loop would only read the same value again.
    for (;;) {
        const Ticks until = bus_.stable_until(address);
        if (until == Peripheral::kNoSkip) {
            poll_runs_until_ = scheduler_.next_time();
            return;
        }
        const Ticks next = scheduler_.next_time();
        const Ticks target = std::min(until, next);
        if (target == kNever || target <= scheduler_.now()) return;
        scheduler_.advance_to(target);
        if (target == until) return;
        scheduler_.run_due();
        if (nvic_.maybe_pending() || bus_.peek(address) != last_read_value_) return;
    }
}

void HostCpu::endless_loop(const char* where) {
    stuck_in_ = where;
    for (;;) {
        // A request already pending when the core arrives here is taken at once.
        take_interrupts();
        stuck_in_ = where;
        // Nothing runs in this context; time goes straight to the next event.
        const Ticks next = scheduler_.next_time();
        if (next == kNever) stop(CpuStop{});
        scheduler_.advance_to(next);
        scheduler_.run_due();
        repeats_ = 0;
    }
}

}  // namespace sim
