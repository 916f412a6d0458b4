// TCP reassembly: out-of-order data waits in entries kept in sequence
// order, adjacent and overlapping pieces merged so that the queue is as
// long as the number of gaps, until the data at rcv_nxt arrives and the
// leading entry goes to the socket.  The same entries, most recently
// changed first, are what output reports as SACK blocks.

#include "netinet/tcp_reass.h"

#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "net/route.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "sys/ilist.h"
#include "sys/socket.h"
#include "sys/mbuf.h"
#include "sys/pool.h"
#include "sys/socketvar.h"
#include "sys/spl.h"

extern "C" {
struct pool tcpipqent_pool;
}

namespace {

using reass_queue = itailq<&tcp_reass_entry::reass_link>;
using time_queue = itailq<&tcp_reass_entry::time_link>;

reass_queue rq(struct tcpcb* tp) { return reass_queue(tp->reass_queue); }
time_queue tq(struct tcpcb* tp) { return time_queue(tp->time_queue); }

void clear_busy(struct tcpcb* tp) {
    splnet_scope s;
    tp->flags &= ~TCPF_REASS_BUSY;
}

struct mbuf* last_of(struct mbuf* m) {
    while (m->m_next != nullptr) m = m->m_next;
    return m;
}

// Data being assembled: a chain and an mbuf of it from which the end is
// found.  The hint is never an mbuf that a merge may free.
struct piece {
    struct mbuf* head;
    struct mbuf* last;

    // n goes behind the data (n's mbufs may be compressed into ours).
    void append(struct mbuf* n) {
        if (n == nullptr) return;
        if (head == nullptr) {
            head = last = n;
            return;
        }
        m_cat(last, n);
        last = last_of(last);
    }
    // n goes in front; linked, not compressed, so our hint stays valid.
    void prepend(struct mbuf* n) {
        if (n == nullptr) return;
        if (head == nullptr) {
            head = last = n;
            return;
        }
        last_of(n)->m_next = head;
        head = n;
    }
};

// Takes e off both queues; the first entry so freed is kept for reuse.
void unlink(struct tcpcb* tp, struct tcp_reass_entry* e, struct tcp_reass_entry** spare) {
    rq(tp).remove(e);
    tq(tp).remove(e);
    tp->reass_queue_len--;
    if (*spare == nullptr)
        *spare = e;
    else
        tcpipqent_free(e);
}

void to_time_head(struct tcpcb* tp, struct tcp_reass_entry* e) {
    time_queue t = tq(tp);
    if (t.first() == e) return;
    t.remove(e);
    t.insert_head(e);
}

struct socket* socket_of(struct tcpcb* tp) {
    if (tp->inpcb != nullptr) return tp->inpcb->head.socket;
    return tp->in6pcb->head.socket;
}

}  // namespace

extern "C" {

void tcpipqent_init(void) {
    pool_init(&tcpipqent_pool, sizeof(struct tcp_reass_entry), 0, 0, 0, "tcpipqepl", nullptr, SPL_VM);
}

// The entry comes on no queue: the pool keeps its own links in free items.
struct tcp_reass_entry* tcpipqent_alloc(void) {
    struct tcp_reass_entry* e;
    {
        splnet_scope s;
        e = static_cast<struct tcp_reass_entry*>(pool_get(&tcpipqent_pool, PR_NONBLOCK));
    }
    if (e != nullptr) {
        reass_queue::init_entry(e);
        time_queue::init_entry(e);
    }
    return e;
}

void tcpipqent_free(struct tcp_reass_entry* e) {
    splnet_scope s;
    pool_put(&tcpipqent_pool, e);
}

int tcp_reass_lock_try(struct tcpcb* tp) {
    splnet_scope s;
    if (tp->flags & TCPF_REASS_BUSY) return 0;
    tp->flags |= TCPF_REASS_BUSY;
    return 1;
}

int tcp_reass(struct tcpcb* tp, struct tcphdr* th, struct mbuf* m, int* tlen) {
    struct socket* so = socket_of(tp);
    reass_queue q = rq(tp);
    time_queue t = tq(tp);

    if (th != nullptr) {
        tcp_seq seq = th->th_seq;
        uint32_t len = static_cast<uint32_t>(*tlen);
        uint32_t flags = th->th_flags;
        uint32_t oobytes = len, dupbytes = 0;
        struct tcp_reass_entry* spare = nullptr;
        struct tcp_reass_entry* prev = nullptr;
        piece data = {m, m};

        struct tcp_reass_entry* last = q.last();
        struct tcp_reass_entry* first = q.first();
        if (last != nullptr && last->seg_seq + last->seg_len == seq) {
            // The usual case while a gap waits: the tail grows.
            piece p = {last->seg_mbuf, last->seg_mbuf_last};
            p.append(m);
            last->seg_mbuf = p.head;
            last->seg_mbuf_last = p.last;
            last->seg_len += len;
            last->seg_flags |= flags;
            to_time_head(tp, last);
            goto present;
        }
        if (last != nullptr && SEQ_GT(seq, last->seg_seq + last->seg_len)) {
            prev = last;
            goto insert;
        }
        if (first == nullptr) goto insert;
        if (seq + len == first->seg_seq) {
            piece p = {first->seg_mbuf, first->seg_mbuf_last};
            p.prepend(m);
            first->seg_mbuf = p.head;
            first->seg_mbuf_last = p.last;
            first->seg_seq = seq;
            first->seg_len += len;
            first->seg_flags |= flags;
            to_time_head(tp, first);
            goto present;
        }

        for (struct tcp_reass_entry* e : q.safe()) {
            const tcp_seq qend = e->seg_seq + e->seg_len;
            const tcp_seq end = seq + len;
            if (qend == seq) {
                // e directly precedes the data: it takes e's place.
                piece p = {e->seg_mbuf, e->seg_mbuf_last};
                p.append(data.head);
                data = p;
                seq = e->seg_seq;
                len += e->seg_len;
                flags |= e->seg_flags;
                unlink(tp, e, &spare);
                continue;
            }
            if (SEQ_LT(qend, seq)) {
                prev = e;
                continue;
            }
            if (SEQ_GT(e->seg_seq, end)) break;
            if (SEQ_LEQ(e->seg_seq, seq)) {
                if (SEQ_GEQ(qend, end)) {
                    // Nothing new: the peer is told so with a D-SACK block.
                    tcp_statinc(TCP_STAT_RCVDUPPACK);
                    tcp_statadd(TCP_STAT_RCVDUPBYTE, len);
                    tcp_new_dsack(tp, seq, len);
                    m_freem(data.head);
                    if (spare != nullptr) tcpipqent_free(spare);
                    goto out;
                }
                if (e->seg_seq == seq) {
                    dupbytes += e->seg_len;
                    m_freem(e->seg_mbuf);
                    unlink(tp, e, &spare);
                    continue;
                }
                const uint32_t overlap = qend - seq;
                m_adj(data.head, static_cast<int>(overlap));
                piece p = {e->seg_mbuf, e->seg_mbuf_last};
                p.append(data.head);
                data = p;
                dupbytes += overlap;
                oobytes -= overlap;
                seq = e->seg_seq;
                len = e->seg_len + len - overlap;
                unlink(tp, e, &spare);
                continue;
            }
            // e starts inside the data.
            if (SEQ_LEQ(qend, end)) {
                dupbytes += e->seg_len;
                m_freem(e->seg_mbuf);
                unlink(tp, e, &spare);
                continue;
            }
            if (e->seg_seq != end) {
                const uint32_t overlap = end - e->seg_seq;
                m_adj(data.head, -static_cast<int>(overlap));
                dupbytes += overlap;
                oobytes -= overlap;
                len -= overlap;
            }
            {
                piece p = {e->seg_mbuf, e->seg_mbuf_last};
                p.prepend(data.head);
                data = p;
            }
            len += e->seg_len;
            flags |= e->seg_flags;
            unlink(tp, e, &spare);
            break;
        }

    insert: {
        struct tcp_reass_entry* e = spare != nullptr ? spare : tcpipqent_alloc();
        if (e == nullptr) {
            tcp_statinc(TCP_STAT_RCVMEMDROP);
            m_freem(data.head);
            goto out;
        }
        tp->ooo_packets++;
        tcp_statinc(TCP_STAT_RCVOOPACK);
        tcp_statadd(TCP_STAT_RCVOOBYTE, oobytes);
        if (dupbytes != 0) {
            tcp_statinc(TCP_STAT_RCVPARTDUPPACK);
            tcp_statadd(TCP_STAT_RCVPARTDUPBYTE, dupbytes);
        }
        e->seg_mbuf = data.head;
        e->seg_mbuf_last = data.last != nullptr ? data.last : data.head;
        e->seg_seq = seq;
        e->seg_len = len;
        e->seg_flags = flags;
        if (prev != nullptr)
            q.insert_after(prev, e);
        else
            q.insert_head(e);
        tp->reass_queue_len++;
        t.insert_head(e);
    }
    }

present: {
    if (!TCPS_HAVEESTABLISHED(tp->state)) goto out;
    struct tcp_reass_entry* e = q.first();
    if (e == nullptr || e->seg_seq != tp->rcv_nxt) goto out;
    tp->rcv_nxt = e->seg_seq + e->seg_len;
    const int fin = e->seg_flags & TH_FIN;
    if (tp->in6pcb != nullptr && tp->family == AF_INET6) {
        struct rtentry* rt = in6_pcbrtentry(tp->in6pcb);
        if (rt != nullptr && (rt->rt_flags & RTF_UP) && rt->rt_ifp != nullptr) nd6_nud_hint(rt, nullptr, 0);
    }
    q.remove(e);
    t.remove(e);
    tp->reass_queue_len--;
    if (so->so_state & SS_CANTRCVMORE)
        m_freem(e->seg_mbuf);
    else
        sbappendstream(&so->so_rcv, e->seg_mbuf);
    tcpipqent_free(e);
    clear_busy(tp);
    sorwakeup(so);
    return fin;
}

out:
    clear_busy(tp);
    return 0;
}

}  // extern "C"
