// optstr_get, pmatch, packed decimal, skpc/scanc and proc_compare: host
// and in-kernel.

#include "lib/libkern/strutil.h"
#include "sys/ktest.h"
#include "sys/proc.h"

KTEST(strutil, optstr_get_words) {
    struct Case {
        const char* optstr;
        const char* key;
        size_t bufsize;
        bool found;
        const char* value;
    };
    static const Case kCases[] = {
        {"a=1 b=2", "b", 8, true, "2"},
        {"bb=2", "b", 8, false, ""},        // a longer key is another key
        {"b=2", "bb", 8, false, ""},        // and so is a shorter one
        {"a=1 b=2", "b", 1, true, ""},      // room for the NUL only
        {"  a=1   b=22  ", "b", 8, true, "22"},
        {"ab=1 a=2", "a", 8, true, "2"},
        {"k=abcdef", "k", 4, true, "abc"},  // cut to the buffer
        {"a", "a", 8, false, ""},
        {"a=", "a", 8, true, ""},
        {"", "a", 8, false, ""},
        {"x=1 a", "a", 8, false, ""},
        {"a=1=2 c=3", "a", 8, true, "1=2"},
    };
    char buf[8];
    for (const Case& c : kCases) {
        buf[0] = '#';
        buf[1] = '\0';
        KT_EXPECT_EQ(optstr_get(c.optstr, c.key, buf, c.bufsize), c.found);
        if (c.found) {
            KT_EXPECT_STREQ(buf, c.value);
        }
    }
    buf[0] = '#';
    KT_EXPECT_FALSE(optstr_get("a=1", "a", buf, 0));
    KT_EXPECT_EQ(buf[0], '#');
}

KTEST(strutil, pmatch_results) {
    struct Case {
        const char* string;
        const char* pattern;
        int result;
        int end;  // where estr points (offset into string), -1: left alone
    };
    static const Case kCases[] = {
        {"abc", "a*", 2, 3},
        {"abcd", "abc", 1, 3},
        {"a", "[a", -1, -1},
        {"", "[^a]", 0, -1},
        {"", "[a", -1, -1},
        {"abc", "abc", 2, 3},
        {"abc", "abd", 0, -1},
        {"abc", "a?c", 2, 3},
        {"ab", "a?c", 0, -1},
        {"", "?", 0, -1},
        {"b", "[a-c]", 2, 1},
        {"d", "[a-c]", 0, -1},
        {"-", "[a-]", 2, 1},
        {"-", "[-a]", 2, 1},
        {"b", "[^a-c]", 0, -1},
        {"x", "[^a-c]", 2, 1},
        {"abcabc", "*bc", 2, 6},
        {"abcx", "*bc", 1, 3},   // the last partial match's end
        {"xyz", "*a", 0, -1},
        {"a", "*[b", -1, -1},    // passed up through the star
        {"abc", "*", 2, 3},
        {"", "*", 2, 0},
        {"", "", 2, 0},
        {"ab", "", 1, 0},
        {"WDC WD800", "WDC*", 2, 9},
        {"a1b", "a[0-9]b", 2, 3},
        {"abXbc", "a*b*c", 2, 5},
    };
    for (const Case& c : kCases) {
        const char* e = nullptr;
        KT_EXPECT_EQ(pmatch(c.string, c.pattern, &e), c.result);
        if (c.end < 0) {
            KT_EXPECT_EQ(e, nullptr);
        } else {
            KT_EXPECT_EQ(e, c.string + c.end);
        }
        KT_EXPECT_EQ(pmatch(c.string, c.pattern, nullptr), c.result);
    }
}

KTEST(strutil, bcd) {
    static const unsigned kPairs[][2] = {{0x00, 0}, {0x09, 9}, {0x10, 10}, {0x59, 59}, {0x99, 99}};
    for (const auto& p : kPairs) {
        KT_EXPECT_EQ(bcdtobin(p[0]), p[1]);
        KT_EXPECT_EQ(bintobcd(p[1]), p[0]);
    }
    unsigned bad = 0;
    for (unsigned v = 0; v < 100; ++v) bad += bcdtobin(bintobcd(v)) != v;
    KT_EXPECT_EQ(bad, 0u);
}

KTEST(strutil, skpc_scanc) {
    static const unsigned char kAll[] = {0xff, 0xff, 0xff, 0xff};
    static const unsigned char kOne[] = {0xff, 0xff, 0xfe, 0xff, 0x00};
    KT_EXPECT_EQ(skpc(0xff, sizeof kAll, kAll), 0);
    KT_EXPECT_EQ(skpc(0xff, sizeof kOne, kOne), 3);
    KT_EXPECT_EQ(skpc(0x1ff, sizeof kOne, kOne), 3);  // only the low byte counts
    KT_EXPECT_EQ(skpc(0, 0, kOne), 0);
    KT_EXPECT_EQ(skpc(0, sizeof kOne, kOne), 5);

    static unsigned char table[256];
    for (unsigned i = 0; i < 256; ++i) table[i] = 0;
    table[0xfe] = 0x04;
    table[0x00] = 0x01;
    KT_EXPECT_EQ(scanc(sizeof kAll, kAll, table, 0xff), 0);  // no byte marked
    KT_EXPECT_EQ(scanc(sizeof kOne, kOne, table, 0x04), 3);
    KT_EXPECT_EQ(scanc(sizeof kOne, kOne, table, 0x01), 1);  // the mask picks the entries
    KT_EXPECT_EQ(scanc(sizeof kOne, kOne, table, 0x02), 0);
    KT_EXPECT_EQ(scanc(0, kOne, table, 0xff), 0);
}

namespace {

struct Pair {
    int nrlwps;
    char stat;
    int64_t sec;
    uint64_t frac;
    int pid;
    unsigned pctcpu;
    unsigned slptime;
    int flag;
};

void set(struct proc* p, struct lwp* l, const Pair& v) {
    p->p_nrlwps = v.nrlwps;
    p->p_stat = v.stat;
    p->p_rtime.sec = v.sec;
    p->p_rtime.frac = v.frac;
    p->p_pid = v.pid;
    l->l_pctcpu = v.pctcpu;
    l->l_slptime = v.slptime;
    l->l_flag = v.flag;
}

struct proc procs[2];
struct lwp lwps[2];

}  // namespace

KTEST(strutil, proc_compare_order) {
    struct Case {
        Pair a, b;
        int result;
    };
    // nrlwps, stat, rtime sec, frac, pid, pctcpu, slptime, flag
    static const Case kCases[] = {
        // Running beats not running.
        {{1, SACTIVE, 9, 0, 10, 0, 0, 0}, {0, SACTIVE, 1, 0, 20, 0, 0, 0}, 0},
        {{0, SACTIVE, 1, 0, 10, 0, 0, 0}, {1, SACTIVE, 9, 0, 20, 0, 0, 0}, 1},
        // Both running: more CPU wins only for the second ...
        {{1, SACTIVE, 1, 0, 10, 100, 0, 0}, {1, SACTIVE, 9, 0, 20, 200, 0, 0}, 1},
        // ... otherwise the running times decide, here for the second.
        {{1, SACTIVE, 9, 0, 10, 200, 0, 0}, {1, SACTIVE, 1, 0, 20, 100, 0, 0}, 1},
        {{1, SACTIVE, 1, 0, 10, 200, 0, 0}, {1, SACTIVE, 9, 0, 20, 100, 0, 0}, 0},
        // Equal CPU use falls through to the running time, then the pid.
        {{1, SACTIVE, 5, 0, 10, 50, 0, 0}, {1, SACTIVE, 4, 0, 20, 50, 0, 0}, 1},
        {{1, SACTIVE, 5, 7, 10, 50, 0, 0}, {1, SACTIVE, 5, 6, 20, 50, 0, 0}, 1},
        {{1, SACTIVE, 5, 6, 10, 50, 0, 0}, {1, SACTIVE, 5, 7, 20, 50, 0, 0}, 0},
        {{1, SACTIVE, 5, 6, 10, 50, 0, 0}, {1, SACTIVE, 5, 6, 20, 50, 0, 0}, 1},
        {{1, SACTIVE, 5, 6, 30, 50, 0, 0}, {1, SACTIVE, 5, 6, 20, 50, 0, 0}, 0},
        // Neither running: exiting or dead loses.
        {{0, SZOMB, 1, 0, 10, 0, 0, 0}, {0, SACTIVE, 9, 0, 20, 0, 9, 0}, 1},
        {{0, SACTIVE, 9, 0, 10, 0, 9, 0}, {0, SDYING, 1, 0, 20, 0, 0, 0}, 0},
        {{0, SDEAD, 9, 0, 10, 0, 0, 0}, {0, SDYING, 1, 0, 20, 0, 9, 0}, 1},  // both: running time
        // Then the shorter sleep, then the interruptible sleep.
        {{0, SACTIVE, 1, 0, 10, 0, 5, 0}, {0, SACTIVE, 9, 0, 20, 0, 2, 0}, 1},
        {{0, SACTIVE, 9, 0, 10, 0, 2, 0}, {0, SACTIVE, 1, 0, 20, 0, 5, 0}, 0},
        {{0, SACTIVE, 1, 0, 10, 0, 3, 0}, {0, SACTIVE, 9, 0, 20, 0, 3, LW_SINTR}, 1},
        {{0, SACTIVE, 9, 0, 10, 0, 3, LW_SINTR}, {0, SACTIVE, 1, 0, 20, 0, 3, 0}, 0},
        {{0, SACTIVE, 9, 0, 10, 0, 3, LW_SINTR}, {0, SACTIVE, 1, 0, 20, 0, 3, LW_SINTR}, 1},
    };
    for (const Case& c : kCases) {
        set(&procs[0], &lwps[0], c.a);
        set(&procs[1], &lwps[1], c.b);
        KT_EXPECT_EQ(proc_compare(&procs[0], &lwps[0], &procs[1], &lwps[1]), c.result);
    }
}
