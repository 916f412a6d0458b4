// The NCR 53C9x (ESP/FAS) register file as the core addresses it: register
// numbers handed to the front end's read/write operations (a front end
// scales them to its bus), command codes and status bits.
#pragma once

// Registers.  Where one number has two meanings the read one comes first.
#define NCR_TCL 0x00     // transfer count, bits 0-7
#define NCR_TCM 0x01     // transfer count, bits 8-15
#define NCR_FIFO 0x02
#define NCR_CMD 0x03
#define NCR_STAT 0x04    // read: status
#define NCR_SELID 0x04   // write: bus ID of the target to select
#define NCR_INTR 0x05    // read: interrupt
#define NCR_TIMEOUT 0x05 // write: selection time-out
#define NCR_STEP 0x06    // read: sequence step
#define NCR_SYNCTP 0x06  // write: synchronous period
#define NCR_FFLAG 0x07   // read: FIFO flags
#define NCR_SYNCOFF 0x07 // write: synchronous offset
#define NCR_CFG1 0x08
#define NCR_CCF 0x09     // write: clock conversion factor
#define NCR_STAT2 0x09   // read, variant 9: status 2
#define NCR_CFG2 0x0b
#define NCR_CFG3 0x0c
#define NCR_CFG4 0x0d    // variants 5, 6, 8
#define NCR_TCH 0x0e     // transfer count, bits 16-23
#define NCR_TCX 0x0f     // transfer count extension (variant 9)

// Commands; NCRCMD_DMA runs one with DMA.
#define NCRCMD_NOP 0x00
#define NCRCMD_FLUSH 0x01
#define NCRCMD_RSTCHIP 0x02
#define NCRCMD_RSTSCSI 0x03
#define NCRCMD_TRANS 0x10
#define NCRCMD_ICCS 0x11
#define NCRCMD_MSGOK 0x12
#define NCRCMD_TRPAD 0x18
#define NCRCMD_SETATN 0x1a
#define NCRCMD_RSTATN 0x1b
#define NCRCMD_SELNATN 0x41
#define NCRCMD_SELATN 0x42
#define NCRCMD_SELATNS 0x43
#define NCRCMD_ENSEL 0x44
#define NCRCMD_SELATN3 0x46
#define NCRCMD_DMA 0x80

// Status register.
#define NCRSTAT_INT 0x80  // an interrupt is latched (the Am53c974 front end's test)
#define NCRSTAT_GE 0x40
#define NCRSTAT_PE 0x20
#define NCRSTAT_TC 0x10
#define NCRSTAT_PHASE 0x07

// Interrupt register.
#define NCRINTR_SBR 0x80
#define NCRINTR_ILL 0x40
#define NCRINTR_DIS 0x20
#define NCRINTR_BS 0x10
#define NCRINTR_FC 0x08
#define NCRINTR_RESEL 0x04

#define NCRSTEP_MASK 0x07
#define NCRFIFO_FF 0x1f  // FIFO flags: byte count

// Configuration bits the core uses.
#define NCRCFG2_FE 0x40  // features enable: the 24-bit transfer counter
#define NCRAMDCFG3_FCLK 0x10  // Am53c974: fast clock, no period adjustment
#define NCRFASCFG3_FASTSCSI 0x02
#define NCRFASCFG3_WIDE 0x40
#define NCRFAS_STAT2_EMPTY 0x80
#define NCRFAS_STAT2_ODD 0x20

// Bus phases as the status register's low three bits give them, and the
// core's own two.
#define DATA_OUT_PHASE 0
#define DATA_IN_PHASE 1
#define COMMAND_PHASE 2
#define STATUS_PHASE 3
#define MESSAGE_OUT_PHASE 6
#define MESSAGE_IN_PHASE 7
#define BUSFREE_PHASE 0x100
#define INVALID_PHASE 0x101
