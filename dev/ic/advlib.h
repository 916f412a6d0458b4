// The AdvanSys narrow chip library: register access, the local RAM (LRAM)
// the microcode shares with the host, the queue blocks requests travel in,
// the EEPROM, interrupt service and recovery; and the unit record the
// library shares with the transfer glue (dev/ic/adv.cpp).
//
// Every routine runs at splbio or from the adapter's interrupt; the chip is
// held halted from the front end's first write until AscInitDriver starts
// the microcode at 0x80.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/bus_defs.h>

#include "dev/scsipi/scsipiconf.h"
#include "sys/callout.h"
#include "sys/device.h"

// ---- Chip registers (I/O space).
#define ASC_REG_SIG_WORD 0x00
#define ASC_REG_SIG_BYTE 0x01
#define ASC_REG_CFG_LW 0x02  // bank 1: instruction hold
#define ASC_REG_IH 0x02
#define ASC_REG_CHIP_VER 0x03
#define ASC_REG_CFG_MW 0x04
#define ASC_REG_SCSI_ID 0x05  // bank 1
#define ASC_REG_EEP_DATA 0x06
#define ASC_REG_EEP_CMD 0x07  // bank 1: DMA speed
#define ASC_REG_DMA_SPEED 0x07
#define ASC_REG_LRAM_DATA 0x08
#define ASC_REG_LRAM_ADDR 0x0a
#define ASC_REG_SYN_OFFSET 0x0b  // bank 0
#define ASC_REG_PC 0x0c
#define ASC_REG_CHIP_CFG 0x0d
#define ASC_REG_STATUS 0x0e
#define ASC_REG_CTRL 0x0f
#define ASC_REG_BANK1_09 0x09

#define ASC_SIG_BYTE 0x25
#define ASC_SIG_WORD 0x00c1

// Status (read) and its write-side commands.
#define CSW_INT_PENDING 0x0001
#define CSW_SCSI_RESET_LATCH 0x0002
#define CSW_SCSI_RESET_ACTIVE 0x0008
#define CSW_HALTED 0x0010
#define CSW_IRQ_WRITTEN 0x1000  // interrupt-request toggle
#define CSW_TEST1 0x4000        // "I/O port increment switch"
#define CIW_INT_ACK 0x0100
#define CIW_IRQ_ACT 0x1000

// Control.
#define CC_CHIP_RESET 0x80
#define CC_SCSI_RESET 0x40
#define CC_HALT 0x20
#define CC_SINGLE_STEP 0x10
#define CC_DMA_ABLE 0x08
#define CC_BANK_ONE 0x02

#define ASC_CFG0_HOST_INT_ON 0x0020
#define ASC_CFG_MSW_CLR_MASK 0x3080
#define ASC_CFG1_LRAM_8BITS 0x0800

#define ASC_INS_HALTINT 0x6280
#define ASC_INS_HALT 0x7380

// ---- LRAM variables.
#define ASCV_MSGOUT_BEG 0x0000
#define ASCV_MSGIN_BEG 0x0008
#define ASCV_SDTR_DATA_BEG 0x0010
#define ASCV_SDTR_DONE_BEG 0x0018
#define ASCV_MAX_DVC_QNG_BEG 0x0020
#define ASCV_ASCDVC_ERR_CODE_W 0x0030
#define ASCV_MCODE_CHKSUM_W 0x0032
#define ASCV_MCODE_SIZE_W 0x0034
#define ASCV_STOP_CODE_B 0x0036
#define ASCV_OVERRUN_PADDR_D 0x0038
#define ASCV_OVERRUN_BSIZE_D 0x003c
#define ASCV_HALTCODE_W 0x0040
#define ASCV_MC_DATE_W 0x0044
#define ASCV_MC_VER_W 0x0046
#define ASCV_NEXTRDY_B 0x0048
#define ASCV_DONENEXT_B 0x0049
#define ASCV_USE_TAGGED_QNG_B 0x004a
#define ASCV_SCSIBUSY_B 0x004b
#define ASCV_Q_DONE_IN_PROGRESS_B 0x004c
#define ASCV_CURCDB_B 0x004d
#define ASCV_BUSY_QHEAD_B 0x004f
#define ASCV_DISC1_QHEAD_B 0x0050
#define ASCV_DISC_ENABLE_B 0x0052
#define ASCV_CAN_TAGGED_QNG_B 0x0053
#define ASCV_HOSTSCSI_ID_B 0x0055
#define ASCV_FREE_Q_HEAD_W 0x0058
#define ASCV_DONE_Q_TAIL_W 0x005a
#define ASCV_HOST_FLAG_B 0x005d
#define ASCV_TOTAL_READY_Q_B 0x0064
#define ASCV_VER_SERIAL_B 0x0068
#define ASCV_RISC_FLAG_B 0x006a

#define ASC_HOST_FLAG_IN_ISR 0x01
#define ASC_HOST_FLAG_ACK_INT 0x02
#define ASC_RISC_FLAG_GEN_INT 0x01

#define ASC_QADR_BEG 0x4000
#define ASC_QBLK_SIZE 64
#define ASC_QLINK_END 0xff
#define ASC_LRAM_PROBE_ADDR 0x7c40  // present only on the larger LRAM

// Queue block offsets.
#define ASC_SCSIQ_B_FWD 0
#define ASC_SCSIQ_B_BWD 1
#define ASC_SCSIQ_B_STATUS 2
#define ASC_SCSIQ_B_QNO 3
#define ASC_SCSIQ_B_CNTL 4
#define ASC_SCSIQ_B_SG_QUEUE_CNT 5
#define ASC_SCSIQ_B_TARGET_ID 6
#define ASC_SCSIQ_B_TARGET_LUN 7
#define ASC_SCSIQ_D_DATA_ADDR 8
#define ASC_SCSIQ_D_DATA_CNT 12
#define ASC_SCSIQ_D_SENSE_ADDR 16
#define ASC_SCSIQ_B_SENSE_LEN 20
#define ASC_SCSIQ_B_EXTRA_BYTES 21
#define ASC_SCSIQ_D_CCB_KEY 22
#define ASC_SCSIQ_B_TARGET_IX 26
#define ASC_SCSIQ_B_FLAG 27
#define ASC_SCSIQ_B_CDB_LEN 28
#define ASC_SCSIQ_B_TAG_CODE 29
#define ASC_SCSIQ_W_VM_ID 30
#define ASC_SCSIQ_DONE_STAT 32
#define ASC_SCSIQ_HOST_STAT 33
#define ASC_SCSIQ_SCSI_STAT 34
#define ASC_SCSIQ_SCSI_MSG 35
#define ASC_SCSIQ_CDB_BEG 36
#define ASC_SCSIQ_D_REMAIN_BYTES 60
// Continuation block header and entries.
#define ASC_SGQ_B_SEQ_NO 2
#define ASC_SGQ_B_QNO 3
#define ASC_SGQ_B_CNTL 4
#define ASC_SGQ_B_SG_HEAD_QP 5
#define ASC_SGQ_B_SG_LIST_CNT 6
#define ASC_SGQ_B_SG_CUR_LIST_CNT 7
#define ASC_SGQ_LIST_BEG 8
#define ASC_SG_LIST_PER_Q 7

// Queue status.
#define QS_READY 0x01
#define QS_ABORTED 0x40
#define QS_DONE 0x80
// Request control.
#define QC_SG_SWAP_QUEUE 0x02
#define QC_SG_HEAD 0x04
// The one way the queue's data may move; a data phase the other way moves
// nothing and ends the command with a data overrun.
#define QC_DATA_IN 0x08
#define QC_DATA_OUT 0x10
#define QC_URGENT 0x20
#define QC_MSG_OUT 0x40
#define QC_REQ_SENSE 0x80
#define QCSG_SG_XFER_LIST 0x02
#define QCSG_SG_XFER_END 0x08
// Done status, host status.
#define QD_NO_ERROR 0x01
#define QD_ABORTED_BY_HOST 0x02
#define QD_WITH_ERROR 0x04
#define QHSTA_M_SEL_TIMEOUT 0x11
#define QHSTA_M_DATA_OVER_RUN 0x12
#define QHSTA_M_UNEXPECTED_BUS_FREE 0x13
#define QHSTA_M_HUNG_REQ_SCSI_BUS_RESET 0x48
// Tag code bits the library owns.
#define ASC_TAG_FLAG_EXTRA_BYTES 0x10
#define ASC_TAG_FLAG_DISABLE_ASYN_USE_SYN_FIX 0x04
#define ASC_TAG_FLAG_DISABLE_DISCONNECT 0x08

// Halt codes.
#define ASC_HALT_EXTMSG_IN 0x8000
#define ASC_HALT_CHK_CONDITION 0x8100
#define ASC_HALT_SS_QUEUE_FULL 0x8200
#define ASC_HALT_DISABLE_ASYN_USE_SYN_FIX 0x8300
#define ASC_HALT_ENABLE_ASYN_USE_SYN_FIX 0x8400
#define ASC_HALT_SDTR_REJECTED 0x4000

// Library error codes (LRAM 0x30).
#define ASCQ_ERR_SG_Q_LINKS 0x18
#define ASCQ_ERR_CUR_QNG 0x17
#define ASCQ_ERR_Q_STATUS 0x0d

// Bus types.
#define ASC_IS_ISA 0x0001
#define ASC_IS_VL 0x0002
#define ASC_IS_PCI 0x0004
#define ASC_IS_EISA 0x0040
#define ASC_IS_PCI_ULTRA 0x0104
#define ASC_IS_ISAPNP 0x0081
#define ASC_IS_MCA 0x0020

#define ASC_PCI_ID_1100 0x1100
#define ASC_PCI_ID_1200 0x1200
#define ASC_PCI_ID_1300 0x1300

// Workaround control.
#define ASC_BUG_FIX_IF_NOT_DWB 0x0001
#define ASC_BUG_FIX_ASYN_USE_SYN 0x0002
#define ASYN_SDTR_DATA_FIX_PCI_REV_AB 0x41

// Warnings of AscInitFromEEP / AscInitFromASC_SOFTC.
#define ASC_WARN_EEPROM_CHKSUM 0x0002
#define ASC_WARN_IO_PORT_ROTATE 0x0008
#define ASC_WARN_AUTO_CONFIG 0x0010
#define ASC_WARN_EEPROM_RECOVER 0x0020
#define ASC_WARN_CFG_MSW_RECOVER 0x0040
#define ASC_WARN_CMD_QNG_CONFLICT ASC_WARN_AUTO_CONFIG

#define ASC_MAX_TID 7
#define ASC_MAX_LUN 7
#define ASC_MAX_SG_LIST 50
#define ASC_MAX_SG_QUEUE 7
#define ASC_MAX_QNO 0xf8
#define ASC_MIN_TOTAL_QNG 9
#define ASC_MAX_TOTAL_QNG 240
#define ASC_MIN_TAG_Q_PER_DVC 4
#define ASC_MAX_PCI_INRAM_TOTAL_QNG 20
#define ASC_MAX_INRAM_TAG_QNG 16
#define ASC_MAX_PCI_ULTRA_INRAM_TOTAL_QNG 16
#define ASC_MAX_PCI_ULTRA_INRAM_TAG_QNG 8
#define ASC_DEF_MAX_HOST_QNG 0xfd
#define ASC_SYN_MAX_OFFSET 0x0f
#define ASC_SDTR_ULTRA_PCI_10MB_INDEX 2
#define ASC_SCSI_RESET_HOLD_TIME_US 60
#define ASC_EEP_CMD_READ 0x80
#define ASC_EEP_CMD_WRITE 0x40
#define ASC_EEP_CMD_WRITE_ABLE 0x30
#define ASC_EEP_CMD_WRITE_DISABLE 0x00
#define ASC_EEP_MAX_RETRY 20
#define ASC_EEP_DVC_CFG_BEG 32
#define ASC_EEP_DVC_CFG_BEG_VL 2
#define ASC_EEP_CFG_WORDS 13
#define ASC_EEP_CHKSUM_SUM0 0xaa55

#define ASC_SCSIQ_QUEUE_BYTES 44
#define ASC_SG_HEAD_BYTES 408

// ---- Host records.
struct asc_sg_entry {
    uint32_t addr;
    uint32_t bytes;
};

// The scatter/gather head the glue fills and the library copies from.
struct asc_sg_head {
    uint16_t entry_cnt;
    uint16_t queue_cnt;
    uint16_t entry_to_copy;
    uint16_t res;
    struct asc_sg_entry sg_list[ASC_MAX_SG_LIST];
};
static_assert(sizeof(struct asc_sg_head) == ASC_SG_HEAD_BYTES);

// The request record (bytes 2-33, pads left out, go into block +4..+31).
struct asc_scsi_queue {
    uint8_t q_status;
    uint8_t q_no;
    uint8_t cntl;
    uint8_t sg_queue_cnt;
    uint8_t target_id;  // one-hot mask
    uint8_t target_lun;
    uint8_t pad0[2];
    uint32_t data_addr;
    uint32_t data_cnt;
    uint32_t sense_addr;
    uint8_t sense_len;
    uint8_t extra_bytes;
    uint8_t pad1[2];
    uint32_t ccb_ptr;
    uint8_t target_ix;
    uint8_t flag;
    uint8_t cdb_len;
    uint8_t tag_code;
    uint16_t q_rfu;
    uint8_t pad2[2];
    uint8_t* cdbptr;
    struct asc_sg_head* sg_head;
};
static_assert(sizeof(void*) != 4 || sizeof(struct asc_scsi_queue) == ASC_SCSIQ_QUEUE_BYTES);

struct asc_done_info {
    uint32_t ccb_ptr;
    uint8_t target_ix;
    uint8_t target_id;
    uint8_t flag;
    uint8_t cdb_len;
    uint16_t q_rfu;
    uint8_t d_stat;
    uint8_t h_stat;
    uint8_t s_stat;
    uint8_t s_msg;
    uint8_t q_status;
    uint8_t q_no;
    uint8_t cntl;
    uint8_t sense_len;
    uint8_t extra_bytes;
    uint32_t remain_bytes;
};

// The glue's command block, in the control area.
struct adv_ccb {
    struct asc_sg_head sghead;
    struct asc_scsi_queue scsiq;
    struct scsi_sense_data scsi_sense;
    callout_t ccb_watchdog;
    struct {
        struct adv_ccb* tqe_next;
        struct adv_ccb** tqe_prev;
    } chain;
    struct adv_ccb* nexthash;
    uint32_t hashkey;
    struct scsipi_xfer* xs;
    int flags;
    int timeout;  // ms
    bus_dmamap_t dmamap_xfer;
};
#define CCB_ALLOC 0x01
#define CCB_ABORTED 0x02
#define CCB_WATCHDOG 0x10
#define CCB_ACTIVE 0x20  // handed to the chip

#define ADV_MAX_CCB 32
#define ADV_CCB_HASH_SIZE 32
#define ADV_CCB_HASH_SHIFT 9
#define ADV_OVERRUN_BSIZE 72
#define ADV_MAXPHYS 200704
#define ADV_CTRL_AREA_BYTES 17864
#define ADV_CCB_BYTES 556

struct adv_ccb_list {
    struct adv_ccb* tqh_first;
    struct adv_ccb** tqh_last;
};

struct asc_unit_state;
typedef void (*asc_isr_callback_t)(struct asc_unit_state* sc, struct asc_done_info* done);

// The unit record shared by the glue and the library; a bus front end's
// record begins with it.
struct asc_unit_state {
    device_t sc_dev;
    device_t sc_child;
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;
    // The registers' virtual window when the tag has one (null: every
    // access goes through the tag).
    volatile uint8_t* sc_win;
    bus_dma_tag_t sc_dmat;
    bus_dmamap_t sc_dmamap_control;
    void* sc_control;  // ADV_MAX_CCB CCBs, then the overrun buffer
    bus_dma_segment_t sc_control_seg;
    int sc_control_nsegs;
    struct adv_ccb* sc_ccbhash[ADV_CCB_HASH_SIZE];
    struct adv_ccb_list sc_free_ccb;
    struct adv_ccb_list sc_waiting_ccb;
    struct scsipi_adapter sc_adapter;
    struct scsipi_channel sc_channel;
    uint32_t overrun_buf;  // bus address
    uint16_t reqcnt[ASC_MAX_TID + 1];
    int sc_nccbs;
    uint32_t sc_stray_done;  // completions for a CCB not in use
    uint32_t sc_full_waits;  // times the chip had no room for the waiting list's head

    // Library state.
    uint16_t bus_type;
    uint8_t chip_version;
    uint16_t pci_device_id;
    uint16_t bug_fix_cntl;
    uint8_t pci_fix_asyn_xfer;
    uint8_t pci_fix_asyn_xfer_always;
    uint8_t init_sdtr;  // synchronous enabled, per target
    uint8_t sdtr_done;
    uint8_t use_tagged_qng;
    uint8_t unit_not_ready;
    uint8_t queue_full_or_busy;
    uint8_t start_motor;
    uint8_t disc_enable;
    uint8_t cmd_qng_enabled;  // tagged queuing allowed
    uint8_t can_tagged_qng;
    uint8_t sdtr_enable;  // synchronous allowed (configuration)
    uint8_t max_total_qng;
    uint8_t cur_total_qng;
    uint8_t last_q_shortage;
    uint16_t dvc_cntl;
    uint16_t no_scam;
    uint16_t scsi_reset_wait;  // seconds
    uint32_t max_dma_count;
    uint8_t chip_scsi_id;
    uint8_t isa_dma_speed;
    uint8_t isa_dma_channel;
    uint8_t irq_no;
    uint8_t min_sdtr_index;
    uint8_t max_sdtr_index;
    const uint8_t* sdtr_period_tbl;
    uint8_t sdtr_period_tbl_size;
    uint8_t cur_dvc_qng[ASC_MAX_TID + 1];
    uint8_t max_dvc_qng[ASC_MAX_TID + 1];
    uint8_t dos_int13_table[ASC_MAX_TID + 1];  // the EEPROM's per-target bytes
    uint8_t max_tag_qng[ASC_MAX_TID + 1];
    uint8_t sdtr_data[ASC_MAX_TID + 1];
    uint8_t adapter_info[6];
    uint16_t mcode_date;
    uint16_t mcode_version;
    uint16_t init_state;
    uint16_t err_code;
    asc_isr_callback_t isr_callback;
    // The configuration as read from and written back to the EEPROM.
    uint16_t eep_cfg_lsw;
    uint16_t eep_cfg_msw;
    uint8_t eep_cfg[ASC_EEP_CFG_WORDS * 2];
    uint16_t eep_chksum;
};

extern "C" {
// ---- Register and LRAM access.
void AscSetBank(struct asc_unit_state* sc, uint8_t bank);
uint8_t AscReadLramByte(struct asc_unit_state* sc, uint16_t addr);
uint16_t AscReadLramWord(struct asc_unit_state* sc, uint16_t addr);
uint32_t AscReadLramDWord(struct asc_unit_state* sc, uint16_t addr);
void AscWriteLramByte(struct asc_unit_state* sc, uint16_t addr, uint8_t v);
void AscWriteLramWord(struct asc_unit_state* sc, uint16_t addr, uint16_t v);
void AscWriteLramDWord(struct asc_unit_state* sc, uint16_t addr, uint32_t v);
void AscMemWordSetLram(struct asc_unit_state* sc, uint16_t addr, uint16_t v, int words);
void AscMemWordCopyToLram(struct asc_unit_state* sc, uint16_t addr, const uint16_t* src, int words);
void AscMemWordCopyFromLram(struct asc_unit_state* sc, uint16_t addr, uint16_t* dst, int words);
uint32_t AscMemSumLramWord(struct asc_unit_state* sc, uint16_t addr, int words);

// ---- Requests, interrupts, recovery.
int AscExeScsiQueue(struct asc_unit_state* sc, struct asc_scsi_queue* scsiq);
int AscSendScsiQueue(struct asc_unit_state* sc, struct asc_scsi_queue* scsiq, int n_q_required);
int AscISR(struct asc_unit_state* sc);
int AscIsrQDone(struct asc_unit_state* sc);
int AscAbortCCB(struct asc_unit_state* sc, uint32_t ccb);
int AscResetBus(struct asc_unit_state* sc);
int AscResetDevice(struct asc_unit_state* sc, int target);
void AscInquiryHandling(struct asc_unit_state* sc, int target, const uint8_t* inq, int len);
int AscStopQueueExe(struct asc_unit_state* sc);
void AscStartQueueExe(struct asc_unit_state* sc);
int AscCleanUpBusyQueue(struct asc_unit_state* sc);
void AscWaitTixISRDone(struct asc_unit_state* sc, int target);
int AscSetChipSDTR(struct asc_unit_state* sc, uint8_t data, int target);
int AscSetChipSynRegAtID(struct asc_unit_state* sc, int target, uint8_t data);
int AscSetRunChipSynRegAtID(struct asc_unit_state* sc, int target, uint8_t data);
uint8_t AscCalSDTRData(struct asc_unit_state* sc, uint8_t period, uint8_t offset);
uint8_t AscMsgOutSDTR(struct asc_unit_state* sc, uint8_t period, uint8_t offset);

// ---- Bring-up.
int AscFindSignature(bus_space_tag_t iot, bus_space_handle_t ioh);
int AscInitASC_SOFTC(struct asc_unit_state* sc);
int AscInitFromEEP(struct asc_unit_state* sc);
int AscInitFromASC_SOFTC(struct asc_unit_state* sc);
int AscInitDriver(struct asc_unit_state* sc);
void AscInitLram(struct asc_unit_state* sc);
void AscInitQLinkVar(struct asc_unit_state* sc);
void AscReInitLram(struct asc_unit_state* sc);
uint16_t AscReadEEPWord(struct asc_unit_state* sc, uint8_t word);
uint16_t AscWriteEEPWord(struct asc_unit_state* sc, uint8_t word, uint16_t value);
int AscWriteEEPCmdReg(struct asc_unit_state* sc, uint8_t cmd);
int AscStartChip(struct asc_unit_state* sc);
int AscStopChip(struct asc_unit_state* sc);
int AscIsChipHalted(struct asc_unit_state* sc);
void AscSetChipIH(struct asc_unit_state* sc, uint16_t value);
int AscResetChipAndScsiBus(struct asc_unit_state* sc);
void AscToggleIRQAct(struct asc_unit_state* sc);
uint8_t AscGetChipIRQ(struct asc_unit_state* sc, uint16_t bus_type);
uint8_t AscGetIsaDmaChannel(struct asc_unit_state* sc);

// ---- The transfer glue (dev/ic/adv.cpp).
int adv_init(struct asc_unit_state* sc);
void adv_attach(struct asc_unit_state* sc);
int adv_detach(struct asc_unit_state* sc, int flags);
int adv_intr(void* arg);
void adv_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
void advminphys(struct buf* bp);
struct adv_ccb* adv_ccb_phys_kv(struct asc_unit_state* sc, uint32_t ccb_phys);
void adv_narrow_isr_callback(struct asc_unit_state* sc, struct asc_done_info* done);
void adv_start_ccbs(struct asc_unit_state* sc);
void adv_timeout(void* arg);
void adv_watchdog(void* arg);
}
