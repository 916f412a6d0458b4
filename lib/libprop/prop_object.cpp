// The machinery every property-list type shares: reference counts, release
// and deep equality over the work stack (never recursive), iterators, the
// object pools, and the XML writer and reader.
#include <machine/atomic.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/prop_object_impl.h"
#include "sys/malloc.h"
#include "sys/pool.h"
#include "sys/spl.h"

// Holds the type-independent core of property lists, which reaches each type through the function
// pointers in its po_type descriptor. Release, comparison, writing and reading all replace
// recursion with a _prop_stack, whose frames keep an object and the state needed to resume it, so
// nesting depth does not consume the kernel stack. The writer appends to a growing buffer in a
// context and finally gives that buffer to the caller. The reader moves a cursor over the caller's
// text and lets the tag table choose which type builds the next object. prop_kern_init has to run
// before the pools it sets up are used.
__link_set_decl(prop_linkpools, const struct prop_pool_init);

void prop_kern_init(void) {
    const struct prop_pool_init* const* ppi;
    __link_set_foreach(ppi, prop_linkpools) {
        // Each type contributes its pool through the link set, so a new type needs no change here.
        // The nointr allocator means these pools must not be used from interrupt context.
        pool_init((*ppi)->ppi_pool, (*ppi)->ppi_size, 0, 0, 0, (*ppi)->ppi_wchan, &pool_allocator_nointr,
                  SPL_NONE);
    }
}

// ---- The work stack.

void _prop_stack_init(prop_stack_t stack) {
    stack->ps_used = 0;
    stack->ps_overflow = nullptr;
}

// Stores a frame inline while there is room and in a heap frame after that. False means the
// allocation failed and the stack is unchanged; whatever the frame was to keep track of, such as a
// held lock, is then still the caller's to undo.
bool _prop_stack_push(prop_stack_t stack, prop_object_t obj, void* d1, void* d2, void* d3) {
    struct _prop_stack_frame* f;
    if (stack->ps_used < PROP_STACK_INLINE_FRAMES) {
        f = &stack->ps_inline[stack->ps_used++];
    } else {
        auto* h = static_cast<struct _prop_stack_heap_frame*>(kern_malloc(sizeof(struct _prop_stack_heap_frame), 0));
        if (h == nullptr) return false;
        h->phf_next = stack->ps_overflow;
        stack->ps_overflow = h;
        f = &h->phf_frame;
    }
    f->psf_object = obj;
    f->psf_data1 = d1;
    f->psf_data2 = d2;
    f->psf_data3 = d3;
    return true;
}

bool _prop_stack_pop(prop_stack_t stack, prop_object_t* obj, void** d1, void** d2, void** d3) {
    struct _prop_stack_frame f;
    // Heap frames exist only while the inline array is full, so they are the newest and must come
    // off first. Taking an inline frame before them would break last-in, first-out order.
    if (stack->ps_overflow != nullptr) {
        struct _prop_stack_heap_frame* h = stack->ps_overflow;
        stack->ps_overflow = h->phf_next;
        f = h->phf_frame;
        // A heap frame goes back to the allocator and is not kept for reuse, so popping and
        // pushing again beyond the inline depth allocates anew and can fail.
        kern_free(h);
    } else if (stack->ps_used > 0) {
        f = stack->ps_inline[--stack->ps_used];
    } else {
        return false;
    }
    if (obj != nullptr) *obj = f.psf_object;
    if (d1 != nullptr) *d1 = f.psf_data1;
    if (d2 != nullptr) *d2 = f.psf_data2;
    if (d3 != nullptr) *d3 = f.psf_data3;
    return true;
}

// ---- Counts and release.

void _prop_object_init(struct _prop_object* po, const struct _prop_object_type* type) {
    po->po_type = type;
    po->po_refcnt = 1;
}

void _prop_object_fini(struct _prop_object*) {}

void prop_object_retain(prop_object_t obj) {
    auto* po = static_cast<struct _prop_object*>(obj);
    uint32_t ncnt = atomic_inc_32_nv(&po->po_refcnt);
    // Zero here would mean the 32-bit count wrapped around.
    KASSERT(ncnt != 0);
}

namespace {

// The work stack could not grow: walk down the chain of last members,
// freeing the first object whose count reaches zero and that holds nothing,
// then let its parent forget it.  Frees at least one object; the
// containers on the chain keep one reference each.
// Drops one reference to *obj and frees it if that was the last.  Anything
// but _PROP_OBJECT_FREE_DONE means the container lives on with its count
// restored, and *obj is the member it asked to go first.
int release_one(prop_object_t* obj, struct _prop_stack* stack) {
    auto* po = static_cast<struct _prop_object*>(*obj);
    const struct _prop_object_type* t = po->po_type;
    // The type's lock is taken before the decrement, so reaching zero and the pot_free call lie in
    // one critical section. The descriptor was read into t beforehand because po may be gone once
    // pot_free returns, yet the unlock pointer is still needed.
    if (t->pot_lock != nullptr) t->pot_lock();
    uint32_t ocnt = atomic_dec_32_nv(&po->po_refcnt) + 1;
    // ocnt is the count before the decrement. Releasing an object whose count is already zero
    // wraps to the largest value, and adding one gives 0, which trips this assertion.
    KASSERT(ocnt != 0);
    if (ocnt != 1) {
        if (t->pot_unlock != nullptr) t->pot_unlock();
        return _PROP_OBJECT_FREE_DONE;
    }
    int ret = t->pot_free(stack, obj);
    if (t->pot_unlock != nullptr) t->pot_unlock();
    if (ret != _PROP_OBJECT_FREE_DONE) atomic_inc_32(&po->po_refcnt);
    return ret;
}

void release_emergency(prop_object_t obj) {
    struct _prop_object* parent = nullptr;
    for (;;) {
        // release_one overwrites obj with the member that has to go first, so the container is
        // remembered before the call. When the loop ends, parent is the container directly above
        // the last object released, or null if the first release was already enough.
        auto* po = static_cast<struct _prop_object*>(obj);
        if (release_one(&obj, nullptr) == _PROP_OBJECT_FREE_DONE) break;
        parent = po;
    }
    if (parent != nullptr) parent->po_type->pot_emergency_free(parent);
}

}  // namespace

void prop_object_release(prop_object_t obj) {
    struct _prop_stack stack;
    _prop_stack_init(&stack);
    // The inner loop descends: as long as a container asks for a member to go first, obj becomes
    // that member and is released next. Once an object is done, the pop returns a container
    // waiting below, which is released again and may then name its next member.
    do {
        for (;;) {
            auto* po = static_cast<struct _prop_object*>(obj);
            int ret = release_one(&obj, &stack);
            if (ret == _PROP_OBJECT_FREE_DONE) break;
            // The container lives on, held by its own frame.
            if (ret == _PROP_OBJECT_FREE_FAILED) {
                release_emergency(po);
                break;
            }
        }
    } while (_prop_stack_pop(&stack, &obj, nullptr, nullptr, nullptr));
}

prop_type_t prop_object_type(prop_object_t obj) {
    // A null object has a defined answer, which lets copyout_object refuse it with ENOTSUP through
    // its default case.
    if (obj == nullptr) return PROP_TYPE_UNKNOWN;
    return static_cast<struct _prop_object*>(obj)->po_type->pot_type;
}

// ---- Deep equality.

bool prop_object_equals(prop_object_t o1, prop_object_t o2) {
    return prop_object_equals_with_error(o1, o2, nullptr);
}

// Compares two objects without recursion. Two nulls are equal, and one null is not. A false result
// can also mean that the stack could not grow; only *error tells the two apart, so callers that
// care must pass it.
bool prop_object_equals_with_error(prop_object_t o1, prop_object_t o2, bool* error) {
    if (error != nullptr) *error = false;
    if (o1 == nullptr || o2 == nullptr) return o1 == o2;
    struct _prop_stack stack;
    _prop_stack_init(&stack);
    auto type_of = [](prop_object_t o) { return static_cast<struct _prop_object*>(o)->po_type; };
    // Types are told apart by descriptor address. The same test is made for each pair of members
    // below, so pot_equals is always given two objects of one type.
    if (type_of(o1) != type_of(o2)) return false;
    void* stored1 = nullptr;
    void* stored2 = nullptr;
    for (;;) {
        prop_object_t next1 = nullptr, next2 = nullptr;
        // A result other than true or false means a container wants next1 and next2 compared
        // before it can go on. stored1 and stored2 carry its position between calls.
        int ret = type_of(o1)->pot_equals(o1, o2, &stored1, &stored2, &next1, &next2);
        // This pair is not on the stack, so the unwinding below does not reach it; a pot_equals
        // that returns false must already have dropped its own locks.
        if (ret == _PROP_OBJECT_EQUALS_FALSE) break;
        if (ret == _PROP_OBJECT_EQUALS_TRUE) {
            // Resume the container below at its stored position.
            if (!_prop_stack_pop(&stack, &o1, &o2, &stored1, &stored2)) return true;
            continue;
        }
        if (!_prop_stack_push(&stack, o1, o2, stored1, stored2)) {
            if (error != nullptr) *error = true;
            // Not on the stack, but it holds its locks.
            if (type_of(o1)->pot_equals_finish != nullptr) type_of(o1)->pot_equals_finish(o1, o2);
            break;
        }
        o1 = next1;
        o2 = next2;
        if (o1 == nullptr || o2 == nullptr || type_of(o1) != type_of(o2)) break;
        // A new pair starts with no saved position. Values left over from the parent would make it
        // resume in the middle.
        stored1 = stored2 = nullptr;
    }
    // Unwind: every container on the stack still holds both read locks.
    while (_prop_stack_pop(&stack, &o1, &o2, nullptr, nullptr)) {
        if (type_of(o1)->pot_equals_finish != nullptr) type_of(o1)->pot_equals_finish(o1, o2);
    }
    return false;
}

// ---- Iterators.

prop_object_t prop_object_iterator_next(prop_object_iterator_t it) { return it->pi_next_object(it); }

void prop_object_iterator_reset(prop_object_iterator_t it) { it->pi_reset(it); }

void prop_object_iterator_release(prop_object_iterator_t it) {
    // The iterator holds a reference on its collection, which is given back before the iterator's
    // own memory.
    prop_object_release(it->pi_obj);
    kern_free(it);
}

// ---- The writer.

#define PROP_EXTERNALIZE_CHUNK 256

struct _prop_object_externalize_context* _prop_object_externalize_context_alloc(void) {
    auto* ctx = static_cast<struct _prop_object_externalize_context*>(kern_malloc(sizeof(struct _prop_object_externalize_context), 0));
    if (ctx == nullptr) return nullptr;
    ctx->poec_buf = static_cast<char*>(kern_malloc(PROP_EXTERNALIZE_CHUNK, 0));
    if (ctx->poec_buf == nullptr) {
        kern_free(ctx);
        return nullptr;
    }
    ctx->poec_capacity = PROP_EXTERNALIZE_CHUNK;
    ctx->poec_len = 0;
    ctx->poec_depth = 0;
    return ctx;
}

// Frees the context but not poec_buf, because on success that buffer is the result. Failure paths
// must free the buffer themselves first.
void _prop_object_externalize_context_free(struct _prop_object_externalize_context* ctx) { kern_free(ctx); }

bool _prop_object_externalize_append_char(struct _prop_object_externalize_context* ctx, unsigned char c) {
    if (ctx->poec_len == ctx->poec_capacity) {
        // Doubling keeps the copies of a growing text linear in its final
        // length; a fixed step made deep or large objects quadratic.
        if (ctx->poec_capacity > SIZE_MAX / 2) return false;
        // The first growth goes from 256 to 512 bytes. If kern_realloc fails, the context still
        // has its old buffer and capacity, so the owner can free it normally.
        const size_t cap = ctx->poec_capacity * 2;
        char* n = static_cast<char*>(kern_realloc(ctx->poec_buf, cap, 0));
        if (n == nullptr) return false;
        ctx->poec_buf = n;
        ctx->poec_capacity = cap;
    }
    ctx->poec_buf[ctx->poec_len++] = static_cast<char>(c);
    return true;
}

bool _prop_object_externalize_append_cstring(struct _prop_object_externalize_context* ctx, const char* s) {
    for (; *s != '\0'; s++)
        if (!_prop_object_externalize_append_char(ctx, static_cast<unsigned char>(*s))) return false;
    return true;
}

// Escapes the three characters that would be read as markup or as the start of an entity; quotes
// go through unchanged. R&D grows from 3 to 7 characters, since the ampersand turns into five. The
// reader undoes this in _prop_object_internalize_decode_string.
bool _prop_object_externalize_append_encoded_cstring(struct _prop_object_externalize_context* ctx,
                                                      const char* s) {
    for (; *s != '\0'; s++) {
        bool ok;
        switch (*s) {
        case '<': ok = _prop_object_externalize_append_cstring(ctx, "&lt;"); break;
        case '>': ok = _prop_object_externalize_append_cstring(ctx, "&gt;"); break;
        case '&': ok = _prop_object_externalize_append_cstring(ctx, "&amp;"); break;
        default: ok = _prop_object_externalize_append_char(ctx, static_cast<unsigned char>(*s)); break;
        }
        if (!ok) return false;
    }
    return true;
}

namespace {

bool append_tabs(struct _prop_object_externalize_context* ctx) {
    for (unsigned int i = 0; i < ctx->poec_depth; i++)
        if (!_prop_object_externalize_append_char(ctx, '\t')) return false;
    return true;
}

}  // namespace

// Indents, but ends without a newline so that a leaf's text can follow on the same line.
// Containers and the header add the newline themselves.
bool _prop_object_externalize_start_tag(struct _prop_object_externalize_context* ctx, const char* tag) {
    return append_tabs(ctx) && _prop_object_externalize_append_char(ctx, '<') &&
           _prop_object_externalize_append_cstring(ctx, tag) && _prop_object_externalize_append_char(ctx, '>');
}

// Does not indent, because after a leaf's text that would add tabs to the value. A container
// closing on a line of its own writes its tabs first.
bool _prop_object_externalize_end_tag(struct _prop_object_externalize_context* ctx, const char* tag) {
    return _prop_object_externalize_append_cstring(ctx, "</") && _prop_object_externalize_append_cstring(ctx, tag) &&
           _prop_object_externalize_append_cstring(ctx, ">\n");
}

bool _prop_object_externalize_empty_tag(struct _prop_object_externalize_context* ctx, const char* tag) {
    return append_tabs(ctx) && _prop_object_externalize_append_char(ctx, '<') &&
           _prop_object_externalize_append_cstring(ctx, tag) && _prop_object_externalize_append_cstring(ctx, "/>\n");
}

// The plist element does not raise poec_depth, so the top object is written without indentation.
bool _prop_object_externalize_header(struct _prop_object_externalize_context* ctx) {
    return _prop_object_externalize_append_cstring(ctx, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") &&
           _prop_object_externalize_append_cstring(ctx,
                                                   "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
                                                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n") &&
           _prop_object_externalize_start_tag(ctx, "plist version=\"1.0\"") &&
           _prop_object_externalize_append_char(ctx, '\n');
}

bool _prop_object_externalize_footer(struct _prop_object_externalize_context* ctx) {
    // The NUL is appended like any other character, so it too can make the buffer grow and can
    // fail. It turns the buffer into a C string, as copyout_object needs for its strlen.
    return _prop_object_externalize_end_tag(ctx, "plist") && _prop_object_externalize_append_char(ctx, '\0');
}

// Returns a buffer that the caller must free with kern_free, or null on failure. Null does not say
// why: lack of memory and a member that could not be written look the same.
char* _prop_object_externalize(struct _prop_object* obj) {
    struct _prop_object_externalize_context* ctx = _prop_object_externalize_context_alloc();
    if (ctx == nullptr) return nullptr;
    char* text = nullptr;
    if (_prop_object_externalize_header(ctx) && obj->po_type->pot_extern(ctx, obj) &&
        _prop_object_externalize_footer(ctx)) {
        text = ctx->poec_buf;
    } else {
        kern_free(ctx->poec_buf);
    }
    _prop_object_externalize_context_free(ctx);
    return text;
}

namespace {

bool is_container(prop_object_t o) {
    return _prop_object_is(o, &_prop_object_type_array) || _prop_object_is(o, &_prop_object_type_dictionary);
}

bool container_is_dict(prop_object_t o) { return _prop_object_is(o, &_prop_object_type_dictionary); }

void container_unlock(prop_object_t o) {
    if (container_is_dict(o))
        _prop_dictionary_unlock(static_cast<prop_dictionary_t>(o));
    else
        _prop_array_unlock(static_cast<prop_array_t>(o));
}

}  // namespace

// Each open container has a frame {container, index of its next member,
// version when it was opened} and holds its read lock until its end tag.
bool _prop_object_externalize_tree(struct _prop_object_externalize_context* ctx, void* top) {
    // The outer loop writes the start of one object, and the inner loop then finds what follows
    // it. For an array of two strings, the array is opened and pushed with index 0, the pops at 0
    // and 1 each give a string, and the pop at 2 gives none and writes the end tag.
    struct _prop_stack stack;
    _prop_stack_init(&stack);
    prop_object_t cur = top;
    bool ok = true;
    for (;;) {
        // Write the start of cur: all of a leaf or an empty container, the
        // opening of any other container.
        if (!is_container(cur)) {
            // pot_extern is called here for leaves only; containers are handled in this loop,
            // which keeps nesting off the kernel stack.
            ok = static_cast<struct _prop_object*>(cur)->po_type->pot_extern(ctx, cur);
        } else {
            bool dict = container_is_dict(cur);
            unsigned int count;
            uint32_t version;
            if (dict) {
                _prop_dictionary_rdlock(static_cast<prop_dictionary_t>(cur));
                count = _prop_dictionary_count_locked(static_cast<prop_dictionary_t>(cur));
                version = _prop_dictionary_version_locked(static_cast<prop_dictionary_t>(cur));
            } else {
                _prop_array_rdlock(static_cast<prop_array_t>(cur));
                count = _prop_array_count_locked(static_cast<prop_array_t>(cur));
                version = _prop_array_version_locked(static_cast<prop_array_t>(cur));
            }
            const char* tag = dict ? "dict" : "array";
            // An empty container is complete after one tag. It never gets a frame, so its lock is
            // dropped at once and the depth stays the same.
            if (count == 0) {
                ok = _prop_object_externalize_empty_tag(ctx, tag);
                container_unlock(cur);
            } else if (!_prop_object_externalize_start_tag(ctx, tag) ||
                       !_prop_object_externalize_append_char(ctx, '\n') ||
                       !_prop_stack_push(&stack, cur, reinterpret_cast<void*>(uintptr_t{0}),
                                         reinterpret_cast<void*>(uintptr_t{version}), nullptr)) {
                // The failed container has no frame, so the cleanup at the end would not find it
                // and its lock must be released here.
                container_unlock(cur);
                ok = false;
            } else {
                ctx->poec_depth++;
            }
        }
        if (!ok) break;
        // Find the next member to write, closing finished containers.
        cur = nullptr;
        prop_object_t c;
        void *idxw, *verw;
        while (cur == nullptr && _prop_stack_pop(&stack, &c, &idxw, &verw, nullptr)) {
            auto idx = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(idxw));
            auto ver = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(verw));
            bool dict = container_is_dict(c);
            prop_object_t member = nullptr;
            const char* key = nullptr;
            if (dict) {
                auto* d = static_cast<prop_dictionary_t>(c);
                // The index is used only while the version matches the one saved at opening. On a
                // mismatch member stays null and the container is closed at this point.
                if (_prop_dictionary_version_locked(d) == ver) member = _prop_dictionary_member_locked(d, idx, &key);
                if (member == nullptr && idx < _prop_dictionary_count_locked(d) &&
                    _prop_dictionary_version_locked(d) == ver) {
                    ok = false;  // an entry without its value
                }
            } else {
                auto* a = static_cast<prop_array_t>(c);
                if (_prop_array_version_locked(a) == ver) member = _prop_array_member_locked(a, idx);
            }
            if (!ok) {
                // The container has been popped, so the final cleanup no longer covers it. The
                // same holds for the other unlocks in this loop.
                container_unlock(c);
                break;
            }
            if (member == nullptr) {
                // Lowered before the tabs are written, so the end tag lines up with its start tag.
                ctx->poec_depth--;
                ok = (ctx->poec_depth == 0 || append_tabs(ctx)) &&
                     _prop_object_externalize_end_tag(ctx, dict ? "dict" : "array");
                container_unlock(c);
                if (!ok) break;
                continue;
            }
            if (key != nullptr) {
                ok = _prop_object_externalize_start_tag(ctx, "key") &&
                     _prop_object_externalize_append_encoded_cstring(ctx, key) &&
                     _prop_object_externalize_end_tag(ctx, "key");
            }
            // The pop freed its frame, so this push cannot need memory
            // unless the frame was inline; either way failure is handled.
            if (!ok || !_prop_stack_push(&stack, c, reinterpret_cast<void*>(uintptr_t{idx + 1u}), verw, nullptr)) {
                container_unlock(c);
                ok = false;
                break;
            }
            cur = member;
        }
        // No next member and no error means the stack is empty and the top object is complete. A
        // leaf as top object also ends here after one pass.
        if (!ok || cur == nullptr) break;
    }
    if (!ok) {
        prop_object_t c;
        while (_prop_stack_pop(&stack, &c, nullptr, nullptr, nullptr)) container_unlock(c);
    }
    return ok;
}

// ---- The reader.

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves *cpp just behind the first occurrence of what. If there is none, *cpp stays where it was.
bool skip_past(const char** cpp, const char* what) {
    size_t n = libkern::strlen(what);
    for (const char* cp = *cpp; *cp != '\0'; cp++) {
        if (libkern::strncmp(cp, what, n) == 0) {
            *cpp = cp + n;
            return true;
        }
    }
    return false;
}

}  // namespace

// Tag names are slices of the input without a terminator, so both lengths are compared first. This
// also keeps a name that is merely a prefix from matching.
bool _prop_object_internalize_match(const char* str1, size_t len1, const char* str2, size_t len2) {
    return len1 == len2 && libkern::memcmp(str1, str2, len1) == 0;
}

// The context points into xml and does not copy it, so the text must stay in place and unchanged
// until the context is freed. Null covers both lack of memory and a malformed preamble, including
// empty text.
struct _prop_object_internalize_context* _prop_object_internalize_context_alloc(const char* xml) {
    auto* ctx = static_cast<struct _prop_object_internalize_context*>(kern_malloc(sizeof(struct _prop_object_internalize_context), M_ZEROFILL));
    if (ctx == nullptr) return nullptr;
    ctx->poic_xml = ctx->poic_cp = xml;
    // The preamble: declarations and comments before the first element.
    for (;;) {
        while (is_ws(*xml)) xml++;
        if (*xml != '<') goto bad;
        if (libkern::strncmp(xml + 1, "?xml ", 5) == 0 || libkern::strncmp(xml + 1, "!DOCTYPE plist", 14) == 0) {
            if (!skip_past(&xml, ">")) goto bad;
            continue;
        }
        if (libkern::strncmp(xml, "<!--", 4) == 0) {
            // The search for the end starts behind the opening marker, so the marker's own dashes
            // cannot count as part of the end.
            xml += 4;
            if (!skip_past(&xml, "-->")) goto bad;
            continue;
        }
        // Any other opening bracket is taken as the first element. xml still points at the
        // bracket, where _prop_object_internalize_find_tag expects to start.
        break;
    }
    ctx->poic_cp = xml;
    return ctx;
bad:
    kern_free(ctx);
    return nullptr;
}

void _prop_object_internalize_context_free(struct _prop_object_internalize_context* ctx) { kern_free(ctx); }

// Reads the next tag into the context and moves poic_cp behind it. A null tag accepts any name,
// and type says whether a start tag, an end tag or either will do. On failure poic_cp has moved
// past skipped comments at most, but the other tag fields may already have changed and must not be
// relied on.
bool _prop_object_internalize_find_tag(struct _prop_object_internalize_context* ctx, const char* tag,
                                       int type) {
    const char* cp;
    size_t taglen = tag != nullptr ? libkern::strlen(tag) : 0;
start:
    cp = ctx->poic_cp;
    while (is_ws(*cp)) cp++;
    if (*cp != '<') return false;
    ctx->poic_tag_start = cp++;
    if (*cp == '!') {
        if (cp[1] != '-' || cp[2] != '-') return false;
        // Comments are passed over only where a start tag would be accepted; a caller asking
        // strictly for an end tag gets false.
        if (type == _PROP_TAG_TYPE_END) return false;
        cp += 3;
        if (!skip_past(&cp, "-->")) return false;
        ctx->poic_cp = cp;
        goto start;
    }
    if (*cp == '/') {
        if (type != _PROP_TAG_TYPE_END && type != _PROP_TAG_TYPE_EITHER) return false;
        cp++;
        ctx->poic_tag_type = _PROP_TAG_TYPE_END;
    } else {
        if (type != _PROP_TAG_TYPE_START && type != _PROP_TAG_TYPE_EITHER) return false;
        ctx->poic_tag_type = _PROP_TAG_TYPE_START;
    }
    ctx->poic_tagname = cp;
    while (!is_ws(*cp) && *cp != '/' && *cp != '>') {
        if (*cp == '\0') return false;
        cp++;
    }
    ctx->poic_tagname_len = static_cast<size_t>(cp - ctx->poic_tagname);
    if (tag != nullptr && !_prop_object_internalize_match(ctx->poic_tagname, ctx->poic_tagname_len, tag, taglen))
        return false;
    // Cleared for each tag, so that an attribute or the empty-element mark of an earlier tag is
    // not taken for this one's.
    ctx->poic_tagattr = nullptr;
    ctx->poic_tagattr_len = 0;
    ctx->poic_tagattrval = nullptr;
    ctx->poic_tagattrval_len = 0;
    ctx->poic_is_empty_element = false;
    // An empty element is recognised only when the slash directly follows the name. For the name
    // true, the cursor ends 7 characters after the opening bracket.
    if (*cp == '/') {
        if (ctx->poic_tag_type != _PROP_TAG_TYPE_START) return false;
        if (cp[1] != '>') return false;
        ctx->poic_is_empty_element = true;
        ctx->poic_cp = cp + 2;
        return true;
    }
    if (*cp == '>') {
        ctx->poic_cp = cp + 1;
        return true;
    }
    // One attribute.
    while (is_ws(*cp)) cp++;
    if (*cp == '\0') return false;
    ctx->poic_tagattr = cp;
    while (!is_ws(*cp) && *cp != '=') {
        if (*cp == '\0') return false;
        cp++;
    }
    ctx->poic_tagattr_len = static_cast<size_t>(cp - ctx->poic_tagattr);
    // Steps over the equals sign. If the name ended at white space instead, the quote test that
    // follows fails, so no space is accepted around the sign.
    cp++;
    if (*cp != '"') return false;
    cp++;
    ctx->poic_tagattrval = cp;
    while (*cp != '"') {
        if (*cp == '\0') return false;
        cp++;
    }
    ctx->poic_tagattrval_len = static_cast<size_t>(cp - ctx->poic_tagattrval);
    cp++;
    // At most one attribute is accepted: after the closing quote the tag has to end at once.
    if (*cp != '>') return false;
    ctx->poic_cp = cp + 1;
    return true;
}

// Decodes text up to the next opening bracket. With a null target it only counts, so a caller can
// size a buffer first and decode in a second call. poic_cp does not move; the end position is
// returned through cpp. No NUL is added to target, and the length in sizep does not include one.
bool _prop_object_internalize_decode_string(struct _prop_object_internalize_context* ctx, char* target,
                                            size_t targsize, size_t* sizep, const char** cpp) {
    static const struct {
        const char* name;
        size_t len;
        char c;
    } entities[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'}};
    const char* src = ctx->poic_cp;
    size_t len = 0;
    for (;;) {
        char c = *src;
        if (c == '\0') return false;
        if (c == '<') break;
        if (c == '&') {
            bool found = false;
            for (const auto& e : entities) {
                if (libkern::strncmp(src, e.name, e.len) == 0) {
                    c = e.c;
                    src += e.len;
                    found = true;
                    break;
                }
            }
            // An ampersand that begins none of the five entities makes the whole string invalid;
            // numeric character references are therefore refused.
            if (!found) return false;
        } else {
            src++;
        }
        if (target != nullptr) {
            // Tested before each store, so a full target fails with nothing written past targsize.
            if (len >= targsize) return false;
            target[len] = c;
        }
        len++;
    }
    if (sizep != nullptr) *sizep = len;
    if (cpp != nullptr) *cpp = src;
    return true;
}

namespace {

// Ties a tag name to the function that builds its object. len must equal the length of name,
// because the match compares lengths before bytes.
struct internalizer {
    const char* name;
    size_t len;
    prop_object_internalizer_t intern;
};

// Searched in this order.
const internalizer internalizers[] = {
    {"array", 5, _prop_array_internalize},     {"true", 4, _prop_bool_internalize},
    {"false", 5, _prop_bool_internalize},      {"data", 4, _prop_data_internalize},
    {"dict", 4, _prop_dictionary_internalize}, {"integer", 7, _prop_number_internalize},
    {"string", 6, _prop_string_internalize},
};

}  // namespace

// Builds the object for the tag already in the context, so _prop_object_internalize_find_tag must
// have succeeded first. The caller receives the reference, or null if any part of the tree failed.
prop_object_t _prop_object_internalize_by_tag(struct _prop_object_internalize_context* ctx) {
    struct _prop_stack stack;
    _prop_stack_init(&stack);
    prop_object_t obj;
    for (;;) {
        // The current tag starts an object: build it, or open it when it
        // is a container with members to come.
        const internalizer* found = nullptr;
        for (const auto& i : internalizers) {
            if (_prop_object_internalize_match(ctx->poic_tagname, ctx->poic_tagname_len, i.name, i.len)) {
                found = &i;
                break;
            }
        }
        obj = nullptr;
        // An intern function returns false when it has opened a container: it has pushed a
        // continuation and read the first member's tag, so the loop starts again with that tag.
        // True means obj is final. An unknown name or an end tag leaves obj null, which counts as
        // failure.
        if (found != nullptr && ctx->poic_tag_type == _PROP_TAG_TYPE_START &&
            !found->intern(&stack, &obj, ctx))
            continue;
        // obj is finished (NULL on failure): hand it to the containers
        // below; NULL makes each of them give up.
        prop_object_t parent;
        void* cont;
        void* data;
        bool more = false;
        // Each frame holds an unfinished container, its continuation and private data. The
        // continuation takes the finished member; false means another member's tag is ready to be
        // built, true means the container itself is finished and becomes the member for the frame
        // below.
        while (_prop_stack_pop(&stack, &parent, &cont, &data, nullptr)) {
            auto fn = reinterpret_cast<prop_object_internalizer_continue_t>(cont);
            if (!fn(&stack, &parent, ctx, data, obj)) {
                more = true;
                break;
            }
            obj = parent;
        }
        // The stack is empty, so obj is the outermost object, or null after a failure that has
        // passed through all open containers.
        if (!more) return obj;
    }
}

// Parses a whole document: preamble, plist start tag, one object named master_tag, plist end tag.
// Text after the end tag is not examined.
prop_object_t _prop_generic_internalize(const char* xml, const char* master_tag) {
    struct _prop_object_internalize_context* ctx = _prop_object_internalize_context_alloc(xml);
    if (ctx == nullptr) return nullptr;
    prop_object_t obj = nullptr;
    if (!_prop_object_internalize_find_tag(ctx, "plist", _PROP_TAG_TYPE_START)) goto out;
    if (ctx->poic_is_empty_element) goto out;
    // The attribute may be absent, but if present it must be named version. Its value is not
    // checked.
    if (ctx->poic_tagattr != nullptr &&
        !_prop_object_internalize_match(ctx->poic_tagattr, ctx->poic_tagattr_len, "version", 7))
        goto out;
    if (!_prop_object_internalize_find_tag(ctx, master_tag, _PROP_TAG_TYPE_START)) goto out;
    obj = _prop_object_internalize_by_tag(ctx);
    if (obj == nullptr) goto out;
    if (!_prop_object_internalize_find_tag(ctx, "plist", _PROP_TAG_TYPE_END)) {
        // The object was complete but the document was not, so the reference just obtained is
        // dropped and the caller sees null.
        prop_object_release(obj);
        obj = nullptr;
    }
out:
    _prop_object_internalize_context_free(ctx);
    return obj;
}
