// USB mass storage behind the SCSI midlayer, over a recording wire
// transport on a device of the fake controller: the adapter and channel
// the attachments set up, completions and the sense fetch, the transfer
// size limit, UFI geometry, the polled path, the ATAPI probe's target, the
// quirk table and its hooks.

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "dev/scsipi/atapiconf.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/sdvar.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/umass_quirks.h"
#include "dev/usb/umass_scsipi.h"
#include "sys/buf.h"
#include "sys/kmem.h"
#include "tests/host/host_kernel.h"

namespace {

// A wire call as the transport saw it.
struct wire_call {
    int lun;
    std::vector<uint8_t> cmd;
    // The caller's buffer itself, not a copy: complete() writes the arriving bytes through it, so
    // it must stay valid until the call is answered.
    void* data;
    int datalen;
    int dir;
    int flags;
    umass_callback cb;
    void* priv;
};

struct umass_rig;
// The wire and poll hooks are plain function pointers with no argument that leads back to the rig,
// so they find it here. The constructor sets it and the destructor clears it, so two rigs must not
// be alive at once; tests that loop over rows build and drop one per row.
umass_rig* rig_now;

struct umass_rig {
    struct cfdriver cd {};
    struct device dev {};
    struct umass_softc sc {};
    // Calls in the order they were made. A command whose sense is fetched leaves two entries: the
    // command at 0 and the REQUEST SENSE at 1.
    std::vector<wire_call> calls;
    // How the bus's polls answer the pending calls, in turn: after that
    // many polls, that data arrives with that status.
    struct answer {
        // Counts down in do_poll, and just while a call is pending. With 3, two polls pass and the
        // third delivers; 0 and 1 both deliver on the first. Entries in at_once ignore it.
        int polls;
        std::vector<uint8_t> data;
        int status;
    };
    std::deque<answer> answers;
    std::deque<answer> at_once;  // calls answered as they are made
    int polls = 0;
    // True from the moment a wire call is made until complete() answers it.
    bool pending = false;
    struct usbd_bus_methods poll_methods {};
    const struct usbd_bus_methods* saved_methods = nullptr;

    // Stands in for the transport: records the call, files the callback and its argument in the
    // softc, and returns with the call still open unless at_once holds an answer.
    static void wire_xfer(struct umass_softc* sc, int lun, void* cmd, int cmdlen, void* data, int datalen, int dir,
                          unsigned, int flags, umass_callback cb, void* priv) {
        const auto* c = static_cast<const uint8_t*>(cmd);
        // The command bytes are copied, so a test can inspect them after the command's storage is
        // gone.
        rig_now->calls.push_back({lun, std::vector<uint8_t>(c, c + cmdlen), data, datalen, dir, flags, cb, priv});
        rig_now->pending = true;
        sc->transfer_cb = cb;
        sc->transfer_priv = priv;
        // The callback then runs nested inside the wire call, before the caller gets control back.
        // The answer is popped first, so a further call made from that callback takes the next
        // entry and not the same one again.
        if (!rig_now->at_once.empty()) {
            const answer a = rig_now->at_once.front();
            rig_now->at_once.pop_front();
            rig_now->complete(a.data, a.status);
        }
    }
    // Just the transfer slot is filled; the layer under test has to get by without the other two.
    static constexpr struct umass_wire_methods methods = {wire_xfer, nullptr, nullptr};

    // Completes the last wire call: `got` bytes of data arrive.
    void complete(const std::vector<uint8_t>& got, int status) {
        ASSERT_TRUE(pending);
        // A copy is needed, not a reference: the callback may start a sense fetch, which appends
        // to calls and can move the vector's storage.
        wire_call c = calls.back();
        // Cleared before the callback runs, because a sense fetch started there sets it again.
        // Clearing it afterwards would lose that new call and the polls would never answer it.
        pending = false;
        // Nothing checks the length here, so an answer must not be longer than the call's datalen.
        // An empty answer skips the copy, as a command without data has a null buffer.
        if (!got.empty()) memcpy(c.data, got.data(), got.size());
        // As the transports do: the callback's argument is the record's.
        c.cb(&sc, sc.transfer_priv, c.datalen - static_cast<int>(got.size()), status);
    }

    // Replaces the bus's poll routine. Each poll is counted, even when nothing is pending, so
    // tests can tell how long a wait lasted.
    static void do_poll(struct usbd_bus*) {
        umass_rig& r = *rig_now;
        r.polls++;
        // The order of the tests matters: the countdown comes last, so polls made with no call
        // pending do not use up an answer's delay.
        if (!r.pending || r.answers.empty() || --r.answers.front().polls > 0) return;
        // Taken off the queue before completing, since the completion may open a sense fetch; the
        // following answer then starts its own countdown from the next poll.
        const answer a = r.answers.front();
        r.answers.pop_front();
        r.complete(a.data, a.status);
    }

    // Builds by hand the softc state that the command-set layer reads. Nothing is attached yet, so
    // a test can still change fields such as sc_busquirks before calling attach().
    umass_rig(struct usbd_device* udev, int cmdset, int maxlun) {
        rig_now = this;
        kern::snprintf(dev.dv_xname, sizeof dev.dv_xname, "umass0");
        // A driver offering no attribute: the child search finds no row.
        cd.cd_name = "umass";
        dev.dv_cfdriver = &cd;
        dev.dv_private = &sc;
        sc.sc_dev = &dev;
        sc.sc_udev = udev;
        (void)usbd_device2interface_handle(udev, 0, &sc.sc_iface);
        sc.sc_methods = &methods;
        sc.sc_cmd = static_cast<uint8_t>(cmdset);
        sc.sc_wire = UMASS_WPROTO_BBB;
        sc.maxlun = static_cast<uint8_t>(maxlun);
        mutex_init(&sc.sc_lock, MUTEX_DRIVER, SPL_VM);
        cv_init(&sc.sc_detach_cv, "umassdet");
        // The bus's poll routine answers the transport's pending call.
        saved_methods = udev->ud_bus->ub_methods;
        // The whole table is copied and one entry replaced, so the other bus methods still reach
        // the fake controller.
        poll_methods = *saved_methods;
        poll_methods.do_poll = do_poll;
        udev->ud_bus->ub_methods = &poll_methods;
    }
    // Undoes the set-up in an order that matters: first the bus's own methods go back, since
    // poll_methods dies with the rig while the device serves the next one; then the periphs go,
    // then the channel they hang on, and last the lock and condition variable.
    ~umass_rig() {
        sc.sc_udev->ud_bus->ub_methods = saved_methods;
        // Null when a test never attached the command-set layer, as in QuirkHooks.
        if (sc.bus != nullptr) {
            auto* scbus = reinterpret_cast<struct umass_scsipi_softc*>(sc.bus);
            for (struct scsipi_periph* p : periphs) {
                // Each periph leaves the channel before its memory is freed. The channel lies
                // inside the allocation behind sc.bus, so that must be released after this loop.
                scsipi_remove_periph(&scbus->sc_channel, p);
                callout_destroy(&p->periph_callout);
                kmem_free(p, sizeof *p);
            }
            // kmem_free needs the size of the allocation, which is that of the larger
            // umass_scsipi_softc; the bus part carries it in sc_size.
            kmem_free(sc.bus, sc.bus->sc_size);
        }
        cv_destroy(&sc.sc_detach_cv);
        mutex_destroy(&sc.sc_lock);
        rig_now = nullptr;
    }

    // Attaches the command-set layer, then readies its channel's queues as
    // the child bus would.
    int attach(bool atapi) {
        const int error = atapi ? umass_atapi_attach(&sc) : umass_scsi_attach(&sc);
        if (error == 0) {
            // No child bus attaches in this tree, so the channel has neither name nor queues until
            // this point. After a failed attach there may be no channel to prepare, hence the
            // check.
            chan()->chan_name = "scsibus0";
            (void)scsipi_channel_init(chan());
        }
        return error;
    }
    struct umass_scsipi_softc* scbus() { return reinterpret_cast<struct umass_scsipi_softc*>(sc.bus); }
    struct scsipi_channel* chan() { return &scbus()->sc_channel; }
    // Creates the logical unit directly, without probing, so a test chooses the LUN and the
    // version that decide how the sense fetch is built. The rig owns the result and frees it in
    // its destructor.
    struct scsipi_periph* periph(int lun, int version) {
        struct scsipi_periph* p = scsipi_alloc_periph(0);
        p->periph_channel = chan();
        p->periph_target = 0;
        p->periph_lun = lun;
        p->periph_version = version;
        // Taken from the channel's defaults, so the quirks that the attachment sets reach commands
        // sent through this periph.
        p->periph_quirks = chan()->chan_defquirks;
        scsipi_insert_periph(chan(), p);
        periphs.push_back(p);
        return p;
    }
    std::vector<struct scsipi_periph*> periphs;
};

class scsipi_over_usb : public usbtest::usb_tree {
protected:
    // A mass-storage device on the fake controller (its transfers are the
    // rig's; only the default pipe and polling are the bus's).
    struct usbd_device* storage_device(int alts = 1) {
        auto m = std::make_unique<usbfake::device_model>();
        m->ddesc = usbfake::device_desc(0x04e6, 0x0001, 0x0100, 0, 1);
        std::vector<usbfake::iface_spec> ifs;
        for (int alt = 0; alt < alts; alt++) ifs.push_back({0, alt, 8, 6, 0x50, {{0x81, 2, 64, 0}, {0x02, 2, 64, 0}}});
        m->configs = {usbfake::config_desc(1, 0x80, 50, ifs)};
        // Read before the move below, which leaves m empty. Tests use this pointer to install
        // answers and stalls on the device.
        model = m.get();
        struct usbd_device* d = enumerate(keep(std::move(m)));
        (void)host::console_take();
        return d;
    }
    // A transfer of the midlayer's as a peripheral driver would start it.
    struct scsipi_xfer* xfer(struct scsipi_periph* p, uint32_t control, int datalen) {
        struct scsipi_xfer* xs = scsipi_get_xs(p, XC_NOSLEEP | control);
        EXPECT_NE(xs, nullptr);
        xs->cmd = xs->cmdstore;
        xs->cmd[0] = 0x28;  // READ(10)
        xs->cmdlen = 10;
        xs->data = databuf;
        xs->datalen = datalen;
        xs->timeout = 10000;
        return xs;
    }
    // Hands a transfer to the adapter as the queue runner would.
    void run(struct umass_rig& r, struct scsipi_xfer* xs) {
        xs->xs_periph->periph_sent++;
        xs->resid = xs->datalen;
        r.chan()->chan_adapter->adapt_request(r.chan(), AREQ_RUN_XFER, xs);
    }
    void finish(struct scsipi_xfer* xs) {
        const int s = splbio();
        scsipi_put_xs(xs);
        splx(s);
    }
    usbfake::device_model* model = nullptr;
    // One byte above the limit, so the refused 65537-byte request still points at a buffer of its
    // full size.
    static uint8_t databuf[UMASS_MAX_TRANSFER_SIZE + 1];
};
uint8_t scsipi_over_usb::databuf[UMASS_MAX_TRANSFER_SIZE + 1];

TEST_F(scsipi_over_usb, ScsiAttachmentSetsUpOneOpeningChannel) {
    umass_rig r(storage_device(), UMASS_CPROTO_SCSI, 3);
    // Must come before attach(), which merges it into the channel's default quirks together with
    // PQ_ONLYBIG.
    r.sc.sc_busquirks = PQ_NOSYNCCACHE;
    ASSERT_EQ(r.attach(false), 0);
    struct scsipi_channel* chan = r.chan();
    EXPECT_EQ(r.sc.bus->sc_child, nullptr);  // no scsibus row in this tree: not an error
    EXPECT_EQ(r.sc.sc_refcnt, 0);
    EXPECT_EQ(chan->chan_bustype, &scsi_bustype);
    EXPECT_EQ(chan->chan_ntargets, 2);
    // maxlun is the highest LUN, not a count: 3 gives four units, 0 to 3. The device is target 0
    // and the host takes id 1, which accounts for the two targets.
    EXPECT_EQ(chan->chan_nluns, 4);
    EXPECT_EQ(chan->chan_id, 1);
    EXPECT_EQ(chan->chan_flags, static_cast<uint32_t>(CF_OPENINGS | CF_NOSETTLE));
    EXPECT_EQ(chan->chan_openings, 1);
    EXPECT_EQ(chan->chan_max_periph, 1);
    EXPECT_EQ(chan->chan_defquirks, static_cast<uint32_t>(PQ_NOSYNCCACHE | PQ_ONLYBIG));
    struct scsipi_adapter* adapt = chan->chan_adapter;
    EXPECT_EQ(adapt->adapt_dev, &r.dev);
    EXPECT_EQ(adapt->adapt_nchannels, 1);
    EXPECT_EQ(adapt->adapt_ioctl(chan, 0, nullptr, 0, nullptr), ENOTTY);
    EXPECT_EQ(r.scbus()->sc_atapi_adapter.atapi_probe_device, nullptr);
}

TEST_F(scsipi_over_usb, AtapiAttachmentProbesOnlyDriveZero) {
    umass_rig r(storage_device(), UMASS_CPROTO_ATAPI, 0);
    ASSERT_EQ(r.attach(true), 0);
    struct scsipi_channel* chan = r.chan();
    EXPECT_EQ(chan->chan_bustype, &umass_atapi_bustype);
    EXPECT_EQ(SCSIPI_BUSTYPE_BUSTYPE(chan->chan_bustype->bustype_type), SCSIPI_BUSTYPE_ATAPI);
    EXPECT_EQ(chan->chan_ntargets, 2);
    EXPECT_EQ(chan->chan_nluns, 1);
    EXPECT_EQ(chan->chan_id, 0);
    ASSERT_EQ(r.scbus()->sc_atapi_adapter.atapi_probe_device, umass_atapi_probe_device);

    // A hand-made child bus with just the device and channel filled in, enough to call the probe
    // routine directly.
    struct atapibus_softc bus {};
    bus.sc_dev = &r.dev;
    bus.sc_channel = chan;
    umass_atapi_probe_device(&bus, 1);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(scsipi_lookup_periph(chan, 1, 0), nullptr);

    // Drive 0 is asked who it is; no driver here takes it.
    std::vector<uint8_t> inq(36, ' ');
    // Standard INQUIRY data: device type in byte 0, removable bit in byte 1, vendor at 8, product
    // at 16 and revision at 32. The text fields are padded with spaces, which the console line
    // checked below no longer shows.
    inq[0] = T_CDROM;
    inq[1] = SID_REMOVABLE;
    inq[2] = 0;
    memcpy(&inq[8], "SORVIK  ", 8);
    memcpy(&inq[16], "USB CD-ROM      ", 16);
    memcpy(&inq[32], "1.00", 4);
    // The probe waits for its INQUIRY inside the call, so the test has no chance to answer it
    // afterwards; the answer has to be ready beforehand.
    r.at_once = {{0, inq, STATUS_CMD_OK}};
    (void)host::console_take();
    umass_atapi_probe_device(&bus, 0);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].cmd[0], 0x12);  // INQUIRY
    EXPECT_EQ(r.calls[0].cmd.size(), 12u);  // an ATAPI packet
    EXPECT_EQ(host::console_take(),
              "umass0 drive 0: <SORVIK, USB CD-ROM, 1.00> cdrom removable not configured\n");
    // A drive that no driver claims leaves no periph behind on the channel.
    EXPECT_EQ(scsipi_lookup_periph(chan, 0, 0), nullptr);
}

// The sense fetch after a failed command: its length from the periph's
// version, its command length from the command set, and the result from
// how much arrived.
TEST_F(scsipi_over_usb, FailedCommandFetchesSenseAndJudgesItsLength) {
    struct row {
        int cmdset, version, lun, arriving, sense_status;
        // What the REQUEST SENSE must ask for. In these rows version 5 asks for 32 bytes and
        // versions 0, 2 and 4 for 18; the command is 6 bytes long for SCSI and RBC, and 12 for UFI
        // and ATAPI.
        int alloc, cmdlen;
        scsipi_xfer_result_t error;
    };
    // Acceptance follows the residue, not the number of bytes. Of 32 asked, 18 arriving leave 14
    // and are accepted, being a complete classic sense; 25 leave 7 and count as short although
    // more came. An unknown command status on the fetch does not spoil the sense, while a failed
    // one makes it a driver failure.
    const row rows[] = {
        {UMASS_CPROTO_SCSI, 5, 0, 18, STATUS_CMD_OK, 32, 6, XE_SENSE},        // residue 14
        {UMASS_CPROTO_SCSI, 5, 0, 32, STATUS_CMD_OK, 32, 6, XE_SENSE},        // residue 0
        {UMASS_CPROTO_SCSI, 5, 0, 25, STATUS_CMD_OK, 32, 6, XE_SHORTSENSE},   // residue 7
        {UMASS_CPROTO_SCSI, 2, 1, 18, STATUS_CMD_UNKNOWN, 18, 6, XE_SENSE},   // residue 0
        {UMASS_CPROTO_RBC, 4, 0, 8, STATUS_CMD_OK, 18, 6, XE_SHORTSENSE},     // residue 10
        {UMASS_CPROTO_UFI, 0, 0, 18, STATUS_CMD_OK, 18, 12, XE_SENSE},
        {UMASS_CPROTO_ATAPI, 0, 0, 18, STATUS_CMD_OK, 18, 12, XE_SENSE},
        {UMASS_CPROTO_SCSI, 5, 0, 0, STATUS_CMD_FAILED, 32, 6, XE_DRIVER_FAILURE},
        {UMASS_CPROTO_SCSI, 5, 0, 0, STATUS_WIRE_FAILED, 32, 6, XE_DRIVER_FAILURE},
    };
    struct usbd_device* d = storage_device();
    for (const row& w : rows) {
        SCOPED_TRACE(testing::Message() << "cmdset " << w.cmdset << " version " << w.version << " arriving "
                                        << w.arriving << " status " << w.sense_status);
        umass_rig r(d, w.cmdset, 1);
        // The SCSI attachment serves the UFI and ATAPI rows too, because the sense command's
        // length follows sc_cmd and not the kind of attachment.
        ASSERT_EQ(r.attach(false), 0);
        struct scsipi_xfer* xs = xfer(r.periph(w.lun, w.version), XC_DATA_IN, 512);
        run(r, xs);
        ASSERT_EQ(r.calls.size(), 1u);
        // The sense fetch is issued from inside this completion, so the second call is already
        // recorded when it returns.
        r.complete({}, STATUS_CMD_FAILED);
        ASSERT_EQ(r.calls.size(), 2u);
        const wire_call& c = r.calls[1];
        // Set while the fetch is outstanding. The midlayer's transfer is not done yet, and must
        // not be reported as done until the sense has been judged.
        EXPECT_EQ(r.sc.sc_sense, 1);
        EXPECT_EQ(xs->xs_status & XST_DONE, 0u);
        EXPECT_EQ(xs->resid, 512);  // the failed command's residue
        std::vector<uint8_t> want(static_cast<size_t>(w.cmdlen), 0);
        want[0] = 0x03;
        // The LUN sits in the top three bits of byte 1, so LUN 1 gives 0x20.
        want[1] = static_cast<uint8_t>(w.lun << 5);
        want[4] = static_cast<uint8_t>(w.alloc);
        EXPECT_EQ(c.cmd, want);
        EXPECT_EQ(c.datalen, w.alloc);
        EXPECT_EQ(c.dir, DIR_IN);
        EXPECT_EQ(c.lun, w.lun);
        // The sense lands directly in the transfer's own sense area, so the transfer has to stay
        // allocated until the fetch completes.
        EXPECT_EQ(c.data, &xs->sense.scsi_sense);

        std::vector<uint8_t> sense(static_cast<size_t>(w.arriving), 0);
        // Fixed-format sense: 0x70 marks a current error and byte 2 holds the sense key. The
        // length checks cover the rows where nothing arrives.
        if (!sense.empty()) sense[0] = 0x70;
        if (sense.size() > 2) sense[2] = SKEY_NOT_READY;
        r.complete(sense, w.sense_status);
        EXPECT_EQ(r.sc.sc_sense, 0);
        EXPECT_NE(xs->xs_status & XST_DONE, 0u);
        EXPECT_EQ(xs->error, w.error);
        // The key is kept for short sense as well, not just for sense that is accepted.
        if (w.arriving > 2) {
            EXPECT_EQ(xs->sense.scsi_sense.flags, SKEY_NOT_READY);
        }
        finish(xs);
    }
}

TEST_F(scsipi_over_usb, CompletionsWithoutSense) {
    struct row {
        int status;
        int got;
        scsipi_xfer_result_t error;
    };
    // A short read that the device calls good is no error; the residue alone tells: 512 asked and
    // 100 received leaves 412. A wire failure of the command itself becomes XE_RESET without a
    // sense fetch, whereas a wire failure of the fetch gives XE_DRIVER_FAILURE.
    const row rows[] = {{STATUS_CMD_OK, 512, XE_NOERROR}, {STATUS_CMD_OK, 100, XE_NOERROR},
                        {STATUS_WIRE_FAILED, 0, XE_RESET}};
    struct usbd_device* d = storage_device();
    for (const row& w : rows) {
        SCOPED_TRACE(w.status);
        umass_rig r(d, UMASS_CPROTO_SCSI, 0);
        ASSERT_EQ(r.attach(false), 0);
        struct scsipi_xfer* xs = xfer(r.periph(0, 5), XC_DATA_IN, 512);
        run(r, xs);
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].flags, 0);
        EXPECT_EQ(r.calls[0].datalen, 512);
        EXPECT_EQ(r.calls[0].cmd.size(), 10u);
        r.complete(std::vector<uint8_t>(static_cast<size_t>(w.got), 0x5a), w.status);
        EXPECT_EQ(r.calls.size(), 1u);  // no sense fetch
        EXPECT_NE(xs->xs_status & XST_DONE, 0u);
        EXPECT_EQ(xs->error, w.error);
        EXPECT_EQ(xs->resid, 512 - w.got);
        finish(xs);
    }
    umass_rig r(d, UMASS_CPROTO_SCSI, 0);
    ASSERT_EQ(r.attach(false), 0);
    struct scsipi_xfer* xs = xfer(r.periph(0, 5), XC_DATA_IN, 512);
    run(r, xs);
    // A status outside the known set panics instead of being mapped to some error. The transfer is
    // still held afterwards, so it is returned by hand.
    HOST_EXPECT_PANIC(r.complete({}, 4), "umass0: Unknown status 4 in umass_scsipi_cb");
    finish(xs);
}

TEST_F(scsipi_over_usb, DirectionAndTheTransferSizeLimit) {
    struct row {
        uint32_t control;
        int datalen;
        int dir;  // -1: refused
    };
    // The direction needs both a flag and a length: a read of 0 bytes and 512 bytes without a flag
    // both go out as DIR_NONE. The limit is inclusive, so 65536 bytes pass and 65537 are refused.
    const row rows[] = {
        {XC_DATA_IN, UMASS_MAX_TRANSFER_SIZE, DIR_IN},
        {XC_DATA_OUT, 4096, DIR_OUT},
        {XC_DATA_IN, 0, DIR_NONE},
        {0, 512, DIR_NONE},
        {XC_DATA_IN, UMASS_MAX_TRANSFER_SIZE + 1, -1},
    };
    struct usbd_device* d = storage_device();
    for (const row& w : rows) {
        SCOPED_TRACE(w.datalen);
        umass_rig r(d, UMASS_CPROTO_SCSI, 0);
        ASSERT_EQ(r.attach(false), 0);
        struct scsipi_xfer* xs = xfer(r.periph(0, 5), w.control, w.datalen);
        (void)host::console_take();
        run(r, xs);
        // A refused transfer is finished inside the request itself, before any wire call, so there
        // is nothing to complete here.
        if (w.dir < 0) {
            EXPECT_TRUE(r.calls.empty());
            EXPECT_NE(xs->xs_status & XST_DONE, 0u);
            EXPECT_EQ(xs->error, XE_DRIVER_FAILURE);
            EXPECT_EQ(host::console_take(), "umass_cmd: large datalen, 65537\n");
        } else {
            ASSERT_EQ(r.calls.size(), 1u);
            EXPECT_EQ(r.calls[0].dir, w.dir);
            EXPECT_EQ(r.calls[0].datalen, w.datalen);
            r.complete({}, STATUS_CMD_OK);
        }
        finish(xs);
    }
    // A device going away fails what still comes, without traffic.
    umass_rig r(d, UMASS_CPROTO_SCSI, 0);
    ASSERT_EQ(r.attach(false), 0);
    // Set after attaching, as when the device is pulled out while in use.
    r.sc.sc_dying = 1;
    struct scsipi_xfer* xs = xfer(r.periph(0, 5), XC_DATA_IN, 512);
    run(r, xs);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(xs->error, XE_DRIVER_FAILURE);
    finish(xs);
}

TEST_F(scsipi_over_usb, MinphysClampsTo64KiB) {
    struct buf bp {};
    // Far above the limit, so it is cut to 65536; the smaller count below must come back
    // unchanged, as the routine lowers and never raises.
    bp.b_bcount = 200000;
    umass_scsipi_minphys(&bp);
    EXPECT_EQ(bp.b_bcount, UMASS_MAX_TRANSFER_SIZE);
    bp.b_bcount = 4096;
    umass_scsipi_minphys(&bp);
    EXPECT_EQ(bp.b_bcount, 4096);
}

TEST_F(scsipi_over_usb, UfiFloppiesGetTheirGeometry) {
    struct row {
        int cmdset;
        unsigned long sectors;
        int filled;
        uint32_t heads, secs, cyls;
    };
    // Geometry is filled in for UFI and two exact sector counts: 2 x 9 x 80 = 1440 and 2 x 18 x 80
    // = 2880. The value 1474560 is 2880 x 512, a size in bytes, and must not match. The sevens are
    // the preset values and show that the structure was left alone.
    const row rows[] = {
        {UMASS_CPROTO_UFI, 1440, 1, 2, 9, 80},  {UMASS_CPROTO_UFI, 2880, 1, 2, 18, 80},
        {UMASS_CPROTO_UFI, 2881, 0, 7, 7, 7},   {UMASS_CPROTO_UFI, 1474560, 0, 7, 7, 7},
        {UMASS_CPROTO_SCSI, 2880, 0, 7, 7, 7},  {UMASS_CPROTO_ATAPI, 1440, 0, 7, 7, 7},
    };
    struct usbd_device* d = storage_device();
    for (const row& w : rows) {
        SCOPED_TRACE(testing::Message() << w.cmdset << " " << w.sectors);
        umass_rig r(d, w.cmdset, 0);
        ASSERT_EQ(w.cmdset == UMASS_CPROTO_SCSI ? r.attach(false) : r.attach(true), 0);
        struct disk_parms dp {};
        dp.heads = dp.sectors = dp.cyls = 7;
        struct scsipi_adapter* adapt = r.chan()->chan_adapter;
        EXPECT_EQ(adapt->adapt_getgeom(r.periph(0, 0), &dp, w.sectors), w.filled);
        EXPECT_EQ(dp.heads, w.heads);
        EXPECT_EQ(dp.sectors, w.secs);
        EXPECT_EQ(dp.cyls, w.cyls);
    }
}

// A polled command (a disk's shutdown flush, a dump) is finished by the
// time the midlayer's request returns, with what the device said: the bus
// is polled until the transport's callback, and that of the sense fetch
// it starts, have run.
TEST_F(scsipi_over_usb, PolledCommandCompletesWithItsRealResult) {
    struct usbd_device* d = storage_device();
    {
        umass_rig r(d, UMASS_CPROTO_SCSI, 0);
        ASSERT_EQ(r.attach(false), 0);
        struct scsipi_periph* p = r.periph(0, 5);
        // The answer comes on the third poll. Finding exactly 3 polls afterwards shows that the
        // wait ends as soon as the callback has run.
        r.answers = {{3, {}, STATUS_CMD_OK}};
        const uint8_t cdb[10] = {0x35};  // SYNCHRONIZE CACHE(10)
        EXPECT_EQ(scsipi_command(p, cdb, sizeof cdb, nullptr, 0, 0, 10000, nullptr, XC_NOSLEEP | XC_POLL), 0);
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].flags, 0);  // not synchronous: the callback ends it
        EXPECT_FALSE(r.pending);
        EXPECT_EQ(r.polls, 3);
        // Polling mode has to be switched off again on the way out, or the bus would stay in it
        // for later transfers.
        EXPECT_EQ(d->ud_bus->ub_usepolling, 0);
        EXPECT_EQ(r.scbus()->sc_sync_status, USBD_NORMAL_COMPLETION);
    }
    {
        // A failure: its sense is fetched inside the same wait, and the
        // midlayer sees a medium error, not a driver failure.
        umass_rig r(d, UMASS_CPROTO_SCSI, 0);
        ASSERT_EQ(r.attach(false), 0);
        struct scsipi_periph* p = r.periph(0, 5);
        std::vector<uint8_t> sense(18, 0);
        sense[0] = 0x70;
        sense[2] = SKEY_NOT_READY;
        // Additional sense length: 10 bytes follow the first 8, which makes the 18 supplied.
        sense[7] = 10;
        sense[12] = 0x3a;  // medium not present
        // Two polls end the write and two more end the sense fetch it starts, giving the 4 checked
        // below.
        r.answers = {{2, {}, STATUS_CMD_FAILED}, {2, sense, STATUS_CMD_OK}};
        // One block at block address 1, matching the 512 bytes passed as data.
        const uint8_t cdb[10] = {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0};  // WRITE(10)
        (void)host::console_take();
        const int error = scsipi_command(p, cdb, sizeof cdb, databuf, 512, 0, 10000, nullptr,
                                         XC_NOSLEEP | XC_POLL | XC_DATA_OUT | XC_SILENT);
        // The not-ready key with code 0x3a comes out of the midlayer as ENODEV, which it could not
        // do without the fetched sense.
        EXPECT_EQ(error, ENODEV);
        EXPECT_EQ(r.polls, 4);
        ASSERT_EQ(r.calls.size(), 2u);
        EXPECT_EQ(r.calls[1].cmd[0], SCSI_REQUEST_SENSE);
        EXPECT_FALSE(r.pending);
        EXPECT_EQ(r.sc.sc_sense, 0);
    }
}

TEST_F(scsipi_over_usb, PolledCommandNeverAnsweredEndsAtItsBound) {
    struct usbd_device* d = storage_device();
    umass_rig r(d, UMASS_CPROTO_SCSI, 0);
    ASSERT_EQ(r.attach(false), 0);
    // No answers are queued, so each poll just adds to the count and the wire call stays pending
    // throughout.
    struct scsipi_periph* p = r.periph(0, 5);
    const uint8_t cdb[10] = {0x35};
    (void)host::console_take();
    const int error =
        scsipi_command(p, cdb, sizeof cdb, nullptr, 0, 0, 100, nullptr, XC_NOSLEEP | XC_POLL | XC_SILENT);
    EXPECT_NE(error, 0);
    EXPECT_EQ(r.scbus()->sc_sync_status, USBD_TIMEOUT);
    // The wait covers the command's own timeout, 100 here, plus UMASS_TIMEOUT. This is a lower
    // bound, not an exact count.
    EXPECT_GE(r.polls, 2 * (100 + UMASS_TIMEOUT) * 10 - 1);
    EXPECT_EQ(d->ud_bus->ub_usepolling, 0);
    // The transport's late callback finds the command disowned.
    EXPECT_EQ(r.sc.transfer_priv, nullptr);
    // The call is still pending, so it can be completed now. The callback receives the null
    // argument and must leave the transfer alone, since the midlayer's request has already
    // returned.
    r.complete({}, STATUS_CMD_OK);
}

// Needs no device, so it uses no fixture. The row count is pinned because the duplicate check
// further down runs over the same 31 entries; adding a quirk means changing both.
TEST(scsipi_quirks, TableRowsAndLookup) {
    EXPECT_EQ(sizeof umass_quirks / sizeof umass_quirks[0], 31u);
    struct row {
        uint16_t vendor, product;
        int wire, cmd;
        uint32_t flags, busquirks;
        int match;
        bool init, fixup;
    };
    const row rows[] = {
        {0x05ab, 0x5701, UMASS_WPROTO_BBB, UMASS_CPROTO_ISD_ATA, 0, 0, 13, false, false},
        {0x05ab, 0x081a, UMASS_WPROTO_CBI, UMASS_CPROTO_ATAPI, 0, 0, 13, true, false},
        {0x04e6, 0x0001, UMASS_WPROTO_CBI_I, UMASS_CPROTO_ATAPI, 0, 0, 13, true, false},
        {0x07b4, 0x0102, 0, 0, UMASS_QUIRK_WRONG_CSWSIG, 0, 11, false, false},
        {0x04e6, 0x0325, 0, 0, UMASS_QUIRK_WRONG_CSWTAG, 0, 11, false, false},
        {0x054c, 0x0010, 0, 0, UMASS_QUIRK_RBC_PAD_TO_12, 0, 11, false, true},
        {0x054c, 0x006d, 0, UMASS_CPROTO_UFI, 0, 0, 11, false, false},
        {0x054c, 0x0298, UMASS_WPROTO_BBB, 0, UMASS_QUIRK_NOGETMAXLUN, 0, 11, false, false},
        {0x08ec, 0x0012, 0, 0, 0, PQ_NOBIGMODESENSE, 11, false, false},
        {0x041e, 0x4106, 0, 0, 0, PQ_NODOORLOCK | PQ_NOSYNCCACHE, 13, false, false},
        {0x0781, 0x7433, 0, 0, 0, PQ_NOSYNCCACHE, 13, false, false},
        {0x03f0, 0x3307, 0, 0, 0, PQ_NODOORLOCK, 13, false, false},
        {0x40bb, 0x0a09, 0, 0, 0, 0, 13, false, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << w.vendor << ":" << w.product);
        const struct umass_quirk* q = umass_lookup(w.vendor, w.product);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->uq_wire, w.wire);
        EXPECT_EQ(q->uq_cmd, w.cmd);
        EXPECT_EQ(q->uq_flags, w.flags);
        EXPECT_EQ(q->uq_busquirks, w.busquirks);
        EXPECT_EQ(q->uq_match, w.match);
        // Just the presence of a hook is checked here; QuirkHooks runs the hooks themselves.
        EXPECT_EQ(q->uq_init != nullptr, w.init);
        EXPECT_EQ(q->uq_fixup != nullptr, w.fixup);
    }
    // Exact vendor and product only.
    EXPECT_EQ(umass_lookup(0x05ab, 0x5702), nullptr);
    // This vendor does have a row, for product 0x7433, so a null result shows that a vendor match
    // alone is not enough.
    EXPECT_EQ(umass_lookup(0x0781, 0xffff), nullptr);
    // No two rows for one device (a second would never be reached).
    for (size_t i = 0; i < 31; i++)
        for (size_t j = i + 1; j < 31; j++)
            EXPECT_FALSE(umass_quirks[i].uq_dev.ud_vendor == umass_quirks[j].uq_dev.ud_vendor &&
                         umass_quirks[i].uq_dev.ud_product == umass_quirks[j].uq_dev.ud_product)
                << i << " " << j;
}

TEST_F(scsipi_over_usb, QuirkHooks) {
    // Two alternate settings, because the In-System hook has to switch to setting 1. The
    // command-set layer is never attached; the hooks work on the softc and its interface alone.
    struct usbd_device* d = storage_device(2);
    umass_rig r(d, UMASS_CPROTO_SCSI, 0);
    r.sc.sc_ifaceno = 0;

    // The Shuttle bridge's vendor read: its status is the hook's.
    model->answer = [](const usb_device_request_t&, std::vector<uint8_t>* in, usbd_status*) { *in = {0x55, 0xaa}; };
    // Drops the enumeration's requests so that the count and index 0 below refer to the hook's own
    // request.
    hc.requests.clear();
    EXPECT_EQ(umass_init_shuttle(&r.sc), USBD_NORMAL_COMPLETION);
    ASSERT_EQ(hc.requests.size(), 1u);
    // 0xc0 is a vendor request to the device that reads data back; its index carries sc_ifaceno, 0
    // here.
    EXPECT_EQ(hc.requests[0].type, 0xc0);
    EXPECT_EQ(hc.requests[0].request, 1);
    EXPECT_EQ(hc.requests[0].value, 0);
    EXPECT_EQ(hc.requests[0].index, 0);
    EXPECT_EQ(hc.requests[0].length, 2);
    // Stalls vendor reads alone, so standard requests still work. It is lifted again before the
    // next hook, which sends a standard request.
    model->stall = [](const usb_device_request_t& req) { return req.bmRequestType == 0xc0; };
    EXPECT_EQ(umass_init_shuttle(&r.sc), USBD_STALLED);
    model->stall = nullptr;

    // The In-System Design cable: alternate setting 1.
    hc.requests.clear();
    EXPECT_EQ(umass_init_insystem(&r.sc), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(usbd_get_interface_altindex(r.sc.sc_iface), 1);
    ASSERT_FALSE(hc.requests.empty());
    // The last request is the one examined, as the hook may send others before it.
    EXPECT_EQ(hc.requests.back().type, UT_WRITE_INTERFACE);
    EXPECT_EQ(hc.requests.back().request, UR_SET_INTERFACE);
    EXPECT_EQ(hc.requests.back().value, 1);

    // Sony: a vendor-specific subclass means RBC; another leaves it.
    umass_fixup_sony(&r.sc);
    EXPECT_EQ(r.sc.sc_cmd, UMASS_CPROTO_SCSI);
    // Changes the descriptor that the interface handle refers to, in place, so the hook sees the
    // new subclass on its next call. Before this it was 6, which left the command set as SCSI.
    usbd_get_interface_descriptor(r.sc.sc_iface)->bInterfaceSubClass = 0xff;
    umass_fixup_sony(&r.sc);
    EXPECT_EQ(r.sc.sc_cmd, UMASS_CPROTO_RBC);
}

}  // namespace
