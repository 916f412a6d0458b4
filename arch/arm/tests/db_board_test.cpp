// The debugger's machine layer on the board: a write into kernel text
// that the next call executes (the suite also runs with the caches
// modelled, where a missing I-cache sync leaves the old instruction), a
// read of an unmapped address, and a stack trace over real frames.

#include <machine/pmap.h>
#include <machine/pte.h>
#include <machine/db_machdep.h>

#include <stdarg.h>

#include "ddb/db_access.h"
#include "ddb/db_output.h"
#include "lib/libkern/libkern.h"
#include "ddb/tests/db_board_console.h"
#include "sys/cons.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

using db_board::clear;
using db_board::record_cons;
using db_board::seen;
using db_board::seen_len;

void record_pr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = kern::vsnprintf(seen + seen_len, sizeof seen - seen_len, fmt, ap);
    va_end(ap);
    if (n > 0) seen_len = seen_len + static_cast<size_t>(n) < sizeof seen ? seen_len + n : sizeof seen - 1;
}

__attribute__((noinline)) int ddb_md_answer(void) {
    __asm volatile("");
    return 41;
}

pt_entry_t descriptor_of(vaddr_t va) {
    pd_entry_t* pde = nullptr;
    pt_entry_t* pte = nullptr;
    if (!pmap_get_pde_pte(pmap_kernel(), va, &pde, &pte)) return 0;
    return pte != nullptr ? *pte : *pde;
}

// Four frames deep; the leaf traces from its own frame.
db_addr_t leaf_frame;
__attribute__((noinline)) int ddb_md_chain_d(int x) {
    leaf_frame = reinterpret_cast<db_addr_t>(__builtin_frame_address(0));
    db_stack_trace_print(static_cast<db_expr_t>(leaf_frame), true, 4, "", record_pr);
    __asm volatile("");
    return x + 1;
}
__attribute__((noinline)) int ddb_md_chain_c(int x) { return ddb_md_chain_d(x + 1) + 1; }
__attribute__((noinline)) int ddb_md_chain_b(int x) { return ddb_md_chain_c(x + 1) + 1; }
__attribute__((noinline)) int ddb_md_chain_a(int x) { return ddb_md_chain_b(x + 1) + 1; }

uint32_t hex_at(const char*& p) {
    uint32_t v = 0;
    if (p[0] == '0' && p[1] == 'x') p += 2;
    for (;; p++) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
        else
            return v;
    }
}

}  // namespace

KTEST(ddb_md, text_write_changes_what_the_function_returns) {
    int (*volatile fn)(void) = ddb_md_answer;
    KT_EXPECT_EQ(fn(), 41);  // now in the I-cache
    const auto* text = reinterpret_cast<const uint32_t*>(ddb_md_answer);
    int at = -1;
    for (int i = 0; i < 16 && at < 0; i++)
        if (text[i] == 0xe3a00029u) at = i;  // mov r0, #41
    KT_ASSERT_TRUE(at >= 0);
    const vaddr_t va = reinterpret_cast<vaddr_t>(&text[at]);
    const pt_entry_t before = descriptor_of(va);
    KT_ASSERT_TRUE(before != 0);

    const uint32_t patched = 0xe3a0002au;  // mov r0, #42
    db_write_bytes(va, sizeof patched, reinterpret_cast<const char*>(&patched));
    KT_EXPECT_EQ(fn(), 42);
    KT_EXPECT_EQ(descriptor_of(va), before);

    const uint32_t original = 0xe3a00029u;
    db_write_bytes(va, sizeof original, reinterpret_cast<const char*>(&original));
    KT_EXPECT_EQ(fn(), 41);
    KT_EXPECT_EQ(descriptor_of(va), before);
}

KTEST(ddb_md, read_of_an_unmapped_address_reports_it) {
    const vaddr_t hole = 0xEFFFF000u;
    paddr_t pa;
    KT_ASSERT_TRUE(!pmap_extract(pmap_kernel(), hole, &pa));
    struct consdev* saved_cn = cn_tab;
    const int pos = db_output_position, nonspace = db_last_non_space, lines = db_output_line;
    db_output_position = db_last_non_space = db_output_line = 0;
    cn_tab = &record_cons;
    clear();
    uint32_t word = 0x5a5a5a5a;
    db_read_bytes(hole, sizeof word, reinterpret_cast<char*>(&word));
    cn_tab = saved_cn;
    db_output_position = pos;
    db_last_non_space = nonspace;
    db_output_line = lines;
    KT_EXPECT_STREQ(seen, "address 0xeffff000 is invalid\r\n");
    KT_EXPECT_EQ(word, 0x5a5a5a5au);
}

KTEST(ddb_md, trace_walks_four_real_frames) {
    clear();
    KT_EXPECT_EQ(ddb_md_chain_a(0), 7);
    // One line per frame: the frame, then the pc its function saved as the
    // image's own symbol table names it, just past that function's entry.
    static const char* const names[4] = {"ddb_md_chain_d", "ddb_md_chain_c", "ddb_md_chain_b", "ddb_md_chain_a"};
    const char* p = seen;
    uint32_t last = 0;
    for (int i = 0; i < 4; i++) {
        const uint32_t frame = hex_at(p);
        KT_ASSERT_TRUE(strncmp(p, ": sorvik:", 9) == 0);
        p += 9;
        const char* plus = p;
        while (*plus != '\0' && *plus != '+' && *plus != '\n') plus++;
        KT_ASSERT_TRUE(*plus == '+');
        const size_t n = strlen(names[i]);
        bool named = false;
        for (const char* q = p; q + n <= plus; q++) named = named || strncmp(q, names[i], n) == 0;
        KT_EXPECT_TRUE(named);
        p = plus + 1;
        const uint32_t off = hex_at(p);
        KT_ASSERT_TRUE(*p == '\n');
        p++;
        if (i == 0) KT_EXPECT_EQ(frame, leaf_frame);
        KT_EXPECT_TRUE(frame > last);
        KT_EXPECT_TRUE(off > 0 && off <= 0x20);
        last = frame;
    }
    KT_EXPECT_STREQ(p, "");
}
