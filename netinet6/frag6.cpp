// IPv6 fragment reassembly: fragments wait in one queue per (ident, src,
// dst), newest queue first, until every byte from offset 0 to the end of
// the last fragment is present; queues age on the slow timer, are bounded
// in number and in fragments held, and are emptied by the deferred drain.
//
// An overlapping fragment discards the whole datagram (RFC 5722): what
// was queued goes too, silently, since overlaps are how filters are
// evaded and no honest sender produces them.  An exact duplicate is only
// the network repeating itself: the copy alone is dropped.

#include <stdint.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/systm.h"

extern "C" {
// Rebuilds split IPv6 packets. frag6_input files each fragment by offset in its datagram's queue
// and returns IPPROTO_DONE until the queue is whole; then it joins the data behind the first
// fragment's headers, removes the fragment header and returns the next protocol. The queues in
// ip6q and the two counts are shared with the timers under frag6_lock, and the timers take
// softnet_lock before it. Whether completed, overlapped, expired, trimmed or drained, a queue is
// released by unlink_queue. frag6_init has to run first.
unsigned frag6_nfrags;
// The number of queues in ip6q, changed together with each insertion and unlinking.
unsigned frag6_nfragpackets;
kmutex_t frag6_lock;
}

namespace {

using queue_list = itailq<&frag6_queue::next, &frag6_queue::prev>;
using frag_list = itailq<&frag6_entry::down, &frag6_entry::up>;

constexpr int kMaxDatagram = IPV6_MAXPACKET;
constexpr int kPlenField = offsetof(struct ip6_hdr, ip6_plen);
constexpr int kFragOffsetField = offsetof(struct ip6_frag, ip6f_offlg);

// An empty list has tqh_last pointing at its own tqh_first, hence the self-reference.
struct {
    struct frag6_queue* tqh_first;
    struct frag6_queue** tqh_last;
} ip6q = {nullptr, &ip6q.tqh_first};

struct route_cache frag6_rt;
// Set by frag6_drainstub and acted on by the next frag6_fasttimo.
volatile bool frag6_drainwanted;

// The interface the per-interface counters go to: that of the address of
// the route to dst.
struct ifnet* dst_ifp(const struct in6_addr& dst) {
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_len = sizeof(sin6);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = dst;
    int hit;
    struct rtentry* rt = rtcache_lookup2(&frag6_rt, reinterpret_cast<struct sockaddr*>(&sin6), 1, &hit);
    // The result is null without a route or without an address on it, and the callers hand it to
    // in6_ifstat_inc as it is.
    if (rt == nullptr || rt->rt_ifa == nullptr) return nullptr;
    return rt->rt_ifa->ifa_ifp;
}

void free_entry(struct frag6_entry* af) { kmem_intr_free(af, sizeof(*af)); }

// Unlinks q and takes it out of the counts; the fragments are the caller's.
void unlink_queue(struct frag6_queue* q) {
    queue_list(ip6q).remove(q);
    frag6_nfrags -= static_cast<unsigned>(q->nfrag);
    frag6_nfragpackets--;
    kmem_intr_free(q, sizeof(*q));
}

// Drops the queue and all it holds without telling the sender.
void discard_queue(struct frag6_queue* q) {
    frag_list frags(q->frags);
    // Each fragment is counted as dropped. The arriving one that caused this is not in the list
    // and is counted and freed at dropfrag.
    while (struct frag6_entry* af = frags.remove_head()) {
        ip6_statinc(IP6_STAT_FRAGDROPPED);
        m_freem(af->m);
        free_entry(af);
    }
    unlink_queue(q);
}

void restore_addrs(struct mbuf* m, const struct frag6_queue* q) {
    struct ip6_hdr* ip6 = mtod(m, struct ip6_hdr*);
    ip6->ip6_src = q->src;
    ip6->ip6_dst = q->dst;
}

// Rewrites the next-header byte that names the header at off; the chain
// before off was walked by input already, so it leads there.
void set_prevhdr(struct mbuf* m, int off, uint8_t nxt) {
    // ip6_get_prevhdr works on contiguous headers, so it serves only if the first mbuf reaches up
    // to off.
    if (m->m_len >= off) {
        uint8_t* p = ip6_get_prevhdr(m, off);
        if (p != nullptr) *p = nxt;
        return;
    }
    int at = offsetof(struct ip6_hdr, ip6_nxt);
    uint8_t cur;
    m_copydata(m, at, 1, &cur);
    int hoff = sizeof(struct ip6_hdr);
    // Walks the chain by copying, with at on the byte that names the header at hoff. With one
    // 8-byte options header before off 48, hoff goes from 40 to 48 and at becomes 40, the first
    // byte of that header, which is then rewritten.
    while (hoff < off) {
        struct ip6_ext eh;
        m_copydata(m, hoff, sizeof(eh), &eh);
        int len;
        // Header lengths are coded three ways: fixed for a fragment header, in 4-byte units less 2
        // for AH (4 means 24 bytes), and in 8-byte units less 1 for the others (1 means 16 bytes).
        if (cur == IPPROTO_FRAGMENT)
            len = sizeof(struct ip6_frag);
        else if (cur == IPPROTO_AH)
            len = (eh.ip6e_len + 2) << 2;
        else
            len = (eh.ip6e_len + 1) << 3;
        if (hoff + len > off) break;
        at = hoff;
        cur = eh.ip6e_nxt;
        hoff += len;
    }
    m_copyback(m, at, 1, &nxt);
}

}  // namespace

extern "C" {

void frag6_init(void) {
    queue_list(ip6q).init();
    frag6_nfrags = 0;
    frag6_nfragpackets = 0;
    frag6_drainwanted = false;
    mutex_init(&frag6_lock, MUTEX_DEFAULT, SPL_VM);
}

// Takes the packet over and clears *mp; it is set again only when a packet is ready for the next
// header. IPPROTO_DONE therefore covers both a fragment kept for later and one dropped.
int frag6_input(struct mbuf** mp, int* offp, int proto) {
    struct mbuf* m = *mp;
    const int offset = *offp;
    *mp = nullptr;

    int foff;
    struct mbuf* n = m_pulldown(m, offset, sizeof(struct ip6_frag), &foff);
    // m_pulldown has freed the chain on failure, so there is nothing left to free.
    if (n == nullptr) return IPPROTO_DONE;
    const struct ip6_frag ip6f = *reinterpret_cast<struct ip6_frag*>(mtod(n, char*) + foff);
    struct ip6_hdr* ip6 = mtod(m, struct ip6_hdr*);

    // Looked up now because the counters are still needed after the packet has been queued, freed
    // or given to icmp6_error.
    struct ifnet* dstifp = dst_ifp(ip6->ip6_dst);

    const int plen = ntohs(ip6->ip6_plen);
    // A payload length of 0 gives no fragment size to work with. icmp6_error consumes m here and
    // below, so these paths do not free it.
    if (plen == 0) {
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, offset);
        in6_ifstat_inc(dstifp, IP6_IFSTAT_REASS_FAIL);
        return IPPROTO_DONE;
    }
    const int dataoff = offset + static_cast<int>(sizeof(struct ip6_frag));
    // The data bytes behind the fragment header: with offset 40 and plen 1456 this is 40 + 1456 -
    // 48 = 1448.
    const int frglen = static_cast<int>(sizeof(struct ip6_hdr)) + plen - dataoff;
    const uint16_t offlg = ntohs(ip6f.ip6f_offlg);
    const bool mff = (offlg & IP6F_MORE_FRAG) != 0;
    if (frglen < 0) {
        // Only a caller that did not trim to the payload length gets here.
        ip6_statinc(IP6_STAT_TOOSHORT);
        m_freem(m);
        return IPPROTO_DONE;
    }
    // Offsets count in 8-byte units, so after a fragment of any other length the next one could
    // not join on exactly. Only the last may have an odd size.
    if (mff && (frglen & 7) != 0) {
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, kPlenField);
        in6_ifstat_inc(dstifp, IP6_IFSTAT_REASS_FAIL);
        return IPPROTO_DONE;
    }

    ip6_statinc(IP6_STAT_FRAGMENTS);
    in6_ifstat_inc(dstifp, IP6_IFSTAT_REASS_REQD);

    // The field holds the offset in 8-byte units shifted left by three, so masking gives bytes
    // directly: 0x05a9 is offset 1448 with more fragments to follow.
    const int fragoff = offlg & IP6F_OFF_MASK;
    // A fragment that is the whole datagram needs no queue and no lock. Its fragment header stays
    // in the packet, and *offp merely points past it.
    if (fragoff == 0 && !mff) {
        ip6_statinc(IP6_STAT_REASSEMBLED);
        in6_ifstat_inc(dstifp, IP6_IFSTAT_REASS_OK);
        *mp = m;
        *offp = dataoff;
        return ip6f.ip6f_nxt;
    }

    mutex_enter(&frag6_lock);
    queue_list queues(ip6q);
    struct frag6_queue* q = nullptr;
    struct frag6_entry* af = nullptr;
    bool fresh = false;
    int unfrg;

    // A negative limit means no limit, and 0 refuses every fragment that would have to wait.
    if (ip6_maxfrags >= 0 && frag6_nfrags >= static_cast<unsigned>(ip6_maxfrags)) goto dropfrag;

    for (struct frag6_queue* it : queues) {
        if (it->ident == ip6f.ip6f_ident && IN6_ARE_ADDR_EQUAL(&it->src, &ip6->ip6_src) &&
            IN6_ARE_ADDR_EQUAL(&it->dst, &ip6->ip6_dst)) {
            q = it;
            break;
        }
    }
    if (q == nullptr) {
        if (ip6_maxfragpackets >= 0 && frag6_nfragpackets >= static_cast<unsigned>(ip6_maxfragpackets))
            goto dropfrag;
        q = static_cast<struct frag6_queue*>(kmem_intr_zalloc(sizeof(*q), KM_NONBLOCK));
        if (q == nullptr) goto dropfrag;
        frag_list(q->frags).init();
        q->ident = ip6f.ip6f_ident;
        q->ttl = IPV6_FRAGTTL;
        q->src = ip6->ip6_src;
        q->dst = ip6->ip6_dst;
        // -1 marks the length of the headers before the fragment header as unknown until the
        // fragment at offset 0 is queued.
        q->unfrglen = -1;
        // Inserted at the head, which leaves the oldest queue last, where frag6_slowtimo trims.
        queues.insert_head(q);
        frag6_nfragpackets++;
        fresh = true;
    }

    // The first fragment's headers count only once it is queued, so a
    // dropped duplicate cannot change them.
    unfrg = fragoff == 0 ? offset - static_cast<int>(sizeof(struct ip6_hdr)) : q->unfrglen;
    // The rebuilt payload must fit the 16-bit length: offset 65528 with 8 bytes ends at 65536, one
    // over 65535. Unknown headers count as 0 for now, and the loop below repeats the check once
    // their length is known.
    if ((unfrg >= 0 ? unfrg : 0) + fragoff + frglen > kMaxDatagram) {
        mutex_exit(&frag6_lock);
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, offset + kFragOffsetField);
        return IPPROTO_DONE;
    }

    if (fragoff == 0) {
        // Fragments that came before the first one were checked without its extension headers, so
        // those that no longer fit go now, with an error to the sender. The safe iteration allows
        // removal on the way.
        for (struct frag6_entry* held : frag_list(q->frags).safe()) {
            if (unfrg + held->off + held->frglen <= kMaxDatagram) continue;
            frag_list(q->frags).remove(held);
            restore_addrs(held->m, q);
            // The pointer is the place of the offset field in the held packet; entry offsets point
            // past the fragment header, so its size is taken off again.
            icmp6_error(held->m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER,
                        held->offset - static_cast<int>(sizeof(struct ip6_frag)) + kFragOffsetField);
            free_entry(held);
        }
    }

    af = static_cast<struct frag6_entry*>(kmem_intr_zalloc(sizeof(*af), KM_NONBLOCK));
    if (af == nullptr) goto dropfrag;
    af->m = m;
    af->offset = dataoff;
    af->frglen = frglen;
    af->off = fragoff;
    af->mff = mff ? 1 : 0;

    {
        frag_list frags(q->frags);
        // An existing queue may be empty too, for instance after the loop above removed what it
        // held.
        if (fresh || frags.empty()) {
            frags.insert_tail(af);
        } else {
            struct frag6_entry* next = nullptr;
            for (struct frag6_entry* it : frags) {
                // next is the first entry that starts later, so prev starts at or before the new
                // one. As the list is sorted and free of overlaps, these two neighbours are all
                // that need checking.
                if (it->off > af->off) {
                    next = it;
                    break;
                }
            }
            struct frag6_entry* prev = next != nullptr ? frags.prev(next) : frags.last();
            // An exact copy is the network's doing: only the copy goes.
            if (prev != nullptr && prev->off == af->off && prev->frglen == af->frglen && prev->mff == af->mff) {
                free_entry(af);
                goto dropfrag;
            }
            // Ends are exclusive: after a fragment covering 0 to 1448, one at 1448 fits, while one
            // at 1440 overlaps and costs the whole queue.
            if ((prev != nullptr && prev->off + prev->frglen > af->off) ||
                (next != nullptr && af->off + af->frglen > next->off)) {
                free_entry(af);
                discard_queue(q);
                goto dropfrag;
            }
            if (next != nullptr)
                frag_list::insert_before(next, af);
            else
                frags.insert_tail(af);
        }
    }
    q->nfrag++;
    frag6_nfrags++;
    if (fragoff == 0) {
        q->unfrglen = unfrg;
        q->nxt = ip6f.ip6f_nxt;
    }

    {
        int next = 0;
        bool whole = false;
        for (struct frag6_entry* it : frag_list(q->frags)) {
            // next is the offset expected from an unbroken run: with 0 to 1448 held, an entry at
            // 2896 shows a gap. The datagram is whole only if the run reaches the last fragment
            // and nothing lies behind it.
            if (it->off != next) break;
            next += it->frglen;
            if (it->mff == 0) {
                whole = frag_list::next(it) == nullptr;
                break;
            }
        }
        if (!whole) {
            mutex_exit(&frag6_lock);
            return IPPROTO_DONE;
        }
    }

    {
        frag_list frags(q->frags);
        struct frag6_entry* first = frags.remove_head();
        struct mbuf* const m0 = first->m;
        const int hdroff = first->offset - static_cast<int>(sizeof(struct ip6_frag));
        int total = first->frglen;
        free_entry(first);
        while (struct frag6_entry* it = frags.remove_head()) {
            // The first fragment keeps its headers; each later one is cut up to and including its
            // fragment header, leaving data only.
            m_adj(it->m, it->offset);
            total += it->frglen;
            m_cat(m0, it->m);
            free_entry(it);
        }

        ip6 = mtod(m0, struct ip6_hdr*);
        // The header's length still described the first fragment alone. The checks above keep this
        // sum within 16 bits.
        ip6->ip6_plen = htons(static_cast<uint16_t>(hdroff - static_cast<int>(sizeof(struct ip6_hdr)) + total));
        ip6->ip6_src = q->src;
        ip6->ip6_dst = q->dst;
        const uint8_t nxt = q->nxt;

        // If the fragment header lies in the first mbuf, the headers before it slide up 8 bytes
        // over it. The two ranges overlap, so this has to be memmove. Otherwise the chain is split
        // there, trimmed and joined again.
        if (m0->m_len >= hdroff + static_cast<int>(sizeof(struct ip6_frag))) {
            memmove(mtod(m0, char*) + sizeof(struct ip6_frag), mtod(m0, char*), static_cast<size_t>(hdroff));
            m0->m_data += sizeof(struct ip6_frag);
            m0->m_len -= sizeof(struct ip6_frag);
        } else {
            struct mbuf* t = m_split(m0, hdroff, MBUF_NOWAIT);
            if (t == nullptr) {
                unlink_queue(q);
                // The arriving packet is by now part of the m0 chain, so dropfrag must free the
                // chain from its head. The entries are gone already, and only the queue had to be
                // unlinked.
                m = m0;
                q = nullptr;
                goto dropfrag;
            }
            m_adj(t, sizeof(struct ip6_frag));
            m_cat(m0, t);
        }
        // The header before the gap still names the fragment header, so it has to name the one
        // that followed it.
        set_prevhdr(m0, hdroff, nxt);

        unlink_queue(q);
        int len = 0;
        // Joining the mbufs does not keep the packet length up to date, so it is summed afresh.
        for (struct mbuf* t = m0; t != nullptr; t = t->m_next) len += t->m_len;
        m0->m_pkthdr.pktlen = len;
        ip6_statinc(IP6_STAT_REASSEMBLED);
        in6_ifstat_inc(dstifp, IP6_IFSTAT_REASS_OK);
        mutex_exit(&frag6_lock);
        *mp = m0;
        *offp = hdroff;
        return nxt;
    }

dropfrag:
    // Reached only with frag6_lock held and with m still owned here.
    mutex_exit(&frag6_lock);
    in6_ifstat_inc(dstifp, IP6_IFSTAT_REASS_FAIL);
    ip6_statinc(IP6_STAT_FRAGDROPPED);
    m_freem(m);
    return IPPROTO_DONE;
}

int ip6_reass_packet(struct mbuf** mp, int offset) {
    int off = offset;
    const int nxt = frag6_input(mp, &off, IPPROTO_FRAGMENT);
    // The error also covers a fragment that was queued and is waiting for others, so it does not
    // mean the packet was bad.
    if (nxt == IPPROTO_DONE) {
        *mp = nullptr;
        return EINVAL;
    }
    return 0;
}

void frag6_freef(struct frag6_queue* q) {
    KASSERT(mutex_owned(&frag6_lock));
    frag_list frags(q->frags);
    while (struct frag6_entry* af = frags.remove_head()) {
        // Only the first fragment carries the start of the original packet, so it alone earns a
        // time-exceeded error, which consumes the mbuf; the others are freed.
        if (af->off == 0) {
            restore_addrs(af->m, q);
            icmp6_error(af->m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_REASSEMBLY, 0);
        } else {
            m_freem(af->m);
        }
        free_entry(af);
    }
    unlink_queue(q);
}

void frag6_slowtimo(void) {
    mutex_enter(softnet_lock);
    mutex_enter(&frag6_lock);
    queue_list queues(ip6q);
    // frag6_freef frees the queue under the loop, hence the safe iteration.
    for (struct frag6_queue* q : queues.safe()) {
        if (--q->ttl == 0) {
            ip6_statinc(IP6_STAT_FRAGTIMEOUT);
            frag6_freef(q);
        }
    }
    // A negative limit reads as huge, so it never trims.
    while (frag6_nfragpackets > static_cast<unsigned>(ip6_maxfragpackets) && !queues.empty()) {
        ip6_statinc(IP6_STAT_FRAGOVERFLOW);
        frag6_freef(queues.last());
    }
    mutex_exit(&frag6_lock);
    mutex_exit(softnet_lock);
}

// Leaves only a note and takes no lock; the draining itself waits for the fast timer, which can
// take softnet_lock.
void frag6_drainstub(void) { frag6_drainwanted = true; }

void frag6_fasttimo(void) {
    mutex_enter(softnet_lock);
    if (frag6_drainwanted) {
        frag6_drain();
        frag6_drainwanted = false;
    }
    mutex_exit(softnet_lock);
}

void frag6_drain(void) {
    // Gives up instead of waiting if the lock is taken.
    if (!mutex_tryenter(&frag6_lock)) return;
    queue_list queues(ip6q);
    while (struct frag6_queue* q = queues.first()) {
        ip6_statinc(IP6_STAT_FRAGDROPPED);
        frag6_freef(q);
    }
    mutex_exit(&frag6_lock);
}

}  // extern "C"
