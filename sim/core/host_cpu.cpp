#include "host_cpu.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "core/firmware_image.h"
#include "core/records.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_CONTEXT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_CONTEXT_ASAN 1
#endif
#endif
#if defined(SIM_CONTEXT_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__x86_64__)
// The switch into the firmware context and out of it. Entering saves the registers the ABI
// asks a callee to keep, leaves the host's stack pointer in *host_sp and calls entry(arg) on the
// stack of `size` bytes at `bottom`; leaving goes back to that stack pointer and returns from the
// entering call. Nothing ever returns into a context that was left, so leaving saves nothing.
extern "C" void sim_context_enter(void** host_sp, void* bottom, size_t size, void (*entry)(void*), void* arg);
extern "C" [[noreturn]] void sim_context_leave(void* host_sp);
asm(R"(
    .text
    .p2align 4
    .globl sim_context_enter
    .hidden sim_context_enter
    .type sim_context_enter, @function
sim_context_enter:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    leaq (%rsi,%rdx), %rsp
    movq %r8, %rdi
    xorl %ebp, %ebp
    callq *%rcx
    ud2
    .size sim_context_enter, .-sim_context_enter

    .p2align 4
    .globl sim_context_leave
    .hidden sim_context_leave
    .type sim_context_leave, @function
sim_context_leave:
    movq %rdi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    retq
    .size sim_context_leave, .-sim_context_leave
)");
#else
#include <ucontext.h>
// Elsewhere the C library's contexts do the same, at the cost of a signal mask each way.
namespace {
thread_local ucontext_t host_context;
thread_local ucontext_t firmware_context;
thread_local void (*context_entry)(void*);
thread_local void* context_arg;
void context_trampoline() { context_entry(context_arg); }
}  // namespace
extern "C" void sim_context_enter(void**, void* bottom, size_t size, void (*entry)(void*), void* arg) {
    getcontext(&firmware_context);
    firmware_context.uc_stack.ss_sp = bottom;
    firmware_context.uc_stack.ss_size = size;
    firmware_context.uc_link = nullptr;
    context_entry = entry;
    context_arg = arg;
    makecontext(&firmware_context, context_trampoline, 0);
    swapcontext(&host_context, &firmware_context);
}
extern "C" [[noreturn]] void sim_context_leave(void*) {
    setcontext(&host_context);
    std::abort();
}
#endif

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
    if (image_ != nullptr) load_image_ = &load_image(*image_);
    nvic_.hold_attention(&scheduler_);
}

void HostCpu::restore_memory() {
    if (image_ == nullptr) return;
    const auto& data = *load_image_;
    if (!data.empty()) std::memcpy(image_->data_begin, data.data(), data.size());
    if (image_->bss_begin != nullptr)
        std::memset(image_->bss_begin, 0, static_cast<size_t>(image_->bss_end - image_->bss_begin));
}

const unsigned char* HostCpu::console_status() const { return image_ != nullptr ? image_->console_status : nullptr; }
const unsigned char* HostCpu::console_line() const { return image_ != nullptr ? image_->console_line : nullptr; }

namespace {
// Room for the firmware, the simulator's frames under its accesses and a test's probes, with a
// sanitizer's redzones; only the pages touched are ever backed.
constexpr size_t kContextStackSize = size_t{8} << 20;
}  // namespace

HostCpu::~HostCpu() {
    nvic_.hold_attention(nullptr);
    scheduler_.hold(Scheduler::kHoldCharge, false);
    if (context_.map != nullptr) munmap(context_.map, context_.map_size);
}

CpuStop HostCpu::run_from_reset() {
    if (context_.running) {
        std::fprintf(stderr, "servo-sim: a run from reset started inside another\n");
        std::abort();
    }
    if (context_.map == nullptr) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        context_.map_size = kContextStackSize + page;
        void* map = mmap(nullptr, context_.map_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED) {
            std::perror("servo-sim: the firmware's stack");
            std::abort();
        }
        context_.map = static_cast<unsigned char*>(map);
        mprotect(context_.map, page, PROT_NONE);  // an overflow faults instead of writing on
    }
    unsigned char* const bottom = context_.map + (context_.map_size - kContextStackSize);
    stopped_by_ = CpuStop{};
    escaped_ = nullptr;
    const int outer_calls = std::exchange(calls_, 0);
    context_.running = true;
#if defined(SIM_CONTEXT_ASAN)
    // The frames left on it last time never returned to take their redzones away.
    __asan_unpoison_memory_region(bottom, kContextStackSize);
    __sanitizer_start_switch_fiber(&context_.host_fake_stack, bottom, kContextStackSize);
#endif
    sim_context_enter(&context_.host_sp, bottom, kContextStackSize, &HostCpu::context_main, this);
#if defined(SIM_CONTEXT_ASAN)
    __sanitizer_finish_switch_fiber(context_.host_fake_stack, nullptr, nullptr);
#endif
    context_.running = false;
    calls_ = outer_calls;
    // What the returns of the handlers left on the context would have done.
    while (!stack_.empty()) {
        nvic_.deactivate(stack_.back());
        stack_.pop_back();
    }
    if (escaped_) std::rethrow_exception(std::exchange(escaped_, nullptr));
    return stopped_by_;
}

void HostCpu::context_main(void* self) {
    auto& cpu = *static_cast<HostCpu*>(self);
#if defined(SIM_CONTEXT_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &cpu.context_.host_bottom, &cpu.context_.host_size);
#endif
    try {
        cpu.image_->reset_handler();
        cpu.endless_loop("Reset_Handler (returned)");
    } catch (...) {
        // A test's probe that throws, say: it goes on to the host's side of the run.
        cpu.escaped_ = std::current_exception();
    }
    cpu.leave_context();
}

void HostCpu::leave_context() const {
#if defined(SIM_CONTEXT_ASAN)
    __sanitizer_start_switch_fiber(nullptr, context_.host_bottom, context_.host_size);
#endif
    sim_context_leave(context_.host_sp);
}

bool HostCpu::call(const std::function<void()>& code, CpuStop* why) {
    ++calls_;
    struct Count {
        int& calls;
        ~Count() { --calls; }
    } count{calls_};
    try {
        code();
        return true;
    } catch (const Unwinding& u) {
        *why = u.why;
        return false;
    }
}

void HostCpu::stop(const CpuStop& why) {
    if (calls_ > 0 || !context_.running) throw Unwinding{why};
    stopped_by_ = why;
    leave_context();
}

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

void HostCpu::update_access_ticks() {
    hclk_period_ = hclk().whole_period();
    access_ticks_ = hclk_period_ * cycles_per_access_;
    scheduler_.hold(Scheduler::kHoldCharge, access_ticks_ == 0);
}

void HostCpu::warn(const std::string& what) {
    if (timeline_ != nullptr)
        timeline_->add({scheduler_.now(), "warning", {{"what", what}}});
    else
        std::fprintf(stderr, "servo-sim: %s\n", what.c_str());
}

void HostCpu::charge_cycles(uint32_t cycles) { scheduler_.advance_by(charge_.ticks_for(cycles)); }

void HostCpu::attend() {
    if (access_ticks_ == 0) charge_cycles(cycles_per_access_);
    scheduler_.run_due();
    if (nvic_.maybe_pending()) take_interrupts();
}

uint32_t HostCpu::attended_read(uint32_t address, uint32_t size, HostCpu& cpu) {
    cpu.attend();
    return cpu.noted_read(address, cpu.bus_.read(address, size));
}

void HostCpu::attended_write(uint32_t address, uint32_t value, uint32_t size, HostCpu& cpu) {
    cpu.attend();
    cpu.repeats_ = 0;
    cpu.bus_.write(address, value, size);
}

uint32_t HostCpu::routed_read(uint32_t address, uint32_t size, HostCpu& cpu) {
    return cpu.noted_read(address, cpu.bus_.routed_read(address, size));
}

uint32_t HostCpu::read_again(uint32_t address, uint32_t value, HostCpu& cpu) {
    if (cpu.poll_to_skip(address, value)) cpu.skip_poll(address);
    return value;
}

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
    // fires, so jump to that moment instead of spinning through it. A register of a model owning
    // its page (SysTick's, say) is asked directly, without the bus's look-up.
    uint32_t offset = 0;
    Peripheral* const owner = bus_.page_model(address, &offset);
    const Ticks until = owner != nullptr ? owner->stable_until(offset) : bus_.stable_until(address);
    if (!skip_poll_at_once(until)) skip_poll_through_events(address, owner, offset, until, 0);
}

uint32_t HostCpu::skip_poll_through_events(uint32_t address, Peripheral* owner, uint32_t offset, Ticks until,
                                           uint32_t value) {
    // An event that leaves the register as it was and asks nothing of the core (a timer edge on
    // a pin, say) is run here, and the jump goes on: the loop would only read the same value
    // again. Where the model keeps a generation count, an event that did not move it left both
    // answers as they were.
    const Peripheral* model = owner != nullptr ? owner : bus_.find(address);
    const uint64_t* generation = model != nullptr ? model->poll_generation() : nullptr;
    for (;;) {
        if (until == Peripheral::kNoSkip) {
            poll_runs_until_ = scheduler_.next_time();
            return value;
        }
        const uint64_t seen = generation != nullptr ? *generation : 0;
        for (;;) {
            const Ticks target = std::min(until, scheduler_.next_time());
            if (target == kNever || target <= scheduler_.now()) return value;
            scheduler_.advance_to(target);
            if (target == until) return value;
            scheduler_.run_due();
            if (nvic_.maybe_pending()) return value;
            if (generation == nullptr || *generation != seen) break;
        }
        if (bus_.peek(address) != last_read_value_) return value;
        until = owner != nullptr ? owner->stable_until(offset) : bus_.stable_until(address);
    }
}

void HostCpu::endless_loop(const char* where) {
    stuck_in_ = where;
    for (;;) {
        // A request already pending when the core arrives here is taken at once.
        take_interrupts();
        // A handler's return clears it.
        if (stuck_in_.empty()) stuck_in_ = where;
        // Nothing runs in this context; time goes straight to the next event.
        const Ticks next = scheduler_.next_time();
        if (next == kNever) stop(CpuStop{});
        scheduler_.advance_to(next);
        scheduler_.run_due();
        repeats_ = 0;
    }
}

}  // namespace sim
