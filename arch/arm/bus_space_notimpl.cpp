// The slots a tag does not support.  Each keeps its first four arguments
// where the panic message can point at them, so the caller's handle and
// offset can be read from a dump.

#include "sys/bus.h"
#include "sys/systm.h"

namespace {

// Takes every argument as one machine word, so a single function serves all widths and operations.
// Being noreturn, it lets the stubs that have a result type end without a return statement. The
// stack frame stays in place while panic runs, so the printed address still points at the four
// words.
[[noreturn]] void notimpl(const char* op, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3) {
    // Volatile forces the four stores to memory; otherwise the values could stay in registers and
    // the address would show nothing useful.
    volatile uintptr_t args[4] = {a0, a1, a2, a3};
    panic("bs_notimpl_%s: args at %p", op, const_cast<uintptr_t*>(args));
}

// Takes the tag and the buffer pointers of any element type.
uintptr_t word(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// Takes the integers. Where uintptr_t has 32 bits only the low half survives: 0x1122334455667788
// is kept as 0x55667788.
uintptr_t word(unsigned long long v) { return static_cast<uintptr_t>(v); }

}  // namespace

// The operation is turned into text, so NI(r_2, ...) reports bs_notimpl_r_2.
#define NI(op, ...) notimpl(#op, __VA_ARGS__)

// Keeps tag, address, offset and protection; the flags are dropped, as there are four places.
paddr_t bs_notimpl_bs_mmap(void* t, bus_addr_t a, off_t o, int prot, int) {
    NI(mmap, word(t), word(a), word(o), word(prot));
}

// Reads have three arguments, so a 0 fills the fourth word. The repeated accesses keep the buffer
// or value but not the count, and a copy drops its second offset and count.
#define BS_NOTIMPL(n, ty)                                                                             \
    ty bs_notimpl_bs_r_##n(void* t, bus_space_handle_t h, bus_size_t o) { NI(r_##n, word(t), h, o, 0); } \
    void bs_notimpl_bs_w_##n(void* t, bus_space_handle_t h, bus_size_t o, ty v) {                      \
        NI(w_##n, word(t), h, o, word(v));                                                            \
    }                                                                                                 \
    void bs_notimpl_bs_rm_##n(void* t, bus_space_handle_t h, bus_size_t o, ty* b, bus_size_t) {        \
        NI(rm_##n, word(t), h, o, word(b));                                                           \
    }                                                                                                 \
    void bs_notimpl_bs_wm_##n(void* t, bus_space_handle_t h, bus_size_t o, const ty* b, bus_size_t) {  \
        NI(wm_##n, word(t), h, o, word(b));                                                           \
    }                                                                                                 \
    void bs_notimpl_bs_rr_##n(void* t, bus_space_handle_t h, bus_size_t o, ty* b, bus_size_t) {        \
        NI(rr_##n, word(t), h, o, word(b));                                                           \
    }                                                                                                 \
    void bs_notimpl_bs_wr_##n(void* t, bus_space_handle_t h, bus_size_t o, const ty* b, bus_size_t) {  \
        NI(wr_##n, word(t), h, o, word(b));                                                           \
    }                                                                                                 \
    void bs_notimpl_bs_sm_##n(void* t, bus_space_handle_t h, bus_size_t o, ty v, bus_size_t) {         \
        NI(sm_##n, word(t), h, o, word(v));                                                           \
    }                                                                                                 \
    void bs_notimpl_bs_sr_##n(void* t, bus_space_handle_t h, bus_size_t o, ty v, bus_size_t) {         \
        NI(sr_##n, word(t), h, o, word(v));                                                           \
    }                                                                                                 \
    void bs_notimpl_bs_c_##n(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2,     \
                             bus_size_t, bus_size_t) {                                                \
        NI(c_##n, word(t), h1, o1, h2);                                                               \
    }

// Each line makes nine stubs for one width, named by its size in bytes.
BS_NOTIMPL(1, uint8_t)
BS_NOTIMPL(2, uint16_t)
BS_NOTIMPL(4, uint32_t)
BS_NOTIMPL(8, uint64_t)
