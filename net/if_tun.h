// The tun devices: a point-to-point interface whose far end is a character
// device.  What the stack routes out of tunN is read from /dev/tunN; what a
// program writes there arrives as a received IPv4 or IPv6 packet.
//
// Locking: tun_softc_lock guards both lists; each unit's lock (taken after
// tun_softc_lock when both are held) its flags, the hand-off of packets and
// the sleeping reader; the send queue has its own lock as well.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "net/if.h"
#include "sys/fcntl.h"
#include "sys/mutex.h"
#include "sys/select.h"

struct knote;
struct lwp;
struct uio;

// Unit flags.
#define TUN_OPEN 0x0001
#define TUN_INITED 0x0002
#define TUN_IASET 0x0008
#define TUN_DSTADDR 0x0010
#define TUN_RWAIT 0x0040
#define TUN_ASYNC 0x0080
#define TUN_NBIO 0x0100
#define TUN_PREPADDR 0x0200
#define TUN_IFHEAD 0x0400
#define TUN_READY (TUN_OPEN | TUN_INITED | TUN_IASET)

#define TUNMTU 1500
#define TUN_WRITE_MAX 1500  // fixed: a larger MTU does not lift it
#define TUN_MIN_MTU 576
#define IFT_TUNNEL 131

#define TUNSDEBUG _IOW('t', 90, int)
#define TUNGDEBUG _IOR('t', 89, int)
#define TUNSIFMODE _IOW('t', 88, int)
#define TUNSLMODE _IOW('t', 87, int)
#define TUNSIFHEAD _IOW('t', 66, int)
#define TUNGIFHEAD _IOR('t', 65, int)
static_assert(TUNSDEBUG == 0x8004745a && TUNGIFHEAD == 0x40047441, "tun request codes");

struct tun_softc {
    struct ifnet tun_if;
    uint16_t tun_flags;
    int tun_pgid;  // a process, a negated process group, or 0
    struct selinfo tun_rsel;
    struct selinfo tun_wsel;
    int tun_unit;
    kmutex_t tun_lock;
    struct {
        struct tun_softc* le_next;
        struct tun_softc** le_prev;
    } tun_list;
    void* tun_isih;
};

extern "C" {

extern kmutex_t tun_softc_lock;
extern struct if_clone tun_cloner;
extern int tundebug;
extern const struct cdevsw tun_cdevsw;

void tunattach(int count);
int tun_clone_create(struct if_clone* ifc, int unit);
int tun_clone_destroy(struct ifnet* ifp);
// Returns with the unit's lock held.
struct tun_softc* tun_find_unit(dev_t dev);
struct tun_softc* tun_find_zunit(int unit);

int tunopen(dev_t dev, int flag, int mode, struct lwp* l);
int tunclose(dev_t dev, int flag, int mode, struct lwp* l);
int tunread(dev_t dev, struct uio* uio, int ioflag);
int tunwrite(dev_t dev, struct uio* uio, int ioflag);
int tunioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int tunpoll(dev_t dev, int events, struct lwp* l);
int tunkqfilter(dev_t dev, struct knote* kn);
void filt_tunrdetach(struct knote* kn);
int filt_tunread(struct knote* kn, long hint);

int tun_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
int tun_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void tun_i_softintr(void* arg);

}  // extern "C"
