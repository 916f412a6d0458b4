// The Open Host Controller Interface, release 1.0: the register window,
// the Host Controller Communications Area and the endpoint, transfer and
// isochronous transfer descriptors.  Descriptor words are little-endian
// in memory (ohcivar.h has the accessors).
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Registers (32-bit, offsets in the memory window).
#define OHCI_REVISION 0x00
// The revision is two decimal digits in nibbles: 0x10 splits into high 1 and low 0.
#define OHCI_REV_LO(rev) ((rev) & 0xf)
#define OHCI_REV_HI(rev) (((rev) >> 4) & 0xf)
#define OHCI_REV_LEGACY(rev) ((rev) & 0x100)
#define OHCI_CONTROL 0x04
#define OHCI_CBSR_MASK 0x00000003u
#define OHCI_RATIO_1_4 0x00000003u
#define OHCI_PLE 0x00000004u
#define OHCI_IE 0x00000008u
#define OHCI_CLE 0x00000010u
#define OHCI_BLE 0x00000020u
// The four states are values of one two-bit field, not flags. Clear the mask before setting a new
// state, or the old and new values mix.
#define OHCI_HCFS_MASK 0x000000c0u
#define OHCI_HCFS_RESET 0x00000000u
#define OHCI_HCFS_RESUME 0x00000040u
#define OHCI_HCFS_OPERATIONAL 0x00000080u
#define OHCI_HCFS_SUSPEND 0x000000c0u
#define OHCI_IR 0x00000100u   // interrupts routed to the firmware
#define OHCI_RWC 0x00000200u  // remote wake-up connected
#define OHCI_COMMAND_STATUS 0x08
#define OHCI_HCR 0x00000001u
#define OHCI_CLF 0x00000002u
#define OHCI_BLF 0x00000004u
#define OHCI_OCR 0x00000008u
#define OHCI_INTERRUPT_STATUS 0x0c
#define OHCI_INTERRUPT_ENABLE 0x10
#define OHCI_INTERRUPT_DISABLE 0x14
#define OHCI_SO 0x00000001u
#define OHCI_WDH 0x00000002u
#define OHCI_SF 0x00000004u
#define OHCI_RD 0x00000008u
#define OHCI_UE 0x00000010u
#define OHCI_FNO 0x00000020u
#define OHCI_RHSC 0x00000040u
#define OHCI_OC 0x40000000u
#define OHCI_MIE 0x80000000u
// The seven low sources plus ownership change. The master enable, bit 31, is not part of it and
// has to be named separately.
#define OHCI_ALL_INTRS 0x4000007fu
// Start of frame is left out, as it would interrupt every millisecond; frame number overflow and
// ownership change are left out too.
#define OHCI_NORMAL_INTRS (OHCI_SO | OHCI_WDH | OHCI_RD | OHCI_UE | OHCI_RHSC)
#define OHCI_HCCA 0x18
#define OHCI_CONTROL_HEAD_ED 0x20
#define OHCI_BULK_HEAD_ED 0x28
#define OHCI_FM_INTERVAL 0x34
#define OHCI_GET_IVAL(s) ((s) & 0x3fff)
#define OHCI_FIT 0x80000000u
// Largest data packet count, in bit times, for a frame interval i: 210 bits of overhead come off,
// and 6/7 allows for bit stuffing. For 11999 that is 11789 * 6 / 7 = 10104, or 0x2778 in the upper
// half. An interval below 210 has no meaning here.
#define OHCI_FSMPS(i) ((((i) - 210) * 6 / 7) << 16)
// Periodic transfers get the last 90% of the frame: 11999 gives 10799. Multiplying first keeps the
// precision of the integer division.
#define OHCI_PERIODIC(i) ((i) * 9 / 10)
#define OHCI_PERIODIC_START 0x40
#define OHCI_RH_DESCRIPTOR_A 0x48
#define OHCI_GET_NDP(s) ((s) & 0xff)
#define OHCI_PSM 0x00000100u   // per-port power switching
#define OHCI_NPS 0x00000200u   // no power switching
#define OHCI_NOCP 0x00001000u  // no over-current protection
// Needs an unsigned 32-bit argument, so that the shift brings in zeros. The unit is 2 ms, as in
// the hub descriptor.
#define OHCI_GET_POTPGT(s) ((s) >> 24)
#define OHCI_RH_DESCRIPTOR_B 0x4c
#define OHCI_RH_STATUS 0x50
#define OHCI_LPSC 0x00010000u  // set global power
// Port 1 is at 0x54. A port number of 0 would land on OHCI_RH_STATUS.
#define OHCI_RH_PORT_STATUS(n) (0x50 + 4 * (n))  // n from 1
#define OHCI_PORT_RESET_BIT 0x00000010u
#define OHCI_REG_SIZE 0x1000

// ---- Host Controller Communications Area.
#define OHCI_NO_INTRS 32
// Shared memory the controller itself reads and writes, hence volatile fields and the fixed
// offsets asserted below: 128 + 4 + 4 + 120 = 256 bytes.
struct ohci_hcca {
    volatile uint32_t hcca_interrupt_table[OHCI_NO_INTRS];
    volatile uint32_t hcca_frame_number;  // 16 bits used
    volatile uint32_t hcca_done_head;     // bit 0: other interrupts pending
    uint8_t hcca_reserved[120];
};
static_assert(sizeof(struct ohci_hcca) == 256);
static_assert(offsetof(struct ohci_hcca, hcca_frame_number) == 0x80);
static_assert(offsetof(struct ohci_hcca, hcca_done_head) == 0x84);
#define OHCI_DONE_INTRS 1
#define OHCI_HCCA_SIZE 256
#define OHCI_HCCA_ALIGN 256

// ---- Endpoint descriptor.
typedef uint32_t ohci_physaddr_t;
struct ohci_ed {
    volatile uint32_t ed_flags;
    volatile ohci_physaddr_t ed_tailp;
    volatile ohci_physaddr_t ed_headp;
    volatile ohci_physaddr_t ed_nexted;
};
typedef struct ohci_ed ohci_ed_t;
static_assert(sizeof(ohci_ed_t) == 16);
// None of the setters masks its argument. Address 5, endpoint 1 and packet size 64 combine to
// 0x00400085.
#define OHCI_ED_SET_FA(s) (s)
#define OHCI_ED_FA_MASK 0x0000007fu
#define OHCI_ED_SET_EN(s) ((s) << 7)
#define OHCI_ED_DIR_TD 0x00000000u
#define OHCI_ED_DIR_OUT 0x00000800u
#define OHCI_ED_DIR_IN 0x00001000u
#define OHCI_ED_SPEED 0x00002000u  // low speed
#define OHCI_ED_SKIP 0x00004000u
#define OHCI_ED_FORMAT_GEN 0x00000000u
#define OHCI_ED_FORMAT_ISO 0x00008000u
#define OHCI_ED_SET_MAXP(s) ((uint32_t)(s) << 16)
// The halt and toggle bits share the head pointer word, which works because descriptors are
// 16-byte aligned. Mask with OHCI_HEADMASK before using or comparing the address.
#define OHCI_HALTED 0x00000001u
#define OHCI_TOGGLECARRY 0x00000002u
#define OHCI_HEADMASK 0xfffffff0u
#define OHCI_ED_ALIGN 16

// ---- General transfer descriptor.
struct ohci_td {
    volatile uint32_t td_flags;
    volatile ohci_physaddr_t td_cbp;     // 0: zero-length packet
    volatile ohci_physaddr_t td_nexttd;
    volatile ohci_physaddr_t td_be;      // last byte
};
typedef struct ohci_td ohci_td_t;
static_assert(sizeof(ohci_td_t) == 16);
#define OHCI_TD_R 0x00040000u  // buffer rounding
#define OHCI_TD_DP_MASK 0x00180000u
#define OHCI_TD_SETUP 0x00000000u
#define OHCI_TD_OUT 0x00080000u
#define OHCI_TD_IN 0x00100000u
// Frames the done interrupt may be delayed. The largest value, 7, means no interrupt: 7 << 21 is
// OHCI_TD_NOINTR.
#define OHCI_TD_SET_DI(x) ((uint32_t)(x) << 21)
#define OHCI_TD_DI_MASK 0x00e00000u
#define OHCI_TD_NOINTR 0x00e00000u
#define OHCI_TD_TOGGLE_CARRY 0x00000000u
// The upper toggle bit says that the descriptor supplies the toggle itself; with it clear the
// endpoint's carry bit is used.
#define OHCI_TD_TOGGLE_0 0x02000000u
#define OHCI_TD_TOGGLE_1 0x03000000u
#define OHCI_TD_TOGGLE_MASK 0x03000000u
#define OHCI_TD_GET_EC(s) (((s) >> 26) & 3)
#define OHCI_TD_GET_CC(s) ((s) >> 28)
#define OHCI_TD_SET_CC(s) ((uint32_t)(s) << 28)
// Condition code 15, not accessed: the value a descriptor is queued with, until the controller
// writes its result.
#define OHCI_TD_NOCC 0xf0000000u
#define OHCI_TD_ALIGN 16

// ---- Isochronous transfer descriptor.
#define OHCI_ITD_NOFFSET 8
struct ohci_itd {
    volatile uint32_t itd_flags;
    volatile ohci_physaddr_t itd_bp0;  // the 4 KiB page of the first byte
    volatile ohci_physaddr_t itd_nextitd;
    volatile ohci_physaddr_t itd_be;
    volatile uint16_t itd_offset[OHCI_ITD_NOFFSET];  // offset/packet status words
};
typedef struct ohci_itd ohci_itd_t;
static_assert(sizeof(ohci_itd_t) == 32);
#define OHCI_ITD_SET_SF(x) ((uint32_t)(x) & 0xffff)
#define OHCI_ITD_GET_SF(x) ((x) & 0xffff)
#define OHCI_ITD_SET_DI(x) ((uint32_t)(x) << 21)
#define OHCI_ITD_NOINTR 0x00e00000u
// The count is stored less one, so 1 to 8 packets fit in three bits: 8 is stored as 7. A count of
// 0 would wrap and spill into the condition code.
#define OHCI_ITD_SET_FC(x) ((uint32_t)((x) - 1) << 24)
#define OHCI_ITD_GET_FC(x) ((((x) >> 24) & 7) + 1)
#define OHCI_ITD_GET_CC(x) ((x) >> 28)
#define OHCI_ITD_NOCC 0xf0000000u
#define OHCI_ITD_PAGE_SELECT 0x00001000u
// Bit 12 selects the first or the last page and the low 12 bits are the offset in it; 0xe000 marks
// the packet not accessed. Offset 0x1010 becomes 0xf010.
#define OHCI_ITD_MK_OFFS(len) (0xe000u | ((len) & 0x1fffu))
// After completion the same word holds a result: 0x9040 is code 9, data underrun, with 64 bytes
// received.
#define OHCI_ITD_PSW_LENGTH(x) ((x) & 0xfffu)
#define OHCI_ITD_PSW_GET_CC(x) ((x) >> 12)
// Tests three bits only, because bit 12 is still the page select in a packet the controller hasn't
// touched.
#define OHCI_ITD_PSW_NOT_ACCESSED(x) (((x) >> 13) == 7)
#define OHCI_ITD_ALIGN 32
#define OHCI_PAGE_SIZE 0x1000u
#define OHCI_PAGE(x) ((x) & ~0xfffu)
#define OHCI_PAGE_OFFSET(x) ((x) & 0xfffu)

// Condition codes.
#define OHCI_CC_NO_ERROR 0
#define OHCI_CC_CRC 1
#define OHCI_CC_BIT_STUFFING 2
#define OHCI_CC_DATA_TOGGLE_MISMATCH 3
#define OHCI_CC_STALL 4
#define OHCI_CC_DEVICE_NOT_RESPONDING 5
#define OHCI_CC_DATA_OVERRUN 8
#define OHCI_CC_DATA_UNDERRUN 9
#define OHCI_CC_NOT_ACCESSED 15
