// Device models that can be added to the board from the command line
// (--device NAME,key=value...), and the host resources they may be given
// (--disk images).  A model's create function builds it on the board's
// DeviceContext: it places itself on PCI or claims its ISA resources,
// wires its interrupt and takes the host backing it names.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/block_store.h"
#include "core/device_spec.h"
#include "dev/context.h"
#include "dev/device.h"
#include "dev/net/net_backend.h"

namespace emu {

class CatsBoard;

// What the host lends the board's devices; owned outside the board so it
// lives through warm reboots.
struct HostBacking {
    std::vector<std::unique_ptr<BlockStore>> disks;  // --disk, in order
    // --nic, in order: NIC k's port, its backend open (board/nic/nic_registry.h).
    std::vector<std::unique_ptr<NetPort>> nics;
    std::vector<bool> nics_taken;

    // Disk `index` for one device; nullptr with a reason when there is no
    // such disk or another device has it.
    BlockStore* take_disk(uint64_t index, std::string& err);
    // NIC `index`'s port for its model; nullptr with a reason when there is
    // no such NIC or a model has it.
    NetPort* take_nic(uint64_t index, std::string& err);
};

struct DeviceModel {
    const char* name;
    const char* help;  // one line: what it is and its keys
    // Builds the model, placed and wired on the board; nullptr with a reason.
    std::unique_ptr<Device> (*create)(DeviceContext& ctx, const DeviceSpec& spec, HostBacking& host,
                                      std::string& err);
};

// The board's IDE controller, --ide CHIP[,key=value...] (a chip of
// core/ide_chips.h, m5229 the default, or none), with the disks no other
// device took on its channels.  False with a reason.
bool create_ide(CatsBoard& board, const DeviceSpec& spec, HostBacking& host, std::string& err);
// The --help lines for --ide.
// Appends each line of a model's help text, indented to the help's text column.
void append_help_lines(std::string& out, const std::string& text);
const char* ide_options_help();
// The --help lines for the board's own --device models.
std::string board_device_options_help();
// The IDENTIFY block disk `index` of `host` answers with as a drive of its
// spec, 256 words as hex, 8 a line; false with a reason.
bool ide_identify_text(const DiskSpec& spec, uint64_t capacity, std::string& out, std::string& err);

class DeviceRegistry {
public:
    // The models sorvik-emu offers.
    static DeviceRegistry builtin();

    // False when the name is taken.
    bool add(const DeviceModel& model);
    const DeviceModel* find(const std::string& name) const;
    const std::vector<DeviceModel>& models() const { return models_; }

    // Creates the model `spec` names and hands it to the board.  False with
    // a reason (unknown name, or the model's own).
    bool create(CatsBoard& board, const DeviceSpec& spec, HostBacking& host, std::string& err) const;

private:
    std::vector<DeviceModel> models_;
};

}  // namespace emu
