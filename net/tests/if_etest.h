// The test image's Ethernet cloner "etest" (net/tests/if_etest.cpp), for
// in-kernel tests: what an etest interface sends is kept when asked and
// read back frame by frame; frames are received through its input hook
// (ifp->if_input), as a driver hands them up.
#pragma once

struct ifnet;
struct mbuf;

// Registers the cloner, once.
void if_etest_attach(void);
// Keeps up to limit frames sent from now on (later ones are counted and
// dropped); 0 stops keeping and frees what is kept.
void etest_keep(struct ifnet* ifp, int limit);
// The oldest frame kept (the caller's to free), or NULL.
struct mbuf* etest_take(struct ifnet* ifp);
// Frames sent while the kept queue was full.
int etest_kept_dropped(struct ifnet* ifp);
