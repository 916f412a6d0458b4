// Packet drives found on a task-file channel, until the ATAPI bus exists.

#include "dev/ata/atavar.h"
#include "dev/ic/wdcvar.h"
#include "sys/device.h"

// stand-in: ATAPI bus
__attribute__((weak)) void wdc_atapibus_attach(struct atabus_softc* sc) {
    aprint_verbose_dev(sc->dev, "ATAPI device present, but no ATAPI bus in this kernel\n");
}
