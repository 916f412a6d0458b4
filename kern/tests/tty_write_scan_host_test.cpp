// ttwrite's runs of text that need no translation, found a word at a
// time: whatever the byte and wherever it falls against the word
// boundaries, a write must queue what ttyoutput makes of the same bytes
// one at a time, and leave the same column.

#include <gtest/gtest.h>

#include <string>

#include "kern/tests/tty_test_support.h"
#include "sys/tty.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

struct result {
    std::string out;
    int column;
};

constexpr tcflag_t kOflag = OPOST | ONLCR | OTABEXPAND;

result written(const std::string& s) {
    tty_test::loopback line;
    line.tp->termios.c_oflag = kOflag;
    size_t n = 0;
    EXPECT_EQ(line.write(s, 0, &n), 0);
    EXPECT_EQ(n, s.size());
    return {line.drained, line.tp->column};
}

result one_at_a_time(const std::string& s) {
    tty_test::loopback line;
    line.hold = true;
    line.tp->termios.c_oflag = kOflag;
    mutex_enter(&tty_lock);
    for (unsigned char c : s) (void)ttyoutput(c, line.tp);
    mutex_exit(&tty_lock);
    return {line.queued(), line.tp->column};
}

class TtyWriteScan : public ::testing::Test {
protected:
    void SetUp() override { tty_test::setup(); }
    void TearDown() override { host::run_all(); }
};

// Each byte value after 0 to 7 plain bytes (every alignment of the chunk
// buffer's words), with plain text after it.
TEST_F(TtyWriteScan, EveryByteAtEveryAlignment) {
    for (int lead = 0; lead < 8; lead++) {
        for (int b = 0; b < 256; b++) {
            const std::string s = std::string(size_t(lead), 'x') + char(b) + "abcdefghijk";
            SCOPED_TRACE(testing::Message() << "lead " << lead << ", byte " << b);
            const result got = written(s);
            const result want = one_at_a_time(s);
            ASSERT_EQ(got.out, want.out);
            ASSERT_EQ(got.column, want.column);
        }
    }
}

// Text mixing every class over several chunks: lines of printable text,
// bytes above 0x7e, tabs, backspaces and controls.
TEST_F(TtyWriteScan, MixedTextOverSeveralChunks) {
    std::string s;
    for (int i = 0; i < 700; i++) {
        const int k = i % 97;
        s.push_back(k == 96 ? '\n' : k == 40 ? '\t' : k == 60 ? '\b' : k == 70 ? char(0x7f) : k == 80 ? char(0xe9)
                                                                                          : char(' ' + (i * 7) % 95));
    }
    const result got = written(s);
    const result want = one_at_a_time(s);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.column, want.column);
}

}  // namespace
