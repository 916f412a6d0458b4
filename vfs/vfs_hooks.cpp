// VFS hooks (sys/vfs_hooks.h).

#include "sys/vfs_hooks.h"

#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

using hooks_list = ilist<&vfs_hooks::vfs_hooks_list>;

// Guards the hook list, which the calls below change and walk, and stays held while hooks run. A
// hook that attached or detached one from inside its callback would wait on a mutex its own thread
// holds.
kmutex_t vfs_hooks_lock;
struct vfs_hooks* vfs_hooks_head;

}  // namespace

extern "C" {

// Must run before the first attach, as it empties the list.
void vfs_hooks_init(void) {
    mutex_init(&vfs_hooks_lock, MUTEX_DEFAULT, SPL_NONE);
    vfs_hooks_head = nullptr;
}

// Links the caller's own record, which must stay in place until it is detached; the newest hook
// runs first.
int vfs_hooks_attach(struct vfs_hooks* vfs_hooks) {
    mutex_enter(&vfs_hooks_lock);
    hooks_list(vfs_hooks_head).insert_head(vfs_hooks);
    mutex_exit(&vfs_hooks_lock);
    return 0;
}

int vfs_hooks_detach(struct vfs_hooks* vfs_hooks) {
    int error = ESRCH;
    mutex_enter(&vfs_hooks_lock);
    hooks_list list(vfs_hooks_head);
    for (struct vfs_hooks* hp : list) {
        if (hp == vfs_hooks) {
            // The loop is left at once, as hp is now off the list and must not be stepped from.
            list.remove(hp);
            error = 0;
            break;
        }
    }
    mutex_exit(&vfs_hooks_lock);
    return error;
}

void vfs_hooks_unmount(struct mount* mp) {
    mutex_enter(&vfs_hooks_lock);
    for (struct vfs_hooks* hp : hooks_list(vfs_hooks_head))
        if (hp->on_unmount != nullptr) (*hp->on_unmount)(mp);
    mutex_exit(&vfs_hooks_lock);
}

int vfs_hooks_reexport(struct mount* mp, const char* path, void* data) {
    int error = EJUSTRETURN;  // nobody took the request
    mutex_enter(&vfs_hooks_lock);
    for (struct vfs_hooks* hp : hooks_list(vfs_hooks_head)) {
        if (hp->on_reexport == nullptr) continue;
        error = (*hp->on_reexport)(mp, path, data);
        if (error != 0) break;
    }
    mutex_exit(&vfs_hooks_lock);
    return error;
}

}  // extern "C"
