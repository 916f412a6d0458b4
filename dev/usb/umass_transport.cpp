// USB mass storage wire transports: Bulk-Only (a command wrapper, the
// data, a status wrapper) and CBI (the command block as a class request,
// the data, with the interrupt variant a 2-byte status block).  Each is a
// state machine driven by its transfers' completions.

#include "dev/usb/umassvar.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"

// Carries one command at a time per device as a chain of transfers whose completions re-enter a
// state function, which picks the next step from transfer_state. A transfer function records the
// request in the softc and sends the command block; the data phase and the three-step reset are
// shared by both protocols. Failures on the wire mostly lead to a reset, which completes the
// command with a saved status once it has run. umass_done hands the result to the caller's
// callback. Once sc_dying is set, the state functions return at once and no callback follows.
uint32_t dCBWtag;

namespace {

// Declared ahead because the reset and state functions of each protocol call one another.
void umass_bbb_transfer(struct umass_softc*, int, void*, int, void*, int, int, unsigned, int, umass_callback, void*);
void umass_bbb_reset(struct umass_softc*, int);
void umass_bbb_state(usbd_xfer_handle, usbd_private_handle, usbd_status);
void umass_cbi_transfer(struct umass_softc*, int, void*, int, void*, int, int, unsigned, int, umass_callback, void*);
void umass_cbi_reset(struct umass_softc*, int);
void umass_cbi_state(usbd_xfer_handle, usbd_private_handle, usbd_status);

const char* xname(struct umass_softc* sc) { return device_xname(sc->sc_dev); }

// A synchronous transfer answers with its outcome after its completion
// has already run the state machine; only one that never started is the
// caller's to handle (a second reset would complete the command twice).
usbd_status umass_started(usbd_xfer_handle xfer, usbd_status err) {
    // ux_done catches a transfer that ended in an error before usbd_transfer returned: a
    // synchronous stall, say, has already been handled by the state function, so it counts as
    // started here.
    if (err == USBD_IN_PROGRESS || err == USBD_NORMAL_COMPLETION || xfer->ux_done) return USBD_NORMAL_COMPLETION;
    return err;
}

// Zero means the state function will run or has already run, so the command may even be complete
// on return and callers must not touch its state afterwards. Non-zero means no completion will
// come, and the caller has to move the command on itself.
usbd_status umass_setup_transfer(struct umass_softc* sc, int ep, void* buffer, int len, int flags, int slot) {
    if (sc->sc_dying) return USBD_IOERROR;
    usbd_setup_xfer(sc->transfer_xfer[slot], sc->sc_pipe[ep], sc, buffer, len, flags, sc->timeout,
                    sc->sc_methods->wire_state);
    return umass_started(sc->transfer_xfer[slot], usbd_transfer(sc->transfer_xfer[slot]));
}

// Same contract as umass_setup_transfer, but on the default control pipe. The request must outlive
// this call, which is why callers build it in sc_req and not on the stack.
usbd_status umass_setup_ctrl_transfer(struct umass_softc* sc, usb_device_request_t* req, void* buffer, int len,
                                      int flags, int slot) {
    if (sc->sc_dying) return USBD_IOERROR;
    usbd_setup_default_xfer(sc->transfer_xfer[slot], sc->sc_udev, sc, sc->timeout, req, buffer, len, flags,
                            sc->sc_methods->wire_state);
    return umass_started(sc->transfer_xfer[slot], usbd_transfer(sc->transfer_xfer[slot]));
}

usbd_status umass_clear_endpoint_stall(struct umass_softc* sc, int ep, int slot) {
    if (sc->sc_dying) return USBD_IOERROR;
    // Clearing the halt makes the device restart the endpoint at DATA0, so the host's toggle is
    // reset too; if the two disagreed, the next packet would be lost as a repeat.
    usbd_clear_endpoint_toggle(sc->sc_pipe[ep]);
    sc->sc_req.bmRequestType = UT_WRITE_ENDPOINT;
    sc->sc_req.bRequest = UR_CLEAR_FEATURE;
    USETW(sc->sc_req.wValue, UF_ENDPOINT_HALT);
    USETW(sc->sc_req.wIndex, sc->sc_epaddr[ep]);
    USETW(sc->sc_req.wLength, 0);
    return umass_setup_ctrl_transfer(sc, &sc->sc_req, nullptr, 0, 0, slot);
}

void umass_done(struct umass_softc* sc, int residue, int status) {
    // Idle is set before the callback because the callback may start the next command at once, as
    // umass_scsipi_cb does to fetch sense. Set afterwards, it would overwrite that command's
    // state.
    sc->transfer_state = TSTATE_IDLE;
    if (sc->transfer_cb != nullptr) sc->transfer_cb(sc, sc->transfer_priv, residue, status);
}

// A command the transport cannot carry (more data than the buffer, a
// block longer than the wrapper's field) fails at once, before any traffic
// (and silently: the layer above says why, once per request).
bool umass_refuse(struct umass_softc* sc, int cmdlen, int cmdmax, int datalen, umass_callback cb, void* priv) {
    // These bounds protect the later copies into the command block and into datain_buffer. A
    // refused command leaves the softc record untouched and reports its whole length as residue,
    // or 0 for a negative length.
    if (cmdlen >= 0 && cmdlen <= cmdmax && datalen >= 0 && datalen <= UMASS_MAX_TRANSFER_SIZE) return false;
    if (cb != nullptr) cb(sc, priv, datalen < 0 ? 0 : datalen, STATUS_WIRE_FAILED);
    return true;
}

void umass_record(struct umass_softc* sc, int dir, void* data, int datalen, unsigned timeout, umass_callback cb,
                  void* priv) {
    sc->transfer_dir = dir;
    sc->transfer_data = data;
    sc->transfer_datalen = datalen;
    // Starting from zero makes a command that ends before its data phase report everything as
    // residue.
    sc->transfer_actlen = 0;
    sc->transfer_cb = cb;
    sc->transfer_priv = priv;
    sc->transfer_status = STATUS_CMD_OK;
    // Each transfer in the chain gets this full time, so a command with several phases can take
    // longer than the caller's timeout plus the margin.
    sc->timeout = timeout + UMASS_TIMEOUT;
}

// The bytes a data transfer moved, never more than were asked for.
void umass_record_actlen(struct umass_softc* sc, usbd_xfer_handle xfer) {
    uint32_t n = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
    // The cap keeps umass_copy_in inside the caller's buffer and the residue from going negative:
    // a count of 600 for a 512-byte request is recorded as 512. The cast is sound because
    // umass_refuse has ruled out negative lengths.
    sc->transfer_actlen = n > (uint32_t)sc->transfer_datalen ? sc->transfer_datalen : (int)n;
}

void umass_copy_in(struct umass_softc* sc) {
    // Only the bytes that arrived are copied, so the rest of the caller's buffer stays as it was
    // after a short read.
    if (sc->transfer_dir == DIR_IN && sc->transfer_actlen > 0)
        memcpy(sc->transfer_data, sc->datain_buffer, sc->transfer_actlen);
}

// The data phase both transports share: true when a transfer was started
// (or a start failed and a reset took over), false when there is no data.
bool umass_start_data(struct umass_softc* sc, int slot, void (*reset)(struct umass_softc*, int)) {
    usbd_status err;
    if (sc->transfer_dir == DIR_IN) {
        // Input lands in the softc's own buffer and reaches the caller's memory through
        // umass_copy_in. A short read is accepted here and shows up later as residue.
        err = umass_setup_transfer(sc, UMASS_BULKIN, sc->datain_buffer, sc->transfer_datalen,
                                   USBD_SHORT_XFER_OK | USBD_NO_COPY, slot);
    } else if (sc->transfer_dir == DIR_OUT) {
        // Outgoing data must be in the transfer buffer before the start, since the transfer may
        // run at once.
        memcpy(sc->datain_buffer, sc->transfer_data, sc->transfer_datalen);
        err = umass_setup_transfer(sc, UMASS_BULKOUT, sc->datain_buffer, sc->transfer_datalen, USBD_NO_COPY, slot);
    } else {
        return false;
    }
    if (err != USBD_NORMAL_COMPLETION) reset(sc, STATUS_WIRE_FAILED);
    return true;
}

int umass_data_ep(struct umass_softc* sc) { return sc->transfer_dir == DIR_IN ? UMASS_BULKIN : UMASS_BULKOUT; }

// The end of the data phase both transports share: true when the command
// goes on to its status, false when a stall clear or a reset took over.
bool umass_data_done(struct umass_softc* sc, usbd_xfer_handle xfer, usbd_status err, int clear_state, int clear_slot,
                     void (*reset)(struct umass_softc*, int)) {
    if (sc->transfer_dir == DIR_NONE) return true;
    // The count is taken before the error is looked at, because a stalled transfer may still have
    // moved bytes.
    umass_record_actlen(sc, xfer);
    if (err == USBD_STALLED) {
        // The state changes before the clear is started, as its completion may run inside the
        // call. What a stall means is left to the clear state: Bulk-Only goes on to read the
        // status, CBI fails the command.
        sc->transfer_state = clear_state;
        if (umass_clear_endpoint_stall(sc, umass_data_ep(sc), clear_slot) != 0) reset(sc, STATUS_WIRE_FAILED);
        return false;
    }
    if (err != USBD_NORMAL_COMPLETION) {
        reset(sc, STATUS_WIRE_FAILED);
        return false;
    }
    umass_copy_in(sc);
    return true;
}

// The three steps after a reset's first request, whatever each one's
// result: clear bulk-in, clear bulk-out, complete with the saved status.
struct umass_reset_steps {
    // The three reset states must be consecutive and in order, because umass_reset_step subtracts
    // this one to get the step number and increments the state to advance.
    int first;         // the state of the reset request
    int slots[2];      // of the two clears
    const char* what[3];
    // Called directly when a clear cannot start, to stand for the completion that will not come.
    umass_wire_state state;
};

// Runs on each reset completion. Step 0 ends the reset request and clears bulk-in through
// slots[0], step 1 clears bulk-out through slots[1], and step 2 completes the command. An error is
// printed but does not stop the sequence, so the caller still gets its answer.
void umass_reset_step(struct umass_softc* sc, usbd_status err, const umass_reset_steps& r) {
    const int step = sc->transfer_state - r.first;
    if (err != USBD_NORMAL_COMPLETION) kern::printf("%s: %s, %s\n", xname(sc), r.what[step], usbd_errstr(err));
    if (step == 2) {
        // After a reset the whole length is residue, whatever the data phase had moved.
        umass_done(sc, sc->transfer_datalen, sc->transfer_status);
        return;
    }
    // Advanced before the clear starts, so that its completion, or the direct call below, sees the
    // next step.
    sc->transfer_state++;
    // A step that cannot start counts as failed, so the command still completes.
    if (umass_clear_endpoint_stall(sc, step == 0 ? UMASS_BULKIN : UMASS_BULKOUT, r.slots[step]) != 0)
        r.state(sc->transfer_xfer[r.slots[step]], sc, USBD_IOERROR);
}

// ---- Bulk-Only.

// The wrapper and the status are built and read in place in their
// transfers' own DMA buffers: no copy between the record and the bus.
umass_bbb_cbw_t& bbb_cbw(struct umass_softc* sc) { return *static_cast<umass_bbb_cbw_t*>(sc->cmd_buffer); }

// The buffer follows transfer_state, so the state must be set before this is called: the second
// status read and its check both use s2_buffer.
umass_bbb_csw_t& bbb_csw(struct umass_softc* sc) {
    return *static_cast<umass_bbb_csw_t*>(sc->transfer_state == TSTATE_BBB_STATUS2 ? sc->s2_buffer : sc->s1_buffer);
}

void umass_bbb_transfer(struct umass_softc* sc, int lun, void* cmd, int cmdlen, void* data, int datalen, int dir,
                        unsigned timeout, int flags, umass_callback cb, void* priv) {
    if (sc->sc_dying) return;
    if (umass_refuse(sc, cmdlen, CBWCDBLENGTH, datalen, cb, priv)) return;
    // Without data the direction is dropped, whatever the caller passed, so the state function
    // goes straight from the command to the status.
    if (datalen == 0) dir = DIR_NONE;
    umass_record(sc, dir, data, datalen, timeout, cb, priv);
    umass_bbb_cbw_t& cbw = bbb_cbw(sc);
    USETDW(cbw.dCBWSignature, CBWSIGNATURE);
    // The wrapper stays in cmd_buffer until the status arrives, where umass_bbb_check_csw compares
    // this tag with the returned one.
    USETDW(cbw.dCBWTag, dCBWtag);
    // One counter serves all devices. Tags are compared only for equality, so wrapping past 32
    // bits needs no handling.
    dCBWtag++;
    USETDW(cbw.dCBWDataTransferLength, datalen);
    cbw.bCBWFlags = dir == DIR_IN ? CBWFLAGS_IN : CBWFLAGS_OUT;
    cbw.bCBWLUN = lun;
    cbw.bCDBLength = cmdlen;
    // The wrapper has a fixed size, so a 6-byte command is followed by zeros and not by the tail
    // of an earlier, longer one.
    memset(cbw.CBWCDB, 0, sizeof(cbw.CBWCDB));
    memcpy(cbw.CBWCDB, cmd, cmdlen);
    sc->transfer_state = TSTATE_BBB_COMMAND;
    if (umass_setup_transfer(sc, UMASS_BULKOUT, &cbw, UMASS_BBB_CBW_SIZE, flags | USBD_NO_COPY, XFER_BBB_CBW) != 0)
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

// Starts the recovery sequence of the Bulk-Only protocol: class reset, then clear bulk-in, then
// clear bulk-out. The status given here is kept in the softc and reaches the callback only after
// the last step.
void umass_bbb_reset(struct umass_softc* sc, int status) {
    if (sc->sc_dying) return;
    sc->transfer_status = status;
    sc->transfer_state = TSTATE_BBB_RESET1;
    sc->sc_req.bmRequestType = UT_WRITE_CLASS_INTERFACE;
    sc->sc_req.bRequest = UR_BBB_RESET;
    USETW(sc->sc_req.wValue, 0);
    USETW(sc->sc_req.wIndex, sc->sc_ifaceno);
    USETW(sc->sc_req.wLength, 0);
    // A reset request that cannot start is passed on as a failed one, so the two clears are still
    // tried and the command still completes.
    if (umass_setup_ctrl_transfer(sc, &sc->sc_req, nullptr, 0, 0, XFER_BBB_RESET1) != 0)
        umass_bbb_state(sc->transfer_xfer[XFER_BBB_RESET1], sc, USBD_IOERROR);
}

void umass_bbb_read_status(struct umass_softc* sc) {
    // Coming from the command or data phase this is the first read; coming from TSTATE_BBB_SCLEAR
    // it is the retry. The state then selects both the buffer and how a failure is treated.
    const bool first = sc->transfer_state == TSTATE_BBB_COMMAND || sc->transfer_state == TSTATE_BBB_DATA ||
                       sc->transfer_state == TSTATE_BBB_DCLEAR;
    sc->transfer_state = first ? TSTATE_BBB_STATUS1 : TSTATE_BBB_STATUS2;
    umass_bbb_csw_t& csw = bbb_csw(sc);
    // Zeroed so that nothing left from an earlier command can pass the signature and tag checks.
    memset(&csw, 0, sizeof(csw));
    if (umass_setup_transfer(sc, UMASS_BULKIN, &csw, UMASS_BBB_CSW_SIZE, USBD_NO_COPY,
                             first ? XFER_BBB_CSW1 : XFER_BBB_CSW2) != 0)
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

void umass_bbb_check_csw(struct umass_softc* sc) {
    umass_bbb_csw_t& csw = bbb_csw(sc);
    const umass_bbb_cbw_t& cbw = bbb_cbw(sc);
    // Both quirks patch the received wrapper in place, so they must come before the checks, which
    // then need no special cases.
    if ((sc->sc_quirks & UMASS_QUIRK_WRONG_CSWSIG) && UGETDW(csw.dCSWSignature) == CSWSIGNATURE_USBU)
        USETDW(csw.dCSWSignature, CSWSIGNATURE);
    if (sc->sc_quirks & UMASS_QUIRK_WRONG_CSWTAG) memcpy(csw.dCSWTag, cbw.dCBWTag, sizeof(uDWord));
    if (UGETDW(csw.dCSWSignature) != CSWSIGNATURE) {
        kern::printf("%s: Invalid CSW: sig 0x%08x should be 0x%08x\n", xname(sc), (unsigned)UGETDW(csw.dCSWSignature),
                     (unsigned)CSWSIGNATURE);
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
        return;
    }
    if (UGETDW(csw.dCSWTag) != UGETDW(cbw.dCBWTag)) {
        kern::printf("%s: Invalid CSW: tag %d should be %d\n", xname(sc), (int)UGETDW(csw.dCSWTag),
                     (int)UGETDW(cbw.dCBWTag));
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
        return;
    }
    if (csw.bCSWStatus > CSWSTATUS_PHASE) {
        kern::printf("%s: Invalid CSW: status %d > %d\n", xname(sc), csw.bCSWStatus, CSWSTATUS_PHASE);
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
        return;
    }
    // The device lost step with the host over the data phase; its result cannot be used, so the
    // transport is reset and the command ends as a wire failure.
    if (csw.bCSWStatus == CSWSTATUS_PHASE) {
        kern::printf("%s: Phase Error, residue = %d\n", xname(sc), sc->transfer_datalen - sc->transfer_actlen);
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
        return;
    }
    // umass_record_actlen already caps the count, so this panic only guards that rule.
    if (sc->transfer_actlen > sc->transfer_datalen)
        panic("%s: transferred %s %d bytes instead of %d bytes", xname(sc), sc->transfer_dir == DIR_IN ? "IN" : "OUT",
              sc->transfer_actlen, sc->transfer_datalen);
    // The residue comes from the host's own byte count, not from the wrapper: 512 bytes asked and
    // 100 moved give 412. A failed status needs no reset, as the transport itself is still in
    // step.
    umass_done(sc, sc->transfer_datalen - sc->transfer_actlen,
               csw.bCSWStatus == CSWSTATUS_GOOD ? STATUS_CMD_OK : STATUS_CMD_FAILED);
}

const umass_reset_steps kBbbReset = {TSTATE_BBB_RESET1,
                                     {XFER_BBB_RESET2, XFER_BBB_RESET3},
                                     {"BBB reset failed", "BBB bulk-in clear stall failed",
                                      "BBB bulk-out clear stall failed"},
                                     umass_bbb_state};

// The normal path is COMMAND, DATA, STATUS1. A stalled data phase adds DCLEAR before the status,
// and a failed first status read goes through SCLEAR to STATUS2. The reset states can follow any
// of these.
void umass_bbb_state(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status err) {
    struct umass_softc* sc = static_cast<struct umass_softc*>(priv);
    if (sc->sc_dying) return;
    switch (sc->transfer_state) {
    case TSTATE_BBB_COMMAND:
        if (err != USBD_NORMAL_COMPLETION) {
            umass_bbb_reset(sc, STATUS_WIRE_FAILED);
            return;
        }
        // Set before the data transfer starts, because a synchronous completion re-enters this
        // function before the start returns.
        sc->transfer_state = TSTATE_BBB_DATA;
        if (umass_start_data(sc, XFER_BBB_DATA, umass_bbb_reset)) return;
        umass_bbb_read_status(sc);
        return;
    case TSTATE_BBB_DATA:
        if (umass_data_done(sc, xfer, err, TSTATE_BBB_DCLEAR, XFER_BBB_DCLEAR, umass_bbb_reset))
            umass_bbb_read_status(sc);
        return;
    case TSTATE_BBB_DCLEAR:
        // Delivers what arrived before the stall, using the count that umass_data_done recorded;
        // the status read that follows tells whether the command succeeded.
        umass_copy_in(sc);
        [[fallthrough]];
    case TSTATE_BBB_SCLEAR:
        if (err != USBD_NORMAL_COMPLETION) {
            kern::printf("%s: BBB bulk-%s stall clear failed, %s\n", xname(sc),
                         sc->transfer_dir == DIR_IN ? "in" : "out", usbd_errstr(err));
            umass_bbb_reset(sc, STATUS_WIRE_FAILED);
            return;
        }
        umass_bbb_read_status(sc);
        return;
    case TSTATE_BBB_STATUS1:
        // Any error here, not just a stall, gets one clear of bulk-in and one more read. A second
        // failure resets, so the retry cannot loop.
        if (err != USBD_NORMAL_COMPLETION) {
            sc->transfer_state = TSTATE_BBB_SCLEAR;
            if (umass_clear_endpoint_stall(sc, UMASS_BULKIN, XFER_BBB_SCLEAR) != 0)
                umass_bbb_reset(sc, STATUS_WIRE_FAILED);
            return;
        }
        umass_bbb_check_csw(sc);
        return;
    case TSTATE_BBB_STATUS2:
        if (err != USBD_NORMAL_COMPLETION) {
            umass_bbb_reset(sc, STATUS_WIRE_FAILED);
            return;
        }
        umass_bbb_check_csw(sc);
        return;
    case TSTATE_BBB_RESET1:
    case TSTATE_BBB_RESET2:
    case TSTATE_BBB_RESET3: umass_reset_step(sc, err, kBbbReset); return;
    default: panic("%s: Unknown state %d", xname(sc), sc->transfer_state);
    }
}

// ---- CBI.

usbd_status umass_cbi_adsc(struct umass_softc* sc, uint8_t* buffer, int len, int flags, int slot) {
    if (sc->sc_dying) return USBD_IOERROR;
    // Pads short RBC blocks for devices with the quirk: a 6-byte command gets zeros in bytes 6 to
    // 11 and goes out as 12. The buffer therefore needs room for 12 bytes; both callers pass
    // sc->cbl.
    if (sc->sc_cmd == UMASS_CPROTO_RBC && (sc->sc_quirks & UMASS_QUIRK_RBC_PAD_TO_12) && len < 12) {
        memset(buffer + len, 0, 12 - len);
        len = 12;
    }
    sc->sc_req.bmRequestType = UT_WRITE_CLASS_INTERFACE;
    sc->sc_req.bRequest = UR_CBI_ADSC;
    USETW(sc->sc_req.wValue, 0);
    USETW(sc->sc_req.wIndex, sc->sc_ifaceno);
    USETW(sc->sc_req.wLength, len);
    return umass_setup_ctrl_transfer(sc, &sc->sc_req, buffer, len, flags, slot);
}

// The unnamed second parameter is the LUN, which this transport does not use.
void umass_cbi_transfer(struct umass_softc* sc, int, void* cmd, int cmdlen, void* data, int datalen, int dir,
                        unsigned timeout, int flags, umass_callback cb, void* priv) {
    if (sc->sc_dying) return;
    if (umass_refuse(sc, cmdlen, UMASS_CBI_CB_SIZE, datalen, cb, priv)) return;
    if (datalen == 0) dir = DIR_NONE;
    umass_record(sc, dir, data, datalen, timeout, cb, priv);
    memset(sc->cbl, 0, sizeof(sc->cbl));
    // The control transfer runs from this copy, which also gives the padding its room.
    memcpy(sc->cbl, cmd, cmdlen);
    sc->transfer_state = TSTATE_CBI_COMMAND;
    if (umass_cbi_adsc(sc, sc->cbl, cmdlen, flags, XFER_CBI_CB) != 0 && !sc->sc_dying)
        umass_cbi_reset(sc, STATUS_WIRE_FAILED);
}

// This reset is itself a command block sent through the class request, so it overwrites the failed
// command in cbl. The saved status is reported after both bulk endpoints have been cleared.
void umass_cbi_reset(struct umass_softc* sc, int status) {
    if (sc->sc_dying) return;
    sc->transfer_status = status;
    // SEND DIAGNOSTIC with the self-test bit, then 0xff: the command-block reset.
    sc->cbl[0] = 0x1d;
    sc->cbl[1] = 0x04;
    // Fills bytes 2 to 11, making the full 12-byte block, so the RBC padding has nothing to add.
    memset(sc->cbl + 2, 0xff, 10);
    sc->transfer_state = TSTATE_CBI_RESET1;
    if (umass_cbi_adsc(sc, sc->cbl, 12, 0, XFER_CBI_RESET1) != 0)
        umass_cbi_state(sc->transfer_xfer[XFER_CBI_RESET1], sc, USBD_IOERROR);
}

const umass_reset_steps kCbiReset = {TSTATE_CBI_RESET1,
                                     {XFER_CBI_RESET2, XFER_CBI_RESET3},
                                     {"CBI reset failed", "CBI bulk-in stall clear failed",
                                      "CBI bulk-out stall clear failed"},
                                     umass_cbi_state};

// The interrupt status block; one that is not a 2-byte completion block
// leaves the command's outcome unknown, so the device is reset and the
// command completes as a wire failure.
void umass_cbi_eval_status(struct umass_softc* sc, usbd_xfer_handle xfer) {
    uint32_t n = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
    const int residue = sc->transfer_datalen - sc->transfer_actlen;
    if (n != sizeof(sc->sbl)) {
        umass_cbi_reset(sc, STATUS_WIRE_FAILED);
        return;
    }
    // UFI devices put the additional sense code and its qualifier in these two bytes, so both zero
    // means success. During a sense fetch a non-zero pair is accepted too; otherwise the fetch
    // would count as failed and umass_scsipi_sense_cb would discard the sense data.
    if (sc->sc_cmd == UMASS_CPROTO_UFI) {
        const bool ok = (sc->sbl.type == 0 && sc->sbl.value == 0) || sc->sc_sense;
        umass_done(sc, residue, ok ? STATUS_CMD_OK : STATUS_CMD_FAILED);
        return;
    }
    if (sc->sbl.type != IDB_TYPE_CCI) {
        umass_cbi_reset(sc, STATUS_WIRE_FAILED);
        return;
    }
    int status;
    // Only the masked status bits decide; values other than pass and phase error fall to the
    // default and count as a failed command.
    switch (sc->sbl.value & IDB_VALUE_STATUS_MASK) {
    case IDB_VALUE_PASS: status = STATUS_CMD_OK; break;
    case IDB_VALUE_PHASE: status = STATUS_WIRE_FAILED; break;
    default: status = STATUS_CMD_FAILED; break;
    }
    umass_done(sc, residue, status);
}

void umass_cbi_after_data(struct umass_softc* sc) {
    // Plain CBI has no status phase, so success cannot be told from failure here. Reporting it as
    // unknown makes umass_scsipi_cb fetch sense to find out.
    if (sc->sc_wire != UMASS_WPROTO_CBI_I) {
        umass_done(sc, sc->transfer_datalen - sc->transfer_actlen, STATUS_CMD_UNKNOWN);
        return;
    }
    sc->transfer_state = TSTATE_CBI_STATUS;
    // The block is cleared and the state set before the read starts, since its completion may
    // evaluate the block at once.
    memset(&sc->sbl, 0, sizeof(sc->sbl));
    if (umass_setup_transfer(sc, UMASS_INTRIN, &sc->sbl, sizeof(sc->sbl), 0, XFER_CBI_STATUS) != 0)
        umass_cbi_reset(sc, STATUS_WIRE_FAILED);
}

// The path is COMMAND, DATA and, with the interrupt variant, STATUS. A stall in the data or status
// phase goes through a clear state and ends the command as failed.
void umass_cbi_state(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status err) {
    struct umass_softc* sc = static_cast<struct umass_softc*>(priv);
    if (sc->sc_dying) return;
    switch (sc->transfer_state) {
    case TSTATE_CBI_COMMAND:
        // A stall of the class request is the device rejecting the command, not a transport fault,
        // so there is no reset. The control pipe recovers with the next setup packet.
        if (err == USBD_STALLED) {
            umass_done(sc, sc->transfer_datalen, STATUS_CMD_FAILED);
            return;
        }
        if (err != USBD_NORMAL_COMPLETION) {
            umass_cbi_reset(sc, STATUS_WIRE_FAILED);
            return;
        }
        sc->transfer_state = TSTATE_CBI_DATA;
        if (umass_start_data(sc, XFER_CBI_DATA, umass_cbi_reset)) return;
        umass_cbi_after_data(sc);
        return;
    case TSTATE_CBI_DATA:
        if (umass_data_done(sc, xfer, err, TSTATE_CBI_DCLEAR, XFER_CBI_DCLEAR, umass_cbi_reset))
            umass_cbi_after_data(sc);
        return;
    case TSTATE_CBI_STATUS:
        if (err == USBD_STALLED) {
            sc->transfer_state = TSTATE_CBI_SCLEAR;
            if (umass_clear_endpoint_stall(sc, UMASS_INTRIN, XFER_CBI_SCLEAR) != 0)
                umass_cbi_reset(sc, STATUS_WIRE_FAILED);
            return;
        }
        if (err != USBD_NORMAL_COMPLETION) {
            umass_cbi_reset(sc, STATUS_WIRE_FAILED);
            return;
        }
        umass_cbi_eval_status(sc, xfer);
        return;
    case TSTATE_CBI_DCLEAR:
    case TSTATE_CBI_SCLEAR:
        if (err != USBD_NORMAL_COMPLETION) {
            if (sc->transfer_state == TSTATE_CBI_DCLEAR)
                kern::printf("%s: CBI bulk-%s stall clear failed, %s\n", xname(sc),
                             sc->transfer_dir == DIR_IN ? "in" : "out", usbd_errstr(err));
            else
                kern::printf("%s: CBI intr-in stall clear failed, %s\n", xname(sc), usbd_errstr(err));
            umass_cbi_reset(sc, STATUS_WIRE_FAILED);
            return;
        }
        // Either stall ends the command here without a further status read. The whole length is
        // residue, and input that came before a data stall is not copied to the caller.
        umass_done(sc, sc->transfer_datalen, STATUS_CMD_FAILED);
        return;
    case TSTATE_CBI_RESET1:
    case TSTATE_CBI_RESET2:
    case TSTATE_CBI_RESET3: umass_reset_step(sc, err, kCbiReset); return;
    default: panic("%s: Unknown state %d", xname(sc), sc->transfer_state);
    }
}

}  // namespace

// Each table keeps one protocol's functions together: the setup helpers take the completion
// handler from wire_state, so a transfer returns to the state machine that started it.
const struct umass_wire_methods umass_bbb_methods = {umass_bbb_transfer, umass_bbb_reset, umass_bbb_state};
const struct umass_wire_methods umass_cbi_methods = {umass_cbi_transfer, umass_cbi_reset, umass_cbi_state};
