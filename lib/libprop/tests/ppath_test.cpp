// Property paths: building paths, and looking up, creating, replacing and
// deleting objects by path, in place and copy-on-write.

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/ppath.h"
#include "sys/proplib.h"

namespace {

// "/a/0/b" style: numbers are indices, anything else keys.
ppath_t* path_of(const char* s) {
    // The result carries one reference, which the caller gives up with ppath_release. An empty
    // string yields a path of no components, which stands for the root object itself.
    ppath_t* p = ppath_create();
    char step[32];
    // A push that fails returns null, which ends the loop and becomes the result. Steps must be at
    // most 31 characters, because step also holds the NUL.
    while (p != nullptr && *s == '/') {
        s++;
        size_t n = 0;
        while (*s != '\0' && *s != '/' && n < sizeof step - 1) step[n++] = *s++;
        step[n] = '\0';
        // An empty step counts as a key, so "/" pushes the key "" and not index 0.
        bool digits = n > 0;
        unsigned int v = 0;
        for (size_t i = 0; i < n; i++) {
            if (step[i] < '0' || step[i] > '9') digits = false;
            // The sum also runs over letters, where it is meaningless. The arithmetic is unsigned,
            // so it wraps harmlessly, and v is read only if digits stayed true. "12" gives 1, then
            // 1 * 10 + 2 = 12.
            v = v * 10 + static_cast<unsigned int>(step[i] - '0');
        }
        p = digits ? ppath_push_idx(p, v) : ppath_push_key(p, step);
    }
    return p;
}

// {a: {b: "x", n: 5}, l: [true, "s"], c: "keep"}
prop_dictionary_t sample() {
    prop_dictionary_t a = prop_dictionary_create();
    prop_dictionary_set_cstring(a, "b", "x");
    prop_dictionary_set_int64(a, "n", 5);
    prop_array_t l = prop_array_create();
    prop_array_add_and_rel(l, prop_bool_create(true));
    prop_array_add_and_rel(l, prop_string_create_cstring("s"));
    prop_dictionary_t d = prop_dictionary_create();
    // The _and_rel setters take over the reference passed in, so a and l now belong to d. The
    // caller has one object to release, and that frees the whole tree.
    prop_dictionary_set_and_rel(d, "a", a);
    prop_dictionary_set_and_rel(d, "l", l);
    prop_dictionary_set_cstring(d, "c", "keep");
    return d;
}

}  // namespace

KTEST(ppath, paths_hold_at_most_16_components) {
    prop_fixture fx;
    ppath_t* p = ppath_create();
    for (unsigned int i = 0; i < 16; i++) KT_EXPECT_EQ(ppath_push_idx(p, i), p);
    // The refused push returns null but leaves p intact with its 16 components, so the test can go
    // on using it.
    KT_EXPECT_EQ(ppath_push_key(p, "17th"), (ppath_t*)nullptr);
    KT_EXPECT_EQ(ppath_length(p), 16u);
    ppath_component_t* pc = nullptr;
    // The popped component comes with a reference of its own, released below. Being an index, it
    // has no key, and asking for one gives null.
    KT_EXPECT_EQ(ppath_pop(p, &pc), p);
    KT_EXPECT_EQ(ppath_component_idx(pc), 15);
    KT_EXPECT_EQ(ppath_component_key(pc), (const char*)nullptr);
    ppath_component_release(pc);
    // Popping with a null second argument discards the component. Fifteen pops succeed here and
    // the sixteenth finds the path empty, returns null and ends the loop.
    while (ppath_pop(p, nullptr) != nullptr) {
    }
    KT_EXPECT_EQ(ppath_length(p), 0u);
    KT_EXPECT_EQ(ppath_pop(p, nullptr), (ppath_t*)nullptr);
    KT_EXPECT_EQ(ppath_pop(nullptr, nullptr), (ppath_t*)nullptr);
    KT_EXPECT_EQ(ppath_replace_idx(p, 1), (ppath_t*)nullptr);  // empty
    ppath_release(p);
}

KTEST(ppath, copies_subpaths_and_replacements_share_components) {
    prop_fixture fx;
    ppath_t* p = path_of("/a/1/b");
    // The length is clipped to what is there: three components starting at 1 leave two, although
    // 100 were asked for.
    ppath_t* sub = ppath_subpath(p, 1, 100);
    KT_ASSERT_EQ(ppath_length(sub), 2u);
    // ppath_component_at hands out a reference with the component, so c0, c1, orig and z are each
    // released further down, apart from the paths that hold them.
    ppath_component_t* c0 = ppath_component_at(sub, 0);
    ppath_component_t* c1 = ppath_component_at(sub, 1);
    KT_EXPECT_EQ(ppath_component_idx(c0), 1);
    KT_EXPECT_STREQ(ppath_component_key(c1), "b");
    KT_EXPECT_EQ(ppath_component_at(sub, 2), (ppath_component_t*)nullptr);
    ppath_component_t* orig = ppath_component_at(p, 2);
    KT_EXPECT_EQ(orig, c1);  // shared, not copied
    ppath_t* cp = ppath_copy(p);
    // A replacement must be of the same kind as the last component. The refused call leaves cp as
    // it was, so the key replacement after it still works.
    KT_EXPECT_EQ(ppath_replace_idx(cp, 3), (ppath_t*)nullptr);  // the last is a key
    KT_EXPECT_EQ(ppath_replace_key(cp, "z"), cp);
    ppath_component_t* z = ppath_component_at(cp, 2);
    KT_EXPECT_STREQ(ppath_component_key(z), "z");
    KT_EXPECT_STREQ(ppath_component_key(orig), "b");  // p keeps its own
    ppath_component_t* const each1[] = {c0, c1, orig, z};
    for (ppath_component_t* c : each1) ppath_component_release(c);
    ppath_release(cp);
    ppath_release(sub);
    // The retain makes two references, so the first release must leave p alive for the second.
    ppath_retain(p);
    ppath_release(p);
    ppath_release(p);
}

KTEST(ppath, object_operations_by_path) {
    prop_fixture fx;
    prop_dictionary_t d = sample();
    struct {
        const char* path;
        int create, get;  // results of create_object and get_object
    } cases[] = {
        {"", EEXIST, 0},           {"/a/b", EEXIST, 0},   {"/a/new", 0, ENOENT},  {"/missing/b", ENOENT, ENOENT},
        {"/l/2", 0, ENOENT},       {"/l/3", ENOENT, ENOENT}, {"/l/x", ENOENT, ENOENT}, {"/a/0", ENOENT, ENOENT},
        {"/c/x", ENOENT, ENOENT},
    };
    // Index 2 equals the count of l, so creating there appends, while 3 would leave a gap. A key
    // into an array, an index into a dictionary and a step through the string c are all ENOENT,
    // not a type error.
    for (const auto& c : cases) {
        ppath_t* p = path_of(c.path);
        prop_object_t v = nullptr;
        KT_EXPECT_EQ(ppath_get_object(d, p, &v), c.get);
        KT_EXPECT_EQ(v != nullptr, c.get == 0);
        prop_string_t s = prop_string_create_cstring("made");
        KT_EXPECT_EQ(ppath_create_object(d, p, s), c.create);
        // A created object is deleted again so that later cases meet the unchanged sample. If
        // "/l/2" stayed, "/l/3" would be the next free index and its creation would succeed.
        if (c.create == 0) {
            KT_EXPECT_EQ(ppath_lookup(d, p), (prop_object_t)s);
            KT_EXPECT_EQ(ppath_delete_object(d, p), 0);
            KT_EXPECT_EQ(ppath_lookup(d, p), (prop_object_t) nullptr);
        }
        // The test still owns the reference from its own create call, whether the path call stored
        // the string or refused it.
        prop_object_release(s);
        ppath_release(p);
    }
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(ppath, typed_operations_check_types) {
    prop_fixture fx;
    prop_dictionary_t d = sample();
    ppath_t* n = path_of("/a/n");
    ppath_t* b = path_of("/a/b");
    ppath_t* l0 = path_of("/l/0");
    int64_t i = 0;
    uint64_t u = 0;
    KT_EXPECT_EQ(ppath_get_int64(d, n, &i), 0);
    KT_EXPECT_EQ(i, (int64_t)5);
    KT_EXPECT_EQ(ppath_get_uint64(d, n, &u), EFTYPE);
    // Getters insist on the signedness of the stored number, even for a 5 that fits both. Setters
    // do not: an unsigned 7 may replace the signed 5, after which the signed getter is the one
    // refused.
    KT_EXPECT_EQ(ppath_set_uint64(d, n, 7), 0);
    KT_EXPECT_EQ(ppath_get_uint64(d, n, &u), 0);
    KT_EXPECT_EQ(u, (uint64_t)7);
    KT_EXPECT_EQ(ppath_get_int64(d, n, &i), EFTYPE);

    // The value made for a refused set leaves no reference behind.
    prop_bool_t t = prop_bool_create(true);
    // True is one shared object, so a reference left over by the refused set would show up in the
    // count of t.
    uint32_t count = prop_test_refcnt(t);
    KT_EXPECT_EQ(ppath_set_bool(d, b, true), EFTYPE);
    KT_EXPECT_EQ(prop_test_refcnt(t), count);
    prop_object_release(t);

    bool bv = false;
    KT_EXPECT_EQ(ppath_get_bool(d, l0, &bv), 0);
    KT_EXPECT_TRUE(bv);
    // A delete of the wrong type leaves the member in place, which the delete of the right type on
    // the next line relies on.
    KT_EXPECT_EQ(ppath_delete_string(d, l0), EFTYPE);
    KT_EXPECT_EQ(ppath_delete_bool(d, l0), 0);
    const char* sv = nullptr;
    KT_EXPECT_EQ(ppath_get_string(d, l0, &sv), 0);  // "s" moved up
    KT_EXPECT_STREQ(sv, "s");
    char* dup = nullptr;
    // The dup calls return a heap copy that the caller frees with kern_free. The pointer from
    // ppath_get_string above belongs to the stored string and must not be freed.
    KT_EXPECT_EQ(ppath_dup_string(d, b, &dup), 0);
    KT_EXPECT_STREQ(dup, "x");
    kern_free(dup);

    ppath_t* dp = path_of("/a/d");
    KT_EXPECT_EQ(ppath_create_data(d, dp, "abc", 3), 0);
    KT_EXPECT_EQ(ppath_create_data(d, dp, "abc", 3), EEXIST);
    const void* bytes = nullptr;
    size_t size = 0;
    KT_EXPECT_EQ(ppath_get_data(d, dp, &bytes, &size), 0);
    KT_EXPECT_EQ(size, (size_t)3);
    KT_EXPECT_MEMEQ(bytes, "abc", 3);
    void* copy = nullptr;
    KT_EXPECT_EQ(ppath_dup_data(d, dp, &copy, &size), 0);
    KT_EXPECT_NE(copy, bytes);
    KT_EXPECT_MEMEQ(copy, "abc", 3);
    kern_free(copy);
    KT_EXPECT_EQ(ppath_delete_int64(d, dp), EFTYPE);
    KT_EXPECT_EQ(ppath_delete_data(d, dp), 0);
    KT_EXPECT_EQ(ppath_delete_data(d, dp), ENOENT);
    ppath_t* const each2[] = {n, b, l0, dp};
    for (ppath_t* p : each2) ppath_release(p);
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}

// Copy-on-write: the changed containers are new, everything else is the
// source's own, the source is unchanged, and a second store into the same
// result copies nothing twice.
KTEST(ppath, copy_on_write_shares_what_it_does_not_change) {
    prop_fixture fx;
    prop_dictionary_t d = sample();
    // These pointers are borrowed from d and recorded before the change, so that identity can be
    // compared afterwards. They are not released.
    prop_object_t src_a = prop_dictionary_get(d, "a");
    prop_object_t src_l = prop_dictionary_get(d, "l");
    prop_object_t src_c = prop_dictionary_get(d, "c");
    ppath_t* ab = path_of("/a/b");
    // The result starts out as the source itself. The first store finds them equal and makes a new
    // root; later stores find them different and go on with the root already made.
    prop_object_t result = d;
    KT_EXPECT_EQ(ppath_copyset_string(d, &result, ab, "y"), 0);
    KT_ASSERT_NE(result, (prop_object_t)d);
    auto* r = static_cast<prop_dictionary_t>(result);
    prop_object_t res_a = prop_dictionary_get(r, "a");
    KT_EXPECT_NE(res_a, src_a);
    KT_EXPECT_EQ(prop_dictionary_get(r, "l"), src_l);
    KT_EXPECT_EQ(prop_dictionary_get(r, "c"), src_c);
    // The new a is a shallow copy: only b was replaced, and n is the same number object in both.
    KT_EXPECT_EQ(prop_dictionary_get(static_cast<prop_dictionary_t>(res_a), "n"),
                 prop_dictionary_get(static_cast<prop_dictionary_t>(src_a), "n"));
    const char* s = nullptr;
    KT_EXPECT_EQ(ppath_get_string(d, ab, &s), 0);
    KT_EXPECT_STREQ(s, "x");
    KT_EXPECT_EQ(ppath_get_string(result, ab, &s), 0);
    KT_EXPECT_STREQ(s, "y");

    // Into the same result again: a and the root are changed in place.
    unsigned int containers = prop_test_nout("propdict") + prop_test_nout("proparay");
    ppath_t* an = path_of("/a/n");
    KT_EXPECT_EQ(ppath_copyset_int64(d, &result, an, 6), 0);
    KT_EXPECT_EQ(result, (prop_object_t)r);
    KT_EXPECT_EQ(prop_dictionary_get(r, "a"), res_a);
    KT_EXPECT_EQ(prop_test_nout("propdict") + prop_test_nout("proparay"), containers);
    int64_t v = 0;
    KT_EXPECT_EQ(ppath_get_int64(d, an, &v), 0);
    KT_EXPECT_EQ(v, (int64_t)5);
    // A copy-on-write delete copies the array only.
    ppath_t* l1 = path_of("/l/1");
    KT_EXPECT_EQ(ppath_copydel_string(d, &result, l1), 0);
    KT_EXPECT_EQ(prop_array_count(static_cast<prop_array_t>(prop_dictionary_get(r, "l"))), 1u);
    KT_EXPECT_EQ(prop_array_count(static_cast<prop_array_t>(src_l)), 2u);
    ppath_t* none = path_of("/a/none");
    // A copy-on-write set only replaces what exists; a missing last key is not created.
    KT_EXPECT_EQ(ppath_copyset_string(d, &result, none, "z"), ENOENT);
    ppath_release(none);
    ppath_t* const each3[] = {ab, an, l1};
    for (ppath_t* p : each3) ppath_release(p);
    // Result and source hold separate references to the members they share, so both must be
    // released before the final check.
    prop_object_release(result);
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}
