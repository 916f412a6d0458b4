// Instruction cost of the USB audio play path on the production kernel
// (bench.uaudio_play, profiled by tools/bench-kernel.sh on a board with the
// emulator's controller and audio function on root port 1, caches strict):
// 44100 Hz 16-bit stereo through the audio double, one 1764-byte block a
// transfer, for uaudiobench=N transfers (default 200).  The profiled span
// is uaudio_chan_pintr: a completion, its block report and the next
// transfer's frame sizes, ring copy and start.

#include <stdint.h>

#include "arch/arm/tests/dcache_on.h"
#include "dev/ata/tests/disk_bench_support.h"
#include "dev/audio_double.h"
#include "dev/usb/uaudiovar.h"
#include "kern/tests/running_clock.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/systm.h"

extern "C" {
// The block callback: counts what the channel reported.
__attribute__((noinline)) void bench_uaudio_block(void* arg) {
    volatile int* n = static_cast<volatile int*>(arg);
    *n = *n + 1;
}
}

namespace {
constexpr int kBlk = 1764, kBlocks = 16;
alignas(4096) uint8_t ring[kBlk * kBlocks];
}  // namespace

KTEST_AT(bench, uaudio_play, KTEST_POINT_ROOT) {
    const int rounds = disk_board::boot_int("uaudiobench", 200);
    ktest_clock::running_clock clock;
    dcache_on dc;
    disk_board::start_bench_disk_stack();
    for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("uaudbcfg", false, 1, nullptr);
    struct audio_double_entry* e = audio_double_find("uaudio0");
    KT_ASSERT_TRUE(e != nullptr);
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(e->hdl);
    audio_format_params p = {44100, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    audio_format_params r = p;
    stream_filter_list_t pf{}, rf{};
    KT_ASSERT_EQ(e->hw->set_params(e->hdl, AUMODE_PLAY, AUMODE_PLAY, &p, &r, &pf, &rf), 0);
    for (int i = 0; i < kBlk * kBlocks; i++) ring[i] = static_cast<uint8_t>(i);
    volatile int blocks = 0;
    mutex_enter(&sc->sc_intr_lock);
    const int err = e->hw->trigger_output(e->hdl, ring, ring + sizeof ring, kBlk, bench_uaudio_block,
                                          const_cast<int*>(&blocks), &p);
    mutex_exit(&sc->sc_intr_lock);
    KT_ASSERT_EQ(err, 0);
    for (int t = 0; t < 30 * hz && blocks < rounds; t++) kpause("uaudbnch", false, 1, nullptr);
    mutex_enter(&sc->sc_intr_lock);
    e->hw->halt_output(e->hdl);
    mutex_exit(&sc->sc_intr_lock);
    KT_EXPECT_GE(blocks, rounds);
    printf("# uaudiobench transfers %d\n", blocks);
}
