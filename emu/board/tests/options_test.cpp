/*
 * Checks how the emulator's command line becomes an Options, and that the help text agrees with
 * what is accepted. Most tests go through parse(), which puts a program name in front and calls
 * parse_options; a refusal returns false with a one-line reason in err, while success fills
 * Options and may leave warnings. Words after the kernel file belong to the guest, and those that
 * look like emulator options only cause a warning. The help tests compare usage_text() with
 * option_names() and with the built-in device registry in both directions, so an option or model
 * cannot be added on one side alone. The last test covers the escape decoder for console input.
 */
#include "board/options.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "board/registry.h"
#include "board/trace.h"

namespace emu {
namespace {

// Takes the vector by value because it inserts the program name. The strings themselves are not
// copied and must outlive the call, and no null follows the last pointer, so the count alone
// bounds the array.
bool parse(std::vector<const char*> args, Options& o, std::string& err) {
    args.insert(args.begin(), "sorvik-emu");
    return parse_options(static_cast<int>(args.size()), args.data(), o, err);
}

TEST(Options, Rejected) {
    struct Case {
        std::vector<const char*> args;
        const char* reason;
    };
    // Most rows end in a kernel, "k", so that the option under test is the only thing wrong. The
    // RAM rows sit just outside the limits: 15 and 257 fail here, while RamSizeForms takes 16 and
    // 256. Oversized numbers must be refused, not wrapped: 0x100000000 is one more than 32 bits
    // hold. "--ram=" does not borrow the next word as its value.
    const Case cases[] = {
        {{"--frobnicate", "k"}, "unknown option"},
        {{}, "no kernel"},
        {{"--ram", "64"}, "no kernel"},
        {{"--ram"}, "needs a value"},
        {{"--ram", "15", "k"}, "bad RAM size"},
        {{"--ram", "257", "k"}, "bad RAM size"},
        {{"--ram", "0", "k"}, "bad RAM size"},
        {{"--ram", "64.5", "k"}, "bad RAM size"},
        {{"--ram", "-64", "k"}, "bad RAM size"},
        {{"--ram", "lots", "k"}, "bad RAM size"},
        {{"--ram", "99999999999999999999", "k"}, "bad RAM size"},
        {{"--ram=", "k"}, "needs a value"},
        {{"--fclk", "0", "k"}, "bad host-bridge clock"},
        {{"--budget", "0", "k"}, "bad instruction budget"},
        {{"--budget", "12x", "k"}, "bad instruction budget"},
        {{"--budget", "0x-1", "k"}, "bad instruction budget"},
        {{"--budget", " 5", "k"}, "bad instruction budget"},
        {{"--timeout", "-1", "k"}, "bad timeout"},
        {{"--timeout", "inf", "k"}, "bad timeout"},
        {{"--console", "serial", "k"}, "bad console"},
        {{"--gdb", "1234", "k"}, "bad debugger address"},
        {{"--gdb-wait", "k"}, "needs --gdb"},
        {{"--trace", "everything", "k"}, "unknown trace item"},
        {{"--trace-insn", "0", "k"}, "bad instruction trace length"},
        {{"--boot-magic", "0x100000000", "k"}, "bad boot magic"},
        {{"--bootfile", "a b", "k"}, "blank"},
        {{"--realtime=yes", "k"}, "takes no value"},
        {{"--rtc-time", "yesterday", "k"}, "bad RTC time"},
        {{"--rtc-battery", "flat", "k"}, "bad RTC battery"},
        {{"--profile"}, "needs a value"},
        {{"--profile", ":f", "k"}, "bad profile spec"},
        {{"--profile", "f:", "k"}, "bad profile spec"},
        {{"--profile", "a:b:c", "k"}, "bad profile spec"},
        {{"--profile-file", "p.txt", "k"}, "needs --profile"},
        {{"--cache", "writeback", "k"}, "bad cache mode"},
        {{"--stats=1", "k"}, "takes no value"},
        {{"--profile-flat=1", "k"}, "takes no value"},
        {{"--console-wait", "k"}, "--console-wait needs --console pty or unix:PATH"},
        {{"--vga-snapshot-at", "main", "k"}, "--vga-snapshot-at needs --vga-snapshot FILE"},
        {{"--vga-view", "stdio", "k"}, "bad --vga-view"},
        {{"--vga-view", "unix:", "k"}, "bad --vga-view"},
        {{"--vga-snapshot"}, "needs a value"},
        {{"--i8042", "mouse=trackball", "k"}, "bad mouse="},
        {{"--i8042", "kbd=pc", "--i8042", "aux=no", "k"}, "--i8042 given twice"},
        {{"--input", "script.txt", "k"}, "bad --input"},
        {{"--input", "file:", "k"}, "bad --input"},
        {{"--input", "file:a", "--input", "file:b", "k"}, "--input given twice"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string err;
        // One row has no arguments at all, and args[0] on an empty vector would be undefined.
        EXPECT_FALSE(parse(c.args, o, err)) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        // The reason stays on one line; the usage text is not added to it.
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}

TEST(Options, Accepted) {
    Options o;
    std::string err;
    ASSERT_TRUE(parse({"--ram", "128", "--fclk=60000000", "--budget", "5M", "--timeout", "2.5", "--rtc-time", "0",
                       "--boot-magic", "0x45425341", "--trace", "exceptions,devices", "--gdb", "tcp:0",
                       "--gdb-wait", "--console", "unix:/tmp/s", "kernel.elf", "-s", "--ram", "root=wd0a"},
                      o, err))
        << err;
    // A bare RAM size counts in MiB.
    EXPECT_EQ(o.ram_bytes, 128u << 20);
    EXPECT_EQ(o.fclk_hz, 60000000u);
    // The budget's M is a decimal million, so 5M is 5000000 and not 5 << 20. The M of a RAM size
    // is binary: 64M gives 64 << 20.
    EXPECT_EQ(o.budget, 5000000u);
    EXPECT_DOUBLE_EQ(o.timeout_s, 2.5);
    // Zero is a real time here. The optional keeps it apart from a missing --rtc-time, which
    // Defaults checks with has_value().
    EXPECT_EQ(o.rtc_time.value(), 0);
    EXPECT_EQ(o.magic, 0x45425341u);
    // The comma-separated items are ORed into one mask.
    EXPECT_EQ(o.trace, trace::kExceptions | trace::kDevices);
    EXPECT_EQ(o.gdb, "tcp:0");
    EXPECT_TRUE(o.gdb_wait);
    EXPECT_EQ(o.console, "unix:/tmp/s");
    EXPECT_EQ(o.kernel, "kernel.elf");
    // After the kernel everything is a boot argument, dashes included; one
    // that is an emulator option gets a warning.
    EXPECT_EQ(o.boot_args, (std::vector<std::string>{"-s", "--ram", "root=wd0a"}));
    ASSERT_EQ(o.warnings.size(), 1u);
    EXPECT_NE(o.warnings[0].find("'--ram' after the kernel file"), std::string::npos) << o.warnings[0];
    EXPECT_FALSE(o.strict_caches);
    EXPECT_FALSE(o.stats);
    EXPECT_FALSE(o.console_wait);
}

TEST(Options, KeyboardControllerAndInput) {
    Options o;
    std::string err;
    ASSERT_TRUE(parse({"k"}, o, err)) << err;
    // given records only whether --i8042 was on the command line; the keyboard and mouse settings
    // hold their defaults without it.
    EXPECT_FALSE(o.i8042.given);
    EXPECT_TRUE(o.i8042.keyboard) << "the board's controller has its keyboard and mouse by default";
    EXPECT_EQ(o.i8042.mouse, I8042Config::Mouse::Ps2);
    Options p;
    ASSERT_TRUE(parse({"--i8042", "mouse=wheel,kbd-noack=0xed", "--input", "unix:/tmp/in", "k"}, p, err)) << err;
    EXPECT_TRUE(p.i8042.given);
    EXPECT_EQ(p.i8042.mouse, I8042Config::Mouse::Wheel);
    // Values inside the spec may be hexadecimal.
    EXPECT_EQ(p.i8042.kbd_noack, 0xed);
    EXPECT_EQ(p.input, "unix:/tmp/in");
}

TEST(Options, VgaScreenOptions) {
    Options o;
    std::string err;
    ASSERT_TRUE(parse({"--device", "vga,mono,banner=hello", "--vga-snapshot", "s.txt", "--vga-snapshot-at", "main",
                       "--vga-snapshot-at=0x8000+8", "--vga-view", "unix:/tmp/v", "k"},
                      o, err))
        << err;
    // The whole of "vga,mono,banner=hello" is one device: the text before the first comma is its
    // name and the rest its keys.
    ASSERT_EQ(o.devices.size(), 1u);
    EXPECT_EQ(o.devices[0].name, "vga");
    EXPECT_EQ(o.vga_snapshot, "s.txt");
    // Repeating this option adds to the list, where --i8042 and --input are refused when given
    // twice. The places are kept as text, in order; nothing looks up "main" at this stage.
    EXPECT_EQ(o.vga_snapshot_at, (std::vector<std::string>{"main", "0x8000+8"}));
    EXPECT_EQ(o.vga_view, "unix:/tmp/v");
}

TEST(Options, UsbControllersAndDevicesInOrder) {
    Options o;
    std::string err;
    ASSERT_TRUE(parse({"--usb", "ohci,ports=4", "--usb-device", "hub,at=1", "--usb=ohci", "--usb-device=test,at=1.2",
                       "k", "--usb", "x"},
                      o, err))
        << err;
    // Controllers and devices go into separate lists, each in command-line order, even when the
    // two options alternate. The third --usb stands after the kernel and adds no controller.
    ASSERT_EQ(o.usbs.size(), 2u);
    EXPECT_EQ(*o.usbs[0].get("ports"), "4");
    ASSERT_EQ(o.usb_devices.size(), 2u);
    // The hub at 1 stays ahead of the device at 1.2.
    EXPECT_EQ(o.usb_devices[1].name, "test");
    EXPECT_EQ(o.boot_args, (std::vector<std::string>{"--usb", "x"}));
    EXPECT_EQ(o.warnings.size(), 1u) << "--usb after the kernel is a boot argument";
    // A spec has to start with a name; keys alone are refused.
    EXPECT_FALSE(parse({"--usb", ",ports=2", "k"}, o, err));
}

TEST(Options, RunControlFlags) {
    Options o;
    std::string err;
    ASSERT_TRUE(parse({"--cache", "strict", "--stats", "--console", "pty", "--console-wait", "k", "--cache=coherent",
                       "--stats", "-s", "--profiled", "x=--ram"},
                      o, err))
        << err;
    // The --cache=coherent after the kernel is a boot argument, so it does not override the strict
    // given before it.
    EXPECT_TRUE(o.strict_caches);
    EXPECT_TRUE(o.stats);
    EXPECT_TRUE(o.console_wait);
    // The option words after the kernel, with or without a value; not a word
    // that only starts like one.
    ASSERT_EQ(o.warnings.size(), 2u);
    EXPECT_NE(o.warnings[0].find("'--cache=coherent'"), std::string::npos) << o.warnings[0];
    EXPECT_NE(o.warnings[1].find("'--stats'"), std::string::npos) << o.warnings[1];
    Options c;
    ASSERT_TRUE(parse({"--cache=coherent", "k"}, c, err)) << err;
    EXPECT_FALSE(c.strict_caches);
}

TEST(Options, ProfileSpecsKeepTheirOrder) {
    Options o;
    std::string err;
    ASSERT_TRUE(parse({"--profile", "mutex_vector_enter", "--profile=0x100:end", "--profile", "ns::f",
                       "--profile", "ns::a:ns::b", "--profile-file", "p.txt", "k"},
                      o, err))
        << err;
    // Specs are kept as text and resolved later. Only a single colon separates START from END, so
    // ns::f is one function and ns::a:ns::b is a range, while a:b:c is refused.
    EXPECT_EQ(o.profile, (std::vector<std::string>{"mutex_vector_enter", "0x100:end", "ns::f", "ns::a:ns::b"}));
    EXPECT_EQ(o.profile_file, "p.txt");
    Options f;
    // --profile-flat is enough to allow --profile-file, which is refused when no profile is asked
    // for.
    ASSERT_TRUE(parse({"--profile-flat", "--profile-file", "p.txt", "k"}, f, err)) << err;
    EXPECT_TRUE(f.profile_flat);
    EXPECT_TRUE(f.profile.empty());
}

TEST(Options, RamSizeForms) {
    // A leading zero does not mean octal: 064 is 64, not 52. Hexadecimal needs its 0x.
    for (auto [text, mib] : std::initializer_list<std::pair<const char*, uint32_t>>{
             {"16", 16}, {"256", 256}, {"64M", 64}, {"32MiB", 32}, {"0x40", 64}, {"064", 64}}) {
        Options o;
        std::string err;
        ASSERT_TRUE(parse({"--ram", text, "k"}, o, err)) << text << ": " << err;
        EXPECT_EQ(o.ram_bytes, mib << 20) << text;
    }
}

TEST(Options, Defaults) {
    Options o;
    std::string err;
    ASSERT_TRUE(parse({"k"}, o, err));
    EXPECT_EQ(o.ram_bytes, 64u << 20);
    EXPECT_EQ(o.fclk_hz, 50000000u);
    EXPECT_EQ(o.magic, 0x43415453u);
    EXPECT_FALSE(o.rtc_time.has_value());
    EXPECT_TRUE(o.rtc_battery_good);
    ASSERT_TRUE(parse({"--rtc-battery", "dead", "k"}, o, err));
    EXPECT_FALSE(o.rtc_battery_good);
    // The parse above left the battery dead in o. Starting from a fresh object keeps earlier
    // settings out of the default checks.
    o = Options{};
    ASSERT_TRUE(parse({"k"}, o, err));
    EXPECT_EQ(o.console, "stdio");
    EXPECT_TRUE(o.fast_forward);
    EXPECT_EQ(o.budget, 0u);
    // insn alone keeps the default history length.
    ASSERT_TRUE(parse({"--trace", "insn", "k"}, o, err));
    EXPECT_EQ(o.trace_insn, trace::kDefaultInsn);
    // Clears the instruction trace set above, since the mask is compared whole and must hold the
    // ide bit alone.
    o = Options{};
    ASSERT_TRUE(parse({"--trace", "ide", "k"}, o, err)) << err;
    EXPECT_EQ(o.trace, trace::kIde);
    Options h;
    // --help succeeds without a kernel file, which any other command line needs.
    ASSERT_TRUE(parse({"--help"}, h, err));
    EXPECT_TRUE(h.help);
    EXPECT_NE(usage_text().find("124"), std::string::npos);
}

// --help is printed from the option table the parser walks: the options
// whose lines it starts are exactly the spellings the parser takes.
TEST(Options, HelpListsExactlyTheOptionTable) {
    std::set<std::string> listed;
    std::istringstream usage(usage_text());
    for (std::string line; std::getline(usage, line);) {
        // An option's first line is indented by exactly two blanks; continuation lines are deeper
        // and are skipped.
        if (line.rfind("  -", 0) != 0) continue;
        // "  --name ARG  text" or "  -h, --help  text": the leading words
        // that are options, without their punctuation or argument.
        std::istringstream words(line);
        // Stops at the first word without a leading dash. "  -h, --help  text" therefore yields -h
        // and --help and ends at "text".
        for (std::string w; words >> w && w[0] == '-';) {
            // Cuts at the first punctuation mark, turning "-h," into "-h". Where there is none,
            // find_first_of returns npos and substr keeps the whole word.
            w = w.substr(0, w.find_first_of("=[,)"));
            listed.insert(w);
        }
    }
    const std::vector<std::string> names = option_names();
    const std::set<std::string> table(names.begin(), names.end());
    // The set drops duplicates, so a smaller set than list means a repeated spelling.
    EXPECT_EQ(table.size(), names.size()) << "a spelling is in the table twice";
    for (const std::string& n : table) EXPECT_TRUE(listed.count(n)) << n << " has no lines in --help";
    for (const std::string& n : listed) EXPECT_TRUE(table.count(n)) << "--help lists " << n << ", which is no option";
    // Each of them is one the parser knows, and one that after the kernel
    // file is taken for a misplaced option.
    for (const std::string& n : table) {
        Options o;
        std::string err;
        // The result is ignored on purpose: "x" is a bad value for many options, and the only
        // failure that counts is an unknown option.
        parse({n.c_str(), "x", "k"}, o, err);
        EXPECT_EQ(err.find("unknown option"), std::string::npos) << n << ": " << err;
        Options after;
        // Nothing follows the option, yet this must succeed: after the kernel it is a plain word
        // whose missing value does not matter.
        ASSERT_TRUE(parse({"k", n.c_str()}, after, err)) << n << ": " << err;
        EXPECT_EQ(after.warnings.size(), 1u) << n << " after the kernel file";
    }
}

// A model --device accepts but --help never names is one a user cannot find.
TEST(Options, HelpNamesEveryDeviceModel) {
    const std::string usage = usage_text();
    const DeviceRegistry registry = DeviceRegistry::builtin();
    // The blanks before the name keep it from matching as the tail of a longer word, and the colon
    // keeps it from matching the start of one.
    for (const DeviceModel& m : registry.models())
        EXPECT_NE(usage.find(std::string("  ") + m.name + ": "), std::string::npos) << m.name;
}

// Every option the help names anywhere is one the parser knows (alone it
// may lack its value, but it is never unknown), and every model the
// --device paragraph lists is one --device can make.
TEST(Options, EverythingHelpListsIsAccepted) {
    const std::string usage = usage_text();
    std::set<std::string> named;
    // Both lambdas return false past the end of the text, which is what stops the name scan when
    // an option is the last thing in the help.
    const auto lower = [&](size_t i) { return i < usage.size() && usage[i] >= 'a' && usage[i] <= 'z'; };
    const auto in_name = [&](size_t i) {
        return lower(i) || (i < usage.size() && (usage[i] == '-' || (usage[i] >= '0' && usage[i] <= '9')));
    };
    for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
        // Skips dashes that do not begin an option name, such as a bare "--".
        if (!lower(at + 2)) continue;
        size_t end = at + 2;
        while (in_name(end)) ++end;
        // The name ends at the first character that is not a lower-case letter, digit or dash, so
        // "--ram=64" would give "--ram".
        named.insert(usage.substr(at, end - at));
    }
    // Without this floor a scan that found nothing would pass, as the loop below would have
    // nothing to check.
    EXPECT_GT(named.size(), 30u);
    for (const std::string& opt : named) {
        Options o;
        std::string err;
        parse({opt.c_str()}, o, err);
        EXPECT_EQ(err.find("unknown option"), std::string::npos) << opt << ": " << err;
    }

    const DeviceRegistry registry = DeviceRegistry::builtin();
    // The blank after the name keeps a longer option that starts with --device from matching.
    const size_t from = usage.find("\n  --device ");
    ASSERT_NE(from, std::string::npos);
    // The paragraph runs to the next option line. If there is none, to is npos and substr takes
    // the rest of the text.
    const size_t to = usage.find("\n  --", from + 1);
    std::istringstream section(usage.substr(from + 1, to - from - 1));
    int models = 0;
    for (std::string line; std::getline(section, line);) {
        // A model's first line: its name and a colon in the text column.
        const size_t name_at = line.find_first_not_of(' ');
        const size_t colon = line.find(": ");
        // The name must start after exactly 24 blanks. The --device line itself starts at column 2
        // and deeper text lines start later, so neither is counted.
        if (name_at != 24 || colon == std::string::npos) continue;
        const std::string name = line.substr(name_at, colon - name_at);
        // A blank before the colon means ordinary prose that happens to contain one.
        if (name.find(' ') != std::string::npos) continue;
        ++models;
        EXPECT_NE(registry.find(name), nullptr) << "--help lists --device " << name;
    }
    // The loop shows that each listed name exists; the count also catches a model that is listed
    // twice or left out.
    EXPECT_EQ(models, static_cast<int>(registry.models().size()));
}

}  // namespace

TEST(Options, ConsoleInputEscapes) {
    struct Case {
        const char* in;
        bool ok;
        // A std::string because one result contains a zero byte. That case gives its length, 2, as
        // building it from a plain pointer would stop at the zero.
        std::string out;
    } cases[] = {
        {"plain", true, "plain"},
        {"a\\nb\\r\\t", true, std::string("a\nb\r\t")},
        {"\\x41\\x7", true, "A\x07"},
        {"\\x411", true, "A1"},  // two hex digits at most
        {"\\x00z", true, std::string("\0z", 2)},
        {"back\\\\slash", true, "back\\slash"},
        {"\\xg", false, ""},
        {"\\q", false, ""},
        {"end\\", false, ""},
    };
    for (const Case& c : cases) {
        std::string out, err;
        // in holds the text as typed, so each doubled backslash in the table is one. \x takes one
        // or two digits: \x7 is a whole escape, and \x411 is 'A' followed by '1'. A missing digit,
        // an unknown letter and a lone backslash at the end are errors.
        EXPECT_EQ(decode_escapes(c.in, out, err), c.ok) << c.in << ": " << err;
        // What out holds after a failure is not specified here.
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

}  // namespace emu
