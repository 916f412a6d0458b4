// The pass-through requests the tape and unknown-device drivers hand on
// before the pass-through exists: nothing is served.  Weak, so the real
// pass-through replaces it.

#include "dev/scsipi/scsipiconf.h"
#include "sys/errno.h"

extern "C" {
// stand-in: SCSI pass-through
__attribute__((weak)) int scsipi_do_ioctl(struct scsipi_periph*, dev_t, unsigned long, void*, int, struct lwp*) {
    return ENOTTY;
}
}
