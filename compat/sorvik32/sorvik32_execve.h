// The spawn file-action records of sorvik32 programs and the vector fetch
// of their exec calls (compat/sorvik32/sorvik32_execve.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/sorvik32/sorvik32_types.h"

struct sorvik32_posix_spawn_file_actions {
    uint32_t size;
    uint32_t len;
    sorvik32_uptr_t fae;
};
static_assert(sizeof(struct sorvik32_posix_spawn_file_actions) == 12);

struct sorvik32_posix_spawn_file_actions_entry {
    int32_t fae_action;
    int32_t fae_fildes;
    uint32_t fae_arg;  // open: the path's address; dup2: the new descriptor
    int32_t fae_oflag;
    uint32_t fae_mode;
};
static_assert(sizeof(struct sorvik32_posix_spawn_file_actions_entry) == 20);
static_assert(offsetof(struct sorvik32_posix_spawn_file_actions_entry, fae_arg) == 8 &&
              offsetof(struct sorvik32_posix_spawn_file_actions_entry, fae_mode) == 16);

struct posix_spawn_file_actions;

extern "C" {
// Entry index of a vector of 32-bit user pointers.
int sorvik32_execve_fetch_element(char* const* array, size_t index, char** value);
// The kernel copy of a program's file-action list (null when it has none).
int sorvik32_posix_spawn_fa_copyin(sorvik32_uptr_t ufa, struct posix_spawn_file_actions** fap);
}
