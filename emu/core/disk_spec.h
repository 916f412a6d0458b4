// What --disk says of one image: where it comes from, how it is written
// and the drive (ATA, packet or SCSI unit) that presents it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dev/ide/ata_drive.h"
#include "dev/ide/atapi_drive.h"

namespace emu {

// --disk FILE[,ro|,cow][,drop-writes-after=N][,write-log=PATH][,channel=N,drive=M]
//        [,type=ata|cd|tape|disk|unknown][,drive options]
struct DiskSpec {
    enum class Mode : uint8_t { ReadWrite, ReadOnly, CopyOnWrite };
    std::string path;
    Mode mode = Mode::ReadWrite;
    // Writes after the N-th are acknowledged but never reach the image, as
    // if the power failed just then (for crash-consistency tests).
    std::optional<uint64_t> drop_writes_after;
    // Where the drive's write commands are listed (empty: nowhere).
    std::string write_log;
    // Where the disk sits on the IDE controller (default: the k-th disk on
    // channel k / 2, drive k % 2) and the ATA drive it is.
    std::optional<unsigned> channel, drive;
    AtaDriveConfig ata;
    // A packet device instead of an ATA disk; its modes, identity, reset
    // time, cache and command log come from `ata`.  A CD-ROM and a device
    // of unknown type never write their image; a tape and a disk write it
    // unless ro (or cow) says otherwise.
    enum class Type : uint8_t { Ata, Cd, Tape, Disk, Unknown };
    Type type = Type::Ata;
    AtapiDriveConfig atapi;
    // A unit on a SCSI bus instead (--scsi N): target and LUN, and the
    // target's bus keys as given (dev/scsi/bus.h), applied when the bus is
    // built.
    std::optional<unsigned> scsi, target, lun;
    std::vector<std::pair<std::string, std::string>> bus_keys;
    // The packet device's configuration, with what it shares with `ata`.
    AtapiDriveConfig atapi_config() const;
    AtapiDriveConfig::Kind atapi_kind() const;
};

// False with a one-line reason.  Options may come in any order; ro and cow
// exclude each other.
bool parse_disk_spec(const std::string& text, DiskSpec& out, std::string& err);

}  // namespace emu
