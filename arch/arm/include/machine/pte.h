// ARMv4 translation-table descriptors as this kernel writes them.
#pragma once

#include <machine/types.h>

typedef uint32_t pd_entry_t;  // first-level (L1) descriptor
typedef uint32_t pt_entry_t;  // second-level (L2) descriptor

#define L1_S_SIZE 0x00100000u   // one section: 1 MB
#define L1_S_OFFSET (L1_S_SIZE - 1)
#define L1_S_FRAME (~L1_S_OFFSET)
#define L1_S_SHIFT 20
#define L1_TABLE_SIZE 0x4000u   // 16 KB
#define L1_ENTRIES 4096

#define L2_L_SIZE 0x00010000u   // large page: 64 KB
#define L2_L_OFFSET (L2_L_SIZE - 1)
#define L2_L_FRAME (~L2_L_OFFSET)
#define L2_S_SIZE 0x00001000u   // small page: 4 KB
#define L2_S_OFFSET (L2_S_SIZE - 1)
#define L2_S_FRAME (~L2_S_OFFSET)
#define L2_S_SHIFT 12
#define L2_TABLE_SIZE_REAL 0x400u  // 256 entries
#define L2_ENTRIES 256

// L1 descriptor types (bits 1:0) and fields.
#define L1_TYPE_INV 0x00
#define L1_TYPE_C 0x01  // coarse L2 table
#define L1_TYPE_S 0x02  // section
#define L1_TYPE_MASK 0x03
#define L1_IMP 0x10     // "bit 4", always written
#define L1_C_ADDR_MASK 0xfffffc00u
#define L1_C_DOM(d) ((uint32_t)(d) << 5)
#define L1_C_DOM_MASK L1_C_DOM(0xf)
#define L1_S_ADDR_MASK 0xfff00000u
#define L1_S_B 0x04
#define L1_S_C 0x08
#define L1_S_AP(ap) ((uint32_t)(ap) << 10)
#define L1_C_PROTO (L1_TYPE_C | L1_IMP)
#define L1_S_PROTO (L1_TYPE_S | L1_IMP)

// L2 descriptor types and fields.
#define L2_TYPE_INV 0x00  // invalid, or dormant when other bits are kept
#define L2_TYPE_L 0x01
#define L2_TYPE_S 0x02
#define L2_TYPE_MASK 0x03
#define L2_B 0x04
#define L2_C 0x08
#define L2_AP(ap) (((uint32_t)(ap) << 4) | ((uint32_t)(ap) << 6) | ((uint32_t)(ap) << 8) | \
                   ((uint32_t)(ap) << 10))
#define L2_L_ADDR_MASK 0xffff0000u

// Access permissions with the system-protection bit set.
#define AP_KR 0x00   // kernel read-only
#define AP_KRW 0x01  // kernel read/write
#define AP_KRWUR 0x02
#define AP_KRWURW 0x03

#define L1_IDX(va) ((uint32_t)(va) >> L1_S_SHIFT)
#define L2_IDX(va) (((uint32_t)(va) >> L2_S_SHIFT) & (L2_ENTRIES - 1))

// Descriptor templates, set at CPU identification.
extern pt_entry_t pte_l1_s_cache_mode, pte_l1_s_cache_mode_pt, pte_l1_s_cache_mask;
extern pt_entry_t pte_l2_l_cache_mode, pte_l2_l_cache_mode_pt, pte_l2_l_cache_mask;
extern pt_entry_t pte_l2_s_cache_mode, pte_l2_s_cache_mode_pt, pte_l2_s_cache_mask;
extern pt_entry_t pte_l1_s_wc_mode, pte_l2_l_wc_mode, pte_l2_s_wc_mode;
extern pt_entry_t pte_l1_s_prot_u, pte_l1_s_prot_w, pte_l1_s_prot_ro, pte_l1_s_prot_mask;
extern pt_entry_t pte_l2_s_prot_u, pte_l2_s_prot_w, pte_l2_s_prot_ro, pte_l2_s_prot_mask;
extern pt_entry_t pte_l2_l_prot_u, pte_l2_l_prot_w, pte_l2_l_prot_ro, pte_l2_l_prot_mask;
extern pt_entry_t pte_l1_s_proto, pte_l1_c_proto, pte_l2_s_proto, pte_l1_ss_proto;
extern int pmap_needs_pte_sync;
