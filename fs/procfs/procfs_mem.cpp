// The mem file: the target's address space at the file offset, through
// the same transfer as ptrace's, so its checks and its locking apply.

#include "fs/procfs/procfs.h"

#include "sys/ptrace.h"

extern "C" {

int procfs_domem(struct lwp* curl, struct lwp* l, struct procfs_node*, struct uio* uio) {
    return process_domem(curl, l, uio);
}

}  // extern "C"
