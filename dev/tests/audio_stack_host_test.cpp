// The audio device core with the real settings, data-path and conversion
// modules over the recording test driver: what an open leaves in the
// rings, the two opening minors' parameters, and resume replaying the
// settings a program made.

#include <gtest/gtest.h>

#include <cstring>

#include "dev/tests/audio_test_rig.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/uio.h"

namespace {

using audiotest::minor_of;

class audio_stack : public audiotest::audio_unit {
protected:
    int request(int cls, unsigned long cmd, void* arg) {
        return audioioctl(minor_of(cls, device_unit(child)), cmd, arg, FREAD | FWRITE, nullptr);
    }
    int write(int cls, const void* data, size_t n) {
        struct iovec iov = {const_cast<void*>(data), n};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = n;
        uio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&uio);
        return audiowrite(minor_of(cls, device_unit(child)), &uio, 0);
    }
    // A settings record with only the play format given.
    static struct audio_settings play_format(unsigned rate, unsigned encoding, unsigned precision, unsigned channels) {
        struct audio_settings ai;
        memset(&ai, 0xff, sizeof ai);
        ai.play.sample_rate = rate;
        ai.play.encoding = encoding;
        ai.play.precision = precision;
        ai.play.channels = channels;
        return ai;
    }
};

TEST_F(audio_stack, open_leaves_the_default_ring_geometry) {
    table = audiotest::test_hw_if_without({"round_blocksize"});
    attach();
    ASSERT_EQ(open(AUDIO_DEVICE, FWRITE), 0);
    const struct audio_ringbuffer& r = sc()->play_ring;
    EXPECT_EQ(r.s.bufsize, size_t(AU_RING_SIZE));
    EXPECT_EQ(r.blksize, 400);
    EXPECT_EQ(r.nblks, AU_RING_SIZE / 400);
    EXPECT_EQ(r.s.end - r.s.start, 400 * (AU_RING_SIZE / 400));
    EXPECT_EQ(r.hiwat, 400 * (AU_RING_SIZE / 400));
    EXPECT_EQ(r.lowat, r.hiwat * 3 / 4);
    EXPECT_EQ(sc()->play_params.sample_rate, 8000u);
    EXPECT_EQ(sc()->play_params.encoding, unsigned(AUDIO_ENCODING_ULAW));
    EXPECT_EQ(hw.last_play.sample_rate, 8000u);
    EXPECT_EQ(close(AUDIO_DEVICE, FWRITE), 0);
}

TEST_F(audio_stack, sound_minor_keeps_what_the_audio_minor_resets) {
    table = audiotest::test_hw_if_without({"round_blocksize"});
    attach();
    ASSERT_EQ(open(SOUND_DEVICE, FWRITE), 0);
    struct audio_settings ai = play_format(44100, AUDIO_ENCODING_SLINEAR_LE, 16, 2);
    ASSERT_EQ(request(SOUND_DEVICE, AUDIO_REQ_SET_SETTINGS, &ai), 0);
    EXPECT_EQ(sc()->play_ring.blksize, 8816);  // 8820, rounded to a multiple of 16
    EXPECT_EQ(close(SOUND_DEVICE, FWRITE), 0);

    ASSERT_EQ(open(SOUND_DEVICE, FWRITE), 0);
    EXPECT_EQ(sc()->play_params.sample_rate, 44100u);
    EXPECT_EQ(sc()->play_params.channels, 2u);
    EXPECT_EQ(sc()->play_ring.blksize, 8816);  // 8820, rounded to a multiple of 16
    EXPECT_EQ(close(SOUND_DEVICE, FWRITE), 0);

    ASSERT_EQ(open(AUDIO_DEVICE, FWRITE), 0);
    EXPECT_EQ(sc()->play_params.sample_rate, 8000u);
    EXPECT_EQ(sc()->play_params.channels, 1u);
    EXPECT_EQ(sc()->play_ring.blksize, 400);
    EXPECT_EQ(close(AUDIO_DEVICE, FWRITE), 0);
}

// The driver runs over the whole ring one 400-byte block per interrupt;
// the position request counts what it took.
TEST_F(audio_stack, blocks_finish_one_per_interrupt) {
    table = audiotest::test_hw_if_without({"round_blocksize"});
    attach();
    ASSERT_EQ(open(AUDIO_DEVICE, FWRITE), 0);
    uint8_t data[1200];
    memset(data, 0x55, sizeof data);
    ASSERT_EQ(write(AUDIO_DEVICE, data, sizeof data), 0);
    ASSERT_EQ(hw.count("trigger_output"), 1);
    EXPECT_EQ(hw.ring_start, sc()->play_ring.s.start);
    EXPECT_EQ(hw.ring_end, sc()->play_ring.s.end);
    EXPECT_EQ(hw.blksize, 400);
    for (int i = 1; i <= 2; i++) {
        hw.interrupt();
        struct audio_position pos = {};
        ASSERT_EQ(request(AUDIO_DEVICE, AUDIO_REQ_PLAY_POSITION, &pos), 0);
        EXPECT_EQ(pos.bytes, unsigned(400 * i));
        EXPECT_EQ(pos.blocks, 1u);
    }
    EXPECT_EQ(sc()->play_ring.stamp, 800u);
    EXPECT_EQ(sc()->play_ring.s.used, 400);
    // Paused, the close halts without draining (no interrupt would come
    // for a drain to wait on here).
    sc()->play_ring.pause = true;
    EXPECT_EQ(close(AUDIO_DEVICE, FWRITE), 0);
    EXPECT_EQ(hw.count("halt_output"), 1);
}

TEST_F(audio_stack, resume_replays_the_settings_a_program_made) {
    attach();
    ASSERT_EQ(open(SOUND_DEVICE, FWRITE), 0);
    struct audio_settings ai = play_format(22050, AUDIO_ENCODING_SLINEAR_LE, 16, 1);
    ASSERT_EQ(request(SOUND_DEVICE, AUDIO_REQ_SET_SETTINGS, &ai), 0);
    EXPECT_EQ(close(SOUND_DEVICE, FWRITE), 0);
    ASSERT_TRUE(sc()->last_settings_valid);
    EXPECT_TRUE(audio_suspend(child, nullptr));
    hw.last_play = {};  // powered down: the hardware forgot
    EXPECT_TRUE(audio_resume(child, nullptr));
    EXPECT_EQ(hw.last_play.sample_rate, 22050u);
    EXPECT_EQ(hw.last_play.precision, 16u);
    EXPECT_EQ(hw.last_play.channels, 1u);
}

}  // namespace
