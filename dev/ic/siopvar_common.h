// What the two 53c8xx drivers share: the controller, target and command
// records, the per-command table block the SCRIPTS program reads, chip
// reset, negotiation, residual bookkeeping after phase mismatches, and the
// bus-level helpers (dev/ic/siop_common.cpp).
#pragma once

#include <machine/bus_defs.h>
#include <machine/bus_funcs.h>
#include <stddef.h>
#include <stdint.h>

#include "dev/scsipi/scsipiconf.h"
#include "sys/device.h"

// ---- Features.
#define SF_BUS_WIDE 0x00000001
#define SF_BUS_ULTRA 0x00000002
#define SF_BUS_ULTRA2 0x00000004
#define SF_BUS_ULTRA3 0x00000008
#define SF_BUS_DIFF 0x00000010
#define SF_CHIP_LED0 0x00000100
#define SF_CHIP_LEDC 0x00000200
#define SF_CHIP_DBLR 0x00000400
#define SF_CHIP_QUAD 0x00000800
#define SF_CHIP_FIFO 0x00001000
#define SF_CHIP_PF 0x00002000
#define SF_CHIP_RAM 0x00004000
#define SF_CHIP_LS 0x00008000
#define SF_CHIP_10REGS 0x00010000
#define SF_CHIP_DFBC 0x00020000
#define SF_CHIP_DT 0x00040000
#define SF_CHIP_GEBUG 0x00080000
#define SF_CHIP_AAIP 0x00100000
#define SF_CHIP_BE 0x00200000
#define SF_CHIP_USEPCIC 0x00400000
#define SF_PCI_RL 0x01000000
#define SF_PCI_RM 0x02000000
#define SF_PCI_BOF 0x04000000
#define SF_PCI_CLS 0x08000000
#define SF_PCI_WRI 0x10000000

// ---- Negotiation states and target flags.
#define NEG_INIT 0
#define TARST_ASYNC 1
#define TARST_WIDE_NEG 2
#define TARST_SYNC_NEG 3
#define TARST_PPR_NEG 4
#define TARST_OK 5

#define TARF_SYNC 0x01
#define TARF_WIDE 0x02
#define TARF_TAG 0x04
#define TARF_DT 0x08
#define TARF_ISWIDE 0x10
#define TARF_ISDT 0x20

// ---- Command states and flags.
#define CMDST_FREE 0
#define CMDST_READY 1
#define CMDST_ACTIVE 2
#define CMDST_DONE 3

#define CMDFL_TIMEOUT 0x1
#define CMDFL_TAG 0x2
#define CMDFL_RESID 0x4

// Negotiation results.
#define SIOP_NEG_NOP 0
#define SIOP_NEG_MSGOUT 1
#define SIOP_NEG_ACK 2

#define SIOP_NSG 17  // data entries of a table block
#define SIOP_MAX_TARGET 16
#define SIOP_SCRIPT_PAGE 4096  // host-memory script

// The selection word: SCNTL3 in bits 24-31, the target ID in 16-23,
// SXFER in 8-15, SCNTL4 in 0-7.
#define SIOP_ID_SCNTL3(w) (((w) >> 24) & 0xff)
#define SIOP_ID_SXFER(w) (((w) >> 8) & 0xff)
#define SIOP_ID_SCNTL4(w) ((w)&0xff)

struct siop_common_tgt;

struct siop_common_state {
    device_t sc_dev;
    struct scsipi_channel sc_chan;
    struct scsipi_adapter sc_adapt;
    uint32_t features;  // SF_*
    int ram_size;       // script RAM, bytes
    int maxburst;
    int maxoff;                  // largest synchronous offset
    int clock_div;               // asynchronous SCNTL3 clock divider
    int clock_period;            // tenths of a nanosecond: 250, 125 or 62
    int st_minsync, st_maxsync;  // single-transition period factors
    int dt_minsync, dt_maxsync;  // DT period factors
    int mode;                    // STEST4 bits 6-7
    bus_space_tag_t sc_rt;
    bus_space_handle_t sc_rh;
    bus_addr_t sc_raddr;
    bus_space_tag_t sc_ramt;
    bus_space_handle_t sc_ramh;
    bus_dma_tag_t sc_dmat;
    void (*sc_reset)(struct siop_common_state*);  // the front end's
    bus_dmamap_t sc_scriptdma;
    bus_addr_t sc_scriptaddr;
    uint32_t* sc_script;
    struct siop_common_tgt* targets[SIOP_MAX_TARGET];
    // The script page's memory (host-memory scripts only).
    bus_dma_segment_t sc_scriptseg;
    // sc_raddr is the registers' memory address (not an I/O port): a
    // script's memory move can reach them there.
    bool sc_rmem;
    // Command blocks: SCSIPI_CMD_MAX-byte slots of coherent pages, one
    // each command for good; the pages, where the next slot is and how
    // many are left there.
    struct siop_cdb_page* sc_cdb_pages;
    uint32_t* sc_cdb_free;
    int sc_cdb_left;
};

struct siop_cdb_page {
    struct siop_cdb_page* next;
    bus_dma_segment_t seg;
    void* kva;
};

struct siop_common_tgt {
    int status;   // NEG_INIT, TARST_*
    int flags;    // TARF_*
    uint32_t id;  // selection word
    int period;
    int offset;
};

struct siop_table_entry {
    uint32_t count;
    uint32_t addr;
};

struct siop_common_xfer {
    uint8_t msg_out[16];
    uint8_t msg_in[16];
    uint32_t status;
    uint32_t pad1;
    uint32_t id;
    uint32_t pad2;
    struct siop_table_entry t_msgin;
    struct siop_table_entry t_extmsgin;
    struct siop_table_entry t_extmsgdata;
    struct siop_table_entry t_msgout;
    struct siop_table_entry cmd;
    struct siop_table_entry t_status;
    struct siop_table_entry data[SIOP_NSG];
};
static_assert(sizeof(struct siop_common_xfer) == 232);
static_assert(offsetof(struct siop_common_xfer, status) == 32);
static_assert(offsetof(struct siop_common_xfer, id) == 40);
static_assert(offsetof(struct siop_common_xfer, t_msgin) == 48);
static_assert(offsetof(struct siop_common_xfer, t_msgout) == 72);
static_assert(offsetof(struct siop_common_xfer, t_status) == 88);
static_assert(offsetof(struct siop_common_xfer, data) == 96);

struct siop_common_cmd {
    struct siop_common_state* siop_sc;
    struct siop_common_tgt* siop_target;
    struct scsipi_xfer* xs;
    struct siop_common_xfer* siop_tables;
    bus_addr_t dsa;  // the table block's bus address
    bus_dmamap_t dmamap_cmd;  // over cdb, loaded from creation on
    bus_dmamap_t dmamap_data;
    uint32_t* cdb;  // the command's coherent command-block slot
    int status;  // CMDST_*
    int flags;   // CMDFL_*
    int tag;
    int resid;  // of the partly transferred entry
    int data_used;  // the table's data entries that may be other than zero (from 0; the rest are)
};

// The table offsets the block's own entries point into.
#define SIOP_TABLE_MSGOUT 0
#define SIOP_TABLE_MSGIN 16
#define SIOP_TABLE_STATUS 32

// Chip words: little-endian, or swapped on a big-endian controller.
inline uint32_t siop_htoc32(const struct siop_common_state* sc, uint32_t v) {
    return (sc->features & SF_CHIP_BE) != 0 ? __builtin_bswap32(v) : v;
}
inline uint32_t siop_ctoh32(const struct siop_common_state* sc, uint32_t v) { return siop_htoc32(sc, v); }

struct scf_period {
    int clock;   // tenths of a nanosecond
    int period;  // SDTR/PPR factor
    int scf;     // SCNTL3 synchronous clock factor
};
extern const struct scf_period scf_period[13];
extern const struct scf_period dt_scf_period[5];

int siop_common_attach(struct siop_common_state* sc);
// One page of coherent DMA memory, mapped and loaded as one segment.  A
// failing step prints "unable to allocate|map <name> DMA memory" or
// "unable to create|load <name> DMA map, error = %d" (the map step names
// `mapped`, or `name` when that is null), undoes the steps before it and
// returns its error.
int siop_dma_page_alloc(struct siop_common_state* sc, const char* name, const char* mapped, bus_dma_segment_t* seg,
                        void** kva, bus_dmamap_t* map);
void siop_dma_page_free(struct siop_common_state* sc, bus_dma_segment_t* seg, void* kva, bus_dmamap_t map);
// A command's data map (up to `data_bytes` in SIOP_NSG segments) and
// command-block map, the latter loaded over the command's own slot; on
// failure neither is left and the error is printed.
int siop_cmd_maps_create(struct siop_common_state* sc, struct siop_common_cmd* cmd, bus_size_t data_bytes);
// The transfer's command block into the command's slot, then a
// BUS_DMASYNC_PREWRITE of it; false (nothing done) when it does not fit.
bool siop_cdb_load(struct siop_common_cmd* cmd);
// The command-block pages, for a controller whose commands are all gone.
void siop_cdb_pages_free(struct siop_common_state* sc);
// The fixed entries of a table block at bus address `dsa`: the message
// bytes and the status byte, as the script reads them.
void siop_table_init(struct siop_common_state* sc, struct siop_common_xfer* t, uint32_t dsa);
void siop_common_reset(struct siop_common_state* sc);
void siop_setuptables(struct siop_common_cmd* cmd);
int siop_wdtr_neg(struct siop_common_cmd* cmd);
int siop_sdtr_neg(struct siop_common_cmd* cmd);
int siop_ppr_neg(struct siop_common_cmd* cmd);
void siop_sdtr_msg(struct siop_common_cmd* cmd, int offset, int period, int sync_offset);
void siop_wdtr_msg(struct siop_common_cmd* cmd, int offset, int width);
void siop_ppr_msg(struct siop_common_cmd* cmd, int offset, int period, int sync_offset);
void siop_minphys(struct buf* bp);
void siop_update_xfer_mode(struct siop_common_state* sc, int target);
void siop_ma(struct siop_common_cmd* cmd);
void siop_update_resid(struct siop_common_cmd* cmd, int offset);
void siop_sdp(struct siop_common_cmd* cmd, int offset);
int siop_iwr(struct siop_common_cmd* cmd);
void siop_clearfifo(struct siop_common_state* sc);
int siop_modechange(struct siop_common_state* sc);
void siop_resetbus(struct siop_common_state* sc);
// A target that let the bus go before sending a status lost the command:
// xs is set to be retried (true); with a status received, false.
bool siop_lost_command(struct siop_common_state* sc, struct scsipi_xfer* xs, struct siop_common_xfer* t);
int siop_ioctl(struct scsipi_channel* chan, unsigned long cmd, void* arg, int flag, struct lwp* l);
