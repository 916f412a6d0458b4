// Conversion of control records of older (4.1 series) interface versions.
//
// The object transport hands a record whose header version is below its
// type's minimum to ipf_in_compat / ipf_out_compat, which read or write the
// old layout at the header's user address and convert it from or to the
// current record.  Everything here works on byte images of the records
// (the current ones as user space sees them), so the board and the host
// convert alike; an old record is never trusted beyond its own size.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ipf_main_soft;
struct ipf_obj;

// `size`: bytes the current record at `ptr` may take (0: the type's fixed
// size; an old rule then carries no names).
int ipf_in_compat(ipf_main_soft* softc, ipf_obj* obj, void* ptr, int size);
int ipf_out_compat(ipf_main_soft* softc, ipf_obj* obj, void* ptr);

// Versions of the 4.1 series the conversions tell apart.
enum : uint32_t {
    IPF_V4_1_1 = 4010100,
    IPF_V4_1_3 = 4010300,
    IPF_V4_1_11 = 4011100,
    IPF_V4_1_14 = 4011400,
    IPF_V4_1_16 = 4011600,
    IPF_V4_1_21 = 4012100,
    IPF_V4_1_23 = 4012300,
    IPF_V4_1_24 = 4012400,
    IPF_V4_1_25 = 4012500,
    IPF_V4_1_27 = 4012700,
    IPF_V4_1_29 = 4012900,
    IPF_V4_1_32 = 4013200,
    IPF_V4_1_33 = 4013300,
    IPF_V4_1_34 = 4013400,
    IPF_V5_0_0 = 5000000,
};

// Old sizes.
inline constexpr size_t IPF_OLD_RULE_SZ = 400;       // layouts 4.1.0 and 4.1.16
inline constexpr size_t IPF_OLD_RULE34_SZ = 408;     // layout 4.1.34
inline constexpr size_t IPF_OLD_MATCH_SZ = 152;
inline constexpr size_t IPF_OLD_STATE_SZ = 520;      // state entry below 4.1.16
inline constexpr size_t IPF_OLD_STATE16_SZ = 512;
inline constexpr size_t IPF_OLD_STATESAVE_SZ = 928;
inline constexpr size_t IPF_OLD_NATRULE_SZ = 300;    // layout 4.1.0
inline constexpr size_t IPF_OLD_NATRULE14_SZ = 320;  // layout 4.1.14
inline constexpr size_t IPF_OLD_PKTINFO_SZ = 160;    // layout 4.1.24

// Current sizes the conversions fill.
inline constexpr size_t IPF_CUR_RULE_SZ = 408;
inline constexpr size_t IPF_CUR_MATCH_SZ = 176;
inline constexpr size_t IPF_CUR_STATE_SZ = 624;
inline constexpr size_t IPF_CUR_STATESAVE_SZ = 1040;
inline constexpr size_t IPF_CUR_NATRULE_SZ = 496;
inline constexpr size_t IPF_CUR_NATSESSION_SZ = 440;
inline constexpr size_t IPF_CUR_PKTINFO_SZ = 204;
// A rule read without a record size: the base plus nine names of 17 bytes
// (4.1.0 and 4.1.16) or room for the match record as well (4.1.34).
inline constexpr int32_t IPF_OLD_RULE_NOSIZE = 561;
inline constexpr int32_t IPF_OLD_RULE34_NOSIZE = 753;
inline constexpr uint32_t IPF_OLD_NATRULE_NOSIZE = 547;

// Verdict flags between the 4.1 and the current numbering.
uint32_t fr_frflags4to5(uint32_t oldflags);
uint32_t fr_frflags5to4(uint32_t flags);

// The 52-byte packet summary (values or masks of a match record too).
void ipf_v4iptov5(const uint8_t* old, uint8_t* cur);
void ipf_v5iptov4(const uint8_t* cur, uint8_t* old);

// Rules: `cur` holds `cursize` bytes (a 408-byte base, then names).  The
// input converters return 0 or EINVAL for a type other than 0 and 1.
enum ipf_oldrule_layout : int { IPF_RULE_4_1_0 = 0, IPF_RULE_4_1_16 = 1, IPF_RULE_4_1_34 = 2 };
int frentry_old_to_current(const uint8_t* old, int layout, uint8_t* cur, size_t cursize, int32_t size);
void frentry_current_to_old(const uint8_t* cur, size_t cursize, int layout, uint8_t* old);
int frentry_4_1_0_to_current(const uint8_t* old, uint8_t* cur, size_t cursize, int32_t size);
void frentry_current_to_4_1_0(const uint8_t* cur, size_t cursize, uint8_t* old);
void frentry_current_to_4_1_16(const uint8_t* cur, size_t cursize, uint8_t* old);

// The match record (152 old, 176 current).
void ipf_match_old_to_current(const uint8_t* old, uint8_t* cur);
void ipf_match_current_to_old(const uint8_t* cur, uint8_t* old);

// NAT rule in layout 4.1.0 (300 bytes) or 4.1.14 (320): `cur` holds
// `cursize` bytes; `size` 0 means no names and a size field of 547.
void ipnat_old_to_current(const uint8_t* old, bool v4114, uint8_t* cur, size_t cursize, uint32_t size);
void ipnat_4_1_0_to_current(const uint8_t* old, uint8_t* cur, size_t cursize, uint32_t size);
void ipnat_current_to_old(const uint8_t* cur, size_t cursize, bool v4114, uint8_t* old);

// State entry (520 or 512 bytes) from the current 624-byte one.
void ipstate_current_to_old(const uint8_t* cur, bool v4116, uint8_t* old);
void ipstate_current_to_4_1_0(const uint8_t* cur, uint8_t* old);

// Packet description of layout 4.1.24 (160 bytes) and the current one.
void fr_info_4_1_24_to_current(const uint8_t* old, uint8_t* cur);
void fr_info_current_to_4_1_24(const uint8_t* cur, uint8_t* old);
