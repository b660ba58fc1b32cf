// What the ARM back end relies on in the Unicorn engine, checked on the installed version: a
// new version that changes one of these behaviours fails here, by name, rather than somewhere
// deep in an exception test.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kCode = 0x08000000;

class Engine {
public:
    explicit Engine(const std::vector<uint16_t>& code, bool m3 = true, uc_mode mode = UC_MODE_THUMB) {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, mode, &uc), UC_ERR_OK);
        if (m3) {
            EXPECT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), UC_ERR_OK);
        }
        uc_mem_map(uc, kCode, 0x10000, UC_PROT_ALL);
        uc_mem_map(uc, 0x20000000, 0x5000, UC_PROT_ALL);
        uc_mem_write(uc, kCode, code.data(), code.size() * 2);
        set(UC_ARM_REG_SP, 0x20004000);
        end = kCode + 2 * static_cast<uint32_t>(code.size());
    }
    ~Engine() { uc_close(uc); }
    uint32_t get(int r) const {
        uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set(int r, uint32_t v) const { uc_reg_write(uc, r, &v); }
    uc_err run(uint32_t from = kCode) const { return uc_emu_start(uc, from | 1, end, 0, 100); }

    uc_engine* uc = nullptr;
    uint32_t end = 0;
};

struct Interrupts {
    std::vector<uint32_t> numbers, pcs;
    static void hook(uc_engine* uc, uint32_t number, void* self) {
        auto* s = static_cast<Interrupts*>(self);
        uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        s->numbers.push_back(number);
        s->pcs.push_back(pc);
        uc_emu_stop(uc);
    }
    void attach(Engine& e) {
        uc_hook h;
        uc_hook_add(e.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook), this, 1, 0);
    }
};

TEST(UnicornProbe, ThumbModeWithTheM3ModelRejectsArmv8mInstructions) {
    const std::vector<uint16_t> tt = {0xE840, 0xF000, 0xBF00};  // TT r0, r0: Armv8-M only
    Engine m3(tt);
    EXPECT_EQ(m3.run(), UC_ERR_INSN_INVALID);
    // The M-profile mode flag alone gives a Cortex-M33, which accepts it.
    Engine mclass(tt, false, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS));
    EXPECT_EQ(mclass.run(), UC_ERR_OK);
}

TEST(UnicornProbe, SvcAndBkptArriveAsInterruptHooksWithoutExceptionEntry) {
    struct Row {
        uint16_t instruction;
        uint32_t number;
        uint32_t pc;  // where the engine reports it
    };
    for (const Row row : {Row{0xDF05, 2, kCode + 4}, Row{0xBE01, 7, kCode + 2}}) {
        SCOPED_TRACE(row.instruction);
        Engine e({0xBF00, row.instruction, 0xBF00});
        Interrupts seen;
        seen.attach(e);
        EXPECT_EQ(e.run(), UC_ERR_OK);
        EXPECT_EQ(seen.numbers, std::vector<uint32_t>{row.number});
        EXPECT_EQ(seen.pcs, std::vector<uint32_t>{row.pc});
        EXPECT_EQ(e.get(UC_ARM_REG_IPSR), 0u) << "no exception entered";
    }
}

TEST(UnicornProbe, UdfAndWfeStopAsInvalidInstructionsAndWfiReturns) {
    struct Row {
        uint16_t instruction;
        uc_err result;
    };
    for (const Row row : {Row{0xDE00, UC_ERR_INSN_INVALID}, Row{0xBF20, UC_ERR_INSN_INVALID}, Row{0xBF30, UC_ERR_OK}}) {
        SCOPED_TRACE(row.instruction);
        Engine e({row.instruction, 0xBF00});
        // (Where PC is left after the error differs between the two: the back end takes the
        // address from its own code hook.)
        EXPECT_EQ(e.run(), row.result);
    }
}

TEST(UnicornProbe, ExceptionReturnArrivesAsAnInterruptHookAtTheMagicAddress) {
    Engine e({0x4770, 0xBF00});  // bx lr
    Interrupts seen;
    seen.attach(e);
    e.set(UC_ARM_REG_IPSR, 3);
    e.set(UC_ARM_REG_LR, 0xFFFFFFF9);
    EXPECT_EQ(e.run(), UC_ERR_OK);
    ASSERT_EQ(seen.pcs.size(), 1u);
    EXPECT_EQ(seen.pcs[0], 0xFFFFFFF8u);
}

TEST(UnicornProbe, StackPointersAreBankedByControlAndHandlerMode) {
    Engine e({0xBF00});
    e.set(UC_ARM_REG_MSP, 0x20004000);
    e.set(UC_ARM_REG_PSP, 0x20003000);
    e.set(UC_ARM_REG_CONTROL, 2);
    EXPECT_EQ(e.get(UC_ARM_REG_SP), 0x20003000u);
    e.set(UC_ARM_REG_CONTROL, 0);
    e.set(UC_ARM_REG_IPSR, 3);
    e.set(UC_ARM_REG_CONTROL, 2);  // ignored in handler mode
    EXPECT_EQ(e.get(UC_ARM_REG_SP), 0x20004000u);
    EXPECT_EQ(e.get(UC_ARM_REG_CONTROL), 0u);
}

struct MmioPc {
    uint32_t pc = 0;
    static uint64_t read(uc_engine* uc, uint64_t, unsigned, void* self) {
        uc_reg_read(uc, UC_ARM_REG_PC, &static_cast<MmioPc*>(self)->pc);
        return 0;
    }
    static void write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}
};

// Reported of 2.0.x: MMIO callbacks see the start of the translation block as PC. This build
// shows the accessing instruction in this simple block; the back end depends on neither and
// tracks the instruction in its code hook. The probe pins down what this version does.
TEST(UnicornProbe, MmioCallbacksSeeTheAccessingInstructionInAPlainBlock) {
    // nop; nop; movs r0, #0x40; lsls r0, #24; ldr r1, [r0]: the load is at +8.
    Engine e({0xBF00, 0xBF00, 0x2040, 0x0600, 0x6801, 0xBF00});
    MmioPc seen;
    uc_mmio_map(e.uc, 0x40000000, 0x1000, MmioPc::read, &seen, MmioPc::write, &seen);
    EXPECT_EQ(e.run(), UC_ERR_OK);
    EXPECT_EQ(seen.pc, kCode + 8);
}

struct CodeHook {
    uint32_t at = 0;
    bool redirect = false;
    static void hook(uc_engine* uc, uint64_t address, uint32_t, void* self) {
        auto* s = static_cast<CodeHook*>(self);
        if (address != s->at) return;
        if (s->redirect) {
            uint32_t pc = (s->at + 2) | 1;
            uc_reg_write(uc, UC_ARM_REG_PC, &pc);
        } else {
            uc_emu_stop(uc);
        }
    }
};

TEST(UnicornProbe, ACodeHookStopsOrRedirectsBeforeTheInstruction) {
    // movs r0, #0; adds r0, #1; adds r1, #1
    for (const bool redirect : {false, true}) {
        SCOPED_TRACE(redirect ? "PC written" : "stopped");
        Engine e({0x2000, 0x3001, 0x3101});
        e.set(UC_ARM_REG_R1, 0);
        CodeHook h{kCode + 2, redirect};
        uc_hook handle;
        uc_hook_add(e.uc, &handle, UC_HOOK_CODE, reinterpret_cast<void*>(CodeHook::hook), &h, 1, 0);
        EXPECT_EQ(e.run(), UC_ERR_OK);
        EXPECT_EQ(e.get(UC_ARM_REG_R0), 0u) << "the hooked instruction did not run";
        EXPECT_EQ(e.get(UC_ARM_REG_R1), redirect ? 1u : 0u);
    }
}

}  // namespace
