// The "dataready" accept filter (module "accf_dataready"): a connection is
// handed to the listener as soon as it is readable.

#include "sys/errno.h"
#include "sys/module.h"
#include "sys/socketvar.h"

namespace {

// The upcall of a held connection (socket lock held, no sleeping).
void sohasdata(struct socket* so, void*, int, int) REQUIRES(*so->so_lock) {
    if (!soreadable(so)) return;
    so->so_upcall = nullptr;
    so->so_upcallarg = nullptr;
    so->so_rcv.sb_flags &= ~SB_UPCALL;
    soisconnected(so);
}

struct accept_filter accf_data_filter = {"dataready", sohasdata, nullptr, nullptr, {nullptr, nullptr}, 0};

}  // namespace

void accf_dataattach(int) {}

extern "C" int accf_dataready_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return accept_filt_add(&accf_data_filter);
    case MODULE_CMD_FINI:
        return accept_filt_del(&accf_data_filter);
    default:
        return ENOTTY;
    }
}

extern const modinfo_t modinfo_accf_dataready = {MODULE_API_VERSION, MODULE_CLASS_MISC, accf_dataready_modcmd,
                                                 "accf_dataready", nullptr};
