// The core of the simulated board as the board, the models and the tools see it, whichever back
// end executes the firmware: the host back end (the firmware compiled for the host, seen at its
// bus accesses; host_cpu.h) or the ARM back end (the real Thumb-2 image, instruction by
// instruction; sim/arm). The NVIC model decides what is pending and at which priority; the back
// end takes it, charges the time the core spends and reports where it is stuck.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bus.h"
#include "nvic.h"
#include "records.h"
#include "scheduler.h"

namespace sim {

// What a back end is wired to: the board's models and its timeline.
struct CpuWiring {
    Scheduler& scheduler;
    // cppcheck-suppress unusedStructMember ; read by the back ends' factories in other units
    Bus& bus;
    Nvic& nvic;
    Scb& scb;
    Timeline& timeline;
};

// Why a run from reset came back.
struct CpuStop {
    enum class Kind { RunEnded, DeviceReset, Fault };
    Kind kind = Kind::RunEnded;
    uint32_t csr_flag = 0;  // of a device reset: its cause's RCC CSR flag
};

// How the flash interface's settings slow the core down (FLASH_ACR and the host's per-access
// abstraction of it).
struct FlashTiming {
    uint32_t wait_states = 0;
    bool prefetch = true;
    uint32_t cycles_per_access = 4;  // HCLK cycles of one bus access on the host back end
};

class Cpu {
public:
    virtual ~Cpu() = default;
    Cpu() = default;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Runs the image from the reset vector until the run ends, the device is reset or the core
    // locks up on a fault it cannot handle, and says which. The models are reset beforehand.
    virtual CpuStop run_from_reset() = 0;
    // Called from an event or a model during a run: the run ends, or the device resets, after
    // the access or instruction in progress. The host back end leaves the firmware's context
    // (nothing on it is unwound: see HostCpu::stop); the ARM back end stops the emulator. Either
    // way run_from_reset() then returns `why`.
    virtual void stop(const CpuStop& why) = 0;
    // Core reset: thread mode, nothing active, nothing stuck.
    virtual void reset() = 0;

    virtual void set_hclk(const ClockRate& hclk) = 0;
    virtual const ClockRate& hclk() const = 0;
    virtual void set_flash_timing(const FlashTiming& timing) = 0;

    virtual uint64_t exceptions_taken() const = 0;
    // The exception the core is handling (ICSR VECTACTIVE), 0 in thread mode.
    virtual int active_exception() const = 0;
    // Where the core sits in an endless loop, empty while it runs.
    virtual const std::string& stuck_in() const = 0;

    // The serial console's receive state (USART_RX_STA) and its 64-byte line (USART_RX_BUF) as
    // they are in the running image's memory; null when the image has no console.
    virtual const unsigned char* console_status() const = 0;
    virtual const unsigned char* console_line() const = 0;

    // Runs after every exception return, once the exception is no longer active: where the
    // board looks at what handlers changed in the firmware's memory.
    std::function<void()> on_exception_return;
    // Runs when the image's start-up enters main, with its RAM initialised.
    std::function<void()> on_main_entry;
};

// Makes the back end a board runs on, once the board's models exist.
using CpuFactory = std::function<std::unique_ptr<Cpu>(const CpuWiring&)>;

}  // namespace sim
