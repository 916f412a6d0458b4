// A USB mass-storage device over the SCSI target core: the Bulk-Only
// transport (31-byte command wrapper, data, 13-byte status wrapper, the
// class reset and Get Max LUN) or CBI (the command block as the ADSC class
// request, data on the bulk pipes and, with the interrupt variant, a
// 2-byte status block), with faults planted by command number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dev/scsi/target.h"
#include "dev/usb/usb_device.h"

namespace emu::usb {

struct MscOptions {
    enum class Proto : uint8_t { Bbb, Cbi, CbiI };
    enum class Cmdset : uint8_t { Scsi, Rbc, Atapi, Ufi };
    Proto proto = Proto::Bbb;
    Cmdset cmdset = Cmdset::Scsi;
    uint16_t vid = 0x1209, pid = 0x0002, bcd = 0x0100;
    int maxlun = -1;           // Get Max LUN's answer (-1: the units less one)
    bool maxlun_stall = false;  // Get Max LUN is stalled
    // Faults by command number (1 = the first command since plug-in).
    enum class CswFault : uint8_t { Usbu, BadSig, BadTag, Phase };
    std::map<uint64_t, CswFault> csw;
    std::set<uint64_t> stall_data, stall_csw;
    enum class CbiStatusFault : uint8_t { Short, Type1 };
    std::map<uint64_t, CbiStatusFault> cbi_status;
    // The vendor's fix-up hooks some rows run: a vendor request 0xC0/1 with
    // 2 bytes (answered when set), alternate setting 1 of the interface.
    bool vendor_init = false, alt1 = false;
    int subclass = -1;  // the interface subclass reported (-1: the command set's)
};

class MassStorage : public Device {
public:
    static constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x02, kIntrIn = 0x83;
    static constexpr uint16_t kMps = 64;

    MassStorage(Clock& clock, const MscOptions& o, const DeviceFaults& f, std::vector<std::unique_ptr<scsi::Medium>> media,
                std::vector<std::unique_ptr<scsi::Lun>> luns);
    static Descriptors descriptors(const MscOptions& o);

    // What the host did, for the tests.
    uint64_t commands() const { return commands_; }
    unsigned resets() const { return resets_; }
    unsigned invalid_cbws() const { return invalid_cbws_; }
    scsi::Lun* lun(size_t i) { return i < luns_.size() ? luns_[i].get() : nullptr; }

    void bus_reset() override;

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;
    void endpoints_changed() override;

private:
    enum class State : uint8_t { Idle, DataIn, DataOut, Status, Failed, NeedReset };
    uint64_t now_ns() const;
    void reset_transport();
    void command_bbb(const uint8_t* cbw);
    void command_cbi(const uint8_t* cb, size_t len);
    void start_unit(scsi::Lun* unit, const uint8_t* cdb, size_t len);
    void finish_out();
    void end_command();
    void bbb_data_phase();
    void halt(uint8_t address);
    void queue_csw();
    void queue_cbi_status();
    bool stall_data_now() const;

    MscOptions o_;
    std::vector<std::unique_ptr<scsi::Medium>> media_;  // before the units that read them
    std::vector<std::unique_ptr<scsi::Lun>> luns_;
    State state_ = State::Idle;
    scsi::Lun* unit_ = nullptr;
    uint64_t commands_ = 0;
    unsigned resets_ = 0, invalid_cbws_ = 0;
    // The command in progress: the wrapper's tag and length (Bulk-Only),
    // what the host and the unit want, and what moved.
    uint32_t tag_ = 0, host_len_ = 0, moved_ = 0;
    bool host_in_ = false;
    bool phase_error_ = false;
    std::vector<uint8_t> in_;  // data the host is to read
    size_t in_pos_ = 0;
    bool stall_after_in_ = false;
    std::vector<uint8_t> out_;  // data received
    size_t out_want_ = 0, out_take_ = 0;
    uint8_t status_ = 0;  // 0 good, 1 failed, 2 phase error
    std::vector<uint8_t> csw_;
    bool csw_stall_pending_ = false;
    std::vector<uint8_t> intr_;  // the status block waiting on interrupt-in
};

// The device with a unit per configuration over its medium (LUN 0 first).
std::unique_ptr<MassStorage> make_mass_storage(Clock& clock, const MscOptions& o, const DeviceFaults& f,
                                               const std::vector<scsi::LunConfig>& units,
                                               std::vector<std::unique_ptr<scsi::Medium>> media);

}  // namespace emu::usb
