// Registers of the 53c8xx SCSI controllers that the drivers touch, as byte
// offsets from the register window, with the bits they use.
#pragma once

#define SIOP_SCNTL0 0x00
#define SIOP_SCNTL1 0x01
#define SCNTL1_RST 0x08  // assert SCSI RST
#define SIOP_SCNTL2 0x02
#define SIOP_SCNTL3 0x03
#define SCNTL3_ULTRA 0x80
#define SCNTL3_SCF_MASK 0x70
#define SCNTL3_SCF_SHIFT 4
#define SCNTL3_EWS 0x08  // wide
#define SCNTL3_CCF_MASK 0x07
#define SIOP_SCID 0x04
#define SCID_RRE 0x40  // respond to reselection
#define SCID_ENCID_MASK 0x0f
#define SIOP_SXFER 0x05
#define SXFER_MO_MASK 0x3f
#define SIOP_SDID 0x06
#define SIOP_GPREG 0x07
#define SIOP_SFBR 0x08
#define SIOP_SOCL 0x09
#define SIOP_SSID 0x0a
#define SIOP_SBCL 0x0b
#define SIOP_DSTAT 0x0c
#define SIOP_SSTAT0 0x0d
#define SSTAT0_OLF 0x20  // SODL full (output latch)
#define SSTAT0_ORF 0x40  // SODR full (output register)
#define SIOP_SSTAT1 0x0e
#define SIOP_SSTAT2 0x0f
#define SIOP_DSA 0x10
#define SIOP_ISTAT 0x14
#define ISTAT_ABRT 0x80
#define ISTAT_SRST 0x40
#define ISTAT_SIGP 0x20
#define ISTAT_SEM 0x10
#define ISTAT_CON 0x08
#define ISTAT_INTF 0x04
#define ISTAT_SIP 0x02
#define ISTAT_DIP 0x01
#define SIOP_CTEST0 0x18
#define SIOP_CTEST1 0x19
#define SIOP_CTEST2 0x1a
#define SIOP_CTEST3 0x1b
#define CTEST3_CLF 0x04  // clear the DMA FIFO
#define SIOP_TEMP 0x1c
#define SIOP_DFIFO 0x20
#define SIOP_CTEST4 0x21
#define SIOP_CTEST5 0x22
#define CTEST5_DFS 0x20  // large DMA FIFO
#define CTEST5_BOMASK 0x03
#define SIOP_CTEST6 0x23
#define SIOP_DBC 0x24
#define SIOP_DCMD 0x27
#define SIOP_DNAD 0x28
#define SIOP_DSP 0x2c
#define SIOP_DSPS 0x30
#define SIOP_SCRATCHA 0x34
#define SIOP_SCRATCHA1 0x35  // the driver's data-entry index
#define SIOP_DMODE 0x38
#define SIOP_DIEN 0x39
#define SIOP_SBR 0x3a
#define SIOP_DCNTL 0x3b
#define DCNTL_PFEN 0x20  // prefetch
#define DCNTL_COM 0x01
#define SIOP_ADDER 0x3c
#define SIOP_SIEN0 0x40
#define SIOP_SIEN1 0x41
#define SIOP_SIST0 0x42
#define SIOP_SIST1 0x43
#define SIST1_SBMC 0x10  // bus mode change
#define SIOP_SLPAR 0x44
#define SIOP_SWIDE 0x45
#define SIOP_MACNTL 0x46
#define SIOP_GPCNTL 0x47
#define SIOP_STIME0 0x48
#define SIOP_STIME1 0x49
#define SIOP_RESPID0 0x4a
#define SIOP_RESPID1 0x4b
#define SIOP_STEST0 0x4c
#define SIOP_STEST1 0x4d
#define STEST1_SCLK 0x80  // SCSI clock from the PCI clock
#define STEST1_DBLEN 0x08
#define STEST1_DBLSEL 0x04
#define SIOP_STEST2 0x4e
#define STEST2_DIF 0x20
#define SIOP_STEST3 0x4f
#define STEST3_TE 0x80
#define STEST3_HSC 0x20  // halt the SCSI clock
#define SIOP_SIDL 0x50
#define SIOP_STEST4 0x52
#define STEST4_LOCK 0x20
#define STEST4_MODE_MASK 0xc0
#define STEST4_MODE_DIF 0x40
#define STEST4_MODE_SE 0x80
#define STEST4_MODE_LVD 0xc0
#define SIOP_SODL 0x54
#define SIOP_SBDL 0x58
#define SIOP_SCRATCHB 0x5c
#define SIOP_SCRATCHC 0x60
#define SIOP_SCRATCHD 0x64
#define SIOP_SCRATCHE 0x68
#define SIOP_SCNTL4 0xbc
#define SCNTL4_ULTRA3 0x80
#define SIOP_AIPCNTL1 0xbf
#define SIOP_DFBC 0xf0
