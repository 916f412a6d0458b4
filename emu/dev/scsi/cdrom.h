// A CD-ROM unit (peripheral type 5) on an ISO 9660 image: 2048-byte data
// blocks (2352-byte raw sectors after a MODE SELECT that asks for them),
// a table of contents of one data track per session and audio tracks after
// the last one, PLAY AUDIO and the sub-channel position in virtual time,
// the audio control and capabilities pages, and the MMC description of the
// disc: GET CONFIGURATION for the profile given, disc and track
// information, DVD structures.  Recording commands of recordable profiles
// are taken (and logged) without changing the image.
#pragma once

#include "dev/scsi/target.h"

namespace emu::scsi {

class CdLun final : public Lun {
public:
    static constexpr unsigned kBlock = 2048, kRawBlock = 2352;
    // A read is staged whole: longer ones are refused (invalid field), so a
    // guest cannot make the model hold the whole medium at once.
    static constexpr uint32_t kMaxReadBlocks = 8192;
    static constexpr uint32_t kAudioTrackBlocks = 4500;  // one minute each
    static constexpr unsigned kFramesPerSecond = 75;

    struct Track {
        uint8_t number = 1, session = 1;
        uint32_t start = 0, length = 0;
        bool audio = false;
        uint8_t control() const { return audio ? 0x0 : 0x4; }
    };
    enum class Audio : uint8_t { None = 0x15, Playing = 0x11, Paused = 0x12, Completed = 0x13 };

    CdLun(const LunConfig& cfg, Medium* medium);

    const std::vector<Track>& tracks() const { return tracks_; }
    uint32_t leadout() const { return leadout_; }
    uint32_t block_size() const { return bs_; }
    // Where a play is now (and its state), as READ SUB-CHANNEL reports it.
    uint32_t play_position(uint64_t now_ns);
    Audio audio_status() const { return audio_; }
    static bool recordable(uint16_t profile);
    static bool dvd(uint16_t profile);

protected:
    bool lookup(uint8_t op, uint8_t& need) const override;
    void run(Cmd& c) override;
    void receive(Cmd&, const uint8_t*, size_t) override {}  // recording data is taken and dropped
    void on_reset(bool power) override;
    void on_load(bool loaded) override;
    bool mode_page(uint8_t page, unsigned pc, std::vector<uint8_t>& out) override;
    std::vector<uint8_t> mode_pages_all() const override;
    bool block_descriptor(uint8_t page, bool big, unsigned pc, std::vector<uint8_t>& out) override;
    uint8_t medium_type() const override { return loaded_ ? 0x01 : 0x70; }  // 120 mm data disc, or none
    uint8_t device_specific() const override { return 0; }
    bool select_descriptor(Cmd& c, const uint8_t* d, size_t n) override;
    void store_page(const uint8_t* p, size_t n) override;

private:
    void read(Cmd& c, uint64_t lba, uint64_t count);
    void read_toc(Cmd& c);
    void sub_channel(Cmd& c);
    void play(Cmd& c, uint64_t start, uint64_t end);
    void pause_resume(Cmd& c);
    void get_configuration(Cmd& c);
    void disc_information(Cmd& c);
    void track_information(Cmd& c);
    void dvd_structure(Cmd& c);
    void report_key(Cmd& c);
    const Track* track_at(uint32_t lba) const;
    uint32_t session_end(uint8_t session) const;
    uint8_t sessions() const { return tracks_.empty() ? 0 : tracks_.back().session; }

    std::vector<Track> tracks_;
    uint32_t data_blocks_ = 0;
    uint32_t leadout_ = 0;
    uint32_t bs_ = kBlock;
    uint8_t audio_page_[16] = {};
    uint8_t write_page_[52] = {};
    // Play state.
    Audio audio_ = Audio::None;
    uint32_t play_start_ = 0, play_end_ = 0, play_pos_ = 0;
    uint64_t play_t0_ = 0;
};

}  // namespace emu::scsi
