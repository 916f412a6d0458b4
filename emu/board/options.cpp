/*
 * Turns the emulator's command line into an Options record and prints the help text, both from one
 * table. parse_options walks the arguments, looks each option up in kOptions, fetches a value if
 * the row's arity asks for one, and calls the row's parser, which checks the text and stores it in
 * Options or leaves a reason in err. Parsers judge one option at a time, in the order given; rules
 * that span several options wait until the walk is over. usage_text and option_names read the same
 * table, so a new row reaches the parser, the help and the name list together.
 */
#include "board/options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/cats.h"
#include "board/crypto_models.h"
#include "board/nic/nic_registry.h"
#include "dev/i8254.h"
#include "board/profile.h"
#include "board/trace.h"
#include "board/usb_models.h"
#include "core/ide_chips.h"
#include "dev/scsi/options.h"

namespace emu {

namespace {

// Strict number reader shared by the option parsers. The whole string has to be consumed, and v is
// written only on success, so a caller's default survives a refused value. With allow_suffix one
// decimal multiplier letter may follow: "5M" is 5000000, not 5 * 2^20.
bool parse_u64(const std::string& s, uint64_t& v, bool allow_suffix = false) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    // Decimal, or hexadecimal with 0x; never octal, so "064" is 64.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // strtoull would skip leading blanks and accept a sign, also after 0x; requiring a digit first
    // shuts out " 5" and "0x-5". A letter such as 'a' passes here in decimal too, but then
    // strtoull converts nothing and the end test below refuses it.
    if (!std::isxdigit(static_cast<unsigned char>(s[hex ? 2 : 0]))) return false;
    unsigned long long x = std::strtoull(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno || end == s.c_str() + (hex ? 2 : 0)) return false;
    uint64_t mul = 1;
    if (allow_suffix && *end) {
        switch (*end) {
        case 'k': case 'K': mul = 1000; break;
        case 'm': case 'M': mul = 1000'000; break;
        case 'g': case 'G': mul = 1000'000'000; break;
        default: return false;
        }
        ++end;
    }
    if (*end) return false;
    // Tested by division because the product itself could wrap. With G the largest x is
    // 18446744073; one more would exceed 64 bits.
    if (x > UINT64_MAX / mul) return false;
    v = x * mul;
    return true;
}

// Gives the digit's value, or -1 for any other character, the end mark decode_escapes uses to see
// where a \x escape stops.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Expands the backslash escapes of console text into raw bytes. out is cleared first, so it must
// not be the same string as in, and after a failure it holds the part decoded so far.
bool decode_escapes(const std::string& in, std::string& out, std::string& err) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        // Steps onto the character after the backslash; when there is none, the escape is
        // incomplete and reading in[i] would run past the text.
        if (++i == in.size()) {
            err = "console input '" + in + "' ends in a lone backslash";
            return false;
        }
        switch (in[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            // One hex digit is required and a second is taken if present, never a third: \x41
            // gives 'A', \x9 gives a tab, and \x414 gives 'A' followed by the character '4'.
            int v = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
            if (v < 0) {
                err = "bad \\x escape in console input '" + in + "' (\\xNN)";
                return false;
            }
            ++i;
            if (i + 1 < in.size() && hex_digit(in[i + 1]) >= 0) v = v * 16 + hex_digit(in[++i]);
            out += static_cast<char>(v);
            break;
        }
        default:
            err = std::string("unknown escape '\\") + in[i] + "' in console input (\\n \\r \\t \\\\ \\xNN)";
            return false;
        }
    }
    return true;
}

namespace {

// What an option's parser is handed: `v` is its value ("" for a flag).
struct OptionArgs {
    Options& o;
    const std::string& name;
    const std::string& v;
    std::string& err;
};

// Tells parse_options where a value comes from before the row's parser runs, so parsers need not
// check for a missing or unwanted value themselves.
enum class Arity : uint8_t {
    Flag,   // no value; --name=VALUE is refused
    Value,  // one value: the next argument, or --name=VALUE
    Stop,   // ends the parse where it stands (--help)
};

// One option as both the parser and the help see it. name, parse and help must be set, as they are
// used without a null test; section, alias and more may be nullptr.
struct OptionRow {
    const char* section;  // the heading printed before it, or nullptr
    const char* name;
    const char* alias;  // a second spelling, or nullptr
    Arity arity;
    bool (*parse)(OptionArgs& a);  // false with a reason in a.err
    // Its lines in --help, as printed, then those its model registry adds
    // (nullptr: none).  An option whose registry prints its lines has "".
    const char* help;
    std::string (*more)();
};

// Stores the reason and returns false, so a parser can refuse its value in a single return
// statement. why is taken by value because the messages are mostly temporaries that can be moved.
bool fail(OptionArgs& a, std::string why) {
    a.err = std::move(why);
    return false;
}

// The options that only set a flag or keep their value as given.
template <bool Options::*Flag>
bool set_flag(OptionArgs& a) {
    a.o.*Flag = true;
    return true;
}

template <std::string Options::*Text>
bool set_text(OptionArgs& a) {
    a.o.*Text = a.v;
    return true;
}

bool parse_ram(OptionArgs& a) {
    std::string num = a.v;
    for (const char* suf : {"MiB", "M"})
        if (num.size() > std::strlen(suf) && num.compare(num.size() - std::strlen(suf), std::string::npos, suf) == 0)
            num.resize(num.size() - std::strlen(suf));
    uint64_t mib;
    // The 4096 limit is tested before the shift, so a huge number cannot lose its high bits and
    // come out looking valid: 2^44 shifted by 20 would be 0. A value of 64 gives 67108864 bytes.
    if (!parse_u64(num, mib) || mib > 4096 || !CatsBoard::valid_ram_size(mib << 20))
        return fail(a, "bad RAM size '" + a.v + "': give 16 to 256 MiB in whole MiB");
    a.o.ram_bytes = static_cast<uint32_t>(mib << 20);
    return true;
}

bool parse_fclk(OptionArgs& a) {
    uint64_t hz;
    // No suffix is allowed here, so "50M" is refused and 50000000 has to be spelled out. The upper
    // bound also makes the cast to 32 bits lossless.
    if (!parse_u64(a.v, hz) || hz < 1000'000 || hz > 200'000'000)
        return fail(a, "bad host-bridge clock '" + a.v + "': give 1000000 to 200000000 Hz");
    a.o.fclk_hz = static_cast<uint32_t>(hz);
    return true;
}

bool parse_rtc_time(OptionArgs& a) {
    errno = 0;
    char* end = nullptr;
    long long t = std::strtoll(a.v.c_str(), &end, 10);
    // The empty test is needed because strtoll on "" leaves end at the terminator, which looks
    // like a complete number 0. Base 10 stops at the x of "0x10", so hexadecimal is refused,
    // unlike in the options read by parse_u64.
    if (a.v.empty() || *end || errno || t < 0 || t > 4102444800LL)
        return fail(a, "bad RTC time '" + a.v + "': give Unix seconds up to year 2100");
    a.o.rtc_time = t;
    return true;
}

bool parse_rtc_battery(OptionArgs& a) {
    if (a.v != "good" && a.v != "dead") return fail(a, "bad RTC battery '" + a.v + "': give good or dead");
    a.o.rtc_battery_good = a.v == "good";
    return true;
}

bool parse_bootfile(OptionArgs& a) {
    // The name becomes the first word of the boot command line, where a blank would split it into
    // two words.
    if (a.v.find_first_of(" \t") != std::string::npos) return fail(a, "boot file name '" + a.v + "' contains a blank");
    a.o.bootfile = a.v;
    return true;
}

bool parse_boot_magic(OptionArgs& a) {
    uint64_t m;
    // The bound comes before the cast, which would otherwise quietly drop the bits above 32.
    if (!parse_u64(a.v, m) || m > 0xffffffffull) return fail(a, "bad boot magic '" + a.v + "'");
    a.o.magic = static_cast<uint32_t>(m);
    return true;
}

bool parse_disk(OptionArgs& a) {
    DiskSpec d;
    if (!parse_disk_spec(a.v, d, a.err)) return false;
    // The position in this list is the disk's number: the first --disk is 0, and --ide-identify
    // counts the same way.
    a.o.disks.push_back(d);
    return true;
}

bool parse_ide(OptionArgs& a) {
    if (!parse_device_spec(a.v, a.o.ide, a.err)) return false;
    a.o.ide_given = true;
    std::string names;
    // "none" is accepted apart from the loop because it is a choice without a chip model. The loop
    // runs to the end even after a match, as it also gathers the names for the error message, each
    // with the ", " that leads up to "or none".
    bool known = a.o.ide.name == "none";
    for (const IdeChipModel& m : ide_chip_models()) {
        known = known || a.o.ide.name == m.name;
        names += std::string(m.name) + ", ";
    }
    if (!known) return fail(a, "unknown IDE controller '" + a.o.ide.name + "' (" + names + "or none)");
    return true;
}

bool parse_ide_identify(OptionArgs& a) {
    // Six digits at most, and nothing but digits, means std::stoull can neither throw nor
    // overflow. Whether such a disk exists is tested in parse_options, since its --disk may come
    // later on the line.
    if (a.v.empty() || a.v.size() > 6 || a.v.find_first_not_of("0123456789") != std::string::npos)
        return fail(a, "bad --ide-identify '" + a.v + "' (a disk number)");
    a.o.ide_identify = std::stoull(a.v);
    return true;
}

bool parse_device(OptionArgs& a) {
    DeviceSpec d;
    if (!parse_device_spec(a.v, d, a.err)) return false;
    a.o.devices.push_back(d);
    return true;
}

bool parse_nic(OptionArgs& a) {
    NicSpec n;
    // The count of NICs so far is passed as this one's number, so the first --nic is 0. The order
    // of the options therefore matters.
    if (!parse_nic_spec(a.v, static_cast<unsigned>(a.o.nics.size()), n, a.err)) return false;
    const NicModel* m = find_nic_model(n.model);
    if (!m) {
        std::string names;
        for (const NicModel& nm : nic_models()) names += std::string(names.empty() ? "" : ", ") + nm.name;
        return fail(a, "unknown NIC model '" + n.model + "'" +
                           (names.empty() ? std::string(" (this build has no NIC models yet)") : " (" + names + ")"));
    }
    // The allowed keys belong to the model, so this test can come only after the model is found. k
    // points at the first offending key, or is null when the spec is acceptable.
    if (const std::string* k = nic_unknown_key(*m, n)) return fail(a, "--nic " + n.model + ": unknown key '" + *k + "'");
    a.o.nics.push_back(std::move(n));
    return true;
}

bool parse_scsi(OptionArgs& a) {
    ScsiSpec sc;
    // Numbered like the NICs, by how many came before; scsi=N in a --disk refers to that number.
    // The match between the two is tested after all options are read.
    if (!parse_scsi_spec(a.v, static_cast<unsigned>(a.o.scsis.size()), sc, a.err)) return false;
    a.o.scsis.push_back(std::move(sc));
    return true;
}

bool parse_usb(OptionArgs& a) {
    DeviceSpec d;
    if (!parse_device_spec(a.v, d, a.err)) return false;
    (a.name == "--usb" ? a.o.usbs : a.o.usb_devices).push_back(d);
    return true;
}

bool parse_lpt(OptionArgs& a) {
    LptPortConfig c;
    if (!parse_lpt_spec(a.v, c, a.err)) return false;
    // Only units the user asked for are in the list at this point; the default port 0 is added at
    // the end of parse_options, so it cannot collide with a later --lpt 0.
    for (const LptPortConfig& given : a.o.lpts)
        if (given.unit == c.unit) return fail(a, "--lpt " + std::to_string(c.unit) + " given twice");
    a.o.lpts.push_back(c);
    return true;
}

// The recorder is the board device "speaker", made with the others.
bool parse_speaker(OptionArgs& a) {
    // Searches the common device list, so a speaker already added with --device counts as a repeat
    // too.
    for (const DeviceSpec& d : a.o.devices)
        if (d.name == "speaker") return fail(a, "--speaker given twice");
    SpeakerConfig c;
    std::string why;
    if (!parse_speaker_spec(a.v, c, why)) return fail(a, why);
    // log is passed on in every case, wav only when it was given, so the device sees no empty wav
    // argument.
    DeviceSpec d{"speaker", {{"log", c.log}}};
    if (!c.wav.empty()) d.args.push_back({"wav", c.wav});
    a.o.devices.push_back(std::move(d));
    return true;
}

bool parse_i8042(OptionArgs& a) {
    // The assignment below overwrites given along with the rest of the configuration, so this test
    // depends on what parse_i8042_spec puts in that field.
    if (a.o.i8042.given) return fail(a, "--i8042 given twice");
    I8042Config c;
    if (!parse_i8042_spec(a.v, c, a.err)) return false;
    a.o.i8042 = c;
    return true;
}

bool parse_input(OptionArgs& a) {
    if (!a.o.input.empty()) return fail(a, "--input given twice");
    // rfind(prefix, 0) == 0 is a starts-with test. Both prefixes are five characters long, so a
    // size of exactly 5 means that the path after the colon is missing.
    if ((a.v.rfind("file:", 0) != 0 && a.v.rfind("unix:", 0) != 0) || a.v.size() == 5)
        return fail(a, "bad --input '" + a.v + "' (file:SCRIPT or unix:PATH)");
    a.o.input = a.v;
    return true;
}

bool parse_budget(OptionArgs& a) {
    // The one option that allows the k, M and G suffixes: "2G" means 2000000000 instructions. Zero
    // is refused even when written with a suffix.
    if (!parse_u64(a.v, a.o.budget, true) || a.o.budget == 0) return fail(a, "bad instruction budget '" + a.v + "'");
    return true;
}

bool parse_timeout(OptionArgs& a) {
    char* end = nullptr;
    double t = std::strtod(a.v.c_str(), &end);
    // isfinite is needed besides the sign test: strtod accepts "nan" and "inf", and a NaN is not
    // <= 0, so it would slip through. Fractions such as 0.5 are allowed.
    if (a.v.empty() || *end || !std::isfinite(t) || t <= 0) return fail(a, "bad timeout '" + a.v + "'");
    a.o.timeout_s = t;
    return true;
}

bool parse_no_fast_forward(OptionArgs& a) {
    a.o.fast_forward = false;
    return true;
}

bool parse_cache(OptionArgs& a) {
    if (a.v != "strict" && a.v != "coherent") return fail(a, "bad cache mode '" + a.v + "' (coherent or strict)");
    // Both modes assign the flag, so in a repeated --cache the last one wins.
    a.o.strict_caches = a.v == "strict";
    return true;
}

bool parse_dispatch(OptionArgs& a) {
    const std::string& v = a.v;
    if (v != "plain" && v != "fast" && v != "jit") {
        a.err = "bad dispatch '" + v + "' (fast, plain or jit)";
        return false;
    }
    // Two flags encode three modes, and "fast" is the case where both are false. Both are assigned
    // every time, so a later --dispatch fully replaces an earlier one and they are never true
    // together.
    a.o.plain_dispatch = v == "plain";
    a.o.jit_dispatch = v == "jit";
    return true;
}

bool parse_reboots(OptionArgs& a) {
    uint64_t n;
    if (!parse_u64(a.v, n) || n > 1000000) return fail(a, "bad reboot count '" + a.v + "'");
    a.o.reboots = static_cast<unsigned>(n);
    return true;
}

bool parse_console(OptionArgs& a) {
    // For a socket the path has to be non-empty: "unix:" alone is five characters and is refused.
    if (a.v != "stdio" && a.v != "pty" && !(a.v.rfind("unix:", 0) == 0 && a.v.size() > 5))
        return fail(a, "bad console '" + a.v + "' (stdio, pty or unix:PATH)");
    a.o.console = a.v;
    return true;
}

bool parse_console_input(OptionArgs& a) {
    // Decoded into a local string so that Options gains only complete text. Repeated options add
    // up: "ab" and then "c\n" are typed as one run of four bytes.
    std::string bytes;
    if (!decode_escapes(a.v, bytes, a.err)) return false;
    a.o.console_input += bytes;
    return true;
}

bool parse_com(OptionArgs& a) {
    ComSpec c;
    if (!parse_com_spec(a.v, c, a.err)) return false;
    // A unit may be configured once; a second --com for it is refused rather than merged with the
    // first.
    for (const ComSpec& e : a.o.coms)
        if (e.unit == c.unit) return fail(a, "--com " + std::to_string(c.unit) + " given twice");
    a.o.coms.push_back(std::move(c));
    return true;
}

bool parse_gdb(OptionArgs& a) {
    // Only the form is tested: something must follow "tcp:" or "unix:", but a port that is not a
    // number still passes here.
    if (!(a.v.rfind("tcp:", 0) == 0 && a.v.size() > 4) && !(a.v.rfind("unix:", 0) == 0 && a.v.size() > 5))
        return fail(a, "bad debugger address '" + a.v + "' (tcp:PORT or unix:PATH)");
    a.o.gdb = a.v;
    return true;
}

bool parse_trace(OptionArgs& a) {
    unsigned mask;
    if (!parse_trace_list(a.v, mask, a.err)) return false;
    // Or-ed in, so several --trace options add up instead of the last one replacing the others.
    a.o.trace |= mask;
    return true;
}

bool parse_trace_insn(OptionArgs& a) {
    uint64_t n;
    // Zero has to be refused because parse_options reads a trace_insn of 0 as "not given" and puts
    // the default in its place.
    if (!parse_u64(a.v, n) || n == 0 || n > 4096) return fail(a, "bad instruction trace length '" + a.v + "' (1 to 4096)");
    a.o.trace_insn = static_cast<size_t>(n);
    // Asking for a length turns the instruction trace on as well, so --trace-insn 100 works
    // without --trace insn.
    a.o.trace |= trace::kInsn;
    return true;
}

bool parse_profile(OptionArgs& a) {
    bool several = false;
    const size_t colon = range_colon(a.v, several);
    // Checks the shape alone; no symbol is looked up here. ":end" lacks a START (colon == 0),
    // "start:" lacks an END (the colon is the last character), and more than one separator is
    // ambiguous.
    if (a.v.empty() || several || colon == 0 || (colon != std::string::npos && colon + 1 == a.v.size()))
        return fail(a, "bad profile spec '" + a.v + "' (FUNC or START:END)");
    a.o.profile.push_back(a.v);
    return true;
}

bool parse_irq_at(OptionArgs& a) {
    const std::string& v = a.v;
    // The last colon separates the source, so LOC may contain colons itself: "a::b:3" splits into
    // "a::b" and 3. The test of the preceding character refuses "a::3", where that last colon is
    // half of a "::".
    const size_t colon = v.rfind(':');
    uint64_t src;
    if (colon == std::string::npos || colon == 0 || v[colon - 1] == ':' || !parse_u64(v.substr(colon + 1), src) ||
        src > 31)
        return fail(a, "bad --irq-at '" + v + "' (LOC:SOURCE, SOURCE 0 to 31)");
    // The text is kept whole, LOC and SOURCE together; the number parsed above serves only to
    // refuse a bad one early.
    a.o.irq_at.push_back(v);
    return true;
}

bool parse_vga_snapshot_at(OptionArgs& a) {
    // The location is stored unchecked; parse_options only makes sure that --vga-snapshot names a
    // file to go with it.
    a.o.vga_snapshot_at.push_back(a.v);
    return true;
}

bool parse_vga_view(OptionArgs& a) {
    if (a.v != "pty" && (a.v.rfind("unix:", 0) != 0 || a.v.size() == 5))
        return fail(a, "bad --vga-view '" + a.v + "' (pty or unix:PATH)");
    a.o.vga_view = a.v;
    return true;
}

// These wrappers give the help helpers the signature the table's more column needs. The
// std::string around the first piece makes the + signs join strings even where a helper returns a
// plain char pointer.
std::string disk_more() {
    return std::string(ata_drive_options_help()) + atapi_drive_options_help() + scsi::lun_options_help() +
           scsi::bus_target_options_help();
}
std::string ide_more() { return ide_options_help(); }
std::string device_more() { return board_device_options_help() + crypto_device_options_help(); }
std::string lpt_more() { return lpt_options_help(); }
std::string i8042_more() { return i8042_options_help(); }

// Row order is the order of the help text: a row with a section starts a new heading, and the
// nullptr rows after it fall under that heading. A new option belongs inside its group, not before
// the group's first row.
const OptionRow kOptions[] = {
    {"Board:", "--ram", nullptr, Arity::Value, parse_ram,
     "  --ram MIB             SDRAM size, 16-256 MiB in whole MiB (default 64)\n", nullptr},
    {nullptr, "--fclk", nullptr, Arity::Value, parse_fclk,
     "  --fclk HZ             host-bridge clock handed to the kernel and driving\n"
     "                        the bridge's timers and UART (default 50000000)\n", nullptr},
    {nullptr, "--rtc-time", nullptr, Arity::Value, parse_rtc_time,
     "  --rtc-time SECONDS    real-time clock start, Unix seconds (default: the\n"
     "                        host's time; a fixed value makes runs repeatable)\n", nullptr},
    {nullptr, "--rtc-battery", nullptr, Arity::Value, parse_rtc_battery,
     "  --rtc-battery STATE   the clock's backup cell, good or dead (default good;\n"
     "                        a dead cell clears the valid-RAM-and-time bit)\n", nullptr},
    {nullptr, "--bootfile", nullptr, Arity::Value, parse_bootfile,
     "  --bootfile NAME       first word of the command line (default: KERNEL's\n"
     "                        base name)\n", nullptr},
    {nullptr, "--boot-magic", nullptr, Arity::Value, parse_boot_magic,
     "  --boot-magic VALUE    boot-information magic (default 0x43415453)\n", nullptr},
    {"Devices:", "--disk", nullptr, Arity::Value, parse_disk, R"(  --disk FILE[,OPTS]    a raw disk image for a disk device (repeatable; disk
                        0, 1, ... in order).  OPTS, comma-separated: ro
                        (writes refused), cow (writes kept in memory, FILE
                        untouched), drop-writes-after=N (writes after the
                        N-th are acknowledged but lost, as at a power cut),
                        write-log=PATH (a line "N LBA SECTORS" per write
                        command a drive takes); disks no --device takes are ATA drives of the IDE
                        controller, or packet devices with type=cd, type=tape,
                        type=disk or type=unknown; with scsi=N,target=T[,lun=L]
                        a unit on --scsi N's bus (a disk unless type= says):
)", disk_more},
    {nullptr, "--ide", nullptr, Arity::Value, parse_ide, "", ide_more},
    {nullptr, "--ide-identify", nullptr, Arity::Value, parse_ide_identify,
     "  --ide-identify N      print the IDENTIFY block disk N answers with (256\n"
     "                        hex words, 8 a line, as hdparm --Istdin reads) and\n"
     "                        exit; no KERNEL needed\n", nullptr},
    {nullptr, "--device", nullptr, Arity::Value, parse_device,
     "  --device NAME[,KEY=VALUE...]\n"
     "                        add device model NAME to the board (repeatable); a\n"
     "                        disk device takes disk=N\n", device_more},
    {nullptr, "--nic", nullptr, Arity::Value, parse_nic, "", nic_options_help},
    {nullptr, "--scsi", nullptr, Arity::Value, parse_scsi, "", scsi_options_help},
    // usb_options_help prints --usb-device's lines with --usb's.
    {nullptr, "--usb", nullptr, Arity::Value, parse_usb, "", usb_options_help},
    {nullptr, "--usb-device", nullptr, Arity::Value, parse_usb, "", nullptr},
    {nullptr, "--lpt", nullptr, Arity::Value, parse_lpt, "", lpt_more},
    // i8042_options_help prints --input's lines with --i8042's.
    {nullptr, "--i8042", nullptr, Arity::Value, parse_i8042, "", i8042_more},
    {nullptr, "--input", nullptr, Arity::Value, parse_input, "", nullptr},
    {nullptr, "--speaker", nullptr, Arity::Value, parse_speaker,
     "  --speaker log=FILE[,wav=FILE]\n"
     "                        log each change of the PC speaker (virtual us,\n"
     "                        frequency in Hz, on or off) to FILE; with wav=,\n"
     "                        render its square wave as 44.1 kHz 16-bit mono\n", nullptr},
    {"Running:", "--budget", nullptr, Arity::Value, parse_budget,
     "  --budget N            stop after N instructions (suffixes k, M, G)\n", nullptr},
    {nullptr, "--timeout", nullptr, Arity::Value, parse_timeout,
     "  --timeout SECONDS     stop after SECONDS of wall-clock time (time the\n"
     "                        debugger holds the guest stopped does not count)\n", nullptr},
    {nullptr, "--realtime", nullptr, Arity::Flag, set_flag<&Options::realtime>,
     "  --realtime            pace virtual time to the host clock (interactive use)\n", nullptr},
    {nullptr, "--no-fast-forward", nullptr, Arity::Flag, parse_no_fast_forward,
     "  --no-fast-forward     no idle skipping, no polled-register acceleration\n", nullptr},
    {nullptr, "--cache", nullptr, Arity::Value, parse_cache,
     "  --cache MODE          coherent (default): memory, caches, the table walker\n"
     "                        and bus masters always agree; strict: the SA-110's\n"
     "                        instruction and data caches are modelled, so a\n"
     "                        missing clean or invalidate reads stale data\n", nullptr},
    {nullptr, "--dispatch", nullptr, Arity::Value, parse_dispatch,
     "  --dispatch MODE       fast (default): common pairs of instructions (a\n"
     "                        compare and a conditional branch) run as one step;\n"
     "                        plain: one instruction at a time, the reference the\n"
     "                        fast path must match exactly; jit: straight-line\n"
     "                        runs that run often are translated into host code\n", nullptr},
    {nullptr, "--stats", nullptr, Arity::Flag, set_flag<&Options::stats>,
     "  --stats               at exit, print the instructions executed, the virtual\n"
     "                        time, the host time and the exit reason on stderr\n"
     "                        (with --cache strict also how long the caches and\n"
     "                        the write buffer were on)\n", nullptr},
    {nullptr, "--reboots", nullptr, Arity::Value, parse_reboots,
     "  --reboots N           let the guest reset the machine N times: each reset\n"
     "                        is a warm reboot (RAM kept, devices reset, the loader\n"
     "                        run again); the next one ends the run (default 0)\n", nullptr},
    {"Console (the host bridge's serial port):", "--console", nullptr, Arity::Value, parse_console,
     "  --console stdio       the terminal, raw (default); pipes when not a terminal.\n"
     "                        On a terminal, Ctrl-] then q quits the emulator,\n"
     "                        Ctrl-] b sends a break (on a com port's host end;\n"
     "                        this port has none) and Ctrl-] Ctrl-] sends a Ctrl-].\n"
     "  --console pty         a new pseudo-terminal; its name is printed\n"
     "  --console unix:PATH   a Unix socket server, one client at a time\n", nullptr},
    {nullptr, "--console-wait", nullptr, Arity::Flag, set_flag<&Options::console_wait>,
     "  --console-wait        with pty or unix:PATH: hold the guest until a client\n"
     "                        attaches, so it sees all the output\n", nullptr},
    {nullptr, "--console-input", nullptr, Arity::Value, parse_console_input,
     "  --console-input TEXT  bytes typed into the serial port from the start, one\n"
     "                        per character time, before any console input;\n"
     "                        escapes \\n \\r \\t \\\\ \\xNN\n"
     "  With console=vga and --device vga the console's input (not\n"
     "  --console-input) is typed at the PC keyboard.\n", nullptr},
    {"Serial ports (com0 0x3f8 IRQ 4, com1 0x2f8 IRQ 3; always on the board):", "--com", nullptr, Arity::Value,
     parse_com, R"(  --com UNIT[,KEY=VALUE...]
                        chip=8250|16450|16550|16550a (default 16550a);
                        host=stdio|pty|unix:PATH|none (default none) and
                        wait (hold the guest until a client attaches);
                        input=TEXT (sent first, escapes as --console-input);
                        out=FILE (what the guest sends); record=FILE (both
                        directions in virtual time, serial-capture records);
                        dcd=on|off|client,
                        cts=, dsr=, ri=on|off (the modem inputs; client:
                        carrier while a client is attached); link=UNIT (a
                        null-modem cable to the other port); script=FILE
                        (line events in virtual time, one a line: wait MS,
                        expect TEXT, send TEXT, break, framing C, parity C,
                        overrun, dcd|cts|dsr|ri on|off).  Host bytes wait
                        while the guest holds RTS low.
)", nullptr},
    {"Debugging:", "--gdb", nullptr, Arity::Value, parse_gdb,
     "  --gdb tcp:PORT        GDB remote stub on 127.0.0.1:PORT (0: any free port)\n"
     "  --gdb unix:PATH       GDB remote stub on a Unix socket\n", nullptr},
    {nullptr, "--gdb-wait", nullptr, Arity::Flag, set_flag<&Options::gdb_wait>,
     "  --gdb-wait            hold the guest before its first instruction until a\n"
     "                        debugger attaches and continues it\n", nullptr},
    {nullptr, "--trace", nullptr, Arity::Value, parse_trace,
     "  --trace LIST          comma-separated: exceptions, devices, unmodelled,\n"
     "                        insn, ide (the ISA bridge's IDE reset pulses), all\n", nullptr},
    {nullptr, "--trace-insn", nullptr, Arity::Value, parse_trace_insn,
     "  --trace-insn N        with insn: how many instruction addresses to keep\n"
     "                        (default 64) and dump on a guest fault\n", nullptr},
    {nullptr, "--trace-file", nullptr, Arity::Value, set_text<&Options::trace_file>,
     "  --trace-file PATH     where traces go (default: stderr)\n", nullptr},
    {nullptr, "--profile", nullptr, Arity::Value, parse_profile, R"(  --profile SPEC        count the instructions of a code path (repeatable):
                        FUNC, a function of KERNEL's symbol table, from each
                        entry until it returns (calls inside it count); or
                        START:END, addresses (0x...) or symbols, from each
                        arrival at START to the next arrival at END.  At
                        exit one line per SPEC: calls, total instructions,
                        mean, min and max per call.  Slows the run.
                        @irq: each IRQ from the vector to the exception
                        return to the interrupted code; @swi: each system
                        call from the vector to the return after the SWI;
                        @irq/FUNC, @swi/FUNC: only those that reach FUNC.
)", nullptr},
    {nullptr, "--profile-file", nullptr, Arity::Value, set_text<&Options::profile_file>,
     "  --profile-file PATH   where the profile lines go (default: stderr)\n", nullptr},
    {nullptr, "--profile-flat", nullptr, Arity::Flag, set_flag<&Options::profile_flat>,
     "  --profile-flat        at exit, one line per function of KERNEL, most first:\n"
     "                        \"flat FUNC instructions=N\", the instructions run in\n"
     "                        its own code over the whole run.  Slows the run.\n", nullptr},
    {nullptr, "--profile-flat-window", nullptr, Arity::Flag, set_flag<&Options::profile_flat_window>,
     "  --profile-flat-window the same, counting only inside the first --profile\n"
     "                        FUNC (from each entry until it returns).\n", nullptr},
    {nullptr, "--profile-callers", nullptr, Arity::Value, set_text<&Options::profile_callers>,
     "  --profile-callers FUNC  at exit, the entries of FUNC counted by the function\n"
     "                        they were called from (\"caller FUNC calls=N\"), inside\n"
     "                        the --profile-flat-window when one is given.\n", nullptr},
    {nullptr, "--irq-at", nullptr, Arity::Value, parse_irq_at, R"(  --irq-at LOC:SOURCE   each time the pc reaches LOC (before the instruction
                        there runs) raise host-bridge IRQ source SOURCE
                        (0-31) as a pulse, latched until the next read of
                        the IRQ status register (repeatable).  LOC: an
                        address 0x... or a symbol of KERNEL, with an
                        optional +OFFSET.  Slows the run.
)", nullptr},
    {nullptr, "--vga-snapshot", nullptr, Arity::Value, set_text<&Options::vga_snapshot>,
     "  --vga-snapshot FILE   at exit, write the VGA adapter's screen (--device vga)\n"
     "                        to FILE: geometry, display start, cursor, screen\n"
     "                        on/off, font slots, rows as UTF-8, attribute runs,\n"
     "                        cells drawn from the second font\n", nullptr},
    {nullptr, "--vga-snapshot-at", nullptr, Arity::Value, parse_vga_snapshot_at,
     "  --vga-snapshot-at LOC also write one each time the pc reaches LOC (an\n"
     "                        address 0x... or a symbol of KERNEL, +OFFSET\n"
     "                        allowed; repeatable), to FILE.1, FILE.2, ... in turn\n", nullptr},
    {nullptr, "--vga-view", nullptr, Arity::Value, parse_vga_view,
     "  --vga-view WHERE      a live ANSI picture of the VGA screen on a new pty\n"
     "                        (its name on stderr) or a Unix socket, unix:PATH\n", nullptr},
    {nullptr, "--help", "-h", Arity::Stop, set_flag<&Options::help>, "  -h, --help            this text\n", nullptr},
};

// Matches whole names only, so abbreviations such as --prof are unknown. The pointer leads into
// the static table and stays valid for the whole run; nullptr means no such option.
const OptionRow* find_option(const std::string& name) {
    for (const OptionRow& r : kOptions)
        if (name == r.name || (r.alias && name == r.alias)) return &r;
    return nullptr;
}

}  // namespace

// Lists the spellings in table order, with an alias directly after its main name, as in "--help",
// "-h".
std::vector<std::string> option_names() {
    std::vector<std::string> names;
    for (const OptionRow& r : kOptions) {
        names.push_back(r.name);
        if (r.alias) names.push_back(r.alias);
    }
    return names;
}

std::string usage_text() {
    std::string out = R"(usage: sorvik-emu [OPTIONS] KERNEL [BOOT-ARGUMENTS...]

Emulates the cats board (StrongARM SA-110, DC21285 host bridge, ALi south
bridge) and boots KERNEL, an ARM ELF executable linked at 0xf0000000, the
way the board's boot loader does.  The boot command line is the boot file
name followed by BOOT-ARGUMENTS; "console=fcom" is added unless one of
them chooses a console.  Options must come before KERNEL.
)";
    // Static help comes first and then the lines from the row's more function, if it has one. A
    // row with an empty help and no more, such as --input, prints nothing itself because a
    // neighbour covers it.
    for (const OptionRow& r : kOptions) {
        if (r.section) out += std::string("\n") + r.section + "\n";
        out += r.help;
        if (r.more) out += r.more();
    }
    return out + R"(
Exit status:
  0    the guest reset the machine (the cats board has no power-off
       register, so there is no separate status for a guest halt)
  1    stopped by the user: the console quit keys, SIGINT/SIGTERM/SIGHUP,
       or the debugger's kill
  2    usage or load error: bad option, missing or bad kernel file, bad
       RAM size, boot command line over 255 characters
  3    emulator internal error
  4    the guest wedged: an exception taken at the vector address itself
       (vectors unmapped), or idle for 10 s of virtual time with interrupts
       masked
  124  instruction budget exhausted
  125  wall-clock limit reached
)";
}

// Returns false with a reason in err, in which case o may be partly filled. On success o is
// complete, except that --help and a run of --ide-identify without a kernel return early with no
// kernel set.
bool parse_options(int argc, const char* const* argv, Options& o, std::string& err) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // "--" ends the options and is itself skipped, so that a kernel file whose name starts
        // with '-' can still be given.
        if (a == "--") {
            ++i;
            break;
        }
        // The first argument that is not an option is the kernel; i is left pointing at it. A lone
        // "-" counts as such a name, too.
        if (a.size() < 2 || a[0] != '-') break;
        std::string v;
        bool has_inline = false;
        // Only long options are split, and at the first '=', so "--disk=a.img,type=cd" keeps
        // "a.img,type=cd" as its value. Something like "-h=x" stays whole and is then unknown.
        if (a.rfind("--", 0) == 0) {
            size_t eq = a.find('=');
            if (eq != std::string::npos) {
                v = a.substr(eq + 1);
                has_inline = true;
                a = a.substr(0, eq);
                // Refused before the lookup, so "--ram=" is an error whatever the option. An empty
                // next argument does get through, which is why parsers still test for empty
                // values.
                if (v.empty()) {
                    err = "option " + a + " needs a value";
                    return false;
                }
            }
        }
        const OptionRow* row = find_option(a);
        if (!row) {
            err = "unknown option '" + a + "' (see --help)";
            return false;
        }
        if (row->arity == Arity::Flag && has_inline) {
            err = "option " + a + " takes no value";
            return false;
        }
        if (row->arity == Arity::Value && !has_inline) {
            if (i + 1 >= argc) {
                err = "option " + a + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like: after --trace-file, "--stats"
            // would be the file name. The ++i keeps the loop from reading it again as an option.
            v = argv[++i];
        }
        // Matters for --help=x, which is let through with its text dropped; a flag with a value
        // has been refused already.
        if (row->arity != Arity::Value) v.clear();
        OptionArgs args{o, a, v, err};
        if (!row->parse(args)) return false;
        // Leaves before the checks below, so --help needs no kernel. Options before it have been
        // parsed, and a bad one among them still fails first.
        if (row->arity == Arity::Stop) return true;
    }
    // Has to wait for the end of the loop: a --disk may name a --scsi bus that comes after it on
    // the command line.
    if (!check_scsi_disks(o.scsis, o.disks, err)) return false;
    // Without a kernel, --ide-identify is a complete request of its own. Disk numbers start at 0,
    // so with two disks 1 is the highest accepted.
    if (i >= argc && o.ide_identify) {
        if (*o.ide_identify >= o.disks.size()) {
            err = "--ide-identify " + std::to_string(*o.ide_identify) + ": no such --disk";
            return false;
        }
        return true;
    }
    if (i >= argc) {
        err = "no kernel given (see --help)";
        return false;
    }
    o.kernel = argv[i++];
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // The name is cut at '=' so that "--ram=64" is recognised as well; without an '=', find
        // returns npos and substr keeps the whole string. The argument is still passed to the
        // guest, and only a warning is added.
        if (find_option(a.substr(0, a.find('='))))
            o.warnings.push_back("'" + a + "' after the kernel file is a boot argument for the kernel, not an "
                                 "emulator option (options go before KERNEL)");
        o.boot_args.push_back(a);
    }
    // The combination checks from here on look at final values, so the order in which the options
    // were written does not matter.
    if (o.console_wait && o.console == "stdio") {
        err = "--console-wait needs --console pty or unix:PATH";
        return false;
    }
    if (o.gdb_wait && o.gdb.empty()) {
        err = "--gdb-wait needs --gdb";
        return false;
    }
    if (!o.profile_file.empty() && o.profile.empty() && !o.profile_flat) {
        err = "--profile-file needs --profile or --profile-flat";
        return false;
    }
    if (!o.vga_snapshot_at.empty() && o.vga_snapshot.empty()) {
        err = "--vga-snapshot-at needs --vga-snapshot FILE";
        return false;
    }
    // Covers --trace insn without --trace-insn. A length the user gave is never 0 and so is kept.
    if ((o.trace & trace::kInsn) && o.trace_insn == 0) o.trace_insn = trace::kDefaultInsn;
    bool lpt0 = false;
    for (const LptPortConfig& c : o.lpts) lpt0 = lpt0 || c.unit == 0;
    // Without a configured unit 0 a default port goes in at the front, so the list is never empty
    // here: --lpt for unit 1 alone yields the default entry followed by unit 1.
    if (!lpt0) o.lpts.insert(o.lpts.begin(), LptPortConfig{});
    return true;
}

}  // namespace emu
