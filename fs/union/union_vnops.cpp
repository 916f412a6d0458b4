// The union vnode operations on names and on file data, and the vector
// of every union vnode operation (fs/union/union.h).  Node locking,
// inactivation, reclaim and print are in union_subr.cpp.

#include "fs/union/union.h"

#include "sys/errno.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {

// Not yet written: each answers EOPNOTSUPP until it is.
#define UNION_NOT_YET(name) \
    int name(void*) { return EOPNOTSUPP; }
UNION_NOT_YET(union_lookup)
UNION_NOT_YET(union_create)
UNION_NOT_YET(union_whiteout)
UNION_NOT_YET(union_mknod)
UNION_NOT_YET(union_open)
UNION_NOT_YET(union_close)
UNION_NOT_YET(union_access)
UNION_NOT_YET(union_getattr)
UNION_NOT_YET(union_setattr)
UNION_NOT_YET(union_read)
UNION_NOT_YET(union_write)
UNION_NOT_YET(union_ioctl)
UNION_NOT_YET(union_poll)
UNION_NOT_YET(union_revoke)
UNION_NOT_YET(union_mmap)
UNION_NOT_YET(union_fsync)
UNION_NOT_YET(union_seek)
UNION_NOT_YET(union_remove)
UNION_NOT_YET(union_link)
UNION_NOT_YET(union_rename)
UNION_NOT_YET(union_mkdir)
UNION_NOT_YET(union_rmdir)
UNION_NOT_YET(union_symlink)
UNION_NOT_YET(union_readdir)
UNION_NOT_YET(union_readlink)
UNION_NOT_YET(union_abortop)
UNION_NOT_YET(union_bmap)
UNION_NOT_YET(union_strategy)
UNION_NOT_YET(union_bwrite)
UNION_NOT_YET(union_pathconf)
UNION_NOT_YET(union_advlock)
UNION_NOT_YET(union_getpages)
UNION_NOT_YET(union_putpages)
UNION_NOT_YET(union_kqfilter)
#undef UNION_NOT_YET

int union_lookup1(struct vnode*, struct vnode**, struct vnode**, struct componentname*) { return EOPNOTSUPP; }

int (**union_vnodeop_p)(void*);

namespace {

const struct vnodeopv_entry_desc union_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, union_lookup},
    {&vop_create_desc, union_create},
    {&vop_whiteout_desc, union_whiteout},
    {&vop_mknod_desc, union_mknod},
    {&vop_open_desc, union_open},
    {&vop_close_desc, union_close},
    {&vop_access_desc, union_access},
    {&vop_getattr_desc, union_getattr},
    {&vop_setattr_desc, union_setattr},
    {&vop_read_desc, union_read},
    {&vop_write_desc, union_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, union_ioctl},
    {&vop_poll_desc, union_poll},
    {&vop_revoke_desc, union_revoke},
    {&vop_mmap_desc, union_mmap},
    {&vop_fsync_desc, union_fsync},
    {&vop_seek_desc, union_seek},
    {&vop_remove_desc, union_remove},
    {&vop_link_desc, union_link},
    {&vop_rename_desc, union_rename},
    {&vop_mkdir_desc, union_mkdir},
    {&vop_rmdir_desc, union_rmdir},
    {&vop_symlink_desc, union_symlink},
    {&vop_readdir_desc, union_readdir},
    {&vop_readlink_desc, union_readlink},
    {&vop_abortop_desc, union_abortop},
    {&vop_inactive_desc, union_inactive},
    {&vop_reclaim_desc, union_reclaim},
    {&vop_lock_desc, union_lock},
    {&vop_unlock_desc, union_unlock},
    {&vop_bmap_desc, union_bmap},
    {&vop_strategy_desc, union_strategy},
    {&vop_bwrite_desc, union_bwrite},
    {&vop_print_desc, union_print},
    {&vop_islocked_desc, union_islocked},
    {&vop_pathconf_desc, union_pathconf},
    {&vop_advlock_desc, union_advlock},
    {&vop_getpages_desc, union_getpages},
    {&vop_putpages_desc, union_putpages},
    {&vop_kqfilter_desc, union_kqfilter},
    {nullptr, nullptr},
};
static_assert(sizeof union_vnodeop_entries / sizeof union_vnodeop_entries[0] == 44, "43 entries and the end");

}  // namespace

const struct vnodeopv_desc union_vnodeop_opv_desc = {&union_vnodeop_p, union_vnodeop_entries};
const struct vnodeopv_desc* const union_vnodeopv_descs[] = {&union_vnodeop_opv_desc, nullptr};

}  // extern "C"
