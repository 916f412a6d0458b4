// Device specs the registry must refuse, each with part of its reason.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "board/cats.h"
#include "board/registry.h"

namespace emu {

struct RefusedSpec {
    std::string spec;
    const char* why;  // part of the reason
};

// Each spec parses but is not built on board, and the error names why.
template <size_t N>
void expect_refused(const DeviceRegistry& models, CatsBoard& board, HostBacking& host,
                    const RefusedSpec (&cases)[N]) {
    for (const RefusedSpec& k : cases) {
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(k.spec, spec, err)) << k.spec;
        EXPECT_FALSE(models.create(board, spec, host, err)) << k.spec;
        EXPECT_NE(err.find(k.why), std::string::npos) << k.spec << ": " << err;
    }
}

}  // namespace emu
