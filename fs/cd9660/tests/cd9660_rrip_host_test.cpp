// The Rock Ridge scan over hand-built directory records: detection (SP at
// either place, ER names and versions), names (NM joined, too long, RE,
// CL/PL), link targets (root, ".", over-long), attributes (PX with
// nosuid, PN with nodev, TF) and malformed entries that must end an area
// rather than be read past.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fs/cd9660/cd9660_node.h"
#include "fs/cd9660/iso.h"
#include "fs/cd9660/iso_rrip.h"
#include "sys/conf.h"
#include "sys/mount.h"

// The plain ISO attributes are the node layer's; here they only mark
// that the default ran.
int defattr_calls;
// Counts runs of the default timestamp routine, as defattr_calls does for attributes; both are
// globals that outlive a test, so SetUp clears them.
int deftstamp_calls;
extern "C" void cd9660_defattr(const uint8_t*, struct cd9660_inode* ip, struct buf*) {
    defattr_calls++;
    ip->inode_mode = S_IFREG | 0555;
}
extern "C" void cd9660_deftstamp(const uint8_t*, struct cd9660_inode*, struct buf*) { deftstamp_calls++; }

namespace {

using Bytes = std::vector<uint8_t>;

// Writes v in both byte orders: little-endian in the first four bytes, big-endian in the next
// four. 0x1234 becomes 34 12 00 00 00 00 12 34. b must already hold at + 8 bytes.
void put733(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        b[at + 7 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Builds one system use entry: two signature letters, a length byte, version 1, then the body. The
// length counts the 4-byte header too, so a body may be at most 251 bytes before the byte wraps.
Bytes entry(const char* sig, const Bytes& body) {
    Bytes e = {static_cast<uint8_t>(sig[0]), static_cast<uint8_t>(sig[1]), static_cast<uint8_t>(4 + body.size()), 1};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes nm(int flags, const std::string& s) {
    Bytes body = {static_cast<uint8_t>(flags)};
    Bytes t = text(s);
    body.insert(body.end(), t.begin(), t.end());
    return entry("NM", body);
}

// The body starts with three length bytes (identifier, descriptor, source) and the version. Only
// the identifier is filled in, so bytes 1 and 2 stay zero. A 10-letter id gives a 14-byte body and
// an 18-byte entry.
Bytes er(const std::string& id, int version) {
    Bytes body(4 + id.size() + 0);
    body[0] = static_cast<uint8_t>(id.size());
    body[3] = static_cast<uint8_t>(version);
    memcpy(body.data() + 4, id.data(), id.size());
    return entry("ER", body);
}

// 0xbe 0xef are the check bytes that mark a genuine SP; the third byte is the number of bytes to
// skip at the start of the other records' areas.
Bytes sp(int skip) { return entry("SP", {0xbe, 0xef, static_cast<uint8_t>(skip)}); }

Bytes u733(uint32_t v) {
    Bytes b(8);
    put733(b, 0, v);
    return b;
}

// A directory record with the given name and system use entries.
Bytes record(const Bytes& name, uint32_t extent, const std::vector<Bytes>& entries, int flags = 0) {
    // The fixed part is 33 bytes: extent at 2, flags at 25, name length at 32, with the name
    // following.
    Bytes r(33);
    r[25] = static_cast<uint8_t>(flags);
    put733(r, 2, extent);
    r[32] = static_cast<uint8_t>(name.size());
    r.insert(r.end(), name.begin(), name.end());
    // The system use area must start at an even offset. 33 plus an even name length is odd, so a
    // pad byte is added: "DEEP" ends at 37 and its entries start at 38, while the one-byte name
    // {0} ends at 34 and needs none.
    if (name.size() % 2 == 0)
        r.push_back(0);
    for (const auto& e : entries)
        r.insert(r.end(), e.begin(), e.end());
    EXPECT_LE(r.size(), 255u);
    // Set last, once the entries are in. The length is a single byte, hence the 255 limit checked
    // just above.
    r[0] = static_cast<uint8_t>(r.size());
    return r;
}

class Cd9660Rrip : public ::testing::Test {
   protected:
    // Sets just the mount fields these tests lean on. The shift, mask and block size must agree (1
    // << 11 is 2048), the volume ends at block 100, and a "." record with extent 20 counts as the
    // root's.
    void SetUp() override {
        memset(&mount_, 0, sizeof mount_);
        memset(&imp_, 0, sizeof imp_);
        imp_.im_mountp = &mount_;
        imp_.logical_block_size = 2048;
        imp_.im_bshift = 11;
        imp_.im_bmask = 2047;
        imp_.volume_space_size = 100;
        imp_.root_extent = 20;
        memset(&node_, 0, sizeof node_);
        defattr_calls = deftstamp_calls = 0;
    }

    // Runs the name scan and returns what it stored. ino goes in and comes back out, because a CL
    // or PL entry replaces it; callers that don't care get a dummy 7.
    std::string name(const Bytes& rec, uint64_t* ino = nullptr) {
        uint8_t out[ISO_MAXNAMLEN + 1];
        uint16_t len = 0xffff;
        uint64_t i = ino != nullptr ? *ino : 7;
        cd9660_rrip_getname(rec.data(), out, &len, &i, &imp_);
        if (ino != nullptr)
            *ino = i;
        return std::string(reinterpret_cast<char*>(out), len);
    }

    // The target, or "<none>" when no complete target was assembled.
    std::string link(const Bytes& rec) {
        uint8_t out[RRIP_SYMLINK_MAX + 1];
        uint16_t len = 0;
        if (!cd9660_rrip_getsymname(rec.data(), out, &len, &imp_))
            return "<none>";
        return std::string(reinterpret_cast<char*>(out), len);
    }

    struct mount mount_;
    struct cd9660_mnt imp_;
    struct cd9660_inode node_;
};

// Each case puts SP and then ER in a root "." record and checks both results: the returned skip
// length and rr_skip0, the offset at which SP was found.
TEST_F(Cd9660Rrip, Detection) {
    struct {
        const char* what;
        int sp_at;  // 0 or 15 bytes into the root's area
        std::string id;
        int version;
        int want;  // skip length, or -1
    } cases[] = {
        {"RRIP_1991A v1", 0, "RRIP_1991A", 1, 3},
        {"IEEE_P1282 v1", 0, "IEEE_P1282", 1, 3},
        {"IEEE_1282 v1", 0, "IEEE_1282", 1, 3},
        {"RRIP_1991A v2 refused", 0, "RRIP_1991A", 2, -1},
        {"unknown extension", 0, "SOMETHING_", 1, -1},
        {"SP at 15", 15, "RRIP_1991A", 1, 3},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> ents;
        if (c.sp_at)
            ents.push_back(Bytes(c.sp_at, 0));
        ents.push_back(sp(3));
        ents.push_back(er(c.id, c.version));
        Bytes root = record({0}, imp_.root_extent, ents);
        EXPECT_EQ(cd9660_rrip_offset(root.data(), &imp_), c.want) << c.what;
        EXPECT_EQ(imp_.rr_skip0, c.sp_at) << c.what;
    }
    // A known ER alone is not enough: without SP the result is -1.
    Bytes none = record({0}, imp_.root_extent, {er("RRIP_1991A", 1)});
    EXPECT_EQ(cd9660_rrip_offset(none.data(), &imp_), -1);
}

// The two skips differ on purpose, 7 for ordinary records and 15 for the root's own. The 0xff
// filler is no valid entry, so starting at the wrong offset would miss the NM or PL behind it.
TEST_F(Cd9660Rrip, SkipAppliesToEveryArea) {
    imp_.rr_skip = 7;
    imp_.rr_skip0 = 15;
    Bytes pad7(7, 0xff);
    Bytes other = record(text("A"), 30, {pad7, nm(0, "seven")});
    EXPECT_EQ(name(other), "seven");
    // A root "." record uses the root skip; the name still comes from "." itself.
    Bytes pad15(15, 0xff);
    Bytes dot = record({0}, imp_.root_extent, {pad15, entry("PL", u733(40))});
    uint64_t ino = 7;
    EXPECT_EQ(name(dot, &ino), ".");
    // A PL block number becomes an inode number by the block shift: 40 << 11 is 81920.
    EXPECT_EQ(ino, 40u << 11);
}

TEST_F(Cd9660Rrip, Names) {
    EXPECT_EQ(name(record(text("LONGNA.ME;1"), 30, {nm(1, "long-"), nm(0, "name.txt")})), "long-name.txt");
    EXPECT_EQ(name(record(text("DOT"), 30, {nm(2, "")})), ".");
    // An NM with the unsupported flag 0x40 is dropped whole, leaving the ISO name.
    EXPECT_EQ(name(record(text("BAD"), 30, {nm(0x40, "zz")})), "BAD");
    // The name byte 1 means the parent directory, and an NM cannot rename it.
    EXPECT_EQ(name(record({1}, 30, {nm(0, "ignored")})), "..");
    // With no NM the ISO name is used; an associated file gets a leading "=" and here keeps its
    // version.
    EXPECT_EQ(name(record(text("ASSOC;1"), 30, {}, ISO_FILE_ASSOCIATED)), "=ASSOC;1");
}

// RE empties the name even after an NM has supplied one. CL keeps the name but points the inode
// number at the relocated directory: 55 << 11 is 112640.
TEST_F(Cd9660Rrip, Relocation) {
    uint64_t ino = 7;
    EXPECT_EQ(name(record(text("RR_MOVED"), 30, {nm(0, "moved"), entry("RE", {})}), &ino), "");
    EXPECT_EQ(name(record(text("DEEP"), 30, {nm(0, "deep"), entry("CL", u733(55))}), &ino), "deep");
    EXPECT_EQ(ino, 55u << 11);
    // RR announcing RE hides the record at once.
    EXPECT_EQ(name(record(text("X"), 30, {entry("RR", {0x48}), nm(0, "x")})), "");
}

// Each component is a flag byte, a length byte and its text. The first argument is the entry's own
// flags, where 1 says that another SL continues the target.
Bytes sl(int flags, const std::vector<std::pair<int, std::string>>& comps) {
    Bytes body = {static_cast<uint8_t>(flags)};
    for (const auto& [cf, s] : comps) {
        body.push_back(static_cast<uint8_t>(cf));
        body.push_back(static_cast<uint8_t>(s.size()));
        body.insert(body.end(), s.begin(), s.end());
    }
    return entry("SL", body);
}

TEST_F(Cd9660Rrip, LinkTargets) {
    EXPECT_EQ(link(record(text("L1"), 30, {sl(0, {{8, ""}, {0, "usr"}, {0, "bin"}})})), "/usr/bin");
    EXPECT_EQ(link(record(text("L2"), 30, {sl(0, {{2, ""}, {0, "x"}})})), "./x");
    // The component flag 1 joins "ab" and "cd" with no slash. In the next case only the entry
    // continues, so "a" is complete and a slash follows it.
    EXPECT_EQ(link(record(text("L3"), 30, {sl(1, {{4, ""}, {1, "ab"}}), sl(0, {{0, "cd"}})})), "../abcd");
    EXPECT_EQ(link(record(text("L4"), 30, {sl(1, {{0, "a"}}), sl(0, {{0, "b"}})})), "a/b");
    EXPECT_EQ(link(record(text("L5"), 30, {sl(1, {{0, "a"}})})), "<none>");  // never finished
    EXPECT_EQ(link(record(text("L6"), 30, {sl(0, {{0x40, "a"}})})), "<none>");
    // A component claiming more bytes than its entry holds yields no target.
    Bytes bad = sl(0, {{0, "abc"}});
    // Byte 6 is the component's length, after the 4-byte header, the entry flags and the component
    // flags. It now claims 200 bytes where 3 exist.
    bad[6] = 200;
    EXPECT_EQ(link(record(text("L7"), 30, {bad})), "<none>");
    strcpy(mount_.mnt_stat.f_mntonname, "/cdrom");
    // Component flag 0x10 stands for the mount point: it starts the target over from f_mntonname,
    // so "junk" disappears.
    EXPECT_EQ(link(record(text("L8"), 30, {sl(0, {{0, "junk"}, {0x10, ""}, {0, "etc"}})})), "/cdrom/etc");
}

// Four 30-letter components, each in its own SL, then "end": 4 * 31 + 3 = 127 characters. The
// record itself comes to 192 bytes, within the 255 limit.
TEST_F(Cd9660Rrip, LinkOverSeveralEntries) {
    std::vector<Bytes> ents;
    std::string want;
    for (int i = 0; i < 4; i++) {
        ents.push_back(sl(1, {{0, std::string(30, static_cast<char>('a' + i))}}));
        want += std::string(30, static_cast<char>('a' + i)) + "/";
    }
    ents.push_back(sl(0, {{0, "end"}}));
    EXPECT_EQ(link(record(text("L"), 30, ents)), want + "end");
}

// Four both-endian fields: mode, link count 3, uid 1000 and gid 100, making a 36-byte entry.
Bytes px(uint32_t mode) {
    Bytes b;
    for (uint32_t v : {mode, 3u, 1000u, 100u}) {
        Bytes f = u733(v);
        b.insert(b.end(), f.begin(), f.end());
    }
    return entry("PX", b);
}

TEST_F(Cd9660Rrip, Attributes) {
    uint8_t d7[7] = {100, 1, 1, 0, 0, 0, 0};
    // Flags 0x06 announce a modify and an access stamp, stored in that order. Years count from
    // 1900, so they are 2000-01-01 and, after the day is bumped, 2000-01-02.
    Bytes tf = {0x06};
    tf.insert(tf.end(), d7, d7 + 7);
    d7[2] = 2;
    tf.insert(tf.end(), d7, d7 + 7);
    Bytes pn = u733(0);
    Bytes low = u733(0x1234);
    pn.insert(pn.end(), low.begin(), low.end());
    Bytes rec = record(text("F"), 30, {px(S_IFCHR | S_ISUID | 0644), entry("TF", tf), entry("PN", pn)});
    int r = cd9660_rrip_analyze(rec.data(), &node_, &imp_);
    EXPECT_EQ(r & (ISO_SUSP_ATTR | ISO_SUSP_TSTAMP | ISO_SUSP_DEVICE),
              ISO_SUSP_ATTR | ISO_SUSP_TSTAMP | ISO_SUSP_DEVICE);
    EXPECT_EQ(node_.inode_mode, S_IFCHR | S_ISUID | 0644);
    EXPECT_EQ(node_.inode_links, 3);
    EXPECT_EQ(node_.inode_uid, 1000u);
    EXPECT_EQ(node_.inode_gid, 100u);
    EXPECT_EQ(node_.inode_dev, 0x1234u);
    EXPECT_EQ(node_.inode_mtime.tv_sec, 946684800);
    EXPECT_EQ(node_.inode_atime.tv_sec, 946684800 + 86400);
    // No attribute-change stamp was recorded, so ctime takes the modify time.
    EXPECT_EQ(node_.inode_ctime.tv_sec, 946684800);
    EXPECT_EQ(defattr_calls + deftstamp_calls, 0);

    mount_.mnt_flag = MNT_NOSUID | MNT_NODEV;
    // Cleared so that values from the first pass cannot satisfy the checks of the second.
    memset(&node_, 0, sizeof node_);
    (void)cd9660_rrip_analyze(rec.data(), &node_, &imp_);
    EXPECT_EQ(node_.inode_mode, S_IFCHR | 0644);
    EXPECT_EQ(node_.inode_dev, NODEV);
}

TEST_F(Cd9660Rrip, MalformedEntriesEndTheArea) {
    // A PX too short for its fields, then a good one: neither is read.
    Bytes shortpx = entry("PX", Bytes(8, 0x77));
    // The good PX behind the short one must stay unread, so both defaults run and the mode is the
    // stub's 0555, not 0600.
    Bytes rec = record(text("F"), 30, {shortpx, px(S_IFREG | 0600)});
    (void)cd9660_rrip_analyze(rec.data(), &node_, &imp_);
    EXPECT_EQ(defattr_calls, 1);
    EXPECT_EQ(deftstamp_calls, 1);
    EXPECT_EQ(node_.inode_mode, S_IFREG | 0555);
    // An NM whose length runs past the record ends the area: ISO name.
    Bytes longnm = nm(0, "abc");
    longnm[2] = 60;
    EXPECT_EQ(name(record(text("ISO;1"), 30, {longnm})), "ISO;1");
    // A length under 4 ends the area.
    Bytes tiny = nm(0, "abc");
    tiny[2] = 2;
    EXPECT_EQ(name(record(text("ISO;1"), 30, {tiny, nm(0, "after")})), "ISO;1");
    // A TF announcing more stamps than it holds is not read.
    Bytes tf = entry("TF", {0x0e, 100, 1, 1, 0, 0, 0, 0});
    (void)cd9660_rrip_analyze(record(text("G"), 30, {tf}).data(), &node_, &imp_);
    // Flags 0x0e announce three stamps, 21 bytes, but only 7 follow. The count is 2 because the
    // first scan in this test already ran the default once.
    EXPECT_EQ(deftstamp_calls, 2);
}

// A CE body is block, offset and length, each both-endian. A rejected one must leave the ISO name
// in place; the fixture gives imp_ no device to read from.
TEST_F(Cd9660Rrip, ContinuationOutsideTheVolumeIgnored) {
    Bytes ce = u733(500);  // block past the 100-block volume
    Bytes off = u733(0), len = u733(64);
    ce.insert(ce.end(), off.begin(), off.end());
    ce.insert(ce.end(), len.begin(), len.end());
    EXPECT_EQ(name(record(text("C;1"), 30, {entry("CE", ce)})), "C;1");
    // Inside the volume but past its block's end.
    Bytes ce2 = u733(50), off2 = u733(2040), len2 = u733(64);
    ce2.insert(ce2.end(), off2.begin(), off2.end());
    ce2.insert(ce2.end(), len2.begin(), len2.end());
    EXPECT_EQ(name(record(text("D;1"), 30, {entry("CE", ce2)})), "D;1");
}

}  // namespace
