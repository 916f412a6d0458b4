// Character queues, the terminal record's lifecycle and signals, the
// discipline registry and terminal output, over the loopback line of
// tty_test_support.h with host threads for the sleepers.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/tty_test_support.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

using tty_test::group_signal;
using tty_test::group_signals;
using tty_test::on_group_signal;

namespace {

// ---- Character queues.

struct queue {
    struct clist q {};
    // With quote set, clalloc also gives the queue a bitmap of one bit per position, which marks
    // quoted characters. Without it the queue stores plain bytes only.
    explicit queue(int size, bool quote = true) { EXPECT_EQ(clalloc(&q, size, quote ? 1 : 0), 0); }
    ~queue() { clfree(&q); }
    // b_to_q returns how many characters did not fit, so 0 means the whole string went in. Callers
    // must leave enough room.
    void put(const std::string& s) { ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>(s.data()), int(s.size()), &q), 0); }
    // The string starts at the n characters asked for and is cut to what q_to_b delivered, so a
    // short queue gives a short string and an empty one gives "".
    std::string take(int n) {
        std::string s(size_t(n), '\0');
        s.resize(size_t(q_to_b(&q, reinterpret_cast<uint8_t*>(s.data()), n)));
        return s;
    }
    // An empty queue has null head and tail pointers as well as a zero count. That tells it from a
    // full ring, where head and tail are equal but not null.
    bool reset_pointers() const { return q.cl_count == 0 && q.cl_head == nullptr && q.cl_tail == nullptr; }
};

TEST(Clist, EmptyQueueGivesNothing) {
    queue e(16);
    int c = 0x55;
    EXPECT_EQ(getc(&e.q), -1);
    EXPECT_EQ(unputc(&e.q), -1);
    EXPECT_EQ(firstc(&e.q, &c), nullptr);
    uint8_t buf[4];
    EXPECT_EQ(q_to_b(&e.q, buf, 4), 0);
    EXPECT_EQ(ndqb(&e.q, 0), 0);
    // A length of zero or less is no work: nothing is read from buf, nothing is left over, and the
    // pointers stay reset.
    EXPECT_EQ(b_to_q(buf, 0, &e.q), 0);
    EXPECT_EQ(b_to_q(buf, -3, &e.q), 0);
    EXPECT_TRUE(e.reset_pointers());
}

TEST(Clist, FullQueueRefusesAndBlockAppendReportsTheRest) {
    queue f(8);
    for (int i = 0; i < 8; i++) ASSERT_EQ(putc('a' + i, &f.q), 0);
    EXPECT_EQ(putc('z', &f.q), -1);
    // After eight puts the tail has wrapped round to the head. The pointers alone can't show
    // whether characters are present, so cl_count must be right.
    EXPECT_EQ(f.q.cl_head, f.q.cl_tail);
    uint8_t buf[10] = {};
    EXPECT_EQ(b_to_q(buf, 10, &f.q), 10);  // full: n unchanged

    queue g(8);
    g.put("abc");
    // Three of the eight places are taken, so five digits fit and the other five are reported as
    // not queued. The part that fits is kept in order.
    EXPECT_EQ(b_to_q(reinterpret_cast<const uint8_t*>("0123456789"), 10, &g.q), 5);
    EXPECT_EQ(g.take(8), "abc01234");
}

// Whatever takes the last character, the next put starts at the buffer.
TEST(Clist, LastTakeResetsThePointers) {
    // Each entry empties the queue by another route. Two ask for more than is there: q_to_b for 16
    // characters and the last ndflush for 100, and both must stop at the end of the data.
    struct take_case {
        const char* name;
        void (*take)(struct clist*);
    } cases[] = {
        {"getc", [](struct clist* q) { while (getc(q) != -1) {} }},
        {"unputc", [](struct clist* q) { while (unputc(q) != -1) {} }},
        {"q_to_b", [](struct clist* q) { uint8_t b[16]; (void)q_to_b(q, b, 16); }},
        {"ndflush all", [](struct clist* q) { ndflush(q, q->cl_count); }},
        {"ndflush in steps", [](struct clist* q) { ndflush(q, 2); ndflush(q, 100); }},
    };
    for (const take_case& t : cases) {
        SCOPED_TRACE(t.name);
        queue w(8);
        w.put("abcdef");
        (void)w.take(4);
        // After four are taken the head is at 4, with "ef" at 4 and 5. The new characters land at
        // 6, 7, 0 and 1, so each way of emptying has to deal with data on both sides of the ring's
        // end.
        w.put("ghij");  // wraps
        t.take(&w.q);
        EXPECT_TRUE(w.reset_pointers());
        ASSERT_EQ(putc('x', &w.q), 0);
        EXPECT_EQ(w.q.cl_head, w.q.cl_start);
        EXPECT_EQ(w.q.cl_tail, w.q.cl_start + 1);
    }
}

TEST(Clist, QuotedCharacterComesBackQuotedFromEveryReader) {
    queue k(8);
    ASSERT_EQ(putc('a', &k.q), 0);
    ASSERT_EQ(putc('b' | CHAR_QUOTED, &k.q), 0);
    ASSERT_EQ(putc('c', &k.q), 0);
    int c = 0;
    // firstc and nextc walk the queue without taking anything: the returned pointer is the
    // position to continue from, and the character comes back through c with its quote flag. Past
    // the last one nextc returns null.
    uint8_t* p = firstc(&k.q, &c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c, 'a');
    p = nextc(&k.q, p, &c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c, 'b' | CHAR_QUOTED);
    p = nextc(&k.q, p, &c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c, 'c');
    EXPECT_EQ(nextc(&k.q, p, &c), nullptr);
    EXPECT_EQ(unputc(&k.q), 'c');
    EXPECT_EQ(unputc(&k.q), 'b' | CHAR_QUOTED);
    // 'b' goes back to position 1 with its quote bit set. Once both characters are read the queue
    // is empty and restarts at position 0, so the later "xy" puts 'y' on that same position, where
    // an old bit would make it look quoted.
    ASSERT_EQ(putc('b' | CHAR_QUOTED, &k.q), 0);
    EXPECT_EQ(getc(&k.q), 'a');
    EXPECT_EQ(getc(&k.q), 'b' | CHAR_QUOTED);
    // The same position refilled by a block append is plain again.
    k.put("xy");
    EXPECT_EQ(getc(&k.q), 'x');
    EXPECT_EQ(getc(&k.q), 'y');

    // A queue without a bitmap never reports quoting.
    queue plain(4, false);
    ASSERT_EQ(putc('q' | CHAR_QUOTED, &plain.q), 0);
    EXPECT_EQ(getc(&plain.q), 'q');
}

// A block append clears exactly the quote bits of the positions it fills:
// partial bitmap bytes at both ends and whole ones between.
TEST(Clist, BlockAppendClearsOnlyTheFilledQuoteBits) {
    // The run starts after `prefix` quoted puts of which `flush` were
    // taken again, so it may wrap.
    struct run_case {
        int prefix;
        int flush;
        int len;
    } cases[] = {{0, 0, 40}, {3, 0, 2}, {3, 0, 5}, {5, 0, 19}, {7, 0, 17},
                 {9, 0, 30}, {1, 0, 39}, {35, 10, 12}, {33, 30, 15}};
    for (const run_case& r : cases) {
        SCOPED_TRACE(testing::Message() << r.prefix << "/" << r.flush << "+" << r.len);
        queue m(40);
        // Filling all 40 positions with quoted characters and flushing them leaves every bit set
        // and the queue empty, so the next put starts at position 0. A bit found clear later was
        // cleared by the block append.
        for (int i = 0; i < 40; i++) ASSERT_EQ(putc('Q' | CHAR_QUOTED, &m.q), 0);
        ndflush(&m.q, 40);
        for (int i = 0; i < r.prefix; i++) ASSERT_EQ(putc('Q' | CHAR_QUOTED, &m.q), 0);
        ndflush(&m.q, r.flush);
        std::string run(size_t(r.len), 'p');
        ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>(run.data()), r.len, &m.q), 0);
        for (int k = 0; k < 40; k++) {
            // This is the distance from the start of the run, counted round the ring. For 35/10+12
            // the run fills 35 to 39 and 0 to 6: position 3 gives (3 - 35 + 40) % 40 = 8, which is
            // below 12 and filled, while position 7 gives 12 and must keep its bit.
            const bool filled = (k - r.prefix + 40) % 40 < r.len;
            const bool bit = (m.q.cl_quote[k / 8] >> (k % 8)) & 1;
            EXPECT_EQ(bit, !filled) << "position " << k;
        }
        // And the readers agree with the bitmap.
        for (int i = r.flush; i < r.prefix; i++) EXPECT_EQ(getc(&m.q), 'Q' | CHAR_QUOTED);
        // The quoted characters that were not flushed come out first, then the run, which must be
        // plain even across the ring's end.
        for (int i = 0; i < r.len; i++) EXPECT_EQ(getc(&m.q), 'p');
    }
}

TEST(Clist, LazyAllocationOnFirstPut) {
    struct first_put {
        const char* message;
        bool block;
    } cases[] = {{"putc: required clalloc\n", false}, {"b_to_q: required clalloc\n", true}};
    for (const first_put& f : cases) {
        SCOPED_TRACE(f.message);
        struct clist q = {};
        // Only the size is set, with no buffer and no bitmap. The first put has to allocate both
        // from it, and it says so on the console.
        q.cl_size = 32;
        testing::internal::CaptureStdout();  // the host build's printf
        if (f.block)
            ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>("z"), 1, &q), 0);
        else
            ASSERT_EQ(putc('z' | CHAR_QUOTED, &q), 0);
        ASSERT_NE(q.cl_start, nullptr);
        ASSERT_NE(q.cl_quote, nullptr);
        EXPECT_EQ(q.cl_end - q.cl_start, 32);
        ASSERT_EQ(putc('y', &q), 0);  // no second message
        // The capture covers both puts, so an exact match proves that the message was printed
        // once, by the first of them.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), f.message);
        EXPECT_EQ(getc(&q), f.block ? 'z' : ('z' | CHAR_QUOTED));
        EXPECT_EQ(getc(&q), 'y');
        clfree(&q);
        EXPECT_EQ(q.cl_start, nullptr);
        EXPECT_EQ(q.cl_quote, nullptr);
    }
}

TEST(Clist, OnlyGetcWipesTheBytesItTakes) {
    queue w(8);
    w.put("abcd");
    // The buffer address is kept so that the bytes can be inspected after the queue has moved past
    // them. The four characters lie at positions 0 to 3, and each is taken by a different routine.
    uint8_t* const base = w.q.cl_start;
    EXPECT_EQ(getc(&w.q), 'a');
    EXPECT_EQ(base[0], 0);
    (void)w.take(1);
    EXPECT_EQ(base[1], 'b');
    ndflush(&w.q, 1);
    EXPECT_EQ(base[2], 'c');
    EXPECT_EQ(unputc(&w.q), 'd');
    EXPECT_EQ(base[3], 'd');
}

// Output drivers take the head run in one piece, then the rest.
TEST(Clist, ContiguousRunOfAWrappedRing) {
    queue r(8, false);
    r.put("abcdef");
    (void)r.take(5);  // head at 5
    r.put("ghijk");   // f g h at 5..7, i j k at 0..2
    EXPECT_EQ(ndqb(&r.q, 0), 3);
    ndflush(&r.q, 3);
    EXPECT_EQ(ndqb(&r.q, 0), 3);
    EXPECT_EQ(r.take(3), "ijk");

    queue full(4, false);
    full.put("wxyz");
    // Head and tail are equal in a full ring just as the wrap leaves them, so the run must come
    // from the count: four, not zero.
    EXPECT_EQ(ndqb(&full.q, 0), 4);
}

TEST(Clist, RunStopsAtFlaggedOrQuotedCharacters) {
    queue r(8);
    r.put("ab");
    ASSERT_EQ(putc(0x85, &r.q), 0);
    ASSERT_EQ(putc('d' | CHAR_QUOTED, &r.q), 0);
    r.put("e");
    // The mask names the bits that end a run. 0x85 has bit 0x80, so the first run is "ab". With
    // CHAR_QUOTED as the mask 0x85 passes and the run ends at the quoted 'd', after three.
    EXPECT_EQ(ndqb(&r.q, 0x80), 2);
    EXPECT_EQ(ndqb(&r.q, CHAR_QUOTED), 3);
    EXPECT_EQ(ndqb(&r.q, 0x40), 0);  // 'a' is 0x61
    ndflush(&r.q, 4);
    // Only 'e' is left, 0x65 and unquoted, so neither part of the mask stops it.
    EXPECT_EQ(ndqb(&r.q, 0x80 | CHAR_QUOTED), 1);

    // The run never wraps even when every character passes: a ring of four
    // inside a larger buffer whose next byte would pass too.
    uint8_t mem[8] = {'e', 0, 'c', 'd', 'x', 'x', 'x', 'x'};
    // The ring is built by hand over the first four bytes: head at 2 and three characters, 'c',
    // 'd' and then 'e' at 0. The 'x' at mem[4] lies past cl_end, and a scan that ignored the end
    // would count it. The memory is on the stack, so this queue is not given to clfree.
    struct clist w = {};
    w.cl_start = mem;
    w.cl_end = mem + 4;
    w.cl_head = mem + 2;
    w.cl_tail = mem + 1;
    w.cl_count = 3;
    w.cl_size = 4;
    EXPECT_EQ(ndqb(&w, 0x80), 2);
    EXPECT_EQ(ndqb(&w, 0), 2);
}

TEST(Clist, CatqMovesEverythingWithQuoting) {
    queue from(8), to(8);
    from.put("ab");
    ASSERT_EQ(putc('c' | CHAR_QUOTED, &from.q), 0);
    to.put("z");
    // The source must end up empty with reset pointers, and its characters must follow what the
    // target already held. 'c' must also carry its quote bit over into the target's own bitmap.
    catq(&from.q, &to.q);
    EXPECT_TRUE(from.reset_pointers());
    EXPECT_EQ(getc(&to.q), 'z');
    EXPECT_EQ(getc(&to.q), 'a');
    EXPECT_EQ(getc(&to.q), 'b');
    EXPECT_EQ(getc(&to.q), 'c' | CHAR_QUOTED);
}

// ---- Terminals.

class Tty : public ::testing::Test {
protected:
    // The recorded signals and the hook are shared by all the tests in this fixture, so each
    // starts with them cleared.
    void SetUp() override {
        tty_test::setup();
        group_signals.clear();
        host::signals_posted.clear();
        on_group_signal = nullptr;
    }
    void TearDown() override {
        // Threads that can still run are finished before the hook is removed.
        host::run_all();
        on_group_signal = nullptr;
    }
};

// Runs fn(arg) on a host thread; done and result are read by the test.
struct waiter {
    std::function<int()> fn;
    // A value that the waits under test don't return, so reading the result too early can't pass
    // for success.
    int result = 12345;
    bool done = false;
    static void body(void* a) {
        auto* w = static_cast<waiter*>(a);
        w->result = w->fn();
        // Set after the result, so a test that sees done may read result.
        w->done = true;
    }
    // The thread works on this object through a plain pointer, so the waiter, and whatever fn
    // captures by reference, must outlive it.
    void start(const char* name) { (void)host::thread_start(name, body, this, 100); }
};

TEST_F(Tty, CharacterClassesAndDefaults) {
    struct class_case {
        int c;
        int cls;
        bool alnum;
    } cases[] = {
        {0x00, CCLASS_CONTROL, false}, {0x07, CCLASS_CONTROL, false},  {0x08, CCLASS_BACKSPACE, false},
        {0x09, CCLASS_TAB, false},     {0x0a, CCLASS_NEWLINE, false},  {0x0b, CCLASS_CONTROL, false},
        {0x0c, CCLASS_VTAB, false},    {0x0d, CCLASS_RETURN, false},   {0x0e, CCLASS_CONTROL, false},
        {0x1f, CCLASS_CONTROL, false}, {' ', CCLASS_ORDINARY, false},  {'/', CCLASS_ORDINARY, false},
        {'0', CCLASS_ORDINARY, true},  {'9', CCLASS_ORDINARY, true},   {':', CCLASS_ORDINARY, false},
        {'@', CCLASS_ORDINARY, false}, {'A', CCLASS_ORDINARY, true},   {'Z', CCLASS_ORDINARY, true},
        {'[', CCLASS_ORDINARY, false}, {'_', CCLASS_ORDINARY, true},   {'`', CCLASS_ORDINARY, false},
        {'a', CCLASS_ORDINARY, true},  {'z', CCLASS_ORDINARY, true},   {'{', CCLASS_ORDINARY, false},
        {0x7f, CCLASS_CONTROL, false}, {0x80, CCLASS_ORDINARY, true},  {0xff, CCLASS_ORDINARY, true},
    };
    for (const class_case& k : cases) {
        SCOPED_TRACE(k.c);
        // The table holds the output class in the low mask and a separate bit for word characters.
        // That bit covers letters, digits, the underscore and, in the cases at 0x80 and 0xff,
        // bytes with the high bit set.
        EXPECT_EQ(char_type[k.c] & CCLASSMASK, k.cls);
        EXPECT_EQ((char_type[k.c] & CCLASS_ALPHA) != 0, k.alnum);
    }
    const cc_t expect[NCCS] = {0x04, 0xff, 0xff, 0x7f, 0x17, 0x15, 0x12, 0xff, 0x03, 0x1c,
                               0x1a, 0x19, 0x11, 0x13, 0x16, 0x0f, 1,    0,    0x14, 0xff};
    tty_test::loopback line(false);
    // The array is cleared first, so the values compared below can only come from ttychars.
    memset(line.tp->termios.c_cc, 0, NCCS);
    ttychars(line.tp);
    for (unsigned i = 0; i < NCCS; i++) EXPECT_EQ(tty_getctrlchar(line.tp, i), expect[i]) << i;
    tty_setctrlchar(line.tp, VINTR, 0x7);
    EXPECT_EQ(line.tp->termios.c_cc[VINTR], 0x7);
}

TEST_F(Tty, AllocationListAndDiscipline) {
    const int before = tty_count;
    {
        tty_test::loopback a(false), b(false);
        EXPECT_EQ(tty_count, before + 2);
        // A new terminal is linked at the head of the list, so the one made last is found first.
        EXPECT_EQ(ttylist.lh_first, b.tp);
        EXPECT_EQ(a.tp->disc, &termios_disc);
        EXPECT_EQ(a.tp->device, NODEV);
        EXPECT_EQ(a.tp->queue_size, tty_qsize);
        EXPECT_NE(a.tp->raw_queue.cl_quote, nullptr);
        EXPECT_NE(a.tp->can_queue.cl_quote, nullptr);
        // Quoting matters for typed input only: the raw and canonical queues carry a bitmap, and
        // the output queue does without.
        EXPECT_EQ(a.tp->out_queue.cl_quote, nullptr);
        EXPECT_EQ(a.tp->out_queue.cl_size, tty_qsize);
    }
    EXPECT_EQ(tty_count, before);
}

// kern.tty.qsize through the sysctl tree: rounding down to a power of two
// within 1024..65536; terminals pick the size up at their next open.
TEST_F(Tty, QueueSizeSetting) {
    // Node 1 is kern; the numbers below it are looked up by name, so the test doesn't depend on
    // the order in which nodes were created.
    const std::vector<int> tty_node = {1, sysctl_test::child_number(std::vector<int>{1}, "tty")};
    ASSERT_GT(tty_node[1], 0);
    std::vector<int> name = tty_node;
    name.push_back(sysctl_test::child_number(tty_node, "qsize"));
    ASSERT_GT(name[2], 0);
    const int saved = tty_qsize;
    // The cases run in order and build on each other, since a refused value must leave the earlier
    // one in place. 5000 is stored as 4096 and 70000 as 65536, but 1000 rounds below the minimum
    // and 131072 is already a power of two above the maximum, so both give EINVAL.
    struct qsize_case {
        int set;
        int error;
        int stored;
    } cases[] = {{5000, 0, 4096}, {1000, EINVAL, 4096}, {70000, 0, 65536}, {0, EINVAL, 65536},
                 {-5, EINVAL, 65536}, {1024, 0, 1024},  {2047, 0, 1024},   {131072, EINVAL, 1024}};
    for (const qsize_case& q : cases) {
        SCOPED_TRACE(q.set);
        int v = q.set;
        size_t len = sizeof v;
        int old = 0;
        EXPECT_EQ(old_sysctl(name.data(), 3, &old, &len, &v, sizeof v, nullptr), q.error);
        EXPECT_EQ(tty_qsize, q.stored);
        int now = 0;
        len = sizeof now;
        // A second call with no new value reads the setting back, to show that the tree and the
        // variable agree.
        ASSERT_EQ(old_sysctl(name.data(), 3, &now, &len, nullptr, 0, nullptr), 0);
        EXPECT_EQ(now, q.stored);
    }

    // The last case left the setting at 1024, so the line is made with queues of that size.
    // Changing the setting does nothing to it until the discipline is opened again.
    tty_test::loopback line;
    tty_qsize = 4096;
    ASSERT_EQ(ttyldisc_open(line.tp, NODEV), 0);
    EXPECT_EQ(line.tp->queue_size, 4096);
    EXPECT_EQ(line.tp->out_queue.cl_size, 4096);
    EXPECT_EQ(line.tp->raw_queue.cl_size, 4096);
    // Output still queued keeps the old queues.
    line.hold = true;
    ASSERT_EQ(line.write("x"), 0);
    // Replacing the queues now would lose the held 'x', so the resize is refused and both size and
    // contents stay as they were.
    EXPECT_EQ(tty_set_qsize(line.tp, 2048), EBUSY);
    EXPECT_EQ(line.tp->queue_size, 4096);
    EXPECT_EQ(line.queued(), "x");
    tty_qsize = saved;
}

// kern.tkstat: the four read-only counters under node 59.
TEST_F(Tty, StatisticsNodes) {
    struct counter_case {
        int num;
        const char* name;
        const char* desc;
        uint64_t* var;
    } cases[] = {
        {1, "nin", "Total number of tty input characters", &tk_nin},
        {2, "nout", "Total number of tty output characters", &tk_nout},
        {3, "cancc", "Number of canonical tty input characters", &tk_cancc},
        {4, "rawcc", "Number of raw tty input characters", &tk_rawcc},
    };
    EXPECT_EQ(sysctl_test::child_number(std::vector<int>{1}, "tkstat"), 59);
    for (const counter_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sysctl_test::child_number(std::vector<int>{1, 59}, c.name), c.num);
        // The counter is global and is put back at the end of the case. The value set here needs
        // more than 32 bits, so a node that handed out only half of the counter would show up.
        const uint64_t saved = *c.var;
        *c.var = 0x123456789aULL + uint64_t(c.num);
        int name[3] = {1, 59, c.num};
        uint64_t v = 0;
        size_t len = sizeof v;
        ASSERT_EQ(old_sysctl(name, 3, &v, &len, nullptr, 0, nullptr), 0);
        EXPECT_EQ(len, sizeof v);
        EXPECT_EQ(v, *c.var);
        uint64_t nv = 1;
        len = sizeof v;
        // A write must fail, and the counter must not have changed even though the call also asks
        // for the old value.
        EXPECT_NE(old_sysctl(name, 3, &v, &len, &nv, sizeof nv, nullptr), 0);
        EXPECT_EQ(*c.var, 0x123456789aULL + uint64_t(c.num));
        *c.var = saved;
    }
    // The descriptions are checked on the nodes themselves, so the kern node is first found among
    // the root's children by its number.
    const struct sysctlnode* kern = nullptr;
    for (uint32_t i = 0; i < sysctl_root.sysctl_clen; i++)
        if (sysctl_root.sysctl_child[i].sysctl_num == 1) kern = &sysctl_root.sysctl_child[i];
    ASSERT_NE(kern, nullptr);
    for (uint32_t i = 0; i < kern->sysctl_clen; i++) {
        const struct sysctlnode* n = &kern->sysctl_child[i];
        if (n->sysctl_num == 59) { EXPECT_STREQ(n->sysctl_desc, "Number of characters sent and and received on ttys"); }
        if (strcmp(n->sysctl_name, "tty") == 0) {
            ASSERT_EQ(n->sysctl_clen, 1u);
            EXPECT_STREQ(n->sysctl_child[0].sysctl_desc, "TTY input and output queue size");
        }
    }
}

// A resize installs empty queues of the new size: held input goes.
TEST_F(Tty, ResizeDiscardsInput) {
    tty_test::loopback line;
    // The queues of a live terminal belong to tty_lock, so the test holds it while filling them.
    // It must let go before tty_set_qsize, which is called without the lock.
    mutex_enter(&tty_lock);
    ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>("typed"), 5, &line.tp->raw_queue), 0);
    ASSERT_EQ(putc('l', &line.tp->can_queue), 0);
    mutex_exit(&tty_lock);
    ASSERT_EQ(tty_set_qsize(line.tp, 2048), 0);
    EXPECT_EQ(line.tp->queue_size, 2048);
    for (const struct clist* q : {&line.tp->raw_queue, &line.tp->can_queue, &line.tp->out_queue}) {
        EXPECT_EQ(q->cl_count, 0);
        EXPECT_EQ(q->cl_size, 2048);
    }
    EXPECT_NE(line.tp->raw_queue.cl_quote, nullptr);
    EXPECT_EQ(line.tp->out_queue.cl_quote, nullptr);
    // 9600 bits a second is taken as 960 characters a second.
    EXPECT_EQ(line.tp->lo_water, 480);  // recomputed: 960 / 2 within 64..512
    EXPECT_EQ(line.tp->hi_water, 1472);  // 480 + 960, rounded up to 64
}

// The discipline close: a non-blocking one flushes at once, otherwise
// it waits for output to drain and then drops input.
TEST_F(Tty, DisciplineClose) {
    tty_test::loopback line;
    // Held output stays in the queue and gives the close something to wait for or to throw away.
    line.hold = true;
    ASSERT_EQ(line.write("out"), 0);
    mutex_enter(&tty_lock);
    ASSERT_EQ(putc('i', &line.tp->raw_queue), 0);
    mutex_exit(&tty_lock);
    ASSERT_EQ(ttyldisc_close(line.tp, FNONBLOCK), 0);
    EXPECT_EQ(line.tp->out_queue.cl_count, 0);
    EXPECT_EQ(line.tp->raw_queue.cl_count, 0);
    // The flush discarded the output; had the close sent it, "out" would be here.
    EXPECT_EQ(line.drained, "");

    ASSERT_EQ(line.write("more"), 0);
    mutex_enter(&tty_lock);
    ASSERT_EQ(putc('i', &line.tp->raw_queue), 0);
    mutex_exit(&tty_lock);
    waiter w;
    w.fn = [&] { return ttyldisc_close(line.tp, 0); };
    w.start("closer");
    host::run_ready();
    EXPECT_FALSE(w.done);
    // The closer is still waiting for output, and input goes only after that wait, so the
    // character is still there.
    EXPECT_EQ(line.tp->raw_queue.cl_count, 1);
    line.drain();
    host::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(line.drained, "more");
    EXPECT_EQ(line.tp->raw_queue.cl_count, 0);
}

TEST_F(Tty, WaterMarks) {
    // The marks start from a tenth of the speed, in characters a second. The low mark is half of
    // that, kept between q/32 and q/4; the high mark is low plus that rate, rounded up to 64. For
    // 1024 at 9600, 480 is cut to 256, and 256 + 960 gives 1216.
    struct water_case {
        int q;
        int speed;
        int lo;
        int hi;
    } cases[] = {
        {1024, 9600, 256, 1216},  // low clamped to q/4
        {1024, 38400, 256, 2048},  // high clamped to roundup(2q, 64)
        {1024, 300, 32, 128},     // low raised to q/32, high to roundup(q/8, 64)
        {4096, 9600, 480, 1472},  // 480 + 960 = 1440, rounded up to 1472
        {1024, 0, 32, 128},
    };
    // One closed line serves all the cases: its size and speed are set directly, without real
    // queues of that size behind them.
    tty_test::loopback line(false);
    for (const water_case& w : cases) {
        SCOPED_TRACE(testing::Message() << w.q << " at " << w.speed);
        line.tp->queue_size = w.q;
        line.tp->termios.out_speed = w.speed;
        ttsetwater(line.tp);
        EXPECT_EQ(line.tp->lo_water, w.lo);
        EXPECT_EQ(line.tp->hi_water, w.hi);
    }
}

TEST_F(Tty, SpeedTable) {
    // The table ends at the entry with speed -1. Speed 0 is an ordinary entry and must be found,
    // so a result of 0 is a match and -1 means no such speed.
    static const struct speedtab tab[] = {{9600, 3}, {38400, 7}, {0, 0}, {-1, -1}};
    EXPECT_EQ(ttspeedtab(38400, tab), 7);
    EXPECT_EQ(ttspeedtab(0, tab), 0);
    EXPECT_EQ(ttspeedtab(1200, tab), -1);
}

// Deferred signals: terminals in queue order; within one, kind 0 before 1
// before 2 and lower numbers first; a pending signal is not queued twice.
TEST_F(Tty, DeferredSignalsInOrder) {
    // The calls below mix both terminals and all three kinds on purpose. Delivery must follow the
    // order in which the terminals were first queued, not the order of the calls: everything for a
    // goes out before anything for b.
    tty_test::loopback a, b;
    struct pgrp ga = {}, gb = {};
    struct proc leader = {};
    struct session sa = {};
    sa.s_leader = &leader;
    a.tp->fg_group = &ga;
    a.tp->session = &sa;
    b.tp->fg_group = &gb;
    a.tp->termios.c_lflag |= ISIG;

    mutex_enter(&tty_lock);
    ttysig(a.tp, TTYSIG_LEADER, SIGHUP);
    ttysig(a.tp, TTYSIG_PG1, SIGQUIT);
    ttysig(b.tp, TTYSIG_PG2, SIGIO);
    ttysig(a.tp, TTYSIG_PG2, SIGIO);
    ttysig(a.tp, TTYSIG_PG1, SIGINT);
    ttysig(a.tp, TTYSIG_PG1, SIGQUIT);  // already pending
    ttysig(b.tp, TTYSIG_PG1, SIGINT);
    // Five calls with a new signal would give 5; the repeated SIGQUIT is merged, which leaves
    // SIGHUP, SIGQUIT, SIGIO and SIGINT.
    EXPECT_EQ(a.tp->pending_count, 4);
    EXPECT_EQ(b.tp->pending_count, 2);
    mutex_exit(&tty_lock);
    // ttysig only records. Nothing may reach a group until the soft interrupt runs, even after the
    // lock is dropped.
    EXPECT_TRUE(group_signals.empty());

    host::softints_run();
    const std::vector<group_signal> expect = {
        {&ga, SIGINT, 1}, {&ga, SIGQUIT, 1}, {&ga, SIGIO, 1},  // a has a session
        {&gb, SIGINT, 1}, {&gb, SIGIO, 0},                     // b has none
    };
    EXPECT_EQ(group_signals, expect);
    const std::vector<host::posted_signal> leader_signals = {{&leader, SIGHUP}};
    EXPECT_EQ(host::signals_posted, leader_signals);
    EXPECT_EQ(a.tp->pending_count, 0);
    EXPECT_EQ(b.tp->pending_count, 0);

    // No group, no session: nothing is sent, and the queue is empty again.
    a.tp->fg_group = nullptr;
    a.tp->session = nullptr;
    group_signals.clear();
    host::signals_posted.clear();
    mutex_enter(&tty_lock);
    ttysig(a.tp, TTYSIG_PG1, SIGINT);
    ttysig(a.tp, TTYSIG_LEADER, SIGHUP);
    mutex_exit(&tty_lock);
    host::softints_run();
    EXPECT_TRUE(group_signals.empty());
    EXPECT_TRUE(host::signals_posted.empty());
    a.tp->session = nullptr;
}

// The status signal goes out only with ISIG, or once after a status request.
TEST_F(Tty, StatusSignalNeedsIsigOrARequest) {
    tty_test::loopback a;
    struct pgrp g = {};
    a.tp->fg_group = &g;
    // In the third case the request lets the signal through without ISIG, and the fourth shows
    // that LNOSTATUS doesn't hold it back.
    struct status_case {
        tcflag_t lflag;
        bool inforeq;
        bool sent;
    } cases[] = {{ISIG, false, true}, {0, false, false}, {0, true, true}, {LNOSTATUS, true, true}};
    for (const status_case& s : cases) {
        SCOPED_TRACE(testing::Message() << s.lflag << " " << s.inforeq);
        group_signals.clear();
        a.tp->termios.c_lflag = s.lflag;
        mutex_enter(&tty_lock);
        if (s.inforeq) a.tp->state |= TTY_INFOREQ;
        ttysig(a.tp, TTYSIG_PG1, SIGINFO);
        mutex_exit(&tty_lock);
        host::softints_run();
        EXPECT_EQ(group_signals.size(), s.sent ? 1u : 0u);
        // The request flag must be gone after each case, since one request pays for one signal and
        // a flag left set would let a later one out.
        EXPECT_EQ(a.tp->state & TTY_INFOREQ, 0u);
    }
}

TEST_F(Tty, TerminalFreedWithSignalsPendingLeavesTheQueue) {
    // Allocated on the heap so that it can be freed between queueing and delivery. The delivery
    // must neither touch the freed record nor lose the terminal queued behind it.
    auto* a = new tty_test::loopback;
    tty_test::loopback b;
    struct pgrp ga = {}, gb = {};
    a->tp->fg_group = &ga;
    b.tp->fg_group = &gb;
    mutex_enter(&tty_lock);
    ttysig(a->tp, TTYSIG_PG1, SIGINT);
    ttysig(b.tp, TTYSIG_PG1, SIGQUIT);
    mutex_exit(&tty_lock);
    delete a;
    host::softints_run();
    const std::vector<group_signal> expect = {{&gb, SIGQUIT, 1}};
    EXPECT_EQ(group_signals, expect);
}

TEST_F(Tty, DialOutArbitration) {
    tty_test::loopback normal;  // open for normal use
    // The second argument asks for dial-out use and the third for a non-blocking open. A line
    // already in normal use refuses dial-out, and the refusal must not leave the flag set.
    EXPECT_EQ(ttyopen(normal.tp, 1, 0), EBUSY);
    EXPECT_EQ(normal.tp->state & TTY_DIALOUT, 0u);

    tty_test::loopback line(false);
    // Without CLOCAL a normal open has to wait for carrier, while the dial-out open below goes
    // through at once.
    line.tp->termios.c_cflag &= ~CLOCAL;
    ASSERT_EQ(ttyopen(line.tp, 1, 0), 0);
    ASSERT_EQ(ttyldisc_open(line.tp, NODEV), 0);
    EXPECT_EQ(ttyopen(line.tp, 1, 0), 0);  // dial-out again: fine
    EXPECT_EQ(ttyopen(line.tp, 0, 1), EBUSY);

    // A blocking normal open sleeps through the dial-out use; the close
    // restarts it, and the restarted open waits for carrier.
    int attempts = 0;
    waiter w;
    w.fn = [&] {
        int error;
        do {
            attempts++;
            error = ttyopen(line.tp, 0, 0);
        } while (error == TTY_RESTART);
        return error;
    };
    w.start("opener");
    host::run_ready();
    EXPECT_FALSE(w.done);
    EXPECT_EQ(line.tp->open_waiters, 1);
    // The discipline is closed before the terminal, and without blocking, so no wait for output
    // delays the close.
    ASSERT_EQ(ttyldisc_close(line.tp, FNONBLOCK), 0);
    ASSERT_EQ(ttyclose(line.tp), 0);
    host::run_ready();
    EXPECT_FALSE(w.done);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(ttymodem(line.tp, 1), 1);
    host::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.result, 0);
    // Each sleeping open counts itself in and must count itself out again on every way past the
    // sleep.
    EXPECT_EQ(line.tp->open_waiters, 0);
}

// Every terminal wait that ttyclose interrupts ends with the restart value.
TEST_F(Tty, SleeperAtCloseRestarts) {
    // Each wait needs a different reason to sleep: a write of 3000 characters on a held line, a
    // drain with output queued, and an open of a closed line without carrier. The open field picks
    // the state the line starts in.
    struct wait_case {
        const char* name;
        int (*wait)(tty_test::loopback*);
        bool open;
    } cases[] = {
        {"write", [](tty_test::loopback* l) { return l->write(std::string(3000, 'w')); }, true},
        {"drain", [](tty_test::loopback* l) { return ttywait(l->tp); }, true},
        {"open for carrier", [](tty_test::loopback* l) { return ttyopen(l->tp, 0, 0); }, false},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        tty_test::loopback line(c.open);
        line.hold = true;
        if (!c.open) line.tp->termios.c_cflag &= ~CLOCAL;
        // A drain with an empty queue returns at once, so it needs something queued before the
        // thread starts.
        if (std::string(c.name) == "drain") { ASSERT_EQ(line.write("pending"), 0); }
        waiter w;
        w.fn = [&] { return c.wait(&line); };
        w.start(c.name);
        host::run_ready();
        ASSERT_FALSE(w.done);
        // The terminal is closed under the sleeper while its output is still held. The sleeper
        // must notice the close and not go back to waiting on a terminal that has started a new
        // life.
        ASSERT_EQ(ttyclose(line.tp), 0);
        host::run_ready();
        EXPECT_TRUE(w.done);
        EXPECT_EQ(w.result, TTY_RESTART);
    }
}

// Carrier loss on an open line without CLOCAL hangs up its session and
// discards both directions; a local line keeps going.
TEST_F(Tty, CarrierLoss) {
    struct carrier_case {
        bool local;
        bool open;
        // The value ttymodem returns when carrier drops: 0 tells the caller that the line was hung
        // up, 1 that it goes on. A line that isn't open returns 1 as well, as there is nobody to
        // hang up.
        int keep;
        bool hangup;
    } cases[] = {{false, true, 0, true}, {true, true, 1, false}, {false, false, 1, false}};
    for (const carrier_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "local " << c.local << " open " << c.open);
        host::signals_posted.clear();
        tty_test::loopback line(c.open);
        struct proc leader = {};
        struct session s = {};
        s.s_leader = &leader;
        line.tp->session = &s;
        if (!c.local) line.tp->termios.c_cflag &= ~CLOCAL;
        EXPECT_EQ(ttymodem(line.tp, 1), 1);
        EXPECT_NE(line.tp->state & TTY_CARRIER, 0u);
        // Output has to stay queued, or an empty queue would prove nothing about the flush.
        line.hold = true;
        mutex_enter(&tty_lock);
        ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>("out"), 3, &line.tp->out_queue), 0);
        ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>("in"), 2, &line.tp->raw_queue), 0);
        mutex_exit(&tty_lock);
        EXPECT_EQ(ttymodem(line.tp, 0), c.keep);
        EXPECT_EQ(line.tp->state & TTY_CARRIER, 0u);
        // Carrier is already down, so the second call must not hang up again; the count of one
        // signal below depends on it.
        EXPECT_EQ(ttymodem(line.tp, 0), 1);  // no change: nothing more
        host::softints_run();
        EXPECT_EQ(host::signals_posted.size(), c.hangup ? 1u : 0u);
        if (c.hangup) { EXPECT_EQ(host::signals_posted[0], (host::posted_signal{&leader, SIGHUP})); }
        EXPECT_EQ(line.tp->out_queue.cl_count, c.hangup ? 0 : 3);
        EXPECT_EQ(line.tp->raw_queue.cl_count, c.hangup ? 0 : 2);
        line.tp->session = nullptr;
    }
}

TEST_F(Tty, NullModemTracksCarrierOnly) {
    tty_test::loopback line;
    line.tp->termios.c_cflag &= ~CLOCAL;
    struct proc leader = {};
    struct session s = {};
    s.s_leader = &leader;
    line.tp->session = &s;
    EXPECT_EQ(nullmodem(line.tp, 1), 1);
    EXPECT_NE(line.tp->state & TTY_CARRIER, 0u);
    // Losing carrier without CLOCAL returns 0 and sends the session's leader a hang-up, which is
    // only posted once the soft interrupt runs.
    EXPECT_EQ(nullmodem(line.tp, 0), 0);
    host::softints_run();
    EXPECT_EQ(host::signals_posted.size(), 1u);
    line.tp->termios.c_cflag |= CLOCAL;
    // With CLOCAL set the state of the carrier no longer matters, so the same call now reports
    // that the line goes on.
    EXPECT_EQ(nullmodem(line.tp, 0), 1);
    line.tp->session = nullptr;
}

// A line whose discipline only tracks carrier still lets a blocking
// opener through when the carrier comes.
TEST_F(Tty, NullModemCarrierWakesAnOpener) {
    tty_test::loopback line(false);
    line.tp->termios.c_cflag &= ~CLOCAL;
    waiter w;
    w.fn = [&] { return ttyopen(line.tp, 0, 0); };
    w.start("opener");
    host::run_ready();
    ASSERT_FALSE(w.done);
    EXPECT_EQ(nullmodem(line.tp, 1), 1);
    host::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.result, 0);
    // If the wake-up failed, the close releases the opener, so that no thread is left asleep with
    // references to this test's locals.
    if (!w.done) (void)ttyclose(line.tp);
    host::run_ready();
}

TEST_F(Tty, CloseClearsTheTerminal) {
    tty_test::loopback line;
    struct session* s = static_cast<struct session*>(kmem_zalloc(sizeof(struct session), KM_SLEEPOK));
    // Two references, of which the terminal holds one. The close drops that one and the session
    // survives with a count of 1, so the test can look at it and free it itself.
    s->s_count = 2;
    struct pgrp g = {};
    line.tp->session = s;
    line.tp->fg_group = &g;
    line.tp->state |= TTY_EXCL | TTY_CARRIER;
    constty = line.tp;
    // The generation goes up by one at each close, which lets a sleeper tell that the terminal it
    // waited on was closed in the meantime.
    const int16_t gen = line.tp->generation;
    ASSERT_EQ(ttyclose(line.tp), 0);
    EXPECT_EQ(constty, nullptr);
    EXPECT_EQ(line.tp->state, 0u);
    EXPECT_EQ(line.tp->session, nullptr);
    EXPECT_EQ(line.tp->fg_group, nullptr);
    EXPECT_EQ(line.tp->generation, gen + 1);
    EXPECT_EQ(s->s_count, 1);  // the terminal's reference went
    kmem_free(s, sizeof *s);
}

TEST_F(Tty, ExclusiveOpenListener) {
    kauth_test::models_up();  // a model present: a request nobody allows is refused
    tty_test::loopback line;
    kauth_cred_t cred = kauth_test::cred_of(1000);
    // Only a terminal that is both open and exclusive is refused to this user. Either bit alone
    // allows the open.
    struct state_case {
        uint32_t state;
        int error;
    } cases[] = {{TTY_OPEN, 0}, {TTY_EXCL, 0}, {TTY_OPEN | TTY_EXCL, EPERM}, {0, 0}};
    for (const state_case& s : cases) {
        SCOPED_TRACE(s.state);
        line.tp->state = s.state;
        EXPECT_EQ(kauth_authorize_device_tty(cred, KAUTH_DEVICE_TTY_OPEN, line.tp), s.error);
    }
    kauth_cred_free(cred);
    kauth_test::models_down();
    // The last case left no state bits at all, so the open state is put back before the line is
    // taken down.
    line.tp->state = TTY_OPEN;
}

// ---- The discipline registry.

struct named_disc {
    std::string name;
    struct linedisc d;
    // The record starts as a copy of the termios discipline to get working routines, and then
    // loses its link, references and number. -1 asks ttyldisc_attach to choose a number. ld_name
    // points into this object's own string, so the object must stay where it was built.
    explicit named_disc(std::string n) : name(std::move(n)), d(termios_disc) {
        d.ld_name = name.c_str();
        d.ld_link = {};
        d.ld_refs = 0;
        d.ld_number = -1;
    }
};

TEST_F(Tty, DisciplineNumbersAndNames) {
    named_disc alpha("alpha"), beta("beta"), gamma("gamma"), delta("delta"), ppp("ppp"), ppp2("ppp"),
        n31(std::string(31, 'n')), n32(std::string(32, 'm'));
    // Names without a fixed number get the lowest free one from 10 upwards, so the order of
    // attaching decides: 10, 11 and 12.
    for (named_disc* d : {&alpha, &beta, &gamma}) ASSERT_EQ(ttyldisc_attach(&d->d), 0);
    EXPECT_EQ(alpha.d.ld_number, 10);
    EXPECT_EQ(beta.d.ld_number, 11);
    EXPECT_EQ(gamma.d.ld_number, 12);
    ASSERT_EQ(ttyldisc_detach(&beta.d), 0);
    EXPECT_EQ(ttyldisc_lookup("beta"), nullptr);
    ASSERT_EQ(ttyldisc_attach(&delta.d), 0);
    // beta's number was freed by the detach, and delta takes it before 13 is tried.
    EXPECT_EQ(delta.d.ld_number, 11);

    ASSERT_EQ(ttyldisc_attach(&ppp.d), 0);
    // ppp has a number of its own, below the range given out in order. A second record of the same
    // name is refused even though it is a different object.
    EXPECT_EQ(ppp.d.ld_number, 5);
    EXPECT_EQ(ttyldisc_attach(&ppp2.d), EEXIST);
    EXPECT_EQ(ttyldisc_attach(&n31.d), 0);
    EXPECT_EQ(n31.d.ld_number, 13);
    // 31 characters are accepted and 32 are not.
    EXPECT_EQ(ttyldisc_attach(&n32.d), ENAMETOOLONG);

    // Lookups hold a reference, and a held record cannot go.
    EXPECT_EQ(ttyldisc_lookup_bynum(12), &gamma.d);
    EXPECT_EQ(gamma.d.ld_refs, 1);
    EXPECT_EQ(ttyldisc_lookup("gamma"), &gamma.d);
    EXPECT_EQ(gamma.d.ld_refs, 2);
    // Two lookups left two references, so both must be released before the detach at the end can
    // succeed. Releasing null is allowed and changes nothing.
    EXPECT_EQ(ttyldisc_detach(&gamma.d), EBUSY);
    ttyldisc_release(&gamma.d);
    ttyldisc_release(&gamma.d);
    ttyldisc_release(nullptr);
    EXPECT_EQ(gamma.d.ld_refs, 0);

    // The records live on this function's stack, so they must leave the registry before it
    // returns.
    for (named_disc* d : {&alpha, &gamma, &delta, &ppp, &n31}) EXPECT_EQ(ttyldisc_detach(&d->d), 0);
}

TEST_F(Tty, BuiltInDisciplines) {
    EXPECT_EQ(ttyldisc_default(), &termios_disc);
    EXPECT_EQ(ttyldisc_lookup("termios"), &termios_disc);
    EXPECT_EQ(ttyldisc_lookup_bynum(0), &termios_disc);
    EXPECT_EQ(ttyldisc_lookup("ntty"), &ntty_disc);
    EXPECT_EQ(ttyldisc_lookup_bynum(2), &ntty_disc);
    // The lookups above took no counted reference on the built-in records, and yet neither can be
    // detached, because they are permanent.
    EXPECT_EQ(termios_disc.ld_refs, 0);
    EXPECT_EQ(ntty_disc.ld_refs, 0);
    EXPECT_EQ(ttyldisc_detach(&termios_disc), EBUSY);
    EXPECT_EQ(ttyldisc_detach(&ntty_disc), EBUSY);
    EXPECT_EQ(ttyldisc_lookup_locked("nosuch"), nullptr);
    EXPECT_EQ(ttynullioctl(nullptr, 0, nullptr, 0, nullptr), -4);
    EXPECT_EQ(ttyerrpoll(nullptr, 0x1, nullptr), 0x8);
    // The disciplines are already registered, as the lookups show, so a second initialisation must
    // stop with a panic and not link the same record twice.
    HOST_EXPECT_PANIC(ttyldisc_init(), "ttyldisc_init: termios_disc");
}

// ---- Output.

TEST_F(Tty, OutputTranslation) {
    // In "tab from column 3" the tab becomes five spaces up to column 8 and 'x' makes it 9. In
    // "backspace" the first two stay at column 0, "ab" moves to 2 and the last one steps back to
    // 1. A carriage return turned into a newline leaves the column alone unless ONLRET is set.
    struct output_case {
        const char* name;
        tcflag_t oflag;
        tcflag_t lflag;
        int start_column;
        std::string in;
        std::string out;
        int column;
    } cases[] = {
        {"tabs and newlines", OPOST | ONLCR | OTABEXPAND, 0, 0, "a\tb\n", "a       b\r\n", 0},
        {"tab from column 3", OPOST | OTABEXPAND, 0, 3, "\tx", "     x", 9},
        {"tab not expanded", OPOST, 0, 3, "\tx", "\tx", 9},
        {"tab with external editing", OPOST | OTABEXPAND, LEXTERNAL, 0, "\t", "\t", 8},
        {"no post-processing", 0, 0, 0, "a\tb\n\r\x04", "a\tb\n\r\x04", 0},
        {"return at column 0", OPOST | ONOCR, 0, 0, "\r", "", 0},
        {"return after text", OPOST | ONOCR, 0, 0, "x\r", "x\r", 0},
        {"return as newline", OPOST | OCRNL, 0, 4, "\r", "\n", 4},
        {"return as newline, column reset by ONLRET", OPOST | OCRNL | ONLRET, 0, 4, "\r", "\n", 0},
        {"newline alone", OPOST, 0, 2, "\n", "\n", 2},
        {"newline with ONLRET", OPOST | ONLRET, 0, 2, "\n", "\n", 0},
        {"end of transmission dropped", OPOST | ODROPEOT, 0, 0, "a\x04z", "az", 2},
        {"backspace", OPOST, 0, 0, "\b\bab\b", "\b\bab\b", 1},
        {"control and vertical motion", OPOST, 0, 1, "\x01\x0c", "\x01\x0c", 1},
        {"wide characters count one each", OPOST, 0, 0, "\xc3\xa9", "\xc3\xa9", 2},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.name);
        tty_test::loopback line;
        line.tp->termios.c_oflag = c.oflag;
        line.tp->termios.c_lflag = c.lflag;
        line.tp->column = static_cast<int16_t>(c.start_column);
        const uint64_t nout = tk_nout;
        size_t n = 0;
        ASSERT_EQ(line.write(c.in, 0, &n), 0);
        EXPECT_EQ(n, c.in.size());
        EXPECT_EQ(line.drained, c.out);
        EXPECT_EQ(line.tp->column, c.column);
        // The counter follows what was queued, not what was written: the first case takes 4
        // characters in and counts 11 out.
        EXPECT_EQ(tk_nout - nout, c.out.size());
        EXPECT_EQ(line.tp->echo_count, 0);
    }
}

TEST_F(Tty, DiscardingSwallowsWrites) {
    tty_test::loopback line;
    line.tp->termios.c_oflag = OPOST | ONLCR | OTABEXPAND;
    line.tp->termios.c_lflag |= LDISCARDING;
    size_t n = 0;
    ASSERT_EQ(line.write(std::string(500, 'd') + "\t\n", 0, &n), 0);
    // The writer is told that all 502 characters were taken, although none was queued.
    EXPECT_EQ(n, 502u);
    EXPECT_EQ(line.drained, "");
    EXPECT_EQ(line.tp->out_queue.cl_count, 0);

    // Per character: counted, never queued, and a tab still moves the column.
    mutex_enter(&tty_lock);
    line.tp->column = 0;
    // -1 means that the character was dealt with; a character that can't be queued is returned
    // instead. Discarding must look like success, or the caller would try again.
    EXPECT_EQ(ttyoutput('\t', line.tp), -1);
    EXPECT_EQ(line.tp->column, 8);
    EXPECT_EQ(ttyoutput('\n', line.tp), -1);
    EXPECT_EQ(line.tp->out_queue.cl_count, 0);
    mutex_exit(&tty_lock);
}

TEST_F(Tty, OutputToAFullQueue) {
    tty_test::loopback line;
    line.hold = true;
    line.tp->termios.c_oflag = OPOST | ONLCR | OTABEXPAND;
    mutex_enter(&tty_lock);
    // Leaves room for exactly three characters.
    std::string fill(size_t(line.tp->out_queue.cl_size - 3), 'f');
    ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>(fill.data()), int(fill.size()), &line.tp->out_queue), 0);
    line.tp->column = 0;
    // Returning the tab tells the caller to offer it again. The column has moved by the three
    // spaces that went in, so the next try needs only the other five.
    EXPECT_EQ(ttyoutput('\t', line.tp), '\t');  // three of eight spaces fit
    EXPECT_EQ(line.tp->column, 3);
    EXPECT_EQ(ttyoutput('x', line.tp), 'x');
    // One free place is enough for the return but not for the newline after it, so the newline is
    // handed back with the return already queued.
    ndflush(&line.tp->out_queue, 1);
    EXPECT_EQ(ttyoutput('\n', line.tp), '\n');  // the return fit, the newline not
    mutex_exit(&tty_lock);
    EXPECT_EQ(line.queued().back(), '\r');
}

// The return and newline of a line end land across the ring's end and
// into a queue that was emptied: order, count, column and the counter.
TEST_F(Tty, NewlineOutputWrapsTheRing) {
    tty_test::loopback line;
    line.hold = true;
    line.tp->termios.c_oflag = OPOST | ONLCR;
    struct clist* q = &line.tp->out_queue;
    mutex_enter(&tty_lock);
    // After this fill and the flush the single 'f' sits two places before the end. The return
    // takes the last place and the newline wraps to position 0, which leaves the tail at cl_start
    // + 1 and the count at 3.
    std::string fill(size_t(q->cl_size - 1), 'f');
    ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>(fill.data()), int(fill.size()), q), 0);
    ndflush(q, q->cl_size - 2);  // one byte left, just before the end
    line.tp->column = 5;
    uint64_t nout = tk_nout;
    EXPECT_EQ(ttyoutput('\n', line.tp), -1);
    EXPECT_EQ(q->cl_count, 3);
    EXPECT_EQ(q->cl_tail, q->cl_start + 1);
    EXPECT_EQ(line.tp->column, 0);
    EXPECT_EQ(tk_nout - nout, 2u);
    EXPECT_EQ(line.queued(), "f\r\n");
    // Emptying the queue resets its pointers, so the next line end must start again at cl_start
    // and set a new head.
    ndflush(q, 3);
    nout = tk_nout;
    EXPECT_EQ(ttyoutput('\n', line.tp), -1);
    EXPECT_EQ(q->cl_head, q->cl_start);
    EXPECT_EQ(line.queued(), "\r\n");
    EXPECT_EQ(tk_nout - nout, 2u);
    mutex_exit(&tty_lock);
}

// A write larger than the queue: a blocking one completes as the line
// drains; a non-blocking one stops with exactly what was queued counted.
TEST_F(Tty, WriteLargerThanTheQueue) {
    std::string data;
    for (int i = 0; i < 3000; i++) data.push_back(static_cast<char>('a' + i % 26));
    {
        tty_test::loopback line;
        line.hold = true;
        size_t n = 0;
        EXPECT_EQ(line.write(data, IO_NDELAY, &n), EWOULDBLOCK);
        // The count given back must match the queue exactly: any more would lose characters when
        // the caller goes on from there, any less would send some twice.
        EXPECT_EQ(n, size_t(line.tp->out_queue.cl_count));
        EXPECT_GT(n, 0u);
        EXPECT_EQ(line.queued(), data.substr(0, n));
    }
    {
        tty_test::loopback line;
        line.hold = true;
        size_t n = 0;
        int error = -100;
        bool done = false;
        waiter w;
        w.fn = [&] {
            error = line.write(data, 0, &n);
            done = true;
            return error;
        };
        w.start("writer");
        int rounds = 0;
        // The writer runs first and fills the queue, then each round drains the line and lets it
        // go on. The limit of 20 rounds turns a writer that is never woken into a failed check.
        for (host::run_ready(); !done && rounds < 20; host::run_ready(), rounds++) line.drain();
        EXPECT_TRUE(done);
        EXPECT_GT(rounds, 1);  // it slept at least once
        EXPECT_EQ(error, 0);
        EXPECT_EQ(n, data.size());
        // The last part of the write may still be queued when the writer returns, so it is drained
        // before the output is compared.
        line.drain();
        EXPECT_EQ(line.drained, data);
    }
}

// A background member of the terminal's session with TOSTOP set gets the
// background-write signal and waits; an orphaned group gets EIO; a
// process in a vfork wait, or without TOSTOP, writes at once.
TEST_F(Tty, BackgroundWriter) {
    struct bg_case {
        const char* name;
        tcflag_t lflag;
        int lflags;
        // The group's job-control count: 0 makes it orphaned. Stopping such a group would leave
        // nobody to continue it, hence the error.
        int jobc;
        int error;
        bool signalled;
    } cases[] = {
        {"stopped and let go", TOSTOP, PL_CONTROLT, 1, 0, true},
        {"orphaned", TOSTOP, PL_CONTROLT, 0, EIO, false},
        {"vfork wait", TOSTOP, PL_CONTROLT | PL_PPWAIT, 1, 0, false},
        {"no TOSTOP", 0, PL_CONTROLT, 1, 0, false},
        {"no controlling terminal", TOSTOP, 0, 1, 0, false},
    };
    // The write runs as the current process, so its group and flags are borrowed for each case and
    // put back before the local groups go out of scope.
    struct proc* const p = curlwp->l_proc;
    struct pgrp* const saved_pgrp = p->p_pgrp;
    const int saved_lflag = p->p_lflag;
    for (const bg_case& c : cases) {
        SCOPED_TRACE(c.name);
        group_signals.clear();
        tty_test::loopback line;
        struct session s = {};
        struct pgrp fg = {}, bg = {};
        fg.pg_session = bg.pg_session = &s;
        bg.pg_jobc = c.jobc;
        line.tp->session = &s;
        line.tp->fg_group = &fg;
        line.tp->termios.c_lflag = c.lflag;
        p->p_pgrp = &bg;
        p->p_lflag = c.lflags;
        // The job-control shell brings the group to the foreground.
        on_group_signal = [&] { line.tp->fg_group = &bg; };
        size_t n = 0;
        // In the first case the write finds the group in the background, sends the signal, and the
        // hook changes the foreground group. The write must then check again and go on; a cached
        // first answer would keep it waiting.
        EXPECT_EQ(line.write("bg", 0, &n), c.error);
        EXPECT_EQ(line.drained, c.error == 0 ? "bg" : "");
        EXPECT_EQ(group_signals.size(), c.signalled ? 1u : 0u);
        if (c.signalled) { EXPECT_EQ(group_signals[0], (group_signal{&bg, SIGTTOU, 1})); }
        p->p_pgrp = saved_pgrp;
        p->p_lflag = saved_lflag;
        on_group_signal = nullptr;
        line.tp->session = nullptr;
        line.tp->fg_group = nullptr;
    }
}

TEST_F(Tty, BackgroundMembership) {
    tty_test::loopback line;
    struct session s = {}, other = {};
    struct pgrp fg = {}, bg = {}, elsewhere = {};
    fg.pg_session = bg.pg_session = &s;
    elsewhere.pg_session = &other;
    line.tp->session = &s;
    line.tp->fg_group = &fg;
    struct member_case {
        struct pgrp* pg;
        int lflag;
        // All three conditions are needed: a controlling terminal, the terminal's session and a
        // group other than the foreground one. Each false case breaks just one of them.
        bool background;
    } cases[] = {{&bg, PL_CONTROLT, true}, {&fg, PL_CONTROLT, false}, {&bg, 0, false}, {&elsewhere, PL_CONTROLT, false}};
    for (const member_case& c : cases) {
        struct proc p = {};
        p.p_pgrp = c.pg;
        p.p_lflag = c.lflag;
        // isbackground reads the process's group and session, so proc_lock is held round the call.
        mutex_enter(proc_lock);
        EXPECT_EQ(isbackground(&p, line.tp), c.background);
        mutex_exit(proc_lock);
    }
    line.tp->session = nullptr;
    line.tp->fg_group = nullptr;
}

TEST_F(Tty, WriteWithoutCarrier) {
    tty_test::loopback open_line;
    open_line.tp->termios.c_cflag &= ~CLOCAL;
    // A value other than 0, to show that a failed write still reports that nothing was taken.
    size_t n = 7;
    EXPECT_EQ(open_line.write("x", 0, &n), EIO);
    EXPECT_EQ(n, 0u);

    tty_test::loopback closed(false);
    closed.tp->termios.c_cflag &= ~CLOCAL;
    // An open line that has no carrier has been hung up and gives EIO. One that isn't open yet may
    // still get its carrier, so the write would wait, or returns EWOULDBLOCK if it may not.
    EXPECT_EQ(closed.write("x", IO_NDELAY, &n), EWOULDBLOCK);
    waiter w;
    w.fn = [&] { return closed.write("late", 0, &n); };
    w.start("writer");
    host::run_ready();
    EXPECT_FALSE(w.done);
    EXPECT_EQ(ttymodem(closed.tp, 1), 1);
    host::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(closed.drained, "late");
}

TEST_F(Tty, PullWakesWritersAtTheLowWaterMark) {
    tty_test::loopback line;
    line.hold = true;
    mutex_enter(&tty_lock);
    // One character above the low mark, the smallest amount at which ttypull must still report
    // output and leave writers asleep.
    std::string s(size_t(line.tp->lo_water + 1), 'p');
    ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>(s.data()), int(s.size()), &line.tp->out_queue), 0);
    EXPECT_EQ(ttypull(line.tp), 1);
    ndflush(&line.tp->out_queue, line.tp->out_queue.cl_count);
    EXPECT_EQ(ttypull(line.tp), 0);
    mutex_exit(&tty_lock);
}

TEST_F(Tty, WaitForDrain) {
    tty_test::loopback line;
    EXPECT_EQ(ttywait(line.tp), 0);
    line.hold = true;
    ASSERT_EQ(line.write("abc"), 0);
    waiter w;
    w.fn = [&] { return ttywait(line.tp); };
    w.start("drainer");
    host::run_ready();
    EXPECT_FALSE(w.done);
    mutex_enter(&tty_lock);
    line.hold = false;
    ttstart(line.tp);  // drains and pulls: below the low-water mark
    mutex_exit(&tty_lock);
    host::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(line.drained, "abc");

    // Output a line that sends synchronously takes all at once, when the
    // drainer starts it: the drainer returns instead of sleeping for good.
    line.hold = true;
    ASSERT_EQ(line.write("xyz"), 0);
    // Clearing the hold starts nothing by itself, so the output is still queued when the drainer
    // is called. Its own start empties the queue before it sleeps, and it must look at the queue
    // again first, as no later wake-up would come.
    line.hold = false;
    waiter sync;
    sync.fn = [&] { return ttywait(line.tp); };
    sync.start("sync drainer");
    host::run_ready();
    EXPECT_TRUE(sync.done);
    EXPECT_EQ(sync.result, 0);
    EXPECT_EQ(line.drained, "abcxyz");

    // Without a start routine or without carrier there is nothing to wait for.
    line.hold = true;
    ASSERT_EQ(line.write("q"), 0);
    line.tp->termios.c_cflag &= ~CLOCAL;
    // The queue still holds 'q', so a return of 0 here comes from the missing carrier and not from
    // a finished drain.
    EXPECT_EQ(ttywait(line.tp), 0);
}

TEST_F(Tty, KernelOutputToATerminal) {
    tty_test::loopback line;
    line.tp->termios.c_oflag = 0;
    EXPECT_EQ(tputchar('a', 0, line.tp), 0);
    EXPECT_EQ(tputchar('\n', 0, line.tp), 0);
    mutex_enter(&tty_lock);
    // The flag tells tputchar that the caller already holds tty_lock; without it the call would
    // try to take the lock a second time.
    EXPECT_EQ(tputchar('b', TPUTCHAR_LOCKED, line.tp), 0);
    ttyprintf_nolock(line.tp, "%d-%s", 42, "x");
    mutex_exit(&tty_lock);
    // Output processing is off, yet the newline from tputchar comes out with a return before it:
    // kernel messages add it whatever the terminal's settings.
    EXPECT_EQ(line.drained, "a\r\nb42-x");
    line.tp->termios.c_cflag &= ~CLOCAL;
    EXPECT_EQ(tputchar('c', 0, line.tp), -1);
}

TEST_F(Tty, CheckOutputQueueForKernelMessages) {
    tty_test::loopback line;
    line.hold = true;
    mutex_enter(&tty_lock);
    const int hw = line.tp->hi_water;
    // A small mark puts the limit at 100 + 200 = 300. The 300 characters queued below are just
    // within it, and the one added afterwards goes over.
    line.tp->hi_water = 100;
    std::string s(300, 'k');
    ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>(s.data()), 300, &line.tp->out_queue), 0);
    EXPECT_EQ(ttycheckoutq_wlock(line.tp, 0), 1);  // not beyond hi_water + 200
    ASSERT_EQ(putc('k', &line.tp->out_queue), 0);
    const int starts = line.start_calls;
    // Over the limit and not allowed to wait, the check starts the line in the hope of making room
    // and returns 0, which tells the caller to skip the message.
    EXPECT_EQ(ttycheckoutq_wlock(line.tp, 0), 0);
    EXPECT_GT(line.start_calls, starts);
    mutex_exit(&tty_lock);
    // Waiting: a second at a time until the line drains.
    waiter w;
    w.fn = [&] { return ttycheckoutq(line.tp, 1); };
    w.start("messenger");
    host::run_ready();
    EXPECT_FALSE(w.done);
    // A full second passes with the line still held, so the messenger checks again, finds no room
    // and goes back to sleep.
    host::clock_advance(hz);
    host::run_ready();
    EXPECT_FALSE(w.done);
    line.drain();
    host::run_ready();
    host::clock_advance(hz);
    host::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.result, 1);
    line.tp->hi_water = hw;
}

TEST_F(Tty, StartStopCharactersInTheReceiveInterrupt) {
    tty_test::loopback line;
    line.tp->termios.c_iflag = IXON;
    EXPECT_EQ(tty_try_xonxoff(line.tp, 0x13), 0);
    EXPECT_NE(line.tp->state & TTY_STOPPED, 0u);
    // A second stop character on a stopped line is still consumed and must not end up in the
    // input.
    EXPECT_EQ(tty_try_xonxoff(line.tp, 0x13), 0);
    const int starts = line.start_calls;
    EXPECT_EQ(tty_try_xonxoff(line.tp, 0x11), 0);
    EXPECT_EQ(line.tp->state & TTY_STOPPED, 0u);
    EXPECT_EQ(line.start_calls, starts + 1);
    // EWOULDBLOCK means that the character was not flow control and has to take the normal input
    // path.
    EXPECT_EQ(tty_try_xonxoff(line.tp, 'a'), EWOULDBLOCK);
    line.tp->termios.c_cc[VSTOP] = _POSIX_VDISABLE;
    // 0xff is the value that marks a disabled control character. A received 0xff equals the stop
    // setting now, but must pass as data and not stop the line.
    EXPECT_EQ(tty_try_xonxoff(line.tp, 0xff), EWOULDBLOCK);
    line.tp->termios.c_iflag = 0;
    // With IXON off even the start character is ordinary input.
    EXPECT_EQ(tty_try_xonxoff(line.tp, 0x11), EWOULDBLOCK);
}

TEST_F(Tty, RestartTimerClearsTheDelay) {
    tty_test::loopback line;
    line.hold = false;
    mutex_enter(&tty_lock);
    // Stands for an output delay in progress. When the timer fires after two ticks it must clear
    // the flag and also start the line, or the queued 'r' would stay until some other event.
    line.tp->state |= TTY_TIMEOUT;
    ASSERT_EQ(putc('r', &line.tp->out_queue), 0);
    mutex_exit(&tty_lock);
    callout_schedule(&line.tp->restart_timer, 2);
    host::clock_advance(2);
    EXPECT_EQ(line.tp->state & TTY_TIMEOUT, 0u);
    EXPECT_EQ(line.drained, "r");
}

}  // namespace
