// Routines shared by controllers that expose the Serial ATA status and
// control registers: PHY reset with link detection, link-speed names and
// the mapping of a device signature to a drive type.
#pragma once

#include <stdint.h>

#include "dev/ata/atavar.h"
#include "dev/ata/satareg.h"
#include "sys/bus.h"

extern const char* const sata_speedtab[16];

extern "C" {
// The speed name of SStatus's SPD field.
const char* sata_speed(uint32_t sstatus);
// Resets the PHY and waits for the link; returns DET afterwards.  flags:
// CMDF_WAIT / CMDF_POLL (sleep, or busy-wait when polled without wait).
uint32_t sata_reset_interface(struct ata_channel* chp, bus_space_tag_t sata_t, bus_space_handle_t scontrol_r,
                              bus_space_handle_t sstatus_r, int flags);
// Records the drive type that a device signature names.
void sata_interpret_sig(struct ata_channel* chp, int port, uint32_t sig);
}
