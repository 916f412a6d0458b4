// The extended-attribute calls.  tmpfs keeps no attributes, so a file of
// the tmpfs root is given a small store of its own: tmpfs's operations
// with the four attribute operations replaced by ones that keep
// (name space, name) -> value in memory and ask extattr_check_cred as a
// file system would.

#include "vfs/tests/syscalls_test_env.h"

#include <map>
#include <utility>
#include <vector>

#include "sys/extattr.h"
#include "sys/kmem.h"
#include "sys/uio.h"
#include "vfs/vfs_internal.h"

namespace {

using namespace fscalls_test;

// ---- the store ----

using attr_key = std::pair<int, std::string>;
// Kept at file scope because the operations below are plain function pointers with no way to reach
// the fixture. The key holds no vnode, so only one file at a time can use the store. The map sorts
// by name space, then name, which fixes the order of a listing.
std::map<attr_key, std::string> store;

bool known_namespace(int ns) { return ns == EXTATTR_NAMESPACE_USER || ns == EXTATTR_NAMESPACE_SYSTEM; }

// The checks run in a fixed order: an unknown name space is EINVAL, a refused caller gets the
// credential error, and only then can a missing name show as ENODATA. A caller without rights
// therefore learns nothing about which names exist.
int store_get(void* v) {
    auto* ap = static_cast<struct vop_getextattr_args*>(v);
    if (!known_namespace(ap->a_attrnamespace)) return EINVAL;
    int error = extattr_check_cred(ap->a_vp, ap->a_attrnamespace, ap->a_name, ap->a_cred, VREAD);
    if (error != 0) return error;
    auto it = store.find({ap->a_attrnamespace, ap->a_name});
    if (it == store.end()) return ENODATA;
    std::string& value = it->second;
    // The size is the whole value's, whatever the buffer holds, and can be asked for with no uio
    // at all.
    if (ap->a_size != nullptr) *ap->a_size = value.size();
    if (ap->a_uio != nullptr) {
        // A short buffer gets a prefix, not an error: a 10-byte value read into 4 bytes moves 4.
        const size_t n = std::min(value.size(), ap->a_uio->uio_resid);
        error = uiomove(value.data(), n, ap->a_uio);
    }
    return error;
}

int store_set(void* v) {
    auto* ap = static_cast<struct vop_setextattr_args*>(v);
    if (!known_namespace(ap->a_attrnamespace)) return EINVAL;
    int error = extattr_check_cred(ap->a_vp, ap->a_attrnamespace, ap->a_name, ap->a_cred, VWRITE);
    if (error != 0) return error;
    // A set without a uio is a removal. erase returns how many entries went, 0 or 1, so a missing
    // name becomes ENODATA.
    if (ap->a_uio == nullptr) return store.erase({ap->a_attrnamespace, ap->a_name}) ? 0 : ENODATA;
    // The residual count is the length of the new value. The string must have that size before
    // uiomove writes into it.
    std::string value(ap->a_uio->uio_resid, '\0');
    error = uiomove(value.data(), value.size(), ap->a_uio);
    // Stored only after the whole copy succeeded, so a failed copy leaves the old value in place.
    if (error == 0) store[{ap->a_attrnamespace, ap->a_name}] = value;
    return error;
}

int store_delete(void* v) {
    auto* ap = static_cast<struct vop_deleteextattr_args*>(v);
    if (!known_namespace(ap->a_attrnamespace)) return EINVAL;
    const int error = extattr_check_cred(ap->a_vp, ap->a_attrnamespace, ap->a_name, ap->a_cred, VWRITE);
    if (error != 0) return error;
    return store.erase({ap->a_attrnamespace, ap->a_name}) ? 0 : ENODATA;
}

// The names of one name space, each after a length byte (list flag 1) or
// followed by its NUL (0).
int store_list(void* v) {
    auto* ap = static_cast<struct vop_listextattr_args*>(v);
    if (!known_namespace(ap->a_attrnamespace)) return EINVAL;
    // A listing is allowed or refused for the name space as a whole, not name by name.
    int error = extattr_check_cred(ap->a_vp, ap->a_attrnamespace, "", ap->a_cred, VREAD);
    if (error != 0) return error;
    std::string out;
    for (const auto& [key, value] : store) {
        if (key.first != ap->a_attrnamespace) continue;
        // For "user.a" the first form gives the byte 6 and six characters, the second six
        // characters and a NUL: 7 bytes either way. The length must fit one byte.
        if (ap->a_flag & EXTATTR_LIST_LENPREFIX) out += static_cast<char>(key.second.size()) + key.second;
        else out += key.second + '\0';
    }
    if (ap->a_size != nullptr) *ap->a_size = out.size();
    if (ap->a_uio != nullptr) {
        // Unlike a value, a list is never cut short: if it does not fit entirely, nothing is
        // copied. An exact fit is accepted.
        if (out.size() > ap->a_uio->uio_resid) return ERANGE;
        error = uiomove(out.data(), out.size(), ap->a_uio);
    }
    return error;
}

// Two files share one tmpfs root: "f" answers attribute calls from the store, "plain" keeps
// tmpfs's own operations. The call wrappers return the error number and leave the call's result in
// rv[0].
struct Xattr : tmpfs_root {
    struct vnode* fvp = nullptr;  // "f", with the store
    int (**saved_ops)(void*) = nullptr;
    // A private copy of the operations table. Changing the table that the vnode came with would
    // change every other vnode using it, "plain" included.
    int (*ops[VNODE_OPS_COUNT])(void*) = {};
    char buf[256] = {};

    void SetUp() override {
        tmpfs_root::SetUp();
        store.clear();
        ASSERT_EQ(create("f", 0666), 0);
        // The umask may cut the mode given to create. The tests that switch to an unprivileged
        // user need "f" readable and writable by everyone.
        ASSERT_EQ(chmod("f", 0666), 0);
        // The reference from this lookup is held until TearDown, so the vnode carrying the
        // replaced table stays in existence for the whole test.
        ASSERT_EQ(namei_simple_kernel("f", NSM_NOFOLLOW_NOEMULROOT, &fvp), 0);
        saved_ops = fvp->v_op;
        memcpy(ops, saved_ops, sizeof ops);
        ops[VOP_GETEXTATTR_OFFSET] = store_get;
        ops[VOP_SETEXTATTR_OFFSET] = store_set;
        ops[VOP_DELETEEXTATTR_OFFSET] = store_delete;
        ops[VOP_LISTEXTATTR_OFFSET] = store_list;
        fvp->v_op = ops;
        ASSERT_EQ(create("plain", 0666), 0);  // tmpfs's own: no attributes
    }
    void TearDown() override {
        // TearDown also runs when an assertion stopped SetUp early; fvp is then still null and
        // there is nothing to undo.
        if (fvp != nullptr) {
            // Put back before the reference is dropped: releasing a vnode can call its operations,
            // and the replacement table dies with the fixture.
            fvp->v_op = saved_ops;
            vrele(fvp);
        }
        store.clear();
        tmpfs_root::TearDown();
    }

    // The name is a bare pointer so that a test can pass an address that is not readable. The
    // value goes with its explicit size, so no terminating NUL is counted.
    int setxattr(const char* p, const char* name, const std::string& value, int flags = 0) {
        sys_setxattr_args a{};
        ARG(a, path, p);
        ARG(a, name, name);
        ARG(a, value, value.data());
        ARG(a, size, value.size());
        ARG(a, flags, flags);
        return sys_setxattr(curlwp, &a, rv);
    }
    int getxattr(const char* p, const char* name, void* value, size_t size) {
        sys_getxattr_args a{};
        ARG(a, path, p);
        ARG(a, name, name);
        ARG(a, value, value);
        ARG(a, size, size);
        return sys_getxattr(curlwp, &a, rv);
    }
    int listxattr(const char* p, char* list, size_t size) {
        sys_listxattr_args a{};
        ARG(a, path, p);
        ARG(a, list, list);
        ARG(a, size, size);
        return sys_listxattr(curlwp, &a, rv);
    }
    int removexattr(const char* p, const char* name) {
        sys_removexattr_args a{};
        ARG(a, path, p);
        ARG(a, name, name);
        return sys_removexattr(curlwp, &a, rv);
    }
    // The name space is given apart from the name, so a test can make the two disagree.
    int extattr_set_file(const char* p, int ns, const char* name, const std::string& value) {
        sys_extattr_set_file_args a{};
        ARG(a, path, p);
        ARG(a, attrnamespace, ns);
        ARG(a, attrname, name);
        ARG(a, data, value.data());
        ARG(a, nbytes, value.size());
        return sys_extattr_set_file(curlwp, &a, rv);
    }
    int extattr_get_file(const char* p, int ns, const char* name, void* data, size_t n) {
        sys_extattr_get_file_args a{};
        ARG(a, path, p);
        ARG(a, attrnamespace, ns);
        ARG(a, attrname, name);
        ARG(a, data, data);
        ARG(a, nbytes, n);
        return sys_extattr_get_file(curlwp, &a, rv);
    }
    int extattr_delete_file(const char* p, int ns, const char* name) {
        sys_extattr_delete_file_args a{};
        ARG(a, path, p);
        ARG(a, attrnamespace, ns);
        ARG(a, attrname, name);
        return sys_extattr_delete_file(curlwp, &a, rv);
    }
    int extattr_list_file(const char* p, int ns, void* data, size_t n) {
        sys_extattr_list_file_args a{};
        ARG(a, path, p);
        ARG(a, attrnamespace, ns);
        ARG(a, data, data);
        ARG(a, nbytes, n);
        return sys_extattr_list_file(curlwp, &a, rv);
    }
};

// The prefix chooses the name space; the file system gets the whole name.
TEST_F(Xattr, PrefixChoosesTheNameSpace) {
    struct row {
        const char* name;
        int ns;
    };
    // "trustedx" shows that the dot belongs to the prefix, since without it the name falls to the
    // user name space. Names with no known prefix land there too.
    const row rows[] = {
        {"user.colour", EXTATTR_NAMESPACE_USER},      {"system.acl", EXTATTR_NAMESPACE_SYSTEM},
        {"security.label", EXTATTR_NAMESPACE_SYSTEM}, {"trusted.key", EXTATTR_NAMESPACE_SYSTEM},
        {"nothing", EXTATTR_NAMESPACE_USER},          {"USER.x", EXTATTR_NAMESPACE_USER},
        {"usera", EXTATTR_NAMESPACE_USER},            {"trustedx", EXTATTR_NAMESPACE_USER},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(xattr_native(r.name), r.ns);
        ASSERT_EQ(setxattr("f", r.name, std::string("v-") + r.name), 0);
        EXPECT_EQ(rv[0], 0);
        // Looked up under the full name, prefix included: "user.colour", not "colour".
        auto it = store.find({r.ns, r.name});
        ASSERT_NE(it, store.end());
        EXPECT_EQ(it->second, std::string("v-") + r.name);
    }
    EXPECT_EQ(store.size(), std::size(rows));
}

TEST_F(Xattr, CreateOnlyAndReplaceOnly) {
    EXPECT_EQ(setxattr("f", "user.a", "1", XATTR_REPLACE), ENODATA);
    // A refused replace must not leave an entry behind.
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(setxattr("f", "user.a", "1", XATTR_CREATE), 0);
    EXPECT_EQ(setxattr("f", "user.a", "2", XATTR_CREATE), EEXIST);
    // The refused create left the first value alone. Indexing adds an empty value if the name is
    // absent, so a lost entry shows up as a mismatch.
    EXPECT_EQ((store[{EXTATTR_NAMESPACE_USER, "user.a"}]), "1");
    EXPECT_EQ(setxattr("f", "user.a", "3", XATTR_REPLACE), 0);
    EXPECT_EQ((store[{EXTATTR_NAMESPACE_USER, "user.a"}]), "3");
    EXPECT_EQ(setxattr("f", "user.a", "4"), 0);  // no flag: either way
    EXPECT_EQ((store[{EXTATTR_NAMESPACE_USER, "user.a"}]), "4");
}

TEST_F(Xattr, GetWithoutABufferGivesTheSize) {
    ASSERT_EQ(setxattr("f", "user.long", "0123456789"), 0);
    EXPECT_EQ(getxattr("f", "user.long", nullptr, 0), 0);
    EXPECT_EQ(rv[0], 10);
    EXPECT_EQ(getxattr("f", "user.long", buf, 4), 0);
    EXPECT_EQ(rv[0], 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(getxattr("f", "user.none", buf, sizeof buf), ENODATA);
    // 0x80000000 is one more than the largest 32-bit signed int. The size is refused although the
    // value itself is only 10 bytes.
    EXPECT_EQ(getxattr("f", "user.long", buf, size_t{0x80000000}), EINVAL);
}

// The system name space is privileged whatever the name: a name that does
// not begin with "system" is no way in.
TEST_F(Xattr, SystemNameSpaceIsPrivilegedWhateverTheName) {
    // Stored while still privileged, so the refusals below concern an attribute that does exist.
    ASSERT_EQ(setxattr("f", "security.label", "root's"), 0);
    who.set(100);
    EXPECT_EQ(setxattr("f", "security.label", "mine"), EPERM);
    EXPECT_EQ(setxattr("f", "trusted.key", "mine"), EPERM);
    EXPECT_EQ(extattr_set_file("f", EXTATTR_NAMESPACE_SYSTEM, "harmless", "mine"), EPERM);
    EXPECT_EQ(getxattr("f", "security.label", buf, sizeof buf), EPERM);
    EXPECT_EQ(removexattr("f", "security.label"), EPERM);
    // And in the user name space a name beginning with "system", in any
    // case, is refused as well.
    EXPECT_EQ(extattr_set_file("f", EXTATTR_NAMESPACE_USER, "SYSTEM.x", "mine"), EPERM);
    EXPECT_EQ(setxattr("f", "user.fine", "mine"), 0);
    // Root's label and "user.fine"; none of the refused sets got in.
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ((store[{EXTATTR_NAMESPACE_SYSTEM, "security.label"}]), "root's");
}

// An unprivileged list shows the user names only, without error; root's
// shows both, user names first.  Without a buffer: the total size.
TEST_F(Xattr, ListShowsWhatTheCallerMaySee) {
    ASSERT_EQ(setxattr("f", "user.a", "1"), 0);
    ASSERT_EQ(setxattr("f", "system.b", "2"), 0);
    ASSERT_EQ(listxattr("f", nullptr, 0), 0);
    // "user.a" and its NUL take 7 bytes, "system.b" and its NUL 9.
    EXPECT_EQ(rv[0], 16);
    ASSERT_EQ(listxattr("f", buf, sizeof buf), 0);
    // The length is spelled out because a string built from the literal alone would end at the
    // first NUL.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(rv[0])), std::string("user.a\0system.b\0", 16));
    who.set(100);
    // Cleared so that root's longer list, left from the call before, cannot be mistaken for this
    // one.
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(listxattr("f", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(rv[0])), std::string("user.a\0", 7));
    ASSERT_EQ(listxattr("f", nullptr, 0), 0);
    EXPECT_EQ(rv[0], 7);
    // The name-space call lists with length bytes.
    ASSERT_EQ(extattr_list_file("f", EXTATTR_NAMESPACE_USER, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(rv[0])), std::string("\006user.a", 7));
    // Asking for the system name space by itself is an error, whereas listxattr above leaves it
    // out quietly.
    EXPECT_EQ(extattr_list_file("f", EXTATTR_NAMESPACE_SYSTEM, buf, sizeof buf), EPERM);
}

TEST_F(Xattr, NameLengthCountsTheNul) {
    // The limit includes the NUL: one is taken off for it and five for "user.", so the longest
    // name has EXTATTR_MAXNAMELEN - 1 characters, here 254.
    const std::string longest = "user." + std::string(EXTATTR_MAXNAMELEN - 1 - 5, 'n');
    const std::string too_long = longest + "n";
    ASSERT_EQ(too_long.size(), 255u);
    EXPECT_EQ(setxattr("f", longest.c_str(), "x"), 0);
    EXPECT_EQ(setxattr("f", too_long.c_str(), "x"), ENAMETOOLONG);
    EXPECT_EQ(getxattr("f", too_long.c_str(), nullptr, 0), ENAMETOOLONG);
    EXPECT_EQ(extattr_set_file("f", EXTATTR_NAMESPACE_USER, too_long.c_str(), "x"), ENAMETOOLONG);
    // Only the longest legal name was stored.
    EXPECT_EQ(store.size(), 1u);
    // A name the copy cannot reach.
    EXPECT_EQ(setxattr("f", reinterpret_cast<const char*>(16), "x"), EFAULT);
}

TEST_F(Xattr, NameSpaceCallsMoveBytes) {
    EXPECT_EQ(extattr_set_file("f", EXTATTR_NAMESPACE_USER, "k", "value"), 0);
    // This family reports the bytes written, where setxattr reports 0.
    EXPECT_EQ(rv[0], 5);
    EXPECT_EQ(extattr_get_file("f", EXTATTR_NAMESPACE_USER, "k", nullptr, 0), 0);
    EXPECT_EQ(rv[0], 5);
    EXPECT_EQ(extattr_get_file("f", EXTATTR_NAMESPACE_USER, "k", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(rv[0])), "value");
    EXPECT_EQ(extattr_delete_file("f", EXTATTR_NAMESPACE_USER, "k"), 0);
    EXPECT_EQ(extattr_delete_file("f", EXTATTR_NAMESPACE_USER, "k"), ENODATA);
    EXPECT_EQ(extattr_get_file("f", EXTATTR_NAMESPACE_USER, "k", nullptr, 0), ENODATA);
    EXPECT_EQ(removexattr("f", "user.none"), ENODATA);
}

// A file system without attributes: ENOTSUP from the prefix family,
// EOPNOTSUPP from the name-space family; the control call too, with the
// file it was given left unlocked.
TEST_F(Xattr, WithoutAttributesSupport) {
    EXPECT_EQ(setxattr("plain", "user.a", "1"), ENOTSUP);
    // With XATTR_CREATE the lack of support must still come through as ENOTSUP, not be taken for a
    // name that does not exist yet.
    EXPECT_EQ(setxattr("plain", "user.a", "1", XATTR_CREATE), ENOTSUP);
    EXPECT_EQ(getxattr("plain", "user.a", nullptr, 0), ENOTSUP);
    EXPECT_EQ(listxattr("plain", nullptr, 0), ENOTSUP);
    EXPECT_EQ(removexattr("plain", "user.a"), ENOTSUP);
    EXPECT_EQ(extattr_delete_file("plain", EXTATTR_NAMESPACE_USER, "a"), EOPNOTSUPP);
    EXPECT_EQ(extattr_set_file("plain", EXTATTR_NAMESPACE_USER, "a", "1"), EOPNOTSUPP);
    EXPECT_EQ(extattr_list_file("plain", EXTATTR_NAMESPACE_USER, nullptr, 0), EOPNOTSUPP);

    sys_extattrctl_args a{};
    ARG(a, path, ".");
    ARG(a, cmd, EXTATTR_CMD_START);
    ARG(a, filename, "plain");
    ARG(a, attrnamespace, EXTATTR_NAMESPACE_USER);
    ARG(a, attrname, "a");
    EXPECT_EQ(sys_extattrctl(curlwp, &a, rv), EOPNOTSUPP);
    struct vnode* vp = nullptr;
    ASSERT_EQ(namei_simple_kernel("plain", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    // Looked up afresh to inspect the lock: a lock left behind by the control call would show here
    // as nonzero.
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    vrele(vp);
    // Only the file name changes. ENOENT shows that the file is looked up before the missing
    // support is reported.
    ARG(a, filename, "missing");
    EXPECT_EQ(sys_extattrctl(curlwp, &a, rv), ENOENT);
}

}  // namespace
