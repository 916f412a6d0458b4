// Stand-ins for the swap services the pagers call, until swap exists.
// With no swap area no slot is ever handed out, so nothing reaches these
// but slot 0; weak, so swap replaces them.

#include "uvm/uvm_swap_standin.h"

#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {
// stand-in: VM system (swap)
__attribute__((weak)) kmutex_t uvm_swap_data_lock;  // a zero word: a free adaptive mutex
__attribute__((weak)) void uvm_swap_free(int startslot, int nslots) {
    if (startslot > 0) panic("uvm_swap_free: slot %d without swap (%d)", startslot, nslots);
}
__attribute__((weak)) void uvm_swap_markbad(int startslot, int nslots) {
    if (startslot > 0) panic("uvm_swap_markbad: slot %d without swap (%d)", startslot, nslots);
}
// A slot lost to a read error (-1) reads as an I/O error; no other slot
// can exist without swap.
__attribute__((weak)) int uvm_swap_get(struct vm_page*, int swslot, int) {
    if (swslot > 0) panic("uvm_swap_get: slot %d without swap", swslot);
    return EIO;
}
__attribute__((weak)) int uvm_swap_alloc(int*, bool) { return 0; }
__attribute__((weak)) int uvm_swap_put(int swslot, struct vm_page**, int npages, int) {
    panic("uvm_swap_put: slot %d without swap (%d)", swslot, npages);
}
__attribute__((weak)) bool uvm_swapisfull(void) { return true; }
}
