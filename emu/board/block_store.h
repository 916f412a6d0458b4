// Host backing for emulated block devices: a raw image file, opened
// read-write, read-only or copy-on-write (writes kept in memory, the file
// untouched).  A store lives outside the board, so its contents survive a
// warm reboot; the device model that uses it resets, the disk does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dev/ata_drive.h"
#include "dev/atapi_drive.h"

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

class BlockStore {
public:
    enum class Status : uint8_t {
        Ok,          // done (or, past drop-writes-after, silently dropped)
        OutOfRange,  // some byte lies past the end of the image
        ReadOnly,    // a write to a read-only store
        IoError,     // the host failed the read or write
    };

    // Opens a regular file as the spec says; nullptr with a reason.
    static std::unique_ptr<BlockStore> open(const DiskSpec& spec, std::string& err);
    ~BlockStore();
    BlockStore(const BlockStore&) = delete;
    BlockStore& operator=(const BlockStore&) = delete;

    const DiskSpec& spec() const { return spec_; }
    uint64_t size() const { return size_; }
    bool writable() const { return spec_.mode != DiskSpec::Mode::ReadOnly; }

    // Whole transfers: nothing is moved unless every byte is in range.
    Status read(uint64_t offset, void* buf, size_t n);
    Status write(uint64_t offset, const void* buf, size_t n);
    // A new length (a tape image grows and shrinks as it is written); what
    // a copy-on-write store adds stays in memory.
    Status resize(uint64_t n);

    // Write calls so far (each one counts, dropped or not) and those dropped.
    uint64_t writes() const { return writes_; }
    uint64_t writes_dropped() const { return dropped_; }

    // Write commands a drive took for this disk (not every write call is
    // one: a cache flush writes sector by sector); with write-log=PATH each
    // is a line "N LBA SECTORS" there.
    void count_write_command(uint64_t lba, uint32_t sectors);
    uint64_t write_commands() const { return write_commands_; }

    // Whether a device model took this disk (HostBacking::take_disk).
    bool attached() const { return attached_; }
    void set_attached() { attached_ = true; }

private:
    static constexpr size_t kChunk = 512;  // copy-on-write granule
    BlockStore(const DiskSpec& spec, int fd, uint64_t size) : spec_(spec), fd_(fd), size_(size), file_size_(size) {}
    bool file_read(uint64_t offset, uint8_t* buf, size_t n);
    bool file_write(uint64_t offset, const uint8_t* buf, size_t n);

    DiskSpec spec_;
    int fd_;
    uint64_t size_;
    uint64_t file_size_;  // of the file under a copy-on-write store
    std::unordered_map<uint64_t, std::vector<uint8_t>> overlay_;  // chunk index -> contents
    uint64_t writes_ = 0;
    uint64_t dropped_ = 0;
    uint64_t write_commands_ = 0;
    std::FILE* write_log_ = nullptr;
    bool attached_ = false;
};

}  // namespace emu
