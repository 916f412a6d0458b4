// Device records of host tests on the kernel's device list: assigning a
// set of records links them (in that order, their depths from their
// parents) so that the real iterators walk them; clearing unlinks them.
#pragma once

#include <initializer_list>
#include <vector>

struct device;

namespace host {

class device_set {
public:
    device_set& operator=(std::initializer_list<struct device*> devs);
    void clear();

private:
    std::vector<struct device*> linked_;
};

extern device_set devices;

}  // namespace host
