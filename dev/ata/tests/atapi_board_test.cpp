// Packet drives on the board: the emulator's CD-ROM (and, in one run, its
// tape-like device) on an IDE channel, found by the channel thread, probed
// through the adapter's hook and driven by a test periph that sends the
// commands a CD-ROM driver sends (TEST UNIT READY, READ CAPACITY, READ(10),
// READ(12), REQUEST SENSE, MODE SENSE, REPORT KEY, WRITE/READ BUFFER)
// through the midlayer, which fetches the sense after CHECK CONDITION.  tools/tests/atapi_board_check.py
// makes the runs ("atapi_board" on the command line, atapi_* words telling
// what the emulator was given) and compares what the test prints with the
// ISO image on the host.

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "crypto/sha2.h"
#include "dev/ata/atapi_wdcvar.h"
#include "dev/ic/wdcvar.h"
#include "dev/scsipi/atapiconf.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/clock_intr.h"
#include "sys/device.h"
#include "sys/dkwedge.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "kern/tests/ktest_boot_word.h"
#include "sys/ktest.h"
#include "sys/rnd.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr int kBlock = 2048;
constexpr int kChunkBlocks = 32;  // 64 KiB, the adapter's largest transfer


int boot_int(const char* w, int dflt) {
    int v = dflt;
    (void)get_bootconf_option(boot_args, w, BOOTOPT_TYPE_INT, &v);
    return v;
}

// The periph's view of one command.
struct Outcome {
    int error = -1;  // XE_*
    uint8_t status = 0;
    int resid = 0;
    uint8_t sense[18] = {};  // fetched by the midlayer after CHECK CONDITION
};

struct Unit {
    struct ata_channel* chp = nullptr;
    int target = -1;
    struct atapibus_softc* bus = nullptr;
    struct scsipi_periph* periph = nullptr;
    struct ata_drive* drvp() const { return &chp->drives[target]; }
};

bool configured;
Unit cd, tape;

// DMA set-ups the controller was asked for, through the channel's hook.
int (*real_dma_init)(void*, int, int, void*, size_t, int);
int dma_inits;
int count_dma_init(void* arg, int channel, int drive, void* buf, size_t len, int flags) {
    dma_inits++;
    return real_dma_init(arg, channel, drive, buf, len, flags);
}

struct atabus_softc* atabus_unit(int unit) {
    char name[12];
    snprintf(name, sizeof name, "atabus%d", unit);
    device_t d = device_find_by_xname(name);
    return d != nullptr ? static_cast<struct atabus_softc*>(device_private(d)) : nullptr;
}

// A driver of last resort at the ATAPI bus, so that a drive no real driver
// takes stays on its channel for the tests (a real driver outbids it).
int atapitest_match(device_t, struct cfdata*, void*) { return 1; }
void atapitest_attach(device_t, device_t self, void* aux) {
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    sa->sa_periph->periph_dev = self;
    aprint_normal("\n");
}
int atapitest_detach(device_t, int) { return 0; }
struct cfdriver atapitest_cd = {{}, {}, nullptr, "atapitest", DEVCLASS_OTHER, 0, nullptr};
struct cfattach atapitest_ca = {"atapitest", {}, 0, DEVF_PRIV_ALLOC, atapitest_match, atapitest_attach, atapitest_detach,
                                nullptr, nullptr, nullptr};
const struct cfparent under_atapibus = {"atapibus", "atapibus", DEVUNIT_ANY};
int atapitest_loc[1] = {-1};
struct cfdata atapitest_rows[] = {
    {"atapitest", "atapitest", 0, CFSTATE_STAR, atapitest_loc, 0, &under_atapibus},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};

// Configures the board as main's step does; the ATAPI bus of each channel
// with packet drives has probed them by then.
bool configure_once() {
    if (configured) return cd.periph != nullptr;
    if (!ktest_boot_word("atapi_board")) return false;
    configured = true;
    wdcdebug_atapi_mask = boot_int("atapi_debug", 0);
    ktest_cpu::fixture f;
    prop_test_init();
    iostat_init();
    sysctl_basenode_init();
    bufinit();
    bufinit2();
    dkwedge_init();
    if (rnd_process == nullptr) rnd_init_softint();
    config_init();
    if (!ktest_boot_word("atapi_nokeep") &&
        (config_cfdriver_attach(&atapitest_cd) != 0 || config_cfattach_attach("atapitest", &atapitest_ca) != 0 ||
         config_cfdata_attach(atapitest_rows, 0) != 0))
        return false;
    SetCPSR(I32_bit, 0);
    cpu_configure();
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("atapiwt", false, 1, nullptr);

    for (int u = 0; u < 4; u++) {
        struct atabus_softc* sc = atabus_unit(u);
        if (sc == nullptr || sc->chan->atapibus == nullptr) continue;
        struct ata_channel* chp = sc->chan;
        auto* bus = static_cast<struct atapibus_softc*>(device_private(chp->atapibus));
        for (int t = 0; t < chp->ndrives; t++) {
            struct scsipi_periph* p = scsipi_lookup_periph(&chp->atapi_channel, t, 0);
            if (p == nullptr) continue;
            Unit& unit = cd.chp == nullptr ? cd : tape;
            unit.chp = chp;
            unit.target = t;
            unit.bus = bus;
            unit.periph = p;
        }
    }
    if (cd.periph != nullptr) {
        struct wdc_controller* wdc = CHAN_TO_WDC(cd.chp);
        if (wdc->dma_init != nullptr && wdc->dma_init != count_dma_init) {
            real_dma_init = wdc->dma_init;
            wdc->dma_init = count_dma_init;
        }
    }
    return cd.periph != nullptr;
}

// What the periph's hooks see of a command before the midlayer frees it.
Outcome* capture;
void board_done(struct scsipi_xfer* xs, int) {
    if (capture == nullptr) return;
    capture->error = xs->error;
    capture->status = xs->status;
    capture->resid = xs->resid;
    memcpy(capture->sense, &xs->sense.scsi_sense, sizeof capture->sense);
}
// The test judges the sense itself.
int board_sense(struct scsipi_xfer*) { return 0; }
const struct scsipi_periphsw board_sw = {board_sense, nullptr, nullptr, board_done};

// Runs one command through the midlayer (no retries) and waits for it; on
// a CHECK CONDITION the midlayer has fetched the sense.
Outcome run(const Unit& u, const uint8_t (&cdb)[12], void* data, int len, int dir, bool poll, int timeout = 10000) {
    Outcome o;
    u.periph->periph_switch = &board_sw;
    capture = &o;
    (void)scsipi_command(u.periph, cdb, 12, data, len, 0, timeout, nullptr, dir | (poll ? XC_POLL : 0));
    capture = nullptr;
    return o;
}

void read10(uint8_t (&c)[12], uint32_t lba, uint16_t n) {
    const uint8_t v[12] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                           0, uint8_t(n >> 8), uint8_t(n), 0, 0, 0};
    memcpy(c, v, 12);
}

void print_hex(const char* what, const uint8_t* p, int n) {
    char line[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < n && i < SHA256_DIGEST_LENGTH; i++) snprintf(line + 2 * i, 3, "%02x", p[i]);
    kern::printf("atapi_board: %s %s\n", what, line);
}

}  // namespace

KTEST_AT(atapi_board, probe_hands_the_cd_to_the_midlayer, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board")) return;
    running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    struct scsipi_periph* p = cd.periph;
    KT_EXPECT_EQ(p->periph_type, 5);  // CD/DVD
    KT_EXPECT_EQ(p->periph_flags & PF_REMOVABLE, static_cast<uint32_t>(PF_REMOVABLE));
    KT_EXPECT_EQ(p->periph_cap & ATAPI_CFG_DRQ_MASK, ktest_boot_word("atapi_drq_ready") ? 0u : ATAPI_CFG_IRQ_DRQ);
    KT_EXPECT_EQ(p->periph_cap & PCAP_CMD16, 0u);
    KT_EXPECT_EQ(p->periph_quirks, static_cast<uint32_t>(PQ_ONLYBIG));
    KT_EXPECT_EQ(p->periph_lun, 0);
    KT_EXPECT_TRUE(cd.drvp()->drv_softc != nullptr);
    KT_EXPECT_EQ(cd.drvp()->drive_type, DRVT_ATAPI);
    KT_EXPECT_EQ(cd.bus->sc_channel, &cd.chp->atapi_channel);
    KT_EXPECT_EQ(cd.drvp()->drive_flags & DRVF_ATAPIDSC, 0);
    KT_EXPECT_EQ((cd.drvp()->drive_flags & (DRVF_DMA | DRVF_UDMA)) != 0, boot_int("atapi_dma", 0) == 1);
    // The channel as the adapter left it for the midlayer.
    struct scsipi_channel* chan = &cd.chp->atapi_channel;
    KT_EXPECT_EQ(chan->chan_bustype, &wdc_atapi_bustype);
    KT_EXPECT_EQ(chan->chan_ntargets, 2);
    KT_EXPECT_EQ(chan->chan_openings, 1);
    KT_EXPECT_EQ(chan->chan_adapter->adapt_request, wdc_atapi_scsipi_request);
    // A second probe of the same target leaves the periph alone.
    cd.chp->atac->atapi_adapter.atapi_probe_device(cd.bus, cd.target);
    KT_EXPECT_EQ(scsipi_lookup_periph(chan, cd.target, 0), p);
    if (ktest_boot_word("atapi_tape")) {
        KT_ASSERT_TRUE(tape.periph != nullptr);
        KT_EXPECT_EQ(tape.periph->periph_type, 1);
        KT_EXPECT_EQ(tape.drvp()->drive_flags & DRVF_ATAPIDSC, DRVF_ATAPIDSC);
    }
}

// Without the tests' driver: each drive is either held by a driver of the
// kernel or, taken by none, forgotten (the attach lines are checked on the
// console by the script).
KTEST_AT(atapi_board, a_drive_no_driver_takes_is_forgotten, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board") || !ktest_boot_word("atapi_nokeep")) return;
    running_clock clock;
    (void)configure_once();
    int buses = 0;
    for (int u = 0; u < 4; u++) {
        struct atabus_softc* sc = atabus_unit(u);
        if (sc == nullptr || sc->chan->atapibus == nullptr) continue;
        buses++;
        struct ata_channel* chp = sc->chan;
        for (int t = 0; t < chp->ndrives; t++) {
            struct scsipi_periph* p = scsipi_lookup_periph(&chp->atapi_channel, t, 0);
            if (p != nullptr) {
                KT_EXPECT_TRUE(p->periph_dev != nullptr);
                KT_EXPECT_TRUE(chp->drives[t].drv_softc == p->periph_dev);
            } else {
                KT_EXPECT_TRUE(chp->drives[t].drv_softc == nullptr);
                KT_EXPECT_NE(chp->drives[t].drive_type, DRVT_ATAPI);
            }
        }
    }
    KT_EXPECT_EQ(buses, 1);
}

// Sector 16 is the primary volume descriptor; READ CAPACITY gives the
// image's size.  Both polled and by interrupt.
KTEST_AT(atapi_board, reads_the_volume_descriptor_and_the_capacity, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board") || ktest_boot_word("atapi_raw")) return;
    running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    auto* buf = static_cast<uint8_t*>(kmem_alloc(kBlock, KM_SLEEPOK));
    for (int pass = 0; pass < 2; pass++) {
        const bool poll = pass == 0;
        static const uint8_t tur[12] = {};
        KT_EXPECT_EQ(run(cd, tur, nullptr, 0, 0, poll).error, XE_NOERROR);

        static const uint8_t capacity[12] = {0x25};
        uint8_t cap[8] = {};
        Outcome o = run(cd, capacity, cap, sizeof cap, XC_DATA_IN, poll);
        KT_EXPECT_EQ(o.error, XE_NOERROR);
        KT_EXPECT_EQ(o.resid, 0);
        const uint32_t last = uint32_t(cap[0]) << 24 | cap[1] << 16 | cap[2] << 8 | cap[3];
        const uint32_t size = uint32_t(cap[4]) << 24 | cap[5] << 16 | cap[6] << 8 | cap[7];
        KT_EXPECT_EQ(static_cast<int>(last) + 1, boot_int("atapi_blocks", -1));
        KT_EXPECT_EQ(size, 2048u);

        memset(buf, 0, kBlock);
        uint8_t c[12];
        read10(c, 16, 1);
        o = run(cd, c, buf, kBlock, XC_DATA_IN, poll);
        KT_EXPECT_EQ(o.error, XE_NOERROR);
        KT_EXPECT_EQ(buf[0], 1);  // primary volume descriptor
        KT_EXPECT_MEMEQ(buf + 1, "CD001", 5);
        KT_EXPECT_MEMEQ(buf + 40, "SORVIKCD ", 9);
    }
    kmem_free(buf, kBlock);
}

// The file's sectors, READ(10) in 64 KiB chunks and the last chunk by
// READ(12), hash as the host's copy does; DMA is used exactly when the
// drive runs a DMA mode.
KTEST_AT(atapi_board, a_files_sectors_hash_as_on_the_host, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board") || ktest_boot_word("atapi_raw")) return;
    running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    const int lba = boot_int("atapi_lba", -1), bytes = boot_int("atapi_bytes", -1);
    KT_ASSERT_TRUE(lba > 0 && bytes > 0);
    const int blocks = (bytes + kBlock - 1) / kBlock;
    auto* buf = static_cast<uint8_t*>(kmem_alloc(kChunkBlocks * kBlock, KM_SLEEPOK));
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    const int dma_before = dma_inits;
    int commands = 0;
    for (int done = 0; done < blocks; commands++) {
        const int n = blocks - done < kChunkBlocks ? blocks - done : kChunkBlocks;
        uint8_t c[12];
        if (done + n < blocks) {
            read10(c, static_cast<uint32_t>(lba + done), static_cast<uint16_t>(n));
        } else {
            const uint32_t a = static_cast<uint32_t>(lba + done);
            const uint8_t r12[12] = {0xa8, 0, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a),
                                     0, 0, 0, uint8_t(n), 0, 0};
            memcpy(c, r12, 12);
        }
        Outcome o = run(cd, c, buf, n * kBlock, XC_DATA_IN, false);
        KT_ASSERT_EQ(o.error, XE_NOERROR);
        KT_EXPECT_EQ(o.resid, 0);
        const int take = bytes - done * kBlock < n * kBlock ? bytes - done * kBlock : n * kBlock;
        SHA256_Update(&ctx, buf, static_cast<uint32_t>(take));
        done += n;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &ctx);
    print_hex("file sha256", digest, SHA256_DIGEST_LENGTH);
    KT_EXPECT_EQ(dma_inits - dma_before, boot_int("atapi_dma", 0) == 1 ? commands : 0);
    kmem_free(buf, kChunkBlocks * kBlock);
}

// A bad command's sense, fetched by the midlayer (32 bytes asked, 18
// sent), says why; on a drive running DMA it, 18 bytes of sense, REPORT
// KEY and MODE SENSE all move by PIO: only block reads and writes go by
// DMA, whose engine cannot count what a device that stops early sent.
KTEST_AT(atapi_board, short_sense_and_report_key_go_by_pio, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board") || ktest_boot_word("atapi_raw")) return;
    running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    const int dma_before = dma_inits;
    static const uint8_t bad[12] = {0xdf};
    Outcome o = run(cd, bad, nullptr, 0, 0, false);
    KT_EXPECT_EQ(o.error, XE_SENSE);
    KT_EXPECT_EQ(o.status, SCSI_CHECK);
    KT_EXPECT_EQ(o.sense[0] & 0x7f, 0x70);
    KT_EXPECT_EQ(o.sense[2] & 0x0f, 0x5);  // illegal request
    KT_EXPECT_EQ(o.sense[7], 10);         // 18 bytes in all
    KT_EXPECT_EQ(o.sense[12], 0x20);      // invalid operation code
    KT_EXPECT_EQ(dma_inits - dma_before, 0);

    static const uint8_t request_sense[12] = {0x03, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0};
    uint8_t sense[18] = {};
    o = run(cd, request_sense, sense, sizeof sense, XC_DATA_IN, false);
    KT_EXPECT_EQ(o.error, XE_NOERROR);
    KT_EXPECT_EQ(o.resid, 0);
    KT_EXPECT_EQ(sense[0] & 0x7f, 0x70);

    static const uint8_t report_key[12] = {0xa4, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x08, 0};
    uint8_t key[8] = {};
    o = run(cd, report_key, key, sizeof key, XC_DATA_IN, false);
    KT_EXPECT_EQ(o.error, XE_NOERROR);
    KT_EXPECT_EQ(key[1], 6);
    KT_EXPECT_EQ(key[6], 1);  // region playback control scheme
    KT_EXPECT_EQ(dma_inits - dma_before, 0);

    static const uint8_t mode_sense[12] = {0x5a, 0, 0x2a, 0, 0, 0, 0, 0, 28, 0, 0, 0};
    uint8_t page[28] = {};
    o = run(cd, mode_sense, page, sizeof page, XC_DATA_IN, false);
    KT_EXPECT_EQ(o.error, XE_NOERROR);
    KT_EXPECT_EQ(page[8], 0x2a);
    KT_EXPECT_EQ(dma_inits - dma_before, 0);
}

// A data-out phase asking more than the command carries gets the rest in
// zero words; the device keeps what came and reads it back.
KTEST_AT(atapi_board, a_write_asked_for_more_is_padded_with_zeros, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board") || !ktest_boot_word("atapi_ask_more")) return;
    running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    uint8_t data[100];
    for (int i = 0; i < 100; i++) data[i] = static_cast<uint8_t>(0x30 + i);
    static const uint8_t write_buffer[12] = {0x3b, 0x02, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0};
    Outcome o = run(cd, write_buffer, data, sizeof data, XC_DATA_OUT, false);
    KT_EXPECT_EQ(o.error, XE_NOERROR);
    KT_EXPECT_EQ(o.resid, 0);
    uint8_t back[128] = {};
    static const uint8_t read_buffer[12] = {0x3c, 0x02, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0};
    o = run(cd, read_buffer, back, sizeof back, XC_DATA_IN, true);
    KT_EXPECT_EQ(o.error, XE_NOERROR);
    KT_EXPECT_MEMEQ(back, data, sizeof data);
    static const uint8_t zeros[16] = {};
    KT_EXPECT_MEMEQ(back + 100, zeros, sizeof zeros);
    KT_EXPECT_EQ(back[116], 0xa5);  // beyond what the device asked for
}

// A write of an odd length (by PIO, whatever the drive's mode) reaches the
// device whole, its last byte too, and reads back as written.
KTEST_AT(atapi_board, an_odd_length_write_reads_back_whole, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board")) return;
    running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    uint8_t data[99];
    for (int i = 0; i < 99; i++) data[i] = static_cast<uint8_t>(0xc0 ^ i);
    // Offset 1024 of the device's buffer, clear of the other tests' data.
    static const uint8_t write_buffer[12] = {0x3b, 0x02, 0, 0, 0x04, 0, 0, 0, 99, 0, 0, 0};
    Outcome o = run(cd, write_buffer, data, sizeof data, XC_DATA_OUT, false);
    KT_EXPECT_EQ(o.error, XE_NOERROR);
    KT_EXPECT_EQ(o.resid, 0);
    uint8_t back[99] = {};
    static const uint8_t read_buffer[12] = {0x3c, 0x02, 0, 0, 0x04, 0, 0, 0, 99, 0, 0, 0};
    o = run(cd, read_buffer, back, sizeof back, XC_DATA_IN, false);
    KT_EXPECT_EQ(o.error, XE_NOERROR);
    KT_EXPECT_EQ(o.resid, 0);
    KT_EXPECT_MEMEQ(back, data, sizeof data);
}

// A PIO mode the drive refuses during the setup after a reset: mode 3 from
// then on, and the command goes through.
KTEST_AT(atapi_board, a_refused_pio_mode_4_falls_back_to_3, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board") || !ktest_boot_word("atapi_refuse_pio4")) return;
    running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    struct ata_drive* drvp = cd.drvp();
    KT_EXPECT_EQ(drvp->pio_mode, 3);  // the probe's mode setting already met the refusal
    KT_ASSERT_TRUE((drvp->drive_flags & DRVF_MODE) != 0);
    const int s = splvm();
    drvp->pio_mode = 4;
    drvp->state = 0;
    splx(s);
    static const uint8_t tur[12] = {};
    KT_EXPECT_EQ(run(cd, tur, nullptr, 0, 0, true).error, XE_NOERROR);
    KT_EXPECT_EQ(drvp->pio_mode, 3);
    KT_EXPECT_EQ(drvp->state, 1);
}

// A 2048-byte read from a drive offering 2352-byte blocks: the block is
// stored, the framing read and dropped, the warning printed.
KTEST_AT(atapi_board, a_raw_block_offer_keeps_the_2048_asked_for, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board") || !ktest_boot_word("atapi_raw")) return;
    running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    auto* buf = static_cast<uint8_t*>(kmem_alloc(kBlock + 64, KM_SLEEPOK));
    memset(buf, 0x5a, kBlock + 64);
    uint8_t c[12];
    read10(c, 16, 1);
    Outcome o = run(cd, c, buf, kBlock, XC_DATA_IN, false);
    KT_EXPECT_EQ(o.error, XE_NOERROR);
    KT_EXPECT_EQ(o.resid, 0);
    KT_EXPECT_MEMEQ(buf + 1, "CD001", 5);
    KT_EXPECT_EQ(buf[kBlock], 0x5a);  // nothing of the framing past the buffer
    KT_EXPECT_EQ(cd.chp->queue->queue_active, nullptr);
    // The drive is in step again: the next command finds the packet phase.
    static const uint8_t tur[12] = {};
    KT_EXPECT_EQ(run(cd, tur, nullptr, 0, 0, false).error, XE_NOERROR);
    kmem_free(buf, kBlock + 64);
}

// A tape whose seek-complete bit never sets: past the command's time-out
// the transfer ends with a time-out and a device reset, by the one-tick
// callout once the clock runs and by busy-waiting while still cold.
KTEST_AT(atapi_board, a_tape_without_seek_complete_is_reset, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("atapi_board") || !ktest_boot_word("atapi_tape")) return;
    running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    KT_ASSERT_TRUE(tape.periph != nullptr);
    static const uint8_t tur[12] = {};
    for (int pass = 0; pass < 2; pass++) {
        const bool when_cold = pass == 1;
        const int was_cold = cold;
        if (when_cold) cold = 1;
        const int start = hardclock_ticks;
        Outcome o = run(tape, tur, nullptr, 0, 0, when_cold, 300);
        const int took = hardclock_ticks - start;
        cold = was_cold;
        KT_EXPECT_EQ(o.error, XE_TIMEOUT);
        KT_EXPECT_EQ(tape.drvp()->state, 0);  // set up again after the reset
        if (!when_cold) KT_EXPECT_GE(took, 300 * hz / 1000);
    }
    // The CD on the same cable is unaffected.
    KT_EXPECT_EQ(run(cd, tur, nullptr, 0, 0, false).error, XE_NOERROR);
}
