// A scanner that speaks SCSI over three plain pipes: the command block on
// bulk OUT, data on the bulk pipes, then a one-byte status on interrupt IN,
// over one unit of the SCSI target core.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dev/scsi/target.h"
#include "dev/usb/usb_device.h"

namespace emu::usb {

struct UsscannerOptions {
    // The status byte of command N (1 = the first since plug-in) replaced.
    std::map<uint64_t, uint8_t> status_at;
};

class Usscanner : public Device {
public:
    static constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x02, kIntrIn = 0x83;
    static constexpr uint16_t kMps = 64;

    Usscanner(Clock& clock, const UsscannerOptions& o, const DeviceFaults& f, std::unique_ptr<scsi::Medium> medium,
              std::unique_ptr<scsi::Lun> lun);
    static Descriptors descriptors();

    uint64_t commands() const { return commands_; }
    scsi::Lun* lun() { return lun_.get(); }
    void bus_reset() override;

protected:
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;
    void endpoints_changed() override;

private:
    enum class State : uint8_t { Idle, DataIn, DataOut, Status };
    uint64_t now_ns() const;
    void command(const uint8_t* cdb, size_t len);
    void end_command();
    void idle();

    UsscannerOptions o_;
    std::unique_ptr<scsi::Medium> medium_;  // before the unit that reads it
    std::unique_ptr<scsi::Lun> lun_;
    State state_ = State::Idle;
    uint64_t commands_ = 0;
    std::vector<uint8_t> in_;
    size_t in_pos_ = 0;
    std::vector<uint8_t> out_;
    size_t out_want_ = 0;
    uint8_t status_ = 0;
    bool zlp_ = false;
};

}  // namespace emu::usb
