// Specific-data domains and keys (sys/specificdata.h).

#include "sys/specificdata.h"

#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"

// Lets objects carry private data pointers under keys that are handed out per domain. Each
// object's reference points to a container, an array indexed by key, which is built or enlarged by
// the first store that needs the slot. The domain lists its containers so that deleting a key can
// reach every datum stored under it. sd_lock guards the key table and that list, specdataref_lock
// guards one reference, and where both are held sd_lock is taken first.
struct specificdata_domain {
    kmutex_t sd_lock;
    unsigned int sd_nkey;
    struct specificdata_container* sd_list;  // every container of the domain
    specificdata_dtor_t* sd_keys;            // NULL marks a free key
};

namespace {

size_t container_size(size_t nkey) {
    return sizeof(struct specificdata_container) + nkey * sizeof(void*);
}

using container_list = ilist<&specificdata_container::sc_list>;

void container_link(specificdata_domain_t sd, struct specificdata_container* sc) {
    container_list(sd->sd_list).insert_head(sc);
}

void container_unlink(struct specificdata_container* sc) { container_list::remove(sc); }

// Clears the slot before the destructor runs, so that a destructor which
// looks the datum up again sees it gone.  Domain mutex held.
void destroy_datum(specificdata_domain_t sd, struct specificdata_container* sc, specificdata_key_t key) {
    // A container has only the slots that existed when it was built, so a key created later may
    // have none here.
    if (key >= sc->sc_nkey) return;
    void* data = sc->sc_data[key];
    sc->sc_data[key] = nullptr;
    // In range because sd_nkey never shrinks and no container is built larger than it. The
    // destructor runs under sd_lock and so must not call anything that takes that lock.
    specificdata_dtor_t dtor = sd->sd_keys[key];
    if (data != nullptr && dtor != nullptr) dtor(data);
}

void* lookup(struct specificdata_container* sc, specificdata_key_t key) {
    // A missing container or slot means nothing was stored under the key, which reads as null.
    if (sc == nullptr || key >= sc->sc_nkey) return nullptr;
    return sc->sc_data[key];
}

}  // namespace

extern "C" {

void specificdata_noop_dtor(void*) {}

specificdata_domain_t specificdata_domain_create(void) {
    auto* sd = static_cast<specificdata_domain_t>(kmem_zalloc(sizeof(struct specificdata_domain), KM_SLEEPOK));
    mutex_init(&sd->sd_lock, MUTEX_DEFAULT, SPL_NONE);
    return sd;
}

void specificdata_domain_delete(specificdata_domain_t) { panic("specificdata_domain_delete: not implemented"); }

int specificdata_key_create(specificdata_domain_t sd, specificdata_key_t* keyp, specificdata_dtor_t dtor) {
    // A null entry would make the key look free, so a key without a destructor gets one that does
    // nothing.
    if (dtor == nullptr) dtor = specificdata_noop_dtor;
    mutex_enter(&sd->sd_lock);
    specificdata_key_t key = 0;
    while (key < sd->sd_nkey && sd->sd_keys[key] != nullptr) key++;
    // The lowest free key is reused first: with keys 0 to 2 in use and 1 deleted, the next create
    // returns 1. With all three in use the table grows to four and the new key is 3.
    if (key == sd->sd_nkey) {
        auto* keys = static_cast<specificdata_dtor_t*>(
            kmem_alloc((sd->sd_nkey + 1) * sizeof(specificdata_dtor_t), KM_SLEEPOK));
        for (unsigned int i = 0; i < sd->sd_nkey; i++) keys[i] = sd->sd_keys[i];
        if (sd->sd_keys != nullptr) kmem_free(sd->sd_keys, sd->sd_nkey * sizeof(specificdata_dtor_t));
        sd->sd_keys = keys;
        sd->sd_nkey++;
    }
    sd->sd_keys[key] = dtor;
    mutex_exit(&sd->sd_lock);
    *keyp = key;
    return 0;
}

void specificdata_key_delete(specificdata_domain_t sd, specificdata_key_t key) {
    mutex_enter(&sd->sd_lock);
    if (key < sd->sd_nkey) {
        // Data goes before the entry is cleared, since destroy_datum reads the destructor from it.
        // The sweep also keeps a later owner of the same key from finding old data.
        for (struct specificdata_container* sc : container_list(sd->sd_list)) destroy_datum(sd, sc, key);
        sd->sd_keys[key] = nullptr;
    }
    mutex_exit(&sd->sd_lock);
}

int specificdata_init(specificdata_domain_t, specificdata_reference* ref) {
    // No container is allocated until the first store.
    ref->specdataref_container = nullptr;
    mutex_init(&ref->specdataref_lock, MUTEX_DEFAULT, SPL_NONE);
    return 0;
}

void specificdata_fini(specificdata_domain_t sd, specificdata_reference* ref) {
    mutex_destroy(&ref->specdataref_lock);
    struct specificdata_container* sc = ref->specdataref_container;
    if (sc == nullptr) return;
    ref->specdataref_container = nullptr;
    mutex_enter(&sd->sd_lock);
    // Off the list under sd_lock before it is freed, so that a key deletion cannot walk into it.
    container_unlink(sc);
    for (specificdata_key_t key = 0; key < sc->sc_nkey; key++) destroy_datum(sd, sc, key);
    mutex_exit(&sd->sd_lock);
    kmem_free(sc, container_size(sc->sc_nkey));
}

void* specificdata_getspecific(specificdata_domain_t, specificdata_reference* ref, specificdata_key_t key) {
    mutex_enter(&ref->specdataref_lock);
    void* data = lookup(ref->specdataref_container, key);
    mutex_exit(&ref->specdataref_lock);
    return data;
}

void* specificdata_getspecific_unlocked(specificdata_domain_t, specificdata_reference* ref,
                                        specificdata_key_t key) {
    // Takes no lock here, so the caller must keep out a store that enlarges the container, as that
    // frees the old one.
    return specificdata_peek(ref, key);
}

void specificdata_setspecific(specificdata_domain_t sd, specificdata_reference* ref, specificdata_key_t key,
                              void* data) {
    mutex_enter(&ref->specdataref_lock);
    struct specificdata_container* sc = ref->specdataref_container;
    if (sc != nullptr && key < sc->sc_nkey) {
        // Overwrites the old pointer without running its destructor.
        sc->sc_data[key] = data;
        mutex_exit(&ref->specdataref_lock);
        return;
    }
    // Dropped because sd_lock must be taken first; the reference may change in between, so it is
    // checked again below.
    mutex_exit(&ref->specdataref_lock);

    // Slow path: a container with a slot for every key there is now.
    mutex_enter(&sd->sd_lock);
    if (key >= sd->sd_nkey) panic("specificdata_setspecific");
    size_t nkey = sd->sd_nkey;
    // Allocated before the reference lock is retaken, as the allocation may sleep. Zeroed, so
    // slots not filled below read as null.
    auto* nsc = static_cast<struct specificdata_container*>(kmem_zalloc(container_size(nkey), KM_SLEEPOK));
    nsc->sc_nkey = nkey;
    mutex_enter(&ref->specdataref_lock);
    sc = ref->specdataref_container;
    if (sc != nullptr && key < sc->sc_nkey) {
        // Another store grew it meanwhile.
        sc->sc_data[key] = data;
        mutex_exit(&ref->specdataref_lock);
        mutex_exit(&sd->sd_lock);
        kmem_free(nsc, container_size(nkey));
        return;
    }
    if (sc != nullptr) {
        // Storing key 3 with two old slots and five keys copies slots 0 and 1, sets 3 and leaves 2
        // and 4 null.
        for (size_t i = 0; i < sc->sc_nkey; i++) nsc->sc_data[i] = sc->sc_data[i];
        container_unlink(sc);
    }
    nsc->sc_data[key] = data;
    container_link(sd, nsc);
    ref->specdataref_container = nsc;
    mutex_exit(&ref->specdataref_lock);
    mutex_exit(&sd->sd_lock);
    // Neither the list nor the reference points to the old container now, so it is freed with no
    // lock held.
    if (sc != nullptr) kmem_free(sc, container_size(sc->sc_nkey));
}

}  // extern "C"
