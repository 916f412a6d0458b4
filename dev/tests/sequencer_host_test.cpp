// The sequencer over the MIDI device and a fake polled MIDI port, in
// virtual time (uptime follows the host clock's ticks): records into
// port messages, timer records and the requests' arithmetic, exclusive
// streams, malformed records, input stamping and the queue limits.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/midivar.h"
#include "dev/sequencervar.h"
#include "host_kernel.h"
#include "host_kthread.h"
#include "host_threads.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vfs/tests/spec_env_host.h"

// Uptime is the tick count: the sequencer's times and its callouts agree.
extern "C" void __wrap_microuptime(struct timeval* tv) {
    // Stands in for microuptime through the linker's wrapping. It starts at one second, so uptime
    // is never zero even at tick 0; with 10 ms ticks, tick 50 reads as 1.5 seconds. The 64-bit
    // cast keeps a large tick count from overflowing.
    const int64_t us = 1000000 + static_cast<int64_t>(hardclock_ticks) * (1000000 / hz);
    tv->tv_sec = us / 1000000;
    tv->tv_usec = static_cast<long>(us % 1000000);
}

namespace {

using Bytes = std::vector<uint8_t>;

// One fake port: everything the driver outputs is appended to sent, and in with arg is the
// driver's input callback, which is null until the port is first opened.
struct Port {
    kmutex_t lock;
    int props = MIDI_PROP_CAN_INPUT;
    void (*in)(void*, int) = nullptr;
    void* arg = nullptr;
    Bytes sent;
};

int p_open(void* h, int, void (*in)(void*, int), void (*)(void*), void* arg) {
    auto* p = static_cast<Port*>(h);
    // Kept so that receive() can hand bytes to the driver as an interrupt handler would.
    p->in = in;
    p->arg = arg;
    return 0;
}
void p_close(void*) {}
int p_output(void* h, int b) {
    static_cast<Port*>(h)->sent.push_back(static_cast<uint8_t>(b));
    return EINPROGRESS;
}
void p_getinfo(void* h, struct midi_hw_info* mi) {
    // At 35 characters this is longer than the name that a port info request returns, which lets
    // the last test check the cut to 30.
    mi->name = "a fake port with a rather long name";
    // Read from the port each time, so a test can take away the input property before it opens the
    // sequencer.
    mi->props = static_cast<Port*>(h)->props;
}
void p_get_locks(void* h, struct kmutex** intr, struct kmutex** thread) {
    *intr = &static_cast<Port*>(h)->lock;
    *thread = nullptr;
}
const struct midi_hw_if port_hw = {p_open, p_close, p_output, p_getinfo, nullptr, p_get_locks};

// The port's byte stream as whole messages, running status expanded and
// real-time bytes (the device's Active Sensing) left out.
std::vector<Bytes> messages(const Bytes& all) {
    // Real-time bytes may fall inside another message, so they are taken out first and the
    // decoding below never meets them. A test that expects one has to look at Port::sent itself.
    Bytes in;
    for (uint8_t b : all)
        if (b < 0xf8) in.push_back(b);
    std::vector<Bytes> out;
    uint8_t status = 0;
    for (size_t i = 0; i < in.size();) {
        if (in[i] == 0xf0) {
            size_t j = i;
            while (j < in.size() && in[j] != 0xf7) j++;
            // An exclusive message without its 0xf7 runs to the end of the input; the min keeps
            // the range inside it, and i then passes the end and stops the loop.
            out.emplace_back(in.begin() + i, in.begin() + std::min(j + 1, in.size()));
            i = j + 1;
            continue;
        }
        // Without a new status byte the last one still holds: 90 3c 64 3e 64 comes out as 90 3c 64
        // and 90 3e 64.
        if (in[i] & 0x80) status = in[i++];
        // Program change (0xc0) and channel pressure (0xd0) share their top three bits and carry
        // one data byte, the other channel messages two: 0xd2 masks to 0xc0, but 0xe2 to 0xe0.
        const size_t n = (status & 0xe0) == 0xc0 ? 1 : 2;
        Bytes m{status};
        for (size_t k = 0; k < n && i < in.size(); k++) m.push_back(in[i++]);
        out.push_back(m);
    }
    return out;
}

// Bytes not given stay zero. The list must not be longer than the eight bytes of a record.
union seq_event_rec rec(std::initializer_list<uint8_t> b) {
    union seq_event_rec e {};
    size_t i = 0;
    for (uint8_t x : b) e.arr[i++] = x;
    return e;
}
union seq_event_rec timer(uint8_t sub, uint32_t param) {
    // The parameter goes into bytes 4 to 7, low byte first: 0x12345678 is stored as 78 56 34 12.
    return rec({0x81, sub, 0, 0, static_cast<uint8_t>(param), static_cast<uint8_t>(param >> 8),
                static_cast<uint8_t>(param >> 16), static_cast<uint8_t>(param >> 24)});
}
// Byte 1 is the port, always 0 here, and the velocity is fixed at 100.
union seq_event_rec note_on(uint8_t note, uint8_t chan = 0) { return rec({0x93, 0, 0x90, chan, note, 100}); }

Bytes bytes_of(const std::vector<union seq_event_rec>& evs) {
    Bytes b;
    for (const auto& e : evs) b.insert(b.end(), e.arr, e.arr + 8);
    return b;
}

// Each test gets two fake ports attached as midi0 and midi1, and drives the sequencer through its
// device switch entries. The driver's global device table and the console are replaced in SetUp
// and put back in TearDown, so the two must stay in step.
class Sequencer : public ::testing::Test {
public:
    static constexpr int kPorts = 2;
    struct device parent {};
    struct device devs[kPorts] {};
    struct midi_device* md[kPorts] = {};
    Port ports[kPorts];
    device_t table[kPorts] = {};
    device_t* saved_devs = nullptr;
    int saved_ndevs = 0;
    struct ::consdev* saved_cn = nullptr;
    bool opened = false;

    void SetUp() override {
        vfs_test::spec_env_up();
        static bool attached;
        // The sequencer is attached once for the whole program, while SetUp runs for each test.
        if (!attached) sequencerattach(1);
        attached = true;
        // With soft interrupts held back, input is processed at a known point: when receive() runs
        // them.
        host::softints_enable(false);
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        saved_devs = midi_cd.cd_devs;
        saved_ndevs = midi_cd.cd_ndevs;
        saved_cn = cn_tab;
        // The console is captured so that the attach messages do not mix with the test output;
        // they are discarded at the end of SetUp.
        cn_tab = &host::capture_cons;
        snprintf(parent.dv_xname, sizeof parent.dv_xname, "fakemidi0");
        for (int i = 0; i < kPorts; i++) {
            mutex_init(&ports[i].lock, MUTEX_DEFAULT, SPL_VM);
            snprintf(devs[i].dv_xname, sizeof devs[i].dv_xname, "midi%d", i);
            devs[i].dv_parent = &parent;
            md[i] = new midi_device{};
            devs[i].dv_private = md[i];
            table[i] = &devs[i];
            md[i]->dev = &devs[i];
            md[i]->hw_if = &port_hw;
            md[i]->hw_hdl = &ports[i];
        }
        // The table is installed only when each entry is complete, and before the ports are
        // attached.
        midi_cd.cd_devs = table;
        midi_cd.cd_ndevs = kPorts;
        for (auto* m : md) midi_attach(m);
        (void)host::console_take();
    }
    void TearDown() override {
        // The sequencer holds the ports open, so it is closed before they are detached. Tests may
        // therefore simply end with the device open.
        if (opened) {
            EXPECT_EQ(close(), 0);
        }
        for (int i = 0; i < kPorts; i++) {
            // Detach comes before delete, as the driver still uses the midi_device until then.
            EXPECT_EQ(mididetach(&devs[i], 0), 0);
            delete md[i];
        }
        midi_cd.cd_devs = saved_devs;
        midi_cd.cd_ndevs = saved_ndevs;
        cn_tab = saved_cn;
    }

    dev_t node() { return devsw_dev(58, 0); }
    int open(int flags = FREAD | FWRITE) {
        const int e = sequencer_cdevsw.d_open(node(), flags, 0, curlwp);
        opened = e == 0;
        // Drops the reset messages, so a test sees only what it caused itself. The test of the
        // reset calls d_open directly for this reason.
        for (Port& p : ports) p.sent.clear();  // the reset at open
        return e;
    }
    int close() {
        // Cleared before the call, so a close that fails is not tried again by TearDown.
        opened = false;
        return sequencer_cdevsw.d_close(node(), FREAD | FWRITE, 0, curlwp);
    }
    int write(const Bytes& b, int ioflag = 0, size_t* done = nullptr) {
        // The iovec needs a writable base, which a const argument cannot give.
        Bytes copy = b;
        struct iovec iov = {copy.data(), copy.size()};
        struct uio uio {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = copy.size();
        uio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&uio);
        const int e = sequencer_cdevsw.d_write(node(), &uio, ioflag);
        // Set on failure too, so a test can see how much was taken before an error.
        if (done) *done = copy.size() - uio.uio_resid;
        return e;
    }
    int write(const std::vector<union seq_event_rec>& evs, int ioflag = 0) { return write(bytes_of(evs), ioflag); }
    // Does not wait by default: an empty input queue gives EWOULDBLOCK instead of a test that
    // hangs. *got is cut to the bytes really delivered.
    int read(size_t n, Bytes* got, int ioflag = IO_NDELAY) {
        Bytes buf(n);
        struct iovec iov = {buf.data(), n};
        struct uio uio {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = n;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        const int e = sequencer_cdevsw.d_read(node(), &uio, ioflag);
        buf.resize(n - uio.uio_resid);
        *got = buf;
        return e;
    }
    int ioctl(unsigned long cmd, void* arg, int flags = FREAD | FWRITE) {
        return sequencer_cdevsw.d_ioctl(node(), cmd, arg, flags, curlwp);
    }
    int ioctl_int(unsigned long cmd, int v, int* out = nullptr) {
        // Requests pass their integer both ways, so v holds the answer afterwards, such as a value
        // brought into range.
        const int e = ioctl(cmd, &v);
        if (out) *out = v;
        return e;
    }
    void receive(int port, const Bytes& b) {
        // The callback runs under the port's own lock, as it would from an interrupt handler. The
        // soft interrupts run only after the lock is released.
        mutex_enter(&ports[port].lock);
        for (uint8_t x : b) ports[port].in(ports[port].arg, x);
        mutex_exit(&ports[port].lock);
        host::softints_run();
    }
    std::vector<Bytes> sent(int port = 0) { return messages(ports[port].sent); }
};

TEST_F(Sequencer, OpenResetsEveryChannelOfEveryPort) {
    ASSERT_EQ(sequencer_cdevsw.d_open(node(), FWRITE, 0, curlwp), 0);
    opened = true;
    for (int p = 0; p < kPorts; p++) {
        std::vector<Bytes> want;
        for (uint8_t ch = 0; ch < 16; ch++) {
            // For each of the 16 channels: all notes off (123), reset all controllers (121), then
            // the pitch bend centred, 0x40 << 7 being 0x2000. That makes 48 messages a port.
            want.push_back({static_cast<uint8_t>(0xb0 | ch), 123, 0});
            want.push_back({static_cast<uint8_t>(0xb0 | ch), 121, 0});
            want.push_back({static_cast<uint8_t>(0xe0 | ch), 0x00, 0x40});
        }
        EXPECT_EQ(sent(p), want) << p;
    }
    int n = 0;
    EXPECT_EQ(ioctl_int(SEQUENCER_NRMIDIS, 0, &n), 0);
    EXPECT_EQ(n, kPorts);
    // The device takes one opener at a time, and the refused open leaves the first one in place.
    EXPECT_EQ(sequencer_cdevsw.d_open(node(), FWRITE, 0, curlwp), EBUSY);
}

TEST_F(Sequencer, ReadOnlyOpenKeepsOnlyPortsThatReceive) {
    // Has to precede the open, which decides which ports to keep.
    ports[1].props = 0;
    ASSERT_EQ(open(FREAD), 0);
    int n = 0;
    EXPECT_EQ(ioctl_int(SEQUENCER_NRMIDIS, 0, &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(ports[0].sent.empty()) << "no reset without write access";
    union seq_event_rec ev = note_on(60);
    // The helper passes FREAD | FWRITE with the call, so the refusal follows from how the device
    // was opened, not from these flags.
    EXPECT_EQ(ioctl(SEQUENCER_OUTOFBAND, &ev), EBADF);
}

TEST_F(Sequencer, RecordsBecomePortMessages) {
    ASSERT_EQ(open(), 0);
    // Values of 16 bits sit in bytes 6 and 7, low byte first. The controller value 0x0164 is sent
    // as 0x64, and a bend of 0x2000 is split into 7-bit halves, 0x00 and then 0x40.
    const std::vector<union seq_event_rec> evs = {
        rec({0x93, 0, 0x90, 3, 60, 0xff}),                 // velocity masked
        rec({0x93, 0, 0xa0, 3, 60, 20}),
        rec({0x93, 1, 0x80, 15, 61, 64}),                  // port 1
        rec({0x92, 0, 0xc0, 2, 5}),
        rec({0x92, 0, 0xd0, 2, 9}),
        rec({0x92, 0, 0xb0, 2, 7, 0, 0x64, 0x01}),        // value's low byte & 0x7f
        rec({0x92, 0, 0xb0, 2, 0x80, 0, 1, 0}),           // controller out of range: nothing
        rec({0x92, 0, 0xe0, 2, 0, 0, 0x00, 0x20}),        // 0x2000: centre
        rec({0x05, 0xf8, 0}),                              // put byte
    };
    ASSERT_EQ(write(evs), 0);
    const std::vector<Bytes> want0 = {{0x93, 60, 0x7f}, {0xa3, 60, 20}, {0xc2, 5},      {0xd2, 9},
                                      {0xb2, 7, 0x64},  {0xe2, 0, 0x40}};
    std::vector<Bytes> got0;
    for (const Bytes& m : sent(0))
        if (m[0] != 0xf8) got0.push_back(m);
    EXPECT_EQ(got0, want0);
    // sent() leaves out real-time bytes, so the put byte is looked for in the raw output.
    EXPECT_EQ(ports[0].sent.back(), 0xf8);
    // Note off 0x80 with channel 15 makes the status 0x8f.
    EXPECT_EQ(sent(1), (std::vector<Bytes>{{0x8f, 61, 64}}));
}

TEST_F(Sequencer, TwelveBytesQueueOneRecord) {
    ASSERT_EQ(open(), 0);
    Bytes b = bytes_of({note_on(60)});
    b.insert(b.end(), {0x93, 0, 0x90, 0});
    size_t done = 0;
    ASSERT_EQ(write(b, 0, &done), 0);
    // The four bytes left over do not make a record; they are not consumed, and the write still
    // succeeds.
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x90, 60, 100}}));
}

TEST_F(Sequencer, MalformedRecordsAreRefused) {
    ASSERT_EQ(open(), 0);
    // A port, channel or note out of range gives ENXIO. A message that does not belong to its
    // record type, an unknown record or timer code, or a program number above 127 gives EINVAL.
    struct Case {
        union seq_event_rec ev;
        int error;
    } cases[] = {
        {rec({0x93, 2, 0x90, 0, 60, 1}), ENXIO},  // no port 2
        {rec({0x93, 0, 0x90, 16, 60, 1}), ENXIO},
        {rec({0x93, 0, 0x90, 0, 0x80, 1}), ENXIO},
        {rec({0x93, 0, 0xb0, 0, 60, 1}), EINVAL},
        {rec({0x92, 0, 0xc0, 16, 1}), ENXIO},
        {rec({0x92, 0, 0xc0, 0, 0x80}), EINVAL},
        {rec({0x92, 0, 0x90, 0, 1}), EINVAL},
        {rec({0x05, 0x90, 7}), ENXIO},
        {rec({0x77}), EINVAL},
        {timer(7, 0), EINVAL},
    };
    for (const Case& c : cases) {
        union seq_event_rec ev = c.ev;
        // An out-of-band record is handled within the call, so its error comes straight back. A
        // write has no such answer: below, two bad records vanish from the queue while the write
        // returns 0.
        EXPECT_EQ(ioctl(SEQUENCER_OUTOFBAND, &ev), c.error) << std::hex << int(c.ev.arr[0]);
    }
    EXPECT_TRUE(ports[0].sent.empty());
    // Queued, the same records are dropped and the rest still plays.
    ASSERT_EQ(write({cases[1].ev, cases[8].ev, note_on(62)}), 0);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x90, 62, 100}}));
}

TEST_F(Sequencer, ExclusiveStreams) {
    ASSERT_EQ(open(), 0);
    // Builds an eight-byte header, with the port in bytes 2 and 3 and the count in bytes 4 to 7,
    // both low byte first, followed by the data.
    auto stream = [](uint16_t port, uint32_t count, const Bytes& data, uint8_t b1 = 0x05) {
        Bytes b = {0xfd, b1, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(count),
                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    struct Case {
        Bytes write;
        int error;
        Bytes port0;
    } cases[] = {
        {stream(0, 5, {0xf0, 1, 2, 3, 0xf7}), 0, {0xf0, 1, 2, 3, 0xf7}},
        // Ends at the first status byte; the rest of the write is dropped.
        {stream(0, 9, {0xf0, 1, 2, 0x90, 3, 4, 5, 6, 7}), 0, {0xf0, 1, 2, 0xf7}},
        // The count is cut to the bytes written.
        {stream(0, 1000, {0xf0, 9}), 0, {0xf0, 9, 0xf7}},
        {stream(0, 0, {0xf0}), EINVAL, {}},
        {stream(0, 3, {0x41, 1, 2}), EINVAL, {}},
        {stream(0, 3, {0xf0, 1, 2}, 0x06), EINVAL, {}},
        {stream(2, 3, {0xf0, 1, 2}), ENXIO, {}},
    };
    for (const Case& c : cases) {
        ports[0].sent.clear();
        size_t done = 0;
        EXPECT_EQ(write(c.write, 0, &done), c.error);
        EXPECT_EQ(ports[0].sent, c.port0);
        if (c.error == 0) {
            // A stream is consumed whole even when it ends early: all 17 bytes of the second case
            // count as written, though only four are sent.
            EXPECT_EQ(done, c.write.size());
        }
    }
    // Longer than one 128-byte block.
    Bytes data = {0xf0};
    // With 0xf0 and 0xf7 this makes 302 bytes, so two full blocks and a part of 46. The mask keeps
    // the data below 0x80, as a status byte would end the message.
    for (int i = 0; i < 300; i++) data.push_back(static_cast<uint8_t>(i & 0x7f));
    data.push_back(0xf7);
    ports[0].sent.clear();
    ASSERT_EQ(write(stream(0, static_cast<uint32_t>(data.size()), data)), 0);
    EXPECT_EQ(ports[0].sent, data);
}

TEST_F(Sequencer, ExclusiveRecordsSpanMessages) {
    ASSERT_EQ(open(), 0);
    // The second record closes the first's message; a record ended by 0xFF
    // leaves its message to the next one's 0xF0, which the port ends first.
    ASSERT_EQ(write({rec({0x94, 0, 1, 2, 3, 4, 5, 6}), rec({0x94, 0, 7, 8, 0xf7, 0xff, 0, 0}),
                     rec({0x94, 0, 9, 0xff}), rec({0x94, 0, 10, 0xf7, 0xff})}),
              0);
    // A record carries up to six data bytes. The first has neither 0xf7 nor 0xff, so its message
    // stays open and the second goes on without a new 0xf0. The 0xff that ends a record is not
    // sent itself.
    EXPECT_EQ(ports[0].sent, (Bytes{0xf0, 1, 2, 3, 4, 5, 6, 7, 8, 0xf7, 0xf0, 9, 0xf7, 0xf0, 10, 0xf7}));
}

// A record behind a wait never plays before its tick and at most one
// clock tick after it.
TEST_F(Sequencer, TimerRecordsPlaceNotesInVirtualTicks) {
    ASSERT_EQ(open(), 0);
    // Defaults: 60 beats a minute, 100 ticks a beat: one tick is 10 ms,
    // one host clock tick.
    ASSERT_EQ(write({note_on(60), timer(TMR_WAIT_REL, 50), note_on(62), timer(TMR_WAIT_ABS, 120), note_on(64)}), 0);
    // The write returns at once with only the first note played; what follows the wait stays
    // queued.
    EXPECT_EQ(sent().size(), 1u);
    host::clock_advance(49);
    EXPECT_EQ(sent().size(), 1u);
    int now = 0;
    EXPECT_EQ(ioctl_int(SEQUENCER_GETTIME, 0, &now), 0);
    EXPECT_EQ(now, 49);
    // Now at tick 51: the note was due at 50, and a callout may come one tick late.
    host::clock_advance(2);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1], (Bytes{0x90, 62, 100}));
    host::clock_advance(68);  // tick 119
    EXPECT_EQ(sent().size(), 2u);
    host::clock_advance(2);
    EXPECT_EQ(sent().size(), 3u);
    // At tick 121: tempo 120 halves the tick; the relative wait counts from
    // the tick the stream was at (120), so 40 half ticks end at 140.5.
    ASSERT_EQ(write({timer(TMR_TEMPO, 120), timer(TMR_WAIT_REL, 40), note_on(65)}), 0);
    // The wait ends at sequencer tick 160, that is 120 + 40, and the timer stands at 121. The 39
    // ticks left last 5 ms each, or 19.5 host ticks, so 19 are too few and the 2 more below are
    // enough.
    host::clock_advance(19);
    EXPECT_EQ(sent().size(), 3u);
    host::clock_advance(2);
    EXPECT_EQ(sent().size(), 4u);
}

TEST_F(Sequencer, StoppedTimerHoldsTimeAndContinueResumes) {
    ASSERT_EQ(open(), 0);
    host::clock_advance(10);
    ASSERT_EQ(ioctl(SEQUENCER_TMR_STOP, nullptr), 0);
    // These 30 ticks pass while the timer is stopped and must not count, then or after the timer
    // continues: 10 + 5 makes 15, not 45.
    host::clock_advance(30);
    int now = 0;
    EXPECT_EQ(ioctl_int(SEQUENCER_GETTIME, 0, &now), 0);
    EXPECT_EQ(now, 10);
    ASSERT_EQ(ioctl(SEQUENCER_TMR_CONTINUE, nullptr), 0);
    host::clock_advance(5);
    EXPECT_EQ(ioctl_int(SEQUENCER_GETTIME, 0, &now), 0);
    EXPECT_EQ(now, 15);
    // Unlike continue, start sets the time back to zero.
    ASSERT_EQ(ioctl(SEQUENCER_TMR_START, nullptr), 0);
    EXPECT_EQ(ioctl_int(SEQUENCER_GETTIME, 0, &now), 0);
    EXPECT_EQ(now, 0);
}

TEST_F(Sequencer, RequestArithmetic) {
    ASSERT_EQ(open(), 0);
    int v = 0;
    EXPECT_EQ(ioctl_int(SEQUENCER_CTRLRATE, 0, &v), 0);
    EXPECT_EQ(v, 100);
    // The tempo is kept within 8 to 360 and the timebase within 1 to 10000. The control rate is
    // their product over 60, rounded: 8 * 100 gives (800 + 30) / 60 = 13. Rows build on one
    // another, so each group ends by restoring 60 or 100 for the rows after it.
    struct Case {
        unsigned long cmd;
        int arg, result;
        int ctrlrate;  // afterwards, -1: not checked
    } cases[] = {
        {SEQUENCER_TMR_TEMPO, 500, 360, (360 * 100 + 30) / 60},
        {SEQUENCER_TMR_TEMPO, 3, 8, (8 * 100 + 30) / 60},
        {SEQUENCER_TMR_TEMPO, -5, 8, -1},
        {SEQUENCER_TMR_TEMPO, 60, 60, 100},
        {SEQUENCER_TMR_TIMEBASE, 0, 1, 1},
        {SEQUENCER_TMR_TIMEBASE, 20000, 10000, (60 * 10000 + 30) / 60},
        {SEQUENCER_TMR_TIMEBASE, -3, 1, -1},
        {SEQUENCER_TMR_TIMEBASE, 100, 100, 100},
        {SEQUENCER_TMR_SOURCE, 0, 1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ioctl_int(c.cmd, c.arg, &v), 0);
        EXPECT_EQ(v, c.result) << std::hex << c.cmd << " " << std::dec << c.arg;
        if (c.ctrlrate >= 0) {
            EXPECT_EQ(ioctl_int(SEQUENCER_CTRLRATE, 0, &v), 0);
            EXPECT_EQ(v, c.ctrlrate);
        }
    }
    // A tempo record is clamped the same way.
    ASSERT_EQ(write({timer(TMR_TEMPO, 500)}), 0);
    EXPECT_EQ(ioctl_int(SEQUENCER_CTRLRATE, 0, &v), 0);
    // 500 becomes 360, and 360 * 100 / 60 is 600.
    EXPECT_EQ(v, 600);
    EXPECT_EQ(ioctl_int(0x20005177, 0), EINVAL);
}

TEST_F(Sequencer, LowWaterMarkStaysInRange) {
    ASSERT_EQ(open(), 0);
    // The mark is 256 less an eighth of the argument, kept within 1 to 256: 1024 gives 256 - 128 =
    // 128, while 2048 gives 0 and is raised to 1. The two INT32 limits check that extreme
    // arguments end up in range as well.
    struct pollcase {
        int arg;
        int lowat;
    } cases[] = {{2048, 1}, {8, 255}, {0, 256}, {-8, 256}, {INT32_MIN, 256}, {INT32_MAX, 1}, {1024, 128}};
    for (const auto& c : cases) {
        ASSERT_EQ(ioctl_int(SEQUENCER_THRESHOLD, c.arg), 0);
        // Writable while fewer records than the mark wait: queue mark-1
        // behind a long wait, then one more.
        ASSERT_EQ(write({timer(TMR_WAIT_REL, 100000)}), 0);
        // The wait is already being served and no longer counts as queued, so mark - 1 notes are
        // just short of the mark. For a mark of 1 there are none to write.
        std::vector<union seq_event_rec> evs(static_cast<size_t>(c.lowat - 1), note_on(1));
        if (!evs.empty()) {
            ASSERT_EQ(write(evs), 0);
        }
        EXPECT_NE(sequencer_cdevsw.d_poll(node(), POLLOUT, curlwp) & POLLOUT, 0) << c.arg;
        // One more note reaches the mark and output is no longer ready. For a mark of 256 this
        // also fills the queue exactly.
        ASSERT_EQ(write({note_on(2)}), 0);
        EXPECT_EQ(sequencer_cdevsw.d_poll(node(), POLLOUT, curlwp) & POLLOUT, 0) << c.arg;
        // Opening again gives the next row an empty queue, rid of the long wait.
        ASSERT_EQ(close(), 0);
        ASSERT_EQ(open(), 0);
    }
}

TEST_F(Sequencer, FullQueueRefusesWithoutLosingARecord) {
    ASSERT_EQ(open(), 0);
    std::vector<union seq_event_rec> evs = {timer(TMR_WAIT_REL, 10)};
    for (int i = 0; i < 300; i++) evs.push_back(rec({0x93, 0, 0x90, 0, static_cast<uint8_t>(i & 0x7f), 1}));
    size_t done = 0;
    // IO_NDELAY makes the full queue an error instead of a sleep. Of the 301 records 257 are
    // taken, and the residual count covers the other 44, so a caller knows where to go on.
    EXPECT_EQ(write(bytes_of(evs), IO_NDELAY, &done), EWOULDBLOCK);
    EXPECT_EQ(done, 8u * 257);  // the wait, then a full queue
    // One tick past the wait of 10, after which each accepted note must have been played.
    host::clock_advance(11);
    EXPECT_EQ(sent().size(), 256u);
}

TEST_F(Sequencer, InputIsStampedWithItsTick) {
    ASSERT_EQ(open(FREAD), 0);
    host::clock_advance(7);
    // Two messages arrive in the same tick, so a single time record, for tick 7, goes before both
    // of them.
    receive(0, {0x90, 60, 100, 0xb1, 7, 99});
    host::clock_advance(3);
    receive(1, {0xe2, 0x01, 0x40, 0xc3, 5, 0xf8});  // the real-time byte is dropped
    Bytes got;
    ASSERT_EQ(read(200, &got), 0);
    // The stamps are absolute, 7 and then 7 + 3 = 10. The bend bytes 01 and 40 join to 0x40 << 7 |
    // 1 = 0x2001, stored as 01 20.
    const Bytes want = bytes_of({timer(TMR_WAIT_ABS, 7), rec({0x93, 0, 0x90, 0, 60, 100}),
                                 rec({0x92, 0, 0xb0, 1, 7, 0, 99, 0}), timer(TMR_WAIT_ABS, 10),
                                 rec({0x92, 1, 0xe0, 2, 0, 0, 0x01, 0x20}), rec({0x92, 1, 0xc0, 3, 5})});
    EXPECT_EQ(got, want);
    EXPECT_EQ(read(8, &got), EWOULDBLOCK);
}

TEST_F(Sequencer, EchoComesBackAndPortInfoDescribesThePort) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(write({timer(TMR_ECHO, 0x12345678)}), 0);
    Bytes got;
    // Input is handed out in whole records, so a read of 12 bytes returns 8.
    ASSERT_EQ(read(12, &got), 0);
    EXPECT_EQ(got, bytes_of({timer(TMR_ECHO, 0x12345678)}));
    struct seq_port_info si {};
    si.device = 1;
    ASSERT_EQ(ioctl(SEQUENCER_INFO, &si), 0);
    EXPECT_STREQ(si.name, std::string("a fake port with a rather long name").substr(0, 30).c_str());
    EXPECT_EQ(si.synth_type, 2);
    EXPECT_EQ(si.nr_voices, 128);
    EXPECT_EQ(si.instr_bank_size, 128);
    EXPECT_EQ(si.capabilities, 4u);
    // The numbers on either side of the valid ports 0 and 1. This request answers EINVAL, where an
    // event record for a port that does not exist gives ENXIO.
    for (int bad : {-1, 2}) {
        si.device = bad;
        EXPECT_EQ(ioctl(SEQUENCER_INFO, &si), EINVAL);
    }
}

}  // namespace
