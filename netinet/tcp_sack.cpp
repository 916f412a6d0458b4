// The sending side's SACK scoreboard (RFC 2018): holes of sent data the
// peer lacks below data it holds, kept from its SACK options, trimmed by
// the cumulative acknowledgement and read by output in fast recovery; and
// the receiving side's D-SACK block (RFC 2883).

#include "netinet/tcp_sack.h"

#include "lib/libkern/libkern.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "sys/endian.h"
#include "sys/ilist.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/systm.h"

extern "C" {

struct pool sackhole_pool;

int tcp_sack_tp_maxholes = 32;
int tcp_sack_globalmaxholes = 1024;
int tcp_sack_globalholes = 0;

}  // extern "C"

namespace {

// An option can carry no more than four blocks in 40 bytes of options.
constexpr int kMaxBlocks = 4;

using hole_queue = itailq<&sack_hole::sh_link>;

hole_queue holes(struct tcpcb* tp) { return hole_queue(tp->sack_holes); }

struct block {
    tcp_seq left, right;
};

}  // namespace

extern "C" {

void tcp_sack_init(void) {
    pool_init(&sackhole_pool, sizeof(struct sack_hole), 0, 0, 0, "sackholepl", nullptr, SPL_SOFTNET);
}

struct sack_hole* sack_inserthole(struct tcpcb* tp, tcp_seq start, tcp_seq end, struct sack_hole* after) {
    if (tp->numholes >= tcp_sack_tp_maxholes || tcp_sack_globalholes >= tcp_sack_globalmaxholes)
        return nullptr;
    auto* h = static_cast<struct sack_hole*>(pool_get(&sackhole_pool, PR_NONBLOCK));
    if (h == nullptr) return nullptr;
    tcp_sack_globalholes++;
    tp->numholes++;
    h->sh_start = start;
    h->sh_end = end;
    h->sh_rxmit = start;
    hole_queue q = holes(tp);
    q.new_entry(h);
    if (after != nullptr)
        q.insert_after(after, h);
    else
        q.insert_tail(h);
    return h;
}

struct sack_hole* sack_removehole(struct tcpcb* tp, struct sack_hole* hole) {
    hole_queue q = holes(tp);
    struct sack_hole* next = q.next(hole);
    tp->numholes--;
    tcp_sack_globalholes--;
    q.remove(hole);
    pool_put(&sackhole_pool, hole);
    return next;
}

void tcp_sack_option(struct tcpcb* tp, const struct tcphdr* th, const uint8_t* cp, int optlen) {
    if ((tp->flags & TCPF_SACK_ON) == 0 || (th->th_flags & TH_ACK) == 0) return;
    if (optlen % 8 != 2 || optlen < 10) return;
    if (tcp_sack_tp_maxholes == 0 || tcp_sack_globalmaxholes == 0) return;
    const tcp_seq ack = th->th_ack;
    if (SEQ_LT(ack, tp->snd_una) || SEQ_GT(ack, tp->snd_max)) return;

    block blocks[kMaxBlocks];
    int n = 0;
    const int given = optlen / 8 < kMaxBlocks ? optlen / 8 : kMaxBlocks;
    for (int i = 0; i < given; i++) {
        block b = {be32dec(cp + 2 + 8 * i), be32dec(cp + 2 + 8 * i + 4)};
        if (SEQ_LEQ(b.right, ack) || SEQ_GT(b.right, tp->snd_max) || SEQ_LEQ(b.right, b.left)) continue;
        // What lies below the acknowledgement is held anyway.  Clamped,
        // every edge lies within [ack, snd_max], where comparisons modulo
        // 2^32 agree with one another; a left edge nearly 2^31 below
        // would otherwise seem to lie beyond the scoreboard's right end.
        if (SEQ_LT(b.left, ack)) b.left = ack;
        int j = n++;
        for (; j > 0 && SEQ_LT(b.left, blocks[j - 1].left); j--) blocks[j] = blocks[j - 1];
        blocks[j] = b;
    }

    hole_queue q = holes(tp);
    // What the peer told of before: a block beyond it, or one covering
    // some of a hole, tells of data newly held (a duplicate ACK by SACK).
    // Blocks told again after a timeout emptied the scoreboard are old.
    const bool told = SEQ_GT(tp->rcv_lastsack, ack) && SEQ_LEQ(tp->rcv_lastsack, tp->snd_max);
    const tcp_seq known = q.empty() && !told ? ack : tp->rcv_lastsack;
    struct sack_hole* cur = q.first();
    for (int i = 0; i < n; i++) {
        const tcp_seq left = blocks[i].left, right = blocks[i].right;
        if (SEQ_GEQ(right, tp->snd_fack)) tp->snd_fack = right;
        if (SEQ_GT(right, known)) tp->sack_rcv_flags |= TCPSACK_NEWLY_SACKED;
        if (q.empty()) {
            // A block reaching back to the acknowledgement leaves no gap
            // before it; a hole there would end before it starts.
            if (SEQ_GT(left, ack) && sack_inserthole(tp, ack, left, nullptr) == nullptr) return;
            tp->rcv_lastsack = right;
            continue;
        }
        while (cur != nullptr && SEQ_GT(right, cur->sh_start)) {
            if (SEQ_GEQ(left, cur->sh_end)) {
                cur = q.next(cur);
                continue;
            }
            tp->sack_rcv_flags |= TCPSACK_NEWLY_SACKED;  // the block covers some of the hole
            if (SEQ_LEQ(left, cur->sh_start)) {
                if (SEQ_LT(right, cur->sh_end)) {
                    cur->sh_start = right;
                    if (SEQ_LT(cur->sh_rxmit, right)) cur->sh_rxmit = right;
                } else {
                    cur = sack_removehole(tp, cur);
                }
                break;
            }
            if (SEQ_GEQ(right, cur->sh_end)) {
                cur->sh_end = left;
                if (SEQ_GT(cur->sh_rxmit, left)) cur->sh_rxmit = left;
                cur = q.next(cur);
                break;
            }
            struct sack_hole* h = sack_inserthole(tp, right, cur->sh_end, cur);
            if (h == nullptr) return;
            h->sh_rxmit = SEQ_MAX(cur->sh_rxmit, right);
            cur->sh_end = left;
            cur->sh_rxmit = SEQ_MIN(cur->sh_rxmit, left);
            cur = h;
            break;
        }
        if (SEQ_LT(tp->rcv_lastsack, left) && sack_inserthole(tp, tp->rcv_lastsack, left, nullptr) == nullptr)
            return;
        if (SEQ_LT(tp->rcv_lastsack, right)) tp->rcv_lastsack = right;
    }
}

void tcp_del_sackholes(struct tcpcb* tp, const struct tcphdr* th) {
    const tcp_seq lastack = SEQ_GT(th->th_ack, tp->snd_una) ? th->th_ack : tp->snd_una;
    hole_queue q = holes(tp);
    struct sack_hole* h = q.first();
    while (h != nullptr && SEQ_LEQ(h->sh_end, lastack)) h = sack_removehole(tp, h);
    if (h != nullptr && SEQ_LT(h->sh_start, lastack)) {
        h->sh_start = lastack;
        if (SEQ_LT(h->sh_rxmit, lastack)) h->sh_rxmit = lastack;
    }
}

void tcp_free_sackholes(struct tcpcb* tp) {
    hole_queue q = holes(tp);
    for (struct sack_hole* h = q.first(); h != nullptr;) h = sack_removehole(tp, h);
}

struct sack_hole* tcp_sack_output(struct tcpcb* tp, int* sack_bytes_rexmt) {
    if ((tp->flags & TCPF_SACK_ON) == 0) return nullptr;
    *sack_bytes_rexmt = 0;
    for (struct sack_hole* h : holes(tp)) {
        if (SEQ_GEQ(h->sh_rxmit, h->sh_end)) {
            *sack_bytes_rexmt += static_cast<int>(h->sh_rxmit - h->sh_start);
            continue;
        }
        if (SEQ_GEQ(h->sh_rxmit, tp->snd_una)) {
            *sack_bytes_rexmt += static_cast<int>(h->sh_rxmit - h->sh_start);
            return h;
        }
    }
    return nullptr;
}

void tcp_sack_adjust(struct tcpcb* tp) {
    hole_queue q = holes(tp);
    if (q.empty() || SEQ_GEQ(tp->snd_nxt, tp->rcv_lastsack)) return;
    for (struct sack_hole* cur = q.first();;) {
        if (SEQ_LT(tp->snd_nxt, cur->sh_end)) return;
        struct sack_hole* next = q.next(cur);
        if (next == nullptr) break;
        if (SEQ_GT(next->sh_start, tp->snd_nxt)) {
            tp->snd_nxt = next->sh_start;
            return;
        }
        cur = next;
    }
    tp->snd_nxt = tp->rcv_lastsack;
}

int tcp_sack_numblks(const struct tcpcb* tp) {
    if ((tp->flags & TCPF_SACK_ON) == 0) return 0;
    const int n = tp->reass_queue_len + ((tp->sack_rcv_flags & TCPSACK_DSACK_PENDING) ? 1 : 0);
    return n < 3 ? n : 3;
}

void tcp_new_dsack(struct tcpcb* tp, tcp_seq seq, uint32_t len) {
    // No bytes, no duplicate: an empty block would claim one.
    if ((tp->flags & TCPF_SACK_ON) == 0 || len == 0) return;
    tp->dsack_block.start = seq;
    tp->dsack_block.end = seq + len;
    tp->sack_rcv_flags |= TCPSACK_DSACK_PENDING;
}

void sack_dump(const struct tcpcb* tp) {
    auto u = [](tcp_seq v) { return static_cast<unsigned>(v); };
    kern::printf("snd_una=%u, snd_max=%u\n", u(tp->snd_una), u(tp->snd_max));
    kern::printf("rcv_lastsack=%u, snd_fack=%u\n", u(tp->rcv_lastsack), u(tp->snd_fack));
    kern::printf("numholes=%d\n", tp->numholes);
    for (struct sack_hole* h : holes(const_cast<struct tcpcb*>(tp)))
        kern::printf("\t%u-%u, rxmit=%u\n", u(h->sh_start), u(h->sh_end), u(h->sh_rxmit));
}

}  // extern "C"
