// The board view's channel between the simulation thread and the server's threads.
#include "web/channel.h"
#include "web/server.h"

#include <gtest/gtest.h>

#include <thread>

namespace servo_sim::web {
namespace {

using namespace std::chrono_literals;

TEST(WebChannel, APageGetsTheSnapshotThenEveryBatchInOrder) {
    Channel channel;
    channel.publish("a;", "state after a;");
    // Subscribing hands over the latest full state and, in next, the position from which later
    // reads carry on.
    Channel::Read r = channel.subscribe();
    EXPECT_EQ(r.data, "state after a;");
    channel.publish("b;", "state after b;");
    channel.publish("c;", "state after c;");
    // A zero timeout makes the read a poll. Batches b and c come joined in one string, and neither
    // the subscription nor the read repeats batch a.
    r = channel.read(r.next, 0ms);
    EXPECT_EQ(r.data, "b;c;");
    EXPECT_FALSE(r.closed);
    EXPECT_EQ(channel.read(r.next, 0ms).data, "");  // nothing new: a keep-alive is due
}

TEST(WebChannel, APageThatFellBehindStartsAgainFromTheSnapshot) {
    Channel channel;
    const Channel::Read start = channel.subscribe();
    // Batches 0 to kBatchesKept + 4 are five more than the channel keeps, so the one at start.next
    // has been dropped. The read must then give the newest state, not the surviving batches with a
    // gap before them.
    for (size_t i = 0; i < Channel::kBatchesKept + 5; ++i)
        channel.publish("batch" + std::to_string(i) + ";", "state " + std::to_string(i));
    Channel::Read r = channel.read(start.next, 0ms);
    EXPECT_EQ(r.data, "state " + std::to_string(Channel::kBatchesKept + 4));
    channel.publish("next;", "state next");
    // The position returned with that snapshot is good for batches again.
    EXPECT_EQ(channel.read(r.next, 0ms).data, "next;");
}

TEST(WebChannel, AWaitingPageWakesOnABatchAndOnClose) {
    Channel channel;
    // Taken before the thread starts, so "x;" counts as new even if it is published before the
    // read begins.
    const uint64_t from = channel.subscribe().next;
    std::thread publisher([&] {
        std::this_thread::sleep_for(20ms);
        channel.publish("x;", "s");
        std::this_thread::sleep_for(20ms);
        channel.close();
    });
    // The 60 s is only a ceiling: the publisher acts after about 20 ms, and the read should return
    // then.
    Channel::Read r = channel.read(from, 60s);
    EXPECT_EQ(r.data, "x;");
    r = channel.read(r.next, 60s);
    EXPECT_TRUE(r.closed);
    publisher.join();
}

TEST(WebChannel, CommandsComeOutInOrderAndAFullQueueRefusesMore) {
    Channel channel;
    for (size_t i = 0; i < Channel::kCommandsQueued; ++i)
        ASSERT_TRUE(channel.post({Command::Kind::Type, std::to_string(i)}));
    // Even Stop is refused by a full queue, and the refused command must not displace a queued
    // one, as the next loop checks.
    EXPECT_FALSE(channel.post({Command::Kind::Stop, {}}));
    for (size_t i = 0; i < Channel::kCommandsQueued; ++i) EXPECT_EQ(channel.next_command()->text, std::to_string(i));
    EXPECT_FALSE(channel.next_command());
    // A queued command ends the simulation thread's wait for wall time.
    std::thread page([&] {
        std::this_thread::sleep_for(20ms);
        channel.post({Command::Kind::Pause, {}});
    });
    channel.wait_for_command(Channel::Clock::now() + 60s);
    EXPECT_EQ(channel.next_command()->kind, Command::Kind::Pause);
    page.join();
}

TEST(WebServerCommands, OnlyWellFormedRequestsBecomeCommands) {
    EXPECT_EQ(parse_key_command("PA13", "down")->kind, Command::Kind::KeyDown);
    EXPECT_EQ(parse_key_command("PA0", "up")->text, "PA0");
    // The speed "max" is carried as 0.0.
    EXPECT_EQ(parse_control_command("speed", "max")->speed, 0.0);
    EXPECT_EQ(parse_control_command("speed", "10")->speed, 10.0);
    // The first element fixes the pair type, and the bare braces convert to it.
    for (const auto& [name, state] : {std::pair{"PA1", "down"}, {"PA0", ""}, {"", "up"}, {"pa0", "down"}})
        EXPECT_FALSE(parse_key_command(name, state)) << name << " " << state;
    for (const auto& [what, speed] : {std::pair{"speed", "2"}, {"speed", ""}, {"reset", ""}, {"", ""}})
        EXPECT_FALSE(parse_control_command(what, speed)) << what << " " << speed;
}

}  // namespace
}  // namespace servo_sim::web
