// Server requests (flush, unmount) dispatch handed on, in order.
#pragma once

#include <stdint.h>

#include <vector>

#include "fs/puffs/puffs_sys.h"

extern std::vector<std::vector<uint8_t>> puffs_sop_fake_requests;
