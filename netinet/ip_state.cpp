// The state table: creation, hashing, lookup and matching of entries, the
// per-packet check, deletion, expiry, flushes and resizing.
//
// References: the table holds one on every hashed entry, a caller that
// passes an owner slot to ipf_state_add another.  An entry removed while
// others still hold it leaves the hash chain and its queue and lives on,
// on the global list, as an orphan until its last holder lets go.

#include "netinet/ip_state.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet/in.h"
#include "netinet/ip_dstlist.h"
#include "netinet/ip_frag.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_state_tcp.h"
#include "netinet/ip_sync.h"
#include "netinet/tcp.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/cprng.h"
#include "sys/kmem.h"

#include "netinet/ip_fil_obj.h"

// Tests make allocations fail through this hook.
bool (*ipf_state_alloc_fails)(size_t size);


namespace {

// Kernel-only queue-entry flags (never shown on the wire).
constexpr u_int QE_RULEREF = 0x2;    // the entry holds a reference on is_rule
// Set once ipf_ht_node_add has counted the source, and read by free_entry, so the tracking tree
// loses exactly the node this entry added and nothing when insertion was refused.
constexpr u_int QE_TRACKED = 0x4;    // its source is counted in the rule's tracking tree
// Set at the point where insert_entry raises iss_active and the per-protocol count. free_entry
// lowers them only when it is set, so an entry that never got into the table leaves both counts
// alone.
constexpr u_int QE_COUNTED = 0x8;    // counted as active
// Set at most once, when ipf_state_del takes a hashed entry out while references remain.
// free_entry uses it to lower iss_orphan again.
constexpr u_int QE_ORPHAN = 0x10;    // counted as an orphan
// These two bits tell free_entry which destination nodes it has to give back to their list. A
// clone starts with both clear, so a node is released once, by the entry that selected it.
constexpr u_int QE_DSTNODE0 = 0x20;  // is_tifs[0] was chosen from a list
constexpr u_int QE_DSTNODE1 = 0x40;
// ipf_state_to_wire strips exactly this set. A new private bit has to be added here too, or it
// shows up in exported records.
constexpr u_int QE_KERNEL = QE_RULEREF | QE_TRACKED | QE_COUNTED | QE_ORPHAN | QE_DSTNODE0 | QE_DSTNODE1;

constexpr uint8_t P_ICMP = 1, P_TCP = 6, P_UDP = 17, P_GRE = 47, P_ICMPV6 = 58;
constexpr u_int CLONE_TTL = 172800;  // one day of half-second ticks

using glist = ilist<&ipf_state_entry::is_next, &ipf_state_entry::is_pnext>;
using hchain = ilist<&ipf_state_entry::is_hnext, &ipf_state_entry::is_phnext>;
using tq_list = ilist<&ipf_timeoutqueue::tq_next, &ipf_timeoutqueue::tq_pnext>;

// The allocation does not sleep, because ipf_state_add and clone_entry call it with the table lock
// held. Memory comes back zeroed, and callers build on that: empty buckets, zero chain lengths and
// unset flags need no further work.
void* st_alloc(size_t n) {
    if (ipf_state_alloc_fails != nullptr && ipf_state_alloc_fails(n)) return nullptr;
    return kmem_intr_zalloc(n, KM_NONBLOCK);
}
// The size has to be the one given at allocation. Null is accepted so that error paths, such as
// the one in ipf_state_rehash, can release several arrays without knowing which of them was
// obtained.
void st_free(void* p, size_t n) {
    if (p != nullptr) kmem_intr_free(p, n);
}

ipf_state_soft* softs_of(const ipf_pktinfo* fin) { return ipf_state_softc(fin->pi_main_soft); }

// Compares all four words whatever the IP version, so IPv4 addresses match only if the three upper
// words are filled in the same way in packets and entries.
bool addr_eq(const ipf_addr& a, const ipf_addr& b) {
    return a.i6[0] == b.i6[0] && a.i6[1] == b.i6[1] && a.i6[2] == b.i6[2] && a.i6[3] == b.i6[3];
}

// The number of significant bits, 0 for 0. For 5737 it is 13, since 5737 lies between 4096 and
// 8191; twice this value serves as the default limit on chain length.
int bitlen(uint32_t v) {
    int n = 0;
    while (v != 0) {
        n++;
        v >>= 1;
    }
    return n;
}

// A bucket seed.  The fast generator is up long before the filter is
// enabled; only in-kernel tests, which run before start-up, make a table
// without it, and they get a fixed sequence.
uint32_t seed_word() {
    if (cprng_fast_ready()) return ipf_random();
    // The starting value must not be zero: the three shift-and-xor steps turn zero into zero, and
    // every bucket would then get the same seed.
    static uint32_t x = 0x2545f491u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The request types echo, timestamp, information and address mask. Their replies are left out, so
// a stray reply cannot start a state.
bool icmp4_query(uint8_t type) { return type == 8 || type == 13 || type == 15 || type == 17; }

// UDP entries keep their ports here as well, and same_flow reads the ports of GRE entries through
// it.
const ipf_state_tcpinfo& tcpinfo(const ipf_state_entry* is) { return is->is_ps.is_ts; }
ipf_state_tcpinfo& tcpinfo(ipf_state_entry* is) { return is->is_ps.is_ts; }

// Non-zero as long as an address or a port of the entry is still open. The iss_wild count follows
// the change of this value between zero and non-zero.
uint32_t wild_bits(uint32_t flags) { return flags & (SI_WILDA | SI_WILDP); }

// The flow hash of an entry, unreduced: protocol, the addresses that are
// not wildcards, the ports unless either is a wildcard, the identifier of
// ICMP queries and ICMPv6 echoes.  Creation and insertion use it alike.
uint32_t entry_hash(const ipf_state_entry* is) {
    // A plain sum does not depend on order, so both directions of a flow give the same value: raw
    // port values 1000 and 80 add 1080 whichever is the source. That is why one chain walk finds
    // an entry for packets and replies alike. lookup_base and the port or identifier added after
    // it must stay in step with this function.
    uint32_t h = is->is_p;
    const int words = is->is_v == 6 ? 4 : 1;
    for (int i = 0; i < words; i++) {
        // An open address cannot take part, since the packet that will fill it is not known yet.
        // Lookups reach such entries by trying again with parts of the packet left out.
        if ((is->is_flags & SI_W_SADDR) == 0) h += is->is_src.i6[i];
        if ((is->is_flags & SI_W_DADDR) == 0) h += is->is_dst.i6[i];
    }
    switch (is->is_p) {
        case P_TCP:
        case P_UDP:
            // One open port drops both from the sum. The retry without ports in ipf_state_lookup
            // therefore finds entries with either port open.
            if ((is->is_flags & SI_WILDP) == 0) h += tcpinfo(is).ts_sport + tcpinfo(is).ts_dport;
            break;
        case P_ICMP:
            if (is->is_v == 4 && icmp4_query(is->is_ps.is_ics.ici_type)) h += is->is_ps.is_ics.ici_id;
            break;
        case P_ICMPV6:
            // Other ICMPv6 types hash on protocol and addresses alone. ipf_state_lookup adds the
            // identifier for the same two types, 128 and 129, and both places have to change
            // together.
            if (is->is_v == 6 && (is->is_ps.is_ics.ici_type == 128 || is->is_ps.is_ics.ici_type == 129))
                h += is->is_ps.is_ics.ici_id;
            break;
        default:
            break;
    }
    return h;
}

// Packet direction index of the counters (2 x reply + out).
int cidx(int rev, int out) { return 2 * (rev != 0) + (out != 0); }
// Interface and fingerprint index (2 x out + reply).
int iidx(int out, int rev) { return 2 * (out != 0) + (rev != 0); }

// Copies at most n - 1 characters and fills the rest with zeros, so the result is terminated: with
// n = 4, "abcd" becomes "abc". The zero fill also matters because ipf_state_to_wire exports these
// arrays whole. A null source gives an empty name.
void copy_name(char* dst, const char* src, size_t n) {
    size_t i = 0;
    if (src != nullptr)
        for (; i + 1 < n && src[i] != '\0'; i++) dst[i] = src[i];
    for (; i < n; i++) dst[i] = '\0';
}

// Whether a name leaves the interface open; the first character alone decides. Matching accepts a
// dash as open, but the step that records a learned interface does not, so a dash slot stays
// unbound.
bool open_ifname(const char* name, bool dash_ok) {
    return name[0] == '\0' || name[0] == '*' || (dash_ok && name[0] == '-');
}

// Values that ipf_dest_real rejects become null here, so callers need a single test. With a null
// pointer the recorded name decides whether a packet may match.
void* resolve_nic(ipf_main_soft* softc, const char* name, int v) {
    void* p = ipf_resolvenic(softc, name, v);
    return ipf_dest_real(p) ? p : nullptr;
}

// Pointer and name are set together because ipf_state_sync later finds the pointer again from the
// name alone.
void set_ifp(ipf_state_entry* is, int i, void* ifp) {
    is->is_ifp[i] = ifp;
    copy_name(is->is_ifname[i], ifp != nullptr ? static_cast<ifnet*>(ifp)->if_xname : nullptr, LIFNAMSIZ);
}

// The counterpart of rule_queues. Slots are cleared and the flag dropped, so a second call does
// nothing and ipf_state_setqueue falls back to the fixed queues.
void release_rule_queues(ipf_state_entry* is) {
    for (ipf_timeoutqueue*& q : is->is_tqehead) {
        if (q == nullptr) continue;
        // Expiry frees user queues once they are marked deleted and empty.
        (void)ipf_deletetimeoutqueue(q);
        q = nullptr;
    }
    is->is_sti.qe_flags &= ~IPF_QE_RULEQ;
}

// Slot 0 is for packets in the creating direction, slot 1 for replies. An age of zero or a failed
// allocation leaves the slot null, and that direction then uses the protocol's fixed queue; this
// is why users of the slots test the pointer as well as the flag.
void rule_queues(ipf_main_soft* softc, ipf_state_soft* softs, ipf_state_entry* is, const ipf_rule* fr) {
    for (int i = 0; i < 2; i++) {
        if (fr->fr_age[i] == 0) continue;
        is->is_tqehead[i] = ipf_addtimeoutqueue(softc, &softs->ipf_state_usertq, fr->fr_age[i]);
        if (is->is_tqehead[i] != nullptr) is->is_sti.qe_flags |= IPF_QE_RULEQ;
    }
}

// Internal insertion; with `keep` the entry's lock stays held on success.
// Exempt: whether the lock stays held depends on `keep`, which the analysis
// cannot express; callers keeping it go through insert_entry_held.
int insert_entry(ipf_main_soft* softc, ipf_state_entry* is, int rev, bool keep) NO_THREAD_SAFETY_ANALYSIS {
    ipf_state_soft* softs = ipf_state_softc(softc);
    // Names are resolved before the entry becomes reachable. One that cannot be resolved leaves a
    // null pointer, and such an entry matches nothing in that slot unless its name is an open one.
    for (int i = 0; i < 4; i++)
        if (is->is_ifp[i] == nullptr && is->is_ifname[i][0] != '\0')
            is->is_ifp[i] = resolve_nic(softc, is->is_ifname[i], is->is_v);

    // The unreduced hash is kept beside the bucket number so that ipf_state_rehash can find the
    // new bucket without computing the hash again.
    is->is_rawhv = entry_hash(is);
    const uint32_t hv = ipf_state_bucket(softs, is->is_rawhv);
    is->is_hv = hv;
    // The lock order is the entry's lock first, then ipf_stinsert. ipf_state_del keeps clear of
    // the reverse order by giving up ipf_stinsert before it takes the entry's lock.
    mutex_enter(&is->is_lock);
    mutex_enter(&softs->ipf_stinsert);

    ipf_rule* fr = is->is_rule;
    if (fr != nullptr) {
        // Tracking is the one step that can refuse, so it comes before any list, count or
        // reference is touched. On refusal the two unlocks are all there is to undo here. A limit
        // of zero nodes means the rule does not track sources.
        if (fr->fr_srctrack.ht_max_nodes != 0 && (is->is_sti.qe_flags & QE_TRACKED) == 0) {
            if (ipf_ht_node_add(softc, &fr->fr_srctrack, is->is_family, &is->is_src) == -1) {
                softs->ipf_state_stats.iss_max_track++;
                mutex_exit(&softs->ipf_stinsert);
                mutex_exit(&is->is_lock);
                return -1;
            }
            is->is_sti.qe_flags |= QE_TRACKED;
        }
        // An entry made by ipf_state_sync_make arrives with this flag already set, and its rule
        // must not be counted a second time.
        if ((is->is_sti.qe_flags & QE_RULEREF) == 0) {
            mutex_enter(&fr->fr_lock);
            fr->fr_ref++;
            fr->fr_statecnt++;
            mutex_exit(&fr->fr_lock);
            is->is_sti.qe_flags |= QE_RULEREF;
        }
    }
    ipf_state_statistics& st = softs->ipf_state_stats;
    // Clones are left out of this count, and drop_wildcards and ipf_state_del make the same
    // exception. The three have to agree, because a count of zero tells ipf_state_lookup to skip
    // its write-locked retries.
    if (wild_bits(is->is_flags) != 0 && (is->is_flags & SI_CLONED) == 0) st.iss_wild++;
    st.iss_active_proto[is->is_p]++;
    st.iss_proto[is->is_p]++;
    glist(softs->ipf_state_list).insert_head(is);
    hchain(softs->ipf_state_table[hv]).insert_head(is);
    // iss_inuse counts buckets that hold something, so it rises only when a chain goes from empty
    // to one entry.
    if (softs->ipf_state_bucketlen[hv]++ == 0) st.iss_inuse++;
    st.iss_active++;
    is->is_sti.qe_flags |= QE_COUNTED;
    mutex_exit(&softs->ipf_stinsert);

    // The queue is chosen after ipf_stinsert is released but with the entry's lock still held.
    // Callers that keep the lock can run ipf_tcp_age before another thread gets hold of it.
    ipf_state_setqueue(softc, is, rev);
    if (!keep) mutex_exit(&is->is_lock);
    return 0;
}

// insert_entry keeping the entry's lock: 0 returns with is_lock held.
int insert_entry_held(ipf_main_soft* softc, ipf_state_entry* is, int rev) TRY_ACQUIRE(0, is->is_lock)
    NO_THREAD_SAFETY_ANALYSIS {
    return insert_entry(softc, is, rev, true);
}

// Callers hold ipf_stinsert. is_hv must still name the bucket the entry was put in, as it selects
// the length to lower. The cleared links let later callers see through hchain::linked that the
// entry is off its chain.
void unhash(ipf_state_soft* softs, ipf_state_entry* is) {
    hchain::remove(is);
    is->is_phnext = nullptr;
    is->is_hnext = nullptr;
    u_int& len = softs->ipf_state_bucketlen[is->is_hv];
    if (len > 0 && --len == 0 && softs->ipf_state_stats.iss_inuse > 0) softs->ipf_state_stats.iss_inuse--;
}

// Lowers iss_wild only when the last open part closes. An entry with an open source address and an
// open destination port stays counted when the address is filled, and leaves the count when the
// port is.
void drop_wildcards(ipf_state_soft* softs, ipf_state_entry* is, uint32_t bits) {
    const uint32_t before = wild_bits(is->is_flags);
    is->is_flags &= ~bits;
    if (before != 0 && wild_bits(is->is_flags) == 0 && (is->is_flags & SI_CLONED) == 0 &&
        softs->ipf_state_stats.iss_wild > 0)
        softs->ipf_state_stats.iss_wild--;
}

// Sequence space of the packet's sender as a clone or a new entry starts it.
uint32_t seg_end(const ipf_pktinfo* fin, const tcphdr* tcp) {
    // pi_dlen includes the TCP header, so the header length is taken off, and SYN and FIN each use
    // up one sequence number. Sequence 1000 with pi_dlen 120 and th_off 5 gives 1100, or 1101 with
    // SYN. The unsigned sum wraps just as sequence numbers do.
    uint32_t end = ntohl(tcp->th_seq) + fin->pi_dlen - (static_cast<uint32_t>(tcp->th_off) << 2);
    if (tcp->th_flags & TH_SYN) end++;
    if (tcp->th_flags & TH_FIN) end++;
    return end;
}

// Copies an entry with an open port for one concrete flow, leaving the original to serve further
// flows. The clone still has its open ports when it is inserted; ipf_matchsrcdst fills them, and
// ipf_state_lookup then moves it to the chain of its full hash. Null means the table is full,
// memory is short or insertion was refused.
ipf_state_entry* clone_entry(ipf_pktinfo* fin, ipf_state_entry* is, const tcphdr* tcp, int rev) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_state_soft* softs = ipf_state_softc(softc);
    ipf_state_statistics& st = softs->ipf_state_stats;
    // Clones count against the same limit as other entries. The flag asks the next
    // ipf_state_expire to thin out the table.
    if (st.iss_active >= softs->ipf_state_max) {
        st.iss_max++;
        softs->ipf_state_doflush = 1;
        return nullptr;
    }
    auto* clone = static_cast<ipf_state_entry*>(st_alloc(sizeof(ipf_state_entry)));
    if (clone == nullptr) {
        st.iss_clone_nomem++;
        return nullptr;
    }
    // The copy also brings over the original's lock, links, owner slot, queue references and
    // flags. Each of those belongs to one entry alone and is reset below before the clone is used.
    memcpy(clone, is, sizeof(*clone));
    memset(&clone->is_lock, 0, sizeof(clone->is_lock));
    clone->is_next = nullptr;
    clone->is_pnext = nullptr;
    clone->is_hnext = nullptr;
    clone->is_phnext = nullptr;
    // The owner slot stays with the original. Had the clone kept it, deleting the clone would
    // clear a pointer that refers to another entry.
    clone->is_me = nullptr;
    clone->is_sync = nullptr;
    clone->is_tqehead[0] = clone->is_tqehead[1] = nullptr;
    // Clearing the flags makes insert_entry take the clone's own rule reference, tracking node and
    // active count. Clearing the links matters as much, since the copied ones lead into the queue
    // the original sits on.
    memset(&clone->is_sti, 0, sizeof(clone->is_sti));
    clone->is_sti.qe_die = softc->ticks + CLONE_TTL;
    // The original's list-chosen destinations stay the original's to release.
    clone->is_flags = (clone->is_flags & ~SI_CLONE) | SI_CLONED;
    if (is->is_p == P_TCP) {
        // Side 0 is the creator of the flow and side 1 its peer. A packet in the reply direction
        // was sent by side 1, so the roles swap with rev.
        ipf_tcp_side* from = &tcpinfo(clone).ts_data[rev ? 1 : 0];
        ipf_tcp_side* to = &tcpinfo(clone).ts_data[rev ? 0 : 1];
        from->td_end = from->td_maxend = seg_end(fin, tcp);
        const uint32_t win = ntohs(tcp->th_win);
        // A window of zero is stored as 1, as it is everywhere else in the table.
        from->td_maxwin = win != 0 ? win : 1;
        to->td_end = 0;
        to->td_maxwin = 1;
    }
    // The clone takes queue references of its own, because free_entry will release whatever its
    // slots hold.
    if (clone->is_rule != nullptr) rule_queues(softc, softs, clone, clone->is_rule);
    clone->is_ref = 1;
    ipf_mutex_init(&clone->is_lock);
    // Insertion refuses before it links or counts anything, so the lock, the queue references and
    // the memory are all that must be undone here.
    if (insert_entry_held(softc, clone, rev) != 0) {
        mutex_destroy(&clone->is_lock);
        release_rule_queues(clone);
        st_free(clone, sizeof(*clone));
        return nullptr;
    }
    if (clone->is_p == P_TCP)
        (void)ipf_tcp_age(&clone->is_sti, fin, softs->ipf_state_tcptq, clone->is_flags, 2);
    mutex_exit(&clone->is_lock);
    if (is->is_flags & IS_STATESYNC) clone->is_sync = ipf_sync_new(softc, SMC_STATE, fin, clone);
    st.iss_cloned++;
    return clone;
}

// Unlinks, releases and frees an entry nobody holds any more.
void free_entry(ipf_main_soft* softc, ipf_state_soft* softs, ipf_state_entry* is, int why) {
    // The entry must already be off its hash chain and timeout queue, with its lock free. Each
    // release below depends on a flag or a null test, so the function also serves an entry that
    // ipf_state_add set up but could not insert. A why of zero suppresses the log record.
    ipf_state_statistics& st = softs->ipf_state_stats;
    ipf_rule* fr = is->is_rule;
    const u_int qf = is->is_sti.qe_flags;
    if (fr != nullptr) {
        // The tracking tree is part of the rule, so the node has to go before the rule reference
        // is given up at the end.
        if (qf & QE_TRACKED) (void)ipf_ht_node_del(&fr->fr_srctrack, is->is_family, &is->is_src);
        for (int i = 0; i < 2; i++)
            if ((qf & (i == 0 ? QE_DSTNODE0 : QE_DSTNODE1)) && fr->fr_tifs[i].fd_type == FRD_DSTLIST &&
                ipf_dest_real(fr->fr_tifs[i].fd_ptr))
                ipf_dstlist_node_release(softc, fr->fr_tifs[i].fd_ptr, &is->is_tifs[i]);
    }
    release_rule_queues(is);
    if (is->is_sync != nullptr) {
        ipf_sync_del_state(softc->sync_soft, is->is_sync);
        is->is_sync = nullptr;
    }
    // An entry whose insertion was refused never reached the global list, hence the test.
    if (glist::linked(is)) glist::remove(is);
    // Logged while is_rule still points to a rule this entry may hold a reference on; the
    // reference is given up further down.
    if (softs->ipf_state_logging && why != 0) ipf_state_log(softc, is, static_cast<unsigned>(why));
    if (is->is_p == P_TCP)
        st.iss_fin++;
    else
        st.iss_expire++;
    if ((qf & QE_ORPHAN) && st.iss_orphan > 0) st.iss_orphan--;
    if (fr != nullptr && (qf & QE_RULEREF)) {
        // The state count is lowered first, because the rule may be gone once ipf_derefrule has
        // dropped this reference. The address of the local fr is passed, and is_rule is cleared
        // separately.
        mutex_enter(&fr->fr_lock);
        fr->fr_statecnt--;
        mutex_exit(&fr->fr_lock);
        (void)ipf_derefrule(softc, &fr);
    }
    is->is_rule = nullptr;
    // The per-protocol count needs is_p, so this happens before the memory is released. The tests
    // against zero keep the unsigned counts from wrapping.
    if (qf & QE_COUNTED) {
        if (st.iss_active_proto[is->is_p] > 0) st.iss_active_proto[is->is_p]--;
        if (st.iss_active > 0) st.iss_active--;
    }
    mutex_destroy(&is->is_lock);
    st_free(is, sizeof(*is));
}

// Adapter that ipf_queueflush calls with the owner of a queue entry, which for these queues is the
// state entry.
int del_for_queue(ipf_main_soft* softc, void* parent) {
    return ipf_state_del(softc, static_cast<ipf_state_entry*>(parent), ISL_FLUSH);
}

bool version_ok(const ipf_state_entry* is, int proto) { return proto == 0 || is->is_v == proto; }

// Deletes the entries of one queue that `want` selects; the number freed.
template <class Want>
int flush_queue(ipf_main_soft* softc, ipf_timeoutqueue* q, Want want) {
    int removed = 0;
    for (ipf_queueentry* e = q->tq_head; e != nullptr;) {
        // The successor is read first, since ipf_state_del takes this element off the queue and
        // may free the memory it lies in.
        ipf_queueentry* next = e->qe_next;
        auto* is = static_cast<ipf_state_entry*>(e->qe_parent);
        // A result other than zero means someone still holds the entry. It has left the table but
        // is not counted as removed.
        if (want(is) && ipf_state_del(softc, is, ISL_FLUSH) == 0) removed++;
        e = next;
    }
    return removed;
}

}  // namespace

// ---- tuneables

namespace {
// A template: ipf_state_soft_create makes a copy tied to its own soft state. Changing state_size
// runs ipf_state_rehash. state_maxbucket cannot be set to 0 from here, because 0 internally means
// that ipf_state_soft_init works out the limit.
const ipf_tuneable ipf_state_tuneables[] = {
    IPF_TUNE_ROW(ipf_state_soft, ipf_state_max, "state_max", 1, 0x7fffffff, 0, nullptr),
    IPF_TUNE_ROW(ipf_state_soft, ipf_state_size, "state_size", 1, 0x7fffffff, 0, ipf_state_rehash),
    IPF_TUNE_ROW(ipf_state_soft, ipf_state_lock, "state_lock", 0, 1, IPFT_RDONLY, nullptr),
    IPF_TUNE_ROW(ipf_state_soft, ipf_state_maxbucket, "state_maxbucket", 1, 0x7fffffff, 0, nullptr),
    IPF_TUNE_ROW(ipf_state_soft, ipf_state_logging, "state_logging", 0, 1, 0, nullptr),
    IPF_TUNE_ROW(ipf_state_soft, ipf_state_wm_high, "state_wm_high", 2, 100, 0, nullptr),
    IPF_TUNE_ROW(ipf_state_soft, ipf_state_wm_low, "state_wm_low", 1, 99, 0, nullptr),
    IPF_TUNE_ROW(ipf_state_soft, ipf_state_wm_freq, "state_wm_freq", 2, 999999, 0, nullptr),
    IPF_TUNE_END,
};
}  // namespace

// ---- life cycle

int ipf_state_main_load(void) { return 0; }
int ipf_state_main_unload(void) { return 0; }

void* ipf_state_soft_create(ipf_main_soft* softc) {
    auto* softs = static_cast<ipf_state_soft*>(st_alloc(sizeof(ipf_state_soft)));
    if (softs == nullptr) return nullptr;
    softs->ipf_state_tune = ipf_tune_array_copy(softs, sizeof(ipf_state_tuneables), ipf_state_tuneables);
    if (softs->ipf_state_tune == nullptr || ipf_tune_array_link(softc, softs->ipf_state_tune) != 0) {
        ipf_state_soft_destroy(softc, softs);
        return nullptr;
    }
    softs->ipf_state_max = 4013;
    softs->ipf_state_size = 5737;
    // Zero asks ipf_state_soft_init to derive the limit from the table size, which gives 26 for
    // 5737 buckets.
    softs->ipf_state_maxbucket = 0;
    softs->ipf_state_logging = 1;
    softs->ipf_state_wm_high = 99;
    softs->ipf_state_wm_low = 90;
    // Least number of ticks between two low-water flushes; with half-second ticks, 20 is ten
    // seconds.
    softs->ipf_state_wm_freq = 20;
    return softs;
}

// Whether a table of n buckets (the widest of its per-bucket arrays being the
// pointers) has a byte size a size_t holds: on the board size_t is 32 bits
// and n * 4 can wrap; counted in 64 bits so the test means the same on the
// 64-bit host.
static bool table_fits(uint32_t n) {
    // With 4-byte pointers and a 32-bit size_t, 1073741824 buckets would need 4294967296 bytes,
    // one more than SIZE_MAX, and are refused; one bucket fewer passes.
    return static_cast<uint64_t>(n) * sizeof(ipf_state_entry*) <= SIZE_MAX;
}

// Allocates the three per-bucket arrays, then sets up the queues. Each failure frees what was
// obtained before and nulls the pointers, so ipf_state_soft_fini can still run afterwards. The
// results -1, -2 and -3 tell which array failed, with -1 also covering an unusable size.
int ipf_state_soft_init(ipf_main_soft* softc, void* arg) {
    auto* softs = static_cast<ipf_state_soft*>(arg);
    const uint32_t size = softs->ipf_state_size;
    if (size == 0 || !table_fits(size)) return -1;
    softs->ipf_state_table = static_cast<ipf_state_entry**>(st_alloc(size * sizeof(ipf_state_entry*)));
    if (softs->ipf_state_table == nullptr) return -1;
    softs->ipf_state_seed = static_cast<uint32_t*>(st_alloc(size * sizeof(uint32_t)));
    if (softs->ipf_state_seed == nullptr) {
        st_free(softs->ipf_state_table, size * sizeof(ipf_state_entry*));
        softs->ipf_state_table = nullptr;
        return -2;
    }
    softs->ipf_state_seed_size = size;
    for (uint32_t i = 0; i < size; i++) softs->ipf_state_seed[i] = seed_word();
    softs->ipf_state_bucketlen = static_cast<u_int*>(st_alloc(size * sizeof(u_int)));
    if (softs->ipf_state_bucketlen == nullptr) {
        st_free(softs->ipf_state_table, size * sizeof(ipf_state_entry*));
        st_free(softs->ipf_state_seed, size * sizeof(uint32_t));
        softs->ipf_state_table = nullptr;
        softs->ipf_state_seed = nullptr;
        softs->ipf_state_seed_size = 0;
        return -3;
    }
    // A limit set earlier is respected. Otherwise it becomes twice the bit length of the size:
    // 5737 has 13 bits, so a chain may hold 26 entries.
    if (softs->ipf_state_maxbucket == 0) softs->ipf_state_maxbucket = 2 * bitlen(size);

    ipf_sttab_init(softc, softs->ipf_state_tcptq);
    struct {
        ipf_timeoutqueue* q;
        u_int ttl;
    } fixed[] = {
        {&softs->ipf_state_udptq, softc->udp_timeout},   {&softs->ipf_state_udpacktq, softc->udp_ack_timeout},
        {&softs->ipf_state_icmptq, softc->icmp_timeout}, {&softs->ipf_state_icmpacktq, softc->icmp_ack_timeout},
        {&softs->ipf_state_iptq, softc->ip_timeout},     {&softs->ipf_state_pending, 2},
        {&softs->ipf_state_deletetq, 1},
    };
    // The fixed queues are chained behind the last TCP queue. ipf_state_expire and the flush of
    // closing connections rely on this: starting at a TCP queue and following tq_next takes them
    // through all the others as well.
    ipf_timeoutqueue* prev = &softs->ipf_state_tcptq[IPF_TCP_NSTATES - 1];
    for (auto& f : fixed) {
        ipf_queue_init(f.q, f.ttl);
        tq_list::init_entry(f.q);
        tq_list::insert_after(prev, f.q);
        prev = f.q;
    }
    ipf_mutex_init(&softs->ipf_stinsert);
    softs->ipf_state_wm_last = softc->ticks;
    // Set last, once queues and lock exist. Expiry, flushing, timeout changes and interface
    // updates all test it before they touch either.
    softs->ipf_state_inited = 1;
    return 0;
}

// The order matters: deleting entries gives back their references on user queues, then the
// unreferenced user queues can be freed, then the fixed queues and ipf_stinsert go, and the arrays
// last. All pointers end up null, so a repeated call finds nothing to release.
int ipf_state_soft_fini(ipf_main_soft* softc, void* arg) {
    auto* softs = static_cast<ipf_state_soft*>(arg);
    if (softs->ipf_state_table != nullptr) {
        rw_enter(&softc->state_table_lock, RW_WRITER);
        for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr;) {
            ipf_state_entry* next = is->is_next;
            (void)ipf_state_del(softc, is, ISL_UNLOAD);
            is = next;
        }
        rw_exit(&softc->state_table_lock);
    }
    for (ipf_timeoutqueue* q = softs->ipf_state_usertq; q != nullptr;) {
        ipf_timeoutqueue* next = q->tq_next;
        if (q->tq_ref == 0) ipf_freetimeoutqueue(softc, q);
        q = next;
    }
    softs->ipf_state_stats.iss_active = 0;
    softs->ipf_state_stats.iss_inuse = 0;
    if (softs->ipf_state_inited) {
        ipf_sttab_destroy(softs->ipf_state_tcptq);
        ipf_queue_destroy(&softs->ipf_state_udptq);
        ipf_queue_destroy(&softs->ipf_state_udpacktq);
        ipf_queue_destroy(&softs->ipf_state_icmptq);
        ipf_queue_destroy(&softs->ipf_state_icmpacktq);
        ipf_queue_destroy(&softs->ipf_state_iptq);
        ipf_queue_destroy(&softs->ipf_state_pending);
        ipf_queue_destroy(&softs->ipf_state_deletetq);
        mutex_destroy(&softs->ipf_stinsert);
        softs->ipf_state_inited = 0;
    }
    st_free(softs->ipf_state_table, softs->ipf_state_size * sizeof(ipf_state_entry*));
    st_free(softs->ipf_state_seed, softs->ipf_state_seed_size * sizeof(uint32_t));
    st_free(softs->ipf_state_bucketlen, softs->ipf_state_size * sizeof(u_int));
    softs->ipf_state_table = nullptr;
    softs->ipf_state_seed = nullptr;
    softs->ipf_state_seed_size = 0;
    softs->ipf_state_bucketlen = nullptr;
    return 0;
}

void ipf_state_soft_destroy(ipf_main_soft* softc, void* arg) {
    auto* softs = static_cast<ipf_state_soft*>(arg);
    // The pointer is null when ipf_state_soft_create failed to copy the array. Unlinking comes
    // before freeing, as the list of tuneables would otherwise keep pointing at released memory.
    if (softs->ipf_state_tune != nullptr) {
        ipf_tune_array_unlink(softc, softs->ipf_state_tune);
        st_free(softs->ipf_state_tune, sizeof(ipf_state_tuneables));
        softs->ipf_state_tune = nullptr;
    }
    st_free(softs, sizeof(*softs));
}

// While this is non-zero, ipf_state_add refuses with EAGAIN and ipf_state_check reports no match
// without looking.
void ipf_state_setlock(void* arg, int tmp) { static_cast<ipf_state_soft*>(arg)->ipf_state_lock = tmp; }

// The seed is picked by the plain remainder and then shifts the result. With size 10, hash 23 and
// seed 5 in slot 3 the bucket is (23 + 5) % 10 = 8. The result depends on both size and seeds, so
// each change of either has to place the hashed entries anew.
uint32_t ipf_state_bucket(const ipf_state_soft* softs, uint32_t hv) {
    // The seed table always has state_size words (it is resized with it).
    const uint32_t size = softs->ipf_state_size;
    return (hv + softs->ipf_state_seed[hv % size]) % size;
}

// ---- creation

// Whether a new entry may be made for this packet: the table is open, the
// packet sound and the limits not reached; if not, *rc is ipf_state_add's
// result.  *pass gets the entry's pass flags.
static bool add_admitted(ipf_main_soft* softc, ipf_state_soft* softs, ipf_pktinfo* fin, ipf_rule* fr,
                         uint32_t* passp, int* rc) {
    ipf_state_statistics& st = softs->ipf_state_stats;
    if (softs->ipf_state_lock) {
        st.iss_add_locked++;
        fin->pi_error = EAGAIN;
        *rc = -1;
        return false;
    }
    // Short, damaged and later-fragment packets lack a usable transport header. PI_STATE means the
    // packet already belongs to an entry, which keeps one packet from creating two.
    if (fin->pi_flx & (PI_SHORT | PI_BAD | PI_FRAGBODY | PI_STATE)) {
        st.iss_add_bad++;
        *rc = -1;
        return false;
    }
    // A segment outside the window of an existing connection must not open a second entry for it.
    // A SYN is let through, since it may begin a new connection on the same ports.
    if ((fin->pi_flx & PI_OOW) && !(fin->pi_tcpf & TH_SYN)) {
        st.iss_add_oow++;
        *rc = -1;
        return false;
    }
    if (softs->ipf_state_table == nullptr) {
        *rc = -1;
        return false;
    }
    // Only raises a flag; ipf_state_expire does the flushing. The product is formed in 64 bits so
    // that it cannot wrap. The division rounds down: with the defaults 4013 and 99, 4012 entries
    // give 99 and nothing happens, while 4013 give 100 and set the flag.
    if (static_cast<uint64_t>(st.iss_active) * 100 / softs->ipf_state_max > softs->ipf_state_wm_high)
        softs->ipf_state_doflush = 1;

    // A rule with its own fr_statemax is held to that count; a rule without one is held to the
    // limit of the whole table. The results 1 and 2 tell the caller which limit was hit.
    if (fr != nullptr) {
        if (st.iss_active >= softs->ipf_state_max && fr->fr_statemax == 0) {
            st.iss_max++;
            *rc = 1;
            return false;
        }
        if (fr->fr_statemax != 0 && fr->fr_statecnt >= fr->fr_statemax) {
            st.iss_max_ref++;
            *rc = 2;
            return false;
        }
        *passp = fr->fr_flags;
    } else {
        *passp = softc->default_pass;
    }
    return true;
}

// Fills the new entry's protocol fields from the packet's header (ICMP
// query ids, TCP ports and windows, UDP ports); returns 0 or ipf_state_add's
// refusal when the packet cannot start a state.
static int add_proto_fields(ipf_state_soft* softs, ipf_pktinfo* fin, ipf_state_entry* is, bool ignore,
                            uint32_t* sflagsp, tcphdr** tcpp) {
    ipf_state_statistics& st = softs->ipf_state_stats;
    const int v = fin->pi_v & 0xf;
    uint32_t& sflags = *sflagsp;
    tcphdr*& tcp = *tcpp;
    const uint8_t* ic = static_cast<const uint8_t*>(fin->pi_dp);
    switch (fin->pi_p) {
        case P_ICMP:
            // Only a query can open an ICMP state. Its type and identifier are stored so that
            // ipf_matchicmpqueryreply can later recognise the answers.
            if (v != 4 || ic == nullptr || !icmp4_query(ic[0])) {
                st.iss_icmp_notquery++;
                return -3;
            }
            is->is_ps.is_ics.ici_type = ic[0];
            is->is_ps.is_ics.ici_id = static_cast<uint16_t>(fin->pi_data[1]);
            break;
        case P_ICMPV6:
            if (ic == nullptr) {
                st.iss_icmp6_notquery++;
                return -2;
            }
            // Echo requests carry an identifier. The other accepted types are multicast listener
            // query, router solicitation, neighbour solicitation and node information query; they
            // have none, so ici_id stays 0 for them.
            if (ic[0] == 128) {
                is->is_ps.is_ics.ici_type = ic[0];
                is->is_ps.is_ics.ici_id = static_cast<uint16_t>(fin->pi_data[1]);
            } else if (ic[0] == 130 || ic[0] == 133 || ic[0] == 135 || ic[0] == 139) {
                is->is_ps.is_ics.ici_type = ic[0];
            } else {
                st.iss_icmp6_notquery++;
                return -2;
            }
            break;
        case P_TCP: {
            tcp = static_cast<tcphdr*>(fin->pi_dp);
            if (tcp == nullptr) {
                st.iss_add_bad++;
                return -1;
            }
            // A reset ends a connection, so there is nothing left to track.
            if (tcp->th_flags & TH_RST) {
                st.iss_tcp_rstadd++;
                return -4;
            }
            ipf_state_tcpinfo& ts = tcpinfo(is);
            ts.ts_sport = tcp->th_sport;
            ts.ts_dport = tcp->th_dport;
            // Nothing is known about the peer yet, so it gets the smallest window. A packet that
            // is not an opening SYN replaces this below with an estimate.
            ts.ts_data[1].td_maxwin = 1;
            const uint32_t win = ntohs(tcp->th_win);
            ts.ts_data[0].td_maxwin = win != 0 ? win : 1;
            if (!ignore) {
                ts.ts_data[0].td_end = ts.ts_data[0].td_maxend = seg_end(fin, tcp);
                // A data offset of 5 is the bare 20-byte header, so options exist only above that.
                // They are read from a SYN, with or without ACK, FIN or the ECN bits. If parsing
                // does not succeed the packet is marked PI_BAD, and the entry is still filled in.
                if ((tcp->th_flags & ~(TH_FIN | TH_ACK | TH_ECE | TH_CWR)) == TH_SYN && tcp->th_off > 5) {
                    if (ipf_tcpoptions(softs, fin, tcp, &ts.ts_data[0]) != 1) fin->pi_flx |= PI_BAD;
                }
            }
            // A SYN without ACK means the connection is seen from its start. Otherwise it is
            // picked up midway: the acknowledgement number shows how far the peer has sent, and
            // its window is assumed to be four times the sender's, so 500 gives 2000.
            if ((tcp->th_flags & (TH_SYN | TH_ACK)) == TH_SYN) {
                sflags |= IS_TCPFSM;
            } else {
                ts.ts_data[1].td_end = ts.ts_data[1].td_maxend = ntohl(tcp->th_ack);
                ts.ts_data[1].td_maxwin = ts.ts_data[0].td_maxwin << 2;
            }
            break;
        }
        // UDP is read through the TCP header type because both begin with source and destination
        // port; no later field may be used here.
        case P_UDP: {
            tcp = static_cast<tcphdr*>(fin->pi_dp);
            if (tcp == nullptr) {
                st.iss_add_bad++;
                return -1;
            }
            tcpinfo(is).ts_sport = tcp->th_sport;
            tcpinfo(is).ts_dport = tcp->th_dport;
            break;
        }
        default:
            break;
    }
    return 0;
}

// Whether an entry of the table already stands for the flow of the new one
// (in either direction).
static bool same_flow(const ipf_state_entry* o, const ipf_state_entry* is) {
    // Cheap fields first. Entries that differ in pass flags, tag, options or security marks count
    // as different even when addresses and ports agree. Comparing buckets works for both
    // directions because the hash is symmetric.
    if (o->is_pass != is->is_pass || o->is_p != is->is_p || o->is_v != is->is_v || o->is_family != is->is_family ||
        o->is_hv != is->is_hv || o->is_tag != is->is_tag || o->is_opt[0] != is->is_opt[0] ||
        o->is_opt[1] != is->is_opt[1] || o->is_optmsk[0] != is->is_optmsk[0] ||
        o->is_optmsk[1] != is->is_optmsk[1] || o->is_sec != is->is_sec || o->is_secmsk != is->is_secmsk ||
        o->is_auth != is->is_auth)
        return false;
    const bool same = addr_eq(o->is_src, is->is_src) && addr_eq(o->is_dst, is->is_dst);
    // A packet from B port 80 to A port 1000 is the same flow as an entry from A port 1000 to B
    // port 80, so addresses and ports must be crossed together, never one without the other.
    const bool crossed = addr_eq(o->is_src, is->is_dst) && addr_eq(o->is_dst, is->is_src);
    switch (is->is_p) {
        case P_TCP:
        case P_UDP:
        case P_GRE: {
            const ipf_state_tcpinfo& a = tcpinfo(o);
            const ipf_state_tcpinfo& b = tcpinfo(is);
            return (same && a.ts_sport == b.ts_sport && a.ts_dport == b.ts_dport) ||
                   (crossed && a.ts_sport == b.ts_dport && a.ts_dport == b.ts_sport);
        }
        case P_ICMP:
        case P_ICMPV6:
            return (same || crossed) && memcmp(&o->is_ps.is_ics, &is->is_ps.is_ics, 6) == 0;
        default:
            return same || crossed;
    }
}

// Sets the new entry's interfaces and destinations from its rule (or the
// packet's interface alone), before the entry can be found.
static void add_bind_ifaces(ipf_pktinfo* fin, ipf_state_entry* is, const ipf_rule* fr, int out) {
    if (fr != nullptr) {
        // Interface slots are numbered 2 x out + reply, as in iidx. For an outbound creator, mine
        // is 2 and other is 0: slot 2 for further outbound packets, 3 for outbound packets in the
        // reply direction, 0 and 1 for inbound ones.
        const int mine = 2 * out;
        const int other = 2 * (1 - out);
        const char* n0 = ipf_rule_name(fr, fr->fr_ifnames[mine]);
        // A rule name of exactly "-" keeps the entry from being tied to the interface the first
        // packet used; the slot then takes the rule's first interface.
        if (fin->pi_ifp != nullptr && !(n0 != nullptr && n0[0] == '-' && n0[1] == '\0')) {
            set_ifp(is, mine, fin->pi_ifp);
        } else {
            is->is_ifp[mine] = ipf_dest_real(fr->fr_ifas[0]) ? fr->fr_ifas[0] : nullptr;
            copy_name(is->is_ifname[mine], ipf_rule_name(fr, fr->fr_ifnames[0]), LIFNAMSIZ);
        }
        // The rule's remaining three interfaces follow in this order. For an outbound creator they
        // land in slots 3, 0 and 1, for an inbound one in slots 1, 2 and 3.
        const int slots[3] = {mine + 1, other, other + 1};
        for (int k = 0; k < 3; k++) {
            void* p = fr->fr_ifas[k + 1];
            is->is_ifp[slots[k]] = ipf_dest_real(p) ? p : nullptr;
            copy_name(is->is_ifname[slots[k]], ipf_rule_name(fr, fr->fr_ifnames[k + 1]), LIFNAMSIZ);
        }
        is->is_dif = fr->fr_dif;
        for (int i = 0; i < 2; i++) {
            const ipf_dest& fd = fr->fr_tifs[i];
            if (fd.fd_type == FRD_DSTLIST) {
                // The entry gets a node of its own from the list instead of the list itself. The
                // slot is emptied first, with fd_name at -1 for no name, so a failed selection
                // leaves no destination. The flag is set only on success and obliges free_entry to
                // return the node.
                memset(&is->is_tifs[i], 0, sizeof(is->is_tifs[i]));
                is->is_tifs[i].fd_name = -1;
                if (ipf_dest_real(fd.fd_ptr) &&
                    ipf_dstlist_select_node(fin, fd.fd_ptr, nullptr, &is->is_tifs[i]) == 0)
                    is->is_sti.qe_flags |= i == 0 ? QE_DSTNODE0 : QE_DSTNODE1;
            } else {
                is->is_tifs[i] = fd;
            }
        }
    } else {
        // Without a rule only the creating direction is bound. The other three slots keep empty
        // names, so they match any interface and take on the one their first packet uses.
        set_ifp(is, 2 * out, fin->pi_ifp);
    }
}

// Returns 0 when an entry was made. Positive results mean no room or no need: 1 table full, 2 rule
// limit reached, 3 flow already present, 4 chain full, 5 no memory. Negative ones refuse the
// packet itself, a closed or absent table, or the source tracking. On success the packet is marked
// PI_STATE and points at the entry's destinations.
int ipf_state_add(ipf_main_soft* softc, ipf_pktinfo* fin, ipf_state_entry** stsave, int flags) {
    ipf_state_soft* softs = ipf_state_softc(softc);
    ipf_state_statistics& st = softs->ipf_state_stats;
    // Cleared before any test, so a caller finds null in its slot whenever no entry was made.
    if (stsave != nullptr) *stsave = nullptr;
    ipf_rule* fr = fin->pi_fr;
    uint32_t pass;
    int rc;
    if (!add_admitted(softc, softs, fin, fr, &pass, &rc)) return rc;

    // The entry is put together on the stack first, so packets refused as unsuitable, duplicate or
    // over the chain limit cost no allocation. Zeroing it matters, because it is later copied
    // whole.
    ipf_state_entry ips;
    memset(&ips, 0, sizeof(ips));
    ipf_state_entry* is = &ips;
    const bool ignore = (fin->pi_flx & PI_STATE_IGNORE) != 0;
    const int v = fin->pi_v & 0xf;
    is->is_sti.qe_die = softc->ticks + 1;
    is->is_pass = pass;
    is->is_v = static_cast<uint8_t>(v);
    is->is_sec = fin->pi_secmsk;
    is->is_secmsk = 0xffff;
    is->is_auth = fin->pi_auth;
    is->is_authmsk = 0xffff;
    is->is_opt[0] = fin->pi_optmsk;
    is->is_optmsk[0] = 0xffffffff;
    // Bit 0x8 is taken out of both value and mask for IPv6. Matching compares the masked packet
    // bits with the stored value, so clearing only one of the two could make the comparison fail.
    if (v == 6) {
        is->is_opt[0] &= ~0x8u;
        is->is_optmsk[0] &= ~0x8u;
    }
    is->is_family = fin->pi_family;
    is->is_p = fin->pi_p;
    is->is_src = fin->pi_src;
    is->is_dst = fin->pi_dst;
    uint32_t sflags = static_cast<uint32_t>(flags);
    if (fr != nullptr) is->is_tag = fr->fr_logtag;

    // Answers to a multicast solicitation come from some single host, not from the group, so the
    // destination must stay open. lookup_base leaves the same addresses out of its hash.
    if (v == 6 && fin->pi_p == P_ICMPV6 && fin->pi_dst.bytes[0] == 0xff) sflags |= SI_W_DADDR;
    if (v == 4 && (fin->pi_flx & (PI_MULTICAST | PI_BROADCAST | PI_MBCAST))) sflags |= SI_W_DADDR;

    tcphdr* tcp = nullptr;
    if (const int err = add_proto_fields(softs, fin, is, ignore, &sflags, &tcp); err != 0) return err;
    is->is_flags = sflags & IS_INHERITED;
    // The creating segment goes out with the new sequence number already.
    if (tcp != nullptr && fin->pi_p == P_TCP && !ignore && fin->pi_out && (pass & FR_NEWISN)) {
        ipf_checknewisn(fin, is);
        ipf_fixoutisn(fin, is);
    }
    is->is_rawhv = entry_hash(is);
    const uint32_t hv = ipf_state_bucket(softs, is->is_rawhv);
    is->is_hv = hv;

    rw_enter(&softc->state_table_lock, RW_READER);
    for (ipf_state_entry* o = softs->ipf_state_table[hv]; o != nullptr; o = o->is_hnext) {
        if (same_flow(o, is)) {
            rw_exit(&softc->state_table_lock);
            st.iss_add_dup++;
            return 3;
        }
    }
    // Limits the length of one chain, and so the cost of a lookup, even when the table as a whole
    // still has room.
    if (softs->ipf_state_bucketlen[hv] >= softs->ipf_state_maxbucket) {
        rw_exit(&softc->state_table_lock);
        st.iss_bucket_full++;
        return 4;
    }
    is = static_cast<ipf_state_entry*>(st_alloc(sizeof(ipf_state_entry)));
    if (is == nullptr) {
        rw_exit(&softc->state_table_lock);
        st.iss_nomem++;
        return 5;
    }
    memcpy(is, &ips, sizeof(*is));
    is->is_rulen = static_cast<uint32_t>(fin->pi_rule);
    is->is_rule = fr;
    const int out = fin->pi_out != 0;
    if (fr != nullptr) {
        copy_name(is->is_group, ipf_rule_name(fr, fr->fr_group), FR_GROUPLEN);
        rule_queues(softc, softs, is, fr);
    }
    // is_me lets ipf_state_del clear the owner's pointer when the entry goes. The count of 2 is
    // the table's reference plus the owner's.
    if (stsave != nullptr) {
        *stsave = is;
        is->is_me = stsave;
        is->is_ref = 2;
    } else {
        is->is_ref = 1;
    }
    // The creating packet does not pass through the counters in ipf_state_check, so it is counted
    // here. Its flags become what later packets in this slot are compared with.
    if (!ignore) {
        is->is_pkts[cidx(0, out)] = 1;
        is->is_bytes[cidx(0, out)] = fin->pi_plen;
        fin->pi_pktnum = 1;
        is->is_flx[out][0] = fin->pi_flx & IPF_STATE_FLXMASK_NEW;
    }
    if (pass & FR_STLOOSE) is->is_flags |= IS_LOOSE;
    if (pass & FR_STSTRICT) is->is_flags |= IS_STRICT;
    if (pass & FR_STATESYNC) is->is_flags |= IS_STATESYNC;
    // The entry's own pass flags lose the log bits, so packets matched later are not logged on
    // account of a log-first rule.
    if (pass & FR_LOGFIRST) is->is_pass &= ~(FR_LOGFIRST | FR_LOG);

    // Interfaces, then destinations: both before the entry can be found.
    add_bind_ifaces(fin, is, fr, out);

    ipf_mutex_init(&is->is_lock);
    // The refused entry is freed directly, whatever is_ref says, since no one else has seen it
    // yet. The owner's slot is cleared first so that it does not keep a dangling pointer.
    if (insert_entry_held(softc, is, 0) != 0) {
        rw_exit(&softc->state_table_lock);
        if (stsave != nullptr) *stsave = nullptr;
        free_entry(softc, softs, is, 0);
        return -1;
    }
    if (is->is_p == P_TCP) (void)ipf_tcp_age(&is->is_sti, fin, softs->ipf_state_tcptq, is->is_flags, 2);
    mutex_exit(&is->is_lock);
    // A template for clones is not synchronised itself; clone_entry announces each concrete flow
    // instead.
    if ((is->is_flags & IS_STATESYNC) && !(is->is_flags & SI_CLONE))
        is->is_sync = ipf_sync_new(softc, SMC_STATE, fin, is);
    if (softs->ipf_state_logging) ipf_state_log(softc, is, ISL_NEW);
    fin->pi_dif = &is->is_dif;
    fin->pi_tif = &is->is_tifs[fin->pi_rev ? 1 : 0];
    rw_exit(&softc->state_table_lock);
    fin->pi_flx |= PI_STATE;
    if (fin->pi_flx & PI_FRAG) (void)ipf_frag_new(softc, fin, pass);
    return 0;
}

int ipf_state_insert(ipf_main_soft* softc, ipf_state_entry* is, int rev) {
    // The entry must be complete, with its lock initialised. After a result of -1 it is not in the
    // table and still belongs to the caller.
    if (ipf_state_softc(softc)->ipf_state_table == nullptr) return -1;
    return insert_entry(softc, is, rev, false);
}

// A rule's own queue comes first, then the fixed queue of the protocol. For TCP the state of the
// side chosen by rev picks the queue, for UDP and ICMP just the direction.
void ipf_state_setqueue(ipf_main_soft* softc, ipf_state_entry* is, int rev) {
    ipf_state_soft* softs = ipf_state_softc(softc);
    rev = rev != 0;
    ipf_timeoutqueue* nifq = nullptr;
    if ((is->is_sti.qe_flags & IPF_QE_RULEQ) && is->is_tqehead[rev] != nullptr) nifq = is->is_tqehead[rev];
    if (nifq == nullptr) {
        switch (is->is_p) {
            case P_ICMP:
            case P_ICMPV6:
                nifq = rev ? &softs->ipf_state_icmpacktq : &softs->ipf_state_icmptq;
                break;
            case P_TCP: {
                u_int s = is->is_sti.qe_state[rev];
                // The state is an array index, so a value out of range is sent to the closed
                // queue.
                if (s >= IPF_TCP_NSTATES) s = IPF_TCPS_CLOSED;
                nifq = &softs->ipf_state_tcptq[s];
                break;
            }
            case P_UDP:
                nifq = rev ? &softs->ipf_state_udpacktq : &softs->ipf_state_udptq;
                break;
            default:
                nifq = &softs->ipf_state_iptq;
                break;
        }
    }
    // An entry can sit on one queue only. One already queued has to be moved, and appending is for
    // entries fresh from insertion.
    if (is->is_sti.qe_queue != nullptr)
        ipf_movequeue(softc->ticks, &is->is_sti, is->is_sti.qe_queue, nifq);
    else
        ipf_queueappend(softc->ticks, &is->is_sti, nifq, is);
}

// ---- matching and lookup

ipf_state_entry* ipf_matchsrcdst(ipf_pktinfo* fin, ipf_state_entry* is, const ipf_addr* src, const ipf_addr* dst,
                                 tcphdr* tcp, uint32_t cmask) {
    // Returns the entry, a clone made from it, or null, and sets pi_rev only on a match. A null
    // tcp skips every port test. Open addresses and ports are filled in from the packet here, and
    // the caller has to move the entry to its new chain with ipf_ipsmove.
    ipf_state_soft* softs = softs_of(fin);
    ipf_state_statistics& st = softs->ipf_state_stats;
    // An entry on this queue is on its way out and must not pick up new packets.
    if (is->is_sti.qe_queue == &softs->ipf_state_deletetq) return nullptr;

    const uint32_t flags = is->is_flags;
    // A first guess at the direction: a packet not going to the entry's destination is taken for a
    // reply. The full address test below confirms or refuses it.
    int rev = !addr_eq(is->is_dst, *dst);
    const uint32_t sp = tcp != nullptr ? tcp->th_sport : 0;
    const uint32_t dp = tcp != nullptr ? tcp->th_dport : 0;
    if (tcp != nullptr && !rev) {
        // Addresses cannot tell directions apart when a host talks to itself, so ports decide. For
        // an entry from port 1000 to port 80, a packet from 80 to 1000 has the right destination
        // but the wrong source port and is treated as a reply.
        if (!(flags & SI_W_SPORT) && sp != tcpinfo(is).ts_sport)
            rev = 1;
        else if (!(flags & SI_W_DPORT) && dp != tcpinfo(is).ts_dport)
            rev = 1;
    }
    const int out = fin->pi_out != 0;
    const int idx = iidx(out, rev);
    void* ifp = is->is_ifp[idx];
    // A known interface has to be the packet's own. With no pointer, only an open name lets the
    // packet through, so an entry bound to an interface that is absent matches nothing in this
    // slot.
    if (ifp != nullptr ? ifp != fin->pi_ifp : !open_ifname(is->is_ifname[idx], true)) {
        st.iss_lookup_badifp++;
        return nullptr;
    }

    bool ok;
    // In the reply direction source and destination change places, for ports as well as addresses.
    // An open part is skipped in both branches.
    if (!rev) {
        ok = ((flags & SI_W_DADDR) || addr_eq(*dst, is->is_dst)) && ((flags & SI_W_SADDR) || addr_eq(*src, is->is_src));
        if (ok && tcp != nullptr)
            ok = ((flags & SI_W_SPORT) || sp == tcpinfo(is).ts_sport) &&
                 ((flags & SI_W_DPORT) || dp == tcpinfo(is).ts_dport);
    } else {
        ok = ((flags & SI_W_DADDR) || addr_eq(*src, is->is_dst)) && ((flags & SI_W_SADDR) || addr_eq(*dst, is->is_src));
        if (ok && tcp != nullptr)
            ok = ((flags & SI_W_SPORT) || dp == tcpinfo(is).ts_sport) &&
                 ((flags & SI_W_DPORT) || sp == tcpinfo(is).ts_dport);
    }
    if (!ok) {
        st.iss_lookup_badport++;
        return nullptr;
    }

    // Every test before anything is filled in: a refused packet leaves
    // the entry as it was.
    const uint32_t fp = is->is_flx[out][rev];
    // Zero means this slot has no recorded flags yet and accepts what comes. After that, the flags
    // selected by cmask must equal the recorded ones.
    if (fp != 0 && (fin->pi_flx & cmask) != (fp & cmask)) {
        st.iss_miss_mask++;
        return nullptr;
    }
    if ((fin->pi_optmsk & is->is_optmsk[rev]) != is->is_opt[rev] || (fin->pi_secmsk & is->is_secmsk) != is->is_sec ||
        (fin->pi_auth & is->is_authmsk) != is->is_auth) {
        st.iss_miss_mask++;
        return nullptr;
    }

    // The packet's source may be stored as the address of whichever end sent it, but its
    // destination is not stored for multicast: a group address is not the peer that will answer.
    // Only the parts really filled are handed to drop_wildcards.
    if (flags & SI_WILDA) {
        const bool mc = (fin->pi_flx & (PI_MULTICAST | PI_MBCAST)) != 0;
        uint32_t filled = 0;
        if (flags & SI_W_SADDR) {
            if (!rev) {
                is->is_src = *src;
                filled |= SI_W_SADDR;
            } else if (!mc) {
                is->is_src = *dst;
                filled |= SI_W_SADDR;
            }
        }
        if (flags & SI_W_DADDR) {
            if (rev) {
                is->is_dst = *src;
                filled |= SI_W_DADDR;
            } else if (!mc) {
                is->is_dst = *dst;
                filled |= SI_W_DADDR;
            }
        }
        drop_wildcards(softs, is, filled);
    }

    if (!(fin->pi_flx & PI_STATE_IGNORE)) {
        if (tcp != nullptr && (is->is_flags & SI_WILDP)) {
            // The template keeps its open port for other flows, and everything from here on works
            // on the clone. If no clone can be made, the packet counts as unmatched.
            if (is->is_flags & SI_CLONE) {
                ipf_state_entry* clone = clone_entry(fin, is, tcp, rev);
                if (clone == nullptr) return nullptr;
                is = clone;
            }
            const bool seqs = is->is_p == P_TCP;
            ipf_state_tcpinfo& ts = tcpinfo(is);
            // In a reply the creator's port is the packet's destination port, and its sequence
            // position is what the reply acknowledges. A reply to port 1000 with acknowledgement
            // 5001 gives ts_sport 1000, td_end 5001 and td_maxend 5002. The destination half below
            // mirrors this.
            if (is->is_flags & SI_W_SPORT) {
                ts.ts_sport = rev ? dp : sp;
                if (seqs) {
                    ts.ts_data[0].td_end = ntohl(rev ? tcp->th_ack : tcp->th_seq);
                    ts.ts_data[0].td_maxend = ts.ts_data[0].td_end + 1;
                }
            }
            if (is->is_flags & SI_W_DPORT) {
                ts.ts_dport = rev ? sp : dp;
                if (seqs) {
                    ts.ts_data[1].td_end = ntohl(rev ? tcp->th_seq : tcp->th_ack);
                    ts.ts_data[1].td_maxend = ts.ts_data[1].td_end + 1;
                }
            }
            drop_wildcards(softs, is, SI_WILDP);
            if ((is->is_flags & SI_CLONED) && softs->ipf_state_logging) ipf_state_log(fin->pi_main_soft, is, ISL_CLONE);
        }
        // The first packet in a slot fixes the flags expected there. The first reply also fixes
        // the options expected of replies, which creation could not know; the IPv6 exception for
        // bit 0x8 is the same as in ipf_state_add.
        if (is->is_flx[out][rev] == 0) {
            is->is_flx[out][rev] = fin->pi_flx & cmask;
            if (rev && is->is_optmsk[1] == 0) {
                is->is_opt[1] = fin->pi_optmsk;
                is->is_optmsk[1] = 0xffffffff;
                if (is->is_v == 6) {
                    is->is_opt[1] &= ~0x8u;
                    is->is_optmsk[1] = 0xfffffff7;
                }
            }
        }
        // Binds an open slot to the interface of its first packet. A name starting with a dash is
        // not open here, so that slot goes on accepting any interface.
        if (is->is_ifp[idx] == nullptr && open_ifname(is->is_ifname[idx], false) && fin->pi_ifp != nullptr)
            set_ifp(is, idx, fin->pi_ifp);
    }
    fin->pi_rev = rev;
    return is;
}

// Needed once open parts have been filled in: the hash then has more terms, and the old chain is
// no longer the one a lookup tries first. The new raw hash is stored too, or a later
// ipf_state_rehash would put the entry back in the wrong bucket. ipf_state_lookup calls this with
// the table lock held for writing.
void ipf_ipsmove(ipf_state_soft* softs, ipf_state_entry* is, uint32_t hv) {
    mutex_enter(&softs->ipf_stinsert);
    if (hchain::linked(is)) unhash(softs, is);
    is->is_rawhv = hv;
    const uint32_t b = ipf_state_bucket(softs, hv);
    is->is_hv = b;
    hchain(softs->ipf_state_table[b]).insert_head(is);
    if (softs->ipf_state_bucketlen[b]++ == 0) softs->ipf_state_stats.iss_inuse++;
    mutex_exit(&softs->ipf_stinsert);
}

namespace {

// The hash a lookup starts from: protocol and addresses (IPv4 multicast
// leaves out the source inbound and the destination outbound; ICMPv6 to
// a multicast group leaves out the destination).
uint32_t lookup_base(const ipf_pktinfo* fin) {
    const int v = fin->pi_v & 0xf;
    uint32_t h = fin->pi_p;
    if (v == 6) {
        for (int i = 0; i < 4; i++) h += fin->pi_src.i6[i];
        // Mirrors SI_W_DADDR, which ipf_state_add sets for ICMPv6 to a group, so repeated
        // solicitations find the entry at the first try.
        if (!(fin->pi_p == P_ICMPV6 && fin->pi_dst.bytes[0] == 0xff))
            for (int i = 0; i < 4; i++) h += fin->pi_dst.i6[i];
        return h;
    }
    const bool mc = (fin->pi_flx & (PI_MULTICAST | PI_BROADCAST | PI_MBCAST)) != 0;
    if (!(mc && !fin->pi_out)) h += fin->pi_src.i6[0];
    if (!(mc && fin->pi_out)) h += fin->pi_dst.i6[0];
    return h;
}

// Downgrades a write-held table lock to reading.
void downgrade(ipf_main_soft* softc) { rw_downgrade(&softc->state_table_lock); }

// One ICMP packet's search, kept apart from the hash so that ipf_state_lookup can run it again
// with a second value.
struct icmp_walk {
    ipf_pktinfo* fin;
    ipf_state_soft* softs;
    uint16_t id;
    const uint8_t* ic;

    ipf_state_entry* run(uint32_t hv) {
        const int v = fin->pi_v & 0xf;
        for (ipf_state_entry* is = softs->ipf_state_table[ipf_state_bucket(softs, hv)]; is != nullptr; is = is->is_hnext) {
            if (is->is_p != fin->pi_p || is->is_v != v) continue;
            if (is->is_ps.is_ics.ici_id != id) continue;
            // The query/reply test first, with the direction matching will
            // find: a packet of the wrong type must not fill a wildcard.
            const int rev = !addr_eq(is->is_dst, fin->pi_dst);
            if (!ipf_matchicmpqueryreply(v, is->is_ps.is_ics.ici_type, is->is_ps.is_ics.ici_id, ic, rev)) continue;
            ipf_state_entry* m = ipf_matchsrcdst(fin, is, &fin->pi_src, &fin->pi_dst, nullptr, IPF_STATE_FLXMASK_TCPUDP);
            if (m == nullptr) continue;
            return m;
        }
        return nullptr;
    }
};

// Walks one chain for a TCP or UDP packet. A TCP match counts only if the segment also fits the
// window; otherwise the walk goes on, and the out-of-window mark is collected in *oow.
ipf_state_entry* tcpudp_walk(ipf_pktinfo* fin, ipf_state_soft* softs, tcphdr* tcp, uint32_t hv, uint32_t* oow) {
    const int v = fin->pi_v & 0xf;
    for (ipf_state_entry* is = softs->ipf_state_table[ipf_state_bucket(softs, hv)]; is != nullptr; is = is->is_hnext) {
        if (is->is_p != fin->pi_p || is->is_v != v) continue;
        // A refusal by an earlier candidate may have set the mark, and it must not stick to the
        // packet while the next entry is tried.
        fin->pi_flx &= ~PI_OOW;
        ipf_state_entry* m = ipf_matchsrcdst(fin, is, &fin->pi_src, &fin->pi_dst, tcp, IPF_STATE_FLXMASK_TCPUDP);
        if (m == nullptr) continue;
        if (fin->pi_p == P_TCP) {
            // The window check works on the entry's sequence state, which other packets of the
            // flow may use at the same time under a shared table lock.
            mutex_enter(&m->is_lock);
            const int ok = ipf_tcp_window_check(fin, tcp, m);
            mutex_exit(&m->is_lock);
            if (!ok) {
                *oow |= fin->pi_flx & PI_OOW;
                // A clone made for this segment goes with it: refused, it
                // would hold its ports for a day.  Made at the chains'
                // heads under this same hold of the table lock, it cannot
                // have been found by anyone else.
                if (m != is) (void)ipf_state_del(fin->pi_main_soft, m, ISL_REMOVE);
                continue;
            }
        }
        return m;
    }
    return nullptr;
}

}  // namespace

// Exempt: a hit returns holding state_table_lock and a miss does not, a
// contract keyed on the returned pointer that the analysis cannot express.
ipf_state_entry* ipf_state_lookup(ipf_pktinfo* fin, tcphdr* tcp, ipf_timeoutqueue** ifqp) NO_THREAD_SAFETY_ANALYSIS {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_state_soft* softs = ipf_state_softc(softc);
    const int v = fin->pi_v & 0xf;
    // With no open entries counted, a miss on the first chain is final, and the packet avoids the
    // costly write-locked retries.
    const bool wildok = softs->ipf_state_stats.iss_wild != 0 && !(fin->pi_flx & PI_STATE_NOWILD);
    uint32_t hv = lookup_base(fin);
    ipf_state_entry* is = nullptr;
    ipf_timeoutqueue* ifq = nullptr;
    bool report = false;
    bool locked = false;

    switch (fin->pi_p) {
        case P_ICMP:
        case P_ICMPV6: {
            const auto* ic = static_cast<const uint8_t*>(fin->pi_dp);
            if (ic == nullptr) break;
            icmp_walk w{fin, softs, static_cast<uint16_t>(fin->pi_data[1]), ic};
            const bool v6 = fin->pi_p == P_ICMPV6;
            if (!v6 || ic[0] == 128 || ic[0] == 129) hv += w.id;
            rw_enter(&softc->state_table_lock, RW_READER);
            locked = true;
            is = w.run(hv);
            // The retry needs the write lock because a match may fill in the destination and move
            // the entry to another chain. The lock is released and taken anew, so the chain is
            // read from the start again.
            if (is == nullptr && v6 && v == 6 && wildok) {
                rw_exit(&softc->state_table_lock);
                rw_enter(&softc->state_table_lock, RW_WRITER);
                uint32_t h2 = hv;
                // Unsigned arithmetic makes the subtraction undo the earlier addition exactly. An
                // entry with an open destination was hashed by its own source alone, and that
                // address is the destination of this reply; what remains is protocol, that address
                // and, for echoes, the identifier.
                for (int i = 0; i < 4; i++) h2 -= fin->pi_src.i6[i];
                is = w.run(h2);
                if (is != nullptr && !(is->is_flags & SI_W_DADDR)) ipf_ipsmove(softs, is, entry_hash(is));
                downgrade(softc);
            }
            // The lock goes before the ICMPv6 error match is tried. Its result is returned as it
            // is, so a hit from there must come with the lock held, just like one from here.
            if (is == nullptr && v6) {
                rw_exit(&softc->state_table_lock);
                softs->ipf_state_stats.iss_lookup_miss++;
                return ipf_checkicmp6matchingstate(fin);
            }
            if (is != nullptr) ifq = fin->pi_rev ? &softs->ipf_state_icmpacktq : &softs->ipf_state_icmptq;
            report = true;
            break;
        }
        case P_TCP:
        case P_UDP: {
            if (tcp == nullptr) break;
            const uint32_t ports = static_cast<uint32_t>(tcp->th_sport) + tcp->th_dport;
            uint32_t oow = 0;
            rw_enter(&softc->state_table_lock, RW_READER);
            locked = true;
            is = tcpudp_walk(fin, softs, tcp, hv + ports, &oow);
            if (is == nullptr && wildok) {
                const uint32_t word = fin->pi_out ? fin->pi_dst.i6[0] : fin->pi_src.i6[0];
                // The first retry leaves out the ports and finds entries with an open port. The
                // second leaves out one address, the source of an outbound or the destination of
                // an inbound packet, and finds entries where that side is open but the ports are
                // known.
                const uint32_t tries[2] = {hv, static_cast<uint32_t>(fin->pi_p) + word + ports};
                for (uint32_t h : tries) {
                    rw_exit(&softc->state_table_lock);
                    rw_enter(&softc->state_table_lock, RW_WRITER);
                    is = tcpudp_walk(fin, softs, tcp, h, &oow);
                    // Once nothing is open any more the entry moves to the chain of its full hash,
                    // so the next packet of the flow is found by the first, read-locked walk. This
                    // also moves a clone, which was inserted under the hash without ports.
                    if (is != nullptr && !(is->is_flags & SI_WILDMASK)) ipf_ipsmove(softs, is, entry_hash(is));
                    downgrade(softc);
                    if (is != nullptr) break;
                }
            }
            // tcpudp_walk clears the mark for each candidate, so it is put back here.
            // ipf_state_add relies on it to refuse a new entry for a segment that fell outside an
            // existing connection.
            fin->pi_flx |= oow;
            break;
        }
        default: {
            rw_enter(&softc->state_table_lock, RW_READER);
            locked = true;
            for (ipf_state_entry* e = softs->ipf_state_table[ipf_state_bucket(softs, hv)]; e != nullptr; e = e->is_hnext) {
                if (e->is_p != fin->pi_p || e->is_v != v) continue;
                is = ipf_matchsrcdst(fin, e, &fin->pi_src, &fin->pi_dst, nullptr, IPF_STATE_FLXMASK_TCPUDP);
                if (is != nullptr) break;
            }
            if (is != nullptr) ifq = &softs->ipf_state_iptq;
            report = true;
            break;
        }
    }
    if (is == nullptr) {
        if (locked) rw_exit(&softc->state_table_lock);
        softs->ipf_state_stats.iss_lookup_miss++;
        return nullptr;
    }
    const int rev = fin->pi_rev != 0;
    if ((is->is_sti.qe_flags & IPF_QE_RULEQ) && is->is_tqehead[rev] != nullptr) ifq = is->is_tqehead[rev];
    // TCP and UDP leave *ifqp untouched; ipf_state_check picks the queue for those itself.
    if (ifqp != nullptr && report) *ifqp = ifq;
    return is;
}

// ---- the per-packet check

// Exempt: releases the state_table_lock that a hit of ipf_state_lookup (or
// the ICMP match) returned holding, which the analysis cannot track.
ipf_rule* ipf_state_check(ipf_pktinfo* fin, uint32_t* passp) NO_THREAD_SAFETY_ANALYSIS {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_state_soft* softs = ipf_state_softc(softc);
    // With no entries at all the packet passes by without taking the table lock.
    if (softs == nullptr || softs->ipf_state_lock || softs->ipf_state_list == nullptr) return nullptr;
    ipf_state_statistics& st = softs->ipf_state_stats;
    if (fin->pi_flx & (PI_SHORT | PI_BAD | PI_FRAGBODY)) {
        st.iss_check_bad++;
        return nullptr;
    }
    tcphdr* tcp = nullptr;
    if (fin->pi_p == P_TCP || fin->pi_p == P_UDP || fin->pi_p == P_ICMP || fin->pi_p == P_ICMPV6)
        tcp = static_cast<tcphdr*>(fin->pi_dp);
    ipf_timeoutqueue* ifq = nullptr;
    ipf_state_entry* is = ipf_state_lookup(fin, fin->pi_p == P_TCP || fin->pi_p == P_UDP ? tcp : nullptr, &ifq);
    if (is != nullptr && fin->pi_p == P_TCP && (is->is_pass & FR_NEWISN)) {
        if (fin->pi_out)
            ipf_fixoutisn(fin, is);
        else
            ipf_fixinisn(fin, is);
    }
    // An IPv4 ICMP packet that matches no query may be an error about a tracked flow. ICMPv6
    // packets had the corresponding attempt inside ipf_state_lookup.
    if (is == nullptr && fin->pi_p == P_ICMP && (fin->pi_v & 0xf) == 4) is = ipf_checkicmpmatchingstate(fin);
    if (is != nullptr && fin->pi_p == P_UDP)
        ifq = fin->pi_rev ? &softs->ipf_state_udpacktq : &softs->ipf_state_udptq;
    if (is == nullptr) {
        st.iss_check_miss++;
        return nullptr;
    }

    ipf_rule* fr = is->is_rule;
    if (fr != nullptr) {
        // A rule with a tag accepts an inbound packet only if address translation gave it a
        // matching one. From here on a hit holds the table lock, so each early return has to
        // release it.
        const bool tagged = (fr->fr_nattag[0] | fr->fr_nattag[1] | fr->fr_nattag[2] | fr->fr_nattag[3]) != 0;
        if (!fin->pi_out && tagged) {
            if (fin->pi_nattag == nullptr) {
                st.iss_check_notag++;
                rw_exit(&softc->state_table_lock);
                return nullptr;
            }
            if (!ipf_matchtag(fr->fr_nattag, static_cast<const uint32_t*>(fin->pi_nattag))) {
                st.iss_check_nattag++;
                rw_exit(&softc->state_table_lock);
                return nullptr;
            }
        }
        copy_name(fin->pi_group, is->is_group, FR_GROUPLEN);
        fin->pi_icode = fr->fr_icode;
    }
    fin->pi_rule = static_cast<int32_t>(is->is_rulen);
    fin->pi_fr = fr;
    if ((fin->pi_flx & PI_FRAG) && (is->is_pass & FR_CMDMASK) == FR_PASS) (void)ipf_frag_new(softc, fin, is->is_pass);

    const int rev = fin->pi_rev != 0;
    // Applied after the choice for UDP above, because a queue the rule brought along goes before
    // the protocol's fixed one.
    if ((is->is_sti.qe_flags & IPF_QE_RULEQ) && is->is_tqehead[rev] != nullptr) ifq = is->is_tqehead[rev];
    mutex_enter(&is->is_lock);
    // For TCP without rule queues ifq is null here, and the entry stays on the queue it is on.
    if (ifq != nullptr) ipf_movequeue(softc->ticks, &is->is_sti, is->is_sti.qe_queue, ifq);
    const int i = cidx(rev, fin->pi_out);
    is->is_pkts[i]++;
    is->is_bytes[i] += fin->pi_plen;
    // The packet's number within its direction, ICMP errors charged to the entry included.
    fin->pi_pktnum = static_cast<uint32_t>(is->is_pkts[i] + is->is_icmppkts[i]);
    mutex_exit(&is->is_lock);
    if (is->is_flags & IS_STATESYNC) ipf_sync_update(softc, SMC_STATE, fin, is->is_sync);
    fin->pi_dif = &is->is_dif;
    fin->pi_tif = &is->is_tifs[rev];
    // Copied while the lock is held, since another thread may delete the entry as soon as it is
    // released.
    uint32_t pass = is->is_pass;
    rw_exit(&softc->state_table_lock);
    st.iss_hits++;
    fin->pi_flx |= PI_STATE;
    if (pass & FR_LOGFIRST) pass &= ~(FR_LOGFIRST | FR_LOG);
    *passp = pass;
    return fr;
}

// ---- deletion

int ipf_state_del(ipf_main_soft* softc, ipf_state_entry* is, int why) {
    // Returns 0 when the entry was freed, otherwise the references left. Example: with an owner
    // slot the count is 2; clearing the slot and leaving the table bring it to 0. One further
    // holder leaves 1, and when ipf_state_deref drops that, it calls here again, now with hashed
    // false, and the entry is freed.
    ipf_state_soft* softs = ipf_state_softc(softc);
    const bool hashed = hchain::linked(is);
    if (hashed) {
        mutex_enter(&softs->ipf_stinsert);
        unhash(softs, is);
        mutex_exit(&softs->ipf_stinsert);
    }
    // The bits are cleared as well as counted, so a second call for an orphan does not lower
    // iss_wild twice.
    if (wild_bits(is->is_flags) != 0) {
        if (!(is->is_flags & SI_CLONED) && softs->ipf_state_stats.iss_wild > 0) softs->ipf_state_stats.iss_wild--;
        is->is_flags &= ~(SI_WILDA | SI_WILDP);
    }
    ipf_deletequeueentry(&is->is_sti);

    mutex_enter(&is->is_lock);
    // Clearing the owner's pointer and dropping its reference belong together: the owner can no
    // longer release through the slot.
    if (is->is_me != nullptr) {
        *is->is_me = nullptr;
        is->is_me = nullptr;
        is->is_ref--;
    }
    if (hashed) is->is_ref--;  // the table's own reference
    if (is->is_ref > 0) {
        const int left = is->is_ref;
        if (hashed && !(is->is_sti.qe_flags & QE_ORPHAN)) {
            is->is_sti.qe_flags |= QE_ORPHAN;
            softs->ipf_state_stats.iss_orphan++;
        }
        mutex_exit(&is->is_lock);
        return left;
    }
    // Released before free_entry, which destroys this lock.
    mutex_exit(&is->is_lock);
    free_entry(softc, softs, is, why);
    return 0;
}

// Drops one reference and empties the caller's pointer. The table lock is taken only for the last
// reference, so callers must not hold it already; a null pointer is accepted.
void ipf_state_deref(ipf_main_soft* softc, ipf_state_entry** isp) {
    ipf_state_entry* is = *isp;
    *isp = nullptr;
    if (is == nullptr) return;
    mutex_enter(&is->is_lock);
    const int left = --is->is_ref;
    mutex_exit(&is->is_lock);
    if (left <= 0) {
        rw_enter(&softc->state_table_lock, RW_WRITER);
        (void)ipf_state_del(softc, is, ISL_ORPHAN);
        rw_exit(&softc->state_table_lock);
    }
}

// Retires an entry without deleting it at once. The owner's reference goes, the table's keeps the
// entry alive, and ipf_state_expire removes it when its time on the two-tick pending queue is up.
void ipf_state_setpending(ipf_main_soft* softc, ipf_state_entry* is) {
    ipf_state_soft* softs = ipf_state_softc(softc);
    mutex_enter(&is->is_lock);
    if (is->is_me != nullptr) {
        *is->is_me = nullptr;
        is->is_me = nullptr;
        is->is_ref--;
    }
    if (is->is_sti.qe_queue != nullptr)
        ipf_movequeue(softc->ticks, &is->is_sti, is->is_sti.qe_queue, &softs->ipf_state_pending);
    else
        ipf_queueappend(softc->ticks, &is->is_sti, &softs->ipf_state_pending, is);
    mutex_exit(&is->is_lock);
}

int ipf_state_flush_entry(ipf_main_soft* softc, void* entry) {
    return ipf_state_del(softc, static_cast<ipf_state_entry*>(entry), ISL_FLUSH);
}

// ---- expiry and flushes

void ipf_state_expire(ipf_main_soft* softc) {
    ipf_state_soft* softs = ipf_state_softc(softc);
    if (softs == nullptr || !softs->ipf_state_inited) return;
    rw_enter(&softc->state_table_lock, RW_WRITER);
    const u_int now = softc->ticks;
    auto expire_queue = [&](ipf_timeoutqueue* q) {
        // Each delete takes the head off its queue, so this always ends.
        for (ipf_queueentry* e = q->tq_head; e != nullptr && e->qe_die <= now; e = q->tq_head)
            (void)ipf_state_del(softc, static_cast<ipf_state_entry*>(e->qe_parent), ISL_EXPIRE);
    };
    // Starting at the first TCP queue covers the UDP, ICMP, IP, pending and delete queues too, as
    // ipf_state_soft_init chained them behind it. Each queue is left at its first entry that is
    // not yet due, which relies on entries being ordered by expiry time.
    for (ipf_timeoutqueue* q = &softs->ipf_state_tcptq[0]; q != nullptr; q = q->tq_next) expire_queue(q);
    for (ipf_timeoutqueue* q = softs->ipf_state_usertq; q != nullptr;) {
        ipf_timeoutqueue* next = q->tq_next;
        expire_queue(q);
        // A user queue goes when it is marked deleted, unreferenced and empty. Its successor was
        // read beforehand for this reason.
        if ((q->tq_flags & IPF_TQ_DELETE) && q->tq_ref == 0 && q->tq_head == nullptr) ipf_freetimeoutqueue(softc, q);
        q = next;
    }
    // Runs under the write lock already held. ipf_state_flush does not take it itself, so its
    // callers must.
    if (softs->ipf_state_doflush) {
        (void)ipf_state_flush(softc, 2, 0);
        softs->ipf_state_doflush = 0;
        softs->ipf_state_wm_last = softc->ticks;
    }
    rw_exit(&softc->state_table_lock);
}

// The meaning of which: 0 removes everything, 1 closing TCP connections, 2 thins the table to the
// low mark, a TCP state number in the accepted range empties that queue, and 30 or more is an idle
// time in seconds. Other values remove nothing. proto 0 stands for both IP versions, and entries
// still held by others are not in the result.
int ipf_state_flush(ipf_main_soft* softc, int which, int proto) {
    ipf_state_soft* softs = ipf_state_softc(softc);
    ipf_state_statistics& st = softs->ipf_state_stats;
    if (!softs->ipf_state_inited) return 0;
    int removed = 0;
    if (which == 0) {
        st.iss_flush_all++;
        for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr;) {
            ipf_state_entry* next = is->is_next;
            if (version_ok(is, proto) && ipf_state_del(softc, is, ISL_FLUSH) == 0) removed++;
            is = next;
        }
    } else if (which == 1) {
        st.iss_flush_closing++;
        // Following tq_next leads past the TCP queues into those of other protocols, so the
        // selection has to test is_p.
        for (ipf_timeoutqueue* q = &softs->ipf_state_tcptq[IPF_TCPS_CLOSE_WAIT]; q != nullptr; q = q->tq_next)
            removed += flush_queue(softc, q, [&](ipf_state_entry* is) { return is->is_p == P_TCP && version_ok(is, proto); });
        for (ipf_timeoutqueue* q = softs->ipf_state_usertq; q != nullptr; q = q->tq_next)
            removed += flush_queue(softc, q, [&](ipf_state_entry* is) {
                // A rule's queue says nothing about the TCP state, so both sides are checked to be
                // past the established state.
                return is->is_p == P_TCP && version_ok(is, proto) && is->is_sti.qe_state[0] > IPF_TCPS_ESTABLISHED &&
                       is->is_sti.qe_state[1] > IPF_TCPS_ESTABLISHED;
            });
    } else if (which == 2) {
        st.iss_flush_lowwater++;
        // Keeps a table that hovers around its high mark from being thinned on every expiry run.
        // With the default, more than 20 ticks must have gone by.
        if (softc->ticks - softs->ipf_state_wm_last > softs->ipf_state_wm_freq) {
            // The low mark is a share of the same limit the high mark is.
            // The flusher watches the active count fall as it deletes (the
            // kernel builds without strict aliasing; both are 32-bit unsigned).
            static_assert(sizeof(u_int) == sizeof(st.iss_active));
            removed = ipf_queueflush(softc, del_for_queue, softs->ipf_state_tcptq, softs->ipf_state_usertq,
                                     reinterpret_cast<u_int*>(&st.iss_active), softs->ipf_state_max,
                                     softs->ipf_state_wm_low);
            softs->ipf_state_wm_last = softc->ticks;
        }
    } else if (which >= IPF_TCPS_CLOSE_WAIT && which <= IPF_TCPS_TIME_WAIT + 1) {
        st.iss_flush_queue++;
        removed = flush_queue(softc, &softs->ipf_state_tcptq[which], [&](ipf_state_entry* is) { return version_ok(is, proto); });
    } else if (which >= 30) {
        st.iss_flush_idle++;
        // Ticks are half seconds, so a request for 30 seconds becomes 60 ticks.
        const u_int idle = 2u * static_cast<u_int>(which);
        for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr;) {
            ipf_state_entry* next = is->is_next;
            // The unsigned difference stays right when the tick counter wraps.
            if (version_ok(is, proto) && softc->ticks - is->is_sti.qe_touched > idle &&
                ipf_state_del(softc, is, ISL_FLUSH) == 0)
                removed++;
            is = next;
        }
    }
    return removed;
}

// ---- resizing

int ipf_state_rehash(ipf_main_soft* softc, ipf_tuneable* t, uint32_t newsize) {
    (void)t;
    ipf_state_soft* softs = ipf_state_softc(softc);
    if (newsize == softs->ipf_state_size) return 0;
    if (newsize == 0) return EINVAL;
    // Before initialisation there are no arrays to replace; ipf_state_soft_init will allocate with
    // the new size.
    if (!softs->ipf_state_inited) {
        softs->ipf_state_size = newsize;
        return 0;
    }
    if (!table_fits(newsize)) {
        softc->last_error = 100035;
        return ENOMEM;
    }
    // All three arrays are obtained and seeded before the lock is taken, so a failure leaves the
    // old table in use and packets wait only for the relinking.
    auto* table = static_cast<ipf_state_entry**>(st_alloc(newsize * sizeof(ipf_state_entry*)));
    if (table == nullptr) {
        softc->last_error = 100035;
        return ENOMEM;
    }
    auto* lens = static_cast<u_int*>(st_alloc(newsize * sizeof(u_int)));
    auto* seed = static_cast<uint32_t*>(st_alloc(newsize * sizeof(uint32_t)));
    if (lens == nullptr || seed == nullptr) {
        st_free(table, newsize * sizeof(ipf_state_entry*));
        st_free(lens, newsize * sizeof(u_int));
        st_free(seed, newsize * sizeof(uint32_t));
        softc->last_error = 100036;
        return ENOMEM;
    }
    for (uint32_t i = 0; i < newsize; i++) seed[i] = seed_word();

    rw_enter(&softc->state_table_lock, RW_WRITER);
    ipf_state_entry** oldtable = softs->ipf_state_table;
    u_int* oldlens = softs->ipf_state_bucketlen;
    uint32_t* oldseed = softs->ipf_state_seed;
    // The old sizes are kept because the freeing below needs them after the fields have been
    // overwritten.
    const uint32_t oldsize = softs->ipf_state_size;
    const uint32_t oldseedsize = softs->ipf_state_seed_size;
    softs->ipf_state_table = table;
    softs->ipf_state_bucketlen = lens;
    softs->ipf_state_seed = seed;
    softs->ipf_state_seed_size = newsize;
    softs->ipf_state_size = newsize;
    // Replaces any limit set through state_maxbucket. A size of 10000 has 14 bits and gives 28.
    softs->ipf_state_maxbucket = 2 * bitlen(newsize);
    softs->ipf_state_stats.iss_inuse = 0;
    for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr; is = is->is_next) {
        if (!hchain::linked(is)) continue;  // orphans stay out
        // The old links are simply discarded, not unlinked one by one, since the whole old table
        // is thrown away. The test for orphans has to come first, while the links still tell them
        // apart.
        hchain::init_entry(is);
        const uint32_t b = ipf_state_bucket(softs, is->is_rawhv);
        is->is_hv = b;
        hchain(table[b]).insert_head(is);
        if (lens[b]++ == 0) softs->ipf_state_stats.iss_inuse++;
    }
    rw_exit(&softc->state_table_lock);
    // After the swap under the write lock nobody can reach the old arrays, so they are freed
    // outside it.
    st_free(oldtable, oldsize * sizeof(ipf_state_entry*));
    st_free(oldlens, oldsize * sizeof(u_int));
    st_free(oldseed, oldseedsize * sizeof(uint32_t));
    return 0;
}

// ---- timeouts, interfaces, statistics

int ipf_state_settimeout(ipf_main_soft* softc, ipf_tuneable* t, uint32_t newvalue) {
    ipf_state_soft* softs = ipf_state_softc(softc);
    // Before initialisation no queue exists to adjust, and ipf_state_soft_init takes its times
    // from the settings in softc when it runs.
    if (softs == nullptr || !softs->ipf_state_inited) return 0;
    if (t->tu_size == 4 && t->tu_target.addr != nullptr && *static_cast<uint32_t*>(t->tu_target.addr) == newvalue)
        return 0;
    const char* name = t->tu_name;
    if (libkern::strncmp(name, "tcp_", 4) == 0) return ipf_settimeout_tcp(t, newvalue, softs->ipf_state_tcptq) == 0 ? 0 : ESRCH;
    // Members are named by pointer to member, so one constant table serves whichever soft state is
    // passed in.
    static constexpr struct {
        const char* name;
        ipf_timeoutqueue ipf_state_soft::* q;
    } rows[] = {
        {"udp_timeout", &ipf_state_soft::ipf_state_udptq},
        {"udp_ack_timeout", &ipf_state_soft::ipf_state_udpacktq},
        {"icmp_timeout", &ipf_state_soft::ipf_state_icmptq},
        {"icmp_ack_timeout", &ipf_state_soft::ipf_state_icmpacktq},
        {"ip_timeout", &ipf_state_soft::ipf_state_iptq},
    };
    for (const auto& r : rows)
        if (libkern::strcmp(name, r.name) == 0) {
            ipf_apply_timeout(&(softs->*r.q), newvalue);
            return 0;
        }
    softc->last_error = 100034;
    return ESRCH;
}

ipf_timeoutqueue* ipf_state_add_tq(ipf_main_soft* softc, int ttl) {
    return ipf_addtimeoutqueue(softc, &ipf_state_softc(softc)->ipf_state_usertq, static_cast<u_int>(ttl));
}

void ipf_state_sync(ipf_main_soft* softc, void* ifp) {
    ipf_state_soft* softs = ipf_state_softc(softc);
    if (softc->running <= 0 || softs == nullptr || !softs->ipf_state_inited) return;
    rw_enter(&softc->state_table_lock, RW_WRITER);
    // A null ifp refreshes every slot, otherwise just those bound to that interface. An interface
    // that can no longer be found leaves null, and the kept name allows a later call to bind it
    // again.
    for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr; is = is->is_next)
        for (int i = 0; i < 4; i++)
            if (ifp == nullptr || is->is_ifp[i] == ifp) is->is_ifp[i] = resolve_nic(softc, is->is_ifname[i], is->is_v);
    rw_exit(&softc->state_table_lock);
}

void ipf_state_stats_export(ipf_main_soft* softc, const kauth_cred_t cred, ipf_state_statistics* out) {
    ipf_state_soft* softs = ipf_state_softc(softc);
    *out = softs->ipf_state_stats;
    // The plain copy is followed by replacing each address through ipf_kaddr_out, which decides
    // from cred what the caller gets to see.
    out->iss_list = ipf_kaddr_out(cred, softs->ipf_state_list);
    out->iss_table = ipf_kaddr_out(cred, softs->ipf_state_table);
    out->iss_tcptab = ipf_kaddr_out(cred, softs->ipf_state_tcptq);
    out->iss_bucketlen = ipf_kaddr_out(cred, softs->ipf_state_bucketlen);
    out->iss_state_max = softs->ipf_state_max;
    out->iss_state_size = softs->ipf_state_size;
    out->iss_ticks = softc->ticks;
}

// ---- the entry on the wire

void ipf_state_to_wire(const ipf_state_entry* is, ipf_state_entry_wire* out, const kauth_cred_t cred) {
    // Clears the padding as well, so a record built on the caller's stack carries no leftover
    // bytes when it is copied out whole.
    memset(out, 0, sizeof(*out));
    out->is_next = ipf_kaddr_out(cred, is->is_next);
    out->is_pnext = ipf_kaddr_out(cred, is->is_pnext);
    out->is_hnext = ipf_kaddr_out(cred, is->is_hnext);
    out->is_phnext = ipf_kaddr_out(cred, is->is_phnext);
    out->is_me = ipf_kaddr_out(cred, is->is_me);
    for (int i = 0; i < 4; i++) out->is_ifp[i] = ipf_kaddr_out(cred, is->is_ifp[i]);
    out->is_sync = ipf_kaddr_out(cred, is->is_sync);
    out->is_rule = ipf_kaddr_out(cred, is->is_rule);
    for (int i = 0; i < 2; i++) out->is_tqehead[i] = ipf_kaddr_out(cred, is->is_tqehead[i]);
    for (int i = 0; i < 4; i++) {
        out->is_pkts[i] = is->is_pkts[i];
        out->is_bytes[i] = is->is_bytes[i];
        out->is_icmppkts[i] = is->is_icmppkts[i];
    }
    const ipf_queueentry& q = is->is_sti;
    out->is_sti.qe_pnext = ipf_kaddr_out(cred, q.qe_pnext);
    out->is_sti.qe_next = ipf_kaddr_out(cred, q.qe_next);
    out->is_sti.qe_queue = ipf_kaddr_out(cred, q.qe_queue);
    out->is_sti.qe_parent = ipf_kaddr_out(cred, q.qe_parent);
    out->is_sti.qe_die = q.qe_die;
    out->is_sti.qe_touched = q.qe_touched;
    // The private bits describe references this kernel holds and mean nothing to whoever receives
    // the record.
    out->is_sti.qe_flags = q.qe_flags & ~QE_KERNEL;
    out->is_sti.qe_state[0] = q.qe_state[0];
    out->is_sti.qe_state[1] = q.qe_state[1];
    out->is_ref = is->is_ref;
    out->is_isninc[0] = is->is_isninc[0];
    out->is_isninc[1] = is->is_isninc[1];
    out->is_sumd[0] = is->is_sumd[0];
    out->is_sumd[1] = is->is_sumd[1];
    memcpy(out->is_src, is->is_src.bytes, 16);
    memcpy(out->is_dst, is->is_dst.bytes, 16);
    out->is_pass = is->is_pass;
    out->is_p = is->is_p;
    out->is_v = is->is_v;
    out->is_family = is->is_family;
    out->is_hv = is->is_hv;
    out->is_tag = is->is_tag;
    for (int i = 0; i < 2; i++) {
        out->is_opt[i] = is->is_opt[i];
        out->is_optmsk[i] = is->is_optmsk[i];
    }
    out->is_sec = is->is_sec;
    out->is_secmsk = is->is_secmsk;
    out->is_auth = is->is_auth;
    out->is_authmsk = is->is_authmsk;
    memcpy(out->is_ps, &is->is_ps, sizeof(out->is_ps));
    out->is_flags = is->is_flags;
    memcpy(out->is_flx, is->is_flx, sizeof(out->is_flx));
    out->is_rulen = is->is_rulen;
    out->is_s0[0] = is->is_s0[0];
    out->is_s0[1] = is->is_s0[1];
    const ipf_dest* d[3] = {&is->is_dif, &is->is_tifs[0], &is->is_tifs[1]};
    ipf_dest_wire* w[3] = {&out->is_dif, &out->is_tifs[0], &out->is_tifs[1]};
    for (int i = 0; i < 3; i++) {
        w[i]->fd_ptr = ipf_kaddr_out(cred, d[i]->fd_ptr);
        w[i]->fd_word = d[i]->fd_word;
        memcpy(w[i]->fd_ip6, d[i]->fd_ip6.i6, 16);
        w[i]->fd_type = d[i]->fd_type;
        w[i]->fd_name = d[i]->fd_name;
        w[i]->fd_local = d[i]->fd_local;
    }
    memcpy(out->is_group, is->is_group, sizeof(out->is_group));
    memcpy(out->is_ifname, is->is_ifname, sizeof(out->is_ifname));
}

void ipf_state_from_wire(const ipf_state_entry_wire* in, ipf_state_entry* is) {
    // Leaves every pointer null: links, rule, owner slot, interfaces and queues of the record's
    // origin have no meaning here. insert_entry later looks the interfaces up by name.
    memset(is, 0, sizeof(*is));
    for (int i = 0; i < 4; i++) {
        is->is_pkts[i] = in->is_pkts[i];
        is->is_bytes[i] = in->is_bytes[i];
        is->is_icmppkts[i] = in->is_icmppkts[i];
    }
    is->is_sti.qe_die = in->is_sti.qe_die;
    is->is_sti.qe_touched = in->is_sti.qe_touched;
    // Rule-based queues are the kernel's: an entry made from a record uses
    // the fixed ones.
    is->is_sti.qe_flags = 0;
    // States index the TCP queue array in ipf_state_setqueue, so a value out of range becomes the
    // closed state.
    for (int i = 0; i < 2; i++) {
        const uint32_t s = in->is_sti.qe_state[i];
        is->is_sti.qe_state[i] = s < IPF_TCP_NSTATES ? s : IPF_TCPS_CLOSED;
    }
    is->is_isninc[0] = in->is_isninc[0];
    is->is_isninc[1] = in->is_isninc[1];
    is->is_sumd[0] = in->is_sumd[0];
    is->is_sumd[1] = in->is_sumd[1];
    memcpy(is->is_src.bytes, in->is_src, 16);
    memcpy(is->is_dst.bytes, in->is_dst, 16);
    is->is_pass = in->is_pass;
    is->is_p = in->is_p;
    is->is_v = in->is_v;
    is->is_family = in->is_family;
    // The bucket number depends on the size and seeds of the sender's table; insertion computes
    // the local one.
    is->is_hv = 0;
    is->is_tag = in->is_tag;
    for (int i = 0; i < 2; i++) {
        is->is_opt[i] = in->is_opt[i];
        is->is_optmsk[i] = in->is_optmsk[i];
    }
    is->is_sec = in->is_sec;
    is->is_secmsk = in->is_secmsk;
    is->is_auth = in->is_auth;
    is->is_authmsk = in->is_authmsk;
    memcpy(&is->is_ps, in->is_ps, sizeof(is->is_ps));
    is->is_flags = in->is_flags;
    memcpy(is->is_flx, in->is_flx, sizeof(is->is_flx));
    is->is_rulen = in->is_rulen;
    is->is_s0[0] = in->is_s0[0];
    is->is_s0[1] = in->is_s0[1];
    ipf_dest* d[3] = {&is->is_dif, &is->is_tifs[0], &is->is_tifs[1]};
    const ipf_dest_wire* w[3] = {&in->is_dif, &in->is_tifs[0], &in->is_tifs[1]};
    for (int i = 0; i < 3; i++) {
        d[i]->fd_ptr = nullptr;
        d[i]->fd_word = w[i]->fd_word;
        memcpy(d[i]->fd_ip6.i6, w[i]->fd_ip6, 16);
        d[i]->fd_type = w[i]->fd_type;
        d[i]->fd_name = w[i]->fd_name;
        d[i]->fd_local = w[i]->fd_local;
    }
    // copy_name stops before the last byte and sets it to zero, so a group that fills its whole
    // field still ends up terminated.
    copy_name(is->is_group, in->is_group, FR_GROUPLEN);
    for (int i = 0; i < 4; i++) {
        char name[LIFNAMSIZ + 1];
        memcpy(name, in->is_ifname[i], LIFNAMSIZ);
        name[LIFNAMSIZ] = '\0';
        copy_name(is->is_ifname[i], name, LIFNAMSIZ);
    }
}

// ---- what the synchronisation asks of the table

ipf_state_entry* ipf_state_sync_make(ipf_main_soft* softc, const uint8_t* rec, ipf_rule* fr) {
    // The result is complete but in no table: the caller has to pass it to ipf_state_insert. Null
    // means no memory was available.
    auto* is = static_cast<ipf_state_entry*>(st_alloc(sizeof(ipf_state_entry)));
    if (is == nullptr) return nullptr;
    ipf_state_entry_wire w;
    // Copied into a local record because rec is a byte pointer that need not be aligned for the
    // structure. It must hold at least that many bytes.
    memcpy(&w, rec, sizeof(w));
    ipf_state_from_wire(&w, is);
    // Destinations are found again by name, within the rule's own names; a
    // node the peer chose from a destination list is not ours to claim.
    ipf_dest* d[3] = {&is->is_dif, &is->is_tifs[0], &is->is_tifs[1]};
    for (ipf_dest* fd : d) {
        // fd_name is an offset into the rule's names, so it is checked against their length;
        // without a rule no name can be valid. A negative value then skips the search below.
        if (fr == nullptr || fd->fd_name < 0 || fd->fd_name >= fr->fr_namelen) fd->fd_name = -1;
        if (fd->fd_type == FRD_DSTLIST) {
            memset(fd, 0, sizeof(*fd));
            fd->fd_name = -1;
            continue;
        }
        if (fd->fd_name >= 0) (void)ipf_resolvedest(softc, fr->fr_names, fd, is->is_v);
    }
    is->is_rule = fr;
    if (fr != nullptr) is->is_sti.qe_flags |= QE_RULEREF;  // the writer counted it
    // This single reference is the one the table will own after insertion.
    is->is_ref = 1;
    ipf_mutex_init(&is->is_lock);
    return is;
}

int ipf_state_sync_export(const ipf_state_entry* is, uint8_t* rec) {
    if (is == nullptr) return -1;
    ipf_state_entry_wire w;
    ipf_state_to_wire(is, &w, nullptr);
    memcpy(rec, &w, sizeof(w));
    return 0;
}

void ipf_state_sync_setlink(ipf_state_entry* is, ipf_sync_list* sl) { is->is_sync = sl; }

// With set false the entry's TCP state goes into the body, with set true the body's into the
// entry. Any other protocol is refused with -1, since the fields used here are TCP's.
int ipf_state_sync_tcp(ipf_state_entry* is, ipf_sync_updbody* body, bool set) {
    if (is->is_p != P_TCP) return -1;
    ipf_tcp_side* s[2] = {&tcpinfo(is).ts_data[0], &tcpinfo(is).ts_data[1]};
    ipf_sync_tcpside* b[2] = {&body->sup_tcp0, &body->sup_tcp1};
    if (!set) {
        body->sup_age = is->is_sti.qe_die;
        for (int i = 0; i < 2; i++) {
            b[i]->sut_end = s[i]->td_end;
            b[i]->sut_maxend = s[i]->td_maxend;
            b[i]->sut_maxwin = s[i]->td_maxwin;
            body->sup_state[i] = is->is_sti.qe_state[i];
        }
        return 0;
    }
    mutex_enter(&is->is_lock);
    for (int i = 0; i < 2; i++) {
        s[i]->td_end = b[i]->sut_end;
        s[i]->td_maxend = b[i]->sut_maxend;
        // Takes the same care as when an entry is created: a window of zero becomes 1, and a state
        // out of range becomes closed before it can serve as a queue index.
        s[i]->td_maxwin = b[i]->sut_maxwin != 0 ? b[i]->sut_maxwin : 1;
        is->is_sti.qe_state[i] = body->sup_state[i] < IPF_TCP_NSTATES ? body->sup_state[i] : IPF_TCPS_CLOSED;
    }
    ipf_tcp_sync_scale(is);
    mutex_exit(&is->is_lock);
    return 0;
}
