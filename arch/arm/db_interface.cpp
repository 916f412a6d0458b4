// The debugger's access to the SA-110's memory: reads and writes that check
// the mapping first (and can write into the write-protected kernel text),
// the saved registers, and the machine commands.

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/db_machdep.h>
#include <machine/pmap.h>
#include <machine/pte.h>

#include "arch/arm/pmap_internal.h"
#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "uvm/uvm_map.h"

db_regs_t ddb_regs;
db_regs_t* ddb_regp;

// The image's text and read-only data (kernel.ld): the range whose
// mappings db_write_bytes opens for the copy.
extern "C" char start[], erodata[];

namespace {

// The top of user space as the debugger sees it: above it only the
// kernel's map can say what is mapped.
constexpr vaddr_t kUserTop = 0xEFFFF000u;

// Access permission "kernel read-write" in each of a small page's four
// subpage fields, and in a section's one field.
constexpr pt_entry_t kSmallPageKrw = 0x550u;
constexpr pd_entry_t kSectionKrw = 0x400u;

void invalid(vaddr_t addr) { db_printf("address %p is invalid\n", reinterpret_cast<void*>(addr)); }

// One word or halfword access when size and both addresses allow it, so
// that device registers and instructions see a single access; otherwise
// byte by byte, each byte's address validated.  False at the first invalid
// address (what was copied so far stays copied).
bool copy_checked(vaddr_t dst, vaddr_t src, size_t size, vaddr_t checked) {
    if (size == 4 && (dst & 3) == 0 && (src & 3) == 0) {
        if (db_validate_address(checked)) return invalid(checked), false;
        *reinterpret_cast<volatile uint32_t*>(dst) = *reinterpret_cast<const volatile uint32_t*>(src);
        return true;
    }
    if (size == 2 && (dst & 1) == 0 && (src & 1) == 0) {
        if (db_validate_address(checked)) return invalid(checked), false;
        *reinterpret_cast<volatile uint16_t*>(dst) = *reinterpret_cast<const volatile uint16_t*>(src);
        return true;
    }
    for (size_t i = 0; i < size; i++) {
        if (db_validate_address(checked + i)) return invalid(checked + i), false;
        reinterpret_cast<volatile char*>(dst)[i] = reinterpret_cast<const volatile char*>(src)[i];
    }
    return true;
}

void sync_descriptor(void* desc) {
    if (pmap_needs_pte_sync) cpufuncs.cf_dcache_wb_range(reinterpret_cast<vaddr_t>(desc), sizeof(uint32_t));
}

void not_a_page(vaddr_t va) { db_printf(" address 0x%08lx not a valid page\n", static_cast<unsigned long>(va)); }

// Kernel text and read-only data: one mapping unit at a time, opened for
// the kernel, written, and closed again as it was.
void write_text(vaddr_t addr, size_t size, const char* data) {
    vaddr_t va = addr;
    size_t left = size;
    while (left > 0) {
        pd_entry_t* pde = nullptr;
        pt_entry_t* pte = nullptr;
        if (!pmap_get_pde_pte(pmap_kernel(), va, &pde, &pte)) return not_a_page(va);
        uint32_t* desc;
        uint32_t open;
        vaddr_t unit_end;
        switch (*pde & L1_TYPE_MASK) {
        case L1_TYPE_C:
            // A coarse table without a valid small page has nothing to open.
            if (pte == nullptr || (*pte & L2_TYPE_MASK) == L2_TYPE_INV) return not_a_page(va);
            desc = pte;
            open = *pte | kSmallPageKrw;
            unit_end = (va & ~static_cast<vaddr_t>(PAGE_SIZE - 1)) + PAGE_SIZE;
            break;
        case L1_TYPE_S:
            desc = pde;
            open = *pde | kSectionKrw;
            unit_end = (va & ~static_cast<vaddr_t>(L1_S_OFFSET)) + L1_S_SIZE;
            break;
        default:
            return not_a_page(va);
        }
        const size_t piece = unit_end - va < left ? unit_end - va : left;
        const uint32_t saved = *desc;
        *desc = open;
        sync_descriptor(desc);
        cpufuncs.cf_tlb_flushD_SE(va);
        const bool copied = copy_checked(va, reinterpret_cast<vaddr_t>(data), piece, va);
        *desc = saved;
        sync_descriptor(desc);
        cpufuncs.cf_tlb_flushD_SE(va);
        if (!copied) break;
        va += piece;
        data += piece;
        left -= piece;
    }
    cpufuncs.cf_icache_sync_range(addr, size);
}

}  // namespace

namespace {

// Pages the watchpoints made read-only that only db_watch_unprotect can
// make writable again.
constexpr size_t kWatchPagesMax = 128;
vaddr_t watch_pages[kWatchPagesMax];
size_t watch_npages;

// The valid second-level descriptor of va in pm, or null.
pt_entry_t* page_descriptor(struct pmap* pm, vaddr_t va) {
    pd_entry_t* pde = nullptr;
    pt_entry_t* pte = nullptr;
    if (!pmap_get_pde_pte(pm, va, &pde, &pte) || pte == nullptr) return nullptr;
    if ((*pde & L1_TYPE_MASK) != L1_TYPE_C || (*pte & L2_TYPE_MASK) == L2_TYPE_INV) return nullptr;
    return pte;
}

bool writable(const pt_entry_t* pte) { return (*pte & pte_l2_s_prot_w) == pte_l2_s_prot_w; }

// A 64 KB page as sixteen 4 KB ones of the same frames and attributes: the
// TLB holds a large page whole, so one of its pages cannot be protected
// on its own.
void split_large_page(pt_entry_t* pte, vaddr_t va) {
    pt_entry_t* const first = pte - ((va & L2_L_OFFSET) >> PAGE_SHIFT);
    const pt_entry_t large = *first;
    for (u_int i = 0; i < L2_L_SIZE / PAGE_SIZE; i++)
        first[i] = (large & L2_L_FRAME) | (i << PAGE_SHIFT) | (large & 0xffcu) | L2_TYPE_S;
    if (pmap_needs_pte_sync)
        cpufuncs.cf_dcache_wb_range(reinterpret_cast<vaddr_t>(first), (L2_L_SIZE / PAGE_SIZE) * sizeof *first);
    cpufuncs.cf_tlb_flushID();
}

// Writable now, and no fault would make it writable again once read-only.
bool needs_restoring(struct pmap* pm, vaddr_t va) {
    if (pm != pmap_kernel()) return false;
    const pt_entry_t* pte = page_descriptor(pm, va);
    paddr_t pa;
    return pte != nullptr && writable(pte) && pmap_extract(pm, va, &pa) && !pmap_pv_mapped(pm, va, pa);
}

}  // namespace

void db_watch_protect(struct pmap* pm, vaddr_t sva, vaddr_t eva) {
    for (vaddr_t va = sva; va < eva; va += PAGE_SIZE) {
        // A whole megabyte of the kernel shares a section's permissions:
        // say so rather than leave a watchpoint that never stops.
        pd_entry_t* pde = nullptr;
        pt_entry_t* pte_unused = nullptr;
        if (pmap_get_pde_pte(pm, va, &pde, &pte_unused) && (*pde & L1_TYPE_MASK) == L1_TYPE_S) {
            db_printf("0x%08lx is mapped by a section; not protected.\n", static_cast<unsigned long>(va));
            continue;
        }
        if (pt_entry_t* pte = page_descriptor(pm, va); pte != nullptr && (*pte & L2_TYPE_MASK) == L2_TYPE_L)
            split_large_page(pte, va);
        if (needs_restoring(pm, va)) {
            // Left writable rather than read-only for good.
            if (watch_npages == kWatchPagesMax) {
                db_printf("Too many watched pages; 0x%08lx not protected.\n", static_cast<unsigned long>(va));
                continue;
            }
            watch_pages[watch_npages++] = va;
        }
        pmap_protect(pm, va, va + PAGE_SIZE, VM_PROT_READ);
    }
}

void db_watch_unprotect(void) {
    for (size_t i = 0; i < watch_npages; i++) {
        const vaddr_t va = watch_pages[i];
        pt_entry_t* pte = page_descriptor(pmap_kernel(), va);
        if (pte == nullptr) continue;
        *pte |= pte_l2_s_prot_w;
        sync_descriptor(pte);
        cpufuncs.cf_tlb_flushD_SE(va);
    }
    watch_npages = 0;
}

bool db_validate_address(vaddr_t addr) {
    struct lwp* l = curlwp;
    struct proc* p = l != nullptr ? l->l_proc : nullptr;
    struct pmap* pm = pmap_kernel();
    if (addr < kUserTop && p != nullptr && p->p_vmspace != nullptr && p->p_vmspace->vm_map.pmap != nullptr)
        pm = p->p_vmspace->vm_map.pmap;
    paddr_t pa;
    return !pmap_extract(pm, addr, &pa);
}

void db_read_bytes(vaddr_t addr, size_t size, char* data) {
    copy_checked(reinterpret_cast<vaddr_t>(data), addr, size, addr);
}

void db_write_bytes(vaddr_t addr, size_t size, const char* data) {
    if (size == 0) return;
    if (addr >= reinterpret_cast<vaddr_t>(start) && addr < reinterpret_cast<vaddr_t>(erodata))
        return write_text(addr, size, data);
    if (db_validate_address(addr)) return invalid(addr);
    copy_checked(addr, reinterpret_cast<vaddr_t>(data), size, addr);
    cpufuncs.cf_icache_sync_range(addr, size);
    cpufuncs.cf_tlb_flushID();
}

void db_show_frame_cmd(db_expr_t addr, bool have_addr, db_expr_t, const char*) {
    if (!have_addr) {
        db_printf("frame address must be specified\n");
        return;
    }
    // Read directly: a bad address is a fault, which the trap entry turns
    // into a command error.
    const auto* f = reinterpret_cast<const struct trapframe*>(static_cast<uintptr_t>(static_cast<db_addr_t>(addr)));
    auto w = [](register_t r) { return static_cast<unsigned>(r); };
    db_printf("frame address = %08x  ", static_cast<unsigned>(addr));
    db_printf("spsr=%08x\n", w(f->tf_spsr));
    db_printf("r0 =%08x r1 =%08x r2 =%08x r3 =%08x\n", w(f->tf_r0), w(f->tf_r1), w(f->tf_r2), w(f->tf_r3));
    db_printf("r4 =%08x r5 =%08x r6 =%08x r7 =%08x\n", w(f->tf_r4), w(f->tf_r5), w(f->tf_r6), w(f->tf_r7));
    db_printf("r8 =%08x r9 =%08x r10=%08x r11=%08x\n", w(f->tf_r8), w(f->tf_r9), w(f->tf_r10), w(f->tf_r11));
    db_printf("r12=%08x r13=%08x r14=%08x r15=%08x\n", w(f->tf_r12), w(f->tf_usr_sp), w(f->tf_usr_lr), w(f->tf_pc));
    db_printf("slr=%08x\n", w(f->tf_svc_lr));
}

// The SA-110 has one fault status and one fault address register, shared
// by data and prefetch aborts; the later cores' separate instruction-fault,
// context and table-control registers do not exist on it, and reading
// them is unpredictable.
void db_show_fault_cmd(db_expr_t, bool, db_expr_t, const char*) {
    db_printf("FSR=%#x FAR=%#x\n", cpufuncs.cf_faultstatus(), cpufuncs.cf_faultaddress());
}
