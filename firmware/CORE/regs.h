// Register access layer: the one seam between the board build and the host build.
//
// Board build: a register is a volatile integer of its width, so `TIM3->CCR2 = v` is one store.
// Host build (SERVO_HOST): a register is a proxy of the same size whose operators call the
// simulated bus with the register's own address. Register blocks sit at the chip's addresses in
// both builds; on the host that memory is reserved and inaccessible, so only the proxy's operators
// may touch it. A compound assignment is a read followed by a write, as on the chip.
#ifndef SERVO_CORE_REGS_H
#define SERVO_CORE_REGS_H

#include <stdint.h>

#if defined(SERVO_HOST)

extern "C" uint32_t sim_bus_read(uint32_t address, uint32_t size);
extern "C" void sim_bus_write(uint32_t address, uint32_t value, uint32_t size);
extern "C" [[noreturn]] void sim_endless_loop(const char* where);
extern "C" void sim_core_cycles(uint32_t cycles);

template <typename T>
class HostRegister {
public:
    HostRegister() = delete;
    HostRegister(const HostRegister&) = delete;

    operator T() const { return static_cast<T>(sim_bus_read(address(), sizeof(T))); }

    HostRegister& operator=(T value) {
        sim_bus_write(address(), value, sizeof(T));
        return *this;
    }
    HostRegister& operator=(const HostRegister& other) {
        *this = static_cast<T>(other);
        return *this;
    }
    HostRegister& operator|=(T v) { return *this = static_cast<T>(static_cast<T>(*this) | v); }
    HostRegister& operator&=(T v) { return *this = static_cast<T>(static_cast<T>(*this) & v); }
    HostRegister& operator^=(T v) { return *this = static_cast<T>(static_cast<T>(*this) ^ v); }
    HostRegister& operator+=(T v) { return *this = static_cast<T>(static_cast<T>(*this) + v); }
    HostRegister& operator-=(T v) { return *this = static_cast<T>(static_cast<T>(*this) - v); }

private:
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
    T width_;  // never accessed: gives the proxy the register's size and alignment
};

typedef HostRegister<uint32_t> reg32_t;
typedef HostRegister<uint16_t> reg16_t;
typedef HostRegister<uint8_t> reg8_t;
typedef const HostRegister<uint32_t> reg32_ro_t;

// An endless loop lets virtual time run on: peripherals keep working and higher-priority
// interrupts still preempt it, until the run ends.
#define ENDLESS_LOOP() sim_endless_loop(__func__)

// The host build runs the code between register accesses natively, at no cost in virtual time,
// and charges each access a fixed number of cycles. Where the time of a stretch of code is its
// purpose (a wait counted in passes), this charges the cycles the core spends on it beyond that.
#define CORE_CYCLES(cycles) sim_core_cycles(cycles)

#else

typedef volatile uint32_t reg32_t;
typedef volatile uint16_t reg16_t;
typedef volatile uint8_t reg8_t;
typedef const volatile uint32_t reg32_ro_t;

#define ENDLESS_LOOP() \
    for (;;) {         \
    }

#define CORE_CYCLES(cycles) ((void)0)

#endif

static_assert(sizeof(reg32_t) == 4 && sizeof(reg16_t) == 2 && sizeof(reg8_t) == 1,
              "a register proxy must have its register's size");

// A register block at a fixed device address, usable in both builds.
// NOLINTNEXTLINE(bugprone-macro-parentheses): `type` is a type name, which cannot be parenthesised
#define DEVICE_BLOCK(type, address) (reinterpret_cast<type*>(static_cast<uintptr_t>(address)))

#endif
