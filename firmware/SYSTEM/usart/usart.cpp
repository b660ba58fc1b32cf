// Serial console on USART1.
//
// No C library header comes in here: the run-time library's output hook takes this module's own
// FILE (the record __FILE with one int), which must not meet the library's FILE.
#include "SYSTEM/usart/usart.h"

#include "compiler.h"
#include "misc.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_usart.h"

extern "C" {

// Written only here, read by whoever consumes a line (nothing in this image, a debugger).
EXTERNALLY_VISIBLE u8 USART_RX_BUF[USART_REC_LEN];
EXTERNALLY_VISIBLE u8 USART_RX_STA = 0;

// The run-time library's stream record: one field, which nothing reads.
struct __FILE {
    int handle;  // cppcheck-suppress unusedStructMember
};
typedef struct __FILE FILE;

FILE __stdout = {0};  // NOLINT(misc-non-copyable-objects): this module's own FILE, a plain record

int fputc(int ch, FILE* f);
void _sys_exit(int x);

void uart_init(u32 bound) {
    GPIO_InitTypeDef GPIO_InitStructure;
    NVIC_InitTypeDef NVIC_InitStructure;
    USART_InitTypeDef USART_InitStructure;

    // AFIO as well: the debug-port remaps of the key modules rely on its clock being on.
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1 | RCC_APB2Periph_GPIOA | RCC_APB2Periph_AFIO, ENABLE);

    // PA9 TX: alternate-function push-pull. PA10 RX: floating input (the speed field stays set
    // from PA9; the library ignores it for an input).
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_9;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_Init(GPIOA, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_10;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(GPIOA, &GPIO_InitStructure);

    // Lowest priority of the firmware's channels: preemption 3, sub-priority 3 under grouping 2.
    NVIC_InitStructure.NVIC_IRQChannel = USART1_IRQn;
    NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 3;
    NVIC_InitStructure.NVIC_IRQChannelSubPriority = 3;
    NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&NVIC_InitStructure);

    USART_InitStructure.USART_BaudRate = bound;
    USART_InitStructure.USART_WordLength = USART_WordLength_8b;
    USART_InitStructure.USART_StopBits = USART_StopBits_1;
    USART_InitStructure.USART_Parity = USART_Parity_No;
    USART_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_InitStructure.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    USART_Init(USART1, &USART_InitStructure);

    USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
    USART_Cmd(USART1, ENABLE);
}

// Where the rest of a discarded line goes: nowhere, up to and including its CR LF.
enum : u8 { RX_KEEP = 0, RX_DROP = 1, RX_DROP_CR = 2 };
u8 usart_rx_drop = RX_KEEP;

// The next dropping state once `res` is dropped: a CR LF ends the line, and with it the dropping.
static u8 rx_drop_after(u8 state, u8 res) {
    if (state == RX_DROP_CR && res == 0x0A) {
        return RX_KEEP;
    }
    return res == 0x0D ? RX_DROP_CR : RX_DROP;
}

// The receive table for one byte that arrived intact.
static void rx_take(u8 res) {
    if (usart_rx_drop != RX_KEEP || (USART_RX_STA & USART_RX_COMPLETE)) {
        // The rest of a discarded line, or a byte while the complete line waits for its consumer:
        // dropped, and so is the remainder of its line once the consumer releases the buffer.
        usart_rx_drop = rx_drop_after(usart_rx_drop, res);
        return;
    }
    if (USART_RX_STA & USART_RX_CR) {
        if (res == 0x0A) {
            USART_RX_STA |= USART_RX_COMPLETE;
        } else {
            // CR not followed by LF: the line is discarded. A second CR is the CR of the pair
            // that ends it.
            USART_RX_STA = 0;
            usart_rx_drop = rx_drop_after(RX_KEEP, res);
        }
        return;
    }
    if (res == 0x0D) {
        USART_RX_STA |= USART_RX_CR;
        return;
    }
    // Bits 7 and 6 are clear here, so the index is 0..63. The 64th byte of a line is stored and
    // then the line is discarded: the longest line that completes has 63 bytes.
    USART_RX_BUF[USART_RX_STA & USART_RX_COUNT] = res;
    USART_RX_STA++;
    if (USART_RX_STA > 63) {
        USART_RX_STA = 0;
        usart_rx_drop = RX_DROP;
    }
}

// One received byte per entry. Framing, noise and parity are not looked at: the byte in DR is
// taken as it is. An overrun is: the frames lost after the byte in DR belong to a line that can
// no longer complete whole.
void USART1_IRQHandler(void) {
    const bool received = USART_GetITStatus(USART1, USART_IT_RXNE) != RESET;
    // Also set by a frame that ended between the status and data reads of the entry before: that
    // data read cleared RXNE alone, and ORE keeps the request up until a status read and a data
    // read clear it.
    const bool lost = USART_GetFlagStatus(USART1, USART_FLAG_ORE) != RESET;
    if (!received && !lost) {
        return;
    }
    // Reading DR right after the status read clears RXNE and the overrun that read saw.
    const u8 res = static_cast<u8>(USART_ReceiveData(USART1));
    if (received) {
        rx_take(res);
    }
    if (lost) {
        // A complete line came in whole before the loss and still waits; anything else is
        // discarded with the lost bytes.
        if ((USART_RX_STA & USART_RX_COMPLETE) == 0) {
            USART_RX_STA = 0;
        }
        usart_rx_drop = RX_DROP;
    }
}

// One character: wait until the previous frame has left completely, then hand over the next.
// The status read that sees TC followed by this data write clears TC.
EXTERNALLY_VISIBLE int fputc(int ch, FILE* f) {
    (void)f;
    while ((USART1->SR & USART_FLAG_TC) == 0) {
    }
    USART1->DR = static_cast<u16>(ch & 0xFF);
    return ch;
}

// The exit hook: main never returns, so there is nothing to do.
void _sys_exit(int x) { (void)x; }

#if !defined(SERVO_HOST)
// The board's C library (newlib-nano, no semihosting) writes its formatted output through _write;
// each character goes out through fputc. Every function here sits in its own section and is
// dropped by the linker unless something prints.
int _write(int fd, const char* buf, int len);
void* _sbrk(int incr);

EXTERNALLY_VISIBLE int _write(int fd, const char* buf, int len) {
    (void)fd;
    for (int i = 0; i < len; ++i) {
        fputc(static_cast<unsigned char>(buf[i]), &__stdout);
    }
    return len;
}

// The first formatted output makes the library set up its stream records (a few hundred bytes
// from the heap); the heap is the start-up module's reservation and nothing beyond it. A request
// that does not fit fails, which leaves the stream unbuffered.
extern u8 __heap_base[];
extern u8 __heap_limit[];

EXTERNALLY_VISIBLE void* _sbrk(int incr) {
    static u32 used = 0;
    // The two symbols bound one reservation of the linker script.
    // cppcheck-suppress comparePointers
    const u32 size = static_cast<u32>(__heap_limit - __heap_base);
    if (incr < 0 || static_cast<u32>(incr) > size - used) {
        // The address -1 is the C library's failure value.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
        return reinterpret_cast<void*>(-1);
    }
    u8* const previous = __heap_base + used;
    used += static_cast<u32>(incr);
    return previous;
}
#endif

}  // extern "C"
