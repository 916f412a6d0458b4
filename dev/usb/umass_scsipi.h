// USB mass storage behind the SCSI/ATAPI midlayer: a one-channel host
// adapter that hands each transfer to the device's wire transport and
// fetches sense itself after a failed command.
#pragma once

#include "dev/ata/atavar.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/usb/umassvar.h"

// Longest command block the transports send: an ATAPI/UFI REQUEST SENSE
// goes out as 12 bytes, so its block is kept that long.
#define UMASS_SENSE_CMDLEN 12

struct umass_scsipi_softc {
    struct umassbus_softc base;  // first: the child
    struct atapi_adapter sc_atapi_adapter;  // the adapter, then the ATAPI probe hook
    struct scsipi_channel sc_channel;
    usbd_status sc_sync_status;  // polled requests: the wire's outcome
    uint8_t sc_sense_cmd[UMASS_SENSE_CMDLEN];
};

extern const struct scsipi_bustype umass_atapi_bustype;

void umass_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
void umass_scsipi_minphys(struct buf* bp);
int umass_scsipi_ioctl(struct scsipi_channel* chan, unsigned long cmd, void* data, int flag, struct lwp* l);
int umass_scsipi_getgeom(struct scsipi_periph* periph, struct disk_parms* dp, unsigned long sectors);
void umass_atapi_probe_device(void* atapibus_sc, int target);
// The transport's completions of a command and of its sense fetch.
void umass_scsipi_cb(struct umass_softc* sc, void* priv, int residue, int status);
void umass_scsipi_sense_cb(struct umass_softc* sc, void* priv, int residue, int status);
