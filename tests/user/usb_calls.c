// Control requests from a user program through the USB bus's control node
// (usb0, bus minor 0) in the current directory, which the board test makes
// (dev/usb/tests/usb_xfer_board_test.cpp): the test device at address 2
// and the root hub at address 1 answer USB_REQUEST; bad requests get
// their error numbers.

#include "fs_user.h"
#include "sorvik_user.h"

#define USB_REQUEST 0xc0185501UL

// The control request record (24 bytes).
struct usb_ctl_request {
    int ucr_addr;
    uint8_t bmRequestType, bRequest;
    uint8_t wValue[2], wIndex[2], wLength[2];
    void* ucr_data;
    int ucr_flags;
    int ucr_actlen;
};
_Static_assert(sizeof(struct usb_ctl_request) == 24, "record size");

#define USBD_SHORT_XFER_OK 0x04

static int same(const uint8_t* a, const uint8_t* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static int request(int fd, int addr, uint8_t type, uint8_t req, uint16_t value, uint16_t len, void* data,
                   int* actlen) {
    struct usb_ctl_request r;
    memset(&r, 0, sizeof r);
    r.ucr_addr = addr;
    r.bmRequestType = type;
    r.bRequest = req;
    r.wValue[0] = (uint8_t)value;
    r.wValue[1] = (uint8_t)(value >> 8);
    r.wLength[0] = (uint8_t)len;
    r.wLength[1] = (uint8_t)(len >> 8);
    r.ucr_data = data;
    r.ucr_flags = USBD_SHORT_XFER_OK;
    r.ucr_actlen = -1;
    const int rc = ioctl(fd, USB_REQUEST, &r) < 0 ? errno : 0;
    if (actlen != 0) *actlen = r.ucr_actlen;
    return rc;
}

int main(void) {
    int fd = open("usb", O_RDWR);
    CHECK(fd >= 0);
    if (fd < 0) return 1;
    uint8_t d[64];
    int actlen = 0;
    // The test device's device descriptor.
    memset(d, 0xee, sizeof d);
    CHECK(request(fd, 2, 0x80, 6, 0x0100, 18, d, &actlen) == 0);
    CHECK(actlen == 18);
    CHECK(d[0] == 18 && d[1] == 1);
    CHECK(d[8] == 0x09 && d[9] == 0x12 && d[10] == 0x01 && d[11] == 0x00);
    CHECK(d[18] == 0xee);
    // Asked for more than there is: a short answer, its length.
    CHECK(request(fd, 2, 0x80, 6, 0x0100, 64, d, &actlen) == 0);
    CHECK(actlen == 18);
    // Vendor data stages: 40 bytes counting from 0; 10 kept and given back.
    CHECK(request(fd, 2, 0xc0, 0x04, 0, 40, d, &actlen) == 0);
    CHECK(actlen == 40);
    int counts = 1;
    for (int i = 0; i < 40; i++) counts = counts && d[i] == i;
    CHECK(counts);
    uint8_t out[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    CHECK(request(fd, 2, 0x40, 0x05, 0, sizeof out, out, 0) == 0);
    memset(d, 0, sizeof d);
    CHECK(request(fd, 2, 0xc0, 0x06, 0, sizeof out, d, &actlen) == 0);
    CHECK(actlen == 10 && same(d, out, (int)sizeof out));
    // The root hub answers too: a hub, class 9.
    CHECK(request(fd, 1, 0x80, 6, 0x0100, 18, d, &actlen) == 0);
    CHECK(actlen == 18 && d[1] == 1 && d[4] == 9);
    // Errors: too long, no such address, nobody there, a stalled request.
    CHECK(request(fd, 2, 0xc0, 0x04, 0, 32769, d, 0) == EINVAL);
    CHECK(request(fd, 128, 0x80, 6, 0x0100, 18, d, 0) == EINVAL);
    CHECK(request(fd, -1, 0x80, 6, 0x0100, 18, d, 0) == EINVAL);
    CHECK(request(fd, 9, 0x80, 6, 0x0100, 18, d, 0) == EINVAL);
    CHECK(request(fd, 2, 0xc0, 0x7e, 0, 4, d, 0) == EIO);
    // A bad data pointer is refused, and the device still answers.
    CHECK(request(fd, 2, 0xc0, 0x04, 0, 40, (void*)0x10, 0) == EFAULT);
    CHECK(request(fd, 2, 0x80, 6, 0x0100, 18, d, &actlen) == 0);
    close(fd);
    // Read-only: no requests.
    fd = open("usb", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(request(fd, 2, 0x80, 6, 0x0100, 18, d, 0) == EBADF);
    close(fd);
    printf("usb_calls: %d failures\n", failures);
    return failures != 0;
}
