// A firmware image made of test code: a vector table whose handlers run whatever the test sets,
// for exercising the core (preemption, nesting, bit-band races) without the real firmware.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/firmware_image.h"

namespace test_support {

class FakeImage {
public:
    FakeImage();
    ~FakeImage();
    const firmware_image& image() const { return image_; }

    // What the handler of exception number `exception` does (16 + n for IRQ n).
    void on(int exception, std::function<void()> body);
    // Entries and exits of handlers, in order: "+29" entering TIM3's, "-29" leaving it.
    std::vector<std::string> trace;

    static FakeImage* current;
    std::vector<std::function<void()>> bodies;

private:
    firmware_image image_{};
};

// Register accesses as the firmware makes them, each an access point.
uint32_t fw_read(uint32_t address);
void fw_write(uint32_t address, uint32_t value);
void fw_write8(uint32_t address, uint8_t value);
// IRQ n set up as the firmware does it: its priority byte (IPRn), then its enable bit (ISERn);
// and the request pended by software (ISPRn).
void enable_and_prioritise(int irq, uint8_t priority);
void pend(int irq);

}  // namespace test_support
