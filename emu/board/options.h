// The sorvik-emu command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/block_store.h"
#include "board/com_port.h"
#include "board/registry.h"
#include "board/scsi_registry.h"
#include "dev/input/i8042.h"
#include "dev/parallel/lpt_printer.h"

namespace emu {

struct Options {
    std::string kernel;
    std::vector<std::string> boot_args;  // everything after the kernel path
    std::optional<std::string> bootfile;
    uint32_t ram_bytes = 64u << 20;
    uint32_t fclk_hz = 50'000'000;
    std::optional<int64_t> rtc_time;  // default: the host's time
    bool rtc_battery_good = true;
    uint32_t magic = 0x43415453;
    uint64_t budget = 0;
    double timeout_s = 0;
    bool realtime = false;
    bool fast_forward = true;
    std::string console = "stdio";
    bool console_wait = false;  // hold the guest until a pty or socket client attaches
    std::string gdb;
    bool gdb_wait = false;
    unsigned trace = 0;
    std::string trace_file;
    size_t trace_insn = 0;
    std::vector<std::string> profile;  // FUNC or START:END, resolved after loading
    std::string profile_file;
    bool profile_flat = false;  // instructions per function over the whole run
    bool profile_flat_window = false;  // ... only inside the first --profile function
    std::string profile_callers;       // a function whose entries are counted by caller
    std::vector<std::string> irq_at;  // LOC:SOURCE, resolved after loading
    unsigned reboots = 0;
    std::string console_input;  // escapes already decoded
    std::vector<DiskSpec> disks;
    std::vector<DeviceSpec> devices;
    std::vector<NicSpec> nics;  // --nic, in order
    std::vector<ScsiSpec> scsis;  // --scsi, in order: SCSI bus 0, 1, ...
    std::vector<DeviceSpec> usbs;         // --usb, in order
    std::vector<DeviceSpec> usb_devices;  // --usb-device, in order
    std::vector<LptPortConfig> lpts;  // --lpt by unit; unit 0 is always there
    std::vector<ComSpec> coms;  // --com, in order
    I8042Config i8042;          // --i8042 (the controller is always there)
    std::string input;          // --input file:SCRIPT|unix:PATH
    DeviceSpec ide{"m5229", {}};  // --ide; name "none" for no controller
    bool ide_given = false;       // --ide was on the command line
    std::optional<uint64_t> ide_identify;  // --ide-identify N: print disk N's IDENTIFY block, exit
    bool strict_caches = false;  // --cache strict
    bool plain_dispatch = false;  // --dispatch plain
    bool jit_dispatch = false;    // --dispatch jit
    bool stats = false;  // counts and the exit reason on stderr at exit
    std::string vga_snapshot;             // --vga-snapshot FILE: the screen at exit
    std::vector<std::string> vga_snapshot_at;  // --vga-snapshot-at LOC, resolved after loading
    std::string vga_view;                 // --vga-view pty|unix:PATH
    bool help = false;
    std::vector<std::string> warnings;  // one line each, for stderr
};

// Parses argv.  Options come before the kernel path; everything after it is
// boot arguments (which may start with '-').  False with a one-line reason.
bool parse_options(int argc, const char* const* argv, Options& o, std::string& err);

// Decodes the C-style escapes of --console-input: \n \r \t \\ \xNN
// (one or two hex digits).  False with a one-line reason.
bool decode_escapes(const std::string& in, std::string& out, std::string& err);

// The --help text: each option's lines, in the order of the option table.
std::string usage_text();

// Every spelling the parser takes, from the same table.
std::vector<std::string> option_names();

}  // namespace emu
