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

#include "core/disk_spec.h"
#include "dev/ide/ata_drive.h"

namespace emu {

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
