// Quota-control requests: each quota request becomes one argument record
// handed to the mount's vfs_quotactl, the single quota entry point of a
// file system.  The key, value, statistics and cursor records belong to
// the quota formats; only pointers to them pass through here.
#pragma once

struct mount;
struct quotastat;
struct quotaidtypestat;
struct quotaobjtypestat;
struct quotakey;
struct quotaval;
struct quotakcursor;

// Operation codes (qc_op).
#define QUOTACTL_STAT 0
#define QUOTACTL_IDTYPESTAT 1
#define QUOTACTL_OBJTYPESTAT 2
#define QUOTACTL_GET 3
#define QUOTACTL_PUT 4
#define QUOTACTL_DEL 5
#define QUOTACTL_CURSOROPEN 6
#define QUOTACTL_CURSORCLOSE 7
#define QUOTACTL_CURSORSKIPIDTYPE 8
#define QUOTACTL_CURSORGET 9
#define QUOTACTL_CURSORATEND 10
#define QUOTACTL_CURSORREWIND 11
#define QUOTACTL_QUOTAON 12
#define QUOTACTL_QUOTAOFF 13

// Built on the caller's stack: the code, then the code's arguments.
struct quotactl_args {
    int qc_op;
    union {
        struct {
            struct quotastat* qc_info;
        } stat;
        struct {
            int qc_idtype;
            struct quotaidtypestat* qc_info;
        } idtypestat;
        struct {
            int qc_objtype;
            struct quotaobjtypestat* qc_info;
        } objtypestat;
        struct {
            const struct quotakey* qc_key;
            struct quotaval* qc_val;
        } get;
        struct {
            const struct quotakey* qc_key;
            const struct quotaval* qc_val;
        } put;
        struct {
            const struct quotakey* qc_key;
        } del;
        struct {
            struct quotakcursor* qc_cursor;
        } cursoropen;
        struct {
            struct quotakcursor* qc_cursor;
        } cursorclose;
        struct {
            struct quotakcursor* qc_cursor;
            int qc_idtype;
        } cursorskipidtype;
        struct {
            struct quotakcursor* qc_cursor;
            struct quotakey* qc_keys;
            struct quotaval* qc_vals;
            unsigned qc_maxnum;
            unsigned* qc_ret;
        } cursorget;
        struct {
            struct quotakcursor* qc_cursor;
            int* qc_ret;
        } cursoratend;
        struct {
            struct quotakcursor* qc_cursor;
        } cursorrewind;
        struct {
            int qc_idtype;
            const char* qc_quotafile;
        } quotaon;
        struct {
            int qc_idtype;
        } quotaoff;
    } u;
};

// Each fills the record and returns VFS_QUOTACTL's result; none checks
// anything itself.
extern "C" {
int vfs_quotactl_stat(struct mount* mp, struct quotastat* info);
int vfs_quotactl_idtypestat(struct mount* mp, int idtype, struct quotaidtypestat* info);
int vfs_quotactl_objtypestat(struct mount* mp, int objtype, struct quotaobjtypestat* info);
int vfs_quotactl_get(struct mount* mp, const struct quotakey* key, struct quotaval* val);
int vfs_quotactl_put(struct mount* mp, const struct quotakey* key, const struct quotaval* val);
int vfs_quotactl_del(struct mount* mp, const struct quotakey* key);
int vfs_quotactl_cursoropen(struct mount* mp, struct quotakcursor* cursor);
int vfs_quotactl_cursorclose(struct mount* mp, struct quotakcursor* cursor);
int vfs_quotactl_cursorskipidtype(struct mount* mp, struct quotakcursor* cursor, int idtype);
int vfs_quotactl_cursorget(struct mount* mp, struct quotakcursor* cursor, struct quotakey* keys,
                           struct quotaval* vals, unsigned maxnum, unsigned* ret);
int vfs_quotactl_cursoratend(struct mount* mp, struct quotakcursor* cursor, int* ret);
int vfs_quotactl_cursorrewind(struct mount* mp, struct quotakcursor* cursor);
int vfs_quotactl_quotaon(struct mount* mp, int idtype, const char* path);
int vfs_quotactl_quotaoff(struct mount* mp, int idtype);
}
