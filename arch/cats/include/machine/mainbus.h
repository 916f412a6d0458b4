// The main bus's attach arguments: what its children's configuration
// rows give in the six locators of the "mainbus" attribute (base, size,
// dack, irq, intrbase, core), and the main bus's tag.
#pragma once

#include "sys/bus.h"

#define MAINBUSCF_BASE 0
#define MAINBUSCF_SIZE 1
#define MAINBUSCF_DACK 2
#define MAINBUSCF_IRQ 3
#define MAINBUSCF_INTRBASE 4
#define MAINBUSCF_CORE 5

struct mainbus_attach_args {
    int mba_base;  // -1: none (irq and drq -1 and size 0 then)
    int mba_size;
    int mba_irq;
    int mba_drq;
    int mba_loc4;  // passed on uninterpreted
    int mba_core;  // the CPU number for cpu; -1 any
    bus_space_tag_t mba_iot;  // always &mainbus_bs_tag
};
