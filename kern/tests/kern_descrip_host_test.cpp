// Descriptor tables on the host: slot-array growth and the bitmaps, the
// lowest free descriptor, the two limits, close against a blocked reader
// and against another close, dup2 onto a half-open slot, fork copies,
// freeing and close-on-exec, the descriptor device's hand-over, the owner
// of I/O signals and the kern.file listings.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <string>
#include <vector>

#include "kern/kern_descrip_internal.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "sys/clock_intr.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

// The object behind the tests' files: a read sleeps while `block` is set
// until the restart slot ends it; close and restart are counted.
struct tobj {
    // Held by t_read and t_restart around the flags and their counts; t_close takes no lock for
    // its own.
    kmutex_t lock;
    kcondvar_t cv;
    bool block = false;
    // Never cleared once set: a restarted object no longer blocks its readers, so a test that
    // needs a blocking read takes a fresh object.
    bool restarted = false;
    int reads = 0;
    int restarts = 0;
    int closes = 0;
    // What t_close returns.
    int close_result = 0;
    tobj() {
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&cv, "tobj");
    }
    ~tobj() {
        cv_destroy(&cv);
        mutex_destroy(&lock);
    }
};

tobj* obj_of(struct file* fp) { return static_cast<tobj*>(fp->f_object); }

// Counts the read before sleeping, so a test can tell from reads == 1 that the reader has got this
// far. The uio is not touched, which is why callers may pass null for it.
int t_read(struct file* fp, off_t*, struct uio*, kauth_cred_t, int) {
    tobj* o = obj_of(fp);
    mutex_enter(&o->lock);
    o->reads++;
    while (o->block && !o->restarted) cv_wait(&o->cv, &o->lock);
    // ERESTART tells a read ended by the restart slot apart from one that ran through.
    const int r = o->restarted ? ERESTART : 0;
    mutex_exit(&o->lock);
    return r;
}
int t_close(struct file* fp) {
    obj_of(fp)->closes++;
    return obj_of(fp)->close_result;
}
// Sets the flag under the lock before the broadcast. A reader between its test of the flag and its
// sleep holds the same lock, so it cannot miss the wakeup.
void t_restart(struct file* fp) {
    tobj* o = obj_of(fp);
    mutex_enter(&o->lock);
    o->restarts++;
    o->restarted = true;
    cv_broadcast(&o->cv);
    mutex_exit(&o->lock);
}
// Only read, close and restart reach the tobj; the other slots are the kernel's stock stubs, so
// f_object must point to a tobj whenever one of these three can run.
const struct fileops t_ops = {t_read,        fbadop_write, fbadop_ioctl,     fnullop_fcntl, fnullop_poll,
                              fbadop_stat,   t_close,      fnullop_kqfilter, t_restart,     nullptr};

// A test process of its own, current for the test thread and any thread
// that calls enter(), with the descriptor limit `soft`.
class Descriptors : public ::testing::Test, protected fd_test::test_process {
protected:
    // Taken when the fixture is constructed, before SetUp raises the limit.
    int saved_maxfiles = maxfiles;

    void SetUp() override {
        start(4242, 4096);
        // 1048576 files, far above what a test opens (1601 at most), so ENFILE appears only where
        // a test lowers the limit itself.
        maxfiles = 1 << 20;
        (void)host::console_take();
    }
    void TearDown() override {
        finish();
        maxfiles = saved_maxfiles;
    }
    // Changes the soft limit only; it takes effect at the next allocation, and descriptors already
    // open are left alone.
    void set_limit(rlim_t n) { lim.pl_rlimit[RLIMIT_NOFILE].rlim_cur = n; }
    struct filedesc* fdp() { return tp.p_fd; }
    // Objects live until the fixture goes, after TearDown's fd_free has
    // closed what a test left open.
    std::vector<std::unique_ptr<tobj>> objs;
    // The vector holds pointers, so a reference handed out earlier stays good when a later call
    // makes the vector grow.
    tobj& obj() {
        objs.push_back(std::make_unique<tobj>());
        return *objs.back();
    }

    // A new file on o at the lowest free descriptor.
    int open_on(tobj* o, uint32_t flags = FREAD) {
        // Allocation reserves the number and the file, and fd_affix makes them visible to lookups,
        // so operations, object and flags are filled in before it. A failure is reported with
        // EXPECT because ASSERT cannot be used in a function that returns a value; the caller sees
        // -1.
        struct file* fp = nullptr;
        int fd = -1;
        const int error = fd_allocfile(&fp, &fd);
        EXPECT_EQ(error, 0);
        if (error != 0) return -1;
        fp->f_fileops = &t_ops;
        fp->f_object = o;
        fp->f_filetype = FTYPE_PIPE;
        fp->f_openflags = flags;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    // close(2): the lookup, then the close.
    int close_fd(int fd) {
        // The lookup takes a use of the descriptor and fd_close consumes it, so there is no
        // fd_putfile here. A failed lookup took none.
        if (fd_getfile(static_cast<unsigned>(fd)) == nullptr) return EBADF;
        return fd_close(static_cast<unsigned>(fd));
    }
    // Reads the slot directly and takes no use, so checks made with it do not disturb fdf_users. A
    // number past the array, a missing record and a record without a file all give null.
    struct file* file_at(int fd) {
        const struct fdslot_array* sa = fdp()->fd_slots;
        if (static_cast<unsigned>(fd) >= sa->sa_count || sa->sa_slot[fd] == nullptr) return nullptr;
        return sa->sa_slot[fd]->fdf_file;
    }
    // The invariants between the records, the two bitmaps, fd_maxused and
    // fd_lowfree.
    void expect_consistent(struct filedesc* t) {
        // Recomputes the highest used and the lowest free descriptor from the used map and holds
        // the table's summary fields against them.
        const struct fdslot_array* sa = t->fd_slots;
        int highest = -1;
        int lowest_free = -1;
        for (unsigned d = 0; d < sa->sa_count; d++) {
            // Descriptor 65 is bit 1 of word 2: 65 / 32 = 2, 65 % 32 = 1.
            const bool bit = (t->fd_usedmap[d / 32] >> (d % 32)) & 1;
            const bool rec = sa->sa_slot[d] != nullptr && sa->sa_slot[d]->fdf_allocated;
            EXPECT_EQ(bit, rec) << "descriptor " << d;
            if (bit) highest = static_cast<int>(d);
            if (!bit && lowest_free < 0) lowest_free = static_cast<int>(d);
        }
        // Rounded up, so a partly used last word is checked too: 20 slots need 1 word, 50 need 2.
        // A bit in the second-level map is set exactly when its word of the used map has no free
        // bit; word 33 is bit 1 of fd_wordmap[1].
        for (unsigned w = 0; w < (sa->sa_count + 31) / 32; w++) {
            const bool full = t->fd_usedmap[w] == ~0u;
            EXPECT_EQ(full, ((t->fd_wordmap[w / 32] >> (w % 32)) & 1) != 0) << "word " << w;
        }
        // An empty table has highest == -1, and fd_maxused must say the same.
        EXPECT_EQ(t->fd_maxused, highest);
        // fd_lowfree is a hint: it may lie below the first free descriptor but not above it, or a
        // search starting there would miss a hole. With a full array there is nothing to compare.
        if (lowest_free >= 0) { EXPECT_LE(t->fd_lowfree, lowest_free); }
        // The first FD_BUILTIN_RECORDS slots point at records inside the table itself, also after
        // the array has been replaced by a larger one.
        for (unsigned d = 0; d < FD_BUILTIN_RECORDS; d++)
            EXPECT_EQ(sa->sa_slot[d], &t->fd_builtin_records[d].fc_record);
    }
};

TEST_F(Descriptors, GrowthGoesTwentyFiftyThenDoublesWithNewBitmapsFrom1600) {
    tobj& o = obj();
    std::vector<unsigned> sizes = {fdp()->fd_slots->sa_count};
    bool builtin_maps_until_1600 = true;
    // 1601 opens use descriptors 0 to 1600. The last needs slot 1600, one past a 1600-slot array,
    // and so forces the final step to 3200.
    for (int i = 0; i < 1601; i++) {
        ASSERT_EQ(open_on(&o), i);
        const unsigned n = fdp()->fd_slots->sa_count;
        if (n != sizes.back()) sizes.push_back(n);
        const bool builtin = fdp()->fd_usedmap == fdp()->fd_builtin_usedmap;
        // The built-in map must be in use exactly while the array has at most 1024 slots: 800 is
        // the last size that keeps it and 1600 the first that does not. One mismatch in either
        // direction clears the flag.
        if (builtin != (n <= 1024)) builtin_maps_until_1600 = false;
    }
    EXPECT_EQ(sizes, (std::vector<unsigned>{20, 50, 100, 200, 400, 800, 1600, 3200}));
    EXPECT_TRUE(builtin_maps_until_1600);
    EXPECT_NE(fdp()->fd_usedmap, fdp()->fd_builtin_usedmap);
    expect_consistent(fdp());
    // Every file is still reachable through the grown array.
    for (int d = 0; d < 1601; d++) ASSERT_NE(file_at(d), nullptr) << d;
}

TEST_F(Descriptors, TheLowestFreeDescriptorIsReused) {
    tobj& o = obj();
    for (int i = 0; i < 70; i++) ASSERT_EQ(open_on(&o), i);
    // Holes in the first and the third bitmap word, made out of order.
    for (int d : {65, 3, 40, 7}) ASSERT_EQ(close_fd(d), 0);
    expect_consistent(fdp());
    // The holes come back in ascending order, not in the order they were closed. With the four
    // filled, the fifth open gets 70, the first number past the original 70 files.
    for (int want : {3, 7, 40, 65, 70}) EXPECT_EQ(open_on(&o), want);
    expect_consistent(fdp());
    // Closing the highest lowers fd_maxused to the next one in use.
    ASSERT_EQ(close_fd(70), 0);
    ASSERT_EQ(close_fd(69), 0);
    // 70 and 69 are gone, so the next one in use is 68.
    EXPECT_EQ(fdp()->fd_maxused, 68);
    expect_consistent(fdp());
}

TEST_F(Descriptors, TheSoftLimitGivesEmfileAndNoSlotBeyondIt) {
    struct limit_case {
        rlim_t soft;
        // The size of the slot array once the limit is reached and a further open has been
        // refused.
        unsigned slots_after;
    };
    // A limit of 20 just fills the built-in slots, and the refused 21st open must not grow the
    // array. A limit of 21 needs slot 20 and so the 50-slot array; 64 needs the 100-slot one.
    for (const limit_case& c : {limit_case{5, 20}, limit_case{20, 20}, limit_case{21, 50}, limit_case{64, 100}}) {
        SCOPED_TRACE(c.soft);
        tobj& o = obj();
        set_limit(c.soft);
        for (rlim_t i = 0; i < c.soft; i++) ASSERT_EQ(open_on(&o), static_cast<int>(i));
        struct file* fp = nullptr;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), EMFILE);
        EXPECT_EQ(fdp()->fd_slots->sa_count, c.slots_after);
        EXPECT_EQ(fdp()->fd_maxused, static_cast<int>(c.soft) - 1);
        // dup to a minimum at the limit fails alike.
        struct file* f0 = fd_getfile(0);
        ASSERT_NE(f0, nullptr);
        int nfd = -1;
        // The search starts at 0, but each number below the limit is taken. The use from
        // fd_getfile is still ours after the failure and is put back next.
        EXPECT_EQ(fd_dup(f0, 0, &nfd, false), EMFILE);
        fd_putfile(0);
        // Closes the files of this case. The next case, and TearDown after the last one, need a
        // table again, so a fresh one is installed and enter() makes it current for this thread.
        fd_free();
        tp.p_fd = fd_init(nullptr);
        enter();
        EXPECT_EQ(o.closes, static_cast<int>(c.soft));
    }
}

TEST_F(Descriptors, MaxfilesGivesEnfileWithOneTableFullLine) {
    tobj& o = obj();
    // Ten objects in use by another table, none idle in the cache, and
    // room for two more: the descriptor limit (at least twelve) is not
    // what stops the third.
    struct filedesc* const mine = fdp();
    // A second table stands in for another process: its files count in nfiles but take no
    // descriptors from the table under test.
    tp.p_fd = fd_init(nullptr);
    enter();
    for (int i = 0; i < 10; i++) ASSERT_EQ(open_on(&o), i);
    struct filedesc* const other = fdp();
    tp.p_fd = mine;
    enter();
    // Idle file objects count in nfiles as well and could satisfy an open without a new one. They
    // are dropped first, so nfiles + 2 leaves room for exactly two more.
    pool_cache_invalidate(file_cache);
    maxfiles = static_cast<int>(nfiles) + 2;
    ASSERT_EQ(open_on(&o), 0);
    ASSERT_EQ(open_on(&o), 1);
    (void)host::console_take();
    struct file* fp = nullptr;
    int fd = -1;
    EXPECT_EQ(fd_allocfile(&fp, &fd), ENFILE);
    // The failed attempt must not leave its own file counted.
    EXPECT_EQ(nfiles, static_cast<unsigned>(maxfiles));
    EXPECT_EQ(host::console_take(), "file: table is full - increase kern.maxfiles or MAXFILES\n");
    // The refused call gave its descriptor back.
    EXPECT_EQ(fdp()->fd_maxused, 1);
    expect_consistent(fdp());
    // A file closed elsewhere is idle in the cache and can be had again.
    curlwp->l_fd = other;
    // Both the process and the thread must point at the other table for this close; the lookup and
    // the close then work on descriptor 9 there.
    tp.p_fd = other;
    ASSERT_EQ(close_fd(9), 0);
    tp.p_fd = mine;
    enter();
    // nfiles is still at the limit, yet the open succeeds because it takes over the closed file's
    // object. It gets 2, the number the refused call had returned.
    EXPECT_EQ(open_on(&o), 2);
    EXPECT_EQ(host::console_take(), "");
    // Goes back to the other table only to free it, then restores the test's own, which TearDown
    // will free.
    curlwp->l_fd = other;
    tp.p_fd = other;
    fd_free();
    tp.p_fd = mine;
    enter();
}

using fd_test::as_lwp_of;

using Races = Descriptors;

// The reader sleeps in t_read while holding a use of the descriptor. The close has to wake it
// through the restart slot and wait for that use to go before it returns.
TEST_F(Races, CloseWaitsForABlockedReaderAndALaterReadIsEbadf) {
    tobj& o = obj();
    // Set before the thread exists, so no lock is needed.
    o.block = true;
    const int fd = open_on(&o);
    struct ctx {
        struct proc* p;
        int fd;
        int result;
    } c = {&tp, fd, -1};
    host::thread_start(
        "reader",
        [](void* arg) {
            auto* c = static_cast<ctx*>(arg);
            // For the scope of this object the thread runs as an LWP of the test process and so
            // looks descriptors up in the same table.
            as_lwp_of me(c->p);
            struct file* fp = fd_getfile(static_cast<unsigned>(c->fd));
            if (fp == nullptr) return;
            c->result = fp->f_fileops->fo_read(fp, &fp->f_position, nullptr, nullptr, 0);
            // Recorded before the use is given back. The close cannot finish until fd_putfile
            // runs, so this entry must come ahead of the one the main thread adds.
            host::trace.push_back("reader returned");
            fd_putfile(static_cast<unsigned>(c->fd));
        },
        &c, 100);
    // Lets the reader run until it sleeps; reads == 1 then proves that the close below meets a
    // blocked reader and not one that has yet to start.
    host::run_ready();
    ASSERT_EQ(o.reads, 1);
    host::trace.clear();
    o.close_result = 0;
    EXPECT_EQ(close_fd(fd), 0);
    host::trace.push_back("close returned");
    EXPECT_EQ(host::trace, (std::vector<std::string>{"reader returned", "close returned"}));
    // The read was ended by the restart slot, not by its condition becoming false; block is still
    // set.
    EXPECT_EQ(c.result, ERESTART);
    EXPECT_EQ(o.restarts, 1);
    EXPECT_EQ(o.closes, 1);
    EXPECT_EQ(fd_getfile(static_cast<unsigned>(fd)), nullptr);
    // The record stays in its slot for reuse, with no use left on it.
    EXPECT_EQ(fdp()->fd_slots->sa_slot[fd]->fdf_users, 0u);
    expect_consistent(fdp());
    // The thread's argument is on this stack, so the thread must be finished before the test
    // returns.
    host::run_all();
}

// Two threads each hold a use of the same descriptor and both call fd_close. Whichever gets there
// first closes the file; the other only gives its use back and gets EBADF.
TEST_F(Races, TwoClosesGiveOneResultAndOneEbadf) {
    tobj& o = obj();
    o.close_result = 0;
    const int fd = open_on(&o);
    struct ctx {
        struct proc* p;
        int fd;
        int result;
    } c = {&tp, fd, -1};
    // The second closer has looked the descriptor up and is preempted
    // (a tick's pause) before its close.
    host::thread_start(
        "closer",
        [](void* arg) {
            auto* c = static_cast<ctx*>(arg);
            as_lwp_of me(c->p);
            if (fd_getfile(static_cast<unsigned>(c->fd)) == nullptr) {
                c->result = EBADF;
                return;
            }
            (void)kpause("race", false, 1, nullptr);
            c->result = fd_close(static_cast<unsigned>(c->fd));
        },
        &c, 100);
    host::run_ready();
    // This close comes first, while the other thread is paused with its use held. It has to wait
    // until that thread wakes, finds the descriptor closing and lets go.
    const int mine = close_fd(fd);
    host::run_all();
    EXPECT_EQ(mine, 0);
    EXPECT_EQ(c.result, EBADF);
    EXPECT_EQ(o.closes, 1);
    // One restart shows that only the winning close went through the closing steps.
    EXPECT_EQ(o.restarts, 1);
    EXPECT_EQ(fdp()->fd_slots->sa_slot[fd]->fdf_users, 0u);
    expect_consistent(fdp());
    // And the other way round: the thread closes while this one holds a use.
    tobj& o2 = obj();
    const int fd2 = open_on(&o2);
    // This use is what the thread's close will have to wait for.
    ASSERT_NE(fd_getfile(static_cast<unsigned>(fd2)), nullptr);
    // Reused for the second thread; run_all has already let the first one end.
    c = {&tp, fd2, -1};
    host::thread_start(
        "closer2",
        [](void* arg) {
            auto* c = static_cast<ctx*>(arg);
            as_lwp_of me(c->p);
            c->result = fd_getfile(static_cast<unsigned>(c->fd)) == nullptr ? EBADF : fd_close(static_cast<unsigned>(c->fd));
        },
        &c, 100);
    host::run_ready();
    EXPECT_EQ(c.result, -1) << "the close must wait for this thread's use";
    // The thread's close has begun, so this one loses. Giving up its use is also what lets the
    // thread's close go on, which returns 0 once run_all has run it.
    EXPECT_EQ(fd_close(static_cast<unsigned>(fd2)), EBADF);
    host::run_all();
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(o2.closes, 1);
    expect_consistent(fdp());
}

// A slot is half open between fd_allocfile and fd_affix or fd_abort: its number is taken, but it
// has no file to close yet. fd_dup2 has to wait until the opener has decided either way.
TEST_F(Races, Dup2OntoAHalfOpenSlotWaitsForItsOpener) {
    struct opener_case {
        const char* name;
        // Whether the opener finishes with fd_affix or gives the slot back with fd_abort.
        bool affix;
        // How long the slot stays half open.
        int ticks;
    };
    for (const opener_case& oc : {opener_case{"opened", true, 3}, opener_case{"released", false, 4}}) {
        SCOPED_TRACE(oc.name);
        tobj& mine = obj();
        tobj& theirs = obj();
        const int fd = open_on(&mine);
        ASSERT_EQ(fd, 0);
        struct ctx {
            struct proc* p;
            tobj* o;
            const opener_case* oc;
            int fd;
        } c = {&tp, &theirs, &oc, -1};
        host::trace.clear();
        host::thread_start(
            "opener",
            [](void* arg) {
                auto* c = static_cast<ctx*>(arg);
                as_lwp_of me(c->p);
                struct file* fp = nullptr;
                // Writes the number straight into the shared context, so the main thread can check
                // it while this one is still paused.
                if (fd_allocfile(&fp, &c->fd) != 0) return;
                (void)kpause("opening", false, c->oc->ticks, nullptr);
                if (c->oc->affix) {
                    fp->f_fileops = &t_ops;
                    fp->f_object = c->o;
                    fd_affix(c->p, fp, static_cast<unsigned>(c->fd));
                } else {
                    fd_abort(c->p, fp, static_cast<unsigned>(c->fd));
                }
                host::trace.push_back("opener done");
            },
            &c, 100);
        host::run_ready();
        // Descriptor 0 is taken by the main thread's file, so the opener must be sitting on 1, the
        // target of the dup2 below.
        ASSERT_EQ(c.fd, 1);
        // Read after the opener has started its pause and before the dup2, so the difference
        // measures the wait.
        const int start = hardclock_ticks;
        struct file* fp = fd_getfile(0);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fd_dup2(fp, 1, 0), 0);
        fd_putfile(0);
        host::trace.push_back("dup2 done");
        EXPECT_EQ(host::trace, (std::vector<std::string>{"opener done", "dup2 done"}));
        // One-tick pauses: done at most a tick after the opener.
        EXPECT_GE(hardclock_ticks - start, oc.ticks);
        EXPECT_LE(hardclock_ticks - start, oc.ticks + 1);
        EXPECT_EQ(file_at(1), fp);
        // An affixed file is a real one, which dup2 must close when it replaces it. An aborted one
        // was never open, so its object sees no close.
        EXPECT_EQ(theirs.closes, oc.affix ? 1 : 0);
        // One reference for each of descriptors 0 and 1; the use from fd_getfile is counted in the
        // slot and not here.
        EXPECT_EQ(fp->f_refs, 2u);
        expect_consistent(fdp());
        host::run_all();
        // The first close only drops a reference and the second closes the file. It also empties
        // the table, so the next case starts at descriptor 0 again.
        ASSERT_EQ(close_fd(1), 0);
        ASSERT_EQ(close_fd(0), 0);
        EXPECT_EQ(mine.closes, 1);
    }
}

TEST_F(Descriptors, Dup2ClosesTheTargetAndTakesOnlyCloexecAndNonblock) {
    tobj& a = obj();
    tobj& b = obj();
    const int fa = open_on(&a);
    const int fb = open_on(&b);
    struct file* fp = fd_getfile(static_cast<unsigned>(fa));
    // The flags are refused before the target is touched: b must still be open afterwards.
    EXPECT_EQ(fd_dup2(fp, static_cast<unsigned>(fb), O_APPEND), EINVAL);
    EXPECT_EQ(b.closes, 0);
    EXPECT_EQ(fd_dup2(fp, static_cast<unsigned>(fb), O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_EQ(b.closes, 1);
    EXPECT_EQ(file_at(fb), fp);
    // Close-on-exec belongs to the one descriptor, so fa stays unmarked. Non-blocking mode belongs
    // to the file, so it shows through both.
    EXPECT_TRUE(fdp()->fd_slots->sa_slot[fb]->fdf_cloexec);
    EXPECT_FALSE(fdp()->fd_slots->sa_slot[fa]->fdf_cloexec);
    EXPECT_TRUE(fdp()->fd_any_cloexec);
    EXPECT_NE(fp->f_openflags & FNONBLOCK, 0u);
    // Past the array: it grows to hold the number.
    EXPECT_EQ(fd_dup2(fp, 700, 0), 0);
    // Doubling from 50 passes 100, 200 and 400, and 800 is the first size that has a slot 700.
    EXPECT_EQ(fdp()->fd_slots->sa_count, 800u);
    EXPECT_EQ(fdp()->fd_maxused, 700);
    // Descriptors fa, fb and 700.
    EXPECT_EQ(fp->f_refs, 3u);
    fd_putfile(static_cast<unsigned>(fa));
    expect_consistent(fdp());
}

// Each case builds a parent with a chosen set of open descriptors, copies its table and checks the
// size of the child's array, the shared files and that freeing the copy closes none of them.
TEST_F(Descriptors, ForkCopiesSizeTheArrayAndLeaveQueuesOut) {
    struct fork_case {
        std::vector<int> open;  // descriptors left open in the parent
        unsigned child_slots;
    };
    // Cases from 30 up start from a parent grown to 400 slots.
    const fork_case cases[] = {
        {{}, 20},
        {{0, 1, 2}, 20},
        {{0, 1, 2, 19}, 20},
        {{0, 20}, 50},   // a 50-slot parent stays at 50
        {{0, 30}, 50},   // 400 -> 200 -> 100 -> 50
        {{0, 60}, 100},  // 400 -> 200 -> 100, not above 2 x 60 any more
        {{0, 150}, 200},
        {{0, 399}, 400},
    };
    for (const fork_case& fc : cases) {
        SCOPED_TRACE(fc.open.size() ? fc.open.back() : -1);
        tobj& o = obj();
        const int top = fc.open.empty() ? -1 : fc.open.back();
        // For a highest descriptor of 30 or more, 400 files are opened and the unwanted ones
        // closed, which leaves a large array with few entries. Below that the parent opens only
        // what it needs: a top of 20 makes 21 files and a 50-slot array.
        const int made = top >= 30 ? 400 : top + 1;
        for (int i = 0; i < made; i++) ASSERT_EQ(open_on(&o), i);
        int closed = 0;
        for (int i = made - 1; i >= 0; i--) {
            if (std::find(fc.open.begin(), fc.open.end(), i) != fc.open.end()) continue;
            ASSERT_EQ(close_fd(i), 0);
            closed++;
        }
        struct filedesc* child = fd_copy();
        EXPECT_EQ(child->fd_refs, 1);
        // For a top of 150 the 400 slots are halved once: 200 is no longer above 2 x 150. For 399
        // they are not halved at all.
        EXPECT_EQ(child->fd_slots->sa_count, fc.child_slots);
        EXPECT_EQ(child->fd_slots == &child->fd_builtin_array, fc.child_slots == FD_BUILTIN_SLOTS);
        EXPECT_EQ(child->fd_maxused, top);
        for (int d : fc.open) {
            EXPECT_EQ(child->fd_slots->sa_slot[d]->fdf_file, file_at(d));
            // The child holds the same files as the parent, with one more reference for each.
            EXPECT_EQ(file_at(d)->f_refs, 2u);
        }
        expect_consistent(child);
        // The child's table goes as an exiting child's would; the parent's
        // files stay open.
        struct filedesc* const mine = curlwp->l_fd;
        curlwp->l_fd = child;
        fd_free();
        curlwp->l_fd = mine;
        tp.p_fd = mine;
        // Only the parent's own closes count so far; freeing the copy dropped references and
        // closed no file.
        EXPECT_EQ(o.closes, closed);
        for (int d : fc.open) EXPECT_EQ(file_at(d)->f_refs, 1u);
        fd_free();
        tp.p_fd = fd_init(nullptr);
        enter();
    }
}

TEST_F(Descriptors, AQueueIsLeftOutOfTheChildAndItsNumberIsFree) {
    tobj& o = obj();
    for (int i = 0; i < 3; i++) ASSERT_EQ(open_on(&o), i);
    // Only the type changes; the file keeps t_ops and its object, so it still closes like the
    // others.
    file_at(1)->f_filetype = FTYPE_KQUEUE;
    struct filedesc* child = fd_copy();
    // The slot has its record, but the record is free. fd_maxused is still 2, so the copy has a
    // hole at 1.
    EXPECT_EQ(child->fd_slots->sa_slot[1]->fdf_file, nullptr);
    EXPECT_FALSE(child->fd_slots->sa_slot[1]->fdf_allocated);
    EXPECT_EQ(child->fd_maxused, 2);
    // Not 2: the copy took no reference to the file it left out.
    EXPECT_EQ(file_at(1)->f_refs, 1u);
    expect_consistent(child);
    struct filedesc* const mine = curlwp->l_fd;
    // The open below works on the current process and thread, so both pointers have to name the
    // child's table.
    curlwp->l_fd = child;
    tp.p_fd = child;
    EXPECT_EQ(open_on(&o), 1);
    fd_free();
    tp.p_fd = mine;
    enter();
}

TEST_F(Descriptors, SharedTablesFreeOnTheLastHolderAndExecUnshares) {
    tobj& o = obj();
    const int keep = open_on(&o);
    const int drop = open_on(&o);
    fd_set_exclose(curlwp, drop, true);
    // A bare second process is enough as a holder: fd_share only has to give it the current table
    // and count it.
    struct proc p2 = {};
    fd_share(&p2);
    EXPECT_EQ(p2.p_fd, fdp());
    EXPECT_EQ(fdp()->fd_refs, 2);
    // Exec in this process: a private copy, the close-on-exec one closed
    // there only.
    struct filedesc* const shared = fdp();
    fd_closeexec();
    EXPECT_NE(curlwp->l_fd, shared);
    EXPECT_EQ(tp.p_fd, curlwp->l_fd);
    EXPECT_EQ(shared->fd_refs, 1);
    EXPECT_EQ(file_at(drop), nullptr);
    EXPECT_NE(file_at(keep), nullptr);
    EXPECT_EQ(o.closes, 0);  // the other process still has both
    // The private copy had taken a reference of its own, and closing the marked descriptor there
    // gave it back.
    EXPECT_EQ(shared->fd_slots->sa_slot[drop]->fdf_file->f_refs, 1u);
    // The other holder's exit closes the rest.
    struct filedesc* const mine = curlwp->l_fd;
    curlwp->l_fd = shared;
    // Last holder of the old table. Its reference to the marked file was the final one, so that
    // file closes, while the other lives on through the private copy.
    fd_free();
    curlwp->l_fd = mine;
    tp.p_fd = mine;
    EXPECT_EQ(o.closes, 1);
    EXPECT_EQ(file_at(keep)->f_refs, 1u);
}

TEST_F(Descriptors, CloseOnExecClosesOnlyMarkedDescriptors) {
    tobj& o = obj();
    for (int i = 0; i < 25; i++) ASSERT_EQ(open_on(&o), i);
    struct file* fp = fd_getfile(0);
    int nfd = -1;
    // The dup asks for a number of at least 30 and sets the mark, so one marked descriptor lies
    // well past the other files.
    ASSERT_EQ(fd_dup(fp, 30, &nfd, true), 0);
    EXPECT_EQ(nfd, 30);
    fd_putfile(0);
    for (int d : {2, 24}) fd_set_exclose(curlwp, d, true);
    // Marked and unmarked again: descriptor 5 has to survive the exec.
    fd_set_exclose(curlwp, 5, true);
    fd_set_exclose(curlwp, 5, false);
    fd_closeexec();
    for (int d = 0; d <= 30; d++) {
        // 25 to 29 were never open; 2, 24 and 30 were marked and must be gone.
        const bool gone = d == 2 || d == 24 || d >= 25;
        EXPECT_EQ(file_at(d) == nullptr, gone) << d;
    }
    EXPECT_EQ(fdp()->fd_maxused, 23);
    // Nothing marked is left after the scan, so the table-wide flag goes back to false.
    EXPECT_FALSE(fdp()->fd_any_cloexec);
    EXPECT_EQ(o.closes, 2);  // 30 was a second descriptor of 0's file
    expect_consistent(fdp());
}

// However a descriptor gets close-on-exec, exec's scan must not skip it.
TEST_F(Descriptors, EveryWayOfSettingCloseOnExecReachesExec) {
    struct way {
        const char* name;
        int (*make)(struct file* fp);  // the new descriptor
    };
    const way ways[] = {
        {"fd_dup",
         [](struct file* fp) {
             int n = -1;
             return fd_dup(fp, 3, &n, true) == 0 ? n : -1;
         }},
        {"fd_dup2", [](struct file* fp) { return fd_dup2(fp, 4, O_CLOEXEC) == 0 ? 4 : -1; }},
        {"fd_clone",
         [](struct file*) {
             struct file* nfp = nullptr;
             int n = -1;
             if (fd_allocfile(&nfp, &n) != 0) return -1;
             return fd_clone(nfp, static_cast<unsigned>(n), FREAD | O_CLOEXEC, &t_ops, nfp) == E_MOVE_OPEN ? n : -1;
         }},
    };
    for (const way& w : ways) {
        SCOPED_TRACE(w.name);
        tobj& o = obj();
        ASSERT_EQ(open_on(&o), 0);
        // The table is new in each round, so a flag seen set below was set by this way alone.
        ASSERT_FALSE(fdp()->fd_any_cloexec);
        struct file* fp = fd_getfile(0);
        const int n = w.make(fp);
        fd_putfile(0);
        // Covers both a failed way, which gives -1, and one that answered with the source
        // descriptor 0.
        ASSERT_GT(n, 0);
        EXPECT_TRUE(fdp()->fd_any_cloexec);
        fd_closeexec();
        // The marked descriptor must be gone, and the unmarked source must still be there.
        EXPECT_EQ(file_at(n), nullptr);
        EXPECT_NE(file_at(0), nullptr);
        fd_free();
        tp.p_fd = fd_init(nullptr);
        enter();
    }
}

// While another LWP may be looking descriptors up without the lock, a
// grown array keeps the one it replaced; alone, the old one goes at once.
TEST_F(Descriptors, AReplacedArrayStaysWhileOtherLwpsMayReadIt) {
    for (int lwps : {1, 2}) {
        SCOPED_TRACE(lwps);
        if (lwps == 2) fd_hold(curlwp);  // as a second LWP of the process would
        tobj& o = obj();
        // The 21st file outgrows the built-in 20 slots, so the array is replaced by one of 50.
        for (int i = 0; i < 21; i++) ASSERT_EQ(open_on(&o), i);
        ASSERT_EQ(fdp()->fd_slots->sa_count, 50u);
        EXPECT_EQ(fdp()->fd_slots->sa_previous, nullptr);  // the built-in array is never chained
        // Files 50 and 100 force the steps to 100 and 200 slots, so two allocated arrays are
        // replaced on the way.
        for (int i = 21; i < 101; i++) ASSERT_EQ(open_on(&o), i);
        ASSERT_EQ(fdp()->fd_slots->sa_count, 200u);
        const struct fdslot_array* const prev = fdp()->fd_slots->sa_previous;
        if (lwps == 1) {
            EXPECT_EQ(prev, nullptr);
        } else {
            ASSERT_NE(prev, nullptr);
            EXPECT_EQ(prev->sa_count, 100u);
            // Old and new arrays point at the same record, so a lookup still reading the old one
            // works on the same state as one reading the new.
            EXPECT_EQ(prev->sa_slot[99], fdp()->fd_slots->sa_slot[99]);
            ASSERT_NE(prev->sa_previous, nullptr);
            EXPECT_EQ(prev->sa_previous->sa_count, 50u);
            // The other LWP leaves: the table and its files stay.
            fd_free();
            EXPECT_EQ(curlwp->l_fd, nullptr);
            ASSERT_NE(tp.p_fd, nullptr);
            EXPECT_EQ(o.closes, 0);
            // fd_free took the table away from this thread although the process keeps it; enter()
            // attaches the thread again for the final free.
            enter();
        }
        fd_free();
        EXPECT_EQ(o.closes, 101);
        tp.p_fd = fd_init(nullptr);
        enter();
    }
}

// An open that answers E_DUP_OPEN or E_MOVE_OPEN leaves a descriptor number in l_dupfd, and
// fd_dupopen turns it into the caller's descriptor, by sharing the file or by moving it.
TEST_F(Descriptors, TheDescriptorDeviceDuplicatesOrMoves) {
    tobj& o = obj();
    const int ro = open_on(&o, FREAD);
    fd_set_exclose(curlwp, ro, true);
    struct lwp* l = curlwp;
    // The device's open names the descriptor by its minor number.
    EXPECT_EQ(filedescopen(static_cast<dev_t>(ro), FREAD, 0, l), E_DUP_OPEN);
    EXPECT_EQ(l->l_dupfd, ro);
    int nfd = -1;
    // The file was opened for reading only, so asking for write access through a duplicate is
    // refused.
    EXPECT_EQ(fd_dupopen(ro, &nfd, FWRITE, E_DUP_OPEN), EACCES);
    EXPECT_EQ(fd_dupopen(ro, &nfd, FREAD, E_DUP_OPEN), 0);
    EXPECT_EQ(file_at(nfd), file_at(ro));
    // The mark set on the source is carried over to the duplicate.
    EXPECT_TRUE(fdp()->fd_slots->sa_slot[nfd]->fdf_cloexec);
    EXPECT_EQ(fd_dupopen(9, &nfd, FREAD, E_DUP_OPEN), EBADF);
    // An error that asks for neither a duplicate nor a move is handed back unchanged.
    EXPECT_EQ(fd_dupopen(ro, &nfd, FREAD, EIO), EIO);
    // A cloning device's instance moves to a new descriptor.
    tobj& dev = obj();
    struct file* fp = nullptr;
    int cfd = -1;
    ASSERT_EQ(fd_allocfile(&fp, &cfd), 0);
    EXPECT_EQ(fd_clone(fp, static_cast<unsigned>(cfd), FREAD | FWRITE | O_CLOEXEC | O_CREAT, &t_ops, &dev), E_MOVE_OPEN);
    EXPECT_EQ(fp->f_filetype, static_cast<uint32_t>(FTYPE_DEVICE));
    // Only the access mode is kept on the file. O_CLOEXEC became the descriptor's mark and O_CREAT
    // is dropped.
    EXPECT_EQ(fp->f_openflags, static_cast<uint32_t>(FREAD | FWRITE));
    EXPECT_EQ(l->l_dupfd, cfd);
    int moved = -1;
    EXPECT_EQ(fd_dupopen(cfd, &moved, FREAD | FWRITE, E_MOVE_OPEN), 0);
    // After a move the old number is free, the file has a single reference and it was not closed
    // on the way.
    EXPECT_EQ(file_at(cfd), nullptr);
    EXPECT_EQ(file_at(moved), fp);
    EXPECT_TRUE(fdp()->fd_slots->sa_slot[moved]->fdf_cloexec);
    EXPECT_EQ(fp->f_refs, 1u);
    EXPECT_EQ(dev.closes, 0);
    expect_consistent(fdp());
}

TEST_F(Descriptors, VnodeAndSocketLookupsCheckTheType) {
    tobj& o = obj();
    const int fd = open_on(&o);
    struct file* fp = nullptr;
    struct socket* so = nullptr;
    EXPECT_EQ(fd_getvnode(static_cast<unsigned>(fd), &fp), EINVAL);
    EXPECT_EQ(fd_getvnode(99, &fp), EBADF);
    EXPECT_EQ(fd_getsock1(static_cast<unsigned>(fd), &so, &fp), ENOTSOCK);
    EXPECT_EQ(fp, file_at(fd));  // written even on failure
    EXPECT_EQ(fd_getsock(1234567, &so), EBADF);
    struct vnode vn = {};
    // A vnode of type VBAD is refused with EBADF although the descriptor itself is open.
    vn.v_type = VBAD;
    file_at(fd)->f_filetype = FTYPE_VNODE;
    file_at(fd)->f_object = &vn;
    EXPECT_EQ(fd_getvnode(static_cast<unsigned>(fd), &fp), EBADF);
    vn.v_type = VREG;
    ASSERT_EQ(fd_getvnode(static_cast<unsigned>(fd), &fp), 0);
    // The successful lookup took a use, which has to be given back before the count is checked.
    fd_putvnode(static_cast<unsigned>(fd));
    // No use count is left behind by any of these.
    EXPECT_EQ(fdp()->fd_slots->sa_slot[fd]->fdf_users, 0u);
    // Put back before the fixture closes the file: t_close treats f_object as a tobj, and vn is
    // gone by then.
    file_at(fd)->f_filetype = FTYPE_PIPE;
    file_at(fd)->f_object = &o;
}

// Another process's file is taken with a reference, which outlives the
// descriptor's close.
TEST_F(Descriptors, FdGetfile2HoldsTheFileBeyondTheClose) {
    tobj& o = obj();
    const int fd = open_on(&o);
    // 77 is past the 20-slot array and 1 << 30 far past any array; both must give null and not
    // read a slot.
    EXPECT_EQ(fd_getfile2(&tp, 77), nullptr);
    EXPECT_EQ(fd_getfile2(&tp, 1u << 30), nullptr);
    struct file* fp = fd_getfile2(&tp, static_cast<unsigned>(fd));
    ASSERT_EQ(fp, file_at(fd));
    EXPECT_EQ(fp->f_refs, 2u);
    ASSERT_EQ(close_fd(fd), 0);
    // The descriptor is gone, but the reference keeps the file open; closef drops the last one and
    // closes it.
    EXPECT_EQ(o.closes, 0);
    EXPECT_EQ(closef(fp), 0);
    EXPECT_EQ(o.closes, 1);
}

TEST(FileStubs, EachStubAnswersAsSpecifiedForUnsupportedSlots) {
    struct file f = {};
    EXPECT_EQ(fbadop_read(&f, nullptr, nullptr, nullptr, 0), EOPNOTSUPP);
    EXPECT_EQ(fbadop_write(&f, nullptr, nullptr, nullptr, 0), EOPNOTSUPP);
    EXPECT_EQ(fbadop_ioctl(&f, 0, nullptr), EOPNOTSUPP);
    EXPECT_EQ(fbadop_stat(&f, nullptr), EOPNOTSUPP);
    EXPECT_EQ(fbadop_close(&f), EOPNOTSUPP);
    // F_SETFL is the one command tried here that the stub accepts; it refuses the other.
    EXPECT_EQ(fnullop_fcntl(&f, F_SETFL, nullptr), 0);
    EXPECT_EQ(fnullop_fcntl(&f, 3, nullptr), EOPNOTSUPP);
    EXPECT_EQ(fnullop_poll(&f, 0x7f), 0);
    EXPECT_EQ(fnullop_kqfilter(&f, nullptr), EOPNOTSUPP);
    struct file* d = fgetdummy();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->f_refs, 0u);
    EXPECT_EQ(d->f_fileops, nullptr);
    fputdummy(d);
}

TEST_F(Descriptors, TheOwnerOfIoSignals) {
    // Makes the process findable by its id, which fsetown needs to accept it.
    proc_test::pid_slot slot(&tp);
    int owner = 7;
    // A process id must name a process.
    int v = 999999;
    EXPECT_EQ(fsetown(&owner, FIOSETOWN, &v), ESRCH);
    // A refused request leaves the stored owner as it was.
    EXPECT_EQ(owner, 7);
    v = tp.p_pid;
    EXPECT_EQ(fsetown(&owner, FIOSETOWN, &v), 0);
    EXPECT_EQ(owner, tp.p_pid);
    v = 0;
    EXPECT_EQ(fsetown(&owner, FIOSETOWN, &v), 0);
    EXPECT_EQ(owner, 0);
    // A terminal group id is positive and stored negated.
    v = -5;
    EXPECT_EQ(fsetown(&owner, FOWN_TIOCSPGRP, &v), EINVAL);
    int out = 0;
    // The stored value is negative for a group. The terminal request turns -12 into the group id
    // 12, and the general one returns it as stored.
    EXPECT_EQ(fgetown(-12, FOWN_TIOCGPGRP, &out), 0);
    EXPECT_EQ(out, 12);
    EXPECT_EQ(fgetown(-12, FIOGETOWN, &out), 0);
    EXPECT_EQ(out, -12);
    fownsignal(0, 23, 0, 0, nullptr);  // nobody: nothing happens
}

// Answers only the question whether a process may be seen and defers the rest, so the security
// models still decide who gets kernel addresses.
int cansee_all(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_PROCESS_CANSEE ? KA_ALLOW : KA_DEFER;
}

// The test process on allproc, seen by anyone, as a user or as root.
class Listings : public Descriptors {
protected:
    kmutex_t plock;
    struct proc* saved_all = nullptr;
    kauth_cred_t saved_cred = nullptr;
    kauth_cred_t user = nullptr, root = nullptr;
    kauth_listener_t listener = nullptr;
    // Optional so that it can be made after tp is set up and dropped before the base fixture takes
    // the process down.
    std::optional<proc_test::pid_slot> slot;

    void SetUp() override {
        Descriptors::SetUp();
        kauth_test::models_up();
        listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, cansee_all, nullptr);
        mutex_init(&plock, MUTEX_DEFAULT, SPL_NONE);
        tp.p_lock = &plock;
        rw_init(&tp.p_reflock);
        slot.emplace(&tp);
        saved_all = allproc_head;
        // The list now holds the test process alone, so the record counts in the listings are
        // exact.
        allproc_head = &tp;
        tp.p_list.le_next = nullptr;
        tp.p_list.le_prev = &allproc_head;
        user = kauth_test::cred_of(kauth_test::kUser);
        root = kauth_test::cred_of(kauth_test::kRoot);
        saved_cred = curlwp->l_cred;
    }
    // Undoes SetUp from the outside in: the thread's credential goes back before the test ones are
    // freed, and the process leaves the list and its id slot before the base fixture ends it.
    void TearDown() override {
        curlwp->l_cred = saved_cred;
        allproc_head = saved_all;
        slot.reset();
        Descriptors::TearDown();
        kauth_cred_free(user);
        kauth_cred_free(root);
        kauth_unlisten_scope(listener);
    }
    int file1(void* buf, size_t* len) {
        struct sysctlnode node = {};
        node.sysctl_num = 15;
        // The handler is called directly, so the sysctl lock that it runs under is taken here.
        sysctl_lock(false);
        const int error = fd_sysctl_file(nullptr, 0, buf, len, nullptr, 0, nullptr, curlwp, &node);
        sysctl_unlock();
        return error;
    }
    // The name holds four numbers in the cases below: how to select, the argument, the record size
    // and the largest number of records.
    int file2(std::vector<int> name, void* buf, size_t* len) {
        struct sysctlnode node = {};
        node.sysctl_num = 77;
        sysctl_lock(false);
        const int error = fd_sysctl_file2(name.data(), static_cast<u_int>(name.size()), buf, len, nullptr, 0,
                                          name.data(), curlwp, &node);
        sysctl_unlock();
        return error;
    }
};

TEST_F(Listings, KernFileWithAThreeByteBufferIsEmptySuccess) {
    tobj& o = obj();
    (void)open_on(&o);
    char buf[3] = {1, 2, 3};
    size_t len = sizeof buf;
    // Three bytes cannot hold even the 4-byte head, so nothing is copied; the length says 0 and
    // the buffer keeps its contents.
    EXPECT_EQ(file1(buf, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf[0], 1);
    len = 0;
    EXPECT_EQ(file1(nullptr, &len), 0);
    // Without a buffer the answer is an estimate: the head, the files there are now and room for
    // ten more.
    EXPECT_EQ(len, 4 + (nfiles + 10) * sizeof(struct file));
}

TEST_F(Listings, KernFile2RefusesBadNames) {
    size_t len = 0;
    // In order: a record size of 0, an unknown selector, a by-file argument other than 0, a
    // process argument below -1, a negative count and a name that is one number short.
    for (const std::vector<int>& name :
         std::vector<std::vector<int>>{{2, 0, 0, 1}, {3, 0, 120, 1}, {1, 5, 120, 1}, {2, -2, 120, 1}, {2, 0, 120, -1},
                                       {2, 0, 120}}) {
        EXPECT_EQ(file2(name, nullptr, &len), EINVAL) << name[0] << " " << name[1];
    }
}

// Records of the test process's files: a file at two descriptors is
// listed once by kern.file and by file, at both by process.
struct listed {
    std::vector<uint8_t> bytes;
    size_t len;
    int error;
};

TEST_F(Listings, EachFileOnceWithAddressesForThePrivilegedOnly) {
    tobj& a = obj();
    tobj& b = obj();
    ASSERT_EQ(open_on(&a), 0);
    ASSERT_EQ(open_on(&b), 1);
    struct file* fa = fd_getfile(0);
    // The file of a now sits at 0 and 5, with two references; b sits at 1 with one. That makes two
    // files at three descriptors.
    ASSERT_EQ(fd_dup2(fa, 5, O_CLOEXEC), 0);
    fd_putfile(0);
    struct who {
        kauth_cred_t cred;
        bool addresses;
    };
    for (const who& w : {who{user, false}, who{root, true}}) {
        SCOPED_TRACE(w.addresses ? "root" : "user");
        curlwp->l_cred = w.cred;
        // Twice: the marks of one walk do not hide files from the next.
        for (int round = 0; round < 2; round++) {
            // Filled with 0xee, so a field that was not copied out cannot pass for a zeroed
            // address.
            std::vector<uint8_t> buf(4 + 10 * sizeof(struct file), 0xee);
            size_t len = buf.size();
            ASSERT_EQ(file1(buf.data(), &len), 0);
            ASSERT_EQ(len, 4 + 2 * sizeof(struct file));
            uint32_t head;
            memcpy(&head, buf.data(), 4);
            // The head is nonzero only for a caller who may see kernel addresses.
            EXPECT_EQ(head != 0, w.addresses);
            std::vector<uint32_t> refs;
            for (size_t i = 0; i < 2; i++) {
                struct file f;
                memcpy(&f, buf.data() + 4 + i * sizeof f, sizeof f);
                refs.push_back(f.f_refs);
                EXPECT_EQ(f.f_fileops == &t_ops, w.addresses);
                EXPECT_EQ(f.f_object != nullptr, w.addresses);
                EXPECT_EQ(f.f_credential == nullptr, !w.addresses || f.f_credential == nullptr);
                EXPECT_EQ(f.f_openflags, static_cast<uint32_t>(FREAD));
            }
            // The order of the files in the listing is not part of the check, so the counts are
            // sorted first.
            std::sort(refs.begin(), refs.end());
            EXPECT_EQ(refs, (std::vector<uint32_t>{1, 2}));
        }
        // kern.file2 by process: every descriptor; by file: each file once.
        struct file2_case {
            std::vector<int> name;
            size_t records;
        };
        // By process id and for every process (-1) the three descriptors are listed. A count of 2
        // cuts the list to two, by file there are two records, and an id that no process has gives
        // an empty success.
        for (const file2_case& c : {file2_case{{2, static_cast<int>(tp.p_pid), 120, 10}, 3},
                                    file2_case{{2, -1, 120, 10}, 3}, file2_case{{2, 0, 120, 2}, 2},
                                    file2_case{{1, 0, 120, 10}, 2}, file2_case{{2, 999, 120, 10}, 0}}) {
            std::vector<uint8_t> buf(10 * 120, 0);
            size_t len = buf.size();
            ASSERT_EQ(file2(c.name, buf.data(), &len), 0);
            ASSERT_EQ(len, c.records * 120) << c.name[0] << "," << c.name[1] << "," << c.name[3];
            for (size_t i = 0; i < c.records; i++) {
                const uint8_t* r = buf.data() + i * 120;
                uint64_t fileaddr, fops;
                uint32_t pid, fd, cloexec;
                // The record is read at fixed byte offsets, as a user program would see it: file
                // address at 0, operations at 48, process id at 104, descriptor at 108, its flags
                // at 112.
                memcpy(&fileaddr, r, 8);
                memcpy(&fops, r + 48, 8);
                memcpy(&pid, r + 104, 4);
                memcpy(&fd, r + 108, 4);
                memcpy(&cloexec, r + 112, 4);
                EXPECT_EQ(fileaddr != 0, w.addresses);
                EXPECT_EQ(fops == reinterpret_cast<uintptr_t>(&t_ops), w.addresses);
                EXPECT_EQ(pid, static_cast<uint32_t>(tp.p_pid));
                EXPECT_EQ(cloexec, fd == 5 ? 1u : 0u);
            }
        }
        // Without a buffer: the records plus room for ten more.
        size_t len = 0;
        ASSERT_EQ(file2({2, 0, 100, 5}, nullptr, &len), 0);
        // Three records and ten spare make 13, each of the 100 bytes asked for; the count of 5 in
        // the name does not cut the estimate.
        EXPECT_EQ(len, 13u * 100);
    }
}

// A buffer that ends inside a record: what fitted, and ENOMEM; a process
// still being made is not walked.
TEST_F(Listings, KernFileStopsAtAPartialRecordAndSkipsEmbryos) {
    tobj& o = obj();
    ASSERT_EQ(open_on(&o), 0);
    ASSERT_EQ(open_on(&o), 1);
    curlwp->l_cred = root;
    // Room for the head and one and a half records, so the second file does not fit.
    std::vector<uint8_t> buf(4 + sizeof(struct file) + sizeof(struct file) / 2);
    size_t len = buf.size();
    EXPECT_EQ(file1(buf.data(), &len), ENOMEM);
    // The length covers the whole records only, not the half that was left over.
    EXPECT_EQ(len, 4 + sizeof(struct file));
    tp.p_stat = SIDL;
    len = buf.size();
    EXPECT_EQ(file1(buf.data(), &len), 0);
    // With the only process skipped, the listing is just its head and still succeeds.
    EXPECT_EQ(len, 4u);
    tp.p_stat = SACTIVE;
}

}  // namespace
