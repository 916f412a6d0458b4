// What the state device's tests see of their own state table.
#pragma once

#include <utility>
#include <vector>

namespace state_ctl_test {

struct Table {
    bool refuse_insert = false;
    int inserted = 0;
    int freed = 0;
    int from_wire_ref = 0;
    std::vector<int> removed;                  // reasons, in order
    std::vector<std::pair<int, int>> flushes;  // (which, version)
    void reset() { *this = Table{}; }
};
Table& table();

}  // namespace state_ctl_test
