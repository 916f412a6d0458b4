/*
 * Builds a current status record from plain values and runs both old-format conversions on it,
 * keeping the kernel's stat type out of the tests.
 */
#include "compat/tests/vfs_compat_test.h"

#include <string.h>

#include "compat/common/vfs_compat.h"
#include "sys/stat.h"

namespace vfs_compat_test {

void convert(const stat_fields& f, struct stat30* o30, struct stat13* o13) {
    struct stat st;
    memset(&st, 0xff, sizeof st);
    st.st_dev = f.dev;
    st.st_ino = f.ino;
    st.st_rdev = f.rdev;
    st.st_mode = f.mode;
    st.st_nlink = f.nlink;
    st.st_uid = f.uid;
    st.st_gid = f.gid;
    st.st_atimespec = {f.atime, f.nsec};
    // The nanosecond counts differ by one, so a conversion that swaps two timestamps gives a
    // visibly wrong value.
    st.st_mtimespec = {f.mtime, f.nsec + 1};
    st.st_ctimespec = {f.ctime, f.nsec + 2};
    st.st_birthtimespec = {f.btime, f.nsec + 3};
    st.st_size = f.size;
    st.st_blocks = f.blocks;
    st.st_blksize = f.blksize;
    st.st_flags = f.flags;
    st.st_gen = f.gen;
    // Bytes a conversion leaves unwritten stay 0xaa, distinct from 0xff copied out of source
    // padding.
    memset(o30, 0xaa, sizeof *o30);
    memset(o13, 0xaa, sizeof *o13);
    stat_to_stat30(&st, o30);
    stat_to_stat13(&st, o13);
}

}  // namespace vfs_compat_test
