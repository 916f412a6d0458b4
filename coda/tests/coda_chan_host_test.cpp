// The vcoda channel with the test acting as venus: callers are host
// threads making upcalls through the venus_* routines; the test reads their
// requests from the device, checks the bytes against the wire tables, and
// writes replies, refusals and downcalls back.  Time moves only while every
// thread sleeps, so the 129 two-second sleeps of an unanswered call run in
// no real time.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coda/cnode.h"
#include "coda/coda.h"
#include "coda/coda_psdev.h"
#include "coda/coda_venus.h"
#include "coda/tests/coda_chan_fakes.h"
#include "host_kernel.h"
#include "host_threads.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/kuio.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/kmem.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/vattr.h"

// SetUp points this at pending_signal and TearDown clears it, so it is in force only while a test
// runs.
extern "C" int (*sleepq_signal_hook)(struct lwp* l);
extern const modinfo_t modinfo_vcoda;

namespace {

const dev_t kDev = devsw_dev(59, 0);
constexpr int kChr = 0020000;  // the device type of a character device
// Minor 0 of the device and entry 0 of the table belong together: the tests open kDev and look at
// the queues through kMnt.
struct coda_mntrec* const kMnt = &coda_mnttbl[0];
// Four different words, so that a fid written at a wrong offset or in a wrong order shows up in
// the layout checks.
const struct CodaFid kFid = {{0x11, 0x22, 0x33, 0x44}};

struct proc tproc;
struct pgrp tpgrp;
kmutex_t tplock;
kauth_cred_t root_cred;

// The sleeps see a signal when one is pending on the thread or its
// process and not blocked, as the signal code would.
int pending_signal(struct lwp* l) {
    // Signals posted to the thread and to the process are joined before the mask is applied. One
    // unblocked bit in any of the four words ends the sleep with EINTR.
    for (int i = 0; i < 4; i++)
        if ((l->l_sigpend.sp_set[i] | l->l_proc->p_sigpend.sp_set[i]) & ~l->l_sigmask[i]) return EINTR;
    return 0;
}

// Reads a word in host byte order. Past the end it gives 0 instead of reading outside the vector,
// so a comparison with 0 proves something only when the size is checked as well.
uint32_t word(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v = 0;
    if (off + 4 <= b.size()) memcpy(&v, b.data() + off, 4);
    return v;
}

// A caller: fn runs in a thread of the test process.
struct client {
    // The thread works on this object through a pointer, so the object has to outlive the thread;
    // finish sees to that by running the thread to its end.
    std::function<int()> fn;
    int pending = 0;  // a signal pending on the thread when it starts
    int result = -1;
    bool done = false;
    // The thread's signal mask as the call left it, which shows whether the masking done for the
    // wait was undone.
    sigset_t mask_after{};
    struct lwp* l = nullptr;
};

// A signal for the thread, as the signal code posts one.
void post(struct lwp* l, int sig) {
    // Only marks the signal pending; it does not wake the thread. A sleeping caller notices it at
    // its next sleep, when the hook is asked.
    sigaddset_k(reinterpret_cast<sigset_t*>(l->l_sigpend.sp_set), sig);
    l->l_flag |= LW_PENDSIG;
}

void client_main(void* arg) {
    auto* c = static_cast<client*>(arg);
    // A new thread needs the test's process before it calls anything, since the request header
    // carries the pid and process group found through it.
    curlwp->l_proc = &tproc;
    curlwp->l_cred = root_cred;
    // Posted before fn runs, so the very first sleep of the upcall finds it.
    if (c->pending) post(curlwp, c->pending);
    c->result = c->fn();
    c->mask_after = *l_sigmask_of(curlwp);
    c->done = true;
}

class CodaChan : public ::testing::Test {
protected:
    // Builds a root and an ordinary credential, a process with fixed ids, and an empty device. The
    // tests expect numbering to start afresh: CopyFaults takes 1 for its first request and
    // CloseReleasesWaitingCallers 3 for its third.
    void SetUp() override {
        host::reset_machine_state();
        // With a security model present, a request no one allows is refused.
        kauth_test::models_up();
        listener = kauth_listen_scope(KAUTH_SCOPE_GENERIC, kauth_test::root_cb, nullptr);
        root_cred = kauth_cred_alloc();
        user_cred = kauth_cred_alloc();
        kauth_cred_seteuid(user_cred, 100);
        ASSERT_EQ(modinfo_vcoda.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
        // The mount table and the counters are static and would otherwise carry queues and counts
        // over from the test before.
        memset(static_cast<void*>(coda_mnttbl), 0, sizeof coda_mnttbl);
        memset(&coda_clstat, 0, sizeof coda_clstat);
        coda_fake::reset();
        mutex_init(&tplock, MUTEX_DEFAULT, SPL_NONE);
        tproc = {};
        tpgrp = {};
        tproc.p_lock = &tplock;
        // RequestLayouts looks for this pid, 42, and the process group 7 in every header.
        tproc.p_pid = 42;
        tpgrp.pg_id = 7;
        tproc.p_pgrp = &tpgrp;
        saved_proc = curlwp->l_proc;
        curlwp->l_proc = &tproc;
        curlwp->l_cred = root_cred;
        sleepq_signal_hook = pending_signal;
    }
    void TearDown() override {
        // The order matters: closing the device releases callers that still wait, run_all then
        // lets their threads end, and only after that do the signal hook and the credentials go
        // away.
        if (VC_OPEN(&kMnt->mi_vcomm)) {
            EXPECT_EQ(vc_nb_close(kDev, FREAD | FWRITE, kChr, curlwp), 0);
        }
        host::run_all();
        sleepq_signal_hook = nullptr;
        curlwp->l_proc = saved_proc;
        curlwp->l_cred = nullptr;
        kauth_unlisten_scope(listener);
        kauth_test::models_down();
        kauth_cred_free(root_cred);
        kauth_cred_free(user_cred);
    }

    static int open_dev() { return vc_nb_open(kDev, FREAD | FWRITE, kChr, curlwp); }
    static int close_dev() { return vc_nb_close(kDev, FREAD | FWRITE, kChr, curlwp); }

    // Venus's read of up to want bytes.
    static std::vector<uint8_t> vread(size_t want = CODA_MAXMSG) {
        // The buffer is cut to what the device delivered, so an empty vector means that no request
        // was queued. With a small want the request is truncated but still counts as read.
        std::vector<uint8_t> b(want);
        kuio u(b.data(), want, UIO_READ);
        EXPECT_EQ(vc_nb_read(kDev, &u.uio, 0), 0);
        b.resize(want - u.uio.uio_resid);
        return b;
    }
    static int vwrite(const std::vector<uint8_t>& b) {
        // The cast is harmless because UIO_WRITE only reads from the buffer.
        kuio u(const_cast<uint8_t*>(b.data()), b.size(), UIO_WRITE);
        return vc_nb_write(kDev, &u.uio, 0);
    }
    // A reply: the header, then payload bytes at their offsets, n bytes in all.
    static std::vector<uint8_t> reply(uint32_t opcode, uint32_t unique, int32_t result, size_t n) {
        // For n below 12 the header itself is cut. With n = 8 the opcode and unique arrive but no
        // result word, which is what ShortRepliesAreNotAnswers needs.
        std::vector<uint8_t> b(n);
        struct coda_out_hdr h = {opcode, unique, result};
        memcpy(b.data(), &h, n < sizeof h ? n : sizeof h);
        return b;
    }
    template <class T>
    static void put(std::vector<uint8_t>& b, size_t off, const T& v) {
        memcpy(b.data() + off, &v, sizeof v);
    }

    // The capacity the oldest queued request was sent with.
    static int queued_capacity() {
        // Must be called before vread, which moves the request to the reply queue. Without a
        // queued request the answer is -1, which matches no expected capacity.
        mutex_enter(&coda_lock);
        const struct coda_upmsg* vmp = kMnt->mi_vcomm.vc_requests.tqh_first;
        const int cap = vmp != nullptr ? vmp->vm_outSize : -1;
        mutex_exit(&coda_lock);
        return cap;
    }

    // Starts c and lets it run until it waits for venus.
    static void start(client& c) {
        // run_ready does not move the clock, so on return the caller is either asleep in its wait
        // or, if the call failed early, already finished.
        c.l = host::thread_start("client", client_main, &c, 100);
        host::run_ready();
    }
    // Lets the callers run to their end.
    static void finish(client& c) {
        // run_all also lets time pass. A caller nobody answered sleeps on until it gives up, so
        // this returns in that case too.
        host::run_all();
        EXPECT_TRUE(c.done);
    }

    kauth_listener_t listener = nullptr;
    kauth_cred_t user_cred = nullptr;
    struct proc* saved_proc = nullptr;
};

// ---- Opening.

TEST_F(CodaChan, OpenNeedsRootAndOneOpenerAtATime) {
    // The refused opener must change nothing: the name cache is not initialised and the channel
    // stays closed. Only the root open that follows brings nc_inits to 1.
    curlwp->l_cred = user_cred;
    EXPECT_EQ(open_dev(), EPERM);
    EXPECT_EQ(coda_fake::nc_inits, 0);
    EXPECT_FALSE(VC_OPEN(&kMnt->mi_vcomm));
    curlwp->l_cred = root_cred;
    ASSERT_EQ(open_dev(), 0);
    EXPECT_EQ(coda_fake::nc_inits, 1);
    // The device is busy for a second opener even if that is root, while minor 1 does not exist at
    // all and gives ENXIO.
    EXPECT_EQ(open_dev(), EBUSY);
    EXPECT_EQ(vc_nb_open(devsw_dev(59, 1), FREAD, kChr, curlwp), ENXIO);
    ASSERT_EQ(close_dev(), 0);
    EXPECT_FALSE(VC_OPEN(&kMnt->mi_vcomm));
    // The name cache outlives the close; the sequence goes on.
    ASSERT_EQ(open_dev(), 0);
    EXPECT_EQ(coda_fake::nc_inits, 1);
}

// Both calls fail with ENODEV, but only the one with a mount reaches the counters: two calls,
// ncalls 1.
TEST_F(CodaChan, NoVenusMeansENODEVAndTheCallIsCounted) {
    struct CodaFid fid;
    EXPECT_EQ(venus_root(kMnt, root_cred, &tproc, &fid), ENODEV);
    EXPECT_EQ(venus_root(nullptr, root_cred, &tproc, &fid), ENODEV);
    EXPECT_EQ(coda_clstat.ncalls, 1);
    EXPECT_EQ(coda_clstat.reqs[CODA_ROOT], 1);
}

// ---- The bytes of every request.

struct layout_row {
    const char* what;
    std::function<int()> call;
    uint32_t opcode;
    size_t length;
    // The reply size the caller is prepared for, as found in vm_outSize while the request is
    // queued.
    int capacity;
    std::vector<std::pair<size_t, uint32_t>> words;  // (offset, value)
    std::vector<std::pair<size_t, const char*>> names;  // (offset, text with its NUL)
};

// Each row makes one call and checks the bytes venus would read. A name starts at the offset
// stored in the request and ends with a NUL: lookup of "a" is 44 + 1 + 1 = 46 bytes and of 255
// characters 44 + 255 + 1 = 300. Rename packs two names, 60 + 2 + 3 = 65.
TEST_F(CodaChan, RequestLayouts) {
    ASSERT_EQ(open_dev(), 0);
    struct CodaFid out_fid;
    struct vattr va = {};
    va.va_mode = 0644;
    int vtype;
    uint64_t dev, ino;
    char* text = nullptr;
    int len = 0;
    struct coda_statfs fs;
    char in_data[5] = "abcd";
    struct PioctlData pio = {nullptr, 0, in_data, nullptr, 5, 0};
    const struct CodaFid tfid = {{5, 6, 7, 8}};
    auto* m = kMnt;
    auto c = root_cred;
    // One character longer than coda_lookup would let through; the venus_* routines are called
    // directly here, so the request is still built.
    const std::string longname(255, 'q');
    const int all_modes = FREAD | FWRITE | O_TRUNC | O_EXCL | O_CREAT | O_APPEND;  // a request longer than the reader's stack copy
    const std::vector<layout_row> rows = {
        {"root", [&] { return venus_root(m, c, &tproc, &out_fid); }, CODA_ROOT, 20, 28, {}, {}},
        {"open", [&] { return venus_open(m, &kFid, all_modes, c, curlwp, &dev, &ino); },
         CODA_OPEN, 40, 32, {{20, 0x11}, {32, 0x44}, {36, 0x313}}, {}},
        {"close", [&] { return venus_close(m, &kFid, FREAD, c, curlwp); }, CODA_CLOSE, 40, 12, {{36, 1}}, {}},
        {"ioctl", [&] { return venus_ioctl(m, &kFid, 0xc014630fUL, FREAD, &pio, c, curlwp); }, CODA_IOCTL, 57, 8520,
         {{36, 0xc00c630f}, {40, 5}, {44, FREAD}, {48, 52}}, {{52, "abcd"}}},
        {"getattr", [&] { return venus_getattr(m, &kFid, c, curlwp, &va); }, CODA_GETATTR, 36, 136, {{24, 0x22}}, {}},
        {"setattr", [&] { return venus_setattr(m, &kFid, &va, c, curlwp); }, CODA_SETATTR, 160, 12, {{44, 0644}}, {}},
        {"access", [&] { return venus_access(m, &kFid, 0x5, c, curlwp); }, CODA_ACCESS, 40, 12, {{36, 5}}, {}},
        {"lookup a", [&] { return venus_lookup(m, &kFid, "a", 1, c, curlwp, &out_fid, &vtype); }, CODA_LOOKUP, 46,
         32, {{36, 44}, {40, 1}}, {{44, "a"}}},
        {"lookup 255", [&] { return venus_lookup(m, &kFid, longname.c_str(), 255, c, curlwp, &out_fid, &vtype); },
         CODA_LOOKUP, 300, 32, {{36, 44}}, {{44, longname.c_str()}}},
        {"create x", [&] { return venus_create(m, &kFid, "x", 1, 1, 0644, &va, c, curlwp, &out_fid, &va); },
         CODA_CREATE, 178, 152, {{160, 0x100}, {164, 0644u << 6}, {168, 176}}, {{176, "x"}}},
        {"remove r", [&] { return venus_remove(m, &kFid, "r", 1, c, curlwp); }, CODA_REMOVE, 42, 12, {{36, 40}},
         {{40, "r"}}},
        {"link n", [&] { return venus_link(m, &kFid, &tfid, "n", 1, c, curlwp); }, CODA_LINK, 58, 12,
         {{20, 0x11}, {36, 5}, {52, 56}}, {{56, "n"}}},
        {"rename a bc", [&] { return venus_rename(m, &kFid, &tfid, "a", 1, "bc", 2, c, curlwp); }, CODA_RENAME, 65,
         12, {{20, 0x11}, {36, 60}, {40, 5}, {56, 62}}, {{60, "a"}, {62, "bc"}}},
        {"mkdir d", [&] { return venus_mkdir(m, &kFid, "d", 1, &va, c, curlwp, &out_fid, &va); }, CODA_MKDIR, 170,
         152, {{160, 168}}, {{168, "d"}}},
        {"rmdir r", [&] { return venus_rmdir(m, &kFid, "r", 1, c, curlwp); }, CODA_RMDIR, 42, 12, {{36, 40}},
         {{40, "r"}}},
        {"symlink t l", [&] { return venus_symlink(m, &kFid, "tt", 2, "l", 1, &va, c, curlwp); }, CODA_SYMLINK, 173,
         12, {{36, 168}, {160, 171}}, {{168, "tt"}, {171, "l"}}},
        {"readlink", [&] { return venus_readlink(m, &kFid, c, curlwp, &text, &len); }, CODA_READLINK, 36, 1044, {},
         {}},
        {"fsync", [&] { return venus_fsync(m, &kFid, c, curlwp); }, CODA_FSYNC, 36, 12, {}, {}},
        {"statfs", [&] { return venus_statfs(m, c, curlwp, &fs); }, CODA_STATFS, 20, 32, {}, {}},
    };
    // Uniques must rise from call to call, since a reply is matched to its request by this number
    // alone.
    uint32_t last_unique = 0;
    for (const layout_row& row : rows) {
        SCOPED_TRACE(row.what);
        client cl;
        cl.fn = row.call;
        start(cl);
        // Read while the request is still on the request queue; the vread that follows takes it
        // off.
        EXPECT_EQ(queued_capacity(), row.capacity);
        const std::vector<uint8_t> req = vread();
        ASSERT_EQ(req.size(), row.length);
        EXPECT_EQ(word(req, 0), row.opcode);
        EXPECT_GT(word(req, 4), last_unique);
        last_unique = word(req, 4);
        EXPECT_EQ(word(req, 8), 42u);  // pid
        EXPECT_EQ(word(req, 12), 7u);  // process group
        EXPECT_EQ(word(req, 16), 0u);  // root
        for (auto [off, v] : row.words) EXPECT_EQ(word(req, off), v) << "offset " << off;
        for (auto [off, s] : row.names)
            EXPECT_EQ(0, memcmp(req.data() + off, s, strlen(s) + 1)) << "offset " << off;
        // An error answer leaves the caller's results alone.
        ASSERT_EQ(vwrite(reply(row.opcode, last_unique, ENOENT, 12)), 0);
        finish(cl);
        EXPECT_EQ(cl.result, ENOENT);
        // At least 1 and not exactly 1, because lookup appears in two rows and adds to the same
        // counter.
        EXPECT_GE(coda_clstat.reqs[row.opcode], 1);
    }
    // Only the readlink row could have set this, and its error reply must not hand out a buffer.
    EXPECT_EQ(text, nullptr);
}

// The header's user id comes from the credential passed in, not from the thread: 100 for the
// ordinary user and all ones for no credential. The process ids come from the thread, and a null
// thread makes both -1.
TEST_F(CodaChan, HeaderUserIds) {
    ASSERT_EQ(open_dev(), 0);
    const struct {
        kauth_cred_t cred;
        uint32_t uid;
    } rows[] = {{user_cred, 100}, {KAUTH_CRED_NONE, 0xFFFFFFFFu}};
    for (const auto& row : rows) {
        client cl;
        cl.fn = [&] { return venus_fsync(kMnt, &kFid, row.cred, curlwp); };
        start(cl);
        const std::vector<uint8_t> req = vread();
        EXPECT_EQ(word(req, 16), row.uid);
        ASSERT_EQ(vwrite(reply(CODA_FSYNC, word(req, 4), 0, 12)), 0);
        finish(cl);
        EXPECT_EQ(cl.result, 0);
    }
    // Without a thread the ids are -1.
    client cl;
    cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, nullptr); };
    start(cl);
    const std::vector<uint8_t> req = vread();
    EXPECT_EQ(word(req, 8), 0xFFFFFFFFu);
    EXPECT_EQ(word(req, 12), 0xFFFFFFFFu);
    ASSERT_EQ(vwrite(reply(CODA_FSYNC, word(req, 4), 0, 12)), 0);
    finish(cl);
}

// ---- Unpacking replies.

TEST_F(CodaChan, GetattrReplyConverted) {
    ASSERT_EQ(open_dev(), 0);
    struct vattr va;
    memset(&va, 0, sizeof va);
    // The wire attributes have no birth time, so the caller's 77 must still be there after the
    // call.
    va.va_birthtime.tv_sec = 77;
    client cl;
    cl.fn = [&] { return venus_getattr(kMnt, &kFid, root_cred, curlwp, &va); };
    start(cl);
    const std::vector<uint8_t> req = vread();
    std::vector<uint8_t> r = reply(CODA_GETATTR, word(req, 4), 0, 136);
    struct coda_vattr a = {};
    a.va_type = VDIR;
    a.va_mode = 0xF1ED;
    // A negative count is taken over bit for bit and reads as 0xFFFFFFFE in the unsigned field.
    a.va_nlink = -2;
    a.va_uid = 5;
    a.va_gid = 6;
    // The file id is widened without its sign: 0xFFFFFFFF stays 0xFFFFFFFF in 64 bits and does not
    // become all ones.
    a.va_fileid = -1;  // 0xFFFFFFFF on the wire
    a.va_size = 0x123456789ull;
    a.va_blocksize = 8192;
    // 0x100000000 seconds needs more than 32 bits, so a cut to 32 would read 0.
    a.va_mtime = {0x100000000ll, 999, 0};
    a.va_gen = 9;
    a.va_flags = 0x20;
    a.va_rdev = 0x1234;
    a.va_bytes = 4096;
    a.va_filerev = 0x1'0000'0001ull;
    // The attributes start at 16, not directly after the 12-byte header, and fill the remaining
    // 136 - 16 = 120 bytes.
    put(r, 16, a);
    ASSERT_EQ(vwrite(r), 0);
    finish(cl);
    ASSERT_EQ(cl.result, 0);
    EXPECT_EQ(va.va_type, VDIR);
    EXPECT_EQ(va.va_mode, 0xF1EDu);
    EXPECT_EQ(va.va_nlink, static_cast<uint32_t>(-2));
    EXPECT_EQ(va.va_fileid, 0xFFFFFFFFull);
    EXPECT_EQ(va.va_size, 0x123456789ull);
    EXPECT_EQ(va.va_mtime.tv_sec, 0x100000000ll);
    EXPECT_EQ(va.va_mtime.tv_nsec, 999);
    EXPECT_EQ(va.va_filerev, 0x1'0000'0001ull);
    // Whatever venus says, the file-system id is not venus's to give.
    EXPECT_EQ(va.va_fsid, static_cast<uint64_t>(VNOVAL));
    EXPECT_EQ(va.va_vaflags, static_cast<uint32_t>(VNOVAL));
    EXPECT_EQ(va.va_spare, VNOVAL);
    EXPECT_EQ(va.va_birthtime.tv_sec, 77);
}

// The lookup reply has its fid at 12 and its type word at 28, 32 bytes in all. The open reply has
// two 64-bit numbers at 16 and 24.
TEST_F(CodaChan, LookupAndOpenReplies) {
    ASSERT_EQ(open_dev(), 0);
    struct CodaFid fid = {};
    int vtype = 0;
    client cl;
    cl.fn = [&] { return venus_lookup(kMnt, &kFid, "sub", 3, root_cred, curlwp, &fid, &vtype); };
    start(cl);
    std::vector<uint8_t> req = vread();
    std::vector<uint8_t> r = reply(CODA_LOOKUP, word(req, 4), 0, 32);
    put(r, 12, CodaFid{{1, 2, 3, 4}});
    // The high bit must reach the caller together with the type in the low half, as coda_lookup
    // tests it separately.
    put(r, 28, 0x80000002u);
    ASSERT_EQ(vwrite(r), 0);
    finish(cl);
    ASSERT_EQ(cl.result, 0);
    EXPECT_EQ(fid.opaque[2], 3u);
    EXPECT_EQ(static_cast<uint32_t>(vtype), 0x80000002u);

    uint64_t dev = 0, ino = 0;
    client op;
    op.fn = [&] { return venus_open(kMnt, &kFid, FREAD, root_cred, curlwp, &dev, &ino); };
    start(op);
    req = vread();
    r = reply(CODA_OPEN, word(req, 4), 0, 32);
    // The upper halves are not zero, so a device or file number cut to 32 bits would be noticed.
    put(r, 16, uint64_t{0x0000000500000003ull});
    put(r, 24, uint64_t{0x0000000100000002ull});
    ASSERT_EQ(vwrite(r), 0);
    finish(op);
    ASSERT_EQ(op.result, 0);
    EXPECT_EQ(dev, 0x0000000500000003ull);
    EXPECT_EQ(ino, 0x0000000100000002ull);
}

// Text has to lie behind the 20 bytes of fixed fields and within the 1044 bytes of the reply. 20 +
// 1024 = 1044 just fits and 21 + 1024 = 1045 does not; 1041 + 3 = 1044 fits again. Empty and
// negative counts are refused, as is an offset of 19, inside the fixed fields.
TEST_F(CodaChan, ReadlinkReplyChecks) {
    ASSERT_EQ(open_dev(), 0);
    const struct {
        int32_t count;
        uint32_t offset;
        int want;
    } rows[] = {{0, 20, EINVAL}, {1024, 20, 0}, {1025, 20, EINVAL}, {1, 19, EINVAL}, {1024, 21, EINVAL},
                {-1, 20, EINVAL}, {3, 1041, 0},  {3, 0xFFFFFFF0u, EINVAL}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "count " << row.count << " offset " << row.offset);
        char* text = nullptr;
        int len = -1;
        client cl;
        cl.fn = [&] { return venus_readlink(kMnt, &kFid, root_cred, curlwp, &text, &len); };
        start(cl);
        const std::vector<uint8_t> req = vread();
        std::vector<uint8_t> r = reply(CODA_READLINK, word(req, 4), 0, 1044);
        put(r, 12, row.count);
        put(r, 16, row.offset);
        // The running letters make text taken from a neighbouring offset differ from what is
        // expected.
        for (size_t i = 20; i < r.size(); i++) r[i] = static_cast<uint8_t>('a' + i % 26);
        ASSERT_EQ(vwrite(r), 0);
        finish(cl);
        EXPECT_EQ(cl.result, row.want);
        if (row.want == 0) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(len, row.count);
            EXPECT_EQ(0, memcmp(text, r.data() + row.offset, static_cast<size_t>(row.count)));
            // On success the text belongs to the caller, who frees it with the length it was
            // given. On a refusal there is nothing to free.
            kmem_free(text, static_cast<size_t>(len));
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
}

// The reply names the length and the place of its data, and both are checked before anything is
// copied to the caller's 16 bytes.
TEST_F(CodaChan, IoctlCopiesOutOnlyTheReplyData) {
    ASSERT_EQ(open_dev(), 0);
    struct row {
        uint32_t len, offset;
        int want;
    };
    // 100 + 16 = 116 lies within the 120-byte reply, while 17 bytes exceed the caller's buffer.
    // 8517 + 4 = 8521 passes the 8520-byte capacity, and a wild offset is refused even with no
    // data to copy.
    const row rows[] = {{4, 20, 0}, {16, 100, 0}, {17, 20, EINVAL}, {4, 8517, EINVAL}, {0, 0xFFFFFFFFu, EINVAL}};
    for (const row& rw : rows) {
        SCOPED_TRACE(::testing::Message() << "len " << rw.len << " offset " << rw.offset);
        uint8_t out[16];
        // The 0xEE filling shows bytes written past the accepted length, or at all after a
        // refusal.
        memset(out, 0xEE, sizeof out);
        struct PioctlData pio = {nullptr, 0, nullptr, out, 0, sizeof out};
        client cl;
        cl.fn = [&] { return venus_ioctl(kMnt, &kFid, 0xc014630fUL, 0, &pio, root_cred, curlwp); };
        start(cl);
        const std::vector<uint8_t> req = vread();
        std::vector<uint8_t> r = reply(CODA_IOCTL, word(req, 4), 0, 120);
        put(r, 12, rw.len);
        put(r, 16, rw.offset);
        for (size_t i = 20; i < r.size(); i++) r[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(vwrite(r), 0);
        finish(cl);
        EXPECT_EQ(cl.result, rw.want);
        const size_t copied = rw.want == 0 ? rw.len : 0;
        for (size_t i = 0; i < sizeof out; i++)
            EXPECT_EQ(out[i], i < copied ? static_cast<uint8_t>(rw.offset + i) : 0xEE) << "byte " << i;
    }
    // Input that would not fit after the fixed fields is refused before any upcall.
    struct PioctlData big = {nullptr, 0, nullptr, nullptr, CODA_MAXMSG - 51, 0};
    EXPECT_EQ(venus_ioctl(kMnt, &kFid, 0, 0, &big, root_cred, curlwp), EINVAL);
    // Five, one for each row above: the refused call was never counted as a request.
    EXPECT_EQ(coda_clstat.reqs[CODA_IOCTL], 5);
}

// ---- Replies and downcalls on the device.

TEST_F(CodaChan, ReplyLongerThanCapacityIsRefused) {
    ASSERT_EQ(open_dev(), 0);
    for (size_t extra = 0; extra <= 8; extra++) {
        SCOPED_TRACE(::testing::Message() << extra << " bytes too long");
        struct vattr va = {};
        client cl;
        cl.fn = [&] { return venus_getattr(kMnt, &kFid, root_cred, curlwp, &va); };
        start(cl);
        const std::vector<uint8_t> req = vread();
        const uint32_t unique = word(req, 4);
        std::vector<uint8_t> r = reply(CODA_GETATTR, unique, 0, 136 + extra);
        put(r, 16, uint32_t{VREG});
        EXPECT_EQ(vwrite(r), extra == 0 ? 0 : EINVAL);
        finish(cl);
        if (extra == 0) {
            EXPECT_EQ(cl.result, 0);
            EXPECT_EQ(va.va_type, VREG);
            // After an accepted reply there must be no signal message waiting for venus.
            EXPECT_TRUE(vread().empty());
            continue;
        }
        // The caller was interrupted after venus read: venus hears of it.
        EXPECT_EQ(cl.result, EINTR);
        // The caller's attributes are untouched, so no part of the refused reply reached them.
        EXPECT_EQ(va.va_type, VNON);
        const std::vector<uint8_t> sig = vread();
        ASSERT_EQ(sig.size(), 20u);
        EXPECT_EQ(word(sig, 0), static_cast<uint32_t>(CODA_SIGNAL));
        EXPECT_EQ(word(sig, 4), unique);
        // The message is gone: a second reply finds nothing.
        EXPECT_EQ(vwrite(reply(CODA_GETATTR, unique, 0, 12)), ESRCH);
    }
}

// A reply must bring its result word, and a success every field the
// caller reads; otherwise the caller would take its own request's bytes
// for venus's answer.
TEST_F(CodaChan, ShortRepliesAreNotAnswers) {
    ASSERT_EQ(open_dev(), 0);
    // Lengths 8 to 11 carry enough to find the waiting call but not the whole result word, so the
    // write is refused and the call interrupted.
    for (size_t n = 8; n < 12; n++) {
        SCOPED_TRACE(::testing::Message() << n << "-byte reply");
        client cl;
        cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
        start(cl);
        const uint32_t unique = word(vread(), 4);
        EXPECT_EQ(vwrite(reply(CODA_FSYNC, unique, 0, n)), EINVAL);
        finish(cl);
        EXPECT_EQ(cl.result, EINTR);
        EXPECT_EQ(vread().size(), 20u);  // the signal message
    }
    const struct {
        size_t len;
        int32_t result;
        int want;
    } rows[] = {{12, 0, EINVAL}, {135, 0, EINVAL}, {136, 0, 0}, {12, ENOENT, ENOENT}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.len << "-byte getattr reply, result " << row.result);
        struct vattr va = {};
        client cl;
        cl.fn = [&] { return venus_getattr(kMnt, &kFid, root_cred, curlwp, &va); };
        start(cl);
        const uint32_t unique = word(vread(), 4);
        // The device takes these writes, since the header is whole. It is venus_getattr that finds
        // a success too short and gives its caller EINVAL.
        EXPECT_EQ(vwrite(reply(CODA_GETATTR, unique, row.result, row.len)), 0);
        finish(cl);
        EXPECT_EQ(cl.result, row.want);
    }
}

TEST_F(CodaChan, UnknownAndAnsweredUniquesGetESRCH) {
    ASSERT_EQ(open_dev(), 0);
    EXPECT_EQ(vwrite(reply(CODA_FSYNC, 999, 0, 12)), ESRCH);
    client cl;
    cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
    start(cl);
    const uint32_t unique = word(vread(), 4);
    ASSERT_EQ(vwrite(reply(CODA_FSYNC, unique, 0, 12)), 0);
    // The caller has not run since the first reply, so this shows that the write itself takes the
    // message off the reply queue.
    EXPECT_EQ(vwrite(reply(CODA_FSYNC, unique, 0, 12)), ESRCH);
    finish(cl);
    EXPECT_EQ(cl.result, 0);
    // Fewer than the two header words is no message.
    EXPECT_EQ(vwrite(std::vector<uint8_t>(7)), EINVAL);
}

// Every downcall here carries the unique of the call that is waiting. The opcode must decide
// first, or one of them would be taken for that call's reply.
TEST_F(CodaChan, DowncallsGoToTheHandlerNeverToAWaitingCall) {
    ASSERT_EQ(open_dev(), 0);
    client cl;
    cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
    start(cl);
    const uint32_t unique = word(vread(), 4);
    for (uint32_t op = CODA_DOWNCALL_FIRST; op <= CODA_DOWNCALL_LAST; op++) {
        std::vector<uint8_t> d = reply(op, unique, 0, 28);
        put(d, 12, kFid);
        // One opcode gets an error from the handler, to show that the handler's answer becomes the
        // result of the write.
        coda_fake::downcall_result = op == 29 ? EINVAL : 0;
        EXPECT_EQ(vwrite(d), op == 29 ? EINVAL : 0);
    }
    ASSERT_EQ(coda_fake::downcalls.size(), 7u);
    EXPECT_EQ(coda_fake::downcalls[3].opcode, CODA_ZAPFILE);
    EXPECT_EQ(0, memcmp(coda_fake::downcalls[3].bytes.data() + 12, &kFid, sizeof kFid));
    EXPECT_FALSE(cl.done);
    // At most 152 bytes are read; the rest of a longer write stays unread.
    std::vector<uint8_t> big = reply(CODA_FLUSH, 0, 0, 200);
    for (size_t i = 12; i < big.size(); i++) big[i] = 0xAB;
    kuio u(big.data(), big.size(), UIO_WRITE);
    coda_fake::downcall_result = 0;
    EXPECT_EQ(vc_nb_write(kDev, &u.uio, 0), 0);
    // 200 bytes offered less 152 read leaves 48. Byte 151 is the last one the handler gets.
    EXPECT_EQ(u.uio.uio_resid, 48u);
    EXPECT_EQ(coda_fake::downcalls.back().bytes[151], 0xAB);
    ASSERT_EQ(vwrite(reply(CODA_FSYNC, unique, 0, 12)), 0);
    finish(cl);
    EXPECT_EQ(cl.result, 0);
}

TEST_F(CodaChan, ReadsNeverBlockAndShortReadsTruncate) {
    ASSERT_EQ(open_dev(), 0);
    EXPECT_TRUE(vread().empty());
    client cl;
    struct vattr va = {};
    cl.fn = [&] { return venus_getattr(kMnt, &kFid, root_cred, curlwp, &va); };
    start(cl);
    // Ten bytes are enough to hold the opcode and the unique, so this cut request can still be
    // answered below.
    const std::vector<uint8_t> head = vread(10);
    ASSERT_EQ(head.size(), 10u);
    EXPECT_TRUE(vread().empty());  // moved to the reply queue anyway
    std::vector<uint8_t> r = reply(CODA_GETATTR, word(head, 4), 0, 136);
    ASSERT_EQ(vwrite(r), 0);
    finish(cl);
    EXPECT_EQ(cl.result, 0);
}

// ---- Waiting, signals and giving up.

TEST_F(CodaChan, UnansweredCallGivesUpAfter129SleepsAndSignalsVenus) {
    ASSERT_EQ(open_dev(), 0);
    const int before = hardclock_ticks;
    client cl;
    cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
    start(cl);
    const uint32_t unique = word(vread(), 4);
    finish(cl);
    EXPECT_EQ(cl.result, EINTR);
    EXPECT_GE(hardclock_ticks - before, 129 * 2 * hz);
    EXPECT_LT(hardclock_ticks - before, 130 * 2 * hz);
    // Venus had read the request and may be working on it, so it is told with a message of 20
    // bytes, the bare request header, carrying the same unique.
    const std::vector<uint8_t> sig = vread();
    ASSERT_EQ(sig.size(), 20u);
    EXPECT_EQ(word(sig, 0), static_cast<uint32_t>(CODA_SIGNAL));
    EXPECT_EQ(word(sig, 4), unique);
    // Read once, never put on the reply queue.
    EXPECT_TRUE(vread().empty());
    EXPECT_EQ(vwrite(reply(CODA_SIGNAL, unique, 0, 12)), ESRCH);
}

// Venus never saw this request, so it is simply taken back: neither the request nor a signal
// message is left to read.
TEST_F(CodaChan, UnreadCallGivesUpWithoutASignalMessage) {
    ASSERT_EQ(open_dev(), 0);
    client cl;
    cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
    start(cl);
    finish(cl);
    EXPECT_EQ(cl.result, EINTR);
    EXPECT_TRUE(vread().empty());
}

// SIGINT and SIGTERM end the wait, while SIGIO and SIGALRM are held off until the call is over.
// Venus gets a signal message only when it had already read the request.
TEST_F(CodaChan, SignalsDuringTheWait) {
    ASSERT_EQ(open_dev(), 0);
    const struct {
        int sig;
        bool read_first;  // the signal comes after venus read the request
        int want;
        bool signal_msg;
    } rows[] = {{SIGINT, false, EINTR, false}, {SIGINT, true, EINTR, true}, {SIGTERM, true, EINTR, true},
                {SIGIO, false, 0, false},      {SIGALRM, false, 0, false},  {SIGIO, true, 0, false},
                {SIGALRM, true, 0, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "signal " << row.sig << " read first " << row.read_first);
        client cl;
        cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
        // Pending from the start, so the caller has either given up or ignored the signal by the
        // time start returns.
        if (!row.read_first) cl.pending = row.sig;
        start(cl);
        std::vector<uint8_t> req = vread();
        // The caller withdrew its request before venus could read it, so there is no unique and
        // nothing to answer.
        if (row.want == EINTR && !row.read_first) {
            EXPECT_TRUE(req.empty());
            finish(cl);
            EXPECT_EQ(cl.result, EINTR);
            continue;
        }
        ASSERT_EQ(req.size(), 36u);
        const uint32_t unique = word(req, 4);
        if (row.read_first) {
            post(cl.l, row.sig);
            // Posting does not wake the sleeper, so the clock is moved by one whole sleep of two
            // seconds.
            host::clock_advance(2 * hz);  // the sleep ends; the next one sees the signal
            host::run_ready();
        }
        if (row.want == 0) {
            // A signal that is held off must leave the caller waiting, and an ordinary reply then
            // completes the call.
            EXPECT_FALSE(cl.done);
            ASSERT_EQ(vwrite(reply(CODA_FSYNC, unique, 0, 12)), 0);
        }
        finish(cl);
        EXPECT_EQ(cl.result, row.want);
        // The masking lasted only for the call.
        EXPECT_FALSE(sigismember_k(&cl.mask_after, row.sig));
        const std::vector<uint8_t> sig = vread();
        if (row.signal_msg) {
            ASSERT_EQ(sig.size(), 20u);
            EXPECT_EQ(word(sig, 4), unique);
        } else {
            EXPECT_TRUE(sig.empty());
        }
    }
}

// One caller's request has been read and the other's has not, so both queues hold something when
// the device closes. Both callers get ENODEV.
TEST_F(CodaChan, CloseReleasesWaitingCallers) {
    ASSERT_EQ(open_dev(), 0);
    client unread, unanswered;
    unread.fn = unanswered.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
    start(unanswered);
    ASSERT_EQ(vread().size(), 36u);
    start(unread);
    ASSERT_EQ(close_dev(), 0);
    // A new venus opens before the callers run: they still belong to the
    // old one, and the new one starts with empty queues.
    ASSERT_EQ(open_dev(), 0);
    finish(unread);
    finish(unanswered);
    EXPECT_EQ(unread.result, ENODEV);
    EXPECT_EQ(unanswered.result, ENODEV);
    EXPECT_TRUE(vread().empty());
    // The sequence went on.
    client next;
    next.fn = unread.fn;
    start(next);
    // The two released calls used 1 and 2. Numbering goes on at 3 over the reopening, so a late
    // reply meant for the old calls cannot match a new one.
    EXPECT_EQ(word(vread(), 4), 3u);
    ASSERT_EQ(vwrite(reply(CODA_FSYNC, 3, 0, 12)), 0);
    finish(next);
}

// ---- Device controls.

TEST_F(CodaChan, Ioctls) {
    ASSERT_EQ(open_dev(), 0);
    const struct {
        unsigned int in;
        int want;
        unsigned int out;
    } versions[] = {{0, 0, 3}, {3, ENOENT, 3}, {1, ENOENT, 1}, {2, ENOENT, 2}, {7, ENOENT, 7}};
    for (const auto& v : versions) {
        unsigned int arg = v.in;
        EXPECT_EQ(vc_nb_ioctl(kDev, CIOC_KERNEL_VERSION, &arg, 0, curlwp), v.want) << v.in;
        EXPECT_EQ(arg, v.out);
    }
    const struct {
        int hash, heap, want;
    } sizes[] = {{63, 128, EINVAL}, {0, 128, EINVAL}, {32, -2, EINVAL}, {32, 127, EINVAL}, {32, 128, 0}};
    for (const auto& s : sizes) {
        struct coda_resize r = {s.hash, s.heap};
        EXPECT_EQ(vc_nb_ioctl(kDev, CODARESIZE, &r, 0, curlwp), s.want) << s.hash << "," << s.heap;
    }
    ASSERT_EQ(coda_fake::resizes.size(), 1u);
    EXPECT_EQ(coda_fake::resizes[0], std::make_pair(32, 128));
    EXPECT_EQ(vc_nb_ioctl(kDev, CODASTATS, nullptr, 0, curlwp), 0);
    // With the name cache switched off there is nothing to print or count. The next test's SetUp
    // puts this back to 1 through coda_fake::reset.
    coda_nc_use = 0;
    EXPECT_EQ(vc_nb_ioctl(kDev, CODASTATS, nullptr, 0, curlwp), ENODEV);
    EXPECT_EQ(vc_nb_ioctl(kDev, CODAPRINT, nullptr, 0, curlwp), ENODEV);
    EXPECT_EQ(vc_nb_ioctl(kDev, 0x20006304UL, nullptr, 0, curlwp), EINVAL);
}

// Poll reports input while a request is queued and never reports output, even when asked for
// nothing else.
TEST_F(CodaChan, PollReportsOnlyReadability) {
    ASSERT_EQ(open_dev(), 0);
    EXPECT_EQ(vc_nb_poll(kDev, POLLIN | POLLOUT, curlwp), 0);
    client cl;
    cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
    start(cl);
    EXPECT_EQ(vc_nb_poll(kDev, POLLIN | POLLRDNORM | POLLOUT, curlwp), POLLIN | POLLRDNORM);
    EXPECT_EQ(vc_nb_poll(kDev, POLLOUT | POLLWRNORM, curlwp), 0);
    const uint32_t unique = word(vread(), 4);
    // Once read, the request no longer counts, although its caller still waits for the answer.
    EXPECT_EQ(vc_nb_poll(kDev, POLLIN, curlwp), 0);
    ASSERT_EQ(vwrite(reply(CODA_FSYNC, unique, 0, 12)), 0);
    finish(cl);
}

// The read filter: ready while a request waits, with the oldest request's
// size as its data; only the read filter is offered.
TEST_F(CodaChan, ReadFilter) {
    ASSERT_EQ(open_dev(), 0);
    struct knote kn = {};
    kn.kn_kevent.filter = EVFILT_WRITE;
    EXPECT_EQ(vc_nb_kqfilter(kDev, &kn), EINVAL);
    kn.kn_kevent.filter = EVFILT_READ;
    ASSERT_EQ(vc_nb_kqfilter(kDev, &kn), 0);
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);
    // Detached while the request is queued: the note has no queue of its
    // own to be activated on.
    kn.kn_fop->f_detach(&kn);
    EXPECT_EQ(kMnt->mi_vcomm.vc_selproc.sel_klist.slh_first, nullptr);
    client cl;
    cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
    start(cl);
    // The note is wiped before its second use so that nothing from the first attachment is left in
    // it.
    kn = {};
    kn.kn_kevent.filter = EVFILT_READ;
    ASSERT_EQ(vc_nb_kqfilter(kDev, &kn), 0);
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 1);
    // The size of an fsync request: a header of 20 bytes and a fid of 16.
    EXPECT_EQ(kn.kn_kevent.data, 36);
    const uint32_t unique = word(vread(), 4);
    // The filter is asked again after the read and must follow the queue, not remember the earlier
    // answer.
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);
    kn.kn_fop->f_detach(&kn);
    ASSERT_EQ(vwrite(reply(CODA_FSYNC, unique, 0, 12)), 0);
    finish(cl);
}

// Venus's buffer faults: a read still moves the request on, a reply whose
// body faults is refused like an overlong one.
TEST_F(CodaChan, CopyFaults) {
    ASSERT_EQ(open_dev(), 0);
    // A user address space of the test process: its first page faults.
    alignas(8) static char space_tag[8];
    tproc.p_vmspace = reinterpret_cast<struct vmspace*>(space_tag);
    // Naming the process's address space makes the copy go through the user path, where an address
    // in the first page faults. A plain kuio has the test's own buffers.
    auto user_uio = [](void* base, size_t len, enum uio_rw rw) {
        auto u = std::make_unique<kuio>(base, len, rw);
        u->uio.uio_vmspace = tproc.p_vmspace;
        return u;
    };
    client cl;
    cl.fn = [&] { return venus_fsync(kMnt, &kFid, root_cred, curlwp); };
    start(cl);
    auto bad_read = user_uio(reinterpret_cast<void*>(16), 100, UIO_READ);
    // Venus gets EINVAL, yet the request has left the request queue, so the next read finds
    // nothing.
    EXPECT_EQ(vc_nb_read(kDev, &bad_read->uio, 0), EINVAL);
    EXPECT_TRUE(vread().empty());  // on the reply queue now
    auto bad_header = user_uio(reinterpret_cast<void*>(16), 12, UIO_WRITE);
    EXPECT_EQ(vc_nb_write(kDev, &bad_header->uio, 0), EINVAL);
    // With the header itself unreadable the device learns no unique, so there is no call to
    // interrupt and this one goes on waiting.
    EXPECT_FALSE(cl.done);
    // The header words copy in, the result word faults.
    std::vector<uint8_t> good = reply(CODA_FSYNC, 1, 0, 8);
    // Two pieces put the fault exactly behind the eight header bytes: the call is found by its
    // unique, 1, and then the result word cannot be copied.
    struct iovec iov[2] = {{good.data(), 8}, {reinterpret_cast<void*>(16), 4}};
    struct uio u = {};
    u.uio_iov = iov;
    u.uio_iovcnt = 2;
    u.uio_resid = 12;
    u.uio_rw = UIO_WRITE;
    u.uio_vmspace = tproc.p_vmspace;
    EXPECT_EQ(vc_nb_write(kDev, &u, 0), EINVAL);
    tproc.p_vmspace = nullptr;
    finish(cl);
    // The call had been found when the copy failed, so it ends the way an overlong reply ends it,
    // and venus gets the signal message.
    EXPECT_EQ(cl.result, EINTR);
    const std::vector<uint8_t> sig = vread();
    ASSERT_EQ(sig.size(), 20u);
    EXPECT_EQ(word(sig, 4), 1u);
}

// Everything the allocator's size classes have handed out (the per-CPU
// caches emptied first, so a cached free block counts as free).
size_t outstanding(struct pool_cache* pc) {
    // Some entries of the size-class tables may be empty and count as nothing.
    if (pc == nullptr) return 0;
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}
// Adds up both tables of size classes. Comparing the sum before and after a run shows a block that
// was never freed, whatever its size.
size_t kmem_outstanding() {
    size_t n = 0;
    for (size_t k = 0; k < kmem_cache_maxidx; k++) n += outstanding(kmem_cache[k]);
    for (size_t k = 0; k < kmem_cache_big_maxidx; k++) n += outstanding(kmem_cache_big[k]);
    return n;
}

// A venus that answers with seeded, bounded mutations of lengths, opcodes,
// uniques and the fields the kernel reads: no fault, every call ends, and
// the allocator gets everything back.  CODA_FUZZ_SEED replays a run.
TEST_F(CodaChan, FuzzedReplies) {
    ASSERT_EQ(open_dev(), 0);
    const char* env_seed = getenv("CODA_FUZZ_SEED");
    // The same seed gives the same run, and the seed in use is printed so that a failing run can
    // be repeated.
    uint64_t state = env_seed != nullptr ? strtoull(env_seed, nullptr, 0) : 0x5eed0c0da;
    printf("coda fuzz seed %#llx\n", static_cast<unsigned long long>(state));
    // A shift-and-xor generator. A state of 0 would stay 0 for good, so a seed given by hand must
    // not be 0, and n must not be 0 either because of the division.
    auto rnd = [&state](uint32_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state % n);
    };
    // Mostly values at and next to the limits the other tests check, such as 19 to 21 for a data
    // offset and 1023 to 1025 for a link length, plus the extremes of 32 bits.
    const uint32_t interesting[] = {0, 1, 8, 12, 19, 20, 21, 52, 1023, 1024, 1025, 1044, 8191, 8192, 8519, 8520,
                                    0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    struct vattr va;
    struct CodaFid fid;
    int vtype;
    uint64_t dev, ino;
    struct coda_statfs fs;
    uint8_t out[64];
    struct PioctlData pio = {nullptr, 0, nullptr, out, 0, sizeof out};
    auto* m = kMnt;
    auto c = root_cred;
    const std::function<int()> calls[] = {
        [&] { return venus_getattr(m, &kFid, c, curlwp, &va); },
        [&] { return venus_lookup(m, &kFid, "name", 4, c, curlwp, &fid, &vtype); },
        [&] {
            char* text = nullptr;
            int len = 0;
            const int error = venus_readlink(m, &kFid, c, curlwp, &text, &len);
            // Freed here because an accepted link is the caller's; without this the block count at
            // the end would not match.
            if (error == 0) kmem_free(text, static_cast<size_t>(len));
            return error;
        },
        [&] { return venus_ioctl(m, &kFid, 0xc014630fUL, 0, &pio, c, curlwp); },
        [&] { return venus_open(m, &kFid, FREAD, c, curlwp, &dev, &ino); },
        [&] { return venus_statfs(m, c, curlwp, &fs); },
        [&] { return venus_create(m, &kFid, "n", 1, 1, 0600, &va, c, curlwp, &fid, &va); },
        [&] { return venus_root(m, c, &tproc, &fid); },
    };
    // Taken after the device is open, so what the open itself allocated is not counted as lost.
    const size_t before = kmem_outstanding();
    int outcomes[4] = {};  // accepted, refused, unknown id, a downcall's own answer
    for (int iter = 0; iter < 400; iter++) {
        SCOPED_TRACE(::testing::Message() << "iteration " << iter);
        memset(&va, 0, sizeof va);
        client cl;
        cl.fn = calls[rnd(sizeof calls / sizeof calls[0])];
        start(cl);
        const std::vector<uint8_t> req = vread();
        ASSERT_GE(req.size(), 20u);
        // The vread above moved the request to the reply queue, so its capacity is found there.
        // The 8 added here is taken off again in the second case below.
        const int cap = 8 + static_cast<int>(kMnt->mi_vcomm.vc_replies.tqh_first->vm_outSize);
        size_t len;
        switch (rnd(4)) {
        // Four kinds of length: too short for a result word, from the exact capacity up to 16
        // bytes over it, anything up to a little past it, and anything up to beyond the largest
        // message.
        case 0: len = rnd(12); break;
        case 1: len = static_cast<size_t>(cap - 8) + rnd(17); break;
        case 2: len = rnd(static_cast<uint32_t>(cap) + 64); break;
        default: len = 8 + rnd(CODA_MAXMSG + 16); break;
        }
        uint32_t opcode = word(req, 0);
        // One time in ten the opcode is any number below 40, which may turn the reply into a
        // downcall.
        if (rnd(10) == 0) opcode = rnd(40);
        uint32_t unique = word(req, 4);
        // One time in eight the unique belongs to no waiting call, so the write finds nothing and
        // the caller stays asleep.
        if (rnd(8) == 0) unique += 1 + rnd(3);
        // At least eight bytes are allocated so that opcode and unique can be stored; the real
        // length is set further down.
        std::vector<uint8_t> r(len < 8 ? 8 : len);
        for (auto& b : r) b = static_cast<uint8_t>(rnd(256));
        if (len >= 8) {
            put(r, 0, opcode);
            put(r, 4, unique);
        }
        // Each of the words from offset 8 to 28 has an even chance of a boundary value. These hold
        // the result, counts, offsets and types the kernel reads from replies.
        for (size_t off = 8; off + 4 <= r.size() && off <= 28; off += 4)
            if (rnd(2)) put(r, off, interesting[rnd(sizeof interesting / sizeof interesting[0])]);
        r.resize(len);
        kuio u(r.data(), r.size(), UIO_WRITE);
        const int w = vc_nb_write(kDev, &u.uio, 0);
        outcomes[w == 0 ? 0 : w == EINVAL ? 1 : w == ESRCH ? 2 : 3]++;
        host::run_ready();
        if (!cl.done) {
            // Still waiting for its reply (or just woken by a refusal).
            const int again = vwrite(reply(word(req, 0), word(req, 4), ENOENT, 12));
            EXPECT_TRUE(again == 0 || again == ESRCH) << again;
        }
        finish(cl);
        ASSERT_TRUE(cl.done);
        // Interrupted calls leave signal messages behind. They are read away here, or the next
        // round would take one of them for its own request.
        while (!vread().empty()) {
        }
    }
    // Whatever way the 400 calls ended, no message, buffer or link text may still be allocated.
    EXPECT_EQ(kmem_outstanding(), before);
    printf("coda fuzz writes: %d accepted, %d refused, %d unknown, %d other\n", outcomes[0], outcomes[1], outcomes[2],
           outcomes[3]);
    // The mutations reach every answer of the write.
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[2], 0);
}

}  // namespace
