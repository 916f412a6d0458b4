// IDE controller models the board can carry in place of its own (--ide
// CHIP[,key=value...]).  A chip's create function builds its PCI
// functions at device `dev` and says where the --disk images go: port n is
// what a disk's channel=n names.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/device_spec.h"
#include "core/disk_spec.h"
#include "dev/context.h"
#include "dev/device.h"
#include "dev/ide/ide_channel.h"

namespace emu {

class IdeWindowPort;

// One cable of the controller: puts drive `unit` there, backed by `disk`.
struct IdePort {
    std::function<void(unsigned unit, std::unique_ptr<BlockBacking> disk, const DiskSpec& spec)> add;
};

struct IdeChipBuild {
    std::unique_ptr<Device> owner;        // the board keeps it (and resets it)
    std::vector<PciIdeFunction*> legacy;  // functions whose compatibility ports to claim
    std::vector<IdePort> ports;           // in --disk channel= order

    // Port `c` of `fn` as the next port.
    void add_port(PciIdeFunction& fn, unsigned c);
    // Every channel of `fn` as ports, and its legacy ports claimed.
    void add_function(PciIdeFunction& fn);
    // A window port, for ATA drives, as the next port.
    void add_window_port(IdeWindowPort& p);
};

struct IdeChipModel {
    const char* name;
    const char* help;  // the --help lines, each indented like the others
    // Builds the chip at PCI device `dev`; false with a reason.
    bool (*create)(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);
};

// The chips offered, m5229 (the default) first.
const std::vector<IdeChipModel>& ide_chip_models();

// A byte-valued key; false with a reason.
bool ide_byte_key(const DeviceSpec& spec, const char* key, uint8_t def, uint8_t& out, std::string& err);

// A 16-bit key; false with a reason.
bool ide_word_key(const DeviceSpec& spec, const char* key, uint16_t def, uint16_t& out, std::string& err);

// False with a reason when `spec` has a key outside `known`.
bool ide_known_keys(const DeviceSpec& spec, std::initializer_list<const char*> known, std::string& err);

// An on|off key; `out` is left alone when the key is absent.
bool ide_on_off_key(const DeviceSpec& spec, const char* key, bool& out, std::string& err);

// cable=40|80 for both channels, cable0 / cable1 for one: `cable40[ch]`
// says channel ch has a 40-wire cable.
bool ide_cable_keys(const DeviceSpec& spec, bool (&cable40)[2], std::string& err);

// The reason for a PCI slot already in use; always false.
bool ide_dev_taken(unsigned dev, std::string& err);

// `fn` at PCI device `dev` function `f`; false when the slot is in use.
bool ide_place(DeviceContext& ctx, unsigned dev, unsigned f, PciFunction& fn, std::string& err);

// Keeps a chip's one PCI function alive on the board's behalf.
template <class Fn>
class IdeFunctionOwner : public Device {
public:
    void reset() override {}
    std::unique_ptr<Fn> fn;
};

// A one-function chip at `dev` function 0: its channels become the ports
// and its legacy ports are claimed.
template <class Fn>
bool ide_take_function(DeviceContext& ctx, unsigned dev, std::unique_ptr<Fn> fn, IdeChipBuild& out, std::string& err) {
    auto owner = std::make_unique<IdeFunctionOwner<Fn>>();
    owner->fn = std::move(fn);
    if (!ide_place(ctx, dev, 0, *owner->fn, err)) return false;
    out.add_function(*owner->fn);
    out.owner = std::move(owner);
    return true;
}

// The same for a chip whose channels stay off the legacy ports.
template <class Fn>
bool ide_take_native_function(DeviceContext& ctx, unsigned dev, std::unique_ptr<Fn> fn, IdeChipBuild& out,
                              std::string& err) {
    auto owner = std::make_unique<IdeFunctionOwner<Fn>>();
    owner->fn = std::move(fn);
    if (!ide_place(ctx, dev, 0, *owner->fn, err)) return false;
    for (unsigned c = 0; c < owner->fn->nchannels(); ++c) out.add_port(*owner->fn, c);
    out.owner = std::move(owner);
    return true;
}

}  // namespace emu
