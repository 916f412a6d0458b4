// The boot-time configuration editor on the host, over the compiled
// configuration: commands, numbers and patterns, paging, the change
// dialogue, on a console whose input a test scripts.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/subr_userconf_internal.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

// Keys still to be read, taken from the front by scripted_getc. Its partner out gathers the
// characters the kernel prints, so a test drives and checks the editor through these two strings
// alone.
std::string script;
std::string out;

// Throws when the script runs dry, so a command that asks one question too many fails its test
// instead of looping on made-up input. The unsigned char cast keeps bytes above 127 from turning
// negative.
int scripted_getc(dev_t) {
    if (script.empty()) throw std::runtime_error("the editor read past its script");
    const int c = static_cast<unsigned char>(script[0]);
    script.erase(0, 1);
    return c;
}
void recording_putc(dev_t, int c) { out.push_back(static_cast<char>(c)); }

// The initialisers are positional: only the getc and putc slots are filled, and the other hooks
// stay null, so the editor may use this console for single characters only.
struct consdev scripted = {
    nullptr, nullptr, scripted_getc, recording_putc, nullptr, nullptr, nullptr, nullptr, NODEV, CN_NORMAL,
};

// Runs each test on the scripted console and undoes its edits. The editor's commands write
// straight into the global cfdata table, so SetUp records the state and locators of each row and
// TearDown writes them back; without that, a row changed by one test would alter the rows the next
// one expects.
class Userconf : public ::testing::Test {
protected:
    void SetUp() override {
        prop_test_init();
        config_init();
        userconf_init();
        saved_ = cn_tab;
        saved_putc_ = v_putc;
        cn_tab = &scripted;
        // Printing reaches the console as on the board.
        v_putc = cnputc;
        script.clear();
        out.clear();
        // Globals that the "base" and "lines" commands change: large numbers print in hexadecimal
        // and the pager stops after 12 rows, which the expected texts below rely on.
        userconf_base = 16;
        userconf_lines = 12;
        for (const struct cfdata* cf = cfdata; cf->cf_name != nullptr; cf++) {
            states_.push_back(cf->cf_fstate);
            // The locator count is not in the row itself but in the interface attribute its parent
            // spec names. A row with no parent spec or no locators gets a count of 0 and an empty
            // vector, so that locs_ and states_ keep the same index as cfdata.
            const struct cfiattrdata* ia = cf->cf_pspec ? cfiattr_lookup(cf->cf_pspec->cfp_iattr, nullptr) : nullptr;
            const int n = ia != nullptr && cf->cf_loc != nullptr ? ia->ci_loclen : 0;
            locs_.push_back(std::vector<int>(cf->cf_loc, cf->cf_loc + n));
        }
    }
    void TearDown() override {
        cn_tab = saved_;
        v_putc = saved_putc_;
        size_t i = 0;
        for (struct cfdata* cf = cfdata; cf->cf_name != nullptr; cf++, i++) {
            cf->cf_fstate = states_[i];
            // The lookup is repeated rather than remembered, so it must give the same length as in
            // SetUp or locs_[i][j] would run past the saved vector. A driver attached by a test
            // can change what the lookup finds and has to be detached before this point.
            const struct cfiattrdata* ia = cf->cf_pspec ? cfiattr_lookup(cf->cf_pspec->cfp_iattr, nullptr) : nullptr;
            for (int j = 0; ia != nullptr && cf->cf_loc != nullptr && j < ia->ci_loclen; j++) cf->cf_loc[j] = locs_[i][j];
        }
        userconf_base = 16;
        userconf_lines = 12;
    }
    // What the command printed, line ends as the kernel meant them.
    static std::string run(const char* cmd, const char* input = "") {
        script = input;
        out.clear();
        // 0 does not mean that the command worked: unknown commands and bad arguments return it
        // too, and only the printed text tells them apart.
        EXPECT_EQ(userconf_parse(cmd), 0) << cmd;
        // Together with the throw in scripted_getc this pins the input to the exact character:
        // neither more nor less may be read than the test supplies.
        EXPECT_TRUE(script.empty()) << cmd << ": input left over";
        return text();
    }
    static std::string text() {
        std::string t;
        // Drops a carriage return only when a newline follows it directly. Those that the pager
        // prints around the blanks wiping its prompt are kept, and the paging tests look for them.
        for (size_t i = 0; i < out.size(); i++)
            if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) t.push_back(out[i]);
        return t;
    }

private:
    struct consdev* saved_ = nullptr;
    void (*saved_putc_)(int) = nullptr;
    std::vector<int16_t> states_;
    std::vector<std::vector<int>> locs_;
};

// The number in brackets is the row's index in cfdata. A locator at its default prints as "?", and
// small values such as irq 7 print in decimal although the base is 16.
const char kRow8[] = "[  8] lpt0 at isa? port 0x378 size ? iomem ? iosiz ? irq 7 drq ? drq2 ?\n";
const char kRow45[] = "[ 45] com0 at isa? port 0x3f8 size ? iomem ? iosiz ? irq 4 drq ? drq2 ?\n";
const char kRow46[] = "[ 46] com1 at isa? port 0x2f8 size ? iomem ? iosiz ? irq 3 drq ? drq2 ?\n";
const char kRow47[] = "[ 47] com* at isapnp? port ? size ? iomem ? iosiz ? irq ? drq ?\n";

TEST_F(Userconf, CommandsAndTheirMessages) {
    struct Case {
        const char* cmd;
        std::string want;
    };
    // A number picks a row by index, in any radix: 0x3f is row 63. A bare name picks all its rows,
    // name and unit one row, and a star only the wildcard row. The large numbers would reach real
    // rows if cut to 16 bits: 65544 is 65536 + 8 and would become row 8, and -2147483648 would
    // become row 0.
    const Case kCases[] = {
        {"find 8", kRow8},
        {"find 10", "[ 10] acphy* at mii? phy ?\n"},
        {"FIND 0x3f", "[ 63] midi* at umidi?\n"},
        {"find 66", "[ 66] footbridge0 at mainbus? base ? size ? dack ? irq ? intrbase ? core ?\n"},
        {"find 67", "[ 67] fcom0 at footbridge?\n"},
        {"find com*", kRow47},
        {"find com", std::string(kRow45) + kRow46 + kRow47},
        {"find com0", kRow45},
        {"find COM1", kRow46},
        {"find 155", "Unknown devno (max is 154)\n"},
        {"find -1", "Unknown devno (max is 154)\n"},
        // Row numbers that do not fit a short, or do not fit at all.
        {"find 65544", "Unknown devno (max is 154)\n"},
        {"find -65528", "Unknown devno (max is 154)\n"},
        {"find -2147483648", "Unknown devno (max is 154)\n"},
        {"find -0x80000008", "Unknown devno (max is 154)\n"},
        {"find 4294967295", "Unknown devno (max is 154)\n"},
        {"disable -2147483648", "Unknown devno (max is 154)\n"},
        {"enable 65544", "Unknown devno (max is 154)\n"},
        {"change -2147483648", "Unknown devno (max is 154)\n"},
        {"find lpt99999999999", ""},
        {"find", "DevNo or Dev expected\n"},
        {"find com*1", "Unknown argument\n"},
        {"change", "DevNo or Dev expected\n"},
        {"disable", "Attr, DevNo or Dev expected\n"},
        {"enable", "Attr, DevNo or Dev expected\n"},
        {"base", "8|10|16 expected\n"},
        {"base 12", "8|10|16 expected\n"},
        {"base x", "Unknown argument\n"},
        {"lines", "Argument expected\n"},
        {"lines z", "Unknown argument\n"},
        {"list 3", "Unknown argument\n"},
        {"li", "Unknown command, try help\n"},
        {"   ", "Unknown command, try help\n"},
        {"\n", ""},
        {"listing", "Unknown command, try help\n"},
    };
    for (const Case& c : kCases) EXPECT_EQ(run(c.cmd), c.want) << c.cmd;
    std::string page;
    // The expected page is printed by userconf_pdev itself, so this checks where the listing
    // stops, not how a row looks. The buffer is cleared for each row because text() returns all of
    // it.
    for (int i = 0; i < 12; i++) {
        out.clear();
        userconf_pdev(static_cast<short>(i));
        page += text();
    }
    EXPECT_EQ(run("LIST", "q"), page + "-- more --\r            \r");
}

TEST_F(Userconf, HelpListsEveryCommand) {
    const std::string help = run("help");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(help.rfind("command   args                description\n", 0), 0u);
    EXPECT_NE(help.find("\nbase      8|10|16             base on large numbers\n"), std::string::npos);
    EXPECT_NE(help.find("\nlines     [count]             number of lines before more\n"), std::string::npos);
    EXPECT_NE(help.find("\n?         "), std::string::npos);
    EXPECT_EQ(run("?"), help);
    // The heading and eleven further lines. No input is scripted, so help must also print them
    // without stopping at a pager prompt.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 12);
}

TEST_F(Userconf, DisableAndEnableReportWhatTheyDid) {
    EXPECT_EQ(run("disable 8"), "[  8] lpt0 disabled\n");
    EXPECT_EQ(cfdata[8].cf_fstate, CFSTATE_DISABLED);
    EXPECT_EQ(run("disable 8"), "[  8] lpt0 already disabled\n");
    // A disabled row is still found and listed, with the word "disable" after its parent.
    EXPECT_EQ(run("find 8"), "[  8] lpt0 at isa? disable port 0x378 size ? iomem ? iosiz ? irq 7 drq ? drq2 ?\n");
    EXPECT_EQ(run("enable 8"), "[  8] lpt0 enabled\n");
    EXPECT_EQ(cfdata[8].cf_fstate, CFSTATE_NOTFOUND);
    EXPECT_EQ(run("enable lpt0"), "[  8] lpt0 already enabled\n");
    // A wildcard row, by pattern; the pattern still finds it disabled.
    EXPECT_EQ(run("disable com*"), "[ 47] com* disabled\n");
    // Wildcard rows have a disabled state of their own, so a disabled row 47 can still be told
    // from a disabled row with a fixed unit.
    EXPECT_EQ(cfdata[47].cf_fstate, CFSTATE_DISABLED_STAR);
    EXPECT_EQ(run("find com*"), "[ 47] com* at isapnp? disable port ? size ? iomem ? iosiz ? irq ? drq ?\n");
    EXPECT_EQ(run("enable 47"), "[ 47] com* enabled\n");
    // A found row is in neither state.
    cfdata[45].cf_fstate = CFSTATE_FOUND;
    EXPECT_EQ(run("disable 45"), "Error unknown state\n[ 45] com*FOUND* disabled\n");
    EXPECT_EQ(cfdata[45].cf_fstate, CFSTATE_FOUND);
    EXPECT_EQ(run("disable 155"), "Unknown devno (max is 154)\n");
}

TEST_F(Userconf, LargeNumbersInTheChosenBase) {
    // 888 is 0x378 and 01570, the same value in each of the three bases. The irq of 7 stays as it
    // is in all of them.
    cfdata[8].cf_loc[0] = 888;
    struct Case {
        const char* base;
        const char* want;
    };
    const Case kCases[] = {
        {"base 8", "[  8] lpt0 at isa? port 01570 size ? iomem ? iosiz ? irq 7 drq ? drq2 ?\n"},
        {"base 10", "[  8] lpt0 at isa? port 888 size ? iomem ? iosiz ? irq 7 drq ? drq2 ?\n"},
        {"base 0x10", "[  8] lpt0 at isa? port 0x378 size ? iomem ? iosiz ? irq 7 drq ? drq2 ?\n"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(run(c.base), "");
        EXPECT_EQ(run("find 8"), c.want) << c.base;
    }
    // -1 to 15 in decimal whatever the base.
    cfdata[8].cf_loc[0] = 15;
    // Locator 4 is the irq. -2 lies just below the decimal range, so it prints as an unsigned
    // 32-bit number: 037777777776 in octal.
    cfdata[8].cf_loc[4] = -2;
    run("base 8");
    EXPECT_EQ(run("find 8"), "[  8] lpt0 at isa? port 15 size ? iomem ? iosiz ? irq 037777777776 drq ? drq2 ?\n");
}

TEST_F(Userconf, NumbersReadInTheirOwnRadix) {
    struct Case {
        const char* text;
        int result;
        int value;
    };
    // Result 0 is a number, -1 a digit that does not belong to the radix, 1 a value out of range.
    // A leading 0 means octal, so "08" fails on its 8. The negative limit is -2147483647, one
    // short of what an int can hold. Reading ends at a blank, so "7 trailing" is 7.
    const Case kCases[] = {
        {"10", 0, 10},       {"017", 0, 15},       {"0x1A", 0, 26},  {"0X1a", 0, 26},
        {"08", -1, 0},       {"1a", -1, 0},        {"12z", -1, 0},   {"0x", 0, 0},
        {"0", 0, 0},         {"-", 0, 0},          {"-12", 0, -12},  {"-2147483647", 0, -2147483647},
        {"-2147483648", 1, 0}, {"-0x80000000", 1, 0}, {"4294967297", 0, 1}, {"7 trailing", 0, 7},
    };
    for (const Case& c : kCases) {
        int v = 0;
        EXPECT_EQ(userconf_number(c.text, &v), c.result) << c.text;
        if (c.result == 0) { EXPECT_EQ(v, c.value) << c.text; }
    }
}

TEST_F(Userconf, DevicePatterns) {
    struct Case {
        const char* text;
        int result;
        int len, unit, kind;
    };
    // len counts the characters of the name before the unit. Kind 0 is a single unit, 1 a bare
    // name, 2 a star. Blanks may follow the pattern, but other text after them is refused. In the
    // wrapping cases 65537 leaves 1, and 99999999999 has the low 16 bits 0xe7ff, which read as a
    // signed short are -6145.
    const Case kCases[] = {
        {"com*", 0, 3, 0, 2}, {"com", 0, 3, 0, 1},  {"com12", 0, 3, 12, 0}, {"com0 \t\n", 0, 3, 0, 0},
        {"12", 0, 0, 12, 0},  {"com*1", -1, 0, 0, 0}, {"com1*", -1, 0, 0, 0}, {"com0 x", -1, 0, 0, 0},
        {"com**", -1, 0, 0, 0},
        // A unit too long for 16 bits wraps there.
        {"com65537", 0, 3, 1, 0}, {"com99999999999", 0, 3, -6145, 0}, {"-2147483648", 0, 1, 0, 0},
    };
    for (const Case& c : kCases) {
        int len = -1;
        short unit = -1, kind = -1;
        EXPECT_EQ(userconf_device(c.text, &len, &unit, &kind), c.result) << c.text;
        if (c.result != 0) continue;
        EXPECT_EQ(len, c.len) << c.text;
        EXPECT_EQ(unit, c.unit) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
    }
}

TEST_F(Userconf, PagingPromptsAfterEachPage) {
    // A page of 0: the prompt comes before the first row and never again.
    run("lines 0");
    // One key is enough for all 155 rows; a second prompt would read past the script and throw.
    const std::string all = run("list", " ");
    EXPECT_EQ(all.rfind("-- more --\r            \r[  0] ", 0), 0u);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 155);
    EXPECT_EQ(all.find("-- more --", 1), std::string::npos);
    EXPECT_EQ(run("list", "q"), "-- more --\r            \r");
    // 'q' stops a pattern walk too.
    run("lines 1");
    // With one row to a page, com0 is printed, the prompt appears, and the capital Q ends the walk
    // before rows 46 and 47.
    EXPECT_EQ(run("find com", "Q"), std::string(kRow45) + "-- more --\r            \r");
}

// A driver offering an "isa" of its own, found first by the editor, with a
// locator that has no default.
const struct cfiattrdata strict_isa = {"isa", 7,
                                       {{"port", "-1", -1}, {"size", "0", 0}, {"iomem", "-1", -1}, {"iosiz", "0", 0},
                                        {"irq", nullptr, 0}, {"drq", "-1", -1}, {"drq2", "-1", -1}}};
// The list ends with a null pointer. In strict_isa the irq entry has no default string, which is
// what makes "?" an error there; it has seven locators, as the isa rows do.
const struct cfiattrdata* const strict_attrs[] = {&strict_isa, nullptr};
struct cfdriver strict_cd = {{}, {}, nullptr, "tstrict", DEVCLASS_OTHER, 0, strict_attrs};

TEST_F(Userconf, ChangeAsksForEachLocator) {
    // The y/n question takes a single key without a return, while each locator reads a line ended
    // by one. An empty line keeps the value shown in brackets, "?" stores the default, and a bad
    // number asks for the same locator again.
    const std::string got = run("change 8",
                                "xy"            // asked again, then yes
                                "0x3bc\r"       // port
                                "\r"            // size kept
                                "zz\r\r"        // iomem: refused, then kept
                                "?\r"           // iosiz: its default
                                "?\r"           // irq: its default
                                "5\r"           // drq
                                "-1\r");        // drq2
    EXPECT_EQ(got, std::string(kRow8) +
                       "change (y/n) ?\n"
                       "change (y/n) ?\n"
                       "port [0x378] ? 0x3bc\n"
                       "size [?] ? \n"
                       "iomem [?] ? zz\nUnknown argument\niomem [?] ? \n"
                       "iosiz [?] ? ?\n"
                       "irq [7] ? ?\n"
                       "drq [?] ? 5\n"
                       "drq2 [?] ? -1\n"
                       "[  8] lpt0 changed\n"
                       "[  8] lpt0 at isa? port 0x3bc size ? iomem ? iosiz ? irq ? drq 5 drq2 ?\n");
    EXPECT_EQ(cfdata[8].cf_loc[0], 0x3bc);
    // "?" stored the irq's default of -1 in place of 7, not merely a mark for printing.
    EXPECT_EQ(cfdata[8].cf_loc[4], -1);
    // No: nothing changes.
    EXPECT_EQ(run("change lpt1", "n"), std::string("[  9] lpt1 at isa? port 0x278 size ? iomem ? iosiz ? irq 5 drq ? drq2 ?\n") +
                                         "change (y/n) ?\n");
    // A locator without a default refuses "?".
    ASSERT_EQ(config_cfdriver_attach(&strict_cd), 0);
    // Y accepts, four returns keep port, size, iomem and iosiz, "?" is refused at irq, 4 answers
    // it, and two returns keep drq and drq2.
    const std::string strict = run("change 45", "Y\r\r\r\r?\r4\r\r\r");
    EXPECT_NE(strict.find("irq [4] ? ?\nNo default\nirq [4] ? 4\n"), std::string::npos) << strict;
    // Must come off again, or TearDown and the later tests would look up "isa" in this driver.
    ASSERT_EQ(config_cfdriver_detach(&strict_cd), 0);
}

TEST_F(Userconf, PromptLoopUntilQuit) {
    // Four lines: an empty one only brings the prompt back, one of blanks counts as an unknown
    // command, find runs, and exit ends the loop. If the loop went on after exit, the empty script
    // would throw.
    script = "\r  \rfind 10\rexit\r";
    out.clear();
    userconf_prompt();
    EXPECT_EQ(text(), "userconf: configure system autoconfiguration:\n"
                      "uc> \n"
                      "uc>   \nUnknown command, try help\n"
                      "uc> find 10\n[ 10] acphy* at mii? phy ?\n"
                      "uc> exit\n"
                      "Continuing...\n");
}

}  // namespace
