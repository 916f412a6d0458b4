/*
 * Emulates the controller and packet memory of an NE1000/NE2000-style network board behind 32 I/O
 * ports. Guest accesses enter through read and write, which sort them into register, data-port and
 * reset accesses; command starts remote DMA and transmission, and the data port then moves bytes
 * while the byte count lasts. A frame to send is copied from packet memory at once, but its
 * completion arrives later as a clock event, while receive filters an incoming frame and stores it
 * in the page ring. Both directions report through isr_, and update_irq has to follow changes to
 * isr_ or imr_ to keep the interrupt line right.
 */
#include "dev/net/ne2000.h"

#include <algorithm>
#include <cstring>

#include "dev/net/ether_crc.h"

namespace emu {

namespace {
constexpr uint8_t kCrStop = 0x01, kCrStart = 0x02, kCrTransmit = 0x04, kCrDmaMask = 0x38, kCrRead = 0x08,
                  kCrWrite = 0x10;
constexpr uint8_t kRcrMonitor = 0x20, kRcrPromisc = 0x10, kRcrMulti = 0x08, kRcrBroad = 0x04;
constexpr uint8_t kDcrWord = 0x01;
constexpr size_t kFcs = 4, kMinFrame = 60;

}  // namespace

Ne2000Chip::Ne2000Chip(Clock& clock, Ne2000Wire& wire, Options opt, std::function<void(bool)> irq)
    : clock_(clock), wire_(wire), opt_(std::move(opt)), irq_(std::move(irq)), ram_(65536, 0) {
    // The event holds a plain function pointer and this object as its context, so both are set
    // before a command can schedule it.
    tx_ev_.fn = tx_done;
    tx_ev_.ctx = this;
    // The configuration bytes are loaded here and not in reset(), so what the guest wrote to them
    // survives a write to the reset port.
    config2_ = opt_.config2;
    config3_ = opt_.config3;
    reset();
}

// A pending completion still points at this object, so it is cancelled before the object goes.
Ne2000Chip::~Ne2000Chip() { clock_.cancel(tx_ev_); }

void Ne2000Chip::reset() {
    clock_.cancel(tx_ev_);
    tx_busy_ = false;
    // The DMA bits 0x20 select neither a read nor a write, so the data port stays idle until a
    // command starts one.
    cr_ = kCrStop | 0x20;
    isr_ = kIsrRst;
    imr_ = 0;
    dcr_ = 0;
    rcr_ = 0;
    tcr_ = 0;
    rbcr_ = rsar_ = crda_ = 0;
    rdma_hold_ = false;
    cfg_access_ = 0;
    update_irq();
}

uint8_t Ne2000Chip::mem(unsigned a) const {
    a &= 0xffff;
    if (a < 32) {
        // The address PROM: the station address, then the board's
        // signature bytes; doubled on word boards.
        const unsigned i = word_board() ? a >> 1 : a;
        if (i < 6) return opt_.mac[i];
        // On a word board addresses 28 to 31 halve to 14 and 15 and read 0x57; a byte board has
        // these bytes at 14 and 15 themselves.
        if (i == 14 || i == 15) return 0x57;
        return 0;
    }
    if (a < mem_base() || a >= mem_base() + mem_size()) return 0xff;
    return ram_[a];
}

void Ne2000Chip::set_mem(unsigned a, uint8_t v) {
    a &= 0xffff;
    if (a >= mem_base() && a < mem_base() + mem_size()) ram_[a] = v;
}

bool Ne2000Chip::coax() const {
    if (!realtek()) return false;
    switch (config2_ >> 6) {
        case 0: return !wire_.carrier();  // automatic: the port with a link beat
        case 1: return false;
        default: return true;
    }
}

// Calls irq_ when the level changes, not for each event. The mask 0x7f leaves out kIsrRst, so the
// reset state raises no interrupt.
void Ne2000Chip::update_irq() {
    const bool level = (isr_ & imr_ & 0x7f) != 0;
    if (level != irq_level_) {
        irq_level_ = level;
        if (irq_) irq_(level);
    }
}

// A tally stops at 0xc0 (192) instead of wrapping, and kIsrCnt is set from 0x80 (128) on. The
// caller runs update_irq.
void Ne2000Chip::count(unsigned n) {
    if (tally_[n] < 0xc0) ++tally_[n];
    if (tally_[n] & 0x80) isr_ |= kIsrCnt;
}

// Runs after a byte has moved and needs rbcr_ above 0, since 0 would wrap to 65535; both callers
// check this. The last byte puts the DMA bits back to idle, and a held write ends there without
// kIsrRdc.
void Ne2000Chip::rdma_step() {
    --rbcr_;
    if (rbcr_ == 0) {
        if (!rdma_hold_) isr_ |= kIsrRdc;
        cr_ = static_cast<uint8_t>((cr_ & ~kCrDmaMask) | 0x20);
        update_irq();
    }
}

uint8_t Ne2000Chip::data_byte_read() {
    if ((cr_ & kCrDmaMask) != kCrRead || rbcr_ == 0) return 0xff;
    const uint8_t v = mem(crda_);
    crda_ = static_cast<uint16_t>(crda_ + 1);
    rdma_step();
    return v;
}

void Ne2000Chip::data_byte_write(uint8_t v) {
    if ((cr_ & kCrDmaMask) != kCrWrite || rbcr_ == 0) return;
    set_mem(crda_, v);
    crda_ = static_cast<uint16_t>(crda_ + 1);
    rdma_step();
}

void Ne2000Chip::command(uint8_t v) {
    // A command with neither start nor stop keeps the chip as it was.
    if (!(v & (kCrStop | kCrStart))) v = static_cast<uint8_t>(v | (cr_ & (kCrStop | kCrStart)));
    // The transmit bit shows tx_busy_ and not the written value, so a command given during a
    // transmission does not hide it.
    cr_ = static_cast<uint8_t>((v & ~kCrTransmit) | (tx_busy_ ? kCrTransmit : 0));
    if (v & kCrStop) {
        // Stopping abandons a transmission under way.
        cr_ = static_cast<uint8_t>(cr_ & ~(kCrStart | kCrTransmit));
        clock_.cancel(tx_ev_);
        tx_busy_ = false;
        isr_ |= kIsrRst;
    } else if (v & kCrStart) {
        isr_ &= static_cast<uint8_t>(~kIsrRst);
    }
    switch (v & kCrDmaMask) {
        case kCrRead:
        case kCrWrite:
            crda_ = rsar_;
            rdma_hold_ = false;
            if ((v & kCrDmaMask) == kCrWrite && !(rcr_ & kRcrMonitor)) {
                ++frame_writes_;
                rdma_hold_ = std::find(opt_.rdma_stuck.begin(), opt_.rdma_stuck.end(), frame_writes_) !=
                             opt_.rdma_stuck.end();
            }
            // A count of 0 completes at once, because no data-port access would ever bring
            // rdma_step to the end.
            if (rbcr_ == 0) {
                if (!rdma_hold_) isr_ |= kIsrRdc;
                cr_ = static_cast<uint8_t>((cr_ & ~kCrDmaMask) | 0x20);
            }
            break;
        default: break;
    }
    // Start is tested in cr_, where a stop has just cleared it, so stop and transmit written
    // together send nothing. A request made while busy is ignored.
    if ((v & kCrTransmit) && (cr_ & kCrStart) && !tx_busy_) {
        tx_busy_ = true;
        cr_ |= kCrTransmit;
        ++sent_;
        unsigned coll = 0;
        for (const auto& [n, k] : opt_.collisions)
            if (n == sent_) coll = k;
        // Completion comes no sooner than 60 microseconds from now, and later if the wire needs
        // longer for the frame.
        uint64_t done = clock_.now() + Clock::us_to_cycles(60);
        ncr_ = static_cast<uint8_t>(coll & 0x0f);
        if (coll >= 16) {
            tsr_ = 0x08;  // aborted after 16 tries; the count wrapped to 0
            ncr_ = 0;
        } else {
            tsr_ = static_cast<uint8_t>(0x01 | (coll ? 0x04 : 0));
            // The bytes are taken now, so the guest may reuse the buffer before the completion.
            // tpsr_ counts 256-byte pages: page 0x40 starts at address 16384.
            std::vector<uint8_t> f(tbcr_);
            const unsigned at = unsigned(tpsr_) << 8;
            for (unsigned i = 0; i < tbcr_; ++i) f[i] = mem(at + i);
            if (tcr_ & 0x06) {
                // Loopback: nothing reaches the wire.
            } else if (!f.empty()) {
                done = std::max(done, wire_.send(f.data(), f.size()));
            }
        }
        clock_.schedule(tx_ev_, done);
    }
    update_irq();
}

void Ne2000Chip::tx_done(void* p) {
    auto* c = static_cast<Ne2000Chip*>(p);
    c->tx_busy_ = false;
    c->cr_ &= static_cast<uint8_t>(~kCrTransmit);
    // Bit 0x08 of tsr_, set in command() for an aborted frame, chooses between the error and the
    // success bit.
    c->isr_ |= (c->tsr_ & 0x08) ? kIsrTxErr : kIsrTx;
    c->update_irq();
}

uint8_t Ne2000Chip::reg_read(unsigned r) {
    const unsigned page = cr_ >> 6;
    if (r == 0) return cr_;
    if (page == 1) {
        if (r <= 6) return par_[r - 1];
        if (r == 7) return curr_;
        return mar_[r - 8];
    }
    if (page == 2) {
        switch (r) {
            case 1: return pstart_;
            case 2: return pstop_;
            case 4: return tpsr_;
            case 12: return static_cast<uint8_t>(rcr_ | 0xc0);
            case 13: return static_cast<uint8_t>(tcr_ | 0xe0);
            case 14: return static_cast<uint8_t>(dcr_ | 0x80);
            case 15: return static_cast<uint8_t>(imr_ | 0x80);
            default: return 0xff;
        }
    }
    if (page == 3) {
        if (!realtek()) return 0xff;
        switch (r) {
            case 1: return cfg_access_;
            case 3: return static_cast<uint8_t>(coax() ? 0x04 : 0x00);
            case 5: return config2_;
            case 6: return config3_;
            default: return 0x00;
        }
    }
    // On page 0 one offset can read and write different registers: offset 4 reads tsr_ but writes
    // tpsr_.
    switch (r) {
        case 1: return static_cast<uint8_t>(crda_);
        case 2: return static_cast<uint8_t>(crda_ >> 8);
        case 3: return bnry_;
        case 4: return tsr_;
        case 5: return ncr_;
        case 7: return isr_;
        case 8: return static_cast<uint8_t>(crda_);
        case 9: return static_cast<uint8_t>(crda_ >> 8);
        case 10: return realtek() ? 0x50 : 0xff;
        case 11: return realtek() ? 0x70 : 0xff;
        case 12: return rsr_;
        case 13:
        case 14:
        case 15: {
            // Reading a tally clears it, and kIsrCnt falls once none of the three has its 0x80 bit
            // left.
            const uint8_t v = tally_[r - 13];
            tally_[r - 13] = 0;
            if (!((tally_[0] | tally_[1] | tally_[2]) & 0x80)) isr_ &= static_cast<uint8_t>(~kIsrCnt);
            update_irq();
            return v;
        }
        default: return 0xff;
    }
}

void Ne2000Chip::reg_write(unsigned r, uint8_t v) {
    if (r == 0) {
        command(v);
        return;
    }
    const unsigned page = cr_ >> 6;
    if (page == 1) {
        if (r <= 6) par_[r - 1] = v;
        else if (r == 7) curr_ = v;
        else mar_[r - 8] = v;
        return;
    }
    if (page == 3) {
        if (!realtek()) return;
        const bool unlocked = (cfg_access_ & 0xc0) == 0xc0;
        if (r == 1) cfg_access_ = v;
        else if (r == 5 && unlocked) config2_ = v;
        else if (r == 6 && unlocked) {
            config3_ = v;
            wire_.duplex_changed(full_duplex());
        }
        // The port chosen in config2_ also decides the duplex, because full_duplex() is false on
        // coax. The wire is told after the store, as full_duplex() reads the stored bytes.
        if (r == 5 && unlocked) wire_.duplex_changed(full_duplex());
        return;
    }
    if (page != 0) return;
    switch (r) {
        case 1: pstart_ = v; break;
        case 2: pstop_ = v; break;
        case 3: bnry_ = v; break;
        case 4: tpsr_ = v; break;
        case 5: tbcr_ = static_cast<uint16_t>((tbcr_ & 0xff00) | v); break;
        case 6: tbcr_ = static_cast<uint16_t>((tbcr_ & 0x00ff) | v << 8); break;
        case 7:
            // Writing a one clears that bit. Bit 7 is kept out of reach here, because it follows
            // the start and stop commands.
            isr_ &= static_cast<uint8_t>(~(v & 0x7f));
            update_irq();
            break;
        case 8: rsar_ = static_cast<uint16_t>((rsar_ & 0xff00) | v); break;
        case 9: rsar_ = static_cast<uint16_t>((rsar_ & 0x00ff) | v << 8); break;
        case 10: rbcr_ = static_cast<uint16_t>((rbcr_ & 0xff00) | v); break;
        case 11: rbcr_ = static_cast<uint16_t>((rbcr_ & 0x00ff) | v << 8); break;
        case 12: rcr_ = v & 0x3f; break;
        case 13: tcr_ = v & 0x1f; break;
        case 14: dcr_ = v & 0x7f; break;
        case 15:
            imr_ = v & 0x7f;
            update_irq();
            break;
        default: break;
    }
}

uint32_t Ne2000Chip::read(unsigned off, unsigned size) {
    off &= 0x1f;
    if (off >= 0x10 && off < 0x18) {
        // The data port (mirrored over the board block's first half).
        uint32_t v = data_byte_read();
        // In word mode one access makes two DMA steps, low byte first. In byte mode it makes one
        // step and the high byte reads 0xff.
        if (size >= 2 && (dcr_ & kDcrWord)) v |= uint32_t(data_byte_read()) << 8;
        else if (size >= 2) v |= 0xff00;
        return v;
    }
    if (off == 0x1f) return 0x00;
    if (off >= 0x10) return size == 1 ? 0xff : 0xffff;
    const uint32_t v = reg_read(off);
    return size == 1 ? v : (v | 0xff00);
}

void Ne2000Chip::write(unsigned off, unsigned size, uint32_t v) {
    off &= 0x1f;
    if (off >= 0x10 && off < 0x18) {
        data_byte_write(static_cast<uint8_t>(v));
        if (size >= 2 && (dcr_ & kDcrWord)) data_byte_write(static_cast<uint8_t>(v >> 8));
        return;
    }
    if (off == 0x1f) {
        reset();
        return;
    }
    if (off < 0x10) reg_write(off, static_cast<uint8_t>(v));
}

bool Ne2000Chip::accepts(const uint8_t* f, size_t len) const {
    if (len < 6) return false;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(f, bcast, 6) == 0) return rcr_ & (kRcrBroad | kRcrPromisc);
    if (f[0] & 1) {
        if (!(rcr_ & (kRcrMulti | kRcrPromisc))) return false;
        // Promiscuous mode alone takes any group address; with the multicast bit set as well, the
        // hash filter below still decides.
        if (rcr_ & kRcrPromisc && !(rcr_ & kRcrMulti)) return true;
        // The top six CRC bits pick one of 64 filter bits: hash 43 tests bit 3 of mar_[5].
        const unsigned h = ether_crc32_be(f, 6) >> 26;
        return (mar_[h >> 3] >> (h & 7)) & 1;
    }
    if (rcr_ & kRcrPromisc) return true;
    return std::memcmp(f, par_.data(), 6) == 0;
}

void Ne2000Chip::receive(const uint8_t* frame, size_t len, uint32_t flags) {
    if ((cr_ & kCrStop) || !(cr_ & kCrStart) || (tcr_ & 0x06)) return;
    if (!accepts(frame, len)) return;
    if (flags & 0x1) {
        // A bad FCS: counted, not stored.
        count(1);
        rsr_ = 0x02;
        isr_ |= kIsrRxErr;
        update_irq();
        return;
    }
    // Runts are refused unless the receive configuration accepts them.
    if ((flags & 0x4) && len < kMinFrame && !(rcr_ & 0x02)) return;
    if (rcr_ & kRcrMonitor) {
        count(2);
        update_irq();
        return;
    }
    std::vector<uint8_t> f(frame, frame + len);
    if (f.size() < kMinFrame && !(flags & 0x4)) f.resize(kMinFrame, 0);
    const uint32_t fcs = ether_fcs(f.data(), f.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    // A stop page that is not above the start page gives a ring of 0, and then nothing is stored.
    const unsigned ring = pstop_ > pstart_ ? unsigned(pstop_ - pstart_) : 0;
    if (ring == 0 || curr_ < pstart_ || curr_ >= pstop_) return;
    // A 60-byte frame and its FCS give a count of 68 and take one page. A count of 252 still takes
    // one page, 253 takes two.
    const size_t count_bytes = 4 + f.size();
    // The chip moves its pointer as if four more bytes followed the count
    // (which already holds the header): a frame ending within the last
    // four bytes of a page, or exactly at its end, takes the next one too.
    const unsigned pages = static_cast<unsigned>((count_bytes + 4 + 255) / 256);
    // Pages the chip may fill before it reaches the boundary.
    const unsigned room = (unsigned(bnry_) + ring - curr_) % ring;
    // With a ring from 0x46 to 0x80 (58 pages), curr_ at 0x50 and bnry_ at 0x46, the room is 48
    // pages. When curr_ equals bnry_ the room is 0 and the frame is refused, so a full ring is not
    // overwritten.
    if (pages > room) {
        isr_ |= kIsrOvw;
        count(2);
        rsr_ = 0x10;
        update_irq();
        return;
    }
    unsigned next = curr_ + pages;
    if (next >= pstop_) next -= ring;
    const bool group = f[0] & 1;
    rsr_ = static_cast<uint8_t>(0x01 | (group ? 0x20 : 0));
    ++stored_;
    const bool bad = std::find(opt_.bad_header.begin(), opt_.bad_header.end(), stored_) != opt_.bad_header.end();
    const uint8_t hdr[4] = {rsr_, static_cast<uint8_t>(bad ? pstop_ : next), static_cast<uint8_t>(count_bytes),
                            static_cast<uint8_t>(count_bytes >> 8)};
    unsigned at = unsigned(curr_) << 8;
    const unsigned end = unsigned(pstop_) << 8, start = unsigned(pstart_) << 8;
    auto put = [&](uint8_t b) {
        set_mem(at, b);
        if (++at >= end) at = start;
    };
    for (uint8_t b : hdr) put(b);
    for (uint8_t b : f) put(b);
    // The pointer and kIsrRx change after the bytes are in memory, so a guest woken by the
    // interrupt finds a whole frame.
    curr_ = static_cast<uint8_t>(next);
    isr_ |= kIsrRx;
    update_irq();
}

}  // namespace emu
