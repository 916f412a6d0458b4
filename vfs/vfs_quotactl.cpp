// The quota-control wrappers (sys/quotactl.h): one record per request,
// handed to the file system's single quota entry point.

#include "sys/quotactl.h"

#include "sys/mount.h"

extern "C" {

// Works like the other wrappers here: args{} zeroes a record on the stack, qc_op names the
// request, and the member of u that matches it is filled in. VFS_QUOTACTL then calls the mount's
// vfs_quotactl entry and its result comes back unchanged. The record dies when the wrapper
// returns, so a file system must not keep its address. qc_op and the union member have to agree,
// as the op is all that tells the receiver which member to read.
int vfs_quotactl_stat(struct mount* mp, struct quotastat* info) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_STAT;
    args.u.stat.qc_info = info;
    return VFS_QUOTACTL(mp, &args);
}

// idtype goes through unchecked; refusing a bad one is left to the file system's entry point.
int vfs_quotactl_idtypestat(struct mount* mp, int idtype, struct quotaidtypestat* info) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_IDTYPESTAT;
    args.u.idtypestat.qc_idtype = idtype;
    args.u.idtypestat.qc_info = info;
    return VFS_QUOTACTL(mp, &args);
}

int vfs_quotactl_objtypestat(struct mount* mp, int objtype, struct quotaobjtypestat* info) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_OBJTYPESTAT;
    args.u.objtypestat.qc_objtype = objtype;
    args.u.objtypestat.qc_info = info;
    return VFS_QUOTACTL(mp, &args);
}

// key is only read, while val is writable because the answer comes back through it. The return
// value carries the status alone.
int vfs_quotactl_get(struct mount* mp, const struct quotakey* key, struct quotaval* val) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_GET;
    args.u.get.qc_key = key;
    args.u.get.qc_val = val;
    return VFS_QUOTACTL(mp, &args);
}

// Unlike get, both pointers are const, so the entry point only reads the caller's key and value.
int vfs_quotactl_put(struct mount* mp, const struct quotakey* key, const struct quotaval* val) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_PUT;
    args.u.put.qc_key = key;
    args.u.put.qc_val = val;
    return VFS_QUOTACTL(mp, &args);
}

int vfs_quotactl_del(struct mount* mp, const struct quotakey* key) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_DEL;
    args.u.del.qc_key = key;
    return VFS_QUOTACTL(mp, &args);
}

// The caller owns the cursor's storage and passes the same pointer to the skip, get, atend, rewind
// and close requests.
int vfs_quotactl_cursoropen(struct mount* mp, struct quotakcursor* cursor) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_CURSOROPEN;
    args.u.cursoropen.qc_cursor = cursor;
    return VFS_QUOTACTL(mp, &args);
}

int vfs_quotactl_cursorclose(struct mount* mp, struct quotakcursor* cursor) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_CURSORCLOSE;
    args.u.cursorclose.qc_cursor = cursor;
    return VFS_QUOTACTL(mp, &args);
}

int vfs_quotactl_cursorskipidtype(struct mount* mp, struct quotakcursor* cursor, int idtype) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_CURSORSKIPIDTYPE;
    args.u.cursorskipidtype.qc_cursor = cursor;
    args.u.cursorskipidtype.qc_idtype = idtype;
    return VFS_QUOTACTL(mp, &args);
}

// maxnum travels with the keys and vals arrays and is not checked here. The count goes out through
// ret, since the return value is already the status.
int vfs_quotactl_cursorget(struct mount* mp, struct quotakcursor* cursor, struct quotakey* keys,
                           struct quotaval* vals, unsigned maxnum, unsigned* ret) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_CURSORGET;
    args.u.cursorget.qc_cursor = cursor;
    args.u.cursorget.qc_keys = keys;
    args.u.cursorget.qc_vals = vals;
    args.u.cursorget.qc_maxnum = maxnum;
    args.u.cursorget.qc_ret = ret;
    return VFS_QUOTACTL(mp, &args);
}

// The answer lands in *ret; a zero return says only that the question was answered.
int vfs_quotactl_cursoratend(struct mount* mp, struct quotakcursor* cursor, int* ret) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_CURSORATEND;
    args.u.cursoratend.qc_cursor = cursor;
    args.u.cursoratend.qc_ret = ret;
    return VFS_QUOTACTL(mp, &args);
}

int vfs_quotactl_cursorrewind(struct mount* mp, struct quotakcursor* cursor) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_CURSORREWIND;
    args.u.cursorrewind.qc_cursor = cursor;
    return VFS_QUOTACTL(mp, &args);
}

// The path pointer is handed on without a copy, so the string must stay valid for the whole call.
int vfs_quotactl_quotaon(struct mount* mp, int idtype, const char* path) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_QUOTAON;
    args.u.quotaon.qc_idtype = idtype;
    args.u.quotaon.qc_quotafile = path;
    return VFS_QUOTACTL(mp, &args);
}

int vfs_quotactl_quotaoff(struct mount* mp, int idtype) {
    struct quotactl_args args{};
    args.qc_op = QUOTACTL_QUOTAOFF;
    args.u.quotaoff.qc_idtype = idtype;
    return VFS_QUOTACTL(mp, &args);
}

}  // extern "C"
