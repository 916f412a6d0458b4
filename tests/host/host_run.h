// A host program's standard output, for tests that compare against the
// toolchain's own tools.
#pragma once

#include <stdio.h>

#include <string>

// The output of cmd (run by the shell); *status gets pclose's status (-1
// when the command could not be started).
inline std::string host_run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status != nullptr) *status = st;
    return out;
}
