// Property lists: small trees of typed, reference-counted objects
// (dictionaries, arrays, strings, numbers, data, booleans) and their XML
// text form.  Failures are reported by NULL or false; nothing here panics
// on bad input.  Every object operation may sleep (pools and kern_malloc
// wait for memory) unless it says otherwise.
//
// Locks: each array and dictionary has its own reader/writer lock; the key
// symbols and the shared numbers each sit in one table under one mutex,
// always taken after a container's lock, never before it.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef void* prop_object_t;
typedef uint32_t prop_type_t;

// Four ASCII characters read as one big-endian number.
#define PROP_TYPE_UNKNOWN 0x00000000u
#define PROP_TYPE_ARRAY 0x61726179u       // aray
#define PROP_TYPE_BOOL 0x626f6f6cu        // bool
#define PROP_TYPE_DATA 0x64617461u        // data
#define PROP_TYPE_DICTIONARY 0x64696374u  // dict
#define PROP_TYPE_DICT_KEYSYM 0x646b6579u  // dkey
#define PROP_TYPE_NUMBER 0x6e6d6272u      // nmbr
#define PROP_TYPE_STRING 0x73746e67u      // stng

typedef struct _prop_array* prop_array_t;
typedef struct _prop_bool* prop_bool_t;
typedef struct _prop_data* prop_data_t;
typedef struct _prop_dictionary* prop_dictionary_t;
typedef struct _prop_dictionary_keysym* prop_dictionary_keysym_t;
typedef struct _prop_number* prop_number_t;
typedef struct _prop_string* prop_string_t;
typedef struct _prop_object_iterator* prop_object_iterator_t;

extern "C" {

// ---- Every object.
void prop_kern_init(void);  // once, from `main`: the object pools

void prop_object_retain(prop_object_t obj);
// Never fails and never recurses, however deep the tree.
void prop_object_release(prop_object_t obj);
prop_type_t prop_object_type(prop_object_t obj);  // 0 for NULL
bool prop_object_equals(prop_object_t o1, prop_object_t o2);
// *error (when given) becomes true when memory ran out; the result is then false.
bool prop_object_equals_with_error(prop_object_t o1, prop_object_t o2, bool* error);

prop_object_t prop_object_iterator_next(prop_object_iterator_t it);  // NULL at the end
void prop_object_iterator_reset(prop_object_iterator_t it);
void prop_object_iterator_release(prop_object_iterator_t it);

// ---- Dictionaries: keys of at most 128 characters, kept sorted.
#define PROP_DICT_KEY_MAX 128

prop_dictionary_t prop_dictionary_create(void);
prop_dictionary_t prop_dictionary_create_with_capacity(unsigned int capacity);
prop_dictionary_t prop_dictionary_copy(prop_dictionary_t d);
prop_dictionary_t prop_dictionary_copy_mutable(prop_dictionary_t d);
void prop_dictionary_make_immutable(prop_dictionary_t d);
unsigned int prop_dictionary_count(prop_dictionary_t d);
bool prop_dictionary_ensure_capacity(prop_dictionary_t d, unsigned int capacity);
// Iterates over the key symbols in key order.
prop_object_iterator_t prop_dictionary_iterator(prop_dictionary_t d);
prop_array_t prop_dictionary_all_keys(prop_dictionary_t d);

// No reference is taken for the caller.
prop_object_t prop_dictionary_get(prop_dictionary_t d, const char* key);
prop_object_t prop_dictionary_get_keysym(prop_dictionary_t d, prop_dictionary_keysym_t k);
// The dictionary takes its own reference; the caller keeps its own.
bool prop_dictionary_set(prop_dictionary_t d, const char* key, prop_object_t obj);
bool prop_dictionary_set_keysym(prop_dictionary_t d, prop_dictionary_keysym_t k, prop_object_t obj);
// Takes over the caller's reference whatever the result.
bool prop_dictionary_set_and_rel(prop_dictionary_t d, const char* key, prop_object_t obj);
void prop_dictionary_remove(prop_dictionary_t d, const char* key);
void prop_dictionary_remove_keysym(prop_dictionary_t d, prop_dictionary_keysym_t k);
bool prop_dictionary_equals(prop_dictionary_t d1, prop_dictionary_t d2);

const char* prop_dictionary_keysym_cstring_nocopy(prop_dictionary_keysym_t k);
bool prop_dictionary_keysym_equals(prop_dictionary_keysym_t k1, prop_dictionary_keysym_t k2);

// Typed getters write *out only on success; the number getters also fail
// when the stored number does not fit the width.
bool prop_dictionary_get_bool(prop_dictionary_t d, const char* key, bool* out);
bool prop_dictionary_set_bool(prop_dictionary_t d, const char* key, bool v);
bool prop_dictionary_get_int8(prop_dictionary_t d, const char* key, int8_t* out);
bool prop_dictionary_get_uint8(prop_dictionary_t d, const char* key, uint8_t* out);
bool prop_dictionary_get_int16(prop_dictionary_t d, const char* key, int16_t* out);
bool prop_dictionary_get_uint16(prop_dictionary_t d, const char* key, uint16_t* out);
bool prop_dictionary_get_int32(prop_dictionary_t d, const char* key, int32_t* out);
bool prop_dictionary_get_uint32(prop_dictionary_t d, const char* key, uint32_t* out);
bool prop_dictionary_get_int64(prop_dictionary_t d, const char* key, int64_t* out);
bool prop_dictionary_get_uint64(prop_dictionary_t d, const char* key, uint64_t* out);
bool prop_dictionary_set_int8(prop_dictionary_t d, const char* key, int8_t v);
bool prop_dictionary_set_uint8(prop_dictionary_t d, const char* key, uint8_t v);
bool prop_dictionary_set_int16(prop_dictionary_t d, const char* key, int16_t v);
bool prop_dictionary_set_uint16(prop_dictionary_t d, const char* key, uint16_t v);
bool prop_dictionary_set_int32(prop_dictionary_t d, const char* key, int32_t v);
bool prop_dictionary_set_uint32(prop_dictionary_t d, const char* key, uint32_t v);
bool prop_dictionary_set_int64(prop_dictionary_t d, const char* key, int64_t v);
bool prop_dictionary_set_uint64(prop_dictionary_t d, const char* key, uint64_t v);
// *out is a kern_malloc copy the caller frees with kern_free.
bool prop_dictionary_get_cstring(prop_dictionary_t d, const char* key, char** out);
bool prop_dictionary_set_cstring(prop_dictionary_t d, const char* key, const char* text);
bool prop_dictionary_get_cstring_nocopy(prop_dictionary_t d, const char* key, const char** out);
// text must outlive the string made for it.
bool prop_dictionary_set_cstring_nocopy(prop_dictionary_t d, const char* key, const char* text);
bool prop_dictionary_get_dict(prop_dictionary_t d, const char* key, prop_dictionary_t* out);

// ---- Arrays.
prop_array_t prop_array_create(void);
prop_array_t prop_array_create_with_capacity(unsigned int capacity);
prop_array_t prop_array_copy(prop_array_t a);
prop_array_t prop_array_copy_mutable(prop_array_t a);
unsigned int prop_array_capacity(prop_array_t a);
unsigned int prop_array_count(prop_array_t a);
bool prop_array_ensure_capacity(prop_array_t a, unsigned int capacity);
prop_object_iterator_t prop_array_iterator(prop_array_t a);
void prop_array_make_immutable(prop_array_t a);
bool prop_array_mutable(prop_array_t a);
prop_object_t prop_array_get(prop_array_t a, unsigned int i);  // no reference for the caller
bool prop_array_set(prop_array_t a, unsigned int i, prop_object_t obj);
bool prop_array_add(prop_array_t a, prop_object_t obj);
bool prop_array_add_and_rel(prop_array_t a, prop_object_t obj);
void prop_array_remove(prop_array_t a, unsigned int i);
bool prop_array_equals(prop_array_t a1, prop_array_t a2);

bool prop_array_get_bool(prop_array_t a, unsigned int i, bool* out);
bool prop_array_set_bool(prop_array_t a, unsigned int i, bool v);
bool prop_array_get_int8(prop_array_t a, unsigned int i, int8_t* out);
bool prop_array_get_uint8(prop_array_t a, unsigned int i, uint8_t* out);
bool prop_array_get_int16(prop_array_t a, unsigned int i, int16_t* out);
bool prop_array_get_uint16(prop_array_t a, unsigned int i, uint16_t* out);
bool prop_array_get_int32(prop_array_t a, unsigned int i, int32_t* out);
bool prop_array_get_uint32(prop_array_t a, unsigned int i, uint32_t* out);
bool prop_array_get_int64(prop_array_t a, unsigned int i, int64_t* out);
bool prop_array_get_uint64(prop_array_t a, unsigned int i, uint64_t* out);
bool prop_array_set_int8(prop_array_t a, unsigned int i, int8_t v);
bool prop_array_set_uint8(prop_array_t a, unsigned int i, uint8_t v);
bool prop_array_set_int16(prop_array_t a, unsigned int i, int16_t v);
bool prop_array_set_uint16(prop_array_t a, unsigned int i, uint16_t v);
bool prop_array_set_int32(prop_array_t a, unsigned int i, int32_t v);
bool prop_array_set_uint32(prop_array_t a, unsigned int i, uint32_t v);
bool prop_array_set_int64(prop_array_t a, unsigned int i, int64_t v);
bool prop_array_set_uint64(prop_array_t a, unsigned int i, uint64_t v);
bool prop_array_add_int8(prop_array_t a, int8_t v);
bool prop_array_add_uint8(prop_array_t a, uint8_t v);
bool prop_array_add_int16(prop_array_t a, int16_t v);
bool prop_array_add_uint16(prop_array_t a, uint16_t v);
bool prop_array_add_int32(prop_array_t a, int32_t v);
bool prop_array_add_uint32(prop_array_t a, uint32_t v);
bool prop_array_add_int64(prop_array_t a, int64_t v);
bool prop_array_add_uint64(prop_array_t a, uint64_t v);
bool prop_array_get_cstring(prop_array_t a, unsigned int i, char** out);
bool prop_array_set_cstring(prop_array_t a, unsigned int i, const char* text);
bool prop_array_get_cstring_nocopy(prop_array_t a, unsigned int i, const char** out);
bool prop_array_set_cstring_nocopy(prop_array_t a, unsigned int i, const char* text);

// ---- Strings.
prop_string_t prop_string_create(void);
prop_string_t prop_string_create_cstring(const char* text);
prop_string_t prop_string_create_cstring_nocopy(const char* text);
prop_string_t prop_string_copy(prop_string_t s);
prop_string_t prop_string_copy_mutable(prop_string_t s);
size_t prop_string_size(prop_string_t s);
bool prop_string_mutable(prop_string_t s);
char* prop_string_cstring(prop_string_t s);  // kern_malloc copy; the caller frees it
const char* prop_string_cstring_nocopy(prop_string_t s);
bool prop_string_append(prop_string_t s, prop_string_t t);
bool prop_string_append_cstring(prop_string_t s, const char* text);
bool prop_string_equals(prop_string_t s, prop_string_t t);
bool prop_string_equals_cstring(prop_string_t s, const char* text);

// ---- Numbers: one shared object per value record.
prop_number_t prop_number_create_integer(int64_t v);
prop_number_t prop_number_create_unsigned_integer(uint64_t v);
prop_number_t prop_number_copy(prop_number_t n);
bool prop_number_unsigned(prop_number_t n);
int prop_number_size(prop_number_t n);  // bits: 8, 16, 32 or 64; 0 for a non-number
int64_t prop_number_integer_value(prop_number_t n);
uint64_t prop_number_unsigned_integer_value(prop_number_t n);
bool prop_number_equals(prop_number_t n, prop_number_t m);
bool prop_number_equals_integer(prop_number_t n, int64_t v);
bool prop_number_equals_unsigned_integer(prop_number_t n, uint64_t v);

// ---- Opaque data.
prop_data_t prop_data_create_data(const void* bytes, size_t size);
prop_data_t prop_data_create_data_nocopy(const void* bytes, size_t size);
prop_data_t prop_data_copy(prop_data_t d);
size_t prop_data_size(prop_data_t d);
void* prop_data_data(prop_data_t d);  // kern_malloc copy, NULL for size 0
const void* prop_data_data_nocopy(prop_data_t d);
bool prop_data_equals(prop_data_t d, prop_data_t e);
bool prop_data_equals_data(prop_data_t d, const void* bytes, size_t size);

// ---- Booleans: two static objects, never freed.
prop_bool_t prop_bool_create(bool v);
prop_bool_t prop_bool_copy(prop_bool_t b);
bool prop_bool_true(prop_bool_t b);
bool prop_bool_equals(prop_bool_t b, prop_bool_t c);

// ---- Rule-driven reading of a dictionary.
typedef struct _prop_ingest_context* prop_ingest_context_t;
typedef enum {
    PROP_INGEST_ERROR_NO_ERROR = 0,
    PROP_INGEST_ERROR_NO_KEY = 1,
    PROP_INGEST_ERROR_WRONG_TYPE = 2,
    PROP_INGEST_ERROR_HANDLER_FAILED = 3,
} prop_ingest_error_t;
#define PROP_INGEST_FLAG_OPTIONAL 0x01

typedef bool (*prop_ingest_handler_t)(prop_ingest_context_t ctx, prop_object_t obj);
typedef struct {
    const char* pir_key;  // NULL ends a rule list
    prop_type_t pir_type;  // 0 accepts any type
    unsigned int pir_flags;
    prop_ingest_handler_t pir_func;
} prop_ingest_table_entry;

prop_ingest_context_t prop_ingest_context_alloc(void* priv);
void prop_ingest_context_free(prop_ingest_context_t ctx);
prop_ingest_error_t prop_ingest_context_error(prop_ingest_context_t ctx);
prop_type_t prop_ingest_context_type(prop_ingest_context_t ctx);
const char* prop_ingest_context_key(prop_ingest_context_t ctx);
void* prop_ingest_context_private(prop_ingest_context_t ctx);
bool prop_dictionary_ingest(prop_dictionary_t d, const prop_ingest_table_entry rules[],
                            prop_ingest_context_t ctx);

// ---- The XML text form.  Texts are NUL-terminated kern_malloc buffers
// that the caller frees with kern_free.
char* prop_dictionary_externalize(prop_dictionary_t d);
char* prop_array_externalize(prop_array_t a);
prop_dictionary_t prop_dictionary_internalize(const char* xml);
prop_array_t prop_array_internalize(const char* xml);

// ---- Across the user boundary: the XML text through a reference record
// in user memory.  On copy-in, len counts the text without a NUL; on
// copy-out, the text with its NUL, in a fresh region mapped into the
// calling process, which unmaps it when done.
struct proplist_buf {
    void* plb_addr;  // in the user's address space
    size_t plb_len;
};

// A copy-in of this many bytes or more is refused (EINVAL).
extern unsigned int prop_object_copyin_limit;

// The argument is copied in / copied out (ioctl command bits).
#define PROP_IOC_IN 0x80000000u
#define PROP_IOC_OUT 0x40000000u

int prop_dictionary_copyin(const struct proplist_buf* ref, prop_dictionary_t* dp);
int prop_array_copyin(const struct proplist_buf* ref, prop_array_t* ap);
int prop_dictionary_copyin_ioctl(const struct proplist_buf* ref, unsigned long cmd, prop_dictionary_t* dp);
int prop_array_copyin_ioctl(const struct proplist_buf* ref, unsigned long cmd, prop_array_t* ap);
int prop_dictionary_copyout(struct proplist_buf* ref, prop_dictionary_t d);
int prop_array_copyout(struct proplist_buf* ref, prop_array_t a);
int prop_dictionary_copyout_ioctl(struct proplist_buf* ref, unsigned long cmd, prop_dictionary_t d);
int prop_array_copyout_ioctl(struct proplist_buf* ref, unsigned long cmd, prop_array_t a);

}  // extern "C"
