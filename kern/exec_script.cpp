// The "#!" loader: a text file whose first line names an interpreter and
// at most one argument runs as that interpreter with them, and the
// script's path, in front of the caller's later arguments.  The format
// search starts over on the interpreter, which may not be a script.

#include "sys/exec_script.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/namei.h"
#include "sys/vnode.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// A copy of the n bytes at s, NUL-terminated, in an allocation of n + 1.
char* dup_string(const char* s, size_t n) {
    auto* d = static_cast<char*>(kmem_alloc(n + 1, KM_SLEEPOK));
    libkern::memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

void free_fake_args(struct exec_fake_arg* args) {
    for (struct exec_fake_arg* fa = args; fa->fa_arg != nullptr; fa++) kmem_free(fa->fa_arg, fa->fa_len);
    kmem_free(args, EXEC_SCRIPT_FAKE_ARGS * sizeof *args);
}

// The script's own vnode, once the interpreter has replaced it in the
// package: closed and released (unless a held descriptor owns it).
void drop_script(struct lwp* l, struct exec_package* pack, struct vnode* scriptvp) {
    if (pack->flags & EXEC_HOLDS_FD) return;
    (void)vn_lock(scriptvp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(scriptvp, FREAD, l->l_cred);
    vput(scriptvp);
}

}  // namespace

extern "C" {

int exec_script_makecmds(struct lwp* l, struct exec_package* pack) {
    // An interpreter may not itself be a script.
    if (pack->flags & EXEC_INDIRECT) return ENOEXEC;
    const size_t magic = EXEC_SCRIPT_MAGIC_LEN;
    char* const hdr = static_cast<char*>(pack->header);
    if (pack->header_valid < magic || libkern::memcmp(hdr, EXEC_SCRIPT_MAGIC, magic) != 0) return ENOEXEC;

    // The first line, newline and all, lies within the first bytes read.
    size_t linelen = pack->header_valid < EXEC_SCRIPT_HDR_SIZE ? pack->header_valid : EXEC_SCRIPT_HDR_SIZE;
    if (linelen > pack->header_len) linelen = pack->header_len;
    char* end = nullptr;
    for (size_t i = magic; i < linelen; i++)
        if (hdr[i] == '\n') {
            end = hdr + i;
            break;
        }
    if (end == nullptr) return ENOEXEC;
    *end = '\0';

    char* cp = hdr + magic;
    while (blank(*cp)) cp++;
    if (*cp == '\0') return ENOEXEC;
    const char* const shell = cp;
    while (*cp != '\0' && !blank(*cp)) cp++;
    const size_t shell_len = static_cast<size_t>(cp - shell);
    const char* arg = nullptr;
    size_t arg_len = 0;
    if (*cp != '\0') {
        *cp++ = '\0';
        while (blank(*cp)) cp++;
        // One argument: the rest of the line, inner and trailing blanks kept.
        if (*cp != '\0') {
            arg = cp;
            arg_len = libkern::strlen(cp);
        }
    }

    // Copied out of the header now: the interpreter's header replaces it.
    auto* fake = static_cast<struct exec_fake_arg*>(
        kmem_zalloc(EXEC_SCRIPT_FAKE_ARGS * sizeof(struct exec_fake_arg), KM_SLEEPOK));
    struct exec_fake_arg* fa = fake;
    fa->fa_arg = dup_string(shell, shell_len);
    fa->fa_len = shell_len + 1;
    fa++;
    if (arg != nullptr) {
        fa->fa_arg = dup_string(arg, arg_len);
        fa->fa_len = arg_len + 1;
        fa++;
    }
    fa->fa_arg = static_cast<char*>(kmem_alloc(EXEC_MAXPATHLEN, KM_SLEEPOK));
    fa->fa_len = EXEC_MAXPATHLEN;
    if (pack->kname != nullptr) (void)libkern::strlcpy(fa->fa_arg, pack->kname, EXEC_MAXPATHLEN);
    else fa->fa_arg[0] = '\0';
    fa++;
    fa->fa_arg = nullptr;

    struct vnode* const scriptvp = pack->vnode;
    pack->header_valid = 0;
    pack->flags |= EXEC_INDIRECT;
    pack->vnode = nullptr;

    int error = ENOMEM;
    if (struct pathbuf* pb = pathbuf_create(fake[0].fa_arg); pb != nullptr) {
        error = check_exec(l, pack, pb);
        pathbuf_destroy(pb);
    }
    // The outer search must not look at the header or vnode again.
    pack->flags |= EXEC_HEADER_GONE;

    if (error == 0) {
        drop_script(l, pack, scriptvp);
        pack->flags |= EXEC_FAKE_ARGS | EXEC_SKIP_ARG0;
        pack->fake_args = fake;
        pack->fake_args_size = static_cast<int>(EXEC_SCRIPT_FAKE_ARGS * sizeof(struct exec_fake_arg));
        return 0;
    }

    if (pack->flags & EXEC_HOLDS_FD) {
        pack->flags &= ~EXEC_HOLDS_FD;
        const auto fd = static_cast<unsigned>(pack->fd);
        if (fd_getfile(fd) != nullptr) (void)fd_close(fd);
    } else {
        drop_script(l, pack, scriptvp);
    }
    free_fake_args(fake);
    kill_vmcmds(&pack->vmcmds);
    return error;
}

struct execsw exec_script_execsw = {
    EXEC_SCRIPT_HDR_SIZE,
    exec_script_makecmds,
    nullptr,
    nullptr,
    EXECSW_PRIO_ANY,
    0,
    nullptr,
    nullptr,
    nullptr,
    exec_setup_stack,
};

int exec_script_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return exec_add(&exec_script_execsw, 1);
    case MODULE_CMD_FINI:
        return exec_remove(&exec_script_execsw, 1);
    case MODULE_CMD_AUTOUNLOAD:
        return EBUSY;  // never unloads itself
    default:
        return ENOTTY;
    }
}

}  // extern "C"
