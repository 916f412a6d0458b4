// Terminal input and reading over the loopback line of tty_test_support.h:
// the input rules on received characters, canonical editing with its echo,
// flow control, reprocessing, and reads under the canonical and VMIN/VTIME
// rules with host threads and a clock that moves only when told.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/tty_test_support.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

using tty_test::group_signal;
using tty_test::group_signals;
// The answer sigismasked gives for SIGTTIN. It is shared by the whole program, so SetUp clears it
// and a test that sets it must clear it before the next case.
bool ttin_masked;

// Wall time follows the tick count: each tick is 1/hz s of the counter,
// and advance() takes a snapshot after every tick, as the clock interrupt
// would.
uint32_t tick_count(struct timecounter*) { return static_cast<uint32_t>(hardclock_ticks) * (1000000u / hz); }
// At hz 100 a tick adds 10000 counts of this 1000000 Hz counter, which is 10 ms. The mask spans 32
// bits, so the unsigned count may wrap.
struct timecounter tick_tc = {tick_count, nullptr, 0xffffffffu, 1000000, "ticks", 1000, nullptr, nullptr};

}  // namespace

// Stands outside the namespace with C linkage so that the kernel code links against it. It ignores
// the lwp, and signals other than SIGTTIN count as unmasked.
extern "C" bool sigismasked(struct lwp*, int sig) { return ttin_masked && sig == SIGTTIN; }

namespace {

constexpr tcflag_t kDefaultIflag = BRKINT | ICRNL | IXON | IXANY | IBELFULL;
constexpr tcflag_t kDefaultOflag = OPOST | ONLCR | OTABEXPAND;
constexpr tcflag_t kDefaultLflag = ECHOKILLERASE | ECHOE | ECHO | ECHOCARET | ISIG | ICANON | IEXTEN;

// Steps one tick at a time and lets woken threads run before the next, so a reader that times out
// records the tick on which it was due and not the end of the whole advance.
void advance(int ticks) {
    for (int i = 0; i < ticks; i++) {
        host::clock_advance(1);
        tc_windup();
        host::run_ready();
    }
}

// A loopback line with the flags a freshly opened terminal gets.
struct line : tty_test::loopback {
    line() {
        tp->termios.c_iflag = kDefaultIflag;
        tp->termios.c_oflag = kDefaultOflag;
        tp->termios.c_lflag = kDefaultLflag;
    }
    // Clears four local flags and leaves the input flags alone: ICRNL, IXON and the rest still act
    // unless the test also replaces c_iflag.
    void raw(int vmin = 1, int vtime = 0) {
        tp->termios.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        tp->termios.c_cc[VMIN] = static_cast<cc_t>(vmin);
        tp->termios.c_cc[VTIME] = static_cast<cc_t>(vtime);
    }
    // Feeds the characters singly and without error bits, so a parity error or a break has to go
    // through inject directly.
    void type(const std::string& s) {
        for (char ch : s) (void)inject(static_cast<uint8_t>(ch));
    }
    // What the echo put out since the last call.
    std::string echo() {
        drain();
        std::string s = drained;
        drained.clear();
        return s;
    }
    // Does not wait by default, so an empty queue gives EWOULDBLOCK instead of putting the test
    // itself to sleep. Without an error pointer a failed read fails the test.
    std::string get(size_t len = 100, int flag = IO_NDELAY, int* error = nullptr) {
        std::string s;
        const int e = read(&s, len, flag);
        if (error != nullptr)
            *error = e;
        else
            EXPECT_EQ(e, 0);
        return s;
    }
    // Signals caused by received characters are looked up in the tty's own pending sets; those
    // recorded in group_signals are checked separately.
    bool pending(int kind, int sig) const { return sigismember_k(&tp->pending_sigs[kind], sig); }
    // Characters now in the queue, unlike tp->raw_count, which counts characters received in raw
    // mode. After "ab" typed canonically and "c" raw, this gives 3 and the field 1.
    int raw_count() const { return tp->raw_queue.cl_count; }
};

// A read on a host thread; done and the result are read by the test.
struct reader {
    // The line must outlive the reader, whose destructor still uses it. Tests declare the line
    // first, since locals are destroyed in reverse order.
    explicit reader(line* in) : l(in) {}
    line* l;
    size_t len = 100;
    int flag = 0;
    // Process the reading thread takes on before it reads; null leaves the thread's own. Like len
    // and flag, it must be set before start().
    struct proc* as = nullptr;
    std::string got;
    // A marker that differs from the results the tests expect, so a check made before the read
    // ended cannot pass by chance.
    int error = 12345;
    bool done = false;
    int ended_at = -1;
    static void body(void* a) {
        auto* r = static_cast<reader*>(a);
        if (r->as != nullptr) curlwp->l_proc = r->as;
        r->error = r->l->read(&r->got, r->len, r->flag);
        r->ended_at = hardclock_ticks;
        // Set last, after the result and the end tick are in place, so that a true done means the
        // other fields can be read.
        r->done = true;
    }
    // Runs the new thread before returning: on return the read has either finished or gone to
    // sleep, and a test may check done at once.
    void start() {
        (void)host::thread_start("reader", body, this, 100);
        host::run_ready();
    }
    // A reader still asleep after a failed check is ended by a close, so
    // that the remaining tests run.
    ~reader() {
        if (done) return;
        mutex_enter(&tty_lock);
        l->tp->session = nullptr;
        l->tp->fg_group = nullptr;
        mutex_exit(&tty_lock);
        (void)ttyclose(l->tp);
        // Lets the thread that the close woke leave its read and finish writing to this object
        // before the object is gone.
        host::run_ready();
    }
};

class TtyInput : public ::testing::Test {
protected:
    void SetUp() override {
        tty_test::setup();
        // The time counter is registered once for the whole run, as the fixture is built anew for
        // each test while the counter stays in place.
        static bool clock;
        if (!clock) {
            clock = true;
            inittimecounter();
            tc_init(&tick_tc);
        }
        // Takes a fresh snapshot in case the tick count moved since the previous test.
        tc_windup();
        group_signals.clear();
        ttin_masked = false;
    }
    // Runs after the test's locals are destroyed, so threads released by a reader's destructor get
    // to finish here.
    void TearDown() override { host::run_all(); }
};

// Builds strings that may contain NUL, which a plain literal would cut short: {0xff, 0x00, 'a'}
// has length 3.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// ---- The input rules on single received characters, read back raw.

TEST_F(TtyInput, InputRules) {
    // With PARMRK a bad character arrives as 0xff, 0x00 and the character itself. A genuine 0xff
    // is therefore doubled when INPCK is on and IGNPAR off, so that a reader can tell the two
    // apart.
    struct input_case {
        const char* name;
        tcflag_t iflag;
        int c;
        // Error bits delivered with the character. A framing error on a zero character is a break,
        // while on 'b' it is an ordinary bad character.
        int err;
        std::string want;
    } cases[] = {
        {"data 0xff is doubled", PARMRK | INPCK, 0xff, 0, bytes({0xff, 0xff})},
        {"0xff kept without INPCK", PARMRK, 0xff, 0, bytes({0xff})},
        {"0xff kept with ISTRIP off but IGNPAR on", PARMRK | INPCK | IGNPAR, 0xff, 0, bytes({0xff})},
        {"parity error marked", PARMRK | INPCK, 'a', TTY_PE, bytes({0xff, 0x00, 'a'})},
        {"parity error becomes NUL", INPCK, 'a', TTY_PE, bytes({0x00})},
        {"parity error ignored", INPCK | IGNPAR, 'a', TTY_PE, ""},
        {"parity error without INPCK keeps the byte", PARMRK, 'a', TTY_PE, "a"},
        {"framing error marked", PARMRK, 'b', TTY_FE, bytes({0xff, 0x00, 'b'})},
        {"framing error ignored", IGNPAR, 'b', TTY_FE, ""},
        {"bare break is one NUL", 0, 0, TTY_FE, bytes({0x00})},
        {"break ignored", IGNBRK | PARMRK, 0, TTY_FE, ""},
        {"break marked", PARMRK, 0, TTY_FE, bytes({0xff, 0x00, 0x00})},
        {"ISTRIP clears bit 7", ISTRIP, 0xe1, 0, "a"},
        {"ICRNL", ICRNL, '\r', 0, "\n"},
        {"IGNCR before ICRNL", IGNCR | ICRNL, '\r', 0, ""},
        {"INLCR", INLCR, '\n', 0, "\r"},
        {"INLCR leaves returns alone", INLCR, '\r', 0, "\r"},
    };
    for (const input_case& k : cases) {
        SCOPED_TRACE(k.name);
        line l;
        // MIN 0 and TIME 0 make an empty queue a successful read of nothing, so the cases where
        // the character is dropped can use the same check as the others.
        l.raw(0, 0);
        l.tp->termios.c_iflag = k.iflag;
        l.inject(k.c, k.err);
        EXPECT_EQ(l.get(), k.want);
    }
}

TEST_F(TtyInput, BreakWithBrkintFlushesAndInterrupts) {
    line l;
    l.type("abc");
    // Set by hand as a witness: the flush of the output side clears it, which shows that more than
    // the input was flushed.
    l.tp->state |= TTY_STOPPED;
    // A zero character with a framing error is a break, and BRKINT is among the default flags.
    l.inject(0, TTY_FE);
    EXPECT_EQ(l.raw_count(), 0);
    EXPECT_TRUE(l.pending(TTYSIG_PG1, SIGINT));
    EXPECT_EQ(l.tp->state & TTY_STOPPED, 0u);  // output flushed as well
}

// A marked character completes a raw read by itself.
TEST_F(TtyInput, MarkWakesABlockedRawReader) {
    line l;
    l.raw(1, 0);
    l.tp->termios.c_iflag = PARMRK | INPCK;
    reader r{&l};
    r.start();
    // With MIN 1 and an empty queue the reader has to be asleep here, or the wakeup below would
    // prove nothing.
    ASSERT_FALSE(r.done);
    l.inject('a', TTY_PE);
    host::run_ready();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.got, bytes({0xff, 0x00, 'a'}));
}

// ---- Canonical editing and its echo under the default flags.

TEST_F(TtyInput, LineEditingAndEcho) {
    struct edit_case {
        const char* name;
        // Changes to the default local flags: lset is added first, then lclear is taken away.
        tcflag_t lset, lclear;
        std::string typed;
        std::string want_read;
        // The literal-next key echoes a caret and a backspace, so what follows overprints the
        // caret: "a\x16\x7f" gives "a^\b^?". A hard-copy erase instead prints what it removes
        // between a backslash and a slash: erasing c and b of "abc" gives "abc\\cb/" once d is
        // typed.
        const char* want_echo;  // null: not checked
    } cases[] = {
        {"erase", 0, 0, "ab\x7f" "c\n", "ac\n", "ab\b \bc\r\n"},
        {"erase on an empty line", 0, 0, "\x7f" "a\n", "a\n", "a\r\n"},
        {"literal erase is data", 0, 0, "a\x16\x7f\n", "a\x7f\n", "a^\b^?\r\n"},
        {"erase after a literal erase", 0, 0, "a\x16\x7f\x7f\n", "a\n", "a^\b^?\b \b\b \b\r\n"},
        {"literal newline does not end the line", 0, 0, "a\x16\nb\n", "a\nb\n", "a^\b\r\nb\r\n"},
        {"word erase", 0, 0, "foo bar\x17\n", "foo \n", "foo bar\b \b\b \b\b \b\r\n"},
        {"word erase over trailing blanks", 0, 0, "foo bar  \x17\n", "foo \n", nullptr},
        {"word erase of the only word", 0, 0, "foo\x17x\n", "x\n", nullptr},
        {"word erase of blanks only", 0, 0, "  \x17x\n", "x\n", nullptr},
        {"word erase without WERASEALNUM", 0, 0, "ab foo.bar\x17\n", "ab \n", nullptr},
        {"word erase with WERASEALNUM", WERASEALNUM, 0, "ab foo.bar\x17\n", "ab foo.\n", nullptr},
        {"word erase with WERASEALNUM on punctuation", WERASEALNUM, 0, "ab foo..\x17\n", "ab foo\n", nullptr},
        {"quoted blank is part of the word", 0, 0, "ab c\x16 d\x17\n", "ab \n", nullptr},
        {"kill rubs out the line", 0, 0, "abc\x15" "d\n", "d\n", "abc\b \b\b \b\b \bd\r\n"},
        {"kill without ECHOKILLERASE", 0, ECHOKILLERASE, "abc\x15" "d\n", "d\n", "abc^Ud\r\n"},
        {"kill with ECHOK", ECHOK, ECHOKILLERASE, "abc\x15" "d\n", "d\n", "abc^U\r\nd\r\n"},
        {"kill after hard-copy erase", ECHOHARDCOPY, 0, "abc\x15" "d\n", "d\n", "abc^U\r\nd\r\n"},
        {"hard-copy erase", ECHOHARDCOPY, ECHOE, "abc\x7f\x7f" "d\n", "ad\n", "abc\\cb/d\r\n"},
        {"plain erase echoes the erase character", 0, ECHOE, "ab\x7f\n", "a\n", "ab^?\r\n"},
        {"control character rubbed as two columns", 0, 0, "a\x01\x7f\n", "a\n", "a^A\b \b\b \b\r\n"},
        {"control character without ECHOCARET", 0, ECHOCARET, "a\x01\x7f\n", "a\n", "a\x01\r\n"},
        {"return becomes newline", 0, 0, "ab\r", "ab\n", "ab\r\n"},
        {"end of line character ends the line", 0, 0, "ab\x04", "ab", "ab^D\b\b"},
        {"no echo", 0, ECHO, "ab\x7f" "c\n", "ac\n", ""},
        {"ECHONL alone echoes the newline", ECHONL, ECHO, "ab\n", "ab\n", "\r\n"},
        {"external editing stores everything", LEXTERNAL, 0, "ab\x7f\x15\n", "ab\x7f\x15\n", ""},
    };
    for (const edit_case& k : cases) {
        SCOPED_TRACE(k.name);
        line l;
        l.tp->termios.c_lflag = (kDefaultLflag | k.lset) & ~k.lclear;
        l.type(k.typed);
        if (k.want_echo != nullptr) {
            // Rubbing out one column is backspace, blank, backspace. A control character shown as
            // ^A takes two columns and needs the sequence twice.
            EXPECT_EQ(l.echo(), std::string(k.want_echo));
        }
        EXPECT_EQ(l.get(), k.want_read);
    }
}

// A tab is rubbed out with as many backspaces as it took columns, which
// depends on where the input line began and what precedes the tab.
TEST_F(TtyInput, TabRubOut) {
    struct tab_case {
        const char* name;
        std::string prompt;
        std::string typed;
        // One backspace for each column the tab covered. After "ab" the tab runs from column 2 to
        // 8, giving six; after "ab>" from 3, giving five; ^A fills two columns, giving six again.
        std::string want_tail;
    } cases[] = {
        {"after two characters", "", "ab\t", "\b\b\b\b\b\b"},
        {"at a tab stop", "", "abcdefgh\t", "\b\b\b\b\b\b\b\b"},
        {"after a prompt", "ab>", "\t", "\b\b\b\b\b"},
        {"after a control character", "", "\x01\t", "\b\b\b\b\b\b"},
        {"after another tab", "", "a\t\t", "\b\b\b\b\b\b\b\b"},
    };
    for (const tab_case& k : cases) {
        SCOPED_TRACE(k.name);
        line l;
        if (!k.prompt.empty()) {
            // Written as output and not typed, so the input line starts at column 3 and the erase
            // must count from there.
            ASSERT_EQ(l.write(k.prompt), 0);
        }
        l.type(k.typed);
        (void)l.echo();
        // Taken after the tab, so the drop in the column can be compared with the backspaces sent:
        // for "ab\t" it goes from 8 to 2.
        const int16_t col = l.tp->column;
        l.type("\x7f");
        EXPECT_EQ(l.echo(), k.want_tail);
        EXPECT_EQ(l.tp->column, col - static_cast<int>(k.want_tail.size()));
        l.type("\n");
        // The erase must remove the tab from the input too, leaving the typed text without its
        // last character.
        EXPECT_EQ(l.get(), k.typed.substr(0, k.typed.size() - 1) + "\n");
    }
}

// Output written into the middle of an input line makes an erase retype
// the line instead of rubbing out what is no longer where it was.
TEST_F(TtyInput, EraseAfterOutputRetypesTheLine) {
    line l;
    l.type("ab");
    ASSERT_EQ(l.write("!"), 0);
    (void)l.echo();
    l.type("\x7f");
    // The erase has already dropped b, so the retyped line shows just a, on a new line after the
    // ^R mark.
    EXPECT_EQ(l.echo(), "^R\r\na");
    l.type("c\n");
    EXPECT_EQ(l.get(), "ac\n");
}

TEST_F(TtyInput, RetypeCharacterShowsPendingInput) {
    line l;
    l.type("x\n");
    (void)l.echo();
    l.type("ab\x12");
    // The retype starts with the finished but unread line "x" and goes on with the line being
    // typed.
    EXPECT_EQ(l.echo(), "ab^R\r\nx\r\nab");
    // Only the unfinished "ab" counts as echoed input that an erase may rub out, and after the
    // retype it begins at column 0.
    EXPECT_EQ(l.tp->echo_count, 2);
    EXPECT_EQ(l.tp->echo_col, 0);
}

TEST_F(TtyInput, SignalCharacters) {
    struct sig_case {
        const char* name;
        std::string key;
        tcflag_t lset;
        int sig;
        // The interrupt, quit and suspend keys drop the two characters typed before them unless
        // NOFLSH is set; the status key leaves them in place.
        bool input_flushed;
        std::string want_echo;
    } cases[] = {
        {"interrupt", "\x03", 0, SIGINT, true, "^C"},
        {"quit", "\x1c", 0, SIGQUIT, true, "^\\"},
        {"suspend", "\x1a", 0, SIGTSTP, true, "^Z"},
        {"interrupt with NOFLSH", "\x03", NOFLSH, SIGINT, false, "^C"},
        {"status", "\x14", 0, SIGINFO, false, ""},
    };
    for (const sig_case& k : cases) {
        SCOPED_TRACE(k.name);
        line l;
        l.tp->termios.c_lflag |= k.lset;
        l.type("ab");
        (void)l.echo();
        l.type(k.key);
        EXPECT_TRUE(l.pending(TTYSIG_PG1, k.sig));
        EXPECT_EQ(l.raw_count(), k.input_flushed ? 0 : 2);
        EXPECT_EQ(l.echo(), k.want_echo);
    }
    // Without ISIG the characters are data.
    line l;
    l.tp->termios.c_lflag &= ~ISIG;
    // The newline is needed because canonical mode is still on: without it the \x03 would stay in
    // an unfinished line.
    l.type("\x03\n");
    EXPECT_FALSE(l.pending(TTYSIG_PG1, SIGINT));
    EXPECT_EQ(l.get(), "\x03\n");
}

TEST_F(TtyInput, FlushOutputCharacterTogglesDiscarding) {
    line l;
    l.type("ab");
    (void)l.echo();
    // Holds the output back so that "zzz" is still queued when the discard key arrives and can be
    // seen to vanish.
    l.hold = true;
    ASSERT_EQ(l.write("zzz"), 0);
    l.type("\x0f");
    l.hold = false;
    // The key's own echo is followed by a retype of the pending "ab", since the flush may have
    // taken its echo away.
    EXPECT_EQ(l.echo(), "^O^R\r\nab");  // the queued output is gone
    EXPECT_NE(l.tp->termios.c_lflag & LDISCARDING, 0u);
    size_t n = 0;
    EXPECT_EQ(l.write("dropped", 0, &n), 0);
    // A discarded write still reports its seven characters as taken, so the writer sees success.
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(l.echo(), "");
    // The second press ends discarding without an echo, and the write after it comes through
    // again.
    l.type("\x0f");
    EXPECT_EQ(l.tp->termios.c_lflag & LDISCARDING, 0u);
    EXPECT_EQ(l.echo(), "");
    ASSERT_EQ(l.write("x"), 0);
    EXPECT_EQ(l.echo(), "x");
}

TEST_F(TtyInput, CountsAndTheReceiverSwitch) {
    line l;
    // The counters are shared by every line and grow from test to test, so the checks use
    // differences from these starting values.
    const uint64_t nin = tk_nin, can = tk_cancc, raw = tk_rawcc;
    l.type("ab");
    l.raw(1, 0);
    l.type("c");
    EXPECT_EQ(tk_nin - nin, 3u);
    // A character is counted under the mode in force when it arrives: "ab" stays canonical input
    // although the line is raw by the time of the check.
    EXPECT_EQ(tk_cancc - can, 2u);
    EXPECT_EQ(tk_rawcc - raw, 1u);
    EXPECT_EQ(l.tp->can_count, 2);
    EXPECT_EQ(l.tp->raw_count, 1);
    // With the receiver off nothing is taken in, not even counted.
    l.tp->termios.c_cflag &= ~CREAD;
    l.type("d");
    // The unfinished "ab" remained in the raw queue across the mode switch, so with "c" it makes
    // three, and "d" adds nothing.
    EXPECT_EQ(l.raw_count(), 3);
    EXPECT_EQ(tk_nin - nin, 3u);
}

// Caret notation flips bit 0x40 of the character: 0x03 becomes C, 0x1f an underscore and 0x7f a
// question mark. DEL is shown that way even without ECHOCARET, while tab, newline and 0x80 pass
// unchanged.
TEST_F(TtyInput, EchoOfControlCharacters) {
    struct echo_case {
        tcflag_t lflag;
        int c;
        std::string want;
    } cases[] = {
        {ECHO | ECHOCARET, 0x03, "^C"},
        {ECHO | ECHOCARET, 0x00, "^@"},
        {ECHO | ECHOCARET, 0x1f, "^_"},
        {ECHO | ECHOCARET, 0x7f, "^?"},
        {ECHO, 0x7f, "^?"},
        {ECHO, 0x03, "\x03"},
        {ECHO | ECHOCARET, '\t', "\t"},
        {ECHO | ECHOCARET, '\n', "\n"},
        {ECHO | ECHOCARET, 0x80, bytes({0x80})},
        {ECHONL, '\n', "\n"},
        {ECHONL, 'a', ""},
        {0, 'a', ""},
        {ECHO | LEXTERNAL, 'a', ""},
    };
    for (const echo_case& k : cases) {
        SCOPED_TRACE(k.c);
        line l;
        // Turns output processing off so that the result is what ttyecho itself produced; with
        // ONLCR the newline would come out as "\r\n".
        l.tp->termios.c_oflag = 0;
        l.tp->termios.c_lflag = k.lflag;
        // ttyecho is called directly here and not by way of inject, so the test takes tty_lock
        // itself.
        mutex_enter(&tty_lock);
        ttyecho(k.c, l.tp);
        mutex_exit(&tty_lock);
        EXPECT_EQ(l.echo(), k.want);
    }
}

// ---- Output flow control from the keyboard.

TEST_F(TtyInput, StopAndStartCharacters) {
    struct flow_case {
        const char* name;
        tcflag_t iflag;
        bool same_key;
        std::string keys;
        bool stopped;
    } cases[] = {
        {"stop", IXON, false, "\x13", true},
        {"stop twice stays stopped", IXON, false, "\x13\x13", true},
        {"stop then start", IXON, false, "\x13\x11", false},
        {"one key toggles", IXON, true, "\x13\x13", false},
        {"one key three times", IXON, true, "\x13\x13\x13", true},
        {"any key restarts with IXANY", IXON | IXANY, false, "\x13x", false},
        {"other keys do not restart", IXON, false, "\x13x", true},
        {"without IXON the keys are data", 0, false, "\x13", false},
    };
    for (const flow_case& k : cases) {
        SCOPED_TRACE(k.name);
        line l;
        l.tp->termios.c_iflag = k.iflag;
        // With start and stop on one key its presses alternate: the first stops, the second starts
        // and the third stops again.
        if (k.same_key) l.tp->termios.c_cc[VSTART] = l.tp->termios.c_cc[VSTOP];
        l.type(k.keys);
        EXPECT_EQ((l.tp->state & TTY_STOPPED) != 0, k.stopped);
        // The flow-control characters themselves never reach the reader.
        const bool data = (k.iflag & IXON) == 0;
        // Without IXON the lone \x13 is queued as data. With it just an x can be queued, and it is
        // kept whether or not it restarted the output.
        EXPECT_EQ(l.raw_count(), data ? 1 : static_cast<int>(k.keys.find('x') != std::string::npos));
    }
}

// ---- A full input queue.

TEST_F(TtyInput, FullQueue) {
    struct full_case {
        const char* name;
        tcflag_t iflag;
        bool output_held;
        // Characters left after one more arrives at a full queue: 0 if both directions were
        // flushed, 1024 if the new one alone was dropped.
        int raw_after;
        std::string want_out;
    } cases[] = {
        {"flushes both directions", 0, false, 0, ""},
        {"rings the bell with IBELFULL", IBELFULL, false, 1024, "\a"},
        {"stays quiet with output above the high-water mark", IBELFULL, true, 1024, ""},
    };
    for (const full_case& k : cases) {
        SCOPED_TRACE(k.name);
        line l;
        l.raw(1, 0);
        l.tp->termios.c_iflag = k.iflag;
        // The case depends on this size: 1024 characters fill the queue exactly and the z is the
        // first without room.
        ASSERT_EQ(l.tp->queue_size, 1024);
        l.type(std::string(1024, 'q'));
        ASSERT_EQ(l.raw_count(), 1024);
        (void)l.echo();
        if (k.output_held) {
            l.hold = true;
            // The mark is lowered so that the 100 held characters reach it, which is what
            // suppresses the bell. IO_NDELAY keeps the write from sleeping on output that cannot
            // drain.
            l.tp->hi_water = 100;
            ASSERT_EQ(l.write(std::string(100, 'o'), IO_NDELAY), 0);
        }
        l.type("z");
        EXPECT_EQ(l.raw_count(), k.raw_after);
        l.hold = false;
        const std::string out = l.echo();
        // Skips the 100 held characters, leaving what the full queue itself put out.
        EXPECT_EQ(out.substr(k.output_held ? 100 : 0), k.want_out);
    }
}

// ---- Input flow control.

TEST_F(TtyInput, StopSentAtHalfAndStartBelowAFifth) {
    line l;
    l.raw(1, 0);
    l.tp->termios.c_iflag = IXOFF;
    // 512 is exactly half of the 1024-character queue, and the stop is sent only above half, by
    // the next character.
    l.type(std::string(512, 'a'));
    EXPECT_EQ(l.echo(), "");
    EXPECT_EQ(l.tp->state & TTY_INBLOCK, 0u);
    l.type("b");
    EXPECT_EQ(l.echo(), "\x13");
    EXPECT_NE(l.tp->state & TTY_INBLOCK, 0u);
    l.type("c");
    EXPECT_EQ(l.echo(), "");  // asked once
    // 514 queued: reading down to 204 is not enough, 203 is.
    EXPECT_EQ(l.get(310).size(), 310u);
    EXPECT_EQ(l.echo(), "");
    // A fifth of 1024 is 204 in integer arithmetic. The start goes out below that: 514 less 310
    // leaves 204, and this read makes it 203.
    EXPECT_EQ(l.get(1).size(), 1u);
    EXPECT_EQ(l.echo(), "\x11");
    EXPECT_EQ(l.tp->state & TTY_INBLOCK, 0u);
}

TEST_F(TtyInput, HardwareInputFlowControl) {
    line l;
    l.raw(1, 0);
    l.tp->termios.c_cflag |= CFLOWRTS;
    l.type(std::string(513, 'a'));
    // The hook is called with 1 to hold the sender and with 0 to release it; the release comes
    // here when 513 less 400 leaves 113 queued.
    EXPECT_EQ(l.inflow_seen, std::vector<int>({1}));
    EXPECT_NE(l.tp->state & TTY_INBLOCK, 0u);
    EXPECT_EQ(l.get(400).size(), 400u);
    EXPECT_EQ(l.inflow_seen, std::vector<int>({1, 0}));
    EXPECT_EQ(l.tp->state & TTY_INBLOCK, 0u);
    // IXOFF is not set, so no stop or start character goes out with the hardware signal.
    EXPECT_EQ(l.echo(), "");
}

// A canonical line being typed is never blocked: it could not end.
TEST_F(TtyInput, CanonicalLineInProgressIsNotBlocked) {
    line l;
    l.tp->termios.c_iflag = IXOFF;
    // Echo is turned off so that the output collected below contains nothing but flow-control
    // characters.
    l.tp->termios.c_lflag &= ~ECHO;
    l.type(std::string(600, 'a'));
    EXPECT_EQ(l.tp->state & TTY_INBLOCK, 0u);
    // Once the newline has made a line readable a reader can empty the queue, so the sender may be
    // stopped; the single \x13 below shows it is asked once.
    l.type("\nb");
    EXPECT_NE(l.tp->state & TTY_INBLOCK, 0u);
    EXPECT_EQ(l.echo(), "\x13");
}

// ---- Reading.

TEST_F(TtyInput, CanonicalReadsOneLineAndEndOfFile) {
    line l;
    // The first \x04 ends "three" without being stored. The second comes on an empty line and
    // leaves an end of file for one read.
    l.type("one\ntwo\nthree\x04\x04");
    EXPECT_EQ(l.get(), "one\n");
    // A read shorter than the line takes part of it; the rest stays for the next read, which still
    // stops at the newline.
    EXPECT_EQ(l.get(2), "tw");
    EXPECT_EQ(l.get(), "o\n");
    EXPECT_EQ(l.get(), "three");
    int error = -1;
    EXPECT_EQ(l.get(100, 0, &error), "");  // end of file on an empty line
    EXPECT_EQ(error, 0);
    // The end of file was used up by the read before, so the line is just empty now and not
    // closed.
    EXPECT_EQ(l.get(100, IO_NDELAY, &error), "");
    EXPECT_EQ(error, EWOULDBLOCK);
    // A line of its own for the second line break character.
    l.tp->termios.c_cc[VEOL] = ';';
    // The extra end-of-line character is handed to the reader as part of its line, unlike \x04.
    l.type("a;b\n");
    EXPECT_EQ(l.get(), "a;");
    EXPECT_EQ(l.get(), "b\n");
}

TEST_F(TtyInput, CanonicalReaderWaitsForTheLine) {
    line l;
    reader r{&l};
    r.start();
    l.type("ab");
    host::run_ready();
    EXPECT_FALSE(r.done);
    l.type("\n");
    host::run_ready();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.got, "ab\n");
}

TEST_F(TtyInput, ReadOnAHungUpLineIsEndOfFile) {
    line l;
    // CLOCAL makes the line ignore the carrier. Without it the missing carrier ends a read at
    // once, even with flag 0, which would otherwise wait.
    l.tp->termios.c_cflag &= ~CLOCAL;
    int error = -1;
    EXPECT_EQ(l.get(100, 0, &error), "");
    EXPECT_EQ(error, 0);
}

TEST_F(TtyInput, ImmediateRawReads) {
    struct raw_case {
        const char* name;
        int vmin, vtime;
        std::string queued;
        // Below MIN without TIME a read that may not wait gets EWOULDBLOCK even though characters
        // are queued. With MIN 0 and TIME 0 an empty queue is a success with no data.
        int want_error;
        std::string want;
    } cases[] = {
        {"MIN 0 TIME 0 with nothing", 0, 0, "", 0, ""},
        {"MIN 0 TIME 0 with data", 0, 0, "xy", 0, "xy"},
        {"MIN 1 TIME 0 with nothing", 1, 0, "", EWOULDBLOCK, ""},
        {"MIN 3 TIME 0 below MIN", 3, 0, "xy", EWOULDBLOCK, ""},
        {"MIN 3 TIME 0 at MIN", 3, 0, "xyz", 0, "xyz"},
        {"MIN 2 TIME 5 at MIN", 2, 5, "xy", 0, "xy"},
        {"MIN 0 TIME 5 with data", 0, 5, "x", 0, "x"},
    };
    for (const raw_case& k : cases) {
        SCOPED_TRACE(k.name);
        line l;
        l.raw(k.vmin, k.vtime);
        l.type(k.queued);
        int error = -1;
        EXPECT_EQ(l.get(100, IO_NDELAY, &error), k.want);
        EXPECT_EQ(error, k.want_error);
    }
}

TEST_F(TtyInput, TimeWithoutMinimumEndsAfterSilence) {
    line l;
    l.raw(0, 5);
    reader r{&l};
    const int start = hardclock_ticks;
    r.start();
    // TIME 5 is half a second. At hz 100 the read still sleeps after 49 ticks; two more take the
    // clock to 51, but ended_at must show 50.
    advance(hz / 2 - 1);
    EXPECT_FALSE(r.done);
    advance(2);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.got, "");
    EXPECT_EQ(r.ended_at - start, hz / 2);

    // A character within the time ends the read at once.
    reader r2{&l};
    r2.start();
    advance(10);
    l.type("k");
    host::run_ready();
    ASSERT_TRUE(r2.done);
    EXPECT_EQ(r2.got, "k");
}

// The timer starts with the first character and restarts with each one.
TEST_F(TtyInput, InterByteTimer) {
    line l;
    l.raw(3, 2);  // 0.2 s
    reader r{&l};
    r.start();
    advance(hz);
    EXPECT_FALSE(r.done);  // no time limit before the first character
    l.type("a");
    host::run_ready();
    advance(hz / 10);
    l.type("b");
    host::run_ready();
    const int second = hardclock_ticks;
    // At hz 100 this is 15 ticks after 'b' and 25 after 'a', so a timer not restarted by 'b' would
    // have ended the read. The next 10 ticks pass the limit of 20 after 'b'.
    advance(hz / 10 + hz / 20);  // past 0.2 s after 'a', not after 'b'
    EXPECT_FALSE(r.done);
    advance(hz / 10);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.got, "ab");
    EXPECT_GE(r.ended_at - second, hz / 5);
    EXPECT_LE(r.ended_at - second, hz / 5 + 1);

    // MIN characters end the read before the timer.
    reader r2{&l};
    r2.start();
    l.type("xyz");
    host::run_ready();
    ASSERT_TRUE(r2.done);
    EXPECT_EQ(r2.got, "xyz");
}

// Input flushed while the inter-byte timer runs leaves no character for
// the timer to run after: a non-blocking reader is told at once.
TEST_F(TtyInput, FlushStopsTheInterByteTimer) {
    line l;
    l.raw(2, 5);
    l.type("a");
    reader r{&l};
    // Even a read that may not wait sleeps here, because a queued character below MIN has started
    // the timer.
    r.flag = IO_NDELAY;
    r.start();
    EXPECT_FALSE(r.done);  // waits out the time after 'a'
    mutex_enter(&tty_lock);
    ttyflush(l.tp, FREAD);
    mutex_exit(&tty_lock);
    host::run_ready();
    advance(hz);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, EWOULDBLOCK);
    EXPECT_EQ(r.got, "");
}

TEST_F(TtyInput, ReadableCount) {
    struct count_case {
        const char* name;
        bool canonical;
        int vmin, vtime;
        std::string typed;
        // Counts what a read could return now: raw characters below MIN are left out unless TIME
        // is set, and of "ab\ncd" just the three of the finished line count.
        int want;
    } cases[] = {
        {"raw below MIN without TIME", false, 3, 0, "ab", 0},
        {"raw at MIN", false, 3, 0, "abc", 3},
        {"raw below MIN with TIME", false, 3, 1, "ab", 2},
        {"canonical partial line", true, 1, 0, "ab", 0},
        {"canonical line and a partial one", true, 1, 0, "ab\ncd", 3},
    };
    for (const count_case& k : cases) {
        SCOPED_TRACE(k.name);
        line l;
        if (!k.canonical) l.raw(k.vmin, k.vtime);
        l.type(k.typed);
        mutex_enter(&tty_lock);
        EXPECT_EQ(ttnread(l.tp), k.want);
        mutex_exit(&tty_lock);
    }
}

// The delayed-suspend character stops the reader when it reaches it.
TEST_F(TtyInput, DelayedSuspend) {
    line l;
    l.type("a\x19" "b\n");
    // The key is queued like data and acts when a read comes to it: this read ends before it,
    // raises SIGTSTP and consumes it, so the next one starts at b.
    EXPECT_EQ(l.get(), "a");
    EXPECT_TRUE(l.pending(TTYSIG_PG1, SIGTSTP));
    EXPECT_EQ(l.get(), "b\n");

    // As the first character the reader pauses a second, then reads on.
    line l2;
    l2.type("\x19" "cd\n");
    reader r{&l2};
    const int start = hardclock_ticks;
    r.start();
    // The signal is raised on reaching the key, before the pause, while the reader is still
    // asleep.
    EXPECT_TRUE(l2.pending(TTYSIG_PG1, SIGTSTP));
    advance(hz - 1);
    EXPECT_FALSE(r.done);
    advance(1);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.got, "cd\n");
    EXPECT_EQ(r.ended_at - start, hz);
}

// ---- Reprocessing raw input after a switch to canonical mode.

TEST_F(TtyInput, PendingInputIsEditedOnce) {
    line l;
    l.raw(1, 0);
    l.type("ab\x7f" "c\nde");
    // Switching modes by hand does not touch the queue; LREPROCESS makes the next read run the raw
    // characters through canonical editing first.
    l.tp->termios.c_lflag = kDefaultLflag | LREPROCESS;
    EXPECT_EQ(l.get(), "ac\n");
    EXPECT_EQ(l.tp->termios.c_lflag & LREPROCESS, 0u);
    // After the first line was split off, the unfinished "de" was edited and echoed as if just
    // typed, so it can be completed below.
    EXPECT_EQ(l.tp->echo_count, 2);
    l.type("\n");
    EXPECT_EQ(l.get(), "de\n");
}

// Lines inside the pending input move the queue while it is reprocessed;
// a wrapped ring must still give every character once, in order.
TEST_F(TtyInput, PendingInputAcrossTheRingEnd) {
    line l;
    l.raw(1, 0);
    // Moves the queue's position forward by 1000. The 60 lines that follow hold 410 characters and
    // so run past the end of a 1024-character ring.
    l.type(std::string(1000, '-'));
    EXPECT_EQ(l.get(1000).size(), 1000u);
    std::string typed;
    for (int i = 0; i < 60; i++) typed += "line" + std::to_string(i) + "\n";
    l.type(typed);
    ASSERT_EQ(l.raw_count(), static_cast<int>(typed.size()));
    l.tp->termios.c_lflag = (kDefaultLflag & ~ECHO) | LREPROCESS;
    std::string got;
    // Reprocessing happens once, but each read still returns one line, so 60 reads are needed.
    for (int i = 0; i < 60; i++) got += l.get();
    EXPECT_EQ(got, typed);
    EXPECT_EQ(l.raw_count(), 0);
}

// Characters arriving with reprocessing pending come after the old ones.
TEST_F(TtyInput, InputWhileReprocessingIsPending) {
    line l;
    l.raw(1, 0);
    l.type("xy");
    l.tp->termios.c_lflag = kDefaultLflag | LREPROCESS;
    // The DEL has to find y already edited into the line. Handled before the old characters it
    // would erase nothing and the read would give "xy\n".
    l.type("\x7f\n");
    EXPECT_EQ(l.get(), "x\n");
}

// ---- The background-read rule.

struct job {
    struct session s = {};
    struct pgrp fg = {}, bg = {};
    struct proc p = {};
    job() {
        fg.pg_session = bg.pg_session = &s;
        fg.pg_jobc = bg.pg_jobc = 1;
        p.p_pgrp = &bg;
        p.p_lflag = PL_CONTROLT;
        p.p_stat = SACTIVE;
        p.p_nlwps = 1;
    }
};

TEST_F(TtyInput, BackgroundReader) {
    struct bg_case {
        const char* name;
        // Applies the one condition that makes the read fail instead of stopping the group.
        std::function<void(job&)> set;
    } refused[] = {
        {"signal masked", [](job&) { ttin_masked = true; }},
        {"vfork wait", [](job& j) { j.p.p_lflag |= PL_PPWAIT; }},
        {"orphaned group", [](job& j) { j.bg.pg_jobc = 0; }},
    };
    for (const bg_case& k : refused) {
        SCOPED_TRACE(k.name);
        line l;
        // With MIN 0 and TIME 0 a permitted read would return at once without error, so EIO can
        // come only from the background check.
        l.raw(0, 0);
        job j;
        k.set(j);
        mutex_enter(&tty_lock);
        l.tp->session = &j.s;
        l.tp->fg_group = &j.fg;
        mutex_exit(&tty_lock);
        reader r{&l};
        r.as = &j.p;
        r.start();
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.error, EIO);
        EXPECT_TRUE(group_signals.empty());
        ttin_masked = false;
        // The job is destroyed before the line, which was declared first, so the line must not
        // keep pointers into it.
        l.tp->session = nullptr;
        l.tp->fg_group = nullptr;
    }

    // Otherwise the group is stopped, and the reader tries again after a
    // second: by then in the foreground.
    line l;
    l.raw(1, 0);
    job j;
    l.tp->session = &j.s;
    l.tp->fg_group = &j.fg;
    reader r{&l};
    r.as = &j.p;
    r.start();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(group_signals, std::vector<group_signal>({{&j.bg, SIGTTIN, 1}}));
    mutex_enter(&tty_lock);
    // Brings the reader's group to the foreground while the reader pauses, so its second try is
    // allowed.
    l.tp->fg_group = &j.bg;
    mutex_exit(&tty_lock);
    // The character is queued right away, but the reader takes it only when its one-second pause
    // is over.
    l.type("k");
    advance(hz);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.got, "k");
    // Still the one signal from the first try: the second found the group in the foreground.
    EXPECT_EQ(group_signals.size(), 1u);
    l.tp->session = nullptr;
    l.tp->fg_group = nullptr;
}

}  // namespace

// ---- Runs of received characters: ttyinput_buf against ttyinput called
// once per character on a twin line, over the settings that take the
// shortcut and those that must not.
TEST_F(TtyInput, RunsFileAsSingleCharactersWould) {
    // Characters that have a special meaning under one setting or another, so a shortcut taken
    // wrongly shows up as a difference between the lines.
    const std::string all = bytes({'a', '\r', '\n', 0x03, 0x11, 0x13, 0x16, 0x0f, 0x7f, 0xff, 0xe1});
    struct run_case {
        const char* name;
        tcflag_t iflag;
        tcflag_t cflag_set;
        tcflag_t lflag;
        uint32_t state;
        // Characters queued beforehand to bring a limit within reach: 500 and 30 more cross the
        // half at 512, and 1010 and 30 more pass the full 1024.
        int prefill;
        std::string input;
    } cases[] = {
        {"raw", 0, 0, 0, 0, 0, all},
        {"raw, hardware flow across half the queue", 0, CFLOWRTS, 0, 0, 500, std::string(30, 'h')},
        {"raw, IXOFF across half the queue", IXOFF, 0, 0, 0, 500, std::string(30, 'x')},
        {"raw, IXOFF already asked", IXOFF, 0, 0, TTY_INBLOCK, 500, std::string(30, 'x')},
        {"raw, filling up with IBELFULL", IBELFULL, 0, 0, 0, 1010, std::string(30, 'f')},
        {"raw, overfilling flushes", 0, 0, 0, 0, 1010, std::string(30, 'f')},
        {"receiver off", 0, 0, 0, 0, 0, all},
        {"ICRNL", ICRNL, 0, 0, 0, 0, all},
        {"IGNCR", IGNCR, 0, 0, 0, 0, all},
        {"INLCR", INLCR, 0, 0, 0, 0, all},
        {"ISTRIP", ISTRIP, 0, 0, 0, 0, all},
        {"PARMRK doubles 0xff", PARMRK | INPCK, 0, 0, 0, 0, all},
        {"PARMRK with IGNPAR", PARMRK | INPCK | IGNPAR, 0, 0, 0, 0, all},
        {"IXON", IXON, 0, 0, 0, 0, all},
        {"stopped, any character restarts", IXANY, 0, 0, TTY_STOPPED, 0, "ab"},
        {"stopped stays stopped", 0, 0, 0, TTY_STOPPED, 0, "ab"},
        {"literal next pending", 0, 0, 0, TTY_LITNEXT, 0, all},
        {"ISIG", 0, 0, ISIG, 0, 0, all},
        {"IEXTEN", 0, 0, IEXTEN, 0, 0, all},
        {"ECHO", 0, 0, ECHO | ECHOCARET, 0, 0, all},
        {"ECHONL", 0, 0, ECHONL, 0, 0, all},
        {"discarding ends", 0, 0, LDISCARDING, 0, 0, "ab"},
        {"canonical", 0, 0, ICANON | ECHO | IEXTEN, 0, 0, bytes({'a', 'b', 0x7f, 'c', '\n', 'd'})},
    };
    for (const run_case& k : cases) {
        SCOPED_TRACE(k.name);
        line one, run;
        for (line* l : {&one, &run}) {
            l->raw(1, 0);
            l->tp->termios.c_iflag = k.iflag;
            l->tp->termios.c_cflag |= k.cflag_set;
            // Discarding is left out while the line is prefilled and added afterwards, since a
            // received character would end it before the comparison starts.
            l->tp->termios.c_lflag = k.lflag & ~LDISCARDING;
            l->type(std::string(static_cast<size_t>(k.prefill), 'p'));
            (void)l->echo();
            l->inflow_seen.clear();
            l->tp->termios.c_lflag |= k.lflag & LDISCARDING;
            l->tp->state |= k.state;
            // This case has to clear a control flag, which cflag_set cannot express, so it is
            // picked by name; renaming the case would drop the step.
            if (std::strcmp(k.name, "receiver off") == 0) l->tp->termios.c_cflag &= ~CREAD;
        }
        const uint64_t nin = tk_nin;
        one.type(k.input);
        const uint64_t nin_one = tk_nin - nin;
        const uint32_t state_one = one.tp->state;
        const std::vector<group_signal> sigs_one = group_signals;
        // Signals of the first line are set aside and the shared record emptied, so that the run's
        // own signals can be compared with them.
        group_signals.clear();
        const auto* cp = reinterpret_cast<const uint8_t*>(k.input.data());
        EXPECT_EQ(ttyinput_buf(cp, static_cast<int>(k.input.size()), run.tp), 0);
        // The counter is shared, so the run's part is the total growth less the first line's: for
        // the 11 characters of all, 22 less 11 must equal 11.
        EXPECT_EQ(tk_nin - nin - nin_one, nin_one);
        EXPECT_EQ(run.tp->state, state_one);
        EXPECT_EQ(run.tp->termios.c_lflag, one.tp->termios.c_lflag);
        EXPECT_EQ(run.tp->raw_count, one.tp->raw_count);
        EXPECT_EQ(run.tp->can_count, one.tp->can_count);
        EXPECT_EQ(run.inflow_seen, one.inflow_seen);
        EXPECT_EQ(group_signals, sigs_one);
        for (int kind = 0; kind < TTY_NSIGKINDS; ++kind)
            EXPECT_EQ(std::memcmp(&run.tp->pending_sigs[kind], &one.tp->pending_sigs[kind], sizeof(sigset_t)), 0);
        EXPECT_EQ(run.echo(), one.echo());
        EXPECT_EQ(run.raw_count(), one.raw_count());
        EXPECT_EQ(run.tp->can_queue.cl_count, one.tp->can_queue.cl_count);
        int err_run = 0, err_one = 0;
        // Asks for more than a queue can hold. The errors are compared and not expected to be 0,
        // since with the receiver off both reads find nothing and report EWOULDBLOCK.
        EXPECT_EQ(run.get(2000, IO_NDELAY, &err_run), one.get(2000, IO_NDELAY, &err_one));
        EXPECT_EQ(err_run, err_one);
        group_signals.clear();
    }
}
