// The device windows: a window that something else has already mapped is reported, unless that
// mapping allows no access either (as AddressSanitizer's shadow gap over 0xE0000000 does).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/reserved_windows.h"

namespace {

// Maps [base, base + size) with prot unless something is there already; true when it did.
bool occupy(uintptr_t base, size_t size, int prot) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): mmap takes the fixed address as a pointer
    void* p = mmap(reinterpret_cast<void*>(base), size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
                   MAP_FIXED_NOREPLACE, -1, 0);
    return p != MAP_FAILED;
}

TEST(ReservedWindows, ATakenWindowIsReportedOnlyWhenItCanBeReached) {
    // The core's window taken without access (already so under AddressSanitizer), the
    // peripherals' window taken readable: only the second leaves a hole in the safety net.
    const bool core_mapped = occupy(0xE0000000u, 1u << 20, PROT_NONE);
    ASSERT_TRUE(core_mapped || errno == EEXIST);
    ASSERT_TRUE(occupy(0x40000000u, 64u << 20, PROT_READ));

    testing::internal::CaptureStderr();
    sim::reserve_device_windows();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not reserve 0x40000000 (errno 17)"), std::string::npos) << err;
    EXPECT_EQ(err.find("0xe0000000"), std::string::npos) << err;
    EXPECT_EQ(err.find("0x20000000"), std::string::npos) << err;
}

}  // namespace
