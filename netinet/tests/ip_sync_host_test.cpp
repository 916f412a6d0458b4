// State and NAT synchronisation: records out (the rings, whole-record
// reads, updates), records in (round trips into the NAT table and the
// state stand-in), refusals of malformed and hostile records, and command 65.
#include <string.h>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "netinet/tests/ip_logauth_world.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/malloc.h"

using namespace fw;

namespace {

// Plays both ends of the synchronisation link inside one instance. Outgoing tests queue records
// through ipf_sync_new() and ipf_sync_update(), then pick the bytes apart after sync_read();
// incoming tests assemble bytes with header() and record(), push them through sync_write() and
// look at what the doubles recorded. Faults show up in two places, the returned error and
// last_error, and several tests depend on the two differing. The fixture owns the sessions it
// makes, and they must stay alive as long as the sync tables point at them.
constexpr size_t HDR = sizeof(ipf_sync_header);
constexpr size_t SLOT = sizeof(ipf_sync_logent);
constexpr size_t UPD = sizeof(ipf_sync_updent);

// The numbers are big-endian except rev, which is copied in host order. len is merely what the
// header claims; nothing compares it with the body, so a test can make them disagree. Bytes from
// 20 on stay zero.
bytes header(uint32_t magic, uint8_t v, uint8_t p, uint8_t cmd, uint8_t table, uint32_t num, uint32_t rev,
             uint32_t len) {
    bytes h(HDR, 0);
    be32enc(&h[0], magic);
    h[4] = v;
    h[5] = p;
    h[6] = cmd;
    h[7] = table;
    be32enc(&h[8], num);
    memcpy(&h[12], &rev, 4);
    be32enc(&h[16], len);
    return h;
}

bytes record(const bytes& hdr, const bytes& body) {
    bytes r = hdr;
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// Joins several records so that one write carries them all.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct SyncTest : ::testing::Test {
    // Members are destroyed in reverse order, so being declared before w makes this list go after
    // the instance. softs is declared after w because its initialiser calls it.
    std::vector<ipf_nat_session*> sessions;  // outlive the instance: its tables point at them
    world w;
    ipf_sync_softc* softs = w.sync();

    ~SyncTest() override {
        ipf_sync_soft_fini(w.softc, softs);  // the tables forget the sessions first
        // Set up again at once, so that the world's own teardown finds an initialised context
        // rather than a finished one. The sessions are freed after that, when no table refers to
        // them.
        ipf_sync_soft_init(w.softc, softs);
        for (ipf_nat_session* nat : sessions) kern_free(nat);
    }

    // The two checksum values differ in every byte, so a swapped or misordered field shows in the
    // comparison. The session goes on the list at once and is freed even if a test never gets it
    // synchronised.
    ipf_nat_session* session() {
        auto* nat = static_cast<ipf_nat_session*>(kern_malloc(sizeof(ipf_nat_session), M_ZEROFILL));
        nat->nat_tqe.qe_die = 1234;
        nat->nat_flags = 0x1;
        nat->nat_sumd = 0x11223344;
        nat->nat_ipsumd = 0x55667788;
        nat->nat_dir = 1;
        nat->nat_v[0] = nat->nat_v[1] = 4;
        nat->nat_pr[0] = nat->nat_pr[1] = 6;
        strcpy(nat->nat_ifnames[0], "ne0");
        // Kernel pointers of the sending side: none of them may travel.
        nat->nat_fr = reinterpret_cast<ipf_rule*>(0xdead0001);
        nat->nat_hm = reinterpret_cast<ipf_hostmap_entry*>(0xdead0002);
        sessions.push_back(nat);
        return nat;
    }
    ipf_pktinfo packet(int out = 1) {
        ipf_pktinfo fin;
        memset(&fin, 0, sizeof(fin));
        fin.pi_main_soft = w.softc;
        fin.pi_v = 4;
        fin.pi_p = 6;
        fin.pi_out = out;
        fin.pi_rev = 0;
        return fin;
    }
    // Returns null when no record could be made, and nat_sync then stays null. The packet
    // description can be a local here because the tests go on to use just the session and the
    // returned entry.
    ipf_sync_list* new_nat() {
        ipf_pktinfo fin = packet();
        ipf_nat_session* nat = session();
        ipf_sync_list* sl = ipf_sync_new(w.softc, SMC_NAT, &fin, nat);
        if (sl != nullptr) nat->nat_sync = sl;
        return sl;
    }
    int ioctl65(int* arg, int mode = IPF_FWRITE) {
        return ipf_sync_ioctl(w.softc, arg, SIOCIPFFL_SYNC, mode, 0, curlwp);
    }
};

TEST_F(SyncTest, a_new_nat_record_as_read) {
    ASSERT_NE(new_nat(), nullptr);
    EXPECT_TRUE(ipf_sync_canread(softs));
    bytes got;
    ASSERT_EQ(sync_read(w.softc, got, SLOT), 0) << "a buffer of exactly one record gets it";
    ASSERT_EQ(got.size(), SLOT);
    EXPECT_EQ(be32dec(&got[0]), SYNHDRMAGIC);
    EXPECT_EQ(got[4], 4);
    EXPECT_EQ(got[5], 6);
    EXPECT_EQ(got[6], SMC_CREATE);
    EXPECT_EQ(got[7], SMC_NAT);
    EXPECT_EQ(be32dec(&got[8]), 2u) << "the first number after the initial 1";
    EXPECT_EQ(be32dec(&got[16]), IPF_SYNC_NATLEN);
    EXPECT_EQ(le32dec(&got[20]), 0u) << "no kernel link on the wire";
    const uint8_t* body = &got[HDR];
    EXPECT_EQ(be32dec(body + 100), 1234u) << "expiry in network order";
    EXPECT_EQ(be32dec(body + 128), 0x1u);
    EXPECT_EQ(be32dec(body + 140), 0x55667788u);
    EXPECT_EQ(be32dec(body + 372), 1u);
    // The first 100 bytes of the NAT body are fields private to the sending kernel and must go out
    // as zeros; the expiry checked above is the first word after them.
    for (size_t i = 0; i < 100; i++) ASSERT_EQ(body[i], 0) << "kernel field at " << i;
    EXPECT_FALSE(ipf_sync_canread(softs));
    EXPECT_EQ(softs->sl_idx, 0u) << "a ring read to its end starts again";
}

TEST_F(SyncTest, reads_take_whole_records_while_one_fits) {
    ASSERT_NE(new_nat(), nullptr);
    ASSERT_NE(new_nat(), nullptr);
    // The order of the cases matters, since they share the two queued records. Rooms of 6 and 4
    // bytes are errors; 8 and SLOT - 4 are accepted but too small for a record, so they succeed
    // with nothing read. The fifth case has room for one record and most of another and takes one,
    // leaving the second for the last case.
    struct read_case {
        size_t room;
        int error;
        int lasterr;
        size_t got;
    } cases[] = {
        {6, EINVAL, 110008, 0},
        {4, EINVAL, 110008, 0},
        {8, 0, 0, 0},
        {SLOT - 4, 0, 0, 0},
        {2 * SLOT - 4, 0, 0, SLOT},
        {SLOT, 0, 0, SLOT},
    };
    for (const read_case& c : cases) {
        w.softc->last_error = 0;
        bytes got;
        EXPECT_EQ(sync_read(w.softc, got, c.room), c.error) << c.room;
        EXPECT_EQ(w.softc->last_error, c.lasterr) << c.room;
        EXPECT_EQ(got.size(), c.got) << c.room;
    }
    EXPECT_FALSE(ipf_sync_canread(softs));
}

TEST_F(SyncTest, the_257th_record_is_refused) {
    for (int i = 0; i < IPF_SYNC_RINGSIZE; i++) ASSERT_NE(new_nat(), nullptr) << i;
    ipf_pktinfo fin = packet();
    EXPECT_EQ(ipf_sync_new(w.softc, SMC_NAT, &fin, session()), nullptr);
    bytes got;
    // One read empties the full ring, which is what makes the slot for the next record available
    // again.
    ASSERT_EQ(sync_read(w.softc, got, IPF_SYNC_RINGSIZE * SLOT), 0);
    EXPECT_EQ(got.size(), IPF_SYNC_RINGSIZE * SLOT);
    EXPECT_NE(new_nat(), nullptr) << "room again once read";
}

TEST_F(SyncTest, updates_reuse_the_pending_slot) {
    ipf_sync_list* sl = new_nat();
    ASSERT_NE(sl, nullptr);
    ipf_pktinfo out = packet(1), in = packet(0);
    ipf_sync_update(w.softc, SMC_NAT, &in, sl);
    EXPECT_EQ(softs->su_idx, 0u) << "inbound packets send no update";
    // The first outbound update takes slot 0 and moves su_idx to 1. The second finds that slot
    // still unread and rewrites it, so su_idx stays at 1 and the reader sees one update, with
    // expiry 5678.
    ipf_sync_update(w.softc, SMC_NAT, &out, sl);
    sl->sl_u.slu_ipn->nat_tqe.qe_die = 5678;
    ipf_sync_update(w.softc, SMC_NAT, &out, sl);
    EXPECT_EQ(softs->su_idx, 1u);
    bytes got;
    ASSERT_EQ(sync_read(w.softc, got, SLOT + UPD), 0);
    ASSERT_EQ(got.size(), SLOT + UPD);
    // A read delivers new records before updates, so the update starts right after the first slot.
    const uint8_t* u = &got[SLOT];
    EXPECT_EQ(u[6], SMC_UPDATE);
    EXPECT_EQ(be32dec(u + 16), IPF_SYNC_UPDLEN);
    EXPECT_EQ(be32dec(u + 8), be32dec(&got[8])) << "the update names its entry";
    EXPECT_EQ(be32dec(u + HDR), 5678u) << "the latest expiry";
    // Read: the next update takes a new slot.
    EXPECT_EQ(sl->sl_idx, -1);
    ipf_sync_update(w.softc, SMC_NAT, &out, sl);
    EXPECT_EQ(sl->sl_idx, 0);
}

TEST_F(SyncTest, a_nat_record_written_back_makes_a_session) {
    ASSERT_NE(new_nat(), nullptr);
    bytes got;
    ASSERT_EQ(sync_read(w.softc, got, SLOT), 0);
    // A slot has room for the largest record, so it is cut to the header plus the NAT body before
    // being written back. Bytes beyond that would be taken as the start of another record.
    got.resize(HDR + IPF_SYNC_NATLEN);
    memcpy(&got[12], "\x01\x00\x00\x00", 4);  // the peer's entry ran reverse
    // Starts at 1 so that the 0 checked below must have been stored by the write.
    size_t left = 1;
    ASSERT_EQ(sync_write(w.softc, got, &left), 0);
    EXPECT_EQ(left, 0u);
    ASSERT_EQ(nat_inserts.size(), 1u);
    const ipf_nat_session* nat = nat_inserts[0];
    EXPECT_EQ(nat->nat_tqe.qe_die, 1234u);
    EXPECT_EQ(nat->nat_flags, 0x1u);
    EXPECT_EQ(nat->nat_ipsumd, 0x55667788u);
    EXPECT_EQ(nat->nat_dir, 1);
    EXPECT_EQ(nat->nat_rev, 1) << "direction from the header";
    EXPECT_EQ(nat->nat_fr, nullptr);
    EXPECT_EQ(nat->nat_hm, nullptr);
    EXPECT_NE(nat->nat_sync, nullptr);
    EXPECT_STREQ(nat->nat_ifnames[0], "ne0");

    // An update for it, and one for a number never seen: the write goes on.
    const uint32_t num = be32dec(&got[8]);
    bytes upd = record(header(SYNHDRMAGIC, 4, 6, SMC_UPDATE, SMC_NAT, num, 0, 60), bytes(60, 0));
    bytes unknown = record(header(SYNHDRMAGIC, 4, 6, SMC_UPDATE, SMC_NAT, 999, 0, 60), bytes(60, 0));
    // The unknown number comes first on purpose: the count of 1 below shows that the write passed
    // over it and still reached the good update.
    ASSERT_EQ(sync_write(w.softc, cat({unknown, upd}), &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(nat_setqueues, 1);
    ASSERT_EQ(sync_write(w.softc, upd, &left), 0);
    EXPECT_EQ(nat_setqueues, 2);
    ASSERT_EQ(sync_write(w.softc, unknown, &left), 0);
    EXPECT_EQ(w.softc->last_error, 110019);
}

// A state record: the body as the peer sent it (network order where the
// record says so), with every kernel field forged.
bytes hostile_state_body() {
    bytes b(IPF_SYNC_STATELEN, 0xff);
    be32enc(&b[268], 0x102);       // pass flags
    be32enc(&b[320], 1000);        // side 0: end
    be16enc(&b[304], 0x1234);      // security options
    memcpy(&b[512], "grp-no-nul-here!", 16);
    be32enc(&b[388], 7);           // rule number
    return b;
}

TEST_F(SyncTest, a_state_record_reaches_the_state_table_cleared) {
    const bytes body = hostile_state_body();
    ASSERT_EQ(sync_write(w.softc, record(header(SYNHDRMAGIC, 4, 6, SMC_CREATE, SMC_STATE, 42, 0, 624), body)), 0);
    ASSERT_EQ(state_makes.size(), 1u);
    const bytes& rec = state_makes[0];
    for (size_t i = 0; i < ipf_sync_state_off::kernel_end; i++) ASSERT_EQ(rec[i], 0) << "kernel field at " << i;
    EXPECT_EQ(le32dec(&rec[ipf_sync_state_off::ref]), 0u) << "no forged reference count";
    for (size_t d = 0; d < 3; d++) EXPECT_EQ(le32dec(&rec[ipf_sync_state_off::dests + 36 * d]), 0u) << "dest " << d;
    // The body carried 00 00 01 02; after conversion the record holds 02 01 00 00, which the
    // little-endian read turns back into 0x102.
    EXPECT_EQ(le32dec(&rec[268]), 0x102u) << "host order";
    EXPECT_EQ(le32dec(&rec[320]), 1000u);
    EXPECT_EQ(le16dec(&rec[304]), 0x1234u);
    EXPECT_EQ(le16dec(&rec[400]) | le16dec(&rec[402]), 0u);
    EXPECT_EQ(rec[ipf_sync_state_off::group + 15], 0) << "names end inside their field";
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(rec[ipf_sync_state_off::ifnames + 16 * i + 15], 0);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NE(states[0]->link, nullptr);

    // Its TCP progress.
    bytes ub(60, 0);
    be32enc(&ub[4], 5000);
    be32enc(&ub[28], 6000);
    be32enc(&ub[52], 4);
    be32enc(&ub[56], 5);
    ASSERT_EQ(sync_write(w.softc, record(header(SYNHDRMAGIC, 4, 6, SMC_UPDATE, SMC_STATE, 42, 0, 60), ub)), 0);
    EXPECT_EQ(state_setqueues, 1);
    EXPECT_EQ(le32dec(&states[0]->rec[ipf_sync_state_off::tcp0]), 5000u);
    EXPECT_EQ(le32dec(&states[0]->rec[ipf_sync_state_off::tcp1]), 6000u);
    EXPECT_EQ(le32dec(&states[0]->rec[ipf_sync_state_off::tcpstate0]), 4u);
    EXPECT_EQ(le32dec(&states[0]->rec[ipf_sync_state_off::tcpstate1]), 5u);

    // An unknown number leaves its mark and the write still succeeds.
    w.softc->last_error = 0;
    ASSERT_EQ(sync_write(w.softc, record(header(SYNHDRMAGIC, 4, 6, SMC_UPDATE, SMC_STATE, 43, 0, 60), ub)), 0);
    EXPECT_EQ(w.softc->last_error, 110015);
    EXPECT_EQ(state_setqueues, 1);
}

// A received entry gets back the rule that made it on the peer: by number
// within its group, or, with no group name, within the top-level list of
// its direction (rules of no group, which a group lookup never finds; a
// state match without a rule leaves its packets to the rules).
TEST_F(SyncTest, a_state_record_finds_its_rule) {
    // One rule goes in the inbound list and two are chained outbound, so a rule number has to be
    // counted along the list of the right direction: outbound number 1 is out1, and number 2 runs
    // off the end.
    ipf_rule* in0 = ipf_rule_alloc(0);
    ipf_rule* out0 = ipf_rule_alloc(0);
    ipf_rule* out1 = ipf_rule_alloc(0);
    for (ipf_rule* fr : {in0, out0, out1}) ipf_mutex_init(&fr->fr_lock);
    const uint32_t set = w.softc->active;
    w.softc->rules[0][set] = in0;
    w.softc->rules[1][set] = out0;
    out0->fr_next = out1;
    struct Case {
        const char* name;
        uint32_t pass, rulen;
        const char* group;
        ipf_rule* want;
    } cases[] = {
        {"second outbound", FR_PASS | FR_OUTQUE | FR_KEEPSTATE, 1, "", out1},
        {"first inbound", FR_PASS | FR_INQUE | FR_KEEPSTATE, 0, "", in0},
        {"past the end", FR_PASS | FR_OUTQUE | FR_KEEPSTATE, 2, "", nullptr},
        {"a group nobody has", FR_PASS | FR_OUTQUE | FR_KEEPSTATE, 0, "g1", nullptr},
    };
    uint32_t num = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes body(IPF_SYNC_STATELEN, 0);
        be32enc(&body[ipf_sync_state_off::pass], c.pass);
        memcpy(&body[ipf_sync_state_off::rulen], &c.rulen, 4);  // no word the record converts
        memcpy(&body[ipf_sync_state_off::group], c.group, strlen(c.group));
        // Emptied for each case, so that the one rule recorded below belongs to this write.
        state_make_rules.clear();
        ASSERT_EQ(sync_write(w.softc, record(header(SYNHDRMAGIC, 4, 6, SMC_CREATE, SMC_STATE, num++, 0, 624), body)),
                  0);
        ASSERT_EQ(state_make_rules.size(), 1u);
        EXPECT_EQ(state_make_rules[0], c.want);
    }
    // Each found rule counts the entry it now holds.
    EXPECT_EQ(in0->fr_statecnt, 1u);
    EXPECT_EQ(out0->fr_statecnt, 0u);
    EXPECT_EQ(out1->fr_statecnt, 1u);
    // The instance must drop its list heads before the rules are freed, or its teardown would find
    // pointers to freed memory.
    w.softc->rules[0][set] = w.softc->rules[1][set] = nullptr;
    for (ipf_rule* fr : {in0, out0, out1}) ipf_rule_free(fr);
}

TEST_F(SyncTest, a_refused_state_leaves_no_entry) {
    state_insert_result = -1;
    // The write itself returns 0, because a refusal by the state table does not fail it; the
    // reason is left in last_error. The flush below counts 0 entries, so nothing half-made stayed
    // in the sync tables.
    ASSERT_EQ(sync_write(w.softc, record(header(SYNHDRMAGIC, 4, 6, SMC_CREATE, SMC_STATE, 42, 0, 624),
                                         hostile_state_body())),
              0);
    EXPECT_EQ(w.softc->last_error, 110014);
    EXPECT_TRUE(states.empty());
    int arg = IPF_SYNC_FLUSH_STATE;
    ASSERT_EQ(ioctl65(&arg), 0);
    EXPECT_EQ(arg, 0);
}

// Records the write refuses: the write stops at them with the error.
TEST_F(SyncTest, malformed_records_are_refused) {
    const bytes nat(IPF_SYNC_NATLEN, 0), state(IPF_SYNC_STATELEN, 0), upd(IPF_SYNC_UPDLEN, 0);
    struct bad_case {
        const char* name;
        bytes data;
        int error;
        int lasterr;
    } cases[] = {
        {"less than a header", bytes(23, 0), EAGAIN, 110005},
        {"wrong magic", record(header(0x0ff51de4, 4, 6, 0, 0, 1, 0, 440), nat), EINVAL, 110001},
        {"version 5", record(header(SYNHDRMAGIC, 5, 6, 0, 0, 1, 0, 440), nat), EINVAL, 110002},
        {"command 2", record(header(SYNHDRMAGIC, 4, 6, 2, 0, 1, 0, 440), nat), EINVAL, 110003},
        {"table 2", record(header(SYNHDRMAGIC, 4, 6, 0, 2, 1, 0, 440), nat), EINVAL, 110004},
        {"zero length", header(SYNHDRMAGIC, 4, 6, 0, 0, 1, 0, 0), EINVAL, 110006},
        {"NAT body of a state's size", record(header(SYNHDRMAGIC, 4, 6, 0, 0, 1, 0, 624), state), EINVAL, 110022},
        {"state body of a NAT's size", record(header(SYNHDRMAGIC, 4, 6, 0, 1, 1, 0, 440), nat), EINVAL, 110022},
        {"update of a NAT's size", record(header(SYNHDRMAGIC, 4, 6, 1, 0, 1, 0, 440), nat), EINVAL, 110022},
        {"body longer than any record", record(header(SYNHDRMAGIC, 4, 6, 0, 1, 1, 0, 100000), state), EINVAL,
         110022},
        {"body shorter than said", record(header(SYNHDRMAGIC, 4, 6, 0, 0, 1, 0, 440), bytes(100, 0)), EAGAIN,
         110007},
        {"an update cut short", record(header(SYNHDRMAGIC, 6, 17, 1, 1, 1, 0, 60), bytes(59, 0)), EAGAIN, 110007},
    };
    for (const bad_case& c : cases) {
        w.softc->last_error = 0;
        EXPECT_EQ(sync_write(w.softc, c.data), c.error) << c.name;
        EXPECT_EQ(w.softc->last_error, c.lasterr) << c.name;
    }
    EXPECT_TRUE(nat_inserts.empty());
    EXPECT_TRUE(state_makes.empty());
}

TEST_F(SyncTest, a_nat_body_of_no_known_direction_is_refused) {
    bytes body(IPF_SYNC_NATLEN, 0);
    // Offset 372 is the direction word, which the first test reads back as 1. A bad value here
    // drops the record but does not stop the write, so the return is 0 and the trace is in
    // last_error.
    be32enc(&body[372], 77);
    ASSERT_EQ(sync_write(w.softc, record(header(SYNHDRMAGIC, 4, 6, 0, 0, 1, 0, 440), body)), 0);
    EXPECT_EQ(w.softc->last_error, 110025);
    EXPECT_TRUE(nat_inserts.empty());
}

TEST_F(SyncTest, writes_need_the_authorization) {
    priv_result = EPERM;
    EXPECT_EQ(sync_write(w.softc, record(header(SYNHDRMAGIC, 4, 6, 0, 0, 1, 0, 440), bytes(440, 0))), EPERM);
    EXPECT_EQ(w.softc->last_error, 110023);
    EXPECT_TRUE(nat_inserts.empty());
    int arg = IPF_SYNC_FLUSH_NAT;
    EXPECT_EQ(ioctl65(&arg), EPERM);
    // With the privilege check passing again, the remaining EPERM comes from the mode without
    // IPF_FWRITE; the two conditions are separate.
    priv_result = 0;
    EXPECT_EQ(ioctl65(&arg, 0), EPERM) << "a read-only descriptor";
}

TEST_F(SyncTest, command_65) {
    ASSERT_NE(new_nat(), nullptr);
    ipf_sync_list* sl = new_nat();
    ASSERT_NE(sl, nullptr);
    ipf_pktinfo out = packet(1);
    ipf_sync_update(w.softc, SMC_NAT, &out, sl);
    int arg = IPF_SYNC_FLUSH_RECORDS;
    ASSERT_EQ(ioctl65(&arg), 0);
    // Nothing has been read and three records were written, so the result is 0 - 3.
    EXPECT_EQ(arg, -3) << "read minus written: two new records and an update unread";
    EXPECT_FALSE(ipf_sync_canread(softs));
    EXPECT_EQ(sl->sl_idx, -1);

    // A received session joins the NAT table too.
    bytes body(IPF_SYNC_NATLEN, 0);
    ASSERT_EQ(sync_write(w.softc, record(header(SYNHDRMAGIC, 4, 6, 0, 0, 9, 0, 440), body)), 0);
    arg = IPF_SYNC_FLUSH_NAT;
    ASSERT_EQ(ioctl65(&arg), 0);
    // The count is two local sessions plus the one received as number 9. Flushing also clears the
    // link in each session, so the second flush finds 0.
    EXPECT_EQ(arg, 3);
    for (ipf_nat_session* nat : sessions) EXPECT_EQ(nat->nat_sync, nullptr);
    EXPECT_EQ(nat_inserts[0]->nat_sync, nullptr);
    arg = IPF_SYNC_FLUSH_NAT;
    ASSERT_EQ(ioctl65(&arg), 0);
    EXPECT_EQ(arg, 0);

    arg = 7;
    ASSERT_EQ(ioctl65(&arg), 0);
    EXPECT_EQ(arg, 7) << "other values come back as they were";
    EXPECT_EQ(ipf_sync_ioctl(w.softc, &arg, 0xc0047242, IPF_FWRITE, 0, curlwp), EINVAL);
    EXPECT_EQ(w.softc->last_error, 110021);
}

TEST_F(SyncTest, numbers_after_a_wrap_skip_those_in_use) {
    // The counter is advanced before use, so 0xfffffffe gives 0xffffffff first. The next step
    // wraps to 0, which is not handed out, and the second entry gets 1 while the wrap count goes
    // to 1.
    softs->ipf_sync_num = 0xfffffffe;
    ipf_sync_list* a = new_nat();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sl_hdr.sm_num, 0xffffffffu);
    ipf_sync_list* b = new_nat();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->sl_hdr.sm_num, 1u);
    EXPECT_EQ(softs->ipf_sync_wrap, 1u);
    // Puts the counter back so that the next candidate is 1, held by b; the search moves on to 2.
    softs->ipf_sync_num = 0;
    ipf_sync_list* c = new_nat();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sl_hdr.sm_num, 2u) << "1 is still in use";
}

}  // namespace
