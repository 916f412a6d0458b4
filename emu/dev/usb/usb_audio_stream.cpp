/*
 * Writes the audio a host plays to WAV files, checking packet lengths and timing on the way, and
 * feeds the recording endpoint from a WAV file. Selecting an alternate setting fixes the format,
 * but a take, one output file with its own counters, opens only at the first OUT packet. A new
 * setting, a changed rate or a stop closes the take and adds its counters to the totals.
 * configure() has to succeed before packets flow, because it supplies the clock that each OUT
 * packet is timed with.
 */
#include "dev/usb/usb_audio_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace emu::usb {

namespace {

// The cast on the last byte matters: shifted as an int, a value of 0x80 or more would reach the
// sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> 8 * i));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

constexpr uint64_t kFrameUs = 1000;

}  // namespace

bool wav_parse(const std::vector<uint8_t>& file, WavFormat& fmt, std::vector<uint8_t>& data, std::string& err) {
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        err = "not a RIFF/WAVE file";
        return false;
    }
    bool have_fmt = false;
    size_t at = 12;
    while (file.size() - at >= 8) {
        const uint8_t* c = file.data() + at;
        const uint32_t len = le32(c + 4);
        const size_t body = at + 8, room = file.size() - body;
        if (std::memcmp(c, "fmt ", 4) == 0) {
            // The fields read below take 16 bytes, which must really be in the file.
            if (len < 16 || len > room) {
                err = "bad fmt chunk";
                return false;
            }
            fmt.tag = le16(c + 8);
            fmt.channels = le16(c + 10);
            fmt.rate = le32(c + 12);
            fmt.bits = le16(c + 22);
            // In this form the real tag is in the first two bytes of the subformat, at offset 24
            // of the chunk's body, hence the 26 bytes.
            if (fmt.tag == 0xfffe && len >= 26) fmt.tag = le16(c + 32);  // the extensible form's subformat
            // Samples must fill whole bytes, and a frame must not be empty, since later code
            // counts in frames of frame_bytes().
            if (fmt.channels == 0 || fmt.bits == 0 || fmt.bits % 8) {
                err = "unsupported sample layout";
                return false;
            }
            have_fmt = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            if (!have_fmt) {
                err = "data before fmt";
                return false;
            }
            // A data length beyond the end of the file is cut to what is there: 1000 announced
            // with 600 left gives 600.
            const size_t n = std::min<size_t>(len, room);
            data.assign(file.begin() + static_cast<long>(body), file.begin() + static_cast<long>(body + n));
            return true;
        }
        if (len > room) break;
        at = body + len + (len & 1);
    }
    err = "no data chunk";
    return false;
}

std::vector<uint8_t> wav_header(const WavFormat& f, uint32_t data_bytes) {
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    // The RIFF length leaves out its own first 8 bytes: 44 bytes of header less 8 is 36, plus the
    // samples.
    put32(h, 36 + data_bytes);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(h, 16);
    put16(h, f.tag);
    put16(h, f.channels);
    put32(h, f.rate);
    put32(h, f.rate * f.frame_bytes());
    put16(h, static_cast<uint16_t>(f.frame_bytes()));
    put16(h, f.bits);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put32(h, data_bytes);
    return h;
}

bool WavWriter::open(const std::string& path, const WavFormat& fmt, std::string& err) {
    close();
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    fmt_ = fmt;
    bytes_ = 0;
    // A header with length 0 makes the file a valid, empty WAV until append() writes the real
    // length.
    const auto h = wav_header(fmt_, 0);
    std::fwrite(h.data(), 1, h.size(), f_);
    std::fflush(f_);
    return true;
}

void WavWriter::append(const uint8_t* p, size_t n) {
    if (!f_ || n == 0) return;
    // The last append left the position behind the rewritten header, so writing without this seek
    // would overwrite the first samples.
    std::fseek(f_, 0, SEEK_END);
    std::fwrite(p, 1, n, f_);
    bytes_ += n;
    // A RIFF length is 32 bits: a longer take keeps its first 4 GiB's header.
    const auto h = wav_header(fmt_, static_cast<uint32_t>(std::min<uint64_t>(bytes_, 0xffffffffu - 36)));
    // Rewriting and flushing the header after each append keeps its length in step with the
    // samples, so close() has nothing left to fix.
    std::fseek(f_, 0, SEEK_SET);
    std::fwrite(h.data(), 1, h.size(), f_);
    std::fflush(f_);
}

void WavWriter::close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
}

void PlayCheck::start(uint32_t rate, uint32_t frame_bytes) {
    *this = PlayCheck();
    rate_ = rate;
    // packet() divides by this, so 0 becomes 1.
    frame_bytes_ = frame_bytes ? frame_bytes : 1;
}

void PlayCheck::packet(size_t len, uint64_t us) {
    if (frames_ > 0 && us > last_us_) {
        // Rounds the pause to whole frames, which forgives jitter under half a frame: 2100 us
        // gives 2600 / 1000 = 2 slots, one of them a gap.
        const uint64_t slots = (us - last_us_ + kFrameUs / 2) / kFrameUs;
        if (slots > 1) gaps_ += slots - 1;
    }
    last_us_ = us;
    const uint64_t n = len / frame_bytes_, base = rate_ / 1000;
    // At 48000 a packet must hold exactly 48 sample frames; at 44100 either 44 or 45 will do.
    bool ok = len % frame_bytes_ == 0 && (n == base || (rate_ % 1000 && n == base + 1));
    ++frames_;
    samples_ += n;
    // Measured from the last wrong frame, so that one bad frame counts once.
    const uint64_t k = frames_ - anchor_frames_, s = samples_ - anchor_samples_;
    const uint64_t ideal = k * rate_;  // in thousandths of a sample frame
    // The running sum must also stay within about one sample frame of the ideal. At 44100 ten
    // packets of 44 are each of a legal length, but they reach 440 where 441 are due, so the tenth
    // counts as wrong.
    if (s * 1000 > ideal + 1000 || s * 1000 + 1000 <= ideal) ok = false;
    if (!ok) {
        ++wrong_;
        anchor_frames_ = frames_;
        anchor_samples_ = samples_;
    }
}

void RecordSource::start(uint32_t rate, uint32_t frame_bytes, uint32_t maxpacket) {
    rate_ = rate;
    frame_bytes_ = frame_bytes ? frame_bytes : 1;
    maxpacket_ = maxpacket;
    // The read position is left alone, so a restart or a rate change goes on in the recording
    // where it stood.
    residue_ = 0;
}

size_t RecordSource::next(uint8_t* buf, size_t room) {
    uint32_t n = rate_ / 1000;
    // The residue collects the thousandths that a frame's whole samples leave over. At 44100 it
    // grows by 100 per frame, so nine packets carry 44 sample frames and the tenth 45, 441 in all.
    residue_ += rate_ % 1000;
    if (residue_ >= 1000) residue_ -= 1000, ++n;
    size_t len = size_t(n) * frame_bytes_;
    // A maxpacket_ of 0 sets no limit besides room.
    size_t cap = std::min<size_t>(room, maxpacket_ ? maxpacket_ : room);
    // Cuts to whole sample frames so that channels cannot shift: 1023 bytes with 4-byte frames
    // become 1020.
    cap -= cap % frame_bytes_;
    // At the end of the recording the packets get shorter and then stay empty; it does not start
    // over.
    len = std::min({len, cap, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, len);
    pos_ += len;
    return len;
}

bool WavAudioStream::configure(const Options& o, std::function<uint64_t()> now_us, std::string& err) {
    o_ = o;
    if (!now_us) {
        err = "the audio stream needs virtual time";
        return false;
    }
    now_us_ = std::move(now_us);
    if (o_.in_path.empty()) return true;
    std::ifstream f(o_.in_path, std::ios::binary);
    if (!f) {
        err = o_.in_path + ": cannot open";
        return false;
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> data;
    if (!wav_parse(file, in_fmt_, data, err)) {
        err = o_.in_path + ": " + err;
        return false;
    }
    rec_.load(std::move(data));
    return true;
}

std::string WavAudioStream::take_path(const std::string& base, unsigned n) {
    if (n <= 1) return base;
    const size_t dot = base.size() >= 4 && base.compare(base.size() - 4, 4, ".wav") == 0 ? base.size() - 4 : base.size();
    return base.substr(0, dot) + "-" + std::to_string(n) + base.substr(dot);
}

void WavAudioStream::select(bool in, bool on, const WavFormat& fmt, bool signed8, uint32_t maxpacket) {
    if (in) {
        in_on_ = on;
        if (!on) return;
        in_fmt_ = fmt;
        in_signed8_ = signed8 && fmt.bits == 8;
        in_rate_ = fmt.rate;
        in_mps_ = o_.in_maxpacket ? o_.in_maxpacket : maxpacket;
        rec_.start(in_rate_, in_fmt_.frame_bytes(), in_mps_);
        return;
    }
    // The open file's header carries the old format, so the take must end before that changes. The
    // next one opens with the first packet, and a setting without data leaves no file.
    close_take();
    out_on_ = on;
    if (!on) return;
    out_fmt_ = fmt;
    out_signed8_ = signed8 && fmt.bits == 8;
    out_rate_ = fmt.rate;
}

void WavAudioStream::set_rate(bool in, uint32_t rate) {
    // A rate of 0 is ignored, so the one in use stays.
    if (rate == 0) return;
    if (in) {
        in_rate_ = rate;
        if (in_on_) rec_.start(in_rate_, in_fmt_.frame_bytes(), in_mps_);
        return;
    }
    // Setting the same rate again does not split the take.
    if (rate != out_rate_) close_take();
    out_rate_ = rate;
}

void WavAudioStream::alt_changed(AudioFunction& fn, uint8_t iface, uint8_t alt) {
    // Interface 1 plays, 2 records; setting n > 0 carries format n - 1.
    const bool in = iface == 2;
    if (iface != 1 && iface != 2) return;
    const auto& formats = fn.options().formats;
    // A descriptor file may offer more settings than there are formats; those count as stopped.
    if (alt == 0 || alt > formats.size()) {
        select(in, false, {}, false, 0);
        return;
    }
    const AudioFormat& a = formats[alt - 1];
    WavFormat f;
    f.tag = a.tag == kAudioAlaw ? kWavAlaw : a.tag == kAudioMulaw ? kWavMulaw : kWavPcm;
    f.channels = a.channels;
    // Rounds up to whole bytes, as the USB subframe does: 20 bits become 24.
    f.bits = static_cast<uint16_t>((a.bits + 7) / 8 * 8);
    const uint8_t ep = in ? 0x82 : 0x01;
    // A rate the host has set on the endpoint wins; otherwise the format's first one applies.
    f.rate = fn.rate(ep) ? fn.rate(ep) : a.rates.empty() ? 0 : a.rates[0];
    uint32_t mps = 0;
    const auto& c = fn.Device::descriptors().configs[0];
    for (size_t p = 0; p + 6 <= c.size() && c[p] >= 2 && p + c[p] <= c.size(); p += c[p])
        if (c[p + 1] == kDescEndpoint && c[p] >= 7 && c[p + 2] == ep) mps = c[p + 4] | c[p + 5] << 8;
    // Only plain PCM is flagged as signed: 8-bit samples are signed there but unsigned in WAV. The
    // separate PCM8 format is unsigned already.
    select(in, true, f, a.tag == kAudioPcm, mps);
}

void WavAudioStream::stopped(AudioFunction&) {
    close_take();
    out_on_ = in_on_ = false;
}

void WavAudioStream::open_take() {
    WavFormat f = out_fmt_;
    // set_rate() may have changed the rate since select() stored the format.
    f.rate = out_rate_;
    ++takes_;
    play_.start(out_rate_, f.frame_bytes());
    take_open_ = true;
    // A failed open is only reported: the take still counts and its packets are checked, while
    // append() drops the bytes.
    if (!o_.out_path.empty() && !wav_.open(take_path(o_.out_path, takes_), f, err_))
        std::fprintf(stderr, "audio: %s\n", err_.c_str());
}

void WavAudioStream::close_take() {
    // The flag makes a second call harmless; without it the same counters would be added to the
    // totals twice.
    if (!take_open_) return;
    total_frames_ += play_.frames();
    total_wrong_ += play_.wrong_length();
    total_gaps_ += play_.gaps();
    wav_.close();
    take_open_ = false;
}

void WavAudioStream::out_data(const uint8_t* p, size_t len) {
    if (!out_on_) return;
    // This must come before the packet is counted, because opening a take resets the counters.
    if (!take_open_) open_take();
    play_.packet(len, now_us_());
    if (!out_signed8_) {
        wav_.append(p, len);
        return;
    }
    std::vector<uint8_t> u(p, p + len);
    // Flipping the top bit turns signed into unsigned samples: silence 0x00 becomes 0x80. It works
    // on a copy because the caller's buffer is const.
    for (auto& b : u) b ^= 0x80;
    wav_.append(u.data(), u.size());
}

size_t WavAudioStream::in_data(uint8_t* buf, size_t room) {
    if (!in_on_) return 0;
    const size_t n = rec_.next(buf, room);
    if (in_signed8_)
        for (size_t i = 0; i < n; ++i) buf[i] ^= 0x80;
    return n;
}

std::string WavAudioStream::stats_line() const {
    uint64_t frames = total_frames_, wrong = total_wrong_, gaps = total_gaps_;
    // A take still running is added in without being closed, so the line can be asked for at any
    // time.
    if (take_open_) frames += play_.frames(), wrong += play_.wrong_length(), gaps += play_.gaps();
    return "audio: " + std::to_string(takes_) + " takes, " + std::to_string(frames) + " frames played, " +
           std::to_string(wrong) + " wrong-length, " + std::to_string(gaps) + " gaps, " + std::to_string(rec_.sent()) +
           " bytes recorded";
}

}  // namespace emu::usb
