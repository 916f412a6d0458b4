# The IDE controllers (--ide) and their ATA drives.
list(APPEND EMU_DEV_SOURCES dev/ide/ata_drive.cpp dev/ide/pciide_bm.cpp dev/ide/ide_channel.cpp dev/ide/ide_m5229.cpp
     dev/ide/ide_cypress.cpp dev/ide/ide_opti.cpp)
# The SATA PHY of one port, shared by the SATA chip models.
list(APPEND EMU_DEV_SOURCES dev/ide/sata_phy.cpp)
# VIA, AMD and NVIDIA IDE and SATA functions.
list(APPEND EMU_DEV_SOURCES dev/ide/ide_via.cpp)
# CMD/Silicon Image 0680, HighPoint, Acard, SiS and 82C105 IDE chips.
list(APPEND EMU_DEV_SOURCES dev/ide/ide_cmd.cpp dev/ide/ide_hpt.cpp dev/ide/ide_acard.cpp dev/ide/ide_sis.cpp
     dev/ide/ide_w83c553.cpp)
# The Promise, Silicon Image and Intel 31244 chip models.
list(APPEND EMU_DEV_SOURCES dev/ide/ide_promise.cpp dev/ide/ide_sii.cpp)
# The packet (ATAPI) devices on the IDE channels.
list(APPEND EMU_DEV_SOURCES dev/ide/atapi_drive.cpp)
