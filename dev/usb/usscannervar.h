// The SCSI-over-USB scanner adapter: command blocks on a bulk OUT pipe,
// data on the bulk pipes, a one-byte status on an interrupt pipe, shown to
// the SCSI midlayer as a one-channel host adapter.
#pragma once

#include <stdint.h>

#include "dev/scsipi/scsipiconf.h"
#include "dev/usb/usbdi.h"

#define USSCANNER_BUFFER_SIZE 65536
#define USSCANNER_TIMEOUT 2000  // ms, every stage but the data
#define USSCANNER_SENSE_LEN 32

// Stages of the command chain.
enum {
    USSCANNER_IDLE = 0,
    USSCANNER_CMD = 1,
    USSCANNER_DATA = 2,
    USSCANNER_SENSE_CMD = 3,
    USSCANNER_SENSE_DATA = 4,
    USSCANNER_STATUS = 5,
};

struct usscanner_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;

    int sc_in_addr;
    usbd_pipe_handle sc_in_pipe;

    int sc_intr_addr;
    usbd_pipe_handle sc_intr_pipe;
    usbd_xfer_handle sc_intr_xfer;
    uint8_t sc_status;

    int sc_out_addr;
    usbd_pipe_handle sc_out_pipe;

    usbd_xfer_handle sc_cmd_xfer;
    void* sc_cmd_buffer;
    usbd_xfer_handle sc_data_xfer;
    void* sc_data_buffer;

    int sc_state;
    // The status byte of this command was answered with a sense fetch:
    // the status that follows REQUEST SENSE ends the command.
    bool sc_sensing;
    struct scsipi_xfer* sc_xs;

    device_t sc_child;
    struct scsipi_adapter sc_adapter;
    struct scsipi_channel sc_channel;

    int sc_refcnt;
    int8_t sc_dying;
};

void usscanner_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
void usscanner_scsipi_minphys(struct buf* bp);
