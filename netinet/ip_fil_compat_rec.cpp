// The older record layouts other than the rule and its match record:
// status, NAT rule, NAT statistics, NAT session, NAT save, state entry,
// state statistics, state save, packet description and authorization
// entry.  Old records written out start zeroed; every field is taken as it
// is, so a conversion cannot fail half-way.
#include "netinet/ip_fil_compat.h"

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil_compat_impl.h"
#include "sys/systm.h"

namespace ipf_compat {

namespace {

// One field moved between an old and a current record.  Widths may
// differ: a narrower current value is zero-extended into the wider slot,
// a wider one gives its low bytes (little-endian both).
struct move {
    // Offsets count bytes from the start of each record. Where one table serves two old layouts,
    // old_off is the place in the shorter one and the mover's shift gives the place in the longer
    // one.
    uint16_t old_off;
    uint16_t cur_off;
    uint8_t old_w;
    uint8_t cur_w;
    uint8_t dir;  // 0 both ways, 1 out only
};

// Entries whose old offset is at or above shift_from land shift bytes later, so one table covers
// two old layouts. With shift_from 44 and shift 20, old offset 60 becomes 80. The default 0x7fff
// lies above the offsets in these tables, so nothing moves.
void move_out(const move* t, size_t n, const uint8_t* cur, uint8_t* old, int shift_from = 0x7fff, int shift = 0)
{
    for (size_t i = 0; i < n; i++) {
        const move& m = t[i];
        const size_t o = m.old_off + (m.old_off >= shift_from ? shift : 0);
        const size_t w = m.old_w < m.cur_w ? m.old_w : m.cur_w;
        // Bytes of the old record that no entry names are left alone, so the buffer must be zeroed
        // before this runs or stale bytes would go out with the record.
        cp(old, o, cur, m.cur_off, w);
    }
}

void move_in(const move* t, size_t n, const uint8_t* old, uint8_t* cur, int shift_from = 0x7fff, int shift = 0)
{
    for (size_t i = 0; i < n; i++) {
        const move& m = t[i];
        // Out-only fields keep whatever the current record already holds; a value supplied in the
        // old record is ignored.
        if (m.dir == 1) continue;
        const size_t o = m.old_off + (m.old_off >= shift_from ? shift : 0);
        const size_t w = m.old_w < m.cur_w ? m.old_w : m.cur_w;
        // The whole current field is cleared before the copy, because the old one may be narrower.
        // For {212, 416, 2, 4} the two old bytes land at 416 and 417, and 418 and 419 must read as
        // zero.
        libkern::memset(cur + m.cur_off, 0, m.cur_w);
        cp(cur, m.cur_off, old, o, w);
    }
}

template <size_t N>
constexpr size_t count(const move (&)[N])
{
    return N;
}

// ---- A. status record
constexpr move kStatus[] = {
    {0, 144, 104, 104, 0},  {104, 448, 104, 104, 0}, {208, 608, 32, 32, 0}, {272, 640, 4, 4, 1},
    {276, 644, 64, 64, 0},  {340, 708, 8, 8, 0},     {348, 732, 4, 4, 0},
};

// Decimal digits of v into p; returns the count.
size_t put_dec(char* p, uint32_t v)
{
    // Ten digits are enough for the largest 32-bit value, 4294967295.
    char tmp[10];
    size_t n = 0;
    // Testing at the end makes zero give the one digit "0" instead of nothing. Digits come out
    // lowest first, so the loop below reverses them. No NUL is written; the caller ends the
    // string.
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; i++) p[i] = tmp[n - 1 - i];
    return n;
}

}  // namespace

void status_in(const uint8_t* old, bool big, uint8_t* cur)
{
    move_in(kStatus, count(kStatus), old, cur);
    // The big layout has 4 more bytes in this block, which pushes what follows from 388 to 392 and
    // from 408 to 412. In the small layout the current bytes 764 to 767 are not written here.
    const size_t w = big ? 32 : 28;
    cp(cur, 736, old, 352, w);
    cp(cur, 768, old, big ? 392 : 388, 20);
    cp(cur, 788, old, big ? 412 : 408, 32);
}

void status_out(const uint8_t* cur, bool big, uint32_t rev, uint8_t* old)
{
    move_out(kStatus, count(kStatus), cur, old);
    cp(old, 352, cur, 736, big ? 32 : 28);
    cp(old, big ? 392 : 388, cur, 768, 20);
    // The version text is built from rev rather than copied from the current record, so the old
    // caller sees the version it was matched to. Revision 4013400 gives 4, 1 and 34, hence "IP
    // Filter: v4.1.34". The longest result is 20 characters and a NUL, within the 32-byte field.
    char* text = reinterpret_cast<char*>(old + (big ? 412 : 408));
    static const char prefix[] = "IP Filter: v";
    size_t n = sizeof prefix - 1;
    libkern::memcpy(text, prefix, n);
    n += put_dec(text + n, rev / 1000000 % 100);
    text[n++] = '.';
    n += put_dec(text + n, rev / 10000 % 100);
    text[n++] = '.';
    n += put_dec(text + n, rev / 100 % 100);
    text[n] = '\0';
}

// ---- B. NAT rule

namespace {

// Names start at 488, inside the 496-byte fixed size, so a rule of just that size still has 8
// bytes for them. The interface and label slots hold offsets counted from CN_NAMES, not from the
// start of the rule.
constexpr size_t CN_SIZE = 120, CN_KIND = 172, CN_IFNAMES = 448, CN_PLABEL = 456, CN_NAMELEN = 484, CN_NAMES = 488;
constexpr uint32_t kNatRedirect = 2;

// Kernel words of the old layout's start (out only).
constexpr uint16_t kNatKernelWords[11] = {20, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64};

// Fields at old 4.1.0 offsets (4.1.14: +20), whatever the kind.
constexpr move kNatFixed[] = {
    {60, 112, 4, 4, 0},  {64, 116, 4, 4, 1},  {68, 124, 4, 4, 1},  {76, 136, 4, 4, 0},  {84, 156, 4, 4, 0},
    {88, 160, 4, 4, 0},  {92, 164, 8, 8, 0},  {100, 172, 4, 4, 0}, {208, 412, 4, 4, 0}, {212, 416, 2, 4, 0},
    {214, 420, 2, 4, 0}, {216, 424, 4, 4, 0}, {220, 428, 2, 4, 0}, {222, 432, 2, 4, 0}, {228, 436, 2, 2, 0},
    {230, 438, 2, 2, 0}, {280, 464, 20, 20, 0},
};

// Current offsets of the fields whose place depends on the rule's kind. Both directions must pick
// the same row for a kind, or addresses and ports would come back in each other's fields.
struct nat_place {
    uint16_t next_addr, next_port, pmin;
    uint16_t pair[3];  // current address of each old pair (mask 16 bytes on)
};
// The first old pair, at 108, goes to 184 for a redirect but to 296 for other kinds; the second
// goes to 352 or 240, the third to 296 or 352.
constexpr nat_place kRdr = {216, 148, 440, {184, 352, 296}};
constexpr nat_place kMap = {272, 150, 444, {296, 240, 352}};

void nat_names_out(const uint8_t* cur, size_t cursize, uint8_t* old, size_t d)
{
    // The usable name area is the smaller of the record's own name length and the bytes really
    // present after 488, so a length field that is too large cannot lead the reads past the
    // buffer.
    uint32_t namelen = r32(cur, CN_NAMELEN);
    size_t avail = cursize > CN_NAMES ? cursize - CN_NAMES : 0;
    if (namelen < avail) avail = namelen;
    const size_t slots[3] = {CN_IFNAMES, CN_IFNAMES + 4, CN_PLABEL};
    for (int i = 0; i < 3; i++) {
        const int32_t off = static_cast<int32_t>(r32(cur, slots[i]));
        // A slot without a name holds 0xffffffff, which reads as -1 here. The sign is tested
        // first, since the cast to size_t would turn it into a huge offset.
        if (off < 0 || static_cast<size_t>(off) >= avail) continue;
        size_t n = bounded_len(cur + CN_NAMES + off, avail - static_cast<size_t>(off));
        // An old name slot is 16 bytes. Stopping at 15 leaves the last byte at the zero set by the
        // caller, so the name always ends in a NUL; longer names are cut.
        if (n > 15) n = 15;
        libkern::memcpy(old + 232 + d + 16 * static_cast<size_t>(i), cur + CN_NAMES + off, n);
    }
}

}  // namespace

}  // namespace ipf_compat

using namespace ipf_compat;

void ipnat_old_to_current(const uint8_t* old, bool v4114, uint8_t* cur, size_t cursize, uint32_t size)
{
    // In layout 4.1.14 the fields handled here sit 20 bytes later than in 4.1.0, so d is added to
    // each old offset.
    const int d = v4114 ? 20 : 0;
    // The fixed part is cleared whatever cursize says, so cur must have room for at least 496
    // bytes. Out-only fields and unused words stay zero because of this.
    libkern::memset(cur, 0, IPF_CUR_NATRULE_SZ);
    const uint32_t kind = r32(old, 100 + d);
    const nat_place& P = kind == kNatRedirect ? kRdr : kMap;
    cp(cur, P.next_addr, old, 44 + d, 16);
    move_in(kNatFixed, sizeof kNatFixed / sizeof kNatFixed[0], old, cur, 44, d);
    // One old word fills two current ones, 128 and 132; the way back reads just the first. The
    // byte at 82 and the word at 104 are doubled in the same manner.
    cp(cur, 128, old, 72 + d, 4);
    cp(cur, 132, old, 72 + d, 4);
    cp(cur, P.next_port, old, 80 + d, 2);
    cur[152] = cur[153] = old[82 + d];
    cp(cur, 176, old, 104 + d, 4);
    cp(cur, 180, old, 104 + d, 4);
    // Each pair is 32 bytes, a 16-byte address followed by its mask, and is copied as one block.
    for (int i = 0; i < 3; i++) cp(cur, P.pair[i], old, 108 + d + 32 * static_cast<size_t>(i), 32);
    cp(cur, P.pmin, old, 224 + d, 4);

    const size_t slots[3] = {CN_IFNAMES, CN_IFNAMES + 4, CN_PLABEL};
    // All slots start as "no name". Zero would not do, since it is a valid offset naming the first
    // string.
    for (size_t s : slots) w32(cur, s, 0xffffffffu);
    uint32_t namelen = 0;
    if (size == 0) {
        w32(cur, CN_SIZE, IPF_OLD_NATRULE_NOSIZE);
    } else {
        const size_t room = size < cursize ? size : cursize;
        for (int i = 0; i < 3; i++) {
            const uint8_t* name = old + 232 + d + 16 * static_cast<size_t>(i);
            const size_t n = bounded_len(name, 16);
            // Empty names, and names that would not fit with their NUL, keep the no-name mark; a
            // shorter one after them may still fit. For "em0" then "em1", the first takes offset 0
            // and the second offset 4, leaving namelen at 8.
            if (n == 0 || CN_NAMES + namelen + n + 1 > room) continue;
            libkern::memcpy(cur + CN_NAMES + namelen, name, n);
            cur[CN_NAMES + namelen + n] = 0;
            w32(cur, slots[i], namelen);
            namelen += static_cast<uint32_t>(n + 1);
        }
        w32(cur, CN_SIZE, size);
    }
    w32(cur, CN_NAMELEN, namelen);
}

void ipnat_4_1_0_to_current(const uint8_t* old, uint8_t* cur, size_t cursize, uint32_t size)
{
    ipnat_old_to_current(old, false, cur, cursize, size);
}

void ipnat_current_to_old(const uint8_t* cur, size_t cursize, bool v4114, uint8_t* old)
{
    const int d = v4114 ? 20 : 0;
    const size_t oldsz = v4114 ? IPF_OLD_NATRULE14_SZ : IPF_OLD_NATRULE_SZ;
    libkern::memset(old, 0, oldsz);
    uint32_t insize = r32(cur, CN_SIZE);
    // The size field comes from the record itself, so it is capped by the real buffer before it
    // bounds the name reads.
    if (insize > cursize) insize = static_cast<uint32_t>(cursize);
    // The eleven words fill the 44 bytes before the next address. In layout 4.1.14 they start at
    // 20, and the first 20 bytes stay zero.
    for (int i = 0; i < 11; i++) cp(old, static_cast<size_t>(d) + 4 * static_cast<size_t>(i), cur, kNatKernelWords[i], 4);
    const nat_place& P = r32(cur, CN_KIND) == kNatRedirect ? kRdr : kMap;
    cp(old, 44 + d, cur, P.next_addr, 16);
    move_out(kNatFixed, sizeof kNatFixed / sizeof kNatFixed[0], cur, old, 44, d);
    cp(old, 72 + d, cur, 128, 4);
    cp(old, 80 + d, cur, P.next_port, 2);
    old[82 + d] = cur[152];
    cp(old, 104 + d, cur, 176, 4);
    for (int i = 0; i < 3; i++) cp(old, 108 + d + 32 * static_cast<size_t>(i), cur, P.pair[i], 32);
    cp(old, 224 + d, cur, P.pmin, 4);
    nat_names_out(cur, insize, old, static_cast<size_t>(d));
}

namespace ipf_compat {

// ---- C. NAT statistics

void natstat_out(const uint8_t* cur, int oldsz, uint8_t* old)
{
    // Two counter blocks of 43 words lie back to back: 1148 + 4 * 43 = 1320. Word numbers given to
    // side() must stay below 43, or a read from the first block would fall into the second.
    constexpr size_t S0 = 1148, S1 = 1320;
    auto side = [&](size_t base, int word) { return r32(cur, base + 4 * static_cast<size_t>(word)); };
    // Old counters that cover both blocks are their sum, which wraps modulo 2^32.
    auto both = [&](int word) { return side(S0, word) + side(S1, word); };
    w32(old, 0, side(S0, 35));
    w32(old, 4, side(S1, 35));
    w32(old, 8, both(28));
    w32(old, 12, both(2));
    cp(old, 16, cur, 28, 4);
    w32(old, 20, both(28));
    cp(old, 24, cur, 68, 4);
    cp(old, 28, cur, 72, 4);
    w32(old, 32, both(33));
    w32(old, 36, both(4));
    cp(old, 40, cur, 20, 4);
    w32(old, 44, side(S0, 1));
    w32(old, 48, side(S1, 1));
    cp(old, 56, cur, 4, 4);
    cp(old, 64, cur, 120, 4);
    cp(old, 68, cur, 80, 4);
    cp(old, 72, cur, 84, 4);
    cp(old, 76, cur, 104, 4);
    cp(old, 80, cur, 108, 4);
    cp(old, 84, cur, 116, 4);
    cp(old, 92, cur, 0, 4);
    cp(old, 96, cur, 8, 4);
    w32(old, 100, side(S0, 0));
    w32(old, 104, side(S1, 0));
    // Old sizes grew by adding words at the end, so each test opens one more group: up to 108
    // bytes, then 112, 116 and 132. Writing a group without its test would run past a shorter
    // record.
    if (oldsz >= 112) cp(old, 108, cur, 112, 4);
    if (oldsz >= 116) cp(old, 112, cur, 88, 4);
    if (oldsz >= 132) {
        w32(old, 116, side(S0, 41));
        w32(old, 120, side(S0, 42));
        w32(old, 124, side(S1, 41));
        w32(old, 128, side(S1, 42));
    }
}

// ---- D. NAT session

void natsession_out(const uint8_t* cur, int oldsz, uint8_t* old)
{
    // The kind decides which current address and port feeds each old slot below. Old 140, for
    // example, comes from 180 for a redirect and from 164 otherwise.
    const bool rdr = r32(cur, 436) == kNatRedirect;
    cp(old, 0, cur, 0, 24);
    // Only the 352-byte form receives these 20 bytes and the kind word at 336; for other sizes
    // both ranges are left as the caller set them.
    if (oldsz == 352) cp(old, 24, cur, 24, 20);
    cp(old, 44, cur, 44, 76);
    cp(old, 120, cur, 128, 20);
    cp(old, 140, cur, rdr ? 180 : 164, 16);
    cp(old, 156, cur, rdr ? 148 : 196, 16);
    cp(old, 172, cur, rdr ? 164 : 148, 16);
    cp(old, 192, cur, 216, 32);
    cp(old, 224, cur, rdr ? 308 : 248, 2);
    cp(old, 226, cur, rdr ? 252 : 304, 2);
    cp(old, 278, cur, 360, 2);
    old[280] = cur[364];
    cp(old, 284, cur, 372, 4);
    cp(old, 288, cur, 376, 4);
    cp(old, 292, cur, 380, 8);
    cp(old, 300, cur, 388, 32);
    cp(old, 332, cur, 420, 4);
    if (oldsz == 352) cp(old, 336, cur, 436, 4);
}

// ---- E. NAT save record

namespace {
// Where the parts sit in an old record of each variant: 0 = 1056 bytes,
// 1 = 1256 bytes with a 4.1.0 filter rule, 2 = 1256 with a 4.1.16 one.
struct natsave_layout {
    // The offsets must add up with the part sizes. Variant 0 has a 300-byte NAT rule at 344, a
    // filter rule at 648 and the tail at 648 + 400 = 1048.
    size_t session_len, rule_off, frule_off, tail_off;
    // When false, the NAT rule is already in the current 496-byte form and is copied unchanged:
    // 352 + 496 = 848, where the filter rule begins.
    bool rule_old;  // NAT rule in layout 4.1.0
    int frule_layout;
};
constexpr natsave_layout kNatSave[3] = {
    {336, 344, 648, 1048, true, IPF_RULE_4_1_0},
    {344, 352, 848, 1248, false, IPF_RULE_4_1_0},
    {344, 352, 848, 1248, false, IPF_RULE_4_1_16},
};
// These follow from the part sizes: 8 + 440 = 448, then 496 more for the NAT rule gives 944, and
// 408 for the filter rule gives 1352.
constexpr size_t CS_RULE = 448, CS_FRULE = 944, CS_TOTAL = 1352, CS_PROXY = 1356;
}  // namespace

void natsave_in(const uint8_t* old, int variant, uint8_t* cur)
{
    const natsave_layout& L = kNatSave[variant];
    // The word at 4 is not filled afterwards and stays zero. natsave_out reads such a rule size as
    // the fixed 496 bytes, which matches the offsets used here.
    libkern::memset(cur, 0, CS_PROXY + 4);
    cp(cur, 0, old, 0, 4);
    cp(cur, 8, old, 8, L.session_len);
    if (L.rule_old)
        ipnat_old_to_current(old + L.rule_off, false, cur + CS_RULE, IPF_CUR_NATRULE_SZ, 0);
    else
        cp(cur, CS_RULE, old, L.rule_off, IPF_CUR_NATRULE_SZ);
    (void)frentry_old_to_current(old + L.frule_off, L.frule_layout, cur + CS_FRULE, IPF_CUR_RULE_SZ, 0);
    cp(cur, CS_TOTAL, old, L.tail_off, 4);
    cp(cur, CS_PROXY, old, L.tail_off + 4, 4);
}

void natsave_out(const uint8_t* cur, int variant, uint8_t* old)
{
    const natsave_layout& L = kNatSave[variant];
    // The NAT rule may be longer than its fixed part: the filter rule and
    // the tail follow it (the record's rule size at 4).
    uint32_t rulesz = r32(cur, 4);
    // Sizes below the fixed part or above 65536 fall back to 496. A size of 528 puts the filter
    // rule at 976 and the tail at 1384. The caller's buffer must reach 8 bytes past the tail, as
    // no length is passed in.
    if (rulesz < IPF_CUR_NATRULE_SZ || rulesz > 0x10000) rulesz = IPF_CUR_NATRULE_SZ;
    const size_t frule = CS_RULE + rulesz, tail = frule + IPF_CUR_RULE_SZ;
    cp(old, 0, cur, 0, 4);
    cp(old, 8, cur, 8, L.session_len);
    if (L.rule_old)
        ipnat_current_to_old(cur + CS_RULE, rulesz, false, old + L.rule_off);
    else
        cp(old, L.rule_off, cur, CS_RULE, IPF_CUR_NATRULE_SZ);
    frentry_current_to_old(cur + frule, IPF_CUR_RULE_SZ, L.frule_layout, old + L.frule_off);
    cp(old, L.tail_off, cur, tail, 4);
    cp(old, L.tail_off + 4, cur, tail + 4, 4);
}

// ---- F. state entry, H. state save

}  // namespace ipf_compat

void ipstate_current_to_old(const uint8_t* cur, bool v4116, uint8_t* old)
{
    const size_t d = v4116 ? 0 : 8;  // the 520-byte layout has 8 more bytes from 60 on
    libkern::memset(old, 0, v4116 ? IPF_OLD_STATE16_SZ : IPF_OLD_STATE_SZ);
    // Current bytes 48 to 55 are not carried over and read as zero in the old entry.
    cp(old, 0, cur, 0, 48);
    cp(old, 56, cur, 56, 4);
    cp(old, 60 + d, cur, 60, 16);
    cp(old, 80 + d, cur, 80, 194);
    cp(old, 276 + d, cur, 280, 32);
    cp(old, 308 + d, cur, 312, 2);
    cp(old, 310 + d, cur, 316, 2);
    cp(old, 312 + d, cur, 320, 84);
    // Here the two layouts drift apart: the previous block ended at current 404, and bytes 404 to
    // 511 have no place in the old entry.
    cp(old, 396 + d, cur, 512, 16);
    cp(old, 412 + d, cur, 528, 32);
    cp(old, 444 + d, cur, 560, 64);
}

void ipstate_current_to_4_1_0(const uint8_t* cur, uint8_t* old) { ipstate_current_to_old(cur, false, old); }

namespace ipf_compat {

void statesave_out(const uint8_t* cur, bool v4116, uint8_t* old)
{
    cp(old, 0, cur, 0, 4);
    // The state part takes the 520-byte layout for both variants, since the filter rule sits at 8
    // + 520 = 528 in either and ends at 928. Just the rule's layout follows v4116.
    ipstate_current_to_old(cur + 8, false, old + 8);
    frentry_current_to_old(cur + 632, IPF_CUR_RULE_SZ, v4116 ? IPF_RULE_4_1_16 : IPF_RULE_4_1_0, old + 528);
}

// ---- G. state statistics

void statestat_out(const uint8_t* cur, int oldsz, uint8_t* old)
{
    // Current offset for each old 32-bit word, in order. 0xffff marks a word with no source, old
    // offset 60, which is left as it was; the 0 entry is a real offset and feeds old offset 40.
    static constexpr uint16_t from[23] = {1100, 1052, 1184, 1188, 1236, 1280, 1216, 1200, 1072, 1076, 0, 1168,
                                          1164, 1156, 2336, 0xffff, 2332, 1044, 2244, 2240, 2296, 1160, 2344};
    for (size_t i = 0; i < 23; i++)
        if (from[i] != 0xffff) cp(old, 4 * i, cur, from[i], 4);
    // The 23 words end at 92, so the 96-byte form has room for exactly one more.
    if (oldsz >= 96) cp(old, 92, cur, 2328, 4);
}

// ---- I. packet description (layout 4.1.24), J. authorization entry

namespace {
// The old bytes 4 to 55 are missing from the table because they hold the 52-byte packet summary,
// which needs its own conversion beside each use of this table.
constexpr move kPktinfo[] = {
    {0, 4, 4, 4, 0},      {60, 80, 4, 4, 0},    {64, 12, 4, 4, 0},    {68, 140, 4, 4, 0},   {72, 100, 2, 2, 0},
    {74, 76, 1, 1, 0},    {75, 132, 1, 1, 0},   {76, 96, 4, 4, 0},    {80, 102, 16, 16, 0}, {96, 8, 4, 4, 0},
    {100, 120, 4, 4, 0},  {104, 88, 4, 4, 0},   {108, 92, 4, 4, 0},   {112, 144, 4, 4, 0},  {116, 148, 2, 2, 0},
    {118, 154, 2, 2, 0},  {120, 156, 4, 4, 0},  {124, 160, 4, 4, 0},  {128, 164, 4, 4, 0},  {140, 176, 4, 4, 0},
    {148, 188, 4, 4, 0},  {152, 192, 4, 4, 0},  {156, 196, 4, 4, 0},
};

// The inline description of the 172-byte entry; the 176- and 180-byte
// forms carry one more (unread) word at 156, so their later fields sit 4
// bytes on.
constexpr move kAuthInline[] = {
    {16, 20, 4, 4, 0},    {76, 96, 4, 4, 0},    {80, 28, 4, 4, 0},    {84, 156, 4, 4, 0},   {88, 116, 2, 2, 0},
    {90, 92, 1, 1, 0},    {91, 148, 1, 1, 0},   {92, 112, 4, 4, 0},   {96, 118, 16, 16, 0}, {112, 24, 4, 4, 0},
    {116, 136, 4, 4, 0},  {120, 104, 4, 4, 0},  {124, 108, 4, 4, 0},  {128, 160, 4, 4, 0},  {132, 164, 2, 2, 0},
    {134, 170, 2, 2, 0},  {136, 172, 4, 4, 0},  {140, 176, 4, 4, 0},  {152, 192, 4, 4, 0},  {156, 204, 4, 4, 0},
    {160, 208, 4, 4, 0},  {164, 212, 4, 4, 0},  {168, 220, 4, 4, 0},
};
}  // namespace

}  // namespace ipf_compat

void fr_info_4_1_24_to_current(const uint8_t* old, uint8_t* cur)
{
    move_in(kPktinfo, sizeof kPktinfo / sizeof kPktinfo[0], old, cur);
    ipf_v4iptov5(old + 4, cur + 16);
}

void fr_info_current_to_4_1_24(const uint8_t* cur, uint8_t* old)
{
    move_out(kPktinfo, sizeof kPktinfo / sizeof kPktinfo[0], cur, old);
    ipf_v5iptov4(cur + 16, old + 4);
}

namespace ipf_compat {

// Variants: 172, 176 and 181 (180 bytes from 4.1.32, inline) use the
// inline description; 180 and 184 the 4.1.24 one.
void auth_in(const uint8_t* old, int variant, uint8_t* cur)
{
    cp(cur, 0, old, 0, 16);
    if (variant == 180 || variant == 184) {
        fr_info_4_1_24_to_current(old + 16, cur + 16);
        // The old description ends at 16 + 160 = 176 and the current one at 16 + 204 = 220, so the
        // trailing words start there.
        cp(cur, 220, old, 176, 4);
        if (variant == 184) cp(cur, 224, old, 180, 4);
        return;
    }
    // Variant 181 is a selector, not a size: its record has 180 bytes, but 180 already stands for
    // the other layout. With the shift, the last table field moves from 168 to 172.
    const int shift = variant == 172 ? 0 : 4;
    move_in(kAuthInline, sizeof kAuthInline / sizeof kAuthInline[0], old, cur, 156, shift);
    // The summary lies 4 bytes into the old inline description but 16 bytes into the current one,
    // hence 20 and 32.
    ipf_v4iptov5(old + 20, cur + 32);
    if (variant == 181) {
        cp(cur, 180, old, 144, 4);
        cp(cur, 224, old, 176, 4);
    }
}

void auth_out(const uint8_t* cur, int oldsz, uint8_t* old)
{
    cp(old, 0, cur, 0, 16);
    // The argument here is a plain record size, and 180 selects the 4.1.24 description.
    if (oldsz == 180 || oldsz == 184) {
        fr_info_current_to_4_1_24(cur + 16, old + 16);
        cp(old, 176, cur, 220, 4);
        if (oldsz == 184) cp(old, 180, cur, 224, 4);
        return;
    }
    move_out(kAuthInline, sizeof kAuthInline / sizeof kAuthInline[0], cur, old, 156, oldsz == 172 ? 0 : 4);
    ipf_v5iptov4(cur + 32, old + 20);
}

}  // namespace ipf_compat
