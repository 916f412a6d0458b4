// Initio INIC-940/950 SCSI host adapters: the chip's registers, the
// adapter's serial EEPROM, the command blocks (SCBs) and per-target
// records, and the driver's entry points.  The chip runs no protocol of its
// own: every selection, phase change, disconnect and reselection is an
// interrupt, and the host decides each next bus command.  One command is
// connected at a time; the rest wait pending or sit disconnected.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/scsipi/scsipiconf.h"
#include "sys/bus.h"
#include "sys/device.h"

// ---- Registers (byte offsets in the I/O window).
#define IHA_EEPROM_ENABLE 0x54  // 0x04: the host owns the EEPROM port
#define IHA_EE_HOST 0x04
#define IHA_OPTION 0x55  // 0x01 from EEPROM word 6 bit 0x1000
#define IHA_EEPROM_PORT 0x5d
#define IHA_EE_CS 0x08
#define IHA_EE_CLK 0x04
#define IHA_EE_DI 0x02  // to the EEPROM
#define IHA_EE_DO 0x01  // from the EEPROM
#define IHA_XFER_COUNT 0x80  // 32 bits; low 24 bits: bytes not moved
#define IHA_FIFO_COUNT 0x83  // low 5 bits
#define IHA_FIFO_COUNT_MASK 0x1f
#define IHA_ISTAT 0x84  // interrupt status
#define IHA_IS_SERVICE 0x01
#define IHA_IS_REFRESH 0x04
#define IHA_IS_DISCONNECT 0x08
#define IHA_IS_RESET 0x10
#define IHA_IS_SERVICE2 0x20
#define IHA_IS_BUSFREE 0x40
#define IHA_IS_RESELECTED 0x80
#define IHA_STAT0 0x85  // read
#define IHA_S0_INTPEND 0x80
#define IHA_S0_PARITY 0x08
#define IHA_S0_PHASE 0x07
#define IHA_CTRL0 0x85  // write
#define IHA_C0_RSTBUS 0x01
#define IHA_C0_INIT 0x02
#define IHA_C0_FLUSH_FIFO 0x10
#define IHA_STAT1 0x86  // read
#define IHA_S1_XFER_DONE 0x04  // outbound transfer finished, FIFO drained
#define IHA_S1_CMD_SENT 0x20   // the selection sent the whole command
#define IHA_CTRL1 0x86  // write
#define IHA_C1_BUSFREE 4
#define IHA_C1_MSGOUT 5
#define IHA_CONFIG1 0x87
#define IHA_CFG1_DEFAULT 0xc3
#define IHA_CFG1_ALT 0xe3
#define IHA_CFG1_SYNC 0x02
#define IHA_SYNC_CTRL 0x88  // offset 0-3, rate index 4-6, wide 7
#define IHA_SYNC_WIDE 0x80
#define IHA_SCSI_ID 0x89
#define IHA_LUN 0x8a
#define IHA_LUN_INIT 0x99
#define IHA_FIFO 0x8c
#define IHA_SCSI_CTRL 0x90
#define IHA_SC_ATN 0x08
#define IHA_SCSI_CMD 0x91
#define IHA_CMD_SEND_FIFO 0x03
#define IHA_CMD_RECV_FIFO 0x83
#define IHA_CMD_MSG_ACCEPT 0x0f
#define IHA_CMD_STATUS_MSG 0x84
#define IHA_CMD_DMA_OUT 0x43
#define IHA_CMD_DMA_IN 0xc3
#define IHA_CMD_SEL_ATN_STOP 0x1e
#define IHA_CMD_SEL_ATN 0x11
#define IHA_CMD_SEL_ATN3 0x31
#define IHA_DMA_ADDR 0xc0  // 32 bits
#define IHA_DMA_COUNT 0xd0  // 32 bits
#define IHA_DMA_CMD 0xd8
#define IHA_DC_OUT 0x01
#define IHA_DC_IN 0x21
#define IHA_DC_SG 0x80
#define IHA_DC_ABORT 0x04
#define IHA_DC_WAS_IN 0x20  // read
#define IHA_DMA_STAT 0xdc
#define IHA_DS_ABORTED 0x04
#define IHA_DMA_STAT2 0xdd
#define IHA_DS2_ACTIVE 0x01
#define IHA_IMASK 0xe0
#define IHA_IMASK_ALL 0x1f
#define IHA_IMASK_NORMAL 0x0f
#define IHA_DMA_CONFIG 0xe4
#define IHA_DCFG_FLUSH 0x80

// Bus phases (status 0 low bits).
#define IHA_PH_DATA_OUT 0
#define IHA_PH_DATA_IN 1
#define IHA_PH_COMMAND 2
#define IHA_PH_STATUS 3
#define IHA_PH_MSG_OUT 6
#define IHA_PH_MSG_IN 7

// ---- EEPROM: 32 words; word 0 the signature, word 31 the sum of 0-30.
#define IHA_EE_WORDS 32
#define IHA_EE_SIGNATURE 0xc925
#define IHA_EE_W_CONFIG 6
#define IHA_EE_W_TARGETS 7
#define IHA_EE_W_TCFG 8
#define IHA_EE_W_SUM 31
#define IHA_EE6_CFG1_ALT 0x0200
#define IHA_EE6_DMA_04 0x0400
#define IHA_EE6_DMA_08 0x0800
#define IHA_EE6_OPTION 0x1000

// Per-target configuration byte and record flags.
#define IHA_T_RATE_MASK 0x07
#define IHA_T_NO_SYNC 0x10
#define IHA_T_NO_WIDE 0x20
#define IHA_T_WIDE_DONE 0x100
#define IHA_T_SYNC_DONE 0x200

// ---- Command blocks.  The lists are little-endian, as the ARM runs.
#define IHA_MAX_SCB 32
#define IHA_MAX_TARGETS 16
#define IHA_MAX_SG 17
#define IHA_SG_SIZE (IHA_MAX_SG * 8)  // 136 bytes a list
#define IHA_CTRL_AREA (IHA_MAX_SCB * IHA_SG_SIZE)
#define IHA_MAX_XFER (64 * 1024)

// SCB status.
#define IHA_SCB_FREE 0
#define IHA_SCB_ALLOC 1
#define IHA_SCB_SELECT 2
#define IHA_SCB_BUSY 3

// SCB flags.
#define IHA_F_DATA_IN 0x01
#define IHA_F_DATA_OUT 0x02
#define IHA_F_SENSE 0x04
#define IHA_F_SG 0x08

// Host status.
#define IHA_HS_OK 0x00
#define IHA_HS_TIMEOUT 0x01
#define IHA_HS_PARITY 0x10
#define IHA_HS_SELTIMEOUT 0x11
#define IHA_HS_OVERUNDER 0x12
#define IHA_HS_BADSEQ 0x14
#define IHA_HS_BUSRESET 0x1b
#define IHA_HS_DEVRESET 0x1c

// Adapter flags.
#define IHA_AF_EXPECT_DISC 0x01
#define IHA_AF_EXPECT_DONE 0x20

struct iha_sg_element {
    uint32_t sg_addr;
    uint32_t sg_len;
};

struct iha_cmd_block;

struct iha_target_ctl {
    uint32_t flags;
    uint32_t period;
    uint32_t offset;
    uint32_t tagcnt;
    struct iha_cmd_block* active_scb;  // the untagged command, connected or disconnected
    uint8_t sconfig0;  // synchronous control
    uint8_t sconfig1;  // configuration 1
};

struct iha_cmd_block {
    struct iha_cmd_block* next;
    struct iha_cmd_block* prev;
    bus_dmamap_t dmap;
    int status;
    int nextstat;
    int sg_index;
    int sg_max;
    uint32_t flags;
    int target, lun;
    uint32_t bufaddr;
    uint32_t buflen;
    int ha_stat;
    int ta_stat;
    struct scsipi_xfer* xs;
    struct iha_target_ctl* tcs;
    struct iha_sg_element* sglist;
    bus_size_t sgoffset;
    int sg_size;
    uint32_t sg_addr;
    int cmdlen;
    uint8_t cmd[12];
    uint8_t scb_id;  // IDENTIFY
    uint8_t scb_tagmsg;
    uint8_t scb_tagid;
};

struct iha_scb_list {
    struct iha_cmd_block* head;
    struct iha_cmd_block* tail;
};

struct iha_adapter {
    device_t sc_dev;
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;
    bus_dma_tag_t sc_dmat;
    bus_dmamap_t sc_dmamap;
    struct scsipi_adapter sc_adapter;
    struct scsipi_channel sc_channel;
    void* sc_ih;
    int sc_id;
    uint32_t sc_flags;
    int sc_semaph;
    int sc_phase;
    struct iha_cmd_block* sc_scb;
    void* sc_sglist;
    bus_dma_segment_t sc_seg;
    struct iha_scb_list sc_freescb, sc_pendscb, sc_donescb;
    struct iha_cmd_block* sc_actscb;
    struct iha_target_ctl sc_tcs[IHA_MAX_TARGETS];
    uint8_t sc_msg[4];
    uint8_t sc_status0, sc_status1, sc_istat;
    uint8_t sc_sconf1;
    // Whether the EEPROM passed its checks (defaults were used otherwise).
    bool sc_eeprom_ok;
    uint16_t sc_eeprom[IHA_EE_WORDS];
};

extern const uint8_t iha_rate_tbl[8];

void iha_attach(struct iha_adapter* sc);
int iha_intr(void* arg);
void iha_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
// Reads EEPROM word `word` (0-31) through the port.
uint16_t iha_se2_rd(struct iha_adapter* sc, int word);
void iha_timeout(void* arg);
// Whether a command that ends short of its data is not an underrun.
bool iha_short_transfer_opcode(uint8_t opcode);
