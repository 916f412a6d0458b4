// A small puffs server library: putter frames (the 8-byte little-endian
// length first), a poll loop, dispatch by class and type, the mount
// through the 3936-byte argument record, and counts of what came in.
// The frame and dispatch half builds on the host too (PS_HOST), so that
// its tests can feed it recorded frames.
#pragma once

#include "puffs_wire.h"

#define PS_BUFSIZE (131072 + 4096)

struct ps_server;
// One operation: the request in m (its frame length in the header), the
// response written in place; *rlen is the response's length (the
// request's unless changed, at most the header's buffer length).  The
// result is the error number the response carries.
typedef int (*ps_op)(struct ps_server* s, uint8_t* m, uint32_t* rlen);

// What a server does to its own responses, for the misbehaving ones: 0
// sends the frame as is; 1 sends nothing (the request is never
// answered); 2 ends the server at once.
typedef int (*ps_outhook)(struct ps_server* s, uint8_t* m, uint32_t* len);

struct ps_server {
    int fd;                        // the putter channel
    uint32_t flags;                // mount flags
    uint32_t maxmsg;               // largest message, as mounted
    int oldabi;                    // the old message layout
    uint8_t mask[PW_VN_NTYPES];    // the operations this server implements
    ps_op vn[PW_VN_NTYPES];        // class 2 handlers
    ps_op vfs[PW_VFS_NTYPES];      // class 1 handlers
    unsigned vn_count[PW_VN_NTYPES];
    unsigned vfs_count[PW_VFS_NTYPES];
    unsigned class_count[8];       // every frame by class
    unsigned errors_in;            // the kernel's error reports
    unsigned bad_frames;           // frames the library could not take
    unsigned responses_in;         // the kernel's answers to our own requests
    int last_response;             // the result of the last of them
    int trace_responses;           // print "puffsresp ID RESULT" for each
    unsigned read_chunk;           // read frames in pieces of this many bytes (0: whole)
    int stop;                      // the loop ends
    int unmounted;                 // an unmount was answered with 0
    ps_outhook outhook;
    void (*on_response)(struct ps_server* s, uint64_t id, int result);
    int (*send)(struct ps_server* s, const uint8_t* frame, uint32_t len);
    void* priv;
    uint8_t* buf;                  // PS_BUFSIZE bytes
};

void ps_init(struct ps_server* s, uint8_t* buf);
// Handles one frame of len bytes in s->buf: a request is answered through
// s->send (unless it wants no reply), an answer to our own request is
// counted.  0, or -1 when the frame is malformed.
int ps_dispatch(struct ps_server* s, uint32_t len);
// A request of class cls and type of len bytes from the server to the
// kernel (flush, unmount): header filled, sent.  The send's result.
int ps_request(struct ps_server* s, uint8_t* m, uint32_t len, int cls, int type, uint32_t cookie);
// The whole 3936-byte argument record into a (zeroed first).
void ps_mountargs(const struct ps_server* s, uint8_t* a, const char* type, const char* from, uint32_t root_cookie,
                  int root_type, uint64_t root_size);
// Lines "puffscount vn|vfs TYPE N" and "puffscount class C N" of what came in.
void ps_print_counts(const struct ps_server* s, const char* tag);

#ifndef PS_HOST
// Reads one frame into s->buf (in read_chunk pieces when set): its
// length, 0 at the end of the channel, -1 with errno.
int ps_read_frame(struct ps_server* s);
// The loop: poll, read, dispatch, until stop or the channel ends.  0 when
// it ended by an answered unmount or by stop, else the error that ended it.
int ps_serve(struct ps_server* s);
// Opens the putter device (path, or "/dev/putter"), making the node when
// it is missing.  The descriptor, or -1.
int ps_open(const char* path);
int ps_mount(struct ps_server* s, const char* dir, int mntflags, const char* type, const char* from,
             uint32_t root_cookie, int root_type);
int ps_send_fd(struct ps_server* s, const uint8_t* frame, uint32_t len);
#endif
