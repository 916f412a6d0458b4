// The device tree: drivers, their attachments, the configuration rows
// compiled into the kernel, and the devices made from them.
//
// Locks: alldevs_mtx (spin, SPL_VM) guards alldevs, every cd_devs array
// and cd_ndevs, the list generation and the reader/writer counts; it is
// never held across an allocation.  The driver and table registries and
// the row states have no lock: configuration runs single-threaded at
// boot and later changes come from module code, which its callers
// serialise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/proplib.h"
#include "sys/systm.h"

struct lwp;
struct device_suspensor;
struct pmf_qual;

// Device classes.
enum devclass {
    DEVCLASS_OTHER = 0,
    DEVCLASS_CPU = 1,
    DEVCLASS_DISK = 2,
    DEVCLASS_IFNET = 3,
    DEVCLASS_TAPE = 4,
    DEVCLASS_TTY = 5,
    DEVCLASS_AUDIO = 6,
    DEVCLASS_DISPLAY = 7,
};

// dv_flags (ca_flags is copied into it).
#define DEVF_ACTIVE 0x01
#define DEVF_PRIV_ALLOC 0x02
#define DEVF_POWER_HANDLERS 0x04
#define DEVF_CLASS_SUSPENDED 0x08
#define DEVF_DRIVER_SUSPENDED 0x10
#define DEVF_BUS_SUSPENDED 0x20
#define DEVF_DETACH_SHUTDOWN 0x80

// Row states.
#define CFSTATE_NOTFOUND 0
#define CFSTATE_FOUND 1
#define CFSTATE_STAR 2
#define CFSTATE_DISABLED_STAR 3
#define CFSTATE_DISABLED 4

#define DEVUNIT_ANY (-1)

// Detach flags.
#define CFDETACH_FORCE 0x1
#define CFDETACH_QUIET 0x2
#define CFDETACH_SHUTDOWN 0x4

// The request ca_activate gets.
#define DEVICE_DEACTIVATE 0

// Iterator flags.
#define DEVITER_WRITER 0x1
#define DEVITER_SHUTDOWN_ORDER 0x2
#define DEVITER_LEAVES_FIRST 0x4
#define DEVITER_ROOT_FIRST 0x8

// What a print routine returns when nothing matched (index into msgs).
#define QUIET 0
#define UNCONF 1
#define UNSUPP 2

struct cfdata;
struct cfattach;
struct cfdriver;

struct cflocdesc {
    const char* cld_name;
    const char* cld_defaultstr;  // NULL: the locator has no default and must be given
    int cld_default;
};

// The locator descriptions are inline; the array has room for the
// attribute with the most locators (the generator checks the bound).
#define CFIATTR_MAXLOCS 8
struct cfiattrdata {
    const char* ci_name;
    int ci_loclen;
    struct cflocdesc ci_locdesc[CFIATTR_MAXLOCS];
};

struct cfdriver {
    struct {
        struct cfdriver* le_next;
        struct cfdriver** le_prev;
    } cd_list;  // on allcfdrivers
    struct {
        struct cfattach* lh_first;
    } cd_attach;
    device_t* cd_devs;  // by unit; NULL slots are free
    const char* cd_name;
    int cd_class;
    int cd_ndevs;
    const struct cfiattrdata* const* cd_attrs;  // NULL-terminated, or NULL
};

typedef int (*cfmatch_t)(device_t parent, struct cfdata* cf, void* aux);
typedef void (*cfattach_fn_t)(device_t parent, device_t self, void* aux);
typedef int (*cfprint_t)(void* aux, const char* pnp);
typedef int (*cfsubmatch_t)(device_t parent, struct cfdata* cf, const int* locs, void* aux);

struct cfattach {
    const char* ca_name;
    struct {
        struct cfattach* le_next;
        struct cfattach** le_prev;
    } ca_list;  // on its driver's cd_attach
    size_t ca_devsize;
    int ca_flags;
    cfmatch_t ca_match;
    cfattach_fn_t ca_attach;
    int (*ca_detach)(device_t self, int flags);
    int (*ca_activate)(device_t self, int act);
    int (*ca_rescan)(device_t self, const char* ifattr, const int* locs);
    void (*ca_childdetached)(device_t self, device_t child);
};

struct cfparent {
    const char* cfp_iattr;
    const char* cfp_parent;  // NULL: any driver offering cfp_iattr
    int cfp_unit;            // DEVUNIT_ANY: any unit
};

struct cfdata {
    const char* cf_name;
    const char* cf_atname;
    int16_t cf_unit;
    int16_t cf_fstate;
    int* cf_loc;
    int cf_flags;
    const struct cfparent* cf_pspec;  // NULL for root rows
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct cfdata) == 24, "the compiled row is 24 bytes");
#endif

struct cftable {
    struct cfdata* ct_cfdata;
    struct {
        struct cftable* tqe_next;
        struct cftable** tqe_prev;
    } ct_list;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct cftable) == 12, "the table record is 12 bytes");
#endif

struct cfattachinit {
    const char* cfai_name;
    struct cfattach* const* cfai_list;
};

struct pdevinit {
    void (*pdev_attach)(int count);
    int pdev_count;
};

// Serialises one device's power transitions; recursive for its holder.
// dvl_mtx guards the other fields.
struct device_lock {
    int dvl_nwait;      // threads waiting
    int dvl_nlock;      // the holder's depth
    struct lwp* dvl_holder;
    kmutex_t dvl_mtx;
    kcondvar_t dvl_cv;  // "pmfsusp"
};
typedef struct device_lock* device_lock_t;

typedef void (*device_activity_fn)(device_t dev, int type);

#define DEVICE_SUSPENSORS_MAX 16
struct device_suspensor;

struct device_garbage {
    device_t* dg_devs;
    int dg_ndevs;
};

struct device {
    int dv_class;
    struct {
        struct device* tqe_next;
        struct device** tqe_prev;
    } dv_list;  // on alldevs
    struct cfdata* dv_cfdata;
    struct cfdriver* dv_cfdriver;
    struct cfattach* dv_cfattach;
    int dv_unit;
    char dv_xname[16];
    device_t dv_parent;
    int dv_depth;
    int dv_flags;
    void* dv_private;
    int* dv_locators;  // the allocation has its byte size in the int before
    prop_dictionary_t dv_properties;

    // The activity handlers: dv_activity_count slots, the empty ones NULL
    // at the end.  Swapped with interrupts blocked (handlers may run from
    // interrupt context).
    int dv_activity_count;
    device_activity_fn* dv_activity_handlers;

    bool (*dv_driver_suspend)(device_t, const struct pmf_qual*);
    bool (*dv_driver_resume)(device_t, const struct pmf_qual*);
    bool (*dv_driver_shutdown)(device_t, int);
    bool (*dv_driver_child_register)(device_t);

    void* dv_bus_private;
    bool (*dv_bus_suspend)(device_t, const struct pmf_qual*);
    bool (*dv_bus_resume)(device_t, const struct pmf_qual*);
    bool (*dv_bus_shutdown)(device_t, int);
    void (*dv_bus_deregister)(device_t);

    void* dv_class_private;
    bool (*dv_class_suspend)(device_t, const struct pmf_qual*);
    bool (*dv_class_resume)(device_t, const struct pmf_qual*);
    void (*dv_class_deregister)(device_t);

    uint64_t dv_add_gen;
    uint64_t dv_del_gen;

    struct device_lock dv_lock;
    const struct device_suspensor* dv_class_suspensors[DEVICE_SUSPENSORS_MAX];
    const struct device_suspensor* dv_driver_suspensors[DEVICE_SUSPENSORS_MAX];
    const struct device_suspensor* dv_bus_suspensors[DEVICE_SUSPENSORS_MAX];
    struct device_garbage dv_garbage;
};

typedef struct deviter {
    device_t di_prev;
    int di_flags;
    int di_curdepth;
    int di_maxdepth;
    uint64_t di_gen;
} deviter_t;

// ---- The configuration compiled into the kernel (generated).
extern struct cfdriver* const cfdriver_list_initial[];
extern const struct cfattachinit cfattachinit[];
extern struct cfdata cfdata[];
extern const short cfroots[];
extern const struct pdevinit pdevinit[];

// ---- State.
extern kmutex_t alldevs_mtx;
extern bool config_initialized;
extern bool detachall;
extern int config_pending;
extern bool root_is_mounted;
extern int config_do_twiddle;
extern int config_finalize_done;

// ---- Start-up.
void config_init(void);
void config_init_mi(void);

// ---- Registry: 0 or an error number.
int config_cfdriver_attach(struct cfdriver* cd);
int config_cfdriver_detach(struct cfdriver* cd);
int config_cfattach_attach(const char* driver, struct cfattach* ca);
int config_cfattach_detach(const char* driver, struct cfattach* ca);
struct cfdriver* config_cfdriver_lookup(const char* name);
struct cfattach* config_cfattach_lookup(const char* name, const char* atname);
const struct cfiattrdata* cfiattr_lookup(const char* name, const struct cfdriver* cd);
const char* cfdata_ifattr(const struct cfdata* cf);
bool ifattr_match(const char* snull, const char* t);

// ---- Search and attach.
int config_match(device_t parent, struct cfdata* cf, void* aux);
int config_stdsubmatch(device_t parent, struct cfdata* cf, const int* locs, void* aux);
struct cfdata* config_search_loc(cfsubmatch_t submatch, device_t parent, const char* ifattr,
                                 const int* locs, void* aux);
struct cfdata* config_search_ia(cfsubmatch_t submatch, device_t parent, const char* ifattr, void* aux);
struct cfdata* config_rootsearch(cfsubmatch_t submatch, const char* rootname, void* aux);
device_t config_attach_loc(device_t parent, struct cfdata* cf, const int* locs, void* aux, cfprint_t print);
device_t config_attach(device_t parent, struct cfdata* cf, void* aux, cfprint_t print);
device_t config_found_sm_loc(device_t parent, const char* ifattr, const int* locs, void* aux,
                             cfprint_t print, cfsubmatch_t submatch);
device_t config_found_ia(device_t parent, const char* ifattr, void* aux, cfprint_t print);
device_t config_found(device_t parent, void* aux, cfprint_t print);
device_t config_rootfound(const char* rootname, void* aux);
device_t config_attach_pseudo(struct cfdata* cf);

// ---- Lookup.
device_t device_lookup(struct cfdriver* cd, int unit);
void* device_lookup_private(struct cfdriver* cd, int unit);
device_t device_find_by_driver_unit(const char* name, int unit);
device_t device_find_by_xname(const char* name);

// ---- Accessors.
inline int device_class(device_t dev) { return dev->dv_class; }
inline struct cfdata* device_cfdata(device_t dev) { return dev->dv_cfdata; }
inline struct cfdriver* device_cfdriver(device_t dev) { return dev->dv_cfdriver; }
inline struct cfattach* device_cfattach(device_t dev) { return dev->dv_cfattach; }
inline int device_unit(device_t dev) { return dev->dv_unit; }
inline const char* device_xname(device_t dev) { return dev->dv_xname; }
// device_xname for the kernel printf's "name: " prefixes: "?" for null.
const char* prf_device_xname(device_t dev);
inline device_t device_parent(device_t dev) { return dev->dv_parent; }
inline int device_locator(device_t dev, unsigned i) { return dev->dv_locators[i]; }
inline void* device_private(device_t dev) { return dev != nullptr ? dev->dv_private : nullptr; }
inline prop_dictionary_t device_properties(device_t dev) { return dev->dv_properties; }
inline bool device_is_enabled(device_t dev) { return (dev->dv_flags & DEVF_ACTIVE) != 0; }
bool device_is_a(device_t dev, const char* name);
// Active and not suspended at any level.
bool device_is_active(device_t dev);

// ---- Detach, tables, components.
int config_detach(device_t dev, int flags);
int config_detach_children(device_t parent, int flags);
bool config_detach_all(int how);
int config_deactivate(device_t dev);
int config_cfdata_attach(struct cfdata* cf, int scannow);
int config_cfdata_detach(struct cfdata* cf);
int config_init_component(struct cfdriver* const* cfdriverv, const struct cfattachinit* cfattachv,
                          struct cfdata* cf);
int config_fini_component(struct cfdriver* const* cfdriverv, const struct cfattachinit* cfattachv,
                          struct cfdata* cf);
void null_childdetached(device_t self, device_t child);

// ---- Deferral and finalization.
void config_defer(device_t dev, void (*func)(device_t));
void config_interrupts(device_t dev, void (*func)(device_t));
void config_mountroot(device_t dev, void (*func)(device_t));
void config_pending_incr(device_t dev);
void config_pending_decr(device_t dev);
void config_deferred(device_t dev);
void config_create_interruptthreads(void);
void config_create_mountrootthreads(void);
void config_finalize_mountroot(void);
int config_finalize_register(device_t dev, int (*func)(device_t));
void config_finalize(void);
void config_twiddle_init(void);
void config_twiddle_fn(void* arg);

// ---- Iteration.
void deviter_init(deviter_t* di, int flags);
device_t deviter_first(deviter_t* di, int flags);
device_t deviter_next(deviter_t* di);
void deviter_release(deviter_t* di);
// The shutdown walk's order (DEVITER_SHUTDOWN_ORDER).
device_t shutdown_first(deviter_t* di);
device_t shutdown_next(deviter_t* di);

// ---- Board hooks.
// Autoconfiguration of the whole machine from the root bus; ends the boot
// period in which every interrupt is deferred.
void cpu_configure(void);
// Called for every device just before its attach routine.
void device_register(device_t dev, void* aux);
void device_register_post_config(device_t dev, void* aux);

// ---- Boot-time configuration editor.
void userconf_init(void);
void userconf_prompt(void);
