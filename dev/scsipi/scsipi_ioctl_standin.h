// The midlayer's generic requests of a periph (address query, user
// commands, debug flags), as peripheral drivers hand on the requests they
// do not serve.
#pragma once

#include "sys/conf.h"

struct lwp;
struct scsipi_periph;

extern "C" int scsipi_do_ioctl(struct scsipi_periph* periph, dev_t dev, unsigned long cmd, void* data, int flag,
                               struct lwp* l);
