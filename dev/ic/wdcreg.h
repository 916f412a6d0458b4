// Task-file register layout of a classic ATA channel: register indexes
// into wdc_channel_regs::cmd_iohs and the control block's offsets.
// Hardware format.
#pragma once

#include <stdint.h>

#include "dev/ata/atareg.h"

// Command-block registers, in the order of wdc_channel_regs::cmd_iohs.
// Status and features have handles of their own so that controllers with
// split ports work; on ordinary channels wdc_init_shadow_regs makes them
// shadows of command and error.
#define wd_data 0
#define wd_error 1
#define wd_seccnt 2
#define wd_sector 3
#define wd_cyl_lo 4
#define wd_cyl_hi 5
#define wd_sdh 6
#define wd_command 7
#define wd_status 8
#define wd_features 9
#define WDC_NREG 8        // registers of the command block
#define WDC_NSHADOWREG 2  // status and features
#define WDC_NREGS (WDC_NREG + WDC_NSHADOWREG)

// Control block: alternate status when read, device control when written.
#define wd_aux_altsts 0
#define wd_aux_ctlr 0

// Status, error, device-control and drive/head bits and the command
// codes are the ATA stack's own (dev/ata/atareg.h).

// Signature left in the cylinder registers by an ATAPI device after a reset.
#define WDC_SIG_ATAPI_CYL_LO 0x14
#define WDC_SIG_ATAPI_CYL_HI 0xeb
