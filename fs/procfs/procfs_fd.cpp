// A descriptor entry that is not a vnode: reads and writes go through the
// open file's own operations at a private copy of its offset, so the
// process's file position stays where it was.

#include "fs/procfs/procfs.h"

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/uio.h"

extern "C" {

int procfs_dofd(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio) {
    struct file* const fp = fd_getfile2(p, static_cast<unsigned>(pfs->pfs_fd));
    if (fp == nullptr) return EBADF;
    off_t offs = fp->f_offset;
    const int error = uio->uio_rw == UIO_READ ? (*fp->f_ops->fo_read)(fp, &offs, uio, curl->l_cred, 0)
                                              : (*fp->f_ops->fo_write)(fp, &offs, uio, curl->l_cred, 0);
    (void)closef(fp);
    return error;
}

}  // extern "C"
