// The 53c8xx SCRIPTS driver (dev/ic/siop.cpp): its controller, target,
// LUN and command records, and the command blocks whose pages hold the
// table blocks and each command's private reconnection/selection stub.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/siopvar_common.h"

#define SIOP_NTAG 16      // tags per LUN (0: untagged)
#define SIOP_NCMDCB 12    // commands a block
#define SIOP_NSLOTS 40    // scheduler slots
#define SIOP_NRESELSW 15  // target reselection slots
#define SIOP_STUB_WORDS 27
#define SIOP_LUNSW_WORDS 12
#define SIOP_TAGSW_WORDS 36

// A table block as the chip sees it: the tables, then the stub.
struct siop_xfer {
    struct siop_common_xfer siop_tables;
    uint32_t resel[SIOP_STUB_WORDS];
};
static_assert(sizeof(struct siop_xfer) == 340);
static_assert(SIOP_NCMDCB * sizeof(struct siop_xfer) <= 4096);

struct siop_cbd;

struct siop_cmd {
    struct siop_cmd* next;  // the free list
    struct siop_common_cmd cmd_c;
    struct siop_cbd* siop_cbdp;
    int saved_offset;  // SDP index, -1 none
    int slot;          // the scheduler slot it was placed in, -1 none
};

struct siop_cbd {
    struct siop_cbd* next;
    struct siop_cmd* cmds;  // SIOP_NCMDCB
    struct siop_xfer* xfers;
    bus_dmamap_t xferdma;
    bus_dma_segment_t seg;
};

struct siop_lunsw {
    struct siop_lunsw* next;
    uint32_t lunsw_off;  // script word
    uint32_t lunsw_size;  // words
};

struct siop_tag {
    struct siop_cmd* active;
    uint32_t reseloff;  // script word of the compare pointing at it, 0 none
};

struct siop_lun {
    struct siop_tag siop_tag[SIOP_NTAG];
    int lun_flags;
    uint32_t reseloff;  // script word of the LUN's compare, 0 none
};

struct siop_target {
    struct siop_common_tgt target_c;
    struct siop_lun* siop_lun[8];
    uint32_t reseloff;  // script word of its reselection slot
    struct siop_lunsw* lunsw;
};

#define SCF_CHAN_NOSLOT 0x1  // frozen for want of a scheduler slot

struct siop_softc {
    struct siop_common_state sc_c;
    int sc_currschedslot;
    struct siop_cbd* cmds;
    struct siop_cmd* free_head;
    struct siop_cmd* free_tail;
    struct siop_lunsw* lunsw_list;  // free switches
    uint32_t script_free_lo;  // first free script word
    uint32_t script_free_hi;  // end of the free area
    int sc_ntargets;          // targets holding a reselection slot
    int sc_flags;
    // The command each slot was armed for, until the host knows the chip
    // has taken it (the chip frees a slot without telling).
    struct siop_cmd* sc_slot[SIOP_NSLOTS];
};

extern uint32_t siop_stat_intr, siop_stat_intr_shortxfer, siop_stat_intr_xferdisc, siop_stat_intr_sdp,
    siop_stat_intr_saveoffset, siop_stat_intr_done, siop_stat_intr_lunresel, siop_stat_intr_qfull;

void siop_attach(struct siop_softc* sc);
void siop_reset(struct siop_softc* sc);
int siop_intr(void* arg);
void siop_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
void siop_morecbd(struct siop_softc* sc);
struct siop_lunsw* siop_get_lunsw(struct siop_softc* sc);
void siop_add_reselsw(struct siop_softc* sc, int target);
void siop_add_dev(struct siop_softc* sc, int target, int lun);
void siop_del_dev(struct siop_softc* sc, int target, int lun);
void siop_update_scntl3(struct siop_softc* sc, struct siop_common_tgt* tgt);
void siop_scsicmd_end(struct siop_cmd* cmd);
void siop_unqueue(struct siop_softc* sc, int target, int lun);
void siop_timeout(void* arg);
int siop_handle_qtag_reject(struct siop_cmd* cmd);
void siop_handle_reset(struct siop_softc* sc);
void siop_table_sync(struct siop_cmd* cmd, int ops);
void siop_printstats(void);
void siop_dump_script(struct siop_softc* sc);
