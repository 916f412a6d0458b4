// Scope zones: per-interface zone tables, the default table, and moving a
// zone between bytes 2-3 of an address and sin6_scope_id.
#include "netinet6/scope6_var.h"

#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "netinet6/in6_var.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/spl.h"
#include "sys/systm.h"

extern "C" {

// Classifies an address into a scope value, uses that value as an index into a 16-entry zone
// table, and writes the zone found there into the address when its form has room for one. The
// tables hang off an interface's IPv6 data, while sid_default serves addresses that arrive without
// a zone. in6_setscope takes this whole path for a known interface. sa6_embedscope and
// sa6_recoverscope convert a socket address in opposite directions, and both check that the zone
// names an existing interface before they change anything. Zone 0 stands for no zone.
struct in6_zone_ids sid_default;

}  // extern "C"

namespace {

bool embeddable(const struct in6_addr* a) { return IN6_IS_SCOPE_EMBEDDABLE(a); }

// High byte first, the order in6_setzoneid writes: bytes 0x01 0x02 give zone 258.
uint32_t embedded_zone(const struct in6_addr* a) {
    return static_cast<uint32_t>(a->s6_addr[2]) << 8 | a->s6_addr[3];
}

// Null when the interface has no IPv6 data. scope6_set and scope6_get turn that into EINVAL,
// in6_setscope into zone 0.
struct in6_zone_ids* zones_of(const struct ifnet* ifp) {
    const struct in6_ifdata* d = in6_ifdata_of(ifp);
    return d != nullptr ? d->scope_zones : nullptr;
}

}  // namespace

extern "C" {

void scope6_init(void) { memset(&sid_default, 0, sizeof(sid_default)); }

// The other entries stay 0 from M_ZEROFILL, so a site-local address gets zone 0 until scope6_set
// stores one. The table is released through scope6_ifdetach.
struct in6_zone_ids* scope6_ifattach(struct ifnet* ifp) {
    auto* sid = static_cast<struct in6_zone_ids*>(kern_malloc(sizeof(struct in6_zone_ids), M_ZEROFILL));
    sid->s6id_list[IPV6_ADDR_SCOPE_INTFACELOCAL] = ifp->if_index;
    sid->s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL] = ifp->if_index;
    return sid;
}

void scope6_ifdetach(struct in6_zone_ids* sid) { kern_free(sid); }

int scope6_set(struct ifnet* ifp, const struct in6_zone_ids* idlist) {
    struct in6_zone_ids* sid = zones_of(ifp);
    if (sid == nullptr) return EINVAL;
    splsoftnet_scope s;
    for (int i = 0; i < 16; i++) {
        const uint32_t id = idlist->s6id_list[i];
        // A zero entry means "leave as it is", so this call cannot clear a zone.
        if (id == 0 || id == sid->s6id_list[i]) continue;
        // An interface-local zone is the interface itself; a link zone must
        // name an interface that exists.
        if (i == IPV6_ADDR_SCOPE_INTFACELOCAL && id != ifp->if_index) return EINVAL;
        if (i == IPV6_ADDR_SCOPE_LINKLOCAL && if_byindex(id) == nullptr) return EINVAL;
        sid->s6id_list[i] = id;
    }
    return 0;
}

int scope6_get(const struct ifnet* ifp, struct in6_zone_ids* idlist) {
    const struct in6_zone_ids* sid = zones_of(ifp);
    if (sid == nullptr) return EINVAL;
    *idlist = *sid;
    return 0;
}

// A null ifp sets both defaults back to 0, no zone.
void scope6_setdefault(struct ifnet* ifp) {
    const uint32_t id = ifp != nullptr ? ifp->if_index : 0;
    sid_default.s6id_list[IPV6_ADDR_SCOPE_INTFACELOCAL] = id;
    sid_default.s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL] = id;
}

int scope6_get_default(struct in6_zone_ids* idlist) {
    *idlist = sid_default;
    return 0;
}

uint32_t scope6_addr2default(const struct in6_addr* addr) {
    // in6_addrscope classes ::1 as link-local, so without this test it would pick up the default
    // link zone.
    if (IN6_IS_ADDR_LOOPBACK(addr)) return 0;
    return sid_default.s6id_list[in6_addrscope(addr)];
}

int in6_addrscope(const struct in6_addr* addr) {
    if (addr->s6_addr[0] == 0xfe) {
        // The prefix is ten bits long, so fe80 to febf are all link-local: 0x9a & 0xc0 is 0x80.
        switch (addr->s6_addr[1] & 0xc0) {
            case 0x80:
                return IPV6_ADDR_SCOPE_LINKLOCAL;
            case 0xc0:
                return IPV6_ADDR_SCOPE_SITELOCAL;
            default:
                return IPV6_ADDR_SCOPE_GLOBAL;
        }
    }
    if (addr->s6_addr[0] == 0xff) {
        // The high nibble holds flags, so ff02::1 and ff12::1 both give 2.
        switch (addr->s6_addr[1] & 0x0f) {
            case IPV6_ADDR_SCOPE_INTFACELOCAL:
            case IPV6_ADDR_SCOPE_LINKLOCAL:
            case IPV6_ADDR_SCOPE_SITELOCAL:
                return addr->s6_addr[1] & 0x0f;
            default:
                return IPV6_ADDR_SCOPE_GLOBAL;
        }
    }
    if (IN6_IS_ADDR_LOOPBACK(addr)) return IPV6_ADDR_SCOPE_LINKLOCAL;
    return IPV6_ADDR_SCOPE_GLOBAL;
}

int in6_setzoneid(struct in6_addr* addr, uint32_t zoneid) {
    if (embeddable(addr)) {
        addr->s6_addr[2] = static_cast<uint8_t>(zoneid >> 8);
        addr->s6_addr[3] = static_cast<uint8_t>(zoneid);
    }
    return 0;
}

int in6_setscope(struct in6_addr* addr, const struct ifnet* ifp, uint32_t* zoneid) {
    if (IN6_IS_ADDR_LOOPBACK(addr)) {
        // ::1 is refused on an interface that is not a loopback; on one that is, the address stays
        // untouched.
        if ((ifp->if_flags & IFF_LOOPBACK) == 0) return EINVAL;
        if (zoneid != nullptr) *zoneid = 0;
        return 0;
    }
    const int scope = in6_addrscope(addr);
    uint32_t zone = 0;
    switch (scope) {
        case IPV6_ADDR_SCOPE_INTFACELOCAL:
        case IPV6_ADDR_SCOPE_LINKLOCAL:
        case IPV6_ADDR_SCOPE_SITELOCAL:
        case IPV6_ADDR_SCOPE_ORGLOCAL: {
            const struct in6_zone_ids* sid = zones_of(ifp);
            if (sid != nullptr) zone = sid->s6id_list[scope];
            break;
        }
        default:
            break;
    }
    // The zone is reported even when the address cannot carry it, as with a site-local one.
    if (zoneid != nullptr) *zoneid = zone;
    return in6_setzoneid(addr, zone);
}

// Returns 1 only when a zone was really removed.
int in6_clearscope(struct in6_addr* addr) {
    if (!embeddable(addr) || embedded_zone(addr) == 0) return 0;
    addr->s6_addr[2] = 0;
    addr->s6_addr[3] = 0;
    return 1;
}

int sa6_embedscope(struct sockaddr_in6* sin6, int defaultok) {
    uint32_t zone = sin6->sin6_scope_id;
    if (zone == 0 && defaultok) zone = scope6_addr2default(&sin6->sin6_addr);
    // A scope id given with a global address is no error: it stays in sin6_scope_id.
    if (zone == 0 || !embeddable(&sin6->sin6_addr)) return 0;
    // Checked before the first write, so on ENXIO the caller's address is unchanged.
    if (if_byindex(zone) == nullptr) return ENXIO;
    sin6->sin6_addr.s6_addr[2] = static_cast<uint8_t>(zone >> 8);
    sin6->sin6_addr.s6_addr[3] = static_cast<uint8_t>(zone);
    // The zone now lives in the address alone; sa6_recoverscope logs an id that is still set.
    sin6->sin6_scope_id = 0;
    return 0;
}

int sa6_recoverscope(struct sockaddr_in6* sin6) {
    if (sin6->sin6_scope_id != 0)
        log(LOG_NOTICE, "sa6_recoverscope: assumption failure (non 0 ID): %s%%%d\n", ip6_sprintf(&sin6->sin6_addr),
            static_cast<int>(sin6->sin6_scope_id));
    if (!embeddable(&sin6->sin6_addr)) return 0;
    const uint32_t zone = embedded_zone(&sin6->sin6_addr);
    if (zone == 0) return 0;
    if (if_byindex(zone) == nullptr) return ENXIO;
    sin6->sin6_addr.s6_addr[2] = 0;
    sin6->sin6_addr.s6_addr[3] = 0;
    sin6->sin6_scope_id = zone;
    return 0;
}

}  // extern "C"
