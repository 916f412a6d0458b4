// The traditional umbrella model: it registers itself and its sysctl
// nodes; its policy is that of the models it requires (superuser,
// securelevel, extensions), which the module framework starts first.

#include "kern/secmodel_internal.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

secmodel_t qel44_sm;
struct sysctllog* qel44_log;

}  // namespace

extern const modinfo_t modinfo_secmodel_qel44 = {MODULE_API_VERSION, MODULE_CLASS_SECMODEL, secmodel_qel44_modcmd,
                                                 "secmodel_qel44", "suser,securelevel,extensions"};

extern "C" {

void secmodel_qel44_init(void) {}
void secmodel_qel44_start(void) {}
void secmodel_qel44_stop(void) {}

int secmodel_qel44_modcmd(modcmd_t cmd, void*) {
    static const struct secmodel_module m = {
        "secmodel_qel44_modcmd", &qel44_sm, SECMODEL_QEL44_ID, SECMODEL_QEL44_NAME, nullptr,
        [] { secmodel_sysctl_name(&qel44_log, secmodel_sysctl_node(&qel44_log, nullptr, "qel44"), SECMODEL_QEL44_NAME); },
        nullptr, &qel44_log, false};
    return secmodel_module_cmd(&m, cmd);
}

}  // extern "C"
