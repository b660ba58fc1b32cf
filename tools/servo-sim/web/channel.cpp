/*
 * Passes commands from the web threads to the simulation thread and batches back, all under one
 * mutex. Batches have running numbers and first_ is that of the oldest kept, so a reader needs
 * only the next number it wants. Notifying follows unlocking, so a woken thread need not wait for
 * the notifier's lock.
 */
#include "web/channel.h"

namespace servo_sim::web {

void Channel::publish(std::string batch, std::string snapshot) {
    {
        const std::lock_guard lock(mutex_);
        batches_.push_back(std::move(batch));
        // After 70 publishes first_ is 6 and batches 6 to 69 remain.
        if (batches_.size() > kBatchesKept) {
            batches_.pop_front();
            ++first_;
        }
        snapshot_ = std::move(snapshot);
    }
    batch_ready_.notify_all();
}

std::optional<Command> Channel::next_command() {
    const std::lock_guard lock(mutex_);
    if (commands_.empty()) return std::nullopt;
    Command c = std::move(commands_.front());
    commands_.pop_front();
    return c;
}

void Channel::wait_for_command(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    command_ready_.wait_until(lock, until, [this] { return !commands_.empty(); });
}

void Channel::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    batch_ready_.notify_all();
}

bool Channel::post(Command command) {
    {
        const std::lock_guard lock(mutex_);
        if (commands_.size() >= kCommandsQueued) return false;
        commands_.push_back(std::move(command));
    }
    command_ready_.notify_one();
    return true;
}

Channel::Read Channel::subscribe() {
    const std::lock_guard lock(mutex_);
    // Snapshot and next number are taken under one lock, so no batch is missed or repeated between
    // them.
    return {snapshot_, first_ + batches_.size(), closed_};
}

Channel::Read Channel::read(uint64_t from, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    batch_ready_.wait_for(lock, timeout, [&] { return closed_ || first_ + batches_.size() > from; });
    const uint64_t end = first_ + batches_.size();
    if (from < first_) return {snapshot_, end, closed_};
    Read r{{}, end, closed_};
    for (uint64_t i = from; i < end; ++i) r.data += batches_[i - first_];
    return r;
}

}  // namespace servo_sim::web
