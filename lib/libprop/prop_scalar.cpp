// The scalar types: strings, shared numbers, opaque data and the two
// booleans, with their XML forms.
#include <machine/atomic.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "lib/libkern/rb.h"
#include "lib/libprop/prop_object_impl.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/spl.h"
#include "sys/systm.h"

// ================================================================ strings

struct _prop_string {
    struct _prop_object ps_obj;
    char* ps_text;  // NULL: the empty string
    // Length without the terminator. string_equals compares it before the text and
    // string_externalize picks the empty tag by it, so whatever replaces ps_text must set this as
    // well.
    size_t ps_size;
    int ps_flags;
};

// The flag travels with prop_string_copy, so several objects may point at the same text, and the
// caller must keep it alive until the last of them is gone.
#define PS_F_NOCOPY 0x01  // the text is the caller's: immutable, never freed

// The pool is only declared and listed here; it must have been initialised before string_alloc
// takes its first object from it.
_PROP_POOL_INIT(_prop_string_pool, sizeof(struct _prop_string), "propstng");

namespace {

// Spares the other functions the NULL case. The pointer is borrowed: it is good until the string
// is freed or prop_string_append_cstring replaces the text.
const char* string_text(const struct _prop_string* ps) { return ps->ps_text != nullptr ? ps->ps_text : ""; }

// A string has no members, so the work stack goes unused and the release is finished in one call.
int string_free(prop_stack_t, prop_object_t* obj) {
    auto* ps = static_cast<prop_string_t>(*obj);
    if (!(ps->ps_flags & PS_F_NOCOPY)) kern_free(ps->ps_text);
    _prop_object_fini(&ps->ps_obj);
    pool_put(&_prop_string_pool, ps);
    return _PROP_OBJECT_FREE_DONE;
}

bool string_externalize(struct _prop_object_externalize_context* ctx, void* v) {
    auto* ps = static_cast<prop_string_t>(v);
    // Zero length is written as an empty element, which _prop_string_internalize turns back into a
    // string without text.
    if (ps->ps_size == 0) return _prop_object_externalize_empty_tag(ctx, "string");
    // The chain stops at the first append that fails, and what was written before it stays in the
    // buffer; on false the text is incomplete.
    return _prop_object_externalize_start_tag(ctx, "string") &&
           _prop_object_externalize_append_encoded_cstring(ctx, string_text(ps)) &&
           _prop_object_externalize_end_tag(ctx, "string");
}

int string_equals(prop_object_t v1, prop_object_t v2, void**, void**, prop_object_t*, prop_object_t*) {
    auto* s1 = static_cast<prop_string_t>(v1);
    auto* s2 = static_cast<prop_string_t>(v2);
    if (s1 == s2) return _PROP_OBJECT_EQUALS_TRUE;
    // Different lengths settle the question without reading either text.
    if (s1->ps_size != s2->ps_size) return _PROP_OBJECT_EQUALS_FALSE;
    return libkern::strcmp(string_text(s1), string_text(s2)) == 0 ? _PROP_OBJECT_EQUALS_TRUE
                                                                  : _PROP_OBJECT_EQUALS_FALSE;
}

bool is_string(const void* s) { return _prop_object_is(s, &_prop_object_type_string); }

// Takes over the text. Without PS_F_NOCOPY it must be NULL or come from kern_malloc, because
// string_free and the append hand it to kern_free. The pool_get may sleep, so callers must be in a
// context that allows it.
prop_string_t string_alloc(char* text, size_t size, int flags) {
    auto* ps = static_cast<prop_string_t>(pool_get(&_prop_string_pool, PR_SLEEPOK));
    _prop_object_init(&ps->ps_obj, &_prop_object_type_string);
    ps->ps_text = text;
    ps->ps_size = size;
    ps->ps_flags = flags;
    return ps;
}

// The source needs no terminator at len, as one is added here. A len of 0 still gives a one-byte
// buffer holding "", so NULL means that the allocation failed.
char* dup_text(const char* s, size_t len) {
    auto* c = static_cast<char*>(kern_malloc(len + 1, 0));
    if (c == nullptr) return nullptr;
    libkern::memcpy(c, s, len);
    c[len] = '\0';
    return c;
}

}  // namespace

// The initialisers follow the field order of _prop_object_type. The empty slots are the emergency
// free, the equality finish and the two lock hooks.
const struct _prop_object_type _prop_object_type_string = {
    PROP_TYPE_STRING, string_free, nullptr, string_externalize, string_equals, nullptr, nullptr, nullptr,
};

// Casts without a type check, so the caller must already know that the object is a string. The
// result is the caller's to free.
char* _prop_string_dup(prop_object_t o) {
    auto* ps = static_cast<prop_string_t>(o);
    return dup_text(string_text(ps), ps->ps_size);
}

prop_string_t prop_string_create(void) { return string_alloc(nullptr, 0, 0); }

// The text must not be NULL. An empty text gets a one-byte buffer here, whereas prop_string_create
// stores NULL; string_text makes the two read alike.
prop_string_t prop_string_create_cstring(const char* text) {
    size_t len = libkern::strlen(text);
    char* c = dup_text(text, len);
    if (c == nullptr) return nullptr;
    return string_alloc(c, len, 0);
}

// The cast drops const to fit the field; PS_F_NOCOPY then keeps string_free and
// prop_string_append_cstring from freeing or replacing the text.
prop_string_t prop_string_create_cstring_nocopy(const char* text) {
    return string_alloc(const_cast<char*>(text), libkern::strlen(text), PS_F_NOCOPY);
}

prop_string_t prop_string_copy(prop_string_t ops) {
    if (!is_string(ops)) return nullptr;
    // The copy is a new object around the same caller-owned text. A string that owns its text
    // needs a duplicate instead, since each object frees its own.
    if (ops->ps_flags & PS_F_NOCOPY) return string_alloc(ops->ps_text, ops->ps_size, ops->ps_flags);
    return prop_string_copy_mutable(ops);
}

// The result never carries PS_F_NOCOPY, so this is also the way to get an appendable string from
// an immutable one.
prop_string_t prop_string_copy_mutable(prop_string_t ops) {
    if (!is_string(ops)) return nullptr;
    char* c = nullptr;
    if (ops->ps_size != 0) {
        c = dup_text(string_text(ops), ops->ps_size);
        if (c == nullptr) return nullptr;
    }
    return string_alloc(c, ops->ps_size, 0);
}

size_t prop_string_size(prop_string_t ps) { return is_string(ps) ? ps->ps_size : 0; }

bool prop_string_mutable(prop_string_t ps) { return is_string(ps) && !(ps->ps_flags & PS_F_NOCOPY); }

char* prop_string_cstring(prop_string_t ps) { return is_string(ps) ? _prop_string_dup(ps) : nullptr; }

const char* prop_string_cstring_nocopy(prop_string_t ps) { return is_string(ps) ? string_text(ps) : nullptr; }

bool prop_string_append_cstring(prop_string_t ps, const char* text) {
    if (!is_string(ps) || text == nullptr || (ps->ps_flags & PS_F_NOCOPY)) return false;
    size_t len = ps->ps_size + libkern::strlen(text);
    auto* c = static_cast<char*>(kern_malloc(len + 1, 0));
    if (c == nullptr) return false;
    // The joined text is built before the old one is freed because text may be this string's own
    // buffer, as when prop_string_append is given the same string twice. With "ab" that yields
    // "abab" and a size of 4. A failed allocation above leaves the string unchanged.
    kern::snprintf(c, len + 1, "%s%s", string_text(ps), text);
    kern_free(ps->ps_text);
    ps->ps_text = c;
    ps->ps_size = len;
    return true;
}

bool prop_string_append(prop_string_t ps, prop_string_t t) {
    // Checks t alone; the type and mutability of ps are checked by prop_string_append_cstring.
    if (!is_string(t)) return false;
    return prop_string_append_cstring(ps, string_text(t));
}

// Both arguments must be strings, so two NULLs do not count as equal.
bool prop_string_equals(prop_string_t s, prop_string_t t) {
    return is_string(s) && is_string(t) && prop_object_equals(s, t);
}

bool prop_string_equals_cstring(prop_string_t s, const char* text) {
    return is_string(s) && libkern::strcmp(string_text(s), text) == 0;
}

// Every path returns true, since a string is never left on the stack for later. The failure paths
// do not write *obj, so it must be NULL on entry for the caller to see the failure.
bool _prop_string_internalize(prop_stack_t, prop_object_t* obj, struct _prop_object_internalize_context* ctx) {
    if (ctx->poic_tagattr != nullptr) return true;
    if (ctx->poic_is_empty_element) {
        *obj = prop_string_create();
        return true;
    }
    size_t len;
    // The first pass only measures. It passes no place for the end position, so the second pass
    // decodes the same text from the same start.
    if (!_prop_object_internalize_decode_string(ctx, nullptr, 0, &len, nullptr)) return true;
    auto* c = static_cast<char*>(kern_malloc(len + 1, 0));
    if (c == nullptr) return true;
    // The decoder gets room for exactly len bytes, without the terminator, which is added below.
    // Storing the end position in poic_cp puts the reader at the "<", where the closing tag is
    // then looked for.
    if (!_prop_object_internalize_decode_string(ctx, c, len, &len, &ctx->poic_cp) ||
        !_prop_object_internalize_find_tag(ctx, "string", _PROP_TAG_TYPE_END)) {
        kern_free(c);
        return true;
    }
    c[len] = '\0';
    // An element with a start and an end tag but no text ends up in the same form as an empty
    // element: NULL text and size 0.
    if (len == 0) {
        kern_free(c);
        c = nullptr;
    }
    *obj = string_alloc(c, len, 0);
    return true;
}

// ================================================================ numbers

struct _prop_number_value {
    // Both members view the same 64 bits, and the comparisons and getters below read whichever
    // suits them, whatever pnv_is_unsigned says.
    union {
        int64_t pnv_signed;
        uint64_t pnv_unsigned;
    };
    bool pnv_is_unsigned;
};

struct _prop_number {
    struct _prop_object pn_obj;
    // The tree links numbers through this embedded node; number_tree_ops records its offset.
    struct rb_node pn_link;
    struct _prop_number_value pn_value;
};

_PROP_POOL_INIT(_prop_number_pool, sizeof(struct _prop_number), "propnmbr");

namespace {

// Every live number once; the mutex also covers each last release, so a
// lookup never revives a number whose count reached zero.
kmutex_t number_mutex;
struct rb_tree number_tree;
// Guards the set-up of the mutex and the tree, which is run on demand by the first number_create
// or number_lock.
ONCE_DECL(number_init_once)

// Signed before unsigned; each by its own value.
int number_compare_values(const struct _prop_number_value* a, const struct _prop_number_value* b) {
    // The kind decides before the value, so a signed 7 sorts ahead of an unsigned 3. A signed 5
    // and an unsigned 5 are therefore two separate nodes, although number_equals calls them equal.
    if (a->pnv_is_unsigned != b->pnv_is_unsigned) return a->pnv_is_unsigned ? 1 : -1;
    if (a->pnv_is_unsigned) return a->pnv_unsigned < b->pnv_unsigned ? -1 : a->pnv_unsigned > b->pnv_unsigned;
    return a->pnv_signed < b->pnv_signed ? -1 : a->pnv_signed > b->pnv_signed;
}

int number_compare_nodes(void*, const void* a, const void* b) {
    return number_compare_values(&static_cast<const struct _prop_number*>(a)->pn_value,
                                 &static_cast<const struct _prop_number*>(b)->pn_value);
}

// Lets number_create search with a bare value instead of a whole object. It must order exactly as
// number_compare_nodes does, or lookups would miss nodes that insertion had placed.
int number_compare_key(void*, const void* n, const void* key) {
    return number_compare_values(&static_cast<const struct _prop_number*>(n)->pn_value,
                                 static_cast<const struct _prop_number_value*>(key));
}

const rb_tree_ops_t number_tree_ops = {number_compare_nodes, number_compare_key,
                                       offsetof(struct _prop_number, pn_link), nullptr};

int _prop_number_init(void) {
    mutex_init(&number_mutex, MUTEX_DEFAULT, SPL_NONE);
    rb_tree_init(&number_tree, &number_tree_ops);
    return 0;
}

void number_lock(void) ACQUIRE(number_mutex) {
    (void)RUN_ONCE(&number_init_once, _prop_number_init);
    mutex_enter(&number_mutex);
}

void number_unlock(void) RELEASE(number_mutex) { mutex_exit(&number_mutex); }

// Must run with number_mutex held, which the type's lock hook provides. The node leaves the tree
// before its memory goes back to the pool, so no lookup can reach a freed number.
int number_free(prop_stack_t, prop_object_t* obj) {
    auto* pn = static_cast<prop_number_t>(*obj);
    KASSERT(mutex_owned(&number_mutex));
    rb_tree_remove_node(&number_tree, pn);
    _prop_object_fini(&pn->pn_obj);
    pool_put(&_prop_number_pool, pn);
    return _PROP_OBJECT_FREE_DONE;
}

bool number_externalize(struct _prop_object_externalize_context* ctx, void* v) {
    auto* pn = static_cast<prop_number_t>(v);
    // The longest results fit: "0x" with 16 digits takes 19 bytes with the terminator, and the
    // smallest signed value takes 21.
    char buf[32];
    // The notation carries the kind: _prop_number_internalize makes text starting with "0x"
    // unsigned and other text signed, so 255 is written as 0xff when unsigned and as 255 when
    // signed.
    if (pn->pn_value.pnv_is_unsigned)
        kern::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(pn->pn_value.pnv_unsigned));
    else
        kern::snprintf(buf, sizeof buf, "%lli", static_cast<long long>(pn->pn_value.pnv_signed));
    return _prop_object_externalize_start_tag(ctx, "integer") && _prop_object_externalize_append_cstring(ctx, buf) &&
           _prop_object_externalize_end_tag(ctx, "integer");
}

// A signed and an unsigned number are equal when both are non-negative as
// signed values and their bits agree; two of the same kind are distinct
// objects only when their values differ.
bool number_values_equal(const struct _prop_number_value* a, const struct _prop_number_value* b) {
    if (a->pnv_is_unsigned == b->pnv_is_unsigned) return a->pnv_unsigned == b->pnv_unsigned;
    // Bits with the top one set mean a negative number on one side and a huge one on the other, so
    // signed -1 must not match unsigned UINT64_MAX.
    if (a->pnv_signed < 0 || b->pnv_signed < 0) return false;
    return a->pnv_unsigned == b->pnv_unsigned;
}

int number_equals(prop_object_t v1, prop_object_t v2, void**, void**, prop_object_t*, prop_object_t*) {
    auto* n1 = static_cast<prop_number_t>(v1);
    auto* n2 = static_cast<prop_number_t>(v2);
    if (n1 == n2) return _PROP_OBJECT_EQUALS_TRUE;
    // The tree holds each value of a kind once, so two different objects of the same kind must
    // differ in value. Only a mixed pair needs its values compared.
    if (n1->pn_value.pnv_is_unsigned == n2->pn_value.pnv_is_unsigned) return _PROP_OBJECT_EQUALS_FALSE;
    return number_values_equal(&n1->pn_value, &n2->pn_value) ? _PROP_OBJECT_EQUALS_TRUE : _PROP_OBJECT_EQUALS_FALSE;
}

bool is_number(const void* n) { return _prop_object_is(n, &_prop_object_type_number); }

// Returns the one shared object for the value, with a reference for the caller. Numbers are never
// changed after this, because other holders may have the same object.
prop_number_t number_create(const struct _prop_number_value* pnv) {
    (void)RUN_ONCE(&number_init_once, _prop_number_init);
    mutex_enter(&number_mutex);
    auto* pn = static_cast<prop_number_t>(rb_tree_find_node(&number_tree, pnv));
    if (pn != nullptr) {
        // The reference is taken before the mutex is dropped; otherwise another thread's last
        // release could free the number in between.
        prop_object_retain(pn);
        mutex_exit(&number_mutex);
        return pn;
    }
    // The allocation may sleep, so it is made without the mutex. Another thread can add the same
    // value meanwhile, which is why the insertion below has to check again.
    mutex_exit(&number_mutex);
    auto* n = static_cast<prop_number_t>(pool_get(&_prop_number_pool, PR_SLEEPOK));
    _prop_object_init(&n->pn_obj, &_prop_object_type_number);
    n->pn_value = *pnv;
    mutex_enter(&number_mutex);
    // Returns the node already in the tree when an equal one exists, and n itself when it was
    // inserted.
    pn = static_cast<prop_number_t>(rb_tree_insert_node(&number_tree, n));
    if (pn != n) {
        // The race was lost: the caller gets the number already in the tree, and the new one goes
        // back to the pool without ever having been visible to others.
        prop_object_retain(pn);
        mutex_exit(&number_mutex);
        pool_put(&_prop_number_pool, n);
        return pn;
    }
    mutex_exit(&number_mutex);
    return n;
}

}  // namespace

// The one scalar type here with lock hooks, because its last release must be atomic with respect
// to lookups in number_tree.
const struct _prop_object_type _prop_object_type_number = {
    PROP_TYPE_NUMBER, number_free, nullptr, number_externalize, number_equals, nullptr, number_lock, number_unlock,
};

prop_number_t prop_number_create_integer(int64_t v) {
    struct _prop_number_value pnv{};
    pnv.pnv_signed = v;
    pnv.pnv_is_unsigned = false;
    return number_create(&pnv);
}

prop_number_t prop_number_create_unsigned_integer(uint64_t v) {
    struct _prop_number_value pnv{};
    pnv.pnv_unsigned = v;
    pnv.pnv_is_unsigned = true;
    return number_create(&pnv);
}

// Shared and unchanging, a number is copied by taking another reference; the result is the same
// pointer.
prop_number_t prop_number_copy(prop_number_t pn) {
    if (!is_number(pn)) return nullptr;
    prop_object_retain(pn);
    return pn;
}

bool prop_number_unsigned(prop_number_t pn) { return is_number(pn) && pn->pn_value.pnv_is_unsigned; }

// Gives the narrowest width, 8 to 64 bits, that holds the value in its own kind: unsigned 200
// needs 8 bits, signed 200 needs 16 because 127 is the signed 8-bit limit. It returns 0 for
// anything but a number.
int prop_number_size(prop_number_t pn) {
    if (!is_number(pn)) return 0;
    if (pn->pn_value.pnv_is_unsigned) {
        uint64_t v = pn->pn_value.pnv_unsigned;
        if (v > 0xffffffffULL) return 64;
        if (v > 0xffff) return 32;
        if (v > 0xff) return 16;
        return 8;
    }
    int64_t v = pn->pn_value.pnv_signed;
    if (v < INT32_MIN || v > INT32_MAX) return 64;
    if (v < INT16_MIN || v > INT16_MAX) return 32;
    if (v < INT8_MIN || v > INT8_MAX) return 16;
    return 8;
}

// An unsigned value above INT64_MAX comes out negative, as its bits are returned unchanged. The 0
// for a non-number looks the same as a stored zero.
int64_t prop_number_integer_value(prop_number_t pn) { return is_number(pn) ? pn->pn_value.pnv_signed : 0; }

uint64_t prop_number_unsigned_integer_value(prop_number_t pn) {
    return is_number(pn) ? pn->pn_value.pnv_unsigned : 0;
}

bool prop_number_equals(prop_number_t n, prop_number_t m) {
    return is_number(n) && is_number(m) && prop_object_equals(n, m);
}

bool prop_number_equals_integer(prop_number_t pn, int64_t v) {
    if (!is_number(pn)) return false;
    // For an unsigned number the bits are comparable only if neither side is negative as a signed
    // value; without this test UINT64_MAX would equal -1.
    if (pn->pn_value.pnv_is_unsigned && (pn->pn_value.pnv_signed < 0 || v < 0)) return false;
    return pn->pn_value.pnv_signed == v;
}

bool prop_number_equals_unsigned_integer(prop_number_t pn, uint64_t v) {
    if (!is_number(pn)) return false;
    // The mirror case: a stored signed -1 must not match UINT64_MAX.
    if (!pn->pn_value.pnv_is_unsigned && (pn->pn_value.pnv_signed < 0 || static_cast<int64_t>(v) < 0)) return false;
    return pn->pn_value.pnv_unsigned == v;
}

bool _prop_number_get_signed(prop_object_t o, unsigned int bits, int64_t* out) {
    if (!is_number(o)) return false;
    auto* pn = static_cast<prop_number_t>(o);
    if (pn->pn_value.pnv_is_unsigned) {
        // The largest signed value of the width, so that an unsigned number cannot turn negative
        // when handed out as signed. For 8 bits it is (1 << 7) - 1 = 127: unsigned 127 passes and
        // 128 is refused. bits must lie between 1 and 64.
        uint64_t max = bits == 64 ? static_cast<uint64_t>(INT64_MAX) : (uint64_t{1} << (bits - 1)) - 1;
        if (pn->pn_value.pnv_unsigned > max) return false;
    }
    // This is the range test for signed numbers, in both directions: -129 measures 16 bits and is
    // refused for an 8-bit read. On refusal *out is left as it was.
    if (static_cast<unsigned int>(prop_number_size(pn)) > bits) return false;
    *out = pn->pn_value.pnv_signed;
    return true;
}

bool _prop_number_get_unsigned(prop_object_t o, unsigned int bits, uint64_t* out) {
    if (!is_number(o)) return false;
    auto* pn = static_cast<prop_number_t>(o);
    // A negative number has no unsigned reading; past this point the stored bits mean the same in
    // either kind.
    if (!pn->pn_value.pnv_is_unsigned && pn->pn_value.pnv_signed < 0) return false;
    if (static_cast<unsigned int>(prop_number_size(pn)) > bits) return false;
    *out = pn->pn_value.pnv_unsigned;
    return true;
}

namespace {

// Letters beyond "f" get values too, and other characters get 99. Both are at least 16, so the
// digit loop stops at them for any base used here, the terminator included.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// The C library's conversion with base 0: leading white space, a sign,
// 0x/0X for hexadecimal, a leading 0 for octal; an overflow saturates.
// *neg reports the sign; the magnitude comes back with *overflow set when
// it did not fit 64 bits.
const char* parse_magnitude(const char* cp, uint64_t* mag, bool* neg, bool* overflow) {
    while (*cp == ' ' || (*cp >= '\t' && *cp <= '\r')) cp++;
    *neg = false;
    *overflow = false;
    *mag = 0;
    // Taken after the white space but before the sign, so a lone sign without digits is not
    // treated as part of a number.
    const char* start = cp;
    if (*cp == '-' || *cp == '+') *neg = *cp++ == '-';
    unsigned int base = 10;
    // The prefix counts only when a hexadecimal digit follows. In "0xz" the number is just the
    // octal "0", and parsing stops at the "x".
    if (cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X') && digit_value(cp[2]) < 16) {
        base = 16;
        cp += 2;
    } else if (cp[0] == '0') {
        base = 8;
    }
    const char* digits = cp;
    for (; digit_value(*cp) < static_cast<int>(base); cp++) {
        auto d = static_cast<unsigned int>(digit_value(*cp));
        // Tests before multiplying, so the product cannot wrap. In base 10 with
        // 1844674407370955161 so far, a 5 still fits and gives UINT64_MAX, while a 6 overflows.
        // The flag stays set and the remaining digits are consumed, so the returned pointer still
        // lies past the whole number.
        if (*mag > (UINT64_MAX - d) / base) *overflow = true;
        if (!*overflow) *mag = *mag * base + d;
    }
    if (cp == digits) {
        *neg = false;
        return start;  // no number: nothing consumed
    }
    return cp;
}

}  // namespace

bool _prop_number_internalize(prop_stack_t, prop_object_t* obj, struct _prop_object_internalize_context* ctx) {
    // Neither an empty element nor one with an attribute is a number; *obj stays untouched, as on
    // the other failure paths.
    if (ctx->poic_is_empty_element || ctx->poic_tagattr != nullptr) return true;
    const char* cp = ctx->poic_cp;
    uint64_t mag;
    bool neg, overflow;
    const char* end = parse_magnitude(cp, &mag, &neg, &overflow);
    struct _prop_number_value pnv{};
    // The kind depends on the exact lower-case prefix at the very start: "0x1f" gives unsigned 31,
    // while "0X1f" and "31" give signed 31. For a negative number the magnitude may be one larger
    // than INT64_MAX, since 0 minus 2^63 is exactly INT64_MIN.
    if (cp[0] == '0' && cp[1] == 'x') {
        pnv.pnv_is_unsigned = true;
        pnv.pnv_unsigned = overflow ? UINT64_MAX : mag;
    } else {
        // Range errors give the nearest end, as the C library's conversion does.
        if (!neg)
            pnv.pnv_signed = (overflow || mag > static_cast<uint64_t>(INT64_MAX)) ? INT64_MAX : static_cast<int64_t>(mag);
        else if (overflow || mag > static_cast<uint64_t>(INT64_MAX) + 1)
            pnv.pnv_signed = INT64_MIN;
        else
            pnv.pnv_signed = static_cast<int64_t>(0 - mag);
    }
    ctx->poic_cp = end;
    // The closing tag must come next, so characters left over after the digits, as in "12abc",
    // make the read fail before any number is created.
    if (!_prop_object_internalize_find_tag(ctx, "integer", _PROP_TAG_TYPE_END)) return true;
    *obj = number_create(&pnv);
    return true;
}

// ================================================================ data

struct _prop_data {
    struct _prop_object pd_obj;
    const void* pd_bytes;  // NULL: no bytes
    size_t pd_size;
    int pd_flags;
};

#define PD_F_NOCOPY 0x01  // the caller's bytes, never freed

_PROP_POOL_INIT(_prop_data_pool, sizeof(struct _prop_data), "propdata");

namespace {

// The cast removes the const that the field carries for the caller's bytes; owned bytes came from
// kern_malloc and are freed here.
int data_free(prop_stack_t, prop_object_t* obj) {
    auto* pd = static_cast<prop_data_t>(*obj);
    if (!(pd->pd_flags & PD_F_NOCOPY)) kern_free(const_cast<void*>(pd->pd_bytes));
    _prop_object_fini(&pd->pd_obj);
    pool_put(&_prop_data_pool, pd);
    return _PROP_OBJECT_FREE_DONE;
}

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool data_externalize(struct _prop_object_externalize_context* ctx, void* v) {
    auto* pd = static_cast<prop_data_t>(v);
    if (pd->pd_size == 0) return _prop_object_externalize_empty_tag(ctx, "data");
    if (!_prop_object_externalize_start_tag(ctx, "data")) return false;
    auto* src = static_cast<const uint8_t*>(pd->pd_bytes);
    for (size_t i = 0; i < pd->pd_size; i += 3) {
        // Bytes in this group: 3, or the 1 or 2 that remain at the end.
        size_t n = pd->pd_size - i < 3 ? pd->pd_size - i : 3;
        uint32_t w = uint32_t{src[i]} << 16;
        if (n > 1) w |= uint32_t{src[i + 1]} << 8;
        if (n > 2) w |= src[i + 2];
        // Cuts the 24-bit word into four 6-bit indexes, with "=" for the places that have no byte
        // behind them. The single byte 0x4D gives w = 0x4D0000, hence indexes 19 and 16 and the
        // text "TQ==".
        char out[4] = {base64_alphabet[(w >> 18) & 0x3f], base64_alphabet[(w >> 12) & 0x3f],
                       n > 1 ? base64_alphabet[(w >> 6) & 0x3f] : '=', n > 2 ? base64_alphabet[w & 0x3f] : '='};
        for (char c : out)
            if (!_prop_object_externalize_append_char(ctx, static_cast<unsigned char>(c))) return false;
    }
    return _prop_object_externalize_end_tag(ctx, "data");
}

int data_equals(prop_object_t v1, prop_object_t v2, void**, void**, prop_object_t*, prop_object_t*) {
    auto* d1 = static_cast<prop_data_t>(v1);
    auto* d2 = static_cast<prop_data_t>(v2);
    if (d1 == d2) return _PROP_OBJECT_EQUALS_TRUE;
    if (d1->pd_size != d2->pd_size) return _PROP_OBJECT_EQUALS_FALSE;
    // Empty data may have NULL bytes, so memcmp is not reached for it.
    if (d1->pd_size == 0) return _PROP_OBJECT_EQUALS_TRUE;
    return libkern::memcmp(d1->pd_bytes, d2->pd_bytes, d1->pd_size) == 0 ? _PROP_OBJECT_EQUALS_TRUE
                                                                          : _PROP_OBJECT_EQUALS_FALSE;
}

bool is_data(const void* d) { return _prop_object_is(d, &_prop_object_type_data); }

// Takes over the bytes under the same rule as string_alloc: without PD_F_NOCOPY they must be NULL
// or come from kern_malloc.
prop_data_t data_alloc(const void* bytes, size_t size, int flags) {
    auto* pd = static_cast<prop_data_t>(pool_get(&_prop_data_pool, PR_SLEEPOK));
    _prop_object_init(&pd->pd_obj, &_prop_object_type_data);
    pd->pd_bytes = bytes;
    pd->pd_size = size;
    pd->pd_flags = flags;
    return pd;
}

void* dup_bytes(const void* bytes, size_t size) {
    void* c = kern_malloc(size, 0);
    if (c != nullptr) libkern::memcpy(c, bytes, size);
    return c;
}

inline bool b64_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The inverse of base64_alphabet, giving 0 to 63, or -1 for characters outside it. "=" is among
// those, so b64_decode deals with it first.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes from the current position to the "<"; target NULL measures.
bool b64_decode(struct _prop_object_internalize_context* ctx, uint8_t* target, size_t targsize, size_t* sizep) {
    const char* src = ctx->poic_cp;
    size_t len = 0;
    int state = 0;  // characters of the current group
    uint32_t acc = 0;
    for (;;) {
        char c = *src++;
        // The text ending before a "<" is an error, which also keeps the loop from running past
        // the terminator.
        if (c == '\0') return false;
        if (b64_ws(c)) continue;
        if (c == '<') {
            // A group must be complete or padded when the tag begins, so "TQ" without its "==" is
            // refused.
            if (state != 0) return false;
            break;
        }
        if (c == '=') {
            // Padding may stand only for the third and fourth characters. After a full group state
            // is 0 again, so a further "=" is refused as well.
            if (state < 2) return false;
            if (state == 2) {
                // A second "=" must follow.
                while (b64_ws(*src)) src++;
                if (*src++ != '=') return false;
            }
            // Only white space may stand before the "<".
            while (b64_ws(*src)) src++;
            if (*src != '<') return false;
            // Steps over the "<" so that both ways out of the loop leave src one past it, as the
            // position stored below expects.
            src++;
            break;
        }
        int v = b64_value(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        state++;
        if (state >= 2) {
            // A byte is complete after the 2nd, 3rd and 4th characters.
            if (target != nullptr) {
                if (len >= targsize) return false;
                // After 2, 3 or 4 characters acc holds 12, 18 or 24 bits, so shifts of 4, 2 and 0
                // bring the finished byte to the bottom and the cast drops the earlier ones. For
                // "TQ", acc is 19 * 64 + 16 = 0x4D0, and the shift by 4 gives 0x4D.
                target[len] = static_cast<uint8_t>(acc >> (2 * (4 - state)));
            }
            len++;
            if (state == 4) {
                state = 0;
                acc = 0;
            }
        }
    }
    *sizep = len;
    // The position moves even when only measuring, so a caller that wants a second pass must
    // restore it. On failure it is unchanged.
    ctx->poic_cp = src - 1;  // at the "<"
    return true;
}

}  // namespace

const struct _prop_object_type _prop_object_type_data = {
    PROP_TYPE_DATA, data_free, nullptr, data_externalize, data_equals, nullptr, nullptr, nullptr,
};

prop_data_t prop_data_create_data(const void* bytes, size_t size) {
    // Empty data is kept without a buffer, so bytes may be NULL when size is 0.
    if (size == 0) return data_alloc(nullptr, 0, 0);
    void* c = dup_bytes(bytes, size);
    if (c == nullptr) return nullptr;
    return data_alloc(c, size, 0);
}

// The bytes are borrowed and must outlive this object and any prop_data_copy of it.
prop_data_t prop_data_create_data_nocopy(const void* bytes, size_t size) {
    return data_alloc(bytes, size, PD_F_NOCOPY);
}

prop_data_t prop_data_copy(prop_data_t opd) {
    if (!is_data(opd)) return nullptr;
    if (opd->pd_flags & PD_F_NOCOPY) return data_alloc(opd->pd_bytes, opd->pd_size, opd->pd_flags);
    return prop_data_create_data(opd->pd_bytes, opd->pd_size);
}

size_t prop_data_size(prop_data_t pd) { return is_data(pd) ? pd->pd_size : 0; }

// The copy belongs to the caller. NULL can mean a wrong type, empty data or a failed allocation;
// prop_data_size tells empty data from a failed allocation.
void* prop_data_data(prop_data_t pd) {
    if (!is_data(pd) || pd->pd_size == 0) return nullptr;
    return dup_bytes(pd->pd_bytes, pd->pd_size);
}

// The pointer is borrowed and lasts no longer than the object's bytes.
const void* prop_data_data_nocopy(prop_data_t pd) { return is_data(pd) ? pd->pd_bytes : nullptr; }

bool prop_data_equals(prop_data_t d, prop_data_t e) { return is_data(d) && is_data(e) && prop_object_equals(d, e); }

bool prop_data_equals_data(prop_data_t pd, const void* bytes, size_t size) {
    if (!is_data(pd) || pd->pd_size != size) return false;
    return size == 0 || libkern::memcmp(pd->pd_bytes, bytes, size) == 0;
}

bool _prop_data_internalize(prop_stack_t, prop_object_t* obj, struct _prop_object_internalize_context* ctx) {
    // An empty element is empty data: that is how the writer puts it.
    if (ctx->poic_is_empty_element) {
        *obj = data_alloc(nullptr, 0, 0);
        return true;
    }
    size_t want = 0;
    bool sized = false;
    if (ctx->poic_tagattr != nullptr) {
        // The one attribute accepted is "size"; any other makes the read fail.
        if (!_prop_object_internalize_match(ctx->poic_tagattr, ctx->poic_tagattr_len, "size", 4)) return true;
        uint64_t mag;
        bool neg, overflow;
        const char* end = parse_magnitude(ctx->poic_tagattrval, &mag, &neg, &overflow);
        // The value is delimited by its length, not by a terminator, so parsing must end exactly
        // there: "16" passes, "16k" stops at the "k" and is refused. neg also refuses "-0".
        if (end != ctx->poic_tagattrval + ctx->poic_tagattrval_len || end == ctx->poic_tagattrval || neg || overflow ||
            mag > SIZE_MAX)
            return true;
        want = static_cast<size_t>(mag);
        sized = true;
    }
    // Remembered because the measuring pass moves poic_cp to the "<"; the decoding pass has to
    // begin here again.
    const char* start = ctx->poic_cp;
    size_t len;
    if (!b64_decode(ctx, nullptr, 0, &len)) return true;
    // A stated size is a check on the decoded length, made before any memory is taken; the buffer
    // is sized by what was measured.
    if (sized && len != want) return true;
    uint8_t* buf = nullptr;
    if (len != 0) {
        buf = static_cast<uint8_t*>(kern_malloc(len, 0));
        if (buf == nullptr) return true;
        ctx->poic_cp = start;
        if (!b64_decode(ctx, buf, len, &len)) {
            kern_free(buf);
            return true;
        }
    }
    // Until data_alloc takes it over, the buffer belongs to this function and has to be released
    // if the closing tag is missing.
    if (!_prop_object_internalize_find_tag(ctx, "data", _PROP_TAG_TYPE_END)) {
        kern_free(buf);
        return true;
    }
    *obj = data_alloc(buf, len, 0);
    return true;
}

// ================================================================ booleans

struct _prop_bool {
    struct _prop_object pb_obj;
    bool pb_value;
};

namespace {

// The only two boolean objects, in static storage. Equality by pointer depends on there being no
// others.
struct _prop_bool bool_true, bool_false;
ONCE_DECL(bool_init_once)

int _prop_bool_init(void) {
    _prop_object_init(&bool_true.pb_obj, &_prop_object_type_bool);
    bool_true.pb_value = true;
    _prop_object_init(&bool_false.pb_obj, &_prop_object_type_bool);
    bool_false.pb_value = false;
    return 0;
}

// There is nothing to give back, since neither object came from a pool.
int bool_free(prop_stack_t, prop_object_t*) { return _PROP_OBJECT_FREE_DONE; }

bool bool_externalize(struct _prop_object_externalize_context* ctx, void* v) {
    return _prop_object_externalize_empty_tag(ctx, static_cast<prop_bool_t>(v)->pb_value ? "true" : "false");
}

int bool_equals(prop_object_t v1, prop_object_t v2, void**, void**, prop_object_t*, prop_object_t*) {
    // One object per value makes the pointer comparison a comparison of values.
    return v1 == v2 ? _PROP_OBJECT_EQUALS_TRUE : _PROP_OBJECT_EQUALS_FALSE;
}

bool is_bool(const void* b) { return _prop_object_is(b, &_prop_object_type_bool); }

}  // namespace

const struct _prop_object_type _prop_object_type_bool = {
    PROP_TYPE_BOOL, bool_free, nullptr, bool_externalize, bool_equals, nullptr, nullptr, nullptr,
};

prop_bool_t prop_bool_create(bool v) {
    (void)RUN_ONCE(&bool_init_once, _prop_bool_init);
    // The set-up above must come first: until it has run, neither object has a type or a value.
    // The caller gets a reference of its own, as with a newly created object.
    prop_bool_t b = v ? &bool_true : &bool_false;
    prop_object_retain(b);
    return b;
}

prop_bool_t prop_bool_copy(prop_bool_t b) {
    if (!is_bool(b)) return nullptr;
    prop_object_retain(b);
    return b;
}

bool prop_bool_true(prop_bool_t b) { return is_bool(b) && b->pb_value; }

bool prop_bool_equals(prop_bool_t b, prop_bool_t c) { return is_bool(b) && is_bool(c) && b == c; }

// Booleans are read from the tag name alone, so the element must be empty and without attributes.
// Any name but "true" gives false, which relies on the caller sending only the two boolean tags
// here.
bool _prop_bool_internalize(prop_stack_t, prop_object_t* obj, struct _prop_object_internalize_context* ctx) {
    if (!ctx->poic_is_empty_element || ctx->poic_tagattr != nullptr) return true;
    *obj = prop_bool_create(_prop_object_internalize_match(ctx->poic_tagname, ctx->poic_tagname_len, "true", 4));
    return true;
}
