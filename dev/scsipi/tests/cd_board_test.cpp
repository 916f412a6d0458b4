// The CD-ROM driver on the board: cd0 on the emulated ATAPI drive of the
// second IDE channel, holding a two-session ISO 9660 image (and an audio
// track after it).  tools/tests/cd_board_check.py makes the image with
// xorriso, runs the suite ("cd_board" on the command line, with cd_blocks
// = the data blocks and cd_msaddr = the last session's start as the host
// tools report them) and compares the hashes the suite prints with the
// image.  Reads go through the driver's strategy routine from both device
// switches, in the sizes raw and block I/O hand it.

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "crypto/sha2.h"
#include "dev/ata/atapi_wdcvar.h"
#include "dev/ic/wdcvar.h"
#include "dev/scsipi/cdvar.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/cdio.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/file.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr int kBlock = 2048;
constexpr int kChr = 0020000, kBlk = 0060000;

int boot_int(const char* w, int dflt) {
    int v = dflt;
    (void)get_bootconf_option(boot_args, w, BOOTOPT_TYPE_INT, &v);
    return v;
}

struct cd_unit_state* unit;

// DMA set-ups the controller was asked for, through the channel's hook.
int (*real_dma_init)(void*, int, int, void*, size_t, int);
int dma_inits;
int count_dma_init(void* arg, int channel, int drive, void* buf, size_t len, int flags) {
    dma_inits++;
    return real_dma_init(arg, channel, drive, buf, len, flags);
}

void count_dma(device_t atabus) {
    auto* sc = static_cast<struct atabus_softc*>(device_private(atabus));
    struct wdc_controller* wdc = CHAN_TO_WDC(sc->chan);
    if (wdc->dma_init != nullptr && wdc->dma_init != count_dma_init) {
        real_dma_init = wdc->dma_init;
        wdc->dma_init = count_dma_init;
    }
}

// Configures the board as main's step does.
bool configure_once() {
    static bool configured;
    if (configured) return unit != nullptr;
    if (!ktest_boot_word("cd_board")) return false;
    configured = true;
    ktest_cpu::fixture f;
    prop_test_init();
    iostat_init();
    sysctl_basenode_init();
    bufinit();
    bufinit2();
    dkwedge_init();
    if (rnd_process == nullptr) rnd_init_softint();
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("cdbwait", false, 1, nullptr);
    device_t d = device_find_by_xname("cd0");
    if (d != nullptr) unit = static_cast<struct cd_unit_state*>(device_private(d));
    if (device_t ab = device_find_by_xname("atabus1"); ab != nullptr) count_dma(ab);
    return unit != nullptr;
}

dev_t cd_dev(int part, bool chr) {
    return MAKEDISKDEV(chr ? cdevsw_lookup_major(&cd_cdevsw) : bdevsw_lookup_major(&cd_bdevsw), 0, part);
}

int cd_io(dev_t dev, bool chr, int64_t blkno, void* data, int len, int* resid) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = B_READ | (chr ? B_PHYS | B_RAW : 0);
    bp->b_cflags = BC_BUSY;
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_data = data;
    bp->b_bcount = len;
    if (chr) cdminphys(bp);  // as raw I/O cuts its transfers
    const int asked = bp->b_bcount;
    const struct bdevsw* sw = chr ? nullptr : bdevsw_lookup(dev);
    if (sw != nullptr)
        sw->d_strategy(bp);
    else
        cdstrategy(bp);
    const int error = biowait(bp);
    *resid = bp->b_resid + (len - asked);
    putiobuf(bp);
    return error;
}

void print_digest(const char* what, SHA256_CTX* ctx) {
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256_Final(d, ctx);
    char line[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) snprintf(line + 2 * i, 3, "%02x", d[i]);
    kern::printf("cd_board: %s sha256 %s\n", what, line);
}

// Hashes the first `blocks` drive blocks read in pieces of `chunk` bytes
// (the last one shorter) through the given switch.
int hash_medium(bool chr, int blocks, int chunk, const char* what) {
    auto* buf = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(chunk), KM_SLEEPOK));
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    const int64_t total = static_cast<int64_t>(blocks) * kBlock;
    int error = 0;
    for (int64_t off = 0; off < total && error == 0;) {
        int len = static_cast<int>(total - off < chunk ? total - off : chunk);
        int resid = 0;
        error = cd_io(cd_dev(RAW_PART, chr), chr, off / DEV_BSIZE, buf, len, &resid);
        if (error == 0 && resid == len) error = EIO;
        len -= resid;
        SHA256_Update(&ctx, buf, static_cast<size_t>(len));
        off += len;
    }
    kmem_free(buf, static_cast<size_t>(chunk));
    if (error == 0) print_digest(what, &ctx);
    return error;
}

}  // namespace

// The medium's size from READ CAPACITY, in the label as well, and the
// multisession address of the second session.
KTEST_AT(cd_board, capacity_label_and_multisession_address, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("cd_board")) return;
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    KT_ASSERT_EQ(cdopen(cd_dev(RAW_PART, true), FREAD, kChr, curlwp), 0);
    KT_EXPECT_EQ(unit->params.blksize, 2048u);
    kern::printf("cd_board: capacity %u label %u\n", static_cast<unsigned>(unit->params.disksize),
                 static_cast<unsigned>(unit->sc_dk.dk_label->d_sectors_per_unit));
    KT_EXPECT_EQ(static_cast<int>(unit->params.disksize), boot_int("cd_capacity", -1));
    KT_EXPECT_EQ(unit->sc_dk.dk_label->d_sectors_per_unit, unit->params.disksize);
    KT_EXPECT_EQ(unit->sc_dk.dk_label->d_partitions[0].p_fs_type, FS_ISO9660);
    int addr = 0;
    KT_EXPECT_EQ(cdioctl(cd_dev(RAW_PART, true), CDCTL_READ_MS_ADDR, &addr, FREAD, curlwp), 0);
    kern::printf("cd_board: msaddr %d\n", addr);
    KT_EXPECT_EQ(addr, boot_int("cd_msaddr", -1));
    KT_EXPECT_EQ(static_cast<int>(unit->sc_dk.dk_label->d_partitions[0].p_frag_size), addr);
    struct cd_toc_header th = {};
    KT_EXPECT_EQ(cdioctl(cd_dev(RAW_PART, true), CDCTL_READ_TOC_HEADER, &th, FREAD, curlwp), 0);
    kern::printf("cd_board: tracks %d-%d\n", th.starting_track, th.ending_track);
    KT_EXPECT_EQ(cdclose(cd_dev(RAW_PART, true), FREAD, kChr, curlwp), 0);
}

// The data blocks read whole, through the character switch in raw I/O's
// pieces and through the block switch in the buffer cache's.
KTEST_AT(cd_board, the_medium_reads_whole_through_both_switches, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("cd_board")) return;
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    const int blocks = boot_int("cd_blocks", -1);
    KT_ASSERT_TRUE(blocks > 0);
    KT_ASSERT_EQ(cdopen(cd_dev(RAW_PART, true), FREAD, kChr, curlwp), 0);
    KT_ASSERT_EQ(cdopen(cd_dev(RAW_PART, false), FREAD, kBlk, curlwp), 0);
    dma_inits = 0;
    KT_EXPECT_EQ(hash_medium(true, blocks, 65536, "raw"), 0);
    KT_EXPECT_EQ(hash_medium(false, blocks, 8192, "block"), 0);
    kern::printf("cd_board: dma transfers %d\n", dma_inits);
    KT_EXPECT_EQ(cdclose(cd_dev(RAW_PART, false), FREAD, kBlk, curlwp), 0);
    KT_EXPECT_EQ(cdclose(cd_dev(RAW_PART, true), FREAD, kChr, curlwp), 0);
}

// The audio track after the data: played, its sub-channel position moves.
KTEST_AT(cd_board, audio_track_plays_and_the_subchannel_follows, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("cd_board")) return;
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    const dev_t raw = cd_dev(RAW_PART, true);
    KT_ASSERT_EQ(cdopen(raw, FREAD, kChr, curlwp), 0);
    struct cd_toc_header th = {};
    KT_ASSERT_EQ(cdioctl(raw, CDCTL_READ_TOC_HEADER, &th, FREAD, curlwp), 0);
    struct cd_play_track pt = {th.ending_track, 1, th.ending_track, 1};
    KT_EXPECT_EQ(cdioctl(raw, CDCTL_PLAY_TRACKS, &pt, FREAD, curlwp), 0);
    // A start past the lead-out is refused.
    struct cd_play_track past = {static_cast<uint8_t>(th.ending_track + 2), 1,
                                 static_cast<uint8_t>(th.ending_track + 2), 1};
    KT_EXPECT_EQ(cdioctl(raw, CDCTL_PLAY_TRACKS, &past, FREAD, curlwp), EINVAL);
    kpause("cdplay", false, hz, nullptr);
    struct cd_sub_channel_req_inline sc = {};
    sc.req.address_format = CD_LBA_FORMAT;
    sc.req.data_format = CD_CURRENT_POSITION;
    sc.req.data_len = CD_SUBCHANNEL_DATA_MAX;
    KT_EXPECT_EQ(cdioctl(raw, CDCTL_READ_SUBCHANNEL_INLINE, &sc, FREAD, curlwp), 0);
    kern::printf("cd_board: audio status %#x track %d\n", sc.data[1], sc.data[6]);
    KT_EXPECT_EQ(sc.data[1], 0x11);  // playing
    KT_EXPECT_EQ(sc.data[6], th.ending_track);
    KT_EXPECT_EQ(cdioctl(raw, CDCTL_PAUSE, nullptr, FREAD, curlwp), 0);
    KT_EXPECT_EQ(cdclose(raw, FREAD, kChr, curlwp), 0);
}

// Locked, the medium stays in; unlocked it ejects, reads fail while the
// unit is open, and after the tray closes a new open finds the medium.
KTEST_AT(cd_board, lock_eject_and_reload, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("cd_board")) return;
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(configure_once());
    const dev_t raw = cd_dev(RAW_PART, true);
    KT_ASSERT_EQ(cdopen(raw, FREAD, kChr, curlwp), 0);
    int on = 1;
    KT_EXPECT_EQ(cdioctl(raw, DKCTL_LOCK, &on, FREAD, curlwp), 0);
    KT_EXPECT_NE(cdioctl(raw, CDCTL_EJECT, nullptr, FREAD, curlwp), 0);
    int force = 0;
    KT_EXPECT_EQ(cdioctl(raw, DKCTL_EJECT, &force, FREAD, curlwp), 0);
    auto* buf = static_cast<uint8_t*>(kmem_alloc(kBlock, KM_SLEEPOK));
    int resid = 0;
    KT_EXPECT_NE(cd_io(raw, true, 0, buf, kBlock, &resid), 0);
    KT_EXPECT_EQ(cdioctl(raw, CDCTL_CLOSE_TRAY, nullptr, FREAD, curlwp), 0);
    KT_EXPECT_EQ(cdclose(raw, FREAD, kChr, curlwp), 0);
    KT_ASSERT_EQ(cdopen(raw, FREAD, kChr, curlwp), 0);
    KT_EXPECT_NE(unit->sc_periph->periph_flags & PF_MEDIA_LOADED, 0u);
    KT_EXPECT_EQ(cd_io(raw, true, 16 * 4, buf, kBlock, &resid), 0);
    KT_EXPECT_EQ(buf[0], 1);  // the primary volume descriptor
    KT_EXPECT_MEMEQ(buf + 1, "CD001", 5);
    kmem_free(buf, kBlock);
    KT_EXPECT_EQ(cdclose(raw, FREAD, kChr, curlwp), 0);
}
