// The physical map through the real MMU: mappings are made with the pmap's
// own operations and then used by the CPU, so what is checked is the
// translation the table walk and the TLB give, not the table contents.
// Accesses run through kcopy, which turns an unrecoverable fault into
// EFAULT; every abort on the way is recorded (status and address) and must
// also be counted by the abort handler in ci_abt_evs.
//
// Before the VM system owns the pages and the kernel's virtual space the
// pages come straight from the physical segments and the addresses from
// the pmap's special reservations; once it does (the test images start it
// before the early point), from the page allocator and kernel_map.  Both
// are given back after each test.  Managed pages
// need page records, which do not exist yet, so the managed cases install
// a private segment table whose records are a small static array, and put
// the real table back afterwards.  The control register gets the system-protection bit the
// CPU set-up gives it later, so kernel read-only entries can be read.

#include <machine/armreg.h>
#include <machine/atomic.h>
#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"
#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_prot.h"

namespace {

constexpr u_int kTranslationPage = 7;  // fault status of an invalid or dormant small page
constexpr u_int kPermissionPage = 15;  // fault status of a write to a read-only small page
constexpr int kManaged = 7;            // managed pages
constexpr int kSpare = 2;              // pages for the unmanaged kernel entries
constexpr int kVaPages = 8;
constexpr int kRW = VM_PROT_READ | VM_PROT_WRITE;

struct board_memory {
    vaddr_t va;  // kVaPages of kernel virtual space with an L2 table
    paddr_t managed[kManaged];
    paddr_t spare[kSpare];
};
board_memory mem;

// Borrows pages and addresses for one test.  Before the VM system: from
// the physical segments and the pmap's reservations, given back by putting
// the segment table and virtual_avail back as they were (nothing else
// allocates while a test runs, and the tests of the boot's memory layout
// see it unchanged).  After it: pages from the page allocator and space
// from kernel_map, with page tables, freed again.  Not ready without a
// current thread for kcopy.
struct borrowed_memory {
    struct vm_physseg saved[VM_PHYSSEG_MAX];
    int saved_n;
    vaddr_t saved_avail;
    bool ready = false;
    bool from_vm = false;
    struct vm_page* pgs[kManaged + kSpare] = {};

    bool take_vm_pages() {
        from_vm = true;
        for (int i = 0; i < kManaged + kSpare; i++) {
            pgs[i] = uvm_pagealloc(nullptr, 0, nullptr, 0);
            if (pgs[i] == nullptr) return false;
            (i < kManaged ? mem.managed[i] : mem.spare[i - kManaged]) = VM_PAGE_TO_PHYS(pgs[i]);
        }
        mem.va = uvm_km_alloc(kernel_map, kVaPages * PAGE_SIZE, 0, UVM_KMF_VAONLY);
        if (mem.va == 0) return false;
        if (uvm_maxkaddr < mem.va + kVaPages * PAGE_SIZE) uvm_maxkaddr = pmap_growkernel(mem.va + kVaPages * PAGE_SIZE);
        return true;
    }

    borrowed_memory() : saved_n(vm_nphysseg), saved_avail(virtual_avail) {
        for (int i = 0; i < VM_PHYSSEG_MAX; i++) saved[i] = vm_physmem[i];
        if (curlwp == nullptr || curlwp->l_addr == nullptr) return;
        if (uvm.page_init_done) {
            if (!take_vm_pages()) return;
        } else {
            for (paddr_t& pa : mem.managed)
                if (!uvm_page_physget(&pa)) return;
            for (paddr_t& pa : mem.spare)
                if (!uvm_page_physget(&pa)) return;
            pmap_alloc_specials(kVaPages, &mem.va, nullptr);
        }
        for (int i = 0; i < kVaPages; i++) {
            pd_entry_t* pde;
            pt_entry_t* pte;
            if (!pmap_get_pde_pte(pmap_kernel(), mem.va + i * PAGE_SIZE, &pde, &pte) || pte == nullptr) return;
        }
        ready = true;
    }
    ~borrowed_memory() {
        // Whatever a failed test left mapped goes before the space is reused.
        if (ready) {
            pmap_remove(pmap_kernel(), mem.va, mem.va + kVaPages * PAGE_SIZE);
            pmap_update(pmap_kernel());
        }
        for (int i = 0; i < VM_PHYSSEG_MAX; i++) vm_physmem[i] = saved[i];
        vm_nphysseg = saved_n;
        virtual_avail = saved_avail;
        if (from_vm) {
            for (struct vm_page* pg : pgs)
                if (pg != nullptr) uvm_pagefree(pg);
            if (mem.va != 0) uvm_km_free(kernel_map, mem.va, kVaPages * PAGE_SIZE, UVM_KMF_VAONLY);
            mem.va = 0;
        }
    }
};

vaddr_t page_va(int i) { return mem.va + (vaddr_t)i * PAGE_SIZE; }

// The aborts seen on the way to the handler.
struct abort_log {
    int count;
    u_int fsr;  // of the last one
    u_int far;
};
abort_log seen;
void (*next_handler)(struct trapframe*);

void recording_data_abort(struct trapframe* tf) {
    seen.count++;
    seen.fsr = cpu_faultstatus();
    seen.far = cpu_faultaddress();
    next_handler(tf);
}

// One word accessed through kcopy, with the aborts it took.
struct access {
    int rv;
    int faults;
    u_int status;   // fault status of the last abort (0 when none)
    u_int far;
    bool counted;   // the handler counted exactly these aborts, under that status
};

access probe(bool write, vaddr_t va, uint32_t* word) {
    uint64_t before[16];
    for (int i = 0; i < 16; i++) before[i] = curcpu()->ci_abt_evs[i].ev_count;
    seen = {};
    next_handler = data_abort_handler_address;
    data_abort_handler_address = recording_data_abort;
    access a{};
    a.rv = write ? kcopy(word, reinterpret_cast<void*>(va), sizeof *word)
                 : kcopy(reinterpret_cast<const void*>(va), word, sizeof *word);
    data_abort_handler_address = next_handler;
    a.faults = seen.count;
    a.status = seen.count != 0 ? (seen.fsr & 0xfu) : 0;
    a.far = seen.far;
    uint64_t total = 0;
    for (int i = 0; i < 16; i++) total += curcpu()->ci_abt_evs[i].ev_count - before[i];
    a.counted = total == (uint64_t)a.faults &&
                (a.faults == 0 || curcpu()->ci_abt_evs[a.status].ev_count - before[a.status] == (uint64_t)a.faults);
    return a;
}

access read_word(vaddr_t va, uint32_t* out) { return probe(false, va, out); }
access write_word(vaddr_t va, uint32_t value) { return probe(true, va, &value); }

// Compares an access with what was expected; `what` names the case.
void expect_access(const char* what, const access& a, int rv, u_int status, vaddr_t va) {
    const bool good = a.rv == rv && a.faults == (status != 0 ? 1 : 0) && a.status == status &&
                      (status == 0 || a.far == va) && a.counted;
    if (!good)
        printf("# %s: rv %d, %d fault(s), status %u, far %#x, counted %d\n", what, a.rv, a.faults, a.status,
               a.far, a.counted ? 1 : 0);
    KT_EXPECT_EQ(a.rv, rv);
    KT_EXPECT_EQ(a.faults, status != 0 ? 1 : 0);
    KT_EXPECT_EQ(a.status, status);
    if (status != 0) KT_EXPECT_EQ(a.far, (u_int)va);
    KT_EXPECT_TRUE(a.counted);
}

// Fills a physical page through a temporary kernel entry at va.
void fill_page(vaddr_t va, paddr_t pa, uint32_t seed) {
    pmap_kenter_pa(va, pa, kRW, 0);
    volatile uint32_t* w = reinterpret_cast<volatile uint32_t*>(va);
    for (u_int i = 0; i < PAGE_SIZE / 4; i++) w[i] = seed + i;
    pmap_kremove(va, PAGE_SIZE);
}

// Page records for the managed pages, for the duration of a test: a
// private segment table of one-page segments, nothing free in them, and
// the pmap told that it tracks pages.  Every mapping of the window is
// removed before the real table comes back.
struct managed_pages {
    static inline struct vm_page pages[kManaged];
    struct vm_physseg saved[VM_PHYSSEG_MAX];
    int saved_n;
    bool saved_initialized;

    managed_pages() {
        for (int i = 0; i < VM_PHYSSEG_MAX; i++) saved[i] = vm_physmem[i];
        saved_n = vm_nphysseg;
        saved_initialized = pmap_initialized;
        paddr_t sorted[kManaged];
        for (int i = 0; i < kManaged; i++) {
            int j = i;
            for (; j > 0 && sorted[j - 1] > mem.managed[i]; j--) sorted[j] = sorted[j - 1];
            sorted[j] = mem.managed[i];
        }
        for (int i = 0; i < kManaged; i++) {
            pages[i] = vm_page{};
            pages[i].pa = sorted[i];
            VM_MDPAGE_INIT(&pages[i]);
            vm_physseg s{};
            s.start = atop(sorted[i]);
            s.end = s.start + 1;
            s.avail_start = s.avail_end = s.end;
            s.free_list = 0;
            s.pages = &pages[i];
            s.pages_end = &pages[i] + 1;
            vm_physmem[i] = s;
        }
        vm_nphysseg = kManaged;
        pmap_initialized = true;
    }
    ~managed_pages() {
        pmap_remove(pmap_kernel(), mem.va, page_va(kVaPages));
        pmap_update(pmap_kernel());
        for (int i = 0; i < VM_PHYSSEG_MAX; i++) vm_physmem[i] = saved[i];
        vm_nphysseg = saved_n;
        pmap_initialized = saved_initialized;
    }
    static struct pmap_page_info* md(int i) { return pmap_md_page(mem.managed[i]); }
};

// Kernel read-only entries (AP 0) are readable only with the control
// register's system-protection bit, which the CPU set-up of the later
// start-up sets; the loader's value lacks it.  Set for the test's duration.
struct system_protection {
    static constexpr u_int kSystem = 0x100;
    u_int saved;
    system_protection() : saved(cpu_control(0, 0)) {
        cpu_control(kSystem, kSystem);
        cpu_tlb_flushID();
    }
    ~system_protection() {
        cpu_control(kSystem, saved & kSystem);
        cpu_tlb_flushID();
    }
};

bool referenced(const struct pmap_page_info* md) { return (md->ppi_attrs & PVF_REF) != 0; }
bool modified(const struct pmap_page_info* md) { return (md->ppi_attrs & PVF_MOD) != 0; }

}  // namespace

// Two kernel entries of one page show the same memory; replacing an entry
// in place and removing it take effect at once (a TLB entry left behind
// would still translate).
KTEST(pmap, kernel_entries_alias_and_go_away) {
    borrowed_memory borrowed;
    KT_ASSERT_TRUE(borrowed.ready);
    system_protection sp;
    const vaddr_t va0 = page_va(0), va1 = page_va(1);
    const paddr_t pa = mem.spare[0], pa2 = mem.spare[1];
    pmap_kenter_pa(va0, pa, kRW, 0);
    pmap_kenter_pa(va1, pa, kRW, 0);
    paddr_t got0 = 0, got1 = 0;
    KT_EXPECT_TRUE(pmap_extract(pmap_kernel(), va0 + 0x123, &got0));
    KT_EXPECT_TRUE(pmap_extract(pmap_kernel(), va1, &got1));
    KT_EXPECT_EQ(got0, pa + 0x123);
    KT_EXPECT_EQ(got1, pa);

    volatile uint32_t* w0 = reinterpret_cast<volatile uint32_t*>(va0);
    volatile uint32_t* w1 = reinterpret_cast<volatile uint32_t*>(va1);
    for (u_int i = 0; i < PAGE_SIZE / 4; i += 97) w0[i] = 0xa5000000u + i;
    u_int mismatches = 0;
    for (u_int i = 0; i < PAGE_SIZE / 4; i += 97) mismatches += w1[i] != 0xa5000000u + i;
    KT_EXPECT_EQ(mismatches, 0u);
    w1[PAGE_SIZE / 4 - 1] = 0x1234abcd;
    KT_EXPECT_EQ(w0[PAGE_SIZE / 4 - 1], 0x1234abcdu);

    // va1 moved to another page: its writes no longer reach the first.
    pmap_kenter_pa(va1, pa2, kRW, 0);
    w1[0] = 0x0badf00d;
    KT_EXPECT_EQ(w0[0], 0xa5000000u);
    KT_EXPECT_EQ(w1[0], 0x0badf00du);
    KT_EXPECT_TRUE(pmap_extract(pmap_kernel(), va1, &got1));
    KT_EXPECT_EQ(got1, pa2);

    // Removing one entry leaves the other.
    pmap_kremove(va0, PAGE_SIZE);
    uint32_t out = 0x5a5a5a5a;
    expect_access("removed entry read", read_word(va0, &out), EFAULT, kTranslationPage, va0);
    KT_EXPECT_EQ(out, 0x5a5a5a5au);
    expect_access("removed entry written", write_word(va0 + 8, 1), EFAULT, kTranslationPage, va0 + 8);
    KT_EXPECT_FALSE(pmap_extract(pmap_kernel(), va0, nullptr));
    expect_access("remaining entry", read_word(va1, &out), 0, 0, va1);
    KT_EXPECT_EQ(out, 0x0badf00du);

    // One call over both pages removes both.
    pmap_kenter_pa(va0, pa, VM_PROT_READ, 0);
    expect_access("read-only entry read", read_word(va0 + 4, &out), 0, 0, va0 + 4);
    expect_access("read-only entry written", write_word(va0, 7), EFAULT, kPermissionPage, va0);
    KT_EXPECT_EQ(w1[0], 0x0badf00du);
    pmap_kremove(va0, 2 * PAGE_SIZE);
    expect_access("first of range", read_word(va0, &out), EFAULT, kTranslationPage, va0);
    expect_access("second of range", read_word(va1 + 0xffc, &out), EFAULT, kTranslationPage, va1 + 0xffc);
}

// Referenced and modified emulation on a managed page of the kernel pmap,
// entered unreferenced: each step is one access (or one clearing call)
// with the fault it must take and its outcome.
KTEST(pmap, referenced_and_modified_emulation) {
    borrowed_memory borrowed;
    KT_ASSERT_TRUE(borrowed.ready);
    system_protection sp;
    enum class op { read, write, clear_reference, clear_modify };
    struct step {
        op what;
        int rv;
        u_int status;  // the one abort expected, 0 for none
    };
    struct Case {
        const char* what;
        int prot;
        step steps[5];
        int nsteps;
        bool referenced, modified;  // at the end
    };
    static const Case kCases[] = {
        {"read-only: first read fixed up, writes refused", VM_PROT_READ,
         {{op::read, 0, kTranslationPage},
          {op::read, 0, 0},
          {op::write, EFAULT, kPermissionPage},
          {op::write, EFAULT, kPermissionPage}},
         4, true, false},
        {"writable: read, then the first write fixed up", kRW,
         {{op::read, 0, kTranslationPage}, {op::write, 0, kPermissionPage}, {op::write, 0, 0}, {op::read, 0, 0}},
         4, true, true},
        {"writable: a first write makes it writable at once", kRW,
         {{op::write, 0, kTranslationPage}, {op::read, 0, 0}, {op::write, 0, 0}},
         3, true, true},
        {"cleared reference: dormant again", kRW,
         {{op::read, 0, kTranslationPage}, {op::clear_reference, 0, 0}, {op::read, 0, kTranslationPage}},
         3, true, false},
        {"cleared modify: write-protected again", kRW,
         {{op::write, 0, kTranslationPage},
          {op::clear_modify, 0, 0},
          {op::read, 0, 0},
          {op::write, 0, kPermissionPage}},
         4, true, true},
        {"read-only, dormant: a refused write references nothing", VM_PROT_READ,
         {{op::read, 0, kTranslationPage}, {op::clear_reference, 0, 0}, {op::write, EFAULT, kTranslationPage}},
         3, false, false},
    };
    managed_pages f;
    const vaddr_t va = page_va(0);
    int n = 0;
    for (const Case& c : kCases) {
        const int pg = n++ % kManaged;
        fill_page(va, mem.managed[pg], 0x100u * (u_int)n);
        struct pmap_page_info* md = managed_pages::md(pg);
        KT_ASSERT_TRUE(md != nullptr);
        md->ppi_attrs &= ~(PVF_REF | PVF_MOD);
        KT_ASSERT_EQ(pmap_enter(pmap_kernel(), va, mem.managed[pg], c.prot, 0), 0);
        pmap_update(pmap_kernel());
        KT_EXPECT_FALSE(referenced(md));
        KT_EXPECT_FALSE(modified(md));
        // The word at offset 0x40 holds seed + 0x10 until a write succeeds.
        uint32_t expected = 0x100u * (u_int)n + 0x10;
        for (int s = 0; s < c.nsteps; s++) {
            const step& st = c.steps[s];
            const vaddr_t at = va + 0x40;
            if (st.what == op::clear_reference) {
                KT_EXPECT_TRUE(pmap_clear_reference(md));
            } else if (st.what == op::clear_modify) {
                KT_EXPECT_TRUE(pmap_clear_modify(md));
                KT_EXPECT_FALSE(modified(md));
            } else if (st.what == op::read) {
                uint32_t out = 0;
                const access a = read_word(at, &out);
                expect_access(c.what, a, st.rv, st.status, at);
                if (a.rv == 0) KT_EXPECT_EQ(out, expected);
            } else {
                const uint32_t value = 0xc0de0000u + (u_int)(n * 16 + s);
                const access a = write_word(at, value);
                expect_access(c.what, a, st.rv, st.status, at);
                if (a.rv == 0) expected = value;
            }
        }
        KT_EXPECT_EQ(referenced(md), c.referenced);
        KT_EXPECT_EQ(modified(md), c.modified);
        pmap_remove(pmap_kernel(), va, va + PAGE_SIZE);
        pmap_update(pmap_kernel());
        KT_EXPECT_TRUE(md->ppi_pvlist == nullptr);
        uint32_t out = 0;
        expect_access("after removal", read_word(va + PAGE_SIZE - 4, &out), EFAULT, kTranslationPage,
                      va + PAGE_SIZE - 4);
        // What reached memory is what the successful writes left there.
        pmap_kenter_pa(va, mem.managed[pg], VM_PROT_READ, 0);
        KT_EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(va + 0x40), expected);
        pmap_kremove(va, PAGE_SIZE);
    }
}

// Write-protecting a range: every page of it refuses writes from then on
// and still reads what it held.  Short ranges flush page by page, longer
// ones flush the whole TLB.
KTEST(pmap, protect_makes_a_range_read_only) {
    borrowed_memory borrowed;
    KT_ASSERT_TRUE(borrowed.ready);
    system_protection sp;
    static const int kSizes[] = {1, 5};
    managed_pages f;
    for (int npages : kSizes) {
        for (int i = 0; i < npages; i++) {
            KT_ASSERT_EQ(pmap_enter(pmap_kernel(), page_va(i), mem.managed[i], kRW, kRW), 0);
        }
        pmap_update(pmap_kernel());
        for (int i = 0; i < npages; i++)
            expect_access("writable before", write_word(page_va(i) + 4 * (u_int)i, 0x9000u + (u_int)i), 0, 0, 0);
        pmap_protect(pmap_kernel(), page_va(0), page_va(npages), VM_PROT_READ);
        pmap_update(pmap_kernel());
        for (int i = 0; i < npages; i++) {
            const vaddr_t at = page_va(i) + 4 * (u_int)i;
            expect_access("protected, written", write_word(at, 1), EFAULT, kPermissionPage, at);
            uint32_t out = 0;
            expect_access("protected, read", read_word(at, &out), 0, 0, at);
            KT_EXPECT_EQ(out, 0x9000u + (u_int)i);
            KT_EXPECT_TRUE(modified(managed_pages::md(i)));
        }
        pmap_remove(pmap_kernel(), page_va(0), page_va(npages));
        pmap_update(pmap_kernel());
    }
}

// Write-protecting also covers mappings that may be written but have not
// been yet: one dormant, one referenced but still read-only in its entry.
// A write to either must be refused afterwards, not emulated as the first
// write of a writable mapping.
KTEST(pmap, protect_covers_mappings_not_written_yet) {
    borrowed_memory borrowed;
    KT_ASSERT_TRUE(borrowed.ready);
    system_protection sp;
    struct Case {
        const char* what;
        u_int access;       // the access pmap_enter is told of
        u_int write_fault;  // status of the refused write
    };
    static const Case kCases[] = {
        {"dormant", 0, kTranslationPage},
        {"read, not written", VM_PROT_READ, kPermissionPage},
        {"written", kRW, kPermissionPage},
    };
    managed_pages f;
    int i = 0;
    for (const Case& c : kCases) {
        fill_page(page_va(i), mem.managed[i], 0x7700u * (u_int)(i + 1));
        KT_ASSERT_EQ(pmap_enter(pmap_kernel(), page_va(i), mem.managed[i], kRW, c.access), 0);
        i++;
    }
    pmap_update(pmap_kernel());
    pmap_protect(pmap_kernel(), page_va(0), page_va(i), VM_PROT_READ);
    pmap_update(pmap_kernel());
    i = 0;
    for (const Case& c : kCases) {
        const vaddr_t at = page_va(i) + 0x20;
        expect_access(c.what, write_word(at, 0xdead), EFAULT, c.write_fault, at);
        uint32_t out = 0;
        const access a = read_word(at, &out);
        KT_EXPECT_EQ(a.rv, 0);
        KT_EXPECT_EQ(out, 0x7700u * (u_int)(i + 1) + 8);
        KT_EXPECT_EQ(modified(managed_pages::md(i)), c.access == (u_int)kRW);
        i++;
    }
}

// Removing a range: every page of it faults afterwards, dormant ones
// included (no pv entry is left for the fault fix-up to revive), its
// pages lose their mappings, and the pages on either side keep theirs.
// Two valid pages stay within the per-page flush list; four go beyond it,
// so the TLB is flushed whole, by the update.
KTEST(pmap, remove_unmaps_the_whole_range) {
    borrowed_memory borrowed;
    KT_ASSERT_TRUE(borrowed.ready);
    system_protection sp;
    static const int kSizes[] = {2, 5};
    // Pages 1 and 3 are entered dormant; 1 is then read, 3 never touched.
    auto dormant = [](int i) { return i == 1 || i == 3; };
    managed_pages f;
    struct pmap* kpm = pmap_kernel();
    for (int npages : kSizes) {
        const int last = npages + 1;  // pages 1..npages are removed, 0 and last stay
        const int32_t resident = kpm->pm_stats.resident_count;
        for (int i = 0; i <= last; i++) {
            // A page referenced before would be entered valid.
            managed_pages::md(i)->ppi_attrs &= ~(PVF_REF | PVF_MOD);
            KT_ASSERT_EQ(pmap_enter(kpm, page_va(i), mem.managed[i], kRW, dormant(i) ? 0 : kRW), 0);
        }
        pmap_update(kpm);
        KT_EXPECT_EQ(kpm->pm_stats.resident_count, resident + last + 1);
        uint32_t out;
        for (int i = 0; i <= last; i++)
            if (!dormant(i)) expect_access("valid before", read_word(page_va(i), &out), 0, 0, 0);
        expect_access("dormant before", read_word(page_va(1), &out), 0, kTranslationPage, page_va(1));

        pmap_remove(kpm, page_va(1), page_va(last));
        pmap_update(kpm);
        for (int i = 1; i < last; i++) {
            const vaddr_t at = page_va(i) + 0x10;
            expect_access("removed", read_word(at, &out), EFAULT, kTranslationPage, at);
            KT_EXPECT_FALSE(pmap_extract(kpm, page_va(i), nullptr));
            KT_EXPECT_TRUE(managed_pages::md(i)->ppi_pvlist == nullptr);
        }
        KT_EXPECT_EQ(kpm->pm_stats.resident_count, resident + 2);
        expect_access("below the range", read_word(page_va(0), &out), 0, 0, 0);
        // A dormant page takes its one fault on the write; a valid one none.
        expect_access("above the range", write_word(page_va(last), 3), 0, dormant(last) ? kTranslationPage : 0,
                      page_va(last));
        pmap_remove(kpm, page_va(0), page_va(last + 1));
        pmap_update(kpm);
        KT_EXPECT_EQ(kpm->pm_stats.resident_count, resident);
    }
}

// A compare-and-swap whose store takes a modified-emulation abort (a
// kernel page entered writable, not written yet) while an interrupt
// handler changes the word: the abort handler runs with interrupts on.
// With "lock_cas_abort_irq=1" the emulator raises host-bridge source
// kSource on entry to the data-abort vector (--irq-at
// data_abort_entry:7); the pulse is taken as soon as the handler enables
// interrupts, and the handler adds 1 to the word through a second,
// writable entry of the page.  The compare-and-swap must start over and
// see the 1: it fails (returning 1) and a loop over it retries, so no
// update is lost.  Without the boot argument nothing is injected.
namespace {

constexpr int kSource = 7;
constexpr uint32_t kBit = 1u << kSource;
constexpr vaddr_t kWordOffset = 0x40;

volatile uint32_t* alias_word;  // the word, through the writable entry
volatile bool armed;
volatile int calls;
volatile register_t interrupted_pc;

int change_word(void* arg) {
    if (armed) {
        armed = false;
        interrupted_pc = static_cast<struct trapframe*>(arg)->tf_pc;
        calls = calls + 1;
        *alias_word = *alias_word + 1;
    }
    return 1;
}

bool injected() {
    int n = 0;
    return get_bootconf_option(boot_args, "lock_cas_abort_irq", BOOTOPT_TYPE_INT, &n) && n != 0;
}

inline void cpsr_write_c(uint32_t v) { __asm volatile("msr cpsr_c, %0" ::"r"(v) : "memory", "cc"); }

}  // namespace

KTEST(lock_cas_abort, store_fault_with_interrupt_restarts) {
    borrowed_memory borrowed;
    KT_ASSERT_TRUE(borrowed.ready);
    system_protection sp;
    managed_pages f;
    const bool inject = injected();
    enum class op { cas, add };
    static const struct {
        const char* what;
        op how;
        uint32_t result, word;            // nothing injected
        uint32_t result_irq, word_irq;    // with the handler's +1
    } kCases[] = {
        {"cas 0 -> 100", op::cas, 0, 100, 1, 1},
        {"add 100", op::add, 100, 100, 101, 101},
    };
    const vaddr_t va = page_va(0), alias = page_va(1);
    const register_t start = (register_t)(uintptr_t)_lock_cas;
    const register_t end = (register_t)(uintptr_t)_lock_cas_end;
    int n = 0;
    for (const auto& c : kCases) {
        const int pg = n++;
        const paddr_t pa = mem.managed[pg];
        fill_page(va, pa, 0u - kWordOffset / 4);  // the word reads 0
        struct pmap_page_info* md = managed_pages::md(pg);
        KT_ASSERT_TRUE(md != nullptr);
        // Valid and read-only in its entry, writable in its pv entry: the
        // first store faults and is fixed up.
        KT_ASSERT_EQ(pmap_enter(pmap_kernel(), va, pa, kRW, VM_PROT_READ), 0);
        pmap_kenter_pa(alias, pa, kRW, 0);
        pmap_update(pmap_kernel());
        volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>(va + kWordOffset);
        alias_word = reinterpret_cast<volatile uint32_t*>(alias + kWordOffset);
        KT_ASSERT_EQ(*word, 0u);
        const uint64_t perm_before = curcpu()->ci_abt_evs[kPermissionPage].ev_count;

        const uint32_t cpsr = cpsr_get();
        cpsr_write_c(cpsr | 0x80);
        const int s = _splraise(SPL_HIGH);
        void* cookie = footbridge_intr_claim(kSource, SPL_SCHED, "lock_cas_abort", change_word, nullptr);
        // Only the arrival during the compare-and-swap counts.
        (void)*reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + DC21285_IRQ_STATUS);
        footbridge_ipending = footbridge_ipending & ~kBit;
        calls = 0;
        interrupted_pc = 0;
        armed = true;
        splx(SPL_VM);  // below the handler's level
        cpsr_write_c(cpsr & ~0x80u);
        const uint32_t r = c.how == op::cas ? atomic_cas_32(word, 0, 100) : atomic_add_32_nv(word, 100);
        cpsr_write_c(cpsr | 0x80);
        armed = false;
        (void)_splraise(SPL_HIGH);
        if (cookie != nullptr) footbridge_intr_disestablish(cookie);
        footbridge_ipending = footbridge_ipending & ~kBit;
        splx(s);
        cpsr_write_c(cpsr);

        printf("# %s%s\n", c.what, inject ? ", interrupted in the abort" : "");
        KT_ASSERT_NE(cookie, nullptr);
        KT_EXPECT_EQ(curcpu()->ci_abt_evs[kPermissionPage].ev_count - perm_before, (uint64_t)1);
        KT_EXPECT_TRUE(modified(md));
        if (inject) {
            KT_EXPECT_EQ((int)calls, 1);
            // Taken in the abort handler, not in the sequence itself.
            KT_EXPECT_TRUE(interrupted_pc < start || interrupted_pc >= end);
            KT_EXPECT_EQ(r, c.result_irq);
            KT_EXPECT_EQ(*word, c.word_irq);
        } else {
            KT_EXPECT_EQ((int)calls, 0);
            KT_EXPECT_EQ(r, c.result);
            KT_EXPECT_EQ(*word, c.word);
        }
        pmap_kremove(alias, PAGE_SIZE);
        pmap_remove(pmap_kernel(), va, va + PAGE_SIZE);
        pmap_update(pmap_kernel());
    }
}

// Activating an address space whose domain differs from the kernel's moves
// the vector page's first-level slot into that domain: between the slot's
// store and the domain register's write the vectors are out of reach, and
// an exception taken there would fault on its own vector fetch for ever.
// The test pmap shares the kernel's first-level table with a domain of its
// own.  With "pmap_activate_irq=1" the runner boots once per instruction
// of pmap_activate (run_ktest.py --irq-each), the emulator raising
// host-bridge source kSource there: a pulse inside the window must wait
// until the switch is over, and the boot must get through.
namespace {

constexpr int kTestDomain = 15;
volatile int activate_irqs;

int count_irq(void*) {
    activate_irqs = activate_irqs + 1;
    return 1;
}

// The vector slot, the domain register, the running process's address
// space and the CPU's record of address spaces as they were before the
// test, put back with IRQ and FIQ off.
struct activation_undo {
    pd_entry_t* const slot;
    const pd_entry_t saved_slot = *slot;
    struct cpu_info* const ci = curcpu();
    struct proc* const proc = ci->ci_curlwp->l_proc;
    struct vmspace* const space = proc->p_vmspace;
    struct lwp* const lastlwp = ci->ci_lastlwp;
    struct pmap* const lastuser = ci->ci_pmap_lastuser;
    struct pmap* const cur = ci->ci_pmap_cur;
    const bool kernel_activated = pmap_kernel()->pm_activated;
    const uint32_t kernel_cstate = pmap_kernel()->pm_cstate.cs_all;

    explicit activation_undo(pd_entry_t* s) : slot(s) {}
    ~activation_undo() {
        const u_int psr = SetCPSR(I32_bit | F32_bit, I32_bit | F32_bit);
        *slot = saved_slot;
        cpu_dcache_wb_range((vaddr_t)slot, sizeof *slot);
        cpu_tlb_flushID();
        cpu_domains(pmap_domain_value(pmap_kernel()));
        proc->p_vmspace = space;
        ci->ci_lastlwp = lastlwp;
        ci->ci_pmap_lastuser = lastuser;
        ci->ci_pmap_cur = cur;
        pmap_kernel()->pm_activated = kernel_activated;
        pmap_kernel()->pm_cstate.cs_all = kernel_cstate;
        SetCPSR(I32_bit | F32_bit, psr & (I32_bit | F32_bit));
    }
};

}  // namespace

KTEST(pmap_activate, vector_slot_switch_is_not_interrupted) {
    int n = 0;
    const bool inject = get_bootconf_option(boot_args, "pmap_activate_irq", BOOTOPT_TYPE_INT, &n) && n != 0;
    KT_ASSERT_TRUE(curlwp != nullptr);
    struct pmap* const kpm = pmap_kernel();
    pd_entry_t* const slot = &kpm->pm_l1->l1t_va[L1_IDX(vector_page)];
    KT_ASSERT_EQ(*slot & L1_TYPE_MASK, (pd_entry_t)L1_TYPE_C);
    KT_ASSERT_EQ(*slot & L1_C_DOM_MASK, (pd_entry_t)L1_C_DOM(0));
    static struct pmap tpm;
    tpm = pmap{};
    tpm.pm_l1 = kpm->pm_l1;
    tpm.pm_domain = kTestDomain;
    tpm.pm_pl1vec = slot;
    tpm.pm_l1vec = (*slot & ~(pd_entry_t)L1_C_DOM_MASK) | L1_C_DOM(kTestDomain);

    activation_undo undo(slot);
    const uint32_t cpsr = cpsr_get();
    cpsr_write_c(cpsr | 0x80);
    const int s = _splraise(SPL_HIGH);
    void* cookie = footbridge_intr_claim(kSource, SPL_SCHED, "pmap_activate", count_irq, nullptr);
    (void)*reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + DC21285_IRQ_STATUS);
    footbridge_ipending = footbridge_ipending & ~kBit;
    activate_irqs = 0;
    // No previous lwp: the switch is not skipped as a return to the same
    // address space.
    undo.ci->ci_lastlwp = nullptr;
    static struct vmspace tvm;
    tvm.vm_map.pmap = &tpm;
    curlwp->l_proc->p_vmspace = &tvm;
    splx(SPL_VM);  // below the handler's level
    cpsr_write_c(cpsr & ~0x80u);
    pmap_activate(curlwp);
    cpsr_write_c(cpsr | 0x80);
    const int irqs = activate_irqs;
    const pd_entry_t slot_now = *slot;
    (void)_splraise(SPL_HIGH);
    if (cookie != nullptr) footbridge_intr_disestablish(cookie);
    footbridge_ipending = footbridge_ipending & ~kBit;
    splx(s);
    cpsr_write_c(cpsr);

    KT_ASSERT_NE(cookie, nullptr);
    KT_EXPECT_EQ(slot_now, tpm.pm_l1vec);
    KT_EXPECT_TRUE(tpm.pm_activated);
    KT_EXPECT_EQ(undo.ci->ci_pmap_cur, &tpm);
    KT_EXPECT_EQ(undo.ci->ci_pmap_lastuser, &tpm);
    KT_EXPECT_EQ(block_userspace_access, 0);
    // Each boot pulses one instruction, which this path may not run.
    if (inject)
        printf("# %d interrupt(s) during the activation\n", irqs);
    else
        KT_EXPECT_EQ(irqs, 0);
}
