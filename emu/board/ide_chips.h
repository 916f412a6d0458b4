// IDE controller models the board can carry in place of its own (--ide
// CHIP[,key=value...]).  A chip's create function builds its PCI
// functions at device `dev` and says where the --disk images go: port n is
// what a disk's channel=n names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/block_store.h"
#include "board/registry.h"
#include "dev/context.h"
#include "dev/device.h"
#include "dev/ide_channel.h"

namespace emu {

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

}  // namespace emu
