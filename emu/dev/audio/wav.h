// WAV files at the host end of the sound card models: what a card's DMA
// engine fetched while playing, and what it is fed while capturing.
//
// A writer keeps one format per file; a card that changes format mid-run
// opens a new part (wav_part_path) so every file stays one plain stream
// that sox and friends read as it is.  Sizes in the header are patched on
// every flush, so a file read while the emulator still runs (or after it
// was killed) holds everything flushed so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace emu {

// Format tags of the fmt chunk.
enum class WavTag : uint16_t { kPcm = 1, kAlaw = 6, kMulaw = 7 };

struct WavFormat {
    WavTag tag = WavTag::kPcm;
    uint32_t rate = 8000;
    uint16_t channels = 1;
    uint16_t bits = 8;  // 8 (unsigned) or 16 (signed little-endian) for PCM; 8 for G.711

    uint32_t frame_bytes() const { return channels * ((bits + 7u) / 8u); }
    bool operator==(const WavFormat& o) const {
        return tag == o.tag && rate == o.rate && channels == o.channels && bits == o.bits;
    }
    bool operator!=(const WavFormat& o) const { return !(*this == o); }
};

// Part n of `path`: part 0 is `path` itself; later parts put ".n" before
// the extension ("out.wav" -> "out.1.wav"; "out" -> "out.1").
std::string wav_part_path(const std::string& path, unsigned part);

class WavWriter {
public:
    // Creates (truncates) `path` with an empty data chunk; nullptr with a
    // one-line reason.  A format sox cannot take (no channels, a rate of
    // zero, PCM other than 8/16 bits, G.711 not at 8 bits) is refused.
    static std::unique_ptr<WavWriter> open(const std::string& path, const WavFormat& f, std::string& err);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends sample bytes as they are (the caller converts to the file's
    // byte order).  False once a host write failed; later writes are
    // dropped.
    bool write(const void* data, size_t n);
    // Writes buffers out and patches the RIFF and data sizes.
    void flush();

    const WavFormat& format() const { return fmt_; }
    const std::string& path() const { return path_; }
    uint64_t data_bytes() const { return data_; }

private:
    WavWriter(FILE* f, std::string path, const WavFormat& fmt) : f_(f), path_(std::move(path)), fmt_(fmt) {}
    FILE* f_;
    std::string path_;
    WavFormat fmt_;
    uint64_t data_ = 0;
    bool ok_ = true;
};

class WavReader {
public:
    // Opens `path` and finds its fmt and data chunks (chunks it does not
    // know are skipped; a data chunk that claims more than the file holds
    // ends at the file's end); nullptr with a one-line reason.
    static std::unique_ptr<WavReader> open(const std::string& path, std::string& err);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    const WavFormat& format() const { return fmt_; }
    // Up to `n` sample bytes; fewer (0 at the end) when the data runs out.
    size_t read(void* buf, size_t n);
    uint64_t remaining() const { return left_; }

private:
    explicit WavReader(FILE* f) : f_(f) {}
    FILE* f_;
    WavFormat fmt_;
    uint64_t left_ = 0;
};

}  // namespace emu
