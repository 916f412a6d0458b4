// The host's console, and the console-layer cases that need host-only
// fixtures (a terminal to redirect to, devices behind /dev/console, an
// authorisation listener).
//
// On the board the early console is cn_tab from the moment the serial
// port is mapped.  The host's counterpart is installed here before any
// test runs: it passes characters to the host's early_putchar capture
// (host::console_take), without the CR that cnputc puts before each
// newline, so captured text reads as the kernel printed it.

#include <gtest/gtest.h>

#include <string>

#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/early_cons.h"
#include "kern/tests/kauth_host_once.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/tty.h"
#include "sys/ttycom.h"
#include "sys/uio.h"

namespace {

int host_cngetc(dev_t) { return -1; }
void host_cnputc(dev_t, int c) {
    if (c != '\r') early_putchar(c);
}

struct consdev host_consdev = {
    nullptr, nullptr, host_cngetc, host_cnputc, nullptr, nullptr, nullptr, nullptr, NODEV, CN_NORMAL,
};

[[maybe_unused]] const bool host_console_installed = [] {
    cn_tab = &host_consdev;
    return true;
}();

// The terminal output may be redirected to, and its device number.
constexpr dev_t kTtyDev = 0x0c01;
constexpr dev_t kConsDev = 0x0b00;
struct tty redirect_tty;
struct tty* const kTty = &redirect_tty;

class Redirect : public ::testing::Test {
protected:
    void SetUp() override {
        redirect_tty.device = kTtyDev;
        saved_tab = cn_tab;
        saved_constty = constty;
        cd = host_consdev;
        cd.cn_dev = kConsDev;
        cn_tab = &cd;
        constty = kTty;
    }
    void TearDown() override {
        cn_tab = saved_tab;
        constty = saved_constty;
    }
    struct consdev cd;
    struct consdev* saved_tab;
    struct tty* saved_constty;
};

}  // namespace

TEST_F(Redirect, UnitZeroFollowsTheTerminal) {
    dev_t d = 0;
    int error = -1;
    ASSERT_TRUE(cn_redirect(&d, 0, &error));
    EXPECT_EQ(d, kTtyDev);
    // A read of the redirected unit returns no bytes: refused, error 0.
    d = 0;
    EXPECT_FALSE(cn_redirect(&d, 1, &error));
    EXPECT_EQ(error, 0);
}

TEST_F(Redirect, UnitOneAndRemoteConsolesAreNeverRedirected) {
    for (int is_read = 0; is_read < 2; ++is_read) {
        dev_t d = 1;
        int error = -1;
        ASSERT_TRUE(cn_redirect(&d, is_read, &error));
        EXPECT_EQ(d, kConsDev);
    }
    cd.cn_pri = CN_REMOTE;
    dev_t d = 0;
    int error = -1;
    ASSERT_TRUE(cn_redirect(&d, 1, &error));
    EXPECT_EQ(d, kConsDev);
}

TEST_F(Redirect, WithoutConsoleWritesGoToTheTerminal) {
    cn_tab = nullptr;
    dev_t d = 0;
    int error = -1;
    ASSERT_TRUE(cn_redirect(&d, 0, &error));
    EXPECT_EQ(d, kTtyDev);
    d = 1;
    EXPECT_FALSE(cn_redirect(&d, 0, &error));
    EXPECT_EQ(error, ENXIO);
}

namespace {

// Two devices behind /dev/console, the console's and the terminal's:
// each entry point records which one was reached.
std::string reached;
int dev_read(dev_t d, struct uio* uio, int) {
    reached += "read " + std::to_string(cn_minor(d)) + ";";
    char c = static_cast<char>('0' + cn_minor(d));
    return uiomove(&c, 1, uio);
}
int dev_write(dev_t d, struct uio*, int) {
    reached += "write " + std::to_string(cn_minor(d)) + ";";
    return 0;
}
int dev_ioctl(dev_t d, unsigned long, void*, int, struct lwp*) {
    reached += "ioctl " + std::to_string(cn_minor(d)) + ";";
    return 0;
}
int dev_poll(dev_t d, int events, struct lwp*) {
    reached += "poll " + std::to_string(cn_minor(d)) + ";";
    return events;
}
int dev_kqfilter(dev_t d, struct knote*) {
    reached += "kqfilter " + std::to_string(cn_minor(d)) + ";";
    return 0;
}
int dev_open(dev_t, int, int, struct lwp*) { return 0; }
const struct cdevsw behind_cdevsw = {
    dev_open, dev_open, dev_read, dev_write, dev_ioctl, nullptr, nullptr, dev_poll, nullptr, dev_kqfilter, nullptr,
    DEVSW_OTHER,
};

// Minor 1 of the test major is the console's device, minor 2 the
// terminal's.
class ConsoleDevice : public Redirect {
protected:
    void SetUp() override {
        Redirect::SetUp();
        int b = -1;
        ASSERT_EQ(devsw_attach("tconsdev", nullptr, &b, &behind_cdevsw, &major), 0);
        cd.cn_dev = devsw_makedev(1, static_cast<uint32_t>(major));
        redirect_tty.device = devsw_makedev(2, static_cast<uint32_t>(major));
        reached.clear();
    }
    void TearDown() override {
        EXPECT_EQ(devsw_detach(nullptr, &behind_cdevsw), 0);
        Redirect::TearDown();
    }
    int major = -1;
};

int read_one(dev_t unit, char* c, int* error) {
    struct iovec iov = {c, 1};
    struct uio uio = {&iov, 1, 0, 1, UIO_READ, nullptr};
    uio_setup_sysspace(&uio);
    *error = cnread(unit, &uio, 0);
    return 1 - static_cast<int>(uio.uio_resid);
}

}  // namespace

// While output is redirected, unit 0 reads nothing and writes, controls
// and polls the terminal; unit 1 is the console all through.
TEST_F(ConsoleDevice, UnitsReachTheirDevices) {
    struct Case {
        dev_t unit;
        bool redirected;
        const char* reached;
        int nread;
    };
    const Case cases[] = {
        {0, true, "write 2;ioctl 2;poll 2;kqfilter 2;", 0},
        {1, true, "read 1;write 1;ioctl 1;poll 1;kqfilter 1;", 1},
        {0, false, "read 1;write 1;ioctl 1;poll 1;kqfilter 1;", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << k.unit << (k.redirected ? " redirected" : ""));
        constty = k.redirected ? kTty : nullptr;
        reached.clear();
        char c = 'x';
        int error = -1;
        EXPECT_EQ(read_one(k.unit, &c, &error), k.nread);
        EXPECT_EQ(error, 0);
        if (k.nread == 1) { EXPECT_EQ(c, '1'); }
        struct iovec iov = {&c, 1};
        struct uio uio = {&iov, 1, 0, 1, UIO_WRITE, nullptr};
        uio_setup_sysspace(&uio);
        EXPECT_EQ(cnwrite(k.unit, &uio, 0), 0);
        int arg = 0;
        EXPECT_EQ(cnioctl(k.unit, TIOCGPGRP, &arg, 0, nullptr), 0);
        EXPECT_EQ(cnpoll(k.unit, POLLIN, nullptr), POLLIN);
        struct knote kn{};
        EXPECT_EQ(cnkqfilter(k.unit, &kn), 0);
        EXPECT_EQ(reached, k.reached);
    }
}

TEST_F(ConsoleDevice, WithoutConsoleEveryEntryRefuses) {
    constty = nullptr;
    cn_tab = nullptr;
    char c;
    int error = -1;
    EXPECT_EQ(read_one(1, &c, &error), 0);
    EXPECT_EQ(error, ENXIO);
    EXPECT_EQ(cnpoll(1, POLLIN, nullptr), POLLHUP);
    struct knote kn{};
    EXPECT_EQ(cnkqfilter(1, &kn), ENXIO);
    int arg = 0;
    EXPECT_EQ(cnioctl(1, TIOCGPGRP, &arg, 0, nullptr), ENXIO);
    EXPECT_EQ(reached, "");
}

namespace {

// The device-scope answer to the virtual-console request, and what the
// listener was asked.
int vc_answer;
kauth_action_t vc_action;
void* vc_arg0;
int vc_listener(kauth_cred_t, kauth_action_t action, void*, void* a0, void*, void*, void*) {
    if (action != KAUTH_DEVICE_TTY16) return KAUTH_RESULT_DEFER;
    vc_action = action;
    vc_arg0 = a0;
    return vc_answer;
}

}  // namespace

// TIOCCONS on /dev/console while output is redirected takes it back,
// when the authorisation allows it for the redirection's terminal; it
// does not reach the device behind.
TEST_F(ConsoleDevice, TiocconsEndsTheRedirectionWhenAllowed) {
    kauth_host_once();
    kauth_listener_t lis = kauth_listen_scope(KAUTH_SCOPE_DEVICE, vc_listener, nullptr);
    ASSERT_NE(lis, nullptr);
    kauth_cred_t cred = kauth_cred_alloc();
    struct lwp l{};
    l.l_cred = cred;
    int on = 1;

    vc_answer = KAUTH_RESULT_DENY;
    EXPECT_EQ(cnioctl(0, TIOCCONS, &on, 0, &l), EPERM);
    EXPECT_EQ(vc_action, static_cast<kauth_action_t>(KAUTH_DEVICE_TTY16));
    EXPECT_EQ(vc_arg0, kTty);
    EXPECT_EQ(constty, kTty);

    vc_answer = KAUTH_RESULT_ALLOW;
    EXPECT_EQ(cnioctl(1, TIOCCONS, &on, 0, &l), 0);
    EXPECT_EQ(constty, nullptr);
    EXPECT_EQ(reached, "");

    // Not redirected: the request is the device's.
    EXPECT_EQ(cnioctl(0, TIOCCONS, &on, 0, &l), 0);
    EXPECT_EQ(reached, "ioctl 1;");
    kauth_cred_free(cred);
    kauth_unlisten_scope(lis);
}
