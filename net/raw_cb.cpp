// Raw sockets' control blocks and delivery (net/raw_cb.h).

#include "net/raw_cb.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/domain.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" {
// Links raw sockets' blocks into one global list and hands packets out along it. raw_init readies
// the list before the first attach; after that only raw_attach and raw_detach change it. raw_input
// walks it and compares family, protocol and bound addresses, where a null bound address matches
// anything.
struct rawcb* rawcb;
}

namespace {

using rawcb_list = ilist<&rawcb::rcb_list>;

// An address the block is bound to matches when the packet's equals it
// byte for byte over the bound address's length.
bool addr_matches(const struct sockaddr* bound, const struct sockaddr* given) {
    if (bound == nullptr) return true;
    if (given == nullptr) return false;
    return memcmp(bound, given, bound->sa_len) == 0;
}

void raw_setaddr(const struct sockaddr* sa, struct mbuf* nam) {
    const int len = sa->sa_len < MLEN ? sa->sa_len : MLEN;
    nam->m_len = len;
    memcpy(mtod(nam, void*), sa, static_cast<size_t>(len));
}

}  // namespace

void raw_init(void) { rawcb_list(rawcb).init(); }

int raw_attach(struct socket* so, int proto) {
    struct rawcb* rp = sotorawcb(so);
    sosetlock(so);
    // Reserving comes before linking, so a failure leaves the block off the list, where raw_input
    // can't meet it.
    const int error = soreserve(so, RAW_SNDQ, RAW_RCVQ);
    if (error != 0) return error;
    rp->rcb_socket = so;
    rp->rcb_family = static_cast<uint16_t>(so->so_proto->pr_domain->dom_family);
    rp->rcb_proto = static_cast<uint16_t>(proto);
    rawcb_list(rawcb).insert_head(rp);
    return 0;
}

// sofree releases softnet_lock under the socket's name; the analysis sees two locks.
void raw_detach(struct socket* so) NO_THREAD_SAFETY_ANALYSIS {
    struct rawcb* rp = sotorawcb(so);
    const int len = rp->rcb_len;
    // The block leaves the list before sofree drops the lock, so a raw_input that runs meanwhile
    // can't reach it. The lock is taken again at the end because the caller still expects to hold
    // it.
    rawcb_list::remove(rp);
    so->so_pcb = nullptr;
    sofree(so);  // releases softnet_lock
    kmem_free(rp, static_cast<size_t>(len));
    mutex_enter(softnet_lock);
}

void raw_disconnect(struct rawcb* rp) {
    struct socket* so = rp->rcb_socket;
    if (so->so_state & SS_NOFDREF) raw_detach(so);
}

void raw_input(struct mbuf* m, const struct sockproto* proto, const struct sockaddr* src,
               const struct sockaddr* dst) {
    struct socket* last = nullptr;
    for (struct rawcb* rp : rawcb_list(rawcb)) {
        if (rp->rcb_family != proto->sp_family) continue;
        if (rp->rcb_proto != 0 && rp->rcb_proto != proto->sp_protocol) continue;
        if (!addr_matches(rp->rcb_laddr, dst)) continue;
        if (!addr_matches(rp->rcb_faddr, src)) continue;
        // Delivery runs one match behind: with matches A, B and C, A gets its copy when B is
        // found, B when C is found, and C gets m after the loop. A failed copy skips that one
        // socket.
        if (last != nullptr) {
            struct mbuf* n = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
            if (n != nullptr) {
                if (sbappendaddr(&last->so_rcv, src, n, nullptr) == 0)
                    m_freem(n);
                else
                    sorwakeup(last);
            }
        }
        last = rp->rcb_socket;
    }
    if (last != nullptr && sbappendaddr(&last->so_rcv, src, m, nullptr) != 0) {
        sorwakeup(last);
        return;
    }
    m_freem(m);
}

void* raw_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }

void raw_setsockaddr(struct rawcb* rp, struct mbuf* nam) { raw_setaddr(rp->rcb_laddr, nam); }

void raw_setpeeraddr(struct rawcb* rp, struct mbuf* nam) { raw_setaddr(rp->rcb_faddr, nam); }
