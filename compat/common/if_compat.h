// Interface requests, interface lists and interface data in the layouts
// of earlier releases, and the old socket call.  The interface layer
// (net/if_ioctl.cpp) calls these for the older request codes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallarg.h"

struct lwp;
struct socket;

// The old interface request: a name and a 16-byte address.  Programs of
// the 4.3 era store the family as a 16-bit value in the address's first
// two bytes.
struct oifreq {
    char oifr_name[16];
    uint8_t oifr_addr[16];
};
static_assert(sizeof(struct oifreq) == 32 && offsetof(struct oifreq, oifr_addr) == 16, "oifreq layout");

// The old interface data request (0xc0906980, 0xc0906981): the current
// statistics narrowed to 120 bytes, then the last change in microseconds.
struct oif_datareq {
    char ifdr_name[16];
    uint8_t ifi_type;
    uint8_t ifi_addrlen;
    uint8_t ifi_hdrlen;
    uint8_t ifi_pad;
    int32_t ifi_link_state;
    uint64_t ifi_mtu;
    int64_t ifi_metric;
    uint64_t ifi_baudrate;
    uint64_t ifi_ipackets;
    uint64_t ifi_ierrors;
    uint64_t ifi_opackets;
    uint64_t ifi_oerrors;
    uint64_t ifi_collisions;
    uint64_t ifi_ibytes;
    uint64_t ifi_obytes;
    uint64_t ifi_imcasts;
    uint64_t ifi_omcasts;
    uint64_t ifi_iqdrops;
    uint64_t ifi_noproto;
    int32_t ifi_lastchange_sec;
    uint32_t ifi_lastchange_usec;
};
static_assert(sizeof(struct oif_datareq) == 144, "oif_datareq is 144 bytes");
static_assert(offsetof(struct oif_datareq, ifi_mtu) == 24 && offsetof(struct oif_datareq, ifi_ipackets) == 48 &&
                  offsetof(struct oif_datareq, ifi_noproto) == 128 &&
                  offsetof(struct oif_datareq, ifi_lastchange_sec) == 136 &&
                  offsetof(struct oif_datareq, ifi_lastchange_usec) == 140,
              "oif_datareq layout");

struct compat_30_sys_socket_args {
    syscallarg(int) domain;
    syscallarg(int) type;
    syscallarg(int) protocol;
};

extern "C" {
// The current code of an older interface request code (parameter length
// 32), else the code itself.
u_long compat_cvtcmd(u_long cmd);
// Performs an old request, already converted to the current layout in
// data, on the socket's protocol: ocmd is the caller's code, cmd its
// current form.
int compat_ifioctl(struct socket* so, u_long ocmd, u_long cmd, void* data, struct lwp* l);
// The interface list in the older layouts (0xc0086914, 0xc0086924): data
// is the native list request {length, buffer}.
int compat_ifconf(u_long cmd, void* data);
// The interface data in the older layout (struct oif_datareq).
int compat_ifdatareq(struct lwp* l, u_long cmd, void* data);
// Call 97: the socket call of earlier releases.
[[nodiscard]] int compat_30_sys_socket(struct lwp* l, const struct compat_30_sys_socket_args* uap,
                                       register_t* retval);
}
