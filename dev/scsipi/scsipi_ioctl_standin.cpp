// The midlayer's generic requests before its pass-through exists: every
// request is unknown.  Weak, so the real pass-through replaces it.

#include "dev/scsipi/scsipi_ioctl_standin.h"

#include "sys/errno.h"
#include "sys/file.h"

extern "C" {
// stand-in: SCSI pass-through
__attribute__((weak)) int scsipi_do_ioctl(struct scsipi_periph*, dev_t, unsigned long, void* data, int flag,
                                          struct lwp*) {
    if (data == nullptr) return EINVAL;
    return (flag & FWRITE) ? ENOTTY : EBADF;
}
}
