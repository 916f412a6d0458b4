// The old numbers in the test image: their handlers installed in the
// native table, and the old signal-frame builder, as the compatibility
// module's start will install them, before any test that runs a program.
// Each row's record must be the size the table gives its slot: the
// dispatcher fetches that many words, the handler reads its record.  And
// each handler must sit in the slot of its name (compat_50_sys_select in
// compat_50_select's).

#include <machine/mcontext.h>

#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/signalvar.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/ucontext.h"

// ---- fs (stat, statfs, getdents, handles, mount, mknod, utimes, quotactl)

// ---- time (time, timers, wait, select, kevent, parks)

// ---- sig (signal calls)

// ---- ipc (System V control)

// ---- net (socket)
#include "compat/common/if_compat.h"
#include "net/tests/if_etest.h"
// The old interface requests of the rows run on the Ethernet cloner.
KTEST_SETUP(compat_rows_etest, KTEST_POINT_ROOT, if_etest_attach);

namespace {

template <typename F>
struct record_of;
template <typename A>
struct record_of<int (*)(struct lwp*, const A*, register_t*)> {
    using type = A;
    static constexpr size_t size = sizeof(A);
};
// A call without arguments takes no record.
template <>
struct record_of<int (*)(struct lwp*, const void*, register_t*)> {
    using type = void;
    static constexpr size_t size = 0;
};

template <auto F>
int entry(struct lwp* l, const void* v, register_t* rv) {
    return F(l, static_cast<const typename record_of<decltype(F)>::type*>(v), rv);
}

struct compat_row {
    uint16_t code;
    sy_call_t call;
    size_t record;
    const char* name;
};

#define COMPAT_ROW(code, handler) \
    {(code), entry<handler>, record_of<decltype(&handler)>::size, #handler}

const struct compat_row compat_rows[] = {
    // ---- machine (the old signal returns)
    COMPAT_ROW(103, compat_13_sys_sigreturn),
    COMPAT_ROW(295, compat_16_sys___sigreturn14),

    // ---- fs (stat, statfs, getdents, handles, mount, mknod, utimes, quotactl)

    // ---- time (time, timers, wait, select, kevent, parks)

    // ---- sig (signal calls)

    // ---- ipc (System V control)

    // ---- net (socket)
    COMPAT_ROW(97, compat_30_sys_socket),

};
constexpr size_t kRows = sizeof compat_rows / sizeof compat_rows[0];

struct syscall_package compat_package[kRows + 1];

void compat_rows_install() {
    static bool done;
    if (done) return;
    done = true;
    for (size_t i = 0; i < kRows; ++i) compat_package[i] = {compat_rows[i].code, 0, compat_rows[i].call};
    compat_package[kRows] = {0, 0, nullptr};
    if (syscall_establish(nullptr, compat_package) != 0) panic("compat rows: a slot is taken");
    sendsig_sigcontext_vec = sendsig_sigcontext;
}

}  // namespace

KTEST_SETUP(compat_rows_early, KTEST_POINT_EARLY, compat_rows_install);
KTEST_SETUP(compat_rows_root, KTEST_POINT_ROOT, compat_rows_install);

namespace {

// The table's name of handler's slot: the handler's name without "sys_".
bool named_slot(const char* handler, const char* slot) {
    const char* sys = handler;
    while (*sys != '\0' && strncmp(sys, "_sys_", 5) != 0) ++sys;
    if (*sys == '\0') return false;
    const size_t head = (size_t)(sys - handler) + 1;
    return strncmp(handler, slot, head) == 0 && strcmp(sys + 5, slot + head) == 0;
}

}  // namespace

KTEST_AT(compat_rows, records_match_slots, KTEST_POINT_ROOT) {
    for (size_t i = 0; i < kRows; ++i) {
        const struct compat_row& r = compat_rows[i];
        const struct sysent& sy = sysent[r.code];
        KT_EXPECT_TRUE(sy.sy_call == r.call);
        if (!named_slot(r.name, syscallnames[r.code])) {
            printf("# %s in slot %u, %s\n", r.name, (unsigned)r.code, syscallnames[r.code]);
            KT_EXPECT_TRUE(named_slot(r.name, syscallnames[r.code]));
        }
        if ((size_t)sy.sy_argsize != r.record) {
            printf("# %s: record %u bytes, slot %d argument words\n", r.name, (unsigned)r.record, sy.sy_narg);
            KT_EXPECT_EQ((size_t)sy.sy_argsize, r.record);
        }
    }
    KT_EXPECT_TRUE(sendsig_sigcontext_vec == sendsig_sigcontext);
}
