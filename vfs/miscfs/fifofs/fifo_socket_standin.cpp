// Stand-ins of the socket services FIFO vnodes use
// (vfs/miscfs/fifofs/fifo_socket_standin.h).  Weak, so the socket layer's
// replace them.

#include "vfs/miscfs/fifofs/fifo_socket_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: sockets.  No socket can be made, so a FIFO's first open fails
// with EOPNOTSUPP and leaves nothing behind; the other calls are never
// reached without a socket.
__attribute__((weak)) int socreate(int, struct socket**, int, int, struct lwp*, struct socket*) { return EOPNOTSUPP; }
__attribute__((weak)) int soclose(struct socket*) { return 0; }
__attribute__((weak)) int unp_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }
__attribute__((weak)) void socantsendmore(struct socket*) {}
__attribute__((weak)) void socantrcvmore(struct socket*) {}
__attribute__((weak)) int sopoll(struct socket*, int) { return 0; }
__attribute__((weak)) int soo_ioctl(struct file*, unsigned long, void*) { return EOPNOTSUPP; }
__attribute__((weak)) int soreceive(struct socket*, struct uio*, int*) { return EOPNOTSUPP; }
__attribute__((weak)) int sosend(struct socket*, struct uio*, int, struct lwp*) { return EOPNOTSUPP; }
__attribute__((weak)) kmutex_t* solockptr(struct socket*) { return nullptr; }
__attribute__((weak)) bool soreadable(struct socket*) { return false; }
__attribute__((weak)) bool so_cantsendmore(struct socket*) { return true; }
__attribute__((weak)) bool so_cantrcvmore(struct socket*) { return true; }
__attribute__((weak)) void so_clear_cantsendmore(struct socket*) {}
__attribute__((weak)) void so_clear_cantrcvmore(struct socket*) {}
__attribute__((weak)) long so_rcv_cc(struct socket*) { return 0; }
__attribute__((weak)) long so_snd_space(struct socket*) { return 0; }
__attribute__((weak)) long so_snd_lowat(struct socket*) { return 1; }
__attribute__((weak)) void so_knote_insert(struct socket*, bool, struct knote*) {}
__attribute__((weak)) bool so_knote_remove(struct socket*, bool, struct knote*) { return true; }

}  // extern "C"
