// The SCSI/ATAPI midlayer records as the host adapters see them: the
// adapter and channel a controller fills in, the periph the midlayer keeps
// per target, the transfer it hands to the adapter's request function, and
// the midlayer services the adapters call.
//
// Exclusion: channel, periph and transfer state change at splbio() (this is
// a uniprocessor kernel); the adapters' interrupt handlers run there too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/device.h"

struct buf;
struct scsipi_channel;
struct scsipi_periph;
struct scsipi_xfer;

// ---- Adapter.
#define ADAPTER_REQ_RUN_XFER 0
#define ADAPTER_REQ_GROW_RESOURCES 1
#define ADAPTER_REQ_SET_XFER_MODE 2

#define SCSIPI_ADAPT_POLL_ONLY 0x1

struct scsipi_adapter {
    device_t adapt_dev;
    int adapt_nchannels;
    int adapt_refcnt;  // changed at splbio
    void (*adapt_request)(struct scsipi_channel* chan, int req, void* arg);
    void (*adapt_minphys)(struct buf* bp);
    int adapt_flags;  // SCSIPI_ADAPT_*
    int (*adapt_enable)(device_t dev, int on);  // optional: 0 or an error
};

// ---- Bus type: what the midlayer does on this kind of bus.
struct scsipi_bustype {
    int bustype_type;  // SCSIPI_BUSTYPE_*
    int (*bustype_cmd)(struct scsipi_periph* periph, void* cmd, int cmdlen, void* data, int datalen, int retries,
                       int timeout, struct buf* bp, int flags);
    int (*bustype_interpret_sense)(struct scsipi_xfer* xs);
    void (*bustype_printaddr)(struct scsipi_periph* periph);
    void (*bustype_kill_pending)(struct scsipi_periph* periph);
    void (*bustype_async_event)(struct scsipi_channel* chan, int event, void* arg);  // optional
};

// ---- Channel.
#define SCSIPI_CHAN_OPENINGS 0x1  // openings are counted per channel

struct scsipi_channel {
    const struct scsipi_bustype* chan_bustype;
    struct scsipi_adapter* chan_adapter;
    int chan_channel;
    int chan_flags;  // SCSIPI_CHAN_*
    int chan_openings;
    int chan_max_periph;
    int chan_ntargets;
    int chan_nluns;
};

// ---- Periph.
#define PERIPH_REMOVABLE 0x1

#define PERIPH_CAP_CMD16 0x800  // 16-byte command packets
// ATAPI packet-request type (identification word 0 bits 5-6).
#define ATAPI_CFG_DRQ_MASK 0x60
#define ATAPI_CFG_IRQ_DRQ 0x20  // the device interrupts when it wants the packet

#define PQUIRK_NOSENSE 0x4000  // never request sense from this periph
#define PQUIRK_ONLYBIG 0x8000  // only 10-byte and longer commands

// What a periph's driver does for the midlayer.
struct scsipi_periphsw {
    int (*psw_error)(struct scsipi_xfer* xs);  // -1: the midlayer's own handling
    void (*psw_start)(struct scsipi_periph* periph);
    void (*psw_done)(struct scsipi_xfer* xs, int error);
};

struct scsipi_periph {
    struct scsipi_channel* periph_channel;
    int periph_target;
    int periph_lun;
    int periph_type;
    int periph_flags;  // PERIPH_*
    int periph_cap;    // ATAPI_CFG_DRQ_MASK bits, PERIPH_CAP_*
    int periph_quirks;  // PQUIRK_*
    const struct scsipi_periphsw* periph_switch;
};

// ---- Transfer.
#define XS_CTL_POLL 0x00000002
#define XS_CTL_DATA_IN 0x00001000
#define XS_CTL_DATA_OUT 0x00002000
#define XS_CTL_REQSENSE 0x00800000

#define XS_STS_DONE 0x1

// Error codes set by the adapter.
#define XS_NOERROR 0
#define XS_SHORTSENSE 2        // the ATAPI sense byte holds the error register
#define XS_DRIVER_STUFFUP 3
#define XS_RESOURCE_SHORTAGE 4
#define XS_SELTIMEOUT 5
#define XS_TIMEOUT 6
#define XS_BUSY 7              // with SCSI status CHECK CONDITION: sense is to be fetched
#define XS_RESET 8

#define SCSI_CHECK 0x02  // SCSI status: check condition

struct scsipi_xfer {
    int xs_control;  // XS_CTL_*
    volatile int xs_status;  // XS_STS_*
    struct scsipi_periph* xs_periph;
    const uint8_t* cmd;  // the command packet
    int cmdlen;
    uint8_t* data;
    int datalen;
    int resid;  // bytes not transferred
    int error;  // XS_*
    uint8_t status;  // SCSI status
    union {
        uint8_t atapi_sense;  // the ATAPI error register of a short sense
    } sense;
    int timeout;  // milliseconds
    void (*xs_done)(struct scsipi_xfer* xs);  // optional: called by scsipi_done
    void* xs_private;                         // the issuer's
};

#define SCSIPI_BUSTYPE_ATAPI 1
#define SCSIPI_BUSTYPE_ATA 2

#define PR_NOWAIT 0x1  // scsipi_alloc_periph: must not sleep

extern "C" {
// Completes a transfer: marks it done, wakes whoever sleeps on it (or calls
// xs_done) and lets the channel run its next transfer.  splbio held.
void scsipi_done(struct scsipi_xfer* xs);
// A zeroed periph, or NULL.
struct scsipi_periph* scsipi_alloc_periph(int flags);
struct scsipi_periph* scsipi_lookup_periph(struct scsipi_channel* chan, int target, int lun);
// Copies an identification string of at most slen bytes into dst (dlen
// bytes, always NUL-terminated): unprintable characters become '?', runs of
// blanks one blank, leading and trailing blanks go.
void scsipi_strvis(char* dst, int dlen, const char* src, int slen);
}
