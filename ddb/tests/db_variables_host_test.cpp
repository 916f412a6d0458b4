// The debugger's variables: the set command with its messages, settings
// and registers read in expressions, the read-only banked stack pointers,
// and the "ddb" sysctl nodes.

#include <gtest/gtest.h>

#include <string>

#include <machine/db_machdep.h>

#include "ddb/db_command.h"
#include "ddb/db_output.h"
#include "ddb/db_sym.h"
#include "ddb/db_variables.h"
#include "ddb/tests/db_mem_fakes.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/module.h"
#include "sys/sysctl.h"

// Exercises the debugger's settings by two routes that end in the same globals. The console tests
// queue a line with set_text, run db_set_cmd or db_expression inside run_recovering, then compare
// the captured output and the global behind the name. The node tests go through node_call to the
// sysctl tree under number 9, which must be set up before any request. As both routes change live
// debugger state, the node fixture saves the globals its tests write and restores them afterwards.
extern "C" void sysctl_ddb_setup(struct sysctllog**);

using namespace ddbfake;
using ddbtest::out;
using ddbtest::run_recovering;

namespace {

using Variables = MemConsole;

// The message gives the old value, then the new one, both in the radix that was in force before
// the change. With radix 16, "$radix 0t10" prints "10 = a": old 16 and new 10, each in hex. Rows
// that fail must leave the radix alone, including "8 9", where the first number is valid by
// itself.
TEST_F(Variables, SetCommand) {
    struct Case {
        // Governs both how the number on the line is read and how the message is printed.
        int radix;
        const char* line;    // after "set"
        const char* printed; // through ddbfake::shown
        // False when the command leaves through the debugger's error path instead of returning.
        bool ok;
        int radix_after;
    } const cases[] = {
        // Without "=", and the value read in the current radix.
        {16, "$radix 10\n", "$radix\t\t10 = 10\n", true, 16},
        {16, "$radix 0t10\n", "$radix\t\t10 = a\n", true, 10},
        {16, "$radix = 8\n", "$radix\t\t10 = 8\n", true, 8},
        {10, "$radix=0x10\n", "$radix\t\t10 = 16\n", true, 16},
        {16, "$radix\n", "No value\n", false, 16},
        {16, "$radix =\n", "No value\n", false, 16},
        {16, "$nosuch 1\n", "Unknown variable\n", false, 16},
        {16, "radix 1\n", "Unknown variable\n", false, 16},
        {16, "$ 1\n", "Unknown variable\n", false, 16},
        {16, "$radix 8 9\n", "?\n", false, 16},
        // Names match whole: a prefix names nothing.
        {16, "$rad 8\n", "Unknown variable\n", false, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        db_radix = c.radix;
        out.clear();
        // The output column outlives a command, and tabs depend on it, so each row has to start
        // from column 0.
        db_output_position = db_last_non_space = 0;
        set_text(c.line);
        // The address, count and modifier arguments are placeholders here; set takes its name and
        // value from the queued line.
        EXPECT_EQ(run_recovering([] { db_set_cmd(0, false, -1, ""); }), c.ok);
        EXPECT_EQ(out, shown(c.printed));
        EXPECT_EQ(db_radix, c.radix_after);
    }
}

// Each setting and a register through "$name" in an expression and "set".
TEST_F(Variables, SettingsAndRegistersByName) {
    // The whole frame is copied because several registers are overwritten, and the copy also
    // supplies the expected value of the untouched svc_sp.
    const db_regs_t saved = ddb_regs;
    struct Case {
        const char* name;
        // Points at the debugger's own variable, so the test can change it without the set command
        // and see what the command stored.
        int* global;
    } const settings[] = {
        {"radix", &db_radix},         {"maxoff", &db_maxoff},       {"maxwidth", &db_max_width},
        {"tabstops", &db_tab_stop_width}, {"lines", &db_max_line},  {"onpanic", &db_onpanic},
        {"fromconsole", &db_fromconsole}, {"tee_msgbuf", &db_tee_msgbuf},
    };
    for (const Case& c : settings) {
        SCOPED_TRACE(c.name);
        const int saved_value = *c.global;
        *c.global = 77;
        db_expr_t v = 0;
        // The literal is 1 because it reads the same in every radix: in the radix row db_radix
        // itself is 77 while this line is parsed.
        set_text(std::string("$") + c.name + " + 1\n");
        // The inner assertion checks that an expression was found, the outer one that no debugger
        // error cut the evaluation short.
        ASSERT_TRUE(run_recovering([&] { ASSERT_TRUE(db_expression(&v)); }));
        EXPECT_EQ(v, 78);
        // "set" in radix 16 for every one, so the radix case writes 16.
        db_radix = 16;
        set_text(std::string("$") + c.name + " 10\n");
        ASSERT_TRUE(run_recovering([] { db_set_cmd(0, false, -1, ""); }));
        EXPECT_EQ(*c.global, 16);
        *c.global = saved_value;
        db_radix = 16;
    }

    ddb_regs.tf_r7 = 0x1234;
    // This value has the top bit set, so results are compared as uint32_t to keep sign extension
    // out of it: 0x1234 + 0xF0001000 = 0xF0002234.
    ddb_regs.tf_pc = static_cast<register_t>(0xF0001000u);
    db_expr_t v = 0;
    set_text("$r7 + $pc\n");
    ASSERT_TRUE(run_recovering([&] { ASSERT_TRUE(db_expression(&v)); }));
    EXPECT_EQ(static_cast<uint32_t>(v), 0xF0002234u);
    set_text("$svc_lr 0xfffffffe\n");
    ASSERT_TRUE(run_recovering([] { db_set_cmd(0, false, -1, ""); }));
    EXPECT_EQ(static_cast<uint32_t>(ddb_regs.tf_svc_lr), 0xFFFFFFFEu);
    // The neighbours of the word written are untouched.
    EXPECT_EQ(ddb_regs.tf_svc_sp, saved.tf_svc_sp);
    EXPECT_EQ(static_cast<uint32_t>(ddb_regs.tf_pc), 0xF0001000u);
    ddb_regs = saved;
}

// A write to one of these is not an error: set completes and prints its usual old and new values,
// yet the variable keeps its value. The read back through an expression is what proves that
// nothing was stored.
TEST_F(Variables, BankedStackPointersAreReadOnly) {
    // Three different values, so a name wired to the wrong pointer would show.
    und_sp = 0x8000;
    abt_sp = 0x9000;
    irq_sp = 0xA000;
    struct Case {
        const char* name;
        uint32_t value;
    } const cases[] = {{"und_sp", 0x8000}, {"abt_sp", 0x9000}, {"irq_sp", 0xA000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        set_text(std::string("$") + c.name + " 5\n");
        ASSERT_TRUE(run_recovering([] { db_set_cmd(0, false, -1, ""); }));
        char want[64];
        // The old value is formatted in hex, so this expectation relies on radix 16 being in
        // force.
        snprintf(want, sizeof want, "$%s\t\t%x = 5\n", c.name, c.value);
        EXPECT_EQ(out, shown(want));
        db_expr_t v = 0;
        set_text(std::string("$") + c.name + "\n");
        ASSERT_TRUE(run_recovering([&] { ASSERT_TRUE(db_expression(&v)); }));
        EXPECT_EQ(static_cast<uint32_t>(v), c.value);
    }
}

// ---- The "ddb" nodes.

int node_call(std::vector<int> name, void* oldv, size_t* oldlenp, const void* newv, size_t newlen) {
    // The name vector is taken by value, which gives the call a mutable array of its own. The
    // result is an errno value, 0 on success.
    return old_sysctl(name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, const_cast<void*>(newv), newlen,
                      curlwp);
}

class DdbNodes : public ::testing::Test {
protected:
    void SetUp() override {
        sysctl_basenode_init();
        sysctl_ddb_setup(nullptr);  // again is harmless: the nodes exist
        saved_radix_ = db_radix;
        saved_onpanic_ = db_onpanic;
        // Copies the full buffer, not just the string, so the bytes after the terminator come back
        // as well.
        memcpy(saved_enter_, db_cmd_on_enter, sizeof saved_enter_);
    }
    void TearDown() override {
        db_radix = saved_radix_;
        db_onpanic = saved_onpanic_;
        memcpy(db_cmd_on_enter, saved_enter_, sizeof saved_enter_);
    }
    int saved_radix_ = 0, saved_onpanic_ = 0;
    char saved_enter_[DB_CMD_ON_ENTER_SIZE];
};

TEST_F(DdbNodes, NumbersTypesAndDescriptions) {
    struct Case {
        const char* name;
        // Seven nodes have fixed numbers that callers may use directly; the assigned ones are only
        // required to lie above 7.
        int num;  // -1: assigned
        u_int type;
        const char* desc;
    } const cases[] = {
        {"radix", 1, SYSCTL_T_INT, "Input and output radix"},
        {"maxoff", 2, SYSCTL_T_INT, "Maximum symbol offset"},
        {"maxwidth", 3, SYSCTL_T_INT, "Maximum output line width"},
        {"lines", 4, SYSCTL_T_INT, "Number of display lines"},
        {"tabstops", 5, SYSCTL_T_INT, "Output tab width"},
        {"onpanic", 6, SYSCTL_T_INT, "Whether to enter ddb on a kernel panic"},
        {"fromconsole", 7, SYSCTL_T_INT, "Whether ddb can be entered from the console"},
        {"tee_msgbuf", -1, SYSCTL_T_INT, "Whether to tee ddb output to the msgbuf"},
        {"commandonenter", -1, SYSCTL_T_STRING, "Command to be executed on each ddb enter"},
    };
    struct sysctlnode q = {};
    // A query has to carry the sysctl interface version in its flags, or it is refused.
    q.sysctl_flags = SYSCTL_VERSION;
    static struct sysctlnode kids[32];
    // In: the room in bytes. Out: the bytes filled, hence the division below. With 32 slots an
    // unexpected extra node shows up as a wrong count.
    size_t len = sizeof kids;
    ASSERT_EQ(node_call({9, SYSCTL_OP_QUERY}, kids, &len, &q, sizeof q), 0);
    const size_t nkids = len / sizeof kids[0];
    EXPECT_EQ(nkids, 9u);
    // Records are read in place through a sysctldesc pointer, so the byte array needs that
    // structure's alignment.
    alignas(4) static char descs[4096];
    size_t dlen = sizeof descs;
    ASSERT_EQ(node_call({9, SYSCTL_OP_DESCRIBE}, descs, &dlen, nullptr, 0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const struct sysctlnode* n = nullptr;
        for (size_t i = 0; i < nkids; i++)
            if (strcmp(kids[i].sysctl_name, c.name) == 0) n = &kids[i];
        ASSERT_NE(n, nullptr);
        if (c.num != -1)
            EXPECT_EQ(n->sysctl_num, c.num);
        else
            EXPECT_GT(n->sysctl_num, 7);
        EXPECT_EQ(SYSCTL_TYPE(n->sysctl_flags), c.type);
        EXPECT_EQ(n->sysctl_flags & SYSCTL_F_READWRITE, SYSCTL_F_READWRITE);
        EXPECT_NE(n->sysctl_flags & SYSCTL_F_PERMANENT, 0u);
        if (c.type == SYSCTL_T_STRING) { EXPECT_EQ(n->sysctl_size, static_cast<size_t>(DB_CMD_ON_ENTER_SIZE)); }
        std::string desc;
        // Records vary in length, so each step is computed from the record's own descr_len. If no
        // number matches, desc stays empty and the comparison fails.
        for (size_t off = 0; off < dlen;) {
            const auto* d = reinterpret_cast<const struct sysctldesc*>(descs + off);
            if (d->descr_num == n->sysctl_num) desc = d->descr_str;
            off += SYSCTL_DESC_RECSIZE(d->descr_len);
        }
        EXPECT_EQ(desc, c.desc);
    }
}

TEST_F(DdbNodes, WritesNeedPrivilegeAndALowSecurelevel) {
    kauth_test::actor who;
    int v = 10;
    const char text[] = "show registers;trace";

    who.set(kauth_test::kUser);
    db_radix = 16;
    EXPECT_EQ(node_call({9, 1}, nullptr, nullptr, &v, sizeof v), EPERM);
    EXPECT_EQ(db_radix, 16);
    // Reading needs nothing.
    int r = 0;
    size_t rlen = sizeof r;
    EXPECT_EQ(node_call({9, 1}, &r, &rlen, nullptr, 0), 0);
    EXPECT_EQ(r, 16);

    who.set(kauth_test::kRoot);
    EXPECT_EQ(node_call({9, 1}, nullptr, nullptr, &v, sizeof v), 0);
    EXPECT_EQ(db_radix, 10);
    // This node's number is assigned at creation, so it is looked up by name.
    const int enter = sysctl_test::child_number({9}, "commandonenter");
    ASSERT_GT(enter, 0);
    // The size of the array includes the terminating NUL.
    EXPECT_EQ(node_call({9, enter}, nullptr, nullptr, text, sizeof text), 0);
    EXPECT_STREQ(db_cmd_on_enter, text);

    // Once the securelevel is raised nothing changes, even for root.
    ASSERT_EQ(securelevel_modcmd(MODULE_CMD_INIT, nullptr), 0);
    securelevel = 1;
    int onpanic = 0;
    // Differs from the 0 being written, so a write that slipped through would be noticed.
    db_onpanic = 1;
    EXPECT_EQ(node_call({9, 6}, nullptr, nullptr, &onpanic, sizeof onpanic), EPERM);
    EXPECT_EQ(db_onpanic, 1);
    EXPECT_EQ(node_call({9, enter}, nullptr, nullptr, "", 1), EPERM);
    EXPECT_STREQ(db_cmd_on_enter, text);
    // The length is updated by each read, so it is set again before reuse.
    rlen = sizeof r;
    EXPECT_EQ(node_call({9, 6}, &r, &rlen, nullptr, 0), 0);
    EXPECT_EQ(r, 1);
    securelevel = 0;
    // The same write now succeeds with the module still active, which shows that the raised level
    // caused the refusal.
    EXPECT_EQ(node_call({9, 6}, nullptr, nullptr, &onpanic, sizeof onpanic), 0);
    EXPECT_EQ(db_onpanic, 0);
    securelevel = -1;
    EXPECT_EQ(securelevel_modcmd(MODULE_CMD_FINI, nullptr), 0);
}

}  // namespace
