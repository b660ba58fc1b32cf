/* What the simulator needs to know of a firmware host image: its link-level interface. Each
   image carries one of these records, generated at build time beside the firmware's objects. */
#ifndef SIM_CORE_FIRMWARE_IMAGE_H
#define SIM_CORE_FIRMWARE_IMAGE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*firmware_handler)(void);

struct firmware_image {
    const char* name;
    const firmware_handler* vectors; /* vector_count entries; entry 0 holds the initial stack pointer */
    unsigned vector_count;
    firmware_handler reset_handler;
    int (*main)(void);
    unsigned char* data_begin; /* initialised variables */
    unsigned char* data_end;
    unsigned char* bss_begin; /* zero-initialised variables, stack and heap reservations */
    unsigned char* bss_end;
    int (*fputc)(int ch, void* stream); /* the image's character output: one byte onto USART1 */
    /* The serial console's receive state (USART_RX_STA) and the line it describes (USART_RX_BUF,
       64 bytes); both null in an image without the console. */
    const unsigned char* console_status;
    const unsigned char* console_line;
};

/* The application images linked into a program (servo, and the examples), by name. */
const struct firmware_image* servo_find_app(const char* name);
/* Their names, comma-separated. */
const char* servo_app_names(void);

#ifdef __cplusplus
}
#endif

#endif
