// The synchronous PPP engine on the host over the harness's lower driver:
// the automaton's edges as a table over a recording protocol entry, then
// the engine's framing, queues and control-packet builders, then LCP's
// options and the link phases.

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "net/if.h"
#include "net/if_spppvar.h"
#include "net/tests/sppp_harness.h"
#include "net/tests/sppp_proto_doubles.h"
#include "netinet/in.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/time.h"

using namespace sppp_test;

namespace {

// ---- A recording protocol entry in LCP's slot: the automaton's edges
// without LCP's own actions.

std::vector<std::string> calls;
int rcr_result = 1;

void rec(const char* what) { calls.emplace_back(what); }
void r_up(struct sppp*) { rec("Up"); }
void r_down(struct sppp*) { rec("Down"); }
void r_open(struct sppp*) { rec("Open"); }
void r_close(struct sppp*) { rec("Close"); }
void r_to(void*);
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

const struct cp rlcp = {PPP_LCP, IDX_LCP, CP_LCP, "lcp", r_up,  r_down, r_open, r_close, r_to,
                        r_rcr,   r_rej,   r_nak,  r_tlu, r_tld, r_tls,  r_tlf,  r_scr};
void r_to(void* sp) { sppp_to_event(&rlcp, static_cast<struct sppp*>(sp)); }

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

constexpr uint32_t kMagic = 0x11223344;
constexpr uint32_t kPeerMagic = 0x55667788;

TEST_P(automaton, edge) {
    const edge& e = GetParam();
    harness h(PP_NOFRAMING);
    struct sppp* sp = h.sp();
    sp->lcp.magic = kMagic;
    sp->state[IDX_LCP] = e.from;
    sp->confid[IDX_LCP] = 0x40;
    sp->rst_counter[IDX_LCP] = e.rst >= 0 ? e.rst : 5;
    // A timer is running exactly in the waiting states.
    sppp_cp_change_state(&rlcp, sp, e.from);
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
        if (e.event == ECHO_REQ) data = be32(kPeerMagic) + bytes{1, 2, 3};
        if (e.event == PROTO_REJ) data = be16(0x1234) + bytes{9, 9};
        const uint8_t id = e.stale ? 0x3f : 0x40;
        bytes pkt = cp_bytes(static_cast<uint8_t>(e.event), id, data);
        struct mbuf* m = mbuf_of(pkt);
        sppp_cp_input(&rlcp, sp, m);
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
        goto checked;
    }
    }
    EXPECT_EQ(code_names(h.take_cp(PPP_LCP)), e.sent);
checked:
    EXPECT_EQ(sp->state[IDX_LCP], e.to) << sppp_state_name(sp->state[IDX_LCP]);
    EXPECT_EQ(joined(calls), e.calls);
    EXPECT_EQ(callout_pending(&sp->ch[IDX_LCP]), e.timer);
    EXPECT_EQ(h.ifp()->if_ierrors - ierrors, static_cast<uint64_t>(e.ierrors));
    if (e.rst_after >= 0) {
        EXPECT_EQ(sp->rst_counter[IDX_LCP], e.rst_after);
    }
    if (e.rcr < 0) {
        EXPECT_EQ(h.rec().link_finishes, finishes + 1) << "LCP's tlf ends the link";
        EXPECT_EQ(sp->pp_phase, SPPP_PHASE_DEAD);
    }
    if (std::string(e.name).find("illegal") != std::string::npos) {
        EXPECT_NE(h.printed().find("illegal"), std::string::npos);
    }
    callout_stop(&sp->ch[IDX_LCP]);
}

INSTANTIATE_TEST_SUITE_P(edges, automaton, ::testing::ValuesIn(edges),
                         [](const ::testing::TestParamInfo<edge>& i) { return std::string(i.param.name); });

}  // namespace
