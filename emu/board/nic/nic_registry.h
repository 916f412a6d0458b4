// Network card models for --nic MODEL[,KEY=VALUE...].  A model's row goes
// into the table of board/nic/nic_models.cpp; its create function builds it on
// the board's DeviceContext and attaches it to the NIC's port, which
// carries the common keys (NicSpec: dev=, net=, mac=, phy=, partner=, ...),
// the backend and the medium.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board/registry.h"
#include "dev/context.h"
#include "dev/device.h"
#include "dev/net/net_backend.h"

namespace emu {

class CatsBoard;

struct NicModel {
    const char* name;
    const char* help;  // one or more lines ('\n'): what it is and its own keys
    // The model's own keys, nullptr-ended; "NAME@" stands for keys NAME@N
    // (a number after the @), "NAME" for NAME and NAME=VALUE.
    const char* const* keys;
    // Builds the model, placed and wired on the board, and attaches it to
    // `port` (NetPort::attach).  `args` holds the model's own keys (its name
    // is the model's), in the order given.  nullptr with a reason.
    std::unique_ptr<Device> (*create)(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err);
};

// The NIC models sorvik-emu offers.
std::span<const NicModel> nic_models();
const NicModel* find_nic_model(const std::string& name);
// The first of `spec`'s model keys that `model` does not take, or nullptr.
const std::string* nic_unknown_key(const NicModel& model, const NicSpec& spec);
// `spec`'s model keys as a DeviceSpec named after the model.
DeviceSpec nic_model_args(const NicSpec& spec);
// A PCI card's rev= (a byte; `revision` holds the default) and subsys=
// (ID << 16 | vendor, default 0): false with a reason.
bool nic_pci_ids_args(const DeviceSpec& args, uint8_t& revision, uint32_t& subsys, std::string& err);
// The N of a fault key NAME@N (1 or more): false with a reason.
bool nic_fault_frame(const std::string& key, uint64_t& n, std::string& err);
// Puts `fn` at the port's PCI device (8 unless dev= says otherwise),
// function 0, and attaches `rx` to the port: false with a reason when the
// slot is taken.
bool nic_plug_pci(DeviceContext& ctx, NetPort& port, PciFunction& fn, NetReceiver& rx, std::string& err);

// Opens the backend (and vcd=) of each --nic into host.nics; false with a
// reason naming the NIC.
bool open_nics(HostBacking& host, const std::vector<NicSpec>& specs, std::string& err);
// Builds every NIC of host.nics on the board.  False with a reason naming
// the NIC.
bool create_nics(CatsBoard& board, HostBacking& host, std::string& err);
// Builds NIC `index` of host.nics as `model` (create_nics does it for each
// with the model its spec names).  False with a reason naming the NIC.
bool create_nic(CatsBoard& board, const NicModel& model, HostBacking& host, size_t index, std::string& err);
// The --help lines for --nic.
std::string nic_options_help();

}  // namespace emu
