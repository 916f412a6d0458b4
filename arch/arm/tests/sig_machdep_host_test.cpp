// The machine side of signals, contexts, register transfers and core
// files on the host: the routines run on a hand-made thread and trap frame
// over a fake user address space, with the signal code's entry points
// recorded.  A program of its own (tests/host/tests.cmake): every service
// below is this file's double.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/mcontext.h>
#include <machine/reg.h>

#include "sys/core.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/ras.h"
#include "sys/siginfo.h"
#include "sys/signalvar.h"
#include "sys/ucontext.h"

namespace {

// The fake user space: [kUserBase, kUserBase + kUserSize).
constexpr uint32_t kUserBase = 0x00010000;
constexpr uint32_t kUserSize = 0x00020000;
uint8_t user_mem[kUserSize];

struct proc the_proc;
struct lwp the_lwp;
struct trapframe the_tf;
struct sigacts the_sigacts;
kmutex_t the_plock;

bool plock_held() { return the_plock.u.mtxa_owner == reinterpret_cast<unsigned long>(&the_lwp); }

// What the doubles saw.
struct reset_call {
    int signo;
    bool locked;
};
std::vector<reset_call> resets;
std::vector<bool> copyout_locked;  // p_lock held at each copy-out
struct mask_call {
    int how;
    sigset_t set;
    bool locked;
};
std::vector<mask_call> masks;
std::vector<void*> privates;
struct sigexit_called {
    int signo;
    bool locked;
};
int icache_syncs;
int userrets;
std::vector<std::pair<void*, size_t>> frees;
std::vector<std::vector<uint8_t>> core_writes;
int core_write_fail_at = -1;  // index of the call that fails, -1 none
int core_write_calls;
uint32_t ras_start, ras_end;  // one registered sequence, or 0/0

uint8_t* user_at(uint32_t a, size_t len) {
    if (a < kUserBase || a - kUserBase > kUserSize || len > kUserSize - (a - kUserBase)) return nullptr;
    return user_mem + (a - kUserBase);
}
uint32_t u32(const void* uptr) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uptr)); }
uint32_t word_at(uint32_t a) {
    uint32_t w;
    memcpy(&w, user_at(a, 4), 4);
    return w;
}

void sync_all() { ++icache_syncs; }

}  // namespace

struct cpu_info cpu_info_store;
struct cpu_functions cpufuncs;
struct emul emul_sorvik;

extern "C" {
void mutex_vector_enter(kmutex_t*) { abort(); }  // every lock here is free when taken
void mutex_vector_exit(kmutex_t*) { abort(); }
bool kpreempt(uintptr_t) { return false; }
void kern_assert(const char*, ...) { abort(); }

int copyin(const void* uaddr, void* kaddr, size_t len) {
    const uint8_t* src = user_at(u32(uaddr), len);
    if (src == nullptr) return EFAULT;
    memcpy(kaddr, src, len);
    return 0;
}
int copyout(const void* kaddr, void* uaddr, size_t len) {
    copyout_locked.push_back(plock_held());
    uint8_t* dst = user_at(u32(uaddr), len);
    if (dst == nullptr) return EFAULT;
    memcpy(dst, kaddr, len);
    return 0;
}
void* ras_lookup(struct proc*, void* addr) {
    const uint32_t a = u32(addr);
    if (a > ras_start && a < ras_end) return reinterpret_cast<void*>(static_cast<uintptr_t>(ras_start));
    return reinterpret_cast<void*>(-1);
}
int lwp_setprivate(struct lwp* l, void* ptr) {
    privates.push_back(ptr);
    l->l_private = ptr;
    return 0;
}
// As the signal code does for a reset-on-delivery action, so that a
// builder reading the action afterwards would see the default.
void sendsig_reset(struct lwp*, int signo) {
    resets.push_back({signo, plock_held()});
    the_sigacts.sa_sigdesc[signo].sd_sigact.sa_handler = 0;
    the_sigacts.sa_sigdesc[signo].sd_tramp = 0;
}
void sigexit(struct lwp*, int signo) { throw sigexit_called{signo, plock_held()}; }
int sigprocmask1(struct lwp*, int how, const sigset_t* nss, sigset_t*) {
    masks.push_back({how, *nss, plock_held()});
    return 0;
}
// The old signal calls beside the set converters: never reached here.
int sigaction1(struct lwp*, int, const struct sigaction*, struct sigaction*, const void*, int) { abort(); }
void sigpending1(struct lwp*, sigset_t*) { abort(); }
int sigsuspend1(struct lwp*, const sigset_t*) { abort(); }
int sigaltstack1(struct lwp*, const struct sigaltstack*, struct sigaltstack*) { abort(); }
struct sigctx* proc_sigctx(struct proc* p) { return reinterpret_cast<struct sigctx*>(&p->p_sigctx); }
int coredump_write(struct core_output*, enum uio_seg seg, const void* data, size_t len) {
    EXPECT_EQ(seg, UIO_SYSSPACE);
    if (core_write_calls++ == core_write_fail_at) return EIO;
    const uint8_t* b = static_cast<const uint8_t*>(data);
    core_writes.emplace_back(b, b + len);
    return 0;
}
void kmem_free(void* p, size_t size) { frees.emplace_back(p, size); }
void userret(struct lwp*) { ++userrets; }
}

namespace {

constexpr uint32_t kHandler = 0x00008000;
constexpr uint32_t kTramp = 0x00008100;
constexpr uint32_t kUserSpsr = 0x60000010;  // Z and C set, user mode
constexpr uint32_t kSigcode = 0x00008200;

struct sig_fixture : ::testing::Test {
    void SetUp() override {
        memset(user_mem, 0xa5, sizeof(user_mem));
        the_proc = {};
        the_lwp = {};
        the_tf = {};
        the_sigacts = {};
        the_plock = {};
        the_proc.p_lock = &the_plock;
        the_proc.p_sigacts = &the_sigacts;
        the_proc.p_emul = &emul_sorvik;
        the_lwp.l_proc = &the_proc;
        the_lwp.l_md.md_tf = &the_tf;
        the_lwp.l_sigstk.ss_flags = SS_DISABLE;
        cpu_info_store.ci_curlwp = &the_lwp;
        cpufuncs.cf_icache_sync_all = sync_all;
        for (unsigned i = 0; i < 13; i++) *tf_reg(&the_tf, i) = static_cast<register_t>(0x1000 + i);
        the_tf.tf_usr_sp = 0x00020004;  // not 8-aligned
        the_tf.tf_usr_lr = 0x00008444;
        the_tf.tf_svc_lr = 0x77777777;
        the_tf.tf_pc = 0x00008888;
        the_tf.tf_spsr = static_cast<register_t>(kUserSpsr);
        resets.clear();
        copyout_locked.clear();
        masks.clear();
        privates.clear();
        frees.clear();
        core_writes.clear();
        core_write_fail_at = -1;
        core_write_calls = 0;
        icache_syncs = 0;
        userrets = 0;
        ras_start = ras_end = 0;
    }
    void TearDown() override { cpu_info_store.ci_curlwp = nullptr; }

    void catch_signal(int sig, int sa_flags, int vers = 2) {
        struct sigact_sigdesc* sd = &the_sigacts.sa_sigdesc[sig];
        sd->sd_sigact.sa_handler = kHandler;
        sd->sd_sigact.sa_flags = sa_flags;
        sd->sd_tramp = kTramp;
        sd->sd_vers = vers;
    }
    void lock() { mutex_enter(&the_plock); }
    void unlock() { mutex_exit(&the_plock); }
    static ksiginfo_t make_ksi(int sig) {
        ksiginfo_t ksi = {};
        ksi.ksi_signo = sig;
        ksi.ksi_code = -1;
        ksi.ksi_errno = 7;
        ksi.ksi_pid = 42;
        ksi.ksi_uid = 1000;
        ksi.ksi_value.sival_int = 0x5eed;
        return ksi;
    }
    static sigset_t make_mask() {
        sigset_t m;
        m.__bits[0] = 0x11111111;
        m.__bits[1] = 0x22222222;
        m.__bits[2] = 0x33333333;
        m.__bits[3] = 0x44444444;
        return m;
    }
    // Delivers sig through sendsig_siginfo with p_lock held as the signal
    // code does; the frame's address.
    uint32_t deliver(int sig) {
        const ksiginfo_t ksi = make_ksi(sig);
        const sigset_t mask = make_mask();
        lock();
        sendsig_siginfo(&ksi, &mask);
        EXPECT_TRUE(plock_held());
        unlock();
        return static_cast<uint32_t>(the_tf.tf_usr_sp);
    }
    ucontext_t frame_uc(uint32_t fp) {
        ucontext_t uc;
        memcpy(&uc, user_at(fp + 128, sizeof(uc)), sizeof(uc));
        return uc;
    }
};

// The frame and the handler's registers: r0 the signal, r1 the
// information, r2 and r5 the context, sp the frame, pc the handler (read
// before the action is reset), lr the trampoline; the context holds the
// interrupted registers; every other register is untouched.
TEST_F(sig_fixture, SiginfoFrameAndHandlerRegisters) {
    catch_signal(10, 0);
    the_lwp.l_private = reinterpret_cast<void*>(0x7777000);
    the_lwp.l_ctxlink = reinterpret_cast<void*>(0x15550);
    const struct trapframe before = the_tf;
    const uint32_t fp = deliver(10);

    EXPECT_EQ(fp, (0x00020004u - 528) & ~7u);
    EXPECT_EQ(the_tf.tf_r0, 10);
    EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_r1), fp);
    EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_r2), fp + 128);
    EXPECT_EQ(the_tf.tf_r5, the_tf.tf_r2);
    EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_pc), kHandler);
    EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_usr_lr), kTramp);
    for (unsigned i : {3u, 4u, 6u, 7u, 8u, 9u, 10u, 11u, 12u}) EXPECT_EQ(*tf_reg(&the_tf, i), *tf_reg(const_cast<trapframe*>(&before), i)) << i;
    EXPECT_EQ(the_tf.tf_spsr, before.tf_spsr);
    EXPECT_EQ(the_tf.tf_svc_lr, before.tf_svc_lr);

    // The information: the record's (32 bytes on the board), then zeros
    // up to 128.
    siginfo_t si;
    memcpy(&si, user_at(fp, sizeof(si)), sizeof(si));
    EXPECT_EQ(si._info._signo, 10);
    EXPECT_EQ(si._info._code, -1);
    EXPECT_EQ(si._info._errno, 7);
    EXPECT_EQ(si._info._reason._rt._pid, 42);
    EXPECT_EQ(si._info._reason._rt._uid, 1000u);
    EXPECT_EQ(si._info._reason._rt._value.sival_int, 0x5eed);
    EXPECT_EQ(word_at(fp + 0), 10u);
    for (uint32_t off = sizeof(si._info); off < 128; off += 4) EXPECT_EQ(word_at(fp + off), 0u) << off;

    const ucontext_t uc = frame_uc(fp);
    EXPECT_EQ(uc.uc_flags, _UC_SIGMASK | _UC_CPU | _UC_TLSBASE | _UC_CLRSTACK);
    EXPECT_EQ(uc.uc_link, 0x15550u);
    const sigset_t m = make_mask();
    EXPECT_EQ(memcmp(&uc.uc_sigmask, &m, sizeof(m)), 0);
    EXPECT_EQ(uc.uc_stack.ss_sp, 0u);
    EXPECT_EQ(uc.uc_stack.ss_size, 0u);
    EXPECT_EQ(uc.uc_stack.ss_flags, 0);
    EXPECT_EQ(uc.__uc_pad, 0u);
    for (unsigned i = 0; i < 13; i++) EXPECT_EQ(uc.uc_mcontext.__gregs[i], 0x1000u + i) << i;
    EXPECT_EQ(uc.uc_mcontext.__gregs[_REG_SP], 0x00020004u);
    EXPECT_EQ(uc.uc_mcontext.__gregs[_REG_LR], 0x00008444u);
    EXPECT_EQ(uc.uc_mcontext.__gregs[_REG_PC], 0x00008888u);
    EXPECT_EQ(uc.uc_mcontext.__gregs[_REG_CPSR], kUserSpsr);
    EXPECT_EQ(word_at(fp + 128 + 40 + 344), 0x7777000u);
    const uint8_t* fpa = user_at(fp + 128 + 40 + 68, 276);
    for (int i = 0; i < 276; i++) ASSERT_EQ(fpa[i], 0) << i;
    for (uint32_t off = 348; off < 360; off += 4) EXPECT_EQ(word_at(fp + 128 + 40 + off), 0u) << off;
    // Nothing beyond the 528 bytes.
    EXPECT_EQ(*user_at(fp + 528, 1), 0xa5);

    // The action was reset once, under p_lock; the copy ran without it.
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].signo, 10);
    EXPECT_TRUE(resets[0].locked);
    ASSERT_EQ(copyout_locked.size(), 1u);
    EXPECT_FALSE(copyout_locked[0]);
}

// Which stack the frame goes on, what the context records and whether the
// thread is marked on the alternate stack afterwards.
TEST_F(sig_fixture, AlternateStackChoiceTable) {
    constexpr uint32_t kAltBase = 0x00014000, kAltSize = 0x2003;  // top not 8-aligned
    struct row {
        const char* name;
        int ss_flags;
        int sa_flags;
        bool on_alt;
        uint32_t uc_stackflag;
        int ss_flags_after;
    } rows[] = {
        {"enabled, asked for", 0, SA_ONSTACK, true, _UC_CLRSTACK, SS_ONSTACK},
        {"enabled, not asked for", 0, 0, false, _UC_CLRSTACK, 0},
        {"already on it", SS_ONSTACK, SA_ONSTACK, false, _UC_SETSTACK, SS_ONSTACK},
        {"disabled", SS_DISABLE, SA_ONSTACK, false, _UC_CLRSTACK, SS_DISABLE},
    };
    for (const row& r : rows) {
        SetUp();
        catch_signal(30, r.sa_flags);
        the_lwp.l_sigstk.ss_sp = reinterpret_cast<void*>(static_cast<uintptr_t>(kAltBase));
        the_lwp.l_sigstk.ss_size = kAltSize;
        the_lwp.l_sigstk.ss_flags = r.ss_flags;
        const uint32_t fp = deliver(30);
        const uint32_t top = r.on_alt ? kAltBase + kAltSize : 0x00020004u;
        EXPECT_EQ(fp, (top - 528) & ~7u) << r.name;
        EXPECT_EQ(frame_uc(fp).uc_flags & (_UC_SETSTACK | _UC_CLRSTACK), r.uc_stackflag) << r.name;
        EXPECT_EQ(the_lwp.l_sigstk.ss_flags, r.ss_flags_after) << r.name;
    }
}

// A frame that cannot be written ends the process with SIGILL (p_lock held
// as sigexit wants it), and the handler is never entered.
TEST_F(sig_fixture, UnwritableFrameEndsTheProcessWithSigill) {
    catch_signal(10, 0);
    the_tf.tf_usr_sp = 0x100;  // below the user space: the frame wraps
    const ksiginfo_t ksi = make_ksi(10);
    const sigset_t mask = make_mask();
    lock();
    try {
        sendsig_siginfo(&ksi, &mask);
        ADD_FAILURE() << "sendsig_siginfo returned";
    } catch (const sigexit_called& e) {
        EXPECT_EQ(e.signo, SIGILL);
        EXPECT_TRUE(e.locked);
    }
    unlock();
    EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_pc), 0x00008888u);
    EXPECT_EQ(the_tf.tf_usr_sp, 0x100);
}

// A pc strictly inside a registered sequence is reported as its start.
TEST_F(sig_fixture, PcInsideARestartableSequenceShowsItsStart) {
    ras_start = 0x00008880;
    ras_end = 0x00008890;
    struct {
        uint32_t pc, reported;
    } rows[] = {{0x00008888, 0x00008880}, {0x00008880, 0x00008880}, {0x00008890, 0x00008890}, {0x00009000, 0x00009000}};
    for (const auto& r : rows) {
        the_tf.tf_pc = static_cast<register_t>(r.pc);
        mcontext_t mc = {};
        uint32_t flags = 0;
        cpu_getmcontext(&the_lwp, &mc, &flags);
        EXPECT_EQ(mc.__gregs[_REG_PC], r.reported) << std::hex << r.pc;
        EXPECT_EQ(flags, _UC_CPU | _UC_TLSBASE);
    }
    EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_pc), 0x00009000u);  // the frame is not touched
}

// cpsr words a context may and may not carry.
TEST_F(sig_fixture, ContextCpsrValidationTable) {
    struct {
        uint32_t cpsr;
        int error;
    } rows[] = {
        {0x00000010, 0},       {0x00000030, 0},       {0xf0000010, 0},      {0xf8000030, 0},
        {0x00000090, EINVAL},  {0x00000050, EINVAL},  {0x000000d0, EINVAL}, {0x00000013, EINVAL},
        {0x0000001f, EINVAL},  {0x00000011, EINVAL},  {0x00000000, EINVAL}, {0x00000017, EINVAL},
    };
    for (const auto& r : rows) {
        mcontext_t mc = {};
        mc.__gregs[_REG_CPSR] = r.cpsr;
        EXPECT_EQ(cpu_mcontext_validate(&the_lwp, &mc), r.error) << std::hex << r.cpsr;
    }
}

// A refused context changes nothing; an accepted one loads all 17 words,
// the cpsr whole, the TLS base through lwp_setprivate, and the stack mark.
TEST_F(sig_fixture, SetContextLoadsOrRefusesWhole) {
    mcontext_t mc = {};
    for (unsigned i = 0; i < 17; i++) mc.__gregs[i] = 0x2000 + i;
    mc.__gregs[_REG_CPSR] = 0x000000d0;  // user, interrupts off
    mc._mc_tlsbase = 0x4444;
    const struct trapframe before = the_tf;
    EXPECT_EQ(cpu_setmcontext(&the_lwp, &mc, _UC_CPU | _UC_TLSBASE | _UC_SETSTACK), EINVAL);
    EXPECT_EQ(memcmp(&the_tf, &before, sizeof(before)), 0);
    EXPECT_TRUE(privates.empty());
    EXPECT_EQ(the_lwp.l_sigstk.ss_flags, SS_DISABLE);

    mc.__gregs[_REG_CPSR] = 0x80000030;  // Thumb bit and N: accepted, kept
    EXPECT_EQ(cpu_setmcontext(&the_lwp, &mc, _UC_CPU | _UC_TLSBASE | _UC_SETSTACK), 0);
    for (unsigned i = 0; i < 13; i++) EXPECT_EQ(*tf_reg(&the_tf, i), static_cast<register_t>(0x2000 + i)) << i;
    EXPECT_EQ(the_tf.tf_usr_sp, 0x2000 + 13);
    EXPECT_EQ(the_tf.tf_usr_lr, 0x2000 + 14);
    EXPECT_EQ(the_tf.tf_pc, 0x2000 + 15);
    EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_spsr), 0x80000030u);
    EXPECT_EQ(the_tf.tf_svc_lr, before.tf_svc_lr);
    ASSERT_EQ(privates.size(), 1u);
    EXPECT_EQ(privates[0], reinterpret_cast<void*>(0x4444));
    EXPECT_EQ(the_lwp.l_sigstk.ss_flags, SS_DISABLE | SS_ONSTACK);
    EXPECT_FALSE(plock_held());

    // Without _UC_CPU the registers stay; _UC_CLRSTACK clears the mark.
    mc.__gregs[_REG_R0] = 0xdead;
    EXPECT_EQ(cpu_setmcontext(&the_lwp, &mc, _UC_CLRSTACK), 0);
    EXPECT_EQ(the_tf.tf_r0, 0x2000);
    EXPECT_EQ(privates.size(), 1u);
    EXPECT_EQ(the_lwp.l_sigstk.ss_flags, SS_DISABLE);
}

// The handler's context, loaded back, resumes the interrupted code
// exactly: what the runtime's trampoline does through setcontext.
TEST_F(sig_fixture, SiginfoContextRoundTrip) {
    catch_signal(14, 0);
    the_lwp.l_private = reinterpret_cast<void*>(0x6000);
    const struct trapframe before = the_tf;
    const uint32_t fp = deliver(14);
    const ucontext_t uc = frame_uc(fp);
    EXPECT_EQ(cpu_setmcontext(&the_lwp, &uc.uc_mcontext, uc.uc_flags), 0);
    EXPECT_EQ(memcmp(&the_tf, &before, sizeof(before)), 0);
    EXPECT_EQ(the_lwp.l_private, reinterpret_cast<void*>(0x6000));
}

// A tracer's write takes the registers and only the condition flags of
// the cpsr; Thumb is cleared, mode and interrupt bits stay the kernel's.
TEST_F(sig_fixture, TraceRegisterWriteKeepsModeBits) {
    struct {
        uint32_t frame_spsr, written, result;
    } rows[] = {
        {0x00000010, 0xf00000df, 0xf0000010},  // privileged mode, interrupts off asked for
        {0x80000010, 0x00000010, 0x00000010},  // flags cleared
        {0x00000030, 0x40000030, 0x40000010},  // Thumb in the frame and asked for
        {0x000000d0, 0x20000010, 0x200000d0},  // interrupt bits of the frame stay
    };
    for (const auto& r : rows) {
        the_tf.tf_spsr = static_cast<register_t>(r.frame_spsr);
        struct reg regs;
        for (unsigned i = 0; i < 13; i++) regs.r[i] = 0x3000 + i;
        regs.r_sp = 0x3100;
        regs.r_lr = 0x3104;
        regs.r_pc = 0x3108;
        regs.r_cpsr = r.written;
        EXPECT_EQ(process_write_regs(&the_lwp, &regs), 0);
        EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_spsr), r.result) << std::hex << r.written;
        struct reg back;
        EXPECT_EQ(process_read_regs(&the_lwp, &back), 0);
        regs.r_cpsr = r.result;
        EXPECT_EQ(memcmp(&back, &regs, sizeof(regs)), 0);
    }
    EXPECT_EQ(process_set_pc(&the_lwp, reinterpret_cast<void*>(0x4000)), 0);
    EXPECT_EQ(the_tf.tf_pc, 0x4000);
    struct fpreg fp;
    memset(&fp, 0x5a, sizeof(fp));
    size_t sz = sizeof(fp);
    EXPECT_EQ(process_read_fpregs(&the_lwp, &fp, &sz), 0);
    EXPECT_EQ(sz, sizeof(fp));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&fp)[0], 0x5a);  // nothing filled
}

// The native core's machine parts: the header fields (the rest of the
// header untouched), then the CPU segment with its flag and the 352-byte
// state of registers and a zero floating-point area; the first error wins.
TEST_F(sig_fixture, NativeCoreCpuSegmentBytes) {
    struct core chdr;
    memset(&chdr, 0, sizeof(chdr));
    chdr.c_nseg = 2;
    chdr.c_signo = 11;
    EXPECT_EQ(cpu_coredump(&the_lwp, nullptr, &chdr), 0);
    const uint8_t* h = reinterpret_cast<const uint8_t*>(&chdr);
    EXPECT_EQ(h[0], 0x00);
    EXPECT_EQ(h[1], 0x8f);
    EXPECT_EQ(h[2], 0x01);
    EXPECT_EQ(h[3], 0x47);
    EXPECT_EQ(chdr.c_hdrsize, 56);
    EXPECT_EQ(chdr.c_seghdrsize, 16);
    EXPECT_EQ(chdr.c_cpusize, 352u);
    EXPECT_EQ(chdr.c_nseg, 3u);
    EXPECT_EQ(chdr.c_signo, 11u);
    EXPECT_EQ(core_writes.size(), 0u);

    struct core_output io = {};
    EXPECT_EQ(cpu_coredump(&the_lwp, &io, &chdr), 0);
    ASSERT_EQ(core_writes.size(), 2u);
    const std::vector<uint8_t> seg = {0x04, 0x8f, 0x01, 0x48, 0, 0, 0, 0, 0x60, 0x01, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(core_writes[0], seg);
    ASSERT_EQ(core_writes[1].size(), 352u);
    uint32_t w[17];
    memcpy(w, core_writes[1].data(), sizeof(w));
    for (unsigned i = 0; i < 13; i++) EXPECT_EQ(w[i], 0x1000u + i) << i;
    EXPECT_EQ(w[13], 0x00020004u);
    EXPECT_EQ(w[14], 0x00008444u);
    EXPECT_EQ(w[15], 0x00008888u);
    EXPECT_EQ(w[16], kUserSpsr);
    for (size_t i = 68; i < 352; i++) ASSERT_EQ(core_writes[1][i], 0) << i;

    for (int fail : {0, 1}) {
        core_write_calls = 0;
        core_write_fail_at = fail;
        EXPECT_EQ(cpu_coredump(&the_lwp, &io, &chdr), EIO) << fail;
        EXPECT_EQ(core_write_calls, fail + 1) << fail;  // nothing written after the failure
    }
}

TEST_F(sig_fixture, ElfCoreFlagsOnlyForTheNativeEmulation) {
    struct Elf32_Ehdr eh = {};
    eh.e_flags = 0x00000200;
    arm_sorvik_elf32_coredump_setup(&the_lwp, &eh);
    EXPECT_EQ(eh.e_flags, 0x05000200u);
    struct emul other = {};
    the_proc.p_emul = &other;
    eh.e_flags = 0x00000200;
    arm_sorvik_elf32_coredump_setup(&the_lwp, &eh);
    EXPECT_EQ(eh.e_flags, 0x00000200u);
}

// The old frame: layout, registers by trampoline version, and the two old
// sigreturns loading it back.
TEST_F(sig_fixture, SigcontextFrameByVersion) {
    proc_sigctx(&the_proc)->ps_sigcode = kSigcode;
    struct {
        int vers;
        uint32_t lr;
        int syncs;
    } rows[] = {{0, kSigcode, 1}, {1, kTramp, 0}};
    for (const auto& r : rows) {
        SetUp();
        proc_sigctx(&the_proc)->ps_sigcode = kSigcode;
        catch_signal(11, 0, r.vers);
        ksiginfo_t ksi = make_ksi(11);
        ksi.ksi_flags = KSI_TRAP;
        ksi.ksi_trap = 0x1234;
        const sigset_t mask = make_mask();
        const struct trapframe before = the_tf;
        lock();
        sendsig_sigcontext(&ksi, &mask);
        unlock();
        const uint32_t fp = static_cast<uint32_t>(the_tf.tf_usr_sp);
        EXPECT_EQ(fp, (0x00020004u - 96) & ~7u);
        EXPECT_EQ(the_tf.tf_r0, 11);
        EXPECT_EQ(the_tf.tf_r1, 0x1234);
        EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_r2), fp);
        EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_pc), kHandler);
        EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_usr_lr), r.lr) << r.vers;
        EXPECT_EQ(icache_syncs, r.syncs) << r.vers;
        EXPECT_EQ(the_tf.tf_r3, before.tf_r3);

        EXPECT_EQ(word_at(fp + 0), 0u);
        EXPECT_EQ(word_at(fp + 4), 0x11111111u);
        EXPECT_EQ(word_at(fp + 8), kUserSpsr);
        for (unsigned i = 0; i < 13; i++) EXPECT_EQ(word_at(fp + 12 + 4 * i), 0x1000u + i);
        EXPECT_EQ(word_at(fp + 64), 0x00020004u);
        EXPECT_EQ(word_at(fp + 68), 0x00008444u);
        EXPECT_EQ(word_at(fp + 72), 0x77777777u);
        EXPECT_EQ(word_at(fp + 76), 0x00008888u);
        for (unsigned i = 0; i < 4; i++) EXPECT_EQ(word_at(fp + 80 + 4 * i), 0x11111111u * (i + 1));
        ASSERT_EQ(resets.size(), 1u);
        ASSERT_EQ(copyout_locked.size(), 1u);
        EXPECT_FALSE(copyout_locked[0]);

        // Back through the full form: the interrupted frame, the mask
        // installed under p_lock.
        compat_16_sys___sigreturn14_args ua;
        SCARG(&ua, sigcntxp) = reinterpret_cast<struct sigcontext*>(static_cast<uintptr_t>(fp));
        register_t rv[2];
        EXPECT_EQ(compat_16_sys___sigreturn14(&the_lwp, &ua, rv), EJUSTRETURN);
        EXPECT_EQ(memcmp(&the_tf, &before, sizeof(before)), 0);
        ASSERT_EQ(masks.size(), 1u);
        EXPECT_EQ(masks[0].how, SIG_SETMASK);
        EXPECT_EQ(memcmp(&masks[0].set, &mask, sizeof(mask)), 0);
        EXPECT_TRUE(masks[0].locked);
    }

    SetUp();
    catch_signal(11, 0, 2);
    const ksiginfo_t ksi = make_ksi(11);
    const sigset_t mask = make_mask();
    lock();
    try {
        sendsig_sigcontext(&ksi, &mask);
        ADD_FAILURE() << "version 2 built an old frame";
    } catch (const sigexit_called& e) {
        EXPECT_EQ(e.signo, SIGILL);
    }
    unlock();
    EXPECT_TRUE(copyout_locked.empty());
}

// The old sigreturns: the 1.3 form reads 80 bytes and widens its 32-bit
// mask; a bad cpsr or address changes nothing.
TEST_F(sig_fixture, OldSigreturnsTable) {
    constexpr uint32_t kCtx = 0x00018000;
    struct sigcontext sc;
    memset(&sc, 0, sizeof(sc));
    sc.sc_onstack = 1;
    sc.__sc_mask13 = 0x00000a0a;
    sc.sc_spsr = 0x20000030;
    uint32_t* r = &sc.sc_r0;
    for (unsigned i = 0; i < 13; i++) r[i] = 0x5000 + i;
    sc.sc_usr_sp = 0x5100;
    sc.sc_usr_lr = 0x5104;
    sc.sc_svc_lr = 0x5108;
    sc.sc_pc = 0x510c;
    sc.sc_mask[0] = 0xf0f0;
    sc.sc_mask[1] = 0x1;

    struct row {
        const char* name;
        bool old13;
        uint32_t spsr;
        uint32_t at;
        int result;
        uint32_t mask0, mask1;
    } rows[] = {
        {"1.3 form", true, 0x20000030, kCtx, EJUSTRETURN, 0x0a0a, 0},
        {"full form", false, 0x20000030, kCtx, EJUSTRETURN, 0xf0f0, 1},
        {"1.3 privileged", true, 0x00000013, kCtx, EINVAL, 0, 0},
        {"full, IRQs off", false, 0x00000090, kCtx, EINVAL, 0, 0},
        {"1.3 unmapped", true, 0x20000030, 0x100, EFAULT, 0, 0},
        // The full form's mask lies past the 1.3 form's end of user space.
        {"1.3 at the edge", true, 0x20000030, kUserBase + kUserSize - 80, EJUSTRETURN, 0x0a0a, 0},
        {"full at the edge", false, 0x20000030, kUserBase + kUserSize - 80, EFAULT, 0, 0},
    };
    for (const row& rw : rows) {
        SetUp();
        sc.sc_spsr = rw.spsr;
        memcpy(user_at(kCtx, sizeof(sc)), &sc, sizeof(sc));
        memcpy(user_at(kUserBase + kUserSize - 80, 80), &sc, 80);
        const struct trapframe before = the_tf;
        register_t rv[2];
        int error;
        if (rw.old13) {
            compat_13_sys_sigreturn_args ua;
            SCARG(&ua, sigcntxp) = reinterpret_cast<struct sigcontext*>(static_cast<uintptr_t>(rw.at));
            error = compat_13_sys_sigreturn(&the_lwp, &ua, rv);
        } else {
            compat_16_sys___sigreturn14_args ua;
            SCARG(&ua, sigcntxp) = reinterpret_cast<struct sigcontext*>(static_cast<uintptr_t>(rw.at));
            error = compat_16_sys___sigreturn14(&the_lwp, &ua, rv);
        }
        EXPECT_EQ(error, rw.result) << rw.name;
        if (error != EJUSTRETURN) {
            EXPECT_EQ(memcmp(&the_tf, &before, sizeof(before)), 0) << rw.name;
            EXPECT_TRUE(masks.empty()) << rw.name;
            EXPECT_EQ(the_lwp.l_sigstk.ss_flags, SS_DISABLE) << rw.name;
            continue;
        }
        for (unsigned i = 0; i < 13; i++) EXPECT_EQ(*tf_reg(&the_tf, i), static_cast<register_t>(0x5000 + i));
        EXPECT_EQ(the_tf.tf_usr_sp, 0x5100);
        EXPECT_EQ(the_tf.tf_usr_lr, 0x5104);
        EXPECT_EQ(the_tf.tf_svc_lr, 0x5108);
        EXPECT_EQ(the_tf.tf_pc, 0x510c);
        EXPECT_EQ(static_cast<uint32_t>(the_tf.tf_spsr), rw.spsr);
        EXPECT_EQ(the_lwp.l_sigstk.ss_flags, SS_DISABLE | SS_ONSTACK) << rw.name;
        ASSERT_EQ(masks.size(), 1u) << rw.name;
        EXPECT_EQ(masks[0].how, SIG_SETMASK);
        EXPECT_EQ(masks[0].set.__bits[0], rw.mask0) << rw.name;
        EXPECT_EQ(masks[0].set.__bits[1], rw.mask1) << rw.name;
        EXPECT_EQ(masks[0].set.__bits[2], 0u);
        EXPECT_TRUE(masks[0].locked);
    }
}

// A thread made from a context starts with its registers, frees the
// context with its size and goes to user mode.
TEST_F(sig_fixture, StartlwpLoadsFreesAndReturnsToUser) {
    auto* uc = static_cast<ucontext_t*>(calloc(1, sizeof(ucontext_t)));
    uc->uc_flags = _UC_CPU | _UC_TLSBASE;
    for (unsigned i = 0; i < 17; i++) uc->uc_mcontext.__gregs[i] = 0x6000 + 4 * i;
    uc->uc_mcontext.__gregs[_REG_CPSR] = 0x10;
    uc->uc_mcontext._mc_tlsbase = 0x6600;
    startlwp(uc);
    EXPECT_EQ(the_tf.tf_pc, 0x6000 + 4 * 15);
    EXPECT_EQ(the_tf.tf_usr_sp, 0x6000 + 4 * 13);
    EXPECT_EQ(the_tf.tf_spsr, 0x10);
    EXPECT_EQ(the_lwp.l_private, reinterpret_cast<void*>(0x6600));
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].first, uc);
    EXPECT_EQ(frees[0].second, 400u);
    EXPECT_EQ(userrets, 1);
    free(uc);
}

}  // namespace
