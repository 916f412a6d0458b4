// The PS/2 mouse on the auxiliary slot of the port layer: its record,
// protocols and entry points, for the mouse's own tests.
#pragma once

#include <stdint.h>

#include "dev/pckbport/pckbportvar.h"
#include "dev/wscons/wsmousevar.h"
#include "sys/device.h"
#include "sys/pmf.h"
#include "sys/time.h"

// Mouse commands.
#define PMS_SET_RES 0xe8
#define PMS_SEND_DEV_ID 0xf2
#define PMS_SET_SAMPLE 0xf3
#define PMS_DEV_ENABLE 0xf4
#define PMS_DEV_DISABLE 0xf5
#define PMS_RESET 0xff
#define PMS_RSTDONE 0xaa

// Protocol numbers: indices of pms_protocols.
#define PMS_UNKNOWN 0
#define PMS_STANDARD 1
#define PMS_SCROLL3 2
#define PMS_SCROLL5 3
#define PMS_SYNAPTICS 4
#define PMS_ELANTECH 5

struct pms_protocol {
    int rates[3];  // 0: detected otherwise, or not at all
    int response;  // the identifier that answers the rates
    const char* name;
};
extern const struct pms_protocol pms_protocols[6];

struct pms_softc {
    device_t sc_dev;
    pckbport_tag_t sc_kbctag;
    int sc_kbcslot;
    int sc_enabled;  // also what the reset thread sleeps on
    int inputstate;  // bytes of the packet so far
    unsigned int buttons;
    int protocol;
    unsigned char packet[4];
    struct timeval last, current;
    device_t sc_wsmousedev;
    struct lwp* sc_event_thread;
};

int pmsprobe(device_t parent, struct cfdata* cf, void* aux);
void pmsattach(device_t parent, device_t self, void* aux);
int pms_enable(void* v);
void pms_disable(void* v);
int pms_ioctl(void* v, unsigned long cmd, void* data, int flag, struct lwp* l);
void pmsinput(void* vsc, int data);
void pms_reset_thread(void* arg);
bool pms_suspend(device_t dv, const pmf_qual_t* qual);
bool pms_resume(device_t dv, const pmf_qual_t* qual);
extern const struct wsmouse_accessops pms_accessops;
