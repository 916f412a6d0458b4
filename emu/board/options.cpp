#include "board/options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/cats.h"
#include "board/crypto_models.h"
#include "board/ide_chips.h"
#include "board/nic_registry.h"
#include "board/usb_models.h"
#include "board/profile.h"
#include "board/trace.h"
#include "dev/scsi/options.h"

namespace emu {

namespace {

bool parse_u64(const std::string& s, uint64_t& v, bool allow_suffix = false) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    // Decimal, or hexadecimal with 0x; never octal, so "064" is 64.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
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
    if (x > UINT64_MAX / mul) return false;
    v = x * mul;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool decode_escapes(const std::string& in, std::string& out, std::string& err) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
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

std::string usage_text() {
    return std::string(R"(usage: sorvik-emu [OPTIONS] KERNEL [BOOT-ARGUMENTS...]

Emulates the cats board (StrongARM SA-110, DC21285 host bridge, ALi south
bridge) and boots KERNEL, an ARM ELF executable linked at 0xf0000000, the
way the board's boot loader does.  The boot command line is the boot file
name followed by BOOT-ARGUMENTS; "console=fcom" is added unless one of
them chooses a console.  Options must come before KERNEL.

Board:
  --ram MIB             SDRAM size, 16-256 MiB in whole MiB (default 64)
  --fclk HZ             host-bridge clock handed to the kernel and driving
                        the bridge's timers and UART (default 50000000)
  --rtc-time SECONDS    real-time clock start, Unix seconds (default: the
                        host's time; a fixed value makes runs repeatable)
  --rtc-battery STATE   the clock's backup cell, good or dead (default good;
                        a dead cell clears the valid-RAM-and-time bit)
  --bootfile NAME       first word of the command line (default: KERNEL's
                        base name)
  --boot-magic VALUE    boot-information magic (default 0x43415453)

Devices:
  --disk FILE[,OPTS]    a raw disk image for a disk device (repeatable; disk
                        0, 1, ... in order).  OPTS, comma-separated: ro
                        (writes refused), cow (writes kept in memory, FILE
                        untouched), drop-writes-after=N (writes after the
                        N-th are acknowledged but lost, as at a power cut),
                        write-log=PATH (a line "N LBA SECTORS" per write
                        command a drive takes); disks no --device takes are ATA drives of the IDE
                        controller, or packet devices with type=cd, type=tape,
                        type=disk or type=unknown; with scsi=N,target=T[,lun=L]
                        a unit on --scsi N's bus (a disk unless type= says):
)" + std::string(ata_drive_options_help()) + std::string(atapi_drive_options_help()) +
                        std::string(scsi::lun_options_help()) + std::string(scsi::bus_target_options_help()) + std::string(ide_options_help()) + R"(  --ide-identify N      print the IDENTIFY block disk N answers with (256
                        hex words, 8 a line, as hdparm --Istdin reads) and
                        exit; no KERNEL needed
  --device NAME[,KEY=VALUE...]
                        add device model NAME to the board (repeatable); a
                        disk device takes disk=N
)" + board_device_options_help() + crypto_device_options_help() + nic_options_help() + scsi_options_help() + usb_options_help() + lpt_options_help() + i8042_options_help() + R"(
Running:
  --budget N            stop after N instructions (suffixes k, M, G)
  --timeout SECONDS     stop after SECONDS of wall-clock time (time the
                        debugger holds the guest stopped does not count)
  --realtime            pace virtual time to the host clock (interactive use)
  --no-fast-forward     no idle skipping, no polled-register acceleration
  --cache MODE          coherent (default): memory, caches, the table walker
                        and bus masters always agree; strict: the SA-110's
                        instruction and data caches are modelled, so a
                        missing clean or invalidate reads stale data
  --dispatch MODE       fast (default): common pairs of instructions (a
                        compare and a conditional branch) run as one step;
                        plain: one instruction at a time, the reference the
                        fast path must match exactly; jit: straight-line
                        runs that run often are translated into host code
  --stats               at exit, print the instructions executed, the virtual
                        time, the host time and the exit reason on stderr
                        (with --cache strict also how long the caches and
                        the write buffer were on)
  --reboots N           let the guest reset the machine N times: each reset
                        is a warm reboot (RAM kept, devices reset, the loader
                        run again); the next one ends the run (default 0)

Console (the host bridge's serial port):
  --console stdio       the terminal, raw (default); pipes when not a terminal.
                        On a terminal, Ctrl-] then q quits the emulator,
                        Ctrl-] b sends a break (on a com port's host end;
                        this port has none) and Ctrl-] Ctrl-] sends a Ctrl-].
  --console pty         a new pseudo-terminal; its name is printed
  --console unix:PATH   a Unix socket server, one client at a time
  --console-wait        with pty or unix:PATH: hold the guest until a client
                        attaches, so it sees all the output
  --console-input TEXT  bytes typed into the serial port from the start, one
                        per character time, before any console input;
                        escapes \n \r \t \\ \xNN
  With console=vga and --device vga the console's input (not
  --console-input) is typed at the PC keyboard.

Serial ports (com0 0x3f8 IRQ 4, com1 0x2f8 IRQ 3; always on the board):
  --com UNIT[,KEY=VALUE...]
                        chip=8250|16450|16550|16550a (default 16550a);
                        host=stdio|pty|unix:PATH|none (default none) and
                        wait (hold the guest until a client attaches);
                        input=TEXT (sent first, escapes as --console-input);
                        out=FILE (what the guest sends); dcd=on|off|client,
                        cts=, dsr=, ri=on|off (the modem inputs; client:
                        carrier while a client is attached); link=UNIT (a
                        null-modem cable to the other port); script=FILE
                        (line events in virtual time, one a line: wait MS,
                        expect TEXT, send TEXT, break, framing C, parity C,
                        overrun, dcd|cts|dsr|ri on|off).  Host bytes wait
                        while the guest holds RTS low.

Debugging:
  --gdb tcp:PORT        GDB remote stub on 127.0.0.1:PORT (0: any free port)
  --gdb unix:PATH       GDB remote stub on a Unix socket
  --gdb-wait            hold the guest before its first instruction until a
                        debugger attaches and continues it
  --trace LIST          comma-separated: exceptions, devices, unmodelled,
                        insn, ide (the ISA bridge's IDE reset pulses), all
  --trace-insn N        with insn: how many instruction addresses to keep
                        (default 64) and dump on a guest fault
  --trace-file PATH     where traces go (default: stderr)
  --profile SPEC        count the instructions of a code path (repeatable):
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
  --profile-file PATH   where the profile lines go (default: stderr)
  --profile-flat        at exit, one line per function of KERNEL, most first:
                        "flat FUNC instructions=N", the instructions run in
                        its own code over the whole run.  Slows the run.
  --irq-at LOC:SOURCE   each time the pc reaches LOC (before the instruction
                        there runs) raise host-bridge IRQ source SOURCE
                        (0-31) as a pulse, latched until the next read of
                        the IRQ status register (repeatable).  LOC: an
                        address 0x... or a symbol of KERNEL, with an
                        optional +OFFSET.  Slows the run.
  --vga-snapshot FILE   at exit, write the VGA adapter's screen (--device vga)
                        to FILE: geometry, display start, cursor, screen
                        on/off, font slots, rows as UTF-8, attribute runs,
                        cells drawn from the second font
  --vga-snapshot-at LOC also write one each time the pc reaches LOC (an
                        address 0x... or a symbol of KERNEL, +OFFSET
                        allowed; repeatable), to FILE.1, FILE.2, ... in turn
  --vga-view WHERE      a live ANSI picture of the VGA screen on a new pty
                        (its name on stderr) or a Unix socket, unix:PATH
  -h, --help            this text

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
)");
}

bool parse_options(int argc, const char* const* argv, Options& o, std::string& err) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;
        std::string inline_val;
        bool has_inline = false;
        if (a.rfind("--", 0) == 0) {
            size_t eq = a.find('=');
            if (eq != std::string::npos) {
                inline_val = a.substr(eq + 1);
                has_inline = true;
                a = a.substr(0, eq);
                if (inline_val.empty()) {
                    err = "option " + a + " needs a value";
                    return false;
                }
            }
        }
        auto value = [&](const std::string& name, std::string& given, std::string& out) {
            if (has_inline) {
                out = given;
                return true;
            }
            if (i + 1 < argc) {
                out = argv[++i];
                return true;
            }
            err = "option " + name + " needs a value";
            return false;
        };
        auto flag = [&]() {
            if (has_inline) err = "option " + a + " takes no value";
            return !has_inline;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            o.help = true;
            return true;
        } else if (a == "--ram") {
            if (!value(a, inline_val, v)) return false;
            std::string num = v;
            for (const char* suf : {"MiB", "M"})
                if (num.size() > std::strlen(suf) && num.compare(num.size() - std::strlen(suf), std::string::npos, suf) == 0)
                    num.resize(num.size() - std::strlen(suf));
            uint64_t mib;
            if (!parse_u64(num, mib) || mib > 4096 || !CatsBoard::valid_ram_size(mib << 20)) {
                err = "bad RAM size '" + v + "': give 16 to 256 MiB in whole MiB";
                return false;
            }
            o.ram_bytes = static_cast<uint32_t>(mib << 20);
        } else if (a == "--fclk") {
            if (!value(a, inline_val, v)) return false;
            uint64_t hz;
            if (!parse_u64(v, hz) || hz < 1000'000 || hz > 200'000'000) {
                err = "bad host-bridge clock '" + v + "': give 1000000 to 200000000 Hz";
                return false;
            }
            o.fclk_hz = static_cast<uint32_t>(hz);
        } else if (a == "--rtc-time") {
            if (!value(a, inline_val, v)) return false;
            errno = 0;
            char* end = nullptr;
            long long t = std::strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || t < 0 || t > 4102444800LL) {
                err = "bad RTC time '" + v + "': give Unix seconds up to year 2100";
                return false;
            }
            o.rtc_time = t;
        } else if (a == "--rtc-battery") {
            if (!value(a, inline_val, v)) return false;
            if (v != "good" && v != "dead") {
                err = "bad RTC battery '" + v + "': give good or dead";
                return false;
            }
            o.rtc_battery_good = v == "good";
        } else if (a == "--bootfile") {
            if (!value(a, inline_val, v)) return false;
            if (v.find_first_of(" \t") != std::string::npos) {
                err = "boot file name '" + v + "' contains a blank";
                return false;
            }
            o.bootfile = v;
        } else if (a == "--boot-magic") {
            if (!value(a, inline_val, v)) return false;
            uint64_t m;
            if (!parse_u64(v, m) || m > 0xffffffffull) {
                err = "bad boot magic '" + v + "'";
                return false;
            }
            o.magic = static_cast<uint32_t>(m);
        } else if (a == "--budget") {
            if (!value(a, inline_val, v)) return false;
            if (!parse_u64(v, o.budget, true) || o.budget == 0) {
                err = "bad instruction budget '" + v + "'";
                return false;
            }
        } else if (a == "--timeout") {
            if (!value(a, inline_val, v)) return false;
            char* end = nullptr;
            double t = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !std::isfinite(t) || t <= 0) {
                err = "bad timeout '" + v + "'";
                return false;
            }
            o.timeout_s = t;
        } else if (a == "--realtime") {
            if (!flag()) return false;
            o.realtime = true;
        } else if (a == "--dispatch") {
            if (!value(a, inline_val, v)) return false;
            if (v != "plain" && v != "fast" && v != "jit") {
                err = "bad dispatch '" + v + "' (fast, plain or jit)";
                return false;
            }
            o.plain_dispatch = v == "plain";
            o.jit_dispatch = v == "jit";
        } else if (a == "--cache") {
            if (!value(a, inline_val, v)) return false;
            if (v != "strict" && v != "coherent") {
                err = "bad cache mode '" + v + "' (coherent or strict)";
                return false;
            }
            o.strict_caches = v == "strict";
        } else if (a == "--stats") {
            if (!flag()) return false;
            o.stats = true;
        } else if (a == "--no-fast-forward") {
            if (!flag()) return false;
            o.fast_forward = false;
        } else if (a == "--console") {
            if (!value(a, inline_val, v)) return false;
            if (v != "stdio" && v != "pty" && !(v.rfind("unix:", 0) == 0 && v.size() > 5)) {
                err = "bad console '" + v + "' (stdio, pty or unix:PATH)";
                return false;
            }
            o.console = v;
        } else if (a == "--console-wait") {
            if (!flag()) return false;
            o.console_wait = true;
        } else if (a == "--gdb") {
            if (!value(a, inline_val, v)) return false;
            if (!(v.rfind("tcp:", 0) == 0 && v.size() > 4) && !(v.rfind("unix:", 0) == 0 && v.size() > 5)) {
                err = "bad debugger address '" + v + "' (tcp:PORT or unix:PATH)";
                return false;
            }
            o.gdb = v;
        } else if (a == "--gdb-wait") {
            if (!flag()) return false;
            o.gdb_wait = true;
        } else if (a == "--trace") {
            if (!value(a, inline_val, v)) return false;
            unsigned mask;
            if (!parse_trace_list(v, mask, err)) return false;
            o.trace |= mask;
        } else if (a == "--trace-file") {
            if (!value(a, inline_val, v)) return false;
            o.trace_file = v;
        } else if (a == "--trace-insn") {
            if (!value(a, inline_val, v)) return false;
            uint64_t n;
            if (!parse_u64(v, n) || n == 0 || n > 4096) {
                err = "bad instruction trace length '" + v + "' (1 to 4096)";
                return false;
            }
            o.trace_insn = static_cast<size_t>(n);
            o.trace |= trace::kInsn;
        } else if (a == "--profile") {
            if (!value(a, inline_val, v)) return false;
            bool several = false;
            const size_t colon = range_colon(v, several);
            if (v.empty() || several || colon == 0 || (colon != std::string::npos && colon + 1 == v.size())) {
                err = "bad profile spec '" + v + "' (FUNC or START:END)";
                return false;
            }
            o.profile.push_back(v);
        } else if (a == "--irq-at") {
            if (!value(a, inline_val, v)) return false;
            const size_t colon = v.rfind(':');
            uint64_t src;
            if (colon == std::string::npos || colon == 0 || v[colon - 1] == ':' ||
                !parse_u64(v.substr(colon + 1), src) || src > 31) {
                err = "bad --irq-at '" + v + "' (LOC:SOURCE, SOURCE 0 to 31)";
                return false;
            }
            o.irq_at.push_back(v);
        } else if (a == "--vga-snapshot") {
            if (!value(a, inline_val, v)) return false;
            o.vga_snapshot = v;
        } else if (a == "--vga-snapshot-at") {
            if (!value(a, inline_val, v)) return false;
            o.vga_snapshot_at.push_back(v);
        } else if (a == "--vga-view") {
            if (!value(a, inline_val, v)) return false;
            if (v != "pty" && (v.rfind("unix:", 0) != 0 || v.size() == 5)) {
                err = "bad --vga-view '" + v + "' (pty or unix:PATH)";
                return false;
            }
            o.vga_view = v;
        } else if (a == "--reboots") {
            if (!value(a, inline_val, v)) return false;
            uint64_t n;
            if (!parse_u64(v, n) || n > 1000000) {
                err = "bad reboot count '" + v + "'";
                return false;
            }
            o.reboots = static_cast<unsigned>(n);
        } else if (a == "--console-input") {
            if (!value(a, inline_val, v)) return false;
            std::string bytes;
            if (!decode_escapes(v, bytes, err)) return false;
            o.console_input += bytes;
        } else if (a == "--profile-flat") {
            o.profile_flat = true;
        } else if (a == "--profile-file") {
            if (!value(a, inline_val, v)) return false;
            o.profile_file = v;
        } else if (a == "--disk") {
            if (!value(a, inline_val, v)) return false;
            DiskSpec d;
            if (!parse_disk_spec(v, d, err)) return false;
            o.disks.push_back(d);
        } else if (a == "--ide") {
            if (!value(a, inline_val, v)) return false;
            if (!parse_device_spec(v, o.ide, err)) return false;
            o.ide_given = true;
            std::string names;
            bool known = o.ide.name == "none";
            for (const IdeChipModel& m : ide_chip_models()) {
                known = known || o.ide.name == m.name;
                names += std::string(m.name) + ", ";
            }
            if (!known) {
                err = "unknown IDE controller '" + o.ide.name + "' (" + names + "or none)";
                return false;
            }
        } else if (a == "--ide-identify") {
            if (!value(a, inline_val, v)) return false;
            if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) {
                err = "bad --ide-identify '" + v + "' (a disk number)";
                return false;
            }
            o.ide_identify = std::stoull(v);
        } else if (a == "--device") {
            if (!value(a, inline_val, v)) return false;
            DeviceSpec d;
            if (!parse_device_spec(v, d, err)) return false;
            o.devices.push_back(d);
        } else if (a == "--com") {
            if (!value(a, inline_val, v)) return false;
            ComSpec c;
            if (!parse_com_spec(v, c, err)) return false;
            for (const ComSpec& e : o.coms)
                if (e.unit == c.unit) {
                    err = "--com " + std::to_string(c.unit) + " given twice";
                    return false;
                }
            o.coms.push_back(std::move(c));
        } else if (a == "--nic") {
            if (!value(a, inline_val, v)) return false;
            NicSpec n;
            if (!parse_nic_spec(v, static_cast<unsigned>(o.nics.size()), n, err)) return false;
            const NicModel* m = find_nic_model(n.model);
            if (!m) {
                std::string names;
                for (const NicModel& nm : nic_models()) names += std::string(names.empty() ? "" : ", ") + nm.name;
                err = "unknown NIC model '" + n.model + "'" +
                      (names.empty() ? std::string(" (this build has no NIC models yet)") : " (" + names + ")");
                return false;
            }
            if (const std::string* k = nic_unknown_key(*m, n)) {
                err = "--nic " + n.model + ": unknown key '" + *k + "'";
                return false;
            }
            o.nics.push_back(std::move(n));
        } else if (a == "--scsi") {
            if (!value(a, inline_val, v)) return false;
            ScsiSpec sc;
            if (!parse_scsi_spec(v, static_cast<unsigned>(o.scsis.size()), sc, err)) return false;
            o.scsis.push_back(std::move(sc));
        } else if (a == "--usb" || a == "--usb-device") {
            if (!value(a, inline_val, v)) return false;
            DeviceSpec d;
            if (!parse_device_spec(v, d, err)) return false;
            (a == "--usb" ? o.usbs : o.usb_devices).push_back(d);
        } else if (a == "--i8042") {
            if (!value(a, inline_val, v)) return false;
            if (o.i8042.given) {
                err = "--i8042 given twice";
                return false;
            }
            I8042Config c;
            if (!parse_i8042_spec(v, c, err)) return false;
            o.i8042 = c;
        } else if (a == "--input") {
            if (!value(a, inline_val, v)) return false;
            if (!o.input.empty()) {
                err = "--input given twice";
                return false;
            }
            if ((v.rfind("file:", 0) != 0 && v.rfind("unix:", 0) != 0) || v.size() == 5) {
                err = "bad --input '" + v + "' (file:SCRIPT or unix:PATH)";
                return false;
            }
            o.input = v;
        } else if (a == "--lpt") {
            if (!value(a, inline_val, v)) return false;
            LptPortConfig c;
            if (!parse_lpt_spec(v, c, err)) return false;
            for (const LptPortConfig& given : o.lpts)
                if (given.unit == c.unit) {
                    err = "--lpt " + std::to_string(c.unit) + " given twice";
                    return false;
                }
            o.lpts.push_back(c);
        } else {
            err = "unknown option '" + a + "' (see --help)";
            return false;
        }
    }
    if (!check_scsi_disks(o.scsis, o.disks, err)) return false;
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
    static const char* const kOptionNames[] = {
        "--ram", "--fclk", "--rtc-time", "--rtc-battery", "--bootfile", "--boot-magic", "--budget", "--timeout", "--realtime",
        "--no-fast-forward", "--cache", "--dispatch", "--stats", "--reboots", "--console", "--console-input", "--console-wait",
        "--gdb", "--gdb-wait", "--trace", "--trace-insn", "--trace-file", "--profile", "--profile-file", "--profile-flat",
        "--irq-at", "--help", "-h", "--ide", "--ide-identify", "--nic", "--scsi", "--vga-snapshot", "--vga-snapshot-at",
        "--vga-view", "--lpt", "--com", "--i8042", "--input", "--usb", "--usb-device"};
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string name = a.substr(0, a.find('='));
        for (const char* n : kOptionNames)
            if (name == n) {
                o.warnings.push_back("'" + a + "' after the kernel file is a boot argument for the kernel, not an "
                                     "emulator option (options go before KERNEL)");
                break;
            }
        o.boot_args.push_back(a);
    }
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
    if ((o.trace & trace::kInsn) && o.trace_insn == 0) o.trace_insn = trace::kDefaultInsn;
    bool lpt0 = false;
    for (const LptPortConfig& c : o.lpts) lpt0 = lpt0 || c.unit == 0;
    if (!lpt0) o.lpts.insert(o.lpts.begin(), LptPortConfig{});
    return true;
}

}  // namespace emu
