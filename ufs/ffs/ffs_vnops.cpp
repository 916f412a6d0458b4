// The fast file system's operation vectors (files, device nodes, named
// pipes), its UFS operations table and its page-layer table.

#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
// Binds the generic vnode operations to the functions that carry them out for inodes of this file
// system. Each of the three tables pairs operation descriptors with handlers, and a descriptor
// record joins a table to one of the vector pointers declared here, so that the vnode layer can
// build the vector and store its address. The pointers start out null and must be filled before a
// vnode uses them. Calls then go from the vector to FFS, UFS or generic code, and the shared UFS
// and page code comes back to FFS through the two hook tables at the end.
int (**ffs_vnodeop_p)(void*);
// Device nodes have their own vector because their inode lives in this file system while their I/O
// belongs to the device.
int (**ffs_specop_p)(void*);
int (**ffs_fifoop_p)(void*);
}

namespace {

// FFS supplies data I/O, fsync, reclaim and extended attributes; names, attributes and block
// mapping come from the shared UFS code, locking and paging from genfs. The default row covers
// operations with no row of their own. The null row must stay last: the descriptor carries no
// length, so it is the only end mark.
const struct vnodeopv_entry_desc ffs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, ufs_lookup},
    {&vop_create_desc, ufs_create},
    {&vop_whiteout_desc, ufs_whiteout},
    {&vop_mknod_desc, ufs_mknod},
    {&vop_open_desc, ufs_open},
    {&vop_close_desc, ufs_close},
    {&vop_access_desc, ufs_access},
    {&vop_getattr_desc, ufs_getattr},
    {&vop_setattr_desc, ufs_setattr},
    {&vop_read_desc, ffs_read},
    {&vop_write_desc, ffs_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, genfs_poll},
    {&vop_kqfilter_desc, genfs_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, ffs_fsync},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, ufs_remove},
    {&vop_link_desc, ufs_link},
    {&vop_rename_desc, ufs_rename},
    {&vop_mkdir_desc, ufs_mkdir},
    {&vop_rmdir_desc, ufs_rmdir},
    {&vop_symlink_desc, ufs_symlink},
    {&vop_readdir_desc, ufs_readdir},
    {&vop_readlink_desc, ufs_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_reclaim_desc, ffs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, ufs_bmap},
    {&vop_strategy_desc, ufs_strategy},
    {&vop_print_desc, ufs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, ufs_pathconf},
    {&vop_advlock_desc, ufs_advlock},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {&vop_openextattr_desc, ffs_openextattr},
    {&vop_closeextattr_desc, ffs_closeextattr},
    {&vop_getextattr_desc, ffs_getextattr},
    {&vop_setextattr_desc, ffs_setextattr},
    {&vop_listextattr_desc, ffs_listextattr},
    {&vop_deleteextattr_desc, ffs_deleteextattr},
    {nullptr, nullptr},
};

// Access, attributes, inactivation and reclaim use the same handlers as regular files, since the
// node is still an inode on disk. Close, read and write go through ufsspec wrappers, while open,
// ioctl, poll and strategy go straight to specfs. Operations that change a directory have no
// meaning here and are bound to genfs_badop.
const struct vnodeopv_entry_desc ffs_specop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, spec_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, spec_open},
    {&vop_close_desc, ufsspec_close},
    {&vop_access_desc, ufs_access},
    {&vop_getattr_desc, ufs_getattr},
    {&vop_setattr_desc, ufs_setattr},
    {&vop_read_desc, ufsspec_read},
    {&vop_write_desc, ufsspec_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, spec_fdiscard},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, spec_poll},
    {&vop_kqfilter_desc, spec_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, spec_mmap},
    {&vop_fsync_desc, ffs_spec_fsync},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_reclaim_desc, ffs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_strategy_desc, spec_strategy},
    {&vop_print_desc, ufs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, spec_pathconf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {&vop_openextattr_desc, ffs_openextattr},
    {&vop_closeextattr_desc, ffs_closeextattr},
    {&vop_getextattr_desc, ffs_getextattr},
    {&vop_setextattr_desc, ffs_setextattr},
    {&vop_listextattr_desc, ffs_listextattr},
    {&vop_deleteextattr_desc, ffs_deleteextattr},
    {nullptr, nullptr},
};

// Rows bound to vn_fifo_bypass hand the operation to the fifo code; the others keep inode state,
// locking and extended attributes with this file system. Fsync is the regular-file handler, not
// the device one. Revoke and putpages are bypassed here, though both other tables give them to
// genfs.
const struct vnodeopv_entry_desc ffs_fifoop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, vn_fifo_bypass},
    {&vop_create_desc, vn_fifo_bypass},
    {&vop_mknod_desc, vn_fifo_bypass},
    {&vop_open_desc, vn_fifo_bypass},
    {&vop_close_desc, ufsfifo_close},
    {&vop_access_desc, ufs_access},
    {&vop_getattr_desc, ufs_getattr},
    {&vop_setattr_desc, ufs_setattr},
    {&vop_read_desc, ufsfifo_read},
    {&vop_write_desc, ufsfifo_write},
    {&vop_fallocate_desc, vn_fifo_bypass},
    {&vop_fdiscard_desc, vn_fifo_bypass},
    {&vop_ioctl_desc, vn_fifo_bypass},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, vn_fifo_bypass},
    {&vop_kqfilter_desc, vn_fifo_bypass},
    {&vop_revoke_desc, vn_fifo_bypass},
    {&vop_mmap_desc, vn_fifo_bypass},
    {&vop_fsync_desc, ffs_fsync},
    {&vop_seek_desc, vn_fifo_bypass},
    {&vop_remove_desc, vn_fifo_bypass},
    {&vop_link_desc, vn_fifo_bypass},
    {&vop_rename_desc, vn_fifo_bypass},
    {&vop_mkdir_desc, vn_fifo_bypass},
    {&vop_rmdir_desc, vn_fifo_bypass},
    {&vop_symlink_desc, vn_fifo_bypass},
    {&vop_readdir_desc, vn_fifo_bypass},
    {&vop_readlink_desc, vn_fifo_bypass},
    {&vop_abortop_desc, vn_fifo_bypass},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_reclaim_desc, ffs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, vn_fifo_bypass},
    {&vop_strategy_desc, vn_fifo_bypass},
    {&vop_print_desc, ufs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, vn_fifo_bypass},
    {&vop_advlock_desc, vn_fifo_bypass},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_putpages_desc, vn_fifo_bypass},
    {&vop_openextattr_desc, ffs_openextattr},
    {&vop_closeextattr_desc, ffs_closeextattr},
    {&vop_getextattr_desc, ffs_getextattr},
    {&vop_setextattr_desc, ffs_setextattr},
    {&vop_listextattr_desc, ffs_listextattr},
    {&vop_deleteextattr_desc, ffs_deleteextattr},
    {nullptr, nullptr},
};

// Entries besides the default and the terminator.
template <size_t N>
constexpr size_t ops_in(const struct vnodeopv_entry_desc (&)[N]) {
    // N comes from the array's type, so the count is fixed at compile time: the file table has 51
    // rows, giving 49. A table needs both the default and the null row, or the unsigned
    // subtraction is off or wraps.
    return N - 2;
}
// Stops the build when a row is added or dropped without changing the number. It checks the count
// only: a wrong handler, or one row repeated in place of another, still passes.
static_assert(ops_in(ffs_vnodeop_entries) == 49, "file vector");
// One fewer than the file table, which alone has a whiteout row.
static_assert(ops_in(ffs_specop_entries) == 48, "device vector");
// Two fewer than the file table: neither whiteout nor getpages has a row, so both are left to the
// default.
static_assert(ops_in(ffs_fifoop_entries) == 47, "named-pipe vector");

}  // namespace

extern "C" {
// The explicit extern matters: a namespace-scope const is otherwise local to its file in C++, even
// inside an extern "C" block. The entry tables stay local and are reached through these records.
extern const struct vnodeopv_desc ffs_vnodeop_opv_desc = {&ffs_vnodeop_p, ffs_vnodeop_entries};
extern const struct vnodeopv_desc ffs_specop_opv_desc = {&ffs_specop_p, ffs_specop_entries};
extern const struct vnodeopv_desc ffs_fifoop_opv_desc = {&ffs_fifoop_p, ffs_fifoop_entries};

// Ends with a null pointer in place of a count, so a new vector's record must go before it.
extern const struct vnodeopv_desc* const ffs_vnodeopv_descs[] = {
    &ffs_vnodeop_opv_desc,
    &ffs_specop_opv_desc,
    &ffs_fifoop_opv_desc,
    nullptr,
};

// Lets shared UFS code reach FFS allocation, truncation and inode updates without naming FFS.
// Designators must follow the member order of struct ufs_ops, and a member left out is zero.
extern const struct ufs_ops ffs_ufsops = {
    .uo_itimes = ffs_itimes,
    .uo_update = ffs_update,
    .uo_truncate = ffs_truncate,
    .uo_valloc = ffs_valloc,
    .uo_vfree = ffs_vfree,
    .uo_balloc = ffs_balloc,
    .uo_snapgone = ffs_snapgone,
};

// Hooks for the genfs page code behind getpages and putpages. Only the size hook is FFS's own. The
// allocation hook, ufs_gop_alloc, is also called directly when the journal file is laid out.
extern const struct genfsops ffs_genfsops = {
    .gop_size = ffs_gop_size,
    .gop_alloc = ufs_gop_alloc,
    .gop_write = genfs_gop_write,
    .gop_markupdate = ufs_gop_markupdate,
};
}
