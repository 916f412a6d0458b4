// The sysctl tree: named, numbered tunables and read-outs, reached by
// user programs through __sysctl and built by subsystems with
// sysctl_createv.
//
// The node record is exchanged whole with user programs (query, create,
// destroy), so struct sysctlnode keeps the 96-byte little-endian layout:
// every pointer or size sits in an 8-byte slot whose first 4 bytes hold it
// on this 32-bit machine (the host test build fills the slot).
//
// Locking: sysctl_treelock guards every node and children array; readers
// for reads, the writer for any request with a new value and for every
// structural change.  Handlers run under it in the caller's mode.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/cdefs.h"

struct lwp;
struct sysctlnode;

#define CTL_MAXNAME 12         // SYSCTL_MAX_LEVELS
#define CTL_VFS 3              // the file systems' top-level node
#define SYSCTL_MAX_LEVELS 12
#define SYSCTL_NAMELEN 32
#define SYSCTL_NAME_SIZE 32

#define SYSCTL_VERS_MASK 0xff000000u
#define SYSCTL_VERSION 0x01000000u
#define SYSCTL_NODE_VERSION SYSCTL_VERSION
#define SYSCTL_VERS(f) ((f) & SYSCTL_VERS_MASK)

#define SYSCTL_TYPEMASK 0x0000000fu
#define SYSCTL_TYPE(f) ((f) & SYSCTL_TYPEMASK)
#define SYSCTL_T_NODE 1
#define SYSCTL_T_INT 2
#define SYSCTL_T_STRING 3
#define SYSCTL_T_QUAD 4
#define SYSCTL_T_STRUCT 5
#define SYSCTL_T_BOOL 6
#define CTLTYPE_NODE SYSCTL_T_NODE
#define CTLTYPE_INT SYSCTL_T_INT
#define CTLTYPE_STRING SYSCTL_T_STRING
#define CTLTYPE_QUAD SYSCTL_T_QUAD
#define CTLTYPE_STRUCT SYSCTL_T_STRUCT
#define CTLTYPE_BOOL SYSCTL_T_BOOL

#define SYSCTL_FLAGMASK 0x00fffff0u
#define SYSCTL_FLAGS(f) ((f) & SYSCTL_FLAGMASK)
#define SYSCTL_F_READONLY 0x00000000u
#define SYSCTL_F_READWRITE 0x00000070u
#define SYSCTL_F_ANYWRITE 0x00000080u
#define SYSCTL_F_PRIVATE 0x00000100u
#define SYSCTL_F_PERMANENT 0x00000200u
#define SYSCTL_F_OWNDATA 0x00000400u
#define SYSCTL_F_IMMEDIATE 0x00000800u
#define SYSCTL_F_HEX 0x00001000u
#define SYSCTL_F_ROOT 0x00002000u
#define SYSCTL_F_ANYNUMBER 0x00004000u
#define SYSCTL_F_HIDDEN 0x00008000u
#define SYSCTL_F_ALIAS 0x00010000u
#define SYSCTL_F_MMAP 0x00020000u
#define SYSCTL_F_OWNDESC 0x00040000u
// What a user program may set on a node it creates.
#define SYSCTL_USERFLAGS                                                                    \
    (SYSCTL_F_READWRITE | SYSCTL_F_ANYWRITE | SYSCTL_F_PRIVATE | SYSCTL_F_OWNDATA |           \
     SYSCTL_F_IMMEDIATE | SYSCTL_F_HEX | SYSCTL_F_HIDDEN)

#define SYSCTL_PATH_END (-1)
#define SYSCTL_OP_QUERY (-2)
#define SYSCTL_OP_CREATE (-3)
#define SYSCTL_OP_CREATESYM (-4)
#define SYSCTL_OP_DESTROY (-5)
#define SYSCTL_OP_MMAP (-6)
#define SYSCTL_OP_DESCRIBE (-7)
#define CTL_EOL SYSCTL_PATH_END
#define CTL_QUERY SYSCTL_OP_QUERY
#define CTL_CREATE SYSCTL_OP_CREATE
#define CTL_CREATESYM SYSCTL_OP_CREATESYM
#define CTL_DESTROY SYSCTL_OP_DESTROY
#define CTL_MMAP SYSCTL_OP_MMAP
#define CTL_DESCRIBE SYSCTL_OP_DESCRIBE

// The authorisation framework's sysctl action and its requests.
#define KAUTH_SYSTEM_SYSCTL 13
#define KAUTH_REQ_SYSTEM_SYSCTL_ADD 13
#define KAUTH_REQ_SYSTEM_SYSCTL_DELETE 14
#define KAUTH_REQ_SYSTEM_SYSCTL_DESC 15
#define KAUTH_REQ_SYSTEM_SYSCTL_MODIFY 16
#define KAUTH_REQ_SYSTEM_SYSCTL_PRVT 17

// l_pflag: the thread holds sysctl_treelock as writer.
#define LP_SYSCTLWRITE 0x00000080

// Handler: name/namelen is the path below rnode, oldp/*oldlenp the result
// buffer and its length (in: room, out: full size), newp/newlen the new
// value, oname the whole path, l the caller (NULL inside the kernel).
typedef int (*sysctlfn)(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                        size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);

// The handler parameter list, and a call passing it on with another node.
#define SYSCTLFN_ARGS                                                                                    \
    const int *name, u_int namelen, void *oldp, size_t *oldlenp, const void *newp, size_t newlen,      \
        const int *oname, struct lwp *l, const struct sysctlnode *rnode
#define SYSCTLFN_CALL(node) name, namelen, oldp, oldlenp, newp, newlen, oname, l, node

struct sysctlnode {
    uint32_t sysctl_flags;
    int32_t sysctl_num;
    char sysctl_name[SYSCTL_NAMELEN];
    uint32_t sysctl_ver;
    uint32_t __rsvd;
    union {
        struct {
            uint32_t suc_csize;
            uint32_t suc_clen;
            union {
                struct sysctlnode* suc_child;
                uint64_t suc_child_slot;
            };
        } scu_child;
        struct {
            union {
                void* sud_data;
                uint64_t sud_data_slot;
            };
            uint64_t sud_offset;
        } scu_data;
        int32_t scu_alias;
        int32_t scu_idata;
        uint64_t scu_qdata;
        bool scu_bdata;
    } sysctl_un;
    union {
        size_t sysctl_size;
        uint64_t sysctl_size_slot;
    };
    union {
        sysctlfn sysctl_func;
        uint64_t sysctl_func_slot;
    };
    union {
        struct sysctlnode* sysctl_parent;
        uint64_t sysctl_parent_slot;
    };
    union {
        const char* sysctl_desc;
        uint64_t sysctl_desc_slot;
    };
};
#define sysctl_csize sysctl_un.scu_child.suc_csize
#define sysctl_clen sysctl_un.scu_child.suc_clen
#define sysctl_child sysctl_un.scu_child.suc_child
#define sysctl_data sysctl_un.scu_data.sud_data
#define sysctl_offset sysctl_un.scu_data.sud_offset
#define sysctl_alias sysctl_un.scu_alias
#define sysctl_idata sysctl_un.scu_idata
#define sysctl_qdata sysctl_un.scu_qdata
#define sysctl_bdata sysctl_un.scu_bdata

static_assert(sizeof(struct sysctlnode) == 96);
static_assert(offsetof(struct sysctlnode, sysctl_flags) == 0);
static_assert(offsetof(struct sysctlnode, sysctl_num) == 4);
static_assert(offsetof(struct sysctlnode, sysctl_name) == 8);
static_assert(offsetof(struct sysctlnode, sysctl_ver) == 40);
static_assert(offsetof(struct sysctlnode, __rsvd) == 44);
static_assert(offsetof(struct sysctlnode, sysctl_un.scu_child.suc_csize) == 48);
static_assert(offsetof(struct sysctlnode, sysctl_un.scu_child.suc_clen) == 52);
static_assert(offsetof(struct sysctlnode, sysctl_un.scu_child.suc_child) == 56);
static_assert(offsetof(struct sysctlnode, sysctl_un.scu_data.sud_data) == 48);
static_assert(offsetof(struct sysctlnode, sysctl_un.scu_data.sud_offset) == 56);
static_assert(offsetof(struct sysctlnode, sysctl_un.scu_qdata) == 48);
static_assert(offsetof(struct sysctlnode, sysctl_size) == 64);
static_assert(offsetof(struct sysctlnode, sysctl_func) == 72);
static_assert(offsetof(struct sysctlnode, sysctl_parent) == 80);
static_assert(offsetof(struct sysctlnode, sysctl_desc) == 88);

// Description record: 12 bytes of header, then the string padded to 4.
struct sysctldesc {
    int32_t descr_num;
    uint32_t descr_ver;
    uint32_t descr_len;
    char descr_str[1];
};
static_assert(offsetof(struct sysctldesc, descr_str) == 12);
#define SYSCTL_DESC_RECSIZE(len) (12 + (((len) + 3u) & ~3u))

// Creation log: records grow downwards from the end of log_num.
struct sysctllog {
    const struct sysctlnode* log_root;
    int* log_num;
    int log_size;
    int log_left;
};

struct sys___sysctl_args {
    const int* name;
    u_int namelen;
    void* oldv;
    size_t* oldlenp;
    const void* newv;
    size_t newlen;
};

// A set-up function of link_set_sysctl_funcs; sysctl_init calls each once,
// in link order, with a NULL log.
typedef void sysctl_setup_fn(struct sysctllog**);
#define SYSCTL_SETUP(name, desc)                                                           \
    extern "C" void name(struct sysctllog**);                                              \
    static sysctl_setup_fn* const __link_set_sysctl_funcs_sym_##name                       \
        __attribute__((__section__("link_set_sysctl_funcs"), __used__)) = &name;           \
    extern "C" void name(struct sysctllog** clog)

extern "C" {
extern struct sysctlnode sysctl_root;

[[nodiscard]] int sys___sysctl(struct lwp* l, const struct sys___sysctl_args* uap, register_t* retval);
[[nodiscard]] int old_sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen,
                             struct lwp* l);
[[nodiscard]] int sysctl_dispatch(const int* name, u_int namelen, void* oldp, size_t* oldlenp,
                                  const void* newp, size_t newlen, const int* oname, struct lwp* l,
                                  const struct sysctlnode* rnode);
[[nodiscard]] int sysctl_locate(struct lwp* l, const int* name, u_int namelen, const struct sysctlnode** rnode,
                                int* nip);
int sysctl_lookup(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                  const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_query(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                 const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_create(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                  const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_destroy(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                   const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_describe(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                    const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_mmap(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_needfunc(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                    const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_notavail(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                    const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_null(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                const int* oname, struct lwp* l, const struct sysctlnode* rnode);

// Kernel creation: the number list ends with SYSCTL_PATH_END (the last
// number is the new node's) or SYSCTL_OP_CREATE (a number is chosen).
[[nodiscard]] int sysctl_createv(struct sysctllog** log, int cflags, const struct sysctlnode** rnode,
                                 const struct sysctlnode** cnode, int flags, int type, const char* namep,
                                 const char* desc, sysctlfn func, uint64_t qv, void* newp, size_t newlen, ...);
[[nodiscard]] int sysctl_destroyv(struct sysctlnode* rnode, ...);
void sysctl_teardown(struct sysctllog** logp);
void sysctl_free(struct sysctlnode* rnode);
void sysctl_log_print(const struct sysctllog* log);

void sysctl_init(void);
// The top-level nodes (kern, vm, ... security), made by sysctl_init.
void sysctl_basenode_init(void);
void sysctl_finalize(void);
void sysctl_lock(bool write);
void sysctl_unlock(void);
void sysctl_relock(void);

[[nodiscard]] int sysctl_copyin(struct lwp* l, const void* uaddr, void* kaddr, size_t len);
[[nodiscard]] int sysctl_copyout(struct lwp* l, const void* kaddr, void* uaddr, size_t len);
[[nodiscard]] int sysctl_copyinstr(struct lwp* l, const void* uaddr, void* kaddr, size_t len, size_t* done);
int sysctl_map_flags(const int* map, int word);
}
