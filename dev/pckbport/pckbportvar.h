// The keyboard and auxiliary port layer: between a PC keyboard controller
// driver and the devices on its two slots.
#pragma once

#include <stddef.h>

#include "sys/callout.h"
#include "sys/device.h"

typedef struct pckbport_tag* pckbport_tag_t;
typedef int pckbport_slot_t;
typedef void (*pckbport_inputfcn)(void* arg, int data);

#define PCKBPORT_KBD_SLOT 0
#define PCKBPORT_AUX_SLOT 1
#define PCKBPORT_NSLOTS 2

// What a controller driver supplies; cookie is its own record.
struct pckbport_accessops {
    int (*t_xt_translation)(void* cookie, pckbport_slot_t slot, int on);  // 1 done, 0 failed, -1 impossible
    int (*t_send_devcmd)(void* cookie, pckbport_slot_t slot, unsigned char byte);  // 1 sent, 0 failed
    int (*t_poll_data1)(void* cookie, pckbport_slot_t slot);  // byte, or -1 when none came in time
    void (*t_slot_enable)(void* cookie, pckbport_slot_t slot, int on);
    void (*t_intr_establish)(void* cookie, pckbport_slot_t slot);
    void (*t_set_poll)(void* cookie, pckbport_slot_t slot, int on);
};

#define PCKBPORT_NCMD 5  // command entries a slot owns, queued or free
#define PCKBPORT_CMDLEN 4
#define PCKBPORT_RESPLEN 4

// Device protocol bytes.
#define PCKBPORT_ACK 0xfa
#define PCKBPORT_RESEND 0xfe
#define PCKBPORT_BAT_FAIL 0xfc
#define PCKBPORT_BAT_DONE 0xaa
#define PCKBPORT_RESET 0xff

// pckbport_devcmd flags.
#define KBC_CMDFLAG_SYNC 0x1  // the requester sleeps for completion
#define KBC_CMDFLAG_SLOW 0x2  // 100 polls per response byte instead of 10

// One device command.  An entry is on its slot's queue, on its free list,
// or (a synchronous command) held by its requester: never two at once.
struct pckbport_devcmd {
    struct {
        struct pckbport_devcmd* tqe_next;
        struct pckbport_devcmd** tqe_prev;
    } next;
    int flags;
    unsigned char cmd[PCKBPORT_CMDLEN];
    int cmdlen, cmdidx, retries;
    unsigned char response[PCKBPORT_RESPLEN];
    int status;  // 0, EIO or ETIMEDOUT
    int responselen, responseidx;
    bool queued;     // on the slot's command queue (the free list otherwise, or held)
    bool completed;  // left the queue finished, not flushed
};

struct pckbport_cmdq {
    struct pckbport_devcmd* tqh_first;
    struct pckbport_devcmd** tqh_last;
};

// Per slot; guarded by splvm.
struct pckbport_slotdata {
    int polling;
    struct pckbport_cmdq cmdqueue;  // active commands, head first
    struct pckbport_cmdq freequeue;
    struct pckbport_devcmd cmds[PCKBPORT_NCMD];
};

// Per controller.
struct pckbport_tag {
    struct pckbport_slotdata* t_slotdata[PCKBPORT_NSLOTS];  // NULL: nothing attached
    callout_t t_cleanup;  // the asynchronous commands' one-second time-out
    pckbport_inputfcn t_inputhandler[PCKBPORT_NSLOTS];
    void* t_inputarg[PCKBPORT_NSLOTS];
    const char* t_subname[PCKBPORT_NSLOTS];
    const struct pckbport_accessops* t_ops;
    void* t_cookie;
};

extern struct pckbport_tag pckbport_cntag;
extern const char* const pckbport_slot_names[PCKBPORT_NSLOTS];

// The "pckbport" attribute's locator.
#define PCKBPORTCF_SLOT 0
#define PCKBPORTCF_SLOT_DEFAULT (-1)

// What a slot device's match and attach receive.
struct pckbport_attach_args {
    pckbport_tag_t pa_tag;
    pckbport_slot_t pa_slot;
};


pckbport_tag_t pckbport_attach(void* cookie, const struct pckbport_accessops* ops);
device_t pckbport_attach_slot(device_t dev, pckbport_tag_t t, pckbport_slot_t slot);
[[nodiscard]] int pckbport_cnattach(void* cookie, const struct pckbport_accessops* ops, pckbport_slot_t slot);
void pckbport_set_inputhandler(pckbport_tag_t t, pckbport_slot_t slot, pckbport_inputfcn func, void* arg,
                               const char* name);
// Command and response lengths at most 4; resp may be null.
[[nodiscard]] int pckbport_enqueue_cmd(pckbport_tag_t t, pckbport_slot_t slot, const unsigned char* cmd, int len,
                                       int responselen, int sync, unsigned char* respbuf);
[[nodiscard]] int pckbport_poll_cmd(pckbport_tag_t t, pckbport_slot_t slot, const unsigned char* cmd, int len,
                                    int responselen, unsigned char* respbuf, int slow);
int pckbport_poll_data(pckbport_tag_t t, pckbport_slot_t slot);
void pckbport_flush(pckbport_tag_t t, pckbport_slot_t slot);
void pckbport_set_poll(pckbport_tag_t t, pckbport_slot_t slot, int on);
void pckbport_slot_enable(pckbport_tag_t t, pckbport_slot_t slot, int on);
int pckbport_xt_translation(pckbport_tag_t t, pckbport_slot_t slot, int on);
void pckbportintr(pckbport_tag_t t, pckbport_slot_t slot, int data);  // from the controller's interrupt
int pckbportprint(void* aux, const char* pnp);
