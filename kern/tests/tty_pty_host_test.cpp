// Pseudo-terminals through their device entry points: packet, remote and
// user-control modes seen from the master, the table's growth and limit,
// the multiplexer's built-in names, and the requests refused.

#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include <machine/cpu.h>

#include "kern/subr_log_seam.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/tty_test_support.h"
#include "tests/host/host_kernel.h"

extern "C" {
int ptsopen(dev_t, int, int, struct lwp*);
int ptsclose(dev_t, int, int, struct lwp*);
int ptsread(dev_t, struct uio*, int);
int ptswrite(dev_t, struct uio*, int);
int ptcopen(dev_t, int, int, struct lwp*);
int ptcclose(dev_t, int, int, struct lwp*);
int ptcread(dev_t, struct uio*, int);
int ptcwrite(dev_t, struct uio*, int);
int ptcpoll(dev_t, int, struct lwp*);
}

namespace {

std::string logged;  // what the log received while tapped

constexpr int kRW = FREAD | FWRITE;

// One transfer through a driver entry with a kernel buffer: the bytes
// moved in *done.
int transfer(int (*fn)(dev_t, struct uio*, int), dev_t dev, enum uio_rw rw, void* buf, size_t len, int flag,
             size_t* done) {
    struct iovec iov = {buf, len};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = rw;
    uio_setup_sysspace(&uio);
    const int error = fn(dev, &uio, flag);
    if (done != nullptr) *done = len - uio.uio_resid;
    return error;
}

class Ptys : public ::testing::Test, protected fd_test::test_process {
protected:
    static constexpr int kMinor = 3;
    dev_t master = NODEV;
    dev_t slave = NODEV;

    bool opened = false;

    void SetUp() override {
        tty_test::setup();
        static bool attached;
        if (!attached) {
            attached = true;
            ptyattach(1);
        }
        start(40);
        master = pty_makedev('p', kMinor);
        slave = pty_makedev('t', kMinor);
        ASSERT_EQ(ptcopen(master, kRW, 0, curlwp), 0);
        ASSERT_EQ(ptsopen(slave, kRW | FNONBLOCK, 0, curlwp), 0);
        opened = true;
    }
    void TearDown() override {
        if (opened) {
            EXPECT_EQ(ptsclose(slave, kRW | FNONBLOCK, 0, curlwp), 0);
            EXPECT_EQ(ptcclose(master, kRW, 0, curlwp), 0);
        }
        finish();
    }

    struct tty* tp() { return pt_softc[kMinor]->pty_term; }

    // What the master reads now, without waiting ("" for nothing).
    std::string master_read(size_t len = 64) {
        std::string out(len, '\0');
        size_t n = 0;
        const int error = transfer(ptcread, master, UIO_READ, out.data(), len, IO_NDELAY, &n);
        if (error == EWOULDBLOCK) return "";
        EXPECT_EQ(error, 0);
        out.resize(n);
        return out;
    }
    int master_write(const std::string& s, int flag = IO_NDELAY, size_t* done = nullptr) {
        std::string copy = s;
        return transfer(ptcwrite, master, UIO_WRITE, copy.data(), copy.size(), flag, done);
    }
    int slave_write(const std::string& s) {
        std::string copy = s;
        return transfer(ptswrite, slave, UIO_WRITE, copy.data(), copy.size(), IO_NDELAY, nullptr);
    }
    int ioctl_int(dev_t dev, unsigned long cmd, int v) { return ptyioctl(dev, cmd, &v, kRW, curlwp); }
    int set_stop_char(cc_t c) {
        struct termios t;
        EXPECT_EQ(ptyioctl(slave, TIOCGETA, &t, kRW, curlwp), 0);
        t.c_cc[VSTOP] = c;
        return ptyioctl(slave, TIOCSETA, &t, kRW, curlwp);
    }
};

// The stop character typed in packet mode is reported alone; the start
// character as its own report; data then comes behind a 0 byte.
TEST_F(Ptys, PacketModeReportsStopStartThenData) {
    ASSERT_EQ(ioctl_int(master, TIOCPKT, 1), 0);
    EXPECT_EQ(master_read(), "");

    ASSERT_EQ(master_write("\x13"), 0);
    EXPECT_EQ(master_read(), std::string("\x04", 1));
    ASSERT_EQ(slave_write("hi"), 0);
    EXPECT_EQ(master_read(), "") << "output stays stopped";

    ASSERT_EQ(master_write("\x11"), 0);
    EXPECT_EQ(master_read(), std::string("\x08", 1));
    EXPECT_EQ(master_read(), std::string("\0hi", 3));
}

// A master opened again while the slave stays open still hears of the
// slave's stops: the terminal keeps the slave's number.
TEST_F(Ptys, PacketReportsAfterTheMasterReopens) {
    ASSERT_EQ(ptcclose(master, kRW, 0, curlwp), 0);
    ASSERT_EQ(ptcopen(master, kRW, 0, curlwp), 0);
    EXPECT_EQ(tp()->device, slave);
    ASSERT_EQ(ioctl_int(master, TIOCPKT, 1), 0);
    ASSERT_EQ(master_write("\x13"), 0);
    EXPECT_EQ(master_read(), std::string("\x04", 1));
}

// Leaving and regaining the conventional ^S/^Q pair is reported once
// each way.
TEST_F(Ptys, PacketModeReportsStopCharacterChanges) {
    ASSERT_EQ(ioctl_int(master, TIOCPKT, 1), 0);
    ASSERT_EQ(set_stop_char(0x05), 0);
    EXPECT_EQ(master_read(), std::string("\x10", 1));
    ASSERT_EQ(set_stop_char(0x05), 0);
    EXPECT_EQ(master_read(), "") << "no change, no report";
    ASSERT_EQ(set_stop_char(0x13), 0);
    EXPECT_EQ(master_read(), std::string("\x20", 1));
}

// In remote mode one write is one record: the slave reads exactly its
// bytes, and a second write waits until that record is read.
TEST_F(Ptys, RemoteModeDeliversWholeRecords) {
    ASSERT_EQ(ioctl_int(master, TIOCREMOTE, 1), 0);
    size_t done = 0;
    ASSERT_EQ(master_write("abc", IO_NDELAY, &done), 0);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(master_write("de", IO_NDELAY, &done), EWOULDBLOCK);
    EXPECT_EQ(done, 0u) << "nothing of the refused write is taken";

    char buf[16] = {};
    size_t n = 0;
    ASSERT_EQ(transfer(ptsread, slave, UIO_READ, buf, sizeof buf, IO_NDELAY, &n), 0);
    EXPECT_EQ(std::string(buf, n), "abc");

    ASSERT_EQ(master_write("de", IO_NDELAY, &done), 0);
    ASSERT_EQ(transfer(ptsread, slave, UIO_READ, buf, sizeof buf, IO_NDELAY, &n), 0);
    EXPECT_EQ(std::string(buf, n), "de");
    EXPECT_EQ(transfer(ptsread, slave, UIO_READ, buf, sizeof buf, IO_NDELAY, &n), EWOULDBLOCK);
}

// A record as long as the queue keeps its last byte: the write is cut
// short rather than the terminator taking a data byte's place.
TEST_F(Ptys, RemoteModeLongRecordKeepsItsLastByte) {
    ASSERT_EQ(ioctl_int(master, TIOCREMOTE, 1), 0);
    const size_t q = static_cast<size_t>(tp()->queue_size);
    std::string big(q + 10, 'x');
    big[q - 2] = 'y';
    size_t done = 0;
    ASSERT_EQ(master_write(big, IO_NDELAY, &done), 0);
    ASSERT_EQ(done, q - 1);
    std::string got(q + 10, '\0');
    size_t n = 0;
    ASSERT_EQ(transfer(ptsread, slave, UIO_READ, got.data(), got.size(), IO_NDELAY, &n), 0);
    ASSERT_EQ(n, q - 1);
    EXPECT_EQ(got[q - 2], 'y');
}

// User-control requests on the slave reach the master as one byte each;
// the group's request 0 is accepted and reports nothing.
TEST_F(Ptys, UserControlRequestsReachTheMaster) {
    ASSERT_EQ(ioctl_int(master, TIOCUCNTL, 1), 0);
    EXPECT_EQ(ptyioctl(slave, UIOCCMD_GROUP | 5, nullptr, kRW, curlwp), 0);
    EXPECT_EQ(master_read(), std::string("\x05", 1));
    EXPECT_EQ(ptyioctl(slave, UIOCCMD_GROUP, nullptr, kRW, curlwp), 0);
    EXPECT_EQ(master_read(), "");
    ASSERT_EQ(slave_write("ok"), 0);
    EXPECT_EQ(master_read(), std::string("\0ok", 3));

    ASSERT_EQ(ioctl_int(master, TIOCUCNTL, 0), 0);
    EXPECT_NE(ptyioctl(slave, UIOCCMD_GROUP | 5, nullptr, kRW, curlwp), 0) << "without the mode nobody answers";
    EXPECT_EQ(master_read(), "");
}

TEST_F(Ptys, RefusedRequests) {
    char c;
    EXPECT_EQ(transfer(ptcread, master, UIO_READ, &c, 0, IO_NDELAY, nullptr), EINVAL);

    struct Case {
        intptr_t sig;
        int error;
    };
    for (const Case& k : {Case{0, EINVAL}, Case{64, EINVAL}, Case{-1, EINVAL}, Case{63, 0}, Case{1, 0}}) {
        SCOPED_TRACE(k.sig);
        void* arg = reinterpret_cast<void*>(k.sig);
        EXPECT_EQ(ptyioctl(master, TIOCSIG, &arg, kRW, curlwp), k.error);
    }

    ASSERT_EQ(ioctl_int(master, TIOCPKT, 1), 0);
    EXPECT_EQ(ioctl_int(master, TIOCUCNTL, 1), EINVAL);
    ASSERT_EQ(ioctl_int(master, TIOCPKT, 0), 0);
    ASSERT_EQ(ioctl_int(master, TIOCUCNTL, 1), 0);
    EXPECT_EQ(ioctl_int(master, TIOCPKT, 1), EINVAL);

    EXPECT_EQ(ptcopen(master, kRW, 0, curlwp), EIO) << "a second master";
}

// Without its master a slave cannot write; a master opened again serves
// it.
TEST_F(Ptys, SlaveWithoutMaster) {
    ASSERT_EQ(ptcclose(master, kRW, 0, curlwp), 0);
    EXPECT_EQ(slave_write("x"), EIO);
    ASSERT_EQ(ptcopen(master, kRW, 0, curlwp), 0);
    EXPECT_EQ(slave_write("x"), 0);
}

// The master is readable when the slave's output or a control byte
// waits, not while output is stopped; writable while input has room.
TEST_F(Ptys, MasterReadiness) {
    constexpr int kAll = POLLIN | POLLRDNORM | POLLOUT | POLLHUP;
    EXPECT_EQ(ptcpoll(master, kAll, curlwp), POLLOUT);
    ASSERT_EQ(slave_write("x"), 0);
    EXPECT_EQ(ptcpoll(master, kAll, curlwp), POLLIN | POLLRDNORM | POLLOUT);
    ASSERT_EQ(master_write("\x13"), 0);
    EXPECT_EQ(ptcpoll(master, POLLIN, curlwp), 0) << "stopped";
    ASSERT_EQ(master_write("\x11"), 0);
    EXPECT_EQ(ptcpoll(master, POLLIN, curlwp), POLLIN);
    ASSERT_EQ(ioctl_int(master, TIOCUCNTL, 1), 0);
    EXPECT_EQ(master_read(), std::string("\0x", 2));
    EXPECT_EQ(ptcpoll(master, POLLIN, curlwp), 0);
    EXPECT_EQ(ptyioctl(slave, UIOCCMD_GROUP | 7, nullptr, kRW, curlwp), 0);
    EXPECT_EQ(ptcpoll(master, POLLIN, curlwp), POLLIN) << "a user-control byte waits";
    EXPECT_EQ(master_read(), std::string("\x07", 1));

    // A full input queue is not writable once no line can end in it.
    std::string fill(static_cast<size_t>(tp()->queue_size), 'a');
    size_t done = 0;
    EXPECT_EQ(master_write(fill, IO_NDELAY, &done), 0);
    EXPECT_EQ(ptcpoll(master, POLLOUT, curlwp), POLLOUT) << "canonical with no line yet: still room to end one";
    struct termios t;
    ASSERT_EQ(ptyioctl(slave, TIOCGETA, &t, kRW, curlwp), 0);
    t.c_lflag &= ~(ICANON | ECHO);
    ASSERT_EQ(ptyioctl(slave, TIOCSETA, &t, kRW, curlwp), 0);
    EXPECT_EQ(ptcpoll(master, POLLOUT, curlwp), 0);
    EXPECT_EQ(master_write("b", IO_NDELAY, &done), EWOULDBLOCK);
}

// A settings request on the master throws away the output the slave
// still has queued, whichever interface it comes through.
TEST_F(Ptys, MasterSettingsRequestsFlushPendingOutput) {
    struct termios now;
    ASSERT_EQ(ptyioctl(slave, TIOCGETA, &now, kRW, curlwp), 0);
    const unsigned long kRequests[] = {TIOCSETD, TIOCSETA, TIOCSETAW, TIOCSETAF, 0x80067409UL, 0x8006740aUL};
    for (const unsigned long cmd : kRequests) {
        SCOPED_TRACE(cmd);
        ASSERT_EQ(slave_write("hi"), 0);
        ASSERT_EQ(tp()->out_queue.cl_count, 2);
        // The current settings in each form, so the request changes nothing.
        union {
            struct termios t;
            int disc;
            char old[8];
        } arg;
        memset(&arg, 0, sizeof arg);
        if (cmd == TIOCSETD)
            ASSERT_EQ(ptyioctl(slave, TIOCGETD, &arg.disc, kRW, curlwp), 0);
        else if (cmd == 0x80067409UL || cmd == 0x8006740aUL)
            (void)ptyioctl(slave, 0x40067408UL, arg.old, kRW, curlwp);
        else
            arg.t = now;
        (void)ptyioctl(master, cmd, &arg, kRW, curlwp);
        EXPECT_EQ(tp()->out_queue.cl_count, 0);
        ndflush(&tp()->out_queue, tp()->out_queue.cl_count);
    }
}

TEST(PtyNames, BuiltInNames) {
    struct Case {
        int minor;
        char ms;
        const char* name;
    };
    const Case kCases[] = {{0, 'p', "/dev/ptyp0"},   {0, 't', "/dev/ttyp0"},   {31, 't', "/dev/ttyqf"},
                           {255, 't', "/dev/ttyTf"}, {256, 't', "/dev/ttypg"}, {302, 'p', "/dev/ptyqg"},
                           {991, 't', "/dev/ttyTZ"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.minor);
        char buf[PTY_NAME_LEN];
        ASSERT_EQ(ptm_qelpty.makename(nullptr, curlwp, buf, sizeof buf, pty_makedev(c.ms, c.minor), c.ms), 0);
        EXPECT_STREQ(buf, c.name);
    }
    char buf[64];
    EXPECT_EQ(ptm_qelpty.makename(nullptr, curlwp, buf, sizeof buf, pty_makedev('t', 992), 't'), EINVAL)
        << "past the letter tables";
    EXPECT_EQ(ptm_qelpty.makename(nullptr, curlwp, buf, PTY_NAME_LEN - 1, pty_makedev('t', 0), 't'), EINVAL);
}

// The table doubles past a minor, never beyond the limit; the limit is
// never set below the table or, with the built-in names, above 992.
TEST_F(Ptys, TableGrowsUpToTheLimit) {
    ASSERT_EQ(npty, 16) << "this test expects the table as attached";
    EXPECT_EQ(pty_check(20), 0);
    EXPECT_EQ(npty, 32);
    EXPECT_NE(pt_softc[20], nullptr);
    EXPECT_EQ(pt_softc[kMinor]->pty_term, tp()) << "records survive the move";

    EXPECT_EQ(pty_maxptys(31, true), 0);
    EXPECT_EQ(pty_maxptys(993, true), 0);
    EXPECT_EQ(pty_maxptys(0, false), 992);
    EXPECT_EQ(pty_maxptys(40, true), 40);

    logged.clear();
    void (*const tap)(int) = prf_log_tap;
    prf_log_tap = [](int c) { logged += static_cast<char>(c); };
    EXPECT_EQ(pty_check(40), ENXIO);
    prf_log_tap = tap;
    EXPECT_NE(logged.find("pty: table is full - increase kern.maxptys\n"), std::string::npos) << logged;
    EXPECT_EQ(pty_check(39), 0);
    EXPECT_EQ(npty, 40) << "capped at the limit";

    EXPECT_EQ(pty_maxptys(992, true), 992);
    EXPECT_EQ(pty_check(991), 0);
    EXPECT_EQ(npty, 992);
    EXPECT_EQ(pty_check(992), ENXIO);
    EXPECT_EQ(npty, 992);
}

}  // namespace
