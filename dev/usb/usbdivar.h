// The records behind the driver handles and the two operation tables a
// host-controller driver fills.
//
// Locking: each bus has one spin mutex, the controller's, reached through
// ub_lock (created at the network soft-interrupt level).  It guards every
// pipe's queue, its running, aborting and repeat flags, transfer
// completion and the bus's explore flag.  Completion callbacks run with it
// released; the done and abort methods with it held.  The device table and
// the port pointers change only in the bus's exploring thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi.h"
#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/ilist.h"
#include "sys/mutex.h"

struct usbd_xfer;
struct usbd_pipe;
struct usbd_port;
struct usbd_hub;
struct selinfo;
struct proc;

struct usbd_endpoint {
    usb_endpoint_descriptor_t* edesc;
    int refcnt;  // pipes open on it
    int datatoggle;
};

struct usbd_bus_methods {
    usbd_status (*open_pipe)(struct usbd_pipe* pipe);
    void (*soft_intr)(void* bus);  // bus lock held
    void (*do_poll)(struct usbd_bus* bus);
    usbd_status (*allocm)(struct usbd_bus* bus, usb_dma_t* dma, uint32_t size);
    void (*freem)(struct usbd_bus* bus, usb_dma_t* dma);
    struct usbd_xfer* (*allocx)(struct usbd_bus* bus);
    void (*freex)(struct usbd_bus* bus, struct usbd_xfer* xfer);
    void (*get_lock)(struct usbd_bus* bus, kmutex_t** lock);
    // Optional: when set, it replaces the whole enumeration.
    usbd_status (*new_device)(device_t parent, struct usbd_bus* bus, int depth, int speed, int port,
                              struct usbd_port* up);
};

struct usbd_pipe_methods {
    usbd_status (*transfer)(struct usbd_xfer* xfer);  // queue; start when idle
    usbd_status (*start)(struct usbd_xfer* xfer);
    void (*abort)(struct usbd_xfer* xfer);  // bus lock held
    void (*close)(struct usbd_pipe* pipe);  // bus lock held
    void (*cleartoggle)(struct usbd_pipe* pipe);
    void (*done)(struct usbd_xfer* xfer);  // bus lock held
};

// A hub port; the bus's dummy one stands above the root hub.
struct usbd_port {
    usb_port_status_t status;
    uint16_t power;  // mA available
    uint8_t portno;  // from 1
    uint8_t restartcnt;
#define USBD_RESTART_MAX 5
    uint8_t reattach;
    struct usbd_device* device;
    struct usbd_device* parent;  // the hub owning the port
};

struct usbd_hub {
    usbd_status (*explore)(struct usbd_device* hub);
    void* hubsoftc;
    usb_hub_descriptor_t hubdesc;
    struct usbd_port ports[1];  // hubdesc.bNbrPorts of them
};
static inline size_t usbd_hub_size(int nports) {
    return offsetof(struct usbd_hub, ports) + (size_t)(nports > 0 ? nports : 1) * sizeof(struct usbd_port);
}

struct usb_stats {
    uint32_t uds_requests[4];  // by transfer type: control, isochronous, bulk, interrupt
};

struct usbd_bus {
    void* ub_hcpriv;
    const struct usbd_bus_methods* ub_methods;
    uint32_t ub_pipesize;
    kmutex_t* ub_lock;
    struct usbd_device* ub_roothub;
    struct usbd_device* ub_devices[USB_MAX_DEVICES];  // by address
    kcondvar_t ub_needsexplore_cv;  // "usbevt"
    uint8_t ub_needsexplore;
    uint8_t ub_usepolling;  // non-zero: polling mode
    device_t ub_usbctl;
    struct usb_stats ub_stats;
    uint32_t ub_intr_context;  // the controller's interrupt count
    int ub_revision;
#define USBREV_UNKNOWN 0
#define USBREV_PRE_1_0 1
#define USBREV_1_0 2
#define USBREV_1_1 3
#define USBREV_2_0 4
#define USBREV_STR {"unknown", "pre 1.0", "1.0", "1.1", "2.0"}
    void* ub_soft;  // the bus soft interrupt
    bus_dma_tag_t ub_dmatag;
};

struct usbd_device {
    struct usbd_bus* ud_bus;
    struct usbd_pipe* ud_pipe0;
    uint8_t ud_addr;
    uint8_t ud_config;  // 0: unconfigured
    uint8_t ud_depth;
    uint8_t ud_speed;
    uint8_t ud_selfpowered;
    uint16_t ud_power;  // mA
    int16_t ud_langid;  // -1: not read yet
#define USBD_NOLANG (-1)
    uint32_t ud_cookie;
    struct usbd_port* ud_powersrc;
    struct usbd_device* ud_myhub;
    struct usbd_port* ud_myhsport;
    struct usbd_endpoint ud_ep0;
    usb_endpoint_descriptor_t ud_ep0desc;
    struct usbd_interface* ud_ifaces;
    usb_device_descriptor_t ud_ddesc;
    usb_config_descriptor_t* ud_cdesc;  // owned; wTotalLength bytes
    const struct usbd_quirks* ud_quirks;
    struct usbd_hub* ud_hub;
    int ud_subdevlen;
    device_t* ud_subdevs;
    int ud_nifaces_claimed;
};

struct usbd_interface {
    struct usbd_device* ui_dev;
    usb_interface_descriptor_t* ui_idesc;
    int ui_index;
    int ui_altindex;
    struct usbd_endpoint* ui_endpoints;
    void* ui_priv;
    struct usbd_pipe* ui_pipes;  // open pipes, newest first
};

struct usbd_pipe {
    struct usbd_interface* up_iface;  // null for the default pipe
    struct usbd_device* up_dev;
    struct usbd_endpoint* up_endpoint;
    int up_refcnt;
    uint8_t up_running;
    uint8_t up_aborting;
    struct usbd_xfer* up_qhead;
    struct usbd_xfer** up_qtail;
    struct usbd_pipe* up_next;  // on the interface's list
    struct usb_task up_async_task;
    struct usbd_xfer* up_intrxfer;  // the repeating interrupt transfer
    uint8_t up_repeat;
    int up_interval;
    uint8_t up_flags;
    const struct usbd_pipe_methods* up_methods;
};

struct usbd_xfer {
    struct usbd_pipe* ux_pipe;
    void* ux_priv;
    void* ux_buffer;
    kcondvar_t ux_cv;  // "usbxfer"
    uint32_t ux_length;
    uint32_t ux_actlen;
    uint16_t ux_flags;
    uint32_t ux_timeout;  // ms
    usbd_status ux_status;
    usbd_callback ux_callback;
    volatile uint8_t ux_done;
    usb_device_request_t ux_request;
    uint16_t* ux_frlengths;
    int ux_nframes;
    struct usbd_device* ux_dev;
    usb_dma_t ux_dmabuf;
    uint8_t ux_rqflags;
#define URQ_REQUEST 0x01
#define URQ_AUTO_DMABUF 0x10
#define URQ_DEV_DMABUF 0x20
    struct usbd_xfer* ux_next;  // on the pipe's queue
    void* ux_hcpriv;
    uint8_t ux_hcflags;
    kcondvar_t ux_hccv;  // "usbhcxfer"
    callout_t ux_callout;
};

// For host-controller drivers.
usbd_status usb_insert_transfer(struct usbd_xfer* xfer);
void usb_transfer_complete(struct usbd_xfer* xfer);
void usb_schedsoftintr(struct usbd_bus* bus);

// Enumeration and configuration.
usbd_status usbd_new_device(device_t parent, struct usbd_bus* bus, int depth, int speed, int port,
                            struct usbd_port* up);
void usbd_remove_device(struct usbd_device* dev, struct usbd_port* up);
void usb_free_device(struct usbd_device* dev);
int usb_disconnect_port(struct usbd_port* up, device_t parent, int flags);
void usbd_add_dev_event(int type, struct usbd_device* dev);
usbd_status usbd_set_config_no(struct usbd_device* dev, int no, int msg);
usbd_status usbd_set_config_index(struct usbd_device* dev, int index, int msg);
usbd_status usbd_fill_iface_data(struct usbd_device* dev, int ifaceidx, int altidx);
usbd_status usbd_setup_pipe(struct usbd_device* dev, struct usbd_interface* iface, struct usbd_endpoint* ep,
                            int ival, struct usbd_pipe** pipe);
usbd_status usbd_setup_pipe_flags(struct usbd_device* dev, struct usbd_interface* iface,
                                  struct usbd_endpoint* ep, int ival, struct usbd_pipe** pipe, uint8_t flags);
void usbd_kill_pipe(struct usbd_pipe* pipe);
usbd_status usbd_probe_and_attach(device_t parent, struct usbd_device* dev, int port, int addr);
usbd_status usbd_reattach_device(device_t parent, struct usbd_device* dev, int port, const int* locators);
usbd_status usbd_attach_roothub(device_t parent, struct usbd_device* dev);
int usbd_print(void* aux, const char* pnp);
int usbd_ifprint(void* aux, const char* pnp);
void usbd_devinfo_vp(struct usbd_device* dev, char* v, size_t vl, char* p, size_t pl, int usedev, int useencoded);
char* usbd_devinfo_alloc(struct usbd_device* dev, int showclass);
void usbd_devinfo_free(char* devinfo);
int usbd_printBCD(char* cp, size_t l, int bcd);
void usbd_fill_deviceinfo(struct usbd_device* dev, struct usb_device_info* di, int usedev);
void usbd_fill_deviceinfo_old(struct usbd_device* dev, struct usb_device_info_old* di, int usedev);
void usb_delay_ms_locked(struct usbd_bus* bus, unsigned ms, kmutex_t* lock);
void usb_delay_ms(struct usbd_bus* bus, unsigned ms);
void usbd_delay_ms(struct usbd_device* dev, unsigned ms);
void usbd_delay_ms_locked(struct usbd_device* dev, unsigned ms, kmutex_t* lock);
// The next connection cookie's predecessor (a plain global).
extern uint32_t usb_cookie_no;
extern const struct usbd_quirks usbd_no_quirk;

// The event queue and the task threads.
struct usb_event_wrapper {
    struct usb_event ue;
    struct usb_event_wrapper* next;
};
void usb_once_init(void);
void usb_add_event(int type, struct usb_event* uep);
int usb_get_next_event(struct usb_event* ue);  // usb_event_lock held
extern kmutex_t usb_event_lock;
extern kcondvar_t usb_event_cv;  // "usbrea"
extern struct selinfo usb_selevent;
extern int usb_nevents;
extern struct proc* usb_async_proc;
extern int usb_dev_open;
// The bus attachment's soft interrupt that signals usb_async_proc, or null.
extern void* usb_async_sih;
#define USB_MAX_EVENTS 100

// The hub driver's globals.
extern int uhub_ubermatch;

// A pipe's transfers in the order they were queued; the first is the one
// running.
inline isimpleq<&usbd_xfer::ux_next> usb_pipe_queue(struct usbd_pipe* p) { return {p->up_qhead, p->up_qtail}; }

#define usbd_lock_pipe(p) mutex_enter((p)->up_dev->ud_bus->ub_lock)
#define usbd_unlock_pipe(p) mutex_exit((p)->up_dev->ud_bus->ub_lock)
