/*
 * Calls fo_stat on an open channel file and flattens the answer to plain integers, reducing its
 * four times to one yes or no.
 */
#include "fs/putter/tests/putter_stat_probe.h"

#include "fs/putter/putter.h"
#include "sys/file.h"
#include "sys/stat.h"

int putter_stat_probe(struct file* fp, struct putter_stat_fields* out) {
    struct stat st;
    const int error = fp->f_fileops->fo_stat(fp, &st);
    const auto* pi = static_cast<const struct putter_channel*>(fp->f_data);
    auto same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    out->mode = st.st_mode;
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    out->dev = st.st_dev;
    out->rdev = st.st_rdev;
    // Change time is held against pi_btime, not pi_mtime; one differing second or nanosecond makes
    // the flag false.
    out->times_from_channel = same(st.st_atimespec, pi->pi_atime) && same(st.st_mtimespec, pi->pi_mtime) &&
                              same(st.st_ctimespec, pi->pi_btime) && same(st.st_birthtimespec, pi->pi_btime);
    return error;
}
