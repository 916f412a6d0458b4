// Pulse-per-second capture: the driver-independent side of the PPS ioctl
// interface.  A serial driver whose carrier line carries the pulse keeps a
// struct pps_state in its softc (zeroed), sets the capture bits of ppscap
// and calls pps_init at open; at each edge its interrupt handler calls
// pps_capture and pps_event back to back with timecounter_lock held.
#pragma once

#include <stdint.h>

#include "sys/time.h"

#define PPS_API_VERS_1 1

#define PPS_CAPTUREASSERT 0x1
#define PPS_CAPTURECLEAR 0x2
#define PPS_CAPTUREBOTH 0x3
#define PPS_OFFSETASSERT 0x10
#define PPS_OFFSETCLEAR 0x20
#define PPS_TSFMT_TSPEC 0x1000

// The reference modes of pps_ref_event: which counter value dates the
// event, and whether the event starts a second.
#define PPS_REFEVNT_CAPTURE 0x01
#define PPS_REFEVNT_CURRENT 0x02
#define PPS_REFEVNT_CAPCUR 0x04
#define PPS_REFEVNT_PPS 0x10

// The ioctl requests (group '1').
#define PPS_IOC_CREATE 0x20003101u
#define PPS_IOC_DESTROY 0x20003102u
#define PPS_IOC_SETPARAMS 0x80283103u
#define PPS_IOC_GETPARAMS 0x40283104u
#define PPS_IOC_GETCAP 0x40043105u
#define PPS_IOC_FETCH 0xc0303106u
#define PPS_IOC_KCBIND 0x80043107u

typedef struct {
    int32_t api_version;
    int32_t mode;
    struct timespec assert_off_tu;
    struct timespec clear_off_tu;
} pps_params_t;

typedef struct {
    uint32_t assert_sequence;
    uint32_t clear_sequence;
    struct timespec assert_tu;
    struct timespec clear_tu;
    int32_t current_mode;
    int32_t pad;
} pps_info_t;

static_assert(sizeof(pps_params_t) == 40 && sizeof(pps_info_t) == 48, "PPS records are 40 and 48 bytes");

struct timehands;
struct timecounter;

struct pps_state {
    struct timehands* capth;  // current at the last capture
    unsigned capgen;          // its generation then; 0: capture invalid
    uint64_t capcount;
    pps_params_t ppsparam;
    pps_info_t ppsinfo;
    int kcmode;
    int ppscap;
    struct timecounter* ppstc;  // the counter of the previous event
    uint64_t ppscount[3];       // last assert, last clear, reference
};

extern "C" {
void pps_init(struct pps_state* pps);
// 0, an error, or EPASSTHROUGH for a request that is not the PPS
// interface's.
int pps_ioctl(unsigned long cmd, void* data, struct pps_state* pps);
void pps_capture(struct pps_state* pps);
void pps_event(struct pps_state* pps, int event);
void pps_ref_event(struct pps_state* pps, int event, const struct bintime* ref_ts, int refmode);
}
