// IPv4 fragment reassembly: fragments of datagrams addressed to this host
// wait in per-datagram queues, hashed into 64 buckets, until every byte
// from offset 0 to the end of the last fragment is present.  Queues age on
// the slow timer and are pruned by a limit on their number, one on the
// fragments they hold, and by the memory-shortage drain.  Both limits hold
// at every fragment, not only at the next tick, and a fragment costs the
// same however long its queue and in whatever order its datagram comes: a
// short queue is searched from its tail (after a look at its head), a long
// one through an index of its last fragment in each 256 bytes of the
// datagram, and completeness is a byte count.

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/in_systm.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/socket.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" kmutex_t ipfr_lock;

namespace {

// A fragment of a datagram being reassembled.  While queued its header's
// total-length field holds the payload length and its fragment field the
// byte offset, both in network order.
struct ipfr_qent {
    struct {
        struct ipfr_qent* tqe_next;
        struct ipfr_qent** tqe_prev;
    } ipqe_q;
    struct ip* ipqe_ip;
    struct mbuf* ipqe_m;  // the header stripped from the data
    bool ipqe_mff;        // more fragments follow
};

// One datagram being reassembled.
struct ipfr_queue {
    struct {
        struct ipfr_queue* le_next;
        struct ipfr_queue** le_prev;
    } ipq_q;
    struct {
        struct ipfr_qent* tqh_first;
        struct ipfr_qent** tqh_last;
    } ipq_fragq;
    uint8_t ipq_ttl;
    uint8_t ipq_p;
    uint16_t ipq_id;
    struct in_addr ipq_src;
    struct in_addr ipq_dst;
    uint16_t ipq_nfrags;
    uint8_t ipq_tos;
    int ipq_len;  // payload bytes held; the queued fragments never overlap
    // From IPFR_INDEX_AT fragments on (when it could be had) until fewer
    // than half that are left: slot s holds the last fragment starting in
    // bytes [256 s, 256 s + 256), or null.
    struct ipfr_qent** ipq_index;
};

struct ipfr_bucket {
    struct ipfr_queue* lh_first;
};

using bucket_list = ilist<&ipfr_queue::ipq_q>;
using frag_list = itailq<&ipfr_qent::ipqe_q>;

constexpr int IPREASS_HASH_SIZE = 64;
constexpr int IP_MAXFRAGPACKETS_DEFAULT = 200;
// No fragment boundary may fall inside the first 68 bytes (RFC 791).
constexpr int IP_MINFRAGBOUNDARY = 68;
constexpr int CTL_NET_NODE = 4;
// A queue this long gets its index; shorter ones cost little to walk.
constexpr int IPFR_INDEX_AT = 16;
constexpr int IPFR_SLOT_SHIFT = 8;
constexpr int IPFR_SLOTS = (IP_MAXPACKET + 1) >> IPFR_SLOT_SHIFT;

struct ipfr_bucket ip_frags[IPREASS_HASH_SIZE];
pool_cache_t ipfren_cache;
int ip_nfragpackets;
int ip_nfrags;
int ip_maxfrags;
int ip_nmbclusters;
u_int fragttl_histo[IPFRAGTTL + 1];
int ip_reass_scan;

inline int frag_off(const struct ipfr_qent* e) { return ntohs(e->ipqe_ip->ip_off); }
inline int frag_len(const struct ipfr_qent* e) { return ntohs(e->ipqe_ip->ip_len); }
inline void set_frag(struct ipfr_qent* e, int off, int len) {
    e->ipqe_ip->ip_off = htons(static_cast<uint16_t>(off));
    e->ipqe_ip->ip_len = htons(static_cast<uint16_t>(len));
}

// The stored bytes of the address and the identification, read as the
// machine reads them (little-endian on every target).
inline u_int ipfr_hash(struct in_addr src, uint16_t id) {
    const uint32_t s = src.s_addr;
    return (((s & 0x0f) | ((s >> 4) & 0xf0)) ^ id) & (IPREASS_HASH_SIZE - 1);
}

void ipfr_recompute_maxfrags() {
    ip_nmbclusters = nmbclusters;
    ip_maxfrags = ip_nmbclusters / 4;
}

void ipfr_free_entry(struct ipfr_qent* e) {
    m_freem(e->ipqe_m);
    pool_cache_put(ipfren_cache, e);
}

void sysctl_ip_reass_setup() {
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet",
                       "PF_INET related settings", nullptr, 0, nullptr, 0, CTL_NET_NODE, PF_INET,
                       SYSCTL_PATH_END) != 0 ||
        sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ip",
                       "IPv4 related settings", nullptr, 0, nullptr, 0, CTL_NET_NODE, PF_INET, IPPROTO_IP,
                       SYSCTL_PATH_END) != 0 ||
        sysctl_createv(nullptr, 0, nullptr, &node, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                       "maxfragpackets", "Maximum number of fragments to retain for possible reassembly",
                       nullptr, 0, &ip_maxfragpackets, 0, CTL_NET_NODE, PF_INET, IPPROTO_IP,
                       IPCTL_MAXFRAGPACKETS, SYSCTL_PATH_END) != 0)
        kern::printf("ip_reass_init: could not create sysctl nodes\n");
}

inline int slot_of(int off) { return off >> IPFR_SLOT_SHIFT; }

// Slot s of fp's index, when it has one, forgets e (about to leave s):
// e's predecessor becomes the last of s if it starts there.
void index_leave(struct ipfr_queue* fp, struct ipfr_qent* e, int s) {
    if (fp->ipq_index == nullptr || fp->ipq_index[s] != e) return;
    struct ipfr_qent* p = frag_list(fp->ipq_fragq).prev(e);
    fp->ipq_index[s] = p != nullptr && slot_of(frag_off(p)) == s ? p : nullptr;
}

// e, linked at its place, is the last of its slot unless its successor
// starts there too.
void index_enter(struct ipfr_queue* fp, struct ipfr_qent* e) {
    if (fp->ipq_index == nullptr) return;
    const int s = slot_of(frag_off(e));
    const struct ipfr_qent* n = frag_list::next(e);
    if (n == nullptr || slot_of(frag_off(n)) != s) fp->ipq_index[s] = e;
}

// A queue reaching IPFR_INDEX_AT fragments gets its index, if memory
// allows (else it is searched as a short one); one that fragments covering
// others shrank to half that gives it back, so that idle indexes cannot
// pile up.
void index_update(struct ipfr_queue* fp) {
    if (fp->ipq_index != nullptr && fp->ipq_nfrags < IPFR_INDEX_AT / 2) {
        kern_free(fp->ipq_index);
        fp->ipq_index = nullptr;
    }
    if (fp->ipq_index != nullptr || fp->ipq_nfrags < IPFR_INDEX_AT) return;
    fp->ipq_index = static_cast<struct ipfr_qent**>(
        kern_malloc(IPFR_SLOTS * sizeof(struct ipfr_qent*), M_NONBLOCK | M_ZEROFILL));
    if (fp->ipq_index == nullptr) return;
    for (struct ipfr_qent* e : frag_list(fp->ipq_fragq)) fp->ipq_index[slot_of(frag_off(e))] = e;
}

// The last fragment of fp starting at or before off, or null.  Without an
// index in-order fragments find it at the tail, reverse-order ones learn
// at the head that there is none.  With one, the last fragment of off's
// slot (or of the nearest slot before it) is at most a slot's fragments
// away.
struct ipfr_qent* ipfr_pred(struct ipfr_queue* fp, int off) {
    frag_list fq(fp->ipq_fragq);
    struct ipfr_qent* p = fq.last();
    if (frag_off(p) <= off) return p;
    if (frag_off(fq.first()) > off) return nullptr;
    if (fp->ipq_index != nullptr) {
        int s = slot_of(off);
        // The first fragment starts at or before off: its slot is not empty.
        while (fp->ipq_index[s] == nullptr) {
            KASSERT(s > 0);
            s--;
        }
        p = fp->ipq_index[s];
    }
    while (frag_off(p) > off) p = fq.prev(p);
    return p;
}

// Trims the new fragment e (off, flen bytes, header stripped) against its
// neighbours and links it in offset order; false when what it carries is
// queued already.
bool ipfr_place(struct ipfr_queue* fp, struct ipfr_qent* e, int off, int flen) {
    frag_list fq(fp->ipq_fragq);
    struct ipfr_qent* p = ipfr_pred(fp, off);
    struct ipfr_qent* q = p != nullptr ? frag_list::next(p) : fq.first();

    // The part of the new fragment that the predecessor already holds
    // goes; a fragment it holds whole is a duplicate, and so is an empty
    // last fragment where the predecessor is an empty one already (else
    // they would pile up at one offset).
    if (p != nullptr) {
        const int i = frag_off(p) + frag_len(p) - off;
        if (i == 0 && flen == 0 && frag_len(p) == 0) return false;
        if (i > 0) {
            if (i >= flen) return false;
            m_adj(e->ipqe_m, i);
            off += i;
            flen -= i;
            set_frag(e, off, flen);
        }
    }
    // Successors the new fragment covers lose their front, or go.
    while (q != nullptr && frag_off(q) < off + flen) {
        const int i = off + flen - frag_off(q);
        if (i < frag_len(q)) {
            // Its front cut, q may start in a later slot.
            const int was = slot_of(frag_off(q));
            if (slot_of(frag_off(q) + i) != was) index_leave(fp, q, was);
            set_frag(q, frag_off(q) + i, frag_len(q) - i);
            index_enter(fp, q);
            m_adj(q->ipqe_m, i);
            fp->ipq_len -= i;
            break;
        }
        struct ipfr_qent* next = frag_list::next(q);
        index_leave(fp, q, slot_of(frag_off(q)));
        fq.remove(q);
        fp->ipq_len -= frag_len(q);
        ipfr_free_entry(q);
        fp->ipq_nfrags--;
        ip_nfrags--;
        q = next;
    }
    if (p == nullptr)
        fq.insert_head(e);
    else
        fq.insert_after(p, e);
    index_enter(fp, e);
    fp->ipq_len += flen;
    return true;
}

void ipfr_free_queue(struct ipfr_queue* fp) {
    if (fp->ipq_index != nullptr) kern_free(fp->ipq_index);
    kern_free(fp);
}

// Frees fp with its fragments.
void ip_freef(struct ipfr_queue* fp) {
    KASSERT(mutex_owned(&ipfr_lock));
    bucket_list::remove(fp);
    ip_nfrags -= fp->ipq_nfrags;
    ip_nfragpackets--;
    frag_list q(fp->ipq_fragq);
    while (struct ipfr_qent* e = q.remove_head()) ipfr_free_entry(e);
    ipfr_free_queue(fp);
}

// Ages every queue by ticks, freeing those it runs out, and returns the
// median remaining ttl of the fragments left.
u_int ip_reass_ttl_decr(u_int ticks) {
    KASSERT(mutex_owned(&ipfr_lock));
    memset(fragttl_histo, 0, sizeof fragttl_histo);
    for (auto& b : ip_frags) {
        for (struct ipfr_queue* fp : bucket_list(b).safe()) {
            if (fp->ipq_ttl > ticks) {
                fp->ipq_ttl = static_cast<uint8_t>(fp->ipq_ttl - ticks);
                fragttl_histo[fp->ipq_ttl] += fp->ipq_nfrags;
            } else {
                fp->ipq_ttl = 0;
                ip_statinc(IP_STAT_FRAGTIMEOUT);
                ip_freef(fp);
            }
        }
    }
    // The ttl at which, counting down from the youngest, half of the
    // fragments held are reached.
    const u_int nfrags = static_cast<u_int>(ip_nfrags);
    const u_int want = nfrags - nfrags / 2;
    u_int sum = 0;
    u_int median = IPFRAGTTL;
    for (int i = IPFRAGTTL; i >= 0; i--) {
        sum += fragttl_histo[i];
        median = static_cast<u_int>(i);
        if (sum >= want) break;
    }
    return nfrags == 0 ? IPFRAGTTL : median;
}

}  // namespace

extern "C" {

int ip_maxfragpackets = IP_MAXFRAGPACKETS_DEFAULT;
// Over the queues, at the network interrupt level (a spin mutex).
kmutex_t ipfr_lock;

void ip_reass_init(void) {
    ipfren_cache = pool_cache_init(sizeof(struct ipfr_qent), 0, 0, 0, "ipfrenpl", nullptr, SPL_VM, nullptr,
                                   nullptr, nullptr);
    mutex_init(&ipfr_lock, MUTEX_DEFAULT, SPL_VM);
    for (auto& b : ip_frags) bucket_list(b).init();
    ip_nfragpackets = 0;
    ip_nfrags = 0;
    ip_reass_scan = 0;
    ip_maxfragpackets = IP_MAXFRAGPACKETS_DEFAULT;
    ipfr_recompute_maxfrags();
    sysctl_ip_reass_setup();
}

int ip_reass_packet(struct mbuf** mp, struct ip* ip) {
    struct mbuf* m = *mp;
    const int hlen = ip->ip_hl << 2;
    const int len = ntohs(ip->ip_len);
    const uint16_t ip_off = ntohs(ip->ip_off);
    int off = (ip_off & IP_OFFMASK) << 3;
    const bool mff = (ip_off & IP_MF) != 0;
    int flen = len - hlen;

    // Nor may a fragment end past the largest datagram: no datagram holds
    // it, and the queue's 16-bit offsets would wrap while it is trimmed.
    if ((off == 0 && len < IP_MINFRAGBOUNDARY) || (off != 0 && off + hlen < IP_MINFRAGBOUNDARY) || flen < 0 ||
        (mff && (flen == 0 || (flen & 7) != 0)) || off + flen > IP_MAXPACKET) {
        ip_statinc(IP_STAT_BADFRAGS);
        return EINVAL;
    }
    ip->ip_len = htons(static_cast<uint16_t>(flen));
    ip->ip_off = htons(static_cast<uint16_t>(off));

    mutex_enter(&ipfr_lock);
    // At the fragment limit the older half goes now, as the slow timer
    // would at its next tick: a flood cannot pile up fragments until then,
    // nor hold the limit against everyone else.
    if (nmbclusters != ip_nmbclusters) ipfr_recompute_maxfrags();
    if (ip_nfrags >= ip_maxfrags) (void)ip_reass_ttl_decr(ip_reass_ttl_decr(0));
    const u_int hash = ipfr_hash(ip->ip_src, ip->ip_id);
    struct ipfr_queue* fp = nullptr;
    for (struct ipfr_queue* q : bucket_list(ip_frags[hash])) {
        if (q->ipq_id == ip->ip_id && q->ipq_src.s_addr == ip->ip_src.s_addr &&
            q->ipq_dst.s_addr == ip->ip_dst.s_addr && q->ipq_p == ip->ip_p) {
            fp = q;
            break;
        }
    }
    if (fp != nullptr && fp->ipq_tos != ip->ip_tos) {
        ip_statinc(IP_STAT_BADFRAGS);
        mutex_exit(&ipfr_lock);
        return EINVAL;
    }

    ip_statinc(IP_STAT_FRAGMENTS);
    auto* ipqe = static_cast<struct ipfr_qent*>(pool_cache_get(ipfren_cache, PR_NONBLOCK));
    if (ipqe == nullptr) {
        ip_statinc(IP_STAT_RCVMEMDROP);
        mutex_exit(&ipfr_lock);
        return ENOMEM;
    }
    memset(ipqe, 0, sizeof *ipqe);
    ipqe->ipqe_ip = ip;
    ipqe->ipqe_m = m;
    ipqe->ipqe_mff = mff;
    m->m_data += hlen;
    m->m_len -= hlen;
    ip_nfrags++;
    if (ip_nfrags > ip_maxfrags) goto dropfrag;

    if (fp == nullptr) {
        if (ip_maxfragpackets >= 0 && ip_nfragpackets >= ip_maxfragpackets) goto dropfrag;
        fp = static_cast<struct ipfr_queue*>(kern_malloc(sizeof *fp, M_NONBLOCK | M_ZEROFILL));
        if (fp == nullptr) goto dropfrag;
        fp->ipq_ttl = IPFRAGTTL;
        fp->ipq_nfrags = 1;
        fp->ipq_len = flen;
        fp->ipq_p = ip->ip_p;
        fp->ipq_id = ip->ip_id;
        fp->ipq_tos = ip->ip_tos;
        fp->ipq_src = ip->ip_src;
        fp->ipq_dst = ip->ip_dst;
        frag_list(fp->ipq_fragq).init();
        bucket_list(ip_frags[hash]).insert_head(fp);
        ip_nfragpackets++;
        frag_list(fp->ipq_fragq).insert_head(ipqe);
        mutex_exit(&ipfr_lock);
        *mp = nullptr;
        return 0;
    }

    {
        frag_list fq(fp->ipq_fragq);
        fp->ipq_nfrags++;
        if (!ipfr_place(fp, ipqe, off, flen)) {
            fp->ipq_nfrags--;
            goto dropfrag;
        }
        index_update(fp);
        // Sorted and without overlaps, the queue is whole when its bytes
        // run from 0 to the end of a last fragment.
        const struct ipfr_qent* tail = fq.last();
        const int next = frag_off(tail) + frag_len(tail);
        if (frag_off(fq.first()) != 0 || fp->ipq_len != next || tail->ipqe_mff) {
            mutex_exit(&ipfr_lock);
            *mp = nullptr;
            return 0;
        }

        // Every byte is there.
        struct ipfr_qent* first = fq.first();
        struct ip* dip = first->ipqe_ip;
        const int dhlen = dip->ip_hl << 2;
        if (dhlen + next > IP_MAXPACKET) {
            ip_statinc(IP_STAT_TOOLONG);
            ip_freef(fp);
            mutex_exit(&ipfr_lock);
            *mp = nullptr;
            return 0;
        }
        bucket_list::remove(fp);
        ip_nfrags -= fp->ipq_nfrags;
        ip_nfragpackets--;
        mutex_exit(&ipfr_lock);

        fq.remove(first);
        m = first->ipqe_m;
        pool_cache_put(ipfren_cache, first);
        // Each fragment joins at the chain's last mbuf: a walk from the
        // head per fragment would make a long queue quadratic.
        struct mbuf* t = m;
        while (struct ipfr_qent* e = fq.remove_head()) {
            while (t->m_next != nullptr) t = t->m_next;
            m_cat(t, e->ipqe_m);
            pool_cache_put(ipfren_cache, e);
        }
        dip->ip_len = htons(static_cast<uint16_t>(dhlen + next));
        dip->ip_src = fp->ipq_src;
        dip->ip_dst = fp->ipq_dst;
        ipfr_free_queue(fp);

        m->m_data -= dhlen;
        m->m_len += dhlen;
        int plen = 0;
        for (struct mbuf* t = m; t != nullptr; t = t->m_next) plen += t->m_len;
        m->m_pkthdr.pktlen = plen;
        m->m_pkthdr.csum_flags = 0;
        *mp = m;
        ip_statinc(IP_STAT_REASSEMBLED);
        return 0;
    }

dropfrag:
    ip_nfrags--;
    ip_statinc(IP_STAT_FRAGDROPPED);
    mutex_exit(&ipfr_lock);
    pool_cache_put(ipfren_cache, ipqe);
    m_freem(m);
    *mp = nullptr;
    return 0;
}

void ip_reass_slowtimo(void) {
    mutex_enter(&ipfr_lock);
    const u_int median = ip_reass_ttl_decr(1);
    if (nmbclusters != ip_nmbclusters) ipfr_recompute_maxfrags();
    if (ip_nfrags > ip_maxfrags) (void)ip_reass_ttl_decr(median);
    if (ip_maxfragpackets >= 0 && ip_nfragpackets > ip_maxfragpackets) {
        for (int n = 0; n < IPREASS_HASH_SIZE && ip_nfragpackets > ip_maxfragpackets; n++) {
            for (struct ipfr_queue* fp : bucket_list(ip_frags[ip_reass_scan]).safe()) ip_freef(fp);
            ip_reass_scan = (ip_reass_scan + 1) % IPREASS_HASH_SIZE;
        }
    }
    mutex_exit(&ipfr_lock);
}

void ip_reass_drain(void) {
    // The drain may run while the lock is held; then it does nothing.
    if (mutex_tryenter(&ipfr_lock)) {
        (void)ip_reass_ttl_decr(ip_reass_ttl_decr(0));
        mutex_exit(&ipfr_lock);
    }
}

}  // extern "C"
