// The file-system test inits' shared work (tests/user/fs_stress.c): a
// seeded, bounded random run of the name and data calls in a tree of the
// caller's, checked after every call against a model; a run that fills
// the file system; the file-call rows programs run from the root; and the
// tree listing ("tree: PATH TYPE SIZE SHA256") the host compares with the
// image.  Messages start with fs_tag.
#pragma once

#include "fs_user.h"

extern int fs_fails;          // failed checks so far
extern const char* fs_tag;    // the program's name in its messages
extern uint32_t fs_rng_state; // the seeded generator's state

#define EXPECT(c)                                                            \
    do {                                                                     \
        if (!(c)) {                                                          \
            printf("%s: check failed: %s (line %d)\n", fs_tag, #c, __LINE__); \
            fs_fails++;                                                      \
        }                                                                    \
    } while (0)

int fs_scmp(const char* a, const char* b);
int fs_mcmp(const void* a, const void* b, size_t n);
// Process who's run of nops calls under root/p<who> (root exists).
void fs_stress(const char* root, int who, int nops);
// Two processes' runs of ncalls each, side by side, in top/stress.SEED
// (one tree per seed, so that runs on one volume stay apart); the child's
// failures count in its exit status.
void fs_stress_pair(const char* top, uint32_t seed, int ncalls);
// Fills the file system mounted on mnt with a file in the last stress
// root until ENOSPC, removes it, and checks the free count comes back
// (with discard: once the drive has trimmed).
void fs_fill_run(const char* mnt, int discard);
// Runs /bin/rows-NAME in top/rows-NAME as the ordinary user, then as root.
void fs_run_rows(const char* name, const char* top);
// Lists the tree under dir, a "LABEL: PATH TYPE SIZE SHA256" line a
// name, each path with its first strip bytes left out (the mount point's).
void fs_list_tree(const char* label, const char* dir, size_t strip);
