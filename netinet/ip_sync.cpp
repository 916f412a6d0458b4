// State and NAT synchronisation (netinet/ip_sync.h): the new-record and
// update rings read from minor 4, the tables of synchronised entries, and
// the writes of a peer's records into the state and NAT tables.
//
// Locks: the instance's state_table_lock / nat_table_lock come before
// ipf_syncstate / ipf_syncnat (the entry tables), which come before
// ipf_syncadd (sequence numbers, ring write indexes and slots, and every
// change of a chain, so that the packet path links entries under it
// alone).  The state and NAT modules delete entries holding their table
// lock, so the write path takes that lock first too.  ipsl_mutex
// serialises readers, their sleep and every wake-up; it comes before
// ipf_syncadd and is never held by writers together with it.
//
// Received bodies are checked against their record's size and carry no
// kernel pointer, reference count or lock into the tables: those fields
// are cleared, and rules and interfaces are found again by name.
#include "netinet/ip_sync.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_state.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/select.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

using chain = basic_ilist<link_of<&ipf_sync_list::sl_next, &ipf_sync_list::sl_pnext>>;

// Last errors this module adds to the specified ones.
constexpr int SYNC_ERR_BADLEN = 110022;  // body length not that of its record
constexpr int SYNC_ERR_NOPRIV = 110023;  // minor 4 changes need the firewall authorization
constexpr int SYNC_ERR_BADFIELD = 110025;  // a NAT session of no known direction

ipf_sync_softc* sync_soft(ipf_main_soft* softc) {
    return softc != nullptr ? static_cast<ipf_sync_softc*>(softc->sync_soft) : nullptr;
}

int fail(ipf_main_soft* softc, int lasterr, int error) {
    softc->last_error = lasterr;
    return error;
}

// ---- byte order of records in place

uint32_t ld32(const uint8_t* p) {
    // Records are plain byte buffers, so fields are copied out with memcpy; loading through a cast
    // pointer would depend on the alignment of the offset.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void st32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint16_t ld16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
void st16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

// Converts one field in place. On a little-endian machine the value 0x102 is held as 02 01 00 00
// and becomes 00 00 01 02; host32 turns it back. Running the same direction twice would undo the
// conversion there, so each record must pass through exactly once.
void net32(uint8_t* rec, size_t off) { be32enc(rec + off, ld32(rec + off)); }
void host32(uint8_t* rec, size_t off) { st32(rec + off, be32dec(rec + off)); }
void net16(uint8_t* rec, size_t off) { be16enc(rec + off, ld16(rec + off)); }
void host16(uint8_t* rec, size_t off) { st16(rec + off, be16dec(rec + off)); }

// Byte offsets of the 32-bit and 16-bit fields to be swapped outside the TCP sides. Both
// directions use the same lists, so an offset added here changes what is sent and what is accepted
// alike, and both peers must agree on it.
constexpr size_t state_words[] = {192, 268, 280, 288, 292, 296, 300, 368, 392, 396};
constexpr size_t state_halves[] = {304, 306, 308, 310};
constexpr size_t nat_words[] = {100, 128, 140, 360, 372};

// One side's TCP data: end, maximum end and maximum window, all 32-bit.
void ipf_sync_tcporder(bool tonet, uint8_t* side) {
    // The offsets run 0, 4, 8; whatever follows the twelfth byte of a side is left as it came.
    for (size_t off = 0; off < 12; off += 4) tonet ? net32(side, off) : host32(side, off);
}

// A state record between host and network order.  On receipt the two
// words at 400 and 402 are cleared.
void ipf_sync_storder(bool tonet, uint8_t* rec) {
    ipf_sync_tcporder(tonet, rec + ipf_sync_state_off::tcp0);
    ipf_sync_tcporder(tonet, rec + ipf_sync_state_off::tcp1);
    for (size_t off : state_words) tonet ? net32(rec, off) : host32(rec, off);
    for (size_t off : state_halves) tonet ? net16(rec, off) : host16(rec, off);
    if (tonet) {
        net16(rec, 400);
        net16(rec, 402);
    } else {
        st16(rec + 400, 0);
        st16(rec + 402, 0);
    }
}

void ipf_sync_natorder(bool tonet, uint8_t* rec) {
    for (size_t off : nat_words) tonet ? net32(rec, off) : host32(rec, off);
}

// ---- tables

ipf_sync_list** table_of(ipf_sync_softc* softs, int table) {
    // Every value other than SMC_NAT selects the state table, so the caller must have checked the
    // number first, as ipf_sync_new does.
    return table == SMC_NAT ? softs->syncnattab : softs->syncstatetab;
}
int table_size(ipf_sync_softc* softs, int table) {
    return table == SMC_NAT ? softs->ipf_sync_nat_tab_sz : softs->ipf_sync_state_tab_sz;
}

// Walks one chain and returns the first match or null. New entries go in at the head, so of two
// entries with the same number the later one is found. The chain must be held still by the table's
// lock or by ipf_syncadd.
ipf_sync_list* find_num(ipf_sync_list* first, uint32_t num) {
    for (ipf_sync_list* sl : chain(first))
        if (sl->sl_hdr.sm_num == num) return sl;
    return nullptr;
}

// The entry's update slot forgets it; ipf_syncadd held.
void forget_slot(ipf_sync_softc* softs, ipf_sync_list* sl) {
    // The owner test matters because a slot can pass to another entry once it has been read; only
    // a slot that still names this entry is cleared. Without it, the reader would later write
    // sl_idx through a pointer to freed memory.
    if (sl->sl_idx >= 0 && sl->sl_idx < softs->ipf_sync_log_sz && softs->syncupd_owner[sl->sl_idx] == sl)
        softs->syncupd_owner[sl->sl_idx] = nullptr;
    sl->sl_idx = -1;
}

// Links an entry at the head of its chain; its table's lock is held for
// writing.
void link_entry(ipf_sync_softc* softs, ipf_sync_list*& head, ipf_sync_list* sl) {
    mutex_enter(&softs->ipf_syncadd);
    chain(head).insert_head(sl);
    mutex_exit(&softs->ipf_syncadd);
}

// Unlinks and frees one entry; its table's lock is held for writing.
void drop_entry(ipf_sync_softc* softs, ipf_sync_list* sl) {
    // Unlinking and forgetting the slot happen under one hold of the ring lock, so neither a chain
    // walk nor a reader can reach the entry by the time it is freed. The caller's pointer is dead
    // on return.
    mutex_enter(&softs->ipf_syncadd);
    chain::remove(sl);
    forget_slot(softs, sl);
    mutex_exit(&softs->ipf_syncadd);
    kern_free(sl);
}

// Takes the rule's reference and its state count together for an entry about to be made. The
// caller holds rules_lock, so the rule cannot leave the list between being found and being
// counted.
void rule_ref_state(ipf_rule* fr) {
    mutex_enter(&fr->fr_lock);
    fr->fr_ref++;
    fr->fr_statecnt++;
    mutex_exit(&fr->fr_lock);
}

// Undoes rule_ref_state on the failure paths. The state count is lowered here, while the reference
// is left to ipf_derefrule, which is called after fr_lock has been released.
void rule_unref_state(ipf_main_soft* softc, ipf_rule* fr) {
    mutex_enter(&fr->fr_lock);
    fr->fr_statecnt--;
    mutex_exit(&fr->fr_lock);
    ipf_derefrule(softc, &fr);
}

void debug(const ipf_sync_softc* softs, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void debug(const ipf_sync_softc* softs, int level, const char* fmt, ...) {
    // A message is printed only when the debug setting is above its level: a level 4 message needs
    // a setting of 5 or more.
    if (softs->ipf_sync_debug <= level) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

// ---- the write path

// A received state record: cleared of the kernel's own fields, in host
// order, its names terminated.
void state_sanitise(uint8_t* rec) {
    // The leading part holds kernel fields of the sending machine, which mean nothing here, so it
    // is zeroed before anything reads the record.
    memset(rec, 0, ipf_sync_state_off::kernel_end);
    ipf_sync_storder(false, rec);
    st32(rec + ipf_sync_state_off::ref, 0);
    // dup-to and the two to destinations: their pointers are found again
    // from the names.
    for (size_t i = 0; i < 3; i++) st32(rec + ipf_sync_state_off::dests + 36 * i, 0);
    // The peer may have filled all 16 bytes of a name. Forcing the last one to zero bounds later
    // string reads; for the interface names this hits bytes 15, 31, 47 and 63 of their block.
    rec[ipf_sync_state_off::group + 15] = '\0';
    for (size_t i = 0; i < 4; i++) rec[ipf_sync_state_off::ifnames + 16 * i + 15] = '\0';
}

// The rule a received entry names (rules_lock held): the entry's rule
// number counts within its group or, with no group name, within the active
// top-level list of the entry's direction.  Those rules belong to no group,
// so a group lookup never finds them, and an entry without its rule passes
// no packet: the filter takes a state match with no rule for none.
ipf_rule* state_rule(ipf_main_soft* softc, const uint8_t* body) {
    const char* group = reinterpret_cast<const char*>(body + ipf_sync_state_off::group);
    // Read in host order, so state_sanitise must already have run on the body.
    const uint32_t rulen = ld32(body + ipf_sync_state_off::rulen);
    if (group[0] != '\0') return ipf_getrulen(softc, IPL_LOGIPF, group, rulen);
    const int out = (ld32(body + ipf_sync_state_off::pass) & FR_OUTQUE) != 0;
    ipf_rule* fr = softc->rules[out][softc->active];
    // Numbers count from zero: 0 gives the head of the list and 2 follows fr_next twice to the
    // third rule. A list that is too short ends the walk with null, and the entry is then made
    // without a rule.
    for (uint32_t n = rulen; fr != nullptr && n != 0; n--) fr = fr->fr_next;
    return fr;
}

// Applies one received state record: a create builds an entry and links it into both the sync and
// the state table, an update finds the earlier entry by number and refreshes it. Nothing is
// returned; failures show only in softc->last_error.
void write_state(ipf_main_soft* softc, ipf_sync_softc* softs, const ipf_sync_header& hdr, uint8_t* body) {
    if (hdr.sm_cmd == SMC_CREATE) {
        state_sanitise(body);
        rw_enter(&softc->rules_lock, RW_READER);
        // Lookup and reference share one hold of rules_lock. Were the lock dropped in between, the
        // rule could be freed before it was counted.
        ipf_rule* fr = state_rule(softc, body);
        if (fr != nullptr) rule_ref_state(fr);
        rw_exit(&softc->rules_lock);
        debug(softs, 4, "[%d] Filter rules = %p\n", static_cast<int>(hdr.sm_num), static_cast<void*>(fr));

        // Both allocations are done before the table locks are taken, which keeps the time under
        // the writer locks short and lets the failure paths return without unlocking.
        auto* sl = static_cast<ipf_sync_list*>(kern_malloc(sizeof(ipf_sync_list), M_NONBLOCK | M_ZEROFILL));
        if (sl == nullptr) {
            if (fr != nullptr) rule_unref_state(softc, fr);
            softc->last_error = 110013;
            return;
        }
        // From here the rule reference goes with the entry: the failure path below this call gives
        // back only the entry, while the one for a null result still releases the rule itself.
        ipf_state_entry* is = ipf_state_sync_make(softc, body, fr);
        if (is == nullptr) {
            kern_free(sl);
            if (fr != nullptr) rule_unref_state(softc, fr);
            softc->last_error = 110014;
            return;
        }
        sl->sl_idx = -1;
        sl->sl_hdr = hdr;
        sl->sl_u.slu_ips = is;
        // The link is set in both directions before the entry is inserted, so that whoever finds
        // it in the state table also finds its sync entry.
        ipf_state_sync_setlink(is, sl);
        ipf_sync_list** tab = softs->syncstatetab;
        // Masking picks the chain, which works only while the table size is a power of two. With
        // 256 chains, number 259 would land in chain 3.
        const uint32_t hv = hdr.sm_num & static_cast<uint32_t>(softs->ipf_sync_state_tab_sz - 1);
        rw_enter(&softc->state_table_lock, RW_WRITER);
        rw_enter(&softs->ipf_syncstate, RW_WRITER);
        link_entry(softs, tab[hv], sl);
        const int error = ipf_state_insert(softc, is, static_cast<int>(hdr.sm_rev));
        // The state module refused (or is not there): the entry goes.
        if (error != 0) drop_entry(softs, sl);
        rw_exit(&softs->ipf_syncstate);
        rw_exit(&softc->state_table_lock);
        // The sync entry has already been freed by drop_entry, so the link to it is cleared before
        // the reference is given up; otherwise deleting the state entry could free it a second
        // time. This is done after both locks are released.
        if (error != 0) {
            ipf_state_sync_setlink(is, nullptr);
            ipf_state_deref(softc, &is);
            softc->last_error = 110014;
        }
        return;
    }

    // Only create and update are handled; another command that passed the range check in
    // ipf_sync_write ends here with an error number and no change.
    if (hdr.sm_cmd != SMC_UPDATE) {
        softc->last_error = 110016;
        return;
    }
    // The body is reread as an update and converted in place, which relies on the 8-byte alignment
    // of the buffer in ipf_sync_write.
    auto* u = reinterpret_cast<ipf_sync_updbody*>(body);
    u->sup_age = be32dec(&u->sup_age);
    ipf_sync_tcporder(false, reinterpret_cast<uint8_t*>(&u->sup_tcp0));
    ipf_sync_tcporder(false, reinterpret_cast<uint8_t*>(&u->sup_tcp1));
    u->sup_state[0] = be32dec(&u->sup_state[0]);
    u->sup_state[1] = be32dec(&u->sup_state[1]);
    const uint32_t hv = hdr.sm_num & static_cast<uint32_t>(softs->ipf_sync_state_tab_sz - 1);
    // Reading locks are enough, since no chain changes here. Held until the end, they keep both
    // the sync entry and its state entry from being deleted while they are in use, because
    // deletion needs the writer side.
    rw_enter(&softc->state_table_lock, RW_READER);
    rw_enter(&softs->ipf_syncstate, RW_READER);
    ipf_sync_list* sl = find_num(softs->syncstatetab[hv], hdr.sm_num);
    if (sl == nullptr) {
        rw_exit(&softs->ipf_syncstate);
        rw_exit(&softc->state_table_lock);
        debug(softs, 1, "[%d] State not found - can't update\n", static_cast<int>(hdr.sm_num));
        softc->last_error = 110015;
        return;
    }
    debug(softs, 4, "[%d] Update age %lu state %d/%d \n", static_cast<int>(hdr.sm_num), static_cast<unsigned long>(u->sup_age),
          static_cast<int>(u->sup_state[0]), static_cast<int>(u->sup_state[1]));
    ipf_state_entry* is = sl->sl_u.slu_ips;
    // The last argument gives the direction: true copies the update into the entry, while
    // ipf_sync_update passes false to copy the entry into an update. Other protocols have no TCP
    // data to take over and only get their queue set.
    if (hdr.sm_p == 6) ipf_state_sync_tcp(is, u, true);
    debug(softs, 6, "[%d] Setting timers for state\n", static_cast<int>(hdr.sm_num));
    ipf_state_setqueue(softc, is, static_cast<int>(hdr.sm_rev));
    rw_exit(&softs->ipf_syncstate);
    rw_exit(&softc->state_table_lock);
}

// Accepts just these four values; 2, 3, negative numbers and anything above 5 are refused.
bool nat_dir_ok(int32_t dir) { return dir == 0 || dir == 1 || dir == 4 || dir == 5; }

// Applies one received NAT record in the same two ways as write_state. A session is built from its
// wire form, and the direction is checked before anything is allocated, so a bad record leaves
// nothing to undo.
void write_nat(ipf_main_soft* softc, ipf_sync_softc* softs, const ipf_sync_header& hdr, uint8_t* body) {
    if (hdr.sm_cmd == SMC_CREATE) {
        // The record is copied into a typed local first, so that its fields can be reached by
        // name; wb views the same bytes for the offset-based clearing and swapping.
        ipf_nat_session_wire w;
        static_assert(sizeof(w) == IPF_SYNC_NATLEN);
        memcpy(&w, body, sizeof(w));
        auto* wb = reinterpret_cast<uint8_t*>(&w);
        memset(wb, 0, ipf_sync_nat_off::kernel_end);
        ipf_sync_natorder(false, wb);
        w.nat_ref = 0;
        w.nat_ifnames[0][15] = w.nat_ifnames[1][15] = '\0';
        // This test must follow the conversion to host order, since it compares whole values.
        if (!nat_dir_ok(w.nat_dir)) {
            softc->last_error = SYNC_ERR_BADFIELD;
            return;
        }
        auto* sl = static_cast<ipf_sync_list*>(kern_malloc(sizeof(ipf_sync_list), M_NONBLOCK | M_ZEROFILL));
        if (sl == nullptr) {
            softc->last_error = 110017;
            return;
        }
        auto* nat = static_cast<ipf_nat_session*>(kern_malloc(sizeof(ipf_nat_session), M_NONBLOCK | M_ZEROFILL));
        if (nat == nullptr) {
            kern_free(sl);
            softc->last_error = 110018;
            return;
        }
        ipf_nat_session_from_wire(&w, nat);
        nat->nat_rev = static_cast<int32_t>(hdr.sm_rev);
        // The session gets its link before insertion, so that deleting it later can also take the
        // sync entry out of its table.
        nat->nat_sync = sl;
        sl->sl_idx = -1;
        sl->sl_hdr = hdr;
        sl->sl_u.slu_ipn = nat;

        rw_enter(&softc->nat_table_lock, RW_WRITER);
        rw_enter(&softs->ipf_syncnat, RW_WRITER);
        // Received sessions all hang on chain 0, whatever their number, and the update path below
        // searches that same chain. The two must be changed together, or updates would stop
        // finding their session.
        link_entry(softs, softs->syncnattab[0], sl);
        const int error = ipf_nat_insert(softc, static_cast<ipf_nat_soft*>(softc->nat_soft), nat);
        if (error != 0) drop_entry(softs, sl);
        rw_exit(&softs->ipf_syncnat);
        rw_exit(&softc->nat_table_lock);
        // A refused session was never inserted and is reached by nobody else, so it is freed
        // directly, after its sync entry has been dropped under the locks.
        if (error != 0) {
            kern_free(nat);
            softc->last_error = 110018;
        }
        return;
    }

    if (hdr.sm_cmd != SMC_UPDATE) {
        softc->last_error = 110020;
        return;
    }
    rw_enter(&softc->nat_table_lock, RW_READER);
    rw_enter(&softs->ipf_syncnat, RW_READER);
    ipf_sync_list* sl = find_num(softs->syncnattab[0], hdr.sm_num);
    if (sl == nullptr) {
        rw_exit(&softs->ipf_syncnat);
        rw_exit(&softc->nat_table_lock);
        softc->last_error = 110019;
        return;
    }
    ipf_nat_session* nat = sl->sl_u.slu_ipn;
    // The table lock is held only for reading, so other threads may be using the session; its own
    // lock guards the field being changed.
    mutex_enter(&nat->nat_lock);
    nat->nat_rev = static_cast<int32_t>(sl->sl_hdr.sm_rev);
    mutex_exit(&nat->nat_lock);
    ipf_nat_setqueue(softc, static_cast<ipf_nat_soft*>(softc->nat_soft), nat);
    rw_exit(&softs->ipf_syncnat);
    rw_exit(&softc->nat_table_lock);
}

// ---- the read path

bool unread(const ipf_sync_softc* softs) {
    // In each ring the tail is the next slot to read and the index the next to write, so tail
    // equal to index means empty. The two rings are independent, and one unread record in either
    // is enough.
    return softs->sl_tail < softs->sl_idx || softs->su_tail < softs->su_idx;
}

}  // namespace

// ---- records out

ipf_sync_list* ipf_sync_new(ipf_main_soft* softc, int tab, ipf_pktinfo* fin, void* ptr) {
    // Announces a new state entry or NAT session. It builds the wire record, gives it a number,
    // links a sync entry and appends the record to the new-record ring, then returns the sync
    // entry for the caller to keep. Null means that nothing was announced, and nothing is left
    // behind.
    ipf_sync_softc* softs = sync_soft(softc);
    if (softs == nullptr || !softs->ipf_sync_inited || ptr == nullptr) return nullptr;
    if (tab != SMC_NAT && tab != SMC_STATE) return nullptr;
    // An early look without the lock spares the work of building a record when the ring is full.
    // The binding test is repeated under the ring lock further down.
    if (softs->sl_idx == static_cast<uint32_t>(softs->ipf_sync_log_sz)) return nullptr;

    // The record is made before any lock: conversion reads only the entry.
    ipf_sync_logent ent;
    memset(&ent, 0, sizeof(ent));
    uint32_t len;
    if (tab == SMC_NAT) {
        ipf_nat_session_wire w;
        ipf_nat_session_to_wire(static_cast<const ipf_nat_session*>(ptr), &w, nullptr);
        memcpy(ent.sle_body, &w, sizeof(w));
        ipf_sync_natorder(true, ent.sle_body);
        len = IPF_SYNC_NATLEN;
    } else {
        if (ipf_state_sync_export(static_cast<const ipf_state_entry*>(ptr), ent.sle_body) != 0) return nullptr;
        // Blanking the leading part before the record reaches the ring keeps kernel pointers from
        // being handed to whoever reads the device.
        memset(ent.sle_body, 0, ipf_sync_state_off::kernel_end);
        ipf_sync_storder(true, ent.sle_body);
        len = IPF_SYNC_STATELEN;
    }

    // The caller may be in the packet path, where waiting for memory is not possible, so a
    // shortage simply leaves the entry unsynchronised.
    auto* sl = static_cast<ipf_sync_list*>(kern_malloc(sizeof(ipf_sync_list), M_NONBLOCK | M_ZEROFILL));
    if (sl == nullptr) return nullptr;
    sl->sl_idx = -1;
    sl->sl_u.slu_ptr = ptr;

    ipf_sync_list** table = table_of(softs, tab);
    const uint32_t mask = static_cast<uint32_t>(table_size(softs, tab) - 1);
    // The ring lock alone: the packet path may hold the module's table lock.
    mutex_enter(&softs->ipf_syncadd);
    // The ring may have filled since the first look. Slots are not reused one by one: the write
    // index starts again at 0 only once everything has been read or flushed, so a ring with a few
    // slots already read still counts as full.
    if (softs->sl_idx == static_cast<uint32_t>(softs->ipf_sync_log_sz)) {
        mutex_exit(&softs->ipf_syncadd);
        kern_free(sl);
        return nullptr;
    }
    uint32_t num;
    for (;;) {
        // The counter starts at 1 and is raised before use, so the first record gets number 2.
        // After 0xffffffff it comes to 0, which is skipped in favour of 1, and the wrap is
        // counted. Until the first wrap no search is made; afterwards a long-lived entry may still
        // hold a number, so the loop goes on until a free one turns up.
        num = ++softs->ipf_sync_num;
        if (num == 0) {
            num = softs->ipf_sync_num = 1;
            softs->ipf_sync_wrap++;
        }
        if (softs->ipf_sync_wrap == 0 || find_num(table[num & mask], num) == nullptr) break;
    }
    // The entry keeps its header in host order, since find_num compares sm_num directly and later
    // updates copy from it.
    ipf_sync_header& h = sl->sl_hdr;
    h.sm_magic = SYNHDRMAGIC;
    h.sm_v = static_cast<uint8_t>(fin != nullptr ? fin->pi_v & 0xf : 0);
    h.sm_p = fin != nullptr ? fin->pi_p : 0;
    h.sm_cmd = SMC_CREATE;
    h.sm_table = static_cast<uint8_t>(tab);
    h.sm_num = num;
    h.sm_rev = fin != nullptr ? static_cast<uint32_t>(fin->pi_rev) : 0;
    h.sm_len = len;
    h.sm_sl = 0;
    chain(table[num & mask]).insert_head(sl);

    // The ring copy is taken after the header is complete, and only this copy has its multi-byte
    // fields converted.
    ent.sle_hdr = h;
    be32enc(&ent.sle_hdr.sm_magic, SYNHDRMAGIC);
    be32enc(&ent.sle_hdr.sm_num, num);
    be32enc(&ent.sle_hdr.sm_len, len);
    // The whole record is stored before the lock is released, so a reader that sees the raised
    // index also sees a finished slot.
    softs->synclog[softs->sl_idx++] = ent;
    mutex_exit(&softs->ipf_syncadd);

    // The wake-up takes ipsl_mutex, which comes before ipf_syncadd in the lock order, so it has to
    // wait until the ring lock has been released.
    ipf_sync_wakeup(softc);
    return sl;
}

// Queues the present timers and TCP data of an entry. Each entry holds at most one unread slot:
// the first update claims it and later ones overwrite its body, so ten packets between two reads
// cost one record carrying the latest values. Incoming packets are ignored, since only outgoing
// ones pass the pi_out test.
void ipf_sync_update(ipf_main_soft* softc, int tab, ipf_pktinfo* fin, ipf_sync_list* sl) {
    ipf_sync_softc* softs = sync_soft(softc);
    if (softs == nullptr || !softs->ipf_sync_inited || sl == nullptr || fin == nullptr || !fin->pi_out) return;
    if (tab != SMC_NAT && tab != SMC_STATE) return;

    ipf_sync_updbody body;
    memset(&body, 0, sizeof(body));
    bool tcp = false;
    // The caller holds the entry; the ring lock guards the slot.
    if (tab == SMC_NAT) {
        body.sup_age = sl->sl_u.slu_ipn->nat_tqe.qe_die;
    } else if (sl->sl_hdr.sm_p == 6) {
        // The export may decline, in which case the TCP part stays zero and needs no conversion;
        // hence the flag.
        tcp = ipf_state_sync_tcp(sl->sl_u.slu_ips, &body, false) == 0;
    }
    be32enc(&body.sup_age, body.sup_age);
    if (tcp) {
        ipf_sync_tcporder(true, reinterpret_cast<uint8_t*>(&body.sup_tcp0));
        ipf_sync_tcporder(true, reinterpret_cast<uint8_t*>(&body.sup_tcp1));
        be32enc(&body.sup_state[0], body.sup_state[0]);
        be32enc(&body.sup_state[1], body.sup_state[1]);
    }

    // The body is ready before the ring lock is taken, which leaves only the choice of slot and
    // the copy under it.
    mutex_enter(&softs->ipf_syncadd);
    int idx = sl->sl_idx;
    if (idx < 0) {
        // With no slot left the update is dropped. The entry keeps its index of -1, so its next
        // update tries again with newer values.
        if (softs->su_idx >= static_cast<uint32_t>(softs->ipf_sync_log_sz)) {
            mutex_exit(&softs->ipf_syncadd);
            return;
        }
        idx = static_cast<int>(softs->su_idx++);
        sl->sl_idx = idx;
        // Entry and slot now point at each other. The reader uses the owner to detach the entry
        // when it takes the slot, and drop_entry uses the index to clear the owner.
        softs->syncupd_owner[idx] = sl;
        ipf_sync_header& h = softs->syncupd[idx].sue_hdr;
        memset(&h, 0, sizeof(h));
        be32enc(&h.sm_magic, SYNHDRMAGIC);
        h.sm_v = sl->sl_hdr.sm_v;
        h.sm_p = sl->sl_hdr.sm_p;
        h.sm_cmd = SMC_UPDATE;
        h.sm_table = static_cast<uint8_t>(tab);
        be32enc(&h.sm_num, sl->sl_hdr.sm_num);
        be32enc(&h.sm_len, IPF_SYNC_UPDLEN);
        h.sm_rev = static_cast<uint32_t>(fin->pi_rev);
    }
    // Replaces whatever body was waiting in the slot. The header is written just once, when the
    // slot is claimed, as its fields do not change while the entry holds it.
    softs->syncupd[idx].sue_body = body;
    mutex_exit(&softs->ipf_syncadd);
    ipf_sync_wakeup(softc);
}

// Called when a state entry goes away. The caller is expected to hold the state table's lock,
// which comes before the one taken here. A null entry is accepted, for records that were never
// announced.
void ipf_sync_del_state(void* arg, ipf_sync_list* sl) {
    auto* softs = static_cast<ipf_sync_softc*>(arg);
    if (softs == nullptr || sl == nullptr) return;
    rw_enter(&softs->ipf_syncstate, RW_WRITER);
    drop_entry(softs, sl);
    rw_exit(&softs->ipf_syncstate);
}

void ipf_sync_del_nat(void* arg, ipf_sync_list* sl) {
    auto* softs = static_cast<ipf_sync_softc*>(arg);
    if (softs == nullptr || sl == nullptr) return;
    rw_enter(&softs->ipf_syncnat, RW_WRITER);
    drop_entry(softs, sl);
    rw_exit(&softs->ipf_syncnat);
}

namespace {
// Clears the link held by the record behind a sync entry. A flush needs this because the state
// entry or session lives on and would otherwise still point at freed memory. The table number in
// the header tells which member of the union is valid.
void forget_record(ipf_sync_list* sl) {
    if (sl->sl_hdr.sm_table == SMC_NAT) {
        if (sl->sl_u.slu_ipn != nullptr) sl->sl_u.slu_ipn->nat_sync = nullptr;
    } else if (sl->sl_u.slu_ips != nullptr) {
        ipf_state_sync_setlink(sl->sl_u.slu_ips, nullptr);
    }
}

// Empties a table; with `forget` each entry's record forgets its link
// first (at finalisation the records have gone with their modules).
int empty_table(ipf_sync_softc* softs, int tabsize, ipf_sync_list** table, bool forget) {
    int n = 0;
    for (int i = 0; i < tabsize; i++) {
        chain c(table[i]);
        // The head is fetched anew on each turn, because drop_entry unlinks and frees the entry
        // just seen; an iterator would have to step on from freed memory. The table's lock must be
        // held for writing by the caller.
        while (ipf_sync_list* sl = c.first()) {
            if (forget) forget_record(sl);
            drop_entry(softs, sl);
            n++;
        }
    }
    return n;
}
}  // namespace

int ipf_sync_flush_table(ipf_sync_softc* softs, int tabsize, ipf_sync_list** table) {
    // The records outlive this kind of flush, so their links are cleared too. The result is the
    // number of entries freed.
    return empty_table(softs, tabsize, table, true);
}

// ---- wake-ups

void ipf_sync_poll_wakeup(ipf_main_soft* softc) {
    ipf_sync_softc* softs = sync_soft(softc);
    softs->ipf_sync_events = 0;
    softs->ipf_sync_lastwakeup = softc->ticks;
    // A reader holds this mutex from its look at the rings until it sleeps, so taking it here
    // means a wake-up cannot fall between the two and be lost.
    mutex_enter(&softs->ipsl_mutex);
    wakeup(&softs->sl_tail);
    mutex_exit(&softs->ipsl_mutex);
    selnotify(&softc->selinfo[IPL_LOGSYNC], 0, 0);
}

void ipf_sync_wakeup(ipf_main_soft* softc) {
    ipf_sync_softc* softs = sync_soft(softc);
    // The event is counted before the tests, so a record that wakes nobody is still noticed by
    // ipf_sync_expire later on.
    softs->ipf_sync_events++;
    const uint32_t hw = static_cast<uint32_t>(softs->ipf_sync_queue_high_wm);
    if (softc->ticks > softs->ipf_sync_lastwakeup + static_cast<uint32_t>(softs->ipf_sync_wake_interval) ||
        softs->ipf_sync_events > softs->ipf_sync_event_high_wm || softs->sl_tail - softs->sl_idx > hw ||
        softs->su_tail - softs->su_idx > hw)
        ipf_sync_poll_wakeup(softc);
}

// Catches records whose arrival did not wake a reader. If the last wake-up was at tick 1000 and
// the interval were 50, a pending event would cause one from tick 1051 on, as the comparison is
// strict.
void ipf_sync_expire(ipf_main_soft* softc) {
    ipf_sync_softc* softs = sync_soft(softc);
    if (softs == nullptr || !softs->ipf_sync_inited) return;
    if (softs->ipf_sync_events > 0 &&
        softc->ticks > softs->ipf_sync_lastwakeup + static_cast<uint32_t>(softs->ipf_sync_wake_interval))
        ipf_sync_poll_wakeup(softc);
}

// Looks at the indexes without the ring lock, so the answer is a hint for polling; ipf_sync_read
// looks again under the lock.
int ipf_sync_canread(void* arg) {
    auto* softs = static_cast<ipf_sync_softc*>(arg);
    return softs != nullptr && softs->ipf_sync_inited && unread(softs);
}

// Written records are applied at once and never queued, so a writer does not have to wait for
// room.
int ipf_sync_canwrite(void) { return 1; }

// ---- the device

int ipf_sync_read(ipf_main_soft* softc, struct uio* uio) {
    ipf_sync_softc* softs = sync_soft(softc);
    if (softs == nullptr || !softs->ipf_sync_inited) return fail(softc, 110008, EINVAL);
    // Eight bytes pass this test, but the loops below hand out whole records only. A buffer
    // smaller than a record gets no bytes, and the record stays in its ring.
    if ((uio->uio_resid & 3) != 0 || uio->uio_resid < 8) return fail(softc, 110008, EINVAL);

    mutex_enter(&softs->ipsl_mutex);
    for (;;) {
        mutex_enter(&softs->ipf_syncadd);
        const bool any = unread(softs);
        mutex_exit(&softs->ipf_syncadd);
        if (any) break;
        // mtsleep gives up ipsl_mutex while asleep and holds it again on return, so every path out
        // must release it. There is no timeout; a signal ends the sleep with an error. After a
        // normal wake-up the loop looks again, since another reader may have taken the records
        // first.
        if (mtsleep(&softs->sl_tail, PCATCH, "ipl sleep", 0, &softs->ipsl_mutex) != 0) {
            mutex_exit(&softs->ipsl_mutex);
            return fail(softc, 110012, EINTR);
        }
    }

    // Whole records while at least one more fits; each is taken under the
    // ring lock and copied without it.
    int error = 0;
    while (uio->uio_resid >= sizeof(ipf_sync_logent)) {
        ipf_sync_logent ent;
        mutex_enter(&softs->ipf_syncadd);
        // New records go out before updates, so that a peer applying the stream in order knows an
        // entry before its first update arrives.
        if (softs->sl_tail >= softs->sl_idx) {
            mutex_exit(&softs->ipf_syncadd);
            break;
        }
        ent = softs->synclog[softs->sl_tail++];
        mutex_exit(&softs->ipf_syncadd);
        // Copying to the reader may fault and sleep, so both mutexes are released around it. The
        // tail has already moved, so a second reader running in the meantime takes the next record
        // and not this one.
        mutex_exit(&softs->ipsl_mutex);
        error = uiomove(&ent, sizeof(ent), uio);
        mutex_enter(&softs->ipsl_mutex);
        if (error != 0) goto out;
    }
    // Uses whatever room the first loop left, so one read can return records of both kinds; each
    // header tells them apart.
    while (uio->uio_resid >= sizeof(ipf_sync_updent)) {
        ipf_sync_updent ent;
        mutex_enter(&softs->ipf_syncadd);
        if (softs->su_tail >= softs->su_idx) {
            mutex_exit(&softs->ipf_syncadd);
            break;
        }
        const uint32_t i = softs->su_tail++;
        ent = softs->syncupd[i];
        // A later update of the entry takes a new slot.
        if (ipf_sync_list* owner = softs->syncupd_owner[i]) {
            owner->sl_idx = -1;
            softs->syncupd_owner[i] = nullptr;
        }
        mutex_exit(&softs->ipf_syncadd);
        mutex_exit(&softs->ipsl_mutex);
        error = uiomove(&ent, sizeof(ent), uio);
        mutex_enter(&softs->ipsl_mutex);
        if (error != 0) goto out;
    }
out:
    mutex_enter(&softs->ipf_syncadd);
    // Each ring goes back to slot 0 once it is drained, which is what makes room for writers
    // again. Unread records hold the indexes where they are. No entry still owns an update slot at
    // this point, because each was detached when its slot was read.
    if (softs->sl_tail == softs->sl_idx) softs->sl_tail = softs->sl_idx = 0;
    if (softs->su_tail == softs->su_idx) softs->su_tail = softs->su_idx = 0;
    mutex_exit(&softs->ipf_syncadd);
    mutex_exit(&softs->ipsl_mutex);
    return error;
}

int ipf_sync_write(ipf_main_soft* softc, struct uio* uio) {
    ipf_sync_softc* softs = sync_soft(softc);
    if (softs == nullptr || !softs->ipf_sync_inited) return fail(softc, 110001, EINVAL);
    // The records change the tables: the writer needs the firewall authorization.
    if (ipf_priv_check(curlwp) != 0) return fail(softc, SYNC_ERR_NOPRIV, EPERM);

    // Several records may come in one write and are applied one by one. A malformed one ends the
    // call, but those before it have already taken effect.
    while (uio->uio_resid > 0) {
        if (uio->uio_resid < sizeof(ipf_sync_header)) {
            debug(softs, 2, "uiomove(header) insufficient data");
            return fail(softc, 110005, EAGAIN);
        }
        ipf_sync_header hdr;
        int error = uiomove(&hdr, sizeof(hdr), uio);
        if (error != 0) {
            debug(softs, 2, "uiomove(header) failed: %d\n", error);
            return error;
        }
        // These three fields travel in network order and must be converted before the checks below
        // compare them. The link field has no meaning outside the sender and is cleared.
        hdr.sm_magic = be32dec(&hdr.sm_magic);
        hdr.sm_len = be32dec(&hdr.sm_len);
        hdr.sm_num = be32dec(&hdr.sm_num);
        hdr.sm_sl = 0;
        debug(softs, 8, "[%d] Read v:%d p:%d cmd:%d table:%d rev:%d len:%d magic:%x\n", static_cast<int>(hdr.sm_num),
              hdr.sm_v, hdr.sm_p, hdr.sm_cmd, hdr.sm_table, static_cast<int>(hdr.sm_rev), static_cast<int>(hdr.sm_len),
              static_cast<unsigned>(hdr.sm_magic));
        if (hdr.sm_magic != SYNHDRMAGIC) {
            debug(softs, 2, "uiomove(header) invalid %s\n", "magic");
            return fail(softc, 110001, EINVAL);
        }
        if (hdr.sm_v != 4 && hdr.sm_v != 6) {
            debug(softs, 2, "uiomove(header) invalid %s\n", "protocol");
            return fail(softc, 110002, EINVAL);
        }
        if (hdr.sm_cmd > SMC_MAXCMD) {
            debug(softs, 2, "uiomove(header) invalid %s\n", "command");
            return fail(softc, 110003, EINVAL);
        }
        if (hdr.sm_table > SMC_MAXTBL) {
            debug(softs, 2, "uiomove(header) invalid %s\n", "table");
            return fail(softc, 110004, EINVAL);
        }
        if (hdr.sm_len == 0) {
            debug(softs, 2, "uiomove(data zero length %s\n", "not supported");
            return fail(softc, 110006, EINVAL);
        }
        // Each record has one size; anything else would be read into the
        // entry tables as something it is not.
        const uint32_t want = hdr.sm_cmd == SMC_UPDATE  ? IPF_SYNC_UPDLEN
                              : hdr.sm_table == SMC_NAT ? IPF_SYNC_NATLEN
                                                        : IPF_SYNC_STATELEN;
        // The exact match also bounds the copy that follows, since the length comes from the
        // writer and body has a fixed size.
        if (hdr.sm_len != want) return fail(softc, SYNC_ERR_BADLEN, EINVAL);
        if (uio->uio_resid < hdr.sm_len) {
            debug(softs, 2, "uiomove(data) %s %d bytes, got %d\n", "insufficient data, need", static_cast<int>(hdr.sm_len),
                  static_cast<int>(uio->uio_resid));
            return fail(softc, 110007, EAGAIN);
        }
        // Sized for a state record but shared by all three kinds, so the other two lengths must
        // not grow beyond it. The alignment lets write_state view the bytes as a structure.
        alignas(8) uint8_t body[IPF_SYNC_STATELEN];
        error = uiomove(body, hdr.sm_len, uio);
        if (error != 0) {
            debug(softs, 2, "uiomove(data) failed: %d\n", error);
            return error;
        }
        debug(softs, 7, "uiomove(data) %d bytes read\n", static_cast<int>(hdr.sm_len));
        if (hdr.sm_table == SMC_STATE) {
            debug(softs, 6, "[%d] Data from state v:%d p:%d cmd:%d table:%d rev:%d\n", static_cast<int>(hdr.sm_num),
                  hdr.sm_v, hdr.sm_p, hdr.sm_cmd, hdr.sm_table, static_cast<int>(hdr.sm_rev));
            write_state(softc, softs, hdr, body);
        } else {
            write_nat(softc, softs, hdr, body);
        }
        debug(softs, 7, "[%d] Finished with error %d\n", static_cast<int>(hdr.sm_num), softc->last_error);
    }
    return 0;
}

int ipf_sync_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int, void* ctx) {
    ipf_sync_softc* softs = sync_soft(softc);
    if (cmd != SIOCIPFFL_SYNC || softs == nullptr || !softs->ipf_sync_inited) return fail(softc, 110021, EINVAL);
    // Two conditions are needed: the device must have been opened for writing, and the calling
    // process must hold the authorization.
    if (!(mode & IPF_FWRITE) || ipf_priv_check(static_cast<struct lwp*>(ctx)) != 0)
        return fail(softc, SYNC_ERR_NOPRIV, EPERM);
    int* arg = static_cast<int*>(data);
    switch (*arg) {
        case IPF_SYNC_FLUSH_NAT:
            // The module's table lock is taken before the sync table's and released after it, in
            // the order used by the write path; reversing them could deadlock. Both are held for
            // writing, as entries are freed and the sessions' links are cleared.
            rw_enter(&softc->nat_table_lock, RW_WRITER);
            rw_enter(&softs->ipf_syncnat, RW_WRITER);
            *arg = ipf_sync_flush_table(softs, softs->ipf_sync_nat_tab_sz, softs->syncnattab);
            rw_exit(&softs->ipf_syncnat);
            rw_exit(&softc->nat_table_lock);
            break;
        case IPF_SYNC_FLUSH_STATE:
            rw_enter(&softc->state_table_lock, RW_WRITER);
            rw_enter(&softs->ipf_syncstate, RW_WRITER);
            *arg = ipf_sync_flush_table(softs, softs->ipf_sync_state_tab_sz, softs->syncstatetab);
            rw_exit(&softs->ipf_syncstate);
            rw_exit(&softc->state_table_lock);
            break;
        case IPF_SYNC_FLUSH_RECORDS:
            mutex_enter(&softs->ipsl_mutex);
            mutex_enter(&softs->ipf_syncadd);
            *arg = static_cast<int>((softs->sl_tail + softs->su_tail) - (softs->sl_idx + softs->su_idx));
            // Unread update slots are still owned. Without this step, an entry that held slot 3
            // would go on writing there after the reset, over a slot since given to another entry.
            for (uint32_t i = softs->su_tail; i < softs->su_idx; i++)
                if (ipf_sync_list* owner = softs->syncupd_owner[i]) {
                    owner->sl_idx = -1;
                    softs->syncupd_owner[i] = nullptr;
                }
            softs->sl_tail = softs->sl_idx = 0;
            softs->su_tail = softs->su_idx = 0;
            mutex_exit(&softs->ipf_syncadd);
            mutex_exit(&softs->ipsl_mutex);
            break;
        default:
            break;
    }
    return 0;
}

// ---- life cycle

void* ipf_sync_soft_create(ipf_main_soft* softc) {
    // Allocates the instance and sets its sizes only; rings, tables and locks are made by
    // ipf_sync_soft_init. The zero fill leaves ipf_sync_inited at 0, so the entry points refuse
    // work until then.
    auto* softs = static_cast<ipf_sync_softc*>(kern_malloc(sizeof(ipf_sync_softc), M_NONBLOCK | M_ZEROFILL));
    if (softs == nullptr) {
        softc->last_error = 110024;
        return nullptr;
    }
    softs->ipf_sync_log_sz = IPF_SYNC_RINGSIZE;
    // Both table sizes must be powers of two, because chains are chosen by masking with the size
    // less one.
    softs->ipf_sync_nat_tab_sz = IPF_SYNC_TABLESIZE;
    softs->ipf_sync_state_tab_sz = IPF_SYNC_TABLESIZE;
    softs->ipf_sync_event_high_wm = IPF_SYNC_EVENT_HIGHWAT;
    softs->ipf_sync_queue_high_wm = IPF_SYNC_QUEUE_HIGHWAT;
    return softs;
}

namespace {

// The ring and the two entry tables, whichever were made.
void free_tables(ipf_sync_softc* softs) {
    // Frees the storage but not the entries hanging from it, so the tables must have been emptied
    // first. The pointers are set to null afterwards, which leaves no stale address if
    // initialisation runs again.
    kern_free(softs->syncnattab);
    kern_free(softs->syncstatetab);
    kern_free(softs->syncupd_owner);
    kern_free(softs->syncupd);
    kern_free(softs->synclog);
    softs->syncnattab = softs->syncstatetab = nullptr;
    softs->syncupd_owner = nullptr;
    softs->syncupd = nullptr;
    softs->synclog = nullptr;
}

}  // namespace

// Makes the rings and tables, then the counters and locks. Each group of allocations has its own
// negative result, and whatever was made before a failure is freed again. The locks come after the
// last step that can fail, so no failure path has to destroy them.
int ipf_sync_soft_init(ipf_main_soft* softc, void* arg) {
    auto* softs = static_cast<ipf_sync_softc*>(arg);
    const auto n = static_cast<size_t>(softs->ipf_sync_log_sz);
    softs->synclog = static_cast<ipf_sync_logent*>(kern_malloc(n * sizeof(ipf_sync_logent), M_NONBLOCK | M_ZEROFILL));
    if (softs->synclog == nullptr) return -1;
    softs->syncupd = static_cast<ipf_sync_updent*>(kern_malloc(n * sizeof(ipf_sync_updent), M_NONBLOCK | M_ZEROFILL));
    softs->syncupd_owner = static_cast<ipf_sync_list**>(kern_malloc(n * sizeof(ipf_sync_list*), M_NONBLOCK | M_ZEROFILL));
    if (softs->syncupd == nullptr || softs->syncupd_owner == nullptr) {
        free_tables(softs);
        return -2;
    }
    softs->syncnattab = static_cast<ipf_sync_list**>(
        kern_malloc(static_cast<size_t>(softs->ipf_sync_nat_tab_sz) * sizeof(ipf_sync_list*), M_NONBLOCK | M_ZEROFILL));
    softs->syncstatetab = static_cast<ipf_sync_list**>(kern_malloc(
        static_cast<size_t>(softs->ipf_sync_state_tab_sz) * sizeof(ipf_sync_list*), M_NONBLOCK | M_ZEROFILL));
    if (softs->syncnattab == nullptr || softs->syncstatetab == nullptr) {
        free_tables(softs);
        return -3;
    }
    softs->ipf_sync_num = 1;
    softs->ipf_sync_wrap = 0;
    softs->sl_idx = softs->sl_tail = softs->su_idx = softs->su_tail = 0;
    softs->ipf_sync_events = 0;
    softs->ipf_sync_lastwakeup = softc->ticks;
    ipf_mutex_init(&softs->ipf_syncadd);
    ipf_mutex_init(&softs->ipsl_mutex);
    rw_init(&softs->ipf_syncstate);
    rw_init(&softs->ipf_syncnat);
    // Set last, since the entry points take this flag to mean that the rings, tables and locks are
    // all ready.
    softs->ipf_sync_inited = 1;
    return 0;
}

int ipf_sync_soft_fini(ipf_main_soft*, void* arg) {
    auto* softs = static_cast<ipf_sync_softc*>(arg);
    // An instance that was never initialised has no locks or tables, so there is nothing to take
    // down; this also makes a second call harmless.
    if (!softs->ipf_sync_inited) return 0;
    // The NAT and state modules were finalised first: what they deleted
    // left these tables; entries still here stand for nothing.
    rw_enter(&softs->ipf_syncnat, RW_WRITER);
    // Passing false leaves the records alone: they have already been freed, and clearing their
    // links would write to dead memory.
    empty_table(softs, softs->ipf_sync_nat_tab_sz, softs->syncnattab, false);
    rw_exit(&softs->ipf_syncnat);
    rw_enter(&softs->ipf_syncstate, RW_WRITER);
    empty_table(softs, softs->ipf_sync_state_tab_sz, softs->syncstatetab, false);
    rw_exit(&softs->ipf_syncstate);
    // The flag drops before the storage goes, so later calls are turned away by their first test.
    softs->ipf_sync_inited = 0;
    free_tables(softs);
    mutex_destroy(&softs->ipf_syncadd);
    mutex_destroy(&softs->ipsl_mutex);
    rw_destroy(&softs->ipf_syncstate);
    rw_destroy(&softs->ipf_syncnat);
    return 0;
}

// Releases only the instance itself; ipf_sync_soft_fini must have run before it if initialisation
// succeeded, or the rings, tables and entries would be leaked.
void ipf_sync_soft_destroy(ipf_main_soft*, void* arg) { kern_free(arg); }
