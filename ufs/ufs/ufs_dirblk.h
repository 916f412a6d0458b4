// Directory blocks as raw bytes: reading entry fields in either entry
// layout, judging an entry against the 512-byte block that holds it, and
// packing a slot to take a new entry.  No kernel state is touched, so the
// routines serve the directory code and its tests alike.
//
// Entries on disk are little-endian; this machine is too, and the fields
// are read byte by byte so that no alignment is assumed of the buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ufsdirblk {

constexpr int kDirBlk = 512;
constexpr int kHeader = 8;     // inode number, record length, type, name length
constexpr int kMaxName = 255;
constexpr uint32_t kWhiteoutIno = 1;
constexpr uint8_t kTypeWhiteout = 14;

// Bytes an entry with a name of namlen bytes needs, its NUL and padding
// included.
constexpr int dirsiz(int namlen) { return ((namlen + 4) & ~3) + kHeader; }
static_assert(dirsiz(1) == 12 && dirsiz(3) == 12 && dirsiz(4) == 16 && dirsiz(255) == 264);

inline uint32_t ino(const uint8_t* ep) {
    return uint32_t(ep[0]) | uint32_t(ep[1]) << 8 | uint32_t(ep[2]) << 16 | uint32_t(ep[3]) << 24;
}
inline void set_ino(uint8_t* ep, uint32_t v) {
    ep[0] = uint8_t(v);
    ep[1] = uint8_t(v >> 8);
    ep[2] = uint8_t(v >> 16);
    ep[3] = uint8_t(v >> 24);
}
inline int reclen(const uint8_t* ep) { return int(ep[4]) | int(ep[5]) << 8; }
inline void set_reclen(uint8_t* ep, int v) {
    ep[4] = uint8_t(v);
    ep[5] = uint8_t(v >> 8);
}
// Old directories keep a 16-bit name length in bytes 6-7 and no type.
inline int namlen(const uint8_t* ep, bool oldfmt) { return oldfmt ? ep[6] : ep[7]; }
inline uint8_t type(const uint8_t* ep, bool oldfmt) { return oldfmt ? 0 : ep[6]; }
inline void set_type(uint8_t* ep, bool oldfmt, uint8_t t) {
    if (!oldfmt) ep[6] = t;
}
inline const char* name(const uint8_t* ep) { return reinterpret_cast<const char*>(ep + kHeader); }
// Entries are built in the new layout; an old directory gets its name
// length in byte 6 and a zero in byte 7.
inline void to_disk_layout(uint8_t* ep, bool oldfmt) {
    if (!oldfmt) return;
    const uint8_t t = ep[6];
    ep[6] = ep[7];
    ep[7] = t;
}
// The bytes an entry occupies; an empty one occupies none.
inline int used(const uint8_t* ep, bool oldfmt) { return ino(ep) == 0 ? 0 : dirsiz(namlen(ep, oldfmt)); }

inline bool same_name(const uint8_t* ep, bool oldfmt, const char* nm, size_t len) {
    if (size_t(namlen(ep, oldfmt)) != len) return false;
    const char* en = name(ep);
    for (size_t i = 0; i < len; i++)
        if (en[i] != nm[i]) return false;
    return true;
}

enum class damage {
    none,
    length,    // record length unaligned, past its block, or short of its name
    nul,       // a NUL inside the name
    unended,   // no NUL after the name
};

// Judges the entry at offset_in_blk (a multiple of 4 below 512) of its
// directory block.  The record length is trusted only after it has been
// bounded by the block, so the name is never read past it.
inline damage check(const uint8_t* ep, int offset_in_blk, bool oldfmt) {
    const int rl = reclen(ep);
    const int nl = namlen(ep, oldfmt);
    if ((rl & 3) != 0 || rl > kDirBlk - offset_in_blk || rl < dirsiz(nl)) return damage::length;
    if (ino(ep) == 0) return damage::none;
    const char* nm = name(ep);
    for (int i = 0; i < nl; i++)
        if (nm[i] == '\0') return damage::nul;
    return nm[nl] == '\0' ? damage::none : damage::unended;
}

enum class packed {
    ok,
    broken,    // an entry of the slot does not fit it: the block changed under us
    replace,   // the entry to be replaced is smaller than the new one
    append,    // the space after the last entry is smaller than the new one
};

// Packs the entries of slot[0, count) towards its start, in order, and
// puts newent (new layout, record length ignored) into the space that
// frees: over the last entry when that is empty or a whiteout of the same
// name, after it otherwise.  The new entry takes all of the space behind
// it, so the slot stays a well-formed run of entries.  *at: the new
// entry's offset within the slot.  Nothing is written unless the result
// is ok.
inline packed pack_and_insert(uint8_t* slot, int count, const uint8_t* newent, bool oldfmt, int* at) {
    // Walk first, so that a broken slot is not half-packed: where the last
    // in-use entry is now and where it will be.
    int last_now = -1, last_then = -1, w = 0;
    for (int loc = 0; loc < count;) {
        const int rl = reclen(slot + loc);
        const int u = used(slot + loc, oldfmt);
        if (rl < dirsiz(0) || (rl & 3) != 0 || rl > count - loc || rl < u) return packed::broken;
        if (u != 0) {
            last_now = loc;
            last_then = w;
            w += u;
        }
        loc += rl;
    }
    const int nl = newent[7];
    const int newsize = dirsiz(nl);
    const bool over = last_now < 0 || (ino(slot + last_now) == kWhiteoutIno &&
                                       same_name(slot + last_now, oldfmt, name(newent), size_t(nl)));
    const int place = last_now < 0 ? 0 : (over ? last_then : w);
    if (count - place < newsize) return over ? packed::replace : packed::append;

    // The write position never passes the read position, and the next
    // record length is read before the move.
    w = 0;
    for (int loc = 0; loc < count;) {
        const int rl = reclen(slot + loc);
        const int u = used(slot + loc, oldfmt);
        if (u != 0) {
            if (w != loc) __builtin_memmove(slot + w, slot + loc, size_t(u));
            set_reclen(slot + w, u);
            w += u;
        }
        loc += rl;
    }
    __builtin_memcpy(slot + place, newent, size_t(newsize));
    set_reclen(slot + place, count - place);
    to_disk_layout(slot + place, oldfmt);
    *at = place;
    return packed::ok;
}

}  // namespace ufsdirblk
