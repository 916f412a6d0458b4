// The ATAPI side of the midlayer as its host adapters see it: the bus
// device's private data, the attach arguments of a periph, the probe entry
// and the bus-type routines placed in an adapter's bus type.
#pragma once

#include "dev/scsipi/scsipiconf.h"

struct atapibus_softc {
    device_t sc_dev;
    struct scsipi_channel* sc_channel;
};

// The periph's identification, standing in for INQUIRY data.
struct scsipibus_attach_args {
    struct scsipi_periph* sa_periph;
    const char* sa_vendor;    // up to 40 characters
    const char* sa_product;   // up to 20
    const char* sa_revision;  // up to 8
};

extern "C" {
extern const struct scsipi_periphsw atapi_probe_periphsw;

// Adds the periph to its channel and attaches a driver to it: the driver's
// device, or NULL (the periph is then off the channel again).
device_t atapi_probe_device(struct atapibus_softc* sc, int target, struct scsipi_periph* periph,
                            struct scsipibus_attach_args* sa);
// Print function of the ATAPI bus at an adapter's "atapi" attribute.
int atapiprint(void* aux, const char* pnp);

// The ATAPI bus type's command hook: packets are 12 bytes, or 16 for a
// periph with PCAP_CMD16.
void atapi_scsipi_cmd(struct scsipi_xfer* xs);
// 0, an error number or ERESTART, from SCSI sense (XE_SENSE) or from the
// drive's error register (XE_SHORTSENSE).
int atapi_interpret_sense(struct scsipi_xfer* xs);
void atapi_print_addr(struct scsipi_periph* periph);
}
