// sorvik-emu: boots a kernel on the emulated cats board.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "board/cats_wiring.h"
#include "board/input_script.h"
#include "board/loader.h"
#include "board/machine.h"
#include "board/nic/nic_registry.h"
#include "board/options.h"
#include "board/profile.h"
#include "board/trace.h"
#include "board/usb_ether_models.h"
#include "board/usb_serial.h"
#include "board/usb_models.h"
#include "board/usb_storage_models.h"
#include "board/vga_board.h"
#include "console/console.h"
#include "core/host_memory.h"
#include "dev/crypto/hifn.h"
#include "dev/crypto/ubsec.h"
#include "dev/display/vga.h"
#include "dev/usb/ohci.h"
#include "gdb/gdb_stub.h"

namespace {

// Prints the message and hands back the exit status, so that a failing step in run() can report
// and leave in one return statement.
int usage_error(const std::string& msg) {
    std::fprintf(stderr, "sorvik-emu: %s\n", msg.c_str());
    return emu::kExitUsage;
}

// The cache model and the dispatch path the options ask for.
bool set_cpu_modes(emu::Cpu& cpu, const emu::Options& o) {
    if (o.strict_caches) cpu.set_strict_caches(true);
    if (o.plain_dispatch) cpu.set_plain_dispatch(true);
    // Of the three modes only the jit can fail to start. The reason is printed here, so run() just
    // returns its status without a message of its own.
    if (o.jit_dispatch && !cpu.set_jit(true)) {
        std::fprintf(stderr, "sorvik-emu: no memory for the jit's code cache\n");
        return false;
    }
    return true;
}

// Only records the request, so the run ends by the normal path and the terminal, the reports and
// the files are still taken care of. The waits for console and serial clients check the same
// request.
void on_stop_signal(int) { emu::Machine::request_user_stop(); }

// Puts the terminal back first, since the process is about to die. Raising the signal again with
// its default action then ends the process by that same signal, so the parent sees the true cause
// and a core dump is still possible.
void on_fatal_signal(int sig) {
    emu::console_emergency_restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_signal_handlers() {
    // The flags stay zero for the stop signals. Without SA_RESTART, a blocking system call returns
    // with EINTR, which gives its caller a chance to notice the stop request.
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT}) sigaction(s, &sa, nullptr);
    // A client that goes away then shows up as an EPIPE error on the write instead of ending the
    // emulator.
    signal(SIGPIPE, SIG_IGN);
}

// Mapped, not read: of a test image's 50 MB only the loaded part and, when
// asked for, the symbols are ever touched.
bool open_kernel(const std::string& path, emu::MappedFile& f, std::string& err) {
    return f.open(path, size_t{1} << 30, "too large to be a kernel for this board", err);
}

// The flat profile and the caller counts (--profile-flat, --profile-flat-
// window, --profile-callers): what they gather during the run, and their
// lines at its end.
struct flat_counts {
    // arm() gives the CPU the address of pcs and puts this into its hooks, so the object must stay
    // where it is, and alive, from then until the run is over.
    std::unordered_map<uint32_t, uint64_t> pcs, callers;
    // Stays true unless a window was asked for, so the caller counts then cover the whole run.
    bool in_window = true;

    // "" or the usage error.
    std::string arm(emu::Options& o, emu::Machine& m, emu::Profiler* profiler,
                    const std::vector<emu::boot::Symbol>& syms) {
        emu::Cpu& cpu = m.cpu();
        if (o.profile_flat_window) {
            // The window is opened and closed by the profiler through first_window, so without a
            // profiled function it would never open and the profile would stay empty.
            if (profiler == nullptr) return "--profile-flat-window needs a --profile FUNC";
            o.profile_flat = true;
            in_window = false;
            // Passing null pauses the histogram without losing counts, so pcs adds up over
            // repeated windows. in_window makes the caller counts follow the same periods.
            profiler->first_window = [this, &cpu](bool open) {
                cpu.set_pc_histogram(open ? &pcs : nullptr);
                in_window = open;
            };
        } else if (o.profile_flat) {
            cpu.set_pc_histogram(&pcs);
        }
        if (o.profile_callers.empty()) return "";
        uint32_t va = 0;
        std::string err;
        if (!emu::resolve_address(o.profile_callers, syms, va, err, "--profile-callers")) return err;
        // The hook has to sit on the first instruction of the function, while r14 still holds the
        // return address. On ARM that is the instruction after the call, so 4 is taken off to name
        // the call itself: r14 = 0xf0001238 counts for 0xf0001234.
        m.add_pc_hook(va, [this, &cpu] {
            if (in_window) callers[cpu.reg(14) - 4]++;
        });
        return "";
    }

    void report(const emu::Options& o, std::FILE* pf, const std::vector<emu::boot::Symbol>& syms) const {
        if (!o.profile_callers.empty()) {
            std::string text = emu::flat_profile(callers, syms);
            // The caller table is made by the flat profile's formatter and then relabelled. 5 and
            // 14 are the lengths of the two searched strings. Neither replacement contains the
            // text it replaces, so searching on from the same place comes to an end.
            for (size_t at = 0; (at = text.find("flat ", at)) != std::string::npos;) text.replace(at, 5, "caller ");
            for (size_t at = 0; (at = text.find(" instructions=", at)) != std::string::npos;) text.replace(at, 14, " calls=");
            std::fputs(text.c_str(), pf);
        }
        if (o.profile_flat) std::fputs(emu::flat_profile(pcs, syms).c_str(), pf);
        if (o.profile_flat || !o.profile_callers.empty()) std::fflush(pf);
    }
};

int run(int argc, char** argv) {
    emu::Options o;
    std::string err;
    if (!emu::parse_options(argc, argv, o, err)) return usage_error(err);
    if (o.help) {
        std::fputs(emu::usage_text().c_str(), stdout);
        return 0;
    }
    for (const std::string& w : o.warnings) std::fprintf(stderr, "sorvik-emu: warning: %s\n", w.c_str());
    // This path only prints what the chosen disk would report and leaves before a kernel is
    // opened, so it does not need a valid one.
    if (o.ide_identify) {
        std::unique_ptr<emu::BlockStore> disk = emu::BlockStore::open(o.disks[*o.ide_identify], err);
        std::string text;
        if (!disk || !emu::ide_identify_text(disk->spec(), disk->size(), text, err)) return usage_error(err);
        std::fputs(text.c_str(), stdout);
        return 0;
    }

    emu::MappedFile kernel_file;
    if (!open_kernel(o.kernel, kernel_file, err)) return usage_error(o.kernel + ": " + err);
    emu::boot::KernelImage img;
    if (!emu::boot::parse_kernel(kernel_file.bytes(), o.ram_bytes, img, err)) return usage_error(o.kernel + ": " + err);

    // Symbols are read only when an option needs them, so a kernel with no usable symbol table
    // still boots otherwise, with syms left empty.
    std::vector<emu::boot::Symbol> syms;
    if ((!o.profile.empty() || !o.irq_at.empty() || o.profile_flat || !o.vga_snapshot_at.empty() ||
         !o.profile_callers.empty()) &&
        !emu::boot::read_symbols(kernel_file.bytes(), syms, err))
        return usage_error(o.kernel + ": " + err);
    std::vector<emu::IrqAt::Point> irq_points;
    for (const std::string& spec : o.irq_at) {
        emu::IrqAt::Point p;
        if (!emu::IrqAt::parse(spec, syms, p, err)) return usage_error(err);
        irq_points.push_back(p);
    }
    std::vector<uint32_t> snapshot_points;
    for (const std::string& spec : o.vga_snapshot_at) {
        // The last + separates the offset, and with none substr() below takes the whole spec. Base
        // 0 lets the offset be decimal or 0x hex: with a symbol at 0xf0001000, a suffix of +0x10
        // gives 0xf0001010.
        const size_t plus = spec.rfind('+');
        uint32_t va = 0;
        uint64_t off = 0;
        char* end = nullptr;
        if (plus != std::string::npos) {
            const std::string n = spec.substr(plus + 1);
            off = std::strtoull(n.c_str(), &end, 0);
            if (n.empty() || *end || off > 0xffffffffu) return usage_error("bad offset in --vga-snapshot-at '" + spec + "'");
        }
        if (!emu::resolve_address(spec.substr(0, plus), syms, va, err, "--vga-snapshot-at")) return usage_error(err);
        va += static_cast<uint32_t>(off);
        if (va & 3) return usage_error("--vga-snapshot-at address in '" + spec + "' is not word aligned");
        snapshot_points.push_back(va);
    }
    std::unique_ptr<emu::Profiler> profiler;
    if (!o.profile.empty()) {
        profiler = std::make_unique<emu::Profiler>();
        for (const std::string& spec : o.profile)
            if (!profiler->add(spec, syms, err)) return usage_error(err);
    }

    // Without an explicit name the last part of the kernel path is used, so "/tmp/netbsd" gives
    // "netbsd". When there is no slash, npos + 1 wraps to 0 and the whole name is kept.
    std::string bootfile = o.bootfile.value_or(o.kernel.substr(o.kernel.find_last_of('/') + 1));
    emu::boot::BootParams bp;
    bp.magic = o.magic;
    bp.fclk = o.fclk_hz;
    if (!emu::boot::make_command_line(bootfile, o.boot_args, bp.cmdline, err)) return usage_error(err);

    std::FILE* trace_out = stderr;
    // trace_out only borrows the stream. The owner is a separate pointer that stays empty for
    // stderr, so stderr is never closed here.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(nullptr, &std::fclose);
    if (!o.trace_file.empty()) {
        trace_file.reset(std::fopen(o.trace_file.c_str(), "w"));
        if (!trace_file) return usage_error(o.trace_file + ": " + std::strerror(errno));
        trace_out = trace_file.get();
    }

    // Opened before the run although it is written after it, so that a bad path fails at once and
    // not after a long run.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> profile_file(nullptr, &std::fclose);
    if (!o.profile_file.empty()) {
        profile_file.reset(std::fopen(o.profile_file.c_str(), "w"));
        if (!profile_file) return usage_error(o.profile_file + ": " + std::strerror(errno));
    }

    emu::BoardConfig cfg;
    cfg.ram_bytes = o.ram_bytes;
    cfg.fclk_hz = o.fclk_hz;
    cfg.rtc_time = o.rtc_time.value_or(static_cast<int64_t>(std::time(nullptr)));
    cfg.rtc_battery_good = o.rtc_battery_good;
    // Host backing first: it outlives the machine and every warm reboot.
    emu::HostBacking host;
    for (const emu::DiskSpec& d : o.disks) {
        std::unique_ptr<emu::BlockStore> disk = emu::BlockStore::open(d, err);
        if (!disk) return usage_error(err);
        host.disks.push_back(std::move(disk));
    }
    if (!emu::open_nics(host, o.nics, err)) return usage_error(err);
    auto machine = std::make_unique<emu::Machine>(cfg);
    // Devices named on the command line go onto the board first and the IDE controller last. The
    // order matters: the default controller can only give way to a device that is already in its
    // slot.
    const emu::DeviceRegistry models = emu::DeviceRegistry::builtin();
    for (const emu::DeviceSpec& d : o.devices)
        if (!models.create(machine->board(), d, host, err)) return usage_error(err);
    if (!emu::create_nics(machine->board(), host, err)) return usage_error(err);
    if (!emu::create_scsis(machine->board(), host, o.scsis, err)) return usage_error(err);
    if (!emu::create_usb_with_storage(machine->board(), host, o.usbs, o.usb_devices, err)) return usage_error(err);
    std::vector<emu::LptPort*> lpts;
    for (const emu::LptPortConfig& c : o.lpts) {
        std::unique_ptr<emu::LptPort> port = emu::make_board_lpt(machine->board().context(), c, err);
        if (!port) return usage_error(err);
        // The plain pointer is taken before the move gives the port to the board; it stays usable
        // for the statistics as long as the machine lives.
        lpts.push_back(port.get());
        machine->board().add_device(std::move(port));
    }
    std::unique_ptr<emu::I8042> kbc_owned = emu::make_board_i8042(machine->board().context(), o.i8042, err);
    if (!kbc_owned) return usage_error(err);
    emu::I8042* kbc = kbc_owned.get();
    machine->board().add_device(std::move(kbc_owned));
    for (emu::NetPort* port : emu::net_ports(host)) machine->add_host_io(port);
    emu::ComPorts coms;
    if (!emu::create_com_ports(machine->board(), o.coms, coms, err)) return usage_error(err);
    if (!emu::add_serial_host_ends(*machine, coms, err)) return usage_error(err);
    // The default controller gives way to a device placed in its slot.
    if (!emu::create_ide(machine->board(), o.ide, host, err)) {
        // A controller the user asked for must exist, while a default one that does not fit costs
        // only a warning.
        if (o.ide_given) return usage_error(err);
        std::fprintf(stderr, "sorvik-emu: warning: no IDE controller (%s)\n", err.c_str());
    }
    // This has to follow the creation of all controllers, since a disk counts as attached only
    // once one of them has taken it.
    for (const auto& disk : host.disks)
        if (!disk->attached())
            std::fprintf(stderr, "sorvik-emu: warning: disk %s is not attached to any device\n",
                         disk->spec().path.c_str());
    if (!set_cpu_modes(machine->cpu(), o)) return 3;
    emu::Vga* vga = machine->board().find_device<emu::Vga>();
    // vga is null when the board has no such device. The snapshot at the end and the view both
    // dereference it, so either option without the device is refused here.
    if (!vga && (!o.vga_snapshot.empty() || !o.vga_view.empty()))
        return usage_error(std::string(o.vga_view.empty() ? "--vga-snapshot" : "--vga-view") + " needs --device vga");
    // The hooks below refer to these two locals during the run, and the code after the run reads
    // the error, so they belong to this function and not to an inner block.
    unsigned snapshots_taken = 0;
    std::string snapshot_err;
    for (uint32_t va : snapshot_points)
        machine->add_pc_hook(va, [&o, vga, &snapshots_taken, &snapshot_err] {
            // The number goes up at each hit, giving names that end in .1, .2 and so on. After a
            // failed write no more are tried, so snapshot_err keeps the first error until the end
            // of the run.
            const std::string path = o.vga_snapshot + "." + std::to_string(++snapshots_taken);
            if (snapshot_err.empty()) emu::write_vga_snapshot(*vga, path, snapshot_err);
        });

    std::unique_ptr<emu::GdbStub> gdb;
    if (!o.gdb.empty()) {
        gdb = emu::GdbStub::listen(o.gdb, machine->cpu(), err);
        if (!gdb) return usage_error(err);
        // Without this the guest starts running at once and stops only when a debugger connects.
        if (o.gdb_wait) gdb->stop_at_start();
        gdb->add_monitor_command(
            "vga", "monitor vga [text|cells|regs|font SLOT|png FILE]  the VGA screen, registers or a font slot",
            [vga](const std::string& args) { return emu::vga_monitor(vga, args); });
        machine->set_gdb(gdb.get());
    }
    if (profiler) machine->set_profiler(profiler.get());
    flat_counts flat;
    // This may replace the profiler's first_window and turn on o.profile_flat, which flat.report()
    // reads later, so it has to come before the run. An empty string means success.
    if (std::string e = flat.arm(o, *machine, profiler.get(), syms); !e.empty()) return usage_error(e);
    for (const emu::IrqAt::Point& p : irq_points) machine->irq_at().add(p);
    machine->queue_typed_input(o.console_input);
    std::unique_ptr<emu::Tracer> tracer;
    if (o.trace) {
        tracer = std::make_unique<emu::Tracer>(trace_out, o.trace, machine->cpu());
        machine->set_tracer(tracer.get());
        if (o.trace & emu::trace::kInsn) machine->cpu().set_insn_trace(o.trace_insn);
    }

    emu::Machine& m = *machine;
    // Used for the first start and handed to set_reboots() for the later ones, so it builds
    // everything anew: the kernel goes into RAM, the firmware sets up the board, prepare() works
    // out the hand-off values, and enter() gives them to the CPU. img and bp are held by reference
    // and must live as long as the machine can reboot.
    auto boot = [file = kernel_file.bytes(), &img, &bp, &m] {
        emu::CatsBoard& board = m.board();
        emu::boot::load_kernel(file, img, board.ram());
        board.firmware_configure();
        emu::boot::HandOff h = emu::boot::prepare(board.ram(), board.ram_bytes(), img, bp);
        emu::boot::enter(m.cpu(), h);
    };
    boot();
    machine->set_reboots(o.reboots, boot);

    // The console last: from here on the terminal may be raw.
    install_signal_handlers();
    std::unique_ptr<emu::Console> console = emu::Console::open(o.console, err);
    if (!console) return usage_error(err);
    // The wait is given the stop test so that Ctrl-C can end it. That counts as a stop by the user
    // and not as an error.
    if (o.console_wait && !console->wait_for_client(&emu::Machine::user_stop_requested)) {
        std::fprintf(stderr, "sorvik-emu: stopped by a signal while waiting for a console client\n");
        return emu::exit_status(emu::ExitReason::User);
    }
    if (!emu::wait_serial_clients(coms, &emu::Machine::user_stop_requested)) return emu::exit_status(emu::ExitReason::User);
    machine->set_console(console.get());
    std::unique_ptr<emu::VgaView> view;
    if (!o.vga_view.empty()) {
        view = emu::VgaView::open(o.vga_view, *vga, err);
        if (!view) return usage_error(err);
        machine->add_host_io(view.get());
    }
    // Input for the keyboard and mouse: a script, a socket, the view's keys.
    std::unique_ptr<emu::InputScript> input;
    // A kernel whose console is the screen reads the PC keyboard, so what
    // is typed (or piped) at the console becomes keys.
    const bool console_keys = vga != nullptr && emu::boot::console_is_vga(o.boot_args);
    // One InputScript serves all three sources, so it is made when any of them is in use, even
    // with no script to open.
    if (!o.input.empty() || view || console_keys) {
        input = std::make_unique<emu::InputScript>(machine->clock(), *kbc);
        if (!o.input.empty() && !input->open(o.input, err)) return usage_error(err);
        emu::InputScript* in = input.get();
        // Bytes from the console and from each serial port reach the same script. The callbacks
        // hold a plain pointer, so input has to stay alive for the whole run.
        machine->set_output_tap([in](uint8_t b) { in->output(b); });
        for (const auto& port : coms.ports) port->set_output_tap([in](uint8_t b) { in->output(b); });
        if (vga) input->set_screen([vga] { return emu::vga_text(*vga); });
        if (view) view->set_input([in](uint8_t b) { in->typed(b); }, [in] { in->typed_end(); });
        if (console_keys)
            machine->set_console_keys([in](uint8_t b) {
                // While the script is not idle the byte is refused with false, so typed keys do
                // not get mixed into those the script is sending.
                if (!in->idle()) return false;
                in->typed(b);
                return true;
            });
        machine->add_host_io(in);
    }

    emu::RunLimits lim;
    lim.budget = o.budget;
    lim.timeout_s = o.timeout_s;
    lim.realtime = o.realtime;
    lim.fast_forward = o.fast_forward;
    // The steady clock does not jump when the host's time is set, and starting it here leaves the
    // setup out of the speed figure.
    const auto host_start = std::chrono::steady_clock::now();
    emu::ExitReason r = machine->run(lim);
    const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    // The machine holds only a plain pointer to the console, so it is taken away before the object
    // is destroyed below.
    machine->set_console(nullptr);
    // Asked while the console still exists, but printed after the terminal is restored. It keeps
    // the messages that follow from starting in the middle of the guest's last line, and is needed
    // only when that output went to a terminal.
    const bool newline = console->mid_line() && o.console == "stdio" && isatty(STDOUT_FILENO);
    console.reset();  // flushes and restores the terminal
    if (newline) std::fputc('\n', stderr);
    // Flushed before the reports, so that the trace comes first when both go to the same place.
    if (tracer) std::fflush(trace_out);
    if (profiler) {
        std::FILE* pf = profile_file ? profile_file.get() : stderr;
        std::fputs(profiler->report().c_str(), pf);
        std::fflush(pf);
    }
    flat.report(o, profile_file ? profile_file.get() : stderr, syms);
    if (o.stats) {
        const uint64_t insns = machine->cpu().instructions();
        const uint64_t cycles = machine->clock().now();
        // Virtual time is the cycle count divided by the clock rate. Speed is in millions per host
        // second: 50,000,000 instructions in 0.5 s give 100.0. The test for a positive host time
        // avoids dividing by zero.
        std::fprintf(stderr,
                     "sorvik-emu: %" PRIu64 " instructions, %.6f s virtual time (%" PRIu64
                     " cycles), %.3f s host time (%.1f M instructions/s), exit status %d (%s)\n",
                     insns, double(cycles) / emu::Clock::kCpuHz, cycles, host_s,
                     host_s > 0 ? double(insns) / host_s / 1e6 : 0.0, emu::exit_status(r),
                     emu::exit_reason_name(r));
        if (machine->waited_at_real_time())
            std::fprintf(stderr, "sorvik-emu: %.6f s of virtual time waited at real time\n",
                         double(machine->waited_at_real_time()) / emu::Clock::kCpuHz);
        // A strict run proves something only while the caches were on:
        // runners check these figures.
        // Each figure: instructions with it on, of those since it first
        // went on (the boot before that runs with the caches off).
        if (machine->cpu().strict_caches()) {
            const emu::Cpu& cpu = machine->cpu();
            // Instructions executed since the control bit was first set: with 1000 in all and a
            // first setting at 400 the answer is 600. A first value at or beyond the total gives
            // 0, so the subtraction cannot wrap.
            auto since = [&](uint32_t bit) {
                const uint64_t first = cpu.control_first_set(bit);
                return first < insns ? insns - first : uint64_t(0);
            };
            std::fprintf(stderr,
                         "sorvik-emu: strict caches: D-cache on %" PRIu64 " of %" PRIu64 ", write buffer on %" PRIu64
                         " of %" PRIu64 ", I-cache on %" PRIu64 " of %" PRIu64
                         " instructions since each was first enabled\n",
                         cpu.instructions_with_control(emu::cp15::C), since(emu::cp15::C),
                         cpu.instructions_with_control(emu::cp15::W), since(emu::cp15::W),
                         cpu.instructions_with_control(emu::cp15::I), since(emu::cp15::I));
        }
        for (emu::NetPort* n : emu::net_ports(host)) std::fprintf(stderr, "sorvik-emu: %s\n", n->stats_line().c_str());
        // The line also appears when an input script was used, even if no controller option was
        // given, since the keys went through this controller.
        if (o.i8042.given || input) std::fprintf(stderr, "sorvik-emu: %s\n", kbc->stats_line().c_str());
        for (const emu::LptPort* lpt : lpts)
            if (lpt->config().given) std::fprintf(stderr, "sorvik-emu: %s\n", lpt->stats_line().c_str());
        // Like the printer ports, only the serial ports the command line named.
        for (const auto& port : coms.ports)
            for (const emu::ComSpec& c : o.coms)
                if (c.unit == port->unit()) {
                    std::fprintf(stderr, "sorvik-emu: %s\n", port->stats_line().c_str());
                    // Stops at the first match, so a port named twice on the command line is still
                    // listed once.
                    break;
                }
        emu::print_usb_function_stats();
        // The crypto accelerators: work done, faults met, and the 7811's
        // burst-rule writes (a driver that keeps the rule has none).
        for (const emu::Hifn* h : machine->board().find_devices<emu::Hifn>())
            std::fprintf(stderr, "sorvik-emu: %s\n", h->stats_line().c_str());
        for (const emu::Ubsec* u : machine->board().find_devices<emu::Ubsec>())
            std::fprintf(stderr, "sorvik-emu: %s\n", u->stats_line().c_str());
        for (const emu::usb::Ohci* hc : machine->board().find_devices<emu::usb::Ohci>())
            std::fprintf(stderr, "sorvik-emu: %s\n", hc->stats_line().c_str());
        for (const auto& disk : host.disks)
            if (disk->write_commands())
                std::fprintf(stderr, "sorvik-emu: disk %s: %" PRIu64 " write commands\n", disk->spec().path.c_str(),
                             disk->write_commands());
        // The IDE channel-state byte of the PCI-ISA function: the reset
        // work-around's pulses, timed.
        for (const auto& w : machine->board().isa_bridge_state_writes())
            std::fprintf(stderr, "sorvik-emu: PCI-ISA byte 0x58 = 0x%02x at %.1f us\n", w.value,
                         double(w.when) * 1e6 / emu::Clock::kCpuHz);
    }
    if (!o.vga_snapshot.empty()) {
        // The screen as the run left it goes to the plain name, without a number. It is skipped if
        // a numbered snapshot already failed, which keeps that first error for the message below.
        if (snapshot_err.empty()) emu::write_vga_snapshot(*vga, o.vga_snapshot, snapshot_err);
    }
    std::fprintf(stderr, "sorvik-emu: %s\n", machine->message().c_str());
    // A snapshot someone asked for and did not get fails the run.
    if (!snapshot_err.empty()) return usage_error("vga snapshot: " + snapshot_err);
    return emu::exit_status(r);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // An exception leaves run() by unwinding its locals, then the handlers restore the
        // terminal before printing, so the message is readable. bad_alloc is caught first because
        // it derives from std::exception. Both handlers end in the internal-error status below.
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        emu::console_emergency_restore();
        std::fprintf(stderr, "sorvik-emu: internal error: out of memory\n");
    } catch (const std::exception& e) {
        emu::console_emergency_restore();
        std::fprintf(stderr, "sorvik-emu: internal error: %s\n", e.what());
    }
    return emu::exit_status(emu::ExitReason::Internal);
}
