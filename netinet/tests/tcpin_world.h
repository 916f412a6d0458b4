// The world TCP input's host tests and fuzzer run in: the real pcb table
// with sockets of a small stream protocol of their own (family 31),
// blocks in chosen states, and recording doubles of the other TCP parts
// (replies, output, close, SYN cache, reassembly, options, vestiges,
// congestion control) and of the TCP row's slots
// (netinet/tests/tcpin_world.cpp).  Sources of those parts stay out of
// programs that use it.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "netinet/tcp.h"
#include "netinet/tcp_var.h"

struct congctl_ops;
struct ifnet;
struct mbuf;
struct socket;
struct tcpcb;

namespace tcpin_world {

constexpr uint32_t kHost = 0xc0000201;  // 192.0.2.1, ours
constexpr uint32_t kPeer = 0xc0000202;  // 192.0.2.2
constexpr uint16_t kPort = 8080;
constexpr uint16_t kPeerPort = 40000;
constexpr tcp_seq kIss = 1000;  // ours
constexpr tcp_seq kIrs = 5000;  // theirs

// What the doubles saw.
struct reply {
    struct tcpcb* tp;
    tcp_seq ack, seq;
    int flags;
};
struct reass_call {
    bool has_header;
    tcp_seq seq;
    int tlen;
    std::string data;
};
struct rec {
    std::vector<reply> replies;
    std::vector<struct tcpcb*> outputs;
    std::vector<uint32_t> output_flags;  // tp->flags when output was called
    std::vector<struct tcpcb*> closed;
    std::vector<int> dropped;  // tcp_drop errors
    int dooptions = 0;
    std::vector<uint32_t> rtts;
    std::vector<reass_call> reass;
    std::vector<std::pair<tcp_seq, uint32_t>> dsacks;
    int syn_adds = 0, syn_resets = 0, syn_gets = 0;
    unsigned syn_add_tlen = 0;
    int vtw_adds = 0, vtw_dels = 0, vtw_restarts = 0;
    int fast_rexmt = 0, fast_rexmt_newack = 0, newacks = 0, cong_exps = 0;
    int established = 0;
};
extern rec r;
extern uint64_t stats[TCP_NSTATS];

// What the doubles answer.
extern int syn_add_result;             // syn_cache_add
extern struct socket* syn_get_result;  // syn_cache_get
extern int fast_rexmt_result;          // the algorithm's fast_retransmit
extern const struct congctl_ops test_cc;

std::string bytes_of(struct mbuf* m);

// Once: the socket layer, the protocol, tcbtable.
void setup_once();
// 192.0.2.1 on ifp, and off again.
void link_addr(struct ifnet* ifp);
void unlink_addr();

// The doubles' records cleared, their answers and input's tunables and
// rate records at their defaults.
void reset();

// A block in state st on a socket bound to 192.0.2.1:port (listeners: any
// address, queue limit 5) and, unless listening, connected to
// 192.0.2.2:40000; iss 1000, irs 5000, windows 16384, segments 1460.
struct conn {
    struct socket* so;
    struct tcpcb* tp;
};
conn make(int st, uint16_t port = kPort);
// Closes the socket and frees the block.
void release(conn c);

}  // namespace tcpin_world
