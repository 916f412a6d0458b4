// A scripted console for the debugger's host tests: cngetc takes the keys
// of a script, cnputc appends to a record (without the carriage returns
// the console layer puts before newlines).  Each test starts from the
// debugger's default settings.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_output.h"
#include "sys/cons.h"

namespace ddbtest {

inline std::string keys;
inline size_t key_pos;
inline std::string out;

inline int script_getc(dev_t) {
    // A test that reads past its script would otherwise wait for ever.
    if (key_pos >= keys.size()) throw std::runtime_error("the debugger read past the key script");
    return static_cast<unsigned char>(keys[key_pos++]);
}

inline void script_putc(dev_t, int c) {
    if (c != '\r') out += static_cast<char>(c);
}

inline struct consdev script_cons = {
    nullptr, nullptr, script_getc, script_putc, nullptr, nullptr, nullptr, nullptr, 0, CN_NORMAL,
};

class DdbConsole : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cn_ = cn_tab;
        cn_tab = &script_cons;
        keys.clear();
        key_pos = 0;
        out.clear();
        db_radix = 16;
        db_max_line = 24;
        db_max_width = 80;
        db_tab_stop_width = 8;
        db_output_position = db_last_non_space = db_output_line = 0;
        db_dot = db_prev = db_next = db_last_addr = 0;
        db_flush_lex();
    }
    void TearDown() override {
        cn_tab = saved_cn_;
        EXPECT_EQ(key_pos, keys.size()) << "keys left unread";
    }

private:
    struct consdev* saved_cn_ = nullptr;
};

// Runs fn under a recovery point of its own, as the command loop does;
// false when fn left through db_error.
template <typename Fn>
bool run_recovering(Fn fn) {
    kjmpbuf_t jb;
    kjmpbuf_t* saved = db_recover;
    db_recover = &jb;
    volatile bool finished = false;
    if (setjmp(&jb) == 0) {
        fn();
        finished = true;
    }
    db_recover = saved;
    return finished;
}

}  // namespace ddbtest
