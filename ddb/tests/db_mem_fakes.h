// Fake memory, symbols and banked stack pointers for the debugger's memory
// and variable tests.  The machine layer's copies, its address check, the
// symbol lookups and get_stackptr are wrapped at link time (see the
// program's link options); the wrappers live in db_examine_host_test.cpp.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

#include "ddb/db_lex.h"
#include "ddb/tests/db_console_fixture.h"

namespace ddbfake {

// One mapped page; every other address is unmapped.
constexpr uint32_t kBase = 0x1000;
constexpr uint32_t kSize = 0x1000;
inline unsigned char mem[kSize];
// Reads and writes the machine layer was asked for outside the page.
inline int bad_accesses;

// One function symbol, "fake_func" at kSymbol; a word symbol "fake_word" at
// kBase (for the name lookups).
constexpr uint32_t kSymbol = 0x1100;
// Banked stack pointers by mode.
inline uint32_t und_sp, abt_sp, irq_sp;

inline bool mapped(uint32_t a) { return a >= kBase && a - kBase < kSize; }

inline void fill(uint32_t addr, const std::string& bytes) {
    memcpy(mem + (addr - kBase), bytes.data(), bytes.size());
}

// The page zeroed, the settings at their defaults, output recorded.
class MemConsole : public ddbtest::DdbConsole {
protected:
    void SetUp() override {
        DdbConsole::SetUp();
        memset(mem, 0, sizeof mem);
        bad_accesses = 0;
    }
};

// The lexer over text (which ends with its newline).
inline void set_text(const std::string& text) {
    ASSERT_LT(text.size(), sizeof db_line);
    memcpy(db_line, text.data(), text.size());
    db_flush_lex();
    db_set_line(db_line, db_line + text.size());
}

// What the console shows: tabs out to the next multiple of 8, no trailing
// white space on a line (the output layer never sends it).
inline std::string shown(const std::string& text) {
    std::string out, line;
    auto end_line = [&] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line;
        line.clear();
    };
    for (char c : text) {
        if (c == '\t') {
            do line += ' '; while (line.size() % 8 != 0);
        } else if (c == '\n') {
            end_line();
            out += '\n';
        } else {
            line += c;
        }
    }
    end_line();
    return out;
}

}  // namespace ddbfake
