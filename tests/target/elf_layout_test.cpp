// The board image's memory layout: the vector table the core reads at reset, the binding of every
// vector, the order of the RAM blocks and the flash image that a programmer writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stm32f10x.h"
#include "target/elf_file.h"

namespace {

using target::ElfFile;
using target::Section;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashSize = 64 * 1024;
constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 20 * 1024;
constexpr int kWords = VECTOR_COUNT;
constexpr int kFirstIrqWord = 16;

// The table's entries by word index, as the register map's list of requests names them; no name
// for the stack pointer and the reserved words.
#define IRQ_HANDLER_NAME(name) #name "_IRQHandler",
const std::array<const char*, kWords> kVectorNames = {
    "",  // the initial stack pointer
    "Reset_Handler",
    "NMI_Handler",
    "HardFault_Handler",
    "MemManage_Handler",
    "BusFault_Handler",
    "UsageFault_Handler",
    "",
    "",
    "",
    "",
    "SVC_Handler",
    "DebugMon_Handler",
    "",
    "PendSV_Handler",
    "SysTick_Handler",
    IRQ_LIST(IRQ_HANDLER_NAME)
};
constexpr std::array<int, 5> kReservedWords = {7, 8, 9, 10, 13};
// IRQ numbers whose handlers the firmware's modules define.
constexpr std::array<int, 5> kBoundIrqs = {WWDG_IRQn, EXTI0_IRQn, TIM3_IRQn, USART1_IRQn, EXTI15_10_IRQn};
bool bound(int irq) { return std::find(kBoundIrqs.begin(), kBoundIrqs.end(), irq) != kBoundIrqs.end(); }

class ElfLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            elf_ = std::make_unique<ElfFile>(target::board_file("servo.elf"));
        } catch (const std::exception& e) {
            load_error_ = std::string(e.what()) + " (build the board preset first)";
        }
    }
    static void TearDownTestSuite() { elf_.reset(); }
    void SetUp() override { ASSERT_TRUE(elf_) << load_error_; }

    static const Section& section(const std::string& name) {
        const Section* s = elf_->section(name);
        if (!s) throw std::runtime_error("servo.elf has no section " + name);
        return *s;
    }
    static uint32_t vector(int word) { return elf_->word_at(kFlashBase + 4u * word); }
    // A handler's table entry: its address with the Thumb bit.
    static uint32_t handler_entry(const std::string& name) {
        const auto sym = elf_->symbol(name);
        if (!sym) throw std::runtime_error("servo.elf has no symbol " + name);
        return sym->value | 1u;
    }
    // A vector name whose code is not the shared default: a module replaced it. (Link-time
    // optimisation turns the names into local symbols, so their binding tells nothing.)
    static bool replaced(const std::string& name, const std::string& default_name) {
        const auto sym = elf_->symbol(name);
        const auto fallback = elf_->symbol(default_name);
        return sym && fallback && sym->value != fallback->value;
    }

    static inline std::unique_ptr<ElfFile> elf_;
    static inline std::string load_error_;
};

TEST_F(ElfLayout, VectorTableIsOneWordPerVectorAtTheStartOfFlash) {
    const Section& table = section(".isr_vector");
    EXPECT_EQ(table.addr, kFlashBase);
    EXPECT_EQ(table.size, kWords * 4u);
    const auto sym = elf_->symbol("__Vectors");
    ASSERT_TRUE(sym);
    EXPECT_EQ(sym->value, kFlashBase);
    EXPECT_EQ(sym->size, kWords * 4u);
    EXPECT_EQ(elf_->entry(), handler_entry("Reset_Handler"));
}

TEST_F(ElfLayout, InitialStackPointerIsTheAlignedTopOfTheStack) {
    const uint32_t sp = vector(0);
    const auto stack = elf_->symbol("Stack_Mem");
    ASSERT_TRUE(stack);
    EXPECT_EQ(sp % 8, 0u);
    EXPECT_EQ(stack->size, 1024u);
    EXPECT_EQ(sp, stack->value + stack->size);
    EXPECT_EQ(sp, elf_->symbol("__initial_sp").value_or(target::Symbol{}).value);
    EXPECT_LE(sp, kRamBase + kRamSize);
}

TEST_F(ElfLayout, EveryEntryHoldsItsNamedHandlerInThumbState) {
    const Section& text = section(".text");
    for (int word = 1; word < kWords; ++word) {
        SCOPED_TRACE("word " + std::to_string(word) + " " + kVectorNames[word]);
        const uint32_t entry = vector(word);
        if (std::find(kReservedWords.begin(), kReservedWords.end(), word) != kReservedWords.end()) {
            EXPECT_EQ(entry, 0u);
            continue;
        }
        EXPECT_EQ(entry & 1u, 1u);
        EXPECT_GE(entry & ~1u, text.addr);
        EXPECT_LT(entry & ~1u, text.end());
        EXPECT_EQ(entry, handler_entry(kVectorNames[word]));
    }
}

TEST_F(ElfLayout, UnboundInterruptsShareDefaultHandler) {
    const uint32_t fallback = handler_entry("Default_Handler");
    int unbound = 0;
    for (int irq = 0; irq < kWords - kFirstIrqWord; ++irq) {
        if (bound(irq)) continue;
        SCOPED_TRACE(kVectorNames[kFirstIrqWord + irq]);
        EXPECT_EQ(vector(kFirstIrqWord + irq), fallback);
        EXPECT_FALSE(replaced(kVectorNames[kFirstIrqWord + irq], "Default_Handler"));
        ++unbound;
    }
    EXPECT_EQ(unbound, 38);
}

TEST_F(ElfLayout, ModuleHandlersReplaceTheDefaults) {
    const uint32_t fallback = handler_entry("Default_Handler");
    // The five interrupt handlers of the firmware's modules have taken their vectors.
    for (int irq : kBoundIrqs) {
        const std::string name = kVectorNames[kFirstIrqWord + irq];
        SCOPED_TRACE(name);
        EXPECT_TRUE(replaced(name, "Default_Handler"));
        EXPECT_NE(vector(kFirstIrqWord + irq), fallback);
        EXPECT_EQ(vector(kFirstIrqWord + irq), handler_entry(name));
    }
    // The exception-handler module replaces all nine system-exception defaults.
    const std::map<std::string, std::string> defaults = {
        {"NMI_Handler", "NMI_Default"},         {"HardFault_Handler", "HardFault_Default"},
        {"MemManage_Handler", "MemManage_Default"}, {"BusFault_Handler", "BusFault_Default"},
        {"UsageFault_Handler", "UsageFault_Default"}, {"SVC_Handler", "SVC_Default"},
        {"DebugMon_Handler", "DebugMon_Default"}, {"PendSV_Handler", "PendSV_Default"},
        {"SysTick_Handler", "SysTick_Default"}};
    for (int word = 2; word < kFirstIrqWord; ++word) {
        if (std::string(kVectorNames[word]).empty()) continue;
        SCOPED_TRACE(kVectorNames[word]);
        const auto own = elf_->symbol(kVectorNames[word]);
        ASSERT_TRUE(own);
        const auto fallback_sym = elf_->symbol(defaults.at(kVectorNames[word]));
        // Once replaced, the default may have been dropped from the image altogether.
        if (fallback_sym) {
            EXPECT_NE(own->value, fallback_sym->value);
        }
        EXPECT_NE(vector(word), fallback);
    }
}

TEST_F(ElfLayout, RamHoldsDataBssHeapStackInThatOrder) {
    const Section& data = section(".data");
    const Section& bss = section(".bss");
    const Section& heap = section(".heap");
    const Section& stack = section(".stack");
    EXPECT_EQ(data.addr, kRamBase);
    // Each block follows the previous one, with at most the padding of its 8-byte alignment.
    EXPECT_GE(bss.addr, data.end());
    EXPECT_LT(bss.addr, data.end() + 8);
    EXPECT_GE(heap.addr, bss.end());
    EXPECT_LT(heap.addr, bss.end() + 8);
    EXPECT_EQ(heap.size, 512u);
    EXPECT_EQ(stack.addr, heap.end());
    EXPECT_EQ(stack.size, 1024u);
    EXPECT_EQ(stack.end(), vector(0));
    EXPECT_EQ(elf_->symbol("Heap_Mem").value_or(target::Symbol{}).value, heap.addr);
    EXPECT_EQ(elf_->symbol("Stack_Mem").value_or(target::Symbol{}).value, stack.addr);
    for (const Section* s : {&bss, &heap, &stack}) EXPECT_EQ(s->type, target::kShtNobits) << s->name;

    // Nothing else lives in RAM.
    for (const Section& s : elf_->sections()) {
        if (!s.allocated() || s.addr < kRamBase) continue;
        EXPECT_TRUE(s.name == ".data" || s.name == ".bss" || s.name == ".heap" || s.name == ".stack") << s.name;
        EXPECT_LE(s.end(), kRamBase + kRamSize) << s.name;
    }
}

TEST_F(ElfLayout, FlashHoldsVectorsCodeConstantsThenTheDataImage) {
    const Section& vectors = section(".isr_vector");
    const Section& text = section(".text");
    const Section& data = section(".data");
    EXPECT_EQ(text.addr, vectors.end());
    EXPECT_TRUE(text.flags & target::kShfExec);

    // Everything else in flash is read-only and comes behind the code, in one run.
    uint32_t end = text.end();
    for (const Section& s : elf_->sections()) {
        if (!s.allocated() || s.addr >= kRamBase || &s == &vectors || &s == &text) continue;
        EXPECT_EQ(s.name, ".rodata");
        EXPECT_FALSE(s.flags & target::kShfWrite) << s.name;
        EXPECT_GE(s.addr, end) << s.name;
        EXPECT_LT(s.addr, end + 4) << s.name;
        end = s.end();
    }
    const uint32_t load = elf_->load_address(data);
    EXPECT_EQ(load % 4, 0u);
    EXPECT_GE(load, end);
    EXPECT_LT(load, end + 4);
    EXPECT_LE(load + data.size, kFlashBase + kFlashSize);
}

// What a programmer writes to flash: the .bin from 0x08000000 and the .hex, both equal to the
// ELF's flash contents (table, code, constants, data image) and nothing more.
TEST_F(ElfLayout, BinaryAndHexFilesHoldTheFlashImage) {
    std::vector<uint8_t> flash;
    for (const Section& s : elf_->sections()) {
        if (!s.allocated() || s.type == target::kShtNobits || s.size == 0) continue;
        const uint32_t at = elf_->load_address(s) - kFlashBase;
        ASSERT_LT(at, kFlashSize) << s.name;
        if (flash.size() < at + s.size) flash.resize(at + s.size, 0);
        const auto bytes = elf_->contents(s);
        std::copy(bytes.begin(), bytes.end(), flash.begin() + at);
    }

    std::ifstream bin_file(target::board_file("servo.bin"), std::ios::binary);
    ASSERT_TRUE(bin_file) << "servo.bin missing";
    const std::vector<uint8_t> bin(std::istreambuf_iterator<char>(bin_file), {});
    EXPECT_EQ(bin, flash);

    std::ifstream hex_file(target::board_file("servo.hex"));
    ASSERT_TRUE(hex_file) << "servo.hex missing";
    std::vector<uint8_t> hex(flash.size(), 0);
    uint32_t base = 0;
    uint32_t covered = 0;
    bool ended = false;
    for (std::string line; std::getline(hex_file, line) && !ended;) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line[0], ':');
        std::vector<uint8_t> rec;
        for (size_t i = 1; i + 1 < line.size(); i += 2)
            rec.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        ASSERT_GE(rec.size(), 5u);
        ASSERT_EQ(rec.size(), rec[0] + 5u) << line;
        uint8_t sum = 0;
        for (uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
        ASSERT_EQ(sum, 0) << line;
        const uint32_t count = rec[0];
        const uint32_t offset = uint32_t(rec[1]) << 8 | rec[2];
        const uint32_t type = rec[3];
        if (type == 0) {
            const uint32_t at = base + offset - kFlashBase;
            ASSERT_LE(at + count, hex.size()) << line;
            std::copy(rec.begin() + 4, rec.begin() + 4 + count, hex.begin() + at);
            covered += count;
        } else if (type == 4) {
            base = (uint32_t(rec[4]) << 8 | rec[5]) << 16;
        } else if (type == 1) {
            ended = true;
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(hex, flash);
    EXPECT_EQ(covered, flash.size());
}

}  // namespace
