// Autoconfiguration: the driver and table registries, the search for a
// device's children, device allocation and attachment, detach and the
// device list's reader/writer and garbage rules, deferred configuration,
// finalization and device iteration.  See sys/device.h.

#include "sys/device.h"

#include <machine/intr.h>

#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/rnd.h"
#include "sys/sysctl.h"

#include "kern/subr_autoconf_internal.h"
#include "sys/systm.h"

// Builds and tears down the device tree from tables of configuration rows. A parent reports a
// child through config_found_sm_loc, which searches the tables for the best row and passes it to
// config_attach_loc; that allocates the device, gives it a unit, links it into alldevs, calls the
// driver's attach function and then runs work its children deferred. config_detach reverses this.
// Walkers of alldevs are counted and see the list as of one generation, so a device detached
// during a walk is marked and unlinked later. config_init must run first; config_finalize waits
// for pending work.
devicelist alldevs = {nullptr, &alldevs.tqh_first};

namespace {

struct cfdriverlist {
    struct cfdriver* lh_first;
};
struct cftablelist {
    struct cftable* tqh_first;
    struct cftable** tqh_last;
};

// One postponed call of dc_func on dc_dev. The same record serves the three queues below;
// config_queue_append allocates it and whoever takes it off a queue frees it.
struct deferred_config {
    struct {
        struct deferred_config* tqe_next;
        struct deferred_config** tqe_prev;
    } dc_queue;
    device_t dc_dev;
    void (*dc_func)(device_t);
};
struct deferred_config_head {
    struct deferred_config* tqh_first;
    struct deferred_config** tqh_last;
};

// One finalization hook, identified by the pair of f_func and f_dev. A nonzero return from f_func
// makes config_finalize run another pass.
struct finalize_hook {
    struct {
        struct finalize_hook* tqe_next;
        struct finalize_hook** tqe_prev;
    } f_list;
    int (*f_func)(device_t);
    device_t f_dev;
};
struct finalize_hook_head {
    struct finalize_hook* tqh_first;
    struct finalize_hook** tqh_last;
};

#if __SIZEOF_POINTER__ == 4
// Two links, a device and a function pointer: four 4-byte words.
static_assert(sizeof(struct deferred_config) == 16);
static_assert(sizeof(struct finalize_hook) == 16);
#endif

cfdriverlist allcfdrivers = {nullptr};
// The tail pointer starts at the head's own first field, so an append to the empty list writes
// tqh_first without a special case. The static queues below start the same way.
cftablelist allcftables = {nullptr, &allcftables.tqh_first};
struct cftable initcftable;
// Starts at 1 because dv_del_gen 0 means not deleted: a device marked at generation 0 would still
// look alive.
uint64_t alldevs_gen = 1;
// Readers walking alldevs. Both this and the writer count change under alldevs_mtx, and both must
// be 0 before a device is unlinked.
int alldevs_nread;
// Writers walking the list, plus detaches in progress and unit arrays being grown, which use the
// same count to hold off unlinking.
int alldevs_nwrite;
// Set when a device is marked and cleared when a scan finds none, which spares
// config_collect_garbage the scan when nothing was marked.
bool alldevs_garbage;

deferred_config_head deferred_config_queue = {nullptr, &deferred_config_queue.tqh_first};
// Work held until the interrupt configuration threads run. It is counted in config_pending, so
// config_finalize waits for it.
deferred_config_head interrupt_config_queue = {nullptr, &interrupt_config_queue.tqh_first};
// Work held until the root file system is mounted. It is not counted in config_pending;
// config_finalize_mountroot joins the threads that run it instead.
deferred_config_head mountroot_config_queue = {nullptr, &mountroot_config_queue.tqh_first};
finalize_hook_head config_finalize_list = {nullptr, &config_finalize_list.tqh_first};

// Guards config_pending, and the clearing of config_do_twiddle against a config_twiddle_fn that is
// running.
kmutex_t config_misc_lock;
kcondvar_t config_misc_cv;
callout_t config_twiddle_ch;

constexpr int interrupt_config_threads = 8;
constexpr int mountroot_config_threads = 2;
// Handles of the mount-root threads, null before their creation and again after the join. A single
// entry is null where its thread could not be created.
struct lwp** mountroot_config_lwpids;
size_t mountroot_config_lwpids_size;

using driver_view = ilist<&cfdriver::cd_list>;
using attach_view = ilist<&cfattach::ca_list>;
using table_view = itailq<&cftable::ct_list>;
using dev_view = itailq<&device::dv_list>;
using dc_view = itailq<&deferred_config::dc_queue>;
using hook_view = itailq<&finalize_hook::f_list>;

// Names compared first by their first character: most differ there.
inline bool name_eq(const char* a, const char* b) { return a[0] == b[0] && libkern::strcmp(a, b) == 0; }

// ---- The device list's entry rule.

void config_devunlink(device_t dev, devicelist* garbage);

// Moves marked devices from alldevs to the garbage list, with alldevs_mtx held. It does nothing
// while a reader or writer is counted, since a walker may hold a pointer into the links. After an
// unlink the search starts again from the head, and a pass without a find clears alldevs_garbage.
void config_collect_garbage(devicelist* garbage) {
    while (alldevs_nwrite == 0 && alldevs_nread == 0 && alldevs_garbage) {
        device_t dv = nullptr;
        for (device_t d : dev_view(alldevs))
            if (d->dv_del_gen != 0) {
                dv = d;
                break;
            }
        if (dv == nullptr) {
            alldevs_garbage = false;
            break;
        }
        config_devunlink(dv, garbage);
    }
}

// Initializes the garbage list, so the same variable may be used again once config_alldevs_exit
// has emptied it, but not before. Entering is also the point where devices left by finished walks
// are unlinked.
void config_alldevs_enter(devicelist* garbage) ACQUIRE(alldevs_mtx) {
    dev_view(*garbage).init();
    mutex_spin_enter(&alldevs_mtx);
    config_collect_garbage(garbage);
}

// Undoes the two layouts of config_devalloc: with DEVF_PRIV_ALLOC the private data and the device
// are separate blocks, otherwise one block of ca_devsize holds both. Freeing dv_private in the
// second case would free the device twice.
void config_devfree(device_t dev) {
    struct cfattach* ca = dev->dv_cfattach;
    const bool apart = (dev->dv_flags & DEVF_PRIV_ALLOC) != 0;
    if (ca->ca_devsize > 0 && apart && dev->dv_private != nullptr) kmem_free(dev->dv_private, ca->ca_devsize);
    if (apart)
        kmem_free(dev, sizeof(struct device));
    else
        kmem_free(dev, ca->ca_devsize);
}

// Frees a device that is already off alldevs, with what hangs on it. The device itself goes last
// because the steps before it still read its fields.
void config_devdelete(device_t dev) {
    if (dev->dv_garbage.dg_devs != nullptr)
        kmem_free(dev->dv_garbage.dg_devs, sizeof(device_t) * static_cast<size_t>(dev->dv_garbage.dg_ndevs));
    cv_destroy(&dev->dv_lock.dvl_cv);
    mutex_destroy(&dev->dv_lock.dvl_mtx);
    if (dev->dv_properties != nullptr) prop_object_release(dev->dv_properties);
    if (dev->dv_activity_count != 0) panic("%s with registered handlers", "config_devdelete");
    if (dev->dv_locators != nullptr) {
        // The allocation starts one int before dv_locators, and that hidden int holds its size in
        // bytes. With two locators and 4-byte ints it holds 12.
        int* base = dev->dv_locators - 1;
        kmem_free(base, static_cast<size_t>(*base));
    }
    config_devfree(dev);
}

void config_dump_garbage(devicelist* garbage) {
    dev_view g(*garbage);
    while (device_t dv = g.remove_head()) config_devdelete(dv);
}

// The order matters: deleting frees memory and destroys locks, which is done after the spin mutex
// is dropped.
void config_alldevs_exit(devicelist* garbage) RELEASE(alldevs_mtx) {
    mutex_spin_exit(&alldevs_mtx);
    config_dump_garbage(garbage);
}

// alldevs_mtx held.
void config_devunlink(device_t dev, devicelist* garbage) {
    struct cfdriver* cd = dev->dv_cfdriver;
    dev_view(alldevs).remove(dev);
    dev_view(*garbage).insert_tail(dev);
    // The slot is cleared here and not at the start of a detach, so a unit number is not given out
    // again while its old device is still linked.
    cd->cd_devs[dev->dv_unit] = nullptr;
    bool empty = true;
    for (int i = 0; i < cd->cd_ndevs; i++)
        if (cd->cd_devs[i] != nullptr) {
            empty = false;
            break;
        }
    if (empty) {
        // The last unit takes the driver's array with it, to be freed by config_devdelete outside
        // the mutex. The driver is left with a null array of length 0, from which
        // config_unit_alloc can grow it again.
        dev->dv_garbage.dg_devs = cd->cd_devs;
        dev->dv_garbage.dg_ndevs = cd->cd_ndevs;
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
}

// alldevs_mtx held: unlinked at once when nobody walks the list, else
// marked for the next entry with no walker.
void config_devdelete_mark(device_t dev, devicelist* garbage) {
    if (alldevs_nread == 0 && alldevs_nwrite == 0) {
        config_devunlink(dev, garbage);
    } else {
        // The current counter is above the generation of every iterator started so far, so those
        // walks still see the device and later ones do not.
        dev->dv_del_gen = alldevs_gen;
        alldevs_garbage = true;
    }
}

// ---- Registration of the bootstrap lists and components.

int frob_cfdrivervec(struct cfdriver* const* cfdriverv, int (*dr)(struct cfdriver*),
                     int (*undo)(struct cfdriver*), const char* style, bool dopanic) {
    int i = 0;
    int error = 0;
    for (; cfdriverv[i] != nullptr; i++) {
        if ((error = dr(cfdriverv[i])) != 0) {
            // The callers that pass a null undo also pass dopanic, so the rollback below is not
            // reached without an undo function.
            if (dopanic) panic("configure: `%s' driver %s failed: %d", cfdriverv[i]->cd_name, style, error);
            kern::printf("configure: `%s' driver %s failed: %d", cfdriverv[i]->cd_name, style, error);
            break;
        }
    }
    if (error == 0) return 0;
    // Undoes the entries before the failed one in reverse order: if entry 2 fails, 1 and then 0
    // are undone. The failed entry itself is left alone, and undo errors are ignored.
    kern::printf("\n");
    while (--i >= 0) (void)undo(cfdriverv[i]);
    return error;
}

int frob_cfattachvec(const struct cfattachinit* cfattachv, int (*dr)(const char*, struct cfattach*),
                     int (*undo)(const char*, struct cfattach*), const char* style, bool dopanic) {
    int error = 0;
    int i = 0;
    int j = 0;
    for (; cfattachv[i].cfai_name != nullptr; i++) {
        for (j = 0; cfattachv[i].cfai_list[j] != nullptr; j++) {
            struct cfattach* ca = cfattachv[i].cfai_list[j];
            if ((error = dr(cfattachv[i].cfai_name, ca)) != 0) {
                if (dopanic)
                    panic("configure: attachment `%s' of `%s' driver %s failed: %d", ca->ca_name,
                          cfattachv[i].cfai_name, style, error);
                kern::printf("configure: attachment `%s' of `%s' driver %s failed: %d", ca->ca_name,
                       cfattachv[i].cfai_name, style, error);
                goto bad;
            }
        }
    }
    return 0;
bad:
    kern::printf("\n");
    // Walks back from the failure point. If the second attachment of the second driver fails, j is
    // 1, so the first one of that driver is undone; then i drops to 0, the inner loop counts that
    // driver's list, and its attachments are undone from the last to the first.
    for (;;) {
        while (--j >= 0) (void)undo(cfattachv[i].cfai_name, cfattachv[i].cfai_list[j]);
        if (--i < 0) break;
        for (j = 0; cfattachv[i].cfai_list[j] != nullptr; j++) {
        }
    }
    return error;
}

// ---- Search.

struct matchinfo {
    cfsubmatch_t fn;
    device_t parent;
    const int* locs;
    void* aux;
    struct cfdata* match;
    // Starts at 0, so a row whose match function returns 0 or less is not chosen.
    int pri;
};

// The row's parent description fits parent.
bool cfparent_match(const device_t parent, const struct cfparent* cfp) {
    struct cfdriver* pcd = parent->dv_cfdriver;
    // A parent whose driver offers no interface attributes cannot have children.
    if (pcd->cd_attrs == nullptr) return false;
    bool offers = false;
    for (const struct cfiattrdata* const* cpp = pcd->cd_attrs; *cpp != nullptr; cpp++)
        if (name_eq((*cpp)->ci_name, cfp->cfp_iattr)) {
            offers = true;
            break;
        }
    if (!offers) return false;
    // A row without a parent name fits whatever parent offers the attribute. With a name, the
    // driver must agree too, and the unit as well unless it is DEVUNIT_ANY.
    if (cfp->cfp_parent == nullptr) return true;
    if (!name_eq(pcd->cd_name, cfp->cfp_parent)) return false;
    return cfp->cfp_unit == DEVUNIT_ANY || parent->dv_unit == cfp->cfp_unit;
}

void mapply(struct matchinfo* m, struct cfdata* cf) {
    // A submatch function replaces config_match and is the one way the locators reach the
    // decision; without it m->locs is ignored.
    const int pri = m->fn != nullptr ? m->fn(m->parent, cf, m->locs, m->aux) : config_match(m->parent, cf, m->aux);
    // Strictly greater, so the earlier row wins a tie: priorities 1, 3, 3 select the second row.
    if (pri > m->pri) {
        m->match = cf;
        m->pri = pri;
    }
}

// Every other numbered row of this driver and unit, in every table,
// takes state `to` when in state `from`.
void config_mark_rows(const char* name, int unit, int from, int to) {
    // Starred rows are in a state of their own, so the calls that switch between NOTFOUND and
    // FOUND pass them by and they go on matching.
    for (struct cftable* ct : table_view(allcftables))
        for (struct cfdata* cf = ct->ct_cfdata; cf->cf_name != nullptr; cf++)
            if (cf->cf_unit == unit && cf->cf_fstate == from && name_eq(cf->cf_name, name)) cf->cf_fstate = static_cast<int16_t>(to);
}

// ---- Device allocation.

// alldevs_mtx held; may drop and retake it to grow the array.  The unit,
// or -1.
int config_unit_alloc(device_t dev, struct cfdriver* cd, const struct cfdata* cf) REQUIRES(alldevs_mtx) {
    // Each turn chooses a unit afresh, because growing the array drops the mutex and another
    // thread may have taken a slot meanwhile. A turn that grew the array does not return; the next
    // one stores the device.
    for (;;) {
        int unit;
        if (cf->cf_fstate == CFSTATE_STAR) {
            // A starred row takes the first free unit from cf_unit up. With units 0 and 1 taken
            // and cf_unit 0 it gets 2, even when that lies just past the end of the array.
            for (unit = cf->cf_unit; unit < cd->cd_ndevs; unit++)
                if (cd->cd_devs[unit] == nullptr) break;
            // None free below the end: the first beyond it.
        } else {
            unit = cf->cf_unit;
            // A numbered row insists on its unit, so a taken slot is a failure and not a reason to
            // look further.
            if (unit < cd->cd_ndevs && cd->cd_devs[unit] != nullptr) return -1;
        }
        if (unit < 0) return -1;
        if (unit < cd->cd_ndevs) {
            cd->cd_devs[unit] = dev;
            dev->dv_unit = unit;
            return unit;
        }
        // config_makeroom: grow, without holding the mutex across the allocation.
        int nndevs = cd->cd_ndevs > 4 ? cd->cd_ndevs : 4;
        while (nndevs <= unit) nndevs *= 2;
        // The new size doubles from at least 4 until the unit fits: unit 9 on an empty array gives
        // 4, 8, 16, and unit 4 on an array of 4 gives 8. The old array and length are remembered
        // to notice a change made while the mutex is dropped.
        device_t* const odevs = cd->cd_devs;
        const int ondevs = cd->cd_ndevs;
        // Counts as a writer while the mutex is dropped. Otherwise a detach could empty the driver
        // and hand the old array to the dying device to be freed.
        alldevs_nwrite++;
        mutex_spin_exit(&alldevs_mtx);
        auto* ndevs = static_cast<device_t*>(kmem_alloc(sizeof(device_t) * static_cast<size_t>(nndevs), KM_SLEEPOK));
        if (ndevs == nullptr) panic("%s: could not expand cd_devs", "config_makeroom");
        mutex_spin_enter(&alldevs_mtx);
        if (cd->cd_devs != odevs || cd->cd_ndevs != ondevs) {
            // Someone else grew it meanwhile: choose again.
            alldevs_nwrite--;
            mutex_spin_exit(&alldevs_mtx);
            kmem_free(ndevs, sizeof(device_t) * static_cast<size_t>(nndevs));
            mutex_spin_enter(&alldevs_mtx);
            continue;
        }
        for (int i = 0; i < nndevs; i++) ndevs[i] = i < ondevs ? odevs[i] : nullptr;
        cd->cd_devs = ndevs;
        cd->cd_ndevs = nndevs;
        alldevs_nwrite--;
        // The old array is freed without the mutex. No unit has been reserved yet, so the loop
        // goes round and searches again.
        if (odevs != nullptr) {
            mutex_spin_exit(&alldevs_mtx);
            kmem_free(odevs, sizeof(device_t) * static_cast<size_t>(ondevs));
            mutex_spin_enter(&alldevs_mtx);
        }
    }
}

// Describes the device in a property dictionary: driver, unit and the interface attributes with
// their locators. Running out of memory is not reported; the dictionary then stays absent or
// incomplete.
void config_devprops(device_t dev, struct cfdriver* cd) {
    prop_dictionary_t dict = prop_dictionary_create();
    dev->dv_properties = dict;
    if (dict == nullptr) return;
    (void)prop_dictionary_set_cstring_nocopy(dict, "device-driver", cd->cd_name);
    (void)prop_dictionary_set_uint16(dict, "device-unit", static_cast<uint16_t>(dev->dv_unit));
    if (cd->cd_attrs == nullptr) return;
    prop_array_t attrs = prop_array_create();
    if (attrs == nullptr) return;
    for (const struct cfiattrdata* const* cpp = cd->cd_attrs; *cpp != nullptr; cpp++) {
        const struct cfiattrdata* ia = *cpp;
        prop_dictionary_t attr = prop_dictionary_create();
        if (attr == nullptr) break;
        (void)prop_dictionary_set_cstring_nocopy(attr, "attribute-name", ia->ci_name);
        if (ia->ci_loclen > 0) {
            prop_array_t locs = prop_array_create();
            if (locs != nullptr) {
                for (int i = 0; i < ia->ci_loclen; i++) {
                    prop_dictionary_t loc = prop_dictionary_create();
                    if (loc == nullptr) break;
                    (void)prop_dictionary_set_cstring_nocopy(loc, "loc-name", ia->ci_locdesc[i].cld_name);
                    if (ia->ci_locdesc[i].cld_defaultstr != nullptr)
                        (void)prop_dictionary_set_cstring_nocopy(loc, "default", ia->ci_locdesc[i].cld_defaultstr);
                    (void)prop_array_add(locs, loc);
                    // The array keeps its own reference to what is added, so the local one is
                    // dropped here. The same holds for the releases below.
                    prop_object_release(loc);
                }
                (void)prop_dictionary_set(attr, "locators", locs);
                prop_object_release(locs);
            }
        }
        (void)prop_array_add(attrs, attr);
        prop_object_release(attr);
    }
    if (prop_array_count(attrs) > 0) (void)prop_dictionary_set(dict, "interface-attributes", attrs);
    prop_object_release(attrs);
}

// Creates a device for a row without linking it into alldevs. It returns null when the driver or
// attachment is not registered or the unit cannot be had; failed allocations panic.
device_t config_devalloc(const device_t parent, struct cfdata* cf, const int* locs) {
    struct cfdriver* cd = config_cfdriver_lookup(cf->cf_name);
    if (cd == nullptr) return nullptr;
    struct cfattach* ca = config_cfattach_lookup(cf->cf_name, cf->cf_atname);
    if (ca == nullptr) return nullptr;

    device_t dev;
    void* priv = nullptr;
    if ((ca->ca_flags & DEVF_PRIV_ALLOC) != 0) {
        if (ca->ca_devsize > 0) {
            priv = kmem_zalloc(ca->ca_devsize, KM_SLEEPOK);
            if (priv == nullptr) panic("config_devalloc: memory allocation for device softc failed");
        }
        dev = static_cast<device_t>(kmem_zalloc(sizeof(struct device), KM_SLEEPOK));
        if (dev == nullptr) panic("config_devalloc: memory allocation for device_t failed");
    } else {
        // In the joint layout the driver's private structure begins with the struct device, so it
        // cannot be smaller than that.
        if (ca->ca_devsize < sizeof(struct device))
            panic("config_devalloc: %s (%zu < %zu)", ca->ca_name, ca->ca_devsize, sizeof(struct device));
        dev = static_cast<device_t>(kmem_zalloc(ca->ca_devsize, KM_SLEEPOK));
        if (dev == nullptr) panic("config_devalloc: memory allocation for device softc failed");
        // Driver data and device are the same block here, whereas a separate allocation with
        // ca_devsize 0 leaves priv null.
        priv = dev;
    }
    dev->dv_class = cd->cd_class;
    dev->dv_cfattach = ca;
    dev->dv_cfdata = cf;
    dev->dv_cfdriver = cd;
    dev->dv_private = priv;
    dev->dv_activity_count = 0;
    dev->dv_activity_handlers = nullptr;
    // Copied before a unit is sought, since config_devfree reads DEVF_PRIV_ALLOC from dv_flags
    // when that search fails.
    dev->dv_flags = ca->ca_flags;

    devicelist garbage;
    config_alldevs_enter(&garbage);
    const int unit = config_unit_alloc(dev, cd, cf);
    config_alldevs_exit(&garbage);
    if (unit < 0) {
        // Nothing but the memory exists yet: the locks, properties and locators are made below, so
        // config_devfree is enough and config_devdelete would be wrong.
        config_devfree(dev);
        return nullptr;
    }

    const size_t lname = libkern::strlen(cd->cd_name);
    char digits[12];
    const int ldig = kern::snprintf(digits, sizeof digits, "%d", unit);
    // The 1 is for the terminating zero. A two-letter driver name with unit 10 needs 2 + 2 + 1 = 5
    // bytes.
    if (lname + static_cast<size_t>(ldig) + 1 > sizeof dev->dv_xname) panic("config_devalloc: device name too long");
    libkern::memcpy(dev->dv_xname, cd->cd_name, lname);
    libkern::memcpy(dev->dv_xname + lname, digits, static_cast<size_t>(ldig) + 1);

    mutex_init(&dev->dv_lock.dvl_mtx, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&dev->dv_lock.dvl_cv, "pmfsusp");

    dev->dv_parent = parent;
    // A root device has depth 0 and a child one more than its parent; the ordered walks of
    // deviter_next go by this number.
    dev->dv_depth = parent != nullptr ? parent->dv_depth + 1 : 0;
    dev->dv_flags |= DEVF_ACTIVE;

    if (locs != nullptr) {
        // parent must not be null when locators are passed. The attribute the row names tells how
        // many of them there are; if the parent's driver does not have it, none are copied.
        const struct cfiattrdata* ia = cfiattr_lookup(cfdata_ifattr(cf), parent->dv_cfdriver);
        const int n = ia != nullptr ? ia->ci_loclen : 0;
        const size_t sz = sizeof(int) * static_cast<size_t>(n + 1);
        int* base = static_cast<int*>(kmem_alloc(sz, KM_SLEEPOK));
        // The block's own size goes in front, because config_devdelete has no other record of how
        // many locators there are.
        base[0] = static_cast<int>(sz);
        for (int i = 0; i < n; i++) base[i + 1] = locs[i];
        dev->dv_locators = base + 1;
    }
    config_devprops(dev, cd);
    return dev;
}

// Called after config_devalloc has filled the device in, since walkers can see it from here on.
// The device gets the current generation, so an iterator already started, whose number is lower,
// skips it.
void config_devlink(device_t dev) {
    mutex_spin_enter(&alldevs_mtx);
    dev->dv_add_gen = alldevs_gen;
    dev_view(alldevs).insert_tail(dev);
    mutex_spin_exit(&alldevs_mtx);
}

// Runs and frees the queued calls whose device is a child of parent, or all of them if parent is
// null. The walk has to allow for removal because entries are unlinked and freed on the way.
void config_process_deferred(deferred_config_head* queue, device_t parent, bool counted) {
    dc_view q(*queue);
    for (struct deferred_config* dc : q.safe()) {
        if (parent != nullptr && dc->dc_dev->dv_parent != parent) continue;
        q.remove(dc);
        // Kept apart because dc is freed before the count is lowered. Lowering it after the call
        // means that config_finalize does not go on while the function still runs.
        device_t dev = dc->dc_dev;
        (*dc->dc_func)(dev);
        kmem_free(dc, sizeof *dc);
        if (counted) config_pending_decr(dev);
    }
}

void config_queue_append(deferred_config_head* queue, device_t dev, void (*func)(device_t), const char* who) {
    auto* dc = static_cast<struct deferred_config*>(kmem_zalloc(sizeof(struct deferred_config), KM_SLEEPOK));
    if (dc == nullptr) panic("%s: unable to allocate callback", who);
    dc->dc_dev = dev;
    dc->dc_func = func;
    dc_view(*queue).insert_tail(dc);
}

// A device counts as its own descendant, so config_deactivate includes the device it is given.
bool device_descends_from(device_t d, device_t ancestor) {
    for (; d != nullptr; d = d->dv_parent)
        if (d == ancestor) return true;
    return false;
}

// Says whether a device belongs to the walk's snapshot. An iterator with generation 5 leaves the
// counter at 6: a device added later gets 6 and is hidden, since 6 <= 5 fails, and one deleted
// later gets 6 and stays visible, since 5 < 6. The next iterator gets 6 and sees the reverse.
bool deviter_visible(const deviter_t* di, device_t dv) {
    return dv->dv_add_gen <= di->di_gen && (dv->dv_del_gen == 0 || di->di_gen < dv->dv_del_gen);
}

// Writers start at the tail and go backwards. Devices are appended, so the newest come first, and
// a child is reached before the parent it was attached under.
void deviter_reinit(deviter_t* di) {
    di->di_prev = (di->di_flags & DEVITER_WRITER) ? dev_view(alldevs).last() : alldevs.tqh_first;
}

// di_prev holds the next candidate, not the last result. It is moved on before the device is
// returned, so the caller may detach what it gets; the walker's count keeps the links in place.
// alldevs_mtx is held.
device_t deviter_next1(deviter_t* di) {
    device_t dv;
    do {
        dv = di->di_prev;
        if (dv == nullptr) return nullptr;
        di->di_prev = (di->di_flags & DEVITER_WRITER) ? dev_view(alldevs).prev(dv) : dv->dv_list.tqe_next;
    } while (!deviter_visible(di, dv));
    return dv;
}

}  // namespace

kmutex_t alldevs_mtx;
bool config_initialized;
// When set, a shutdown detach is also tried on devices that lack DEVF_DETACH_SHUTDOWN.
bool detachall;
// Number of queued calls not yet finished, from config_defer and config_interrupts. Changed under
// config_misc_lock.
int config_pending;
// Once true, config_mountroot calls its function at once instead of queueing it.
bool root_is_mounted;
int config_do_twiddle;
int config_finalize_done;

// The console's view of a device's name.
const char* prf_device_xname(device_t dev) { return dev != nullptr ? dev->dv_xname : "?"; }

// ---- Start-up.

void config_init(void) {
    // A second call returns here; repeating the steps below would initialize the locks again and
    // fail on names already registered.
    if (config_initialized) return;
    mutex_init(&alldevs_mtx, MUTEX_DEFAULT, SPL_VM);
    mutex_init(&config_misc_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&config_misc_cv, "cfgmisc");
    callout_init(&config_twiddle_ch, CALLOUT_MPSAFE);
    (void)frob_cfdrivervec(cfdriver_list_initial, config_cfdriver_attach, nullptr, "bootstrap", true);
    (void)frob_cfattachvec(cfattachinit, config_cfattach_attach, nullptr, "bootstrap", true);
    // The built-in rows get a static table record. They go in after the drivers and attachments,
    // which a search needs to call a row's match function.
    initcftable.ct_cfdata = cfdata;
    table_view(allcftables).insert_head(&initcftable);
    config_initialized = true;
}

// Calls config_init if that has not happened yet, so either may come first.
void config_init_mi(void) {
    if (!config_initialized) config_init();
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_BOOL,
                         "detachall", "Detach all devices at shutdown", nullptr, 0, &detachall, 0, 1,
                         SYSCTL_OP_CREATE);
}

// ---- Registry.

int config_cfdriver_attach(struct cfdriver* cd) {
    for (struct cfdriver* lcd : driver_view(allcfdrivers))
        if (name_eq(lcd->cd_name, cd->cd_name)) return EEXIST;
    // After the duplicate check on purpose: registering a known driver again must not empty its
    // list of attachments.
    attach_view(cd->cd_attach).init();
    driver_view(allcfdrivers).insert_head(cd);
    return 0;
}

// Refuses with EBUSY while a unit or an attachment is left, so attachments have to be removed
// before their driver.
int config_cfdriver_detach(struct cfdriver* cd) {
    devicelist garbage;
    // Entering unlinks devices marked earlier if no walk is under way, so a unit that was already
    // detached does not count as busy then.
    config_alldevs_enter(&garbage);
    int error = 0;
    for (int i = 0; i < cd->cd_ndevs; i++)
        if (cd->cd_devs[i] != nullptr) {
            error = EBUSY;
            break;
        }
    config_alldevs_exit(&garbage);
    if (error != 0) return error;
    if (cd->cd_attach.lh_first != nullptr) return EBUSY;
    driver_view(allcfdrivers).remove(cd);
    return 0;
}

// The driver must be registered first, else ESRCH. An attachment name has to be unique within its
// driver, not across drivers.
int config_cfattach_attach(const char* driver, struct cfattach* ca) {
    struct cfdriver* cd = config_cfdriver_lookup(driver);
    if (cd == nullptr) return ESRCH;
    for (struct cfattach* lca : attach_view(cd->cd_attach))
        if (name_eq(lca->ca_name, ca->ca_name)) return EEXIST;
    attach_view(cd->cd_attach).insert_head(ca);
    return 0;
}

int config_cfattach_detach(const char* driver, struct cfattach* ca) {
    struct cfdriver* cd = config_cfdriver_lookup(driver);
    if (cd == nullptr) return ESRCH;
    devicelist garbage;
    config_alldevs_enter(&garbage);
    int error = 0;
    // Looks for devices made through this attachment; units of the same driver with another
    // attachment do not stand in the way.
    for (int i = 0; i < cd->cd_ndevs; i++)
        if (cd->cd_devs[i] != nullptr && cd->cd_devs[i]->dv_cfattach == ca) {
            error = EBUSY;
            break;
        }
    config_alldevs_exit(&garbage);
    if (error != 0) return error;
    attach_view(cd->cd_attach).remove(ca);
    return 0;
}

struct cfdriver* config_cfdriver_lookup(const char* name) {
    for (struct cfdriver* cd : driver_view(allcfdrivers))
        if (name_eq(cd->cd_name, name)) return cd;
    return nullptr;
}

struct cfattach* config_cfattach_lookup(const char* name, const char* atname) {
    struct cfdriver* cd = config_cfdriver_lookup(name);
    if (cd == nullptr) return nullptr;
    for (struct cfattach* ca : attach_view(cd->cd_attach))
        if (name_eq(ca->ca_name, atname)) return ca;
    return nullptr;
}

const struct cfiattrdata* cfiattr_lookup(const char* name, const struct cfdriver* cd) {
    if (cd == nullptr) {
        // Without a driver, the attribute is looked for in each registered one and the first find
        // is returned. The inner call has a driver, so the recursion is one level deep.
        for (struct cfdriver* d : driver_view(allcfdrivers))
            if (const struct cfiattrdata* ia = cfiattr_lookup(name, d)) return ia;
        return nullptr;
    }
    if (cd->cd_attrs == nullptr) return nullptr;
    for (const struct cfiattrdata* const* cpp = cd->cd_attrs; *cpp != nullptr; cpp++)
        if (name_eq((*cpp)->ci_name, name)) return *cpp;
    return nullptr;
}

// cf_pspec must not be null, so rows without a parent description may not be passed here.
const char* cfdata_ifattr(const struct cfdata* cf) { return cf->cf_pspec->cfp_iattr; }

bool ifattr_match(const char* snull, const char* t) { return snull == nullptr || libkern::strcmp(snull, t) == 0; }

// ---- Search and attach.

int config_match(device_t parent, struct cfdata* cf, void* aux) {
    struct cfattach* ca = config_cfattach_lookup(cf->cf_name, cf->cf_atname);
    // A row whose attachment is not registered yet gives 0, which mapply takes as no match.
    if (ca == nullptr) return 0;
    return (*ca->ca_match)(parent, cf, aux);
}

int config_stdsubmatch(device_t parent, struct cfdata* cf, const int* locs, void* aux) {
    const struct cfiattrdata* ci = cfiattr_lookup(cfdata_ifattr(cf), parent->dv_cfdriver);
    if (ci != nullptr && locs != nullptr && cf->cf_loc != nullptr) {
        for (int i = 0; i < ci->ci_loclen; i++) {
            const struct cflocdesc* cl = &ci->ci_locdesc[i];
            if (cf->cf_loc[i] == locs[i]) continue;
            // A row value equal to the locator's default acts as a wildcard, provided the locator
            // has a default. With defaults of -1, row {-1, 3} accepts a device at {2, 3}, and row
            // {1, 3} rejects it.
            if (cl->cld_defaultstr != nullptr && cf->cf_loc[i] == cl->cld_default) continue;
            return 0;
        }
    }
    return config_match(parent, cf, aux);
}

struct cfdata* config_search_loc(cfsubmatch_t submatch, device_t parent, const char* ifattr, const int* locs,
                                 void* aux) {
    // The search covers the rows of all tables and returns the best, or null if none gave a
    // priority above 0. It marks nothing; config_attach_loc changes the row's state.
    struct matchinfo m = {submatch, parent, locs, aux, nullptr, 0};
    for (struct cftable* ct : table_view(allcftables)) {
        for (struct cfdata* cf = ct->ct_cfdata; cf->cf_name != nullptr; cf++) {
            // Rows without a parent description have no place under a parent; cfparent_match would
            // follow the null pointer.
            if (cf->cf_pspec == nullptr) continue;
            // A found row has its device already and a disabled one is not to be used. Numbered
            // rows still free and starred rows pass.
            if (cf->cf_fstate == CFSTATE_FOUND || cf->cf_fstate == CFSTATE_DISABLED ||
                cf->cf_fstate == CFSTATE_DISABLED_STAR)
                continue;
            if (ifattr != nullptr && !name_eq(ifattr, cf->cf_pspec->cfp_iattr)) continue;
            if (!cfparent_match(parent, cf->cf_pspec)) continue;
            mapply(&m, cf);
        }
    }
    return m.match;
}

struct cfdata* config_search_ia(cfsubmatch_t submatch, device_t parent, const char* ifattr, void* aux) {
    return config_search_loc(submatch, parent, ifattr, nullptr, aux);
}

// Considers the built-in rows listed in cfroots, an array of indexes ended by a negative number.
// Match functions get a null parent here.
struct cfdata* config_rootsearch(cfsubmatch_t submatch, const char* rootname, void* aux) {
    struct matchinfo m = {submatch, nullptr, nullptr, aux, nullptr, 0};
    for (const short* p = cfroots; *p >= 0; p++) {
        struct cfdata* cf = &cfdata[*p];
        if (libkern::strcmp(cf->cf_name, rootname) == 0) mapply(&m, cf);
    }
    return m.match;
}

static const char* const msgs[3] = {"", " not configured\n", " unsupported\n"};

device_t config_found_sm_loc(device_t parent, const char* ifattr, const int* locs, void* aux, cfprint_t print,
                             cfsubmatch_t submatch) {
    // ifattr may be null, which lets a row for any attribute of the parent match.
    if (struct cfdata* cf = config_search_loc(submatch, parent, ifattr, locs, aux))
        return config_attach_loc(parent, cf, locs, aux, print);
    if (print != nullptr) {
        if (config_do_twiddle && cold) twiddle();
        // The print function gets the parent's name here, when nothing matched, and null from
        // config_attach_loc, which lets it tell the two cases apart.
        const int r = (*print)(aux, parent->dv_xname);
        // The result of print selects the ending: 1 prints " not configured", 2 prints "
        // unsupported". Values outside 0 to 2 are treated as 0 and add nothing.
        aprint_normal("%s", msgs[r >= 0 && r < 3 ? r : 0]);
    }
    // Reached when no row matched; a successful search has returned above.
    if ((rnd_autoconf_source.flags & RND_FLAG_NO_COLLECT) == 0) rnd_add_uint32(&rnd_autoconf_source, 0);
    return nullptr;
}

device_t config_found_ia(device_t parent, const char* ifattr, void* aux, cfprint_t print) {
    return config_found_sm_loc(parent, ifattr, nullptr, aux, print, nullptr);
}

device_t config_found(device_t parent, void* aux, cfprint_t print) {
    return config_found_sm_loc(parent, nullptr, nullptr, aux, print, nullptr);
}

device_t config_rootfound(const char* rootname, void* aux) {
    if (struct cfdata* cf = config_rootsearch(nullptr, rootname, aux))
        return config_attach_loc(nullptr, cf, nullptr, aux, nullptr);
    aprint_error("root device %s not configured\n", rootname);
    return nullptr;
}

// Attaches the device for a chosen row. The device is linked before its attach function runs, so
// children attached from inside that function come after it in alldevs.
device_t config_attach_loc(device_t parent, struct cfdata* cf, const int* locs, void* aux, cfprint_t print) {
    device_t dev = config_devalloc(parent, cf, locs);
    // Stricter than config_attach_pseudo, which returns null: here a missing driver or a unit
    // already in use stops the system.
    if (dev == nullptr) panic("config_attach: allocation of device softc failed");
    // A starred row keeps its state so that it can match again for the next unit.
    if (cf->cf_fstate != CFSTATE_STAR) cf->cf_fstate = CFSTATE_FOUND;
    config_devlink(dev);

    if (config_do_twiddle && cold)
        twiddle();
    else
        aprint_naive("Found ");
    if (parent == nullptr) {
        aprint_naive("%s (root)", dev->dv_xname);
        aprint_normal("%s (root)", dev->dv_xname);
    } else {
        aprint_naive("%s at %s", dev->dv_xname, parent->dv_xname);
        aprint_normal("%s at %s", dev->dv_xname, parent->dv_xname);
    }
    if (print != nullptr) (void)(*print)(aux, nullptr);
    // A unit is taken once: other tables' rows for it are never offered.
    config_mark_rows(dev->dv_cfdriver->cd_name, dev->dv_unit, CFSTATE_NOTFOUND, CFSTATE_FOUND);

    // The rows were marked just above, before driver code runs: if a starred row produced unit 1,
    // a numbered row for unit 1 of the same driver is no longer offered to a search made from the
    // attach function.
    device_register(dev, aux);
    (*dev->dv_cfattach->ca_attach)(parent, dev, aux);
    if ((dev->dv_flags & DEVF_POWER_HANDLERS) == 0)
        aprint_debug_dev(dev, "WARNING: power management not supported\n");
    // Now that the device's own attach function has returned, the calls its children put off with
    // config_defer can run.
    config_process_deferred(&deferred_config_queue, dev, true);
    device_register_post_config(dev, aux);
    return dev;
}

device_t config_attach(device_t parent, struct cfdata* cf, void* aux, cfprint_t print) {
    return config_attach_loc(parent, cf, nullptr, aux, print);
}

// Like config_attach_loc but with no parent, locators, aux data or printing, and null when no
// device could be made.
device_t config_attach_pseudo(struct cfdata* cf) {
    device_t dev = config_devalloc(nullptr, cf, nullptr);
    if (dev == nullptr) return nullptr;
    if (cf->cf_fstate != CFSTATE_STAR) cf->cf_fstate = CFSTATE_FOUND;
    config_devlink(dev);
    (*dev->dv_cfattach->ca_attach)(nullptr, dev, nullptr);
    config_process_deferred(&deferred_config_queue, dev, true);
    return dev;
}

// ---- Lookup.

// Every device switch entry comes through device_lookup_private: the
// lookup is its body, not a call of its own.
static inline __attribute__((always_inline)) device_t unit_device(struct cfdriver* cd, int unit) {
    mutex_spin_enter(&alldevs_mtx);
    device_t dv = nullptr;
    if (unit >= 0 && unit < cd->cd_ndevs) {
        dv = cd->cd_devs[unit];
        // A marked device keeps its slot until it is unlinked, so it has to be filtered out here.
        if (dv != nullptr && dv->dv_del_gen != 0) dv = nullptr;
    }
    mutex_spin_exit(&alldevs_mtx);
    return dv;
}

device_t device_lookup(struct cfdriver* cd, int unit) { return unit_device(cd, unit); }

void* device_lookup_private(struct cfdriver* cd, int unit) { return device_private(unit_device(cd, unit)); }

device_t device_find_by_driver_unit(const char* name, int unit) {
    struct cfdriver* cd = config_cfdriver_lookup(name);
    return cd != nullptr ? device_lookup(cd, unit) : nullptr;
}

// Compares the full name, driver and unit together. Leaving the loop early still passes through
// the release, without which the reader count would stay raised and block unlinking.
device_t device_find_by_xname(const char* name) {
    deviter_t di;
    device_t dv;
    for (dv = deviter_first(&di, 0); dv != nullptr; dv = deviter_next(&di))
        if (libkern::strcmp(dv->dv_xname, name) == 0) break;
    deviter_release(&di);
    return dv;
}

bool device_is_a(device_t dev, const char* name) {
    return dev != nullptr && libkern::strcmp(dev->dv_cfdriver->cd_name, name) == 0;
}

// ---- Detach.

void null_childdetached(device_t, device_t) {}

// Detaches one device. The writer count is held across the driver's function, so the device stays
// linked and allocated while the mutex is dropped; every way out after that lowers it again,
// except the panic.
int config_detach(device_t dev, int flags) {
    devicelist garbage;
    config_alldevs_enter(&garbage);
    // The device was detached before and is just waiting to be unlinked.
    if (dev->dv_del_gen != 0) {
        config_alldevs_exit(&garbage);
        return ENOENT;
    }
    alldevs_nwrite++;
    config_alldevs_exit(&garbage);

    struct cfattach* ca = dev->dv_cfattach;
    int rv;
    // A shutdown detach without force is refused for a device that did not ask for it through
    // DEVF_DETACH_SHUTDOWN, unless detachall is set.
    if (!detachall && (flags & (CFDETACH_SHUTDOWN | CFDETACH_FORCE)) == CFDETACH_SHUTDOWN &&
        (dev->dv_flags & DEVF_DETACH_SHUTDOWN) == 0)
        rv = EOPNOTSUPP;
    else if (ca->ca_detach == nullptr)
        rv = EOPNOTSUPP;
    else
        rv = (*ca->ca_detach)(dev, flags);

    if (rv != 0) {
        // A caller that forces a detach does not expect the device to survive, so a refusal is
        // fatal.
        if (flags & CFDETACH_FORCE) panic("config_detach: forced detach of %s failed (%d)", dev->dv_xname, rv);
        config_alldevs_enter(&garbage);
        alldevs_nwrite--;
        config_alldevs_exit(&garbage);
        return rv;
    }

    dev->dv_flags &= ~DEVF_ACTIVE;
    device_t parent = dev->dv_parent;
    // The parent is told while the child is still allocated, so its function may look at it. The
    // parent must not keep the pointer, since the child can be freed at the end of this detach.
    if (parent != nullptr && parent->dv_cfattach->ca_childdetached != nullptr)
        (*parent->dv_cfattach->ca_childdetached)(parent, dev);
    // Frees the numbered rows for this unit again, so that a later search can match them.
    config_mark_rows(dev->dv_cfdriver->cd_name, dev->dv_unit, CFSTATE_FOUND, CFSTATE_NOTFOUND);
    if (dev->dv_cfdata != nullptr && (flags & CFDETACH_QUIET) == 0) aprint_normal_dev(dev, "detached\n");

    config_alldevs_enter(&garbage);
    alldevs_nwrite--;
    // The count is lowered first, in the same hold of the mutex. If this was the last user, the
    // device is unlinked at once and freed on exit; inside a walk, such as that of
    // config_detach_children, it is marked. One already marked keeps its first generation.
    if (dev->dv_del_gen == 0) config_devdelete_mark(dev, &garbage);
    config_alldevs_exit(&garbage);
    return 0;
}

// Detaches the direct children, newest first, and stops at the first failure; children already
// detached stay so. Grandchildren are left to the detach functions of the children.
int config_detach_children(device_t parent, int flags) {
    deviter_t di;
    int error = 0;
    for (device_t d = deviter_first(&di, DEVITER_WRITER); d != nullptr; d = deviter_next(&di)) {
        if (d->dv_parent != parent) continue;
        if ((error = config_detach(d, flags)) != 0) break;
    }
    deviter_release(&di);
    return error;
}

// The shutdown walk, leaves first.  The iterator is released when the
// walk runs out: a writer count left behind would keep every later
// detach's device on the list for ever.
bool config_detach_all(int how) {
    if (how & 0x4) return false;
    bool progress = false;
    deviter_t di;
    for (device_t dv = deviter_first(&di, DEVITER_SHUTDOWN_ORDER | DEVITER_LEAVES_FIRST); dv != nullptr;
         dv = deviter_next(&di)) {
        // config_detach clears DEVF_ACTIVE, and a device removed along with another one remains
        // visible to this walk.
        if (!device_is_active(dv)) continue;
        aprint_debug(" detaching %s, ", dv->dv_xname);
        if (config_detach(dv, CFDETACH_SHUTDOWN) == 0) {
            progress = true;
            aprint_debug("success.");
        } else {
            aprint_debug("failed.");
        }
    }
    deviter_release(&di);
    return progress;
}

int config_deactivate(device_t dev) {
    deviter_t di;
    int rv = 0;
    // Parents come before their children here, the opposite of a detach.
    for (device_t d = deviter_first(&di, DEVITER_ROOT_FIRST); d != nullptr; d = deviter_next(&di)) {
        if (!device_descends_from(d, dev) || (d->dv_flags & DEVF_ACTIVE) == 0) continue;
        const int oflags = d->dv_flags;
        // Cleared before the driver is told, and put back from oflags if it refuses. A driver
        // without ca_activate is just marked inactive.
        d->dv_flags &= ~DEVF_ACTIVE;
        struct cfattach* ca = d->dv_cfattach;
        if (ca->ca_activate == nullptr) continue;
        // The driver's function runs with interrupts blocked.
        const int s = splhigh();
        rv = (*ca->ca_activate)(d, DEVICE_DEACTIVATE);
        splx(s);
        if (rv != 0) d->dv_flags = oflags;
    }
    deviter_release(&di);
    return rv;
}

// ---- Tables and components.

int config_cfdata_attach(struct cfdata* cf, int scannow) {
    auto* ct = static_cast<struct cftable*>(kmem_zalloc(sizeof(struct cftable), KM_SLEEPOK));
    ct->ct_cfdata = cf;
    table_view(allcftables).insert_tail(ct);
    if (scannow) {
        deviter_t di;
        // Devices attached by a rescan get a later generation than this iterator, so the walk does
        // not visit them.
        for (device_t d = deviter_first(&di, 0); d != nullptr; d = deviter_next(&di)) {
            if (d->dv_cfattach->ca_rescan == nullptr) continue;
            // ca_rescan is called once for each fitting row, so a device can be asked several
            // times about the same attribute. Work its new children queued is run after each call.
            for (struct cfdata* c = cf; c->cf_name != nullptr; c++) {
                if (c->cf_pspec == nullptr || !cfparent_match(d, c->cf_pspec)) continue;
                (void)(*d->dv_cfattach->ca_rescan)(d, c->cf_pspec->cfp_iattr, c->cf_loc);
                config_deferred(d);
            }
        }
        deviter_release(&di);
    }
    return 0;
}

// Takes a table out by the address of its rows, after detaching the devices made from them. On a
// failure the table stays registered, but devices detached so far are not brought back.
int config_cfdata_detach(struct cfdata* cf) {
    struct cftable* found = nullptr;
    for (struct cftable* ct : table_view(allcftables))
        if (ct->ct_cfdata == cf) {
            found = ct;
            break;
        }
    if (found == nullptr) return EINVAL;
    deviter_t di;
    for (device_t d = deviter_first(&di, DEVITER_WRITER); d != nullptr; d = deviter_next(&di)) {
        bool ours = false;
        for (struct cfdata* c = cf; c->cf_name != nullptr; c++)
            if (d->dv_cfdata == c) {
                ours = true;
                break;
            }
        if (!ours) continue;
        if (int error = config_detach(d, 0); error != 0) {
            deviter_release(&di);
            aprint_error_dev(d, "unable to detach instance\n");
            return error;
        }
    }
    deviter_release(&di);
    table_view(allcftables).remove(found);
    kmem_free(found, sizeof *found);
    return 0;
}

int config_init_component(struct cfdriver* const* cfdriverv, const struct cfattachinit* cfattachv,
                          struct cfdata* cf) {
    int error;
    // Drivers, then attachments, then rows: an attachment needs its driver to be registered, and
    // adding the rows may at once attach devices through both.
    if ((error = frob_cfdrivervec(cfdriverv, config_cfdriver_attach, config_cfdriver_detach, "init", false)) != 0)
        return error;
    if ((error = frob_cfattachvec(cfattachv, config_cfattach_attach, config_cfattach_detach, "init", false)) != 0) {
        (void)frob_cfdrivervec(cfdriverv, config_cfdriver_detach, nullptr, "init rollback", true);
        return error;
    }
    if ((error = config_cfdata_attach(cf, 1)) != 0) {
        (void)frob_cfattachvec(cfattachv, config_cfattach_detach, nullptr, "init rollback", true);
        (void)frob_cfdrivervec(cfdriverv, config_cfdriver_detach, nullptr, "init rollback", true);
        return error;
    }
    return 0;
}

int config_fini_component(struct cfdriver* const* cfdriverv, const struct cfattachinit* cfattachv,
                          struct cfdata* cf) {
    int error;
    // The reverse order of config_init_component: devices must be gone before their attachments
    // can be removed, and attachments before their driver.
    if ((error = config_cfdata_detach(cf)) != 0) return error;
    if ((error = frob_cfattachvec(cfattachv, config_cfattach_detach, config_cfattach_attach, "fini", false)) != 0) {
        // Without a scan, so the rows are back for later searches but the devices detached above
        // are not attached again here.
        if (config_cfdata_attach(cf, 0) != 0) panic("config_cfdata fini rollback failed");
        return error;
    }
    if ((error = frob_cfdrivervec(cfdriverv, config_cfdriver_detach, config_cfdriver_attach, "fini", false)) != 0) {
        (void)frob_cfattachvec(cfattachv, config_cfattach_attach, nullptr, "fini rollback", true);
        if (config_cfdata_attach(cf, 0) != 0) panic("config_cfdata fini rollback failed");
        return error;
    }
    return 0;
}

// ---- Deferral.

void config_defer(device_t dev, void (*func)(device_t)) {
    // The queued call is triggered when the parent's attach function has returned; without a
    // parent nothing would trigger it.
    if (dev->dv_parent == nullptr) panic("config_defer: can't defer config of a root device");
    config_queue_append(&deferred_config_queue, dev, func, "config_defer");
    config_pending_incr(dev);
}

void config_interrupts(device_t dev, void (*func)(device_t)) {
    // Once the system is no longer cold the call is made directly, and the caller sees its effects
    // on return; before that it is queued and counted.
    if (!cold) {
        (*func)(dev);
        return;
    }
    config_queue_append(&interrupt_config_queue, dev, func, "config_interrupts");
    config_pending_incr(dev);
}

void config_mountroot(device_t dev, void (*func)(device_t)) {
    if (root_is_mounted) {
        (*func)(dev);
        return;
    }
    config_queue_append(&mountroot_config_queue, dev, func, "config_mountroot");
}

void config_pending_incr(device_t) {
    mutex_enter(&config_misc_lock);
    config_pending++;
    mutex_exit(&config_misc_lock);
}

// Must be matched by an earlier config_pending_incr; falling below 0 panics. Reaching 0 wakes
// config_finalize.
void config_pending_decr(device_t) {
    mutex_enter(&config_misc_lock);
    if (config_pending <= 0) panic("config_pending_decr: config_pending == 0");
    config_pending--;
    if (config_pending == 0) cv_broadcast(&config_misc_cv);
    mutex_exit(&config_misc_lock);
}

// For children that appeared in a rescan. The mount-root queue is passed as uncounted, matching
// config_mountroot, which does not raise config_pending.
void config_deferred(device_t dev) {
    config_process_deferred(&deferred_config_queue, dev, true);
    config_process_deferred(&interrupt_config_queue, dev, true);
    config_process_deferred(&mountroot_config_queue, dev, false);
}

namespace {

// The queues are filled before these threads exist and, with cold and
// root_is_mounted switching callers to direct calls, not after: one CPU
// without kernel preemption needs no lock between the threads.
void config_drain(deferred_config_head* queue, bool counted) {
    dc_view q(*queue);
    // An entry is taken off before its function runs, so another thread that gets in while the
    // function sleeps goes on with the next one.
    while (struct deferred_config* dc = q.remove_head()) {
        (*dc->dc_func)(dc->dc_dev);
        if (counted) config_pending_decr(dc->dc_dev);
        kmem_free(dc, sizeof *dc);
    }
}

void config_interrupts_thread(void*) {
    config_drain(&interrupt_config_queue, true);
    kthread_exit(0);
}

void config_mountroot_thread(void*) {
    config_drain(&mountroot_config_queue, false);
    kthread_exit(0);
}

}  // namespace

void config_create_interruptthreads(void) {
    int made = 0;
    for (int i = 0; i < interrupt_config_threads; i++)
        if (kthread_create(PRI_NONE, 0, nullptr, config_interrupts_thread, nullptr, nullptr, "configintr") == 0)
            made++;
    // Without a thread the queue would never run and finalization would
    // wait for ever.
    if (made == 0) config_drain(&interrupt_config_queue, true);
}

void config_create_mountrootthreads(void) {
    // Set before the threads start: from here config_mountroot calls directly, so nothing is added
    // to a queue they may already have emptied.
    root_is_mounted = true;
    // A sleeping allocation: the handles must exist for the join.
    mountroot_config_lwpids_size = sizeof(struct lwp*) * mountroot_config_threads;
    mountroot_config_lwpids = static_cast<struct lwp**>(kmem_zalloc(mountroot_config_lwpids_size, KM_SLEEPOK));
    int made = 0;
    for (int i = 0; i < mountroot_config_threads; i++) {
        if (kthread_create(PRI_NONE, KTHREAD_MUSTJOIN, nullptr, config_mountroot_thread, nullptr,
                           &mountroot_config_lwpids[i], "configroot") == 0)
            made++;
        else
            mountroot_config_lwpids[i] = nullptr;
    }
    if (made == 0) config_drain(&mountroot_config_queue, false);
}

// Waits for the mount-root threads and frees their handles. Clearing the pointer makes a second
// call return at once.
void config_finalize_mountroot(void) {
    if (mountroot_config_lwpids == nullptr) return;
    for (int i = 0; i < mountroot_config_threads; i++) {
        if (mountroot_config_lwpids[i] == nullptr) continue;
        if (int error = kthread_join(mountroot_config_lwpids[i]); error != 0)
            kern::printf("%s: thread %x joined with error %d\n", "config_finalize_mountroot", i, error);
    }
    kmem_free(mountroot_config_lwpids, mountroot_config_lwpids_size);
    mountroot_config_lwpids = nullptr;
}

// ---- Finalization.

int config_finalize_register(device_t dev, int (*func)(device_t)) {
    if (config_finalize_done) {
        while ((*func)(dev) != 0) {
        }
    }
    // The same function may be registered for different devices; just the exact pair is refused.
    for (struct finalize_hook* f : hook_view(config_finalize_list))
        if (f->f_func == func && f->f_dev == dev) return EEXIST;
    auto* f = static_cast<struct finalize_hook*>(kmem_zalloc(sizeof(struct finalize_hook), KM_SLEEPOK));
    f->f_func = func;
    f->f_dev = dev;
    hook_view(config_finalize_list).insert_tail(f);
    return 0;
}

// Must run after config_create_interruptthreads, which empties the counted interrupt queue; the
// wait below would not end otherwise.
void config_finalize(void) {
    mutex_enter(&config_misc_lock);
    while (config_pending != 0) cv_wait(&config_misc_cv, &config_misc_lock);
    mutex_exit(&config_misc_lock);

    for (const struct pdevinit* pdev = pdevinit; pdev->pdev_count != 0; pdev++)
        if (pdev->pdev_attach != nullptr) (*pdev->pdev_attach)(pdev->pdev_count);

    int rv;
    // Hooks run in registration order, and one nonzero result repeats the whole pass: if the first
    // returns 1 and the second 0, both are called again. The loop ends when all return 0 in the
    // same pass.
    do {
        rv = 0;
        for (struct finalize_hook* f : hook_view(config_finalize_list)) rv |= (*f->f_func)(f->f_dev);
    } while (rv != 0);

    config_finalize_done = 1;
    hook_view hooks(config_finalize_list);
    while (struct finalize_hook* f = hooks.remove_head()) kmem_free(f, sizeof *f);

    const int errcnt = aprint_get_error_count();
    // Wider than the test in config_twiddle_init: bit 0x10000 alone also leads here although no
    // twiddle was set up, so config_do_twiddle is checked again below.
    if ((boothowto & (0x10000 | 0x40000)) != 0 && (boothowto & 0x20000) == 0) {
        mutex_enter(&config_misc_lock);
        if (config_do_twiddle) {
            // Cleared under the lock that config_twiddle_fn holds, so no further twiddle can
            // follow the text below.
            config_do_twiddle = 0;
            printf_nolog(" done.\n");
        }
        mutex_exit(&config_misc_lock);
        if (errcnt != 0)
            kern::printf("WARNING: %d error%s while detecting hardware; check system log.\n", errcnt, errcnt == 1 ? "" : "s");
    }
}

// Sets the callout's function but does not schedule it; config_twiddle_fn does so each time it
// runs while the flag is set.
void config_twiddle_init(void) {
    if ((boothowto & 0x40000) != 0 && (boothowto & 0x20000) == 0) config_do_twiddle = 1;
    callout_setfunc(&config_twiddle_ch, config_twiddle_fn, nullptr);
}

void config_twiddle_fn(void*) {
    mutex_enter(&config_misc_lock);
    if (config_do_twiddle) {
        twiddle();
        // Again in 100 ms: with hz at 100 this gives 10 ticks.
        callout_schedule(&config_twiddle_ch, hz * 100 / 1000);
    }
    mutex_exit(&config_misc_lock);
}

// ---- Iteration.

void deviter_init(deviter_t* di, int flags) {
    *di = {};
    // A shutdown walk detaches devices, so it must count as a writer and go from the newest device
    // to the oldest.
    if (flags & DEVITER_SHUTDOWN_ORDER) flags |= DEVITER_WRITER;
    mutex_spin_enter(&alldevs_mtx);
    if (flags & DEVITER_WRITER)
        alldevs_nwrite++;
    else
        alldevs_nread++;
    // The iterator takes the old value and the counter moves on, which places every later addition
    // or deletion after this snapshot.
    di->di_gen = alldevs_gen++;
    di->di_flags = flags;
    // An empty list leaves this at -1, and both depth orders then end at the first deviter_next.
    int maxdepth = -1;
    for (device_t d : dev_view(alldevs))
        if (deviter_visible(di, d) && d->dv_depth > maxdepth) maxdepth = d->dv_depth;
    if (flags & DEVITER_LEAVES_FIRST) {
        di->di_curdepth = maxdepth;
    } else if (flags & DEVITER_ROOT_FIRST) {
        di->di_maxdepth = maxdepth;
        di->di_curdepth = 0;
    }
    deviter_reinit(di);
    mutex_spin_exit(&alldevs_mtx);
}

// Raises a walker count even when it returns null, so each call needs a deviter_release, also
// after an empty walk.
device_t deviter_first(deviter_t* di, int flags) {
    deviter_init(di, flags);
    return deviter_next(di);
}

device_t deviter_next(deviter_t* di) {
    const int depthflags = di->di_flags & (DEVITER_LEAVES_FIRST | DEVITER_ROOT_FIRST);
    // The two orders exclude each other; asking for both yields an empty walk.
    if (depthflags == (DEVITER_LEAVES_FIRST | DEVITER_ROOT_FIRST)) return nullptr;
    mutex_spin_enter(&alldevs_mtx);
    device_t dv = nullptr;
    if (depthflags == 0) {
        dv = deviter_next1(di);
    } else {
        // One pass over the list is made per depth. With depths 0 to 2, leaves first passes at 2,
        // 1 and 0 and ends at -1; root first passes at 0, 1 and 2 and ends at 3.
        const int step = depthflags == DEVITER_LEAVES_FIRST ? -1 : 1;
        for (;;) {
            if (di->di_curdepth < 0 || (step > 0 && di->di_curdepth > di->di_maxdepth)) break;
            while ((dv = deviter_next1(di)) != nullptr && dv->dv_depth != di->di_curdepth) {
            }
            if (dv != nullptr) break;
            // No device is left at this depth, so the next pass starts again from the end of the
            // list where this kind of walk begins.
            di->di_curdepth += step;
            deviter_reinit(di);
        }
    }
    mutex_spin_exit(&alldevs_mtx);
    return dv;
}

// Lowers the count that deviter_init raised, chosen by the same flag. Marked devices are not
// unlinked here but at the next config_alldevs_enter that finds no walker.
void deviter_release(deviter_t* di) {
    mutex_spin_enter(&alldevs_mtx);
    if (di->di_flags & DEVITER_WRITER)
        alldevs_nwrite--;
    else
        alldevs_nread--;
    mutex_spin_exit(&alldevs_mtx);
}

device_t shutdown_first(deviter_t* di) { return deviter_first(di, DEVITER_SHUTDOWN_ORDER); }

device_t shutdown_next(deviter_t* di) { return deviter_next(di); }
