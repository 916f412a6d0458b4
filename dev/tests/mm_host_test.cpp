// The memory and clock-control devices over doubles of what they call:
// a three-page "physical memory" behind a window whose mapping is
// recorded, a kernel-address check that can be told where to stop,
// copies that fault below 4096, and time back ends that record.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <machine/pmap.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/clockctl.h"
#include "dev/mm.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/time.h"
#include "sys/timevar.h"
#include "sys/timex.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"

namespace {

constexpr size_t pg = 4096;
constexpr int phys_pages = 3;
// Stands in for three pages of board memory, 12288 bytes, so valid physical offsets run from 0 to
// 12287.
unsigned char phys[phys_pages * pg];
// Nothing really maps this page. pmap_kenter_pa copies a physical page into it and pmap_kremove
// copies it back, so a write through the window reaches phys at the unmapping, not before.
alignas(4096) unsigned char window[pg];
alignas(4096) unsigned char zero_page[pg];

struct lwp test_lwp;
struct proc test_proc;

// What the doubles saw.
struct seen {
    // Names of the copies and time back ends in call order, so a test can compare the whole
    // sequence at once.
    std::vector<std::string> calls;
    std::vector<size_t> moves;  // uiomove lengths
    int mapped = -1;            // physical page in the window, or -1
    // Sampled at each mapping of the window; the last mapping decides the value.
    bool lock_held = false;
    // Sticky: one move through the window without the lock sets it until the next reset.
    bool moved_unlocked = false;
    // Starts at 0, which refuses every access until a test raises it.
    vaddr_t kernacc_limit = 0;  // uvm_kernacc allows below this
    std::vector<int> km_flags;
    bool copyout_fails = false;
    struct timeval adj_delta{};
    bool adj_delta_set = false, adj_old_set = false;
    int clock_id = -1;
    // Starts true so that a later false can only have come from a back end that was called with
    // its check off.
    bool check_flag = true;
    const char* scope = nullptr;
    kauth_scope_callback_t cb = nullptr;
    int protect_prot = -1;
};
// The doubles are free functions with no context argument, so they share this one global with the
// tests.
seen s;

// Restores the starting state before a test, and between the cases of a table, where leftovers
// such as recorded calls or a forced failure would spill into the next case.
void reset() {
    s = seen{};
    // The page number is added because 4096 * 7 is a multiple of 256: without it the three pages
    // would hold the same bytes and a read of the wrong page would pass. With it phys[0] is 0 and
    // phys[4096] is 1.
    for (size_t i = 0; i < sizeof phys; i++) phys[i] = static_cast<unsigned char>(i * 7 + i / pg);
    // 0xee marks the window as unmapped; pmap_kremove puts the same filler back, so data taken
    // after an unmapping shows up as wrong bytes.
    memset(window, 0xee, sizeof window);
    // Set by hand so the read and write tests can run without mm_init.
    dev_mem_addr = reinterpret_cast<vaddr_t>(window);
    dev_zero_page = reinterpret_cast<vaddr_t>(zero_page);
    // The adjtime1 double expects exactly this process, which the device has to take from the lwp
    // it is given.
    test_lwp.l_proc = &test_proc;
    cpu_info_store.ci_curlwp = &test_lwp;
}

// The null pointer counts as faulting too.
bool faults(const void* p) { return reinterpret_cast<uintptr_t>(p) < 4096; }

}  // namespace

// ---- Doubles.
struct cpu_info cpu_info_store;
struct pmap kernel_pmap_store;
struct pmap* const kernel_pmap_ptr = &kernel_pmap_store;
struct vm_map* kernel_map;
bool kpreempt(uintptr_t) { return false; }

extern "C" {
// An all-zero mutex has owner 0, which the doubles and tests below read as "not held".
void mutex_init(kmutex_t* m, int, int) { memset(m, 0, sizeof *m); }
// The tests run on one thread, so neither of these two entries should be reached; getting here
// means a lock was taken twice or released without being held.
void mutex_vector_enter(kmutex_t*) { ADD_FAILURE() << "contended lock"; }
void mutex_vector_exit(kmutex_t*) { ADD_FAILURE() << "lock released twice"; }

// Physical addresses are 32 bits on the board.
int mm_md_physacc(paddr_t pa, int) { return static_cast<uint32_t>(pa) >= phys_pages * pg ? EFAULT : 0; }
// The end is exclusive: a range that stops exactly at the limit is allowed.
bool uvm_kernacc(void* addr, size_t len, vm_prot_t) {
    return reinterpret_cast<vaddr_t>(addr) + len <= s.kernacc_limit;
}
// Answers by flag alone: an address-only request gets the window, any other the zero page. Map,
// size and alignment are ignored.
vaddr_t uvm_km_alloc(struct vm_map*, vsize_t, vsize_t, int flags) {
    s.km_flags.push_back(flags);
    return reinterpret_cast<vaddr_t>((flags & UVM_KMF_VAONLY) ? window : zero_page);
}
}  // extern "C"

void pmap_kenter_pa(vaddr_t va, paddr_t pa, int, u_int) {
    EXPECT_EQ(va, dev_mem_addr);
    // The device has one window, so it must unmap a page before it maps the next.
    EXPECT_EQ(s.mapped, -1) << "window mapped twice";
    EXPECT_EQ(pa % pg, 0u);
    // Drops the upper half, as a 32-bit address would. The copy below does no range check of its
    // own and relies on mm_md_physacc having refused pages past the end.
    pa = static_cast<uint32_t>(pa);
    s.lock_held = dev_mem_lock.u.mtxa_owner != 0;
    s.mapped = static_cast<int>(pa / pg);
    memcpy(window, phys + pa, pg);
}
void pmap_kremove(vaddr_t va, vsize_t len) {
    EXPECT_EQ(va, dev_mem_addr);
    EXPECT_EQ(len, pg);
    // A fatal assertion leaves the function, so the copy below is not done with page -1.
    ASSERT_NE(s.mapped, -1);
    // Copies the full page back after reads as well as writes; after a read the bytes are simply
    // unchanged.
    memcpy(phys + s.mapped * pg, window, pg);
    memset(window, 0xee, sizeof window);
    s.mapped = -1;
}
void pmap_update(struct pmap*) {}
// Accepts just the one zero page, so a protection change on a wider range or on the window fails
// the test.
void pmap_protect(struct pmap*, vaddr_t sva, vaddr_t eva, int prot) {
    EXPECT_EQ(sva, reinterpret_cast<vaddr_t>(zero_page));
    EXPECT_EQ(eva - sva, pg);
    s.protect_prot = prot;
}

// Moves between buf and the segments (kernel addresses), as the kernel's.
int uiomove(void* buf, size_t n, struct uio* uio) {
    // Records the length asked for, before anything moves, so the list shows how the device cut up
    // the request.
    s.moves.push_back(n);
    const bool in_window = reinterpret_cast<unsigned char*>(buf) >= window &&
                           reinterpret_cast<unsigned char*>(buf) < window + pg;
    // Only moves through the window need the lock; zero-page and kernel-address moves are not held
    // to it.
    if (in_window && dev_mem_lock.u.mtxa_owner == 0) s.moved_unlocked = true;
    auto* cp = static_cast<unsigned char*>(buf);
    while (n > 0 && uio->uio_resid > 0) {
        struct iovec* iov = uio->uio_iov;
        size_t cnt = iov->iov_len;
        // An empty segment is stepped over without touching its base, which may be null. Residual
        // bytes above zero mean a later segment still has room, so the walk does not run off the
        // array.
        if (cnt == 0) {
            uio->uio_iov++;
            uio->uio_iovcnt--;
            continue;
        }
        if (cnt > n) cnt = n;
        // UIO_READ is named from the caller's side: the bytes go from buf out to the segments.
        if (uio->uio_rw == UIO_READ)
            memcpy(iov->iov_base, cp, cnt);
        else
            memcpy(cp, iov->iov_base, cnt);
        // The caller's iovec is used up in place, so a test must fill it in again before reusing
        // it.
        iov->iov_base = static_cast<char*>(iov->iov_base) + cnt;
        iov->iov_len -= cnt;
        uio->uio_resid -= cnt;
        // The device finds its next address from this offset, so it has to advance together with
        // the residual.
        uio->uio_offset += static_cast<off_t>(cnt);
        cp += cnt;
        n -= cnt;
    }
    return 0;
}

extern "C" {
int seltrue(dev_t, int events, struct lwp*) { return events; }
int seltrue_kqfilter(dev_t, struct knote*) { return 0; }

int copyin(const void* u, void* k, size_t len) {
    // Recorded before the fault check, so a failed attempt still appears in the list.
    s.calls.push_back("copyin");
    if (faults(u)) return EFAULT;
    memcpy(k, u, len);
    return 0;
}
// The kernel address comes first here, the reverse of copyin.
int copyout(const void* k, void* u, size_t len) {
    s.calls.push_back("copyout");
    if (faults(u) || s.copyout_fails) return EFAULT;
    memcpy(u, k, len);
    return 0;
}

int settimeofday1(const struct timeval*, bool from_user, const void*, struct lwp*, bool check) {
    s.calls.push_back(from_user ? "settimeofday1 user" : "settimeofday1 kernel");
    s.check_flag = check;
    return 0;
}
int adjtime1(const struct timeval* delta, struct timeval* olddelta, struct proc* p) {
    s.calls.push_back("adjtime1");
    EXPECT_EQ(p, &test_proc);
    s.adj_delta_set = delta != nullptr;
    if (delta != nullptr) s.adj_delta = *delta;
    s.adj_old_set = olddelta != nullptr;
    // Fixed values that a test can recognise after the copy-out.
    if (olddelta != nullptr) *olddelta = {.tv_sec = 7, .tv_usec = 8};
    return 0;
}
int clock_settime1(struct proc*, int clock_id, const struct timespec*, bool check) {
    s.calls.push_back("clock_settime1");
    s.clock_id = clock_id;
    s.check_flag = check;
    // Only clock 0 is accepted, so a test can pass another id to see a back end's error come
    // through as the request's result.
    return clock_id == 0 ? 0 : EINVAL;
}
void ntp_adjtime1(struct timex* ntv) {
    s.calls.push_back("ntp_adjtime1");
    // Marks the record, so the test can tell that the changed copy was written back.
    ntv->status = 0x41;
}
int ntp_timestatus(void) { return TIME_WAIT; }
// Every device here is the clock-control device (the older forms look
// it up before serving a request).
const struct cdevsw* cdevsw_lookup(dev_t) { return &clockctl_cdevsw; }

kauth_listener_t kauth_listen_scope(const char* id, kauth_scope_callback_t cb, void*) {
    s.scope = id;
    s.cb = cb;
    // Any non-null handle will do; it is not used as a real listener.
    return reinterpret_cast<kauth_listener_t>(&s);
}
}  // extern "C"

namespace {

struct MemDevice : ::testing::Test {
    void SetUp() override { reset(); }
};

// Packs a minor number into a dev_t: the low 8 bits stay, the rest move up by 12. Minor 12 stays
// 12 and 0x100 becomes 0x100000, whose low byte is 0.
dev_t mem_minor(uint32_t m) { return static_cast<dev_t>((m & 0xffu) | ((m & ~0xffu) << 12)); }

// The result points at the caller's iovec array rather than copying it, so the array must outlive
// the uio. The residual is the sum of the segment lengths.
struct uio make_uio(struct iovec* iov, int n, off_t off, enum uio_rw rw) {
    struct uio u{};
    u.uio_iov = iov;
    u.uio_iovcnt = n;
    u.uio_offset = off;
    for (int i = 0; i < n; i++) u.uio_resid += iov[i].iov_len;
    u.uio_rw = rw;
    return u;
}

TEST_F(MemDevice, ZeroReadsInPageSteps) {
    // 10000 bytes need at least three steps of at most 4096, and the 0xff filling makes any byte
    // left unwritten show.
    std::vector<unsigned char> buf(10000, 0xff);
    struct iovec iov = {buf.data(), buf.size()};
    struct uio u = make_uio(&iov, 1, 0, UIO_READ);
    ASSERT_EQ(mm_readwrite(mem_minor(12), &u, 0), 0);
    EXPECT_EQ(u.uio_resid, 0u);
    for (size_t i = 0; i < buf.size(); i++) ASSERT_EQ(buf[i], 0) << i;
    ASSERT_FALSE(s.moves.empty());
    for (size_t n : s.moves) EXPECT_LE(n, pg);
}

TEST_F(MemDevice, EmptySegmentsAreSkipped) {
    unsigned char b[5];
    memset(b, 0xff, sizeof b);
    // Two empty segments in a row, so skipping just one would not be enough.
    struct iovec iov[3] = {{nullptr, 0}, {nullptr, 0}, {b, sizeof b}};
    struct uio u = make_uio(iov, 3, 0, UIO_READ);
    ASSERT_EQ(mm_readwrite(mem_minor(12), &u, 0), 0);
    EXPECT_EQ(u.uio_resid, 0u);
    EXPECT_EQ(memcmp(b, "\0\0\0\0\0", 5), 0);
}

TEST_F(MemDevice, NullAndZeroSinks) {
    unsigned char b[300];
    memset(b, 0x5a, sizeof b);
    struct {
        uint32_t minor;
        enum uio_rw rw;
        size_t resid_after;
    } const cases[] = {
        {2, UIO_READ, sizeof b},  // end of file at once
        {2, UIO_WRITE, 0},        // everything consumed
        {12, UIO_WRITE, 0},
    };
    for (const auto& c : cases) {
        struct iovec iov = {b, sizeof b};
        struct uio u = make_uio(&iov, 1, 0, c.rw);
        EXPECT_EQ(mm_readwrite(mem_minor(c.minor), &u, 0), 0) << c.minor;
        EXPECT_EQ(u.uio_resid, c.resid_after) << c.minor << " " << c.rw;
        // Sinks finish without uiomove: a read of minor 2 leaves all 300 bytes outstanding, and
        // writes drop the residual to 0 by themselves.
        EXPECT_TRUE(s.moves.empty());
        EXPECT_EQ(b[0], 0x5a);
    }
}

TEST_F(MemDevice, PhysicalReadCrossesAPageThroughTheWindow) {
    unsigned char b[300];
    struct iovec iov = {b, sizeof b};
    // 8092: the first 100 bytes end page 1 and the other 200 begin page 2, which gives the two
    // moves expected below.
    const off_t start = 2 * pg - 100;
    struct uio u = make_uio(&iov, 1, start, UIO_READ);
    ASSERT_EQ(mm_readwrite(mem_minor(0), &u, 0), 0);
    EXPECT_EQ(u.uio_resid, 0u);
    EXPECT_EQ(u.uio_offset, start + 300);
    EXPECT_EQ(s.moves, (std::vector<size_t>{100, 200}));
    EXPECT_EQ(memcmp(b, phys + start, sizeof b), 0);
    EXPECT_EQ(s.mapped, -1) << "the window stays mapped";
    EXPECT_TRUE(s.lock_held);
    EXPECT_FALSE(s.moved_unlocked);
    EXPECT_EQ(dev_mem_lock.u.mtxa_owner, 0u);
}

TEST_F(MemDevice, PhysicalWriteLandsInMemory) {
    unsigned char b[5000];
    for (size_t i = 0; i < sizeof b; i++) b[i] = static_cast<unsigned char>(i ^ 0x3c);
    struct iovec iov = {b, sizeof b};
    // From offset 10 the 5000 bytes split into 4086 in page 0 and 914 in page 1.
    struct uio u = make_uio(&iov, 1, 10, UIO_WRITE);
    ASSERT_EQ(mm_readwrite(mem_minor(0), &u, 0), 0);
    EXPECT_EQ(memcmp(phys + 10, b, sizeof b), 0);
    // The byte just before the write keeps its pattern, so the rest of the page survived the trip
    // through the window.
    EXPECT_EQ(phys[9], static_cast<unsigned char>(9 * 7));
}

TEST_F(MemDevice, PhysicalOffsetsOutOfRange) {
    struct {
        off_t off;
        size_t len;
        size_t moved;
    } const cases[] = {
        {static_cast<off_t>(phys_pages * pg), 10, 0},       // beyond memory
        {static_cast<off_t>(phys_pages * pg) - 10, 30, 10},  // runs off the end: what moved stays moved
        {0x80000000LL, 10, 0},                               // not the sign extension of its low half
        {0x100000000LL, 10, 0},
        {-1, 10, 0},  // sign-extends, but lies beyond memory
    };
    for (const auto& c : cases) {
        reset();
        unsigned char b[64];
        struct iovec iov = {b, c.len};
        struct uio u = make_uio(&iov, 1, c.off, UIO_READ);
        EXPECT_EQ(mm_readwrite(mem_minor(0), &u, 0), EFAULT) << c.off;
        // The residual shows the partial progress: from 12278, 10 bytes fit before 12288 and the
        // other 20 are refused.
        EXPECT_EQ(c.len - u.uio_resid, c.moved) << c.off;
        EXPECT_EQ(s.mapped, -1);
    }
}

struct KernelMemory : MemDevice {
    unsigned char* area = nullptr;  // two pages below 4 GiB
    void SetUp() override {
        MemDevice::SetUp();
        // MAP_32BIT keeps the area at a low address; the device refuses kernel offsets above 32
        // bits, so an ordinary 64-bit mapping could not be reached.
        void* p = mmap(nullptr, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        area = static_cast<unsigned char*>(p);
        for (size_t i = 0; i < 2 * pg; i++) area[i] = static_cast<unsigned char>(i * 13);
    }
    void TearDown() override { munmap(area, 2 * pg); }
    // A kernel-memory offset is the address itself.
    off_t at(size_t i) const { return static_cast<off_t>(reinterpret_cast<uintptr_t>(area) + i); }
};

TEST_F(KernelMemory, ReadsWhatTheMapAllowsAndKeepsWhatMoved) {
    s.kernacc_limit = reinterpret_cast<vaddr_t>(area) + pg;  // only the first page
    unsigned char b[200];
    struct iovec iov = {b, sizeof b};
    // Starts 50 bytes before the page end: 50 bytes move, the second page is refused, and 150 of
    // 200 remain.
    struct uio u = make_uio(&iov, 1, at(pg - 50), UIO_READ);
    EXPECT_EQ(mm_readwrite(mem_minor(1), &u, 0), EFAULT);
    EXPECT_EQ(u.uio_resid, 150u);
    EXPECT_EQ(memcmp(b, area + pg - 50, 50), 0);

    s.kernacc_limit = reinterpret_cast<vaddr_t>(area) + 2 * pg;
    // The read above advanced this segment, so it is set up afresh.
    iov = {b, sizeof b};
    u = make_uio(&iov, 1, at(pg - 50), UIO_WRITE);
    memset(b, 0x77, sizeof b);
    EXPECT_EQ(mm_readwrite(mem_minor(1), &u, 0), 0);
    EXPECT_EQ(area[pg - 50], 0x77);
    EXPECT_EQ(area[pg + 149], 0x77);
    // No reset came between the two requests: the first 50 is the read's, then 50 and 150 are the
    // write's.
    EXPECT_EQ(s.moves, (std::vector<size_t>{50, 50, 150}));
}

TEST_F(KernelMemory, OffsetsAbove32BitsFault) {
    // With the limit at its highest the map check lets this range through, so the fault has to
    // come from the device's own check of the offset.
    s.kernacc_limit = ~static_cast<vaddr_t>(0);
    unsigned char b[8];
    struct iovec iov = {b, sizeof b};
    struct uio u = make_uio(&iov, 1, at(0) | (1LL << 32), UIO_READ);
    EXPECT_EQ(mm_readwrite(mem_minor(1), &u, 0), EFAULT);
    EXPECT_EQ(u.uio_resid, sizeof b);
}

TEST_F(MemDevice, OtherMinorsAreNoDevice) {
    // 0x100 has a low byte of 0, so it would pass for minor 0 if the upper minor bits were
    // dropped.
    for (uint32_t m : {3u, 11u, 13u, 0x100u}) {
        for (enum uio_rw rw : {UIO_READ, UIO_WRITE}) {
            unsigned char b[4];
            struct iovec iov = {b, sizeof b};
            struct uio u = make_uio(&iov, 1, 0, rw);
            EXPECT_EQ(mm_readwrite(mem_minor(m), &u, 0), ENXIO) << m;
            EXPECT_EQ(u.uio_resid, sizeof b);
        }
    }
}

TEST_F(MemDevice, MappingOnlyPhysicalPages) {
    struct {
        uint32_t minor;
        int64_t off;
        intptr_t pfn;
    } const cases[] = {
        {0, 0, 0},
        {0, 2 * pg + 12, 2},
        {0, phys_pages * pg, -1},  // refused page
        {0, 1LL << 32, -1},        // its low half would name page 0
        {1, 0, -1},
        {2, 0, -1},
        {12, 0, -1},
    };
    // The result is a page number, not an address: offset 2 * 4096 + 12 gives 2, with the 12
    // dropped.
    for (const auto& c : cases)
        EXPECT_EQ(mm_mmap(mem_minor(c.minor), c.off, 1), c.pfn) << c.minor << " " << c.off;
}

TEST_F(MemDevice, ControlRequests) {
    struct {
        unsigned long cmd;
        int arg;
        int result;
    } const cases[] = {
        {FIO_SETNBIO, 1, 0},
        {FIO_SETNBIO, 0, 0},
        {FIO_SETASYNC, 0, 0},
        {FIO_SETASYNC, 1, EOPNOTSUPP},
        {FIO_SETOWNER, 0, ENOTTY},
        {FIO_GETOWNER, 0, ENOTTY},
        {0x40047477UL, 0, ENOTTY},
        {0x80047476UL, 0, ENOTTY},
        {0x402c7413UL, 0, ENOTTY},
        {0x20006601UL, 0, EOPNOTSUPP},
    };
    for (const auto& c : cases) {
        int arg[11] = {c.arg};
        EXPECT_EQ(mm_ioctl(mem_minor(0), c.cmd, arg, 0, &test_lwp), c.result) << std::hex << c.cmd;
    }
}

TEST_F(MemDevice, InitMakesAReadOnlyZeroPageAndAWindow) {
    mm_init();
    // The list fixes both the number of allocations and their order.
    EXPECT_EQ(s.km_flags, (std::vector<int>{0x11, 0x800004}));
    EXPECT_EQ(s.protect_prot, 1);
    EXPECT_EQ(dev_zero_page, reinterpret_cast<vaddr_t>(zero_page));
    EXPECT_EQ(dev_mem_addr, reinterpret_cast<vaddr_t>(window));
    EXPECT_EQ(mem_cdevsw.d_flag, 0x100);
}

struct ClockDevice : MemDevice {};

TEST_F(ClockDevice, AdjustTimeWithNoPointersOnlyAdjusts) {
    // Null pointers mean "not wanted": neither copy is attempted, and the back end gets null for
    // both.
    struct clockctl_adjtime a = {nullptr, nullptr};
    EXPECT_EQ(clockctlioctl(0, CLOCKCTL_ADJTIME, &a, 0, &test_lwp), 0);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"adjtime1"}));
    EXPECT_FALSE(s.adj_delta_set);
    EXPECT_FALSE(s.adj_old_set);
}

TEST_F(ClockDevice, AdjustTimeCopiesBothWays) {
    struct timeval delta = {.tv_sec = -3, .tv_usec = 5}, old{};
    struct clockctl_adjtime a = {&delta, &old};
    EXPECT_EQ(clockctlioctl(0, CLOCKCTL_ADJTIME, &a, 0, &test_lwp), 0);
    // The old delta can be copied out only after the back end has filled it in.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"copyin", "adjtime1", "copyout"}));
    EXPECT_EQ(s.adj_delta.tv_sec, -3);
    EXPECT_EQ(old.tv_sec, 7);
    EXPECT_EQ(old.tv_usec, 8);
    // A failed copy-out of the old delta is the result.
    reset();
    s.copyout_fails = true;
    EXPECT_EQ(clockctlioctl(0, CLOCKCTL_ADJTIME, &a, 0, &test_lwp), EFAULT);
}

TEST_F(ClockDevice, FailedCopyInChangesNoClock) {
    // Address 16 lies in the range where the copy doubles fault.
    auto* bad = reinterpret_cast<void*>(16);
    struct clockctl_adjtime a = {static_cast<const struct timeval*>(bad), nullptr};
    struct clockctl_clock_settime c = {0, static_cast<const struct timespec*>(bad)};
    struct clockctl_ntp_adjtime n = {static_cast<struct timex*>(bad), -1};
    struct {
        unsigned long cmd;
        void* rec;
    } const cases[] = {{CLOCKCTL_ADJTIME, &a}, {CLOCKCTL_CLOCK_SETTIME, &c}, {CLOCKCTL_NTP_ADJTIME, &n}};
    for (const auto& k : cases) {
        reset();
        EXPECT_EQ(clockctlioctl(0, k.cmd, k.rec, 0, &test_lwp), EFAULT) << std::hex << k.cmd;
        // The lone copyin proves that no back end ran after the failure.
        EXPECT_EQ(s.calls, (std::vector<std::string>{"copyin"})) << std::hex << k.cmd;
    }
    EXPECT_EQ(n.retval, -1);
}

TEST_F(ClockDevice, BackEndsRunWithTheirCheckOff) {
    struct timeval tv{};
    struct clockctl_settimeofday st = {&tv, nullptr};
    EXPECT_EQ(clockctlioctl(0, CLOCKCTL_SETTIMEOFDAY, &st, 0, &test_lwp), 0);
    // No copyin appears: the user pointer goes to the back end as it is, flagged as a user
    // address.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"settimeofday1 user"}));
    EXPECT_FALSE(s.check_flag);

    reset();
    struct timespec ts{};
    struct clockctl_clock_settime cs = {1, &ts};
    EXPECT_EQ(clockctlioctl(0, CLOCKCTL_CLOCK_SETTIME, &cs, 0, &test_lwp), EINVAL);
    EXPECT_EQ(s.clock_id, 1);
    EXPECT_FALSE(s.check_flag);
}

TEST_F(ClockDevice, NtpAdjustWritesBackRecordAndState) {
    struct timex tx{};
    // -1 is a sentinel that differs from TIME_WAIT, so a result that was set can be told from one
    // left alone.
    struct clockctl_ntp_adjtime n = {&tx, -1};
    EXPECT_EQ(clockctlioctl(0, CLOCKCTL_NTP_ADJTIME, &n, 0, &test_lwp), 0);
    EXPECT_EQ(tx.status, 0x41);
    EXPECT_EQ(n.retval, TIME_WAIT);
    // The copy-out fails after the adjustment: no result is set.
    reset();
    s.copyout_fails = true;
    n.retval = -1;
    EXPECT_EQ(clockctlioctl(0, CLOCKCTL_NTP_ADJTIME, &n, 0, &test_lwp), EFAULT);
    // The adjustment has already been made when the copy-out fails; EFAULT here does not mean that
    // the clock was left unchanged.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"copyin", "ntp_adjtime1", "copyout"}));
    EXPECT_EQ(n.retval, -1);
}

TEST_F(ClockDevice, OtherRequestsGoToTheOlderForms) {
    int rec[4] = {};
    EXPECT_EQ(clockctlioctl(0, 0x80084309UL, rec, 0, &test_lwp), EINVAL);
    // The refusal comes without a copy or a back-end call.
    EXPECT_TRUE(s.calls.empty());
}

TEST_F(ClockDevice, ListenerAllowsOnlyDeviceTimeChanges) {
    clockctlattach(1);
    ASSERT_STREQ(s.scope, "org.sorvik.kauth.system");
    ASSERT_EQ(s.cb, &clockctl_listener_cb);
    // The first row is the one allowed combination; each later row changes a single value of it,
    // and every change turns the answer into a deferral, not a denial.
    struct {
        int action;
        intptr_t req;
        intptr_t flag;
        int result;
    } const cases[] = {
        {14, 21, 1, KAUTH_RESULT_ALLOW},
        {14, 21, 0, KAUTH_RESULT_DEFER},
        {14, 20, 1, KAUTH_RESULT_DEFER},
        {13, 21, 1, KAUTH_RESULT_DEFER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.cb(nullptr, c.action, nullptr, reinterpret_cast<void*>(c.req), nullptr, nullptr,
                       reinterpret_cast<void*>(c.flag)),
                  c.result)
            << c.action << " " << c.req << " " << c.flag;
}

}  // namespace
