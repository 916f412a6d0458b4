// Declarations of the services the power-management framework uses
// (kern/subr_pmf_standin.cpp) until their owners exist, and the interface
// record as far as the network class layer uses it.
#pragma once

#include <stdint.h>

struct lwp;
struct ifnet;

#define IFF_UP 0x1
#define IFF_RUNNING 0x40

// The network interface, as the network class layer uses it (the
// interface layer brings the whole record).
struct ifnet {
    char if_xname[16];
    short if_flags;
    int (*if_init)(struct ifnet* ifp);
    void (*if_start)(struct ifnet* ifp);
    void (*if_stop)(struct ifnet* ifp, int disable);
};

extern "C" {
// Displays: asks the processes holding displays to give them up (0) or
// take them back (1); 0 or an error.
int wsdisplay_handlex(int resume);
}
