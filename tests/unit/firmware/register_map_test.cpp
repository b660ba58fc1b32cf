// The firmware's register blocks against the models' register banks: every member of a block
// that a bank declares sits at the bank's offset, under the manual's name, and the members a
// bank leaves out are the ones the manual reserves on this device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "core_cm3.h"
#include "stm32f10x.h"
#include "support/fake_image.h"

namespace {

// blocks() lists words 2 to 7 of each NVIC bit array as reserved. That holds only while every
// request fits in two 32-bit words, so a larger list has to stop the build here.
static_assert(IRQ_COUNT <= 64, "two words of each NVIC bit array");
// The request-line test below asks the model about every request up to IRQ_COUNT, so both sides
// must agree on the count.
static_assert(sim::Nvic::kIrqCount == IRQ_COUNT, "the NVIC model has the register map's interrupt requests");

// One register as the firmware's struct has it: the name looked up in the model's bank, and its
// byte offset from the block's base.
struct Member {
    std::string name;
    size_t offset;
};

// One register block to compare. `base` must be the exact start of a model on the board's bus,
// while `what` only labels failure messages.
struct Block {
    const char* what;
    uint32_t base;
    std::vector<Member> members;
    // Spelled exactly as in `members`: the test walks `members` and looks each name up here, so a
    // name found only in this list is never checked.
    std::vector<std::string> reserved_here;  // in the block, not on this device's model
};

// Name and offset come from the same token, so they cannot drift apart, and renaming a struct
// member changes the name looked up in the bank.
#define MEMBER(type, member) Member{#member, offsetof(type, member)}

// Spreads an array member over one entry per element. `from` shifts only the number in the name,
// not the offset: indexed("EXTICR", first, 4, 4, 1) gives EXTICR1 at first up to EXTICR4 at first
// + 12.
std::vector<Member> indexed(const std::string& name, size_t first, int count, size_t step, int from = 0) {
    std::vector<Member> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out.push_back({name + std::to_string(i + from), first + static_cast<size_t>(i) * step});
    return out;
}

// Builds the table by hand, so a member added to a firmware struct is compared only once it is
// listed here too.
std::vector<Block> blocks() {
    std::vector<Block> out;
    out.push_back({"TIM3", TIM3_BASE,
                   {MEMBER(TIM_TypeDef, CR1), MEMBER(TIM_TypeDef, CR2), MEMBER(TIM_TypeDef, SMCR),
                    MEMBER(TIM_TypeDef, DIER), MEMBER(TIM_TypeDef, SR), MEMBER(TIM_TypeDef, EGR),
                    MEMBER(TIM_TypeDef, CCMR1), MEMBER(TIM_TypeDef, CCMR2), MEMBER(TIM_TypeDef, CCER),
                    MEMBER(TIM_TypeDef, CNT), MEMBER(TIM_TypeDef, PSC), MEMBER(TIM_TypeDef, ARR),
                    MEMBER(TIM_TypeDef, RCR), MEMBER(TIM_TypeDef, CCR1), MEMBER(TIM_TypeDef, CCR2),
                    MEMBER(TIM_TypeDef, CCR3), MEMBER(TIM_TypeDef, CCR4), MEMBER(TIM_TypeDef, BDTR),
                    MEMBER(TIM_TypeDef, DCR), MEMBER(TIM_TypeDef, DMAR)},
                   {"RCR", "BDTR", "DMAR"}});
    for (uint32_t base : {GPIOA_BASE, GPIOB_BASE, GPIOC_BASE, GPIOD_BASE, GPIOE_BASE})
        out.push_back({"GPIO", base,
                       {MEMBER(GPIO_TypeDef, CRL), MEMBER(GPIO_TypeDef, CRH), MEMBER(GPIO_TypeDef, IDR),
                        MEMBER(GPIO_TypeDef, ODR), MEMBER(GPIO_TypeDef, BSRR), MEMBER(GPIO_TypeDef, BRR),
                        MEMBER(GPIO_TypeDef, LCKR)},
                       {}});
    Block afio{"AFIO", AFIO_BASE, {MEMBER(AFIO_TypeDef, EVCR), MEMBER(AFIO_TypeDef, MAPR), MEMBER(AFIO_TypeDef, MAPR2)}, {}};
    // The struct holds these as one array, but the bank names them singly and counts from 1.
    for (const Member& m : indexed("EXTICR", offsetof(AFIO_TypeDef, EXTICR), 4, 4, 1)) afio.members.push_back(m);
    out.push_back(afio);
    out.push_back({"EXTI", EXTI_BASE,
                   {MEMBER(EXTI_TypeDef, IMR), MEMBER(EXTI_TypeDef, EMR), MEMBER(EXTI_TypeDef, RTSR),
                    MEMBER(EXTI_TypeDef, FTSR), MEMBER(EXTI_TypeDef, SWIER), MEMBER(EXTI_TypeDef, PR)},
                   {}});
    out.push_back({"WWDG", WWDG_BASE, {MEMBER(WWDG_TypeDef, CR), MEMBER(WWDG_TypeDef, CFR), MEMBER(WWDG_TypeDef, SR)}, {}});
    out.push_back({"IWDG", IWDG_BASE,
                   {MEMBER(IWDG_TypeDef, KR), MEMBER(IWDG_TypeDef, PR), MEMBER(IWDG_TypeDef, RLR), MEMBER(IWDG_TypeDef, SR)},
                   {}});
    // Only ACR is matched with a bank register; the other seven members are checked to be absent.
    out.push_back({"FLASH", FLASH_R_BASE,
                   {MEMBER(FLASH_TypeDef, ACR), MEMBER(FLASH_TypeDef, KEYR), MEMBER(FLASH_TypeDef, OPTKEYR),
                    MEMBER(FLASH_TypeDef, SR), MEMBER(FLASH_TypeDef, CR), MEMBER(FLASH_TypeDef, AR),
                    MEMBER(FLASH_TypeDef, OBR), MEMBER(FLASH_TypeDef, WRPR)},
                   // Programming, the lock and the option bytes are not modelled.
                   {"KEYR", "OPTKEYR", "SR", "CR", "AR", "OBR", "WRPR"}});
    out.push_back({"RCC", RCC_BASE,
                   {MEMBER(RCC_TypeDef, CR), MEMBER(RCC_TypeDef, CFGR), MEMBER(RCC_TypeDef, CIR),
                    MEMBER(RCC_TypeDef, APB2RSTR), MEMBER(RCC_TypeDef, APB1RSTR), MEMBER(RCC_TypeDef, AHBENR),
                    MEMBER(RCC_TypeDef, APB2ENR), MEMBER(RCC_TypeDef, APB1ENR), MEMBER(RCC_TypeDef, BDCR),
                    MEMBER(RCC_TypeDef, CSR)},
                   {}});
    out.push_back({"USART1", USART1_BASE,
                   {MEMBER(USART_TypeDef, SR), MEMBER(USART_TypeDef, DR), MEMBER(USART_TypeDef, BRR),
                    MEMBER(USART_TypeDef, CR1), MEMBER(USART_TypeDef, CR2), MEMBER(USART_TypeDef, CR3),
                    MEMBER(USART_TypeDef, GTPR)},
                   {}});
    Block nvic{"NVIC", NVIC_BASE, {}, {}};
    for (const char* a : {"ISER", "ICER", "ISPR", "ICPR", "IABR"}) {
        // offsetof needs the member at compile time, so the name is matched by hand. The last arm
        // takes whatever is left: a further array in the list needs its own arm, or it would get
        // IABR's offset.
        const size_t first = std::string(a) == "ISER"   ? offsetof(NVIC_Type, ISER)
                             : std::string(a) == "ICER" ? offsetof(NVIC_Type, ICER)
                             : std::string(a) == "ISPR" ? offsetof(NVIC_Type, ISPR)
                             : std::string(a) == "ICPR" ? offsetof(NVIC_Type, ICPR)
                                                        : offsetof(NVIC_Type, IABR);
        // Words 2..7 would hold requests 64 and up: this device has fewer.
        for (const Member& m : indexed(a, first, 8, 4)) {
            nvic.members.push_back(m);
            // Comparing the last character is enough because the index has a single digit: ISER1
            // stays modelled, ISER2 is reserved.
            if (m.name.back() >= '2') nvic.reserved_here.push_back(m.name);
        }
    }
    // Priorities are one byte per request but are compared as words of four, rounded up: 60
    // requests take 15 words, 61 would take 16.
    for (const Member& m : indexed("IPR", offsetof(NVIC_Type, IP), (IRQ_COUNT + 3) / 4, 4)) nvic.members.push_back(m);
    out.push_back(nvic);
    out.push_back({"SysTick", SysTick_BASE,
                   {MEMBER(SysTick_Type, CTRL), MEMBER(SysTick_Type, LOAD), MEMBER(SysTick_Type, VAL),
                    MEMBER(SysTick_Type, CALIB)},
                   {}});
    // A block of its own, with the register's address as base and offset 0, because the test wants
    // a model that starts exactly at each base.
    out.push_back({"STIR", NVIC_BASE + static_cast<uint32_t>(offsetof(NVIC_Type, STIR)), {{"STIR", 0}}, {}});
    Block scb{"SCB", SCB_BASE,
              {MEMBER(SCB_Type, CPUID), MEMBER(SCB_Type, ICSR), MEMBER(SCB_Type, VTOR), MEMBER(SCB_Type, AIRCR),
               MEMBER(SCB_Type, SCR), MEMBER(SCB_Type, CCR), MEMBER(SCB_Type, SHCSR), MEMBER(SCB_Type, CFSR),
               MEMBER(SCB_Type, HFSR), MEMBER(SCB_Type, DFSR), MEMBER(SCB_Type, MMFAR), MEMBER(SCB_Type, BFAR),
               MEMBER(SCB_Type, AFSR)},
              {}};
    // The handler priorities are bytes in the struct and three words in the bank, numbered from 1.
    for (const Member& m : indexed("SHPR", offsetof(SCB_Type, SHP), 3, 4, 1)) scb.members.push_back(m);
    out.push_back(scb);
    return out;
}

TEST(RegisterMap, FirmwareBlocksAgreeWithTheModelsBanks) {
    test_support::FakeImage fake;
    sim::Board board(fake.image());
    for (const Block& b : blocks()) {
        uint32_t offset = 0;
        // The cast gives null both when nothing is found at the address and when the model found
        // has no register bank.
        auto* model = dynamic_cast<sim::BankedPeripheral*>(board.bus().find(b.base, &offset));
        ASSERT_NE(model, nullptr) << b.what << ": no banked model at its base";
        ASSERT_EQ(offset, 0u) << b.what;
        const sim::RegisterBank& bank = model->bank();
        for (const Member& m : b.members) {
            const bool reserved = std::find(b.reserved_here.begin(), b.reserved_here.end(), m.name) != b.reserved_here.end();
            const int r = bank.find(m.name);
            if (reserved) {
                EXPECT_EQ(r, sim::RegisterBank::kNone) << b.what << " " << m.name << " should be reserved";
                // Looked up by offset as well as by name, so a register sitting there under
                // another name fails too.
                EXPECT_EQ(bank.find(static_cast<uint32_t>(m.offset)), sim::RegisterBank::kNone) << b.what << " " << m.name;
                continue;
            }
            // Has to stop the test: definition() below needs a valid index, not kNone.
            ASSERT_NE(r, sim::RegisterBank::kNone) << b.what << " has no " << m.name;
            EXPECT_EQ(bank.definition(r).offset, m.offset) << b.what << " " << m.name;
        }
    }
}

// The board's interrupt numbers are its own: each request line must drive the vector the
// firmware's list gives its name, and only that one.
TEST(RegisterMap, EachRequestLineDrivesTheFirmwaresVectorOfItsName) {
    // The list is in vector order: a request's number (its _IRQn) is its place in it.
#define IRQ_NAME_(name) #name,
    // Each list entry expands to its name as a string and a comma, so the array index is the
    // request number.
    const char* const names[] = {IRQ_LIST(IRQ_NAME_)};
#undef IRQ_NAME_
    std::map<std::string, int> vectors;
    for (int irq = 0; irq < static_cast<int>(std::size(names)); ++irq) vectors[names[irq]] = irq;
    test_support::FakeImage fake;
    sim::Board board(fake.image());
    sim::Nvic& nvic = board.nvic();
    // With no lines the loop would pass without checking anything.
    ASSERT_FALSE(board.request_lines().empty());
    std::set<int> taken;
    for (const sim::Board::RequestLine& r : board.request_lines()) {
        const auto v = vectors.find(r.name);
        ASSERT_NE(v, vectors.end()) << r.name << " is not a request of the firmware's list";
        EXPECT_EQ(r.irq, v->second) << r.name;
        // insert() reports false when an earlier line already took this number.
        EXPECT_TRUE(taken.insert(r.irq).second) << r.name << " shares vector " << r.irq;
        (*r.line)(true);
        // Goes through all requests, not just the expected one, so a line that raises a second
        // vector fails. The first 16 exception numbers belong to the core, hence 16 + irq: request
        // 37 is exception 53.
        for (int irq = 0; irq < IRQ_COUNT; ++irq)
            EXPECT_EQ(nvic.pending(16 + irq), irq == v->second) << r.name << " raised, request " << irq;
        (*r.line)(false);
        // The next line must start with nothing pending, or this request would show up as an extra
        // one in its check.
        nvic.set_pending(16 + v->second, false);
    }
}

}  // namespace
