// The atomic operations: results and effects of every form, and that every
// name of the compare-and-swap is the restartable sequence itself (an
// alias anywhere else would not be rewound by the interrupt entry).

#include <machine/atomic.h>

#include "sys/ktest.h"

extern "C" {
// Names the kernel's C++ does not use, checked by address only.
void _atomic_cas_32(void);
void _atomic_cas_ptr_ni(void);
void _atomic_swap_ptr(void);
void _atomic_or_32(void);
void _atomic_add_ulong_nv(void);
void atomic_inc_ptr_nv(void);
void _atomic_dec_uint(void);
}

namespace {

// Deducing the function type lets entries with different signatures, including those declared
// void(void) above, be compared as plain integers.
template <typename F>
uintptr_t addr(F* f) {
    return reinterpret_cast<uintptr_t>(f);
}

}  // namespace

KTEST(atomic, cas_names_are_the_restartable_sequence) {
    const uintptr_t cas = addr(_lock_cas);
    const uintptr_t names[] = {
        addr(atomic_cas_32),     addr(atomic_cas_uint),    addr(atomic_cas_ulong),
        addr(atomic_cas_ptr),    addr(atomic_cas_32_ni),   addr(atomic_cas_uint_ni),
        addr(atomic_cas_ulong_ni), addr(atomic_cas_ptr_ni), addr(_atomic_cas_32),
        addr(_atomic_cas_ptr_ni),
    };
    // Comparing addresses rather than results matters here: a separate copy of the sequence would
    // return the same values and still lie outside the range from _lock_cas to _lock_cas_end.
    for (uintptr_t a : names) KT_EXPECT_EQ(a, cas);
    // Load, compare, conditional store.
    KT_EXPECT_EQ(reinterpret_cast<uintptr_t>(_lock_cas_end) - cas, 12u);
}

// One entry can serve the int, long and pointer names because all three types are 32 bits wide on
// this platform. An address match also means that a test of one name covers its aliases.
KTEST(atomic, aliases_share_their_entry) {
    KT_EXPECT_EQ(reinterpret_cast<uintptr_t>(atomic_swap_uint), addr(atomic_swap_32));
    KT_EXPECT_EQ(addr(_atomic_swap_ptr), addr(atomic_swap_32));
    KT_EXPECT_EQ(addr(_atomic_or_32), addr(atomic_or_32));
    KT_EXPECT_EQ(addr(atomic_or_ulong), addr(atomic_or_32));
    KT_EXPECT_EQ(addr(_atomic_add_ulong_nv), addr(atomic_add_32_nv));
    KT_EXPECT_EQ(addr(atomic_inc_ptr_nv), addr(atomic_inc_32_nv));
    KT_EXPECT_EQ(addr(_atomic_dec_uint), addr(atomic_dec_32));
}

// The return value is what the word held before the call, stored or not, so a caller detects
// success by comparing it with the expected value.
KTEST(atomic, cas) {
    volatile uint32_t w = 10;
    KT_EXPECT_EQ(atomic_cas_32(&w, 10, 11), 10u);  // match: stored
    KT_EXPECT_EQ(w, 11u);
    KT_EXPECT_EQ(atomic_cas_32(&w, 10, 12), 11u);  // no match: unchanged
    KT_EXPECT_EQ(w, 11u);
    // With expected and new value equal, the result still reads as a match and the word stays 11.
    KT_EXPECT_EQ(atomic_cas_32(&w, 11, 11), 11u);

    volatile unsigned long l = 0xffffffffu;
    KT_EXPECT_EQ(atomic_cas_ulong(&l, 0xffffffffu, 0), 0xfffffffful);
    KT_EXPECT_EQ(l, 0ul);

    static int a, b;
    void* volatile p = &a;
    KT_EXPECT_EQ(atomic_cas_ptr(&p, &a, &b), (void*)&a);
    KT_EXPECT_EQ((void*)p, (void*)&b);
    // p holds &b by now, so expecting &a fails: the result is &b and the null is not stored.
    KT_EXPECT_EQ(atomic_cas_ptr_ni(&p, &a, nullptr), (void*)&b);
    KT_EXPECT_EQ((void*)p, (void*)&b);
}

// Result and new value of each read-modify-write form.
KTEST(atomic, read_modify_write) {
    struct Case {
        const char* name;
        uint32_t before;
        uint32_t operand;
        uint32_t (*op)(volatile uint32_t*, uint32_t);
        uint32_t result;
        uint32_t after;
    };
    // The swap and fetch_ rows return the old word, so result equals before; the _nv rows return
    // the new one, so result equals after. Sums wrap modulo 2^32: 0xffffffff + 2 leaves 1.
    const Case kCases[] = {
        {"swap", 0x1234, 0xdead, atomic_swap_32, 0x1234, 0xdead},
        {"fetch_and_or", 0xf0, 0x0f, fetch_and_or_4, 0xf0, 0xff},
        {"fetch_and_and", 0xf3, 0x0f, fetch_and_and_4, 0xf3, 0x03},
        {"fetch_and_add", 0xffffffff, 2, fetch_and_add_4, 0xffffffff, 1},
        {"or_nv", 0x100, 0x1, atomic_or_32_nv, 0x101, 0x101},
        {"and_nv", 0x1ff, 0x10f, atomic_and_32_nv, 0x10f, 0x10f},
        {"add_nv", 5, (uint32_t)-7, atomic_add_32_nv, (uint32_t)-2, (uint32_t)-2},
        {"add_nv wraps", 0x80000000u, 0x80000000u, atomic_add_32_nv, 0, 0},
    };
    for (const Case& c : kCases) {
        volatile uint32_t w = c.before;
        uint32_t r = c.op(&w, c.operand);
        KT_EXPECT_EQ(r, c.result);
        KT_EXPECT_EQ(w, c.after);
    }
}

// Each step starts from the value the previous one left, so the order of the calls is part of the
// expected numbers.
KTEST(atomic, forms_without_result_and_inc_dec) {
    volatile uint32_t w = 0x10;
    atomic_or_32(&w, 0x3);
    KT_EXPECT_EQ(w, 0x13u);
    atomic_and_32(&w, 0x11);
    KT_EXPECT_EQ(w, 0x11u);
    // The word is 0x11, or 17, and the operand is 2^32 - 17, so the sum wraps to exactly 0.
    atomic_add_32(&w, 0xffffffefu);  // -17
    KT_EXPECT_EQ(w, 0u);
    // Decrementing 0 wraps to all ones, and the increment after it wraps back to 0.
    atomic_dec_32(&w);
    KT_EXPECT_EQ(w, 0xffffffffu);
    atomic_inc_32(&w);
    KT_EXPECT_EQ(w, 0u);
    KT_EXPECT_EQ(atomic_inc_32_nv(&w), 1u);
    KT_EXPECT_EQ(atomic_dec_32_nv(&w), 0u);
    KT_EXPECT_EQ(atomic_dec_32_nv(&w), 0xffffffffu);

    volatile unsigned int u = 7;
    atomic_inc_uint(&u);
    KT_EXPECT_EQ(u, 8u);
    KT_EXPECT_EQ(atomic_swap_uint(&u, 3), 8u);
    KT_EXPECT_EQ(atomic_dec_uint_nv(&u), 2u);

    volatile unsigned long l = 1;
    KT_EXPECT_EQ(atomic_swap_ulong(&l, 9), 1ul);
    KT_EXPECT_EQ(atomic_add_ulong_nv(&l, 1), 10ul);

    // Pointer operands count bytes; with a char array they equal element offsets: 1 + 3 gives
    // bytes + 4, and -4 returns to the start.
    static char bytes[8];
    void* volatile p = bytes;
    KT_EXPECT_EQ(atomic_swap_ptr(&p, bytes + 1), (void*)bytes);
    KT_EXPECT_EQ(atomic_add_ptr_nv(&p, 3), (void*)(bytes + 4));
    atomic_add_ptr(&p, -4);
    KT_EXPECT_EQ((void*)p, (void*)bytes);

    volatile uint8_t lock = 0;
    KT_EXPECT_EQ(atomic_swap_8(&lock, 1), 0);
    // The second swap finds the 1 left by the first, which is how a test-and-set caller tells a
    // held lock from a free one.
    KT_EXPECT_EQ(atomic_swap_8(&lock, 1), 1);
    KT_EXPECT_EQ(lock, 1);
}
