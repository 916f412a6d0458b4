// A direct-access unit (peripheral types 0, 7 and 14) on a block image:
// READ/WRITE in the 6, 10, 12 and 16-byte forms, READ CAPACITY (10) and
// (16), READ FORMAT CAPACITIES, the geometry, device-parameter and caching
// mode pages with their changeable values, SYNCHRONIZE CACHE and a write
// cache that a power cut can lose.
#pragma once

#include <map>

#include "dev/scsi/target.h"

namespace emu::scsi {

class DiskLun final : public Lun {
public:
    // A transfer is staged whole; longer ones are refused (invalid field).
    static constexpr size_t kMaxTransfer = 16u << 20;
    // Blocks past the image (blocks= larger than it) live in memory, this many at most.
    static constexpr size_t kMaxSparse = 16384;

    DiskLun(const LunConfig& cfg, Medium* medium);

    uint64_t blocks() const { return blocks_; }
    uint32_t block_size() const { return cfg_.block_size; }
    bool write_cache() const { return wce_; }
    size_t cached_blocks() const { return cache_.size(); }
    uint64_t write_commands() const { return writes_; }
    // Writes the cache out (SYNCHRONIZE CACHE does this).
    [[nodiscard]] bool flush();

protected:
    bool lookup(uint8_t op, uint8_t& need) const override;
    void run(Cmd& c) override;
    void receive(Cmd& c, const uint8_t* data, size_t n) override;
    void on_reset(bool power) override;
    bool mode_page(uint8_t page, unsigned pc, std::vector<uint8_t>& out) override;
    std::vector<uint8_t> mode_pages_all() const override;
    bool block_descriptor(uint8_t page, bool big, unsigned pc, std::vector<uint8_t>& out) override;
    uint8_t device_specific() const override;
    bool select_descriptor(Cmd& c, const uint8_t* d, size_t n) override;
    void store_page(const uint8_t* p, size_t n) override;

private:
    struct Cached {
        std::vector<uint8_t> data;
        uint64_t write = 0;  // the write command that left it
    };
    void read(Cmd& c, uint64_t lba, uint64_t count);
    void write(Cmd& c, uint64_t lba, uint64_t count);
    void capacity(Cmd& c, bool big);
    void format_capacities(Cmd& c);
    bool has_page(uint8_t page) const;
    bool read_block(uint64_t lba, uint8_t* out);
    bool write_block(uint64_t lba, const uint8_t* in);
    void power_cut(uint64_t lba, uint64_t count);

    uint64_t blocks_;
    uint64_t image_blocks_;
    bool wce_ = true, rcd_ = false;
    uint64_t writes_ = 0;
    // The write in progress: where its data goes.
    uint64_t wlba_ = 0, wcount_ = 0;
    bool wfua_ = false;
    std::map<uint64_t, Cached> cache_;
    std::map<uint64_t, std::vector<uint8_t>> sparse_;
};

}  // namespace emu::scsi
