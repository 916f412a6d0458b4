// The USB mass-storage device at the level of transactions: Bulk-Only's
// wrappers and its data phases against a unit of the SCSI target core,
// the class requests, CBI's command block and status block, and the
// planted faults.
#include <gtest/gtest.h>

#include <cstring>

#include "dev/scsi/options.h"
#include "dev/usb/usb_msc.h"
#include "mem_medium.h"
#include "usb_transact.h"

namespace emu::usb {
namespace {


// The characters U, S, B, S read as a little-endian word.
constexpr uint32_t kUsbs = 0x53425355;
// The top byte is widened to unsigned before its shift, because a promoted int would be shifted
// into its sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A status of -1 means no complete wrapper arrived; a status byte read from the device cannot
// equal it.
struct Csw {
    uint32_t sig = 0, tag = 0, residue = 0;
    int status = -1;
};

// Plays the host for one device at a time. The fixture keeps the bulk-out toggle and the last
// command tag between calls, while `disks` holds borrowed pointers to media handed over to the
// device, so they are to be used only with the device from the latest make().
class UsbMsc : public ::testing::Test {
protected:
    // Builds a fresh device with `units` disks of 64 blocks of 512 bytes, powers it and sends
    // SET_CONFIGURATION 1. The tag keeps counting across calls, but the out toggle starts over
    // with the device.
    void make(const MscOptions& o, size_t units = 1) {
        std::vector<scsi::LunConfig> cfgs;
        std::vector<std::unique_ptr<scsi::Medium>> media;
        disks.clear();
        out_toggle = false;
        for (size_t i = 0; i < units; ++i) {
            cfgs.push_back(scsi::lun_defaults(scsi::LunConfig::Type::Disk));
            auto m = std::make_unique<MemMedium>(64 * 512, 7);
            // The plain pointer is taken before the move below empties `m`.
            disks.push_back(m.get());
            media.push_back(std::move(m));
        }
        dev = make_mass_storage(clock, o, {}, cfgs, std::move(media));
        dev->power(true);
        ASSERT_EQ(control(*dev, setup(0x00, 9, 1, 0, 0)).reply, Reply::Ack);
    }
    Reply out(uint8_t ep, const Bytes& b) {
        const Reply r = out_packet(*dev, ep, out_toggle, b);
        // Only an accepted packet advances the toggle; after a NAK or a stall the next attempt
        // must carry the same one.
        if (r == Reply::Ack) out_toggle = !out_toggle;
        return r;
    }
    // Reads bulk-in until a short packet, a stall or `len` bytes.
    Reply read(size_t len, Bytes& got) {
        got.clear();
        // The bound covers NAKs and data packets together. When it runs out the result is still
        // Ack with fewer bytes, so callers check the size as well.
        for (int i = 0; i < 2000 && got.size() < len; ++i) {
            Bytes p;
            // Room is cut to what is still wanted, so the 13-byte status read offers 13 bytes.
            // Once `len` is reached no further IN is sent, and a stall waiting behind the data
            // goes unseen.
            const Reply r = in_packet(*dev, 1, p, nullptr, std::min<size_t>(64, len - got.size()));
            if (r == Reply::Nak) continue;
            if (r != Reply::Ack) return r;
            got.insert(got.end(), p.begin(), p.end());
            if (p.size() < 64) break;
        }
        return Reply::Ack;
    }
    // Sends a 31-byte command wrapper. The command block starts at byte 15, which leaves room for
    // at most 16 bytes. The tag is raised first, so `tag` afterwards names the command just sent.
    void cbw(const Bytes& cdb, uint32_t len, bool in, uint8_t lun = 0) {
        Bytes w(31);
        const uint32_t v[3] = {0x43425355, ++tag, len};
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 4; ++i) w[4 * k + i] = uint8_t(v[k] >> (8 * i));
        w[12] = in ? 0x80 : 0;
        w[13] = lun;
        w[14] = uint8_t(cdb.size());
        std::copy(cdb.begin(), cdb.end(), w.begin() + 15);
        ASSERT_EQ(out(2, w), Reply::Ack);
    }
    // Reads the status wrapper; a stall or a wrong size returns the defaults, with status -1.
    Csw csw() {
        Bytes b;
        Csw c;
        if (read(13, b) != Reply::Ack || b.size() != 13) return c;
        return {le32(&b[0]), le32(&b[4]), le32(&b[8]), b[12]};
    }
    // CLEAR_FEATURE for an endpoint halt. The address includes the direction bit, so bulk-in is
    // 0x81 here although in_packet() takes it as 1.
    Reply clear_halt(uint8_t ep) { return control(*dev, setup(0x02, 1, 0, ep, 0)).reply; }

    Clock clock;
    std::unique_ptr<MassStorage> dev;
    std::vector<MemMedium*> disks;
    bool out_toggle = false;
    uint32_t tag = 100;
};

const Bytes kInquiry = {0x12, 0, 0, 0, 36, 0};
const Bytes kTur = {0, 0, 0, 0, 0, 0};
// Only the low bytes of the block address and count are filled in, so both must stay below 256.
Bytes read10(uint32_t lba, uint16_t n) { return {0x28, 0, 0, 0, 0, uint8_t(lba), 0, 0, uint8_t(n), 0}; }
Bytes write10(uint32_t lba, uint16_t n) { return {0x2a, 0, 0, 0, 0, uint8_t(lba), 0, 0, uint8_t(n), 0}; }

TEST_F(UsbMsc, BulkOnlyReadsAndWritesTheUnit) {
    make({});
    cbw(kInquiry, 36, true);
    Bytes got;
    ASSERT_EQ(read(36, got), Reply::Ack);
    ASSERT_EQ(got.size(), 36u);
    EXPECT_EQ(got[0], 0x00) << "a direct-access unit";
    Csw c = csw();
    EXPECT_EQ(c.sig, kUsbs);
    EXPECT_EQ(c.tag, tag);
    EXPECT_EQ(c.residue, 0u);
    EXPECT_EQ(c.status, 0);

    cbw(read10(3, 2), 1024, true);
    ASSERT_EQ(read(1024, got), Reply::Ack);
    // Two blocks from block 3 are bytes 1536 up to 2560 of the medium.
    EXPECT_EQ(got, Bytes(disks[0]->b.begin() + 3 * 512, disks[0]->b.begin() + 5 * 512));
    EXPECT_EQ(csw().status, 0);

    cbw(write10(7, 1), 512, false);
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xa5 ^ i);
    for (size_t i = 0; i < 512; i += 64) ASSERT_EQ(out(2, Bytes(data.begin() + i, data.begin() + i + 64)), Reply::Ack);
    c = csw();
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.residue, 0u);
    EXPECT_EQ(Bytes(disks[0]->b.begin() + 7 * 512, disks[0]->b.begin() + 8 * 512), data);
}

// The host's wrapper against what the unit wants (the class's cases): the
// status, the residue, and whether bulk-in stalls before the status.
TEST_F(UsbMsc, BulkOnlyDataPhaseCases) {
    // The residue is what the host asked for less what moved: 512 - 36 = 476. The 36-byte answer
    // ends in a short packet, which already tells the host it is over. A 512-byte answer is eight
    // full packets, so a stall has to mark its end. Status 2 is a phase error, where the host's
    // length or direction cannot hold the unit's data.
    const struct {
        const char* what;
        Bytes cdb;
        uint32_t len;
        bool in;
        size_t data;  // bytes the host reads
        bool stall;
        int status;
        uint32_t residue;
    } cases[] = {
        {"host wants more than the unit has", kInquiry, 512, true, 36, false, 0, 476},
        {"a whole-packet answer short of the host's", read10(0, 1), 1024, true, 512, true, 0, 512},
        {"no data for a host expecting some", kTur, 64, true, 0, true, 0, 64},
        {"the unit has data, the host none", kInquiry, 0, true, 0, false, 2, 0},
        {"the unit has more than the host asks", read10(0, 2), 512, true, 512, false, 2, 0},
        {"a LUN that is not there", kTur, 0, false, 0, false, 1, 0},
    };
    const Bytes one_block(512, 0x3c);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make({});
        // The row expecting status 1 addresses LUN 3, while make() built only LUN 0.
        cbw(c.cdb, c.len, c.in, c.status == 1 ? 3 : 0);
        Bytes got;
        if (c.len) {
            const Reply r = read(c.len, got);
            EXPECT_EQ(got.size(), c.data);
            if (c.stall) {
                Bytes extra;
                // The first read may have met the stall itself, as when 512 of 1024 bytes arrive
                // and the next IN stalls. Otherwise a second read has to meet it.
                EXPECT_EQ(r == Reply::Stall ? r : read(c.len, extra), Reply::Stall);
                // The status wrapper uses the same bulk-in pipe, so the halt must go before csw()
                // can read it.
                EXPECT_EQ(clear_halt(0x81), Reply::Ack);
            }
        }
        const Csw s = csw();
        EXPECT_EQ(s.sig, kUsbs);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.residue, c.residue);
    }
    // The host sends more than the unit takes: the rest is the residue.
    make({});
    cbw(write10(5, 1), 1024, false);
    // Sixteen packets make the 1024 bytes promised. The device must acknowledge the 512 it does
    // not store, or the status would never be reached.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(out(2, Bytes(64, 0x3c)), Reply::Ack);
    const Csw s = csw();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.residue, 512u);
    EXPECT_EQ(Bytes(disks[0]->b.begin() + 5 * 512, disks[0]->b.begin() + 6 * 512), one_block);
}

TEST_F(UsbMsc, StatusWrapperFaults) {
    const struct {
        const char* key;
        MscOptions::CswFault f;
        uint32_t sig, tag_delta;
        int status;
    } cases[] = {
        {"usbu", MscOptions::CswFault::Usbu, 0x55425355, 0, 0},
        {"bad-sig", MscOptions::CswFault::BadSig, 0x12345678, 0, 0},
        {"bad-tag", MscOptions::CswFault::BadTag, kUsbs, 1, 0},
        {"phase", MscOptions::CswFault::Phase, kUsbs, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        MscOptions o;
        // Faults are keyed by command number counted from 1, so the first command shows a correct
        // wrapper and the second the planted one.
        o.csw[2] = c.f;
        make(o);
        cbw(kTur, 0, false);
        EXPECT_EQ(csw().sig, kUsbs) << "command 1 is sound";
        cbw(kTur, 0, false);
        const Csw s = csw();
        EXPECT_EQ(s.sig, c.sig);
        EXPECT_EQ(s.tag, tag + c.tag_delta);
        EXPECT_EQ(s.status, c.status);
    }
}

TEST_F(UsbMsc, StalledDataAndStatus) {
    // Command 1 stalls in its data phase and command 2 at its status. After the first stall no
    // data has moved, so the residue is all 36 bytes though the status is 0. After the second, the
    // wrapper is still delivered once the halt is cleared.
    MscOptions o;
    o.stall_data.insert(1);
    o.stall_csw.insert(2);
    make(o);
    cbw(kInquiry, 36, true);
    Bytes got;
    EXPECT_EQ(read(36, got), Reply::Stall);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(clear_halt(0x81), Reply::Ack);
    Csw s = csw();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.residue, 36u);
    cbw(kTur, 0, false);
    EXPECT_EQ(read(13, got), Reply::Stall);
    EXPECT_EQ(clear_halt(0x81), Reply::Ack);
    s = csw();
    EXPECT_EQ(s.tag, tag);
    EXPECT_EQ(s.status, 0);
}

// An invalid wrapper stalls both pipes until the class reset and the
// clears; Get Max LUN answers the units less one, or stalls.
TEST_F(UsbMsc, ResetAndGetMaxLun) {
    make({}, 2);
    // Get Max LUN returns the highest LUN number, so two units answer 1.
    EXPECT_EQ(control(*dev, setup(0xa1, 0xfe, 0, 0, 1)).in, Bytes{1});
    // One byte short of the 31 a command wrapper must have.
    EXPECT_EQ(out(2, Bytes(30, 0)), Reply::Stall);
    Bytes got;
    EXPECT_EQ(read(13, got), Reply::Stall);
    EXPECT_EQ(dev->invalid_cbws(), 1u);
    EXPECT_EQ(control(*dev, setup(0x21, 0xff, 0, 0, 0)).reply, Reply::Ack);
    EXPECT_EQ(dev->resets(), 1u);
    EXPECT_EQ(clear_halt(0x81), Reply::Ack);
    EXPECT_EQ(clear_halt(0x02), Reply::Ack);
    // Clearing the halt puts the endpoint back to DATA0, and the host's toggle has to match before
    // the next wrapper.
    out_toggle = false;
    cbw(kTur, 0, false, 1);
    EXPECT_EQ(csw().status, 0) << "LUN 1 answers";

    MscOptions o;
    o.maxlun_stall = true;
    make(o);
    EXPECT_EQ(control(*dev, setup(0xa1, 0xfe, 0, 0, 1)).reply, Reply::Stall);
    // Drops the planted stall, so the one expected next comes from the protocol alone.
    o = {};
    o.proto = MscOptions::Proto::Cbi;
    make(o);
    EXPECT_EQ(control(*dev, setup(0xa1, 0xfe, 0, 0, 1)).reply, Reply::Stall) << "Bulk-Only only";
}

// CBI with command completion: ADSC carries the block, the 2-byte status
// block follows each command (UFI: ASC and ASCQ), planted faults change
// it, and the 1D 04 FF... block resets.
TEST_F(UsbMsc, CbiCommandsAndStatusBlocks) {
    // The disk has 64 blocks, so block 200 is out of range: ATAPI reports that as {0, 1}, UFI as
    // sense code 0x21 with qualifier 0. `fault` counts only where `faulty` is set; the {} in the
    // other rows is a filler.
    const struct {
        const char* what;
        MscOptions::Cmdset cmdset;
        Bytes cdb;
        size_t data;
        Bytes block;
        MscOptions::CbiStatusFault fault;
        bool faulty;
    } cases[] = {
        {"ATAPI read", MscOptions::Cmdset::Atapi, read10(1, 1), 512, {0, 0}, {}, false},
        {"ATAPI past the end", MscOptions::Cmdset::Atapi, read10(200, 1), 0, {0, 1}, {}, false},
        {"UFI past the end", MscOptions::Cmdset::Ufi, read10(200, 1), 0, {0x21, 0}, {}, false},
        {"short block", MscOptions::Cmdset::Atapi, kTur, 0, {0}, MscOptions::CbiStatusFault::Short, true},
        {"type 1", MscOptions::Cmdset::Atapi, kTur, 0, {1, 0}, MscOptions::CbiStatusFault::Type1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MscOptions o;
        o.proto = MscOptions::Proto::CbiI;
        o.cmdset = c.cmdset;
        if (c.faulty) o.cbi_status[1] = c.fault;
        make(o);
        Bytes cb = c.cdb;
        // Command blocks go out at a fixed 12 bytes, the length given in the setup packet, so
        // shorter ones are padded with zeros.
        cb.resize(12);
        ASSERT_EQ(control(*dev, setup(0x21, 0, 0, 0, 12), cb).reply, Reply::Ack);
        Bytes got;
        if (c.data) {
            ASSERT_EQ(read(c.data, got), Reply::Ack);
            EXPECT_EQ(got, Bytes(disks[0]->b.begin() + 512, disks[0]->b.begin() + 1024));
        }
        Bytes block;
        // The status block comes from endpoint 3. A one-byte block is still acknowledged, so the
        // fault shows up in the comparison of contents.
        EXPECT_EQ(in_packet(*dev, 3, block, nullptr, 2), Reply::Ack);
        EXPECT_EQ(block, c.block);
    }
    // Sent to the device left by the last row, whose reset count is still zero.
    Bytes reset = {0x1d, 0x04};
    reset.resize(12, 0xff);
    EXPECT_EQ(control(*dev, setup(0x21, 0, 0, 0, 12), reset).reply, Reply::Ack);
    EXPECT_EQ(dev->resets(), 1u);
}

}  // namespace
}  // namespace emu::usb
