// The release-6.0 forms of the pseudo-terminal requests: the pair request
// of the multiplexer and the name request of a terminal, whose names were
// 16 bytes.  Each issues the current request on the device and cuts the
// names down.

#include "compat/common/tty_compat.h"

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/tty.h"
#include "sys/ttycom.h"

namespace {

// A current name cut to 15 characters and a NUL; false when it did not
// fit.  The current name is bounded by its own array, terminated or not.
bool cut_name(char (&to)[16], const char (&from)[1024]) {
    const size_t n = strnlen(from, sizeof from);
    const size_t keep = n < sizeof to ? n : sizeof to - 1;
    memcpy(to, from, keep);
    to[keep] = '\0';
    return n < sizeof to;
}

void close_made(int fd) {
    if (fd < 0) return;
    if (fd_getfile(static_cast<unsigned>(fd)) != nullptr) (void)fd_close(static_cast<unsigned>(fd));
}

// pair: the current request made both descriptors, which are the
// caller's to close only when the answer reaches it.
int old_names(dev_t dev, unsigned long cur, void* data, int flag, struct lwp* l, bool pair) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    if (d == nullptr || d->d_ioctl == nullptr) return ENXIO;
    auto* pg = static_cast<struct ptmget*>(kmem_zalloc(sizeof(struct ptmget), KM_SLEEPOK));
    int error = d->d_ioctl(dev, cur, pg, flag, l);
    if (error == 0) {
        auto* old = static_cast<struct ptmget60*>(data);
        memset(old, 0, sizeof *old);
        old->cfd = pg->cfd;
        old->sfd = pg->sfd;
        const bool cn_fits = cut_name(old->cn, pg->cn);
        const bool sn_fits = cut_name(old->sn, pg->sn);
        if (!cn_fits || !sn_fits) {
            error = E2BIG;
            // The failed request's reply is not copied out: descriptors
            // made for it would be open and unknown to the caller.
            if (pair) {
                close_made(pg->sfd);
                close_made(pg->cfd);
                old->cfd = old->sfd = -1;
            }
        }
    }
    kmem_free(pg, sizeof(struct ptmget));
    return error;
}

}  // namespace

extern "C" {

int compat_60_ptmioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    if (cmd != COMPAT_60_TIOCPTMGET) return TTY_PASSTHROUGH;
    return old_names(dev, TIOCPTMGET, data, flag, l, true);
}

int compat_60_ttioctl(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l) {
    if (cmd != COMPAT_60_TIOCPTSNAME) return TTY_PASSTHROUGH;
    return old_names(tp->device, TIOCPTSNAME, data, flag, l, false);
}

}  // extern "C"
