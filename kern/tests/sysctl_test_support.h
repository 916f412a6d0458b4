// Finding a sysctl node's number by name, for tests of every build.
#pragma once

#include "lib/libkern/libkern.h"
#include "sys/sysctl.h"

#if __has_include(<vector>) && !defined(__arm__)
#include <vector>
#endif

namespace sysctl_test {

// The number of the child called name below the len-component path, -1
// when there is none.
inline int child_number(const int* path, u_int len, const char* name) {
    int query[CTL_MAXNAME];
    if (len >= CTL_MAXNAME) return -1;
    for (u_int i = 0; i < len; i++) query[i] = path[i];
    query[len] = SYSCTL_OP_QUERY;
    struct sysctlnode qn = {};
    qn.sysctl_flags = SYSCTL_VERSION;
    // Room for every kern node, the set-up functions' and the tests' own.
    static struct sysctlnode kids[128];
    size_t size = sizeof kids;
    if (old_sysctl(query, len + 1, kids, &size, &qn, sizeof qn, nullptr) != 0) return -1;
    for (size_t i = 0; i < size / sizeof kids[0]; i++)
        if (libkern::strcmp(kids[i].sysctl_name, name) == 0) return kids[i].sysctl_num;
    return -1;
}

#if __has_include(<vector>) && !defined(__arm__)
inline int child_number(const std::vector<int>& path, const char* name) {
    return child_number(path.data(), static_cast<u_int>(path.size()), name);
}
#endif

}  // namespace sysctl_test
