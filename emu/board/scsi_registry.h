// Parallel SCSI adapter models for --scsi MODEL[,KEY=VALUE...].  Each
// --scsi is one adapter with one bus (SCSI bus 0, 1, ... in order); the
// --disk images with scsi=N are the units on bus N (target=T, lun=L, the
// unit's keys and the target's bus keys).  A model's row goes into the
// table of board/scsi_models.cpp; its create function gets the bus already
// built with its targets and places itself on the board.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/registry.h"
#include "dev/context.h"
#include "dev/device.h"
#include "dev/scsi/bus.h"

namespace emu {

class CatsBoard;

struct ScsiSpec {
    std::string model;
    unsigned index = 0;            // the bus's number, in --scsi order
    std::optional<unsigned> dev;   // PCI device (dev=N)
    scsi::BusConfig bus;           // id=N (the adapter's own ID), reset-at-ms=N
    DeviceSpec args;               // the model's own keys, named after the model
};

// A --disk image as a unit's medium.
class StoreMedium final : public scsi::Medium {
public:
    explicit StoreMedium(BlockStore& s) : s_(s) {}
    uint64_t size() const override { return s_.size(); }
    bool read(uint64_t off, void* buf, size_t n) override { return s_.read(off, buf, n) == BlockStore::Status::Ok; }
    bool write(uint64_t off, const void* buf, size_t n) override {
        return s_.write(off, buf, n) == BlockStore::Status::Ok;
    }
    bool resize(uint64_t bytes) override { return s_.resize(bytes) == BlockStore::Status::Ok; }
    bool writable() const override { return s_.writable(); }
    void write_command_taken(uint64_t lba, uint32_t blocks) override { s_.count_write_command(lba, blocks); }

private:
    BlockStore& s_;
};

// A bus with its targets and the media they read, as one owner.
struct ScsiBusBuild {
    std::unique_ptr<scsi::Bus> bus;
    std::vector<std::unique_ptr<scsi::Medium>> media;
};

struct ScsiModel {
    const char* name;
    const char* help;
    // The model's own keys, nullptr-ended.
    const char* const* keys;
    // Builds the adapter over `bus` (which it then owns) and places it on
    // the board; nullptr with a reason.
    std::unique_ptr<Device> (*create)(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild bus, std::string& err);
};

std::span<const ScsiModel> scsi_models();
const ScsiModel* find_scsi_model(const std::string& name);

// Parses one --scsi: the common keys (dev=N, id=N, reset-at-ms=N) and the
// model's own; an unknown model or key is an error that says so.  `model`
// given: its keys, whatever the table holds.
bool parse_scsi_spec(const std::string& text, unsigned index, ScsiSpec& out, std::string& err,
                     const ScsiModel* model = nullptr);
// The disks against the buses: scsi=N names a --scsi, a target is not the
// adapter's ID, no two units at one target and LUN.  False with a reason.
bool check_scsi_disks(const std::vector<ScsiSpec>& buses, const std::vector<DiskSpec>& disks, std::string& err);
// Bus `spec.index` with the units of the disks that name it (taking them
// from `host`); a unit that cuts the power (stop-after-writes) cuts
// `power`'s.  False with a reason naming the disk.
bool build_scsi_bus(Clock& clock, PowerSwitch* power, HostBacking& host, const ScsiSpec& spec, ScsiBusBuild& out,
                    std::string& err);
// Builds every --scsi adapter on the board (create_scsi with the model
// each names).
bool create_scsis(CatsBoard& board, HostBacking& host, const std::vector<ScsiSpec>& specs, std::string& err);
// Builds one adapter as `model` over its bus.  False with a reason naming
// the bus.
bool create_scsi(CatsBoard& board, const ScsiModel& model, HostBacking& host, const ScsiSpec& spec, std::string& err);
std::string scsi_options_help();

}  // namespace emu
