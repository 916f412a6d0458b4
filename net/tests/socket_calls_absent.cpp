// The socket system calls for the programs that model the socket layer
// themselves: every call is ENOSYS, as before the calls existed.

#include "sys/errno.h"
#include "sys/syscallargs_socket.h"

extern "C" {
// The error is the function's own return value, a positive errno rather than -1. The unnamed
// parameters are never read or written, so null arguments give the same result and the register_t
// result keeps whatever the caller put there. Unlike the weak soo_ioctl below, these are strong
// definitions: linking a second strong definition of one of them is a duplicate symbol error.
int sys_recvmsg(struct lwp*, const struct sys_recvmsg_args*, register_t*) { return ENOSYS; }
int sys_sendmsg(struct lwp*, const struct sys_sendmsg_args*, register_t*) { return ENOSYS; }
int sys_recvfrom(struct lwp*, const struct sys_recvfrom_args*, register_t*) { return ENOSYS; }
int sys_accept(struct lwp*, const struct sys_accept_args*, register_t*) { return ENOSYS; }
// No address or length is stored, so a caller's buffers still hold their earlier contents
// afterwards.
int sys_getpeername(struct lwp*, const struct sys_getpeername_args*, register_t*) { return ENOSYS; }
int sys_getsockname(struct lwp*, const struct sys_getsockname_args*, register_t*) { return ENOSYS; }
int sys_connect(struct lwp*, const struct sys_connect_args*, register_t*) { return ENOSYS; }
int sys_bind(struct lwp*, const struct sys_bind_args*, register_t*) { return ENOSYS; }
int sys_setsockopt(struct lwp*, const struct sys_setsockopt_args*, register_t*) { return ENOSYS; }
int sys_listen(struct lwp*, const struct sys_listen_args*, register_t*) { return ENOSYS; }
int sys_getsockopt(struct lwp*, const struct sys_getsockopt_args*, register_t*) { return ENOSYS; }
int sys_sendto(struct lwp*, const struct sys_sendto_args*, register_t*) { return ENOSYS; }
int sys_shutdown(struct lwp*, const struct sys_shutdown_args*, register_t*) { return ENOSYS; }
// No descriptor pair is created or reported, so there is nothing to close after the call.
int sys_socketpair(struct lwp*, const struct sys_socketpair_args*, register_t*) { return ENOSYS; }
int sys___socket30(struct lwp*, const struct sys___socket30_args*, register_t*) { return ENOSYS; }
int sys_paccept(struct lwp*, const struct sys_paccept_args*, register_t*) { return ENOSYS; }
// An empty batch fails as well, since the arguments are not looked at before ENOSYS is returned.
int sys_recvmmsg(struct lwp*, const struct sys_recvmmsg_args*, register_t*) { return ENOSYS; }
int sys_sendmmsg(struct lwp*, const struct sys_sendmmsg_args*, register_t*) { return ENOSYS; }
}  // extern "C"

// The socket ioctl, where the program does not model it itself.
extern "C" __attribute__((weak)) int soo_ioctl(struct file*, unsigned long, void*) { return EOPNOTSUPP; }
