#include "fs/lfs/tests/lfs_host_env.h"

#include <stdlib.h>
#include <unistd.h>

#include "kern/kern_module_standin.h"

namespace lfs_test {

namespace {

const char* image_dir() {
#ifdef LFS_IMAGE_DIR
    return LFS_IMAGE_DIR;
#else
    return nullptr;
#endif
}

// A program file this build names, or "" when it is not there: a check
// that cannot run must not look like one that passed.
std::string tool_file(const char* path) { return path != nullptr && access(path, R_OK) == 0 ? path : ""; }

#ifndef LFS_BUILDER
#define LFS_BUILDER nullptr
#endif
#ifndef LFS_CHECKER
#define LFS_CHECKER nullptr
#endif
#ifndef LFS_MANIFEST
#define LFS_MANIFEST ""
#endif
#ifndef LFS_DEVSW
#define LFS_DEVSW ""
#endif

std::string python() {
#ifdef PYTHON3
    return access(PYTHON3, X_OK) == 0 ? PYTHON3 : "";
#else
    return "";
#endif
}

}  // namespace

std::string image(const std::string& name) { return fsimg_test::built(image_dir(), name, ".img"); }
std::string tree(const std::string& name) { return fsimg_test::built(image_dir(), name, ".tree"); }
std::string standard_manifest() { return LFS_MANIFEST; }

env::env(int unit) : fsimg_test::env(unit, "lfs", modinfo_lfs) {}

int env::mount(int flags) {
    char* fspec = nullptr;
    return mount_with(&fspec, sizeof fspec, flags);
}

int env::update(int flags, bool with_device) {
    char* fspec = with_device ? const_cast<char*>(device_path()) : nullptr;
    return update_with(&fspec, sizeof fspec, flags);
}

int env::mount_image(const std::string& name, int flags) {
    const int error = load_image(name);
    return error != 0 ? error : mount(flags);
}

int env::build(const std::string& options, const std::string& manifest) {
    const std::string py = python(), builder = tool_file(LFS_BUILDER);
    if (py.empty() || builder.empty()) {
        tool_output = "no python3 or mklfsimage in this build";
        return -1;
    }
    const char* dir = getenv("TMPDIR");
    std::string out = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/lfs-image-XXXXXX";
    const int fd = mkstemp(out.data());
    if (fd < 0) {
        tool_output = "no temporary image file";
        return -1;
    }
    close(fd);
    const std::string line = fsimg_test::quoted(py) + " " + fsimg_test::quoted(builder) + " -o " +
                             fsimg_test::quoted(out) + " --devsw " + fsimg_test::quoted(LFS_DEVSW) + " " + options +
                             " " + fsimg_test::quoted(manifest.empty() ? standard_manifest() : manifest);
    int status = fsimg_test::run(line, &tool_output);
    if (status == 0 && load(out) != 0) status = -1;
    unlink(out.c_str());
    return status == 0 ? 0 : -1;
}

int env::check(const std::string& options) {
    const std::string py = python(), checker = tool_file(LFS_CHECKER);
    if (py.empty() || checker.empty()) {
        tool_output = "no python3 or lfscheck.py in this build";
        return -1;
    }
    const int status = tool(fsimg_test::quoted(py) + " " + fsimg_test::quoted(checker) + " {} " + options);
    // The checker's own failures (a traceback, a missing module) are not
    // one of its verdicts.
    return status >= 0 && status <= 2 ? status : -1;
}

int env::checked_tree(std::vector<fsimg_test::row>* rows, const std::string& options) {
    const int status = check("--tree " + options);
    rows->clear();
    for (const fsimg_test::row& r : fsimg_test::parse_listing(tool_output))
        if (!r.path.empty() && r.path[0] == '/') rows->push_back(r);
    return status;
}

std::string env::tree_diff(const std::vector<fsimg_test::row>& want) {
    if (want.empty()) return "no listing to compare with";
    std::vector<fsimg_test::row> got;
    const int error = walk(&got);
    if (error != 0) return "walk failed: error " + std::to_string(error);
    return fsimg_test::listing_diff(want, got);
}

struct ulfs_mount* env::ulfs() const {
    return mp == nullptr ? nullptr : static_cast<struct ulfs_mount*>(mp->mnt_data);
}

}  // namespace lfs_test
