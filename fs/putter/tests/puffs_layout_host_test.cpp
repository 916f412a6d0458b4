// The puffs records against the sizes and offsets a server lays out by
// hand: a fault in either the kernel's records or the headers' checks
// shows here as a number, not as a server that misreads a field.
#include <gtest/gtest.h>

#include "fs/puffs/puffs_sys.h"

namespace {

struct layout_row {
    const char* name;
    size_t size;
    size_t want;
};

TEST(PuffsLayout, MessageSizes) {
    const layout_row rows[] = {
        {"header", sizeof(puffs_msghdr), 48},
        {"credentials", sizeof(puffs_credrec), 84},
        {"name record", sizeof(puffs_namerec), 1040},
        {"error report", sizeof(puffs_errmsg), 312},
        {"flush", sizeof(puffs_flushmsg), 72},
        {"mount arguments", sizeof(puffs_mountargs), 3936},
        {"lookup", sizeof(puffs_vnmsg_lookup), 1392},
        {"create", sizeof(puffs_vnmsg_create), 1376},
        {"symlink", sizeof(puffs_vnmsg_symlink), 2400},
        {"remove", sizeof(puffs_vnmsg_remove), 1176},
        {"rename", sizeof(puffs_vnmsg_rename), 2312},
        {"readdir fixed part", sizeof(puffs_vnmsg_readdir), 160},
        {"readlink", sizeof(puffs_vnmsg_readlink), 1160},
        {"getattr", sizeof(puffs_vnmsg_getattr), 312},
        {"read fixed part", sizeof(puffs_vnmsg_rw), 152},
        {"advlock", sizeof(puffs_vnmsg_advlock), 88},
        {"getextattr fixed part", sizeof(puffs_vnmsg_getextattr), 400},
        {"statvfs", sizeof(puffs_vfsmsg_statvfs), 2280},
        {"extattrctl", sizeof(puffs_vfsmsg_extattrctl), 320},
        {"old attributes", sizeof(vattr50), 112},
        {"old lookup", sizeof(puffs50_vnmsg_lookup), 1200},
        {"old create", sizeof(puffs50_vnmsg_create), 1296},
        {"old symlink", sizeof(puffs50_vnmsg_symlink), 2320},
        {"old getattr", sizeof(puffs50_vnmsg_getattr), 248},
        {"old fhtonode fixed part", sizeof(puffs50_vfsmsg_fhtonode), 72},
    };
    for (const layout_row& r : rows) EXPECT_EQ(r.size, r.want) << r.name;
}

}  // namespace
