// The atabus device's own state: the list of channels waiting to be
// configured (one at a time, in attach order), the attachment and
// control-device entry points, and the power hooks.
//
// Locks: atabus_qlock (adaptive, no interrupt level) with atabus_qcv
// ("atainitq") guards atabus_initq_head; every insertion and removal is
// made under it.  Channel and drive state are changed at splvm().
#pragma once

#include "dev/ata/atavar.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/pmf.h"

struct atabus_initq {
    struct {
        struct atabus_initq* tqe_next;
        struct atabus_initq** tqe_prev;
    } atabus_initq;
    struct atabus_softc* atabus_sc;
};

struct atabus_initq_head_t {
    struct atabus_initq* tqh_first;
    struct atabus_initq** tqh_last;
};

extern struct atabus_initq_head_t atabus_initq_head;
extern kmutex_t atabus_qlock;
extern kcondvar_t atabus_qcv;
extern struct lwp* atabus_cfg_lwp;
extern once_t ata_init_ctrl;

extern struct cfdriver atabus_cd;
extern struct cfattach atabus_ca;
extern const struct cdevsw atabus_cdevsw;

// The row locator of the "ata" attribute.
#define ATACF_CHANNEL 0
#define ATACF_CHANNEL_DEFAULT (-1)
// The row locator of the "ata_hl" attribute.
#define ATA_HLCF_DRIVE 0
#define ATA_HLCF_DRIVE_DEFAULT (-1)

extern "C" {
int atabus_match(device_t parent, struct cfdata* cf, void* aux);
void atabus_attach(device_t parent, device_t self, void* aux);
int atabus_detach(device_t self, int flags);
int atabus_rescan(device_t self, const char* ifattr, const int* locators);
void atabus_childdetached(device_t self, device_t child);
bool atabus_suspend(device_t dv, const pmf_qual_t* qual);
bool atabus_resume(device_t dv, const pmf_qual_t* qual);

int atabusopen(dev_t dev, int flag, int fmt, struct lwp* l);
int atabusclose(dev_t dev, int flag, int fmt, struct lwp* l);
int atabusioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l);
}
