// The kernel state host programs over special-device vnodes and the RAM
// block driver stand on: processes, sysctl, device switches, the buffer
// cache, the security scopes, specfs, the vnode tables and the name cache.
#pragma once

namespace vfs_test {

// Idempotent; first_time, when given, runs once after the one-time set-up.
void spec_env_up(void (*first_time)() = nullptr);

}  // namespace vfs_test
