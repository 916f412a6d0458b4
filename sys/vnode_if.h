// The vnode operation interface: one descriptor per operation, the
// argument record of each, and the VOP_* dispatchers.
//
// A dispatcher builds its record on the caller's stack, descriptor first,
// and calls the routine in the operation's slot of its first vnode's
// vector; it takes no locks and checks nothing.  Generic and layered code
// reads the descriptor to find the record's vnodes, credential and
// component name, and which vnodes the operation releases (bits 0x1..0x8)
// or unlocks (0x100..0x800).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/vnode.h"
#include "uvm/uvm_prot.h"

// Forward declarations are enough for these types because the records only carry pointers to them.
// struct vnode is the exception: VCALL reads its v_op member and VOP_PUTPAGES names its
// v_interlock, so the full definition from sys/vnode.h must be visible before the dispatchers.
struct vnode;
struct buf;
struct componentname;
struct vattr;
struct uio;
struct knote;
struct flock;
struct vm_page;

// What generic code needs to handle an operation without knowing its record type. The offsets are
// byte positions counted from the start of the argument record, so a handler holding only a void
// pointer can find a member by adding the offset to it.
struct vnodeop_desc {
    // Must equal the operation's VOP_*_OFFSET value. The dispatchers index with the constant and
    // code holding only a descriptor has just this field, so a mismatch would send the two to
    // different routines.
    int vdesc_offset;  // slot in every vector; 0 is the default
    const char* vdesc_name;
    int vdesc_flags;   // VDESC_VP*_WILLRELE, VDESC_VP*_WILLUNLOCK
    // A list rather than a range because vnode arguments need not be adjacent. With 8-byte
    // pointers, vop_rename_args has its vnodes at bytes 8, 16, 32 and 40, with a component name at
    // 24 between the two pairs.
    const int* vdesc_vp_offsets;  // byte positions of the vnode arguments, ended by VDESC_NO_OFFSET
    // Position of the struct vnode ** member through which a routine hands a vnode back, as a_vpp
    // in vop_lookup_args. It is kept apart from vdesc_vp_offsets because it needs one more
    // dereference to reach a vnode.
    int vdesc_vpp_offset;
    int vdesc_cred_offset;
    // There is room for one position only, so an operation with two component names, such as
    // rename, can expose just one of them here. Code that needs both has to use the real record
    // type.
    int vdesc_componentname_offset;
};

// Negative so that it cannot collide with a real position. Zero would not be negative, but it is
// not free either, being the position of a_desc in each record.
#define VDESC_NO_OFFSET (-1)
// Two groups of four bits, one bit per vnode argument, which is just enough for the four vnodes of
// a rename. The unlock bit is the release bit shifted left by 8: for the third vnode, 0x0004 << 8
// is 0x0400. A fifth vnode argument would need a new bit in both groups.
#define VDESC_VP0_WILLRELE 0x0001
#define VDESC_VP1_WILLRELE 0x0002
#define VDESC_VP2_WILLRELE 0x0004
#define VDESC_VP3_WILLRELE 0x0008
#define VDESC_VP0_WILLUNLOCK 0x0100
#define VDESC_VP1_WILLUNLOCK 0x0200
#define VDESC_VP2_WILLUNLOCK 0x0400
#define VDESC_VP3_WILLUNLOCK 0x0800

// Takes the record's tag without the word struct, as in VOPARG_OFFSET(vop_lookup_args, a_vpp),
// which gives 16 with 8-byte pointers. The cast turns the unsigned size_t of offsetof into the int
// that the descriptor fields use, so that it can share them with the negative VDESC_NO_OFFSET.
#define VOPARG_OFFSET(record, member) static_cast<int>(offsetof(struct record, member))

// One entry of a file system's sparse list: the operation and its routine.
// A list starts with the default routine and ends with a NULL operation.
struct vnodeopv_entry_desc {
    // The operation is named by descriptor rather than by slot number, so a list may be sparse and
    // does not depend on the numbering. NULL here is the end mark, so an entry without a
    // descriptor cuts off the entries after it.
    const struct vnodeop_desc* opve_op;
    // Routines share this one signature and receive the record as a void pointer. Each must
    // convert it to the argument type of the operation it is listed under; the compiler cannot
    // catch a routine listed under the wrong one.
    int (*opve_impl)(void*);
};

// A vector to build: where the built vector goes, and its entry list.
struct vnodeopv_desc {
    // A vector is an array of routine pointers, so a variable holding one has type int (**)(void
    // *), and this is the address of that variable. The indirection lets the list be constant data
    // while the vector itself is built later; the variable is of no use for dispatch until
    // vfs_opv_init has run.
    int (***opv_desc_vector_p)(void*);
    const struct vnodeopv_entry_desc* opv_desc_ops;
};

// The descriptors in slot order, ended by NULL.
extern "C" const struct vnodeop_desc* const vfs_op_descs[];

extern "C" {
// The usual default routine: EOPNOTSUPP.
int vn_default_error(void* v);
// Builds the vectors of a NULL-ended list (each of VNODE_OPS_COUNT slots,
// every slot a file system leaves empty holding its default routine).
void vfs_opv_init(const struct vnodeopv_desc* const* vopvdpp);
// Counterpart of vfs_opv_init, taking the same kind of NULL-ended list. No vnode may still be
// dispatched through a vector once it is freed, because VCALL reads the routine out of it on each
// call.
void vfs_opv_free(const struct vnodeopv_desc* const* vopvdpp);
// The built-in vectors (dead, FIFO, special device, syncer), built by
// vfsinit.
extern const struct vnodeopv_desc* const vfs_special_vnodeopv_descs[];
}

// Every argument record starts with its descriptor; generic code reads
// the rest through it.
struct vop_generic_args {
    // The dispatchers set this before the call, so a routine shared by several slots can learn
    // which operation it is serving. It has to stay the first member of each record, since only
    // then can a void pointer to an unknown record be read as this type.
    const struct vnodeop_desc* a_desc;
};

// The routine in slot `off` of vp's vector, called with the record.
#define VCALL(vp, off, ap) ((*((vp)->v_op[(off)]))(ap))

// Operation slots: the index of each operation in every vector.
enum : int {
    // Slot 0 has no VOP_* dispatcher in this header. It is the place of the default routine, which
    // a file system's list names through vop_default_desc and which stands in for operations the
    // list leaves out.
    VOP_DEFAULT_OFFSET = 0,
    VOP_BWRITE_OFFSET = 1,
    VOP_LOOKUP_OFFSET = 2,
    VOP_CREATE_OFFSET = 3,
    VOP_MKNOD_OFFSET = 4,
    VOP_OPEN_OFFSET = 5,
    VOP_CLOSE_OFFSET = 6,
    VOP_ACCESS_OFFSET = 7,
    VOP_GETATTR_OFFSET = 8,
    VOP_SETATTR_OFFSET = 9,
    VOP_READ_OFFSET = 10,
    VOP_WRITE_OFFSET = 11,
    VOP_FALLOCATE_OFFSET = 12,
    VOP_FDISCARD_OFFSET = 13,
    VOP_IOCTL_OFFSET = 14,
    VOP_FCNTL_OFFSET = 15,
    VOP_POLL_OFFSET = 16,
    VOP_KQFILTER_OFFSET = 17,
    VOP_REVOKE_OFFSET = 18,
    VOP_MMAP_OFFSET = 19,
    VOP_FSYNC_OFFSET = 20,
    VOP_SEEK_OFFSET = 21,
    VOP_REMOVE_OFFSET = 22,
    VOP_LINK_OFFSET = 23,
    VOP_RENAME_OFFSET = 24,
    VOP_MKDIR_OFFSET = 25,
    VOP_RMDIR_OFFSET = 26,
    VOP_SYMLINK_OFFSET = 27,
    VOP_READDIR_OFFSET = 28,
    VOP_READLINK_OFFSET = 29,
    VOP_ABORTOP_OFFSET = 30,
    VOP_INACTIVE_OFFSET = 31,
    VOP_RECLAIM_OFFSET = 32,
    VOP_LOCK_OFFSET = 33,
    VOP_UNLOCK_OFFSET = 34,
    VOP_BMAP_OFFSET = 35,
    VOP_STRATEGY_OFFSET = 36,
    VOP_PRINT_OFFSET = 37,
    VOP_ISLOCKED_OFFSET = 38,
    VOP_PATHCONF_OFFSET = 39,
    VOP_ADVLOCK_OFFSET = 40,
    VOP_WHITEOUT_OFFSET = 41,
    VOP_GETPAGES_OFFSET = 42,
    VOP_PUTPAGES_OFFSET = 43,
    VOP_CLOSEEXTATTR_OFFSET = 44,
    VOP_GETEXTATTR_OFFSET = 45,
    VOP_LISTEXTATTR_OFFSET = 46,
    VOP_OPENEXTATTR_OFFSET = 47,
    VOP_DELETEEXTATTR_OFFSET = 48,
    VOP_SETEXTATTR_OFFSET = 49,
    // One more than the last slot: slots run from 0 to 49, so a vector has 50 entries. A new
    // operation needs its slot, this count, its descriptor and its place in vfs_op_descs changed
    // together. The numbers are compiled into the inline dispatchers, so callers and vectors built
    // with different numbering would call the wrong routines.
    VNODE_OPS_COUNT = 50,
};

extern "C" {
// Descriptors are shared objects with one definition each, so their addresses can serve as the
// identity of an operation: entry lists name them by address and each dispatcher stores one in
// a_desc.
extern const struct vnodeop_desc vop_default_desc;
extern const struct vnodeop_desc vop_bwrite_desc;
extern const struct vnodeop_desc vop_lookup_desc;
extern const struct vnodeop_desc vop_create_desc;
extern const struct vnodeop_desc vop_mknod_desc;
extern const struct vnodeop_desc vop_open_desc;
extern const struct vnodeop_desc vop_close_desc;
extern const struct vnodeop_desc vop_access_desc;
extern const struct vnodeop_desc vop_getattr_desc;
extern const struct vnodeop_desc vop_setattr_desc;
extern const struct vnodeop_desc vop_read_desc;
extern const struct vnodeop_desc vop_write_desc;
extern const struct vnodeop_desc vop_fallocate_desc;
extern const struct vnodeop_desc vop_fdiscard_desc;
extern const struct vnodeop_desc vop_ioctl_desc;
extern const struct vnodeop_desc vop_fcntl_desc;
extern const struct vnodeop_desc vop_poll_desc;
extern const struct vnodeop_desc vop_kqfilter_desc;
extern const struct vnodeop_desc vop_revoke_desc;
extern const struct vnodeop_desc vop_mmap_desc;
extern const struct vnodeop_desc vop_fsync_desc;
extern const struct vnodeop_desc vop_seek_desc;
extern const struct vnodeop_desc vop_remove_desc;
extern const struct vnodeop_desc vop_link_desc;
extern const struct vnodeop_desc vop_rename_desc;
extern const struct vnodeop_desc vop_mkdir_desc;
extern const struct vnodeop_desc vop_rmdir_desc;
extern const struct vnodeop_desc vop_symlink_desc;
extern const struct vnodeop_desc vop_readdir_desc;
extern const struct vnodeop_desc vop_readlink_desc;
extern const struct vnodeop_desc vop_abortop_desc;
extern const struct vnodeop_desc vop_inactive_desc;
extern const struct vnodeop_desc vop_reclaim_desc;
extern const struct vnodeop_desc vop_lock_desc;
extern const struct vnodeop_desc vop_unlock_desc;
extern const struct vnodeop_desc vop_bmap_desc;
extern const struct vnodeop_desc vop_strategy_desc;
extern const struct vnodeop_desc vop_print_desc;
extern const struct vnodeop_desc vop_islocked_desc;
extern const struct vnodeop_desc vop_pathconf_desc;
extern const struct vnodeop_desc vop_advlock_desc;
extern const struct vnodeop_desc vop_whiteout_desc;
extern const struct vnodeop_desc vop_getpages_desc;
extern const struct vnodeop_desc vop_putpages_desc;
extern const struct vnodeop_desc vop_closeextattr_desc;
extern const struct vnodeop_desc vop_getextattr_desc;
extern const struct vnodeop_desc vop_listextattr_desc;
extern const struct vnodeop_desc vop_openextattr_desc;
extern const struct vnodeop_desc vop_deleteextattr_desc;
extern const struct vnodeop_desc vop_setextattr_desc;
}

// Has the same members as vop_strategy_args, yet each operation keeps its own type. Only a_desc
// tells the two apart at run time, so a routine serving both must look there and not at the
// layout.
struct vop_bwrite_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    struct buf* a_bp;
};
static inline int VOP_BWRITE(struct vnode* vp, struct buf* bp) {
    // The record is not cleared first, here or in the other dispatchers. A member added to a
    // record must therefore also be assigned in its dispatcher, or the routine would read an
    // indeterminate value.
    struct vop_bwrite_args a;
    a.a_desc = &vop_bwrite_desc;
    a.a_vp = vp;
    a.a_bp = bp;
    return VCALL(vp, VOP_BWRITE_OFFSET, &a);
}

struct vop_lookup_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct vnode** a_vpp;
    struct componentname* a_cnp;
};
// The int result is left for the error, so the vnode found travels back through vpp, which points
// at the caller's variable. The lookup runs in the file system of the directory dvp, as no other
// vnode is known yet.
static inline int VOP_LOOKUP(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp) {
    struct vop_lookup_args a;
    a.a_desc = &vop_lookup_desc;
    a.a_dvp = dvp;
    a.a_vpp = vpp;
    a.a_cnp = cnp;
    return VCALL(dvp, VOP_LOOKUP_OFFSET, &a);
}

// Shares its member layout with the mknod and mkdir records. The node does not exist yet, so the
// parent directory picks the routine, vap describes what to make, and vpp is where the new vnode
// is handed back.
struct vop_create_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct vnode** a_vpp;
    struct componentname* a_cnp;
    struct vattr* a_vap;
};
static inline int VOP_CREATE(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, struct vattr* vap) {
    struct vop_create_args a;
    a.a_desc = &vop_create_desc;
    a.a_dvp = dvp;
    a.a_vpp = vpp;
    a.a_cnp = cnp;
    a.a_vap = vap;
    return VCALL(dvp, VOP_CREATE_OFFSET, &a);
}

struct vop_mknod_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct vnode** a_vpp;
    struct componentname* a_cnp;
    struct vattr* a_vap;
};
static inline int VOP_MKNOD(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, struct vattr* vap) {
    struct vop_mknod_args a;
    a.a_desc = &vop_mknod_desc;
    a.a_dvp = dvp;
    a.a_vpp = vpp;
    a.a_cnp = cnp;
    a.a_vap = vap;
    return VCALL(dvp, VOP_MKNOD_OFFSET, &a);
}

// The mode is a plain int in both this record and vop_access_args, so the compiler will not notice
// a mix-up. By BSD convention open takes file flags such as FREAD and FWRITE, while access takes
// permission bits such as VREAD and VWRITE.
struct vop_open_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_mode;
    kauth_cred_t a_cred;
};
static inline int VOP_OPEN(struct vnode* vp, int mode, kauth_cred_t cred) {
    struct vop_open_args a;
    a.a_desc = &vop_open_desc;
    a.a_vp = vp;
    a.a_mode = mode;
    a.a_cred = cred;
    return VCALL(vp, VOP_OPEN_OFFSET, &a);
}

struct vop_close_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_fflag;
    kauth_cred_t a_cred;
};
// The flags are those of the open being undone, by BSD convention, so that a routine that counts
// readers or writers at open can take the same ones off again here.
static inline int VOP_CLOSE(struct vnode* vp, int fflag, kauth_cred_t cred) {
    struct vop_close_args a;
    a.a_desc = &vop_close_desc;
    a.a_vp = vp;
    a.a_fflag = fflag;
    a.a_cred = cred;
    return VCALL(vp, VOP_CLOSE_OFFSET, &a);
}

struct vop_access_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_mode;
    kauth_cred_t a_cred;
};
static inline int VOP_ACCESS(struct vnode* vp, int mode, kauth_cred_t cred) {
    struct vop_access_args a;
    a.a_desc = &vop_access_desc;
    a.a_vp = vp;
    a.a_mode = mode;
    a.a_cred = cred;
    return VCALL(vp, VOP_ACCESS_OFFSET, &a);
}

struct vop_getattr_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    struct vattr* a_vap;
    kauth_cred_t a_cred;
};
// Here vap is where the answer goes, while VOP_SETATTR has the same parameter list and reads its
// new values from vap. Swapping the two names still compiles and turns a query into a change.
static inline int VOP_GETATTR(struct vnode* vp, struct vattr* vap, kauth_cred_t cred) {
    struct vop_getattr_args a;
    a.a_desc = &vop_getattr_desc;
    a.a_vp = vp;
    a.a_vap = vap;
    a.a_cred = cred;
    return VCALL(vp, VOP_GETATTR_OFFSET, &a);
}

struct vop_setattr_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    struct vattr* a_vap;
    kauth_cred_t a_cred;
};
static inline int VOP_SETATTR(struct vnode* vp, struct vattr* vap, kauth_cred_t cred) {
    struct vop_setattr_args a;
    a.a_desc = &vop_setattr_desc;
    a.a_vp = vp;
    a.a_vap = vap;
    a.a_cred = cred;
    return VCALL(vp, VOP_SETATTR_OFFSET, &a);
}

// The uio holds the buffers, the file offset and the count left to move, and a transfer advances
// it as it goes. The int result carries only an error, so a caller learns how much was moved by
// comparing the uio's residual count before and after.
struct vop_read_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    struct uio* a_uio;
    int a_ioflag;
    kauth_cred_t a_cred;
};
static inline int VOP_READ(struct vnode* vp, struct uio* uio, int ioflag, kauth_cred_t cred) {
    struct vop_read_args a;
    a.a_desc = &vop_read_desc;
    a.a_vp = vp;
    a.a_uio = uio;
    a.a_ioflag = ioflag;
    a.a_cred = cred;
    return VCALL(vp, VOP_READ_OFFSET, &a);
}

struct vop_write_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    struct uio* a_uio;
    int a_ioflag;
    kauth_cred_t a_cred;
};
static inline int VOP_WRITE(struct vnode* vp, struct uio* uio, int ioflag, kauth_cred_t cred) {
    struct vop_write_args a;
    a.a_desc = &vop_write_desc;
    a.a_vp = vp;
    a.a_uio = uio;
    a.a_ioflag = ioflag;
    a.a_cred = cred;
    return VCALL(vp, VOP_WRITE_OFFSET, &a);
}

// The range is a start and a length, not two ends. For the bytes from 4096 up to 12288 the call
// takes pos 4096 and len 8192, whereas VOP_FSYNC and VOP_PUTPAGES name a range by its low and high
// offsets.
struct vop_fallocate_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int64_t a_pos;
    int64_t a_len;
};
static inline int VOP_FALLOCATE(struct vnode* vp, int64_t pos, int64_t len) {
    struct vop_fallocate_args a;
    a.a_desc = &vop_fallocate_desc;
    a.a_vp = vp;
    a.a_pos = pos;
    a.a_len = len;
    return VCALL(vp, VOP_FALLOCATE_OFFSET, &a);
}

struct vop_fdiscard_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int64_t a_pos;
    int64_t a_len;
};
static inline int VOP_FDISCARD(struct vnode* vp, int64_t pos, int64_t len) {
    struct vop_fdiscard_args a;
    a.a_desc = &vop_fdiscard_desc;
    a.a_vp = vp;
    a.a_pos = pos;
    a.a_len = len;
    return VCALL(vp, VOP_FDISCARD_OFFSET, &a);
}

struct vop_ioctl_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    // Wider than the command of vop_fcntl_args on platforms where long has 64 bits. A value such
    // as 0x100000001 arrives here whole, but passed to VOP_FCNTL it would be cut to 1 by the
    // conversion to unsigned int.
    unsigned long a_command;
    // An untyped pointer whose real type depends on the command, so the caller and the routine
    // must agree on it; neither the dispatcher nor the record carries a size.
    void* a_data;
    int a_fflag;
    kauth_cred_t a_cred;
};
static inline int VOP_IOCTL(struct vnode* vp, unsigned long command, void* data, int fflag, kauth_cred_t cred) {
    struct vop_ioctl_args a;
    a.a_desc = &vop_ioctl_desc;
    a.a_vp = vp;
    a.a_command = command;
    a.a_data = data;
    a.a_fflag = fflag;
    a.a_cred = cred;
    return VCALL(vp, VOP_IOCTL_OFFSET, &a);
}

struct vop_fcntl_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    unsigned int a_command;
    void* a_data;
    int a_fflag;
    kauth_cred_t a_cred;
};
static inline int VOP_FCNTL(struct vnode* vp, unsigned int command, void* data, int fflag, kauth_cred_t cred) {
    struct vop_fcntl_args a;
    a.a_desc = &vop_fcntl_desc;
    a.a_vp = vp;
    a.a_command = command;
    a.a_data = data;
    a.a_fflag = fflag;
    a.a_cred = cred;
    return VCALL(vp, VOP_FCNTL_OFFSET, &a);
}

struct vop_poll_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_events;
};
// By BSD convention the int that comes back is the set of ready events, not an error number. The
// dispatcher returns it untouched, so callers must not treat a non-zero result as a failure.
static inline int VOP_POLL(struct vnode* vp, int events) {
    struct vop_poll_args a;
    a.a_desc = &vop_poll_desc;
    a.a_vp = vp;
    a.a_events = events;
    return VCALL(vp, VOP_POLL_OFFSET, &a);
}

struct vop_kqfilter_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    struct knote* a_kn;
};
// The knote is passed by pointer and stays the caller's object; the routine attaches its filter to
// that very knote, so it has to outlive the call.
static inline int VOP_KQFILTER(struct vnode* vp, struct knote* kn) {
    struct vop_kqfilter_args a;
    a.a_desc = &vop_kqfilter_desc;
    a.a_vp = vp;
    a.a_kn = kn;
    return VCALL(vp, VOP_KQFILTER_OFFSET, &a);
}

struct vop_revoke_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_flags;
};
static inline int VOP_REVOKE(struct vnode* vp, int flags) {
    struct vop_revoke_args a;
    a.a_desc = &vop_revoke_desc;
    a.a_vp = vp;
    a.a_flags = flags;
    return VCALL(vp, VOP_REVOKE_OFFSET, &a);
}

struct vop_mmap_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    vm_prot_t a_prot;
    kauth_cred_t a_cred;
};
// There is no offset or length in the record: the routine is told only which protection is wanted
// and by whom, so it can accept or refuse the mapping but cannot judge a particular range.
static inline int VOP_MMAP(struct vnode* vp, vm_prot_t prot, kauth_cred_t cred) {
    struct vop_mmap_args a;
    a.a_desc = &vop_mmap_desc;
    a.a_vp = vp;
    a.a_prot = prot;
    a.a_cred = cred;
    return VCALL(vp, VOP_MMAP_OFFSET, &a);
}

struct vop_fsync_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    kauth_cred_t a_cred;
    int a_flags;
    int64_t a_offlo;
    int64_t a_offhi;
};
// The credential comes before the flags here, unlike in most of the other dispatchers. The offsets
// are signed, while those of VOP_PUTPAGES are unsigned: handing a negative one on, say -1, would
// turn it into 18446744073709551615.
static inline int VOP_FSYNC(struct vnode* vp, kauth_cred_t cred, int flags, int64_t offlo, int64_t offhi) {
    struct vop_fsync_args a;
    a.a_desc = &vop_fsync_desc;
    a.a_vp = vp;
    a.a_cred = cred;
    a.a_flags = flags;
    a.a_offlo = offlo;
    a.a_offhi = offhi;
    return VCALL(vp, VOP_FSYNC_OFFSET, &a);
}

struct vop_seek_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int64_t a_oldoff;
    int64_t a_newoff;
    kauth_cred_t a_cred;
};
// Both offsets are passed by value, so the routine can approve or reject the move but cannot alter
// the position. Storing the new offset remains the caller's work.
static inline int VOP_SEEK(struct vnode* vp, int64_t oldoff, int64_t newoff, kauth_cred_t cred) {
    struct vop_seek_args a;
    a.a_desc = &vop_seek_desc;
    a.a_vp = vp;
    a.a_oldoff = oldoff;
    a.a_newoff = newoff;
    a.a_cred = cred;
    return VCALL(vp, VOP_SEEK_OFFSET, &a);
}

struct vop_remove_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct vnode* a_vp;
    struct componentname* a_cnp;
};
// Only the directory's vector is read. The node being removed may use a different one, as a FIFO
// or device node can, and still the removal goes to the file system that holds the name.
static inline int VOP_REMOVE(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) {
    struct vop_remove_args a;
    a.a_desc = &vop_remove_desc;
    a.a_dvp = dvp;
    a.a_vp = vp;
    a.a_cnp = cnp;
    return VCALL(dvp, VOP_REMOVE_OFFSET, &a);
}

struct vop_link_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct vnode* a_vp;
    struct componentname* a_cnp;
};
// The directory receiving the new name picks the routine, and vp's own vector plays no part. If vp
// belonged to another file system, its vnode would still reach dvp's routine, so that case has to
// be ruled out before the routine treats vp as its own.
static inline int VOP_LINK(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) {
    struct vop_link_args a;
    a.a_desc = &vop_link_desc;
    a.a_dvp = dvp;
    a.a_vp = vp;
    a.a_cnp = cnp;
    return VCALL(dvp, VOP_LINK_OFFSET, &a);
}

// Two groups of directory, node and name: the source first, then the target. By BSD convention
// a_tvp is NULL when the target name does not exist yet, so code walking the vnode arguments must
// be ready to meet a null one.
struct vop_rename_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_fdvp;
    struct vnode* a_fvp;
    struct componentname* a_fcnp;
    struct vnode* a_tdvp;
    struct vnode* a_tvp;
    struct componentname* a_tcnp;
};
static inline int VOP_RENAME(struct vnode* fdvp, struct vnode* fvp, struct componentname* fcnp, struct vnode* tdvp, struct vnode* tvp, struct componentname* tcnp) {
    struct vop_rename_args a;
    a.a_desc = &vop_rename_desc;
    a.a_fdvp = fdvp;
    a.a_fvp = fvp;
    a.a_fcnp = fcnp;
    a.a_tdvp = tdvp;
    a.a_tvp = tvp;
    a.a_tcnp = tcnp;
    // The source directory picks the routine; tdvp's vector is not looked at. The target vnodes
    // therefore arrive unexamined even if they belong to a different file system.
    return VCALL(fdvp, VOP_RENAME_OFFSET, &a);
}

struct vop_mkdir_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct vnode** a_vpp;
    struct componentname* a_cnp;
    struct vattr* a_vap;
};
// Same parameters and record layout as VOP_CREATE and VOP_MKNOD. What separates them is the slot
// and the descriptor, so a routine listed under more than one must tell them apart by a_desc.
static inline int VOP_MKDIR(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, struct vattr* vap) {
    struct vop_mkdir_args a;
    a.a_desc = &vop_mkdir_desc;
    a.a_dvp = dvp;
    a.a_vpp = vpp;
    a.a_cnp = cnp;
    a.a_vap = vap;
    return VCALL(dvp, VOP_MKDIR_OFFSET, &a);
}

struct vop_rmdir_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct vnode* a_vp;
    struct componentname* a_cnp;
};
// The pair of directory and victim follows VOP_REMOVE. They are separate slots, so a file system
// can apply its directory checks, such as emptiness, without testing the type in a shared routine.
static inline int VOP_RMDIR(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) {
    struct vop_rmdir_args a;
    a.a_desc = &vop_rmdir_desc;
    a.a_dvp = dvp;
    a.a_vp = vp;
    a.a_cnp = cnp;
    return VCALL(dvp, VOP_RMDIR_OFFSET, &a);
}

struct vop_symlink_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct vnode** a_vpp;
    struct componentname* a_cnp;
    struct vattr* a_vap;
    // Not const, so a string literal cannot be passed without a cast. It is the text stored in the
    // link and is not looked up here; the name of the link itself is in a_cnp.
    char* a_target;
};
static inline int VOP_SYMLINK(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, struct vattr* vap, char* target) {
    struct vop_symlink_args a;
    a.a_desc = &vop_symlink_desc;
    a.a_dvp = dvp;
    a.a_vpp = vpp;
    a.a_cnp = cnp;
    a.a_vap = vap;
    a.a_target = target;
    return VCALL(dvp, VOP_SYMLINK_OFFSET, &a);
}

// Three of the members are result pointers. a_cookies has two levels because the routine hands
// back a whole array by storing its address in the caller's pointer, and a_ncookies says how many
// elements it has. The entries themselves go out through the uio.
struct vop_readdir_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    struct uio* a_uio;
    kauth_cred_t a_cred;
    int* a_eofflag;
    int64_t** a_cookies;
    int* a_ncookies;
};
static inline int VOP_READDIR(struct vnode* vp, struct uio* uio, kauth_cred_t cred, int* eofflag, int64_t** cookies, int* ncookies) {
    struct vop_readdir_args a;
    a.a_desc = &vop_readdir_desc;
    a.a_vp = vp;
    a.a_uio = uio;
    a.a_cred = cred;
    a.a_eofflag = eofflag;
    a.a_cookies = cookies;
    a.a_ncookies = ncookies;
    return VCALL(vp, VOP_READDIR_OFFSET, &a);
}

struct vop_readlink_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    struct uio* a_uio;
    kauth_cred_t a_cred;
};
static inline int VOP_READLINK(struct vnode* vp, struct uio* uio, kauth_cred_t cred) {
    struct vop_readlink_args a;
    a.a_desc = &vop_readlink_desc;
    a.a_vp = vp;
    a.a_uio = uio;
    a.a_cred = cred;
    return VCALL(vp, VOP_READLINK_OFFSET, &a);
}

struct vop_abortop_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct componentname* a_cnp;
};
// Carries only the directory and the name, with no result pointer, since it serves to give up a
// name operation that was prepared but will not be carried out.
static inline int VOP_ABORTOP(struct vnode* dvp, struct componentname* cnp) {
    struct vop_abortop_args a;
    a.a_desc = &vop_abortop_desc;
    a.a_dvp = dvp;
    a.a_cnp = cnp;
    return VCALL(dvp, VOP_ABORTOP_OFFSET, &a);
}

struct vop_inactive_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    bool* a_recycle;
};
// The answer to whether the vnode is worth keeping goes through the caller's bool, apart from the
// int result. A caller should set it before the call, because a routine that does not touch it
// leaves the old value in place.
static inline int VOP_INACTIVE(struct vnode* vp, bool* recycle) {
    struct vop_inactive_args a;
    a.a_desc = &vop_inactive_desc;
    a.a_vp = vp;
    a.a_recycle = recycle;
    return VCALL(vp, VOP_INACTIVE_OFFSET, &a);
}

struct vop_reclaim_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
};
static inline int VOP_RECLAIM(struct vnode* vp) {
    struct vop_reclaim_args a;
    a.a_desc = &vop_reclaim_desc;
    a.a_vp = vp;
    return VCALL(vp, VOP_RECLAIM_OFFSET, &a);
}

struct vop_lock_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_flags;
};
// Taking the lock can fail, for instance when the flags ask not to wait, so the result must be
// checked before relying on the lock. VOP_UNLOCK takes no flags and belongs only after a
// successful call here.
static inline int VOP_LOCK(struct vnode* vp, int flags) {
    struct vop_lock_args a;
    a.a_desc = &vop_lock_desc;
    a.a_vp = vp;
    a.a_flags = flags;
    return VCALL(vp, VOP_LOCK_OFFSET, &a);
}

struct vop_unlock_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
};
static inline int VOP_UNLOCK(struct vnode* vp) {
    struct vop_unlock_args a;
    a.a_desc = &vop_unlock_desc;
    a.a_vp = vp;
    return VCALL(vp, VOP_UNLOCK_OFFSET, &a);
}

struct vop_bmap_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int64_t a_bn;
    struct vnode** a_vpp;
    int64_t* a_bnp;
    int* a_runp;
};
// Translates block bn of vp, the one plain input besides the vnode. The results are the vnode to
// do the I/O on in *vpp, the block number there in *bnp, and in *runp how many further blocks
// follow contiguously.
static inline int VOP_BMAP(struct vnode* vp, int64_t bn, struct vnode** vpp, int64_t* bnp, int* runp) {
    struct vop_bmap_args a;
    a.a_desc = &vop_bmap_desc;
    a.a_vp = vp;
    a.a_bn = bn;
    a.a_vpp = vpp;
    a.a_bnp = bnp;
    a.a_runp = runp;
    return VCALL(vp, VOP_BMAP_OFFSET, &a);
}

struct vop_strategy_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    struct buf* a_bp;
};
// The vnode is an argument of its own and is not taken from bp, so a buffer can be aimed at
// another vnode, such as one VOP_BMAP gave back. I/O may finish after this returns, when the
// record is gone: a routine may hold on to bp, but not to the record.
static inline int VOP_STRATEGY(struct vnode* vp, struct buf* bp) {
    struct vop_strategy_args a;
    a.a_desc = &vop_strategy_desc;
    a.a_vp = vp;
    a.a_bp = bp;
    return VCALL(vp, VOP_STRATEGY_OFFSET, &a);
}

struct vop_print_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
};
static inline int VOP_PRINT(struct vnode* vp) {
    struct vop_print_args a;
    a.a_desc = &vop_print_desc;
    a.a_vp = vp;
    return VCALL(vp, VOP_PRINT_OFFSET, &a);
}

struct vop_islocked_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
};
// By BSD convention the int is a lock state, not an error: zero means unlocked. It suits
// assertions more than decisions, because a lock held by others may change hands as soon as the
// call returns.
static inline int VOP_ISLOCKED(struct vnode* vp) {
    struct vop_islocked_args a;
    a.a_desc = &vop_islocked_desc;
    a.a_vp = vp;
    return VCALL(vp, VOP_ISLOCKED_OFFSET, &a);
}

struct vop_pathconf_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_name;
    // The value asked for goes here and the int result stays free for the error, so a limit that
    // happens to equal an error number cannot be mistaken for a failure.
    register_t* a_retval;
};
static inline int VOP_PATHCONF(struct vnode* vp, int name, register_t* retval) {
    struct vop_pathconf_args a;
    a.a_desc = &vop_pathconf_desc;
    a.a_vp = vp;
    a.a_name = name;
    a.a_retval = retval;
    return VCALL(vp, VOP_PATHCONF_OFFSET, &a);
}

struct vop_advlock_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    // An opaque token for the lock's owner. It matters as an identity, so the same owner must pass
    // the same pointer when locking and unlocking.
    void* a_id;
    int a_op;
    // Passed by pointer because a query, F_GETLK, is answered by overwriting the caller's
    // structure with the conflicting lock.
    struct flock* a_fl;
    int a_flags;
};
static inline int VOP_ADVLOCK(struct vnode* vp, void* id, int op, struct flock* fl, int flags) {
    struct vop_advlock_args a;
    a.a_desc = &vop_advlock_desc;
    a.a_vp = vp;
    a.a_id = id;
    a.a_op = op;
    a.a_fl = fl;
    a.a_flags = flags;
    return VCALL(vp, VOP_ADVLOCK_OFFSET, &a);
}

struct vop_whiteout_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_dvp;
    struct componentname* a_cnp;
    int a_flags;
};
// There is no vnode for the entry, only its name in dvp, because a whiteout marks a name as absent
// and has no file behind it.
static inline int VOP_WHITEOUT(struct vnode* dvp, struct componentname* cnp, int flags) {
    struct vop_whiteout_args a;
    a.a_desc = &vop_whiteout_desc;
    a.a_dvp = dvp;
    a.a_cnp = cnp;
    a.a_flags = flags;
    return VCALL(dvp, VOP_WHITEOUT_OFFSET, &a);
}

// In UVM's scheme a_m[i] stands for the page at a_offset plus i pages, and a_centeridx is the
// index of the page that is really needed. With 4096-byte pages, offset 16384 and index 2, that is
// the page at 24576. a_count is a pointer because it brings in the number wanted and takes back
// the number found.
struct vop_getpages_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    uint64_t a_offset;
    struct vm_page** a_m;
    int* a_count;
    int a_centeridx;
    vm_prot_t a_access_type;
    int a_advice;
    int a_flags;
};
static inline int VOP_GETPAGES(struct vnode* vp, uint64_t offset, struct vm_page** m, int* count, int centeridx, vm_prot_t access_type, int advice, int flags) {
    struct vop_getpages_args a;
    a.a_desc = &vop_getpages_desc;
    a.a_vp = vp;
    a.a_offset = offset;
    a.a_m = m;
    a.a_count = count;
    a.a_centeridx = centeridx;
    a.a_access_type = access_type;
    a.a_advice = advice;
    a.a_flags = flags;
    return VCALL(vp, VOP_GETPAGES_OFFSET, &a);
}

struct vop_putpages_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    uint64_t a_offlo;
    uint64_t a_offhi;
    int a_flags;
};
// Entered with the interlock held; the pager releases it (the body is a
// dispatch the analysis cannot see through).
static inline int VOP_PUTPAGES(struct vnode* vp, uint64_t offlo, uint64_t offhi, int flags)
    RELEASE(*vp->v_interlock) NO_THREAD_SAFETY_ANALYSIS {
    // A caller must not release the interlock again and must retake it before touching what it
    // guards. The annotation makes callers be checked on that basis, so whatever routine fills
    // this slot has to drop the interlock on its error paths too.
    struct vop_putpages_args a;
    a.a_desc = &vop_putpages_desc;
    a.a_vp = vp;
    a.a_offlo = offlo;
    a.a_offhi = offhi;
    a.a_flags = flags;
    return VCALL(vp, VOP_PUTPAGES_OFFSET, &a);
}

struct vop_closeextattr_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    // Tells whether changes made since VOP_OPENEXTATTR are to be kept or dropped, so each way out
    // of such a session has to pass the right value, error paths included.
    int a_commit;
    kauth_cred_t a_cred;
};
static inline int VOP_CLOSEEXTATTR(struct vnode* vp, int commit, kauth_cred_t cred) {
    struct vop_closeextattr_args a;
    a.a_desc = &vop_closeextattr_desc;
    a.a_vp = vp;
    a.a_commit = commit;
    a.a_cred = cred;
    return VCALL(vp, VOP_CLOSEEXTATTR_OFFSET, &a);
}

struct vop_getextattr_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_attrnamespace;
    const char* a_name;
    struct uio* a_uio;
    // A result separate from the data: the size is stored here, while the bytes go through a_uio.
    // The pointers are passed on as given, so a routine has to allow for a caller that wants only
    // one of the two.
    size_t* a_size;
    kauth_cred_t a_cred;
};
static inline int VOP_GETEXTATTR(struct vnode* vp, int attrnamespace, const char* name, struct uio* uio, size_t* size, kauth_cred_t cred) {
    struct vop_getextattr_args a;
    a.a_desc = &vop_getextattr_desc;
    a.a_vp = vp;
    a.a_attrnamespace = attrnamespace;
    a.a_name = name;
    a.a_uio = uio;
    a.a_size = size;
    a.a_cred = cred;
    return VCALL(vp, VOP_GETEXTATTR_OFFSET, &a);
}

struct vop_listextattr_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_attrnamespace;
    struct uio* a_uio;
    size_t* a_size;
    // Sits between the size pointer and the credential, where VOP_GETEXTATTR has nothing. It
    // selects the form of the returned list, and there is no name argument because the whole
    // namespace is listed.
    int a_flag;
    kauth_cred_t a_cred;
};
static inline int VOP_LISTEXTATTR(struct vnode* vp, int attrnamespace, struct uio* uio, size_t* size, int flag, kauth_cred_t cred) {
    struct vop_listextattr_args a;
    a.a_desc = &vop_listextattr_desc;
    a.a_vp = vp;
    a.a_attrnamespace = attrnamespace;
    a.a_uio = uio;
    a.a_size = size;
    a.a_flag = flag;
    a.a_cred = cred;
    return VCALL(vp, VOP_LISTEXTATTR_OFFSET, &a);
}

struct vop_openextattr_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    kauth_cred_t a_cred;
};
// Starts a series of attribute changes that VOP_CLOSEEXTATTR ends. The record has no handle to
// give back, so any state of the session has to be kept with the vnode.
static inline int VOP_OPENEXTATTR(struct vnode* vp, kauth_cred_t cred) {
    struct vop_openextattr_args a;
    a.a_desc = &vop_openextattr_desc;
    a.a_vp = vp;
    a.a_cred = cred;
    return VCALL(vp, VOP_OPENEXTATTR_OFFSET, &a);
}

struct vop_deleteextattr_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_attrnamespace;
    const char* a_name;
    kauth_cred_t a_cred;
};
// Deletion has an operation of its own, so storing an empty value through VOP_SETEXTATTR need not
// be taken to mean removal.
static inline int VOP_DELETEEXTATTR(struct vnode* vp, int attrnamespace, const char* name, kauth_cred_t cred) {
    struct vop_deleteextattr_args a;
    a.a_desc = &vop_deleteextattr_desc;
    a.a_vp = vp;
    a.a_attrnamespace = attrnamespace;
    a.a_name = name;
    a.a_cred = cred;
    return VCALL(vp, VOP_DELETEEXTATTR_OFFSET, &a);
}

// Has no size member, unlike the get record: the length of the new value is what the uio has left
// to transfer. The uio must therefore be set up for writing into the file system, the opposite
// direction to the get operation.
struct vop_setextattr_args {
    const struct vnodeop_desc* a_desc;
    struct vnode* a_vp;
    int a_attrnamespace;
    const char* a_name;
    struct uio* a_uio;
    kauth_cred_t a_cred;
};
static inline int VOP_SETEXTATTR(struct vnode* vp, int attrnamespace, const char* name, struct uio* uio, kauth_cred_t cred) {
    struct vop_setextattr_args a;
    a.a_desc = &vop_setextattr_desc;
    a.a_vp = vp;
    a.a_attrnamespace = attrnamespace;
    a.a_name = name;
    a.a_uio = uio;
    a.a_cred = cred;
    return VCALL(vp, VOP_SETEXTATTR_OFFSET, &a);
}

