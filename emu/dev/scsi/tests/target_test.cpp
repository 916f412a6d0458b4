// The SCSI target core on command-block tables: each unit type's main
// commands, sense after errors, unit attentions, the fault options,
// residuals, and the tape image framing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/block_store.h"
#include "dev/scsi/cdrom.h"
#include "dev/scsi/disk.h"
#include "dev/scsi/options.h"
#include "dev/scsi/tape.h"
#include "dev/scsi/target.h"
#include "dev/scsi/tests/mem_medium.h"

namespace emu::scsi {
namespace {

using Bytes = std::vector<uint8_t>;

// A medium in memory; it can grow and shrink, as a tape image does.
struct Out {
    // The SCSI status byte, where 0 is GOOD. A default Out therefore reads as a success until
    // cmd() copies the result of the exchange into it.
    uint8_t status = 0;
    // Holds just the bytes the target counted as moved to the host, so in.size() is the transfer
    // length. It stays empty when data went the other way or there was no data phase.
    Bytes in;
    // The part of the host's buffer the command left unused: an INQUIRY answer of 36 bytes into a
    // 255-byte buffer leaves 219.
    size_t residual = 0;
    Sense sense;  // after a CHECK CONDITION (autosense)
};

// One unit on target LUN 0, driven as an adapter with its own buffer.
struct Rig {
    // The unit gets a raw pointer while the Rig keeps ownership. The body has to use medium rather
    // than m, because m is empty after the move. A null medium is allowed; the unknown-type test
    // passes one.
    Rig(LunConfig cfg, std::unique_ptr<MemMedium> m) : medium(std::move(m)) {
        target.attach(0, make_lun(cfg, medium.get()));
    }
    // Relies on the constructor having attached LUN 0. Tests for a missing unit go through cmd()
    // with another LUN number, since dereferencing an absent unit here would be undefined.
    Lun& lun() { return *target.lun(0); }
    template <typename T>
    T& as() {
        // A reference cast throws std::bad_cast if the unit is of another type, so asking a disk
        // for its TapeLun side stops the test at once.
        return dynamic_cast<T&>(lun());
    }
    // Runs one command to its end through Target::execute. A non-empty out makes it a
    // host-to-device transfer of out.size() bytes, and in_len is then ignored. Otherwise in_len is
    // the size of the read buffer, and 0 means no data phase. For example, cmd(inquiry(5), 36)
    // offers 36 bytes, receives 5 and reports a residual of 31.
    Out cmd(const Bytes& cdb, size_t in_len = 0, const Bytes& out = {}, unsigned lun_no = 0) {
        Out o;
        Target::Exchange x;
        x.cdb = cdb.data();
        x.cdb_len = cdb.size();
        // The read buffer starts out as 0xee, so a byte that the target counts as moved but does
        // not write shows up as 0xee instead of a plausible zero.
        Bytes buf = out.empty() ? Bytes(in_len, 0xee) : out;
        x.dir = !out.empty() ? Phase::Out : in_len ? Phase::In : Phase::None;
        // The exchange borrows cdb and buf by pointer; both live until cmd() returns, which covers
        // the whole of execute().
        x.data = buf.data();
        x.len = buf.size();
        // Asks for the sense data together with the status, so a test can look at the reason for a
        // failure without sending REQUEST SENSE.
        x.autosense = true;
        // The target learns the time from here. Nothing in cmd() advances it, so a delay passes
        // just when a test changes now.
        x.now_ns = now;
        target.execute(lun_no, x);
        o.status = x.status;
        o.residual = x.residual;
        if (x.dir == Phase::In) o.in.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(x.moved));
        if (x.sense_valid) {
            const uint8_t* s = x.sense.data();
            // In fixed-format sense, byte 2 packs the key into its low four bits and three flags
            // above them: file mark in bit 7, end of medium in bit 6, wrong length in bit 5. A
            // value of 0x80 is thus a file mark with key 0.
            o.sense.key = s[2] & 0x0f;
            o.sense.filemark = s[2] & 0x80;
            o.sense.eom = s[2] & 0x40;
            o.sense.ili = s[2] & 0x20;
            // Bit 7 of byte 0 tells whether the information field means anything; the other seven
            // bits are the response code, so 0x70 becomes 0xf0 when the field is valid.
            o.sense.info_valid = s[0] & 0x80;
            // The cast makes the field signed, which tape commands need: reading 40 bytes of a
            // 100-byte record gives 0xffffffc4, that is -60.
            o.sense.info = static_cast<int32_t>(get_be(s + 3, 4));
            o.sense.asc = s[12];
            o.sense.ascq = s[13];
            // Bit 7 of byte 15 says that bytes 16 and 17 point at the byte the target objected to,
            // either in the command block or in the parameter data.
            o.sense.field_valid = s[15] & 0x80;
            o.sense.field = static_cast<uint16_t>(get_be(s + 16, 2));
        }
        return o;
    }
    // Declared before target so that it is destroyed after it; the unit inside target holds a raw
    // pointer to this medium.
    std::unique_ptr<MemMedium> medium;
    Target target;
    // Virtual time in nanoseconds. Tests add to it by hand, 1000000000 being one second, so waits
    // cost no real time and give the same result on each run.
    uint64_t now = 0;
};

// Turns option keys into a configuration through build_lun_config. A refused key is recorded as a
// failure, but the function still returns c and the test goes on, so read the first failure before
// any later one.
LunConfig cfg_of(LunConfig::Type t, const LunKeys& keys = {}) {
    LunConfig c;
    std::string err;
    EXPECT_TRUE(build_lun_config(t, keys, c, err)) << err;
    return c;
}

// Builds a six-byte command block. mid fills bytes 2 and 3 with the high byte first, its upper 16
// bits being dropped, and the control byte is 0.
Bytes cdb6(uint8_t op, uint8_t b1 = 0, uint32_t mid = 0, uint8_t b4 = 0) {
    return {op, b1, uint8_t(mid >> 8), uint8_t(mid), b4, 0};
}
// Places the address in bytes 2 to 5 and the block count in bytes 7 and 8, both big-endian.
// rw10(0x28, 299, 2) gives 28 00 00 00 01 2b 00 00 02 00.
Bytes rw10(uint8_t op, uint32_t lba, uint16_t n) {
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(n >> 8), uint8_t(n), 0};
}
// The sixteen-byte form carries a 64-bit address in bytes 2 to 9 and a 32-bit count in bytes 10 to
// 13. It is the form needed for blocks at 2^32 and beyond.
Bytes rw16(uint8_t op, uint64_t lba, uint32_t n) {
    Bytes c(16, 0);
    c[0] = op;
    put_be(&c[2], lba, 8);
    put_be(&c[10], n, 4);
    return c;
}
// The six-byte form has a 21-bit address, and byte 1 is not masked here, so lba must stay below
// 2^21. A count of 0 stands for 256 blocks.
Bytes rw6(uint8_t op, uint32_t lba, uint8_t n) { return {op, uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), n, 0}; }
Bytes inquiry(uint8_t alloc) { return {0x12, 0, 0, 0, alloc, 0}; }
// Asks for 18 bytes, the whole fixed-format answer: eight bytes of header and the ten that the
// additional length announces.
Bytes request_sense() { return {0x03, 0, 0, 0, 18, 0}; }
Bytes tur() { return Bytes(6, 0); }
// The top two bits of page choose which values are wanted: 0x08 asks for the current values of
// page 8, 0x48 for a mask of its changeable bits. Setting 0x08 in b1 asks for the answer without
// block descriptors, which moves the page right behind the header.
Bytes mode_sense10(uint8_t page, uint16_t alloc, uint8_t b1 = 0) {
    return {0x5a, b1, page, 0, 0, 0, 0, uint8_t(alloc >> 8), uint8_t(alloc), 0};
}
Bytes mode_sense6(uint8_t page, uint8_t alloc, uint8_t b1 = 0) { return {0x1a, b1, page, 0, alloc, 0}; }
// Byte 1 is 0x10, the page-format bit. len has to match the size of the parameter list passed to
// cmd() as outgoing data.
Bytes mode_select6(uint8_t len) { return {0x15, 0x10, 0, 0, len, 0}; }
Bytes mode_select10(uint16_t len) { return {0x55, 0x10, 0, 0, 0, 0, 0, uint8_t(len >> 8), uint8_t(len), 0}; }

::testing::AssertionResult sense_is(const Out& o, int k, int a, int q) {
    // The sense is compared only under CHECK CONDITION, so a sense triple left in an Out with
    // another status does not count as a match.
    if (o.status == kCheckCondition && o.sense.key == k && o.sense.asc == a && o.sense.ascq == q)
        return ::testing::AssertionSuccess();
    // The casts to int matter because a uint8_t would be streamed as a character.
    return ::testing::AssertionFailure() << "status 0x" << std::hex << int(o.status) << " sense " << int(o.sense.key)
                                         << "/" << int(o.sense.asc) << "/" << int(o.sense.ascq) << ", not " << k << "/"
                                         << a << "/" << q;
}
// Being a macro, it reports a failure at the line of the test that uses it, and a message can
// still be streamed onto it.
#define EXPECT_SENSE(o, k, a, q) EXPECT_TRUE(sense_is((o), (k), (a), (q)))

// ---- identification, sense, attentions, faults, the log

TEST(ScsiInquiry, FieldsFollowTheConfiguration) {
    // byte0 combines the peripheral qualifier in its top three bits with the device type in the
    // low five: qualifier 1 and type 9 give 0x20 | 0x09 = 0x29. byte1 is 0x80 for a removable
    // medium. byte56 is checked only when the answer reaches that far.
    struct Case {
        const char* what;
        LunConfig::Type type;
        LunKeys keys;
        uint8_t byte0, byte1, version, byte7, byte56;
        size_t len;
    } cases[] = {
        {"disk", LunConfig::Type::Disk, {}, 0x00, 0x00, 5, 0, 0, 36},
        {"optical, removable, 74 bytes", LunConfig::Type::Disk, {{"dtype", "7"}, {"removable", ""}, {"inquiry", "74"}},
         0x07, 0x80, 5, 0, 0, 74},
        {"tape", LunConfig::Type::Tape, {}, 0x01, 0x80, 5, 0, 0, 36},
        {"packet CD-ROM", LunConfig::Type::Cd, {}, 0x05, 0x80, 0, 0, 0, 36},
        {"wide synchronous tagged, clocking", LunConfig::Type::Disk,
         {{"version", "3"}, {"inq7", "0x32"}, {"inq56", "0x0d"}, {"inquiry", "74"}}, 0x00, 0x00, 3, 0x32, 0x0d, 74},
        {"unknown type, qualifier 1", LunConfig::Type::Unknown, {{"dtype", "9"}, {"qualifier", "1"}}, 0x29, 0, 5, 0, 0,
         36},
    };
    for (const Case& c : cases) {
        Rig r(cfg_of(c.type, c.keys), std::make_unique<MemMedium>(64 * 2048));
        // Asking for 255 bytes, more than any case returns, lets the answer's own length show in
        // both the data and the residual.
        Out o = r.cmd(inquiry(255), 255);
        ASSERT_EQ(o.status, kGood) << c.what;
        ASSERT_EQ(o.in.size(), c.len) << c.what;
        EXPECT_EQ(o.residual, 255 - c.len) << c.what;
        EXPECT_EQ(o.in[0], c.byte0) << c.what;
        EXPECT_EQ(o.in[1], c.byte1) << c.what;
        EXPECT_EQ(o.in[2], c.version) << c.what;
        // The additional length counts the bytes after byte 4, so a 36-byte answer carries 31 and
        // a 74-byte answer 69.
        EXPECT_EQ(o.in[4], c.len - 5) << c.what;
        EXPECT_EQ(o.in[7], c.byte7) << c.what;
        if (c.len > 56) {
            EXPECT_EQ(o.in[56], c.byte56) << c.what;
        }
        // The vendor field is eight bytes wide and padded with blanks, so the two trailing blanks
        // in the expected text are part of the check.
        EXPECT_EQ(std::string(o.in.begin() + 8, o.in.begin() + 16), "SORVIK  ") << c.what;
    }
    // Vital product data: the page list and the serial number.
    LunConfig sc = cfg_of(LunConfig::Type::Disk);
    // Set on the configuration itself, without going through a key.
    sc.serial = "EMU123";
    Rig vpd(sc, std::make_unique<MemMedium>(4096));
    // Bit 0 of byte 1 asks for vital product data and byte 2 names the page. Page 0 lists the
    // supported pages: after a four-byte header whose length is 2 come 0x00 and 0x80.
    Out pages = vpd.cmd({0x12, 1, 0x00, 0, 255, 0}, 255);
    EXPECT_EQ(pages.in, (Bytes{0, 0, 0, 2, 0x00, 0x80}));
    Out serial = vpd.cmd({0x12, 1, 0x80, 0, 255, 0}, 255);
    // The first four bytes are the page header; the serial number follows without padding.
    EXPECT_EQ(std::string(serial.in.begin() + 4, serial.in.end()), "EMU123");
    // Page 0x83 is not in the list above, so asking for it counts as an invalid field in the
    // command block.
    EXPECT_SENSE(vpd.cmd({0x12, 1, 0x83, 0, 255, 0}, 255), kIllegalRequest, 0x24, 0);
    Rig cd(cfg_of(LunConfig::Type::Cd), std::make_unique<MemMedium>(2048));
    Out o = cd.cmd(inquiry(36), 36);
    // The product field takes 16 bytes and the revision 4, each padded with blanks, which explains
    // the blank after CD-ROM and the one after 1.0.
    EXPECT_EQ(std::string(o.in.begin() + 16, o.in.begin() + 36), "EMULATED CD-ROM 1.0 ");
    o = cd.cmd(inquiry(5), 36);
    EXPECT_EQ(o.in.size(), 5u) << "no more than the allocation length";
    EXPECT_EQ(o.residual, 31u);
}

TEST(ScsiTarget, AMissingUnitAnswersQualifierThreeAndRefusesTheRest) {
    Rig r(cfg_of(LunConfig::Type::Disk), std::make_unique<MemMedium>(4096));
    Out o = r.cmd(inquiry(36), 36, {}, 3);
    ASSERT_EQ(o.status, kGood);
    // 0x7f is qualifier 3 (0x60) with device type 0x1f: no unit can be reached at this number.
    // INQUIRY still ends with GOOD so that a host can scan the LUNs.
    EXPECT_EQ(o.in[0], 0x7f);
    EXPECT_SENSE(r.cmd(tur(), 0, {}, 3), kIllegalRequest, 0x25, 0);
    EXPECT_EQ(r.cmd(tur()).status, kGood) << "unit 0 is there";
}

TEST(ScsiSense, ErrorsLeaveFixedSenseForOneRequestSense) {
    struct Case {
        const char* what;
        Bytes cdb;
        uint8_t key, asc;
        bool field;
        uint16_t field_byte;
    } cases[] = {
        {"unknown operation", Bytes{0xff, 0, 0, 0, 0, 0}, kIllegalRequest, 0x20, false, 0},
        {"read past the end", rw10(0x28, 63, 2), kIllegalRequest, 0x21, false, 0},
        {"unknown mode page", mode_sense6(0x33, 255), kIllegalRequest, 0x24, true, 2},
        {"buffer beyond its size", Bytes{0x3c, 2, 0, 0, 0, 0, 0x01, 0x00, 0x01, 0}, kIllegalRequest, 0x24, true, 6},
    };
    // Each case gets a fresh disk of 64 blocks. Block 63 is the last one, so a read of two blocks
    // from there runs over the end. The READ BUFFER case asks for 0x010001 = 65537 bytes, and the
    // field pointer names byte 6, the first of its length bytes.
    for (const Case& c : cases) {
        Rig r(cfg_of(LunConfig::Type::Disk), std::make_unique<MemMedium>(64 * 512));
        Lun& u = r.lun();
        // The unit is driven directly here. cmd() would ask for autosense, while this test is
        // about sense that the unit keeps for a later REQUEST SENSE.
        u.start(c.cdb.data(), c.cdb.size(), 0);
        EXPECT_EQ(u.status(), kCheckCondition) << c.what;
        const Bytes rs = request_sense();
        u.start(rs.data(), rs.size(), 0);
        ASSERT_EQ(u.status(), kGood) << c.what;
        const Bytes& s = u.data_in();
        ASSERT_EQ(s.size(), 18u) << c.what;
        // 0x70 is fixed format for a current error, with the bit for a valid information field
        // clear.
        EXPECT_EQ(s[0], 0x70) << c.what;
        EXPECT_EQ(s[2], c.key) << c.what;
        // Ten more bytes follow byte 7, which makes the 18 bytes asked for.
        EXPECT_EQ(s[7], 10) << c.what;
        EXPECT_EQ(s[12], c.asc) << c.what;
        EXPECT_EQ(s[15] & 0x80, c.field ? 0x80 : 0) << c.what;
        if (c.field) {
            // The pointer is the index of the refused byte in the command block: 2 is the page
            // code of MODE SENSE.
            EXPECT_EQ(get_be(&s[16], 2), c.field_byte) << c.what;
        }
        // The first REQUEST SENSE used the error up, so a second one finds key 0, no sense.
        u.start(rs.data(), rs.size(), 0);
        EXPECT_EQ(u.data_in()[2], 0) << c.what << ": handed over once";
    }
}

TEST(ScsiAttention, ResetAndMediumChangeAreReportedOnceEach) {
    // The reset-attention key makes the unit start with a reset attention pending, as after power
    // on.
    Rig r(cfg_of(LunConfig::Type::Cd, {{"reset-attention", ""}}), std::make_unique<MemMedium>(16 * 2048));
    EXPECT_EQ(r.cmd(inquiry(36), 36).status, kGood) << "INQUIRY passes a pending attention";
    // A pending attention is given instead of running the command, and giving it clears it; the
    // same command then succeeds on the next line.
    EXPECT_SENSE(r.cmd(tur()), kUnitAttention, 0x29, 0);
    EXPECT_EQ(r.cmd(tur()).status, kGood);
    // Eject and load again.
    EXPECT_EQ(r.cmd(cdb6(0x1b, 0, 0, 0x02)).status, kGood);
    // The drive is empty now, which is reported as not ready with 3a/00 until the medium is
    // loaded.
    EXPECT_SENSE(r.cmd(tur()), kNotReady, 0x3a, 0);
    EXPECT_EQ(r.cmd(cdb6(0x1b, 0, 0, 0x03)).status, kGood);
    // Here the attention arrives as the data of a command that itself ends with GOOD, so the bytes
    // of s.in are checked and not s.sense.
    Out s = r.cmd(request_sense(), 18);
    EXPECT_EQ(s.in[2], kUnitAttention) << "REQUEST SENSE reports the attention";
    EXPECT_EQ(s.in[12], 0x28);
    EXPECT_EQ(r.cmd(tur()).status, kGood) << "and clears it";
    r.target.reset(0);
    // The read that meets the reset attention is not carried out. The host has to send it again,
    // as the next line does.
    EXPECT_SENSE(r.cmd(rw10(0x28, 0, 1), 2048), kUnitAttention, 0x29, 0);
    EXPECT_EQ(r.cmd(rw10(0x28, 0, 1), 2048).status, kGood);
}

TEST(ScsiFaults, PlantedSenseBusyAndTaskSetFullStrikeByCommandNumber) {
    struct Case {
        const char* what;
        LunKeys keys;
        // The numbers are raw status bytes: 2 is CHECK CONDITION, 8 is BUSY and 0x28 is TASK SET
        // FULL. Commands count from 1, so entry 0 belongs to command 1.
        std::vector<uint8_t> status;  // of six TEST UNIT READYs
    } cases[] = {
        {"sense from command 2 on", {{"sense@cmd2", "b/47/00"}}, {0, 2, 2, 2, 2, 2}},
        {"sense once", {{"sense@cmd2", "2/04/01:once"}}, {0, 2, 0, 0, 0, 0}},
        {"busy", {{"busy@cmd3", ""}}, {0, 0, 8, 0, 0, 0}},
        {"task set full", {{"qfull@cmd1", ""}, {"qfull@cmd4", ""}}, {0x28, 0, 0, 0x28, 0, 0}},
    };
    for (const Case& c : cases) {
        // A new unit per case starts the command numbers at 1 again. Without ":once" the sense
        // fault holds from its command on, giving 0, 2, 2, 2, 2, 2 for sense@cmd2, whereas busy
        // and qfull strike just the command they name.
        Rig r(cfg_of(LunConfig::Type::Disk, c.keys), std::make_unique<MemMedium>(4096));
        std::vector<uint8_t> got;
        for (int i = 0; i < 6; ++i) got.push_back(r.cmd(tur()).status);
        EXPECT_EQ(got, c.status) << c.what;
    }
    // The three parts of the value are key, code and qualifier in hexadecimal, so b is key 11, an
    // aborted command.
    Rig r(cfg_of(LunConfig::Type::Disk, {{"sense@cmd1", "b/47/00"}}), std::make_unique<MemMedium>(4096));
    EXPECT_SENSE(r.cmd(tur()), kAbortedCommand, 0x47, 0);
    EXPECT_EQ(r.cmd(inquiry(36), 36).status, kGood) << "a lasting fault spares INQUIRY";
    EXPECT_EQ(r.cmd(request_sense(), 18).status, kGood) << "and REQUEST SENSE";
    // Reading the sense did not lift the fault; the next TEST UNIT READY fails with it again.
    EXPECT_EQ(r.cmd(tur()).sense.asc, 0x47);
}

TEST(ScsiReadiness, SpinUpAndStoppedUnitsAreNotReadyUntilTheyAre) {
    // Both keys together give a unit that waits for a start command and then needs another 5000
    // ms. Qualifier 2 means a start is required, qualifier 1 that the unit is on its way.
    Rig r(cfg_of(LunConfig::Type::Disk, {{"spinup-ms", "5000"}, {"stopped", ""}}), std::make_unique<MemMedium>(4096));
    EXPECT_SENSE(r.cmd(tur()), kNotReady, 0x04, 0x02);
    EXPECT_EQ(r.cmd(inquiry(36), 36).status, kGood);
    r.now = 1000000000;
    EXPECT_EQ(r.cmd(cdb6(0x1b, 0, 0, 0x01)).status, kGood);  // start
    // The start came at 1 s, so this is 5.999 s, one millisecond before the unit may be ready. The
    // step of 1000000 ns further down reaches exactly 6 s, and the boundary itself already counts
    // as ready.
    r.now += 4999000000ull;
    EXPECT_SENSE(r.cmd(tur()), kNotReady, 0x04, 0x01);
    Out s = r.cmd(request_sense(), 18);
    EXPECT_EQ(s.in[12], 0x04) << "REQUEST SENSE says why it is not ready";
    EXPECT_EQ(s.in[13], 0x01);
    r.now += 1000000;
    EXPECT_EQ(r.cmd(tur()).status, kGood);
    EXPECT_EQ(r.cmd(cdb6(0x1b, 0, 0, 0x00)).status, kGood);  // stop
    // After a stop, commands that need the medium are refused as they were before the first start.
    EXPECT_SENSE(r.cmd(rw10(0x28, 0, 1), 512), kNotReady, 0x04, 0x02);
}

TEST(ScsiLog, EveryCommandIsNumberedWithItsBlockStatusAndSense) {
    const std::string path = ::testing::TempDir() + "scsi_cmd_log.txt";
    LunConfig c = cfg_of(LunConfig::Type::Disk);
    // Naming a file makes the unit write each command as a line of text, besides the entries that
    // log() returns.
    c.cmd_log = path;
    {
        // The Rig lives in this inner block alone, so the unit and whatever it holds open are gone
        // before the file is read back. The medium has blocks 0 to 7, which makes the read of
        // block 8 the first address past the end.
        Rig r(c, std::make_unique<MemMedium>(8 * 512));
        r.cmd(rw10(0x28, 1, 2), 1024);
        r.cmd(rw10(0x28, 8, 1), 512);
        r.cmd({0x4e, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        const auto& log = r.lun().log();
        // Failed commands are logged as well as good ones, so three commands give three entries,
        // numbered from 1.
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].n, 1u);
        EXPECT_EQ(log[0].cdb, rw10(0x28, 1, 2));
        EXPECT_EQ(log[1].status, kCheckCondition);
        EXPECT_EQ(log[1].sense.asc, 0x21);
        EXPECT_EQ(log[2].cdb.size(), 10u);
    }
    std::ifstream f(path);
    std::string l1, l2;
    std::getline(f, l1);
    std::getline(f, l2);
    EXPECT_EQ(l1, "1 cdb 28 00 00 00 00 01 00 00 02 00 status 0x00");
    // A line for a failed command goes on with the full 18 bytes of sense: 05 in byte 2 is the
    // key, 0a in byte 7 the additional length and 21 in byte 12 the code.
    EXPECT_EQ(l2, "2 cdb 28 00 00 00 00 08 00 00 01 00 status 0x02 sense 70 00 05 00 00 00 00 0a 00 00 00 00 21 00 00 00 "
                  "00 00");
}

// ---- direct access

TEST(ScsiDisk, ReadsAndWritesInEveryFormRoundTrip) {
    Rig r(cfg_of(LunConfig::Type::Disk), std::make_unique<MemMedium>(300 * 512, nullptr));
    struct Case {
        const char* what;
        Bytes write, read;
        uint64_t lba;
        size_t blocks;
    } cases[] = {
        {"6-byte, count 0 is 256", rw6(0x0a, 10, 0), rw6(0x08, 10, 0), 10, 256},
        {"10-byte", rw10(0x2a, 5, 3), rw10(0x28, 5, 3), 5, 3},
        {"16-byte", rw16(0x8a, 299, 1), rw16(0x88, 299, 1), 299, 1},
    };
    // The cases share one 300-block disk. The six-byte pair covers blocks 10 to 265, since its
    // count of 0 means 256, and the sixteen-byte pair uses block 299, the last one.
    for (const Case& c : cases) {
        Bytes data(c.blocks * 512);
        // Adding the address gives each case different bytes, so data left behind by an earlier
        // case cannot pass for the new data.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + c.lba);
        Out w = r.cmd(c.write, 0, data);
        ASSERT_EQ(w.status, kGood) << c.what;
        EXPECT_EQ(w.residual, 0u);
        // Looks at the medium itself. A round trip alone would also succeed if reads and writes
        // were wrong in the same way.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), r.medium->data.begin() + c.lba * 512)) << c.what;
        // The buffer is 100 bytes larger than the data, and the read must stop at the count in the
        // command and report those 100 as residual.
        Out rd = r.cmd(c.read, data.size() + 100);
        EXPECT_EQ(rd.in, data) << c.what;
        EXPECT_EQ(rd.residual, 100u) << c.what;
    }
    // The end of the range is checked, not just its start: block 299 exists, block 300 does not.
    EXPECT_SENSE(r.cmd(rw10(0x28, 299, 2), 1024), kIllegalRequest, 0x21, 0);
    // In the ten-byte form a count of 0 means no blocks. The address may then equal the capacity,
    // because nothing is read there.
    EXPECT_EQ(r.cmd(rw10(0x28, 300, 0)).status, kGood) << "no blocks at the end";
}

TEST(ScsiDisk, CapacityPastFourBillionBlocksAndOddBlockSizes) {
    struct Case {
        const char* what;
        LunKeys keys;
        // cap10_last is the 32-bit last address from READ CAPACITY(10), which stays at 0xffffffff
        // when the real one does not fit. 2^32 blocks end at exactly 0xffffffff; 2^32 + 5 blocks
        // end at 0x100000004, which only the sixteen-byte form can express. For 520-byte blocks,
        // 32768 / 520 gives 63 whole blocks with 8 bytes over, so the last address is 62.
        uint32_t cap10_last, block;
        uint64_t cap16_last;
    } cases[] = {
        {"the image", {}, 63, 512, 63},
        {"2^32 blocks", {{"blocks", "4294967296"}}, 0xffffffff, 512, 0xffffffffull},
        {"2^32 + 5 blocks", {{"blocks", "4294967301"}}, 0xffffffff, 512, 0x100000004ull},
        {"520-byte blocks", {{"blocksize", "520"}}, 64 * 512 / 520 - 1, 520, 64 * 512 / 520 - 1},
    };
    for (const Case& c : cases) {
        Rig r(cfg_of(LunConfig::Type::Disk, c.keys), std::make_unique<MemMedium>(64 * 512));
        Out o = r.cmd({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        ASSERT_EQ(o.in.size(), 8u) << c.what;
        EXPECT_EQ(get_be(&o.in[0], 4), c.cap10_last) << c.what;
        EXPECT_EQ(get_be(&o.in[4], 4), c.block) << c.what;
        Bytes rc16(16, 0);
        // Opcode 0x9e with service action 0x10 is READ CAPACITY(16). Its allocation length sits in
        // bytes 10 to 13, so setting byte 13 to 32 is enough.
        rc16[0] = 0x9e;
        rc16[1] = 0x10;
        rc16[13] = 32;
        o = r.cmd(rc16, 32);
        ASSERT_EQ(o.in.size(), 32u) << c.what;
        EXPECT_EQ(get_be(&o.in[0], 8), c.cap16_last) << c.what;
        EXPECT_EQ(get_be(&o.in[8], 4), c.block) << c.what;
    }
    // Past the image the blocks live in memory.
    Rig big(cfg_of(LunConfig::Type::Disk, {{"blocks", "4294967301"}}), std::make_unique<MemMedium>(64 * 512));
    Bytes data(512, 0x5c);
    // Block 2^32 lies far past the 64 blocks of the image, and its address does not fit into the
    // ten-byte command.
    ASSERT_EQ(big.cmd(rw16(0x8a, 0x100000000ull, 1), 0, data).status, kGood);
    EXPECT_EQ(big.cmd(rw16(0x88, 0x100000000ull, 1), 512).in, data);
    // A neighbouring block that has not been written reads as zeros, which also shows that the
    // write touched one block only.
    EXPECT_EQ(big.cmd(rw16(0x88, 0x100000001ull, 1), 512).in, Bytes(512, 0));
}

TEST(ScsiDisk, FormatCapacitiesTellAnUnformattedMedium) {
    for (bool unformatted : {false, true}) {
        Rig r(cfg_of(LunConfig::Type::Disk, unformatted ? LunKeys{{"unformatted", ""}} : LunKeys{}),
              std::make_unique<MemMedium>(100 * 512));
        // An unformatted medium does not make the unit unready; the lack of a format shows in the
        // descriptor and when data is read.
        EXPECT_EQ(r.cmd(tur()).status, kGood);
        // The answer is a four-byte header and an eight-byte descriptor: the block count, a type
        // in the low two bits of byte 8 (1 unformatted, 2 formatted) and a three-byte block
        // length.
        Out o = r.cmd({0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0}, 12);
        ASSERT_EQ(o.in.size(), 12u);
        EXPECT_GE(o.in[3], 8);
        EXPECT_EQ(get_be(&o.in[4], 4), 100u);
        EXPECT_EQ(o.in[8] & 3, unformatted ? 1 : 2);
        EXPECT_EQ(get_be(&o.in[9], 3), 512u);
        Out rd = r.cmd(rw10(0x28, 0, 1), 512);
        if (unformatted) {
            EXPECT_SENSE(rd, kMediumError, 0x31, 0);
        } else {
            EXPECT_EQ(rd.status, kGood);
        }
    }
}

TEST(ScsiDisk, ModePagesWithTheirChangeableValues) {
    // The size is 16 heads by 63 sectors by 10 cylinders in 512-byte blocks, so the geometry pages
    // have exact numbers to report.
    Rig r(cfg_of(LunConfig::Type::Disk), std::make_unique<MemMedium>(16 * 63 * 10 * 512));
    // Page 4 with block descriptors disabled, 6-byte form.
    Out p4 = r.cmd(mode_sense6(0x04, 28, 0x08), 255);
    ASSERT_EQ(p4.in.size(), 28u);
    EXPECT_EQ(p4.in[3], 0) << "no block descriptor";
    // The mask removes the two top bits, one of which marks the page as savable, and leaves the
    // page code.
    EXPECT_EQ(p4.in[4] & 0x3f, 4);
    // Offsets are written as header plus place in the page. With descriptors off, the page starts
    // at byte 4, and its cylinder count is three bytes from page byte 2.
    EXPECT_EQ(get_be(&p4.in[4 + 2], 3), 10u) << "cylinders";
    EXPECT_EQ(p4.in[4 + 5], 16) << "heads";
    // Page 5 after the block descriptor.
    Out p5 = r.cmd(mode_sense6(0x05, 255), 255);
    // This request leaves descriptors on, so the eight-byte block descriptor lies between header
    // and page, and page 5 starts at byte 12.
    ASSERT_EQ(p5.in[3], 8);
    EXPECT_EQ(get_be(&p5.in[4 + 5], 3), 512u) << "descriptor block length";
    EXPECT_EQ(p5.in[12] & 0x3f, 5);
    EXPECT_EQ(p5.in[12 + 5], 63) << "sectors per track";
    // Caching: current, changeable, and a MODE SELECT that turns the write cache off.
    Out p8 = r.cmd(mode_sense6(0x08, 255, 0x08), 255);
    ASSERT_EQ(p8.in.size(), 24u);
    // 0x88 is page code 8 with the savable bit 0x80.
    EXPECT_EQ(p8.in[4], 0x88) << "savable";
    EXPECT_EQ(p8.in[6], 0x04) << "write cache enabled";
    // 0x48 asks for the changeable mask of page 8. 0x05 is the write cache bit 0x04 and the read
    // cache disable bit 0x01.
    Out ch = r.cmd(mode_sense6(0x48, 255, 0x08), 255);
    EXPECT_EQ(ch.in[6], 0x05) << "WCE and RCD changeable";
    // The usual way for a host to change a mode: take the answer of MODE SENSE, edit it and send
    // it back.
    Bytes sel(p8.in);
    // The mode data length has a meaning only in the answer and is reserved in MODE SELECT, so it
    // goes back as 0. The mask on the next line clears the savable bit for the same reason.
    sel[0] = 0;
    sel[4] &= 0x3f;
    sel[6] = 0x01;  // WCE off, RCD on
    EXPECT_EQ(r.cmd(mode_select6(24), 0, sel).status, kGood);
    EXPECT_EQ(r.cmd(mode_sense6(0x08, 255, 0x08), 255).in[6], 0x01);
    // Confirms that the change reached the unit's behaviour and not just the page it shows.
    EXPECT_FALSE(r.as<DiskLun>().write_cache());
    sel[7] = 0x80;  // a bit that cannot change
    Out bad = r.cmd(mode_select6(24), 0, sel);
    EXPECT_SENSE(bad, kIllegalRequest, 0x26, 0);
    // The pointer counts from the start of the parameter list, header included: 4 header bytes
    // plus page byte 3 make 7.
    EXPECT_EQ(bad.sense.field, 7) << "the parameter byte";
    // The 10-byte form and the simplified direct-access page.
    Rig rbc(cfg_of(LunConfig::Type::Disk, {{"dtype", "14"}}), std::make_unique<MemMedium>(1000 * 512));
    Out p6 = rbc.cmd(mode_sense6(0x06, 17, 0x08), 17);
    // Four bytes of header and the 13 of page 6. The page holds a two-byte block length from its
    // byte 3 and a five-byte block count from its byte 5.
    ASSERT_EQ(p6.in.size(), 17u);
    EXPECT_EQ(get_be(&p6.in[4 + 3], 2), 512u);
    EXPECT_EQ(get_be(&p6.in[4 + 5], 5), 1000u);
    EXPECT_SENSE(rbc.cmd(mode_sense10(0x04, 255), 255), kIllegalRequest, 0x24, 0);
    // pages= leaves out the geometry pages.
    Rig few(cfg_of(LunConfig::Type::Disk, {{"pages", "8"}, {"removable", ""}}), std::make_unique<MemMedium>(4096));
    EXPECT_SENSE(few.cmd(mode_sense6(0x05, 255), 255), kIllegalRequest, 0x24, 0);
    EXPECT_SENSE(few.cmd(mode_sense6(0x04, 255), 255), kIllegalRequest, 0x24, 0);
    EXPECT_EQ(few.cmd(mode_sense10(0x08, 255), 255).status, kGood);
}

TEST(ScsiDisk, DoorLockAndEjectOfARemovableDisk) {
    Rig r(cfg_of(LunConfig::Type::Disk, {{"removable", ""}}), std::make_unique<MemMedium>(4096));
    // PREVENT ALLOW MEDIUM REMOVAL with bit 0 of byte 4 set locks the door; with 0 it unlocks it.
    EXPECT_EQ(r.cmd(cdb6(0x1e, 0, 0, 1)).status, kGood);
    // Ejecting a locked medium is refused with 53/02, and the medium stays in place. The same
    // command goes through once the lock is lifted.
    EXPECT_SENSE(r.cmd(cdb6(0x1b, 0, 0, 0x02)), kIllegalRequest, 0x53, 0x02);
    EXPECT_EQ(r.cmd(cdb6(0x1e, 0, 0, 0)).status, kGood);
    EXPECT_EQ(r.cmd(cdb6(0x1b, 0, 0, 0x02)).status, kGood);
    EXPECT_SENSE(r.cmd(tur()), kNotReady, 0x3a, 0);
    Rig nolock(cfg_of(LunConfig::Type::Disk, {{"no-doorlock", ""}, {"removable", ""}}), std::make_unique<MemMedium>(4096));
    Out o = nolock.cmd(cdb6(0x1e, 0, 0, 1));
    // With no-doorlock, the request to lock is itself refused, so a host can tell that the drive
    // has no lock.
    EXPECT_SENSE(o, kIllegalRequest, 0x24, 0);
    Rig fixed(cfg_of(LunConfig::Type::Disk), std::make_unique<MemMedium>(4096));
    EXPECT_SENSE(fixed.cmd(cdb6(0x1b, 0, 0, 0x02)), kIllegalRequest, 0x24, 0) << "a fixed disk has no medium to eject";
}

TEST(ScsiDisk, AVolatileCacheLosesOnlyWritesAfterTheLastFlushAtAPowerCut) {
    // The seed may change what a power cut leaves behind, so the checks below are limited to what
    // has to hold for each of the four seeds.
    for (uint64_t seed : {0, 1, 2, 3}) {
        LunConfig c = cfg_of(LunConfig::Type::Disk);
        c.volatile_cache = true;
        // The ninth write command is the one that cuts the power: eight writes succeed in the loop
        // and the next one is lost.
        c.stop_after_writes = 9;
        c.cut_seed = seed;
        Rig r(c, std::make_unique<MemMedium>(64 * 512, nullptr));
        std::string why;
        // The unit calls this when the power goes; the text is kept so that the test can check
        // which write it names.
        r.lun().set_power_cut([&](const std::string& w) { why = w; });
        for (uint8_t i = 0; i < 8; ++i) {
            // Block i is filled with i + 1, so the value tells the block apart from its neighbours
            // and from a block still holding zeros.
            ASSERT_EQ(r.cmd(rw10(0x2a, i, 1), 0, Bytes(512, uint8_t(i + 1))).status, kGood);
            if (i == 3) {
                EXPECT_EQ(r.medium->data[3 * 512], 0) << "cached, not on the medium yet";
                // SYNCHRONIZE CACHE after the fourth write moves blocks 0 to 3 to the medium. It
                // comes after the check above, which needs block 3 to be still in the cache.
                ASSERT_EQ(r.cmd({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).status, kGood);
            }
        }
        // Blocks 4 to 7 were written after the flush and are held in the cache alone.
        EXPECT_EQ(r.as<DiskLun>().cached_blocks(), 4u);
        // The write that meets the cut must not be reported as GOOD, since a host would take its
        // data as stored.
        EXPECT_EQ(r.cmd(rw10(0x2a, 9, 1), 0, Bytes(512, 0x99)).status, kBusy) << "never done";
        EXPECT_FALSE(r.lun().powered());
        EXPECT_NE(why.find("power cut at write command 9"), std::string::npos) << why;
        // Only blocks 0 to 3 are checked. Blocks 4 to 7 came after the flush, so a power cut may
        // lose them.
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(r.medium->data[i * 512], i + 1) << "flushed block " << i;
        EXPECT_EQ(r.medium->data[9 * 512], 0) << "the write that cut the power is not done";
        EXPECT_NE(r.cmd(tur()).status, kGood) << "nothing answers after the cut";
    }
}

// ---- sequential access

Bytes tape_image(const std::vector<Bytes>& records) {
    // Builds a tape image: each record is its length in four bytes, low byte first, followed by
    // the data. An empty record stands for a file mark, being a length of 0 with no data. Bytes(3,
    // 1) becomes 03 00 00 00 01 01 01.
    Bytes img;
    for (const Bytes& r : records) {
        for (unsigned i = 0; i < 4; ++i) img.push_back(static_cast<uint8_t>(r.size() >> (8 * i)));
        img.insert(img.end(), r.begin(), r.end());
    }
    return img;
}

// Makes a medium holding these records; an empty list gives a blank tape with no bytes at all.
std::unique_ptr<MemMedium> tape_of(const std::vector<Bytes>& records) {
    auto m = std::make_unique<MemMedium>();
    m->data = tape_image(records);
    return m;
}

// Bit 0 of byte 1 selects fixed blocks and bit 1 suppresses the report of a wrong length. The
// 24-bit n counts blocks in the fixed form and bytes in the variable one.
Bytes read6(bool fixed, uint32_t n, bool sili = false) {
    return {0x08, uint8_t((fixed ? 1 : 0) | (sili ? 2 : 0)), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
}
Bytes write6(bool fixed, uint32_t n) {
    return {0x0a, uint8_t(fixed ? 1 : 0), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
}
// code says what is counted: 0 for blocks, 1 for file marks, 3 for a move to the end of data,
// where n does not matter.
Bytes space(uint8_t code, int32_t n) {
    // A negative count moves backwards and is sent as 24-bit two's complement, so -1 becomes ff ff
    // ff.
    const uint32_t u = static_cast<uint32_t>(n) & 0xffffff;
    return {0x11, code, uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u), 0};
}

// A fixed block size through MODE SELECT.
void select_block(Rig& r, uint32_t bs, uint8_t density = 0) {
    // The list is a four-byte header and one eight-byte block descriptor. Byte 3 announces the
    // descriptor's length, byte 4 is the density and bytes 9 to 11 the block length.
    Bytes sel(12, 0);
    sel[3] = 8;
    sel[4] = density;
    put_be(&sel[9], bs, 3);
    // ASSERT_EQ requires a function returning void, and a failure leaves this helper only; the
    // calling test carries on.
    ASSERT_EQ(r.cmd(mode_select6(12), 0, sel).status, kGood);
}

TEST(ScsiTapeImage, FramingGivesRecordsMarksAndTheEndOfData) {
    const Bytes img = tape_image({Bytes(3, 1), {}, Bytes(5, 2), {}, {}});
    uint64_t end = 0;
    // parse_tape_image returns one entry per record or mark and sets end to the offset where
    // usable data stops.
    auto recs = parse_tape_image(img.data(), img.size(), end);
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].off, 4u);
    EXPECT_EQ(recs[0].len, 3u);
    EXPECT_TRUE(recs[1].mark());
    // The first record takes bytes 0 to 6 and the mark 7 to 10. The next length is at 11 to 14, so
    // the data starts at 15.
    EXPECT_EQ(recs[2].off, 15u);
    EXPECT_EQ(end, img.size());
    // A frame running past the end ends the data where it starts.
    Bytes bad = img;
    // The length promises 16 bytes and two follow. Such a frame is left out as a whole, and end
    // stays where it began.
    bad.insert(bad.end(), {0x10, 0, 0, 0, 1, 2});
    recs = parse_tape_image(bad.data(), bad.size(), end);
    EXPECT_EQ(recs.size(), 5u);
    EXPECT_EQ(end, img.size());
    // Two bytes cannot hold a length field, so there are no records and end is 0.
    Bytes partial = {3, 0};
    EXPECT_TRUE(parse_tape_image(partial.data(), partial.size(), end).empty());
    EXPECT_EQ(end, 0u);
}

#ifdef SORVIK_SOURCE_DIR
TEST(ScsiTapeImage, TheToolMakesImagesTheUnitReads) {
    const std::string img = ::testing::TempDir() + "tool_tape.img";
    const std::string tool = std::string("python3 ") + SORVIK_SOURCE_DIR + "/tools/tape-image.py";
    // Needs python3 on the path. bytes:1000:512 makes records of 512 and 488 bytes; with a mark, a
    // 10-byte record and another mark that is five objects.
    ASSERT_EQ(std::system((tool + " create " + img + " bytes:1000:512 mark bytes:10 mark").c_str()), 0);
    std::ifstream f(img, std::ios::binary);
    auto m = std::make_unique<MemMedium>();
    m->data.assign(std::istreambuf_iterator<char>(f), {});
    Rig r(cfg_of(LunConfig::Type::Tape), std::move(m));
    EXPECT_EQ(r.as<TapeLun>().objects(), 5u);
    EXPECT_EQ(r.cmd(read6(false, 512), 512).in.size(), 512u);
    // This record holds 488 bytes while 512 were asked for, so the data comes along with a
    // wrong-length report.
    Out o = r.cmd(read6(false, 512), 512);
    EXPECT_EQ(o.in.size(), 488u);
    EXPECT_TRUE(o.sense.ili);
    // What the unit writes, the tool lists.
    EXPECT_EQ(r.cmd(space(3, 0)).status, kGood);
    ASSERT_EQ(r.cmd(write6(false, 7), 0, Bytes(7, 9)).status, kGood);
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // the tool reads it.
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(r.medium->data.data()),
                                               static_cast<std::streamsize>(r.medium->data.size()));
    const std::string listing = img + ".txt";
    ASSERT_EQ(std::system((tool + " list " + img + " > " + listing).c_str()), 0);
    std::ifstream l(listing);
    std::string all((std::istreambuf_iterator<char>(l)), {});
    // Objects count from 0, so the new record is number 5. The sum is 512 + 488 + 10 + 7 = 1017
    // bytes in four records.
    EXPECT_NE(all.find("5 record 7\nrecords 4, filemarks 2, bytes 1017"), std::string::npos) << all;
}
#endif

TEST(ScsiTape, VariableReadsReportLengthMarksAndBlankTape) {
    Rig r(cfg_of(LunConfig::Type::Tape), tape_of({Bytes(100, 1), Bytes(100, 2), Bytes(100, 3), Bytes(50, 4), {}, Bytes(8, 5)}));
    // info is the requested length less the real one: 150 - 100 = 50, and 40 - 100 = -60. At a
    // mark or the end of data nothing is read, so it equals the whole request.
    struct Step {
        const char* what;
        Bytes cdb;
        size_t in;
        uint8_t status;
        size_t got;
        bool fm, ili;
        int32_t info;
        uint8_t key, asc, ascq;
    } steps[] = {
        {"exact", read6(false, 100), 100, kGood, 100, false, false, 0, 0, 0, 0},
        {"record shorter than asked", read6(false, 150), 150, kCheckCondition, 100, false, true, 50, kNoSense, 0, 0},
        {"record longer than asked", read6(false, 40), 40, kCheckCondition, 40, false, true, -60, kNoSense, 0, 0},
        {"shorter with SILI", read6(false, 150, true), 150, kGood, 50, false, false, 0, 0, 0, 0},
        {"file mark", read6(false, 100), 100, kCheckCondition, 0, true, false, 100, kNoSense, 0, 1},
        {"the next file", read6(false, 8), 8, kGood, 8, false, false, 0, 0, 0, 0},
        {"end of data", read6(false, 8), 8, kCheckCondition, 0, false, false, 8, kBlankCheck, 0, 5},
    };
    // The steps share one unit and depend on their order, each starting where the last left the
    // tape. The 40-byte read uses up its whole 100-byte record, so the following step meets the
    // 50-byte one.
    for (const Step& s : steps) {
        Out o = r.cmd(s.cdb, s.in);
        EXPECT_EQ(o.status, s.status) << s.what;
        EXPECT_EQ(o.in.size(), s.got) << s.what;
        EXPECT_EQ(o.residual, s.in - s.got) << s.what;
        // After a GOOD status there is no sense to compare.
        if (s.status != kCheckCondition) continue;
        EXPECT_EQ(o.sense.filemark, s.fm) << s.what;
        EXPECT_EQ(o.sense.ili, s.ili) << s.what;
        EXPECT_TRUE(o.sense.info_valid) << s.what;
        EXPECT_EQ(o.sense.info, s.info) << s.what;
        EXPECT_EQ(int(o.sense.key), s.key) << s.what;
        EXPECT_EQ(o.sense.asc, s.asc) << s.what;
        EXPECT_EQ(o.sense.ascq, s.ascq) << s.what;
    }
}

TEST(ScsiTape, FixedReadsStopAtAMarkOrAWrongLengthBlock) {
    Bytes a(512, 0xa1), b(512, 0xb2);
    // The order of objects sets up the three stops below: two good blocks and a mark, then one
    // good block, a 100-byte record and another good block.
    Rig r(cfg_of(LunConfig::Type::Tape), tape_of({a, b, {}, a, Bytes(100, 7), a}));
    EXPECT_SENSE(r.cmd(read6(true, 1), 512), kIllegalRequest, 0x24, 0) << "fixed blocks need a block size";
    select_block(r, 512);
    // Two of the four blocks are read before the mark, hence information 2. The mark itself is
    // passed, so the next read starts with the block behind it.
    Out o = r.cmd(read6(true, 4), 2048);
    EXPECT_EQ(o.status, kCheckCondition);
    EXPECT_TRUE(o.sense.filemark);
    EXPECT_EQ(o.sense.info, 2) << "blocks not read";
    Bytes ab(a);
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(o.in, ab) << "the data before the mark";
    o = r.cmd(read6(true, 3), 1536);
    EXPECT_TRUE(o.sense.ili);
    // One block out of three was delivered. The 100-byte record counts as not read, and none of
    // its bytes reach the host.
    EXPECT_EQ(o.sense.info, 2);
    EXPECT_EQ(o.in, a);
    EXPECT_EQ(r.cmd(read6(true, 1), 512).in, a) << "past the wrong-size block";
}

TEST(ScsiTape, WritesCutTheTapeAndMarksSpacingAndPositionsFollow) {
    Rig r(cfg_of(LunConfig::Type::Tape, {{"limits", "1-4096"}}), tape_of({Bytes(10, 1), Bytes(10, 2), {}, Bytes(10, 3)}));
    auto& t = r.as<TapeLun>();
    // Overwrite from the second record: what followed is gone.
    ASSERT_EQ(r.cmd(space(0, 1)).status, kGood);
    ASSERT_EQ(r.cmd(write6(false, 20), 0, Bytes(20, 9)).status, kGood);
    ASSERT_EQ(r.cmd({0x10, 0, 0, 0, 2, 0}).status, kGood);  // two file marks
    // The new record and the two marks are all that follow the first record; the old mark and the
    // last record are gone.
    EXPECT_EQ(r.medium->data, tape_image({Bytes(10, 1), Bytes(20, 9), {}, {}}));
    // The position counts records and marks alike: two records and two marks give 4.
    EXPECT_EQ(t.position(), 4u);
    EXPECT_SENSE(r.cmd(write6(false, 5000), 0, Bytes(5000, 1)), kIllegalRequest, 0x24, 0) << "above the limit";
    // Traced on the tape 10, 20, mark, mark: spacing five blocks from the start passes two and
    // stops behind the first mark, at 3 with 3 left over. Going back one mark lands in front of
    // it, at 2. Going back four blocks reaches the beginning after two, and the remainder keeps
    // its sign, -2.
    struct Step {
        const char* what;
        Bytes cdb;
        uint8_t status;
        size_t pos;
        bool fm;
        int32_t info;
    } steps[] = {
        {"rewind", {0x01, 0, 0, 0, 0, 0}, kGood, 0, false, 0},
        {"forward over a mark while spacing blocks", space(0, 5), kCheckCondition, 3, true, 3},
        {"back one file mark", space(1, -1), kGood, 2, false, 0},
        {"back blocks to the beginning", space(0, -4), kCheckCondition, 0, false, -2},
        {"forward two files", space(1, 2), kGood, 4, false, 0},
        {"forward past the end of data", space(1, 1), kCheckCondition, 4, false, 1},
        {"rewind, then end of data", space(3, 0), kGood, 4, false, 0},
    };
    for (const Step& s : steps) {
        // The step's text doubles as a switch: a name beginning with "rewind, then" gets a REWIND
        // first. Rewording that step would change what is tested, because the tape is already at
        // the end of data before it.
        if (std::string(s.what).rfind("rewind, then", 0) == 0) r.cmd({0x01, 0, 0, 0, 0, 0});
        Out o = r.cmd(s.cdb);
        EXPECT_EQ(o.status, s.status) << s.what;
        EXPECT_EQ(t.position(), s.pos) << s.what;
        if (s.status == kCheckCondition) {
            EXPECT_EQ(o.sense.filemark, s.fm) << s.what;
            EXPECT_EQ(o.sense.info, s.info) << s.what;
        }
    }
    // READ POSITION and LOCATE count records and marks alike.
    Out p = r.cmd({0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
    ASSERT_EQ(p.in.size(), 20u);
    // Bytes 4 to 7 hold the position, the same 4 that position() gives; bit 7 of byte 0 would mark
    // the beginning of the tape.
    EXPECT_EQ(get_be(&p.in[4], 4), 4u);
    EXPECT_EQ(p.in[0] & 0x80, 0) << "not at the beginning";
    // LOCATE takes the object number from bytes 3 to 6, so this goes to object 1, the 20-byte
    // record.
    ASSERT_EQ(r.cmd({0x2b, 0, 0, 0, 0, 0, 1, 0, 0, 0}).status, kGood);
    EXPECT_EQ(r.cmd(read6(false, 20), 20).in, Bytes(20, 9));
    // The tape has four objects, so object 9 lies past the end of data and the search ends in a
    // blank check.
    EXPECT_SENSE(r.cmd({0x2b, 0, 0, 0, 0, 0, 9, 0, 0, 0}), kBlankCheck, 0, 5);
    // ERASE from the second object.
    r.cmd({0x2b, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    // ERASE removes everything from the current position on and leaves the first record as it was.
    ASSERT_EQ(r.cmd(cdb6(0x19, 1)).status, kGood);
    EXPECT_EQ(r.medium->data, tape_image({Bytes(10, 1)}));
}

TEST(ScsiTape, LimitsModeHeaderCompressionAndEarlyWarning) {
    Rig r(cfg_of(LunConfig::Type::Tape, {{"limits", "512-512"}, {"density", "0x11"}, {"eom-at", "1000"}}),
          tape_of({}));
    Out l = r.cmd(cdb6(0x05), 6);
    ASSERT_EQ(l.in.size(), 6u);
    // In the answer to READ BLOCK LIMITS, bytes 1 to 3 hold the largest block and bytes 4 and 5
    // the smallest; here both are 512.
    EXPECT_EQ(get_be(&l.in[1], 3), 512u);
    EXPECT_EQ(get_be(&l.in[4], 2), 512u);
    // Page 0 with 12 bytes fetches the header and the block descriptor alone.
    Out m = r.cmd(mode_sense6(0, 12), 12);
    ASSERT_EQ(m.in.size(), 12u);
    EXPECT_EQ(m.in[2] & 0x80, 0) << "write enabled";
    EXPECT_EQ(m.in[3], 8);
    EXPECT_EQ(m.in[4], 0x11) << "density";
    // A block length of 0 means variable length. The limits say which sizes are allowed, not which
    // one is in use.
    EXPECT_EQ(get_be(&m.in[9], 3), 0u) << "variable blocks at first";
    Bytes sel(12, 0);
    sel[3] = 8;
    put_be(&sel[9], 1024, 3);
    EXPECT_SENSE(r.cmd(mode_select6(12), 0, sel), kIllegalRequest, 0x26, 0) << "outside the limits";
    Rig none(cfg_of(LunConfig::Type::Tape, {{"limits", "0-0"}}), tape_of({}));
    EXPECT_EQ(none.cmd(cdb6(0x05), 6).in, Bytes(6, 0)) << "no limits reported";
    // The same list that the first drive refused is accepted here, so limits of 0-0 mean unlimited
    // and not that no size fits.
    EXPECT_EQ(none.cmd(mode_select6(12), 0, sel).status, kGood) << "and none kept";
    select_block(r, 512, 0x13);
    m = r.cmd(mode_sense6(0, 12), 12);
    EXPECT_EQ(m.in[4], 0x13);
    EXPECT_EQ(get_be(&m.in[9], 3), 512u);
    // Compression: either page turns it on, both show it.
    Out c = r.cmd(mode_sense6(0x0f, 28, 0x08), 28);
    ASSERT_EQ(c.in.size(), 20u);
    // In byte 2 of page 0x0f, bit 6 says that the drive can compress and bit 7 that it does.
    EXPECT_EQ(c.in[4 + 2] & 0xc0, 0x40) << "capable, off";
    Bytes on(c.in);
    // As for the disk, the mode data length must be 0 on the way back.
    on[0] = 0;
    on[4 + 2] |= 0x80;
    ASSERT_EQ(r.cmd(mode_select6(20), 0, on).status, kGood);
    // Page 0x10 shows the same switch in its byte 14, so the two pages have to stay in step.
    EXPECT_EQ(r.cmd(mode_sense6(0x10, 28, 0x08), 28).in[4 + 14], 1);
    // Early warning once the image passes 1000 bytes: the data is written.
    ASSERT_EQ(r.cmd(write6(true, 1), 0, Bytes(512, 1)).status, kGood);
    Out w = r.cmd(write6(true, 1), 0, Bytes(512, 2));
    EXPECT_EQ(w.status, kCheckCondition);
    EXPECT_TRUE(w.sense.eom);
    EXPECT_EQ(int(w.sense.key), kNoSense);
    // Nothing is left over: the warning comes with CHECK CONDITION, yet the block is on the tape.
    // A host that repeated the write would store it twice.
    EXPECT_EQ(w.sense.info, 0);
    EXPECT_EQ(r.as<TapeLun>().objects(), 2u);
    // The physical end, a zone past the warning: a write that would cross
    // it writes nothing.
    const uint32_t fit = static_cast<uint32_t>((1000 + TapeLun::kEndZone - 2 * 516) / 516);  // framed blocks
    // The write is refused as a whole instead of being cut short: the information equals the full
    // count and the number of objects stays at 2.
    Out full = r.cmd(write6(true, fit + 1), 0, Bytes(size_t(fit + 1) * 512, 3));
    EXPECT_EQ(int(full.sense.key), kVolumeOverflow);
    EXPECT_TRUE(full.sense.eom);
    EXPECT_EQ(full.sense.info, int32_t(fit + 1)) << "nothing written";
    EXPECT_EQ(r.as<TapeLun>().objects(), 2u);
    // Exactly fit blocks are all written. The early warning still applies, so the status is CHECK
    // CONDITION with key 0 and not an overflow.
    Out last = r.cmd(write6(true, fit), 0, Bytes(size_t(fit) * 512, 3));
    EXPECT_TRUE(last.sense.eom) << "up to the end it goes";
    EXPECT_EQ(int(last.sense.key), kNoSense);
    EXPECT_EQ(r.as<TapeLun>().objects(), 2u + fit);
    // Write protect.
    LunConfig ro = cfg_of(LunConfig::Type::Tape);
    ro.read_only = true;
    Rig p(ro, tape_of({}));
    // Bit 7 of the device-specific byte in the header tells the host that the tape is write
    // protected.
    EXPECT_EQ(p.cmd(mode_sense6(0, 12), 12).in[2] & 0x80, 0x80);
    EXPECT_SENSE(p.cmd(write6(false, 10), 0, Bytes(10, 1)), kDataProtect, 0x27, 0);
}

TEST(ScsiTape, AnEmptyOrStoppedDriveIsNotReadyUntilALoad) {
    struct Case {
        const char* key;
        uint8_t asc, ascq;
        // Whether the load is followed by a medium-change attention: it is when the drive was
        // empty, but not when it was merely stopped with its tape in place.
        bool attention;
    } cases[] = {{"no-medium", 0x3a, 0, true}, {"stopped", 0x04, 0x02, false}};
    for (const Case& c : cases) {
        Rig r(cfg_of(LunConfig::Type::Tape, {{c.key, ""}}), tape_of({Bytes(4, 1)}));
        EXPECT_SENSE(r.cmd(tur()), kNotReady, c.asc, c.ascq) << c.key;
        // Bit 0 of byte 4 asks for a load.
        ASSERT_EQ(r.cmd(cdb6(0x1b, 1, 0, 1)).status, kGood) << c.key;
        if (c.attention) {
            EXPECT_SENSE(r.cmd(tur()), kUnitAttention, 0x28, 0) << c.key;
        }
        EXPECT_EQ(r.cmd(tur()).status, kGood) << c.key;
    }
}

// A host that sends less than the command carries: the disk keeps the
// whole blocks that came, the tape writes no record; both end in a data
// phase error.
TEST(ScsiTarget, AShortDataPhaseEndsInAnAbortedCommand) {
    // The unit is driven in its two halves, since cmd() sends all the data it is given: start()
    // takes the command and says how much data it expects, then data_out() delivers what the host
    // has.
    Rig d(cfg_of(LunConfig::Type::Disk), std::make_unique<MemMedium>(16 * 512, nullptr));
    const Bytes w = rw10(0x2a, 2, 2);
    d.lun().start(w.data(), w.size(), 0);
    ASSERT_EQ(d.lun().out_length(), 1024u);
    // 612 bytes are one whole 512-byte block and 100 bytes of the second. The temporary buffer is
    // gone after this statement, so the unit has to be finished with the pointer when data_out()
    // returns.
    d.lun().data_out(Bytes(612, 0x77).data(), 612, 0);
    EXPECT_EQ(d.lun().status(), kCheckCondition);
    // Code 4b is a data phase error.
    EXPECT_EQ(d.lun().sense().asc, 0x4b);
    EXPECT_EQ(d.medium->data[2 * 512], 0x77);
    EXPECT_EQ(d.medium->data[3 * 512], 0) << "the broken block is not written";
    Rig t(cfg_of(LunConfig::Type::Tape), tape_of({}));
    const Bytes tw = write6(false, 20);
    t.lun().start(tw.data(), tw.size(), 0);
    t.lun().data_out(Bytes(10, 1).data(), 10, 0);
    EXPECT_EQ(t.lun().sense().key, kAbortedCommand);
    // A tape record is written as a unit, so 10 bytes out of 20 leave neither a shorter record nor
    // a length field behind.
    EXPECT_EQ(t.as<TapeLun>().objects(), 0u);
    EXPECT_TRUE(t.medium->data.empty());
}

TEST(ScsiTape, UnloadLeavesNoTapeUntilALoad) {
    Rig r(cfg_of(LunConfig::Type::Tape), tape_of({Bytes(4, 1)}));
    // Moves the tape off its beginning, so that the last read of the test proves that the load
    // went back to the start.
    r.cmd(read6(false, 4), 4);
    ASSERT_EQ(r.cmd(cdb6(0x1b, 1, 0, 0)).status, kGood);  // unload
    EXPECT_SENSE(r.cmd(tur()), kNotReady, 0x3a, 0);
    ASSERT_EQ(r.cmd(cdb6(0x1b, 1, 0, 1)).status, kGood);  // load
    EXPECT_SENSE(r.cmd(tur()), kUnitAttention, 0x28, 0);
    EXPECT_EQ(r.cmd(read6(false, 4), 4).in, Bytes(4, 1)) << "at the beginning again";
}

// ---- CD-ROM

Bytes toc(uint8_t fmt, uint8_t from, bool msf = false, uint16_t alloc = 1024) {
    // Bit 1 of byte 1 asks for addresses as minute, second and frame. fmt picks the form, and from
    // is the first track wanted, or a session number in the other forms.
    return {0x43, uint8_t(msf ? 2 : 0), fmt, 0, 0, 0, from, uint8_t(alloc >> 8), uint8_t(alloc), 0};
}

TEST(ScsiCd, TheTableOfContentsInItsThreeForms) {
    // The first session starts at 0 without being named, so two keys make three. Each has one data
    // track within the 400 image blocks, and the two audio tracks follow as tracks 4 and 5.
    Rig r(cfg_of(LunConfig::Type::Cd, {{"sessions", "100"}, {"sessions", "300"}, {"audio-tracks", "2"}}),
          std::make_unique<MemMedium>(400 * 2048));
    Out t = r.cmd(toc(0, 0), 1024);
    ASSERT_EQ(t.status, kGood);
    // A four-byte header, five tracks and the lead-out, at eight bytes each.
    ASSERT_EQ(t.in.size(), 4u + 6 * 8);
    // The length field does not count its own two bytes, which leaves 2 + 48 = 50.
    EXPECT_EQ(get_be(&t.in[0], 2), 2u + 6 * 8);
    EXPECT_EQ(t.in[2], 1);
    EXPECT_EQ(t.in[3], 5);
    // The audio tracks have no data in the image. Each lasts 4500 frames, one minute at 75 frames
    // a second, which puts the lead-out at 9400.
    const uint32_t starts[] = {0, 100, 300, 400, 400 + 4500, 400 + 9000};
    // 0x14 marks a data track and 0x10 an audio track; the lead-out goes with the audio tracks
    // before it.
    const uint8_t ctl[] = {0x14, 0x14, 0x14, 0x10, 0x10, 0x10};
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(t.in[4 + 8 * i + 1], ctl[i]) << i;
        // The lead-out is listed as track 0xaa.
        EXPECT_EQ(t.in[4 + 8 * i + 2], i < 5 ? i + 1 : 0xaa) << i;
        EXPECT_EQ(get_be(&t.in[4 + 8 * i + 4], 4), starts[i]) << i;
    }
    Out m = r.cmd(toc(0, 2, true), 1024);
    // Tracks 2 to 5 and the lead-out remain, five descriptors.
    EXPECT_EQ(m.in.size(), 4u + 5 * 8) << "from track 2";
    EXPECT_EQ(m.in[4 + 5], 0);
    EXPECT_EQ(m.in[4 + 6], 3) << "LBA 100 + 150 is 0:03:25";
    EXPECT_EQ(m.in[4 + 7], 25);
    // The last track is 5, so there is nothing to list from 7 on.
    EXPECT_SENSE(r.cmd(toc(0, 7), 1024), kIllegalRequest, 0x24, 0);
    // Byte 2 asks for form 0 here; the two top bits of the control byte, 0x40, select the session
    // form in the older way.
    Out s = r.cmd({0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0x40}, 12);  // session form through the control byte
    ASSERT_EQ(s.in.size(), 12u);
    EXPECT_EQ(get_be(&s.in[0], 2), 10u);
    EXPECT_EQ(s.in[3], 3) << "last session";
    EXPECT_EQ(s.in[6], 3) << "its first track";
    EXPECT_EQ(get_be(&s.in[8], 4), 300u);
    Out f = r.cmd(toc(2, 0), 1024);
    // The full form has a four-byte header and then entries of 11 bytes each, so the rest must
    // divide evenly.
    ASSERT_EQ((f.in.size() - 4) % 11, 0u);
    std::map<std::pair<int, int>, uint32_t> points;  // (session, point) -> address
    // Bytes 8 to 10 of an entry are minute, second and frame, and taking off 150 frames turns them
    // into a block address. For points 0xa0 and 0xa1 those bytes hold track data instead, so their
    // values are counted but not compared.
    for (size_t at = 4; at < f.in.size(); at += 11)
        points[{f.in[at], f.in[at + 3]}] = (f.in[at + 8] * 60u + f.in[at + 9]) * 75 + f.in[at + 10] - 150;
    // Each of the three sessions has the points 0xa0, 0xa1 and 0xa2, and five tracks come on top:
    // 14 entries.
    EXPECT_EQ(points.size(), 3u * 3 + 5);
    EXPECT_EQ(points[std::make_pair(2, 0xa2)], 300u) << "session 2 ends where session 3 starts";
    EXPECT_EQ(points[std::make_pair(3, 0xa2)], 400u + 9000);
    EXPECT_EQ(points[std::make_pair(3, 5)], 400u + 4500);
    EXPECT_EQ(t.residual, 1024u - t.in.size());
}

TEST(ScsiCd, BlockSizeSwitchAndRawSectors) {
    // The image stores 2048 bytes per sector; with 2352 the unit has to build the rest of the raw
    // sector around them.
    Rig r(cfg_of(LunConfig::Type::Cd, {{"blocksize", "2352"}}), std::make_unique<MemMedium>(20 * 2048));
    Out cap = r.cmd({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(get_be(&cap.in[4], 4), 2352u);
    Out raw = r.cmd(rw10(0x28, 5, 1), 2352);
    ASSERT_EQ(raw.in.size(), 2352u);
    // A raw sector opens with a sync pattern of 00, ten times ff and 00. Its address follows in
    // bytes 12 to 14, the mode in byte 15 and the user data from byte 16.
    EXPECT_EQ(raw.in[0], 0);
    EXPECT_EQ(raw.in[1], 0xff);
    EXPECT_EQ(raw.in[14], 0x05) << "frame 5 + 150 = 0:02:05, in BCD";
    EXPECT_EQ(raw.in[15], 1) << "mode 1";
    EXPECT_TRUE(std::equal(raw.in.begin() + 16, raw.in.begin() + 16 + 2048, r.medium->data.begin() + 5 * 2048));
    // The vendor page carries the block descriptor the host switches.
    Out m = r.cmd(mode_sense10(0x00, 16), 16);
    ASSERT_EQ(m.in.size(), 16u);
    // The ten-byte header is 8 bytes long with the descriptor length in bytes 6 and 7, so the
    // descriptor begins at byte 8 and its block length at byte 13.
    EXPECT_EQ(get_be(&m.in[6], 2), 8u);
    EXPECT_EQ(get_be(&m.in[8 + 5], 3), 2352u);
    Bytes sel(m.in);
    put_be(&sel[0], 0, 2);
    put_be(&sel[8 + 5], 2048, 3);
    ASSERT_EQ(r.cmd(mode_select10(16), 0, sel).status, kGood);
    EXPECT_EQ(get_be(&r.cmd({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).in[4], 4), 2048u);
    // The buffer has room for two blocks, yet one block is 2048 bytes: the size comes from the
    // mode just set and not from the buffer.
    EXPECT_EQ(r.cmd(rw10(0x28, 5, 1), 4096).in.size(), 2048u);
    EXPECT_EQ(r.cmd(rw6(0x08, 5, 2), 4096).in.size(), 4096u) << "READ(6) as well";
    put_be(&sel[8 + 5], 512, 3);
    // 512 is refused, so the host cannot switch to just any size.
    EXPECT_SENSE(r.cmd(mode_select10(16), 0, sel), kIllegalRequest, 0x26, 0);
    // The page code is found straight behind the 8-byte header, although the request did not ask
    // to leave descriptors out.
    EXPECT_EQ(r.cmd(mode_sense10(0x2a, 255), 255).in[8], 0x2a) << "the capabilities page comes without a descriptor";
}

TEST(ScsiCd, PlayAdvancesTheSubChannelInVirtualTime) {
    Rig r(cfg_of(LunConfig::Type::Cd, {{"audio-tracks", "2"}}), std::make_unique<MemMedium>(100 * 2048));
    // Reads the current position with READ SUB-CHANNEL at the present virtual time. The audio
    // status goes to the caller through the reference, and the absolute block address is returned.
    auto position = [&](uint8_t& status) {
        Out o = r.cmd({0x42, 0, 0x40, 0x01, 0, 0, 0, 0, 16, 0}, 16);
        EXPECT_EQ(o.in.size(), 16u);
        status = o.in[1];
        return static_cast<uint32_t>(get_be(&o.in[8], 4));
    };
    // The first 100 blocks are the data track, so block 10 cannot be played.
    EXPECT_SENSE(r.cmd({0x45, 0, 0, 0, 0, 10, 0, 0, 10, 0}), kIllegalRequest, 0x64, 0) << "a data track";
    // The start is 0x2328 = 9000 and the length 0x4000 = 16384 blocks. The disc ends at 100 + 2 *
    // 4500 = 9100, so the start is fine but the range is not.
    EXPECT_SENSE(r.cmd({0x45, 0, 0, 0, 0x23, 0x28, 0, 0x40, 0, 0}), kIllegalRequest, 0x21, 0) << "past the lead-out";
    ASSERT_EQ(r.cmd({0x45, 0, 0, 0, 0, 100, 0, 0x01, 0x2c, 0}).status, kGood);  // 300 blocks from 100
    uint8_t st;
    EXPECT_EQ(position(st), 100u);
    // The audio status is 0x11 while playing, 0x12 when paused, 0x13 once after the end has been
    // reached and 0x15 when there is nothing to report.
    EXPECT_EQ(st, 0x11);
    r.now = 2000000000;  // two seconds: 150 frames
    // 75 frames a second for two seconds added to block 100 give 250.
    EXPECT_EQ(position(st), 250u);
    ASSERT_EQ(r.cmd({0x4b, 0, 0, 0, 0, 0, 0, 0, 0, 0}).status, kGood);  // pause
    r.now += 5000000000ull;
    // The five seconds spent in pause do not count, and the later resume continues from 250.
    EXPECT_EQ(position(st), 250u);
    EXPECT_EQ(st, 0x12);
    ASSERT_EQ(r.cmd({0x4b, 0, 0, 0, 0, 0, 0, 0, 1, 0}).status, kGood);  // resume
    r.now += 10000000000ull;
    // Ten seconds would be 750 frames, but the order to play ended at block 400, so the position
    // stops there.
    EXPECT_EQ(position(st), 400u);
    EXPECT_EQ(st, 0x13) << "completed, once";
    // The previous call used up the completed status; this one sees the state after it.
    position(st);
    EXPECT_EQ(st, 0x15);
    // Resume makes no sense once playing has ended and gives a command sequence error.
    EXPECT_SENSE(r.cmd({0x4b, 0, 0, 0, 0, 0, 0, 0, 1, 0}), kIllegalRequest, 0x2c, 0);
    // The audio page: volumes can change, the page's own bytes cannot.
    Out a = r.cmd(mode_sense10(0x0e, 24, 0x08), 24);
    ASSERT_EQ(a.in.size(), 24u);
    // The page starts behind the 8-byte header, so these are its bytes 8 and 9: the channel for
    // the first output port and, changed below, that port's volume.
    EXPECT_EQ(a.in[8 + 8], 1);
    Bytes sel(a.in);
    put_be(&sel[0], 0, 2);
    sel[8 + 9] = 0x40;
    ASSERT_EQ(r.cmd(mode_select10(24), 0, sel).status, kGood);
    EXPECT_EQ(r.cmd(mode_sense10(0x0e, 24, 0x08), 24).in[8 + 9], 0x40);
}

TEST(ScsiCd, ConfigurationDiscAndTrackInformation) {
    struct Case {
        // Profiles 0x08 and 0x10 are read-only discs, CD-ROM and DVD-ROM; 0x09 and 0x1b are
        // recordable ones, CD-R and DVD+R.
        uint16_t profile;
        bool recordable;
        uint16_t feature;  // one the profile brings
    } cases[] = {{0x08, false, 0x001e}, {0x09, true, 0x002d}, {0x10, false, 0x001f}, {0x1b, true, 0x002b}};
    for (const Case& c : cases) {
        Rig r(cfg_of(LunConfig::Type::Cd, {{"profile", std::to_string(c.profile)}}), std::make_unique<MemMedium>(50 * 2048));
        Out h = r.cmd({0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 8);
        ASSERT_EQ(h.in.size(), 8u);
        EXPECT_EQ(get_be(&h.in[6], 2), c.profile);
        Out all = r.cmd({0x46, 0, 0, 0, 0, 0, 0, 0x04, 0, 0}, 1024);
        ASSERT_GE(all.in.size(), 8u);
        // The length at the front leaves out its own four bytes.
        EXPECT_EQ(get_be(&all.in[0], 4), all.in.size() - 4);
        bool found = false;
        // Walks the feature list behind the 8-byte header. Byte 3 of a feature gives the length of
        // its data, so the next one is 4 more than that further on. The condition keeps the header
        // of each feature inside the answer.
        for (size_t at = 8; at + 4 <= all.in.size(); at += 4 + all.in[at + 3]) found |= get_be(&all.in[at], 2) == c.feature;
        EXPECT_TRUE(found) << std::hex << c.profile;
        // A 2 in byte 1 asks for just the feature named in bytes 2 and 3.
        Out one = r.cmd({0x46, 2, uint8_t(c.feature >> 8), uint8_t(c.feature), 0, 0, 0, 0x04, 0, 0}, 1024);
        ASSERT_GE(one.in.size(), 12u);
        EXPECT_EQ(get_be(&one.in[8], 2), c.feature);
        EXPECT_EQ(one.in.size(), 12u + one.in[11]) << "that feature alone";
        Out w = r.cmd({0x53, 0, 0, 0, 0, 0, 0, 0, 48, 0});  // RESERVE TRACK
        // Reserving a track needs a disc that can be written, so the same command tells the two
        // kinds of profile apart.
        EXPECT_EQ(w.status, c.recordable ? kGood : kCheckCondition) << std::hex << c.profile;
        // The command is in the log whether it was accepted or refused.
        EXPECT_EQ(r.lun().log().back().cdb[8], 48) << "logged";
        Out di = r.cmd({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
        ASSERT_EQ(di.in.size(), 34u);
        // The low two bits give the disc status: 1 is a disc that can still take data, 2 a
        // finished one.
        EXPECT_EQ(di.in[2] & 3, c.recordable ? 1 : 2);
    }
    // One key at block 30 splits the 50 blocks into two sessions, 0 to 29 and 30 to 49, with one
    // track each.
    Rig r(cfg_of(LunConfig::Type::Cd, {{"sessions", "30"}}), std::make_unique<MemMedium>(50 * 2048));
    Out di = r.cmd({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.in[4], 2) << "sessions";
    EXPECT_EQ(di.in[6], 2) << "last track of the last session";
    // A 1 in byte 1 means that bytes 2 to 5 hold a track number. Track 2 starts at block 30 and
    // has 50 - 30 = 20 blocks.
    Out ti = r.cmd({0x52, 1, 0, 0, 0, 2, 0, 0, 36, 0}, 36);
    ASSERT_EQ(ti.in.size(), 36u);
    EXPECT_EQ(ti.in[3], 2) << "session";
    EXPECT_EQ(get_be(&ti.in[8], 4), 30u);
    EXPECT_EQ(get_be(&ti.in[24], 4), 20u);
    EXPECT_SENSE(r.cmd({0x52, 1, 0, 0, 0, 3, 0, 0, 36, 0}, 36), kIllegalRequest, 0x24, 0);
    Rig old(cfg_of(LunConfig::Type::Cd, {{"no-discinfo", ""}}), std::make_unique<MemMedium>(51 * 2048));
    // With no-discinfo the drive refuses both information commands as unknown operations, not as
    // bad fields, while READ CAPACITY below still works.
    EXPECT_SENSE(old.cmd({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34), kIllegalRequest, 0x20, 0);
    EXPECT_SENSE(old.cmd({0x52, 1, 0, 0, 0, 1, 0, 0, 36, 0}, 36), kIllegalRequest, 0x20, 0);
    EXPECT_EQ(get_be(&old.cmd({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).in[0], 4), 50u);
}

TEST(ScsiCd, DvdStructuresForDvdProfilesOnly) {
    Bytes bca = {0xad, 0, 0, 0, 0, 0, 0, 0x03, 0, 192, 0, 0};
    Rig cd(cfg_of(LunConfig::Type::Cd), std::make_unique<MemMedium>(10 * 2048));
    // The default profile is a CD, so a DVD structure is refused because of the medium, before the
    // missing area could matter.
    EXPECT_SENSE(cd.cmd(bca, 192), kIllegalRequest, 0x30, 0x02);
    Rig none(cfg_of(LunConfig::Type::Cd, {{"profile", "0x10"}}), std::make_unique<MemMedium>(10 * 2048));
    EXPECT_SENSE(none.cmd(bca, 192), kIllegalRequest, 0x24, 0) << "no burst cutting area";
    Rig r(cfg_of(LunConfig::Type::Cd, {{"profile", "0x10"}, {"bca-len", "64"}}), std::make_unique<MemMedium>(10 * 2048));
    Out b = r.cmd(bca, 192);
    // Four bytes of header and the 64 set by bca-len, although the host offered 192.
    ASSERT_EQ(b.in.size(), 68u);
    EXPECT_EQ(get_be(&b.in[0], 2), 66u) << "the length counts the two reserved bytes";
    EXPECT_EQ(b.in[4], 0xb0);
    Out p = r.cmd({0xad, 0, 0, 0, 0, 0, 0, 0x00, 0, 84, 0, 0}, 84);
    ASSERT_EQ(p.in.size(), 84u);
    // The length describes the full structure, 2048 bytes of data and 2 reserved ones, even though
    // the answer was cut to 84 bytes.
    EXPECT_EQ(get_be(&p.in[0], 2), 2050u);
    EXPECT_EQ(p.in[4 + 16] & 0x80, 0x80) << "BCA present";
    // The last sector of the layer: DVD sector numbers begin at 0x030000, and the last of the ten
    // blocks is 9.
    EXPECT_EQ(get_be(&p.in[4 + 8], 4), 0x030000u + 9);
}

// ---- a device of another type

TEST(ScsiUnknown, AnswersIdentificationReadinessAndTheBufferOnly) {
    // No medium at all: a unit of this kind has to do without one in everything the test sends.
    Rig r(cfg_of(LunConfig::Type::Unknown, {{"dtype", "6"}}), nullptr);
    EXPECT_EQ(r.cmd(inquiry(36), 36).in[0], 6);
    EXPECT_EQ(r.cmd(tur()).status, kGood);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // WRITE BUFFER in mode 2 with offset 16 in bytes 3 to 5 and a length of 0x012c = 300. The READ
    // BUFFER below uses the same offset and must return the same bytes.
    ASSERT_EQ(r.cmd({0x3b, 2, 0, 0, 0, 16, 0, 0x01, 0x2c, 0}, 0, data).status, kGood);
    Out back = r.cmd({0x3c, 2, 0, 0, 0, 16, 0, 0x01, 0x2c, 0}, 300);
    EXPECT_EQ(back.in, data);
    // Mode 3 asks for the buffer's description, whose bytes 1 to 3 give its size.
    Out d = r.cmd({0x3c, 3, 0, 0, 0, 0, 0, 0, 4, 0}, 4);
    EXPECT_EQ(get_be(&d.in[1], 3), Lun::kBufferSize);
    EXPECT_SENSE(r.cmd(rw10(0x28, 0, 1), 512), kIllegalRequest, 0x20, 0);
}

// ---- random command blocks

// Every opcode with random fields and data, on every unit type: the
// sanitizers watch the decoder, and every answer is a status a target may
// give with data no longer than the host's buffer.
TEST(ScsiSmoke, RandomCommandBlocksEndInAValidStatus) {
    // A fixed seed makes each run send the same commands, so a failure can be repeated.
    uint64_t seed = 0x5eed;
    auto rnd = [&]() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the upper 31 bits, because the low bits of such a generator repeat after short
        // periods.
        return static_cast<uint32_t>(seed >> 33);
    };
    const LunConfig::Type types[] = {LunConfig::Type::Disk, LunConfig::Type::Tape, LunConfig::Type::Cd,
                                     LunConfig::Type::Unknown};
    for (LunConfig::Type t : types) {
        LunConfig c = cfg_of(t);
        // Audio tracks, a second session and a recordable profile open up CD commands that a plain
        // data disc would refuse early.
        if (t == LunConfig::Type::Cd) {
            c.audio_tracks = 2;
            c.sessions = {10};
            c.profile = 0x09;
        }
        Rig r(c, t == LunConfig::Type::Tape ? tape_of({Bytes(100, 1), {}, Bytes(512, 2)})
                                            : std::make_unique<MemMedium>(32 * 2048));
        for (int i = 0; i < 6000; ++i) {
            Bytes cdb(16);
            for (uint8_t& b : cdb) b = static_cast<uint8_t>(rnd());
            // Replaces the random opcode with the loop counter modulo 256, so 6000 rounds send
            // every opcode at least 23 times.
            cdb[0] = static_cast<uint8_t>(i);
            // Keep lengths mostly small so that reads stay cheap.
            if (rnd() % 4) cdb[2] = cdb[3] = cdb[6] = cdb[7] = 0;
            const bool out = rnd() % 3 == 0;
            // The length can come out as 0 even for an outgoing command; cmd() then runs it with
            // no data phase.
            Bytes data(out ? rnd() % 3000 : 0, 0x3c);
            // Moves the clock by less than a second each time, so that timed states such as
            // playing audio go on between commands.
            r.now += rnd() % 1000000000;
            // 70000 is more than a 16-bit allocation length can ask for, so such answers are
            // bounded by the command and longer ones by the buffer.
            Out o = r.cmd(cdb, out ? 0 : 70000, data);
            ASSERT_TRUE(o.status == kGood || o.status == kCheckCondition || o.status == kBusy ||
                        o.status == kTaskSetFull)
                << int(o.status);
            ASSERT_LE(o.in.size(), 70000u);
            if (!r.lun().powered()) break;
        }
    }
}

// ---- an independent decoder (sg3-utils' sg_decode_sense)

std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    // Two digits, a blank and the closing zero fill the four bytes exactly.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x ", p[i]);
        out += b;
    }
    return out;
}

std::string lower(std::string s) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The decoder's text for these arguments; the check fails when it cannot run.
bool peer(const std::string& args, std::string& out) {
    // Runs the decoder and returns false when it is not installed, cannot be started or ends with
    // an error. Callers assert the result, so a machine without sg3-utils fails these tests and
    // does not skip them.
    if (std::system("command -v sg_decode_sense > /dev/null 2>&1") != 0) return false;
    // Error output is merged in, so a complaint from the decoder ends up in out and can be shown
    // with the failure.
    std::FILE* f = popen(("sg_decode_sense " + args + " 2>&1").c_str(), "r");
    if (!f) return false;
    char buf[512];
    out.clear();
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    return pclose(f) == 0;
}

// What units answer, decoded by sg_decode_sense as the standards name it.
TEST(ScsiPeer, SenseTheUnitsLeaveDecodesAsMeant) {
    struct Case {
        const char* what;
        LunConfig::Type type;
        LunKeys keys;
        // Later commands may depend on earlier ones: the file mark case first reads the 100-byte
        // record to get in front of the mark.
        std::vector<Bytes> cdbs;      // run in turn; the last one's sense is decoded
        std::vector<const char*> texts;  // each in the decoder's output (case aside)
    } cases[] = {
        {"read past the end", LunConfig::Type::Disk, {}, {rw10(0x28, 256, 1)},
         {"illegal request", "logical block address out of range"}},
        {"bad page in the block", LunConfig::Type::Disk, {}, {mode_sense6(0x33, 255)},
         {"invalid field in cdb", "error in command: byte 2"}},
        {"unknown operation", LunConfig::Type::Tape, {}, {{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
         {"invalid command operation code"}},
        {"no medium", LunConfig::Type::Cd, {{"no-medium", ""}}, {tur()}, {"not ready", "medium not present"}},
        {"spinning up", LunConfig::Type::Disk, {{"spinup-ms", "100"}}, {tur()},
         {"not ready", "in process of becoming ready"}},
        {"stopped", LunConfig::Type::Disk, {{"stopped", ""}}, {tur()}, {"initializing command required"}},
        {"reset", LunConfig::Type::Disk, {{"reset-attention", ""}}, {tur()}, {"unit attention", "power on, reset"}},
        {"unformatted", LunConfig::Type::Disk, {{"unformatted", ""}}, {rw10(0x28, 0, 1)},
         {"medium error", "medium format corrupted"}},
        {"planted", LunConfig::Type::Disk, {{"sense@cmd1", "b/47/00"}}, {tur()}, {"aborted command"}},
        {"short record", LunConfig::Type::Tape, {}, {read6(false, 150)}, {"ili", "info fld=0x32"}},
        {"file mark", LunConfig::Type::Tape, {}, {read6(false, 100), read6(false, 100)},
         {"filemark detected", "fmk", "info fld=0x64"}},
        {"end of data", LunConfig::Type::Tape, {}, {space(3, 0), read6(false, 8)},
         {"blank check", "end-of-data detected"}},
        {"back past the beginning", LunConfig::Type::Tape, {}, {space(0, -2)},
         {"beginning-of-partition/medium detected", "eom"}},
        {"early warning", LunConfig::Type::Tape, {{"eom-at", "10"}}, {space(3, 0), write6(false, 20)},
         {"end-of-partition/medium detected", "eom"}},
        {"data track played", LunConfig::Type::Cd, {}, {{0x45, 0, 0, 0, 0, 1, 0, 0, 1, 0}},
         {"illegal mode for this track"}},
        {"DVD structure of a CD", LunConfig::Type::Cd, {}, {{0xad, 0, 0, 0, 0, 0, 0, 3, 0, 192, 0, 0}},
         {"cannot read medium - incompatible format"}},
    };
    for (const Case& c : cases) {
        // The disk cases get 64 * 2048 / 512 = 256 blocks, so block 256 is the first past the end.
        // On the tape the 100-byte record explains the expected numbers: a 150-byte read leaves
        // 50, or 0x32, and at the mark the whole 100, or 0x64, is left.
        std::unique_ptr<MemMedium> m = c.type == LunConfig::Type::Tape
                                           ? tape_of({Bytes(100, 1), {}, Bytes(8, 2)})
                                           : std::make_unique<MemMedium>(64 * 2048);
        Rig r(cfg_of(c.type, c.keys), std::move(m));
        Out o;
        for (const Bytes& cdb : c.cdbs) {
            // Opcode 0x0a is WRITE(6), whose 20 bytes match the count in its case. The other
            // commands are given a read buffer.
            const bool out = cdb[0] == 0x0a;
            o = r.cmd(cdb, out ? 0 : 4096, out ? Bytes(20, 3) : Bytes{});
        }
        ASSERT_EQ(o.status, kCheckCondition) << c.what;
        const auto& log = r.lun().log();
        ASSERT_FALSE(log.empty());
        // Takes the sense from the log in its raw fixed form, since cmd() returns it already split
        // into fields.
        const auto sense = log.back().sense.fixed();
        std::string text;
        ASSERT_TRUE(peer(hex(sense.data(), sense.size()), text)) << c.what << ": sg_decode_sense (sg3-utils) cannot run: " << text;
        for (const char* t : c.texts) EXPECT_NE(lower(text).find(t), std::string::npos) << c.what << ": " << t << " in\n" << text;
    }
}

TEST(ScsiPeer, LoggedCommandBlocksDecodeAsTheirCommands) {
    struct Case {
        LunConfig::Type type;
        Bytes cdb;
        size_t in;
        const char* name;
    } cases[] = {
        {LunConfig::Type::Disk, inquiry(36), 36, "inquiry"},
        {LunConfig::Type::Disk, rw6(0x08, 1, 1), 512, "read(6)"},
        {LunConfig::Type::Disk, rw10(0x28, 1, 1), 512, "read(10)"},
        {LunConfig::Type::Disk, rw16(0x88, 1, 1), 512, "read(16)"},
        {LunConfig::Type::Disk, {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, "read capacity(16)"},
        {LunConfig::Type::Disk, {0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12, "read format capacities"},
        {LunConfig::Type::Disk, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, "synchronize cache(10)"},
        {LunConfig::Type::Disk, mode_sense10(0x08, 255), 255, "mode sense(10)"},
        {LunConfig::Type::Tape, {0x05, 0, 0, 0, 0, 0}, 6, "read block limits"},
        {LunConfig::Type::Tape, space(1, 1), 0, "space(6)"},
        {LunConfig::Type::Tape, {0x10, 0, 0, 0, 1, 0}, 0, "write filemarks(6)"},
        {LunConfig::Type::Cd, toc(0, 0), 1024, "read toc/pma/atip"},
        {LunConfig::Type::Cd, {0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 8, "get configuration"},
        {LunConfig::Type::Cd, {0xad, 0, 0, 0, 0, 0, 0, 0, 0, 84, 0, 0}, 84, "read dvd/bd structure"},
        {LunConfig::Type::Cd, {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, "play audio(10)"},
    };
    for (const Case& c : cases) {
        Rig r(cfg_of(c.type), c.type == LunConfig::Type::Tape ? tape_of({}) : std::make_unique<MemMedium>(64 * 2048));
        // The result is ignored. Some of these commands fail, such as spacing over a mark on an
        // empty tape, but they are logged all the same and the log is what is tested.
        r.cmd(c.cdb, c.in);
        const Bytes& logged = r.lun().log().back().cdb;
        EXPECT_EQ(logged, c.cdb) << c.name << ": the whole block is logged";
        std::string text;
        ASSERT_TRUE(peer("--cdb " + hex(logged.data(), logged.size()), text)) << "sg_decode_sense (sg3-utils) cannot run";
        // Compares just the beginning of the decoder's text with the name, so whatever it prints
        // after that does not matter.
        EXPECT_EQ(lower(text).substr(0, std::strlen(c.name)), c.name) << text;
    }
}

// ---- the --disk keys

TEST(ScsiOptions, KeysFitTheirTypesAndValues) {
    // Refused specs fail for different reasons: a key of another type (audio-tracks on a disk), a
    // range that is upside down (600-500), command number 0 although commands count from 1, or a
    // value on a key that takes none (busy@cmd1=2). In sessions=150,3000 and pages=4,8 the second
    // number continues the list and does not start a new key.
    struct Case {
        const char* spec;
        bool ok;
    } cases[] = {
        {"t.img,type=tape,limits=512-512,density=0x13,eom-at=100000,dsc=never", true},
        {"d.img,type=disk,blocks=4294967301,blocksize=520,volatile-cache,stop-after-writes=3,no-doorlock", true},
        {"c.iso,type=cd,sessions=150,3000,audio-tracks=2,profile=9,bca-len=12,blocksize=2352", true},
        {"u.img,type=unknown,dtype=9,qualifier=1", true},
        {"d.img,type=disk,sense@cmd4=2/04/01:once,busy@cmd2,qfull@cmd3,pages=4,8", true},
        {"c.iso,type=cd,blocksize=512", false},
        {"d.img,type=disk,audio-tracks=2", false},
        {"d.img,blocks=100", false},
        {"t.img,type=tape,limits=600-500", false},
        {"t.img,type=tape,limits=0-512", false},
        {"d.img,type=disk,sense@cmd0=2/04/01", false},
        {"d.img,type=disk,sense@cmd1=2/0x4/01", false},
        {"d.img,type=disk,sense@cmd1=2/04/01:twice", false},
        {"d.img,type=disk,busy@cmd1=2", false},
        {"d.img,type=disk,dtype=32", false},
        {"t.img,type=tape,dsc=sometimes", false},
    };
    for (const Case& c : cases) {
        DiskSpec d;
        std::string err;
        EXPECT_EQ(parse_disk_spec(c.spec, d, err), c.ok) << c.spec << ": " << err;
    }
    DiskSpec d;
    std::string err;
    ASSERT_TRUE(parse_disk_spec("c.iso,type=cd,sessions=150,3000,audio-tracks=2,profile=9", d, err)) << err;
    // A copy, so the values stay put when d is parsed into again further down.
    const LunConfig lc = *d.atapi_config().lun;
    EXPECT_EQ(lc.sessions, (std::vector<uint32_t>{150, 3000}));
    EXPECT_EQ(lc.audio_tracks, 2u);
    EXPECT_EQ(lc.profile, 9);
    EXPECT_EQ(lc.vendor, "SORVIK");
    EXPECT_EQ(lc.product, "EMULATED CD-ROM");
    // A CD is read-only without being told so; the disk below becomes read-only through the ro
    // key.
    EXPECT_TRUE(lc.read_only);
    // Uses the same d again, so the parser has to replace what the CD spec left in it.
    ASSERT_TRUE(parse_disk_spec("d.img,type=disk,volatile-cache,stop-after-writes=7,ro", d, err)) << err;
    const LunConfig dc = *d.atapi_config().lun;
    EXPECT_EQ(dc.product, "EMULATED DISK");
    EXPECT_TRUE(dc.volatile_cache);
    EXPECT_EQ(dc.stop_after_writes, 7u);
    EXPECT_TRUE(dc.read_only);
    ASSERT_TRUE(parse_disk_spec("t.img,type=tape", d, err)) << err;
    EXPECT_EQ(d.mode, DiskSpec::Mode::ReadWrite) << "a tape writes its image";
    // Without ro the tape must be writable in both places, the mode of the image and the
    // configuration of the unit.
    EXPECT_FALSE(d.atapi_config().lun->read_only);
}

}  // namespace
}  // namespace emu::scsi
