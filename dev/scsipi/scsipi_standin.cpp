// The part of the midlayer's pass-through that completion calls before the
// pass-through exists: user commands have nothing to finish them.  Weak, so
// the real layer replaces it.

#include "dev/scsipi/scsipiconf.h"

extern "C" {
// stand-in: SCSI storage
__attribute__((weak)) void scsipi_user_done(struct scsipi_xfer* xs) {
    if (xs->xs_control & XC_ASYNC) {
        const int s = splbio();
        scsipi_put_xs(xs);
        splx(s);
    }
}
}
