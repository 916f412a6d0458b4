// Interface media: the list of 32-bit media words a driver supports, the
// selected entry, the get-media and set-media requests and the bit rate of
// a media word.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/sockio.h"

struct ifnet;
struct ifreq;

// ---- Media words: type in bits 7..5, subtype in bits 4..0, instance in
// ---- bits 31..28; other bits are options the drivers define.
#define IFM_NMASK 0x000000e0  // network type
#define IFM_TMASK 0x0000001f  // subtype
#define IFM_IMASK 0xf0000000  // PHY instance
#define IFM_ISHIFT 28
#define IFM_ETHER 0x00000020
#define IFM_TOKEN 0x00000040
#define IFM_FDDI 0x00000060
#define IFM_IEEE80211 0x00000080
#define IFM_AUTO 0  // automatic selection
#define IFM_MANUAL 1
#define IFM_NONE 2  // no media
#define IFM_INST_ANY (-1)

#define IFM_TYPE(x) ((x) & IFM_NMASK)
#define IFM_SUBTYPE(x) ((x) & IFM_TMASK)
#define IFM_INST(x) ((static_cast<uint32_t>(x) & IFM_IMASK) >> IFM_ISHIFT)

// Status bits the status callback reports.
#define IFM_AVALID 0x00000001  // the active bit is valid
#define IFM_ACTIVE 0x00000002  // link up

// SIOCSIFMEDIA (sys/sockio.h): an ifreq with the word at offset 16.
#define SIOCGIFMEDIA 0xc0286936u  // if_mediareq

typedef int (*ifm_change_cb_t)(struct ifnet* ifp);
struct ifmediareq;
typedef void (*ifm_stat_cb_t)(struct ifnet* ifp, struct ifmediareq* req);

struct ifmedia_entry {
    struct {
        struct ifmedia_entry* tqe_next;
        struct ifmedia_entry** tqe_prev;
    } ifm_list;
    int ifm_media;  // the media word
    int ifm_data;   // the driver's
    void* ifm_aux;  // the driver's
};

struct ifmedia {
    int ifm_mask;                  // bits ignored when matching
    int ifm_media;                 // the word last set by the user
    struct ifmedia_entry* ifm_cur; // the selected entry
    struct {
        struct ifmedia_entry* tqh_first;
        struct ifmedia_entry** tqh_last;
    } ifm_list;
    ifm_change_cb_t ifm_change;
    ifm_stat_cb_t ifm_status;
};

// The get-media request (40 bytes on the board).
struct ifmediareq {
    char ifm_name[16];
    int ifm_current;  // the selected word
    int ifm_mask;
    int ifm_status;   // IFM_AVALID, IFM_ACTIVE
    int ifm_active;   // the word in use (after negotiation)
    int ifm_count;    // in: room in ifm_ulist; out: entries on the list
    int* ifm_ulist;   // user array of words
};
#define if_mediareq ifmediareq
static_assert(offsetof(struct ifmediareq, ifm_current) == 16 && offsetof(struct ifmediareq, ifm_count) == 32);
static_assert(sizeof(void*) != 4 || sizeof(struct ifmediareq) == 40, "get-media request is 40 bytes");

// One row of the rate table: type and subtype, bit rate.
struct ifmedia_baudrate {
    int ifmb_word;
    uint64_t ifmb_baudrate;
};
extern const struct ifmedia_baudrate ifmedia_baudrate_descriptions[];

void ifmedia_init(struct ifmedia* ifm, int mask, ifm_change_cb_t change, ifm_stat_cb_t status);
// Appends an entry; waits for memory.
void ifmedia_add(struct ifmedia* ifm, int word, int data, void* aux);
// ifmedia_add of the word, data and pointer of each of count entries.
void ifmedia_list_add(struct ifmedia* ifm, const struct ifmedia_entry* list, int count);
void ifmedia_set(struct ifmedia* ifm, int word);
struct ifmedia_entry* ifmedia_match(struct ifmedia* ifm, int word, int mask);
int ifmedia_change(struct ifmedia* ifm, struct ifnet* ifp);
// req is the request record: a struct ifreq for set (the word at offset
// 16), a struct ifmediareq for get.
int ifmedia_ioctl(struct ifnet* ifp, struct ifreq* req, struct ifmedia* ifm, unsigned long cmd);
void ifmedia_delete_instance(struct ifmedia* ifm, int instance);
void ifmedia_removeall(struct ifmedia* ifm);
uint64_t ifmedia_baudrate(int word);
