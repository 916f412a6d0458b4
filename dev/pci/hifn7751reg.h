// Registers, descriptors and command records of the Hifn 7751 family.
#pragma once

#include <stdint.h>

// PCI configuration.
#define HIFN_BAR0 0x10              // processing unit
#define HIFN_BAR1 0x14              // DMA unit
#define HIFN_TRDY_TIMEOUT 0x40      // retry and ready time-outs (low 16 bits)

// Product flags.
#define HIFN_HAS_RNG 0x01
#define HIFN_HAS_PUBLIC 0x02
#define HIFN_HAS_AES 0x04
#define HIFN_IS_7811 0x08
#define HIFN_IS_7956 0x10
#define HIFN_NO_BURSTWRITE 0x20
#define HIFN_HAS_LEDS 0x40

// Window 0: the processing unit.
#define HIFN_0_PUCTRL 0x04
#define HIFN_0_PUISR 0x08
#define HIFN_0_PUCNFG 0x0c
#define HIFN_0_PUIER 0x10
#define HIFN_0_PUSTAT 0x14
#define HIFN_0_FIFOCNFG 0x1c

#define HIFN_PUCTRL_RESET 0x0001
#define HIFN_PUCTRL_DMAENA 0x0002
#define HIFN_PUISR_DSTOVER 0x0200
#define HIFN_PUIER_DSTOVER 0x0200
#define HIFN_PUCNFG_SRAM 0x1344
#define HIFN_PUCNFG_DRAM 0x1354
#define HIFN_PUCNFG_7956 0x0344
#define HIFN_PUCNFG_CHIPID 0x0020   // the enable level shows in the status
#define HIFN_PUCNFG_DSZ_MASK 0xe000 // DRAM size code
#define HIFN_PUCNFG_DSZ_SHIFT 13
#define HIFN_PUCNFG_COMPSING 0x0004 // context size selection
#define HIFN_PUCNFG_ENCCNFG 0x0002
#define HIFN_PUSTAT_CHIPENA_MASK 0xff00
#define HIFN_PUSTAT_ENA_0 0x0030    // compression only
#define HIFN_PUSTAT_ENA_1 0x0010    // DES class
#define HIFN_PUSTAT_ENA_2 0x0011    // 3DES class
#define HIFN_FIFOCNFG_THRESHOLD 0x0400

// Window 1: the DMA unit.
#define HIFN_1_DMA_CRAR 0x0c
#define HIFN_1_DMA_SRAR 0x1c
#define HIFN_1_DMA_RRAR 0x2c
#define HIFN_1_DMA_DRAR 0x3c
#define HIFN_1_DMA_CSR 0x40
#define HIFN_1_DMA_IER 0x44
#define HIFN_1_DMA_CNFG 0x48
#define HIFN_1_PLL 0x4c
#define HIFN_1_7811_RNGENA 0x60
#define HIFN_1_7811_RNGCFG 0x64
#define HIFN_1_7811_RNGDAT 0x68
#define HIFN_1_7811_RNGSTS 0x6c
#define HIFN_1_7811_MIPSRST 0x94
#define HIFN_1_REVID 0x98
#define HIFN_1_PUB_RESET 0x204
#define HIFN_1_PUB_STATUS 0x30c
#define HIFN_1_PUB_IEN 0x310
#define HIFN_1_RNG_CONFIG 0x314
#define HIFN_1_RNG_DATA 0x318

#define HIFN_DMACSR_D_CTRL_ENA 0x80000000u
#define HIFN_DMACSR_D_CTRL_DIS 0x40000000u
#define HIFN_DMACSR_D_ABORT 0x20000000u
#define HIFN_DMACSR_D_DONE 0x10000000u
#define HIFN_DMACSR_D_LAST 0x08000000u
#define HIFN_DMACSR_D_WAIT 0x04000000u
#define HIFN_DMACSR_D_OVER 0x02000000u
#define HIFN_DMACSR_R_CTRL_ENA 0x00800000u
#define HIFN_DMACSR_R_CTRL_DIS 0x00400000u
#define HIFN_DMACSR_R_ABORT 0x00200000u
#define HIFN_DMACSR_R_DONE 0x00100000u
#define HIFN_DMACSR_R_LAST 0x00080000u
#define HIFN_DMACSR_R_WAIT 0x00040000u
#define HIFN_DMACSR_R_OVER 0x00020000u
#define HIFN_DMACSR_S_CTRL_ENA 0x00008000u
#define HIFN_DMACSR_S_CTRL_DIS 0x00004000u
#define HIFN_DMACSR_S_ABORT 0x00002000u
#define HIFN_DMACSR_S_DONE 0x00001000u
#define HIFN_DMACSR_S_LAST 0x00000800u
#define HIFN_DMACSR_S_WAIT 0x00000400u
#define HIFN_DMACSR_C_CTRL_ENA 0x00000080u
#define HIFN_DMACSR_C_CTRL_DIS 0x00000040u
#define HIFN_DMACSR_C_ABORT 0x00000020u
#define HIFN_DMACSR_C_DONE 0x00000010u
#define HIFN_DMACSR_C_LAST 0x00000008u
#define HIFN_DMACSR_C_WAIT 0x00000004u
#define HIFN_DMACSR_ILLW 0x00000200u
#define HIFN_DMACSR_ILLR 0x00000100u
#define HIFN_DMACSR_PUBDONE 0x00000002u
#define HIFN_DMACSR_ENGINE 0x00000001u

#define HIFN_DMACSR_ALL_ENA 0x80808080u
#define HIFN_DMACSR_ALL_DIS 0x40404040u
// Every ring disabled and every status bit acknowledged.
#define HIFN_DMACSR_CLEAR 0x7e7e7c7du
// Destination abort and overflow, result abort, done and overflow,
// source abort, command abort, unit interrupt.
#define HIFN_DMAIER_BASE 0x22322021u

#define HIFN_DMACNFG_SERVICE 0x00010017u
#define HIFN_DMACNFG_RESET 0x7u
#define HIFN_DMACNFG_FULLRESET 0x4u
#define HIFN_DMACNFG_DMARESET 0x5u
#define HIFN_PLL_7956 0x1d18

#define HIFN_7811_RNGENA_ENA 0x0001
#define HIFN_7811_RNGCFG_DEFL 0x0f80
#define HIFN_7811_RNGSTS_RDY 0x4000
#define HIFN_7811_RNGSTS_UFL 0x1000
#define HIFN_MIPSRST_LED0 0x0100    // command ring
#define HIFN_MIPSRST_LED1 0x0200    // source ring
#define HIFN_MIPSRST_LED2 0x0400    // result ring
#define HIFN_MIPSRST_CRAMINIT 0x4000
#define HIFN_PUBRST_RESET 0x0001
#define HIFN_PUBSTS_DONE 0x0001
#define HIFN_PUBIEN_DONE 0x0001
#define HIFN_RNGCFG_ENA 0x0001

// Descriptors: two little-endian words shared with the chip.
struct hifn_desc {
    volatile uint32_t l;  // count and flags
    volatile uint32_t p;  // bus address
};
static_assert(sizeof(struct hifn_desc) == 8);

#define HIFN_D_LENGTH 0x0000ffffu
#define HIFN_D_VALID 0x80000000u
#define HIFN_D_JUMP 0x40000000u
#define HIFN_D_LAST 0x20000000u
#define HIFN_D_MASKDONEIRQ 0x02000000u

// Ring sizes.
#define HIFN_D_CMD_RSIZE 24
#define HIFN_D_SRC_RSIZE 80
#define HIFN_D_DST_RSIZE 80
#define HIFN_D_RES_RSIZE 24
#define HIFN_MAX_COMMAND 348  // 8 + 8 + 8 + 64 + 260
#define HIFN_MAX_RESULT 40
#define HIFN_MAC_RES_OFFSET 12

// Command sections (16-bit fields).
#define HIFN_BASE_CMD_MAC 0x0400
#define HIFN_BASE_CMD_CRYPT 0x0800
#define HIFN_BASE_CMD_DECODE 0x2000
#define HIFN_BASE_CMD_SRCLEN_S 14
#define HIFN_BASE_CMD_DSTLEN_S 12
#define HIFN_BASE_CMD_LENMASK_HI 0x30000
#define HIFN_BASE_CMD_LENMASK_LO 0x0ffff
#define HIFN_BASE_CMD_SESSIONMASK 0x0fff
#define HIFN_BASE_CMD_RAMWRITE 0x6000
#define HIFN_BASE_CMD_RAMREAD 0x4000

#define HIFN_MAC_CMD_ALG_MD5 0x0001
#define HIFN_MAC_CMD_MODE_HASH 0x0008
#define HIFN_MAC_CMD_TRUNC 0x0010
#define HIFN_MAC_CMD_RESULT 0x0020
#define HIFN_MAC_CMD_POS_IPSEC 0x0200
#define HIFN_MAC_CMD_NEW_KEY 0x0800
#define HIFN_MAC_CMD_SRCLEN_S 14
#define HIFN_MAC_KEY_LENGTH 64

#define HIFN_CRYPT_CMD_ALG_DES 0x0000
#define HIFN_CRYPT_CMD_ALG_3DES 0x0001
#define HIFN_CRYPT_CMD_ALG_RC4 0x0002
#define HIFN_CRYPT_CMD_ALG_AES 0x0003
#define HIFN_CRYPT_CMD_MODE_CBC 0x0008
#define HIFN_CRYPT_CMD_KSZ_192 0x0200
#define HIFN_CRYPT_CMD_KSZ_256 0x0400
#define HIFN_CRYPT_CMD_NEW_KEY 0x0800
#define HIFN_CRYPT_CMD_NEW_IV 0x1000
#define HIFN_CRYPT_CMD_SRCLEN_S 14
#define HIFN_DES_KEY_LENGTH 8
#define HIFN_3DES_KEY_LENGTH 24
#define HIFN_ARC4_KEY_LENGTH 256
#define HIFN_IV_LENGTH 8
#define HIFN_AES_IV_LENGTH 16
#define HIFN_MAX_IV_LENGTH 16

struct hifn_base_command {
    uint16_t masks;
    uint16_t session_num;
    uint16_t total_source_count;
    uint16_t total_dest_count;
};
static_assert(sizeof(struct hifn_base_command) == 8);

struct hifn_mac_command {
    uint16_t masks;
    uint16_t header_skip;
    uint16_t source_count;
    uint16_t reserved;
};
static_assert(sizeof(struct hifn_mac_command) == 8);

struct hifn_crypt_command {
    uint16_t masks;
    uint16_t header_skip;
    uint16_t source_count;
    uint16_t reserved;
};
static_assert(sizeof(struct hifn_crypt_command) == 8);
