// The compatibility layer's lookups, native: there is no emulation root,
// so an interpreter is a plain lookup and no root is ever looked for.

#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/vnode.h"

extern "C" {

int emul_find_interp(struct lwp* l, struct exec_package* pack, const char* itp) {
    if (pack->interp != nullptr) {
        vrele(pack->interp);
        pack->interp = nullptr;
    }
    struct pathbuf* pb = pathbuf_create(itp);
    if (pb == nullptr) return ENOMEM;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = NL_FOLLOW;
    nd.comp.cred = l->l_cred;
    const int error = namei(&nd);
    pathbuf_destroy(pb);
    if (error == 0) pack->interp = nd.result_vp;
    return error;
}

int emul_find_root(struct lwp*, struct exec_package*) { return 0; }

}  // extern "C"
