// The kern and hw nodes as a thread reads and writes them through
// __sysctl: values, types and sizes, the rights each write needs, the
// handlers' edge cases, the thread listing and the emulation overlay a
// query consults.  Host only: the thread's buffers are host memory, which
// the host copyin/copyout treat as user space.

#include <string.h>

#include <string>
#include <vector>

#include <memory>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "kern/kern_clock.h"
#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/kern_descrip_standin.h"
#include "kern/kern_proc_internal.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "vfs/vfs_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/clock.h"
#include "sys/clock_intr.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "uvm/uvm_extern.h"
#include "vfs/tests/namecache_test_support.h"

// Drives the live sysctl tree through the system-call entry and checks the answers against kernel
// globals that the tests set directly. The small wrappers build the call's argument record. The
// fixture creates the nodes, picks the caller's rights through allow and refuse, and puts the
// saved globals back afterwards, so a test that changes some other global restores it itself.
// Later fixtures and helpers add a private message ring, fabricated processes linked into the
// process list and pid table, and an emulation overlay. Node paths are written as raw numbers, or
// looked up by name where the number is chosen at creation.
extern "C" void sysctl_kernbase_setup(struct sysctllog**);
extern "C" void sysctl_kern_setup(struct sysctllog**);
extern "C" void sysctl_hw_setup(struct sysctllog**);
extern "C" int hostid;

namespace {

// The path vector is taken by value so callers can pass brace lists, and its storage lives until
// the call returns. The call runs as curlwp, so the rights last set with allow and refuse decide
// what it may do. The returned value is an errno, and sizes come back through oldlenp, which is
// why rv is dropped.
int sysctl(std::vector<int> name, void* oldv, size_t* oldlenp, const void* newv, size_t newlen) {
    const struct sys___sysctl_args a = {name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, newv, newlen};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

int read_int(std::vector<int> name, int* v) {
    size_t len = sizeof *v;
    const int error = sysctl(name, v, &len, nullptr, 0);
    // A call that succeeds but reports a size other than four bytes gives -1, which is no errno,
    // so a test expecting 0 also checks the size.
    return error != 0 ? error : (len == sizeof *v ? 0 : -1);
}

// Passes no old buffer and no old length, so this is a pure write and says nothing about the value
// held before.
int write_int(std::vector<int> name, int v) { return sysctl(name, nullptr, nullptr, &v, sizeof v); }

// The record a query of name's parent gives for it.
bool query_record(std::vector<int> name, struct sysctlnode* out) {
    const int num = name.back();
    // The last path element is swapped for the query operation, so {1, 82, 2} asks {1, 82} to list
    // its children and then looks for the child numbered 2. The original number has to be taken
    // out first.
    name.back() = SYSCTL_OP_QUERY;
    struct sysctlnode q = {};
    // The query record must carry the interface version in its flags, and the rest stays zero.
    q.sysctl_flags = SYSCTL_VERSION;
    // Static storage keeps 96 large records off the stack. The next call overwrites them, which is
    // why the match is copied out to the caller.
    static struct sysctlnode kids[96];
    size_t len = sizeof kids;
    if (sysctl(name, kids, &len, &q, sizeof q) != 0) return false;
    // The call has replaced len with the bytes it returned, so the division gives the number of
    // children received and stale records from an earlier call are not searched.
    for (size_t i = 0; i < len / sizeof kids[0]; i++)
        if (kids[i].sysctl_num == num) {
            *out = kids[i];
            return true;
        }
    return false;
}

// The live kern and hw nodes, made as sysctl_init makes them (again is
// harmless: the same nodes exist already).
class KernNodes : public ::testing::Test {
protected:
    void SetUp() override {
        // Start as an ordinary user with no refusing listener. A test that needs to write must ask
        // for root itself.
        allow(false);
        refuse(-1);
        // The path-name buffers; a new kern.maxvnodes re-sizes the name cache.
        vfs_test::lookup_up();
        // The base nodes come first because the kern and hw setup functions hang their nodes below
        // them.
        sysctl_basenode_init();
        sysctl_kernbase_setup(nullptr);
        sysctl_kern_setup(nullptr);
        sysctl_hw_setup(nullptr);
        saved_maxproc_ = maxproc;
        saved_forkfsleep_ = forkfsleep;
        saved_hostid_ = hostid;
        // The saved values are pushed in the order of kSavedInts, and TearDown writes them back by
        // the same index. Adding a variable to that list is enough to have it saved and restored.
        saved_ints_.clear();
        for (int* v : kSavedInts) saved_ints_.push_back(*v);
        saved_defcorename_ = defcorename;
        saved_setid_path_ = security_setidcore_path;
    }
    void TearDown() override {
        // Drop the listener before anything else, so that no refusal set up by one test outlives
        // it.
        refuse(-1);
        maxproc = saved_maxproc_;
        forkfsleep = saved_forkfsleep_;
        hostid = saved_hostid_;
        for (size_t i = 0; i < saved_ints_.size(); i++) *kSavedInts[i] = saved_ints_[i];
        strlcpy(defcorename, saved_defcorename_.c_str(), sizeof defcorename);
        strlcpy(security_setidcore_path, saved_setid_path_.c_str(), sizeof security_setidcore_path);
    }
    // The calling thread acts as root or as an ordinary user; a listener
    // may refuse one action (and request, unless -1) even to root.
    void allow(bool root) { who_.set(root ? kauth_test::kRoot : kauth_test::kUser); }
    void refuse(int action, int request = -1) {
        // The old listener is destroyed before a new one is built. Plain assignment would
        // construct the new one first, and both would exist for a moment. With action -1 the
        // fixture is simply left without a listener.
        no_.reset();
        if (action != -1) no_ = std::make_unique<kauth_test::refusing>(action, request);
    }
    kauth_test::actor who_;
    // Owns the refusing listener while one is wanted. Null means that the rights chosen with allow
    // stand alone.
    std::unique_ptr<kauth_test::refusing> no_;
    int saved_maxproc_ = 0, saved_forkfsleep_ = 0, saved_hostid_ = 0;
    // The other variables the tests write through the nodes.
    static inline int* const kSavedInts[] = {
        &desiredvnodes, &maxfiles, &kern_logsigexit, &ksem_max, &rtc_offset, &physmem,
        &security_setidcore_dump, &security_setidcore_owner,
        &security_setidcore_group, &security_setidcore_mode,
    };
    // Runs parallel to kSavedInts, entry for entry.
    std::vector<int> saved_ints_;
    std::string saved_defcorename_, saved_setid_path_;
};

}  // namespace

// Every constant and variable node: its type and write permission from the
// query record, its value and size from a read.
TEST_F(KernNodes, IntegerNodesHaveTheirTypesAndValues) {
    struct Case {
        std::vector<int> path;
        int value;
        bool writable;
    };
    // The table is built when the test runs, so entries such as maxproc, hostid and ncpu hold the
    // variables' values at that moment and the test doesn't depend on their defaults.
    const Case kCases[] = {
        {{1, 3}, 700000100, false},  {{1, 6}, maxproc, true},     {{1, 8}, 262144, false},
        {{1, 11}, hostid, true},     {{1, 17}, 200112, false},    {{1, 18}, 16, false},
        {{1, 19}, 1, false},         {{1, 20}, 0, false},         {{1, 23}, 16, false},
        {{1, 24}, 2, false},         {{1, 32}, 1, false},         {{1, 37}, 1, false},
        {{1, 38}, 1024, false},      {{1, 40}, 1, false},         {{1, 41}, 1, false},
        {{1, 42}, 1, false},         {{1, 43}, 1, false},         {{1, 44}, 17, false},
        {{1, 49}, 2048, false},      {{1, 50}, 1948, false},      {{1, 57}, 65536, false},
        {{1, 60}, 200112, false},    {{1, 62}, 1, false},         {{1, 63}, 0, false},
        {{1, 66}, 200112, false},    {{1, 67}, 200112, false},    {{1, 68}, 200112, false},
        {{1, 69}, 200112, false},    {{1, 70}, 200112, false},    {{1, 71}, 200112, false},
        {{1, 72}, dumponpanic, true}, {{1, 82, 2}, 1, false},     {{1, 82, 3}, 1, false},
        {{1, 82, 4}, 1, false},      {{6, 3}, static_cast<int>(ncpu), false},
        {{6, 4}, 1234, false},       {{6, 7}, 4096, false},       {{6, 11}, 7, false},
        {{6, 16}, static_cast<int>(ncpuonline), false},
        {{1, 5}, desiredvnodes, true},  {{1, 7}, 1772, true},        {{1, 29}, rtc_offset, true},
        {{1, 46}, 0, true},             {{1, 55}, pty_maxptys(0, false), false},
        {{1, 74}, 15, false},  // the root device unknown: its number is all ones
    };
    for (const Case& c : kCases) {
        // Just the first two path elements are printed, so the three cases below {1, 82} all show
        // up as node 1.82 in a failure message.
        SCOPED_TRACE(::testing::Message() << "node " << c.path[0] << "." << c.path[1]);
        // A starting value that no case expects, so a read that reports success without storing
        // anything still fails the comparison.
        int v = -12345;
        EXPECT_EQ(read_int(c.path, &v), 0);
        EXPECT_EQ(v, c.value);
        struct sysctlnode rec;
        // An assertion and not an expectation, because rec is uninitialised unless the lookup
        // succeeds.
        ASSERT_TRUE(query_record(c.path, &rec));
        EXPECT_EQ(SYSCTL_TYPE(rec.sysctl_flags), static_cast<uint32_t>(SYSCTL_T_INT));
        EXPECT_EQ((rec.sysctl_flags & SYSCTL_F_READWRITE) != 0, c.writable);
        EXPECT_NE(rec.sysctl_flags & SYSCTL_F_PERMANENT, 0u);
    }
    // Live values follow their variables.
    hostid = 0x5a5a;
    int v = 0;
    EXPECT_EQ(read_int({1, 11}, &v), 0);
    EXPECT_EQ(v, 0x5a5a);
}

TEST_F(KernNodes, StringNodes) {
    struct Case {
        std::vector<int> path;
        std::string value;
    };
    const Case kCases[] = {
        {{1, 1}, "Sorvik"},
        {{1, 2}, "7.0.1"},
        {{1, 4}, version},
        {{6, 1}, "cats"},
        {{6, 10}, "earm"},
        {{6, 2}, cpu_getmodel()},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        char buf[256] = {};
        size_t len = sizeof buf;
        EXPECT_EQ(sysctl(c.path, buf, &len, nullptr, 0), 0);
        EXPECT_EQ(std::string(buf), c.value);
        // The reported length includes the terminating NUL: "Sorvik" is six characters and must
        // report 7.
        EXPECT_EQ(len, c.value.size() + 1);
        struct sysctlnode rec;
        ASSERT_TRUE(query_record(c.path, &rec));
        EXPECT_EQ(SYSCTL_TYPE(rec.sysctl_flags), static_cast<uint32_t>(SYSCTL_T_STRING));
    }
    // The version text: system name and release first, one newline last.
    const std::string v = version;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(v.rfind("Sorvik 7.0.1 ", 0), 0u);
    // The first newline found has to be the last character, and that also rules out a second
    // newline earlier in the text.
    EXPECT_EQ(v.find('\n'), v.size() - 1);
}

// The other node types, from their query records.
TEST_F(KernNodes, RecordsOfStructureQuadAndInteriorNodes) {
    struct Case {
        std::vector<int> path;
        uint32_t type;
        uint32_t flags;  // beyond permanent
        size_t size;
    };
    const Case kCases[] = {
        {{1, 12}, SYSCTL_T_STRUCT, 0, 20},
        {{1, 54}, SYSCTL_T_STRUCT, 0, 8},
        {{1, 51}, SYSCTL_T_STRUCT, 0, 0},
        {{1, 79}, SYSCTL_T_STRUCT, 0, 0},
        {{1, 26}, SYSCTL_T_STRUCT, 0, 0},
        {{1, 16}, SYSCTL_T_NODE, 0, 96},
        {{1, 64}, SYSCTL_T_NODE, 0, 96},
        {{1, 82}, SYSCTL_T_NODE, 0, 96},
        {{6, 12}, SYSCTL_T_STRING, SYSCTL_F_READWRITE | SYSCTL_F_HEX, 128},
        {{6, 13}, SYSCTL_T_QUAD, SYSCTL_F_IMMEDIATE, 8},
        {{6, 14}, SYSCTL_T_QUAD, 0, 8},
        {{1, 11}, SYSCTL_T_INT, SYSCTL_F_READWRITE | SYSCTL_F_HEX, 4},
        {{1, 13}, SYSCTL_T_STRUCT, 0, 0},
        {{1, 83}, SYSCTL_T_STRUCT, 0, 16},
        {{1, 30}, SYSCTL_T_STRING, 0, 0},
        {{1, 45}, SYSCTL_T_STRING, SYSCTL_F_READWRITE, 1024},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "node " << c.path[0] << "." << c.path[1]);
        struct sysctlnode rec;
        ASSERT_TRUE(query_record(c.path, &rec));
        EXPECT_EQ(SYSCTL_TYPE(rec.sysctl_flags), c.type);
        // Permanence and ownership of the description are masked off, so the table lists just the
        // flags that set a node apart, such as hexadecimal display or an immediate value.
        EXPECT_EQ(SYSCTL_FLAGS(rec.sysctl_flags) & ~(SYSCTL_F_PERMANENT | SYSCTL_F_OWNDESC), c.flags);
        // A size of 0 in the table goes with nodes whose record states no fixed size, for example
        // the per-CPU lists. An interior node reports 96.
        EXPECT_EQ(rec.sysctl_size, c.size);
    }
    // A profiling request gets nothing: the facility is not there.
    size_t len = 64;
    char buf[64];
    EXPECT_EQ(sysctl({1, 16, 1}, buf, &len, nullptr, 0), EOPNOTSUPP);
    EXPECT_EQ(sysctl({1, 26}, buf, &len, nullptr, 0), EOPNOTSUPP);
    // Both byte counts of physical memory come from the same page count.
    uint32_t m32 = 0;
    uint64_t m64 = 1;
    len = sizeof m32;
    EXPECT_EQ(sysctl({6, 5}, &m32, &len, nullptr, 0), 0);
    len = sizeof m64;
    EXPECT_EQ(sysctl({6, 13}, &m64, &len, nullptr, 0), 0);
    // The narrow node must equal the low half of the wide one. The comparison needs no knowledge
    // of how much memory is configured.
    EXPECT_EQ(m64 & 0xffffffffu, m32);
}

// The nodes with numbers chosen at creation, found by name.
TEST_F(KernNodes, DynamicNodesAreFoundByName) {
    struct sysctlnode q = {};
    q.sysctl_flags = SYSCTL_VERSION;
    static struct sysctlnode kids[128];
    size_t len = sizeof kids;
    ASSERT_EQ(sysctl({1, SYSCTL_OP_QUERY}, kids, &len, &q, sizeof q), 0);
    // Searches the one listing fetched above, so the test makes a single query for all the names.
    // A missing name gives -1, which the check for a number above 1024 then reports.
    auto number = [&](const char* name) {
        for (size_t i = 0; i < len / sizeof kids[0]; i++)
            if (strcmp(kids[i].sysctl_name, name) == 0) return kids[i].sysctl_num;
        return -1;
    };
    struct Case {
        const char* name;
        int value;  // for the int nodes
        const char* text;  // for the strings
    };
    const int saved_howto = boothowto;
    // Set before the table is checked so that the expected value is known. The loop below uses
    // expectations only, so control reaches the line that restores the flag even when a case
    // fails.
    boothowto = 0x20000;
    const Case kCases[] = {
        {"boothowto", 0x20000, nullptr},
        {"labelusesmbr", 1, nullptr},
        {"no_sa_support", 1, nullptr},
        {"configname", 0, kernel_config},
        {"buildinfo", 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const int num = number(c.name);
        EXPECT_GT(num, 1024);
        // A null text marks an integer node. The empty string is a real expected value, so the
        // test has to be on the pointer and not on the length.
        if (c.text == nullptr) {
            int v = -1;
            EXPECT_EQ(read_int({1, num}, &v), 0);
            EXPECT_EQ(v, c.value);
        } else {
            char buf[64] = {};
            size_t blen = sizeof buf;
            EXPECT_EQ(sysctl({1, num}, buf, &blen, nullptr, 0), 0);
            EXPECT_STREQ(buf, c.text);
        }
    }
    boothowto = saved_howto;
}

// The CPU is identified after the tree is made: the node shows the model
// as it is when read.
TEST_F(KernNodes, ModelIsReadWhenAsked) {
    // The text is copied because cpu_setmodel replaces what cpu_getmodel returns, and a kept
    // pointer would not preserve the old model.
    char saved[CPU_MODEL_LEN];
    strlcpy(saved, cpu_getmodel(), sizeof saved);
    cpu_setmodel("%s", "SA-110 rev 3 (v4 core)");
    char buf[CPU_MODEL_LEN] = {};
    size_t len = sizeof buf;
    EXPECT_EQ(sysctl({6, 2}, buf, &len, nullptr, 0), 0);
    EXPECT_STREQ(buf, "SA-110 rev 3 (v4 core)");
    EXPECT_EQ(len, strlen("SA-110 rev 3 (v4 core)") + 1);
    // The saved text is passed as an argument to a fixed format, so a percent sign in a model name
    // is not taken as a conversion.
    cpu_setmodel("%s", saved);
}

// Each write that needs the modify right: refused without it, done with
// it.  Read-only nodes refuse a write even with every right.
TEST_F(KernNodes, WritesNeedTheModifyRightAndAWritableNode) {
    struct Case {
        std::vector<int> path;
        int value;
        bool writable;
    };
    // The values are chosen to read back unchanged. Node {1, 65} keeps ticks of 10 ms, so 20
    // survives the round trip while 25 would come back as 20.
    const Case kCases[] = {
        {{1, 6}, 1000, true},  {{1, 11}, 77, true},  {{1, 65}, 20, true},    {{1, 72}, 0, true},
        {{1, 3}, 1, false},    {{1, 8}, 1, false},   {{1, 80}, 1, false},    {{1, 50}, 1, false},
        {{6, 4}, 4321, false}, {{6, 3}, 2, false},
        {{1, 5}, 1, true},     {{1, 7}, 2000, true}, {{1, 46}, 1, true},     {{1, 55}, 10, false},
        {{1, 74}, 1, false},
    };
    // Saved by hand because dumponpanic is not among the variables the fixture restores. The
    // physmem change below needs no such care, since it is in kSavedInts.
    const int saved_dump = dumponpanic;
    physmem = 1000;  // room for the vnodes asked for
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "node " << c.path[0] << "." << c.path[1]);
        int before = 0;
        ASSERT_EQ(read_int(c.path, &before), 0);
        // First pass without the modify right: the write fails and the value read afterwards must
        // be the one from before. The second pass, as root, separates the two reasons for EPERM,
        // because a read-only node still refuses.
        allow(0);
        EXPECT_EQ(write_int(c.path, c.value), EPERM);
        int v = 0;
        EXPECT_EQ(read_int(c.path, &v), 0);
        EXPECT_EQ(v, before);
        allow(1);
        EXPECT_EQ(write_int(c.path, c.value), c.writable ? 0 : EPERM);
        EXPECT_EQ(read_int(c.path, &v), 0);
        EXPECT_EQ(v, c.writable ? c.value : before);
    }
    dumponpanic = saved_dump;
}

TEST_F(KernNodes, MaxprocStopsBelowThirtyThousand) {
    allow(1);
    struct Case {
        int value;
        int error;
    };
    // The accepted range is pinned from both sides: 30000 is the first value refused at the top
    // and 29999 the last one taken, while 1 is accepted and -1 is not.
    const Case kCases[] = {{30000, EINVAL}, {-1, EINVAL}, {29999, 0}, {1, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        // Reset for each case, so a refused write can be seen to have left 532 in place whatever
        // the previous case stored.
        maxproc = 532;
        EXPECT_EQ(write_int({1, 6}, c.value), c.error);
        EXPECT_EQ(maxproc, c.error == 0 ? c.value : 532);
    }
}

TEST_F(KernNodes, ForkfsleepIsMillisecondsKeptInTicks) {
    // The expected numbers hold only for 100 ticks a second, where one tick is 10 ms.
    ASSERT_EQ(hz, 100);
    allow(1);
    struct Case {
        int ms;
        int error;
        int ticks;
        int reads;
    };
    // Milliseconds are rounded down to ticks, so 25 ms is stored as 2 ticks and reads back as 20.
    // The exception is 1 ms, which would round to 0 and is raised to one tick. 20000 ms is the
    // largest value taken. A refused value leaves the preset 7 ticks, read back as 70 ms.
    const Case kCases[] = {
        {1, 0, 1, 10},  // less than a tick still sleeps
        {0, 0, 0, 0},
        {25, 0, 2, 20},
        {20000, 0, 2000, 20000},
        {20001, EINVAL, 7, 70},
        {-1, EINVAL, 7, 70},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ms);
        forkfsleep = 7;
        EXPECT_EQ(write_int({1, 65}, c.ms), c.error);
        EXPECT_EQ(forkfsleep, c.ticks);
        int v = -1;
        EXPECT_EQ(read_int({1, 65}, &v), 0);
        EXPECT_EQ(v, c.reads);
    }
}

TEST_F(KernNodes, ClockrateRecord) {
    // Five four-byte integers, hence the length of 20. Their order is part of the interface, so
    // each position is compared with its own variable.
    int rec[5] = {};
    size_t len = sizeof rec;
    ASSERT_EQ(sysctl({1, 12}, rec, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(rec[0], hz);
    EXPECT_EQ(rec[1], tick);
    EXPECT_EQ(rec[2], tickadj);
    // A stathz of zero means there is no separate statistics clock, and the record must then
    // report hz in its place.
    EXPECT_EQ(rec[3], stathz != 0 ? stathz : hz);
    EXPECT_EQ(rec[4], profhz);
}

TEST_F(KernNodes, ConsdevIsEightOrFourBytes) {
    struct consdev cd = {};
    cd.cn_dev = 0x0000123400050607ull;
    struct consdev* saved = cn_tab;
    // cn_tab points at a local from here on, so it has to be restored before the function returns.
    // The checks in between are expectations, which don't leave the function early.
    cn_tab = &cd;
    struct Case {
        size_t room;
        int error;
        uint64_t value;
    };
    // The caller's buffer size selects the form. Eight bytes give the whole number
    // 0x0000123400050607, four give its low half 0x00050607, and every other size tried here is
    // refused, including the larger 16.
    const Case kCases[] = {
        {8, 0, 0x0000123400050607ull}, {4, 0, 0x00050607u}, {6, EINVAL, 0}, {0, EINVAL, 0}, {16, EINVAL, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.room);
        uint8_t buf[16] = {};
        size_t len = c.room;
        EXPECT_EQ(sysctl({1, 54}, buf, &len, nullptr, 0), c.error);
        // Skipping failed cases also keeps the index below inside the buffer, since a room of 16
        // would point one past its end.
        if (c.error != 0) continue;
        uint64_t v = 0;
        // Copying into the low-addressed bytes of a zeroed 64-bit variable gives the right number
        // for the four-byte form on a little-endian host.
        memcpy(&v, buf, c.room);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(len, c.room);
        // The byte after the value must still be zero, so the handler wrote no more than the room
        // it was given.
        EXPECT_EQ(buf[c.room], 0);
    }
    // No console: the no-device value.
    cn_tab = nullptr;
    uint64_t v = 0;
    size_t len = sizeof v;
    EXPECT_EQ(sysctl({1, 54}, &v, &len, nullptr, 0), 0);
    EXPECT_EQ(v, ~0ull);
    cn_tab = saved;
}

TEST_F(KernNodes, CpTimeSumsOrListsTheCpus) {
    struct schedstate_percpu* spc = &curcpu()->ci_schedstate;
    uint64_t saved[CPUSTATES];
    memcpy(saved, spc->spc_cp_time, sizeof saved);
    // Adding 2^40 puts each counter beyond 32 bits, so a handler that truncated the counts would
    // be caught. The first state, for instance, holds 1099511627876.
    for (int i = 0; i < CPUSTATES; i++) spc->spc_cp_time[i] = 100u * (i + 1) + (1ull << 40);
    // With one CPU the sum over all CPUs equals that CPU's own counters, and the comparison below
    // depends on this. It also makes index 1 the first that doesn't exist.
    ASSERT_EQ(ncpu, 1u);
    struct Case {
        std::vector<int> path;
        size_t room;  // 0: no buffer
        int error;
        size_t len;
    };
    // Five 64-bit counters make 40 bytes. A third path element picks one CPU, and a fourth is
    // refused. A larger buffer still reports 40, no buffer asks for the size only, and 39 bytes
    // fail with ENOMEM while len tells the 40 that are needed.
    const Case kCases[] = {
        {{1, 51}, 40, 0, 40},  {{1, 51}, 80, 0, 40},       {{1, 51}, 0, 0, 40},
        {{1, 51, 0}, 40, 0, 40}, {{1, 51, 1}, 40, ENOENT, 40}, {{1, 51, -1}, 40, ENOENT, 40},
        {{1, 51, 0, 0}, 40, EINVAL, 40}, {{1, 51}, 39, ENOMEM, 40},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.path.size() << " elements, room " << c.room);
        uint64_t buf[10] = {};
        size_t len = c.room;
        EXPECT_EQ(sysctl(c.path, c.room != 0 ? buf : nullptr, &len, nullptr, 0), c.error);
        if (c.error == EINVAL || c.error == ENOENT) continue;
        EXPECT_EQ(len, c.len);
        // Contents are compared only when the whole record fits. The size-only case and the
        // 39-byte case have no complete copy to look at.
        if (c.room >= 40) {
            for (int i = 0; i < CPUSTATES; i++) EXPECT_EQ(buf[i], spc->spc_cp_time[i]);
        }
    }
    allow(1);
    uint64_t rec[5] = {};
    EXPECT_EQ(sysctl({1, 51}, nullptr, nullptr, rec, sizeof rec), EPERM);
    memcpy(spc->spc_cp_time, saved, sizeof saved);
}

TEST_F(KernNodes, CpIdListsCpuIndices) {
    // Filled with ones so that an entry the handler did not write can't be mistaken for CPU index
    // 0.
    uint64_t ids[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    size_t len = sizeof ids;
    EXPECT_EQ(sysctl({1, 79}, ids, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 8u * ncpu);
    EXPECT_EQ(ids[0], curcpu()->ci_index);
    len = sizeof ids;
    EXPECT_EQ(sysctl({1, 79, 0}, ids, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 8u);
    // Indices start at 0, so ncpu itself is the first one past the end.
    EXPECT_EQ(sysctl({1, 79, static_cast<int>(ncpu)}, ids, &len, nullptr, 0), ENOENT);
    EXPECT_EQ(sysctl({1, 79, 0, 0}, ids, &len, nullptr, 0), EINVAL);
}

TEST_F(KernNodes, UsermemIsPhysicalLessWired) {
    const int saved_phys = physmem, saved_wired = uvmexp.wired;
    struct Case {
        int pages, wired;
        uint32_t bytes32;
        uint64_t bytes64;
    };
    // The first case is 1000 pages less 100 wired, or 900 pages of 4096 bytes, and both nodes
    // agree. The second has 1048575 pages, which make 0xfffff000 bytes, the largest whole number
    // of pages that 32 bits can hold.
    const Case kCases[] = {
        {1000, 100, 900u * 4096, 900ull * 4096},
        {1048575, 0, 0xfffff000u, 0xfffff000ull},
        {1048576, 16, 0xffffffffu, (1048576ull - 16) * 4096},  // no longer fits an int
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pages);
        physmem = c.pages;
        uvmexp.wired = c.wired;
        uint32_t v32 = 0;
        uint64_t v64 = 0;
        size_t len = sizeof v32;
        EXPECT_EQ(sysctl({6, 6}, &v32, &len, nullptr, 0), 0);
        EXPECT_EQ(v32, c.bytes32);
        len = sizeof v64;
        EXPECT_EQ(sysctl({6, 14}, &v64, &len, nullptr, 0), 0);
        EXPECT_EQ(v64, c.bytes64);
        EXPECT_EQ(len, 8u);
    }
    physmem = saved_phys;
    uvmexp.wired = saved_wired;
}

TEST_F(KernNodes, CnmagicReadsAndSetsTheSequence) {
    char saved[128];
    // The sequence is fetched and put back through the console interface, not through the node
    // under test, so the check after the refused write is independent of the node's own read path.
    ASSERT_EQ(cn_get_magic(saved, sizeof saved), 0);
    char buf[128] = {};
    size_t len = sizeof buf;
    allow(1);
    static const char kMagic[] = "+++";
    EXPECT_EQ(sysctl({6, 12}, nullptr, nullptr, kMagic, sizeof kMagic), 0);
    EXPECT_EQ(sysctl({6, 12}, buf, &len, nullptr, 0), 0);
    EXPECT_STREQ(buf, "+++");
    // Three characters and the terminating NUL.
    EXPECT_EQ(len, 4u);
    allow(0);
    static const char kOther[] = "abc";
    EXPECT_EQ(sysctl({6, 12}, nullptr, nullptr, kOther, sizeof kOther), EPERM);
    char now[128];
    ASSERT_EQ(cn_get_magic(now, sizeof now), 0);
    EXPECT_STREQ(now, "+++");
    EXPECT_EQ(cn_set_magic(saved), 0);
}

// ---- The message buffer.

class MsgbufNodes : public KernNodes {
protected:
    void SetUp() override {
        KernNodes::SetUp();
        saved_p_ = msgbufp;
        saved_enabled_ = msgbufenabled;
        saved_mapped_ = msgbufmapped;
        memset(area_, 0, sizeof area_);
        initmsgbuf(area_, sizeof area_);
    }
    void TearDown() override {
        msgbufp = saved_p_;
        msgbufenabled = saved_enabled_;
        msgbufmapped = saved_mapped_;
        KernNodes::TearDown();
    }
    // A ring of 16 bytes whose writer has wrapped: "klmnop" is the oldest
    // text, "abcdefghij" the newest.
    void fill_wrapped() {
        memcpy(msgbufp->msg_bufc, "abcdefghijklmnop", 16);
        // Both positions are 10, so a reader takes bytes 10 to 15 and then wraps to bytes 0 to 9.
        msgbufp->msg_bufx = 10;
        msgbufp->msg_bufr = 10;
    }
    // The header size plus 16 leaves a text area of exactly 16 bytes. The alignment is needed
    // because the header at the front is accessed as a structure.
    alignas(4) char area_[MSGBUF_HDRSIZE + 16];
    struct msgbuf* saved_p_ = nullptr;
    int saved_enabled_ = 0, saved_mapped_ = 0;
};

TEST_F(MsgbufNodes, TextComesOldestFirst) {
    fill_wrapped();
    struct Case {
        size_t room;
        std::string text;
    };
    // A room of 8 takes the six bytes before the wrap and two after it, while a room of 4 ends
    // before the wrap is reached. The start of the text is what remains when the buffer is short.
    const Case kCases[] = {{16, "klmnopabcdefghij"}, {64, "klmnopabcdefghij"}, {8, "klmnopab"}, {4, "klmn"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.room);
        char buf[64] = {};
        size_t len = c.room;
        EXPECT_EQ(sysctl({1, 53}, buf, &len, nullptr, 0), 0);
        EXPECT_EQ(std::string(buf, c.text.size()), c.text);
        // The first byte after the expected text must be untouched, so a short read doesn't spill
        // over.
        EXPECT_EQ(buf[c.text.size()], 0);
        EXPECT_EQ(len, c.room);  // left as the caller gave it
    }
    // Without a buffer the length does get set, to the size of the whole ring.
    size_t len = 0;
    EXPECT_EQ(sysctl({1, 53}, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 16u);
    int size = 0;
    EXPECT_EQ(read_int({1, 31}, &size), 0);
    EXPECT_EQ(size, 16);
}

// A new value is refused whatever the rights; reading stays allowed.
TEST_F(MsgbufNodes, WritingIsRefused) {
    fill_wrapped();
    static const char kText[] = "forged";
    // The refusal must be the same for an ordinary user and for root, and each failed write is
    // followed by checks that the ring's size and oldest text are unchanged.
    for (int root : {0, 1}) {
        allow(root);
        EXPECT_EQ(sysctl({1, 53}, nullptr, nullptr, kText, sizeof kText), EPERM);
        EXPECT_EQ(write_int({1, 31}, 8), EPERM);
        EXPECT_EQ(msgbufp->msg_bufs, 16);
        char buf[16] = {};
        size_t len = sizeof buf;
        EXPECT_EQ(sysctl({1, 53}, buf, &len, nullptr, 0), 0);
        EXPECT_EQ(memcmp(buf, "klmnop", 6), 0);
    }
}

TEST_F(MsgbufNodes, BrokenHeaderDisablesTheBuffer) {
    fill_wrapped();
    // A damaged magic number is noticed by the next read, which fails and turns the whole buffer
    // off.
    msgbufp->msg_magic = 0x12345;
    char buf[16];
    size_t len = sizeof buf;
    EXPECT_EQ(sysctl({1, 53}, buf, &len, nullptr, 0), ENXIO);
    EXPECT_EQ(msgbufenabled, 0);
    // With the magic number put back, a failure of the next read can only come from the cleared
    // enabled flag, not from a second look at the header.
    msgbufp->msg_magic = MSG_MAGIC;
    // Disabled stays disabled.
    EXPECT_EQ(sysctl({1, 31}, buf, &len, nullptr, 0), ENXIO);
}

// ---- The thread listing.

namespace {

// A process of lone threads (each with a spin mutex as its lock), linked
// on the process list and entered in the process table for the test's
// duration.
struct test_proc {
    struct proc p = {};
    std::vector<struct lwp*> lwps;
    kmutex_t lock;
    kmutex_t plock;
    struct pid_table saved_slot = {};
    // Builds the process completely, with its locks and threads, before linking it. From then on
    // walks of the process list and lookups by pid find it, so the object must stay at one address
    // until the destructor has removed it.
    test_proc(int pid, int nthreads) {
        mutex_init(&lock, MUTEX_SPIN, SPL_SCHED);
        mutex_init(&plock, MUTEX_DEFAULT, 0);
        rw_init(&p.p_reflock);
        p.p_lock = &plock;
        p.p_pid = pid;
        p.p_stat = SACTIVE;
        for (int i = 0; i < nthreads; i++) {
            auto* l = new struct lwp();
            l->l_proc = &p;
            l->l_mutex = &lock;
            l->l_cpu = curcpu();
            l->l_stat = LSSLEEP;
            l->l_lid = i + 1;
            // With no inherited priority, the thread's effective priority is its own, so both
            // priority bytes of a record show the same number.
            l->l_priority = 30;
            l->l_inheritedprio = PRI_NONE;
            // A made-up address, 0x1000 for the first thread and 0x2000 for the second, that the
            // record tests look for.
            l->l_addr = reinterpret_cast<void*>(0x1000 * (i + 1));
            lwps.push_back(l);
        }
        // Siblings are linked in a second pass, when all the threads exist, so the list runs in
        // creation order and thread id 1 comes first.
        for (size_t i = 0; i < lwps.size(); i++)
            lwps[i]->l_sibling.le_next = i + 1 < lwps.size() ? lwps[i + 1] : nullptr;
        p.p_lwps = lwps.empty() ? nullptr : lwps[0];
        p.p_list.le_next = allproc_head;
        allproc_head = &p;
        if (pid_table == nullptr) pid_table_setup(nullptr);
        // The slot is picked by the low bits of the pid. With a mask of 31, for example, pid 4001
        // would use slot 1. Whatever the slot held is kept and returned by the destructor.
        struct pid_table* pt = &pid_table[static_cast<u_int>(pid) & pid_tbl_mask];
        saved_slot = *pt;
        pt->pt_slot = reinterpret_cast<uintptr_t>(&p);
        pt->pt_pid = pid;
    }
    // Undoes the constructor: the table slot goes back first, then the process leaves the list,
    // and only then are its threads freed. Freeing them earlier would leave reachable pointers to
    // dead threads.
    ~test_proc() {
        pid_table[static_cast<u_int>(p.p_pid) & pid_tbl_mask] = saved_slot;
        // Walking with a pointer to the link lets the head and the middle of the list be handled
        // by the same assignment.
        for (struct proc** pp = &allproc_head; *pp != nullptr; pp = &(*pp)->p_list.le_next)
            if (*pp == &p) {
                *pp = p.p_list.le_next;
                break;
            }
        for (struct lwp* l : lwps) delete l;
        rw_destroy(&p.p_reflock);
    }
    // The process list, the pid table and the threads hold addresses inside this object, so a copy
    // would share them and unlink or free them twice.
    test_proc(const test_proc&) = delete;
    test_proc& operator=(const test_proc&) = delete;
};

// Records are read by byte offset. Copying the bytes avoids any demand on the alignment of the
// buffer and reads them in the host's byte order.
uint32_t get32(const uint8_t* r, size_t off) {
    uint32_t v;
    memcpy(&v, r + off, sizeof v);
    return v;
}

uint64_t get64(const uint8_t* r, size_t off) {
    uint64_t v;
    memcpy(&v, r + off, sizeof v);
    return v;
}

// Threads on allproc besides the test's own processes.
size_t other_threads() {
    size_t n = 0;
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next)
        for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next) n++;
    return n;
}

}  // namespace

TEST_F(KernNodes, LwpSizeOnlyCountsEveryThreadPlusSlack) {
    // Taken before the two processes exist, so it covers only the threads that were there already.
    const size_t before = other_threads();
    test_proc a(4001, 3), b(4002, 2);
    size_t len = 0;
    // After the node's two numbers the path gives the process (-1 for all), the element size and
    // the greatest number of elements. The size-only answer ignores that last count.
    EXPECT_EQ(sysctl({1, 64, -1, 128, 100}, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, (before + 5) * 128 + 640);
    // One process: its threads only, each at the element size asked for.
    len = 0;
    EXPECT_EQ(sysctl({1, 64, 4001, 64, 100}, nullptr, &len, nullptr, 0), 0);
    // The slack stays at 640 bytes whatever the element size, so three threads at 64 bytes give
    // 832 and not a figure scaled down with the element.
    EXPECT_EQ(len, 3u * 64 + 640);
}

TEST_F(KernNodes, LwpRecordsOfOneProcess) {
    test_proc a(4001, 2);
    // The second thread is used on purpose: its record starts at byte 128, so the test also covers
    // the step from one element to the next.
    struct lwp* t = a.lwps[1];
    t->l_flag = LW_SINTR | LW_SYSTEM | LW_BATCH;
    t->l_prflag = 0x800000 | 0x100;
    t->l_swtime = 11;
    t->l_slptime = 12;
    t->l_priority = 40;
    t->l_stat = LSSLEEP;
    static const int chan = 0;
    t->l_wchan = &chan;
    t->l_wmesg = "longwaitmessage";
    t->l_rtime.sec = 3;
    t->l_rtime.frac = 1ull << 63;  // half a second
    t->l_cpticks = 5;
    t->l_pctcpu = 6;
    char name[] = "worker-thread-with-a-long-name";
    t->l_name = name;
    uint8_t buf[2 * 128];
    // Background bytes of 0xee tell a field the handler wrote as zero from one it skipped.
    memset(buf, 0xee, sizeof buf);
    size_t len = sizeof buf;
    allow(1);  // entitled to kernel addresses
    ASSERT_EQ(sysctl({1, 64, 4001, 128, 2}, buf, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 256u);
    const uint8_t* r = buf + 128;
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(r[i], 0) << i;
    EXPECT_EQ(get64(r, 16), reinterpret_cast<uintptr_t>(t));
    EXPECT_EQ(get64(r, 24), 0x2000u);
    EXPECT_EQ(get32(r, 32), 2u);
    // Of the two bits put in l_prflag, 0x800000 shows up in this word and 0x100 does not.
    EXPECT_EQ(get32(r, 36), 0x4u | 0x80 | 0x200 | 0x800000);
    EXPECT_EQ(get32(r, 40), 11u);
    EXPECT_EQ(get32(r, 44), 12u);
    EXPECT_EQ(get32(r, 48), 0u);  // not on a CPU
    EXPECT_EQ(r[56], 40);
    EXPECT_EQ(r[57], 40);
    EXPECT_EQ(r[58], LSSLEEP);
    // The wait message has eight bytes, directly followed by the next field at 72.
    // "longwaitmessage" is therefore cut to "longwait" with no room for a terminator.
    EXPECT_EQ(memcmp(r + 64, "longwait", 8), 0);
    EXPECT_EQ(get64(r, 72), reinterpret_cast<uintptr_t>(&chan));
    EXPECT_EQ(get64(r, 80), curcpu()->ci_index);
    EXPECT_EQ(get32(r, 88), 3u);
    // The binary fraction 2^63 out of 2^64 is one half, which the record gives as 500000
    // microseconds next to the 3 whole seconds.
    EXPECT_EQ(get32(r, 92), 500000u);
    EXPECT_EQ(get32(r, 96), 5u);
    EXPECT_EQ(get32(r, 100), 6u);
    EXPECT_EQ(get32(r, 104), 4001u);
    // The name field runs from byte 108 to the end of the 128-byte record, 20 bytes in all, so 19
    // characters and a NUL remain of the longer name.
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 108), "worker-thread-with-");
    EXPECT_EQ(get32(buf, 32), 1u);  // the first thread first
}

// Kernel addresses reach only callers entitled to private nodes.
TEST_F(KernNodes, LwpHidesKernelAddressesWithoutThePrivateRight) {
    test_proc a(4001, 1);
    static const int chan = 0;
    a.lwps[0]->l_wchan = &chan;
    a.lwps[0]->l_wmesg = "wait";
    for (int root : {0, 1}) {
        SCOPED_TRACE(root);
        allow(root);
        uint8_t r[128];
        memset(r, 0xee, sizeof r);
        size_t len = sizeof r;
        ASSERT_EQ(sysctl({1, 64, 4001, 128, 1}, r, &len, nullptr, 0), 0);
        // The addresses of the thread, of its l_addr and of its wait channel read as zero for an
        // ordinary user, while the call still succeeds and the other fields are filled in.
        EXPECT_EQ(get64(r, 16), root ? reinterpret_cast<uintptr_t>(a.lwps[0]) : 0u);
        EXPECT_EQ(get64(r, 24), root ? 0x1000u : 0u);
        EXPECT_EQ(get64(r, 72), root ? reinterpret_cast<uintptr_t>(&chan) : 0u);
        EXPECT_EQ(memcmp(r + 64, "wait", 4), 0);  // the message is no address
        EXPECT_EQ(get32(r, 32), 1u);
    }
}

TEST_F(KernNodes, LwpErrors) {
    test_proc a(4001, 3);
    uint8_t buf[3 * 128];
    struct Case {
        std::vector<int> path;
        size_t room;
        bool with_new;
        int error;
        size_t len;  // when no error other than ENOMEM
    };
    // Both the buffer and the requested count limit the result. In 200 bytes one record of 128
    // fits and the remaining 72 bytes are left unused. A count of 2 stops at 256 bytes although
    // there is room for three. Either way the call reports ENOMEM with the length actually
    // delivered. An element size of 100 cuts each record short and gives 300 bytes.
    const Case kCases[] = {
        {{1, 64, 4001, 128, 3}, sizeof buf, false, 0, 384},
        {{1, 64, 4001, 128, 3}, 200, false, ENOMEM, 128},  // room for one
        {{1, 64, 4001, 128, 2}, sizeof buf, false, ENOMEM, 256},  // two asked for
        {{1, 64, 4001, 100, 3}, sizeof buf, false, 0, 300},  // shorter elements
        {{1, 64, 4999, 128, 3}, sizeof buf, false, ESRCH, 0},
        {{1, 64, 4001, 128}, sizeof buf, false, EINVAL, 0},
        {{1, 64, 4001, 128, 3, 0}, sizeof buf, false, EINVAL, 0},
        {{1, 64, 4001, 128, 3}, sizeof buf, true, EINVAL, 0},
        {{1, 64, 4001, 0, 3}, sizeof buf, false, EINVAL, 0},
        {{1, 64, 4001, -128, 3}, sizeof buf, false, EINVAL, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.path.size() << " elements, size " << c.path[3] << ", room " << c.room);
        size_t len = c.room;
        int nv = 1;
        EXPECT_EQ(sysctl(c.path, buf, &len, c.with_new ? &nv : nullptr, c.with_new ? sizeof nv : 0), c.error);
        // ENOMEM is checked together with success because a partial listing still sets a
        // meaningful length. The other errors make no promise about it here.
        if (c.error == 0 || c.error == ENOMEM) {
            EXPECT_EQ(len, c.len);
        }
    }
    // A process whose reference lock is held for writing is not there.
    rw_enter(&a.p.p_reflock, RW_WRITER);
    size_t len = sizeof buf;
    EXPECT_EQ(sysctl({1, 64, 4001, 128, 3}, buf, &len, nullptr, 0), ESRCH);
    len = 0;
    EXPECT_EQ(sysctl({1, 64, -1, 128, 3}, nullptr, &len, nullptr, 0), 0);
    // The locked process is still on allproc, so other_threads counts its three threads and they
    // must be taken off again. With one thread elsewhere that is 4 * 128 - 384 + 640 = 768.
    EXPECT_EQ(len, other_threads() * 128 - 3 * 128 + 640);
    rw_exit(&a.p.p_reflock);
}

// ---- The emulation overlay of a query.

TEST_F(KernNodes, QueryReportsTheOverlaysLeaves) {
    // Native: kern.sysctltest {1: int "native", 2: node "dir"}.
    constexpr int kDir = 778;
    struct sysctllog* log = nullptr;
    int native = 1, other = 2;
    ASSERT_EQ(sysctl_createv(&log, 0, nullptr, nullptr, 0, SYSCTL_T_NODE, "ovtest", nullptr, nullptr, 0, nullptr, 0,
                             kDir, SYSCTL_PATH_END),
              0);
    ASSERT_EQ(sysctl_createv(&log, 0, nullptr, nullptr, 0, SYSCTL_T_INT, "native", nullptr, nullptr, 0, &native,
                             sizeof native, kDir, 1, SYSCTL_PATH_END),
              0);
    ASSERT_EQ(sysctl_createv(&log, 0, nullptr, nullptr, 0, SYSCTL_T_NODE, "dir", nullptr, nullptr, 0, nullptr, 0,
                             kDir, 2, SYSCTL_PATH_END),
              0);
    ASSERT_EQ(sysctl_createv(&log, 0, nullptr, nullptr, 0, SYSCTL_T_INT, "third", nullptr, nullptr, 0, &other,
                             sizeof other, kDir, 3, SYSCTL_PATH_END),
              0);
    // Overlay: the same path, a leaf 1 and an interior 2 (not reported),
    // and a leaf 9 the native tree does not have (not reported either).
    struct sysctlnode oroot = {};
    oroot.sysctl_flags = SYSCTL_VERSION | SYSCTL_T_NODE | SYSCTL_F_READWRITE | SYSCTL_F_ROOT;
    oroot.sysctl_size = sizeof oroot;
    const struct sysctlnode* orootp = &oroot;
    struct sysctllog* olog = nullptr;
    int emulated = 3;
    ASSERT_EQ(sysctl_createv(&olog, 0, &orootp, nullptr, 0, SYSCTL_T_NODE, "ovtest", nullptr, nullptr, 0, nullptr,
                             0, kDir, SYSCTL_PATH_END),
              0);
    ASSERT_EQ(sysctl_createv(&olog, 0, &orootp, nullptr, 0, SYSCTL_T_INT, "emulated", nullptr, nullptr, 0, &emulated,
                             sizeof emulated, kDir, 1, SYSCTL_PATH_END),
              0);
    ASSERT_EQ(sysctl_createv(&olog, 0, &orootp, nullptr, 0, SYSCTL_T_NODE, "odir", nullptr, nullptr, 0, nullptr, 0,
                             kDir, 2, SYSCTL_PATH_END),
              0);
    ASSERT_EQ(sysctl_createv(&olog, 0, &orootp, nullptr, 0, SYSCTL_T_INT, "extra", nullptr, nullptr, 0, &emulated,
                             sizeof emulated, kDir, 9, SYSCTL_PATH_END),
              0);
    struct emul em = {};
    em.e_name = "test";
    // The process finds the overlay through its emulation record, so nothing changes for queries
    // until p_emul is pointed at this one.
    em.e_sysctlovly = &oroot;
    struct proc* p = curlwp->l_proc;
    ASSERT_NE(p, nullptr);
    struct emul* saved = p->p_emul;

    // Joins the names a query returns, in order, so that one string comparison checks both which
    // children are listed and their sequence.
    auto names = [&]() {
        struct sysctlnode q = {};
        q.sysctl_flags = SYSCTL_VERSION;
        struct sysctlnode kids[8];
        size_t len = sizeof kids;
        std::string s;
        if (sysctl({kDir, SYSCTL_OP_QUERY}, kids, &len, &q, sizeof q) != 0) return std::string("error");
        for (size_t i = 0; i < len / sizeof kids[0]; i++) s += std::string(kids[i].sysctl_name) + " ";
        return s;
    };
    EXPECT_EQ(names(), "native dir third ");
    p->p_emul = &em;
    // Only child 1 is replaced. Child 2 keeps its native name because the overlay's node there is
    // interior, child 3 has no counterpart, and the overlay's 9 adds nothing.
    EXPECT_EQ(names(), "emulated dir third ");
    // An emulation without an overlay sees the native tree.
    em.e_sysctlovly = nullptr;
    EXPECT_EQ(names(), "native dir third ");
    // em and oroot are locals, so the process must stop pointing at them before the trees are
    // taken down and the function returns.
    p->p_emul = saved;

    // The logged overlay nodes are removed before the storage of their root is freed, and the
    // native nodes go last.
    sysctl_teardown(&olog);
    sysctl_free(&oroot);
    sysctl_teardown(&log);
}

// ---- The nodes over other subsystems' variables.

namespace {

using sysctl_test::child_number;

// The path of a dynamic node, found by names below kern.
std::vector<int> kern_path(std::initializer_list<const char*> names) {
    std::vector<int> path = {1};
    for (const char* n : names) path.push_back(child_number(path, n));
    return path;
}

int write_string(std::vector<int> name, const char* text) {
    // The terminating NUL is sent as well, so an empty name is a write of one byte and not a write
    // of nothing.
    return sysctl(name, nullptr, nullptr, text, strlen(text) + 1);
}

std::string read_string(std::vector<int> name) {
    // Larger than the 1024-byte patterns, so the longest of them fits.
    char buf[1100] = {};
    size_t len = sizeof buf;
    if (sysctl(name, buf, &len, nullptr, 0) != 0) return "error";
    return std::string(buf);
}

// The device number of block major 4 with minor m split into its two
// fields.
uint64_t disk_dev(uint32_t m) { return (4u << 8) | (m & 0xff) | (static_cast<uint64_t>(m & ~0xffu) << 12); }

}  // namespace

// kern.coredump.setid.* and kern.posix.semmax: numbers chosen at creation
// below nodes that are themselves made that way.
TEST_F(KernNodes, SetidCoreAndPosixNodes) {
    struct Case {
        std::initializer_list<const char*> names;
        uint32_t type;
        int value;          // for the int nodes
        const char* text;   // for the path
    };
    const Case kCases[] = {
        {{"coredump", "setid", "dump"}, SYSCTL_T_INT, 0, nullptr},
        {{"coredump", "setid", "path"}, SYSCTL_T_STRING, 0, "/var/crash/%n.core"},
        {{"coredump", "setid", "owner"}, SYSCTL_T_INT, 0, nullptr},
        {{"coredump", "setid", "group"}, SYSCTL_T_INT, 0, nullptr},
        {{"coredump", "setid", "mode"}, SYSCTL_T_INT, 0600, nullptr},
        {{"posix", "semmax"}, SYSCTL_T_INT, 128, nullptr},
    };
    for (const Case& c : kCases) {
        const std::vector<int> path = kern_path(c.names);
        SCOPED_TRACE(::testing::Message() << "leaf " << *(c.names.end() - 1));
        // Starts at 1 because path[0] is kern itself. Interior nodes are checked along with the
        // leaf, since their numbers are assigned at creation too.
        for (size_t i = 1; i < path.size(); i++) EXPECT_GT(path[i], 1024);
        struct sysctlnode rec;
        ASSERT_TRUE(query_record(path, &rec));
        EXPECT_EQ(SYSCTL_TYPE(rec.sysctl_flags), c.type);
        EXPECT_NE(rec.sysctl_flags & SYSCTL_F_READWRITE, 0u);
        EXPECT_NE(rec.sysctl_flags & SYSCTL_F_PERMANENT, 0u);
        if (c.text != nullptr) {
            EXPECT_EQ(read_string(path), c.text);
            EXPECT_EQ(rec.sysctl_size, 1024u);
        } else {
            int v = -1;
            EXPECT_EQ(read_int(path, &v), 0);
            EXPECT_EQ(v, c.value);
        }
    }
    struct sysctlnode rec;
    ASSERT_TRUE(query_record(kern_path({"coredump", "setid"}), &rec));
    EXPECT_EQ(SYSCTL_TYPE(rec.sysctl_flags), static_cast<uint32_t>(SYSCTL_T_NODE));
}

// Plain variables: each write needs the modify right, and lands.
TEST_F(KernNodes, VariableNodesAreWrittenWithTheRight) {
    struct Case {
        std::vector<int> path;
        int* var;
        int value;
    };
    const Case kCases[] = {
        {{1, 7}, &maxfiles, 4000},
        {{1, 46}, &kern_logsigexit, 1},
        {kern_path({"posix", "semmax"}), &ksem_max, 64},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "node 1." << c.path[1]);
        // The value is read from the variable and not through the node, so the test proves that
        // the write reached the kernel's own storage.
        const int before = *c.var;
        allow(0);
        EXPECT_EQ(write_int(c.path, c.value), EPERM);
        EXPECT_EQ(*c.var, before);
        allow(1);
        EXPECT_EQ(write_int(c.path, c.value), 0);
        EXPECT_EQ(*c.var, c.value);
    }
}

// The set-id core settings need the set-id core right besides the modify
// right.
TEST_F(KernNodes, SetidCoreWritesNeedTheirOwnRight) {
    struct Case {
        const char* name;
        int* var;
        int value;
    };
    const Case kCases[] = {
        {"dump", &security_setidcore_dump, 1},
        {"owner", &security_setidcore_owner, 1001},
        {"group", &security_setidcore_group, 5},
        {"mode", &security_setidcore_mode, 0640},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> path = kern_path({"coredump", "setid", c.name});
        const int before = *c.var;
        allow(0);
        EXPECT_EQ(write_int(path, c.value), EPERM);
        allow(1);
        // The caller is root now, so the modify right is granted and the remaining EPERM can come
        // only from the refused set-id action. The last step lifts that refusal and the same write
        // goes through.
        refuse(KAUTH_SYSTEM_SETIDCORE);
        EXPECT_EQ(write_int(path, c.value), EPERM);
        EXPECT_EQ(*c.var, before);
        int v = -1;
        EXPECT_EQ(read_int(path, &v), 0);  // reading needs no right
        EXPECT_EQ(v, before);
        refuse(-1);
        EXPECT_EQ(write_int(path, c.value), 0);
        EXPECT_EQ(*c.var, c.value);
    }
}

// The two name patterns: an empty name is refused and the old one kept;
// the set-id path asks for its right first.
TEST_F(KernNodes, CoreNamePatterns) {
    struct Case {
        bool setid;
        const char* text;
        int refuse;  // action refused, -1 none
        int error;
    };
    // The pair of empty set-id names fixes the order of the checks: with the right the answer is
    // EINVAL, without it EPERM, so the name is not judged for a caller who may not set it. The
    // default pattern ignores that right altogether.
    const Case kCases[] = {
        {false, "", -1, EINVAL},
        {false, "core.%p", -1, 0},
        {false, "other", KAUTH_SYSTEM_SETIDCORE, 0},  // not a set-id setting
        {true, "", -1, EINVAL},
        {true, "", KAUTH_SYSTEM_SETIDCORE, EPERM},  // the right before the name
        {true, "/tmp/%n", KAUTH_SYSTEM_SETIDCORE, EPERM},
        {true, "/tmp/%n", -1, 0},
    };
    const std::vector<int> setid_path = kern_path({"coredump", "setid", "path"});
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << (c.setid ? "setid " : "default ") << '"' << c.text << "\" refusing "
                                          << c.refuse);
        char* var = c.setid ? security_setidcore_path : defcorename;
        const std::vector<int> path = c.setid ? setid_path : std::vector<int>{1, 45};
        // The size is spelled out because var is a pointer, and sizeof would give the pointer's
        // size and not the array's. Starting from "old.%n" makes a refused write visible as an
        // unchanged name.
        strlcpy(var, "old.%n", 1024);
        allow(1);
        refuse(c.refuse);
        EXPECT_EQ(write_string(path, c.text), c.error);
        EXPECT_STREQ(var, c.error == 0 ? c.text : "old.%n");
        EXPECT_EQ(read_string(path), var);
    }
    // Without the modify right nothing is written.
    allow(0);
    // No listener is active here, so the failure is due to the missing modify right alone.
    refuse(-1);
    strlcpy(defcorename, "old.%n", sizeof defcorename);
    EXPECT_EQ(write_string({1, 45}, "x"), EPERM);
    EXPECT_STREQ(defcorename, "old.%n");
}

// The largest pattern fits whole; one byte more does not.
TEST_F(KernNodes, CoreNameFillsTheBuffer) {
    allow(1);
    // 1023 characters and the NUL fill the 1024-byte buffer exactly. The 1024-character string has
    // no room for its NUL and must leave the earlier name whole.
    std::string longest(1023, 'c');
    EXPECT_EQ(write_string({1, 45}, longest.c_str()), 0);
    EXPECT_EQ(std::string(defcorename), longest);
    std::string too_long(1024, 'd');
    EXPECT_NE(write_string({1, 45}, too_long.c_str()), 0);
    EXPECT_EQ(std::string(defcorename), longest);
}

TEST_F(KernNodes, MaxvnodesIsBoundedAndDrained) {
    allow(1);
    vntblinit();
    // The name cache is re-sized too: its tables are new, so what it held
    // is no longer found (a negative entry needs only a directory's
    // address and list head, not a counted vnode).
    static struct vnode dir_node;
    struct vnode* dir = &dir_node;
    // A return of 1 means the cache knew the answer, here that the name does not exist. The entry
    // is negative, so the vnode pointer isn't looked at.
    auto cached = [&] {
        struct vnode* vp = nullptr;
        return cache_lookup(dir, "gone", 4, NL_OP_LOOKUP, NL_MAKE_ENTRY, nullptr, &vp) == 1;
    };
    // The file-system types are told of a new limit.
    static int reinits;
    // Static because it stays attached after the test ends. The callback can be a plain function
    // pointer since reinits is static as well and needs no capture.
    static struct vfsops counting = [] {
        struct vfsops v{};
        v.vfs_name = "maxvnodesfs";
        v.vfs_reinit = [] { reinits++; };
        return v;
    }();
    // On a repeated run in the same process the type is already attached and must not be attached
    // again. A successful lookup takes a reference, which the else branch gives back.
    if (vfs_getopsbyname(counting.vfs_name) == nullptr)
        ASSERT_EQ(vfs_attach(&counting), 0);
    else
        vfs_delref(&counting);
    physmem = 1000;  // 750 pages of vnodes at 2048 bytes: 1500
    struct Case {
        int value;
        int in_use;  // vnodes held, which no drain can take
        int error;
        int result;  // desiredvnodes after
        bool reinit;
    };
    // Values below 1 are refused and values above 1500 are cut to 1500 without an error. With 101
    // vnodes held, a limit of 100 can't be reached and the old 700 stays, while exactly 100 held
    // is enough. The file systems are told and the name cache is rebuilt only when the new limit
    // is accepted.
    const Case kCases[] = {
        {0, 0, EINVAL, 700, false},
        {-5, 0, EINVAL, 700, false},
        {1, 0, 0, 1, true},
        {1500, 0, 0, 1500, true},
        {1501, 0, 0, 1500, true},  // capped
        {0x7fffffff, 0, 0, 1500, true},
        {100, 101, EBUSY, 700, false},  // the old limit is kept
        {100, 100, 0, 100, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.value << " with " << c.in_use << " vnodes in use");
        desiredvnodes = 700;
        std::vector<struct vnode*> held;
        // These vnodes are in use, so draining can't reclaim them and the case controls exactly
        // how far the count can fall.
        for (int i = 0; i < c.in_use; i++) held.push_back(vnalloc(nullptr));
        const int vfs_before = reinits;
        cache_enter(dir, nullptr, "gone", 4, NL_MAKE_ENTRY);
        ASSERT_TRUE(cached());
        EXPECT_EQ(write_int({1, 5}, c.value), c.error);
        EXPECT_EQ(desiredvnodes, c.result);
        EXPECT_EQ(reinits - vfs_before, c.reinit ? 1 : 0);
        // The entry put in before the write must be gone if the cache was re-sized and still there
        // if the write failed.
        EXPECT_EQ(cached(), !c.reinit);
        cache_purge(dir);
        int v = 0;
        EXPECT_EQ(read_int({1, 5}, &v), 0);
        EXPECT_EQ(v, c.result);
        for (struct vnode* vp : held) {
            // The use count is cleared by hand so that the vnode can be freed directly, without
            // the usual release path.
            vp->v_usecount = 0;
            vnfree(vp);
        }
    }
}

TEST(CalcCacheSize, PercentOfMemoryBoundedByTheArena) {
    // This test has no fixture behind it, so it saves and restores physmem on its own.
    const int saved = physmem;
    struct Case {
        int pages;
        uint64_t va;
        int pct, va_pct;
        uint64_t bytes;
    };
    // The result is the smaller of two shares. For 1000 pages, 75 % of memory is 3072000 bytes: a
    // 1 MiB arena limits that to 786432, whereas 75 % of 8 MiB is 6291456 and doesn't bind. The
    // memory share is cut to whole pages, so 10 % of 999 pages is 99.
    const Case kCases[] = {
        {1000, 0, 75, 75, 750ull * 4096},             // no arena: memory only
        {1000, 1ull << 20, 75, 75, 786432},          // 75 % of a 1 MiB arena
        {1000, 8ull << 20, 75, 75, 750ull * 4096},   // the arena is larger
        {999, 0, 10, 60, 99ull * 4096},               // whole pages
        {0x7fffffff, 0, 100, 60, 0x7fffffffull * 4096},  // no 32-bit overflow of the product
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pages);
        physmem = c.pages;
        EXPECT_EQ(calc_cache_size(c.va, c.pct, c.va_pct), c.bytes);
    }
    physmem = saved;
}

TEST_F(KernNodes, RootPartitionFromTheMinorNumber) {
    const uint64_t saved = rootdev;
    struct Case {
        uint64_t dev;
        int partition;
    };
    // The partition is the low three bits of the minor, plus 8 when bit 0x80000 is set. Minor 29
    // is 8 * 3 + 5 and gives 5, while 0x80000 + 17 gives 1 + 8 = 9. With all bits set the sum is 7
    // + 8 = 15.
    const Case kCases[] = {
        {NODEV, 15},
        {disk_dev(0), 0},
        {disk_dev(8 * 3 + 5), 5},                  // unit 3, partition f
        {disk_dev(8 * 2 + 1 + 0x80000), 9},        // past the eighth partition
        {disk_dev(8 * 40 + 7 + 0x80000), 15},  // unit 40: the minor is wider than 8 bits
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.dev);
        rootdev = c.dev;
        int v = -1;
        EXPECT_EQ(read_int({1, 74}, &v), 0);
        EXPECT_EQ(v, c.partition);
    }
    rootdev = saved;
}

TEST_F(KernNodes, RootDeviceName) {
    device_t saved = root_device;
    root_device = nullptr;
    char buf[32];
    // Filled with 'x' so that the NUL of the empty name is seen to have been written.
    memset(buf, 'x', sizeof buf);
    size_t len = sizeof buf;
    EXPECT_EQ(sysctl({1, 30}, buf, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 1u);  // none chosen yet: empty
    EXPECT_EQ(buf[0], '\0');
    // Static so that the device outlives any use of root_device during the test.
    static struct device dv = {};
    strlcpy(dv.dv_xname, "wd0", sizeof dv.dv_xname);
    root_device = &dv;
    len = sizeof buf;
    EXPECT_EQ(sysctl({1, 30}, buf, &len, nullptr, 0), 0);
    EXPECT_STREQ(buf, "wd0");
    EXPECT_EQ(len, 4u);
    len = 2;
    EXPECT_EQ(sysctl({1, 30}, buf, &len, nullptr, 0), ENOMEM);
    // On a short buffer the length reports the full four bytes needed for "wd0" and its NUL, so a
    // caller can retry with the right size.
    EXPECT_EQ(len, 4u);
    root_device = saved;
}

TEST_F(KernNodes, BoottimeIsTheLiveRecord) {
    const struct timespec saved = boottime;
    // Set directly in the kernel variable, so the read shows the record as it is now.
    boottime.tv_sec = 1234567890;
    boottime.tv_nsec = 500;
    struct timespec ts = {};
    size_t len = sizeof ts;
    ASSERT_EQ(sysctl({1, 83}, &ts, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(ts.tv_sec, 1234567890);
    EXPECT_EQ(ts.tv_nsec, 500);
    allow(1);
    EXPECT_EQ(sysctl({1, 83}, nullptr, nullptr, &ts, sizeof ts), EPERM);
    boottime = saved;
}

// A new offset moves the system time by the difference, so that the
// clock chip, read with the offset, still tells the same time.
TEST_F(KernNodes, RtcOffsetMovesTheTime) {
    struct Case {
        int from, to;
        int refuse;  // the time request refused, -1 none
        int error;
    };
    // The offsets are minutes, so going from 0 to 60 moves the clock forward by 3600 seconds and
    // from 60 to -30 moves it back by 5400. The two refusals hit different requests of the same
    // action, and either one must leave both the offset and the time alone.
    const Case kCases[] = {
        {0, 60, -1, 0},
        {60, -30, -1, 0},
        {15, 15, -1, 0},                                     // unchanged: the time stays
        {0, 60, KAUTH_REQ_SYSTEM_TIME_RTCOFFSET, EPERM},     // the offset right
        {0, 60, KAUTH_REQ_SYSTEM_TIME_SYSTEM, EPERM},        // the time cannot be set: the offset stays
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.from << " to " << c.to);
        rtc_offset = c.from;
        allow(1);
        refuse(c.refuse != -1 ? KAUTH_SYSTEM_TIME : -1, c.refuse);
        struct timespec before, after;
        nanotime(&before);
        const struct timespec boot_before = boottime;
        EXPECT_EQ(write_int({1, 29}, c.to), c.error);
        nanotime(&after);
        // A refused change expects no movement at all.
        const int moved = c.error == 0 ? (c.to - c.from) * 60 : 0;
        EXPECT_EQ(rtc_offset, c.error == 0 ? c.to : c.from);
        const int64_t delta = after.tv_sec - before.tv_sec;
        EXPECT_GE(delta, moved);
        // Whole seconds are compared, and the clock may tick over between the two readings, so one
        // second more is allowed.
        EXPECT_LE(delta, moved + 1);
        // Boot time moves with the time (by what the clock read meanwhile less).
        const int64_t boot_moved = (boottime.tv_sec - boot_before.tv_sec) * 1000000000LL +
                                   (boottime.tv_nsec - boot_before.tv_nsec);
        // Compared in nanoseconds with a tolerance of a tenth of a second, for the time that
        // passes while the write is carried out.
        EXPECT_NEAR(static_cast<double>(boot_moved), moved * 1e9, 1e8);
        refuse(-1);
        // Restore the time the case moved.
        if (moved != 0) {
            // The fixture restores rtc_offset but not the clock, so the shift is taken back here.
            // Reading the time anew keeps what has elapsed since. The listener was dropped just
            // before, so it can't interfere.
            struct timespec back;
            nanotime(&back);
            back.tv_sec -= moved;
            ASSERT_EQ(settime(nullptr, &back), 0);
        }
    }
}

// kern.maxptys is read-only; its handler applies a value only when the
// terminals take it exactly.
TEST_F(KernNodes, MaxptysReadsTheTerminalsLimit) {
    const int limit = pty_maxptys(0, false);
    int v = -1;
    EXPECT_EQ(read_int({1, 55}, &v), 0);
    EXPECT_EQ(v, limit);
    allow(1);
    EXPECT_EQ(write_int({1, 55}, limit + 1), EPERM);
    EXPECT_EQ(pty_maxptys(0, false), limit);

    // The handler on a writable copy of the node.
    const int path[] = {1, 55};
    const struct sysctlnode* rnode = nullptr;
    sysctl_lock(false);
    ASSERT_EQ(sysctl_locate(curlwp, path, 2, &rnode, nullptr), 0);
    struct sysctlnode node = *rnode;
    sysctl_unlock();
    node.sysctl_flags |= SYSCTL_F_READWRITE;
    struct Case {
        int value;
        int error;
        int limit;
    };
    // Not above the 992 pairs the built-in names cover, not below the
    // table; 0 is refused, not taken.
    const Case kCases[] = {{limit - 8, 0, limit - 8}, {-1, EINVAL, limit - 8}, {0, EINVAL, limit - 8},
                           {limit + 8, EINVAL, limit - 8}, {limit, 0, limit}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        int nv = c.value;
        // The handler is called without the system call around it, so the test takes the tree lock
        // as writer itself.
        sysctl_lock(true);
        EXPECT_EQ(node.sysctl_func(nullptr, 0, nullptr, nullptr, &nv, sizeof nv, path, curlwp, &node), c.error);
        sysctl_unlock();
        EXPECT_EQ(pty_maxptys(0, false), c.limit);
    }
}

namespace {

// The description of child num under path, or "?" when there is none.
std::string description(std::vector<int> path, int num) {
    path.push_back(SYSCTL_OP_DESCRIBE);
    // One listing carries the descriptions of all the children, hence the large buffer, kept
    // static to stay off the stack.
    static char buf[32768];
    size_t len = sizeof buf;
    if (sysctl(path, buf, &len, nullptr, 0) != 0) return "error";
    for (size_t off = 0; off < len;) {
        const auto* d = reinterpret_cast<const struct sysctldesc*>(buf + off);
        if (d->descr_num == num) return std::string(d->descr_str);
        // Records vary in length with their text, so the walk advances by the size computed from
        // each record's own length and can't index them as an array.
        off += SYSCTL_DESC_RECSIZE(d->descr_len);
    }
    return "?";
}

}  // namespace

TEST_F(KernNodes, NodesOverOtherSubsystemsAreDescribed) {
    struct Case {
        std::vector<int> parent;
        int num;
        const char* text;
    };
    const std::vector<int> setid = kern_path({"coredump", "setid"});
    const std::vector<int> posix = kern_path({"posix"});
    // Child numbers chosen at creation are taken from looked-up paths: index 1 is the node below
    // kern, 2 the one below that, and 3 a leaf under coredump.setid. The parent path passed with a
    // number must be the one that number was found under.
    const Case kCases[] = {
        {{1}, 5, "Maximum number of vnodes"},
        {{1}, 7, "Maximum number of open files"},
        {{1}, 13, "System vnode table"},
        {{1}, 83, "System boot time"},
        {{1}, 29, "Offset of real time clock from UTC in minutes"},
        {{1}, 30, "Name of the root device"},
        {{1}, 45, "Default core file name"},
        {{1}, 46, "Log process exit when caused by signals"},
        {{1}, 55, "Maximum number of pseudo-ttys"},
        {{1}, 74, "Root partition on the root device"},
        {{1}, kern_path({"coredump"})[1], "Coredump settings."},
        {{1}, posix[1], "POSIX options"},
        {{1, setid[1]}, setid[2], "Set-id processes' coredump settings."},
        {setid, kern_path({"coredump", "setid", "dump"})[3], "Allow set-id processes to dump core."},
        {setid, kern_path({"coredump", "setid", "path"})[3], "Path pattern for set-id coredumps."},
        {setid, kern_path({"coredump", "setid", "owner"})[3], "Owner id for set-id processes' cores."},
        {setid, kern_path({"coredump", "setid", "group"})[3], "Group id for set-id processes' cores."},
        {setid, kern_path({"coredump", "setid", "mode"})[3], "Mode for set-id processes' cores."},
        {posix, kern_path({"posix", "semmax"})[2], "Maximal number of semaphores"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(description(c.parent, c.num), c.text);
    }
}
