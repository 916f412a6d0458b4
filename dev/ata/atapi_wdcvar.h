// ATAPI over a task-file channel: the host-adapter side that offers each
// channel to the SCSI/ATAPI midlayer and runs its transfers as ATA PACKET
// commands (dev/ata/atapi_wdc.cpp).
#pragma once

#include "dev/ata/atavar.h"
#include "dev/scsipi/scsipiconf.h"

struct buf;

// The bus type of these channels.
extern const struct scsipi_bustype wdc_atapi_bustype;
// Debug tracing: 0x1 interrupts, 0x2 transfers, 0x10 probing (0 by default).
extern int wdcdebug_atapi_mask;

// wdc_atapibus_attach (dev/ic/wdcvar.h) sets up the controller's adapter
// and the channel's midlayer record and attaches the channel's ATAPI bus.

// The adapter's probe hook: `aux` is the ATAPI bus's atapibus_softc.
// Resets and identifies the packet drive at `target` and hands it to the
// midlayer.  May sleep.
void wdc_atapi_probe_device(void* aux, int target);
// The adapter's request function (AREQ_*).  Any level up to splbio.
void wdc_atapi_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
// At most 64 KiB per transfer, then the system's limit.
void wdc_atapi_minphys(struct buf* bp);
void wdc_atapi_kill_pending(struct scsipi_periph* periph);
