// The NCR 53C9x core: the host drives the chip phase by phase from its
// interrupt handler.  A bus front end supplies register access and DMA
// through its glue table; this file schedules commands, selects, answers
// every phase, handles messages, reselection and completion, and recovers
// with a SCSI bus reset when the chip or a target misbehaves.

#include "dev/ic/ncr53c9xvar.h"

#include <machine/cpu.h>  // delay

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/time.h"

#include "dev/scsipi/scsiconf.h"
#include "sys/ilist.h"

extern "C" {
// Indexed by sc_rev, so the order must follow the NCR_VARIANT constants. ncr53c9x_attach checks
// the range before it uses the table.
const char* const ncr53c9x_variant_names[NCR_VARIANT_MAX + 1] = {
    "ESP100", "ESP100A", "ESP200", "NCR53C94", "NCR53C96", "ESP406", "FAS408", "FAS216", "AM53C974", "FAS366/HME",
    "NCR53C90 (86C01)",
};
}

namespace {

// The transfer control bit that asks for a BUS DEVICE RESET instead of a
// command.
constexpr uint32_t kXsCtlReset = 0x400;
// The watch runs each 60 seconds and frees a LUN record that holds no command and was last used
// more than 600 seconds ago, so an idle record goes roughly 600 to 660 seconds after its last use.
constexpr int kWatchSeconds = 60, kLunIdleSeconds = 600;
// An aborted command gets 2000 ms before its second time-out resets the bus; a REQUEST SENSE gets
// 1000 ms.
constexpr int kAbortMs = 2000, kSenseMs = 1000;
// Looks at the chip, back to back, before the handler's wait for a
// following interrupt counts microseconds.
constexpr int kQuickLooks = 4;

// One pool serves every adapter. The first ncr53c9x_init creates it, and ecb_pool_ready makes
// later calls, such as the one at each bus reset, leave it and the ECBs already handed out alone.
struct pool ecb_pool;
bool ecb_pool_ready;

using ready_q = itailq<&ncr53c9x_ecb::chain>;
using lun_list = ilist<&ncr53c9x_linfo::link>;

// Through the front end's window when it gave one (the same accesses its
// register operations make), else through those operations.
inline uint8_t rd(ncr53c9x_adapter* sc, int r) {
    // Registers lie 1 << sc_regshift bytes apart: with a shift of 2, register 5 is the byte at
    // offset 20.
    if (volatile uint8_t* w = sc->sc_regwin) return w[unsigned(r) << sc->sc_regshift];
    return sc->sc_glue->gl_read_reg(sc, r);
}
inline void wr(ncr53c9x_adapter* sc, int r, uint8_t v) {
    if (volatile uint8_t* w = sc->sc_regwin) {
        w[unsigned(r) << sc->sc_regshift] = v;
        return;
    }
    sc->sc_glue->gl_write_reg(sc, r, v);
}
// Every chip command goes through here so that sc_lastcmd can name the culprit when the chip
// reports an illegal command.
inline void cmd(ncr53c9x_adapter* sc, uint8_t c) {
    sc->sc_lastcmd = c;
    wr(sc, NCR_CMD, c);
}
// On the FAS366 the count is in 16-bit words, which is why ncr53c9x_rdfifo reads twice as many
// bytes there.
inline int fifo_count(ncr53c9x_adapter* sc) { return rd(sc, NCR_FFLAG) & NCRFIFO_FF; }
inline const char* xname(ncr53c9x_adapter* sc) { return device_xname(sc->sc_dev); }

// Steps back from the embedded sc_adapter to the structure around it. This holds because
// ncr53c9x_attach points chan_adapter at that very member.
inline ncr53c9x_adapter* adapter_of(struct scsipi_channel* chan) {
    auto* a = chan->chan_adapter;
    return reinterpret_cast<ncr53c9x_adapter*>(reinterpret_cast<char*>(a) - offsetof(ncr53c9x_adapter, sc_adapter));
}

// The chip command and the flag go together: msgout reads NCR_ATN to tell a message-out phase we
// asked for from one the target entered by itself.
inline void set_atn(ncr53c9x_adapter* sc) {
    cmd(sc, NCRCMD_SETATN);
    sc->sc_flags |= NCR_ATN;
}

// Loads the transfer count a byte at a time: 0x12345 goes out as 0x45, 0x23 and, where the chip
// has a third count byte in use, 0x01. Elsewhere the bits above 15 are dropped, so the caller's
// size must fit in 16 bits.
void set_count(ncr53c9x_adapter* sc, size_t size) {
    wr(sc, NCR_TCL, uint8_t(size));
    wr(sc, NCR_TCM, uint8_t(size >> 8));
    if ((sc->sc_cfg2 & NCRCFG2_FE) || sc->sc_rev == NCR_VARIANT_FAS366) wr(sc, NCR_TCH, uint8_t(size >> 16));
    if (sc->sc_rev == NCR_VARIANT_FAS366) wr(sc, NCR_TCX, 0);
}

// LUNs 0-7 are found through the array, larger numbers by walking the list. Every record is on the
// list, the low ones in both places. The result is null when no command has yet needed a record
// for this LUN, or when its record was freed.
ncr53c9x_linfo* lun_lookup(ncr53c9x_tinfo* ti, int64_t lun) {
    if (lun >= 0 && lun < 8) return ti->lun[lun];
    for (ncr53c9x_linfo* li : lun_list(ti->luns))
        if (li->lun == lun) return li;
    return nullptr;
}

// The array slot must be cleared along with the list entry, or lun_lookup would hand out freed
// memory. Callers first make sure that no command hangs on the record, or have ended those that
// did.
void lun_free(ncr53c9x_tinfo* ti, ncr53c9x_linfo* li) {
    lun_list::remove(li);
    if (li->lun >= 0 && li->lun < 8) ti->lun[li->lun] = nullptr;
    kern_free(li);
}

// Frees the target's LUN records that hold nothing.
void free_idle_luns(ncr53c9x_tinfo* ti) {
    for (ncr53c9x_linfo* li : lun_list(ti->luns).safe())
        if (li->untagged == nullptr && li->used == 0) lun_free(ti, li);
}

inline ncr53c9x_tinfo* tinfo_of(ncr53c9x_adapter* sc, ncr53c9x_ecb* ecb) {
    return &sc->sc_tinfo[ecb->xs->xs_periph->periph_target];
}

// Programs the target's synchronous parameters (and configuration 3).
void setsync(ncr53c9x_adapter* sc, ncr53c9x_tinfo* ti) {
    // The target's own bits, such as the wide one, are merged with the chip-wide ones on each
    // call, so moving from one target to the next leaves nothing of the last one behind.
    uint8_t cfg3 = uint8_t(ti->cfg3 | sc->sc_cfg3);
    uint8_t synctp = 0, offset = 0;
    if (ti->flags & T_SYNCMODE) {
        // Turns the period, in units of 4 ns, into chip clocks, rounded up so that the transfer is
        // not faster than agreed. At 40 MHz a period of 25 (100 ns) gives (1000 + 249) / 250 = 4
        // clocks, and 27 gives 1329 / 250 = 5.
        synctp = uint8_t((sc->sc_freq * ti->period + 249) / 250);
        if ((sc->sc_features & NCR_F_FASTSCSI) && ti->period < 0x33) cfg3 |= sc->sc_cfg3_fscsi;
        if (sc->sc_rev == NCR_VARIANT_AM53C974 && !(sc->sc_cfg3 & NCRAMDCFG3_FCLK) && synctp > 0) synctp--;
        offset = ti->offset;
    }
    if (sc->sc_features & NCR_F_HASCFG3) wr(sc, NCR_CFG3, cfg3);
    // Without T_SYNCMODE both values are still 0 here, and an offset of 0 means asynchronous
    // transfer.
    wr(sc, NCR_SYNCOFF, offset);
    wr(sc, NCR_SYNCTP, synctp);
}

void select(ncr53c9x_adapter* sc, ncr53c9x_ecb* ecb);

// Common path for DMA selections, commands, data and messages out. The front end receives pointers
// to the caller's address and remaining length, and may change size, so the chip's count is loaded
// from size after gl_dma_setup and not before.
void dma_start(ncr53c9x_adapter* sc, uint8_t** addr, size_t* len, int datain, size_t size, uint8_t command) {
    // The map load failing leaves nothing to program; the bus reset that
    // follows ends the command.
    if (sc->sc_glue->gl_dma_setup(sc, addr, len, datain, &size) != 0) {
        ncr53c9x_init(sc, 1);
        return;
    }
    set_count(sc, size);
    // The DMA form of NOP makes the chip take over the count just written. The real command
    // follows, and the DMA engine is started last, when the chip is ready to move bytes.
    cmd(sc, NCRCMD_DMA | NCRCMD_NOP);
    cmd(sc, command);
    sc->sc_glue->gl_dma_go(sc);
}

// Starts the nexus on the bus in one of three ways. Sense goes out as a bare command, a device
// reset as IDENTIFY alone, and the rest as IDENTIFY with the command behind it when no further
// message is due, or IDENTIFY alone when one is. The outcome arrives by interrupt: a reselection,
// a disconnect for a time-out, or intr_selected.
void select(ncr53c9x_adapter* sc, ncr53c9x_ecb* ecb) {
    struct scsipi_xfer* xs = ecb->xs;
    struct scsipi_periph* periph = xs->xs_periph;
    const int target = periph->periph_target, lun = periph->periph_lun;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[target];

    sc->sc_state = NCR_SELECTING;
    // Polled transfers get no callout, because poll counts their milliseconds itself.
    if (!(xs->xs_control & XC_POLL)) callout_reset(&xs->xs_callout, mstohz(ecb->timeout), ncr53c9x_timeout, ecb);

    if (sc->sc_rev == NCR_VARIANT_FAS366) {
        ncr53c9x_flushfifo(sc);
        wr(sc, NCR_SELID, uint8_t(target | 0x10));
    } else {
        wr(sc, NCR_SELID, uint8_t(target));
    }
    // The chip has one set of synchronous registers, so they are loaded for this target ahead of
    // any transfer with it.
    setsync(sc, ti);

    if (ecb->flags & ECB_SENSE) {
        // Sense goes untagged and without ATN.
        if (sc->sc_features & NCR_F_DMASELECT) {
            sc->sc_cmdp = ecb->cmd.cmd;
            sc->sc_cmdlen = size_t(ecb->clen);
            size_t size = sc->sc_cmdlen;
            if (sc->sc_glue->gl_dma_setup(sc, &sc->sc_cmdp, &sc->sc_cmdlen, 0, &size) != 0) {
                ncr53c9x_init(sc, 1);
                return;
            }
            set_count(sc, size);
            if (sc->sc_rev != NCR_VARIANT_FAS366) cmd(sc, NCRCMD_DMA | NCRCMD_NOP);
            cmd(sc, NCRCMD_DMA | NCRCMD_SELNATN);
            sc->sc_glue->gl_dma_go(sc);
        } else {
            ncr53c9x_wrfifo(sc, ecb->cmd.cmd, ecb->clen);
            cmd(sc, NCRCMD_SELNATN);
        }
        return;
    }

    const bool negotiate = (ti->flags & (T_NEGOTIATE | T_WIDE)) != 0;
    // Bit 0x40 allows the target to disconnect and is left out when T_RSELECTOFF is set: LUN 3
    // gives 0xc3 normally and 0x83 without reselection.
    const uint8_t identify = uint8_t(((ti->flags & T_RSELECTOFF) ? 0x80 : 0xc0) | (lun & 7));
    if (ecb->flags & ECB_RESET) {
        // No command: IDENTIFY alone, and the stop after it leaves the
        // target in message out for the BUS DEVICE RESET.
        ecb->cmd.msg[2] = identify;
        sc->sc_cmdp = &ecb->cmd.msg[2];
        sc->sc_cmdlen = 1;
        ncr53c9x_wrfifo(sc, sc->sc_cmdp, 1);
        cmd(sc, NCRCMD_SELATNS);
        return;
    }
    bool selatn3 = false, selandstop = false;
    // Messages and command go out in one sequence of three message bytes and clen command bytes,
    // 13 for a 10-byte command. This relies on msg lying directly ahead of cmd in the ECB. A
    // pending negotiation rules the short way out, since its messages must come between IDENTIFY
    // and the command.
    if (ecb->tag[0] && (sc->sc_features & NCR_F_SELATN3) && !negotiate) {
        ecb->cmd.msg[0] = uint8_t(0xc0 | (lun & 7));
        ecb->cmd.msg[1] = ecb->tag[0];
        ecb->cmd.msg[2] = ecb->tag[1];
        sc->sc_cmdp = ecb->cmd.msg;
        sc->sc_cmdlen = size_t(ecb->clen) + 3;
        // The chip sends the tag itself, without build_msgout, so sc_msgout is set by hand. If the
        // target answers with MESSAGE REJECT, msg_rejected then knows that it refused the tag.
        sc->sc_msgout = SEND_TAG;
        sc->sc_flags |= NCR_ATN;
        selatn3 = true;
    } else {
        // More messages must follow IDENTIFY, so the chip is told to stop after that one byte. At
        // sequence step 1 intr_selected queues the rest, and the command is sent once the target
        // asks for the command phase.
        selandstop = ecb->tag[0] != 0 || negotiate;
        // IDENTIFY goes in the last message byte, next to the command, so both can be sent as one
        // run of clen + 1 bytes.
        ecb->cmd.msg[2] = identify;
        sc->sc_cmdp = &ecb->cmd.msg[2];
        sc->sc_cmdlen = size_t(ecb->clen) + 1;
    }

    if ((sc->sc_features & NCR_F_DMASELECT) && !selandstop) {
        dma_start(sc, &sc->sc_cmdp, &sc->sc_cmdlen, 0, sc->sc_cmdlen,
                  NCRCMD_DMA | (selatn3 ? NCRCMD_SELATN3 : NCRCMD_SELATN));
        return;
    }
    if (selandstop) {
        ncr53c9x_wrfifo(sc, sc->sc_cmdp, 1);
        cmd(sc, NCRCMD_SELATNS);
        return;
    }
    ncr53c9x_wrfifo(sc, sc->sc_cmdp, int(sc->sc_cmdlen));
    cmd(sc, selatn3 ? NCRCMD_SELATN3 : NCRCMD_SELATN);
}

// Runs the midlayer's polled transfer: 0 once it completed, 1 when the
// count of milliseconds ran out.  Called and returns with the lock held.
int poll(ncr53c9x_adapter* sc, struct scsipi_xfer* xs, int count) REQUIRES(sc->sc_lock) {
    while (count > 0) {
        if (sc->sc_glue->gl_dma_isintr(sc)) {
            // ncr53c9x_intr takes sc_lock itself, so it must be dropped for the call. Other
            // commands may complete or start in the meantime, which is why the status and state
            // are looked at again below.
            mutex_exit(&sc->sc_lock);
            (void)ncr53c9x_intr(sc);
            mutex_enter(&sc->sc_lock);
        }
        if (xs->xs_status & XST_DONE) return 0;
        // A free bus with commands still queued is put to work here, so the polled command gets
        // its turn once those ahead of it allow.
        if (sc->sc_state == NCR_IDLE) ncr53c9x_sched(sc);
        delay(1000);
        count--;
    }
    return 1;
}

// The next message to send: the lowest pending bit, into the message-out
// buffer.
void build_msgout(ncr53c9x_adapter* sc) {
    ncr53c9x_ecb* ecb = sc->sc_nexus;
    ncr53c9x_tinfo* ti = ecb ? tinfo_of(sc, ecb) : nullptr;
    uint8_t* m = sc->sc_omess;
    size_t len = 1;
    if (sc->sc_msgpriq == 0) {
        // The target asked for a message we do not have.
        sc->sc_flags &= ~NCR_ATN;
        sc->sc_msgout = 0;
        // NO OP fills the phase, and with the ATN flag down this is the last message we have.
        m[0] = 0x08;
    } else {
        // Isolates the lowest set bit: 0x0c gives 0x04 and leaves 0x08 for the next round. The
        // SEND bit values therefore fix the order in which pending messages go out. The bit moves
        // to sc_msgoutq, from which msgout can queue it again if the target wants a repeat.
        const int b = sc->sc_msgpriq & -sc->sc_msgpriq;
        sc->sc_msgpriq &= ~b;
        sc->sc_msgoutq |= b;
        sc->sc_msgout = b;
        switch (b) {
        case SEND_IDENTIFY:
            if (ecb == nullptr) {
                kern::printf("%s at line %d: no nexus\n", xname(sc), __LINE__);
                m[0] = 0x80;
            } else {
                m[0] = uint8_t(0x80 | (ecb->xs->xs_periph->periph_lun & 7));
            }
            break;
        case SEND_DEV_RESET:
            // Marks the coming bus free as intended, so intr_disconnect completes the command and
            // does not treat the target as lost.
            sc->sc_flags |= NCR_ABORTING;
            m[0] = 0x0c;
            if (ti) {
                // The reset target is back to asynchronous and 8 bits.
                ti->flags &= ~T_SYNCMODE;
                ti->width = 0;
                ti->cfg3 &= uint8_t(~NCRFASCFG3_WIDE);
                ncr53c9x_update_xfer_mode(sc, ecb->xs->xs_periph->periph_target);
                // The agreement is gone on the target's side too, so the next selection starts a
                // new one, unless synchronous transfer is switched off for this target.
                if (!(ti->flags & T_SYNCHOFF)) ti->flags |= T_NEGOTIATE;
            }
            break;
        case SEND_PARITY_ERROR: m[0] = 0x09; break;
        case SEND_INIT_DET_ERR: m[0] = 0x05; break;
        case SEND_REJECT: m[0] = 0x07; break;
        case SEND_ABORT:
            sc->sc_flags |= NCR_ABORTING;
            m[0] = 0x06;
            break;
        case SEND_WDTR:
            m[0] = 0x01;
            m[1] = 0x02;
            m[2] = 0x03;
            m[3] = ti ? ti->width : 0;
            len = 4;
            break;
        case SEND_SDTR:
            m[0] = 0x01;
            m[1] = 0x03;
            m[2] = 0x01;
            m[3] = ti ? ti->period : 0;
            m[4] = ti ? ti->offset : 0;
            len = 5;
            // Our answer to the target's request settles the agreement.
            if (ti && !(sc->sc_flags & NCR_SYNCHNEGO)) {
                if (ti->offset != 0) ti->flags |= T_SYNCMODE;
                setsync(sc, ti);
            }
            break;
        case SEND_TAG:
            if (ecb == nullptr) {
                kern::printf("%s at line %d: no nexus\n", xname(sc), __LINE__);
                m[0] = 0x20;
                m[1] = 0;
            } else {
                m[0] = ecb->tag[0];
                m[1] = ecb->tag[1];
            }
            len = 2;
            break;
        default: m[0] = 0x08; break;
        }
    }
    sc->sc_omp = sc->sc_omess;
    sc->sc_omlen = len;
}

// Decides whether this phase opens a new series of messages, repeats the last one or carries on
// with it. ATN up after another phase starts afresh. ATN up after message out goes on with what is
// left, or with the next pending bit. ATN down after message out means that the target wants a
// repeat.
void msgout(ncr53c9x_adapter* sc) {
    bool fresh;
    if (!(sc->sc_flags & NCR_ATN)) {
        if (sc->sc_prevphase == MESSAGE_OUT_PHASE) {
            // The target wants the messages again.
            set_atn(sc);
            // Everything sent in this series becomes pending again, since the target does not say
            // which message it missed. The sent set is emptied below and fills up anew.
            sc->sc_msgpriq |= sc->sc_msgoutq;
            fresh = true;
        } else {
            kern::printf("%s at line %d: unexpected MESSAGE OUT phase\n", xname(sc), __LINE__);
            fresh = false;
        }
    } else if (sc->sc_prevphase == MESSAGE_OUT_PHASE) {
        fresh = false;
    } else {
        ncr53c9x_flushfifo(sc);
        fresh = true;
    }
    if (fresh) {
        sc->sc_msgoutq = 0;
        sc->sc_omlen = 0;
    }
    // A length left over from a partly sent message is continued. At 0 the next message is built,
    // which is NO OP when none is pending.
    if (sc->sc_omlen == 0) build_msgout(sc);

    if (sc->sc_rev == NCR_VARIANT_FAS366) {
        ncr53c9x_flushfifo(sc);
        ncr53c9x_wrfifo(sc, sc->sc_omp, int(sc->sc_omlen));
        cmd(sc, NCRCMD_TRANS);
        // The chip sends the FIFO until the phase changes: a target still
        // in message out at the next interrupt has taken all of it, and
        // wants the next message, not this one again.
        sc->sc_omp += sc->sc_omlen;
        sc->sc_omlen = 0;
    } else {
        size_t size = sc->sc_omlen < sc->sc_maxxfer ? sc->sc_omlen : sc->sc_maxxfer;
        dma_start(sc, &sc->sc_omp, &sc->sc_omlen, 0, size, NCRCMD_DMA | NCRCMD_TRANS);
    }
    sc->sc_prevphase = MESSAGE_OUT_PHASE;
}

// A message in the buffer is complete.
bool msg_complete(const uint8_t* m, size_t len) {
    if (len == 0) return false;
    // One byte is a whole message unless it opens an extended message (0x01) or lies in 0x20-0x7f,
    // 0x55 excepted. Bytes 0x20-0x2f take one more. An extended message has m[1] bytes after the
    // first two, so a synchronous request with m[1] of 3 is complete at 5 bytes.
    if (len == 1 && ((m[0] != 0x01 && m[0] < 0x20) || m[0] == 0x55 || (m[0] & 0x80))) return true;
    if (len == 2 && (m[0] & 0xf0) == 0x20) return true;
    if (len >= 3 && m[0] == 0x01 && len == size_t(m[1]) + 2) return true;
    return false;
}

// Handles both the reply to our offer and a request the target makes by itself; NCR_SYNCHNEGO
// tells them apart. A reply is final and takes effect here. A request gets an answer through
// SEND_SDTR, and build_msgout switches synchronous mode on as it prepares that answer.
void answer_sdtr(ncr53c9x_adapter* sc, ncr53c9x_ecb* ecb, const uint8_t* m) {
    ncr53c9x_tinfo* ti = tinfo_of(sc, ecb);
    const int target = ecb->xs->xs_periph->periph_target;
    const bool ours = (sc->sc_flags & NCR_SYNCHNEGO) != 0;
    ti->period = m[3];
    ti->offset = m[4];
    ti->flags &= ~T_NEGOTIATE;
    // Asynchronous when our side can't do better, when the target offers no offset, or when its
    // period is above 124 (496 ns). A target that asked is told so with an offset of 0.
    if (sc->sc_minsync == 0 || ti->offset == 0 || ti->period > 124) {
        ti->flags &= ~(T_NEGOTIATE | T_SYNCMODE);
        ti->offset = 0;
        if (!ours) sc->sc_msgpriq |= SEND_SDTR;
    } else {
        // Stores the period the chip can really produce. At 40 MHz a request for 27 needs 5
        // clocks, and 5 * 250 / 40 gives 31, which is what the answer and the midlayer then carry.
        const int clocks = (sc->sc_freq * ti->period + 249) / 250;
        ti->period = uint8_t(clocks * 250 / sc->sc_freq);
        if (ours) {
            ti->flags |= T_SYNCMODE;
        } else {
            // Our answer may slow the target's request down but not speed it up past sc_minsync,
            // and it caps the offset at 15.
            if (ti->period < sc->sc_minsync) ti->period = uint8_t(sc->sc_minsync);
            if (ti->offset > 15) ti->offset = 15;
            ti->flags &= ~T_SYNCMODE;
            sc->sc_msgpriq |= SEND_SDTR;
        }
    }
    ncr53c9x_update_xfer_mode(sc, target);
    sc->sc_flags &= ~NCR_SYNCHNEGO;
    setsync(sc, ti);
}

// The chip moves the width agreed, and the midlayer hears of it.
void set_width(ncr53c9x_adapter* sc, ncr53c9x_ecb* ecb, uint8_t width) {
    ncr53c9x_tinfo* ti = tinfo_of(sc, ecb);
    ti->width = width;
    if (width)
        ti->cfg3 |= NCRFASCFG3_WIDE;
    else
        ti->cfg3 &= uint8_t(~NCRFASCFG3_WIDE);
    // The wide bit lives in configuration 3, which setsync writes. For the other chips width stays
    // 0, so there is nothing to reprogram.
    if (sc->sc_rev == NCR_VARIANT_FAS366) setsync(sc, ti);
    ncr53c9x_update_xfer_mode(sc, ecb->xs->xs_periph->periph_target);
}

void answer_wdtr(ncr53c9x_adapter* sc, ncr53c9x_ecb* ecb, const uint8_t* m) {
    ncr53c9x_tinfo* ti = tinfo_of(sc, ecb);
    // Only the 16-bit chip can move words; the others answer narrow.
    set_width(sc, ecb, m[3] == 1 && sc->sc_rev == NCR_VARIANT_FAS366 ? 1 : 0);
    // T_WIDE_SENT means that this message is the reply to our own request and needs no answer.
    // Both flags then go, so later selections don't ask again.
    if (!(ti->flags & T_WIDE_SENT)) sc->sc_msgpriq |= SEND_WDTR;
    ti->flags &= ~(T_WIDE | T_WIDE_SENT);
}

// MESSAGE REJECT does not name what it refuses, so sc_msgout, the last message sent, decides. A
// refused width or synchronous offer falls back to 8 bits or asynchronous, and the command goes
// on.
void msg_rejected(ncr53c9x_adapter* sc, ncr53c9x_ecb* ecb) {
    ncr53c9x_tinfo* ti = tinfo_of(sc, ecb);
    const int target = ecb->xs->xs_periph->periph_target;
    switch (sc->sc_msgout) {
    case SEND_WDTR:
        kern::printf("%s: wide transfer rejected: target %d\n", xname(sc), target);
        ti->flags &= ~(T_WIDE | T_WIDE_SENT);
        set_width(sc, ecb, 0);
        break;
    case SEND_SDTR:
        kern::printf("%s: sync transfer rejected: target %d\n", xname(sc), target);
        sc->sc_flags &= ~NCR_SYNCHNEGO;
        ti->flags &= ~(T_NEGOTIATE | T_SYNCMODE);
        setsync(sc, ti);
        ncr53c9x_update_xfer_mode(sc, target);
        break;
    case SEND_TAG: {
        kern::printf("%s: tagged queuing rejected: target %d\n", xname(sc), target);
        ncr53c9x_flushfifo(sc);
        delay(1);
        // Later commands to the target go untagged, as ncr53c9x_sched tests this flag.
        ti->flags &= ~T_TAG;
        ncr53c9x_linfo* li = lun_lookup(ti, ecb->xs->xs_periph->periph_lun);
        if (li == nullptr) break;
        // The running command moves from its tag slot to the untagged slot and marks the LUN busy.
        // From then on a reselection finds it without a tag, and no second command starts on the
        // LUN until it is done.
        if (ecb->tag[0] && li->queued[ecb->tag[1]] == ecb) {
            li->queued[ecb->tag[1]] = nullptr;
            if (li->used) li->used--;
        }
        ecb->tag[0] = ecb->tag[1] = 0;
        li->untagged = ecb;
        li->busy = LUN_BUSY;
        break;
    }
    // The target won't take our report of an error, so the command can't be trusted to finish and
    // is aborted.
    case SEND_INIT_DET_ERR:
        set_atn(sc);
        sc->sc_msgpriq |= SEND_ABORT;
        break;
    default: break;
    }
}

}  // namespace

extern "C" {

// Called with the spin lock held, so it must not sleep. It returns null when the pool has nothing
// to give, and a cleared ECB otherwise, so no flag or tag of an earlier command survives.
struct ncr53c9x_ecb* ncr53c9x_get_ecb(struct ncr53c9x_adapter*) {
    auto* ecb = static_cast<ncr53c9x_ecb*>(pool_get(&ecb_pool, PR_NONBLOCK));
    if (ecb == nullptr) return nullptr;
    memset(ecb, 0, sizeof *ecb);
    ecb->flags = ECB_ALLOC;
    return ecb;
}

void ncr53c9x_free_ecb(struct ncr53c9x_adapter*, struct ncr53c9x_ecb* ecb) {
    ecb->flags = 0;
    pool_put(&ecb_pool, ecb);
}

// Checks the variant, gets the buffers, derives the clock values, fills in the midlayer's
// structures and then resets chip and bus before the SCSI bus is attached. It returns nothing: on
// failure it prints a message and leaves sc_child as it was.
void ncr53c9x_attach(struct ncr53c9x_adapter* sc) {
    struct scsipi_adapter* adapt = &sc->sc_adapter;
    struct scsipi_channel* chan = &sc->sc_channel;

    mutex_init(&sc->sc_lock, MUTEX_SPIN, SPL_VM);
    callout_init(&sc->sc_watchdog, 0);

    if (sc->sc_rev < 0 || sc->sc_rev > NCR_VARIANT_MAX) {
        aprint_error(": unknown variant %d, devices not attached\n", sc->sc_rev);
        return;
    }
    aprint_normal(": %s, %dMHz, SCSI ID %d\n", ncr53c9x_variant_names[sc->sc_rev], sc->sc_freq, sc->sc_id);

    sc->sc_ntarg = sc->sc_rev == NCR_VARIANT_FAS366 ? 16 : 8;
    // A front end may bring its own message buffers. The sc_own flags record which ones were
    // allocated here, so that ncr53c9x_detach frees those and no others.
    if (sc->sc_omess == nullptr) {
        sc->sc_omess = static_cast<uint8_t*>(kern_malloc(NCR_MAX_MSG_LEN, M_NONBLOCK));
        sc->sc_omess_size = NCR_MAX_MSG_LEN;
        sc->sc_own_omess = true;
    } else if (sc->sc_omess_size < NCR_MAX_MSG_LEN) {
        sc->sc_omess_size = NCR_MAX_MSG_LEN;
    }
    if (sc->sc_imess == nullptr) {
        sc->sc_imess = static_cast<uint8_t*>(kern_malloc(NCR_IMSG_LEN, M_NONBLOCK));
        sc->sc_imess_size = NCR_IMSG_LEN;
        sc->sc_own_imess = true;
    } else if (sc->sc_imess_size < NCR_IMSG_LEN) {
        sc->sc_imess_size = NCR_IMSG_LEN;
    }
    sc->sc_tinfo = static_cast<ncr53c9x_tinfo*>(
        kern_malloc(sizeof(ncr53c9x_tinfo) * size_t(sc->sc_ntarg), M_NONBLOCK | M_ZEROFILL));
    if (sc->sc_omess == nullptr || sc->sc_imess == nullptr || sc->sc_tinfo == nullptr) {
        aprint_error("out of memory\n");
        return;
    }

    // The name has been printed by now; from here on the chip is driven as an ESP100, so the later
    // tests of sc_rev need no case for it.
    if (sc->sc_rev == NCR_VARIANT_NCR53C90_86C01) sc->sc_rev = NCR_VARIANT_ESP100;

    // The clock conversion factor: 8 (written as 0) covers 35-40 MHz; the
    // selection time-out register counts 8192 clocks times the factor.
    sc->sc_ccf = (sc->sc_freq + 4) / 5;
    if (sc->sc_ccf == 1) sc->sc_ccf = 2;
    if (sc->sc_ccf == 0) sc->sc_ccf = 2;
    // The factor is rounded up to whole steps of 5 MHz. For 25 MHz it is 5, and 25 * 250000 /
    // (8192 * 5) gives 152, a selection time-out of about 250 ms. For 40 MHz it is 8, again giving
    // 152. This must come before the mask below, which turns 8 into 0 and would make it a division
    // by zero.
    sc->sc_timeout = uint8_t((sc->sc_freq * 250000) / (8192 * sc->sc_ccf));
    sc->sc_ccf &= 7;
    // At 25 MHz this is 2 microseconds, at 40 MHz 1. Above 50 MHz it is 0, and then
    // intr_follows_soon makes its quick looks and does not wait.
    sc->sc_shortcut_us = 50 / (sc->sc_freq > 0 ? sc->sc_freq : 1);

    adapt->adapt_dev = sc->sc_dev;
    adapt->adapt_nchannels = 1;
    adapt->adapt_openings = 256;
    adapt->adapt_max_periph = 256;
    adapt->adapt_ioctl = ncr53c9x_ioctl;
    chan->chan_adapter = adapt;
    chan->chan_bustype = &scsi_bustype;
    chan->chan_channel = 0;
    chan->chan_ntargets = sc->sc_ntarg;
    chan->chan_nluns = 8;
    chan->chan_id = sc->sc_id;

    // Holds the controller enabled while the chip is reset and the children probe; the matching
    // delref comes after config_found.
    if (scsipi_adapter_addref(adapt) != 0) {
        aprint_error_dev(sc->sc_dev, "unable to enable controller\n");
        return;
    }
    struct cfdata* cf = device_cfdata(sc->sc_dev);
    sc->sc_cfflags = cf != nullptr ? cf->cf_flags : 0;

    // NCR_INIT makes ncr53c9x_init set up the empty lists. In another state it would first walk
    // them to end running commands.
    sc->sc_state = NCR_INIT;
    ncr53c9x_init(sc, 1);
    sc->sc_child = config_found(sc->sc_dev, chan, scsiprint);
    scsipi_adapter_delref(adapt);
    callout_reset(&sc->sc_watchdog, kWatchSeconds * hz, ncr53c9x_watch, sc);
}

// Stops the watchdog first, so it can't run over the LUN records while they go, then ends the
// running commands and detaches the child. Buffers, callout and lock are released after the child
// has agreed to go.
int ncr53c9x_detach(struct ncr53c9x_adapter* sc, int flags) {
    callout_halt(&sc->sc_watchdog, nullptr);
    if (sc->sc_tinfo != nullptr) {
        mutex_enter(&sc->sc_lock);
        ncr53c9x_clear(sc, XE_DRIVER_FAILURE);
        for (int t = 0; t < sc->sc_ntarg; t++) {
            ncr53c9x_tinfo* ti = &sc->sc_tinfo[t];
            for (ncr53c9x_linfo* li : lun_list(ti->luns).safe()) lun_free(ti, li);
        }
        mutex_exit(&sc->sc_lock);
    }
    if (sc->sc_child != nullptr) {
        const int error = config_detach(sc->sc_child, flags);
        // If the child refuses, the error is passed up with the target table, message buffers and
        // lock still in place.
        if (error != 0) return error;
        sc->sc_child = nullptr;
    }
    if (sc->sc_own_imess) kern_free(sc->sc_imess);
    if (sc->sc_own_omess) kern_free(sc->sc_omess);
    sc->sc_imess = sc->sc_omess = nullptr;
    kern_free(sc->sc_tinfo);
    sc->sc_tinfo = nullptr;
    callout_destroy(&sc->sc_watchdog);
    mutex_destroy(&sc->sc_lock);
    return 0;
}

// Resets the DMA engine and chip, then restores the configuration registers, which the chip reset
// has wiped. It does not touch the SCSI bus or the driver's queues; that is the part of
// ncr53c9x_init.
void ncr53c9x_reset(struct ncr53c9x_adapter* sc) {
    sc->sc_glue->gl_dma_reset(sc);
    cmd(sc, NCRCMD_RSTCHIP);
    // After a chip reset the NOP is needed before the chip accepts other commands.
    cmd(sc, NCRCMD_NOP);
    delay(500);

    // The cases fall through from the chips with more configuration registers to those with fewer:
    // a FAS408 gets numbers 4, 3 and 2, an NCR53C94 3 and 2, an ESP100A just 2. The feature bits
    // gathered on the way steer setsync and select later.
    switch (sc->sc_rev) {
    case NCR_VARIANT_ESP406:
    case NCR_VARIANT_FAS408:
        wr(sc, NCR_CFG4, uint8_t(sc->sc_cfg5 | 0x04));
        wr(sc, NCR_CFG4, sc->sc_cfg4);
        [[fallthrough]];
    case NCR_VARIANT_ESP200:
    case NCR_VARIANT_NCR53C94:
    case NCR_VARIANT_NCR53C96:
    case NCR_VARIANT_FAS216:
    case NCR_VARIANT_AM53C974:
        sc->sc_features |= NCR_F_HASCFG3;
        wr(sc, NCR_CFG3, sc->sc_cfg3);
        [[fallthrough]];
    case NCR_VARIANT_ESP100A:
        sc->sc_features |= NCR_F_SELATN3;
        wr(sc, NCR_CFG2, sc->sc_cfg2);
        break;
    case NCR_VARIANT_FAS366:
        sc->sc_features |= NCR_F_HASCFG3 | NCR_F_FASTSCSI | NCR_F_SELATN3;
        // Replaces whatever the front end put in sc_cfg3, unlike the cases above, which write its
        // value.
        sc->sc_cfg3 = 0x81;
        sc->sc_cfg3_fscsi = NCRFASCFG3_FASTSCSI;
        wr(sc, NCR_CFG3, sc->sc_cfg3);
        sc->sc_cfg2 = 0;
        wr(sc, NCR_CFG2, sc->sc_cfg2);
        break;
    case NCR_VARIANT_ESP100: break;
    default: kern::printf("%s: unknown revision code, assuming ESP100\n", xname(sc)); break;
    }
    wr(sc, NCR_CFG1, sc->sc_cfg1);
    wr(sc, NCR_CCF, uint8_t(sc->sc_ccf));
    // Asynchronous until setsync loads the values of the target being selected.
    wr(sc, NCR_SYNCOFF, 0);
    wr(sc, NCR_TIMEOUT, sc->sc_timeout);
    if (sc->sc_rev == NCR_VARIANT_AM53C974) wr(sc, NCR_CFG4, sc->sc_cfg4);
}

// Called with sc_lock held except at attach (NCR_INIT): a run-time condition.
void ncr53c9x_init(struct ncr53c9x_adapter* sc, int doreset) NO_THREAD_SAFETY_ANALYSIS {
    // Brings driver and chip back to a known start: ends running commands, resets the chip,
    // forgets every negotiated agreement and, with doreset, resets the bus. It is both the last
    // step of attach and the recovery for errors with no gentler answer.
    if (!ecb_pool_ready) {
        pool_init(&ecb_pool, sizeof(struct ncr53c9x_ecb), 0, 0, 0, "ncr53c9x_ecb", nullptr, SPL_VM);
        if (pool_prime(&ecb_pool, 1) == ENOMEM) kern::printf("WARNING: not enough memory for ncr53c9x_ecb\n");
        ecb_pool_ready = true;
    }
    if (sc->sc_state == NCR_INIT) {
        ready_q(sc->ready_list).init();
        sc->sc_nexus = nullptr;
        for (int t = 0; t < sc->sc_ntarg; t++) {
            lun_list(sc->sc_tinfo[t].luns).init();
            memset(sc->sc_tinfo[t].lun, 0, sizeof sc->sc_tinfo[t].lun);
        }
    } else {
        // Commands that had begun end with a time-out error before the chip is reset. This leaves
        // no nexus, which intr_bus_reset relies on when the reset interrupt comes.
        ncr53c9x_clear(sc, XE_TIMEOUT);
    }

    ncr53c9x_reset(sc);
    sc->sc_msgpriq = sc->sc_msgout = sc->sc_msgoutq = 0;
    sc->sc_flags = 0;
    sc->sc_imlen = 0;
    sc->sc_imoverflow = false;
    sc->sc_phase = sc->sc_prevphase = INVALID_PHASE;
    for (int r = 0; r < sc->sc_ntarg; r++) {
        ncr53c9x_tinfo* ti = &sc->sc_tinfo[r];
        uint8_t fl = 0;
        // The configuration flags hold one byte of switches per feature: bits 0-7 forbid
        // reselection, 8-15 synchronous transfer and 16-23 tags. Target 2 uses bits 2, 10 and 18,
        // and on a 16-target chip target 10 shares them.
        if (sc->sc_minsync == 0 || (sc->sc_cfflags & (1 << ((r & 7) + 8)))) fl |= T_SYNCHOFF;
        if (sc->sc_cfflags & (1 << (r & 7))) fl |= T_RSELECTOFF;
        // A plain assignment, which also drops T_TAG, T_WIDE and the pending negotiation. The
        // targets run untagged and asynchronous until the midlayer sets a transfer mode again.
        ti->flags = fl;
        ti->period = uint8_t(sc->sc_minsync);
        ti->offset = 0;
        ti->cfg3 = 0;
        ti->width = 0;
        ncr53c9x_update_xfer_mode(sc, r);
    }
    if (doreset) {
        // Nothing is scheduled while the reset is under way. The interrupt it raises finds
        // NCR_SBR, moves on to NCR_IDLE and starts the queue.
        sc->sc_state = NCR_SBR;
        cmd(sc, NCRCMD_RSTSCSI);
    } else {
        // Used when someone else has reset the bus: the event is over, so work can start again at
        // once.
        sc->sc_state = NCR_IDLE;
        ncr53c9x_sched(sc);
    }
    scsipi_async_event(&sc->sc_channel, AEV_RESET, nullptr);
}

void ncr53c9x_update_xfer_mode(struct ncr53c9x_adapter* sc, int target) {
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[target];
    struct scsipi_xfer_mode xm = {};
    xm.xm_target = target;
    if (ti->flags & T_SYNCMODE) {
        xm.xm_mode |= PCAP_SYNC;
        xm.xm_period = ti->period;
        xm.xm_offset = ti->offset;
    }
    if (ti->width) xm.xm_mode |= PCAP_WIDE16;
    // Tags depend on reselection, so a target with T_RSELECTOFF is reported as untagged even when
    // T_TAG is set. ncr53c9x_sched makes the same test.
    if ((ti->flags & (T_RSELECTOFF | T_TAG)) == T_TAG) xm.xm_mode |= PCAP_TAGGED;
    scsipi_async_event(&sc->sc_channel, AEV_XFER_MODE, &xm);
}

void ncr53c9x_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    ncr53c9x_adapter* sc = adapter_of(chan);
    switch (req) {
    case AREQ_RUN_XFER: {
        auto* xs = static_cast<struct scsipi_xfer*>(arg);
        const uint32_t flags = xs->xs_control;
        mutex_enter(&sc->sc_lock);
        ncr53c9x_ecb* ecb = ncr53c9x_get_ecb(sc);
        if (ecb == nullptr) {
            scsi_print_addr(xs->xs_periph);
            kern::printf("%s: unable to allocate ecb\n", xname(sc));
            xs->error = XE_RESOURCE_SHORTAGE;
            // The lock is dropped before scsipi_done, because completion can lead the midlayer to
            // hand in its next request, and that takes the same lock.
            mutex_exit(&sc->sc_lock);
            scsipi_done(xs);
            return;
        }
        // Bounds the copy below: the command must fit the ECB's buffer, and a negative length
        // would become a huge one in the conversion to size_t. A reset request copies no command
        // and skips the test.
        if (!(flags & kXsCtlReset) && (xs->cmdlen < 0 || size_t(xs->cmdlen) > sizeof ecb->cmd.cmd)) {
            ncr53c9x_free_ecb(sc, ecb);
            xs->error = XE_DRIVER_FAILURE;
            mutex_exit(&sc->sc_lock);
            scsipi_done(xs);
            return;
        }
        ecb->xs = xs;
        ecb->timeout = xs->timeout;
        if (flags & kXsCtlReset) {
            ecb->flags |= ECB_RESET;
            ecb->clen = 0;
            ecb->dleft = 0;
        } else {
            memcpy(ecb->cmd.cmd, xs->cmd, size_t(xs->cmdlen));
            ecb->clen = xs->cmdlen;
            ecb->daddr = xs->data;
            ecb->dleft = xs->datalen > 0 ? size_t(xs->datalen) : 0;
        }
        ecb->stat = 0;
        ready_q(sc->ready_list).insert_tail(ecb);
        ecb->flags |= ECB_READY;
        // With the bus in use the ECB just waits on the ready list, and the next return to
        // NCR_IDLE picks it up.
        if (sc->sc_state == NCR_IDLE) ncr53c9x_sched(sc);
        if (!(flags & XC_POLL)) {
            mutex_exit(&sc->sc_lock);
            return;
        }
        // The time-out routine takes the lock itself.
        if (poll(sc, xs, ecb->timeout)) {
            mutex_exit(&sc->sc_lock);
            ncr53c9x_timeout(ecb);
            mutex_enter(&sc->sc_lock);
            if (poll(sc, xs, ecb->timeout)) {
                mutex_exit(&sc->sc_lock);
                ncr53c9x_timeout(ecb);
                mutex_enter(&sc->sc_lock);
            }
        }
        mutex_exit(&sc->sc_lock);
        return;
    }
    case AREQ_GROW_RESOURCES: return;
    case AREQ_SET_XFER_MODE: {
        auto* xm = static_cast<struct scsipi_xfer_mode*>(arg);
        if (xm->xm_target < 0 || xm->xm_target >= sc->sc_ntarg) return;
        mutex_enter(&sc->sc_lock);
        ncr53c9x_tinfo* ti = &sc->sc_tinfo[xm->xm_target];
        ti->period = 0;
        ti->offset = 0;
        ti->flags &= ~(T_NEGOTIATE | T_SYNCMODE);
        // The mode recorded here takes effect later: T_WIDE and T_NEGOTIATE make the next
        // selection stop after IDENTIFY and send the requests. The configuration flags can still
        // veto tags for the target.
        if (!(sc->sc_cfflags & (1 << ((xm->xm_target & 7) + 16))) && (xm->xm_mode & PCAP_TAGGED))
            ti->flags |= T_TAG;
        else
            ti->flags &= ~(T_TAG | T_SYNCMODE | T_NEGOTIATE);
        if ((xm->xm_mode & PCAP_WIDE16) && sc->sc_rev == NCR_VARIANT_FAS366) {
            ti->flags |= T_WIDE;
            ti->width = 1;
        }
        if ((xm->xm_mode & PCAP_SYNC) && !(ti->flags & T_SYNCHOFF) && sc->sc_minsync != 0) {
            ti->flags |= T_NEGOTIATE;
            ti->period = uint8_t(sc->sc_minsync);
        }
        // With a synchronous negotiation due, the report waits for its result, since answer_sdtr,
        // or msg_rejected on a refusal, calls this itself.
        if (!(ti->flags & T_NEGOTIATE)) ncr53c9x_update_xfer_mode(sc, xm->xm_target);
        mutex_exit(&sc->sc_lock);
        return;
    }
    }
}

// Starts at most one command, the first on the ready list whose LUN can take it. Commands that
// must wait are passed over, so a busy LUN does not hold up the others. The caller must have set
// NCR_IDLE, or this panics.
void ncr53c9x_sched(struct ncr53c9x_adapter* sc) {
    if (sc->sc_state != NCR_IDLE) panic("%s: not IDLE (state=%d)", xname(sc), sc->sc_state);
    for (ncr53c9x_ecb* ecb : ready_q(sc->ready_list).safe()) {
        struct scsipi_xfer* xs = ecb->xs;
        struct scsipi_periph* periph = xs->xs_periph;
        ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->periph_target];
        const int64_t lun = periph->periph_lun;

        uint8_t tag = 0;
        // Tags need a target that may reselect and has them enabled. Sense goes untagged, since it
        // must reach the target before any other command for that LUN.
        if (!(ti->flags & T_RSELECTOFF) && (ti->flags & T_TAG) && !(ecb->flags & ECB_SENSE)) tag = xs->xs_tag_type;

        ncr53c9x_linfo* li = lun_lookup(ti, lun);
        if (li == nullptr) {
            li = static_cast<ncr53c9x_linfo*>(kern_malloc(sizeof *li, M_NONBLOCK | M_ZEROFILL));
            // Short of memory, the command simply stays on the ready list for a later call.
            if (li == nullptr) continue;
            li->lun = lun;
            lun_list(ti->luns).insert_head(li);
            if (lun >= 0 && lun < 8) ti->lun[lun] = li;
        }
        li->last_used = time_second;

        bool start = false;
        // A tagged command may join others on the LUN as long as no untagged one runs or waits
        // there and its tag is free.
        if (tag != 0 && li->untagged == nullptr && li->queued[xs->xs_tag_id] == nullptr) {
            ecb->tag[0] = tag;
            ecb->tag[1] = xs->xs_tag_id;
            li->queued[xs->xs_tag_id] = ecb;
            li->used++;
            start = true;
        } else if (tag == 0) {
            // An untagged command needs the LUN to itself. It claims the slot even when it can't
            // start, which stops further tagged commands. With three of those running, used is 3;
            // it starts in the first call after used has fallen to 0. LUN_RESERVED, set for sense,
            // passes the busy test but just for the command in the slot.
            if (li->untagged == nullptr) li->untagged = ecb;
            if (li->untagged == ecb && li->busy != LUN_BUSY && li->used == 0) {
                ecb->tag[0] = 0;
                li->busy = LUN_BUSY;
                start = true;
            }
        }
        if (!start) continue;
        // The ECB leaves the queue and becomes the nexus before select runs, because select can
        // fail into ncr53c9x_init, which must find the command there to end it.
        ready_q(sc->ready_list).remove(ecb);
        ecb->flags &= ~ECB_READY;
        sc->sc_nexus = ecb;
        select(sc, ecb);
        break;
    }
}

// Gives up every claim the ECB may have: the untagged slot, the tag slot and its place on the
// ready list. Each is tested first, so the call also suits an ECB that holds some of them or none.
// The ECB itself is not freed.
void ncr53c9x_dequeue(struct ncr53c9x_adapter* sc, struct ncr53c9x_ecb* ecb) {
    ncr53c9x_tinfo* ti = tinfo_of(sc, ecb);
    ncr53c9x_linfo* li = lun_lookup(ti, ecb->xs->xs_periph->periph_lun);
    if (li != nullptr) {
        if (li->untagged == ecb) {
            li->busy = LUN_FREE;
            li->untagged = nullptr;
        }
        if (ecb->tag[0] && li->queued[ecb->tag[1]] == ecb) {
            li->queued[ecb->tag[1]] = nullptr;
            if (li->used) li->used--;
        }
    }
    if (ecb->flags & ECB_READY) {
        ecb->flags &= ~ECB_READY;
        ready_q(sc->ready_list).remove(ecb);
    }
}

// Turns the outcome into a midlayer error, then either sends the ECB round again for sense or
// releases and completes it. An error already in xs->error is kept as it is. When the command
// completes, the ECB is back in the pool on return, so the caller must not use it again.
void ncr53c9x_done(struct ncr53c9x_adapter* sc, struct ncr53c9x_ecb* ecb) REQUIRES(sc->sc_lock) {
    struct scsipi_xfer* xs = ecb->xs;
    struct scsipi_periph* periph = xs->xs_periph;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->periph_target];

    if (!(xs->xs_control & XC_POLL)) callout_stop(&xs->xs_callout);
    if (xs->error == XE_NOERROR) {
        xs->status = ecb->stat;
        if (ecb->flags & ECB_ABORT) {
            xs->error = XE_TIMEOUT;
        } else if (ecb->flags & ECB_SENSE) {
            xs->error = XE_SENSE;
            // The target dropped the bus and its sense has no explanation. Reporting a time-out
            // keeps the command from being taken for one that worked.
            if ((ecb->flags & ECB_LOST) && SSD_SENSE_KEY(xs->sense.scsi_sense.flags) == SKEY_NO_SENSE)
                xs->error = XE_TIMEOUT;
        } else if (ecb->flags & ECB_WRONG_DIR) {
            kern::printf("%s: data phase in the wrong direction\n", xname(sc));
            xs->error = XE_DRIVER_FAILURE;
            xs->resid = xs->datalen;
        } else if ((ecb->stat & 0x3e) == SCSI_CHECK) {
            xs->resid = int(ecb->dleft);
            ncr53c9x_sense(sc, ecb);
            return;
        } else {
            xs->resid = int(ecb->dleft);
        }
        // Both statuses mean that the target had no room for the command, and XE_BUSY tells the
        // midlayer so.
        if (xs->status == SCSI_BUSY || xs->status == SCSI_QUEUE_FULL) xs->error = XE_BUSY;
    }

    ncr53c9x_dequeue(sc, ecb);
    // The bus is given to the next command before this one is reported, so it does not stand idle
    // during the completion. Under NCR_CLEANING nothing may start, because ncr53c9x_clear is still
    // ending commands and a reset follows.
    if (ecb == sc->sc_nexus) {
        sc->sc_nexus = nullptr;
        if (sc->sc_state != NCR_CLEANING) {
            sc->sc_state = NCR_IDLE;
            ncr53c9x_sched(sc);
        }
    }
    // No target answered, so a record made just for this attempt is dropped; probing absent
    // targets leaves none behind.
    if (xs->error == XE_SELTIMEOUT) {
        ncr53c9x_linfo* li = lun_lookup(ti, periph->periph_lun);
        if (li != nullptr && li->untagged == nullptr && li->used == 0) lun_free(ti, li);
    }
    ncr53c9x_free_ecb(sc, ecb);
    ti->cmds++;
    // Queues and state can change while the lock is open, so callers must not rely on what they
    // read from them before.
    mutex_exit(&sc->sc_lock);
    scsipi_done(xs);
    mutex_enter(&sc->sc_lock);
}

// Turns a failed command's ECB into a REQUEST SENSE for the same LUN, with the sense buffer of the
// transfer as its data. The original command bytes, data pointer and remaining count are
// overwritten, so xs->resid must be set before the call.
void ncr53c9x_sense(struct ncr53c9x_adapter* sc, struct ncr53c9x_ecb* ecb) {
    struct scsipi_xfer* xs = ecb->xs;
    struct scsipi_periph* periph = xs->xs_periph;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->periph_target];

    memset(ecb->cmd.cmd, 0, sizeof ecb->cmd.cmd);
    ecb->cmd.cmd[0] = 0x03;
    // The LUN goes in the top three bits of this byte: LUN 3 gives 0x60.
    ecb->cmd.cmd[1] = uint8_t((periph->periph_lun & 7) << 5);
    ecb->cmd.cmd[4] = sizeof xs->sense.scsi_sense;
    ecb->clen = 6;
    ecb->daddr = reinterpret_cast<uint8_t*>(&xs->sense.scsi_sense);
    ecb->dleft = sizeof xs->sense.scsi_sense;
    ecb->flags |= ECB_SENSE;
    ecb->timeout = kSenseMs;
    ti->senses++;

    ncr53c9x_linfo* li = lun_lookup(ti, periph->periph_lun);
    if (li != nullptr && li->busy) li->busy = LUN_FREE;
    // First the claims of the failed command go, its tag slot included, then the ECB takes the
    // untagged slot with LUN_RESERVED. No other command can start on the LUN before the sense is
    // fetched, which would lose it.
    ncr53c9x_dequeue(sc, ecb);
    ecb->tag[0] = ecb->tag[1] = 0;
    if (li != nullptr) {
        li->untagged = ecb;
        li->busy = LUN_RESERVED;
    }
    // Still the nexus means that the bus has just been freed for it, so it is selected without a
    // turn in the queue. Otherwise it goes to the head of the ready list.
    if (ecb == sc->sc_nexus) {
        select(sc, ecb);
    } else {
        ready_q(sc->ready_list).insert_head(ecb);
        ecb->flags |= ECB_READY;
        if (sc->sc_state == NCR_IDLE) ncr53c9x_sched(sc);
    }
}

void ncr53c9x_clear(struct ncr53c9x_adapter* sc, scsipi_xfer_result_t error) REQUIRES(sc->sc_lock) {
    // Stops ncr53c9x_done from scheduling while the records are walked. The state stays like this
    // on return, and the caller moves on from it.
    sc->sc_state = NCR_CLEANING;
    sc->sc_lastid = 0;
    if (ncr53c9x_ecb* ecb = sc->sc_nexus) {
        // An error set beforehand makes ncr53c9x_done complete the command without asking for
        // sense.
        ecb->xs->error = error;
        ncr53c9x_done(sc, ecb);
    }
    for (int t = 0; t < sc->sc_ntarg; t++) {
        ncr53c9x_tinfo* ti = &sc->sc_tinfo[t];
        for (ncr53c9x_linfo* li : lun_list(ti->luns).safe()) {
            // This slot can also hold a command that was waiting for the LUN and is still on the
            // ready list; ncr53c9x_dequeue takes it off through ECB_READY. Commands with no slot
            // are not touched and run after the reset.
            if (ncr53c9x_ecb* ecb = li->untagged) {
                li->untagged = nullptr;
                li->busy = LUN_FREE;
                ecb->xs->error = error;
                ncr53c9x_done(sc, ecb);
            }
            for (int i = 0; i < 256; i++) {
                if (ncr53c9x_ecb* ecb = li->queued[i]) {
                    li->queued[i] = nullptr;
                    ecb->xs->error = error;
                    ncr53c9x_done(sc, ecb);
                }
            }
            // The tag slots were emptied by hand, so ncr53c9x_dequeue found no match and did not
            // count them down.
            li->used = 0;
        }
    }
}

// Runs from the callout or, for polled transfers, from the request routine, in both cases without
// the lock. The first time-out of a command tries an abort, the second, recognised by ECB_ABORT,
// resets the bus.
void ncr53c9x_timeout(void* arg) {
    auto* ecb = static_cast<ncr53c9x_ecb*>(arg);
    struct scsipi_xfer* xs = ecb->xs;
    struct scsipi_periph* periph = xs->xs_periph;
    ncr53c9x_adapter* sc = adapter_of(periph->periph_channel);
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->periph_target];

    scsi_print_addr(periph);
    kern::printf("%s: timed out [ecb %p (flags 0x%x, dleft %x, stat %x)], "
           "<state %d, nexus %p, phase(l %x, c %x, p %x), resid %lx, msg(q %x,o %x) %s>",
           xname(sc), static_cast<void*>(ecb), unsigned(ecb->flags), unsigned(ecb->dleft), unsigned(ecb->stat),
           sc->sc_state, static_cast<void*>(sc->sc_nexus), unsigned(rd(sc, NCR_STAT)), unsigned(sc->sc_phase),
           unsigned(sc->sc_prevphase), static_cast<unsigned long>(sc->sc_dleft), unsigned(sc->sc_msgpriq),
           unsigned(sc->sc_msgout), sc->sc_glue->gl_dma_isactive(sc) ? "DMA active" : "");

    mutex_enter(&sc->sc_lock);
    if (ecb->flags & ECB_ABORT) {
        kern::printf(" AGAIN\n");
        ncr53c9x_init(sc, 1);
    } else {
        kern::printf("\n");
        xs->error = XE_TIMEOUT;
        ncr53c9x_abort(sc, ecb);
        if (ecb == sc->sc_nexus && (ti->flags & T_SYNCMODE) &&
            (sc->sc_phase == DATA_OUT_PHASE || sc->sc_phase == DATA_IN_PHASE)) {
            scsi_print_addr(periph);
            kern::printf("sync negotiation disabled\n");
            // A time-out in the middle of a synchronous data phase puts the agreement under
            // suspicion. The bit is the one ncr53c9x_init reads, so from the next reset on
            // T_SYNCHOFF keeps the target asynchronous: target 2 sets bit 10.
            sc->sc_cfflags |= 1 << ((periph->periph_target & 7) + 8);
            ncr53c9x_update_xfer_mode(sc, periph->periph_target);
        }
    }
    mutex_exit(&sc->sc_lock);
}

void ncr53c9x_abort(struct ncr53c9x_adapter* sc, struct ncr53c9x_ecb* ecb) {
    struct scsipi_xfer* xs = ecb->xs;
    ecb->timeout = kAbortMs;
    ecb->flags |= ECB_ABORT;
    if (ecb == sc->sc_nexus) {
        // A connected target can be told at once. For a disconnected command the ECB_ABORT flag is
        // enough, as ncr53c9x_reselect sends the ABORT when the target comes back with it.
        if (sc->sc_state == NCR_CONNECTED) {
            set_atn(sc);
            sc->sc_msgpriq |= SEND_ABORT;
        }
    } else if (sc->sc_state == NCR_IDLE) {
        ncr53c9x_sched(sc);
    }
    // A disconnected command that never comes back must still meet the
    // second time-out (and its bus reset), so every abort gets it.
    if (!(xs->xs_control & XC_POLL)) callout_reset(&xs->xs_callout, mstohz(kAbortMs), ncr53c9x_timeout, ecb);
}

void ncr53c9x_watch(void* arg) {
    auto* sc = static_cast<ncr53c9x_adapter*>(arg);
    const time_t old = time_second - kLunIdleSeconds;
    mutex_enter(&sc->sc_lock);
    for (int t = 0; t < sc->sc_ntarg; t++) {
        ncr53c9x_tinfo* ti = &sc->sc_tinfo[t];
        // The iterator must allow the current record to go. A record with a running or waiting
        // command is kept however old last_used is, since it is renewed at scheduling and not at
        // completion.
        for (ncr53c9x_linfo* li : lun_list(ti->luns).safe())
            if (li->last_used < old && li->untagged == nullptr && li->used == 0) lun_free(ti, li);
    }
    mutex_exit(&sc->sc_lock);
    callout_reset(&sc->sc_watchdog, kWatchSeconds * hz, ncr53c9x_watch, sc);
}

int ncr53c9x_ioctl(struct scsipi_channel* chan, unsigned long command, void*, int, struct lwp*) {
    ncr53c9x_adapter* sc = adapter_of(chan);
    if (command != SCBUSIORESET) return ENOTTY;
    mutex_enter(&sc->sc_lock);
    ncr53c9x_init(sc, 1);
    mutex_exit(&sc->sc_lock);
    return 0;
}

// Empties the FIFO into the message buffer. START begins a new message and CONTINUE adds to the
// one there. The result counts all bytes taken from the chip, including those that did not fit and
// merely set sc_imoverflow.
int ncr53c9x_rdfifo(struct ncr53c9x_adapter* sc, int how) {
    if (how == NCR_RDFIFO_START) {
        sc->sc_imlen = 0;
        sc->sc_imoverflow = false;
    }
    // The chip's count, not our buffer, decides how much is read: every
    // byte leaves the FIFO, and what does not fit marks the message as
    // one to reject.
    auto put = [sc](uint8_t b) {
        if (sc->sc_imlen < sc->sc_imess_size)
            sc->sc_imess[sc->sc_imlen++] = b;
        else
            sc->sc_imoverflow = true;
    };
    int n = fifo_count(sc);
    int taken = 0;
    if (sc->sc_rev == NCR_VARIANT_FAS366) {
        // The FAS366 counts words: three bytes show up as a count of 1 with the odd flag, so two
        // are read here and the third below.
        for (int i = 0; i < n * 2; i++, taken++) put(rd(sc, NCR_FIFO));
        if (sc->sc_espstat2 & NCRFAS_STAT2_ODD) {
            // The odd byte, then a pad to complete the word and read it off.
            put(rd(sc, NCR_FIFO));
            taken++;
            wr(sc, NCR_FIFO, 0);
            (void)rd(sc, NCR_FIFO);
            ncr53c9x_flushfifo(sc);
        }
    } else {
        for (int i = 0; i < n; i++, taken++) put(rd(sc, NCR_FIFO));
    }
    return taken;
}

void ncr53c9x_wrfifo(struct ncr53c9x_adapter* sc, const uint8_t* p, int len) {
    for (int i = 0; i < len; i++) {
        wr(sc, NCR_FIFO, p[i]);
        // The FIFO of this chip is 16 bits wide, so each byte is filled up to a word with a zero.
        if (sc->sc_rev == NCR_VARIANT_FAS366) wr(sc, NCR_FIFO, 0);
    }
}

void ncr53c9x_flushfifo(struct ncr53c9x_adapter* sc) {
    cmd(sc, NCRCMD_FLUSH);
    // Waits for the flush to finish in the two phases where the next step may be to fill the FIFO
    // for the target.
    if (sc->sc_phase == COMMAND_PHASE || sc->sc_phase == MESSAGE_OUT_PHASE) delay(2);
}

// Finds the command a returning target wants to continue and makes it the nexus. msgin may call it
// twice for one reselection: first with IDENTIFY alone, and again with the tag when the LUN has no
// busy untagged command.
int ncr53c9x_reselect(struct ncr53c9x_adapter* sc, int message, int tagtype, int tagid) {
    int target;
    if (sc->sc_rev == NCR_VARIANT_FAS366) {
        target = sc->sc_selid;
    } else {
        // Both IDs are on the bus at reselection, so our own is masked out and exactly one bit
        // must remain. With sc_id 7, 0x84 leaves 0x04, which is target 2; 0x8c leaves two bits and
        // is refused.
        const unsigned selid = sc->sc_selid & ~(1u << sc->sc_id) & 0xff;
        target = (selid != 0 && (selid & (selid - 1)) == 0) ? __builtin_ffs(int(selid)) - 1 : -1;
    }
    if (target < 0 || target >= sc->sc_ntarg) {
        kern::printf("%s: reselect with invalid selid %02x; sending DEVICE RESET\n", xname(sc), sc->sc_selid);
        set_atn(sc);
        sc->sc_msgpriq |= SEND_DEV_RESET;
        return 1;
    }
    const int lun = message & 7;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[target];
    ncr53c9x_linfo* li = lun_lookup(ti, lun);
    ncr53c9x_ecb* ecb = nullptr;
    if (li != nullptr) {
        // The busy test matters: an untagged command can sit in the slot waiting for tagged ones
        // to finish, and then the reselection is for one of those.
        if (li->untagged != nullptr && li->busy) {
            ecb = li->untagged;
        } else if (tagtype == 0) {
            // The LUN is known but the command must be named by tag. NCR_IDENTIFIED makes
            // ncr53c9x_msgin expect a tag message next.
            sc->sc_state = NCR_IDENTIFIED;
            return 0;
        } else if (tagtype == MSG_SIMPLE_Q_TAG) {
            ecb = li->queued[tagid & 0xff];
        }
    }
    if (ecb == nullptr) {
        kern::printf("%s: reselect from target %d lun %d tag %x:%x with no nexus; sending ABORT\n", xname(sc), target,
               lun, tagtype, tagid);
        set_atn(sc);
        sc->sc_msgpriq |= SEND_ABORT;
        return 1;
    }
    sc->sc_state = NCR_CONNECTED;
    sc->sc_nexus = ecb;
    setsync(sc, ti);
    // A reset or abort that could not be sent while the target was off the bus goes out now.
    if (ecb->flags & ECB_RESET) {
        sc->sc_msgpriq |= SEND_DEV_RESET;
        set_atn(sc);
    } else if (ecb->flags & ECB_ABORT) {
        sc->sc_msgpriq |= SEND_ABORT;
        set_atn(sc);
    }
    // Reselection starts from the saved pointers, so bytes moved after the last SAVE DATA POINTER
    // are moved again, as SCSI demands.
    sc->sc_dp = ecb->daddr;
    sc->sc_dleft = ecb->dleft;
    return 0;
}

// Called once for each byte or group read. It accepts what came with MSGOK and returns until the
// message is complete, then acts on it according to the state. Answers are queued as bits in
// sc_msgpriq and sent when the target turns to message out.
void ncr53c9x_msgin(struct ncr53c9x_adapter* sc) {
    if (sc->sc_imlen == 0) {
        kern::printf("%s: msgin: no msg byte available\n", xname(sc));
        return;
    }
    if (sc->sc_prevphase != MESSAGE_IN_PHASE && sc->sc_state != NCR_RESELECTED) {
        kern::printf("%s: phase change, dropping message, prev %d, state %d\n", xname(sc), sc->sc_prevphase,
               sc->sc_state);
        sc->sc_imlen = 0;
        cmd(sc, NCRCMD_MSGOK);
        return;
    }
    if (sc->sc_flags & NCR_DROP_MSGI) {
        cmd(sc, NCRCMD_MSGOK);
        kern::printf("<dropping msg byte %x>", unsigned(sc->sc_imess[sc->sc_imlen - 1]));
        sc->sc_imlen = 0;
        return;
    }
    // After a reselection the buffer starts with the selection ID byte; the message begins behind
    // it.
    const size_t skip = sc->sc_state == NCR_RESELECTED ? 1 : 0;
    const uint8_t* m = sc->sc_imess + skip;
    const size_t len = sc->sc_imlen - skip;
    // Too long for us, or more than the buffer held: reject it and let
    // the rest of it go by unread.
    if (len > NCR_MSG_MAX || sc->sc_imoverflow) {
        set_atn(sc);
        sc->sc_msgpriq |= SEND_REJECT;
        sc->sc_flags |= NCR_DROP_MSGI;
        sc->sc_imlen = 0;
        sc->sc_imoverflow = false;
        cmd(sc, NCRCMD_MSGOK);
        return;
    }
    // The bytes stay in the buffer, and the next read appends to them.
    if (!msg_complete(m, len)) {
        cmd(sc, NCRCMD_MSGOK);
        return;
    }

    ncr53c9x_ecb* ecb = sc->sc_nexus;
    switch (sc->sc_state) {
    case NCR_IDENTIFIED:
        if (m[0] != MSG_SIMPLE_Q_TAG || len < 2 || sc->sc_lastid == 0) {
            kern::printf("%s: TAG reselect without IDENTIFY; MSG %x; sending DEVICE RESET\n", xname(sc), unsigned(m[0]));
            sc->sc_msgpriq |= SEND_DEV_RESET;
        } else {
            (void)ncr53c9x_reselect(sc, sc->sc_lastid, MSG_SIMPLE_Q_TAG, m[1]);
        }
        break;
    case NCR_RESELECTED:
        if (!(m[0] & 0x80)) {
            kern::printf("%s: reselect without IDENTIFY; MSG %x; sending DEVICE RESET\n", xname(sc), unsigned(m[0]));
            sc->sc_msgpriq |= SEND_DEV_RESET;
        } else {
            sc->sc_lastid = m[0];
            (void)ncr53c9x_reselect(sc, m[0], 0, 0);
        }
        break;
    case NCR_CONNECTED:
        if (ecb == nullptr) panic("%s: no nexus", xname(sc));
        switch (m[0]) {
        case 0x00:  // COMMAND COMPLETE
            // A target may move all data and disconnect without saving pointers. For a 512-byte
            // read ecb->dleft is then still 512, and reselection loads that into sc_dleft although
            // nothing is missing. ECB_TENTATIVE_DONE records that the count had reached 0, so the
            // residual becomes 0. A further data phase clears the flag.
            ecb->dleft = (ecb->flags & ECB_TENTATIVE_DONE) ? 0 : sc->sc_dleft;
            // A sense transfer must not overwrite the residual of the command that failed.
            if (!(ecb->flags & ECB_SENSE)) ecb->xs->resid = int(ecb->dleft);
            // The command is completed later, when the target lets the bus go and intr_disconnect
            // finds this state.
            sc->sc_state = NCR_CMDCOMPLETE;
            break;
        case 0x01:  // extended
            if (len == 5 && m[1] == 3 && m[2] == 0x01) {
                answer_sdtr(sc, ecb, m);
            } else if (len == 4 && m[1] == 2 && m[2] == 0x03) {
                answer_wdtr(sc, ecb, m);
            } else {
                scsi_print_addr(ecb->xs->xs_periph);
                kern::printf("%s: unrecognized MESSAGE EXTENDED; sending REJECT\n", xname(sc));
                sc->sc_msgpriq |= SEND_REJECT;
            }
            break;
        case 0x02:  // SAVE DATA POINTER
            ecb->daddr = sc->sc_dp;
            ecb->dleft = sc->sc_dleft;
            break;
        case 0x03:  // RESTORE POINTERS
            sc->sc_dp = ecb->daddr;
            sc->sc_dleft = ecb->dleft;
            break;
        case 0x04:  // DISCONNECT
            // The ECB stays in its LUN slot, where ncr53c9x_reselect will find it, and its
            // time-out keeps running.
            tinfo_of(sc, ecb)->dconns++;
            sc->sc_state = NCR_DISCONNECT;
            if (sc->sc_dleft == 0) ecb->flags |= ECB_TENTATIVE_DONE;
            break;
        case 0x07: msg_rejected(sc, ecb); break;
        case 0x08:
        case 0x20:
        case 0x21:
        case 0x22: break;
        default:
            scsi_print_addr(ecb->xs->xs_periph);
            kern::printf("%s: unrecognized MESSAGE; sending REJECT\n", xname(sc));
            sc->sc_msgpriq |= SEND_REJECT;
            break;
        }
        break;
    default:
        kern::printf("%s: unexpected MESSAGE IN; sending DEVICE RESET\n", xname(sc));
        sc->sc_msgpriq |= SEND_DEV_RESET;
        break;
    }
    // ATN has to be up before the message is accepted, because accepting it lets the target go on,
    // and that is when it looks whether we have something to say.
    if (sc->sc_msgpriq) set_atn(sc);
    cmd(sc, NCRCMD_MSGOK);
    sc->sc_flags &= ~NCR_DROP_MSGI;
    sc->sc_imlen = 0;
}

}  // extern "C"

namespace {

// Where a handler of one interrupt leaves it: on to the next test, out,
// the message-in phase, the scheduler, or a look for the chip's next
// interrupt before leaving.
enum class intr_go { on, out, msgin, sched, shortcut };

// The chip's registers at the interrupt, which reading NCR_INTR clears.
void intr_latch(ncr53c9x_adapter* sc) {
    const ncr53c9x_front_ops* gl = sc->sc_glue;
    // Status and step are read ahead of the interrupt register, since reading that one clears
    // them. Everything later in the handler works from these copies.
    sc->sc_espstat = rd(sc, NCR_STAT);
    sc->sc_espstep = rd(sc, NCR_STEP) & NCRSTEP_MASK;
    if (sc->sc_rev == NCR_VARIANT_FAS366) sc->sc_espstat2 = rd(sc, NCR_STAT2);
    sc->sc_espintr = rd(sc, NCR_INTR);
    if (gl->gl_clear_latched_intr != nullptr) gl->gl_clear_latched_intr(sc);
    // Once the bus is free the phase bits mean nothing, so a disconnect overrides them.
    sc->sc_phase = (sc->sc_espintr & NCRINTR_DIS) ? BUSFREE_PHASE : (sc->sc_espstat & NCRSTAT_PHASE);
    sc->sc_intrcnt.ev_count++;
}

intr_go intr_bus_reset(ncr53c9x_adapter* sc) {
    if (fifo_count(sc)) ncr53c9x_flushfifo(sc);
    // In NCR_SBR the reset is our own, and ncr53c9x_init has already cleaned up. Otherwise someone
    // else did it and the commands still have to be ended, with no second reset of the bus.
    if (sc->sc_state != NCR_SBR) {
        kern::printf("%s: SCSI bus reset\n", xname(sc));
        ncr53c9x_init(sc, 0);
    } else {
        if (sc->sc_nexus != nullptr) panic("%s: nexus in reset state", xname(sc));
        sc->sc_state = NCR_IDLE;
        ncr53c9x_sched(sc);
    }
    return intr_go::out;
}

intr_go intr_illegal_cmd(ncr53c9x_adapter* sc) {
    // Lets through the single illegal command report that intr_reselected expects from an ESP100.
    // intr_dispatch drops the flag at the next interrupt that gets past its error tests.
    if (sc->sc_flags & NCR_EXPECT_ILLCMD) {
        sc->sc_flags &= ~NCR_EXPECT_ILLCMD;
        return intr_go::out;
    }
    kern::printf("%s: illegal command: 0x%x (state %d, phase %x, prevphase %x)\n", xname(sc),
           unsigned(sc->sc_lastcmd), sc->sc_state, unsigned(sc->sc_phase), unsigned(sc->sc_prevphase));
    if (fifo_count(sc)) {
        ncr53c9x_flushfifo(sc);
        delay(1);
    }
    ncr53c9x_init(sc, 1);
    return intr_go::out;
}

intr_go intr_gross_error(ncr53c9x_adapter* sc) REQUIRES(sc->sc_lock) {
    if (fifo_count(sc)) {
        ncr53c9x_flushfifo(sc);
        delay(1);
    }
    if ((sc->sc_state == NCR_CONNECTED || sc->sc_state == NCR_SELECTING) && sc->sc_nexus != nullptr) {
        sc->sc_nexus->xs->error = XE_TIMEOUT;
        ncr53c9x_done(sc, sc->sc_nexus);
    }
    return intr_go::out;
}

// A DMA transfer was under way: it ends here, or goes on.
intr_go intr_dma_done(ncr53c9x_adapter* sc, uint8_t intr, uint8_t stat) {
    const ncr53c9x_front_ops* gl = sc->sc_glue;
    if (gl->gl_dma_intr(sc) == -1) {
        kern::printf("%s: DMA error; resetting\n", xname(sc));
        ncr53c9x_init(sc, 1);
        return intr_go::out;
    }
    // Still active means that the front end has more to move for this transfer, so the phase isn't
    // looked at yet.
    if (gl->gl_dma_isactive(sc)) return intr_go::out;
    // A count that did not run out is logged and nothing more. During selection it is normal, as
    // the target can stop the sequence early, and intr_selected judges that case.
    if (!(stat & NCRSTAT_TC) && sc->sc_state != NCR_SELECTING) {
        if (sc->sc_prevphase == MESSAGE_OUT_PHASE && sc->sc_phase != MESSAGE_IN_PHASE) {
            kern::printf("%s: !TC on MSG OUT [intr %x, stat %x, step %d] prevphase %x, resid %lx\n", xname(sc),
                   unsigned(intr), unsigned(stat), sc->sc_espstep, unsigned(sc->sc_prevphase),
                   static_cast<unsigned long>(sc->sc_omlen));
        } else if (sc->sc_dleft == 0) {
            kern::printf("%s: !TC on DATA XFER [intr %x, stat %x, step %d] prevphase %x, resid %x\n", xname(sc),
                   unsigned(intr), unsigned(stat), sc->sc_espstep, unsigned(sc->sc_prevphase),
                   sc->sc_nexus ? unsigned(sc->sc_nexus->dleft) : ~0u);
        }
    }
    return intr_go::on;
}

// The target let the bus go while connected: its command asks for sense,
// or, lost during sense, the bus is reset.
intr_go intr_lost(ncr53c9x_adapter* sc, ncr53c9x_ecb* ecb, uint8_t intr, uint8_t stat) {
    kern::printf("%s: unexpected disconnect [state %d, intr %x, stat %x, phase(c %x, p %x)]; ", xname(sc),
           sc->sc_state, unsigned(intr), unsigned(stat), unsigned(sc->sc_phase), unsigned(sc->sc_prevphase));
    if (ecb->flags & ECB_SENSE) {
        kern::printf("resetting\n");
        ncr53c9x_init(sc, 1);
        return intr_go::out;
    }
    kern::printf("sending REQUEST SENSE\n");
    // select starts the callout anew for the sense command, with its own shorter limit.
    callout_stop(&ecb->xs->xs_callout);
    // What did not move stays counted, and sense that explains nothing
    // does not turn the command into a success.
    ecb->xs->resid = int(sc->sc_dleft);
    ecb->flags |= ECB_LOST;
    ncr53c9x_sense(sc, ecb);
    return intr_go::out;
}

// The bus went free: what that means depends on the state it left.
intr_go intr_disconnect(ncr53c9x_adapter* sc, uint8_t intr, uint8_t stat) REQUIRES(sc->sc_lock) {
    ncr53c9x_ecb* ecb;
    sc->sc_lastid = 0;
    if (fifo_count(sc)) ncr53c9x_flushfifo(sc);
    // Allows targets to reselect us again, before the state is looked at and perhaps a new command
    // selected.
    cmd(sc, NCRCMD_ENSEL);
    switch (sc->sc_state) {
    case NCR_RESELECTED: return intr_go::sched;
    case NCR_SELECTING:
        ecb = sc->sc_nexus;
        if (ecb == nullptr) return intr_go::sched;
        // Function complete with the disconnect: the target was selected
        // and let the bus go, which is no time-out.
        if (intr & NCRINTR_FC) {
            sc->sc_state = NCR_CONNECTED;
            sc->sc_dp = ecb->daddr;
            sc->sc_dleft = ecb->dleft;
            return intr_lost(sc, ecb, intr, stat);
        }
        ecb->xs->error = XE_SELTIMEOUT;
        // Drops the target's unused LUN records; the record of this command is still in use and is
        // left to ncr53c9x_done.
        free_idle_luns(tinfo_of(sc, ecb));
        ncr53c9x_done(sc, ecb);
        return intr_go::out;
    case NCR_CONNECTED:
        ecb = sc->sc_nexus;
        if (ecb == nullptr) return intr_go::sched;
        // The target left in the middle of our synchronous offer. It is not made again, so a
        // device that can't bear the message still gets its command on a later try.
        if (sc->sc_flags & NCR_SYNCHNEGO) {
            sc->sc_flags &= ~NCR_SYNCHNEGO;
            tinfo_of(sc, ecb)->flags &= ~(T_NEGOTIATE | T_SYNCMODE);
        }
        if (sc->sc_flags & NCR_ABORTING) {
            // A BUS DEVICE RESET the midlayer asked for has done its work
            // when the target lets go.
            if (!(ecb->flags & ECB_RESET) || (ecb->flags & ECB_ABORT)) ecb->xs->error = XE_TIMEOUT;
            ncr53c9x_done(sc, ecb);
            return intr_go::out;
        }
        return intr_lost(sc, ecb, intr, stat);
    // The command isn't finished, it merely loses the bus. It remains in its LUN slot, and another
    // may be selected.
    case NCR_DISCONNECT: sc->sc_nexus = nullptr; return intr_go::sched;
    case NCR_CMDCOMPLETE:
        if (sc->sc_nexus != nullptr) {
            ncr53c9x_done(sc, sc->sc_nexus);
            return intr_go::out;
        }
        return intr_go::sched;
    default: return intr_go::on;
    }
}

// A target reselected us: the command it names takes the nexus.
intr_go intr_reselected(ncr53c9x_adapter* sc, uint8_t intr, uint8_t stat) {
    ncr53c9x_ecb* ecb;
    sc->sc_msgpriq = sc->sc_msgout = sc->sc_msgoutq = 0;
    sc->sc_flags = 0;
    if (sc->sc_state == NCR_SELECTING && (ecb = sc->sc_nexus) != nullptr) {
        // Lost the bus to a reselecting target: ours goes first once it is
        // free again.
        callout_stop(&ecb->xs->xs_callout);
        // Releases the tag or untagged slot that ncr53c9x_sched gave the command, because it will
        // claim one again when its turn comes.
        ncr53c9x_dequeue(sc, ecb);
        ecb->tag[0] = ecb->tag[1] = 0;
        ready_q(sc->ready_list).insert_head(ecb);
        ecb->flags |= ECB_READY;
        sc->sc_nexus = nullptr;
    }
    sc->sc_state = NCR_RESELECTED;
    if (sc->sc_phase != MESSAGE_IN_PHASE) {
        kern::printf("%s: target didn't identify\n", xname(sc));
        ncr53c9x_init(sc, 1);
        return intr_go::out;
    }
    // Here the two bytes are read directly and any others flushed. The flag set at the end covers
    // the illegal command interrupt that can follow on this chip.
    if (sc->sc_rev == NCR_VARIANT_ESP100) {
        const int n = fifo_count(sc);
        if (n < 2) {
            kern::printf("%s: RESELECT: %d bytes in FIFO! [intr %x, stat %x, step %d, prevphase %x]\n",
                   xname(sc), n, unsigned(intr), unsigned(stat), sc->sc_espstep, unsigned(sc->sc_prevphase));
            ncr53c9x_init(sc, 1);
            return intr_go::out;
        }
        sc->sc_imess[0] = rd(sc, NCR_FIFO);
        sc->sc_imess[1] = rd(sc, NCR_FIFO);
        sc->sc_imlen = 2;
        sc->sc_imoverflow = false;
        if (n > 2) ncr53c9x_flushfifo(sc);
        sc->sc_flags |= NCR_EXPECT_ILLCMD;
    } else {
        // Exactly two bytes belong to a reselection: the ID byte from the bus and the IDENTIFY
        // message.
        const int n = ncr53c9x_rdfifo(sc, NCR_RDFIFO_START);
        if (n != 2) {
            kern::printf("%s: RESELECT: %d bytes in FIFO! [intr %x, stat %x, step %d, prevphase %x]\n",
                   xname(sc), n, unsigned(intr), unsigned(stat), sc->sc_espstep, unsigned(sc->sc_prevphase));
            ncr53c9x_init(sc, 1);
            return intr_go::out;
        }
    }
    sc->sc_selid = sc->sc_imess[0];
    ncr53c9x_msgin(sc);
    // ncr53c9x_msgin leaves the state at NCR_CONNECTED when it found the command or NCR_IDENTIFIED
    // when a tag is still to come. Anything else means that the target can't be matched, and the
    // bus is reset.
    if (sc->sc_state != NCR_CONNECTED && sc->sc_state != NCR_IDENTIFIED) {
        kern::printf("%s: identify failed, state %d, intr %02x\n", xname(sc), sc->sc_state, unsigned(intr));
        ncr53c9x_init(sc, 1);
        return intr_go::out;
    }
    return intr_go::shortcut;
}

// Selection went through: the sequence step says how far, and what the
// target is told next.
intr_go intr_selected(ncr53c9x_adapter* sc, uint8_t intr, uint8_t stat) {
    ncr53c9x_ecb* ecb;
    if ((intr & (NCRINTR_FC | NCRINTR_BS)) != (NCRINTR_FC | NCRINTR_BS)) {
        kern::printf("%s: unexpected status after select: [intr %x, stat %x, step %x]\n", xname(sc),
               unsigned(intr), unsigned(stat), unsigned(sc->sc_espstep));
        ncr53c9x_flushfifo(sc);
        ncr53c9x_init(sc, 1);
        return intr_go::out;
    }
    if ((ecb = sc->sc_nexus) == nullptr) panic("%s: no nexus", xname(sc));
    ncr53c9x_tinfo* ti = tinfo_of(sc, ecb);
    struct scsipi_periph* periph = ecb->xs->xs_periph;
    switch (sc->sc_espstep) {
    // The target did not go to message out, so the ATN still standing from the selection is taken
    // down.
    case 0: cmd(sc, NCRCMD_RSTATN); break;
    case 1:
        if (ecb->flags & ECB_RESET) {
            sc->sc_msgpriq |= SEND_DEV_RESET;
            set_atn(sc);
            break;
        }
        // Stopping after IDENTIFY is right just when select had a reason for it: a negotiation or
        // a tag. Without one the sequence broke off by itself.
        if (!(ti->flags & (T_NEGOTIATE | T_WIDE)) && ecb->tag[0] == 0) {
            kern::printf("%s: step 1 & !NEG\n", xname(sc));
            ncr53c9x_init(sc, 1);
            return intr_go::out;
        }
        if (sc->sc_phase != MESSAGE_OUT_PHASE) {
            kern::printf("%s: !MSGOUT\n", xname(sc));
            ncr53c9x_init(sc, 1);
            return intr_go::out;
        }
        if (ti->flags & T_WIDE) {
            ti->flags |= T_WIDE_SENT;
            sc->sc_msgpriq |= SEND_WDTR;
        }
        // All messages are queued at once and build_msgout picks them by bit order. The offer
        // names our fastest period and the largest offset, 15, and the target may lower both.
        if (ti->flags & T_NEGOTIATE) {
            ti->period = uint8_t(sc->sc_minsync);
            ti->offset = 15;
            sc->sc_flags |= NCR_SYNCHNEGO;
            sc->sc_msgpriq |= SEND_SDTR;
            if (ecb->tag[0]) sc->sc_msgpriq |= SEND_TAG;
        } else if (ecb->tag[0]) {
            sc->sc_msgpriq |= SEND_TAG;
        }
        set_atn(sc);
        break;
    case 2: ncr53c9x_flushfifo(sc); break;
    case 3: {
        // Step 3 means that the command phase was reached. What remains in the DMA count or in the
        // FIFO shows whether the target took the whole command; at 0 it did and the step is
        // harmless.
        const size_t left = (sc->sc_features & NCR_F_DMASELECT) ? sc->sc_cmdlen : size_t(fifo_count(sc));
        if (left != 0) {
            kern::printf("(%s:%d:%d): selection failed; %d left in FIFO [intr %x, stat %x, step %d]\n",
                   xname(sc), periph->periph_target, periph->periph_lun, int(left), unsigned(intr),
                   unsigned(stat), sc->sc_espstep);
            ncr53c9x_flushfifo(sc);
            set_atn(sc);
            sc->sc_msgpriq |= SEND_ABORT;
            sc->sc_prevphase = INVALID_PHASE;
            sc->sc_dp = ecb->daddr;
            sc->sc_dleft = ecb->dleft;
            sc->sc_state = NCR_CONNECTED;
            return intr_go::out;
        }
        break;
    }
    default:
        if ((sc->sc_features & NCR_F_DMASELECT) && sc->sc_cmdlen != 0)
            kern::printf("(%s:%d:%d): select; %lu left in DMA buffer [intr %x, stat %x, step %d]\n",
                   xname(sc), periph->periph_target, periph->periph_lun,
                   static_cast<unsigned long>(sc->sc_cmdlen), unsigned(intr), unsigned(stat),
                   sc->sc_espstep);
        break;
    }
    // No phase has been served yet, so msgout must treat the first message-out phase as a new
    // series and not as a repeat.
    sc->sc_prevphase = INVALID_PHASE;
    sc->sc_dp = ecb->daddr;
    sc->sc_dleft = ecb->dleft;
    sc->sc_state = NCR_CONNECTED;
    return intr_go::on;
}

// Initiator command complete: the status byte and the message after it.
intr_go intr_status_in(ncr53c9x_adapter* sc, uint8_t intr, uint8_t stat) {
    ncr53c9x_ecb* ecb;
    sc->sc_flags &= ~NCR_ICCS;
    if (!(intr & (NCRINTR_FC | NCRINTR_BS)))
        kern::printf("%s: ICCS: : [intr %x, stat %x, step %x]\n", xname(sc), unsigned(intr), unsigned(stat),
               unsigned(sc->sc_espstep));
    (void)ncr53c9x_rdfifo(sc, NCR_RDFIFO_START);
    // The last two bytes are status and message, so for a length of 2 they are bytes 0 and 1. With
    // fewer, the status can't be told and the state stays as it was.
    if (sc->sc_imlen < 2) {
        kern::printf("%s: can't get status, only %d bytes\n", xname(sc), int(sc->sc_imlen));
    } else if ((ecb = sc->sc_nexus) != nullptr) {
        ecb->stat = sc->sc_imess[sc->sc_imlen - 2];
        const uint8_t msg = sc->sc_imess[sc->sc_imlen - 1];
        if (msg == 0) {
            ecb->dleft = (ecb->flags & ECB_TENTATIVE_DONE) ? 0 : sc->sc_dleft;
            if (!(ecb->flags & ECB_SENSE)) ecb->xs->resid = int(ecb->dleft);
            sc->sc_state = NCR_CMDCOMPLETE;
        } else {
            kern::printf("%s: STATUS_PHASE: msg %d\n", xname(sc), msg);
        }
    }
    sc->sc_imlen = 0;
    cmd(sc, NCRCMD_MSGOK);
    return intr_go::shortcut;
}

// What the interrupt means in the state the host was in.
intr_go intr_by_state(ncr53c9x_adapter* sc, uint8_t intr, uint8_t stat) {
    switch (sc->sc_state) {
    case NCR_IDLE:
    case NCR_SELECTING:
        // A reselection can beat our own selection to the bus, and it arrives while idle as well,
        // so it is tested first in both states.
        if (intr & NCRINTR_RESEL) return intr_reselected(sc, intr, stat);
        return intr_selected(sc, intr, stat);
    case NCR_RESELECTED:
        kern::printf("%s: unhandled reselect continuation, state %d, intr %02x\n", xname(sc), sc->sc_state,
               unsigned(intr));
        ncr53c9x_init(sc, 1);
        return intr_go::out;
    case NCR_IDENTIFIED:
        if (sc->sc_phase == MESSAGE_IN_PHASE) return intr_go::msgin;
        {
            const int n = fifo_count(sc);
            kern::printf("%s: target didn't send tag: %d bytes in fifo\n", xname(sc), n);
            for (int i = 0; i < n; i++) kern::printf("[%d] ", rd(sc, NCR_FIFO));
            kern::printf("\n");
        }
        ncr53c9x_init(sc, 1);
        return intr_go::out;
    case NCR_CONNECTED:
        if (sc->sc_flags & NCR_ICCS) return intr_status_in(sc, intr, stat);
        if (sc->sc_nexus == nullptr) panic("%s: no nexus", xname(sc));
        return intr_go::on;
    case NCR_SBR: kern::printf("%s: waiting for SCSI Bus Reset to happen\n", xname(sc)); return intr_go::out;
    default:
        kern::printf("%s: invalid state: %d [intr %x, phase(c %x, p %x)]\n", xname(sc), sc->sc_state, unsigned(intr),
               unsigned(sc->sc_phase), unsigned(sc->sc_prevphase));
        ncr53c9x_init(sc, 1);
        return intr_go::out;
    }
}

intr_go intr_data_phase(ncr53c9x_adapter* sc, ncr53c9x_ecb* ecb) {
    const int in = sc->sc_phase == DATA_IN_PHASE;
    // On the way in, the FIFO may already hold the first data bytes, which a flush would lose; the
    // ESP100 is the exception here.
    if (!in || sc->sc_rev == NCR_VARIANT_ESP100) ncr53c9x_flushfifo(sc);
    // A longer transfer is cut up: with a limit of 65536, 100000 bytes go as 65536 and 34464, the
    // second part when the target stays in the phase and interrupts again. With nothing left to
    // move, the size is 0 and the target is fed or drained by padding.
    size_t size = sc->sc_maxxfer < sc->sc_dleft ? sc->sc_maxxfer : sc->sc_dleft;
    // The buffer is the transfer's one way only: a data phase the other way
    // is padded, never moved, and fails the command.
    const bool want_in = (ecb->flags & ECB_SENSE) != 0 || (ecb->xs->xs_control & XC_DATA_IN) != 0;
    if (size != 0 && (in != 0) != want_in) {
        ecb->flags |= ECB_WRONG_DIR;
        size = 0;
    }
    sc->sc_prevphase = sc->sc_phase;
    ecb->flags &= ~ECB_TENTATIVE_DONE;
    dma_start(sc, &sc->sc_dp, &sc->sc_dleft, in, size,
              size == 0 ? (NCRCMD_DMA | NCRCMD_TRPAD) : (NCRCMD_DMA | NCRCMD_TRANS));
    return intr_go::out;
}

// The phase the target asks for, once connected.
intr_go intr_by_phase(ncr53c9x_adapter* sc) {
    ncr53c9x_ecb* ecb = sc->sc_nexus;
    switch (sc->sc_phase) {
    case DATA_OUT_PHASE:
    case DATA_IN_PHASE: return intr_data_phase(sc, ecb);
    case COMMAND_PHASE:
        if (fifo_count(sc)) ncr53c9x_flushfifo(sc);
        if (sc->sc_features & NCR_F_DMASELECT) {
            sc->sc_cmdp = ecb->cmd.cmd;
            sc->sc_cmdlen = size_t(ecb->clen);
            dma_start(sc, &sc->sc_cmdp, &sc->sc_cmdlen, 0, sc->sc_cmdlen, NCRCMD_DMA | NCRCMD_TRANS);
        } else {
            ncr53c9x_wrfifo(sc, ecb->cmd.cmd, ecb->clen);
            cmd(sc, NCRCMD_TRANS);
        }
        sc->sc_prevphase = COMMAND_PHASE;
        return intr_go::out;
    case STATUS_PHASE:
        // Asks the chip for the status byte and the message together. The flag routes the next
        // interrupt to intr_status_in and not to the phase the bus shows by then.
        sc->sc_flags |= NCR_ICCS;
        cmd(sc, NCRCMD_ICCS);
        sc->sc_prevphase = STATUS_PHASE;
        return intr_go::shortcut;
    case MESSAGE_OUT_PHASE: msgout(sc); return intr_go::out;
    case MESSAGE_IN_PHASE: return intr_go::msgin;
    case INVALID_PHASE: return intr_go::out;
    default:
        kern::printf("%s: unexpected bus phase; resetting\n", xname(sc));
        ncr53c9x_init(sc, 1);
        return intr_go::out;
    }
}

// One interrupt, its causes in the order they are tested.
intr_go intr_dispatch(ncr53c9x_adapter* sc) REQUIRES(sc->sc_lock) {
    const uint8_t intr = sc->sc_espintr, stat = sc->sc_espstat;
    // A bus reset goes first because it voids every other cause. A gross error outranks an illegal
    // command reported with it. After that come the end of a DMA transfer, a disconnect, the
    // driver's state and last the bus phase, each able to stop the chain.
    if (intr & NCRINTR_SBR) return intr_bus_reset(sc);
    if ((intr & NCRINTR_ILL) && !(stat & NCRSTAT_GE)) return intr_illegal_cmd(sc);
    if (stat & NCRSTAT_GE) return intr_gross_error(sc);
    sc->sc_flags &= ~NCR_EXPECT_ILLCMD;
    intr_go go;
    if (sc->sc_glue->gl_dma_isactive(sc) && (go = intr_dma_done(sc, intr, stat)) != intr_go::on) return go;
    if (stat & NCRSTAT_PE) {
        kern::printf("%s: SCSI bus parity error\n", xname(sc));
        // The message tells the target what was damaged: a message byte, which it can repeat, or
        // something else.
        sc->sc_msgpriq |= sc->sc_prevphase == MESSAGE_IN_PHASE ? SEND_PARITY_ERROR : SEND_INIT_DET_ERR;
        set_atn(sc);
    }
    if ((intr & NCRINTR_DIS) && (go = intr_disconnect(sc, intr, stat)) != intr_go::on) return go;
    if ((go = intr_by_state(sc, intr, stat)) != intr_go::on) return go;
    return intr_by_phase(sc);
}

// The message-in phase: start reading a message, or take one that is in.
intr_go intr_msgin(ncr53c9x_adapter* sc) {
    // Each byte takes two interrupts. Bus service means that the target has a byte to offer, and
    // the chip is told to fetch it. Function complete means that it is in the FIFO, ready to be
    // read and handed to ncr53c9x_msgin.
    if (sc->sc_espintr & NCRINTR_BS) {
        if (sc->sc_prevphase != MESSAGE_IN_PHASE) {
            // A new message-in phase: nothing of an earlier one carries over.
            sc->sc_imlen = 0;
            sc->sc_imoverflow = false;
            sc->sc_flags &= ~NCR_DROP_MSGI;
        }
        if (sc->sc_rev != NCR_VARIANT_FAS366 || !(sc->sc_espstat2 & NCRFAS_STAT2_EMPTY)) ncr53c9x_flushfifo(sc);
        sc->sc_flags |= NCR_WAITI;
        cmd(sc, NCRCMD_TRANS);
    } else if (sc->sc_espintr & NCRINTR_FC) {
        if (!(sc->sc_flags & NCR_WAITI))
            kern::printf("%s: MSGIN: unexpected FC bit: [intr %x, stat %x, step %x]\n", xname(sc),
                   unsigned(sc->sc_espintr), unsigned(sc->sc_espstat), unsigned(sc->sc_espstep));
        sc->sc_flags &= ~NCR_WAITI;
        (void)ncr53c9x_rdfifo(sc, sc->sc_prevphase == MESSAGE_IN_PHASE ? NCR_RDFIFO_CONTINUE : NCR_RDFIFO_START);
        ncr53c9x_msgin(sc);
    } else {
        kern::printf("%s: MSGIN: weird bits: [intr %x, stat %x, step %x]\n", xname(sc), unsigned(sc->sc_espintr),
               unsigned(sc->sc_espstat), unsigned(sc->sc_espstep));
    }
    sc->sc_prevphase = MESSAGE_IN_PHASE;
    return intr_go::shortcut;
}

// Interrupts that follow within 50 / MHz us are served in this call.  The
// chip often answers a command sooner than the microsecond delay() can
// count, so look a few times at once before waiting out the rest.
bool intr_follows_soon(ncr53c9x_adapter* sc) {
    const ncr53c9x_front_ops* gl = sc->sc_glue;
    // These looks cost no delay at all, so a quick chip is served without waiting; the loop below
    // then spends at most sc_shortcut_us microseconds.
    for (int i = 0; i < kQuickLooks; i++)
        if (gl->gl_dma_isintr(sc)) return true;
    for (int n = sc->sc_shortcut_us; n > 0; n--) {
        delay(1);
        if (gl->gl_dma_isintr(sc)) return true;
    }
    return false;
}

}  // namespace

extern "C" {

int ncr53c9x_intr(void* arg) {
    auto* sc = static_cast<ncr53c9x_adapter*>(arg);
    // Returns 0 when the chip has nothing pending, so that other handlers on a shared line get
    // their turn.
    if (!sc->sc_glue->gl_dma_isintr(sc)) return 0;
    mutex_enter(&sc->sc_lock);
    // Goes round again only when a handler asked for a shortcut and the next interrupt did come in
    // time. Commands ended on the way open the lock briefly inside ncr53c9x_done.
    for (;;) {
        intr_latch(sc);
        intr_go go = intr_dispatch(sc);
        if (go == intr_go::msgin) go = intr_msgin(sc);
        if (go == intr_go::sched) {
            // The state must be idle before the call, since ncr53c9x_sched panics otherwise.
            sc->sc_state = NCR_IDLE;
            ncr53c9x_sched(sc);
        }
        if (go != intr_go::shortcut || !intr_follows_soon(sc)) break;
    }
    mutex_exit(&sc->sc_lock);
    return 1;
}

}  // extern "C"
