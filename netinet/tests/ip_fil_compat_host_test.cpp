// Conversion of 4.1-series control records through the object transport:
// old records are laid out here by hand from the layout tables, read in
// and written back into buffers filled with 0xAA, so a byte written past
// the old size, a field in the wrong place or one left unconverted shows.
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/kern_malloc_fault.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_compat.h"
#include "netinet/ip_fil_obj.h"
#include "sys/errno.h"

namespace {

// Feeds old records to the transport's read and write calls and compares results byte by byte, at
// fixed offsets, with no structure definitions for either side. Each test lays a record out in
// memory from this allocator, wraps its address in an object header whose revision selects the old
// layout, and converts it one way or both. Many tests then look at the filter's last_error, which
// tells apart failures that share an errno. The allocator adds a filled page behind the requested
// size, so reads just past a record find the fill pattern and do not crash.
uint8_t* user_alloc(size_t n, uint8_t fill = 0)
{
    // The object header carries a 32-bit pointer, so the mapping must lie in the low part of the
    // address space. Mappings stay until the process ends.
    void* p = mmap(nullptr, n + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memset(p, fill, n + 4096);
    return static_cast<uint8_t*>(p);
}
// Cuts the address to 32 bits, which loses nothing only for memory from user_alloc.
uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Goes through memcpy because the offsets come from layout tables and the byte buffers promise no
// alignment for a 32-bit load.
uint32_t get32(const uint8_t* p, size_t o)
{
    uint32_t v;
    memcpy(&v, p + o, 4);
    return v;
}
void put32(uint8_t* p, size_t o, uint32_t v) { memcpy(p + o, &v, 4); }
void put16(uint8_t* p, size_t o, uint16_t v) { memcpy(p + o, &v, 2); }

// The revision is a decimal number: 4.1.16 is 4 * 1000000 + 1 * 10000 + 16 * 100 = 4011600. Fields
// not set here are zero.
ipf_obj header(int type, uint32_t rev, uint32_t size, const void* ptr)
{
    ipf_obj o{};
    o.ipfo_rev = rev;
    o.ipfo_size = size;
    o.ipfo_ptr = ua(ptr);
    o.ipfo_type = type;
    return o;
}

// Offsets of one old rule layout, from the table of the three layouts.
struct OldRule {
    const char* name;
    uint32_t rev;
    size_t size;
    // Byte offsets into the old record. Interface names take 16 bytes each, which is why ifn1 is
    // ifn0 + 16 in each row.
    size_t type, flags, family, ifn0, ifn1, toaddr, rtaddr, group, cksum, hits, sec;
    // The last_error expected for a rule type that is neither 0 nor 1, and the size the converted
    // rule reports when the caller gave no record size.
    int bad_type_error, nosize;
};
// Against 4.1.0, the 4.1.16 layout has its hit counter and seconds 8 bytes later and the other
// listed fields 4 bytes later. 4.1.34 moves those others by 8 more, which accounts for its 408
// bytes.
const OldRule kOldRules[] = {
    {"4.1.0", 4010000, 400, 116, 120, 148, 204, 220, 288, 324, 150, 392, 64, 80, 140008, 561},
    {"4.1.16", 4011600, 400, 120, 124, 152, 208, 224, 292, 328, 154, 396, 72, 88, 140005, 561},
    {"4.1.34", 4013400, 408, 128, 132, 160, 216, 232, 300, 336, 162, 404, 72, 88, 140002, 753},
};

class Compat : public ::testing::Test {
protected:
    // Built anew for each test, so last_error starts at zero.
    ipf_main_soft softc{};

    // An old rule: action 0 (call function), both negations swapped in
    // the old numbering and an old top bit, IPv4, one 3-character
    // interface, a reply-to address and a group.
    std::vector<uint8_t> old_rule(const OldRule& L, uint32_t type = 0)
    {
        std::vector<uint8_t> r(L.size, 0);
        put32(r.data(), L.type, type);
        // Read in, this word becomes 0x2000489: action 0 turns into 9, 0x40 into 0x80 and
        // 0x40000000 into 0x2000000, while 0x400 stays as it is.
        put32(r.data(), L.flags, 0x0 | 0x40 | 0x400 | 0x40000000u);
        r[L.family] = 4;
        memcpy(r.data() + L.ifn0, "le0", 3);
        memcpy(r.data() + L.group, "grp7", 4);
        put32(r.data(), L.rtaddr, 0x0a0b0c0d);
        put32(r.data(), L.cksum, 0x5a5a1234);
        put32(r.data(), L.hits, 77);
        put32(r.data(), L.sec, 0xfffffffeu);  // -2 seconds (32-bit ones are sign-extended in)
        // Only the 408-byte layout has 64-bit seconds, so its upper half has to be set as well for
        // the value to be -2.
        if (L.size == 408) put32(r.data(), L.sec + 4, 0xffffffffu);
        return r;
    }
};

// Reads each old rule into a 600-byte current record, checks single fields there, then writes the
// record back and expects the very bytes it began with. A conversion wrong in the same way in both
// directions would pass the last comparison, so the field checks are needed too.
TEST_F(Compat, OldRulesRoundTripWithTheirNames)
{
    for (const OldRule& L : kOldRules) {
        SCOPED_TRACE(L.name);
        std::vector<uint8_t> old = old_rule(L);
        uint8_t* u = user_alloc(L.size);
        memcpy(u, old.data(), L.size);
        ipf_obj o = header(IPFOBJ_RULE, L.rev, static_cast<uint32_t>(L.size), u);
        // Filled with 0xcc, so a field that the conversion leaves unset does not pass for a zero.
        std::vector<uint8_t> cur(600, 0xcc);
        ASSERT_EQ(ipf_inobjsz(&softc, &o, cur.data(), IPFOBJ_RULE, 600), 0);
        const uint8_t* c = cur.data();
        EXPECT_EQ(get32(c, 160), 9u | 0x80 | 0x400 | 0x2000000) << std::hex << get32(c, 160);
        // The old record says 4 for IPv4; the current one holds the address family, 2.
        EXPECT_EQ(c[180], 2);
        EXPECT_EQ(get32(c, 76), 600u);
        EXPECT_EQ(get32(c, 72), 0xffffffffu);
        EXPECT_EQ(get32(c, 280), 0x0a0b0c0du);  // reply-to address
        EXPECT_EQ(get32(c, 92), 0x5a5a1234u);
        EXPECT_EQ(get32(c, 104), 77u);
        // The seconds are 64 bits wide in the current rule. Joining the halves shows that the
        // 32-bit value 0xfffffffe was sign-extended and did not become 4294967294.
        EXPECT_EQ(static_cast<int64_t>(get32(c, 120) | static_cast<uint64_t>(get32(c, 124)) << 32), -2);
        // Names in the order: four interfaces, to, reply-to, dup-to, group, head.
        EXPECT_EQ(get32(c, 396), 9u);
        // "le0" with its NUL takes 4 bytes and "grp7" takes 5, which makes the 9 bytes of names.
        EXPECT_EQ(memcmp(c + 400, "le0\0grp7\0", 9), 0);
        // Names are referred to by their offset in the names area, which starts at byte 400: the
        // interface is at 0 and the group at 4. An offset of -1 means no name.
        EXPECT_EQ(static_cast<int32_t>(get32(c, 192)), 0);
        EXPECT_EQ(static_cast<int32_t>(get32(c, 184)), 4);
        for (size_t off : {196, 200, 204, 188, 264, 300, 336, 384})
            EXPECT_EQ(static_cast<int32_t>(get32(c, off)), -1) << off;

        uint8_t* back = user_alloc(L.size, 0xAA);
        // The size is given as 0 here, so the length of what is written follows from the revision
        // alone.
        ipf_obj ob = header(IPFOBJ_RULE, L.rev, 0, back);
        ASSERT_EQ(ipf_outobjsz(&softc, &ob, cur.data(), IPFOBJ_RULE, 600), 0);
        EXPECT_EQ(memcmp(back, old.data(), L.size), 0);
        for (size_t i = L.size; i < L.size + 64; i++) ASSERT_EQ(back[i], 0xAA) << "written past the old record at " << i;
    }
}

TEST_F(Compat, OldRulesWithoutRecordSizeCarryNoNames)
{
    for (const OldRule& L : kOldRules) {
        SCOPED_TRACE(L.name);
        std::vector<uint8_t> old = old_rule(L);
        uint8_t* u = user_alloc(L.size);
        memcpy(u, old.data(), L.size);
        ipf_obj o = header(IPFOBJ_RULE, L.rev, static_cast<uint32_t>(L.size), u);
        std::vector<uint8_t> cur(408, 0xcc);
        ASSERT_EQ(ipf_inobj(&softc, &o, nullptr, cur.data(), IPFOBJ_RULE), 0);
        // With no size from the caller, the rule reports the fixed figure of its layout. The
        // interface name in the old record is dropped: the names length is 0 and its offset -1.
        EXPECT_EQ(static_cast<int32_t>(get32(cur.data(), 76)), L.nosize);
        EXPECT_EQ(get32(cur.data(), 396), 0u);
        EXPECT_EQ(static_cast<int32_t>(get32(cur.data(), 192)), -1);
    }
}

// A 4.1.0 rule with a three-character interface and nothing else.
TEST_F(Compat, ThreeCharacterInterfaceIsTheWholeNamesArea)
{
    const OldRule& L = kOldRules[0];
    std::vector<uint8_t> old(400, 0);
    put32(old.data(), L.flags, 2);
    memcpy(old.data() + L.ifn0, "xl0", 3);
    uint8_t* u = user_alloc(400);
    memcpy(u, old.data(), 400);
    ipf_obj o = header(IPFOBJ_RULE, L.rev, 400, u);
    std::vector<uint8_t> cur(700, 0);
    ASSERT_EQ(ipf_inobjsz(&softc, &o, cur.data(), IPFOBJ_RULE, 700), 0);
    EXPECT_EQ(get32(cur.data(), 396), 4u);
    // Four bytes are compared, so the terminating NUL is checked as well.
    EXPECT_EQ(memcmp(cur.data() + 400, "xl0", 4), 0);
    EXPECT_EQ(get32(cur.data(), 192), 0u);
    EXPECT_EQ(get32(cur.data(), 160), 2u);
}

// Names go only where the caller's record has room: a record of the bare
// 408 bytes takes the 4-byte interface name but not the group after it.
TEST_F(Compat, NamesStayInsideTheCallersRecordSize)
{
    const OldRule& L = kOldRules[0];
    std::vector<uint8_t> old = old_rule(L);
    uint8_t* u = user_alloc(400);
    memcpy(u, old.data(), 400);
    ipf_obj o = header(IPFOBJ_RULE, L.rev, 400, u);
    // The 16 bytes behind the record are a guard. Names start at 400, which leaves 8 bytes: "le0"
    // and its NUL use 4, and "grp7" with its NUL needs 5 where only 4 are left. It is left out
    // whole, not cut short, and its offset stays -1.
    std::vector<uint8_t> cur(408 + 16, 0x77);
    ASSERT_EQ(ipf_inobjsz(&softc, &o, cur.data(), IPFOBJ_RULE, 408), 0);
    EXPECT_EQ(get32(cur.data(), 396), 4u);
    EXPECT_EQ(static_cast<int32_t>(get32(cur.data(), 184)), -1);
    for (size_t i = 408; i < cur.size(); i++) ASSERT_EQ(cur[i], 0x77) << i;
}

TEST_F(Compat, RuleTypesOtherThanZeroAndOneAreRefused)
{
    for (const OldRule& L : kOldRules) {
        SCOPED_TRACE(L.name);
        std::vector<uint8_t> old = old_rule(L, 2);
        uint8_t* u = user_alloc(L.size);
        memcpy(u, old.data(), L.size);
        ipf_obj o = header(IPFOBJ_RULE, L.rev, static_cast<uint32_t>(L.size), u);
        std::vector<uint8_t> cur(600, 0);
        EXPECT_EQ(ipf_inobjsz(&softc, &o, cur.data(), IPFOBJ_RULE, 600), EINVAL);
        // The errno is the same for the three layouts; only this number tells which conversion
        // refused the rule.
        EXPECT_EQ(softc.last_error, L.bad_type_error);
    }
}

TEST_F(Compat, FlagConversions)
{
    struct Case {
        uint32_t old, cur;
    } cases[] = {
        {0x0, 0x9},                  // call function
        {0x2, 0x2},  {0x6, 0x6},     // actions kept
        {0x7, 0x0},  {0xf, 0x0},     // unknown actions
        {0x40, 0x89}, {0x80, 0x49},  // negations exchanged (action 0 -> 9)
        {0x40000000u, 0x2000009}, {0x80000000u, 0x4000009},
        {0x8000002, 0x8000002}, {0x3000 | 0x100 | 0x2, 0x3102},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fr_frflags4to5(c.old), c.cur) << std::hex << c.old;
        // Only actions 1 to 6 survive both directions. Action 0 becomes 9, and unknown ones such
        // as 7 become 0, so their old value cannot be expected back from this table.
        if ((c.old & 0xf) >= 1 && (c.old & 0xf) <= 6) {
            EXPECT_EQ(fr_frflags5to4(c.cur), c.old) << std::hex << c.old;
        }
    }
    // Action 9 goes back to the old 0, and 8, which has no old counterpart, gives 0 as well.
    EXPECT_EQ(fr_frflags5to4(9), 0u);
    EXPECT_EQ(fr_frflags5to4(0x8), 0u);
}

// A type-1 rule brings its old match record from its data address; the
// current one sits behind the names, ports widened.
TEST_F(Compat, TypeOneRuleBringsItsMatchRecord)
{
    const OldRule& L = kOldRules[0];
    std::vector<uint8_t> old = old_rule(L, 1);
    // The old match record lies in its own user memory, so converting the rule takes a second copy
    // from the address stored in the rule.
    uint8_t* m = user_alloc(152);
    put32(m, 0, 0x11223344);     // vtpw value
    put32(m, 56, 0xffffffffu);   // vtpw mask
    put32(m, 120, 1);            // source operator
    put16(m, 124, 8080);
    put16(m, 126, 9090);
    put16(m, 132, 53);
    put32(m, 148, 5);            // destination interface-name offset
    // In the 4.1.0 layout the rule holds the address of its match data at byte 92 and the length
    // of that data at byte 100.
    put32(old.data(), 92, ua(m));
    put32(old.data(), 100, 152);
    uint8_t* u = user_alloc(400);
    memcpy(u, old.data(), 400);
    ipf_obj o = header(IPFOBJ_RULE, L.rev, 400, u);
    std::vector<uint8_t> cur(800, 0);
    ASSERT_EQ(ipf_inobjsz(&softc, &o, cur.data(), IPFOBJ_RULE, 800), 0);
    // In the current record this field is an offset from the start of the record, not an address,
    // so the match data is found by adding it to the buffer.
    const uint32_t at = get32(cur.data(), 140);
    EXPECT_EQ(at, 400u + 16);  // 9 bytes of names rounded to 16
    EXPECT_EQ(get32(cur.data(), 148), 176u);
    const uint8_t* c = cur.data() + at;
    EXPECT_EQ(get32(c, 0), 0x11223344u);
    // Value and mask each take 8 more bytes in the current layout, so the mask moves from 56 to 64
    // and the source operator from 120 to 136.
    EXPECT_EQ(get32(c, 64), 0xffffffffu);
    EXPECT_EQ(get32(c, 136), 1u);
    // The old ports are 16 bits wide and packed in pairs at 124 and 126; here they are 32-bit
    // words at 140 and 144, with the upper half zero.
    EXPECT_EQ(get32(c, 140), 8080u);
    EXPECT_EQ(get32(c, 144), 9090u);
    EXPECT_EQ(get32(c, 152), 53u);
    EXPECT_EQ(get32(c, 172), 5u);
}

TEST_F(Compat, MatchRecordRoundTrip)
{
    uint8_t* m = user_alloc(152);
    // Value bytes count up from 1 and mask bytes from 0x80, so an exchange of the two blocks or a
    // shift would show. Bytes 52 to 55 and 108 to 111 remain zero and must come back as zero.
    for (size_t i = 0; i < 52; i++) m[i] = static_cast<uint8_t>(i + 1), m[56 + i] = static_cast<uint8_t>(0x80 + i);
    put32(m, 112, 0x0800ff00);
    m[116] = 0x3f;
    m[117] = 0x12;
    put32(m, 120, 8);
    put16(m, 124, 1000);
    put16(m, 126, 2000);
    put32(m, 128, 9);
    put16(m, 132, 3000);
    put16(m, 134, 4000);
    put32(m, 136, 2);
    put32(m, 140, 4);
    put32(m, 144, 0xffffffffu);
    put32(m, 148, 3);
    // Saved before the conversion, so the comparison at the end does not depend on the input
    // buffer staying unchanged.
    std::vector<uint8_t> expect(m, m + 152);
    ipf_obj o = header(IPFOBJ_MATCHREC, 4010100, 152, m);
    uint8_t cur[176];
    ASSERT_EQ(ipf_inobj(&softc, &o, nullptr, cur, IPFOBJ_MATCHREC), 0);
    // The upper destination port moves from byte 134 to 156, and the byte at 117 to 133.
    EXPECT_EQ(get32(cur, 156), 4000u);
    EXPECT_EQ(cur[133], 0x12);
    uint8_t* back = user_alloc(152, 0xAA);
    ipf_obj ob = header(IPFOBJ_MATCHREC, 4010100, 152, back);
    ASSERT_EQ(ipf_outobj(&softc, &ob, cur, IPFOBJ_MATCHREC), 0);
    EXPECT_EQ(memcmp(back, expect.data(), 152), 0);
    EXPECT_EQ(back[152], 0xAA);
}

// Versions and types outside the tables, and the old NAT save records.
TEST_F(Compat, RefusedTypesAndVersions)
{
    struct Case {
        int type;
        uint32_t rev;
        bool in;
        int error, last;
    } cases[] = {
        {IPFOBJ_NATSAVE, 4010200, true, EINVAL, 140000},
        {IPFOBJ_NATSAVE, 4010200, false, EINVAL, 140042},
        {IPFOBJ_PKTINFO, 4010000, true, EINVAL, 140000},
        {IPFOBJ_NATLOOKUP, 4010000, false, EINVAL, 140042},
        {IPFOBJ_AUTHENTRY, 4011000, true, EINVAL, 140000},
        {IPFOBJ_NATSESSION, 4010200, false, EINVAL, 140042},
        {IPFOBJ_STATE, 4010000, true, EINVAL, 140000},   // output only
        {IPFOBJ_NATSTAT, 4010000, true, EINVAL, 140000},
        {IPFOBJ_STATESAVE, 4010000, true, EINVAL, 140000},  // read, never restored from
    };
    std::vector<uint8_t> cur(4096, 0);
    uint8_t* u = user_alloc(2048);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " rev " << c.rev << (c.in ? " in" : " out"));
        // Cleared for each case, because neighbouring cases expect the same number: 140000 for a
        // refused read, 140042 for a refused write. A value left from the case before would
        // otherwise hide a missing one.
        softc.last_error = 0;
        ipf_obj o = header(c.type, c.rev, 2048, u);
        const int e = c.in ? ipf_in_compat(&softc, &o, cur.data(), 0) : ipf_out_compat(&softc, &o, cur.data());
        EXPECT_EQ(e, c.error);
        EXPECT_EQ(softc.last_error, c.last);
    }
    // 4.1.3 NAT save records are taken.
    ipf_obj o = header(IPFOBJ_NATSAVE, 4010300, 1056, u);
    // A zero-filled record is enough to be accepted. Revision 4010200 is refused above, so support
    // for this type begins after it.
    EXPECT_EQ(ipf_in_compat(&softc, &o, cur.data(), 0), 0);
}

TEST_F(Compat, CopyFailuresNameTheirLayout)
{
    struct Case {
        int type;
        uint32_t rev;
        bool in;
        int last;
    } cases[] = {
        {IPFOBJ_RULE, 4010000, true, 140009},   {IPFOBJ_RULE, 4011600, true, 140006},
        {IPFOBJ_RULE, 4013400, true, 140003},   {IPFOBJ_RULE, 4010000, false, 140048},
        {IPFOBJ_STATE, 4010000, false, 140078}, {IPFOBJ_STATE, 4011600, false, 140076},
        {IPFOBJ_NATSTAT, 4013200, false, 140058}, {IPFOBJ_MATCHREC, 4010100, true, 140041},
    };
    std::vector<uint8_t> cur(4096, 0);
    // Byte 76 is the rule's record size. The rule written out below gets the bare 408 bytes and
    // carries no names.
    put32(cur.data(), 76, 408);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " rev " << c.rev);
        ipf_obj o{};
        o.ipfo_rev = c.rev;
        o.ipfo_type = c.type;
        // No memory is mapped at this low address, so the copy itself fails, after the type and
        // revision have been accepted.
        o.ipfo_ptr = 16;  // the faulting page
        const int e = c.in ? ipf_in_compat(&softc, &o, cur.data(), 0) : ipf_out_compat(&softc, &o, cur.data());
        EXPECT_EQ(e, EFAULT);
        // Not cleared between cases, but the expected numbers all differ, so a value left from an
        // earlier case fails here.
        EXPECT_EQ(softc.last_error, c.last);
    }
}

// The old record's buffer cannot be had: ENOMEM with the layout's number,
// and nothing read or written.
TEST_F(Compat, AllocationFailuresNameTheirLayout)
{
    struct Case {
        int type;
        uint32_t rev;
        bool in;
        int last;
    } cases[] = {
        {IPFOBJ_RULE, 4010000, true, 140007},     {IPFOBJ_RULE, 4013400, false, 140043},
        {IPFOBJ_STATUS, 4013300, true, 140010},   {IPFOBJ_NATRULE, 4010000, true, 140016},
        {IPFOBJ_NATSAVE, 4011400, true, 140020},  {IPFOBJ_AUTHENTRY, 4012300, true, 140036},
        {IPFOBJ_STATE, 4011600, false, 140075},   {IPFOBJ_STATESTAT, 4010000, false, 140081},
        {IPFOBJ_NATSESSION, 4012500, false, 140091}, {IPFOBJ_MATCHREC, 4010100, false, 140097},
    };
    std::vector<uint8_t> cur(4096, 0);
    put32(cur.data(), 76, 408);
    uint8_t* u = user_alloc(2048, 0xAA);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " rev " << c.rev);
        ipf_obj o = header(c.type, c.rev, 2048, u);
        std::vector<uint8_t> before(cur);
        // Makes the very next kernel allocation fail. It is switched off again right after the
        // call, before any expectation runs.
        kern_malloc_fail_after = 0;
        const int e = c.in ? ipf_in_compat(&softc, &o, cur.data(), 0) : ipf_out_compat(&softc, &o, cur.data());
        kern_malloc_fail_after = -1;
        EXPECT_EQ(e, ENOMEM);
        EXPECT_EQ(softc.last_error, c.last);
        // A failed allocation must leave the caller's current record as it was; the user buffer is
        // checked by its first byte.
        EXPECT_EQ(cur, before);
        EXPECT_EQ(u[0], 0xAA);
    }
}

// Section F: where fields of the current entry land in the two old
// layouts, and nothing past them.
TEST_F(Compat, StateEntryLayouts)
{
    std::vector<uint8_t> cur(624);
    // The step of 7 gives neighbouring bytes different values and repeats only after 256 bytes, so
    // a block copied from a slightly wrong offset does not match.
    for (size_t i = 0; i < cur.size(); i++) cur[i] = static_cast<uint8_t>(i * 7 + 1);
    struct Case {
        uint32_t rev;
        size_t size;
        // The 4.1.0 entry has 8 extra bytes ahead of the rule pointer, so what follows sits 8
        // bytes later than in the 512-byte layout.
        int d;
    } cases[] = {{4010000, 520, 8}, {4011600, 512, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        uint8_t* u = user_alloc(c.size, 0xAA);
        ipf_obj o = header(IPFOBJ_STATE, c.rev, static_cast<uint32_t>(c.size), u);
        ASSERT_EQ(ipf_outobjk(&softc, &o, cur.data()), 0);
        EXPECT_EQ(memcmp(u, cur.data(), 48), 0);
        for (size_t i = 48; i < 56; i++) EXPECT_EQ(u[i], 0) << i;
        EXPECT_EQ(memcmp(u + 56, cur.data() + 56, 4), 0);
        EXPECT_EQ(memcmp(u + 60 + c.d, cur.data() + 60, 16), 0);       // rule and its queues
        EXPECT_EQ(memcmp(u + 80 + c.d, cur.data() + 80, 194), 0);      // counters .. version
        // Ports are 4 bytes apart in the current entry and 2 bytes apart in the old one. The
        // following block therefore moves from 320 to 312.
        EXPECT_EQ(memcmp(u + 308 + c.d, cur.data() + 312, 2), 0);      // source port
        EXPECT_EQ(memcmp(u + 310 + c.d, cur.data() + 316, 2), 0);      // destination port / ICMP type
        EXPECT_EQ(memcmp(u + 312 + c.d, cur.data() + 320, 84), 0);     // TCP sides .. first sequences
        EXPECT_EQ(memcmp(u + 396 + c.d, cur.data() + 512, 16), 0);     // group
        EXPECT_EQ(memcmp(u + 444 + c.d, cur.data() + 560, 64), 0);     // interface names
        // The names end at 508 + d, which leaves the last 4 bytes of either layout to be zero.
        for (size_t i = 508 + c.d; i < c.size; i++) EXPECT_EQ(u[i], 0) << i;
        for (size_t i = c.size; i < c.size + 32; i++) ASSERT_EQ(u[i], 0xAA) << i;
    }
}

TEST_F(Compat, StatusTextAndStatisticsSums)
{
    std::vector<uint8_t> st(820, 0);
    put32(st.data(), 732, 4242);
    uint8_t* u = user_alloc(444, 0xAA);
    ipf_obj o = header(IPFOBJ_STATUS, 4013300, 444, u);
    ASSERT_EQ(ipf_outobj(&softc, &o, st.data(), IPFOBJ_STATUS), 0);
    // The current record has no text in it, so the conversion supplies this one, naming the
    // release that belongs to revision 4013300.
    EXPECT_STREQ(reinterpret_cast<const char*>(u + 412), "IP Filter: v4.1.33");
    EXPECT_EQ(get32(u, 348), 4242u);
    EXPECT_EQ(u[444], 0xAA);

    std::vector<uint8_t> ns(1836, 0);
    // The current statistics keep one table of counters per direction, at 1148 and 1320, and the
    // old record has a single sum. Counter 28 gives 5 + 7 = 12, which the old layout shows in two
    // places; counter 41 is set on one side only and gives 9.
    put32(ns.data(), 1148 + 28 * 4, 5);
    put32(ns.data(), 1320 + 28 * 4, 7);
    put32(ns.data(), 1320 + 41 * 4, 9);
    uint8_t* v = user_alloc(132, 0xAA);
    ipf_obj on = header(IPFOBJ_NATSTAT, 4013200, 132, v);
    ASSERT_EQ(ipf_outobj(&softc, &on, ns.data(), IPFOBJ_NATSTAT), 0);
    EXPECT_EQ(get32(v, 8), 12u);
    EXPECT_EQ(get32(v, 20), 12u);
    EXPECT_EQ(get32(v, 124), 9u);
    EXPECT_EQ(v[132], 0xAA);
    // The older revision has a shorter record of 108 bytes, so the fields after that must not be
    // written at all.
    uint8_t* w = user_alloc(108, 0xAA);
    ipf_obj o108 = header(IPFOBJ_NATSTAT, 4011500, 108, w);
    ASSERT_EQ(ipf_outobj(&softc, &o108, ns.data(), IPFOBJ_NATSTAT), 0);
    EXPECT_EQ(w[108], 0xAA);
}

// Section B: a map and a redirect rule place their blocks differently,
// and names come back into their 16-byte fields.
TEST_F(Compat, NatRuleBlocksByKind)
{
    std::vector<uint8_t> cur(496 + 16, 0);
    put32(cur.data(), 120, 496 + 16);
    put32(cur.data(), 484, 16);
    memcpy(cur.data() + 488, "ppp0\0ftp\0", 9);
    put32(cur.data(), 448, 0);
    put32(cur.data(), 452, 0xffffffffu);
    // Offset 5 is where "ftp" begins, behind "ppp0" and its NUL. The -1 before it marks the second
    // interface as unnamed.
    put32(cur.data(), 456, 5);
    put32(cur.data(), 184, 0xc6336401);  // new destination block (rdr)
    put32(cur.data(), 296, 0xc0000201);  // untranslated source block (map)
    put16(cur.data(), 148, 2121);
    put16(cur.data(), 150, 4040);
    // Kind 1 is a map rule and kind 2 a redirect. The old layout has one place for the address
    // block and one for the port, so the kind decides which current fields fill them.
    for (uint32_t kind : {1u, 2u}) {
        SCOPED_TRACE(kind);
        put32(cur.data(), 172, kind);
        uint8_t* u = user_alloc(300, 0xAA);
        ipf_obj o = header(IPFOBJ_NATRULE, 4010000, 300, u);
        ASSERT_EQ(ipf_outobj(&softc, &o, cur.data(), IPFOBJ_NATRULE), 0);
        EXPECT_EQ(get32(u, 108), kind == 2 ? 0xc6336401u : 0xc0000201u);
        // Only the lower 16 bits are the port: 2121 for a redirect, 4040 for a map.
        EXPECT_EQ(get32(u, 80) & 0xffff, kind == 2 ? 2121u : 4040u);
        EXPECT_STREQ(reinterpret_cast<const char*>(u + 232), "ppp0");
        EXPECT_EQ(u[248], 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(u + 264), "ftp");
        EXPECT_EQ(u[300], 0xAA);

        // Back in with a record size: the names, each with a NUL.
        std::vector<uint8_t> in(600, 0);
        ipf_obj oi = header(IPFOBJ_NATRULE, 4010000, 300, u);
        ASSERT_EQ(ipf_inobjsz(&softc, &oi, in.data(), IPFOBJ_NATRULE, 600), 0);
        // The names come back packed in 9 bytes, although the record that was written out had
        // declared 16.
        EXPECT_EQ(get32(in.data(), 484), 9u);
        EXPECT_EQ(memcmp(in.data() + 488, "ppp0\0ftp\0", 9), 0);
        EXPECT_EQ(get32(in.data(), 448), 0u);
        EXPECT_EQ(get32(in.data(), 452), 0xffffffffu);
        EXPECT_EQ(get32(in.data(), 456), 5u);
        // The block has to return to the field it was taken from, which again depends on the kind.
        EXPECT_EQ(get32(in.data(), kind == 2 ? 184 : 296), kind == 2 ? 0xc6336401u : 0xc0000201u);
        // Without one: size 547 and no names.
        std::vector<uint8_t> in0(496, 0);
        ASSERT_EQ(ipf_inobj(&softc, &oi, nullptr, in0.data(), IPFOBJ_NATRULE), 0);
        EXPECT_EQ(get32(in0.data(), 120), 547u);
        EXPECT_EQ(get32(in0.data(), 484), 0u);
        EXPECT_EQ(get32(in0.data(), 448), 0xffffffffu);
    }
}

}  // namespace
