// Attributes for symbols that matter outside the code that uses them. The board image is built
// with link-time optimisation, which removes what no code of the image reads.
#ifndef SERVO_CORE_COMPILER_H
#define SERVO_CORE_COMPILER_H

// Read or called from outside the image's own code (a debugger or a consumer reading the receive
// buffer, the C library calling its output hook): keep the symbol and every store to it.
#if defined(__clang__)
#define EXTERNALLY_VISIBLE  // clang has no such attribute, and the host builds do no link-time optimisation
#else
#define EXTERNALLY_VISIBLE __attribute__((externally_visible))
#endif

// An initialised variable kept in the image even though no code refers to it (the clock figure
// debuggers read); the linker script keeps its section.
#if defined(SERVO_HOST)
#define RETAINED __attribute__((used))
#else
#define RETAINED __attribute__((used, section(".data.retained")))
#endif

#endif
