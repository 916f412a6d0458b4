// FAT names and times: short names in code page 850 and long-name slots
// on disk, ISO 8859-1 names on the system side; DOS dates and times in the
// volume's local time on disk, UTC on the system side.

#include "lib/libkern/libkern.h"
#include "sys/errno.h"

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "sys/buf.h"
#include "sys/clock.h"
#include "sys/dirent.h"
#include "sys/namei.h"
#include "vfs/vfs_internal.h"

// Code page 850 to ISO 8859-1; no equivalent (and control characters): '?'.
const uint8_t dos2unix[256] = {
    0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,  // 0x00
    0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,  // 0x10
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,  // 0x20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,  // 0x30
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,  // 0x40
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f,  // 0x50
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,  // 0x60
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,  // 0x70
    0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7, 0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,  // 0x80
    0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9, 0xff, 0xd6, 0xdc, 0xf8, 0xa3, 0xd8, 0xd7, 0x3f,  // 0x90
    0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba, 0xbf, 0xae, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,  // 0xa0
    0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xc1, 0xc2, 0xc0, 0xa9, 0x3f, 0x3f, 0x3f, 0x3f, 0xa2, 0xa5, 0x3f,  // 0xb0
    0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xe3, 0xc3, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xa4,  // 0xc0
    0xf0, 0xd0, 0xca, 0xcb, 0xc8, 0x3f, 0xcd, 0xce, 0xcf, 0x3f, 0x3f, 0x3f, 0x3f, 0xa6, 0xcc, 0x3f,  // 0xd0
    0xd3, 0xdf, 0xd4, 0xd2, 0xf5, 0xd5, 0xb5, 0xfe, 0xde, 0xda, 0xdb, 0xd9, 0xfd, 0xdd, 0xaf, 0x3f,  // 0xe0
    0xad, 0xb1, 0x3f, 0xbe, 0xb6, 0xa7, 0xf7, 0xb8, 0xb0, 0xa8, 0xb7, 0xb9, 0xb3, 0xb2, 0x3f, 0x3f,  // 0xf0
};

// ISO 8859-1 upper case to lower case.
const uint8_t u2l[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,  // 0x00
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,  // 0x10
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,  // 0x20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,  // 0x30
    0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,  // 0x40
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f,  // 0x50
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,  // 0x60
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,  // 0x70
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,  // 0x80
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,  // 0x90
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,  // 0xa0
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,  // 0xb0
    0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,  // 0xc0
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xd7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xdf,  // 0xd0
    0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,  // 0xe0
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,  // 0xf0
};

// ISO 8859-1 to upper-case code page 850; 0: not allowed in a short name.
const uint8_t unix2dos[256] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x00
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x10
    0x00, 0x21, 0x00, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x00, 0x2b, 0x00, 0x2d, 0x00, 0x00,  // 0x20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x30
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,  // 0x40
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x00, 0x00, 0x00, 0x5e, 0x5f,  // 0x50
    0x60, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,  // 0x60
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x7b, 0x00, 0x7d, 0x7e, 0x00,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0x00, 0xad, 0xbd, 0x9c, 0xcf, 0xbe, 0xdd, 0xf5, 0xf9, 0xb8, 0xa6, 0xae, 0xaa, 0xf0, 0xa9, 0xee,  // 0xa0
    0xf8, 0xf1, 0xfd, 0xfc, 0xef, 0xe6, 0xf4, 0xfa, 0xf7, 0xfb, 0xa7, 0xaf, 0xac, 0xab, 0xf3, 0xa8,  // 0xb0
    0xb7, 0xb5, 0xb6, 0xc7, 0x8e, 0x8f, 0x92, 0x80, 0xd4, 0x90, 0xd2, 0xd3, 0xde, 0xd6, 0xd7, 0xd8,  // 0xc0
    0xd1, 0xa5, 0xe3, 0xe0, 0xe2, 0xe5, 0x99, 0x9e, 0x9d, 0xeb, 0xe9, 0xea, 0x9a, 0xed, 0xe8, 0xe1,  // 0xd0
    0xb7, 0xb5, 0xb6, 0xc7, 0x8e, 0x8f, 0x92, 0x80, 0xd4, 0x90, 0xd2, 0xd3, 0xde, 0xd6, 0xd7, 0xd8,  // 0xe0
    0xd1, 0xa5, 0xe3, 0xe0, 0xe2, 0xe5, 0x99, 0xf6, 0x9d, 0xeb, 0xe9, 0xea, 0x9a, 0xed, 0xe8, 0x98,  // 0xf0
};

namespace {

constexpr int64_t kLast1979 = 315532799;  // 1979-12-31 23:59:59
constexpr int64_t kLastYear = 2107;        // 127 in the year field

// The date is required, while time and hundredths may be null for fields that hold a date only.
// dos2unixtime turns a zero date back into time 0.
inline void zero_dostime(uint16_t* ddp, uint16_t* dtp, uint8_t* dhp) {
    *ddp = 0;
    if (dtp != nullptr) *dtp = 0;
    if (dhp != nullptr) *dhp = 0;
}

// The byte positions of a slot's 13 characters.
constexpr uint8_t kSlotChar[WIN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

inline const uint8_t* slot_bytes(const struct winentry* wep) { return reinterpret_cast<const uint8_t*>(wep); }

// Trailing blanks and dots are not stored in a long name. unix2winfn and winSlotCnt both trim
// here, so the slot count agrees with the slots filled.
inline int trimmed_length(const uint8_t* un, int unlen) {
    while (unlen > 0 && (un[unlen - 1] == ' ' || un[unlen - 1] == '.')) unlen--;
    return unlen;
}


// The result class of a short name being built: 1 the name itself, 2 some
// characters changed, 3 characters lost.
struct ShortNameConv {
    // The class only rises from 1 to 3. A lost character forces a generation tail, so a later mere
    // change must not lower it again.
    int conv = 1;
    void changed() {
        if (conv != 3) conv = 2;
    }
    void lost() { conv = 3; }
};

// Puts un[from, to) through unix2dos into dst (at most max bytes); blanks
// are kept as they are when keep_blanks is set.
void put_short_part(const uint8_t* un, int from, int to, uint8_t* dst, int max, bool keep_blanks,
                    ShortNameConv& conv, int* stored) {
    // dst must already be blank padded, as only the stored characters are written. n counts those
    // and not the input, so dropped characters leave no gaps.
    int n = 0;
    for (int i = from; i < to; i++) {
        // The table maps a blank to 0, so without keep_blanks a blank is dropped and counts as
        // lost.
        const uint8_t c = (keep_blanks && un[i] == ' ') ? ' ' : unix2dos[un[i]];
        if (c == 0) {
            conv.lost();
            continue;
        }
        if (n == max) {
            conv.lost();
            continue;
        }
        // Upper-casing counts as a change, as does a different code in code page 850: "readme"
        // gives class 2, "README" class 1.
        if (c != un[i]) conv.changed();
        dst[n++] = c;
    }
    *stored = n;
}

// Where the extension starts (after the last dot followed by a character
// other than blank and dot, never the leading one), or -1.
int short_name_extension(const uint8_t* un, int unlen) {
    // candidate marks the first dot of a run and becomes ext once a real character follows. In
    // "archive.tar.gz" ext moves from 8 to 12. In "a..b" it is 2, so the second dot falls into the
    // extension and is lost there. Starting at 1 leaves ".profile" without an extension.
    int ext = -1;
    int candidate = -1;
    for (int i = 1; i < unlen; i++) {
        if (un[i] == '.') {
            if (candidate < 0) candidate = i + 1;
        } else if (un[i] != ' ' && candidate >= 0) {
            ext = candidate;
            candidate = -1;
        }
    }
    return ext;
}

// The end of the extension starting at ext: up to and including the first
// dot after its last character other than blank and dot.
int short_name_extension_end(const uint8_t* un, int unlen, int ext) {
    // A trailing dot or blank kept in the range has no short form, so put_short_part marks the
    // name as lossy: "a.b." becomes "A~1.B". ext must come from short_name_extension, which
    // ensures a real character after it.
    int last = ext;
    for (int i = ext; i < unlen; i++)
        if (un[i] != ' ' && un[i] != '.') last = i;
    for (int i = last + 1; i < unlen; i++)
        if (un[i] == '.') return i + 1;
    return unlen;
}

// Writes "~gen" into the base of dn; false when gen has more than six
// digits.
bool put_generation(uint8_t dn[12], unsigned gen) {
    // The digits are built from the right, so the last d bytes of the array hold the number. Six
    // digits and the "~" take seven of the eight base bytes.
    uint8_t digits[6];
    int d = 0;
    for (unsigned g = gen; g != 0; g /= 10) {
        if (d == 6) return false;
        digits[5 - d++] = static_cast<uint8_t>('0' + g % 10);
    }
    int i = 8;
    while (i > 0 && dn[i - 1] == ' ') i--;
    // The tail follows the base if it fits and otherwise overwrites the base's end. "AB" with
    // generation 3 gives "AB~3"; "PROFILE" with 12 has no room for three more bytes, so at is 5
    // and the result is "PROFI~12".
    const int at = d >= 8 - i ? 7 - d : i;
    dn[at] = '~';
    memcpy(dn + at + 1, digits + 6 - d, static_cast<size_t>(d));
    return true;
}

bool only_blanks_and_dots(const uint8_t* un, int unlen) {
    for (int i = 0; i < unlen; i++)
        if (un[i] != ' ' && un[i] != '.') return false;
    return true;
}

// Calls visit on each entry of directory dep, cluster by cluster, until it
// returns false or the chain ends; a mapping or read error is returned.
template <typename Visit>
int scan_dir(struct denode* dep, Visit visit) {
    // The entry handed to visit points into the buffer, which is released after each cluster, so
    // visit must copy what it wants to keep.
    struct msdosfs_volume* vol = dep->volume;
    for (uint32_t cn = 0;; cn++) {
        int64_t bn = 0;
        int size = 0;
        int error = pcbmap(dep, cn, &bn, nullptr, &size);
        // Being past the end of the chain is the normal way out of the loop, not a failure.
        if (error == E2BIG) return 0;
        if (error != 0) return error;
        struct buf* bp = nullptr;
        // sector_shift - 9 turns volume sectors into the 512-byte blocks bread takes.
        error = bread(vol->devvp, bn << (vol->sector_shift - 9), size, NOCRED, 0, &bp);
        if (error != 0) return error;
        const auto* dp = static_cast<const struct direntry*>(bp->b_data);
        bool more = true;
        for (int i = 0; more && i < size / static_cast<int>(sizeof(*dp)); i++) more = visit(&dp[i]);
        brelse(bp, 0);
        if (!more) return 0;
    }
}

}  // namespace

extern "C" {

void unix2dostime(const struct timespec* tsp, int gmtoff, uint16_t* ddp, uint16_t* dtp, uint8_t* dhp) {
    // All 64 bits: the low 32 alone would wrap times after 2106 to dates
    // after 1980 that the volume would then show.
    int64_t t = static_cast<int64_t>(tsp->tv_sec) + gmtoff;
    // The test is on local time, so a moment early in 1980 UTC still gives zeros for a volume far
    // enough west.
    if (t <= kLast1979) return zero_dostime(ddp, dtp, dhp);
    t &= ~static_cast<int64_t>(1);
    struct clock_ymdhms dt;
    // The year field has 7 bits counted from 1980, so a year after 2107 would spill out of the
    // date word.
    if (clock_secs_to_ymdhms(static_cast<time_t>(t), &dt) != 0 || dt.dt_year > kLastYear)
        return zero_dostime(ddp, dtp, dhp);
    *ddp = static_cast<uint16_t>(((dt.dt_year - 1980) << DD_YEAR_SHIFT) | (dt.dt_mon << DD_MONTH_SHIFT) | dt.dt_day);
    // Seconds are stored in steps of two. 13:45:31 becomes 13 << 11 | 45 << 5 | 15, which is
    // 28079.
    if (dtp != nullptr)
        *dtp = static_cast<uint16_t>((((t / 3600) % 24) << DT_HOURS_SHIFT) | (((t / 60) % 60) << DT_MINUTES_SHIFT) |
                                     ((t / 2) % 30));
    // The odd second the time field cannot hold goes into the hundredths.
    if (dhp != nullptr) *dhp = static_cast<uint8_t>(100 * (tsp->tv_sec & 1) + tsp->tv_nsec / 10000000);
}

void dos2unixtime(unsigned dd, unsigned dt, unsigned dh, int gmtoff, struct timespec* tsp) {
    // A zero date has month 0 and day 0, which is no calendar date; it stands for an unset time,
    // as zero_dostime writes it.
    if (dd == 0) {
        tsp->tv_sec = 0;
        tsp->tv_nsec = 0;
        return;
    }
    struct clock_ymdhms ymd = {};
    // The date 33 (DD_1980_01_01) splits into year 0, month 1 and day 1, that is 1980-01-01.
    ymd.dt_year = (dd >> DD_YEAR_SHIFT) + 1980;
    ymd.dt_mon = static_cast<uint8_t>((dd & DD_MONTH_MASK) >> DD_MONTH_SHIFT);
    ymd.dt_day = static_cast<uint8_t>(dd & DD_DAY_MASK);
    ymd.dt_hour = static_cast<uint8_t>(dt >> DT_HOURS_SHIFT);
    ymd.dt_min = static_cast<uint8_t>((dt & DT_MINUTES_MASK) >> DT_MINUTES_SHIFT);
    ymd.dt_sec = static_cast<uint8_t>((dt & DT_2SECONDS_MASK) * 2);
    // Hundredths of 100 and more carry the odd second unix2dostime put
    // there; dropping it would make every odd-second time go back by one.
    tsp->tv_sec = clock_ymdhms_to_secs(&ymd) - gmtoff + dh / 100;
    tsp->tv_nsec = static_cast<long>((dh % 100) * 10000000);
}

// The buffer un needs 13 bytes: eight, a dot, three and the 0. "README  TXT" with lower set gives
// "readme.txt" and returns 10.
int dos2unixfn(const uint8_t dn[11], uint8_t* un, int lower) {
    auto show = [lower](uint8_t c) {
        c = dos2unix[c];
        return lower ? u2l[c] : c;
    };
    int n = 0;
    // The scan stops at index 0, so the first byte is shown even if the whole base is blank.
    // Blanks inside the base are kept.
    int j = 7;
    while (j > 0 && dn[j] == ' ') j--;
    // A name that starts with 0xE5 is stored with 0x05, since 0xE5 there would mark the slot free.
    // This undoes what unix2dosfn did.
    for (int i = 0; i <= j; i++) un[n++] = show(i == 0 && dn[0] == SLOT_E5 ? SLOT_DELETED : dn[i]);
    if (dn[8] != ' ') {
        un[n++] = '.';
        for (int i = 8; i < 11 && dn[i] != ' '; i++) un[n++] = show(dn[i]);
    }
    un[n] = 0;
    return n;
}

// Builds the name anew for each gen, extension first and then base, so uniqdosname can call it in
// a loop with rising numbers. "archive.tar.gz" loses its inner dot and two letters, so generation
// 1 gives "ARCHIV~1.GZ" and 3.
int unix2dosfn(const uint8_t* un, uint8_t dn[12], int unlen, unsigned gen) {
    memset(dn, ' ', 11);
    dn[11] = 0;
    // These two must be handled before the test for blanks and dots below, which would refuse
    // them.
    if ((unlen == 1 && un[0] == '.') || (unlen == 2 && un[0] == '.' && un[1] == '.')) {
        memset(dn, '.', static_cast<size_t>(unlen));
        return gen <= 1 ? 1 : 0;
    }
    if (unlen <= 0 || only_blanks_and_dots(un, unlen)) return 0;

    ShortNameConv conv;
    int stored = 0;
    const int ext = short_name_extension(un, unlen);
    int base_end = unlen;
    if (ext >= 0) {
        put_short_part(un, ext, short_name_extension_end(un, unlen, ext), dn + 8, 3, false, conv, &stored);
        base_end = ext - 1;
    } else {
        base_end = trimmed_length(un, unlen);
    }
    // Blanks survive only in a base of at most eight characters: "my file" becomes "MY FILE" with
    // class 2. In a longer base they are dropped and the name gets a tail. stored now counts the
    // base alone, replacing the extension's count.
    put_short_part(un, 0, base_end, dn, 8, base_end <= 8, conv, &stored);
    // Without a storable character the base would stay blank: ":::" becomes "_" and then "_~1".
    if (stored == 0)
        dn[0] = '_';
    else if (dn[0] == SLOT_DELETED)
        dn[0] = SLOT_E5;
    // A name that lost nothing has just one short form, so any generation above 1 fails, which
    // ends the search in uniqdosname.
    if (conv.conv != 3) return gen <= 1 ? conv.conv : 0;
    return put_generation(dn, gen) ? 3 : 0;
}

// Returns the characters still left, so a positive result means slot cnt + 1 is needed. For 15
// characters slot 1 returns 2; slot 2 takes two characters and a 0, gets WIN_LAST and returns 0.
int unix2winfn(const uint8_t* un, int unlen, struct winentry* wep, int cnt, int chksum) {
    unlen = trimmed_length(un, unlen);
    uint8_t* p = reinterpret_cast<uint8_t*>(wep);
    // Positions after the terminating 0 stay 0xFF, the padding of the long-name format.
    memset(p, 0xFF, sizeof(*wep));
    wep->LDIR_Ord = static_cast<uint8_t>(cnt);
    wep->LDIR_Attr = ATTR_WIN95;
    wep->LDIR_Type = 0;
    wep->LDIR_Chksum = static_cast<uint8_t>(chksum);
    putushort(wep->LDIR_FstClusLO, 0);
    const int from = (cnt - 1) * WIN_CHARS;
    int left = unlen - from;
    for (int k = 0; k < WIN_CHARS; k++) {
        if (left <= 0) {
            p[kSlotChar[k]] = 0;
            p[kSlotChar[k] + 1] = 0;
            wep->LDIR_Ord |= WIN_LAST;
            return 0;
        }
        p[kSlotChar[k]] = un[from + k];
        p[kSlotChar[k] + 1] = 0;
        left--;
    }
    // A name that exactly fills the slot, such as one of 13 or 26 characters, ends without a
    // terminating 0.
    if (left == 0) {
        wep->LDIR_Ord |= WIN_LAST;
        return 0;
    }
    return left;
}

// The slot marked WIN_LAST comes first on disk and sets the checksum that the others must repeat.
// A carried -1 never equals a checksum byte, so after a mismatch the rest of that run fails too.
int winChkName(const uint8_t* un, int unlen, const struct winentry* wep, int chksum) {
    if (wep->LDIR_Ord & WIN_LAST)
        chksum = wep->LDIR_Chksum;
    else if (chksum != wep->LDIR_Chksum)
        return -1;
    const int number = wep->LDIR_Ord & WIN_CNT;
    if (number == 0) return -1;  // would compare before the name
    const int from = (number - 1) * WIN_CHARS;
    // A name ending exactly where this slot starts goes on, and then matches only if the slot
    // opens with the terminating 0.
    if (unlen < from) return -1;
    // The slots end here but un goes on, as with 14 characters against a single slot.
    if ((wep->LDIR_Ord & WIN_LAST) && unlen - from > WIN_CHARS) return -1;
    const uint8_t* p = slot_bytes(wep);
    for (int k = 0; k < WIN_CHARS; k++) {
        const uint8_t c = p[kSlotChar[k]];
        const uint8_t hi = p[kSlotChar[k] + 1];
        // un is used up inside the slot, so the slot must end here as well; otherwise its name is
        // longer.
        if (from + k == unlen) return (c == 0 && hi == 0) ? chksum : -1;
        // A nonzero high byte is a character outside ISO 8859-1, which no byte of un can match.
        if (hi != 0 || u2l[c] != u2l[un[from + k]]) return -1;
    }
    return chksum;
}

// Slots arrive last part first, so each writes its characters at the place its number gives. The
// WIN_LAST slot sets d_namlen, and later slots must carry its checksum.
int win2unixfn(const struct winentry* wep, struct dirent* dp, int chksum) {
    const int number = wep->LDIR_Ord & WIN_CNT;
    // The number comes from disk and becomes an index into d_name, so it is limited before use.
    if (number < 1 || number > WIN_MAXSLOTS) return -1;
    if (wep->LDIR_Ord & WIN_LAST) {
        chksum = wep->LDIR_Chksum;
        // Counts all slots as full for now; the terminating 0 corrects it. A name of 15 characters
        // starts as 26 and, with the 0 at k = 2, becomes 26 - 11 = 15.
        dp->d_namlen = static_cast<uint16_t>(number * WIN_CHARS);
    } else if (chksum != wep->LDIR_Chksum) {
        return -1;
    }
    const uint8_t* p = slot_bytes(wep);
    const int from = (number - 1) * WIN_CHARS;
    for (int k = 0; k < WIN_CHARS; k++) {
        const uint8_t c = p[kSlotChar[k]];
        const uint8_t hi = p[kSlotChar[k] + 1];
        if (c == 0 && hi == 0) {
            dp->d_namlen = static_cast<uint16_t>(dp->d_namlen - (WIN_CHARS - k));
            return chksum;
        }
        // Slot 20 covers positions 247 to 259, but a name has at most 255 characters, so position
        // 255 may hold only the terminating 0.
        if (from + k >= WIN_MAXLEN) {
            dp->d_name[WIN_MAXLEN] = 0;
            return -1;
        }
        if (hi != 0) return -1;
        // A slash separates path components, so a name containing one could never be looked up.
        if (c == '/') {
            dp->d_name[from + k] = 0;
            return -1;
        }
        dp->d_name[from + k] = static_cast<char>(c);
    }
    return chksum;
}

// Rotates the 8-bit sum right by one and adds the next byte, modulo 256. After 'A' (0x41), the
// rotation gives 0xA0 and adding 'B' gives 0xE2. It takes the name as stored, blanks included and
// without a dot.
uint8_t winChksum(const uint8_t* name) {
    uint8_t s = 0;
    for (int i = 0; i < 11; i++) s = static_cast<uint8_t>(((s & 1) << 7 | s >> 1) + name[i]);
    return s;
}

// Rounds up: 13 characters need 1 slot, 14 need 2 and 255 need 20. A name with nothing left after
// trimming gives 0 too.
int winSlotCnt(const uint8_t* un, int unlen) {
    unlen = trimmed_length(un, unlen);
    return unlen > WIN_MAXLEN ? 0 : (unlen + WIN_CHARS - 1) / WIN_CHARS;
}

// Scans the directory once for each generation until a name is free. Generation 1 also covers
// names that need no tail; if such a name is taken, generation 2 fails in unix2dosfn and the
// result is EEXIST.
int uniqdosname(struct denode* dep, struct componentname* cnp, uint8_t* cp) {
    const auto* un = reinterpret_cast<const uint8_t*>(cnp->name);
    for (unsigned gen = 1;; gen++) {
        if (unix2dosfn(un, cp, static_cast<int>(cnp->namelen), gen) == 0) return gen == 1 ? EINVAL : EEXIST;
        bool taken = false;
        const int error = scan_dir(dep, [cp, &taken](const struct direntry* dp) {
            if (dp->DIR_Name[0] == SLOT_EMPTY) return false;
            // Labels and long-name slots are not files, so equal bytes there do not count. Deleted
            // entries need no test, since they start with 0xE5 and unix2dosfn never leaves that
            // byte first.
            if (!(dp->DIR_Attr & ATTR_VOLUME) && memcmp(dp->DIR_Name, cp, 11) == 0) {
                taken = true;
                return false;
            }
            return true;
        });
        if (error != 0) return error;
        if (!taken) return 0;
    }
}

bool findwin95(struct denode* dep) {
    // Stays true for a directory without entries in use. An ordinary entry turns it false, but the
    // scan goes on, as a later long-name slot settles it as true. If scan_dir fails, the answer
    // reached so far is returned.
    bool answer = true;
    (void)scan_dir(dep, [&answer](const struct direntry* dp) {
        if (dp->DIR_Name[0] == SLOT_EMPTY) return false;
        if (dp->DIR_Name[0] == SLOT_DELETED) return true;
        if (dp->DIR_Attr == ATTR_WIN95) {
            answer = true;
            return false;
        }
        answer = false;
        return true;
    });
    return answer;
}

}  // extern "C"
