// Path-name lookup (sys/namei.h): path buffers, the walk from a start
// directory through VOP_LOOKUP, symbolic and magic links, mount crossing
// in both directions, and the one retry without the emulation root.
//
// The walk holds at most the search directory and the object below it,
// locked top-down; for ".." the child is unlocked before the parent is
// locked.  The process's directories are read under its record's lock held
// shared, and only while the start directory is referenced.

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/ktrace.h"
#include "vfs/vfs_internal.h"

extern "C" {
extern char machine[];
extern char machine_arch[];
extern char hostname[];
extern int hostnamelen;
extern char domainname[];
extern int domainnamelen;
extern char ostype[];
extern char osrelease[];
}

// Callers get only pointers to this type through the NSM_ constants. A mode is recognised by which
// object the pointer names, and the stored flags are not read back.
struct namei_simple_flags_type {
    uint32_t flags;
};

namespace {

// The one-call modes' markers: distinct objects, compared by address.
const namei_simple_flags_type ns_nn = {0};
// The flag sets here are repeated in namei_simple_convert_flags, which returns its own values for
// each marker, so a change to one must be made in both.
const namei_simple_flags_type ns_nt = {NL_TRY_EMULROOT};
const namei_simple_flags_type ns_fn = {NL_FOLLOW};
const namei_simple_flags_type ns_ft = {NL_FOLLOW | NL_TRY_EMULROOT};

// The walk's private state beside the request.
struct namei_state {
    // Both pointers refer to the caller's request, since cnp is its embedded comp. Flags changed
    // during a walk, such as NL_LAST or NL_REQUIRE_DIR, are therefore visible to the caller
    // afterwards.
    struct namei_request* req;
    struct componentname* cnp;
    bool docache;        // the last component may be cached
    bool rdonly;         // NL_READONLY
    // Needed twice after parsing: to give the slashes back when a link is spliced in, and to
    // correct the count when the file system consumes more than the component.
    size_t slashes;      // slashes skipped after the current component
    // Set only at failures where the name itself led nowhere usable under the current root.
    // Failures while following a link leave it false, so they are final.
    bool attempt_retry;  // a failure to repeat without the emulation root
};

// A single "." gets no such treatment: it goes to VOP_LOOKUP like any name and can come back as
// the search directory itself. That is why the code below keeps testing whether parent and object
// are one vnode.
bool is_dotdot(const char* name, size_t len) { return len == 2 && name[0] == '.' && name[1] == '.'; }

// With LK_RETRY the lock is wanted whatever state the vnode is in, so the result is dropped. Where
// failure must be noticed, vn_lock is called without that flag.
void lock_exclusive(struct vnode* vp) { (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY); }

// Moves the search from a file system's root to the vnode its mount
// covers: the old directory released, the covered one referenced and
// locked.
struct vnode* to_covered(struct vnode* searchdir) {
    // The covered vnode is reachable only through searchdir's mount, so it is read and referenced
    // before searchdir is let go. The root is unlocked before the covered vnode is locked, which
    // keeps the upward step from holding a child while waiting for its parent.
    struct vnode* covered = searchdir->v_mount->mnt_vnodecovered;
    vref(covered);
    vput(searchdir);
    lock_exclusive(covered);
    return covered;
}

// True for the root vnode of a mounted file system other than the topmost one, whose mount covers
// nothing. to_covered dereferences both pointers tested here, so this check has to come first.
bool covers_something(const struct vnode* vp) {
    return (vp->v_vflag & VV_ROOT) && vp->v_mount != nullptr && vp->v_mount->mnt_vnodecovered != nullptr;
}

// ---- Magic links.

struct magic_word {
    const char* name;
    size_t len;
};

// Appends n bytes; false when the text would reach MAXPATHLEN.
bool append(char* out, size_t* outlen, const char* s, size_t n) {
    // Reaching the limit exactly is refused too, which leaves room for the terminating null that
    // the caller adds later. On refusal neither the buffer nor the length changes.
    if (*outlen + n >= MAXPATHLEN) return false;
    memcpy(out + *outlen, s, n);
    *outlen += n;
    return true;
}

// The value of keyword k (in the order tried) into value/valuelen.
void magic_value(int k, struct proc* p, char* num, size_t numsize, const char** value, size_t* valuelen) {
    kauth_cred_t cred = kauth_cred_get();
    unsigned id = 0;
    switch (k) {
    case 0: *value = machine_arch; break;
    case 1: *value = machine; break;
    // The host and domain names carry their own recorded lengths, so these cases return before the
    // strlen at the end.
    case 2:
        *value = hostname;
        *valuelen = static_cast<size_t>(hostnamelen);
        return;
    case 3: *value = osrelease; break;
    case 4: *value = (p->p_emul != nullptr) ? p->p_emul->e_name : ""; break;
    case 5: *value = kernel_config; break;
    case 6:
        *value = domainname;
        *valuelen = static_cast<size_t>(domainnamelen);
        return;
    case 7: *value = ostype; break;
    default:
        // The plain names give the effective ids and the names with a leading r the real ones: 8
        // is uid, 9 ruid, 10 gid and 11 rgid. An unsigned 32-bit id needs at most 10 digits and a
        // null, which fits the caller's 16 bytes.
        id = k == 8 ? kauth_cred_geteuid(cred) : k == 9 ? kauth_cred_getuid(cred)
           : k == 10 ? kauth_cred_getegid(cred) : kauth_cred_getgid(cred);
        (void)kern::snprintf(num, numsize, "%u", id);
        *value = num;
        break;
    }
    *valuelen = strlen(*value);
}

// Expands the keywords of the link text cp (*len bytes) in place.
// ENAMETOOLONG when the result would reach MAXPATHLEN.
int symlink_magic(struct proc* p, char* cp, size_t* len) {
    static const magic_word words[] = {
        {"machine_arch", 12}, {"machine", 7}, {"hostname", 8}, {"osrelease", 9}, {"emul", 4},  {"kernel_ident", 12},
        {"domainname", 10},   {"ostype", 6}, {"uid", 3},       {"ruid", 4},      {"gid", 3},   {"rgid", 4},
    };
    // A value can be longer than its keyword, so expanding directly in cp would overwrite text not
    // yet read. The result is built here and copied back only when complete.
    char* tmp = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    const size_t oldlen = *len;
    size_t newlen = 0;
    bool change = false;
    char termchar = '/';
    int error = 0;
    for (size_t i = 0; i < oldlen; i++) {
        if (cp[i] != '@') {
            if (!append(tmp, &newlen, &cp[i], 1)) {
                error = ENAMETOOLONG;
                break;
            }
            continue;
        }
        size_t at = i + 1;
        if (at < oldlen && cp[at] == '{') {
            termchar = '}';
            at++;
        }
        int found = -1;
        for (int k = 0; k < static_cast<int>(sizeof words / sizeof words[0]); k++) {
            const size_t wl = words[k].len;
            if (at + wl > oldlen || memcmp(cp + at, words[k].name, wl) != 0) continue;
            // The whole word must match, not just a prefix. In "@machinery" the 7 bytes of
            // "machine" match but the next byte is 'r', so the text stays literal. An unbraced
            // keyword may also end the link text, while a braced one needs its '}'.
            if ((at + wl < oldlen && cp[at + wl] == termchar) || (termchar == '/' && at + wl == oldlen)) {
                found = k;
                break;
            }
        }
        if (found < 0) {
            // Not a keyword: the '@' (and '{') stay as written.
            const char lit[2] = {'@', '{'};
            if (!append(tmp, &newlen, lit, termchar == '}' ? 2 : 1)) {
                error = ENAMETOOLONG;
                break;
            }
            // Only the literal prefix has been consumed, so the text after it is scanned again. In
            // "@@uid" the first '@' is copied alone and the second still starts a keyword.
            i = at - 1;
            continue;
        }
        char num[16];
        const char* value = nullptr;
        size_t valuelen = 0;
        magic_value(found, p, num, sizeof num, &value, &valuelen);
        if (!append(tmp, &newlen, value, valuelen)) {
            error = ENAMETOOLONG;
            break;
        }
        // Past the keyword, and past a closing '}'; a '/' is ordinary text.
        i = at + words[found].len - 1;
        // For "@{uid}x", at is 2, so i becomes 4 and then 5, the closing brace; the loop's own
        // increment moves on to 'x' at 6.
        if (termchar == '}') i++;
        termchar = '/';
        change = true;
    }
    // An error leaves the link text and its length as they were, and text without keywords needs
    // no copy back.
    if (error == 0 && change) {
        memcpy(cp, tmp, newlen);
        *len = newlen;
    }
    pool_cache_put(pnbuf_cache, tmp);
    return error;
}

// ---- One component.

// Looks up the current component in *searchdirp (locked exclusively).  On
// success *foundp is null (a missing name that may be created) or the
// object, locked, and *searchdirp the directory it was found in (it may
// have moved across mounts).  In every case *searchdirp is left
// referenced and locked; on error *foundp is null and holds nothing.
int lookup_once(namei_state& st, struct vnode** searchdirp, struct vnode** foundp) {
    struct namei_request* req = st.req;
    struct componentname* cnp = st.cnp;
    struct vnode* searchdir = *searchdirp;
    struct vnode* found = nullptr;
    *foundp = nullptr;
    int error;

    // For ".." the starting point may have to move before the file system is asked: the walk stops
    // at a root, leaves a mount by its covered vnode, and repeats this for mounts stacked on each
    // other.
    if (cnp->flags & NL_DOTDOT) {
        for (;;) {
            if (searchdir == req->root_dir || searchdir == rootvnode) {
                // At the root ".." is the root itself. One vnode now stands for both parent and
                // object, so it gets a second reference but keeps its single lock.
                vref(searchdir);
                *foundp = searchdir;
                *searchdirp = searchdir;
                return 0;
            }
            // A process with its own root may hold a directory outside it, for example one opened
            // earlier, from which ".." would never meet root_dir. The ancestry check walks upward
            // and takes other locks, so searchdir is unlocked around it.
            if (req->root_dir != rootvnode) {
                VOP_UNLOCK(searchdir);
                const int under = vn_isunder(searchdir, req->root_dir, curlwp);
                lock_exclusive(searchdir);
                if (!under) {
                    struct proc* p = curlwp->l_proc;
                    log(LOG_WARNING, "chrooted pid %d uid %d (%s) detected outside of its chroot\n",
                        static_cast<int>(p->p_pid), static_cast<int>(kauth_cred_geteuid(kauth_cred_get())),
                        p->p_comm);
                    vput(searchdir);
                    searchdir = req->root_dir;
                    // One reference is for the search directory and one for the object, as in the
                    // plain root case, with one lock for the two.
                    vref(searchdir);
                    vref(searchdir);
                    lock_exclusive(searchdir);
                    *foundp = searchdir;
                    *searchdirp = searchdir;
                    return 0;
                }
            }
            // A directory that is not a mounted root is ready for an ordinary lookup of "..". With
            // NL_NO_CROSSMOUNT the file system's own root is asked instead, and its answer is
            // taken as it comes.
            if (!covers_something(searchdir) || (cnp->flags & NL_NO_CROSSMOUNT)) break;
            searchdir = to_covered(searchdir);
            *searchdirp = searchdir;
        }
    }

    // This repeats only for union mounts: a name missing in the upper root is looked for in the
    // directory it covers, layer by layer, until a layer has it or is not such a root.
    for (;;) {
        error = VOP_LOOKUP(searchdir, &found, cnp);
        if (error == 0) break;
        found = nullptr;
        if (error == ENOENT && covers_something(searchdir) && (searchdir->v_mount->mnt_flag & MNT_UNION)) {
            searchdir = to_covered(searchdir);
            *searchdirp = searchdir;
            continue;
        }
        // EJUSTRETURN means the name is absent but may be created, so it counts as success with no
        // object. Any other error goes straight to the caller with searchdir still locked.
        if (error != EJUSTRETURN) return error;
        // The missing name was followed by a slash, so only a directory could satisfy it; that is
        // accepted only when the caller is about to create one.
        if ((cnp->flags & NL_REQUIRE_DIR) && !(cnp->flags & NL_CREATE_DIR)) return ENOENT;
        if (st.rdonly) return EROFS;
        return 0;
    }

    if (cnp->consumed != 0) {
        // The file system counts consumed bytes from the end of the component, but next already
        // stands past the slashes. With 1 slash and 4 bytes consumed, next moves on by 3.
        const size_t skip = cnp->consumed - st.slashes;
        req->remaining -= skip;
        req->next += skip;
        cnp->consumed = 0;
        if (*req->next == '\0') cnp->flags |= NL_LAST;
    }

    // VOP_LOOKUP hands the object back referenced but unlocked. If it is searchdir itself the lock
    // is already held, and taking it again would deadlock.
    if (found != searchdir) {
        const bool dotdot = cnp->flags & NL_DOTDOT;
        if (dotdot) VOP_UNLOCK(searchdir);
        // Without LK_RETRY the lock can fail; the object's reference is then dropped. For ".."
        // searchdir is locked again first, because every return must leave it locked.
        error = vn_lock(found, LK_EXCLUSIVE);
        if (dotdot) lock_exclusive(searchdir);
        if (error != 0) {
            vrele(found);
            return error;
        }
    }

    struct mount* mp;
    // Each turn replaces a covered directory with the root mounted on it. After the first crossing
    // found and searchdir are the same vnode, so the later turns must not unlock or release it
    // twice.
    while (found->v_type == VDIR && (mp = found->v_mountedhere) != nullptr && !(cnp->flags & NL_NO_CROSSMOUNT)) {
        // Marking the mount busy keeps it from being unmounted between dropping the covered vnode
        // and getting the new root.
        error = vfs_busy(mp, nullptr);
        if (error != 0) {
            if (found == searchdir)
                vrele(found);
            else
                vput(found);
            return error;
        }
        // Both locks are dropped before vfs_root, so no vnode lock of the lower file system is
        // held while the upper one locks its root.
        if (found != searchdir) VOP_UNLOCK(searchdir);
        vput(found);  // with found == searchdir this drops searchdir's lock
        error = mp->mnt_op->vfs_root(mp, &found);
        vfs_unbusy(mp, false, nullptr);
        if (error != 0) {
            lock_exclusive(searchdir);
            return error;
        }
        // The mounted root becomes its own search directory, with a reference for each role. A
        // root that is not a directory cannot, so the old searchdir is locked again first and the
        // object after it.
        if (found->v_type == VDIR) {
            vrele(searchdir);
            searchdir = found;
            vref(searchdir);
            *searchdirp = searchdir;
        } else {
            VOP_UNLOCK(found);
            lock_exclusive(searchdir);
            lock_exclusive(found);
        }
    }
    *foundp = found;
    return 0;
}

// Releases a held pair; parent and object may be one vnode (one lock).
void release_pair(struct vnode* parent, struct vnode* found) {
    if (parent != nullptr && parent == found) {
        vrele(parent);
        vput(found);
        return;
    }
    if (found != nullptr) vput(found);
    if (parent != nullptr) vput(parent);
}

// Follows the symbolic link found (locked) below searchdir: rewrites the
// working path.  On success the link is released and *searchdirp is the
// directory to go on from (referenced, locked).  On error both are
// released.
int follow_link(namei_state& st, struct vnode** searchdirp, struct vnode* found, bool inhibitmagic) {
    struct namei_request* req = st.req;
    struct componentname* cnp = st.cnp;
    struct vnode* searchdir = *searchdirp;
    int error = 0;
    char* cp = nullptr;
    size_t linklen = 0;

    // The count covers the whole walk and not one component, so links that point at each other end
    // with ELOOP after MAXSYMLINKS have been followed.
    if (req->link_count++ >= MAXSYMLINKS) {
        error = ELOOP;
        goto fail;
    }
    // Links are normally followed without a permission check; this mount flag makes execute
    // permission on the link itself count.
    if (found->v_mount != nullptr && (found->v_mount->mnt_flag & MNT_SYMPERM)) {
        error = VOP_ACCESS(found, VEXEC, cnp->cred);
        if (error != 0) goto fail;
    }
    cp = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    {
        struct iovec iov = {cp, MAXPATHLEN};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = 0;
        uio.uio_resid = MAXPATHLEN;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        error = VOP_READLINK(found, &uio, cnp->cred);
        // A residue equal to the full buffer means the link was empty, and an empty target names
        // nothing.
        if (error == 0 && uio.uio_resid == MAXPATHLEN) error = ENOENT;
        linklen = MAXPATHLEN - uio.uio_resid;
    }
    if (error == 0 && !inhibitmagic && vfs_magiclinks) error = symlink_magic(curlwp->l_proc, cp, &linklen);
    // remaining already includes the terminating null and any slashes the caller gave back, so the
    // sum is the full size of the new path.
    if (error == 0 && linklen + req->remaining >= MAXPATHLEN) error = ENAMETOOLONG;
    if (error != 0) {
        pool_cache_put(pnbuf_cache, cp);
        goto fail;
    }
    // With "link/b" and link text "x/y", next is "/b" and remaining 3. The buffer becomes "x/y/b"
    // and remaining 6. A remaining of 1 is just the null, written directly.
    if (req->remaining > 1)
        memcpy(cp + linklen, req->next, req->remaining);
    else
        cp[linklen] = '\0';
    req->remaining += linklen;
    // The join is done in the separate buffer because next points into path, which is overwritten
    // here.
    memcpy(req->path, cp, req->remaining);
    pool_cache_put(pnbuf_cache, cp);
    cnp->name = req->path;

    // The link is unlocked but stays referenced until the new directory is locked. A relative link
    // goes on from searchdir, whose lock has been held throughout.
    VOP_UNLOCK(found);
    if (req->path[0] == '/') {
        vput(searchdir);
        // An absolute link stays under the emulation root unless it starts with "/../", which
        // leaves it. Clearing emul_root then also rules out the retry, since the walk is no longer
        // under that root.
        if (req->emul_root != nullptr && strncmp(req->path, "/../", 4) != 0) {
            searchdir = req->emul_root;
        } else {
            searchdir = req->root_dir;
            req->emul_root = nullptr;
        }
        vref(searchdir);
        lock_exclusive(searchdir);
        while (*cnp->name == '/') {
            cnp->name++;
            req->remaining--;
        }
    }
    vrele(found);
    *searchdirp = searchdir;
    return 0;

fail:
    vput(found);
    vput(searchdir);
    return error;
}

// ---- One walk.

int namei_oneroot(namei_state& st, bool neverfollow, bool inhibitmagic, bool isnfsd) {
    struct namei_request* req = st.req;
    struct componentname* cnp = st.cnp;
    struct vnode* searchdir;
    struct vnode* found = nullptr;
    struct vnode* parent = nullptr;
    int error = 0;

    req->result_vp = nullptr;
    req->parent_vp = nullptr;
    req->remaining = strlen(req->path) + 1;
    if (req->remaining == 1) return ENOENT;
    req->link_count = 0;

    // The start directory is used even for a path with a leading slash, since the slashes are
    // skipped below. Only an absolute link moves the walk to rootvnode.
    if (isnfsd) {
        req->root_dir = rootvnode;
        req->emul_root = nullptr;
        searchdir = req->start_dir;
        vref(searchdir);
    } else {
        struct cwdinfo* cwdi = curlwp->l_proc->p_cwdi;
        rw_enter(&cwdi->dirs_lock, RW_READER);
        req->root_dir =
            (cwdi->root_dir != nullptr && !(cnp->flags & NL_NO_CHROOT)) ? cwdi->root_dir : rootvnode;
        struct vnode* emul = nullptr;
        if (!(cnp->flags & NL_TRY_EMULROOT))
            emul = nullptr;
        else if (cnp->flags & NL_EMULROOT_SET)
            emul = req->emul_root;
        else if (strncmp(req->path, "/../", 4) == 0)
            emul = nullptr;
        else
            emul = cwdi->emul_dir;
        // A relative path has no use for the emulation root, so it is cleared; that also means a
        // failed relative walk is not retried.
        if (req->path[0] != '/') {
            searchdir = req->start_dir != nullptr ? req->start_dir : cwdi->cwd_dir;
            emul = nullptr;
        } else if ((cnp->flags & NL_TRY_EMULROOT) && emul != nullptr) {
            searchdir = emul;
        } else {
            searchdir = req->root_dir;
            emul = nullptr;
        }
        req->emul_root = emul;
        if (searchdir == nullptr) {
            rw_exit(&cwdi->dirs_lock);
            return ENOENT;
        }
        vref(searchdir);
        rw_exit(&cwdi->dirs_lock);

        struct proc* p = curlwp->l_proc;
        if (p->p_traceflag & KTRFAC_NAMEI) {
            if (req->emul_root != nullptr) {
                // With NL_EMULROOT_SET the trace name comes from next as the caller set it, so it
                // must be read before the walk overwrites next.
                const char* ep = (cnp->flags & NL_EMULROOT_SET) ? req->next
                                 : (p->p_emul != nullptr ? p->p_emul->e_path : nullptr);
                if (ep != nullptr)
                    ktr_namei2(ep, strlen(ep), req->path, strlen(req->path));
                else
                    ktr_namei(req->path, strlen(req->path));
            } else {
                ktr_namei(req->path, strlen(req->path));
            }
        }
    }

    if (searchdir->v_type != VDIR) {
        vrele(searchdir);
        return ENOTDIR;
    }
    lock_exclusive(searchdir);

    // This governs only the last component; earlier ones are cacheable regardless. A name about to
    // be deleted is left out, as its entry would be stale at once.
    st.docache = !(cnp->flags & NL_NO_CACHE) && (cnp->op & NL_OP_MASK) != NL_OP_DELETE;
    st.rdonly = cnp->flags & NL_READONLY;
    cnp->name = req->path;
    while (*cnp->name == '/') {
        cnp->name++;
        req->remaining--;
    }
    req->next = const_cast<char*>(cnp->name);
    // A path of slashes alone names the start directory. It has no parent, so a create ends in
    // EEXIST and a delete or rename in EBUSY further down.
    if (*cnp->name == '\0') {
        found = searchdir;
        cnp->flags |= NL_LAST;
        goto finish;
    }

    for (;;) {
        // The mount pointer is dereferenced later, in the union and mount point checks, so a
        // directory that no longer belongs to a mount ends the walk here.
        if (searchdir->v_mount == nullptr) {
            vput(searchdir);
            return ENOENT;
        }
        // Parse the component.
        cnp->consumed = 0;
        {
            const char* cp = cnp->name;
            while (*cp != '\0' && *cp != '/') cp++;
            cnp->namelen = static_cast<size_t>(cp - cnp->name);
            if (cnp->namelen > NAME_MAX) {
                vput(searchdir);
                st.attempt_retry = true;
                return ENAMETOOLONG;
            }
            // remaining always counts the bytes from next through the null. For "usr//bin" it
            // starts at 9; taking off 3 for the name and 2 for the slashes leaves 4, "bin" and its
            // null.
            req->remaining -= cnp->namelen;
            req->next = const_cast<char*>(cp);
            st.slashes = 0;
            if (*req->next == '/') {
                while (*req->next == '/') {
                    req->next++;
                    req->remaining--;
                    st.slashes++;
                }
                cnp->flags |= NL_REQUIRE_DIR;
            } else {
                cnp->flags &= ~NL_REQUIRE_DIR;
            }
            // Trailing slashes have been skipped by now, so in "dir/" the component is the last
            // one and must be a directory as well.
            if (*req->next == '\0') {
                if (st.docache)
                    cnp->flags |= NL_MAKE_ENTRY;
                else
                    cnp->flags &= ~NL_MAKE_ENTRY;
                cnp->flags |= NL_LAST;
            } else {
                cnp->flags |= NL_MAKE_ENTRY;
                cnp->flags &= ~NL_LAST;
            }
            if (is_dotdot(cnp->name, cnp->namelen))
                cnp->flags |= NL_DOTDOT;
            else
                cnp->flags &= ~NL_DOTDOT;
        }

        error = lookup_once(st, &searchdir, &found);
        if (error != 0) {
            vput(searchdir);
            st.attempt_retry = true;
            return error;
        }
        // The name is free: the parent is the only vnode to return, and the checks on an existing
        // object do not apply.
        if (found == nullptr) {
            parent = searchdir;
            goto done;
        }

        // A link followed by a slash is followed even without NL_FOLLOW, as what comes after it
        // needs a directory. The slashes are given back so that they stand between the link text
        // and the rest.
        if (found->v_type == VLNK && (cnp->flags & (NL_FOLLOW | NL_REQUIRE_DIR))) {
            req->remaining += st.slashes;
            req->next -= st.slashes;
            if (neverfollow) {
                vput(found);
                vput(searchdir);
                return EINVAL;
            }
            error = follow_link(st, &searchdir, found, inhibitmagic);
            found = nullptr;
            if (error != 0) return error;
            if (*cnp->name == '\0') {
                // A link to "/": the directory reached is the answer.
                found = searchdir;
                req->next = const_cast<char*>(cnp->name);
                cnp->flags |= NL_LAST;
                goto finish;
            }
            continue;
        }

        if ((cnp->flags & NL_REQUIRE_DIR) && found->v_type != VDIR) {
            release_pair(searchdir, found);
            st.attempt_retry = true;
            return ENOTDIR;
        }
        if (cnp->flags & NL_LAST) {
            parent = searchdir;
            goto finish;
        }
        // Step down: the object becomes the next search directory and keeps its lock, so only the
        // old directory is released.
        cnp->name = req->next;
        if (searchdir == found)
            vrele(searchdir);
        else
            vput(searchdir);
        searchdir = found;
        found = nullptr;
    }

finish:
    // found is locked; parent, when set, too (one lock if the same vnode).
    if (req->emul_root != nullptr && found == req->emul_root) {
        // Never hand out the emulation root: ".." repeated from inside it
        // must reach "/".
        release_pair(parent, found);
        parent = nullptr;
        found = req->root_dir;
        vref(found);
        lock_exclusive(found);
    }
    if ((cnp->op & NL_OP_MASK) != NL_OP_LOOKUP) {
        // A change needs an entry in the parent's own file system. A different mount, a mounted
        // root or a missing parent means the object is not such an entry.
        if (parent == nullptr || parent->v_mount != found->v_mount || (found->v_vflag & VV_ROOT)) {
            release_pair(parent, found);
            st.attempt_retry = true;
            switch (cnp->op & NL_OP_MASK) {
            case NL_OP_CREATE: return EEXIST;
            case NL_OP_DELETE:
            case NL_OP_RENAME: return EBUSY;
            default: panic("Invalid nameiop\n");
            }
        }
        // A create is not refused here because the object already exists; a missing name on a
        // read-only lookup has already failed in lookup_once.
        if (st.rdonly && ((cnp->op & NL_OP_MASK) == NL_OP_DELETE || (cnp->op & NL_OP_MASK) == NL_OP_RENAME)) {
            release_pair(parent, found);
            st.attempt_retry = true;
            return EROFS;
        }
    }
    // When parent and object share a lock and the caller wants the parent locked, unlocking the
    // object would take that lock away too.
    if (!(cnp->flags & NL_LOCK_LEAF) && !(parent == found && (cnp->flags & NL_LOCK_PARENT))) VOP_UNLOCK(found);

done:
    // If the object shares this vnode, its lock has been settled just above, so only the parent's
    // reference goes.
    if (parent != nullptr && !(cnp->flags & NL_LOCK_PARENT)) {
        if (parent == found)
            vrele(parent);
        else
            vput(parent);
        parent = nullptr;
    }
    req->parent_vp = parent;
    req->result_vp = found;
    return 0;
}

// The emulation-root driver: one walk, and once more from the real root
// when a walk under the emulation root failed.
int namei_tryemulroot(namei_state& st, bool neverfollow, bool inhibitmagic, bool isnfsd) {
    struct namei_request* req = st.req;
    struct componentname* cnp = st.cnp;
    const char* saved = nullptr;
    // Following a link rewrites the working buffer, so the original path must be kept before the
    // first walk to be able to start again.
    if (cnp->flags & NL_TRY_EMULROOT) saved = pathbuf_stringcopy_get(req->pathbuf);
    int error;
    for (;;) {
        st.attempt_retry = false;
        error = namei_oneroot(st, neverfollow, inhibitmagic, isnfsd);
        if (error != 0 && req->emul_root != nullptr && st.attempt_retry && (cnp->flags & NL_TRY_EMULROOT)) {
            // Clearing the flag makes the next walk choose the real root and also fails this test
            // next time, so there are at most two walks.
            cnp->flags &= ~NL_TRY_EMULROOT;
            strlcpy(req->path, saved, MAXPATHLEN);
            pathbuf_stringcopy_put(req->pathbuf, saved);
            // The copy is already returned; a null keeps the code after the loop from returning it
            // twice.
            saved = nullptr;
            continue;
        }
        break;
    }
    if (saved != nullptr) pathbuf_stringcopy_put(req->pathbuf, saved);
    if (error != 0) {
        req->result_vp = nullptr;
        req->parent_vp = nullptr;
    }
    return error;
}

void state_init(namei_state& st, struct namei_request* req) {
    st.req = req;
    st.cnp = &req->comp;
    st.docache = true;
    st.rdonly = false;
    st.slashes = 0;
    st.attempt_retry = false;
    req->path = req->pathbuf->buffer;
}

struct pathbuf* pathbuf_alloc() {
    auto* pb = static_cast<struct pathbuf*>(kmem_alloc(sizeof(struct pathbuf), KM_SLEEPOK));
    if (pb == nullptr) return nullptr;
    pb->buffer = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    if (pb->buffer == nullptr) {
        kmem_free(pb, sizeof *pb);
        return nullptr;
    }
    pb->saved_copy = nullptr;
    pb->saved_copy_uses = 0;
    return pb;
}

// Neither lock flag is set, so the vnode comes back referenced but unlocked, and the caller must
// release it. vp_ret is written only on success.
int nameiat_simple(struct vnode* dvp, struct pathbuf* pb, namei_simple_flags_t sflags, struct vnode** vp_ret) {
    struct namei_request req = {};
    req.start_dir = dvp;
    req.pathbuf = pb;
    req.comp.op = NL_OP_LOOKUP;
    req.comp.flags = namei_simple_convert_flags(sflags);
    req.comp.cred = kauth_cred_get();
    const int error = namei(&req);
    if (error == 0) *vp_ret = req.result_vp;
    return error;
}

}  // namespace

extern "C" {

const struct namei_simple_flags_type* const NSM_NOFOLLOW_NOEMULROOT = &ns_nn;
const struct namei_simple_flags_type* const NSM_NOFOLLOW_TRYEMULROOT = &ns_nt;
const struct namei_simple_flags_type* const NSM_FOLLOW_NOEMULROOT = &ns_fn;
const struct namei_simple_flags_type* const NSM_FOLLOW_TRYEMULROOT = &ns_ft;

// ---- Path buffers.

struct pathbuf* pathbuf_create(const char* path) {
    struct pathbuf* pb = pathbuf_alloc();
    if (pb == nullptr) return nullptr;
    strlcpy(pb->buffer, path, PNBUF_SIZE);
    return pb;
}

int pathbuf_copyin(const char* userpath, struct pathbuf** ret) {
    struct pathbuf* pb = pathbuf_alloc();
    if (pb == nullptr) return ENOMEM;
    const int error = copyinstr(userpath, pb->buffer, PNBUF_SIZE, nullptr);
    if (error != 0) {
        pathbuf_destroy(pb);
        return error;
    }
    *ret = pb;
    return 0;
}

int pathbuf_maybe_copyin(const char* path, enum uio_seg seg, struct pathbuf** ret) {
    if (seg == UIO_USERSPACE) return pathbuf_copyin(path, ret);
    *ret = pathbuf_create(path);
    return *ret == nullptr ? ENOMEM : 0;
}

// Takes over pnbuf, which must come from pnbuf_cache because pathbuf_destroy returns it there. On
// a null return the buffer still belongs to the caller.
struct pathbuf* pathbuf_assimilate(char* pnbuf) {
    auto* pb = static_cast<struct pathbuf*>(kmem_alloc(sizeof(struct pathbuf), KM_SLEEPOK));
    if (pb == nullptr) return nullptr;
    pb->buffer = pnbuf;
    pb->saved_copy = nullptr;
    pb->saved_copy_uses = 0;
    return pb;
}

void pathbuf_destroy(struct pathbuf* pb) {
    // Holders of the saved copy point straight into it, so every pathbuf_stringcopy_get must have
    // been matched by a put first.
    if (pb->saved_copy_uses != 0) panic("pathbuf_destroy: saved copy still in use");
    if (pb->saved_copy != nullptr) pool_cache_put(pnbuf_cache, pb->saved_copy);
    pool_cache_put(pnbuf_cache, pb->buffer);
    kmem_free(pb, sizeof *pb);
}

void pathbuf_copystring(const struct pathbuf* pb, char* buf, size_t maxlen) { strlcpy(buf, pb->buffer, maxlen); }

const char* pathbuf_stringcopy_get(struct pathbuf* pb) {
    // The copy is made at the first get and shared by later ones. It shows the path as it was
    // then, even if a walk rewrites the buffer meanwhile.
    if (pb->saved_copy_uses == 0) {
        pb->saved_copy = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
        memcpy(pb->saved_copy, pb->buffer, PNBUF_SIZE);
    }
    pb->saved_copy_uses++;
    return pb->saved_copy;
}

void pathbuf_stringcopy_put(struct pathbuf* pb, const char* str) {
    if (str != pb->saved_copy || pb->saved_copy_uses == 0) panic("pathbuf_stringcopy_put: not the saved copy");
    if (--pb->saved_copy_uses == 0) {
        pool_cache_put(pnbuf_cache, pb->saved_copy);
        pb->saved_copy = nullptr;
    }
}

// ---- Lookup.

int namei(struct namei_request* req) {
    namei_state st;
    state_init(st, req);
    return namei_tryemulroot(st, false, false, false);
}

// The argument must be one of the four NSM_ pointers themselves; a copy of such an object has
// another address and ends in the panic.
uint32_t namei_simple_convert_flags(namei_simple_flags_t sflags) {
    if (sflags == NSM_NOFOLLOW_NOEMULROOT) return 0;
    if (sflags == NSM_NOFOLLOW_TRYEMULROOT) return NL_TRY_EMULROOT;
    if (sflags == NSM_FOLLOW_NOEMULROOT) return NL_FOLLOW;
    if (sflags == NSM_FOLLOW_TRYEMULROOT) return NL_FOLLOW | NL_TRY_EMULROOT;
    panic("namei_simple_convert_flags: bogus sflags\n");
}

int nameiat_simple_kernel(struct vnode* dvp, const char* path, namei_simple_flags_t sflags, struct vnode** vp_ret) {
    struct pathbuf* pb = pathbuf_create(path);
    if (pb == nullptr) return ENOMEM;
    const int error = nameiat_simple(dvp, pb, sflags, vp_ret);
    pathbuf_destroy(pb);
    return error;
}

int nameiat_simple_user(struct vnode* dvp, const char* path, namei_simple_flags_t sflags, struct vnode** vp_ret) {
    struct pathbuf* pb;
    int error = pathbuf_copyin(path, &pb);
    if (error != 0) return error;
    error = nameiat_simple(dvp, pb, sflags, vp_ret);
    pathbuf_destroy(pb);
    return error;
}

int namei_simple_kernel(const char* path, namei_simple_flags_t sflags, struct vnode** vp_ret) {
    // A null start directory makes a relative path begin at the process's current directory.
    return nameiat_simple_kernel(nullptr, path, sflags, vp_ret);
}

int namei_simple_user(const char* path, namei_simple_flags_t sflags, struct vnode** vp_ret) {
    return nameiat_simple_user(nullptr, path, sflags, vp_ret);
}

// Looks up one already parsed component in dvp, with no links followed and no mounts crossed. dvp
// stays locked throughout, and a name of ".." is refused because it would need dvp unlocked.
int relookup(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, int) {
    if (cnp->namelen == 0) panic("relookup: null name");
    if (cnp->flags & NL_DOTDOT) panic("relookup: lookup on dot-dot");
    struct vnode* vp = nullptr;
    cnp->flags |= NL_IN_RELOOKUP;
    int error = VOP_LOOKUP(dvp, &vp, cnp);
    cnp->flags &= ~NL_IN_RELOOKUP;
    *vpp = nullptr;
    const bool rdonly_change = (cnp->flags & NL_READONLY) && (cnp->op & NL_OP_MASK) != NL_OP_LOOKUP;
    if (error != 0) {
        if (error == EJUSTRETURN && rdonly_change) return EROFS;
        return error;
    }
    if (rdonly_change) {
        vrele(vp);
        return EROFS;
    }
    // For "." the object is dvp, already locked by the caller, and must not be locked again.
    if (vp != dvp) {
        error = vn_lock(vp, LK_EXCLUSIVE);
        if (error != 0) {
            vrele(vp);
            return error;
        }
    }
    *vpp = vp;
    return 0;
}

int lookup_for_nfsd(struct namei_request* req, struct vnode* startdir, int neverfollow) {
    namei_state st;
    req->start_dir = startdir;
    state_init(st, req);
    // Keywords in links are not expanded here: their values come from the current process, which
    // in this case is the server and not the client.
    return namei_tryemulroot(st, neverfollow != 0, true, true);
}

// Looks up a single name in startdir and does not follow a link it finds. It skips the walk, so it
// sets by hand the fields that the component parser would have filled in for lookup_once.
int lookup_for_nfsd_index(struct namei_request* req, struct vnode* startdir) {
    namei_state st;
    req->start_dir = startdir;
    state_init(st, req);
    struct componentname* cnp = st.cnp;
    req->result_vp = nullptr;
    req->parent_vp = nullptr;
    req->root_dir = rootvnode;
    req->emul_root = nullptr;
    const size_t len = strlen(req->path);
    if (len > NAME_MAX) return ENAMETOOLONG;
    for (size_t i = 0; i < len; i++)
        if (req->path[i] == '/') return EINVAL;
    // An empty name names nothing; the file system never sees it.
    if (len == 0) return ENOENT;
    st.rdonly = cnp->flags & NL_READONLY;
    cnp->name = req->path;
    cnp->namelen = len;
    cnp->consumed = 0;
    req->remaining = len + 1;
    req->next = req->path + len;
    cnp->flags &= ~NL_REQUIRE_DIR;
    cnp->flags |= NL_MAKE_ENTRY | NL_LAST;
    if (is_dotdot(cnp->name, len))
        cnp->flags |= NL_DOTDOT;
    else
        cnp->flags &= ~NL_DOTDOT;

    struct vnode* searchdir = startdir;
    // lookup_once may replace searchdir when it crosses a mount, so it works on its own reference
    // and the caller's hold on startdir is untouched.
    vref(searchdir);
    lock_exclusive(searchdir);
    struct vnode* found = nullptr;
    const int error = lookup_once(st, &searchdir, &found);
    // searchdir is released before the error is looked at, as lookup_once leaves it locked either
    // way. If the object is the same vnode, its lock must survive, so only the reference is
    // dropped.
    if (found != nullptr && found == searchdir)
        vrele(searchdir);
    else
        vput(searchdir);
    if (error != 0) return error;
    if (found != nullptr && !(cnp->flags & NL_LOCK_LEAF)) VOP_UNLOCK(found);
    req->result_vp = found;
    return 0;
}

}  // extern "C"
