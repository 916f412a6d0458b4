// A sequential-access unit (peripheral type 1) on a tape image
// (tape_image.h): fixed and variable-block READ/WRITE(6) with incorrect
// length, file marks and blank check, WRITE FILEMARKS, SPACE, REWIND,
// LOAD/UNLOAD, ERASE, READ BLOCK LIMITS, READ POSITION, LOCATE, the mode
// header and block descriptor (density, block length, write protect), the
// data compression and device configuration pages, early warning and the
// physical end (volume overflow).
//
// The whole image is held in memory; every change is written through to
// the medium at once (the changed tail, then the new length).
#pragma once

#include "dev/scsi/tape_image.h"
#include "dev/scsi/target.h"

namespace emu::scsi {

class TapeLun final : public Lun {
public:
    static constexpr size_t kMaxTransfer = 16u << 20;
    // The image is held whole: a larger one is read this far and taken as
    // write-protected, so that nothing past what was read is cut off.
    static constexpr size_t kMaxImage = 64u << 20;
    // From the early warning (eom-at) to the physical end of the tape.
    static constexpr uint64_t kEndZone = 1u << 20;

    TapeLun(const LunConfig& cfg, Medium* medium);

    // Objects (records and file marks) before the position; the count of them.
    size_t position() const { return pos_; }
    size_t objects() const { return recs_.size(); }
    const std::vector<TapeRecord>& records() const { return recs_; }
    const std::vector<uint8_t>& image() const { return image_; }
    uint32_t block_size() const { return bs_; }
    uint8_t density() const { return density_; }
    bool compression() const { return compress_; }

protected:
    bool lookup(uint8_t op, uint8_t& need) const override;
    void run(Cmd& c) override;
    void receive(Cmd& c, const uint8_t* data, size_t n) override;
    void on_reset(bool power) override;
    void on_load(bool loaded) override;
    bool mode_page(uint8_t page, unsigned pc, std::vector<uint8_t>& out) override;
    std::vector<uint8_t> mode_pages_all() const override { return {0x0f, 0x10}; }
    bool block_descriptor(uint8_t page, bool big, unsigned pc, std::vector<uint8_t>& out) override;
    uint8_t device_specific() const override;
    bool select_descriptor(Cmd& c, const uint8_t* d, size_t n) override;
    void store_page(const uint8_t* p, size_t n) override;

private:
    void read(Cmd& c);
    void write_start(Cmd& c);
    void write_marks(Cmd& c);
    void space(Cmd& c);
    void locate(Cmd& c);
    void read_position(Cmd& c);
    void load_unload(Cmd& c);
    void erase(Cmd& c);
    // Cuts the data at the position and appends records (0-length: marks).
    [[nodiscard]] bool append(const std::vector<std::vector<uint8_t>>& recs);
    // Outside READ BLOCK LIMITS (limits 0-0 report none and bound nothing).
    bool outside_limits(uint64_t len) const {
        return cfg_.limit_max && (len < cfg_.limit_min || len > cfg_.limit_max);
    }
    bool early_warning() const { return cfg_.eom_at && image_.size() > *cfg_.eom_at; }
    // A write that would take the image past the physical end (kEndZone
    // after the early warning point) writes nothing.
    bool past_end(uint64_t bytes) const {
        return cfg_.eom_at && image_.size() + bytes > *cfg_.eom_at + kEndZone;
    }
    void residue(Cmd& c, uint8_t key, uint8_t asc, uint8_t ascq, int64_t info);

    std::vector<uint8_t> image_;
    std::vector<TapeRecord> recs_;
    size_t pos_ = 0;
    uint32_t bs_ = 0;  // 0: variable blocks
    uint8_t density_;
    bool compress_ = false;
    // The write in progress.
    bool wfixed_ = false;
    uint64_t wcount_ = 0;
};

}  // namespace emu::scsi
