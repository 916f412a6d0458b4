// Stand-ins for the aic7xxx routines of initialisation and of the message
// phases, which the core calls.  No front end attaches an aic7xxx before
// they land, so none of these runs; each stops the system if one does.
#include "dev/ic/aic7xxxvar.h"

#include "sys/systm.h"

// A weak definition gives way at link time to an ordinary one of the same name, so a real routine
// can be added without removing its entry here. C linkage matters: the linker matches the bare
// name, without parameter types.
#define AHC_WEAK_ENTRY extern "C" __attribute__((weak))

// stand-in: aic7xxx initialisation (dev/ic/aic7xxx_init.cpp)
AHC_WEAK_ENTRY void ahc_restart(struct ahc_adapter_state*) { panic("ahc_restart: stand-in"); }
// Panicking, rather than returning quietly, keeps a caller from carrying on as if the critical
// section had been left.
AHC_WEAK_ENTRY void ahc_clear_critical_section(struct ahc_adapter_state*) {
    panic("ahc_clear_critical_section: stand-in");
}
AHC_WEAK_ENTRY void ahc_shutdown(void*) { panic("ahc_shutdown: stand-in"); }
// The text buffer is never filled in, and panic keeps the caller from printing it.
AHC_WEAK_ENTRY void ahc_controller_info(struct ahc_adapter_state*, char*, size_t) {
    panic("ahc_controller_info: stand-in");
}
AHC_WEAK_ENTRY void ahc_intr_enable(struct ahc_adapter_state*, int) { panic("ahc_intr_enable: stand-in"); }

// stand-in: aic7xxx messages (dev/ic/aic7xxx_msg.cpp)
AHC_WEAK_ENTRY void ahc_compile_devinfo(struct ahc_devinfo*, unsigned, unsigned, unsigned, char, role_t) {
    panic("ahc_compile_devinfo: stand-in");
}
AHC_WEAK_ENTRY void ahc_fetch_devinfo(struct ahc_adapter_state*, struct ahc_devinfo*) {
    panic("ahc_fetch_devinfo: stand-in");
}
// No return statement is needed after panic, which does not come back; the caller therefore never
// receives a pointer it might follow.
AHC_WEAK_ENTRY struct ahc_initiator_tinfo* ahc_fetch_transinfo(struct ahc_adapter_state*, char, unsigned, unsigned,
                                                            struct ahc_tmode_tstate**) {
    panic("ahc_fetch_transinfo: stand-in");
}
AHC_WEAK_ENTRY void ahc_handle_message_phase(struct ahc_adapter_state*) { panic("ahc_handle_message_phase: stand-in"); }
AHC_WEAK_ENTRY void ahc_clear_msg_state(struct ahc_adapter_state*) { panic("ahc_clear_msg_state: stand-in"); }
AHC_WEAK_ENTRY void ahc_assert_atn(struct ahc_adapter_state*) { panic("ahc_assert_atn: stand-in"); }
AHC_WEAK_ENTRY void ahc_build_transfer_msg(struct ahc_adapter_state*, struct ahc_devinfo*) {
    panic("ahc_build_transfer_msg: stand-in");
}
// The same holds for the integer results: no value is made up that the core could take for an
// answer about negotiation.
AHC_WEAK_ENTRY int ahc_update_neg_request(struct ahc_adapter_state*, struct ahc_devinfo*, struct ahc_tmode_tstate*,
                                       struct ahc_initiator_tinfo*, ahc_neg_type) {
    panic("ahc_update_neg_request: stand-in");
}
AHC_WEAK_ENTRY void ahc_force_renegotiation(struct ahc_adapter_state*) { panic("ahc_force_renegotiation: stand-in"); }
AHC_WEAK_ENTRY void ahc_set_width(struct ahc_adapter_state*, struct ahc_devinfo*, unsigned, unsigned, int) {
    panic("ahc_set_width: stand-in");
}
// The parameter list has to agree with the declaration in the header. Functions with C linkage
// cannot be overloaded, so the compiler rejects a differing list instead of creating a second
// function.
AHC_WEAK_ENTRY void ahc_set_syncrate(struct ahc_adapter_state*, struct ahc_devinfo*, const struct ahc_syncrate*, unsigned,
                                  unsigned, unsigned, unsigned, int) {
    panic("ahc_set_syncrate: stand-in");
}
AHC_WEAK_ENTRY int ahc_sent_msg(struct ahc_adapter_state*, int, unsigned, int) { panic("ahc_sent_msg: stand-in"); }
AHC_WEAK_ENTRY const struct ahc_syncrate* ahc_find_syncrate(struct ahc_adapter_state*, unsigned*, unsigned*, unsigned) {
    panic("ahc_find_syncrate: stand-in");
}
AHC_WEAK_ENTRY void ahc_validate_width(struct ahc_adapter_state*, struct ahc_initiator_tinfo*, unsigned*, role_t) {
    panic("ahc_validate_width: stand-in");
}
// The offset is passed by pointer and would be left unchanged by an empty body, which a caller
// could mistake for a validated value; stopping here rules that out.
AHC_WEAK_ENTRY void ahc_validate_offset(struct ahc_adapter_state*, struct ahc_initiator_tinfo*,
                                     const struct ahc_syncrate*, unsigned*, int, role_t) {
    panic("ahc_validate_offset: stand-in");
}
