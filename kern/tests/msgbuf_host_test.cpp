// The log device with its lock and condition variable made (loginit): a
// reader blocks on an empty buffer until a logged message wakes it.
// Host-only: it needs the host's threads.

#include <string>

#include <gtest/gtest.h>

#include "lib/libkern/libkern.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "tests/host/host_threads.h"

namespace {

alignas(8) char area[256];

struct Reader {
    std::string text;
    int result = -99;
};

int collect(const char* src, size_t n, void* arg) {
    static_cast<Reader*>(arg)->text.append(src, n);
    return 0;
}

void read_blocking(void* arg) {
    auto* r = static_cast<Reader*>(arg);
    r->result = logread_move(64, 0, collect, r);
}

class LogDevice : public ::testing::Test {
protected:
    void SetUp() override {
        static bool inited;
        if (!inited) loginit();
        inited = true;
        saved_p = msgbufp;
        saved_enabled = msgbufenabled;
        saved_mapped = msgbufmapped;
        libkern::memset(area, 0, sizeof area);
        initmsgbuf(area, sizeof area);
        ASSERT_EQ(logopen(0, 0, 0, nullptr), 0);
    }
    void TearDown() override {
        EXPECT_EQ(logclose(0, 0, 0, nullptr), 0);
        msgbufp = saved_p;
        msgbufenabled = saved_enabled;
        msgbufmapped = saved_mapped;
    }
    struct msgbuf* saved_p = nullptr;
    int saved_enabled = 0, saved_mapped = 0;
};

}  // namespace

TEST_F(LogDevice, ReaderSleepsUntilLogWakesIt) {
    Reader r;
    struct lwp* l = host::thread_start("syslogd", read_blocking, &r, 30);
    host::run_ready();
    // Nothing logged yet: the reader waits rather than returning empty.
    ASSERT_FALSE(host::thread_done(l));
    EXPECT_EQ(r.result, -99);

    log(LOG_INFO, "up %d\n", 1);
    host::run_all();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text, "<6>up 1\n");
}

