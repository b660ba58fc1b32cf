// servo-sim on the ARM back end as a user runs it: --elf and --cpu, images it refuses before
// anything runs (exit status 2), and a fault the image does not handle (exit status 3).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/servo_sim_run.h"

namespace {

using test_support::run_sim;

// Passes command lines to run_sim and checks the exit status, the output and the error text that
// come back. Images that must be refused are written to the temporary directory by file_of, some
// of them built from a bare elf_header. Images that must run come from the board directory.
// Refusals are expected to give status 2 and an unhandled fault status 3, while ignored or
// reserved accesses are only reported and leave the status at 0.
const char* const kBoard = SERVO_BOARD_DIR;

// A file of these bytes in the test's own temporary directory.
std::string file_of(const std::string& name, const std::string& bytes) {
    std::string path = ::testing::TempDir() + "servo_sim_arm_" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed to the simulator. A repeated name overwrites the earlier file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Builds just the 52-byte header of a 32-bit ELF file. All other fields stay zero, including the
// program header count, so even a header with acceptable class, byte order and machine has nothing
// to load. The machine goes into the low byte of a little-endian field: 40 is ARM, 3 is x86 and 62
// is x86-64.
std::string elf_header(unsigned char word_class, unsigned char endian, unsigned char machine) {
    std::string h(52, '\0');
    h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = static_cast<char>(word_class);
    h[5] = static_cast<char>(endian), h[6] = 1, h[18] = static_cast<char>(machine);
    return h;
}

TEST(ServoSimArmTest, RefusesWhatItCannotRun) {
    struct Row {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    // One byte more than 64 KiB, 65537 in all, so the limit itself is tested.
    const std::string too_big(64 * 1024 + 1, '\0');
    // Some rows are wrong in more than one way, and the message fixes which check speaks first:
    // the 64-bit row also names another machine, yet the class must be reported. In the far HEX
    // file the first record sets the upper address half to 0x6000, which puts its single byte at
    // 0x60000000. The bad checksum differs from that file's data record only in its last byte, FE
    // where the sum 01 needs FF.
    const Row rows[] = {
        {"no such file", {"--elf", "/nonexistent/image.elf"}, "cannot read the file"},
        {"text", {"--elf", file_of("notes.txt", "hello\n")}, "not an ELF file"},
        {"64-bit ELF", {"--elf", file_of("x64.elf", elf_header(2, 1, 62))}, "not a 32-bit ELF file"},
        {"big-endian ELF", {"--elf", file_of("be.elf", elf_header(1, 2, 40))}, "not a little-endian ELF file"},
        {"ELF for another processor", {"--elf", file_of("x86.elf", elf_header(1, 1, 3))}, "not ARM"},
        {"ELF loading nothing", {"--elf", file_of("empty.elf", elf_header(1, 1, 40))}, "nothing to load"},
        {"binary larger than flash", {"--elf", file_of("big.bin", too_big)}, "does not fit the 64 KiB flash"},
        {"HEX outside flash and SRAM", {"--elf", file_of("far.hex", ":020000046000" "9A\n:0100000000FF\n:00000001FF\n")},
         "neither in flash"},
        {"HEX with a bad checksum", {"--elf", file_of("sum.hex", ":0100000000FE\n")}, "checksum mismatch"},
        {"--elf with --cpu host", {"--elf", std::string(kBoard) + "/servo.elf", "--cpu", "host"}, "not on --cpu host"},
        {"--elf with --app", {"--elf", std::string(kBoard) + "/servo.elf", "--app", "keys"}, "give one"},
        {"unknown back end", {"--cpu", "qemu"}, "not a CPU back end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto o = run_sim(row.args);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
        // The run's summary must be absent from the output, which shows the refusal came before
        // the simulation.
        EXPECT_EQ(o.out.find("summary"), std::string::npos) << "nothing runs";
    }
}

TEST(ServoSimArmTest, RunsTheBoardImageInEveryFormat) {
    const std::string board = kBoard;
    for (const std::string& file : {board + "/keys.elf", board + "/keys.bin", board + "/keys.hex"}) {
        SCOPED_TRACE(file);
        const auto o = run_sim({"--elf", file, "--press", "PA13@0.3+0.1", "--duration", "0.6", "--show", "led,key"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find("LED_PA8 lit"), std::string::npos) << o.out;
    }
    // Naming the application with --cpu arm must pick the board image by itself; the output says
    // so, and the key press must have the same effect as with --elf.
    const auto by_name = run_sim({"--app", "keys", "--cpu", "arm", "--press", "PA13@0.3+0.1", "--duration", "0.6",
                                  "--show", "led,key"});
    EXPECT_EQ(by_name.status, 0) << by_name.err;
    EXPECT_NE(by_name.out.find("(board image)"), std::string::npos);
    EXPECT_NE(by_name.out.find("LED_PA8 lit"), std::string::npos) << by_name.out;
}

TEST(ServoSimArmTest, AnUnhandledFaultIsAnEventAndExitStatusThree) {
    const auto o = run_sim({"--elf", std::string(kBoard) + "/arm-tests/unhandled.elf", "--json", "--duration", "1"});
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_NE(o.out.find("\"event\":\"fault\",\"exception\":\"HardFault\",\"cause\":\"PRECISERR at 0x60000000\""),
              std::string::npos)
        << o.out;
    // JSON carries the address in decimal: 1610612736 is 0x60000000, the address in the cause.
    EXPECT_NE(o.out.find("\"bfar\":1610612736"), std::string::npos) << o.out;
}

TEST(ServoSimArmTest, AccessesToAnUnclockedPeripheralAreShown) {
    const std::string image = std::string(kBoard) + "/arm-tests/clock_off.elf";
    const auto json = run_sim({"--elf", image, "--json", "--duration", "0.01"});
    EXPECT_EQ(json.status, 0) << json.err;
    // The two addresses are TIM3's control register, at offset 0, and its counter, at offset 0x24.
    // Both a write and a read must be reported, and only the write has a value to show.
    for (const char* access : {"write of 4 bytes at 0x40000400 (value 0x1)", "read of 4 bytes at 0x40000424"}) {
        const std::string event = std::string("\"event\":\"access\",\"what\":\"clock off, access ignored: ") + access;
        EXPECT_NE(json.out.find(event), std::string::npos) << json.out;
    }
    const auto text = run_sim({"--elf", image, "--duration", "0.01", "--show", "access"});
    EXPECT_NE(text.out.find("clock off, access ignored: write of 4 bytes at 0x40000400"), std::string::npos) << text.out;
}

TEST(ServoSimArmTest, WritesOfReservedBitsAreShownByRegister) {
    const std::string image = std::string(kBoard) + "/arm-tests/reserved_bits.elf";
    // Of the value 0x80000002, bit 1 is the TIM3 clock enable and bit 31 is reserved, so the mask
    // in brackets names only 0x80000000. The same text is expected in both output formats.
    const std::string what =
        "reserved bits written: write of 4 bytes at 0x4002101C (value 0x80000002) at 0.000002 s "
        "[RCC APB1ENR reserved bits 0x80000000]";
    const auto json = run_sim({"--elf", image, "--json", "--duration", "0.01"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"event\":\"access\",\"what\":\"" + what + "\""), std::string::npos) << json.out;
    // The write at 1.625 us: its text and the timeline's stamp both round to the nearest microsecond.
    const auto text = run_sim({"--elf", image, "--duration", "0.01", "--show", "access"});
    EXPECT_NE(text.out.find("0.000002 s  " + what), std::string::npos) << text.out;
}

}  // namespace
