// Dates and names as recorded on an ISO 9660 volume: the two date forms,
// the character decoding of plain and Joliet (UCS-2) names, the comparison
// used by lookup and the translation used by directory listing.
#include <stddef.h>
#include <stdint.h>

#include "fs/cd9660/iso.h"

// Read at every use: changing it affects later lookups and listings at once.
int cd9660_utf8_joliet = 1;

namespace {

// Offsets from Greenwich outside this range (15-minute units) are ignored.
constexpr int kTzMin = -48;
// East is positive: 4 units are one hour ahead of Greenwich.
constexpr int kTzMax = 52;

// Expects two ASCII digits: "07" gives 7.
constexpr int digit2(const uint8_t* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// One UTF-8 sequence of a looked-up Joliet name, or one byte as is.
uint16_t utf8_char(const uint8_t** fn, const uint8_t* end) {
    const uint8_t* p = *fn;
    int len = 1;
    switch (p[0] >> 4) {
        case 0xc:
        case 0xd: len = 2; break;
        case 0xe: len = 3; break;
        default: break;
    }
    // A truncated or malformed sequence falls through to the single-byte return, so the position
    // always advances. The length test comes before the later bytes are read.
    if (len > 1 && end - p >= len) {
        bool ok = (p[1] & 0xc0) == 0x80 && (len == 2 || (p[2] & 0xc0) == 0x80);
        if (ok) {
            *fn = p + len;
            // Bytes c3 a9 give (3 << 6) | 0x29, which is 0xe9.
            if (len == 2)
                return static_cast<uint16_t>(((p[0] & 0x1f) << 6) | (p[1] & 0x3f));
            return static_cast<uint16_t>(((p[0] & 0x0f) << 12) | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f));
        }
    }
    *fn = p + 1;
    return p[0];
}

constexpr bool is_upper(uint16_t c) { return c >= 'A' && c <= 'Z'; }
// ASCII letters only; any other character passes unchanged.
constexpr uint16_t to_lower(uint16_t c) { return is_upper(c) ? static_cast<uint16_t>(c + ('a' - 'A')) : c; }
constexpr uint16_t to_upper(uint16_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint16_t>(c - ('a' - 'A')) : c;
}

// The version numbers after ';': the looked-up one must be all digits.
int version_diff(const uint8_t* fn, const uint8_t* fnend, const uint8_t* isofn, const uint8_t* isoend,
                 int joliet_level) {
    // Versions compare as numbers, so 1 matches 001, and an empty looked-up version counts as 0.
    int i = 0;
    for (; fn < fnend; fn++) {
        if (*fn < '0' || *fn > '9')
            return -1;
        i = i * 10 + (*fn - '0');
    }
    int j = 0;
    while (isofn < isoend) {
        uint16_t c;
        isofn += isochar(isofn, isoend, joliet_level, &c);
        j = j * 10 + (c - '0');
    }
    return i - j;
}

// The looked-up name is exhausted: equal when the on-disc one is too, or
// continues with ';' or with ".;" (an empty extension).
int name_end(const uint8_t* isofn, const uint8_t* isoend, int joliet_level) {
    if (isofn == isoend)
        return 0;
    uint16_t c;
    isofn += isochar(isofn, isoend, joliet_level, &c);
    if (c == ';')
        return 0;
    // This lets "README" match a recorded "README.;1".
    if (c == '.' && isofn < isoend) {
        isochar(isofn, isoend, joliet_level, &c);
        if (c == ';')
            return 0;
    }
    return -1;
}

// Writes c as UTF-8 when it fits within the name maximum.
bool put_utf8(uint16_t c, uint8_t* out, uint16_t* len) {
    uint8_t b[3];
    int n;
    if (c < 0x80) {
        b[0] = static_cast<uint8_t>(c);
        n = 1;
    } else if (c < 0x800) {
        b[0] = static_cast<uint8_t>(0xc0 | (c >> 6));
        b[1] = static_cast<uint8_t>(0x80 | (c & 0x3f));
        n = 2;
    } else {
        // For example, 0x20ac becomes e2 82 ac.
        b[0] = static_cast<uint8_t>(0xe0 | (c >> 12));
        b[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3f));
        b[2] = static_cast<uint8_t>(0x80 | (c & 0x3f));
        n = 3;
    }
    // Checked before anything is copied, so a refused character leaves no partial sequence behind.
    if (*len + n > ISO_MAXNAMLEN)
        return false;
    for (int k = 0; k < n; k++)
        out[(*len)++] = b[k];
    return true;
}

}  // namespace

// Returns 1 for a converted date, or 0 with a zero time when the year is before 1970.
int cd9660_tstamp_conv7(const uint8_t* pi, struct timespec* pu) {
    int y = pi[0] + 1900;
    int m = pi[1];
    int d = pi[2];
    pu->tv_nsec = 0;
    if (y <= 1969) {
        pu->tv_sec = 0;
        return 0;
    }
    // Integer-only day count from the epoch; (m + 9) / 12 turns 1 from March on, after the leap
    // day. 1970-01-01 gives 3670 - 3447 - 15 + 30 + 1 - 239 = 0.
    int64_t days = 367 * (y - 1960) - 7 * (y + (m + 9) / 12) / 4 - 3 * ((y + (m + 9) / 12 - 1) / 100 + 1) / 4 +
                   275 * m / 9 + d - 239;
    int64_t secs = ((days * 24 + pi[3]) * 60 + pi[4]) * 60 + pi[5];
    int tz = static_cast<int8_t>(pi[6]);
    // Local time minus the offset is Greenwich time: 12:00 with 4 units becomes 11:00. Outside the
    // range the recorded time is used as it stands.
    if (tz >= kTzMin && tz <= kTzMax)
        secs -= tz * 900;
    pu->tv_sec = secs;
    return 1;
}

// Repacks the digit form into the 7-byte form so that one routine does the arithmetic. The
// hundredths at offsets 14 and 15 are left out.
int cd9660_tstamp_conv17(const uint8_t* pi, struct timespec* pu) {
    uint8_t buf[7];
    int year = digit2(pi) * 100 + digit2(pi + 2);
    buf[0] = static_cast<uint8_t>(year - 1900);
    buf[1] = static_cast<uint8_t>(digit2(pi + 4));
    buf[2] = static_cast<uint8_t>(digit2(pi + 6));
    buf[3] = static_cast<uint8_t>(digit2(pi + 8));
    buf[4] = static_cast<uint8_t>(digit2(pi + 10));
    buf[5] = static_cast<uint8_t>(digit2(pi + 12));
    buf[6] = pi[16];
    return cd9660_tstamp_conv7(buf, pu);
}

// Decodes one character and returns the bytes used. The caller must have at least one byte left; a
// lone last byte of a Joliet name is taken as is.
extern "C" int isochar(const uint8_t* isofn, const uint8_t* isoend, int joliet_level, uint16_t* c) {
    *c = isofn[0];
    if (joliet_level == 0 || isofn + 1 == isoend)
        return 1;
    if (cd9660_utf8_joliet)
        *c = static_cast<uint16_t>((isofn[0] << 8) | isofn[1]);
    else
        *c = isofn[0] == 0 ? isofn[1] : '?';
    return 2;
}

// Returns 0 for a match, else a difference whose sign orders the names. The looked-up name may
// leave out the version.
extern "C" int isofncmp(const uint8_t* fn, size_t fnlen, const uint8_t* isofn, size_t isolen, int joliet_level) {
    const uint8_t* fnend = fn + fnlen;
    const uint8_t* isoend = isofn + isolen;
    while (fn < fnend) {
        uint16_t fc = (joliet_level > 0 && cd9660_utf8_joliet) ? utf8_char(&fn, fnend) : *fn++;
        if (isofn == isoend)
            return fc;
        uint16_t c;
        isofn += isochar(isofn, isoend, joliet_level, &c);
        if (c == ';') {
            // The recorded base name ends here, so a looked-up name with more characters is
            // different: "READMEX" does not match "README;1".
            if (fc != ';')
                return fc;
            return version_diff(fn, fnend, isofn, isoend, joliet_level);
        }
        if (c != fc) {
            // Case folding goes one way: a typed "readme" finds a recorded "README", but a typed
            // capital does not find a recorded small letter.
            if (is_upper(c) && to_lower(c) == fc)
                continue;
            return (is_upper(c) ? to_upper(fc) : fc) - c;
        }
    }
    return name_end(isofn, isoend, joliet_level);
}

// Without original, "README.;1" comes out as "README". Plain names are written without a length
// check, so outfn must hold infnlen + 1 bytes.
extern "C" void isofntrans(const uint8_t* infn, int infnlen, uint8_t* outfn, uint16_t* outfnlen, int original,
                           int casetrans, int assoc, int joliet_level) {
    const uint8_t* end = infn + infnlen;
    uint16_t len = 0;
    if (assoc)
        outfn[len++] = '=';
    while (infn < end) {
        uint16_t c;
        infn += isochar(infn, end, joliet_level, &c);
        if (joliet_level == 0 && casetrans && is_upper(c)) {
            outfn[len++] = static_cast<uint8_t>(to_lower(c));
            continue;
        }
        if (!original && c == ';') {
            if (len > 0 && outfn[len - 1] == '.')
                len--;
            break;
        }
        if (joliet_level > 0 && cd9660_utf8_joliet) {
            if (!put_utf8(c, outfn, &len)) {
                // A '?' marks the point where the name was cut off.
                if (len < ISO_MAXNAMLEN)
                    outfn[len++] = '?';
                break;
            }
        } else {
            outfn[len++] = static_cast<uint8_t>(c);
        }
    }
    *outfnlen = len;
}
