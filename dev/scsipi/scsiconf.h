// The SCSI bus: the node on each channel of a SCSI host adapter that
// probes its targets and LUNs and attaches the peripheral drivers, and its
// control device (character major 70, minor = bus unit).
#pragma once

#include "dev/scsipi/scsipiconf.h"

#define SCSIBUSF_OPEN 0x1  // the control device is open

struct scsibus_softc {
    device_t sc_dev;
    struct scsipi_channel* sc_channel;
    int sc_flags;  // SCSIBUSF_*
};

// Control-device requests (group 'U').
struct scbusioscan_args {
    int sa_target;  // -1: every target
    int sa_lun;     // -1: every LUN
};
struct scbusiodetach_args {
    int sa_target;
    int sa_lun;
};
#define SCBUSIOSCAN 0x80085500UL    // struct scbusioscan_args: probe
#define SCBUSIORESET 0x20005501UL   // reset the bus (the adapter's)
#define SCBUSIODETACH 0x80085502UL  // struct scbusiodetach_args: detach
#define SCBUSIOLLSCAN 0x20005503UL  // to the adapter before a probe: scan your own bus
static_assert(sizeof(struct scbusioscan_args) == 8 && sizeof(struct scbusiodetach_args) == 8);

extern "C" {
extern struct cfattach scsibus_ca;
extern struct cfdriver scsibus_cd;
extern const struct cdevsw scsibus_cdevsw;
extern const struct scsipi_periphsw scsi_probe_dev;

// The print routine adapters pass when attaching a bus to a channel.
int scsiprint(void* aux, const char* pnp);
// The attach line of a periph at the bus.
int scsibusprint(void* aux, const char* pnp);
// Probes a target and LUN (-1: all); EINVAL when out of range.  Sleeps.
int scsi_probe_bus(struct scsibus_softc* sc, int target, int lun);
}
