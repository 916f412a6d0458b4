// The midlayer as the aic7xxx initialisation and negotiation tests see it:
// completions and transfer-mode events recorded, freezes counted on the
// channel and periph records themselves.

#include "dev/ic/tests/ahc_midlayer_doubles.h"

#include "dev/scsipi/scsiconf.h"
#include "sys/systm.h"

namespace ahc_test {
Midlayer midlayer;
}

using ahc_test::midlayer;

extern "C" {
void scsipi_done(struct scsipi_xfer* xs) {
    xs->xs_status = xs->xs_status | XST_DONE;
    midlayer.done.push_back(xs);
}
void scsipi_channel_freeze(struct scsipi_channel* chan, int count) { chan->chan_qfreeze += count; }
void scsipi_channel_thaw(struct scsipi_channel* chan, int count) {
    chan->chan_qfreeze -= count;
    if (chan->chan_qfreeze < 0) chan->chan_qfreeze = 0;
}
void scsipi_periph_freeze(struct scsipi_periph* periph, int count) { periph->periph_qfreeze += count; }
void scsipi_periph_thaw(struct scsipi_periph* periph, int count) { periph->periph_qfreeze -= count; }
void scsipi_async_event(struct scsipi_channel*, scsipi_async_event_t event, void* arg) {
    if (event == AEV_XFER_MODE) midlayer.modes.push_back(*static_cast<scsipi_xfer_mode*>(arg));
}
void scsi_print_addr(struct scsipi_periph* periph) {
    kern::printf("sd(%d:%d): ", periph->periph_target, periph->periph_lun);
}
}
const struct scsipi_bustype scsi_bustype = {};
int scsiprint(void*, const char*) { return 0; }
