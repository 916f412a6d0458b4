// The socket layer's calls into the layers built on it, until they exist.

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/socketvar.h"

namespace {

int soo_standin_rw(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return EOPNOTSUPP; }
int soo_standin_ioctl(struct file*, unsigned long, void*) { return EOPNOTSUPP; }
int soo_standin_fcntl(struct file*, unsigned int, void*) { return EOPNOTSUPP; }
int soo_standin_poll(struct file* fp, int events) { return sopoll(static_cast<struct socket*>(fp->f_data), events); }
int soo_standin_stat(struct file*, struct stat*) { return EOPNOTSUPP; }
int soo_standin_close(struct file* fp) {
    auto* so = static_cast<struct socket*>(fp->f_data);
    fp->f_data = nullptr;
    return so != nullptr ? soclose(so) : 0;
}
void soo_standin_restart(struct file* fp) { sorestart(static_cast<struct socket*>(fp->f_data)); }

}  // namespace

// stand-in: socket file operations.  A socket descriptor can be polled,
// watched and closed; reading, writing, control and status are not
// served yet.
extern "C" __attribute__((weak)) const struct fileops socketops;
extern "C" __attribute__((weak)) const struct fileops socketops = {
    soo_standin_rw, soo_standin_rw, soo_standin_ioctl, soo_standin_fcntl, soo_standin_poll,
    soo_standin_stat, soo_standin_close, soo_kqfilter, soo_standin_restart, nullptr,
};

extern "C" {

// stand-in: accept filters.  No filter is registered: none can be set,
// and a listener has none to report or remove.
__attribute__((weak)) int accept_filt_setopt(struct socket* so, const struct sockopt*) {
    solock(so);
    return ENOENT;
}
__attribute__((weak)) int accept_filt_getopt(struct socket*, struct sockopt*) { return EINVAL; }
__attribute__((weak)) int accept_filt_clear(struct socket* so) {
    if ((so->so_options & SO_ACCEPTCONN) == 0) return EINVAL;
    so->so_options &= ~SO_ACCEPT_FILTER;
    return 0;
}

// stand-in: socket file operations.  The FIFO ioctls reach no socket
// request yet.
__attribute__((weak)) int soo_ioctl(struct file*, unsigned long, void*) { return EOPNOTSUPP; }

}  // extern "C"
