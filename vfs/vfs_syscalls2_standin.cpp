// Stand-ins for the descriptor-relative lookup of the name, attribute and
// extended-attribute calls (declared in sys/syscallargs_vfs1.h).  Weak,
// so the owner's code replaces them.  Only the current directory anchors
// a lookup here.

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"

extern "C" {

// stand-in: open calls (descriptor-relative lookup)
__attribute__((weak)) int fd_nameiat(struct lwp*, int fdat, struct namei_request* req) {
    if (fdat != AT_FDCWD) return EBADF;
    return namei(req);
}
__attribute__((weak)) int fd_nameiat_simple_user(struct lwp*, int fdat, const char* path,
                                                 namei_simple_flags_t sflags, struct vnode** vp_ret) {
    if (fdat != AT_FDCWD) return EBADF;
    return nameiat_simple_user(nullptr, path, sflags, vp_ret);
}

}  // extern "C"
