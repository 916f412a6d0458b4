// TCP tracking of state entries: the connection state machine as a table,
// the window check over whole connections (sequence numbers near the wrap
// as well), the options that change the window, and initial sequence
// numbers rewritten with checksums recomputed by an independent checker
// (tcp_isn_check.py).  The entry is laid out by hand the way the state
// table creates one; the state table's own code stays out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_state.h"
#include "netinet/ip_state_tcp.h"
#include "netinet/tcp.h"
#include "netinet/tests/inet_host_setup.h"
#include "netinet/tests/ip_state_tcp_world.h"
#include "sys/endian.h"
#include "sys/mbuf.h"

using namespace sttcp_test;

namespace {

// One-letter flag names keep the tables below to one row per line. A row's flags are the whole
// flag byte, so S | A is a SYN+ACK and A | P an ACK with data pushed.
constexpr uint8_t F = TH_FIN, S = TH_SYN, R = TH_RST, P = TH_PUSH, A = TH_ACK;

// ---- The state machine alone.

struct AgeRow {
    // States before the packet, relative to its sender: state is the side it comes from, other the
    // side it goes to. They are signed ints so that the table can also hold values that are no
    // state, -1 and 12, which are cast to unsigned when stored.
    int state, other;
    uint8_t flags;
    // Passed on as IS_TCPFSM or 0. It decides whether a bare ACK may open an entry: from
    // listen/listen it is refused with the flag and gives half established without it.
    bool fsm;      // the entry started from a SYN
    int payload;   // bytes after the header
    int nstate;    // expected state of the packet's side
    int nother;    // expected state of the other side
    bool accept;
    // Separate from accept: a repeated SYN in SYN sent is accepted, yet the entry stays on its
    // queue. Where this is true, nstate must be a valid state, because the test uses it as an
    // index into the queue table.
    bool moved;    // to the queue of nstate
};

// Rows are grouped by the sender's state. Read the first as: the sender is in listen, the other
// side has sent a SYN, a SYN+ACK without payload arrives on an entry started from a SYN; the
// sender goes to SYN received, the other side stays, the packet is accepted and the entry moves to
// the SYN received queue. An established row that keeps its state still has moved set, since the
// test starts the entry on another queue.
const AgeRow kAge[] = {
    // listen
    {IPF_TCPS_LISTEN, IPF_TCPS_SYN_SENT, S | A, true, 0, IPF_TCPS_SYN_RECEIVED, IPF_TCPS_SYN_SENT, true, true},
    {IPF_TCPS_LISTEN, IPF_TCPS_LISTEN, S, true, 0, IPF_TCPS_SYN_SENT, IPF_TCPS_LISTEN, true, true},
    {IPF_TCPS_LISTEN, IPF_TCPS_LISTEN, A, true, 0, IPF_TCPS_LISTEN, IPF_TCPS_LISTEN, false, false},
    {IPF_TCPS_LISTEN, IPF_TCPS_LISTEN, A, false, 0, IPF_TCPS_HALF_ESTAB, IPF_TCPS_LISTEN, true, true},
    {IPF_TCPS_LISTEN, IPF_TCPS_SYN_RECEIVED, A, false, 0, IPF_TCPS_HALF_ESTAB, IPF_TCPS_SYN_RECEIVED, true, true},
    {IPF_TCPS_LISTEN, IPF_TCPS_HALF_ESTAB, A, false, 0, IPF_TCPS_ESTABLISHED, IPF_TCPS_HALF_ESTAB, true, true},
    {IPF_TCPS_LISTEN, IPF_TCPS_ESTABLISHED, A | P, false, 10, IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED, true, true},
    {IPF_TCPS_LISTEN, IPF_TCPS_SYN_SENT, A, false, 0, IPF_TCPS_LISTEN, IPF_TCPS_SYN_SENT, false, false},
    {IPF_TCPS_LISTEN, IPF_TCPS_LISTEN, F | A, false, 0, IPF_TCPS_LISTEN, IPF_TCPS_LISTEN, false, false},
    // SYN sent
    {IPF_TCPS_SYN_SENT, IPF_TCPS_LISTEN, S, true, 0, IPF_TCPS_SYN_SENT, IPF_TCPS_LISTEN, true, false},
    {IPF_TCPS_SYN_SENT, IPF_TCPS_LISTEN, S | TH_ECE | TH_CWR, true, 0, IPF_TCPS_SYN_SENT, IPF_TCPS_LISTEN, true, false},
    {IPF_TCPS_SYN_SENT, IPF_TCPS_SYN_RECEIVED, A, true, 0, IPF_TCPS_ESTABLISHED, IPF_TCPS_SYN_RECEIVED, true, true},
    {IPF_TCPS_SYN_SENT, IPF_TCPS_SYN_RECEIVED, F | A, true, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_SYN_RECEIVED, true, true},
    {IPF_TCPS_SYN_SENT, IPF_TCPS_SYN_SENT, S | A, true, 0, IPF_TCPS_SYN_RECEIVED, IPF_TCPS_SYN_SENT, true, true},
    {IPF_TCPS_SYN_SENT, IPF_TCPS_LISTEN, P, true, 0, IPF_TCPS_SYN_SENT, IPF_TCPS_LISTEN, false, false},
    // SYN received
    {IPF_TCPS_SYN_RECEIVED, IPF_TCPS_ESTABLISHED, A, true, 0, IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED, true, true},
    {IPF_TCPS_SYN_RECEIVED, IPF_TCPS_SYN_SENT, S | A, true, 0, IPF_TCPS_SYN_RECEIVED, IPF_TCPS_SYN_SENT, true, false},
    {IPF_TCPS_SYN_RECEIVED, IPF_TCPS_ESTABLISHED, F | A, true, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_ESTABLISHED, true, true},
    {IPF_TCPS_SYN_RECEIVED, IPF_TCPS_SYN_SENT, S, true, 0, IPF_TCPS_SYN_RECEIVED, IPF_TCPS_SYN_SENT, false, false},
    // half established
    {IPF_TCPS_HALF_ESTAB, IPF_TCPS_LISTEN, F | A, false, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_LISTEN, true, true},
    {IPF_TCPS_HALF_ESTAB, IPF_TCPS_SYN_RECEIVED, A, false, 0, IPF_TCPS_HALF_ESTAB, IPF_TCPS_SYN_RECEIVED, true, true},
    {IPF_TCPS_HALF_ESTAB, IPF_TCPS_HALF_ESTAB, A, false, 0, IPF_TCPS_ESTABLISHED, IPF_TCPS_HALF_ESTAB, true, true},
    {IPF_TCPS_HALF_ESTAB, IPF_TCPS_CLOSE_WAIT, A, false, 0, IPF_TCPS_HALF_ESTAB, IPF_TCPS_CLOSE_WAIT, false, false},
    {IPF_TCPS_HALF_ESTAB, IPF_TCPS_LISTEN, S | A, false, 0, IPF_TCPS_HALF_ESTAB, IPF_TCPS_LISTEN, false, false},
    // established
    {IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED, F | A, true, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_ESTABLISHED, true, true},
    {IPF_TCPS_ESTABLISHED, IPF_TCPS_FIN_WAIT_1, F | A, true, 0, IPF_TCPS_CLOSING, IPF_TCPS_FIN_WAIT_1, true, true},
    {IPF_TCPS_ESTABLISHED, IPF_TCPS_FIN_WAIT_1, A, true, 0, IPF_TCPS_CLOSE_WAIT, IPF_TCPS_FIN_WAIT_1, true, true},
    {IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED, A | P, true, 100, IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED, true, true},
    {IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED, P, true, 10, IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED, true, true},
    // close wait, FIN wait 1, closing, last ACK
    {IPF_TCPS_CLOSE_WAIT, IPF_TCPS_FIN_WAIT_1, F | A, true, 0, IPF_TCPS_LAST_ACK, IPF_TCPS_FIN_WAIT_1, true, true},
    {IPF_TCPS_CLOSE_WAIT, IPF_TCPS_FIN_WAIT_1, A, true, 0, IPF_TCPS_CLOSE_WAIT, IPF_TCPS_FIN_WAIT_1, true, true},
    {IPF_TCPS_FIN_WAIT_1, IPF_TCPS_LAST_ACK, A, true, 0, IPF_TCPS_LAST_ACK, IPF_TCPS_LAST_ACK, true, true},
    {IPF_TCPS_FIN_WAIT_1, IPF_TCPS_CLOSE_WAIT, A, true, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_CLOSE_WAIT, true, true},
    {IPF_TCPS_FIN_WAIT_1, IPF_TCPS_CLOSING, A, true, 0, IPF_TCPS_LAST_ACK, IPF_TCPS_CLOSING, true, true},
    {IPF_TCPS_CLOSING, IPF_TCPS_LAST_ACK, A, true, 0, IPF_TCPS_TIME_WAIT, IPF_TCPS_LAST_ACK, true, true},
    {IPF_TCPS_CLOSING, IPF_TCPS_LAST_ACK, F | A, true, 0, IPF_TCPS_CLOSING, IPF_TCPS_LAST_ACK, true, true},
    {IPF_TCPS_LAST_ACK, IPF_TCPS_TIME_WAIT, A, true, 0, IPF_TCPS_LAST_ACK, IPF_TCPS_TIME_WAIT, true, true},
    {IPF_TCPS_LAST_ACK, IPF_TCPS_TIME_WAIT, F, true, 0, IPF_TCPS_LAST_ACK, IPF_TCPS_TIME_WAIT, false, false},
    // time wait, closed, FIN wait 2, nonsense
    {IPF_TCPS_TIME_WAIT, IPF_TCPS_LAST_ACK, A, true, 0, IPF_TCPS_CLOSED, IPF_TCPS_LAST_ACK, true, true},
    {IPF_TCPS_TIME_WAIT, IPF_TCPS_CLOSING, A, true, 0, IPF_TCPS_TIME_WAIT, IPF_TCPS_CLOSING, true, false},
    {IPF_TCPS_CLOSED, IPF_TCPS_CLOSED, A, true, 0, IPF_TCPS_CLOSED, IPF_TCPS_CLOSED, true, false},
    {IPF_TCPS_FIN_WAIT_2, IPF_TCPS_ESTABLISHED, A, true, 0, IPF_TCPS_FIN_WAIT_2, IPF_TCPS_ESTABLISHED, false, false},
    {12, IPF_TCPS_ESTABLISHED, A, true, 0, 12, IPF_TCPS_ESTABLISHED, false, false},
    {-1, IPF_TCPS_ESTABLISHED, A, true, 0, -1, IPF_TCPS_ESTABLISHED, false, false},
    // resets: closed without data, close wait with; the other side
    // follows to close wait unless it is already past established
    {IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED, R, true, 0, IPF_TCPS_CLOSED, IPF_TCPS_CLOSE_WAIT, true, true},
    {IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED, R | A, true, 5, IPF_TCPS_CLOSE_WAIT, IPF_TCPS_CLOSE_WAIT, true, true},
    {IPF_TCPS_SYN_SENT, IPF_TCPS_LISTEN, R | A | P, true, 0, IPF_TCPS_CLOSE_WAIT, IPF_TCPS_CLOSE_WAIT, true, true},
    {IPF_TCPS_LAST_ACK, IPF_TCPS_TIME_WAIT, R, true, 0, IPF_TCPS_CLOSED, IPF_TCPS_TIME_WAIT, true, true},
};

class tcp_age : public StateWorld {};

// Runs each row twice, once with side 0 as the sender and once with side 1, the two slots swapped
// to match. The outcome may therefore depend on who sent the packet but not on which side opened
// the connection.
TEST_F(tcp_age, MachineTable) {
    for (const AgeRow& r : kAge) {
        for (int dir = 0; dir < 2; dir++) {
            SCOPED_TRACE("state " + std::to_string(r.state) + " other " + std::to_string(r.other) + " flags " +
                         std::to_string(r.flags) + " dir " + std::to_string(dir));
            // The entry lives on the stack and the queue links to it, so it has to be unlinked
            // before the end of the loop body. The checks in between are EXPECT and not ASSERT, so
            // a failing row still gets there.
            ipf_queueentry tqe{};
            tqe.qe_state[dir] = static_cast<u_int>(r.state);
            tqe.qe_state[1 - dir] = static_cast<u_int>(r.other);
            // Parked on the pending queue: a move shows as a change of queue.
            ipf_queueappend(softc.ticks, &tqe, &softs->ipf_state_pending, &tqe);
            Segment sg = segment(dir, r.flags, 1000, 2000, 1000, static_cast<size_t>(r.payload));
            // The last argument, 1, has the new states written into the slots; the next test
            // passes 0 and finds them unchanged. The queue table is the one the entry may be moved
            // within.
            const int rv = ipf_tcp_age(&tqe, &sg.fin, softs->ipf_state_tcptq, r.fsm ? IS_TCPFSM : 0, 1);
            EXPECT_EQ(rv, r.accept ? 1 : 0);
            EXPECT_EQ(static_cast<int>(tqe.qe_state[dir]), r.nstate);
            EXPECT_EQ(static_cast<int>(tqe.qe_state[1 - dir]), r.nother);
            // The index is used only for rows that move. For the rows with state 12 or -1 it would
            // point outside the queue table, and those expect the entry to stay where it was
            // parked.
            if (r.moved)
                EXPECT_EQ(tqe.qe_queue, &softs->ipf_state_tcptq[r.nstate]);
            else
                EXPECT_EQ(tqe.qe_queue, &softs->ipf_state_pending);
            ipf_deletequeueentry(&tqe);
        }
    }
}

// Covers the two cases in which queue and state part ways: the queue changes while the states
// stay, and the states change while the queue stays.
TEST_F(tcp_age, ComputeOnlyAndRuleQueues) {
    // update 0 computes: the entry moves but its state slots stay.
    ipf_queueentry tqe{};
    tqe.qe_state[0] = IPF_TCPS_ESTABLISHED;
    tqe.qe_state[1] = IPF_TCPS_ESTABLISHED;
    ipf_queueappend(softc.ticks, &tqe, &softs->ipf_state_tcptq[IPF_TCPS_ESTABLISHED], &tqe);
    Segment rst = segment(0, R, 1000, 0, 0);
    // A reset without payload takes an established sender to closed, as in the table above. With
    // update 0 that result shows only in the queue, and both slots still read established.
    EXPECT_EQ(ipf_tcp_age(&tqe, &rst.fin, softs->ipf_state_tcptq, IS_TCPFSM, 0), 1);
    EXPECT_EQ(tqe.qe_state[0], static_cast<u_int>(IPF_TCPS_ESTABLISHED));
    EXPECT_EQ(tqe.qe_state[1], static_cast<u_int>(IPF_TCPS_ESTABLISHED));
    EXPECT_EQ(tqe.qe_queue, &softs->ipf_state_tcptq[IPF_TCPS_CLOSED]);
    ipf_deletequeueentry(&tqe);

    // An entry on its rule's queues keeps its queue; the state still moves.
    ipf_queueentry rq{};
    rq.qe_flags = IPF_QE_RULEQ;
    rq.qe_state[0] = IPF_TCPS_ESTABLISHED;
    rq.qe_state[1] = IPF_TCPS_ESTABLISHED;
    ipf_queueappend(softc.ticks, &rq, &softs->ipf_state_udptq, &rq);
    Segment fin = segment(0, F | A, 1000, 0, 0);
    EXPECT_EQ(ipf_tcp_age(&rq, &fin.fin, softs->ipf_state_tcptq, IS_TCPFSM, 1), 1);
    EXPECT_EQ(rq.qe_state[0], static_cast<u_int>(IPF_TCPS_FIN_WAIT_1));
    EXPECT_EQ(rq.qe_queue, &softs->ipf_state_udptq);
    ipf_deletequeueentry(&rq);
}

// An ACK from side 1, in time wait while side 0 is in last ACK, closes side 1 and gives the entry
// a new deadline.
TEST_F(tcp_age, TimeWaitToClosedDiesInSixtyTicks) {
    ipf_queueentry tqe{};
    tqe.qe_state[1] = IPF_TCPS_TIME_WAIT;
    tqe.qe_state[0] = IPF_TCPS_LAST_ACK;
    ipf_queueappend(softc.ticks, &tqe, &softs->ipf_state_tcptq[IPF_TCPS_TIME_WAIT], &tqe);
    // The clock moves on between queueing and the packet so that the deadline can be told apart:
    // it must be 60 ticks after the packet, which is 67 after the entry was queued.
    softc.ticks += 7;
    Segment ack = segment(1, A, 1000, 2000, 100);
    EXPECT_EQ(ipf_tcp_age(&tqe, &ack.fin, softs->ipf_state_tcptq, IS_TCPFSM, 1), 1);
    EXPECT_EQ(tqe.qe_state[1], static_cast<u_int>(IPF_TCPS_CLOSED));
    EXPECT_EQ(tqe.qe_queue, &softs->ipf_state_tcptq[IPF_TCPS_CLOSED]);
    EXPECT_EQ(tqe.qe_die, softc.ticks + 60);
    ipf_deletequeueentry(&tqe);
}

// Each timeout gets its own value, so a queue that takes the wrong one is seen. The table is a
// local array, initialised and destroyed here without touching the one in softs.
TEST_F(tcp_age, QueueTableOfTwelveInStateOrder) {
    softc.tcp_timeout = 101;
    softc.tcp_syn_sent = 102;
    softc.tcp_syn_received = 103;
    softc.tcp_idle_timeout = 104;
    softc.tcp_half_closed = 105;
    softc.tcp_last_ack = 106;
    softc.tcp_close_wait = 107;
    softc.tcp_time_wait = 108;
    softc.tcp_closed = 109;
    ipf_timeoutqueue tab[IPF_TCP_NSTATES];
    // Fills the table with rubbish first, so that the fields checked below must have been set by
    // ipf_sttab_init and cannot pass by being zero already.
    memset(tab, 0xaa, sizeof tab);
    ipf_sttab_init(&softc, tab);
    // Indexed by state. Some timeouts serve several states: tcp_timeout (101) is expected at 0, 3
    // and 7, and tcp_half_closed (105) at 5 and 6; the other seven appear once each.
    const u_int want[IPF_TCP_NSTATES] = {101, 102, 103, 101, 104, 105, 105, 101, 106, 107, 108, 109};
    for (int i = 0; i < IPF_TCP_NSTATES; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tab[i].tq_ttl, want[i]);
        EXPECT_EQ(tab[i].tq_ref, 1);
        EXPECT_EQ(tab[i].tq_head, nullptr);
        // The queues form one list in state order, ending in null. Each tq_pnext holds the address
        // of the pointer that leads to its queue, here the tq_next of the one before; the first
        // queue has none before it and is left out of that check.
        EXPECT_EQ(tab[i].tq_next, i + 1 < IPF_TCP_NSTATES ? &tab[i + 1] : nullptr);
        if (i > 0) {
            EXPECT_EQ(tab[i].tq_pnext, &tab[i - 1].tq_next);
        }
    }
    ipf_sttab_destroy(tab);
}

// ---- Options.

struct OptRow {
    const char* name;
    // The bytes that follow the 20-byte TCP header. Every row is a multiple of four long, because
    // the header length is counted in 32-bit words; padding is written out as kind 1 or 0.
    std::vector<uint8_t> opts;
    // 1 when the walk ends without a malformed option, -1 when at least one known option had the
    // wrong length. The third answer, 0 for an area that is cut short, has its own test below.
    int rv;
    // In winflags 0x3 is the pair of window scale flags and 0x4 SACK permitted, so the usual SYN
    // gives 0x7. bad counts malformed options, not segments: the row with two of them expects 2.
    uint32_t scale, winflags, mss, bad;
};

// A wrong length on a known option is counted and the walk goes on by that length: in {2, 3, 5, 4,
// 2, ...} the MSS takes three bytes and SACK permitted is still found behind it. A length below 2
// or past the area ends the walk and is not counted. The unknown kind 30 has length 6 and so
// covers 3, 3, 9, 9; the scale found is the 5 after it, not the 9.
const OptRow kOpts[] = {
    {"scale 20 kept as 14", {3, 3, 20, 1}, 1, 14, 0x3, 0, 0},
    {"scale 7", {1, 3, 3, 7}, 1, 7, 0x3, 0, 0},
    {"SACK permitted", {4, 2, 1, 1}, 1, 0, 0x4, 0, 0},
    {"MSS", {2, 4, 0x05, 0xb4}, 1, 0, 0, 1460, 0},
    {"the usual SYN", {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 6}, 1, 6, 0x7, 1460, 0},
    {"MSS of length 3, the walk goes on", {2, 3, 5, 4, 2, 1, 1, 1}, -1, 0, 0x4, 0, 1},
    {"window of length 4", {3, 4, 9, 9}, -1, 0, 0, 0, 1},
    {"SACK permitted of length 3 and MSS of 6", {4, 3, 0, 2, 6, 1, 1, 1, 1, 0, 0, 0}, -1, 0, 0, 0, 2},
    {"end of options stops", {0, 3, 3, 9}, 1, 0, 0, 0, 0},
    {"length past the area stops", {1, 1, 3, 40}, 1, 0, 0, 0, 0},
    {"length 1 stops", {3, 1, 3, 3, 5, 0, 0, 0}, 1, 0, 0, 0, 0},
    {"length 0 stops", {8, 0, 3, 3, 5, 0, 0, 0}, 1, 0, 0, 0, 0},
    {"a kind alone at the end", {1, 1, 1, 3}, 1, 0, 0, 0, 0},
    {"unknown kinds skipped", {30, 6, 3, 3, 9, 9, 3, 3, 5, 0, 0, 0}, 1, 5, 0x3, 0, 0},
};

TEST_F(tcp_age, OptionsTable) {
    for (const OptRow& r : kOpts) {
        SCOPED_TRACE(r.name);
        // The counter lives in softs and adds up over the rows, so it is cleared for each one to
        // make the expected count exact.
        softs->ipf_state_stats.iss_tcp_badopt = 0;
        Segment sg = segment(0, S, 1000, 0, 1000, 0, r.opts);
        ipf_tcp_side td{};
        EXPECT_EQ(ipf_tcpoptions(softs, &sg.fin, sg.tcp(), &td), r.rv);
        EXPECT_EQ(td.td_winscale, r.scale);
        EXPECT_EQ(td.td_winflags, r.winflags);
        EXPECT_EQ(td.td_maxseg, r.mss);
        EXPECT_EQ(softs->ipf_state_stats.iss_tcp_badopt, r.bad);
    }
}

TEST_F(tcp_age, OptionsCutShortAreNotReadPastTheData) {
    // Header longer than the segment.
    Segment sg = segment(0, S, 1000, 0, 1000, 0, {3, 3, 4, 0});
    // The header with its options is 24 bytes long, but the packet now claims 22 bytes of TCP.
    // Nothing is parsed, the answer is 0 and the segment is counted as too small.
    sg.fin.pi_dlen = 22;
    ipf_tcp_side td{};
    EXPECT_EQ(ipf_tcpoptions(softs, &sg.fin, sg.tcp(), &td), 0);
    EXPECT_EQ(softs->ipf_state_stats.iss_tcp_toosmall, 1u);
    EXPECT_EQ(td.td_winflags, 0u);

    // The first buffer ends inside the options: what it holds is parsed,
    // and the answer says the area was cut.
    Segment cut = segment(0, S, 1000, 0, 1000, 0, {2, 4, 0x05, 0xb4, 3, 3, 9, 0});
    // The first buffer gets 44 bytes: 20 of IP, 20 of TCP and 4 of the 8 option bytes. The MSS
    // fits in it whole and the window scale lies in the next buffer. An answer of 0 therefore does
    // not mean that the side block was left untouched.
    struct mbuf* m = inet_test::chain(cut.bytes, {20 + 24});
    cut.attach(m);
    ipf_tcp_side td2{};
    EXPECT_EQ(ipf_tcpoptions(softs, &cut.fin, cut.tcp(), &td2), 0);
    EXPECT_EQ(td2.td_maxseg, 1460u);
    EXPECT_EQ(td2.td_winflags, 0u);
    m_freem(m);
}

// ---- The window check over connections.

class tcp_window : public StateWorld {};

struct Isns {
    uint32_t a, b;  // initial sequence numbers of side 0 and side 1
};
// The first pair stays away from any boundary. With 0xffffff00 the 300 bytes of side 0 run across
// zero, from 0xffffff01 to 0x2d, while 0x7ffffff0 lets side 1 cross the sign bit. With 0xfffffffe
// the wrap comes right after the SYN, at offset 2.
const Isns kIsns[] = {{1000, 500000}, {0xffffff00u, 0x7ffffff0u}, {0xfffffffeu, 0xffff0000u}};

// One segment of a connection and what must follow from it.
struct Step {
    int dir;
    uint8_t flags;
    // Offsets count as TCP does, with SYN and FIN taking one number each. Side 0 sends its SYN at
    // 0, 300 bytes from 1, its FIN at 301, and then stands at 302; side 1 in the same way ends at
    // 1202.
    uint32_t seqoff, ackoff;  // from each side's ISN (ack: the other's)
    size_t payload;
    // These belong to fixed sides, s0 to side 0 and s1 to side 1, whoever sent the segment. AgeRow
    // above is relative to the sender instead.
    int s0, s1;               // states afterwards
};

TEST_F(tcp_window, HandshakeDataAndCloseAcrossTheWrap) {
    // The steps run on one entry, so each depends on those before it and their order matters. A
    // segment moves only its sender's state: side 1 stays in SYN received until it sends an ACK of
    // its own. The last two rows are the same segment on purpose; the first takes side 1 to time
    // wait and the second to closed.
    const Step steps[] = {
        {1, S | A, 0, 1, 0, IPF_TCPS_SYN_SENT, IPF_TCPS_SYN_RECEIVED},
        {0, A, 1, 1, 0, IPF_TCPS_ESTABLISHED, IPF_TCPS_SYN_RECEIVED},
        {0, A | P, 1, 1, 300, IPF_TCPS_ESTABLISHED, IPF_TCPS_SYN_RECEIVED},
        {1, A, 1, 301, 0, IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED},
        {1, A | P, 1, 301, 1200, IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED},
        {0, A, 301, 1201, 0, IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED},
        {0, F | A, 301, 1201, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_ESTABLISHED},
        {1, F | A, 1201, 302, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_CLOSING},
        {0, A, 302, 1202, 0, IPF_TCPS_LAST_ACK, IPF_TCPS_CLOSING},
        {1, A, 1202, 302, 0, IPF_TCPS_LAST_ACK, IPF_TCPS_TIME_WAIT},
        {1, A, 1202, 302, 0, IPF_TCPS_LAST_ACK, IPF_TCPS_CLOSED},
    };
    for (const Isns& isn : kIsns) {
        SCOPED_TRACE("isn " + std::to_string(isn.a) + "/" + std::to_string(isn.b));
        // The opening SYN has already gone through the entry here, so the steps start with the
        // answer to it.
        ipf_state_entry* is = entry_from_syn(isn.a, 65535);
        EXPECT_EQ(is->is_sti.qe_state[0], static_cast<u_int>(IPF_TCPS_SYN_SENT));
        for (const Step& s : steps) {
            SCOPED_TRACE("step flags " + std::to_string(s.flags) + " dir " + std::to_string(s.dir));
            const uint32_t seq = (s.dir == 0 ? isn.a : isn.b) + s.seqoff;
            // The acknowledgement counts from the other side's ISN. Unsigned addition wraps modulo
            // 2^32, which is what carries the connection across zero.
            const uint32_t ack = (s.dir == 0 ? isn.b : isn.a) + s.ackoff;
            Segment sg = segment(s.dir, s.flags, seq, ack, 65535, s.payload);
            EXPECT_EQ(ipf_tcp_window_check(&sg.fin, sg.tcp(), is), 1);
            EXPECT_EQ(sg.fin.pi_flx & PI_OOW, 0u);
            EXPECT_EQ(static_cast<int>(is->is_sti.qe_state[0]), s.s0);
            EXPECT_EQ(static_cast<int>(is->is_sti.qe_state[1]), s.s1);
        }
        // First sequences of each side as the handshake gave them.
        EXPECT_EQ(is->is_s0[0], isn.a + 1);
        EXPECT_EQ(is->is_s0[1], isn.b + 1);
        EXPECT_EQ(is->is_sti.qe_queue, &softs->ipf_state_tcptq[IPF_TCPS_CLOSED]);
        EXPECT_EQ(softs->ipf_state_stats.iss_oow, 0u);
        free_entry(is);
    }
}

// An established connection: sides as after a handshake with windows of
// 65535 and no scaling.
struct Established {
    // The test that gets the entry has to give it back with free_entry.
    ipf_state_entry* is;
    uint32_t a, b;  // next sequence of side 0 and side 1
};

TEST_F(tcp_window, SegmentsOutsideTheWindowAreRefusedAndCounted) {
    struct Row {
        const char* name;
        int dir;
        // Signed and wider than a sequence number so that rows can say "behind". The cast to
        // uint32_t turns -65535 into 0xffff0001, and adding that modulo 2^32 steps back by 65535.
        int64_t seqoff;  // from the side's next sequence
        int64_t ackoff;  // from the other's next sequence
        size_t payload;
        bool accept;
    };
    // The limits come in pairs, the last value allowed and the first refused. 65535 bytes from the
    // next sequence just fill the window, and the same length one byte later ends one past it.
    // Backwards, a start 65535 behind passes and 65536 does not. Acknowledgements may be off by up
    // to 66000 either way.
    const Row rows[] = {
        {"in order", 0, 0, 0, 100, true},
        {"the whole window", 0, 0, 0, 65535, true},
        {"one past the window", 0, 1, 0, 65535, false},
        {"far ahead", 0, 200000, 0, 10, false},
        {"a window behind", 1, -65535, 0, 10, true},
        {"a window and one behind", 1, -65536, 0, 10, false},
        {"far behind", 1, -300000, 0, 10, false},
        {"ack 66000 ahead", 0, 0, 66000, 0, true},
        {"ack 66001 ahead", 0, 0, 66001, 0, false},
        {"ack 66000 behind", 0, 0, -66000, 0, true},
        {"ack 66001 behind", 0, 0, -66001, 0, false},
    };
    for (const Isns& isn : kIsns) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " isn " + std::to_string(isn.a));
            // Every row gets an entry of its own, since an accepted segment moves the window and
            // would shift the limits for the next row.
            Established c = established(isn.a, isn.b);
            softs->ipf_state_stats = {};
            const uint32_t mine = r.dir == 0 ? c.a : c.b, theirs = r.dir == 0 ? c.b : c.a;
            Segment sg = segment(r.dir, A, mine + static_cast<uint32_t>(r.seqoff),
                                 theirs + static_cast<uint32_t>(r.ackoff), 65535, r.payload);
            EXPECT_EQ(ipf_tcp_window_check(&sg.fin, sg.tcp(), c.is), r.accept ? 1 : 0);
            EXPECT_EQ((sg.fin.pi_flx & PI_OOW) != 0, !r.accept);
            EXPECT_EQ(softs->ipf_state_stats.iss_oow, r.accept ? 0u : 1u);
            // A refusal is counted twice, in the general out-of-window counter and in the TCP one,
            // and the packet is marked PI_OOW.
            EXPECT_EQ(softs->ipf_state_stats.iss_tcp_oow, r.accept ? 0u : 1u);
            free_entry(c.is);
        }
    }
}

TEST_F(tcp_window, ZeroWindowCountsAsOneAndScaleAppliesAfterTheSyn) {
    // The answer to a SYN with window 0 and scale 20: maximum window 1,
    // the receiver's limit one byte on, the shift kept at 14.
    ipf_state_entry* is = entry_from_syn(1000, 65535);
    Segment sa = segment(1, S | A, 9000, 1001, 0, 0, {3, 3, 20, 1});
    EXPECT_EQ(ipf_tcp_window_check(&sa.fin, sa.tcp(), is), 1);
    // A reference into the entry, so the checks after the second segment see the updated values.
    const ipf_tcp_side& s1 = is->is_ps.is_ts.ts_data[1];
    EXPECT_EQ(s1.td_maxwin, 1u);
    // The SYN takes sequence 9000 and moves the end to 9001; the zero window, counted as one, puts
    // the limit at 9002.
    EXPECT_EQ(s1.td_maxend, 9000u + 1 + 1);
    EXPECT_EQ(s1.td_winscale, 14u);
    EXPECT_EQ(s1.td_winflags, TCP_WSCALE_SEEN | TCP_WSCALE_FIRST);
    // Its next window is scaled and becomes the maximum.
    Segment ack = segment(1, A, 9001, 1001, 2);
    EXPECT_EQ(ipf_tcp_window_check(&ack.fin, ack.tcp(), is), 1);
    EXPECT_EQ(s1.td_maxwin, 2u << 14);
    // The FIRST flag is gone once a window has been scaled, while SEEN stays for the rest of the
    // connection.
    EXPECT_EQ(s1.td_winflags, TCP_WSCALE_SEEN);
    // A window announced by side 1 limits what side 0 may send: acknowledgement 1001 plus 2 << 14
    // = 32768 gives 33769.
    EXPECT_EQ(is->is_ps.is_ts.ts_data[0].td_maxend, 1001u + (2u << 14));
    free_entry(is);
}

// A copy of an entry made from a peer's records: the SYN offered scale 7,
// the answer's scale (7 too) never reached the copy.  After the peer's
// update moves both sides to established, the answerer's 512-unit windows
// (65536 bytes) must keep letting the opener's data through.
TEST_F(tcp_window, CopiedEntryReadsTheAnswerersWindowsAtTheLargestShift) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "the other side still silent");
        ipf_state_entry* is = entry_from_syn(1000, 65535);
        ipf_tcp_side* s = is->is_ps.is_ts.ts_data;
        s[0].td_winscale = 7;
        s[0].td_winflags = TCP_WSCALE_SEEN | TCP_WSCALE_FIRST;
        // The update: the handshake done on the peer.
        s[0].td_end = 1001;
        // 512 << 7 is 65536, so the update lets side 0 send up to 66537. The data below has to get
        // past that point.
        s[0].td_maxend = 1001 + (512u << 7);
        s[1].td_end = 9001;
        s[1].td_maxend = 9001 + 65535;
        s[1].td_maxwin = 65535;
        is->is_sti.qe_state[0] = IPF_TCPS_ESTABLISHED;
        is->is_sti.qe_state[1] = answered ? IPF_TCPS_ESTABLISHED : IPF_TCPS_LISTEN;
        // Must come after the states are set, as its result depends on them: side 1 gets shift 14
        // once it is established and keeps 0 while it is still in listen.
        ipf_tcp_sync_scale(is);
        EXPECT_EQ(s[0].td_winscale, 7u) << "the opener's own scale stays";
        EXPECT_EQ(s[1].td_winscale, answered ? 14u : 0u);
        if (!answered) {
            free_entry(is);
            continue;
        }
        // Past what the update allowed: only the answerer's own windows,
        // scaled, open the way.
        for (uint32_t seq = 1001; seq < 1001 + 160000; seq += 40000) {
            SCOPED_TRACE("data at " + std::to_string(seq));
            // The ACK goes first because it raises side 0's limit for the data that follows. The
            // third round sends 81001 to 121001, past the 66537 of the update; with the window
            // read as a bare 512 bytes the limit would not reach it, while 512 << 14 is about 8
            // million.
            Segment ack = segment(1, A, 9001, seq, 512);
            EXPECT_EQ(ipf_tcp_window_check(&ack.fin, ack.tcp(), is), 1);
            Segment data = segment(0, A, seq, 9001, 512, 40000);
            EXPECT_EQ(ipf_tcp_window_check(&data.fin, data.tcp(), is), 1);
            EXPECT_EQ(data.fin.pi_flx & PI_OOW, 0u);
        }
        free_entry(is);
    }
}

// Some hosts refuse a connection with a reset of sequence 0 that only its acknowledgement ties to
// the connection. It is let through when that acknowledgement is within one of side 0's next
// sequence, and refused at two off.
TEST_F(tcp_window, ResetAnsweringWithSequenceZero) {
    // Sequence 0 lies far outside both windows here.
    for (int skew = -2; skew <= 2; skew++) {
        SCOPED_TRACE("ack off by " + std::to_string(skew));
        Established c = established(0x40000000u, 0x60000000u);
        Segment rst = segment(1, R | A, 0, c.a + static_cast<uint32_t>(skew), 0);
        const bool ok = skew >= -1 && skew <= 1;
        EXPECT_EQ(ipf_tcp_window_check(&rst.fin, rst.tcp(), c.is), ok ? 1 : 0);
        if (ok) {
            // The same outcome as a reset without data in the state table: the sender is closed
            // and the established other side follows to close wait.
            EXPECT_EQ(c.is->is_sti.qe_state[1], static_cast<u_int>(IPF_TCPS_CLOSED));
            EXPECT_EQ(c.is->is_sti.qe_state[0], static_cast<u_int>(IPF_TCPS_CLOSE_WAIT));
        }
        free_entry(c.is);
    }
    // Without the ACK bit sequence 0 is just out of window.
    Established c = established(0x40000000u, 0x60000000u);
    Segment rst = segment(1, R, 0, 0, 0);
    EXPECT_EQ(ipf_tcp_window_check(&rst.fin, rst.tcp(), c.is), 0);
    free_entry(c.is);
}

// A SYN on an entry whose sides are both past established belongs to a new connection on the same
// ports. It is refused, and the old entry goes to the delete queue. The last row is the
// counterexample: one side is still established, so the entry stays.
TEST_F(tcp_window, NewSynAfterBothSidesClosingSendsTheEntryToDelete) {
    struct Row {
        int s0, s1;
        bool deleted;
    };
    const Row rows[] = {
        {IPF_TCPS_FIN_WAIT_1, IPF_TCPS_FIN_WAIT_1, true},
        {IPF_TCPS_TIME_WAIT, IPF_TCPS_LAST_ACK, true},
        {IPF_TCPS_CLOSED, IPF_TCPS_CLOSE_WAIT, true},
        {IPF_TCPS_ESTABLISHED, IPF_TCPS_FIN_WAIT_1, false},
    };
    for (const Row& r : rows) {
        for (int dir = 0; dir < 2; dir++) {
            SCOPED_TRACE(std::to_string(r.s0) + "/" + std::to_string(r.s1) + " dir " + std::to_string(dir));
            Established c = established(1000, 900000);
            c.is->is_sti.qe_state[0] = static_cast<u_int>(r.s0);
            c.is->is_sti.qe_state[1] = static_cast<u_int>(r.s1);
            softs->ipf_state_stats = {};
            // The SYN starts at its side's next sequence, so it lies inside the window and the
            // outcome turns on the states alone.
            Segment syn = segment(dir, S, dir == 0 ? c.a : c.b, 0, 65535);
            const int rv = ipf_tcp_window_check(&syn.fin, syn.tcp(), c.is);
            if (r.deleted) {
                EXPECT_EQ(rv, 0);
                EXPECT_EQ(c.is->is_sti.qe_queue, &softs->ipf_state_deletetq);
                EXPECT_EQ(c.is->is_sti.qe_state[1 - dir], static_cast<u_int>(IPF_TCPS_CLOSED));
                EXPECT_EQ(softs->ipf_state_stats.iss_tcp_closing, 1u);
            } else {
                // Only the queue and the counter are checked here; whether the SYN itself is
                // accepted is left open.
                EXPECT_NE(c.is->is_sti.qe_queue, &softs->ipf_state_deletetq);
                EXPECT_EQ(softs->ipf_state_stats.iss_tcp_closing, 0u);
            }
            free_entry(c.is);
        }
    }
}

// An entry picked up in the middle of a connection has not seen the windows from the start, so it
// allows data twice the other side's maximum window behind, 64000 bytes here. An entry that began
// with a SYN allows one window.
TEST_F(tcp_window, MidFlightEntriesAcceptTwoWindowsBehind) {
    struct Row {
        const char* name;
        int64_t behind;
        bool fsm;
        bool accept;
    };
    // The other side's maximum window is 4 x 8000 = 32000.
    const Row rows[] = {
        {"one window behind", 32000, false, true},
        {"one and a half behind", 48000, false, true},
        {"two windows behind", 64000, false, true},
        {"just over two behind", 64001, false, false},
        {"one and a half behind, from a SYN", 48000, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ipf_state_entry* is = entry_midflight(0xfffff000u, 77777, 8000);
        // The same entry with only this flag added, so the differing result for 48000 bytes comes
        // from the flag and not from the numbers.
        if (r.fsm) is->is_flags |= IS_TCPFSM;
        Segment sg = segment(0, A, 0xfffff000u - static_cast<uint32_t>(r.behind), 77777, 8000, 100);
        EXPECT_EQ(ipf_tcp_window_check(&sg.fin, sg.tcp(), is), r.accept ? 1 : 0);
        free_entry(is);
    }
}

TEST_F(tcp_window, SackWidensByOneWindowOnlyWhenBothSidesPermitIt) {
    // Bit 0 stands for side 0 and bit 1 for side 1, so the four values cover neither, each one
    // alone, and both.
    for (uint32_t perm : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE("SACK permitted by " + std::to_string(perm));
        Established c = established(5000, 70000);
        if (perm & 1) c.is->is_ps.is_ts.ts_data[0].td_winflags |= TCP_SACK_PERMIT;
        if (perm & 2) c.is->is_ps.is_ts.ts_data[1].td_winflags |= TCP_SACK_PERMIT;
        softs->ipf_state_stats = {};
        // Data starting at the end of what the receiver allows.
        Segment sg = segment(0, A, c.is->is_ps.is_ts.ts_data[0].td_maxend, c.b, 65535, 500);
        EXPECT_EQ(ipf_tcp_window_check(&sg.fin, sg.tcp(), c.is), perm == 3 ? 1 : 0);
        // Also counted apart, so that segments let in by the wider window can be told from
        // ordinary ones.
        EXPECT_EQ(softs->ipf_state_stats.iss_winsack, perm == 3 ? 1u : 0u);
        free_entry(c.is);
    }
}

TEST_F(tcp_window, StrictRefusesOutOfOrderAndLooseChecksNothing) {
    Established c = established(1000, 2000);
    c.is->is_flags |= IS_STRICT;
    // Ten bytes past the next sequence is well inside the window and would pass on an ordinary
    // entry; strict wants the exact next one.
    Segment later = segment(0, A, c.a + 10, c.b, 65535, 10);
    EXPECT_EQ(ipf_tcp_window_check(&later.fin, later.tcp(), c.is), 0);
    EXPECT_NE(later.fin.pi_flx & PI_OOW, 0u);
    EXPECT_EQ(softs->ipf_state_stats.iss_tcp_strict, 1u);
    // The refused segment must not have moved the entry: the sequence expected is still c.a, and
    // the segment that starts there passes.
    Segment next = segment(0, A, c.a, c.b, 65535, 10);
    EXPECT_EQ(ipf_tcp_window_check(&next.fin, next.tcp(), c.is), 1);
    free_entry(c.is);

    Established l = established(1000, 2000);
    l.is->is_flags |= IS_LOOSE;
    Segment far = segment(0, A, l.a + 5000000, l.b, 65535, 10);
    EXPECT_EQ(ipf_tcp_window_check(&far.fin, far.tcp(), l.is), 1);
    free_entry(l.is);
}

TEST_F(tcp_window, StateMachineRefusalIsCounted) {
    Established c = established(1000, 2000);
    c.is->is_sti.qe_state[0] = IPF_TCPS_LAST_ACK;
    // The sequence is the next one in order, so the window is not what refuses it. A FIN without
    // ACK is refused by the state machine in last ACK, and that has a counter of its own.
    Segment fin = segment(0, F, c.a, 0, 65535);
    EXPECT_EQ(ipf_tcp_window_check(&fin.fin, fin.tcp(), c.is), 0);
    EXPECT_EQ(softs->ipf_state_stats.iss_tcp_fsm, 1u);
    free_entry(c.is);
}

// ---- New initial sequence numbers.

class tcp_isn : public StateWorld {};

TEST_F(tcp_isn, OffsetsAppliedBothWaysWithChecksumsRecomputed) {
    struct Row {
        // The offset is na - a modulo 2^32. In the second row it is 0x110: a + 16 wraps to 0 while
        // na + 16 is 0x210 and does not. A wrap on one side alone changes the difference by 2^32,
        // which is 1 in the ones' complement sum, so the checksum correction is not the same for
        // every segment.
        uint32_t a, na;  // side 0's ISN and the one it is given
        uint32_t b, nb;  // side 1's
    };
    // Offsets that make later words wrap at different points, so that a
    // checksum adjustment kept from the SYN alone would be one off.
    const Row rows[] = {
        {1000, 0x12345678u, 7000, 0x9abcdef0u},
        {0xfffffff0u, 0x00000100u, 0x00000010u, 0xffffff80u},
        {0x0000fff0u, 0xffff0008u, 0xfffe0000u, 0x0001ffffu},
    };
    // Keeps a copy of each rewritten packet, so the SYN+ACK can be stored after the inbound change
    // and again after the outbound one.
    std::vector<Bytes> written;
    for (const Row& r : rows) {
        SCOPED_TRACE("isn " + std::to_string(r.a));
        ipf_state_entry* is = entry_from_syn(r.a, 65535);
        is->is_pass |= FR_NEWISN;
        // The SYN goes out.
        g_next_isn = r.na;
        Segment syn = segment(0, S, r.a, 0, 65535);
        syn.fin.pi_out = 1;
        // Takes the number from the generator, whose double returns g_next_isn, and records the
        // offset in the entry. It has to run before ipf_fixoutisn, which applies that offset to
        // the packet.
        ipf_checknewisn(&syn.fin, is);
        EXPECT_NE(is->is_flags & IS_ISNSYN, 0u);
        EXPECT_EQ(static_cast<uint32_t>(is->is_isninc[0]), r.na - r.a);
        ipf_fixoutisn(&syn.fin, is);
        EXPECT_EQ(ntohl(syn.tcp()->th_seq), r.na);
        written.push_back(syn.bytes);
        // A second SYN keeps the offset taken.
        g_next_isn = 0x55555555u;
        ipf_checknewisn(&syn.fin, is);
        EXPECT_EQ(static_cast<uint32_t>(is->is_isninc[0]), r.na - r.a);

        // The SYN+ACK comes back acknowledging the new ISN; it leaves
        // through the other interface with its own new ISN.
        Segment sa = segment(1, S | A, r.b, r.na + 1, 65535);
        // The inbound direction undoes side 0's offset in the acknowledgement, so side 0 sees its
        // own ISN plus one.
        ipf_fixinisn(&sa.fin, is);
        EXPECT_EQ(ntohl(sa.tcp()->th_ack), r.a + 1);
        written.push_back(sa.bytes);
        g_next_isn = r.nb;
        sa.fin.pi_out = 1;
        // The same step for side 1, whose offset is kept apart from side 0's and marked by
        // IS_ISNACK instead of IS_ISNSYN.
        ipf_checknewisn(&sa.fin, is);
        EXPECT_NE(is->is_flags & IS_ISNACK, 0u);
        ipf_fixoutisn(&sa.fin, is);
        EXPECT_EQ(ntohl(sa.tcp()->th_seq), r.nb);
        written.push_back(sa.bytes);

        // Data both ways, across the points where the words wrap.
        for (uint32_t k : {1u, 15u, 16u, 17u, 255u, 256u, 65535u, 65536u, 1000000u}) {
            // Each k sends four segments, one out and one in for each side: outbound the sender's
            // sequence is shifted, inbound the acknowledgement is shifted back. The payload
            // lengths vary with k to give both odd and even ones, as an odd last byte is padded in
            // the checksum.
            Segment out = segment(0, A | P, r.a + k, r.nb + 1, 65535, k % 7);
            out.fin.pi_out = 1;
            ipf_fixoutisn(&out.fin, is);
            EXPECT_EQ(ntohl(out.tcp()->th_seq), r.na + k);
            written.push_back(out.bytes);
            Segment in = segment(1, A, r.nb + k, r.na + k, 65535, k % 5);
            ipf_fixinisn(&in.fin, is);
            EXPECT_EQ(ntohl(in.tcp()->th_ack), r.a + k);
            written.push_back(in.bytes);
            Segment rout = segment(1, A, r.b + k, r.a + k, 65535, 3);
            rout.fin.pi_out = 1;
            ipf_fixoutisn(&rout.fin, is);
            EXPECT_EQ(ntohl(rout.tcp()->th_seq), r.nb + k);
            written.push_back(rout.bytes);
            Segment rin = segment(0, A, r.na + k, r.nb + k, 65535, 0);
            ipf_fixinisn(&rin.fin, is);
            EXPECT_EQ(ntohl(rin.tcp()->th_ack), r.b + k);
            written.push_back(rin.bytes);
        }
        free_entry(is);
    }
    // The checker looks at the packets of all rows in one run, and 0 means it found none wrong.
    EXPECT_EQ(run_checker(written), 0);
}

TEST_F(tcp_isn, HardwareChecksumLeavesTheFieldAlone) {
    ipf_state_entry* is = entry_from_syn(1000, 65535);
    is->is_pass |= FR_NEWISN;
    g_next_isn = 0x12340000u;
    Segment syn = segment(0, S, 1000, 0, 65535);
    syn.fin.pi_out = 1;
    ipf_checknewisn(&syn.fin, is);
    struct mbuf* m = inet_test::chain(syn.bytes);
    syn.attach(m);
    // Marks the TCP checksum as left to the hardware, which will compute it over the final bytes.
    // The sequence number must still be rewritten, but the checksum field has to stay as it was.
    m->m_pkthdr.csum_flags = M_CSUM_TCPv4;
    const uint16_t before = syn.tcp()->th_sum;
    ipf_fixoutisn(&syn.fin, is);
    EXPECT_EQ(ntohl(syn.tcp()->th_seq), 0x12340000u);
    EXPECT_EQ(syn.tcp()->th_sum, before);
    m_freem(m);
    free_entry(is);
}

}  // namespace
