// A file system kept in the server's memory: files, directories, symbolic
// links and device nodes, answering every vnode and file-system operation
// a server may implement.  Its handlers plug into a ps_server.
#pragma once

#include "puffs_srv.h"

#define MF_ROOT 1  // the root's cookie

struct mf_options {
    int direct;          // open answers direct I/O
    int ttl;             // seconds of the time limits lookups and attributes carry (NAME_TTL mounts)
    int short_writes;    // writes take only half of what they are given
    int fhsize;          // file-handle bytes (0: none)
    const char* backing; // regular files' data in files of this directory (the pass-through server)
};

// Sets up the tree (an empty root, mode 0777) and the server's handlers
// and mask: every operation it implements.
void mf_setup(struct ps_server* s, const struct mf_options* o);
// Live nodes, and the bytes of file data held.
unsigned mf_nodes(void);
uint64_t mf_bytes(void);
// Looks name up in the directory with cookie dir: the node's cookie, or 0.
uint32_t mf_find(uint32_t dir, const char* name);
// For every regular file: "puffsfile TAG PATH BACKING INODE SIZE SHA256"
// (pass-through) or "puffsfile TAG PATH - - SIZE SHA256".
void mf_list_files(const char* tag);
// Adds a regular file (for the tests): its cookie, or 0.
uint32_t mf_add_file(uint32_t dir, const char* name, const void* data, uint32_t len);
