// For board tests that need memory user mode can reach: user_window makes
// the translation covering a kernel buffer user read/write for its
// lifetime, and puts it back afterwards.  The AP bits of the L1 section
// (or of the small page, when the kernel maps it through an L2 table) are
// changed; the kernel keeps its own access, so the buffer is used through
// its kernel address on both sides and no cache alias arises.
#pragma once

#include <stdint.h>

#include <machine/cpu.h>
#include <machine/param.h>
#include <machine/pmap.h>

namespace ktest_user {

inline uint32_t read_ttb() {
    uint32_t v;
    __asm volatile("mrc p15, 0, %0, c2, c0, 0" : "=r"(v));
    return v;
}

inline void descriptor_written(volatile uint32_t* d) {
    // Clean the line (the table walk reads memory), drain the write
    // buffer, then forget every translation.
    __asm volatile(
        "mcr p15, 0, %0, c7, c10, 1\n\t"
        "mcr p15, 0, %0, c7, c10, 4\n\t"
        "mcr p15, 0, %0, c8, c7, 0" ::"r"(d)
        : "memory");
}

// The kernel's tables lie in RAM, which the kernel maps at KERNEL_BASE +
// physical address (RAM starts at 0 on this board).
template <typename T>
T* phys_to_kva(uint32_t pa) {
    return reinterpret_cast<T*>(KERNEL_BASE + pa);
}

// The first-level table in use, through its kernel address: a process's
// own table need not lie where KERNEL_BASE + its physical address points.
inline volatile uint32_t* current_l1() {
    const uint32_t ttb = read_ttb() & ~0x3fffu;
    const struct pmap* pm = curcpu()->ci_pmap_cur;
    if (pm != nullptr && pm->pm_l1 != nullptr && pm->pm_l1->l1t_pa == ttb) return pm->pm_l1->l1t_va;
    return phys_to_kva<volatile uint32_t>(ttb);
}

class user_window {
public:
    // read_only: user mode may read and execute but not write (AP 10).
    explicit user_window(const void* va, bool read_only = false) {
        const uint32_t a = reinterpret_cast<uint32_t>(va);
        volatile uint32_t* l1 = current_l1();
        volatile uint32_t* d = &l1[a >> 20];
        uint32_t set;
        const uint32_t ap = read_only ? 2u : 3u;
        uint32_t clear = 0;
        if ((*d & 3) == 2) {            // section: AP in bits 11:10
            set = ap << 10;
            clear = 3u << 10;
        } else if ((*d & 3) == 1) {     // coarse table of 256 entries
            volatile uint32_t* l2 = phys_to_kva<volatile uint32_t>(*d & ~0x3ffu);
            d = &l2[(a >> 12) & 0xff];
            if ((*d & 3) == 0) return;
            set = (ap * 0x55u) << 4;    // AP0-AP3 of a large or small page
            clear = 0xffu << 4;
        } else {
            return;
        }
        slot_ = d;
        saved_ = *d;
        *d = (saved_ & ~clear) | set;
        descriptor_written(d);
    }
    ~user_window() {
        if (slot_ == nullptr) return;
        *slot_ = saved_;
        descriptor_written(slot_);
    }
    bool ok() const { return slot_ != nullptr; }

private:
    volatile uint32_t* slot_ = nullptr;
    uint32_t saved_ = 0;
};

}  // namespace ktest_user
