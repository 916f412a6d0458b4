// The signal, context, thread, time, limit and wait calls of sorvik32
// programs on one hand-made process.  "User" memory is mapped below 4 GiB
// so that a program's 32-bit addresses reach it; addresses below 4096
// fault.  The bodies the wrappers hand over to are wrapped at link time
// where a test must see what was passed or script what comes back, and
// every user copy is recorded, so a test sees how many bytes move.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/sorvik32_resource.h"
#include "compat/sorvik32/sorvik32_sig.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "compat/sorvik32/sorvik32_time.h"
#include "kern/tests/sys_sig_test_support.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/syscallargs_lwp.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/timevar.h"
#include "sys/timex.h"
#include "sys/wait.h"
#include "uvm/uvm_map.h"

namespace {

// The address is nonzero on purpose: several wrappers skip a null pointer, so only a nonzero
// address that faults can show that a copy was really tried and that its EFAULT comes back.
constexpr uint32_t kBad = 16;  // faults
// This is 0x80000005, or 2147483653. A record that keeps 64-bit seconds returns it unchanged. One
// that keeps the low word and sign-extends it returns -2147483643, and one that zero-extended the
// low word would return the same number as the 64-bit record. Tests tell the record forms apart by
// these results.
constexpr int64_t kPast2038 = (int64_t{1} << 31) + 5;

// ---- User memory below 4 GiB.
struct umem {
    // It stays null when the mapping fails. SetUp then stops the test before alloc can hand out an
    // address built on a null base.
    uint8_t* base = nullptr;
    size_t used = 0;
    static constexpr size_t kSize = 1 << 16;
    umem() {
        // MAP_32BIT makes the kernel choose a low address, so the cast to uint32_t in alloc drops
        // no bits and at can turn the number back into the same pointer. An ordinary mapping on a
        // 64-bit host would usually lie far above 4 GiB.
        void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p != MAP_FAILED) base = static_cast<uint8_t*>(p);
    }
    // n bytes filled with fill; the address a program would pass.
    uint32_t alloc(size_t n, uint8_t fill = 0xee) {
        // Rounds up to the next multiple of 8, so each block starts aligned for a native record:
        // after a 12-byte block, used goes from 12 to 16. The blocks of one test together have to
        // fit in kSize, since used only grows until SetUp winds it back to 0.
        used = (used + 7) & ~size_t{7};
        uint8_t* p = base + used;
        used += n;
        memset(p, fill, n);
        return (uint32_t)(uintptr_t)p;
    }
    // Places a record in user memory as the program would have laid it out and returns its
    // address. It writes with memcpy and not copyout, so preparing an argument adds nothing to the
    // recorded copies.
    template <typename T>
    uint32_t put(const T& v) {
        const uint32_t a = alloc(sizeof v);
        memcpy(at<void>(a), &v, sizeof v);
        return a;
    }
    // The reverse of the cast in alloc. The tests also use it to form a faulting pointer from
    // kBad, which is handed to the code under test and not dereferenced here.
    template <typename T>
    static T* at(uint32_t a) {
        return reinterpret_cast<T*>((uintptr_t)a);
    }
} user;

// ---- Every copy between user and kernel memory, while armed.
struct copy_rec {
    // The direction as seen from the kernel: true for copyin, false for copyout.
    bool in;
    uint32_t uaddr;
    size_t len;
    // Lets a whole vector of records be compared in one EXPECT_EQ, which checks the number of
    // copies, their order, their addresses and their lengths together.
    bool operator==(const copy_rec&) const = default;
};
// True only between a fixture's SetUp and TearDown, so copies made while the base fixture is built
// or torn down stay out of the list.
bool copies_armed;
// Kept in call order. The order matters to several tests, for example the one that expects the
// usage record to go out before the wait status.
std::vector<copy_rec> copies;

// ---- Doubles.
struct {
    // The pattern for the doubles that have this flag: while it is false the wrapper calls the
    // real function, and a test that sets it gets scripted results. Assigning {} in TearDown
    // brings back the initialisers, and with them the false.
    bool armed = false;
    struct timespec ts = {};
    struct timeval tv = {};
} clock_double;

struct {
    bool armed = false;
    // The ids and flags start at -1 because 0 is a value a caller may well pass. A test that
    // expects flags of 0 would otherwise pass even if the call had not been made.
    int calls = 0, clock_id = -1, flags = -1, error = 0;
    struct timespec rqt = {}, rmt = {};
    bool had_rmt = false;
} sleep_double;

struct {
    bool armed = false;
    struct itimerval itv = {};
    int sets = 0;
    struct itimerval set = {};
} itimer_double;

struct {
    bool armed = false;
    struct ntptimeval ntv = {};
} ntp_double;

struct {
    bool armed = false;
    int calls = 0, which = -1, error = 0;
    struct rlimit rl = {};
} rlimit_double;

struct {
    bool armed = false;
    int calls = 0, error = 0, pid = 0, status = 0, options = 0;
    bool asked_ru = false;
    struct rusage ru = {};
} wait_double;

struct {
    bool armed = false;
    struct rusage ru = {};
} rusage_double;

struct {
    bool armed = false;
    int calls = 0, error = 0;
    unsigned long flags = 0;
    // A byte copy and not a pointer, because the double frees the context on success. The test
    // looks at the bytes after the call has returned.
    uint8_t uc[sizeof(ucontext_t)] = {};
} create_double;

struct {
    bool armed = false;
    int unpark_error = 0, parks = 0, clock_id = -1, flags = -1;
    // The thread ids in the order they were asked for. An empty list after a park shows that the
    // wrapper did not try to unpark anyone.
    std::vector<int32_t> unparked;
    bool had_ts = false;
    struct timespec ts = {};
    const void* hint = nullptr;
} park_double;

struct {
    bool armed = false;
    vaddr_t va = 0;
} ctl_double;

struct {
    // There is no armed flag here: the wrapper counts the call in every test and does not go on to
    // the real function.
    int privatised = 0;
} lim_double;

struct {
    bool armed = false;
    int sets = 0, gets = 0, error = 0, flags = -1;
    bool had_old = false;
    struct itimerspec value = {}, old = {};
} ptimer_double;

struct {
    bool armed = false;
    int calls = 0, clock_id = -1;
    // The check field joins two facts for settimeofday1, the caller's check argument and a time
    // that is already in kernel memory. For clock_settime1 it is the check argument alone.
    bool had_tv = false, had_tz = false, check = false;
    struct timeval tv = {};
    struct timespec ts = {};
} settime_double;

// The machine layer as it is: the whole 360-byte machine context.
struct {
    // The cpu_ functions that use this record are defined below and not wrapped, so it needs no
    // armed flag. With both errors at 0 the machine layer accepts any context.
    int gets = 0, sets = 0, set_error = 0, validate_error = 0;
    uint32_t set_flags = 0;
    uint8_t set_mc[sizeof(mcontext_t)] = {};
} machine;

}  // namespace

extern "C" {
// With the linker's wrap option, a call to copyin from another object arrives at __wrap_copyin,
// while __real_copyin names the original. The link depends on these exact symbol names, hence the
// extern "C" around the whole group. A new wrapper also needs its own option on the link line, or
// calls go straight to the real function.
int __real_copyin(const void* uaddr, void* kaddr, size_t len);
int __wrap_copyin(const void* uaddr, void* kaddr, size_t len) {
    // Recorded before the copy is tried, so a copy that faults is in the list as well. An empty
    // list therefore means that no copy was attempted, not merely that none succeeded.
    if (copies_armed) copies.push_back({true, (uint32_t)(uintptr_t)uaddr, len});
    return __real_copyin(uaddr, kaddr, len);
}
int __real_copyout(const void* kaddr, void* uaddr, size_t len);
int __wrap_copyout(const void* kaddr, void* uaddr, size_t len) {
    // The recorded address is always the user one, which for copyout is the destination. This is
    // what lets tests compare it with the number alloc returned.
    if (copies_armed) copies.push_back({false, (uint32_t)(uintptr_t)uaddr, len});
    return __real_copyout(kaddr, uaddr, len);
}

int __real_clock_gettime1(int clock_id, struct timespec* ts);
int __wrap_clock_gettime1(int clock_id, struct timespec* ts) {
    // The clock id is ignored while armed, so a test that leaves it unset still gets the scripted
    // time.
    if (!clock_double.armed) return __real_clock_gettime1(clock_id, ts);
    *ts = clock_double.ts;
    return 0;
}
void __real_microtime(struct timeval* tv);
void __wrap_microtime(struct timeval* tv) {
    if (!clock_double.armed) return __real_microtime(tv);
    *tv = clock_double.tv;
}
int __real_nanosleep1(struct lwp* l, int clock_id, int flags, struct timespec* rqt, struct timespec* rmt);
// The remainder is filled in whatever error is scripted. Whether it reaches the program is then
// the decision of the calling wrapper alone, which is how a test can see that EINVAL leaves the
// remainder unwritten and EINTR does not.
int __wrap_nanosleep1(struct lwp* l, int clock_id, int flags, struct timespec* rqt, struct timespec* rmt) {
    if (!sleep_double.armed) return __real_nanosleep1(l, clock_id, flags, rqt, rmt);
    sleep_double.calls++;
    sleep_double.clock_id = clock_id;
    sleep_double.flags = flags;
    sleep_double.rqt = *rqt;
    sleep_double.had_rmt = rmt != nullptr;
    if (rmt != nullptr) *rmt = sleep_double.rmt;
    return sleep_double.error;
}
int __real_dogetitimer(struct proc* p, int which, struct itimerval* itv);
// Returns the same value for each timer index, so the tests that use it check how a record is
// converted and not which timer was read.
int __wrap_dogetitimer(struct proc* p, int which, struct itimerval* itv) {
    if (!itimer_double.armed) return __real_dogetitimer(p, which, itv);
    *itv = itimer_double.itv;
    return 0;
}
int __real_dosetitimer(struct proc* p, int which, struct itimerval* itv);
// The count matters as much as the value: a call that only asks for the old value must leave sets
// unchanged.
int __wrap_dosetitimer(struct proc* p, int which, struct itimerval* itv) {
    if (!itimer_double.armed) return __real_dosetitimer(p, which, itv);
    itimer_double.sets++;
    itimer_double.set = *itv;
    return 0;
}
void __real_ntp_gettime(struct ntptimeval* ntv);
void __wrap_ntp_gettime(struct ntptimeval* ntv) {
    if (!ntp_double.armed) return __real_ntp_gettime(ntv);
    *ntv = ntp_double.ntv;
}
int __real_dosetrlimit(struct lwp* l, struct proc* p, int which, struct rlimit* limp);
int __wrap_dosetrlimit(struct lwp* l, struct proc* p, int which, struct rlimit* limp) {
    if (!rlimit_double.armed) return __real_dosetrlimit(l, p, which, limp);
    rlimit_double.calls++;
    rlimit_double.which = which;
    rlimit_double.rl = *limp;
    return rlimit_double.error;
}
int __real_do_sys_wait(int* pid, int* status, int options, struct rusage* ru);
// The pid, status and usage are handed back even when an error is scripted. The caller has to look
// at the error and at a pid of 0 by itself before it writes anything to the program.
int __wrap_do_sys_wait(int* pid, int* status, int options, struct rusage* ru) {
    if (!wait_double.armed) return __real_do_sys_wait(pid, status, options, ru);
    wait_double.calls++;
    wait_double.options = options;
    wait_double.asked_ru = ru != nullptr;
    *pid = wait_double.pid;
    *status = wait_double.status;
    if (ru != nullptr) *ru = wait_double.ru;
    return wait_double.error;
}
int __real_getrusage1(struct proc* p, int who, struct rusage* ru);
int __wrap_getrusage1(struct proc* p, int who, struct rusage* ru) {
    if (!rusage_double.armed) return __real_getrusage1(p, who, ru);
    *ru = rusage_double.ru;
    return 0;
}
int __real_do_lwp_create(struct lwp* l, void* uc, unsigned long flags, int32_t* new_lwp);
// Mirrors who owns the context. On success the callee has taken it and frees it; on an error it
// returns before the free, so the caller still owns it and must free it. Changing either side
// alone would show up as a leak or a double free under the sanitizer.
int __wrap_do_lwp_create(struct lwp* l, void* uc, unsigned long flags, int32_t* new_lwp) {
    if (!create_double.armed) return __real_do_lwp_create(l, uc, flags, new_lwp);
    create_double.calls++;
    create_double.flags = flags;
    // Copied at the full native size, so the test can also look at the bytes behind the part that
    // the program supplied.
    memcpy(create_double.uc, uc, sizeof create_double.uc);
    if (create_double.error != 0) return create_double.error;
    // The new thread's start frees the context.
    kmem_free(uc, sizeof(ucontext_t));
    *new_lwp = 9;
    return 0;
}
int __real_lwp_unpark(int32_t lid, const void* hint);
// A scripted error such as ESRCH goes straight back, and the call is logged either way, so a test
// can tell an unpark that failed from one that was not attempted.
int __wrap_lwp_unpark(int32_t lid, const void* hint) {
    if (!park_double.armed) return __real_lwp_unpark(lid, hint);
    park_double.unparked.push_back(lid);
    return park_double.unpark_error;
}
int __real_lwp_park(int clock_id, int flags, struct timespec* ts, const void* hint);
// The result is always ETIMEDOUT, so a wrapper that returns it must have reached the park and
// passed its result through. A 0 or an EFAULT cannot come from here.
int __wrap_lwp_park(int clock_id, int flags, struct timespec* ts, const void* hint) {
    if (!park_double.armed) return __real_lwp_park(clock_id, flags, ts, hint);
    park_double.parks++;
    park_double.clock_id = clock_id;
    park_double.flags = flags;
    // Kept apart from ts because a later call with a null time leaves the earlier ts in place.
    // Only had_ts tells what the last call passed.
    park_double.had_ts = ts != nullptr;
    if (ts != nullptr) park_double.ts = *ts;
    park_double.hint = hint;
    return ETIMEDOUT;
}
int __real_lwp_ctl_alloc(vaddr_t* uaddr);
int __wrap_lwp_ctl_alloc(vaddr_t* uaddr) {
    if (!ctl_double.armed) return __real_lwp_ctl_alloc(uaddr);
    *uaddr = ctl_double.va;
    return 0;
}
int __real_dotimer_settime(int timerid, struct itimerspec* value, struct itimerspec* ovalue, int flags,
                           struct proc* p);
// The old value is filled in even when an error is scripted, so the test can show that the calling
// wrapper keeps it from the program after a failed set.
int __wrap_dotimer_settime(int timerid, struct itimerspec* value, struct itimerspec* ovalue, int flags,
                           struct proc* p) {
    if (!ptimer_double.armed) return __real_dotimer_settime(timerid, value, ovalue, flags, p);
    ptimer_double.sets++;
    ptimer_double.value = *value;
    ptimer_double.flags = flags;
    ptimer_double.had_old = ovalue != nullptr;
    if (ovalue != nullptr) *ovalue = ptimer_double.old;
    return ptimer_double.error;
}
int __real_dotimer_gettime(int timerid, struct proc* p, struct itimerspec* its);
int __wrap_dotimer_gettime(int timerid, struct proc* p, struct itimerspec* its) {
    if (!ptimer_double.armed) return __real_dotimer_gettime(timerid, p, its);
    ptimer_double.gets++;
    *its = ptimer_double.old;
    return ptimer_double.error;
}
int __real_settimeofday1(const struct timeval* tv, bool from_user, const void* tzp, struct lwp* l, bool check);
// Records whether a time and a zone were passed as well as the time itself, since a call with only
// a zone must still arrive here with a null time.
int __wrap_settimeofday1(const struct timeval* tv, bool from_user, const void* tzp, struct lwp* l, bool check) {
    if (!settime_double.armed) return __real_settimeofday1(tv, from_user, tzp, l, check);
    settime_double.calls++;
    settime_double.had_tv = tv != nullptr;
    if (tv != nullptr) settime_double.tv = *tv;
    settime_double.had_tz = tzp != nullptr;
    // True only if the caller asked for the check and also said that tv points to kernel memory. A
    // wrapper that has converted the record itself must pass from_user as false, because its
    // converted copy is no longer a user address.
    settime_double.check = check && !from_user;
    return 0;
}
int __real_clock_settime1(struct proc* p, int clock_id, const struct timespec* ts, bool check);
int __wrap_clock_settime1(struct proc* p, int clock_id, const struct timespec* ts, bool check) {
    if (!settime_double.armed) return __real_clock_settime1(p, clock_id, ts, check);
    settime_double.calls++;
    settime_double.clock_id = clock_id;
    settime_double.ts = *ts;
    settime_double.check = check;
    return 0;
}
void __real_lim_privatise(struct proc* p);
// The real function is left out so that the process keeps pointing at the fixture's lim_. Limits
// that the caller changes afterwards land there, where the test can read them.
void __wrap_lim_privatise(struct proc*) { lim_double.privatised++; }

// Writes the whole native machine context, whatever room the program's record has. A caller has to
// give it a native-sized buffer and cut the result down afterwards. The flag is or-ed in, so bits
// that the caller has already set survive.
void cpu_getmcontext(struct lwp*, mcontext_t* mcp, uint32_t* flags) {
    machine.gets++;
    memset(mcp, 0x5a, sizeof *mcp);
    *flags |= _UC_CPU;
}
// The arguments are saved before the scripted error is returned, so a refused context is counted
// and kept like an accepted one.
int cpu_setmcontext(struct lwp*, const mcontext_t* mcp, uint32_t flags) {
    machine.sets++;
    machine.set_flags = flags;
    memcpy(machine.set_mc, mcp, sizeof machine.set_mc);
    return machine.set_error;
}
int cpu_mcontext_validate(struct lwp*, const mcontext_t*) { return machine.validate_error; }
}

namespace {

using namespace sys_sig_test;

// Holds one system call's argument record, zeroed, so an argument that a test does not set reads
// as 0 or as a null pointer. The arrow operator reaches the fields for filling in, and &a.a gives
// the record itself to the wrapper.
template <typename A>
struct args {
    A a = {};
    A* operator->() { return &a; }
};

// The fixture that the test classes below share: one process and thread from SigCalls, fresh
// limits and address space for each test, and doubles that start disarmed. The derived classes are
// empty and serve to group the test names.
class Sorvik32 : public SigCalls {
protected:
    void SetUp() override {
        SigCalls::SetUp();
        // A system request nobody allows is refused; root is allowed.
        kauth_test::models_up();
        // A fatal failure in SetUp makes gtest skip the test body but still run TearDown. No test
        // therefore writes through a null base, and the doubles are reset all the same.
        ASSERT_NE(user.base, nullptr) << "no memory below 4 GiB";
        // The user memory is one mapping for the whole run, so each test starts again at its
        // beginning. Bytes from earlier tests may remain there, which is harmless because alloc
        // fills every block it hands out.
        user.used = 0;
        copies.clear();
        copies_armed = true;
        p_.p_flag |= PK_32;
        // Counted in pages. The getcontext test expects the stack size to come from it: 8 pages of
        // 4096 bytes make 32768.
        vm_.vm_ssize = 8;
        p_.p_vmspace = &vm_;
        // With no finite limit to begin with, a limit that a test sees lowered was lowered by the
        // call it made or set by the test itself.
        for (auto& rl : lim_.pl_rlimit) rl = {RLIM_INFINITY, RLIM_INFINITY};
        p_.p_limit = &lim_;
    }
    // The order matters: recording stops first, then each double goes back to its disarmed state,
    // and only then does the base fixture clean up. Its cleanup thus reaches the real functions,
    // not scripted ones. A new double must be added to this list, or its state leaks into the next
    // test.
    void TearDown() override {
        copies_armed = false;
        clock_double = {};
        sleep_double = {};
        itimer_double = {};
        ntp_double = {};
        rlimit_double = {};
        wait_double = {};
        rusage_double = {};
        create_double = {};
        park_double = {};
        ctl_double = {};
        lim_double = {};
        ptimer_double = {};
        settime_double = {};
        machine = {};
        SigCalls::TearDown();
    }
    // Returns the copies since the last call and leaves the list empty. Tests also call it and
    // drop the result just before a step, so that the next comparison covers that step alone.
    std::vector<copy_rec> take_copies() {
        std::vector<copy_rec> v;
        v.swap(copies);
        return v;
    }

    struct vmspace vm_ = {};
    struct plimit lim_ = {};
    // The two result words of a system call. Tests that check a result set the first word to -1
    // beforehand where a stale value could pass for a good one.
    register_t rv_[2] = {};
};

// ==== Signals and contexts.

class sig : public Sorvik32 {};

// Each signal fills only its own reason words; the rest of the 128 bytes
// is zero whatever the native record carried.
TEST_F(sig, info_carries_the_reason_words_of_its_signal_only) {
    // Each row gives a signal and the words a program must see. Signal 33 shows the rule best: it
    // takes the last branch below, which fills in sender 4242, user 1000 and value 0x77, yet all
    // its expected words are 0. Signal 0 gets the same native record and may keep only the 0x77.
    struct {
        int signo;
        uint32_t w[SORVIK32_SIGINFO_WORDS];
    } cases[] = {
        {4, {0x1234, 7, 0, 0, 0}},          // fault address and trap
        {11, {0x1234, 7, 0, 0, 0}},
        {23, {0x55, 3, 0, 0, 0}},           // band and descriptor
        {14, {4242, 1000, 0x77, 0, 0}},     // sender and value
        {26, {4242, 1000, 0x77, 0, 0}},
        {20, {321, 1000, 0x100, 11, 12}},   // child, status, times
        {0, {0, 0, 0x77, 0, 0}},            // the value only
        {33, {0, 0, 0, 0, 0}},              // a real-time signal: nothing
        {28, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        struct _ksiginfo si;
        // Two different fill patterns tell two mistakes apart. A stray 0xa5 in the result was
        // copied from a native field that does not belong to the signal, and a stray 0xcc is a
        // byte the conversion did not write.
        memset(&si, 0xa5, sizeof si);
        si._signo = c.signo;
        si._code = -1;
        si._errno = 5;
        if (c.signo == 4 || c.signo == 11) {
            si._reason._fault._addr = reinterpret_cast<void*>(uintptr_t{0x1234});
            si._reason._fault._trap = 7;
        } else if (c.signo == 23) {
            si._reason._poll._band = 0x55;
            si._reason._poll._fd = 3;
        } else if (c.signo == 20) {
            si._reason._child = {321, 1000, 0x100, 11, 12};
        } else {
            si._reason._rt._pid = 4242;
            si._reason._rt._uid = 1000;
            si._reason._rt._value.sival_int = 0x77;
        }
        // The output starts out dirty because the conversion itself has to clear the record. A
        // caller that copied it out with leftover bytes would pass kernel memory to the program.
        struct sorvik32_siginfo out;
        memset(&out, 0xcc, sizeof out);
        sorvik32_si_to_si32(&out, &si);
        EXPECT_EQ(out.si_signo, c.signo);
        EXPECT_EQ(out.si_code, -1);
        EXPECT_EQ(out.si_errno, 5);
        for (int i = 0; i < SORVIK32_SIGINFO_WORDS; i++) EXPECT_EQ(out.si_reason[i], c.w[i]) << c.signo << " " << i;
        for (uint8_t b : out.si_pad) ASSERT_EQ(b, 0) << c.signo;
    }
}

// A pending signal comes back as 128 bytes in one copy; the 12-byte
// time-outs keep their 64-bit seconds going in and come back with the low
// word sign-extended.
TEST_F(sig, timed_wait_moves_the_32_bit_records) {
    // SIGALRM is signal 14, one of those that carry a sender, so the pid 4242 pended here is
    // expected back in the first reason word.
    pend(&p_, p_sigpend_of(&p_), SIGALRM, SI_USER, 4242);
    const sigset_t want = set_of({SIGALRM});
    const uint32_t uset = user.put(want);
    // The last 8 of these 136 bytes are a guard. They keep the 0xee fill unless more than the
    // 128-byte record is written.
    const uint32_t uinfo = user.alloc(136);
    const struct sorvik32_timespec poll = {0, 0};
    const uint32_t uts = user.put(poll);
    args<sorvik32_____sigtimedwait50_args> a;
    a->set.datum = uset;
    a->info.datum = uinfo;
    a->timeout.datum = uts;
    take_copies();
    ASSERT_EQ(sorvik32_____sigtimedwait50(&l_, &a.a, rv_), 0);
    EXPECT_EQ(rv_[0], SIGALRM);
    const auto* info = umem::at<struct sorvik32_siginfo>(uinfo);
    EXPECT_EQ(info->si_signo, SIGALRM);
    EXPECT_EQ(info->si_reason[0], 4242u);
    EXPECT_EQ(umem::at<uint8_t>(uinfo)[128], 0xee) << "past the record";
    // The order is part of the check: the time-out is read first, then the 16-byte set, and the
    // record goes out once a signal has been taken. No remaining time is written back.
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{true, uts, 12}, {true, uset, 16}, {false, uinfo, 128}}));

    // Nothing pending and no time to wait.
    EXPECT_EQ(sorvik32_____sigtimedwait50(&l_, &a.a, rv_), EAGAIN);
    // The faulting time-out wins over the empty queue: the call gives EFAULT and not the EAGAIN of
    // the call before, since the time is read before the wait.
    a->timeout.datum = kBad;
    EXPECT_EQ(sorvik32_____sigtimedwait50(&l_, &a.a, rv_), EFAULT);

    // More than 32 bits on purpose. If the fetch went through a 32-bit number, 0x100000005 would
    // come out as 5.
    const struct sorvik32_timespec far = {0x100000005LL, 7};
    struct timespec ts = {};
    ASSERT_EQ(sorvik32_sigtimedwait_fetch_timeout(umem::at<void>(user.put(far)), &ts, sizeof ts), 0);
    EXPECT_EQ(ts.tv_sec, 0x100000005LL);
    EXPECT_EQ(ts.tv_nsec, 7);
    const uint32_t uout = user.alloc(12);
    const struct timespec rest = {kPast2038, 9};
    ASSERT_EQ(sorvik32_sigtimedwait_put_timeout(&rest, umem::at<void>(uout), sizeof rest), 0);
    // Coming back, 0x80000005 is cut to 32 bits and sign-extended to -2147483643, so the two
    // directions are not symmetrical. The unary plus makes a plain value of the field: gtest binds
    // references, and a 64-bit field inside a 12-byte record may not be aligned for one.
    EXPECT_EQ(+umem::at<struct sorvik32_timespec>(uout)->tv_sec, (int64_t)(int32_t)kPast2038);
}

// The older action shows and sets the first 32 signals only; its copy
// errors are EFAULT.
TEST_F(sig, older_action_keeps_to_the_first_32_signals) {
    // Signals 33 and 64 are in the installed mask only to see them left out of the 32-bit word.
    ASSERT_EQ(install(SIGUSR1, kHandler, 0, set_of({2, 32, 33, 64})), 0);
    const uint32_t uosa = user.alloc(16);
    args<sorvik32_sigaction_args> a;
    a->signum.datum = SIGUSR1;
    a->osa.datum = uosa;
    ASSERT_EQ(sorvik32_sigaction(&l_, &a.a, rv_), 0);
    const auto* osa = umem::at<struct sorvik32_sigaction13>(uosa);
    EXPECT_EQ(osa->sa_handler, kHandler);
    // Signal n is bit n-1. Signal 2 gives 0x2, signal 32 gives 0x80000000, and SIGUSR1, which is
    // 30 here, gives 0x20000000; together they make 0xa0000002.
    EXPECT_EQ(osa->sa_mask, 0xa0000002u) << "the signal itself is held while it runs";
    EXPECT_EQ(umem::at<uint8_t>(uosa)[12], 0xee);

    // The mask 0x80000001 stands for signals 1 and 32. The expected set also holds SIGUSR1, which
    // the kernel adds to the mask of its own handler.
    const struct sorvik32_sigaction13 nsa = {0x20000, 0x80000001u, 0};
    a->nsa.datum = user.put(nsa);
    a->osa.datum = 0;
    ASSERT_EQ(sorvik32_sigaction(&l_, &a.a, rv_), 0);
    EXPECT_EQ(action(SIGUSR1).sa_handler, 0x20000u);
    EXPECT_EQ(members(action(SIGUSR1).sa_mask), (std::vector<int>{1, SIGUSR1, 32}));

    a->nsa.datum = kBad;
    EXPECT_EQ(sorvik32_sigaction(&l_, &a.a, rv_), EFAULT);
    EXPECT_EQ(action(SIGUSR1).sa_handler, 0x20000u) << "a faulting record changes nothing";
    // Only the old action is asked for now, so the EFAULT must come from writing it and not from
    // reading a new one.
    a->nsa.datum = 0;
    a->osa.datum = kBad;
    EXPECT_EQ(sorvik32_sigaction(&l_, &a.a, rv_), EFAULT);
    // The address for the old action is good again, which leaves the signal number as the only
    // thing that can fail.
    a->signum.datum = 0;
    a->osa.datum = uosa;
    EXPECT_EQ(sorvik32_sigaction(&l_, &a.a, rv_), EINVAL) << "native errors pass through";
}

// getcontext writes 392 bytes in one copy and nothing beyond, though the
// machine layer fills a 360-byte machine context; the stack is the fixed
// one of the process's size off the alternate stack, the alternate stack
// on it.
TEST_F(sig, getcontext_writes_392_bytes_only) {
    // Signal 40 lies outside the first 32, so it survives only if more than one word of the mask
    // is copied. The older action above would drop it.
    sigset_t mask = set_of({3, 40});
    *l_sigmask_of(&l_) = mask;
    // The 8 bytes after the 392-byte record are the guard. The native context is 400 bytes long,
    // so a copy of native length would overwrite exactly these.
    const uint32_t uuc = user.alloc(400);
    args<sorvik32_getcontext_args> a;
    a->ucp.datum = uuc;
    take_copies();
    ASSERT_EQ(sorvik32_getcontext(&l_, &a.a, rv_), 0);
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{false, uuc, 392}}));
    const auto* uc = umem::at<struct sorvik32_ucontext>(uuc);
    EXPECT_EQ(uc->uc_flags, (uint32_t)(_UC_SIGMASK | _UC_STACK | _UC_CPU));
    EXPECT_EQ(members(uc->uc_sigmask), (std::vector<int>{3, 40}));
    EXPECT_EQ(uc->uc_stack.ss_sp, SORVIK32_USRSTACK);
    EXPECT_EQ(uc->uc_stack.ss_size, 8u * 4096);
    EXPECT_EQ(uc->uc_stack.ss_flags, 0);
    EXPECT_EQ(uc->__uc_pad, 0u);
    for (uint8_t b : uc->uc_mcontext) ASSERT_EQ(b, 0x5a);
    for (int i = 392; i < 400; i++) EXPECT_EQ(umem::at<uint8_t>(uuc)[i], 0xee) << i;

    // Marks the thread as running on an alternate stack, so the second call must report this base
    // and size in place of the fixed user stack.
    l_.l_sigstk.ss_sp = reinterpret_cast<decltype(l_.l_sigstk.ss_sp)>(uintptr_t{0x30000});
    l_.l_sigstk.ss_size = 0x4000;
    l_.l_sigstk.ss_flags = SS_ONSTACK;
    ASSERT_EQ(sorvik32_getcontext(&l_, &a.a, rv_), 0);
    EXPECT_EQ(uc->uc_stack.ss_sp, 0x30000u);
    EXPECT_EQ(uc->uc_stack.ss_size, 0x4000u);
    EXPECT_EQ(uc->uc_stack.ss_flags, SS_ONSTACK);

    a->ucp.datum = kBad;
    EXPECT_EQ(sorvik32_getcontext(&l_, &a.a, rv_), EFAULT);
}

// setcontext reads 392 bytes in one copy, hands the machine layer a whole
// machine context whose last 8 bytes are zero, sets mask, link and stack
// mark, and ends with the just-return code; a context without registers
// is refused before anything changes.
TEST_F(sig, setcontext_reads_392_bytes_and_returns_just_return) {
    // The fill doubles as the register contents: all bytes start as 0x5a, and only the fields set
    // below differ. The machine context therefore reaches the double as a run of 0x5a that can be
    // checked byte by byte.
    const uint32_t uuc = user.alloc(392, 0x5a);
    auto* uc = umem::at<struct sorvik32_ucontext>(uuc);
    uc->uc_flags = _UC_SIGMASK | _UC_STACK | _UC_CPU;
    uc->uc_link = 0x44000;
    uc->uc_sigmask = set_of({5, 33});
    uc->uc_stack = {0, 0, SS_ONSTACK};
    args<sorvik32_setcontext_args> a;
    a->ucp.datum = uuc;
    take_copies();
    // Success is EJUSTRETURN and not 0. The call has just replaced the thread's registers, and
    // this code tells the system call return path to leave them as they are; a 0 would let it
    // store a result over them.
    EXPECT_EQ(sorvik32_setcontext(&l_, &a.a, rv_), EJUSTRETURN);
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{true, uuc, 392}}));
    ASSERT_EQ(machine.sets, 1);
    for (size_t i = 0; i < SORVIK32_MCONTEXT_SIZE; i++) ASSERT_EQ(machine.set_mc[i], 0x5a) << i;
    // The program's record has no room for the last 8 bytes of the native machine context. They
    // must be zero, or the machine layer would be handed whatever the kernel's buffer held before.
    for (size_t i = SORVIK32_MCONTEXT_SIZE; i < sizeof(mcontext_t); i++) EXPECT_EQ(machine.set_mc[i], 0) << i;
    EXPECT_EQ(members(*l_sigmask_of(&l_)), (std::vector<int>{5, 33}));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l_.l_ctxlink), 0x44000u);
    EXPECT_NE(l_.l_sigstk.ss_flags & SS_ONSTACK, 0);

    // The record still asks for a new mask, {6}, but lacks _UC_CPU. That the mask stays {5, 33}
    // shows the missing registers are noticed before the mask is applied.
    uc->uc_flags = _UC_SIGMASK;
    uc->uc_sigmask = set_of({6});
    EXPECT_EQ(sorvik32_setcontext(&l_, &a.a, rv_), EINVAL);
    EXPECT_EQ(machine.sets, 1);
    EXPECT_EQ(members(*l_sigmask_of(&l_)), (std::vector<int>{5, 33}));

    // The registers are now present and the double refuses them, so this EINVAL has a different
    // source from the one above.
    uc->uc_flags = _UC_CPU;
    machine.set_error = EINVAL;
    EXPECT_EQ(sorvik32_setcontext(&l_, &a.a, rv_), EINVAL) << "the machine layer's refusal";
    a->ucp.datum = kBad;
    EXPECT_EQ(sorvik32_setcontext(&l_, &a.a, rv_), EFAULT);
}

// The alternate-stack record is the native one, copied both ways; the
// native refusals pass through and a faulting record changes nothing.
TEST_F(sig, sigaltstack_both_ways) {
    const struct sorvik32_sigaltstack ss = {0x30000, MINSIGSTKSZ * 2, 0};
    // The old record takes 12 bytes, and the rest of the 16 is a guard.
    const uint32_t uss = user.put(ss), uold = user.alloc(16);
    args<sorvik32___sigaltstack14_args> a;
    a->nss.datum = uss;
    ASSERT_EQ(sorvik32___sigaltstack14(&l_, &a.a, rv_), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l_.l_sigstk.ss_sp), 0x30000u);
    EXPECT_EQ(l_.l_sigstk.ss_size, (size_t)MINSIGSTKSZ * 2);
    a->nss.datum = 0;
    a->oss.datum = uold;
    take_copies();
    ASSERT_EQ(sorvik32___sigaltstack14(&l_, &a.a, rv_), 0);
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{false, uold, 12}}));
    EXPECT_EQ(umem::at<struct sorvik32_sigaltstack>(uold)->ss_sp, 0x30000u);
    EXPECT_EQ(umem::at<struct sorvik32_sigaltstack>(uold)->ss_size, (uint32_t)MINSIGSTKSZ * 2);
    EXPECT_EQ(umem::at<uint8_t>(uold)[12], 0xee);

    // A stack of 16 bytes is below the minimum and is refused with ENOMEM. The last check of the
    // test shows that neither this nor the faulting address replaced the stack at 0x30000.
    const struct sorvik32_sigaltstack tiny = {0x50000, 16, 0};
    a->nss.datum = user.put(tiny);
    EXPECT_EQ(sorvik32___sigaltstack14(&l_, &a.a, rv_), ENOMEM);
    a->nss.datum = kBad;
    EXPECT_EQ(sorvik32___sigaltstack14(&l_, &a.a, rv_), EFAULT);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l_.l_sigstk.ss_sp), 0x30000u);
}

// ==== Threads.

class lwps : public Sorvik32 {};

// A new thread gets a zeroed 400-byte context with the program's 392
// bytes in front; without registers, or with registers the machine layer
// refuses, nothing is created.  Every path frees the context once (the
// sanitizer's leak check).
TEST_F(lwps, create_hands_over_a_zeroed_whole_context) {
    create_double.armed = true;
    // The 0x77 fill marks the program's bytes. The flags word then overwrites the first 4, which
    // is why the comparison below starts at 4 and not at 0.
    const uint32_t uuc = user.alloc(392, 0x77);
    umem::at<struct sorvik32_ucontext>(uuc)->uc_flags = _UC_CPU;
    const uint32_t uid = user.alloc(8);
    args<sorvik32__lwp_create_args> a;
    a->ucp.datum = uuc;
    a->flags.datum = 0x40;
    a->new_lwp.datum = uid;
    take_copies();
    ASSERT_EQ(sorvik32__lwp_create(&l_, &a.a, rv_), 0);
    // One copy in for the context and one of 4 bytes out for the new thread's id, in that order,
    // since the id is known only after the creation.
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{true, uuc, 392}, {false, uid, 4}}));
    EXPECT_EQ(create_double.flags, 0x40u);
    for (int i = 4; i < 392; i++) ASSERT_EQ(create_double.uc[i], 0x77) << i;
    // These bytes exist only in the native context. A zeroed allocation is what makes them 0; an
    // allocation with old contents would pass those on to the new thread.
    for (size_t i = 392; i < sizeof create_double.uc; i++) EXPECT_EQ(create_double.uc[i], 0) << i;
    EXPECT_EQ(*umem::at<int32_t>(uid), 9);
    EXPECT_EQ(umem::at<uint8_t>(uid)[4], 0xee);

    // The first two rows must fail before do_lwp_create is reached, so the loop expects no call
    // for them. The third reaches it and gets EAGAIN back, which is the case where the caller
    // still owns the context and has to free it.
    struct {
        uint32_t flags;
        int validate_error, create_error, want;
    } fails[] = {
        {_UC_SIGMASK, 0, 0, EINVAL},
        {_UC_CPU, EINVAL, 0, EINVAL},
        {_UC_CPU, 0, EAGAIN, EAGAIN},
    };
    for (const auto& f : fails) {
        create_double.calls = 0;
        umem::at<struct sorvik32_ucontext>(uuc)->uc_flags = f.flags;
        machine.validate_error = f.validate_error;
        create_double.error = f.create_error;
        EXPECT_EQ(sorvik32__lwp_create(&l_, &a.a, rv_), f.want);
        EXPECT_EQ(create_double.calls, f.create_error != 0 ? 1 : 0);
    }
    a->ucp.datum = kBad;
    EXPECT_EQ(sorvik32__lwp_create(&l_, &a.a, rv_), EFAULT);
}

// The three park forms: the current one with the caller's clock, the
// older ones on the real-time clock until an absolute time; a thread to
// unpark that is not there ends the call before the park.
TEST_F(lwps, park_forms_pass_their_clock_and_time) {
    park_double.armed = true;
    const struct sorvik32_timespec ts12 = {kPast2038, 9};
    // Seconds of -1 test the widening of the 8-byte form: sign-extended they stay -1, while
    // zero-extended they would become 4294967295.
    const struct timespec50 ts8 = {-1, 9};
    const uint32_t u12 = user.put(ts12), u8 = user.put(ts8);
    {
        args<sorvik32____lwp_park60_args> a;
        a->clock_id.datum = CLOCK_MONOTONIC;
        a->flags.datum = 0;
        a->ts.datum = u12;
        a->hint.datum = 0x1000;
        EXPECT_EQ(sorvik32____lwp_park60(&l_, &a.a, rv_), ETIMEDOUT);
        EXPECT_EQ(park_double.clock_id, CLOCK_MONOTONIC);
        EXPECT_EQ(park_double.flags, 0);
        EXPECT_EQ(park_double.ts.tv_sec, kPast2038);
        EXPECT_EQ(park_double.ts.tv_nsec, 9);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(park_double.hint), 0x1000u);
        // With a null time the park must receive a null pointer and not a pointer to a zero time,
        // which would mean something else to the callee.
        a->ts.datum = 0;
        EXPECT_EQ(sorvik32____lwp_park60(&l_, &a.a, rv_), ETIMEDOUT);
        EXPECT_FALSE(park_double.had_ts);
    }
    {
        // This form has no clock or flags argument, so the wrapper has to supply both. The test
        // pins them to CLOCK_REALTIME and TIMER_ABSTIME.
        args<compat_60_sorvik32__lwp_park_args> a;
        a->ts.datum = u12;
        EXPECT_EQ(compat_60_sorvik32__lwp_park(&l_, &a.a, rv_), ETIMEDOUT);
        EXPECT_EQ(park_double.clock_id, CLOCK_REALTIME);
        EXPECT_EQ(park_double.flags, TIMER_ABSTIME);
        EXPECT_EQ(park_double.ts.tv_sec, kPast2038);
    }
    {
        args<compat_50_sorvik32__lwp_park_args> a;
        a->ts.datum = u8;
        EXPECT_EQ(compat_50_sorvik32__lwp_park(&l_, &a.a, rv_), ETIMEDOUT);
        EXPECT_EQ(park_double.flags, TIMER_ABSTIME);
        EXPECT_EQ(park_double.ts.tv_sec, -1);
        // Remembered so that the failing unpark below can be shown to leave the park count where
        // it was.
        const int parks = park_double.parks;
        park_double.unpark_error = ESRCH;
        a->unpark.datum = 77;
        EXPECT_EQ(compat_50_sorvik32__lwp_park(&l_, &a.a, rv_), ESRCH);
        // The list holds 77 alone, although several parks ran before. Their unpark argument was
        // the zero that args starts with, so zero means that there is no thread to wake.
        EXPECT_EQ(park_double.unparked, (std::vector<int32_t>{77}));
        EXPECT_EQ(park_double.parks, parks);
        // The unpark would still fail with ESRCH, yet EFAULT comes back: the time is read before
        // anyone is woken, so a bad pointer has no side effect.
        a->ts.datum = kBad;
        EXPECT_EQ(compat_50_sorvik32__lwp_park(&l_, &a.a, rv_), EFAULT);
    }
}

// The control block's address goes out as one 32-bit word; a feature
// outside the two known bits is refused.
TEST_F(lwps, ctl_writes_a_32_bit_address) {
    ctl_double.armed = true;
    // The top bit is set, so a mistaken signed conversion on the way would be visible. Writing the
    // full 64-bit address would clear byte 4 of the block, which the guard check below catches.
    ctl_double.va = 0xbfff0000;
    const uint32_t u = user.alloc(8);
    args<sorvik32__lwp_ctl_args> a;
    a->features.datum = LWPCTL_FEATURE_CURCPU;
    a->address.datum = u;
    ASSERT_EQ(sorvik32__lwp_ctl(&l_, &a.a, rv_), 0);
    EXPECT_EQ(*umem::at<uint32_t>(u), 0xbfff0000u);
    EXPECT_EQ(umem::at<uint8_t>(u)[4], 0xee);
    // The value 4 is the first bit beyond the two that are accepted.
    a->features.datum = 4;
    EXPECT_EQ(sorvik32__lwp_ctl(&l_, &a.a, rv_), ENODEV);
}

// ==== Time.

class timecalls : public Sorvik32 {};

// A time past 2038: the clocks' 12-byte record keeps the low word
// sign-extended, gettimeofday's keeps all 64 bits, the 8-byte forms the
// low word.
TEST_F(timecalls, past_2038_clocks_against_gettimeofday) {
    // The two scripted times share their seconds but differ in the fraction, 7 against 9, so a
    // wrapper that read the wrong clock source would be noticed.
    clock_double.armed = true;
    clock_double.ts = {kPast2038, 7};
    clock_double.tv = {kPast2038, 9};
    const uint32_t u = user.alloc(16);
    args<sorvik32___clock_gettime50_args> cg;
    cg->clock_id.datum = CLOCK_REALTIME;
    cg->tp.datum = u;
    take_copies();
    ASSERT_EQ(sorvik32___clock_gettime50(&l_, &cg.a, rv_), 0);
    EXPECT_EQ(+umem::at<struct sorvik32_timespec>(u)->tv_sec, (int64_t)(int32_t)0x80000005u);
    EXPECT_EQ(umem::at<struct sorvik32_timespec>(u)->tv_nsec, 7);
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{false, u, 12}}));

    args<compat_50_sorvik32_clock_gettime_args> cg50;
    cg50->tp.datum = u;
    ASSERT_EQ(compat_50_sorvik32_clock_gettime(&l_, &cg50.a, rv_), 0);
    EXPECT_EQ(+umem::at<struct timespec50>(u)->tv_sec, (int32_t)0x80000005u);

    // A zone record is two 32-bit words, and the third word here is a guard. The zone goes out as
    // zeros.
    const uint32_t utz = user.alloc(12);
    args<sorvik32___gettimeofday50_args> gt;
    gt->tp.datum = u;
    gt->tzp.datum = utz;
    take_copies();
    ASSERT_EQ(sorvik32___gettimeofday50(&l_, &gt.a, rv_), 0);
    EXPECT_EQ(+umem::at<struct sorvik32_timeval>(u)->tv_sec, kPast2038);
    EXPECT_EQ(umem::at<struct sorvik32_timeval>(u)->tv_usec, 9);
    // Or-ing the two words tests both for zero at once.
    EXPECT_EQ(umem::at<uint32_t>(utz)[0] | umem::at<uint32_t>(utz)[1], 0u);
    EXPECT_EQ(umem::at<uint32_t>(utz)[2], 0xeeeeeeeeu);
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{false, u, 12}, {false, utz, 8}}));

    args<compat_50_sorvik32_gettimeofday_args> gt50;
    gt50->tp.datum = u;
    ASSERT_EQ(compat_50_sorvik32_gettimeofday(&l_, &gt50.a, rv_), 0);
    EXPECT_EQ(+umem::at<struct timeval50>(u)->tv_sec, (int32_t)0x80000005u);

    // clock_gettime does not skip a null pointer; clock_getres does.
    cg->tp.datum = 0;
    EXPECT_EQ(sorvik32___clock_gettime50(&l_, &cg.a, rv_), EFAULT);
    args<sorvik32___clock_getres50_args> gr;
    take_copies();
    EXPECT_EQ(sorvik32___clock_getres50(&l_, &gr.a, rv_), 0);
    EXPECT_TRUE(take_copies().empty());
    // The clock_getres calls reach the real code, as there is no double for it, so the EINVAL for
    // clock 99 is the kernel's own answer.
    gr->clock_id.datum = 99;
    gr->tp.datum = u;
    EXPECT_EQ(sorvik32___clock_getres50(&l_, &gr.a, rv_), EINVAL);
}

// A pending adjustment of -1 us reads {-1, 999999} in both forms; the
// current form sets the new delta even when the old one cannot be
// written, the release-5.0 form fails first; a delta whose microsecond
// total would overflow, or an unprivileged caller, changes nothing.
TEST_F(timecalls, adjtime_both_forms) {
    // Sets the pending adjustment directly, under the same lock that guards it in the kernel, so a
    // test can start from a value that would be awkward to reach through calls.
    auto pending = [](int64_t v) {
        mutex_spin_enter(&timecounter_lock);
        time_adjtime = v;
        mutex_spin_exit(&timecounter_lock);
    };
    auto now = [] {
        mutex_spin_enter(&timecounter_lock);
        const int64_t v = time_adjtime;
        mutex_spin_exit(&timecounter_lock);
        return v;
    };
    // The credential lasts as long as this object. The inner block near the end replaces it for
    // its own length, and root is back when that block is left.
    kauth_test::acting_as root(kauth_test::kRoot, &l_);
    pending(-1);
    const uint32_t uold = user.alloc(12);
    args<sorvik32___adjtime50_args> a;
    a->olddelta.datum = uold;
    ASSERT_EQ(sorvik32___adjtime50(&l_, &a.a, rv_), 0);
    EXPECT_EQ(+umem::at<struct sorvik32_timeval>(uold)->tv_sec, -1);
    // A negative total is split so that the microseconds stay between 0 and 999999: -1 second plus
    // 999999 microseconds is -1 microsecond. No new delta is passed, so the pending value is still
    // -1 for the older form below.
    EXPECT_EQ(umem::at<struct sorvik32_timeval>(uold)->tv_usec, 999999);
    args<compat_50_sorvik32_adjtime_args> a50;
    a50->olddelta.datum = uold;
    ASSERT_EQ(compat_50_sorvik32_adjtime(&l_, &a50.a, rv_), 0);
    EXPECT_EQ(+umem::at<struct timeval50>(uold)->tv_sec, -1);
    EXPECT_EQ(umem::at<struct timeval50>(uold)->tv_usec, 999999);

    // The parts may have different signs. One second less 500000 microseconds is a total of
    // 500000, which is what now() must show even though the old delta went to a faulting address.
    const struct sorvik32_timeval d = {1, -500000};
    a->delta.datum = user.put(d);
    a->olddelta.datum = kBad;
    EXPECT_EQ(sorvik32___adjtime50(&l_, &a.a, rv_), 0);
    EXPECT_EQ(now(), 500000);
    const struct timeval50 d50 = {-2, 0};
    a50->delta.datum = user.put(d50);
    // The same faulting address as above gives the opposite result in this form: EFAULT, and the
    // pending 500000 is kept. Do not merge the two paths without keeping this difference.
    a50->olddelta.datum = kBad;
    EXPECT_EQ(compat_50_sorvik32_adjtime(&l_, &a50.a, rv_), EFAULT);
    EXPECT_EQ(now(), 500000);
    a50->olddelta.datum = 0;
    EXPECT_EQ(compat_50_sorvik32_adjtime(&l_, &a50.a, rv_), 0);
    EXPECT_EQ(now(), -2000000);

    // About 9.2e15 seconds is a valid 64-bit number, but times 1000000 it is far beyond INT64_MAX.
    // The call has to notice this before it stores anything.
    const struct sorvik32_timeval huge = {INT64_MAX / 1000, 0};
    a->delta.datum = user.put(huge);
    a->olddelta.datum = 0;
    EXPECT_EQ(sorvik32___adjtime50(&l_, &a.a, rv_), EINVAL);
    EXPECT_EQ(now(), -2000000);
    {
        kauth_test::acting_as user_cred(kauth_test::kUser, &l_);
        // A delta that is valid by itself, so that EPERM can only come from the credential.
        a->delta.datum = user.put(d);
        EXPECT_EQ(sorvik32___adjtime50(&l_, &a.a, rv_), EPERM);
        EXPECT_EQ(now(), -2000000);
    }
    // The adjustment is a global of the kernel and not part of the fixture, so it has to be
    // cleared by hand or later tests would inherit it.
    pending(0);
}

// setitimer with an index above 2 fails before reading anything; the old
// value comes through the matching getitimer; the current form keeps 64-bit
// seconds both ways, the release-5.0 form sign-extends and truncates.
TEST_F(timecalls, setitimer_both_forms) {
    itimer_double.armed = true;
    itimer_double.itv = {{0, 0}, {kPast2038, 3}};
    args<sorvik32___setitimer50_args> a;
    // Both calls combine a bad index with a faulting address. Getting EINVAL and an empty copy
    // list shows that the index is tested first, and -1 shows that a negative index is refused as
    // well.
    a->which.datum = 3;
    a->itv.datum = kBad;
    args<compat_50_sorvik32_setitimer_args> a50;
    a50->which.datum = -1;
    a50->itv.datum = kBad;
    take_copies();
    EXPECT_EQ(sorvik32___setitimer50(&l_, &a.a, rv_), EINVAL);
    EXPECT_EQ(compat_50_sorvik32_setitimer(&l_, &a50.a, rv_), EINVAL);
    EXPECT_TRUE(take_copies().empty());

    // Cut to 32 bits, 0x100000001 would be a timer of 1 second, so the double must receive it
    // whole.
    const struct sorvik32_itimerval v = {{0, 0}, {0x100000001LL, 5}};
    const uint32_t uold = user.alloc(24);
    a->which.datum = ITIMER_REAL;
    a->itv.datum = user.put(v);
    a->oitv.datum = uold;
    ASSERT_EQ(sorvik32___setitimer50(&l_, &a.a, rv_), 0);
    EXPECT_EQ(itimer_double.set.it_value.tv_sec, 0x100000001LL);
    EXPECT_EQ(itimer_double.set.it_value.tv_usec, 5);
    EXPECT_EQ(+umem::at<struct sorvik32_itimerval>(uold)->it_value.tv_sec, kPast2038);

    // The older form widens -3 with its sign and hands it on without judging it; refusing a
    // negative time is left to the body that the double replaces here.
    const struct itimerval50 v50 = {{0, 0}, {-3, 5}};
    a50->which.datum = ITIMER_PROF;
    a50->itv.datum = user.put(v50);
    a50->oitv.datum = uold;
    ASSERT_EQ(compat_50_sorvik32_setitimer(&l_, &a50.a, rv_), 0);
    EXPECT_EQ(itimer_double.set.it_value.tv_sec, -3);
    EXPECT_EQ(+umem::at<struct itimerval50>(uold)->it_value.tv_sec, (int32_t)0x80000005u);

    // Only the old value: nothing is set.
    const int sets = itimer_double.sets;
    // A null new value makes the call a plain query, which is why the count of sets must not move.
    a->itv.datum = 0;
    EXPECT_EQ(sorvik32___setitimer50(&l_, &a.a, rv_), 0);
    EXPECT_EQ(itimer_double.sets, sets);
    a->oitv.datum = kBad;
    EXPECT_EQ(sorvik32___setitimer50(&l_, &a.a, rv_), EFAULT);
}

// nanosleep: the remainder is written on success and on EINTR, not with a
// null pointer; the current form sleeps on the uptime clock, clock_nanosleep
// on the caller's.
TEST_F(timecalls, nanosleep_remainder) {
    sleep_double.armed = true;
    sleep_double.error = EINTR;
    sleep_double.rmt = {kPast2038, 4};
    const struct sorvik32_timespec rq = {0x100000000LL, 1};
    const uint32_t urq = user.put(rq), urm = user.alloc(12);
    args<sorvik32___nanosleep50_args> a;
    a->rqtp.datum = urq;
    a->rmtp.datum = urm;
    take_copies();
    EXPECT_EQ(sorvik32___nanosleep50(&l_, &a.a, rv_), EINTR);
    // The request is read and then the remainder written, 12 bytes each, although the sleep itself
    // ended in EINTR.
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{true, urq, 12}, {false, urm, 12}}));
    EXPECT_EQ(sleep_double.clock_id, CLOCK_MONOTONIC);
    EXPECT_EQ(sleep_double.flags, 0);
    EXPECT_EQ(sleep_double.rqt.tv_sec, 0x100000000LL);
    EXPECT_EQ(+umem::at<struct sorvik32_timespec>(urm)->tv_sec, (int64_t)(int32_t)0x80000005u);
    a->rmtp.datum = 0;
    EXPECT_EQ(sorvik32___nanosleep50(&l_, &a.a, rv_), EINTR);
    EXPECT_FALSE(sleep_double.had_rmt);
    // The one copy left is the read of the request.
    EXPECT_TRUE(take_copies().size() == 1);

    // The double still hands back a remainder with this error, so the single copy expected below
    // shows the wrapper holding it back and not the absence of one.
    sleep_double.error = EINVAL;
    args<sorvik32_clock_nanosleep_args> c;
    c->clock_id.datum = CLOCK_REALTIME;
    c->flags.datum = TIMER_ABSTIME;
    c->rqtp.datum = urq;
    c->rmtp.datum = urm;
    take_copies();
    EXPECT_EQ(sorvik32_clock_nanosleep(&l_, &c.a, rv_), EINVAL);
    EXPECT_EQ(sleep_double.clock_id, CLOCK_REALTIME);
    EXPECT_EQ(sleep_double.flags, TIMER_ABSTIME);
    EXPECT_EQ(take_copies().size(), 1u) << "no remainder after another error";

    sleep_double.error = 0;
    args<compat_50_sorvik32_nanosleep_args> a50;
    const struct timespec50 rq50 = {-1, 0};
    a50->rqtp.datum = user.put(rq50);
    // A faulting address on a sleep that succeeds: the EFAULT shows that the remainder is written
    // on success too. The request had already been passed down, as the check of -1 shows.
    a50->rmtp.datum = kBad;
    EXPECT_EQ(compat_50_sorvik32_nanosleep(&l_, &a50.a, rv_), EFAULT);
    EXPECT_EQ(sleep_double.rqt.tv_sec, -1);
}

// The three NTP records from one native one; the result is the clock
// state.  ntp_adjtime needs the right only to change something.
TEST_F(timecalls, ntp_records_and_adjtime) {
    ntp_double.armed = true;
    // The numbers 11 to 14 are all different, so a field that was converted into the wrong place
    // shows up by its value.
    ntp_double.ntv = {{kPast2038, 123456789}, 11, 12, 13, 14};
    const uint32_t u = user.alloc(32);
    // The three forms take different argument records, so each is wrapped in a function of one
    // common type. The loop can then put all of them through the same checks.
    struct {
        int (*call)(struct lwp*, uint32_t, register_t*);
        size_t size;
    } forms[] = {
        {[](struct lwp* l, uint32_t p, register_t* rv) {
             args<sorvik32___ntp_gettime50_args> a;
             a->ntvp.datum = p;
             return sorvik32___ntp_gettime50(l, &a.a, rv);
         },
         28},
        {[](struct lwp* l, uint32_t p, register_t* rv) {
             args<compat_50_sorvik32_ntp_gettime_args> a;
             a->ntvp.datum = p;
             return compat_50_sorvik32_ntp_gettime(l, &a.a, rv);
         },
         24},
        {[](struct lwp* l, uint32_t p, register_t* rv) {
             args<compat_30_sorvik32_ntp_gettime_args> a;
             a->ntvp.datum = p;
             return compat_30_sorvik32_ntp_gettime(l, &a.a, rv);
         },
         16},
    };
    // The sizes follow from the records: a 12-byte time and four words make 28, an 8-byte time and
    // four words make 24, and an 8-byte time with the two error words makes 16. The byte just
    // behind each must keep the 0xee it is given here.
    for (const auto& f : forms) {
        memset(umem::at<void>(u), 0xee, 32);
        take_copies();
        // A value other than a clock state, so a call that forgot to set its result would fail the
        // comparison.
        rv_[0] = -1;
        ASSERT_EQ(f.call(&l_, u, rv_), 0);
        EXPECT_EQ(rv_[0], ntp_timestatus());
        EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{false, u, f.size}}));
        EXPECT_EQ(umem::at<uint8_t>(u)[f.size], 0xee);
        EXPECT_EQ(f.call(&l_, kBad, rv_), EFAULT);
        rv_[0] = -1;
        // A null pointer is not an error for these forms: nothing is written, but the clock state
        // still comes back as the result.
        EXPECT_EQ(f.call(&l_, 0, rv_), 0);
        EXPECT_EQ(rv_[0], ntp_timestatus());
    }
    ASSERT_EQ(forms[0].call(&l_, u, rv_), 0);
    const auto* r28 = umem::at<struct sorvik32_ntptimeval>(u);
    EXPECT_EQ(+r28->time.tv_sec, kPast2038);
    EXPECT_EQ(r28->time.tv_nsec, 123456789);
    EXPECT_EQ(r28->time_state, 14);
    ASSERT_EQ(forms[1].call(&l_, u, rv_), 0);
    const auto* r24 = umem::at<struct sorvik32_ntptimeval50>(u);
    EXPECT_EQ(r24->tv_sec, (int32_t)0x80000005u);
    EXPECT_EQ(r24->tai, 13);
    ASSERT_EQ(forms[2].call(&l_, u, rv_), 0);
    const auto* r16 = umem::at<struct sorvik32_ntptimeval30>(u);
    // The oldest record has microseconds where the native one has nanoseconds: 123456789 divided
    // by 1000 gives 123456, and the remainder is dropped.
    EXPECT_EQ(r16->tv_usec, 123456);
    EXPECT_EQ(r16->esterror, 12);

    struct timex tx = {};
    const uint32_t utx = user.put(tx);
    args<sorvik32_ntp_adjtime_args> adj;
    adj->tp.datum = utx;
    take_copies();
    ASSERT_EQ(sorvik32_ntp_adjtime(&l_, &adj.a, rv_), 0) << "modes 0 needs no right";
    // The same 68 bytes go in and out, as this record is used in its native layout without
    // conversion.
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{true, utx, 68}, {false, utx, 68}}));
    umem::at<struct timex>(utx)->modes = 1;
    EXPECT_EQ(sorvik32_ntp_adjtime(&l_, &adj.a, rv_), EPERM);
}

// The event record of timer_create goes in field by field.
TEST_F(timecalls, timer_event_in) {
    const struct sorvik32_sigevent ev = {1, 30, 0x1234, 0x8000, 0x9000};
    struct sigevent out;
    // The pattern makes any field that the conversion leaves unset differ from the expected
    // values.
    memset(&out, 0xcc, sizeof out);
    ASSERT_EQ(sorvik32_timer_create_fetch(umem::at<void>(user.put(ev)), &out, sizeof out), 0);
    EXPECT_EQ(out.sigev_notify, 1);
    EXPECT_EQ(out.sigev_signo, 30);
    EXPECT_EQ(out.sigev_value.sival_int, 0x1234);
    EXPECT_EQ(out.sigev_notify_function, 0x8000u);
    EXPECT_EQ(out.sigev_notify_attributes, 0x9000u);
    EXPECT_EQ(sorvik32_timer_create_fetch(umem::at<void>(kBad), &out, sizeof out), EFAULT);
}

// POSIX timers: values go in with 64-bit seconds (or 32-bit ones
// sign-extended) and come back as timespecs do, the old value only after
// a successful set; setting the clock takes the same records.
TEST_F(timecalls, timers_and_clock_setting) {
    ptimer_double.armed = true;
    // The interval comes first and the value second. Only the value lies past 2038, so the
    // interval checks the ordinary case in the same call.
    ptimer_double.old = {{1, 2}, {kPast2038, 3}};
    const struct sorvik32_itimerspec v = {{0, 0}, {0x100000001LL, 4}};
    const uint32_t uv = user.put(v), uold = user.alloc(32);
    args<sorvik32___timer_settime50_args> a;
    a->timerid.datum = 3;
    a->flags.datum = TIMER_ABSTIME;
    a->value.datum = uv;
    a->ovalue.datum = uold;
    take_copies();
    ASSERT_EQ(sorvik32___timer_settime50(&l_, &a.a, rv_), 0);
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{true, uv, 24}, {false, uold, 24}}));
    EXPECT_EQ(ptimer_double.value.it_value.tv_sec, 0x100000001LL);
    EXPECT_EQ(ptimer_double.flags, TIMER_ABSTIME);
    // Unlike the old value of setitimer, which keeps 64-bit seconds, this one is cut to the low
    // word and sign-extended. Both records are 24 bytes long, so only the contents tell them
    // apart.
    EXPECT_EQ(+umem::at<struct sorvik32_itimerspec>(uold)->it_value.tv_sec, (int64_t)(int32_t)0x80000005u);
    EXPECT_EQ(+umem::at<struct sorvik32_itimerspec>(uold)->it_interval.tv_sec, 1);
    ptimer_double.error = EINVAL;
    EXPECT_EQ(sorvik32___timer_settime50(&l_, &a.a, rv_), EINVAL);
    EXPECT_EQ(take_copies().size(), 1u) << "no old value after a failure";

    ptimer_double.error = 0;
    const struct itimerspec50 v50 = {{0, 0}, {-7, 4}};
    args<compat_50_sorvik32_timer_settime_args> a50;
    a50->value.datum = user.put(v50);
    a50->ovalue.datum = uold;
    // The call before wrote 24 bytes to this block. It is filled afresh so that byte 16, the first
    // behind the shorter record, can act as the guard.
    memset(umem::at<void>(uold), 0xee, 32);
    ASSERT_EQ(compat_50_sorvik32_timer_settime(&l_, &a50.a, rv_), 0);
    EXPECT_EQ(ptimer_double.value.it_value.tv_sec, -7);
    EXPECT_EQ(umem::at<struct itimerspec50>(uold)->it_value.tv_sec, (int32_t)0x80000005u);
    EXPECT_EQ(umem::at<uint8_t>(uold)[16], 0xee);
    a50->ovalue.datum = 0;
    ASSERT_EQ(compat_50_sorvik32_timer_settime(&l_, &a50.a, rv_), 0);
    EXPECT_FALSE(ptimer_double.had_old);

    args<sorvik32___timer_gettime50_args> g;
    g->value.datum = uold;
    take_copies();
    ASSERT_EQ(sorvik32___timer_gettime50(&l_, &g.a, rv_), 0);
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{false, uold, 24}}));
    args<compat_50_sorvik32_timer_gettime_args> g50;
    g50->value.datum = uold;
    ASSERT_EQ(compat_50_sorvik32_timer_gettime(&l_, &g50.a, rv_), 0);
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{false, uold, 16}}));
    // The double fills in a value even now, so the empty list shows that the wrapper tests the
    // error before it copies.
    ptimer_double.error = EINVAL;
    EXPECT_EQ(sorvik32___timer_gettime50(&l_, &g.a, rv_), EINVAL);
    EXPECT_TRUE(take_copies().empty());

    settime_double.armed = true;
    const struct sorvik32_timeval tv = {kPast2038, 5};
    args<sorvik32___settimeofday50_args> st;
    st->tv.datum = user.put(tv);
    ASSERT_EQ(sorvik32___settimeofday50(&l_, &st.a, rv_), 0);
    EXPECT_EQ(settime_double.tv.tv_sec, kPast2038);
    EXPECT_EQ(settime_double.tv.tv_usec, 5);
    // By the rule in the double, this holds only if the wrapper passed a kernel copy of the time
    // and asked for the permission check. Losing either would let the clock be set without a check
    // or make the body read a kernel address as a user one.
    EXPECT_TRUE(settime_double.check);
    const struct timeval50 tv50 = {-2, 5};
    args<compat_50_sorvik32_settimeofday_args> st50;
    st50->tv.datum = user.put(tv50);
    ASSERT_EQ(compat_50_sorvik32_settimeofday(&l_, &st50.a, rv_), 0);
    EXPECT_EQ(settime_double.tv.tv_sec, -2);
    // Only a zone: it is named in the log and otherwise ignored.
    st->tv.datum = 0;
    st->tzp.datum = user.alloc(8);
    take_copies();
    ASSERT_EQ(sorvik32___settimeofday50(&l_, &st.a, rv_), 0);
    EXPECT_FALSE(settime_double.had_tv);
    EXPECT_TRUE(settime_double.had_tz);
    // The zone's address is passed on, but its contents are not read, hence no copy at all.
    EXPECT_TRUE(take_copies().empty());
    // The call must stop at the faulting time. The unchanged count shows that the clock-setting
    // body was not entered.
    st->tv.datum = kBad;
    const int calls = settime_double.calls;
    EXPECT_EQ(sorvik32___settimeofday50(&l_, &st.a, rv_), EFAULT);
    EXPECT_EQ(settime_double.calls, calls);

    const struct sorvik32_timespec ts = {0x100000002LL, 6};
    args<sorvik32___clock_settime50_args> cs;
    cs->clock_id.datum = CLOCK_REALTIME;
    cs->tp.datum = user.put(ts);
    ASSERT_EQ(sorvik32___clock_settime50(&l_, &cs.a, rv_), 0);
    EXPECT_EQ(settime_double.ts.tv_sec, 0x100000002LL);
    EXPECT_TRUE(settime_double.check);
    const struct timespec50 ts50 = {-1, 6};
    args<compat_50_sorvik32_clock_settime_args> cs50;
    cs50->tp.datum = user.put(ts50);
    ASSERT_EQ(compat_50_sorvik32_clock_settime(&l_, &cs50.a, rv_), 0);
    EXPECT_EQ(settime_double.ts.tv_sec, -1);
}

// ==== Limits, usage and waits.

class resource : public Sorvik32 {};

// The stack is held to 32 MiB and the data segment to 1 GiB, each for the current and the maximum
// value separately; other limits pass unchanged. RLIM_INFINITY is exempt from the clamp.
TEST_F(resource, setrlimit_clamps_data_and_stack) {
    rlimit_double.armed = true;
    constexpr uint64_t G = 1ULL << 30, M = 1ULL << 20;
    // The third row is one byte over for the current value and exactly at the limit for the
    // maximum, so it tests the edge. The fifth has a maximum of 0x8000000000000000, which is huge
    // but not RLIM_INFINITY and so becomes 1 GiB. The last row shows a limit that is not clamped.
    struct {
        int which;
        uint64_t cur, max, want_cur, want_max;
    } cases[] = {
        {RLIMIT_STACK, 64 * M, 64 * M, 32 * M, 32 * M},
        {RLIMIT_STACK, 8 * M, RLIM_INFINITY, 8 * M, RLIM_INFINITY},
        {RLIMIT_STACK, 32 * M + 1, 32 * M, 32 * M, 32 * M},
        {RLIMIT_DATA, G, G, G, G},
        {RLIMIT_DATA, 2 * G, 0x8000000000000000ULL, G, G},
        {RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_NOFILE, 64 * M, 2 * G, 64 * M, 2 * G},
    };
    for (const auto& c : cases) {
        const struct sorvik32_rlimit rl = {c.cur, c.max};
        args<sorvik32_setrlimit_args> a;
        a->which.datum = c.which;
        a->rlp.datum = user.put(rl);
        take_copies();
        ASSERT_EQ(sorvik32_setrlimit(&l_, &a.a, rv_), 0);
        EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{true, a->rlp.datum, 16}}));
        EXPECT_EQ(rlimit_double.which, c.which);
        EXPECT_EQ(rlimit_double.rl.rlim_cur, c.want_cur) << c.which << " " << c.cur;
        EXPECT_EQ(rlimit_double.rl.rlim_max, c.want_max) << c.which << " " << c.max;
    }
    rlimit_double.error = EPERM;
    args<sorvik32_setrlimit_args> a;
    a->which.datum = RLIMIT_DATA;
    a->rlp.datum = user.put(sorvik32_rlimit{1, 1});
    EXPECT_EQ(sorvik32_setrlimit(&l_, &a.a, rv_), EPERM);
    // The count is taken after the refused call, so the faulting record is the only thing that
    // could still raise it, and it must not.
    const int calls = rlimit_double.calls;
    a->rlp.datum = kBad;
    EXPECT_EQ(sorvik32_setrlimit(&l_, &a.a, rv_), EFAULT);
    EXPECT_EQ(rlimit_double.calls, calls);
}

TEST_F(resource, getrlimit_indices_and_adjust_limits) {
    lim_.pl_rlimit[RLIMIT_NOFILE] = {64, 1024};
    const uint32_t u = user.alloc(20);
    args<sorvik32_getrlimit_args> a;
    a->which.datum = RLIMIT_NOFILE;
    a->rlp.datum = u;
    ASSERT_EQ(sorvik32_getrlimit(&l_, &a.a, rv_), 0);
    EXPECT_EQ(+umem::at<struct sorvik32_rlimit>(u)->rlim_cur, 64u);
    EXPECT_EQ(+umem::at<struct sorvik32_rlimit>(u)->rlim_max, 1024u);
    EXPECT_EQ(umem::at<uint8_t>(u)[16], 0xee);
    // Eleven is the last valid index and twelve the first invalid one. The -1 checks that a
    // negative index does not slip past the upper bound and read in front of the array.
    a->which.datum = 11;
    EXPECT_EQ(sorvik32_getrlimit(&l_, &a.a, rv_), 0);
    a->which.datum = 12;
    EXPECT_EQ(sorvik32_getrlimit(&l_, &a.a, rv_), EINVAL);
    a->which.datum = -1;
    EXPECT_EQ(sorvik32_getrlimit(&l_, &a.a, rv_), EINVAL);

    // The fixture's limits start as plain zeros, so the lock is set up before
    // sorvik32_adjust_limits works on them.
    mutex_init(&lim_.pl_lock, MUTEX_DEFAULT, SPL_NONE);
    // Both limits sit exactly on their ceilings, and the infinite data maximum is exempt, so
    // nothing needs changing and the process may go on sharing its limits.
    lim_.pl_rlimit[RLIMIT_DATA] = {SORVIK32_MAXDSIZ, RLIM_INFINITY};
    lim_.pl_rlimit[RLIMIT_STACK] = {SORVIK32_MAXSSIZ, SORVIK32_MAXSSIZ};
    sorvik32_adjust_limits(&p_);
    EXPECT_EQ(lim_double.privatised, 0) << "all within range";
    // One value above its ceiling is enough to need a private copy. The count goes to 1, so the
    // limits are privatised once for the call, and the data maximum beside it stays infinite.
    lim_.pl_rlimit[RLIMIT_STACK].rlim_max = 64ULL << 20;
    sorvik32_adjust_limits(&p_);
    EXPECT_EQ(lim_double.privatised, 1);
    EXPECT_EQ(lim_.pl_rlimit[RLIMIT_STACK].rlim_max, SORVIK32_MAXSSIZ);
    EXPECT_EQ(lim_.pl_rlimit[RLIMIT_DATA].rlim_max, RLIM_INFINITY);
}

// Usage in both layouts: the current one keeps 64-bit seconds, the older
// one the low word; the counters follow the times.
TEST_F(resource, usage_and_wait_in_both_layouts) {
    struct rusage ru = {};
    ru.ru_utime = {kPast2038, 6};
    ru.ru_stime = {2, 3};
    // The first and the last counter are set. If the times in front took the wrong number of
    // bytes, both would be read from the wrong place.
    ru.ru_maxrss = 100;
    ru.ru_nivcsw = 114;
    rusage_double.armed = true;
    rusage_double.ru = ru;
    wait_double.armed = true;
    wait_double.ru = ru;
    wait_double.pid = 77;
    wait_double.status = 0x1234;

    const uint32_t uru = user.alloc(88), ust = user.alloc(8);
    // The current layout is 80 bytes: two 12-byte times and fourteen 4-byte counters. The byte at
    // 80 is the guard.
    auto check80 = [&] {
        const auto* r = umem::at<struct sorvik32_rusage>(uru);
        EXPECT_EQ(+r->ru_utime.tv_sec, kPast2038);
        EXPECT_EQ(r->ru_utime.tv_usec, 6);
        EXPECT_EQ(+r->ru_stime.tv_sec, 2);
        EXPECT_EQ(r->ru_maxrss, 100);
        EXPECT_EQ(r->ru_nivcsw, 114);
        EXPECT_EQ(umem::at<uint8_t>(uru)[80], 0xee);
    };
    // The older layout has two 8-byte times in front of the same fourteen counters, 72 bytes in
    // all, so its guard lies where the current layout still has data.
    auto check72 = [&] {
        const auto* r = umem::at<struct rusage50>(uru);
        EXPECT_EQ(+r->ru_utime.tv_sec, (int32_t)0x80000005u);
        EXPECT_EQ(r->ru_stime.tv_usec, 3);
        EXPECT_EQ(r->ru_maxrss, 100);
        EXPECT_EQ(r->ru_nivcsw, 114);
        EXPECT_EQ(umem::at<uint8_t>(uru)[72], 0xee);
    };

    args<sorvik32___getrusage50_args> g;
    g->rusage.datum = uru;
    ASSERT_EQ(sorvik32___getrusage50(&l_, &g.a, rv_), 0);
    check80();
    // Without the refill, the 80-byte record written just before would have left its own data at
    // offset 72, and the guard check would fail although nothing was written past the end.
    memset(umem::at<void>(uru), 0xee, 88);
    args<compat_50_sorvik32_getrusage_args> g50;
    g50->rusage.datum = uru;
    ASSERT_EQ(compat_50_sorvik32_getrusage(&l_, &g50.a, rv_), 0);
    check72();

    memset(umem::at<void>(uru), 0xee, 88);
    args<sorvik32___wait450_args> w;
    w->pid.datum = -1;
    w->status.datum = ust;
    w->options.datum = WNOHANG;
    w->rusage.datum = uru;
    take_copies();
    ASSERT_EQ(sorvik32___wait450(&l_, &w.a, rv_), 0);
    EXPECT_EQ(rv_[0], 77);
    EXPECT_EQ(wait_double.options, WNOHANG);
    EXPECT_EQ(take_copies(), (std::vector<copy_rec>{{false, uru, 80}, {false, ust, 4}}));
    EXPECT_EQ(*umem::at<int32_t>(ust), 0x1234);
    check80();

    memset(umem::at<void>(uru), 0xee, 88);
    args<compat_50_sorvik32_wait4_args> w50;
    w50->pid.datum = -1;
    w50->status.datum = ust;
    w50->rusage.datum = uru;
    ASSERT_EQ(compat_50_sorvik32_wait4(&l_, &w50.a, rv_), 0);
    check72();

    // Both pointers null: the pid only.
    w->status.datum = 0;
    w->rusage.datum = 0;
    take_copies();
    ASSERT_EQ(sorvik32___wait450(&l_, &w.a, rv_), 0);
    EXPECT_EQ(rv_[0], 77);
    EXPECT_FALSE(wait_double.asked_ru);
    EXPECT_TRUE(take_copies().empty());

    // Nothing reaped: the wait's result, nothing written.
    wait_double.pid = 0;
    // The pointers are good again, so the empty copy list checked below is due to the pid of 0
    // and, in the second call, to the error.
    w->status.datum = ust;
    w->rusage.datum = uru;
    EXPECT_EQ(sorvik32___wait450(&l_, &w.a, rv_), 0);
    EXPECT_EQ(rv_[0], 0);
    wait_double.error = ECHILD;
    EXPECT_EQ(sorvik32___wait450(&l_, &w.a, rv_), ECHILD);
    EXPECT_TRUE(take_copies().empty());

    // A usage copy error comes first, and the status is not written.
    wait_double.pid = 77;
    wait_double.error = 0;
    // The usage goes out before the status, so its fault ends the call early. The status word was
    // cleared just before and must still be 0 and not the scripted 0x1234.
    w->rusage.datum = kBad;
    *umem::at<int32_t>(ust) = 0;
    EXPECT_EQ(sorvik32___wait450(&l_, &w.a, rv_), EFAULT);
    EXPECT_EQ(*umem::at<int32_t>(ust), 0);

    // The kernel's own options are refused before the wait.
    const int calls = wait_double.calls;
    // The second bit is one that the kernel sets for itself, and a program must not be able to
    // pass it in. The unchanged call count shows the refusal comes before the wait.
    w->options.datum = WNOHANG | WOPTSCHECKED;
    EXPECT_EQ(sorvik32___wait450(&l_, &w.a, rv_), EINVAL);
    // The argument record filled in for the current form is reused for the older one. This holds
    // only as long as the two records have the same fields in the same order.
    EXPECT_EQ(compat_50_sorvik32_wait4(&l_, reinterpret_cast<const compat_50_sorvik32_wait4_args*>(&w.a), rv_),
              EINVAL);
    EXPECT_EQ(wait_double.calls, calls);
}

}  // namespace
