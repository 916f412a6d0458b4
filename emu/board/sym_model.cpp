// --scsi sym: the 53c8xx controllers (dev/scsi/sym.h).
#include <string>

#include "board/scsi_registry.h"
#include "dev/scsi/sym.h"

namespace emu {

namespace {

// PCI device of the first --scsi sym; later buses take the next ones.
constexpr unsigned kSymDev = 14;

// Reads `key`, or `def` when it is not given, and refuses anything above `hi`, which is itself
// allowed: with `hi` 0xffff, 65535 passes and 65536 fails. Both failures give the same message.
// `out` may hold a refused value after a false return.
bool number(const DeviceSpec& spec, const char* key, uint64_t def, uint64_t hi, uint64_t& out, std::string& err) {
    if (!spec.get_number(key, def, out) || out > hi) {
        err = std::string(key) + " must be a number 0-" + std::to_string(hi);
        return false;
    }
    return true;
}

}  // namespace

// The nullptr marks the end of the list, which carries no count. `extern` gives these constants
// the external linkage that a const at namespace scope lacks by default.
extern const char* const kSymKeys[] = {"product", "rev", "ram", "bar64", "pll", "scripts", "fifo", "mode-change@ms", "trace", nullptr};
extern const char kSymHelp[] =
    "Symbios/LSI 53c8xx with its SCRIPTS processor; product=N (the 0x1000 device id), rev=N, ram=off (no on-chip "
    "RAM BAR), bar64 (64-bit memory BARs), pll=stuck (the quadrupler never locks), scripts=stuck (the SCRIPTS processor never runs), fifo=stuck (a DMA FIFO clear never ends), mode-change@ms=N[/N...] (LVD "
    "and single-ended swap), trace=FILE (each instruction and interrupt)";

// Checks the options one by one and returns null with `err` set at the first bad one, before any
// chip is built. `bus` is taken by value because its parts move into the chip.
std::unique_ptr<Device> create_sym(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild bus, std::string& err) {
    const DeviceSpec& a = spec.args;
    scsi::Sym53c8xx::Options o;
    uint64_t product, rev;
    // The defaults come from a fresh Options, so a key left out keeps the chip class's own value.
    if (!number(a, "product", o.product, 0xffff, product, err) || !number(a, "rev", o.rev, 0xff, rev, err))
        return nullptr;
    // The casts lose nothing: number() has already held the values to 16 and 8 bits.
    o.product = uint16_t(product);
    o.rev = uint8_t(rev);
    if (!scsi::Sym53c8xx::lookup(o.product, o.rev)) {
        err = "product " + std::to_string(product) + " is not a 53c8xx (" + scsi::Sym53c8xx::products_help() + ")";
        return nullptr;
    }
    if (const std::string* v = a.get("ram")) {
        if (*v != "off" && *v != "on") {
            err = "ram is on or off";
            return nullptr;
        }
        o.ram = *v == "on";
    }
    if (const std::string* v = a.get("bar64")) {
        // A bare flag: its presence turns it on, and `bar64=1` is refused.
        if (!v->empty()) {
            err = "bar64 takes no value";
            return nullptr;
        }
        o.bar64 = true;
    }
    if (const std::string* v = a.get("pll")) {
        if (*v != "stuck") {
            err = "pll is stuck";
            return nullptr;
        }
        o.pll_stuck = true;
    }
    // Both keys take the same single value; the conditional below yields the field itself, so the
    // assignment lands in the chosen option.
    for (const char* key : {"scripts", "fifo"})
        if (const std::string* v = a.get(key)) {
            if (*v != "stuck") {
                err = std::string(key) + " is stuck";
                return nullptr;
            }
            (std::string(key) == "scripts" ? o.scripts_stuck : o.fifo_stuck) = true;
        }
    if (const std::string* v = a.get("mode-change@ms")) {
        // Not null here, since the same product and revision passed the lookup above.
        const scsi::Sym53c8xx::Product* p = scsi::Sym53c8xx::lookup(o.product, o.rev);
        if (!(p->features & (scsi::Sym53c8xx::kUltra2 | scsi::Sym53c8xx::kUltra3))) {
            err = "mode-change@ms needs an LVD product (53c895 and later)";
            return nullptr;
        }
        size_t at = 0;
        // `<=` lets an empty piece be seen and refused: "5/" leaves `at` at 2, equal to the size,
        // so the last piece is empty. "100/250" yields "100", then "250" from offset 4.
        while (at <= v->size()) {
            const size_t slash = v->find('/', at);
            const std::string n = v->substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            // A throwaway spec puts each piece through the same number parser as the other keys.
            DeviceSpec tmp;
            tmp.args.emplace_back("n", n);
            uint64_t ms;
            if (n.empty() || !tmp.get_number("n", 0, ms) || ms > (1ull << 32)) {
                err = "mode-change@ms is a millisecond count (N/N/... for more)";
                return nullptr;
            }
            o.mode_change_ms.push_back(ms);
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
    }
    if (const std::string* v = a.get("trace")) {
        if (v->empty()) {
            err = "trace needs a FILE";
            return nullptr;
        }
        o.trace_path = *v;
    }
    const unsigned dev = spec.dev.value_or(kSymDev + spec.index);
    auto chip = std::make_unique<scsi::Sym53c8xx>(ctx, o, std::move(bus.bus), std::move(bus.media));
    if (!chip->trace_open()) {
        err = "trace: cannot write " + o.trace_path;
        return nullptr;
    }
    // The range is tested first, so add() never gets a device number beyond the bus. The bus is
    // given a plain pointer while ownership goes to the caller.
    if (dev >= PciBus::kDevices || !ctx.pci.add(dev, 0, chip.get())) {
        err = "PCI device " + std::to_string(dev) + " is taken";
        return nullptr;
    }
    return chip;
}

}  // namespace emu
