// Property paths and the object operations over them.  Paths and their
// components are reference counted and take their memory without waiting;
// a component may be shared by several paths.
#include "sys/ppath.h"

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/malloc.h"

// Reads and edits nested property arrays and dictionaries at a place named by a path, which is a
// bounded list of array indexes and dictionary keys. The path calls push, pop and replace
// components, and the path holds a reference on each component it contains. The object calls
// follow a path down from a root object with walk() and change the last container with store().
// The copying variants go through copyset(), which copies the containers along the path instead of
// changing the source's. The typed families sit on top: they make a value or check the type of the
// stored one, then call the plain object operations.
enum : int { PPATH_T_IDX = 0, PPATH_T_KEY = 1 };

// pc_type says which union member is valid, so it must be checked before either is read. Nothing
// here changes a component's value once it is built; that is what lets several paths share one.
struct _ppath_component {
    unsigned int pc_refcnt;
    int pc_type;
    union {
        char* pc_key;  // owned, NUL-terminated
        unsigned int pc_idx;
    };
};

// Slots 0 to p_len - 1 are in use and each owns one component reference. The array has a fixed
// size, so a push never allocates for the path itself and a full path refuses more.
struct _ppath {
    unsigned int p_refcnt;
    unsigned int p_len;
    ppath_component_t* p_cmpt[PPATH_MAX_COMPONENTS];
};

// Memory comes back zeroed, which ppath_create() relies on for an empty path. KM_NONBLOCK means
// the call may fail instead of waiting, so callers must handle NULL.
void* ppath_alloc(size_t size) { return kmem_zalloc(size, KM_NONBLOCK); }

// The size must be the one given at allocation, so every caller has to be able to work it out
// again.
void ppath_free(void* ptr, size_t size) { kmem_free(ptr, size); }

// ---- Components.

ppath_component_t* ppath_idx(unsigned int idx) {
    auto* pc = static_cast<ppath_component_t*>(ppath_alloc(sizeof(ppath_component_t)));
    if (pc == nullptr) return nullptr;
    pc->pc_refcnt = 1;
    pc->pc_type = PPATH_T_IDX;
    pc->pc_idx = idx;
    return pc;
}

// Copies the key, so the caller's text may change or go away afterwards. Two allocations are made,
// and a failure of the second undoes the first.
ppath_component_t* ppath_key(const char* key) {
    auto* pc = static_cast<ppath_component_t*>(ppath_alloc(sizeof(ppath_component_t)));
    if (pc == nullptr) return nullptr;
    // The terminator is counted too: "ab" takes 3 bytes, and the release works out the same 3 from
    // the stored text.
    size_t len = libkern::strlen(key) + 1;
    pc->pc_key = static_cast<char*>(ppath_alloc(len));
    if (pc->pc_key == nullptr) {
        ppath_free(pc, sizeof(ppath_component_t));
        return nullptr;
    }
    libkern::memcpy(pc->pc_key, key, len);
    pc->pc_refcnt = 1;
    pc->pc_type = PPATH_T_KEY;
    return pc;
}

ppath_component_t* ppath_component_retain(ppath_component_t* pc) {
    KASSERT(pc->pc_refcnt != 0);
    pc->pc_refcnt++;
    return pc;
}

// Drops one reference; the last one frees the key, if there is one, and then the component. The
// key has to go first because its pointer lives in the component.
void ppath_component_release(ppath_component_t* pc) {
    KASSERT(pc->pc_refcnt != 0);
    if (--pc->pc_refcnt != 0) return;
    if (pc->pc_type == PPATH_T_KEY) ppath_free(pc->pc_key, libkern::strlen(pc->pc_key) + 1);
    ppath_free(pc, sizeof(ppath_component_t));
}

// Returns -1 for a key component, so a caller can tell the two kinds apart without seeing pc_type.
int ppath_component_idx(const ppath_component_t* pc) {
    return pc->pc_type == PPATH_T_IDX ? static_cast<int>(pc->pc_idx) : -1;
}

// The returned text still belongs to the component and is valid only while the caller, or a path
// it holds, keeps a reference.
const char* ppath_component_key(const ppath_component_t* pc) {
    return pc->pc_type == PPATH_T_KEY ? pc->pc_key : nullptr;
}

// ---- Paths.

ppath_t* ppath_create(void) {
    // The zeroed memory already gives p_len 0, so only the reference count needs setting.
    auto* p = static_cast<ppath_t*>(ppath_alloc(sizeof(ppath_t)));
    if (p == nullptr) return nullptr;
    p->p_refcnt = 1;
    return p;
}

// Shares the path itself, not a snapshot: a push or pop through one holder is seen by all the
// others. Use ppath_copy() for an independent path.
ppath_t* ppath_retain(ppath_t* p) {
    KASSERT(p->p_refcnt != 0);
    p->p_refcnt++;
    return p;
}

// The last release gives back the path's reference on each component; components shared with other
// paths live on.
void ppath_release(ppath_t* p) {
    KASSERT(p->p_refcnt != 0);
    if (--p->p_refcnt != 0) return;
    for (unsigned int i = 0; i < p->p_len; i++) ppath_component_release(p->p_cmpt[i]);
    ppath_free(p, sizeof(ppath_t));
}

unsigned int ppath_length(const ppath_t* p) { return p->p_len; }

// The component comes back with a new reference that the caller must release. An index past the
// end, or a NULL path, gives NULL.
ppath_component_t* ppath_component_at(const ppath_t* p, unsigned int i) {
    if (p == nullptr || i >= p->p_len) return nullptr;
    return ppath_component_retain(p->p_cmpt[i]);
}

// The path takes its own reference and the caller keeps the one it had. On failure, a NULL or full
// path, no reference is taken.
ppath_t* ppath_push(ppath_t* p, ppath_component_t* pc) {
    if (p == nullptr || p->p_len == PPATH_MAX_COMPONENTS) return nullptr;
    p->p_cmpt[p->p_len++] = ppath_component_retain(pc);
    return p;
}

ppath_t* ppath_pop(ppath_t* p, ppath_component_t** pcp) {
    if (p == nullptr || p->p_len == 0) return nullptr;
    // The slot is not cleared; lowering p_len is enough, since nothing reads slots at or beyond
    // it.
    ppath_component_t* pc = p->p_cmpt[--p->p_len];
    // The path's reference either moves to the caller, who must then release it, or is dropped
    // here.
    if (pcp != nullptr)
        *pcp = pc;
    else
        ppath_component_release(pc);
    return p;
}

namespace {

// Pushes a component made just for this call and uses up the creator's reference. If the push
// fails, the release below frees the component, so the callers have nothing to clean up. A NULL
// component means its allocation failed.
ppath_t* push_new(ppath_t* p, ppath_component_t* pc) {
    if (pc == nullptr) return nullptr;
    ppath_t* rp = ppath_push(p, pc);
    ppath_component_release(pc);  // the path's reference is the only one now
    return rp;
}

// Swaps the last component for a new one of the same kind. It replaces the component rather than
// editing it, because other paths may share the old one.
ppath_t* replace_last(ppath_t* p, int type, ppath_component_t* (*make)(const void*), const void* arg) {
    if (p == nullptr || p->p_len == 0 || p->p_cmpt[p->p_len - 1]->pc_type != type) return nullptr;
    // The new component is made before the old one is released, so running out of memory leaves
    // the path unchanged.
    ppath_component_t* pc = make(arg);
    if (pc == nullptr) return nullptr;
    ppath_component_release(p->p_cmpt[p->p_len - 1]);
    // The creator's reference passes straight to the slot, hence no retain.
    p->p_cmpt[p->p_len - 1] = pc;
    return p;
}

}  // namespace

ppath_t* ppath_push_idx(ppath_t* p, unsigned int idx) { return push_new(p, ppath_idx(idx)); }

ppath_t* ppath_push_key(ppath_t* p, const char* key) { return push_new(p, ppath_key(key)); }

ppath_t* ppath_replace_idx(ppath_t* p, unsigned int idx) {
    // The lambda captures nothing, so it converts to a plain function pointer, and the index
    // travels by address. That address stays good because make is called before replace_last()
    // returns.
    return replace_last(
        p, PPATH_T_IDX, [](const void* a) { return ppath_idx(*static_cast<const unsigned int*>(a)); }, &idx);
}

ppath_t* ppath_replace_key(ppath_t* p, const char* key) {
    return replace_last(p, PPATH_T_KEY, [](const void* a) { return ppath_key(static_cast<const char*>(a)); }, key);
}

// The copy is a new path that shares the components, so later pushes and pops on either one do not
// affect the other.
ppath_t* ppath_copy(const ppath_t* p) { return p == nullptr ? nullptr : ppath_subpath(p, 0, p->p_len); }

ppath_t* ppath_subpath(const ppath_t* p, unsigned int first, unsigned int end) {
    if (p == nullptr) return nullptr;
    ppath_t* np = ppath_create();
    if (np == nullptr) return nullptr;
    // Takes components first to end - 1, with end cut to the length. For a path of 3, the range 1
    // to 9 gives components 1 and 2; a first at or past end gives an empty path, not NULL.
    if (end > p->p_len) end = p->p_len;
    // These pushes cannot run out of room, since the source path obeys the same limit.
    for (unsigned int i = first; i < end; i++) ppath_push(np, p->p_cmpt[i]);
    return np;
}

// ---- Objects.

namespace {

// The object named by the first n components of p, or NULL.
prop_object_t walk(prop_object_t o, const ppath_t* p, unsigned int n) {
    // Stops as soon as a step finds nothing. With n equal to 0 the result is o itself, which is
    // how a one-step path finds its container. No reference is taken on the way, so the result is
    // borrowed from the tree.
    for (unsigned int i = 0; i < n && o != nullptr; i++) {
        const ppath_component_t* pc = p->p_cmpt[i];
        switch (prop_object_type(o)) {
        case PROP_TYPE_ARRAY:
            // A key cannot select from an array, nor an index from a dictionary; such a mismatch
            // reads as not found.
            o = pc->pc_type == PPATH_T_IDX ? prop_array_get(static_cast<prop_array_t>(o), pc->pc_idx) : nullptr;
            break;
        case PROP_TYPE_DICTIONARY:
            o = pc->pc_type == PPATH_T_KEY ? prop_dictionary_get(static_cast<prop_dictionary_t>(o), pc->pc_key)
                                           : nullptr;
            break;
        // Numbers, strings and other leaves have no members, so a path that goes on below one
        // finds nothing.
        default:
            o = nullptr;
            break;
        }
    }
    return o;
}

// Tells store() which container call to use, so the kind of container and the kind of step are
// matched in one place.
enum class fit { dict, array, none };

// Whether the last step of p fits container c.
fit step_fits(prop_object_t c, const ppath_component_t* pc) {
    if (prop_object_type(c) == PROP_TYPE_DICTIONARY && pc->pc_type == PPATH_T_KEY) return fit::dict;
    if (prop_object_type(c) == PROP_TYPE_ARRAY && pc->pc_type == PPATH_T_IDX) return fit::array;
    return fit::none;
}

// Stores v under the last step in container c (v NULL: removes it).
// 0, ENOENT when the step does not fit, ENOMEM when the store fails.
int store(prop_object_t c, const ppath_component_t* pc, prop_object_t v) {
    switch (step_fits(c, pc)) {
    case fit::dict:
        if (v == nullptr) {
            prop_dictionary_remove(static_cast<prop_dictionary_t>(c), pc->pc_key);
            return 0;
        }
        return prop_dictionary_set(static_cast<prop_dictionary_t>(c), pc->pc_key, v) ? 0 : ENOMEM;
    case fit::array:
        if (v == nullptr) {
            prop_array_remove(static_cast<prop_array_t>(c), pc->pc_idx);
            return 0;
        }
        return prop_array_set(static_cast<prop_array_t>(c), pc->pc_idx, v) ? 0 : ENOMEM;
    case fit::none:
        break;
    }
    return ENOENT;
}

// The copy is one level deep: members are shared with the source, so copyset() has to copy each
// level that it changes. NULL means either no memory or not a container.
prop_object_t copy_mutable(prop_object_t c) {
    if (prop_object_type(c) == PROP_TYPE_DICTIONARY)
        return prop_dictionary_copy_mutable(static_cast<prop_dictionary_t>(c));
    if (prop_object_type(c) == PROP_TYPE_ARRAY) return prop_array_copy_mutable(static_cast<prop_array_t>(c));
    return nullptr;
}

// The copy-on-write store (v NULL: delete).  Level by level from the
// bottom, the container to change is the result's own copy when it has
// one, else a fresh mutable copy of the source's; each fresh copy is
// handed to the level above, and the topmost becomes the result.
int copyset(prop_object_t o, prop_object_t* resultp, const ppath_t* p0, prop_object_t v) {
    // The loop pops components as it climbs, so it works on a private copy of the caller's path.
    ppath_t* p = ppath_copy(p0);
    if (p == nullptr) return ENOMEM;
    prop_object_t value = v;
    bool value_owned = false;  // a fresh copy nobody else holds yet
    int rc = 0;
    // Example: path "a", 2 with a NULL result. The first pass copies the array at "a" and stores v
    // at index 2; the second copies the root dictionary and stores the new array under "a"; the
    // third has no steps left and ends. A later call with the same result and path "a", 0 finds
    // both copies already there and changes them in place.
    for (;;) {
        unsigned int len = p->p_len;
        // The source must already have something at the path, so this neither adds new members nor
        // deletes missing ones. Shorter prefixes then resolve as well.
        if (walk(o, p, len) == nullptr) {
            rc = ENOENT;
            break;
        }
        if (len == 0) break;
        prop_object_t scont = walk(o, p, len - 1);
        // *resultp is read here, so the caller must set it before the call, to NULL when there is
        // no earlier result.
        prop_object_t rcont = walk(*resultp, p, len - 1);
        bool copied = false;
        prop_object_t cont = rcont;
        // Equality with scont means the result still shares this container with the source, and
        // writing to it would change the source.
        if (rcont == nullptr || rcont == scont || step_fits(rcont, p->p_cmpt[len - 1]) == fit::none) {
            cont = copy_mutable(scont);
            if (cont == nullptr) {
                rc = step_fits(scont, p->p_cmpt[len - 1]) == fit::none ? ENOENT : ENOMEM;
                break;
            }
            copied = true;
        }
        rc = store(cont, p->p_cmpt[len - 1], value);
        if (rc != 0) {
            // The fresh copy has no parent yet, so this is the only place that can free it.
            if (copied) prop_object_release(cont);
            break;
        }
        if (value_owned) prop_object_release(value);  // its parent holds it now
        value = cont;
        // A reused container is already owned by the result, so it must not be released as a fresh
        // copy would be.
        value_owned = copied;
        ppath_pop(p, nullptr);
    }
    if (rc == 0) {
        // When the topmost container was reused, *resultp already names it and stays as it is. An
        // empty path also leaves *resultp alone.
        if (value_owned) *resultp = value;  // the caller takes this reference
    } else if (value_owned) {
        prop_object_release(value);
    }
    ppath_release(p);
    return rc;
}

}  // namespace

// Returns a borrowed object, or NULL. An empty path names o itself.
prop_object_t ppath_lookup(prop_object_t o, const ppath_t* p) { return walk(o, p, p->p_len); }

// Adds a member only where none exists; the parent container must be there already, as missing
// levels are not made.
int ppath_create_object(prop_object_t o, const ppath_t* p, prop_object_t v) {
    if (walk(o, p, p->p_len) != nullptr) return EEXIST;
    // The check above has dealt with an empty path on a real object, which gives EEXIST; this is
    // reached with an empty path only when o is NULL.
    if (p->p_len == 0) return ENOENT;
    prop_object_t c = walk(o, p, p->p_len - 1);
    if (c == nullptr) return ENOENT;
    const ppath_component_t* pc = p->p_cmpt[p->p_len - 1];
    // An index beyond the count does not fit the array.
    if (step_fits(c, pc) == fit::array && pc->pc_idx > prop_array_count(static_cast<prop_array_t>(c))) return ENOENT;
    return store(c, pc, v);
}

// Replaces an existing member and never adds one. An empty path is refused because the root has no
// container to store into.
int ppath_set_object(prop_object_t o, const ppath_t* p, prop_object_t v) {
    if (p->p_len == 0 || walk(o, p, p->p_len) == nullptr) return ENOENT;
    // The full path resolved just above, so the shorter walk cannot give NULL and the last step
    // fits the container.
    return store(walk(o, p, p->p_len - 1), p->p_cmpt[p->p_len - 1], v);
}

// *vp is borrowed: no reference is taken for the caller. Passing a NULL vp just tests for
// existence.
int ppath_get_object(prop_object_t o, const ppath_t* p, prop_object_t* vp) {
    prop_object_t v = walk(o, p, p->p_len);
    if (v == nullptr) return ENOENT;
    if (vp != nullptr) *vp = v;
    return 0;
}

int ppath_delete_object(prop_object_t o, const ppath_t* p) {
    if (p->p_len == 0 || walk(o, p, p->p_len) == nullptr) return ENOENT;
    return store(walk(o, p, p->p_len - 1), p->p_cmpt[p->p_len - 1], nullptr);
}

int ppath_copyset_object(prop_object_t o, prop_object_t* resultp, const ppath_t* p, prop_object_t v) {
    return copyset(o, resultp, p, v);
}

int ppath_copydel_object(prop_object_t o, prop_object_t* resultp, const ppath_t* p) {
    return copyset(o, resultp, p, nullptr);
}

// ---- The typed families.

namespace {

// The existing object of the wanted type: 0, ENOENT or EFTYPE.
int existing(prop_object_t o, const ppath_t* p, prop_type_t type, prop_object_t* vp) {
    prop_object_t v;
    // Every lookup failure is ENOENT, kept apart from EFTYPE, where something is there but has
    // another type.
    if (ppath_get_object(o, p, &v) != 0) return ENOENT;
    if (prop_object_type(v) != type) return EFTYPE;
    if (vp != nullptr) *vp = v;
    return 0;
}

// create, set and copyset with a value made for the call: the tree holds
// the only reference afterwards.
enum class op { create, set, copyset };

// Uses up the reference on v whatever the outcome: a successful store has taken its own, and on
// failure the release here frees the value. A NULL v means its constructor failed.
int with_value(op what, prop_object_t o, prop_object_t* resultp, const ppath_t* p, prop_object_t v) {
    if (v == nullptr) return ENOMEM;
    int rc;
    if (what == op::create) {
        rc = ppath_create_object(o, p, v);
    } else {
        // Set and copyset need an object of the same type in place already, so a string cannot
        // overwrite a number. Signed and unsigned numbers share one type and can replace each
        // other.
        rc = existing(o, p, prop_object_type(v), nullptr);
        if (rc == 0) rc = what == op::set ? ppath_set_object(o, p, v) : ppath_copyset_object(o, resultp, p, v);
    }
    prop_object_release(v);
    return rc;
}

// A NULL resultp selects deletion in place; otherwise the copying delete is used. The type is
// checked first, so a member of another type stays.
int delete_typed(prop_object_t o, prop_object_t* resultp, const ppath_t* p, prop_type_t type) {
    int rc = existing(o, p, type, nullptr);
    if (rc != 0) return rc;
    return resultp == nullptr ? ppath_delete_object(o, p) : ppath_copydel_object(o, resultp, p);
}

}  // namespace

// make is an expression over the parameter v, expanded inside each function body, so the value is
// built anew on each call and with_value() disposes of it.
#define PPATH_FAMILY(name, type, ptype, make)                                                       \
    int ppath_create_##name(prop_object_t o, const ppath_t* p, type v) {                           \
        return with_value(op::create, o, nullptr, p, make);                                        \
    }                                                                                              \
    int ppath_set_##name(prop_object_t o, const ppath_t* p, type v) {                              \
        return with_value(op::set, o, nullptr, p, make);                                           \
    }                                                                                              \
    int ppath_copyset_##name(prop_object_t o, prop_object_t* resultp, const ppath_t* p, type v) {  \
        return with_value(op::copyset, o, resultp, p, make);                                       \
    }                                                                                              \
    int ppath_delete_##name(prop_object_t o, const ppath_t* p) { return delete_typed(o, nullptr, p, ptype); } \
    int ppath_copydel_##name(prop_object_t o, prop_object_t* resultp, const ppath_t* p) {          \
        return delete_typed(o, resultp, p, ptype);                                                 \
    }

// Both integer families use PROP_TYPE_NUMBER, so deleting through the int64 family also removes an
// unsigned number. The getters are written out below because they do tell the two apart.
PPATH_FAMILY(bool, bool, PROP_TYPE_BOOL, prop_bool_create(v))
PPATH_FAMILY(int64, int64_t, PROP_TYPE_NUMBER, prop_number_create_integer(v))
PPATH_FAMILY(uint64, uint64_t, PROP_TYPE_NUMBER, prop_number_create_unsigned_integer(v))
PPATH_FAMILY(string, const char*, PROP_TYPE_STRING, prop_string_create_cstring(v))
#undef PPATH_FAMILY

int ppath_create_data(prop_object_t o, const ppath_t* p, const void* data, size_t size) {
    return with_value(op::create, o, nullptr, p, prop_data_create_data(data, size));
}
int ppath_set_data(prop_object_t o, const ppath_t* p, const void* data, size_t size) {
    return with_value(op::set, o, nullptr, p, prop_data_create_data(data, size));
}
int ppath_copyset_data(prop_object_t o, prop_object_t* resultp, const ppath_t* p, const void* data, size_t size) {
    return with_value(op::copyset, o, resultp, p, prop_data_create_data(data, size));
}
int ppath_delete_data(prop_object_t o, const ppath_t* p) { return delete_typed(o, nullptr, p, PROP_TYPE_DATA); }
int ppath_copydel_data(prop_object_t o, prop_object_t* resultp, const ppath_t* p) {
    return delete_typed(o, resultp, p, PROP_TYPE_DATA);
}

// On failure *vp is left untouched, so the return code must be checked before the value is used.
int ppath_get_bool(prop_object_t o, const ppath_t* p, bool* vp) {
    prop_object_t v;
    int rc = existing(o, p, PROP_TYPE_BOOL, &v);
    if (rc == 0 && vp != nullptr) *vp = prop_bool_true(static_cast<prop_bool_t>(v));
    return rc;
}

// Hands out the data object's own bytes, which the caller must not free and may use only while
// that object lives.
int ppath_get_data(prop_object_t o, const ppath_t* p, const void** datap, size_t* sizep) {
    prop_object_t v;
    int rc = existing(o, p, PROP_TYPE_DATA, &v);
    if (rc != 0) return rc;
    if (datap != nullptr) *datap = prop_data_data_nocopy(static_cast<prop_data_t>(v));
    if (sizep != nullptr) *sizep = prop_data_size(static_cast<prop_data_t>(v));
    return 0;
}

int ppath_dup_data(prop_object_t o, const ppath_t* p, void** datap, size_t* sizep) {
    prop_object_t v;
    int rc = existing(o, p, PROP_TYPE_DATA, &v);
    if (rc != 0) return rc;
    size_t size = prop_data_size(static_cast<prop_data_t>(v));
    void* copy = prop_data_data(static_cast<prop_data_t>(v));
    // A NULL copy counts as out of memory only if there were bytes to copy; empty data succeeds
    // with size 0.
    if (copy == nullptr && size != 0) return ENOMEM;
    if (datap != nullptr) *datap = copy;
    if (sizep != nullptr) *sizep = size;
    return 0;
}

int ppath_get_int64(prop_object_t o, const ppath_t* p, int64_t* vp) {
    prop_object_t v;
    int rc = existing(o, p, PROP_TYPE_NUMBER, &v);
    if (rc != 0) return rc;
    // The stored kind decides, not the value: an unsigned 5 gives EFTYPE here and has to be read
    // with ppath_get_uint64().
    if (prop_number_unsigned(static_cast<prop_number_t>(v))) return EFTYPE;
    if (vp != nullptr) *vp = prop_number_integer_value(static_cast<prop_number_t>(v));
    return 0;
}

int ppath_get_uint64(prop_object_t o, const ppath_t* p, uint64_t* vp) {
    prop_object_t v;
    int rc = existing(o, p, PROP_TYPE_NUMBER, &v);
    if (rc != 0) return rc;
    if (!prop_number_unsigned(static_cast<prop_number_t>(v))) return EFTYPE;
    if (vp != nullptr) *vp = prop_number_unsigned_integer_value(static_cast<prop_number_t>(v));
    return 0;
}

// The text belongs to the string object in the tree; use ppath_dup_string() when it must outlive
// that object.
int ppath_get_string(prop_object_t o, const ppath_t* p, const char** sp) {
    prop_object_t v;
    int rc = existing(o, p, PROP_TYPE_STRING, &v);
    if (rc == 0 && sp != nullptr) *sp = prop_string_cstring_nocopy(static_cast<prop_string_t>(v));
    return rc;
}

int ppath_dup_string(prop_object_t o, const ppath_t* p, char** sp) {
    prop_object_t v;
    int rc = existing(o, p, PROP_TYPE_STRING, &v);
    if (rc != 0) return rc;
    char* s = prop_string_cstring(static_cast<prop_string_t>(v));
    if (s == nullptr) return ENOMEM;
    // The copy is made even when the caller passes no place for it, so memory failure is reported
    // either way; an unwanted copy is freed at once.
    if (sp != nullptr)
        *sp = s;
    else
        kern_free(s);
    return 0;
}
