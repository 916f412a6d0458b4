// What the drain of the mbuf pools asks of the protocols and interfaces
// (the domain layer defines the first; net/uipc_mbuf_standin.cpp
// stands in for the second until interfaces exist).
#pragma once

extern "C" {
// Calls the drain routine of every protocol of every domain that has one.
void mbuf_drain_protocols(void);
// Calls the drain routine of every interface that has one.
void mbuf_drain_interfaces(void);
}
