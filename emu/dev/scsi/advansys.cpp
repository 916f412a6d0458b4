#include "dev/scsi/advansys.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

constexpr uint32_t kNsPerCycle = 1'000'000'000 / Clock::kCpuHz;

// A valid image: every target allowed sync, disconnect, tags and start
// motor, 240 queues, 32 tags, ID 7 with DMA speed 4, device control 0xffff.
std::vector<uint16_t> default_eeprom() {
    std::vector<uint16_t> w(AdvChip::kEepromWords, 0);
    uint8_t b[26] = {};
    b[0] = b[1] = b[2] = b[3] = 0xff;
    b[4] = 240;
    b[5] = 32;
    b[9] = 0x47;
    b[24] = b[25] = 0xff;
    w[0] = 0x0000;
    w[1] = 0x0000;
    uint16_t sum = static_cast<uint16_t>(w[0] + w[1]);
    for (int i = 0; i < 13; ++i) {
        w[32 + i] = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
        sum = static_cast<uint16_t>(sum + w[32 + i]);
    }
    w[45] = sum == 0 ? 0xaa55 : sum;
    return w;
}

}  // namespace

struct AdvChip::Task {
    int q = 0;
    unsigned target = 0, lun = 0;
    int tag = -1;
    std::vector<std::pair<uint32_t, uint32_t>> segs;
    uint64_t total = 0, pos = 0, saved = 0, moved = 0, overrun = 0;
    bool sdtr_sent = false, bdr = false, on_bus = false;
    // The queue's QC_DATA_IN/QC_DATA_OUT (0x08/0x10): the one way its data
    // may move; neither, either way.
    bool no_in = false, no_out = false;

    // Moves bytes between the segments at pos and `buf` (to memory when
    // `in`); how many fit.
    size_t move(DmaPort& dma, uint8_t* buf, size_t n, bool in) {
        size_t done = 0;
        uint64_t off = 0;
        for (const auto& [addr, len] : segs) {
            if (done == n) break;
            if (pos >= off + len) {
                off += len;
                continue;
            }
            const uint64_t within = pos - off;
            const size_t k = static_cast<size_t>(std::min<uint64_t>(len - within, n - done));
            const uint32_t a = static_cast<uint32_t>(addr + within);
            const bool ok = in ? dma.dma_write(a, buf + done, k) : dma.dma_read(a, buf + done, k);
            if (!ok) break;
            done += k;
            pos += k;
            off += len;
        }
        moved = std::max<uint64_t>(moved, pos);
        return done;
    }
};

AdvChip::AdvChip(Clock& clock, scsi::Bus& bus, DmaPort& dma, const Options& o)
    : clock_(clock), bus_(bus), dma_(dma), o_(o), engine_(bus),
      lram_((o.large_lram ? kLargeLram : kSmallLram) / 2, 0), eep_(default_eeprom()) {
    silence(o.silent_from, o.silent_count);
    if (o.silent_lba >= 0) silence_lba(o.silent_lba, o.silent_count);
    if (o.bad_lram >= 0) stick_lram(static_cast<uint32_t>(o.bad_lram), 0xffff);
    run_event_.fn = run_ev;
    run_event_.ctx = this;
    engine_.set_reselect_listener([this](unsigned t, unsigned l, int tag) {
        reselect_.emplace_back(t << 3 | l, tag);
        kick();
    });
    bus_.set_reset_listener([this] { bus_reset_seen(); });
    reset();
}

AdvChip::~AdvChip() {
    clock_.cancel(run_event_);
    bus_.set_reset_listener(nullptr);
}

bool AdvChip::load_eeprom(std::string& err) {
    if (o_.eeprom_path.empty()) return true;
    FILE* f = std::fopen(o_.eeprom_path.c_str(), "rb");
    if (!f) {
        err = "eeprom=" + o_.eeprom_path + ": cannot open";
        return false;
    }
    uint8_t buf[kEepromWords * 2];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    for (unsigned i = 0; i < kEepromWords; ++i)
        eep_[i] = 2 * i + 1 < n ? static_cast<uint16_t>(buf[2 * i] | buf[2 * i + 1] << 8) : 0xffff;
    return true;
}

void AdvChip::reset() {
    clock_.cancel(run_event_);
    drop_tasks();
    cfg_lw_ = static_cast<uint16_t>((bus_.initiator_id() & 7) << 8);
    cfg_mw_ = 0;
    eep_data_ = lram_addr_ = pc_ = status_ = ih_ = 0;
    eep_cmd_ = sync_ = chip_cfg_ = dma_speed_ = 0;
    ctrl_ = 0x20;
    scsi_id_ = static_cast<uint8_t>(bus_.initiator_id() & 7);
    eep_we_ = false;
    on_resume_ = nullptr;
    after_bus_ = nullptr;
    update_irq();
}

void AdvChip::drop_tasks() {
    tasks_.clear();
    ready_.clear();
    reselect_.clear();
    on_resume_ = nullptr;
    after_bus_ = nullptr;
}

// ---- LRAM.

uint16_t AdvChip::lram_word(uint32_t addr) const {
    const uint32_t i = (addr & 0xfffe) / 2;
    if (i < lram_.size() && (addr & 0xfffe) == stuck_addr_) return static_cast<uint16_t>(lram_[i] & ~stuck_mask_);
    return i < lram_.size() ? lram_[i] : 0xffff;
}

void AdvChip::set_lram_word(uint32_t addr, uint16_t v) {
    const uint32_t i = (addr & 0xfffe) / 2;
    if (i < lram_.size()) lram_[i] = v;
}

uint8_t AdvChip::lb(uint32_t a) const {
    const uint16_t w = lram_word(a);
    return static_cast<uint8_t>((a & 1) ? w >> 8 : w);
}

void AdvChip::sb(uint32_t a, uint8_t v) {
    uint16_t w = lram_word(a);
    w = (a & 1) ? static_cast<uint16_t>((w & 0x00ff) | v << 8) : static_cast<uint16_t>((w & 0xff00) | v);
    set_lram_word(a, w);
}

uint32_t AdvChip::ld(uint32_t a) const { return lram_word(a) | uint32_t(lram_word(a + 2)) << 16; }

void AdvChip::sd(uint32_t a, uint32_t v) {
    set_lram_word(a, static_cast<uint16_t>(v));
    set_lram_word(a + 2, static_cast<uint16_t>(v >> 16));
}

void AdvChip::lram_written(uint32_t addr) {
    if (addr == 0x36) {
        const uint8_t stop = lb(0x36);
        if (stop & 0x10) {
            // Clean up: the ready blocks the host aborted go to the done list.
            for (auto it = ready_.begin(); it != ready_.end();) {
                if (lb(qa(*it) + 2) & 0x40) {
                    const int q = *it;
                    it = ready_.erase(it);
                    post_done(q, 2, 0, 0, 0);
                } else {
                    ++it;
                }
            }
            // And those it took but never got onto the bus.
            for (auto it = tasks_.begin(); it != tasks_.end();) {
                const int q = it->first;
                if ((lb(qa(q) + 2) & 0x40) && !it->second->on_bus) {
                    it = tasks_.erase(it);
                    post_done(q, 2, 0, 0, 0);
                } else {
                    ++it;
                }
            }
            sb(0x36, static_cast<uint8_t>(stop & ~0x10));
        }
        if (lb(0x36) & 0x20) sb(0x36, static_cast<uint8_t>(lb(0x36) & ~0x20));
        kick();
        return;
    }
    if (addr < 0x4000 || ((addr - 0x4000) & 63) != 2) return;
    const int q = static_cast<int>((addr - 0x4000) / 64);
    const uint8_t st = lb(addr);
    if (q < 1 || !(st & 0x01) || (st & 0xc0) || (lb(qa(q) + 4) & 0x02)) return;
    if (tasks_.count(q) || std::find(ready_.begin(), ready_.end(), q) != ready_.end()) return;
    ready_.push_back(q);
    kick();
}

// ---- Registers.

bool AdvChip::running() const { return !(ctrl_ & 0x20) && pc_ == 0x80; }

void AdvChip::update_irq() {
    const bool level = (status_ & 0x03) && (cfg_lw_ & 0x20);
    if (level != irq_level_) {
        irq_level_ = level;
        if (irq_) irq_(level);
    }
}

void AdvChip::raise_int() {
    status_ |= 0x01;
    update_irq();
}

uint32_t AdvChip::read(unsigned off, unsigned size) {
    const bool bank1 = (ctrl_ & 0x03) == 0x02;
    if (size == 2) {
        switch (off) {
        case 0x00: return 0x00c1;
        case 0x02: return bank1 ? ih_ : cfg_lw_;
        case 0x04: return cfg_mw_;
        case 0x06: return eep_data_;
        case 0x08: {
            const uint16_t v = lram_word(lram_addr_);
            lram_addr_ = static_cast<uint16_t>(lram_addr_ + 2);
            return v;
        }
        case 0x0a: return lram_addr_;
        case 0x0c: return pc_;
        case 0x0e: {
            uint16_t v = status_ & 0x03;
            if (ctrl_ & 0x20 || pc_ != 0x80) v |= 0x10;
            return v;
        }
        default: return read(off, 1) | read(off + 1, 1) << 8;
        }
    }
    switch (off) {
    case 0x00: return 0xc1;
    case 0x01: return o_.bad_signature ? 0x00 : 0x25;
    case 0x03: return o_.chip_version;
    case 0x05: return bank1 ? static_cast<uint8_t>(1u << (scsi_id_ & 7)) : 0;
    case 0x07: return bank1 ? dma_speed_ : eep_cmd_;
    case 0x09: return 0;
    case 0x0b: return sync_;
    case 0x0d: return chip_cfg_;
    case 0x0f: return ctrl_;
    default: return 0;
    }
}

void AdvChip::write(unsigned off, unsigned size, uint32_t v) {
    const bool bank1 = (ctrl_ & 0x03) == 0x02;
    if (size == 2) {
        const uint16_t w = static_cast<uint16_t>(v);
        switch (off) {
        case 0x02:
            if (bank1) {
                ih_ = w;
            } else {
                cfg_lw_ = w;
                update_irq();
            }
            return;
        case 0x04: cfg_mw_ = w; return;
        case 0x06: eep_data_ = w; return;
        case 0x08: {
            const uint16_t a = lram_addr_;
            set_lram_word(a, w);
            lram_addr_ = static_cast<uint16_t>(lram_addr_ + 2);
            lram_written(a & 0xfffe);
            return;
        }
        case 0x0a: lram_addr_ = w; return;
        case 0x0c: pc_ = w; return;
        case 0x0e:
            if (w & 0x0100) status_ &= static_cast<uint16_t>(~0x01);
            if (w & 0x1000) status_ &= static_cast<uint16_t>(~0x02);
            update_irq();
            return;
        default:
            write(off, 1, v & 0xff);
            write(off + 1, 1, (v >> 8) & 0xff);
            return;
        }
    }
    const uint8_t b = static_cast<uint8_t>(v);
    switch (off) {
    case 0x05:
        if (bank1) scsi_id_ = b & 7;
        return;
    case 0x07:
        if (bank1)
            dma_speed_ = b;
        else
            eep_command(b);
        return;
    case 0x0b: sync_ = b; return;
    case 0x0d: chip_cfg_ = b; return;
    case 0x0f: control(b); return;
    default: return;
    }
}

void AdvChip::control(uint8_t v) {
    if (v & 0x40) {
        bus_.reset();  // SCSI reset: our reset listener forgets the tasks
        status_ &= static_cast<uint16_t>(~0x02);  // our own reset is not "seen"
    }
    if (v & 0x80) {
        drop_tasks();
        status_ = 0;
    }
    const bool was_halted = ctrl_ & 0x20;
    ctrl_ = v & 0x3f & ~0x40;
    update_irq();
    if (!(ctrl_ & 0x20)) {
        if (on_resume_) {
            auto f = std::move(on_resume_);
            on_resume_ = nullptr;
            f();
        }
        // Done blocks the host has not taken yet interrupt again.
        const int tail = lram_word(0x5a) & 0xff;
        if (running() && tail >= 1 && lb(qa(tail)) != 0xff && !(status_ & 0x01) && !on_resume_) {
            const int next = lb(qa(tail));
            if (next >= 1 && (lb(qa(next) + 2) & 0x80)) raise_int();
        }
        if (was_halted) kick();
    }
}

void AdvChip::eep_command(uint8_t cmd) {
    eep_cmd_ = cmd;
    if ((cmd & 0xc0) == 0x80) {
        eep_data_ = eep_[cmd & 0x3f];
    } else if (cmd == 0x30) {
        eep_we_ = true;
    } else if (cmd == 0x00) {
        eep_we_ = false;
    } else if ((cmd & 0xc0) == 0x40 && eep_we_) {
        eep_[cmd & 0x3f] = eep_data_;
        ++eep_writes_;
        if (o_.eeprom_rw && !o_.eeprom_path.empty()) {
            if (FILE* f = std::fopen(o_.eeprom_path.c_str(), "r+b")) {
                const uint8_t bytes[2] = {static_cast<uint8_t>(eep_data_), static_cast<uint8_t>(eep_data_ >> 8)};
                std::fseek(f, 2 * (cmd & 0x3f), SEEK_SET);
                std::fwrite(bytes, 1, 2, f);
                std::fclose(f);
            }
        }
    }
}

// ---- The queue protocol.

void AdvChip::kick(uint64_t delay_ns) {
    const uint64_t when = clock_.now() + std::max<uint64_t>(1, delay_ns / kNsPerCycle);
    if (!run_event_.queued || run_event_.when > when) clock_.schedule(run_event_, when);
}

void AdvChip::run_ev(void* p) { static_cast<AdvChip*>(p)->run(); }

void AdvChip::run() {
    if (!running() || on_resume_) return;
    if (after_bus_) {
        auto f = std::move(after_bus_);
        after_bus_ = nullptr;
        f();
        return;
    }
    if (engine_.reselection_pending()) {
        unsigned key = 0;
        int tag = -1;
        if (!reselect_.empty()) {
            key = reselect_.front().first;
            tag = reselect_.front().second;
            reselect_.pop_front();
        }
        resume_task(key >> 3, key & 7, tag);
        return;
    }
    if (lb(0x36) != 0) return;  // queue execution stopped
    while (!ready_.empty()) {
        const int q = ready_.front();
        ready_.pop_front();
        const uint8_t st = lb(qa(q) + 2);
        if (!(st & 0x01) || (st & 0xc0)) continue;
        start(q);
        return;
    }
}

scsi::Engine::Hooks AdvChip::hooks(Task& t) {
    scsi::Engine::Hooks h;
    h.dma_in = [this, &t](const uint8_t* p, size_t n) {
        if (t.no_in) {
            t.overrun += n;
            return size_t(0);
        }
        std::vector<uint8_t> tmp(p, p + n);
        const size_t k = t.move(dma_, tmp.data(), n, true);
        t.overrun += n - k;
        return k;
    };
    h.dma_out = [this, &t](uint8_t* p, size_t n) {
        if (t.no_out) {
            t.overrun += n;
            return size_t(0);
        }
        const size_t k = t.move(dma_, p, n, false);
        t.overrun += n - k;
        return k;
    };
    // The chip's offset field is four bits: a target's own SDTR gets at
    // most 15 back (the host's halt service decides what comes next); the
    // answer to ours is taken as it is.
    h.message = [&t](const std::vector<uint8_t>& m) -> std::vector<uint8_t> {
        if (m.size() >= 5 && m[0] == scsi::kMsgExtended && m[2] == scsi::kExtSdtr) {
            if (t.sdtr_sent) return {};
            return {scsi::kMsgExtended, 3, scsi::kExtSdtr, m[3], std::min<uint8_t>(m[4], 15)};
        }
        if (m.size() >= 4 && m[0] == scsi::kMsgExtended && m[2] == scsi::kExtWdtr)
            return {scsi::kMsgExtended, 2, scsi::kExtWdtr, 0};
        if (m[0] == scsi::kMsgReject) return {};
        return {scsi::kMsgReject};
    };
    h.pointers = [&t](uint8_t msg, uint8_t arg) {
        if (msg == scsi::kMsgSaveDataPointer) t.saved = t.pos;
        if (msg == scsi::kMsgRestorePointers) t.pos = t.saved;
        if (msg == scsi::kMsgIgnoreWideResidue) t.pos -= std::min<uint64_t>(t.pos, arg);
    };
    return h;
}

void AdvChip::start(int q) {
    const uint32_t a = qa(q);
    auto t = std::make_unique<Task>();
    t->q = q;
    const uint8_t tix = lb(a + 26);
    t->target = tix & 7;
    t->lun = lb(a + 7) & 7;
    const uint8_t cntl = lb(a + 4), tag = lb(a + 29);
    t->no_in = (cntl & 0x18) == 0x10;
    t->no_out = (cntl & 0x18) == 0x08;
    t->segs.emplace_back(ld(a + 8), ld(a + 12));
    if (cntl & 0x04) {
        int c = q;
        for (int i = 0; i < lb(a + 5); ++i) {
            c = lb(qa(c));
            if (c < 1 || c == 0xff) break;
            const uint32_t ca = qa(c);
            const int n = std::min(lb(ca + 7) + 1, 7);
            for (int k = 0; k < n; ++k) t->segs.emplace_back(ld(ca + 8 + 8 * k), ld(ca + 12 + 8 * k));
        }
    }
    for (const auto& s : t->segs) t->total += s.second;
    ++commands_;
    sb(0x4000 + t->target, static_cast<uint8_t>(lb(0x4000 + t->target) + 1));
    Task& task = *t;
    tasks_[q] = std::move(t);
    if (silent_from_ && silent_count_ && commands_ >= silent_from_ && commands_ - silent_from_ < silent_count_) return;
    const uint8_t op = lb(a + 36);
    if (silent_lba_count_ && (op == 0x08 || op == 0x0a || op == 0x28 || op == 0x2a)) {
        const int64_t lba = (op & 0x20) ? int64_t(lb(a + 38)) << 24 | lb(a + 39) << 16 | lb(a + 40) << 8 | lb(a + 41)
                                        : int64_t(lb(a + 37) & 0x1f) << 16 | lb(a + 38) << 8 | lb(a + 39);
        if (lba == silent_lba_) {
            --silent_lba_count_;
            return;
        }
    }  // never answered

    scsi::Engine::Request r;
    r.target = task.target;
    r.lun = task.lun;
    r.disconnect = (lb(0x52) >> task.target & 1) && !(tag & 0x08);
    if ((tag & 0x20) && (tag & 0x03) != 0x03) {
        r.tag_type = tag & 0x23;
        r.tag = static_cast<uint8_t>(q);
        task.tag = q;
    }
    if (cntl & 0x40) {
        const uint8_t m0 = lb(0);
        const size_t len = m0 == 0x01 ? std::min<size_t>(lb(1) + 2u, 8) : 1;
        for (size_t i = 0; i < len; ++i) r.messages.push_back(lb(static_cast<uint32_t>(i)));
        task.sdtr_sent = m0 == 0x01 && lb(2) == 0x01;
        task.bdr = m0 == scsi::kMsgBusDeviceReset;
    }
    const uint8_t cdb_len = std::min<uint8_t>(lb(a + 28), 16);
    for (uint8_t i = 0; i < cdb_len; ++i) r.cdb.push_back(lb(a + 36 + i));
    auto h = hooks(task);
    task.on_bus = true;
    const auto o = engine_.select(r, h);
    if (o.stop == scsi::Engine::Stop::Busy) {
        sb(0x4000 + task.target, static_cast<uint8_t>(lb(0x4000 + task.target) - 1));
        tasks_.erase(q);
        ready_.push_front(q);
        kick(o.bus_ns + 1000);
        return;
    }
    finish(task, o);
}

void AdvChip::resume_task(unsigned target, unsigned lun, int tag) {
    Task* t = nullptr;
    if (tag >= 0) {
        auto it = tasks_.find(tag);
        if (it != tasks_.end()) t = it->second.get();
    } else {
        for (auto& [q, p] : tasks_)
            if (p->target == target && p->lun == lun && p->tag < 0) t = p.get();
    }
    if (!t) {
        // Nobody waits for it any more (aborted, or lost in a reset).
        Task sink;
        auto h = hooks(sink);
        const auto o = engine_.resume(h);
        kick(o.bus_ns + 1000);
        return;
    }
    auto h = hooks(*t);
    finish(*t, engine_.resume(h));
}

void AdvChip::finish(Task& t, const scsi::Engine::Outcome& o) {
    using Stop = scsi::Engine::Stop;
    const int q = t.q;
    kick(o.bus_ns + 1000);
    const uint32_t remain = static_cast<uint32_t>(t.total > t.moved ? t.total - t.moved : 0);
    auto done = [this, q](uint8_t d, uint8_t h, uint8_t s, uint32_t rem) {
        tasks_.erase(q);
        post_done(q, d, h, s, rem);
    };
    switch (o.stop) {
    case Stop::Disconnected: return;
    case Stop::SelectionTimeout: done(4, 0x11, 0, remain); return;
    case Stop::Complete: break;
    default:
        if (t.bdr)
            done(1, 0, 0, 0);
        else
            done(4, 0x13, 0, remain);
        return;
    }
    const uint8_t status = o.status;
    const uint64_t overrun = t.overrun;
    auto by_status = [this, q, status, remain, overrun, done]() {
        const uint32_t a = qa(q);
        sb(a + 34, status);
        if (status == 0x00) {  // GOOD
            // Short of the buffer is success with what was left; past its
            // end (or the other way from the queue's) a data overrun.
            if (overrun == 0)
                done(1, 0, 0, remain);
            else
                done(4, 0x12, 0, remain);
        } else if (status == 0x02) {
            halt_for(0x8100, q, [this, q, remain]() { auto_sense(q, remain); });
        } else if (status == 0x28 || status == 0x08) {
            halt_for(0x8200, q, [this, q]() {
                auto it = tasks_.find(q);
                if (it != tasks_.end()) {
                    const unsigned tgt = it->second->target;
                    sb(0x4000 + tgt, static_cast<uint8_t>(lb(0x4000 + tgt) - 1));
                    tasks_.erase(it);
                }
                ready_.push_back(q);
                kick(1'000'000);
            });
        } else {
            done(4, 0, status, remain);
        }
    };
    // The target's answer to our SDTR (or its own) goes to the host first.
    for (const auto& m : o.messages) {
        if (m.size() >= 5 && m[0] == scsi::kMsgExtended && m[2] == scsi::kExtSdtr) {
            for (size_t i = 0; i < 8; ++i) sb(0x08 + static_cast<uint32_t>(i), i < m.size() ? m[i] : 0);
            halt_for(0x8000, q, by_status);
            return;
        }
        if (t.sdtr_sent && m.size() == 1 && m[0] == scsi::kMsgReject) {
            halt_for(0x4000, q, by_status);
            return;
        }
    }
    by_status();
}

// After the host's check-condition service: the REQUEST SENSE it asked
// for once the bus is free (the failed command's data phase may still hold
// it), then the block is done.
void AdvChip::auto_sense(int q, uint32_t remain) {
    const uint32_t qa0 = qa(q);
    if (lb(qa0 + 4) & 0x80) {
        Task s;
        s.q = q;
        s.segs.emplace_back(ld(qa0 + 16), lb(qa0 + 20));
        scsi::Engine::Request r;
        r.target = lb(qa0 + 26) & 7;
        r.lun = lb(qa0 + 7) & 7;
        r.disconnect = false;
        r.cdb = {0x03, 0, 0, 0, lb(qa0 + 20), 0};
        auto h = hooks(s);
        if (engine_.select(r, h).stop == scsi::Engine::Stop::Busy) {
            after_bus_ = [this, q, remain]() { auto_sense(q, remain); };
            kick(1000);
            return;
        }
    }
    tasks_.erase(q);
    post_done(q, 4, 0, 0x02, remain);
}

void AdvChip::post_done(int q, uint8_t d, uint8_t h, uint8_t s, uint32_t remain) {
    const uint32_t a = qa(q);
    sb(a + 32, d);
    sb(a + 33, h);
    sb(a + 34, s);
    sb(a + 35, 0);
    sd(a + 60, remain);
    const unsigned tgt = lb(a + 26) & 7;
    if (d != 2) sb(0x4000 + tgt, static_cast<uint8_t>(lb(0x4000 + tgt) ? lb(0x4000 + tgt) - 1 : 0));
    sb(a + 2, static_cast<uint8_t>((lb(a + 2) & 0x41) | 0x80));
    int last = q;
    if (lb(a + 4) & 0x04)
        for (int i = 0; i < lb(a + 5); ++i) {
            const int n = lb(qa(last));
            if (n < 1 || n == 0xff) break;
            last = n;
        }
    sb(qa(last), 0xff);
    const int end = lb(0x49);
    if (end >= 1) sb(qa(end), static_cast<uint8_t>(q));
    sb(0x49, static_cast<uint8_t>(last));
    raise_int();
}

void AdvChip::halt_for(uint16_t code, int q, std::function<void()> then) {
    set_lram_word(0x40, code);
    sb(0x4d, static_cast<uint8_t>(q));
    ctrl_ |= 0x30;
    on_resume_ = std::move(then);
    raise_int();
}

void AdvChip::bus_reset_seen() {
    drop_tasks();
    status_ |= 0x02;
    update_irq();
}

}  // namespace emu
