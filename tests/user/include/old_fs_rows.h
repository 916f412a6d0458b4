// What the old file-call rows share: the current calls they stand beside,
// and the digests of the old records (read at their byte offsets) and of
// the current records narrowed as the old layouts narrow them.

#ifndef SORVIK_OLD_FS_ROWS_H
#define SORVIK_OLD_FS_ROWS_H

#include "fs_user.h"
#include "old_rows.h"

int getvfsstat(void* buf, size_t size, int flags);
int fstatvfs1(int fd, struct user_statvfs* sb, int flags);
int __getfh30(const char* path, void* fh, size_t* size);
int __fhstat50(const void* fh, size_t size, struct user_stat* sb);
int __mknod50(const char* path, unsigned mode, uint64_t dev);

#define OLD_FH_SIZE 28

// The runtime has no string routines but these three.
static inline int old_streq(const char* a, const char* b) {
    while (*a != 0 && *a == *b) a++, b++;
    return *a == *b;
}
static inline int old_memeq(const void* a, const void* b, size_t n) {
    const unsigned char *x = (const unsigned char*)a, *y = (const unsigned char*)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return 0;
    return 1;
}
// At most n bytes of src, the rest of the n zero.
static inline void old_strncpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != 0; i++) dst[i] = src[i];
    for (; i < n; i++) dst[i] = 0;
}

static inline uint32_t old_get32(const void* p, size_t off) {
    const unsigned char* b = (const unsigned char*)p + off;
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
static inline uint64_t old_get64(const void* p, size_t off) {
    return (uint64_t)old_get32(p, off) | (uint64_t)old_get32(p, off + 4) << 32;
}
static inline int old_zero(const void* p, size_t off, size_t n) {
    const unsigned char* b = (const unsigned char*)p + off;
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return 0;
    return 1;
}

// The fields both status layouts carry, in one order: device, inode
// number (ino_bits wide), mode, links, owner, group, special device, the
// four times (seconds' low word, nanoseconds), size, blocks, block size,
// flags, generation.
static inline uint32_t old_stat_digest_cur(const struct user_stat* st, int ino_bits) {
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, (uint32_t)st->st_dev);
    h = ino_bits == 64 ? old_digest64(h, st->st_ino) : old_digest(h, (uint32_t)st->st_ino);
    h = old_digest(h, st->st_mode);
    h = old_digest(h, st->st_nlink);
    h = old_digest(h, st->st_uid);
    h = old_digest(h, st->st_gid);
    h = old_digest(h, (uint32_t)st->st_rdev);
    for (int i = 0; i < 4; i++) {
        h = old_digest(h, (uint32_t)st->st_times[i].tv_sec);
        h = old_digest(h, (uint32_t)st->st_times[i].tv_nsec);
    }
    h = old_digest64(h, (uint64_t)st->st_size);
    h = old_digest64(h, (uint64_t)st->st_blocks);
    h = old_digest(h, st->st_blksize);
    h = old_digest(h, st->st_flags);
    return old_digest(h, st->st_gen);
}

// The older ARM convention lays the old records out with 64-bit fields
// aligned to 4: 3.0 is 100 bytes, 1.3 is 96 with the size after the change
// time, and its 2.0 statistics are filled by their own rules.
#if defined(__arm__) && !defined(__ARM_EABI__)
#define OLD_ROWS_OABI 1
#endif

// The 3.0 layout (104 bytes, 100 in the older convention); spare and
// padding must be zero.
static inline uint32_t old_stat30_digest(const unsigned char* o) {
#ifdef OLD_ROWS_OABI
    if (!old_zero(o, 92, 8)) return 0;
#else
    if (!old_zero(o, 92, 12)) return 0;
#endif
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, old_get32(o, 0));
    h = old_digest64(h, old_get64(o, 8));
    h = old_digest(h, old_get32(o, 4));
    for (size_t off = 16; off < 32; off += 4) h = old_digest(h, old_get32(o, off));
    for (size_t off = 32; off < 64; off += 4) h = old_digest(h, old_get32(o, off));
    h = old_digest64(h, old_get64(o, 64));
    h = old_digest64(h, old_get64(o, 72));
    for (size_t off = 80; off < 92; off += 4) h = old_digest(h, old_get32(o, off));
    return h;
}

#ifdef OLD_ROWS_OABI
// The older convention's 1.3 layout (96 bytes): the size after the change
// time, the birth time after the spare word, one spare word at the end.
static inline uint32_t old_stat13_digest(const unsigned char* o) {
    if (!old_zero(o, 80, 4) || !old_zero(o, 92, 4)) return 0;
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, old_get32(o, 0));
    h = old_digest(h, old_get32(o, 4));
    for (size_t off = 8; off < 28; off += 4) h = old_digest(h, old_get32(o, off));
    for (size_t off = 28; off < 52; off += 4) h = old_digest(h, old_get32(o, off));
    h = old_digest(h, old_get32(o, 84));
    h = old_digest(h, old_get32(o, 88));
    h = old_digest64(h, old_get64(o, 52));
    h = old_digest64(h, old_get64(o, 60));
    for (size_t off = 68; off < 80; off += 4) h = old_digest(h, old_get32(o, off));
    return h;
}
#else
// The 1.3 layout (104 bytes): the birth time after the spare word.
static inline uint32_t old_stat13_digest(const unsigned char* o) {
    if (!old_zero(o, 52, 4) || !old_zero(o, 84, 4) || !old_zero(o, 96, 8)) return 0;
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, old_get32(o, 0));
    h = old_digest(h, old_get32(o, 4));
    for (size_t off = 8; off < 28; off += 4) h = old_digest(h, old_get32(o, off));
    for (size_t off = 28; off < 52; off += 4) h = old_digest(h, old_get32(o, off));
    h = old_digest(h, old_get32(o, 88));
    h = old_digest(h, old_get32(o, 92));
    h = old_digest64(h, old_get64(o, 56));
    h = old_digest64(h, old_get64(o, 64));
    for (size_t off = 72; off < 84; off += 4) h = old_digest(h, old_get32(o, off));
    return h;
}
#endif

// The 1.2 statistics (256 bytes) against the current record: type number
// (0 but for the listed names), low flag word, sizes, the totals clamped,
// id, owner, flags and the names cut.  Free counts move on their own on a
// memory file system and stay out.
static inline int32_t old_clamp31(uint64_t v) { return v > 0x7fffffffu ? 0x7fffffff : (int32_t)v; }
static inline int old_type_number(const char* name) {
    static const char* const names[] = {"ffs", "nfs", "mfs", "msdos", "cd9660", "fdesc", "kernfs", "", "afs"};
    for (int i = 0; i < 9; i++)
        if (names[i][0] != 0 && old_streq(name, names[i])) return i + 1;
    return 0;
}
#ifdef OLD_ROWS_OABI
// The older convention's 2.0 record: type 0, the block size, the totals'
// low words, the words from 44 zero.
static inline uint32_t old_statfs12_digest_cur(const struct user_statvfs* sv) {
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, (sv->f_flag & 0xffffu) << 16);
    h = old_digest(h, sv->f_bsize);
    h = old_digest(h, sv->f_iosize);
    h = old_digest(h, (uint32_t)sv->f_blocks);
    h = old_digest(h, (uint32_t)sv->f_files);
    h = old_digest(h, sv->f_fsidx[0]);
    h = old_digest(h, sv->f_fsidx[1]);
    h = old_digest(h, sv->f_owner);
    h = old_digest(h, 0);
    char names[16 + 90 + 90];
    old_strncpy(names, sv->f_fstypename, 16);
    old_strncpy(names + 16, sv->f_mntonname, 90);
    old_strncpy(names + 106, sv->f_mntfromname, 90);
    return old_digest_bytes(h, names, sizeof names);
}
#else
static inline uint32_t old_statfs12_digest_cur(const struct user_statvfs* sv) {
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, (uint32_t)old_type_number(sv->f_fstypename) | (sv->f_flag & 0xffffu) << 16);
    h = old_digest(h, (uint32_t)old_clamp31(sv->f_frsize));
    h = old_digest(h, (uint32_t)old_clamp31(sv->f_iosize));
    h = old_digest(h, (uint32_t)old_clamp31(sv->f_blocks));
    h = old_digest(h, (uint32_t)old_clamp31(sv->f_files));
    h = old_digest(h, sv->f_fsidx[0]);
    h = old_digest(h, sv->f_fsidx[1]);
    h = old_digest(h, sv->f_owner);
    h = old_digest(h, sv->f_flag);
    char names[16 + 90 + 90];
    old_strncpy(names, sv->f_fstypename, 16);
    old_strncpy(names + 16, sv->f_mntonname, 90);
    old_strncpy(names + 106, sv->f_mntfromname, 90);
    return old_digest_bytes(h, names, sizeof names);
}
#endif
static inline uint32_t old_statfs12_digest(const unsigned char* o) {
    if (!old_zero(o, 56, 4)) return 0;
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, old_get32(o, 0));
    h = old_digest(h, old_get32(o, 4));
    h = old_digest(h, old_get32(o, 8));
    h = old_digest(h, old_get32(o, 12));
    h = old_digest(h, old_get32(o, 24));
    for (size_t off = 32; off < 48; off += 4) h = old_digest(h, old_get32(o, off));
    return old_digest_bytes(h, o + 60, 16 + 90 + 90);
}

// Makes a file with some bytes in it; 0 or -1.
static inline int old_make_file(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    const int n = write(fd, "old records\n", 12);
    close(fd);
    return n == 12 ? 0 : -1;
}

#endif
