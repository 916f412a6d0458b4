// The text forms of a PCI function: the one-line description, the long
// configuration dump with its capability decoders, and the class names.
//
// The dump works on one function's 256-byte configuration space reached
// through a `pci_conf_window` (the bus gives one over its chipset handle
// and tag; the host tools give one over a saved image), so it needs no
// chipset of its own.  All output goes through the kernel's printf.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint32_t pcireg_t;

// Words in a configuration-space snapshot (registers 0x00-0xfc).
#define PCI_CONF_NWORDS 64

// One function's configuration space: 32-bit aligned reads and writes at
// byte offsets 0x00-0xfc.  Writes are used only to size base-address
// registers.
struct pci_conf_window {
    void* cw_cookie;
    pcireg_t (*cw_read)(void* cookie, int reg);
    void (*cw_write)(void* cookie, int reg, pcireg_t value);
};

// A decoder of the device-dependent region (0x40 or 0x48 up), given the
// snapshot the dump took.
typedef void (*pci_conf_devdep_fn)(const struct pci_conf_window* w, const pcireg_t* regs);

// The full dump.  Sizing a base-address register writes it, so the
// function must not be in use by a driver meanwhile.
void pci_conf_print_window(const struct pci_conf_window* w, pci_conf_devdep_fn printfn);

// The dump of a function behind a chipset handle and tag: reads and writes
// go through the bus's pci_conf_read and pci_conf_write, found for the
// handle's type where the bus declares them, and printfn, when given, is
// called as (handle, tag, snapshot).  The bus's pci_conf_print is this.
template <class Handle, class Tag>
void pci_conf_print_chipset(Handle pc, Tag tag, void (*printfn)(Handle, Tag, const pcireg_t*)) {
    struct context {
        Handle pc;
        Tag tag;
        void (*printfn)(Handle, Tag, const pcireg_t*);
    } ctx = {pc, tag, printfn};
    const struct pci_conf_window w = {
        &ctx,
        [](void* c, int reg) -> pcireg_t {
            auto* x = static_cast<context*>(c);
            return pci_conf_read(x->pc, x->tag, reg);
        },
        [](void* c, int reg, pcireg_t v) {
            auto* x = static_cast<context*>(c);
            pci_conf_write(x->pc, x->tag, reg, v);
        },
    };
    pci_conf_devdep_fn devdep = nullptr;
    if (printfn != nullptr) {
        devdep = [](const struct pci_conf_window* win, const pcireg_t* regs) {
            auto* x = static_cast<context*>(win->cw_cookie);
            x->printfn(x->pc, x->tag, regs);
        };
    }
    pci_conf_print_window(&w, devdep);
}

// Pieces of the dump; `regs` is always a PCI_CONF_NWORDS snapshot.
void pci_conf_print_regs(const pcireg_t* regs, int first, int end);
// Returns the register's width in bytes (8 for a 64-bit memory BAR).
int pci_conf_print_bar(const struct pci_conf_window* w, const pcireg_t* regs, int reg, const char* name,
                       int sizebar);
void pci_conf_print_ssr(pcireg_t ssr);
void pci_conf_print_type0(const struct pci_conf_window* w, const pcireg_t* regs, int sizebars);
void pci_conf_print_type1(const struct pci_conf_window* w, const pcireg_t* regs, int sizebars);
void pci_conf_print_type2(const struct pci_conf_window* w, const pcireg_t* regs, int sizebars);

// Capability decoders: the snapshot and the capability's offset.  Words
// of a capability that would lie past 0xfc read as 0.
void pci_conf_print_pcipm_cap(const pcireg_t* regs, int capoff);
void pci_conf_print_agp_cap(const pcireg_t* regs, int capoff);
void pci_conf_print_msi_cap(const pcireg_t* regs, int capoff);
void pci_conf_print_pcix_cap(const pcireg_t* regs, int capoff);
void pci_conf_print_vendspec_cap(const pcireg_t* regs, int capoff);
void pci_conf_print_debugport_cap(const pcireg_t* regs, int capoff);
void pci_conf_print_subsystem_cap(const pcireg_t* regs, int capoff);
void pci_conf_print_pcie_cap(const pcireg_t* regs, int capoff);
void pci_conf_print_msix_cap(const pcireg_t* regs, int capoff);
void pci_conf_print_pciaf_cap(const pcireg_t* regs, int capoff);
void pci_print_pcie_L0s_latency(uint32_t code);
void pci_print_pcie_L1_latency(uint32_t code);

// PCI Express link speeds by code, for codes 0-3 (0 is not a speed).
extern const char* const pcie_linkspeed_strings[4];
// "x<width> @ <speed>GT/s" into buf (codes above 3 as tenths of 2.5 GT/s
// steps: code 4 is "10.0"); returns the length of the whole text.
int pcie_link_text(char* buf, size_t len, unsigned width, unsigned speed);

// The class tree: classes, their subclasses, their interfaces, all of one
// record type; each table ends with a row whose name is null.
struct pci_class {
    const char* name;
    uint32_t val;
    const struct pci_class* subclasses;
};
extern const struct pci_class pci_class[];

// The description of a function: "vendor product" (or the numeric form)
// and, with showclass, " (class..., revision ...)".  Never writes more
// than len bytes.
void pci_devinfo(pcireg_t id, pcireg_t class_reg, int showclass, char* buf, size_t len);

// The name hooks: the vendor and product of an identification register,
// or null.  They start as stubs that ask for the pciverbose module
// (dev/pci/pci_verbose.h) and are switched to the tables when it loads.
extern const char* (*pci_findvendor)(pcireg_t id);
extern const char* (*pci_findproduct)(pcireg_t id);
// Put before the numeric form of a device the tables do not know: empty,
// or "unmatched " once the tables are loaded.
extern const char* pci_unmatched;
extern int pciverbose_loaded;

const char* pci_findvendor_stub(pcireg_t id);
const char* pci_findproduct_stub(pcireg_t id);
void pci_load_verbose(void);
