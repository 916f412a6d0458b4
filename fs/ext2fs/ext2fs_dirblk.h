// ext2 directory blocks as raw bytes: entry fields, judging an entry
// against the block that holds it, and packing a run of entries to make
// room for a new one.  No kernel state is touched, so the directory code
// and its host tests share these routines.
//
// Fields are little-endian on disk and read byte by byte, so no alignment
// of the buffer is assumed.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace e2dirblk {

constexpr int kHeader = 8;  // inode number, record length, name length, type
constexpr int kMinRec = 12;
constexpr int kMaxName = 255;

// Bytes an entry with a name of namlen bytes needs (no NUL on disk).
constexpr int dirsiz(int namlen) { return (namlen + 11) & ~3; }
static_assert(dirsiz(1) == 12 && dirsiz(4) == 12 && dirsiz(5) == 16 && dirsiz(255) == 264);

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
inline int namlen(const uint8_t* ep) { return ep[6]; }
inline uint8_t type(const uint8_t* ep) { return ep[7]; }
inline void set_type(uint8_t* ep, uint8_t t) { ep[7] = t; }
inline const char* name(const uint8_t* ep) { return reinterpret_cast<const char*>(ep + kHeader); }
// The bytes an entry occupies; an unused one occupies none.
inline int used(const uint8_t* ep) { return ino(ep) == 0 ? 0 : dirsiz(namlen(ep)); }

inline bool same_name(const uint8_t* ep, const char* nm, size_t len) {
    if (size_t(namlen(ep)) != len) return false;
    const char* en = name(ep);
    for (size_t i = 0; i < len; i++)
        if (en[i] != nm[i]) return false;
    return true;
}

// The first rule an entry breaks, in the order they are judged.
enum class damage {
    none,
    small,       // record length below the smallest entry (0 included)
    unaligned,   // record length not a multiple of 4
    short_name,  // record length below what the name needs
    crosses,     // the record reaches past its directory block
    ino_range,   // an inode number the file system does not have
    no_name,     // an entry in use with an empty name
};

inline const char* damage_text(damage d) {
    switch (d) {
    case damage::none:
        return "";
    case damage::small:
        return "rec_len is smaller than minimal";
    case damage::unaligned:
        return "rec_len % 4 != 0";
    case damage::short_name:
        return "reclen is too small for name_len";
    case damage::crosses:
        return "directory entry across blocks";
    case damage::ino_range:
        return "inode out of bounds";
    case damage::no_name:
        return "name_len is 0";
    }
    return "";
}

// Judges the entry at in-block offset inblk (below blksize) of a directory
// block of blksize bytes.  Only the 8-byte header is read, and inblk + 8
// must lie inside the block, which holds whenever inblk is a multiple of 4
// reached through records judged sound.
inline damage check(const uint8_t* ep, int inblk, int blksize, uint32_t inodes_count) {
    const int rl = reclen(ep);
    if (rl < kMinRec) return damage::small;
    if ((rl & 3) != 0) return damage::unaligned;
    if (rl < dirsiz(namlen(ep))) return damage::short_name;
    if (rl > blksize - inblk) return damage::crosses;
    if (ino(ep) > inodes_count) return damage::ino_range;
    if (ino(ep) != 0 && namlen(ep) == 0) return damage::no_name;
    return damage::none;
}

// Packs the entries of slot[0, count) towards its start, in order, each
// shrunk to what it needs, and puts newent (header and name, record length
// ignored) behind the last entry in use, taking all the space left; over
// the first entry when that is unused and nothing follows it in use.  The
// slot stays a well-formed run.  Nothing is changed and false returned
// when the slot's records do not tile it exactly or leave too little room:
// the block is not what the lookup saw.
inline bool pack_and_insert(uint8_t* slot, int count, const uint8_t* newent) {
    int need = 0;
    for (int loc = 0; loc < count;) {
        const int rl = reclen(slot + loc);
        const int u = used(slot + loc);
        if (rl < kMinRec || (rl & 3) != 0 || rl > count - loc || rl < u) return false;
        need += u;
        loc += rl;
    }
    const int newsize = dirsiz(namlen(newent));
    if (count - need < newsize) return false;

    // The write position never passes the read position, and the next
    // record length is read before the move.
    int w = 0;
    for (int loc = 0; loc < count;) {
        const int rl = reclen(slot + loc);
        const int u = used(slot + loc);
        if (u != 0) {
            if (w != loc) __builtin_memmove(slot + w, slot + loc, size_t(u));
            set_reclen(slot + w, u);
            w += u;
        }
        loc += rl;
    }
    __builtin_memcpy(slot + w, newent, size_t(newsize));
    set_reclen(slot + w, count - w);
    return true;
}

}  // namespace e2dirblk
