// The stat record of a file read into plain fields for the tap tests.

#include "net/tests/tap_stat_probe.h"

#include "lib/libkern/libkern.h"
#include "sys/file.h"
#include "sys/stat.h"

// Fills a kernel stat record through the file's own fo_stat, copies it out field by field and
// returns the callback's error unchanged.
int tap_stat_probe(struct file* fp, struct tap_stat_fields* out) {
    struct stat st;
    // All ones first, so a size, block, link or flag field the callback leaves untouched makes
    // rest_zero false.
    memset(&st, 0xff, sizeof st);
    const int error = fp->f_fileops->fo_stat(fp, &st);
    out->dev = st.st_dev;
    out->rdev = st.st_rdev;
    out->ino = st.st_ino;
    out->mode = st.st_mode;
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    out->atime = st.st_atimespec.tv_sec;
    out->mtime = st.st_mtimespec.tv_sec;
    out->ctime = st.st_ctimespec.tv_sec;
    out->birthtime = st.st_birthtimespec.tv_sec;
    out->rest_zero = st.st_size == 0 && st.st_blocks == 0 && st.st_nlink == 0 && st.st_flags == 0;
    return error;
}
