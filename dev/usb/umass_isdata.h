// USB-to-IDE adapters that carry ATA register images over the Bulk-Only
// wire: one drive shown to the ATA disk driver as an ATA bus.
#pragma once

#include <stdint.h>

#include "dev/ata/atavar.h"
#include "dev/usb/umassvar.h"

// The 16-byte command block: register images behind a two-byte signature.
struct uisdata_ata_cmd {
    uint8_t ac_signature0;
    uint8_t ac_signature1;
    uint8_t ac_action_select;
    uint8_t ac_register_select;  // one bit per register image, 0x01 for ac_device_control
    uint8_t ac_transfer_blocksize;
    uint8_t ac_device_control;
    uint8_t ac_features;
    uint8_t ac_sector_count;
    uint8_t ac_sector_number;
    uint8_t ac_cylinder_low;
    uint8_t ac_cylinder_high;
    uint8_t ac_device_head;
    uint8_t ac_command;
    uint8_t ac_reserved[3];
};
static_assert(sizeof(struct uisdata_ata_cmd) == 16);

#define UISDATA_REGSEL_COMMAND 0x80
#define UISDATA_REGSEL_RW 0xfc  // sector count up to command
#define UISDATA_CONFIG_LEN 8
#define UISDATA_REQ_GET_CONFIG 2
#define UISDATA_BIO_TIMEOUT 10000    // ms per chunk
#define UISDATA_IDENTIFY_TIMEOUT 1000  // ms
// A chunk fits the transport's data buffer.
#define UISDATA_MAX_CHUNK_SECTORS (UMASS_MAX_TRANSFER_SIZE / DEV_BSIZE)

struct uisdata_softc {
    struct umassbus_softc base;  // first: umass frees the record through it
    struct umass_softc* sc_umass;
    struct ata_drive sc_drv_data;
    uint8_t sc_isd_config[UISDATA_CONFIG_LEN];
    struct ata_bio* sc_ata_bio;  // the block request in progress
    int sc_skip;                 // its bytes already moved
    // IDENTIFY runs on the record's own command and buffer: a transfer
    // that outlives the wait still lands in memory that stays.
    struct ata_command* sc_exec;  // the command whose completion is awaited
    struct ata_command sc_identify;
    uint8_t sc_identify_buf[512];
};

extern const struct ata_bustype uisdata_bustype;
int uwdprint(void* aux, const char* pnp);
