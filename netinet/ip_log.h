// The filter's packet log: one in-memory log per device minor (0-7), the
// record writer shared by the packet check (log 0), NAT (log 1) and the
// state table (log 2), and the device read of whole records.
//
// Records read from the device start with the 40-byte `ipf_log_header`;
// packet records of log 0 follow it with the 76-byte `ipf_log_pktbody` and
// the packet bytes.  Both are wire records in native byte order, built
// field by field; nothing of the kernel's own is in them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil_rule.h"  // IPL_LOGSIZE
#include "sys/mutex.h"

struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_tuneable;
struct mbuf;
struct uio;

// Magic numbers by minor (table `magic`).
constexpr uint32_t IPL_MAGIC = 0x49504c4d;      // minors 0 and 3-7
constexpr uint32_t IPL_MAGIC_NAT = 0x49504c4e;  // minor 1
constexpr uint32_t IPL_MAGIC_STATE = 0x49504c53;  // minor 2

// Tuneable defaults and limits.
constexpr uint32_t IPF_LOG_SIZE_DEFAULT = 32768;
constexpr uint32_t IPF_LOG_SIZE_MAX = 524288;
constexpr uint32_t IPF_LOG_BODY_MAX = 128;  // packet bytes kept unless `log_all`

// Kinds of `ipf_log_items` items.
constexpr int IPF_LOG_ITEM_MEM = 0;    // copied from memory
constexpr int IPF_LOG_ITEM_CHAIN = 1;  // copied from a packet chain, from its start

// Bit of the verdict asking for the packet body to be logged.
constexpr uint32_t IPF_LOG_BODY = 0x10000;

// Start of every record as read from the device (40 bytes, native order).
struct ipf_log_header {
    uint32_t ipl_magic;   // magic number of the minor
    uint32_t ipl_count;   // 1, plus 1 for each identical packet folded in
    uint32_t ipl_seqnum;  // sequence number within the minor
    uint32_t ipl_zero0;
    uint64_t ipl_sec;   // time the record was made
    uint32_t ipl_usec;
    uint32_t ipl_zero1;
    uint32_t ipl_dsize;  // size of the whole record, header included
    uint32_t ipl_zero2;
};
static_assert(sizeof(ipf_log_header) == 40);
static_assert(offsetof(ipf_log_header, ipl_count) == 4);
static_assert(offsetof(ipf_log_header, ipl_seqnum) == 8);
static_assert(offsetof(ipf_log_header, ipl_sec) == 16);
static_assert(offsetof(ipf_log_header, ipl_usec) == 24);
static_assert(offsetof(ipf_log_header, ipl_dsize) == 32);

// Packet record body of log 0 (76 bytes after the header, then the packet).
struct ipf_log_pktbody {
    int32_t fl_rule;      // number of the matching rule, -1 none
    uint32_t fl_pass;     // verdict
    uint32_t fl_flags;    // condition flags of the description
    uint32_t fl_logtag;   // log tag of the matching rule, 0 none
    uint8_t fl_nattag[20];  // the packet's NAT tag, zero when none
    uint8_t fl_plen;      // low 8 bits of the body bytes logged
    uint8_t fl_zero;
    uint16_t fl_loglevel;  // 0xffff none
    char fl_group[16];    // group name of the matching rule
    uint8_t fl_hlen;      // header bytes logged
    uint8_t fl_dir;       // 0 in, 1 out
    uint8_t fl_breason;   // block reason
    uint8_t fl_family;    // address family
    char fl_ifname[16];   // interface name
};
static_assert(sizeof(ipf_log_pktbody) == 76);
static_assert(offsetof(ipf_log_pktbody, fl_nattag) == 16);
static_assert(offsetof(ipf_log_pktbody, fl_plen) == 36);
static_assert(offsetof(ipf_log_pktbody, fl_loglevel) == 38);
static_assert(offsetof(ipf_log_pktbody, fl_group) == 40);
static_assert(offsetof(ipf_log_pktbody, fl_hlen) == 56);
static_assert(offsetof(ipf_log_pktbody, fl_dir) == 57);
static_assert(offsetof(ipf_log_pktbody, fl_breason) == 58);
static_assert(offsetof(ipf_log_pktbody, fl_family) == 59);
static_assert(offsetof(ipf_log_pktbody, fl_ifname) == 60);

// One record in a log: kernel links, then the record exactly as read.
struct ipf_log_rec {
    ipf_log_rec* ipl_next;
    ipf_log_header ipl_hdr;  // followed by ipl_hdr.ipl_dsize - 40 bytes
};

// Bytes of the description compared for folding (its first 120 bytes as
// laid out in the authorization record, plus the hash at 124).
constexpr size_t IPF_LOG_FOLDLEN = 120;

// One log (one minor).  The lock guards every field; writers hold it in
// the packet path and never sleep under it.
struct ipf_log_minor {
    kmutex_t ipl_mutex;
    ipf_log_rec* ipl_head;    // oldest record
    ipf_log_rec** ipl_tail;   // link of the last record (&ipl_head when empty); wait channel
    ipf_log_rec* ipl_last;    // last record written, for folding
    uint32_t ipl_failures;    // records lost
    uint32_t ipl_logok;       // records kept
    uint32_t ipl_seq;         // sequence counter
    uint32_t ipl_used;        // bytes used
    int ipl_readers;          // readers waiting or copying
    uint32_t ipl_magic;
    bool ipl_havelast;        // ipl_lastdesc/ipl_lasthash are valid
    uint8_t ipl_lastdesc[IPF_LOG_FOLDLEN];
    uint32_t ipl_lasthash;
};

// The log module's context (one per instance).
struct ipf_log_softc {
    ipf_log_minor ipl_minor[IPL_LOGSIZE];
    uint32_t ipl_suppress;  // tuneable "log_suppress": fold identical packets
    uint32_t ipl_logall;    // tuneable "log_all": whole bodies
    uint32_t ipl_logsize;   // tuneable "log_size": byte limit per minor
    int ipl_enabled;        // 1 after init, 0 after fini
    ipf_tuneable* ipl_tune;  // the live copy of `ipf_log_tuneables`
};

// A packet record of `pass` for `fin` into log 0: 0 logged or folded, -1
// not (no packet, no room, no memory).  Packet path: never sleeps.
int ipf_log_pkt(ipf_pktinfo* fin, uint32_t pass);
// One record of the header and `count` items into log `unit`: items of
// kind 0 are `lens[i]` bytes at `items[i]`, of kind 1 the first `lens[i]`
// bytes of the chain `items[i]`.  `fin` (or null) asks for folding.
int ipf_log_items(ipf_main_soft* softc, int unit, ipf_pktinfo* fin, void** items, size_t* lens,
                  int* types, int count);
// Device read of whole records of log `unit`; may sleep.
int ipf_log_read(ipf_main_soft* softc, int unit, struct uio* uio);
// Frees every record of log `unit`; returns the bytes it held.
int ipf_log_clear(ipf_main_soft* softc, int unit);
int ipf_log_canread(ipf_main_soft* softc, int unit);
int ipf_log_bytesused(ipf_main_soft* softc, int unit);
uint32_t ipf_log_failures(ipf_main_soft* softc, int unit);
uint32_t ipf_log_logok(ipf_main_soft* softc, int unit);

void* ipf_log_soft_create(ipf_main_soft* softc);
int ipf_log_soft_init(ipf_main_soft* softc, void* arg);
int ipf_log_soft_fini(ipf_main_soft* softc, void* arg);
void ipf_log_soft_destroy(ipf_main_soft* softc, void* arg);
int ipf_log_main_load(void);
int ipf_log_main_unload(void);
