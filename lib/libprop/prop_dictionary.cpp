// Dictionaries: entries sorted by key text, found by bisection, with keys
// interned as key symbols shared by the whole kernel; the typed getters
// and setters; rule-driven ingest.
#include <machine/atomic.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "lib/libkern/rb.h"
#include "lib/libprop/prop_object_impl.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/rwlock.h"
#include "sys/spl.h"

// Keeps dictionaries as arrays of key/value pairs sorted by key text, with key texts interned in
// one red-black tree so that equal keys are the same pointer. A lookup bisects the array under the
// dictionary's read lock; a change takes the write lock, and a new key also goes through the
// intern table, so the order is dictionary lock first, table mutex second. Freeing and comparing
// run in steps driven by the generic object code, one entry per call. The typed accessors, the
// ingest routine and the XML reader are built on the plain get and set.
struct _prop_dictionary_keysym {
    // Kept as the first member, since pointers to the whole structure are handed around as
    // prop_object_t.
    struct _prop_object pdk_obj;
    // Holds the text length without the NUL; keysym_pool_of maps it back to the pool on free.
    size_t pdk_size;  // the size class it came from
    struct rb_node pdk_link;
    char pdk_key[1];  // the text and its NUL, inline
};

// An entry owns one reference on its key symbol and one on its value; set acquires them, remove
// and the free routines give them up.
struct _prop_dict_entry {
    prop_dictionary_keysym_t pde_key;
    prop_object_t pde_objref;
};

// pd_rwlock guards everything after it.
struct _prop_dictionary {
    struct _prop_object pd_obj;
    krwlock_t pd_rwlock;
    // Sorted by key text without duplicates; null while the capacity is 0. Only the first pd_count
    // entries are meaningful.
    struct _prop_dict_entry* pd_array;
    unsigned int pd_capacity;
    unsigned int pd_count;
    // PD_F_IMMUTABLE is set under the write lock and is cleared only on a fresh copy in
    // prop_dictionary_copy_mutable.
    int pd_flags;
    // Iterators compare it with their own snapshot to notice that indexes have shifted.
    uint32_t pd_version;  // new keys and removals, not replaced values
};

// Bars set and remove on this dictionary; the values in it are not affected.
#define PD_F_IMMUTABLE 0x01

struct _prop_dictionary_iterator {
    // Must stay first: callers get a pointer to this base, and the callbacks cast it back to the
    // whole iterator.
    struct _prop_object_iterator pdi_base;
    // The pd_version seen at the last reset; once it differs, dict_iterator_next returns nothing
    // more until another reset.
    uint32_t pdi_version;
    unsigned int pdi_index;
};

namespace {

// Bytes ahead of the inline text. A pool item is this header, the longest text of its class and
// one byte for the NUL, so a 16-character key needs KEYSYM_HDR + 17 bytes.
constexpr size_t KEYSYM_HDR = offsetof(struct _prop_dictionary_keysym, pdk_key);

}  // namespace

_PROP_POOL_INIT(_prop_dictionary_pool, sizeof(struct _prop_dictionary), "propdict");
_PROP_POOL_INIT(_prop_dictionary_keysym16_pool, KEYSYM_HDR + 16 + 1, "pdict16");
_PROP_POOL_INIT(_prop_dictionary_keysym32_pool, KEYSYM_HDR + 32 + 1, "pdict32");
_PROP_POOL_INIT(_prop_dictionary_keysym128_pool, KEYSYM_HDR + 128 + 1, "pdict128");

namespace {

// The key-symbol table; the mutex guards the tree and every last release
// of a symbol, so interning never revives one whose count reached zero.
kmutex_t keysym_mutex;
struct rb_tree keysym_tree;
ONCE_DECL(dict_init_once)

int keysym_compare_nodes(void*, const void* a, const void* b) {
    return libkern::strcmp(static_cast<const struct _prop_dictionary_keysym*>(a)->pdk_key,
                           static_cast<const struct _prop_dictionary_keysym*>(b)->pdk_key);
}

int keysym_compare_key(void*, const void* n, const void* key) {
    return libkern::strcmp(static_cast<const struct _prop_dictionary_keysym*>(n)->pdk_key,
                           static_cast<const char*>(key));
}

const rb_tree_ops_t keysym_tree_ops = {keysym_compare_nodes, keysym_compare_key,
                                       offsetof(struct _prop_dictionary_keysym, pdk_link), nullptr};

// Run once, by whichever of dict_lock and keysym_intern comes first; the zero tells RUN_ONCE that
// it succeeded and need not be tried again.
int _prop_dict_init(void) {
    mutex_init(&keysym_mutex, MUTEX_DEFAULT, SPL_NONE);
    rb_tree_init(&keysym_tree, &keysym_tree_ops);
    return 0;
}

void dict_lock(void) ACQUIRE(keysym_mutex) {
    (void)RUN_ONCE(&dict_init_once, _prop_dict_init);
    mutex_enter(&keysym_mutex);
}

void dict_unlock(void) RELEASE(keysym_mutex) { mutex_exit(&keysym_mutex); }

// Takes the text length, not the allocation size: 16 still fits the first pool, 17 goes to the
// second. Lengths above PROP_DICT_KEY_MAX must be turned away before this, because the last pool
// takes whatever is left.
struct pool* keysym_pool_of(size_t size) {
    if (size <= 16) return &_prop_dictionary_keysym16_pool;
    if (size <= 32) return &_prop_dictionary_keysym32_pool;
    return &_prop_dictionary_keysym128_pool;
}

// Runs with the table mutex held, either through the type's lock hook or from
// keysym_release_locked. The symbol leaves the tree before its memory goes back to the pool, so no
// lookup can meet a freed node.
int keysym_free(prop_stack_t, prop_object_t* obj) {
    auto* pdk = static_cast<prop_dictionary_keysym_t>(*obj);
    KASSERT(mutex_owned(&keysym_mutex));
    rb_tree_remove_node(&keysym_tree, pdk);
    _prop_object_fini(&pdk->pdk_obj);
    pool_put(keysym_pool_of(pdk->pdk_size), pdk);
    return _PROP_OBJECT_FREE_DONE;
}

// A symbol's release from code that already holds the table mutex (the
// dictionary's own free runs under it).
void keysym_release_locked(prop_dictionary_keysym_t pdk) {
    KASSERT(mutex_owned(&keysym_mutex));
    // The decrement returns the new count, so adding 1 gives the old one. A count already at 0
    // wraps to 0xffffffff, and adding 1 makes 0, which the assertion catches.
    uint32_t ocnt = atomic_dec_32_nv(&pdk->pdk_obj.po_refcnt) + 1;
    KASSERT(ocnt != 0);
    // The old count was 1, so this was the last reference. The symbol is freed directly, as the
    // ordinary release would take the mutex that is already held.
    if (ocnt == 1) {
        prop_object_t o = pdk;
        keysym_free(nullptr, &o);
    }
}

bool keysym_externalize(struct _prop_object_externalize_context* ctx, void* v) {
    auto* pdk = static_cast<prop_dictionary_keysym_t>(v);
    // An empty key is written as a single empty element instead of a start and end tag with
    // nothing between them.
    if (pdk->pdk_key[0] == '\0') return _prop_object_externalize_empty_tag(ctx, "string");
    return _prop_object_externalize_start_tag(ctx, "string") &&
           _prop_object_externalize_append_encoded_cstring(ctx, pdk->pdk_key) &&
           _prop_object_externalize_end_tag(ctx, "string");
}

// Interning leaves one live symbol per text, so comparing pointers is comparing texts.
int keysym_equals(prop_object_t v1, prop_object_t v2, void**, void**, prop_object_t*, prop_object_t*) {
    return v1 == v2 ? _PROP_OBJECT_EQUALS_TRUE : _PROP_OBJECT_EQUALS_FALSE;
}

// The symbol for key with one more reference, or NULL for a key that is
// too long.
prop_dictionary_keysym_t keysym_intern(const char* key) {
    (void)RUN_ONCE(&dict_init_once, _prop_dict_init);
    mutex_enter(&keysym_mutex);
    auto* pdk = static_cast<prop_dictionary_keysym_t>(rb_tree_find_node(&keysym_tree, key));
    if (pdk != nullptr) {
        // The reference is taken before the mutex is dropped; otherwise the last holder could free
        // the symbol between the lookup and the retain.
        prop_object_retain(pdk);
        mutex_exit(&keysym_mutex);
        return pdk;
    }
    // Dropped here because the pool allocation below may sleep. That opens the window which the
    // insert has to check for.
    mutex_exit(&keysym_mutex);
    size_t size = libkern::strlen(key);
    // Checking the length only after the lookup is enough, since an overlong text is never
    // inserted and so is never found.
    if (size > PROP_DICT_KEY_MAX) return nullptr;
    auto* n = static_cast<prop_dictionary_keysym_t>(pool_get(keysym_pool_of(size), PR_SLEEPOK));
    _prop_object_init(&n->pdk_obj, &_prop_object_type_dict_keysym);
    n->pdk_size = size;
    // The extra byte copies the NUL; the pool was chosen by the length without it and has room for
    // it.
    libkern::memcpy(n->pdk_key, key, size + 1);
    // Another thread may have made the same key meanwhile.
    mutex_enter(&keysym_mutex);
    // Returns the node now in the tree for this text: n itself, or the one already there if
    // another thread won the race.
    pdk = static_cast<prop_dictionary_keysym_t>(rb_tree_insert_node(&keysym_tree, n));
    if (pdk != n) {
        // The other thread's symbol wins and gets the new reference; n was never visible to others
        // and goes straight back to its pool.
        prop_object_retain(pdk);
        mutex_exit(&keysym_mutex);
        pool_put(keysym_pool_of(size), n);
        return pdk;
    }
    mutex_exit(&keysym_mutex);
    // The reference from initialisation becomes the caller's; the tree holds none of its own,
    // which is why keysym_free has to unlink the node.
    return n;
}

// ---- The dictionary's type operations.

int dict_free(prop_stack_t stack, prop_object_t* obj) {
    auto* pd = static_cast<prop_dictionary_t>(*obj);
    if (pd->pd_count == 0) {
        kern_free(pd->pd_array);
        rw_destroy(&pd->pd_rwlock);
        _prop_object_fini(&pd->pd_obj);
        pool_put(&_prop_dictionary_pool, pd);
        return _PROP_OBJECT_FREE_DONE;
    }
    // Taking entries from the end means nothing has to be shifted.
    struct _prop_dict_entry* pde = &pd->pd_array[pd->pd_count - 1];
    if (stack == nullptr) {
        *obj = pde->pde_objref;
        return _PROP_OBJECT_FREE_FAILED;
    }
    // The push comes before any change, so a failed push leaves the entry and its key reference
    // intact.
    if (!_prop_stack_push(stack, pd, nullptr, nullptr, nullptr)) return _PROP_OBJECT_FREE_FAILED;
    pd->pd_count--;
    keysym_release_locked(pde->pde_key);
    *obj = pde->pde_objref;
    return _PROP_OBJECT_FREE_RECURSE;
}

// Drops the last entry after its value has been dealt with by the caller; only the key is released
// here. It takes the table mutex itself, so it must be entered without it.
void dict_emergency_free(prop_object_t obj) {
    auto* pd = static_cast<prop_dictionary_t>(obj);
    KASSERT(pd->pd_count != 0);
    pd->pd_count--;
    dict_lock();
    keysym_release_locked(pd->pd_array[pd->pd_count].pde_key);
    dict_unlock();
}

// The lower address is locked first whatever the argument order, so two threads comparing the same
// pair in opposite order cannot each wait for the other. The two must be different dictionaries.
void dict_lock_pair(prop_dictionary_t a, prop_dictionary_t b) ACQUIRE(a->pd_rwlock, b->pd_rwlock) {
    if (a < b) {
        rw_enter(&a->pd_rwlock, RW_READER);
        rw_enter(&b->pd_rwlock, RW_READER);
    } else {
        rw_enter(&b->pd_rwlock, RW_READER);
        rw_enter(&a->pd_rwlock, RW_READER);
    }
}

// Lets go the pair dict_equals took on its first call, unless it is one
// dictionary: the locks span calls, on a run-time condition.
void dict_equals_finish(prop_object_t v1, prop_object_t v2) NO_THREAD_SAFETY_ANALYSIS {
    auto* d1 = static_cast<prop_dictionary_t>(v1);
    auto* d2 = static_cast<prop_dictionary_t>(v2);
    if (d1 == d2) return;
    rw_exit(&d1->pd_rwlock);
    rw_exit(&d2->pd_rwlock);
}

// Takes the pair on the first call only; dict_equals_finish lets it go.
int dict_equals(prop_object_t v1, prop_object_t v2, void** stored1, void** stored2, prop_object_t* next1,
                prop_object_t* next2) NO_THREAD_SAFETY_ANALYSIS {
    auto* d1 = static_cast<prop_dictionary_t>(v1);
    auto* d2 = static_cast<prop_dictionary_t>(v2);
    if (d1 == d2) return _PROP_OBJECT_EQUALS_TRUE;
    auto idx = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(*stored1));
    // Index 0 marks the first call, since the cookie is already 1 or more whenever this routine
    // has asked to be called again.
    if (idx == 0) dict_lock_pair(d1, d2);
    int rv = _PROP_OBJECT_EQUALS_FALSE;
    if (d1->pd_count != d2->pd_count) goto out;
    if (idx == d1->pd_count) {
        rv = _PROP_OBJECT_EQUALS_TRUE;
        goto out;
    }
    // Both arrays are sorted and keys are interned, so equal dictionaries hold the same key
    // pointer at each index.
    if (d1->pd_array[idx].pde_key != d2->pd_array[idx].pde_key) goto out;
    *stored1 = *stored2 = reinterpret_cast<void*>(uintptr_t{idx + 1u});
    *next1 = d1->pd_array[idx].pde_objref;
    *next2 = d2->pd_array[idx].pde_objref;
    // Returns with both locks still held, so that counts and indexes stay valid while the values
    // are compared.
    return _PROP_OBJECT_EQUALS_RECURSE;
out:
    dict_equals_finish(d1, d2);
    return rv;
}

bool is_dict(const void* d) { return _prop_object_is(d, &_prop_object_type_dictionary); }
bool is_keysym(const void* k) { return _prop_object_is(k, &_prop_object_type_dict_keysym); }

}  // namespace

// The lock hooks put the last release of a symbol under the table mutex, which keysym_free
// asserts.
const struct _prop_object_type _prop_object_type_dict_keysym = {
    PROP_TYPE_DICT_KEYSYM, keysym_free, nullptr, keysym_externalize, keysym_equals, nullptr,
    dict_lock,             dict_unlock,
};

// The same mutex as for symbols, because dict_free releases key symbols as it goes.
const struct _prop_object_type _prop_object_type_dictionary = {
    PROP_TYPE_DICTIONARY, dict_free,  dict_emergency_free, _prop_object_externalize_tree, dict_equals,
    dict_equals_finish,   dict_lock,  dict_unlock,
};

namespace {

// Returns an empty, mutable dictionary, or null if the array cannot be allocated. Capacity 0
// allocates no array; the first set then grows it.
prop_dictionary_t dict_alloc(unsigned int capacity) {
    struct _prop_dict_entry* array = nullptr;
    if (capacity != 0) {
        // Allocated before the dictionary itself, so that failure leaves nothing to undo.
        array = static_cast<struct _prop_dict_entry*>(kern_malloc(capacity * sizeof(*array), M_ZEROFILL));
        if (array == nullptr) return nullptr;
    }
    auto* pd = static_cast<prop_dictionary_t>(pool_get(&_prop_dictionary_pool, PR_SLEEPOK));
    _prop_object_init(&pd->pd_obj, &_prop_object_type_dictionary);
    rw_init(&pd->pd_rwlock);
    pd->pd_array = array;
    pd->pd_capacity = capacity;
    pd->pd_count = 0;
    pd->pd_flags = 0;
    pd->pd_version = 0;
    return pd;
}

// Under the write lock.
bool dict_expand(prop_dictionary_t pd, unsigned int capacity) REQUIRES(pd->pd_rwlock) {
    auto* array = static_cast<struct _prop_dict_entry*>(kern_malloc(capacity * sizeof(struct _prop_dict_entry), M_ZEROFILL));
    if (array == nullptr) return false;
    if (pd->pd_count != 0) libkern::memcpy(array, pd->pd_array, pd->pd_count * sizeof(*array));
    kern_free(pd->pd_array);
    pd->pd_array = array;
    pd->pd_capacity = capacity;
    return true;
}

// Bisection: the entry with key, or NULL with *lastp the index of the
// last entry looked at (0 for an empty dictionary).  Under either lock.
// Every entry between the two bounds shares with the key at least the
// shorter of the prefixes the key shares with the bounds, so each
// comparison starts there: keys with a common prefix ("device-...") are
// not read from the start every time.  The bounds are kept as entry
// pointers, which leaves the loop registers enough to keep the entry it
// looks at.
inline __attribute__((always_inline)) struct _prop_dict_entry* dict_search(struct _prop_dict_entry* array,
                                                                          unsigned int count, const char* key,
                                                                          unsigned int* lastp) {
    struct _prop_dict_entry* lo = array;  // the first entry of the range
    struct _prop_dict_entry* ent = array;
    size_t lcp_lo = 0, lcp_hi = 0;  // with the entries just below and just above the range
    auto* k = reinterpret_cast<const unsigned char*>(key);
    for (unsigned int distance = count; distance != 0; distance >>= 1) {
        ent = lo + (distance >> 1);
        auto* e = reinterpret_cast<const unsigned char*>(ent->pde_key->pdk_key);
        // The smaller of the two prefixes is certain to match. With keys device-a, b, c, e, f, g,
        // h and a search for device-d, the probes are e, then b, then c; the first two leave both
        // prefixes at 7, so the third compares only the last letter.
        const size_t from = lcp_lo < lcp_hi ? lcp_lo : lcp_hi;
        // Two cursors and no index: the prefix length is their distance
        // from the start, taken once the texts differ.
        const unsigned char* p = k + from;
        const unsigned char* q = e + from;
        unsigned char c;
        while ((c = *p) == *q && c != '\0') {
            p++;
            q++;
        }
        const size_t i = static_cast<size_t>(p - k);
        // The loop stops on equal bytes only when both are the NUL, so the whole key matched.
        if (c == *q) {
            if (lastp != nullptr) *lastp = static_cast<unsigned int>(ent - array);
            return ent;
        }
        if (c > *q) {
            lo = ent + 1;
            // The middle entry is dropped along with the lower half. Of 4 entries the middle is
            // index 2, leaving one above it: (4 - 1) >> 1 is 1, whereas 4 >> 1 would run past the
            // end.
            distance--;
            lcp_lo = i;
        } else {
            // The lower half has exactly distance >> 1 entries, so lo and distance need no
            // correction here.
            lcp_hi = i;
        }
    }
    // On a miss the key belongs directly before or directly after this entry; prop_dictionary_set
    // compares once more to tell which.
    if (lastp != nullptr) *lastp = static_cast<unsigned int>(ent - array);
    return nullptr;
}

// The entry with key or NULL; *idxp as dict_search's.
struct _prop_dict_entry* dict_lookup(prop_dictionary_t pd, const char* key, unsigned int* idxp) {
    unsigned int last = 0;
    struct _prop_dict_entry* pde = dict_search(pd->pd_array, pd->pd_count, key, &last);
    if (idxp != nullptr) *idxp = last;
    return pde;
}

// Returns the key symbol, not the value, and adds no reference for the caller. Null means the end,
// or that a key was added or removed since the last reset; replacing a value does not stop the
// walk.
prop_object_t dict_iterator_next(void* v) {
    auto* pdi = static_cast<struct _prop_dictionary_iterator*>(v);
    auto* pd = static_cast<prop_dictionary_t>(pdi->pdi_base.pi_obj);
    prop_object_t k = nullptr;
    rw_enter(&pd->pd_rwlock, RW_READER);
    if (pd->pd_version == pdi->pdi_version && pdi->pdi_index < pd->pd_count)
        k = pd->pd_array[pdi->pdi_index++].pde_key;
    rw_exit(&pd->pd_rwlock);
    return k;
}

// Needs the dictionary's lock, so that the version recorded belongs to the array about to be
// walked.
void dict_iterator_reset_locked(struct _prop_dictionary_iterator* pdi) {
    pdi->pdi_index = 0;
    pdi->pdi_version = static_cast<prop_dictionary_t>(pdi->pdi_base.pi_obj)->pd_version;
}

void dict_iterator_reset(void* v) {
    auto* pdi = static_cast<struct _prop_dictionary_iterator*>(v);
    auto* pd = static_cast<prop_dictionary_t>(pdi->pdi_base.pi_obj);
    rw_enter(&pd->pd_rwlock, RW_READER);
    dict_iterator_reset_locked(pdi);
    rw_exit(&pd->pd_rwlock);
}

}  // namespace

// ---- For the writer.

void _prop_dictionary_rdlock(prop_dictionary_t d) ACQUIRE(d->pd_rwlock) { rw_enter(&d->pd_rwlock, RW_READER); }
void _prop_dictionary_unlock(prop_dictionary_t d) RELEASE_GENERIC(d->pd_rwlock) { rw_exit(&d->pd_rwlock); }
unsigned int _prop_dictionary_count_locked(prop_dictionary_t d) { return d->pd_count; }
uint32_t _prop_dictionary_version_locked(prop_dictionary_t d) { return d->pd_version; }
// Returns the value and points *key into its symbol, both without a reference, so they are to be
// used while the lock is held. Past the end it returns null and leaves *key alone.
prop_object_t _prop_dictionary_member_locked(prop_dictionary_t d, unsigned int i, const char** key) {
    if (i >= d->pd_count) return nullptr;
    *key = d->pd_array[i].pde_key->pdk_key;
    return d->pd_array[i].pde_objref;
}

// ---- Creation and shape.

prop_dictionary_t prop_dictionary_create(void) { return dict_alloc(0); }

prop_dictionary_t prop_dictionary_create_with_capacity(unsigned int capacity) { return dict_alloc(capacity); }

// A shallow copy: keys and values are shared and each gains a reference. The immutable flag is
// carried over, while the version starts again at 0.
prop_dictionary_t prop_dictionary_copy(prop_dictionary_t opd) {
    if (!is_dict(opd)) return nullptr;
    rw_enter(&opd->pd_rwlock, RW_READER);
    // Sized under the source's lock, so the count cannot change before the loop has filled the
    // array.
    prop_dictionary_t pd = dict_alloc(opd->pd_count);
    if (pd != nullptr) {
        for (unsigned int i = 0; i < opd->pd_count; i++) {
            prop_object_retain(opd->pd_array[i].pde_key);
            prop_object_retain(opd->pd_array[i].pde_objref);
            // Copied in order, so the new array is sorted without any comparison.
            pd->pd_array[i] = opd->pd_array[i];
        }
        pd->pd_count = opd->pd_count;
        pd->pd_flags = opd->pd_flags;
    }
    rw_exit(&opd->pd_rwlock);
    return pd;
}

prop_dictionary_t prop_dictionary_copy_mutable(prop_dictionary_t opd) {
    prop_dictionary_t pd = prop_dictionary_copy(opd);
    // No lock is needed, as no other thread has a pointer to the new copy yet.
    if (pd != nullptr) pd->pd_flags &= ~PD_F_IMMUTABLE;
    return pd;
}

void prop_dictionary_make_immutable(prop_dictionary_t pd) {
    if (!is_dict(pd)) return;
    // The write lock waits out a set or remove in progress; later ones see the flag once they hold
    // the lock.
    rw_enter(&pd->pd_rwlock, RW_WRITER);
    pd->pd_flags |= PD_F_IMMUTABLE;
    rw_exit(&pd->pd_rwlock);
}

unsigned int prop_dictionary_count(prop_dictionary_t pd) {
    if (!is_dict(pd)) return 0;
    rw_enter(&pd->pd_rwlock, RW_READER);
    unsigned int n = pd->pd_count;
    rw_exit(&pd->pd_rwlock);
    return n;
}

bool prop_dictionary_ensure_capacity(prop_dictionary_t pd, unsigned int capacity) {
    if (!is_dict(pd)) return false;
    rw_enter(&pd->pd_rwlock, RW_WRITER);
    // Only ever grows; a smaller request succeeds without touching the array.
    bool ok = capacity <= pd->pd_capacity || dict_expand(pd, capacity);
    rw_exit(&pd->pd_rwlock);
    return ok;
}

prop_object_iterator_t prop_dictionary_iterator(prop_dictionary_t pd) {
    if (!is_dict(pd)) return nullptr;
    auto* pdi = static_cast<struct _prop_dictionary_iterator*>(kern_malloc(sizeof(struct _prop_dictionary_iterator), 0));
    if (pdi == nullptr) return nullptr;
    pdi->pdi_base.pi_next_object = dict_iterator_next;
    pdi->pdi_base.pi_reset = dict_iterator_reset;
    // The iterator's own reference keeps the dictionary alive while the iterator exists.
    prop_object_retain(pd);
    pdi->pdi_base.pi_obj = pd;
    // Starts the iterator off as a reset would, since the allocation was not zeroed.
    rw_enter(&pd->pd_rwlock, RW_READER);
    dict_iterator_reset_locked(pdi);
    rw_exit(&pd->pd_rwlock);
    return &pdi->pdi_base;
}

prop_array_t prop_dictionary_all_keys(prop_dictionary_t pd) {
    if (!is_dict(pd)) return nullptr;
    rw_enter(&pd->pd_rwlock, RW_READER);
    prop_array_t a = prop_array_create_with_capacity(pd->pd_count);
    for (unsigned int i = 0; a != nullptr && i < pd->pd_count; i++) {
        // One failed add discards the partial array, so the caller gets all the keys or null.
        if (!prop_array_add(a, pd->pd_array[i].pde_key)) {
            prop_object_release(a);
            a = nullptr;
        }
    }
    rw_exit(&pd->pd_rwlock);
    return a;
}

// ---- Lookup and change.

prop_object_t prop_dictionary_get(prop_dictionary_t pd, const char* key) {
    if (!is_dict(pd)) return nullptr;
    rw_enter(&pd->pd_rwlock, RW_READER);
    const struct _prop_dict_entry* pde = dict_search(pd->pd_array, pd->pd_count, key, nullptr);
    prop_object_t po = pde != nullptr ? pde->pde_objref : nullptr;
    rw_exit(&pd->pd_rwlock);
    return po;
}

prop_object_t prop_dictionary_get_keysym(prop_dictionary_t pd, prop_dictionary_keysym_t pdk) {
    if (!is_dict(pd) || !is_keysym(pdk)) return nullptr;
    return prop_dictionary_get(pd, pdk->pdk_key);
}

// Adds or replaces. The dictionary takes its own reference on po and the caller keeps the one it
// had. False means a bad argument, an immutable dictionary, a new key that is too long, or no
// memory; the entries are then unchanged.
bool prop_dictionary_set(prop_dictionary_t pd, const char* key, prop_object_t po) {
    if (!is_dict(pd) || po == nullptr) return false;
    if (pd->pd_flags & PD_F_IMMUTABLE) return false;
    rw_enter(&pd->pd_rwlock, RW_WRITER);
    bool ok = false;
    unsigned int idx;
    struct _prop_dict_entry* pde = dict_lookup(pd, key, &idx);
    if (pd->pd_flags & PD_F_IMMUTABLE) {
        // made immutable since the check above
    } else if (pde != nullptr) {
        prop_object_t opo = pde->pde_objref;
        // Retained before the old value is released, because po may be the very object already
        // stored and this could be its last reference. The version is left alone, as no index
        // moves.
        prop_object_retain(po);
        pde->pde_objref = po;
        prop_object_release(opo);
        ok = true;
    } else {
        // The reference from interning passes to the new entry, or is given back below if the
        // array cannot grow.
        prop_dictionary_keysym_t pdk = keysym_intern(key);
        if (pdk == nullptr) {
            // too long
        } else if (pd->pd_count == pd->pd_capacity && !dict_expand(pd, pd->pd_capacity + 16)) {
            prop_object_release(pdk);
        } else {
            prop_object_retain(po);
            // The search ends beside the insertion point. With a, c, e stored, adding d ends at
            // index 2 (e) and stays there; adding b ends at index 0 (a) and moves up to 1. The
            // index is used rather than a pointer because the array may just have been replaced.
            if (pd->pd_count != 0 && libkern::strcmp(key, pd->pd_array[idx].pde_key->pdk_key) > 0) idx++;
            if (pd->pd_count == 0) idx = 0;
            // Opens a one-entry gap; when the key goes at the end, the length is 0 and nothing
            // moves.
            libkern::memmove(&pd->pd_array[idx + 1], &pd->pd_array[idx],
                             (pd->pd_count - idx) * sizeof(struct _prop_dict_entry));
            pd->pd_array[idx].pde_key = pdk;
            pd->pd_array[idx].pde_objref = po;
            pd->pd_count++;
            pd->pd_version++;
            ok = true;
        }
    }
    rw_exit(&pd->pd_rwlock);
    return ok;
}

bool prop_dictionary_set_keysym(prop_dictionary_t pd, prop_dictionary_keysym_t pdk, prop_object_t po) {
    if (!is_dict(pd) || !is_keysym(pdk)) return false;
    return prop_dictionary_set(pd, pdk->pdk_key, po);
}

// Uses up the caller's reference whether or not the set succeeds, so a freshly created value can
// be passed in without cleanup. A null po, as from a failed creation, just gives false.
bool prop_dictionary_set_and_rel(prop_dictionary_t pd, const char* key, prop_object_t po) {
    if (po == nullptr) return false;
    bool ok = prop_dictionary_set(pd, key, po);
    prop_object_release(po);
    return ok;
}

void prop_dictionary_remove(prop_dictionary_t pd, const char* key) {
    if (!is_dict(pd)) return;
    rw_enter(&pd->pd_rwlock, RW_WRITER);
    unsigned int idx;
    struct _prop_dict_entry* pde = dict_lookup(pd, key, &idx);
    // Removing a missing key, or removing from an immutable dictionary, does nothing and reports
    // nothing.
    if (pde != nullptr && !(pd->pd_flags & PD_F_IMMUTABLE)) {
        // Both pointers are saved first, as the move below overwrites the entry.
        prop_dictionary_keysym_t pdk = pde->pde_key;
        prop_object_t po = pde->pde_objref;
        // Closes the gap: with 5 entries and index 1, the 3 entries behind it move down. Removing
        // the last one moves none.
        libkern::memmove(&pd->pd_array[idx], &pd->pd_array[idx + 1],
                         (pd->pd_count - idx - 1) * sizeof(struct _prop_dict_entry));
        pd->pd_count--;
        pd->pd_version++;
        // Released only after the array, count and version agree again.
        prop_object_release(pdk);
        prop_object_release(po);
    }
    rw_exit(&pd->pd_rwlock);
}

void prop_dictionary_remove_keysym(prop_dictionary_t pd, prop_dictionary_keysym_t pdk) {
    if (!is_dict(pd) || !is_keysym(pdk)) return;
    prop_dictionary_remove(pd, pdk->pdk_key);
}

bool prop_dictionary_equals(prop_dictionary_t d1, prop_dictionary_t d2) {
    if (!is_dict(d1) || !is_dict(d2)) return false;
    return prop_object_equals(d1, d2);
}

const char* prop_dictionary_keysym_cstring_nocopy(prop_dictionary_keysym_t pdk) {
    return is_keysym(pdk) ? pdk->pdk_key : nullptr;
}

// Identity is enough because equal texts share one symbol.
bool prop_dictionary_keysym_equals(prop_dictionary_keysym_t k1, prop_dictionary_keysym_t k2) {
    return is_keysym(k1) && is_keysym(k2) && k1 == k2;
}

// ---- Typed convenience operations.

bool prop_dictionary_get_bool(prop_dictionary_t d, const char* key, bool* out) {
    prop_object_t o = prop_dictionary_get(d, key);
    // An entry of another type counts as a failure, and *out keeps its old value.
    if (prop_object_type(o) != PROP_TYPE_BOOL) return false;
    *out = prop_bool_true(static_cast<prop_bool_t>(o));
    return true;
}

bool prop_dictionary_set_bool(prop_dictionary_t d, const char* key, bool v) {
    return prop_dictionary_set_and_rel(d, key, prop_bool_create(v));
}

// Fetches through the widest type of the same signedness and passes the target width along; the
// narrowing cast is reached only if the number getter accepted the value. On failure *out is not
// written.
#define PROP_DICT_INT(name, type, bits, vtype, get)                                   \
    bool prop_dictionary_get_##name(prop_dictionary_t d, const char* key, type* out) { \
        vtype v;                                                                        \
        if (!get(prop_dictionary_get(d, key), bits, &v)) return false;                  \
        *out = static_cast<type>(v);                                                    \
        return true;                                                                    \
    }
PROP_DICT_INT(int8, int8_t, 8, int64_t, _prop_number_get_signed)
PROP_DICT_INT(int16, int16_t, 16, int64_t, _prop_number_get_signed)
PROP_DICT_INT(int32, int32_t, 32, int64_t, _prop_number_get_signed)
PROP_DICT_INT(int64, int64_t, 64, int64_t, _prop_number_get_signed)
PROP_DICT_INT(uint8, uint8_t, 8, uint64_t, _prop_number_get_unsigned)
PROP_DICT_INT(uint16, uint16_t, 16, uint64_t, _prop_number_get_unsigned)
PROP_DICT_INT(uint32, uint32_t, 32, uint64_t, _prop_number_get_unsigned)
PROP_DICT_INT(uint64, uint64_t, 64, uint64_t, _prop_number_get_unsigned)
#undef PROP_DICT_INT

#define PROP_DICT_SET(name, type, make)                                          \
    bool prop_dictionary_set_##name(prop_dictionary_t d, const char* key, type v) { \
        return prop_dictionary_set_and_rel(d, key, make(v));                      \
    }
PROP_DICT_SET(int8, int8_t, prop_number_create_integer)
PROP_DICT_SET(int16, int16_t, prop_number_create_integer)
PROP_DICT_SET(int32, int32_t, prop_number_create_integer)
PROP_DICT_SET(int64, int64_t, prop_number_create_integer)
PROP_DICT_SET(uint8, uint8_t, prop_number_create_unsigned_integer)
PROP_DICT_SET(uint16, uint16_t, prop_number_create_unsigned_integer)
PROP_DICT_SET(uint32, uint32_t, prop_number_create_unsigned_integer)
PROP_DICT_SET(uint64, uint64_t, prop_number_create_unsigned_integer)
#undef PROP_DICT_SET

bool prop_dictionary_get_cstring(prop_dictionary_t d, const char* key, char** out) {
    prop_object_t o = prop_dictionary_get(d, key);
    if (prop_object_type(o) != PROP_TYPE_STRING) return false;
    char* s = _prop_string_dup(o);
    if (s == nullptr) return false;
    *out = s;
    return true;
}

bool prop_dictionary_set_cstring(prop_dictionary_t d, const char* key, const char* text) {
    prop_string_t s = prop_string_create_cstring(text);
    // The new string's reference is consumed by the set, so nothing is left to release on either
    // outcome.
    return s != nullptr && prop_dictionary_set_and_rel(d, key, s);
}

bool prop_dictionary_get_cstring_nocopy(prop_dictionary_t d, const char* key, const char** out) {
    prop_object_t o = prop_dictionary_get(d, key);
    if (prop_object_type(o) != PROP_TYPE_STRING) return false;
    *out = prop_string_cstring_nocopy(static_cast<prop_string_t>(o));
    return true;
}

bool prop_dictionary_set_cstring_nocopy(prop_dictionary_t d, const char* key, const char* text) {
    prop_string_t s = prop_string_create_cstring_nocopy(text);
    return s != nullptr && prop_dictionary_set_and_rel(d, key, s);
}

bool prop_dictionary_get_dict(prop_dictionary_t d, const char* key, prop_dictionary_t* out) {
    prop_object_t o = prop_dictionary_get(d, key);
    if (prop_object_type(o) != PROP_TYPE_DICTIONARY) return false;
    *out = static_cast<prop_dictionary_t>(o);
    return true;
}

// ---- Ingest.

struct _prop_ingest_context {
    prop_ingest_error_t pic_error;
    // The type found in the dictionary, not the type the rule asked for, so a handler or an error
    // report can tell what was there.
    prop_type_t pic_type;
    // Borrowed from the rule table and left at the last rule tried, which after a failure names
    // the culprit.
    const char* pic_key;
    void* pic_private;
};

prop_ingest_context_t prop_ingest_context_alloc(void* priv) {
    auto* ctx = static_cast<prop_ingest_context_t>(kern_malloc(sizeof(struct _prop_ingest_context), 0));
    if (ctx == nullptr) return nullptr;
    ctx->pic_error = PROP_INGEST_ERROR_NO_ERROR;
    ctx->pic_type = PROP_TYPE_UNKNOWN;
    ctx->pic_key = nullptr;
    ctx->pic_private = priv;
    return ctx;
}

void prop_ingest_context_free(prop_ingest_context_t ctx) { kern_free(ctx); }
prop_ingest_error_t prop_ingest_context_error(prop_ingest_context_t ctx) { return ctx->pic_error; }
prop_type_t prop_ingest_context_type(prop_ingest_context_t ctx) { return ctx->pic_type; }
const char* prop_ingest_context_key(prop_ingest_context_t ctx) { return ctx->pic_key; }
void* prop_ingest_context_private(prop_ingest_context_t ctx) { return ctx->pic_private; }

// Applies the rules in table order and stops at the first failure; what earlier handlers did is
// not undone. Keys in the dictionary that no rule mentions are ignored.
bool prop_dictionary_ingest(prop_dictionary_t d, const prop_ingest_table_entry rules[],
                            prop_ingest_context_t ctx) {
    ctx->pic_error = PROP_INGEST_ERROR_NO_ERROR;
    // The table ends at an entry with a null key.
    for (const prop_ingest_table_entry* r = rules; r->pir_key != nullptr; r++) {
        ctx->pic_key = r->pir_key;
        prop_object_t o = prop_dictionary_get(d, r->pir_key);
        ctx->pic_type = prop_object_type(o);
        if (o == nullptr) {
            if (!(r->pir_flags & PROP_INGEST_FLAG_OPTIONAL)) {
                ctx->pic_error = PROP_INGEST_ERROR_NO_KEY;
                return false;
            }
        } else if (r->pir_type != PROP_TYPE_UNKNOWN && r->pir_type != ctx->pic_type) {
            ctx->pic_error = PROP_INGEST_ERROR_WRONG_TYPE;
            return false;
        }
        // Also called with a null object when an optional key is absent, so handlers of optional
        // rules must expect that.
        if (!r->pir_func(ctx, o)) {
            ctx->pic_error = PROP_INGEST_ERROR_HANDLER_FAILED;
            return false;
        }
    }
    return true;
}

// ---- The XML reader's dictionary: a frame {dictionary, continuation,
// 129-byte key buffer}.

namespace {

// Shares its result convention with dict_internalize_continue: true means this dictionary is
// finished, with *obj null on failure; false means a value must be read first, after which the
// pushed continuation takes over. The key buffer is freed on each finishing path and passed along
// otherwise.
bool dict_internalize_body(prop_stack_t stack, prop_object_t* obj, struct _prop_object_internalize_context* ctx,
                           char* keybuf);

bool dict_internalize_continue(prop_stack_t stack, prop_object_t* obj, struct _prop_object_internalize_context* ctx,
                               void* data, prop_object_t child) {
    auto* keybuf = static_cast<char*>(data);
    // A null child means the value could not be read, which fails the whole dictionary.
    if (child == nullptr) goto bad;
    {
        bool ok = prop_dictionary_set(static_cast<prop_dictionary_t>(*obj), keybuf, child);
        // The set took its own reference, so the reader's is dropped even when the set failed. A
        // key that occurs twice keeps the later value.
        prop_object_release(child);
        if (!ok) goto bad;
    }
    return dict_internalize_body(stack, obj, ctx, keybuf);
bad:
    kern_free(keybuf);
    prop_object_release(*obj);
    *obj = nullptr;
    return true;
}

// The next entry: the dictionary's end, or a key and the start of its value.
bool dict_internalize_body(prop_stack_t stack, prop_object_t* obj, struct _prop_object_internalize_context* ctx,
                           char* keybuf) {
    size_t keylen;
    if (!_prop_object_internalize_find_tag(ctx, nullptr, _PROP_TAG_TYPE_EITHER)) goto bad;
    // With either kind of tag accepted, an end tag is valid only if it closes the dict itself.
    if (ctx->poic_tag_type == _PROP_TAG_TYPE_END) {
        if (!_prop_object_internalize_match(ctx->poic_tagname, ctx->poic_tagname_len, "dict", 4)) goto bad;
        kern_free(keybuf);
        return true;
    }
    if (!_prop_object_internalize_match(ctx->poic_tagname, ctx->poic_tagname_len, "key", 3) ||
        ctx->poic_is_empty_element || ctx->poic_tagattr != nullptr)
        goto bad;
    // At most PROP_DICT_KEY_MAX bytes are decoded, leaving the buffer's last byte for the NUL
    // written next.
    if (!_prop_object_internalize_decode_string(ctx, keybuf, PROP_DICT_KEY_MAX, &keylen, &ctx->poic_cp)) goto bad;
    keybuf[keylen] = '\0';
    if (!_prop_object_internalize_find_tag(ctx, "key", _PROP_TAG_TYPE_END)) goto bad;
    if (!_prop_object_internalize_find_tag(ctx, nullptr, _PROP_TAG_TYPE_START)) goto bad;
    // The start tag of the value has just been read; the frame keeps the dictionary and the key
    // until the value is complete.
    if (!_prop_stack_push(stack, *obj, reinterpret_cast<void*>(dict_internalize_continue), keybuf, nullptr))
        goto bad;
    return false;
bad:
    kern_free(keybuf);
    prop_object_release(*obj);
    *obj = nullptr;
    return true;
}

}  // namespace

bool _prop_dictionary_internalize(prop_stack_t stack, prop_object_t* obj,
                                  struct _prop_object_internalize_context* ctx) {
    if (ctx->poic_tagattr != nullptr) return true;
    prop_dictionary_t d = prop_dictionary_create();
    *obj = d;
    if (ctx->poic_is_empty_element) return true;
    // One buffer serves all the keys of this dictionary in turn, as interning copies the text. A
    // nested dictionary allocates its own.
    auto* keybuf = static_cast<char*>(kern_malloc(PROP_DICT_KEY_MAX + 1, 0));
    if (keybuf == nullptr) {
        prop_object_release(d);
        *obj = nullptr;
        return true;
    }
    // From here on the buffer belongs to the body and its continuation, which free it.
    return dict_internalize_body(stack, obj, ctx, keybuf);
}

char* prop_dictionary_externalize(prop_dictionary_t d) {
    if (!is_dict(d)) return nullptr;
    return _prop_object_externalize(&d->pd_obj);
}

prop_dictionary_t prop_dictionary_internalize(const char* xml) {
    return static_cast<prop_dictionary_t>(_prop_generic_internalize(xml, "dict"));
}

bool _prop_dictionary_lock_held(prop_dictionary_t d) { return rw_lock_held(&d->pd_rwlock) != 0; }
