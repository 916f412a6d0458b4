// The debugger's machine layer on the board: a write into kernel text
// that the next call executes (the suite also runs with the caches
// modelled, where a missing I-cache sync leaves the old instruction), a
// read of an unmapped address, a stack trace over real frames, and
// watchpoints stopping real writes.

#include <machine/pmap.h>
#include <machine/pte.h>
#include <machine/bootconfig.h>
#include <machine/db_machdep.h>

#include <stdarg.h>

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_output.h"
#include "ddb/db_run.h"
#include "lib/libkern/libkern.h"
#include "ddb/tests/db_board_console.h"
#include "kern/tests/ktest_boot_word.h"
#include "sys/cons.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"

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

using db_board::descriptor_of;

// The kernel may write the page at va (a 64 KB page may have become
// sixteen 4 KB ones of the same permissions on the way).
bool kernel_writable(vaddr_t va) {
    const pt_entry_t d = descriptor_of(va);
    return d != 0 && (d & pte_l2_s_prot_w) == pte_l2_s_prot_w;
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

// A console that types a script into the debugger, then "c" at every
// prompt after it, and records what the debugger prints.
const char* script;
const char* const resume = "c\r";
const char* resume_at = resume;
int script_getc(dev_t) {
    if (script != nullptr && *script != '\0') return *script++;
    if (*resume_at == '\0') resume_at = resume;
    return *resume_at++;
}
struct consdev script_cons = {nullptr, nullptr, script_getc, db_board::record_putc, nullptr, nullptr, nullptr, nullptr,
                              0, CN_NORMAL};

// Stops through the breakpoint word with the script typed at the prompt.
void debugger_session(const char* text) {
    script = text;
    resume_at = resume;
    cpu_Debugger();
}

const char* find(const char* hay, const char* needle) {
    const size_t n = strlen(needle);
    for (; *hay != '\0'; hay++)
        if (strncmp(hay, needle, n) == 0) return hay;
    return nullptr;
}

size_t count_of(const char* needle) {
    size_t n = 0;
    const size_t len = strlen(needle);
    for (const char* p = seen; (p = find(p, needle)) != nullptr; p += len) n++;
    return n;
}

// What a whole session prints, beyond the shared recorder's room.
char session_out[4096];
size_t session_len;
void session_putc(dev_t, int c) {
    if (c != '\r' && session_len + 1 < sizeof session_out) session_out[session_len++] = static_cast<char>(c);
    session_out[session_len] = '\0';
}
struct consdev session_cons = {nullptr, nullptr, script_getc, session_putc, nullptr, nullptr, nullptr, nullptr, 0,
                               CN_NORMAL};

__attribute__((noinline)) void watched_store(volatile uint32_t* at, uint32_t value) { *at = value; }


}  // namespace

// Named for the debugger's commands: plain symbols, not mangled ones.
extern "C" {
__attribute__((noinline)) int ddb_session_leaf(int x) {
    __asm volatile("");
    return x * 3;
}
__attribute__((noinline)) int ddb_session_c(int x) { return ddb_session_leaf(x + 1) + 1; }
__attribute__((noinline)) int ddb_session_b(int x) { return ddb_session_c(x + 1) + 1; }
__attribute__((noinline)) int ddb_session_a(int x) { return ddb_session_b(x + 1) + 1; }
}

KTEST(ddb_md, text_write_changes_what_the_function_returns) {
    int (*volatile fn)(void) = ddb_md_answer;
    KT_EXPECT_EQ(fn(), 41);  // now in the I-cache
    const uint32_t* word = db_board::answer_word(ddb_md_answer);
    KT_ASSERT_TRUE(word != nullptr);
    const vaddr_t va = reinterpret_cast<vaddr_t>(word);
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

// A write inside a watched range stops at the writing instruction and then
// lands; a write elsewhere on the page lands without a stop; after the
// watchpoint goes the page is writable as before.  Both a page of kernel
// memory and a page the start-up mapped, whose mapping no fault could make
// writable again: the FIQ stack's, mapped by small pages wherever the link
// puts things, whose low words no FIQ ever reaches (none is taken).
KTEST(ddb_md, watchpoint_stops_a_write_and_the_write_lands) {
    const vaddr_t kmem = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_WIRED | UVM_KMF_ZERO);
    KT_ASSERT_TRUE(kmem != 0);
    const vaddr_t image = fiqstack.bc_va;
    struct consdev* saved_cn = cn_tab;
    cn_tab = &script_cons;
    db_board::drop_cr = true;
    const vaddr_t bases[] = {kmem, image};
    for (const vaddr_t base : bases) {
        auto* words = reinterpret_cast<volatile uint32_t*>(base);
        paddr_t frame = 0;
        KT_ASSERT_TRUE(pmap_extract(pmap_kernel(), base, &frame));
        KT_ASSERT_TRUE(kernel_writable(base));
        char line[64];
        kern::snprintf(line, sizeof line, "watch 0x%lx 4\rc\r", static_cast<unsigned long>(base + 8));
        clear();
        debugger_session(line);
        KT_EXPECT_TRUE(db_watchpoints_inserted);
        KT_EXPECT_TRUE(!kernel_writable(base));  // read-only while the kernel runs

        clear();
        watched_store(&words[2], 7);
        KT_EXPECT_EQ(words[2], 7u);
        KT_EXPECT_EQ(count_of("Stopped in pid"), 1u);
        KT_EXPECT_EQ(count_of("watched_store"), 1u);
        KT_EXPECT_TRUE(db_watchpoints_inserted);  // back after the write

        clear();
        watched_store(&words[100], 5);
        KT_EXPECT_EQ(words[100], 5u);
        KT_EXPECT_EQ(count_of("Stopped"), 0u);

        clear();
        watched_store(&words[2], 8);
        KT_EXPECT_EQ(words[2], 8u);
        KT_EXPECT_EQ(count_of("Stopped in pid"), 1u);

        kern::snprintf(line, sizeof line, "dwatch 0x%lx\rc\r", static_cast<unsigned long>(base + 8));
        debugger_session(line);
        KT_EXPECT_TRUE(kernel_writable(base));
        clear();
        watched_store(&words[2], 9);
        KT_EXPECT_EQ(words[2], 9u);
        KT_EXPECT_EQ(count_of("Stopped"), 0u);
        KT_EXPECT_TRUE(kernel_writable(base));
        paddr_t after = 0;
        KT_EXPECT_TRUE(pmap_extract(pmap_kernel(), base, &after));
        KT_EXPECT_EQ(after, frame);
    }
    cn_tab = saved_cn;
    db_board::drop_cr = false;
    uvm_km_free(kernel_map, kmem, PAGE_SIZE, UVM_KMF_WIRED);
}

// A session at the console: a breakpoint set by name stops the call chain
// at its leaf, the trace names the callers, single steps and a step to the
// return move through the leaf, and the chain still computes its result;
// once deleted the breakpoint stops nothing.  A command that faults (a
// frame at an unmapped address) ends with the debugger's message, and the
// session goes on.
// Memory mapped by a section cannot be protected a page at a time: the
// debugger says so when it leaves, and no longer once the watchpoint goes.
KTEST(ddb_md, watchpoint_on_a_section_says_it_is_not_protected) {
    const vaddr_t text = KERNEL_BASE + 0x100;  // the text's first megabyte is one section
    pd_entry_t* pde = nullptr;
    pt_entry_t* pte = nullptr;
    KT_ASSERT_TRUE(pmap_get_pde_pte(pmap_kernel(), text, &pde, &pte));
    KT_ASSERT_EQ(*pde & L1_TYPE_MASK, static_cast<pd_entry_t>(L1_TYPE_S));
    struct consdev* saved_cn = cn_tab;
    cn_tab = &script_cons;
    db_board::drop_cr = true;
    char line[64];
    kern::snprintf(line, sizeof line, "watch 0x%lx 4\rc\r", static_cast<unsigned long>(text));
    clear();
    debugger_session(line);
    KT_EXPECT_EQ(count_of("0xf0000000 is mapped by a section; not protected."), 1u);
    kern::snprintf(line, sizeof line, "dwatch 0x%lx\rc\r", static_cast<unsigned long>(text));
    clear();
    debugger_session(line);
    KT_EXPECT_EQ(count_of("not protected"), 0u);
    cn_tab = saved_cn;
    db_board::drop_cr = false;
}

KTEST(ddb_md, breakpoint_session_over_a_real_call_chain) {
    struct consdev* saved_cn = cn_tab;
    cn_tab = &session_cons;
    session_len = 0;
    debugger_session("break ddb_session_leaf\rc\r"
                     "trace\rstep\rstep,2\rnext\rmachine frame 0xeffff000\rdelete ddb_session_leaf\rc\r");
    const int first = ddb_session_a(1);
    const size_t after_first = session_len;
    const int second = ddb_session_a(2);
    cn_tab = saved_cn;
    KT_EXPECT_EQ(first, 3 * 4 + 3);
    KT_EXPECT_EQ(second, 3 * 5 + 3);
    KT_EXPECT_EQ(session_len, after_first);  // no stop the second time
    const char* const out = session_out;
    const char* hit = find(out, "Breakpoint in pid");
    KT_ASSERT_TRUE(hit != nullptr);
    KT_EXPECT_TRUE(find(hit, "ddb_session_leaf") != nullptr);
    const char* trace = find(hit, "db> trace");
    KT_ASSERT_TRUE(trace != nullptr);
    // Callers in order, innermost first.
    const char* c = find(trace, "ddb_session_c");
    const char* b = c != nullptr ? find(c, "ddb_session_b") : nullptr;
    const char* a = b != nullptr ? find(b, "ddb_session_a") : nullptr;
    KT_EXPECT_TRUE(c != nullptr && b != nullptr && a != nullptr);
    // Each step stops one instruction on, still in the leaf.
    const char* step = find(trace, "db> step\n");
    KT_ASSERT_TRUE(step != nullptr);
    KT_EXPECT_TRUE(find(step, "Stopped in pid") != nullptr);
    KT_EXPECT_TRUE(find(step, "ddb_session_leaf+0x4") != nullptr);
    const char* next = find(step, "db> next");
    KT_ASSERT_TRUE(next != nullptr);
    KT_EXPECT_TRUE(find(next, "Stopped in pid") != nullptr);
    const char* frame = find(next, "db> machine frame");
    KT_ASSERT_TRUE(frame != nullptr);
    KT_EXPECT_TRUE(find(frame, "Faulted in DDB; continuing...") != nullptr);
    KT_EXPECT_TRUE(find(frame, "db> delete") != nullptr);
}

// For tests/ddb/ddb_session.exp, which types at the console (the run names
// "ddb_session"): a stop, then a call chain whose leaf the session breaks
// on; the chain must still compute its result after the session's steps.
extern "C" {
__attribute__((noinline)) int ddb_console_leaf(int x) {
    __asm volatile("");
    return x * 3;
}
__attribute__((noinline)) int ddb_console_c(int x) { return ddb_console_leaf(x + 1) + 1; }
__attribute__((noinline)) int ddb_console_b(int x) { return ddb_console_c(x + 1) + 1; }
__attribute__((noinline)) int ddb_console_a(int x) { return ddb_console_b(x + 1) + 1; }
__attribute__((noinline)) int ddb_console_sum(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j,
                                              int k) {
    return a + b + c + d + e + f + g + h + i + j + k;
}
}

KTEST(ddb_console, session) {
    if (!ktest_boot_word("ddb_session")) return;
    kern::printf("# ddb-session: stopping\n");
    cpu_Debugger();
    KT_EXPECT_EQ(ddb_console_a(1), 3 * 4 + 3);
    KT_EXPECT_EQ(ddb_console_sum(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), 66);
}

// A panic in a run that asks the debugger to stop (onpanic 1): the session
// traces and reboots from the prompt.
KTEST(ddb_console, panic_stops) {
    if (!ktest_boot_word("ddb_panic")) return;
    db_onpanic = 1;
    panic("ddb session panic");
}
