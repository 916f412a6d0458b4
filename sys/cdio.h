// Requests of the CD-ROM driver: audio play and volume, tray and lock, the
// table of contents and the sub-channel (group 'c'), the MMC disc, track
// and recording requests, and the DVD structure request (group 'd').  The
// disk requests every disk answers are in sys/dkio.h.  Records are those a
// user program passes; on the board a pointer is 4 bytes and the sizes
// match the lengths encoded in the request codes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Audio and tray requests.
struct cd_play_track {
    uint8_t start_track;
    uint8_t start_index;
    uint8_t end_track;
    uint8_t end_index;
};

struct cd_play_blocks {
    int32_t blk;
    int32_t len;
};

struct cd_play_msf {
    uint8_t start_m, start_s, start_f;
    uint8_t end_m, end_s, end_f;
};

// Channel values of a port: 0 mute, 1 left, 2 right, 3 both.
#define CD_CHAN_MUTE 0
#define CD_CHAN_LEFT 1
#define CD_CHAN_RIGHT 2
#define CD_CHAN_BOTH 3
struct cd_patch {
    uint8_t patch[4];  // output ports 0-3
};
struct cd_volume {
    uint8_t vol[4];  // output ports 0-3
};

struct cd_load_unload {
    uint8_t options;
    uint8_t slot;
};

// ---- Sub-channel.
#define CD_LBA_FORMAT 1
#define CD_MSF_FORMAT 2
#define CD_SUBQ_DATA 0
#define CD_CURRENT_POSITION 1
#define CD_MEDIA_CATALOG 2
#define CD_TRACK_INFO 3
#define CD_SUBCHANNEL_DATA_MAX 48  // the largest answer the driver passes on

struct cd_sub_channel_req {
    uint8_t address_format;  // CD_MSF_FORMAT or CD_LBA_FORMAT
    uint8_t data_format;
    uint8_t track;
    uint8_t pad;
    int32_t data_len;  // 4..48
    void* data;        // the caller's buffer
};

struct cd_sub_channel_req_inline {
    struct cd_sub_channel_req req;  // data unused
    uint8_t data[CD_SUBCHANNEL_DATA_MAX];
};

// ---- Table of contents.
struct cd_toc_header {
    uint16_t len;  // bytes after this field
    uint8_t starting_track;
    uint8_t ending_track;
};

// One entry as the drive returns it; the address is in the machine's
// order after an LBA request, minute/second/frame in bytes 5-7 after an
// MSF one.
struct cd_toc_entry {
    uint8_t reserved;
    uint8_t addr_ctl;  // address type in bits 4-7, control in bits 0-3
    uint8_t track;
    uint8_t reserved2;
    uint8_t addr[4];
};
#define CD_TOC_ENTRIES_MAX 100
#define CD_TOC_DATA_MAX (CD_TOC_ENTRIES_MAX * 8)  // 800 bytes

struct cd_toc_entries_req {
    uint8_t address_format;
    uint8_t starting_track;
    uint16_t data_len;  // 8..800
    void* data;         // the caller's buffer of entries
};

struct cd_toc_entries_req_inline {
    struct cd_toc_entries_req req;  // data unused
    struct cd_toc_entry entries[CD_TOC_ENTRIES_MAX];
};

static_assert(sizeof(struct cd_toc_header) == 4 && sizeof(struct cd_toc_entry) == 8);

#define CDCTL_PLAY_TRACKS 0x80046301UL
#define CDCTL_PLAY_BLOCKS 0x80086302UL
#define CDCTL_READ_SUBCHANNEL 0xc00c6303UL
#define CDCTL_READ_SUBCHANNEL_INLINE 0xc03c6303UL
#define CDCTL_READ_TOC_HEADER 0x40046304UL
#define CDCTL_READ_TOC_ENTRIES 0xc0086305UL
#define CDCTL_READ_TOC_ENTRIES_INLINE 0xc3286305UL
#define CDCTL_READ_MS_ADDR 0xc0046306UL
#define CDCTL_SET_PATCH 0x80046309UL
#define CDCTL_GET_VOLUME 0x4004630aUL
#define CDCTL_SET_VOLUME 0x8004630bUL
#define CDCTL_SET_MONO 0x2000630cUL
#define CDCTL_SET_STEREO 0x2000630dUL
#define CDCTL_SET_MUTE 0x2000630eUL
#define CDCTL_SET_LEFT 0x2000630fUL
#define CDCTL_SET_RIGHT 0x20006310UL
#define CDCTL_SET_DEBUG 0x20006311UL
#define CDCTL_CLEAR_DEBUG 0x20006312UL
#define CDCTL_PAUSE 0x20006313UL
#define CDCTL_RESUME 0x20006314UL
#define CDCTL_RESET 0x20006315UL
#define CDCTL_START 0x20006316UL
#define CDCTL_STOP 0x20006317UL
#define CDCTL_EJECT 0x20006318UL
#define CDCTL_ALLOW_REMOVAL 0x20006319UL
#define CDCTL_PREVENT_REMOVAL 0x2000631aUL
#define CDCTL_CLOSE_TRAY 0x2000631bUL
#define CDCTL_PLAY_MSF 0x80066319UL
#define CDCTL_LOAD_UNLOAD 0x8002631aUL

// ---- MMC disc and track description, recording.
// Capability bits (current and possible).
#define MMC_CAP_SEQUENTIAL 0x0001
#define MMC_CAP_RECORDABLE 0x0002
#define MMC_CAP_ERASABLE 0x0004
#define MMC_CAP_BLANKABLE 0x0008
#define MMC_CAP_FORMATTABLE 0x0010
#define MMC_CAP_REWRITABLE 0x0020
#define MMC_CAP_MRW 0x0040
#define MMC_CAP_PACKET 0x0080
#define MMC_CAP_STRICTOVERWRITE 0x0100
#define MMC_CAP_PSEUDOOVERWRITE 0x0200
#define MMC_CAP_ZEROLINKBLK 0x0400
#define MMC_CAP_HW_DEFECTFREE 0x0800

// Medium classes.
#define MMC_CLASS_UNKN 0
#define MMC_CLASS_DISC 1
#define MMC_CLASS_CD 2
#define MMC_CLASS_DVD 3
#define MMC_CLASS_MO 4
#define MMC_CLASS_BD 5

// Disc flags.
#define MMC_DFLAGS_BARCODEVALID 0x1
#define MMC_DFLAGS_DISCIDVALID 0x2
#define MMC_DFLAGS_APPCODEVALID 0x4
#define MMC_DFLAGS_UNRESTRICTED 0x8

struct cd_mmc_disc_record {
    uint16_t mmc_profile;
    uint16_t mmc_class;
    uint8_t disc_state;
    uint8_t last_session_state;
    uint8_t bg_format_state;
    uint8_t link_block_penalty;  // sectors
    uint64_t mmc_cur;
    uint64_t mmc_cap;
    uint32_t disc_flags;
    uint32_t disc_id;
    uint64_t disc_barcode;
    uint8_t application_code;
    uint8_t pad[3];
    uint32_t last_possible_lba;
    uint32_t sector_size;
    uint16_t num_sessions;
    uint16_t num_tracks;
    uint16_t first_track_on_disc;
    uint16_t first_track_last_session;
    uint16_t last_track_last_session;
    uint8_t reserved[58];
};

// Track flags.
#define MMC_TRACKINFO_COPY 0x0001
#define MMC_TRACKINFO_DAMAGED 0x0002
#define MMC_TRACKINFO_FIXED_PACKET 0x0004
#define MMC_TRACKINFO_INCREMENTAL 0x0008
#define MMC_TRACKINFO_BLANK 0x0010
#define MMC_TRACKINFO_RESERVED 0x0020
#define MMC_TRACKINFO_NWA_VALID 0x0040
#define MMC_TRACKINFO_LRA_VALID 0x0080
#define MMC_TRACKINFO_DATA 0x0100
#define MMC_TRACKINFO_AUDIO 0x0200
#define MMC_TRACKINFO_AUDIO_4CHAN 0x0400
#define MMC_TRACKINFO_PRE_EMPH 0x0800

struct cd_mmc_track_record {
    uint16_t tracknr;  // in
    uint16_t sessionnr;
    uint8_t track_mode;
    uint8_t data_mode;
    uint16_t flags;
    uint32_t track_start;
    uint32_t next_writable;
    uint32_t free_blocks;
    uint32_t packet_size;
    uint32_t track_size;
    uint32_t last_recorded;
};

#define MMC_OP_SYNCHRONISECACHE 1
#define MMC_OP_CLOSETRACK 2
#define MMC_OP_CLOSESESSION 3
#define MMC_OP_FINALISEDISC 4
#define MMC_OP_RESERVETRACK 5
#define MMC_OP_RESERVETRACK_NWA 6
#define MMC_OP_UNRESERVETRACK 7
#define MMC_OP_REPAIRTRACK 8
#define MMC_OP_UNCLOSELASTSESSION 9

struct cd_mmc_op_record {
    uint16_t operation;
    uint16_t mmc_profile;
    uint16_t tracknr;
    uint16_t sessionnr;
    uint32_t extent;  // blocks; reserve by next writable address rewrites it
    uint32_t reserved[4];
};

struct cd_mmc_write_params_record {
    uint16_t tracknr;
    uint16_t mmc_class;
    uint32_t mmc_cur;  // low word of the disc record's current capabilities
    uint32_t blockingnr;  // may be rewritten
    uint8_t track_mode;
    uint8_t data_mode;
    uint8_t reserved[2];
};

static_assert(sizeof(struct cd_mmc_disc_record) == 120 && offsetof(struct cd_mmc_disc_record, mmc_cur) == 8);
static_assert(offsetof(struct cd_mmc_disc_record, last_possible_lba) == 44 &&
              offsetof(struct cd_mmc_disc_record, last_track_last_session) == 60);
static_assert(sizeof(struct cd_mmc_track_record) == 32 && sizeof(struct cd_mmc_op_record) == 28);
static_assert(sizeof(struct cd_mmc_write_params_record) == 16);

#define MMCCTL_GET_DISC_INFO 0x4078631cUL
#define MMCCTL_GET_TRACK_INFO 0xc020631dUL
#define MMCCTL_OP 0xc01c631eUL
#define MMCCTL_SET_WRITE_PARAMS 0x8010631fUL

// ---- DVD structures.
#define DVD_STRUCT_PHYSICAL 0
#define DVD_STRUCT_COPYRIGHT 1
#define DVD_STRUCT_DISCKEY 2
#define DVD_STRUCT_BCA 3
#define DVD_STRUCT_MANUFACT 4

struct dvd_layer_record {
    uint8_t book_type_version;  // slot byte 0
    uint8_t disc_size_rate;     // slot byte 1
    uint8_t layer_info;         // slot byte 2, bit 7 cleared
    uint8_t density;            // slot byte 3
    uint8_t bca;                // bit 7 of slot byte 16
    uint8_t pad[3];
    uint32_t start_sector;
    uint32_t end_sector;
    uint32_t end_sector_l0;
};

struct dvd_struct_record {
    uint8_t format;  // DVD_STRUCT_*
    uint8_t layer;   // physical format
    uint8_t pad[2];
    union {
        struct dvd_layer_record layers[4];
        struct {
            int32_t length;
            uint8_t value[2048];
        } data;  // burst cutting area, manufacturing information
    } u;
};
static_assert(sizeof(struct dvd_layer_record) == 20 && sizeof(struct dvd_struct_record) == 2056);

#define DVDCTL_READ_STRUCT 0xc8086400UL

// ---- The SCSI request the CD-ROM driver serves itself.
#ifndef SCSICTL_RESET
#define SCSICTL_RESET 0x20005107UL
#endif

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct cd_sub_channel_req) == 12 && sizeof(struct cd_sub_channel_req_inline) == 60);
static_assert(sizeof(struct cd_toc_entries_req) == 8 && sizeof(struct cd_toc_entries_req_inline) == 808);
#endif
