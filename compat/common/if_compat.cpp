// Interface requests of earlier releases: the code translation the
// interface layer asks for every request, the old request on a socket's
// protocol, the old interface list and interface data, and call 97
// (compat/common/if_compat.h).

#include "compat/common/if_compat.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/malloc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/syscallargs_socket.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kOldLen = 32;
constexpr uint32_t kNewLen = sizeof(struct ifreq);
static_assert(kNewLen == 144);

struct cvt_row {
    uint32_t from;
    uint32_t to;
};

// The requests whose current form is not the same request at length 144
// (a switch: the compiler's search beats a scan of the rows); 0 for the
// others.
constexpr uint32_t explicit_row(uint32_t c) {
    switch (c) {
        case 0x8020690Cu: return 0x8090690Cu;
        case 0x8020690Eu: return 0x8090690Eu;
        case 0x80206910u: return 0x80906910u;
        case 0x80206913u: return 0x80906913u;
        case 0x80206916u: return 0x80906916u;
        case 0x80206931u: return 0x80906931u;
        case 0x80206932u: return 0x80906932u;
        case 0x4020426Bu: return 0x4090426Bu;
        case 0x8020426Cu: return 0x8090426Cu;
        case 0x40206500u: return 0x40906500u;
        case 0xC020690Du: return 0xC0906921u;
        case 0xC020690Fu: return 0xC0906922u;
        case 0xC0206912u: return 0xC0906923u;
        case 0xC0206915u: return 0xC0906925u;
        case 0xC0206911u: return 0xC0906911u;
        case 0xC020697Eu: return 0xC090697Eu;
        case 0xC0206935u: return 0xC0906935u;
        default: return 0;
    }
}

// The "i" requests that exist at length 144, as bit sets over the number.
struct number_set {
    uint32_t bits[8];
    constexpr bool has(uint32_t n) const { return ((bits[n >> 5] >> (n & 31)) & 1) != 0; }
};
template <size_t N>
consteval number_set make_set(const int (&numbers)[N]) {
    number_set s{};
    for (int n : numbers) s.bits[n >> 5] |= 1u << (n & 31);
    return s;
}
constexpr int kInNumbers[] = {24, 25, 57, 73, 101, 102, 105, 107, 108, 121, 122, 127};
constexpr int kBothNumbers[] = {23, 33, 34, 35, 37, 58, 71, 72, 97, 98, 103,
                                104, 106, 119, 130, 131, 230, 231, 242, 243, 246, 247};
constexpr number_set kIn = make_set(kInNumbers);
constexpr number_set kBoth = make_set(kBothNumbers);

// The old requests that set an address, and the old address queries with
// the code each is issued as.
constexpr uint32_t kOldSetAddr[] = {0x8020690Cu, 0x8020690Eu, 0x80206913u, 0x80206916u};
constexpr cvt_row kOldQueries[] = {
    {0xC020690Du, 0xC0906921u}, {0xC020690Fu, 0xC0906922u}, {0xC0206912u, 0xC0906923u}, {0xC0206915u, 0xC0906925u}};

// Bytes of the old list record for an address of this length.
size_t orecord_size(const struct sockaddr* sa) { return sa->sa_len <= 16 ? kOldLen : 16u + sa->sa_len; }

// The old interface list, counted (out == nullptr: *used is the size
// needed) or written whole records at a time into out[0..space), stopping
// at the first that does not fit.  Runs at the network level without
// sleeping.
int oifconf_records(uint8_t* out, size_t space, size_t* used) {
    size_t n = 0;
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        char name[IFNAMSIZ] = {};
        if (strlcpy(name, ifp->if_xname, sizeof(name)) >= sizeof(name)) return ENAMETOOLONG;
        const auto put = [&](const struct sockaddr* sa) {
            const size_t size = sa != nullptr ? orecord_size(sa) : kOldLen;
            if (out != nullptr) {
                if (space - n < size) return false;
                memcpy(out + n, name, sizeof(name));
                if (sa != nullptr) memcpy(out + n + 16, sa, sa->sa_len);
            }
            n += size;
            return true;
        };
        if (IFADDR_FIRST(ifp) == nullptr) {
            if (!put(nullptr)) break;
            continue;
        }
        bool full = false;
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (!put(ifa->ifa_addr)) {
                full = true;
                break;
            }
        }
        if (full) break;
    }
    *used = n;
    return 0;
}

}  // namespace

extern "C" {

u_long compat_cvtcmd(u_long cmd) {
    if (IOCPARM_LEN(cmd) != kOldLen) return cmd;
    const auto c = static_cast<uint32_t>(cmd);
    if (const uint32_t to = explicit_row(c); to != 0) return to;
    if (((c >> 8) & 0xff) != 'i') return cmd;
    const uint32_t number = c & 0xff;
    const uint32_t dir = c & 0xE0000000u;
    if ((dir == IOC_IN && kIn.has(number)) || (dir == IOC_INOUT && kBoth.has(number)))
        return (c & 0xE000FFFFu) | (kNewLen << 16);
    return cmd;
}

int compat_ifioctl(struct socket* so, u_long ocmd, u_long cmd, void* data, struct lwp*) {
    auto* ifr = static_cast<struct ifreq*>(data);
    struct ifnet* ifp = ifunit(ifr->ifr_name);
    if (ifp == nullptr) return ENXIO;
    auto* sa = reinterpret_cast<uint8_t*>(&ifr->ifr_addr);
    const auto oc = static_cast<uint32_t>(ocmd);
    for (uint32_t set : kOldSetAddr) {
        // A 16-bit family lands in the length byte.
        if (oc == set && sa[1] == 0 && sa[0] < 16) {
            sa[1] = sa[0];
            sa[0] = 16;
        }
    }
    bool query = false;
    for (const cvt_row& r : kOldQueries) {
        if (oc == r.from) {
            cmd = r.to;
            query = true;
        }
    }
    int error;
    if (so == nullptr || so->so_proto == nullptr)
        error = EOPNOTSUPP;
    else
        error = so->so_proto->pr_usrreqs->pr_ioctl(so, cmd, data, ifp);
    if (query) {
        const uint16_t family = sa[1];
        memcpy(sa, &family, sizeof(family));
    }
    return error;
}

// The records are gathered into a kernel buffer and copied out after, as
// the current list is: a copy-out may sleep while the lists change.
int compat_ifconf(u_long, void* data) {
    auto* ifl = static_cast<struct if_listreq*>(data);
    size_t needed = 0;
    int error;
    {
        splnet_scope s;
        error = oifconf_records(nullptr, 0, &needed);
    }
    if (error != 0) return error;
    if (ifl->ifl_buf == nullptr) {
        ifl->ifl_len = static_cast<int>(needed);
        return 0;
    }
    size_t space = ifl->ifl_len > 0 ? static_cast<size_t>(ifl->ifl_len) : 0;
    if (space > needed) space = needed;
    size_t used = 0;
    uint8_t* buf = nullptr;
    if (space >= kOldLen) {
        buf = static_cast<uint8_t*>(kern_malloc(space, M_ZEROFILL));
        splnet_scope s;
        error = oifconf_records(buf, space, &used);
    }
    if (error == 0 && used > 0) error = copyout(buf, ifl->ifl_buf, used);
    kern_free(buf);
    if (error != 0) return error;
    ifl->ifl_len = static_cast<int>(used);
    return 0;
}

// Runs the current request and narrows its record.
int compat_ifdatareq(struct lwp* l, u_long cmd, void* data) {
    u_long ncmd;
    switch (cmd) {
        case OSIOCGIFDATA:
            ncmd = SIOCGIFDATA;
            break;
        case OSIOCZIFDATA:
            ncmd = SIOCZIFDATA;
            break;
        default:
            return EINVAL;
    }
    auto* odr = static_cast<struct oif_datareq*>(data);
    struct if_datareq ndr;
    memset(&ndr, 0, sizeof(ndr));
    memcpy(ndr.ifdr_name, odr->ifdr_name, sizeof(ndr.ifdr_name));
    if (ifunit(ndr.ifdr_name) == nullptr) return ENXIO;
    const int error = doifioctl(nullptr, ncmd, &ndr, l);
    if (error != 0) return error;
    const struct if_data& d = ndr.ifdr_data;
    memset(odr, 0, sizeof(*odr));
    memcpy(odr->ifdr_name, ndr.ifdr_name, sizeof(odr->ifdr_name));
    odr->ifi_type = d.ifi_type;
    odr->ifi_addrlen = d.ifi_addrlen;
    odr->ifi_hdrlen = d.ifi_hdrlen;
    odr->ifi_link_state = d.ifi_link_state;
    odr->ifi_mtu = d.ifi_mtu;
    odr->ifi_metric = d.ifi_metric;
    odr->ifi_baudrate = d.ifi_baudrate;
    odr->ifi_ipackets = d.ifi_ipackets;
    odr->ifi_ierrors = d.ifi_ierrors;
    odr->ifi_opackets = d.ifi_opackets;
    odr->ifi_oerrors = d.ifi_oerrors;
    odr->ifi_collisions = d.ifi_collisions;
    odr->ifi_ibytes = d.ifi_ibytes;
    odr->ifi_obytes = d.ifi_obytes;
    odr->ifi_imcasts = d.ifi_imcasts;
    odr->ifi_omcasts = d.ifi_omcasts;
    odr->ifi_iqdrops = d.ifi_iqdrops;
    odr->ifi_noproto = d.ifi_noproto;
    odr->ifi_lastchange_sec = static_cast<int32_t>(d.ifi_lastchange.tv_sec);
    odr->ifi_lastchange_usec = static_cast<uint32_t>(d.ifi_lastchange.tv_nsec / 1000);
    return 0;
}

int compat_30_sys_socket(struct lwp* l, const struct compat_30_sys_socket_args* uap, register_t* retval) {
    struct sys___socket30_args ua;
    SCARG(&ua, domain) = SCARG(uap, domain);
    SCARG(&ua, type) = SCARG(uap, type);
    SCARG(&ua, protocol) = SCARG(uap, protocol);
    const int error = sys___socket30(l, &ua, retval);
    return error == EAFNOSUPPORT ? EPROTONOSUPPORT : error;
}

}  // extern "C"
