// What the property-list types share: the object header, the type
// descriptors, the work stack that stands in for recursion, the pools and
// the XML reader's and writer's primitives.  Private to lib/libprop and its
// tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/cdefs.h"
#include "sys/pool.h"
#include "sys/proplib.h"

// ---- The work stack: 16 frames on the caller's stack, then heap frames.
#define PROP_STACK_INLINE_FRAMES 16

struct _prop_stack_frame {
    prop_object_t psf_object;
    void* psf_data1;  // the words' meaning belongs to the stack's user
    void* psf_data2;
    void* psf_data3;
};

struct _prop_stack_heap_frame {
    struct _prop_stack_frame phf_frame;
    struct _prop_stack_heap_frame* phf_next;
};

struct _prop_stack {
    struct _prop_stack_frame ps_inline[PROP_STACK_INLINE_FRAMES];
    unsigned int ps_used;  // inline frames in use
    struct _prop_stack_heap_frame* ps_overflow;  // newest first
};
typedef struct _prop_stack* prop_stack_t;

void _prop_stack_init(prop_stack_t stack);
// False only when a heap frame cannot be had.
bool _prop_stack_push(prop_stack_t stack, prop_object_t obj, void* d1, void* d2, void* d3);
// False when empty; any output may be NULL.
bool _prop_stack_pop(prop_stack_t stack, prop_object_t* obj, void** d1, void** d2, void** d3);

// ---- Type descriptors.
enum : int {
    _PROP_OBJECT_FREE_DONE = 0,
    _PROP_OBJECT_FREE_RECURSE = 1,  // the container pushed itself and named a member to release
    _PROP_OBJECT_FREE_FAILED = 2,   // no room on the stack: the emergency walk takes over
};
enum : int {
    _PROP_OBJECT_EQUALS_FALSE = 0,
    _PROP_OBJECT_EQUALS_TRUE = 1,
    _PROP_OBJECT_EQUALS_RECURSE = 2,
};

struct _prop_object_externalize_context;

struct _prop_object_type {
    prop_type_t pot_type;
    // stack NULL: emergency mode, a container only names its last member.
    int (*pot_free)(prop_stack_t stack, prop_object_t* obj);
    void (*pot_emergency_free)(prop_object_t obj);
    bool (*pot_extern)(struct _prop_object_externalize_context* ctx, void* obj);
    int (*pot_equals)(prop_object_t o1, prop_object_t o2, void** stored1, void** stored2,
                      prop_object_t* next1, prop_object_t* next2);
    void (*pot_equals_finish)(prop_object_t o1, prop_object_t o2);
    void (*pot_lock)(void);
    void (*pot_unlock)(void);
};

struct _prop_object {
    const struct _prop_object_type* po_type;
    volatile uint32_t po_refcnt;
};

void _prop_object_init(struct _prop_object* po, const struct _prop_object_type* type);
void _prop_object_fini(struct _prop_object* po);

static inline bool _prop_object_is(const void* obj, const struct _prop_object_type* type) {
    return obj != nullptr && static_cast<const struct _prop_object*>(obj)->po_type == type;
}

extern const struct _prop_object_type _prop_object_type_array;
extern const struct _prop_object_type _prop_object_type_bool;
extern const struct _prop_object_type _prop_object_type_data;
extern const struct _prop_object_type _prop_object_type_dictionary;
extern const struct _prop_object_type _prop_object_type_dict_keysym;
extern const struct _prop_object_type _prop_object_type_number;
extern const struct _prop_object_type _prop_object_type_string;

// The common head of every iterator.
struct _prop_object_iterator {
    prop_object_t (*pi_next_object)(void* it);
    void (*pi_reset)(void* it);
    prop_object_t pi_obj;  // the container, on which the iterator holds a reference
};

// ---- Pools: link_set_prop_linkpools, initialised by prop_kern_init.
struct prop_pool_init {
    struct pool* ppi_pool;
    size_t ppi_size;
    const char* ppi_wchan;
};
#define _PROP_POOL_INIT(pp, size, wchan)                                  \
    struct pool pp;                                                      \
    static const struct prop_pool_init pp##_linkpool = {&pp, size, wchan}; \
    __link_set_add_rodata(prop_linkpools, pp##_linkpool)

// ---- The writer.
struct _prop_object_externalize_context {
    char* poec_buf;
    size_t poec_capacity;
    size_t poec_len;
    unsigned int poec_depth;
};

struct _prop_object_externalize_context* _prop_object_externalize_context_alloc(void);
// Leaves the buffer, which belongs to the caller.
void _prop_object_externalize_context_free(struct _prop_object_externalize_context* ctx);
bool _prop_object_externalize_append_char(struct _prop_object_externalize_context* ctx, unsigned char c);
bool _prop_object_externalize_append_cstring(struct _prop_object_externalize_context* ctx, const char* s);
bool _prop_object_externalize_append_encoded_cstring(struct _prop_object_externalize_context* ctx,
                                                      const char* s);
bool _prop_object_externalize_start_tag(struct _prop_object_externalize_context* ctx, const char* tag);
bool _prop_object_externalize_end_tag(struct _prop_object_externalize_context* ctx, const char* tag);
bool _prop_object_externalize_empty_tag(struct _prop_object_externalize_context* ctx, const char* tag);
bool _prop_object_externalize_header(struct _prop_object_externalize_context* ctx);
bool _prop_object_externalize_footer(struct _prop_object_externalize_context* ctx);
// The whole text of a dictionary or array, or NULL.
char* _prop_object_externalize(struct _prop_object* obj);
// A container and all it holds, walked on the work stack.
bool _prop_object_externalize_tree(struct _prop_object_externalize_context* ctx, void* obj);

// ---- The reader.
enum : int { _PROP_TAG_TYPE_START = 0, _PROP_TAG_TYPE_END = 1, _PROP_TAG_TYPE_EITHER = 2 };

struct _prop_object_internalize_context {
    const char* poic_xml;
    const char* poic_cp;
    const char* poic_tag_start;
    const char* poic_tagname;
    size_t poic_tagname_len;
    const char* poic_tagattr;
    size_t poic_tagattr_len;
    const char* poic_tagattrval;
    size_t poic_tagattrval_len;
    bool poic_is_empty_element;
    int poic_tag_type;
};

// Finishes an object (true; *obj holds it, or NULL on failure) or pushes a
// container whose next member starts at the current tag (false).
typedef bool (*prop_object_internalizer_t)(prop_stack_t stack, prop_object_t* obj,
                                           struct _prop_object_internalize_context* ctx);
// child NULL: abandon the container (release it, *obj NULL, true).
typedef bool (*prop_object_internalizer_continue_t)(prop_stack_t stack, prop_object_t* obj,
                                                    struct _prop_object_internalize_context* ctx,
                                                    void* data, prop_object_t child);

struct _prop_object_internalize_context* _prop_object_internalize_context_alloc(const char* xml);
void _prop_object_internalize_context_free(struct _prop_object_internalize_context* ctx);
bool _prop_object_internalize_find_tag(struct _prop_object_internalize_context* ctx, const char* tag,
                                       int type);
// Decodes up to the next "<"; target NULL only measures.
bool _prop_object_internalize_decode_string(struct _prop_object_internalize_context* ctx, char* target,
                                            size_t targsize, size_t* sizep, const char** cpp);
bool _prop_object_internalize_match(const char* str1, size_t len1, const char* str2, size_t len2);
prop_object_t _prop_object_internalize_by_tag(struct _prop_object_internalize_context* ctx);
prop_object_t _prop_generic_internalize(const char* xml, const char* master_tag);

// The reader's operations of each type.
bool _prop_array_internalize(prop_stack_t, prop_object_t*, struct _prop_object_internalize_context*);
bool _prop_bool_internalize(prop_stack_t, prop_object_t*, struct _prop_object_internalize_context*);
bool _prop_data_internalize(prop_stack_t, prop_object_t*, struct _prop_object_internalize_context*);
bool _prop_dictionary_internalize(prop_stack_t, prop_object_t*, struct _prop_object_internalize_context*);
bool _prop_number_internalize(prop_stack_t, prop_object_t*, struct _prop_object_internalize_context*);
bool _prop_string_internalize(prop_stack_t, prop_object_t*, struct _prop_object_internalize_context*);

// ---- Shared by the containers.
// For the writer, under the container's read lock: member i (and for a
// dictionary its key text); NULL past the end.
prop_object_t _prop_array_member_locked(prop_array_t a, unsigned int i);
prop_object_t _prop_dictionary_member_locked(prop_dictionary_t d, unsigned int i, const char** key);
unsigned int _prop_array_count_locked(prop_array_t a);
unsigned int _prop_dictionary_count_locked(prop_dictionary_t d);
uint32_t _prop_array_version_locked(prop_array_t a);
uint32_t _prop_dictionary_version_locked(prop_dictionary_t d);
void _prop_array_rdlock(prop_array_t a);
void _prop_array_unlock(prop_array_t a);
void _prop_dictionary_rdlock(prop_dictionary_t d);
void _prop_dictionary_unlock(prop_dictionary_t d);

// Typed number reads of the getters, with the width rules.
bool _prop_number_get_signed(prop_object_t o, unsigned int bits, int64_t* out);
bool _prop_number_get_unsigned(prop_object_t o, unsigned int bits, uint64_t* out);
// The copy a text getter hands out (kern_malloc), or NULL.
char* _prop_string_dup(prop_object_t s);

// For tests: whether anyone holds the container's lock.
bool _prop_array_lock_held(prop_array_t a);
bool _prop_dictionary_lock_held(prop_dictionary_t d);
