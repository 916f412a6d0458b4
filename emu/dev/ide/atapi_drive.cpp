/*
 * Runs a packet device as a small state machine on one clock event. A command or a finished
 * transfer calls schedule(), which marks the drive busy and records the next step, and event()
 * later carries that step out. PACKET latches the transfer settings, write_data() collects the
 * packet, execute() gives it to the SCSI unit, and the data then moves in PIO bursts or one DMA
 * move until complete() posts status and raises the interrupt. Resets cancel the pending event
 * before queuing their own. The free functions turn options into a configuration and the
 * configuration into the unit.
 */
#include "dev/ide/atapi_drive.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Identification strings: two characters per word, the first in the high byte.
void id_string(uint16_t* w, unsigned words, const std::string& s) {
    // Text longer than 2 * words is cut and shorter text is padded with spaces, so "ABC" in two
    // words gives 0x4142, 0x4320. The casts to uint8_t keep a negative char from spreading sign
    // bits over its neighbour.
    for (unsigned i = 0; i < words; ++i) {
        const char a = 2 * i < s.size() ? s[2 * i] : ' ';
        const char b = 2 * i + 1 < s.size() ? s[2 * i + 1] : ' ';
        w[i] = static_cast<uint16_t>(uint8_t(a) << 8 | uint8_t(b));
    }
}

// The unit's blocks are the channel's backing store.
class BackingMedium final : public scsi::Medium {
public:
    // Keeps a reference, so the backing must outlive the medium. The writable flag is just an
    // answer for the unit to consult; write() and resize() forward whatever its value.
    BackingMedium(BlockBacking& b, bool writable) : b_(b), writable_(writable) {}
    uint64_t size() const override { return b_.size(); }
    bool read(uint64_t off, void* buf, size_t n) override { return b_.read(off, buf, n); }
    bool write(uint64_t off, const void* buf, size_t n) override { return b_.write(off, buf, n); }
    bool resize(uint64_t bytes) override { return b_.resize(bytes); }
    bool writable() const override { return writable_; }
    void write_command_taken(uint64_t lba, uint32_t blocks) override { b_.write_command_taken(lba, blocks); }

private:
    BlockBacking& b_;
    bool writable_;
};

}  // namespace

bool parse_atapi_drive_option(const std::string& key, const std::string& value, AtapiDriveConfig& cfg, bool& known,
                              std::string& err) {
    // The keys handled here return directly with known still true; every other key is left to
    // scsi::check_lun_option, which receives known and err to fill in.
    known = true;
    if (key == "raw" && value.empty()) {
        cfg.raw = true;
        return true;
    }
    if (key == "refuse-pio4" && value.empty()) {
        cfg.refuse_pio4 = true;
        return true;
    }
    if (key == "drq") {
        if (value != "intr" && value != "ready") {
            err = "drq is intr or ready";
            return false;
        }
        cfg.packet_irq = value == "intr";
        return true;
    }
    if (key == "ask-more") {
        // The order matters: the digit and length tests run before std::stoul, which throws on
        // text without a number or out of range. "4096" passes, while "7" (odd) and "4098" (too
        // large) are refused.
        if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(value) > 4096 || std::stoul(value) % 2) {
            err = "ask-more is an even byte count up to 4096";
            return false;
        }
        cfg.ask_more = static_cast<unsigned>(std::stoul(value));
        return true;
    }
    if (key == "dsc") {
        if (value != "never") {
            err = "dsc takes never";
            return false;
        }
        cfg.dsc_never = true;
        return true;
    }
    if (!scsi::check_lun_option(key, value, known, err)) return false;
    // The unit's keys are recorded in the order given and not applied to cfg.lun here.
    cfg.lun_keys.emplace_back(key, value);
    return true;
}

scsi::LunConfig::Type atapi_lun_type(AtapiDriveConfig::Kind kind) {
    switch (kind) {
    case AtapiDriveConfig::Kind::Tape: return scsi::LunConfig::Type::Tape;
    case AtapiDriveConfig::Kind::Disk: return scsi::LunConfig::Type::Disk;
    case AtapiDriveConfig::Kind::Unknown: return scsi::LunConfig::Type::Unknown;
    // A CD leaves the switch and takes the return below, which also gives a value outside the enum
    // a defined result.
    case AtapiDriveConfig::Kind::Cd: break;
    }
    return scsi::LunConfig::Type::Cd;
}

void atapi_inquiry_identity(const std::string& model, std::string& vendor, std::string& product) {
    const size_t sp = model.find(' ');
    // The first word becomes the vendor only if it has 1 to 8 characters, the width of the INQUIRY
    // vendor field. The default model thus yields the product "EMULATED CD-ROM", 15 of the 16
    // characters allowed. A model with no space, a leading space or a longer first word goes whole
    // into the product, cut at 16, under the fixed vendor.
    if (sp != std::string::npos && sp > 0 && sp <= 8) {
        vendor = model.substr(0, sp);
        product = model.substr(sp + 1, 16);
    } else {
        vendor = "SORVIK";
        product = model.substr(0, 16);
    }
}

scsi::LunConfig atapi_lun_config(const AtapiDriveConfig& cfg) {
    // A ready-made unit is taken as it is: kind, model, firmware and serial do not alter it,
    // though identify() still reports the strings from cfg.
    if (cfg.lun) return *cfg.lun;
    scsi::LunConfig c = scsi::lun_defaults(atapi_lun_type(cfg.kind));
    atapi_inquiry_identity(cfg.model, c.vendor, c.product);
    c.revision = cfg.firmware.substr(0, 4);
    c.serial = cfg.serial;
    c.atapi = true;
    return c;
}

const char* atapi_drive_options_help() {
    return "                        packet devices (type=cd: a read-only CD-ROM on an ISO image;\n"
           "                        type=tape: a tape on a tape image; type=disk: a direct-access disk;\n"
           "                        type=unknown: a device of another type):\n"
           "                        raw (PIO reads offer 2352-byte blocks), ask-more=N (data-out phases\n"
           "                        ask N bytes more than the command carries), refuse-pio4 (SET FEATURES\n"
           "                        PIO mode 4 aborts), drq=intr|ready (the packet is asked for with an\n"
           "                        interrupt, the default, or with DRQ alone), dsc=never (a tape that\n"
           "                        never shows seek complete); pio=, mwdma=, udma=,\n"
           "                        model=, serial=, firmware= as for ATA drives\n";
}

AtapiDrive::AtapiDrive(Clock& clock, BlockBacking& disk, const AtapiDriveConfig& cfg)
    : clock_(clock), cfg_(cfg) {
    scsi::LunConfig lc = atapi_lun_config(cfg_);
    // The unit gets a bare pointer to this medium, so the medium is made first. The member order
    // in the class destroys lun_ before medium_.
    medium_ = std::make_unique<BackingMedium>(disk, !lc.read_only);
    lun_ = scsi::make_lun(lc, medium_.get());
    // A disk whose capacity needs 16-byte commands takes 16-byte packets.
    if (lc.type == scsi::LunConfig::Type::Disk && lc.blocks.value_or(disk.size() / std::max(1u, lc.block_size)) > 0xffffffffull)
        packet_len_ = 16;
    // The event must be wired up before reset(), which schedules it. By now the packet length is
    // settled too: with 512-byte blocks, a 2 TiB disk has 2^32 blocks, one more than 32 bits can
    // count, and so takes 16-byte packets.
    ev_.fn = on_event;
    ev_.ctx = this;
    reset();
}

// The event carries a pointer to this object, so it must not fire after destruction.
AtapiDrive::~AtapiDrive() { clock_.cancel(ev_); }

void AtapiDrive::on_event(void* ctx) { static_cast<AtapiDrive*>(ctx)->event(); }

void AtapiDrive::set_power(PowerSwitch* power) {
    // Without a switch no hook is installed. With one, the unit keeps the bare pointer, so the
    // switch must last as long as the unit may use it.
    if (!power) return;
    lun_->set_power_cut([power](const std::string& why) { power->power_cut(why); });
}

// Clock cycles to nanoseconds, with the CPU rate first reduced to whole MHz: at 100 MHz, 250
// cycles give 250 * 1000 / 100 = 2500 ns.
uint64_t AtapiDrive::now_ns() const { return clock_.now() * 1000 / (Clock::kCpuHz / 1'000'000); }

void AtapiDrive::unit_reset() { lun_->reset(now_ns()); }

// The register values by which a host tells a packet device from an ATA disk. Of the device
// register only bit 4, the drive select, survives.
void AtapiDrive::signature() {
    count_ = 1;
    sector_ = 1;
    cyl_lo_ = 0x14;
    cyl_hi_ = 0xeb;
    device_ &= 0x10;
}

void AtapiDrive::reset() {
    clock_.cancel(ev_);
    signature();
    feature_ = 0;
    error_ = 0x01;  // diagnostics passed
    devctl_ = 0;
    irq_ = false;
    phase_ = Phase::Busy;
    status_ = kBsy;
    burst_.clear();
    check_ = false;
    // 0xff means no mode selected. Only this full reset forgets the modes; a software reset or
    // DEVICE RESET keeps them.
    pio_sel_ = mwdma_sel_ = udma_sel_ = 0xff;
    unit_reset();
    schedule(Next::Reset, cfg_.reset_us);
}

// There is one event and one next_, so a single step can be pending. Time is charged per command
// and per byte: 2048 bytes at 10 ns add 20.48 us to the fixed delay.
void AtapiDrive::schedule(Next next, uint64_t us, uint64_t bytes) {
    next_ = next;
    status_ = kBsy;
    phase_ = Phase::Busy;
    clock_.schedule(ev_, clock_.now() + Clock::us_to_cycles(us) + Clock::ns_to_cycles(bytes * kByteNs));
}

void AtapiDrive::set_irq() {
    irq_ = true;
    // host_ stays null until set_host() is called, and the constructor's reset() runs before that.
    if (host_) host_->drive_irq_changed();
}

void AtapiDrive::clear_irq() {
    // Returning early when nothing is pending means the host hears only of real changes.
    if (!irq_) return;
    irq_ = false;
    if (host_) host_->drive_irq_changed();
}

uint8_t AtapiDrive::read_reg(unsigned off, bool) {
    switch (off) {
    // Offset 1 is two registers: reads give the error, while writes set the feature.
    case 1: return error_;
    case 2: return count_;
    case 3: return sector_;
    case 4: return cyl_lo_;
    case 5: return cyl_hi_;
    // Bits 7 and 5 of the device register read as ones whatever was written.
    case 6: return static_cast<uint8_t>(device_ | 0xa0);
    default: return status_;
    }
}

void AtapiDrive::write_reg(unsigned off, uint8_t v) {
    switch (off) {
    case 1: feature_ = v; break;
    case 2: count_ = v; break;
    case 3: sector_ = v; break;
    case 4: cyl_lo_ = v; break;
    case 5: cyl_hi_ = v; break;
    case 6: device_ = v; break;
    default: break;
    }
}

void AtapiDrive::device_control(uint8_t v) {
    // Setting SRST stops all work and holds the drive busy; the reset itself runs when the bit is
    // cleared. The old value is needed because a write with SRST clear, such as one that changes
    // another control bit, must not reset the drive.
    const bool was = (devctl_ & AtaDrive::kSrst) != 0;
    devctl_ = v;
    if (v & AtaDrive::kSrst) {
        clock_.cancel(ev_);
        phase_ = Phase::Busy;
        status_ = kBsy;
        burst_.clear();
        clear_irq();
    } else if (was) {
        signature();
        error_ = 0x01;
        ++resets_;
        unit_reset();
        schedule(Next::Reset, cfg_.reset_us);
    }
}

uint8_t AtapiDrive::dsc() const { return cfg_.kind == AtapiDriveConfig::Kind::Tape && cfg_.dsc_never ? 0 : kDsc; }

void AtapiDrive::write_command(uint8_t cmd) {
    // DEVICE RESET is taken whatever the device is doing (but for a unit
    // whose power is cut: the run ends there).
    if (cmd == 0x08 && lun_->powered()) {
        clock_.cancel(ev_);
        clear_irq();
        signature();
        error_ = 0x01;
        burst_.clear();
        ++resets_;
        unit_reset();
        schedule(Next::Reset, cfg_.reset_us);
        return;
    }
    // A busy drive drops the command without a trace. A drive waiting in a data phase is not busy,
    // so a new command is accepted there and abandons the old one.
    if (status_ & kBsy) return;
    clear_irq();
    error_ = 0;
    switch (cmd) {
    case 0xa1:  // IDENTIFY PACKET DEVICE
        schedule(Next::Identify, kCommandUs);
        return;
    case 0xec:  // IDENTIFY DEVICE: not a command of packet devices
        // The signature is put back before the abort, so the host that probed for an ATA disk
        // finds 0x14 and 0xeb in the cylinder registers.
        signature();
        finish_ata(false);
        return;
    case 0xef:
        set_features();
        return;
    case 0xa0: {  // PACKET
        // Both values are latched now because next_burst() reuses the cylinder registers for the
        // actual byte count. Cylinder high 0x08 and low 0x00 give a limit of 2048.
        dma_ = (feature_ & 0x01) != 0;
        limit_ = static_cast<uint16_t>(cyl_hi_ << 8 | cyl_lo_);
        if (dma_ && cfg_.mwdma_max < 0 && cfg_.udma_max < 0) {
            finish_ata(false);
            return;
        }
        schedule(Next::Packet, kCommandUs);
        return;
    }
    case 0x00:  // NOP
    default:
        finish_ata(false);
        return;
    }
}

// Ends a command that has no packet, after the command delay. The outcome is kept in ata_ok_
// because event() builds the final status later; success travels as Next::Ready and failure as
// Next::None.
void AtapiDrive::finish_ata(bool ok) {
    error_ = ok ? 0 : kAbrt;
    next_ = ok ? Next::Ready : Next::None;
    status_ = kBsy;
    phase_ = Phase::Busy;
    clock_.schedule(ev_, clock_.now() + Clock::us_to_cycles(kCommandUs));
    ata_ok_ = ok;
}

void AtapiDrive::set_features() {
    bool ok = true;
    // Subcommand 0x03 sets the transfer mode from the sector count: the upper five bits choose the
    // kind, the lower three the mode. So 0x0c is PIO 4, 0x22 multiword DMA 2 and 0x42 Ultra DMA 2.
    // Other subcommands succeed without effect.
    if (feature_ == 0x03) {
        const uint8_t m = count_;
        if ((m & 0xf8) == 0x08 || m <= 0x01) {
            const int mode = m <= 0x01 ? 0 : (m & 7);
            ok = mode <= cfg_.pio_max && !(cfg_.refuse_pio4 && mode == 4);
            if (ok) pio_sel_ = static_cast<uint8_t>(mode);
        } else if ((m & 0xf8) == 0x20 && int(m & 7) <= cfg_.mwdma_max) {
            mwdma_sel_ = m & 7;
            udma_sel_ = 0xff;
        } else if ((m & 0xf8) == 0x40 && int(m & 7) <= cfg_.udma_max) {
            udma_sel_ = m & 7;
            mwdma_sel_ = 0xff;
        } else {
            ok = false;
        }
    }
    finish_ata(ok);
}

void AtapiDrive::event() {
    const Next n = next_;
    // Cleared before the step runs, since a step may call schedule() and set it anew.
    next_ = Next::None;
    switch (n) {
    case Next::Reset:
        phase_ = Phase::Idle;
        // After a reset DRDY stays clear and no interrupt is raised; later command completions
        // show DRDY again.
        status_ = 0;
        return;
    case Next::None:  // an ATA command that failed
        phase_ = Phase::Idle;
        status_ = static_cast<uint8_t>(kDrdy | dsc() | (ata_ok_ ? 0 : kErr));
        set_irq();
        return;
    case Next::Ready:
        phase_ = Phase::Idle;
        status_ = static_cast<uint8_t>(kDrdy | dsc());
        set_irq();
        return;
    case Next::Identify: {
        uint16_t w[256];
        identify(w);
        // Words go out low byte first, the order in which read_data() reassembles them.
        burst_.assign(512, 0);
        for (unsigned i = 0; i < 256; ++i) {
            burst_[2 * i] = static_cast<uint8_t>(w[i]);
            burst_[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
        }
        burst_pos_ = 0;
        ata_in_ = true;
        phase_ = Phase::DataIn;
        status_ = static_cast<uint8_t>(kDrdy | dsc() | kDrq);
        set_irq();
        return;
    }
    case Next::Packet:
        phase_ = Phase::Packet;
        cdb_len_ = 0;
        // CoD set with IO clear tells the host that the drive is asking for the packet, not for
        // data.
        count_ = kCoD;
        status_ = static_cast<uint8_t>(kDrdy | dsc() | kDrq);
        if (cfg_.packet_irq) set_irq();
        return;
    case Next::Execute:
        execute();
        return;
    case Next::Burst:
        next_burst();
        return;
    case Next::Dma:
        run_dma();
        return;
    case Next::Complete:
        complete();
        return;
    }
}

uint32_t AtapiDrive::read_data(unsigned size) {
    // Outside a data-in phase a read gives 0 and moves nothing.
    if (phase_ != Phase::DataIn) return 0;
    uint32_t v = 0;
    // The first byte lands in the low bits: 0x34 then 0x12 reads as 0x1234. An access running past
    // the burst gets zeros in its upper bytes, and the one that empties the burst moves the
    // command on.
    for (unsigned i = 0; i < size && burst_pos_ < burst_.size(); ++i) v |= uint32_t(burst_[burst_pos_++]) << (8 * i);
    if (burst_pos_ >= burst_.size()) burst_done();
    return v;
}

void AtapiDrive::write_data(unsigned size, uint32_t v) {
    if (phase_ == Phase::Packet) {
        // Bytes past the packet length in the last access are dropped. Once the packet is complete
        // the drive goes busy, so further data writes are ignored.
        for (unsigned i = 0; i < size && cdb_len_ < packet_len_; ++i) cdb_[cdb_len_++] = static_cast<uint8_t>(v >> (8 * i));
        if (cdb_len_ >= packet_len_) {
            clear_irq();
            schedule(Next::Execute, kCommandUs);
        }
        return;
    }
    if (phase_ != Phase::DataOut) return;
    for (unsigned i = 0; i < size && burst_pos_ < burst_.size(); ++i) burst_[burst_pos_++] = static_cast<uint8_t>(v >> (8 * i));
    if (burst_pos_ >= burst_.size()) burst_done();
}

uint16_t AtapiDrive::byte_limit() const {
    // An odd limit is taken one lower; none at all as the largest.
    const uint16_t l = static_cast<uint16_t>(limit_ & ~1u);
    // With the limit even, a burst cut by it never splits a 16-bit word: 2049 becomes 2048, and
    // 0xffff becomes 0xfffe.
    return l == 0 ? 0xfffe : l;
}

void AtapiDrive::expect_out(size_t len) {
    out_len_ = len;
    // A command that carries no data gets no surplus either, so execute() can finish it without a
    // data phase.
    out_ask_ = len ? len + cfg_.ask_more : 0;
}

void AtapiDrive::execute() {
    // Leftovers of the previous command must go first: complete() keeps out_ for last_data_out(),
    // and data_ and out_ask_ decide below whether there is a data phase.
    data_.clear();
    pos_ = 0;
    out_.clear();
    out_len_ = out_ask_ = 0;
    raw_read_ = false;
    lun_->start(cdb_, cdb_len_, now_ns());
    // No interrupt and no new event follow, so the drive stays busy.
    if (!lun_->powered()) {
        // The power is cut: the run ends after this instruction.
        phase_ = Phase::Busy;
        status_ = kBsy;
        return;
    }
    const uint8_t st = lun_->status();
    if (st == scsi::kBusy || st == scsi::kTaskSetFull) {
        // A packet device has no status byte: it reports the condition as
        // an aborted command the host may retry.
        lun_->post_sense(scsi::make_sense(scsi::kAbortedCommand, 0x00, 0x00));
    }
    // Kept until complete(), since data may still have to move first. For a command awaiting data,
    // out_done() replaces it with the real outcome.
    check_ = st != scsi::kGood;
    // A unit waiting for its data has no status yet; one that answers data
    // with CHECK CONDITION (a tape read that met a file mark) hands the
    // data over first.
    if (!lun_->done()) expect_out(lun_->out_length());
    else if (lun_->phase() == scsi::Phase::In) data_ = lun_->data_in();
    raw_read_ = cfg_.raw && !dma_ && lun_->block_bytes() == kBlock;

    // With nothing to move, the command ends at once, under either transfer kind.
    if (data_.empty() && out_ask_ == 0) return complete();
    if (dma_) {
        phase_ = Phase::DmaWait;
        count_ = out_ask_ ? 0 : kIo;  // the packet is taken: data, in its direction
        status_ = static_cast<uint8_t>(kDrdy | dsc() | kDrq);
        // The host may start its DMA engine before or after the packet. If it already runs, the
        // move is scheduled here; otherwise dma_started() does it from DmaWait.
        if (host_ && host_->dma_running()) schedule(Next::Dma, 1, data_.size() + out_ask_);
        return;
    }
    next_burst();
}

void AtapiDrive::next_burst() {
    burst_pos_ = 0;
    ata_in_ = false;
    if (out_ask_) {
        // The surplus rides on the burst that ends the command's own data,
        // past the host's byte-count limit: it is more than the host has.
        const size_t have = out_.size() < out_len_ ? out_len_ - out_.size() : 0;
        // With 2048 bytes to send, a limit of 1024 and ask_more 4, the bursts are 1024 and then
        // 1024 + 4 = 1028. The surplus is added just once, when the burst covers all that the
        // command still lacks.
        size_t n = std::min<size_t>(have, byte_limit());
        if (n == have) n += out_ask_ - out_len_;
        burst_.assign(n, 0);
        phase_ = Phase::DataOut;
        count_ = 0;
    } else {
        size_t n;
        if (raw_read_) {
            // The block, then its framing: more than the host asked for.
            burst_.assign(kRawBlock, 0);
            std::memcpy(burst_.data(), data_.data() + pos_, kBlock);
            for (unsigned i = kBlock; i < kRawBlock; ++i) burst_[i] = static_cast<uint8_t>(0xe0 | (i & 0x0f));
            // The position advances by the block alone, as the framing is not part of data_. The
            // host still sees 2352 as the byte count.
            n = kBlock;
        } else {
            n = std::min<size_t>(data_.size() - pos_, byte_limit());
            burst_.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                          data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        }
        pos_ += n;
        phase_ = Phase::DataIn;
        count_ = kIo;
    }
    // The host reads the size of this burst here: 2352 is 0x0930, so high 0x09 and low 0x30.
    cyl_lo_ = static_cast<uint8_t>(burst_.size());
    cyl_hi_ = static_cast<uint8_t>(burst_.size() >> 8);
    status_ = static_cast<uint8_t>(kDrdy | dsc() | kDrq);
    set_irq();
}

void AtapiDrive::burst_done() {
    if (ata_in_) {  // IDENTIFY PACKET DEVICE: no interrupt after the data
        ata_in_ = false;
        burst_.clear();
        phase_ = Phase::Idle;
        status_ = static_cast<uint8_t>(kDrdy | dsc());
        return;
    }
    if (phase_ == Phase::DataOut) {
        out_.insert(out_.end(), burst_.begin(), burst_.end());
        burst_.clear();
        // The target is out_ask_, so the unit gets the data only after the surplus has arrived
        // too.
        if (out_.size() < out_ask_) return schedule(Next::Burst, kCommandUs, out_.size());
        out_done();
        if (!lun_->powered()) return;
        return schedule(Next::Complete, kCommandUs);
    }
    const size_t n = burst_.size();
    burst_.clear();
    // pos_ already counts the burst just read, so the comparison tells whether more is left. The
    // final status comes as a separate step with its own interrupt.
    schedule(pos_ < data_.size() ? Next::Burst : Next::Complete, kCommandUs, n);
}

void AtapiDrive::out_done() {
    // Everything the host sent goes to the unit, the surplus too: what it
    // cannot keep it drops.
    lun_->data_out(out_.data(), out_.size(), now_ns());
    check_ = lun_->status() != scsi::kGood;
}

void AtapiDrive::dma_started() {
    if (phase_ == Phase::DmaWait) schedule(Next::Dma, 1, data_.size() + out_ask_);
}

void AtapiDrive::run_dma() {
    AtaDriveHost::DmaResult r;
    if (!host_) {
        // With no host attached the move counts as a failed transfer.
        r.error = true;
    } else if (out_ask_) {
        out_.assign(out_ask_, 0);
        r = host_->dma_move(false, out_.data(), out_.size());
        // Cut to what really arrived, so the unit is not handed the zeros put there as filler.
        // After an error the unit gets no data at all, just the failure below.
        out_.resize(r.moved);
        if (!r.error) out_done();
    } else {
        r = host_->dma_move(true, data_.data(), data_.size());
    }
    if (r.error) {
        lun_->transport_failed(scsi::kHardwareError, 0x08, 0x00);  // communication failure
        // A transport error overrides whatever status the unit gave for the command.
        check_ = true;
    }
    // With the power cut the command gets no completion and no interrupt.
    if (!lun_->powered()) return;
    complete();
}

void AtapiDrive::complete() {
    phase_ = Phase::Idle;
    burst_.clear();
    // IO and CoD together mark the status phase, which tells the host that no more data follows.
    count_ = kIo | kCoD;
    if (check_) {
        // The error register: the sense key, command aborted, end of
        // medium (bit 1) and incorrect length (bit 0).
        const scsi::Sense& sn = lun_->sense();
        // The sense key fills the upper four bits: an illegal request, key 5, gives 0x50 | 0x04 =
        // 0x54. The host can fetch the full sense with REQUEST SENSE.
        error_ = static_cast<uint8_t>(sn.key << 4 | (sn.key == kIllegalRequest || sn.key == scsi::kAbortedCommand ? kAbrt : 0) |
                                      (sn.eom ? 0x02 : 0) | (sn.ili ? 0x01 : 0));
        status_ = static_cast<uint8_t>(kDrdy | dsc() | kErr);
    } else {
        error_ = 0;
        status_ = static_cast<uint8_t>(kDrdy | dsc());
    }
    set_irq();
}

void AtapiDrive::identify(uint16_t w[256]) const {
    std::fill(w, w + 256, 0);
    const scsi::LunConfig& lc = lun_->config();
    const uint16_t type = lc.dtype & 0x1f;
    // ATAPI, removable, packet-request type, 12- or 16-byte packets.
    w[0] = static_cast<uint16_t>(0x8000 | type << 8 | (lc.removable ? 0x0080 : 0) |
                                 (cfg_.packet_irq ? 0x0020 : 0x0000) | (packet_len_ == 16 ? 0x0001 : 0));
    id_string(w + 10, 10, cfg_.serial);
    id_string(w + 23, 4, cfg_.firmware);
    id_string(w + 27, 20, cfg_.model);
    const bool dma = cfg_.mwdma_max >= 0 || cfg_.udma_max >= 0;
    w[49] = static_cast<uint16_t>(0x0200 | (dma ? 0x0100 : 0));
    // Bit 1 declares words 64 to 70 valid, and bit 2 does so for word 88, hence its tie to Ultra
    // DMA.
    w[53] = static_cast<uint16_t>(0x0002 | (cfg_.udma_max >= 0 ? 0x0004 : 0));
    // The low byte lists the supported modes and the high byte the selected one: maximum 2 with
    // mode 2 chosen gives 0x0407. A maximum of -1 leaves the low byte empty. Word 88 follows the
    // same scheme.
    for (int i = 0; i <= cfg_.mwdma_max; ++i) w[63] |= static_cast<uint16_t>(1u << i);
    if (mwdma_sel_ != 0xff) w[63] |= static_cast<uint16_t>(0x100u << mwdma_sel_);
    w[65] = w[66] = 120;
    ata_pio_mode_words(cfg_.pio_max, w);
    w[80] = 0x0070;  // ATA/ATAPI-4 to -6
    for (int i = 0; i <= cfg_.udma_max; ++i) w[88] |= static_cast<uint16_t>(1u << i);
    if (udma_sel_ != 0xff) w[88] |= static_cast<uint16_t>(0x100u << udma_sel_);
    // Integrity word: signature 0xa5, then the byte that makes the block's
    // bytes sum to zero.
    unsigned sum = 0xa5;
    // This must come after all other words are set, as any later change would break the sum.
    for (unsigned i = 0; i < 255; ++i) sum += (w[i] & 0xff) + (w[i] >> 8);
    // If the low byte of the sum is 0xa5, the check byte is 0x5b. The outer mask turns 256 into 0
    // when the sum already ends in zero.
    w[255] = static_cast<uint16_t>(((256 - (sum & 0xff)) & 0xff) << 8 | 0xa5);
}

}  // namespace emu
