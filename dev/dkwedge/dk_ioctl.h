// The wedge requests (DIOCAWEDGE, DIOCDWEDGE, DIOCLWEDGES, DIOCMWEDGES) as
// every disk driver answers them for its disk dk and device dev; the
// changing ones need a writable open.  0, an error, or -4 for another
// request.  Inline, so a driver's tests can stand in for the wedge layer.
#pragma once

#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"

inline int dkwedge_ioctl(struct disk* dk, struct device* dev, unsigned long cmd, void* data, bool writable, struct lwp* l) {
    switch (cmd) {
        case DIOCAWEDGE:
        case DIOCDWEDGE: {
            if (!writable) return EBADF;
            auto* dkw = static_cast<struct dkwedge_record*>(data);
            strlcpy(dkw->wr_parent, device_xname(dev), sizeof dkw->wr_parent);
            return cmd == DIOCAWEDGE ? dkwedge_add(dkw) : dkwedge_del(dkw);
        }
        case DIOCLWEDGES: return dkwedge_list(dk, static_cast<struct dkwedge_listreq*>(data), l);
        case DIOCMWEDGES:
            if (!writable) return EBADF;
            dkwedge_discover(dk);
            return 0;
        default:
            return -4;
    }
}
