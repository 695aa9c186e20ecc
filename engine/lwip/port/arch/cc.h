// Compiler and platform glue of our lwIP build.
#ifndef HX_LWIP_ARCH_CC_H
#define HX_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

// Zero makes lwIP use the system's struct timeval from sys/time.h instead of declaring its own.
#define LWIP_TIMEVAL_PRIVATE 0
#include <sys/time.h>

// x carries its own parentheses, as in LWIP_PLATFORM_DIAG(("%d\n", n)), so it expands to a plain
// printf call.
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        printf x;             \
    } while (0)
// A failed lwIP assertion prints its message with the file and line, then ends the process.
#define LWIP_PLATFORM_ASSERT(x)                                                     \
    do {                                                                            \
        fprintf(stderr, "lwip assertion \"%s\" at %s:%d\n", x, __FILE__, __LINE__); \
        abort();                                                                    \
    } while (0)

// lwIP's random numbers come from the process's random() sequence.
#define LWIP_RAND() ((u32_t)random())
#define LWIP_NO_CTYPE_H 0

#endif
