// Exception entry and the data-abort path, in-kernel: real faults taken
// through the vector page, recovered through pcb_onfault.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/pcb.h>
#include <machine/pmap.h>

#include "arch/arm/tests/exception_test_env.h"
#include "arch/cats/bootinfo.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/systm.h"

extern paddr_t physical_start;

namespace {


// The abort the handler saw, recorded on the way through.
struct seen_abort {
    u_int fsr;
    u_int far;
    register_t pc;
    int count;
};
seen_abort seen;

void recording_data_abort(struct trapframe* tf) {
    seen.fsr = cpu_faultstatus();
    seen.far = cpu_faultaddress();
    seen.pc = tf->tf_pc;
    seen.count++;
    data_abort_handler(tf);
}

// The active L1 table: the kernel pmap's once it is in use, else the
// loader's.
pd_entry_t* active_l1() {
    struct pmap* kpm = pmap_kernel();
    if (kpm->pm_l1 != NULL && kpm->pm_l1->l1t_va != NULL) return kpm->pm_l1->l1t_va;
    return (pd_entry_t*)(uintptr_t)ebsabootinfo.bi_l1pt;
}

void set_l1(u_int mib, pd_entry_t e) {
    pd_entry_t* l1 = active_l1();
    l1[mib] = e;
    sa1_cache_cleanD_rng((vaddr_t)&l1[mib], sizeof e);
    armv4_tlb_flushID();
}

alignas(1024) uint32_t probe_l2[256];
alignas(4096) uint32_t probe_page[1024];

paddr_t kvtophys(const void* p) { return (vaddr_t)p - KERNEL_BASE + physical_start; }

void** onfault_slot() { return &lwp_getpcb(curlwp)->pcb_onfault; }

}  // namespace

KTEST(exception, data_abort_resumes_at_onfault) {
    exception_test_env_ready();
    // MiB 1: a section nobody may write; MiB 2: a coarse table with an
    // invalid entry and a no-access page (AP 00).  MiB 0x400 stays unmapped.
    const pd_entry_t saved1 = active_l1()[1], saved2 = active_l1()[2];
    libkern::memset(probe_l2, 0, sizeof probe_l2);
    probe_l2[1] = (uint32_t)kvtophys(probe_page) | 0x2;
    sa1_cache_cleanD_rng((vaddr_t)probe_l2, sizeof probe_l2);
    set_l1(1, (physical_start & 0xfff00000u) | 0x12);
    set_l1(2, ((uint32_t)kvtophys(probe_l2) & 0xfffffc00u) | 0x11);

    struct Case {
        const char* what;
        uint32_t va;
        bool store;
        u_int fsr;  // status bits
    };
    static const Case kCases[] = {
        {"unmapped section", 0x40000010u, false, 5},
        {"unmapped section, store", 0x40000010u, true, 5},
        {"invalid page entry", 0x00200040u, false, 7},
        {"read-only section written", 0x00100080u, true, 13},
        {"read-only page written", 0x00201004u, true, 15},
    };
    void (*saved_handler)(struct trapframe*) = data_abort_handler_address;
    data_abort_handler_address = recording_data_abort;
    for (const Case& c : kCases) {
        seen = {};
        const uint64_t counted = curcpu()->ci_abt_evs[c.fsr].ev_count;
        uint32_t out = 0x5a5a5a5a;
        const int rv = c.store ? exc_test_probe_store((uint32_t*)(uintptr_t)c.va, 1, onfault_slot())
                               : exc_test_probe_load((const uint32_t*)(uintptr_t)c.va, &out, onfault_slot());
        KT_EXPECT_EQ(rv, EFAULT);
        KT_EXPECT_EQ(seen.count, 1);
        KT_EXPECT_EQ(seen.fsr & 0xfu, c.fsr);
        KT_EXPECT_EQ(seen.far, c.va);
        KT_EXPECT_EQ(curcpu()->ci_abt_evs[c.fsr].ev_count, counted + 1);
        KT_EXPECT_EQ(out, 0x5a5a5a5au);  // the load never completed
        KT_EXPECT_TRUE(*onfault_slot() == nullptr);
        if (rv != EFAULT) printf("# case: %s\n", c.what);
    }
    data_abort_handler_address = saved_handler;
    set_l1(1, saved1);
    set_l1(2, saved2);

    // With the mapping back the same probe succeeds and reads the value.
    probe_page[3] = 0xc0ffee;
    uint32_t out = 0;
    KT_EXPECT_EQ(exc_test_probe_load(&probe_page[3], &out, onfault_slot()), 0);
    KT_EXPECT_EQ(out, 0xc0ffeeu);
}

KTEST(exception, cpsr_helpers) {
    // The condition flags change under any C code: compare the rest.
    constexpr u_int kNoFlags = 0x0fffffffu;
    const u_int before = GetCPSR();
    KT_EXPECT_EQ(before & PSR_MODE, (u_int)PSR_SVC32_MODE);
    // Flip the FIQ bit both ways: the old value comes back each time and
    // nothing else moves.
    KT_EXPECT_EQ(SetCPSR(F32_bit, F32_bit ^ (before & F32_bit)) & kNoFlags, before & kNoFlags);
    KT_EXPECT_EQ(GetCPSR() & kNoFlags, (before ^ F32_bit) & kNoFlags);
    KT_EXPECT_EQ(SetCPSR(F32_bit, before & F32_bit) & kNoFlags, (before ^ F32_bit) & kNoFlags);
    KT_EXPECT_EQ(GetCPSR() & kNoFlags, before & kNoFlags);
    // bic then eor: a bit both cleared and toggled ends up set.
    SetCPSR(I32_bit, I32_bit);
    KT_EXPECT_EQ(GetCPSR() & I32_bit, (u_int)I32_bit);
    SetCPSR(I32_bit, before & I32_bit);
    KT_EXPECT_EQ(GetCPSR() & kNoFlags, before & kNoFlags);
}

KTEST(exception, badaddr_read_probes) {
    exception_test_env_ready();
    static uint32_t word = 0x11223344;
    uint32_t v4 = 0;
    uint16_t v2 = 0;
    uint8_t v1 = 0;
    KT_EXPECT_EQ(badaddr_read(&word, 4, &v4), 0);
    KT_EXPECT_EQ(v4, 0x11223344u);
    KT_EXPECT_EQ(badaddr_read(&word, 2, &v2), 0);
    KT_EXPECT_EQ(v2, 0x3344);
    KT_EXPECT_EQ(badaddr_read((char*)&word + 3, 1, &v1), 0);
    KT_EXPECT_EQ(v1, 0x11);
    KT_EXPECT_EQ(badaddr_read(&word, 4, nullptr), 0);
    // A fault is reported and leaves the destination alone.
    v4 = 7;
    KT_EXPECT_NE(badaddr_read((void*)0x40000000, 4, &v4), 0);
    KT_EXPECT_EQ(v4, 7u);
    KT_EXPECT_TRUE(*onfault_slot() == nullptr);
}

KTEST(exception, data_abort_access_type) {
    constexpr int R = 1, W = 2;  // VM_PROT_READ, VM_PROT_WRITE
    struct Case {
        const char* what;
        u_int insn;
        int access;  // for a translation fault
    };
    static const Case kCases[] = {
        {"str", 0xe5821000u, W},   {"strb", 0xe5c21003u, W},  {"strh", 0xe1c210b0u, W},
        {"stmia", 0xe882000au, W}, {"stc", 0xed821500u, W},   {"strex", 0xe1821f93u, W},
        {"strt", 0xe4a21000u, W},  {"swp", 0xe1021093u, R | W}, {"swpb", 0xe1421093u, R | W},
        {"ldr", 0xe5921000u, R},   {"ldrb", 0xe5d21000u, R},  {"ldrh", 0xe1d210b0u, R},
        {"ldrsb", 0xe1d210d0u, R}, {"ldmia", 0xe892000au, R}, {"ldc", 0xed921500u, R},
        {"ldrex", 0xe1921f9fu, R}, {"ldrt", 0xe4b21000u, R},
    };
    for (const Case& c : kCases) {
        const int got = data_abort_access_type(7, c.insn);
        if (got != c.access) printf("# %s\n", c.what);
        KT_EXPECT_EQ(got, c.access);
        // A permission fault is a write whatever the instruction.
        KT_EXPECT_EQ(data_abort_access_type(13, c.insn), W);
        KT_EXPECT_EQ(data_abort_access_type(15, c.insn), W);
    }
}
