// The authorization queue: holding, the ring's limit, expiry, the wait and
// answer commands with re-injection of the held bytes, claiming the answer,
// private rules, and who may decide.
#include <string.h>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "netinet/tests/ip_logauth_world.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

using namespace fw;

namespace {

// Drives the authorization queue through its whole cycle and checks results, counters and rule
// references at each step. A test holds a packet, fetches its record with wait, sends a verdict
// with answer and picks it up with claim, which plays the re-injected packet meeting the filter
// again. The record from wait carries the slot index and packet details that answer needs, so that
// order matters. The helpers share one world, its queue state softa and one asking rule, whose
// reference count shows whether slots let go of it.
struct AuthTest : ::testing::Test {
    world w;
    // Initialized from w, so w has to stay declared above it.
    ipf_auth_softc* softa = w.auth();
    ipf_rule* rule = nullptr;
    ifnet* ifp = reinterpret_cast<ifnet*>(0x1000);  // only compared

    // The single reference set here is the fixture's own. Each held packet may add to it, and the
    // tests expect to see 1 again once the queue is empty.
    AuthTest() {
        rule = ipf_rule_alloc(0);
        ipf_mutex_init(&rule->fr_lock);
        rule->fr_flags = FR_AUTH | FR_INQUE | FR_COPIED;
        rule->fr_ref = 1;
    }
    // The queue is emptied before the count is checked, because a test may end with packets still
    // held. It is then set up again, since w is destroyed only after this body and still refers to
    // it.
    ~AuthTest() override {
        ipf_auth_soft_fini(w.softc, softa);  // held packets and slot references go first
        ipf_auth_soft_init(w.softc, softa);
        EXPECT_EQ(rule->fr_ref, 1) << "a reference on the asking rule was not dropped";
        ipf_derefrule(w.softc, &rule);
    }

    // Holds a packet as the per-packet check would: 1 held, 0 not (then it
    // is freed here).
    int hold(const bytes& b, int out) {
        mbuf* m = chain(b, 40);
        ipf_pktinfo fin = describe(w.softc, m, out, ifp);
        fin.pi_fr = rule;
        const int held = ipf_auth_new(m, &fin);
        // Ownership follows the result: a held packet belongs to the queue, a refused one is still
        // the caller's.
        if (!held) m_freem(m);
        return held;
    }

    int ioctl(unsigned long cmd, void* data, int mode = IPF_FWRITE) {
        return ipf_auth_ioctl(w.softc, data, cmd, mode, 0, curlwp);
    }

    // Command 76 asking for up to `want` bytes.
    int wait(ipf_auth_entry& entry, bytes& pkt, uint32_t want = 2048, int mode = IPF_FWRITE) {
        // The record goes in with the buffer's size and address and comes back filled in.
        auto* rec = static_cast<ipf_auth_entry*>(ualloc(sizeof(ipf_auth_entry)));
        auto* buf = static_cast<uint8_t*>(ualloc(want));
        rec->fra_len = want;
        rec->fra_buf = uaddr(buf);
        ipf_obj obj = object(rec, sizeof(*rec), IPFOBJ_AUTHENTRY);
        const int error = ioctl(SIOCAUTHW, &obj, mode);
        entry = *rec;
        // The result is always want bytes long, whatever the packet's length, so a caller
        // comparing contents must trim it. With want 0 only the record is of use.
        pkt.assign(buf, buf + want);
        return error;
    }

    // Works on a copy of the record, so one entry from wait can be altered or answered repeatedly
    // without changing the caller's.
    int answer(const ipf_auth_entry& entry, uint32_t pass, int mode = IPF_FWRITE) {
        auto* rec = static_cast<ipf_auth_entry*>(ualloc(sizeof(ipf_auth_entry)));
        *rec = entry;
        rec->fra_pass = pass;
        ipf_obj obj = object(rec, sizeof(*rec), IPFOBJ_AUTHENTRY);
        return ioctl(SIOCAUTHR, &obj, mode);
    }

    // The re-injected packet coming back through the filter.
    ipf_rule* claim(const bytes& b, int out, uint32_t* pass, ipf_pktinfo* finout = nullptr) {
        // A fresh chain with the same bytes is enough, as the answer is found by what the packet
        // says and not by its mbuf. The chain is freed whether or not an answer was found, so
        // finout is good only for plain values such as the reason.
        mbuf* m = chain(b, 40);
        ipf_pktinfo fin = describe(w.softc, m, out, ifp);
        ipf_rule* fr = ipf_auth_check(&fin, pass);
        if (finout != nullptr) *finout = fin;
        m_freem(m);
        return fr;
    }
};

TEST_F(AuthTest, the_ring_holds_31_packets) {
    // The ring has 32 slots but takes 31 packets: i runs from 0 to 30, giving each packet its own
    // identification.
    for (int i = 0; i < IPF_AUTH_SIZE - 1; i++) ASSERT_EQ(hold(ipv4(17, 40, static_cast<uint16_t>(i)), 0), 1) << i;
    // The 32nd packet is refused and counted under nospace only; fas_added stays at 31.
    EXPECT_EQ(hold(ipv4(17, 40, 99), 0), 0);
    EXPECT_EQ(softa->ipf_auth_stats.fas_nospace, 1u);
    EXPECT_EQ(softa->ipf_auth_stats.fas_added, 31u);
    EXPECT_EQ(softa->ipf_auth_waiting, 31);
    EXPECT_TRUE(ipf_auth_waiting(w.softc));
}

TEST_F(AuthTest, a_held_packet_expires_after_600_ticks) {
    ASSERT_EQ(hold(ipv4(17, 40), 0), 1);
    // Runs 599 ticks, one short of the age, so the packet must still be there; the single call
    // after the check is the 600th.
    for (int t = 1; t < IPF_AUTH_DEFAULT_AGE; t++) ipf_auth_expire(w.softc);
    EXPECT_EQ(softa->ipf_auth_waiting, 1);
    ipf_auth_expire(w.softc);
    EXPECT_EQ(softa->ipf_auth_waiting, 0);
    EXPECT_EQ(softa->ipf_auth_stats.fas_expire, 1u);
    EXPECT_FALSE(ipf_auth_waiting(w.softc));
    // Expiry must also drop the slot's reference on the asking rule.
    EXPECT_EQ(rule->fr_ref, 1);
    // The ring is usable again from its start.
    EXPECT_EQ(softa->ipf_auth_start, 0);
    EXPECT_EQ(softa->ipf_auth_end, 0);
}

// Held, shown, answered and re-injected: the bytes are the packet's own
// at every step, for either family and direction.
TEST_F(AuthTest, a_pass_answer_reinjects_the_held_bytes) {
    struct family_case {
        const char* name;
        bytes pkt;
        int out;
        int v;
    } cases[] = {
        {"IPv4 outbound", ipv4(17, 300, 0x4321, 0x4000), 1, 4},
        {"IPv4 inbound", ipv4(6, 80, 0x1111), 0, 4},
        {"IPv6 outbound", ipv6(17, 120), 1, 6},
        {"IPv6 inbound", ipv6(58, 64), 0, 6},
    };
    for (const family_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list of injections outlives a loop pass, and the checks below expect exactly one
        // entry at index 0.
        injections.clear();
        ASSERT_EQ(hold(c.pkt, c.out), 1);

        ipf_auth_entry e;
        bytes shown;
        ASSERT_EQ(wait(e, shown), 0);
        EXPECT_GE(e.fra_index, 0);
        EXPECT_EQ(e.fra_pass, rule->fr_flags);
        EXPECT_EQ(e.fra_age, IPF_AUTH_DEFAULT_AGE);
        // wait returned 2048 bytes; only the packet's own length is compared.
        shown.resize(c.pkt.size());
        EXPECT_EQ(shown, c.pkt) << "the authorizer sees the packet as it is on the wire";
        ipf_pktinfo_rec info;
        memcpy(&info, e.fra_info, sizeof(info));
        EXPECT_EQ(info.pr_ifp, 0u) << "no kernel address for an unprivileged caller";
        EXPECT_EQ(info.pr_m, 0u);
        EXPECT_EQ(info.pr_v, c.v);

        ASSERT_EQ(answer(e, FR_PASS | FR_QUICK), 0);
        ASSERT_EQ(injections.size(), 1u);
        EXPECT_EQ(injections[0].pkt, c.pkt) << "re-injected byte for byte";
        EXPECT_EQ(injections[0].out, c.out);
        EXPECT_EQ(injections[0].v, c.v);
        EXPECT_EQ(injections[0].family, c.v == 4 ? 2 : 24);
        EXPECT_FALSE(ipf_auth_waiting(w.softc)) << "an answered packet is no longer waiting";

        uint32_t pass = 0;
        // The verdict asks for no state, so the asking rule itself comes back and not a private
        // one. Claiming also empties the slot, which lets the next case start with nothing
        // waiting.
        EXPECT_EQ(claim(c.pkt, c.out, &pass), rule);
        EXPECT_EQ(pass, FR_PASS | FR_QUICK);
        EXPECT_EQ(softa->ipf_auth_waiting, 0);
        EXPECT_EQ(softa->ipf_auth_replies, 0);
    }
    // The counters add up over all four cases: four claims, with two packets sent outbound and two
    // queued inbound.
    EXPECT_EQ(softa->ipf_auth_stats.fas_hits, 4u);
    EXPECT_EQ(softa->ipf_auth_stats.fas_sendok, 2u);
    EXPECT_EQ(softa->ipf_auth_stats.fas_queok, 2u);
}

TEST_F(AuthTest, a_block_answer_blocks_with_reason_13) {
    // The first two verdicts neither pass nor block, yet the packet must come back blocked; the
    // third is an explicit block.
    for (uint32_t verdict : {0u, FR_AUTH, FR_BLOCK | FR_QUICK}) {
        const bytes b = ipv4(17, 40);
        ASSERT_EQ(hold(b, 0), 1);
        ipf_auth_entry e;
        bytes shown;
        ASSERT_EQ(wait(e, shown, 0), 0);
        ASSERT_EQ(answer(e, verdict), 0);
        uint32_t pass = 0;
        ipf_pktinfo fin;
        claim(b, 0, &pass, &fin);
        EXPECT_EQ(pass & FR_CMDMASK, FR_BLOCK) << verdict;
        // The feedback reason is checked just for the verdicts that had to be turned into a block.
        if (verdict != (FR_BLOCK | FR_QUICK)) {
            EXPECT_EQ(fin.pi_reason, FRB_AUTHFEEDBACK) << verdict;
        }
    }
}

TEST_F(AuthTest, answers_must_name_the_held_packet) {
    ASSERT_EQ(hold(ipv4(17, 40, 0x7777), 0), 1);
    ipf_auth_entry e;
    bytes shown;
    ASSERT_EQ(wait(e, shown, 0), 0);

    ipf_auth_entry bad = e;
    // Flips one bit of the identification while the index stays right, so the slot is found but
    // its packet does not match.
    bad.fra_info[IPF_AUTH_INFO_IDENT] ^= 1;
    EXPECT_EQ(answer(bad, FR_PASS), ESRCH);
    EXPECT_EQ(w.softc->last_error, 10019);
    // Covers negative indexes, an unused slot within the ring (5), the first index past its end
    // (32) and one far beyond. All must give the same error, before any slot is touched.
    for (int index : {-1, -2, 5, 32, 1 << 20}) {
        bad = e;
        bad.fra_index = index;
        EXPECT_EQ(answer(bad, FR_PASS), ESRCH) << index;
        EXPECT_EQ(w.softc->last_error, 10015) << index;
    }
    // The rejected answers neither injected anything nor used up the slot, so the correct record
    // still works below.
    EXPECT_TRUE(injections.empty());
    // A second answer for the same packet changes nothing.
    ASSERT_EQ(answer(e, FR_PASS), 0);
    // The repeat returns 0 and leaves its trace only in last_error; the earlier pass stands and
    // nothing is injected twice.
    ASSERT_EQ(answer(e, FR_BLOCK), 0);
    EXPECT_EQ(w.softc->last_error, 10018);
    EXPECT_EQ(injections.size(), 1u);
    EXPECT_EQ(softa->ipf_auth_replies, 1);
}

TEST_F(AuthTest, keep_state_answers_leave_a_private_rule) {
    const bytes b = ipv4(6, 40);
    ASSERT_EQ(hold(b, 1), 1);
    ipf_auth_entry e;
    bytes shown;
    ASSERT_EQ(wait(e, shown, 0), 0);
    // FR_COPIED and FR_CALLNOW are put in on purpose: both must be gone from the verdict and from
    // the rule made of it.
    const uint32_t verdict = FR_PASS | FR_KEEPSTATE | FR_COPIED | FR_CALLNOW;
    ASSERT_EQ(answer(e, verdict), 0);
    uint32_t pass = 0;
    ipf_rule* fr = claim(b, 1, &pass);
    ASSERT_NE(fr, nullptr);
    EXPECT_NE(fr, rule);
    EXPECT_EQ(pass, FR_PASS | FR_KEEPSTATE) << "the kernel's and the function bits are not the authorizer's";
    EXPECT_EQ(fr->fr_flags, FR_PASS | FR_KEEPSTATE);
    EXPECT_EQ(fr->fr_ifas[0], ifp);
    EXPECT_EQ(fr->fr_func, nullptr);
    EXPECT_EQ(fr->fr_grp, nullptr);
    // The one reference is that of the ipf_auth_rules list. With the extra one below the count is
    // 2 and the timer leaves the rule alone; back at 1, the next tick removes it, and fr must not
    // be used after that.
    EXPECT_EQ(fr->fr_ref, 1);
    EXPECT_EQ(softa->ipf_auth_rules, fr);

    // A state entry holds it: it stays past the timer.
    fr->fr_ref++;
    ipf_auth_expire(w.softc);
    EXPECT_EQ(softa->ipf_auth_rules, fr);
    fr->fr_ref--;
    ipf_auth_expire(w.softc);
    EXPECT_EQ(softa->ipf_auth_rules, nullptr);
}

TEST_F(AuthTest, deciding_needs_a_write_open_and_the_authorization) {
    ASSERT_EQ(hold(ipv4(17, 40), 0), 1);
    ipf_auth_entry e;
    bytes shown;
    int count = 0;
    // Mode 0 stands for an open without write access, which is refused even though the
    // authorization itself would be granted.
    EXPECT_EQ(wait(e, shown, 0, 0), EPERM);
    EXPECT_EQ(w.softc->last_error, 10021);
    EXPECT_EQ(ioctl(SIOCAUTHFLUSH, &count, 0), EPERM);
    // Now the open mode is right and the authorization fails, so each of the two conditions is
    // shown to be needed by itself.
    priv_result = EPERM;
    EXPECT_EQ(wait(e, shown, 0), EPERM);
    EXPECT_EQ(ioctl(SIOCAUTHFLUSH, &count), EPERM);
    priv_result = 0;
    // The refused calls, the flush among them, left the packet held, so it can still be fetched
    // here.
    ASSERT_EQ(wait(e, shown, 0), 0);
    EXPECT_EQ(answer(e, FR_PASS, 0), EPERM);
    priv_result = EPERM;
    EXPECT_EQ(answer(e, FR_PASS), EPERM);
    EXPECT_TRUE(injections.empty());
    // Granted again, so that the refusals below can come only from the open mode.
    priv_result = 0;
    // Rules and the lock word need a write open too.
    int word = 1;
    EXPECT_EQ(ioctl(SIOCAUTHLOCK, &word, 0), EPERM);
    EXPECT_EQ(w.softc->last_error, 10003);
    EXPECT_EQ(ioctl(SIOCAUTHADD, &word, 0), EPERM);
    EXPECT_EQ(w.softc->last_error, 10002);
}

TEST_F(AuthTest, flush_releases_every_held_packet) {
    for (int i = 0; i < 3; i++) ASSERT_EQ(hold(ipv4(17, 40, static_cast<uint16_t>(i)), 0), 1);
    ipf_auth_entry e;
    bytes shown;
    ASSERT_EQ(wait(e, shown, 0), 0);
    ASSERT_EQ(answer(e, FR_PASS), 0);  // answered, not yet claimed: flushed too
    int count = 0;
    ASSERT_EQ(ioctl(SIOCAUTHFLUSH, &count), 0);
    // Counts the answered packet together with the two still waiting.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(softa->ipf_auth_waiting, 0);
    EXPECT_EQ(softa->ipf_auth_replies, 0);
    // Flushed packets are counted as expired, though no tick has passed.
    EXPECT_EQ(softa->ipf_auth_stats.fas_expire, 3u);
    EXPECT_EQ(rule->fr_ref, 1);
}

TEST_F(AuthTest, the_lock_word_stops_holding_and_flushing) {
    // The command swaps: 1 goes in as the new lock value and the previous 0 is written back to the
    // same variable.
    int word = 1;
    ASSERT_EQ(ioctl(SIOCAUTHLOCK, &word), 0);
    EXPECT_EQ(word, 0) << "the old value comes back";
    EXPECT_EQ(hold(ipv4(17, 40), 0), 0);
    int count = 0;
    ASSERT_EQ(ioctl(SIOCAUTHFLUSH, &count), 0);
    // The flush command succeeds but reports -1, which sets a locked queue apart from an empty
    // one, where the count would be 0.
    EXPECT_EQ(count, -1);
    word = 0;
    ASSERT_EQ(ioctl(SIOCAUTHLOCK, &word), 0);
    EXPECT_EQ(hold(ipv4(17, 40), 0), 1);
}

TEST_F(AuthTest, a_failed_reinjection_frees_the_slot) {
    ASSERT_EQ(hold(ipv4(17, 40), 1), 1);
    ipf_auth_entry e;
    bytes shown;
    ASSERT_EQ(wait(e, shown, 0), 0);
    inject_result = ENOBUFS;
    // The injection's own error is handed back to the authorizer.
    EXPECT_EQ(answer(e, FR_PASS), ENOBUFS);
    EXPECT_EQ(w.softc->last_error, 10016);
    EXPECT_EQ(softa->ipf_auth_stats.fas_sendfail, 1u);
    // No answer is kept for a packet that will never come back through the filter: the slot is
    // free and its rule reference dropped.
    EXPECT_EQ(softa->ipf_auth_waiting, 0);
    EXPECT_EQ(softa->ipf_auth_replies, 0);
    EXPECT_EQ(rule->fr_ref, 1);
}

TEST_F(AuthTest, unanswered_or_other_packets_find_no_answer) {
    const bytes b = ipv4(17, 40);
    ASSERT_EQ(hold(b, 0), 1);
    uint32_t pass = 0;
    EXPECT_EQ(claim(b, 0, &pass), nullptr) << "held but not answered";
    ipf_auth_entry e;
    bytes shown;
    ASSERT_EQ(wait(e, shown, 0), 0);
    ASSERT_EQ(answer(e, FR_PASS), 0);
    // Differs from the held packet only in its length, 41 against 40.
    EXPECT_EQ(claim(ipv4(17, 41), 0, &pass), nullptr);
    EXPECT_EQ(claim(b, 1, &pass), nullptr) << "the other direction";
    // One miss each for the unanswered packet, the other length and the other direction. None of
    // them used up the answer, which the last claim still finds.
    EXPECT_EQ(softa->ipf_auth_stats.fas_miss, 3u);
    EXPECT_EQ(claim(b, 0, &pass), rule);
}

TEST_F(AuthTest, statistics_and_unknown_commands) {
    ASSERT_EQ(hold(ipv4(17, 40), 0), 1);
    auto* st = static_cast<ipf_authstat*>(ualloc(sizeof(ipf_authstat)));
    ipf_obj obj = object(st, sizeof(*st), IPFOBJ_AUTHSTAT);
    // Reading the statistics works with mode 0, unlike the deciding commands.
    ASSERT_EQ(ioctl(SIOCATHST, &obj, 0), 0);
    EXPECT_EQ(st->fas_added, 1u);
    EXPECT_EQ(st->fas_faelist, 0u);
    int word = 0;
    EXPECT_EQ(ioctl(0xc0047299, &word), EINVAL);
    EXPECT_EQ(w.softc->last_error, 10005);
}

TEST_F(AuthTest, authorization_rules_are_copies_that_expire) {
    // Room for four bytes of names: "grp" and its terminating zero, with fr_group as the offset of
    // the name.
    ipf_rule* fr = ipf_rule_alloc(4);
    memcpy(fr->fr_names, "grp", 4);
    fr->fr_group = 0;
    fr->fr_flags = FR_PASS | FR_INQUE | FR_COPIED;
    // Not zero, so that the copy's count of 0 below proves it was reset.
    fr->fr_hits = 7;
    ipf_rule** head = ipf_auth_rulehead(w.softc);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(ipf_auth_precmd(w.softc, SIOCAUTHADD, nullptr, head), EINVAL);
    EXPECT_EQ(w.softc->last_error, 10010);
    ASSERT_EQ(ipf_auth_precmd(w.softc, SIOCAUTHADD, fr, head), 0);
    ipf_rule* copy = *head;
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, fr) << "the module keeps a copy; the caller frees its own";
    EXPECT_EQ(copy->fr_hits, 0u);
    EXPECT_STREQ(ipf_rule_name(copy, copy->fr_group), "grp");
    // Freed early on purpose: the checks from here on read the copy, which must not depend on the
    // original.
    ipf_rule_free(fr);

    // Iterated as authorization records (token type 4), then the end.
    auto* it = static_cast<struct ipf_genericiter*>(ualloc(sizeof(struct ipf_genericiter)));
    auto* rec = static_cast<uint8_t*>(ualloc(sizeof(ipf_auth_entry)));
    it->igi_type = IPFTOKEN_AUTHRULE;
    it->igi_data = uaddr(rec);
    ipf_obj obj = object(it, sizeof(*it), IPFOBJ_GENITER);
    ASSERT_EQ(ioctl(SIOCAUTHITER, &obj, 0), 0);
    ipf_rule_wire wire;
    memcpy(&wire, rec, sizeof(ipf_auth_entry));
    // FR_COPIED was set on the rule but does not show in the record handed out.
    EXPECT_EQ(wire.fr_flags, FR_PASS | FR_INQUE);
    EXPECT_EQ(wire.fr_next, 0u) << "no kernel address";
    it->igi_type = 3;
    EXPECT_EQ(ioctl(SIOCAUTHITER, &obj, 0), EINVAL);
    EXPECT_EQ(w.softc->last_error, 10012);

    // The fixture's rule was never added to this list, so deleting it has to fail.
    EXPECT_EQ(ipf_auth_precmd(w.softc, SIOCAUTHDEL, rule, nullptr), ESRCH) << "not one of its rules";
    EXPECT_EQ(w.softc->last_error, 10008);
    EXPECT_EQ(ipf_auth_precmd(w.softc, 0xc0047241, copy, nullptr), EIO);
    EXPECT_EQ(w.softc->last_error, 10006);

    for (int t = 1; t < IPF_AUTH_DEFAULT_AGE; t++) ipf_auth_expire(w.softc);
    // After 599 ticks the copy is still listed; the next one removes it, and copy is then no
    // longer valid to read.
    EXPECT_EQ(*head, copy);
    ipf_auth_expire(w.softc);
    EXPECT_EQ(*head, nullptr);
    EXPECT_EQ(softa->ipf_auth_entries, nullptr);
}

TEST_F(AuthTest, a_rule_deleted_while_its_packet_is_held) {
    ipf_rule* fr = ipf_rule_alloc(0);
    fr->fr_flags = FR_AUTH | FR_INQUE | FR_COPIED;
    ipf_rule** head = ipf_auth_rulehead(w.softc);
    ASSERT_EQ(ipf_auth_precmd(w.softc, SIOCAUTHADD, fr, head), 0);
    ipf_rule_free(fr);
    // A packet the authorization list sent to the queue.
    const bytes b = ipv4(17, 40);
    mbuf* m = chain(b, 40);
    ipf_pktinfo fin = describe(w.softc, m, 0, ifp);
    // The list's copy is the asking rule here, not the fixture's, whose reference count plays no
    // part.
    fin.pi_fr = *head;
    ASSERT_EQ(ipf_auth_new(m, &fin), 1);
    // Deletion succeeds although a held packet was sent by this rule, so the slot must not keep
    // pointing at it.
    ASSERT_EQ(ipf_auth_precmd(w.softc, SIOCAUTHDEL, *head, nullptr), 0);
    EXPECT_EQ(*head, nullptr);
    // The held packet forgot the rule: its answer gets a private one.
    ipf_auth_entry e;
    bytes shown;
    ASSERT_EQ(wait(e, shown, 0), 0);
    ASSERT_EQ(answer(e, FR_PASS), 0);
    uint32_t pass = 0;
    ipf_rule* got = claim(b, 0, &pass);
    ASSERT_NE(got, nullptr);
    // A plain pass normally returns the asking rule; with that rule gone, the claim returns one
    // from the private list, made without FR_KEEPSTATE being asked for.
    EXPECT_EQ(got, softa->ipf_auth_rules);
    EXPECT_EQ(pass, FR_PASS);
}

}  // namespace
