// IEEE 802.3 clause 22 management registers: numbers and the bits the MII
// layer and the PHY drivers use.  Registers 16-31 belong to the vendors and
// are in each driver's own header; the OUIs each driver knows are in its
// identifier table.
#pragma once

// ---- Register numbers.
#define MII_NPHY 32     // management addresses 0-31
#define MII_BMCR 0x00   // control
#define MII_BMSR 0x01   // status
#define MII_PHYIDR1 0x02
#define MII_PHYIDR2 0x03
#define MII_ANAR 0x04   // auto-negotiation advertisement
#define MII_ANLPAR 0x05 // link-partner ability
#define MII_ANER 0x06   // auto-negotiation expansion
#define MII_100T2CR 0x09 // 1000BASE-T control
#define MII_100T2SR 0x0a // 1000BASE-T status
#define MII_EXTSR 0x0f  // extended status
#define MII_GTCR MII_100T2CR
#define MII_GTSR MII_100T2SR

// ---- Control (0).
#define BMCR_RESET 0x8000
#define BMCR_LOOP 0x4000
#define BMCR_SPEED0 0x2000  // 100 Mb/s
#define BMCR_AUTOEN 0x1000
#define BMCR_PDOWN 0x0800
#define BMCR_ISO 0x0400
#define BMCR_STARTNEG 0x0200
#define BMCR_FDX 0x0100
#define BMCR_CTEST 0x0080
#define BMCR_SPEED1 0x0040  // 1000 Mb/s
#define BMCR_S10 0x0000
#define BMCR_S100 BMCR_SPEED0
#define BMCR_S1000 BMCR_SPEED1

// ---- Status (1).  Link is latched low: two reads ORed give the current
// ---- state.
#define BMSR_100T4 0x8000
#define BMSR_100TXFDX 0x4000
#define BMSR_100TXHDX 0x2000
#define BMSR_10TFDX 0x1000
#define BMSR_10THDX 0x0800
#define BMSR_100T2FDX 0x0400
#define BMSR_100T2HDX 0x0200
#define BMSR_EXTSTAT 0x0100
#define BMSR_MFPS 0x0040
#define BMSR_ACOMP 0x0020
#define BMSR_RFAULT 0x0010
#define BMSR_ANEG 0x0008
#define BMSR_LINK 0x0004
#define BMSR_JABBER 0x0002
#define BMSR_EXTCAP 0x0001
#define BMSR_MEDIAMASK 0xfe00
// Status media bits moved onto their advertisement positions.
#define BMSR_MEDIA_TO_ANAR(x) (((x) & BMSR_MEDIAMASK) >> 6)

// ---- Identifiers (2, 3).
#define IDR2_OUILSB 0xfc00
#define IDR2_MODEL 0x03f0
#define IDR2_REV 0x000f
#define MII_OUI(id1, id2) mii_oui((id1), (id2))
#define MII_MODEL(id2) (((id2) & IDR2_MODEL) >> 4)
#define MII_REV(id2) ((id2) & IDR2_REV)

// ---- Advertisement (4) and link partner (5).
#define ANAR_NP 0x8000
#define ANAR_ACK 0x4000
#define ANAR_RF 0x2000
#define ANAR_FC 0x0400      // symmetric pause
#define ANAR_PAUSE_SYM 0x0400
#define ANAR_PAUSE_ASYM 0x0800
#define ANAR_PAUSE_TOWARDS 0x0c00
#define ANAR_T4 0x0200
#define ANAR_TX_FD 0x0100
#define ANAR_TX 0x0080
#define ANAR_10_FD 0x0040
#define ANAR_10 0x0020
#define ANAR_CSMA 0x0001    // selector: IEEE 802.3
// 1000BASE-X form.
#define ANAR_X_FD 0x0020
#define ANAR_X_HD 0x0040
#define ANAR_X_PAUSE_SYM 0x0080
#define ANAR_X_PAUSE_ASYM 0x0100
#define ANAR_X_PAUSE_TOWARDS 0x0180

#define ANLPAR_NP 0x8000
#define ANLPAR_ACK 0x4000
#define ANLPAR_RF 0x2000
#define ANLPAR_FC 0x0400
#define ANLPAR_PAUSE_SYM 0x0400
#define ANLPAR_PAUSE_ASYM 0x0800
#define ANLPAR_T4 0x0200
#define ANLPAR_TX_FD 0x0100
#define ANLPAR_TX 0x0080
#define ANLPAR_10_FD 0x0040
#define ANLPAR_10 0x0020
#define ANLPAR_CSMA 0x0001
#define ANLPAR_X_FD 0x0020
#define ANLPAR_X_HD 0x0040
#define ANLPAR_X_PAUSE_SYM 0x0080
#define ANLPAR_X_PAUSE_ASYM 0x0100

// ---- Expansion (6).
#define ANER_MLF 0x0010
#define ANER_LPNP 0x0008
#define ANER_NP 0x0004
#define ANER_PAGE_RX 0x0002
#define ANER_LPAN 0x0001

// ---- 1000BASE-T control (9).
#define GTCR_TEST_MASK 0xe000
#define GTCR_MAN_MS 0x1000  // manual master/slave
#define GTCR_ADV_MS 0x0800  // be master
#define GTCR_PORT_TYPE 0x0400
#define GTCR_ADV_1000TFDX 0x0200
#define GTCR_ADV_1000THDX 0x0100

// ---- 1000BASE-T status (10).
#define GTSR_MAN_MS_FLT 0x8000
#define GTSR_MS_RES 0x4000  // resolved as master
#define GTSR_LRS 0x2000
#define GTSR_RRS 0x1000
#define GTSR_LP_1000TFDX 0x0800
#define GTSR_LP_1000THDX 0x0400
#define GTSR_IDLE_ERR 0x00ff

// ---- Extended status (15).
#define EXTSR_1000XFDX 0x8000
#define EXTSR_1000XHDX 0x4000
#define EXTSR_1000TFDX 0x2000
#define EXTSR_1000THDX 0x1000
#define EXTSR_MEDIAMASK 0xf000
