// libFuzzer target: settings records, mixer records and requests, writes,
// reads, maps and block interrupts against one audio unit over the
// converting test driver (dev/tests/audio_paths_hw.h), opened for play and
// record.  Nothing may hang, fault or break the rings: after every step
// each stream's pointers stay inside its buffer and its count within its
// size.
//
// Input: records of an opcode byte and its operands:
//   0 settings: 136 bytes of a settings record, applied as given;
//   1 settings: a 1-byte field index and a 4-byte value over an
//     unspecified record (a focused change);
//   2 write n (byte) bytes; 3 read n bytes (both non-blocking);
//   4 n (byte & 7) play interrupts; 5 n record interrupts;
//   6 mixer write: 20 bytes; 7 mixer read: 20 bytes; 8 device query:
//     4-byte index;
//   9 request: a byte choosing flush, positions, counts, duplex, props;
//   10 map: 8-byte offset; 11 poll; 12 soft interrupts.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dev/tests/audio_paths_hw.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"
#include "sys/conf.h"
#include "sys/file.h"
#include "sys/poll.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"

// Decodes the input into steps against a play-and-record audio unit that is built and torn down
// for each input. Data transfers, maps and polls go to the audio node d, while settings, mixer
// calls and other requests go to the control node ctl, so both paths meet in the same softc.
// Results of the driver calls are dropped, because a refused request is a normal outcome; a run
// fails only through abort, a fault or a hang. check_unit looks at the rings after each step,
// which ties a broken ring to the step that broke it.
extern const struct cdevsw audio_cdevsw;

namespace {

// Taking is all or nothing: when fewer than k bytes are left, p and n stay as they were and out is
// untouched. A step cut short therefore leaves its remaining bytes to be read as opcodes, and the
// loop still ends because each round uses up at least the opcode byte.
struct reader {
    const uint8_t* p;
    size_t n;
    bool take(void* out, size_t k) {
        if (n < k) return false;
        memcpy(out, p, k);
        p += k;
        n -= k;
        return true;
    }
};

// A stream with no buffer yet passes. Both pointers must be strictly below end, so one that
// reaches end has to wrap to start at once, while used may equal the size: with equal pointers, 0
// means empty and size means full.
void check_stream(const struct audio_stream* s, const char* what) {
    if (s == nullptr || s->start == nullptr) return;
    const long size = s->end - s->start;
    const bool ok = s->end > s->start && size_t(size) <= s->bufsize && s->inp >= s->start && s->inp < s->end &&
                    s->outp >= s->start && s->outp < s->end && s->used >= 0 && s->used <= size;
    if (!ok) {
        fprintf(stderr, "%s unsound: size %ld in %ld out %ld used %d\n", what, size, long(s->inp - s->start),
                long(s->outp - s->start), s->used);
        abort();
    }
}

void check_unit(struct audio_softc* sc) {
    if (!sc->play_ring.mmapped) check_stream(&sc->play_ring.s, "play ring");
    check_stream(&sc->rec_ring.s, "record ring");
    for (int i = 0; i < sc->play_nfilters; i++) check_stream(&sc->play_streams[i], "play stream");
    for (int i = 0; i < sc->rec_nfilters; i++) check_stream(&sc->rec_streams[i], "record stream");
}

// IO_NDELAY matters because nothing else runs to make room or supply data while this call would
// sleep. The buffer is the harness's own memory, hence the system-space setup.
int xfer(dev_t d, bool write, uint8_t* buf, size_t n) {
    struct iovec iov = {buf, n};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = n;
    uio.uio_rw = write ? UIO_WRITE : UIO_READ;
    uio_setup_sysspace(&uio);
    return write ? audiowrite(d, &uio, IO_NDELAY) : audioread(d, &uio, IO_NDELAY);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::reset_machine_state();
    host::softints_enable(true);
    prop_test_init();
    config_init();
    // These registrations are undone in reverse order at the end, so the next input can make them
    // again. A failure here is a harness problem, not a result of the input.
    if (config_cfdriver_attach(&taud_cd) != 0 || config_cfattach_attach("ptaud", &taud_ca) != 0 ||
        config_cfdata_attach(audio_rows, 0) != 0)
        abort();
    // The row is not local to this function, so its state is put back to not found before the
    // parent attaches again.
    taud_row.cf_fstate = CFSTATE_NOTFOUND;
    device_t parent = config_attach_pseudo(&taud_row);
    {
        // The driver is handed a pointer to hw, so the child is detached inside this block, before
        // hw is destroyed.
        phw hw;
        // Two unlike formats, 16-bit stereo over a range of rates and 8-bit mono at 8000 only,
        // give the settings steps different hardware formats to convert to.
        hw.add_format(AUMODE_PLAY | AUMODE_RECORD, AUDIO_ENCODING_SLINEAR_LE, 16, 2, 4000, 48000);
        hw.add_format(AUMODE_PLAY | AUMODE_RECORD, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 8000, 8000);
        const int outputs = hw.add_dev("outputs", AUDIO_MIXER_CLASS, -1);
        hw.add_value("master", outputs, 2);
        const int rec = hw.add_dev("record", AUDIO_MIXER_CLASS, -1);
        hw.add_value("volume", rec, 2);
        device_t child = audio_attach_mi(&paths_hw_if, &hw, parent);
        auto* sc = static_cast<struct audio_softc*>(device_private(child));
        const dev_t d = devsw_dev(uint32_t(cdevsw_lookup_major(&audio_cdevsw)), uint32_t(AUDIO_DEVICE | device_unit(child)));
        const dev_t ctl = devsw_dev(uint32_t(cdevsw_lookup_major(&audio_cdevsw)), uint32_t(AUDIOCTL_DEVICE | device_unit(child)));
        (void)audioopen(d, FREAD | FWRITE, 0, nullptr);
        reader in{data, size};
        // Must hold the largest transfer: n is at most 255 and twice that is moved, so 510 bytes.
        static uint8_t buf[512];
        uint8_t op;
        while (in.take(&op, 1)) {
            switch (op % 13) {
                case 0: {
                    struct audio_settings ai;
                    if (!in.take(&ai, sizeof(ai))) break;
                    (void)audioioctl(ctl, AUDIO_REQ_SET_SETTINGS, &ai, 0, nullptr);
                    break;
                }
                case 1: {
                    uint8_t field;
                    uint32_t value;
                    if (!in.take(&field, 1) || !in.take(&value, 4)) break;
                    struct audio_settings ai;
                    memset(&ai, 0xff, sizeof(ai));
                    // The record is seen as 34 words of 4 bytes, 136 in all, so the highest offset
                    // is 33 * 4 = 132 and the copy stays inside. Field byte 40 selects word 6, at
                    // offset 24.
                    memcpy(reinterpret_cast<uint8_t*>(&ai) + (field % 34) * 4, &value, 4);
                    (void)audioioctl(ctl, AUDIO_REQ_SET_SETTINGS, &ai, 0, nullptr);
                    break;
                }
                case 2:
                case 3: {
                    uint8_t n;
                    if (!in.take(&n, 1)) break;
                    for (size_t i = 0; i < n; i++) buf[i] = uint8_t(i * 37);
                    (void)xfer(d, op % 13 == 2, buf, size_t(n) * 2);
                    break;
                }
                case 4:
                case 5: {
                    uint8_t n;
                    if (!in.take(&n, 1)) break;
                    // At most seven interrupts per step, ending early when the driver has no block
                    // running and the call returns false.
                    for (int i = 0; i < (n & 7); i++)
                        if (!(op % 13 == 4 ? hw.play_block() : hw.rec_block(uint8_t(i)))) break;
                    break;
                }
                case 6:
                case 7: {
                    struct mixer_control mc;
                    if (!in.take(&mc, sizeof(mc))) break;
                    (void)audioioctl(ctl, op % 13 == 6 ? MIXER_REQ_WRITE : MIXER_REQ_READ, &mc, 0, nullptr);
                    break;
                }
                case 8: {
                    struct mixer_device_info mi = {};
                    if (!in.take(&mi.index, 4)) break;
                    (void)audioioctl(ctl, MIXER_REQ_DEVINFO, &mi, 0, nullptr);
                    break;
                }
                case 9: {
                    uint8_t which;
                    if (!in.take(&which, 1)) break;
                    // The entry is which % 14 and the fill byte is which & 1. As 14 is even, an
                    // entry's position fixes its fill: AUDIO_REQ_SET_DUPLEX at position 7 gets
                    // bytes of 1, so v is 0x01010101. Adding a single entry changes that pairing.
                    static const unsigned long reqs[] = {
                        AUDIO_REQ_FLUSH,        AUDIO_REQ_PLAY_POSITION, AUDIO_REQ_REC_POSITION, AUDIO_REQ_PLAY_DROPS,
                        AUDIO_REQ_REC_DROPS,    AUDIO_REQ_PLAY_WAITING,  AUDIO_REQ_GET_DUPLEX,   AUDIO_REQ_SET_DUPLEX,
                        AUDIO_REQ_PROPS,        AUDIO_REQ_GET_SETTINGS,  AUDIO_REQ_GET_BUFFERS,  FIONREAD,
                        AUDIO_REQ_DEVICE_NAME,  AUDIO_REQ_ENCODING};
                    // Large enough for whichever argument the chosen request reads or writes.
                    union {
                        struct audio_settings ai;
                        struct audio_position pos;
                        struct audio_device_name name;
                        struct audio_encoding_desc enc;
                        int32_t v;
                    } arg;
                    memset(&arg, which & 1, sizeof(arg));
                    (void)audioioctl(ctl, reqs[which % (sizeof(reqs) / sizeof(reqs[0]))], &arg, 0, nullptr);
                    break;
                }
                case 10: {
                    int64_t off;
                    if (!in.take(&off, 8)) break;
                    (void)audiommap(d, off, 1);
                    break;
                }
                case 11: (void)audiopoll(d, POLLIN | POLLOUT | POLLRDNORM, curlwp); break;
                case 12: host::softints_run(); break;
            }
            check_unit(sc);
        }
        host::softints_run();
        // Paused, close does not wait for the hardware to play out.
        struct audio_settings pause;
        // Bytes of 0xff mean unspecified, so only the play pause changes.
        memset(&pause, 0xff, sizeof(pause));
        pause.play.pause = 1;
        (void)audioioctl(ctl, AUDIO_REQ_SET_SETTINGS, &pause, 0, nullptr);
        (void)audioclose(d, FREAD | FWRITE, 0, nullptr);
        (void)config_detach(child, CFDETACH_FORCE);
    }
    (void)config_detach(parent, CFDETACH_FORCE);
    (void)config_cfdata_detach(audio_rows);
    (void)config_cfattach_detach("ptaud", &taud_ca);
    (void)config_cfdriver_detach(&taud_cd);
    return 0;
}
