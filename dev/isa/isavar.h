// The ISA bus: the attach arguments its children's match and attach
// routines get, the bus driver's state, the trigger types, and the hooks
// a board provides for it (arch/cats/isa_machdep.cpp on this one).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/isa/isadmavar.h"
#include "sys/bus.h"
#include "sys/device.h"

// Interrupt trigger types, the type argument of isa_intr_establish.
#define IST_NONE 0
#define IST_PULSE 1
#define IST_EDGE 2
#define IST_LEVEL 3

// The "isa" attribute's locators, in the row's order.
#define ISACF_PORT 0
#define ISACF_SIZE 1
#define ISACF_IOMEM 2
#define ISACF_IOSIZ 3
#define ISACF_IRQ 4
#define ISACF_DRQ 5
#define ISACF_DRQ2 6
#define ISACF_NLOCS 7
#define ISACF_PORT_DEFAULT (-1)
#define ISACF_IRQ_DEFAULT (-1)
#define ISACF_DRQ_DEFAULT (-1)

// The board's ISA chipset: the i8237 state first, so the DMA code can
// take the handle as its state.
struct isa_chipset {
    struct isadma_state ic_dmastate;
};
typedef struct isa_chipset* isa_chipset_tag_t;

struct isa_io {
    int ir_addr;
    int ir_size;
};
struct isa_iomem {
    int ir_addr;
    int ir_size;
};
struct isa_irq {
    int ir_irq;
};
struct isa_drq {
    int ir_drq;
};
struct isa_pnpname {
    struct isa_pnpname* ipn_next;
    char* ipn_name;
};

// What every ISA child's match and attach routines get.  A match routine
// may change the entries and lower the counts; the device attaches with
// what it leaves.
struct isa_attach_info {
    bus_space_tag_t iai_iot;
    bus_space_tag_t iai_memt;
    bus_dma_tag_t iai_dmat;
    isa_chipset_tag_t iai_ic;
    char* iai_pnpname;                        // a platform-reported device's name, or NULL
    struct isa_pnpname* iai_pnpcompatnames;   // or NULL
    struct isa_io* iai_io;
    int iai_nio;
    struct isa_iomem* iai_iomem;
    int iai_niomem;
    struct isa_irq* iai_irq;
    int iai_nirq;
    struct isa_drq* iai_drq;
    int iai_ndrq;
    void* iai_aux;  // driver-specific; this bus neither sets nor reads it
};

// What the PCI-ISA bridge hands the bus.
struct isabus_attach_info {
    const char* iba_busname;  // not read
    bus_space_tag_t iba_iot;
    bus_space_tag_t iba_memt;
    bus_dma_tag_t iba_dmat;
    isa_chipset_tag_t iba_ic;  // set by the board's isa_attach_hook
};

// A device the platform already knows.  Every string, name node and array
// is a kern_malloc block of its own, owned by the record.
struct isa_knowndev {
    struct {
        struct isa_knowndev* tqe_next;
        struct isa_knowndev** tqe_prev;
    } ik_list;
    uintptr_t ik_key;  // the platform's own; nothing here reads it
    device_t ik_claimedby;
    char* ik_pnpname;
    struct isa_pnpname* ik_pnpcompatnames;
    struct isa_io* ik_io;
    int ik_nio;
    struct isa_iomem* ik_iomem;
    int ik_niomem;
    struct isa_irq* ik_irq;
    int ik_nirq;
    struct isa_drq* ik_drq;
    int ik_ndrq;
};

// The bus driver's state.  Changed only by configuration, which runs under
// the configuration lock.
struct isa_bus_state {
    device_t sc_dev;
    bus_space_tag_t sc_iot;
    bus_space_tag_t sc_memt;
    bus_dma_tag_t sc_dmat;
    isa_chipset_tag_t sc_ic;
    struct {
        struct isa_knowndev* tqh_first;
        struct isa_knowndev** tqh_last;
    } sc_knowndevs;
    int sc_dynamicdevs;
};
typedef struct isa_bus_state isa_softc;

extern struct cfdriver isa_cd;
extern struct cfattach isa_ca;
extern int isa_slotcount;

extern "C" {
int isamatch(device_t parent, struct cfdata* cf, void* aux);
void isaattach(device_t parent, device_t self, void* aux);
int isadetach(device_t self, int flags);
int isarescan(device_t self, const char* ifattr, const int* locators);
void isachilddetached(device_t self, device_t child);
// Prints a child's resources; always UNCONF.
int isaprint(void* aux, const char* pnp);
int isasubmatch(device_t parent, struct cfdata* cf, const int* locs, void* aux);
// "none", "pulsed", "edge-triggered", "level-triggered"; anything else
// panics.
const char* isa_intr_typename(int type);
int isa_get_slotcount(void);
void isa_set_slotcount(int n);

// ---- The board's side.
extern struct isa_chipset isa_chipset_tag;
extern struct bus_space isa_io_bs_tag;
extern struct bus_space isa_mem_bs_tag;
extern struct arm32_bus_dma_tag isa_bus_dma_tag;
void isa_attach_hook(device_t parent, device_t self, struct isabus_attach_info* iba);
void isa_detach_hook(isa_chipset_tag_t ic, device_t self);
void isa_dma_init(void);
// A handler cookie, or NULL when no record could be had.
void* isa_intr_establish(isa_chipset_tag_t ic, int irq, int type, int level, int (*func)(void*), void* arg);
void isa_intr_disestablish(isa_chipset_tag_t ic, void* cookie);
// 0 with *irq, or 1 when no IRQ of the mask suits.
int isa_intr_alloc(isa_chipset_tag_t ic, int mask, int type, int* irq);
struct evcnt* isa_intr_evcnt(isa_chipset_tag_t ic, int irq);
// The PCI-ISA bridge's print routine for the bus it attaches; aux is the
// struct isabus_attach_info.
int isabusprint(void* aux, const char* pnp);

// ---- ISA Plug-and-Play's hook: quiets every card before plain drivers
// probe.
void isapnp_isa_attach_hook(struct isa_bus_state* sc);
}
