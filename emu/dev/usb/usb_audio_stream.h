// The audio function's isochronous data path: what the host plays goes to
// a WAV file, each frame's length checked against the sampling rate; what
// it records comes from a WAV file, one frame's worth per USB frame.  The
// sampling rate is the one the host set with the endpoint's
// sampling-frequency request (or the setting's first one).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dev/usb/usb_audio.h"

namespace emu::usb {

// A WAV file's format: the tags this device writes and reads.
constexpr uint16_t kWavPcm = 1, kWavAlaw = 6, kWavMulaw = 7;

struct WavFormat {
    uint16_t tag = kWavPcm;
    uint16_t channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    uint32_t frame_bytes() const { return uint32_t(channels) * bits / 8; }
};

// Parses a whole RIFF/WAVE file: its "fmt " and "data" chunks, every chunk
// length checked against the file (a data chunk cut short keeps what is
// there).  False with a reason.
bool wav_parse(const std::vector<uint8_t>& file, WavFormat& fmt, std::vector<uint8_t>& data, std::string& err);
// The 44-byte header of a file holding `data_bytes` of samples.
std::vector<uint8_t> wav_header(const WavFormat& fmt, uint32_t data_bytes);

// Writes samples as they come; the header's lengths follow every write, so
// the file is whole whenever the emulator stops.
class WavWriter {
public:
    ~WavWriter() { close(); }
    bool open(const std::string& path, const WavFormat& fmt, std::string& err);
    void append(const uint8_t* p, size_t n);
    void close();
    bool is_open() const { return f_ != nullptr; }
    uint64_t bytes() const { return bytes_; }

private:
    std::FILE* f_ = nullptr;
    WavFormat fmt_;
    uint64_t bytes_ = 0;
};

// One take's frame accounting on the play side.  A frame must hold a whole
// number of sample frames: rate / 1000 of them, or one more where the
// fraction comes due, and the count so far may run ahead of the rate by at
// most one sample frame and behind it by less than one.  A frame without a
// packet while the take runs is a gap.
class PlayCheck {
public:
    void start(uint32_t rate, uint32_t frame_bytes);
    // A packet of `len` bytes at virtual time `us`.
    void packet(size_t len, uint64_t us);
    uint64_t frames() const { return frames_; }
    uint64_t samples() const { return samples_; }
    uint64_t wrong_length() const { return wrong_; }
    uint64_t gaps() const { return gaps_; }

private:
    uint32_t rate_ = 0, frame_bytes_ = 0;
    uint64_t frames_ = 0, samples_ = 0, wrong_ = 0, gaps_ = 0, last_us_ = 0;
    uint64_t anchor_frames_ = 0, anchor_samples_ = 0;
};

// The record side: rate / 1000 sample frames a USB frame, the fraction
// accumulated, never more than the endpoint's maximum packet; after the
// file's end, silence (zero-length packets).
class RecordSource {
public:
    void load(std::vector<uint8_t> data) { data_ = std::move(data), pos_ = 0; }
    void start(uint32_t rate, uint32_t frame_bytes, uint32_t maxpacket);
    size_t next(uint8_t* buf, size_t room);
    uint64_t sent() const { return pos_; }

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
    uint32_t rate_ = 0, frame_bytes_ = 0, maxpacket_ = 0, residue_ = 0;
};

// Both directions of one audio function: its play takes (one WAV file
// each, a take running from the first packet after a streaming setting
// was selected until the setting or the rate changes) and its recording.
class WavAudioStream : public AudioStream {
public:
    struct Options {
        std::string out_path;  // play takes go here: the first to the name, the n-th to NAME-n.wav
        std::string in_path;   // the recording
        uint32_t in_maxpacket = 0;  // 0: the IN endpoint's own
    };
    // Loads the recording; false with a reason.  `now_us` gives virtual
    // time, by which frames without a packet count as gaps (required).
    bool configure(const Options& o, std::function<uint64_t()> now_us, std::string& err);

    // A streaming setting with an endpoint was selected (`on`) or left.
    // `signed8`: 8-bit linear PCM that is signed on the wire (a WAV file's
    // is unsigned).
    void select(bool in, bool on, const WavFormat& fmt, bool signed8, uint32_t maxpacket);
    void set_rate(bool in, uint32_t rate);
    void out_data(const uint8_t* p, size_t len);
    size_t in_data(uint8_t* buf, size_t room);

    // The device's side.
    void out_packet(AudioFunction& fn, uint8_t ep, const uint8_t* buf, size_t len) override { out_data(buf, len); }
    size_t in_packet(AudioFunction& fn, uint8_t ep, uint8_t* buf, size_t room) override { return in_data(buf, room); }
    void alt_changed(AudioFunction& fn, uint8_t iface, uint8_t alt) override;
    void rate_changed(AudioFunction& fn, uint8_t ep, uint32_t rate) override { set_rate(ep & 0x80, rate); }
    void stopped(AudioFunction& fn) override;

    uint32_t rate(bool in) const { return in ? in_rate_ : out_rate_; }
    const PlayCheck& play() const { return play_; }
    unsigned takes() const { return takes_; }
    uint64_t recorded() const { return rec_.sent(); }
    std::string stats_line() const;
    // The file the n-th take (1 = the first) goes to.
    static std::string take_path(const std::string& base, unsigned n);

private:
    Options o_;
    std::function<uint64_t()> now_us_;
    WavFormat out_fmt_, in_fmt_;
    bool out_on_ = false, in_on_ = false, out_signed8_ = false, in_signed8_ = false;
    uint32_t out_rate_ = 0, in_rate_ = 0, in_mps_ = 0;
    bool take_open_ = false;
    unsigned takes_ = 0;
    WavWriter wav_;
    PlayCheck play_;
    RecordSource rec_;
    std::string err_;
    uint64_t total_frames_ = 0, total_wrong_ = 0, total_gaps_ = 0;
    void open_take();
    void close_take();
};

}  // namespace emu::usb
