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
#include "compat/common/vfs_compat.h"

// ---- time (time, timers, wait, select, kevent, parks)
#include "compat/common/kern_time_compat.h"

// ---- sig (signal calls)
#include "compat/common/kern_sig_compat.h"

// ---- ipc (System V control)
#include "compat/common/sysv_ipc_compat.h"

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
    COMPAT_ROW(14, compat_50_sys_mknod),
    COMPAT_ROW(18, compat_20_sys_getfsstat),
    COMPAT_ROW(21, compat_40_sys_mount),
    COMPAT_ROW(138, compat_50_sys_utimes),
    COMPAT_ROW(148, compat_50_sys_quotactl),
    COMPAT_ROW(157, compat_20_sys_statfs),
    COMPAT_ROW(158, compat_20_sys_fstatfs),
    COMPAT_ROW(161, compat_30_sys_getfh),
    COMPAT_ROW(206, compat_50_sys_futimes),
    COMPAT_ROW(272, compat_30_sys_getdents),
    COMPAT_ROW(276, compat_50_sys_lutimes),
    COMPAT_ROW(278, compat_30_sys___stat13),
    COMPAT_ROW(279, compat_30_sys___fstat13),
    COMPAT_ROW(280, compat_30_sys___lstat13),
    COMPAT_ROW(298, compat_30_sys_fhopen),
    COMPAT_ROW(299, compat_30_sys_fhstat),
    COMPAT_ROW(300, compat_20_sys_fhstatfs),
    COMPAT_ROW(359, compat_30_sys_fhstatvfs1),
    COMPAT_ROW(387, compat_50_sys___stat30),
    COMPAT_ROW(388, compat_50_sys___fstat30),
    COMPAT_ROW(389, compat_50_sys___lstat30),
    COMPAT_ROW(392, compat_30_sys___fhstat30),
    COMPAT_ROW(398, compat_50_sys___fhstat40),

    // ---- time (time, timers, wait, select, kevent, parks)
    COMPAT_ROW(7, compat_50_sys_wait4),
    COMPAT_ROW(83, compat_50_sys_setitimer),
    COMPAT_ROW(86, compat_50_sys_getitimer),
    COMPAT_ROW(93, compat_50_sys_select),
    COMPAT_ROW(116, compat_50_sys_gettimeofday),
    COMPAT_ROW(117, compat_50_sys_getrusage),
    COMPAT_ROW(122, compat_50_sys_settimeofday),
    COMPAT_ROW(140, compat_50_sys_adjtime),
    COMPAT_ROW(232, compat_50_sys_clock_gettime),
    COMPAT_ROW(233, compat_50_sys_clock_settime),
    COMPAT_ROW(234, compat_50_sys_clock_getres),
    COMPAT_ROW(237, compat_50_sys_timer_settime),
    COMPAT_ROW(238, compat_50_sys_timer_gettime),
    COMPAT_ROW(240, compat_50_sys_nanosleep),
    COMPAT_ROW(244, compat_50_sys___sigtimedwait),
    COMPAT_ROW(265, compat_50_sys_mq_timedsend),
    COMPAT_ROW(266, compat_50_sys_mq_timedreceive),
    COMPAT_ROW(320, compat_50_sys__lwp_park),
    COMPAT_ROW(345, compat_50_sys_kevent),
    COMPAT_ROW(373, compat_50_sys_pselect),
    COMPAT_ROW(374, compat_50_sys_pollts),
    COMPAT_ROW(393, compat_50_sys___ntp_gettime30),
    COMPAT_ROW(404, compat_50_sys_aio_suspend),
    COMPAT_ROW(434, compat_60_sys__lwp_park),

    // ---- sig (signal calls)
    COMPAT_ROW(46, compat_13_sys_sigaction),
    COMPAT_ROW(291, compat_16_sys___sigaction14),
    COMPAT_ROW(48, compat_13_sys_sigprocmask),
    COMPAT_ROW(52, compat_13_sys_sigpending),
    COMPAT_ROW(111, compat_13_sys_sigsuspend),
    COMPAT_ROW(53, compat_13_sys_sigaltstack),

    // ---- ipc (System V control)
    COMPAT_ROW(220, compat_14_sys___semctl),
    COMPAT_ROW(224, compat_14_sys_msgctl),
    COMPAT_ROW(229, compat_14_sys_shmctl),
    COMPAT_ROW(301, compat_50_sys_____semctl13),
    COMPAT_ROW(302, compat_50_sys___msgctl13),
    COMPAT_ROW(303, compat_50_sys___shmctl13),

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
