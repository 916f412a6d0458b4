// The USB MIDI driver on the board, through the audio stand-ins' test
// double: the emulator's MIDI function on root port 1 answers its in=
// stream; every byte received is echoed back out through the senders, one
// message at a time as the output-ready callback allows, so the function's
// out= file must equal its in= file (tests/usb/umidi_check.py makes both
// with mido and decodes them).  The received bytes are printed for the
// check.  Runs only with the word "umidi" on the boot command line.

#include <stdint.h>

#include "dev/ata/tests/disk_board_support.h"
#include "dev/audio_double.h"
#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "arch/arm/tests/dcache_on.h"
#include "sys/device.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

constexpr int kMax = 8192;

struct echo {
    kmutex_t* lock;
    uint8_t in[kMax];
    int nin;  // written under the lock; read after calls that sleep
    int ready;
};
echo e;

void in_byte(void* arg, int b) {
    echo* x = static_cast<echo*>(arg);
    if (x->nin < kMax) x->in[x->nin++] = static_cast<uint8_t>(b);
}
void out_ready(void* arg) { static_cast<echo*>(arg)->ready++; }

int wait_for_input() {
    // Until 500 ms pass without a new byte (after the first).
    int last = -1;
    for (int quiet = 0, t = 0; t < 3000 && quiet < 50; t++) {
        kpause("umidiin", false, 1, nullptr);
        quiet = e.nin == last && e.nin > 0 ? quiet + 1 : 0;
        last = e.nin;
    }
    return e.nin;
}

// One message (or system-exclusive chunk) of the stream at *pos through the
// senders; its length, or 0 when the stream is spent.
int send_next(midi_double_entry* m, int* pos, int n, int* err) {
    const uint8_t* s = e.in;
    int p = *pos;
    if (p >= n) return 0;
    uint8_t b[3];
    int len = 0;
    mutex_enter(e.lock);
    const uint8_t st = s[p];
    if (st >= 0xF8) {
        *err = m->hw->output(m->hdl, st);
        len = 1;
    } else if (st == 0xF0 || st < 0x80) {
        // System exclusive, in chunks of three until the end byte.
        while (len < 3 && p + len < n) {
            b[len] = s[p + len];
            len++;
            if (b[len - 1] == 0xF7) break;
        }
        *err = m->ext->sysex(m->hdl, b, len);
    } else if (st >= 0xF0) {
        len = st == 0xF2 ? 3 : (st == 0xF1 || st == 0xF3) ? 2 : 1;
        for (int i = 0; i < len && p + i < n; i++) b[i] = s[p + i];
        *err = m->ext->common(m->hdl, st, b, len);
    } else {
        len = (st & 0xF0) == 0xC0 || (st & 0xF0) == 0xD0 ? 2 : 3;
        for (int i = 0; i < len && p + i < n; i++) b[i] = s[p + i];
        *err = m->ext->channel(m->hdl, st & 0xF0, st & 0x0F, b, len);
    }
    mutex_exit(e.lock);
    *pos = p + len;
    return len;
}

// The first MIDI device the stand-in holds for a driver instance.
midi_double_entry* first_of(const char* xname) {
    for (int i = 0; midi_double_entry* m = midi_double_get(i); i++)
        if (strcmp(m->parent_name, xname) == 0) return m;
    return nullptr;
}

// Opens the first MIDI device of `xname`, echoes what arrives, prints it.
void echo_through(const char* xname, int compress) {
    midi_double_entry* m = first_of(xname);
    KT_ASSERT_TRUE(m != nullptr);
    KT_ASSERT_TRUE(m->ext != nullptr);
    char label[32];
    snprintf(label, sizeof label, "<0 >0 on %s", xname);
    KT_EXPECT_STREQ(m->info.name, label);
    KT_EXPECT_EQ(m->info.props, MIDI_PROP_OUT_INTR | MIDI_PROP_CAN_INPUT);
    KT_EXPECT_EQ(m->ext->compress, compress);
    kmutex_t* intr = nullptr;
    e.lock = nullptr;
    e.nin = e.ready = 0;
    m->hw->get_locks(m->hdl, &intr, &e.lock);
    KT_ASSERT_TRUE(e.lock != nullptr);

    mutex_enter(e.lock);
    int err = m->hw->open(m->hdl, FREAD | FWRITE, in_byte, out_ready, &e);
    // A second open of the same device is refused.
    const int again = m->hw->open(m->hdl, FREAD | FWRITE, in_byte, out_ready, &e);
    mutex_exit(e.lock);
    KT_ASSERT_EQ(err, 0);
    KT_EXPECT_EQ(again, EBUSY);

    const int n = wait_for_input();
    KT_ASSERT_GT(n, 0);
    for (int i = 0; i < n; i += 32) {
        printf("# %s in:", xname);
        for (int j = i; j < n && j < i + 32; j++) printf(" %02x", e.in[j]);
        printf("\n");
    }
    int pos = 0, sent = 0, failed = 0;
    for (;;) {
        const int before = e.ready;
        err = 0;
        if (send_next(m, &pos, n, &err) == 0) break;
        if (err != 0) failed++;
        sent++;
        // The next message once the jack is asked for more.
        for (int t = 0; t < 200 && e.ready == before; t++) kpause("umidiout", false, 1, nullptr);
    }
    KT_EXPECT_EQ(failed, 0);
    KT_EXPECT_GT(sent, 0);
    mutex_enter(e.lock);
    m->hw->close(m->hdl);  // waits until the jack's packets are out
    mutex_exit(e.lock);
    printf("# %s sent %d messages\n", xname, sent);
}

}  // namespace

// umidi0 class compliant; with "umidi_garbled", umidi1 the garbled
// layout of its quirk row.
KTEST_AT(umidi, input_echoed_through_the_senders, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("umidi")) return;
    running_clock clock;
    dcache_on dc;
    // Autoconfiguration as start-up runs it; the bus finishes attaching
    // once interrupts run and holds the configuration until its first
    // exploration is done.
    disk_board::start_disk_stack();
    for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("usbwait", false, 1, nullptr);
    echo_through("umidi0", 0);
    if (ktest_boot_word("umidi_garbled")) echo_through("umidi1", 1);
}
