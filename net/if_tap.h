// The tap devices: a virtual Ethernet interface whose cable is a character
// device.  Every frame the interface sends is queued for a reader of
// /dev/tapN (or of a descriptor cloned from /dev/tap); every frame written
// there is received as if it had come in on a wire.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/device.h"
#include "sys/fcntl.h"
#include "sys/mutex.h"
#include "sys/select.h"
#include "sys/time.h"

struct file;
struct knote;
struct lwp;
struct stat;
struct sysctllog;
struct sysctlnode;
struct uio;

// Unit flags.
#define TAP_INUSE 0x1
#define TAP_ASYNCIO 0x2
#define TAP_NBIO 0x4
#define TAP_GOING 0x8
#define TAP_CLONED 0x10  // belongs to a descriptor of the cloning node

#define TAP_CLONER 0xfffff      // the minor number of the cloning node
#define TAP_WRITE_MAX ETHER_MAX_LEN_JUMBO  // a jumbo frame with its header and a VLAN tag

// The interface name, into the start of a 144- or a 32-byte record.
#define TAPGIFNAME _IOR('e', 0, char[144])
#define TAPGIFNAME_SHORT _IOR('e', 0, char[32])
#ifndef SIOCSIFPHYADDR
#define SIOCSIFPHYADDR 0x80406946u  // in_aliasreq
#endif
#define SIOCSIFMEDIA_SHORT 0xc0206935u  // set media through a 32-byte record
static_assert(TAPGIFNAME == 0x40906500 && TAPGIFNAME_SHORT == 0x40206500, "tap request codes");

struct tap_softc {
    device_t sc_dev;
    struct ifmedia sc_im;
    struct ethercom sc_ec;
    int sc_flags;
    struct selinfo sc_rsel;
    int sc_pgid;
    kmutex_t sc_rdlock;
    kmutex_t sc_kqlock;
    void* sc_sih;
    struct timespec sc_atime;
    struct timespec sc_mtime;
    struct timespec sc_btime;
};

extern "C" {

extern struct cfdriver tap_cd;
extern struct cfattach tap_ca;
extern struct if_clone tap_cloners;
extern int tap_node;
extern const struct cdevsw tap_cdevsw;
extern const struct fileops tap_fileops;

void tapattach(int count);
void sysctl_tap_setup(struct sysctllog** clog);

int tap_match(device_t parent, struct cfdata* cf, void* aux);
void tap_attach(device_t parent, device_t self, void* aux);
int tap_detach(device_t self, int flags);

int tap_clone_create(struct if_clone* ifc, int unit);
int tap_clone_destroy(struct ifnet* ifp);
struct tap_softc* tap_clone_creator(int unit);
int tap_clone_destroyer(device_t dev);

int tap_cdev_open(dev_t dev, int flags, int fmt, struct lwp* l);
int tap_cdev_close(dev_t dev, int flags, int fmt, struct lwp* l);
int tap_cdev_read(dev_t dev, struct uio* uio, int flags);
int tap_cdev_write(dev_t dev, struct uio* uio, int flags);
int tap_cdev_ioctl(dev_t dev, unsigned long cmd, void* data, int flags, struct lwp* l);
int tap_cdev_poll(dev_t dev, int events, struct lwp* l);
int tap_cdev_kqfilter(dev_t dev, struct knote* kn);

int tap_dev_close(struct tap_softc* sc);
int tap_dev_read(int unit, struct uio* uio, int flags);
int tap_dev_write(int unit, struct uio* uio, int flags);
int tap_dev_ioctl(int unit, unsigned long cmd, void* data, struct lwp* l);
int tap_dev_poll(int unit, int events, struct lwp* l);
int tap_dev_kqfilter(int unit, struct knote* kn);

int tap_ioctl(struct ifnet* ifp, u_long cmd, void* data);
int tap_init(struct ifnet* ifp);
void tap_start(struct ifnet* ifp);
void tap_stop(struct ifnet* ifp, int disable);
int tap_mediachange(struct ifnet* ifp);
void tap_mediastatus(struct ifnet* ifp, struct ifmediareq* req);
void tap_softintr(void* arg);
int tap_sysctl_handler(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                       const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int tap_kqread(struct knote* kn, long hint);
void tap_kqdetach(struct knote* kn);

}  // extern "C"
