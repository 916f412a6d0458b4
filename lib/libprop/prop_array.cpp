// Arrays: a growable vector of retained objects under a reader/writer
// lock, with the typed element operations.
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/prop_object_impl.h"
#include "sys/malloc.h"
#include "sys/rwlock.h"

// pa_rwlock guards everything after it.
struct _prop_array {
    struct _prop_object pa_obj;
    krwlock_t pa_rwlock;
    // Each of the first pa_count slots owns one reference. NULL while the capacity is 0.
    prop_object_t* pa_array;
    unsigned int pa_capacity;
    unsigned int pa_count;
    int pa_flags;
    uint32_t pa_version;  // every add, replacement and removal
};

// Blocks adding, replacing and removing elements, but not growing the vector. The elements
// themselves are not frozen.
#define PA_F_IMMUTABLE 0x01

// pai_base must stay first: callers get a pointer to it, and the callbacks cast that pointer back
// to this struct.
struct _prop_array_iterator {
    struct _prop_object_iterator pai_base;
    // The array's version at the last reset; a different one now means the array has changed
    // since.
    uint32_t pai_version;
    unsigned int pai_index;
};

_PROP_POOL_INIT(_prop_array_pool, sizeof(struct _prop_array), "proparay");

namespace {

// Frees an array one step per call, so deep nesting does not recurse. While elements remain, it
// hands the last one back through obj for the caller to release and expects to be called again for
// the array. Only an empty array is really freed. It takes no lock and relies on nobody else using
// the array any more.
int array_free(prop_stack_t stack, prop_object_t* obj) {
    auto* pa = static_cast<prop_array_t>(*obj);
    if (pa->pa_count == 0) {
        kern_free(pa->pa_array);
        rw_destroy(&pa->pa_rwlock);
        _prop_object_fini(&pa->pa_obj);
        pool_put(&_prop_array_pool, pa);
        return _PROP_OBJECT_FREE_DONE;
    }
    prop_object_t last = pa->pa_array[pa->pa_count - 1];
    // Without a stack the element is reported but still counted; array_emergency_free() is what
    // drops it from the count.
    if (stack == nullptr) {
        *obj = last;
        return _PROP_OBJECT_FREE_FAILED;
    }
    // The array must be on the stack before the count drops. If the push fails, *obj still names
    // the array and no element has been lost track of.
    if (!_prop_stack_push(stack, pa, nullptr, nullptr, nullptr)) return _PROP_OBJECT_FREE_FAILED;
    pa->pa_count--;
    *obj = last;
    return _PROP_OBJECT_FREE_RECURSE;
}

// Takes the last element off the count without releasing it, the step that array_free() leaves
// undone when it has no stack.
void array_emergency_free(prop_object_t obj) {
    auto* pa = static_cast<prop_array_t>(obj);
    KASSERT(pa->pa_count != 0);
    pa->pa_count--;
}

// Lets go the pair array_equals took on its first call, unless it is one
// array: the locks span calls, on a run-time condition.
void array_equals_finish(prop_object_t v1, prop_object_t v2) NO_THREAD_SAFETY_ANALYSIS {
    auto* a1 = static_cast<prop_array_t>(v1);
    auto* a2 = static_cast<prop_array_t>(v2);
    if (a1 == a2) return;
    rw_exit(&a1->pa_rwlock);
    rw_exit(&a2->pa_rwlock);
}

// Takes the pair on the first call only; array_equals_finish lets it go.
int array_equals(prop_object_t v1, prop_object_t v2, void** stored1, void** stored2, prop_object_t* next1,
                 prop_object_t* next2) NO_THREAD_SAFETY_ANALYSIS {
    auto* a1 = static_cast<prop_array_t>(v1);
    auto* a2 = static_cast<prop_array_t>(v2);
    // No lock is taken for an array compared with itself, and array_equals_finish() skips the same
    // case, so locking and unlocking stay paired.
    if (a1 == a2) return _PROP_OBJECT_EQUALS_TRUE;
    // The stored pointer is not an address but the next index. Zero marks the first call, the only
    // one that takes the locks.
    auto idx = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(*stored1));
    if (idx == 0) {
        // Lower address first, as every comparison does.
        if (a1 < a2) {
            rw_enter(&a1->pa_rwlock, RW_READER);
            rw_enter(&a2->pa_rwlock, RW_READER);
        } else {
            rw_enter(&a2->pa_rwlock, RW_READER);
            rw_enter(&a1->pa_rwlock, RW_READER);
        }
    }
    int rv = _PROP_OBJECT_EQUALS_FALSE;
    // Different lengths settle it before any element is looked at.
    if (a1->pa_count != a2->pa_count) goto out;
    // For two arrays of 2 elements, the calls arrive with index 0, 1 and 2; the third finds
    // nothing left and reports equality. Two empty arrays are equal on the first call.
    if (idx == a1->pa_count) {
        rv = _PROP_OBJECT_EQUALS_TRUE;
        goto out;
    }
    *stored1 = *stored2 = reinterpret_cast<void*>(uintptr_t{idx + 1u});
    *next1 = a1->pa_array[idx];
    *next2 = a2->pa_array[idx];
    // Both locks stay held while the caller compares the two elements, so neither array can change
    // between calls.
    return _PROP_OBJECT_EQUALS_RECURSE;
out:
    array_equals_finish(a1, a2);
    return rv;
}

// The type check at the head of the public calls; they return false, 0 or NULL for an object of
// another type.
bool is_array(const void* a) { return _prop_object_is(a, &_prop_object_type_array); }

}  // namespace

const struct _prop_object_type _prop_object_type_array = {
    PROP_TYPE_ARRAY,     array_free, array_emergency_free, _prop_object_externalize_tree, array_equals,
    array_equals_finish, nullptr,    nullptr,
};

namespace {

// Makes an empty, mutable array with room for capacity elements. NULL is returned only when the
// vector cannot be allocated.
prop_array_t array_alloc(unsigned int capacity) {
    prop_object_t* array = nullptr;
    if (capacity != 0) {
        // The vector is allocated before the array object, so a failure here has nothing to undo.
        array = static_cast<prop_object_t*>(kern_malloc(capacity * sizeof(prop_object_t), M_ZEROFILL));
        if (array == nullptr) return nullptr;
    }
    // PR_SLEEPOK lets the pool wait for memory, so the result is used without a check.
    auto* pa = static_cast<prop_array_t>(pool_get(&_prop_array_pool, PR_SLEEPOK));
    _prop_object_init(&pa->pa_obj, &_prop_object_type_array);
    rw_init(&pa->pa_rwlock);
    pa->pa_array = array;
    pa->pa_capacity = capacity;
    pa->pa_count = 0;
    pa->pa_flags = 0;
    pa->pa_version = 0;
    return pa;
}

// Under the write lock.
bool array_expand(prop_array_t pa, unsigned int capacity) REQUIRES(pa->pa_rwlock) {
    // The new capacity must be at least pa_count, or the copy below would overrun; both callers
    // pass more than the current capacity. A failed allocation leaves the old vector in use.
    auto* array = static_cast<prop_object_t*>(kern_malloc(capacity * sizeof(prop_object_t), M_ZEROFILL));
    if (array == nullptr) return false;
    if (pa->pa_count != 0) libkern::memcpy(array, pa->pa_array, pa->pa_count * sizeof(prop_object_t));
    kern_free(pa->pa_array);
    pa->pa_array = array;
    pa->pa_capacity = capacity;
    return true;
}

// Under the write lock.
bool array_add_locked(prop_array_t pa, prop_object_t po) REQUIRES(pa->pa_rwlock) {
    if (pa->pa_flags & PA_F_IMMUTABLE) return false;
    // Growth is by a fixed 16 slots: an array made with capacity 0 goes to 16 and then 32, one
    // made with 5 goes to 21.
    if (pa->pa_count == pa->pa_capacity && !array_expand(pa, pa->pa_capacity + 16)) return false;
    // The reference is taken only after everything that can fail, so a false return leaves the
    // caller's object as it was.
    prop_object_retain(po);
    pa->pa_array[pa->pa_count++] = po;
    // The new version stops running iterators until they are reset.
    pa->pa_version++;
    return true;
}

// Returns the next element without a reference, or NULL. NULL means either the end or that the
// array has changed since the last reset; the two are not told apart.
prop_object_t array_iterator_next(void* v) {
    auto* pai = static_cast<struct _prop_array_iterator*>(v);
    auto* pa = static_cast<prop_array_t>(pai->pai_base.pi_obj);
    prop_object_t po = nullptr;
    rw_enter(&pa->pa_rwlock, RW_READER);
    if (pa->pa_version == pai->pai_version && pai->pai_index < pa->pa_count) po = pa->pa_array[pai->pai_index++];
    rw_exit(&pa->pa_rwlock);
    return po;
}

// Goes back to the first element and accepts the array's present contents. The index and version
// are set under one lock hold, so they belong to the same state.
void array_iterator_reset(void* v) {
    auto* pai = static_cast<struct _prop_array_iterator*>(v);
    auto* pa = static_cast<prop_array_t>(pai->pai_base.pi_obj);
    rw_enter(&pa->pa_rwlock, RW_READER);
    pai->pai_index = 0;
    pai->pai_version = pa->pa_version;
    rw_exit(&pa->pa_rwlock);
}

}  // namespace

// ---- For the writer.

void _prop_array_rdlock(prop_array_t a) ACQUIRE(a->pa_rwlock) { rw_enter(&a->pa_rwlock, RW_READER); }
void _prop_array_unlock(prop_array_t a) RELEASE_GENERIC(a->pa_rwlock) { rw_exit(&a->pa_rwlock); }
// This and the next two calls do not lock: the caller must already hold the lock, and what they
// report stays true only until it is released.
unsigned int _prop_array_count_locked(prop_array_t a) { return a->pa_count; }
uint32_t _prop_array_version_locked(prop_array_t a) { return a->pa_version; }
prop_object_t _prop_array_member_locked(prop_array_t a, unsigned int i) {
    return i < a->pa_count ? a->pa_array[i] : nullptr;
}

// ---- Interfaces.

prop_array_t prop_array_create(void) { return array_alloc(0); }

prop_array_t prop_array_create_with_capacity(unsigned int capacity) { return array_alloc(capacity); }

// A shallow copy: the new vector holds the same elements, each with one more reference.
// Immutability is copied too, while the version starts at 0.
prop_array_t prop_array_copy(prop_array_t opa) {
    if (!is_array(opa)) return nullptr;
    rw_enter(&opa->pa_rwlock, RW_READER);
    // The source stays locked from here to the end of the loop, so the count used for the size
    // still holds when the elements are copied. The copy's capacity is exactly that count, so its
    // first append has to grow it.
    prop_array_t pa = array_alloc(opa->pa_count);
    if (pa != nullptr) {
        for (unsigned int i = 0; i < opa->pa_count; i++) {
            prop_object_retain(opa->pa_array[i]);
            pa->pa_array[i] = opa->pa_array[i];
        }
        pa->pa_count = opa->pa_count;
        pa->pa_flags = opa->pa_flags;
    }
    rw_exit(&opa->pa_rwlock);
    return pa;
}

prop_array_t prop_array_copy_mutable(prop_array_t opa) {
    prop_array_t pa = prop_array_copy(opa);
    // No lock is needed, since nobody else has seen the new array yet. The source keeps its flag.
    if (pa != nullptr) pa->pa_flags &= ~PA_F_IMMUTABLE;
    return pa;
}

unsigned int prop_array_capacity(prop_array_t pa) {
    if (!is_array(pa)) return 0;
    rw_enter(&pa->pa_rwlock, RW_READER);
    unsigned int n = pa->pa_capacity;
    rw_exit(&pa->pa_rwlock);
    return n;
}

unsigned int prop_array_count(prop_array_t pa) {
    if (!is_array(pa)) return 0;
    rw_enter(&pa->pa_rwlock, RW_READER);
    unsigned int n = pa->pa_count;
    rw_exit(&pa->pa_rwlock);
    return n;
}

// Never shrinks: a smaller request succeeds without doing anything. The version is left alone
// because elements keep their positions, so iterators carry on across a growth.
bool prop_array_ensure_capacity(prop_array_t pa, unsigned int capacity) {
    if (!is_array(pa)) return false;
    rw_enter(&pa->pa_rwlock, RW_WRITER);
    bool ok = capacity <= pa->pa_capacity || array_expand(pa, capacity);
    rw_exit(&pa->pa_rwlock);
    return ok;
}

prop_object_iterator_t prop_array_iterator(prop_array_t pa) {
    if (!is_array(pa)) return nullptr;
    auto* pai = static_cast<struct _prop_array_iterator*>(kern_malloc(sizeof(struct _prop_array_iterator), 0));
    if (pai == nullptr) return nullptr;
    pai->pai_base.pi_next_object = array_iterator_next;
    pai->pai_base.pi_reset = array_iterator_reset;
    // The iterator keeps the array alive by holding a reference.
    prop_object_retain(pa);
    pai->pai_base.pi_obj = pa;
    // Must come after pi_obj is set, since the reset reads the array through it. It also fills in
    // the index and version, which the allocation left unset.
    array_iterator_reset(pai);
    return &pai->pai_base;
}

// One way: nothing here clears the flag on an existing array. A caller that needs to write has to
// take prop_array_copy_mutable().
void prop_array_make_immutable(prop_array_t pa) {
    if (!is_array(pa)) return;
    rw_enter(&pa->pa_rwlock, RW_WRITER);
    pa->pa_flags |= PA_F_IMMUTABLE;
    rw_exit(&pa->pa_rwlock);
}

bool prop_array_mutable(prop_array_t pa) {
    if (!is_array(pa)) return false;
    rw_enter(&pa->pa_rwlock, RW_READER);
    bool m = !(pa->pa_flags & PA_F_IMMUTABLE);
    rw_exit(&pa->pa_rwlock);
    return m;
}

// The element is borrowed; a caller that keeps it while others may change the array must arrange
// for it to stay alive. An index past the end gives NULL.
prop_object_t prop_array_get(prop_array_t pa, unsigned int i) {
    if (!is_array(pa)) return nullptr;
    rw_enter(&pa->pa_rwlock, RW_READER);
    prop_object_t po = i < pa->pa_count ? pa->pa_array[i] : nullptr;
    rw_exit(&pa->pa_rwlock);
    return po;
}

// Replaces element i, or appends when i equals the count; a larger index fails, so no gaps can
// form. With 3 elements, index 2 replaces, 3 appends and 4 is refused.
bool prop_array_set(prop_array_t pa, unsigned int i, prop_object_t po) {
    if (!is_array(pa) || po == nullptr) return false;
    rw_enter(&pa->pa_rwlock, RW_WRITER);
    bool ok = false;
    if (pa->pa_flags & PA_F_IMMUTABLE) {
        // refused
    } else if (i == pa->pa_count) {
        ok = array_add_locked(pa, po);
    } else if (i < pa->pa_count) {
        prop_object_t opo = pa->pa_array[i];
        // The new object is retained before the old one is released. If both are the same object
        // and the array holds its only reference, the other order would free it while it is being
        // stored.
        prop_object_retain(po);
        pa->pa_array[i] = po;
        pa->pa_version++;
        prop_object_release(opo);
        ok = true;
    }
    rw_exit(&pa->pa_rwlock);
    return ok;
}

bool prop_array_add(prop_array_t pa, prop_object_t po) {
    if (!is_array(pa) || po == nullptr) return false;
    rw_enter(&pa->pa_rwlock, RW_WRITER);
    bool ok = array_add_locked(pa, po);
    rw_exit(&pa->pa_rwlock);
    return ok;
}

// Uses up the caller's reference even when the add fails, so a newly made object can be passed in
// directly without leaking.
bool prop_array_add_and_rel(prop_array_t pa, prop_object_t po) {
    if (po == nullptr) return false;
    bool ok = prop_array_add(pa, po);
    prop_object_release(po);
    return ok;
}

void prop_array_remove(prop_array_t pa, unsigned int i) {
    if (!is_array(pa)) return;
    rw_enter(&pa->pa_rwlock, RW_WRITER);
    if ((pa->pa_flags & PA_F_IMMUTABLE) || i >= pa->pa_count) {
        rw_exit(&pa->pa_rwlock);
        return;
    }
    prop_object_t po = pa->pa_array[i];
    // Closes the gap so that the order is kept and later elements move down by one. With 4
    // elements, removing index 1 moves 2 pointers; removing the last moves none. The ranges
    // overlap, hence memmove.
    libkern::memmove(&pa->pa_array[i], &pa->pa_array[i + 1], (pa->pa_count - i - 1) * sizeof(prop_object_t));
    pa->pa_count--;
    pa->pa_version++;
    rw_exit(&pa->pa_rwlock);
    // The array's reference is dropped after unlocking, because it may be the last one and freeing
    // a whole tree should not happen under the lock.
    prop_object_release(po);
}

bool prop_array_equals(prop_array_t a1, prop_array_t a2) {
    if (!is_array(a1) || !is_array(a2)) return false;
    return prop_object_equals(a1, a2);
}

// ---- Typed element operations.

bool prop_array_get_bool(prop_array_t a, unsigned int i, bool* out) {
    // The typed getters return false for a missing element as well as for one of the wrong type,
    // and leave *out alone in both cases.
    prop_object_t o = prop_array_get(a, i);
    if (prop_object_type(o) != PROP_TYPE_BOOL) return false;
    *out = prop_bool_true(static_cast<prop_bool_t>(o));
    return true;
}

bool prop_array_set_bool(prop_array_t a, unsigned int i, bool v) {
    prop_bool_t b = prop_bool_create(v);
    bool ok = prop_array_set(a, i, b);
    // The array has taken its own reference if the store worked, so the creator's is dropped
    // either way.
    prop_object_release(b);
    return ok;
}

namespace {

// Appended numbers are signed whatever the width; only an unsigned value
// that no signed number can hold becomes an unsigned number, so that it
// reads back.
prop_number_t array_add_number(int64_t v) { return prop_number_create_integer(v); }
// 5 is stored as a signed 5, while 9223372036854775808, one above INT64_MAX, stays unsigned.
prop_number_t array_add_number(uint64_t v) {
    if (v > static_cast<uint64_t>(INT64_MAX)) return prop_number_create_unsigned_integer(v);
    return prop_number_create_integer(static_cast<int64_t>(v));
}
// There is one overload per width, so the macro below can pass its own type without an ambiguous
// call. Each of these values fits in 64 signed bits and is kept exactly.
prop_number_t array_add_number(int32_t v) { return prop_number_create_integer(v); }
prop_number_t array_add_number(uint32_t v) { return prop_number_create_integer(v); }
prop_number_t array_add_number(int16_t v) { return prop_number_create_integer(v); }
prop_number_t array_add_number(uint16_t v) { return prop_number_create_integer(v); }
prop_number_t array_add_number(int8_t v) { return prop_number_create_integer(v); }
prop_number_t array_add_number(uint8_t v) { return prop_number_create_integer(v); }

}  // namespace

// bits is the width handed to the getter along with the element, and v is read only once the
// getter has succeeded. Set and add differ for unsigned types: setting a uint8 of 5 makes an
// unsigned number, adding it makes a signed one.
#define PROP_ARRAY_INT(name, type, bits, vtype, get, make)                             \
    bool prop_array_get_##name(prop_array_t a, unsigned int i, type* out) {            \
        vtype v;                                                                       \
        if (!get(prop_array_get(a, i), bits, &v)) return false;                        \
        *out = static_cast<type>(v);                                                   \
        return true;                                                                   \
    }                                                                                  \
    bool prop_array_set_##name(prop_array_t a, unsigned int i, type v) {               \
        prop_number_t n = make(v);                                                     \
        bool ok = prop_array_set(a, i, n);                                             \
        prop_object_release(n);                                                        \
        return ok;                                                                     \
    }                                                                                  \
    bool prop_array_add_##name(prop_array_t a, type v) {                               \
        return prop_array_add_and_rel(a, array_add_number(v));                         \
    }
PROP_ARRAY_INT(int8, int8_t, 8, int64_t, _prop_number_get_signed, prop_number_create_integer)
PROP_ARRAY_INT(int16, int16_t, 16, int64_t, _prop_number_get_signed, prop_number_create_integer)
PROP_ARRAY_INT(int32, int32_t, 32, int64_t, _prop_number_get_signed, prop_number_create_integer)
PROP_ARRAY_INT(int64, int64_t, 64, int64_t, _prop_number_get_signed, prop_number_create_integer)
PROP_ARRAY_INT(uint8, uint8_t, 8, uint64_t, _prop_number_get_unsigned, prop_number_create_unsigned_integer)
PROP_ARRAY_INT(uint16, uint16_t, 16, uint64_t, _prop_number_get_unsigned, prop_number_create_unsigned_integer)
PROP_ARRAY_INT(uint32, uint32_t, 32, uint64_t, _prop_number_get_unsigned, prop_number_create_unsigned_integer)
PROP_ARRAY_INT(uint64, uint64_t, 64, uint64_t, _prop_number_get_unsigned, prop_number_create_unsigned_integer)
#undef PROP_ARRAY_INT

bool prop_array_get_cstring(prop_array_t a, unsigned int i, char** out) {
    prop_object_t o = prop_array_get(a, i);
    if (prop_object_type(o) != PROP_TYPE_STRING) return false;
    // The caller gets a separate copy, which stays good after the array or the string is gone.
    char* s = _prop_string_dup(o);
    if (s == nullptr) return false;
    *out = s;
    return true;
}

bool prop_array_set_cstring(prop_array_t a, unsigned int i, const char* text) {
    prop_string_t s = prop_string_create_cstring(text);
    if (s == nullptr) return false;
    bool ok = prop_array_set(a, i, s);
    prop_object_release(s);
    return ok;
}

// Hands out the string object's own text, which must not be freed and is good only while that
// string lives.
bool prop_array_get_cstring_nocopy(prop_array_t a, unsigned int i, const char** out) {
    prop_object_t o = prop_array_get(a, i);
    if (prop_object_type(o) != PROP_TYPE_STRING) return false;
    *out = prop_string_cstring_nocopy(static_cast<prop_string_t>(o));
    return true;
}

bool prop_array_set_cstring_nocopy(prop_array_t a, unsigned int i, const char* text) {
    prop_string_t s = prop_string_create_cstring_nocopy(text);
    if (s == nullptr) return false;
    bool ok = prop_array_set(a, i, s);
    prop_object_release(s);
    return ok;
}

// ---- The XML reader's array: a frame {array, continuation, nothing}.

namespace {

// Declared early because the two functions refer to each other: the body pushes this one as the
// continuation, and this one goes back to the body after each element.
bool array_internalize_continue(prop_stack_t stack, prop_object_t* obj, struct _prop_object_internalize_context* ctx,
                                void*, prop_object_t child);

// Reads up to the next tag. True means the array is finished, complete in *obj or NULL on error;
// false means an element comes next and the reader should parse it, then call the continuation.
bool array_internalize_body(prop_stack_t stack, prop_object_t* obj, struct _prop_object_internalize_context* ctx) {
    if (!_prop_object_internalize_find_tag(ctx, nullptr, _PROP_TAG_TYPE_EITHER)) goto bad;
    if (ctx->poic_tag_type == _PROP_TAG_TYPE_END) {
        // Only the array's own end tag may close it; the 5 is the length of "array".
        if (!_prop_object_internalize_match(ctx->poic_tagname, ctx->poic_tagname_len, "array", 5)) goto bad;
        return true;
    }
    // The frame keeps the unfinished array on the reader's stack, so nested arrays do not use C++
    // recursion.
    if (!_prop_stack_push(stack, *obj, reinterpret_cast<void*>(array_internalize_continue), nullptr, nullptr))
        goto bad;
    return false;
bad:
    // Releasing the array also lets go of the elements read so far, so a bad text leaves nothing
    // behind.
    prop_object_release(*obj);
    *obj = nullptr;
    return true;
}

bool array_internalize_continue(prop_stack_t stack, prop_object_t* obj, struct _prop_object_internalize_context* ctx,
                                void*, prop_object_t child) {
    // A NULL child means the element could not be read, which makes the whole array fail.
    if (child == nullptr) {
        prop_object_release(*obj);
        *obj = nullptr;
        return true;
    }
    bool ok = prop_array_add(static_cast<prop_array_t>(*obj), child);
    // The array took its own reference in the add, so the reader's is dropped whether or not the
    // add worked.
    prop_object_release(child);
    if (!ok) {
        prop_object_release(*obj);
        *obj = nullptr;
        return true;
    }
    return array_internalize_body(stack, obj, ctx);
}

}  // namespace

bool _prop_array_internalize(prop_stack_t stack, prop_object_t* obj, struct _prop_object_internalize_context* ctx) {
    // An array tag takes no attributes; with one present, the call ends before an array is made
    // and *obj is not touched.
    if (ctx->poic_tagattr != nullptr) return true;
    prop_array_t a = prop_array_create();
    *obj = a;
    // An empty element has no end tag to look for, so the new array is already complete.
    if (ctx->poic_is_empty_element) return true;
    return array_internalize_body(stack, obj, ctx);
}

char* prop_array_externalize(prop_array_t a) {
    if (!is_array(a)) return nullptr;
    return _prop_object_externalize(&a->pa_obj);
}

// The outermost element must be an array; the cast relies on the reader being given that name.
prop_array_t prop_array_internalize(const char* xml) {
    return static_cast<prop_array_t>(_prop_generic_internalize(xml, "array"));
}

// Tells whether the lock is held at all, not whether the caller holds it, so it suits checks
// rather than locking decisions.
bool _prop_array_lock_held(prop_array_t a) { return rw_lock_held(&a->pa_rwlock) != 0; }
