// The kernel's stat record cannot meet the host's in a GoogleTest file:
// this one fills a plain record of the fields the pipe tests check.

#include "kern/tests/sys_pipe_stat_probe.h"

#include "lib/libkern/libkern.h"
#include "sys/file.h"
#include "sys/stat.h"

int pipe_stat_probe(struct file* fp, struct pipe_stat_fields* out) {
    struct stat st;
    memset(&st, 0xff, sizeof st);
    const int error = fp->f_fileops->fo_stat(fp, &st);
    out->mode = st.st_mode;
    out->blksize = st.st_blksize;
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    out->size = st.st_size;
    out->blocks = st.st_blocks;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->ctime_is_btime = st.st_ctimespec.tv_sec == st.st_birthtimespec.tv_sec &&
                          st.st_ctimespec.tv_nsec == st.st_birthtimespec.tv_nsec;
    out->unused_zero = st.st_flags == 0 && st.st_gen == 0 && st.st_spare[0] == 0 && st.st_pad0 == 0;
    return error;
}
