// The LWP code's private pieces, for kern/kern_lwp*.cpp and their tests.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/lwp.h"
#include "sys/mutex.h"

struct proc;
struct uvm_object;

// Gives l its id and its place on p_lwps (p_lock held).
void lwp_assign_lid(struct proc* p, struct lwp* l);

// One page of control blocks of a process (512 blocks of 8 bytes).
struct lcpage {
    struct {
        struct lcpage* tqe_next;
        struct lcpage** tqe_prev;
    } lcp_chain;
    vaddr_t lcp_uaddr;
    vaddr_t lcp_kaddr;
    u_int lcp_nfree;
    u_int lcp_rotor;          // the bitmap word searched first
    uint32_t lcp_bitmap[16];  // 1: free
};

// The control pages of a process (p_lwpctl); lp_lock guards them.
struct lcproc {
    kmutex_t lp_lock;
    struct uvm_object* lp_uao;
    struct {
        struct lcpage* tqh_first;
        struct lcpage** tqh_last;
    } lp_pages;
    vaddr_t lp_cur;           // offset of the next page to map
    vaddr_t lp_max;           // 65536
    vaddr_t lp_uva;           // the 64 KiB user window
};

#define LWPCTL_WINDOW 65536
#define LWPCTL_PER_PAGE 512

