// Dumps core on purpose: a data pattern and a stack pattern to find in the
// file, known values in r4-r11, then a store to an unmapped address.

#include "user32.h"

uint32_t core32_data[1024];  // 4 KiB: i * 0x01010101 ^ 0xa5a5a5a5

int main(int argc, char** argv) {
    volatile uint32_t stack_pattern[64];
    for (uint32_t i = 0; i < 1024; i++) core32_data[i] = (i * 0x01010101u) ^ 0xa5a5a5a5u;
    for (uint32_t i = 0; i < 64; i++) stack_pattern[i] = 0x5ac0de00u + i;
    __asm__ volatile(
        "ldr r4, =0x44440004\n\t"
        "ldr r5, =0x55550005\n\t"
        "ldr r6, =0x66660006\n\t"
        "ldr r7, =0x77770007\n\t"
        "ldr r8, =0x88880008\n\t"
        "ldr r9, =0x99990009\n\t"
        "ldr r10, =0xaaaa000a\n\t"
        "mov r0, #0x10\n\t"
        "str r0, [r0]\n\t"
        "b .\n\t"
        ".ltorg"
        :
        :
        : "r0", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "memory");
    (void)stack_pattern[0];
    return 0;
}
