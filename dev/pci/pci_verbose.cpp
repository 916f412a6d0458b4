// The pciverbose module: table lookups behind the PCI name hooks.

#include "dev/pci/pci_verbose.h"

#include "sys/errno.h"
#include "sys/systm.h"

namespace {

constexpr size_t kNameBuf = 256;
// What one name may hold: room for the text, one trailing space while it
// is being built, and the NUL.
constexpr size_t kNameMax = kNameBuf - 3;

char vendor_name[kNameBuf];
char product_name[kNameBuf];

// Joins the words of the tokens starting at table[i] (up to the 0 or the
// table's end) into buf; null when there is no word.
const char* build_name(char* buf, const uint16_t* table, size_t n, size_t i) {
    size_t used = 0;
    buf[0] = '\0';
    for (; i < n && table[i] != 0; ++i) {
        const char* w = pci_words + table[i];
        if (used != 0 && used < kNameMax) buf[used++] = ' ';
        for (; *w != '\0' && used < kNameMax; ++w) buf[used++] = *w;
        buf[used] = '\0';
    }
    return used != 0 ? buf : nullptr;
}

// Index just past the record whose body starts at i.
size_t skip_record(const uint16_t* table, size_t n, size_t i) {
    while (i < n && table[i] != 0) ++i;
    return i + 1;
}

const char* (*saved_findvendor)(pcireg_t);
const char* (*saved_findproduct)(pcireg_t);
const char* saved_unmatched;

}  // namespace

const char* pci_findvendor_real(pcireg_t id) {
    const uint16_t vendor = id & 0xffff;
    for (size_t i = 0; i < pci_nvendors; i = skip_record(pci_vendors, pci_nvendors, i + 1)) {
        if (pci_vendors[i] == vendor) return build_name(vendor_name, pci_vendors, pci_nvendors, i + 1);
    }
    return nullptr;
}

const char* pci_findproduct_real(pcireg_t id) {
    const uint16_t vendor = id & 0xffff, product = id >> 16;
    for (size_t i = 0; i + 1 < pci_nproducts; i = skip_record(pci_products, pci_nproducts, i + 2)) {
        if (pci_products[i] == vendor && pci_products[i + 1] == product)
            return build_name(product_name, pci_products, pci_nproducts, i + 2);
    }
    return nullptr;
}

int pciverbose_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        saved_findvendor = pci_findvendor;
        saved_findproduct = pci_findproduct;
        saved_unmatched = pci_unmatched;
        pci_findvendor = pci_findvendor_real;
        pci_findproduct = pci_findproduct_real;
        pci_unmatched = "unmatched ";
        pciverbose_loaded = 1;
        return 0;
    case MODULE_CMD_FINI:
        pci_findvendor = saved_findvendor;
        pci_findproduct = saved_findproduct;
        pci_unmatched = saved_unmatched;
        pciverbose_loaded = 0;
        return 0;
    default:
        return ENOTTY;
    }
}

const modinfo_t modinfo_pciverbose = {MODULE_API_VERSION, MODULE_CLASS_MISC, pciverbose_modcmd, "pciverbose",
                                      "pci"};
