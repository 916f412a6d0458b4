// A stand-in for the puffs message, node and data layers under the vnode
// operations of fs/puffs/puffs_vnops*.cpp: requests go to an in-process
// server function at once, every message is logged, nodes come from the
// vnode cache of a mount of the fake type.  Only the vnode-operation tests
// link it; the integrated puffs program uses the real layers.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "fs/puffs/puffs_sys.h"
#include "sys/mount.h"
#include "sys/vnode.h"

namespace puffs_fake {

// One message as the server saw it (the bytes it could read).
struct sent {
    int cls;
    int type;
    puffs_cookie_t cookie;
    bool faf;
    std::vector<uint8_t> bytes;
    template <class M>
    const M& as() const {
        return *reinterpret_cast<const M*>(bytes.data());
    }
};

struct error_report {
    int kind;
    int error;
    std::string text;
    puffs_cookie_t cookie;
};

struct server {
    std::vector<sent> log;
    std::vector<error_report> errors;
    // Answers a request in place (buffer of buflen bytes); the result goes
    // in pmh_rv.  Unset: every request succeeds with nothing filled in.
    std::function<void(struct puffs_msghdr* m, size_t buflen)> answer;
    int zerofills = 0;
    // Messages of one class-2 type.
    std::vector<const sent*> of(int type) const;
    void clear() {
        log.clear();
        errors.clear();
    }
};
extern server srv;

inline constexpr puffs_cookie_t kRootCookie = 1;

// A mount of the fake type with these flags and operation mask entries
// (PUFFS_VN_* numbers), and its root directory (cookie 1) referenced,
// unlocked.  down() unmounts it.
struct mount_env {
    struct mount* mp = nullptr;
    struct puffs_mountinfo* pmp = nullptr;
    struct vnode* root = nullptr;
};
mount_env up(uint32_t flags, std::initializer_list<int> ops);
void down(mount_env& env);

// The node of a cookie, referenced and unlocked, made with type and size.
struct vnode* node(struct mount* mp, puffs_cookie_t ck, enum vtype type, uint64_t size = 0);

}  // namespace puffs_fake
