/*
 * Finds test images and their companion files by name in a directory fixed at compile time, loads
 * and mounts them, and has an outside reader list the same disk for comparison. Builds without the
 * directory or the tool still compile: the lookups then pass a null directory on, and the listing
 * reports -1.
 */
#include "fs/cd9660/tests/cd9660_host_env.h"

#include <fstream>

#include "kern/kern_module_standin.h"

namespace cd9660_test {

namespace {

const char* image_dir() {
#ifdef CD9660_IMAGE_DIR
    return CD9660_IMAGE_DIR;
#else
    return nullptr;
#endif
}

}  // namespace

std::string image(const std::string& name) { return fsimg_test::built(image_dir(), name, ".img"); }
std::string source(const std::string& name) { return fsimg_test::built(image_dir(), name, ".src"); }
std::string tree(const std::string& name) { return fsimg_test::built(image_dir(), name, ".tree"); }

long session(const std::string& name) {
    const std::string path = fsimg_test::built(image_dir(), name, ".session");
    if (path.empty()) return -1;
    std::ifstream in(path);
    // Stays -1 when the file cannot be opened or is empty.
    long start = -1;
    in >> start;
    return start;
}

void env::label_session(uint32_t start) {
    // Sets all partitions alike, so it does not matter which one the mount opens.
    for (struct partition& p : dev().label.d_partitions) p.p_frag_size = start;
}

env::env(int unit) : fsimg_test::env(unit, "cd9660", modinfo_cd9660) {}

int env::mount_image(const std::string& name, int flags) {
    const int error = load_image(name);
    return error != 0 ? error : mount(flags);
}

int env::pycdlib_tree(const std::string& names, long session) {
#ifdef ISO_TREE_TOOL
    const std::string at = session >= 0 ? " --session " + std::to_string(session) : "";
    return tool(std::string("python3 ") + fsimg_test::quoted(ISO_TREE_TOOL) + " --list --names " + names + at + " {}");
#else
    (void)names;
    (void)session;
    tool_output = "no tools/iso/iso_readers_check.py in this build";
    return -1;
#endif
}

}  // namespace cd9660_test
