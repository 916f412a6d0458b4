/*
 * Reads and writes WAV files as a stream of sample bytes behind a header. On the writing side,
 * open() lays down a header with a zero data size, write() appends and counts bytes, and flush()
 * goes back to rewrite the header from that count, then returns to the append position. On the
 * reading side, open() walks the chunks until it reaches the data and leaves the file positioned
 * there, and read() hands out bytes against the count in left_.
 */
#include "dev/audio/wav.h"

#include <cstring>
#include <vector>

namespace emu {

namespace {

constexpr uint32_t kHeaderBytes = 44;
// A data chunk never exceeds what a 32-bit RIFF size can describe.
constexpr uint64_t kMaxData = 0xffffffffull - (kHeaderBytes - 8);

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The high half is widened to 32 bits before the shift; as a promoted int, a half of 0x8000 or
// more would overflow.
uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }

bool format_ok(const WavFormat& f, std::string& err) {
    if (f.channels == 0 || f.rate == 0) {
        err = "a WAV stream needs a rate and at least one channel";
        return false;
    }
    if (f.tag == WavTag::kPcm ? (f.bits != 8 && f.bits != 16) : f.bits != 8) {
        err = "unsupported sample width " + std::to_string(f.bits);
        return false;
    }
    return true;
}

}  // namespace

std::string wav_part_path(const std::string& path, unsigned part) {
    if (part == 0) return path;
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const std::string n = "." + std::to_string(part);
    // A dot counts as an extension only inside the last name and not as its first character:
    // "a.b/out" becomes "a.b/out.1" and ".wav" becomes ".wav.1". With no slash, slash + 1 wraps
    // from npos to 0, so the last test covers a bare dotfile too.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + n;
    return path.substr(0, dot) + n + path.substr(dot);
}

std::unique_ptr<WavWriter> WavWriter::open(const std::string& path, const WavFormat& f, std::string& err) {
    if (!format_ok(f, err)) return nullptr;
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) {
        err = "cannot create " + path;
        return nullptr;
    }
    std::unique_ptr<WavWriter> w(new WavWriter(fp, path, f));
    w->flush();
    if (!w->ok_) {
        err = "cannot write " + path;
        return nullptr;
    }
    return w;
}

WavWriter::~WavWriter() {
    flush();
    std::fclose(f_);
}

bool WavWriter::write(const void* data, size_t n) {
    if (!ok_) return false;
    // data_ stays within kMaxData, so the subtraction cannot wrap. Bytes beyond the limit are
    // dropped while the result still follows ok_, which keeps 36 + data_ inside the 32-bit RIFF
    // size.
    if (n > kMaxData - data_) n = static_cast<size_t>(kMaxData - data_);
    if (n != 0 && std::fwrite(data, 1, n, f_) != n) ok_ = false;
    data_ += n;
    return ok_;
}

void WavWriter::flush() {
    uint8_t h[kHeaderBytes];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, static_cast<uint32_t>(kHeaderBytes - 8 + data_));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, static_cast<uint16_t>(fmt_.tag));
    put16(h + 22, fmt_.channels);
    put32(h + 24, fmt_.rate);
    put32(h + 28, fmt_.rate * fmt_.frame_bytes());
    put16(h + 32, static_cast<uint16_t>(fmt_.frame_bytes()));
    put16(h + 34, fmt_.bits);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, static_cast<uint32_t>(data_));
    // The append position has to be taken before the seek to the header. On the flush from open()
    // it is 0, and writing the 44 header bytes then leaves the file where the samples begin, so no
    // seek back is needed.
    const long end = std::ftell(f_);
    if (std::fseek(f_, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, f_) != sizeof h) ok_ = false;
    if (end > static_cast<long>(kHeaderBytes)) std::fseek(f_, end, SEEK_SET);
    if (data_ & 1) {
        // RIFF chunks are word-aligned: the pad byte goes after the data
        // but stays out of its size; it is rewritten by the next append.
        const long at = std::ftell(f_);
        std::fputc(0, f_);
        std::fseek(f_, at, SEEK_SET);
    }
    std::fflush(f_);
}

std::unique_ptr<WavReader> WavReader::open(const std::string& path, std::string& err) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) {
        err = "cannot read " + path;
        return nullptr;
    }
    std::unique_ptr<WavReader> r(new WavReader(fp));
    std::fseek(fp, 0, SEEK_END);
    const long size = std::ftell(fp);
    std::fseek(fp, 0, SEEK_SET);
    uint8_t h[12];
    if (size < 12 || std::fread(h, 1, 12, fp) != 12 || std::memcmp(h, "RIFF", 4) != 0 ||
        std::memcmp(h + 8, "WAVE", 4) != 0) {
        err = path + ": not a RIFF WAVE file";
        return nullptr;
    }
    bool have_fmt = false;
    long pos = 12;
    while (pos + 8 <= size) {
        uint8_t c[8];
        std::fseek(fp, pos, SEEK_SET);
        if (std::fread(c, 1, 8, fp) != 8) break;
        const uint32_t len = get32(c + 4);
        const long body = pos + 8;
        if (std::memcmp(c, "fmt ", 4) == 0) {
            uint8_t f[16];
            if (len < 16 || body + 16 > size || std::fread(f, 1, 16, fp) != 16) {
                err = path + ": short fmt chunk";
                return nullptr;
            }
            const uint16_t tag = get16(f);
            if (tag != 1 && tag != 6 && tag != 7) {
                err = path + ": format tag " + std::to_string(tag) + " is not PCM, A-law or mu-law";
                return nullptr;
            }
            r->fmt_.tag = static_cast<WavTag>(tag);
            r->fmt_.channels = get16(f + 2);
            r->fmt_.rate = get32(f + 4);
            r->fmt_.bits = get16(f + 14);
            if (!format_ok(r->fmt_, err)) {
                err = path + ": " + err;
                return nullptr;
            }
            have_fmt = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            if (!have_fmt) {
                err = path + ": data before fmt";
                return nullptr;
            }
            // The loop condition guarantees body <= size, so this cannot go negative. A chunk
            // claiming 5000 bytes with 3000 left is read as 3000.
            const uint64_t avail = static_cast<uint64_t>(size - body);
            r->left_ = len < avail ? len : avail;
            std::fseek(fp, body, SEEK_SET);
            return r;
        }
        // Steps over the body and its pad byte: a 16-byte chunk at 12 has its body at 20 and leads
        // to 36, a 5-byte chunk at 36 leads to 50.
        pos = body + static_cast<long>(len) + (len & 1);
        if (pos < body) break;  // a size that wraps ends the walk
    }
    err = path + (have_fmt ? ": no data chunk" : ": no fmt chunk");
    return nullptr;
}

WavReader::~WavReader() { std::fclose(f_); }

size_t WavReader::read(void* buf, size_t n) {
    if (n > left_) n = static_cast<size_t>(left_);
    const size_t got = n ? std::fread(buf, 1, n, f_) : 0;
    // A short read means the file ended early, so the rest is written off and remaining() agrees
    // with what later reads return.
    left_ = got < n ? 0 : left_ - got;
    return got;
}

}  // namespace emu
