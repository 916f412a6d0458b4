// A USB-to-IDE adapter whose Bulk-Only commands are 16-byte ATA register
// images (a signature, the register select, the task file): the vendor
// request 2 answers its 8-byte configuration, the mass-storage device
// carries the wire, an ATA disk answers READ/WRITE SECTORS (LBA or CHS)
// and IDENTIFY DEVICE.
#pragma once

#include <cstdint>
#include <memory>

#include "dev/ide/ata_drive.h"
#include "dev/usb/usb_msc.h"

namespace emu::usb {

class IsdAta : public MassStorage {
public:
    static constexpr uint16_t kVendor = 0x05ab, kProduct = 0x5701;
    static constexpr uint8_t kSignature0 = 0x24, kSignature1 = 0x24;

    // The drive's sectors come from `medium`.
    static std::unique_ptr<IsdAta> create(Clock& clock, const DeviceFaults& f, std::unique_ptr<scsi::Medium> medium,
                                          const AtaDriveConfig& cfg);

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;

private:
    struct Drive;
    IsdAta(Clock& clock, const DeviceFaults& f, std::vector<std::unique_ptr<scsi::Medium>> media,
           std::vector<std::unique_ptr<scsi::Lun>> luns, std::unique_ptr<Drive> drive);
    std::unique_ptr<Drive> drive_;

public:
    ~IsdAta() override;
};

}  // namespace emu::usb
