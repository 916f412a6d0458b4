/*
 * Turns the option text of two crypto accelerators into configured PCI devices. Each create
 * function rejects unknown keys, translates the model name and range-checks the numbers into an
 * Options struct, then builds the device and puts it on the PCI bus as the last step. Any failure
 * returns nullptr with a reason in err. The DeviceModel constants at the end tie each name and
 * help text to its create function.
 */
#include "board/crypto_models.h"

#include <string>

#include "dev/crypto/hifn.h"
#include "dev/crypto/ubsec.h"

namespace emu {

namespace {

// Run before any value is read, so a mistyped key is reported instead of leaving a default
// silently in force.
bool known(const DeviceSpec& spec, std::initializer_list<const char*> keys, std::string& err) {
    if (const std::string* k = spec.unknown_key(keys)) {
        err = "unknown key '" + *k + "'";
        return false;
    }
    return true;
}

// Both bounds are inclusive, and `def` stands in for a missing key. Unreadable and out-of-range
// values get the same message: level=256 gives "level must be 0-255". `out` may have been written
// even on failure.
bool number(const DeviceSpec& spec, const char* key, uint64_t def, uint64_t lo, uint64_t hi, uint64_t& out,
            std::string& err) {
    if (!spec.get_number(key, def, out) || out < lo || out > hi) {
        err = std::string(key) + " must be " + std::to_string(lo) + "-" + std::to_string(hi);
        return false;
    }
    return true;
}

// Claims function 0 of the chosen slot. The bus is given a plain pointer and the caller keeps
// ownership, so the device has to live as long as it is on the bus.
bool place(DeviceContext& ctx, const DeviceSpec& spec, unsigned def, PciFunction& fn, std::string& err) {
    uint64_t dev;
    if (!number(spec, "dev", def, 0, PciBus::kDevices - 1, dev, err)) return false;
    if (!ctx.pci.add(static_cast<unsigned>(dev), 0, &fn)) {
        err = "PCI device " + std::to_string(dev) + " is taken";
        return false;
    }
    return true;
}

std::unique_ptr<Device> create_hifn(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (!known(spec, {"model", "ram", "sram-kb", "level", "rev", "rng-seed", "abort-after", "ram-test", "delay-us", "dev"},
               err))
        return nullptr;
    Hifn::Options o;
    if (const std::string* m = spec.get("model")) {
        // The first three names select the same chip model and differ only in the vendor and
        // device ids handed to it.
        static constexpr struct {
            const char* name;
            Hifn::Model model;
            uint16_t vendor, device;
        } kModels[] = {{"7751", Hifn::Model::H7751, 0, 0},
                       {"7751-netsec", Hifn::Model::H7751, 0x1660, 0x7751},
                       {"aeon", Hifn::Model::H7751, 0x14e1, 0x0005},
                       {"7811", Hifn::Model::H7811, 0, 0},
                       {"7951", Hifn::Model::H7951, 0, 0},
                       {"7955", Hifn::Model::H7955, 0, 0},
                       {"7956", Hifn::Model::H7956, 0, 0}};
        bool found = false;
        for (const auto& k : kModels)
            if (*m == k.name) o.model = k.model, o.vendor = k.vendor, o.device = k.device, found = true;
        if (!found) {
            err = "model must be 7751, 7751-netsec, aeon, 7811, 7951, 7955 or 7956";
            return nullptr;
        }
    }
    if (const std::string* r = spec.get("ram")) {
        if (*r != "sram" && *r != "dram") {
            err = "ram must be sram or dram";
            return nullptr;
        }
        o.dram = *r == "dram";
    }
    if (const std::string* t = spec.get("ram-test")) {
        if (*t == "ok")
            o.ram_test = Hifn::RamTest::Ok;
        else if (*t == "stuck")
            o.ram_test = Hifn::RamTest::Stuck;
        else if (*t == "bad")
            o.ram_test = Hifn::RamTest::Bad;
        else {
            err = "ram-test must be ok, stuck or bad";
            return nullptr;
        }
    }
    // number() writes 64-bit values while these three options are narrower, so they pass through
    // temporaries; the ranges checked make the later casts lossless.
    uint64_t kb, level, rev;
    if (!number(spec, "sram-kb", o.sram_kb, 16, 32768, kb, err)) return nullptr;
    // The range alone is not enough: 24 lies within it but is refused here, while 48 passes.
    if (kb % 16) {
        err = "sram-kb must be a multiple of 16";
        return nullptr;
    }
    // Evaluation stops at the first failure, so err names that key. For the seed and abort-after
    // the range spans all 64-bit values, leaving only unreadable text to reject. delay_us serves
    // as both default and result, which works because the default is passed by value.
    if (!number(spec, "level", o.level, 0, 0xff, level, err) || !number(spec, "rev", 0, 0, 0xff, rev, err) ||
        !number(spec, "rng-seed", 1, 0, UINT64_MAX, o.rng_seed, err) ||
        !number(spec, "abort-after", 0, 0, UINT64_MAX, o.abort_after, err) ||
        !number(spec, "delay-us", o.delay_us, 1, 1000000, o.delay_us, err))
        return nullptr;
    o.sram_kb = static_cast<uint32_t>(kb);
    o.level = static_cast<uint8_t>(level);
    o.revision = static_cast<uint8_t>(rev);
    auto dev = std::make_unique<Hifn>(ctx, o);
    // Without dev= the slot is 11, so a second such device needs its own dev=. On failure the bus
    // has not taken the device, and it is destroyed on return.
    if (!place(ctx, spec, 11, *dev, err)) return nullptr;
    return dev;
}

std::unique_ptr<Device> create_ubsec(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (!known(spec, {"model", "rev", "dma-error-after", "mcr-depth", "delay-us", "dev"}, err)) return nullptr;
    Ubsec::Options o;
    if (const std::string* m = spec.get("model")) {
        // A name sets only the PCI ids here, with no separate model selector. sca1000 and 5821-sun
        // share a vendor and differ in the product id.
        static constexpr struct {
            const char* name;
            uint16_t vendor, product;
        } kModels[] = {{"5501", 0x15ab, 0x0000}, {"5601", 0x15ab, 0x5601}, {"5801", 0x14e4, 0x5801},
                       {"5802", 0x14e4, 0x5802}, {"5805", 0x14e4, 0x5805}, {"5820", 0x14e4, 0x5820},
                       {"5821", 0x14e4, 0x5821}, {"sca1000", 0x108e, 0x5455}, {"5821-sun", 0x108e, 0x5454},
                       {"5822", 0x14e4, 0x5822}, {"5823", 0x14e4, 0x5823}, {"5825", 0x14e4, 0x5825},
                       {"5860", 0x14e4, 0x5860}, {"5861", 0x14e4, 0x5861}, {"5862", 0x14e4, 0x5862}};
        bool found = false;
        for (const auto& k : kModels)
            if (*m == k.name) o.vendor = k.vendor, o.product = k.product, found = true;
        if (!found) {
            err = "model must be 5501, 5601, 5801, 5802, 5805, 5820, 5821, sca1000, 5821-sun, 5822, 5823, 5825, "
                  "5860, 5861 or 5862";
            return nullptr;
        }
    }
    uint64_t rev, depth;
    // dma-error-after and delay-us are already 64 bits wide and are filled in directly; rev and
    // mcr-depth are narrowed afterwards, once known to be in range.
    if (!number(spec, "rev", 0, 0, 0xff, rev, err) ||
        !number(spec, "dma-error-after", 0, 0, UINT64_MAX, o.dma_error_after, err) ||
        !number(spec, "mcr-depth", o.mcr_depth, 1, 64, depth, err) ||
        !number(spec, "delay-us", o.delay_us, 1, 1000000, o.delay_us, err))
        return nullptr;
    o.revision = static_cast<uint8_t>(rev);
    o.mcr_depth = static_cast<unsigned>(depth);
    auto dev = std::make_unique<Ubsec>(ctx, o);
    if (!place(ctx, spec, 12, *dev, err)) return nullptr;
    return dev;
}

}  // namespace

// The defaults quoted in the help are plain text. The slot must be kept in step with the number
// given to place(), the others with Ubsec::Options.
const DeviceModel kUbsecModel = {
    "ubsec",
    "ubsec: a Broadcom uBsec crypto accelerator (dev/crypto/ubsec.h);\n"
    "keys model=5501|5601|5801|5802|5805|5820|5821|sca1000|\n"
    "5821-sun|5822|5823|5825|5860|5861|5862 (default 5820),\n"
    "rev=N, dma-error-after=N (the Nth MCR fails with a DMA\n"
    "error), mcr-depth=N (MCRs each queue holds, default 4),\n"
    "delay-us=N (per packet, default 10), dev=N (default 12)",
    create_ubsec};

// Here too the help repeats values set elsewhere: slot 11 comes from create_hifn, while the
// sram-kb, level and delay-us defaults come from Hifn::Options.
const DeviceModel kHifnModel = {
    "hifn",
    "hifn: a Hifn 7751-family crypto processor (dev/crypto/hifn.h);\n"
    "keys model=7751|7751-netsec|aeon|7811|7951|7955|7956,\n"
    "ram=sram|dram, sram-kb=N (default 128), level=N (enable\n"
    "level, default 0x11), rev=N, rng-seed=N, abort-after=N\n"
    "(the Nth command aborts), ram-test=ok|stuck|bad,\n"
    "delay-us=N (per command, default 10), dev=N (default 11)",
    create_hifn};

}  // namespace emu

namespace emu {

// The list here fixes the order of the help, hifn before ubsec; a new model in this file has to be
// added to it to be shown.
std::string crypto_device_options_help() {
    std::string t;
    for (const DeviceModel* m : {&kHifnModel, &kUbsecModel}) append_help_lines(t, m->help);
    return t;
}

}  // namespace emu
