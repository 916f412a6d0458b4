// The machine-independent PCI bus: the chipset handle a board supplies,
// the attach arguments of buses and functions, the bus's softc, and the
// operations PCI drivers call (configuration access, capabilities, power
// states, vital product data, base-address registers, expansion ROMs,
// device node requests).
//
// Locking: none here.  Enumeration, attach and detach run in the
// autoconfiguration thread and power transitions in the power-management
// thread, both under the configuration lock; configuration accesses are
// single 32-bit loads and stores in the board's accessors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/pci/pcireg.h"
#include "sys/bus.h"
#include "sys/device.h"
#include "sys/module.h"

struct evcnt;
struct lwp;
struct modinfo;
struct pcibus_attach_info;
struct pci_attach_info;

typedef uint32_t pcitag_t;
// 0-31: a host-bridge source; 0x80 + n: ISA interrupt n; 0xffffffff (-1):
// no interrupt.
typedef uint32_t pci_intr_handle_t;
#define PCI_INTR_HANDLE_NONE 0xffffffffu

// The operations of one PCI chipset, slots in this order.  The board owns
// the instance; the bus layer only calls through it.
struct pci_chipset {
    void* pc_conf_v;
    void (*pc_attach_hook)(device_t parent, device_t self, struct pcibus_attach_info* pba);
    int (*pc_bus_maxdevs)(void* v, int bus);
    pcitag_t (*pc_make_tag)(void* v, int bus, int device, int function);
    void (*pc_decompose_tag)(void* v, pcitag_t tag, int* bus, int* device, int* function);
    pcireg_t (*pc_conf_read)(void* v, pcitag_t tag, int reg);
    void (*pc_conf_write)(void* v, pcitag_t tag, int reg, pcireg_t value);
    void* pc_intr_v;
    int (*pc_intr_map)(const struct pci_attach_info* pa, pci_intr_handle_t* ihp);
    const char* (*pc_intr_string)(void* v, pci_intr_handle_t ih, char* buf, size_t len);
    const struct evcnt* (*pc_intr_evcnt)(void* v, pci_intr_handle_t ih);
    void* (*pc_intr_establish)(void* v, pci_intr_handle_t ih, int level, int (*func)(void*), void* arg);
    void (*pc_intr_disestablish)(void* v, void* cookie);
    // Never called by the bus layer.
    void* pc_spare0;
    void* pc_spare1;
};
static_assert(sizeof(struct pci_chipset) == 15 * sizeof(void*), "a cookie and operations in 15 slots");
typedef const struct pci_chipset* pci_chipset_handle;
typedef pci_chipset_handle pci_chipset_tag_t;

inline pcitag_t pci_make_tag(pci_chipset_handle pc, int bus, int device, int function) {
    return pc->pc_make_tag(pc->pc_conf_v, bus, device, function);
}
inline void pci_decompose_tag(pci_chipset_handle pc, pcitag_t tag, int* bp, int* dp, int* fp) {
    pc->pc_decompose_tag(pc->pc_conf_v, tag, bp, dp, fp);
}
inline pcireg_t pci_conf_read(pci_chipset_handle pc, pcitag_t tag, int reg) {
    return pc->pc_conf_read(pc->pc_conf_v, tag, reg);
}
inline void pci_conf_write(pci_chipset_handle pc, pcitag_t tag, int reg, pcireg_t value) {
    pc->pc_conf_write(pc->pc_conf_v, tag, reg, value);
}
inline int pci_bus_maxdevs(pci_chipset_handle pc, int bus) { return pc->pc_bus_maxdevs(pc->pc_conf_v, bus); }
inline const char* pci_intr_string(pci_chipset_handle pc, pci_intr_handle_t ih, char* buf, size_t len) {
    return pc->pc_intr_string(pc->pc_intr_v, ih, buf, len);
}
inline const struct evcnt* pci_intr_evcnt(pci_chipset_handle pc, pci_intr_handle_t ih) {
    return pc->pc_intr_evcnt(pc->pc_intr_v, ih);
}
inline void* pci_intr_establish(pci_chipset_handle pc, pci_intr_handle_t ih, int level, int (*func)(void*),
                                void* arg) {
    return pc->pc_intr_establish(pc->pc_intr_v, ih, level, func, arg);
}
inline void pci_intr_disestablish(pci_chipset_handle pc, void* cookie) {
    pc->pc_intr_disestablish(pc->pc_intr_v, cookie);
}
// A network front end's interrupt: mapped, established at `level` and
// announced ("interrupting at ..."); nullptr, with "couldn't map
// interrupt" or "couldn't establish interrupt" printed, when it cannot be.
void* pci_intr_attach(const struct pci_attach_info* pa, device_t self, int level, int (*func)(void*), void* arg);

// PCI flags, carried from the host bridge to every function.
#define PCIF_IO 0x01
#define PCIF_MEM 0x02
#define PCIF_MRL 0x04
#define PCIF_MRM 0x08
#define PCIF_MWI 0x10

// What a host bridge or a PCI-PCI bridge hands a "pci" child.
struct pcibus_attach_info {
    const char* pba_busname;  // nobody reads it
    bus_space_tag_t pba_iot;
    bus_space_tag_t pba_memt;
    bus_dma_tag_t pba_dmat;
    bus_dma_tag_t pba_dmat64;
    pci_chipset_handle pba_pc;
    int pba_flags;
    int pba_bus;
    int pba_sub;               // highest bus number behind a bridge
    const pcitag_t* pba_bridgetag;  // NULL for the root bus
    int pba_intrswiz;
    pcitag_t pba_intrtag;
};

// The attach arguments of every PCI function; a driver gets a pointer to
// a copy on the enumerator's stack and copies what it keeps.
struct pci_attach_info {
    bus_space_tag_t pai_iot;
    bus_space_tag_t pai_memt;
    bus_dma_tag_t pai_dmat;
    bus_dma_tag_t pai_dmat64;
    pci_chipset_handle pai_pc;
    int pai_flags;
    int pai_bus;
    int pai_device;
    int pai_function;
    pcitag_t pai_tag;
    pcireg_t pai_id;
    pcireg_t pai_class;
    int pai_intrswiz;
    pcitag_t pai_intrtag;
    uint8_t pai_intrpin;     // swizzled
    uint8_t pai_intrline;
    uint8_t pai_rawintrpin;  // as read
};

inline int pci_intr_map(const struct pci_attach_info* pa, pci_intr_handle_t* ihp) {
    return pa->pai_pc->pc_intr_map(pa, ihp);
}

// One memory range a function decodes, recorded at attach for mmap.
struct pci_range {
    bus_addr_t r_offset;
    bus_size_t r_size;
    int r_flags;
};

#define PCI_MAX_DEVICES 32
#define PCI_MAX_FUNCTIONS 8
#define PCI_RANGES_PER_FUNCTION 8

struct pci_function_slot {
    device_t c_dev;  // NULL when free
    uint8_t c_psok;  // c_powerstate is valid
    int c_powerstate;
    pcireg_t c_conf[PCI_CONF_HEADER_WORDS];
    struct pci_range c_range[PCI_RANGES_PER_FUNCTION];
};

// The softc of a "pci" device: one per bus.
struct pci_bus_state {
    device_t sc_dev;
    bus_space_tag_t sc_iot;
    bus_space_tag_t sc_memt;
    bus_dma_tag_t sc_dmat;
    bus_dma_tag_t sc_dmat64;
    pci_chipset_handle sc_pc;
    int sc_bus;
    int sc_maxndevs;
    const pcitag_t* sc_bridgetag;
    int sc_intrswiz;
    pcitag_t sc_intrtag;
    int sc_flags;
    struct pci_function_slot sc_functions[PCI_MAX_DEVICES * PCI_MAX_FUNCTIONS];
};
#define PCI_SC_SLOT(sc, d, f) (&(sc)->sc_functions[(d) * PCI_MAX_FUNCTIONS + (f)])

// What a child's power hooks keep.
struct pci_child_pm {
    pcireg_t pcm_conf[PCI_CONF_HEADER_WORDS];
    pci_chipset_handle pcm_pc;
    pcitag_t pcm_tag;
    uint8_t pcm_has_pm;
    int pcm_pm_offset;  // -1 when none
    pcireg_t pcm_pm_cap;
    pcireg_t pcm_class;
    pcireg_t pcm_csr;
};

// Quirks: a row of the table, looked up by vendor and product.
#define PCI_QUIRK_MULTIFUNCTION 0x01
#define PCI_QUIRK_MONOFUNCTION 0x02
#define PCI_QUIRK_SKIP_FUNC(n) (0x04u << (n))
struct pci_quirkdata {
    pcireg_t id;
    int quirks;
};

// The locators of the "pci" attribute.
#define PCICF_DEV 0
#define PCICF_FUNCTION 1
// ... and of "pcibus".
#define PCIBUSCF_BUS 0

typedef int (*pci_match_fn)(const struct pci_attach_info* pa);

extern int pci_config_dump;
extern struct cfdriver pci_cd;
extern struct cfattach pci_ca;

// ---- The bus.
int pcimatch(device_t parent, struct cfdata* cf, void* aux);
void pciattach(device_t parent, device_t self, void* aux);
int pcidetach(device_t self, int flags);
int pcirescan(device_t self, const char* ifattr, const int* locators);
void pcidevdetached(device_t self, device_t child);
int pciprint(void* aux, const char* pnp);
int pci_modcmd(modcmd_t cmd, void* arg);
// The module record (name "pci", driver class).
extern const modinfo_t modinfo_pci;

int pci_probe_device(struct pci_bus_state* sc, pcitag_t tag, pci_match_fn match, struct pci_attach_info* out);
int pci_enumerate_bus(struct pci_bus_state* sc, const int* locators, pci_match_fn match,
                      struct pci_attach_info* out);
int pci_find_device(struct pci_attach_info* out, pci_match_fn match);
int pci_bus_devorder(pci_chipset_handle pc, int bus, uint8_t* devs, int maxdevs);
const struct pci_quirkdata* pci_lookup_quirkdata(unsigned vendor, unsigned product);
int pci_chipset_tag_create(pci_chipset_handle opc, uint64_t present, const void* ov, void* ctx,
                           pci_chipset_handle* pcp);
void pci_chipset_tag_destroy(pci_chipset_handle pc);
bool pci_dma64_available(const struct pci_attach_info* pa);

// ---- Capabilities, power, vital product data, header save.
int pci_get_capability(pci_chipset_handle pc, pcitag_t tag, int capid, int* offset, pcireg_t* value);
int pci_get_powerstate(pci_chipset_handle pc, pcitag_t tag, int* state);
int pci_set_powerstate(pci_chipset_handle pc, pcitag_t tag, int state);
int pci_activate(pci_chipset_handle pc, pcitag_t tag, device_t dev,
                 int (*wake)(pci_chipset_handle, pcitag_t, device_t, int));
int pci_activate_null(pci_chipset_handle pc, pcitag_t tag, device_t dev, int state);
int pci_vpd_read(pci_chipset_handle pc, pcitag_t tag, int offset, int count, pcireg_t* data);
int pci_vpd_write(pci_chipset_handle pc, pcitag_t tag, int offset, int count, const pcireg_t* data);
void pci_conf_capture(pci_chipset_handle pc, pcitag_t tag, pcireg_t regs[PCI_CONF_HEADER_WORDS]);
void pci_conf_restore(pci_chipset_handle pc, pcitag_t tag, const pcireg_t regs[PCI_CONF_HEADER_WORDS]);

// ---- Child power management (installed on every child at attach).
bool pci_child_register(device_t child);

// ---- Text.
void pci_devinfo(pcireg_t id, pcireg_t class_reg, int showclass, char* buf, size_t len);
void pci_aprint_devinfo_fancy(const struct pci_attach_info* pa, const char* naive, const char* known,
                              int addrev);
void pci_conf_print(pci_chipset_handle pc, pcitag_t tag, void (*printfn)(pci_chipset_handle, pcitag_t, const pcireg_t*));

// ---- Base-address registers and expansion ROMs.
pcireg_t pci_mapreg_type(pci_chipset_handle pc, pcitag_t tag, int reg);
int pci_mapreg_probe(pci_chipset_handle pc, pcitag_t tag, int reg, pcireg_t* typep);
int pci_mapreg_info(pci_chipset_handle pc, pcitag_t tag, int reg, pcireg_t type, bus_addr_t* basep,
                    bus_size_t* sizep, int* flagsp);
int pci_mapreg_map(const struct pci_attach_info* pa, int reg, pcireg_t type, int busflags, bus_space_tag_t* tagp,
                   bus_space_handle_t* handlep, bus_addr_t* basep, bus_size_t* sizep);
int pci_mapreg_submap(const struct pci_attach_info* pa, int reg, pcireg_t type, int busflags, bus_size_t maxsize,
                      bus_size_t offset, bus_space_tag_t* tagp, bus_space_handle_t* handlep, bus_addr_t* basep,
                      bus_size_t* sizep);
int pci_find_rom(const struct pci_attach_info* pa, bus_space_tag_t bst, bus_space_handle_t bsh, bus_size_t sz,
                 int type, bus_space_handle_t* romh, bus_size_t* romsz);

// ---- The device node.
int pci_devioctl(pci_chipset_handle pc, pcitag_t tag, unsigned long cmd, void* data, int flag, struct lwp* l);

// The board's print routine for a "pci" child of a bridge.
int pcibusprint(void* aux, const char* pnp);
