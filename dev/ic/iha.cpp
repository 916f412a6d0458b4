// Initio INIC-940/950: attach, the request path, the service loop and the
// host-driven bus state machine.  The service loop runs under the adapter
// semaphore with the chip's interrupts masked; it starts selections, and
// for every chip event runs the active command's state machine, which
// drives the bus phase by phase (waiting for each next chip event) until
// the bus goes free or a DMA transfer is under way.  Finished commands
// collect on the done list and complete from the loop.

#include "dev/ic/iha.h"

#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/param.h>

#include "dev/scsipi/scsiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "sys/time.h"

// Period factors, indexed by the rate bits of a target's flags and sent as the period byte of our
// SDTR. The entries must stay in ascending order: iha_sync_done scans upward for the first one
// that is not faster than the agreed period and writes its index, 0 to 7, into bits 4-6 of the
// chip's sync setting.
const uint8_t iha_rate_tbl[8] = {0x0c, 0x12, 0x19, 0x1f, 0x25, 0x2b, 0x32, 0x3e};

namespace {

// Polls of a chip status bit before the driver gives the wait up (1 us
// apart): a second, far beyond any event the chip owes.
constexpr int kWaitPolls = 1000000;
// An extended message longer than this is read to its end and rejected.
constexpr int kMaxExtMsg = 255;
// The transfer flag asking for a BUS DEVICE RESET of the target.
constexpr uint32_t kXcReset = 0x00000400;

uint8_t rd(struct iha_adapter* sc, bus_size_t r) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, r); }
void wr(struct iha_adapter* sc, bus_size_t r, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, r, v); }
void wr4(struct iha_adapter* sc, bus_size_t r, uint32_t v) { bus_space_write_4(sc->sc_iot, sc->sc_ioh, r, v); }
uint32_t rd4(struct iha_adapter* sc, bus_size_t r) { return bus_space_read_4(sc->sc_iot, sc->sc_ioh, r); }

// ATN asks the target for a MESSAGE OUT phase, so it has to be up before the message the target is
// sending is accepted. The mask carries over bits 6 and 3-0 of the register and drops bits 7, 5
// and 4.
void set_atn(struct iha_adapter* sc) { wr(sc, IHA_SCSI_CTRL, (rd(sc, IHA_SCSI_CTRL) & 0x4f) | IHA_SC_ATN); }
void clr_atn(struct iha_adapter* sc) { wr(sc, IHA_SCSI_CTRL, rd(sc, IHA_SCSI_CTRL) & 0x47); }
// Writes the whole of IHA_CTRL0, with no read first, and discards whatever the FIFO still holds. A
// caller that needs the byte count or the last bytes must read them before this.
void flush_fifo(struct iha_adapter* sc) { wr(sc, IHA_CTRL0, IHA_C0_FLUSH_FIFO); }

// Waits for `bits` of register `r` to read `want`; false when they never do.
bool poll_bits(struct iha_adapter* sc, bus_size_t r, uint8_t bits, uint8_t want) {
    // Busy-waits, testing once before the first delay so that a bit already set costs nothing. The
    // comparison covers every bit in `bits`, so `want` must be a subset of them or the wait runs
    // its full length.
    for (int i = 0; i < kWaitPolls; i++) {
        if ((rd(sc, r) & bits) == want) return true;
        delay(1);
    }
    return false;
}

// ---- SCB lists.
void list_append(struct iha_scb_list* l, struct iha_cmd_block* scb) {
    // An SCB has a single next/prev pair, so it can sit on one list at a time: unlink it from its
    // old list before adding it here, or that list is cut at this SCB.
    scb->next = nullptr;
    scb->prev = l->tail;
    if (l->tail != nullptr)
        l->tail->next = scb;
    else
        l->head = scb;
    l->tail = scb;
}

// Adds at the head, for SCBs that should run before the rest of the queue: ones put back after a
// lost selection or a reset, REQUEST SENSE, and XC_ASYNC transfers.
void list_push(struct iha_scb_list* l, struct iha_cmd_block* scb) {
    scb->prev = nullptr;
    scb->next = l->head;
    if (l->head != nullptr)
        l->head->prev = scb;
    else
        l->tail = scb;
    l->head = scb;
}

// The SCB must really be on `l`; nothing here checks it. With null links, an SCB that is on no
// list would be taken for the sole entry, and head and tail would both become null, losing every
// other entry.
void list_unlink(struct iha_scb_list* l, struct iha_cmd_block* scb) {
    if (scb->prev != nullptr)
        scb->prev->next = scb->next;
    else
        l->head = scb->next;
    if (scb->next != nullptr)
        scb->next->prev = scb->prev;
    else
        l->tail = scb->prev;
    scb->next = scb->prev = nullptr;
}

bool list_has(const struct iha_scb_list* l, const struct iha_cmd_block* scb) {
    for (const struct iha_cmd_block* p = l->head; p != nullptr; p = p->next)
        if (p == scb) return true;
    return false;
}

// A REQUEST SENSE, whether built by iha_push_sense_request or sent by the midlayer. It goes to the
// head of the pending list and is started even while its target has other work outstanding.
bool is_sense_cdb(const struct iha_cmd_block* scb) { return scb->cmdlen > 0 && scb->cmd[0] == 0x03; }

// Null when no command is active. The message-out and sync helpers use the result unchecked, so
// they may run only while a command owns the bus.
struct iha_target_ctl* tcs_of(struct iha_adapter* sc) {
    return sc->sc_actscb != nullptr ? sc->sc_actscb->tcs : nullptr;
}

int iha_wait(struct iha_adapter* sc, uint8_t cmd);
int iha_next_state(struct iha_adapter* sc);
void iha_reset_scsi_bus(struct iha_adapter* sc);
void iha_reset_chip(struct iha_adapter* sc);
int iha_resel(struct iha_adapter* sc);
void iha_busfree(struct iha_adapter* sc);
int iha_msgin(struct iha_adapter* sc);
void iha_exec_scb(struct iha_adapter* sc, struct iha_cmd_block* scb);

// Moves a command to the done list with its host status; the midlayer hears of it later, from
// iha_done_scb. The SCB must already be off the pending list. It lets go of the bus and of its
// target's bookkeeping here, so another command for that target can start before this one is
// completed.
void iha_append_done_scb(struct iha_adapter* sc, struct iha_cmd_block* scb, int hastat) {
    const int s = splbio();
    if (scb->xs != nullptr) callout_stop(&scb->xs->xs_callout);
    if (scb == sc->sc_actscb) sc->sc_actscb = nullptr;
    struct iha_target_ctl* tcs = scb->tcs;
    if (tcs != nullptr) {
        if (scb->scb_tagmsg == 0) {
            // Compared first, because a REQUEST SENSE may be started while another untagged
            // command is the target's active one; ending one must not erase the other's claim.
            if (tcs->active_scb == scb) tcs->active_scb = nullptr;
        } else if (tcs->tagcnt != 0) {
            // The zero test above matters: iha_state_8 clears the target's count through
            // iha_reset_tcs before it finishes that target's other commands, and an unguarded
            // decrement would wrap.
            tcs->tagcnt--;
        }
    }
    scb->ha_stat = hastat;
    // FREE does not mean the SCB is on the free list. Pending and done SCBs carry it too; it says
    // the command is neither being selected nor on the bus, which is what iha_timeout and iha_poll
    // test for.
    scb->status = IHA_SCB_FREE;
    list_append(&sc->sc_donescb, scb);
    splx(s);
}

// Puts a target back to narrow, asynchronous transfers with nothing outstanding. Clearing the two
// DONE flags makes the next command negotiate again; the rate and the NO_SYNC and NO_WIDE limits
// from the EEPROM survive, as they share the flags word but are not masked out.
void iha_reset_tcs(struct iha_adapter* sc, struct iha_target_ctl* tcs) {
    tcs->flags &= ~(IHA_T_WIDE_DONE | IHA_T_SYNC_DONE);
    tcs->period = tcs->offset = tcs->tagcnt = 0;
    tcs->active_scb = nullptr;
    tcs->sconfig0 = 0;
    tcs->sconfig1 = sc->sc_sconf1;
}

// Tells the midlayer what is in force for the target, read from the control block and not from the
// chip. A zero period stands for asynchronous, so iha_sync_done zeroes it when the agreed offset
// is 0.
void iha_update_xfer_mode(struct iha_adapter* sc, int target) {
    struct iha_target_ctl* tcs = &sc->sc_tcs[target];
    struct scsipi_xfer_mode xm;
    xm.xm_target = target;
    xm.xm_mode = 0;
    xm.xm_period = 0;
    xm.xm_offset = 0;
    if (tcs->sconfig0 & IHA_SYNC_WIDE) xm.xm_mode |= PCAP_WIDE16;
    if (tcs->period != 0) {
        xm.xm_mode |= PCAP_SYNC;
        xm.xm_period = static_cast<int>(tcs->period);
        xm.xm_offset = static_cast<int>(tcs->offset);
    }
    scsipi_async_event(&sc->sc_channel, AEV_XFER_MODE, &xm);
}

// Aborts a running transfer before the FIFO is flushed, so that the DMA engine is not still moving
// bytes through it. A failed abort is logged and the flush goes ahead anyway.
void iha_reset_dma(struct iha_adapter* sc) {
    if (rd(sc, IHA_DMA_STAT2) & IHA_DS2_ACTIVE) {
        wr(sc, IHA_DMA_CMD, IHA_DC_ABORT);
        if (!poll_bits(sc, IHA_DMA_STAT, IHA_DS_ABORTED, IHA_DS_ABORTED))
            aprint_error_dev(sc->sc_dev, "DMA abort does not complete\n");
    }
    flush_fifo(sc);
}

// ---- Bus waits.

// Issues `cmd` (none when 0) and waits for the chip's next event.
int iha_wait(struct iha_adapter* sc, uint8_t cmd) {
    if (cmd != 0) wr(sc, IHA_SCSI_CMD, cmd);
    if (!poll_bits(sc, IHA_STAT0, IHA_S0_INTPEND, IHA_S0_INTPEND)) {
        // The chip owes an event it never gave: the bus is in an unknown
        // state, so whatever was connected ends and the bus starts over.
        aprint_error_dev(sc->sc_dev, "no answer from the chip, resetting the bus\n");
        if (sc->sc_actscb != nullptr) iha_append_done_scb(sc, sc->sc_actscb, IHA_HS_BADSEQ);
        iha_reset_scsi_bus(sc);
        iha_reset_chip(sc);
        return -1;
    }
    sc->sc_status0 = rd(sc, IHA_STAT0);
    sc->sc_status1 = rd(sc, IHA_STAT1);
    sc->sc_istat = rd(sc, IHA_ISTAT);
    sc->sc_phase = sc->sc_status0 & IHA_S0_PHASE;

    // Tested first because a bus reset voids every connection, whatever other bits are set with
    // it. The reset has already happened, so only the bookkeeping follows and iha_reset_chip is
    // not called.
    if (sc->sc_istat & IHA_IS_RESET) {
        iha_reset_scsi_bus(sc);
        return -1;
    }
    if (sc->sc_istat & IHA_IS_RESELECTED) return iha_resel(sc);
    if (sc->sc_istat & IHA_IS_BUSFREE) {
        iha_busfree(sc);
        return -1;
    }
    if (sc->sc_istat & IHA_IS_DISCONNECT) {
        // COMMAND COMPLETE was accepted just before, so this disconnect is the normal end of the
        // command. Without the flag the same event would go to iha_busfree and finish the command
        // as IHA_HS_BADSEQ.
        if (sc->sc_flags & IHA_AF_EXPECT_DONE) {
            flush_fifo(sc);
            wr(sc, IHA_CONFIG1, IHA_CFG1_DEFAULT);
            wr(sc, IHA_CTRL1, IHA_C1_BUSFREE);
            // A data overrun or parity error seen before COMMAND COMPLETE
            // stands: the command did not do what was asked.
            if (sc->sc_actscb != nullptr) iha_append_done_scb(sc, sc->sc_actscb, sc->sc_actscb->ha_stat);
            sc->sc_flags &= ~IHA_AF_EXPECT_DONE;
        } else if (sc->sc_flags & IHA_AF_EXPECT_DISC) {
            flush_fifo(sc);
            wr(sc, IHA_CONFIG1, IHA_CFG1_DEFAULT);
            wr(sc, IHA_CTRL1, IHA_C1_BUSFREE);
            // Only the bus is given up. The SCB stays BUSY and, when untagged, stays the target's
            // active_scb, which is how iha_resel finds it once the target comes back.
            sc->sc_actscb = nullptr;
            sc->sc_flags &= ~IHA_AF_EXPECT_DISC;
        } else {
            iha_busfree(sc);
        }
        return -1;
    }
    return sc->sc_phase;
}

// The bus went free with no message announcing it. If the command was still being selected, no
// target answered and it ends as a selection time-out; from any later state it is a broken
// sequence.
void iha_busfree(struct iha_adapter* sc) {
    flush_fifo(sc);
    wr(sc, IHA_CONFIG1, IHA_CFG1_DEFAULT);
    wr(sc, IHA_CTRL1, IHA_C1_BUSFREE);
    struct iha_cmd_block* scb = sc->sc_actscb;
    if (scb == nullptr) return;
    if (scb->status != IHA_SCB_SELECT) aprint_error_dev(sc->sc_dev, "unexpected bus free\n");
    iha_append_done_scb(sc, scb, scb->status == IHA_SCB_SELECT ? IHA_HS_SELTIMEOUT : IHA_HS_BADSEQ);
}

// The common way out when the phases make no sense. The active command is finished first, with
// IHA_HS_BADSEQ; otherwise iha_reset_scsi_bus would find it BUSY and report it as IHA_HS_BUSRESET,
// or put it back on the pending list if it was still being selected.
void iha_bad_seq(struct iha_adapter* sc) {
    if (sc->sc_actscb != nullptr) iha_append_done_scb(sc, sc->sc_actscb, IHA_HS_BADSEQ);
    iha_reset_scsi_bus(sc);
    iha_reset_chip(sc);
}

// Does not itself reset the bus: it brings the driver's state in line with a bus that has been, or
// is about to be, reset. iha_reset_chip drives the reset line, so callers that want a real reset
// call both.
void iha_reset_scsi_bus(struct iha_adapter* sc) {
    const int s = splbio();
    iha_reset_dma(sc);
    for (int i = 0; i < IHA_MAX_SCB; i++) {
        struct iha_cmd_block* scb = &sc->sc_scb[i];
        if (scb->status == IHA_SCB_SELECT) {
            if (scb == sc->sc_actscb) sc->sc_actscb = nullptr;
            // A command still in selection had not reached its target, so it can be queued again
            // unnoticed. A BUSY one may have been partly carried out and must be reported instead.
            scb->status = IHA_SCB_FREE;
            list_push(&sc->sc_pendscb, scb);
        } else if (scb->status == IHA_SCB_BUSY) {
            iha_append_done_scb(sc, scb, IHA_HS_BUSRESET);
        }
    }
    sc->sc_actscb = nullptr;
    // No connection is left whose going could be expected.
    sc->sc_flags &= ~(IHA_AF_EXPECT_DISC | IHA_AF_EXPECT_DONE);
    // After the loop above, since finishing commands still updates each target's active_scb and
    // tag count. The reset wiped the targets' transfer agreements, so each one has to negotiate
    // afresh.
    for (int i = 0; i < IHA_MAX_TARGETS; i++) iha_reset_tcs(sc, &sc->sc_tcs[i]);
    splx(s);
}

void iha_reset_chip(struct iha_adapter* sc) {
    wr(sc, IHA_CTRL0, IHA_C0_RSTBUS);
    if (!poll_bits(sc, IHA_ISTAT, IHA_IS_RESET, IHA_IS_RESET))
        aprint_error_dev(sc->sc_dev, "SCSI bus reset not seen\n");
    sc->sc_istat = rd(sc, IHA_ISTAT);
    wr(sc, IHA_SCSI_CTRL, rd(sc, IHA_SCSI_CTRL));
    sc->sc_istat = rd(sc, IHA_ISTAT);
}

// ---- Message out.

int iha_msgout(struct iha_adapter* sc, uint8_t msg) {
    wr(sc, IHA_FIFO, msg);
    return iha_wait(sc, IHA_CMD_SEND_FIFO);
}

// Sends sc_msg as an extended message: the 0x01 prefix, the length byte, then the body. For an
// SDTR sc_msg is 3, 1, period, offset, giving five bytes in the FIFO; for a WDTR it is 2, 3,
// width, giving four. The cap of 3 keeps the loop within the four bytes that read_extended stores.
int iha_msgout_extended(struct iha_adapter* sc) {
    wr(sc, IHA_FIFO, 0x01);
    const int n = sc->sc_msg[0] < 3 ? sc->sc_msg[0] : 3;
    for (int i = 0; i <= n; i++) wr(sc, IHA_FIFO, sc->sc_msg[i]);
    const int r = iha_wait(sc, IHA_CMD_SEND_FIFO);
    flush_fifo(sc);
    clr_atn(sc);
    return r;
}

// Offers the target's configured rate with offset 15. SYNC_DONE is set before the answer is known,
// so a target that rejects the message or ignores it is not asked again straight away by the
// sync_wanted test in the message phases.
int iha_msgout_sdtr(struct iha_adapter* sc) {
    struct iha_target_ctl* tcs = tcs_of(sc);
    tcs->flags |= IHA_T_SYNC_DONE;
    sc->sc_msg[0] = 3;
    sc->sc_msg[1] = 1;
    sc->sc_msg[2] = iha_rate_tbl[tcs->flags & IHA_T_RATE_MASK];
    sc->sc_msg[3] = 15;
    return iha_msgout_extended(sc);
}

// ATN goes up before the accept, because the target looks for it once the message is acknowledged.
// Only if it then switches to MESSAGE OUT is the MESSAGE REJECT sent.
int iha_msgout_reject(struct iha_adapter* sc) {
    set_atn(sc);
    if (iha_wait(sc, IHA_CMD_MSG_ACCEPT) == IHA_PH_MSG_OUT) return iha_msgout(sc, 0x07);
    return -1;
}

// Puts the agreement in sc_msg[2] and sc_msg[3] into force for the target and the chip. Callers
// must have trimmed the values first: the offset goes unmasked into the low bits of the setting,
// so it has to be 15 or less.
void iha_sync_done(struct iha_adapter* sc) {
    struct iha_target_ctl* tcs = tcs_of(sc);
    tcs->period = sc->sc_msg[2];
    tcs->offset = sc->sc_msg[3];
    if (tcs->offset != 0) {
        int idx = 0;
        while (idx < 7 && tcs->period > iha_rate_tbl[idx]) idx++;
        // The index picked is the first rate no faster than agreed. Period 0x19 gives index 2 and,
        // with offset 15, sets 0x2f beside the wide bit; period 0x1a is slower than entry 2 and
        // gives index 3, or 0x3f.
        tcs->sconfig0 = static_cast<uint8_t>((tcs->sconfig0 & IHA_SYNC_WIDE) | tcs->offset | (idx << 4));
        tcs->sconfig1 |= IHA_CFG1_SYNC;
    } else {
        // Asynchronous now: a synchronous setting left by an earlier
        // agreement would clock data the target no longer sends that way.
        tcs->period = 0;
        tcs->sconfig0 &= IHA_SYNC_WIDE;
        tcs->sconfig1 &= ~IHA_CFG1_SYNC;
    }
    tcs->flags |= IHA_T_SYNC_DONE;
    iha_update_xfer_mode(sc, sc->sc_actscb->target);
    wr(sc, IHA_CONFIG1, tcs->sconfig1);
    wr(sc, IHA_SYNC_CTRL, tcs->sconfig0);
}

// True until an SDTR has been tried since the last reset or CHECK CONDITION, unless the target's
// settings forbid it. While it holds, iha_main selects with a stop after ATN so that there is a
// chance to negotiate.
bool sync_wanted(const struct iha_target_ctl* tcs) {
    return (tcs->flags & (IHA_T_SYNC_DONE | IHA_T_NO_SYNC)) == 0;
}
bool wide_wanted(const struct iha_target_ctl* tcs) {
    return (tcs->flags & (IHA_T_WIDE_DONE | IHA_T_NO_WIDE)) == 0;
}

// ---- Status and message in.

int iha_status_msg(struct iha_adapter* sc) {
    if (iha_wait(sc, IHA_CMD_STATUS_MSG) == -1) return -1;
    struct iha_cmd_block* scb = sc->sc_actscb;
    // Checked again after the wait: handling an event there can clear the active command.
    if (scb == nullptr) return -1;
    scb->ta_stat = rd(sc, IHA_FIFO);
    if (sc->sc_phase == IHA_PH_MSG_OUT) {
        wr(sc, IHA_FIFO, (sc->sc_status0 & IHA_S0_PARITY) ? 0x09 : 0x08);
        return iha_wait(sc, IHA_CMD_SEND_FIFO);
    }
    if (sc->sc_phase == IHA_PH_MSG_IN) {
        const uint8_t msg = rd(sc, IHA_FIFO);
        if (sc->sc_status0 & IHA_S0_PARITY) {
            if (iha_wait(sc, IHA_CMD_MSG_ACCEPT) == -1) return -1;
            if (sc->sc_phase == IHA_PH_MSG_OUT) {
                wr(sc, IHA_FIFO, 0x09);
                return iha_wait(sc, IHA_CMD_SEND_FIFO);
            }
        } else if (msg == 0x00) {
            // Under the mask 0x18, the intermediate statuses 0x10 and 0x14 give 0x10. Those belong
            // to linked commands, which end in 0x0a or 0x0b, so one of them paired with COMMAND
            // COMPLETE is a contradiction and drops through to iha_bad_seq. The branch below makes
            // the opposite test.
            if ((scb->ta_stat & 0x18) != 0x10) {
                // Set before the accept, because the target may drop the bus as soon as the
                // message is acknowledged and iha_wait must already know that this is expected.
                sc->sc_flags |= IHA_AF_EXPECT_DONE;
                flush_fifo(sc);
                return iha_wait(sc, IHA_CMD_MSG_ACCEPT);
            }
        } else if (msg == 0x0a || msg == 0x0b) {
            if ((scb->ta_stat & 0x18) == 0x10) return iha_wait(sc, IHA_CMD_MSG_ACCEPT);
        }
    }
    iha_bad_seq(sc);
    return -1;
}

// Reads the rest of an extended message (its length byte first) into the
// message buffer; a longer one is read to its end with only the first four
// bytes kept.  The phase after the last byte, or -1; *len the message's
// length byte.
int read_extended(struct iha_adapter* sc, int* len) {
    *len = 0;
    // Byte 0 is the length, so the loop ends at the index equal to it: for length 3, bytes 0 to 3
    // are read and all land in sc_msg. A length of 0 ends it after the first byte, and the caller
    // then rejects the message as unknown.
    for (int i = 0; i <= kMaxExtMsg + 1; i++) {
        const int r = iha_wait(sc, IHA_CMD_MSG_ACCEPT);
        if (r != IHA_PH_MSG_IN) return r;
        wr4(sc, IHA_XFER_COUNT, 1);
        if (iha_wait(sc, IHA_CMD_RECV_FIFO) == -1) return -1;
        const uint8_t b = rd(sc, IHA_FIFO);
        if (i < 4) sc->sc_msg[i] = b;
        if (i == 0) *len = b;
        // The last byte is returned not yet accepted. That leaves the caller free to raise ATN
        // first, which it must do to answer or reject the message.
        if (i == *len) return IHA_PH_MSG_IN;
    }
    return IHA_PH_MSG_IN;
}

// Handles SDTR and WDTR, whether the target began the exchange or is answering ours, and rejects
// any other extended message. The target's values are trimmed in place in sc_msg; if anything had
// to change, the trimmed message goes back as our reply, otherwise accepting it seals the
// agreement.
int iha_msgin_extended(struct iha_adapter* sc) {
    int len;
    const int r = read_extended(sc, &len);
    if (r != IHA_PH_MSG_IN) return r;
    struct iha_target_ctl* tcs = tcs_of(sc);
    if (tcs == nullptr) return -1;

    if (len == 3 && sc->sc_msg[1] == 0x01) {  // SDTR
        const uint8_t offer = iha_rate_tbl[tcs->flags & IHA_T_RATE_MASK];
        // Offset 0 means asynchronous, which needs no bargaining whatever the period says.
        if (sc->sc_msg[3] == 0) {
            iha_sync_done(sc);
            return iha_wait(sc, IHA_CMD_MSG_ACCEPT);
        }
        bool reply = false;
        if (tcs->flags & IHA_T_NO_SYNC) {
            sc->sc_msg[3] = 0;
            reply = true;
        } else if (sc->sc_msg[3] > 15) {
            sc->sc_msg[3] = 15;
            reply = true;
        }
        // A larger factor is a slower rate, so the slower side wins. With our offer at 0x19, a
        // target proposing period 0x0c and offset 31 is answered with 0x19 and 15, and those same
        // values are then put into force. A period beyond 0x3e is off the end of the rate table
        // and falls back to offset 0, asynchronous.
        if (offer > sc->sc_msg[2]) {
            sc->sc_msg[2] = offer;
            if (offer > 0x3e) sc->sc_msg[3] = 0;
            reply = true;
        } else if (sc->sc_msg[2] > 0x3e) {
            sc->sc_msg[3] = 0;
            reply = true;
        }
        if (!reply) {
            iha_sync_done(sc);
            return iha_wait(sc, IHA_CMD_MSG_ACCEPT);
        }
        set_atn(sc);
        if (iha_wait(sc, IHA_CMD_MSG_ACCEPT) != IHA_PH_MSG_OUT) return sc->sc_phase;
        flush_fifo(sc);
        iha_sync_done(sc);
        return iha_msgout_extended(sc);
    }

    if (len == 2 && sc->sc_msg[1] == 0x03) {  // WDTR
        bool reply = false;
        if (tcs->flags & IHA_T_NO_WIDE) {
            sc->sc_msg[2] = 0;
            reply = true;
        } else if (sc->sc_msg[2] > 2) {
            // Width codes are exponents: 0 is 8 bits, 1 is 16 and 2 is 32. A 32-bit proposal is
            // answered with 16, and anything above 2 is no valid width.
            return iha_msgout_reject(sc);
        } else if (sc->sc_msg[2] == 2) {
            sc->sc_msg[2] = 1;
            reply = true;
        }
        // The width in force from here: the target's, or the one our reply
        // sets (the chip must count the FIFO in the width the target uses).
        const uint32_t old = tcs->flags;
        tcs->sconfig0 = sc->sc_msg[2] == 1 ? IHA_SYNC_WIDE : 0;
        tcs->period = tcs->offset = 0;
        tcs->sconfig1 &= ~IHA_CFG1_SYNC;
        tcs->flags = (tcs->flags | IHA_T_WIDE_DONE) & ~IHA_T_SYNC_DONE;
        iha_update_xfer_mode(sc, sc->sc_actscb->target);
        wr(sc, IHA_CONFIG1, tcs->sconfig1);
        wr(sc, IHA_SYNC_CTRL, tcs->sconfig0);
        if (!reply) {
            // ATN raised here brings a MESSAGE OUT phase after the accept, and iha_state_3 uses it
            // to send the SDTR that should follow the width agreement.
            if ((old & (IHA_T_SYNC_DONE | IHA_T_NO_SYNC)) == 0) set_atn(sc);
            return iha_wait(sc, IHA_CMD_MSG_ACCEPT);
        }
        set_atn(sc);
        if (iha_wait(sc, IHA_CMD_MSG_ACCEPT) != IHA_PH_MSG_OUT) return sc->sc_phase;
        sc->sc_msg[0] = 2;
        sc->sc_msg[1] = 3;
        return iha_msgout_extended(sc);
    }

    return iha_msgout_reject(sc);
}

// Takes messages one byte at a time until the target leaves MESSAGE IN, and returns the new phase,
// or -1 once the connection is over or broken. The caller sets nextstat beforehand, since a
// DISCONNECT read here suspends the command.
int iha_msgin(struct iha_adapter* sc) {
    int r;
    for (;;) {
        if (rd(sc, IHA_FIFO_COUNT) & IHA_FIFO_COUNT_MASK) flush_fifo(sc);
        wr4(sc, IHA_XFER_COUNT, 1);
        if (iha_wait(sc, IHA_CMD_RECV_FIFO) == -1) return -1;
        const uint8_t msg = rd(sc, IHA_FIFO);
        switch (msg) {
        case 0x00:
            sc->sc_flags |= IHA_AF_EXPECT_DONE;
            flush_fifo(sc);
            // Accepting COMMAND COMPLETE must end the connection. Any phase coming back means the
            // target is still there, which counts as a broken sequence; the same holds for
            // DISCONNECT below.
            if (iha_wait(sc, IHA_CMD_MSG_ACCEPT) != -1) iha_bad_seq(sc);
            return -1;
        case 0x01: r = iha_msgin_extended(sc); break;
        // SAVE DATA POINTER, RESTORE POINTERS and NO OPERATION are accepted without changing the
        // SCB.
        case 0x02:
        case 0x03:
        case 0x08: r = iha_wait(sc, IHA_CMD_MSG_ACCEPT); break;
        case 0x04:
            sc->sc_flags |= IHA_AF_EXPECT_DISC;
            if (iha_wait(sc, IHA_CMD_MSG_ACCEPT) != -1) iha_bad_seq(sc);
            return -1;
        case 0x07: {
            clr_atn(sc);
            struct iha_target_ctl* tcs = tcs_of(sc);
            // A rejected WDTR leaves sync still to be settled, so ATN goes up again to get a phase
            // for the SDTR. After a rejected SDTR this test fails, as iha_msgout_sdtr has already
            // set SYNC_DONE, and the target stays asynchronous.
            if (tcs != nullptr && sync_wanted(tcs)) set_atn(sc);
            r = iha_wait(sc, IHA_CMD_MSG_ACCEPT);
            break;
        }
        case 0x23:
            r = iha_wait(sc, IHA_CMD_MSG_ACCEPT);
            if (r != IHA_PH_MSG_IN) return r;
            if (iha_wait(sc, IHA_CMD_RECV_FIFO) == -1) return -1;
            wr(sc, IHA_FIFO, 0);
            (void)rd(sc, IHA_FIFO);
            (void)rd(sc, IHA_FIFO);
            r = iha_wait(sc, IHA_CMD_MSG_ACCEPT);
            break;
        default:
            kern::printf("[debug] iha_msgin: bad msg type: %d\n", msg);
            r = iha_msgout_reject(sc);
            break;
        }
        if (r != IHA_PH_MSG_IN) return r;
    }
}

// ---- Data.

int iha_xfer_data(struct iha_adapter* sc, struct iha_cmd_block* scb, int direction) {
    if ((scb->flags & (IHA_F_DATA_IN | IHA_F_DATA_OUT)) != static_cast<uint32_t>(direction)) return 6;
    wr4(sc, IHA_XFER_COUNT, scb->buflen);
    const uint8_t dir = direction == IHA_F_DATA_IN ? IHA_DC_IN : IHA_DC_OUT;
    uint8_t cmd = dir;
    if (scb->flags & IHA_F_SG) {
        // With a scatter/gather list the DMA engine is given the list itself, so its count is 8
        // bytes per entry: 3 entries make 24. The SCSI transfer count above remains the number of
        // data bytes.
        wr4(sc, IHA_DMA_COUNT, static_cast<uint32_t>(scb->sg_size) * 8);
        cmd |= IHA_DC_SG;
    } else {
        wr4(sc, IHA_DMA_COUNT, scb->buflen);
    }
    wr4(sc, IHA_DMA_ADDR, scb->bufaddr);
    wr(sc, IHA_DMA_CMD, cmd);
    wr(sc, IHA_SCSI_CMD, direction == IHA_F_DATA_IN ? IHA_CMD_DMA_IN : IHA_CMD_DMA_OUT);
    scb->nextstat = 5;
    return 0;
}

bool wide_target(struct iha_adapter* sc) {
    const struct iha_target_ctl* tcs = tcs_of(sc);
    return tcs != nullptr && (tcs->sconfig0 & IHA_SYNC_WIDE) != 0;
}

bool expects_data(const struct iha_cmd_block* scb) { return (scb->flags & (IHA_F_DATA_IN | IHA_F_DATA_OUT)) != 0; }

// State 6: after the data phase.
int iha_state_6(struct iha_adapter* sc) {
    for (;;) {
        struct iha_cmd_block* scb = sc->sc_actscb;
        if (scb == nullptr) return -1;
        int r;
        switch (sc->sc_phase) {
        case IHA_PH_DATA_OUT:
            if (expects_data(scb)) scb->ha_stat = IHA_HS_OVERUNDER;
            do {
                // On a wide bus one transfer carries two bytes, so the count and the FIFO accesses
                // double. Were they not matched, a byte would be left in the FIFO to upset the
                // next phase.
                wr4(sc, IHA_XFER_COUNT, wide_target(sc) ? 2 : 1);
                wr(sc, IHA_FIFO, 0);
                if (wide_target(sc)) wr(sc, IHA_FIFO, 0);
                r = iha_wait(sc, IHA_CMD_SEND_FIFO);
            } while (r == IHA_PH_DATA_OUT);
            if (r == -1) return -1;
            wr(sc, IHA_CTRL1, IHA_C1_BUSFREE);
            flush_fifo(sc);
            break;
        case IHA_PH_DATA_IN:
            if (expects_data(scb)) scb->ha_stat = IHA_HS_OVERUNDER;
            do {
                const bool wide = wide_target(sc);
                wr4(sc, IHA_XFER_COUNT, wide ? 2 : 1);
                r = iha_wait(sc, IHA_CMD_RECV_FIFO);
                (void)rd(sc, IHA_FIFO);
                if (wide) (void)rd(sc, IHA_FIFO);
            } while (r == IHA_PH_DATA_IN);
            if (r == -1) return -1;
            flush_fifo(sc);
            break;
        case IHA_PH_STATUS: r = iha_status_msg(sc); break;
        case IHA_PH_MSG_OUT: r = iha_msgout(sc, 0x08); break;
        case IHA_PH_MSG_IN:
            // Set before iha_msgin because that may take a DISCONNECT: iha_next_state resumes at
            // this state after the reselection. States 3 and 4 record themselves in the same way.
            scb->nextstat = 6;
            r = iha_msgin(sc);
            break;
        default: iha_bad_seq(sc); return -1;
        }
        if (r == -1) return -1;
    }
}

// State 4: the data phase.
int iha_state_4(struct iha_adapter* sc) {
    for (;;) {
        struct iha_cmd_block* scb = sc->sc_actscb;
        if (scb == nullptr) return -1;
        // Nothing left to move, either because the command has no data or because all of it went,
        // so a further data phase is excess for iha_state_6 to absorb.
        if (scb->buflen == 0) return iha_state_6(sc);
        int r;
        switch (sc->sc_phase) {
        case IHA_PH_DATA_OUT:
        case IHA_PH_DATA_IN:
            r = iha_xfer_data(sc, scb, sc->sc_phase == IHA_PH_DATA_IN ? IHA_F_DATA_IN : IHA_F_DATA_OUT);
            if (r == 0) return 0;
            return iha_state_6(sc);
        case IHA_PH_STATUS:
            // Status has come with bytes still to go. For opcodes where a short answer is normal
            // this is success: an INQUIRY (0x12) for 255 bytes that got 36 reaches this point with
            // buflen 219, ends as IHA_HS_OK and reports 219 as its residue. Otherwise it is an
            // under-run.
            if (expects_data(scb))
                scb->ha_stat = iha_short_transfer_opcode(scb->cmd[0]) ? IHA_HS_OK : IHA_HS_OVERUNDER;
            r = iha_status_msg(sc);
            break;
        case IHA_PH_MSG_OUT:
            // The target gave us the MESSAGE OUT phase after a parity error. It is sent INITIATOR
            // DETECTED ERROR, and the zeroed buflen keeps any further DMA from starting;
            // iha_state_6 sees the command out with the parity status standing.
            if (sc->sc_status0 & IHA_S0_PARITY) {
                scb->buflen = 0;
                scb->ha_stat = IHA_HS_PARITY;
                if (iha_msgout(sc, 0x05) == -1) return -1;
                return iha_state_6(sc);
            }
            r = iha_msgout(sc, 0x08);
            break;
        case IHA_PH_MSG_IN:
            scb->nextstat = 4;
            r = iha_msgin(sc);
            break;
        default: iha_bad_seq(sc); return -1;
        }
        if (r == -1) return -1;
    }
}

// State 5: a DMA transfer ended.
int iha_state_5(struct iha_adapter* sc) {
    struct iha_cmd_block* scb = sc->sc_actscb;
    uint32_t left = rd4(sc, IHA_XFER_COUNT) & 0xffffff;
    if (rd(sc, IHA_DMA_CMD) & IHA_DC_WAS_IN) {
        if (sc->sc_status0 & IHA_S0_PARITY) scb->ha_stat = IHA_HS_PARITY;
        if (rd(sc, IHA_DMA_STAT2) & IHA_DS2_ACTIVE) {
            // Incoming bytes may still be on their way to memory, so the engine is told to flush
            // and is waited for. Aborting, as the outgoing side does, would lose them.
            wr(sc, IHA_DMA_CONFIG, (rd(sc, IHA_DMA_CONFIG) & 0x7f) | IHA_DCFG_FLUSH);
            if (!poll_bits(sc, IHA_DMA_STAT2, IHA_DS2_ACTIVE, 0))
                aprint_error_dev(sc->sc_dev, "DMA flush does not complete\n");
        }
    } else {
        // Outgoing bytes that were fetched but are still in the FIFO did not reach the target, so
        // they count as left. On a wide bus the FIFO counts two-byte units: 10 left plus a FIFO
        // count of 3 makes 16.
        if ((sc->sc_status1 & IHA_S1_XFER_DONE) == 0) {
            uint32_t fifo = rd(sc, IHA_FIFO_COUNT) & IHA_FIFO_COUNT_MASK;
            if (wide_target(sc)) fifo <<= 1;
            left += fifo;
        }
        if (rd(sc, IHA_DMA_STAT2) & IHA_DS2_ACTIVE) {
            wr(sc, IHA_DMA_CMD, IHA_DC_ABORT);
            if (!poll_bits(sc, IHA_DMA_STAT, IHA_DS_ABORTED, IHA_DS_ABORTED))
                aprint_error_dev(sc->sc_dev, "DMA abort does not complete\n");
        }
        // A single byte left while the target still asks for data is sitting in the FIFO and is
        // sent by hand. This has to come before the flush below, which would discard it.
        if (left == 1 && sc->sc_phase == IHA_PH_DATA_OUT) {
            if (iha_wait(sc, IHA_CMD_SEND_FIFO) == -1) return -1;
            scb->buflen = 0;
            return iha_state_6(sc);
        }
        if ((sc->sc_status1 & IHA_S1_XFER_DONE) == 0) flush_fifo(sc);
    }
    if (left == 0) {
        scb->buflen = 0;
        return iha_state_6(sc);
    }
    // The chip never reports more left than it was given.
    if (left > scb->buflen) left = scb->buflen;
    // From here `left` is the new buflen and `moved` the step forward. A plain buffer just has its
    // address advanced.
    uint32_t moved = scb->buflen - left;
    scb->buflen = left;
    if ((scb->flags & IHA_F_SG) == 0) {
        scb->bufaddr += moved;
        return iha_state_4(sc);
    }
    int idx = scb->sg_index;
    // Skips the list entries that are finished and trims the one that was cut. With entries of
    // 4096, 4096 and 2000 bytes and 5000 moved, entry 0 is done, 904 remain to be skipped, and
    // entry 1 becomes 3192 bytes starting 904 further on.
    while (idx < scb->sg_max && moved >= scb->sglist[idx].sg_len) {
        moved -= scb->sglist[idx].sg_len;
        idx++;
    }
    if (idx >= scb->sg_max) return iha_state_6(sc);
    scb->sglist[idx].sg_len -= moved;
    scb->sglist[idx].sg_addr += moved;
    // The chip reads the list from memory by DMA, so the trimmed entry must be synced before the
    // next transfer starts.
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, scb->sgoffset, IHA_SG_SIZE, BUS_DMASYNC_PREWRITE);
    // bufaddr is the bus address of the list here, not of the data, and moves 8 bytes per finished
    // entry. sg_index must be updated after this line, which needs its old value for the
    // difference.
    scb->bufaddr += static_cast<uint32_t>(idx - scb->sg_index) * 8;
    scb->sg_index = idx;
    scb->sg_size = scb->sg_max - idx;
    return iha_state_4(sc);
}

// State 3: command and early message phases.
int iha_state_3(struct iha_adapter* sc) {
    for (;;) {
        struct iha_cmd_block* scb = sc->sc_actscb;
        if (scb == nullptr) return -1;
        int r;
        switch (sc->sc_phase) {
        case IHA_PH_COMMAND:
            // Reached when the command was not sent along with the selection, as after a
            // negotiation. If the target still asks for command bytes once the whole CDB has gone,
            // the two sides disagree on its length and the command is given up.
            for (int i = 0; i < scb->cmdlen; i++) wr(sc, IHA_FIFO, scb->cmd[i]);
            if (iha_wait(sc, IHA_CMD_SEND_FIFO) == -1) return -1;
            if (sc->sc_phase == IHA_PH_COMMAND) {
                iha_bad_seq(sc);
                return -1;
            }
            return iha_state_4(sc);
        case IHA_PH_STATUS: r = iha_status_msg(sc); break;
        // This is where the SDTR goes out after a width exchange raised ATN. With nothing to
        // negotiate the target still has to be given a message, so it gets a NO OPERATION.
        case IHA_PH_MSG_OUT: r = sync_wanted(scb->tcs) ? iha_msgout_sdtr(sc) : iha_msgout(sc, 0x08); break;
        case IHA_PH_MSG_IN:
            scb->nextstat = 3;
            r = iha_msgin(sc);
            break;
        default:
            kern::printf("[debug] -s3- bad phase = %d\n", sc->sc_phase);
            iha_bad_seq(sc);
            return -1;
        }
        if (r == -1) return -1;
    }
}

// Called at the first event after a selection that did not fail. From now on the command counts
// against its target, which holds back others in iha_find_pend_scb, and a bus reset reports it
// instead of queueing it again.
void mark_busy(struct iha_adapter* sc, struct iha_cmd_block* scb) {
    scb->status = IHA_SCB_BUSY;
    if (scb->scb_tagmsg == 0)
        scb->tcs->active_scb = scb;
    else
        scb->tcs->tagcnt++;
    wr(sc, IHA_CONFIG1, scb->tcs->sconfig1);
}

// State 8: BUS DEVICE RESET after a select and stop.
int iha_state_8(struct iha_adapter* sc) {
    struct iha_cmd_block* scb = sc->sc_actscb;
    if (sc->sc_phase != IHA_PH_MSG_OUT) {
        iha_bad_seq(sc);
        return -1;
    }
    wr(sc, IHA_FIFO, 0x0c);
    const int target = scb->target;
    struct iha_target_ctl* tcs = scb->tcs;
    // The SCB is finished before the message is sent, so no command is active when the target
    // drops the bus. iha_wait then takes the EXPECT_DISC path and returns -1; any phase returned
    // means the target did not let go.
    iha_append_done_scb(sc, scb, IHA_HS_OK);
    iha_reset_tcs(sc, tcs);
    const int s = splbio();
    for (int i = 0; i < IHA_MAX_SCB; i++) {
        struct iha_cmd_block* o = &sc->sc_scb[i];
        // The reset reaches every command of this target, so its others are dealt with as in
        // iha_reset_scsi_bus: those on the bus or disconnected end with IHA_HS_DEVRESET, and one
        // still in selection returns to the queue.
        if (o == scb || o->target != target || o->xs == nullptr) continue;
        if (o->status == IHA_SCB_SELECT) {
            if (o == sc->sc_actscb) sc->sc_actscb = nullptr;
            o->status = IHA_SCB_FREE;
            list_push(&sc->sc_pendscb, o);
        } else if (o->status == IHA_SCB_BUSY) {
            iha_append_done_scb(sc, o, IHA_HS_DEVRESET);
        }
    }
    splx(s);
    sc->sc_flags |= IHA_AF_EXPECT_DISC;
    if (iha_wait(sc, IHA_CMD_SEND_FIFO) != -1) iha_bad_seq(sc);
    return -1;
}

// A chip event with nothing of ours connected (a command timed out while
// on the bus): the target is told to abort, and the bus is reset when it
// will not let go.
int iha_abort_connection(struct iha_adapter* sc) {
    // With ATN up, the target should soon turn to MESSAGE OUT and can be sent ABORT. Until then
    // each phase it offers is served one byte at a time, received bytes being discarded and zeros
    // sent, for at most 64 rounds before the bus is reset.
    set_atn(sc);
    for (int guard = 0; guard < 64; guard++) {
        int r;
        switch (sc->sc_phase) {
        case IHA_PH_MSG_OUT:
            sc->sc_flags |= IHA_AF_EXPECT_DISC;
            r = iha_msgout(sc, 0x06);
            if (r == -1) return -1;
            break;
        case IHA_PH_DATA_IN:
        case IHA_PH_STATUS:
        case IHA_PH_MSG_IN:
            wr4(sc, IHA_XFER_COUNT, 1);
            r = iha_wait(sc, sc->sc_phase == IHA_PH_MSG_IN ? IHA_CMD_MSG_ACCEPT : IHA_CMD_RECV_FIFO);
            flush_fifo(sc);
            break;
        default:
            wr4(sc, IHA_XFER_COUNT, 1);
            wr(sc, IHA_FIFO, 0);
            r = iha_wait(sc, IHA_CMD_SEND_FIFO);
            break;
        }
        if (r == -1) return -1;
    }
    // ABORT may have been sent without effect; a flag left set would make a later, unexpected
    // disconnect look planned.
    sc->sc_flags &= ~IHA_AF_EXPECT_DISC;
    iha_reset_scsi_bus(sc);
    iha_reset_chip(sc);
    return -1;
}

// Resumes the active command at the state its nextstat recorded. The states return 0 when a DMA
// transfer was started and -1 when there is nothing further to do for this event.
int iha_next_state(struct iha_adapter* sc) {
    struct iha_cmd_block* scb = sc->sc_actscb;
    if (scb == nullptr) {
        // Only a connection nobody answers for raises a service request
        // without an active command.
        if (sc->sc_istat & (IHA_IS_SERVICE | IHA_IS_SERVICE2)) return iha_abort_connection(sc);
        return -1;
    }
    switch (scb->nextstat) {
    case 1:
    case 2: {
        // The selection worked. State 1 stopped right after ATN so that messages can be sent one
        // by one; state 2 sent the IDENTIFY and the CDB along with the selection.
        mark_busy(sc, scb);
        if (scb->nextstat == 2) {
            // When the chip reports that the whole command went out, the data phase is next.
            // Otherwise the target broke off early: the unsent bytes are cleared from the FIFO and
            // iha_state_3 goes by whatever phase the target chose.
            if (sc->sc_status1 & IHA_S1_CMD_SENT) {
                scb->nextstat = 4;
                return iha_state_4(sc);
            }
            flush_fifo(sc);
            clr_atn(sc);
            return iha_state_3(sc);
        }
        struct iha_target_ctl* tcs = scb->tcs;
        if (sc->sc_phase == IHA_PH_MSG_OUT) {
            wr(sc, IHA_CTRL1, IHA_C1_MSGOUT);
            wr(sc, IHA_FIFO, scb->scb_id);
            if (scb->scb_tagmsg != 0) {
                wr(sc, IHA_FIFO, scb->scb_tagmsg);
                wr(sc, IHA_FIFO, scb->scb_tagid);
            }
            int r = 0;
            // Width comes before sync, since a width agreement cancels a synchronous one. The DONE
            // flag is set before sending, so a target that refuses is not asked again for each
            // command. The IDENTIFY already in the FIFO goes out in front of the negotiation
            // message.
            if (wide_wanted(tcs)) {
                tcs->flags |= IHA_T_WIDE_DONE;
                sc->sc_msg[0] = 2;
                sc->sc_msg[1] = 3;
                sc->sc_msg[2] = 1;
                r = iha_msgout_extended(sc);
            } else if (sync_wanted(tcs)) {
                r = iha_msgout_sdtr(sc);
            }
            if (r == -1) return -1;
        } else {
            flush_fifo(sc);
            clr_atn(sc);
        }
        return iha_state_3(sc);
    }
    case 3: return iha_state_3(sc);
    case 4: return iha_state_4(sc);
    case 5: return iha_state_5(sc);
    case 6: return iha_state_6(sc);
    case 8: return iha_state_8(sc);
    default: iha_bad_seq(sc); return -1;
    }
}

// Loads the FIFO with what the chip is to send during selection, takes the SCB off the pending
// list and starts the chip. The command write comes last: the FIFO and the driver's state must be
// ready when the chip begins. With SEL_ATN_STOP nothing is loaded, as the messages follow in
// iha_next_state.
void iha_select(struct iha_adapter* sc, struct iha_cmd_block* scb, uint8_t cmd) {
    switch (cmd) {
    case IHA_CMD_SEL_ATN_STOP: scb->nextstat = 1; break;
    case IHA_CMD_SEL_ATN3:
        wr(sc, IHA_FIFO, scb->scb_id);
        wr(sc, IHA_FIFO, scb->scb_tagmsg);
        wr(sc, IHA_FIFO, scb->scb_tagid);
        for (int i = 0; i < scb->cmdlen; i++) wr(sc, IHA_FIFO, scb->cmd[i]);
        scb->nextstat = 2;
        break;
    default:
        wr(sc, IHA_FIFO, scb->scb_id);
        for (int i = 0; i < scb->cmdlen; i++) wr(sc, IHA_FIFO, scb->cmd[i]);
        scb->nextstat = 2;
        break;
    }
    const int s = splbio();
    list_unlink(&sc->sc_pendscb, scb);
    scb->status = IHA_SCB_SELECT;
    sc->sc_actscb = scb;
    splx(s);
    wr(sc, IHA_SCSI_CMD, cmd);
}

// A target has come back. The job is to find which command it belongs to, from the target's active
// command or from a tag message, and resume it; a target that matches nothing is told to abort.
int iha_resel(struct iha_adapter* sc) {
    const int s = splbio();
    // The reselection got in ahead of our own selection, so the command being selected goes back
    // to the head of the queue to be tried again.
    if (sc->sc_actscb != nullptr && sc->sc_actscb->status == IHA_SCB_SELECT) {
        sc->sc_actscb->status = IHA_SCB_FREE;
        list_push(&sc->sc_pendscb, sc->sc_actscb);
    }
    sc->sc_actscb = nullptr;
    splx(s);

    const int target = rd(sc, IHA_SCSI_ID) & 0x0f;
    const int lun = rd(sc, IHA_LUN) & 0x07;
    struct iha_target_ctl* tcs = &sc->sc_tcs[target];
    // The target's agreed transfer settings must be in the chip before any data phase, as the chip
    // may last have been set up for another target.
    wr(sc, IHA_CONFIG1, tcs->sconfig1);
    wr(sc, IHA_SYNC_CTRL, tcs->sconfig0);

    struct iha_cmd_block* scb = nullptr;
    uint8_t abort = 0x06;
    bool matched_path = true;
    if (tcs->active_scb != nullptr) {
        scb = tcs->active_scb;
    } else if (tcs->tagcnt == 0) {
        // Nothing of this target's is on the bus or away: ABORT, with ATN
        // raised before the IDENTIFY is accepted so the target hears it.
        scb = nullptr;
    } else {
        // Tagged commands are outstanding, so the IDENTIFY is accepted to let the target send its
        // queue tag message, 0x20 to 0x22, and then the tag. A tag is the index of its SCB. If the
        // tag was read but its SCB does not match, ABORT TAG ends that one command; if no tag
        // came, plain ABORT is used.
        abort = 0x0d;
        int r = iha_wait(sc, IHA_CMD_MSG_ACCEPT);
        if (r == -1) return -1;
        if (r == IHA_PH_MSG_IN) {
            wr4(sc, IHA_XFER_COUNT, 1);
            if (iha_wait(sc, IHA_CMD_RECV_FIFO) == -1) return -1;
            const uint8_t tagmsg = rd(sc, IHA_FIFO);
            if (tagmsg >= 0x20 && tagmsg <= 0x22) {
                r = iha_wait(sc, IHA_CMD_MSG_ACCEPT);
                if (r == -1) return -1;
                if (r == IHA_PH_MSG_IN) {
                    wr4(sc, IHA_XFER_COUNT, 1);
                    if (iha_wait(sc, IHA_CMD_RECV_FIFO) == -1) return -1;
                    const uint8_t tag = rd(sc, IHA_FIFO);
                    if (tag < IHA_MAX_SCB) scb = &sc->sc_scb[tag];
                } else {
                    matched_path = false;
                }
            } else {
                matched_path = false;
            }
        } else {
            matched_path = false;
        }
        if (!matched_path) abort = 0x06;
    }

    // Everything has to agree, including the status. A command that timed out is no longer BUSY,
    // so its target is told to abort instead of moving data for a finished request.
    if (scb != nullptr && scb->target == target && scb->lun == lun && scb->status == IHA_SCB_BUSY) {
        // Made active before the accept, since the wait may already bring an event that needs the
        // active command.
        sc->sc_actscb = scb;
        if (iha_wait(sc, IHA_CMD_MSG_ACCEPT) == -1) return -1;
        return iha_next_state(sc);
    }

    set_atn(sc);
    if (iha_wait(sc, IHA_CMD_MSG_ACCEPT) == -1) return -1;
    if (sc->sc_phase == IHA_PH_MSG_OUT) {
        sc->sc_flags |= IHA_AF_EXPECT_DISC;
        if (iha_msgout(sc, abort) == -1) return -1;
    } else {
        iha_bad_seq(sc);
    }
    return -1;
}

// ---- Scheduling and the service loop.

struct iha_cmd_block* iha_find_pend_scb(struct iha_adapter* sc) {
    if (sc->sc_actscb != nullptr) return nullptr;
    const int s = splbio();
    struct iha_cmd_block* scb = sc->sc_pendscb.head;
    for (; scb != nullptr; scb = scb->next) {
        const struct iha_target_ctl* tcs = scb->tcs;
        if (scb->xs != nullptr && (scb->xs->xs_control & kXcReset)) break;
        // An untagged command needs the target to itself, while a tagged one only needs no
        // untagged command to be active. A reset request and a REQUEST SENSE wait for neither.
        if (scb->scb_tagmsg == 0) {
            if (is_sense_cdb(scb)) break;
            if (tcs->tagcnt == 0 && tcs->active_scb == nullptr) break;
        } else if (tcs->active_scb == nullptr) {
            break;
        }
    }
    splx(s);
    return scb;
}

// Wipes the links to the transfer and the target before the SCB joins the free list, so that a
// late iha_timeout finds no xs and returns. The SCB must already be off the pending and done
// lists.
void iha_free_scb(struct iha_adapter* sc, struct iha_cmd_block* scb) {
    const int s = splbio();
    if (scb == sc->sc_actscb) sc->sc_actscb = nullptr;
    scb->status = IHA_SCB_FREE;
    scb->ha_stat = scb->ta_stat = 0;
    scb->nextstat = 0;
    scb->scb_tagmsg = 0;
    scb->xs = nullptr;
    scb->tcs = nullptr;
    list_append(&sc->sc_freescb, scb);
    splx(s);
}

// Reuses the SCB for a REQUEST SENSE; false when it cannot.
bool iha_push_sense_request(struct iha_adapter* sc, struct iha_cmd_block* scb) {
    struct scsipi_xfer* xs = scb->xs;
    // Bit 6 of the IDENTIFY, the permission to disconnect, is left out, so the target should hold
    // the bus until the sense data is in.
    scb->scb_id = static_cast<uint8_t>(0x80 | scb->lun);
    scb->flags = IHA_F_DATA_IN | IHA_F_SENSE;
    scb->scb_tagmsg = 0;
    scb->ta_stat = 0;
    scb->ha_stat = 0;
    scb->cmdlen = 6;
    memset(scb->cmd, 0, sizeof scb->cmd);
    scb->cmd[0] = 0x03;
    scb->cmd[1] = static_cast<uint8_t>(scb->lun << 5);
    scb->cmd[4] = sizeof(struct scsi_sense_data);
    scb->buflen = sizeof(struct scsi_sense_data);
    // Reuses the command's own DMA map, so the data buffer must have been unloaded first, as
    // iha_done_scb does. The flags are already set to SENSE here even if the load fails, which is
    // why the caller tests them again.
    const int error = bus_dmamap_load(sc->sc_dmat, scb->dmap, &xs->sense.scsi_sense, sizeof(struct scsi_sense_data),
                                      nullptr, BUS_DMA_NOWAIT | BUS_DMA_READ);
    if (error != 0) {
        kern::printf("iha_push_sense_request: cannot bus_dmamap_load()\n");
        return false;
    }
    bus_dmamap_sync(sc->sc_dmat, scb->dmap, 0, scb->dmap->dm_mapsize, BUS_DMASYNC_PREREAD);
    xs->error = XE_SENSE;
    iha_exec_scb(sc, scb);
    return true;
}

// Turns the host and target status into a midlayer error and hands the transfer back, or sends the
// SCB round once more to fetch sense data. In that case the xs is not completed yet; that happens
// when the REQUEST SENSE itself comes through here.
void iha_done_scb(struct iha_adapter* sc, struct iha_cmd_block* scb) {
    struct scsipi_xfer* xs = scb->xs;
    const int s = splbio();
    list_unlink(&sc->sc_donescb, scb);
    scb->status = IHA_SCB_ALLOC;
    splx(s);
    if (xs == nullptr) {
        iha_free_scb(sc, scb);
        return;
    }
    callout_stop(&xs->xs_callout);
    if (scb->flags & (IHA_F_DATA_IN | IHA_F_DATA_OUT)) {
        bus_dmamap_sync(sc->sc_dmat, scb->dmap, 0, scb->dmap->dm_mapsize,
                        (scb->flags & IHA_F_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(sc->sc_dmat, scb->dmap);
    }
    xs->status = static_cast<uint8_t>(scb->ta_stat);

    // A command that ends short with a status other than GOOD says why it
    // moved less: its status decides (a CHECK CONDITION gets its sense).
    int hastat = scb->ha_stat;
    // Example: a READ that ends after no data with CHECK CONDITION (0x02) arrives as an under-run.
    // Treated as IHA_HS_OK it reaches the target-status switch and gets its sense fetched, instead
    // of failing with the cause unknown.
    if (hastat == IHA_HS_OVERUNDER && scb->ta_stat != 0x00 && scb->ta_stat != 0x04 && scb->ta_stat != 0x10 &&
        scb->ta_stat != 0x14)
        hastat = IHA_HS_OK;
    switch (hastat) {
    case IHA_HS_OK:
        switch (scb->ta_stat) {
        case 0x00:
        case 0x04:
        case 0x10:
        case 0x14:
            xs->resid = static_cast<int>(scb->buflen);
            xs->error = (scb->flags & IHA_F_SENSE) ? XE_SENSE : XE_NOERROR;
            break;
        case 0x08:
        case 0x18:
        case 0x28: xs->error = XE_BUSY; break;
        case 0x02:
        case 0x22:
        case 0x30:
            // A CHECK CONDITION may follow a reset or power cycle in which the target forgot its
            // agreements, so both are negotiated again, beginning with the REQUEST SENSE.
            scb->tcs->flags &= ~(IHA_T_WIDE_DONE | IHA_T_SYNC_DONE);
            // IHA_F_SENSE stops a loop: a REQUEST SENSE that itself ends with CHECK CONDITION is
            // not answered with another one but fails the transfer.
            if ((scb->flags & IHA_F_SENSE) == 0 && iha_push_sense_request(sc, scb)) return;
            if (scb->flags & IHA_F_SENSE) {
                scb->flags &= ~IHA_F_SENSE;
                aprint_error_dev(sc->sc_dev, "request sense failed\n");
            }
            xs->error = XE_DRIVER_FAILURE;
            break;
        default: xs->error = XE_DRIVER_FAILURE; break;
        }
        break;
    case IHA_HS_TIMEOUT: xs->error = XE_TIMEOUT; break;
    case IHA_HS_PARITY:
        aprint_error_dev(sc->sc_dev, "SCSI Parity error detected\n");
        xs->error = XE_DRIVER_FAILURE;
        break;
    case IHA_HS_SELTIMEOUT: xs->error = XE_SELTIMEOUT; break;
    // The target let the bus go mid-command, or the phases made no sense
    // (the bus was reset): the command is lost, like a timed-out one, and
    // the midlayer retries it.
    case IHA_HS_BADSEQ: xs->error = XE_TIMEOUT; break;
    case IHA_HS_BUSRESET:
    case IHA_HS_DEVRESET: xs->error = XE_RESET; break;
    default: xs->error = XE_DRIVER_FAILURE; break;
    }
    // The SCB is given back only after this call. A new request made from within it therefore
    // takes another SCB, and iha_kick leaves it queued, as the service loop is already running.
    scsipi_done(xs);
    iha_free_scb(sc, scb);
}

void iha_complete_done(struct iha_adapter* sc) {
    for (;;) {
        const int s = splbio();
        // Starts from the head each time round and does not keep a next pointer, since completing
        // one command can change the list. iha_done_scb unlinks the entry, so the loop makes
        // progress.
        struct iha_cmd_block* scb = sc->sc_donescb.head;
        splx(s);
        if (scb == nullptr) return;
        iha_done_scb(sc, scb);
    }
}

// One chip event, as the interrupt status says.  True when it was a bus
// event (a reset, reselection, bus free or service request).
bool iha_dispatch(struct iha_adapter* sc) {
    sc->sc_status0 = rd(sc, IHA_STAT0);
    sc->sc_status1 = rd(sc, IHA_STAT1);
    sc->sc_istat = rd(sc, IHA_ISTAT);
    sc->sc_phase = sc->sc_status0 & IHA_S0_PHASE;
    if (sc->sc_istat & IHA_IS_RESET) {
        iha_reset_scsi_bus(sc);
        return true;
    }
    if (sc->sc_istat & IHA_IS_RESELECTED) {
        (void)iha_resel(sc);
        return true;
    }
    if (sc->sc_istat & (IHA_IS_BUSFREE | IHA_IS_DISCONNECT)) {
        iha_busfree(sc);
        return true;
    }
    if (sc->sc_istat & (IHA_IS_SERVICE | IHA_IS_SERVICE2)) {
        (void)iha_next_state(sc);
        return true;
    }
    if (sc->sc_istat & IHA_IS_REFRESH) wr(sc, IHA_SCSI_CTRL, rd(sc, IHA_SCSI_CTRL));
    return false;
}

bool int_pending(struct iha_adapter* sc) { return (rd(sc, IHA_STAT0) & IHA_S0_INTPEND) != 0; }

// A polled transfer: chip events are served until its command leaves the
// bus (done, or requeued for its REQUEST SENSE), for up to its time-out.
void iha_poll(struct iha_adapter* sc, struct iha_cmd_block* scb, struct scsipi_xfer* xs) {
    int ms = xs->timeout;
    if (ms < 0) return;
    if (ms == 0) {
        iha_timeout(scb);
        return;
    }
    // Reselections and disconnects for other commands are served here as well. Only idle passes
    // use up the time-out: a timeout of 500 allows 500 waits of 1 ms, and served events are not
    // counted.
    while (scb->xs == xs && scb->status >= IHA_SCB_SELECT) {
        if (int_pending(sc)) {
            (void)iha_dispatch(sc);
            continue;
        }
        if (ms-- <= 0) {
            // The service loop is running, so iha_timeout only puts the command on the done list;
            // iha_main completes it right after this returns.
            iha_timeout(scb);
            return;
        }
        delay(1000);
    }
}

// Each pass serves one chip event, starts a command if the event left the bus alone, and completes
// what is done. Once a command is selected or its DMA runs, iha_find_pend_scb returns null and the
// loop exits; the next interrupt brings it back.
void iha_main(struct iha_adapter* sc) {
    for (;;) {
        bool bus_event = false;
        if (int_pending(sc)) bus_event = iha_dispatch(sc);
        if (!bus_event) {
            struct iha_cmd_block* scb = iha_find_pend_scb(sc);
            if (scb != nullptr) {
                struct iha_target_ctl* tcs = scb->tcs;
                // Our own ID goes in the high half and the target in the low half: ID 7 selecting
                // target 3 writes 0x73.
                wr(sc, IHA_SCSI_ID, static_cast<uint8_t>((sc->sc_id << 4) | scb->target));
                struct scsipi_xfer* xs = scb->xs;
                if (xs != nullptr && (xs->xs_control & kXcReset)) {
                    iha_select(sc, scb, IHA_CMD_SEL_ATN_STOP);
                    // Must follow iha_select, which sets nextstat to 1 for this command. State 8
                    // then sends the BUS DEVICE RESET where state 1 would send the IDENTIFY.
                    scb->nextstat = 8;
                } else {
                    wr(sc, IHA_SYNC_CTRL, tcs->sconfig0);
                    // A negotiation needs the chip to stop after ATN so that messages can be
                    // added. Otherwise the selection carries everything: three message bytes for a
                    // tagged command, one for an untagged one, and then the CDB.
                    if (wide_wanted(tcs) || sync_wanted(tcs))
                        iha_select(sc, scb, IHA_CMD_SEL_ATN_STOP);
                    else
                        iha_select(sc, scb, scb->scb_tagmsg != 0 ? IHA_CMD_SEL_ATN3 : IHA_CMD_SEL_ATN);
                }
                if (xs != nullptr && (xs->xs_control & XC_POLL)) iha_poll(sc, scb, xs);
            }
        }
        iha_complete_done(sc);
        if (!int_pending(sc) && iha_find_pend_scb(sc) == nullptr) return;
    }
}

// Runs the service loop unless it is running already.
void iha_kick(struct iha_adapter* sc, int s) {
    if (sc->sc_semaph != -1) {
        splx(s);
        return;
    }
    // Masked while still at splbio: from here the loop polls the chip itself, and an interrupt
    // would only find the semaphore taken.
    wr(sc, IHA_IMASK, IHA_IMASK_ALL);
    sc->sc_semaph = 0;
    splx(s);
    iha_main(sc);
    s = splbio();
    sc->sc_semaph = -1;
    wr(sc, IHA_IMASK, IHA_IMASK_NORMAL);
    splx(s);
}

// Fills in the chip's view of the buffer, arms the time-out and queues the SCB. iha_run_xfer uses
// it for new commands and iha_push_sense_request for sense, so fields left over from an earlier
// use, such as IHA_F_SG, have to be set or cleared on each path.
void iha_exec_scb(struct iha_adapter* sc, struct iha_cmd_block* scb) {
    bus_dmamap_t dm = scb->dmap;
    struct scsipi_xfer* xs = scb->xs;
    if ((scb->flags & (IHA_F_DATA_IN | IHA_F_DATA_OUT)) != 0 && dm->dm_nsegs > 1) {
        const int n = dm->dm_nsegs < IHA_MAX_SG ? dm->dm_nsegs : IHA_MAX_SG;
        for (int i = 0; i < n; i++) {
            scb->sglist[i].sg_addr = static_cast<uint32_t>(dm->dm_segs[i].ds_addr);
            scb->sglist[i].sg_len = static_cast<uint32_t>(dm->dm_segs[i].ds_len);
        }
        bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, scb->sgoffset, IHA_SG_SIZE, BUS_DMASYNC_PREWRITE);
        scb->flags |= IHA_F_SG;
        scb->sg_size = scb->sg_max = n;
        scb->sg_index = 0;
        // For a list, bufaddr is the bus address of this SCB's own list in the control area; for a
        // single segment it is the data itself.
        scb->bufaddr = scb->sg_addr;
    } else if ((scb->flags & (IHA_F_DATA_IN | IHA_F_DATA_OUT)) != 0) {
        scb->flags &= ~IHA_F_SG;
        scb->bufaddr = static_cast<uint32_t>(dm->dm_segs[0].ds_addr);
    } else {
        scb->flags &= ~IHA_F_SG;
        scb->bufaddr = 0;
    }
    // A polled transfer gets no callout, as iha_poll counts its time itself. The callout is armed
    // before the SCB is queued, because iha_kick below may already run the command to its end and
    // stop it.
    if (xs != nullptr && (xs->xs_control & XC_POLL) == 0) {
        callout_reset(&xs->xs_callout, ms_to_ticks(xs->timeout), iha_timeout, scb);
    }
    int s = splbio();
    scb->status = IHA_SCB_FREE;
    if ((xs != nullptr && (xs->xs_control & XC_ASYNC)) || is_sense_cdb(scb))
        list_push(&sc->sc_pendscb, scb);
    else
        list_append(&sc->sc_pendscb, scb);
    iha_kick(sc, s);
}

// Clearing the DONE flags is all it takes to start a new negotiation: the target's next command
// sees that it is wanted. Asking for wide drops sync too, as a width agreement cancels it.
void iha_set_xfer_mode(struct iha_adapter* sc, const struct scsipi_xfer_mode* xm) {
    if (xm->xm_target < 0 || xm->xm_target >= IHA_MAX_TARGETS) return;
    struct iha_target_ctl* tcs = &sc->sc_tcs[xm->xm_target];
    const int s = splbio();
    if ((xm->xm_mode & PCAP_WIDE16) && (tcs->flags & IHA_T_NO_WIDE) == 0)
        tcs->flags &= ~(IHA_T_WIDE_DONE | IHA_T_SYNC_DONE);
    if ((xm->xm_mode & PCAP_SYNC) && (tcs->flags & IHA_T_NO_SYNC) == 0) tcs->flags &= ~IHA_T_SYNC_DONE;
    const bool settled = (tcs->flags & (IHA_T_WIDE_DONE | IHA_T_SYNC_DONE)) == (IHA_T_WIDE_DONE | IHA_T_SYNC_DONE);
    splx(s);
    // With both agreements already made, no negotiation is due that would report the mode, so it
    // is reported at once.
    if (settled) iha_update_xfer_mode(sc, xm->xm_target);
}

// Entry point for a midlayer transfer: it checks the request, claims an SCB, maps the data and
// passes it to iha_exec_scb. Each failure sets xs->error and calls scsipi_done itself, so the
// caller has its answer through the xs in every case.
void iha_run_xfer(struct iha_adapter* sc, struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    if (xs->cmdlen > 12 || periph->periph_target >= IHA_MAX_TARGETS || periph->periph_target < 0 ||
        periph->periph_lun < 0 || periph->periph_lun > 7 || xs->cmdlen <= 0) {
        xs->error = XE_DRIVER_FAILURE;
        scsipi_done(xs);
        return;
    }
    int s = splbio();
    struct iha_cmd_block* scb = sc->sc_freescb.head;
    if (scb != nullptr) {
        // Taken off the list at splbio and marked ALLOC before the level drops, so that no other
        // request can claim the same SCB.
        list_unlink(&sc->sc_freescb, scb);
        scb->status = IHA_SCB_ALLOC;
    }
    splx(s);
    if (scb == nullptr) {
        xs->error = XE_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    scb->target = periph->periph_target;
    scb->lun = periph->periph_lun;
    scb->tcs = &sc->sc_tcs[scb->target];
    scb->xs = xs;
    // The IDENTIFY byte: bit 7 marks it, bit 6 lets the target disconnect, and the low bits are
    // the LUN. LUN 2 gives 0xc2, or 0x82 for a REQUEST SENSE, which should stay connected.
    scb->scb_id = static_cast<uint8_t>(((xs->xs_control & XC_REQSENSE) ? 0x80 : 0xc0) | scb->lun);
    scb->scb_tagmsg = 0;
    scb->cmdlen = xs->cmdlen;
    memset(scb->cmd, 0, sizeof scb->cmd);
    memcpy(scb->cmd, xs->cmd, static_cast<size_t>(xs->cmdlen));
    scb->buflen = static_cast<uint32_t>(xs->datalen);
    scb->flags = 0;
    scb->ha_stat = scb->ta_stat = 0;
    if (xs->xs_control & XC_DATA_OUT) scb->flags |= IHA_F_DATA_OUT;
    if (xs->xs_control & XC_DATA_IN) scb->flags |= IHA_F_DATA_IN;
    // A transfer of no bytes must not keep its direction flags, or a map that was never loaded
    // would be synced, used for the address and unloaded later.
    if (xs->datalen == 0) scb->flags &= ~(IHA_F_DATA_IN | IHA_F_DATA_OUT);
    if (scb->flags & (IHA_F_DATA_IN | IHA_F_DATA_OUT)) {
        const int flags = ((xs->xs_control & XC_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) | BUS_DMA_STREAMING |
                          ((scb->flags & IHA_F_DATA_IN) ? BUS_DMA_READ : BUS_DMA_WRITE);
        const int error = bus_dmamap_load(sc->sc_dmat, scb->dmap, xs->data, static_cast<bus_size_t>(xs->datalen),
                                          nullptr, flags);
        if (error != 0) {
            kern::printf("%s: error %d loading DMA map\n", device_xname(sc->sc_dev), error);
            iha_free_scb(sc, scb);
            xs->error = XE_DRIVER_FAILURE;
            scsipi_done(xs);
            return;
        }
        bus_dmamap_sync(sc->sc_dmat, scb->dmap, 0, scb->dmap->dm_mapsize,
                        (scb->flags & IHA_F_DATA_IN) ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    }
    iha_exec_scb(sc, scb);
}

// Defaults for an adapter whose EEPROM cannot be trusted: ID 7, every
// target offered the fastest rate with wide and synchronous allowed.
void iha_default_eeprom(uint16_t* w) {
    // Zeroed target words mean rate index 0 and no NO_SYNC or NO_WIDE flag. The checksum word is
    // left at zero too, as iha_attach does not verify these defaults.
    memset(w, 0, IHA_EE_WORDS * sizeof w[0]);
    w[0] = IHA_EE_SIGNATURE;
    w[IHA_EE_W_CONFIG] = 7;
    w[IHA_EE_W_TARGETS] = IHA_MAX_TARGETS << 8;
}

}  // namespace

// Tells iha_state_4 which opcodes may end with data left over without this being an error. An
// opcode missing here has a short transfer reported as IHA_HS_OVERUNDER.
bool iha_short_transfer_opcode(uint8_t op) {
    static constexpr uint8_t kOps[] = {0x03, 0x12, 0x1a, 0x1c, 0x23, 0x29, 0x34, 0x37, 0x3c, 0x42, 0x43,
                                       0x44, 0x46, 0x4a, 0x4d, 0x51, 0x52, 0x59, 0x5a, 0x5c, 0x5e, 0x84,
                                       0xa0, 0xa3, 0xa4, 0xad, 0xb4, 0xb5, 0xb7, 0xb8, 0xba, 0xbd, 0xbe};
    for (uint8_t o : kOps)
        if (o == op) return true;
    return false;
}

// Reads one word from the serial EEPROM by toggling its pins: a start bit, eight command bits with
// the highest first, then 16 data bits. The port must have been switched to the host through
// IHA_EEPROM_ENABLE, as iha_attach does around its reads.
uint16_t iha_se2_rd(struct iha_adapter* sc, int word) {
    auto put = [sc](uint8_t v) {
        wr(sc, IHA_EEPROM_PORT, v);
        delay(5);
    };
    put(IHA_EE_CS | IHA_EE_DI);
    put(IHA_EE_CS | IHA_EE_CLK | IHA_EE_DI);
    // A read opcode in the top two bits with a six-bit word address: word 6 sends 0x86. DI is set
    // up with the clock low and held through the rising edge, where the chip samples it.
    const uint8_t cmd = static_cast<uint8_t>(0x80 | (word & 0x3f));
    for (int bit = 7; bit >= 0; bit--) {
        if ((cmd >> bit) & 1) {
            put(IHA_EE_CS | IHA_EE_DI);
            put(IHA_EE_CS | IHA_EE_CLK | IHA_EE_DI);
        } else {
            put(IHA_EE_CS);
            put(IHA_EE_CS | IHA_EE_CLK);
        }
    }
    put(IHA_EE_CS);
    uint16_t v = 0;
    for (int i = 0; i < 16; i++) {
        put(IHA_EE_CS | IHA_EE_CLK);
        put(IHA_EE_CS);
        // Each bit is taken after the clock has fallen and shifted in from the right, highest
        // first. This relies on IHA_EE_DO being bit 0 of the port.
        v = static_cast<uint16_t>((v << 1) | (rd(sc, IHA_EEPROM_PORT) & IHA_EE_DO));
    }
    put(0);
    return v;
}

// Runs from the callout, or from iha_poll for a polled transfer. It finishes the command wherever
// it stands; if it was on the bus, the target is still connected or will reselect, and
// iha_abort_connection or iha_resel then tells it to abort.
void iha_timeout(void* arg) {
    auto* scb = static_cast<struct iha_cmd_block*>(arg);
    struct scsipi_xfer* xs = scb->xs;
    if (xs == nullptr) {
        kern::printf("[debug] iha_timeout called with xs == NULL\n");
        return;
    }
    struct scsipi_periph* periph = xs->xs_periph;
    auto* sc = static_cast<struct iha_adapter*>(device_private(periph->periph_channel->chan_adapter->adapt_dev));
    periph->periph_channel->chan_bustype->bustype_printaddr(periph);
    kern::printf("SCSI OpCode 0x%02x timed out\n", xs->cmd[0]);

    const int s = splbio();
    struct iha_cmd_block* hit = nullptr;
    // The pending list is searched separately, since queued SCBs have status FREE and the status
    // test in the table scan below would miss them. They must also be unlinked before joining the
    // done list.
    for (struct iha_cmd_block* p = sc->sc_pendscb.head; p != nullptr; p = p->next)
        if (p->xs == xs) {
            hit = p;
            break;
        }
    if (hit != nullptr) {
        list_unlink(&sc->sc_pendscb, hit);
    } else {
        for (int i = 0; i < IHA_MAX_SCB; i++) {
            struct iha_cmd_block* p = &sc->sc_scb[i];
            if (p->xs == xs && (p->status == IHA_SCB_SELECT || p->status == IHA_SCB_BUSY)) {
                hit = p;
                break;
            }
        }
    }
    // No hit means the command finished in the meantime and there is nothing to do. An SCB already
    // on the done list must not be appended again, as that would corrupt its links.
    if (hit != nullptr && !list_has(&sc->sc_donescb, hit)) iha_append_done_scb(sc, hit, IHA_HS_TIMEOUT);
    // The completion comes from the service loop, run now unless running.
    iha_kick(sc, s);
}

int iha_intr(void* arg) {
    auto* sc = static_cast<struct iha_adapter*>(arg);
    // Returns 0 when the chip has nothing pending, so that on a shared interrupt line the other
    // handlers get their turn.
    if ((rd(sc, IHA_STAT0) & IHA_S0_INTPEND) == 0) return 0;
    const int s = splbio();
    iha_kick(sc, s);
    return 1;
}

void iha_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    auto* sc = static_cast<struct iha_adapter*>(device_private(chan->chan_adapter->adapt_dev));
    switch (req) {
    case AREQ_RUN_XFER: iha_run_xfer(sc, static_cast<struct scsipi_xfer*>(arg)); break;
    case AREQ_SET_XFER_MODE: iha_set_xfer_mode(sc, static_cast<struct scsipi_xfer_mode*>(arg)); break;
    default: break;
    }
}

// Brings the adapter up in order: EEPROM settings, memory for the scatter/gather lists, the SCBs,
// the chip, the per-target settings, and last the midlayer. The midlayer may send commands as soon
// as config_found is called, so everything else must be ready by then.
void iha_attach(struct iha_adapter* sc) {
    // EEPROM.
    wr(sc, IHA_EEPROM_ENABLE, rd(sc, IHA_EEPROM_ENABLE) | IHA_EE_HOST);
    uint16_t sum = 0;
    for (int i = 0; i < IHA_EE_WORDS - 1; i++) {
        sc->sc_eeprom[i] = iha_se2_rd(sc, i);
        sum = static_cast<uint16_t>(sum + sc->sc_eeprom[i]);
    }
    sc->sc_eeprom[IHA_EE_W_SUM] = iha_se2_rd(sc, IHA_EE_W_SUM);
    wr(sc, IHA_EEPROM_ENABLE, rd(sc, IHA_EEPROM_ENABLE) & ~IHA_EE_HOST);
    // The last word must equal the 16-bit wrapping sum of all the others. Either test failing
    // replaces the whole content with defaults, so a partly damaged EEPROM is not used.
    sc->sc_eeprom_ok = sc->sc_eeprom[0] == IHA_EE_SIGNATURE && sc->sc_eeprom[IHA_EE_W_SUM] == sum;
    if (!sc->sc_eeprom_ok) {
        aprint_error("%s: cannot read EEPROM\n", device_xname(sc->sc_dev));
        aprint_error_dev(sc->sc_dev, "using defaults, SCSI ID 7\n");
        iha_default_eeprom(sc->sc_eeprom);
    }
    const uint16_t cfg = sc->sc_eeprom[IHA_EE_W_CONFIG];

    sc->sc_id = cfg & 0x0f;
    // Marks the service loop as idle; with any other value iha_kick would take it as running and
    // no command would start.
    sc->sc_semaph = -1;
    sc->sc_status0 = 0;
    sc->sc_actscb = nullptr;
    sc->sc_freescb = sc->sc_pendscb = sc->sc_donescb = {nullptr, nullptr};

    // The S/G lists' control area.
    int rseg, error;
    void* kva = nullptr;
    if ((error = bus_dmamem_alloc(sc->sc_dmat, IHA_CTRL_AREA, PAGE_SIZE, 0, &sc->sc_seg, 1, &rseg, BUS_DMA_NOWAIT)) !=
        0) {
        aprint_error(": unable to allocate sglist, error = %d\n", error);
        aprint_error_dev(sc->sc_dev, "cannot allocate sglist\n");
        return;
    }
    if ((error = bus_dmamem_map(sc->sc_dmat, &sc->sc_seg, rseg, IHA_CTRL_AREA, &kva,
                                BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        aprint_error(": unable to map sglist, error = %d\n", error);
        aprint_error_dev(sc->sc_dev, "cannot allocate sglist\n");
        bus_dmamem_free(sc->sc_dmat, &sc->sc_seg, rseg);
        return;
    }
    // A single segment is asked for because each SCB's list address is computed below as a plain
    // offset from the start of the area.
    if ((error = bus_dmamap_create(sc->sc_dmat, IHA_CTRL_AREA, 1, IHA_CTRL_AREA, 0, BUS_DMA_NOWAIT,
                                   &sc->sc_dmamap)) != 0) {
        aprint_error(": unable to create control DMA map, error = %d\n", error);
        aprint_error_dev(sc->sc_dev, "cannot allocate sglist\n");
        bus_dmamem_unmap(sc->sc_dmat, kva, IHA_CTRL_AREA);
        bus_dmamem_free(sc->sc_dmat, &sc->sc_seg, rseg);
        return;
    }
    if ((error = bus_dmamap_load(sc->sc_dmat, sc->sc_dmamap, kva, IHA_CTRL_AREA, nullptr, BUS_DMA_NOWAIT)) != 0) {
        aprint_error(": unable to load control DMA map, error = %d\n", error);
        aprint_error_dev(sc->sc_dev, "cannot allocate sglist\n");
        bus_dmamap_destroy(sc->sc_dmat, sc->sc_dmamap);
        sc->sc_dmamap = nullptr;
        bus_dmamem_unmap(sc->sc_dmat, kva, IHA_CTRL_AREA);
        bus_dmamem_free(sc->sc_dmat, &sc->sc_seg, rseg);
        return;
    }
    sc->sc_sglist = kva;
    memset(kva, 0, IHA_CTRL_AREA);

    sc->sc_scb = static_cast<struct iha_cmd_block*>(kmem_zalloc(sizeof(struct iha_cmd_block) * IHA_MAX_SCB, KM_NONBLOCK));
    if (sc->sc_scb == nullptr) {
        aprint_error_dev(sc->sc_dev, "cannot allocate SCB\n");
        return;
    }
    const bus_addr_t sgbase = sc->sc_dmamap->dm_segs[0].ds_addr;
    for (int i = 0; i < IHA_MAX_SCB; i++) {
        struct iha_cmd_block* scb = &sc->sc_scb[i];
        // The tag is the SCB's index in the table, which lets iha_resel go straight from a
        // received tag to its SCB.
        scb->scb_tagid = static_cast<uint8_t>(i);
        // Each SCB owns a fixed slice of the control area, seen by the CPU as sglist and by the
        // chip as sg_addr. SCB 3 starts at three times IHA_SG_SIZE in both views.
        scb->sgoffset = static_cast<bus_size_t>(IHA_SG_SIZE) * i;
        scb->sglist = reinterpret_cast<struct iha_sg_element*>(static_cast<char*>(kva) + scb->sgoffset);
        scb->sg_addr = static_cast<uint32_t>(sgbase + scb->sgoffset);
        if ((error = bus_dmamap_create(sc->sc_dmat, IHA_MAX_XFER, IHA_MAX_SG, IHA_MAX_XFER, 0,
                                       BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &scb->dmap)) != 0) {
            aprint_error_dev(sc->sc_dev, "couldn't create SCB DMA map, error = %d\n", error);
            return;
        }
        list_append(&sc->sc_freescb, scb);
    }

    // The chip.
    wr(sc, IHA_IMASK, IHA_IMASK_ALL);
    iha_reset_dma(sc);
    wr(sc, IHA_CTRL0, IHA_C0_INIT);
    wr(sc, IHA_SCSI_ID, static_cast<uint8_t>(sc->sc_id << 4));
    sc->sc_sconf1 = (cfg & IHA_EE6_CFG1_ALT) ? IHA_CFG1_ALT : IHA_CFG1_DEFAULT;
    wr(sc, IHA_CONFIG1, sc->sc_sconf1);
    wr(sc, IHA_LUN, IHA_LUN_INIT);
    uint8_t dcfg = rd(sc, IHA_DMA_CONFIG) & ~0x0c;
    if (cfg & IHA_EE6_DMA_04) dcfg |= 0x04;
    if (cfg & IHA_EE6_DMA_08) dcfg |= 0x08;
    wr(sc, IHA_DMA_CONFIG, dcfg);
    uint8_t opt = rd(sc, IHA_OPTION) & ~0x01;
    if (cfg & IHA_EE6_OPTION) opt |= 0x01;
    wr(sc, IHA_OPTION, opt);

    for (int i = 0; i < IHA_MAX_TARGETS; i++) {
        struct iha_target_ctl* tcs = &sc->sc_tcs[i];
        const uint16_t w = sc->sc_eeprom[IHA_EE_W_TCFG + i / 2];
        // Two targets share one word, the even one in the low byte: target 4 is the low byte and
        // target 5 the high byte of the third word. The byte supplies the rate index and any
        // NO_SYNC or NO_WIDE limit; the DONE flags are added to the same field at run time.
        tcs->flags = (i & 1) ? (w >> 8) : (w & 0xff);
        tcs->period = tcs->offset = tcs->tagcnt = 0;
        tcs->active_scb = nullptr;
        tcs->sconfig0 = 0;
        tcs->sconfig1 = sc->sc_sconf1;
    }

    iha_reset_chip(sc);
    wr(sc, IHA_ISTAT, 0xff);

    struct scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->adapt_dev = sc->sc_dev;
    adapt->adapt_nchannels = 1;
    // One opening per SCB, so that the midlayer's limit matches what the free list can serve.
    adapt->adapt_openings = IHA_MAX_SCB;
    adapt->adapt_max_periph = IHA_MAX_SCB;
    adapt->adapt_request = iha_scsipi_request;
    adapt->adapt_minphys = minphys;

    struct scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->chan_adapter = adapt;
    chan->chan_bustype = &scsi_bustype;
    chan->chan_channel = 0;
    int ntargets = sc->sc_eeprom[IHA_EE_W_TARGETS] >> 8;
    // The count comes from the EEPROM's high byte and may be up to 255, while sc_tcs is indexed
    // only up to IHA_MAX_TARGETS.
    if (ntargets > IHA_MAX_TARGETS) ntargets = IHA_MAX_TARGETS;
    chan->chan_ntargets = ntargets;
    chan->chan_nluns = 8;
    chan->chan_id = sc->sc_id;

    (void)config_found(sc->sc_dev, chan, scsiprint);
}
