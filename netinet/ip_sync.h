// State and NAT synchronisation between two filtering machines: new state
// entries and NAT sessions marked for synchronisation become records in
// a ring read from minor 4 and sent to the peer by a daemon; records the
// peer's daemon writes into minor 4 create or update entries here.
//
// Every record starts with the 24-byte `ipf_sync_header`.  A new record
// is the header and the whole entry (440-byte NAT session or 624-byte
// state entry) with its multi-byte fields in network order, in a 648-byte
// slot; an update is the header and a 60-byte body (84 bytes).  Records
// are wire records: built field by field, no kernel pointer in them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/mutex.h"
#include "sys/rwlock.h"

struct ipf_main_soft;
struct ipf_nat_session;
struct ipf_pktinfo;
struct ipf_rule;
struct ipf_state_entry;
struct uio;

constexpr uint32_t SYNHDRMAGIC = 0x0ff51de5;
constexpr int SMC_CREATE = 0;  // header command: new entry
constexpr int SMC_UPDATE = 1;  // header command: update
constexpr int SMC_MAXCMD = 1;
constexpr int SMC_NAT = 0;    // header table: NAT
constexpr int SMC_STATE = 1;  // header table: state
constexpr int SMC_MAXTBL = 1;

constexpr uint32_t IPF_SYNC_NATLEN = 440;    // body of a new NAT record
constexpr uint32_t IPF_SYNC_STATELEN = 624;  // body of a new state record
constexpr uint32_t IPF_SYNC_UPDLEN = 60;     // body of an update

constexpr int IPF_SYNC_RINGSIZE = 256;   // new-record and update slots
constexpr int IPF_SYNC_TABLESIZE = 256;  // chains of each entry table
constexpr int IPF_SYNC_EVENT_HIGHWAT = 284;
constexpr int IPF_SYNC_QUEUE_HIGHWAT = 284;

// The only command of minor 4 (65, int): 0 empty the NAT table, 1 the
// state table, -2 discard unread records.
constexpr unsigned long SIOCIPFFL_SYNC = 0xc0047241;
constexpr int IPF_SYNC_FLUSH_NAT = 0;
constexpr int IPF_SYNC_FLUSH_STATE = 1;
constexpr int IPF_SYNC_FLUSH_RECORDS = -2;

// Start of every record (24 bytes).
struct ipf_sync_header {
    uint32_t sm_magic;  // SYNHDRMAGIC, network order
    uint8_t sm_v;       // IP version, 4 or 6
    uint8_t sm_p;       // protocol
    uint8_t sm_cmd;     // SMC_CREATE, SMC_UPDATE
    uint8_t sm_table;   // SMC_NAT, SMC_STATE
    uint32_t sm_num;    // sequence number, network order
    uint32_t sm_rev;    // direction of the entry, host order
    uint32_t sm_len;    // body length, network order
    uint32_t sm_sl;     // writer's link: always 0 on the wire here
};
static_assert(sizeof(ipf_sync_header) == 24);
static_assert(offsetof(ipf_sync_header, sm_v) == 4);
static_assert(offsetof(ipf_sync_header, sm_table) == 7);
static_assert(offsetof(ipf_sync_header, sm_num) == 8);
static_assert(offsetof(ipf_sync_header, sm_rev) == 12);
static_assert(offsetof(ipf_sync_header, sm_len) == 16);
static_assert(offsetof(ipf_sync_header, sm_sl) == 20);

// A new record's slot (648 bytes); a reader receives the whole slot.
struct ipf_sync_logent {
    ipf_sync_header sle_hdr;
    uint8_t sle_body[IPF_SYNC_STATELEN];  // the NAT session uses the first 440
};
static_assert(sizeof(ipf_sync_logent) == 648);

// One side's TCP sequence data in an update: the state entry's first
// three words of that side's `ipf_tcp_side` (end, maximum end, maximum
// window), network order.
struct ipf_sync_tcpside {
    uint32_t sut_end;
    uint32_t sut_maxend;
    uint32_t sut_maxwin;
};
static_assert(sizeof(ipf_sync_tcpside) == 12);

// The 60-byte body of an update.
struct ipf_sync_updbody {
    uint32_t sup_age;  // expiry tick, network order
    ipf_sync_tcpside sup_tcp0;  // state words 320, 324, 328
    uint32_t sup_zero0[3];
    ipf_sync_tcpside sup_tcp1;  // state words 344, 348, 352
    uint32_t sup_zero1[3];
    uint32_t sup_state[2];  // TCP state of each side (state words 204, 208), network order
};
static_assert(sizeof(ipf_sync_updbody) == 60);
static_assert(offsetof(ipf_sync_updbody, sup_tcp1) == 28);
static_assert(offsetof(ipf_sync_updbody, sup_state) == 52);

// An update's slot (84 bytes).
struct ipf_sync_updent {
    ipf_sync_header sue_hdr;
    ipf_sync_updbody sue_body;
};
static_assert(sizeof(ipf_sync_updent) == 84);

// Offsets within a state entry's 624 bytes (and within a new record's
// body) that the synchronisation reads, converts or clears.
namespace ipf_sync_state_off {
constexpr size_t kernel_end = 192;  // bytes 0-191 are kernel-only on receipt
constexpr size_t sync = 56;
constexpr size_t tcpstate0 = 204;
constexpr size_t tcpstate1 = 208;
constexpr size_t ref = 220;
constexpr size_t pass = 268;
constexpr size_t tcp0 = 320;
constexpr size_t tcp1 = 344;
constexpr size_t rulen = 388;
constexpr size_t dests = 404;  // three `ipf_dest` records, 36 bytes each
constexpr size_t group = 512;
constexpr size_t ifnames = 560;
}  // namespace ipf_sync_state_off

// Offsets within a NAT session's 440 bytes.
namespace ipf_sync_nat_off {
constexpr size_t kernel_end = 100;  // bytes 0-99 are kernel-only on receipt
constexpr size_t sync = 80;
constexpr size_t age = 100;
constexpr size_t ref = 376;
}  // namespace ipf_sync_nat_off

// Kernel-only: one synchronised entry (hash chain links, the update slot
// it owns, the header it travelled with, and the entry it stands for).
struct ipf_sync_list {
    ipf_sync_list* sl_next;
    ipf_sync_list** sl_pnext;
    int sl_idx;  // update slot, -1 none
    ipf_sync_header sl_hdr;  // host order
    union {
        ipf_state_entry* slu_ips;
        ipf_nat_session* slu_ipn;
        void* slu_ptr;
    } sl_u;
};

// The synchronisation module's context.
//   ipf_syncadd: sequence numbers, the table chains' heads, both rings'
//                write indexes and their slots, events.
//   ipsl_mutex:  readers and resets of the read indexes.
//   ipf_syncstate / ipf_syncnat: the two entry tables.
struct ipf_sync_softc {
    kmutex_t ipf_syncadd;
    kmutex_t ipsl_mutex;
    krwlock_t ipf_syncstate;
    krwlock_t ipf_syncnat;
    ipf_sync_list** syncstatetab;  // ipf_sync_state_tab_sz chains
    ipf_sync_list** syncnattab;    // ipf_sync_nat_tab_sz chains
    ipf_sync_logent* synclog;      // ipf_sync_log_sz slots
    ipf_sync_updent* syncupd;      // ipf_sync_log_sz slots
    ipf_sync_list** syncupd_owner;  // entry each update slot belongs to, or null
    uint32_t ipf_sync_num;   // last sequence number
    uint32_t ipf_sync_wrap;  // times the numbers wrapped
    uint32_t sl_idx;     // next new-record slot to write
    uint32_t sl_tail;    // next new-record slot to read; wait channel
    uint32_t su_idx;     // next update slot to write
    uint32_t su_tail;    // next update slot to read
    int ipf_sync_log_sz;
    int ipf_sync_nat_tab_sz;
    int ipf_sync_state_tab_sz;
    int ipf_sync_debug;
    int ipf_sync_events;
    uint32_t ipf_sync_lastwakeup;
    int ipf_sync_wake_interval;
    int ipf_sync_event_high_wm;
    int ipf_sync_queue_high_wm;
    int ipf_sync_inited;
};

// A new entry of `tab` (SMC_NAT / SMC_STATE) made by `fin`: the record is
// queued for readers; returns the list entry, or null (ring full, no
// memory).  Packet path: never sleeps.
ipf_sync_list* ipf_sync_new(ipf_main_soft* softc, int tab, ipf_pktinfo* fin, void* ptr);
// Queues (or refreshes) the update record of `sl` for an outbound packet.
void ipf_sync_update(ipf_main_soft* softc, int tab, ipf_pktinfo* fin, ipf_sync_list* sl);
// Forget an entry that is going away.
void ipf_sync_del_state(void* arg, ipf_sync_list* sl);
void ipf_sync_del_nat(void* arg, ipf_sync_list* sl);
// The device's read and write of minor 4; both may sleep.
int ipf_sync_read(ipf_main_soft* softc, struct uio* uio);
int ipf_sync_write(ipf_main_soft* softc, struct uio* uio);
// The commands of minor 4 (only 65).
int ipf_sync_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx);
int ipf_sync_canread(void* arg);
int ipf_sync_canwrite(void);
void ipf_sync_expire(ipf_main_soft* softc);
void ipf_sync_wakeup(ipf_main_soft* softc);
void ipf_sync_poll_wakeup(ipf_main_soft* softc);
// Empties one table of `tabsize` chains; returns the entries removed.
int ipf_sync_flush_table(ipf_sync_softc* softs, int tabsize, ipf_sync_list** table);

// What the state table provides for synchronisation (stand-ins answer "no
// entry" until it exists).  Records are the 624-byte layout in host order.
// A new entry from a received record, already cleared of every kernel
// pointer, reference count and lock; `fr` is its rule (referenced) or null.
ipf_state_entry* ipf_state_sync_make(ipf_main_soft* softc, const uint8_t* rec, struct ipf_rule* fr);
// The entry as a record to send (kernel pointers 0); 0, or -1 for none.
int ipf_state_sync_export(const ipf_state_entry* is, uint8_t* rec);
// Sets (or clears, with null) the entry's synchronisation link.
void ipf_state_sync_setlink(ipf_state_entry* is, ipf_sync_list* sl);
// Reads (set false) or applies (set true, under the entry's lock) the TCP
// data of an update, host order; -1 when the entry carries none.
int ipf_state_sync_tcp(ipf_state_entry* is, ipf_sync_updbody* body, bool set);

void* ipf_sync_soft_create(ipf_main_soft* softc);
int ipf_sync_soft_init(ipf_main_soft* softc, void* arg);
int ipf_sync_soft_fini(ipf_main_soft* softc, void* arg);
void ipf_sync_soft_destroy(ipf_main_soft* softc, void* arg);
