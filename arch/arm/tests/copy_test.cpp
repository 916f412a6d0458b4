// User-space access routines, page and block helpers, checksum, setjmp:
// in-kernel, since they are machine code.
//
// The kernel runs in SVC mode with no user mappings, so a user-mode access
// (LDRT and friends) of any kernel address faults; that is the fault case.
// For the success cases user_window (user_window.h) lends a test buffer
// to user mode.
#include <machine/blockio.h>
#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/param.h>
#include <machine/pcb.h>
#include <machine/pmap.h>
#include <machine/setjmp.h>

#include "arch/arm/bus_md.h"
#include "arch/arm/tests/dcache_on.h"
#include "arch/arm/tests/user_window.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" uint32_t arm_cksumdata(const void* data, int len);
extern "C" const char ucas_32_ras_start[];
extern "C" const char ucas_32_ras_end[];

namespace {

using ktest_user::user_window;

// Beyond RAM and mapped by nothing: a kernel access faults.
char* const kUnmapped = reinterpret_cast<char*>(KERNEL_BASE + 200u * 1024 * 1024);

// A current thread with a pcb for the duration of a test: the routines
// keep their recovery point in curlwp's pcb.
struct pcb_fixture {
    struct lwp* saved_lwp;
    void* saved_addr = nullptr;
    struct lwp me {};
    static inline struct pcb spare;
    struct pcb* pcb;

    pcb_fixture() : saved_lwp(curlwp) {
        if (saved_lwp == nullptr) curcpu()->ci_curlwp = &me;
        saved_addr = curlwp->l_addr;
        if (curlwp->l_addr == nullptr) curlwp->l_addr = &spare;
        pcb = lwp_getpcb(curlwp);
        pcb->pcb_onfault = nullptr;
    }
    ~pcb_fixture() {
        pcb->pcb_onfault = nullptr;
        curlwp->l_addr = saved_addr;
        curcpu()->ci_curlwp = saved_lwp;
    }
};

// The buffers the user side of the copies uses, in one page of their own.
struct alignas(4096) user_page {
    unsigned char b[4096];
};
user_page ubuf;
unsigned char kbuf[512];

using copy_fn = int (*)(const void*, void*, size_t);

// Copies len bytes from src + sa to dst + da with fn and checks the bytes,
// the guard bytes around the destination, the result and that the
// caller's recovery point survives.  src and dst hold at least 256 bytes
// beyond the offsets used.
bool check_copy(copy_fn fn, pcb_fixture& f, unsigned char* src, unsigned char* dst, size_t len,
                unsigned sa, unsigned da) {
    for (unsigned i = 0; i < 260; ++i) {
        src[i] = (unsigned char)(i * 7 + len + sa * 3 + 1);
        dst[i] = 0xee;
    }
    void* const marker = reinterpret_cast<void*>(0x12345678);
    f.pcb->pcb_onfault = marker;
    int r = fn(src + sa, dst + da, len);
    bool good = r == 0 && f.pcb->pcb_onfault == marker &&
                libkern::memcmp(dst + da, src + sa, len) == 0;
    for (unsigned i = 0; i < da; ++i) good = good && dst[i] == 0xee;
    for (unsigned i = da + len; i < 260; ++i) good = good && dst[i] == 0xee;
    f.pcb->pcb_onfault = nullptr;
    return good;
}

const size_t kSizes[] = {0, 1, 3, 7, 8, 9, 31, 95, 96, 97, 100, 127, 128, 200};

}  // namespace

// Every size class of the block strategy against every alignment pair.
KTEST(copy, kcopy_sizes_and_alignments) {
    pcb_fixture f;
    static unsigned char src[260 + 4], dst[260 + 4];
    for (size_t len : kSizes)
        for (unsigned sa = 0; sa < 4; ++sa)
            for (unsigned da = 0; da < 4; ++da) {
                bool good = check_copy(kcopy, f, src, dst, len, sa, da);
                if (!good) printf("# kcopy len %u src+%u dst+%u\n", (unsigned)len, sa, da);
                KT_EXPECT_TRUE(good);
            }
}

KTEST(copy, copyin_copyout_sizes_and_alignments) {
    pcb_fixture f;
    user_window w(&ubuf);
    KT_ASSERT_TRUE(w.ok());
    static unsigned char kb[260 + 4];
    for (size_t len : kSizes)
        for (unsigned sa = 0; sa < 4; ++sa)
            for (unsigned da = 0; da < 4; ++da) {
                bool in = check_copy(copyin, f, ubuf.b, kb, len, sa, da);
                bool out = check_copy(copyout, f, kb, ubuf.b, len, sa, da);
                if (!in || !out)
                    printf("# len %u src+%u dst+%u: copyin %d copyout %d\n", (unsigned)len, sa, da, in,
                              out);
                KT_EXPECT_TRUE(in);
                KT_EXPECT_TRUE(out);
            }
}

// A user-mode access of kernel memory, or any access of an unmapped
// address, is an error, and the caller's recovery point is put back.
KTEST(copy, faults_return_efault) {
    pcb_fixture f;
    void* const marker = reinterpret_cast<void*>(0x12345678);
    struct Case {
        const char* what;
        copy_fn fn;
        const void* src;
        void* dst;
        size_t len;
    };
    const Case kCases[] = {
        {"copyin from kernel", copyin, kbuf, kbuf + 256, 100},
        {"copyin, short", copyin, kbuf, kbuf + 256, 3},
        {"copyout to kernel", copyout, kbuf, kbuf + 256, 100},
        {"copyout, block", copyout, kbuf, kbuf + 256, 200},
        {"kcopy from unmapped", kcopy, kUnmapped, kbuf, 100},
        {"kcopy to unmapped", kcopy, kbuf, kUnmapped, 8},
    };
    for (const Case& c : kCases) {
        f.pcb->pcb_onfault = marker;
        int r = c.fn(c.src, c.dst, c.len);
        if (r != EFAULT) printf("# %s: %d\n", c.what, r);
        KT_EXPECT_EQ(r, EFAULT);
        KT_EXPECT_EQ(f.pcb->pcb_onfault, marker);
    }
    // Length 0 touches nothing, even at a bad address.
    f.pcb->pcb_onfault = nullptr;
    KT_EXPECT_EQ(copyin(kUnmapped, kUnmapped, 0), 0);
    KT_EXPECT_EQ(kcopy(kUnmapped, kUnmapped, 0), 0);
}

KTEST(copy, copyin_odd_source_100_bytes) {
    pcb_fixture f;
    user_window w(&ubuf);
    KT_ASSERT_TRUE(w.ok());
    for (unsigned i = 0; i < 101; ++i) ubuf.b[i] = (unsigned char)(0xa5 ^ i);
    alignas(4) static unsigned char dst[100];
    KT_EXPECT_EQ(copyin(ubuf.b + 1, dst, 100), 0);
    KT_EXPECT_MEMEQ(dst, ubuf.b + 1, 100);
}

namespace {

using str_fn = int (*)(const void*, void*, size_t, size_t*);

struct StrCase {
    const char* src;
    size_t max;
    int result;
    size_t count;
};
const StrCase kStrCases[] = {
    {"abcde", 5, ENAMETOOLONG, 5},  // the NUL does not fit
    {"abcd", 5, 0, 5},              // the NUL is the fifth byte
    {"abc", 10, 0, 4},
    {"", 1, 0, 1},
    {"abcdefgh", 3, ENAMETOOLONG, 3},
};

// Runs the table through fn with the source at src_area and the
// destination at dst_area.
void check_strings(str_fn fn, char* src_area, char* dst_area, const char* name) {
    for (const StrCase& c : kStrCases) {
        size_t n = libkern::strlen(c.src) + 1;
        libkern::memcpy(src_area, c.src, n);
        libkern::memset(dst_area, 0x7f, 16);
        size_t count = 999;
        int r = fn(src_area, dst_area, c.max, &count);
        if (r != c.result || count != c.count)
            printf("# %s \"%s\" max %u: %d count %u\n", name, c.src, (unsigned)c.max, r, (unsigned)count);
        KT_EXPECT_EQ(r, c.result);
        KT_EXPECT_EQ(count, c.count);
        KT_EXPECT_MEMEQ(dst_area, c.src, c.count);
        KT_EXPECT_EQ(dst_area[c.count], (char)0x7f);  // nothing beyond
        // Without an out pointer the result is the same.
        KT_EXPECT_EQ(fn(src_area, dst_area, c.max, nullptr), c.result);
    }
    // Maximum 0: ENAMETOOLONG with count 0, no access at all.
    size_t count = 999;
    KT_EXPECT_EQ(fn(kUnmapped, kUnmapped, 0, &count), ENAMETOOLONG);
    KT_EXPECT_EQ(count, 0u);
}

}  // namespace

KTEST(copy, string_copies) {
    pcb_fixture f;
    user_window w(&ubuf);
    KT_ASSERT_TRUE(w.ok());
    static char ks[32], kd[32];
    char* us = reinterpret_cast<char*>(ubuf.b);
    check_strings(copystr, ks, kd, "copystr");
    check_strings(copyinstr, us, kd, "copyinstr");
    check_strings(copyoutstr, ks, us, "copyoutstr");
    KT_EXPECT_EQ(f.pcb->pcb_onfault, nullptr);
}

// A fault returns the error, stores no count and clears the recovery point.
KTEST(copy, string_copy_faults) {
    pcb_fixture f;
    static char k[16] = "kernel";
    static char d[16];
    size_t count = 999;
    f.pcb->pcb_onfault = reinterpret_cast<void*>(0x12345678);
    KT_EXPECT_EQ(copyinstr(k, d, sizeof d, &count), EFAULT);
    KT_EXPECT_EQ(count, 999u);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, nullptr);
    f.pcb->pcb_onfault = reinterpret_cast<void*>(0x12345678);
    KT_EXPECT_EQ(copyoutstr(k, d, sizeof d, &count), EFAULT);
    KT_EXPECT_EQ(count, 999u);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, nullptr);
}

KTEST(copy, fetch_and_store) {
    pcb_fixture f;
    {
    user_window w(&ubuf);
    KT_ASSERT_TRUE(w.ok());
    unsigned char* u = ubuf.b + 64;
    const unsigned char bytes[] = {0x34, 0x12, 0xcd, 0xab, 0x99};
    libkern::memcpy(u, bytes, sizeof bytes);

    KT_EXPECT_EQ(fuword(u), (long)0xabcd1234);
    KT_EXPECT_EQ(fusword(u), 0x1234);
    KT_EXPECT_EQ(fusword(u + 1), 0xcd12);  // any byte address
    KT_EXPECT_EQ(fubyte(u + 2), 0xcd);
    KT_EXPECT_EQ(fuswintr(u), 0x1234);
    KT_EXPECT_EQ(fuswintr(u + 3), 0x99ab);

    KT_EXPECT_EQ(suword(u, 0x01020304), 0);
    KT_EXPECT_EQ(u[0], 0x04);
    KT_EXPECT_EQ(u[3], 0x01);
    KT_EXPECT_EQ(susword(u + 1, (short)0xbeef), 0);
    KT_EXPECT_EQ(u[1], 0xef);  // low half first
    KT_EXPECT_EQ(u[2], 0xbe);
    KT_EXPECT_EQ(u[3], 0x01);
    KT_EXPECT_EQ(subyte(u + 3, 0x1ff), 0);
    KT_EXPECT_EQ(u[3], 0xff);
    KT_EXPECT_EQ(u[4], 0x99);
    KT_EXPECT_EQ(suswintr(u, 0x1234), 0);
    KT_EXPECT_EQ(u[0], 0x34);
    KT_EXPECT_EQ(u[1], 0x12);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, nullptr);
    }

    // Faults (the window is closed again): -1, recovery point cleared.
    KT_EXPECT_EQ(fuword(kbuf), -1L);
    KT_EXPECT_EQ(fusword(kbuf), -1);
    KT_EXPECT_EQ(fubyte(kbuf), -1);
    KT_EXPECT_EQ(suword(kbuf, 1), -1);
    KT_EXPECT_EQ(susword(kbuf, 1), -1);
    KT_EXPECT_EQ(subyte(kbuf, 1), -1);
    KT_EXPECT_EQ(fuswintr(kbuf), -1);
    KT_EXPECT_EQ(suswintr(kbuf, 1), -1);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, nullptr);
}

// While the whole data cache is being cleaned the interrupt-safe forms
// fail without touching memory, even memory they could reach.
KTEST(copy, intr_forms_bail_out_during_clean) {
    pcb_fixture f;
    user_window w(&ubuf);
    KT_ASSERT_TRUE(w.ok());
    unsigned char* u = ubuf.b + 128;
    u[0] = 0x34;
    u[1] = 0x12;
    int saved = block_userspace_access;
    block_userspace_access = 1;
    int r1 = fuswintr(u);
    int r2 = suswintr(u, 0x5678);
    block_userspace_access = saved;
    KT_EXPECT_EQ(r1, -1);
    KT_EXPECT_EQ(r2, -1);
    KT_EXPECT_EQ(u[0], 0x34);
    KT_EXPECT_EQ(u[1], 0x12);
    KT_EXPECT_EQ(fuswintr(u), 0x1234);
}

// The clock's profiling tick runs the interrupt-safe forms on top of
// whatever the interrupted thread was doing, which may be a copy routine
// with its own recovery address installed: that address survives both a
// successful access and a fault.
KTEST(copy, intr_forms_keep_the_interrupted_recovery_point) {
    pcb_fixture f;
    void* const marker = reinterpret_cast<void*>(0x12345678);
    {
    user_window w(&ubuf);
    KT_ASSERT_TRUE(w.ok());
    unsigned char* u = ubuf.b + 192;
    u[0] = 0x34;
    u[1] = 0x12;
    f.pcb->pcb_onfault = marker;
    KT_EXPECT_EQ(fuswintr(u), 0x1234);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, marker);
    KT_EXPECT_EQ(suswintr(u, 0x5678), 0);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, marker);
    KT_EXPECT_EQ(u[0], 0x78);
    }
    KT_EXPECT_EQ(fuswintr(kbuf), -1);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, marker);
    KT_EXPECT_EQ(suswintr(kbuf, 1), -1);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, marker);
}

KTEST(copy, badaddr_probes) {
    pcb_fixture f;
    alignas(4) static const unsigned char v[4] = {0x11, 0x22, 0x33, 0x44};
    uint8_t b = 0;
    uint16_t h = 0;
    uint32_t w = 0;
    void* const marker = reinterpret_cast<void*>(0x12345678);
    f.pcb->pcb_onfault = marker;
    KT_EXPECT_EQ(badaddr_read_1(v + 3, &b), 0);
    KT_EXPECT_EQ(badaddr_read_2(reinterpret_cast<const uint16_t*>(v + 2), &h), 0);
    KT_EXPECT_EQ(badaddr_read_4(reinterpret_cast<const uint32_t*>(v), &w), 0);
    KT_EXPECT_EQ(b, 0x44);
    KT_EXPECT_EQ(h, 0x4433);
    KT_EXPECT_EQ(w, 0x44332211u);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, marker);

    b = 0x5a;
    KT_EXPECT_NE(badaddr_read_1(reinterpret_cast<const uint8_t*>(kUnmapped), &b), 0);
    KT_EXPECT_NE(badaddr_read_2(reinterpret_cast<const uint16_t*>(kUnmapped), &h), 0);
    KT_EXPECT_NE(badaddr_read_4(reinterpret_cast<const uint32_t*>(kUnmapped), &w), 0);
    KT_EXPECT_EQ(b, 0x5a);  // nothing stored on a fault
    KT_EXPECT_EQ(f.pcb->pcb_onfault, marker);
}

KTEST(copy, ucas) {
    pcb_fixture f;
    {
    user_window w(&ubuf);
    KT_ASSERT_TRUE(w.ok());
    volatile uint32_t* u = reinterpret_cast<volatile uint32_t*>(ubuf.b + 256);
    *u = 5;
    uint32_t old = 0;
    KT_EXPECT_EQ(ucas_32(u, 5, 9, &old), 0);
    KT_EXPECT_EQ(old, 5u);
    KT_EXPECT_EQ(*u, 9u);
    KT_EXPECT_EQ(ucas_32(u, 5, 7, &old), 0);  // no match: no store
    KT_EXPECT_EQ(old, 9u);
    KT_EXPECT_EQ(*u, 9u);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, nullptr);
    }

    uint32_t old = 77;
    volatile uint32_t* k = reinterpret_cast<volatile uint32_t*>(kbuf);
    KT_EXPECT_EQ(ucas_32(k, 0, 1, &old), EFAULT);
    KT_EXPECT_EQ(old, 77u);
    KT_EXPECT_EQ(f.pcb->pcb_onfault, nullptr);
}

// The system runs with alignment faults on, so a word access of a user
// address that is not word-aligned aborts inside the routine: it is the
// user's bad address, an error like any other, never a kernel stop.
KTEST(copy, misaligned_user_words_fail) {
    KT_ASSERT_NE(cpu_control(0, 0) & CPU_CONTROL_AFLT_ENABLE, 0u);
    pcb_fixture f;
    user_window w(&ubuf);
    KT_ASSERT_TRUE(w.ok());
    unsigned char* const u = ubuf.b + 128;
    for (unsigned off = 1; off < 4; ++off) {
        libkern::memset(u, 0x5a, 8);
        KT_EXPECT_EQ(fuword(u + off), -1L);
        KT_EXPECT_EQ(suword(u + off, 0x01020304), -1);
        uint32_t old = 77;
        KT_EXPECT_EQ(ucas_32(reinterpret_cast<volatile uint32_t*>(u + off), 0x5a5a5a5au, 1, &old), EFAULT);
        KT_EXPECT_EQ(old, 77u);
        for (unsigned i = 0; i < 8; ++i) KT_EXPECT_EQ(u[i], 0x5a);  // nothing stored
        KT_EXPECT_EQ(f.pcb->pcb_onfault, nullptr);
    }
}

// Only a pc strictly inside the sequence goes back to its load.
KTEST(copy, ucas_ras_check) {
    const register_t start = (register_t)(uintptr_t)ucas_32_ras_start;
    const register_t end = (register_t)(uintptr_t)ucas_32_ras_end;
    KT_EXPECT_EQ(end - start, 12);  // load, compare, conditional store
    struct Case {
        register_t pc;
        register_t expect;
    };
    const Case kCases[] = {
        {start - 4, start - 4}, {start, start}, {start + 4, start}, {start + 8, start},
        {end, end},             {end + 4, end + 4},
    };
    for (const Case& c : kCases) {
        struct trapframe tf {};
        tf.tf_pc = c.pc;
        ucas_ras_check(&tf);
        KT_EXPECT_EQ(tf.tf_pc, c.expect);
    }
}

KTEST(copy, bcopy_bzero_page) {
    static struct alignas(4096) {
        unsigned char b[3][4096];
    } pages;
    for (unsigned i = 0; i < sizeof pages.b; ++i) pages.b[i / 4096][i % 4096] = (unsigned char)(i * 13 + 1);
    unsigned char before = pages.b[2][0];
    bcopy_page(reinterpret_cast<vaddr_t>(pages.b[0]), reinterpret_cast<vaddr_t>(pages.b[1]));
    KT_EXPECT_MEMEQ(pages.b[1], pages.b[0], 4096);
    KT_EXPECT_EQ(pages.b[2][0], before);  // exactly one page

    bzero_page(reinterpret_cast<vaddr_t>(pages.b[1]));
    static const unsigned char zero[4096] = {};
    KT_EXPECT_MEMEQ(pages.b[1], zero, 4096);
    KT_EXPECT_EQ(pages.b[2][0], before);
    KT_EXPECT_EQ(pages.b[0][4095], (unsigned char)(4095 * 13 + 1));
}

// The copy for a cached read-only source window: it copies the page and
// leaves none of the source's lines in the data cache, so a later read
// through the same address sees memory.  The source's lines are made
// stale here (memory rewritten through an uncached alias); with the
// caches modelled (--cache strict) a line left behind shows as the old
// bytes.  The destination keeps the bytes after it.
KTEST(copy, bcopy_page_drop_src_leaves_no_source_line) {
    static struct alignas(4096) {
        unsigned char b[3][4096];
    } pages;
    dcache_on dcache;
    const vaddr_t src = reinterpret_cast<vaddr_t>(pages.b[0]), dst = reinterpret_cast<vaddr_t>(pages.b[1]);
    paddr_t pa = 0;
    bool uncached = true;
    KT_ASSERT_TRUE(bus_md::kernel_pa(src, &pa, &uncached));
    KT_ASSERT_FALSE(uncached);
    const vaddr_t alias = bus_md::kva_alloc(PAGE_SIZE, 0, true);
    KT_ASSERT_TRUE(alias != 0);
    bus_md::kenter(alias, pa, false);
    bus_md::kupdate();
    auto* mem = reinterpret_cast<volatile unsigned char*>(alias);

    for (unsigned i = 0; i < sizeof pages.b; ++i) pages.b[i / 4096][i % 4096] = (unsigned char)(i * 7 + 3);
    cpu_dcache_wbinv_all();
    const volatile unsigned char* cached = pages.b[0];
    for (unsigned i = 0; i < 4096; i += 32) (void)cached[i];  // every source line cached
    for (unsigned i = 0; i < 4096; ++i) mem[i] = (unsigned char)(i ^ 0xa5);
    const unsigned char after = pages.b[2][0];

    bcopy_page_drop_src(src, dst);
    static unsigned char want[4096];
    for (unsigned i = 0; i < 4096; ++i) want[i] = (unsigned char)(i ^ 0xa5);
    KT_EXPECT_MEMEQ(pages.b[0], want, 4096);  // no stale line answered
    // Without stale lines the copy is exact.
    bcopy_page_drop_src(src, dst);
    KT_EXPECT_MEMEQ(pages.b[1], want, 4096);
    KT_EXPECT_EQ(pages.b[2][0], after);

    bus_md::kremove(alias, PAGE_SIZE);
    bus_md::kupdate();
    bus_md::kva_free(alias, PAGE_SIZE);
}

namespace {

// The checksum the obvious way: 16-bit words of the byte stream, first
// byte low (the order the machine's loads give), one's-complement sum.
uint32_t ref_sum(const unsigned char* p, int n, uint32_t& pos) {
    uint32_t s = 0;
    for (int i = 0; i < n; ++i, ++pos) s += (pos & 1) ? (uint32_t)p[i] << 8 : p[i];
    return s;
}

int ref_cksum(struct mbuf* m, int len, int off, uint32_t initial) {
    uint64_t s = initial;
    uint32_t pos = 0;
    while (off > m->m_len) {
        off -= m->m_len;
        m = m->m_next;
    }
    for (; m != nullptr && len > 0; m = m->m_next, off = 0) {
        int n = m->m_len - off < len ? m->m_len - off : len;
        s += ref_sum(reinterpret_cast<unsigned char*>(m->m_data) + off, n, pos);
        len -= n;
    }
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (int)(~s & 0xffff);
}

uint32_t fold16(uint64_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint32_t)s;
}

}  // namespace

// arm_cksumdata weighs each byte by its address; folded to 16 bits it
// must equal the plain sum for every start alignment and length: every
// entry into the chunk loop, one and two whole passes of it, and every
// tail, over mixed bytes and over all-ones bytes (a carry out of nearly
// every addition).
KTEST(copy, arm_cksumdata_alignments) {
    alignas(4) static unsigned char buf[800];
    for (int pattern = 0; pattern < 2; ++pattern) {
        for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = pattern == 0 ? (unsigned char)(i * 151 + 7) : 0xff;
        if (pattern == 0) buf[100] = buf[101] = buf[102] = buf[103] = 0xff;  // carries
        for (unsigned start = 0; start < 4; ++start)
            for (int len = 0; len <= 792; ++len) {
                const unsigned char* p = buf + start;
                uint32_t pos = start;  // address parity decides the weight
                uint32_t want = fold16(ref_sum(p, len, pos));
                uint32_t got = fold16(arm_cksumdata(p, len));
                if (got != want)
                    printf("# pattern %d start %u len %d: %x want %x\n", pattern, start, len, (unsigned)got,
                           (unsigned)want);
                KT_EXPECT_EQ(got, want);
                if (got != want) return;
            }
    }
}

KTEST(copy, cpu_in_cksum_chains) {
    alignas(4) static char data[600];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = (char)(i * 37 + 11);
    for (unsigned i = 40; i < 80; ++i) data[i] = (char)0xff;
    struct Case {
        int lens[4];   // buffer lengths, 0 ends the chain
        int starts[4]; // offsets into data
        int len;
        int off;
        uint32_t initial;
    };
    const Case kCases[] = {
        {{100}, {0}, 100, 0, 0},
        {{101}, {1}, 101, 0, 0},
        {{13, 50, 7, 200}, {3, 100, 201, 300}, 270, 0, 0},
        {{13, 50, 7, 200}, {3, 100, 201, 300}, 200, 5, 0x12345},
        {{13, 50, 7, 200}, {3, 100, 201, 300}, 120, 13, 0},  // offset = first length
        {{13, 50, 7, 200}, {3, 100, 201, 300}, 100, 64, 0xffffffff},
        {{1, 1, 1, 3}, {1, 3, 8, 13}, 6, 0, 0},
        {{64, 96, 33, 0}, {40, 41, 400, 0}, 193, 0, 0},
        {{64, 96, 33, 0}, {40, 41, 400, 0}, 150, 0, 0},  // len ends mid-chain
        {{7, 520, 61, 0}, {1, 9, 530, 0}, 588, 0, 0},  // a piece of many chunks at an odd place
        {{7, 520, 61, 0}, {1, 9, 530, 0}, 570, 3, 0xfffe},
    };
    for (const Case& c : kCases) {
        struct mbuf ms[4] = {};
        int n = 0;
        while (n < 4 && c.lens[n] != 0) {
            ms[n].m_data = data + c.starts[n];
            ms[n].m_len = c.lens[n];
            if (n > 0) ms[n - 1].m_next = &ms[n];
            ++n;
        }
        int want = ref_cksum(ms, c.len, c.off, c.initial);
        int got = cpu_in_cksum(ms, c.len, c.off, c.initial);
        if (got != want) printf("# len %d off %d: %x want %x\n", c.len, c.off, got, want);
        KT_EXPECT_EQ(got, want);
    }
}

namespace {

int jumps;

[[gnu::noinline]] void jump_back(kjmpbuf_t* jb) {
    jumps = jumps + 1;
    longjmp(jb);
}

}  // namespace

KTEST(copy, setjmp_longjmp) {
    static kjmpbuf_t jb;
    volatile int passes = 0;
    jumps = 0;
    volatile register_t keep = 0x600d;
    int r = setjmp(&jb);
    passes = passes + 1;
    if (r == 0) {
        keep = 0x600e;
        jump_back(&jb);
        KT_EXPECT_TRUE(false);  // not reached
    }
    KT_EXPECT_EQ(r, 1);
    KT_EXPECT_EQ((int)passes, 2);
    KT_EXPECT_EQ(jumps, 1);
    KT_EXPECT_EQ((int)keep, 0x600e);
}

// The port routines against plain memory as the "port": every halfword
// read is the low half of the port word.  Alignment faults are on, as in
// the running kernel: no load may be misaligned.
KTEST(copy, port_block_transfers) {
    const u_int ctrl = cpufuncs.cf_control(CPU_CONTROL_AFLT_ENABLE, CPU_CONTROL_AFLT_ENABLE);
    alignas(4) static volatile uint32_t port[2];
    alignas(4) static unsigned char buf[40];
    struct Case {
        void (*fn)(u_int, void*, u_int);
        unsigned off;
        u_int count;
    };
    const Case kCases[] = {
        {insw, 0, 6}, {insw, 1, 4}, {insw, 0, 3}, {insw16, 0, 16}, {insw16, 2, 8}, {insw16, 0, 5},
    };
    for (const Case& c : kCases) {
        port[0] = 0xabcd1234;
        libkern::memset(buf, 0xee, sizeof buf);
        c.fn(reinterpret_cast<u_int>(port), buf + c.off, c.count);
        bool good = true;
        for (u_int i = 0; i < c.count; ++i)
            good = good && buf[c.off + 2 * i] == 0x34 && buf[c.off + 2 * i + 1] == 0x12;
        good = good && buf[c.off + 2 * c.count] == 0xee && (c.off == 0 || buf[c.off - 1] == 0xee);
        if (!good) printf("# in off %u count %u\n", c.off, c.count);
        KT_EXPECT_TRUE(good);
    }

    // Out: each halfword in both halves of one store; the port keeps the last.
    struct OutCase {
        void (*fn)(u_int, const void*, u_int);
        unsigned off;
        u_int count;
    };
    const OutCase kOut[] = {{outsw, 0, 4}, {outsw, 1, 3}, {outsw16, 0, 8}, {outsw16, 2, 8}};
    for (const OutCase& c : kOut) {
        for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (unsigned char)(i + 1);
        port[0] = 0;
        c.fn(reinterpret_cast<u_int>(port), buf + c.off, c.count);
        unsigned last = c.off + 2 * (c.count - 1);
        uint32_t h = buf[last] | (uint32_t)buf[last + 1] << 8;
        KT_EXPECT_EQ(port[0], h | h << 16);
    }
    cpufuncs.cf_control(CPU_CONTROL_AFLT_ENABLE, ctrl & CPU_CONTROL_AFLT_ENABLE);
}
