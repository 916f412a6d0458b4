// Temporary weak definitions of routines other branches are building,
// so that this branch links.  Each does the least: packets are freed,
// lookups find nothing; the checksum is the platform's.

#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/rwlock.h"

extern "C" {

// A const object is local to its file by default; extern gives it the external linkage that a weak
// symbol needs. The empty braces zero the rows, so the table has its full length but no handler
// set.
__attribute__((weak)) extern const struct protosw inetsw[INETSW_NROWS] = {};
// Zero-filled, so each protocol number, 17 as much as 1, selects row 0 of inetsw.
__attribute__((weak)) u_char ip_protox[IPPROTO_MAX];
__attribute__((weak)) struct rttimer_queue* ip_mtudisc_timeout_q;
__attribute__((weak)) struct in_ifaddrhead_t in_ifaddrhead;
__attribute__((weak)) struct in_ifaddrhashhead* in_ifaddrhashtbl;
__attribute__((weak)) krwlock_t in_multilock;

__attribute__((weak)) int in_cksum(struct mbuf* m, int len) { return cpu_in_cksum(m, len, 0, 0); }
__attribute__((weak)) int ip_output(struct mbuf* m, struct mbuf*, struct route_cache*, int, struct ip_moptions*,
                                    struct socket*) {
    // ip_output consumes m on failure too, so a caller must not free or reuse the packet after
    // ENETUNREACH.
    m_freem(m);
    return ENETUNREACH;
}
__attribute__((weak)) struct mbuf* ip_srcroute(void) { return nullptr; }

__attribute__((weak)) void rip_input(struct mbuf* m, int, int) { m_freem(m); }

__attribute__((weak)) int in_canforward(struct in_addr) { return 0; }
__attribute__((weak)) struct sockaddr_in* in_selectsrc(struct sockaddr_in*, struct route_cache*, int,
                                                       struct ip_moptions*, int* errorp) {
    // The null result says only that there is no source address; the reason goes through errorp,
    // which a caller may leave null.
    if (errorp != nullptr) *errorp = EADDRNOTAVAIL;
    return nullptr;
}
__attribute__((weak)) struct in_multi* in_lookup_multi(struct in_addr, struct ifnet*) { return nullptr; }
__attribute__((weak)) struct in_multi* in_first_multi(struct in_multistep* step) {
    // Resetting the cursor as well as returning null ends a first/next walk before its first pass
    // and leaves no stale record in step.
    step->i_n = 0;
    step->i_inm = nullptr;
    return nullptr;
}
__attribute__((weak)) struct in_multi* in_next_multi(struct in_multistep*) { return nullptr; }
// Unlike the lookups, these wrappers really take and release in_multilock; op passes straight to
// rw_enter and picks shared or exclusive access.
__attribute__((weak)) void in_multi_lock(int op) { rw_enter(&in_multilock, op); }
__attribute__((weak)) void in_multi_unlock(void) { rw_exit(&in_multilock); }
__attribute__((weak)) int in_multi_lock_held(void) { return rw_lock_held(&in_multilock); }

}  // extern "C"
