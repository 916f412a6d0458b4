// Path-name lookup over the tree file system (vfs/tests/lookup_testfs.h):
// one table of paths with what each must give (the vnode, its parent, or
// the error), then the emulation root's retry, magic links, and the name
// cache's answers and statistics.  After every case no vnode reference is
// left behind.

#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/evcnt.h"
#include "sys/sysctl.h"
#include "vfs/tests/lookup_test_env.h"

using namespace lookup_test;

KTEST(lookup, paths_resolve_to_their_vnodes_parents_and_errors) {
    env e;
    tree& t = e.t;
    static char path256[300], path255[300];
    memset(path255, 'n', 255);
    path255[255] = '\0';
    memset(path256, 'n', 256);
    path256[256] = '\0';
    struct Case {
        const char* path;
        uint32_t op, flags;
        int error;
        int result;  // node index, 0 for none
        int parent;  // node index, 0 for none
    };
    const Case cases[] = {
        // Only slashes: the root itself, no parent; no change of it.
        {"///", L, LP, 0, 1, 0},
        {"///", C, LP, EEXIST, 0, 0},
        {"///", D, LP, EBUSY, 0, 0},
        {"///", R, LP, EBUSY, 0, 0},
        {"/bin//file", L, LP, 0, t.file, t.bin},
        {"bin/file", L, LP, 0, t.file, t.bin},
        // A slash after a file, or after a missing name.
        {"bin/file/", L, LP, ENOTDIR, 0, 0},
        {"bin/new/", C, LP | NL_CREATE_DIR, 0, 0, t.bin},
        {"bin/new/", C, LP, ENOENT, 0, 0},
        {"bin/new", C, LP, 0, 0, t.bin},
        {"bin/new", C, LP | NL_READONLY, EROFS, 0, 0},
        {"bin/file", D, LP | NL_READONLY, EROFS, 0, 0},
        {"bin/nothere/file", L, LP, ENOENT, 0, 0},
        {"", L, LP, ENOENT, 0, 0},
        // 32 links are followed, the 33rd is one too many.
        {"a02", L, LP | NL_FOLLOW, 0, t.file, t.bin},
        {"a01", L, LP | NL_FOLLOW, ELOOP, 0, 0},
        {"a01", L, LP, 0, t.chain1, 1},
        // A link before a slash is followed without NL_FOLLOW.
        {"a02/", L, LP, ENOTDIR, 0, 0},
        // A link to "/" as the last component: the root, no parent.
        {"toroot", L, LP | NL_FOLLOW, 0, 1, 0},
        {"toroot/bin", L, LP, 0, t.bin, 1},
        // ".." stays at the root, and leaves a mounted file system's root
        // for the directory it is mounted on.
        {"/..", L, LP, 0, 1, 1},
        {"../../bin", L, LP, 0, t.bin, 1},
        {"/mnt", L, LP, 0, t.mroot, t.mroot},
        {"/mnt/inner", L, LP, 0, t.inner, t.mroot},
        {"/mnt/inner/..", L, LP, 0, t.mroot, t.inner},
        {"/mnt/..", L, LP, 0, 1, t.mnt},
        {"/mnt/inner/../../bin", L, LP, 0, t.bin, 1},
        {"/mnt", D, LP, EBUSY, 0, 0},
        {"/mnt/..", D, LP, EBUSY, 0, 0},
        {"/mnt", L, LP | NL_NO_CROSSMOUNT, 0, t.mnt, 1},
        // Names of 255 bytes are the longest.
        {path255, L, LP, 0, t.name255, 1},
        {path256, L, LP, ENAMETOOLONG, 0, 0},
        // Without NL_LOCK_PARENT no parent comes back.
        {"bin/file", L, NL_LOCK_LEAF, 0, t.file, 0},
        {"bin/file", L, 0, 0, t.file, 0},
    };
    const unsigned before = refs();
    for (const Case& c : cases) {
        const outcome o = run(c.path, c.op, c.flags);
        const bool ok = o.error == c.error && o.result == vn(c.result) && o.parent == vn(c.parent) &&
                        (o.result == nullptr || o.result_locked == ((c.flags & NL_LOCK_LEAF) != 0));
        if (!ok) printf("lookup case \"%.40s\" op %d: error %d\n", c.path, static_cast<int>(c.op), o.error);
        KT_EXPECT_EQ(o.error, c.error);
        KT_EXPECT_EQ(o.result, vn(c.result));
        KT_EXPECT_EQ(o.parent, vn(c.parent));
        if (o.result != nullptr) {
            KT_EXPECT_EQ(o.result_locked, (c.flags & NL_LOCK_LEAF) != 0);
        }
        KT_EXPECT_EQ(refs(), before);
    }
}

KTEST(lookup, the_emulation_root_is_tried_first_and_given_up_once) {
    env e;
    tree& t = e.t;
    e.cwdi()->emul_dir = lookupfs::vnode_of(t.emul);
    struct Case {
        const char* path;
        uint32_t flags;
        int error;
        int result;
    };
    const Case cases[] = {
        // Found under the emulation root.
        {"/only", NL_TRY_EMULROOT, 0, t.emul_only},
        // Not there: once more from the real root.
        {"/bin/file", NL_TRY_EMULROOT, 0, t.file},
        // The first walk rewrote the path through a link under the
        // emulation root; the second starts from the caller's text.
        {"/lnk/x", NL_TRY_EMULROOT | NL_FOLLOW, 0, t.lnk_x},
        // "/../" asks for the real root, a relative path never uses it.
        {"/../only", NL_TRY_EMULROOT, ENOENT, 0},
        {"only", NL_TRY_EMULROOT, ENOENT, 0},
        {"emul/only", NL_TRY_EMULROOT, 0, t.emul_only},
        // Without the flag the emulation root is not looked at.
        {"/only", 0, ENOENT, 0},
        // The emulation root itself is never handed out.
        {"/", NL_TRY_EMULROOT, 0, 1},
    };
    const unsigned before = refs();
    for (const Case& c : cases) {
        const outcome o = run(c.path, L, c.flags);
        if (o.error != c.error || o.result != vn(c.result)) printf("emulation case \"%s\": error %d\n", c.path, o.error);
        KT_EXPECT_EQ(o.error, c.error);
        KT_EXPECT_EQ(o.result, vn(c.result));
        KT_EXPECT_EQ(refs(), before);
    }
}

KTEST(lookup, magic_links_expand_their_keywords) {
    env e;
    tree& t = e.t;
    kauth_test::acting_as user(kauth_test::kUser);
    struct Case {
        int magic;
        const char* path;
        int error;
        int result;
    };
    const Case cases[] = {
        {1, "m", 0, t.cats_x},          // "@machine/x": "cats/x"
        {1, "u", 0, t.uid1000},         // "@{uid}": the effective user id
        {1, "b", 0, t.at_bogus + 1},    // no keyword: "@bogus/x" as written
        {0, "m", ENOENT, 0},            // off: "@machine" is a plain name
    };
    for (const Case& c : cases) {
        vfs_magiclinks = c.magic;
        const outcome o = run(c.path, L, NL_FOLLOW);
        if (o.error != c.error || o.result != vn(c.result)) printf("magic case \"%s\": error %d\n", c.path, o.error);
        KT_EXPECT_EQ(o.error, c.error);
        KT_EXPECT_EQ(o.result, vn(c.result));
    }
}

KTEST(lookup, links_on_a_symperm_mount_need_search_permission) {
    env e;
    tree& t = e.t;
    lookupfs::nodes[t.toroot].noaccess = true;
    struct Case {
        int mntflag;
        int error;
    };
    const Case cases[] = {{0, 0}, {MNT_SYMPERM, EACCES}};
    for (const Case& c : cases) {
        lookupfs::mounts[0]->mnt_flag = c.mntflag;
        const outcome o = run("toroot/bin", L, 0);
        KT_EXPECT_EQ(o.error, c.error);
        KT_EXPECT_EQ(o.result, c.error == 0 ? vn(t.bin) : nullptr);
    }
    lookupfs::mounts[0]->mnt_flag = 0;
}

KTEST(lookup, the_simple_forms_and_relookup) {
    env e;
    tree& t = e.t;
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel("/bin/file", NSM_FOLLOW_NOEMULROOT, &vp), 0);
    KT_EXPECT_EQ(vp, vn(t.file));
    KT_EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    vrele(vp);
    struct vnode* bin = lookupfs::vnode_of(t.bin);
    KT_ASSERT_EQ(nameiat_simple_kernel(bin, "file", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    KT_EXPECT_EQ(vp, vn(t.file));
    vrele(vp);
    struct vnode* file = lookupfs::vnode_of(t.file);
    KT_EXPECT_EQ(nameiat_simple_kernel(file, "x", NSM_NOFOLLOW_NOEMULROOT, &vp), ENOTDIR);
    vrele(file);

    // The second pass of a remove finds the name again, locked.
    (void)vn_lock(bin, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn = {};
    cn.op = NL_OP_DELETE;
    cn.flags = NL_LAST;
    cn.cred = kauth_cred_get();
    cn.name = "file";
    cn.namelen = 4;
    KT_ASSERT_EQ(relookup(bin, &vp, &cn, 0), 0);
    KT_EXPECT_EQ(vp, vn(t.file));
    KT_EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    vput(vp);
    cn.flags |= NL_READONLY;
    KT_EXPECT_EQ(relookup(bin, &vp, &cn, 0), EROFS);
    KT_EXPECT_EQ(vp, (struct vnode*)nullptr);
    KT_EXPECT_EQ(VOP_ISLOCKED(bin), LK_EXCLUSIVE);
    vput(bin);
}

KTEST(lookup, the_server_lookups_start_where_told) {
    env e;
    tree& t = e.t;
    struct vnode* dir = lookupfs::vnode_of(t.dir);
    struct Case {
        const char* path;
        int neverfollow;
        int error;
        int result;
    };
    const Case cases[] = {
        {"sub", 0, 0, t.sub},
        {"/sub", 0, 0, t.sub},  // absolute paths start there too
        {"../toroot", 1, EINVAL, 0},
        {"../toroot", 0, 0, 1},
    };
    for (const Case& c : cases) {
        struct pathbuf* pb = pathbuf_create(c.path);
        struct namei_request req = {};
        req.pathbuf = pb;
        req.comp.op = NL_OP_LOOKUP;
        req.comp.flags = NL_FOLLOW;
        req.comp.cred = kauth_cred_get();
        KT_EXPECT_EQ(lookup_for_nfsd(&req, dir, c.neverfollow), c.error);
        KT_EXPECT_EQ(req.result_vp, vn(c.result));
        if (req.result_vp != nullptr) vrele(req.result_vp);
        pathbuf_destroy(pb);
    }
    struct IndexCase {
        const char* name;
        int error;
        int result;
    };
    const IndexCase index_cases[] = {
        {"sub", 0, t.sub}, {"..", 0, 1}, {"sub/x", EINVAL, 0}, {"", ENOENT, 0}, {"none", ENOENT, 0},
    };
    for (const IndexCase& c : index_cases) {
        struct pathbuf* pb = pathbuf_create(c.name);
        struct namei_request req = {};
        req.pathbuf = pb;
        req.comp.op = NL_OP_LOOKUP;
        req.comp.cred = kauth_cred_get();
        KT_EXPECT_EQ(lookup_for_nfsd_index(&req, dir), c.error);
        KT_EXPECT_EQ(req.result_vp, vn(c.result));
        if (req.result_vp != nullptr) vrele(req.result_vp);
        pathbuf_destroy(pb);
    }
    vrele(dir);
}

KTEST(lookup, path_buffers_keep_the_callers_text) {
    env e;
    static char longpath[1100];
    memset(longpath, 'p', sizeof longpath - 1);
    longpath[sizeof longpath - 1] = '\0';
    struct pathbuf* pb = pathbuf_create(longpath);
    KT_ASSERT_NE(pb, (struct pathbuf*)nullptr);
    KT_EXPECT_EQ(strlen(pb->buffer), 1023u);
    pathbuf_destroy(pb);

    // A lookup that follows a link rewrites the buffer; the saved copy
    // still has the text as given.
    pb = pathbuf_create("toroot/bin");
    const char* saved = pathbuf_stringcopy_get(pb);
    struct namei_request req = {};
    req.pathbuf = pb;
    req.comp.op = NL_OP_LOOKUP;
    req.comp.cred = kauth_cred_get();
    KT_ASSERT_EQ(namei(&req), 0);
    vrele(req.result_vp);
    KT_EXPECT_STRNE(pb->buffer, "toroot/bin");
    KT_EXPECT_STREQ(saved, "toroot/bin");
    KT_EXPECT_EQ(pathbuf_stringcopy_get(pb), saved);
    pathbuf_stringcopy_put(pb, saved);
    pathbuf_stringcopy_put(pb, saved);
    KT_EXPECT_EQ(pb->saved_copy, (char*)nullptr);
    pathbuf_destroy(pb);
}

namespace {

// The statistics as the sysctl node gives them.
nchstats_sysctl cache_stats() {
    nchstats_sysctl r{};
    size_t len = sizeof r;
    sysctl_lock(false);
    (void)cache_stat_sysctl(nullptr, 0, &r, &len, nullptr, 0, nullptr, nullptr, nullptr);
    sysctl_unlock();
    return r;
}

}  // namespace

// Each hit is counted once however often the counters are read: a read
// takes what the CPUs counted since the one before.
KTEST(namecache, every_hit_counts_once_across_reads) {
    env e;
    KT_ASSERT_EQ(run("/dir", L, 0).error, 0);  // entered
    const nchstats_sysctl before = cache_stats();
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(run("/dir", L, 0).error, 0);
    const nchstats_sysctl after = cache_stats();
    const nchstats_sysctl again = cache_stats();
    KT_EXPECT_EQ(after.ncs_goodhits - before.ncs_goodhits, 3);
    KT_EXPECT_EQ(again.ncs_goodhits, after.ncs_goodhits);
    KT_EXPECT_EQ(again.ncs_miss, after.ncs_miss);
    KT_EXPECT_EQ(run("/dir", L, 0).error, 0);
    KT_EXPECT_EQ(cache_stats().ncs_goodhits - again.ncs_goodhits, 1);
}

KTEST(namecache, a_name_longer_than_31_bytes_is_never_cached) {
    env e;
    tree& t = e.t;
    const nchstats_sysctl before = [] {
        nchstats_sysctl r{};
        size_t len = sizeof r;
        sysctl_lock(false);
        (void)cache_stat_sysctl(nullptr, 0, &r, &len, nullptr, 0, nullptr, nullptr, nullptr);
        sysctl_unlock();
        return r;
    }();
    static char p32[64];
    kern::snprintf(p32, sizeof p32, "/dir/%s", lookupfs::nodes[t.long32].name);
    for (int i = 0; i < 2; i++) {
        const outcome o = run(p32, L, 0);
        KT_EXPECT_EQ(o.error, 0);
        KT_EXPECT_EQ(o.result, vn(t.long32));
    }
    // The directory was searched both times; "/dir" the second time came
    // from the cache.
    KT_EXPECT_EQ(lookupfs::st.lookups, 3);
    nchstats_sysctl after{};
    size_t len = sizeof after;
    sysctl_lock(false);
    KT_EXPECT_EQ(cache_stat_sysctl(nullptr, 0, &after, &len, nullptr, 0, nullptr, nullptr, nullptr), 0);
    sysctl_unlock();
    KT_EXPECT_EQ(len, 80u);
    KT_EXPECT_EQ(after.ncs_long - before.ncs_long, 2);
    KT_EXPECT_EQ(after.ncs_goodhits - before.ncs_goodhits, 1);
    // Sizes: a null buffer asks, a short one gets nothing.
    len = 0;
    sysctl_lock(false);
    KT_EXPECT_EQ(cache_stat_sysctl(nullptr, 0, nullptr, &len, nullptr, 0, nullptr, nullptr, nullptr), 0);
    KT_EXPECT_EQ(len, 80u);
    len = 79;
    KT_EXPECT_EQ(cache_stat_sysctl(nullptr, 0, &after, &len, nullptr, 0, nullptr, nullptr, nullptr), 0);
    KT_EXPECT_EQ(len, 0u);
    sysctl_unlock();
}

KTEST(namecache, entries_answer_are_dropped_and_found_backwards) {
    env e;
    tree& t = e.t;
    struct vnode* dir = lookupfs::vnode_of(t.dir);
    struct vnode* sub = lookupfs::vnode_of(t.sub);
    struct vnode* vp = nullptr;
    cache_purge(dir);
    cache_purge(sub);
    cache_enter(dir, sub, "sub", 3, NL_MAKE_ENTRY);
    cache_enter(dir, nullptr, "ghost", 5, NL_MAKE_ENTRY);
    // Without the make-entry flag nothing is entered.
    cache_enter(dir, nullptr, "nokeep", 6, 0);
    KT_EXPECT_EQ(cache_lookup(dir, "nokeep", 6, NL_OP_LOOKUP, NL_MAKE_ENTRY, nullptr, &vp), 0);
    // A positive entry gives the vnode, referenced.
    KT_EXPECT_EQ(cache_lookup(dir, "sub", 3, NL_OP_LOOKUP, NL_MAKE_ENTRY, nullptr, &vp), 1);
    KT_EXPECT_EQ(vp, sub);
    vrele(vp);
    // A negative one answers, but not for the last component of a create,
    // and that drops it.
    KT_EXPECT_EQ(cache_lookup(dir, "ghost", 5, NL_OP_LOOKUP, NL_MAKE_ENTRY, nullptr, &vp), 1);
    KT_EXPECT_EQ(vp, (struct vnode*)nullptr);
    KT_EXPECT_EQ(cache_lookup(dir, "ghost", 5, NL_OP_CREATE, NL_MAKE_ENTRY | NL_LAST, nullptr, &vp), 0);
    KT_EXPECT_EQ(cache_lookup(dir, "ghost", 5, NL_OP_LOOKUP, NL_MAKE_ENTRY, nullptr, &vp), 0);
    // Two insertions of one name leave the later one.
    cache_enter(dir, dir, "sub", 3, NL_MAKE_ENTRY);
    KT_EXPECT_EQ(cache_lookup(dir, "sub", 3, NL_OP_LOOKUP, NL_MAKE_ENTRY, nullptr, &vp), 1);
    KT_EXPECT_EQ(vp, dir);
    vrele(vp);
    cache_enter(dir, sub, "sub", 3, NL_MAKE_ENTRY);

    // Backwards: the name goes just before the buffer pointer, and must
    // not start at the buffer's first byte.
    struct Case {
        size_t room;  // bytes before the pointer
        int result;
    };
    const Case cases[] = {{3, ERANGE}, {4, 0}, {10, 0}};
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, '.', sizeof buf);
        char* bp = buf + c.room;
        struct vnode* dvp = sub;
        KT_EXPECT_EQ(cache_revlookup(sub, &dvp, &bp, buf), c.result);
        if (c.result == 0) {
            KT_EXPECT_EQ(dvp, dir);
            KT_EXPECT_EQ(bp, buf + c.room - 3);
            KT_EXPECT_MEMEQ(bp, "sub", 3);
            vrele(dvp);
        } else {
            KT_EXPECT_EQ(dvp, (struct vnode*)nullptr);
            KT_EXPECT_EQ(bp, buf + c.room);
        }
    }
    // A purge of the names of the vnode leaves nothing to find.
    cache_purge1(sub, nullptr, 0, PURGE_PARENTS);
    struct vnode* dvp = sub;
    KT_EXPECT_EQ(cache_revlookup(sub, &dvp, nullptr, nullptr), -1);
    KT_EXPECT_EQ(cache_lookup(dir, "sub", 3, NL_OP_LOOKUP, NL_MAKE_ENTRY, nullptr, &vp), 0);
    vrele(sub);
    vrele(dir);
}

namespace {

// The count of the name cache's event counter called name.
uint64_t cache_event(const char* name) {
    for (struct evcnt* ev = allevents.tqh_first; ev != nullptr; ev = ev->ev_list.tqe_next)
        if (strcmp(ev->ev_group, "namecache") == 0 && strcmp(ev->ev_name, name) == 0) return ev->ev_count;
    return ~static_cast<uint64_t>(0);
}

}  // namespace

KTEST(namecache, an_insertion_over_the_vnode_limit_trims_the_oldest_first) {
    env e;
    static struct vnode dir;  // a directory address: negative entries need no more
    const int saved = desiredvnodes;
    desiredvnodes = 10;
    KT_ASSERT_NE(cache_event("forced reclaims"), ~static_cast<uint64_t>(0));
    char names[22][4];
    for (int i = 0; i < 20; i++) {
        kern::snprintf(names[i], sizeof names[i], "e%02d", i);
        cache_enter(&dir, nullptr, names[i], 3, NL_MAKE_ENTRY);
    }
    // Past the limit a forced reclaim leaves nine, and the insertion makes
    // ten: of two more insertions exactly one forces a reclaim.
    const uint64_t forced = cache_event("forced reclaims");
    for (int i = 20; i < 22; i++) {
        kern::snprintf(names[i], sizeof names[i], "e%02d", i);
        cache_enter(&dir, nullptr, names[i], 3, NL_MAKE_ENTRY);
    }
    KT_EXPECT_EQ(cache_event("forced reclaims") - forced, 1u);
    // The oldest went first; the newest nine are there.
    struct vnode* vp;
    int found = 0;
    for (int i = 0; i < 22; i++) {
        const bool hit = cache_lookup(&dir, names[i], 3, NL_OP_LOOKUP, NL_MAKE_ENTRY, nullptr, &vp) == 1;
        if (i >= 13) {
            KT_EXPECT_TRUE(hit);
        } else if (i < 11) {
            KT_EXPECT_FALSE(hit);
        }
        found += hit;
    }
    KT_EXPECT_LE(found, 11);
    cache_purge(&dir);
    desiredvnodes = saved;
}

namespace {

char printed[256];
size_t printed_len;

void print_to_buffer(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = kern::vsnprintf(printed + printed_len, sizeof printed - printed_len, fmt, ap);
    va_end(ap);
    if (n > 0) printed_len += static_cast<size_t>(n);
    if (printed_len >= sizeof printed) printed_len = sizeof printed - 1;
}

}  // namespace

KTEST(namecache, a_mount_is_purged_whole_and_names_are_printed) {
    env e;
    tree& t = e.t;
    KT_ASSERT_EQ(run("/dir/sub", L, 0).error, 0);
    KT_ASSERT_EQ(run("/mnt/inner", L, 0).error, 0);
    struct vnode* sub = lookupfs::vnode_of(t.sub);
    struct vnode* inner = lookupfs::vnode_of(t.inner);
    printed_len = 0;
    namecache_print(sub, print_to_buffer);
    KT_EXPECT_STREQ(printed, "name sub\nparent dir\n");

    // The second file system's entries go, the first's stay.
    cache_purgevfs(lookupfs::mounts[1]);
    struct vnode* dvp = nullptr;
    KT_EXPECT_EQ(cache_revlookup(inner, &dvp, nullptr, nullptr), -1);
    KT_EXPECT_EQ(cache_revlookup(sub, &dvp, nullptr, nullptr), 0);
    KT_EXPECT_EQ(dvp, vn(t.dir));
    if (dvp != nullptr) vrele(dvp);
    printed_len = 0;
    namecache_print(inner, print_to_buffer);
    KT_EXPECT_STREQ(printed, "name not found\n");
    vrele(inner);
    vrele(sub);
}

KTEST(lookup, component_hashes) {
    struct Case {
        const char* text;
        uint32_t hash;  // of the first component
        size_t len;     // where the scan stopped
    };
    // h = h * 33 + c from 5381, then h + (h >> 5).
    const Case cases[] = {
        {"", 5549, 0},
        {"a", 177670 + (177670 >> 5), 1},
        {"ab/cd", 5863208 + (5863208 >> 5), 2},
        {"/x", 5549, 0},
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        KT_EXPECT_EQ(namei_hash(c.text, &end), c.hash);
        KT_EXPECT_EQ(static_cast<size_t>(end - c.text), c.len);
        // With the end given, exactly the bytes before it.
        KT_EXPECT_EQ(namei_hash(c.text, &end), c.hash);
    }
    const char* text = "abcdef";
    const char* end = text + 2;
    KT_EXPECT_EQ(namei_hash(text, &end), 5863208u + (5863208u >> 5));
}
