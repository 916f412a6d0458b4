// The synchronous PPP engine on the host over the harness's lower driver:
// the automaton's edges as a table over a recording protocol entry, then
// the engine's framing, queues and control-packet builders, then LCP's
// options and the link phases.

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "net/if.h"
#include "net/if_spppvar.h"
#include "net/tests/sppp_harness.h"
#include "net/tests/sppp_proto_doubles.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/time.h"

using namespace sppp_test;

namespace {

// ---- A recording protocol entry in LCP's slot: the automaton's edges
// without LCP's own actions.

std::vector<std::string> calls;
// What the recording r_rcr returns: 1 accepts the request, 0 refuses it and a negative value calls
// it malformed. The automaton test loads it from the row.
int rcr_result = 1;

// Keeps the order of the hooks as well as their names, because the test compares the whole
// sequence as one string.
void rec(const char* what) { calls.emplace_back(what); }
void r_up(struct sppp*) { rec("Up"); }
void r_down(struct sppp*) { rec("Down"); }
void r_open(struct sppp*) { rec("Open"); }
void r_close(struct sppp*) { rec("Close"); }
void r_to(void*);
// Sends no answer itself, which is why the Configure-Request rows that reach it expect an empty
// list of sent packets.
int r_rcr(struct sppp*, struct lcp_header*, int) {
    rec("RCR");
    return rcr_result;
}
void r_rej(struct sppp*, struct lcp_header*, int) { rec("rej"); }
void r_nak(struct sppp*, struct lcp_header*, int) { rec("nak"); }
void r_tlu(struct sppp*) { rec("tlu"); }
void r_tld(struct sppp*) { rec("tld"); }
void r_tls(struct sppp*) { rec("tls"); }
void r_tlf(struct sppp*) { rec("tlf"); }
void r_scr(struct sppp*) { rec("scr"); }

// Uses LCP's protocol number and index, so the engine works on LCP's state, timer and counters
// while the hooks called are the recording ones.
const struct cp rlcp = {PPP_LCP, IDX_LCP, CP_LCP, "lcp", r_up,  r_down, r_open, r_close, r_to,
                        r_rcr,   r_rej,   r_nak,  r_tlu, r_tld, r_tls,  r_tlf,  r_scr};
// A callout passes a single argument, the sppp record, so the protocol entry is bound here. It is
// declared ahead of rlcp because each of the two refers to the other.
void r_to(void* sp) { sppp_to_event(&rlcp, static_cast<struct sppp*>(sp)); }

// Turns {"RCR", "tlu"} into "RCR,tlu", and an empty list into an empty string, the form the
// expected columns use.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

std::string code_names(const std::vector<cpacket>& v) {
    std::vector<std::string> n;
    for (const cpacket& c : v) n.emplace_back(sppp_cp_type_name(c.code));
    return joined(n);
}

// Events are negative; positive values are received codes.
enum : int { EV_UP = -1, EV_DOWN = -2, EV_OPEN = -3, EV_CLOSE = -4, EV_TO = -5 };

// One row of the automaton: a starting state, a single event and what must be seen afterwards. A
// negative rst makes the test start the counter at 5, and a negative rst_after skips the check of
// the counter, so a row with -1 there says nothing about it.
struct edge {
    const char* name;
    int from;
    int event;
    int to;
    const char* sent;   // LCP packets the automaton sent, by code name
    const char* calls;  // hooks called, in order
    bool timer;         // restart timer running afterwards
    int ierrors;
    int rst = -1;       // restart counter before (TO rows); after, if `rst_after` >= 0
    int rst_after = -1;
    int rcr = 1;
    bool stale = false;  // identifier differs from the last request's
};

// The trailing values are positional: rst, rst_after, rcr, stale. For example
// to_ack_rcvd_retries_from_req_sent ends in 3, 2: the counter starts at 3, the timeout falls back
// to Req-Sent, sends a new request through scr and leaves 2. With a counter of 0,
// to_req_sent_gives_up calls tlf and stops instead. A field inserted in the middle of edge would
// shift these values without a type error.
const edge edges[] = {
    // Events from below and above.
    {"up_in_initial", STATE_INITIAL, EV_UP, STATE_CLOSED, "", "", false, 0},
    {"up_in_starting", STATE_STARTING, EV_UP, STATE_REQ_SENT, "", "scr", true, 0, -1, 10},
    {"up_in_opened_is_illegal", STATE_OPENED, EV_UP, STATE_OPENED, "", "", false, 0},
    {"down_in_closed", STATE_CLOSED, EV_DOWN, STATE_INITIAL, "", "", false, 0},
    {"down_in_closing", STATE_CLOSING, EV_DOWN, STATE_INITIAL, "", "", false, 0},
    {"down_in_stopped", STATE_STOPPED, EV_DOWN, STATE_STARTING, "", "tls", false, 0},
    {"down_in_ack_rcvd", STATE_ACK_RCVD, EV_DOWN, STATE_STARTING, "", "", false, 0},
    {"down_in_opened", STATE_OPENED, EV_DOWN, STATE_STARTING, "", "tld", false, 0},
    {"open_in_initial", STATE_INITIAL, EV_OPEN, STATE_STARTING, "", "tls", false, 0},
    {"open_in_closed", STATE_CLOSED, EV_OPEN, STATE_REQ_SENT, "", "scr", true, 0, -1, 10},
    {"open_in_closing", STATE_CLOSING, EV_OPEN, STATE_STOPPING, "", "", true, 0},
    {"open_in_stopped_does_nothing", STATE_STOPPED, EV_OPEN, STATE_STOPPED, "", "", false, 0},
    {"open_in_opened_does_nothing", STATE_OPENED, EV_OPEN, STATE_OPENED, "", "", false, 0},
    {"close_in_starting", STATE_STARTING, EV_CLOSE, STATE_INITIAL, "", "tlf", false, 0},
    {"close_in_stopped", STATE_STOPPED, EV_CLOSE, STATE_CLOSED, "", "", false, 0},
    {"close_in_stopping", STATE_STOPPING, EV_CLOSE, STATE_CLOSING, "", "", true, 0},
    {"close_in_req_sent", STATE_REQ_SENT, EV_CLOSE, STATE_CLOSING, "term-req", "", true, 0, -1, 2},
    {"close_in_opened", STATE_OPENED, EV_CLOSE, STATE_CLOSING, "term-req", "tld", true, 0, -1, 2},
    {"close_in_closed_does_nothing", STATE_CLOSED, EV_CLOSE, STATE_CLOSED, "", "", false, 0},
    // Timer expiry with the counter before it is decremented.
    {"to_req_sent_retries", STATE_REQ_SENT, EV_TO, STATE_REQ_SENT, "", "scr", true, 0, 1, 0},
    {"to_ack_rcvd_retries_from_req_sent", STATE_ACK_RCVD, EV_TO, STATE_REQ_SENT, "", "scr", true, 0, 3, 2},
    {"to_ack_sent_retries", STATE_ACK_SENT, EV_TO, STATE_ACK_SENT, "", "scr", true, 0, 1, 0},
    {"to_req_sent_gives_up", STATE_REQ_SENT, EV_TO, STATE_STOPPED, "", "tlf", false, 0, 0, -1},
    {"to_closing_retries", STATE_CLOSING, EV_TO, STATE_CLOSING, "term-req", "", true, 0, 1, 0},
    {"to_closing_gives_up", STATE_CLOSING, EV_TO, STATE_CLOSED, "", "tlf", false, 0, 0, -1},
    {"to_stopping_gives_up", STATE_STOPPING, EV_TO, STATE_STOPPED, "", "tlf", false, 0, 0, -1},
    // Configure-Request.
    {"conf_req_in_closed_is_not_parsed", STATE_CLOSED, CONF_REQ, STATE_CLOSED, "term-ack", "", false, 0},
    {"conf_req_in_stopping_ignored", STATE_STOPPING, CONF_REQ, STATE_STOPPING, "", "", true, 0},
    {"conf_req_ack_in_req_sent", STATE_REQ_SENT, CONF_REQ, STATE_ACK_SENT, "", "RCR", true, 0},
    {"conf_req_nak_in_ack_sent", STATE_ACK_SENT, CONF_REQ, STATE_REQ_SENT, "", "RCR", true, 0, -1, -1, 0},
    {"conf_req_ack_in_ack_rcvd_opens", STATE_ACK_RCVD, CONF_REQ, STATE_OPENED, "", "RCR,tlu", false, 0},
    {"conf_req_nak_in_ack_rcvd", STATE_ACK_RCVD, CONF_REQ, STATE_ACK_RCVD, "", "RCR", true, 0, -1, -1, 0},
    {"conf_req_in_opened_renegotiates", STATE_OPENED, CONF_REQ, STATE_ACK_SENT, "", "RCR,tld,scr", true, 0},
    {"conf_req_in_stopped", STATE_STOPPED, CONF_REQ, STATE_ACK_SENT, "", "RCR,scr", true, 0, -1, 10},
    {"conf_req_in_initial_is_illegal", STATE_INITIAL, CONF_REQ, STATE_INITIAL, "", "RCR", false, 1},
    // A malformed request ends the link through LCP's tlf (counted by the
    // harness's link_finishes, checked in the test).
    {"conf_req_malformed", STATE_REQ_SENT, CONF_REQ, STATE_REQ_SENT, "", "RCR,tld", true, 0, -1, -1, -1},
    // Configure-Ack.
    {"conf_ack_stale_changes_nothing", STATE_REQ_SENT, CONF_ACK, STATE_REQ_SENT, "", "", true, 1, -1, -1, 1, true},
    {"conf_ack_in_req_sent", STATE_REQ_SENT, CONF_ACK, STATE_ACK_RCVD, "", "", true, 0, -1, 10},
    {"conf_ack_in_ack_sent_opens", STATE_ACK_SENT, CONF_ACK, STATE_OPENED, "", "tlu", false, 0, -1, 10},
    {"conf_ack_in_ack_rcvd", STATE_ACK_RCVD, CONF_ACK, STATE_REQ_SENT, "", "scr", true, 0},
    {"conf_ack_in_opened", STATE_OPENED, CONF_ACK, STATE_REQ_SENT, "", "tld,scr", true, 0},
    {"conf_ack_in_stopped", STATE_STOPPED, CONF_ACK, STATE_STOPPED, "term-ack", "", false, 0},
    {"conf_ack_in_starting_is_illegal", STATE_STARTING, CONF_ACK, STATE_STARTING, "", "", false, 1},
    // Configure-Nak and Configure-Reject.
    {"conf_nak_in_req_sent", STATE_REQ_SENT, CONF_NAK, STATE_REQ_SENT, "", "nak,scr", true, 0, -1, 10},
    {"conf_nak_stale", STATE_REQ_SENT, CONF_NAK, STATE_REQ_SENT, "", "", true, 1, -1, -1, 1, true},
    {"conf_rej_in_ack_rcvd", STATE_ACK_RCVD, CONF_REJ, STATE_REQ_SENT, "", "rej,scr", true, 0},
    {"conf_rej_in_opened", STATE_OPENED, CONF_REJ, STATE_REQ_SENT, "", "rej,tld,scr", true, 0},
    {"conf_nak_in_closed", STATE_CLOSED, CONF_NAK, STATE_CLOSED, "term-ack", "nak", false, 0},
    // Terminate-Request and Terminate-Ack.
    {"term_req_in_opened", STATE_OPENED, TERM_REQ, STATE_STOPPING, "term-ack", "tld", true, 0, -1, 0},
    {"term_req_in_ack_sent", STATE_ACK_SENT, TERM_REQ, STATE_REQ_SENT, "term-ack", "", true, 0},
    {"term_req_in_req_sent", STATE_REQ_SENT, TERM_REQ, STATE_REQ_SENT, "term-ack", "", true, 0},
    {"term_req_in_initial_is_illegal", STATE_INITIAL, TERM_REQ, STATE_INITIAL, "", "", false, 1},
    {"term_ack_in_closing", STATE_CLOSING, TERM_ACK, STATE_CLOSED, "", "tlf", false, 0},
    {"term_ack_in_stopping", STATE_STOPPING, TERM_ACK, STATE_STOPPED, "", "tlf", false, 0},
    {"term_ack_in_ack_rcvd", STATE_ACK_RCVD, TERM_ACK, STATE_REQ_SENT, "", "", true, 0},
    {"term_ack_in_opened", STATE_OPENED, TERM_ACK, STATE_ACK_RCVD, "", "tld,scr", true, 0},
    {"term_ack_in_req_sent", STATE_REQ_SENT, TERM_ACK, STATE_REQ_SENT, "", "", true, 0},
    // Rejects.
    {"code_rej_in_ack_rcvd", STATE_ACK_RCVD, CODE_REJ, STATE_REQ_SENT, "", "", true, 0},
    {"code_rej_in_opened", STATE_OPENED, CODE_REJ, STATE_OPENED, "", "", false, 0},
    {"proto_rej_unknown_in_ack_rcvd", STATE_ACK_RCVD, PROTO_REJ, STATE_REQ_SENT, "", "", true, 0},
    {"proto_rej_in_initial_is_illegal", STATE_INITIAL, PROTO_REJ, STATE_INITIAL, "", "", false, 1},
    // Echoes and the rest.
    {"echo_req_in_opened_answered", STATE_OPENED, ECHO_REQ, STATE_OPENED, "echo-reply", "", false, 0},
    {"echo_req_in_req_sent_not_answered", STATE_REQ_SENT, ECHO_REQ, STATE_REQ_SENT, "", "", true, 1},
    {"discard_req_ignored", STATE_OPENED, DISC_REQ, STATE_OPENED, "", "", false, 0},
    {"unknown_code_rejected", STATE_OPENED, 0x0c, STATE_OPENED, "code-rej", "", false, 1},
};

class automaton : public ::testing::TestWithParam<edge> {};

// Own and peer magic differ, so an echo carrying the peer's is not mistaken for a looped line.
constexpr uint32_t kMagic = 0x11223344;
constexpr uint32_t kPeerMagic = 0x55667788;

// Puts the engine straight into the row's state, raises one event and compares state, packets,
// hooks, timer and error count. Negative events call the matching event function; positive ones
// are built into a control packet and go through sppp_cp_input.
TEST_P(automaton, edge) {
    const edge& e = GetParam();
    harness h(PP_NOFRAMING);
    struct sppp* sp = h.sp();
    sp->lcp.magic = kMagic;
    sp->state[IDX_LCP] = e.from;
    // The identifier of the last request. Answers carrying 0x40 match it; stale rows send 0x3f.
    sp->confid[IDX_LCP] = 0x40;
    // The default of 5 differs from the 10, 2 and 0 that rows expect afterwards, so a counter that
    // was not reloaded cannot pass for one that was.
    sp->rst_counter[IDX_LCP] = e.rst >= 0 ? e.rst : 5;
    // A timer is running exactly in the waiting states.
    sppp_cp_change_state(&rlcp, sp, e.from);
    // Cleared after the state change, so hooks run while preparing the row do not count.
    calls.clear();
    rcr_result = e.rcr;
    (void)h.printed();
    const uint64_t ierrors = h.ifp()->if_ierrors;
    const int finishes = h.rec().link_finishes;

    switch (e.event) {
    case EV_UP:
        sppp_up_event(&rlcp, sp);
        break;
    case EV_DOWN:
        sppp_down_event(&rlcp, sp);
        break;
    case EV_OPEN:
        sppp_open_event(&rlcp, sp);
        break;
    case EV_CLOSE:
        sppp_close_event(&rlcp, sp);
        break;
    case EV_TO:
        sppp_to_event(&rlcp, sp);
        break;
    default: {
        bytes data;
        // Four bytes of magic and then three more, which must come back unchanged in the reply
        // behind this side's own magic.
        if (e.event == ECHO_REQ) data = be32(kPeerMagic) + bytes{1, 2, 3};
        // Names protocol 0x1234, for which the engine has no entry, so the reject is handled as
        // one for an unknown protocol.
        if (e.event == PROTO_REJ) data = be16(0x1234) + bytes{9, 9};
        const uint8_t id = e.stale ? 0x3f : 0x40;
        bytes pkt = cp_bytes(static_cast<uint8_t>(e.event), id, data);
        struct mbuf* m = mbuf_of(pkt);
        sppp_cp_input(&rlcp, sp, m);
        // sppp_cp_input leaves the mbuf with its caller, unlike sppp_input, whose callers here do
        // not free what they pass in.
        m_freem(m);
        std::vector<cpacket> out = h.take_cp(PPP_LCP);
        EXPECT_EQ(code_names(out), e.sent);
        for (const cpacket& c : out) {
            if (c.code == TERM_ACK || c.code == ECHO_REPLY) {
                EXPECT_EQ(c.id, id) << "answers carry the request's id";
            }
            if (c.code == ECHO_REPLY) {
                EXPECT_EQ(c.data, (be32(kMagic) + bytes{1, 2, 3})) << "own magic replaces the peer's";
            }
            if (c.code == CODE_REJ) {
                EXPECT_EQ(c.data, pkt) << "the rejected packet from its header on";
            }
        }
        // The packets were already taken above. Falling through to the next take_cp would find an
        // empty list and fail the rows that expect an answer.
        goto checked;
    }
    }
    EXPECT_EQ(code_names(h.take_cp(PPP_LCP)), e.sent);
checked:
    EXPECT_EQ(sp->state[IDX_LCP], e.to) << sppp_state_name(sp->state[IDX_LCP]);
    EXPECT_EQ(joined(calls), e.calls);
    EXPECT_EQ(callout_pending(&sp->ch[IDX_LCP]), e.timer);
    EXPECT_EQ(h.ifp()->if_ierrors - ierrors, static_cast<uint64_t>(e.ierrors));
    // Rows without an expected value skip this, among them those that end with the timer stopped
    // and the counter without meaning.
    if (e.rst_after >= 0) {
        EXPECT_EQ(sp->rst_counter[IDX_LCP], e.rst_after);
    }
    // For the malformed row the link ends outside the recording entry: its own tlf is not in the
    // expected calls, so the proof is the lower driver's counter and the dead phase.
    if (e.rcr < 0) {
        EXPECT_EQ(h.rec().link_finishes, finishes + 1) << "LCP's tlf ends the link";
        EXPECT_EQ(sp->pp_phase, SPPP_PHASE_DEAD);
    }
    // The row's name selects this check. Renaming a row so that it lacks the word "illegal" drops
    // the demand for the log message.
    if (std::string(e.name).find("illegal") != std::string::npos) {
        EXPECT_NE(h.printed().find("illegal"), std::string::npos);
    }
    // The callout is stored inside the record that the harness is about to delete, so it must not
    // stay pending.
    callout_stop(&sp->ch[IDX_LCP]);
}

// Row names become test names, so they have to be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(edges, automaton, ::testing::ValuesIn(edges),
                         [](const ::testing::TestParamInfo<edge>& i) { return std::string(i.param.name); });

}  // namespace

// ---- The engine: framing, dispatch, queues, control-packet builders.

namespace {

// An IPv4 packet of `len` bytes (IP header, then a TCP or UDP header).
bytes ip_packet(uint8_t proto, uint16_t sport, uint16_t dport, uint8_t tos = 0, uint32_t src = 0xc0000201,
                uint8_t id = 0, size_t len = 64) {
    // Needs a length of at least 24, since the ports are written up to offset 23. The header
    // checksum stays zero. 0x45 means version 4 with a header of five 32-bit words, 20 bytes, so
    // the transport header starts at offset 20.
    bytes b(len, 0);
    b[0] = 0x45;
    b[1] = tos;
    b[2] = static_cast<uint8_t>(len >> 8);
    b[3] = static_cast<uint8_t>(len);
    // The low byte of the identification field; the queue test reads it back at payload[5] to tell
    // packets apart.
    b[5] = id;
    b[8] = 64;
    b[9] = proto;
    memcpy(&b[12], be32(src).data(), 4);
    memcpy(&b[16], be32(0xc0000202).data(), 4);
    memcpy(&b[20], be16(sport).data(), 2);
    memcpy(&b[22], be16(dport).data(), 2);
    // The UDP length covers its own header and data: 64 - 20 = 44 for the default packet. Shorter
    // packets leave the field zero.
    if (proto == 17 && len >= 28) memcpy(&b[24], be16(static_cast<uint16_t>(len - 20)).data(), 2);
    if (proto == 6 && len >= 40) b[32] = 0x50;  // data offset 5
    return b;
}

struct sockaddr_in sin_dst() {
    struct sockaddr_in sin {};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0xc0000202);
    return sin;
}

// Changing af replaces the family alone; address and packet bytes stay IPv4. That is enough to
// test how a family is chosen or refused. The mbuf passes to the engine whatever the result, so
// callers have nothing to free.
int output(harness& h, const bytes& pkt, int af = AF_INET) {
    struct sockaddr_in sin = sin_dst();
    sin.sin_family = static_cast<sa_family_t>(af);
    return sppp_output(h.ifp(), mbuf_of(pkt), reinterpret_cast<const struct sockaddr*>(&sin), nullptr);
}

// The link as the network phase leaves it: LCP and IPCP Opened, IPCP started.
void network_up(harness& h) {
    // Writes the state directly in place of negotiating, so no control packets are queued and no
    // restart timer runs. Tests that need other states change them after this call.
    struct sppp* sp = h.sp();
    h.ifp()->if_flags |= IFF_RUNNING;
    sp->pp_phase = SPPP_PHASE_NETWORK;
    sp->state[IDX_LCP] = STATE_OPENED;
    sp->state[IDX_IPCP] = STATE_OPENED;
    sp->lcp.protos |= 1u << IDX_IPCP;
}

// A snapshot of the input error counters, so a test can compare growth and not totals.
struct counters {
    uint64_t ierrors, iqdrops, noproto;
    explicit counters(struct ifnet* ifp)
        : ierrors(ifp->if_ierrors), iqdrops(ifp->if_iqdrops), noproto(ifp->if_noproto) {}
};

class engine : public ::testing::Test {
protected:
    // The counters of the protocol doubles are global; without this reset one test would see the
    // calls of the one before it.
    void SetUp() override { doubles = {}; }
};

// Only frames longer than 4 bytes carry anything, whatever the mode.
TEST_F(engine, frames_of_four_bytes_are_dropped_in_both_modes) {
    // The limit is the same for a 2-byte and a 4-byte header. In no-framing mode four bytes still
    // leave two after the protocol, yet the frame is dropped; the row with a fifth byte passes
    // that test and is then ignored as too short for a control packet.
    struct row {
        uint32_t flags;
        bytes frame;
        bool dropped;
    } rows[] = {
        {0, {0xff, 0x03, 0xc0, 0x21}, true},
        {PP_NOFRAMING, {0xc0, 0x21, 0x01, 0x01}, true},
        {PP_NOFRAMING, {0xc0, 0x21, 0x01, 0x01, 0x00}, false},  // 3-byte LCP packet: ignored, not counted
        {PP_CISCO, {0x0f, 0x00, 0x08, 0x00}, true},
    };
    for (const row& r : rows) {
        harness h(r.flags);
        counters before(h.ifp());
        h.input_raw(r.frame);
        EXPECT_EQ(h.ifp()->if_ierrors - before.ierrors, r.dropped ? 1u : 0u) << r.flags;
        EXPECT_EQ(h.ifp()->if_iqdrops - before.iqdrops, r.dropped ? 1u : 0u) << r.flags;
        EXPECT_TRUE(h.take().empty());
        // Dropped frames add to the byte count as well, so the size is expected in each row.
        EXPECT_EQ(h.ifp()->if_ibytes, r.frame.size()) << "counted while up";
    }
}

// Address and control by mode: where each frame goes.
TEST_F(engine, frames_dispatch_by_address_and_mode) {
    const bytes ip4 = ip_packet(17, 1, 2);
    // Filled with 0x60 so the first nibble reads as version 6; the other bytes just have to arrive
    // unchanged.
    const bytes ip6(48, 0x60);
    // Where a row's frame must end up. The checks below look at every destination for each row, so
    // a frame delivered twice or to the wrong place fails too.
    enum where { IP4, IP6, DROP, NOPROTO, CISCO_KA, LCP_IN };
    struct row {
        const char* name;
        uint32_t flags;
        bytes frame;
        where to;
    } rows[] = {
        {"ppp_ip4", 0, bytes{0xff, 0x03, 0x00, 0x21} + ip4, IP4},
        {"ppp_bad_control", 0, bytes{0xff, 0x05, 0x00, 0x21} + ip4, DROP},
        {"ppp_cisco_frame", 0, bytes{0x0f, 0x00, 0x08, 0x00} + ip4, DROP},
        {"ppp_other_address", 0, bytes{0x42, 0x03, 0x00, 0x21} + ip4, DROP},
        {"ppp_lcp", 0, bytes{0xff, 0x03, 0xc0, 0x21} + cp_bytes(TERM_REQ, 7, {}), LCP_IN},
        {"cisco_unicast_ip4", PP_CISCO, bytes{0x0f, 0x00, 0x08, 0x00} + ip4, IP4},
        {"cisco_multicast_ip6_any_control", PP_CISCO, bytes{0x8f, 0x55, 0x86, 0xdd} + ip6, IP6},
        // A keepalive request whose sequence number the Cisco input keeps.
        {"cisco_keepalive", PP_CISCO, bytes{0x8f, 0x00, 0x80, 0x35} + be32(2) + be32(0x1234) + be32(0) + bytes(6, 0xff),
         CISCO_KA},
        {"cisco_unknown_type", PP_CISCO, bytes{0x0f, 0x00, 0x12, 0x34} + ip4, NOPROTO},
        {"cisco_ppp_frame", PP_CISCO, bytes{0xff, 0x03, 0x00, 0x21} + ip4, DROP},
        {"noframing_ip4", PP_NOFRAMING, bytes{0x00, 0x21} + ip4, IP4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        harness h(r.flags);
        network_up(h);
        // Has to come after network_up, which sets LCP to Opened, where a Terminate-Request would
        // also start taking the link down.
        h.sp()->state[IDX_LCP] = STATE_STOPPED;  // answers a Terminate-Request
        counters before(h.ifp());
        h.input_raw(r.frame);
        // An unknown protocol is counted as an error and a drop in addition to its own counter.
        const bool dropped = r.to == DROP || r.to == NOPROTO;
        EXPECT_EQ(h.ifp()->if_ierrors - before.ierrors, dropped ? 1u : 0u);
        EXPECT_EQ(h.ifp()->if_iqdrops - before.iqdrops, dropped ? 1u : 0u);
        EXPECT_EQ(h.ifp()->if_noproto - before.noproto, r.to == NOPROTO ? 1u : 0u);
        std::vector<bytes> got4 = h.ip4(), got6 = h.ip6();
        EXPECT_EQ(got4.size(), r.to == IP4 ? 1u : 0u);
        if (r.to == IP4 && !got4.empty()) {
            EXPECT_EQ(got4[0], ip4);
        }
        EXPECT_EQ(got6.size(), r.to == IP6 ? 1u : 0u);
        if (r.to == IP6 && !got6.empty()) {
            EXPECT_EQ(got6[0], ip6);
        }
        // The keepalive body is type 2, then the sender's sequence 0x1234, then the sequence it
        // last saw. The stored value shows that the second word was picked.
        EXPECT_EQ(h.sp()->pp_rseq[IDX_LCP], r.to == CISCO_KA ? 0x1234u : 0u);
        EXPECT_EQ(code_names(h.take_cp(PPP_LCP)), r.to == LCP_IN ? "term-ack" : "");
        doubles = {};
    }
}

// Authentication and network control packets reach their protocols only
// in the phases that use them; before that they vanish without a count.
TEST_F(engine, protocol_frames_outside_their_phase_are_freed_silently) {
    // Pairs each protocol with a phase that ignores it and one that accepts it. CHAP is accepted
    // in the network phase too, not just during authentication.
    struct row {
        uint16_t proto;
        int phase;
        bool delivered;
    } rows[] = {
        {PPP_PAP, SPPP_PHASE_ESTABLISH, false},  {PPP_PAP, SPPP_PHASE_AUTHENTICATE, true},
        {PPP_CHAP, SPPP_PHASE_DEAD, false},      {PPP_CHAP, SPPP_PHASE_NETWORK, true},
        {PPP_IPCP, SPPP_PHASE_AUTHENTICATE, false}, {PPP_IPCP, SPPP_PHASE_NETWORK, true},
        {PPP_IPV6CP, SPPP_PHASE_ESTABLISH, false},  {PPP_IPV6CP, SPPP_PHASE_NETWORK, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(sppp_proto_name(r.proto));
        SCOPED_TRACE(sppp_phase_name(r.phase));
        harness h(PP_NOFRAMING);
        h.sp()->pp_phase = r.phase;
        // Closed is a state in which a network protocol answers a request without starting a
        // negotiation, so delivery shows as exactly one packet.
        h.sp()->state[IDX_IPCP] = h.sp()->state[IDX_IPV6CP] = STATE_CLOSED;
        doubles = {};
        counters before(h.ifp());
        // A Configure-Request: a network protocol in Closed answers it with a Terminate-Ack.
        h.input(r.proto, cp_bytes(CONF_REQ, 9, bytes(12, 0)));
        EXPECT_EQ(h.ifp()->if_ierrors, before.ierrors);
        EXPECT_EQ(h.ifp()->if_iqdrops, before.iqdrops);
        EXPECT_EQ(h.ifp()->if_noproto, before.noproto);
        // Delivery shows in two ways: the authentication doubles count their input, while IPCP and
        // IPv6CP send an answer. The sum is 1 for a delivered frame whichever protocol it was, and
        // 0 for an ignored one.
        const int auth = doubles.pap_inputs + doubles.chap_inputs;
        const size_t answers = h.take_cp(r.proto).size();
        EXPECT_EQ(auth + static_cast<int>(answers), r.delivered ? 1 : 0);
        if (auth != 0) {
            // Four header bytes and twelve of data make 16.
            EXPECT_EQ(doubles.last_auth_len, 16) << "the packet without the PPP header";
        }
    }
}

TEST_F(engine, ip_frames_need_their_control_protocol_opened) {
    harness h(PP_NOFRAMING);
    const bytes ip4 = ip_packet(17, 1, 2);
    const bytes ip6(40, 0x60);
    // A recognisable time, so the stamps checked below can be told from fields that were left at
    // zero.
    time_uptime = 500;
    h.input(PPP_IP, ip4);
    h.input(PPP_IPV6, ip6);
    EXPECT_EQ(h.ifp()->if_ierrors, 2u);
    EXPECT_EQ(h.ifp()->if_iqdrops, 2u);
    EXPECT_TRUE(h.ip4().empty());
    // A dropped data frame does not count as activity, though it does move the receive time
    // checked next.
    EXPECT_EQ(h.sp()->pp_last_activity, 0);
    EXPECT_EQ(h.sp()->pp_last_receive, 500) << "any frame is a sign of life";

    // Setting the states is enough for delivery; neither the LCP state nor the link phase is
    // changed here.
    h.sp()->state[IDX_IPCP] = STATE_OPENED;
    h.sp()->state[IDX_IPV6CP] = STATE_OPENED;
    time_uptime = 501;
    h.input(PPP_IP, ip4);
    h.input(PPP_IPV6, ip6);
    EXPECT_EQ(h.ip4(), std::vector<bytes>{ip4});
    EXPECT_EQ(h.ip6(), std::vector<bytes>{ip6});
    EXPECT_EQ(h.sp()->pp_last_activity, 501);

    // An interface that is down drops even on an opened link.
    h.ifp()->if_flags &= ~IFF_UP;
    h.input(PPP_IP, ip4);
    EXPECT_TRUE(h.ip4().empty());
    EXPECT_EQ(h.ifp()->if_ierrors, 3u);
}

TEST_F(engine, unknown_protocol_is_rejected_once_lcp_is_open) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(PP_NOFRAMING)}) {
        SCOPED_TRACE(flags);
        harness h(flags);
        bytes info(300);
        // Counting bytes instead of a constant fill, so a copy taken from the wrong offset shows
        // up in the comparison.
        for (size_t i = 0; i < info.size(); i++) info[i] = static_cast<uint8_t>(i);

        h.input(0x4021, info);  // LCP not open: counted, not answered
        EXPECT_TRUE(h.take().empty());
        EXPECT_EQ(h.ifp()->if_noproto, 1u);
        EXPECT_EQ(h.ifp()->if_ierrors, 1u);

        h.sp()->state[IDX_LCP] = STATE_OPENED;
        // The sequence is incremented before use: 0x1ff becomes 0x200, whose low byte is 0. This
        // also shows that the identifier wraps while the sequence goes on.
        h.sp()->pp_seq[IDX_LCP] = 0x1ff;
        h.input(0x4021, info);
        std::vector<cpacket> out = h.take_cp(PPP_LCP);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].code, PROTO_REJ);
        EXPECT_EQ(out[0].id, 0x00) << "the pre-incremented sequence, low byte";
        // A control frame is limited to 200 bytes. Without framing 200 - 2 - 4 leaves 194 for
        // data; with address and control 200 - 4 - 4 leaves 192.
        const size_t room = (flags & PP_NOFRAMING) ? 194 : 192;
        ASSERT_EQ(out[0].data.size(), room);
        EXPECT_EQ(out[0].len, 4 + room);
        EXPECT_EQ((bytes{out[0].data.begin(), out[0].data.begin() + 2}), be16(0x4021));
        // The rejected protocol number takes the first two data bytes, so the copy of the frame is
        // two shorter than the room: 192 or 190 bytes of info.
        EXPECT_EQ((bytes{out[0].data.begin() + 2, out[0].data.end()}), (bytes{info.begin(), info.begin() + room - 2}));
        EXPECT_EQ(h.ifp()->if_noproto, 2u);
    }
}

// A control packet spread over several buffers is read whole.
TEST_F(engine, control_packet_in_a_chain_is_read_whole) {
    harness h(0);
    h.sp()->state[IDX_LCP] = STATE_OPENED;
    h.sp()->lcp.magic = kMagic;
    bytes frame = h.header(PPP_LCP) + cp_bytes(ECHO_REQ, 3, be32(kPeerMagic) + bytes(250, 0xa5));
    // The frame is 4 + 4 + 4 + 250 = 262 bytes, which makes 38 buffers. The first one ends inside
    // the control header, after the high byte of the length, so reading the header from the first
    // buffer alone would go wrong.
    struct mbuf* m = mbuf_of(frame, 7);
    sppp_input(h.ifp(), m);
    std::vector<cpacket> out = h.take_cp(PPP_LCP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, ECHO_REPLY);
    // The request carries 254 bytes of data; the reply keeps the 192 that fit behind both headers.
    EXPECT_EQ(out[0].data.size(), 192u) << "an echo longer than a control packet is cut";
    EXPECT_EQ((bytes{out[0].data.begin(), out[0].data.begin() + 4}), be32(kMagic));
}

// The lower driver may leave a frame at any address (an odd one here):
// every control-packet read is a byte read (UBSan checks the alignment).
TEST_F(engine, control_packet_at_an_odd_address) {
    harness h(PP_NOFRAMING);
    h.sp()->state[IDX_LCP] = STATE_OPENED;
    h.sp()->lcp.magic = kMagic;
    // One padding byte goes in front and m_adj trims it again, which moves the start of the frame
    // by one without touching its contents.
    struct mbuf* m = mbuf_of(bytes{0} + h.header(PPP_LCP) + cp_bytes(ECHO_REQ, 3, be32(kPeerMagic) + bytes{7}));
    m_adj(m, 1);
    // Checks the premise: if the buffer itself began at an odd address, the trimmed frame would be
    // even and the test would prove nothing.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(mtod(m, uint8_t*)) & 1, 1u);
    sppp_input(h.ifp(), m);
    std::vector<cpacket> out = h.take_cp(PPP_LCP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, be32(kMagic) + bytes{7});
}

// ---- Output.

TEST_F(engine, output_picks_the_fast_queue_for_interactive_ipv4) {
    // Protocol 6 is TCP and 17 is UDP. A well-known interactive port counts on either side of the
    // connection, but for TCP alone; the low-delay type of service is enough even for UDP. Ports
    // 31 and 23 share their low three bits, so a match on the slot without comparing the port
    // would wrongly pass.
    struct row {
        const char* name;
        uint8_t proto;
        uint16_t sport, dport;
        uint8_t tos;
        size_t len;
        bool fast;
    } rows[] = {
        {"telnet_dst", 6, 40000, 23, 0, 64, true},   {"ftp_src", 6, 21, 40000, 0, 64, true},
        {"login", 6, 40000, 513, 0, 64, true},       {"port_0", 6, 0, 40000, 0, 64, true},
        {"http", 6, 40000, 80, 0, 64, false},        {"ssh", 6, 40000, 22, 0, 64, false},
        {"port_31_same_slot_as_23", 6, 40000, 31, 0, 64, false},
        {"udp_23", 17, 40000, 23, 0, 64, false},     {"low_delay_udp", 17, 1, 2, IPTOS_LOWDELAY, 64, true},
        // The TCP header is looked for only with 4 * hl + 40 bytes in the first buffer.
        {"telnet_short_buffer", 6, 40000, 23, 0, 59, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        harness h(PP_NOFRAMING);
        network_up(h);
        EXPECT_EQ(output(h, ip_packet(r.proto, r.sport, r.dport, r.tos, 0xc0000201, 0, r.len)), 0);
        // Checking both queues shows that the packet was stored once, whichever way it went.
        EXPECT_EQ(h.sp()->pp_fastq.ifq_len, r.fast ? 1 : 0);
        EXPECT_EQ(h.ifp()->if_snd.ifq_len, r.fast ? 0 : 1);
    }
}

TEST_F(engine, telnet_uses_the_fast_queue_until_it_fills) {
    harness h(PP_NOFRAMING);
    network_up(h);
    h.ifp()->if_flags |= IFF_OACTIVE;  // the lower driver is busy: nothing leaves
    EXPECT_EQ(output(h, ip_packet(6, 40000, 80, 0, 0xc0000201, 200)), 0);
    // The fast queue holds 32. Packets 0 to 31 fill it, and number 32 goes to the normal queue,
    // behind the web packet sent first.
    for (int i = 0; i < 33; i++) EXPECT_EQ(output(h, ip_packet(6, 40000, 23, 0, 0xc0000201, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(h.sp()->pp_fastq.ifq_len, 32);
    EXPECT_EQ(h.ifp()->if_snd.ifq_len, 2);
    EXPECT_EQ(h.rec().if_starts, 0) << "output active holds the start routine";
    std::vector<frame> out = h.take();
    ASSERT_EQ(out.size(), 34u);
    std::vector<int> ids;
    // Offset 5 is the identification byte that ip_packet filled in.
    for (const frame& f : out) ids.push_back(f.payload[5]);
    std::vector<int> want;
    // The expected order is 0 to 31, then 200, then 32. The overflowing telnet packet is overtaken
    // by none of the normal traffic queued before it, but it loses its priority.
    for (int i = 0; i < 32; i++) want.push_back(i);
    want.push_back(200);  // the normal queue after the fast one
    want.push_back(32);
    EXPECT_EQ(ids, want);
}

TEST_F(engine, output_refusals_free_the_packet) {
    {
        harness h(PP_NOFRAMING);
        network_up(h);
        EXPECT_EQ(output(h, ip_packet(6, 40000, 80, 0, 0)), EADDRNOTAVAIL);
        EXPECT_EQ(output(h, ip_packet(17, 1, 2, 0, 0)), 0) << "a datagram from 0.0.0.0 vanishes";
        EXPECT_EQ(output(h, ip_packet(17, 1, 2), AF_APPLETALK), EAFNOSUPPORT);
        // Three packets were turned away but one output error is counted.
        EXPECT_EQ(h.ifp()->if_oerrors, 1u);
        EXPECT_TRUE(h.take().empty());
    }
    // The three sets of flags that lack at least one of up and running; with both set, output
    // would go ahead.
    for (short flags : {short(0), short(IFF_RUNNING), short(IFF_UP)}) {
        harness h(PP_NOFRAMING);
        // The constructor has already set IFF_UP, so both bits are cleared before the row's own
        // flag goes in.
        h.ifp()->if_flags = static_cast<short>((h.ifp()->if_flags & ~(IFF_UP | IFF_RUNNING)) | flags);
        time_uptime = 77;
        EXPECT_EQ(output(h, ip_packet(17, 1, 2)), ENETDOWN);
        EXPECT_EQ(h.sp()->pp_last_activity, 77) << "set for refused packets too";
    }
}

TEST_F(engine, auto_dial_opens_lcp_and_queues_the_packet) {
    harness h(PP_NOFRAMING);
    // This flag makes the difference from the refusals in the previous test: the interface is up
    // but not running, and the packet starts the link instead of coming back with ENETDOWN.
    h.ifp()->if_flags |= IFF_AUTO;
    ASSERT_EQ(h.ifp()->if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(output(h, ip_packet(17, 1, 2)), 0);
    EXPECT_NE(h.ifp()->if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_STARTING) << "opened; waits for the carrier";
    EXPECT_EQ(h.rec().link_starts, 1) << "the lower layer is asked to bring the link up";
    EXPECT_EQ(h.ifp()->if_snd.ifq_len, 1);
    EXPECT_TRUE(h.take().empty()) << "data waits for a network protocol";
}

TEST_F(engine, output_frames_in_each_mode) {
    struct row {
        uint32_t flags;
        int af;
        bytes header;
    } rows[] = {
        {0, AF_INET, {0xff, 0x03, 0x00, 0x21}},        {0, AF_INET6, {0xff, 0x03, 0x00, 0x57}},
        {PP_NOFRAMING, AF_INET, {0x00, 0x21}},         {PP_NOFRAMING, AF_INET6, {0x00, 0x57}},
        {PP_CISCO, AF_INET, {0x0f, 0x00, 0x08, 0x00}}, {PP_CISCO, AF_INET6, {0x0f, 0x00, 0x86, 0xdd}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.flags);
        harness h(r.flags);
        h.ifp()->if_flags |= IFF_RUNNING;
        // Overhead the lower layer adds to each frame. It shows up in the byte count alone: a
        // framed 64-byte packet counts as 4 + 64 + 8 = 76.
        h.sp()->pp_framebytes = 8;
        // In the PPP modes data waits until a network protocol is marked as started. The IPv6CP
        // bit releases the IPv4 rows as well, so the mask is tested as a whole and not per family.
        // Cisco mode sends without it.
        if ((r.flags & PP_CISCO) == 0) h.sp()->lcp.protos = 1u << IDX_IPV6CP;
        // The same IPv4 bytes go out for both families, which shows that the header follows the
        // address family and not the version in the packet.
        const bytes pkt = ip_packet(17, 1, 2);
        EXPECT_EQ(output(h, pkt, r.af), 0);
        std::vector<frame> out = h.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].raw, r.header + pkt);
        EXPECT_EQ(h.ifp()->if_obytes, r.header.size() + pkt.size() + 8);
        EXPECT_EQ(h.rec().if_starts, 1);
    }
}

TEST_F(engine, dequeue_holds_data_until_a_network_protocol_starts) {
    harness h(PP_NOFRAMING);
    h.ifp()->if_flags |= IFF_RUNNING;
    // The UDP packet lands in the normal queue and the TCP packet to port 23 in the fast one,
    // although it is sent later; the order at the end of the test depends on this.
    EXPECT_EQ(output(h, ip_packet(17, 1, 2)), 0);
    EXPECT_EQ(output(h, ip_packet(6, 1, 23)), 0);
    sppp_cp_send(h.sp(), PPP_LCP, ECHO_REQ, 1, 4, "\0\0\0\0");
    // The queued control packet can leave at once, unlike the two data packets.
    EXPECT_EQ(sppp_isempty(h.ifp()), 0);
    std::vector<frame> out = h.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].proto, PPP_LCP);
    EXPECT_EQ(sppp_isempty(h.ifp()), 0) << "data still queued";
    // Marks IPCP as started, which is enough to release the data; its automaton is not touched.
    h.sp()->lcp.protos = 1u << IDX_IPCP;
    sppp_cp_send(h.sp(), PPP_LCP, ECHO_REQ, 2, 4, "\0\0\0\0");
    out = h.take();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].proto, PPP_LCP) << "control first";
    EXPECT_EQ(out[1].payload[9], 6) << "then the fast queue";
    EXPECT_EQ(out[2].payload[9], 17);
    EXPECT_EQ(sppp_isempty(h.ifp()), 1);
}

TEST_F(engine, control_packets_are_cut_to_one_header_buffer) {
    bytes data(300, 0x5a);
    for (uint32_t flags : {0u, static_cast<uint32_t>(PP_NOFRAMING)}) {
        harness h(flags);
        h.sp()->pp_framebytes = 10;
        // Asks for 300 bytes of data, more than one header buffer can hold, so the builder has to
        // shorten the packet and its length field together.
        sppp_cp_send(h.sp(), PPP_IPCP, CONF_REQ, 0x21, static_cast<int>(data.size()), data.data());
        std::vector<frame> out = h.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].raw.size(), 200u);
        cpacket c = parse_cp(out[0]);
        // The length field describes what was sent and not what was asked for: 200 less the 2 or 4
        // header bytes in front of it.
        EXPECT_EQ(c.len, flags ? 198 : 196);
        EXPECT_EQ(c.id, 0x21);
        EXPECT_EQ(h.ifp()->if_obytes, 210u);
    }
}

TEST_F(engine, full_control_queue_drops_and_counts) {
    harness h(PP_NOFRAMING);
    // One more than the control queue's limit of 20, so the last packet is the one lost.
    for (int i = 0; i < 21; i++) sppp_cp_send(h.sp(), PPP_LCP, TERM_REQ, static_cast<u_char>(i), 0, nullptr);
    EXPECT_EQ(h.sp()->pp_cpq.ifq_len, 20);
    EXPECT_EQ(h.ifp()->if_oerrors, 1u);
    // The loss is booked on the interface's send queue as well, although the packet was meant for
    // the control queue.
    EXPECT_EQ(h.ifp()->if_snd.ifq_drops, 1);
    EXPECT_EQ(h.take().size(), 20u);
}

TEST_F(engine, auth_packets_join_chunks_and_refuse_overflow) {
    harness h(0);
    const char name[] = "alice";
    // 187 is 0xbb and 185 further down is 0xb9, the length bytes passed in front of the data. The
    // chunks are given as pairs of length and pointer, ended by a zero length; the lengths are
    // cast to size_t because a variable argument list does not convert them.
    bytes big(187, 'x');
    // 1 + 5 + 1 + 187 = 194 > 192: nothing is sent.
    sppp_auth_send(&pap, h.sp(), 1, 7, size_t{1}, "\x05", size_t{5}, name, size_t{1}, "\xbb", big.size(),
                   big.data(), size_t{0});
    EXPECT_TRUE(h.take().empty());
    // 1 + 5 + 1 + 185 = 192 fits exactly and, with 4 bytes of framing and 4 of control header,
    // gives the 200 checked below.
    big.resize(185);
    sppp_auth_send(&pap, h.sp(), 1, 7, size_t{1}, "\x05", size_t{5}, name, size_t{1}, "\xb9", big.size(),
                   big.data(), size_t{0});
    std::vector<frame> out = h.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].raw.size(), 200u);
    cpacket c = parse_cp(out[0]);
    EXPECT_EQ(c.len, 196);
    // The first chunks arrive back to back: the name's length, the name and the length of the long
    // data.
    EXPECT_EQ((bytes{c.data.begin(), c.data.begin() + 7}), (bytes{5, 'a', 'l', 'i', 'c', 'e', 0xb9}));
    EXPECT_EQ(h.ifp()->if_obytes, 203u) << "packet plus 3";
}

// With debug on, our own PAP request (the secret in the clear) is logged
// without its bytes; other authentication packets show theirs.
TEST_F(engine, debug_log_never_shows_a_pap_secret) {
    harness h(PP_NOFRAMING);
    h.ifp()->if_flags |= IFF_DEBUG;
    const char secret[] = "s3cr3t";
    (void)h.printed();
    // The length in the log is 4 + 1 + 1 + 1 + 6 = 13; it appears even though the bytes are
    // withheld.
    sppp_auth_send(&pap, h.sp(), 1, 1, size_t{1}, "\x01", size_t{1}, "a", size_t{1}, "\x06", size_t{6}, secret,
                   size_t{0});
    std::string log = h.printed();
    EXPECT_NE(log.find("pap output <req id=0x1 len=13"), std::string::npos) << log;
    // The log prints bytes as hex pairs joined by dashes, so the secret has to be searched for in
    // that form and not as text.
    EXPECT_EQ(log.find("73-33"), std::string::npos) << log;  // 's' '3'
    // Code 2 is an answer, not a request, so its bytes are printed: the length 02, then 6f and 6b
    // for "ok".
    sppp_auth_send(&pap, h.sp(), 2, 1, size_t{1}, "\x02", size_t{2}, "ok", size_t{0});
    EXPECT_NE(h.printed().find(" 02-6f-6b>"), std::string::npos);
    EXPECT_EQ(h.take().size(), 2u);
}

TEST(sppp_names, log_formats) {
    harness h(0);
    (void)h.printed();
    const u_char b[] = {0x01, 0xab, 0x00};
    sppp_print_bytes(b, 3);
    // Takes values on both sides of the printable range: 0x1f and 0x7f are escaped, while '~',
    // 0x7e, is printed as it is.
    sppp_print_string("a\x1f~\x7f", 4);
    EXPECT_EQ(h.printed(), " 01-ab-00a\\x1f~\\x7f");
    EXPECT_STREQ(sppp_dotted_quad(0xc0000201), "192.0.2.1");
    EXPECT_STREQ(sppp_proto_name(0x1234), "0x1234");
    EXPECT_STREQ(sppp_proto_name(PPP_IPV6CP), "ipv6cp");
    // Numbers without a name come back as hex text, while states and phases out of range give
    // "illegal".
    EXPECT_STREQ(sppp_cp_type_name(12), "0xc");
    EXPECT_STREQ(sppp_cp_type_name(DISC_REQ), "discard-req");
    EXPECT_STREQ(sppp_state_name(10), "illegal");
    EXPECT_STREQ(sppp_phase_name(5), "illegal");
    EXPECT_STREQ(sppp_lcp_opt_name(6), "0x6");
    EXPECT_STREQ(sppp_lcp_opt_name(8), "addr-comp");
}

TEST(sppp_attach, defaults_and_the_keepalive_timer) {
    // Also shows that the harnesses of earlier tests took their records off the global list.
    EXPECT_EQ(spppq, nullptr);
    {
        harness a(PP_CISCO | PP_KEEPALIVE, 1500, "spa");
        struct sppp* sp = a.sp();
        EXPECT_EQ(spppq, sp);
        EXPECT_TRUE(callout_pending(&keepalive_ch));
        EXPECT_EQ(a.ifp()->if_type, IFT_PPP);
        EXPECT_EQ(sp->pp_fastq.ifq_maxlen, 32);
        EXPECT_EQ(sp->pp_cpq.ifq_maxlen, 20);
        EXPECT_EQ(sp->pp_maxalive, 3u);
        EXPECT_EQ(sp->pp_max_noreceive, 15);
        EXPECT_EQ(sp->pp_max_auth_fail, 5);
        EXPECT_EQ(sp->lcp.opts, 1u << LCP_OPT_MAGIC);
        EXPECT_EQ(sp->lcp.timeout, hz);
        EXPECT_EQ(sp->state[IDX_LCP], STATE_INITIAL);
        EXPECT_EQ(sp->state[IDX_PAP], STATE_CLOSED);
        EXPECT_EQ(sp->state[IDX_CHAP], STATE_CLOSED);
        EXPECT_NE(a.ifp()->if_sadl, nullptr);
        {
            harness b(PP_CISCO | PP_KEEPALIVE, 1500, "spb");
            // New records go in at the head, so the older one is reached through pp_next.
            EXPECT_EQ(spppq, b.sp()) << "newest first";
            EXPECT_EQ(spppq->pp_next, sp);
            a.ifp()->if_flags |= IFF_RUNNING;
            b.ifp()->if_flags |= IFF_RUNNING;
            // Keepalives start once nothing was received for 15 s.
            time_uptime = 1000;
            // The clock is shared, so moving it through one harness moves it for both interfaces.
            // Nothing may leave in the first nine seconds; the tenth fires the timer.
            a.advance_secs(9);
            EXPECT_TRUE(a.take().empty());
            EXPECT_TRUE(b.take().empty());
            a.advance_secs(1);
            // One timer for all records, every 10 s: a Cisco keepalive on each.
            for (harness* h : {&a, &b}) {
                std::vector<frame> out = h->take();
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(out[0].proto, CISCO_KEEPALIVE);
            }
        }
        // The inner harness has gone and its record is unlinked, leaving the outer one at the
        // head.
        EXPECT_EQ(spppq, sp);
        sp->myauth.name = static_cast<char*>(kern_malloc(4, 0));
        sp->hisauth.secret = static_cast<char*>(kern_malloc(4, 0));
    }
    EXPECT_EQ(spppq, nullptr);
    // Without records on the list the common timer must not be left running.
    EXPECT_FALSE(callout_pending(&keepalive_ch));
}

}  // namespace

// ---- LCP and the link phases.

namespace {

// The options of an LCP request, by type.
struct options {
    // Keeps the order of the packet and repeated types, as tests compare the sequence of names.
    std::vector<std::pair<uint8_t, bytes>> list;
    explicit options(const bytes& data) {
        // Stops at a length below 2, which could not cover its own two bytes and, if zero, would
        // keep the loop on the same entry. For 05 06 and four bytes, then 01 04 and two bytes, the
        // index goes 0, 6, 10 and ends there.
        for (size_t i = 0; i + 2 <= data.size() && data[i + 1] >= 2; i += data[i + 1])
            list.emplace_back(data[i], bytes(data.begin() + static_cast<long>(i) + 2,
                                             data.begin() + static_cast<long>(i) + data[i + 1]));
    }
    std::string types() const {
        std::string s;
        for (const auto& o : list) s += (s.empty() ? "" : ",") + std::string(sppp_lcp_opt_name(o.first));
        return s;
    }
    // Gives the value of the first option of that type, or null. The pointer leads into this
    // object's list, so the object has to outlive its use.
    const bytes* find(uint8_t type) const {
        for (const auto& o : list)
            if (o.first == type) return &o.second;
        return nullptr;
    }
};

class lcp_test : public ::testing::Test {
protected:
    void SetUp() override { doubles = {}; }

    // Carrier up on a fresh link: LCP sends its first request.
    static cpacket start(harness& h) {
        // Starts from the state the harness leaves after attaching. The request returned is what
        // later steps need: its identifier must be repeated in an Ack, Nak or Reject for the
        // engine to accept it.
        h.carrier_up();
        std::vector<cpacket> out = h.take_cp(PPP_LCP);
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_REQ_SENT);
        // An empty packet lets the calling test fail on its own comparisons instead of reading
        // past an empty vector.
        return out.empty() ? cpacket{} : out[0];
    }
    static void lcp_in(harness& h, uint8_t code, uint8_t id, const bytes& data) {
        h.input(PPP_LCP, cp_bytes(code, id, data));
    }
    // The peer's request and this side's single answer.
    static cpacket answer(harness& h, const bytes& opts, uint8_t id = 0x61) {
        // The identifier only has to be echoed, so the same default serves for repeated requests.
        lcp_in(h, CONF_REQ, id, opts);
        std::vector<cpacket> out = h.take_cp(PPP_LCP);
        EXPECT_GE(out.size(), 1u);
        return out.empty() ? cpacket{} : out[0];
    }
};

TEST_F(lcp_test, request_options_follow_mtu_and_peer_credentials) {
    // The MRU is requested for an MTU below 1500 but not for 1500 or 9000, and authentication when
    // the peer's protocol is configured. CHAP's value has a third byte, 5, for its digest; PAP's
    // is the protocol number alone.
    struct row {
        int mtu;
        uint16_t hisauth;
        const char* types;
        bytes mru, auth;
    } rows[] = {
        {1500, 0, "magic", {}, {}},
        {9000, 0, "magic", {}, {}},
        {1492, 0, "magic,mru", be16(1492), {}},
        {1500, PPP_PAP, "magic,auth-proto", {}, be16(PPP_PAP)},
        {1492, PPP_CHAP, "magic,mru,auth-proto", be16(1492), be16(PPP_CHAP) + bytes{5}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.types);
        harness h(PP_NOFRAMING, r.mtu);
        // Has to be set before the carrier comes up, because the first request is built then.
        h.sp()->hisauth.proto = r.hisauth;
        cpacket req = start(h);
        EXPECT_EQ(req.code, CONF_REQ);
        EXPECT_EQ(req.id, h.sp()->confid[IDX_LCP]);
        options o(req.data);
        EXPECT_EQ(o.types(), r.types);
        ASSERT_NE(o.find(LCP_OPT_MAGIC), nullptr);
        EXPECT_EQ(*o.find(LCP_OPT_MAGIC), be32(h.sp()->lcp.magic));
        EXPECT_NE(h.sp()->lcp.magic, 0u);
        if (!r.mru.empty()) {
            EXPECT_EQ(*o.find(LCP_OPT_MRU), r.mru);
        }
        if (!r.auth.empty()) {
            EXPECT_EQ(*o.find(LCP_OPT_AUTH_PROTO), r.auth);
        }
        // Until the peer asks for something else, its MRU is taken to be the default, whatever MTU
        // this side has.
        EXPECT_EQ(h.sp()->lcp.their_mru, 1500u);
        EXPECT_EQ(h.rec().link_starts, 1);
        EXPECT_EQ(h.sp()->pp_phase, SPPP_PHASE_ESTABLISH);
        EXPECT_TRUE(callout_pending(&h.sp()->ch[IDX_LCP]));
    }
}

TEST_F(lcp_test, peer_requests_are_acked_naked_or_rejected) {
    // A fixed magic, so that a row can send this side's own value and know its complement,
    // 0xfefdfcfb, in advance.
    constexpr uint32_t kOurs = 0x01020304;
    const bytes magic = opt(LCP_OPT_MAGIC, be32(kPeerMagic));
    // A Reject returns just the options refused, as they came; a Nak returns them with the values
    // wanted. In unknown_options_rejected the good magic option between the others is therefore
    // left out of the reply. Two wrong PAP options get two corrected ones back.
    struct row {
        const char* name;
        uint16_t myauth;
        bytes opts;
        uint8_t code;
        bytes reply;  // empty: the request's options
    } rows[] = {
        {"magic_and_mru_acked", 0, magic + opt(LCP_OPT_MRU, be16(1400)), CONF_ACK, {}},
        {"async_map_acked", 0, opt(LCP_OPT_ASYNC_MAP, be32(0)) + magic, CONF_ACK, {}},
        {"magic_of_length_4_rejected", 0, opt(LCP_OPT_MAGIC, be16(7)) + opt(LCP_OPT_MRU, be16(1400)), CONF_REJ,
         opt(LCP_OPT_MAGIC, be16(7))},
        {"mru_of_length_3_rejected", 0, magic + opt(LCP_OPT_MRU, {5}), CONF_REJ, opt(LCP_OPT_MRU, {5})},
        {"unknown_options_rejected", 0, opt(7, {}) + magic + opt(0x42, {1, 2}) + opt(8, {}), CONF_REJ,
         opt(7, {}) + opt(0x42, {1, 2}) + opt(8, {})},
        {"auth_without_own_credentials_rejected", 0, opt(LCP_OPT_AUTH_PROTO, be16(PPP_PAP)), CONF_REJ,
         opt(LCP_OPT_AUTH_PROTO, be16(PPP_PAP))},
        {"chap_asked_against_local_pap", PPP_PAP, magic + opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP) + bytes{5}),
         CONF_NAK, opt(LCP_OPT_AUTH_PROTO, be16(PPP_PAP))},
        {"pap_asked_against_local_chap", PPP_CHAP, opt(LCP_OPT_AUTH_PROTO, be16(PPP_PAP)) + magic, CONF_NAK,
         opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP) + bytes{5})},
        {"two_pap_options_against_local_chap", PPP_CHAP,
         opt(LCP_OPT_AUTH_PROTO, be16(PPP_PAP)) + opt(LCP_OPT_AUTH_PROTO, be16(PPP_PAP)), CONF_NAK,
         opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP) + bytes{5}) + opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP) + bytes{5})},
        {"chap_with_another_digest", PPP_CHAP, opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP) + bytes{0x80}), CONF_NAK,
         opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP) + bytes{5})},
        {"chap_without_digest_byte_rejected", PPP_CHAP, opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP)), CONF_REJ,
         opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP))},
        {"pap_as_configured_acked", PPP_PAP, opt(LCP_OPT_AUTH_PROTO, be16(PPP_PAP)), CONF_ACK, {}},
        {"own_magic_naked_with_its_complement", 0, opt(LCP_OPT_MAGIC, be32(kOurs)), CONF_NAK,
         opt(LCP_OPT_MAGIC, be32(~kOurs))},
        {"empty_request_acked", 0, {}, CONF_ACK, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        harness h(PP_NOFRAMING);
        h.sp()->myauth.proto = r.myauth;
        // Set before the carrier comes up, so the request already carries it and the comparison
        // against looped values uses it.
        h.sp()->lcp.magic = kOurs;
        (void)start(h);
        cpacket a = answer(h, r.opts);
        EXPECT_EQ(a.code, r.code) << sppp_cp_type_name(a.code);
        EXPECT_EQ(a.id, 0x61);
        // An Ack must repeat the request unchanged, and rows leave the reply empty to say so.
        EXPECT_EQ(a.data, r.reply.empty() ? r.opts : r.reply);
        // Our own request is still unanswered here, so accepting the peer's leads to Ack-Sent and
        // not to Opened.
        EXPECT_EQ(h.sp()->state[IDX_LCP], r.code == CONF_ACK ? STATE_ACK_SENT : STATE_REQ_SENT);
        if (r.code == CONF_ACK && options(r.opts).find(LCP_OPT_MRU) != nullptr) {
            EXPECT_EQ(h.sp()->lcp.their_mru, 1400u);
        }
        // The flag is expected when local credentials exist and the option was not rejected, thus
        // even after a Nak. The row whose CHAP option lacks the digest byte has credentials but is
        // rejected, so it stays clear.
        EXPECT_EQ((h.sp()->pp_flags & PP_NEEDAUTH) != 0, r.myauth != 0 && r.code != CONF_REJ);
    }
}

// An option running past the packet is malicious: the link ends.
TEST_F(lcp_test, option_longer_than_the_packet_ends_the_link) {
    harness h(PP_NOFRAMING);
    (void)start(h);
    (void)h.printed();
    // The magic option is whole. The second one claims 9 bytes when three are left, its type, its
    // length and one byte of value, which is the 0x03 in the message.
    lcp_in(h, CONF_REQ, 1, opt(LCP_OPT_MAGIC, be32(kPeerMagic)) + bytes{LCP_OPT_MRU, 9, 0x05});
    EXPECT_NE(h.printed().find("received malicious LCP option 0x01, length 0x09, (len: 0x03) dropping."),
              std::string::npos);
    EXPECT_TRUE(h.take_cp(PPP_LCP).empty()) << "not answered";
    EXPECT_EQ(h.sp()->pp_phase, SPPP_PHASE_DEAD);
    EXPECT_EQ(h.rec().link_finishes, 1);
}

TEST_F(lcp_test, tenth_nakable_request_is_rejected) {
    harness h(PP_NOFRAMING);
    h.sp()->myauth.proto = PPP_PAP;
    (void)start(h);
    // The peer insists on CHAP while PAP is configured here, so the two sides would disagree
    // forever without a limit.
    const bytes chap = opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP) + bytes{5});
    std::string codes;
    // The limit lets nine Naks through; the tenth answer rejects the option instead of suggesting
    // a value again.
    for (int i = 1; i <= 10; i++) codes += std::string(i > 1 ? "," : "") + sppp_cp_type_name(answer(h, chap).code);
    EXPECT_EQ(codes, "conf-nak,conf-nak,conf-nak,conf-nak,conf-nak,conf-nak,conf-nak,conf-nak,conf-nak,conf-rej");
    // An acceptable request resets the count.
    EXPECT_EQ(answer(h, opt(LCP_OPT_AUTH_PROTO, be16(PPP_PAP))).code, CONF_ACK);
    EXPECT_EQ(h.sp()->fail_counter[IDX_LCP], 0);
    // A Nak again and not a Reject, which shows the count really began anew.
    EXPECT_EQ(answer(h, chap).code, CONF_NAK);
}

TEST_F(lcp_test, mru_nak_outside_the_usable_range_takes_the_mtu) {
    // Suggestions from 128 up to the MTU are taken as they are. 127 is one too small and 1500 is
    // above the MTU of 1492, so both are replaced by 1492.
    struct row {
        uint16_t suggested;
        uint32_t taken;
    } rows[] = {{100, 1492}, {127, 1492}, {128, 128}, {1400, 1400}, {1492, 1492}, {1500, 1492}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.suggested);
        harness h(PP_NOFRAMING, 1492);
        cpacket req = start(h);
        // Carries the identifier of the request it answers; otherwise it would be counted as stale
        // and change nothing.
        lcp_in(h, CONF_NAK, req.id, opt(LCP_OPT_MRU, be16(r.suggested)));
        EXPECT_EQ(h.sp()->lcp.mru, r.taken);
        std::vector<cpacket> out = h.take_cp(PPP_LCP);
        ASSERT_EQ(out.size(), 1u) << "a new request at once";
        EXPECT_EQ(out[0].code, CONF_REQ);
        // The new request needs a new identifier, so that late answers to the old one can be told
        // apart.
        EXPECT_NE(out[0].id, req.id);
        const options got(out[0].data);
        const bytes* mru = got.find(LCP_OPT_MRU);
        ASSERT_NE(mru, nullptr);
        EXPECT_EQ(*mru, be16(static_cast<uint16_t>(r.taken)));
    }
    // With a large MTU the MRU is requested only once a Nak asks for it.
    harness h(PP_NOFRAMING, 1500);
    cpacket req = start(h);
    EXPECT_EQ(options(req.data).find(LCP_OPT_MRU), nullptr);
    // 100 is below the range, so the request that follows names the MTU, 1500, although the first
    // request had no MRU option at all.
    lcp_in(h, CONF_NAK, req.id, opt(LCP_OPT_MRU, be16(100)));
    std::vector<cpacket> out = h.take_cp(PPP_LCP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(*options(out[0].data).find(LCP_OPT_MRU), be16(1500));
}

TEST_F(lcp_test, magic_nak_is_adopted_unless_it_is_our_complement) {
    harness h(PP_NOFRAMING);
    cpacket req = start(h);
    lcp_in(h, CONF_NAK, req.id, opt(LCP_OPT_MAGIC, be32(0x0badcafe)));
    EXPECT_EQ(h.sp()->lcp.magic, 0x0badcafeu);
    // at(0) throws when no new request was sent, which ends the test here.
    req = h.take_cp(PPP_LCP).at(0);
    EXPECT_EQ(*options(req.data).find(LCP_OPT_MAGIC), be32(0x0badcafe));
    // The complement is what a looped line sends back: draw anew.
    lcp_in(h, CONF_NAK, req.id, opt(LCP_OPT_MAGIC, be32(~0x0badcafeu)));
    // Neither the old value nor the suggested 0xf4523501 may be kept: adopting the complement
    // would give a looped line the same value on both sides again.
    EXPECT_NE(h.sp()->lcp.magic, 0x0badcafeu);
    EXPECT_NE(h.sp()->lcp.magic, ~0x0badcafeu);
    (void)h.take();
}

TEST_F(lcp_test, rejected_options_are_no_longer_requested) {
    harness h(PP_NOFRAMING, 1492);
    h.sp()->hisauth.proto = PPP_PAP;
    // Relaxes the demand for authentication when this side places the call. Without the flag the
    // same Reject closes LCP, as the next test shows.
    h.sp()->hisauth.flags = AUTHFLAG_NOCALLOUT;
    cpacket req = start(h);
    EXPECT_EQ(options(req.data).types(), "magic,mru,auth-proto");
    // Sends the whole request back as rejected, so all three options are refused in one packet.
    lcp_in(h, CONF_REJ, req.id, req.data);
    req = h.take_cp(PPP_LCP).at(0);
    EXPECT_EQ(req.data, bytes{}) << "magic, MRU and (not insisting on outgoing calls) authentication dropped";
    EXPECT_EQ(h.sp()->lcp.magic, 0u);
    // With the option refused the default applies again, even though the MTU is 1492.
    EXPECT_EQ(h.sp()->lcp.mru, 1500u);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_REQ_SENT);
}

TEST_F(lcp_test, refused_authentication_closes_lcp) {
    // Three ways to refuse authentication that the engine must not accept. The flag excuses the
    // peer on an outgoing call, so it does not help when the call comes in, nor when the peer
    // answers with a Nak.
    struct row {
        const char* name;
        uint8_t code;
        uint16_t flags;
        bool passive;
    } rows[] = {
        {"rejected_and_insisting", CONF_REJ, 0, false},
        {"rejected_on_an_incoming_call", CONF_REJ, AUTHFLAG_NOCALLOUT, true},
        {"naked", CONF_NAK, AUTHFLAG_NOCALLOUT, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        harness h(PP_NOFRAMING);
        h.sp()->hisauth.proto = PPP_CHAP;
        h.sp()->hisauth.flags = r.flags;
        // The carrier hook decides whether the call is an incoming one, so the flag has to be in
        // place before start.
        if (r.passive) h.ifp()->if_flags |= IFF_PASSIVE;
        cpacket req = start(h);
        lcp_in(h, r.code, req.id, opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP) + bytes{5}));
        EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_CLOSING);
        EXPECT_EQ(code_names(h.take_cp(PPP_LCP)), "term-req");
    }
}

// Carrier up to the network phase and back down through a peer's
// Terminate-Request and one restart timeout.
TEST_F(lcp_test, link_comes_up_to_the_network_phase_and_terminates) {
    harness h(PP_NOFRAMING);
    cpacket req = start(h);
    EXPECT_NE(h.ifp()->if_flags & IFF_RUNNING, 0);
    // LCP opens once both directions are agreed. Here the peer's request is accepted first, which
    // gives Ack-Sent, and the peer's Ack then completes it.
    EXPECT_EQ(answer(h, opt(LCP_OPT_MAGIC, be32(kPeerMagic))).code, CONF_ACK);
    lcp_in(h, CONF_ACK, req.id, req.data);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_OPENED);
    EXPECT_FALSE(callout_pending(&h.sp()->ch[IDX_LCP]));
    EXPECT_EQ(h.sp()->pp_phase, SPPP_PHASE_NETWORK);
    EXPECT_EQ(h.rec().phase_changes, std::vector<int>{SPPP_PHASE_NETWORK});
    // Both doubles get their Open although no authentication is configured, and the link goes on
    // to the network phase without waiting for them.
    EXPECT_EQ(doubles.pap_opens + doubles.chap_opens, 2) << "both authentication protocols are offered an Open";
    // One bit for each network protocol started; data may leave from here on.
    EXPECT_EQ(h.sp()->lcp.protos, (1u << IDX_IPCP) | (1u << IDX_IPV6CP));
    EXPECT_EQ(code_names(h.take_cp(PPP_IPCP)), "conf-req");
    EXPECT_EQ(code_names(h.take_cp(PPP_IPV6CP)), "conf-req");
    EXPECT_EQ(h.sp()->state[IDX_IPCP], STATE_REQ_SENT);

    lcp_in(h, TERM_REQ, 0x33, {});
    EXPECT_EQ(h.sp()->pp_phase, SPPP_PHASE_TERMINATE);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_STOPPING);
    EXPECT_EQ(h.sp()->state[IDX_IPCP], STATE_INITIAL) << "down, then closed";
    EXPECT_EQ(h.sp()->lcp.protos, 0u);
    // The lower layer is going away, so the upper protocols are reset without sending packets of
    // their own.
    EXPECT_TRUE(h.take_cp(PPP_IPCP).empty()) << "no Terminate-Request from the upper layers";
    std::vector<cpacket> out = h.take_cp(PPP_LCP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, TERM_ACK);
    EXPECT_EQ(out[0].id, 0x33);

    // One tick short of the timeout nothing may change; the next tick ends it. The
    // Terminate-Request set the restart counter to 0, so the first expiry already gives up.
    h.advance_ticks(hz - 1);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_STOPPING);
    h.advance_ticks(1);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_STOPPED) << "one timeout later the layer is finished";
    EXPECT_EQ(h.sp()->pp_phase, SPPP_PHASE_DEAD);
    EXPECT_EQ(h.rec().link_finishes, 1);
    EXPECT_TRUE(h.take().empty());
}

TEST_F(lcp_test, authentication_phase_waits_for_sppp_phase_network) {
    harness h(PP_NOFRAMING);
    h.sp()->hisauth.proto = PPP_PAP;
    cpacket req = start(h);
    // Here the Ack comes before the peer's request, so LCP passes through Ack-Received, the other
    // way round from the previous test.
    lcp_in(h, CONF_ACK, req.id, req.data);
    (void)answer(h, {});
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_OPENED);
    EXPECT_EQ(h.sp()->pp_phase, SPPP_PHASE_AUTHENTICATE);
    EXPECT_EQ(h.sp()->lcp.protos, 0u);
    EXPECT_TRUE(h.take_cp(PPP_IPCP).empty());
    // The authentication double does not report success, so the test takes the step into the
    // network phase itself.
    sppp_phase_network(h.sp());
    EXPECT_EQ(h.sp()->pp_phase, SPPP_PHASE_NETWORK);
    EXPECT_EQ(code_names(h.take_cp(PPP_IPCP)), "conf-req");
    EXPECT_EQ(code_names(h.take_cp(PPP_IPV6CP)), "conf-req");
}

// The retransmissions run out: the last network protocol giving up in
// the network phase closes LCP.
TEST_F(lcp_test, last_network_protocol_giving_up_closes_lcp) {
    harness h(PP_NOFRAMING);
    cpacket req = start(h);
    lcp_in(h, CONF_ACK, req.id, req.data);
    (void)answer(h, {});
    ASSERT_EQ(h.sp()->pp_phase, SPPP_PHASE_NETWORK);
    (void)h.take();
    // IPCP and IPv6CP each retry with the restart counter they started
    // with (10); their requests are taken as they go (the control queue
    // holds 20).
    for (int s = 0; s < 10; s++) {
        // The counter goes from 10 down to 0 in ten timeouts, and each of them still sends a
        // request.
        h.advance_ticks(hz);
        EXPECT_EQ(code_names(h.take_cp(PPP_IPCP)), "conf-req");
        (void)h.take();
    }
    EXPECT_EQ(h.sp()->state[IDX_IPCP], STATE_REQ_SENT);
    // The eleventh timeout finds the counter at 0. Both protocols stop, their bits are cleared,
    // and with the last bit gone LCP is closed.
    h.advance_ticks(hz);
    EXPECT_EQ(h.sp()->state[IDX_IPCP], STATE_STOPPED);
    EXPECT_EQ(h.sp()->state[IDX_IPV6CP], STATE_STOPPED);
    EXPECT_EQ(h.sp()->lcp.protos, 0u);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_CLOSING);
    std::vector<cpacket> out = h.take_cp(PPP_LCP);
    ASSERT_FALSE(out.empty());
    // Looks at the last packet alone, so earlier LCP output does not matter.
    EXPECT_EQ(out.back().code, TERM_REQ);
}

TEST_F(lcp_test, too_many_authentication_failures_refuse_the_link) {
    harness h(PP_NOFRAMING);
    // Equal to the default limit, so the refusal starts at the limit itself and not one above it.
    h.sp()->pp_auth_failures = 5;
    (void)h.printed();
    sppp_lcp_open(h.sp());
    EXPECT_NE(h.printed().find("sppptest0: authentication failed 5 times, not retrying again"), std::string::npos);
    EXPECT_EQ(h.ifp()->if_flags & IFF_UP, 0);
    // The open was refused before the lower driver was asked for a link.
    EXPECT_EQ(h.rec().link_starts, 0);
    EXPECT_EQ(h.sp()->pp_phase, SPPP_PHASE_DEAD);
    // Unlimited: 0.
    harness g(PP_NOFRAMING, 1500, "spg");
    g.sp()->pp_auth_failures = 99;
    // A limit of 0 switches the check off: 99 failures do not prevent the open. The second
    // interface needs a name of its own because the first is still attached.
    g.sp()->pp_max_auth_fail = 0;
    sppp_lcp_open(g.sp());
    EXPECT_EQ(g.rec().link_starts, 1);
}

TEST_F(lcp_test, carrier_on_passive_and_active_interfaces) {
    {
        harness h(PP_NOFRAMING);
        h.ifp()->if_flags |= IFF_PASSIVE;
        // Set before the carrier comes up, since both time stamps are taken then.
        time_uptime = 1234;
        (void)start(h);
        EXPECT_NE(h.sp()->pp_flags & PP_CALLIN, 0u) << "an incoming call";
        EXPECT_NE(h.ifp()->if_flags & IFF_RUNNING, 0);
        EXPECT_EQ(h.sp()->pp_last_receive, 1234);
        EXPECT_EQ(h.sp()->pp_last_activity, 1234);
        h.carrier_down();
        // The mark of an incoming call belongs to one connection and has to be gone before the
        // next.
        EXPECT_EQ(h.sp()->pp_flags & PP_CALLIN, 0u);
        EXPECT_EQ(h.ifp()->if_flags & IFF_RUNNING, 0);
        EXPECT_NE(h.ifp()->if_flags & IFF_UP, 0) << "a passive interface stays up";
        EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_INITIAL);
        EXPECT_EQ(h.rec().link_finishes, 1);
    }
    {
        harness h(PP_NOFRAMING);
        (void)start(h);
        EXPECT_EQ(h.sp()->pp_flags & PP_CALLIN, 0u);
        h.carrier_down();
        // Compare the passive case above: an interface that waits for calls stays up so it can
        // take the next one.
        EXPECT_EQ(h.ifp()->if_flags & (IFF_UP | IFF_RUNNING), 0) << "carrier loss takes the interface down";
        EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_INITIAL);
    }
}

// Fourteen glitches are Nak'd; the fifteenth consecutive own magic takes
// the interface down and restarts LCP.
TEST_F(lcp_test, own_magic_in_requests_restarts_the_link_on_the_fifteenth) {
    harness h(PP_NOFRAMING);
    // Otherwise the failure limit turns the Naks into Rejects first.
    h.sp()->lcp.max_failure = 100;
    (void)start(h);
    // The link's own magic as it would come back from a looped line. It stays valid through the
    // loop below, since refusing a request does not change the magic.
    const bytes looped = opt(LCP_OPT_MAGIC, be32(h.sp()->lcp.magic));
    (void)h.printed();
    for (int i = 0; i < 14; i++) {
        cpacket a = answer(h, looped);
        EXPECT_EQ(a.code, CONF_NAK) << i;
        EXPECT_EQ(a.data, opt(LCP_OPT_MAGIC, be32(~h.sp()->lcp.magic)));
    }
    EXPECT_EQ(h.printed().find("loopback"), std::string::npos);
    EXPECT_NE(h.ifp()->if_flags & IFF_UP, 0);
    // The count stands one short of the limit, and so far nothing has been logged or taken down.
    EXPECT_EQ(h.sp()->pp_loopcnt, 14u);
    // Sent without the answer helper, because the restart adds a request of its own and the test
    // wants to see both packets.
    lcp_in(h, CONF_REQ, 0x61, looped);
    EXPECT_NE(h.printed().find("sppptest0: loopback"), std::string::npos);
    EXPECT_EQ(h.ifp()->if_flags & IFF_UP, 0);
    // The restart leaves 1 here, neither 0 nor 15, so a further run of looped requests begins from
    // there.
    EXPECT_EQ(h.sp()->pp_loopcnt, 1u);
    EXPECT_EQ(h.rec().link_finishes, 1);
    EXPECT_EQ(h.rec().link_starts, 2) << "carrier down and up restart LCP";
    // The restart sends its new request first, and the looped request that set it off is still
    // answered behind it.
    EXPECT_EQ(code_names(h.take_cp(PPP_LCP)), "conf-req,conf-nak") << "the old control queue is gone";
    // A good request clears the count.
    EXPECT_EQ(answer(h, opt(LCP_OPT_MAGIC, be32(kPeerMagic))).code, CONF_ACK);
    EXPECT_EQ(h.sp()->pp_loopcnt, 0u);
}

TEST_F(lcp_test, echo_with_own_magic_resets_the_link) {
    harness h(PP_NOFRAMING);
    cpacket req = start(h);
    lcp_in(h, CONF_ACK, req.id, req.data);
    (void)answer(h, {});
    ASSERT_EQ(h.sp()->state[IDX_LCP], STATE_OPENED);
    (void)h.take();
    // A marker: if the reset did not empty the control queue, this packet would turn up in the
    // list checked at the end.
    sppp_cp_send(h.sp(), PPP_LCP, DISC_REQ, 1, 0, nullptr);  // left in the control queue
    (void)h.printed();
    // An Echo-Request carrying our own magic can only be our own frame coming back. One is enough,
    // unlike the fifteen Configure-Requests above.
    lcp_in(h, ECHO_REQ, 9, be32(h.sp()->lcp.magic));
    EXPECT_NE(h.printed().find("sppptest0: loopback"), std::string::npos);
    EXPECT_EQ(h.ifp()->if_flags & IFF_UP, 0);
    // The carrier is taken down and brought up again within the call, so LCP is already
    // negotiating afresh.
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_REQ_SENT);
    EXPECT_EQ(h.rec().link_finishes, 1);
    EXPECT_EQ(h.rec().link_starts, 2);
    // Only what the restart sent: the queued packet and no echo reply.
    EXPECT_EQ(code_names(h.take_cp(PPP_LCP)), "conf-req");
    {
        std::vector<cpacket> v = h.take_cp(PPP_IPCP);
        EXPECT_TRUE(v.empty()) << "the network protocols were taken down, not closed by packet " << code_names(v);
    }
}

TEST_F(lcp_test, echo_replies_as_signs_of_life) {
    harness h(PP_NOFRAMING);
    h.sp()->state[IDX_LCP] = STATE_OPENED;
    h.sp()->lcp.magic = kMagic;
    // The identifier of the last Echo-Request. A reply has to repeat it.
    h.sp()->lcp.echoid = 4;
    // Just the last row resets the count of unanswered keepalives: it has the right identifier, a
    // whole magic and a value that is not ours. A wrong identifier is an input error, while the
    // looped and the short reply are passed over without one.
    struct row {
        uint8_t id;
        bytes data;
        uint32_t alive;
        uint64_t ierrors;
    } rows[] = {
        {4, be32(kMagic), 2, 0},      // our own request looped back: no sign of life
        {5, be32(kPeerMagic), 2, 1},  // not the last request
        {4, be16(1), 2, 0},           // too short
        {4, be32(kPeerMagic), 0, 0},
    };
    for (const row& r : rows) {
        // Set again for each row, so a row cannot profit from a reset done by an earlier one.
        h.sp()->pp_alivecnt = 2;
        const uint64_t before = h.ifp()->if_ierrors;
        lcp_in(h, ECHO_REPLY, r.id, r.data);
        EXPECT_EQ(h.sp()->pp_alivecnt, r.alive);
        EXPECT_EQ(h.ifp()->if_ierrors - before, r.ierrors);
    }
    EXPECT_TRUE(h.take().empty());
}

TEST_F(lcp_test, protocol_reject_of_ipv6cp_in_req_sent_closes_it) {
    harness h(PP_NOFRAMING);
    h.ifp()->if_flags |= IFF_DEBUG;
    h.sp()->state[IDX_LCP] = STATE_OPENED;
    h.sp()->pp_phase = SPPP_PHASE_NETWORK;
    h.sp()->lcp.protos = (1u << IDX_IPCP) | (1u << IDX_IPV6CP);
    sppp_cp_change_state(&ipv6cp, h.sp(), STATE_REQ_SENT);
    // Different from the 2 expected at the end, so the reload for the Terminate-Request is
    // visible.
    h.sp()->rst_counter[IDX_IPV6CP] = 10;
    (void)h.printed();
    // A Protocol-Reject carries the refused protocol number and then the start of the refused
    // packet.
    lcp_in(h, PROTO_REJ, 1, be16(PPP_IPV6CP) + cp_bytes(CONF_REQ, 1, {}));
    EXPECT_NE(h.printed().find("lcp: RXJ+ (proto-rej) for proto 0x8057 (ipv6cp/req-sent)"), std::string::npos);
    EXPECT_EQ(h.sp()->state[IDX_IPV6CP], STATE_CLOSING);
    // Losing IPv6CP must not disturb the link below it, since IPCP is still marked as started.
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_OPENED);
    EXPECT_EQ(code_names(h.take_cp(PPP_IPV6CP)), "term-req");
    EXPECT_EQ(h.sp()->rst_counter[IDX_IPV6CP], 2);
    EXPECT_TRUE(h.take().empty());
}

// A Protocol-Reject without the 2-byte protocol field names nothing: it
// is counted as an input error and moves no automaton.
TEST_F(lcp_test, protocol_reject_without_a_protocol_is_an_error) {
    for (const bytes& data : {bytes{}, bytes{0x80}}) {
        harness h(PP_NOFRAMING);
        // In Ack-Received a well-formed reject of an unknown protocol would fall back to Req-Sent,
        // as the edge table shows. The unchanged state therefore proves that the packet was not
        // acted on.
        sppp_cp_change_state(&lcp, h.sp(), STATE_ACK_RCVD);
        lcp_in(h, PROTO_REJ, 1, data);
        EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_ACK_RCVD);
        EXPECT_EQ(h.ifp()->if_ierrors, 1u);
        EXPECT_TRUE(h.take().empty());
        // Ack-Received runs the restart timer, which must not outlive the record.
        callout_stop(&h.sp()->ch[IDX_LCP]);
    }
}

TEST_F(lcp_test, code_reject_is_logged_even_without_debug) {
    harness h(PP_NOFRAMING);
    h.sp()->state[IDX_LCP] = STATE_OPENED;
    (void)h.printed();
    // The data of a Code-Reject is the refused packet itself, here one with code 0x0c. The
    // interface's debug flag is left clear, so the message has to come without it.
    lcp_in(h, CODE_REJ, 1, cp_bytes(0x0c, 1, {}));
    EXPECT_NE(h.printed().find("sppptest0: lcp: ignoring RXJ (code-rej) for code ?, danger will robinson"),
              std::string::npos);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_OPENED);
}

}  // namespace

// ---- Bad input: random frames in every mode and state.

namespace {

// Frames built from the protocols and codes the engine knows, with random
// lengths, options and length fields, into links in random states; ASan
// watches the reads, the harness the mbufs.
TEST(sppp_bad_input, random_frames_neither_crash_nor_leak) {
    // A fixed seed makes each run send the same frames, so a failure can be repeated.
    uint32_t seed = 0x5eed96;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so they are dropped before
        // the small remainders below are taken.
        return seed >> 8;
    };
    // LCP is listed three times and so gets about a third of the frames; the final value is a
    // protocol the engine does not know.
    const uint16_t protos[] = {PPP_LCP, PPP_LCP, PPP_LCP, PPP_IPCP, PPP_IPV6CP, PPP_PAP, PPP_CHAP, PPP_IP, 0x4021};
    for (uint32_t flags : {0u, static_cast<uint32_t>(PP_NOFRAMING), static_cast<uint32_t>(PP_CISCO)}) {
        harness h(flags);
        h.ifp()->if_flags |= IFF_RUNNING;
        h.sp()->myauth.proto = PPP_CHAP;
        for (int i = 0; i < 20000; i++) {
            struct sppp* sp = h.sp();
            // Fifty frames share one random setting, so sequences of packets are tried and not
            // just single ones. States are written past the engine, hence the timers are stopped
            // by hand. The up flag is set again because a detected loop takes the interface down.
            if (i % 50 == 0) {
                sp->pp_phase = static_cast<int>(rnd() % 5);
                for (int p = 0; p < IDX_COUNT; p++) sp->state[p] = static_cast<int>(rnd() % 10);
                for (int p = 0; p < IDX_COUNT; p++) callout_stop(&sp->ch[p]);
                h.ifp()->if_flags |= IFF_UP;
            }
            bytes pkt;
            const size_t len = rnd() % 64;
            // About a quarter of the packets are plain noise of 0 to 63 bytes, which may be
            // shorter than a control header.
            if (rnd() % 4 == 0) {
                pkt.resize(len);
                for (uint8_t& b : pkt) b = static_cast<uint8_t>(rnd());
            } else {
                // A control header with a plausible code and options.
                bytes opts;
                while (opts.size() < len) {
                    const uint8_t t = static_cast<uint8_t>(rnd() % 10);
                    // The length byte may be 0 or 1, too small for a real option. It also counts
                    // just the value pushed here: a length of 4 writes 2 + 4 bytes, so a reader
                    // stepping by 4 finds its next option in the middle of this value.
                    const uint8_t l = static_cast<uint8_t>(rnd() % 8);
                    opts.push_back(t);
                    opts.push_back(l);
                    for (int k = 0; k < l && opts.size() < len; k++) opts.push_back(static_cast<uint8_t>(rnd()));
                }
                // Codes 1 to 12 cover the known ones and an unknown one. The length field is right
                // at first; the next line spoils it in about a third of the packets.
                pkt = cp_bytes(static_cast<uint8_t>(1 + rnd() % 12), static_cast<uint8_t>(rnd() % 4), opts);
                if (rnd() % 3 == 0) pkt[3] = static_cast<uint8_t>(rnd());  // length field off
                // Drawn from the same four values as the packet's identifier, so about one in four
                // matches and gets past the check for stale answers.
                sp->confid[IDX_LCP] = static_cast<uint8_t>(rnd() % 4);
            }
            const uint16_t proto = protos[rnd() % (sizeof protos / sizeof protos[0])];
            bytes frame = h.header(proto) + pkt;
            // Damages the first byte of the header, which is the address in the framed modes and
            // the high byte of the protocol without framing.
            if (rnd() % 8 == 0) frame[0] = static_cast<uint8_t>(rnd());
            // About half of the frames lie in one buffer; the others are cut into pieces of 1 to
            // 16 bytes, so headers are split at many places.
            struct mbuf* m = mbuf_of(frame, rnd() % 2 ? 0 : static_cast<int>(1 + rnd() % 16));
            sppp_input(h.ifp(), m);
            // Emptied now and then, so that the control queue is met both with room and with
            // replies waiting in it.
            if (i % 7 == 0) (void)h.take();
            // Up to just under three seconds, enough for restart timers to expire in whatever
            // state the frames have left.
            if (i % 500 == 0) h.advance_ticks(static_cast<int>(rnd() % (3 * hz)));
        }
        (void)h.take();
        (void)h.ip4();
        (void)h.ip6();
    }
}

}  // namespace

// ---- The frames as an independent decoder reads them.

namespace {

void write_pcap(const std::string& path, uint32_t linktype, const std::vector<frame>& frames) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // ASSERT leaves this function alone, not the test that called it; the caller goes on and then
    // fails on the decoder's result.
    ASSERT_NE(f, nullptr);
    // The file header of a pcap capture, written in the byte order of the host. The second word
    // packs two 16-bit fields and reads as version 2.4 on a little-endian machine. The snapshot
    // length of 65535 is far above the 200 bytes of a control frame.
    const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
    std::fwrite(hdr, sizeof hdr, 1, f);
    uint32_t t = 0;
    for (const frame& fr : frames) {
        // The time stamp is just the frame's position in seconds, which keeps the order visible.
        // Captured and original length are equal because frames are written whole.
        const uint32_t rec[4] = {t++, 0, static_cast<uint32_t>(fr.raw.size()), static_cast<uint32_t>(fr.raw.size())};
        std::fwrite(rec, sizeof rec, 1, f);
        std::fwrite(fr.raw.data(), 1, fr.raw.size(), f);
    }
    std::fclose(f);
}

// tshark's standard output, or "tshark failed" (tools/setup.sh installs it;
// without it the test fails).
std::string tshark(const std::string& args) {
    // Error output is discarded, so notices from the decoder do not mix with the fields compared.
    const std::string cmd = "tshark " + args + " 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "tshark failed";
    std::string out;
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
    const int rc = ::pclose(p);
    // A failure has its own text because empty output is a valid result: the checks for malformed
    // frames expect exactly that.
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? out : "tshark failed";
}

TEST(sppp_wire, ppp_frames_decode_as_lcp_and_ip) {
    std::vector<frame> frames;
    {
        // The harness ends with this block, which closes its stdout capture before the decoder
        // runs; the frames are copies and stay valid.
        harness h(0, 1492);
        h.sp()->hisauth.proto = PPP_CHAP;
        h.carrier_up();  // Configure-Request: magic, MRU 1492, CHAP with MD5
        h.input(PPP_LCP, cp_bytes(CONF_REQ, 7, opt(LCP_OPT_MAGIC, be16(1))));  // Configure-Reject
        // Set by hand in place of a full negotiation, since echoes and Protocol-Rejects are
        // answered once LCP is open.
        h.sp()->state[IDX_LCP] = STATE_OPENED;
        h.sp()->lcp.protos = 1u << IDX_IPCP;
        h.ifp()->if_flags |= IFF_RUNNING;
        h.input(PPP_LCP, cp_bytes(ECHO_REQ, 8, be32(kPeerMagic) + bytes{1, 2}));  // Echo-Reply
        h.input(0x4021, bytes(10, 0xee));                                         // Protocol-Reject
        ASSERT_EQ(output(h, ip_packet(17, 1000, 53)), 0);
        frames = h.take();
    }
    // The order is the order of the steps above: request, reject, echo reply, protocol reject,
    // then the IP packet, whose control code column stays empty in the list below.
    ASSERT_EQ(frames.size(), 5u);
    const std::string file = ::testing::TempDir() + "/sppp-ppp.pcap";
    write_pcap(file, 9, frames);  // PPP with address and control
    EXPECT_EQ(tshark("-r " + file + " -T fields -e ppp.protocol -e ppp.code"),
              "0xc021\t1\n0xc021\t4\n0xc021\t10\n0xc021\t8\n0x0021\t\n");
    // Selects the Configure-Request by its code 1 and has the decoder read back the MRU, the CHAP
    // protocol number and the digest byte.
    EXPECT_EQ(tshark("-r " + file + " -Y 'ppp.code==1' -T fields -e lcp.opt.mru -e lcp.opt.auth_protocol -e lcp.opt.algorithm"),
              "1492\t0xc223\t5\n");
    EXPECT_EQ(tshark("-r " + file + " -Y 'ppp.code==8' -T fields -e lcp.rej_proto"), "0x4021\n");
    EXPECT_EQ(tshark("-r " + file + " -Y 'ip' -T fields -e ip.src -e udp.dstport"), "192.0.2.1\t53\n");
    // Empty output means that the decoder found no frame to complain about.
    EXPECT_EQ(tshark("-r " + file + " -Y '_ws.malformed || _ws.expert.severity==error'"), "");
}

TEST(sppp_wire, cisco_frames_decode_as_chdlc_and_slarp) {
    std::vector<frame> frames;
    // Kept outside the block, because the sequence number is compared after the harness is gone.
    uint32_t seq = 0;
    {
        harness h(PP_CISCO);
        h.ifp()->if_flags |= IFF_RUNNING;
        ASSERT_EQ(output(h, ip_packet(17, 1000, 53)), 0);
        bytes ip6(40, 0);
        // Version 6 in the high nibble. The payload length stays zero, so the 40 bytes are a
        // complete packet.
        ip6[0] = 0x60;
        ip6[6] = 59;  // no next header
        ip6[7] = 64;
        // Source 2001:db8::1 and, on the next line, destination 2001:db8::2.
        ip6[8] = 0x20, ip6[9] = 0x01, ip6[10] = 0x0d, ip6[11] = 0xb8, ip6[23] = 1;
        ip6[24] = 0x20, ip6[25] = 0x01, ip6[26] = 0x0d, ip6[27] = 0xb8, ip6[39] = 2;
        ASSERT_EQ(output(h, ip6, AF_INET6), 0);
        // The keepalive timer's request, with the peer's last sequence number.
        h.sp()->pp_flags |= PP_KEEPALIVE;
        // A value unlike the sequence this side counts, so swapped fields would be noticed.
        h.sp()->pp_rseq[IDX_LCP] = 0x4455;
        time_uptime = 1000;  // nothing received for 15 s
        h.advance_secs(10);
        // Read after the timer has run, because sending the keepalive changes the sequence.
        seq = h.sp()->pp_seq[IDX_LCP];
        frames = h.take();
    }
    ASSERT_EQ(frames.size(), 3u);
    const std::string file = ::testing::TempDir() + "/sppp-chdlc.pcap";
    write_pcap(file, 104, frames);  // Cisco HDLC
    EXPECT_EQ(tshark("-r " + file + " -T fields -e chdlc.address -e chdlc.protocol -e ip.src -e ipv6.src"),
              "0x8f\t0x8035\t\t\n0x0f\t0x0800\t192.0.2.1\t\n0x0f\t0x86dd\t\t2001:db8::1\n")
        << "the keepalive, a control frame, ahead of the queued data";
    // The decoder prints the sequences in decimal: 0x4455 is expected as 17493.
    EXPECT_EQ(tshark("-r " + file + " -Y slarp -T fields -e slarp.ptype -e slarp.mysequence -e slarp.yoursequence"),
              "2\t" + std::to_string(seq) + "\t" + std::to_string(0x4455) + "\n");
    EXPECT_EQ(tshark("-r " + file + " -Y '_ws.malformed || _ws.expert.severity==error'"), "");
}

}  // namespace

namespace {

// The first IPv4 address of the interface, in host order; the link
// address before it is passed over.
TEST(sppp_addrs, first_ipv4_address_in_host_order) {
    harness h(PP_NOFRAMING);
    // Starting values other than zero, so that a result written as 0 differs from one left alone.
    uint32_t src = 1, dst = 1, mask = 0xdead;
    sppp_get_ip_addrs(h.sp(), &src, &dst, &mask);
    EXPECT_EQ(src, 0u);
    EXPECT_EQ(dst, 0u);
    EXPECT_EQ(mask, 0xdeadu) << "no IPv4 address: the mask is left alone";

    // Keeps the address record and the three socket addresses it points to together on the stack;
    // the pointers are set in the loop below.
    struct {
        struct ifaddr ifa;
        struct sockaddr_in addr, dst, mask;
    } a{}, b{};
    for (auto* x : {&a, &b}) {
        x->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&x->addr);
        x->ifa.ifa_dstaddr = reinterpret_cast<struct sockaddr*>(&x->dst);
        x->ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&x->mask);
        x->ifa.ifa_refcnt = 1;  // the test's own
        x->addr.sin_family = x->dst.sin_family = AF_INET;
    }
    a.addr.sin_addr.s_addr = htonl(0xc0000201);
    a.dst.sin_addr.s_addr = htonl(0xc0000202);
    a.mask.sin_addr.s_addr = htonl(0xffffff00);
    b.addr.sin_addr.s_addr = htonl(0xc0000209);
    ifa_insert(h.ifp(), &a.ifa);
    ifa_insert(h.ifp(), &b.ifa);
    sppp_get_ip_addrs(h.sp(), &src, &dst, &mask);
    EXPECT_EQ(src, 0xc0000201u);
    EXPECT_EQ(dst, 0xc0000202u);
    EXPECT_EQ(mask, 0xffffff00u);
    sppp_get_ip_addrs(h.sp(), nullptr, &dst, nullptr);  // any result may be omitted
    EXPECT_EQ(dst, 0xc0000202u);
    EXPECT_STREQ(sppp_dotted_quad(src), "192.0.2.1");

    // Not negotiated yet: 0.0.0.0, and then no mask.
    a.addr.sin_addr.s_addr = 0;
    // A new marker, because the mask holds a real value from the earlier call.
    mask = 7;
    sppp_get_ip_addrs(h.sp(), &src, &dst, &mask);
    EXPECT_EQ(src, 0u);
    // The peer's address is still reported while our own is zero; just the mask is held back.
    EXPECT_EQ(dst, 0xc0000202u);
    EXPECT_EQ(mask, 7u);
    // Taken off the interface before the harness detaches it and before these stack objects go out
    // of scope.
    ifa_remove(h.ifp(), &b.ifa);
    ifa_remove(h.ifp(), &a.ifa);
}

}  // namespace

namespace {

// With the interface debug flag, packets in and out and the phases are
// logged in the engine's formats.
TEST(sppp_debug_log, packets_and_phases) {
    harness h(PP_NOFRAMING);
    h.ifp()->if_flags |= IFF_DEBUG;
    // A fixed magic makes the option bytes in the expected log lines predictable.
    h.sp()->lcp.magic = 0x11223344;
    (void)h.printed();
    h.carrier_up();
    std::string log = h.printed();
    EXPECT_NE(log.find("sppptest0: phase establish\n"), std::string::npos) << log;
    EXPECT_NE(log.find("sppptest0: lcp up(starting)\n"), std::string::npos) << log;
    // The length of 10 is the 4-byte header and one 6-byte option: type 05, length 06 and the four
    // bytes of magic.
    EXPECT_NE(log.find("sppptest0: lcp output <conf-req id=0x1 len=10 05-06-11-22-33-44>\n"), std::string::npos) << log;
    // Identifier 1 matches the request logged above, so the Ack is taken and LCP moves to
    // Ack-Received.
    h.input(PPP_LCP, cp_bytes(CONF_ACK, 1, opt(LCP_OPT_MAGIC, be32(0x11223344))));
    log = h.printed();
    EXPECT_NE(log.find("sppptest0: lcp input(req-sent): <conf-ack id=0x1 len=10 05-06-11-22-33-44>\n"),
              std::string::npos)
        << log;
    // The unknown option 0x42 gets the request rejected as soon as the types are parsed, so LCP
    // does not open yet.
    h.input(PPP_LCP, cp_bytes(CONF_REQ, 2, opt(LCP_OPT_MAGIC, be32(0x55667788)) + opt(0x42, {})));
    log = h.printed();
    EXPECT_NE(log.find("sppptest0: lcp parse opts: magic 0x42 [rej] send conf-rej\n"), std::string::npos) << log;
    // The same request without the unknown option passes both steps, the parsing of types and that
    // of values. With our own request already accepted, the Ack sent here opens LCP and the link
    // moves on to the network phase.
    h.input(PPP_LCP, cp_bytes(CONF_REQ, 3, opt(LCP_OPT_MAGIC, be32(0x55667788))));
    log = h.printed();
    EXPECT_NE(log.find("sppptest0: lcp parse opt values:  magic 0x55667788 send conf-ack\n"), std::string::npos) << log;
    EXPECT_NE(log.find("sppptest0: phase network\n"), std::string::npos) << log;
    (void)h.take();
}

}  // namespace
