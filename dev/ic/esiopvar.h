// The enhanced 53c8xx driver (dev/ic/esiop.cpp): its controller, target,
// LUN and command records and the memory it shares with its SCRIPTS
// program (dev/ic/esiop_script.ss): the script, the message-in buffer and
// semaphore words, the 256-slot scheduler ring, the target table and the
// LUN tables, all in one script memory; tag tables and the done ring in
// pages of four 1 KiB tables; command tables 17 to a page.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/siopvar_common.h"

#define ESIOP_NTAG 256
#define ESIOP_NSLOTS 256
#define ESIOP_NDONE 256
#define ESIOP_NLUN 8
#define ESIOP_NCMDPB 17  // command tables of a 4096-byte page
#define ESIOP_NTPB 4     // tag tables of a 4096-byte page
#define ESIOP_LUNTBL_WORDS ((ESIOP_NLUN + 1) * 2)

// The T/L/Q word: validity bits, then target, LUN and tag bytes.
#define ESIOP_TLQ_TARGET_VALID 0x01
#define ESIOP_TLQ_LUN_VALID 0x02
#define ESIOP_TLQ_TAG_VALID 0x04
#define ESIOP_TLQ_DATA 0x08  // the script is in a data move
#define ESIOP_TLQ_IN 0x10    // the command's data may come in
#define ESIOP_TLQ_OUT 0x20   // or go out (neither: no data phase)
#define ESIOP_TLQ_T(w) (((w) >> 8) & 0xff)
#define ESIOP_TLQ_L(w) (((w) >> 16) & 0xff)
#define ESIOP_TLQ_Q(w) (((w) >> 24) & 0xff)

// Semaphore bits the script sets.
#define ESIOP_SEM_DONE 0x01
#define ESIOP_SEM_SLOT 0x02

// Scheduler slot values.
#define ESIOP_SLOT_FREE 0x01
#define ESIOP_SLOT_SKIP 0x02

// Registers the script keeps its state in.
#define ESIOP_REG_TLQ 0x60     // SCRATCHC
#define ESIOP_REG_SLOTA 0x64   // SCRATCHD
#define ESIOP_REG_SLOTI 0x68   // SCRATCHE0
#define ESIOP_REG_DONEI 0x6a   // SCRATCHE2
#define ESIOP_REG_DONEA 0x6c   // SCRATCHF
#define ESIOP_REG_OFFSET 0x35  // SCRATCHA1

// Script interrupt codes.
#define A_int_done 0xff00
#define A_int_msgin 0xff01
#define A_int_extmsgin 0xff02
#define A_int_extmsgdata 0xff03
#define A_int_disc 0xff04
#define A_int_resfail 0xff80
#define A_int_err 0xffff

// The command table: the shared table block, then the command's T/L/Q
// word and the offset the script saved at completion.
struct esiop_xfer {
    struct siop_common_xfer siop_tables;
    uint32_t tlq;
    uint32_t saved_offset;  // 0xffffffff: none; else the offset in bits 8-15
};
static_assert(sizeof(struct esiop_xfer) == 240);
static_assert(offsetof(struct esiop_xfer, tlq) == 0xe8);
static_assert(offsetof(struct esiop_xfer, saved_offset) == 0xec);
#define ESIOP_NO_SAVED_OFFSET 0xffffffffu

struct esiop_cbd;

struct esiop_cmd {
    struct esiop_cmd* next;  // free list
    struct siop_common_cmd cmd_c;
    struct esiop_cbd* esiop_cbdp;
};

// A page of command tables.
struct esiop_cbd {
    struct esiop_cbd* next;
    struct esiop_cmd* cmds;  // ESIOP_NCMDPB of them
    struct esiop_xfer* xfers;
    bus_dmamap_t xferdma;
    bus_dma_segment_t seg;
};

struct esiop_dsatblblk;

struct esiop_dsatbl {
    struct esiop_dsatbl* next;
    uint32_t* tbl;  // ESIOP_NTAG words
    bus_addr_t tbl_dsa;
    bus_size_t tbl_offset;
    struct esiop_dsatblblk* tblblk;
};

struct esiop_dsatblblk {
    struct esiop_dsatblblk* next;
    bus_dmamap_t blkmap;
    bus_dma_segment_t seg;
    struct esiop_dsatbl* tbls;
};

struct esiop_lun {
    struct esiop_cmd* active;  // the untagged command
    struct esiop_cmd* tactive[ESIOP_NTAG];
    int lun_flags;
    struct esiop_dsatbl* lun_tagtbl;
};

struct esiop_target {
    struct siop_common_tgt target_c;
    struct esiop_lun* esiop_lun[ESIOP_NLUN];
    uint32_t lun_table_offset;  // word index in script memory
};

// Adapter flags.
#define SCF_CHAN_NOSLOT 0x01  // ring full, channel frozen
#define SCF_CHAN_ADONE 0x02   // draining the done ring from the request routine

struct esiop_softc {
    struct siop_common_state sc_c;
    uint32_t sc_semoffset;    // word index of the semaphore
    uint32_t sc_shedoffset;   // word index of the scheduler ring
    int sc_currschedslot;     // 0-255
    struct esiop_cbd* cmds;   // pages of command tables
    struct esiop_cmd* free_head;
    struct esiop_cmd** free_tail;
    struct esiop_dsatbl* free_tagtbl;
    struct esiop_dsatbl** free_tagtbl_tail;
    struct esiop_dsatblblk* tag_tblblk;
    int sc_flags;
    uint32_t sc_free_offset;    // next free word for LUN tables
    uint32_t sc_target_table_offset;
    // The done ring.
    uint32_t sc_done_slot;
    bus_dmamap_t sc_done_map;
    bus_addr_t sc_done_offset;
    uint32_t* sc_done_slots;
    struct esiop_dsatbl* sc_done_tbl;  // the tag table it lives in
};

// The front end's record after the core's.
#include "dev/pci/siop_pci_common.h"
struct esiop_pci_softc {
    struct esiop_softc esiop;
    struct siop_pci_common_softc esiop_pci;
};

// Statistics.
extern int esiop_stat_intr;
extern int esiop_stat_intr_shortxfer;
extern int esiop_stat_intr_xferdisc;
extern int esiop_stat_intr_sdp;
extern int esiop_stat_intr_done;
extern int esiop_stat_intr_qfull;

void esiop_attach(struct esiop_softc* sc);
int esiop_intr(void* arg);
void esiop_reset(struct esiop_softc* sc);
void esiop_checkdone(struct esiop_softc* sc);
void esiop_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
void esiop_morecbd(struct esiop_softc* sc);
void esiop_moretagtbl(struct esiop_softc* sc);
void esiop_target_register(struct esiop_softc* sc, uint32_t target);
void esiop_add_dev(struct esiop_softc* sc, int target, int lun);
void esiop_del_dev(struct esiop_softc* sc, int target, int lun);
void esiop_update_scntl3(struct esiop_softc* sc, struct siop_common_tgt* tgt);
void esiop_scsicmd_end(struct esiop_cmd* cmd, int offset);
void esiop_unqueue(struct esiop_softc* sc, int target, int lun);
int esiop_handle_qtag_reject(struct esiop_cmd* cmd);
void esiop_handle_reset(struct esiop_softc* sc);
void esiop_timeout(void* arg);
void esiop_dump_script(struct esiop_softc* sc);
void esiop_printstats();
// Script memory words, from on-chip RAM or the host page.
uint32_t esiop_script_read(struct esiop_softc* sc, uint32_t word);
void esiop_script_write(struct esiop_softc* sc, uint32_t word, uint32_t value);
