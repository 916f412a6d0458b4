// Restartable atomic sequences: rasctl's limits, what counts as inside a
// sequence, and the copies a fork makes.

#include <gtest/gtest.h>

#include <stdint.h>

#include <set>
#include <utility>

#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/ras.h"

#include <machine/cpu.h>

namespace {

void* va(uintptr_t a) { return reinterpret_cast<void*>(a); }
// The end limit for sequences: one may end exactly here, but not a byte beyond.
constexpr uintptr_t kTop = 0xeffff000u;

// The calling LWP belongs to process p for the test's length.
class ras_calls : public ::testing::Test {
protected:
    struct proc p{};
    struct proc* saved = nullptr;

    void SetUp() override {
        mutex_init(&p.p_auxlock, MUTEX_DEFAULT, SPL_NONE);
        p.p_nlwps = 1;
        saved = curlwp->l_proc;
        curlwp->l_proc = &p;
    }
    // The purge acts on the calling LWP's process, so it must come before l_proc is put back; the
    // lock goes last.
    void TearDown() override {
        (void)ras_purgeall();
        curlwp->l_proc = saved;
        mutex_destroy(&p.p_auxlock);
    }
    int rasctl(uintptr_t addr, size_t len, int op) {
        struct sys_rasctl_args ua = {};
        SCARG(&ua, addr) = va(addr);
        SCARG(&ua, len) = len;
        SCARG(&ua, op) = op;
        register_t rv[2] = {};
        return sys_rasctl(curlwp, &ua, rv);
    }
    // Gathers the list as start and end pairs. A set makes comparisons independent of list order,
    // but equal pairs would count once.
    static std::set<std::pair<uintptr_t, uintptr_t>> seqs(const struct proc* q) {
        std::set<std::pair<uintptr_t, uintptr_t>> s;
        for (const struct ras* rp = q->p_raslist; rp != nullptr; rp = rp->ras_next)
            s.insert({reinterpret_cast<uintptr_t>(rp->ras_startaddr), reinterpret_cast<uintptr_t>(rp->ras_endaddr)});
        return s;
    }
};

TEST_F(ras_calls, install_checks_the_range) {
    const struct {
        const char* what;
        uintptr_t addr;
        size_t len;
        int error;
    } cases[] = {
        {"ordinary", 0x10000, 16, 0},
        {"length 0", 0x20000, 0, EINVAL},
        {"below the first page", 0xffc, 8, EINVAL},
        {"at the first page", 0x1000, 8, 0},
        {"ends at the top", kTop - 8, 8, 0},
        {"ends past the top", kTop - 8, 12, EINVAL},
        {"starts in the kernel", 0xf0000000u, 4, EINVAL},
        {"wraps around", kTop - 0x100, SIZE_MAX - 0x10, EINVAL},
    };
    // Accepted rows stay installed, hence three at the end. In the wrapping row the sum comes
    // round to 0xefffeeef, below both its start and kTop, so a check of the end against the top
    // alone would let it through.
    for (const auto& c : cases) EXPECT_EQ(rasctl(c.addr, c.len, RAS_INSTALL), c.error) << c.what;
    EXPECT_EQ(seqs(&p).size(), 3u);
    // The range is already installed, so installing it again would give EEXIST; EINVAL shows that
    // the operation itself is refused.
    EXPECT_EQ(rasctl(0x10000, 16, 3), EINVAL);  // no such operation
}

TEST_F(ras_calls, sixteen_per_process_then_einval) {
    // Starts are 0x100 apart and lengths 16, so nothing overlaps, and 0x20000 lies clear of them
    // all: the EINVAL below comes from the count alone.
    for (int i = 0; i < RAS_PER_PROC; i++) ASSERT_EQ(rasctl(0x10000 + 0x100 * i, 16, RAS_INSTALL), 0) << i;
    EXPECT_EQ(rasctl(0x20000, 16, RAS_INSTALL), EINVAL);
    EXPECT_EQ(seqs(&p).size(), static_cast<size_t>(RAS_PER_PROC));
    // Removing one makes room again.
    EXPECT_EQ(rasctl(0x10000, 16, RAS_PURGE), 0);
    EXPECT_EQ(rasctl(0x20000, 16, RAS_INSTALL), 0);
}

TEST_F(ras_calls, overlapping_sequences_are_refused) {
    ASSERT_EQ(rasctl(0x10000, 0x20, RAS_INSTALL), 0);
    // The installed sequence covers 0x10000 up to, not including, 0x10020. The row over the start
    // ends at 0x10004 and so shares four bytes; the one just before ends at 0x10000 and shares
    // none. The two accepted neighbours stand last because, once installed, they would overlap
    // earlier rows too.
    const struct {
        const char* what;
        uintptr_t addr;
        size_t len;
        int error;
    } cases[] = {
        {"same", 0x10000, 0x20, EEXIST},
        {"over the start", 0xfff0, 0x14, EEXIST},
        {"over the end", 0x1001c, 0x10, EEXIST},
        {"inside", 0x10008, 4, EEXIST},
        {"around", 0xff00, 0x200, EEXIST},
        {"just before", 0xffe0, 0x20, 0},
        {"just after", 0x10020, 0x10, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(rasctl(c.addr, c.len, RAS_INSTALL), c.error) << c.what;
    EXPECT_EQ(seqs(&p).size(), 3u);
}

TEST_F(ras_calls, removal_needs_the_same_start_and_length) {
    ASSERT_EQ(rasctl(0x10000, 16, RAS_INSTALL), 0);
    // First the right start with a wrong length, then the right end (0x10004 + 12 = 0x10010) with
    // a wrong start. The lookup afterwards shows that neither attempt removed anything.
    EXPECT_EQ(rasctl(0x10000, 12, RAS_PURGE), ESRCH);
    EXPECT_EQ(rasctl(0x10004, 12, RAS_PURGE), ESRCH);
    EXPECT_EQ(ras_lookup(&p, va(0x10008)), va(0x10000));
    EXPECT_EQ(rasctl(0x10000, 16, RAS_PURGE), 0);
    // UINTPTR_MAX is the lookup's answer for an address in no sequence.
    EXPECT_EQ(ras_lookup(&p, va(0x10008)), va(UINTPTR_MAX));
    EXPECT_EQ(rasctl(0x10000, 16, RAS_PURGE), ESRCH);
}

// Only an address strictly inside a sequence is moved to its start.
TEST_F(ras_calls, lookup_counts_only_addresses_strictly_inside) {
    ASSERT_EQ(rasctl(0x10000, 16, RAS_INSTALL), 0);
    ASSERT_EQ(rasctl(0x30000, 8, RAS_INSTALL), 0);
    // At the start nothing of the sequence has run yet, and the end address is already past it, so
    // neither needs a restart. The second sequence makes the lookup search beyond a single entry.
    const struct {
        uintptr_t pc;
        uintptr_t start;
    } cases[] = {
        {0xfffc, UINTPTR_MAX}, {0x10000, UINTPTR_MAX}, {0x10004, 0x10000}, {0x1000c, 0x10000},
        {0x10010, UINTPTR_MAX}, {0x30004, 0x30000}, {0x30000, UINTPTR_MAX}, {0x30008, UINTPTR_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(ras_lookup(&p, va(c.pc)), va(c.start)) << std::hex << c.pc;
}

TEST_F(ras_calls, fork_copies_and_purge_all_empties) {
    for (uintptr_t a : {0x10000u, 0x11000u, 0x12000u}) ASSERT_EQ(rasctl(a, 16, RAS_INSTALL), 0);
    struct proc child{};
    mutex_init(&child.p_auxlock, MUTEX_DEFAULT, SPL_NONE);
    EXPECT_EQ(ras_fork(&p, &child), 0);
    EXPECT_EQ(seqs(&child), seqs(&p));
    EXPECT_EQ(ras_lookup(&child, va(0x11008)), va(0x11000));

    // Address and length are both 0 here, though an install of length 0 is refused.
    EXPECT_EQ(rasctl(0, 0, RAS_PURGE_ALL), 0);
    EXPECT_EQ(p.p_raslist, nullptr);
    EXPECT_EQ(ras_lookup(&p, va(0x11008)), va(UINTPTR_MAX));
    EXPECT_EQ(seqs(&child).size(), 3u);  // the child's copies are its own

    // ras_purgeall takes no process argument, so the child is made current to free its copies; p
    // must be current again for TearDown to purge it.
    curlwp->l_proc = &child;
    EXPECT_EQ(ras_purgeall(), 0);
    curlwp->l_proc = &p;
    EXPECT_EQ(child.p_raslist, nullptr);
    mutex_destroy(&child.p_auxlock);
}

}  // namespace
