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

using namespace ddbfake;
using ddbtest::out;
using ddbtest::run_recovering;

namespace {

using Variables = MemConsole;

TEST_F(Variables, SetCommand) {
    struct Case {
        int radix;
        const char* line;    // after "set"
        const char* printed; // through ddbfake::shown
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
        db_output_position = db_last_non_space = 0;
        set_text(c.line);
        EXPECT_EQ(run_recovering([] { db_set_cmd(0, false, -1, ""); }), c.ok);
        EXPECT_EQ(out, shown(c.printed));
        EXPECT_EQ(db_radix, c.radix_after);
    }
}

// Each setting and a register through "$name" in an expression and "set".
TEST_F(Variables, SettingsAndRegistersByName) {
    const db_regs_t saved = ddb_regs;
    struct Case {
        const char* name;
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
        set_text(std::string("$") + c.name + " + 1\n");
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

TEST_F(Variables, BankedStackPointersAreReadOnly) {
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
        snprintf(want, sizeof want, "$%s\t\t%x = 5\n", c.name, c.value);
        EXPECT_EQ(out, shown(want));
        db_expr_t v = 0;
        set_text(std::string("$") + c.name + "\n");
        ASSERT_TRUE(run_recovering([&] { ASSERT_TRUE(db_expression(&v)); }));
        EXPECT_EQ(static_cast<uint32_t>(v), c.value);
    }
}

}  // namespace
