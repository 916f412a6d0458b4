// Stand-ins of the interface layer's address lookups and of the link-level
// address rewrite (declared in net/if.h and net/if_dl.h), which the
// routing table calls before those layers exist.  They search the
// interface list as the owners will.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/radix.h"
#include "sys/domain.h"

namespace {

// addr lies in the network of ifa (its address under its netmask).
bool in_net(const struct ifaddr* ifa, const struct sockaddr* addr) {
    const struct sockaddr* mask = ifa->ifa_netmask;
    if (ifa->ifa_addr == nullptr || mask == nullptr || ifa->ifa_addr->sa_family != addr->sa_family) return false;
    const auto* a = reinterpret_cast<const uint8_t*>(addr);
    const auto* b = reinterpret_cast<const uint8_t*>(ifa->ifa_addr);
    const auto* m = reinterpret_cast<const uint8_t*>(mask);
    for (int i = 2; i < mask->sa_len; i++) {
        const uint8_t x = i < addr->sa_len ? a[i] : 0;
        const uint8_t y = i < ifa->ifa_addr->sa_len ? b[i] : 0;
        if (((x ^ y) & m[i]) != 0) return false;
    }
    return true;
}

bool same(const struct sockaddr* a, const struct sockaddr* b) {
    return a != nullptr && b != nullptr && a->sa_family == b->sa_family && sockaddr_cmp(a, b) == 0;
}

}  // namespace

extern "C" {

// stand-in: network interfaces.  The interface list, its address lookups.
__attribute__((weak)) struct ifnet_head ifnet_list;

__attribute__((weak)) struct ifaddr* ifa_ifwithaddr(const struct sockaddr* addr) {
    struct ifnet* ifp;
    struct ifaddr* ifa;
    IFNET_FOREACH(ifp) {
        IFADDR_FOREACH(ifa, ifp) {
            if (same(ifa->ifa_addr, addr)) return ifa;
            if ((ifp->if_flags & IFF_BROADCAST) != 0 && same(ifa->ifa_broadaddr, addr)) return ifa;
        }
    }
    return nullptr;
}

__attribute__((weak)) struct ifaddr* ifa_ifwithdstaddr(const struct sockaddr* addr) {
    struct ifnet* ifp;
    struct ifaddr* ifa;
    IFNET_FOREACH(ifp) {
        if ((ifp->if_flags & IFF_POINTOPOINT) == 0) continue;
        IFADDR_FOREACH(ifa, ifp) {
            if (same(ifa->ifa_dstaddr, addr)) return ifa;
        }
    }
    return nullptr;
}

__attribute__((weak)) struct ifaddr* ifa_ifwithnet(const struct sockaddr* addr) {
    struct ifnet* ifp;
    struct ifaddr* ifa;
    if (addr->sa_family == AF_LINK) {
        const struct sockaddr_dl* sdl = satocsdl(addr);
        IFNET_FOREACH(ifp) {
            if (sdl->sdl_index != 0 && ifp->if_index == sdl->sdl_index) return ifp->if_dl;
        }
        return nullptr;
    }
    struct ifaddr* best = nullptr;
    IFNET_FOREACH(ifp) {
        IFADDR_FOREACH(ifa, ifp) {
            if (!in_net(ifa, addr)) continue;
            if (best == nullptr || rn_refines(ifa->ifa_netmask, best->ifa_netmask) != 0) best = ifa;
        }
    }
    return best;
}

__attribute__((weak)) struct ifaddr* ifaof_ifpforaddr(const struct sockaddr* addr, struct ifnet* ifp) {
    struct ifaddr* ifa;
    struct ifaddr* maybe = nullptr;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != addr->sa_family) continue;
        if (maybe == nullptr) maybe = ifa;
        if (same(ifa->ifa_addr, addr) || same(ifa->ifa_dstaddr, addr) || in_net(ifa, addr)) return ifa;
    }
    return maybe;
}

// stand-in: link-level addresses.  Rewrites the address after the name.
__attribute__((weak)) struct sockaddr_dl* sockaddr_dl_setaddr(struct sockaddr_dl* sdl, socklen_t socklen,
                                                              const void* addr, uint8_t addrlen) {
    const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_dl, sdl_data)) + sdl->sdl_nlen + addrlen;
    if (len > socklen) return nullptr;
    memcpy(LLADDR(sdl), addr, addrlen);
    sdl->sdl_alen = addrlen;
    if (len > sdl->sdl_len) sdl->sdl_len = static_cast<uint8_t>(len);
    return sdl;
}

}  // extern "C"
