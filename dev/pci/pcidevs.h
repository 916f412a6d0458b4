// The vendor and product identifiers the kernel's own code names.
#pragma once

#define PCI_VENDOR_ATI 0x1002
#define PCI_VENDOR_DEC 0x1011
#define PCI_VENDOR_ALI 0x10b9
#define PCI_VENDOR_NVIDIA 0x10de
#define PCI_VENDOR_INTEL 0x8086

#define PCI_PRODUCT_DEC_21285 0x1065
#define PCI_PRODUCT_DEC_21152 0x0024
#define PCI_PRODUCT_ALI_M1533 0x1533
#define PCI_PRODUCT_ALI_M5229 0x5229
#define PCI_PRODUCT_INTEL_82371FB_ISA 0x122e
#define PCI_PRODUCT_NVIDIA_HOST_02A5 0x02a5
