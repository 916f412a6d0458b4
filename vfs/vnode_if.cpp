// The operation descriptors, in slot order.  Positions are byte offsets
// in each operation's argument record (sys/vnode_if.h).

#include "sys/vnode.h"

extern "C" {

const struct vnodeop_desc vop_default_desc = {
    VOP_DEFAULT_OFFSET, "default", 0, nullptr, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_bwrite_vp_offsets[] = {VOPARG_OFFSET(vop_bwrite_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_bwrite_desc = {
    VOP_BWRITE_OFFSET, "vop_bwrite", 0, vop_bwrite_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_lookup_vp_offsets[] = {VOPARG_OFFSET(vop_lookup_args, a_dvp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_lookup_desc = {
    VOP_LOOKUP_OFFSET, "vop_lookup", 0, vop_lookup_vp_offsets,
    VOPARG_OFFSET(vop_lookup_args, a_vpp), VDESC_NO_OFFSET, VOPARG_OFFSET(vop_lookup_args, a_cnp),
};

static const int vop_create_vp_offsets[] = {VOPARG_OFFSET(vop_create_args, a_dvp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_create_desc = {
    VOP_CREATE_OFFSET, "vop_create", 0, vop_create_vp_offsets,
    VOPARG_OFFSET(vop_create_args, a_vpp), VDESC_NO_OFFSET, VOPARG_OFFSET(vop_create_args, a_cnp),
};

static const int vop_mknod_vp_offsets[] = {VOPARG_OFFSET(vop_mknod_args, a_dvp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_mknod_desc = {
    VOP_MKNOD_OFFSET, "vop_mknod", 0, vop_mknod_vp_offsets,
    VOPARG_OFFSET(vop_mknod_args, a_vpp), VDESC_NO_OFFSET, VOPARG_OFFSET(vop_mknod_args, a_cnp),
};

static const int vop_open_vp_offsets[] = {VOPARG_OFFSET(vop_open_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_open_desc = {
    VOP_OPEN_OFFSET, "vop_open", 0, vop_open_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_open_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_close_vp_offsets[] = {VOPARG_OFFSET(vop_close_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_close_desc = {
    VOP_CLOSE_OFFSET, "vop_close", 0, vop_close_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_close_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_access_vp_offsets[] = {VOPARG_OFFSET(vop_access_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_access_desc = {
    VOP_ACCESS_OFFSET, "vop_access", 0, vop_access_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_access_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_getattr_vp_offsets[] = {VOPARG_OFFSET(vop_getattr_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_getattr_desc = {
    VOP_GETATTR_OFFSET, "vop_getattr", 0, vop_getattr_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_getattr_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_setattr_vp_offsets[] = {VOPARG_OFFSET(vop_setattr_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_setattr_desc = {
    VOP_SETATTR_OFFSET, "vop_setattr", 0, vop_setattr_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_setattr_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_read_vp_offsets[] = {VOPARG_OFFSET(vop_read_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_read_desc = {
    VOP_READ_OFFSET, "vop_read", 0, vop_read_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_read_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_write_vp_offsets[] = {VOPARG_OFFSET(vop_write_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_write_desc = {
    VOP_WRITE_OFFSET, "vop_write", 0, vop_write_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_write_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_fallocate_vp_offsets[] = {VOPARG_OFFSET(vop_fallocate_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_fallocate_desc = {
    VOP_FALLOCATE_OFFSET, "vop_fallocate", 0, vop_fallocate_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_fdiscard_vp_offsets[] = {VOPARG_OFFSET(vop_fdiscard_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_fdiscard_desc = {
    VOP_FDISCARD_OFFSET, "vop_fdiscard", 0, vop_fdiscard_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_ioctl_vp_offsets[] = {VOPARG_OFFSET(vop_ioctl_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_ioctl_desc = {
    VOP_IOCTL_OFFSET, "vop_ioctl", 0, vop_ioctl_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_ioctl_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_fcntl_vp_offsets[] = {VOPARG_OFFSET(vop_fcntl_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_fcntl_desc = {
    VOP_FCNTL_OFFSET, "vop_fcntl", 0, vop_fcntl_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_fcntl_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_poll_vp_offsets[] = {VOPARG_OFFSET(vop_poll_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_poll_desc = {
    VOP_POLL_OFFSET, "vop_poll", 0, vop_poll_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_kqfilter_vp_offsets[] = {VOPARG_OFFSET(vop_kqfilter_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_kqfilter_desc = {
    VOP_KQFILTER_OFFSET, "vop_kqfilter", 0, vop_kqfilter_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_revoke_vp_offsets[] = {VOPARG_OFFSET(vop_revoke_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_revoke_desc = {
    VOP_REVOKE_OFFSET, "vop_revoke", 0, vop_revoke_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_mmap_vp_offsets[] = {VOPARG_OFFSET(vop_mmap_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_mmap_desc = {
    VOP_MMAP_OFFSET, "vop_mmap", 0, vop_mmap_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_mmap_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_fsync_vp_offsets[] = {VOPARG_OFFSET(vop_fsync_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_fsync_desc = {
    VOP_FSYNC_OFFSET, "vop_fsync", 0, vop_fsync_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_fsync_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_seek_vp_offsets[] = {VOPARG_OFFSET(vop_seek_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_seek_desc = {
    VOP_SEEK_OFFSET, "vop_seek", 0, vop_seek_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_seek_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_remove_vp_offsets[] = {VOPARG_OFFSET(vop_remove_args, a_dvp), VOPARG_OFFSET(vop_remove_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_remove_desc = {
    VOP_REMOVE_OFFSET, "vop_remove", 0x303, vop_remove_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VOPARG_OFFSET(vop_remove_args, a_cnp),
};

static const int vop_link_vp_offsets[] = {VOPARG_OFFSET(vop_link_args, a_dvp), VOPARG_OFFSET(vop_link_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_link_desc = {
    VOP_LINK_OFFSET, "vop_link", 0x101, vop_link_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VOPARG_OFFSET(vop_link_args, a_cnp),
};

static const int vop_rename_vp_offsets[] = {VOPARG_OFFSET(vop_rename_args, a_fdvp), VOPARG_OFFSET(vop_rename_args, a_fvp), VOPARG_OFFSET(vop_rename_args, a_tdvp), VOPARG_OFFSET(vop_rename_args, a_tvp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_rename_desc = {
    VOP_RENAME_OFFSET, "vop_rename", 0xc0f, vop_rename_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VOPARG_OFFSET(vop_rename_args, a_fcnp),
};

static const int vop_mkdir_vp_offsets[] = {VOPARG_OFFSET(vop_mkdir_args, a_dvp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_mkdir_desc = {
    VOP_MKDIR_OFFSET, "vop_mkdir", 0, vop_mkdir_vp_offsets,
    VOPARG_OFFSET(vop_mkdir_args, a_vpp), VDESC_NO_OFFSET, VOPARG_OFFSET(vop_mkdir_args, a_cnp),
};

static const int vop_rmdir_vp_offsets[] = {VOPARG_OFFSET(vop_rmdir_args, a_dvp), VOPARG_OFFSET(vop_rmdir_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_rmdir_desc = {
    VOP_RMDIR_OFFSET, "vop_rmdir", 0x303, vop_rmdir_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VOPARG_OFFSET(vop_rmdir_args, a_cnp),
};

static const int vop_symlink_vp_offsets[] = {VOPARG_OFFSET(vop_symlink_args, a_dvp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_symlink_desc = {
    VOP_SYMLINK_OFFSET, "vop_symlink", 0, vop_symlink_vp_offsets,
    VOPARG_OFFSET(vop_symlink_args, a_vpp), VDESC_NO_OFFSET, VOPARG_OFFSET(vop_symlink_args, a_cnp),
};

static const int vop_readdir_vp_offsets[] = {VOPARG_OFFSET(vop_readdir_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_readdir_desc = {
    VOP_READDIR_OFFSET, "vop_readdir", 0, vop_readdir_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_readdir_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_readlink_vp_offsets[] = {VOPARG_OFFSET(vop_readlink_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_readlink_desc = {
    VOP_READLINK_OFFSET, "vop_readlink", 0, vop_readlink_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_readlink_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_abortop_vp_offsets[] = {VOPARG_OFFSET(vop_abortop_args, a_dvp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_abortop_desc = {
    VOP_ABORTOP_OFFSET, "vop_abortop", 0, vop_abortop_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VOPARG_OFFSET(vop_abortop_args, a_cnp),
};

static const int vop_inactive_vp_offsets[] = {VOPARG_OFFSET(vop_inactive_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_inactive_desc = {
    VOP_INACTIVE_OFFSET, "vop_inactive", 0x100, vop_inactive_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_reclaim_vp_offsets[] = {VOPARG_OFFSET(vop_reclaim_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_reclaim_desc = {
    VOP_RECLAIM_OFFSET, "vop_reclaim", 0, vop_reclaim_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_lock_vp_offsets[] = {VOPARG_OFFSET(vop_lock_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_lock_desc = {
    VOP_LOCK_OFFSET, "vop_lock", 0, vop_lock_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_unlock_vp_offsets[] = {VOPARG_OFFSET(vop_unlock_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_unlock_desc = {
    VOP_UNLOCK_OFFSET, "vop_unlock", 0, vop_unlock_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_bmap_vp_offsets[] = {VOPARG_OFFSET(vop_bmap_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_bmap_desc = {
    VOP_BMAP_OFFSET, "vop_bmap", 0, vop_bmap_vp_offsets,
    VOPARG_OFFSET(vop_bmap_args, a_vpp), VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_strategy_vp_offsets[] = {VOPARG_OFFSET(vop_strategy_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_strategy_desc = {
    VOP_STRATEGY_OFFSET, "vop_strategy", 0, vop_strategy_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_print_vp_offsets[] = {VOPARG_OFFSET(vop_print_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_print_desc = {
    VOP_PRINT_OFFSET, "vop_print", 0, vop_print_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_islocked_vp_offsets[] = {VOPARG_OFFSET(vop_islocked_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_islocked_desc = {
    VOP_ISLOCKED_OFFSET, "vop_islocked", 0, vop_islocked_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_pathconf_vp_offsets[] = {VOPARG_OFFSET(vop_pathconf_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_pathconf_desc = {
    VOP_PATHCONF_OFFSET, "vop_pathconf", 0, vop_pathconf_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_advlock_vp_offsets[] = {VOPARG_OFFSET(vop_advlock_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_advlock_desc = {
    VOP_ADVLOCK_OFFSET, "vop_advlock", 0, vop_advlock_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_whiteout_vp_offsets[] = {VOPARG_OFFSET(vop_whiteout_args, a_dvp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_whiteout_desc = {
    VOP_WHITEOUT_OFFSET, "vop_whiteout", 0, vop_whiteout_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VOPARG_OFFSET(vop_whiteout_args, a_cnp),
};

static const int vop_getpages_vp_offsets[] = {VOPARG_OFFSET(vop_getpages_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_getpages_desc = {
    VOP_GETPAGES_OFFSET, "vop_getpages", 0, vop_getpages_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_putpages_vp_offsets[] = {VOPARG_OFFSET(vop_putpages_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_putpages_desc = {
    VOP_PUTPAGES_OFFSET, "vop_putpages", 0, vop_putpages_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
};

static const int vop_closeextattr_vp_offsets[] = {VOPARG_OFFSET(vop_closeextattr_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_closeextattr_desc = {
    VOP_CLOSEEXTATTR_OFFSET, "vop_closeextattr", 0, vop_closeextattr_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_closeextattr_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_getextattr_vp_offsets[] = {VOPARG_OFFSET(vop_getextattr_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_getextattr_desc = {
    VOP_GETEXTATTR_OFFSET, "vop_getextattr", 0, vop_getextattr_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_getextattr_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_listextattr_vp_offsets[] = {VOPARG_OFFSET(vop_listextattr_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_listextattr_desc = {
    VOP_LISTEXTATTR_OFFSET, "vop_listextattr", 0, vop_listextattr_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_listextattr_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_openextattr_vp_offsets[] = {VOPARG_OFFSET(vop_openextattr_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_openextattr_desc = {
    VOP_OPENEXTATTR_OFFSET, "vop_openextattr", 0, vop_openextattr_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_openextattr_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_deleteextattr_vp_offsets[] = {VOPARG_OFFSET(vop_deleteextattr_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_deleteextattr_desc = {
    VOP_DELETEEXTATTR_OFFSET, "vop_deleteextattr", 0, vop_deleteextattr_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_deleteextattr_args, a_cred), VDESC_NO_OFFSET,
};

static const int vop_setextattr_vp_offsets[] = {VOPARG_OFFSET(vop_setextattr_args, a_vp), VDESC_NO_OFFSET};
const struct vnodeop_desc vop_setextattr_desc = {
    VOP_SETEXTATTR_OFFSET, "vop_setextattr", 0, vop_setextattr_vp_offsets,
    VDESC_NO_OFFSET, VOPARG_OFFSET(vop_setextattr_args, a_cred), VDESC_NO_OFFSET,
};

const struct vnodeop_desc* const vfs_op_descs[] = {
    &vop_default_desc,
    &vop_bwrite_desc,
    &vop_lookup_desc,
    &vop_create_desc,
    &vop_mknod_desc,
    &vop_open_desc,
    &vop_close_desc,
    &vop_access_desc,
    &vop_getattr_desc,
    &vop_setattr_desc,
    &vop_read_desc,
    &vop_write_desc,
    &vop_fallocate_desc,
    &vop_fdiscard_desc,
    &vop_ioctl_desc,
    &vop_fcntl_desc,
    &vop_poll_desc,
    &vop_kqfilter_desc,
    &vop_revoke_desc,
    &vop_mmap_desc,
    &vop_fsync_desc,
    &vop_seek_desc,
    &vop_remove_desc,
    &vop_link_desc,
    &vop_rename_desc,
    &vop_mkdir_desc,
    &vop_rmdir_desc,
    &vop_symlink_desc,
    &vop_readdir_desc,
    &vop_readlink_desc,
    &vop_abortop_desc,
    &vop_inactive_desc,
    &vop_reclaim_desc,
    &vop_lock_desc,
    &vop_unlock_desc,
    &vop_bmap_desc,
    &vop_strategy_desc,
    &vop_print_desc,
    &vop_islocked_desc,
    &vop_pathconf_desc,
    &vop_advlock_desc,
    &vop_whiteout_desc,
    &vop_getpages_desc,
    &vop_putpages_desc,
    &vop_closeextattr_desc,
    &vop_getextattr_desc,
    &vop_listextattr_desc,
    &vop_openextattr_desc,
    &vop_deleteextattr_desc,
    &vop_setextattr_desc,
    nullptr,
};

}  // extern "C"
