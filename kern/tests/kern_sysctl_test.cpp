// The sysctl tree engine, driven as kernel callers do (no thread, kernel
// buffers): the walk, leaf reads and writes, names, numbers, the
// management operations, versions and the creation log.  Each test builds
// its own tree under a private root, so the live tree is not touched.
// Host and in-kernel.

#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/errno.h"
#include "sys/pool.h"
#include "sys/sched.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "sys/timetc.h"

namespace {

// A private tree: nodes made through the log go at its end, then whatever
// a test left behind is freed.
struct tree {
    // The root is held by value inside the tree, so its children hang from memory that goes away
    // with this object and must not be reached afterwards.
    struct sysctlnode root;
    // Null means nothing is logged. sysctl_createv fills it when handed its address, and
    // sysctl_teardown sets it back to null, so a test may tear down early and the destructor then
    // finds an empty log.
    struct sysctllog* log = nullptr;
    // sysctl_createv takes the address of a root pointer, not the root itself. This member gives
    // the tests something to take the address of; a null argument there would mean the live tree.
    const struct sysctlnode* rootp = &root;
    tree() {
        memset(&root, 0, sizeof root);
        root.sysctl_flags = SYSCTL_VERSION | SYSCTL_T_NODE | SYSCTL_F_READWRITE | SYSCTL_F_ROOT;
        strlcpy(root.sysctl_name, "testroot", sizeof root.sysctl_name);
        root.sysctl_size = sizeof root;
    }
    ~tree() {
        // The order matters. Teardown removes the logged nodes by their paths, so the tree must
        // still stand; sysctl_free then releases nodes made through call(), which takes no log.
        sysctl_teardown(&log);
        sysctl_free(&root);
    }
    // A copy would hold the same log and children, with rootp still aimed at the first root, and
    // both destructors would free the same memory.
    tree(const tree&) = delete;
    tree& operator=(const tree&) = delete;
};

// Builds the node record that the management operations take as their new value. Everything not
// given is zero, and a null name leaves the name empty, which is how the destroy, query and
// describe tests address a node by number alone.
struct sysctlnode record(int num, const char* name, uint32_t flags) {
    struct sysctlnode n;
    memset(&n, 0, sizeof n);
    n.sysctl_flags = SYSCTL_VERSION | flags;
    n.sysctl_num = num;
    // strlcpy cuts a long name so that it still ends in a NUL. A test that wants an unterminated
    // name has to fill the array itself.
    if (name != nullptr) strlcpy(n.sysctl_name, name, sizeof n.sysctl_name);
    return n;
}

// Enters the engine below the system call, with a null thread and the test's own root. Results
// differ from sys___sysctl in one way these tests rely on: a read into too small a buffer returns
// 0 here, where the system call returns ENOMEM.
int call(tree& t, const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    return sysctl_dispatch(name, namelen, oldp, oldlenp, newp, newlen, name, nullptr, &t.root);
}

// Makes a read-write int directly below the root and logs it. The node works on *var in place,
// without a copy, so a write through the tree shows up in the test's variable, and var must live
// as long as the node is used.
int create_int(tree& t, int num, const char* name, int* var, uint32_t extra = 0) {
    return sysctl_createv(&t.log, 0, &t.rootp, nullptr, SYSCTL_F_READWRITE | extra, SYSCTL_T_INT, name, nullptr,
                          nullptr, 0, var, sizeof *var, num, SYSCTL_PATH_END);
}

}  // namespace

KTEST(sysctl, record_layout_is_96_bytes) {
    struct sysctlnode n;
    memset(&n, 0, sizeof n);
    // Eight different bytes, so a field at another offset or in another byte order could not give
    // 0x88, the lowest byte, at offset 48.
    n.sysctl_qdata = 0x1122334455667788ull;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&n);
    KT_EXPECT_EQ(b[48], 0x88u);  // little-endian at 48
    // The query test depends on this size: it passes 95 and 96 bytes as one too few and exactly
    // enough.
    KT_EXPECT_EQ(sizeof n, 96u);
}

KTEST(sysctl, short_int_read_copies_part_and_reports_full_length) {
    tree t;
    // In little-endian memory this is 11 22 33 44, so a two-byte read must return 0x11 and 0x22.
    int v = 0x44332211;
    KT_ASSERT_EQ(create_int(t, 5, "v", &v), 0);
    const int name[] = {5};
    uint8_t buf[4] = {0, 0, 0, 0};
    size_t len = 2;
    KT_EXPECT_EQ(call(t, name, 1, buf, &len, nullptr, 0), 0);
    // The length goes in as the room available (2) and comes out as the size of the value (4),
    // which is how a caller learns how much to provide.
    KT_EXPECT_EQ(len, 4u);
    KT_EXPECT_EQ(buf[0], 0x11u);
    KT_EXPECT_EQ(buf[1], 0x22u);
    KT_EXPECT_EQ(buf[2], 0u);  // nothing past the room given
}

KTEST(sysctl, int_write_needs_exact_size) {
    tree t;
    int v = 7;
    KT_ASSERT_EQ(create_int(t, 5, "v", &v), 0);
    const int name[] = {5};
    const int nv = 9;
    // Three bytes for a four-byte int: the size is checked before anything is stored, so the old 7
    // survives whole.
    KT_EXPECT_EQ(call(t, name, 1, nullptr, nullptr, &nv, 3), EINVAL);
    KT_EXPECT_EQ(v, 7);
    KT_EXPECT_EQ(call(t, name, 1, nullptr, nullptr, &nv, 4), 0);
    KT_EXPECT_EQ(v, 9);
    // A read-only node refuses any write.
    int ro = 1;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, 0, SYSCTL_T_INT, "ro", nullptr, nullptr, 0, &ro,
                                sizeof ro, 6, SYSCTL_PATH_END),
                 0);
    const int rname[] = {6};
    // The size is right this time, so the refusal can only come from the missing
    // SYSCTL_F_READWRITE.
    KT_EXPECT_EQ(call(t, rname, 1, nullptr, nullptr, &nv, 4), EPERM);
    KT_EXPECT_EQ(ro, 1);
}

KTEST(sysctl, string_write_without_nul) {
    struct Case {
        size_t size;
        int error;
    };
    // The text "abcde" is sent as 5 bytes with no NUL. A node of 5 bytes has no room for the
    // terminator and refuses; a node of 6 takes the text and the engine adds the NUL.
    const Case kCases[] = {{5, EINVAL}, {6, 0}};
    for (const Case& c : kCases) {
        // Each case gets a fresh tree, because both cases use number 5 and the name "s".
        tree t;
        char s[6];
        memset(s, 'z', sizeof s);
        // Ends the old string at the last byte of the node's size: for size 5 the array holds
        // "zzzz", a NUL, and one more 'z' that lies outside the node.
        s[c.size - 1] = '\0';
        KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, SYSCTL_F_READWRITE, SYSCTL_T_STRING, "s", nullptr,
                                    nullptr, 0, s, c.size, 5, SYSCTL_PATH_END),
                     0);
        const int name[] = {5};
        KT_EXPECT_EQ(call(t, name, 1, nullptr, nullptr, "abcde", 5), c.error);
        if (c.error == 0) {
            // Six bytes are compared so that the added terminator is checked too; a string
            // comparison would run past the array if it were missing.
            KT_EXPECT_MEMEQ(s, "abcde\0", 6);
        } else {
            KT_EXPECT_EQ(s[0], 'z');
        }
        // A string longer than the node never fits.
        KT_EXPECT_EQ(call(t, name, 1, nullptr, nullptr, "abcdefg", 7), EINVAL);
    }
}

KTEST(sysctl, names) {
    struct Case {
        const char* name;
        int error;
    };
    const Case kCases[] = {
        {"1a", EINVAL},
        {"abcdefghijklmnopqrstuvwxyzabcdef", ENAMETOOLONG},  // 32 characters: no room for the NUL
        {"a-b_c", 0},
        {"a.b", EINVAL},
        {"", EINVAL},
    };
    for (const Case& c : kCases) {
        tree t;
        int v = 0;
        KT_EXPECT_EQ(create_int(t, 5, c.name, &v), c.error);
    }
    // Through the create operation itself a 32-character name is EINVAL.
    tree t;
    int v = 0;
    struct sysctlnode n = record(5, nullptr, SYSCTL_T_INT | SYSCTL_F_READWRITE);
    // Fills the whole array and leaves no NUL. Passing the name to record() would have cut it to
    // 31 characters, which is a legal length.
    memset(n.sysctl_name, 'a', sizeof n.sysctl_name);
    n.sysctl_data = &v;
    // A path made of the operation alone acts on the root itself; a longer path would put the
    // operation after the directory it applies to.
    const int op[] = {SYSCTL_OP_CREATE};
    KT_EXPECT_EQ(call(t, op, 1, nullptr, nullptr, &n, sizeof n), EINVAL);
}

KTEST(sysctl, dynamic_numbers_above_1024_skip_taken_ones) {
    tree t;
    // Automatic numbers come from a counter in the live root, even for a private tree. It is set
    // to 1024 to make the results predictable and put back at the end.
    const int saved = sysctl_root.sysctl_num;
    sysctl_root.sysctl_num = 1024;
    int a = 0, b = 0, c = 0;
    KT_ASSERT_EQ(create_int(t, 1026, "taken", &a), 0);
    const struct sysctlnode* n1;
    const struct sysctlnode* n2;
    // SYSCTL_OP_CREATE takes the place of both the number and SYSCTL_PATH_END: it closes the path
    // and asks for the next free number.
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, &n1, SYSCTL_F_READWRITE, SYSCTL_T_INT, "d1", nullptr, nullptr,
                                0, &b, sizeof b, SYSCTL_OP_CREATE),
                 0);
    // Read n1 before the next create: the children sit in one sorted array, and an insertion may
    // shift or move them.
    KT_EXPECT_EQ(n1->sysctl_num, 1025);
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, &n2, SYSCTL_F_READWRITE, SYSCTL_T_INT, "d2", nullptr, nullptr,
                                0, &c, sizeof c, SYSCTL_OP_CREATE),
                 0);
    // The counter stood at 1025; 1026 belongs to "taken", so the search goes on to 1027.
    KT_EXPECT_EQ(n2->sysctl_num, 1027);
    // Children stay sorted by number.
    KT_EXPECT_EQ(t.root.sysctl_child[0].sysctl_num, 1025);
    KT_EXPECT_EQ(t.root.sysctl_child[1].sysctl_num, 1026);
    KT_EXPECT_EQ(t.root.sysctl_child[2].sysctl_num, 1027);
    sysctl_root.sysctl_num = saved;
}

KTEST(sysctl, query_needs_a_whole_record) {
    tree t;
    int v[3] = {};
    for (int i = 0; i < 3; i++) {
        char nm[4] = {'n', static_cast<char>('0' + i), 0, 0};
        KT_ASSERT_EQ(create_int(t, 10 + i, nm, &v[i]), 0);
    }
    const int q[] = {SYSCTL_OP_QUERY};
    // Query reads no number from this record, but it insists on receiving one: a missing new value
    // or one of 95 bytes is EINVAL.
    struct sysctlnode qn = record(0, nullptr, 0);
    struct sysctlnode out[3];
    size_t len = sizeof out;
    KT_EXPECT_EQ(call(t, q, 1, out, &len, nullptr, 0), EINVAL);
    KT_EXPECT_EQ(call(t, q, 1, out, &len, &qn, 95), EINVAL);
    KT_ASSERT_EQ(call(t, q, 1, out, &len, &qn, 96), 0);
    KT_EXPECT_EQ(len, 3u * 96);
    KT_EXPECT_STREQ(out[2].sysctl_name, "n2");
    // Room for one record: one copied, the total still reported.
    memset(out, 0, sizeof out);
    // 100 bytes hold one record of 96; the 4 left over are too few for a second. The length still
    // comes back as 288, the size of all three.
    len = 100;
    KT_ASSERT_EQ(call(t, q, 1, out, &len, &qn, 96), 0);
    KT_EXPECT_EQ(len, 3u * 96);
    KT_EXPECT_EQ(out[0].sysctl_num, 10);
    KT_EXPECT_EQ(out[1].sysctl_num, 0);
}

KTEST(sysctl, walk_errors) {
    tree t;
    const struct sysctlnode* dir;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, &dir, 0, SYSCTL_T_NODE, "dir", nullptr, nullptr, 0, nullptr, 0,
                                3, SYSCTL_PATH_END),
                 0);
    int v = 1;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, 0, SYSCTL_T_INT, "leaf", nullptr, nullptr, 0, &v,
                                sizeof v, 3, 4, SYSCTL_PATH_END),
                 0);
    struct Case {
        int name[3];
        u_int len;
        int error;
    };
    // The errors tell the cases apart: 9 is looked up as a child and not found (ENOENT), while -9
    // is treated as an operation that does not exist (EOPNOTSUPP).
    const Case kCases[] = {
        {{3, 4, 1}, 3, ENOTDIR},  // below a leaf
        {{9}, 1, ENOENT},
        {{3}, 1, EINVAL},         // reading an interior node
        {{3, -9}, 2, EOPNOTSUPP}, // unknown operation
    };
    for (const Case& c : kCases) {
        size_t len = 0;
        KT_EXPECT_EQ(call(t, c.name, c.len, nullptr, &len, nullptr, 0), c.error);
    }
}

KTEST(sysctl, destroy_of_a_nonempty_node) {
    tree t;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, 0, SYSCTL_T_NODE, "dir", "a directory", nullptr, 0,
                                nullptr, 0, 3, SYSCTL_PATH_END),
                 0);
    int v = 1;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, 0, SYSCTL_T_INT, "leaf", nullptr, nullptr, 0, &v,
                                sizeof v, 3, 4, SYSCTL_PATH_END),
                 0);
    const int op[] = {SYSCTL_OP_DESTROY};
    struct sysctlnode rec = record(3, nullptr, SYSCTL_T_NODE);
    // The same state gives two answers. The operation itself reports ENOTEMPTY, while
    // sysctl_destroyv below returns 0 and keeps the directory, giving it its own copy of the
    // description so that it no longer leans on the string its creator passed.
    KT_EXPECT_EQ(call(t, op, 1, nullptr, nullptr, &rec, sizeof rec), ENOTEMPTY);
    KT_EXPECT_EQ(sysctl_destroyv(&t.root, 3, SYSCTL_PATH_END), 0);
    // The node stays, its description now its own.
    KT_ASSERT_EQ(t.root.sysctl_clen, 1u);
    KT_EXPECT_STREQ(t.root.sysctl_child[0].sysctl_name, "dir");
    KT_EXPECT_TRUE((t.root.sysctl_child[0].sysctl_flags & SYSCTL_F_OWNDESC) != 0);
    KT_EXPECT_STREQ(t.root.sysctl_child[0].sysctl_desc, "a directory");
    // Leaf first, then the directory: both go.
    KT_EXPECT_EQ(sysctl_destroyv(&t.root, 3, 4, SYSCTL_PATH_END), 0);
    KT_EXPECT_EQ(sysctl_destroyv(&t.root, 3, SYSCTL_PATH_END), 0);
    KT_EXPECT_EQ(t.root.sysctl_clen, 0u);
    // When the last child goes, the children array goes with it, and the pointer is cleared rather
    // than left dangling.
    KT_EXPECT_TRUE(t.root.sysctl_child == nullptr);
    // A parent path that is gone is nothing to do.
    KT_EXPECT_EQ(sysctl_destroyv(&t.root, 3, 4, SYSCTL_PATH_END), 0);
}

KTEST(sysctl, alias_chains) {
    struct Case {
        int aliases;
        int error;
    };
    // The limit on following aliases: with four, 1 leads to 2, 3, 4 and then 100, and the read
    // succeeds; a fifth makes the chain too long and the lookup ends as if nothing were there.
    const Case kCases[] = {{4, 0}, {5, ENOENT}};
    for (const Case& c : kCases) {
        tree t;
        int v = 42;
        KT_ASSERT_EQ(create_int(t, 100, "target", &v), 0);
        // alias k (number k) refers to k + 1; the last one to the target.
        for (int k = c.aliases; k >= 1; k--) {
            char nm[4] = {'a', static_cast<char>('0' + k), 0, 0};
            const uint64_t to = k == c.aliases ? 100 : static_cast<uint64_t>(k + 1);
            // An alias is a node that carries SYSCTL_F_ALIAS and keeps the number it refers to in
            // the immediate value argument; it has no data of its own.
            KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, SYSCTL_F_ALIAS, SYSCTL_T_NODE, nm, nullptr,
                                        nullptr, to, nullptr, 0, k, SYSCTL_PATH_END),
                         0);
        }
        const int name[] = {1};
        int out = 0;
        size_t len = sizeof out;
        KT_EXPECT_EQ(call(t, name, 1, &out, &len, nullptr, 0), c.error);
        if (c.error == 0) {
            KT_EXPECT_EQ(out, 42);
        }
    }
}

KTEST(sysctl, permanent_create_after_finalize) {
    tree t;
    int v = 0;
    t.root.sysctl_flags |= SYSCTL_F_PERMANENT;  // this tree is finalized
    struct sysctlnode n = record(5, "p", SYSCTL_T_INT | SYSCTL_F_PERMANENT);
    n.sysctl_data = &v;
    const int op[] = {SYSCTL_OP_CREATE};
    KT_EXPECT_EQ(call(t, op, 1, nullptr, nullptr, &n, sizeof n), EPERM);
    // The same record without the flag is accepted, which shows that the flag alone caused the
    // refusal: a finalized tree still takes ordinary nodes.
    n.sysctl_flags &= ~SYSCTL_F_PERMANENT;
    KT_EXPECT_EQ(call(t, op, 1, nullptr, nullptr, &n, sizeof n), 0);
    // And sysctl_finalize marks the live root.
    const uint32_t saved = sysctl_root.sysctl_flags;
    // This acts on the live root, so its flags are saved first and restored after; otherwise later
    // permanent nodes in the live tree would be refused.
    sysctl_finalize();
    KT_EXPECT_TRUE((sysctl_root.sysctl_flags & SYSCTL_F_PERMANENT) != 0);
    sysctl_root.sysctl_flags = saved;
    t.root.sysctl_flags &= ~SYSCTL_F_PERMANENT;
}

KTEST(sysctl, versions_climb_to_the_root) {
    tree t;
    const struct sysctlnode* a;
    const struct sysctlnode* b;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, &a, 0, SYSCTL_T_NODE, "a", nullptr, nullptr, 0, nullptr, 0, 1,
                                SYSCTL_PATH_END),
                 0);
    // Each change to the tree takes the next version and stamps it on the new node and on all its
    // ancestors. Here a gets 1, b gets 2 and the leaf gets 3, which also raises a and the root to
    // 3.
    KT_EXPECT_EQ(a->sysctl_ver, 1u);
    KT_EXPECT_EQ(t.root.sysctl_ver, 1u);
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, &b, 0, SYSCTL_T_NODE, "b", nullptr, nullptr, 0, nullptr, 0, 2,
                                SYSCTL_PATH_END),
                 0);
    int v = 0;
    const struct sysctlnode* leaf;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, &leaf, 0, SYSCTL_T_INT, "x", nullptr, nullptr, 0, &v, sizeof v,
                                1, 7, SYSCTL_PATH_END),
                 0);
    KT_EXPECT_EQ(leaf->sysctl_ver, 3u);
    // Goes through the leaf's parent link rather than the saved pointer a, since creating b may
    // have moved the children array.
    KT_EXPECT_EQ(leaf->sysctl_parent->sysctl_ver, 3u);  // a
    KT_EXPECT_EQ(t.root.sysctl_ver, 3u);
    KT_EXPECT_EQ(t.root.sysctl_child[1].sysctl_ver, 2u);  // b untouched
    // A destroy stamps the parent's path.
    KT_EXPECT_EQ(sysctl_destroyv(&t.root, 1, 7, SYSCTL_PATH_END), 0);
    // The destroyed leaf cannot carry version 4, so its parent and the root do. A reader comparing
    // versions can thus notice a removal as well as an addition.
    KT_EXPECT_EQ(t.root.sysctl_child[0].sysctl_ver, 4u);
    KT_EXPECT_EQ(t.root.sysctl_ver, 4u);
}

KTEST(sysctl, teardown_removes_newest_first) {
    tree t;
    const struct sysctlnode* dir;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, &dir, 0, SYSCTL_T_NODE, "dir", nullptr, nullptr, 0, nullptr, 0,
                                3, SYSCTL_PATH_END),
                 0);
    int v[20] = {};
    // Enough leaves to grow the children array and the log past 16 ints.
    for (int i = 0; i < 20; i++) {
        char nm[4] = {'l', static_cast<char>('a' + i), 0, 0};
        // Each leaf adds a log record of at least five ints, so twenty of them need 100 or more
        // and force the log to grow several times over.
        KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, 0, SYSCTL_T_INT, nm, nullptr, nullptr, 0, &v[i],
                                    sizeof v[i], 3, 100 + i, SYSCTL_PATH_END),
                     0);
    }
    KT_ASSERT_TRUE(t.log != nullptr);
    KT_EXPECT_EQ(t.root.sysctl_child[0].sysctl_clen, 20u);
    // The capacity is larger than the count: 20 children in 32 slots, so 12 more fit before the
    // array has to move again.
    KT_EXPECT_EQ(t.root.sysctl_child[0].sysctl_csize, 32u);
    // Grandchildren still point at their (moved) parent.
    KT_EXPECT_TRUE(t.root.sysctl_child[0].sysctl_child[19].sysctl_parent == &t.root.sysctl_child[0]);
    // The newest record is at log_left: the last leaf, path 3, 119.
    const int* r = &t.log->log_num[t.log->log_left];
    // The record as read here: type at 1, path length at 2, then the path itself. For the last
    // leaf that is an int, 2 elements, 3 and 119 (100 + 19).
    KT_EXPECT_EQ(r[1], SYSCTL_T_INT);
    KT_EXPECT_EQ(r[2], 2);
    KT_EXPECT_EQ(r[3], 3);
    KT_EXPECT_EQ(r[4], 119);
    // Going from the newest record back takes leaves 119 down to 100 and then the directory. In
    // the order of creation the directory would come first, while still full, and would stay
    // behind.
    sysctl_teardown(&t.log);
    KT_EXPECT_TRUE(t.log == nullptr);
    // Leaves first, so the directory was empty when its turn came.
    KT_EXPECT_EQ(t.root.sysctl_clen, 0u);
}

KTEST(sysctl, describe_records) {
    tree t;
    int v = 0, w = 0;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, 0, SYSCTL_T_INT, "v", "five", nullptr, 0, &v,
                                sizeof v, 5, SYSCTL_PATH_END),
                 0);
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, 0, SYSCTL_T_INT, "w", nullptr, nullptr, 0, &w,
                                sizeof w, 6, SYSCTL_PATH_END),
                 0);
    const int op[] = {SYSCTL_OP_DESCRIBE};
    uint8_t buf[64];
    memset(buf, 0xee, sizeof buf);
    size_t len = sizeof buf;
    // Without a new value the operation lists the description of every child, one record after
    // another.
    KT_ASSERT_EQ(call(t, op, 1, buf, &len, nullptr, 0), 0);
    // "five" + NUL is 5 bytes, padded to 8: 20; the empty one 12 + 4.
    KT_EXPECT_EQ(len, 20u + 16u);
    const struct sysctldesc* d = reinterpret_cast<const struct sysctldesc*>(buf);
    KT_EXPECT_EQ(d->descr_num, 5);
    // The length counts the NUL but not the padding, so stepping to the next record means rounding
    // it up to a multiple of 4 and adding the 12-byte header.
    KT_EXPECT_EQ(d->descr_len, 5u);
    KT_EXPECT_STREQ(d->descr_str, "five");
    // Setting the second one's description by record, then reading it alone.
    struct sysctlnode rec = record(6, nullptr, SYSCTL_T_INT);
    // A description in the record turns the call from a read into a write; the reply then holds
    // only that node's record, 12 + 4 bytes for "six" with its NUL.
    rec.sysctl_desc = "six";
    len = sizeof buf;
    KT_ASSERT_EQ(call(t, op, 1, buf, &len, &rec, sizeof rec), 0);
    KT_EXPECT_EQ(len, 16u);
    KT_EXPECT_STREQ(d->descr_str, "six");
    // The new record has no description, so this is a plain read, and it fails because no child
    // has number 9.
    rec = record(9, nullptr, SYSCTL_T_INT);
    len = sizeof buf;
    KT_EXPECT_EQ(call(t, op, 1, buf, &len, &rec, sizeof rec), ENOENT);
}

KTEST(sysctl, immediate_and_owned_values) {
    tree t;
    const struct sysctlnode* q;
    // An immediate node keeps the value inside itself: it comes in through the value argument,
    // with a null data pointer and size 0.
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, &q, SYSCTL_F_IMMEDIATE | SYSCTL_F_READWRITE, SYSCTL_T_QUAD, "q",
                                nullptr, nullptr, 0x0102030405060708ull, nullptr, 0, 5, SYSCTL_PATH_END),
                 0);
    uint64_t out = 0;
    size_t len = sizeof out;
    const int name[] = {5};
    KT_ASSERT_EQ(call(t, name, 1, &out, &len, nullptr, 0), 0);
    KT_EXPECT_EQ(out, 0x0102030405060708ull);
    // Owned data is a copy of what was given.
    int src = 77;
    const struct sysctlnode* o;
    KT_ASSERT_EQ(sysctl_createv(&t.log, 0, &t.rootp, &o, SYSCTL_F_OWNDATA | SYSCTL_F_READWRITE, SYSCTL_T_INT, "o",
                                nullptr, nullptr, 0, &src, sizeof src, 6, SYSCTL_PATH_END),
                 0);
    KT_EXPECT_TRUE(o->sysctl_data != &src);
    // Changing the source after the create proves the copy: the node must still hold 77.
    src = 0;
    KT_EXPECT_EQ(*static_cast<int*>(o->sysctl_data), 77);
    // Owned plus immediate is refused.
    KT_EXPECT_EQ(sysctl_createv(&t.log, 0, &t.rootp, nullptr, SYSCTL_F_OWNDATA | SYSCTL_F_IMMEDIATE, SYSCTL_T_INT,
                                "bad", nullptr, nullptr, 0, &src, sizeof src, 7, SYSCTL_PATH_END),
                 EINVAL);
}

namespace {

using sysctl_test::child_number;

// The set-up functions as sysctl_init runs them; again is harmless (the
// same nodes exist already).
void live_nodes() {
    // The base nodes come first, since the others place theirs below kern. With a null log nothing
    // records these nodes, so they stay in the live tree after the test.
    sysctl_basenode_init();
    sysctl_sched_setup(nullptr);
    sysctl_sched_4qel_setup(nullptr);
    sysctl_pool_setup(nullptr);
}

}  // namespace

KTEST(sysctl, kern_sched_nodes) {
    live_nodes();
    const int kern[] = {1};
    // These numbers are handed out as nodes are made, so the tests look them up by name and build
    // each path from the result.
    const int sched = child_number(kern, 1, "sched");
    KT_ASSERT_GT(sched, 0);
    const int at[] = {1, sched};
    const int name = child_number(at, 2, "name");
    const int rtts = child_number(at, 2, "rtts");
    const int kpri = child_number(at, 2, "kpreempt_pri");
    KT_ASSERT_GT(name, 0);
    KT_ASSERT_GT(rtts, 0);
    KT_ASSERT_GT(kpri, 0);
    char buf[16] = {};
    size_t len = sizeof buf;
    int p1[] = {1, sched, name};
    KT_ASSERT_EQ(old_sysctl(p1, 3, buf, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_STREQ(buf, "4.4Qel");
    // Six characters and the NUL: the length of a string read includes the terminator.
    KT_EXPECT_EQ(len, 7u);
    int v = 0;
    len = sizeof v;
    int p2[] = {1, sched, rtts};
    KT_ASSERT_EQ(old_sysctl(p2, 3, &v, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(v, sysctl_sched_rtts());
    // The tunables are read-write; the quantum is not.
    int p3[] = {1, sched, kpri};
    // The write reaches the scheduler's real variable, so the old value is kept and put back by
    // plain assignment.
    const int saved = sched_kpreempt_pri;
    int nv = 999;
    KT_EXPECT_EQ(old_sysctl(p3, 3, nullptr, nullptr, &nv, sizeof nv, nullptr), 0);
    KT_EXPECT_EQ(sched_kpreempt_pri, 999);
    sched_kpreempt_pri = saved;
    KT_EXPECT_EQ(old_sysctl(p2, 3, nullptr, nullptr, &nv, sizeof nv, nullptr), EPERM);
}

KTEST(sysctl, kern_pool_records) {
    live_nodes();
    const int kern[] = {1};
    const int pool = child_number(kern, 1, "pool");
    KT_ASSERT_GT(pool, 0);
    int p[] = {1, pool};
    size_t len = 0;
    KT_ASSERT_EQ(old_sysctl(p, 2, nullptr, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_GT(len, 0u);
    // The number of pools depends on the running system, so only whole records of 224 bytes are
    // checked.
    KT_EXPECT_EQ(len % 224, 0u);
    // Room for one record: one record, and the length says so.
    static uint8_t one[224];
    size_t l1 = sizeof one;
    const int error = old_sysctl(p, 2, one, &l1, nullptr, 0, nullptr);
    // Unlike the query operation, which reports the full size, this node reports what it copied,
    // and a short buffer is not an error. A caller must ask for the size with a null buffer first.
    KT_EXPECT_EQ(l1, 224u);
    KT_EXPECT_EQ(error, 0);
    KT_EXPECT_NE(one[0], 0u);  // a name
    // 223 bytes: nothing, and success.
    size_t l2 = 223;
    KT_EXPECT_EQ(old_sysctl(p, 2, one, &l2, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(l2, 0u);
}

KTEST(sysctl, kern_timecounter_nodes) {
    sysctl_basenode_init();
    sysctl_timecounter_setup(nullptr);
    const int kern[] = {1};
    const int tc = child_number(kern, 1, "timecounter");
    KT_ASSERT_GT(tc, 0);
    const int at[] = {1, tc};
    const int hw = child_number(at, 2, "hardware");
    const int choice = child_number(at, 2, "choice");
    KT_ASSERT_GT(hw, 0);
    KT_ASSERT_GT(choice, 0);
    static char buf[64];
    size_t len = sizeof buf;
    int p1[] = {1, tc, hw};
    KT_ASSERT_EQ(old_sysctl(p1, 3, buf, &len, nullptr, 0, nullptr), 0);
    // The node shows the name of the counter in use at the moment, so the expected text is taken
    // from timecounter and not written out.
    KT_EXPECT_STREQ(buf, timecounter->tc_name);
    KT_EXPECT_EQ(len, strlen(timecounter->tc_name) + 1);
    // An unknown name is refused and changes nothing.
    static char bogus[] = "no-such-counter";
    // Writing here selects a counter by name; sizeof includes the NUL, so the string is well
    // formed and only the unknown name can cause the refusal.
    KT_EXPECT_EQ(old_sysctl(p1, 3, nullptr, nullptr, bogus, sizeof bogus, nullptr), EINVAL);
    int p2[] = {1, tc, choice};
    len = 0;
    KT_ASSERT_EQ(old_sysctl(p2, 3, nullptr, &len, nullptr, 0, nullptr), 0);
    // The choices come as records of 112 bytes, checked like the pools: a whole number of them,
    // and at least one.
    KT_EXPECT_EQ(len % 112, 0u);
    KT_EXPECT_GT(len, 0u);
}

KTEST(sysctl, machdep_kmpages_reads_the_pmap_count) {
    sysctl_basenode_init();
    sysctl_machdep_pmap_setup(nullptr);
    sysctl_machdep_pmap_setup(nullptr);  // again: the same node
    const int machdep[] = {7};
    const int km = child_number(machdep, 1, "kmpages");
    KT_ASSERT_GT(km, 0);
    const int saved = pmap_kmpages;
    // A value set after the node was made: reading 1234 back shows that the node follows the
    // variable and does not hold a copy from set-up. The true count is restored at the end.
    pmap_kmpages = 1234;
    int p[] = {7, km};
    int v = 0;
    size_t len = sizeof v;
    KT_EXPECT_EQ(old_sysctl(p, 2, &v, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(v, 1234);
    KT_EXPECT_EQ(len, sizeof v);
    // Read-only: a new value is refused and changes nothing.
    int nv = 7;
    // The size is that of an int, as the node expects, so EPERM comes from the node being
    // read-only.
    KT_EXPECT_EQ(old_sysctl(p, 2, nullptr, nullptr, &nv, sizeof nv, nullptr), EPERM);
    KT_EXPECT_EQ(pmap_kmpages, 1234);
    pmap_kmpages = saved;
}
