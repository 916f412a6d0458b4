/*
 * Emulates the register file, transmit banks and receive buffer of the controller. Bytes written
 * to the data port gather in fill_; a start command cuts them into batch_, and a clock event ends
 * each frame's wire time, applies any configured fault and hands the frame to the wire. In the
 * other direction, receive() filters a frame and queues it with a header in rx_, which the data
 * port drains. Both directions set status bits that update_irq() turns into one level. Guest
 * accesses enter through read() and write(), which split them into bytes.
 */
#include "dev/net/mb86960.h"

#include <algorithm>
#include <cstring>

#include "core/device_spec.h"
#include "dev/net/ether_crc.h"

namespace emu {

namespace {
// Preamble, FCS and the inter-frame gap around every frame on the wire.
constexpr size_t kMinFrame = 60, kWireOverhead = 24;
constexpr uint8_t kGoodFrame = 0x20;

}  // namespace

// The event keeps a raw pointer to this object, so the object must stay in place while an event is
// scheduled, and the destructor cancels it.
Mb86960::Mb86960(Clock& clock, Mb86960Wire& wire, Options opt, std::function<void(bool)> irq)
    : clock_(clock), wire_(wire), opt_(std::move(opt)), irq_(std::move(irq)) {
    tx_ev_.fn = tx_event;
    tx_ev_.ctx = this;
    reset();
}

Mb86960::~Mb86960() { clock_.cancel(tx_ev_); }

// The counters sent_, writes_ and empty_starts_ survive a reset, so fault numbers go on counting
// across it. irq_level_ is left for update_irq(), which drops a raised line now that the masks are
// zero.
void Mb86960::reset() {
    clock_.cancel(tx_ev_);
    tx_stat_ = rx_stat_ = tx_mask_ = rx_mask_ = 0;
    dlcr4_ = dlcr5_ = 0;
    dlcr6_ = 0x80;
    dlcr7_ = 0;
    collisions_ = 0;
    station_ = {};
    mar_ = {};
    bmpr11_ = bmpr12_ = bmpr13_ = bmpr14_ = bmpr15_ = 0;
    fill_.clear();
    batch_.clear();
    busy_ = halted_ = on_wire_ = sent_in_batch_ = false;
    pending_start_ = 0;
    rx_.clear();
    update_irq();
}

size_t Mb86960::tx_bank_bytes() const {
    static constexpr size_t kBank[4] = {2048, 2048, 4096, 8192};
    return kBank[(dlcr6_ >> 2) & 3];
}

// What the two transmit banks leave of the memory. 8 KB with 2 KB banks gives 8192 - 4096 = 4096;
// with 4 KB banks nothing is left, and 2048 is used instead.
size_t Mb86960::rx_buffer_bytes() const {
    const size_t total = size_t(8192) << (dlcr6_ & 3);
    const size_t tx = 2 * tx_bank_bytes();
    return total > tx ? total - tx : 2048;
}

// A partly read frame counts in full, since its space comes back only when it leaves the queue.
size_t Mb86960::rx_used() const {
    size_t n = 0;
    for (const RxFrame& f : rx_) n += f.bytes.size();
    return n;
}

// Calls irq_ only when the level changes, so it may be run after any register access.
void Mb86960::update_irq() {
    const bool level = (tx_stat_ & tx_mask_) != 0 || (rx_stat_ & rx_mask_) != 0;
    if (level != irq_level_) {
        irq_level_ = level;
        if (irq_) irq_(level);
    }
}

// Holding the controller off ends any batch and empties both buffers.
void Mb86960::stop_dlc() {
    clock_.cancel(tx_ev_);
    fill_.clear();
    batch_.clear();
    busy_ = halted_ = on_wire_ = sent_in_batch_ = false;
    pending_start_ = 0;
    rx_.clear();
}

// While a batch is on its way only the count is remembered, and a later start replaces it. fill_
// stays unsplit until end_batch() calls here again.
void Mb86960::start(unsigned count) {
    if (!dlc_enabled()) return;
    if (busy_) {
        pending_start_ = count;
        return;
    }
    // Split the filled bank into its frames; a frame cut short by the end
    // of the bank is not one.
    std::deque<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (frames.size() < count && at + 2 <= fill_.size()) {
        const size_t len = fill_[at] | size_t(fill_[at + 1]) << 8;
        // With the 16-bit port an odd frame takes one filler byte: length 61 is stored as 62, so
        // the next length word is 64 bytes on, while the frame itself keeps 61.
        const size_t stored = wide() ? (len + 1) & ~size_t(1) : len;
        if (len == 0 || at + 2 + stored > fill_.size()) break;
        frames.emplace_back(fill_.begin() + long(at + 2), fill_.begin() + long(at + 2 + len));
        at += 2 + stored;
    }
    fill_.clear();
    if (frames.empty()) {
        ++empty_starts_;
        return;
    }
    batch_ = std::move(frames);
    busy_ = true;
    sent_in_batch_ = false;
    next_frame();
}

void Mb86960::next_frame() {
    if (batch_.empty()) {
        end_batch();
        return;
    }
    // Short frames are timed as if padded, though the wire gets them at their own length. At 800
    // ns per byte, a 60-byte frame takes (60 + 24) * 800 = 67200 ns.
    const size_t len = std::max(batch_.front().size(), kMinFrame);
    on_wire_ = true;
    clock_.schedule(tx_ev_, clock_.now() + Clock::ns_to_cycles((len + kWireOverhead) * opt_.ns_per_byte));
}

void Mb86960::end_batch() {
    busy_ = false;
    on_wire_ = false;
    // A batch whose frames were all dropped for collisions ends without the done bit.
    if (sent_in_batch_) tx_stat_ |= kTxDone;
    update_irq();
    if (pending_start_) {
        // Cleared before start() so that the same request cannot run again at the end of the next
        // batch.
        const unsigned n = pending_start_;
        pending_start_ = 0;
        start(n);
    }
}

void Mb86960::tx_event(void* p) {
    auto* c = static_cast<Mb86960*>(p);
    c->on_wire_ = false;
    if (c->batch_.empty()) return;
    // Counts each frame taken up, even one that is then dropped; fault numbers refer to this
    // count.
    const uint64_t n = ++c->sent_;
    for (const Fault& f : c->opt_.faults) {
        if (f.nth != n) continue;
        if (f.kind == Fault::SixteenCollisions) {
            c->tx_stat_ |= kTx16Coll | kTxColl;
            c->collisions_ = 0;  // sixteen, in four bits
            // When halting, the frame stays at the head of batch_ and busy_ stays set. No event is
            // pending, so transmission rests until BMPR11 skips the frame or the controller is
            // stopped.
            if (c->bmpr11_ & 1) {
                c->halted_ = true;
                c->update_irq();
                return;
            }
            c->batch_.pop_front();
            c->update_irq();
            c->next_frame();
            return;
        }
        c->tx_stat_ |= kTxColl;
        c->collisions_ = static_cast<uint8_t>(f.count & 0xf);
    }
    // Moved out first, so the bytes outlive the queue entry during send() and BMPR10 no longer
    // counts the frame.
    const std::vector<uint8_t> f = std::move(c->batch_.front());
    c->batch_.pop_front();
    c->wire_.send(f.data(), f.size());
    c->sent_in_batch_ = true;
    c->next_frame();
}

bool Mb86960::accepts(const uint8_t* f, size_t len) const {
    if (len < 6) return false;
    const unsigned mode = dlcr5_ & 3;
    if (mode == 0) return false;
    if (mode == 3) return true;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Tested before the group bit, which broadcast also has set; otherwise mode 1 would refuse it.
    if (std::memcmp(f, bcast, 6) == 0) return true;
    if (f[0] & 1) {
        if (mode != 2) return false;
        // The top six bits of the CRC pick one of 64 filter bits: 43 selects byte 5, bit 3.
        const unsigned bit = ether_crc32_le(f, 6) >> 26;
        return (mar_[bit >> 3] >> (bit & 7)) & 1;
    }
    return std::memcmp(f, station_.data(), 6) == 0;
}

void Mb86960::receive(const uint8_t* frame, size_t len, uint32_t flags) {
    if (!dlc_enabled() || !(dlcr7_ & 0x20) || !accepts(frame, len)) return;
    // Bad frames leave only a status bit and take no buffer space. A short frame with a CRC error
    // reports just the CRC error.
    if (flags & 1) {
        rx_stat_ |= kRxCrc;
        update_irq();
        return;
    }
    if ((flags & 4) || len < kMinFrame) {
        rx_stat_ |= kRxShort;
        update_irq();
        return;
    }
    RxFrame r;
    r.bytes.reserve(len + 5);
    r.bytes = {kGoodFrame, 0x00, uint8_t(len), uint8_t(len >> 8)};
    r.bytes.insert(r.bytes.end(), frame, frame + len);
    // Keeps each entry even for word reads. A 61-byte frame makes 4 + 61 = 65 bytes, padded to 66,
    // while the header still says 61.
    if (r.bytes.size() & 1) r.bytes.push_back(0);
    // A frame that does not fit whole is dropped whole; those already queued stay.
    if (rx_used() + r.bytes.size() > rx_buffer_bytes()) {
        rx_stat_ |= kRxOverflow;
        update_irq();
        return;
    }
    rx_.push_back(std::move(r));
    rx_stat_ |= kRxReady;
    update_irq();
}

uint8_t Mb86960::data_read() {
    if (rx_.empty()) return 0;
    RxFrame& f = rx_.front();
    // The byte is copied out before pop_front() destroys the frame it came from. Reading the last
    // byte is what frees the space.
    const uint8_t b = f.bytes[f.pos++];
    if (f.pos >= f.bytes.size()) rx_.pop_front();
    return b;
}

void Mb86960::data_write(uint8_t b) {
    // What passes the end of the bank is lost.
    if (fill_.size() < tx_bank_bytes()) fill_.push_back(b);
}

uint8_t Mb86960::read_byte(unsigned off) {
    switch (off) {
        case 0: return tx_stat_;
        case 1: return rx_stat_;
        case 2: return tx_mask_;
        case 3: return rx_mask_;
        case 4: return static_cast<uint8_t>((dlcr4_ & 0x0f) | collisions_ << 4);
        // The low nibble is what was written; the high nibble comes from collisions_, whatever was
        // written there.
        case 5: return static_cast<uint8_t>((dlcr5_ & ~0x40) | (rx_.empty() ? 0x40 : 0));
        case 6: return dlcr6_;
        case 7: return dlcr7_;
        default: break;
    }
    switch ((dlcr7_ >> 2) & 3) {
        case 0: return off < 14 ? station_[off - 8] : 0;
        case 1: return mar_[off - 8];
        case 2:
            switch (off) {
                case 8: case 9: return data_read();
                // Includes the frame now on the wire, which leaves batch_ only when its time is
                // up.
                case 10: return static_cast<uint8_t>(std::min<size_t>(batch_.size(), 0x7f));
                case 11: return bmpr11_;
                case 12: return bmpr12_;
                case 13: return bmpr13_;
                case 14: return bmpr14_;
                default: return bmpr15_;
            }
        default: return 0xff;
    }
}

void Mb86960::write_byte(unsigned off, uint8_t v) {
    ++writes_;
    switch (off) {
        case 0: tx_stat_ &= static_cast<uint8_t>(~v); break;
        case 1: rx_stat_ &= static_cast<uint8_t>(~v); break;
        case 2: tx_mask_ = v; break;
        case 3: rx_mask_ = v; break;
        case 4: dlcr4_ = v; break;
        case 5: dlcr5_ = v; break;
        case 6:
            // Must look at the old DLCR6 value, so that only the change from enabled to held off
            // empties the buffers.
            if ((v & 0x80) && dlc_enabled()) stop_dlc();
            dlcr6_ = v;
            break;
        case 7: dlcr7_ = v; break;
        default:
            switch ((dlcr7_ >> 2) & 3) {
                case 0: if (off < 14) station_[off - 8] = v; break;
                case 1: mar_[off - 8] = v; break;
                case 2:
                    switch (off) {
                        case 8: case 9: data_write(v); break;
                        case 10: if (v & 0x80) start(v & 0x7f); break;
                        case 11:
                            // halted_ implies that the collided frame still heads batch_, so there
                            // is one to pop. The skip bit acts once and is not stored.
                            if ((v & 2) && halted_) {
                                halted_ = false;
                                batch_.pop_front();
                                next_frame();
                            }
                            bmpr11_ = v & 1;
                            break;
                        case 12: bmpr12_ = v; break;
                        case 13: bmpr13_ = v; break;
                        case 14:
                            if ((v & 4) && !rx_.empty()) rx_.pop_front();
                            bmpr14_ = v & ~4u;
                            break;
                        default: bmpr15_ = v; break;
                    }
                    break;
                default: break;
            }
            break;
    }
    update_irq();
}

uint32_t Mb86960::read(unsigned off, unsigned size) {
    off &= 0xf;
    uint32_t v = 0;
    // Wider accesses to the data port repeat offset 8 instead of moving on to BMPR9 and BMPR10.
    // Writing the word 0x003c thus puts 0x3c, then 0x00 into the bank, the length 60 in the order
    // start() expects.
    const bool port = off == 8 && ((dlcr7_ >> 2) & 3) == 2;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(read_byte(port ? off : (off + i) & 0xf)) << (8 * i);
    update_irq();
    return v;
}

void Mb86960::write(unsigned off, unsigned size, uint32_t v) {
    off &= 0xf;
    const bool port = off == 8 && ((dlcr7_ >> 2) & 3) == 2;
    for (unsigned i = 0; i < size; ++i) write_byte(port ? off : (off + i) & 0xf, static_cast<uint8_t>(v >> (8 * i)));
}

// Keys without '@' are left for others. For collisions@3=2, nth is 3 and count 2, so the third
// frame is sent with 2 in the high nibble of DLCR4. On failure, out keeps the faults parsed before
// the bad one.
bool mb86960_parse_faults(const DeviceSpec& args, std::vector<Mb86960::Fault>& out, std::string& err) {
    for (const auto& [key, value] : args.args) {
        const size_t at = key.find('@');
        if (at == std::string::npos) continue;
        const std::string name = key.substr(0, at);
        Mb86960::Fault f{};
        if (name == "sixteen-collisions") f.kind = Mb86960::Fault::SixteenCollisions;
        else if (name == "collisions") f.kind = Mb86960::Fault::Collisions;
        else {
            err = "unknown fault '" + key + "'";
            return false;
        }
        const std::string nth = key.substr(at + 1);
        // The digit test comes first because std::stoull throws on text without a number and would
        // accept a sign or trailing characters.
        if (nth.empty() || nth.find_first_not_of("0123456789") != std::string::npos || std::stoull(nth) == 0) {
            err = key + ": the frame number counts from 1";
            return false;
        }
        f.nth = std::stoull(nth);
        if (f.kind == Mb86960::Fault::Collisions) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(value) == 0 || std::stoul(value) > 15) {
                err = key + "=K: K collisions, 1 to 15";
                return false;
            }
            f.count = static_cast<unsigned>(std::stoul(value));
        } else if (!value.empty()) {
            err = key + " takes no value";
            return false;
        }
        out.push_back(f);
    }
    return true;
}

}  // namespace emu
