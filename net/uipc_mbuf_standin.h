// What the drain of the mbuf pools asks of the protocols and interfaces
// (net/uipc_mbuf_standin.cpp until their owners define them).
#pragma once

extern "C" {
// Calls the drain routine of every protocol of every domain that has one.
void mbuf_drain_protocols(void);
// Calls the drain routine of every interface that has one.
void mbuf_drain_interfaces(void);
}
