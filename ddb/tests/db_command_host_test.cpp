// The debugger's command layer over a scripted console: lookup in the
// three tables, the parse of one line with its repeat, the help columns,
// registration, the command loop with its on-enter commands, "call"'s
// argument list, reboot and sync, the stop banner and the panic hook.
// Run control, the stop location and the stack trace are put in place of
// with the linker's --wrap, so the command layer is seen whichever of
// their stand-ins or owners is linked.

#include <gtest/gtest.h>

#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <machine/db_machdep.h>

#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_output.h"
#include "ddb/db_run.h"
#include "ddb/tests/db_console_fixture.h"
#include "kern/kern_malloc_fault.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

using ddbtest::DdbConsole;
using ddbtest::run_recovering;

// ---- What the command layer calls outside itself.

unsigned debugger_entries;

struct StopFake {
    bool stop = true;
    bool keep_breakpoint = true;  // what the stop decision leaves in the flag
    bool seen_flag = false;       // the flag as the stop handler passed it
    // Counts restarts; the banner test expects exactly one per db_trap, also when the stop
    // decision was not to stop.
    int restarts = 0;
    std::vector<int> callbacks;
} stopper;

// The arguments of one stack trace request. modif is a std::string so that the text is copied and
// outlives the caller's buffer.
struct TraceCall {
    db_expr_t addr;
    bool have_addr;
    db_expr_t count;
    std::string modif;
};
std::vector<TraceCall> traces;
bool trace_panics;

}  // namespace

// Only counts and returns, so db_panic and cn_magic_enter run on to their end and the test can
// look at what they left.
extern "C" void cpu_Debugger(void) { ++debugger_entries; }

// The linker sends references to a wrapped symbol to __wrap_ followed by that symbol, so the name
// here spells out the mangled C++ name, and extern "C" keeps it from being mangled once more. The
// parameter types are part of the mangled name: change the real function's signature and this
// name, with the --wrap option, must change too.
extern "C" bool __wrap__Z13db_stop_at_pcP9trapframePb(db_regs_t*, bool* is_breakpoint) {
    // Read before the next line overwrites it: the flag is both input and output.
    stopper.seen_flag = *is_breakpoint;
    *is_breakpoint = stopper.keep_breakpoint;
    return stopper.stop;
}

extern "C" void __wrap__Z16db_restart_at_pcP9trapframeb(db_regs_t*, bool) { stopper.restarts++; }

// The tab goes through db_printf and comes out as spaces up to the next stop: in the banner the
// colon ends at column 44, so four spaces follow it.
extern "C" void __wrap__Z21db_print_loc_and_instj(db_addr_t loc) { db_printf("loc%x:\tinsn\n", loc); }

extern "C" void __wrap__Z20db_stack_trace_printibiPKcPFvS0_zE(db_expr_t addr, bool have_addr, db_expr_t count,
                                                                const char* modif, void (*pr)(const char*, ...)) {
    traces.push_back({addr, have_addr, count, modif});
    pr("frame\n");
    // Runs while the outer traceback is still open, after "frame" has been printed and the request
    // recorded.
    if (trace_panics) db_panic();
}

namespace {

// ---- A table of test commands, registered in the base list.

struct Call {
    std::string name;
    db_expr_t addr;
    bool have_addr;
    db_expr_t count;
    std::string modif;
    // Tells how much of the line the command layer took before calling: tEOL when nothing is left
    // for the handler, another token when the rest was left to it.
    int next_token;  // the token the handler finds next
};
std::vector<Call> calls;

// Notes a call along with the token that follows. The token is read and put back, so the handler
// leaves the input as it found it.
void record(const char* name, db_expr_t addr, bool have_addr, db_expr_t count, const char* modif) {
    int t = db_read_token();
    db_unread_token(t);
    calls.push_back({name, addr, have_addr, count, modif, t});
}

// Like examine: shows count words from addr.
void tx_cmd(db_expr_t addr, bool have_addr, db_expr_t count, const char* modif) {
    record("tx", addr, have_addr, count, modif);
    // An absent count arrives as -1 and is taken as one word.
    db_expr_t n = count > 0 ? count : 1;
    // db_prev is the last word shown and db_next the one after it, at 4 bytes a word. For "tx
    // 0x20,3" they become 0x28 and 0x2c; the parse test then finds dot at 0x28, and an empty line
    // would go on from 0x2c.
    db_prev = static_cast<db_addr_t>(addr) + 4 * (n - 1);
    db_next = static_cast<db_addr_t>(addr) + 4 * n;
}
void tmore_cmd(db_expr_t a, bool h, db_expr_t c, const char* m) { record("tmore", a, h, c, m); }
void town_cmd(db_expr_t a, bool h, db_expr_t c, const char* m) { record("town", a, h, c, m); }
// Records itself first, because db_error leaves through the recovery point and does not come back
// here.
void tfail_cmd(db_expr_t, bool, db_expr_t, const char*) {
    calls.push_back({"tfail", 0, false, 0, "", 0});
    db_error("tfail failed\n");
}

// One command for each way of parsing that the tests tell apart: dot set afterwards, more text
// allowed after the address, a line the handler parses itself, and plain. The names share their
// first letter with "trace", which makes "t" ambiguous while "tf" is unique. The null name ends
// the table.
const struct db_command test_cmds[] = {
    {"tx", tx_cmd, CS_SET_DOT},
    {"tmore", tmore_cmd, CS_MORE},
    {"town", town_cmd, CS_OWN},
    {"tfail", tfail_cmd, 0},
    {nullptr, nullptr, 0},
};

void set_text(const std::string& text) {
    // Static, since db_set_line is given pointers into it and tokens are still read from it after
    // this function has returned.
    static char buf[512];
    ASSERT_LT(text.size(), sizeof buf);
    memcpy(buf, text.data(), text.size());
    // Drops any token the previous line left pushed back, so that it isn't read as the start of
    // this one.
    db_flush_lex();
    // The line ends at the second pointer; no terminator is copied.
    db_set_line(buf, buf + text.size());
}

// Lays names out the way a terminal shows the help columns.
std::string columns(size_t width, std::initializer_list<std::initializer_list<const char*>> rows) {
    std::string s;
    for (const auto& row : rows) {
        std::string line;
        for (const char* name : row) {
            // Pads up to the next multiple of width, by at least one space: at 16, "callout" gets
            // 9 spaces, and a name of exactly 16 characters would get 16 more. The last name of a
            // row gets no padding.
            if (!line.empty()) line.append(width - line.size() % width, ' ');
            line += name;
        }
        s += line + "\n";
    }
    return s;
}

class Command : public DdbConsole {
protected:
    // The base SetUp comes first, as it installs the scripted console and the default settings.
    // The test table joins the base list last and stays there until TearDown.
    void SetUp() override {
        DdbConsole::SetUp();
        calls.clear();
        traces.clear();
        trace_panics = false;
        stopper = StopFake{};
        debugger_entries = 0;
        // No command to repeat: an empty first line does nothing.
        slot = nullptr;
        db_cmd_on_enter[0] = '\0';
        db_entry_ready = true;  // as after start-up's db_machine_init
        ASSERT_EQ(db_register_tbl(DDB_BASE_CMD, test_cmds), 0);
    }
    void TearDown() override {
        // Expects to find the table still registered, so a test that takes it out must put it back
        // before it ends.
        EXPECT_EQ(db_unregister_tbl(DDB_BASE_CMD, test_cmds), 0);
        db_cmd_on_enter[0] = '\0';
        db_entry_ready = false;
        DdbConsole::TearDown();
    }
    // One line through db_command with this test's repeat slot; the output.
    std::string run(const std::string& line) {
        set_text(line);
        ddbtest::out.clear();
        db_output_line = 0;  // as the loop does at each prompt
        // slot outlives the call, so a following run("") repeats the command of this one. A
        // db_error inside ends the lambda, and the output so far is still returned.
        run_recovering([this] { db_command(&slot); });
        return ddbtest::out;
    }
    // db_read_command on a line's first word: the entry selected, or null
    // with what it printed.
    const struct db_command* lookup(const std::string& line, std::string* printed) {
        set_text(line);
        ddbtest::out.clear();
        // Static so that the lambda can reach it without a capture.
        static const struct db_command* cmd;
        // Cleared on each call: when db_read_command leaves through db_error, this null is what is
        // returned.
        cmd = nullptr;
        run_recovering([] {
            if (db_read_token() != tIDENT || !db_read_command(&cmd)) cmd = nullptr;
        });
        *printed = ddbtest::out;
        return cmd;
    }
    const struct db_command* slot = nullptr;
};

// An exact name wins over longer ones, so "s" is found although "search", "set" and others start
// with it. Otherwise the prefix must fit a single name: "co" gives "continue", but "cal" fits both
// "call" and "callout". Table words such as "show" and "machine" pass the next word on to their
// own table.
TEST_F(Command, LookupTakesExactNamesThenUniquePrefixes) {
    const struct {
        const char* line;
        const char* name;  // the entry selected, or null
        db_cmdfcn_t* fcn;
        const char* printed;
    } cases[] = {
        {"s", "s", db_single_step_cmd, ""},
        {"c", "c", db_continue_cmd, ""},
        {"b", "b", db_breakpoint_cmd, ""},
        {"wat", "watch", db_watchpoint_cmd, ""},
        {"co", "continue", db_continue_cmd, ""},
        {"cal", nullptr, nullptr, "Ambiguous command: cal\n"},
        {"se", nullptr, nullptr, "Ambiguous command: se\n"},
        {"ca", nullptr, nullptr, "Ambiguous command: ca\n"},
        {"zz", nullptr, nullptr, "No such command: zz\n"},
        {"xx", nullptr, nullptr, "No such command: xx\n"},
        {"show procs", "procs", db_show_all_procs, ""},
        {"sh procs", "procs", db_show_all_procs, ""},
        {"sh all procs", "procs", db_show_all_procs, ""},
        {"show all all proc", "proc", db_show_proc, ""},
        {"show vmem", "vmem", db_vmem_print_cmd, ""},
        {"show reg", "registers", db_show_regs, ""},
        {"show p", nullptr, nullptr, "Ambiguous command: p\n"},
        {"show x", nullptr, nullptr, "No such command: x\n"},
        {"mach fa", "fault", db_show_fault_cmd, ""},
        {"machine frame", "frame", db_show_frame_cmd, ""},
        // The machine words are not base commands.
        {"frame", nullptr, nullptr, "No such command: frame\n"},
        // A registered table is searched after the built-in one.
        {"tf", "tfail", tfail_cmd, ""},
        {"t", nullptr, nullptr, "Ambiguous command: t\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string printed;
        const struct db_command* cmd = lookup(c.line, &printed);
        EXPECT_EQ(printed, c.printed);
        if (c.name == nullptr) {
            EXPECT_EQ(cmd, nullptr);
            // The rest of the line went with the message.
            EXPECT_EQ(db_read_token(), tEOL);
            continue;
        }
        ASSERT_NE(cmd, nullptr);
        // Both are compared because names can share a handler: "c" and "continue" both have
        // db_continue_cmd, and only the name tells which entry was selected.
        EXPECT_STREQ(cmd->name, c.name);
        EXPECT_EQ(cmd->fcn, c.fcn);
    }
}

// The flags are compared whole, so an entry with one flag too many fails as well as one with a
// flag missing.
TEST_F(Command, SyntaxFlagsOfTheBaseCommands) {
    // What the parse does for each depends on these.
    const struct {
        const char* name;
        uint16_t flag;
    } cases[] = {
        {"x", CS_SET_DOT},          {"examine", CS_SET_DOT},       {"w", CS_MORE | CS_SET_DOT},
        {"write", CS_MORE | CS_SET_DOT}, {"watch", CS_MORE},       {"search", CS_OWN | CS_SET_DOT},
        {"help", CS_OWN | CS_NOREPEAT}, {"call", CS_OWN},          {"kill", CS_OWN},
        {"reboot", CS_OWN},         {"set", CS_OWN},               {"sifting", CS_OWN},
        {"sync", CS_OWN},           {"break", 0},                  {"trace", 0},
    };
    for (const auto& c : cases) {
        std::string printed;
        const struct db_command* cmd = lookup(c.name, &printed);
        ASSERT_NE(cmd, nullptr) << c.name;
        EXPECT_STREQ(cmd->name, c.name);
        EXPECT_EQ(cmd->flag, c.flag) << c.name;
    }
}

TEST_F(Command, ATableWordAloneListsItsTable) {
    // Rows are written here as they read across the screen, while the table's own order runs down
    // the columns: "callout", "pages", "proc" and so on.
    const std::string show = columns(16, {
        {"callout", "all", "lock", "ncache", "sched_qs"},
        {"pages", "arptab", "map", "object", "uvmexp"},
        {"proc", "breaks", "module", "page", "vnode"},
        {"procs", "buf", "mount", "panic", "vmem"},
        {"pools", "event", "mqueue", "pool", "vmems"},
        {"aio_jobs", "files", "mbuf", "registers", "watches"},
    });
    const struct {
        const char* line;
        std::string printed;
    } cases[] = {
        {"show", show},
        {"sh all", show},
        {"show 5", show},
        {"machine", "frame   fault\n"},
        {"help show", show},
        {"help machine", "frame   fault\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.printed);
        // The listing itself must not run a command.
        EXPECT_TRUE(calls.empty());
    }
}

TEST_F(Command, HelpListsTheBaseTableDownColumns) {
    // The longest name, "continue", makes columns of 16: five at width 80,
    // the 37 names in 8 rows.
    ASSERT_EQ(db_unregister_tbl(DDB_BASE_CMD, test_cmds), 0);
    EXPECT_EQ(run("help"), columns(16, {
                               {"b", "delete", "match", "search", "w"},
                               {"break", "dmesg", "next", "set", "watch"},
                               {"bt", "dwatch", "p", "show", "whatis"},
                               {"c", "examine", "print", "sifting", "write"},
                               {"call", "exit", "ps", "step", "x"},
                               {"callout", "help", "quit", "sync"},
                               {"continue", "kill", "reboot", "trace"},
                               {"d", "machine", "s", "until"},
                           }));
    // Put back for the lines below and for TearDown, which expects to remove it.
    ASSERT_EQ(db_register_tbl(DDB_BASE_CMD, test_cmds), 0);
    // A word after "help" is only looked up: a command prints nothing.
    EXPECT_EQ(run("help x"), "");
    EXPECT_EQ(run("help zz"), "No such command: zz\n");
}

// A column is the longest name rounded up to a tab stop beyond its end, and the width divided by
// that gives the number of columns. In the first case "frame" makes columns of 8, three fit in 24,
// and five names take two rows filled downwards.
TEST_F(Command, ListColumnsFollowTabStopsAndWidth) {
    // Listed through the machine list: "frame" and "fault", then the table.
    const struct {
        int tab;
        int width;
        std::vector<const char*> names;
        const char* printed;
    } cases[] = {
        {8, 24, {"a", "bb", "ccc"}, "frame   a       ccc\nfault   bb\n"},
        // A name filling a tab stop gets a second one.
        {8, 80, {"eightchr"}, "frame           fault           eightchr\n"},
        {4, 40, {"ninechars"}, "frame       fault       ninechars\n"},
        // Narrower than one column: one name a line.
        {8, 5, {"a"}, "frame\nfault\na\n"},
        // A tab width below 1 counts as 1.
        {0, 20, {"a"}, "frame fault a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        std::vector<struct db_command> tbl;
        // The handlers can be null because a listing reads only the names.
        for (const char* n : c.names) tbl.push_back({n, nullptr, 0});
        tbl.push_back({nullptr, nullptr, 0});
        // data() is taken after the last push_back, since growth would move the entries, and the
        // table is unregistered below before the vector is destroyed.
        ASSERT_EQ(db_register_tbl(DDB_MACH_CMD, tbl.data()), 0);
        db_tab_stop_width = c.tab;
        db_max_width = c.width;
        EXPECT_EQ(run("machine"), c.printed);
        EXPECT_EQ(db_unregister_tbl(DDB_MACH_CMD, tbl.data()), 0);
    }
}

TEST_F(Command, RegistrationAnswers) {
    static const struct db_command extra[] = {{"zzword", town_cmd, 0}, {nullptr, nullptr, 0}};
    static const struct db_command empty[] = {{nullptr, nullptr, 0}};
    // List 3 is refused by both calls but with different answers, 2 from registering and 22 from
    // unregistering; 2 is also the answer when a table isn't in a valid list.
    EXPECT_EQ(db_register_tbl(3, extra), 2);
    EXPECT_EQ(db_unregister_tbl(3, extra), 22);
    EXPECT_EQ(db_unregister_tbl(DDB_SHOW_CMD, extra), 2);
    // An empty table is accepted and not listed.
    EXPECT_EQ(db_register_tbl(DDB_SHOW_CMD, empty), 0);
    EXPECT_EQ(db_unregister_tbl(DDB_SHOW_CMD, empty), 2);

    EXPECT_EQ(db_register_tbl(DDB_SHOW_CMD, extra), 0);
    // This entry has flag 0 although its handler is town_cmd, so the command layer parses the 5
    // itself. The entry's flag decides that, not the handler.
    EXPECT_EQ(run("show zz 5"), "");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].addr, 5);
    // Only in the list it joined.
    EXPECT_EQ(run("zzword"), "No such command: zzword\n");
    EXPECT_EQ(db_unregister_tbl(DDB_SHOW_CMD, extra), 0);
    EXPECT_EQ(db_unregister_tbl(DDB_SHOW_CMD, extra), 2);
    EXPECT_EQ(run("show zz"), "No such command: zz\n");

    // No memory for the node.
    kern_malloc_fail_after = 0;
    EXPECT_EQ(db_register_tbl(DDB_SHOW_CMD, extra), 12);
    kern_malloc_fail_after = -1;
    // The failed registration left nothing behind in the list.
    EXPECT_EQ(db_unregister_tbl(DDB_SHOW_CMD, extra), 2);
}

// Numbers are read in radix 16. An absent address becomes dot with have_addr false, and an absent
// count becomes -1. "town" gets these defaults even with "7,8" on its line, because it parses for
// itself and finds the 7 as its next token. In "tx 10," dot has already moved to 0x10 when the
// missing count is noticed, while a bad modifier leaves dot alone.
TEST_F(Command, ParsesModifierAddressAndCount) {
    db_dot = 0x500;
    const struct {
        const char* line;
        const char* printed;
        std::vector<Call> calls;
        db_addr_t dot;  // afterwards
    } cases[] = {
        {"tx/abc 0x20,3", "", {{"tx", 0x20, true, 3, "abc", tEOL}}, 0x28},
        {"tx", "", {{"tx", 0x500, false, -1, "", tEOL}}, 0x500},
        {"tx 0x10 + 4 , 2 junk", "", {{"tx", 0x14, true, 2, "", tEOL}}, 0x18},
        {"tmore/q 7 rest", "", {{"tmore", 7, true, -1, "q", tIDENT}}, 7},
        {"town 7,8", "", {{"town", 0x500, false, -1, "", tNUMBER}}, 0x500},
        {"tx/", "Bad modifier\n", {}, 0x500},
        {"tx/5", "Bad modifier\n", {}, 0x500},
        {"tx 10,", "Count missing\n", {}, 0x10},
        {"5", "?\n", {}, 0x500},
        {"(tx)", "?\n", {}, 0x500},
        {"! ", "Bad function\n", {}, 0x500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Set again for each case, as most of the lines that parse move it.
        db_dot = 0x500;
        calls.clear();
        EXPECT_EQ(run(c.line), c.printed);
        ASSERT_EQ(calls.size(), c.calls.size());
        for (size_t i = 0; i < calls.size(); i++) {
            EXPECT_EQ(calls[i].name, c.calls[i].name);
            EXPECT_EQ(calls[i].addr, c.calls[i].addr);
            EXPECT_EQ(calls[i].have_addr, c.calls[i].have_addr);
            EXPECT_EQ(calls[i].count, c.calls[i].count);
            EXPECT_EQ(calls[i].modif, c.calls[i].modif);
            EXPECT_EQ(calls[i].next_token, c.calls[i].next_token);
        }
        EXPECT_EQ(db_dot, c.dot);
    }
    // The modifier is the identifier whole, up to the line's limit.
    const std::string long_mod(DB_LINE_SIZE - 1, 'm');
    calls.clear();
    EXPECT_EQ(run("tx/" + long_mod), "");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].modif, long_mod);
}

// The steps depend on their order, since slot and db_next carry over from one to the next. Four
// words from 0x1000 end at 0x1010, where the empty line starts; it shows four more up to 0x1020,
// and ",8" takes eight from there up to 0x1040. "help x" is marked CS_NOREPEAT, so the lines after
// it have nothing to repeat.
TEST_F(Command, EmptyLineRepeatsAtTheNextAddress) {
    struct Step {
        const char* line;
        db_expr_t addr;  // of the call, or -1 for none
        bool have_addr;
        db_expr_t count;
    };
    const std::vector<Step> steps = {
        {"tx/x 0x1000,4", 0x1000, true, 4},
        {"", 0x1010, false, 4},
        {",8", 0x1020, false, 8},
        {"", 0x1040, false, 8},
        {",", -1, false, 0},  // "Count missing"
        {"help x", -1, false, 0},
        {"", -1, false, 0},
        {",2", -1, false, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        calls.clear();
        std::string printed = run(s.line);
        if (s.addr < 0) {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(printed, strcmp(s.line, ",") == 0 ? "Count missing\n" : "");
            continue;
        }
        EXPECT_EQ(printed, "");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].addr, s.addr);
        EXPECT_EQ(calls[0].have_addr, s.have_addr);
        EXPECT_EQ(calls[0].count, s.count);
        // A repeat has no modifier.
        EXPECT_EQ(calls[0].modif, s.have_addr ? "x" : "");
    }
}

// The loop reads lines with the prompt until a command resumes ("c").
std::string loop(const std::string& keys) {
    // The script must end with a line that resumes: reading past the last key makes script_getc
    // throw.
    ddbtest::keys = keys;
    ddbtest::key_pos = 0;
    ddbtest::out.clear();
    // The loop sets recovery points of its own, and must put the caller's back before it returns.
    kjmpbuf_t* const before = db_recover;
    db_command_loop();
    EXPECT_EQ(db_recover, before);
    return ddbtest::out;
}

// The setting is split at semicolons and empty pieces are skipped. It runs before the first prompt
// and is not echoed. An error drops the rest of the setting, so "tx 2" after "tfail" is not
// reached, but the prompt still comes.
TEST_F(Command, OnEnterCommandsRunOnceAndAFailureEndsThem) {
    const struct {
        const char* on_enter;
        const char* keys;
        std::vector<db_expr_t> tx_addrs;
        const char* printed;
    } cases[] = {
        {"tx 1;tfail;tx 2", "c\n", {1}, "tfail failed\ndb> c\n"},
        {"tx 1;; ;tx 2", "c\n", {1, 2}, "db> c\n"},
        // They are never repeated by an empty line at the prompt.
        {"tx 3", "help x\n\nc\n", {3}, "db> help x\ndb> \ndb> c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on_enter);
        // Cleared whole first, so that a shorter setting has no tail of the one before it.
        memset(db_cmd_on_enter, 0, sizeof db_cmd_on_enter);
        memcpy(db_cmd_on_enter, c.on_enter, strnlen(c.on_enter, sizeof db_cmd_on_enter));
        calls.clear();
        EXPECT_EQ(loop(c.keys), c.printed);
        std::vector<db_expr_t> addrs;
        for (const Call& k : calls)
            if (k.name == "tx") addrs.push_back(k.addr);
        EXPECT_EQ(addrs, c.tx_addrs);
        // The loop read the script to its end, so the prompt was reached and "c" was what ended
        // it.
        EXPECT_EQ(ddbtest::key_pos, ddbtest::keys.size());
    }
    // The setting need not be terminated: all 120 bytes are commands.
    std::string full;
    // 23 pieces of 5 bytes and a last one of 5 make 120. Losing the final byte would turn "tx 22"
    // into address 2, which the last check would show.
    for (int i = 0; i < 23; i++) full += "tx 1;";
    full += "tx 22";
    ASSERT_EQ(full.size(), sizeof db_cmd_on_enter);
    memcpy(db_cmd_on_enter, full.data(), full.size());
    calls.clear();
    EXPECT_EQ(loop("c\n"), "db> c\n");
    ASSERT_EQ(calls.size(), 24u);
    EXPECT_EQ(calls.back().addr, 0x22);
}

TEST_F(Command, LoopRecoversFromErrorsAndStartsLinesAtColumnZero) {
    db_dot = 0x40;
    // A command that failed is still the one repeated: the empty line after "tfail" runs it again.
    EXPECT_EQ(loop("help x\ntfail\n\nzz\nc\n"),
              "db> help x\ndb> tfail\ntfail failed\ndb> \ntfail failed\ndb> zz\nNo such command: zz\ndb> c\n");
    // db_next and db_prev start at dot.
    EXPECT_EQ(db_next, 0x40u);
    EXPECT_EQ(db_prev, 0x40u);
}

// Each line is refused, so nothing is called at these addresses on the host. Where the address
// would pass, it is the argument list that stops it: twelve arguments are one more than "call"
// takes.
TEST_F(Command, CallChecksItsArgumentList) {
    const struct {
        const char* line;
        const char* printed;
    } cases[] = {
        {"call", "Bad function\n"},
        {"call ,1", "Bad function\n"},
        {"call 0xf0001000(1,2,3,4,5,6,7,8,9,10,11,12)", "Too many arguments\n"},
        {"call 0xf0001000(1,)", "Argument missing\n"},
        {"call 0xf0001000(1 2)", "?\n"},
        {"call 0xf0001000(", "?\n"},
        {"call 0xf0001000(,1)", "?\n"},
        {"!0xf0001000(1,2", "?\n"},
        // Never jumped to: outside the kernel, or not a word boundary.
        {"call 0x1000(1)", "Bad function\n"},
        {"call 0xf0001002", "Bad function\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.printed);
        // The rest of the line is dropped with the message, so it can't be read as another
        // command.
        EXPECT_EQ(db_read_token(), tEOL);
    }
}

TEST_F(Command, RebootAndSyncEndTheSystem) {
    const struct {
        const char* line;
        int howto;  // -1: no reboot
        const char* panic;
        const char* printed;
    } cases[] = {
        {"reboot", 0, "reboot forced via kernel debugger", ""},
        {"reboot 4 + 8", 12, "reboot forced via kernel debugger", ""},
        {"reboot 4 5", -1, nullptr, "?\n"},
        {"sync", RB_DUMP, "dump forced via kernel debugger", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case starts with no panic under way and no reboot recorded, so what is found
        // afterwards comes from this line.
        panicstr = nullptr;
        host::reboot_howto = -1;
        set_text(c.line);
        ddbtest::out.clear();
        bool reset = false;
        kjmpbuf_t jb;
        db_recover = &jb;
        try {
            // The host's reboot throws machine_reset instead of ending the machine. run_recovering
            // isn't used here because the state of db_recover after the throw is itself checked. A
            // db_error, as from "reboot 4 5", comes back through setjmp with reset still false.
            if (setjmp(&jb) == 0) db_command(&slot);
        } catch (const host::machine_reset&) {
            reset = true;
        }
        EXPECT_EQ(reset, c.howto >= 0);
        EXPECT_EQ(ddbtest::out, c.printed);
        if (c.howto >= 0) {
            EXPECT_EQ(host::reboot_howto, c.howto);
            EXPECT_STREQ(panicstr, c.panic);
            // Nothing is left to return to on the way down.
            EXPECT_EQ(db_recover, nullptr);
        }
        // jb goes out of scope with this pass of the loop, so db_recover must not go on pointing
        // at it.
        db_recover = nullptr;
        panicstr = nullptr;
    }
}

TEST_F(Command, StopBannerNamesTheThreadAndLocation) {
    // Restored at the end, because me and pr live on this function's stack.
    struct lwp* const saved = curlwp;
    struct proc pr {};
    struct lwp me {};
    pr.p_pid = 5;
    strcpy(pr.p_comm, "prog");
    me.l_lid = 2;
    me.l_proc = &pr;
    curcpu()->ci_curlwp = &me;
    ddb_regs.tf_pc = 0xf0012340;
    // Static because db_trap_callback gets a lambda without captures, which can reach only static
    // or global objects.
    static std::vector<int> hooks;
    hooks.clear();
    db_trap_callback = [](int in) { hooks.push_back(in); };

    const struct {
        int type;
        bool keep_breakpoint;
        int inst_count;
        bool stop;
        const char* printed;
    } cases[] = {
        {1, true, 0, true, "Breakpoint in pid 5.2 (prog) at locf0012340:    insn\ndb> c\n"},
        {-1, false, 0, true, "Stopped in pid 5.2 (prog) at    locf0012340:    insn\ndb> c\n"},
        {1, false, 7, true,
         "After 7 instructions (0 loads, 0 stores),\nStopped in pid 5.2 (prog) at    locf0012340:    insn\ndb> c\n"},
        {1, true, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        // restarts and seen_flag must start afresh, as they are checked for each trap.
        stopper = StopFake{};
        stopper.stop = c.stop;
        stopper.keep_breakpoint = c.keep_breakpoint;
        db_inst_count = c.inst_count;
        db_load_count = db_store_count = 0;
        db_dot = 0;
        hooks.clear();
        // Without a stop there are no keys, so an unexpected prompt would make script_getc throw.
        ddbtest::keys = c.stop ? "c\n" : "";
        ddbtest::key_pos = 0;
        ddbtest::out.clear();
        db_trap(c.type, 0);
        EXPECT_EQ(db_trap_type, c.type);
        // Trap type 1 enters the stop decision as a breakpoint. The banner goes by what the
        // decision leaves in the flag: the third case starts as a breakpoint and prints "Stopped".
        EXPECT_EQ(stopper.seen_flag, c.type == 1);
        EXPECT_EQ(ddbtest::out, c.printed);
        EXPECT_EQ(stopper.restarts, 1);
        // The callback is given 1 on the way in and 0 on the way out, also when db_trap doesn't
        // stop.
        EXPECT_EQ(hooks, (std::vector<int>{1, 0}));
        if (c.stop) {
            EXPECT_EQ(db_dot, 0xf0012340u);
        }
        EXPECT_EQ(db_recover, nullptr);
    }
    // SetUp doesn't reset these two, so they are put back here for the tests that follow.
    db_inst_count = 0;
    db_trap_callback = nullptr;
    curcpu()->ci_curlwp = saved;
}

// With the handler installed, 1 enters the debugger without a trace, 2 traces and then enters, 0
// and 3 only trace, and -1 does neither. When the trace panics, the inner db_panic prints the
// "Faulted" line instead of starting a second trace; with 2 both the inner and the outer call
// enter, hence two entries.
TEST_F(Command, PanicHookByOnpanic) {
    const int saved = db_onpanic;
    const std::string traced = "cpu0: Begin traceback...\nframe\ncpu0: End traceback...\n";
    const struct {
        int onpanic;
        bool nested;  // the trace panics
        bool ready;   // the breakpoint handler is installed
        unsigned entries;
        std::string printed;
    } cases[] = {
        {1, false, true, 1, ""},
        {-1, false, true, 0, ""},
        {0, false, true, 0, traced},
        {3, false, true, 0, traced},
        {2, false, true, 1, traced},
        {0, true, true, 0, "cpu0: Begin traceback...\nframe\nFaulted in mid-traceback; aborting...\ncpu0: End traceback...\n"},
        {2, true, true, 2, "cpu0: Begin traceback...\nframe\nFaulted in mid-traceback; aborting...\ncpu0: End traceback...\n"},
        // A panic early in start-up: the breakpoint word would be only an
        // undefined instruction, so the traceback stands in for the stop.
        {1, false, false, 0, traced},
        {2, false, false, 0, traced},
        {-1, false, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.onpanic << " ready " << c.ready);
        db_onpanic = c.onpanic;
        db_entry_ready = c.ready;
        trace_panics = c.nested;
        traces.clear();
        debugger_entries = 0;
        ddbtest::out.clear();
        db_panic();
        EXPECT_EQ(debugger_entries, c.entries);
        EXPECT_EQ(ddbtest::out, c.printed);
        if (c.printed.empty()) {
            EXPECT_TRUE(traces.empty());
            continue;
        }
        // One request also in the nested cases: the inner panic must not trace again.
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_TRUE(traces[0].have_addr);
        EXPECT_EQ(traces[0].count, 65535);
        EXPECT_EQ(traces[0].modif, "");
    }
    trace_panics = false;
    db_onpanic = saved;
}

TEST_F(Command, ConsoleMagicEntersOnlyWhenAllowedAndIdle) {
    const int saved_from = db_fromconsole;
    EXPECT_EQ(db_fromconsole, 0);  // off unless the operator turns it on
    const struct {
        int fromconsole;
        int active;
        unsigned entries;
    } cases[] = {{1, 0, 1}, {0, 0, 0}, {1, 1, 0}};
    for (const auto& c : cases) {
        db_fromconsole = c.fromconsole;
        // A debugger that is already active must not be entered again from the console, even when
        // the operator allows entry.
        db_active = c.active;
        debugger_entries = 0;
        cn_magic_enter();
        EXPECT_EQ(debugger_entries, c.entries) << c.fromconsole << c.active;
    }
    db_active = 0;
    db_fromconsole = saved_from;
}

}  // namespace
