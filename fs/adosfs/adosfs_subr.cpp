// Routines shared by the mount and the vnode operations: big-endian words,
// the block checksum, name hashing and comparison, protection bits and the
// soft-link target form.  None of them sleep or take locks.
#include "fs/adosfs/adosfs.h"

namespace {

// Case folding of one name byte; the international rules also fold the
// Latin-1 lower-case letters, but not the division sign 0xF7.
constexpr uint8_t ados_fold(uint8_t c, int inter) {
    if (c >= 'a' && c <= 'z')
        return static_cast<uint8_t>(c - 32);
    if (inter && c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<uint8_t>(c - 32);
    return c;
}
static_assert(ados_fold('s', 0) == 'S' && ados_fold(0xE4, 1) == 0xC4 && ados_fold(0xE4, 0) == 0xE4);
static_assert(ados_fold(0xF7, 1) == 0xF7);

}  // namespace

extern "C" uint32_t adoswordn(const void* blk, uint32_t wordn) {
    const uint8_t* p = static_cast<const uint8_t*>(blk) + 4 * wordn;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Zero for a sound block: the wrapping sum of every word.
extern "C" uint32_t adoscksum(const void* blk, uint32_t nwords) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < nwords; i++)
        sum += adoswordn(blk, i);
    return sum;
}

extern "C" int adoshash(const uint8_t* nam, int namlen, int nelt, int inter) {
    uint32_t h = static_cast<uint32_t>(namlen);
    for (int i = 0; i < namlen; i++)
        h = (h * 13 + ados_fold(nam[i], inter)) & 0x7FF;
    return static_cast<int>(h % static_cast<uint32_t>(nelt));
}

extern "C" int adoscaseequ(const uint8_t* name1, const uint8_t* name2, int len, int inter) {
    for (int i = 0; i < len; i++)
        if (ados_fold(name1[i], inter) != ados_fold(name2[i], inter))
            return 0;
    return 1;
}

// adprot has the owner bits already inverted (a set bit grants).
extern "C" int adunixprot(uint32_t adprot) {
    if (adprot & ADOS_PROT_GRANTS) {
        int m = 0;
        m |= ((adprot >> 3) & 1) << 8 | ((adprot >> 2) & 1) << 7 | ((adprot >> 1) & 1) << 6;
        m |= ((adprot >> 11) & 1) << 5 | ((adprot >> 10) & 1) << 4 | ((adprot >> 9) & 1) << 3;
        m |= ((adprot >> 15) & 1) << 2 | ((adprot >> 14) & 1) << 1 | ((adprot >> 13) & 1);
        return m;
    }
    return static_cast<int>((adprot >> 1) & 7) * 0111;
}

extern "C" int adosfs_getblktype(const void* blk, uint32_t nwords) {
    if (adoscksum(blk, nwords) != 0 || adoswordn(blk, 0) != ADOS_T_SHORT)
        return -1;
    switch (static_cast<int32_t>(adoswordn(blk, nwords - ADOS_HW_SECTYPE))) {
    case ADOS_ST_ROOT: return AROOT;
    case ADOS_ST_USERDIR: return ADIR;
    case ADOS_ST_FILE: return AFILE;
    case ADOS_ST_LINKDIR: return ALDIR;
    case ADOS_ST_LINKFILE: return ALFILE;
    case ADOS_ST_SLINK: return ASLINK;
    default: return -1;
    }
}

// Without ':' the target is kept; a leading ':' is the volume's root; a
// volume name becomes the first path component.
extern "C" size_t adosfs_slink_convert(const char* target, size_t len, char* out) {
    size_t colon = len;
    for (size_t i = 0; i < len; i++)
        if (target[i] == ':') {
            colon = i;
            break;
        }
    size_t n = 0;
    if (colon != len && colon != 0)
        out[n++] = '/';
    for (size_t i = 0; i < len; i++)
        out[n++] = (i == colon) ? '/' : target[i];
    out[n] = '\0';
    return n;
}
