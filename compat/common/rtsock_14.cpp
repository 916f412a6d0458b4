// The release-1.4 interface messages of the routing socket
// (compat/common/rtsock_14.h).

#include "compat/common/rtsock_14.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "net/route_msg.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// The counters are the low 32 bits of the current ones.
void fill_if14(struct ifnet* ifp, struct rt_if_message_header14* h) {
    // The old field has 16 bits, so flag bits above the low 16 are dropped.
    h->flags = static_cast<int16_t>(ifp->if_flags);
    h->index = ifp->if_index;
    const struct if_data& d = ifp->if_data;
    h->data.type = d.ifi_type;
    h->data.addrlen = d.ifi_addrlen;
    h->data.hdrlen = d.ifi_hdrlen;
    h->data.mtu = static_cast<uint32_t>(d.ifi_mtu);
    h->data.metric = static_cast<int32_t>(d.ifi_metric);
    h->data.baudrate = static_cast<uint32_t>(d.ifi_baudrate);
    h->data.ipackets = static_cast<uint32_t>(d.ifi_ipackets);
    h->data.ierrors = static_cast<uint32_t>(d.ifi_ierrors);
    h->data.opackets = static_cast<uint32_t>(d.ifi_opackets);
    h->data.oerrors = static_cast<uint32_t>(d.ifi_oerrors);
    h->data.collisions = static_cast<uint32_t>(d.ifi_collisions);
    h->data.ibytes = static_cast<uint32_t>(d.ifi_ibytes);
    h->data.obytes = static_cast<uint32_t>(d.ifi_obytes);
    h->data.imcasts = static_cast<uint32_t>(d.ifi_imcasts);
    h->data.omcasts = static_cast<uint32_t>(d.ifi_omcasts);
    h->data.iqdrops = static_cast<uint32_t>(d.ifi_iqdrops);
    h->data.noproto = static_cast<uint32_t>(d.ifi_noproto);
    h->data.lastchange_sec = static_cast<int32_t>(d.ifi_lastchange.tv_sec);
    // Nanoseconds become microseconds by truncation: 1999 gives 1, and 999999999 gives 999999.
    h->data.lastchange_usec = static_cast<uint32_t>(d.ifi_lastchange.tv_nsec / 1000);
}

constexpr size_t kMsgLen = sizeof(struct rt_if_message_header14);
// The sizes add up as 16 bytes before the data plus 68 bytes of data, whose last word starts at
// offset 64. Old programs read these offsets directly, so a failed assertion means the message
// layout has changed.
static_assert(kMsgLen == 84);
static_assert(offsetof(struct rt_if_message_header14, flags) == 8 &&
              offsetof(struct rt_if_message_header14, index) == 12 &&
              offsetof(struct rt_if_message_header14, data) == 16);
static_assert(offsetof(struct rt_if_data14, mtu) == 4 && offsetof(struct rt_if_data14, ipackets) == 16 &&
              offsetof(struct rt_if_data14, lastchange_sec) == 60 &&
              offsetof(struct rt_if_data14, lastchange_usec) == 64);

}  // namespace

extern "C" {

void compat_14_rt_oifmsg(struct ifnet* ifp) {
    // With no old listeners the message is not built at all.
    if (compat_50_route_listeners() == 0) return;
    struct rt_if_message_header14 ifm;
    // Clears padding too, since the whole structure is copied into the message; addrs stays zero
    // because no addresses follow.
    memset(&ifm, 0, sizeof(ifm));
    fill_if14(ifp, &ifm);
    struct rt_addrinfo info = {};
    struct mbuf* m = compat_50_rt_msg1(RTM_OIFINFO, &info, &ifm, static_cast<int>(sizeof(ifm)));
    // If no message could be built, the announcement is dropped silently.
    if (m != nullptr) compat_50_route_enqueue(m, 0);
}

int compat_14_iflist(struct ifnet* ifp, struct rt_dump_state* w, struct rt_addrinfo* info, size_t len) {
    // A shorter len would let the header fill run past the message, and a longer one would copy
    // out bytes beyond the work buffer.
    if (len < kMsgLen || static_cast<int>(len) > w->w_tmemsize) panic("%s: message too short", "compat_14_iflist");
    auto* ifm = reinterpret_cast<struct rt_if_message_header14*>(w->w_tmem);
    // The length, version and type stay as rt_msg2 wrote them.
    memset(w->w_tmem + 4, 0, kMsgLen - 4);
    fill_if14(ifp, ifm);
    // The clearing above wiped this mask, which tells the reader which addresses follow the
    // header.
    ifm->addrs = info->rti_addrs;
    const int error = sysctl_copyout(w->w_lwp, w->w_tmem, w->w_where, len);
    if (error != 0) {
        w->w_where = nullptr;
        return error;
    }
    // Advances by the whole message, addresses included, not just the 84-byte header.
    w->w_where += len;
    return 0;
}

}  // extern "C"
