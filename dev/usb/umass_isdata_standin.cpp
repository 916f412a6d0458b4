// The ISD-ATA attachment of USB mass storage, until it is linked.

#include "dev/usb/umassvar.h"
#include "sys/errno.h"

// stand-in: USB mass storage over ISD-ATA.
__attribute__((weak)) int umass_isdata_attach(struct umass_softc*) { return ENXIO; }
