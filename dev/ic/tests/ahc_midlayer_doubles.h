// What the aic7xxx initialisation and negotiation tests record of the
// midlayer (ahc_midlayer_doubles.cpp).
#pragma once

#include <vector>

#include "dev/scsipi/scsipiconf.h"

namespace ahc_test {

struct Midlayer {
    std::vector<scsipi_xfer*> done;       // scsipi_done, in order
    std::vector<scsipi_xfer_mode> modes;  // AEV_XFER_MODE reports
    void clear() { *this = Midlayer{}; }
};
extern Midlayer midlayer;

}  // namespace ahc_test
