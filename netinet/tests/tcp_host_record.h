// What TCP's timers and option parser asked of the rest of the system in
// a host test: the routines they call are linked to the recorders of
// tcp_host_record.cpp (--wrap), whoever defines them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "netinet/in.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"

namespace tcp_host {

struct probe {
    struct tcpcb* tp;
    tcp_seq ack, seq;
    int flags;
    uint32_t idle;  // tcp_now - last_rcv_time when sent
    bool had_packet;
};

struct mtudisc_call {
    uint16_t nextmtu, iplen;  // as in the header: network order
    int iphl;
    struct in_addr faddr, icmpsrc;
};

struct notify_call {
    struct inpcb_table* table;
    struct in_addr faddr;
    int error;
    void (*notify)(struct inpcb*, int);
};

struct record {
    std::vector<std::string> trace;  // "output", "setpersist", "slow_retransmit"
    int outputs = 0;
    std::vector<int> force_at_output;
    std::vector<uint32_t> flags_at_output;
    std::vector<int> drops;  // errors
    int closes = 0;
    std::vector<probe> probes;
    int sack_frees = 0;
    std::vector<int> sack_options;  // lengths
    uint64_t stats[TCP_NSTATS] = {};
    int losing = 0;
    void* losing_pcb = nullptr;
    std::vector<mtudisc_call> mtudisc;
    std::vector<notify_call> notified;
    tcp_seq snd_nxt_at_slow = 0;
};

extern record rec;

}  // namespace tcp_host
