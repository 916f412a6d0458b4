#include "fs/msdosfs/tests/msdosfs_host_env.h"

#include "kern/kern_module_standin.h"

namespace msdosfs_test {

namespace {

const char* image_dir() {
#ifdef MSDOSFS_IMAGE_DIR
    return MSDOSFS_IMAGE_DIR;
#else
    return nullptr;
#endif
}

}  // namespace

std::string image(const std::string& name) { return fsimg_test::built(image_dir(), name, ".img"); }
std::string source(const std::string& name) { return fsimg_test::built(image_dir(), name, ".src"); }
std::string tree(const std::string& name) { return fsimg_test::built(image_dir(), name, ".tree"); }

env::env(int unit) : fsimg_test::env(unit, "msdos", modinfo_msdos) {
    args.flags = FATMNT_VERSIONED;
    args.version = MSDOSFSMNT_VERSION;
    args.mask = 0755;
    args.dirmask = 0755;
}

int env::update(int flags, bool with_device) {
    struct msdosfs_args a = args;
    a.fspec = with_device ? const_cast<char*>(device_path()) : nullptr;
    return update_with(&a, sizeof a, flags);
}

int env::mount_image(const std::string& name, int flags) {
    const int error = load_image(name);
    return error != 0 ? error : mount(flags);
}

int env::fsck(const std::string& flags, bool write_back) { return tool("fsck.fat " + flags + " {}", write_back); }

int env::mtools(const std::string& command, const std::string& args_text) {
    return tool("MTOOLS_SKIP_CHECK=1 " + command + " -i {} " + args_text);
}

struct msdosfs_volume* env::vol() const {
    return mp == nullptr ? nullptr : static_cast<struct msdosfs_volume*>(mp->mnt_data);
}

}  // namespace msdosfs_test
