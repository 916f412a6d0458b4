// A connection block for the reassembly and SACK host tests: zeroed, its
// queues empty, over a pcb and a socket of the test's own (not in any
// table); and the statistics counted, to compare before and after.
#pragma once

#include <string.h>

#include <memory>

#include <gtest/gtest.h>

#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_reass.h"
#include "netinet/tcp_sack.h"
#include "netinet/tcp_var.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

namespace tcp_test {

inline void tcp_pools_once() {
    static bool once;
    if (!once) {
        tcpipqent_init();
        tcp_sack_init();
        once = true;
    }
}

// What the code under test counted (netinet/tests/tcp_host_stats.cpp).
extern uint64_t counted[TCP_NSTATS];

// The counters when it was made.
struct Stats {
    uint64_t v[TCP_NSTATS];
    Stats() {
        for (unsigned int i = 0; i < TCP_NSTATS; i++) v[i] = counted[i];
    }
    uint64_t delta(unsigned int i) const { return counted[i] - v[i]; }
};

struct TestTcb {
    std::unique_ptr<struct tcpcb> tcb;
    std::unique_ptr<struct inpcb> inp;
    std::unique_ptr<struct in6pcb> in6p;
    struct socket so {};
    struct tcpcb* tp = nullptr;

    void reset(int family) {
        tcb = std::make_unique<struct tcpcb>();
        memset(tcb.get(), 0, sizeof *tcb);
        tp = tcb.get();
        tp->family = family;
        itailq<&tcp_reass_entry::reass_link>(tp->reass_queue).init();
        itailq<&tcp_reass_entry::time_link>(tp->time_queue).init();
        itailq<&sack_hole::sh_link>(tp->sack_holes).init();
        memset(&so, 0, sizeof so);
        if (family == AF_INET6) {
            in6p = std::make_unique<struct in6pcb>();
            memset(in6p.get(), 0, sizeof *in6p);
            in6p->head.family = AF_INET6;
            in6p->head.socket = &so;
            in6p->head.proto_pcb = tp;
            tp->in6pcb = in6p.get();
            so.so_pcb = &in6p->head;
        } else {
            inp = std::make_unique<struct inpcb>();
            memset(inp.get(), 0, sizeof *inp);
            inp->head.family = AF_INET;
            inp->head.socket = &so;
            inp->head.proto_pcb = tp;
            tp->inpcb = inp.get();
            so.so_pcb = &inp->head;
        }
    }
    // What closing the connection frees: queued data, entries, holes, and
    // the data the socket was given.
    void release() {
        if (tp == nullptr) return;
        itailq<&tcp_reass_entry::reass_link> q(tp->reass_queue);
        itailq<&tcp_reass_entry::time_link> t(tp->time_queue);
        while (struct tcp_reass_entry* e = q.first()) {
            q.remove(e);
            t.remove(e);
            m_freem(e->seg_mbuf);
            tcpipqent_free(e);
        }
        tp->reass_queue_len = 0;
        tcp_free_sackholes(tp);
        m_freem(so.so_rcv.sb_mb);
        so.so_rcv.sb_mb = nullptr;
        tp = nullptr;
    }
    ~TestTcb() { release(); }
};

}  // namespace tcp_test
