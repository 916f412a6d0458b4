// Specific data: per-object private pointers that independent subsystems
// attach to objects of one kind (processes, LWPs, credentials, mounts)
// through keys of that kind's domain, each key with a destructor that runs
// when the object goes or the key is deleted.
//
// Locks: the domain mutex guards the key array and the container list; a
// reference's lock guards its container pointer and slots.  The domain
// mutex is taken before a reference's lock.  Containers only grow, so the
// owner of an object may read its own data without a lock.
#pragma once

#include <stddef.h>

#include "sys/mutex.h"

typedef unsigned int specificdata_key_t;
typedef void (*specificdata_dtor_t)(void*);
typedef struct specificdata_domain* specificdata_domain_t;

// A reference's slots; containers only grow (a store past sc_nkey
// replaces the container).
struct specificdata_container {
    size_t sc_nkey;
    struct {
        struct specificdata_container* le_next;
        struct specificdata_container** le_prev;
    } sc_list;
    void* sc_data[];  // sc_nkey slots
};

// Embedded in each object that carries specific data.
typedef struct specificdata_reference {
    struct specificdata_container* specdataref_container;  // NULL until the first store
    kmutex_t specdataref_lock;
} specificdata_reference;

extern "C" {
specificdata_domain_t specificdata_domain_create(void);
[[noreturn]] void specificdata_domain_delete(specificdata_domain_t sd);
// 0, with the lowest free key (a NULL destructor does nothing).
int specificdata_key_create(specificdata_domain_t sd, specificdata_key_t* keyp, specificdata_dtor_t dtor);
// Runs the key's destructor over every object's datum, then frees the key.
void specificdata_key_delete(specificdata_domain_t sd, specificdata_key_t key);
int specificdata_init(specificdata_domain_t sd, specificdata_reference* ref);
// Runs every stored datum's destructor once; the reference is dead after.
void specificdata_fini(specificdata_domain_t sd, specificdata_reference* ref);
// NULL when nothing is stored under key.
void* specificdata_getspecific(specificdata_domain_t sd, specificdata_reference* ref, specificdata_key_t key);
// For data only the object's owner touches: no lock.
void* specificdata_getspecific_unlocked(specificdata_domain_t sd, specificdata_reference* ref,
                                        specificdata_key_t key);
// May sleep (a container grows); a key never created panics.
void specificdata_setspecific(specificdata_domain_t sd, specificdata_reference* ref, specificdata_key_t key,
                              void* data);
void specificdata_noop_dtor(void* data);
}

// specificdata_getspecific_unlocked's read, inline for an owner's hot path.
inline void* specificdata_peek(const specificdata_reference* ref, specificdata_key_t key) {
    const struct specificdata_container* sc = ref->specdataref_container;
    return sc == nullptr || key >= sc->sc_nkey ? nullptr : sc->sc_data[key];
}
