// The miiverbose module: descriptions of PHYs for the drivers that have no
// table of their own (the generic driver prints them at attach).

#include "dev/mii/miivar.h"
#include "sys/errno.h"
#include "sys/module.h"

namespace {

// Rows whose identifier values are not known here carry a key above the
// 24 bits an OUI has, so they never name a PHY wrongly.
constexpr uint32_t kUnknown = 0x01000000u;

// Holds whatever mii_get_descr pointed at before MODULE_CMD_INIT replaced it, initially
// mii_get_descr_stub, so that MODULE_CMD_FINI can put it back. It is null until the first init, so
// a fini must not come before one.
const char* (*saved_get_descr)(int, int);

}  // namespace

// In lookup order: the first row with a PHY's OUI and model wins.
const struct mii_phy_desc mii_knowndevs[] = {
    {0x00053d, 0x04, "Agere ET1011 10/100/1000baseT PHY"},
    {kUnknown | 1, 0, "F1 10/100/1000 PHY"},
    {kUnknown | 2, 0, "F2 10/100 PHY"},
    {kUnknown | 3, 0, "L1 10/100/1000 PHY"},
    {kUnknown | 4, 0, "L2 10/100 PHY"},
    {0x00c82e, 0x04, "Atheros AR8021 10/100/1000 PHY"},
    {0x00c82e, 0x07, "Atheros AR8035 10/100/1000 PHY"},
    {0x0010a9, 0x01, "ACXXX 10/100 media interface"},
    {0x0010a9, 0x21, "AC101 10/100 media interface"},
    {0x0010a9, 0x12, "AC101L 10/100 media interface"},
    {0x0010a9, 0x14, "Am79C875 10/100 media interface"},
    {0x0010a9, 0x21, "Am79C874 10/100 media interface"},
    {kUnknown | 12, 0, "Am79C972 internal 10BASE-T interface"},
    {kUnknown | 13, 0, "Am79C973 internal 10/100 media interface"},
    {0x000058, 0x37, "Am79C901 10BASE-T interface"},
    {0x000058, 0x39, "Am79C901 HomePNA 1.0 interface"},
    {0x000818, 0x12, "Broadcom 3c905B internal PHY"},
    {0x000818, 0x17, "Broadcom 3c905C internal PHY"},
    {0x000818, 0x21, "BCM5201 10/100 media interface"},
    {0x000818, 0x28, "BCM5214 Quad 10/100 media interface"},
    {0x000818, 0x1e, "BCM5221 10/100 media interface"},
    {0x000818, 0x32, "BCM5222 Dual 10/100 media interface"},
    {0x000818, 0x36, "BCM4401 10/100 media interface"},
    {kUnknown | 23, 0, "BCM5365 10/100 5-port PHY switch"},
    {0x001018, 0x04, "BCM5400 1000BASE-T media interface"},
    {0x001018, 0x05, "BCM5401 1000BASE-T media interface"},
    {0x001018, 0x07, "BCM5411 1000BASE-T media interface"},
    {0x001018, 0x0b, "BCM5464 1000BASE-T media interface"},
    {0x001018, 0x0c, "BCM5461 1000BASE-T media interface"},
    {0x001018, 0x0d, "BCM5462 1000BASE-T media interface"},
    {0x001018, 0x0e, "BCM5421 1000BASE-T media interface"},
    {0x001018, 0x10, "BCM5752 1000BASE-T media interface"},
    {0x001018, 0x11, "BCM5701 1000BASE-T media interface"},
    {0x001018, 0x15, "BCM5706 1000BASE-T/SX media interface"},
    {0x001018, 0x16, "BCM5703 1000BASE-T media interface"},
    {0x001018, 0x18, "BCM5750 1000BASE-T media interface"},
    {0x001018, 0x19, "BCM5704 1000BASE-T media interface"},
    {0x001018, 0x1a, "BCM5705 1000BASE-T media interface"},
    {0x001018, 0x2e, "BCM54K2 1000BASE-T media interface"},
    {0x001018, 0x34, "BCM5714 1000BASE-T/X media interface"},
    {0x001018, 0x35, "BCM5780 1000BASE-T/X media interface"},
    {0x001018, 0x36, "BCM5708C 1000BASE-T media interface"},
    {kUnknown | 42, 0, "BCM5325 10/100 5-port PHY switch"},
    {kUnknown | 43, 0, "BCM5906 10/100baseTX media interface"},
    {0x000af7, 0x0a, "BCM5481 1000BASE-T media interface"},
    {0x000af7, 0x0b, "BCM5482 1000BASE-T media interface"},
    {0x000af7, 0x0c, "BCM5755 1000BASE-T media interface"},
    {0x000af7, 0x0d, "BCM5756 1000BASE-T media interface XXX"},
    {0x000af7, 0x0e, "BCM5754/5787 1000BASE-T media interface"},
    {0x000af7, 0x15, "BCM5708S 1000/2500baseSX PHY"},
    {0x000af7, 0x16, "BCM5785 1000BASE-T media interface"},
    {0x000af7, 0x2c, "BCM5709CAX 10/100/1000baseT PHY"},
    {0x000af7, 0x2d, "BCM5722 1000BASE-T media interface"},
    {0x000af7, 0x3a, "BCM5784 10/100/1000baseT PHY"},
    {0x000af7, 0x3c, "BCM5709 10/100/1000baseT PHY"},
    {0x000af7, 0x3d, "BCM5761 10/100/1000baseT PHY"},
    {0x000af7, 0x3f, "BCM5709S 1000/2500baseSX PHY"},
    {0x001be9, 0x19, "BCM57780 1000BASE-T media interface"},
    {0x001be9, 0x20, "BCM5717C 1000BASE-T media interface"},
    {0x001be9, 0x22, "BCM5719C 1000BASE-T media interface"},
    {0x001be9, 0x24, "BCM57765 1000BASE-T media interface"},
    {0x001be9, 0x36, "BCM5720C 1000BASE-T media interface"},
    {0x0050ef, 0x04, "BCM5906 10/100baseTX media interface"},
    {0x00c08f, 0x01, "Cicada CS8201 10/100/1000TX PHY"},
    {kUnknown | 64, 0, "Cicada CS8204 10/100/1000TX PHY"},
    {kUnknown | 65, 0, "Cicada VSC8211 10/100/1000TX PHY"},
    {kUnknown | 66, 0, "Cicada CS8201 10/100/1000TX PHY"},
    {kUnknown | 67, 0, "Cicada CS8201 10/100/1000TX PHY"},
    {kUnknown | 68, 0, "Vitesse VSC8221 10/100/1000BASE-T PHY"},
    {kUnknown | 69, 0, "Vitesse VSC8244 Quad 10/100/1000BASE-T PHY"},
    {kUnknown | 70, 0, "Cicada CS8201 10/100/1000TX PHY"},
    {0x000676, 0x00, "DM9101 (AMD Am79C873) 10/100 media interface"},
    {0x000676, 0x04, "DM9102 10/100 media interface"},
    {kUnknown | 73, 0, "IP100 10/100 PHY"},
    {kUnknown | 74, 0, "IP101 10/100 PHY"},
    {kUnknown | 75, 0, "IP1000A 10/100/1000 PHY"},
    {kUnknown | 76, 0, "IP1001 10/100/1000 PHY"},
    {0x00a0be, 0x01, "ICS1889 10/100 media interface"},
    {0x00a0be, 0x02, "ICS1890 10/100 media interface"},
    {0x00a0be, 0x03, "ICS1892 10/100 media interface"},
    {0x00a0be, 0x04, "ICS1893 10/100 media interface"},
    {0x001f00, 0x00, "i82553 10/100 media interface"},
    {0x005500, 0x15, "i82555 10/100 media interface"},
    {0x005500, 0x17, "i82562EH HomePNA interface"},
    {0x005500, 0x31, "i82562G 10/100 media interface"},
    {0x005500, 0x32, "i82562EM 10/100 media interface"},
    {0x005500, 0x33, "i82562ET 10/100 media interface"},
    {0x005500, 0x35, "i82553 10/100 media interface"},
    {kUnknown | 88, 0, "i82566 10/100/1000 media interface"},
    {kUnknown | 89, 0, "i82577 10/100/1000 media interface"},
    {kUnknown | 90, 0, "i82579 10/100/1000 media interface"},
    {kUnknown | 91, 0, "i217 10/100/1000 media interface"},
    {kUnknown | 92, 0, "I210 10/100/1000 media interface"},
    {kUnknown | 93, 0, "i82563 10/100/1000 media interface"},
    {kUnknown | 94, 0, "Intel IGP01E1000 Gigabit PHY"},
    {kUnknown | 95, 0, "JMC250 10/100/1000 media interface"},
    {kUnknown | 96, 0, "JMC260 10/100 media interface"},
    {0x782000, 0x00, "LXT970 10/100 media interface"},
    {0x00207b, 0x0e, "LXT971/2 10/100 media interface"},
    {kUnknown | 99, 0, "LXT973 10/100 Dual PHY"},
    {kUnknown | 100, 0, "LXT974 10/100 Quad PHY"},
    {kUnknown | 101, 0, "LXT975 10/100 Quad PHY"},
    {0x00207b, 0x03, "LXT1000 1000BASE-T media interface"},
    {0x00207b, 0x03, "LXT1000 1000BASE-T media interface"},
    {kUnknown | 104, 0, "Marvell 88E1000 Gigabit PHY"},
    {0x000ac2, 0x02, "Marvell 88E1011 Gigabit PHY"},
    {0x000ac2, 0x03, "Marvell 88E1000 Gigabit PHY"},
    {kUnknown | 107, 0, "Marvell 88E1000S Gigabit PHY"},
    {0x000ac2, 0x05, "Marvell 88E1000 Gigabit PHY"},
    {kUnknown | 109, 0, "Marvell 88E1101 Gigabit PHY"},
    {kUnknown | 110, 0, "Marvell 88E3082 10/100 Fast Ethernet PHY"},
    {kUnknown | 111, 0, "Marvell 88E1112 Gigabit PHY"},
    {0x000ac2, 0x0b, "Marvell 88E1149 Gigabit PHY"},
    {0x000ac2, 0x0c, "Marvell 88E1111 Gigabit PHY"},
    {0x000ac2, 0x0d, "Marvell 88E1145 Quad Gigabit PHY"},
    {0x000ac2, 0x21, "Marvell 88E1116 Gigabit PHY"},
    {kUnknown | 116, 0, "Marvell 88E1118 Gigabit PHY"},
    {0x000ac2, 0x24, "Marvell 88E1116R Gigabit PHY"},
    {0x000ac2, 0x25, "Marvell 88E1149R Quad Gigabit PHY"},
    {kUnknown | 119, 0, "Marvell 88E3016 10/100 Fast Ethernet PHY"},
    {kUnknown | 120, 0, "Marvell PHYG65G Gigabit PHY"},
    {0x000ac2, 0x29, "Marvell 88E1116R Gigabit PHY"},
    {0x000ac2, 0x2a, "Marvell 88E1543 Alaska Quad Port Gb PHY"},
    {kUnknown | 123, 0, "Marvell 88E1000 Gigabit PHY"},
    {kUnknown | 124, 0, "Marvell 88E1011 Gigabit PHY"},
    {kUnknown | 125, 0, "Marvell 88E1000 Gigabit PHY"},
    {kUnknown | 126, 0, "Marvell 88E1000 Gigabit PHY"},
    {kUnknown | 127, 0, "Marvell 88E1111 Gigabit PHY"},
    {0x0010a1, 0x21, "Micrel KSZ9021RNI 10/100/1000 PHY"},
    {kUnknown | 129, 0, "MTD972 10/100 media interface"},
    {kUnknown | 130, 0, "MTD803 3-in-1 media interface"},
    {0x1000e8, 0x00, "DP83840 10/100 media interface"},
    {0x1000e8, 0x01, "DP83843 10/100 media interface"},
    {0x1000e8, 0x02, "DP83815 10/100 media interface"},
    {0x1000e8, 0x03, "DP83847 10/100 media interface"},
    {0x1000e8, 0x05, "DP83891 1000BASE-T media interface"},
    {0x1000e8, 0x06, "DP83861 1000BASE-T media interface"},
    {0x1000e8, 0x07, "DP83865 1000BASE-T media interface"},
    {0x1000e8, 0x0a, "DP83849 10/100 media interface"},
    {kUnknown | 139, 0, "PM8351 OctalPHY Gigabit interface"},
    {kUnknown | 140, 0, "PM8352 OctalPHY Gigabit interface"},
    {kUnknown | 141, 0, "PM8353 QuadPHY Gigabit interface"},
    {kUnknown | 142, 0, "PM8354 QuadPHY Gigabit interface"},
    {0x00068a, 0x00, "QS6612 10/100 media interface"},
    {kUnknown | 144, 0, "R6040 10/100 media interface"},
    {0x000000, 0x20, "RTL8201L 10/100 media interface"},
    {0x00e04c, 0x11, "RTL8169S/8110S/8211 1000BASE-T media interface"},
    {kUnknown | 147, 0, "RTL8251 1000BASE-T media interface"},
    {kUnknown | 148, 0, "RTL8169S/8110S/8211 1000BASE-T media interface"},
    {0x00a07d, 0x03, "Seeq 80220 10/100 media interface"},
    {0x00a07d, 0x04, "Seeq 84220 10/100 media interface"},
    {0x00a07d, 0x08, "Seeq 80225 10/100 media interface"},
    {0x00e006, 0x00, "SiS 900 10/100 media interface"},
    {0x00800f, 0x0c, "SMSC LAN8700 10/100 Ethernet Transceiver"},
    {0x00800f, 0x0f, "SMSC LAN8710/LAN8720 10/100 Ethernet Transceiver"},
    {0x080028, 0x01, "ThunderLAN 10BASE-T media interface"},
    {kUnknown | 156, 0, "ThunderLAN 100VG-AnyLan media interface"},
    {kUnknown | 157, 0, "TNETE2101 media interface"},
    {0x00039c, 0x14, "78Q2120 10/100 media interface"},
    {kUnknown | 159, 0, "78Q2121 100BASE-TX media interface"},
    {0xace000, 0x00, "XaQti Corp. XMAC II gigabit interface"},
    {0, 0, nullptr},
};
// The array has 162 elements including the terminating row, so this is 161. A loop that counts up
// to this value never reaches the null description; mii_get_descr_real stops at the null instead
// and does not need the count.
const size_t mii_nknowndevs = sizeof mii_knowndevs / sizeof mii_knowndevs[0] - 1;
// Adding or removing a row breaks the build until this number is changed too, so a row cannot get
// lost unnoticed. The number to write is the count of descriptions plus one for the end row.
static_assert(sizeof mii_knowndevs / sizeof mii_knowndevs[0] == 162, "161 descriptions and the end row");

// Serves as mii_get_descr while the module is loaded. The search is linear and needs an exact
// match of both values. Order decides between duplicates: OUI 0x0010a9 with model 0x21 is listed
// as AC101 and further down as Am79C874, and the lookup returns the AC101 text. The result points
// at a string literal of this module, so the caller must neither free nor change it.
const char* mii_get_descr_real(int oui, int model) {
    // The end is recognised by the null description and not by a zero OUI, because zero is a key
    // in use: the RTL8201L row has OUI 0 and model 0x20. The check comes before the comparison, so
    // a lookup of OUI 0 and model 0 leaves the loop instead of matching the end row.
    for (const struct mii_phy_desc* row = mii_knowndevs; row->descr != nullptr; row++)
        if (row->oui == static_cast<uint32_t>(oui) && row->model == static_cast<uint32_t>(model)) return row->descr;
    // Null is also what mii_get_descr_stub returns when the module did not load, so a caller of
    // the hook handles an unknown PHY and an absent module in the same way.
    return nullptr;
}

// Entry point for the module framework, named in modinfo_miiverbose. Init and fini swap the
// description hook in and out; both only assign variables and cannot fail. They must alternate: a
// second init without a fini between them would save mii_get_descr_real as the earlier hook, and
// the stub would not come back.
int miiverbose_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        // Has to precede the next assignment; in the other order mii_get_descr_real itself would
        // be saved and fini would leave the hook pointing into this module.
        saved_get_descr = mii_get_descr;
        mii_get_descr = mii_get_descr_real;
        // Set once the hook is in place. When this init runs inside the module_autoload call of
        // mii_load_verbose, mii_get_descr_stub afterwards finds the flag set and the hook changed,
        // and passes the same lookup on to mii_get_descr_real, so even the first caller gets its
        // description.
        mii_verbose_loaded = 1;
        return 0;
    case MODULE_CMD_FINI:
        // From here on lookups go through the earlier hook again and no longer search this
        // module's table. Strings handed out before still belong to the module, so a caller that
        // keeps one depends on it staying loaded.
        mii_get_descr = saved_get_descr;
        // With the flag back at 0, the next lookup through the stub asks for the module again, so
        // an unload lasts only until another description is wanted.
        mii_verbose_loaded = 0;
        return 0;
    default:
        // Other commands are answered as unsupported and leave the hook and the flag as they are.
        return ENOTTY;
    }
}

// The class and the name must stay equal to the arguments mii_load_verbose gives to
// module_autoload; under another name the stub's request would not find this module and its
// lookups would return null. The null last field says that no other module is required.
const modinfo_t modinfo_miiverbose = {MODULE_API_VERSION, MODULE_CLASS_MISC, miiverbose_modcmd, "miiverbose", nullptr};
