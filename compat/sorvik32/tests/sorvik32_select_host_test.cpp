// kevent, select and poll of sorvik32 programs over a test process's
// table: 28-byte events in batches of 8 at the right user slots, both
// time-out layouts, copy faults and the common routines' own errors.

// The sorvik32 records first: the kernel's signal header renames fields.
#include "compat/sorvik32/sorvik32_select.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "compat/sorvik32/tests/sorvik32_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/fd_test_process.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/select.h"

namespace {

using s32test::get32;
using s32test::get64;
using s32test::put32;
using s32test::put64;
using s32test::uaddr;

// A readable object whose event data is `data`.
struct fake_obj {
    struct klist kl{};
    int64_t data = 0;
};
void fake_detach(struct knote* kn) {
    auto* o = static_cast<fake_obj*>(static_cast<struct file*>(kn->kn_obj)->f_object);
    for (struct knote** at = &o->kl.slh_first; *at != nullptr; at = &(*at)->kn_selnext)
        if (*at == kn) {
            *at = kn->kn_selnext;
            break;
        }
}
int fake_event(struct knote* kn, long) {
    auto* o = static_cast<fake_obj*>(static_cast<struct file*>(kn->kn_obj)->f_object);
    kn->kn_kevent.data = o->data;
    return 1;
}
const struct filterops fake_filtops = {1, nullptr, fake_detach, fake_event};
int fake_kqfilter(struct file* fp, struct knote* kn) {
    if (kn->kn_kevent.filter != EVFILT_READ) return EINVAL;
    auto* o = static_cast<fake_obj*>(fp->f_object);
    kn->kn_fop = &fake_filtops;
    kn->kn_selnext = o->kl.slh_first;
    o->kl.slh_first = kn;
    return 0;
}
int fake_close(struct file*) { return 0; }
int fake_poll(struct file*, int events) { return events & (POLLIN | POLLRDNORM); }
const struct fileops fake_ops = {
    fbadop_read, fbadop_write, fbadop_ioctl, fnullop_fcntl, fake_poll, fbadop_stat,
    fake_close,  fake_kqfilter, fnullop_restart, nullptr,
};

// A 28-byte change record as a program lays it out.
void put_kev(uint8_t* p, uint32_t ident, uint32_t filter, uint32_t flags, uint32_t udata) {
    memset(p, 0, 28);
    put32(p, ident), put32(p + 4, filter), put32(p + 8, flags), put32(p + 24, udata);
}

class sel : public ::testing::Test, protected fd_test::test_process {
protected:
    register_t rv[2] = {};
    std::vector<fake_obj*> objs;
    s32test::user_page mem;

    void SetUp() override {
        static bool once;
        if (!once) {
            kqueue_init();
            once = true;
        }
        selsysinit(curcpu());
        start(4646);
    }
    void TearDown() override {
        finish();
        for (fake_obj* o : objs) delete o;
    }
    int kq() {
        EXPECT_EQ(kqueue1(curlwp, 0, rv), 0);
        return static_cast<int>(rv[0]);
    }
    int object(int64_t data) {
        auto* o = new fake_obj;
        o->data = data;
        objs.push_back(o);
        struct file* fp = nullptr;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_fileops = &fake_ops;
        fp->f_filetype = FTYPE_PIPE;
        fp->f_openflags = FREAD;
        fp->f_object = o;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    template <typename A>
    int kevent(int (*fn)(struct lwp*, const A*, register_t*), int q, uint32_t changes, uint32_t nchanges,
               uint32_t events, uint32_t nevents, uint32_t timeout) {
        A a{};
        SCARG32(&a, fd) = q;
        SCARG32(&a, changelist) = changes;
        SCARG32(&a, nchanges) = nchanges;
        SCARG32(&a, eventlist) = events;
        SCARG32(&a, nevents) = nevents;
        SCARG32(&a, timeout) = timeout;
        rv[0] = -1;
        return fn(curlwp, &a, rv);
    }
};

// 20 changes go in as 8 + 8 + 4 records from 28-byte strides, 20 events
// come out to slots 0-19 of the program's list with 64-bit data whole,
// and nothing lands past the last slot; in both time-out layouts.
TEST_F(sel, KeventTwentyEventsBothForms) {
    for (int form = 0; form < 2; form++) {
        SCOPED_TRACE(form == 0 ? "current" : "5.0");
        const int q = kq();
        std::vector<int> fds;
        uint8_t* changes = mem.at(20 * 28);
        for (int i = 0; i < 20; i++) {
            fds.push_back(object((int64_t(1) << 33) + i));
            put_kev(changes + 28 * i, fds.back(), EVFILT_READ, KEV_ADD, 0x1000 + i);
        }
        uint8_t* events = mem.at(21 * 28);
        uint8_t* tmo = mem.at(12);
        memset(tmo, 0, 12);  // a zero time-out in either layout: poll once
        const int error = form == 0
                              ? kevent(sorvik32___kevent50, q, uaddr(changes), 20, uaddr(events), 20, uaddr(tmo))
                              : kevent(compat_50_sorvik32_kevent, q, uaddr(changes), 20, uaddr(events), 20, uaddr(tmo));
        ASSERT_EQ(error, 0);
        ASSERT_EQ(rv[0], 20);
        std::vector<bool> seen(20);
        for (int i = 0; i < 20; i++) {
            const uint8_t* e = events + 28 * i;
            const uint32_t k = get32(e + 24) - 0x1000;
            ASSERT_LT(k, 20u) << "slot " << i;
            EXPECT_FALSE(seen[k]);
            seen[k] = true;
            EXPECT_EQ(get32(e), uint32_t(fds[k]));
            EXPECT_EQ(get32(e + 4), uint32_t(EVFILT_READ));
            EXPECT_EQ(get64(e + 16), (uint64_t(1) << 33) + k);
        }
        EXPECT_EQ(get32(events + 20 * 28), 0xeeeeeeeeu) << "written past slot 19";
    }
}

// The release-5.0 time-out is 8 bytes with 32-bit seconds, the current
// one 12 with 64-bit seconds: a nanosecond field out of range is refused
// by the queue only when it is read at the right offset.
TEST_F(sel, KeventTimeoutLayouts) {
    const int q = kq();
    uint8_t* events = mem.at(28);
    uint8_t* t = mem.at(12);
    // Current: seconds 0 (8 bytes), nanoseconds 2e9 at 8.
    put64(t, 0), put32(t + 8, 2000000000u);
    EXPECT_EQ(kevent(sorvik32___kevent50, q, 0, 0, uaddr(events), 1, uaddr(t)), EINVAL);
    // The same bytes read as the 8-byte record: seconds 0, nanoseconds 0.
    EXPECT_EQ(kevent(compat_50_sorvik32_kevent, q, 0, 0, uaddr(events), 1, uaddr(t)), 0);
    EXPECT_EQ(rv[0], 0);
    put32(t, 0), put32(t + 4, 1000000000u);
    EXPECT_EQ(kevent(compat_50_sorvik32_kevent, q, 0, 0, uaddr(events), 1, uaddr(t)), EINVAL);

    // Faults: the time-out, the change list, the event list.
    put64(t, 0), put32(t + 8, 0);
    EXPECT_EQ(kevent(sorvik32___kevent50, q, 0, 0, uaddr(events), 1, s32test::kBadAddr), EFAULT);
    EXPECT_EQ(kevent(sorvik32___kevent50, q, s32test::kBadAddr, 1, uaddr(events), 1, uaddr(t)), EFAULT);
    const int fd = object(5);
    uint8_t* ch = mem.at(28);
    put_kev(ch, fd, EVFILT_READ, KEV_ADD, 0);
    EXPECT_EQ(kevent(sorvik32___kevent50, q, uaddr(ch), 1, s32test::kBadAddr, 1, uaddr(t)), EFAULT);
    // The queue's own error passes unchanged.
    EXPECT_EQ(kevent(sorvik32___kevent50, fd + 50, 0, 0, uaddr(events), 1, uaddr(t)), EBADF);
}

// select's time-outs: 12-byte and 8-byte timevals; a zero time polls, a
// microsecond count out of range is EINVAL, a faulting pointer EFAULT.
TEST_F(sel, SelectTimeouts) {
    const int fd = object(1);
    uint8_t* set = mem.at(16);
    memset(set, 0, 16);
    set[fd / 8] |= uint8_t(1u << (fd % 8));
    auto call = [&](bool cur, uint32_t tv) {
        struct sorvik32___select50_args a{};  // the two forms share the slots
        static_assert(sizeof a == sizeof(struct compat_50_sorvik32_select_args));
        SCARG32(&a, nd) = fd + 1;
        SCARG32(&a, in) = uaddr(set);
        SCARG32(&a, tv) = tv;
        rv[0] = -1;
        return cur ? sorvik32___select50(curlwp, &a, rv)
                   : compat_50_sorvik32_select(curlwp, reinterpret_cast<const compat_50_sorvik32_select_args*>(&a), rv);
    };
    uint8_t* tv = mem.at(12);
    put64(tv, 0), put32(tv + 8, 0);
    EXPECT_EQ(call(true, uaddr(tv)), 0);
    EXPECT_EQ(rv[0], 1);
    EXPECT_EQ(call(false, uaddr(tv)), 0);
    EXPECT_EQ(rv[0], 1);
    put32(tv + 8, 1000000);  // current: microseconds at 8
    EXPECT_EQ(call(true, uaddr(tv)), EINVAL);
    put64(tv, 0), put32(tv + 4, 1000000);  // 5.0: microseconds at 4
    EXPECT_EQ(call(false, uaddr(tv)), EINVAL);
    EXPECT_EQ(call(true, s32test::kBadAddr), EFAULT);

    // pollts with a 12-byte time and a faulting mask.
    uint8_t* pfd = mem.at(8);
    put32(pfd, fd), put32(pfd + 4, POLLIN);
    put64(tv, 0), put32(tv + 8, 0);
    struct sorvik32___pollts50_args p{};
    SCARG32(&p, fds) = uaddr(pfd);
    SCARG32(&p, nfds) = 1;
    SCARG32(&p, ts) = uaddr(tv);
    EXPECT_EQ(sorvik32___pollts50(curlwp, &p, rv), 0);
    EXPECT_EQ(rv[0], 1);
    SCARG32(&p, mask) = s32test::kBadAddr;
    EXPECT_EQ(sorvik32___pollts50(curlwp, &p, rv), EFAULT);
}

}  // namespace

// ---- exec and spawn: vectors of 32-bit pointers, the file-action list.
#include "compat/sorvik32/sorvik32_execve.h"
#include "sys/pool.h"
#include "sys/spawn.h"
#include "sys/vnode.h"

namespace {

class spawn32 : public sel {
protected:
    void SetUp() override {
        sel::SetUp();
        if (pnbuf_cache == nullptr)
            pnbuf_cache = pool_cache_init(PNBUF_SIZE, 0, 0, 0, "pnbufpl", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    }
};

TEST_F(spawn32, VectorEntriesAreFourBytes) {
    uint8_t* vec = mem.at(16);
    put32(vec, 0x1000), put32(vec + 4, 0x2000), put32(vec + 8, 0);
    char* v = reinterpret_cast<char*>(1);
    ASSERT_EQ(sorvik32_execve_fetch_element(reinterpret_cast<char* const*>(vec), 1, &v), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v), 0x2000u);
    ASSERT_EQ(sorvik32_execve_fetch_element(reinterpret_cast<char* const*>(vec), 2, &v), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(sorvik32_execve_fetch_element(reinterpret_cast<char* const*>(uintptr_t(s32test::kBadAddr)), 0, &v),
              EFAULT);
}

// 0 actions is no list; more than twice the descriptor limit (64) is
// EINVAL; an open path of 1024 bytes without a NUL is ENAMETOOLONG; a
// duplicate takes its new descriptor from the third word.
TEST_F(spawn32, FileActions) {
    uint8_t* hdr = mem.at(12);
    uint8_t* ents = mem.at(3 * 20);
    put32(hdr, 9), put32(hdr + 4, 0), put32(hdr + 8, uaddr(ents));
    struct posix_spawn_file_actions* fa = reinterpret_cast<struct posix_spawn_file_actions*>(1);
    ASSERT_EQ(sorvik32_posix_spawn_fa_copyin(uaddr(hdr), &fa), 0);
    EXPECT_EQ(fa, nullptr);
    put32(hdr + 4, 129);
    EXPECT_EQ(sorvik32_posix_spawn_fa_copyin(uaddr(hdr), &fa), EINVAL);
    EXPECT_EQ(sorvik32_posix_spawn_fa_copyin(s32test::kBadAddr, &fa), EFAULT);

    char* path = reinterpret_cast<char*>(mem.at(1100));
    strcpy(path, "/dev/null");
    memset(ents, 0, 60);
    put32(ents, POSIX_SPAWN_FA_DUP2), put32(ents + 4, 3), put32(ents + 8, 7);
    put32(ents + 20, POSIX_SPAWN_FA_OPEN), put32(ents + 24, 4), put32(ents + 28, uaddr(path));
    put32(ents + 32, 2), put32(ents + 36, 0644);
    put32(ents + 40, POSIX_SPAWN_FA_CLOSE), put32(ents + 44, 5);
    put32(hdr + 4, 3);
    ASSERT_EQ(sorvik32_posix_spawn_fa_copyin(uaddr(hdr), &fa), 0);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->len, 3u);
    EXPECT_EQ(fa->fae[0].fae_newfildes, 7);
    EXPECT_STREQ(fa->fae[1].fae_path, "/dev/null");
    EXPECT_EQ(fa->fae[1].fae_oflag, 2);
    EXPECT_EQ(fa->fae[1].fae_mode, 0644u);
    EXPECT_EQ(fa->fae[2].fae_fildes, 5);
    posix_spawn_fa_free(fa, fa->len);

    memset(path, 'a', 1024);
    EXPECT_EQ(sorvik32_posix_spawn_fa_copyin(uaddr(hdr), &fa), ENAMETOOLONG);
}

}  // namespace

// ---- release-5.0 sigtimedwait's time-outs.
#include "compat/sorvik32/sorvik32_old.h"

namespace {

TEST_F(spawn32, Sigtimedwait50Timeouts) {
    uint8_t* u = mem.at(8);
    put32(u, 0xfffffffbu), put32(u + 4, 7);
    struct timespec ts = {99, 99};
    ASSERT_EQ(compat_50_sorvik32_sigtimedwait_fetch_timeout(u, &ts, sizeof ts), 0);
    EXPECT_EQ(ts.tv_sec, -5);
    EXPECT_EQ(ts.tv_nsec, 7);
    ts = {0x180000005LL, 12};
    memset(u, 0xee, 12);
    ASSERT_EQ(compat_50_sorvik32_sigtimedwait_put_timeout(&ts, u, sizeof ts), 0);
    EXPECT_EQ(get32(u), 0x80000005u);
    EXPECT_EQ(get32(u + 4), 12u);
    EXPECT_EQ(u[8], 0xee) << "8 bytes only";
    EXPECT_EQ(compat_50_sorvik32_sigtimedwait_fetch_timeout(reinterpret_cast<void*>(uintptr_t(s32test::kBadAddr)),
                                                            &ts, sizeof ts),
              EFAULT);
}

}  // namespace

// ---- POSIX semaphores: the 12-byte deadline and the 32-bit id.
#include "kern/tests/kauth_test_support.h"
#include "sys/ksem.h"
#include "sys/module.h"
#include "sys/syscallargs_mqueue.h"

namespace {

class ksem32 : public sel {
protected:
    kauth_test::actor who;
    void SetUp() override {
        sel::SetUp();
        who.set(kauth_test::kUser);
        ASSERT_EQ(ksem_modcmd(MODULE_CMD_INIT, nullptr), 0);
    }
    void TearDown() override {
        sel::TearDown();
        EXPECT_EQ(ksem_modcmd(MODULE_CMD_FINI, nullptr), 0);
    }
    int timedwait(int id, uint8_t* ts) {
        struct sorvik32__ksem_timedwait_args a{};
        SCARG32(&a, id) = id;
        SCARG32(&a, abstime) = ts != nullptr ? uaddr(ts) : s32test::kBadAddr;
        return sorvik32__ksem_timedwait(curlwp, &a, rv);
    }
};

// The id comes back in 4 bytes; a deadline with 10^9 nanoseconds or
// negative seconds is EINVAL, a passed one ETIMEDOUT, a faulting EFAULT.
TEST_F(ksem32, TimedWaitDeadlines) {
    uint8_t* idp = mem.at(8);
    struct sorvik32__ksem_init_args ia{};
    SCARG32(&ia, value) = 0;
    SCARG32(&ia, idp) = uaddr(idp);
    ASSERT_EQ(sorvik32__ksem_init(curlwp, &ia, rv), 0);
    const int id = static_cast<int>(get32(idp));
    EXPECT_EQ(get32(idp + 4), 0xeeeeeeeeu);

    uint8_t* ts = mem.at(12);
    s32test::put64(ts, 0), put32(ts + 8, 1000000000u);
    EXPECT_EQ(timedwait(id, ts), EINVAL);
    s32test::put64(ts, uint64_t(-1)), put32(ts + 8, 0);
    EXPECT_EQ(timedwait(id, ts), EINVAL);
    s32test::put64(ts, 1), put32(ts + 8, 0);  // long past
    EXPECT_EQ(timedwait(id, ts), ETIMEDOUT);
    EXPECT_EQ(timedwait(id, nullptr), EFAULT);

    struct sorvik32__ksem_trywait_args tw{};
    SCARG32(&tw, id) = id;
    EXPECT_EQ(sorvik32__ksem_trywait(curlwp, &tw, rv), EAGAIN);
    struct sys__ksem_destroy_args d{};
    SCARG(&d, id) = id;
    EXPECT_EQ(sys__ksem_destroy(curlwp, &d, rv), 0);
}

}  // namespace
