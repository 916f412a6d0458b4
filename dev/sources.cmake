# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES dev/rnd.cpp)
list(APPEND KERNEL_MI_SOURCES
  dev/pci/pci_subr.cpp
  dev/pci/pci_verbose.cpp
  dev/isa/isa.cpp
  dev/isa/isapnp.cpp
  dev/isa/isapnpres.cpp
  dev/isa/isapnpdevs.cpp
  dev/isa/isapnp_map.cpp
  dev/isa/isadma.cpp
  dev/pci/pci.cpp
  dev/pci/pci_quirks.cpp
  dev/pci/pci_map.cpp
  dev/pci/ppb.cpp
  dev/pci/pci_usrreq.cpp)

# -- the MII layer: the PHY probe and the request fan-out, the PHY support
# routines, bit-banged management frames, the Ethernet media callbacks and
# the built-in module "miiverbose" (in every host program, as the built-in
# module set names it)
list(APPEND KERNEL_MI_SOURCES
  dev/mii/mii.cpp
  dev/mii/mii_physubr.cpp
  dev/mii/mii_bitbang.cpp
  dev/mii/mii_ethersubr.cpp
  dev/mii/mii_verbose.cpp)

# -- PHY drivers: the generic one with the routines the others share, the
# vendor drivers, the Broadcom gigabit driver and the drivers with service
# routines of their own (the rows "<name>* at mii" of the configuration)
list(APPEND KERNEL_NIC_SOURCES
  dev/mii/ukphy.cpp
  dev/mii/ukphy_subr.cpp
  dev/mii/acphy.cpp
  dev/mii/amhphy.cpp
  dev/mii/bmtphy.cpp
  dev/mii/dmphy.cpp
  dev/mii/glxtphy.cpp
  dev/mii/gphyter.cpp
  dev/mii/icsphy.cpp
  dev/mii/inphy.cpp
  dev/mii/iophy.cpp
  dev/mii/nsphyter.cpp
  dev/mii/pnaphy.cpp
  dev/mii/qsphy.cpp
  dev/mii/sqphy.cpp
  dev/mii/tqphy.cpp
  dev/mii/brgphy.cpp
  dev/mii/brgphy_dsp_standin.cpp
  dev/mii/exphy.cpp
  dev/mii/lxtphy.cpp
  dev/mii/makphy.cpp
  dev/mii/nsphy.cpp
  dev/mii/tlphy.cpp
  dev/mii/urlphy.cpp)
list(APPEND KERNEL_MD_SOURCES dev/pci/pcib.cpp)

# ---- PCI IDE layer and chip drivers (kernel images; the host tests build
# them in a program of their own, tests/host/tests.cmake).
list(APPEND KERNEL_PCIIDE_SOURCES
  dev/pci/pciide_common.cpp
  dev/pci/pciide.cpp
  dev/pci/cypide.cpp
  dev/pci/aceride.cpp
  dev/pci/optiide.cpp
  dev/pci/pdcide.cpp
  dev/pci/pdcsata.cpp
  dev/pci/satalink.cpp
  dev/pci/artsata.cpp)
# CMD/Silicon Image 0680, HighPoint, Acard, SiS, Symphony Labs/Winbond.
list(APPEND KERNEL_PCIIDE_SOURCES dev/pci/cmdide.cpp dev/pci/hptide.cpp dev/pci/acardide.cpp dev/pci/siside.cpp
  dev/pci/slide.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_PCIIDE_SOURCES})
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/pci_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES dev/pci/tests/pci_bench.cpp)
list(APPEND KERNEL_MD_SOURCES dev/dkwedge/dk.cpp dev/dksubr.cpp dev/ata/wd.cpp dev/ata/wd_ioctl.cpp)
list(APPEND KERNEL_MI_SOURCES
  dev/ata/ata_subr.cpp
  dev/ata/ata.cpp
  dev/ata/sata_subr.cpp
  dev/ic/wdc.cpp
  dev/ata/ata_wdc.cpp)
# epic: the EPIC/100 Ethernet chip core.
list(APPEND KERNEL_NIC_SOURCES dev/ic/epic.cpp)
# epic_pci: its PCI front end (the row "epic* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_epic_pci.cpp)
# rtk: the Realtek 8129/8139 Ethernet chip core.
list(APPEND KERNEL_NIC_SOURCES dev/ic/rtl81x9.cpp)
# rtk_pci: its PCI front end (the row "rtk* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_rtk_pci.cpp)
# sip: the SiS 900/7016 and DP83815/DP83820 driver and its two PCI
# attachments (the rows "sip* at pci" and, in the test image, gsip).
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_sip.cpp)
# tlp: the Tulip Ethernet chip core.
list(APPEND KERNEL_NIC_SOURCES dev/ic/tulip.cpp)
# fxp: the i8255x chip core.
list(APPEND KERNEL_NIC_SOURCES dev/ic/fxp_config.cpp dev/ic/fxp.cpp dev/ic/fxp_ucode_standin.cpp)
# fxpeeprom: the i8255x serial EEPROM, MDI access and the MII and 80c24
# media back ends.
list(APPEND KERNEL_NIC_SOURCES dev/ic/fxp_eeprom.cpp)
# fxp_pci: the i8255x PCI front end (the row "fxp* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_fxp_pci.cpp)
# atapi: the ATAPI host-adapter side of task-file channels.
list(APPEND KERNEL_MI_SOURCES dev/ata/atapi_wdc.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/ata/tests/atapi_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  dev/dkwedge/tests/dk_board_test.cpp
  dev/ata/tests/ata_board_test.cpp
  dev/ata/tests/ide_board_test.cpp
  dev/pci/tests/pciide_board_test.cpp
  dev/pci/tests/pdcsii_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/pciide_chips_board_test.cpp)
# mem: the memory device and the clock-control device.
list(APPEND KERNEL_MI_SOURCES dev/mm.cpp dev/clockctl.cpp)
# ---- fss: the file-system snapshot device.  It goes through the buffer
# cache and the file system's copy-on-write hook, so it is built into the
# kernel images only; its host tests have a program of their own.
list(APPEND KERNEL_MD_SOURCES dev/fss.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/fss_board_test.cpp)
# ---- md: the memory disk (kernel memory, or a user process's memory that
# the process serves itself).  Kernel images only: it allocates wired
# kernel memory and takes raw I/O through physio.
list(APPEND KERNEL_MD_SOURCES dev/md.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/md_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES dev/tests/md_bench.cpp)
# ---- viaide: the VIA, AMD and NVIDIA IDE and SATA functions.  Apart from
# the layer's other drivers: it needs the SATA probe of the task-file core.
list(APPEND KERNEL_MD_SOURCES dev/pci/viaide.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/viaide_board_test.cpp)
# ---- vnd: the vnode disk.  It goes through the buffer cache and the file
# systems' block maps, so it is built into the kernel images only; its
# host tests have a program of their own.
list(APPEND KERNEL_MD_SOURCES dev/vnd.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/vnd_board_test.cpp)
# ---- ccd: the concatenated disk.  Its pieces go through the buffer cache
# and the component vnodes, so it is built into the kernel images only;
# its host tests have a program of their own.
list(APPEND KERNEL_MD_SOURCES dev/ccd.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/ccd_board_test.cpp)
# ---- tlp_pci: the Tulip PCI front end (the row "tlp* at pci") with the
# 2114x NWay and MII-over-CSR9 glue.
list(APPEND KERNEL_TLP_PCI_SOURCES dev/pci/if_tlp_pci.cpp dev/ic/tulip_nway.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_TLP_PCI_SOURCES})
# ---- ex: the 3Com EtherLink XL core and its PCI front end (the row
# "ex* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/ic/elinkxl.cpp dev/ic/elinkxl_config.cpp dev/pci/if_ex_pci.cpp)
# ---- tlpmedia: the Tulip serial ROM and the media methods of the DEC and
# clone chips.
list(APPEND KERNEL_NIC_SOURCES dev/ic/tulip_srom.cpp dev/ic/tulip_media.cpp dev/ic/tulip_clone.cpp)
# ---- ep: the EtherLink III chip core and its PCI front end (the row
# "ep* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/ic/elink3.cpp dev/pci/if_ep_pci.cpp)
# ---- ep_isapnp: the EtherLink III ISA Plug-and-Play front end (the row
# "ep* at isapnp").
list(APPEND KERNEL_NIC_SOURCES dev/isa/if_ep_isapnp.cpp)
# vr: the VIA Rhine driver, its PCI attachment included (the row "vr* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_vr.cpp)
# ---- fmv: the MB86960 chip core, the FMV-18x board layer and its ISA
# Plug-and-Play front end (the row "fmv* at isapnp").
list(APPEND KERNEL_NIC_SOURCES dev/ic/mb86960.cpp dev/isa/fmv.cpp dev/isa/if_fmv_isapnp.cpp)
# ---- ne: the DP8390 core, the NE2000 board layer, the Realtek 80x9 media
# and the front ends (the rows "ne* at pci" and "ne* at isapnp").
list(APPEND KERNEL_NIC_SOURCES
  dev/ic/dp8390.cpp
  dev/ic/ne2000.cpp
  dev/ic/rtl80x9.cpp
  dev/pci/if_ne_pci.cpp
  dev/isa/if_ne_isapnp.cpp)
# ---- wsswitch: screen switching, the processes' part in it and the
# virtual-terminal requests of the display layer.
list(APPEND KERNEL_MI_SOURCES dev/wscons/wsdisplay_switch.cpp dev/wscons/wsdisplay_compat_usl.cpp)
# ---- vga: the VGA text display, the PC display register and cell
# routines, and the PCI attachment (the row "vga* at pci").
list(APPEND KERNEL_MI_SOURCES
  dev/ic/vga.cpp
  dev/ic/vga_subr.cpp
  dev/ic/pcdisplay_subr.cpp
  dev/ic/pcdisplay_chars.cpp
  dev/pci/vga_pci.cpp)
# ---- wsemul: the terminal emulations (vt100, dumb) and their registry.
list(APPEND KERNEL_MI_SOURCES
  dev/wscons/wsemulconf.cpp
  dev/wscons/wsemul_dumb.cpp
  dev/wscons/wsemul_vt100.cpp
  dev/wscons/wsemul_vt100_subr.cpp
  dev/wscons/wsemul_vt100_chars.cpp
  dev/wscons/wsemul_vt100_keys.cpp)
# ---- wsdisplay: the display layer's screens, console screen and device
# (the row "wsdisplay* at wsemuldisplaydev").
list(APPEND KERNEL_MI_SOURCES dev/wscons/wsdisplay.cpp dev/wscons/wsdisplay_dev.cpp)
# ---- wsev: the input event queue, and the font registry with the font
# device (pseudo-device wsfont) and the built-in font.
list(APPEND KERNEL_MI_SOURCES
  dev/wscons/wsevent.cpp
  dev/wsfont/wsfont.cpp
  dev/wsfont/wsfont_unimap.cpp
  dev/wsfont/bold8x16.cpp)
# -- the event queue and the font registry on the board
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/wscons/tests/wscons_board_test.cpp)
# -- the display layer on the board over a driver double
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/wscons/tests/wsdisplay_board_test.cpp)
# ---- wsemul: the vt100 emulation's output costs (bench.vt100_*).
list(APPEND KERNEL_BENCH_SOURCES dev/wscons/tests/wsemul_bench.cpp)
# ---- wsemul: the vt100 emulation on the board (suite vt100).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/wscons/tests/wsemul_board_test.cpp)
# ---- lpt: the parallel printer port and its ISA front end (the rows
# "lpt0/lpt1 at isa").  Kept with the network drivers' sources for the same
# reason: the other host programs leave its rows weak, and some of them
# take dev/ic out of their sources.
list(APPEND KERNEL_NIC_SOURCES dev/ic/lpt.cpp dev/isa/lpt_isa.cpp)
# ---- vtboard: a line feed on the last row through the VGA driver, with the
# display start moving and with copying (bench.vga_lf*).
list(APPEND KERNEL_BENCH_SOURCES dev/ic/tests/vga_bench.cpp)

# The NS16x50 serial driver, its console and its ISA and Plug-and-Play
# front ends: like the network controllers, in the kernel and in
# kernel_host_tests only (the other host programs keep their rows weak).
list(APPEND KERNEL_NIC_SOURCES dev/ic/com.cpp dev/isa/com_isa.cpp dev/isa/com_isapnp.cpp)
# ---- wskbdmap: the PC keyboard's layouts, us and the national layouts
# with their variants (pckbd_keydesctab, pckbd_keymapdata).
list(APPEND KERNEL_MI_SOURCES dev/pckbport/wskbdmap_mfii.cpp)
# ---- pckbd: the PC keyboard and the PS/2 mouse on the keyboard port
# layer's slots (the rows "pckbd*/pms* at pckbport").
list(APPEND KERNEL_MI_SOURCES dev/pckbport/pckbd.cpp dev/pckbport/pckbd_scancode.cpp dev/pckbport/pms.cpp)

# ---- wsmouse: the mouse layer (the rows "wsmouse* at wsmousedev") and the
# input multiplexer (the pseudo-device wsmux).
list(APPEND KERNEL_MI_SOURCES dev/wscons/wsmouse.cpp dev/wscons/wsmux.cpp)
# The serial console's break on the board (suite com_console, with the
# emulator's script on com0).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/ic/tests/com_board_test.cpp)

# ---- pckbc: the keyboard and auxiliary port layer (with the slot drivers
# it serves) and the i8042 controller with its ISA front end (the row
# "pckbc0 at isa").  The controller goes with the network drivers'
# sources, like lpt: the other host programs keep its row weak.
list(APPEND KERNEL_MI_SOURCES dev/pckbport/pckbport.cpp)
list(APPEND KERNEL_NIC_SOURCES dev/ic/pckbc.cpp dev/isa/pckbc_isa.cpp)
# ---- wskbd: the keyboard layer, its device (major 61, the rows "wskbd*
# at wskbddev") and the keymap machinery with compose.
list(APPEND KERNEL_MI_SOURCES dev/wscons/wskbd.cpp dev/wscons/wskbd_dev.cpp dev/wscons/wskbdutil.cpp)
# ---- hifn: the Hifn 7751-family crypto accelerator (the row "hifn* at
# pci"), and its suite on the emulator's chip (suite hifn).
list(APPEND KERNEL_MI_SOURCES dev/pci/hifn7751.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/hifn_board_test.cpp)
# The driver's work per 4 KiB 3DES + HMAC-SHA1-96 request (bench.hifn_3des).
list(APPEND KERNEL_BENCH_SOURCES dev/pci/tests/hifn_bench.cpp)
# The IDE disk rows measure the ide_board cases' reads (ktest=ide_board.bench_*)
# on the kernel as shipped, without the test image's allocator checks.
list(APPEND KERNEL_BENCH_SOURCES dev/ata/tests/ide_board_test.cpp)
# The 53c8xx layer the two SCRIPTS drivers share, with their PCI attachment.
list(APPEND KERNEL_SIOP_COMMON_SOURCES dev/ic/siop_common.cpp dev/pci/siop_pci_common.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_SIOP_COMMON_SOURCES})
# -- two disks read at once on one 53c8xx bus (tests/scsi/sym_two_disks_check.py)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/ic/tests/sym_two_disks_board_test.cpp)
# ---- ubsec: the Broadcom uBsec crypto accelerators (the row "ubsec* at
# pci"), module "ubsec", and their key unit's operand arithmetic.
list(APPEND KERNEL_MI_SOURCES dev/pci/ubsec.cpp dev/pci/ubsec_kmath.cpp)
# The uBsec driver on the emulator's chips (suite ubsec_board; runs only
# when named, with the chip given: tests/ktest/tests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/ubsec_board_test.cpp)
# ---- ahc: the aic7xxx driver: its core (SCBs, queues, interrupts,
# recovery), midlayer glue, reset, initialisation and sequencer download
# (with the image aic7xxx_seq, which tools/ahc-seq.py writes), transfer
# negotiation and host message loop, the board settings from its serial
# EEPROM (read by the 93Cx6 reader the SCSI adapters share) and the PCI
# front end (the row "ahc* at pci"); host tests in programs of their own.
list(APPEND KERNEL_AHC_SOURCES dev/ic/aic7xxx.cpp dev/ic/aic7xxx_osm.cpp dev/ic/aic7xxx_init.cpp dev/ic/aic7xxx_msg.cpp
    dev/ic/aic7xxx_seq.cpp dev/ic/aic7xxx_seeprom.cpp dev/pci/ahc_pci.cpp)
list(APPEND KERNEL_AHC_PCI_SOURCES dev/ic/smc93cx6.cpp dev/ic/aic7xxx_seeprom.cpp dev/pci/ahc_pci.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_AHC_SOURCES} dev/ic/smc93cx6.cpp)
# ---- pcscp: the NCR 53C9x core and the Am53c974 PCI front end (the rows
# "pcscp* at pci" and "scsibus* at scsi/pcscp"); its host tests list them.
list(APPEND KERNEL_PCSCP_SOURCES
  dev/ic/ncr53c9x.cpp
  dev/pci/pcscp.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_PCSCP_SOURCES})
# ---- adv: the AdvanSys narrow SCSI adapters (the row "adv* at pci"): the
# transfer glue, the chip library, the stand-in microcode image and the PCI
# front end.  Kernel images only; its host tests list them (kernel.adv).
list(APPEND KERNEL_ADV_SOURCES dev/ic/adv.cpp dev/ic/advlib.cpp dev/ic/advmcode_standin.cpp dev/pci/adv_pci.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_ADV_SOURCES})
# adv_board: sd0 on the emulator's AdvanSys chip (suite adv_board; runs only
# when named: tests/scsi/adv.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/ic/tests/adv_board_test.cpp)
# The work per 4 KiB read of sd0 on the adapter, eight deep (bench.adv_read).
list(APPEND KERNEL_BENCH_SOURCES dev/ic/tests/adv_bench.cpp)
# ---- iha: the Initio INIC-940/950 SCSI adapter (the row "iha* at pci"):
# the chip core with its host-driven bus state machine and the PCI front end,
# in the kernel images only (iha_host_tests builds the core on its own).
list(APPEND KERNEL_MD_SOURCES dev/ic/iha.cpp dev/pci/iha_pci.cpp)
# sd0 on the Initio adapter, eight 4 KiB reads at a time (suite iha_board,
# with "iha_board" on the command line).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/iha_board_test.cpp)
# ---- siop: the 53c8xx SCRIPTS driver and its PCI attachment (the rows
# "siop* at pci" and "scsibus* at scsi/siop"); its SCRIPTS program is
# dev/ic/siop_script.ss, assembled into dev/ic/siop_script.h (the test
# kernel.siop.script_matches_source checks the two agree).
list(APPEND KERNEL_SIOP_SOURCES dev/ic/siop.cpp dev/pci/siop_pci.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_SIOP_SOURCES})
# ---- esiop: the enhanced 53c8xx driver with its SCRIPTS program (the rows
# "esiop* at pci" and "scsibus* at scsi/esiop"); host tests kernel.esiop.
list(APPEND KERNEL_ESIOP_SOURCES dev/ic/esiop.cpp dev/pci/esiop_pci.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_ESIOP_SOURCES})
list(APPEND HOST_ONLY_TESTS dev/mii/tests/mii_phys_host_test.cpp)
list(APPEND HOST_ONLY_TESTS dev/tests/rnd_dev_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  dev/pci/tests/pci_subr_host_test.cpp
  dev/mii/tests/mii_host_test.cpp
  dev/isa/tests/isa_host_test.cpp
  dev/pci/tests/pci_host_test.cpp
  dev/isa/tests/isapnp_host_test.cpp)
# The Tulip chip core over a host CSR file and a strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/tulip_rig.cpp dev/ic/tests/tulip_host_test.cpp)
# The 3c90x core and its PCI front end over a register fake and the Tulip
# rig's DMA tag.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/elinkxl_host_test.cpp)
# The Tulip serial ROM and media methods over a fake register file with a
# bit-level 93Cx6 ROM.
list(APPEND HOST_ONLY_TESTS
  dev/ic/tests/tlp_fake_csr.cpp
  dev/ic/tests/tlp_srom_host_test.cpp
  dev/ic/tests/tlp_media_host_test.cpp
  dev/ic/tests/tlp_clone_host_test.cpp)
# The EtherLink III data path over a scripted register file.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/elink3_host_test.cpp)
# The EtherLink III Plug-and-Play front end over a register fake.
list(APPEND HOST_ONLY_TESTS dev/isa/tests/if_ep_isapnp_host_test.cpp)
# The MB86960 core and the FMV-18x board layer over a scripted register file.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/mb86960_host_test.cpp)
# The i8255x configure bytes.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/fxp_config_host_test.cpp)
# The i8255x EEPROM, MDI and media back ends over a fake register window.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/fxp_eeprom_host_test.cpp)
# The i8255x chip core over a host SCB file and the Tulip rig's strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/fxp_rig.cpp dev/ic/tests/fxp_host_test.cpp)
# The EPIC/100 core over a register file and the same strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/epic_host_test.cpp)
# The DP8390 core, the NE2000 board layer and the Realtek media over a
# board fake with its remote DMA and data port.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/dp8390_host_test.cpp)
# The VIA Rhine driver through its PCI attachment over a byte register file
# and the same strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS dev/pci/tests/vr_host_test.cpp)
# The NS16x50 serial driver over a register fake.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/com_host_test.cpp)
# The RTL8129/RTL8139 core over a register file and the same strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/rtk_host_test.cpp)
# The sip driver over a register file, its PCI function and the same DMA tag.
list(APPEND HOST_ONLY_TESTS dev/pci/tests/sip_host_test.cpp)
# The input event queue, and the font registry with its device; the
# registry's generated Unicode tables against their generator.
list(APPEND HOST_ONLY_TESTS dev/wscons/tests/wsevent_host_test.cpp dev/wsfont/tests/wsfont_host_test.cpp)
# -- audio format conversion: the filter list, encoding sets, converter
# selection, the byte-level, rate/channel and G.711 converters (beside the
# audio stand-ins, whose encoding names they read)
set(AUCONV_SOURCES dev/auconv.cpp dev/aurateconv.cpp dev/mulaw.cpp)
list(APPEND KERNEL_NIC_SOURCES ${AUCONV_SOURCES})
list(APPEND KERNEL_BENCH_SOURCES dev/tests/auconv_bench.cpp)
# The converters as the ARM kernel compiles them (ktest.auconv).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/auconv_board_test.cpp)
# ---- sb: the SoundBlaster DSP driver and its Plug-and-Play front end.
set(KERNEL_SB_SOURCES dev/isa/sbdsp.cpp dev/isa/sb_isapnp.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_SB_SOURCES})
# ---- ess: the ESS AudioDrive driver and its Plug-and-Play front end.
set(KERNEL_ESS_SOURCES dev/isa/ess.cpp dev/isa/ess_isapnp.cpp dev/isa/opl_ess.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_ESS_SOURCES})
# The ESS card playing a ring on the board (kernel test image).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/isa/tests/ess_board_test.cpp)

# ---- ISA sound: the AD1848 codec family, its ISA front end and the
# Windows Sound System card.
set(KERNEL_WSS_SOURCES dev/ic/ad1848.cpp dev/isa/ad1848_isa.cpp dev/isa/wss.cpp dev/isa/wss_isapnp.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_WSS_SOURCES})
# The WSS card playing a ring on the board (kernel test image).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/isa/tests/wss_board_test.cpp)

# ---- audio: the machine-independent audio device (major 36, the rows
# "audio* at audiobus/..."), attached by the sound drivers' audio_attach_mi.
set(AUDIO_CORE_SOURCES dev/audio.cpp dev/audio_if.cpp dev/audio_double.cpp)
list(APPEND KERNEL_NIC_SOURCES ${AUDIO_CORE_SOURCES})
# The unit above the USB audio driver on the board (ktest.audio_core).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/audio_board_test.cpp)
# ---- audio settings, mixer and requests, and the data paths (write, read,
# block callbacks, drain, poll, kqueue, mmap) of the audio device.
set(AUDIO_PATHS_SOURCES dev/audio_settings.cpp dev/audio_io.cpp)
list(APPEND KERNEL_NIC_SOURCES ${AUDIO_PATHS_SOURCES})
# ---- midi: the MIDI device (character major 57, rows "midi* at midibus")
# with its byte-stream parser, and the controller-state store of the
# synthesizers.  Beside the audio stand-ins, whose registry its attach fills.
set(MIDI_SOURCES dev/midi.cpp dev/midi_fst.cpp dev/midictl.cpp)
list(APPEND KERNEL_NIC_SOURCES ${MIDI_SOURCES})
# ---- the PC speaker: the interval timer's tone counter, the speaker port
# with the bell and sysbeep, the speaker music device (the rows attimer0,
# pcppi0, sysbeep0, spkr0), and the game-port joystick (the rows "joy* at
# isapnp").  With the network drivers' sources, as lpt: the other host
# programs keep these rows weak.
list(APPEND KERNEL_NIC_SOURCES dev/isa/attimer.cpp dev/isa/attimer_isa.cpp dev/isa/pcppi.cpp dev/isa/spkr.cpp
  dev/isa/spkr_play.cpp dev/isa/joy.cpp dev/isa/joy_isapnp.cpp)
# The test image's MIDI cable and the MIDI device on the board over it
# (ktest.midi_loop; tests/user/midi_sense.c).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/midi_loop.cpp dev/tests/midi_loop_board_test.cpp)
# ---- seq: the sequencer (character major 58, the pseudo-device
# sequencerattach), the synthesizer layer, the OPL FM driver with its
# instrument table and SoundBlaster attachment, and the PC-speaker
# synthesizer (the row "midi* at pcppi").
set(SEQ_SOURCES dev/sequencer.cpp dev/midisyn.cpp dev/ic/opl.cpp dev/ic/opl_instrs.cpp dev/isa/opl_sb.cpp
  dev/isa/midi_pcppi.cpp)
list(APPEND KERNEL_NIC_SOURCES ${SEQ_SOURCES})

# The SoundBlaster playing a ring on the board (kernel test image).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/isa/tests/sb_board_test.cpp)
