// The ATAPI side of the midlayer as its host adapters see it: the bus
// device's private data, the probe entry and the bus-type routines placed
// in an adapter's bus type.  The attach arguments are the SCSI bus's
// (struct scsipibus_attach_args, dev/scsipi/scsipiconf.h).
#pragma once

#include "dev/scsipi/scsipiconf.h"

struct atapibus_softc {
    device_t sc_dev;
    struct scsipi_channel* sc_channel;
};

extern "C" {
extern const struct scsipi_periphsw atapi_probe_periphsw;
extern struct cfattach atapibus_ca;

// Offers an identified drive to the drivers at the bus's "atapibus"
// attribute (the ATAPI quirks added to the periph first).  Returns the
// driver's device with the periph on its channel, or null with the periph
// freed and a "not configured" line printed.
device_t atapi_probe_device(struct atapibus_softc* sc, int target, struct scsipi_periph* periph,
                            struct scsipibus_attach_args* sa);
// Print function of the ATAPI bus at an adapter's "atapi" attribute.
int atapiprint(void* aux, const char* pnp);
// Print function of a drive at the ATAPI bus.
int atapibusprint(void* aux, const char* pnp);

// The ATAPI bus type's command hook: packets are 12 bytes, or 16 for a
// periph with PCAP_CMD16.
void atapi_scsipi_cmd(struct scsipi_xfer* xs);
// 0, an error number or ERESTART, from SCSI sense (XE_SENSE) or from the
// drive's error register (XE_SHORTSENSE).
int atapi_interpret_sense(struct scsipi_xfer* xs);
void atapi_print_addr(struct scsipi_periph* periph);
}
