// Stand-ins for the routing table, the radix tree and the routing socket
// that the interface layer calls (declared in net/route.h and
// net/radix.h).  No table exists, so there are no routes to find, add or
// delete, and nobody to announce anything to.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/radix.h"
#include "net/route.h"
#include "sys/errno.h"
#include "sys/malloc.h"

extern "C" {

// stand-in: routing table.  No tree: nothing to walk, add or delete.
__attribute__((weak)) int rtrequest(int, const struct sockaddr*, const struct sockaddr*, const struct sockaddr*,
                                    int, struct rtentry**) {
    return ESRCH;
}
__attribute__((weak)) int rtinit(struct ifaddr*, int, int) { return 0; }
__attribute__((weak)) int rt_walktree(sa_family_t, int (*)(struct rtentry*, void*), void*) { return 0; }
__attribute__((weak)) void rtfree(struct rtentry*) {}
__attribute__((weak)) void rt_replace_ifa(struct rtentry* rt, struct ifaddr* ifa) {
    ifaref(ifa);
    if (rt->rt_ifa != nullptr) ifafree(rt->rt_ifa);
    rt->rt_ifa = ifa;
}
// Address records come from kern_malloc.
__attribute__((weak)) void ifafree(struct ifaddr* ifa) {
    if (--ifa->ifa_refcnt <= 0) kern_free(ifa);
}

// stand-in: radix tree.  Whether mask m is strictly more specific than n:
// every bit of n is in m, and m has more.
__attribute__((weak)) int rn_refines(const void* m_arg, const void* n_arg) {
    const auto* m = static_cast<const uint8_t*>(m_arg);
    const auto* n = static_cast<const uint8_t*>(n_arg);
    const u_int mlen = m[0], nlen = n[0];
    const u_int len = mlen > nlen ? mlen : nlen;
    bool differ = false;
    for (u_int i = 1; i < len; i++) {
        const uint8_t mb = i < mlen ? m[i] : 0;
        const uint8_t nb = i < nlen ? n[i] : 0;
        if ((nb & ~mb) != 0) return 0;
        if (nb != mb) differ = true;
    }
    return differ ? 1 : 0;
}

// stand-in: routing socket.  No routing socket can be open.
__attribute__((weak)) void rt_ifmsg(struct ifnet*) {}
__attribute__((weak)) void rt_ifannouncemsg(struct ifnet*, int) {}
__attribute__((weak)) void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}

}  // extern "C"
