// Compiler helpers shared by all kernel code.
//
// Kept to names the host C library does not define differently, because the
// host test build sees this header and the host's <sys/cdefs.h> together.
#pragma once

#define __packed __attribute__((__packed__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __section(x) __attribute__((__section__(x)))
#define __used __attribute__((__used__))
#define __printflike(fmtarg, firstvararg) \
    __attribute__((__format__(__printf__, fmtarg, firstvararg)))
#define __predict_true(exp) __builtin_expect((exp) != 0, 1)
#define __predict_false(exp) __builtin_expect((exp) != 0, 0)

#ifndef __CONCAT
#define __CONCAT(x, y) x##y
#endif
#ifndef __STRING
#define __STRING(x) #x
#endif

// Link sets: statically declared items collected by the linker into the
// section "link_set_<set>", an array of pointers to the items.  The linker
// defines __start_link_set_<set> and __stop_link_set_<set> around it; the
// bounds are weak so that walking a set nobody added to finds it empty.
//
// Registration through link sets replaces static constructors, which the
// kernel does not have.
#define __link_set_add_rodata(set, sym)                                           \
    static const void* const __link_set_##set##_sym_##sym                         \
        __attribute__((__section__("link_set_" #set), __used__)) = &(sym)

#define __link_set_decl(set, ptype)                                              \
    extern ptype* const __start_link_set_##set[] __attribute__((__weak__));      \
    extern ptype* const __stop_link_set_##set[] __attribute__((__weak__))

#define __link_set_start(set) (__start_link_set_##set)
#define __link_set_end(set) (__stop_link_set_##set)
#define __link_set_count(set) (__link_set_end(set) - __link_set_start(set))
#define __link_set_foreach(pvar, set) \
    for (pvar = __link_set_start(set); pvar < __link_set_end(set); pvar++)
