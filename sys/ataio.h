// The raw ATA command request a user program hands to a disk through
// ATAIOCCOMMAND: the task-file registers going in, the outcome and (with
// ATACMD_READREG) the registers coming back.  Every field is copied back.
#pragma once

#include <stddef.h>
#include <stdint.h>

// flags
#define ATACMD_READ 0x0001     // data from the drive into databuf
#define ATACMD_WRITE 0x0002    // data from databuf to the drive
#define ATACMD_READREG 0x0004  // return the registers on completion
#define ATACMD_LBA 0x0008      // set the LBA bit of the device register

// retsts
#define ATACMD_OK 0x00
#define ATACMD_TIMEOUT 0x01
#define ATACMD_ERROR 0x02
#define ATACMD_DF 0x03

struct ata_cmd_req {
    uint32_t flags;     // ATACMD_*
    uint8_t command;    // on return with ATACMD_READREG: the status register
    uint8_t features;   // on return with ATACMD_READREG: the error register
    uint8_t sec_count;
    uint8_t sec_num;
    uint8_t head;       // low 4 bits of the device register
    uint8_t pad0;
    uint16_t cylinder;
    void* databuf;      // user address of the data
    uint32_t datalen;   // bytes
    uint32_t timeout;   // milliseconds
    uint8_t retsts;     // ATACMD_OK ...
    uint8_t error;      // error register of a failed command
    uint8_t pad1[2];
};
static_assert(offsetof(struct ata_cmd_req, command) == 4, "raw ATA request");
static_assert(offsetof(struct ata_cmd_req, cylinder) == 10, "raw ATA request");
#if __SIZEOF_POINTER__ == 4
static_assert(offsetof(struct ata_cmd_req, databuf) == 12, "raw ATA request");
static_assert(offsetof(struct ata_cmd_req, datalen) == 16, "raw ATA request");
static_assert(offsetof(struct ata_cmd_req, timeout) == 20, "raw ATA request");
static_assert(offsetof(struct ata_cmd_req, retsts) == 24, "raw ATA request");
static_assert(offsetof(struct ata_cmd_req, error) == 25, "raw ATA request");
static_assert(sizeof(struct ata_cmd_req) == 28, "raw ATA request");
#endif

// In and out, 28 bytes, group 'Q', number 8.
#define ATAIOCCOMMAND 0xc01c5108UL
