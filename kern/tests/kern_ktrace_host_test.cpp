// The trace writer on the host: headers converted to their version byte
// for byte, batches of at most 64 segments, short writes continued, and a
// write error that stops tracing (silently for EPIPE).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/kern_proc_internal.h"
#include "kern/tests/ktrace_host_support.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

using ktrace_host::memfile;
using ktrace_host::target;

// Builds the value from the highest byte down, so the bytes 03 00 00 00 read as 3. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended. There is no bounds check:
// callers make sure that off + 4 lies within s.
uint32_t le32(const std::string& s, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + static_cast<size_t>(i)]);
    return v;
}
uint64_t le64(const std::string& s, size_t off) {
    // The high word must be widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return le32(s, off) | static_cast<uint64_t>(le32(s, off + 4)) << 32;
}

// Makes tp the process behind curlwp for the length of a test, so the pid, command name and lwp id
// in the written headers are known values.
class KtraceWriter : public ::testing::Test {
protected:
    void SetUp() override {
        ktrace_host::tracing_up();
        if (pid_table == nullptr) pid_table_setup(nullptr);  // proc_lock, for ktrderefall
        tp.p_pid = 0x1234;
        // Exactly 16 characters, which fills bytes 12 to 27 of the header and leaves the first NUL
        // at byte 28.
        strlcpy(tp.p_comm, "sixteen-chars-ab", sizeof tp.p_comm);
        saved_proc = curlwp->l_proc;
        saved_lid = curlwp->l_lid;
        curlwp->l_proc = &tp;
        curlwp->l_lid = 7;
        (void)host::console_take();
    }
    void TearDown() override {
        // tp is a member of the fixture, so curlwp must stop pointing at it before the fixture is
        // destroyed.
        curlwp->l_proc = saved_proc;
        curlwp->l_lid = saved_lid;
        curlwp->l_pflag &= ~LP_KTRACTIVE;
    }
    // A record of version vers with a payload of len bytes (byte i = i + seed)
    // and a fixed time, as ktealloc makes it.
    struct ktrace_entry* record(int vers, size_t len, int seed = 0) {
        // The version reaches the record only through the process's trace flags, so they are set
        // before ktealloc is called. The assignment replaces whatever flags an earlier call left.
        tp.p_traceflag = vers << KTRFAC_VER_SHIFT;
        struct ktrace_entry* kte;
        void* buf;
        EXPECT_EQ(ktealloc(&kte, &buf, curlwp, KTR_USER, len), 0);
        // Tests make up to 70 records in a row on this one lwp; clearing the flag after each gives
        // the next ktealloc the same starting state.
        curlwp->l_pflag &= ~LP_KTRACTIVE;
        // The sum is cut to a byte, so it wraps at 256. Seed 0x40 with length 3 gives 40 41 42,
        // and a seed equal to the record's index makes the first payload byte identify the record.
        for (size_t i = 0; i < len; ++i) static_cast<unsigned char*>(buf)[i] = static_cast<unsigned char>(i + seed);
        // Wider than 32 bits on purpose: a version 2 header keeps all of it, while versions 0 and
        // 1 keep the low half, 0x22334455.
        kte->kte_kth.ktr_sec = 0x1122334455LL;
        kte->kte_kth.ktr_nsec = 123456789;
        return kte;
    }
    static struct ktrace_entry* chain(const std::vector<struct ktrace_entry*>& v) {
        // Written as i + 1 < size because size() - 1 would wrap around for an empty vector. The
        // last record keeps the kte_next it was made with.
        for (size_t i = 0; i + 1 < v.size(); ++i) v[i]->kte_next = v[i + 1];
        return v.empty() ? nullptr : v[0];
    }
    struct proc tp {};
    struct proc* saved_proc = nullptr;
    int saved_lid = 0;
};

TEST_F(KtraceWriter, HeadersAreWrittenInTheirVersion) {
    struct field {
        size_t off;
        int width;  // 4 or 8
        uint64_t value;
    };
    struct version_case {
        int vers;
        size_t header_len;
        std::vector<field> fields;
    };
    // Offset 0 is the payload length, and the word at 4 has the record type in its low half and
    // the version in its high half. Version 2 has 64-bit seconds at 32 and the lwp id, 7, at 48.
    // Version 1 has 32-bit seconds and the lwp id at 40. Version 0 stores microseconds, so
    // 123456789 ns becomes 123456, and has 0 at 40.
    const version_case cases[] = {
        {2, 56, {{0, 4, 3}, {4, 4, KTR_USER | 2u << 16}, {8, 4, 0x1234}, {32, 8, 0x1122334455ULL},
                 {40, 4, 123456789}, {44, 4, 0}, {48, 4, 7}, {52, 4, 0}}},
        {1, 44, {{0, 4, 3}, {4, 4, KTR_USER | 1u << 16}, {8, 4, 0x1234}, {32, 4, 0x22334455}, {36, 4, 123456789},
                 {40, 4, 7}}},
        {0, 44, {{0, 4, 3}, {4, 4, KTR_USER}, {8, 4, 0x1234}, {32, 4, 0x22334455}, {36, 4, 123456}, {40, 4, 0}}},
    };
    for (const auto& c : cases) {
        memfile m;
        target t(&m);
        ktrwrite(&t.ktd, record(c.vers, 3, 0x40));
        // Fatal on mismatch, since the reads below index into the data without checking its
        // length.
        ASSERT_EQ(m.data.size(), c.header_len + 3) << "version " << c.vers;
        for (const auto& f : c.fields) {
            const uint64_t got = f.width == 8 ? le64(m.data, f.off) : le32(m.data, f.off);
            EXPECT_EQ(got, f.value) << "version " << c.vers << " offset " << f.off;
        }
        // The command name: 16 characters and NULs to byte 31.
        EXPECT_EQ(m.data.substr(12, 16), "sixteen-chars-ab") << "version " << c.vers;
        // Built by count, because a literal of NULs would convert to an empty string.
        EXPECT_EQ(m.data.substr(28, 4), std::string(4, '\0')) << "version " << c.vers;
        EXPECT_EQ(m.data.substr(c.header_len), "\x40\x41\x42") << "version " << c.vers;
    }
}

// After an exec to a shorter name p_comm still holds the old name's tail
// behind the NUL; the header carries the name and NULs only.
TEST_F(KtraceWriter, TheCommandNameIsNulPadded) {
    // memcpy rather than a string copy, which would stop at the first NUL and lose the "_self"
    // tail. The 16 bytes are the 15 written in the literal and its terminator.
    memcpy(tp.p_comm, "hello\0_self\0\0\0\0", 16);
    memfile m;
    target t(&m);
    ktrwrite(&t.ktd, record(2, 0));
    ASSERT_EQ(m.data.size(), 56u);
    EXPECT_EQ(m.data.substr(12, 20), std::string("hello") + std::string(15, '\0'));
}

TEST_F(KtraceWriter, BatchesHoldAtMost64Segments) {
    struct batch_case {
        const char* name;
        std::vector<size_t> payloads;  // one record per entry
        // A record takes one segment for its header and one more if it has a payload. A batch is
        // closed once fewer than two slots are free, so 40 records with payloads split 64 + 16,
        // but 70 bare headers split 63 + 7.
        std::vector<int> segments;     // per write call
    };
    const std::vector<size_t> with(40, 8), without(70, 0);
    // The lone header makes the count odd: 1 + 31 * 2 = 63 leaves a single slot, too few for the
    // next pair, and the other 9 pairs make 18.
    std::vector<size_t> mixed(1, 0);
    mixed.insert(mixed.end(), 40, 40);  // the inline limit passed: kmem payloads
    const batch_case cases[] = {
        {"payloads", with, {64, 16}},
        {"headers only", without, {63, 7}},
        {"one header, then payloads", mixed, {63, 18}},
    };
    for (const auto& c : cases) {
        memfile m;
        target t(&m);
        std::vector<struct ktrace_entry*> v;
        std::string expect_payloads;
        for (size_t i = 0; i < c.payloads.size(); ++i) v.push_back(record(2, c.payloads[i], static_cast<int>(i)));
        ktrwrite(&t.ktd, chain(v));
        std::vector<int> segs;
        for (const auto& call : m.calls) segs.push_back(call.segments);
        EXPECT_EQ(segs, c.segments) << c.name;
        // Every record, in order, with nothing between them.
        size_t off = 0;
        for (size_t i = 0; i < c.payloads.size(); ++i) {
            ASSERT_LE(off + 56, m.data.size()) << c.name << " record " << i;
            EXPECT_EQ(le32(m.data, off), c.payloads[i]) << c.name << " record " << i;
            off += 56;
            // Without a payload, the byte at off already belongs to the next record's header, or
            // lies past the end.
            if (c.payloads[i] > 0) {
                EXPECT_EQ(static_cast<unsigned char>(m.data[off]), static_cast<unsigned char>(i)) << c.name;
            }
            off += c.payloads[i];
        }
        EXPECT_EQ(off, m.data.size()) << c.name;
    }
}

TEST_F(KtraceWriter, ShortWritesAreContinued) {
    memfile m;
    // Each call accepts at most 100 bytes, so the first one ends 6 bytes into the second record's
    // header: writing has to resume in the middle of a segment.
    m.limit = [](size_t) { return 100; };
    target t(&m);
    std::vector<struct ktrace_entry*> v;
    for (int i = 0; i < 5; ++i) v.push_back(record(1, 50, i));
    ktrwrite(&t.ktd, chain(v));
    const size_t total = 5 * (44 + 50);
    ASSERT_EQ(m.data.size(), total);
    // Rounded up: 470 bytes take 5 calls, which start with 470, 370, 270, 170 and 70 bytes left.
    EXPECT_EQ(m.calls.size(), (total + 99) / 100);
    for (size_t i = 0; i < m.calls.size(); ++i) EXPECT_EQ(m.calls[i].resid, total - 100 * i) << "call " << i;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(static_cast<unsigned char>(m.data[static_cast<size_t>(i) * 94 + 44]), i);
    EXPECT_EQ(t.fp.f_offset, static_cast<off_t>(total));
}

TEST_F(KtraceWriter, AWriteErrorStopsTracingToTheTarget) {
    struct error_case {
        int error;
        const char* console;
    };
    const error_case cases[] = {
        {EPIPE, ""},
        {EIO, "ktrace write failed, errno 5, tracing stopped\n"},
        {ENOSPC, "ktrace write failed, errno 28, tracing stopped\n"},
    };
    for (const auto& c : cases) {
        memfile m;
        m.result = [&](size_t) { return c.error; };
        target t(&m);
        // A traced process on allproc, as ktrderefall walks it.
        struct proc victim {};
        victim.p_pid = 77;
        victim.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        struct proc* const saved_head = allproc_head;
        victim.p_list.le_next = allproc_head;
        allproc_head = &victim;
        mutex_enter(ktrace_lock);
        // The victim's own reference and its share of ktrace_on, both counted under ktrace_lock.
        // Stopping the trace must give back exactly these, which is why refs is expected to end at
        // 1.
        t.ktd.refs++;
        ktrace_on++;
        mutex_exit(ktrace_lock);
        victim.p_tracep = &t.ktd;
        victim.p_traceflag = KTRFAC_SYSCALL | KTRFAC_GENIO | KTRFACv2;
        // Read after the increment above, so the expected drop of one is the victim's.
        const int on_before = ktrace_on;

        std::vector<struct ktrace_entry*> v;
        // 80 segments, more than one batch holds, so a writer that carried on after the error
        // would show up as a second call.
        for (int i = 0; i < 40; ++i) v.push_back(record(2, 8, i));
        ktrwrite(&t.ktd, chain(v));

        EXPECT_EQ(m.calls.size(), 1u) << "errno " << c.error << ": no retry, no later batch";
        EXPECT_EQ(victim.p_tracep, nullptr) << "errno " << c.error;
        EXPECT_EQ(victim.p_traceflag, 0) << "errno " << c.error;
        EXPECT_EQ(t.ktd.refs, 1) << "errno " << c.error;
        EXPECT_EQ(ktrace_on, on_before - 1) << "errno " << c.error;
        EXPECT_EQ(host::console_take(), c.console) << "errno " << c.error;
        // victim is local to this round, so it has to leave allproc before it goes out of scope.
        allproc_head = saved_head;
        (void)mutex_obj_free(victim.p_lock);
    }
}

}  // namespace

namespace {

// The built-in listener allows a trace of a process whose ids match the
// caller's and that is neither persistently traced nor set-id; anything
// else is left to the other listeners.
TEST(KtraceListener, AllowsOnlyTheSameUnchangedUser) {
    ktrace_host::tracing_up();
    struct id_case {
        const char* name;
        uid_t caller_ruid, caller_euid;
        gid_t caller_rgid;
        uid_t target_ruid, target_svuid;
        gid_t target_rgid, target_svgid;
        int traceflag, pflag;
        kauth_action_t action;
        uintptr_t request;
        int expect;
    };
    // Each deferred case differs from "same user" in a single value, so a failure points to the
    // one check concerned.
    const id_case cases[] = {
        {"same user", 100, 100, 10, 100, 100, 10, 10, 0, 0, KAUTH_PROCESS_KTRACE, 0, KAUTH_RESULT_ALLOW},
        {"persistent request", 100, 100, 10, 100, 100, 10, 10, 0, 0, KAUTH_PROCESS_KTRACE,
         KAUTH_REQ_PROCESS_KTRACE_PERSISTENT, KAUTH_RESULT_DEFER},
        {"persistently traced", 100, 100, 10, 100, 100, 10, 10, static_cast<int>(KTRFAC_PERSISTENT), 0,
         KAUTH_PROCESS_KTRACE, 0, KAUTH_RESULT_DEFER},
        {"set-id target", 100, 100, 10, 100, 100, 10, 10, 0, PK_SUGID, KAUTH_PROCESS_KTRACE, 0, KAUTH_RESULT_DEFER},
        {"effective id not the target's real id", 100, 101, 10, 100, 100, 10, 10, 0, 0, KAUTH_PROCESS_KTRACE, 0,
         KAUTH_RESULT_DEFER},
        {"real id not the target's saved id", 100, 100, 10, 100, 101, 10, 10, 0, 0, KAUTH_PROCESS_KTRACE, 0,
         KAUTH_RESULT_DEFER},
        {"group not the target's real group", 100, 100, 10, 100, 100, 11, 10, 0, 0, KAUTH_PROCESS_KTRACE, 0,
         KAUTH_RESULT_DEFER},
        {"group not the target's saved group", 100, 100, 10, 100, 100, 10, 11, 0, 0, KAUTH_PROCESS_KTRACE, 0,
         KAUTH_RESULT_DEFER},
        {"another action", 100, 100, 10, 100, 100, 10, 10, 0, 0, KAUTH_PROCESS_PTRACE, 0, KAUTH_RESULT_DEFER},
    };
    for (const auto& c : cases) {
        // cred_of starts from the real user id; the setters after it then put in the ids that the
        // case varies.
        kauth_cred_t caller = kauth_test::cred_of(c.caller_ruid);
        kauth_cred_seteuid(caller, c.caller_euid);
        kauth_cred_setgid(caller, c.caller_rgid);
        kauth_cred_t owner = kauth_test::cred_of(c.target_ruid);
        kauth_cred_setsvuid(owner, c.target_svuid);
        kauth_cred_setgid(owner, c.target_rgid);
        kauth_cred_setsvgid(owner, c.target_svgid);
        // Hides the ktrace_host::target named by the using-declaration above; here it is a bare
        // process with only the fields set below.
        struct proc target {};
        target.p_cred = owner;
        target.p_traceflag = c.traceflag;
        target.p_flag = c.pflag;
        EXPECT_EQ(ktrace_listener_cb(caller, c.action, nullptr, &target, reinterpret_cast<void*>(c.request), nullptr,
                                     nullptr),
                  c.expect)
            << c.name;
        // Freed only after the callback, which reaches owner through target.p_cred.
        kauth_cred_free(caller);
        kauth_cred_free(owner);
    }
}

}  // namespace
