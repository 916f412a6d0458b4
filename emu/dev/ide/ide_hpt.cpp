/*
 * Builds an IDE controller as either one function with two channels or two functions with one
 * channel each, as one_channel_functions decides from the options. The same test sets the header
 * type, the cable bits and whether the channel enable bits count. create_hpt parses the keys,
 * places the functions and passes their common owner to the caller.
 */
#include "dev/ide/ide_hpt.h"

#include "core/ide_chips.h"

namespace emu {

namespace {

PciFunction::Ids hpt_ids(const IdeHptFunction::Options& o, unsigned function) {
    PciFunction::Ids ids;
    ids.vendor = IdeHptFunction::kVendorId;
    ids.device = o.device;
    ids.revision = o.revision;
    ids.class_code = 0x010100 | o.progif;
    // Function 0 interrupts on INTA (1), function 1 on INTB (2).
    ids.int_pin = static_cast<uint8_t>(1 + function);
    if (IdeHptFunction::one_channel_functions(o)) ids.header_type = 0x80;
    return ids;
}

constexpr unsigned kCsel = 0x5a;
constexpr uint8_t kIrqDisabled = 0x10;
constexpr unsigned ctrl1(unsigned c) { return 0x50 + 4 * c; }
constexpr uint8_t kChannelEnabled = 0x04;

}  // namespace

IdeHptFunction::IdeHptFunction(DeviceContext& ctx, const Options& opt, unsigned function)
    : PciIdeFunction(ctx, hpt_ids(opt, function), one_channel_functions(opt) ? 1 : 2,
                     one_channel_functions(opt) ? function : 0),
      opt_(opt),
      function_(function) {
    for (unsigned r = 0x40; r < 0x60; r += 4) set_writable(r, 4, 0xffffffff);
    // Closes the two cable bits to software, and so must follow the loop that opened them.
    set_writable(kCsel, 1, 0xfc);
    uint8_t csel = kIrqDisabled;
    if (one_channel_functions(opt)) {
        if (opt.cable40[function]) csel |= 0x02;  // each function sees its own channel as channel 0
    } else {
        // The bits run opposite to the channel numbers: channel 0 is 0x02, channel 1 is 0x01. A
        // 40-wire cable on channel 0 alone gives 0x12 with kIrqDisabled.
        for (unsigned c = 0; c < 2; ++c)
            if (opt.cable40[c]) csel |= static_cast<uint8_t>(0x01 << (1 - c));
        put8(ctrl1(0), kChannelEnabled);
        // Only a starting value: the register is writable, and channel_enabled reads it on each
        // call.
        put8(ctrl1(1), opt.second_enabled ? kChannelEnabled : 0);
    }
    put8(kCsel, csel);
}

bool IdeHptFunction::channel_enabled(unsigned c) const {
    if (one_channel_functions(opt_)) return true;
    return (get16(ctrl1(c)) & kChannelEnabled) != 0;
}

namespace {

// Holds the functions under a single owner; fn[1] stays null when the chip has one function.
class IdeHptModel : public Device {
public:
    void reset() override {}
    std::unique_ptr<IdeHptFunction> fn[2];
};

}  // namespace

bool create_hpt(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"product", "rev", "progif", "cable", "cable0", "cable1", "secondary", "dev"}, err))
        return false;
    IdeHptFunction::Options o;
    uint64_t product;
    // Compared before the cast to 16 bits, which could wrap a large number into the range.
    if (!spec.get_number("product", o.device, product) || product < 0x0004 || product > 0x0008) {
        err = "product must be 0x0004 to 0x0008";
        return false;
    }
    o.device = static_cast<uint16_t>(product);
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "progif", o.progif, o.progif, err))
        return false;
    if (!ide_cable_keys(spec, o.cable40, err)) return false;
    if (!ide_on_off_key(spec, "secondary", o.second_enabled, err)) return false;
    auto model = std::make_unique<IdeHptModel>();
    const unsigned nfn = IdeHptFunction::one_channel_functions(o) ? 2 : 1;
    for (unsigned f = 0; f < nfn; ++f) {
        model->fn[f] = std::make_unique<IdeHptFunction>(ctx, o, f);
        if (!ide_place(ctx, dev, f, *model->fn[f], err)) {
            // Ownership passes on even in failure, because function 0 may already be placed when
            // function 1 fails and must not be destroyed on return.
            out.owner = std::move(model);
            return false;
        }
    }
    // A separate pass, so no function is added to the build until all of them have been placed.
    for (unsigned f = 0; f < nfn; ++f) out.add_function(*model->fn[f]);
    out.owner = std::move(model);
    return true;
}

}  // namespace emu
