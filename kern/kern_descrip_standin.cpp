// Stand-ins for the descriptor, IPC and terminal limits
// (kern/kern_descrip_standin.h).  Weak, so the owners' definitions replace
// them.

#include "kern/kern_descrip_standin.h"

#include "sys/errno.h"
#include "sys/event.h"

extern "C" {

// stand-in: descriptors
__attribute__((weak)) int maxfiles = 1772;

// stand-in: descriptors.  No descriptor table exists: no descriptor is
// open, and no file has a mapping operation.
__attribute__((weak)) struct file* fd_getfile(unsigned) { return nullptr; }
__attribute__((weak)) void fd_putfile(unsigned) {}
__attribute__((weak)) int fd_file_mmap(struct file*, int64_t*, vsize_t, vm_prot_t, int*, int*, struct uvm_object**,
                                       vm_prot_t*) {
    return ENODEV;
}

// stand-in: descriptors (event queues).  No queue exists to collect an
// activated note.
__attribute__((weak)) void knote_activate(struct knote*) {}

// stand-in: inter-process communication
__attribute__((weak)) int ksem_max = 128;

// stand-in: terminals.  No pseudo-terminal exists, so any limit that is
// not negative can be made.
__attribute__((weak)) int pty_standin_maxptys = 992;
__attribute__((weak)) int pty_maxptys(int n, bool set) {
    if (set && n >= 0) pty_standin_maxptys = n;
    return pty_standin_maxptys;
}

}  // extern "C"
