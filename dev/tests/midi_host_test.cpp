// The MIDI device over a fake MIDI driver: the parser's messages and
// counters in its three forms, output paced by callback, by polling and
// through the senders, ill-formed writes, input into reads (splitting,
// overrun, the bytes-readable request), Active Sensing both ways, the open
// rules and the extension registered from getinfo.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dev/midivar.h"
#include "host_kernel.h"
#include "host_threads.h"
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {
// Both records sit outside the fixture because the hook below is a plain global function with no
// test object to reach. They outlive a test, so a test that reads them clears seq_got first.
std::vector<std::vector<uint8_t>> seq_got;  // what the sequencer's hook was handed
struct seq_port* seq_port_got;
}  // namespace

// Takes the place of the sequencer's input routine at link time, which is why it has external
// linkage. The bytes are copied out of msg, so later comparisons do not depend on the caller
// keeping its buffer unchanged; the port is simply overwritten by each call.
void midiseq_in(struct seq_port* md, uint8_t* msg, int count) {
    seq_port_got = md;
    seq_got.emplace_back(msg, msg + count);
}

namespace {

using Bytes = std::vector<uint8_t>;
using Msg = std::pair<int, Bytes>;  // parser result, message bytes

// Feeds bytes as midi_in does (again after RETRY and SYSEX-INTERRUPTED);
// the completed messages.
std::vector<Msg> parse(struct midi_parser* p, const Bytes& in, int form) {
    std::vector<Msg> out;
    for (uint8_t b : in) {
        for (;;) {
            const int r = midi_fst(p, b, form);
            // The byte has not been consumed yet, so the same one is offered again.
            if (r == MIDI_FST_HUH) continue;
            // The byte is used up without completing a message: either more is needed or it was
            // rejected, which shows only in the parser's counters.
            if (r == MIDI_FST_MORE || r == MIDI_FST_ERR) break;
            // Copied at once, because pos and end point at parser storage that the next bytes may
            // overwrite.
            out.emplace_back(r, Bytes(p->pos, p->end));
            // Only SXP hands out a message and still owes the current byte. For f0 01 90 the 90
            // first yields f0 01 f7, then is fed again and starts the note-on. Leaving the loop
            // here would lose that status.
            if (r != MIDI_FST_SXP) break;
        }
    }
    return out;
}

struct fst_case {
    const char* name;
    int form;
    Bytes in;
    std::vector<Msg> out;
    // Bytes the parser dropped, status included if it had not yet gone out with a message. In 90
    // 3c 80 both 90 and 3c count, giving 2; in 90 3c 40 3e c0 only 3e does, since its running
    // status was already delivered.
    uint64_t discarded;
    // Messages begun and then cut off. Stray data and undefined statuses add to the discarded
    // bytes but not here, as nothing had been started.
    uint64_t incomplete;
};

// CHV differs from CHN only in the VCM form: the message is still whole, but its status repeats
// the previous one, so a sender could leave it out.
constexpr int CHN = MIDI_FST_CHN, CHV = MIDI_FST_CHV, COM = MIDI_FST_COM, SYX = MIDI_FST_SYX, RT = MIDI_FST_RT,
              SXP = MIDI_FST_SXP;
constexpr int CAN = MIDI_FORM_CANONICAL, CMP = MIDI_FORM_COMPR, VCM = MIDI_FORM_VCOMP;

// Canonical output always carries a status, and a note-on of velocity 0 becomes a note-off of
// velocity 40 hex. Compressed output uses the reverse step only for that velocity: 80 3c 40 after
// a note-on becomes 3c 00, while 80 3c 10 stays whole because its velocity would be lost.
// Exclusives come in chunks of at most three bytes, so an f7 may arrive alone. An f7 outside an
// exclusive completes as a common message with no bytes and is not counted as discarded.
const fst_case fst_cases[] = {
    {"note-on velocity 0 is a note-off", CAN, {0x90, 0x3c, 0x40, 0x3c, 0x00},
     {{CHN, {0x90, 0x3c, 0x40}}, {CHN, {0x80, 0x3c, 0x40}}}, 0, 0},
    {"running status after the flip", CAN, {0x90, 0x3c, 0x00, 0x3e, 0x40, 0x3e, 0x00},
     {{CHN, {0x80, 0x3c, 0x40}}, {CHN, {0x90, 0x3e, 0x40}}, {CHN, {0x80, 0x3e, 0x40}}}, 0, 0},
    {"exclusive in chunks", CAN, {0xf0, 0x01, 0x02, 0x03, 0x04, 0xf7},
     {{SYX, {0xf0, 0x01, 0x02}}, {SYX, {0x03, 0x04, 0xf7}}}, 0, 0},
    {"exclusive ended by a status", CAN, {0xf0, 0x01, 0x90, 0x3c, 0x40},
     {{SXP, {0xf0, 0x01, 0xf7}}, {CHN, {0x90, 0x3c, 0x40}}}, 0, 0},
    {"exclusive end right after a chunk", CAN, {0xf0, 0x01, 0x02, 0xf7},
     {{SYX, {0xf0, 0x01, 0x02}}, {SYX, {0xf7}}}, 0, 0},
    {"real-time inside a message", CAN, {0x90, 0xf8, 0x3c, 0xfe, 0x40},
     {{RT, {0xf8}}, {RT, {0xfe}}, {CHN, {0x90, 0x3c, 0x40}}}, 0, 0},
    {"status after one data byte", CAN, {0x90, 0x3c, 0x80, 0x3c, 0x40}, {{CHN, {0x80, 0x3c, 0x40}}}, 2, 1},
    {"status after a running data byte", CAN, {0x90, 0x3c, 0x40, 0x3e, 0xc0, 0x05},
     {{CHN, {0x90, 0x3c, 0x40}}, {CHN, {0xc0, 0x05}}}, 1, 1},
    {"bare status dropped", CAN, {0xc0, 0xb0, 0x07, 0x64}, {{CHN, {0xb0, 0x07, 0x64}}}, 1, 1},
    {"undefined and stray bytes", CAN, {0x3c, 0xf4, 0xf5, 0xf9, 0xfd}, {}, 5, 0},
    {"system common", CAN, {0xf2, 0x01, 0x02, 0xf1, 0x03, 0xf3, 0x04, 0xf6, 0xf7},
     {{COM, {0xf2, 0x01, 0x02}}, {COM, {0xf1, 0x03}}, {COM, {0xf3, 0x04}}, {COM, {0xf6}}, {COM, {}}}, 0, 0},
    {"common cut short", CAN, {0xf2, 0x01, 0xf6}, {{COM, {0xf6}}}, 2, 1},
    {"one data byte, running", CAN, {0xc0, 0x05, 0x06, 0xc0, 0x07},
     {{CHN, {0xc0, 0x05}}, {CHN, {0xc0, 0x06}}, {CHN, {0xc0, 0x07}}}, 0, 0},
    {"compressed: repeated status dropped", CMP, {0x90, 0x3c, 0x40, 0x90, 0x3e, 0x40},
     {{CHN, {0x90, 0x3c, 0x40}}, {CHN, {0x3e, 0x40}}}, 0, 0},
    {"compressed: note-off as running note-on", CMP, {0x90, 0x3c, 0x40, 0x80, 0x3c, 0x40, 0x80, 0x3e, 0x40},
     {{CHN, {0x90, 0x3c, 0x40}}, {CHN, {0x3c, 0x00}}, {CHN, {0x3e, 0x00}}}, 0, 0},
    {"compressed: a real note-off velocity", CMP, {0x90, 0x3c, 0x40, 0x80, 0x3c, 0x10},
     {{CHN, {0x90, 0x3c, 0x40}}, {CHN, {0x80, 0x3c, 0x10}}}, 0, 0},
    {"compressed: other status in full", CMP, {0x90, 0x3c, 0x40, 0xb0, 0x07, 0x64, 0x08, 0x10},
     {{CHN, {0x90, 0x3c, 0x40}}, {CHN, {0xb0, 0x07, 0x64}}, {CHN, {0x08, 0x10}}}, 0, 0},
    {"compressed: running after common is whole", CMP, {0x90, 0x3c, 0x40, 0xf6, 0x90, 0x3e, 0x40},
     {{CHN, {0x90, 0x3c, 0x40}}, {COM, {0xf6}}, {CHN, {0x90, 0x3e, 0x40}}}, 0, 0},
    {"compressible: whole messages, marked", VCM, {0x90, 0x3c, 0x40, 0x3e, 0x40, 0xd0, 0x10, 0x11},
     {{CHN, {0x90, 0x3c, 0x40}}, {CHV, {0x90, 0x3e, 0x40}}, {CHN, {0xd0, 0x10}}, {CHV, {0xd0, 0x11}}}, 0, 0},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// fst_case; failures then show the case name instead of a raw dump of the struct.
void PrintTo(const fst_case& c, std::ostream* os) { *os << c.name; }

class MidiFst : public ::testing::TestWithParam<fst_case> {};

TEST_P(MidiFst, Messages) {
    const fst_case& c = GetParam();
    struct midi_parser p {};
    midi_parser_reset(&p);
    EXPECT_EQ(parse(&p, c.in, c.form), c.out);
    // The braces zeroed the counters with the rest of the parser, so these are totals for this one
    // stream.
    EXPECT_EQ(p.bytesDiscarded.ev_count, c.discarded);
    EXPECT_EQ(p.incompleteMessages.ev_count, c.incomplete);
}

INSTANTIATE_TEST_SUITE_P(Cases, MidiFst, ::testing::ValuesIn(fst_cases), [](const auto& info) {
    std::string n;
    // googletest accepts only letters, digits and underscores in a parameter name, and the names
    // must be unique: two cases differing only in punctuation would collide here. The cast keeps
    // isalnum defined for negative char values.
    for (const char* s = info.param.name; *s; s++) n += isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
    return n;
});

// Every byte value in every state: a result in range, a message of 0-3
// bytes inside the buffer, and RETRY only where feeding again cannot
// RETRY once more.
TEST(MidiFstAll, EveryByteInEveryReachableState) {
    // The forms are walked by number, 0 to 2. With two free bytes that makes 3 x 65536 fresh
    // parsers, each then given two data bytes to complete whatever the pair left open.
    for (int form = 0; form < 3; form++) {
        for (int a = 0; a < 256; a++) {
            for (int b = 0; b < 256; b++) {
                struct midi_parser p {};
                midi_parser_reset(&p);
                for (uint8_t x : {static_cast<uint8_t>(a), static_cast<uint8_t>(b), uint8_t(0x45), uint8_t(0x00)}) {
                    int tries = 0;
                    for (;;) {
                        const int r = midi_fst(&p, x, form);
                        ASSERT_LE(r, MIDI_FST_SXP);
                        // A negative length would pass this check; the next one, that pos is not
                        // past end, rules it out.
                        ASSERT_LE(p.end - p.pos, 3);
                        ASSERT_LE(p.pos, p.end);
                        // These two results leave the byte pending, so it goes in again; any other
                        // result finishes it.
                        if (r != MIDI_FST_HUH && r != MIDI_FST_SXP) break;
                        // A byte may come back at most twice, for instance once to end an
                        // exclusive and once to retry. A third time fails here, which also keeps a
                        // parser that never consumes the byte from looping forever.
                        ASSERT_LT(++tries, 3) << std::hex << a << " " << b;
                    }
                }
            }
        }
    }
}

// ---- The device over a fake driver.

struct FakeDriver {
    // Handed to the device through fd_get_locks, so the device and the fake's callbacks run under
    // one and the same mutex.
    kmutex_t lock;
    // The default port is paced by output-ready callbacks and can receive. Tests that want another
    // kind change this before attach, when fd_getinfo reports it.
    int props = MIDI_PROP_OUT_INTR | MIDI_PROP_CAN_INPUT;
    const struct midi_hw_extension* ext = nullptr;
    bool ext_from_getinfo = true;
    int open_error = 0;
    // 0 and EINPROGRESS both mean the byte was taken; the polled tests use EINPROGRESS. Any other
    // value is a failure, and the byte is not recorded in sent.
    int output_result = 0;  // what output returns
    int opens = 0, closes = 0;
    void (*in)(void*, int) = nullptr;
    void (*out)(void*) = nullptr;
    void* arg = nullptr;
    Bytes sent;                 // through output
    std::vector<std::string> calls;  // the senders', as "name status chan: bytes"
};

// The sender functions ignore their handle and record through this pointer, which SetUp aims at
// the current test's driver.
FakeDriver* drv;

// The callbacks saved here are what receive and drain_output call, so both need a successful open
// first. A refused open returns before anything is counted or stored.
int fd_open(void* h, int, void (*in)(void*, int), void (*out)(void*), void* arg) {
    auto* d = static_cast<FakeDriver*>(h);
    if (d->open_error) return d->open_error;
    d->opens++;
    d->in = in;
    d->out = out;
    d->arg = arg;
    return 0;
}
void fd_close(void* h) { static_cast<FakeDriver*>(h)->closes++; }
int fd_output(void* h, int b) {
    auto* d = static_cast<FakeDriver*>(h);
    if (d->output_result == 0 || d->output_result == EINPROGRESS) d->sent.push_back(static_cast<uint8_t>(b));
    return d->output_result;
}
// The extension is registered from inside this call because the registration applies to the device
// being attached at that moment; made at another time it reaches none.
void fd_getinfo(void* h, struct midi_hw_info* mi) {
    auto* d = static_cast<FakeDriver*>(h);
    mi->name = "fake port";
    mi->props = d->props;
    if (d->ext != nullptr && d->ext_from_getinfo) midi_register_hw_if_ext(d->ext);
}
void fd_get_locks(void* h, struct kmutex** intr, struct kmutex** thread) {
    *intr = &static_cast<FakeDriver*>(h)->lock;
    *thread = nullptr;
}
// The initialiser is positional. The null entry is the driver's ioctl, which is why an unknown
// request on the device ends in EINVAL.
const struct midi_hw_if fake_hw = {fd_open, fd_close, fd_output, fd_getinfo, nullptr, fd_get_locks};

std::string hex(const uint8_t* b, int n) {
    std::string s;
    // Room for the longest piece: a space, two digits and the terminator.
    char t[4];
    for (int i = 0; i < n; i++) {
        snprintf(t, sizeof t, i ? " %02x" : "%02x", b[i]);
        s += t;
    }
    return s;
}
// The status is logged in decimal without its channel, so 91 hex appears as "144 1". It is passed
// even when the bytes leave it out, as in "chn 144 1: 3e 41".
int x_channel(void*, int st, int ch, uint8_t* b, int n) {
    drv->calls.push_back("chn " + std::to_string(st) + " " + std::to_string(ch) + ": " + hex(b, n));
    return 0;
}
// Here st is just the high half of the status: f2 is logged as 240, and the exact status is found
// in the bytes.
int x_common(void*, int st, uint8_t* b, int n) {
    drv->calls.push_back("com " + std::to_string(st) + ": " + hex(b, n));
    return 0;
}
int x_sysex(void*, uint8_t* b, int n) {
    drv->calls.push_back("syx: " + hex(b, n));
    return 0;
}
const struct midi_hw_extension fake_ext = {x_channel, x_common, x_sysex, 0};
// Same senders, but the flag makes the device hand over channel messages without a repeated
// status.
const struct midi_hw_extension fake_ext_compress = {x_channel, x_common, x_sysex, MIDI_EXT_COMPRESS};

// One MIDI unit on the fake driver, with a process and thread of its own. SetUp does not attach:
// each test first adjusts the driver's properties, extension or errors and then calls attach,
// since the properties and extension are read there.
class MidiDevice : public ::testing::Test {
public:
    struct device parent {};
    struct device dev {};
    struct midi_device* sc = nullptr;
    FakeDriver d;
    // A table of one slot, empty until attach, so opening before that finds no unit.
    device_t devs[1] = {};
    device_t* saved_devs = nullptr;
    int saved_ndevs = 0;
    struct proc owner {};
    struct lwp l {};
    // Tells TearDown whether a detach is still due. A test that detaches by itself must clear it.
    bool attached = false;
    struct ::consdev* saved_cn = nullptr;

    void SetUp() override {
        host::reset_machine_state();
        drv = &d;
        mutex_init(&d.lock, MUTEX_DEFAULT, SPL_VM);
        // Made once and left for the later tests in the same process.
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        // The asynchronous I/O test expects this process id back from the device.
        owner.p_pid = 42;
        l.l_proc = &owner;
        saved_devs = midi_cd.cd_devs;
        saved_ndevs = midi_cd.cd_ndevs;
        midi_cd.cd_devs = devs;
        midi_cd.cd_ndevs = 1;
        saved_cn = cn_tab;
        // The attach line is printed to the console, and this lets a test read it back.
        cn_tab = &host::capture_cons;
    }
    void TearDown() override {
        // Detach has to come before sc is deleted, as the device still works on that memory.
        if (attached) {
            EXPECT_EQ(mididetach(&dev, 0), 0);
        }
        delete sc;
        // The driver's unit table is global, and devs dies with the fixture, so the saved one must
        // go back.
        midi_cd.cd_devs = saved_devs;
        midi_cd.cd_ndevs = saved_ndevs;
        cn_tab = saved_cn;
    }
    void attach() {
        snprintf(parent.dv_xname, sizeof parent.dv_xname, "fakemidi0");
        snprintf(dev.dv_xname, sizeof dev.dv_xname, "midi0");
        dev.dv_parent = &parent;
        sc = new midi_device{};
        dev.dv_private = sc;
        devs[0] = &dev;
        sc->dev = &dev;
        // The table and handle have to be in place before midi_attach, which queries the driver
        // through them.
        sc->hw_if = &fake_hw;
        sc->hw_hdl = &d;
        // Throws away earlier console output, so that what is taken next is this attach's line
        // alone.
        host::console_take();
        midi_attach(sc);
        attached = true;
    }
    dev_t node() { return devsw_dev(57, 0); }
    int open(int flags = FREAD | FWRITE) { return midiopen(node(), flags, 0, &l); }
    // Works on a copy because an iovec needs writable memory. The count in done is set even when
    // the call fails, which shows how much a cut-off write had already accepted.
    int write(const Bytes& b, int ioflag = 0, size_t* done = nullptr) {
        Bytes copy = b;
        struct iovec iov = {copy.data(), copy.size()};
        struct uio uio {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = copy.size();
        uio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&uio);
        const int e = midiwrite(node(), &uio, ioflag);
        if (done) *done = copy.size() - uio.uio_resid;
        return e;
    }
    // Does not block by default: an empty queue gives EWOULDBLOCK instead of hanging the test's
    // only thread. The blocking tests pass 0 and read from a second thread.
    int read(size_t n, Bytes* got, int ioflag = IO_NDELAY) {
        Bytes buf(n);
        struct iovec iov = {buf.data(), n};
        struct uio uio {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = n;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        const int e = midiread(node(), &uio, ioflag);
        // Trimmed to what was really transferred, so a short read compares equal to just its
        // bytes.
        buf.resize(n - uio.uio_resid);
        *got = buf;
        return e;
    }
    void receive(const Bytes& b) {
        // Input is delivered with the driver's lock held, the same one the device took as its own.
        mutex_enter(&d.lock);
        for (uint8_t x : b) d.in(d.arg, x);
        mutex_exit(&d.lock);
    }
    // Output-ready callbacks until the driver stops taking bytes.
    void drain_output() {
        // pbus stays set while the device has output under way, and each callback lets it hand
        // over more. The bound ends the loop if the flag never clears.
        for (int i = 0; i < 2000 && sc->pbus; i++) {
            mutex_enter(&d.lock);
            d.out(d.arg);
            mutex_exit(&d.lock);
        }
    }
};

TEST_F(MidiDevice, AttachLineAndCounters) {
    attach();
    EXPECT_EQ(host::console_take(), ": fake port\n");
    EXPECT_EQ(sc->lock, &d.lock);
    EXPECT_EQ(sc->props, MIDI_PROP_OUT_INTR | MIDI_PROP_CAN_INPUT);
    EXPECT_STREQ(sc->rcv.bytesDiscarded.ev_name, "rcv bytes discarded");
    EXPECT_STREQ(sc->xmt.incompleteMessages.ev_name, "xmt incomplete msgs");
}

TEST_F(MidiDevice, ExtensionOnlyFromGetinfo) {
    d.ext = &fake_ext;
    attach();
    EXPECT_EQ(sc->hw_if_ext, &fake_ext);
    // Outside an attach the registration reaches no device.
    midi_register_hw_if_ext(&fake_ext_compress);
    EXPECT_EQ(sc->hw_if_ext, &fake_ext);
}

TEST_F(MidiDevice, NullTablePanics) {
    HOST_EXPECT_PANIC(midi_attach_mi(nullptr, &d, &parent), "midi_attach_mi: NULL");
}

TEST_F(MidiDevice, OpenRules) {
    EXPECT_EQ(open(), ENXIO);  // no unit
    attach();
    d.open_error = EIO;
    EXPECT_EQ(open(), EIO);
    // A driver that refuses must leave the port closed, or the open after it would get EBUSY.
    EXPECT_FALSE(sc->isopen);
    d.open_error = 0;
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(open(), EBUSY);
    EXPECT_EQ(midiclose(node(), 0, 0, &l), 0);
    // Neither the refused open nor the busy one may reach the driver's close, so the count is
    // exactly 1.
    EXPECT_EQ(d.closes, 1);
    EXPECT_EQ(midiactivate(&dev, DEVICE_DEACTIVATE), 0);
    EXPECT_EQ(open(), EIO);
    Bytes got;
    EXPECT_EQ(write({0xf6}), EIO);
    EXPECT_EQ(midipoll(node(), POLLIN, &l), POLLHUP);
}

TEST_F(MidiDevice, RunningStatusOutWithoutExtension) {
    attach();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(write({0x90, 0x3c, 0x40, 0x90, 0x3e, 0x40}), 0);
    // One byte per output-ready callback.
    EXPECT_EQ(d.sent, Bytes({0x90}));
    drain_output();
    // Six bytes went in and five come out: the second 90 repeats the running status and is
    // dropped.
    EXPECT_EQ(d.sent, Bytes({0x90, 0x3c, 0x40, 0x3e, 0x40}));
    EXPECT_FALSE(sc->pbus);
}

TEST_F(MidiDevice, PolledPortSendsAtOnce) {
    // Without the output-interrupt property no callback drives the output, so all bytes must be
    // gone when write returns.
    d.props = MIDI_PROP_CAN_INPUT;
    d.output_result = EINPROGRESS;
    attach();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(write({0xb0, 0x07, 0x64, 0x08, 0x10, 0xf8}), 0);
    EXPECT_EQ(d.sent, Bytes({0xb0, 0x07, 0x64, 0x08, 0x10, 0xf8}));
    EXPECT_FALSE(sc->pbus);
}

// Without blocking, a polled port takes one chunk of 256 bytes and the
// write ends there, the bytes taken counted.
TEST_F(MidiDevice, PolledNonBlockingWriteStopsAfterAChunk) {
    d.props = MIDI_PROP_CAN_INPUT;
    d.output_result = EINPROGRESS;
    attach();
    ASSERT_EQ(open(), 0);
    Bytes big;
    // 200 messages of three bytes make 600 bytes. The first 256 hold 85 whole messages and the
    // status byte of the 86th.
    for (int i = 0; i < 200; i++) big.insert(big.end(), {0xb0, 0x07, 0x64});
    size_t done = 0;
    EXPECT_EQ(write(big, IO_NDELAY, &done), EWOULDBLOCK);
    EXPECT_EQ(done, 256u);
    // 85 messages, all but the first in running status; the 86th's status waits.
    EXPECT_EQ(d.sent.size(), 3u + 84u * 2u);
    // Blocking, the rest goes in two chunks; every message in running status.
    const Bytes rest(big.begin() + 256, big.end());
    EXPECT_EQ(write(rest, 0, &done), 0);
    EXPECT_EQ(done, rest.size());
    // The remaining 344 bytes are the two data bytes of the 86th message and 114 whole messages.
    // Over both writes that is one status and 400 data bytes, 401 in all, so running status
    // carries across calls.
    EXPECT_EQ(d.sent.size(), 3u + 84u * 2u + 2u + 114u * 2u);
}

TEST_F(MidiDevice, OutputErrorStopsOutput) {
    attach();
    ASSERT_EQ(open(), 0);
    d.output_result = EIO;
    // The write succeeds because its bytes were queued; the driver's error shows only in that
    // output stops and nothing is recorded as sent.
    ASSERT_EQ(write({0xf6}), 0);
    EXPECT_FALSE(sc->pbus);
    EXPECT_TRUE(d.sent.empty());
}

TEST_F(MidiDevice, IllFormedWriteQueuesNothing) {
    attach();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(write({0x90, 0x3c, 0x40}), 0);
    drain_output();
    // The aftertouch is complete but the call fails: it never goes out, so
    // the next one cannot ride on it as running status.
    EXPECT_EQ(write({0xa0, 0x3c, 0x40, 0xf9}), EPROTO);
    ASSERT_EQ(write({0xa0, 0x3e, 0x40}), 0);
    drain_output();
    // A status left waiting by one call and cut short by the next: the
    // call after that starts afresh.
    ASSERT_EQ(write({0x91}), 0);
    EXPECT_EQ(write({0x90, 0x3c, 0xc0}), EPROTO);
    ASSERT_EQ(write({0xa0, 0x3f, 0x40}), 0);
    drain_output();
    EXPECT_EQ(d.sent, Bytes({0x90, 0x3c, 0x40, 0xa0, 0x3e, 0x40, 0xa0, 0x3f, 0x40}));
    // One byte is the undefined f9. The other is the waiting 91, dropped when the next call brings
    // 90. That write stops there: had it parsed on to c0, the cut-off 90 3c would have added two
    // more.
    EXPECT_EQ(sc->xmt.bytesDiscarded.ev_count, 2u);
    EXPECT_EQ(sc->xmt.incompleteMessages.ev_count, 1u);
}

// Canonical form for a driver without the compress bit: the note-on of
// velocity 0 goes out as a note-off.
TEST_F(MidiDevice, SendersGetWholeMessages) {
    // The extension changes where messages go: channel, common and exclusive ones reach the
    // senders whole instead of byte by byte through output.
    d.ext = &fake_ext;
    attach();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(write({0x90, 0x3c, 0x40, 0x3e, 0x00, 0xf0, 0x01, 0x02, 0x03, 0xf7, 0xf2, 0x05, 0x06, 0xfe}), 0);
    drain_output();
    // The running 3e 00 comes out as 80 3e 40, and the five-byte exclusive as a chunk of three and
    // one of two.
    EXPECT_EQ(d.calls, std::vector<std::string>({"chn 144 0: 90 3c 40", "chn 128 0: 80 3e 40", "syx: f0 01 02",
                                                 "syx: 03 f7", "com 240: f2 05 06"}));
    EXPECT_EQ(d.sent, Bytes({0xfe}));  // real-time through the plain output
}

TEST_F(MidiDevice, SendersGetCompressibleMessages) {
    d.ext = &fake_ext_compress;
    attach();
    ASSERT_EQ(open(), 0);
    // A note-off of velocity 64 after a note-on of its channel runs on as
    // a note-on of velocity 0; another status goes out whole.
    ASSERT_EQ(write({0x91, 0x3c, 0x40, 0x3e, 0x41, 0x81, 0x3e, 0x40, 0x80, 0x3e, 0x40, 0xf0, 0x01, 0x90}), 0);
    drain_output();
    // The note-off 81 3e 40 follows a note-on of its channel and shrinks to 3e 00; 80 3e 40 is for
    // another channel and stays whole. The final 90 ends the open exclusive, which gets its f7
    // supplied, and itself waits for data without being sent.
    EXPECT_EQ(d.calls, std::vector<std::string>({"chn 144 1: 91 3c 40", "chn 144 1: 3e 41", "chn 144 1: 3e 00",
                                                 "chn 128 0: 80 3e 40", "syx: f0 01 f7"}));
}

TEST_F(MidiDevice, InputBecomesReads) {
    attach();
    ASSERT_EQ(open(), 0);
    receive({0x90, 0x3c, 0x40, 0x3c, 0x00, 0xf7, 0xf0, 0x7d, 0x01, 0x02, 0xf7});
    int n = -1;
    ASSERT_EQ(midiioctl(node(), FIONREAD, &n, 0, &l), 0);
    // Counts what a reader will get, not what arrived: two notes of three bytes, the second having
    // gained a status, and an exclusive of five. The stray f7 adds nothing.
    EXPECT_EQ(n, 11);
    Bytes got;
    // A message longer than what is still wanted is split.
    ASSERT_EQ(read(4, &got), 0);
    EXPECT_EQ(got, Bytes({0x90, 0x3c, 0x40, 0x80}));
    ASSERT_EQ(read(1, &got), 0);
    EXPECT_EQ(got, Bytes({0x3c}));
    // One read may join messages: the last byte of the split note-off is followed by the entire
    // exclusive.
    ASSERT_EQ(read(100, &got), 0);
    EXPECT_EQ(got, Bytes({0x40, 0xf0, 0x7d, 0x01, 0x02, 0xf7}));
    EXPECT_EQ(read(100, &got), EWOULDBLOCK);
    EXPECT_EQ(sc->rcv.incompleteMessages.ev_count, 0u);
}

TEST_F(MidiDevice, InputWrapsAndOverruns) {
    attach();
    ASSERT_EQ(open(), 0);
    // 340 three-byte messages need 1020 data bytes: only 227 fit.
    Bytes in;
    for (int i = 0; i < 340; i++) in.insert(in.end(), {0xb0, static_cast<uint8_t>(i & 0x7f), 0x01});
    receive(in);
    // An overrun drops whole messages, never parts: 113 of them, 339 bytes. The 227 kept take 681
    // bytes, and the reader finds no torn message among them.
    EXPECT_EQ(sc->rcv.bytesDiscarded.ev_count, (340u - 227u) * 3u);
    Bytes got;
    ASSERT_EQ(read(1024, &got), 0);
    ASSERT_EQ(got.size(), 227u * 3u);
    // After the queue emptied, messages straddle the end of the data ring.
    receive({0xc0, 0x01, 0xc0, 0x02, 0xc0, 0x03});
    ASSERT_EQ(read(1024, &got), 0);
    EXPECT_EQ(got, Bytes({0xc0, 0x01, 0xc0, 0x02, 0xc0, 0x03}));
}

TEST_F(MidiDevice, ReadOnPortWithoutInput) {
    d.props = MIDI_PROP_OUT_INTR;
    attach();
    ASSERT_EQ(open(), 0);
    Bytes got;
    // The open for reading and writing was accepted; only the read itself is refused.
    EXPECT_EQ(read(10, &got), ENXIO);
}

TEST_F(MidiDevice, InputIgnoredWhenNotOpenForReading) {
    attach();
    ASSERT_EQ(open(FWRITE), 0);
    // The driver may deliver input at any time, but without a reader it must not fill the queue.
    receive({0xf6});
    EXPECT_EQ(midi_queue_buf_used(&sc->inbuf), 0);
}

// While the sequencer holds the port, channel, common and real-time
// messages go to its hook and are not queued; exclusive chunks still are.
TEST_F(MidiDevice, InputToTheSequencer) {
    attach();
    ASSERT_EQ(open(), 0);
    // Global, so it may still hold messages from an earlier test.
    seq_got.clear();
    // Just a recognisable value: the hook stores the pointer and the test compares it, and neither
    // follows it.
    auto* port = reinterpret_cast<struct seq_port*>(0x1234);
    sc->seq_md = port;
    sc->seqopen = 1;
    receive({0x90, 0x3c, 0x00, 0xf8, 0xf3, 0x02, 0xf0, 0x01, 0xf7});
    // The hook gets messages in canonical form, so the note-on of velocity 0 arrives as a
    // note-off.
    EXPECT_EQ(seq_got, std::vector<Bytes>({{0x80, 0x3c, 0x40}, {0xf8}, {0xf3, 0x02}}));
    EXPECT_EQ(seq_port_got, port);
    Bytes got;
    ASSERT_EQ(read(16, &got), 0);
    EXPECT_EQ(got, Bytes({0xf0, 0x01, 0xf7}));
    // Closing the port drops the sequencer's link.
    EXPECT_EQ(midiclose(node(), 0, 0, &l), 0);
    EXPECT_FALSE(sc->seqopen);
    EXPECT_EQ(sc->seq_md, nullptr);
}

TEST_F(MidiDevice, TransmitSensingAfterIdle) {
    attach();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(write({0xf6}), 0);
    // The port has to go idle first, as the sensing period runs from the end of output. The list
    // is cleared so that only sensing bytes can show up in it.
    drain_output();
    d.sent.clear();
    // One tick short of the period nothing may go out; the single tick after it must produce
    // exactly one fe.
    host::clock_advance(ms_to_ticks(MIDI_XMT_ASENSE_MS) - 1);
    EXPECT_TRUE(d.sent.empty());
    host::clock_advance(1);
    EXPECT_EQ(d.sent, Bytes({0xfe}));
    drain_output();  // the callback: idle again, and again after 275 ms
    host::clock_advance(ms_to_ticks(MIDI_XMT_ASENSE_MS));
    EXPECT_EQ(d.sent, Bytes({0xfe, 0xfe}));
}

// Carries the fixture to the reader thread and its result back. The error starts at -1, so a read
// that never returned cannot pass for success.
struct reader_args {
    MidiDevice* t;
    int error = -1;
    Bytes got;
};

TEST_F(MidiDevice, SensingSilenceEndsARead) {
    attach();
    ASSERT_EQ(open(), 0);
    // By the MIDI convention a receiver watches for silence only after a first sensing byte, so
    // this one starts the watch that the rest of the test depends on.
    receive({0xfe});
    EXPECT_EQ(midi_queue_buf_used(&sc->inbuf), 0);  // sensing is never queued
    // Static, so the reader's pointer stays valid even if a failed ASSERT returns from the test
    // early.
    static reader_args ra;
    ra = {};
    ra.t = this;
    auto run = [](void* a) {
        auto* r = static_cast<reader_args*>(a);
        r->error = r->t->read(16, &r->got, 0);
    };
    struct lwp* rl = host::thread_start("reader", run, &ra, 0);
    // Lets the reader run until it sleeps; without this it would not yet be waiting when the clock
    // moves.
    host::run_ready();
    EXPECT_FALSE(host::thread_done(rl));  // blocked on the empty queue
    // Input within a period keeps the port alive.
    host::clock_advance(ms_to_ticks(MIDI_RCV_ASENSE_MS));
    receive({0xfe});
    // One period has passed since the latest sensing byte, which is still tolerated, so the reader
    // must sleep on.
    host::clock_advance(ms_to_ticks(MIDI_RCV_ASENSE_MS));
    host::run_ready();
    EXPECT_FALSE(host::thread_done(rl));
    // Two silent periods: the end of input.
    host::clock_advance(ms_to_ticks(MIDI_RCV_ASENSE_MS));
    host::run_ready();
    ASSERT_TRUE(host::thread_done(rl));
    // No error and no bytes is how a read reports the end of input.
    EXPECT_EQ(ra.error, 0);
    EXPECT_TRUE(ra.got.empty());
    EXPECT_TRUE(sc->rcv_eof);
    // New input clears it.
    receive({0xf6});
    EXPECT_FALSE(sc->rcv_eof);
}

// Detach wakes a reader asleep on the empty queue, which leaves with EIO
// before the device goes.
TEST_F(MidiDevice, DetachEndsABlockedRead) {
    attach();
    ASSERT_EQ(open(), 0);
    static reader_args ra;
    ra = {};
    ra.t = this;
    auto run = [](void* a) {
        auto* r = static_cast<reader_args*>(a);
        r->error = r->t->read(16, &r->got, 0);
    };
    struct lwp* rl = host::thread_start("reader", run, &ra, 0);
    host::run_ready();
    ASSERT_FALSE(host::thread_done(rl));
    // Deactivating comes first, so the reader finds the device dying when it wakes instead of
    // going back to sleep.
    EXPECT_EQ(midiactivate(&dev, DEVICE_DEACTIVATE), 0);
    EXPECT_EQ(mididetach(&dev, 0), 0);
    // Keeps TearDown from detaching the same device a second time.
    attached = false;
    // Checked without another run_ready: detach itself has to wait until the reader has left.
    EXPECT_TRUE(host::thread_done(rl));
    EXPECT_EQ(ra.error, EIO);
    EXPECT_EQ(midiactivate(&dev, DEVICE_DEACTIVATE + 1), EOPNOTSUPP);
}

// The filters' counts (evaluated directly: these notes belong to no queue).
TEST_F(MidiDevice, EventFilters) {
    attach();
    ASSERT_EQ(open(), 0);
    struct knote rk {}, wk {}, bad {};
    rk.kn_kevent.filter = EVFILT_READ;
    wk.kn_kevent.filter = EVFILT_WRITE;
    bad.kn_kevent.filter = 7;
    ASSERT_EQ(midikqfilter(node(), &rk), 0);
    EXPECT_EQ(rk.kn_fop->f_event(&rk, 0), 0);
    rk.kn_fop->f_detach(&rk);
    // The note must be off the list here, because the same one is attached again below.
    EXPECT_EQ(sc->rsel.sel_klist.slh_first, nullptr);
    receive({0x90, 0x3c, 0x40, 0xf6});
    ASSERT_EQ(midikqfilter(node(), &rk), 0);
    ASSERT_EQ(midikqfilter(node(), &wk), 0);
    EXPECT_EQ(midikqfilter(node(), &bad), EINVAL);
    EXPECT_EQ(rk.kn_fop->f_event(&rk, 0), 1);
    // Bytes waiting, not messages: three for the note-on and one for f6.
    EXPECT_EQ(rk.kn_kevent.data, 4);
    // The smaller of free index slots (340) and (free data bytes - 2) / 2.
    EXPECT_EQ(wk.kn_fop->f_event(&wk, 0), 1);
    // With nothing queued for output this is 340, the same as the number of free index slots, so
    // both limits agree.
    EXPECT_EQ(wk.kn_kevent.data, (682 - 2) / 2);
    // The notes are local variables; left on the device's lists they would dangle once the test
    // returns, while TearDown still has to detach the device.
    rk.kn_fop->f_detach(&rk);
    wk.kn_fop->f_detach(&wk);
    EXPECT_EQ(sc->wsel.sel_klist.slh_first, nullptr);
}

TEST_F(MidiDevice, PollAndAsyncOwner) {
    attach();
    ASSERT_EQ(open(), 0);
    // Nothing has been received and output is idle, so only the writable half of the request is
    // reported.
    EXPECT_EQ(midipoll(node(), POLLIN | POLLOUT, &l), POLLOUT);
    receive({0xf6});
    EXPECT_EQ(midipoll(node(), POLLIN | POLLRDNORM, &l), POLLIN | POLLRDNORM);
    int on = 1;
    EXPECT_EQ(midiioctl(node(), FIOASYNC, &on, 0, &l), 0);
    EXPECT_EQ(sc->async, 42);
    struct proc other {};
    other.p_pid = 43;
    struct lwp l2 {};
    l2.l_proc = &other;
    // While one process is registered for the signals, another cannot take its place.
    EXPECT_EQ(midiioctl(node(), FIOASYNC, &on, 0, &l2), EBUSY);
    int off = 0;
    // Switching off is not tied to the owner: process 43 clears the entry of process 42.
    EXPECT_EQ(midiioctl(node(), FIOASYNC, &off, 0, &l2), 0);
    EXPECT_EQ(sc->async, 0);
    EXPECT_EQ(midiioctl(node(), 0x20006d01, &off, 0, &l), EINVAL);  // no driver ioctl
}

}  // namespace
