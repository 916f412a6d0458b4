// The CPU operation table and the SA-110 routines behind it.
//
// Every cache, TLB and MMU operation goes through `cpufuncs`, so the pmap
// runs unchanged over a recording table in host tests.  The SA-110 routines
// (cpufunc_asm_sa1.S) are also called by name where the table may not be
// filled yet: early start-up and the reset path.
#pragma once

#include <machine/types.h>

struct cpu_info;

// The CPU operation table, filled by set_cpufuncs.  Slots without an
// argument list in the comment take none.
struct cpu_functions {
    u_int (*cf_id)(void);
    void (*cf_cpwait)(void);
    // (clear, toggle) -> old control register value
    u_int (*cf_control)(u_int clear, u_int toggle);
    void (*cf_domains)(u_int domains);
    void (*cf_setttb)(paddr_t ttb, bool flush);
    u_int (*cf_faultstatus)(void);
    u_int (*cf_faultaddress)(void);
    void (*cf_tlb_flushID)(void);
    void (*cf_tlb_flushID_SE)(vaddr_t va);
    void (*cf_tlb_flushI)(void);
    void (*cf_tlb_flushI_SE)(vaddr_t va);
    void (*cf_tlb_flushD)(void);
    void (*cf_tlb_flushD_SE)(vaddr_t va);
    void (*cf_icache_sync_all)(void);
    void (*cf_icache_sync_range)(vaddr_t va, vsize_t len);
    void (*cf_dcache_wbinv_all)(void);
    void (*cf_dcache_wbinv_range)(vaddr_t va, vsize_t len);
    void (*cf_dcache_inv_range)(vaddr_t va, vsize_t len);
    void (*cf_dcache_wb_range)(vaddr_t va, vsize_t len);
    void (*cf_sdcache_wbinv_range)(vaddr_t va, paddr_t pa, vsize_t len);
    void (*cf_sdcache_inv_range)(vaddr_t va, paddr_t pa, vsize_t len);
    void (*cf_sdcache_wb_range)(vaddr_t va, paddr_t pa, vsize_t len);
    void (*cf_idcache_wbinv_all)(void);
    void (*cf_idcache_wbinv_range)(vaddr_t va, vsize_t len);
    void (*cf_flush_prefetchbuf)(void);
    void (*cf_drain_writebuf)(void);
    void (*cf_flush_brnchtgt_C)(void);
    void (*cf_flush_brnchtgt_E)(u_int);
    void (*cf_sleep)(int);
    int (*cf_dataabt_fixup)(void* arg);
    int (*cf_prefetchabt_fixup)(void* arg);
    void (*cf_context_switch)(paddr_t ttb);
    void (*cf_setup)(char* args);
};

extern "C" {

extern struct cpu_functions cpufuncs;
// The SA-110's members, which set_cpufuncs copies into cpufuncs.
extern const struct cpu_functions sa110_cpufuncs;

// ---- SA-110 members of the table (cpufunc_asm_sa1.S) ----------------------

u_int cpufunc_id(void);
// new = (old & ~clear) ^ toggle, written only when it differs; returns old.
u_int cpufunc_control(u_int clear, u_int toggle);
void cpufunc_domains(u_int domains);
u_int cpufunc_faultstatus(void);
u_int cpufunc_faultaddress(void);
// Does nothing; several slots point here, and the pmap compares
// cf_dcache_wb_range against it.
void cpufunc_nullop(void);
// The abort fix-ups of cores that need them; returns 0 (nothing fixed).
int cpufunc_null_fixup(void* arg);

void armv4_tlb_flushID(void);
void armv4_tlb_flushI(void);
void armv4_tlb_flushD(void);
void armv4_tlb_flushD_SE(vaddr_t va);
// The data-TLB entry of va and the whole instruction TLB (the SA-110 has no
// single-entry instruction-TLB operation).
void sa1_tlb_flushID_SE(vaddr_t va);
void armv4_drain_writebuf(void);

// Whole-cache operations.  The D-cache has no "clean everything"
// operation: dirty lines are forced out by reading sa1_cache_clean_size
// bytes at sa1_cache_clean_addr, with bit 0x1 of block_userspace_access
// set meanwhile (and its previous value restored, so nested cleans
// compose).  Lines are only evicted, never invalidated in place, so a
// store racing the clean is not lost.  Use r0-r3 and ip only, no stack.
void sa1_cache_purgeD(void);
// Invalidate the I-cache, then clean the D-cache as sa1_cache_purgeD.
void sa1_cache_syncI(void);
void sa1_cache_purgeID(void);

// Range operations over [va, va + len): lines from va rounded down to 32
// bytes to the line holding the last byte; the write buffer is drained
// afterwards.  A range of 16 KiB or more takes the whole-cache form.
void sa1_cache_cleanD_rng(vaddr_t va, vsize_t len);   // clean
void sa1_cache_purgeD_rng(vaddr_t va, vsize_t len);   // clean and invalidate
// Clean (syncI) or clean and invalidate (purgeID) the D lines, then
// invalidate the whole I-cache.
void sa1_cache_syncI_rng(vaddr_t va, vsize_t len);
void sa1_cache_purgeID_rng(vaddr_t va, vsize_t len);

// Switch to the L1 table at physical address ttb; with flush, clean the
// D-cache and invalidate the I-cache first and invalidate the TLBs and the
// I-cache afterwards.  block_userspace_access is marked meanwhile.
void sa1_setttb(paddr_t ttb, bool flush);
// Set the table base and invalidate both TLBs.
void sa110_context_switch(paddr_t ttb);

// Sets the control register for the kernel from the defaults and the boot
// options (sa110_options); records it in ci_ctrl.
void sa110_setup(char* args);

// Writes coprocessor 15 register 15 (CRm 1, opcode 2): on the SA-110 this
// enables clock switching, so the idle wait can stop the core clock.
void sa110_clock_switching_enable(void);

// How many bytes past its own address a store of the pc writes (8 or 12).
u_int get_pc_str_offset(void);

// The cacheable region read to force dirty lines out of the D-cache.
extern vaddr_t sa1_cache_clean_addr;
extern vsize_t sa1_cache_clean_size;

// ---- Selection and identification (cpufunc.cpp, cpu.cpp) -----------------

// Fills cpufuncs, the cache geometry and the pmap's descriptor templates
// for the processor; stops the boot with a panic for any CPU but the
// SA-110.  Called first by initarm.  Returns 0.
int set_cpufuncs(void);

}  // extern "C"

// Cache geometry of one level.  The *_type bits: CACHE_PHYS_INDEXED and
// CACHE_PHYS_TAGGED (both clear: virtually indexed and tagged).
struct arm_cache_info {
    u_int icache_size;
    u_int icache_line_size;
    u_int icache_ways;
    u_int dcache_size;
    u_int dcache_line_size;
    u_int dcache_ways;
    u_int cache_type;  // write policy: CPU_CT_CTYPE_* of wtnames
    bool cache_unified;
    u_int icache_type;
    u_int dcache_type;
};
#define CACHE_PHYS_TAGGED 0x1
#define CACHE_PHYS_INDEXED 0x2

// Write policies of cachetab and arm_cache_info.
#define CPU_CT_CTYPE_WT 0
#define CPU_CT_CTYPE_WB1 1

// Cache geometry of the cores without a cache type register.
struct cachetab {
    uint32_t ct_cpuid;  // without the revision nibble; 0 ends the table
    uint8_t ct_pcache_type;
    uint8_t ct_pcache_unified;
    u_int ct_pdcache_size;
    u_int ct_pdcache_line_size;
    u_int ct_pdcache_ways;
    u_int ct_picache_size;
    u_int ct_picache_line_size;
    u_int ct_picache_ways;
};
extern const struct cachetab cachetab[];

// CPU classes: cpu_classes[class] is its name and the kernel option that
// supports it (NULL: none).
enum cpu_class {
    CPU_CLASS_NONE,
    CPU_CLASS_ARM2,
    CPU_CLASS_ARM2AS,
    CPU_CLASS_ARM3,
    CPU_CLASS_ARM6,
    CPU_CLASS_ARM7,
    CPU_CLASS_ARM7TDMI,
    CPU_CLASS_ARM8,
    CPU_CLASS_ARM9TDMI,
    CPU_CLASS_ARM9ES,
    CPU_CLASS_ARM9EJS,
    CPU_CLASS_ARM10E,
    CPU_CLASS_ARM10EJ,
    CPU_CLASS_SA1,
    CPU_CLASS_XSCALE,
    CPU_CLASS_ARM11J,
    CPU_CLASS_ARMV4,
    CPU_CLASS_CORTEX,
    CPU_CLASS_PJ4B,
};
struct cpu_classtab {
    const char* class_name;
    const char* class_option;
};
extern const struct cpu_classtab cpu_classes[];

struct cpuidtab {
    uint32_t cpuid;  // without the revision nibble; 0 ends the table
    enum cpu_class cpu_class;
    const char* cpu_name;
    // By revision; a leading "*" joins the string to the name without
    // the blank.
    const char* cpu_steppings[16];
    const char* cpu_arch;
};
extern const struct cpuidtab cpuids[];

// Write-policy name by number (of the low 4 bits; "**unknown N**" for the
// numbers without one).
const char* cpu_wtname(u_int policy);

// Boot options that change the control register: {name, operation when
// false, operation when true, bits}; operation 1 sets the bits, 2 clears.
#define CPUOPT_IGN 0
#define CPUOPT_OR 1
#define CPUOPT_BIC 2
struct cpu_option {
    const char* co_name;
    int co_falseop;
    int co_trueop;
    int co_value;
};
extern const struct cpu_option sa110_options[];
// The control register value sa110_setup uses: the defaults, the options
// found in args (may be NULL) in table order, the high-vectors bit.
u_int sa110_control_value(char* args, bool vectors_high);

// Fills arm_pcache (and the D-cache alignment) from the cachetab entry of
// cputype; false when there is none.
bool cpu_cachetab_fill(uint32_t cputype);

extern uint32_t cputype;             // ID without revision; 0 before set_cpufuncs
extern const char* cpu_arch;         // architecture of the matched CPU, "" before
extern struct arm_cache_info arm_pcache;
extern struct arm_cache_info arm_scache;
extern int arm_dcache_align;
extern int arm_dcache_align_mask;

// The cpu device.  Autoconfiguration does not exist yet, so these take
// the locator and the device name directly.
// Matches the CPU-number locator; -1 (any) is turned into 0 on a match.
int cpu_mainbus_match(int* cpu_locator);
// Attaches CPU `id` under the device name dvname.
void cpu_attach(struct device* dv, const char* dvname, int id);
void identify_arm_cpu(const char* dvname, struct cpu_info* ci);
void print_cache_info(const char* dvname, const struct arm_cache_info* info, u_int level);

#define cpu_id() cpufuncs.cf_id()
#define cpu_control(c, e) cpufuncs.cf_control(c, e)
#define cpu_domains(d) cpufuncs.cf_domains(d)
#define cpu_setttb(t, f) cpufuncs.cf_setttb(t, f)
#define cpu_faultstatus() cpufuncs.cf_faultstatus()
#define cpu_faultaddress() cpufuncs.cf_faultaddress()
#define cpu_tlb_flushID() cpufuncs.cf_tlb_flushID()
#define cpu_tlb_flushID_SE(e) cpufuncs.cf_tlb_flushID_SE(e)
#define cpu_tlb_flushI() cpufuncs.cf_tlb_flushI()
#define cpu_tlb_flushI_SE(e) cpufuncs.cf_tlb_flushI_SE(e)
#define cpu_tlb_flushD() cpufuncs.cf_tlb_flushD()
#define cpu_tlb_flushD_SE(e) cpufuncs.cf_tlb_flushD_SE(e)
#define cpu_icache_sync_all() cpufuncs.cf_icache_sync_all()
#define cpu_icache_sync_range(a, s) cpufuncs.cf_icache_sync_range(a, s)
#define cpu_dcache_wbinv_all() cpufuncs.cf_dcache_wbinv_all()
#define cpu_dcache_wbinv_range(a, s) cpufuncs.cf_dcache_wbinv_range(a, s)
#define cpu_dcache_inv_range(a, s) cpufuncs.cf_dcache_inv_range(a, s)
#define cpu_dcache_wb_range(a, s) cpufuncs.cf_dcache_wb_range(a, s)
#define cpu_idcache_wbinv_all() cpufuncs.cf_idcache_wbinv_all()
#define cpu_idcache_wbinv_range(a, s) cpufuncs.cf_idcache_wbinv_range(a, s)
#define cpu_drain_writebuf() cpufuncs.cf_drain_writebuf()
#define cpu_sleep(m) cpufuncs.cf_sleep(m)
#define cpu_dataabt_fixup(a) cpufuncs.cf_dataabt_fixup(a)
#define cpu_prefetchabt_fixup(a) cpufuncs.cf_prefetchabt_fixup(a)
#define cpu_context_switch(t) cpufuncs.cf_context_switch(t)
#define cpu_setup(a) cpufuncs.cf_setup(a)
