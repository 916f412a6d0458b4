// Stand-in of the capture-hook switch (net/bpf.h) until packet capture
// lands: operations that record nothing and tap nothing, so interfaces
// can attach and call the switch from the first boot on.

#include "net/bpf.h"

#include "sys/mbuf.h"

namespace {

void standin_attach(struct ifnet*, unsigned int, unsigned int, void** driverp) { *driverp = nullptr; }
void standin_detach(struct ifnet*) {}
void standin_change_type(struct ifnet*, unsigned int, unsigned int) {}
void standin_tap(void*, const uint8_t*, unsigned int) {}
void standin_mtap(void*, struct mbuf*) {}
void standin_mtap2(void*, const void*, unsigned int, struct mbuf*) {}
void standin_mtap_af(void*, uint32_t, struct mbuf*) {}
void standin_mtap_sl_in(void*, const uint8_t*, struct mbuf**) {}
void standin_mtap_sl_out(void*, const uint8_t*, struct mbuf* m) { m_freem(m); }

struct bpf_ops standin_ops = {standin_attach,  standin_detach,  standin_change_type,
                              standin_tap,     standin_mtap,    standin_mtap2,
                              standin_mtap_af, standin_mtap_sl_in, standin_mtap_sl_out};

}  // namespace

// stand-in: packet capture.  Nothing listens, so no capture handle is ever
// set and no tap runs.
__attribute__((weak)) struct bpf_ops* volatile bpf_ops = &standin_ops;
