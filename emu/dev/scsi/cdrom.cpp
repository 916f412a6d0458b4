/*
 * Answers the SCSI commands of a CD or DVD unit from a flat image of 2048-byte blocks. The
 * constructor turns the image size and the configuration into an ordered track list and a lead-out
 * address, which the read, table of contents, play and information handlers all consult. A command
 * passes through lookup, which tells whether the unit knows it, and then run, which decodes the
 * CDB and hands it to a handler that stages data, reports an error or just returns. Audio play
 * makes no sound and needs no timer: its position is worked out from the command's time stamp when
 * a command asks. The block size and the mode pages are the state that MODE SELECT changes and
 * that later reads and mode queries reflect.
 */
#include "dev/scsi/cdrom.h"

#include <algorithm>
#include <cstring>

namespace emu::scsi {

namespace {

enum : uint8_t {
    kFormatUnit = 0x04,
    kRead6 = 0x08,
    kReadCapacity = 0x25,
    kRead10 = 0x28,
    kWrite10 = 0x2a,
    kSyncCache = 0x35,
    kReadSubChannel = 0x42,
    kReadToc = 0x43,
    kPlayAudio10 = 0x45,
    kGetConfiguration = 0x46,
    kPlayAudioMsf = 0x47,
    kPauseResume = 0x4b,
    kStopPlay = 0x4e,
    kReadDiscInfo = 0x51,
    kReadTrackInfo = 0x52,
    kReserveTrack = 0x53,
    kSendOpc = 0x54,
    kRepairTrack = 0x58,
    kCloseTrack = 0x5b,
    kSendCueSheet = 0x5d,
    kBlank = 0xa1,
    kReportKey = 0xa4,
    kPlayAudio12 = 0xa5,
    kRead12 = 0xa8,
    kReadDvdStructure = 0xad,
    kSetCdSpeed = 0xbb,
};

struct Op {
    uint8_t op, need;
    bool recording;  // only recordable profiles take it
    bool discinfo;   // gone with no-discinfo
};
// A command needs both a row here and a case in run: without the row lookup returns false, and
// without the case it falls to the default and does nothing.
constexpr Op kOps[] = {
    {kRead6, 1, false, false},          {kReadCapacity, 1, false, false},    {kRead10, 1, false, false},
    {kRead12, 1, false, false},         {kSyncCache, 0, false, false},       {kReadSubChannel, 1, false, false},
    {kReadToc, 1, false, false},        {kPlayAudio10, 1, false, false},     {kPlayAudio12, 1, false, false},
    {kPlayAudioMsf, 1, false, false},   {kPauseResume, 1, false, false},     {kStopPlay, 1, false, false},
    {kGetConfiguration, 0, false, false}, {kReadDiscInfo, 1, false, true},   {kReadTrackInfo, 1, false, true},
    {kReadDvdStructure, 1, false, false}, {kReportKey, 0, false, false},     {kSetCdSpeed, 0, false, false},
    {kWrite10, 1, true, false},         {kFormatUnit, 1, true, false},       {kReserveTrack, 1, true, false},
    {kSendOpc, 1, true, false},         {kRepairTrack, 1, true, false},      {kCloseTrack, 1, true, false},
    {kSendCueSheet, 1, true, false},    {kBlank, 1, true, false},
};

// Absolute MSF of a logical block (the first 2 s are the pre-gap).
void put_msf(uint8_t* p, uint32_t lba) {
    // Block 0 becomes frame 150, which is 00:02:00, and block 10000 becomes frame 10150, which is
    // 02:15:25.
    const uint32_t f = lba + 150;
    p[0] = static_cast<uint8_t>(f / (60 * 75));
    p[1] = static_cast<uint8_t>(f / 75 % 60);
    p[2] = static_cast<uint8_t>(f % 75);
}

// Both forms fill exactly four bytes, so a caller can lay out its entry before choosing one. The
// MSF form has a zero byte in front of its three values.
void put_addr(uint8_t* p, uint32_t lba, bool msf) {
    if (msf) {
        p[0] = 0;
        put_msf(p + 1, lba);
    } else {
        put_be(p, lba, 4);
    }
}

// Holds for 0 to 99, as each digit gets one nibble: 42 becomes 0x42.
uint8_t bcd(unsigned v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

}  // namespace

// Decides from the configured profile, not from what is loaded. It gates the recording commands
// and the write parameters page, and sets the disc status, so a profile added here gains all
// three.
bool CdLun::recordable(uint16_t p) {
    switch (p) {
    case 0x09: case 0x0a: case 0x11: case 0x12: case 0x13: case 0x14: case 0x1a: case 0x1b:
    case 0x2a: case 0x2b: case 0x41: case 0x42: case 0x43: case 0x51: case 0x52:
        return true;
    default: return false;
    }
}

// Profiles 0x41 to 0x43 fall outside both ranges, so they count as recordable but not as DVD and
// get no DVD structures.
bool CdLun::dvd(uint16_t p) { return (p >= 0x10 && p <= 0x2b) || (p >= 0x50 && p <= 0x52); }

CdLun::CdLun(const LunConfig& cfg, Medium* medium) : Lun(cfg, medium) {
    // Without a medium the count is 0. The division drops a partial block at the end (1000000
    // bytes give 488 blocks), and the cap keeps the count within 24 bits.
    data_blocks_ = static_cast<uint32_t>(std::min<uint64_t>(medium_ ? medium_->size() / kBlock : 0, 0xffffffu));
    bs_ = cfg_.block_size == kRawBlock ? kRawBlock : kBlock;
    // Session 1 starts at block 0 whatever the configuration says. A start is taken only if it
    // lies above the previous one and inside the image, so with 10000 blocks the list 5000, 3000,
    // 5000, 9000 yields 0, 5000, 9000.
    std::vector<uint32_t> starts{0};
    // A disc holds at most 99 tracks (and so sessions).
    for (uint32_t s : cfg_.sessions)
        if (s > starts.back() && s < data_blocks_ && starts.size() < 99) starts.push_back(s);
    uint8_t n = 1;
    // Each data track runs up to the next session's start, leaving no gap: starts 0, 5000, 9000 on
    // 10000 blocks give lengths 5000, 4000, 1000. With no medium there is still one track of
    // length 0, so tracks_ is never empty and front() and back() are valid in the handlers.
    for (size_t i = 0; i < starts.size(); ++i) {
        const uint32_t end = i + 1 < starts.size() ? starts[i + 1] : data_blocks_;
        tracks_.push_back({n++, static_cast<uint8_t>(i + 1), starts[i], end - starts[i], false});
    }
    // Audio tracks take addresses past the image and join the last session. After 10000 data
    // blocks, two of them start at 10000 and 14500 and the lead-out is 19000. The bound on n keeps
    // track numbers at 99 or below.
    uint32_t at = data_blocks_;
    for (unsigned i = 0; i < cfg_.audio_tracks && n < 100; ++i, at += kAudioTrackBlocks)
        tracks_.push_back({n++, static_cast<uint8_t>(starts.size()), at, kAudioTrackBlocks, true});
    leadout_ = at;
    // Fills the mode pages through the same path as a power-on. The class is final and the call is
    // made in its own constructor, so this is the on_reset below.
    on_reset(true);
}

// Any reset ends a play, but only a power reset restores the block size and the mode pages, so a
// MODE SELECT outlasts the other kind.
void CdLun::on_reset(bool power) {
    audio_ = Audio::None;
    play_pos_ = 0;
    if (!power) return;
    bs_ = cfg_.block_size == kRawBlock ? kRawBlock : kBlock;
    std::memset(audio_page_, 0, sizeof audio_page_);
    audio_page_[0] = 0x0e;
    // Page length, not counting the two header bytes: 14 + 2 matches the 16 bytes of audio_page_.
    audio_page_[1] = 0x0e;
    audio_page_[2] = 0x04;  // immediate
    audio_page_[8] = 0x01;  // port 0: left channel, full volume
    audio_page_[9] = 0xff;
    audio_page_[10] = 0x02;  // port 1: right channel
    audio_page_[11] = 0xff;
    std::memset(write_page_, 0, sizeof write_page_);
    write_page_[0] = 0x05;
    // 50 bytes follow the two header bytes, which matches the 52 of write_page_.
    write_page_[1] = 0x32;
    write_page_[2] = 0x01;  // track at once
    write_page_[3] = 0x04;  // data track
    write_page_[4] = 0x08;  // mode 1
}

// The play state is dropped whatever the argument says, so a play cannot carry over to another
// disc.
void CdLun::on_load(bool) { audio_ = Audio::None; }

// Writes need only when it returns true. A recording command on a read-only profile is treated
// just like an unknown opcode.
bool CdLun::lookup(uint8_t op, uint8_t& need) const {
    for (const Op& o : kOps)
        if (o.op == op) {
            if (o.recording && !recordable(cfg_.profile)) return false;
            if (o.discinfo && !cfg_.discinfo) return false;
            need = o.need;
            return true;
        }
    return false;
}

// Subtracting the start, rather than adding the length to it, keeps the test free of 32-bit
// overflow. A track of length 0 matches nothing, and the lead-out and beyond give null.
const CdLun::Track* CdLun::track_at(uint32_t lba) const {
    for (const Track& t : tracks_)
        if (lba >= t.start && lba - t.start < t.length) return &t;
    return nullptr;
}

// Relies on tracks_ being in session order: the first track of a later session marks the end. The
// last session, with its audio tracks, ends at the lead-out.
uint32_t CdLun::session_end(uint8_t session) const {
    for (const Track& t : tracks_)
        if (t.session > session) return t.start;
    return leadout_;
}

void CdLun::run(Cmd& c) {
    const uint8_t* b = c.cdb;
    switch (c.op) {
    // The address has 21 bits, so the mask removes the top three bits of byte 1. A length of 0
    // means 256 blocks here, while in READ(10) and READ(12) it means none.
    case kRead6: return read(c, get_be(b + 1, 3) & 0x1fffff, b[4] ? b[4] : 256);
    case kRead10: return read(c, get_be(b + 2, 4), get_be(b + 7, 2));
    case kRead12: return read(c, get_be(b + 2, 4), get_be(b + 6, 4));
    case kReadCapacity: {
        std::vector<uint8_t> r(8, 0);
        // The reply holds the last address, not the count: a lead-out of 19000 gives 18999. Audio
        // tracks are included.
        put_be(&r[0], leadout_ ? leadout_ - 1 : 0, 4);
        put_be(&r[4], bs_, 4);
        return answer(std::move(r), 8);
    }
    case kReadToc: return read_toc(c);
    case kReadSubChannel: return sub_channel(c);
    case kPlayAudio10: {
        // The sum is made in 64 bits so that a large start plus length cannot wrap round and pass
        // the range check in play.
        const uint64_t s = get_be(b + 2, 4);
        return play(c, s, s + get_be(b + 7, 2));
    }
    case kPlayAudio12: {
        const uint64_t s = get_be(b + 2, 4);
        return play(c, s, s + get_be(b + 6, 4));
    }
    case kPlayAudioMsf: {
        // The inverse of put_msf: 01:00:00 is 4500 - 150 = 4350. The result is signed because
        // addresses before 00:02:00 come out negative and have to be refused.
        auto lba = [](const uint8_t* m) -> int64_t { return (int64_t(m[0]) * 60 + m[1]) * 75 + m[2] - 150; };
        const int64_t s = lba(b + 3), e = lba(b + 6);
        if (s < 0 || e < 0) return fail(c, kIllegalRequest, 0x21);
        // Play expects an end that is not below its start. The other two play commands ensure that
        // by adding a length; this one has to check.
        if (s > e) return invalid_field(c, 3);
        return play(c, static_cast<uint64_t>(s), static_cast<uint64_t>(e));
    }
    case kPauseResume: return pause_resume(c);
    // The position is brought up to date before the state changes, since play_position moves it
    // only while playing. A later READ SUB-CHANNEL then reports where the play stopped.
    case kStopPlay:
        (void)play_position(c.now);
        audio_ = Audio::None;
        return;
    case kGetConfiguration: return get_configuration(c);
    case kReadDiscInfo: return disc_information(c);
    case kReadTrackInfo: return track_information(c);
    case kReadDvdStructure: return dvd_structure(c);
    case kReportKey: return report_key(c);
    // These finish without data or effect: written data is not kept, so there is nothing to flush,
    // close or erase.
    case kSyncCache:
    case kSetCdSpeed:
    case kReserveTrack:
    case kRepairTrack:
    case kCloseTrack:
    case kBlank: return;
    // WRITE(10) gives its length in blocks, the next two commands give theirs in bytes. The data
    // that arrives ends up in receive, which drops it.
    case kWrite10: return want_out(get_be(b + 7, 2) * kBlock);
    case kSendOpc: return want_out(get_be(b + 7, 2));
    case kSendCueSheet: return want_out(get_be(b + 6, 3));
    case kFormatUnit:
        if (b[1] & 0x10) want_out(12);  // header and one format descriptor
        return;
    default: return;
    }
}

void CdLun::read(Cmd& c, uint64_t lba, uint64_t count) {
    // Comparing the count with the room left avoids computing lba + count. A read of 0 blocks
    // exactly at the lead-out passes.
    if (lba > leadout_ || count > leadout_ - lba) return fail(c, kIllegalRequest, 0x21);
    // The second argument is the CDB byte where the length field begins. READ(6) cannot get here,
    // as it asks for at most 256 blocks.
    if (count > kMaxReadBlocks) return invalid_field(c, c.op == kRead12 ? 6 : 7);
    // All blocks are checked before the first is read, so a range that runs into an audio track is
    // refused whole. The length limit above comes first and bounds this loop.
    for (uint64_t i = 0; i < count; ++i) {
        const Track* t = track_at(static_cast<uint32_t>(lba + i));
        if (!t || t->audio) return fail(c, kIllegalRequest, 0x64);  // illegal mode for this track
    }
    // The buffer starts as zeros, and the raw framing counts on it: bytes 0 and 11 of the sync
    // pattern and the 288 bytes after the data are not written below.
    std::vector<uint8_t> d(size_t(count) * bs_);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* p = d.data() + i * bs_;
        uint8_t* data = p;
        if (bs_ == kRawBlock) {
            // Mode 1 framing: sync, header (BCD address, mode), data; the
            // error detection and correction bytes stay zero.
            std::memset(p + 1, 0xff, 10);
            uint8_t m[3];
            put_msf(m, static_cast<uint32_t>(lba + i));
            // The header address is the absolute one in BCD: block 10000 gives the bytes 02 15 25
            // in hex.
            p[12] = bcd(m[0]);
            p[13] = bcd(m[1]);
            p[14] = bcd(m[2]);
            p[15] = 0x01;
            data = p + 16;
        }
        // The image holds only user data, so the offset is counted in 2048-byte blocks even when
        // raw sectors are returned.
        if (!medium_->read((lba + i) * kBlock, data, kBlock)) {
            fail(c, kMediumError, 0x11);  // unrecovered read error
            // The information field names the first block that failed. Blocks already read are
            // discarded with the buffer.
            c.sense.info_valid = true;
            c.sense.info = static_cast<int32_t>(lba + i);
            return;
        }
    }
    // A READ has no allocation length, so the reply is passed on without a limit.
    answer(std::move(d), SIZE_MAX);
    set_block_bytes(bs_);
}

void CdLun::read_toc(Cmd& c) {
    const uint8_t* b = c.cdb;
    const bool msf = b[1] & 0x02;
    // The format may come in byte 2 or, if that is zero, in the top two bits of byte 9: 0x40 there
    // selects format 1.
    const unsigned format = (b[2] & 0x0f) ? (b[2] & 0x0f) : b[9] >> 6;
    const uint8_t from = b[6];
    const size_t alloc = get_be(b + 7, 2);
    const uint8_t first = tracks_.front().number, last = tracks_.back().number;
    std::vector<uint8_t> r(4, 0);
    switch (format) {
    case 0: {
        // 0xaa asks for the lead-out alone. Track numbers end at 99, so the loop below then skips
        // every track and only the closing entry remains.
        if (from > last && from != 0xaa) return invalid_field(c, 6);
        r[2] = first;
        r[3] = last;
        for (const Track& t : tracks_) {
            if (t.number < from) continue;
            // The high nibble 1 says that the entry holds a position, the low nibble is the
            // track's control value: 0x14 for data, 0x10 for audio.
            const uint8_t e[8] = {0, static_cast<uint8_t>(0x10 | t.control()), t.number, 0, 0, 0, 0, 0};
            r.insert(r.end(), e, e + 8);
            put_addr(&r[r.size() - 4], t.start, msf);
        }
        const uint8_t e[8] = {0, static_cast<uint8_t>(0x10 | tracks_.back().control()), 0xaa, 0, 0, 0, 0, 0};
        r.insert(r.end(), e, e + 8);
        put_addr(&r[r.size() - 4], leadout_, msf);
        break;
    }
    case 1: {  // the first track of the last session
        r[2] = 1;
        r[3] = sessions();
        // A match is certain, because sessions() is taken from the last track itself.
        const Track* t = nullptr;
        for (const Track& x : tracks_)
            if (x.session == sessions() && !t) t = &x;
        const uint8_t e[8] = {0, static_cast<uint8_t>(0x10 | t->control()), t->number, 0, 0, 0, 0, 0};
        r.insert(r.end(), e, e + 8);
        put_addr(&r[r.size() - 4], t->start, msf);
        break;
    }
    case 2: {  // every session's points, addresses in MSF
        r[2] = 1;
        r[3] = sessions();
        // In this format the starting number is a session, and 0 counts as 1. A number past the
        // last session leaves just the header and is no error.
        for (unsigned s = std::max<unsigned>(from, 1); s <= sessions(); ++s) {
            const Track *f = nullptr, *l = nullptr;
            for (const Track& t : tracks_)
                if (t.session == s) {
                    if (!f) f = &t;
                    l = &t;
                }
            auto point = [&](uint8_t ctl, uint8_t pt, uint8_t pm, uint8_t ps, uint8_t pf) {
                const uint8_t e[11] = {static_cast<uint8_t>(s), static_cast<uint8_t>(0x10 | ctl), 0, pt, 0, 0, 0, 0, pm, ps, pf};
                r.insert(r.end(), e, e + 11);
            };
            // Points 0xa0 and 0xa1 carry the session's first and last track numbers in the minute
            // byte, not an address. Point 0xa2 carries where the session ends.
            point(f->control(), 0xa0, f->number, sessions() > 1 ? 0x20 : 0x00, 0);
            point(l->control(), 0xa1, l->number, 0, 0);
            uint8_t m[3];
            // For a session followed by one at block 5000 this is frame 5150, or 01:08:50.
            put_msf(m, session_end(static_cast<uint8_t>(s)));
            point(l->control(), 0xa2, m[0], m[1], m[2]);
            for (const Track& t : tracks_) {
                if (t.session != s) continue;
                put_msf(m, t.start);
                point(t.control(), t.number, m[0], m[1], m[2]);
            }
        }
        break;
    }
    default: return invalid_field(c, 2);
    }
    // The length leaves out its own two bytes: one track and the lead-out make 20 bytes and give
    // 18. It states the full size even if the host allowed for less.
    put_be(&r[0], r.size() - 2, 2);
    answer(std::move(r), alloc);
}

// Brings the play up to date as well as reporting it: the change from Playing to Completed happens
// here, so callers run it before they look at audio_. In the other states it returns the stored
// position unchanged.
uint32_t CdLun::play_position(uint64_t now_ns) {
    if (audio_ == Audio::Playing) {
        // The inner minimum makes the elapsed time 0 if the clock reads earlier than the start,
        // where the unsigned difference would wrap. After 2.5 s the result is 187 frames, rounded
        // down.
        const uint64_t frames = (now_ns - std::min(now_ns, play_t0_)) * kFramesPerSecond / 1000000000u;
        play_pos_ = static_cast<uint32_t>(std::min<uint64_t>(play_start_ + frames, play_end_));
        if (play_pos_ >= play_end_) audio_ = Audio::Completed;
    }
    return play_pos_;
}

void CdLun::play(Cmd& c, uint64_t start, uint64_t end) {
    // A play of length 0 succeeds, whatever its address, and leaves a running play alone. That is
    // why this test comes before the range check.
    if (end == start) return;
    if (start >= leadout_ || end > leadout_) return fail(c, kIllegalRequest, 0x21);
    const Track* t = track_at(static_cast<uint32_t>(start));
    // Checking the first block is enough: audio tracks come last on the disc, so a range that
    // starts in one and ends by the lead-out holds only audio.
    if (!t || !t->audio) return fail(c, kIllegalRequest, 0x64);
    play_start_ = static_cast<uint32_t>(start);
    play_end_ = static_cast<uint32_t>(end);
    play_pos_ = play_start_;
    play_t0_ = c.now;
    audio_ = Audio::Playing;
}

// The position is updated first, so a play that has already run out counts as completed and can no
// longer be paused. Pausing twice, or resuming what is not paused, is an error.
void CdLun::pause_resume(Cmd& c) {
    const bool resume = c.cdb[8] & 0x01;
    (void)play_position(c.now);
    if (resume) {
        if (audio_ != Audio::Paused) return fail(c, kIllegalRequest, 0x2c);  // command sequence error
        // Resuming starts a new stretch from the paused position with a new time origin, so the
        // time spent paused is not counted. The end stays as it was.
        play_start_ = play_pos_;
        play_t0_ = c.now;
        audio_ = Audio::Playing;
    } else {
        if (audio_ != Audio::Playing) return fail(c, kIllegalRequest, 0x2c);
        audio_ = Audio::Paused;
    }
}

void CdLun::sub_channel(Cmd& c) {
    const uint8_t* b = c.cdb;
    const bool msf = b[1] & 0x02, subq = b[2] & 0x40;
    const uint8_t format = b[3];
    // Has to come before the status byte is filled in, because it may turn Playing into Completed.
    const uint32_t pos = play_position(c.now);
    std::vector<uint8_t> r(4, 0);
    r[1] = static_cast<uint8_t>(audio_);
    // A completed play is reported once.
    if (audio_ == Audio::Completed) audio_ = Audio::None;
    // Without this bit the reply is the four-byte header alone, with a data length of 0.
    if (subq) {
        if (format == 1) {
            const Track* t = track_at(pos);
            // A completed play stands at its end, which may be the lead-out and so in no track.
            // The last track is used then: position 19000 in a track from 14500 gives a relative
            // 4500, or 01:00:00.
            if (!t) t = &tracks_.back();
            uint8_t d[12] = {0x01, static_cast<uint8_t>(0x10 | t->control()), t->number, 1};
            put_addr(d + 4, pos, msf);
            if (msf) {
                // This is a distance within the track, so the 150 frames that put_msf adds must
                // stay out.
                const uint32_t rel = pos - t->start;
                d[8] = 0;
                d[9] = static_cast<uint8_t>(rel / (60 * 75));
                d[10] = static_cast<uint8_t>(rel / 75 % 60);
                d[11] = static_cast<uint8_t>(rel % 75);
            } else {
                put_be(d + 8, pos - t->start, 4);
            }
            r.insert(r.end(), d, d + 12);
        } else if (format == 2 || format == 3) {
            // No media catalogue number or recording code: their valid bits stay clear.
            std::vector<uint8_t> d(20, 0);
            d[0] = format;
            if (format == 3) d[2] = b[6];
            r.insert(r.end(), d.begin(), d.end());
        } else {
            return invalid_field(c, 3);
        }
    }
    // The header is not counted: 12 for the position, 20 for the other two formats.
    put_be(&r[2], r.size() - 4, 2);
    answer(std::move(r), get_be(b + 7, 2));
}

void CdLun::get_configuration(Cmd& c) {
    const uint8_t* b = c.cdb;
    const unsigned rt = b[1] & 0x03;
    const uint16_t from = static_cast<uint16_t>(get_be(b + 2, 2));
    // With nothing loaded the current profile is 0, which matches no entry in the profile list, so
    // the drive's abilities are still listed but none is marked current.
    const uint16_t profile = loaded_ ? cfg_.profile : 0;
    const bool cdp = cfg_.profile >= 0x08 && cfg_.profile <= 0x0a;
    struct Feature {
        uint16_t code;
        uint8_t version;
        bool persistent, current;
        std::vector<uint8_t> data;
    };
    // Features are sent in the order they are added here, with no sorting afterwards, so a new one
    // belongs at its place by ascending code.
    std::vector<Feature> fs;
    {
        std::vector<uint8_t> list;
        std::vector<uint16_t> profiles{cfg_.profile};
        if (cfg_.profile != 0x08) profiles.push_back(0x08);
        // Highest profile first: 0x1b with a disc loaded lists 0x1b as current, then 0x08 as not
        // current.
        std::sort(profiles.begin(), profiles.end(), std::greater<>());
        for (uint16_t p : profiles) {
            list.push_back(static_cast<uint8_t>(p >> 8));
            list.push_back(static_cast<uint8_t>(p));
            list.push_back(p == profile ? 0x01 : 0x00);
            list.push_back(0);
        }
        fs.push_back({0x0000, 0, true, true, list});
    }
    fs.push_back({0x0001, 2, true, true, {0, 0, 0, static_cast<uint8_t>(cfg_.atapi ? 2 : 1), 0x01, 0, 0, 0}});
    fs.push_back({0x0002, 1, true, true, {0x02, 0, 0, 0}});
    fs.push_back({0x0003, 0, true, true, {static_cast<uint8_t>(0x29 | (prevent_ ? 0x04 : 0)), 0, 0, 0}});
    {
        // The number of 2048-byte blocks that form one readable unit: a DVD error correction block
        // spans 16 sectors.
        const uint16_t blocking = dvd(cfg_.profile) ? 16 : 1;
        fs.push_back({0x0010, 0, false, loaded_, {0, 0, 0x08, 0, static_cast<uint8_t>(blocking >> 8),
                                                  static_cast<uint8_t>(blocking), 0x01, 0}});
    }
    if (cdp) fs.push_back({0x001e, 2, false, loaded_, {0, 0, 0, 0}});
    if (dvd(cfg_.profile)) fs.push_back({0x001f, 0, false, loaded_, {0, 0, 0, 0}});
    const std::vector<uint8_t> stream = {0x00, 0x01, 0x01, 0x01, 0x07, 0, 0, 0};  // mode 1 blocks, link size 7
    // Adds what the configured profile can write. A profile without a case, such as 0x08 or 0x10,
    // keeps just the common features above.
    switch (cfg_.profile) {
    case 0x09:
    case 0x0a:
        fs.push_back({0x0021, 1, false, loaded_, stream});
        if (cfg_.profile == 0x0a) fs.push_back({0x0023, 0, false, loaded_, {}});
        fs.push_back({0x002d, 2, false, loaded_, {0x46, 0, 0, 0}});
        break;
    case 0x11:
    case 0x14:
        fs.push_back({0x0021, 1, false, loaded_, stream});
        fs.push_back({0x002f, 1, false, loaded_, {0x40, 0, 0, 0}});
        break;
    case 0x13:
        fs.push_back({0x0023, 0, false, loaded_, {}});
        fs.push_back({0x0026, 0, false, loaded_, {}});
        fs.push_back({0x002f, 1, false, loaded_, {0x42, 0, 0, 0}});
        break;
    case 0x12:
        fs.push_back({0x0020, 0, false, loaded_, {0, 0, 0, 0, 0, 0, 0x08, 0, 0, 16, 0x01, 0}});
        fs.push_back({0x0023, 0, false, loaded_, {}});
        fs.push_back({0x0024, 0, false, loaded_, {}});
        break;
    case 0x1a: fs.push_back({0x0023, 0, false, loaded_, {}}); break;
    case 0x1b: fs.push_back({0x002b, 0, false, loaded_, {0x01, 0, 0, 0}}); break;
    default: break;
    }
    std::vector<uint8_t> r(8, 0);
    put_be(&r[6], profile, 2);
    for (const Feature& f : fs) {
        // Request type 1 keeps the current features from the starting code on, type 2 keeps the
        // starting code alone, and the others keep everything from it on. Type 2 with code 0x0010
        // gives 8 + 4 + 8 = 20 bytes and a length of 16; an absent feature leaves the bare header.
        if (f.code < from) continue;
        if (rt == 1 && !f.current) continue;
        if (rt == 2 && f.code != from) continue;
        r.push_back(static_cast<uint8_t>(f.code >> 8));
        r.push_back(static_cast<uint8_t>(f.code));
        // Version 2, persistent and current gives 0x08 + 0x02 + 0x01 = 0x0b.
        r.push_back(static_cast<uint8_t>(f.version << 2 | (f.persistent ? 0x02 : 0) | (f.current ? 0x01 : 0)));
        r.push_back(static_cast<uint8_t>(f.data.size()));
        r.insert(r.end(), f.data.begin(), f.data.end());
    }
    put_be(&r[0], r.size() - 4, 4);
    answer(std::move(r), get_be(b + 7, 2));
}

void CdLun::disc_information(Cmd& c) {
    // Only the standard information, type 0, is provided.
    if (c.cdb[1] & 0x07) return invalid_field(c, 1);
    const bool rec = recordable(cfg_.profile);
    const bool erasable = cfg_.profile == 0x0a || cfg_.profile == 0x13 || cfg_.profile == 0x14 ||
                          cfg_.profile == 0x1a || cfg_.profile == 0x12 || cfg_.profile == 0x43;
    const Track* lf = nullptr;
    for (const Track& t : tracks_)
        if (t.session == sessions() && !lf) lf = &t;
    std::vector<uint8_t> r(34, 0);
    put_be(&r[0], 32, 2);
    // Complete last session; the disc complete, or appendable when recordable.
    r[2] = static_cast<uint8_t>((erasable ? 0x10 : 0) | 0x0c | (rec ? 0x01 : 0x02));
    r[3] = tracks_.front().number;
    r[4] = sessions();
    r[5] = lf->number;
    r[6] = tracks_.back().number;
    r[7] = 0x20;  // unrestricted use
    r[8] = sessions() > 1 ? 0x20 : 0x00;
    std::memset(&r[16], 0xff, 8);
    answer(std::move(r), get_be(c.cdb + 7, 2));
}

void CdLun::track_information(Cmd& c) {
    const uint8_t* b = c.cdb;
    const uint32_t addr = static_cast<uint32_t>(get_be(b + 2, 4));
    const Track* t = nullptr;
    // The type says how the address is meant: 0 as a block, 1 as a track number, 2 as a session,
    // whose first track is then reported. Type 3 finds nothing and is refused below, like an
    // address without a match.
    switch (b[1] & 0x03) {
    case 0: t = track_at(addr); break;
    case 1:
        for (const Track& x : tracks_)
            if (x.number == addr) t = &x;
        break;
    case 2:
        for (const Track& x : tracks_)
            if (x.session == addr && !t) t = &x;
        break;
    default: break;
    }
    if (!t) return invalid_field(c, 2);
    std::vector<uint8_t> r(36, 0);
    put_be(&r[0], 34, 2);
    r[2] = t->number;
    r[3] = t->session;
    r[5] = t->control();
    r[6] = t->audio ? 0x0f : 0x01;
    put_be(&r[8], t->start, 4);
    put_be(&r[24], t->length, 4);
    put_be(&r[28], t->start + t->length - 1, 4);
    answer(std::move(r), get_be(b + 7, 2));
}

void CdLun::dvd_structure(Cmd& c) {
    const uint8_t* b = c.cdb;
    // Depends on the configured profile, so recordable DVD profiles pass as well.
    if (!dvd(cfg_.profile)) return fail(c, kIllegalRequest, 0x30, 0x02);  // cannot read: incompatible format
    const uint8_t format = b[7];
    std::vector<uint8_t> r(4, 0);
    switch (format) {
    case 0x00: {  // physical format of layer 0
        if (b[6] != 0) return invalid_field(c, 6);
        std::vector<uint8_t> d(2048, 0);
        d[0] = 0x01;  // DVD-ROM, version 1
        d[1] = 0x02;  // 120 mm, 10.08 Mbit/s
        d[2] = 0x01;  // one layer, embossed
        put_be(&d[4], 0x030000, 4);
        // The last sector of the data area, which starts at 0x030000: 1000 blocks end at 0x0303e7.
        // It is based on the image alone, as data_blocks_ leaves out the audio tracks.
        put_be(&d[8], 0x030000 + (data_blocks_ ? data_blocks_ - 1 : 0), 4);
        // The flag and format 3 below test the same setting, so the host is told of a burst
        // cutting area exactly when it can read one.
        d[16] = cfg_.bca_len ? 0x80 : 0;
        r.insert(r.end(), d.begin(), d.end());
        break;
    }
    case 0x01: r.insert(r.end(), {0, 0, 0, 0}); break;  // no copy protection
    case 0x03: {  // burst cutting area
        if (!cfg_.bca_len) return invalid_field(c, 7);
        // Made-up contents that count up from 0xb0: a length of 4 gives b0 b1 b2 b3.
        for (unsigned i = 0; i < *cfg_.bca_len; ++i) r.push_back(static_cast<uint8_t>(0xb0 + i));
        break;
    }
    case 0x04: r.resize(4 + 2048, 0); break;  // manufacturing information, blank
    default: return invalid_field(c, 7);
    }
    put_be(&r[0], r.size() - 2, 2);
    answer(std::move(r), get_be(b + 8, 2));
}

void CdLun::report_key(Cmd& c) {
    const uint8_t format = c.cdb[10] & 0x3f;
    std::vector<uint8_t> k(8, 0);
    // No grant is recorded, so the reply is the same each time, with an AGID of 0.
    if (format == 0x00) {  // AGID
        put_be(&k[0], 6, 2);
    } else if (format == 0x08) {  // region playback control state
        put_be(&k[0], 6, 2);
        k[4] = 0x65;  // region set (type 01), four vendor resets and five user changes left
        // In bits 01 100 101: the type, then the four resets, then the five changes.
        k[5] = 0xfe;  // region 1
        // A clear bit permits a region, and only bit 0 is clear.
        k[6] = 0x01;  // RPC phase II
    } else {
        return invalid_field(c, 10);
    }
    answer(std::move(k), get_be(c.cdb + 8, 2));
}

// Each code listed here needs a case in mode_page that accepts it under the same condition, as
// page 0x05 does for recordable profiles.
std::vector<uint8_t> CdLun::mode_pages_all() const {
    if (recordable(cfg_.profile)) return {0x05, 0x0e, 0x2a};
    return {0x0e, 0x2a};
}

// Here pc selects the values wanted: 0 the current ones, 1 a mask of the changeable bits, 2 the
// defaults. The page is appended to out, so several can be gathered in turn, and an unknown page
// leaves out untouched.
bool CdLun::mode_page(uint8_t page, unsigned pc, std::vector<uint8_t>& out) {
    std::vector<uint8_t> p;
    switch (page) {
    case 0x05:
        if (!recordable(cfg_.profile)) return false;
        p.assign(write_page_, write_page_ + sizeof write_page_);
        // The mask starts after the page code and length, which keep their real values.
        if (pc == 1) std::fill(p.begin() + 2, p.end(), 0xff);
        break;
    case 0x0e:
        p.assign(audio_page_, audio_page_ + sizeof audio_page_);
        if (pc == 1) {
            // Changeable are two flag bits in byte 2 and, for each of the four output ports, the
            // channel selection and the volume.
            std::fill(p.begin() + 2, p.end(), 0);
            p[2] = 0x06;
            for (unsigned i = 8; i < 16; i += 2) {
                p[i] = 0x0f;
                p[i + 1] = 0xff;
            }
        } else if (pc == 2) {
            // These repeat the values that on_reset sets at power-on, so the two places have to
            // change together.
            p[2] = 0x04;
            p[8] = 0x01;
            p[9] = 0xff;
            p[10] = 0x02;
            p[11] = 0xff;
            std::fill(p.begin() + 12, p.end(), 0);
        }
        break;
    case 0x2a:  // capabilities
        p.assign(22, 0);
        p[0] = 0x2a;
        p[1] = 20;
        // In the changeable mask the body stays zero, which says that the host can change nothing
        // on this page.
        if (pc != 1) {
            // The lock bit shows up only among the current values: 0x2b while removal is
            // prevented, 0x29 otherwise.
            p[6] = static_cast<uint8_t>(0x29 | (prevent_ && pc == 0 ? 0x02 : 0));  // lock, eject, tray loader
            put_be(&p[8], 1378, 2);  // maximum speed, kB/s
        }
        break;
    default: return false;
    }
    out.insert(out.end(), p.begin(), p.end());
    return true;
}

// Only the vendor page 0 carries a block descriptor: that is where the block
// length is switched; the MMC pages come without one.
bool CdLun::block_descriptor(uint8_t page, bool, unsigned pc, std::vector<uint8_t>& out) {
    if (page != 0) return false;
    out.assign(8, 0);
    // The field has three bytes, and audio tracks can push the lead-out past what a full-size
    // image already uses, so it is capped.
    put_be(&out[1], std::min<uint32_t>(leadout_, 0xffffff), 3);
    // All ones marks the whole length as changeable, the default is 2048, and any other request
    // gets the length in force.
    put_be(&out[5], pc == 1 ? 0xffffff : pc == 2 ? kBlock : bs_, 3);
    return true;
}

// Accepts exactly one 8-byte descriptor with a length of 2048 or 2352. Its block count is ignored,
// and a refusal leaves the current length in place.
bool CdLun::select_descriptor(Cmd& c, const uint8_t* d, size_t n) {
    const uint32_t len = n >= 8 ? static_cast<uint32_t>(get_be(d + 5, 3)) : 0;
    if (n != 8 || (len != kBlock && len != kRawBlock)) {
        // The offset of the offending byte, counted with an 8-byte mode header: 7 is the
        // descriptor length in that header, 13 the block length inside the descriptor.
        invalid_parameter(c, n != 8 ? 7 : 8 + 5);
        return false;
    }
    // Later READ and READ CAPACITY replies use the new size, while block addresses keep their
    // meaning.
    bs_ = len;
    return true;
}

// A page shorter than the stored one replaces only its beginning, and a longer one is cut to fit.
// Pages other than these two are ignored.
void CdLun::store_page(const uint8_t* p, size_t n) {
    if ((p[0] & 0x3f) == 0x0e) std::copy_n(p, std::min(n, sizeof audio_page_), audio_page_);
    else if ((p[0] & 0x3f) == 0x05) std::copy_n(p, std::min(n, sizeof write_page_), write_page_);
    // The copy brings in the first byte as sent. Clearing its top two bits leaves the bare page
    // code, which mode_page returns as it is stored.
    audio_page_[0] &= 0x3f;
    write_page_[0] &= 0x3f;
}

}  // namespace emu::scsi
