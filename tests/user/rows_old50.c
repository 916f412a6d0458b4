// Rows of the old numbers of release 5.0 and 6.0: 32-bit seconds in every time value, spec, interval and usage record, the 3.0 status layout, the 5.0 System V IPC records, and the old parks.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a zeroed context: read whole (80 bytes), and refused, for its
// status word names no user mode.
static long r_sigreturn13_zero(void) {
    static uint32_t context[20];
    memset(context, 0, sizeof context);
    return compat_13_sigreturn(context);
}

// ---- fs

// ---- time

// ---- sig

// ---- ipc

// ---- net

#include "socket_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int close(int fd);

#define NET_AF_INET 2
#define NET_OSIOCGIFDATA 0xc0906980ul
#define NET_OSIOCZIFDATA 0xc0906981ul
#define NET_SIOCGIFDATA 0xc0986985ul

// The old interface data: the current statistics up to the last change,
// then that time in microseconds.
struct net_oifdata {
    char name[16];
    unsigned char type, addrlen, hdrlen, pad;
    int32_t link_state;
    uint64_t mtu;
    int64_t metric;
    uint64_t baudrate;
    uint64_t counters[11];
    int32_t lastchange_sec;
    uint32_t lastchange_usec;
};
_Static_assert(sizeof(struct net_oifdata) == 144, "old interface data is 144 bytes");
struct net_ifdata {
    char name[16];
    unsigned char type, addrlen, hdrlen, pad;
    int32_t link_state;
    uint64_t mtu;
    int64_t metric;
    uint64_t baudrate;
    uint64_t counters[11];
    int64_t lastchange_sec;
    int32_t lastchange_nsec;
    int32_t lastchange_pad;
};
_Static_assert(sizeof(struct net_ifdata) == 152, "interface data is 152 bytes");

static uint32_t net_odata_digest(const struct net_oifdata* d) {
    uint32_t h = old_digest_bytes(OLD_DIGEST_INIT, d->name, 16);
    h = old_digest(h, (uint32_t)(d->type | d->addrlen << 8 | d->hdrlen << 16 | d->pad << 24));
    h = old_digest(h, (uint32_t)d->link_state);
    h = old_digest64(old_digest64(old_digest64(h, d->mtu), (uint64_t)d->metric), d->baudrate);
    for (int i = 0; i < 11; i++) h = old_digest64(h, d->counters[i]);
    return old_digest(old_digest(h, (uint32_t)d->lastchange_sec), d->lastchange_usec);
}
static uint32_t net_cdata_digest(const struct net_ifdata* d) {
    uint32_t h = old_digest_bytes(OLD_DIGEST_INIT, d->name, 16);
    h = old_digest(h, (uint32_t)(d->type | d->addrlen << 8 | d->hdrlen << 16));
    h = old_digest(h, (uint32_t)d->link_state);
    h = old_digest64(old_digest64(old_digest64(h, d->mtu), (uint64_t)d->metric), d->baudrate);
    for (int i = 0; i < 11; i++) h = old_digest64(h, d->counters[i]);
    return old_digest(old_digest(h, (uint32_t)d->lastchange_sec), (uint32_t)(d->lastchange_nsec / 1000));
}

// lo0's old data beside its current data, after a datagram of its own
// so that the counters are not all zero.
static long r_oifdata_lo0(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    static const unsigned char discard[16] = {16, NET_AF_INET, 0, 9, 127, 0, 0, 1};
    if (sendto(s, "x", 1, 0, discard, sizeof discard) != 1) {
        close(s);
        return 3;
    }
    struct net_oifdata o;
    struct net_ifdata c;
    memset(&o, 0xee, sizeof o);
    memset(&o.name, 0, sizeof o.name);
    memset(&c, 0, sizeof c);
    memcpy(o.name, "lo0", 3);
    memcpy(c.name, "lo0", 3);
    long r = 1;
    if (ioctl(s, NET_OSIOCGIFDATA, &o) == 0 && ioctl(s, NET_SIOCGIFDATA, &c) == 0)
        r = c.counters[0] == 0 ? 2 : old_rows_agree(net_odata_digest(&o), net_cdata_digest(&c));
    close(s);
    return r;
}

// Get-and-zero needs the interface authorisation; an unknown name ENXIO.
static long r_ozifdata_user(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    struct net_oifdata o;
    memset(&o, 0, sizeof o);
    memcpy(o.name, "lo0", 3);
    const long r = ioctl(s, NET_OSIOCZIFDATA, &o);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}
static long r_oifdata_unknown(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    struct net_oifdata o;
    memset(&o, 0, sizeof o);
    memcpy(o.name, "nosuch9", 7);
    const long r = ioctl(s, NET_OSIOCGIFDATA, &o);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}

// Privileged: get-and-zero answers the counters before and leaves them
// zero, as the current data then shows.
static long r_ozifdata_priv(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    struct net_oifdata o;
    struct net_ifdata before, after;
    memset(&o, 0, sizeof o);
    memset(&before, 0, sizeof before);
    memcpy(o.name, "lo0", 3);
    memcpy(before.name, "lo0", 3);
    long r = 1;
    if (ioctl(s, NET_SIOCGIFDATA, &before) == 0 && ioctl(s, NET_OSIOCZIFDATA, &o) == 0) {
        after = before;
        r = ioctl(s, NET_SIOCGIFDATA, &after) == 0 ? 0 : 2;
        for (int i = 0; r == 0 && i < 11; i++)
            if (o.counters[i] != before.counters[i] || after.counters[i] != 0) r = 10 + i;
    }
    close(s);
    return r;
}

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("103 on a zeroed context: EINVAL", r_sigreturn13_zero, -1, EINVAL),

    // ---- fs

    // ---- time

    // ---- sig

    // ---- ipc

    // ---- net
    ROW_BOARD("old interface data of lo0 agrees with the current data", r_oifdata_lo0, 0, 0),
    ROW_BOARD("old interface data of no interface: ENXIO", r_oifdata_unknown, -1, ENXIO),
    ROW_BOARD("old get-and-zero as a user: EPERM", r_ozifdata_user, -1, EPERM),
    ROW_PRIV("old get-and-zero answers the counters and zeroes them", r_ozifdata_priv, 0, 0),

    // ---- dev

};

ROWS_MAIN(rows)
