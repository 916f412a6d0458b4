// The signal frame as a handler finds it, and the way back through the
// program's own trampoline (mov r0, r5; setcontext; exit):
//   - the handler's registers and the frame's information and context,
//     and every register and flag as before once the trampoline is done;
//   - SA_ONSTACK: the first frame at the alternate stack's top, a nested
//     one below the current sp recording that it was on the stack;
//   - a frame that cannot be written ends the process with SIGILL;
//   - a signal taken inside a registered restartable sequence shows the
//     sequence's start as the context's pc;
//   - setcontext accepts a Thumb-bit cpsr and refuses a privileged one or
//     one with interrupts off.

#include "sorvik_user.h"

#define SIGILL_N 4
#define SIGALRM_N 14
#define SIGINFO_N 29
#define SIGUSR1_N 30
#define SIGUSR2_N 31
#define SA_ONSTACK_F 0x1
#define SS_ONSTACK_F 0x1
#define SIG_BLOCK_H 1
#define SIG_SETMASK_H 3
#define UC_SIGMASK 0x1
#define UC_CPU 0x4
#define UC_SETSTACK 0x20000
#define UC_CLRSTACK 0x40000
#define UC_TLSBASE 0x80000
#define BIT(sig) (1u << ((sig) - 1))

struct sigaction_u {
    uint32_t handler;
    uint32_t mask[4];
    int flags;
};
struct stack_u {
    uint32_t sp;
    uint32_t size;
    int flags;
};
struct ucontext_u {
    uint32_t flags;
    uint32_t link;
    uint32_t mask[4];
    struct stack_u stack;
    uint32_t pad;
    uint32_t gregs[17];  // r0-r12, sp, lr, pc, cpsr
    uint32_t fp[69];
    uint32_t tlsbase;
    uint32_t spare[3];
};
_Static_assert(sizeof(struct sigaction_u) == 24, "sigaction is 24 bytes");
_Static_assert(sizeof(struct ucontext_u) == 400, "ucontext is 400 bytes");
_Static_assert(__builtin_offsetof(struct ucontext_u, gregs) == 40, "mcontext at 40");
_Static_assert(__builtin_offsetof(struct ucontext_u, tlsbase) == 40 + 344, "TLS base at mcontext + 344");
enum { R_SP = 13, R_LR = 14, R_PC = 15, R_CPSR = 16 };

int __sigaction_sigtramp(int sig, const struct sigaction_u* nsa, struct sigaction_u* osa, const void* tramp,
                         int vers);
int __sigprocmask14(int how, const uint32_t* set, uint32_t* oset);
int __sigaltstack14(const struct stack_u* nss, struct stack_u* oss);
int getcontext(struct ucontext_u* uc);
int setcontext(const struct ucontext_u* uc);
int kill(int pid, int sig);
int getpid_with_ppid(void);
int getuid_with_euid(void);
int _lwp_setprivate(void* ptr);
int rasctl(void* addr, size_t len, int op);

// Written by the code below; read by the checks.
uint32_t entry_regs[6];   // r0, r1, r2, r5, sp, lr at the handler's first instruction
uint32_t raise_sp;        // sp at raise_with_regs' SWI
uint32_t after_regs[16];  // r0-r12, sp, lr, cpsr right after it

void handler_entry(void);
void trampoline(void);
void raise_with_regs(int pid, int sig);
void ras_kill(int pid, int sig);
int fork_bad_stack_kill(int sig);
extern char raise_ret[], ras_kill_start[], ras_kill_end[], ras_kill_after[];

__asm__(
    "\t.text\n\t.arm\n"
    // The handler's first instruction: keep its registers, then the C
    // handler with r0-r2 and lr untouched.
    "\t.balign 4\n\t.global handler_entry\n\t.type handler_entry, %function\n"
    "handler_entry:\n"
    "\tldr ip, =entry_regs\n"
    "\tstmia ip, {r0, r1, r2, r5, sp, lr}\n"
    "\tb handler_c\n"
    "\t.ltorg\n"
    // The program's trampoline.
    "\t.balign 4\n\t.global trampoline\n\t.type trampoline, %function\n"
    "trampoline:\n"
    "\tmov r0, r5\n"
    "\tswi 308\n"
    "\tswi 1\n"
    // kill(pid, sig) with r2-r12, lr and all four flags set to known
    // values; the registers and flags as the SWI returned are kept.
    "\t.balign 4\n\t.global raise_with_regs\n\t.type raise_with_regs, %function\n"
    "raise_with_regs:\n"
    "\tpush {r4-r11, lr}\n"
    "\tldr r2, =raise_sp\n"
    "\tstr sp, [r2]\n"
    "\tldr r2, =0x02020202\n"
    "\tldr r3, =0x03030303\n"
    "\tldr r4, =0x04040404\n"
    "\tldr r5, =0x05050505\n"
    "\tldr r6, =0x06060606\n"
    "\tldr r7, =0x07070707\n"
    "\tldr r8, =0x08080808\n"
    "\tldr r9, =0x09090909\n"
    "\tldr r10, =0x0a0a0a0a\n"
    "\tldr r11, =0x0b0b0b0b\n"
    "\tldr r12, =0x0c0c0c0c\n"
    "\tldr lr, =0x0e0e0e0e\n"
    "\tmsr cpsr_f, #0xf0000000\n"
    "\tswi 37\n"
    "\t.global raise_ret\nraise_ret:\n"
    "\tstr r12, [sp, #-4]\n"
    "\tldr r12, =after_regs\n"
    "\tstmia r12, {r0-r11}\n"
    "\tmrs r0, cpsr\n"
    "\tstr r0, [r12, #60]\n"
    "\tldr r0, [sp, #-4]\n"
    "\tstr r0, [r12, #48]\n"
    "\tstr sp, [r12, #52]\n"
    "\tstr lr, [r12, #56]\n"
    "\tpop {r4-r11, pc}\n"
    "\t.ltorg\n"
    // kill(pid, sig) from strictly inside a restartable sequence; a
    // handler moves the pc to ras_kill_after.
    "\t.balign 4\n\t.global ras_kill\n\t.type ras_kill, %function\n"
    "ras_kill:\n"
    "\tpush {r4, lr}\n"
    "\t.global ras_kill_start\nras_kill_start:\n"
    "\tmov r2, r2\n"
    "\tswi 37\n"
    "\tmov r2, r2\n"
    "\t.global ras_kill_end\nras_kill_end:\n"
    "\t.global ras_kill_after\nras_kill_after:\n"
    "\tpop {r4, pc}\n"
    // fork; the child sends itself sig with its sp on an unmapped page and
    // exits 77 should it survive; the parent gets the child's pid.
    "\t.balign 4\n\t.global fork_bad_stack_kill\n\t.type fork_bad_stack_kill, %function\n"
    "fork_bad_stack_kill:\n"
    "\tpush {r4, lr}\n"
    "\tmov r4, r0\n"
    "\tswi 2\n"
    "\tbcs 2f\n"
    "\tteq r0, #0\n"
    "\tbne 2f\n"
    "\tswi 20\n"
    "\tmov r1, r4\n"
    "\tmov sp, #0x1000\n"
    "\tswi 37\n"
    "\tmov r0, #77\n"
    "\tswi 1\n"
    "2:\n"
    "\tpop {r4, pc}\n");

static int my_pid;
static uint32_t blocked_at_raise;
static int handled[32];
static uint32_t nested_sp, outer_sp;
static uint32_t outer_flags, nested_flags;
static int onstack_inside;
static uint32_t ras_seen_pc;
static uint8_t altstack[16384] __attribute__((aligned(8)));

static uint32_t current_mask(void) {
    uint32_t m[4];
    CHECK(__sigprocmask14(SIG_BLOCK_H, NULL, m) == 0);
    return m[0];
}

static void install(int sig, int flags) {
    struct sigaction_u sa;
    memset(&sa, 0, sizeof(sa));
    sa.handler = (uint32_t)(uintptr_t)handler_entry;
    sa.flags = flags;
    CHECK(__sigaction_sigtramp(sig, &sa, NULL, trampoline, 2) == 0);
}

// The first delivery: the registers at entry, the information and the
// context.
static void check_usr1(const uint32_t* e, const uint32_t* si, const struct ucontext_u* uc) {
    const uint32_t sp = e[4];
    CHECK(e[0] == SIGUSR1_N);
    CHECK(e[1] == sp);
    CHECK(e[2] == sp + 128);
    CHECK(e[3] == e[2]);
    CHECK(e[5] == (uint32_t)(uintptr_t)trampoline);
    CHECK(sp == ((raise_sp - 528) & ~7u));
    CHECK((void*)uc == (void*)(uintptr_t)e[2]);
    // Information: number, code SI_USER, errno 0, the sender; zeros to 128.
    CHECK(si[0] == SIGUSR1_N && si[1] == 0 && si[2] == 0);
    CHECK((int)si[3] == my_pid);
    CHECK((int)si[4] == getuid_with_euid());
    for (int i = 5; i < 32; i++) CHECK(si[i] == 0);
    // Context: flags, link, the mask to restore, no stack.
    CHECK(uc->flags == (UC_SIGMASK | UC_CPU | UC_TLSBASE | UC_CLRSTACK));
    CHECK(uc->link == 0);
    CHECK(uc->mask[0] == blocked_at_raise && uc->mask[1] == 0 && uc->mask[2] == 0 && uc->mask[3] == 0);
    CHECK(uc->stack.sp == 0 && uc->stack.size == 0 && uc->stack.flags == 0);
    // The interrupted registers, kill's result already in r0/r1 and C clear.
    CHECK(uc->gregs[0] == 0 && uc->gregs[1] == 0);
    for (int i = 2; i <= 12; i++) CHECK(uc->gregs[i] == 0x01010101u * (uint32_t)i);
    CHECK(uc->gregs[R_SP] == raise_sp);
    CHECK(uc->gregs[R_LR] == 0x0e0e0e0e);
    CHECK(uc->gregs[R_PC] == (uint32_t)(uintptr_t)raise_ret);
    CHECK(uc->gregs[R_CPSR] == 0xd0000010);
    CHECK(uc->tlsbase == 0x7e57c0de);
    // The handler runs with its own signal blocked as well.
    CHECK(current_mask() == (blocked_at_raise | BIT(SIGUSR1_N)));
}

void handler_c(int sig, uint32_t* si, struct ucontext_u* uc) {
    uint32_t e[6];
    memcpy(e, entry_regs, sizeof(e));
    if (sig > 0 && sig < 32) handled[sig]++;
    switch (sig) {
        case SIGUSR1_N:
            check_usr1(e, si, uc);
            break;
        case SIGUSR2_N: {
            outer_sp = e[4];
            outer_flags = uc->flags;
            struct stack_u now;
            CHECK(__sigaltstack14(NULL, &now) == 0);
            onstack_inside = now.flags & SS_ONSTACK_F;
            CHECK(kill(my_pid, SIGINFO_N) == 0);
            break;
        }
        case SIGINFO_N:
            nested_sp = e[4];
            nested_flags = uc->flags;
            break;
        case SIGALRM_N:
            ras_seen_pc = uc->gregs[R_PC];
            uc->gregs[R_PC] = (uint32_t)(uintptr_t)ras_kill_after;
            break;
        default:
            CHECK(!"unexpected signal");
    }
}

static void frame_and_return(void) {
    CHECK(_lwp_setprivate((void*)0x7e57c0de) == 0);
    install(SIGUSR1_N, 0);
    uint32_t set[4] = {BIT(SIGUSR2_N), 0, 0, 0};
    CHECK(__sigprocmask14(SIG_SETMASK_H, set, NULL) == 0);
    blocked_at_raise = BIT(SIGUSR2_N);
    raise_with_regs(my_pid, SIGUSR1_N);
    CHECK(handled[SIGUSR1_N] == 1);
    // Back through the trampoline: as kill left them, flags included.
    CHECK(after_regs[0] == 0 && after_regs[1] == 0);
    for (int i = 2; i <= 12; i++) CHECK(after_regs[i] == 0x01010101u * (uint32_t)i);
    CHECK(after_regs[13] == raise_sp);
    CHECK(after_regs[14] == 0x0e0e0e0e);
    CHECK((after_regs[15] & 0xf00000ff) == 0xd0000010);
    CHECK(current_mask() == BIT(SIGUSR2_N));
    set[0] = 0;
    CHECK(__sigprocmask14(SIG_SETMASK_H, set, NULL) == 0);
}

static void alternate_stack(void) {
    struct stack_u ss = {(uint32_t)(uintptr_t)altstack, sizeof(altstack), 0};
    CHECK(__sigaltstack14(&ss, NULL) == 0);
    install(SIGUSR2_N, SA_ONSTACK_F);
    install(SIGINFO_N, SA_ONSTACK_F);
    CHECK(kill(my_pid, SIGUSR2_N) == 0);
    CHECK(handled[SIGUSR2_N] == 1 && handled[SIGINFO_N] == 1);
    const uint32_t top = (uint32_t)(uintptr_t)altstack + sizeof(altstack);
    CHECK(outer_sp == ((top - 528) & ~7u));
    CHECK((outer_flags & (UC_SETSTACK | UC_CLRSTACK)) == UC_CLRSTACK);
    CHECK(onstack_inside);
    // Already on it: below the current sp, still on the alternate stack.
    CHECK(nested_sp < outer_sp && nested_sp >= (uint32_t)(uintptr_t)altstack);
    CHECK((nested_flags & (UC_SETSTACK | UC_CLRSTACK)) == UC_SETSTACK);
    struct stack_u now;
    CHECK(__sigaltstack14(NULL, &now) == 0);
    CHECK((now.flags & SS_ONSTACK_F) == 0);
}

static void bad_stack(void) {
    install(SIGUSR1_N, 0);
    const int pid = fork_bad_stack_kill(SIGUSR1_N);
    CHECK(pid > 0);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    printf("sig_frame: bad stack child status 0x%x\n", status);
    CHECK((status & 0x7f) == SIGILL_N);
}

static void restartable_sequence(void) {
    const size_t len = (size_t)(ras_kill_end - ras_kill_start);
    CHECK(rasctl(ras_kill_start, len, 0) == 0);
    install(SIGALRM_N, 0);
    ras_kill(my_pid, SIGALRM_N);
    CHECK(handled[SIGALRM_N] == 1);
    CHECK(ras_seen_pc == (uint32_t)(uintptr_t)ras_kill_start);
    CHECK(rasctl(ras_kill_start, len, 1) == 0);
}

static void context_cpsr(void) {
    static struct ucontext_u uc;
    static volatile int resumed;
    resumed = 0;
    memset(&uc, 0, sizeof(uc));
    CHECK(getcontext(&uc) == 0 || resumed);
    if (!resumed) {
        resumed = 1;
        CHECK((uc.flags & UC_CPU) != 0);
        CHECK((uc.gregs[R_CPSR] & 0x1f) == 0x10);
        static struct ucontext_u bad;
        const uint32_t refused[] = {0x13, 0x1f, 0x90, 0x50};
        for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
            bad = uc;
            bad.gregs[R_CPSR] = (uc.gregs[R_CPSR] & ~0xffu) | refused[i];
            errno = 0;
            CHECK(setcontext(&bad) == -1 && errno == EINVAL);
        }
        // Accepted: resumes after getcontext above (this core stays in ARM
        // state); carry clear so the stub returns normally.
        uc.gregs[R_CPSR] = (uc.gregs[R_CPSR] & ~0x20000000u) | 0x20;
        setcontext(&uc);
        CHECK(!"setcontext with a Thumb-bit cpsr returned");
    }
    CHECK(resumed == 1);
}

int main(void) {
    my_pid = getpid_with_ppid();
    frame_and_return();
    alternate_stack();
    bad_stack();
    restartable_sequence();
    context_cpsr();
    printf("sig_frame: %d failures\n", failures);
    exit(failures);
}
