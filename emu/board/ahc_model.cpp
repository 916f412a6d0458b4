// --scsi ahc: the aic7xxx adapter model's keys and construction.
#include <fstream>
#include <iterator>

#include "board/scsi_registry.h"
#include "dev/scsi/ahc.h"

namespace emu {

// A const at namespace scope is private to its source file by default; extern on the definition is
// what lets other sources link to it. The same goes for the key table below.
extern const char kAhcHelp[] =
    "an Adaptec aic7xxx adapter (dev/scsi/ahc.h),\n"
    "PCI device 14, 15, ... by default (fn=N: its function,\n"
    "a dual chip's channel B at 1): product=N (the\n"
    "PCI device ID, default 0x8178), subsys=N, rev=N,\n"
    "scbs=N (internal SCB slots), ext-scbs=N with\n"
    "ext-parity=on|off, ext-fast=on|off, ext-64=on|off\n"
    "(external SCB RAM), twin, wide=on|off, ultra2=lvd|se,\n"
    "transceiver-change@ms=N, pci-error@cmdN, seq-parity@cmdN,\n"
    "critical=A-B/C-D..., crit-steps=N, seeprom=FILE,\n"
    "bios-copy=FILE, vcd=FILE, cables=50/68/ext,\n"
    "prog-dump=FILE";
// The null entry ends the list, so it must stay last. A new key also needs a branch in create_ahc,
// which passes over a key that none of its branches match.
extern const char* const kAhcKeys[] = {"product", "subsys", "rev", "scbs", "ext-scbs", "ext-parity", "ext-fast",
                                       "ext-64", "twin", "wide", "ultra2", "transceiver-change@ms", "pci-error@",
                                       "seq-parity@",
                                       "critical", "crit-steps", "seeprom", "bios-copy", "vcd", "cables", "prog-dump", "fn",
                                       nullptr};

namespace {

// Wraps the text in a one-argument DeviceSpec so that numbers here follow the same syntax as
// get_number accepts elsewhere. Empty text is refused and max itself is allowed. v may already
// hold the too-large number when the result is false, so callers must test the result first.
bool num(const std::string& text, uint64_t max, uint64_t& v) {
    DeviceSpec tmp;
    tmp.args.emplace_back("n", text);
    return !text.empty() && tmp.get_number("n", 0, v) && v <= max;
}

// Only the exact words pass. On failure out is left unset, and callers hand in an uninitialised
// bool, so they must return at once.
bool on_off(const std::string& key, const std::string& v, bool& out, std::string& err) {
    if (v != "on" && v != "off") {
        err = key + " is on or off";
        return false;
    }
    out = v == "on";
    return true;
}

// Fails only when the file cannot be opened; an empty file gives an empty vector, so limits on the
// length are left to the callers.
bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "cannot read " + path;
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

// Works in two stages: the loop turns each key into an Options field, then the checks that involve
// several keys run once all are known, so the order of the keys does not matter. A null return
// comes with the reason in err.
std::unique_ptr<Device> create_ahc(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild bus, std::string& err) {
    Ahc::Options o;
    bool ultra2_given = false, xcvr_given = false;
    unsigned fn = 0;
    for (const auto& [k, v] : spec.args.args) {
        uint64_t n = 0;
        if (k == "product") {
            Ahc::Chip c;
            uint16_t vendor;
            // The lookup serves only as a validity test here. Its results are dropped, because the
            // chip is looked up again after the loop, where the default product needs it too.
            if (!num(v, 0xffff, n) || !Ahc::chip_of(uint16_t(n), c, vendor)) {
                err = "product must be the PCI device ID of an aic7xxx board or chip (0x8178, 0x0010, ...)";
                return nullptr;
            }
            o.product = uint16_t(n);
        } else if (k == "subsys" || k == "rev") {
            // The limits match the field widths, so the casts below lose nothing: 8 bits for rev,
            // 32 for subsys. Subsystem 0x1234 of vendor 0x5678 is given as 0x12345678.
            if (!num(v, k == "rev" ? 0xff : 0xffffffff, n)) {
                err = k == "rev" ? "rev is the PCI revision 0-255"
                                 : "subsys is subsystem id << 16 | subsystem vendor";
                return nullptr;
            }
            if (k == "rev") o.revision = uint8_t(n);
            else o.subsys = uint32_t(n);
        } else if (k == "scbs" || k == "ext-scbs") {
            if (!num(v, 255, n) || n == 0) {
                err = k + " is a slot count 1-255";
                return nullptr;
            }
            (k == "scbs" ? o.scbs : o.ext_scbs) = unsigned(n);
        } else if (k == "ext-parity" || k == "ext-fast" || k == "ext-64") {
            bool b;
            if (!on_off(k, v, b, err)) return nullptr;
            (k == "ext-parity" ? o.ext_parity : k == "ext-fast" ? o.ext_fast : o.ext_64) = b;
        } else if (k == "twin") {
            if (!v.empty()) {
                err = "twin takes no value";
                return nullptr;
            }
            o.twin = true;
        } else if (k == "wide") {
            bool b;
            if (!on_off(k, v, b, err)) return nullptr;
            o.wide = b ? 1 : 0;
        } else if (k == "ultra2") {
            if (v != "lvd" && v != "se") {
                err = "ultra2 is lvd or se";
                return nullptr;
            }
            o.lvd = v == "lvd";
            // Whether the chip suits this key cannot be judged yet, as product may come later in
            // the list; the flag defers that to the check after the loop.
            ultra2_given = true;
        } else if (k == "transceiver-change@ms") {
            if (!num(v, 1ull << 32, n)) {
                err = "transceiver-change@ms=N takes a millisecond count";
                return nullptr;
            }
            // The key may be repeated: each one adds another time to the list.
            o.transceiver_change_ms.push_back(n);
            xcvr_given = true;
        } else if (k.rfind("pci-error@cmd", 0) == 0) {
            // The number is part of the key, not its value: substr(13) skips "pci-error@cmd", so
            // "pci-error@cmd5" leaves "5". Changing the prefix means changing the 13.
            if (!v.empty() || !num(k.substr(13), 1ull << 40, n) || n == 0) {
                err = "pci-error@cmdN takes a command number N from 1 and no value";
                return nullptr;
            }
            o.pci_error_cmd = n;
        } else if (k.rfind("seq-parity@cmd", 0) == 0) {
            if (!v.empty() || !num(k.substr(14), 1ull << 40, n) || n == 0) {
                err = "seq-parity@cmdN takes a command number N from 1 and no value";
                return nullptr;
            }
            o.seq_parity_cmd = n;
        } else if (k == "critical") {
            // A-B/C-D...: program addresses, first and last of each section.
            size_t at = 0;
            // With "10-20/30-40" the first pass takes "10-20" and moves at to 6; the second finds
            // no slash, so end is the length, 11, and at becomes 12, which ends the loop. The <=
            // gives an empty value or a trailing slash one empty section, which is refused for
            // having no dash.
            while (at <= v.size()) {
                const size_t end = std::min(v.find('/', at), v.size());
                const std::string sec = v.substr(at, end - at);
                const size_t dash = sec.find('-');
                uint64_t a, b;
                // The order matters: a and b are compared only after both have been parsed. Equal
                // addresses are refused too, so a section spans at least two.
                if (dash == std::string::npos || !num(sec.substr(0, dash), 1023, a) ||
                    !num(sec.substr(dash + 1), 1023, b) || a >= b) {
                    err = "critical is A-B/C-D...: program addresses with A below B, at most 1023";
                    return nullptr;
                }
                o.critical.emplace_back(uint16_t(a), uint16_t(b));
                at = end + 1;
            }
        } else if (k == "crit-steps") {
            if (!num(v, 1000000, n) || n == 0) {
                err = "crit-steps is a step count 1-1000000";
                return nullptr;
            }
            o.crit_steps = unsigned(n);
        } else if (k == "seeprom") {
            std::vector<uint8_t> b;
            if (!read_file(v, b, err)) return nullptr;
            if (b.size() != 128 && b.size() != 256 && b.size() != 512) {
                err = v + ": a SEEPROM image is 128 (93C46), 256 (93C56) or 512 (93C66) bytes, not " +
                      std::to_string(b.size());
                return nullptr;
            }
            // Joins the bytes low byte first: 0x34, 0x12 become the word 0x1234. The accepted
            // sizes are all even, so no byte is left over, and 128 bytes give 64 words.
            for (size_t i = 0; i + 1 < b.size(); i += 2) o.seeprom.push_back(uint16_t(b[i] | b[i + 1] << 8));
        } else if (k == "bios-copy") {
            if (!read_file(v, o.bios_copy, err)) return nullptr;
            if (o.bios_copy.size() > 64) {
                err = v + ": the BIOS's copy fills at most one 64-byte SCB";
                return nullptr;
            }
        } else if (k == "vcd") {
            if (!(o.vcd = VcdWriter::open(v, err))) return nullptr;
        } else if (k == "cables") {
            // Giving the key replaces the default set of connectors, so cables=50 means that one
            // alone.
            o.cable50 = o.cable68 = o.cable_ext = false;
            size_t at = 0;
            // An empty value makes one pass with an empty name, which is accepted and leaves no
            // connector cabled. An empty name within a longer value, as in "50/", is an error.
            while (at <= v.size()) {
                const size_t end = std::min(v.find('/', at), v.size());
                const std::string c = v.substr(at, end - at);
                if (c == "50") o.cable50 = true;
                else if (c == "68") o.cable68 = true;
                else if (c == "ext") o.cable_ext = true;
                else if (!c.empty() || v.size()) {
                    err = "cables is a /-list of 50, 68 and ext (the connectors with a cable)";
                    return nullptr;
                }
                at = end + 1;
            }
        } else if (k == "fn") {
            if (!num(v, 7, n)) {
                err = "fn is a PCI function 0-7";
                return nullptr;
            }
            fn = unsigned(n);
        } else if (k == "prog-dump") {
            if (v.empty()) {
                err = "prog-dump=FILE";
                return nullptr;
            }
            o.prog_dump = v;
        }
    }
    Ahc::Chip chip;
    uint16_t vendor;
    // The result can be ignored: o.product is either the default or a number that passed this same
    // lookup in the loop.
    Ahc::chip_of(o.product, chip, vendor);
    // Relies on the order of the Chip enumerators: A7890 and all after it count as Ultra2 class. A
    // new chip must be placed on the right side of it.
    const bool u2 = chip >= Ahc::Chip::A7890;
    if ((ultra2_given || xcvr_given) && !u2) {
        err = "ultra2 and transceiver-change@ms are for an Ultra2-class chip (aic7890/7892/7896/7899)";
        return nullptr;
    }
    if (u2 && o.twin) {
        err = "an Ultra2-class chip has no twin channel";
        return nullptr;
    }
    // Without an explicit device number, index 0 gets device 14, index 1 gets 15, and so on.
    const unsigned dev = spec.dev.value_or(14 + spec.index);
    // The options and the bus are moved away here, so every check that reads o has to come before
    // this line.
    auto a = std::make_unique<Ahc>(ctx, std::move(o), std::move(bus.bus), std::move(bus.media));
    // The PCI bus gets a plain pointer while ownership goes to the caller through the return
    // value. If the slot is refused, the new adapter is destroyed on return.
    if (!ctx.pci.add(dev, fn, a.get())) {
        err = "PCI device " + std::to_string(dev) + (fn ? " function " + std::to_string(fn) : "") + " is taken";
        return nullptr;
    }
    return a;
}

}  // namespace emu
