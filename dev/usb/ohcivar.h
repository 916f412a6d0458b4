// The OHCI driver's records: soft descriptors wrapping the hardware ones,
// the controller state, the pipe and transfer records, and the entry
// points the bus front end calls.
//
// Locking: sc_lock (the bus lock, a spin mutex at the network soft level)
// guards every descriptor, the free lists, the hashes, the tree's
// bandwidth counters, the root hub's pending interrupt transfer and the
// soft-wake flag.  sc_intr_lock (level 6) guards sc_eintrs and the
// interrupt registers.  DMA memory for descriptor chunks is only ever
// taken with neither held: the free lists are refilled by the entry
// points before they lock, so code under the bus lock only pops.
#pragma once

#include <stdint.h>

#include <machine/bus_defs.h>

#include "dev/usb/ohcireg.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdivar.h"
#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/pool.h"
#include "sys/time.h"

struct usbd_xfer;

struct ohci_soft_ed {
    ohci_ed_t ed;
    struct ohci_soft_ed* next;
    ohci_physaddr_t physaddr;
    usb_dma_t dma;  // this ED within its chunk
};
typedef struct ohci_soft_ed ohci_soft_ed_t;
#define OHCI_SED_SIZE ((sizeof(struct ohci_soft_ed) + OHCI_ED_ALIGN - 1) / OHCI_ED_ALIGN * OHCI_ED_ALIGN)
#define OHCI_SED_CHUNK 128

struct ohci_soft_td {
    ohci_td_t td;
    struct ohci_soft_td* nexttd;  // next of its chain (the ED's list)
    struct ohci_soft_td* dnext;   // on the reversed done list
    ohci_physaddr_t physaddr;
    usb_dma_t dma;
    struct ohci_soft_td* hnext;  // in its hash bucket
    struct usbd_xfer* xfer;      // null for an idle tail
    uint16_t len;
    uint16_t flags;
#define OHCI_CALL_DONE 0x0001
#define OHCI_ADD_LEN 0x0002
#define OHCI_TD_ORPHAN 0x0004   // aborted after the controller retired it: freed when written back
#define OHCI_TD_ON_DONE 0x8000  // on the done list being walked
};
typedef struct ohci_soft_td ohci_soft_td_t;
#define OHCI_STD_SIZE ((sizeof(struct ohci_soft_td) + OHCI_TD_ALIGN - 1) / OHCI_TD_ALIGN * OHCI_TD_ALIGN)
#define OHCI_STD_CHUNK 128

struct ohci_soft_itd {
    ohci_itd_t itd;
    struct ohci_soft_itd* nextitd;
    struct ohci_soft_itd* dnext;
    ohci_physaddr_t physaddr;
    usb_dma_t dma;
    struct ohci_soft_itd* hnext;
    struct usbd_xfer* xfer;
    uint16_t flags;
#define OHCI_ITD_LAST 0x0001
#define OHCI_ITD_ON_DONE 0x8000
};
typedef struct ohci_soft_itd ohci_soft_itd_t;
#define OHCI_SITD_SIZE ((sizeof(struct ohci_soft_itd) + OHCI_ITD_ALIGN - 1) / OHCI_ITD_ALIGN * OHCI_ITD_ALIGN)
#define OHCI_SITD_CHUNK 64

#define OHCI_NO_EDS (2 * OHCI_NO_INTRS - 1)
#define OHCI_HASH_SIZE 128
#define HASH(a) (((a) >> 4) % OHCI_HASH_SIZE)

struct ohci_softc {
    device_t sc_dev;
    struct usbd_bus sc_bus;  // its ub_hcpriv is this record
    bus_space_tag_t iot;
    bus_space_handle_t ioh;
    bus_size_t sc_size;

    kmutex_t sc_lock;       // the bus lock
    kmutex_t sc_intr_lock;  // interrupt registers and sc_eintrs
    void* sc_rhsc_si;       // root-hub change soft interrupt

    usb_dma_t sc_hccadma;
    struct ohci_hcca* sc_hcca;
    ohci_soft_ed_t* sc_eds[OHCI_NO_EDS];
    unsigned sc_bws[OHCI_NO_INTRS];
    uint32_t sc_eintrs;

    ohci_soft_ed_t* sc_isoc_head;
    ohci_soft_ed_t* sc_ctrl_head;
    ohci_soft_ed_t* sc_bulk_head;

    ohci_soft_td_t* sc_hash_tds[OHCI_HASH_SIZE];
    ohci_soft_itd_t* sc_hash_itds[OHCI_HASH_SIZE];

    int sc_noport;
    uint8_t sc_addr;  // the root hub's device address
    uint8_t sc_conf;  // and its configuration value

    int sc_endian;  // non-zero: descriptors byte-swapped
#define OHCI_LITTLE_ENDIAN 0
#define OHCI_BIG_ENDIAN 1
    int sc_flags;
#define OHCIF_SUPERIO 0x0001

    char sc_softwake;
    kcondvar_t sc_softwake_cv;  // "ohciab"

    ohci_soft_ed_t* sc_freeeds;
    ohci_soft_td_t* sc_freetds;
    ohci_soft_itd_t* sc_freeitds;
    unsigned sc_nfreetds, sc_nfreeitds;
    unsigned sc_nstds, sc_nsitds;  // allocated in all (the done walk's bound)
    unsigned sc_nseds, sc_nfreeeds;
    usb_dma_t sc_freereqs;         // closed control pipes' request buffers, for reuse
    unsigned sc_nfreereqs;

    pool_cache_t sc_xferpool;  // "ohcixfer"
    struct usbd_xfer* sc_intrxfer;  // the root hub's pending interrupt transfer

    char sc_vendor[32];
    int sc_id_vendor;

    uint32_t sc_control;  // saved across suspend
    uint32_t sc_intre;

    unsigned sc_overrun_cnt;
    struct timeval sc_overrun_ntc;

    callout_t sc_tmo_rhsc;  // MP-safe
    device_t sc_child;
    char sc_dying;
    struct usb_dma_reserve sc_dma_reserve;
    bool sc_callout_made;
};
typedef struct ohci_softc ohci_softc_t;

// A transfer: the generic record, then its abort task.
struct ohci_xfer {
    struct usbd_xfer xfer;
    struct usb_task abort_task;
};
#define OHCI_XFER_ABORTING 0x01
#define OHCI_XFER_ABORTWAIT 0x02
// The time-out fired and its abort task is on its way; whoever ends the
// transfer first clears it, so a late task leaves the record alone.
#define OHCI_XFER_TIMEDOUT 0x04

struct ohci_pipe {
    struct usbd_pipe pipe;
    ohci_soft_ed_t* sed;
    union {
        ohci_soft_td_t* td;
        ohci_soft_itd_t* itd;
    } tail;
    union {
        struct {
            usb_dma_t reqdma;
            unsigned length;
        } ctl;
        struct {
            int nslots;
            int pos;
        } intr;
        struct {
            unsigned length;
            int isread;
        } bulk;
        struct {
            int next;  // frame to schedule next, -1 before the first
            int inuse;
        } iso;
    } u;
};

// Byte order of descriptor words.
static inline uint32_t O32TOH(const ohci_softc_t* sc, uint32_t v) {
    return sc->sc_endian == OHCI_BIG_ENDIAN ? __builtin_bswap32(v) : v;
}
static inline uint32_t HTOO32(const ohci_softc_t* sc, uint32_t v) { return O32TOH(sc, v); }
static inline uint16_t O16TOH(const ohci_softc_t* sc, uint16_t v) {
    return sc->sc_endian == OHCI_BIG_ENDIAN ? __builtin_bswap16(v) : v;
}
static inline uint16_t HTOO16(const ohci_softc_t* sc, uint16_t v) { return O16TOH(sc, v); }

[[nodiscard]] usbd_status ohci_init(ohci_softc_t* sc);
int ohci_intr(void* arg);
int ohci_detach(ohci_softc_t* sc, int flags);
int ohci_activate(device_t self, int act);
void ohci_childdet(device_t self, device_t child);
bool ohci_suspend(device_t dv, const pmf_qual_t* qual);
bool ohci_resume(device_t dv, const pmf_qual_t* qual);
bool ohci_shutdown(device_t dv, int flags);

// For the host harness and the benchmarks.
void ohci_softintr(void* bus);
usbd_status ohci_device_bulk_transfer(struct usbd_xfer* xfer);
extern const struct usbd_bus_methods ohci_bus_methods;
extern const struct usbd_pipe_methods ohci_root_ctrl_methods, ohci_root_intr_methods, ohci_device_ctrl_methods,
    ohci_device_intr_methods, ohci_device_isoc_methods, ohci_device_bulk_methods;
// The root hub's interrupt-tree choice for a polling interval (0 refused):
// the level npoll and the chosen tree ED.
int ohci_intr_npoll(int ival);
