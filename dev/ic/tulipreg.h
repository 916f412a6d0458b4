// Tulip-family Ethernet controllers: the register file, the descriptor
// format and the bits the driver uses.  CSR n sits at n << regshift (3 on
// every chip but the Winbond, which packs them at 4 bytes).
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Control and status registers (numbers; offset = n << regshift).
#define TLP_CSR_BUSMODE 0   // bus mode
#define TLP_CSR_TXPOLL 1    // transmit poll demand
#define TLP_CSR_RXPOLL 2    // receive poll demand
#define TLP_CSR_RXLIST 3    // receive list base
#define TLP_CSR_TXLIST 4    // transmit list base
#define TLP_CSR_STATUS 5    // status (write 1s to acknowledge)
#define TLP_CSR_OPMODE 6    // operating mode
#define TLP_CSR_INTEN 7     // interrupt enable
#define TLP_CSR_MISSED 8    // missed frames
#define TLP_CSR_ROMMII 9    // serial ROM and MII management
#define TLP_CSR_ROMDATA 10
#define TLP_CSR_GPTIMER 11
#define TLP_CSR_SIASTAT 12  // SIA status; GPIO port on the 21140 family
#define TLP_CSR_SIACONN 13  // SIA connectivity; ASIX filter index
#define TLP_CSR_SIATXRX 14  // SIA transmit/receive; ASIX filter data; Winbond hash 0
#define TLP_CSR_SIAGEN 15   // SIA general; Winbond hash 1
#define TLP_CSR_MAGIC 16    // Macronix magic; Winbond station address
#define TLP_CSR_PNIC_EEPROM 19  // Lite-On EEPROM command
#define TLP_CSR_PNIC_MII 20     // Lite-On MII port
#define TLP_CSR_PNIC_NWAY 23    // Lite-On NWay

// The 21140 family's GPIO port: direction writes carry this bit.
#define TLP_GPIO_DIR_WRITE 0x100

// Clone registers at fixed byte offsets.
#define TLP_ADM_PAR0 0xa4   // station address bytes 0-3
#define TLP_ADM_PAR1 0xa8   // station address bytes 4-5
#define TLP_ADM_MAR0 0xac   // multicast hash low word
#define TLP_ADM_MAR1 0xb0   // multicast hash high word
#define TLP_ADM_PHY0 0xb4   // built-in PHY register 0; register r at + 4 r
#define TLP_ADM_NPHYREGS 11

// ASIX filter index values (CSR13) for the data word in CSR14.
#define TLP_ASIX_FILT_PAR0 0
#define TLP_ASIX_FILT_PAR1 1
#define TLP_ASIX_FILT_MAR0 2
#define TLP_ASIX_FILT_MAR1 3

// ---- CSR0: bus mode.
#define TLP_BM_SWR 0x00000001u    // software reset
#define TLP_BM_BAR 0x00000002u    // bus arbitration
#define TLP_BM_BLE 0x00000080u    // big-endian buffers
#define TLP_BM_PBL_MASK 0x00003f00u
#define TLP_BM_PBL_DEFAULT 0x00000000u  // unlimited
#define TLP_BM_PBL_1LW 0x00000100u
#define TLP_BM_PBL_2LW 0x00000200u
#define TLP_BM_PBL_4LW 0x00000400u
#define TLP_BM_PBL_8LW 0x00000800u
#define TLP_BM_PBL_16LW 0x00001000u
#define TLP_BM_PBL_32LW 0x00002000u
#define TLP_BM_CAL_MASK 0x0000c000u
#define TLP_BM_CAL_8LW 0x00004000u
#define TLP_BM_CAL_16LW 0x00008000u
#define TLP_BM_CAL_32LW 0x0000c000u
#define TLP_BM_DBO 0x00100000u    // big-endian descriptors
#define TLP_BM_RME 0x00200000u    // memory read multiple
#define TLP_BM_RLE 0x00800000u    // memory read line
#define TLP_BM_PNIC 0x04000000u   // set for the Lite-On 82C168/82C169

// ---- CSR5 status / CSR7 interrupt enable.
#define TLP_ST_TI 0x00000001u     // transmit done
#define TLP_ST_TPS 0x00000002u    // transmit process stopped
#define TLP_ST_TU 0x00000004u     // transmit buffer unavailable
#define TLP_ST_TJT 0x00000008u    // transmit jabber timeout
#define TLP_ST_UNF 0x00000020u    // transmit underflow
#define TLP_ST_RI 0x00000040u     // receive done
#define TLP_ST_RU 0x00000080u     // receive buffer unavailable
#define TLP_ST_RPS 0x00000100u    // receive process stopped
#define TLP_ST_RWT 0x00000200u    // receive watchdog timeout
#define TLP_ST_FBE 0x00002000u    // fatal bus error
#define TLP_ST_AIS 0x00008000u    // abnormal summary
#define TLP_ST_NIS 0x00010000u    // normal summary
#define TLP_ST_RS_MASK 0x000e0000u  // receive process state
#define TLP_ST_RS_SHIFT 17
#define TLP_ST_TS_MASK 0x00700000u  // transmit process state
#define TLP_ST_TS_SHIFT 20
#define TLP_ST_EB_MASK 0x03800000u  // fatal bus error kind
#define TLP_ST_EB_PARITY 0x00000000u
#define TLP_ST_EB_MABT 0x00800000u
#define TLP_ST_EB_TABT 0x01000000u

#define TLP_ST_RS(st) (((st) & TLP_ST_RS_MASK) >> TLP_ST_RS_SHIFT)
#define TLP_ST_TS(st) (((st) & TLP_ST_TS_MASK) >> TLP_ST_TS_SHIFT)

// Interrupt masks of the chip core: every chip but the Winbond, then the
// Winbond (no jabber and no receive-watchdog interrupts).
#define TLP_INTEN_DEFAULT 0x0001a3efu
#define TLP_RXINT_DEFAULT 0x000002c0u
#define TLP_TXINT_DEFAULT 0x00000029u
#define TLP_INTEN_WINB 0x0001a1e7u
#define TLP_RXINT_WINB 0x000000c0u
#define TLP_TXINT_WINB 0x00000021u

// ---- CSR6: operating mode.
#define TLP_OM_SR 0x00000002u     // start receive
#define TLP_OM_PR 0x00000040u     // promiscuous
#define TLP_OM_PM 0x00000080u     // pass all multicast
#define TLP_OM_FD 0x00000200u     // full duplex
#define TLP_OM_ST 0x00002000u     // start transmit
#define TLP_OM_TR_MASK 0x0000c000u  // transmit threshold
#define TLP_OM_PS 0x00040000u     // port select (MII / symbol port)
#define TLP_OM_HBD 0x00080000u    // heartbeat disable
#define TLP_OM_SF 0x00200000u     // store and forward
#define TLP_OM_TTM 0x00400000u    // 10 Mb/s threshold mode
#define TLP_OM_PCS 0x00800000u
#define TLP_OM_SCR 0x01000000u    // scrambler
#define TLP_OM_MBO 0x02000000u    // must be one
// Winbond receive-filter bits.
#define TLP_OM_WINB_PROMISC 0x00000008u
#define TLP_OM_WINB_MCAST 0x00000010u
#define TLP_OM_WINB_BCAST 0x00000020u
#define TLP_OM_WINB_100 0x20000000u
// ASIX receive-filter bits.
#define TLP_OM_ASIX_MCAST 0x00000080u
#define TLP_OM_ASIX_BCAST 0x00000100u

// Threshold and store-and-forward bits an underrun replaces.
#define TLP_OM_TXTHRESH_BITS (TLP_OM_TR_MASK | TLP_OM_SF)
// Bits a medium may change: port, PCS, scrambler, threshold mode, duplex.
#define TLP_OM_MEDIA_BITS (TLP_OM_PS | TLP_OM_PCS | TLP_OM_SCR | TLP_OM_TTM | TLP_OM_FD)

// ---- CSR9: serial ROM and MII management.
#define TLP_ROM_CS 0x00000001u    // chip select
#define TLP_ROM_SK 0x00000002u    // serial clock
#define TLP_ROM_DI 0x00000004u    // data to the ROM
#define TLP_ROM_DO 0x00000008u    // data from the ROM
#define TLP_ROM_SR 0x00000800u    // ROM select
#define TLP_ROM_RD 0x00004000u    // read operation
#define TLP_MII_MDC 0x00010000u   // MII clock
#define TLP_MII_MDO 0x00020000u   // MII data out
#define TLP_MII_MII 0x00040000u   // direction: PHY to host
#define TLP_MII_MDI 0x00080000u   // MII data in
#define TLP_ROM_DATA_BUSY 0x80000000u  // 21040 address ROM: byte not ready

// ---- CSR12 on SIA chips.
#define TLP_SIA_LS100 0x00000002u  // 100 Mb/s link fail
#define TLP_SIA_LS10 0x00000004u   // 10 Mb/s link fail
#define TLP_SIA_RA 0x00000100u     // AUI/BNC receive activity
#define TLP_SIA_ANS_MASK 0x00007000u  // negotiation state
#define TLP_SIA_ANS_SHIFT 12
#define TLP_SIA_ANS_DONE 5
#define TLP_SIA_LPN 0x00008000u    // partner can negotiate
#define TLP_SIA_LPC_SHIFT 16       // partner's ability word
#define TLP_SIA_TXRX_ANE 0x00000080u  // CSR14: negotiation enabled

// ---- Descriptors.
struct tlp_desc {
    volatile uint32_t td_status;
    volatile uint32_t td_ctl;
    volatile uint32_t td_bufaddr1;
    volatile uint32_t td_bufaddr2;
};
static_assert(sizeof(struct tlp_desc) == 16, "a descriptor is 16 bytes");

#define TDSTAT_OWN 0x80000000u
// Receive status.
#define TDSTAT_RX_FL_MASK 0x3fff0000u  // frame length with the CRC
#define TDSTAT_RX_FL_SHIFT 16
#define TDSTAT_RX_LENGTH(st) (((st) & TDSTAT_RX_FL_MASK) >> TDSTAT_RX_FL_SHIFT)
#define TDSTAT_ES 0x00008000u          // error summary
#define TDSTAT_RX_DE 0x00004000u       // descriptor error
#define TDSTAT_RX_RF 0x00000800u       // runt frame
#define TDSTAT_RX_FS 0x00000200u       // first segment
#define TDSTAT_RX_LS 0x00000100u       // last segment
#define TDSTAT_RX_FSLS (TDSTAT_RX_FS | TDSTAT_RX_LS)
#define TDSTAT_RX_TL 0x00000080u       // frame too long
#define TDSTAT_RX_CS 0x00000040u       // collision seen
#define TDSTAT_RX_RE 0x00000008u       // MII error
#define TDSTAT_RX_DB 0x00000004u       // dribbling bit
#define TDSTAT_RX_CE 0x00000002u       // CRC error
// Receive errors that drop a frame, with and without VLAN-sized frames.
#define TLP_RX_ERRMASK_VLAN 0x0000484eu
#define TLP_RX_ERRMASK 0x000048ceu
// Transmit status.
#define TDSTAT_TX_JT 0x00004000u       // jabber timeout
#define TDSTAT_TX_LC 0x00000200u       // late collision
#define TDSTAT_TX_EC 0x00000100u       // excessive collisions
#define TDSTAT_TX_CC_MASK 0x00000078u  // collision count
#define TDSTAT_TX_COLLISIONS(st) (((st) & TDSTAT_TX_CC_MASK) >> 3)
#define TDSTAT_TX_UF 0x00000002u       // underflow

// Control word.
#define TDCTL_SIZE1_MASK 0x000007ffu
#define TDCTL_Tx_IC 0x80000000u        // interrupt on completion
#define TDCTL_Tx_LS 0x40000000u        // last segment
#define TDCTL_Tx_FS 0x20000000u        // first segment
#define TDCTL_Tx_FT1 0x10000000u       // filter type bit 1
#define TDCTL_Tx_SET 0x08000000u       // setup frame
#define TDCTL_ER 0x02000000u           // end of ring
#define TDCTL_CH 0x01000000u           // second address chains
#define TDCTL_Tx_FT0 0x00400000u       // filter type bit 0

// Setup-frame filter types (the control-word bits; `filtmode`).
#define TDCTL_Tx_FT_PERFECT 0u
#define TDCTL_Tx_FT_HASH TDCTL_Tx_FT0
#define TDCTL_Tx_FT_HASHONLY (TDCTL_Tx_FT1 | TDCTL_Tx_FT0)
#define TDCTL_Tx_FT_MASK (TDCTL_Tx_FT1 | TDCTL_Tx_FT0)

// Setup frame: 48 words, the low 16 bits of each used.
#define TLP_SETUP_SIZE 192
#define TLP_SETUP_WORDS 48
#define TLP_SETUP_NADDRS 16
#define TLP_SETUP_HASH_WORDS 32        // words holding the hash table
#define TLP_SETUP_HASH_PERFECT 39      // first word of the perfect entry
#define TLP_HASH_SIZE 512
#define TLP_HASH_SIZE_PMAC 128         // the Lite-On 82C115

// Receive buffers and frames.
#define TLP_RXBUF_SIZE 2048
#define TLP_MIN_RXLEN 4                // a frame shorter than its CRC is broken
