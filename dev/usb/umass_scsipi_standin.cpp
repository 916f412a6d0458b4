// The quirk table and the SCSI and ATAPI attachments of USB mass storage,
// until they are linked: no quirk rows, no command-set layer (the attach
// then prints "bus attach failed").

#include "dev/usb/umassvar.h"
#include "sys/errno.h"

// stand-in: USB mass storage over SCSI.
__attribute__((weak)) const struct umass_quirk* umass_lookup(uint16_t, uint16_t) { return nullptr; }
// stand-in: USB mass storage over SCSI.
__attribute__((weak)) int umass_scsi_attach(struct umass_softc*) { return ENXIO; }
// stand-in: USB mass storage over SCSI.
__attribute__((weak)) int umass_atapi_attach(struct umass_softc*) { return ENXIO; }
