// Board tests of transfers to and from user memory: the current process
// with a test address space lent to it, whose pages are looked at through
// the user pmap's translations from a kernel window of the test's own.
#pragma once

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_map.h"

namespace lent {

constexpr vaddr_t kLo = 0x10000000, kHi = 0x30000000;
constexpr vaddr_t kUser = 0x10000000;  // the user buffer's pages
constexpr int kUserPages = 4;

// A new address space enters its vector page into the running L1 table
// in its own domain: the kernel's slot goes back at once.
struct vector_slot_keeper {
    pd_entry_t* slot = pmap_kernel()->pm_pl1vec;
    pd_entry_t saved = slot != nullptr ? *slot : 0;
    void put_back() const {
        if (slot == nullptr) return;
        *slot = saved;
        cpu_dcache_wb_range((vaddr_t)slot, sizeof *slot);
        cpu_tlb_flushID();
    }
};

// The current process with a test address space lent: kUserPages of
// anonymous memory at kUser, faulted in.  Without lend, the space is only
// made (for code that reaches it through a transfer description).
class lent_space {
public:
    explicit lent_space(bool lend = true) {
        const u_int psr = SetCPSR(I32_bit | F32_bit, I32_bit | F32_bit);
        vector_slot_keeper keeper;
        vm_ = uvmspace_alloc(kLo, kHi, false);
        keeper.put_back();
        SetCPSR(I32_bit | F32_bit, psr & (I32_bit | F32_bit));
        vaddr_t va = kUser;
        int e = uvm_map(&vm_->vm_map, &va, kUserPages * PAGE_SIZE, nullptr, 0, 0,
                      UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                  UMF_FIXED | UMF_COPYONW));
        ok_ = e == 0;
        for (int i = 0; ok_ && i < kUserPages; i++) {
            e = uvm_fault_internal(&vm_->vm_map, kUser + i * PAGE_SIZE, VM_PROT_WRITE, 0);
            ok_ = e == 0;
        }
        window_ = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_VAONLY | UVM_KMF_WAITVA);
        ok_ = ok_ && window_ != 0;
        if (!lend) return;
        p_ = curlwp->l_proc;
        saved_vm_ = p_->p_vmspace;
        p_->p_vmspace = vm_;
    }
    ~lent_space() {
        if (p_ != nullptr) p_->p_vmspace = saved_vm_;
        if (window_ != 0) uvm_km_free(kernel_map, window_, PAGE_SIZE, UVM_KMF_VAONLY);
        uvmspace_free(vm_);
    }
    bool ok() const { return ok_; }
    struct vmspace* vm() const { return vm_; }

    // Copies len bytes to (write) or from the user address uva, through
    // the user pmap's translation of each page.
    bool user_bytes(vaddr_t uva, void* kbuf, size_t len, bool write) {
        auto* k = static_cast<uint8_t*>(kbuf);
        while (len > 0) {
            const vaddr_t off = uva & PAGE_MASK;
            const size_t n = len < PAGE_SIZE - off ? len : PAGE_SIZE - off;
            paddr_t pa = 0;
            if (!pmap_extract(vm_->vm_map.pmap, uva - off, &pa)) return false;
            pmap_kenter_pa(window_, pa, VM_PROT_READ | VM_PROT_WRITE, 0);
            pmap_update(pmap_kernel());
            auto* w = reinterpret_cast<uint8_t*>(window_ + off);
            if (write) libkern::memcpy(w, k, n);
            else libkern::memcpy(k, w, n);
            pmap_kremove(window_, PAGE_SIZE);
            pmap_update(pmap_kernel());
            uva += n;
            k += n;
            len -= n;
        }
        return true;
    }

private:
    struct vmspace* vm_ = nullptr;
    struct vmspace* saved_vm_ = nullptr;
    struct proc* p_ = nullptr;
    vaddr_t window_ = 0;
    bool ok_ = false;
};

}  // namespace lent
