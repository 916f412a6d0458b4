// The capture device's kernel records: one descriptor per open, one
// attachment per interface and link type, with the descriptors listening
// on it (net/bpf.cpp).
//
// Locks: a descriptor's buffers, lengths, time-out state, program and
// counters, and an attachment's descriptor list, change only at the
// network level (the taps run there).  bpf_iflist_lock serialises the
// thread-side users of attachments against an interface detach: binding,
// unbinding, the requests and the write that look at the bound interface,
// and the attachment operations themselves; an attachment is freed only
// with it held.  bpf_mtx guards bpf_list.  Order: bpf_iflist_lock, then
// bpf_mtx.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/bpf.h"
#include "sys/callout.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/select.h"
#include "sys/time.h"

struct ifnet;
struct sysctllog;

// Read time-out states.
#define BPF_IDLE 0
#define BPF_WAITING 1   // a poll armed the callout
#define BPF_TIMED_OUT 2  // it fired: packets wake readers as in immediate mode

struct bpf_descriptor {
    struct bpf_descriptor* bd_next;  // on the attachment's list
    uint8_t* bd_sbuf;  // store: taps append here
    uint8_t* bd_hbuf;  // hold: full, waiting for a read; NULL when none
    uint8_t* bd_fbuf;  // free: the spare; NULL while the hold slot is used
    int bd_slen;
    int bd_hlen;
    int bd_bufsize;
    struct bpf_attachment* bd_bif;
    uint32_t bd_rtout;  // ticks; 0: reads wait without limit
    struct bpf_instruction* bd_filter;  // NULL accepts every packet whole
    uint32_t bd_rcount;
    uint32_t bd_dcount;
    uint32_t bd_ccount;
    uint8_t bd_promisc;
    uint8_t bd_state;
    uint8_t bd_immediate;
    int bd_hdrcmplt;
    int bd_seesent;
    int bd_feedback;
    int bd_async;
    int bd_pgid;
    struct selinfo bd_sel;
    callout_t bd_callout;
    int bd_pid;
    struct {
        struct bpf_descriptor* le_next;
        struct bpf_descriptor** le_prev;
    } bd_list;
    void* bd_sih;
    struct timespec bd_atime;
    struct timespec bd_mtime;
    struct timespec bd_btime;
    bpfjit_func_t bd_jitcode;
    // Kept beside the published fields.
    uint32_t bd_filter_len;   // instructions of bd_filter
    int bd_hbuf_readers;      // reads copying out the hold buffer
};

struct bpf_attachment {
    struct bpf_attachment* bif_next;  // bpf_iflist, newest first
    struct bpf_descriptor* bif_dlist;
    void** bif_driverp;  // the driver's capture handle
    unsigned int bif_dlt;
    unsigned int bif_hdrlen;
    struct ifnet* bif_ifp;
};

extern "C" {
extern int bpf_bufsize;
extern int bpf_maxbufsize;
extern struct bpf_descriptor_list {
    struct bpf_descriptor* lh_first;
} bpf_list;
extern kmutex_t bpf_mtx;
extern kmutex_t bpf_iflist_lock;
extern struct bpf_attachment* bpf_iflist;
extern struct bpf_capture_stats bpf_gstats;
extern struct sysctllog* bpf_sysctllog;
extern const struct cdevsw bpf_cdevsw;
extern const struct fileops bpf_fileops;

void bpfilterattach(int count);
int bpf_modcmd(modcmd_t cmd, void* arg);
}

// Unbinds d (network level raised or not: it raises it).
void bpf_detachd(struct bpf_descriptor* d);
