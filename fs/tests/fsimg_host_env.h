// A file system of images made by outside tools, on the host: the image
// loaded into a RAM disk of the FFS host environment (ufs/tests/
// ffs_host_env.h: tmpfs root, /mnt and /mnt1, the real buffer cache,
// vnode and page layers, the test thread root) and mounted through the
// mount system call's own path with the file system's own argument
// record.  The FAT, ISO 9660 and Amiga environments are this one with
// their argument records, images and checkers (fs/msdosfs/tests/
// msdosfs_host_env.h, fs/cd9660/tests/cd9660_host_env.h,
// fs/adosfs/tests/adosfs_host_env.h).
//
// Outside tools run on a temporary copy of the RAM disk ("{}" in the
// command stands for its path); a tool that is missing gives 127, so a
// test that needs it fails.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sys/module.h"
#include "ufs/tests/ffs_host_env.h"

struct iovec;
struct uio;
struct vattr;

namespace fsimg_test {

// Runs a shell command line with /sbin and /usr/sbin on the path; its
// exit status (127 when the program is missing, -1 when nothing ran) and
// its output, standard error included.
int run(const std::string& command, std::string* output);
// Attaches a file-system module once per program: its attach error, the
// same on every call.
int attach(const modinfo_t& module);
// s quoted for the shell.
std::string quoted(const std::string& s);
// A built file: dir/name+suffix when readable, else empty.
std::string built(const char* dir, const std::string& name, const char* suffix);

// One name of a directory as readdir gives it.
struct dent {
    std::string name;
    ino_t fileno;
    uint8_t type;  // DT_*
};

// Every entry in the first got bytes of readdir's output, in order.
std::vector<dent> dirents(const char* buf, size_t got);
// A kernel-space uio reading len bytes at off into buf, its one iovec iov.
struct uio sysspace_read(struct iovec* iov, char* buf, size_t len, off_t off);

// One line of a tree listing: the path from the root ("/", "/a/b"), the
// type letter (d f l c b p), the size ("*" for directories) and, for a
// file, the SHA-256 of its bytes in hex; "-" otherwise.
struct row {
    std::string path, type, size, hash;
};
// The listing file the image builders write (NAME.tree).
std::vector<row> read_listing(const std::string& file);
// The rows of a tree listing text, as read_listing reads them.
std::vector<row> parse_listing(const std::string& text);

class env : public ffs_test::env {
public:
    // The module is attached once per program; when it does not attach
    // every mount gives its error.
    env(int unit, const char* fstype, const modinfo_t& module);

    // Mounts the RAM disk on /mnt (unit 0) or /mnt1 with this argument
    // record (its fspec is set to the device here); mp afterwards.
    int mount_with(void* args, size_t len, int flags);
    // An update of the mounted file system (MNT_UPDATE added).
    int update_with(void* args, size_t len, int flags);

    // The attributes of a path inside the mount (VOP_GETATTR).
    int attrs(const std::string& rel, struct vattr* va);
    // The whole contents of a file inside the mount through VOP_READ, its
    // pages given back every MiB (the host has no page daemon).
    int read(const std::string& rel, std::string* out);
    int readlink(const std::string& rel, std::string* target);
    // A directory's entries as readdir gives them, "." and ".." and
    // unused slots (file number 0) left out, in the order listed.
    int list(const std::string& rel, std::vector<dent>* entries);
    // The mounted tree walked through lookup, getattr, readdir, read and
    // readlink, as listing rows sorted by path (a directory's size "*").
    int walk(std::vector<row>* rows);

    // Runs command with "{}" replaced by a temporary copy of the RAM
    // disk: the status, the output in tool_output.  write_back puts the
    // copy back on the RAM disk afterwards (a repair, a spoiling edit).
    int tool(const std::string& command, bool write_back = false);
    std::string tool_output;

    // The module's attach error (0 when attached).
    int attach_error() const { return attach_error_; }

private:
    const char* mount_point() const { return unit() == 0 ? "/mnt" : "/mnt1"; }
    int walk_dir(const std::string& rel, std::vector<row>* rows);
    const char* fstype_;
    int attach_error_;
};

// Rows that differ between two listings, one line each ("- row" only in
// want, "+ row" only in got); empty when equal.
std::string listing_diff(const std::vector<row>& want, const std::vector<row>& got);

}  // namespace fsimg_test
