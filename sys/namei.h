// Path-name lookup: the path buffer that carries a path into a lookup, the
// request record a caller fills and the lookup completes, the component
// record every directory operation receives, and the name cache that
// VOP_LOOKUP consults.
//
// Locks: in a lookup the parent is locked before the child; for ".." the
// child is unlocked first and relocked after the parent.  The name cache
// takes namecache_lock, then an entry's lock, then a vnode interlock or a
// CPU's statistics lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"

struct cpu_info;
struct lwp;
struct mount;
struct proc;

// Too many links; a name that does not fit the caller's buffer.  The host
// library's values are replaced, as sys/errno.h does for the others.
#undef ELOOP
#undef ERANGE
#define ELOOP 62
#define ERANGE 34

// The longest path, its NUL included; the longest component; the links
// one lookup follows.
#define MAXPATHLEN 1024
#define NAME_MAX 255
#define MAXSYMLINKS 32

// A path being resolved.  buffer and saved_copy come from pnbuf_cache
// (PNBUF_SIZE bytes); the header from kmem.  Owned by one thread.
struct pathbuf {
    char* buffer;
    char* saved_copy;  // the path before the lookup rewrote it; on demand
    uint32_t saved_copy_uses;
};

// The component handed to the file system's directory operations.
struct componentname {
    uint32_t op;     // NL_OP_*
    uint32_t flags;  // NL_*
    kauth_cred_t cred;
    const char* name;  // inside the working path, not NUL-terminated
    size_t namelen;
    size_t consumed;  // bytes beyond name a file system took; 0 otherwise
};

// The caller's request; usually on its stack.
struct namei_request {
    struct vnode* start_dir;  // caller: relative paths start here; null: current directory
    struct pathbuf* pathbuf;  // caller
    char* path;               // lookup: the working path (pathbuf->buffer)
    struct vnode* root_dir;   // lookup: root in force (not referenced)
    struct vnode* emul_root;  // lookup, or caller with NL_EMULROOT_SET (not referenced)
    struct vnode* result_vp;  // lookup: found, or null
    struct vnode* parent_vp;  // lookup: its directory, with NL_LOCK_PARENT
    size_t remaining;         // bytes left, the NUL counted
    char* next;               // the component after the current one
    uint32_t link_count;
    struct componentname comp;
};

// componentname.op
#define NL_OP_LOOKUP 0
#define NL_OP_CREATE 1
#define NL_OP_DELETE 2
#define NL_OP_RENAME 3
#define NL_OP_MASK 3

// componentname.flags: set by the caller ...
#define NL_LOCK_LEAF 0x00000004
#define NL_LOCK_PARENT 0x00000008
#define NL_TRY_EMULROOT 0x00000010
#define NL_NO_CACHE 0x00000020
#define NL_FOLLOW 0x00000040
#define NL_EMULROOT_SET 0x00000080
#define NL_NO_CROSSMOUNT 0x00000100
#define NL_READONLY 0x00000200
// ... by the lookup for each component ...
#define NL_DOTDOT 0x00002000
#define NL_MAKE_ENTRY 0x00004000
#define NL_LAST 0x00008000
// ... by the file system ...
#define NL_WHITEOUT_FOUND 0x00020000
// ... and more of the caller's and the lookup's.
#define NL_DO_WHITEOUT 0x00040000
#define NL_REQUIRE_DIR 0x00080000
#define NL_CREATE_DIR 0x00200000
#define NL_IN_RENAME 0x00400000
#define NL_IN_RELOOKUP 0x00800000
#define NL_NO_CHROOT 0x01000000

// The one-call lookup modes: pointers to four distinct markers.
struct namei_simple_flags_type;
typedef const struct namei_simple_flags_type* namei_simple_flags_t;

// The name-cache statistics, collated from the CPUs' blocks.
struct nchstats {
    uint32_t good_hits;
    uint32_t negative_hits;
    uint32_t bad_hits;
    uint32_t false_hits;
    uint32_t misses;
    uint32_t too_long;
    uint32_t pass2;
    uint32_t two_passes;
    uint32_t reverse_hits;
    uint32_t reverse_misses;
};

// vfs.namecache_stats: the ten totals above in order, sign-extended.
struct nchstats_sysctl {
    int64_t ncs_goodhits;
    int64_t ncs_neghits;
    int64_t ncs_badhits;
    int64_t ncs_falsehits;
    int64_t ncs_miss;
    int64_t ncs_long;
    int64_t ncs_pass2;
    int64_t ncs_2passes;
    int64_t ncs_revhits;
    int64_t ncs_revmiss;
};
static_assert(sizeof(struct nchstats_sysctl) == 80, "name-cache statistics record");

// Longest name the cache holds.
#define NCHNAMLEN 31

// cache_purge1 flags.
#define PURGE_PARENTS 0x01
#define PURGE_CHILDREN 0x02

extern "C" {
extern const struct namei_simple_flags_type* const NSM_NOFOLLOW_NOEMULROOT;
extern const struct namei_simple_flags_type* const NSM_NOFOLLOW_TRYEMULROOT;
extern const struct namei_simple_flags_type* const NSM_FOLLOW_NOEMULROOT;
extern const struct namei_simple_flags_type* const NSM_FOLLOW_TRYEMULROOT;

// Magic symbolic links on (vfs.generic.magiclinks).
extern int vfs_magiclinks;

// Path buffers.  All may sleep.
struct pathbuf* pathbuf_create(const char* path);
[[nodiscard]] int pathbuf_copyin(const char* userpath, struct pathbuf** ret);
[[nodiscard]] int pathbuf_maybe_copyin(const char* path, enum uio_seg seg, struct pathbuf** ret);
struct pathbuf* pathbuf_assimilate(char* pnbuf);
void pathbuf_destroy(struct pathbuf* pb);
void pathbuf_copystring(const struct pathbuf* pb, char* buf, size_t maxlen);
const char* pathbuf_stringcopy_get(struct pathbuf* pb);
void pathbuf_stringcopy_put(struct pathbuf* pb, const char* str);

// Lookup.  Thread context, may sleep.  After a failure no vnode is held and
// result_vp and parent_vp are null.
[[nodiscard]] int namei(struct namei_request* req);
uint32_t namei_simple_convert_flags(namei_simple_flags_t sflags);
[[nodiscard]] int namei_simple_kernel(const char* path, namei_simple_flags_t sflags, struct vnode** vp_ret);
[[nodiscard]] int namei_simple_user(const char* path, namei_simple_flags_t sflags, struct vnode** vp_ret);
[[nodiscard]] int nameiat_simple_kernel(struct vnode* dvp, const char* path, namei_simple_flags_t sflags,
                                        struct vnode** vp_ret);
[[nodiscard]] int nameiat_simple_user(struct vnode* dvp, const char* path, namei_simple_flags_t sflags,
                                      struct vnode** vp_ret);
// dvp locked and referenced throughout; *vpp locked when not dvp.
[[nodiscard]] int relookup(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, int dummy);
[[nodiscard]] int lookup_for_nfsd(struct namei_request* req, struct vnode* startdir, int neverfollow);
[[nodiscard]] int lookup_for_nfsd_index(struct namei_request* req, struct vnode* startdir);
// With *ep null: the bytes up to '/' or NUL, *ep set there; else up to *ep.
// Inline: the name cache hashes every component it is asked for.
inline uint32_t namei_hash(const char* name, const char** ep) {
    uint32_t h = 5381;
    const char* p = name;
    if (*ep != nullptr) {
        for (; p < *ep; p++) h = h * 33 + static_cast<uint8_t>(*p);
    } else {
        for (; *p != '\0' && *p != '/'; p++) h = h * 33 + static_cast<uint8_t>(*p);
        *ep = p;
    }
    return h + (h >> 5);
}

// Name cache.
void nchinit(void);
void nchreinit(void);
void cache_cpu_init(struct cpu_info* ci);
// 1: answered (*vpp referenced, or null for a negative entry); 0: search.
int cache_lookup(struct vnode* dvp, const char* name, size_t namelen, uint32_t nameiop, uint32_t cnflags,
                 int* iswht_ret, struct vnode** vpp);
int cache_lookup_raw(struct vnode* dvp, const char* name, size_t namelen, uint32_t cnflags, int* iswht_ret,
                     struct vnode** vpp);
void cache_enter(struct vnode* dvp, struct vnode* vp, const char* name, size_t namelen, uint32_t cnflags);
// 0: *dvpp referenced, the name prepended before *bpp; -1: none; ERANGE.
int cache_revlookup(struct vnode* vp, struct vnode** dvpp, char** bpp, char* bufp);
void cache_purge1(struct vnode* vp, const char* name, size_t namelen, int flags);
void cache_purgevfs(struct mount* mp);
void namecache_count_pass2(void);
void namecache_count_2passes(void);
void namecache_print(struct vnode* vp, void (*pr)(const char*, ...));
// vfs.namecache_stats.
int cache_stat_sysctl(SYSCTLFN_ARGS);
}

// Both of a vnode's name-cache lists (reclaim).
static inline void cache_purge(struct vnode* vp) { cache_purge1(vp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN); }
