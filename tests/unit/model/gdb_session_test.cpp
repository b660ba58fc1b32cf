// The gdb stub's commands against a stand-in core: registers, memory, break- and watchpoints,
// stepping and continuing in slices, Ctrl-C, monitor commands, acknowledgements and the end of
// a session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/packet.h"
#include "debug/session.h"
#include "debug/target_description.h"
#include "support/fake_gdb_target.h"

namespace {

using gdb::Incoming;
using test::FakeGdbTarget;

class GdbSession : public testing::Test {
protected:
    // Sends raw bytes and returns what the stub sent back, split into items.
    std::vector<Incoming> exchange_raw(const std::string& bytes) {
        session.receive(bytes);
        from_stub.feed(session.take_output());
        std::vector<Incoming> items;
        while (auto item = from_stub.next()) items.push_back(*item);
        return items;
    }
    // Sends one packet and returns the stub's packets (acks and O packets left out), expecting
    // the packet to have been acknowledged while acknowledgements are on.
    std::vector<std::string> send(const std::string& payload) {
        std::vector<std::string> packets;
        bool acked = false;
        for (const auto& item : exchange_raw(gdb::frame(payload))) {
            if (item.kind == Incoming::Kind::Ack) acked = true;
            if (item.kind != Incoming::Kind::Packet) continue;
            if (is_console(item.payload)) console += decode(item.payload);
            else packets.push_back(item.payload);
        }
        EXPECT_EQ(acked, acks_expected) << payload;
        return packets;
    }
    // One packet, one reply.
    std::string ask(const std::string& payload) {
        const auto replies = send(payload);
        EXPECT_EQ(replies.size(), 1u) << payload;
        return replies.empty() ? "<none>" : replies[0];
    }
    // Runs the core as the debugger asked, as a back end does (slices, a halt on Ctrl-C), and
    // returns the stop reply.
    std::string run_to_stop(int max_slices = 100) {
        if (const auto resume = session.take_resume()) {
            if (*resume == gdb::Session::Resume::Step) {
                session.stopped(target.step());
            } else if (*resume == gdb::Session::Resume::Reset) {
                target.reset();
                session.stopped({gdb::StopReason::Kind::Step, gdb::WatchKind::Write, 0, {}});
            } else {
                for (int i = 0; i < max_slices; ++i) {
                    const gdb::StopReason stop = target.run_slice();
                    if (stop.kind != gdb::StopReason::Kind::None) {
                        session.stopped(stop);
                        break;
                    }
                }
            }
        }
        from_stub.feed(session.take_output());
        std::string reply = "<still running>";
        while (auto item = from_stub.next())
            if (item->kind == Incoming::Kind::Packet) {
                if (is_console(item->payload)) console += decode(item->payload);
                else reply = item->payload;
            }
        return reply;
    }
    std::string step(const std::string& packet) {
        EXPECT_TRUE(send(packet).empty()) << packet;
        return run_to_stop();
    }
    // O and hex digits: text for the debugger's console ("OK" is a reply).
    static bool is_console(const std::string& payload) { return payload.size() > 1 && payload[0] == 'O' && payload != "OK"; }
    static std::string decode(const std::string& o_packet) {
        const auto bytes = gdb::from_hex(o_packet.substr(1));
        return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad hex>";
    }

    FakeGdbTarget target;
    std::vector<std::string> log;
    gdb::Session session{target, [this](const std::string& m) { log.push_back(m); }};
    gdb::Framer from_stub{1 << 20};
    bool acks_expected = true;
    std::string console;
};

TEST_F(GdbSession, AdvertisesItsFeaturesAndServesTheTargetDescriptionInChunks) {
    const std::string supported = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
    for (const char* feature : {"PacketSize=4000", "qXfer:features:read+", "QStartNoAckMode+"})
        EXPECT_NE(supported.find(feature), std::string::npos) << feature;

    std::string xml;
    for (;;) {
        char request[64];
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,80", xml.size());
        const std::string chunk = ask(request);
        ASSERT_FALSE(chunk.empty());
        ASSERT_TRUE(chunk[0] == 'm' || chunk[0] == 'l') << chunk;
        xml += chunk.substr(1);
        if (chunk[0] == 'l') break;
    }
    EXPECT_EQ(xml, gdb::target_xml());
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,80"), "E00");
}

TEST_F(GdbSession, ReadsAndWritesRegistersInTargetOrder) {
    const std::string all = ask("g");
    ASSERT_EQ(all.size(), static_cast<size_t>(gdb::kRegisterCount) * 8);
    EXPECT_EQ(all.substr(size_t{15} * 8, 8), gdb::word_hex(FakeGdbTarget::kResetPc));
    EXPECT_EQ(all.substr(size_t{16} * 8, 8), "00000001");  // xPSR with the Thumb bit
    EXPECT_EQ(ask("p11"), gdb::word_hex(0x20005000));  // msp, register 17

    EXPECT_EQ(ask("P3=efbeadde"), "OK");
    EXPECT_EQ(target.read_register(static_cast<gdb::Reg>(3)), 0xDEADBEEFu);
    EXPECT_EQ(ask("P16=07000000"), "E01");  // CONTROL refuses the value
    EXPECT_EQ(ask("p17"), "E01");           // past the last register
    EXPECT_EQ(ask("Pzz=00000000"), "E01");

    std::string changed = all;
    changed.replace(0, 8, gdb::word_hex(42));
    EXPECT_EQ(ask("G" + changed), "OK");
    EXPECT_EQ(target.read_register(gdb::Reg::R0), 42u);
    EXPECT_EQ(ask("G" + changed.substr(8)), "E01");  // one register short
}

TEST_F(GdbSession, ReadsAndWritesMemoryAndRefusesUnmappedRanges) {
    EXPECT_EQ(ask("M20000000,4:01020304"), "OK");
    EXPECT_EQ(ask("m20000000,4"), "01020304");
    // Binary writes carry the reserved bytes escaped; the framer undoes it.
    const std::string binary = std::string("X20000004,4:") + "#$}*";
    EXPECT_EQ(ask(binary), "OK");
    EXPECT_EQ(ask("m20000004,4"), "23247d2a");
    EXPECT_EQ(ask("X20000000,0:"), "OK");  // gdb's probe for X

    for (const char* bad : {"m40000000,4", "m20004ffe,4", "mffffffff,2", "M20000000,4:0102", "M20000000,2:zz11",
                            "m2000000", "X30000000,1:a"})
        EXPECT_EQ(ask(bad), "E01") << bad;
}

TEST_F(GdbSession, ContinuesToABreakpointInSlicesAndStepsOneInstruction) {
    EXPECT_EQ(ask("Z0,8000108,2"), "OK");
    EXPECT_EQ(ask("Z1,8000108,2"), "OK");
    EXPECT_EQ(target.breakpoints.size(), 1u);  // both kinds at one address are one breakpoint
    EXPECT_EQ(ask("z0,8000108,2"), "OK");
    EXPECT_EQ(target.breakpoints.count(0x08000108), 1u);  // the hardware one still holds it
    EXPECT_EQ(ask("z0,8000108,2"), "E01");                // the software one is gone

    EXPECT_TRUE(send("vCont;c").empty());  // no reply until the core stops
    EXPECT_TRUE(session.running());
    EXPECT_EQ(run_to_stop(), "T05");
    EXPECT_EQ(target.pc(), 0x08000108u);

    EXPECT_EQ(step("vCont;s:1;c"), "T05");  // the first action decides
    EXPECT_EQ(target.pc(), 0x0800010Au);
    EXPECT_EQ(step("s"), "T05");
    EXPECT_EQ(step("s8000200"), "T05");  // resume at an address
    EXPECT_EQ(target.pc(), 0x08000202u);
    EXPECT_EQ(ask("z1,8000108,2"), "OK");
    EXPECT_TRUE(target.breakpoints.empty());
}

struct WatchCase {
    char type;
    const char* reply;  // the stop reply a store into the watched range gives
};

class GdbWatch : public GdbSession, public testing::WithParamInterface<WatchCase> {};

TEST_P(GdbWatch, StopsWithTheKindAndAddressOfTheWatchpoint) {
    const WatchCase& c = GetParam();
    target.store_pc = 0x08000104;
    target.store_address = FakeGdbTarget::kSram + 0x12;
    const std::string z = std::string(1, c.type) + ",20000010,4";
    EXPECT_EQ(ask("Z" + z), "OK");
    EXPECT_TRUE(send("c").empty());
    EXPECT_EQ(run_to_stop(), c.reply);
    EXPECT_EQ(ask("z" + z), "OK");
    EXPECT_TRUE(target.watchpoints.empty());
    EXPECT_EQ(ask("z" + z), "E01");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GdbWatch,
                         testing::Values(WatchCase{'2', "T05watch:20000012;"},
                                         WatchCase{'4', "T05awatch:20000012;"}));

TEST_F(GdbSession, InterruptAsksARunningCoreToHaltAndTheStopSaysSigint) {
    EXPECT_TRUE(exchange_raw("\x03").empty());  // halted: an interrupt means nothing
    EXPECT_FALSE(session.halt_requested());
    EXPECT_TRUE(send("c").empty());
    EXPECT_EQ(session.take_resume(), gdb::Session::Resume::Continue);
    EXPECT_FALSE(session.take_resume().has_value());  // handed out once
    EXPECT_TRUE(exchange_raw("\x03").empty());  // the reply waits for the core to halt
    EXPECT_TRUE(session.halt_requested());
    session.stopped({gdb::StopReason::Kind::Interrupted, gdb::WatchKind::Write, 0, {}});
    EXPECT_FALSE(session.halt_requested());
    EXPECT_EQ(run_to_stop(), "T02");
    EXPECT_EQ(ask("?"), "T02");
    // Packets while the core runs are a debugger's mistake: ignored, logged; a kill still counts.
    EXPECT_TRUE(send("c").empty());
    EXPECT_TRUE(send("g").empty());
    EXPECT_EQ(log.size(), 1u);
    session.receive(gdb::frame("k"));
    EXPECT_EQ(session.end(), gdb::Session::End::Killed);
}

TEST_F(GdbSession, AnUnrequestedHaltIsWhatTheQuestionMarkAnswers) {
    session.stopped({gdb::StopReason::Kind::Fault, gdb::WatchKind::Write, 0, "lock-up"});
    EXPECT_EQ(ask("?"), "T0b");
}

TEST_F(GdbSession, FaultAndEndOfRunAreReportedWithTheirMessage) {
    target.fault_pc = 0x08000104;
    EXPECT_TRUE(send("c").empty());
    EXPECT_EQ(run_to_stop(), "T0b");
    EXPECT_EQ(console, "HardFault: lock-up\n");

    target.run_length = target.executed + 3;
    EXPECT_TRUE(send("c").empty());
    EXPECT_EQ(run_to_stop(), "W00");
    EXPECT_TRUE(session.target_exited());
    EXPECT_EQ(ask("g"), "E02");  // nothing left to debug
}

TEST_F(GdbSession, ARunEndedByAFaultIsATerminationBySigsegv) {
    EXPECT_TRUE(send("c").empty());
    EXPECT_EQ(session.take_resume(), gdb::Session::Resume::Continue);
    session.stopped({gdb::StopReason::Kind::Terminated, gdb::WatchKind::Write, 0, "the run ended on a fault"});
    EXPECT_EQ(run_to_stop(), "X0b");
    EXPECT_EQ(console, "the run ended on a fault\n");
    EXPECT_TRUE(session.target_exited());
}

TEST_F(GdbSession, MonitorCommandsAnswerOnTheConsole) {
    target.slice_length = 5;
    target.run_slice();
    const int resets = target.resets;
    EXPECT_EQ(ask("qRcmd," + gdb::to_hex(std::string_view("time"))), "OK");
    EXPECT_EQ(console, "virtual time 5 ticks\n");
    console.clear();
    // The reply to a reset waits for the core to halt at the reset vector.
    EXPECT_TRUE(send("qRcmd," + gdb::to_hex(std::string_view("reset"))).empty());
    EXPECT_EQ(target.resets, resets);
    EXPECT_EQ(run_to_stop(), "OK");
    EXPECT_EQ(target.resets, resets + 1);
    EXPECT_EQ(target.pc(), FakeGdbTarget::kResetPc);
    EXPECT_NE(console.find("system reset"), std::string::npos);
    console.clear();
    EXPECT_EQ(ask("qRcmd," + gdb::to_hex(std::string_view("frobnicate"))), "OK");
    EXPECT_NE(console.find("unknown monitor command 'frobnicate'"), std::string::npos);
    EXPECT_EQ(ask("qRcmd,7"), "E01");
}

TEST_F(GdbSession, AcknowledgesUntilNoAckModeAndAsksAgainForACorruptPacket) {
    auto items = exchange_raw("$g#00");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, Incoming::Kind::Nack);
    EXPECT_EQ(log.size(), 1u);

    // A nack of the stub's reply has it sent again.
    EXPECT_EQ(ask("m20000000,2"), "0000");
    items = exchange_raw("-");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].payload, "0000");

    EXPECT_EQ(ask("QStartNoAckMode"), "OK");  // still acknowledged
    acks_expected = false;
    EXPECT_EQ(ask("m20000000,2"), "0000");
    EXPECT_TRUE(exchange_raw("$g#00").empty());  // dropped, logged
    EXPECT_EQ(log.size(), 2u);
    EXPECT_TRUE(exchange_raw("-").empty());
}

TEST_F(GdbSession, UnknownPacketsGetTheEmptyReplyAndTheSessionGoesOn) {
    for (const char* unknown : {"vMustReplyEmpty", "qTStatus", "!", "Z9,0,0", "bc", "vFile:open:"})
        EXPECT_EQ(ask(unknown), "") << unknown;
    EXPECT_EQ(ask("Z0,zz,2"), "E01");
    EXPECT_EQ(ask("Hg0"), "OK");
    EXPECT_EQ(ask("qAttached"), "1");
    EXPECT_EQ(ask("m20000000,1"), "00");
}

TEST_F(GdbSession, DetachAndKillEndTheSession) {
    EXPECT_EQ(ask("D"), "OK");
    EXPECT_EQ(session.end(), gdb::Session::End::Detached);
}

TEST(GdbSessionEnd, KillGetsNoReplyAndAnEndedSessionLeavesNoBreakOrWatchpoints) {
    FakeGdbTarget target;
    {
        gdb::Session session(target, [](const std::string&) {});
        session.receive(gdb::frame("Z0,8000108,2") + gdb::frame("Z1,8000108,2") + gdb::frame("Z2,20000010,4") +
                        gdb::frame("Z3,20000010,1"));
        EXPECT_EQ(target.breakpoints.size(), 1u);
        EXPECT_EQ(target.watchpoints.size(), 2u);
        session.take_output();
        session.receive(gdb::frame("k"));
        EXPECT_EQ(session.take_output(), "+");
        EXPECT_EQ(session.end(), gdb::Session::End::Killed);
    }
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_TRUE(target.watchpoints.empty());
}

}  // namespace
