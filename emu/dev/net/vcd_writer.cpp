/*
 * Opens a value-change dump, writes its header and starting levels, then appends a line for each
 * pin change. Callers give times in CPU cycles, which become nanoseconds. The cached levels drop
 * repeats, and the last stamp keeps time from running backwards.
 */
#include "dev/net/vcd_writer.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "core/clock.h"

namespace emu {

namespace {
constexpr const char* kNames[VcdWriter::kPins] = {"MDC", "MDIO", "CS", "SK", "DI", "DO"};
// Identifier characters of the pins in the dump.
constexpr char kIds[VcdWriter::kPins] = {'!', '"', '#', '$', '%', '&'};

uint64_t cycles_to_ns(uint64_t cycles) {
    // 200 MHz: 5 ns a cycle; kept general for another core clock.
    return cycles * 1'000'000'000ull / Clock::kCpuHz;
}
}  // namespace

const char* VcdWriter::pin_name(Pin pin) { return pin < kPins ? kNames[pin] : "?"; }

std::unique_ptr<VcdWriter> VcdWriter::open(const std::string& path, std::string& err) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        err = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::fputs("$version sorvik-emu $end\n$timescale 1 ns $end\n$scope module nic $end\n", f);
    for (unsigned p = 0; p < kPins; ++p) std::fprintf(f, "$var wire 1 %c %s $end\n", kIds[p], kNames[p]);
    std::fputs("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n", f);
    // MDIO idles high: the PHYs' pull-up.
    for (unsigned p = 0; p < kPins; ++p) std::fprintf(f, "%c%c\n", p == kMdio ? '1' : '0', kIds[p]);
    std::fputs("$end\n", f);
    auto v = std::unique_ptr<VcdWriter>(new VcdWriter(f, path));
    // The header has just given MDIO as 1, so the cache must agree; otherwise a first drop to low
    // would look like no change and be lost.
    v->levels_[kMdio] = true;
    return v;
}

VcdWriter::~VcdWriter() {
    if (f_) std::fclose(f_);
}

void VcdWriter::set(Pin pin, bool level, uint64_t cycles) {
    if (pin >= kPins || levels_[pin] == level) return;
    levels_[pin] = level;
    uint64_t ns = cycles_to_ns(cycles);
    if (ns < last_ns_) ns = last_ns_;
    // Changes in the same nanosecond share one stamp: two pins set at cycle 2000 (200 MHz) give
    // one #10000 and two value lines.
    if (ns != last_ns_) std::fprintf(f_, "#%" PRIu64 "\n", ns);
    last_ns_ = ns;
    std::fprintf(f_, "%c%c\n", level ? '1' : '0', kIds[pin]);
}

void VcdWriter::mark(uint64_t cycles) {
    const uint64_t ns = cycles_to_ns(cycles);
    // The current stamp already covers this time, so nothing is written.
    if (ns <= last_ns_) return;
    std::fprintf(f_, "#%" PRIu64 "\n", ns);
    last_ns_ = ns;
}

void VcdWriter::flush() { std::fflush(f_); }

}  // namespace emu
