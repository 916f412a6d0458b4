// Raw sockets' sending and generic request entry (net/raw_cb.h).

#include "net/raw_cb.h"

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

// Sends a packet through the protocol's pr_output, which takes over m; each earlier failure frees
// m here. A given address connects the socket just for this packet, while without one the socket
// must already be connected.
int raw_send(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp* l) {
    struct rawcb* rp = sotorawcb(so);
    if (control != nullptr && control->m_len != 0) {
        m_freem(control);
        m_freem(m);
        return EINVAL;
    }
    if (control != nullptr) m_freem(control);
    const struct protosw* pr = so->so_proto;
    if (nam != nullptr) {
        if (so->so_state & SS_ISCONNECTED) {
            m_freem(m);
            return EISCONN;
        }
        const int error = pr->pr_usrreqs->pr_connect(so, nam, l);
        if (error != 0) {
            m_freem(m);
            return error;
        }
        const int out = pr->pr_output(m, so);
        // This may free the block and release the socket when no descriptor refers to it, so
        // neither is touched afterwards and the result of pr_output was saved first.
        raw_disconnect(rp);
        return out;
    }
    if ((so->so_state & SS_ISCONNECTED) == 0) {
        m_freem(m);
        return ENOTCONN;
    }
    return pr->pr_output(m, so);
}

int raw_usrreq(struct socket* so, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) {
    if (sotorawcb(so) == nullptr) return EINVAL;
    // Every request has its own slot in the user-request table.
    panic("raw_usrreq");
}
