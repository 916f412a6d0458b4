// Host-only tests of the kernel printf: its engine against the host C
// library's snprintf wherever the two must agree, the panic sequence (which
// on the target ends the run) and the interrupt level output runs at.

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "ddb/db_command.h"
#include "kern/subr_log_seam.h"
#include "sys/cons.h"
#include "sys/lwp.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "tests/host/host_kernel.h"

namespace {

// Both engines on the same format and arguments: same length, same text.
template <class... Args>
void expect_agree(const char* fmt, Args... args) {
    char want[256], got[256];
    int wn = ::snprintf(want, sizeof want, fmt, args...);
    int gn = kern::snprintf(got, sizeof got, fmt, args...);
    ASSERT_LT(wn, static_cast<int>(sizeof want)) << fmt;
    EXPECT_EQ(gn, wn) << "format \"" << fmt << "\"";
    EXPECT_STREQ(got, want) << "format \"" << fmt << "\"";
}

// Passes v as the argument type that the size letters and conversion of
// fmt call for.
void agree_integer(const std::string& fmt, const std::string& size, bool is_signed, uint64_t v) {
    const char* f = fmt.c_str();
    if (size == "")
        is_signed ? expect_agree(f, static_cast<int>(v)) : expect_agree(f, static_cast<unsigned>(v));
    else if (size == "h" || size == "hh")  // promoted to int either way
        is_signed ? expect_agree(f, static_cast<int>(v)) : expect_agree(f, static_cast<unsigned>(v));
    else if (size == "l")
        is_signed ? expect_agree(f, static_cast<long>(v)) : expect_agree(f, static_cast<unsigned long>(v));
    else if (size == "ll" || size == "q")
        is_signed ? expect_agree(f, static_cast<long long>(v))
                  : expect_agree(f, static_cast<unsigned long long>(v));
    else if (size == "j")
        is_signed ? expect_agree(f, static_cast<intmax_t>(v)) : expect_agree(f, static_cast<uintmax_t>(v));
    else if (size == "z")
        expect_agree(f, static_cast<size_t>(v));
    else if (size == "t")
        expect_agree(f, static_cast<ptrdiff_t>(v));
    else
        FAIL() << "no argument type for size " << size;
}

}  // namespace

// Every combination of flags, width, precision, size and integer conversion
// over values at the edges of each width.
TEST(KprintfOracle, IntegerConversions) {
    static const char* const kFlags[] = {"",   "-",  "+",  " ",  "#",  "0",   "-0",
                                         "+0", " 0", "#0", "-#", "+ ", "#-+ 0"};
    static const char* const kWidths[] = {"", "1", "6", "25"};
    static const char* const kPrecisions[] = {"", ".", ".0", ".1", ".4", ".22"};
    static const char* const kSizes[] = {"", "h", "hh", "l", "ll", "q", "j", "z", "t"};
    static const char kConversions[] = "diouxX";
    static const uint64_t kValues[] = {0,          1,          7,          8,
                                       255,        0x7fff,     0x8000,     0xffff,
                                       0x7fffffff, 0x80000000, 0xffffffff, 0x123456789abcdefULL,
                                       ~0ULL,      1ULL << 63, (1ULL << 63) - 1, ~0ULL - 41};
    for (const char* flags : kFlags)
        for (const char* width : kWidths)
            for (const char* prec : kPrecisions)
                for (const char* size : kSizes)
                    for (const char* c = kConversions; *c != '\0'; ++c) {
                        std::string fmt = std::string("<%") + flags + width + prec + size + *c + ">";
                        bool is_signed = *c == 'd' || *c == 'i';
                        for (uint64_t v : kValues) {
                            agree_integer(fmt, size, is_signed, v);
                            if (::testing::Test::HasFailure()) return;  // one report, not thousands
                        }
                    }
}

TEST(KprintfOracle, StringsAndCharacters) {
    static const char* const kFlags[] = {"", "-"};
    static const char* const kWidths[] = {"", "1", "3", "12"};
    static const char* const kPrecisions[] = {"", ".", ".0", ".2", ".5", ".40"};
    static const char* const kStrings[] = {"", "a", "hello", "hello, world", "tab\there"};
    for (const char* flags : kFlags)
        for (const char* width : kWidths) {
            for (const char* prec : kPrecisions)
                for (const char* s : kStrings) {
                    std::string fmt = std::string("[%") + flags + width + prec + "s]";
                    expect_agree(fmt.c_str(), s);
                }
            std::string fmt = std::string("[%") + flags + width + "c]";
            for (int ch : {int{'x'}, int{' '}, 0xe9, 0x7f}) expect_agree(fmt.c_str(), ch);
        }
    // Precision bounds the string, which then need not be terminated.
    const char unterminated[3] = {'a', 'b', 'c'};
    expect_agree("%.3s|%.2s", unterminated, unterminated);
}

TEST(KprintfOracle, StarsPointersAndPercent) {
    for (int w : {-12, -1, 0, 1, 9})
        for (int p : {-5, -1, 0, 2, 10}) {
            expect_agree("%*d|%-*d|%.*d|%*.*d", w, 42, w, -42, p, 42, w, p, -42);
            expect_agree("%0*d|%0*.*x", w, -42, w, p, 0xabcu);
            expect_agree("%*.*s|", w, p, "string");
        }
    int x;
    for (const void* ptr : {static_cast<const void*>(&x), reinterpret_cast<const void*>(0x1000)}) {
        expect_agree("%p", ptr);
        expect_agree("%20p|%-20p|", ptr, ptr);
    }
    expect_agree("100%%");
    expect_agree("%-5d%%%5s", 1, "x");
    int n1 = 0, n2 = 0;
    int m1 = 0, m2 = 0;
    char a[32], b[32];
    ::snprintf(a, sizeof a, "abc%n%5d%n", &n1, 7, &m1);
    kern::snprintf(b, sizeof b, "abc%n%5d%n", &n2, 7, &m2);
    EXPECT_STREQ(b, a);
    EXPECT_EQ(n2, n1);
    EXPECT_EQ(m2, m1);
}

// Every buffer size from 0 to past the whole text: same return value, same
// bytes stored, nothing written beyond.
TEST(KprintfOracle, TruncationAtEverySize) {
    using Snprintf = int (*)(char*, size_t, const char*, ...);
    using Call = int (*)(Snprintf, char*, size_t);
    static const Call kCalls[] = {
        [](Snprintf f, char* b, size_t n) { return f(b, n, "%s=%08.3x;", "key", 0x1fu); },
        [](Snprintf f, char* b, size_t n) { return f(b, n, "%-6d|%c", -17, 'z'); },
        [](Snprintf f, char* b, size_t n) { return f(b, n, "[%10.4s]", "abcdefg"); },
        [](Snprintf f, char* b, size_t n) { return f(b, n, "%lld", -1234567890123LL); },
    };
    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i)
        for (size_t size = 0; size < 24; ++size) {
            char want[32], got[32];
            memset(want, '#', sizeof want);
            memset(got, '#', sizeof got);
            int wn = kCalls[i](::snprintf, want, size);
            int gn = kCalls[i](kern::snprintf, got, size);
            EXPECT_EQ(gn, wn) << "case " << i << " size " << size;
            EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want))
                << "case " << i << " size " << size;
        }
}

namespace {

std::string logged;
void tap(int c) { logged.push_back(static_cast<char>(c)); }

// Panic tests leave the panic state as a panic does; this puts it back.
class PanicTest : public ::testing::Test {
protected:
    void SetUp() override {
        logged.clear();
        prf_log_tap = tap;
        // The panic routine's own lines; the debugger's hook has its tests.
        saved_onpanic_ = db_onpanic;
        db_onpanic = -1;
    }
    void TearDown() override {
        db_onpanic = saved_onpanic_;
        prf_log_tap = nullptr;
        panicstr = nullptr;
        paniccpu = nullptr;
        doing_shutdown = 0;
        dumponpanic = 1;
        host::reboot_howto = 0;
        constty = nullptr;
    }

private:
    int saved_onpanic_ = 0;
};

}  // namespace

TEST_F(PanicTest, MessageStateAndReboot) {
    EXPECT_THROW(kern::panic("pool_get: %s: page empty", "mbpl"), host::machine_reset);
    EXPECT_EQ(host::console_take(), "panic: pool_get: mbpl: page empty\n");
    EXPECT_EQ(logged, "panic: pool_get: mbpl: page empty\n");
    EXPECT_STREQ(panicstr, "pool_get: mbpl: page empty");
    EXPECT_EQ(doing_shutdown, 1);
    EXPECT_EQ(paniccpu, curcpu());
    EXPECT_EQ(host::reboot_howto, RB_NOSYNC | RB_DUMP);
}

TEST_F(PanicTest, NoDumpWhenNotAsked) {
    dumponpanic = 0;
    EXPECT_THROW(kern::panic("x"), host::machine_reset);
    EXPECT_EQ(host::reboot_howto, RB_NOSYNC);
}

TEST_F(PanicTest, RecursivePanicSkipsTheDumpAndKeepsTheFirstMessage) {
    EXPECT_THROW(kern::panic("first %d", 1), host::machine_reset);
    host::console_take();
    logged.clear();
    EXPECT_THROW(kern::panic("second %s", "one"), host::machine_reset);
    EXPECT_EQ(host::console_take(), "Skipping crash dump on recursive panic\npanic: second one\n");
    EXPECT_EQ(logged, "Skipping crash dump on recursive panic\npanic: second one\n");
    EXPECT_STREQ(panicstr, "first 1");
    EXPECT_EQ(host::reboot_howto, RB_NOSYNC);
}

// The message kept in panicstr is at most 255 characters; the console shows
// what was kept.
TEST_F(PanicTest, LongMessageIsCut) {
    std::string big(300, 'x');
    EXPECT_THROW(kern::panic("%s", big.c_str()), host::machine_reset);
    EXPECT_EQ(std::string(panicstr), std::string(255, 'x'));
    EXPECT_EQ(host::console_take(), "panic: " + std::string(255, 'x') + "\n");
}

TEST_F(PanicTest, ReachesTheConsoleDespiteRedirection) {
    static struct tty no_carrier;  // zero: refuses output
    constty = &no_carrier;
    EXPECT_THROW(kern::panic("redirected"), host::machine_reset);
    EXPECT_EQ(constty, nullptr);
    EXPECT_EQ(host::console_take(), "panic: redirected\n");
}

namespace {

std::vector<int> levels;
void record_level(int) { levels.push_back(static_cast<int>(curcpu()->ci_cpl)); }

}  // namespace

// Once kprintf_init has run, every locked front end writes at SPL_HIGH and
// restores the caller's level; before it, nothing is raised.
TEST(KprintfLock, OutputRunsAtHighLevelAfterInit) {
    void (*saved)(int) = v_putc;
    bool inited = kprintf_inited;
    v_putc = record_level;

    kprintf_inited = false;
    levels.clear();
    kern::printf("a");
    EXPECT_EQ(levels, std::vector<int>{SPL_NONE});

    kprintf_init();
    EXPECT_TRUE(kprintf_inited);
    EXPECT_TRUE(mutex_spin_p(&kprintf_mtx));
    EXPECT_EQ(kprintf_mtx.u.s.mtxs_ipl, SPL_HIGH);
    int s = splvm();
    levels.clear();
    kern::printf("a");
    printf_nolog("b");
    log(LOG_ERR, "c");
    aprint_normal("d");
    twiddle();
    EXPECT_EQ(levels, std::vector<int>(6, SPL_HIGH));
    EXPECT_EQ(curcpu()->ci_cpl, SPL_VM);
    splx(s);

    kprintf_inited = inited;
    v_putc = saved;
}

// The debugger's output is the console's, copied to the log only while
// db_tee_msgbuf is set.
TEST(KprintfDebugger, TeeToTheLog) {
    logged.clear();
    prf_log_tap = tap;
    db_printf("d%d\n", 1);
    EXPECT_EQ(host::console_take(), "d1\n");
    EXPECT_EQ(logged, "");
    db_tee_msgbuf = 1;
    db_printf("d%d\n", 2);
    db_tee_msgbuf = 0;
    prf_log_tap = nullptr;
    EXPECT_EQ(host::console_take(), "d2\n");
    EXPECT_EQ(logged, "d2\n");
}

// The terminal the kernel printf writes a process's messages to: its
// session's, only while the process has the controlling-terminal flag and
// the session still has the terminal's vnode.  A tprintf hold counts on
// the session, with or without the caller holding proc_lock.
TEST(PrfTerminal, ControllingTerminalAndSessionHolds) {
    if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    static struct tty term;
    static struct session sess;
    static struct pgrp group;
    static struct proc p;
    static struct lwp l;
    static int vnode_stand;
    sess.s_count = 1;
    sess.s_ttyp = &term;
    group.pg_session = &sess;
    p.p_pgrp = &group;
    l.l_proc = &p;
    struct lwp* const saved = curcpu()->ci_curlwp;
    curcpu()->ci_curlwp = &l;

    struct Case {
        bool flag, vnode, has;
    };
    const Case cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "flag " << k.flag << " vnode " << k.vnode);
        p.p_lflag = k.flag ? PL_CONTROLT : 0;
        sess.s_ttyvp = k.vnode ? reinterpret_cast<struct vnode*>(&vnode_stand) : nullptr;
        mutex_enter(proc_lock);
        EXPECT_EQ(prf_curproc_tty(), k.has ? &term : nullptr);
        mutex_exit(proc_lock);
        struct session* h = prf_session_hold(&p);
        EXPECT_EQ(h, k.has ? &sess : nullptr);
        EXPECT_EQ(sess.s_count, k.has ? 2 : 1);
        EXPECT_FALSE(mutex_owned(proc_lock));
        if (h != nullptr) prf_session_release(h);
        EXPECT_EQ(sess.s_count, 1);
        EXPECT_FALSE(mutex_owned(proc_lock));
    }

    // Under the caller's proc_lock, which stays held.
    p.p_lflag = PL_CONTROLT;
    sess.s_ttyvp = reinterpret_cast<struct vnode*>(&vnode_stand);
    mutex_enter(proc_lock);
    struct session* h = prf_session_hold(&p);
    EXPECT_EQ(h, &sess);
    EXPECT_EQ(sess.s_count, 2);
    prf_session_release(h);
    EXPECT_EQ(sess.s_count, 1);
    EXPECT_TRUE(mutex_owned(proc_lock));
    mutex_exit(proc_lock);

    // A session whose terminal was revoked has no terminal to write to.
    sess.s_ttyvp = nullptr;
    EXPECT_EQ(prf_session_tty(&sess), nullptr);
    curcpu()->ci_curlwp = saved;
}
