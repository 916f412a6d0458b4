// Task-file register layout of a classic ATA channel: register indexes
// into wdc_channel_regs::cmd_iohs, the status, error and device-control
// bits, and the command codes the controller core and the disk command
// code write.  Hardware format: the values are the drive's.
#pragma once

#include <stdint.h>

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

// Status register.
#define WDCS_BSY 0x80   // busy
#define WDCS_DRDY 0x40  // drive ready
#define WDCS_DWF 0x20   // device fault
#define WDCS_DSC 0x10   // seek complete
#define WDCS_DRQ 0x08   // data request
#define WDCS_CORR 0x04  // corrected data
#define WDCS_IDX 0x02   // index
#define WDCS_ERR 0x01   // error

// Error register.
#define WDCE_BBK 0x80   // bad block
#define WDCE_CRC 0x80   // interface CRC (Ultra-DMA)
#define WDCE_UNC 0x40   // uncorrectable
#define WDCE_MC 0x20    // media changed
#define WDCE_IDNF 0x10  // ID not found
#define WDCE_MCR 0x08   // media change requested
#define WDCE_ABRT 0x04  // aborted
#define WDCE_TK0NF 0x02 // track 0 not found
#define WDCE_AMNF 0x01  // address mark not found

// Device control.
#define WDCTL_4BIT 0x08  // always set
#define WDCTL_RST 0x04   // software reset
#define WDCTL_IDS 0x02   // interrupts disabled
#define WDCTL_HOB 0x80   // read back the high-order bytes of 48-bit registers

// Drive/head register.
#define WDSD_IBM 0xa0  // the fixed bits
#define WDSD_LBA 0x40  // LBA addressing
#define WDSD_DRV1 0x10 // drive 1

// Commands written by the controller core and the disk command code.
#define WDCC_NOP 0x00
#define WDCC_DEVICE_RESET 0x08
#define WDCC_RECAL 0x10
#define WDCC_READ 0x20
#define WDCC_READ_EXT 0x24
#define WDCC_READDMA_EXT 0x25
#define WDCC_READMULTI_EXT 0x29
#define WDCC_WRITE 0x30
#define WDCC_WRITE_EXT 0x34
#define WDCC_WRITEDMA_EXT 0x35
#define WDCC_WRITEMULTI_EXT 0x39
#define WDCC_IDP 0x91
#define WDCC_READMULTI 0xc4
#define WDCC_WRITEMULTI 0xc5
#define WDCC_SETMULTI 0xc6
#define WDCC_READDMA 0xc8
#define WDCC_WRITEDMA 0xca
#define WDCC_IDENTIFY 0xec
#define WDCC_SETFEATURES 0xef
#define ATAPI_IDENTIFY_DEVICE 0xa1
#define ATAPI_SOFT_RESET 0x08

// SET FEATURES subcommand: set the transfer mode (count = class | mode).
#define WDSF_SET_MODE 0x03
#define WDSF_MODE_PIO 0x08
#define WDSF_MODE_DMA 0x20
#define WDSF_MODE_UDMA 0x40

// Signature left in the cylinder registers by an ATAPI device after a reset.
#define WDC_SIG_ATAPI_CYL_LO 0x14
#define WDC_SIG_ATAPI_CYL_HI 0xeb
