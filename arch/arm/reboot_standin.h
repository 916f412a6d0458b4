// Services the reboot path calls before their owners exist
// (reboot_standin.cpp), declared with their own names.
#pragma once

// File systems: sync and unmount them all.
void vfs_shutdown(void);
