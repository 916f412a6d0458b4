// Page copy and clear, and block transfers with 16-bit ports: the
// machine's block routines (arch/arm/bcopy_page.S, arch/arm/blockio.S).
#pragma once

#include <machine/types.h>

// Copy and clear of one page (arch/arm/bcopy_page.S); page-aligned kernel
// addresses.
extern "C" {
void bcopy_page(vaddr_t src, vaddr_t dst);
// bcopy_page that invalidates each source line in the D-cache once read:
// for a source window whose lines hold nothing to write back.
void bcopy_page_drop_src(vaddr_t src, vaddr_t dst);
void bzero_page(vaddr_t dst);
}

// 16-bit port block transfers (arch/arm/blockio.S): count halfwords.
extern "C" {
void insw(u_int port, void* buf, u_int count);
void outsw(u_int port, const void* buf, u_int count);
void insw16(u_int port, void* buf, u_int count);
void outsw16(u_int port, const void* buf, u_int count);
}
