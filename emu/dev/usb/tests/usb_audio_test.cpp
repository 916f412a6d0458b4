// The audio function's class requests, asked directly: the unit controls'
// stored values and ranges with their sizes, and the sampling frequency
// of its streaming endpoint.

#include <gtest/gtest.h>

#include <vector>

#include "dev/usb/usb_audio.h"

namespace emu::usb {

namespace {

// The function with its class requests reachable.
class Probe : public AudioFunction {
public:
    // The descriptors are built from the same options the function receives, so the two cannot
    // disagree.
    Probe(Clock& c, const AudioOptions& o) : AudioFunction(c, descriptors(o), o, DeviceFaults{}) {}
    // The arguments are put in the order of a setup packet. Any answer but Ok becomes false; data
    // carries the bytes of a SET in and those of a GET out.
    bool ask(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len, std::vector<uint8_t>& data) {
        return class_request({type, req, value, index, len}, data) == Answer::Ok;
    }
};

TEST(AudioFunction, ClassRequestsOnStoredValuesAndRanges) {
    Clock clock;
    Probe p(clock, AudioOptions{});
    using B = std::vector<uint8_t>;
    // The rows share one Probe and their order matters: the reads of volume, mute and sampling
    // frequency after a set expect what that set stored.
    const struct {
        const char* what;
        uint8_t type, req;
        // For the unit controls, value holds the control in its high byte and the channel in its
        // low one, while index holds the unit and then the interface.
        uint16_t value, index, len;
        B data;  // sent (SET) or expected (GET)
        bool ok;
    } cases[] = {
        {"volume now", 0xa1, 0x81, 0x0200, 0x0200, 2, {0x00, 0xf0}, true},
        {"volume bottom", 0xa1, 0x82, 0x0200, 0x0200, 2, {0x00, 0xc0}, true},
        {"volume top", 0xa1, 0x83, 0x0200, 0x0200, 2, {0x00, 0x00}, true},
        {"volume step", 0xa1, 0x84, 0x0200, 0x0200, 2, {0x00, 0x01}, true},
        {"volume read with the wrong size", 0xa1, 0x81, 0x0200, 0x0200, 1, {}, false},
        {"mute has no range", 0xa1, 0x82, 0x0100, 0x0200, 1, {}, false},
        {"volume set", 0x21, 0x01, 0x0200, 0x0200, 2, {0x00, 0xe0}, true},
        {"volume reads what was set", 0xa1, 0x81, 0x0200, 0x0200, 2, {0x00, 0xe0}, true},
        {"mute set", 0x21, 0x01, 0x0100, 0x0200, 1, {0x01}, true},
        {"mute reads it", 0xa1, 0x81, 0x0100, 0x0200, 1, {0x01}, true},
        {"volume of channel 1 (master only)", 0xa1, 0x81, 0x0201, 0x0200, 2, {}, false},
        {"no unit 5", 0xa1, 0x81, 0x0200, 0x0500, 2, {}, false},
        {"not the control interface", 0xa1, 0x81, 0x0200, 0x0201, 2, {}, false},
        {"sampling frequency set", 0x22, 0x01, 0x0100, 0x0001, 3, {0x44, 0xac, 0x00}, true},
        {"sampling frequency read", 0xa2, 0x81, 0x0100, 0x0001, 3, {0x44, 0xac, 0x00}, true},
        {"no such endpoint", 0x22, 0x01, 0x0100, 0x0005, 3, {0x44, 0xac, 0x00}, false},
        {"a vendor request", 0xc1, 0x81, 0x0200, 0x0200, 2, {}, false},
    };
    for (const auto& c : cases) {
        // The top bit of type means device to host. Such a request starts with an empty buffer, so
        // bytes found in it afterwards came from the function.
        B data = c.type & 0x80 ? B{} : c.data;
        EXPECT_EQ(p.ask(c.type, c.req, c.value, c.index, c.len, data), c.ok) << c.what;
        if (c.ok && (c.type & 0x80)) {
            EXPECT_EQ(data, c.data) << c.what;
        }
    }
    // The three bytes are little-endian: 0x00ac44 is 44100.
    EXPECT_EQ(p.rate(0x01), 44100u);
    // The volume was set with the bytes 00 e0, which is 0xe000, or -0x2000 as a signed 16-bit
    // value.
    EXPECT_EQ(p.control(2, 2, 0)->cur, -0x2000);
    // The accepted sets are volume, mute and sampling frequency. The one sent to an endpoint that
    // does not exist must leave no entry.
    EXPECT_EQ(p.sets().size(), 3u);
}

}  // namespace

}  // namespace emu::usb
