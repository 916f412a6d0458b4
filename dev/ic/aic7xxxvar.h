// The aic7xxx driver's records and entry points: the adapter state, the
// driver SCB and the SCB pool, the per-initiator-ID transfer state and
// negotiation records, the chip's feature, bug and flag words, and the
// routines of the core (aic7xxx.cpp, aic7xxx_init.cpp, aic7xxx_msg.cpp,
// aic7xxx_seeprom.cpp), the midlayer glue (aic7xxx_osm.cpp) and the PCI
// front end (dev/pci/ahc_pci.cpp).
//
// Exclusion: one CPU.  Everything in the adapter state and the pool
// changes at the block-I/O level (splbio, the level the chip interrupts
// at), and every access of the sequencer's lists or scratch bytes is done
// with the sequencer paused and outside its critical sections.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/bus_defs.h>
#include <machine/bus_funcs.h>

#include "dev/ic/aic7xxxreg.h"
#include "dev/pci/pcivar.h"
#include "dev/scsipi/scsipiconf.h"
#include "sys/device.h"
#include "sys/ilist.h"

struct buf;
struct lwp;
struct seeprom_wiring;
struct pmf_qual;
struct ahc_adapter_state;

// ---- Chip identity (chip word: index of ahc_chip_names | AHC_PCI).
#define AHC_CHIPID_MASK 0x00ff
#define AHC_PCI 0x0400
#define AHC_NONE 0
#define AHC_AIC7770 1
#define AHC_AIC7850 2
#define AHC_AIC7855 3
#define AHC_AIC7859 4
#define AHC_AIC7860 5
#define AHC_AIC7870 6
#define AHC_AIC7880 7
#define AHC_AIC7895 8
#define AHC_AIC7895C 9
#define AHC_AIC7890 10
#define AHC_AIC7896 11
#define AHC_AIC7892 12
#define AHC_AIC7899 13
#define AHC_NUM_CHIPS 14

// ---- Feature bits.
#define AHC_ULTRA 0x00001
#define AHC_ULTRA2 0x00002
#define AHC_WIDE 0x00004
#define AHC_TWIN 0x00008
#define AHC_MORE_SRAM 0x00010
#define AHC_CMD_CHAN 0x00020
#define AHC_QUEUE_REGS 0x00040
#define AHC_SG_PRELOAD 0x00080
#define AHC_SPIOCAP 0x00100
#define AHC_MULTI_TID 0x00200
#define AHC_HS_MAILBOX 0x00400
#define AHC_DT 0x00800
#define AHC_NEW_TERMCTL 0x01000
#define AHC_MULTI_FUNC 0x02000
#define AHC_LARGE_SCBS 0x04000
#define AHC_AUTORATE 0x08000
#define AHC_AUTOPAUSE 0x10000
#define AHC_TARGETMODE 0x20000
#define AHC_REMOVABLE 0x80000

// ---- Bug bits.
#define AHC_TMODE_WIDEODD_BUG 0x01
#define AHC_AUTOFLUSH_BUG 0x02
#define AHC_CACHETHEN_BUG 0x04
#define AHC_CACHETHEN_DIS_BUG 0x08
#define AHC_PCI_2_1_RETRY_BUG 0x10
#define AHC_PCI_MWI_BUG 0x20
#define AHC_SCBCHAN_UPLOAD_BUG 0x40

// ---- Flag bits.
#define AHC_PRIMARY_CHANNEL 0x00000003
#define AHC_USEDEFAULTS 0x00000004
#define AHC_SEQUENCER_DEBUG 0x00000008
#define AHC_LARGE_SEEPROM 0x00000020
#define AHC_RESET_BUS_A 0x00000040
#define AHC_RESET_BUS_B 0x00000080
#define AHC_EXTENDED_TRANS_A 0x00000100
#define AHC_EXTENDED_TRANS_B 0x00000200
#define AHC_TERM_ENB_A 0x00000400
#define AHC_TERM_ENB_B 0x00000800
#define AHC_INITIATORROLE 0x00001000
#define AHC_TARGETROLE 0x00002000
#define AHC_NEWEEPROM_FMT 0x00004000
#define AHC_INT50_SPEEDFLEX 0x00020000
#define AHC_SCB_BTT 0x00040000
#define AHC_BIOS_ENABLED 0x00080000
#define AHC_ALL_INTERRUPTS 0x00100000
#define AHC_PAGESCBS 0x00400000
#define AHC_EDGE_INTERRUPT 0x00800000
#define AHC_39BIT_ADDRESSING 0x01000000
#define AHC_LSCBS_ENABLED 0x02000000
#define AHC_SCB_CONFIG_USED 0x04000000
#define AHC_NO_BIOS_INIT 0x08000000
#define AHC_DISABLE_PCI_PERR 0x10000000
#define AHC_USETARGETDEFAULTS 0x20000000
#define AHC_HALTED 0x40000000  // shut down after a hard error: takes no more commands

// ---- Driver SCB flags.
#define SCB_FREE 0x0000
#define SCB_OTHERTCL_TIMEOUT 0x0002
#define SCB_DEVICE_RESET 0x0004
#define SCB_SENSE 0x0008
#define SCB_CDB32_PTR 0x0010
#define SCB_RECOVERY_SCB 0x0020
#define SCB_AUTO_NEGOTIATE 0x0040
#define SCB_NEGOTIATE 0x0080
#define SCB_ABORT 0x0100
#define SCB_UNTAGGEDQ 0x0200
#define SCB_ACTIVE 0x0400
#define SCB_TARGET_IMMEDIATE 0x0800
#define SCB_TARGET_SCB 0x2000
#define SCB_FREEZE_QUEUE 0x8000

// ---- Searches and roles.
typedef enum { SEARCH_COMPLETE = 0, SEARCH_COUNT = 1, SEARCH_REMOVE = 2 } ahc_search_action;
typedef enum { ROLE_UNKNOWN = 0, ROLE_INITIATOR = 1, ROLE_TARGET = 2 } role_t;
#define CAM_TARGET_WILDCARD (-1)
#define CAM_LUN_WILDCARD (-1)
#define ALL_CHANNELS '\0'
#define SCB_LIST_NULL_TAG 0xff  // tag argument: any tag

// Event codes of ahc_send_async.
#define AC_SENT_BDR 0x10
#define AC_TRANSFER_NEG 0x200

// Transfer-setting selectors.
#define AHC_TRANS_CUR 0x01
#define AHC_TRANS_ACTIVE 0x03
#define AHC_TRANS_GOAL 0x04
#define AHC_TRANS_USER 0x08

// Kinds of ahc_update_neg_request.
typedef enum { AHC_NEG_TO_GOAL = 0, AHC_NEG_IF_NON_ASYNC = 1, AHC_NEG_ALWAYS = 2 } ahc_neg_type;

// Message state.
typedef enum {
    MSG_TYPE_NONE = 0,
    MSG_TYPE_INITIATOR_MSGOUT = 1,
    MSG_TYPE_INITIATOR_MSGIN = 2,
    MSG_TYPE_TARGET_MSGOUT = 3,
    MSG_TYPE_TARGET_MSGIN = 4,
} ahc_msg_type;
#define AHC_MSG_BUFSIZE 12
// ahc_parse_msg results; ahc_sent_msg kinds.
#define MSGLOOP_IN_PROG 0
#define MSGLOOP_MSGCOMPLETE 1
#define MSGLOOP_TERMINATED 2
#define AHCMSG_1B 0
#define AHCMSG_EXT 2

// Rate ceilings: rows of ahc_syncrates.
#define AHC_SYNCRATE_DT 0
#define AHC_SYNCRATE_ULTRA2 1
#define AHC_SYNCRATE_ULTRA 3
#define AHC_SYNCRATE_FAST 6
#define AHC_SYNCRATE_ROWS 14
#define ST_SXFR 0x010  // older code: single-transition only (Ultra2 code bit)
#define SXFR_ULTRA_TIMING 0x100  // older code: the rate needs Ultra timing

// Initialisation levels of the pool (what ahc_free undoes).
#define AHC_SCBDATA_SG_MAPS 5

// ---- Per-target negotiation records.
struct ahc_transinfo {
    uint8_t protocol_version;
    uint8_t transport_version;
    uint8_t width;   // MSG_EXT_WDTR_BUS_*, 0xff unknown
    uint8_t period;  // SDTR factor, 0 async, 0xff unknown
    uint8_t offset;
    uint8_t ppr_options;
};

struct ahc_initiator_tinfo {
    uint8_t scsirate;  // the rate byte written into every SCB
    struct ahc_transinfo curr;
    struct ahc_transinfo goal;
    struct ahc_transinfo user;
};
#define ahc_target_info ahc_initiator_tinfo

struct ahc_tmode_lstate;

// One per own SCSI ID (and per channel on twin adapters).
struct ahc_tmode_tstate {
    struct ahc_tmode_lstate* enabled_luns[AHC_NUM_LUNS];  // target role only
    struct ahc_initiator_tinfo transinfo[AHC_NUM_TARGETS];
    uint16_t auto_negotiate;  // current differs from goal
    uint16_t ultraenb;
    uint16_t discenable;
    uint16_t tagenable;
};

struct ahc_devinfo {
    int our_scsiid;
    int target_offset;  // target + 8 on channel B
    uint16_t target_mask;
    int target;
    int lun;
    char channel;
    role_t role;
};

struct ahc_syncrate {
    uint8_t sxfr_u2;  // Ultra2 rate code, 0 ends the table for those chips
    uint16_t sxfr;    // older rate code; SXFR_ULTRA_TIMING
    uint8_t period;   // SDTR factor
    const char* rate;
};

struct ahc_phase_table_entry {
    uint8_t phase;
    uint8_t mesg_out;  // sent after a parity error in that phase
    const char* phasemsg;
};

struct ahc_hard_error_entry {
    uint8_t errno_bit;
    const char* errmesg;
};

// ---- The downloaded program's tables (aic7xxx_seq.h, generated).
typedef int ahc_patch_func_t(struct ahc_adapter_state* ahc);
struct ahc_patch {
    ahc_patch_func_t* patch_func;
    uint32_t begin : 10, skip_instr : 10, skip_patch : 12;
};
struct ahc_cs {  // a critical section in downloaded addresses
    uint16_t begin;
    uint16_t end;
};
struct ahc_critical_section_range {  // in the stored program
    int begin;
    int end;
};

// ---- Driver SCB and pool.
struct ahc_scb;

struct ahc_sg_map_node {
    bus_dmamap_t sg_dmamap;
    bus_addr_t sg_physaddr;
    struct ahc_dma_seg* sg_vaddr;
    bus_dma_segment_t sg_dmasegs;
    int sg_nseg;
    struct ahc_sg_map_node* next;
};

struct ahc_scb {
    struct ahc_hw_scb* hscb;
    struct ahc_scb* next;           // free list or untagged queue
    struct ahc_scb* pending_next;   // pending list (head insertion)
    struct ahc_scb** pending_prev;
    struct scsipi_xfer* xs;
    struct ahc_adapter_state* ahc;
    uint16_t flags;  // SCB_*
    bus_dmamap_t dmamap;
    struct ahc_sg_map_node* sg_map;
    struct ahc_dma_seg* sg_list;
    bus_addr_t sg_list_phys;  // bus address of element 1
    unsigned sg_count;
};

// An untagged queue: FIFO of driver SCBs linked through ->next; last is
// the last one's next field (first when empty).
struct ahc_scb_queue {
    struct ahc_scb* first;
    struct ahc_scb** last;
};

struct ahc_scb_data {
    struct ahc_scb* free_scbs;  // through ->next
    struct ahc_scb* scbindex[256];  // tag -> SCB, NULL when none
    struct ahc_hw_scb* hscbs;
    bus_dmamap_t hscb_dmamap;
    bus_addr_t hscb_busaddr;
    bus_dma_segment_t hscb_seg;
    int hscb_nseg;
    struct ahc_scb* scbarray;  // AHC_SCB_MAX_ALLOC entries
    uint8_t* sense;            // AHC_SCB_MAX * 32 bytes
    bus_dmamap_t sense_dmamap;
    bus_addr_t sense_busaddr;
    bus_dma_segment_t sense_seg;
    int sense_nseg;
    struct ahc_sg_map_node* sg_maps;
    uint8_t numscbs;
    uint8_t maxhscbs;
    uint8_t init_level;
};

// PCI attachment record kept by the adapter.
struct ahc_pci_busdata {
    pci_chipset_tag_t pc;
    pcitag_t tag;
    int dev;
    int func;
    pcireg_t class_reg;  // low byte: revision
};

typedef int ahc_bus_intr_t(struct ahc_adapter_state* ahc);

// ---- Adapter state.
struct ahc_adapter_state {
    device_t sc_dev;
    struct scsipi_channel sc_channel;    // A
    device_t sc_child;
    struct scsipi_channel sc_channel_b;  // B (twin)
    device_t sc_child_b;
    struct scsipi_adapter sc_adapter;

    bus_space_tag_t tag;
    bus_space_handle_t bsh;

    bus_dma_tag_t parent_dmat;
    bus_dmamap_t shared_data_dmamap;
    bus_addr_t shared_data_busaddr;
    uint8_t* shared_data;  // AHC_SHARED_DATA_SIZE bytes
    bus_dma_segment_t shared_data_seg;
    int shared_data_nseg;

    struct ahc_scb_data* scb_data;
    struct ahc_scb* next_queued_scb;
    struct ahc_scb* pending_scbs;  // head insertion, through pending_next
    struct ahc_scb_queue untagged_queues[AHC_NUM_TARGETS];
    int untagged_queue_lock;
    struct ahc_tmode_tstate* enabled_targets[AHC_NUM_TARGETS];
    uint8_t inited_target[AHC_NUM_TARGETS];
    struct ahc_devinfo* pending_device;

    uint32_t chip;
    uint32_t features;
    uint32_t bugs;
    uint32_t flags;
    uint8_t unpause;
    uint8_t pause;
    uint8_t qoutfifonext;
    uint8_t qinfifonext;
    uint8_t* qoutfifo;
    uint8_t* qinfifo;

    char channel;  // primary channel letter
    uint8_t our_id;
    uint8_t our_id_b;
    unsigned unsolicited_ints;
    const char* name;
    int unit;
    uint16_t user_discenable;
    uint16_t user_tagenable;

    // Message state (aic7xxx_msg.cpp).
    uint8_t msgout_buf[AHC_MSG_BUFSIZE];
    uint8_t msgin_buf[AHC_MSG_BUFSIZE];
    unsigned msgout_len;
    unsigned msgout_index;
    unsigned msgin_index;
    ahc_msg_type msg_type;
    int send_msg_perror;

    // Initialisation (aic7xxx_init.cpp).
    int init_level;
    int pci_cachesize;
    uint8_t seltime;
    uint8_t seltime_b;
    struct ahc_cs* critical_sections;
    unsigned num_critical_sections;
    uint8_t tqinfifonext;
    uint16_t* seep_config;  // the saved EEPROM image (32 words), or NULL

    // Bus front end.
    ahc_bus_intr_t* bus_intr;
    struct ahc_pci_busdata bd;
    uint32_t instruction_count;  // instructions downloaded
    // The registers' virtual window when the tag has one: one load or
    // store each on the command and interrupt paths, no call through the tag.
    volatile uint8_t* regwin;
};

// ---- Register access, pause and unpause.
static inline uint8_t ahc_inb(struct ahc_adapter_state* ahc, bus_size_t port) {
    if (ahc->regwin != nullptr) return ahc->regwin[port];
    return bus_space_read_1(ahc->tag, ahc->bsh, port);
}
static inline void ahc_outb(struct ahc_adapter_state* ahc, bus_size_t port, uint8_t v) {
    if (ahc->regwin != nullptr) {
        ahc->regwin[port] = v;
        return;
    }
    bus_space_write_1(ahc->tag, ahc->bsh, port, v);
}
static inline int ahc_is_paused(struct ahc_adapter_state* ahc) { return (ahc_inb(ahc, HCNTRL) & PAUSE) != 0; }
// Spins until the sequencer has stopped.
static inline void ahc_pause(struct ahc_adapter_state* ahc) {
    ahc_outb(ahc, HCNTRL, ahc->pause);
    while (!ahc_is_paused(ahc)) {
    }
    if ((ahc->features & AHC_ULTRA2) != 0) (void)ahc_inb(ahc, CCSCBCTL);
}
// Lets the sequencer run unless an interrupt is waiting for the driver.
static inline void ahc_unpause(struct ahc_adapter_state* ahc) {
    if ((ahc_inb(ahc, INTSTAT) & (SCSIINT | SEQINT | BRKADRINT)) == 0) ahc_outb(ahc, HCNTRL, ahc->unpause);
}

// Bus addresses and sense buffers of a pool entry.
static inline uint32_t ahc_hscb_busaddr(struct ahc_adapter_state* ahc, unsigned index) {
    return (uint32_t)(ahc->scb_data->hscb_busaddr + sizeof(struct ahc_hw_scb) * index);
}
static inline unsigned ahc_scb_index(struct ahc_adapter_state* ahc, const struct ahc_scb* scb) {
    return (unsigned)(scb - ahc->scb_data->scbarray);
}
static inline uint8_t* ahc_get_sense_buf(struct ahc_adapter_state* ahc, const struct ahc_scb* scb) {
    return ahc->scb_data->sense + AHC_SENSE_BUFSIZE * ahc_scb_index(ahc, scb);
}
static inline uint32_t ahc_get_sense_bufaddr(struct ahc_adapter_state* ahc, const struct ahc_scb* scb) {
    return (uint32_t)(ahc->scb_data->sense_busaddr + AHC_SENSE_BUFSIZE * ahc_scb_index(ahc, scb));
}

// Pending list (head insertion) and untagged queues (FIFO).
using ahc_pending_list = ilist<&ahc_scb::pending_next, &ahc_scb::pending_prev>;
static inline void ahc_pending_insert(struct ahc_adapter_state* ahc, struct ahc_scb* scb) {
    ahc_pending_list(ahc->pending_scbs).insert_head(scb);
}
static inline void ahc_pending_remove(struct ahc_scb* scb) {
    if (!ahc_pending_list::linked(scb)) return;
    ahc_pending_list::remove(scb);
    ahc_pending_list::init_entry(scb);
}
// The free list and the untagged queues share the SCB's one-way link.
using ahc_scb_chain = islist<&ahc_scb::next>;
using ahc_untagged_q = isimpleq<&ahc_scb::next>;
static inline ahc_untagged_q ahc_untagged(struct ahc_scb_queue* q) { return ahc_untagged_q(q->first, q->last); }
static inline void ahc_untagged_append(struct ahc_scb_queue* q, struct ahc_scb* scb) {
    ahc_untagged(q).insert_tail(scb);
}
static inline void ahc_untagged_insert_head(struct ahc_scb_queue* q, struct ahc_scb* scb) {
    ahc_untagged(q).insert_head(scb);
}
static inline void ahc_untagged_remove(struct ahc_scb_queue* q, struct ahc_scb* scb) { ahc_untagged(q).remove(scb); }

// The bodies of ahc_get_scb, ahc_free_scb, ahc_sync_sglist and
// ahc_fetch_transinfo, inline where a command is issued and completed.
static inline struct ahc_scb* ahc_scb_take(struct ahc_adapter_state* ahc) {
    return ahc_scb_chain(ahc->scb_data->free_scbs).remove_head();
}
static inline void ahc_scb_give(struct ahc_adapter_state* ahc, struct ahc_scb* scb) {
    ahc->scb_data->scbindex[scb->hscb->tag] = nullptr;
    scb->flags = SCB_FREE;
    scb->hscb->control = 0;
    scb->xs = nullptr;
    ahc_scb_chain(ahc->scb_data->free_scbs).insert_head(scb);
}
static inline void ahc_sg_sync(struct ahc_adapter_state* ahc, struct ahc_scb* scb, int op) {
    if (scb->sg_count == 0) return;
    bus_dmamap_sync(ahc->parent_dmat, scb->sg_map->sg_dmamap,
                    (bus_addr_t)((scb->sg_list - scb->sg_map->sg_vaddr) * sizeof(struct ahc_dma_seg)),
                    sizeof(struct ahc_dma_seg) * scb->sg_count, op);
}
static inline struct ahc_initiator_tinfo* ahc_transinfo_of(struct ahc_adapter_state* ahc, char channel, unsigned our_id,
                                                           unsigned remote_id, struct ahc_tmode_tstate** tstate) {
    unsigned b = channel == 'B' ? 8 : 0;
    *tstate = ahc->enabled_targets[(our_id + b) & (AHC_NUM_TARGETS - 1)];
    if (*tstate == nullptr) return nullptr;
    return &(*tstate)->transinfo[(remote_id + b) & (AHC_NUM_TARGETS - 1)];
}

extern "C" {
// ---- Midlayer glue (aic7xxx_osm.cpp).
int ahc_attach(struct ahc_adapter_state* ahc);
void ahc_action(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
void ahc_execute_scb(void* arg, bus_dma_segment_t* dm_segs, int nsegments);
void ahc_done(struct ahc_adapter_state* ahc, struct ahc_scb* scb);
void ahc_timeout(void* arg);
void ahc_set_recoveryscb(struct ahc_adapter_state* ahc, struct ahc_scb* scb);
void ahc_send_async(struct ahc_adapter_state* ahc, char channel, unsigned target, unsigned lun, int code);
void ahc_platform_set_tags(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, int alg);
void ahc_minphys(struct buf* bp);
int ahc_ioctl(struct scsipi_channel* chan, unsigned long cmd, void* addr, int flag, struct lwp* l);
bool ahc_pmf_suspend(device_t dev, const struct pmf_qual* qual);
bool ahc_pmf_resume(device_t dev, const struct pmf_qual* qual);
bool ahc_pmf_shutdown(device_t dev, int howto);
// Ticks of a transfer time-out in milliseconds: at least one.
int ahc_timeout_ticks(int ms);

// ---- SCBs, S/G lists and queues (aic7xxx.cpp).
int ahc_alloc_scbs(struct ahc_adapter_state* ahc);
int ahc_createdmamem(bus_dma_tag_t tag, int size, int flags, bus_dmamap_t* mapp, void** vaddr, bus_addr_t* baddr,
                     bus_dma_segment_t* seg, int* nseg, const char* myname, const char* what);
void ahc_freedmamem(bus_dma_tag_t tag, int size, bus_dmamap_t map, void* vaddr, bus_dma_segment_t* seg, int nseg);
struct ahc_scb* ahc_get_scb(struct ahc_adapter_state* ahc);
void ahc_free_scb(struct ahc_adapter_state* ahc, struct ahc_scb* scb);
struct ahc_scb* ahc_lookup_scb(struct ahc_adapter_state* ahc, unsigned tag);
void ahc_queue_scb(struct ahc_adapter_state* ahc, struct ahc_scb* scb);
void ahc_swap_with_next_hscb(struct ahc_adapter_state* ahc, struct ahc_scb* scb);
void ahc_sync_scb(struct ahc_adapter_state* ahc, struct ahc_scb* scb, int op);
void ahc_sync_sglist(struct ahc_adapter_state* ahc, struct ahc_scb* scb, int op);
void ahc_sync_qoutfifo(struct ahc_adapter_state* ahc, int op);
void ahc_qinfifo_requeue(struct ahc_adapter_state* ahc, struct ahc_scb* prev_scb, struct ahc_scb* scb);
void ahc_qinfifo_requeue_tail(struct ahc_adapter_state* ahc, struct ahc_scb* scb);
void ahc_run_untagged_queue(struct ahc_adapter_state* ahc, struct ahc_scb_queue* queue);
void ahc_run_untagged_queues(struct ahc_adapter_state* ahc);
void ahc_run_qoutfifo(struct ahc_adapter_state* ahc);
void ahc_calc_residual(struct ahc_adapter_state* ahc, struct ahc_scb* scb);
unsigned ahc_index_busy_tcl(struct ahc_adapter_state* ahc, unsigned tcl);
void ahc_unbusy_tcl(struct ahc_adapter_state* ahc, unsigned tcl);
void ahc_busy_tcl(struct ahc_adapter_state* ahc, unsigned tcl, unsigned scbid);
int ahc_probe_scbs(struct ahc_adapter_state* ahc);
void ahc_build_free_scb_list(struct ahc_adapter_state* ahc);
void ahc_add_curscb_to_free_list(struct ahc_adapter_state* ahc);
int ahc_match_scb(struct ahc_adapter_state* ahc, struct ahc_scb* scb, int target, char channel, int lun,
                  unsigned tag, role_t role);
char ahc_scb_channel(struct ahc_adapter_state* ahc, const struct ahc_scb* scb);
int ahc_scb_target(struct ahc_adapter_state* ahc, const struct ahc_scb* scb);

// ---- Interrupts (aic7xxx.cpp).
int ahc_intr(struct ahc_adapter_state* ahc);
void ahc_handle_seqint(struct ahc_adapter_state* ahc, unsigned intstat);
void ahc_handle_brkadrint(struct ahc_adapter_state* ahc);
const struct ahc_phase_table_entry* ahc_lookup_phase_entry(int phase);
void ahc_freeze_scb(struct ahc_scb* scb);
// 0 when the SCB has no message to send (the channel needs a reset).
int ahc_setup_initiator_msgout(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, struct ahc_scb* scb);
void ahc_handle_ign_wide_residue(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo);
void ahc_reinitialize_dataptrs(struct ahc_adapter_state* ahc);
extern const struct ahc_phase_table_entry ahc_phase_table[10];
extern const struct ahc_hard_error_entry ahc_hard_errors[8];

// ---- SCSI interrupts, resets, searches, diagnostics (aic7xxx.cpp).
void ahc_handle_scsiint(struct ahc_adapter_state* ahc, unsigned intstat);
int ahc_reset_channel(struct ahc_adapter_state* ahc, char channel, int initiate_reset);
void ahc_reset_current_bus(struct ahc_adapter_state* ahc);
void ahc_clear_intstat(struct ahc_adapter_state* ahc);
int ahc_abort_scbs(struct ahc_adapter_state* ahc, int target, char channel, int lun, unsigned tag, role_t role,
                   int status);
int ahc_search_qinfifo(struct ahc_adapter_state* ahc, int target, char channel, int lun, unsigned tag, role_t role,
                       int status, ahc_search_action action);
int ahc_search_disc_list(struct ahc_adapter_state* ahc, int target, char channel, int lun, unsigned tag,
                         int stop_on_first, int remove, int save_state);
int ahc_search_untagged_queues(struct ahc_adapter_state* ahc, int target, char channel, int lun, int status,
                               ahc_search_action action);
void ahc_freeze_devq(struct ahc_adapter_state* ahc, struct ahc_scb* scb);
void ahc_pause_and_flushwork(struct ahc_adapter_state* ahc);
void ahc_dump_card_state(struct ahc_adapter_state* ahc);
struct ahc_reg_parse_entry {
    const char* name;
    uint8_t value;
    uint8_t mask;
};
int ahc_print_register(const struct ahc_reg_parse_entry* table, unsigned num_entries, const char* name,
                       unsigned address, unsigned value, unsigned* cur_column, unsigned wrap_point);
// The adapter's path prefix ("ahc0:"), or the SCB's periph address.
void ahc_print_path(struct ahc_adapter_state* ahc, struct ahc_scb* scb);

// ---- Reset, initialisation, download (aic7xxx_init.cpp).
int ahc_softc_init(struct ahc_adapter_state* ahc);
void ahc_set_name(struct ahc_adapter_state* ahc, const char* name);
int ahc_reset(struct ahc_adapter_state* ahc);
int ahc_init(struct ahc_adapter_state* ahc);
void ahc_restart(struct ahc_adapter_state* ahc);
void ahc_intr_enable(struct ahc_adapter_state* ahc, int enable);
void ahc_shutdown(void* arg);
void ahc_free(struct ahc_adapter_state* ahc);
void ahc_controller_info(struct ahc_adapter_state* ahc, char* buf, size_t len);
void ahc_clear_critical_section(struct ahc_adapter_state* ahc);
int ahc_check_patch(struct ahc_adapter_state* ahc, const struct ahc_patch** start_patch, unsigned start_instr,
                    unsigned* skip_addr);
void ahc_loadseq(struct ahc_adapter_state* ahc);
struct ahc_tmode_tstate* ahc_alloc_tstate(struct ahc_adapter_state* ahc, unsigned scsi_id, char channel);
void ahc_free_tstate(struct ahc_adapter_state* ahc, unsigned scsi_id, char channel, int force);
extern const char* const ahc_chip_names[AHC_NUM_CHIPS];

// ---- Messages and negotiation (aic7xxx_msg.cpp).
void ahc_handle_message_phase(struct ahc_adapter_state* ahc);
int ahc_parse_msg(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo);
int ahc_sent_msg(struct ahc_adapter_state* ahc, int type, unsigned msgval, int full);
void ahc_construct_sdtr(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, unsigned period, unsigned offset);
void ahc_construct_wdtr(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, unsigned bus_width);
void ahc_construct_ppr(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, unsigned period, unsigned offset,
                       unsigned bus_width, unsigned ppr_options);
void ahc_build_transfer_msg(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo);
void ahc_clear_msg_state(struct ahc_adapter_state* ahc);
void ahc_assert_atn(struct ahc_adapter_state* ahc);
const struct ahc_syncrate* ahc_find_syncrate(struct ahc_adapter_state* ahc, unsigned* period, unsigned* ppr_options,
                                             unsigned maxsync);
const struct ahc_syncrate* ahc_devlimited_syncrate(struct ahc_adapter_state* ahc,
                                                   struct ahc_initiator_tinfo* tinfo, unsigned* period,
                                                   unsigned* ppr_options, role_t role);
unsigned ahc_find_period(struct ahc_adapter_state* ahc, unsigned scsirate, unsigned maxsync);
void ahc_validate_offset(struct ahc_adapter_state* ahc, struct ahc_initiator_tinfo* tinfo,
                         const struct ahc_syncrate* syncrate, unsigned* offset, int wide, role_t role);
void ahc_validate_width(struct ahc_adapter_state* ahc, struct ahc_initiator_tinfo* tinfo, unsigned* bus_width,
                        role_t role);
int ahc_update_neg_request(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo,
                           struct ahc_tmode_tstate* tstate, struct ahc_initiator_tinfo* tinfo,
                           ahc_neg_type neg_type);
void ahc_force_renegotiation(struct ahc_adapter_state* ahc);
void ahc_set_syncrate(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, const struct ahc_syncrate* syncrate,
                      unsigned period, unsigned offset, unsigned ppr_options, unsigned type, int paused);
void ahc_set_width(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, unsigned width, unsigned type,
                   int paused);
void ahc_update_pending_scbs(struct ahc_adapter_state* ahc);
void ahc_compile_devinfo(struct ahc_devinfo* devinfo, unsigned our_id, unsigned target, unsigned lun, char channel,
                         role_t role);
void ahc_fetch_devinfo(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo);
void ahc_print_devinfo(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo);
// The target's record in the tstate of our_id on channel; *tstate receives the tstate.
struct ahc_initiator_tinfo* ahc_fetch_transinfo(struct ahc_adapter_state* ahc, char channel, unsigned our_id,
                                                unsigned remote_id, struct ahc_tmode_tstate** tstate);
extern const struct ahc_syncrate ahc_syncrates[AHC_SYNCRATE_ROWS + 1];

// ---- Serial EEPROM and termination (aic7xxx_seeprom.cpp).
void ahc_check_extport(struct ahc_adapter_state* ahc, unsigned* sxfrctl1);
int ahc_acquire_seeprom(struct ahc_adapter_state* ahc, struct seeprom_wiring* sd);
void ahc_release_seeprom(struct seeprom_wiring* sd);
unsigned read_brdctl(struct ahc_adapter_state* ahc);
void write_brdctl(struct ahc_adapter_state* ahc, unsigned value);

// ---- PCI front end (dev/pci/ahc_pci.cpp).
int ahc_pci_intr(struct ahc_adapter_state* ahc);
void ahc_scbram_config(struct ahc_adapter_state* ahc, int enable, int pcheck, int fast, int large);
}
