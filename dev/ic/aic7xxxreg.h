// The aic7xxx chip as the driver sees it: the byte registers of the SCSI
// block, the host interface and the sequencer, the scratch bytes shared
// with the sequencer program, the SCB window, the sequencer interrupt
// codes, and the layouts of the hardware SCB and the S/G element that the
// sequencer fetches by DMA.  Every register is 8 bits wide and is read and
// written one byte at a time; multi-byte fields are little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- SCSI block.
#define SCSISEQ 0x00
#define ENSELO 0x40      // start a selection
#define ENSELI 0x20      // answer selection
#define ENRSELI 0x10     // answer reselection
#define ENAUTOATNP 0x02  // raise ATN on a parity error
#define SCSIRSTO 0x01    // drive the bus reset
#define SCSISEQ_TEMPLATE_MASK (ENSELI | ENRSELI | ENAUTOATNP)  // 0x32

#define SXFRCTL0 0x01
#define DFON 0x80
#define FAST20 0x20     // Ultra timing (older chips)
#define CLRSTCNT 0x10   // clear the transfer count
#define SPIOEN 0x08     // the chip requests each byte (target role)
#define CLRCHN 0x02     // clear the channel

#define SXFRCTL1 0x02
#define BITBUCKET 0x80
#define STPWEN 0x01     // termination power on
#define SXFRCTL1_FIXED 0x06  // parity checking and the selection timer

#define SCSISIGO 0x03  // write
#define SCSISIGI 0x03  // read
#define ATNO 0x10
#define PHASE_MASK 0xe0
#define P_DATAOUT 0x00
#define P_DATAIN 0x40
#define P_DATAOUT_DT 0x20
#define P_DATAIN_DT 0x60
#define P_COMMAND 0x80
#define P_MESGOUT 0xa0
#define P_STATUS 0xc0
#define P_MESGIN 0xe0
#define P_BUSFREE 0x01
#define PHASE_CD 0x80  // with PHASE_MSG: clear means a data phase, set a message phase
#define PHASE_MSG 0x20
#define TARGET_SIGO_MESGOUT 0xa4
#define TARGET_SIGO_MESGIN 0xe4

#define SCSIRATE 0x04
#define WIDEXFER 0x80
#define ENABLE_CRC 0x40  // DT (Ultra2-class rate byte)
#define SINGLE_EDGE 0x10
#define SXFR 0x70        // rate field of older chips
#define SOFS 0x0f        // offset of older chips
#define SXFR_ULTRA2 0x0f // rate code of Ultra2-class chips

#define SCSIID 0x05      // our ID on older chips
#define SCSIOFFSET 0x05  // the REQ/ACK offset on Ultra2-class chips
#define SCSIDATL 0x06
#define STCNT 0x08       // 3 bytes

#define SSTAT0 0x0b  // read
#define TARGET_MODE 0x80
#define SELDO 0x40
#define SELINGO 0x10
#define IOERR 0x08   // transceiver change (Ultra2-class)
#define CLRSINT0 0x0b  // write
#define CLRSELINGO 0x10
#define CLRIOERR 0x08
#define CLRSELSTATUS 0x70

#define SSTAT1 0x0c  // read
#define SELTO 0x80
#define ATNTARG 0x40
#define SCSIRSTI 0x20
#define BUSFREE 0x08
#define SCSIPERR 0x04
#define REQINIT 0x01
#define CLRSINT1 0x0c  // write
#define CLRSELTIMEO 0x80
#define CLRATNO 0x40
#define CLRSCSIRSTI 0x20
#define CLRBUSFREE 0x08
#define CLRSCSIPERR 0x04
#define CLRREQINIT 0x01
#define CLRSINT1_ALL 0xef

#define SSTAT2 0x0d
#define EXP_ACTIVE 0x10
#define CRCVALERR 0x08
#define CRCENDERR 0x04
#define CRCREQERR 0x02
#define DUAL_EDGE_ERR 0x01
#define SSTAT3 0x0e

#define SCSIID_ULTRA2 0x0f
#define OID 0x0f

#define SIMODE0 0x10
#define ENIOERR 0x08
#define SIMODE1 0x11
#define ENSELTIMO 0x80
#define ENSCSIRST 0x20
#define ENBUSFREE 0x08
#define ENSCSIPERR 0x04
#define SIMODE1_INIT (ENSELTIMO | ENSCSIRST | ENSCSIPERR)  // 0xa4

#define SCSIBUSL 0x12
#define SHADDR 0x14  // 4 bytes
#define TARGIDIN 0x18
#define TARGID 0x1b  // 2 bytes, several-target-ID chips
#define SPIOCAP 0x1b // serial-port capability (feature 0x100)
#define SOFT_CMD_EN 0x20
#define EXT_BRDCTL 0x10
#define SPIOCAP_EEPROM 0x08
#define SPIOCAP_SEEPROM 0x04
#define SSPIOCPS 0x01  // termination logic present
#define BRDCTL 0x1d
#define SEECTL 0x1e
#define SEEMS 0x20
#define SEERDY 0x10
#define SEECS 0x08
#define SEECK 0x04
#define SEEDO 0x02
#define SEEDI 0x01
#define SBLKCTL 0x1f
#define DIAGLEDEN 0x80
#define DIAGLEDON 0x40
#define SELBUSB 0x08  // select channel B (twin)
#define ENAB40 0x08   // reads as LVD on Ultra2-class chips
#define ENAB20 0x04
#define SELWIDE 0x02

// ---- Scratch RAM (0x20-0x7f) shared with the sequencer program.
#define TARG_SCSIRATE 0x20   // BIOS rate bytes, one per target
#define BUSY_TARGETS 0x20    // untagged owner per target, 0xff free
#define ULTRA_ENB 0x30       // 2 bytes, BIOS settings
#define DISC_DSB 0x32        // 2 bytes, BIOS settings
#define CMDSIZE_TABLE 0x30   // 8 bytes, CDB length - 1 per group (extra scratch)
#define TARG_IMMEDIATE_SCB 0x38
#define NEXT_QUEUED_SCB 0x39
#define MSG_OUT 0x3a
#define DMAPARAMS 0x3b
#define SEQ_FLAGS 0x3c
#define NOT_IDENTIFIED 0x80
#define NO_CDB_SENT 0x40
#define DPHASE 0x20
#define SAVED_SCSIID 0x3d
#define SAVED_LUN 0x3e
#define LASTPHASE 0x3f
#define WAITING_SCBH 0x40
#define DISCONNECTED_SCBH 0x41
#define FREE_SCBH 0x42
#define HSCB_ADDR 0x44       // 4 bytes
#define SHARED_DATA_ADDR 0x48  // 4 bytes
#define KERNEL_QINPOS 0x4c
#define QINPOS 0x4d
#define QOUTPOS 0x4e
#define KERNEL_TQINPOS 0x4f
#define TQINPOS 0x50
#define ARG_1 0x51
#define RETURN_1 0x51
#define SEND_SENSE 0x40
#define CONT_MSG_LOOP 0x04
#define EXIT_MSG_LOOP 0x08
#define ARG_2 0x52
#define LAST_MSG 0x53
#define SCSISEQ_TEMPLATE 0x54
#define DATA_COUNT_ODD 0x55
#define SEQ_FLAGS2 0x57
#define SCB_DMA 0x01
#define TARGET_MSG_PENDING 0x02
#define SCSICONF 0x5a
#define RESET_SCSI 0x40
#define ENSPCHK 0x20
#define HSCSIID 0x07
#define SCSICONF_B 0x5b
#define TARG_OFFSET 0x70     // Ultra2-class BIOS offsets, one per target

// ---- Sequencer.
#define SEQCTL 0x60
#define PERRORDIS 0x80
#define FAILDIS 0x20
#define FASTMODE 0x10
#define SEQ_STEP 0x04
#define LOADRAM 0x01
#define SEQRAM 0x61
#define SEQADDR0 0x62
#define SEQADDR1 0x63
#define ACCUM 0x64
#define SINDEX 0x65
#define DINDEX 0x66
#define SEQ_STACK 0x6f

// ---- Host interface.
#define DSCOMMAND0 0x84
#define CACHETHEN 0x80
#define DPARCKEN 0x40
#define MPARCKEN 0x20
#define INTSCBRAMSEL 0x08
#define RAMPS 0x04
#define USCBSIZE32 0x02
#define DSCOMMAND1 0x85
#define HADDLDSEL0 0x01  // the host address register shows its high byte
#define DFF_THRSH_OLD 0x86
#define DFF_THRSH_OLD_VALUE 0xc0
#define HCNTRL 0x87
#define IRQMS 0x08
#define PAUSE 0x04
#define INTEN 0x02
#define CHIPRST 0x01
#define CHIPRSTACK 0x01
#define HADDR 0x88  // 4 bytes
#define HCNT 0x8c   // 3 bytes
#define SCBPTR 0x90
#define INTSTAT 0x91
#define SEQINT_MASK 0xf1
#define BRKADRINT 0x08
#define SCSIINT 0x04
#define CMDCMPLT 0x02
#define SEQINT 0x01
#define INT_PEND (BRKADRINT | SEQINT | SCSIINT | CMDCMPLT)
#define CLRINT 0x92  // write
#define CLRPARERR 0x10
#define CLRBRKADRINT 0x08
#define CLRSCSIINT 0x04
#define CLRCMDINT 0x02
#define CLRSEQINT 0x01
#define AHC_ERROR 0x92  // read: hard errors
#define CIOPARERR 0x80
#define PCIERRSTAT 0x40
#define MPARERR 0x20
#define DPARERR 0x10
#define SQPARERR 0x08
#define ILLOPCODE 0x04
#define ILLSADDR 0x02
#define ILLHADDR 0x01
#define DFCNTRL 0x93
#define DFSTATUS 0x94
#define CRCCONTROL1 0x9d
#define SFUNCT 0x9f
#define ALT_MODE 0x80
#define OPTIONMODE 0x08  // in the alternate mode (0x5b written there)

// ---- The SCB window: the slot SCBPTR selects.
#define SCB_BASE 0xa0
#define SCB_RESIDUAL_DATACNT 0xa0  // 4 bytes
#define SCB_RESIDUAL_SGPTR 0xa4    // 4 bytes
#define SCB_SCSI_STATUS 0xa8
#define SCB_DATAPTR 0xac
#define SCB_DATACNT 0xb0
#define SCB_SGPTR 0xb4
#define SCB_CONTROL 0xb8
#define SCB_SCSIID 0xb9
#define SCB_LUN 0xba
#define LID 0x3f
#define SCB_TAG 0xbb
#define SCB_CDB_LEN 0xbc
#define SCB_SCSIRATE 0xbd
#define SCB_SCSIOFFSET 0xbe
#define SCB_NEXT 0xbf
#define SCB_64_BTT 0xd0  // per-LUN busy table: entry t in slot l

// ---- Command channel and queue registers.
#define CCSGCTL 0xeb
#define CCSCBCTL 0xee
#define CCSCBCNT 0xef
#define SCBBADDR 0xf0
#define HNSCB_QOFF 0xf4
#define SNSCB_QOFF 0xf6
#define SDSCB_QOFF 0xf8
#define QOFF_CTLSTA 0xfa
#define SCB_QSIZE_256 0x06
#define DFF_THRSH 0xfb
#define DFF_THRSH_VALUE 0x77

// ---- Sequencer interrupt codes (INTSTAT & SEQINT_MASK).
#define BAD_PHASE 0x01
#define SEND_REJECT 0x11
#define PROTO_VIOLATION 0x21
#define NO_MATCH 0x31
#define IGN_WIDE_RES 0x41
#define PDATA_REINIT 0x51
#define HOST_MSG_LOOP 0x61
#define BAD_STATUS 0x71
#define PERR_DETECTED 0x81
#define DATA_OVERRUN 0x91
#define MKMSG_FAILED 0xa1
#define MISSED_BUSFREE 0xb1
#define SCB_MISMATCH 0xc1
#define NO_FREE_SCB 0xd1
#define OUT_OF_RANGE 0xe1

// ---- Sizes.
#define AHC_SCB_MAX 255        // chip slots and hardware SCBs
#define AHC_SCB_MAX_ALLOC 254  // driver SCBs
#define AHC_SCB_PAGED_MAX 253  // what paging makes of a small SCB memory
#define AHC_NSEG 32            // S/G elements per SCB
#define AHC_SG_PER_CHUNK 16    // SCBs whose lists share one 4096-byte chunk
#define AHC_SG_CHUNK_SIZE 4096
#define AHC_SENSE_BUFSIZE 32
#define AHC_SHARED_DATA_SIZE 512
#define AHC_QOUTFIFO_OFFSET 0
#define AHC_QINFIFO_OFFSET 256
#define AHC_MAXTRANSFER_SIZE 65536
#define SCB_LIST_NULL 0xff
#define AHC_NUM_TARGETS 16
#define AHC_NUM_LUNS 64

// ---- Hardware SCB (64 bytes).  The first 12 bytes carry the CDB (or a
// pointer to the long CDB) before the command and its status afterwards.
struct status_pkt {
    uint32_t residual_datacnt;
    uint32_t residual_sg_ptr;
    uint8_t scsi_status;
};

union ahc_hw_scb_shared {
    uint8_t cdb[12];
    uint32_t cdb_ptr;
    struct status_pkt status;
};

struct ahc_hw_scb {
    union ahc_hw_scb_shared shared_data;
    uint32_t dataptr;
    uint32_t datacnt;  // AHC_DMA_LAST_SEG on the last segment
    uint32_t sgptr;    // SG_* flags in the low bits
    uint8_t control;
    uint8_t scsiid;
    uint8_t lun;
    uint8_t tag;
    uint8_t cdb_len;
    uint8_t scsirate;
    uint8_t scsioffset;
    uint8_t next;
    uint8_t cdb32[32];
};
static_assert(sizeof(union ahc_hw_scb_shared) == 12);
static_assert(sizeof(struct ahc_hw_scb) == 64);
static_assert(offsetof(struct ahc_hw_scb, dataptr) == 12 && offsetof(struct ahc_hw_scb, sgptr) == 20);
static_assert(offsetof(struct ahc_hw_scb, control) == 24 && offsetof(struct ahc_hw_scb, tag) == 27);
static_assert(offsetof(struct ahc_hw_scb, next) == 31 && offsetof(struct ahc_hw_scb, cdb32) == 32);
static_assert(offsetof(struct status_pkt, scsi_status) == 8);

// Hardware SCB control byte.
#define TARGET_SCB 0x80
#define DISCENB 0x40
#define TAG_ENB 0x20
#define MK_MESSAGE 0x10
#define ULTRAENB 0x08
#define DISCONNECTED 0x04
#define SCB_TAG_TYPE 0x03
// The command-length byte: the length (at most 32), and the one direction
// the command's data may move (set: data in); the sequencer ends a data
// phase the other way as an overrun, moving nothing.
#define SCB_CDB_LEN_MASK 0x3f
#define SCB_XFER_IN 0x80

// scsiid: target in bits 4-7 (4-6 and the channel-B bit on twin adapters).
#define TID 0xf0
#define TWIN_TID 0x70
#define TWIN_CHNLB 0x80
#define SCSIID_TARGET(twin, id) (((id) & ((twin) ? TWIN_TID : TID)) >> 4)
#define SCSIID_OUR_ID(id) ((id) & OID)
#define SCSIID_CHANNEL(twin, id) (((twin) && ((id) & TWIN_CHNLB)) ? 'B' : 'A')

// sgptr flags; the same low bits on the residual S/G pointer.
#define SG_PTR_MASK 0xfffffff8u
#define SG_LIST_NULL 0x01
#define SG_FULL_RESID 0x02
#define SG_RESID_VALID 0x04

// ---- S/G element (8 bytes).
struct ahc_dma_seg {
    uint32_t addr;
    uint32_t len;  // bits 0-23 length, 24-30 high address bits, 31 last
};
static_assert(sizeof(struct ahc_dma_seg) == 8);
#define AHC_DMA_LAST_SEG 0x80000000u
#define AHC_SG_HIGH_ADDR_MASK 0x7f000000u
#define AHC_SG_LEN_MASK 0x00ffffffu

// Tag and target/LUN keys of the busy-target table.
#define BUILD_TCL(scsiid, lun) ((unsigned)(lun) | ((((scsiid) & TID) << 4)))
#define TCL_TARGET_OFFSET(tcl) (((tcl) >> 8) & 0xf)
#define TCL_LUN(tcl) ((tcl) & (AHC_NUM_LUNS - 1))
#define BUILD_SCSIID(ahc_is_twin, channel, target, our_id) \
    ((((target) << 4) & TID) | (our_id) | (((ahc_is_twin) && (channel) == 'B') ? TWIN_CHNLB : 0))

// ---- SCSI messages the driver builds or parses.
#define MSG_CMDCOMPLETE 0x00
#define MSG_EXTENDED 0x01
#define MSG_SAVEDATAPOINTER 0x02
#define MSG_RESTOREPOINTERS 0x03
#define MSG_DISCONNECT 0x04
#define MSG_INITIATOR_DET_ERR 0x05
#define MSG_ABORT 0x06
#define MSG_MESSAGE_REJECT 0x07
#define MSG_NOOP 0x08
#define MSG_PARITY_ERROR 0x09
#define MSG_BUS_DEV_RESET 0x0c
#define MSG_ABORT_TAG 0x0d
#define MSG_IGN_WIDE_RESIDUE 0x23
#define MSG_IDENTIFYFLAG 0x80
#define MSG_IDENTIFY_DISCFLAG 0x40
#define MSG_EXT_SDTR 0x01
#define MSG_EXT_SDTR_LEN 0x03
#define MSG_EXT_WDTR 0x03
#define MSG_EXT_WDTR_LEN 0x02
#define MSG_EXT_PPR 0x04
#define MSG_EXT_PPR_LEN 0x06
#define MSG_EXT_WDTR_BUS_8_BIT 0x00
#define MSG_EXT_WDTR_BUS_16_BIT 0x01
#define MSG_EXT_PPR_DT_REQ 0x02
#define MSG_EXT_PPR_IU_REQ 0x01
#define AHC_ASYNC_XFER_PERIOD 0x45
#define AHC_ULTRA2_XFER_PERIOD 0x0a
#define AHC_SYNCRATE_MIN_PERIOD 9
#define MAX_OFFSET_8BIT 0x0f
#define MAX_OFFSET_16BIT 0x08
#define MAX_OFFSET_ULTRA2 0x7f
