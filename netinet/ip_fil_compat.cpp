// Conversion of control records of older interface versions: which types
// and version ranges are taken, the buffers and their error numbers, the
// verdict flags, the three old rule layouts and the old match record.  The
// other layouts are in ip_fil_compat_rec.cpp.
#include "netinet/ip_fil_compat.h"

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_compat_impl.h"
#include "netinet/ip_fil_obj.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

using namespace ipf_compat;

// ---- verdict flags

namespace {
// Bits that keep their place across the two numberings.
constexpr uint32_t kSameBits = 0x10 | 0x20 | 0x01ffff00u | 0x8000000;
constexpr uint32_t kOldBit30 = 0x40000000u, kOldBit31 = 0x80000000u;
constexpr uint32_t kNewBit25 = 0x2000000u, kNewBit26 = 0x4000000u;
}  // namespace

// Old action 0 becomes 9, 1 to 6 stay, and larger ones become 0. Bits 0x40 and 0x80 change places,
// and old bits 30 and 31 move to 25 and 26. For example 0x40000041 has action 1, so it becomes
// 0x02000081. Old bits outside these and kSameBits, such as old bit 25, are dropped.
uint32_t fr_frflags4to5(uint32_t o)
{
    uint32_t act = o & 0xf;
    if (act == 0)
        act = 9;
    else if (act > 6)
        act = 0;
    // The sub-fields named below lie inside kSameBits' range except the
    // exchanged address negations and the two top bits.
    uint32_t n = act | ((o & kSameBits) & ~(kNewBit25 | kNewBit26));
    if (o & 0x40) n |= 0x80;
    if (o & 0x80) n |= 0x40;
    if (o & kOldBit30) n |= kNewBit25;
    if (o & kOldBit31) n |= kNewBit26;
    return n;
}

// The reverse mapping: 0x02000081 gives 0x40000041 again. Action 9 lies outside 1 to 6 and so
// returns to 0, which restores what fr_frflags4to5 made of an old 0.
uint32_t fr_frflags5to4(uint32_t f)
{
    uint32_t act = f & 0xf;
    if (act < 1 || act > 6) act = 0;
    uint32_t o = act | ((f & kSameBits) & ~(kNewBit25 | kNewBit26));
    if (f & 0x40) o |= 0x80;
    if (f & 0x80) o |= 0x40;
    if (f & kNewBit25) o |= kOldBit30;
    if (f & kNewBit26) o |= kOldBit31;
    return o;
}

// ---- the 52-byte packet summary: version/TOS/TTL/protocol word, option
// mask, source, destination, security word, condition flags, zero word.

void ipf_v4iptov5(const uint8_t* old, uint8_t* cur)
{
    // The seven pieces cover bytes 0 to 51 without a gap and sit at the same offsets on both
    // sides. Nothing beyond byte 51 is written, so a caller with a larger current summary has to
    // zero the rest first.
    cp(cur, 0, old, 0, 4);
    cp(cur, 4, old, 4, 4);
    cp(cur, 8, old, 8, 16);
    cp(cur, 24, old, 24, 16);
    cp(cur, 40, old, 40, 4);
    cp(cur, 44, old, 44, 4);
    cp(cur, 48, old, 48, 4);
}

// Since the offsets agree in both layouts, the same copy serves the way back with the arguments
// exchanged.
void ipf_v5iptov4(const uint8_t* cur, uint8_t* old) { ipf_v4iptov5(cur, old); }

// ---- the match record

void ipf_match_old_to_current(const uint8_t* old, uint8_t* cur)
{
    // The current record is cleared first because the copies leave gaps: the second summary starts
    // at 64 while the first one ends at 52.
    libkern::memset(cur, 0, IPF_CUR_MATCH_SZ);
    ipf_v4iptov5(old, cur);
    ipf_v4iptov5(old + 56, cur + 64);
    cp(cur, 128, old, 112, 4);
    cur[132] = old[116];
    cur[133] = old[117];
    cp(cur, 136, old, 120, 4);
    // Four fields were 16 bits wide and are 32 now, so they are read and stored by value instead
    // of being copied as bytes. From here on the offsets of the two records drift further apart:
    // old 128 lands at 148.
    w32(cur, 140, r16(old, 124));
    w32(cur, 144, r16(old, 126));
    cp(cur, 148, old, 128, 4);
    w32(cur, 152, r16(old, 132));
    w32(cur, 156, r16(old, 134));
    cp(cur, 160, old, 136, 4);
    cp(cur, 164, old, 140, 4);
    cp(cur, 168, old, 144, 4);
    cp(cur, 172, old, 148, 4);
}

void ipf_match_current_to_old(const uint8_t* cur, uint8_t* old)
{
    libkern::memset(old, 0, IPF_OLD_MATCH_SZ);
    ipf_v5iptov4(cur, old);
    ipf_v5iptov4(cur + 64, old + 56);
    cp(old, 112, cur, 128, 4);
    old[116] = cur[132];
    old[117] = cur[133];
    cp(old, 120, cur, 136, 4);
    // Going back, the low 16 bits are kept: 0x00000050 is stored as 0x0050, and a value above
    // 0xffff loses its upper half.
    w16(old, 124, static_cast<uint16_t>(r32(cur, 140)));
    w16(old, 126, static_cast<uint16_t>(r32(cur, 144)));
    cp(old, 128, cur, 148, 4);
    w16(old, 132, static_cast<uint16_t>(r32(cur, 152)));
    w16(old, 134, static_cast<uint16_t>(r32(cur, 156)));
    cp(old, 136, cur, 160, 4);
    cp(old, 140, cur, 164, 4);
    cp(old, 144, cur, 168, 4);
    cp(old, 148, cur, 172, 4);
}

// ---- rules

namespace {

// Offsets of the current rule (the 408-byte base) and, within a 36-byte
// destination, of its address, the word after it and its name offset.
constexpr size_t CR_COMMENT = 72;
// CR_SIZE holds the size of the whole record, names included, while CR_NAMELEN counts the bytes
// used in the names area. Name fields such as CR_GROUP hold an offset from CR_NAMES, and
// 0xffffffff there means no name.
constexpr size_t CR_SIZE = 76;
constexpr size_t CR_REF = 80;
constexpr size_t CR_STATECNT = 84;
constexpr size_t CR_CKSUM = 92;
constexpr size_t CR_W96 = 96;
constexpr size_t CR_HITS = 104;
constexpr size_t CR_BYTES = 112;
constexpr size_t CR_SEC = 120;
constexpr size_t CR_USEC = 128;
constexpr size_t CR_CURPPS = 136;
constexpr size_t CR_DATA = 140;
constexpr size_t CR_FUNC = 144;
constexpr size_t CR_DSIZE = 148;
constexpr size_t CR_PPS = 152;
constexpr size_t CR_TYPE = 156;
constexpr size_t CR_FLAGS = 160;
constexpr size_t CR_LOGTAG = 164;
constexpr size_t CR_COLLECT = 168;
constexpr size_t CR_ARG = 172;
constexpr size_t CR_LOGLEVEL = 176;
constexpr size_t CR_FAMILY = 180;
constexpr size_t CR_ICODE = 181;
constexpr size_t CR_GROUP = 184;
constexpr size_t CR_GRHEAD = 188;
constexpr size_t CR_IFNAMES = 192;
constexpr size_t CR_TO = 236;
constexpr size_t CR_REPLYTO = 272;
constexpr size_t CR_DUPTO = 308;
constexpr size_t CR_W380 = 380;
constexpr size_t CR_ICMPHEAD = 384;
constexpr size_t CR_AGE = 388;
constexpr size_t CR_NAMELEN = 396;
// The names area begins inside the 408-byte base, so a record without extra room still has 8 bytes
// for names.
constexpr size_t CR_NAMES = 400;
constexpr size_t CD_ADDR = 8;
constexpr size_t CD_TYPE = 24;
constexpr size_t CD_NAME = 28;

// Each member is the byte offset of a field in one old layout, so that a single pair of conversion
// functions serves all three. Names are 16-byte arrays in the old record, not offsets into a
// shared area. The initializers below are positional: a new member must be added at the same place
// in each row.
struct rule_layout {
    uint16_t notinterp, hits, bytes, sec, usec, ppscount, data, func, dsize, pps, w380, type, flags, logtag,
        collect, arg, loglevel, age0, age1, family, icode, group, grhead, ifn[4], toaddr, toname, rtaddr,
        rtname, dtaddr, dtname, cksum;
    uint8_t secwidth;  // 4: 32-bit seconds, sign-extended; 8
    size_t size;
};

// 0 marks a field the layout does not carry (no old field sits at 0).
constexpr rule_layout kRuleLayouts[3] = {
    // 4.1.0
    {112, 64, 72, 80, 84, 88, 92, 96, 100, 104, 108, 116, 120, 124, 128, 132, 136, 140, 144, 148, 149, 150, 166,
     {204, 220, 236, 252}, 288, 304, 324, 340, 360, 376, 392, 4, IPF_OLD_RULE_SZ},
    // 4.1.16
    {64, 72, 80, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 148, 152, 153, 154, 170,
     {208, 224, 240, 256}, 292, 308, 328, 344, 364, 380, 396, 4, IPF_OLD_RULE_SZ},
    // 4.1.34
    {64, 72, 80, 88, 96, 0, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 148, 152, 156, 160, 161, 162, 178,
     {216, 232, 248, 264}, 300, 316, 336, 352, 372, 388, 404, 8, IPF_OLD_RULE34_SZ},
};

// The two functions undo each other for the pairs 4 and 2, and 6 and 24. Other values pass through
// unchanged, so 0 stays 0.
uint8_t family_in(uint8_t f) { return f == 4 ? 2 : f == 6 ? 24 : f; }
uint8_t family_out(uint8_t f) { return f == 2 ? 4 : f == 24 ? 6 : f; }

// Name-offset slots of the current rule in the order old names are taken.
struct name_slot {
    size_t cur;  // offset of the name-offset word
    int field;   // index into the old layout's name fields
};

}  // namespace

// `layout` indexes kRuleLayouts and must be 0 to 2. `cur` must have room for the full base record
// whatever `size` says, because the base is cleared and filled in any case; `size` and `cursize`
// limit just the names.
int frentry_old_to_current(const uint8_t* old, int layout, uint8_t* cur, size_t cursize, int32_t size)
{
    const rule_layout& L = kRuleLayouts[layout];
    const uint32_t type = r32(old, L.type);
    // The type is checked before anything is written, so on EINVAL the caller's record is
    // untouched.
    if (type != 0 && type != 1) return EINVAL;
    libkern::memset(cur, 0, IPF_CUR_RULE_SZ);
    cp(cur, CR_REF, old, 56, 4);
    cp(cur, CR_STATECNT, old, 60, 4);
    cp(cur, CR_W96, old, L.notinterp, 4);
    cp(cur, CR_HITS, old, L.hits, 8);
    cp(cur, CR_BYTES, old, L.bytes, 8);
    if (L.secwidth == 4) {
        // The 32-bit seconds go through a signed type so that a negative value keeps its meaning:
        // 0xffffffff becomes -1 in 64 bits, not 4294967295.
        const int64_t sec = static_cast<int32_t>(r32(old, L.sec));
        libkern::memcpy(cur + CR_SEC, &sec, 8);
    } else {
        cp(cur, CR_SEC, old, L.sec, 8);
    }
    w64(cur, CR_USEC, r32(old, L.usec));
    cp(cur, CR_DATA, old, L.data, 4);
    cp(cur, CR_FUNC, old, L.func, 4);
    cp(cur, CR_DSIZE, old, L.dsize, 4);
    cp(cur, CR_PPS, old, L.pps, 4);
    cp(cur, CR_W380, old, L.w380, 4);
    w32(cur, CR_TYPE, type);
    w32(cur, CR_FLAGS, fr_frflags4to5(r32(old, L.flags)));
    cp(cur, CR_LOGTAG, old, L.logtag, 4);
    cp(cur, CR_COLLECT, old, L.collect, 4);
    cp(cur, CR_ARG, old, L.arg, 4);
    cp(cur, CR_LOGLEVEL, old, L.loglevel, 4);
    cp(cur, CR_AGE, old, L.age0, 4);
    cp(cur, CR_AGE + 4, old, L.age1, 4);
    cur[CR_FAMILY] = family_in(old[L.family]);
    cur[CR_ICODE] = old[L.icode];
    cp(cur, CR_TO + CD_ADDR, old, L.toaddr, 16);
    cp(cur, CR_REPLYTO + CD_ADDR, old, L.rtaddr, 16);
    cp(cur, CR_DUPTO + CD_ADDR, old, L.dtaddr, 16);
    cp(cur, CR_CKSUM, old, L.cksum, 4);
    w32(cur, CR_COMMENT, 0xffffffffu);
    // (The words after each destination address and, for 4.1.0, the word
    // at 396 are left as zeroed.)

    const uint16_t fields[9] = {L.ifn[0], L.ifn[1], L.ifn[2], L.ifn[3], L.toname, L.rtname, L.dtname, L.group,
                                L.grhead};
    const size_t slots[9] = {CR_IFNAMES, CR_IFNAMES + 4, CR_IFNAMES + 8, CR_IFNAMES + 12, CR_TO + CD_NAME,
                             CR_REPLYTO + CD_NAME, CR_DUPTO + CD_NAME, CR_GROUP, CR_GRHEAD};
    // Every slot starts as "no name", so a name that is empty or does not fit below needs no
    // further handling.
    for (size_t s : slots) w32(cur, s, 0xffffffffu);
    w32(cur, CR_ICMPHEAD, 0xffffffffu);
    int32_t namelen = 0;
    // Without a size from the caller there is no known room for names: none is taken, and the
    // record gets a fixed size chosen by layout.
    if (size <= 0) {
        w32(cur, CR_SIZE, static_cast<uint32_t>(layout == IPF_RULE_4_1_34 ? IPF_OLD_RULE34_NOSIZE
                                                                          : IPF_OLD_RULE_NOSIZE));
    } else {
        // Names go only where the caller's record has room for them.
        const size_t room = static_cast<size_t>(size) < cursize ? static_cast<size_t>(size) : cursize;
        for (int i = 0; i < 9; i++) {
            // An old name may fill its 16 bytes without a terminator, so its length is bounded by
            // the field.
            const size_t n = bounded_len(old + fields[i], 16);
            if (n == 0) continue;
            // The extra byte is for the terminator. With room 408, "em0" takes bytes 400 to 403
            // and "em1" 404 to 407; a third name is skipped and its slot stays at 0xffffffff. The
            // loop goes on, as a shorter name may still fit.
            if (CR_NAMES + static_cast<size_t>(namelen) + n + 1 > room) continue;
            libkern::memcpy(cur + CR_NAMES + namelen, old + fields[i], n);
            cur[CR_NAMES + namelen + n] = 0;
            // The offset is stored before namelen grows, so it points at the start of this name: 0
            // for the first, 4 for the one after "em0".
            w32(cur, slots[i], static_cast<uint32_t>(namelen));
            namelen += static_cast<int32_t>(n + 1);
        }
        w32(cur, CR_SIZE, static_cast<uint32_t>(size));
    }
    w32(cur, CR_NAMELEN, static_cast<uint32_t>(namelen));
    return 0;
}

// `cursize` is the number of readable bytes at `cur` and bounds all access to the names area.
// `old` must hold L.size bytes; it is cleared first, so fields that have no counterpart are zero.
void frentry_current_to_old(const uint8_t* cur, size_t cursize, int layout, uint8_t* old)
{
    const rule_layout& L = kRuleLayouts[layout];
    libkern::memset(old, 0, L.size);
    cp(old, 56, cur, CR_REF, 4);
    cp(old, 60, cur, CR_STATECNT, 4);
    cp(old, L.notinterp, cur, CR_W96, 4);
    cp(old, L.hits, cur, CR_HITS, 8);
    cp(old, L.bytes, cur, CR_BYTES, 8);
    // With a width of 4 this takes the first half of the 64-bit value, which is the low half in
    // little-endian order. The microseconds below are shortened in the same way.
    cp(old, L.sec, cur, CR_SEC, L.secwidth);
    cp(old, L.usec, cur, CR_USEC, 4);
    // The 4.1.34 layout has 0 here, meaning that it has no such field; copying anyway would
    // overwrite the start of the record.
    if (L.ppscount != 0) cp(old, L.ppscount, cur, CR_CURPPS, 4);
    cp(old, L.data, cur, CR_DATA, 4);
    cp(old, L.func, cur, CR_FUNC, 4);
    cp(old, L.dsize, cur, CR_DSIZE, 4);
    cp(old, L.pps, cur, CR_PPS, 4);
    cp(old, L.w380, cur, CR_W380, 4);
    cp(old, L.type, cur, CR_TYPE, 4);
    w32(old, L.flags, fr_frflags5to4(r32(cur, CR_FLAGS)));
    cp(old, L.logtag, cur, CR_LOGTAG, 4);
    cp(old, L.collect, cur, CR_COLLECT, 4);
    cp(old, L.arg, cur, CR_ARG, 4);
    cp(old, L.loglevel, cur, CR_LOGLEVEL, 4);
    cp(old, L.age0, cur, CR_AGE, 4);
    cp(old, L.age1, cur, CR_AGE + 4, 4);
    old[L.family] = family_out(cur[CR_FAMILY]);
    old[L.icode] = cur[CR_ICODE];
    cp(old, L.toaddr, cur, CR_TO + CD_ADDR, 16);
    cp(old, L.rtaddr, cur, CR_REPLYTO + CD_ADDR, 16);
    cp(old, L.dtaddr, cur, CR_DUPTO + CD_ADDR, 16);
    cp(old, L.cksum, cur, CR_CKSUM, 4);

    // Names: only what lies inside the record's own names area.
    int32_t namelen = static_cast<int32_t>(r32(cur, CR_NAMELEN));
    if (namelen < 0) namelen = 0;
    // The usable length is the smaller of what the record claims and what is really there. With
    // cursize 408 and a namelen of 20 it is 8, so an offset of 10 is ignored. A negative namelen
    // counts as 0 and yields no names.
    size_t avail = cursize > CR_NAMES ? cursize - CR_NAMES : 0;
    if (static_cast<size_t>(namelen) < avail) avail = static_cast<size_t>(namelen);
    const uint16_t fields[9] = {L.ifn[0], L.ifn[1], L.ifn[2], L.ifn[3], L.toname, L.rtname, L.dtname, L.group,
                                L.grhead};
    const size_t slots[9] = {CR_IFNAMES, CR_IFNAMES + 4, CR_IFNAMES + 8, CR_IFNAMES + 12, CR_TO + CD_NAME,
                             CR_REPLYTO + CD_NAME, CR_DUPTO + CD_NAME, CR_GROUP, CR_GRHEAD};
    for (int i = 0; i < 9; i++) {
        const int32_t off = static_cast<int32_t>(r32(cur, slots[i]));
        // The value for "no name", 0xffffffff, reads as -1 and is skipped by the first test.
        if (off < 0 || static_cast<size_t>(off) >= avail) continue;
        size_t n = bounded_len(cur + CR_NAMES + off, avail - static_cast<size_t>(off));
        // At most 15 bytes are copied into the 16-byte field, and the clearing above supplies the
        // terminator. Longer names are cut.
        if (n > 15) n = 15;
        libkern::memcpy(old + fields[i], cur + CR_NAMES + off, n);
    }
}

int frentry_4_1_0_to_current(const uint8_t* old, uint8_t* cur, size_t cursize, int32_t size)
{
    return frentry_old_to_current(old, IPF_RULE_4_1_0, cur, cursize, size);
}
void frentry_current_to_4_1_0(const uint8_t* cur, size_t cursize, uint8_t* old)
{
    frentry_current_to_old(cur, cursize, IPF_RULE_4_1_0, old);
}
void frentry_current_to_4_1_16(const uint8_t* cur, size_t cursize, uint8_t* old)
{
    frentry_current_to_old(cur, cursize, IPF_RULE_4_1_16, old);
}

// ---- the entry points

namespace {

// The meaning of `variant` depends on the type: for rules it is the index into kRuleLayouts, for
// status records and NAT rules 1 selects the newer layout, and for several others it is passed on
// to the converter as a plain number.
struct range {
    uint32_t below;   // versions below this (0: the row is the last)
    uint32_t oldsz;
    int nomem, copy;  // last-error numbers
    int variant;      // the layout within the type
};

// Rows per type and direction, oldest first; a version falls into the
// first row it is below.  `refused_below`: versions below are refused.
struct type_rows {
    // Rows have to stay sorted by rising `below`, since the search takes the first that fits. A
    // type with an empty initializer has nrows 0 and is refused in that direction.
    uint32_t refused_below;
    range rows[5];
    int nrows;
};

// The comparison is "less than", so a row ending in kTop takes all remaining versions except
// 0xffffffff itself.
constexpr uint32_t kTop = 0xffffffffu;

// Input.
constexpr type_rows kIn[IPFOBJ_COUNT] = {
    /* 0 rule */ {0, {{IPF_V4_1_16, 400, 140007, 140009, 0}, {IPF_V4_1_34, 400, 140004, 140006, 1},
                      {kTop, 408, 140001, 140003, 2}}, 3},
    /* 1 status */ {0, {{IPF_V4_1_33, 440, 140012, 140013, 0}, {kTop, 444, 140010, 140011, 1}}, 2},
    {}, {}, {},
    /* 5 NAT rule */ {0, {{IPF_V4_1_14, 300, 140016, 140017, 0}, {kTop, 320, 140014, 140015, 1}}, 2},
    {},
    /* 7 state save */ {0, {{IPF_V4_1_16, 928, 140028, 140029, 0}, {IPF_V4_1_34, 928, 140026, 140027, 1},
                            {kTop, 928, 140024, 140025, 1}}, 3},
    /* 8 NAT save */ {IPF_V4_1_3, {{IPF_V4_1_14, 1056, 140022, 140023, 0}, {IPF_V4_1_16, 1256, 140020, 140021, 1},
                                   {kTop, 1256, 140018, 140019, 2}}, 3},
    {}, {}, {},
    /* 12 auth entry */ {IPF_V4_1_11, {{IPF_V4_1_23, 172, 140037, 140038, 172}, {IPF_V4_1_24, 176, 140036, 140036, 176},
                                       {IPF_V4_1_29, 180, 140034, 140035, 180}, {IPF_V4_1_32, 184, 140032, 140033, 184},
                                       {kTop, 180, 140030, 140031, 181}}, 5},
    {},
    /* 14 NAT session */ {IPF_V4_1_3, {{IPF_V4_1_14, 336, 140039, 140039, 336}, {kTop, 344, 140039, 140039, 344}}, 2},
    {}, {}, {}, {}, {}, {}, {},
    /* 22 match record */ {0, {{IPF_V5_0_0, 152, 140040, 140041, 0}}, 1},
};

// Output.
constexpr type_rows kOut[IPFOBJ_COUNT] = {
    /* 0 rule */ {0, {{IPF_V4_1_16, 400, 140047, 140048, 0}, {IPF_V4_1_34, 400, 140045, 140046, 1},
                      {kTop, 408, 140043, 140044, 2}}, 3},
    /* 1 status */ {0, {{IPF_V4_1_33, 440, 140051, 140052, 0}, {kTop, 444, 140049, 140050, 1}}, 2},
    {}, {}, {},
    /* 5 NAT rule */ {0, {{IPF_V4_1_14, 300, 140055, 140056, 0}, {kTop, 320, 140053, 140054, 1}}, 2},
    /* 6 NAT stats */ {0, {{IPF_V4_1_16, 108, 140063, 140064, 108}, {IPF_V4_1_27, 112, 140061, 140062, 112},
                           {IPF_V4_1_32, 116, 140059, 140060, 116}, {kTop, 132, 140057, 140058, 132}}, 4},
    /* 7 state save */ {0, {{IPF_V4_1_16, 928, 140067, 140068, 0}, {kTop, 928, 140065, 140066, 1}}, 2},
    /* 8 NAT save */ {IPF_V4_1_3, {{IPF_V4_1_14, 1056, 140073, 140074, 0}, {IPF_V4_1_16, 1256, 140071, 140072, 1},
                                   {kTop, 1256, 140069, 140070, 2}}, 3},
    {},
    /* 10 state entry */ {0, {{IPF_V4_1_16, 520, 140077, 140078, 0}, {kTop, 512, 140075, 140076, 1}}, 2},
    /* 11 state stats */ {0, {{IPF_V4_1_21, 92, 140081, 140082, 92}, {kTop, 96, 140079, 140080, 96}}, 2},
    /* 12 auth entry */ {IPF_V4_1_11, {{IPF_V4_1_23, 172, 140089, 140090, 172}, {IPF_V4_1_24, 176, 140087, 140088, 176},
                                       {IPF_V4_1_29, 180, 140085, 140086, 180}, {kTop, 184, 140083, 140084, 184}}, 4},
    {},
    /* 14 NAT session */ {IPF_V4_1_3, {{IPF_V4_1_14, 336, 140095, 140096, 336}, {IPF_V4_1_25, 344, 140093, 140094, 344},
                                       {kTop, 352, 140091, 140092, 352}}, 3},
    {}, {}, {}, {}, {}, {}, {},
    /* 22 match record */ {0, {{IPF_V5_0_0, 152, 140097, 140098, 0}}, 1},
};

// Stores the detailed number for later retrieval and passes the errno through, so a caller can
// fail in one return statement.
int fail(ipf_main_soft* softc, int last, int error)
{
    softc->last_error = last;
    return error;
}

// The row of `rev` for `type`, or null when the pair is refused.
const range* find_row(const type_rows* table, int type, uint32_t rev)
{
    // This bounds check comes first because the type arrives in the caller's object. Both entry
    // points index ipf_objbytes with it only after a row was found.
    if (type < 0 || type >= IPFOBJ_COUNT) return nullptr;
    const type_rows& t = table[type];
    if (t.nrows == 0 || rev < t.refused_below) return nullptr;
    for (int i = 0; i < t.nrows; i++)
        if (rev < t.rows[i].below) return &t.rows[i];
    return nullptr;
}

// The old record's buffer (zeroed), freed on scope exit.
class old_buf {
    uint8_t* p_;

public:
    // The allocation does not wait and may fail, so users must test get() for null. The zero fill
    // matters on output: bytes that a converter leaves alone reach the user as zeros. Copying is
    // disabled so that the buffer has one owner and is freed once.
    explicit old_buf(size_t n) : p_(static_cast<uint8_t*>(kern_malloc(n, M_NONBLOCK | M_ZEROFILL))) {}
    ~old_buf() { kern_free(p_); }
    old_buf(const old_buf&) = delete;
    old_buf& operator=(const old_buf&) = delete;
    uint8_t* get() const { return p_; }
};

// A type-1 rule's old match record, read from its user address and placed
// as a current one behind the names.  Without room in the caller's record
// the rule carries no data.
int old_rule_match(ipf_main_soft* softc, uint8_t* cur, size_t room)
{
    uint32_t namelen = r32(cur, CR_NAMELEN);
    // Rounds up to a multiple of 8 so that the match record is aligned: 5 bytes of names give 8
    // and the data starts at 408, while 8 stays 8.
    const uint32_t rounded = (namelen + 7u) & ~7u;
    // At this point CR_DATA still holds the user address taken from the old rule. It is saved here
    // because the field is later overwritten with an offset.
    const uint32_t udata = r32(cur, CR_DATA);
    if (CR_NAMES + static_cast<size_t>(rounded) + IPF_CUR_MATCH_SZ > room) {
        w32(cur, CR_DATA, 0);
        w32(cur, CR_DSIZE, 0);
        return 0;
    }
    w32(cur, CR_NAMELEN, rounded);
    ipf_obj sub{};
    // A version from the old range is set so that the nested call finds the match record row and
    // converts the data. That branch does not nest any further, so the recursion is one level
    // deep.
    sub.ipfo_rev = IPF_V4_1_1;
    sub.ipfo_size = IPF_OLD_MATCH_SZ;
    sub.ipfo_ptr = udata;
    sub.ipfo_type = IPFOBJ_MATCHREC;
    int error = ipf_in_compat(softc, &sub, cur + CR_NAMES + rounded, static_cast<int>(IPF_CUR_MATCH_SZ));
    if (error != 0) return error;
    // The data now travels inside the record, at this offset of it.
    w32(cur, CR_DATA, static_cast<uint32_t>(CR_NAMES + rounded));
    w32(cur, CR_DSIZE, static_cast<uint32_t>(IPF_CUR_MATCH_SZ));
    return 0;
}

}  // namespace

// Finds the row, allocates, copies the old record in and converts it into `ptr`. Each failure
// leaves its own number in last_error, with 140000 for a refused type or version. `ptr` must be
// large enough for the full current record.
int ipf_in_compat(ipf_main_soft* softc, ipf_obj* obj, void* ptr, int size)
{
    const range* row = find_row(kIn, obj->ipfo_type, obj->ipfo_rev);
    if (row == nullptr) return fail(softc, 140000, EINVAL);
    old_buf buf(row->oldsz);
    uint8_t* old = buf.get();
    if (old == nullptr) return fail(softc, row->nomem, ENOMEM);
    if (copyin(ipf_uaddr(obj->ipfo_ptr), old, row->oldsz) != 0) return fail(softc, row->copy, EFAULT);
    auto* cur = static_cast<uint8_t*>(ptr);
    const size_t cursize = static_cast<size_t>(size) > ipf_objbytes[obj->ipfo_type].size
                               ? static_cast<size_t>(size)
                               : ipf_objbytes[obj->ipfo_type].size;

    switch (obj->ipfo_type) {
    case IPFOBJ_RULE: {
        static constexpr int bad[3] = {140008, 140005, 140002};
        if (frentry_old_to_current(old, row->variant, cur, cursize, size) != 0)
            return fail(softc, bad[row->variant], EINVAL);
        // When the caller gave no size, the base size is passed as room. That is too small for any
        // match record, so the rule ends up without data.
        if (r32(cur, CR_TYPE) == 1) return old_rule_match(softc, cur, size > 0 ? cursize : IPF_CUR_RULE_SZ);
        return 0;
    }
    case IPFOBJ_MATCHREC:
        ipf_match_old_to_current(old, cur);
        return 0;
    case IPFOBJ_STATUS:
        status_in(old, row->variant == 1, cur);
        return 0;
    case IPFOBJ_NATRULE:
        ipnat_old_to_current(old, row->variant == 1, cur, cursize, static_cast<uint32_t>(size > 0 ? size : 0));
        return 0;
    case IPFOBJ_STATESAVE:
        // Nothing of an old save record is converted: restoring from it
        // would insert an entry made of whatever the caller's buffer held.
        return fail(softc, 140000, EINVAL);
    case IPFOBJ_NATSAVE:
        natsave_in(old, row->variant, cur);
        return 0;
    case IPFOBJ_AUTHENTRY:
        auth_in(old, row->variant, cur);
        return 0;
    case IPFOBJ_NATSESSION:
        // Here the old layouts are treated as a prefix of the current one: the 336 or 344 bytes
        // are copied as they are and the remainder stays zero.
        libkern::memset(cur, 0, IPF_CUR_NATSESSION_SZ);
        libkern::memcpy(cur, old, row->oldsz);
        return 0;
    default:
        return fail(softc, 140000, EINVAL);
    }
}

// Runs the other way: the converter fills a zeroed kernel buffer, and copyout comes last, so the
// user's record is not written unless conversion has succeeded.
int ipf_out_compat(ipf_main_soft* softc, ipf_obj* obj, void* ptr)
{
    const range* row = find_row(kOut, obj->ipfo_type, obj->ipfo_rev);
    if (row == nullptr) return fail(softc, 140042, EINVAL);
    const auto* cur = static_cast<const uint8_t*>(ptr);
    size_t oldsz = row->oldsz;
    size_t cursize = ipf_objbytes[obj->ipfo_type].size;
    // A 4.1.34 rule is followed by its data when the record carries it.
    size_t extra = 0;
    if (obj->ipfo_type == IPFOBJ_NATRULE) {
        // Its names follow the fixed part: the record is in_size bytes.
        const uint32_t insize = r32(cur, 120);
        // The size stored in the record is believed only within limits. If it is no larger than
        // the fixed part or exceeds the maximum for names, the fixed size is used and the
        // converter reads no further than that.
        if (insize > cursize && insize <= IPF_CUR_NATRULE_SZ + static_cast<uint32_t>(IPF_RULE_MAXNAMES_COMPAT))
            cursize = insize;
    }
    if (obj->ipfo_type == IPFOBJ_RULE) {
        const int32_t fsz = static_cast<int32_t>(r32(cur, CR_SIZE));
        if (fsz > static_cast<int32_t>(cursize) && fsz <= static_cast<int32_t>(IPF_CUR_RULE_SZ) + IPF_RULE_MAXNAMES_COMPAT)
            cursize = static_cast<size_t>(fsz);
        if (row->variant == IPF_RULE_4_1_34) {
            const uint32_t dsize = r32(cur, CR_DSIZE), namelen = r32(cur, CR_NAMELEN);
            const size_t at = CR_NAMES + ((static_cast<size_t>(namelen) + 7u) & ~size_t{7});
            // The data is sent along only if it lies wholly inside the record. With 5 bytes of
            // names it starts at 408, so a dsize of 100 needs a cursize of at least 508; otherwise
            // extra stays 0 and the rule goes out alone.
            if (dsize > 0 && dsize <= 4096 && namelen <= static_cast<uint32_t>(IPF_RULE_MAXNAMES_COMPAT) &&
                at + dsize <= cursize)
                extra = dsize;
        }
    }
    old_buf buf(oldsz + extra);
    uint8_t* old = buf.get();
    if (old == nullptr) return fail(softc, row->nomem, ENOMEM);

    switch (obj->ipfo_type) {
    case IPFOBJ_RULE:
        frentry_current_to_old(cur, cursize, row->variant, old);
        if (extra != 0) {
            const size_t at = CR_NAMES + ((static_cast<size_t>(r32(cur, CR_NAMELEN)) + 7u) & ~size_t{7});
            // The data follows the old rule directly, at offset oldsz, which is why the buffer was
            // allocated with `extra` bytes more.
            libkern::memcpy(old + oldsz, cur + at, extra);
        }
        obj->ipfo_size = static_cast<uint32_t>(oldsz);
        break;
    case IPFOBJ_MATCHREC:
        ipf_match_current_to_old(cur, old);
        break;
    case IPFOBJ_STATUS:
        status_out(cur, row->variant == 1, obj->ipfo_rev, old);
        break;
    case IPFOBJ_NATRULE:
        ipnat_current_to_old(cur, cursize, row->variant == 1, old);
        break;
    case IPFOBJ_NATSTAT:
        natstat_out(cur, row->variant, old);
        break;
    case IPFOBJ_STATESAVE:
        statesave_out(cur, row->variant == 1, old);
        break;
    case IPFOBJ_NATSAVE:
        natsave_out(cur, row->variant, old);
        break;
    case IPFOBJ_STATE:
        ipstate_current_to_old(cur, row->variant == 1, old);
        break;
    case IPFOBJ_STATESTAT:
        statestat_out(cur, row->variant, old);
        break;
    case IPFOBJ_AUTHENTRY:
        auth_out(cur, row->variant, old);
        break;
    case IPFOBJ_NATSESSION:
        natsession_out(cur, row->variant, old);
        break;
    default:
        return fail(softc, 140042, EINVAL);
    }
    if (copyout(old, ipf_uaddr(obj->ipfo_ptr), oldsz + extra) != 0) return fail(softc, row->copy, EFAULT);
    return 0;
}
