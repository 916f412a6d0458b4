// The socket layer's calls into the layers built on it, until they exist.

#include "sys/errno.h"
#include "sys/socketvar.h"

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

}  // extern "C"
