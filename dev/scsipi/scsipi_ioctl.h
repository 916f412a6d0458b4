// The user pass-through requests of every SCSI/ATAPI peripheral (group
// 'Q'): send a command, identify the bus address, set debug flags.  The
// records' layouts are fixed for user programs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Flags of a user command.
#define SCCMD_READ 0x00000001    // data in
#define SCCMD_WRITE 0x00000002   // data out
#define SCCMD_ESCAPE 0x00000010  // the adapter's own command
#define SCCMD_TARGET 0x00000020  // target mode

// The outcome of a user command.
#define SCCMD_OK 0x00
#define SCCMD_TIMEOUT 0x01
#define SCCMD_BUSY 0x02
#define SCCMD_SENSE 0x03
#define SCCMD_UNKNOWN 0x04

#define SENSEBUFLEN 48

struct scsireq {
    uint32_t flags;    // SCCMD_*
    uint32_t timeout;  // ms, not 0
    uint8_t cmd[16];
    uint8_t cmdlen;    // at most 16
    uint8_t pad[3];
    void* databuf;     // user address
    uint32_t datalen;
    uint32_t datalen_used;            // out
    uint8_t sense[SENSEBUFLEN];       // out
    uint8_t senselen;                 // bytes of sense wanted
    uint8_t senselen_used;            // out
    uint8_t status;                   // out: the SCSI status byte
    uint8_t retsts;                   // out: SCCMD_OK ... SCCMD_UNKNOWN
    int32_t error;                    // not used by the kernel
};
static_assert(offsetof(struct scsireq, cmdlen) == 24 && offsetof(struct scsireq, pad) == 25);
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct scsireq) == 96, "the user command record is 96 bytes");
static_assert(offsetof(struct scsireq, databuf) == 28 && offsetof(struct scsireq, sense) == 40 &&
              offsetof(struct scsireq, senselen) == 88 && offsetof(struct scsireq, retsts) == 91 &&
              offsetof(struct scsireq, error) == 92);
#endif

// A periph's bus address.
#define TYPE_SCSI 0
#define TYPE_ATAPI 1
struct scsi_addr {
    int32_t type;  // TYPE_SCSI or TYPE_ATAPI
    union {
        struct {
            int32_t scbus;  // the unit of the periph's bus
            int32_t target;
            int32_t lun;
        } scsi;
        struct {
            int32_t atbus;
            int32_t drive;
        } atapi;
    } addr;
};
static_assert(sizeof(struct scsi_addr) == 16, "the bus address record is 16 bytes");

#define SCIOCCOMMAND 0xc0605101UL       // struct scsireq
#define SCIOCDEBUG 0x80045102UL         // int: debug flag bits 0-3
#define SCIOCIDENTIFY 0x40105104UL      // struct scsi_addr
#define SCIOCIDENTIFY_OLD 0x400c5104UL  // the older 12-byte record: not supported
#define SCIOCDECONFIG 0x20005105UL      // refused
#define SCIOCRECONFIG 0x20005106UL      // refused
