// The note and notepg files: a note is read as a short command and then
// refused, since no notes are delivered here.

#include "fs/procfs/procfs.h"

#include "sys/errno.h"
#include "sys/uio.h"

namespace {

constexpr int note_text_max = 64;

}  // namespace

extern "C" {

int procfs_donote(struct lwp*, struct proc*, struct procfs_node*, struct uio* uio) {
    if (uio->uio_rw != UIO_WRITE) return EINVAL;
    char note[note_text_max + 1];
    int len = note_text_max;
    const int error = vfs_getuserstr(uio, note, &len);
    return error != 0 ? error : EOPNOTSUPP;
}

}  // extern "C"
