// Extended attributes: the name spaces, the limits and flags of the
// calls, the call engines on a vnode (vfs/vfs_xattr.cpp) and the checks
// and defaults file systems use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/kauth.h"

struct lwp;
struct mount;
struct vnode;

#define EXTATTR_NAMESPACE_EMPTY 0
#define EXTATTR_NAMESPACE_USER 1
#define EXTATTR_NAMESPACE_SYSTEM 2

// An attribute name's bytes, its NUL included.
#define EXTATTR_MAXNAMELEN 255
// Largest value or list a call transfers.
#define EXTATTR_MAXSIZE 0x7fffffffu

// The set calls of the prefix family.
#define XATTR_CREATE 0x01
#define XATTR_REPLACE 0x02

// List format asked of the file system: each name after a length byte;
// without it, each name followed by its NUL.
#define EXTATTR_LIST_LENPREFIX 1

// Prefixes that choose the name space of the prefix family.
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_USER_PREFIX "user."
#define XATTR_SECURITY_PREFIX "security."
#define XATTR_TRUSTED_PREFIX "trusted."

extern "C" {
// Engines shared by both families; vp referenced (not locked).  *retval:
// the bytes moved or the size reported.
[[nodiscard]] int extattr_set_vp(struct vnode* vp, int attrnamespace, const char* attrname, const void* data,
                                 size_t nbytes, struct lwp* l, register_t* retval, int flag);
[[nodiscard]] int extattr_get_vp(struct vnode* vp, int attrnamespace, const char* attrname, void* data,
                                 size_t nbytes, struct lwp* l, register_t* retval);
[[nodiscard]] int extattr_delete_vp(struct vnode* vp, int attrnamespace, const char* attrname, struct lwp* l);
[[nodiscard]] int extattr_list_vp(struct vnode* vp, int attrnamespace, void* data, size_t nbytes, int flag,
                                  struct lwp* l, register_t* retval);

// The name space a prefixed name belongs to.
int xattr_native(const char* key);

// For file systems: may cred read (VREAD) or write (VWRITE) the attribute?
// The system name space is refused to anyone the vnode scope does not
// privilege, whatever the name; the kernel's own credential always passes.
[[nodiscard]] int extattr_check_cred(struct vnode* vp, int attrnamespace, const char* attrname, kauth_cred_t cred,
                                     int access_mode);

// The control operation of file systems without one: vp (locked, or null)
// is unlocked; EOPNOTSUPP.
int vfs_stdextattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname);
}
