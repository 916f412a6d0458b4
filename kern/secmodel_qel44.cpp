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
    int error;
    switch (cmd) {
        case MODULE_CMD_INIT:
            error = secmodel_register(&qel44_sm, SECMODEL_QEL44_ID, SECMODEL_QEL44_NAME, nullptr, nullptr, nullptr);
            if (error != 0) {
                kern::printf("secmodel_qel44_modcmd::init: secmodel_register returned %d\n", error);
                return error;
            }
            secmodel_sysctl_name(&qel44_log, secmodel_sysctl_node(&qel44_log, nullptr, "qel44"), SECMODEL_QEL44_NAME);
            return 0;
        case MODULE_CMD_FINI:
            sysctl_teardown(&qel44_log);
            error = secmodel_deregister(qel44_sm);
            if (error != 0) kern::printf("secmodel_qel44_modcmd::fini: secmodel_deregister returned %d\n", error);
            else qel44_sm = nullptr;
            return error;
        default:
            return ENOTTY;
    }
}

}  // extern "C"
