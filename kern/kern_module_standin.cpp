// Stand-ins of the module framework: see kern/kern_module_standin.h.

#include "kern/kern_module_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: loading modules from files (the object loader answers ENOSYS
// for a file, so no module comes from one yet); no file is read
__attribute__((weak)) int module_vfs_open(const char*, bool, struct vnode**, int64_t*) { return ENOENT; }
__attribute__((weak)) int module_vfs_read(struct vnode*, void*, size_t, size_t*) { return EIO; }
__attribute__((weak)) void module_vfs_close(struct vnode*) {}

}  // extern "C"
