// The state device (minor 2): its commands, the save record that carries
// an entry across a filter reload, and the body of a state log record.
// The records are user ABI: fixed-width, pointer slots 32-bit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state.h"

// Commands of ipf_state_ioctl.
#define IPFC_STATE_FLUSH 0xc0047241u       // int in/out: flush IPv4 entries, count back
#define IPFC_STATE_FLUSH6 0xc004725au      // int in/out: the same for IPv6
#define IPFC_STATE_SETLOG 0xc0047254u      // int in: "state_logging"
#define IPFC_STATE_GETLOG 0xc0047255u      // int out
#define IPFC_STATE_LOCK 0xc004724fu        // int in/out: "state_lock"
#define IPFC_STATE_LOG_CLEAR 0x40047242u   // int out: bytes freed
#define IPFC_STATE_LOG_WAITING 0x4004667fu // int out
#define IPFC_STATE_REMOVE 0x8034723du      // object 10 in
#define IPFC_STATE_STATS 0xc0347240u       // object 11 out
#define IPFC_STATE_BUCKETS_INLINE 0xc034724eu  // refused: IPFC_STATE_TABLE serves
#define IPFC_STATE_PUTENT 0xc0347250u      // object 7 in/out
#define IPFC_STATE_GETENT 0xc0347251u      // object 7 in/out
#define IPFC_STATE_ITER 0xc034725cu        // object 16
#define IPFC_STATE_TABLE 0xc034725du       // object 17: bucket lengths
#define IPFC_STATE_TOKEN_DEL 0xc004725eu   // int
#define IPFC_STATE_TQTAB 0xc0347260u       // object 19 out
#define IPFC_STATE_MATCHFLUSH 0xc0347261u  // match array

// The table request (object 17).
struct ipf_state_table_req {
    uint32_t ita_type;   // 1: bucket lengths
    uint32_t ita_table;  // user address of state_size words
};
static_assert(sizeof(ipf_state_table_req) == 8);

// Save record (object 7).
struct ipf_state_save {
    uint32_t ips_next;  // cursor: an entry's address, only compared
    uint32_t ips_pad;
    ipf_state_entry_wire ips_is;
    ipf_rule_wire ips_fr;  // valid when ips_is.is_rule is set
};
static_assert(sizeof(ipf_state_save) == 1040);
static_assert(offsetof(ipf_state_save, ips_is) == 8);
static_assert(offsetof(ipf_state_save, ips_is) + offsetof(ipf_state_entry_wire, is_rule) == 68);
static_assert(offsetof(ipf_state_save, ips_fr) == 632);

// Body of a state log record (one 136-byte item in log minor 2).
struct ipf_state_logrec {
    uint64_t isl_pkts[4];   // packets + ICMP-error packets, per index
    uint64_t isl_bytes[4];
    uint8_t isl_src[16];
    uint8_t isl_dst[16];
    uint32_t isl_tag;
    uint16_t isl_type;      // the ISL_* event
    uint16_t isl_ps[2];     // ports (network order), or the ICMP type in the first byte
    uint8_t isl_v;
    uint8_t isl_p;
    uint8_t isl_flags;      // low byte of the state flags
    uint8_t isl_state[2];   // TCP states of side 0 and 1
    uint8_t isl_pad111;
    uint32_t isl_rulen;
    char isl_group[16];
    uint32_t isl_pad132;
};
static_assert(sizeof(ipf_state_logrec) == 136);
static_assert(offsetof(ipf_state_logrec, isl_src) == 64 && offsetof(ipf_state_logrec, isl_tag) == 96);
static_assert(offsetof(ipf_state_logrec, isl_type) == 100 && offsetof(ipf_state_logrec, isl_ps) == 102);
static_assert(offsetof(ipf_state_logrec, isl_v) == 106 && offsetof(ipf_state_logrec, isl_flags) == 108);
static_assert(offsetof(ipf_state_logrec, isl_state) == 109 && offsetof(ipf_state_logrec, isl_rulen) == 112);
static_assert(offsetof(ipf_state_logrec, isl_group) == 116);

// Fills a log body from an entry (no lock taken; the caller holds what
// keeps `is` alive).
void ipf_state_logrec_fill(const ipf_state_entry* is, unsigned int why, ipf_state_logrec* out);

// Restores one entry from the save record the command's argument names;
// reads one.  Both are reached through ipf_state_ioctl.
int ipf_state_putent(ipf_main_soft* softc, void* data);
int ipf_state_getent(ipf_main_soft* softc, void* data);
// Removes every entry the match array names; the count goes back in the
// object header's return-value field.
int ipf_state_matchflush(ipf_main_soft* softc, void* data);
// Whether the loaded match array `array` holds for `is`.
bool ipf_state_matcharray(ipf_main_soft* softc, const ipf_state_entry* is, const uint32_t* array);

// Match-array items of entries beyond the packet ones.
constexpr uint32_t IPF_EXP_STATE_IDLE_GT = 0x1000001;    // idle longer than the value, ticks
constexpr uint32_t IPF_EXP_STATE_TCP_STATE = 0x1060002;  // TCP state of either side
