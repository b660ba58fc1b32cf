/*
 * Turns questionable register accesses into records, stamps and stores them, and formats them as
 * text. The Peripheral helpers add the model's base and name before passing a record to the
 * Diagnostics that Bus::attach gave them; without one they stay silent.
 */
#include <cinttypes>
#include <cstdio>

#include "peripheral.h"

namespace sim {

std::string AccessReport::describe() const {
    char text[160];
    const char* what = kind == Kind::Unmodelled ? "unmodelled register"
                       : kind == Kind::ClockOff       ? "clock off, access ignored"
                       : kind == Kind::WriteProtected ? "write-protected, write ignored"
                                                      : "reserved bits written";
    std::snprintf(text, sizeof text, "%s: %s of %" PRIu32 " byte%s at 0x%08" PRIX32 " (value 0x%" PRIX32 ") at %s",
                  what, write ? "write" : "read", size, size == 1 ? "" : "s", address, value,
                  format_time(at).c_str());
    // The detail is appended outside the fixed buffer, so a long one is not cut at 160 characters.
    std::string out = text;
    if (!detail.empty()) out += " [" + detail + "]";
    return out;
}

void Diagnostics::report(AccessReport r) {
    // Callers pass 0 as the time; it stays 0 when no clock is set.
    if (now_ != nullptr) r.at = *now_;
    // Must come before the move below, which may empty the record's detail.
    if (echo_) std::fprintf(stderr, "servo-sim: %s\n", r.describe().c_str());
    reports_.push_back(std::move(r));
}

std::vector<AccessReport> Diagnostics::unmodelled() const {
    std::vector<AccessReport> out;
    for (const auto& r : reports_)
        if (r.kind == AccessReport::Kind::Unmodelled) out.push_back(r);
    return out;
}

// The constant 0 lets a model's read return this call directly as its result.
uint32_t Peripheral::unmodelled(uint32_t offset, uint32_t size, bool write, uint32_t value, const std::string& what) {
    if (diagnostics_ != nullptr)
        diagnostics_->report(AccessReport{AccessReport::Kind::Unmodelled, write, base_ + offset, size, value, 0,
                                          what.empty() ? name_ : name_ + " " + what});
    return 0;
}

// Recorded as a write in every case, with the offset turned into a full bus address.
void Peripheral::reserved(uint32_t offset, uint32_t size, uint32_t value, const std::string& what) {
    if (diagnostics_ != nullptr)
        diagnostics_->report(
            AccessReport{AccessReport::Kind::Reserved, true, base_ + offset, size, value, 0, name_ + " " + what});
}

// Only records the attempt; leaving the register unchanged is up to the calling model.
void Peripheral::write_protected(uint32_t offset, uint32_t size, uint32_t value, const std::string& what) {
    if (diagnostics_ != nullptr)
        diagnostics_->report(
            AccessReport{AccessReport::Kind::WriteProtected, true, base_ + offset, size, value, 0, name_ + " " + what});
}

}  // namespace sim
