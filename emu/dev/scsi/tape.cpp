/*
 * Runs tape commands on an in-memory copy of the image, indexed by `recs_`, with `pos_` counting
 * the records and marks that lie before the current position. Lun::start comes in through lookup
 * and run. A write takes two steps: write_start checks it and asks for the data, then receive
 * stores what arrived. Writes, file marks and erases all end in append, which cuts the tape at the
 * position and replaces the in-memory state only once the medium has taken the change. Stops that
 * must keep data already read or report a count use residue, plain refusals use fail.
 */
#include "dev/scsi/tape.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace emu::scsi {

namespace {

enum : uint8_t {
    kRewind = 0x01,
    kReadBlockLimits = 0x05,
    kRead6 = 0x08,
    kWrite6 = 0x0a,
    kWriteFilemarks = 0x10,
    kSpace = 0x11,
    kErase = 0x19,
    kLoadUnload = 0x1b,
    kLocate10 = 0x2b,
    kReadPosition = 0x34,
};

constexpr struct {
    // A `need` of 0 lets Lun::start run the command without its ready check. LOAD depends on that,
    // being the command that loads a tape and spins up a stopped drive.
    uint8_t op, need;
} kOps[] = {
    {kRewind, 1}, {kReadBlockLimits, 0}, {kRead6, 1},       {kWrite6, 1},     {kWriteFilemarks, 1},
    {kSpace, 1},  {kErase, 1},           {kLoadUnload, 0},  {kLocate10, 1},   {kReadPosition, 1},
};

// A 24-bit two's complement count.
int64_t count24(const uint8_t* p) {
    // Bytes ff ff fe give 0xfffffe; bit 23 is set, so 0x1000000 is taken off and the count is -2.
    int64_t v = static_cast<int64_t>(get_be(p, 3));
    return v & 0x800000 ? v - 0x1000000 : v;
}

}  // namespace

// The Lun constructor's power_on cannot reach TapeLun::on_reset, because virtual calls made there
// stop at the base class. The starting density and position therefore come from the initializers
// here and in the class.
TapeLun::TapeLun(const LunConfig& cfg, Medium* medium) : Lun(cfg, medium), density_(cfg.density) {
    if (medium_ && medium_->size()) {
        if (medium_->size() > kMaxImage) cfg_.read_only = true;
        image_.resize(std::min<uint64_t>(medium_->size(), kMaxImage));
        if (!medium_->read(0, image_.data(), image_.size())) image_.clear();
    }
    uint64_t end = 0;
    recs_ = parse_tape_image(image_.data(), image_.size(), end);
    // Dropping an incomplete last frame makes image_.size() the exact end of recorded data, which
    // append uses as its cut when the position is past the last object. A failed read or an absent
    // medium leaves an empty image, which behaves as a blank tape.
    image_.resize(end);
}

bool TapeLun::lookup(uint8_t op, uint8_t& need) const {
    for (const auto& o : kOps)
        if (o.op == op) {
            need = o.need;
            return true;
        }
    return false;
}

// Only a power cycle rewinds and restores the mode settings; a bus reset keeps the position, block
// length, density and compression.
void TapeLun::on_reset(bool power) {
    if (!power) return;
    pos_ = 0;
    bs_ = 0;
    density_ = cfg_.density;
    compress_ = false;
}

void TapeLun::on_load(bool) { pos_ = 0; }

// Unlike fail, this leaves the data given to answer in place, so the host gets the records read so
// far together with the CHECK CONDITION. `info` may be negative and is kept as a signed 32-bit
// value.
void TapeLun::residue(Cmd& c, uint8_t key, uint8_t asc, uint8_t ascq, int64_t info) {
    c.check = true;
    c.sense = make_sense(key, asc, ascq);
    c.sense.info_valid = true;
    c.sense.info = static_cast<int32_t>(info);
}

void TapeLun::run(Cmd& c) {
    const uint8_t* b = c.cdb;
    switch (c.op) {
    case kRewind: pos_ = 0; return;
    case kReadBlockLimits: {
        std::vector<uint8_t> r(6, 0);
        put_be(&r[1], cfg_.limit_max, 3);
        put_be(&r[4], cfg_.limit_min, 2);
        return answer(std::move(r), 6);
    }
    case kRead6: return read(c);
    case kWrite6: return write_start(c);
    case kWriteFilemarks: return write_marks(c);
    case kSpace: return space(c);
    case kErase: return erase(c);
    case kLoadUnload: return load_unload(c);
    case kLocate10: return locate(c);
    case kReadPosition: return read_position(c);
    default: return;
    }
    (void)b;
}

void TapeLun::read(Cmd& c) {
    const bool fixed = c.cdb[1] & 0x01, sili = c.cdb[1] & 0x02;
    const uint64_t len = get_be(c.cdb + 2, 3);
    // Fixed mode counts in blocks, so it needs a block length set by MODE SELECT; suppressing the
    // length error is refused together with it.
    if (fixed && (bs_ == 0 || sili)) return invalid_field(c, 1);
    const uint64_t bytes = fixed ? len * bs_ : len;
    // Only fixed reads can reach this bound: a 24-bit byte count stops one short of 16 MiB. The
    // product of a 24-bit count and a block length fits 64 bits.
    if (bytes > kMaxTransfer) return invalid_field(c, 2);
    if (len == 0) return;
    std::vector<uint8_t> d;
    if (!fixed) {
        if (pos_ == recs_.size()) return residue(c, kBlankCheck, 0x00, 0x05, static_cast<int64_t>(len));
        // The position passes the whole record, or the mark, even if the host asked for fewer
        // bytes; the rest of the record is not offered to the next read.
        const TapeRecord r = recs_[pos_++];
        if (r.mark()) {
            residue(c, kNoSense, 0x00, 0x01, static_cast<int64_t>(len));
            c.sense.filemark = true;
            return;
        }
        d.assign(image_.begin() + static_cast<std::ptrdiff_t>(r.off),
                 image_.begin() + static_cast<std::ptrdiff_t>(r.off + std::min<uint64_t>(r.len, len)));
        answer(std::move(d), SIZE_MAX);
        // Asking 1024 bytes of a 512-byte record reports 512, which SILI suppresses. Asking 512 of
        // a 1024-byte record reports -512, with or without SILI.
        if (r.len != len && !(sili && r.len < len)) {
            residue(c, kNoSense, 0x00, 0x00, static_cast<int64_t>(len) - r.len);
            c.sense.ili = true;
        }
        return;
    }
    for (uint64_t i = 0; i < len; ++i) {
        // Blocks not delivered, the current one included: with 10 asked and a mark found after 3
        // good blocks, the residue is 7.
        const int64_t left = static_cast<int64_t>(len - i);
        if (pos_ == recs_.size()) {
            answer(std::move(d), SIZE_MAX);
            return residue(c, kBlankCheck, 0x00, 0x05, left);
        }
        const TapeRecord r = recs_[pos_++];
        if (r.mark()) {
            answer(std::move(d), SIZE_MAX);
            residue(c, kNoSense, 0x00, 0x01, left);
            c.sense.filemark = true;
            return;
        }
        // A record of another size ends the read. Its data is withheld and it counts in the
        // residue, but the position is already behind it.
        if (r.len != bs_) {
            answer(std::move(d), SIZE_MAX);
            residue(c, kNoSense, 0x00, 0x00, left);
            c.sense.ili = true;
            return;
        }
        d.insert(d.end(), image_.begin() + static_cast<std::ptrdiff_t>(r.off),
                 image_.begin() + static_cast<std::ptrdiff_t>(r.off + r.len));
    }
    answer(std::move(d), SIZE_MAX);
}

bool TapeLun::append(const std::vector<std::vector<uint8_t>>& recs) {
    // The cut falls on the length word of the object at the position. With records of 100 and 50
    // bytes the data offsets are 4 and 108, so writing at position 1 keeps the first 104 bytes.
    const uint64_t cut = pos_ < recs_.size() ? recs_[pos_].off - 4 : image_.size();
    const uint64_t before = medium_ ? medium_->size() : 0;
    std::vector<uint8_t> img(image_.begin(), image_.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<TapeRecord> idx(recs_.begin(), recs_.begin() + static_cast<std::ptrdiff_t>(pos_));
    for (const auto& r : recs) {
        const uint32_t n = static_cast<uint32_t>(r.size());
        for (unsigned i = 0; i < 4; ++i) img.push_back(static_cast<uint8_t>(n >> (8 * i)));
        idx.push_back({img.size(), n});
        img.insert(img.end(), r.begin(), r.end());
    }
    if (!medium_) return false;
    // The medium grows before the tail is written, so the write stays within its size, and shrinks
    // last. The members change only after all three steps succeed, so a failure leaves position
    // and index as they were.
    if (img.size() > before && !medium_->resize(img.size())) return false;
    if (img.size() > cut && !medium_->write(cut, img.data() + cut, img.size() - cut)) return false;
    if (img.size() < before && !medium_->resize(img.size())) return false;
    image_ = std::move(img);
    recs_ = std::move(idx);
    pos_ = recs_.size();
    return true;
}

void TapeLun::write_start(Cmd& c) {
    const bool fixed = c.cdb[1] & 0x01;
    const uint64_t len = get_be(c.cdb + 2, 3);
    if (cfg_.read_only) return fail(c, kDataProtect, 0x27);
    if (fixed && bs_ == 0) return invalid_field(c, 1);
    // Only variable lengths need checking here; a fixed block length was held to the limits when
    // select_descriptor took it.
    if (!fixed && len && outside_limits(len)) return invalid_field(c, 2);
    const uint64_t bytes = fixed ? len * bs_ : len;
    if (bytes > kMaxTransfer) return invalid_field(c, 2);
    if (len == 0) return;
    // The frames and the data, measured from the position the write cuts at.
    const uint64_t cut = pos_ < recs_.size() ? recs_[pos_].off - 4 : image_.size();
    const uint64_t frames = fixed ? len * 4 : 4;
    // With eom_at at 100 MiB the tape ends at 101 MiB. A write that would pass that, length words
    // included, is refused before any data is asked for, and the residue is the full count.
    if (cfg_.eom_at && cut + frames + bytes > *cfg_.eom_at + kEndZone) {
        residue(c, kVolumeOverflow, 0x00, 0x02, static_cast<int64_t>(len));
        c.sense.eom = true;
        return;
    }
    wfixed_ = fixed;
    // Blocks in fixed mode, bytes of the single record otherwise; receive relies on this to split
    // the data.
    wcount_ = len;
    if (medium_) medium_->write_command_taken(pos_, static_cast<uint32_t>(len));
    want_out(bytes);
}

void TapeLun::receive(Cmd& c, const uint8_t* data, size_t n) {
    // A short data phase writes nothing: a record cut short is no record.
    if (n < out_length()) return fail(c, kAbortedCommand, 0x4b);  // data phase error
    std::vector<std::vector<uint8_t>> recs;
    if (wfixed_) {
        for (uint64_t i = 0; i < wcount_; ++i) recs.emplace_back(data + i * bs_, data + (i + 1) * bs_);
    } else {
        recs.emplace_back(data, data + wcount_);
    }
    if (!append(recs)) return fail(c, kMediumError, 0x0c);  // write error
    // The data is on the tape at this point. The residue of 0 tells the host so, although the
    // status is CHECK CONDITION.
    if (early_warning()) {
        residue(c, kNoSense, 0x00, 0x02, 0);
        c.sense.eom = true;
    }
}

void TapeLun::write_marks(Cmd& c) {
    if (c.cdb[1] & 0x02) return invalid_field(c, 1);  // setmarks
    const uint64_t n = get_be(c.cdb + 2, 3);
    // Tested before write protection, so a flush succeeds on a protected tape.
    if (n == 0) return;  // only flushes the buffer
    if (cfg_.read_only) return fail(c, kDataProtect, 0x27);
    // Each empty record becomes a zero length word, which is a file mark.
    if (!append(std::vector<std::vector<uint8_t>>(n))) return fail(c, kMediumError, 0x0c);
    if (early_warning()) {
        residue(c, kNoSense, 0x00, 0x02, 0);
        c.sense.eom = true;
    }
}

void TapeLun::space(Cmd& c) {
    const unsigned code = c.cdb[1] & 0x07;
    const int64_t count = count24(c.cdb + 2);
    const size_t end = recs_.size();
    auto at_bot = [&](int64_t left) {
        residue(c, kNoSense, 0x00, 0x04, left);  // beginning of partition
        c.sense.eom = true;
    };
    switch (code) {
    case 0:  // blocks
        for (int64_t i = 0; i < std::abs(count); ++i) {
            // What is left keeps the sign of the request: 5 forward stopped after 2 leaves 3, and
            // -5 stopped after 2 leaves -3.
            const int64_t left = count > 0 ? count - i : count + i;
            if (count > 0) {
                if (pos_ == end) return residue(c, kBlankCheck, 0x00, 0x05, left);
                if (recs_[pos_++].mark()) {
                    residue(c, kNoSense, 0x00, 0x01, left);
                    c.sense.filemark = true;
                    return;
                }
            } else {
                if (pos_ == 0) return at_bot(left);
                if (recs_[pos_ - 1].mark()) {
                    --pos_;  // stops on the near side of the mark
                    residue(c, kNoSense, 0x00, 0x01, left);
                    c.sense.filemark = true;
                    return;
                }
                --pos_;
            }
        }
        return;
    case 1: {  // file marks
        int64_t crossed = 0;
        if (count > 0) {
            while (crossed < count) {
                if (pos_ == end) return residue(c, kBlankCheck, 0x00, 0x05, count - crossed);
                // Data records are passed without counting, since mark() adds 0 for them. The
                // position ends just behind the last mark counted.
                crossed += recs_[pos_++].mark();
            }
        } else {
            while (crossed < -count) {
                if (pos_ == 0) return at_bot(count + crossed);
                crossed += recs_[--pos_].mark();
            }
        }
        return;
    }
    case 2: {  // sequential file marks, forward
        if (count < 0) return invalid_field(c, 2);
        if (count == 0) return;
        // Marks seen in a row; a data record sets it back to 0, so a count of 2 stops behind the
        // first double mark.
        int64_t run = 0;
        while (pos_ < end) {
            run = recs_[pos_++].mark() ? run + 1 : 0;
            if (run == count) return;
        }
        return residue(c, kBlankCheck, 0x00, 0x05, count - run);
    }
    case 3: pos_ = end; return;  // end of data
    default: return invalid_field(c, 1);
    }
}

void TapeLun::erase(Cmd& c) {
    if (cfg_.read_only) return fail(c, kDataProtect, 0x27);
    // Appending nothing truncates the tape at the position, which then is the end of data.
    if (!append({})) return fail(c, kMediumError, 0x0c);
}

void TapeLun::load_unload(Cmd& c) {
    const bool load = c.cdb[4] & 0x01;
    // The lock stops only an unload; a load of a tape already in place just rewinds it.
    if (!load && prevent_) return fail(c, kIllegalRequest, 0x53, 0x02);
    if (load && !loaded_) {
        loaded_ = true;
        add_attention(0x28, 0x00);
    } else if (!load) {
        loaded_ = false;
    }
    // A load threads the tape: a stopped drive spins up.
    if (load && !started_) {
        started_ = true;
        ready_at_ = c.now + cfg_.spinup_ms * 1000000;
    }
    pos_ = 0;
}

void TapeLun::locate(Cmd& c) {
    if (c.cdb[1] & 0x02) return invalid_field(c, 1);  // one partition only
    const uint64_t to = get_be(c.cdb + 3, 4);
    // The object number equal to the count is valid and means end of data. Anything beyond leaves
    // the position there and reports blank check.
    if (to > recs_.size()) {
        pos_ = recs_.size();
        return fail(c, kBlankCheck, 0x00, 0x05);
    }
    pos_ = to;
}

void TapeLun::read_position(Cmd& c) {
    const unsigned sa = c.cdb[1] & 0x1f;
    if (sa > 1) return invalid_field(c, 1);
    std::vector<uint8_t> r(20, 0);
    r[0] = static_cast<uint8_t>((pos_ == 0 ? 0x80 : 0) | (early_warning() ? 0x40 : 0));
    // First and last location are equal because writes go straight to the medium and no object
    // waits in a buffer.
    put_be(&r[4], pos_, 4);
    put_be(&r[8], pos_, 4);
    answer(std::move(r), 20);
}

bool TapeLun::block_descriptor(uint8_t, bool, unsigned pc, std::vector<uint8_t>& out) {
    out.assign(8, 0);
    // The mask of changeable bits: density and the three bytes of block length.
    if (pc == 1) {
        out[0] = 0xff;
        put_be(&out[5], 0xffffff, 3);
        return true;
    }
    out[0] = pc == 2 ? cfg_.density : density_;
    put_be(&out[5], pc == 2 ? 0 : bs_, 3);
    return true;
}

uint8_t TapeLun::device_specific() const { return static_cast<uint8_t>((cfg_.read_only ? 0x80 : 0) | 0x10); }

bool TapeLun::select_descriptor(Cmd& c, const uint8_t* d, size_t n) {
    if (n != 8) {
        invalid_parameter(c, 3);
        return false;
    }
    const uint32_t len = static_cast<uint32_t>(get_be(d + 5, 3));
    // Length 0 selects variable blocks and is exempt from the limits. Both refusals come before
    // the assignments, so a rejected descriptor changes nothing.
    if (len && outside_limits(len)) {
        invalid_parameter(c, 4 + 5);
        return false;
    }
    // Density 0 asks for the medium's own.
    density_ = d[0] ? d[0] : cfg_.density;
    bs_ = len;
    return true;
}

bool TapeLun::mode_page(uint8_t page, unsigned pc, std::vector<uint8_t>& out) {
    const bool on = pc == 2 ? false : compress_;
    std::vector<uint8_t> p(16, 0);
    p[0] = page;
    p[1] = 0x0e;
    if (page == 0x0f) {  // data compression
        // select_page lets a host alter only the bits set in this answer; the others must come
        // back as reported.
        if (pc == 1) {
            p[2] = 0x80;
            p[3] = 0x80;
        } else {
            p[2] = static_cast<uint8_t>(0x40 | (on ? 0x80 : 0));  // capable, enabled
            p[3] = 0x80;                                          // decompression enabled
            put_be(&p[4], 1, 4);
            put_be(&p[8], 1, 4);
        }
    } else if (page == 0x10) {  // device configuration
        p[14] = pc == 1 ? 0xff : on ? 1 : 0;
    } else {
        return false;
    }
    out.insert(out.end(), p.begin(), p.end());
    return true;
}

void TapeLun::store_page(const uint8_t* p, size_t) {
    // Both pages switch the same flag, so a change through one shows in the other. The mask drops
    // the top bits of the page code byte.
    if ((p[0] & 0x3f) == 0x0f) compress_ = (p[2] & 0x80) != 0;
    else if ((p[0] & 0x3f) == 0x10) compress_ = p[14] != 0;
}

}  // namespace emu::scsi
