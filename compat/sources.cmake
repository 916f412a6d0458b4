# Registered beside the code; included from cmake/kernel-sources.cmake.
# The system calls of earlier releases and their record layouts, with the
# hooks other subsystems call for old requests (compat/common).
# The time, timer, wait and event calls in the 32-bit time layouts.
list(APPEND KERNEL_MI_SOURCES compat/common/kern_time_compat.cpp)
# Emulation roots, interpreter variants, flag tables, the offset report.
list(APPEND KERNEL_MI_SOURCES compat/common/compat_util.cpp)
# The old signal calls and the converters of the old signal sets and actions.
list(APPEND KERNEL_MI_SOURCES compat/common/kern_sig_compat.cpp)
# The sorvik32 environment (programs of the older ARM convention): the
# emulation record and module, the indirect calls, the machine hooks, the
# shared 32-bit records; the call table itself is generated
# (cmake/syscalls.cmake, from compat/sorvik32/syscalls32.master).
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_mod.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_syscall.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_machdep.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_conv.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_standin.cpp)
