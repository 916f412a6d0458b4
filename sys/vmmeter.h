// The records the vm sysctl tree hands to user programs: the memory
// totals ("vm.vmmeter"), the load averages ("vm.loadavg") and the
// machine-independent counter record ("vm.uvmexp2").  Their layouts are
// user ABI: fixed-width fields, filled one by one (uvm/uvm_meter.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct vm_totals {
    int16_t runnable;   // created, runnable or on a processor
    int16_t disk_wait;  // asleep or stopped, not interruptibly
    int16_t page_wait;  // always 0
    int16_t sleeping;   // asleep or stopped interruptibly, recently
    int16_t reserved;
    uint16_t pad;
    int32_t total_vm;   // pages: managed - free + swap slots in use
    int32_t active_vm;  // pages: active + swap slots in use
    int32_t total_rm;   // pages: managed - free
    int32_t active_rm;  // pages: active
    int32_t shared_vm;
    int32_t active_shared_vm;
    int32_t shared_rm;
    int32_t active_shared_rm;
    int32_t free_pages;
};
static_assert(sizeof(struct vm_totals) == 48);
static_assert(offsetof(struct vm_totals, disk_wait) == 2);
static_assert(offsetof(struct vm_totals, sleeping) == 6);
static_assert(offsetof(struct vm_totals, total_vm) == 12);
static_assert(offsetof(struct vm_totals, active_rm) == 24);
static_assert(offsetof(struct vm_totals, free_pages) == 44);

// Three 11-bit fixed-point averages (1, 5, 15 minutes) and their scale.
struct vm_loadavg_record {
    uint32_t ldavg[3];
    int32_t fscale;
};
static_assert(sizeof(struct vm_loadavg_record) == 16);

// 77 signed 64-bit counters, in this order.
struct uvmexp_record {
    int64_t pagesize;
    int64_t pagemask;
    int64_t pageshift;
    int64_t npages;
    int64_t free;
    int64_t active;
    int64_t inactive;
    int64_t paging;
    int64_t wired;
    int64_t zeroed_free;
    int64_t reserve_daemon;
    int64_t reserve_kernel;
    int64_t freemin;
    int64_t free_target;
    int64_t unused_inactive_target;
    int64_t wired_max;
    int64_t nswapdev;
    int64_t swpages;
    int64_t swpginuse;
    int64_t swpgonly;
    int64_t nswget;
    int64_t unused_1;
    int64_t cpu_hits;
    int64_t cpu_misses;
    int64_t faults;
    int64_t traps;
    int64_t intrs;
    int64_t swtch;
    int64_t softs;
    int64_t syscalls;
    int64_t page_ins;
    int64_t unused_2;
    int64_t unused_3;
    int64_t swap_ins;
    int64_t swap_outs;
    int64_t forks;
    int64_t forks_waited;
    int64_t forks_shared;
    int64_t zero_hits;
    int64_t zero_misses;
    int64_t zero_aborts;
    int64_t flt_noram;
    int64_t flt_noanon;
    int64_t flt_pgwait;
    int64_t flt_pgrele;
    int64_t flt_relocks;
    int64_t flt_relocks_ok;
    int64_t flt_anget;
    int64_t flt_anget_retries;
    int64_t flt_amapcopy;
    int64_t flt_neighbour_anon;
    int64_t flt_neighbour_obj;
    int64_t flt_gets_locked;
    int64_t flt_gets_unlocked;
    int64_t flt_anon;
    int64_t flt_anoncow;
    int64_t flt_obj;
    int64_t flt_prcopy;
    int64_t flt_przero;
    int64_t woke;
    int64_t revs;
    int64_t unused_4;
    int64_t freed;
    int64_t scans;
    int64_t anscans;
    int64_t obscans;
    int64_t reactivate;
    int64_t busy;
    int64_t pageouts;
    int64_t pending;
    int64_t deactivate;
    int64_t anon_pages;
    int64_t file_pages;
    int64_t exec_pages;
    int64_t color_hits;
    int64_t color_misses;
    int64_t ncolors;
};
static_assert(sizeof(struct uvmexp_record) == 616);
static_assert(offsetof(struct uvmexp_record, faults) == 24 * 8);
static_assert(offsetof(struct uvmexp_record, page_ins) == 30 * 8);
static_assert(offsetof(struct uvmexp_record, woke) == 59 * 8);
static_assert(offsetof(struct uvmexp_record, anon_pages) == 71 * 8);
static_assert(offsetof(struct uvmexp_record, ncolors) == 76 * 8);

// The vm node numbers.
#define CTL_VM 2
#define VM_METER 1
#define VM_LOADAVG 2
#define VM_UVMEXP 3
#define VM_UVMEXP2 5
#define VM_MAXSLP 9
#define VM_USPACE 10
#define VM_MINADDRESS 14
#define VM_MAXADDRESS 15
