// The bus-independent core of the NCR 53C9x SCSI controllers: the
// adapter state a front end embeds first in its own, the glue table it
// supplies, and the core's per-target, per-LUN and per-command records.
//
// Locking: every field the core owns is guarded by sc_lock, a spin mutex
// at the block-I/O level, taken by the request routine, the interrupt
// handler, the callouts and the ioctl.  The core releases it only around
// scsipi_done (inside ncr53c9x_done) and, when polling, around each call
// of the interrupt handler.  The glue operations run with it held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/ncr53c9xreg.h"
#include "dev/scsipi/scsipiconf.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/evcnt.h"
#include "sys/mutex.h"

struct ncr53c9x_adapter;

// Chip variants (sc_rev).
#define NCR_VARIANT_ESP100 0
#define NCR_VARIANT_ESP100A 1
#define NCR_VARIANT_ESP200 2
#define NCR_VARIANT_NCR53C94 3
#define NCR_VARIANT_NCR53C96 4
#define NCR_VARIANT_ESP406 5
#define NCR_VARIANT_FAS408 6
#define NCR_VARIANT_FAS216 7
#define NCR_VARIANT_AM53C974 8
#define NCR_VARIANT_FAS366 9
#define NCR_VARIANT_NCR53C90_86C01 10
#define NCR_VARIANT_MAX 10

// The front end's operations, in this order.  gl_clear_latched_intr may
// be null.  gl_dma_intr returns 0, or -1 on a DMA error; gl_dma_setup
// prepares one transfer of at most *dmasize bytes from *addr (direction:
// non-zero into memory), leaves in *dmasize the count to program, and
// updates *addr and *len when the transfer ends (in gl_dma_intr).
struct ncr53c9x_front_ops {
    uint8_t (*gl_read_reg)(struct ncr53c9x_adapter* sc, int reg);
    void (*gl_write_reg)(struct ncr53c9x_adapter* sc, int reg, uint8_t v);
    int (*gl_dma_isintr)(struct ncr53c9x_adapter* sc);
    void (*gl_dma_reset)(struct ncr53c9x_adapter* sc);
    int (*gl_dma_intr)(struct ncr53c9x_adapter* sc);
    int (*gl_dma_setup)(struct ncr53c9x_adapter* sc, uint8_t** addr, size_t* len, int datain, size_t* dmasize);
    void (*gl_dma_go)(struct ncr53c9x_adapter* sc);
    void (*gl_dma_stop)(struct ncr53c9x_adapter* sc);
    int (*gl_dma_isactive)(struct ncr53c9x_adapter* sc);
    void (*gl_clear_latched_intr)(struct ncr53c9x_adapter* sc);
};

// Command block flags.
#define ECB_ALLOC 0x001
#define ECB_READY 0x002
#define ECB_SENSE 0x004
#define ECB_ABORT 0x040
#define ECB_RESET 0x080
#define ECB_TENTATIVE_DONE 0x100
#define ECB_LOST 0x200  // the target let the bus go mid-command; its sense follows
#define ECB_WRONG_DIR 0x400  // a data phase the other way from the transfer's: padded, the command fails

struct ncr53c9x_ecb {
    struct {
        struct ncr53c9x_ecb* tqe_next;
        struct ncr53c9x_ecb** tqe_prev;
    } chain;  // the ready list
    struct scsipi_xfer* xs;
    int flags;
    int timeout;  // ms
    // IDENTIFY, tag type and tag id, then the CDB: one block for a
    // select-with-ATN-and-3-bytes or a DMA selection.
    struct {
        uint8_t msg[3];
        uint8_t cmd[16];
    } cmd;
    uint8_t* daddr;  // saved data pointer
    int clen;
    size_t dleft;  // saved count
    uint8_t stat;
    uint8_t tag[2];  // type (0: untagged), id
};
static_assert(offsetof(struct ncr53c9x_ecb, cmd.cmd) - offsetof(struct ncr53c9x_ecb, cmd.msg) == 3);

// LUN busy states.
#define LUN_FREE 0
#define LUN_BUSY 1
#define LUN_RESERVED 2  // held for a REQUEST SENSE

struct ncr53c9x_linfo {
    int64_t lun;
    struct {
        struct ncr53c9x_linfo* le_next;
        struct ncr53c9x_linfo** le_prev;
    } link;
    time_t last_used;
    unsigned char used;  // tagged commands outstanding
    unsigned char busy;  // LUN_*
    struct ncr53c9x_ecb* untagged;
    struct ncr53c9x_ecb* queued[256];
};

// Target flags.
#define T_NEGOTIATE 0x02
#define T_WIDE_SENT 0x04  // wide negotiation sent, not yet answered
#define T_SYNCMODE 0x08
#define T_SYNCHOFF 0x10
#define T_RSELECTOFF 0x20  // no disconnection, no tags
#define T_TAG 0x40
#define T_WIDE 0x80  // wide negotiation needed

struct ncr53c9x_tinfo {
    int cmds, dconns, senses;
    uint8_t flags;
    uint8_t period, offset;  // period in 4-ns units
    uint8_t cfg3;
    uint8_t width;  // 1: 16 bits
    struct {
        struct ncr53c9x_linfo* lh_first;
    } luns;
    struct ncr53c9x_linfo* lun[8];
};

// Adapter states.
#define NCR_INIT 0
#define NCR_IDLE 1
#define NCR_SELECTING 2
#define NCR_RESELECTED 3
#define NCR_IDENTIFIED 4
#define NCR_CONNECTED 5
#define NCR_DISCONNECT 6
#define NCR_CMDCOMPLETE 7
#define NCR_CLEANING 8
#define NCR_SBR 9

// Adapter flags.
#define NCR_DROP_MSGI 0x01
#define NCR_ABORTING 0x02
#define NCR_SYNCHNEGO 0x08
#define NCR_ICCS 0x10
#define NCR_WAITI 0x20
#define NCR_ATN 0x40
#define NCR_EXPECT_ILLCMD 0x80

// Message-out bits; the lowest pending is sent first.
#define SEND_DEV_RESET 0x001
#define SEND_PARITY_ERROR 0x002
#define SEND_INIT_DET_ERR 0x004
#define SEND_REJECT 0x008
#define SEND_IDENTIFY 0x010
#define SEND_ABORT 0x020
#define SEND_WDTR 0x040
#define SEND_SDTR 0x080
#define SEND_TAG 0x100

// Features.
#define NCR_F_HASCFG3 0x01
#define NCR_F_FASTSCSI 0x02
#define NCR_F_DMASELECT 0x04
#define NCR_F_SELATN3 0x08

#define NCR_MAX_MSG_LEN 8   // the message-out buffer the core allocates
#define NCR_IMSG_LEN 9      // the message-in buffer the core allocates
#define NCR_MSG_MAX 7       // a longer incoming message is rejected

struct ncr53c9x_adapter {
    // Filled by the front end before ncr53c9x_attach.
    device_t sc_dev;
    const struct ncr53c9x_front_ops* sc_glue;
    int sc_rev;  // NCR_VARIANT_*
    int sc_freq;  // MHz
    int sc_id;
    uint8_t sc_cfg1, sc_cfg2, sc_cfg3, sc_cfg3_fscsi, sc_cfg4, sc_cfg5;
    int sc_features;  // the front end may set NCR_F_DMASELECT
    int sc_minsync;  // 4-ns units; 0: no synchronous transfers
    size_t sc_maxxfer;
    uint8_t* sc_omess;  // optional: at least 8 bytes (sc_omess_size)
    uint8_t* sc_imess;  // optional: at least 9 bytes (sc_imess_size)
    size_t sc_omess_size, sc_imess_size;
    struct evcnt sc_intrcnt;
    // Optional: the chip's registers as memory, register r at
    // sc_regwin[r << sc_regshift], for a front end whose register
    // operations are plain accesses there; the core then makes them itself.
    volatile uint8_t* sc_regwin;
    int sc_regshift;

    // The core's.
    struct scsipi_adapter sc_adapter;
    struct scsipi_channel sc_channel;
    device_t sc_child;
    callout_t sc_watchdog;
    int sc_cfflags;
    int sc_ccf;
    int sc_shortcut_us;  // how long the handler waits for a following interrupt
    uint8_t sc_timeout;
    uint8_t sc_espstat, sc_espintr, sc_espstep, sc_espstat2;
    uint8_t sc_lastcmd;
    struct {
        struct ncr53c9x_ecb* tqh_first;
        struct ncr53c9x_ecb** tqh_last;
    } ready_list;
    struct ncr53c9x_ecb* sc_nexus;
    int sc_ntarg;
    struct ncr53c9x_tinfo* sc_tinfo;
    uint8_t* sc_dp;  // current data pointer
    size_t sc_dleft;  // current data count
    int sc_phase, sc_prevphase;
    int sc_state;
    int sc_flags;
    uint8_t sc_selid;
    uint8_t sc_lastid;  // the saved IDENTIFY of a reselection (0: none)
    int sc_msgout, sc_msgpriq, sc_msgoutq;
    uint8_t* sc_omp;
    size_t sc_omlen;
    size_t sc_imlen;
    bool sc_imoverflow;  // the FIFO held more than the message-in buffer
    uint8_t* sc_cmdp;
    size_t sc_cmdlen;
    bool sc_own_omess, sc_own_imess;
    kmutex_t sc_lock;
};

extern "C" {
extern const char* const ncr53c9x_variant_names[NCR_VARIANT_MAX + 1];

void ncr53c9x_attach(struct ncr53c9x_adapter* sc);
int ncr53c9x_detach(struct ncr53c9x_adapter* sc, int flags);
void ncr53c9x_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
int ncr53c9x_intr(void* arg);
void ncr53c9x_reset(struct ncr53c9x_adapter* sc);
void ncr53c9x_init(struct ncr53c9x_adapter* sc, int doreset);
struct ncr53c9x_ecb* ncr53c9x_get_ecb(struct ncr53c9x_adapter* sc);
void ncr53c9x_free_ecb(struct ncr53c9x_adapter* sc, struct ncr53c9x_ecb* ecb);
void ncr53c9x_update_xfer_mode(struct ncr53c9x_adapter* sc, int target);
void ncr53c9x_sense(struct ncr53c9x_adapter* sc, struct ncr53c9x_ecb* ecb);
void ncr53c9x_abort(struct ncr53c9x_adapter* sc, struct ncr53c9x_ecb* ecb);
void ncr53c9x_done(struct ncr53c9x_adapter* sc, struct ncr53c9x_ecb* ecb) REQUIRES(sc->sc_lock);
void ncr53c9x_clear(struct ncr53c9x_adapter* sc, scsipi_xfer_result_t error) REQUIRES(sc->sc_lock);
void ncr53c9x_msgin(struct ncr53c9x_adapter* sc);
int ncr53c9x_reselect(struct ncr53c9x_adapter* sc, int message, int tagtype, int tagid);
int ncr53c9x_rdfifo(struct ncr53c9x_adapter* sc, int how);
void ncr53c9x_wrfifo(struct ncr53c9x_adapter* sc, const uint8_t* p, int len);
void ncr53c9x_flushfifo(struct ncr53c9x_adapter* sc);
void ncr53c9x_dequeue(struct ncr53c9x_adapter* sc, struct ncr53c9x_ecb* ecb);
void ncr53c9x_sched(struct ncr53c9x_adapter* sc);
void ncr53c9x_timeout(void* arg);
void ncr53c9x_watch(void* arg);
int ncr53c9x_ioctl(struct scsipi_channel* chan, unsigned long cmd, void* data, int flag, struct lwp* l);
}

// ncr53c9x_rdfifo's second argument.
#define NCR_RDFIFO_START 0
#define NCR_RDFIFO_CONTINUE 1
