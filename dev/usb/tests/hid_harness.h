// The fixture of the HID drivers' host tests: the OHCI harness
// (ohci_model_harness.h) with what attaching the drivers needs, a HID
// function on root port 1 built from a descriptor and a reports file
// (--usb-device hid), and transfers through a character device.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dev/usb/tests/ohci_model_harness.h"
#include "sys/conf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/spl.h"
#include "sys/uio.h"

namespace hidtest {

using bytes = std::vector<uint8_t>;

class hid_harness : public ohcitest::ohci_harness {
protected:
    void SetUp() override {
        ohci_harness::SetUp();
        // Attaching and detaching the drivers: entropy sources, device-switch majors, SIGIO's lock.
        if (!rnd_ready) rnd_init();
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        static bool once;
        if (!once) {
            once = true;
            devsw_init();
        }
    }
    void TearDown() override {
        ohci_harness::TearDown();
        for (const std::string& f : files) unlink(f.c_str());
    }
    // A scratch file holding text.
    std::string file(const std::string& name, const std::string& text) {
        const std::string path = ::testing::TempDir() + "hid_" + std::to_string(getpid()) + "_" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        files.push_back(path);
        return path;
    }
    // The kernel's console once a HID function ("hid," + keys) with this
    // descriptor and reports file is on root port 1 and explored.
    std::string plug_hid(const std::string& keys, const bytes& desc, const std::string& reports) {
        std::string spec = "hid,at=1," + keys + "desc=" + file("desc", std::string(desc.begin(), desc.end()));
        if (!reports.empty()) spec += ",reports=" + file("reports", reports);
        usbd_status st;
        EXPECT_TRUE(start("ohci", {spec}, &st));
        EXPECT_EQ(st, USBD_NORMAL_COMPLETION);
        EXPECT_TRUE(attach_root());
        return console();
    }
    std::vector<std::string> files;
};

// A read (into buf, n bytes) or write through a character device; the
// error, the bytes moved in *done.
inline int cdev_io(int (*io)(dev_t, struct uio*, int), dev_t dev, void* buf, size_t n, enum uio_rw rw, int flag,
                   size_t* done) {
    struct iovec iov = {buf, n};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = n;
    uio.uio_rw = rw;
    uio_setup_sysspace(&uio);
    const int err = io(dev, &uio, flag);
    *done = n - uio.uio_resid;
    return err;
}

}  // namespace hidtest
