# Registered beside the code; included from cmake/kernel-sources.cmake.
# The system calls of earlier releases and their record layouts, with the
# hooks other subsystems call for old requests (compat/common).
# The time, timer, wait and event calls in the 32-bit time layouts.
list(APPEND KERNEL_MI_SOURCES compat/common/kern_time_compat.cpp)
# The System V control calls of releases 1.4 and 5.0, the old IPC
# information node, and the old pseudo-terminal, random-source and
# clock-control requests.
list(APPEND KERNEL_MI_SOURCES compat/common/sysv_ipc_compat.cpp)
list(APPEND KERNEL_MI_SOURCES compat/common/tty_compat.cpp)
list(APPEND KERNEL_MI_SOURCES compat/common/rnd_compat.cpp)
list(APPEND KERNEL_MI_SOURCES compat/common/clockctl_compat.cpp)
# Emulation roots, interpreter variants, flag tables, the offset report.
list(APPEND KERNEL_MI_SOURCES compat/common/compat_util.cpp)
# The old signal calls and the converters of the old signal sets and actions.
list(APPEND KERNEL_MI_SOURCES compat/common/kern_sig_compat.cpp)
