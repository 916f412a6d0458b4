/*
 * Emulates an ATA packet device, a CD-ROM or a tape, whose commands arrive as 12-byte SCSI
 * packets. Register writes only start work: write_command picks a next step, schedule marks the
 * drive busy and arms the single clock event, and event carries the step out when its time comes.
 * A packet goes through execute, which leaves reply bytes in data_ or a wanted length in out_ask_.
 * These then move in PIO bursts (next_burst, burst_done) or in one DMA move (run_dma), and
 * complete reports the outcome. phase_ decides what the data port accepts, and next_ holds the one
 * pending step.
 */
#include "dev/atapi_drive.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Reads n bytes, most significant first, as SCSI packets carry their numbers: 00 00 01 00 gives
// 256. With n up to 4 the value fits in 32 bits.
uint32_t be(const uint8_t* p, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Stores the low n bytes of x, most significant first, so 28 in two bytes becomes 00 1c. The
// vector must already hold at + n bytes, as nothing is grown here.
void put_be(std::vector<uint8_t>& v, size_t at, uint32_t x, unsigned n) {
    for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * (n - 1 - i)));
}

// Identification strings: two characters per word, the first in the high byte.
void id_string(uint16_t* w, unsigned words, const std::string& s) {
    for (unsigned i = 0; i < words; ++i) {
        const char a = 2 * i < s.size() ? s[2 * i] : ' ';
        const char b = 2 * i + 1 < s.size() ? s[2 * i + 1] : ' ';
        // The casts to uint8_t come first so that a character above 0x7f does not sign-extend into
        // the other half. "AB" becomes 0x4142.
        w[i] = static_cast<uint16_t>(uint8_t(a) << 8 | uint8_t(b));
    }
}

// SCSI strings are in plain byte order, unlike the word-packed ones of id_string. Short strings
// are filled up with spaces and long ones cut at n.
void pad_string(std::vector<uint8_t>& v, size_t at, size_t n, const std::string& s) {
    for (size_t i = 0; i < n; ++i) v[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

// SCSI operation codes.
enum : uint8_t {
    kTestUnitReady = 0x00,
    kRequestSense = 0x03,
    kInquiry = 0x12,
    kStartStopUnit = 0x1b,
    kPreventAllow = 0x1e,
    kReadCapacity = 0x25,
    kRead10 = 0x28,
    kWriteBuffer = 0x3b,
    kReadBuffer = 0x3c,
    kModeSense10 = 0x5a,
    kReportKey = 0xa4,
    kRead12 = 0xa8,
};

// Additional sense codes.
constexpr uint8_t kAscInvalidOpcode = 0x20, kAscLbaOutOfRange = 0x21, kAscInvalidField = 0x24,
                  kAscMediumChanged = 0x28, kAscNoMedium = 0x3a, kAscRemovalPrevented = 0x53;

constexpr uint8_t kCapabilitiesPage = 0x2a;

}  // namespace

// Tells an unknown key from a bad value: both return false, but known stays true and err is set
// when the key was recognised. The flags raw and refuse-pio4 take no value, so with one they count
// as unknown.
bool parse_atapi_drive_option(const std::string& key, const std::string& value, AtapiDriveConfig& cfg, bool& known,
                              std::string& err) {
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
        // The length and digit tests run first, so stoul sees at most 99999 and cannot throw.
        if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(value) > 4096 || std::stoul(value) % 2) {
            err = "ask-more is an even byte count up to 4096";
            return false;
        }
        cfg.ask_more = static_cast<unsigned>(std::stoul(value));
        return true;
    }
    known = false;
    return false;
}

const char* atapi_drive_options_help() {
    return "                        packet devices (type=cd: a read-only CD-ROM of 2048-byte blocks;\n"
           "                        type=tape: a sequential device whose seek-complete bit never sets):\n"
           "                        raw (PIO reads offer 2352-byte blocks), ask-more=N (data-out phases\n"
           "                        ask N bytes more than the command carries), refuse-pio4 (SET FEATURES\n"
           "                        PIO mode 4 aborts), drq=intr|ready (the packet is asked for with an\n"
           "                        interrupt, the default, or with DRQ alone); pio=, mwdma=, udma=,\n"
           "                        model=, serial=, firmware= as for ATA drives\n";
}

// A trailing partial block of the backing is not counted in blocks_. The event's callback must be
// set before reset(), which already schedules with it. buffer_ is filled only here, so what WRITE
// BUFFER stored outlives a reset.
AtapiDrive::AtapiDrive(Clock& clock, BlockBacking& disk, const AtapiDriveConfig& cfg)
    : clock_(clock), disk_(disk), cfg_(cfg), blocks_(disk.size() / kBlock), buffer_(kBufferSize, 0xa5) {
    ev_.fn = on_event;
    ev_.ctx = this;
    reset();
}

AtapiDrive::~AtapiDrive() { clock_.cancel(ev_); }

void AtapiDrive::on_event(void* ctx) { static_cast<AtapiDrive*>(ctx)->event(); }

// Register values by which a host recognises a packet device: 0x14 and 0xeb in the cylinder
// registers. Only the drive-select bit of device_ survives.
void AtapiDrive::signature() {
    count_ = 1;
    sector_ = 1;
    cyl_lo_ = 0x14;
    cyl_hi_ = 0xeb;
    device_ &= 0x10;
}

// Returns to the power-on state: medium loaded, door unlocked, no transfer mode chosen (0xff), no
// sense data. The drive stays busy until the Reset step runs.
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
    sense_key_ = asc_ = ascq_ = 0;
    pio_sel_ = mwdma_sel_ = udma_sel_ = 0xff;
    loaded_ = true;
    prevent_ = false;
    attention_ = false;
    schedule(Next::Reset, cfg_.reset_us);
}

// Arms the next step after a fixed time plus a time per byte moved. Until it fires the status is
// busy alone and the phase is Busy, so accesses to the data port do nothing. next_ is overwritten,
// so there is room for one pending step.
void AtapiDrive::schedule(Next next, uint64_t us, uint64_t bytes) {
    next_ = next;
    status_ = kBsy;
    phase_ = Phase::Busy;
    clock_.schedule(ev_, clock_.now() + Clock::us_to_cycles(us) + Clock::ns_to_cycles(bytes * kByteNs));
}

void AtapiDrive::set_irq() {
    irq_ = true;
    if (host_) host_->drive_irq_changed();
}

// The host hears only of a real change here, while set_irq reports every time.
void AtapiDrive::clear_irq() {
    if (!irq_) return;
    irq_ = false;
    if (host_) host_->drive_irq_changed();
}

// Reading has no side effect; the interrupt is not touched here, not even by a status read.
uint8_t AtapiDrive::read_reg(unsigned off, bool) {
    switch (off) {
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

// The soft reset works on both edges. Setting the bit drops the pending step and the burst and
// holds the drive busy; clearing it puts up the signature and starts the reset delay. Unlike
// reset(), it keeps the chosen transfer modes, the medium and the sense data.
void AtapiDrive::device_control(uint8_t v) {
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
        schedule(Next::Reset, cfg_.reset_us);
    }
}

// Goes into every status that has the ready bit, so the CD-ROM and tape differ here in a single
// place.
uint8_t AtapiDrive::dsc() const { return cfg_.kind == AtapiDriveConfig::Kind::Cd ? kDsc : 0; }

void AtapiDrive::write_command(uint8_t cmd) {
    // DEVICE RESET is taken whatever the device is doing.
    if (cmd == 0x08) {
        clock_.cancel(ev_);
        clear_irq();
        signature();
        error_ = 0x01;
        burst_.clear();
        ++resets_;
        schedule(Next::Reset, cfg_.reset_us);
        return;
    }
    // Every command but DEVICE RESET is dropped while the drive is busy, which also protects the
    // one pending step from being replaced.
    if (status_ & kBsy) return;
    clear_irq();
    error_ = 0;
    switch (cmd) {
    case 0xa1:  // IDENTIFY PACKET DEVICE
        schedule(Next::Identify, kCommandUs);
        return;
    case 0xec:  // IDENTIFY DEVICE: not a command of packet devices
        // The signature lets a host that tried the ATA command see from the registers that this is
        // a packet device.
        signature();
        finish_ata(false);
        return;
    case 0xef:
        set_features();
        return;
    case 0xa0: {  // PACKET
        dma_ = (feature_ & 0x01) != 0;
        // Latched now because next_burst writes each burst's size into the same registers. High
        // 0x08 and low 0x00 give a limit of 2048 bytes.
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

// Ends a command that has no data phase. The error register is set at once, but the host sees busy
// until event() puts up the final status and the interrupt: Next::Ready for success, Next::None
// for failure.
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
    // Only subfeature 0x03, set transfer mode, has an effect; others succeed and change nothing.
    // The mode comes in the count register: 0x0c is PIO mode 4, 0x22 multiword DMA mode 2, 0x42
    // Ultra DMA mode 2.
    if (feature_ == 0x03) {
        const uint8_t m = count_;
        if ((m & 0xf8) == 0x08 || m <= 0x01) {
            const int mode = m <= 0x01 ? 0 : (m & 7);
            ok = mode <= cfg_.pio_max && !(cfg_.refuse_pio4 && mode == 4);
            if (ok) pio_sel_ = static_cast<uint8_t>(mode);
        } else if ((m & 0xf8) == 0x20 && int(m & 7) <= cfg_.mwdma_max) {
            mwdma_sel_ = m & 7;
            // One DMA kind is active at a time, so choosing either clears the other to 0xff.
            // identify() reports the choice.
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
    // Cleared before the switch because the handlers may schedule a new step, which clearing
    // afterwards would lose.
    next_ = Next::None;
    switch (n) {
    // After a reset the status is zero, without the ready bit, and no interrupt is raised.
    case Next::Reset:
        phase_ = Phase::Idle;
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
        burst_.assign(512, 0);
        for (unsigned i = 0; i < 256; ++i) {
            // Words go out low byte first: 0x85a0 is sent as a0, 85.
            burst_[2 * i] = static_cast<uint8_t>(w[i]);
            burst_[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
        }
        burst_pos_ = 0;
        // Marks the data as an ATA reply rather than a packet's, so that burst_done ends the
        // command without a Complete step.
        ata_in_ = true;
        phase_ = Phase::DataIn;
        status_ = static_cast<uint8_t>(kDrdy | dsc() | kDrq);
        set_irq();
        return;
    }
    case Next::Packet:
        phase_ = Phase::Packet;
        cdb_len_ = 0;
        // The count register now tells the phase: C/D set and I/O clear asks for the packet.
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

// Takes the burst's bytes low byte first. A read past the end gets zeros in the upper bytes, and
// the access that takes the last byte moves the drive on through burst_done.
uint32_t AtapiDrive::read_data(unsigned size) {
    if (phase_ != Phase::DataIn) return 0;
    uint32_t v = 0;
    for (unsigned i = 0; i < size && burst_pos_ < burst_.size(); ++i) v |= uint32_t(burst_[burst_pos_++]) << (8 * i);
    if (burst_pos_ >= burst_.size()) burst_done();
    return v;
}

void AtapiDrive::write_data(unsigned size, uint32_t v) {
    if (phase_ == Phase::Packet) {
        // The packet is 12 bytes whatever the access size, six writes of 16 bits for instance.
        // Bytes beyond the twelfth in the last write are dropped.
        for (unsigned i = 0; i < size && cdb_len_ < 12; ++i) cdb_[cdb_len_++] = static_cast<uint8_t>(v >> (8 * i));
        if (cdb_len_ >= 12) {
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
    // So 0x0801 counts as 0x0800, while 0 and 1 both become 0xfffe.
    return l == 0 ? 0xfffe : l;
}

// Only records the failure. complete() turns it into status and error, and the sense data stays
// for a later REQUEST SENSE.
void AtapiDrive::check_condition(uint8_t key, uint8_t asc, uint8_t ascq) {
    check_ = true;
    sense_key_ = key;
    asc_ = asc;
    ascq_ = ascq;
}

// Cuts the reply to the packet's allocation length: 36 bytes of inquiry data with a length of 5
// send 5. Length fields inside the reply keep the full size. An allocation of zero leaves data_
// empty, and execute then completes with no data phase.
void AtapiDrive::respond(std::vector<uint8_t> data, size_t alloc) {
    if (data.size() > alloc) data.resize(alloc);
    data_ = std::move(data);
}

void AtapiDrive::expect_out(size_t len) {
    out_len_ = len;
    // A command that carries no data asks for none, so the surplus is not added to a zero length.
    out_ask_ = len ? len + cfg_.ask_more : 0;
}

void AtapiDrive::read_blocks(uint64_t lba, uint32_t count) {
    if (!loaded_) return check_condition(kNotReady, kAscNoMedium);
    // Written as a subtraction so that no sum can overflow; the first test keeps it from going
    // below zero. With 100 blocks, address 98 and count 3 fail because 3 > 2.
    if (lba > blocks_ || count > blocks_ - lba) return check_condition(kIllegalRequest, kAscLbaOutOfRange);
    // Must come before the vector is made, since READ(12) can carry a 32-bit count.
    if (count > kMaxReadBlocks) return check_condition(kIllegalRequest, kAscInvalidField);
    std::vector<uint8_t> d(size_t(count) * kBlock);
    if (count && !disk_.read(lba * kBlock, d.data(), d.size())) return check_condition(0x3, 0x11);  // unrecovered
    data_ = std::move(d);
    // The larger raw blocks are offered in PIO only; DMA moves plain blocks.
    raw_read_ = cfg_.raw && !dma_;
}

// Runs the packet in cdb_. The results of the previous packet are cleared first, because the end
// of this method picks the data phase from check_, data_ and out_ask_ alone.
void AtapiDrive::execute() {
    check_ = false;
    data_.clear();
    pos_ = 0;
    out_.clear();
    out_len_ = out_ask_ = 0;
    raw_read_ = false;
    const uint8_t* c = cdb_;
    const uint8_t op = c[0];
    const bool media = op == kTestUnitReady || op == kRead10 || op == kRead12 || op == kReadCapacity;
    // A pending medium change fails one command, which is not carried out, and is then forgotten.
    // REQUEST SENSE and INQUIRY get through and leave it pending.
    if (attention_ && op != kRequestSense && op != kInquiry) {
        attention_ = false;
        check_condition(kUnitAttention, kAscMediumChanged);
    } else if (media && !loaded_) {
        check_condition(kNotReady, kAscNoMedium);
    } else {
        switch (op) {
        case kTestUnitReady:
            break;
        case kRequestSense: {
            std::vector<uint8_t> s(18, 0);
            s[0] = 0x70;
            s[2] = sense_key_;
            s[7] = 10;
            s[12] = asc_;
            s[13] = ascq_;
            respond(std::move(s), c[4]);
            // Sense data is handed over once; a second REQUEST SENSE returns zeros.
            sense_key_ = asc_ = ascq_ = 0;
            break;
        }
        case kInquiry: {
            std::vector<uint8_t> q(36, 0);
            q[0] = cfg_.kind == AtapiDriveConfig::Kind::Cd ? 0x05 : 0x01;
            q[1] = 0x80;  // removable
            q[3] = 0x21;
            q[4] = 31;
            pad_string(q, 8, 8, "SORVIK");
            pad_string(q, 16, 16, cfg_.model.substr(0, 16));
            pad_string(q, 32, 4, cfg_.firmware);
            respond(std::move(q), c[4]);
            break;
        }
        case kReadCapacity: {
            std::vector<uint8_t> r(8, 0);
            // The reply holds the address of the last block, not the count: 99 for 100 blocks.
            put_be(r, 0, blocks_ ? static_cast<uint32_t>(blocks_ - 1) : 0, 4);
            put_be(r, 4, kBlock, 4);
            respond(std::move(r), 8);
            break;
        }
        case kRead10:
            read_blocks(be(c + 2, 4), be(c + 7, 2));
            break;
        case kRead12:
            read_blocks(be(c + 2, 4), be(c + 6, 4));
            break;
        case kModeSense10: {
            const uint8_t page = c[2] & 0x3f;
            if (page != kCapabilitiesPage && page != 0x3f) {
                check_condition(kIllegalRequest, kAscInvalidField);
                break;
            }
            std::vector<uint8_t> m(8 + 22, 0);
            // The length leaves out its own two bytes: 30 bytes in all give 28. In the same way
            // the page length of 20 leaves out the page's two-byte head.
            put_be(m, 0, static_cast<uint32_t>(m.size() - 2), 2);
            m[2] = loaded_ ? 0x01 : 0x70;  // medium type: 120 mm data disc, or none
            m[8] = kCapabilitiesPage;
            m[9] = 20;
            m[10] = 0x00;  // reads CD-R/RW: no
            m[14] = static_cast<uint8_t>(0x29 | (prevent_ ? 0x02 : 0));  // lock, eject, tray loader
            put_be(m, 16, 1378, 2);  // maximum speed, kB/s
            respond(std::move(m), be(c + 7, 2));
            break;
        }
        case kReportKey: {
            const uint8_t format = c[10] & 0x3f;
            std::vector<uint8_t> k(8, 0);
            if (format == 0x00) {  // AGID
                put_be(k, 0, 6, 2);
                k[7] = 0;
            } else if (format == 0x08) {  // region playback control state
                put_be(k, 0, 6, 2);
                k[4] = 0x65;  // region set (type 01), four vendor resets and five user changes left
                k[5] = 0xfe;  // region 1
                k[6] = 0x01;  // RPC phase II
            } else {
                check_condition(kIllegalRequest, kAscInvalidField);
                break;
            }
            respond(std::move(k), be(c + 8, 2));
            break;
        }
        case kStartStopUnit: {
            const bool start = c[4] & 0x01, loej = c[4] & 0x02;
            if (!loej) break;
            if (!start && prevent_) {
                check_condition(kIllegalRequest, kAscRemovalPrevented, 0x02);
                break;
            }
            // Loading counts as a medium change only if the tray was out, so repeated load
            // commands raise no attention.
            if (start && !loaded_) attention_ = true;
            loaded_ = start;
            break;
        }
        case kPreventAllow:
            prevent_ = (c[4] & 0x01) != 0;
            break;
        case kWriteBuffer:
        case kReadBuffer: {
            const uint8_t mode = c[1] & 0x1f;
            const uint32_t offset = be(c + 3, 3), len = be(c + 6, 3);
            if (op == kReadBuffer && mode == 0x03) {  // descriptor
                std::vector<uint8_t> d(4, 0);
                put_be(d, 1, kBufferSize, 3);
                respond(std::move(d), len);
                break;
            }
            // The offset is tested before it is subtracted, so the remaining room cannot wrap.
            // out_done relies on out_offset_ being within the buffer.
            if (mode != 0x02 || c[2] != 0 || offset > kBufferSize || len > kBufferSize - offset) {
                check_condition(kIllegalRequest, kAscInvalidField);
                break;
            }
            if (op == kReadBuffer) {
                respond(std::vector<uint8_t>(buffer_.begin() + offset, buffer_.begin() + offset + len), len);
            } else {
                out_offset_ = offset;
                expect_out(len);
            }
            break;
        }
        default:
            check_condition(kIllegalRequest, kAscInvalidOpcode);
            break;
        }
    }
    // Success drops older sense data, so REQUEST SENSE does not report a failure from before the
    // last good command.
    if (!check_ && op != kRequestSense) sense_key_ = asc_ = ascq_ = 0;

    if (check_ || (data_.empty() && out_ask_ == 0)) return complete();
    if (dma_) {
        phase_ = Phase::DmaWait;
        count_ = out_ask_ ? 0 : kIo;  // the packet is taken: data, in its direction
        status_ = static_cast<uint8_t>(kDrdy | dsc() | kDrq);
        // The host's DMA engine may be started before or after the packet is taken. If it already
        // runs, the move is scheduled here; otherwise dma_started() does it from DmaWait. Either
        // data_ or out_ask_ is zero in size, so the sum is the length in the direction used.
        if (host_ && host_->dma_running()) schedule(Next::Dma, 1, data_.size() + out_ask_);
        return;
    }
    next_burst();
}

// Prepares one PIO burst, puts its size into the cylinder registers and raises the interrupt.
// Called again for each burst until burst_done finds nothing left.
void AtapiDrive::next_burst() {
    burst_pos_ = 0;
    ata_in_ = false;
    if (out_ask_) {
        // The surplus rides on the burst that ends the command's own data,
        // past the host's byte-count limit: it is more than the host has.
        const size_t have = out_.size() < out_len_ ? out_len_ - out_.size() : 0;
        size_t n = std::min<size_t>(have, byte_limit());
        // With 4096 bytes, a limit of 2048 and ask-more=16, the bursts are 2048 and then 2064
        // bytes, which add up to out_ask_.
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
            // The burst has 2352 bytes, but only the block's 2048 count as progress through data_.
            // The cylinder registers show 0x0930.
            n = kBlock;
        } else {
            n = std::min<size_t>(data_.size() - pos_, byte_limit());
            burst_.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                          data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        }
        // Advanced when the burst is prepared, not when it is read, so burst_done can compare pos_
        // with the data size to see whether more follows.
        pos_ += n;
        phase_ = Phase::DataIn;
        count_ = kIo;
    }
    cyl_lo_ = static_cast<uint8_t>(burst_.size());
    cyl_hi_ = static_cast<uint8_t>(burst_.size() >> 8);
    status_ = static_cast<uint8_t>(kDrdy | dsc() | kDrq);
    set_irq();
}

// Runs when the last byte of a burst has passed the data port. The IDENTIFY case must be tested
// first, as it shares the DataIn phase with packet data.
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
        if (out_.size() < out_ask_) return schedule(Next::Burst, kCommandUs, out_.size());
        out_done();
        return schedule(Next::Complete, kCommandUs);
    }
    // The size is taken before the burst is cleared, since it sets the delay of the next step.
    const size_t n = burst_.size();
    burst_.clear();
    schedule(pos_ < data_.size() ? Next::Burst : Next::Complete, kCommandUs, n);
}

void AtapiDrive::out_done() {
    // Everything the host sent is kept, the surplus too, as far as it fits.
    const size_t n = std::min(out_.size(), kBufferSize - out_offset_);
    std::copy_n(out_.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(out_offset_));
}

void AtapiDrive::dma_started() {
    // A start in any other phase is ignored here; execute asks dma_running() once the packet is
    // taken.
    if (phase_ == Phase::DmaWait) schedule(Next::Dma, 1, data_.size() + out_ask_);
}

void AtapiDrive::run_dma() {
    AtaDriveHost::DmaResult r;
    if (!host_) {
        r.error = true;
    } else if (out_ask_) {
        out_.assign(out_ask_, 0);
        r = host_->dma_move(false, out_.data(), out_.size());
        // Keeps just the bytes the host really moved, so a short transfer does not write the zero
        // fill into buffer_. On an error buffer_ is left as it was.
        out_.resize(r.moved);
        if (!r.error) out_done();
    } else {
        r = host_->dma_move(true, data_.data(), data_.size());
    }
    if (r.error) check_condition(0x4, 0x08);  // hardware error: communication failure
    complete();
}

void AtapiDrive::complete() {
    phase_ = Phase::Idle;
    burst_.clear();
    // I/O and C/D both set announce the status phase, the end of the packet command.
    count_ = kIo | kCoD;
    if (check_) {
        // The sense key goes into the high four bits: an unrecovered read, key 3, gives 0x30. An
        // illegal request also sets the abort bit.
        error_ = static_cast<uint8_t>(sense_key_ << 4 | (sense_key_ == kIllegalRequest ? kAbrt : 0));
        status_ = static_cast<uint8_t>(kDrdy | dsc() | kErr);
    } else {
        error_ = 0;
        status_ = static_cast<uint8_t>(kDrdy | dsc());
    }
    set_irq();
}

// Fills the 256 identify words from the configuration and the modes chosen by SET FEATURES, so a
// later IDENTIFY shows the current choice.
void AtapiDrive::identify(uint16_t w[256]) const {
    std::fill(w, w + 256, 0);
    const uint16_t type = cfg_.kind == AtapiDriveConfig::Kind::Cd ? 0x05 : 0x01;
    // ATAPI, removable, packet-request type, 12-byte packets.
    w[0] = static_cast<uint16_t>(0x8000 | type << 8 | 0x0080 | (cfg_.packet_irq ? 0x0020 : 0x0000));
    id_string(w + 10, 10, cfg_.serial);
    id_string(w + 23, 4, cfg_.firmware);
    id_string(w + 27, 20, cfg_.model);
    const bool dma = cfg_.mwdma_max >= 0 || cfg_.udma_max >= 0;
    w[49] = static_cast<uint16_t>(0x0200 | (dma ? 0x0100 : 0));
    // Bit 1 declares words 64 to 70 valid, bit 2 word 88.
    w[53] = static_cast<uint16_t>(0x0002 | (cfg_.udma_max >= 0 ? 0x0004 : 0));
    // The low byte is a mask of supported modes, the high byte marks the chosen one: a maximum of
    // 2 with mode 2 chosen gives 0x0407. A maximum of -1 sets no bits.
    for (int i = 0; i <= cfg_.mwdma_max; ++i) w[63] |= static_cast<uint16_t>(1u << i);
    if (mwdma_sel_ != 0xff) w[63] |= static_cast<uint16_t>(0x100u << mwdma_sel_);
    // Word 64: PIO modes 3 and 4.
    for (int i = 3; i <= cfg_.pio_max; ++i) w[64] |= static_cast<uint16_t>(1u << (i - 3));
    w[65] = w[66] = w[67] = w[68] = 120;
    w[80] = 0x0070;  // ATA/ATAPI-4 to -6
    for (int i = 0; i <= cfg_.udma_max; ++i) w[88] |= static_cast<uint16_t>(1u << i);
    if (udma_sel_ != 0xff) w[88] |= static_cast<uint16_t>(0x100u << udma_sel_);
    // Integrity word: signature 0xa5, then the byte that makes the block's
    // bytes sum to zero.
    unsigned sum = 0xa5;
    // Must come after all other words are filled in. If the low byte of the sum is 0x30, the check
    // byte is 0xd0.
    for (unsigned i = 0; i < 255; ++i) sum += (w[i] & 0xff) + (w[i] >> 8);
    w[255] = static_cast<uint16_t>(((256 - (sum & 0xff)) & 0xff) << 8 | 0xa5);
}

}  // namespace emu
