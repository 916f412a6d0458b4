// Property-list objects, dictionaries, arrays and scalars: counts, release
// and comparison over the work stack, the shared keys and numbers, the
// typed getters' range rules.

#include <stdint.h>

#include "kern/kern_malloc_fault.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/proplib.h"

namespace {

// A chain of depth containers, each the only member of the one above,
// alternating arrays and dictionaries, with a string at the bottom.  One
// slot each: the board's page stand-in holds every test of a run.
prop_object_t make_chain(unsigned int depth, const char* leaf) {
    // The chain is built from the leaf upwards, so i = 0 makes the array right above the string.
    // With an even depth the top is a dictionary, with an odd depth an array.
    prop_object_t cur = prop_string_create_cstring(leaf);
    for (unsigned int i = 0; i < depth; i++) {
        prop_object_t up;
        if (i % 2 == 0) {
            prop_array_t a = prop_array_create_with_capacity(1);
            prop_array_add(a, cur);
            up = a;
        } else {
            prop_dictionary_t d = prop_dictionary_create_with_capacity(1);
            prop_dictionary_set(d, "k", cur);
            up = d;
        }
        // The container above has taken its own reference, so the local one is dropped. Each level
        // then hangs on its parent alone, and one release of the top takes down the whole chain.
        prop_object_release(cur);
        cur = up;
    }
    return cur;
}

// The container at level i of a chain (0 the top).
prop_object_t chain_at(prop_object_t top, unsigned int i) {
    // The walk only borrows: nothing it returns may be released by the caller. Level depth is the
    // leaf string, and going further down would treat that string as a dictionary.
    prop_object_t cur = top;
    while (i-- > 0) {
        if (prop_object_type(cur) == PROP_TYPE_ARRAY)
            cur = prop_array_get(static_cast<prop_array_t>(cur), 0);
        else
            cur = prop_dictionary_get(static_cast<prop_dictionary_t>(cur), "k");
    }
    return cur;
}

// Looks at levels 0 to depth - 1, the containers, and leaves out the string, which has no such
// lock to ask about. Each level is reached from the top again, so 1000 levels take about half a
// million steps.
bool chain_locked(prop_object_t top, unsigned int depth) {
    for (unsigned int i = 0; i < depth; i++) {
        prop_object_t c = chain_at(top, i);
        bool held = prop_object_type(c) == PROP_TYPE_ARRAY ? _prop_array_lock_held(static_cast<prop_array_t>(c))
                                                            : _prop_dictionary_lock_held(static_cast<prop_dictionary_t>(c));
        if (held) return true;
    }
    return false;
}

}  // namespace

KTEST(prop, type_codes_are_four_characters) {
    prop_fixture fx;
    struct {
        prop_object_t obj;
        const char* code;
    } cases[] = {
        {prop_array_create(), "aray"},          {prop_bool_create(true), "bool"},
        {prop_data_create_data("x", 1), "data"}, {prop_dictionary_create(), "dict"},
        {prop_number_create_integer(1), "nmbr"}, {prop_string_create(), "stng"},
    };
    for (auto& c : cases) {
        prop_type_t t = prop_object_type(c.obj);
        // The code is packed with its first letter in the highest byte, so shifting by 24, 16, 8
        // and 0 reads it in order.
        char got[5] = {char(t >> 24), char(t >> 16), char(t >> 8), char(t), 0};
        KT_EXPECT_STREQ(got, c.code);
        KT_EXPECT_TRUE(prop_object_equals(c.obj, c.obj));
        prop_object_release(c.obj);
    }
    prop_dictionary_t d = prop_dictionary_create();
    prop_dictionary_set_bool(d, "key", true);
    // Key symbols have no create call here; listing the keys of a dictionary is the way to get
    // hold of one. The array keeps it alive until released.
    prop_array_t keys = prop_dictionary_all_keys(d);
    KT_EXPECT_EQ(prop_object_type(prop_array_get(keys, 0)), (prop_type_t)0x646b6579u);  // dkey
    prop_object_release(keys);
    prop_object_release(d);
    KT_EXPECT_EQ(prop_object_type(nullptr), (prop_type_t)0);
    KT_EXPECT_TRUE(fx.clean());
}

// 1,000 levels: recursion would overrun the board's kernel stack.
KTEST(prop, release_and_compare_1000_levels_deep) {
    prop_fixture fx;
    prop_object_t a = make_chain(1000, "bottom");
    prop_object_t b = make_chain(1000, "bottom");
    // Set to true beforehand, so the check below shows that a successful comparison clears it.
    bool error = true;
    KT_EXPECT_TRUE(prop_object_equals_with_error(a, b, &error));
    KT_EXPECT_FALSE(error);
    // The leaves differ: false, found at the bottom.
    prop_string_append_cstring(static_cast<prop_string_t>(chain_at(b, 1000)), "!");
    KT_EXPECT_FALSE(prop_object_equals_with_error(a, b, &error));
    KT_EXPECT_FALSE(error);
    // A comparison that stops at a difference must still unlock each container it went through, in
    // both chains.
    KT_EXPECT_FALSE(chain_locked(a, 1000));
    KT_EXPECT_FALSE(chain_locked(b, 1000));
    prop_object_release(a);
    prop_object_release(b);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop, comparison_without_heap_frames_fails_unlocked) {
    prop_fixture fx;
    prop_object_t a = make_chain(20, "x");
    prop_object_t b = make_chain(20, "x");
    // 16 levels fit the inline frames; the 17th needs the heap.
    bool error = false;
    // Zero makes heap allocations fail from the first one on, and -1 switches the fault off. The
    // result is kept in eq and checked once allocation works again.
    kern_malloc_fail_after = 0;
    bool eq = prop_object_equals_with_error(a, b, &error);
    kern_malloc_fail_after = -1;
    // A false result alone would read as "different". The error flag is what tells a comparison
    // that could not be finished from one that found a difference.
    KT_EXPECT_FALSE(eq);
    KT_EXPECT_TRUE(error);
    KT_EXPECT_FALSE(chain_locked(a, 20));
    KT_EXPECT_FALSE(chain_locked(b, 20));
    // Shallow enough for the inline frames: no allocation at all.
    prop_object_t s1 = make_chain(15, "x");
    prop_object_t s2 = make_chain(15, "x");
    kern_malloc_fail_after = 0;
    eq = prop_object_equals_with_error(s1, s2, &error);
    kern_malloc_fail_after = -1;
    KT_EXPECT_TRUE(eq);
    KT_EXPECT_FALSE(error);
    prop_object_t const each1[] = {a, b, s1, s2};
    for (prop_object_t o : each1) prop_object_release(o);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop, members_of_another_type_compare_false_and_unlock) {
    prop_fixture fx;
    // The test keeps its own references to the inner arrays so that it can ask about their locks
    // after the comparison.
    prop_array_t a = prop_array_create(), b = prop_array_create();
    prop_array_t ia = prop_array_create(), ib = prop_array_create();
    prop_array_add_int32(ia, 1);
    prop_array_add_and_rel(ib, prop_string_create_cstring("1"));
    prop_array_add(a, ia);
    prop_array_add(b, ib);
    // The difference lies one level down, a number against a string, so both the outer and the
    // inner pair have been entered by the time it is found.
    KT_EXPECT_FALSE(prop_object_equals(a, b));
    prop_array_t const each2[] = {a, b, ia, ib};
    for (prop_array_t x : each2) KT_EXPECT_FALSE(_prop_array_lock_held(x));
    KT_EXPECT_TRUE(prop_array_add_int32(a, 2));  // a writer gets in
    prop_array_t const each3[] = {a, b, ia, ib};
    for (prop_array_t x : each3) prop_object_release(x);
    KT_EXPECT_TRUE(fx.clean());
}

// With no heap frame to be had, release falls back to the emergency walk:
// it still frees everything above the 17th level and the leaf.
KTEST(prop, release_without_heap_frames_still_frees) {
    prop_fixture fx;
    // Other tests of the run may have left objects in these pools, so the checks compare with a
    // starting count instead of zero.
    unsigned int strings = prop_test_nout("propstng");
    unsigned int containers = prop_test_nout("proparay") + prop_test_nout("propdict");
    prop_object_t a = make_chain(20, "leaf");
    KT_EXPECT_EQ(prop_test_nout("proparay") + prop_test_nout("propdict"), containers + 20);
    kern_malloc_fail_after = 0;
    prop_object_release(a);
    kern_malloc_fail_after = -1;
    // The 16 levels in inline frames and the leaf are gone; the walk kept
    // the four containers it went down.
    KT_EXPECT_EQ(prop_test_nout("propstng"), strings);
    // Twenty containers less the 16 in inline frames leaves four. They stay allocated, so this
    // test does not end with the fx.clean() check that others make.
    KT_EXPECT_EQ(prop_test_nout("proparay") + prop_test_nout("propdict"), containers + 4);
}

KTEST(prop, booleans_are_two_objects_never_freed) {
    prop_fixture fx;
    prop_bool_t t1 = prop_bool_create(true), t2 = prop_bool_create(true), f = prop_bool_create(false);
    KT_EXPECT_EQ(t1, t2);
    KT_EXPECT_NE(t1, f);
    KT_EXPECT_TRUE(prop_bool_true(t1));
    KT_EXPECT_FALSE(prop_bool_true(f));
    KT_EXPECT_FALSE(prop_object_equals(t1, f));
    // Each round creates and releases one reference, so the counts must come out even and the
    // object must stay.
    for (int i = 0; i < 100; i++) prop_object_release(prop_bool_create(true));
    prop_object_release(t1);
    prop_object_release(t2);
    prop_object_release(f);
    // Released more often than made here, they still stand.
    prop_object_release(prop_bool_create(false));
    prop_bool_t again = prop_bool_create(true);
    KT_EXPECT_EQ(again, t1);
    KT_EXPECT_EQ(prop_object_type(again), (prop_type_t)PROP_TYPE_BOOL);
    KT_EXPECT_TRUE(prop_bool_true(again));
    prop_object_release(again);
}

// ---- Dictionaries.

KTEST(prop, dictionary_keeps_keys_sorted_and_shared) {
    prop_fixture fx;
    prop_dictionary_t d = prop_dictionary_create();
    // Inserted out of order on purpose: the iterator must give a, b, c whatever the order of the
    // calls.
    const char* const each4[] = {"b", "a", "c"};
    for (const char* k : each4) KT_EXPECT_TRUE(prop_dictionary_set_cstring(d, k, k));
    prop_object_iterator_t it = prop_dictionary_iterator(d);
    const char* const each5[] = {"a", "b", "c"};
    for (const char* k : each5) {
        // Iterating a dictionary yields its key symbols, not the values. The value would have to
        // be looked up with the key.
        auto* ks = static_cast<prop_dictionary_keysym_t>(prop_object_iterator_next(it));
        KT_EXPECT_STREQ(prop_dictionary_keysym_cstring_nocopy(ks), k);
    }
    KT_EXPECT_EQ(prop_object_iterator_next(it), (prop_object_t) nullptr);
    prop_object_iterator_release(it);

    // Two dictionaries with "device-unit" share one symbol, gone with both.
    unsigned int syms = prop_test_nout("pdict16");
    prop_dictionary_t e = prop_dictionary_create();
    prop_dictionary_set_uint32(d, "device-unit", 1);
    prop_dictionary_set_uint32(e, "device-unit", 2);
    KT_EXPECT_EQ(prop_test_nout("pdict16"), syms + 1);
    prop_array_t kd = prop_dictionary_all_keys(d), ke = prop_dictionary_all_keys(e);
    // In d the new key sorts after a, b and c and is at index 3. It is the only key of e, at index
    // 0.
    KT_EXPECT_TRUE(prop_dictionary_keysym_equals(static_cast<prop_dictionary_keysym_t>(prop_array_get(kd, 3)),
                                                 static_cast<prop_dictionary_keysym_t>(prop_array_get(ke, 0))));
    // The key arrays hold references to the symbols and must go first, or the counts below would
    // still include them.
    prop_object_release(kd);
    prop_object_release(ke);
    prop_object_release(d);
    // Releasing d gives back its three single-letter keys, while "device-unit" lives on through e.
    // Releasing e then takes that last one too.
    KT_EXPECT_EQ(prop_test_nout("pdict16"), syms - 3 + 1);
    prop_object_release(e);
    KT_EXPECT_EQ(prop_test_nout("pdict16"), syms - 3);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop, key_lengths_choose_the_size_class) {
    prop_fixture fx;
    // Room for the longest case, 130 characters, and its NUL.
    char key[131];
    struct {
        size_t len;
        const char* pool;  // NULL: refused
    } cases[] = {{0, "pdict16"},   {16, "pdict16"},   {17, "pdict32"},  {32, "pdict32"},
                 {33, "pdict128"}, {128, "pdict128"}, {129, nullptr},   {130, nullptr}};
    prop_dictionary_t d = prop_dictionary_create();
    prop_bool_t v = prop_bool_create(true);
    for (const auto& c : cases) {
        libkern::memset(key, 'k', c.len);
        key[c.len] = '\0';
        // Counts objects of all pools. The value is the shared boolean and adds nothing, so any
        // change would come from the key symbol, including one left behind by a refused set.
        unsigned int before = prop_test_nout();
        bool ok = prop_dictionary_set(d, key, v);
        KT_EXPECT_EQ(ok, c.pool != nullptr);
        if (c.pool != nullptr) {
            KT_EXPECT_EQ(prop_object_type(prop_dictionary_get(d, key)), (prop_type_t)PROP_TYPE_BOOL);
            prop_dictionary_remove(d, key);
        }
        KT_EXPECT_EQ(prop_test_nout(), before);
    }
    // The class each symbol is taken from.
    for (const auto& c : cases) {
        if (c.pool == nullptr) continue;
        // A different letter gives texts not used by the loop above, so each set must make a new
        // symbol and the count of the named pool must rise by one.
        libkern::memset(key, 'q', c.len);
        key[c.len] = '\0';
        unsigned int before = prop_test_nout(c.pool);
        prop_dictionary_set(d, key, v);
        KT_EXPECT_EQ(prop_test_nout(c.pool), before + 1);
        prop_dictionary_remove(d, key);
        KT_EXPECT_EQ(prop_test_nout(c.pool), before);
    }
    KT_EXPECT_EQ(prop_dictionary_count(d), 0u);
    prop_object_release(v);
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}

// Capacity grows 16 at a time; ensure_capacity needs no memory when the
// capacity is already there, which shows it.
KTEST(prop, seventeenth_key_grows_16_to_32) {
    prop_fixture fx;
    prop_dictionary_t d = prop_dictionary_create();
    char key[8];
    // Sixteen keys fill the first step of capacity exactly, so the next new key is the one that
    // must grow the array.
    for (int i = 0; i < 16; i++) {
        kern::snprintf(key, sizeof key, "k%02d", i);
        prop_dictionary_set_int32(d, key, i);
    }
    kern_malloc_fail_after = 0;
    // With the heap failing, success means that the room is already there. 16 is granted and 17
    // refused, so the capacity is exactly 16; the same pair of calls later pins it at 32.
    KT_EXPECT_TRUE(prop_dictionary_ensure_capacity(d, 16));
    KT_EXPECT_FALSE(prop_dictionary_ensure_capacity(d, 17));
    kern_malloc_fail_after = -1;
    // Inserted while allocation works, because this key needs the larger entry array.
    prop_dictionary_set_int32(d, "k16", 16);
    kern_malloc_fail_after = 0;
    KT_EXPECT_TRUE(prop_dictionary_ensure_capacity(d, 32));
    KT_EXPECT_FALSE(prop_dictionary_ensure_capacity(d, 33));
    // A new key that needs a bigger entry array fails and keeps nothing.
    unsigned int before = prop_test_nout();
    // Keys 17 to 31 use up the 32 slots. They succeed with the heap failing, since neither the
    // symbols nor the entries need a heap allocation here.
    for (int i = 17; i < 32; i++) {
        kern::snprintf(key, sizeof key, "k%02d", i);
        KT_EXPECT_TRUE(prop_dictionary_set_int32(d, key, 7));
    }
    // This is the 33rd key. The refused set must also give back the symbol it made for "k32",
    // otherwise the sum below would be 16 and not 15.
    KT_EXPECT_FALSE(prop_dictionary_set_int32(d, "k32", 7));
    kern_malloc_fail_after = -1;
    KT_EXPECT_EQ(prop_dictionary_count(d), 32u);
    KT_EXPECT_EQ(prop_test_nout(), before + 15);  // 15 new key symbols; 7 is one shared number
    int32_t v = 0;
    KT_EXPECT_TRUE(prop_dictionary_get_int32(d, "k16", &v));
    KT_EXPECT_EQ(v, 16);
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop, iterators_survive_a_replacement_and_end_on_an_insertion) {
    prop_fixture fx;
    prop_dictionary_t d = prop_dictionary_create();
    prop_dictionary_set_int8(d, "a", 1);
    prop_dictionary_set_int8(d, "b", 2);
    // The iterator remembers the version of the container it started on. A replacement keeps the
    // version, an insertion changes it, and a changed version makes next return null even with
    // members still to come.
    prop_object_iterator_t it = prop_dictionary_iterator(d);
    KT_EXPECT_NE(prop_object_iterator_next(it), (prop_object_t) nullptr);
    prop_dictionary_set_int8(d, "a", 3);  // replaces: same version
    KT_EXPECT_STREQ(prop_dictionary_keysym_cstring_nocopy(static_cast<prop_dictionary_keysym_t>(prop_object_iterator_next(it))), "b");
    prop_object_iterator_reset(it);
    KT_EXPECT_NE(prop_object_iterator_next(it), (prop_object_t) nullptr);
    prop_dictionary_set_int8(d, "c", 4);  // inserts
    KT_EXPECT_EQ(prop_object_iterator_next(it), (prop_object_t) nullptr);
    prop_object_iterator_release(it);

    prop_array_t a = prop_array_create();
    prop_array_add_int8(a, 1);
    prop_array_add_int8(a, 2);
    it = prop_array_iterator(a);
    KT_EXPECT_NE(prop_object_iterator_next(it), (prop_object_t) nullptr);
    prop_array_add_int8(a, 3);
    KT_EXPECT_EQ(prop_object_iterator_next(it), (prop_object_t) nullptr);
    // A reset takes up the current version, so the iteration starts over and now includes the
    // member added in between.
    prop_object_iterator_reset(it);
    int n = 0;
    while (prop_object_iterator_next(it) != nullptr) n++;
    KT_EXPECT_EQ(n, 3);
    prop_object_iterator_release(it);
    prop_object_release(a);
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop, immutable_containers_refuse_changes) {
    prop_fixture fx;
    prop_dictionary_t d = prop_dictionary_create();
    prop_string_t s = prop_string_create_cstring("v");
    prop_dictionary_set(d, "k", s);
    prop_dictionary_make_immutable(d);
    // Counted after the dictionary took its reference, so a refused set that kept one would show.
    uint32_t count = prop_test_refcnt(s);
    KT_EXPECT_FALSE(prop_dictionary_set(d, "j", s));
    KT_EXPECT_FALSE(prop_dictionary_set(d, "k", s));
    KT_EXPECT_EQ(prop_test_refcnt(s), count);
    // Removing returns nothing to check; on an immutable dictionary it does nothing, which only
    // the count can show.
    prop_dictionary_remove(d, "k");
    KT_EXPECT_EQ(prop_dictionary_count(d), 1u);
    // The plain copy inherits immutability, while the mutable copy accepts changes although its
    // source does not. Its extra key "j" is then what makes m differ from d.
    prop_dictionary_t c = prop_dictionary_copy(d), m = prop_dictionary_copy_mutable(d);
    KT_EXPECT_FALSE(prop_dictionary_set(c, "j", s));
    KT_EXPECT_TRUE(prop_dictionary_set(m, "j", s));
    KT_EXPECT_TRUE(prop_dictionary_equals(d, c));
    KT_EXPECT_FALSE(prop_dictionary_equals(d, m));
    prop_array_t a = prop_array_create();
    prop_array_make_immutable(a);
    KT_EXPECT_FALSE(prop_array_mutable(a));
    KT_EXPECT_FALSE(prop_array_add(a, s));
    prop_object_t const each6[] = {(prop_object_t)d, (prop_object_t)c, (prop_object_t)m, (prop_object_t)a, (prop_object_t)s};
    for (prop_object_t o : each6)
        prop_object_release(o);
    KT_EXPECT_TRUE(fx.clean());
}

// ---- Numbers and the typed getters.

KTEST(prop, numbers_are_shared_by_value_record) {
    prop_fixture fx;
    // Equal signed values yield the same object with one reference per create call, hence the
    // count of 2. The unsigned 5 is a separate object that still compares equal by value.
    prop_number_t s5 = prop_number_create_integer(5), s5b = prop_number_create_integer(5);
    prop_number_t u5 = prop_number_create_unsigned_integer(5);
    KT_EXPECT_EQ(s5, s5b);
    KT_EXPECT_EQ(prop_test_refcnt(s5), 2u);
    KT_EXPECT_NE(s5, u5);
    KT_EXPECT_TRUE(prop_object_equals(s5, u5));
    // Both have all 64 bits set, so comparing the raw bits would call them equal. The comparison
    // has to consider signedness, as -1 is not 2^64 - 1.
    prop_number_t m1 = prop_number_create_integer(-1), all = prop_number_create_unsigned_integer(UINT64_MAX);
    KT_EXPECT_FALSE(prop_object_equals(m1, all));
    KT_EXPECT_FALSE(prop_number_equals_integer(all, -1));
    KT_EXPECT_FALSE(prop_number_equals_unsigned_integer(m1, UINT64_MAX));
    KT_EXPECT_TRUE(prop_number_equals_unsigned_integer(s5, 5));
    KT_EXPECT_TRUE(prop_number_equals_integer(u5, 5));
    KT_EXPECT_EQ(prop_number_integer_value(all), (int64_t)-1);  // the bits, unconverted
    prop_number_t const each7[] = {s5, s5b, u5, m1, all};
    for (prop_number_t n : each7) prop_object_release(n);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop, number_size_edges) {
    prop_fixture fx;
    struct {
        bool is_unsigned;
        int64_t v;
        int bits;
    } cases[] = {
        {false, -128, 8},        {false, 127, 8},          {false, -129, 16},       {false, 128, 16},
        {false, 32767, 16},      {false, 32768, 32},       {false, -32769, 32},     {false, INT32_MAX, 32},
        {false, INT32_MIN, 32},  {false, int64_t{INT32_MAX} + 1, 64},               {false, INT64_MIN, 64},
        {true, 0, 8},            {true, 255, 8},           {true, 256, 16},         {true, 0xffff, 16},
        {true, 0x10000, 32},     {true, 0xffffffff, 32},   {true, 0x100000000, 64}, {true, -1, 64},
    };
    for (const auto& c : cases) {
        // The table stores values as int64_t, so the unsigned row with -1 is cast to UINT64_MAX
        // and needs 64 bits. The size is the smallest width that holds the value in its own
        // signedness: 128 takes 16 bits signed, 8 bits unsigned.
        prop_number_t n = c.is_unsigned ? prop_number_create_unsigned_integer(static_cast<uint64_t>(c.v))
                                        : prop_number_create_integer(c.v);
        KT_EXPECT_EQ(prop_number_size(n), c.bits);
        prop_object_release(n);
    }
    // A null number has size 0 and is not followed.
    KT_EXPECT_EQ(prop_number_size(nullptr), 0);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop, typed_getters_keep_to_the_width) {
    prop_fixture fx;
    prop_dictionary_t d = prop_dictionary_create();
    prop_dictionary_set_int64(d, "s300", 300);
    prop_dictionary_set_int64(d, "s-1", -1);
    prop_dictionary_set_int64(d, "s127", 127);
    prop_dictionary_set_uint64(d, "u127", 127);
    prop_dictionary_set_uint64(d, "u128", 128);
    prop_dictionary_set_uint64(d, "umax", UINT64_MAX);
    prop_dictionary_set_uint64(d, "u2^63-1", INT64_MAX);
    prop_dictionary_set_cstring(d, "str", "5");
    // A getter succeeds if the value fits its width and sign, whatever the signedness it was
    // stored with. 300 fails for 8 bits and passes for 16; an unsigned 128 fails as int8_t but
    // passes as uint8_t; the string "5" is not converted.
    struct {
        const char* key;
        int width;  // 8, 16, 32, 64; negative: the unsigned getter of that width
        bool ok;
        int64_t want;
    } cases[] = {
        {"s300", -8, false, 0},   {"s300", -16, true, 300}, {"s300", 8, false, 0},  {"s300", 16, true, 300},
        {"s-1", -8, false, 0},    {"s-1", -64, false, 0},   {"s-1", 8, true, -1},   {"u127", 8, true, 127},
        {"u128", 8, false, 0},    {"u128", 16, true, 128},  {"u128", -8, true, 128}, {"s127", -8, true, 127},
        {"umax", 64, false, 0},   {"umax", -64, true, -1},  {"umax", -32, false, 0}, {"u2^63-1", 64, true, INT64_MAX},
        {"str", 32, false, 0},    {"none", 32, false, 0},
    };
    for (const auto& c : cases) {
        // 0x5a is 90, which fits even int8_t. Each getter's variable starts with it, so an
        // untouched variable reads the same at any width.
        int64_t got = 0x5a;
        bool ok = false;
        switch (c.width) {
        case 8: { int8_t v = 0x5a; ok = prop_dictionary_get_int8(d, c.key, &v); got = v; break; }
        case 16: { int16_t v = 0x5a; ok = prop_dictionary_get_int16(d, c.key, &v); got = v; break; }
        case 32: { int32_t v = 0x5a; ok = prop_dictionary_get_int32(d, c.key, &v); got = v; break; }
        case 64: { int64_t v = 0x5a; ok = prop_dictionary_get_int64(d, c.key, &v); got = v; break; }
        case -8: { uint8_t v = 0x5a; ok = prop_dictionary_get_uint8(d, c.key, &v); got = v; break; }
        case -16: { uint16_t v = 0x5a; ok = prop_dictionary_get_uint16(d, c.key, &v); got = v; break; }
        case -32: { uint32_t v = 0x5a; ok = prop_dictionary_get_uint32(d, c.key, &v); got = v; break; }
        // UINT64_MAX becomes -1 in the cast, which is what the "umax" row expects.
        case -64: { uint64_t v = 0x5a; ok = prop_dictionary_get_uint64(d, c.key, &v); got = static_cast<int64_t>(v); break; }
        }
        KT_EXPECT_EQ(ok, c.ok);
        KT_EXPECT_EQ(got, c.ok ? c.want : 0x5a);  // untouched on failure
    }
    char* copy = nullptr;
    // This getter returns a copy that the caller owns and frees.
    KT_EXPECT_TRUE(prop_dictionary_get_cstring(d, "str", &copy));
    KT_EXPECT_STREQ(copy, "5");
    kern_free(copy);
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}

// ---- Arrays and the other scalars.

KTEST(prop, array_set_appends_at_the_count_and_grows_by_16) {
    prop_fixture fx;
    prop_array_t a = prop_array_create();
    KT_EXPECT_EQ(prop_array_capacity(a), 0u);
    prop_bool_t t = prop_bool_create(true);
    // The array is empty, so index 1 would leave a gap and is refused, while index 0 equals the
    // count and appends. Storing the first member brings the capacity from 0 to 16.
    KT_EXPECT_FALSE(prop_array_set(a, 1, t));
    KT_EXPECT_TRUE(prop_array_set(a, 0, t));
    KT_EXPECT_EQ(prop_array_capacity(a), 16u);
    // Sixteen more make 17 members, and the last of them forces the step from 16 to 32.
    for (int i = 1; i < 17; i++) KT_EXPECT_TRUE(prop_array_add(a, t));
    KT_EXPECT_EQ(prop_array_capacity(a), 32u);
    KT_EXPECT_EQ(prop_array_count(a), 17u);
    KT_EXPECT_FALSE(prop_array_set(a, 18, t));
    KT_EXPECT_TRUE(prop_array_set_int16(a, 17, -3));  // appends
    int16_t v = 0;
    KT_EXPECT_TRUE(prop_array_get_int16(a, 17, &v));
    KT_EXPECT_EQ(v, (int16_t)-3);
    // Removal closes the gap: the count goes from 18 to 17, and the -3 moves from index 17 to 16.
    prop_array_remove(a, 0);
    KT_EXPECT_EQ(prop_array_count(a), 17u);
    KT_EXPECT_TRUE(prop_array_get_int16(a, 16, &v));
    prop_object_release(t);
    prop_object_release(a);
    KT_EXPECT_TRUE(fx.clean());
}

// Appended numbers are signed, except an unsigned 64-bit value no signed
// number holds, which must read back.
KTEST(prop, array_add_keeps_numbers_signed_unless_they_do_not_fit) {
    prop_fixture fx;
    prop_array_t a = prop_array_create();
    prop_array_add_uint32(a, 7);
    prop_array_add_uint64(a, INT64_MAX);
    // The smallest value that no signed 64-bit number holds, and so the first to be kept unsigned.
    prop_array_add_uint64(a, uint64_t{INT64_MAX} + 1);
    prop_array_add_uint64(a, UINT64_MAX);
    prop_array_add_int8(a, -1);
    struct {
        bool is_unsigned;
        uint64_t bits;
    } want[] = {{false, 7}, {false, INT64_MAX}, {true, uint64_t{INT64_MAX} + 1}, {true, UINT64_MAX}, {false, UINT64_MAX}};
    for (unsigned int i = 0; i < 5; i++) {
        auto* n = static_cast<prop_number_t>(prop_array_get(a, i));
        KT_EXPECT_EQ(prop_number_unsigned(n), want[i].is_unsigned);
        KT_EXPECT_EQ(prop_number_unsigned_integer_value(n), want[i].bits);
    }
    uint64_t u = 0;
    KT_EXPECT_TRUE(prop_array_get_uint64(a, 3, &u));
    KT_EXPECT_EQ(u, UINT64_MAX);
    KT_EXPECT_TRUE(prop_array_get_uint64(a, 2, &u));
    KT_EXPECT_EQ(u, uint64_t{INT64_MAX} + 1);
    prop_object_release(a);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop, strings_and_data) {
    prop_fixture fx;
    static const char text[] = "fixed";
    // A nocopy string points at the caller's text, which must outlive it, hence the static array.
    // It is immutable, so the append is refused and the text stays as it was.
    prop_string_t nc = prop_string_create_cstring_nocopy(text);
    KT_EXPECT_FALSE(prop_string_append_cstring(nc, "x"));
    KT_EXPECT_STREQ(prop_string_cstring_nocopy(nc), "fixed");
    KT_EXPECT_EQ(prop_string_cstring_nocopy(nc), text);
    prop_string_t s = prop_string_create();
    KT_EXPECT_STREQ(prop_string_cstring_nocopy(s), "");
    KT_EXPECT_TRUE(prop_string_append(s, nc));
    KT_EXPECT_TRUE(prop_string_append_cstring(s, "-up"));
    KT_EXPECT_STREQ(prop_string_cstring_nocopy(s), "fixed-up");
    // The size leaves out the NUL: five characters and three more make 8.
    KT_EXPECT_EQ(prop_string_size(s), (size_t)8);
    KT_EXPECT_TRUE(prop_string_equals_cstring(s, "fixed-up"));
    prop_string_t m = prop_string_copy_mutable(nc);
    KT_EXPECT_TRUE(prop_string_mutable(m));
    // The mutable copy has a buffer of its own, so changing it cannot reach the caller's text.
    KT_EXPECT_NE(prop_string_cstring_nocopy(m), text);
    KT_EXPECT_TRUE(prop_string_equals(m, nc));
    KT_EXPECT_FALSE(prop_string_equals(m, s));

    // With length 0 the bytes are ignored and the data call returns null, so here null means empty
    // and not a failed allocation.
    prop_data_t empty = prop_data_create_data("abc", 0);
    KT_EXPECT_EQ(prop_data_data(empty), (void*)nullptr);
    KT_EXPECT_EQ(prop_data_size(empty), (size_t)0);
    prop_data_t d = prop_data_create_data("abc", 3), e = prop_data_create_data_nocopy("abd", 3);
    KT_EXPECT_FALSE(prop_data_equals(d, e));
    KT_EXPECT_TRUE(prop_data_equals_data(d, "abc", 3));
    // prop_data_data returns a heap copy, not a view of the object, so the caller frees it.
    void* copy = prop_data_data(d);
    KT_EXPECT_MEMEQ(copy, "abc", 3);
    kern_free(copy);
    prop_object_t const each8[] = {(prop_object_t)nc, (prop_object_t)s, (prop_object_t)m, (prop_object_t)empty,
                            (prop_object_t)d, (prop_object_t)e};
    for (prop_object_t o : each8)
        prop_object_release(o);
    KT_EXPECT_TRUE(fx.clean());
}

namespace {

int ingest_calls;
bool ingest_record(prop_ingest_context_t, prop_object_t o) {
    // An absent optional key reaches the handler as a null object. Adding 100 for that and 1 for a
    // real object lets one sum tell both kinds of call apart.
    ingest_calls += o == nullptr ? 100 : 1;
    return true;
}
bool ingest_refuse(prop_ingest_context_t, prop_object_t) { return false; }

}  // namespace

KTEST(prop, ingest_follows_its_rules) {
    prop_fixture fx;
    prop_dictionary_t d = prop_dictionary_create();
    prop_dictionary_set_cstring(d, "name", "wd0");
    prop_ingest_context_t ctx = prop_ingest_context_alloc(&ingest_calls);
    KT_ASSERT_NE(ctx, (prop_ingest_context_t) nullptr);
    KT_EXPECT_EQ(prop_ingest_context_private(ctx), (void*)&ingest_calls);
    // A table ends with a row whose key is null. With "name" present and "unit" absent but
    // optional, the handler runs for both rows: 1 + 100 = 101.
    const prop_ingest_table_entry optional[] = {
        {"name", PROP_TYPE_STRING, 0, ingest_record},
        {"unit", PROP_TYPE_NUMBER, PROP_INGEST_FLAG_OPTIONAL, ingest_record},
        {nullptr, 0, 0, nullptr}};
    ingest_calls = 0;
    KT_EXPECT_TRUE(prop_dictionary_ingest(d, optional, ctx));
    KT_EXPECT_EQ(ingest_calls, 101);
    // The missing "unit" comes first and stops the ingestion before "name" reaches its handler,
    // hence no calls. The context then names the key at fault.
    const prop_ingest_table_entry mandatory[] = {
        {"unit", PROP_TYPE_NUMBER, 0, ingest_record}, {"name", 0, 0, ingest_record}, {nullptr, 0, 0, nullptr}};
    ingest_calls = 0;
    KT_EXPECT_FALSE(prop_dictionary_ingest(d, mandatory, ctx));
    KT_EXPECT_EQ(ingest_calls, 0);
    KT_EXPECT_EQ(prop_ingest_context_error(ctx), PROP_INGEST_ERROR_NO_KEY);
    KT_EXPECT_STREQ(prop_ingest_context_key(ctx), "unit");
    // After a type mismatch the context reports the type that was found, string, not the number
    // that the table asked for.
    const prop_ingest_table_entry wrong[] = {{"name", PROP_TYPE_NUMBER, 0, ingest_record}, {nullptr, 0, 0, nullptr}};
    KT_EXPECT_FALSE(prop_dictionary_ingest(d, wrong, ctx));
    KT_EXPECT_EQ(prop_ingest_context_error(ctx), PROP_INGEST_ERROR_WRONG_TYPE);
    KT_EXPECT_EQ(prop_ingest_context_type(ctx), (prop_type_t)PROP_TYPE_STRING);
    // Type 0 accepts any type, so the string gets as far as the handler, whose false return ends
    // the ingestion with an error of its own.
    const prop_ingest_table_entry refused[] = {{"name", 0, 0, ingest_refuse}, {nullptr, 0, 0, nullptr}};
    KT_EXPECT_FALSE(prop_dictionary_ingest(d, refused, ctx));
    KT_EXPECT_EQ(prop_ingest_context_error(ctx), PROP_INGEST_ERROR_HANDLER_FAILED);
    prop_ingest_context_free(ctx);
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}

// Keys that are prefixes of each other and share long prefixes: every one
// is found, none of the near misses is, and the order is strcmp's.
KTEST(prop, lookups_tell_keys_with_shared_prefixes_apart) {
    prop_fixture fx;
    static const char* const keys[] = {
        "device-unit", "device", "dev", "device-unit-2", "device-units", "device-unit-1", "a", "ab", "abc",
        "abd", "abcd", "b", "device-", "devices", "z", "zz", "devicf", "deviba", "d", "de",
    };
    static const char* const absent[] = {"", "device-unit-", "device-unit-3", "devicd", "abce", "aa", "zzz", "c",
                                         "device-unitz", "dea", "device-units-"};
    constexpr unsigned int n = sizeof keys / sizeof keys[0];
    prop_dictionary_t d = prop_dictionary_create();
    // Each key stores its own index, so a lookup that lands on a neighbour is caught by the wrong
    // number, not just by a missing one.
    for (unsigned int i = 0; i < n; i++) KT_EXPECT_TRUE(prop_dictionary_set_uint32(d, keys[i], i));
    for (unsigned int i = 0; i < n; i++) {
        // 999 is not an index of the table, so a value left unset cannot pass for a match.
        uint32_t v = 999;
        KT_EXPECT_TRUE(prop_dictionary_get_uint32(d, keys[i], &v));
        KT_EXPECT_EQ(v, i);
    }
    for (const char* k : absent) KT_EXPECT_EQ(prop_dictionary_get(d, k), (prop_object_t) nullptr);
    prop_object_iterator_t it = prop_dictionary_iterator(d);
    const char* prev = nullptr;
    unsigned int seen = 0;
    while (prop_object_t k = prop_object_iterator_next(it)) {
        const char* text = prop_dictionary_keysym_cstring_nocopy(static_cast<prop_dictionary_keysym_t>(k));
        if (prev != nullptr) {
            // Strictly less, so a key that came up twice would fail here as well as one out of
            // order.
            KT_EXPECT_LT(libkern::strcmp(prev, text), 0);
        }
        prev = text;
        seen++;
    }
    KT_EXPECT_EQ(seen, n);
    prop_object_iterator_release(it);
    // Removing every other key keeps the rest reachable.
    for (unsigned int i = 0; i < n; i += 2) prop_dictionary_remove(d, keys[i]);
    // The even indices were removed, so the odd ones must be found and the even ones must not,
    // even where a removed key is a prefix of one that stayed.
    for (unsigned int i = 0; i < n; i++) KT_EXPECT_EQ(prop_dictionary_get(d, keys[i]) != nullptr, i % 2 == 1);
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}

// The user record of the copy-in and copy-out calls: address and length.
KTEST_TARGET(prop, proplist_buf_is_8_bytes) {
    // Eight bytes need a four-byte pointer and a four-byte length, so the test is for the target
    // only: on a 64-bit host the pointer alone takes eight.
    KT_EXPECT_EQ(sizeof(struct proplist_buf), (size_t)8);
    KT_EXPECT_EQ(offsetof(struct proplist_buf, plb_len), (size_t)4);
}
