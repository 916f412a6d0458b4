// Property paths: a sequence of up to 16 steps, each a dictionary key or
// an array index, naming an object inside a tree of property lists, and
// the operations that look up, create, replace and delete objects by path,
// with copy-on-write forms that leave the source tree as it is.
//
// Object operations return 0 or ENOENT (not found, or the path does not
// fit the tree), EEXIST, ENOMEM or EFTYPE (another type); path operations
// return NULL on failure.  Nothing here waits for memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/proplib.h"

#define PPATH_MAX_COMPONENTS 16

typedef struct _ppath_component ppath_component_t;
typedef struct _ppath ppath_t;

extern "C" {

// Zero-filled kernel memory, without waiting; NULL when there is none.
void* ppath_alloc(size_t size);
void ppath_free(void* ptr, size_t size);

ppath_component_t* ppath_idx(unsigned int idx);
ppath_component_t* ppath_key(const char* key);  // copies the key
ppath_component_t* ppath_component_retain(ppath_component_t* pc);
void ppath_component_release(ppath_component_t* pc);
int ppath_component_idx(const ppath_component_t* pc);  // -1 for a key
const char* ppath_component_key(const ppath_component_t* pc);  // NULL for an index

ppath_t* ppath_create(void);
ppath_t* ppath_retain(ppath_t* p);
void ppath_release(ppath_t* p);  // a count already at 0 stops the kernel
unsigned int ppath_length(const ppath_t* p);
ppath_component_t* ppath_component_at(const ppath_t* p, unsigned int i);  // with a reference
ppath_t* ppath_push(ppath_t* p, ppath_component_t* pc);
ppath_t* ppath_pop(ppath_t* p, ppath_component_t** pcp);
ppath_t* ppath_push_idx(ppath_t* p, unsigned int idx);
ppath_t* ppath_push_key(ppath_t* p, const char* key);
ppath_t* ppath_replace_idx(ppath_t* p, unsigned int idx);
ppath_t* ppath_replace_key(ppath_t* p, const char* key);
ppath_t* ppath_copy(const ppath_t* p);
ppath_t* ppath_subpath(const ppath_t* p, unsigned int first, unsigned int end);

prop_object_t ppath_lookup(prop_object_t o, const ppath_t* p);  // no reference taken
int ppath_create_object(prop_object_t o, const ppath_t* p, prop_object_t v);
int ppath_set_object(prop_object_t o, const ppath_t* p, prop_object_t v);
int ppath_get_object(prop_object_t o, const ppath_t* p, prop_object_t* vp);
int ppath_delete_object(prop_object_t o, const ppath_t* p);
int ppath_copyset_object(prop_object_t o, prop_object_t* resultp, const ppath_t* p, prop_object_t v);
int ppath_copydel_object(prop_object_t o, prop_object_t* resultp, const ppath_t* p);

int ppath_create_bool(prop_object_t o, const ppath_t* p, bool v);
int ppath_set_bool(prop_object_t o, const ppath_t* p, bool v);
int ppath_get_bool(prop_object_t o, const ppath_t* p, bool* vp);
int ppath_delete_bool(prop_object_t o, const ppath_t* p);
int ppath_copyset_bool(prop_object_t o, prop_object_t* resultp, const ppath_t* p, bool v);
int ppath_copydel_bool(prop_object_t o, prop_object_t* resultp, const ppath_t* p);

int ppath_create_data(prop_object_t o, const ppath_t* p, const void* data, size_t size);
int ppath_set_data(prop_object_t o, const ppath_t* p, const void* data, size_t size);
int ppath_get_data(prop_object_t o, const ppath_t* p, const void** datap, size_t* sizep);
int ppath_dup_data(prop_object_t o, const ppath_t* p, void** datap, size_t* sizep);
int ppath_delete_data(prop_object_t o, const ppath_t* p);
int ppath_copyset_data(prop_object_t o, prop_object_t* resultp, const ppath_t* p, const void* data, size_t size);
int ppath_copydel_data(prop_object_t o, prop_object_t* resultp, const ppath_t* p);

int ppath_create_int64(prop_object_t o, const ppath_t* p, int64_t v);
int ppath_set_int64(prop_object_t o, const ppath_t* p, int64_t v);
int ppath_get_int64(prop_object_t o, const ppath_t* p, int64_t* vp);
int ppath_delete_int64(prop_object_t o, const ppath_t* p);
int ppath_copyset_int64(prop_object_t o, prop_object_t* resultp, const ppath_t* p, int64_t v);
int ppath_copydel_int64(prop_object_t o, prop_object_t* resultp, const ppath_t* p);

int ppath_create_uint64(prop_object_t o, const ppath_t* p, uint64_t v);
int ppath_set_uint64(prop_object_t o, const ppath_t* p, uint64_t v);
int ppath_get_uint64(prop_object_t o, const ppath_t* p, uint64_t* vp);
int ppath_delete_uint64(prop_object_t o, const ppath_t* p);
int ppath_copyset_uint64(prop_object_t o, prop_object_t* resultp, const ppath_t* p, uint64_t v);
int ppath_copydel_uint64(prop_object_t o, prop_object_t* resultp, const ppath_t* p);

int ppath_create_string(prop_object_t o, const ppath_t* p, const char* s);
int ppath_set_string(prop_object_t o, const ppath_t* p, const char* s);
int ppath_get_string(prop_object_t o, const ppath_t* p, const char** sp);
int ppath_dup_string(prop_object_t o, const ppath_t* p, char** sp);  // kern_malloc copy
int ppath_delete_string(prop_object_t o, const ppath_t* p);
int ppath_copyset_string(prop_object_t o, prop_object_t* resultp, const ppath_t* p, const char* s);
int ppath_copydel_string(prop_object_t o, prop_object_t* resultp, const ppath_t* p);

}  // extern "C"
