// The ioctl argument records of sorvik32 programs whose layout differs
// from the kernel's, and the converters of the one that moves a field
// (the address-preference request: its address at 20, not 24).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/sorvik32/sorvik32_types.h"

struct if_prefreq;

// Arguments this small are marshalled on the stack.
#define SORVIK32_IOCTL_STACK 128

struct sorvik32_if_addrprefreq {
    char ifap_name[16];
    int16_t ifap_preference;
    uint16_t ifap_pad;
    uint8_t ifap_addr[128];  // a socket address; its first byte is its length
};
static_assert(sizeof(struct sorvik32_if_addrprefreq) == 148);
static_assert(offsetof(struct sorvik32_if_addrprefreq, ifap_preference) == 16);
static_assert(offsetof(struct sorvik32_if_addrprefreq, ifap_addr) == 20);

extern "C" {
void sorvik32_to_if_addrprefreq(const struct sorvik32_if_addrprefreq* s, struct if_prefreq* n);
void sorvik32_from_if_addrprefreq(const struct if_prefreq* n, struct sorvik32_if_addrprefreq* s);
}
