// Rows of the mount call's argument records by file-system type: records
// of types without 64-bit fields pass as they are, both ways, and unknown
// types fail by name.  Mounting is privileged and the records are this
// system's, so every row is the board's, run by the superuser in the
// program's scratch directory.  (The test image has no mfs, msdos or ffs:
// their records are checked on the host.)

#include "rows.h"

#ifndef ROWS_NATIVE
int mkdir(const char* path, unsigned mode);
int __mount50(const char* type, const char* path, int flags, void* data, size_t len);
int unmount(const char* path, int flags);
#define MNT_GETARGS 0x00400000

// tmpfs's 40-byte mount arguments: no field moves between conventions.
struct tmpfs_args {
    int32_t version, pad0;
    uint64_t nodes_max;
    int64_t size_max;
    uint32_t uid, gid, mode, pad1;
};
_Static_assert(sizeof(struct tmpfs_args) == 40, "tmpfs arguments");

static uint32_t record[4];

static long r_tmpfs_passes_through(void) {
    static struct tmpfs_args ta = {1, 0, 0, 1 << 20, 0, 0, 0750, 0};
    if (mkdir("m-tmpfs", 0755) != 0) return -2;
    if (__mount50("tmpfs", "m-tmpfs", 0, &ta, sizeof ta) != 0) return -3;
    static struct tmpfs_args back = {1, 0, 0, 0, 0, 0, 0, 0};  // the version asked for
    const long n = __mount50("tmpfs", "m-tmpfs", MNT_GETARGS, &back, sizeof back);
    if (unmount("m-tmpfs", 0) != 0) return -4;
    if (n != (long)sizeof back) return -5;
    return back.version == 1 && back.size_max == (1 << 20) && (back.mode & 07777) == 0750;
}
static long r_unknown_type(void) {
    mkdir("m-none", 0755);
    return __mount50("nosuchfs", "m-none", 0, record, 12);
}
#endif

static const struct row rows[] = {
    ROW_PRIV("tmpfs mounted and its arguments read back as given", r_tmpfs_passes_through, 1, 0),
    ROW_PRIV("mount of an unknown type", r_unknown_type, -1, ENODEV),
};

ROWS_MAIN(rows)
