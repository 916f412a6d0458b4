// The interface layer's start-up calls that start-up makes before that
// layer exists (net/if_standin.cpp).
#pragma once

extern "C" {
// The interface list, its lock and the interface sysctl nodes.
void ifinit(void);
// Gives every attached interface the per-family data of every domain.
void if_attachdomain(void);
}
