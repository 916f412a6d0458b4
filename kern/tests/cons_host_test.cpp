// The host's console, and the console-layer cases that need host-only
// stand-ins (a terminal to redirect to).
//
// On the board the early console is cn_tab from the moment the serial
// port is mapped.  The host's counterpart is installed here before any
// test runs: it passes characters to the host's early_putchar capture
// (host::console_take), without the CR that cnputc puts before each
// newline, so captured text reads as the kernel printed it.

#include <gtest/gtest.h>

#include "sys/cons.h"
#include "sys/early_cons.h"
#include "sys/tty.h"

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
struct tty fake_tty = [] {
    struct tty t{};
    t.device = kTtyDev;
    return t;
}();
struct tty* const kTty = &fake_tty;

class Redirect : public ::testing::Test {
protected:
    void SetUp() override {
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
