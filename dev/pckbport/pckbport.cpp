// The keyboard and auxiliary port layer: attaches the slot devices, runs
// their commands (polled, or byte by byte from the controller's interrupt
// with a one-second time-out) and hands other input to the slot's handler.
//
// Queues and entries are guarded by splvm, the controller's interrupt
// level.

#include "dev/pckbport/pckbportvar.h"

#include "dev/pckbport/pckbdvar.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "lib/libkern/libkern.h"

#include <machine/cpu.h>   // delay
#include <machine/intr.h>  // splvm

struct pckbport_tag pckbport_cntag;
const char* const pckbport_slot_names[PCKBPORT_NSLOTS] = {"kbd", "aux"};

namespace {

struct pckbport_slotdata pckbport_cons_slotdata;

using cmd_queue = itailq<&pckbport_devcmd::next>;

constexpr int kMaxRetries = 5;
constexpr int kPolls = 10;
constexpr int kSlowPolls = 100;
// Answers that are neither acknowledgement nor resend request make the
// byte go out again; a device that only ever babbles must not hold the
// caller for ever.
constexpr int kMaxStrayAnswers = 100;
// While cold nothing sleeps: the wait for a synchronous command then
// lets the interrupt in once a millisecond, for as long as the sleep
// would last.
constexpr int kColdWaitMs = 1000;

bool valid_slot(pckbport_slot_t slot) { return slot >= 0 && slot < PCKBPORT_NSLOTS; }

void slotdata_init(struct pckbport_slotdata* sd) {
    *sd = {};
    cmd_queue(sd->cmdqueue).init();
    cmd_queue fq(sd->freequeue);
    fq.init();
    for (auto& c : sd->cmds) fq.insert_tail(&c);
}

void pckbport_poll_cmd1(struct pckbport_tag* t, pckbport_slot_t slot, struct pckbport_devcmd* cmd) {
    int strays = 0;
    while (cmd->cmdidx < cmd->cmdlen) {
        if (!t->t_ops->t_send_devcmd(t->t_cookie, slot, cmd->cmd[cmd->cmdidx])) {
            kern::printf("pckbport_cmd: send error\n");
            cmd->status = EIO;
            return;
        }
        int c = -1;
        for (int i = 0; i < kPolls && c == -1; i++) c = t->t_ops->t_poll_data1(t->t_cookie, slot);
        if (c == -1) {
            cmd->status = EIO;
            return;
        }
        switch (c) {
        case PCKBPORT_ACK:
            cmd->cmdidx++;
            break;
        case PCKBPORT_RESEND:
        case PCKBPORT_BAT_FAIL:
        case PCKBPORT_BAT_DONE:
            if (cmd->retries++ >= kMaxRetries) {
                cmd->status = EIO;
                return;
            }
            break;
        default:
            if (++strays > kMaxStrayAnswers) {
                cmd->status = EIO;
                return;
            }
            break;
        }
    }
    const int polls = (cmd->flags & KBC_CMDFLAG_SLOW) != 0 ? kSlowPolls : kPolls;
    while (cmd->responseidx < cmd->responselen) {
        int c = -1;
        for (int i = 0; i < polls && c == -1; i++) c = t->t_ops->t_poll_data1(t->t_cookie, slot);
        if (c == -1) {
            cmd->status = ETIMEDOUT;
            return;
        }
        cmd->response[cmd->responseidx++] = static_cast<unsigned char>(c);
    }
}

// A command left the queue: its synchronous requester takes the entry
// back; an asynchronous one returns to the free list.  splvm held.
void finish_cmd(struct pckbport_tag* t, struct pckbport_slotdata* sd, struct pckbport_devcmd* cmd) {
    cmd_queue(sd->cmdqueue).remove(cmd);
    cmd->queued = false;
    cmd->completed = true;
    if ((cmd->flags & KBC_CMDFLAG_SYNC) != 0) {
        wakeup(cmd);
    } else {
        callout_stop(&t->t_cleanup);
        cmd_queue(sd->freequeue).insert_tail(cmd);
    }
}

// splvm held.
void pckbport_start(struct pckbport_tag* t, pckbport_slot_t slot) {
    struct pckbport_slotdata* sd = t->t_slotdata[slot];
    cmd_queue q(sd->cmdqueue);
    struct pckbport_devcmd* cmd = q.first();
    if (cmd == nullptr) return;
    if (sd->polling) {
        for (; cmd != nullptr; cmd = q.first()) {
            pckbport_poll_cmd1(t, slot, cmd);
            if (cmd->status != 0) kern::printf("pckbport_start: command error\n");
            finish_cmd(t, sd, cmd);
        }
        return;
    }
    // A failure is left to the time-out.
    if (!t->t_ops->t_send_devcmd(t->t_cookie, slot, cmd->cmd[cmd->cmdidx])) kern::printf("pckbport_start: send error\n");
}

// Whether the byte answered the head command.  splvm held; interrupt-
// driven slot with a command queued.
int pckbport_cmdresponse(struct pckbport_tag* t, pckbport_slot_t slot, uint8_t data) {
    struct pckbport_slotdata* sd = t->t_slotdata[slot];
    struct pckbport_devcmd* cmd = cmd_queue(sd->cmdqueue).first();
    if (cmd == nullptr) return 0;
    if (cmd->cmdidx < cmd->cmdlen) {
        if (data != PCKBPORT_ACK && data != PCKBPORT_RESEND) return 0;
        if (data == PCKBPORT_RESEND) {
            if (cmd->retries++ >= kMaxRetries) {
                cmd->status = EIO;
            } else {
                pckbport_start(t, slot);
                return 1;
            }
        } else if (++cmd->cmdidx < cmd->cmdlen) {
            pckbport_start(t, slot);
            return 1;
        } else if (cmd->responselen > 0) {
            return 1;
        }
    } else {
        if (cmd->responseidx >= cmd->responselen) return 0;
        cmd->response[cmd->responseidx++] = data;
        if (cmd->responseidx < cmd->responselen) return 1;
    }
    finish_cmd(t, sd, cmd);
    if (!cmd_queue(sd->cmdqueue).empty()) pckbport_start(t, slot);
    return 1;
}

// splvm held.
void pckbport_cleanqueue(struct pckbport_slotdata* sd) {
    cmd_queue q(sd->cmdqueue);
    while (struct pckbport_devcmd* cmd = q.remove_head()) {
        cmd->queued = false;
        // A sleeping requester finds its entry off the queue and frees it.
        if ((cmd->flags & KBC_CMDFLAG_SYNC) == 0) cmd_queue(sd->freequeue).insert_tail(cmd);
    }
}

void pckbport_cleanup(void* arg) {
    auto* t = static_cast<struct pckbport_tag*>(arg);
    kern::printf("pckbport: command timeout\n");
    const int s = splvm();
    callout_stop(&t->t_cleanup);
    for (auto* sd : t->t_slotdata)
        if (sd != nullptr) pckbport_cleanqueue(sd);
    struct pckbport_devcmd reset {};
    reset.flags = KBC_CMDFLAG_SLOW;
    reset.cmd[0] = PCKBPORT_RESET;
    reset.cmdlen = 1;
    reset.responselen = 2;
    pckbport_poll_cmd1(t, PCKBPORT_KBD_SLOT, &reset);
    (void)t->t_ops->t_poll_data1(t->t_cookie, PCKBPORT_KBD_SLOT);
    splx(s);
}

bool bad_lengths(int len, int responselen) {
    return len < 0 || len > PCKBPORT_CMDLEN || responselen < 0 || responselen > PCKBPORT_RESPLEN;
}

}  // namespace

pckbport_tag_t pckbport_attach(void* cookie, const struct pckbport_accessops* ops) {
    if (pckbport_cntag.t_cookie == cookie && pckbport_cntag.t_ops == ops) {
        // The console's tag gets its time-out here: the callouts are not
        // running yet when the console attaches.
        callout_init(&pckbport_cntag.t_cleanup, 0);
        callout_setfunc(&pckbport_cntag.t_cleanup, pckbport_cleanup, &pckbport_cntag);
        return &pckbport_cntag;
    }
    auto* t = static_cast<struct pckbport_tag*>(kmem_zalloc(sizeof(struct pckbport_tag), KM_NONBLOCK));
    if (t == nullptr) return nullptr;
    callout_init(&t->t_cleanup, 0);
    callout_setfunc(&t->t_cleanup, pckbport_cleanup, t);
    t->t_cookie = cookie;
    t->t_ops = ops;
    return t;
}

int pckbportprint(void* aux, const char* pnp) {
    auto* pa = static_cast<struct pckbport_attach_args*>(aux);
    if (pnp != nullptr) aprint_normal("pckbport at %s", pnp);
    aprint_normal(" (%s slot)", pckbport_slot_names[pa->pa_slot]);
    return UNCONF;
}

device_t pckbport_attach_slot(device_t dev, pckbport_tag_t t, pckbport_slot_t slot) {
    if (!valid_slot(slot)) return nullptr;
    struct pckbport_attach_args pa = {t, slot};
    const int locs[1] = {slot};
    bool fresh = false;
    if (t->t_slotdata[slot] == nullptr) {
        auto* sd = static_cast<struct pckbport_slotdata*>(kmem_zalloc(sizeof(struct pckbport_slotdata), KM_NONBLOCK));
        if (sd == nullptr) {
            aprint_error_dev(dev, "no memory\n");
            return nullptr;
        }
        slotdata_init(sd);
        t->t_slotdata[slot] = sd;
        fresh = true;
    }
    device_t found = config_found_sm_loc(dev, "pckbport", locs, &pa, pckbportprint, config_stdsubmatch);
    if (found == nullptr && fresh) {
        kmem_free(t->t_slotdata[slot], sizeof(struct pckbport_slotdata));
        t->t_slotdata[slot] = nullptr;
    }
    return found;
}

int pckbport_cnattach(void* cookie, const struct pckbport_accessops* ops, pckbport_slot_t slot) {
    if (!valid_slot(slot)) return EINVAL;
    struct pckbport_tag* t = &pckbport_cntag;
    t->t_cookie = cookie;
    t->t_ops = ops;
    (void)ops->t_poll_data1(cookie, slot);
    // The keyboard driver may already run commands through the slot.
    slotdata_init(&pckbport_cons_slotdata);
    t->t_slotdata[slot] = &pckbport_cons_slotdata;
    const int res = pckbd_cnattach(t, slot);
    if (res != 0) {
        t->t_slotdata[slot] = nullptr;
        // Nothing else may take this tag for its own.
        t->t_cookie = nullptr;
        t->t_ops = nullptr;
    }
    return res;
}

void pckbport_set_inputhandler(pckbport_tag_t t, pckbport_slot_t slot, pckbport_inputfcn func, void* arg,
                               const char* name) {
    if (!valid_slot(slot)) panic("pckbport_set_inputhandler: bad slot %d", slot);
    t->t_ops->t_intr_establish(t->t_cookie, slot);
    t->t_inputhandler[slot] = func;
    t->t_inputarg[slot] = arg;
    t->t_subname[slot] = name;
}

int pckbport_poll_cmd(pckbport_tag_t t, pckbport_slot_t slot, const unsigned char* cmd, int len, int responselen,
                      unsigned char* respbuf, int slow) {
    if (bad_lengths(len, responselen) || !valid_slot(slot)) return EINVAL;
    struct pckbport_devcmd nc {};
    nc.flags = slow ? KBC_CMDFLAG_SLOW : 0;
    libkern::memcpy(nc.cmd, cmd, static_cast<size_t>(len));
    nc.cmdlen = len;
    nc.responselen = responselen;
    pckbport_poll_cmd1(t, slot, &nc);
    if (nc.status == 0 && respbuf != nullptr) libkern::memcpy(respbuf, nc.response, static_cast<size_t>(responselen));
    return nc.status;
}

int pckbport_enqueue_cmd(pckbport_tag_t t, pckbport_slot_t slot, const unsigned char* cmd, int len, int responselen,
                         int sync, unsigned char* respbuf) {
    // An empty command has nothing to send and nothing to be answered.
    if (bad_lengths(len, responselen) || len == 0 || !valid_slot(slot)) return EINVAL;
    struct pckbport_slotdata* sd = t->t_slotdata[slot];
    if (sd == nullptr) return ENXIO;

    int s = splvm();
    struct pckbport_devcmd* nc = cmd_queue(sd->freequeue).remove_head();
    splx(s);
    if (nc == nullptr) return ENOMEM;
    nc->flags = sync ? KBC_CMDFLAG_SYNC : 0;
    libkern::memset(nc->cmd, 0, sizeof nc->cmd);
    libkern::memcpy(nc->cmd, cmd, static_cast<size_t>(len));
    nc->cmdlen = len;
    nc->cmdidx = 0;
    nc->retries = 0;
    libkern::memset(nc->response, 0, sizeof nc->response);
    nc->status = 0;
    nc->responselen = responselen;
    nc->responseidx = 0;
    nc->completed = false;

    s = splvm();
    if (sd->polling && sync) pckbport_cleanqueue(sd);
    cmd_queue q(sd->cmdqueue);
    const bool idle = q.empty();
    q.insert_tail(nc);
    nc->queued = true;
    if (idle) pckbport_start(t, slot);

    int res = 0;
    if (sd->polling) {
        res = sync ? nc->status : 0;
    } else if (sync) {
        // Asleep at splvm, so the completion cannot slip in between the
        // test and the sleep.
        bool timedout = false;
        for (int waited = 0; !nc->completed;) {
            if (tsleep(nc, 0, "kbccmd", hz) != 0) {
                // Flushed while asleep is timed out too.
                timedout = !nc->completed;
                break;
            }
            if (cold && !nc->completed) {
                if (++waited >= kColdWaitMs) {
                    timedout = true;
                    break;
                }
                delay(1000);
            }
        }
        if (timedout) {
            if (nc->queued) {
                q.remove(nc);
                nc->queued = false;
            }
            splx(s);
            pckbport_cleanup(t);
            s = splvm();
            res = EWOULDBLOCK;
        } else {
            res = nc->status;
        }
    } else {
        callout_schedule(&t->t_cleanup, hz);
    }
    if (sync) {
        if (respbuf != nullptr) libkern::memcpy(respbuf, nc->response, static_cast<size_t>(responselen));
        cmd_queue(sd->freequeue).insert_tail(nc);
    }
    splx(s);
    return res;
}

int pckbport_poll_data(pckbport_tag_t t, pckbport_slot_t slot) {
    if (!valid_slot(slot)) return -1;
    const int c = t->t_ops->t_poll_data1(t->t_cookie, slot);
    struct pckbport_slotdata* sd = t->t_slotdata[slot];
    if (c == -1 || sd == nullptr) return c;
    const int s = splvm();
    const bool consumed =
        !cmd_queue(sd->cmdqueue).empty() && pckbport_cmdresponse(t, slot, static_cast<uint8_t>(c)) != 0;
    splx(s);
    return consumed ? -1 : c;
}

void pckbport_flush(pckbport_tag_t t, pckbport_slot_t slot) {
    if (valid_slot(slot)) (void)t->t_ops->t_poll_data1(t->t_cookie, slot);
}

void pckbport_set_poll(pckbport_tag_t t, pckbport_slot_t slot, int on) {
    if (!valid_slot(slot)) return;
    if (t->t_slotdata[slot] != nullptr) t->t_slotdata[slot]->polling = on;
    t->t_ops->t_set_poll(t->t_cookie, slot, on);
}

void pckbport_slot_enable(pckbport_tag_t t, pckbport_slot_t slot, int on) {
    if (!valid_slot(slot)) return;
    t->t_ops->t_slot_enable(t->t_cookie, slot, on);
}

int pckbport_xt_translation(pckbport_tag_t t, pckbport_slot_t slot, int on) {
    if (!valid_slot(slot)) return 0;
    return t->t_ops->t_xt_translation(t->t_cookie, slot, on);
}

void pckbportintr(pckbport_tag_t t, pckbport_slot_t slot, int data) {
    struct pckbport_slotdata* sd = valid_slot(slot) ? t->t_slotdata[slot] : nullptr;
    if (sd == nullptr) {
        kern::printf("pckbportintr: no dev for slot %d\n", slot);
        return;
    }
    if (!cmd_queue(sd->cmdqueue).empty() && pckbport_cmdresponse(t, slot, static_cast<uint8_t>(data)) != 0) return;
    if (t->t_inputhandler[slot] != nullptr) t->t_inputhandler[slot](t->t_inputarg[slot], data);
}
