// The regs and fpregs files: the first thread's register sets, read and
// written at offsets within the set by ptrace's transfers (writes only
// while the thread is stopped).

#include "fs/procfs/procfs.h"

#include "sys/ptrace.h"

extern "C" {

int procfs_doregs(struct lwp* curl, struct lwp* l, struct procfs_node*, struct uio* uio) {
    return process_doregs(curl, l, uio);
}

int procfs_dofpregs(struct lwp* curl, struct lwp* l, struct procfs_node*, struct uio* uio) {
    return process_dofpregs(curl, l, uio);
}

}  // extern "C"
