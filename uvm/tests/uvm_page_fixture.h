// What the host tests over the page layer share: the VM state and the
// physical segments cleared, the host pmap in place, and an ordinary
// time-sharing thread current; all put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <machine/cpu.h>

#include "sys/lwp.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_page.h"

struct uvm_page_fixture : ::testing::Test {
    struct lwp* saved_lwp = curlwp;
    struct lwp me{};
    vaddr_t kvm_start = 0, kvm_end = 0;

    void SetUp() override {
        host::uvm_reset();
        host::uvm_pmap_standin(true);
        uvm = {};
        uvmexp = {};
        memset(vm_physmem, 0, sizeof vm_physmem);
        vm_nphysseg = 0;
        virtual_space_start = virtual_space_end = 0;
        uvm_maxkaddr = 0;
        me.l_priority = 10;
        me.l_inheritedprio = -1;
        curcpu()->ci_curlwp = &me;
        uvm_setpagesize();
    }
    void TearDown() override {
        curcpu()->ci_curlwp = saved_lwp;
        curcpu()->ci_data.cpu_uvm = nullptr;
        vm_nphysseg = 0;
        host::uvm_reset();
        host::uvm_pmap_standin(false);
    }
};
