// The CDC abstract-control-model layer umodem and ukyopon share: the
// modem record, capability search, attach, the ucom methods and the
// SERIAL_STATE handling.
#pragma once

#include <stdint.h>

#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdi.h"

#define UICLASS_CDC 0x02
#define UISUBCLASS_ABSTRACT_CONTROL_MODEL 0x02
#define UICLASS_CDC_DATA 0x0a

struct umodem_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    int sc_ctl_iface_no;
    usbd_interface_handle sc_ctl_iface;
    int sc_data_iface_no;
    usbd_interface_handle sc_data_iface;
    uint8_t sc_cm_cap;
    uint8_t sc_acm_cap;
    int sc_cm_over_data;
    uint8_t sc_dtr;  // 0xff until first set
    uint8_t sc_rts;
    device_t sc_subdev;
    uint8_t sc_dying;
    int sc_notify_addr;  // -1: none
    usbd_pipe_handle sc_notify_pipe;
    uint8_t sc_notify_buf[24];  // 8-byte header, up to 16 data bytes
    uint8_t sc_line_coding[7];
    uint8_t sc_lsr;
    uint8_t sc_msr;
};

// The data interface number (-1: none) and the call-management and
// abstract-control capability bytes of the control interface `id`.
int umodem_get_caps(usbd_device_handle dev, int* cm, int* acm, const usb_interface_descriptor_t* id);
// 0, or 1 with the modem dying.
int umodem_common_attach(device_t self, struct umodem_softc* sc, struct usbif_attach_arg* uiaa,
                         struct ucom_attach_args* uca);
int umodem_common_activate(struct umodem_softc* sc, int act);
int umodem_common_detach(struct umodem_softc* sc, int flags);
void umodem_common_childdet(struct umodem_softc* sc, device_t child);
// A completed notification of `got` bytes.
void umodem_notification(struct umodem_softc* sc, const uint8_t* buf, uint32_t got);

void umodem_get_status(void* addr, int portno, uint8_t* lsr, uint8_t* msr);
void umodem_set(void* addr, int portno, int reg, int onoff);
int umodem_param(void* addr, int portno, struct termios* t);
int umodem_ioctl(void* addr, int portno, unsigned long cmd, void* data, int flag, struct lwp* l);
int umodem_open(void* addr, int portno);
void umodem_close(void* addr, int portno);
