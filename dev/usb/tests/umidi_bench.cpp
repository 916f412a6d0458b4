// Instruction cost of the USB MIDI driver's send path on the production
// kernel (bench.umidi_channelmsg, profiled by tools/bench-kernel.sh on a
// board with the emulator's MIDI function on root port 1, caches strict):
// umidibench=N note messages (default 64) through umidi_channelmsg, each
// once the jack was asked for more, with the device lock held as the MIDI
// layer holds it.  A call ends with the packet queued and the sending soft
// interrupt scheduled.

#include <stdint.h>

#include "arch/arm/tests/dcache_on.h"
#include "dev/ata/tests/disk_bench_support.h"
#include "dev/audio_double.h"
#include "dev/usb/umidivar.h"
#include "kern/tests/running_clock.h"
#include "sys/device.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

int asked;
void out_ready(void*) { asked++; }
void in_byte(void*, int) {}

}  // namespace

KTEST_AT(bench, umidi_channelmsg, KTEST_POINT_ROOT) {
    const int rounds = disk_board::boot_int("umidibench", 64);
    ktest_clock::running_clock clock;
    dcache_on dc;
    disk_board::start_bench_disk_stack();
    for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("umidicfg", false, 1, nullptr);
    midi_double_entry* m = midi_double_find("umidi0");
    KT_ASSERT_TRUE(m != nullptr);
    kmutex_t *intr = nullptr, *lock = nullptr;
    m->hw->get_locks(m->hdl, &intr, &lock);
    mutex_enter(lock);
    const int err = m->hw->open(m->hdl, FWRITE, in_byte, out_ready, nullptr);
    mutex_exit(lock);
    KT_ASSERT_EQ(err, 0);
    int failed = 0;
    for (int i = 0; i < rounds; i++) {
        const int before = asked;
        uint8_t note[3] = {0x90, static_cast<uint8_t>(i & 0x7f), 0x40};
        mutex_enter(lock);
        failed += umidi_channelmsg(m->hdl, 0x90, 0, note, 3) != 0;
        mutex_exit(lock);
        for (int t = 0; t < 500 && asked == before; t++) kpause("umidibn", false, 1, nullptr);
    }
    mutex_enter(lock);
    m->hw->close(m->hdl);
    mutex_exit(lock);
    KT_EXPECT_EQ(failed, 0);
    printf("# umidibench rounds %d\n", rounds);
}
