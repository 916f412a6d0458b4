// Filter hook heads: lists of functions that see every packet passing a
// point (an interface's input and output, a protocol's input and output)
// and every interface or address change (net/pfil.cpp).
//
// Hook lists are changed by their owners at configuration time and read
// by the packet paths without locks.
#pragma once

#include <stdint.h>

struct ifnet;
struct mbuf;

#define PFIL_IN 0x01
#define PFIL_OUT 0x02
#define PFIL_ALL (PFIL_IN | PFIL_OUT)
#define PFIL_IFADDR 0x08
#define PFIL_IFNET 0x10

#define PFIL_TYPE_AF 1
#define PFIL_TYPE_IFNET 2

#define PFIL_MAXHOOKS 8

// For packet lists mp is the caller's packet pointer (a hook may replace
// the packet or take it and store NULL); for event lists it carries the
// command value.  0 lets processing go on.
typedef int (*pfil_func_t)(void* arg, struct mbuf** mp, struct ifnet* ifp, int dir);

struct pfil_hook {
    pfil_func_t pfh_func;
    void* pfh_arg;
};

struct pfil_list {
    struct pfil_hook pfl_hooks[PFIL_MAXHOOKS];
    int pfl_nhooks;
};

struct pfil_head {
    struct pfil_list ph_in;
    struct pfil_list ph_out;
    struct pfil_list ph_ifaddr;
    struct pfil_list ph_ifevent;
    int ph_type;
    uintptr_t ph_key;
    struct {
        struct pfil_head* le_next;
        struct pfil_head** le_prev;
    } ph_list;
};
typedef struct pfil_head pfil_head_t;

extern "C" {

pfil_head_t* pfil_head_create(int type, void* key);
void pfil_head_destroy(pfil_head_t* ph);
pfil_head_t* pfil_head_get(int type, void* key);
int pfil_add_hook(pfil_func_t func, void* arg, int flags, pfil_head_t* ph);
int pfil_remove_hook(pfil_func_t func, void* arg, int flags, pfil_head_t* ph);
int pfil_run_hooks(pfil_head_t* ph, struct mbuf** mp, struct ifnet* ifp, int dir);

}  // extern "C"

// Whether ph has packet hooks for dir (PFIL_IN or PFIL_OUT): a packet path
// skips the call when there is nothing to run.
static inline bool pfil_has_hooks(const pfil_head_t* ph, int dir) {
    return (dir == PFIL_OUT ? ph->ph_out : ph->ph_in).pfl_nhooks > 0;
}
