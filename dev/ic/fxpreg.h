// Intel i8255x Fast Ethernet controllers: the SCB register window and the
// memory layouts the chip reads and writes (all little-endian).
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- SCB (system control block) registers, byte offsets.
#define FXP_CSR_SCB_RUSCUS 0   // bits 6-7 command-unit state, 2-5 receive-unit state
#define FXP_CSR_SCB_STATACK 1  // write back the bits read to acknowledge them
#define FXP_CSR_SCB_COMMAND 2  // reads 0 once the chip has taken the last command
#define FXP_CSR_SCB_INTRCNTL 3
#define FXP_CSR_SCB_GENERAL 4  // argument of the next command
#define FXP_CSR_PORT 8
#define FXP_CSR_EEPROMCONTROL 14
#define FXP_CSR_MDICONTROL 16

#define FXP_SCB_CUS_ACTIVE 2  // command-unit state, bits 6-7

#define FXP_SCB_STATACK_CX 0x80
#define FXP_SCB_STATACK_FR 0x40
#define FXP_SCB_STATACK_CNA 0x20
#define FXP_SCB_STATACK_RNR 0x10
#define FXP_SCB_STATACK_SWI 0x04

#define FXP_SCB_COMMAND_CU_START 0x10
#define FXP_SCB_COMMAND_CU_RESUME 0x20
#define FXP_SCB_COMMAND_CU_DUMP_ADR 0x40
#define FXP_SCB_COMMAND_CU_BASE 0x60
#define FXP_SCB_COMMAND_CU_DUMPRESET 0x70
#define FXP_SCB_COMMAND_RU_START 0x01
#define FXP_SCB_COMMAND_RU_ABORT 0x04
#define FXP_SCB_COMMAND_RU_BASE 0x06

#define FXP_SCB_INTRCNTL_REQUEST_SWI 0x02

#define FXP_PORT_SOFTWARE_RESET 0
#define FXP_PORT_SELECTIVE_RESET 2

#define FXP_EEPROM_EESK 0x01
#define FXP_EEPROM_EECS 0x02
#define FXP_EEPROM_EEDI 0x04
#define FXP_EEPROM_EEDO 0x08

#define FXP_MDI_WRITE 1
#define FXP_MDI_READ 2
#define FXP_MDI_READY 0x10000000u

// The SCB wait: reads of the command byte, 2 us apart.
#define FXP_SCB_WAIT_TRIES 10000
#define FXP_SCB_WAIT_US 2

// ---- Command blocks.
#define FXP_CB_STATUS_C 0x8000  // complete

#define FXP_CB_COMMAND_NOP 0
#define FXP_CB_COMMAND_IAS 1
#define FXP_CB_COMMAND_CONFIG 2
#define FXP_CB_COMMAND_MCAS 3
#define FXP_CB_COMMAND_XMIT 4
#define FXP_CB_COMMAND_UCODE 5
#define FXP_CB_COMMAND_CMD_MASK 0x0007
#define FXP_CB_COMMAND_SF 0x0008  // flexible transmit: buffer descriptors used
#define FXP_CB_COMMAND_I 0x2000
#define FXP_CB_COMMAND_S 0x4000
#define FXP_CB_COMMAND_EL 0x8000
#define FXP_CB_COMMAND_IPCBXMIT 9  // transmit with the IP offload block

struct fxp_cb_hdr {
    volatile uint16_t cb_status;
    volatile uint16_t cb_command;
    volatile uint32_t link_addr;
};
static_assert(sizeof(fxp_cb_hdr) == 8);

struct fxp_tbd {
    volatile uint32_t tb_addr;
    volatile uint32_t tb_size;
};

// IP offload block (the i82550 class), in the first descriptor's place.
struct fxp_ipcb {
    volatile uint8_t ipcb_schedule_low;
    volatile uint8_t ipcb_ip_schedule;
    volatile uint8_t ipcb_ip_activation_high;
    volatile uint8_t ipcb_activation;
    volatile uint16_t ipcb_vlan_id;  // network byte order
    volatile uint8_t ipcb_ip_header_offset;
    volatile uint8_t ipcb_tcp_header_offset;
};
static_assert(sizeof(fxp_ipcb) == 8);
#define FXP_IPCB_IP_CHECKSUM_ENABLE 0x10
#define FXP_IPCB_TCPUDP_CHECKSUM_ENABLE 0x20
#define FXP_IPCB_HARDWAREPARSING_ENABLE 0x01
#define FXP_IPCB_INSERTVLAN_ENABLE 0x02

#define FXP_NTXSEG 16
#define FXP_NTXSLOTS 256
#define FXP_NTXSLOTS_MASK (FXP_NTXSLOTS - 1)
#define FXP_NEXTTX(i) (((i) + 1) & FXP_NTXSLOTS_MASK)
#define FXP_TX_BATCH_MAX 254  // frames per batch, the trailing no-op after them

struct fxp_tx_slot {
    fxp_cb_hdr tx_hdr;
    volatile uint32_t tbd_array_addr;
    volatile uint16_t byte_count;
    volatile uint8_t tx_threshold;
    volatile uint8_t tbd_number;
    fxp_tbd tbd[FXP_NTXSEG];  // the offload block takes tbd[0] on the i82550 class
};
static_assert(sizeof(fxp_tx_slot) == 144);
static_assert(offsetof(fxp_tx_slot, tbd) == 16);

#define FXP_CONFIG_BYTES 32
#define FXP_NMCADDRS 80

struct fxp_cb_config {
    fxp_cb_hdr cb_hdr;
    volatile uint8_t bytes[FXP_CONFIG_BYTES];
};
static_assert(sizeof(fxp_cb_config) == 40);

struct fxp_cb_ias {
    fxp_cb_hdr cb_hdr;
    volatile uint8_t macaddr[6];
    uint8_t pad[2];
};
static_assert(sizeof(fxp_cb_ias) == 16);

struct fxp_cb_mcs {
    fxp_cb_hdr cb_hdr;
    volatile uint16_t mc_cnt;  // bytes
    volatile uint8_t mc_addr[FXP_NMCADDRS][6];
    uint8_t pad[2];
};
static_assert(sizeof(fxp_cb_mcs) == 492);

#define FXP_UCODE_WORDS 192
struct fxp_cb_ucode {
    fxp_cb_hdr cb_hdr;
    volatile uint32_t ucode[FXP_UCODE_WORDS];
};
static_assert(sizeof(fxp_cb_ucode) == 776);

// ---- Receive frame descriptor (simplified mode: data follows it).
#define FXP_RFA_STATUS_C 0x8000
#define FXP_RFA_STATUS_VLAN 0x1000
#define FXP_RFA_STATUS_ERRMASK 0x0f00
#define FXP_RFA_STATUS_RNR 0x0200  // also restarts the receive unit
#define FXP_RFA_STATUS_PARSE 0x0008
#define FXP_RFA_CONTROL_EL 0x8000
#define FXP_RFA_CONTROL_S 0x4000
#define FXP_RFA_SIZE_MASK 2047
#define FXP_RFA_CSUM_IP_CHECKED 0x01
#define FXP_RFA_CSUM_IP_VALID 0x02
#define FXP_RFA_CSUM_TCPUDP_CHECKED 0x10
#define FXP_RFA_CSUM_TCPUDP_VALID 0x20

struct fxp_rx_frame {
    volatile uint16_t rfa_status;
    volatile uint16_t rfa_control;
    volatile uint8_t link_addr[4];  // unaligned: the descriptor sits 2 bytes into its cluster
    volatile uint8_t rbd_addr[4];
    volatile uint16_t actual_size;
    volatile uint16_t size;
    // The extended format (32 bytes) goes on:
    volatile uint16_t vlan_id;  // network byte order
    volatile uint8_t rx_parse_stat;
    volatile uint8_t rsvd0;
    volatile uint16_t security_stat;
    volatile uint8_t rfa_csum_status;
    volatile uint8_t rfa_zerocopy;
    uint8_t unused[8];
};
static_assert(sizeof(fxp_rx_frame) == 32);
static_assert(offsetof(fxp_rx_frame, rfa_csum_status) == 22);
#define FXP_RFD_SIZE 16
#define FXP_RFD_SIZE_EXT 32
#define FXP_RXBUF_SIZE 2048
#define FXP_RXBUF_SLACK 2

// ---- The control-data area: one page-aligned DMA segment.
#define FXP_STATS_BYTES 88
#define FXP_PAD_BYTES 36
struct fxp_dma_area {
    fxp_tx_slot tx[FXP_NTXSLOTS];
    fxp_cb_config config;
    fxp_cb_ias ias;
    fxp_cb_mcs mcs;
    fxp_cb_ucode ucode;
    volatile uint32_t stats[FXP_STATS_BYTES / 4];
    uint8_t pad[FXP_PAD_BYTES];
};
static_assert(offsetof(fxp_dma_area, config) == 36864);
static_assert(offsetof(fxp_dma_area, ias) == 36904);
static_assert(offsetof(fxp_dma_area, mcs) == 36920);
static_assert(offsetof(fxp_dma_area, ucode) == 37412);
static_assert(offsetof(fxp_dma_area, stats) == 38188);
static_assert(offsetof(fxp_dma_area, pad) == 38276);
static_assert(sizeof(fxp_dma_area) == 38312);

// Statistics dump byte offsets.
#define FXP_STAT_TX_GOOD 0
#define FXP_STAT_TX_UNDERRUNS 12
#define FXP_STAT_TX_COLLISIONS 32
#define FXP_STAT_RX_GOOD 36

// ---- Device flags.
#define FXPF_MII 0x0001
#define FXPF_ATTACHED 0x0002
#define FXPF_WAIT_DRAIN 0x0004  // a multicast change waits for the ring to drain
#define FXPF_DYN_STANDBY_OFF 0x0008
#define FXPF_MWI 0x0010
#define FXPF_INLINE_BUFFERS 0x0080
#define FXPF_MICROCODE_IN 0x0100
#define FXPF_OFFLOAD_DESC 0x0200
#define FXPF_IDLE_REINIT 0x0800
#define FXPF_FLOW_CONTROL 0x1000
#define FXPF_RX_CSUM_TRAILER 0x2000

// The configure block every initialisation starts from.
extern const uint8_t fxp_cb_config_template[sizeof(fxp_cb_config)];

// The configuration bytes for a chip of `flags` at PCI `revision`.
struct fxp_config_req {
    int flags;
    uint8_t revision;
    bool promisc;
    bool allmulti;
    bool vlan_mtu;
};
void fxp_config_fill(uint8_t bytes[FXP_CONFIG_BYTES], const fxp_config_req& req);
