// A packet (ATAPI) device on an IDE channel: the transport of a SCSI
// logical unit of the target core (emu/dev/scsi): a CD-ROM on an ISO
// image, a tape on a tape image, a direct-access disk or a device of
// another type.  It answers the ATA commands a packet device has (IDENTIFY
// PACKET DEVICE, DEVICE RESET, SET FEATURES, PACKET; IDENTIFY DEVICE
// aborts with the signature) and hands every packet to the unit.  Data
// moves by PIO, one burst per DRQ with the byte count in the cylinder
// registers and the interrupt reason in the sector count, or by DMA
// through the channel's bus-master engine.
//
// Every delay is virtual time on the board's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/ide/ata_drive.h"
#include "dev/ide/ide_channel.h"
#include "dev/scsi/options.h"
#include "dev/scsi/target.h"

namespace emu {

struct AtapiDriveConfig {
    enum class Kind : uint8_t { Cd, Tape, Disk, Unknown };
    Kind kind = Kind::Cd;
    std::string model = "SORVIK EMULATED CD-ROM";
    std::string serial = "EMUCD0000001";
    std::string firmware = "1.0";
    int pio_max = 4;    // 0-4
    int mwdma_max = 2;  // -1 none, 0-2
    int udma_max = 2;   // -1 none, 0-6
    // Word 0 bits 5-6: the device interrupts when it wants the packet
    // (else it only raises DRQ).
    bool packet_irq = true;
    // PIO reads offer each block as 2352 bytes (the 2048 of the block, then
    // 304 bytes of raw framing), whatever byte count the host allowed.
    bool raw = false;
    // A data-out phase asks this many bytes more than the command carries;
    // what the host pads it with is kept.
    unsigned ask_more = 0;
    // SET FEATURES with PIO mode 4 aborts.
    bool refuse_pio4 = false;
    uint64_t reset_us = 1000;
    // A tape that never shows seek complete (DSC): every wait for it runs out.
    bool dsc_never = false;
    // The unit's options (scsi/options.h) as given, and the unit they make
    // (unset: the kind's defaults, named after the model).
    scsi::LunKeys lun_keys;
    std::optional<scsi::LunConfig> lun;
};

// The unit a packet device of this configuration carries.
scsi::LunConfig atapi_lun_config(const AtapiDriveConfig& cfg);
scsi::LunConfig::Type atapi_lun_type(AtapiDriveConfig::Kind kind);
// INQUIRY vendor and product from an identification model string: its
// first word (at most 8 characters) and the rest.
void atapi_inquiry_identity(const std::string& model, std::string& vendor, std::string& product);

// One KEY[=VALUE] option of a packet device's --disk (raw, ask-more=N,
// refuse-pio4, drq=intr|ready, dsc=never and the unit's keys, recorded in
// lun_keys); `known` false when the key is not one.
bool parse_atapi_drive_option(const std::string& key, const std::string& value, AtapiDriveConfig& cfg, bool& known,
                              std::string& err);
const char* atapi_drive_options_help();

class AtapiDrive final : public IdeDevice {
public:
    static constexpr unsigned kBlock = 2048;
    static constexpr unsigned kRawBlock = 2352;
    static constexpr size_t kBufferSize = scsi::Lun::kBufferSize;  // READ/WRITE BUFFER
    // Status bits.
    static constexpr uint8_t kBsy = 0x80, kDrdy = 0x40, kDsc = 0x10, kDrq = 0x08, kErr = 0x01;
    static constexpr uint8_t kAbrt = 0x04;
    // Interrupt reason.
    static constexpr uint8_t kCoD = 0x01, kIo = 0x02;
    // Sense keys.
    static constexpr uint8_t kNotReady = 0x2, kIllegalRequest = 0x5, kUnitAttention = 0x6;
    static constexpr uint64_t kCommandUs = 20;
    static constexpr uint64_t kByteNs = 10;

    AtapiDrive(Clock& clock, BlockBacking& disk, const AtapiDriveConfig& cfg);
    ~AtapiDrive() override;
    AtapiDrive(const AtapiDrive&) = delete;
    AtapiDrive& operator=(const AtapiDrive&) = delete;

    // IdeDevice.
    void set_host(AtaDriveHost* host) override { host_ = host; }
    void set_power(PowerSwitch* power) override;
    void reset() override;
    uint8_t read_reg(unsigned off, bool hob) override;
    void write_reg(unsigned off, uint8_t v) override;
    void write_command(uint8_t cmd) override;
    uint8_t status() const override { return status_; }
    void device_control(uint8_t v) override;
    uint32_t read_data(unsigned size) override;
    void write_data(unsigned size, uint32_t v) override;
    bool irq_pending() const override { return irq_; }
    void clear_irq() override;
    void dma_started() override;

    void identify(uint16_t out[256]) const;
    scsi::Lun& unit() { return *lun_; }
    // What the last data-out phase brought, surplus included.
    const std::vector<uint8_t>& last_data_out() const { return out_; }
    uint64_t resets() const { return resets_; }
    uint8_t pio_selected() const { return pio_sel_; }
    bool medium_present() const { return lun_->medium_present(); }
    bool removal_prevented() const { return lun_->removal_prevented(); }
    unsigned packet_length() const { return packet_len_; }

private:
    enum class Phase : uint8_t { Idle, Busy, Packet, DataIn, DataOut, DmaWait };
    enum class Next : uint8_t { None, Reset, Ready, Identify, Packet, Execute, Burst, Dma, Complete };

    static void on_event(void* ctx);
    void event();
    void schedule(Next next, uint64_t us, uint64_t bytes = 0);
    void set_irq();
    void signature();
    void finish_ata(bool ok);
    void execute();
    void expect_out(size_t len);
    void next_burst();
    void burst_done();
    void complete();
    void run_dma();
    void out_done();
    void set_features();
    void unit_reset();
    uint64_t now_ns() const;
    uint16_t byte_limit() const;
    uint8_t dsc() const;  // the seek-complete bit, as this kind of device shows it

    Clock& clock_;
    AtapiDriveConfig cfg_;
    std::unique_ptr<scsi::Medium> medium_;
    std::unique_ptr<scsi::Lun> lun_;
    AtaDriveHost* host_ = nullptr;
    unsigned packet_len_ = 12;
    Clock::Event ev_;
    Next next_ = Next::None;

    // Task file.
    uint8_t feature_ = 0, count_ = 0, sector_ = 0, cyl_lo_ = 0, cyl_hi_ = 0, device_ = 0;
    uint8_t status_ = 0, error_ = 0, devctl_ = 0;
    bool irq_ = false;

    // Command in progress.
    Phase phase_ = Phase::Idle;
    bool dma_ = false;
    uint16_t limit_ = 0;            // byte-count limit of the PACKET command
    uint8_t cdb_[16] = {};
    size_t cdb_len_ = 0;
    std::vector<uint8_t> data_;     // data-in: what the command answers
    size_t pos_ = 0;                // bytes of data_ (in) or out_ (out) moved
    std::vector<uint8_t> burst_;    // the current PIO burst
    size_t burst_pos_ = 0;
    std::vector<uint8_t> out_;      // data-out received
    size_t out_len_ = 0;            // data-out the command carries
    size_t out_ask_ = 0;            // data-out asked for (with the surplus)
    bool raw_read_ = false;         // data_ holds whole blocks, offered raw
    bool ata_in_ = false;           // the PIO burst is IDENTIFY PACKET DEVICE's
    bool ata_ok_ = true;            // the ATA command being finished succeeded
    bool check_ = false;            // the command ends with CHECK CONDITION

    uint8_t pio_sel_ = 0xff, mwdma_sel_ = 0xff, udma_sel_ = 0xff;
    uint64_t resets_ = 0;
};

}  // namespace emu
