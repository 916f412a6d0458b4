/*
 * Puts an ATA drive behind USB mass storage by treating each command block as an image of the ATA
 * registers. IsdAta hands the driver a two-byte signature in its configuration block; AtaImageLun
 * accepts command blocks that start with it and runs identify, sector reads and sector writes.
 * Identity data comes from an AtaDrive, while sectors go directly to the medium through
 * MediumBacking. A write takes two steps: run works out the address and asks for the data, then
 * receive stores it.
 */
#include "dev/usb/usb_isd_ata.h"

#include <cstring>

namespace emu::usb {

namespace {

constexpr uint8_t kReadSectors = 0x20, kWriteSectors = 0x30, kIdentify = 0xec;
constexpr uint8_t kSelectCommand = 0x80, kSelectRw = 0xfc, kLbaBit = 0x40;

// The ATA drive's sectors on the mass-storage medium.
class MediumBacking final : public BlockBacking {
public:
    // Holds a reference only; the medium is owned by the list that create passes on.
    explicit MediumBacking(scsi::Medium& m) : m_(m) {}
    uint64_t size() const override { return m_.size(); }
    bool read(uint64_t off, void* buf, size_t n) override { return m_.read(off, buf, n); }
    bool write(uint64_t off, const void* buf, size_t n) override { return m_.write(off, buf, n); }

private:
    scsi::Medium& m_;
};

}  // namespace

struct IsdAta::Drive {
    Drive(Clock& clock, scsi::Medium& m, const AtaDriveConfig& cfg) : backing(m), ata(clock, backing, cfg, 0) {}
    // Must be declared before ata, which is constructed with a reference to it.
    MediumBacking backing;
    AtaDrive ata;  // its identity; sectors move straight to the backing
};

namespace {

// The unit behind the wire: each "command block" is a register image.
class AtaImageLun final : public scsi::Lun {
public:
    AtaImageLun(const scsi::LunConfig& cfg, scsi::Medium* m, AtaDrive& ata, BlockBacking& disk)
        : Lun(cfg, m), ata_(ata), disk_(disk) {}

protected:
    // Looks at the first signature byte alone; run checks the second.
    bool lookup(uint8_t op, uint8_t& need) const override {
        need = kAny;
        return op == IsdAta::kSignature0;
    }
    void run(Cmd& c) override;
    void receive(Cmd& c, const uint8_t* data, size_t n) override;

private:
    bool address(Cmd& c, uint64_t& lba, uint32_t& count);

    AtaDrive& ata_;
    BlockBacking& disk_;
    // Set by run and used by receive, so that the data of a write finds its sectors.
    uint64_t lba_ = 0;
    uint32_t count_ = 0;
};

bool AtaImageLun::address(Cmd& c, uint64_t& lba, uint32_t& count) {
    const uint8_t* b = c.cdb;
    // A sector count of 0 means 256, as ATA defines it.
    count = b[7] ? b[7] : 256;
    if (b[11] & kLbaBit) {
        // A 28-bit address: the low four bits of the device register on top, then the three
        // address bytes. Bytes 8 to 10 holding 0x02, 0x01, 0x00 give sector 0x102 = 258.
        lba = uint64_t(b[11] & 0x0f) << 24 | uint64_t(b[10]) << 16 | uint64_t(b[9]) << 8 | b[8];
    } else {
        uint16_t id[256];
        ata_.identify(id);
        // The geometry comes from words 3 and 6 of the drive's own identify data, so the
        // translation agrees with what the host was told.
        const uint64_t heads = id[3], spt = id[6], cyl = uint64_t(b[10]) << 8 | b[9];
        if (b[8] == 0 || heads == 0 || spt == 0 || (b[11] & 0x0f) >= heads || b[8] > spt) {
            fail(c, scsi::kIllegalRequest, 0x21, 0);
            return false;
        }
        // Sectors count from 1, cylinders and heads from 0. With 16 heads and 63 sectors, cylinder
        // 1, head 2, sector 3 is (16 + 2) * 63 + 2 = 1136.
        lba = (cyl * heads + (b[11] & 0x0f)) * spt + b[8] - 1;
    }
    // The sum is made in 64 bits and cannot wrap. A transfer that ends exactly at the last sector
    // passes.
    if (lba + count > disk_.size() / AtaDrive::kSector) {
        fail(c, scsi::kIllegalRequest, 0x21, 0);  // past the disk: ID not found
        return false;
    }
    return true;
}

void AtaImageLun::run(Cmd& c) {
    const uint8_t* b = c.cdb;
    if (b[1] != IsdAta::kSignature1) return fail(c, scsi::kIllegalRequest, 0x20, 0);
    const uint8_t cmd = b[12];
    if (cmd == kIdentify && (b[3] & kSelectCommand)) {
        uint16_t id[256];
        ata_.identify(id);
        std::vector<uint8_t> out(512);
        for (int i = 0; i < 256; ++i) {
            // Identify words go out low byte first, whatever the byte order of the machine running
            // the emulator.
            out[2 * i] = uint8_t(id[i]);
            out[2 * i + 1] = uint8_t(id[i] >> 8);
        }
        return answer(std::move(out), 512);
    }
    if ((cmd == kReadSectors || cmd == kWriteSectors) && b[3] == kSelectRw) {
        if (!address(c, lba_, count_)) return;
        // Nothing is written yet: this states how many bytes the host is to send, and receive does
        // the rest.
        if (cmd == kWriteSectors) return want_out(size_t(count_) * AtaDrive::kSector);
        std::vector<uint8_t> out(size_t(count_) * AtaDrive::kSector);
        if (!disk_.read(lba_ * AtaDrive::kSector, out.data(), out.size()))
            return fail(c, scsi::kMediumError, 0x11, 0);
        return answer(std::move(out), out.size());
    }
    fail(c, scsi::kAbortedCommand, 0, 0);  // the drive aborts what it does not take
}

void AtaImageLun::receive(Cmd& c, const uint8_t* data, size_t n) {
    // Rounds down to whole sectors: of 1000 bytes, 512 are written with 512-byte sectors, and the
    // rest is dropped.
    const size_t whole = n / AtaDrive::kSector * AtaDrive::kSector;
    if (whole && !disk_.write(lba_ * AtaDrive::kSector, data, whole)) return fail(c, scsi::kMediumError, 0x0c, 0);
    // Reached only if no write failed, and told the range of the command, not the number of bytes
    // that came.
    disk_.write_command_taken(lba_, count_);
}

MscOptions isd_options() {
    MscOptions o;
    o.vid = IsdAta::kVendor;
    o.pid = IsdAta::kProduct;
    return o;
}

}  // namespace

IsdAta::IsdAta(Clock& clock, const DeviceFaults& f, std::vector<std::unique_ptr<scsi::Medium>> media,
               std::vector<std::unique_ptr<scsi::Lun>> luns, std::unique_ptr<Drive> drive)
    : MassStorage(clock, isd_options(), f, std::move(media), std::move(luns)), drive_(std::move(drive)) {}

IsdAta::~IsdAta() = default;

std::unique_ptr<IsdAta> IsdAta::create(Clock& clock, const DeviceFaults& f, std::unique_ptr<scsi::Medium> medium,
                                       const AtaDriveConfig& cfg) {
    // The drive and the unit take their reference and pointer before the medium is moved into the
    // list. The move passes on ownership while the object stays where it is, so both remain valid.
    auto drive = std::make_unique<Drive>(clock, *medium, cfg);
    scsi::LunConfig lc;
    std::vector<std::unique_ptr<scsi::Lun>> luns;
    luns.push_back(std::make_unique<AtaImageLun>(lc, medium.get(), drive->ata, drive->backing));
    std::vector<std::unique_ptr<scsi::Medium>> media;
    media.push_back(std::move(medium));
    return std::unique_ptr<IsdAta>(new IsdAta(clock, f, std::move(media), std::move(luns), std::move(drive)));
}

Device::Answer IsdAta::class_request(const Setup& s, std::vector<uint8_t>& data) {
    // A vendor IN request. The two bytes it returns are those lookup and run expect at the start
    // of each command block; other requests go to the base class.
    if (s.type == 0xc0 && s.request == 2 && s.index == 2) {
        // The configuration block: bytes 4 and 5 are the command signature.
        data = {0, 0, 0, 0, kSignature0, kSignature1, 0, 0};
        return Answer::Ok;
    }
    return MassStorage::class_request(s, data);
}

}  // namespace emu::usb
