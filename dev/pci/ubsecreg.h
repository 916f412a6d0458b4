// Broadcom uBsec (BCM58xx) crypto accelerators: registers, master command
// records, buffer descriptors and the packet and key contexts the chip
// reads from host memory.  Everything the chip sees is little-endian, as
// the board is.
#pragma once

#include <stddef.h>
#include <stdint.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the chip's records are stored as the CPU stores them");

#define UBS_BAR 0x10

// Registers (BAR 0x10, 32-bit accesses).
#define UBS_MCR1 0x000
#define UBS_CTRL 0x004
#define UBS_STAT 0x008
#define UBS_MCR2 0x010
#define UBS_INT 0xf00  // 5860 family

#define UBS_CTRL_RESET 0x80000000u
#define UBS_CTRL_MCR2INT 0x40000000u
#define UBS_CTRL_MCR1INT 0x20000000u
#define UBS_CTRL_LITTLE_ENDIAN 0x0c000000u
#define UBS_CTRL_DMAERR 0x02000000u
#define UBS_CTRL_SWNORM 0x00400000u  // 5860 family: MCR3 interrupt
#define UBS_CTRL_MCR4INT 0x00200000u
#define UBS_CTRL_BURST 0x000f0000u
#define UBS_CTRL_MULTIQ_CLEAR 0x006f0000u

#define UBS_STAT_MCR1_FULL 0x40000000u
#define UBS_STAT_MCR1_DONE 0x20000000u
#define UBS_STAT_DMAERR 0x10000000u
#define UBS_STAT_MCR2_FULL 0x08000000u
#define UBS_STAT_MCR2_DONE 0x04000000u

#define UBS_INT_RESET 0x80000000u

// Product feature flags.
#define UBS_FLAGS_KEY 0x01
#define UBS_FLAGS_LONGCTX 0x02
#define UBS_FLAGS_BIGKEY 0x04
#define UBS_FLAGS_HWNORM 0x08
#define UBS_FLAGS_RNG 0x10
#define UBS_FLAGS_AES 0x20
#define UBS_FLAGS_MULTIMCR 0x40
#define UBS_FLAGS_RNG4 0x80

// The MCR's flags word once the chip is through with it.
#define UBS_MCR_DONE 0x0001

// One piece of a buffer: the chip follows the next links.
struct ubsec_pktbuf {
    uint32_t pb_addr;
    uint32_t pb_next;  // bus address of the next descriptor, 0 ends
    uint32_t pb_len;   // bytes, bits 0-15
};
static_assert(sizeof(struct ubsec_pktbuf) == 12);

#define UBS_PKTBUF_MAXLEN 0xfffc

// A packet after the first of an MCR.
struct ubsec_mcr_add {
    uint32_t mcr_cmdctxp;
    struct ubsec_pktbuf mcr_ipktbuf;
    uint16_t mcr_reserved;
    uint16_t mcr_pktlen;
    struct ubsec_pktbuf mcr_opktbuf;
};
static_assert(sizeof(struct ubsec_mcr_add) == 32);

#define UBS_MAX_AGGR 17  // packets in one MCR: the first and 16 more

struct ubsec_mcr {
    uint16_t mcr_pkts;
    uint16_t mcr_flags;
    uint32_t mcr_cmdctxp;
    struct ubsec_pktbuf mcr_ipktbuf;
    uint16_t mcr_reserved;
    uint16_t mcr_pktlen;
    struct ubsec_pktbuf mcr_opktbuf;
};
static_assert(sizeof(struct ubsec_mcr) == 36);
static_assert(offsetof(struct ubsec_mcr, mcr_cmdctxp) == 4);
static_assert(offsetof(struct ubsec_mcr, mcr_ipktbuf) == 8);
static_assert(offsetof(struct ubsec_mcr, mcr_reserved) == 20);
static_assert(offsetof(struct ubsec_mcr, mcr_pktlen) == 22);
static_assert(offsetof(struct ubsec_mcr, mcr_opktbuf) == 24);

// Context flags.
#define UBS_PKTCTX_ENC_3DES 0x8000  // any cipher: the key says which
#define UBS_PKTCTX_ENC_AES 0x8000
#define UBS_PKTCTX_INBOUND 0x4000
#define UBS_PKTCTX_AUTH_MD5 0x1000
#define UBS_PKTCTX_AUTH_SHA1 0x2000
#define UBS_PKTCTX_KEYSIZE_128 0x0000
#define UBS_PKTCTX_KEYSIZE_192 0x0100
#define UBS_PKTCTX_KEYSIZE_256 0x0200

#define UBS_PKTCTX_TYPE_IPSEC_DES 0x0000
#define UBS_PKTCTX_TYPE_IPSEC_AES 0x0040

// DES and 3DES on chips without the long context.
struct ubsec_pktctx_short {
    uint32_t pc_deskey[6];
    uint32_t pc_hminner[5];
    uint32_t pc_hmouter[5];
    uint32_t pc_iv[2];
    uint16_t pc_flags;
    uint16_t pc_offset;  // (cipher start - MAC start) / 4
};
static_assert(sizeof(struct ubsec_pktctx_short) == 76);
static_assert(offsetof(struct ubsec_pktctx_short, pc_iv) == 64);
static_assert(offsetof(struct ubsec_pktctx_short, pc_flags) == 72);

struct ubsec_pktctx_long {
    uint16_t pc_len;
    uint16_t pc_type;
    uint16_t pc_flags;
    uint16_t pc_offset;
    uint32_t pc_deskey[6];
    uint32_t pc_iv[2];
    uint32_t pc_hminner[5];
    uint32_t pc_hmouter[5];
};
static_assert(sizeof(struct ubsec_pktctx_long) == 80);
static_assert(offsetof(struct ubsec_pktctx_long, pc_iv) == 32);

// AES: the IV and the HMAC states follow a key of 4, 6 or 8 words, so the
// layout is built word by word after this head.
struct ubsec_pktctx_aes_head {
    uint16_t pc_len;  // 80, 88 or 96
    uint16_t pc_type;
    uint16_t pc_flags;
    uint16_t pc_offset;
};
static_assert(sizeof(struct ubsec_pktctx_aes_head) == 8);

#define UBS_PKTCTX_MAX 96

// Key operations.
#define UBS_CTXOP_MODEXP 0x47

#define UBS_MODULUS_MAX 256  // bytes: 2048 bits

struct ubsec_ctx_modexp {
    uint16_t me_len;  // modulus bytes + 8
    uint16_t me_op;
    uint16_t me_E_len;  // exponent bits
    uint16_t me_N_len;  // modulus bits
    uint8_t me_N[UBS_MODULUS_MAX];
};
static_assert(sizeof(struct ubsec_ctx_modexp) == 264);
