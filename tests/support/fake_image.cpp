/*
 * Gives each exception number its own plain function, stamped from one template, which looks up
 * the test's body at run time through the current FakeImage. One must therefore be alive whenever
 * a handler runs. The register helpers set up and pend interrupts over the simulated bus.
 */
#include "fake_image.h"

#include <array>
#include <utility>

#include "core/regs_hooks.h"
#include "irq_list.h"

namespace test_support {

FakeImage* FakeImage::current = nullptr;

namespace {
template <int N>
void handler() {
    FakeImage* f = FakeImage::current;
    f->trace.push_back("+" + std::to_string(N));
    // An exception with no body set still leaves its entry and exit in the trace.
    if (f->bodies[N]) f->bodies[N]();
    f->trace.push_back("-" + std::to_string(N));
}

template <size_t... I>
constexpr std::array<firmware_handler, sizeof...(I)> make_table(std::index_sequence<I...>) {
    // Vector 0 holds the initial stack pointer on a Cortex-M, so it gets no handler.
    return {{(I == 0 ? nullptr : &handler<static_cast<int>(I)>)...}};
}

constexpr std::array<firmware_handler, VECTOR_COUNT> kVectors = make_table(std::make_index_sequence<VECTOR_COUNT>{});

void no_reset() {}
int no_main() { return 0; }
}  // namespace

FakeImage::FakeImage() : bodies(VECTOR_COUNT) {
    image_.name = "fake";
    image_.vectors = kVectors.data();
    image_.vector_count = VECTOR_COUNT;
    image_.reset_handler = &no_reset;
    image_.main = &no_main;
    current = this;
}

FakeImage::~FakeImage() { current = nullptr; }

void FakeImage::on(int exception, std::function<void()> body) { bodies[exception] = std::move(body); }

uint32_t fw_read(uint32_t address) { return sim_bus_read(address, 4); }
void fw_write(uint32_t address, uint32_t value) { sim_bus_write(address, value, 4); }
void fw_write8(uint32_t address, uint8_t value) { sim_bus_write(address, value, 1); }

namespace {
constexpr uint32_t kIser0 = 0xE000E100, kIspr0 = 0xE000E200, kIpr = 0xE000E400;
// One bit per IRQ, 32 to a word: IRQ 37 is bit 5 of the word at base + 4.
uint32_t irq_word(uint32_t base, int irq) { return base + 4u * static_cast<uint32_t>(irq / 32); }
}  // namespace

void enable_and_prioritise(int irq, uint8_t priority) {
    // Priority goes first, so an already pending IRQ cannot be taken at its old priority once
    // enabled.
    fw_write8(kIpr + static_cast<uint32_t>(irq), priority);
    fw_write(irq_word(kIser0, irq), 1u << (irq % 32));
}
void pend(int irq) { fw_write(irq_word(kIspr0, irq), 1u << (irq % 32)); }

}  // namespace test_support
