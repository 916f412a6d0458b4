"""The board suites of tests/net/link_check.py: one per row of the card
table, each a few boots of grouped cases (every boot costs a start of the
test image with the caches modelled, so cases share boots).

A row: the emulator's --nic text (the card, its PHYs), the chip's filter
hash (see HASHES in link_check.py) and the media the card offers.
"""

IF = "tlp0"

# name: (--nic, filter hash, media offered, hash-only filtering)
ROWS = {
    "tlp_21143_ukphy": ("tulip,chip=21143,phy=ukphy", "dec512", "mii", False),
    "tlp_21140a_inphy": ("tulip,chip=21140a,phy=i82555", "dec512", "mii", False),
    "tlp_21041": ("tulip,chip=21041", "dec512", "sia", False),
    "tlp_21040": ("tulip,chip=21040", "dec512", "sia", False),
    "tlp_pnic_phy": ("tulip,chip=82c168,phy=ukphy", "dec512", "mii", False),
    "tlp_pnic_nway": ("tulip,chip=82c168,phy=none", "dec512", "nway", False),
    "tlp_mx98715a": ("tulip,chip=mx98715a", "dec512", "nway", False),
    "tlp_winbond": ("tulip,chip=89c840f,phy=ukphy", "winbond", "mii", False),
    "tlp_dm9102a": ("tulip,chip=dm9102a", "dec512", "mii", False),
    "tlp_an985": ("tulip,chip=an985", "admtek", "mii", False),
    "tlp_ax88140": ("tulip,chip=ax88140,phy=ukphy", "asix", "mii", False),
    "tlp_rs7112": ("tulip,chip=rs7112,phy=ukphy", "dec512", "mii", False),
}

# The i8255x rows: name: (--nic, media offered); their interface is fxp0.
FXP_ROWS = {
    "fxp_i82557_inphy": ("i8255x,rev=1,phy=i82555", "mii"),
    "fxp_i82559": ("i8255x,rev=8", "mii"),
    "fxp_i82550": ("i8255x,rev=12", "mii"),
    "fxp_80c24": ("i8255x,rev=8,serial", "serial"),
}
# The resume that sticks in the SCB time-out boot: past the link's own
# frames and the exchange, halfway into the frames sent into the fault.
FXP_STUCK_RESUME = 20

# The 3c90x rows (interface ex0): name: (--nic, filter hash, media).
EX_ROWS = {
    "ex_3c905c_bmtphy": ("3c90x,product=0x9200,phy=bcm3c905c@24", "xl256", "mii"),
    # A PHY at address 1 as well, which this part must not read.
    "ex_3c905b_phy24": ("3c90x,product=0x9055,phy=ukphy@1+bcm3c905b@24", "xl256", "mii"),
    "ex_3c900_combo": ("3c90x,product=0x9001", "all", "native"),
    "ex_3c556b": ("3c90x,product=0x6056", "xl256", "mii"),
}

# The media words a card's rows set, and what it offers for auto.
MII_MEDIA = ("10baseT", "10baseT-FDX", "100baseTX", "100baseTX-FDX")
SIA_MEDIA = ("10baseT",)
# What a PHY at its link partner offers.
MII_PARTNER = "10baseT+10baseT-FDX+100baseTX+100baseTX-FDX"


def _common(lc, row):
    nic, filt, media, hash_only = ROWS[row]
    ours = SIA_MEDIA if media == "sia" else MII_MEDIA
    words = ["10baseT"] if media == "sia" else ["auto", "10baseT", "100baseTX-FDX"]
    return nic, filt, media, hash_only, ours, words


def ex_suite(name, lc):
    nic, filt, media = EX_ROWS[name]
    if media == "native":
        # The default medium first, then the coaxial one, whose transceiver
        # the driver must start, and back.
        words, ours = ["10base2", "10baseT"], ("10baseT", "10baseT-FDX", "10base5", "10base2")
        offered = "10baseT"
    else:
        words, ours = ["auto", "10baseT", "100baseTX-FDX"], MII_MEDIA
        offered = MII_PARTNER
    boots = [{"name": "frames", "cases": [
        lc.LinkUp("up"),
        lc.Exchange("x", 1, 64, 2, 64),
        # Sixteen groups: hashed (predicted with zlib), or all multicast.
        lc.Multicast("m", filt, 16),
        lc.Media("a", words, offered, ours),
    ]}]
    if media == "mii":
        # The cable out and back: the PHY's tick reports both.
        boots[0]["cases"].append(lc.LinkToggle("lk", nheld=0))
    boots += [
        # The underrun at the fourth frame downloaded: the batch is sent
        # again from its head with the threshold raised.
        {"name": "underrun", "nic": ["tx-underrun@4"], "cases": [
            lc.ConsoleLines("ur", [r"ex0 transmit underrun \(\w+\) @20, new threshold is 40"], into_fault=16)]},
        # The adapter fails at the tenth: a reset and a fresh start.
        {"name": "adapter-failure", "nic": ["adapter-failure@10"], "cases": [
            lc.ConsoleLines("af", [r"ex0: adapter failure \(\w+\)"], into_fault=16, lost_ok=16)]},
        # Frames back to back, more than the upload list holds: some are
        # missed, those read are whole and in order, and frames pass after.
        # Which of the chip's limits the flood meets first (the list's end,
        # with "uplistptr was 0", or the FIFO) depends on how fast the
        # peer's frames come, so no line is required.
        {"name": "overrun", "nic": ["pace=off"], "cases": [lc.ConsoleLines("ov", [], flood=200)]},
    ]
    return {"nic": nic, "emu": [], "boot": ["lfif=ex0"], "boots": boots}


# The EtherLink III rows: programmed I/O, no multicast filter (every group's
# frames come in), native media.
EP_ROWS = {"ep_3c590": "3c59x,product=0x5900"}


def ep_suite(name, lc):
    """A PCI EtherLink III: the attach lines with the FIFO line, frames both
    ways, all groups taken, the native 10BASE-T media, then each FIFO
    fault the model injects, printed under the debug flag and recovered
    from."""
    into = dict(into_fault=16, lost_ok=14)  # a reset drops what the FIFO holds
    boots = [{"name": "frames", "cases": [
        lc.ConsoleLines("at", [r"ep0 at pci0 dev \d+ function 0: 3Com 3c590 Ethernet",
                               r"ep0: interrupting at irq \d+",
                               r"ep0: address 00:00:5e:00:53:01, 32KB word-wide FIFO, 5:3 Rx:Tx split",
                               r"ep0: 10baseT, 10baseT-FDX, 10base5, 10base2 \(default 10baseT\)"], exchange=False),
        lc.LinkUp("up"),
        lc.Exchange("x", 1, 64, 2, 64),
        lc.Multicast("n", "all", 3),
        lc.Multicast("m", "all", 16),
        lc.Media("a", ["10baseT-FDX", "10baseT"], "10baseT", SIA_MEDIA),
    ]}]
    # A part that counts the transmit-space threshold in bytes: the waits
    # for room in the FIFO still end.
    boots.append({"name": "byte-threshold", "nic": ["txavail=bytes"], "cases": [
        lc.LinkUp("up"), lc.Exchange("x", 3, 64, 4, 64)]})
    faults = [
        ("tx-underrun", "tx-underrun@4", [r"ep0: fifo underrun \(9000\) @20"], into),
        ("tx-jabber", "tx-jabber@4", [r"ep0: jabber \(a000\)"], into),
        ("tx-overrun", "tx-overrun@4", [r"ep0: TX overrun"], into),
        ("adapter-failure", "adapter-failure@4", [r"ep0: adapter failure \([0-9a-f]+\)"], into),
        # The flood's third frame is lost to the overruns.
        ("rx-overrun", "rx-overrun@3", [r"ep0: RX overrun"], dict(flood=12)),
        ("rx-status-overrun", "rx-status-overrun@3", [r"ep0: RX Status overrun"], dict(flood=12)),
        ("rx-underrun", "rx-underrun@3", [r"ep0: RX underrun"], dict(flood=12, flood_lost=False)),
    ]
    for boot, key, lines, kw in faults:
        boots.append({"name": boot, "nic": [key], "cases": [
            lc.Debug(), lc.LinkUp("up"), lc.ConsoleLines("f", lines, **kw)]})
    return {"nic": EP_ROWS[name], "emu": [], "boot": ["lfif=ep0"], "boots": boots}


def fxp_suite(name, lc):
    """An i8255x row: frames both ways, the exact multicast list up to 80
    groups and all-multicast past it, and the media of its PHY."""
    nic, media = FXP_ROWS[name]
    cases = []
    if media == "mii":
        cases.append(lc.LinkUp("up"))
    # The interface's own groups share the list: IPv6 all-nodes and the
    # solicited-node group of its link-local address.
    own = 2
    cases += [
        lc.Exchange("x", 1, 64, 2, 64),
        lc.Multicast("n", "exact80", 3),
        lc.Multicast("e", "exact80", 80 - own, listed=own),
        lc.Multicast("m", "exact80", 81 - own, listed=own),
    ]
    if media == "mii":
        cases.append(lc.Media("a", ["auto", "10baseT", "100baseTX-FDX"], "10baseT+10baseT-FDX+100baseTX+100baseTX-FDX",
                              MII_MEDIA))
    boots = [{"name": "frames", "cases": cases}]
    if name == "fxp_i82559":
        boots += [
            # The cable pulled and put back: the interface reports the link
            # going down and coming up (the chip sends into no carrier,
            # so nothing is held meanwhile).
            {"name": "link-toggle", "cases": [lc.LinkUp("lu"), lc.LinkToggle("lk", nheld=0)]},
            # Frames faster than the receive list takes them: the unit runs
            # out of buffers, is restarted, and frames flow again; the frames
            # it missed meanwhile reach the input errors through its
            # statistics dump.
            {"name": "no-resources", "nic": ["pace=off"], "cases": [
                lc.ConsoleLines("rnr", [], flood=300),
                lc.ConsoleLines("rnrc", [r"link_board: fxp0 still up, \d+ in, \d+ out, [1-9]\d* input errors"],
                                exchange=False)]},
            # A command-unit resume the chip never takes: the driver's wait
            # gives up, its watchdog reinitialises the chip, and frames flow
            # again. The frames on the stuck ring may be lost.  Every frame
            # the board itself sends into the stuck unit (its second MLD
            # report comes up to 10 s after the link) puts the watchdog off
            # by another 5 s, so the wait before the next frames covers both.
            {"name": "scb-timeout", "nic": ["scb-stuck=cu-resume@%d" % FXP_STUCK_RESUME], "cases": [
                lc.LinkUp("up"),
                lc.Exchange("x", 1, 8, 2, 8),
                lc.ConsoleLines("scb", [r"fxp0: WARNING: SCB timed out!", r"fxp0: device timeout"],
                                into_fault=16, lost_ok=16, settle=20000)]},
        ]
    return {"nic": nic, "emu": [], "boot": ["lfif=fxp0"], "boots": boots}


def tlp_suite(name, lc):
    """A Tulip row's suite."""
    if name == "tlp_two_port":
        # Two functions of one board sharing the interrupt and the ROM (the
        # emulator wires only the first to the tap): both attach, the
        # second with the first's address plus the device-number
        # difference, on the same interrupt, and the first carries frames.
        return {"nic": "tulip,chip=21143,ports=2", "emu": [], "boots": [
            {"name": "frames", "cases": [
                lc.ConsoleLines("tp", [r"tlp0 at pci0 dev (\d+) function 0",
                                       r"tlp0: .*Ethernet address 00:00:5e:00:53:01",
                                       r"tlp1 at pci0 dev (\d+) function 0",
                                       r"tlp1: .*Ethernet address 00:00:5e:00:53:02"], exchange=False),
                lc.Exchange("x", 1, 40, 2, 40), lc.Multicast("m", "dec512", 16)]}]}
    if name not in ROWS:
        raise SystemExit("no suite %s (rows: %s)" % (name, " ".join(sorted(
            list(ROWS) + ["tlp_two_port"] + [n for rows, _ in CARD_SUITES for n in rows]))))
    nic, filt, media, hash_only, ours, words = _common(lc, name)
    boots = [{"name": "frames", "cases": [
        # The link first: the 64 frames go out at once.
        lc.LinkUp("up"),
        lc.Exchange("x", 1, 64, 2, 64),
        # Three groups (a setup-frame chip filters them perfectly), then
        # sixteen (it hashes).
        lc.Multicast("n", filt, 3, hash_only=hash_only),
        lc.Multicast("m", filt, 16, hash_only=hash_only),
        lc.Media("a", words, "10baseT+10baseT-FDX+100baseTX+100baseTX-FDX", ours),
    ]}]
    if name == "tlp_21143_ukphy":
        # Auto against other partners, and the error paths.
        boots += [
            # The underrun at the fourth frame sent: the first frames are
            # the ones sent into it.
            {"name": "partner-10", "nic": ["partner=10baseT"], "cases": [
                lc.ConsoleLines("ur", [r"tlp0: transmit underrun; new threshold: \S+"], into_fault=16),
                lc.Media("p10", ["auto"], "10baseT", ours)],
             "fault": "tx-underrun@4"},
            {"name": "partner-100", "nic": ["partner=100baseTX"], "mtu": 3000, "cases": [
                lc.Media("p100", ["auto"], "100baseTX", ours),
                lc.ConsoleLines("sp", [r"tlp0: incoming packet spilled, resetting"], flood=1, flood_len=2200)]},
            {"name": "partner-no-aneg", "nic": ["partner=100baseTX-FDX", "partner-aneg=no"], "cases": [
                lc.Media("pna", ["auto"], "100baseTX-FDX", ours, aneg=False),
                lc.LinkToggle("lk", nheld=0)]},
            {"name": "overrun", "nic": ["pace=off"], "cases": [
                lc.ConsoleLines("ov", [r"tlp0: receive ring overrun"], flood=200)]},
            {"name": "master-abort", "fault": "master-abort@40", "cases": [
                lc.ConsoleLines("ma", [r"tlp0: fatal system error: master abort"], into_fault=40, lost_ok=17)]},
        ]
        # The 2114x's own negotiation, no PHY: frames written while the
        # link is down are held and go out once it is up.  Negotiation
        # starts with the interface, so the exchange waits for its result:
        # the driver holds at most nine frames without link, and the rest
        # would go out onto a link still negotiating.
        boots.append({"name": "nway-link", "nic": ["phy=none"],
                      "srom": ["isv", "--chip", "21143", "--block", "sia:0", "--block", "sia:4",
                               "--block", "sia:3", "--block", "sia:5"], "cases": [
            lc.Media("na", ["auto"], "10baseT+10baseT-FDX+100baseTX+100baseTX-FDX", ours),
            lc.Exchange("nx", 3, 20, 4, 20), lc.LinkToggle("lk", nheld=8)]})
    for b in boots:
        if "fault" in b:
            b.setdefault("nic", []).append(b.pop("fault"))
    return {"nic": nic, "emu": [], "boots": boots}


# ---- ep: the EtherLink III ISA Plug-and-Play cards, on interface ep0 -----

# name: (--nic, attach lines, media words with what the driver reports)
EP_ISAPNP_ROWS = {
    # The 3c509 class: native media from the configuration control
    # register, the EEPROM's default transceiver (10base2 here), no status.
    "ep_tcm5090": ("3c509,id=TCM5090,xcvr=3",
                   [r"ep0 at isapnp0 port 0x[0-9a-f]+/16 irq \d+",
                    r"ep0: 3Com EtherLink III \(TP\) Ethernet",
                    r"ep0: address 00:00:5e:00:53:01, 8KB byte-wide FIFO, 5:3 Rx:Tx split",
                    r"ep0: 10baseT, 10base2 \(default 10base2\)"], "native"),
    # The PnP part behind its PHY, on a level-triggered interrupt.
    "ep_tcm5051": ("3c509,id=TCM5051,phy=ukphy",
                   [r"ep0 at isapnp0 port 0x[0-9a-f]+/32 irq \d+",
                    r"ep0: 3Com Fast EtherLink ISA Ethernet",
                    r"ep0: address 00:00:5e:00:53:01, 16KB word-wide FIFO, 5:3 Rx:Tx split",
                    r"ukphy0 at ep0 phy 1: "], "mii"),
}
# The media words of the 3c509 class.
EP_10_T, EP_10_2 = 0x23, 0x24


def ep_isapnp_suite(name, lc):
    nic, attach, media = EP_ISAPNP_ROWS[name]
    if media == "native":
        # The 3c509 class reports no link: status none, frames each way.
        cases = [lc.MediaAs("a", [(w, w, 0) for w in (EP_10_2, EP_10_T)], settle=1)]
    else:
        # The PHY reports the cable pulled and put back.  The chip sends
        # whatever its FIFO gets, link or not, so no frames are held.
        cases = [lc.LinkUp("up"),
                 lc.Media("a", ["auto", "10baseT", "100baseTX-FDX"], MII_PARTNER, MII_MEDIA),
                 lc.LinkToggle("lk", nheld=0)]
    boots = [
        {"name": "frames", "cases": [
            lc.ConsoleLines("at", attach, exchange=False),
            lc.Exchange("x", 1, 64, 2, 64),
            lc.Multicast("m", "all", 3)]},
        {"name": "media", "cases": cases},
        {"name": "inet", "addr": "%s/24" % lc.InetEcho.LINUX, "cases": [lc.InetEcho("ip", seed=5090)]},
    ]
    # FIFO faults the model injects, printed under the debug flag and
    # recovered from; the PnP part's through its own register offsets.
    into = dict(into_fault=16, lost_ok=14)  # a reset drops what the FIFO holds
    if media == "native":
        faults = [("tx-underrun", "tx-underrun@4", [r"ep0: fifo underrun \(9000\) @20"], into),
                  ("rx-overrun", "rx-overrun@3", [r"ep0: RX overrun"], dict(flood=12))]
    else:
        faults = [("tx-jabber", "tx-jabber@4", [r"ep0: jabber \(a000\)"], into),
                  ("adapter-failure", "adapter-failure@4", [r"ep0: adapter failure \([0-9a-f]+\)"], into),
                  ("rx-underrun", "rx-underrun@3", [r"ep0: RX underrun"], dict(flood=12, flood_lost=False))]
    for boot, key, lines, kw in faults:
        pre = [lc.Debug()] + ([lc.LinkUp("up")] if media == "mii" else [])
        boots.append({"name": boot, "nic": [key], "cases": pre + [lc.ConsoleLines("f", lines, **kw)]})
    for b in boots:
        words = [w for c in b["cases"] for w in c.commands()]
        assert len(",".join(words)) < 255, (b["name"], len(",".join(words)))
    return {"nic": nic, "emu": [], "boot": ["lfif=ep0"], "boots": boots}



# ---- epic: the EPIC/100 rows, on interface epic0 --------------------------

# name: (--nic, what the board adds beside its PHY)
EPIC_ROWS = {
    "epic_83c170": ("epic,product=5", None),
    "epic_83c170_bnc": ("epic,product=5,subsys=0xa01510b8", "bnc"),
    # The fibre flag reaches a PHY driver that offers 100baseFX.
    "epic_83c170_fibre": ("epic,product=5,subsys=0xa01610b8,phy=lxt970", "fibre"),
    # The 83c175 on the second identifier with the coaxial port.
    "epic_83c175_bnc": ("epic,product=6,subsys=0xa02410b8", "bnc"),
}


def epic_suite(name, lc):
    nic, extra = EPIC_ROWS[name]
    ifm = lambda sub, opts=0, inst=0: inst << 28 | opts | lc.IFM_ETHER | sub  # noqa: E731
    up = lc.IFM_AVALID | lc.IFM_ACTIVE
    fdx100 = ifm(lc.IFM_100_TX, lc.IFM_FDX)
    media = []
    if extra == "bnc":
        # The coaxial port on the instance after the PHY's: the PHY stands
        # isolated, the driver reports no status of its own, and frames
        # pass only through the port.  Then the PHY's auto again.
        media.append(lc.MediaAs("b", [(ifm(lc.IFM_10_2, inst=1), None, 0), (ifm(lc.IFM_AUTO), fdx100, up)]))
    if extra == "fibre":
        # A fixed medium reads back as the word selected.
        fx = ifm(lc.IFM_100_FX, lc.IFM_FDX)
        media.append(lc.MediaAs("f", [(fx, fx, up)]))
    media.append(lc.Media("a", ["auto", "10baseT", "100baseTX-FDX"], MII_PARTNER, MII_MEDIA))
    t10 = ifm(lc.IFM_10_T)
    boots = [
        # The hash filters only at 100 Mb/s (auto against this partner);
        # it takes broadcast and the station's address aside.
        # At 10 Mb/s over twisted pair it opens to every group.
        {"name": "frames", "cases": [lc.LinkUp("up"), lc.Exchange("x", 1, 64, 2, 64),
                                     lc.Multicast("n", "epic", 3), lc.Multicast("m", "epic", 16),
                                     lc.MediaAs("t", [(t10, t10, up)]), lc.Multicast("t", "epic", 3, allmulti=True)]},
        {"name": "media", "cases": [lc.LinkUp("up")] + media},
        # Back-to-back frames outrun the 64 receive descriptors.  Then the
        # cable out and in: the PHY's link reaches the routing socket, and
        # the four frames written meanwhile meet no carrier, each counted.
        # The host times the outage, so one more frame of the board's may
        # fall into it, as the fifth line and the fifth error.
        {"name": "queue-empty", "nic": ["pace=off"], "cases": [
            lc.ConsoleLines("qe", [r"epic0: receiver queue empty"], flood=200), lc.LinkToggle("lk", nheld=4, lost=True),
            lc.ConsoleLines("lc", [r"epic0: lost carrier"] * 4
                            + [r"link_board: epic0 still up, \d+ in, \d+ out, 0 input errors, [45] output errors"],
                            exchange=False)]},
        # The 40th frame the chip moves aborts on the bus; the driver
        # reinitialises, losing what was still queued, and frames pass
        # again.
        {"name": "target-abort", "nic": ["target-abort@40"], "cases": [
            lc.ConsoleLines("ta", [r"epic0: PCI target abort error"], into_fault=40, lost_ok=16)]},
        {"name": "inet", "addr": "%s/24" % lc.InetEcho.LINUX, "cases": [lc.InetEcho("ip")]},
        # The fourth frame taken up underruns and goes out again after the
        # restart, so the peer sees every frame once, in order; the second
        # and the ninth meet collisions, which the interface counts.
        {"name": "underrun", "nic": ["tx-underrun@4", "collisions@2=3", "collisions@9=2"], "cases": [
            lc.ConsoleLines("ur", [r"epic0: transmit underrun",
                                   r"link_board: epic0 still up, \d+ in, \d+ out, 0 input errors, "
                                   r"0 output errors, 5 collisions"], into_fault=16, whole=True)]},
    ]
    if nic.startswith("epic,product=6"):
        boots[0]["cases"].insert(0, lc.ConsoleLines("id", [
            r"epic0 at pci0 dev \d+ function 0: SMC 83c175 Fast Ethernet",
            r"epic0: SMC EtherPwr, Ethernet address 00:00:5e:00:53:01", r"epic0: 10base2/BNC"], exchange=False))
    for b in boots:
        # The emulator takes a boot line of 255 characters, its console
        # word included.
        words = [w for c in b["cases"] for w in c.commands()]
        line = " ".join(["ktest=link_board.*", "link_board", "lfcmd=" + ",".join(words), "lfif=epic0"]
                        + [a for c in b["cases"] for a in c.boot_args()] + ["console=fcom"])
        assert len(line) <= 255, (name, b["name"], len(line))
    return {"nic": nic, "emu": [], "boot": ["lfif=epic0"], "boots": boots}


# ---- ne: the NE2000-compatible boards, on interface ne0 -------------------

# name: (--nic, attach lines, whether the Realtek media are offered)
NE_ROWS = {
    "ne_rtl8029": ("ne2000,product=0x8029",
                   [r"ne0 at pci0 dev \d+ function 0: Realtek 8029 Ethernet",
                    r"ne0: Ethernet address 00:00:5e:00:53:01",
                    r"ne0: 10base2, 10baseT, 10baseT-FDX, auto, default \[0x00 0x00\] auto",
                    r"ne0: interrupting at irq \d+"], True),
    "ne_rtl8019": ("ne2000,bus=isapnp,board=rtl8019",
                   [r"ne0 at isapnp0 port 0x[0-9a-f]+/32 irq \d+",
                    r"ne0: NE2000 \(RTL8019\) Ethernet",
                    r"ne0: Ethernet address 00:00:5e:00:53:01",
                    r"ne0: 10base2, 10baseT, 10baseT-FDX, auto, default \[0x00 0x00\] auto"], True),
    # The 8-bit board: 8 KB, one transmit buffer, bytes through the port.
    "ne_ne1000": ("ne2000,bus=isapnp,board=ne1000",
                  [r"ne0 at isapnp0 port 0x[0-9a-f]+/32 irq \d+",
                   r"ne0: NE1000 Ethernet",
                   r"ne0: Ethernet address 00:00:5e:00:53:01"], False),
    # A clone on PCI without the Realtek hooks: one manual medium, no
    # media line; frames only.
    "ne_winbond": ("ne2000,product=0x0940",
                   [r"ne0 at pci0 dev \d+ function 0: Winbond 89C940F Ethernet",
                    r"ne0: Ethernet address 00:00:5e:00:53:01",
                    r"ne0: interrupting at irq \d+"], False),
}
# Rows whose suite is the frames boot alone.
NE_FRAMES_ONLY = ("ne_winbond",)
# The Realtek media words: the chip reports the port in use, no link status.
NE_AUTO, NE_MANUAL, NE_10_T, NE_10_T_FDX, NE_10_2 = 0x20, 0x21, 0x23, 0x00100023, 0x24
NE_HDX = 0x00200000


def ne_suite(name, lc):
    """An NE2000-compatible row: the attach lines, frames both ways, the
    64-bit hash (the big-endian CRC's top six bits), the Realtek ports in
    the chip's configuration registers, IPv4 and TCP over it; then the
    chip's faults: the ring overwritten, a corrupt receive header, a remote
    DMA that never completes, collisions and an abort after sixteen."""
    nic, attach, realtek = NE_ROWS[name]
    cases = [lc.ConsoleLines("at", attach, exchange=False),
             lc.Exchange("x", 1, 64, 2, 64),
             lc.Multicast("n", "epic", 3),
             lc.Multicast("m", "epic", 16)]
    if name in NE_FRAMES_ONLY:
        cases.append(lc.MediaAs("r", [(NE_MANUAL, NE_MANUAL, 0)]))
        return {"nic": nic, "emu": [], "boot": ["lfif=ne0"], "boots": [{"name": "frames", "cases": cases}]}
    cases.append(lc.InetEcho("ip", seed=8390))
    boots = [{"name": "frames", "addr": "%s/24" % lc.InetEcho.LINUX, "cases": cases}]
    if realtek:
        # Twisted pair keeps automatic port selection, which finds the
        # cable; only full duplex and the coaxial port are forced.
        boots.append({"name": "media", "cases": [lc.MediaAs("r", [
            (NE_10_2, NE_10_2, 0), (NE_10_T_FDX, NE_10_T_FDX, 0), (NE_10_T, NE_10_T | NE_HDX, 0),
            (NE_AUTO, NE_10_T | NE_HDX, 0)])]})
    still = r"link_board: ne0 still up, \d+ in, \d+ out, "
    # Back-to-back frames fill the ring: the chip reports the overwrite,
    # the driver counts it and starts the ring afresh (what the ring held
    # of the burst is lost with it), and frames pass.
    boots.append({"name": "overwrite", "nic": ["pace=off"], "cases": [
        lc.ConsoleLines("ov", [], flood=120, flood_read=False),
        lc.ConsoleLines("ovc", [still + r"[1-9]\d* input errors"], exchange=False)]})
    # The third frame stored names a next page past the ring.
    boots.append({"name": "bad-header", "nic": ["bad-header@3"], "cases": [
        lc.ConsoleLines("bh", [r"ne0: NIC memory corrupt - invalid packet length \d+"], flood=12)]})
    # The remote write of the tenth frame loaded never completes: the
    # driver gives up on it, resets, and the buffers carry on.
    boots.append({"name": "rdma-timeout", "nic": ["rdma-stuck@10"], "cases": [
        lc.ConsoleLines("rd", [r"ne0: remote transmit DMA failed to complete"], into_fault=16, lost_ok=4),
        lc.ConsoleLines("rdc", [still + r"0 input errors, [1-9]\d* output errors"], exchange=False)]})
    if name == "ne_rtl8029":
        # Three collisions on the second frame sent, sixteen (an abort, the
        # frame lost) on the ninth.
        boots.append({"name": "collisions", "nic": ["collisions@2=3", "collisions@9=16"], "cases": [
            lc.ConsoleLines("co", [still + r"0 input errors, 1 output errors, 19 collisions"],
                            into_fault=16, lost_ok=1)]})
    for b in boots:
        words = [w for c in b["cases"] for w in c.commands()]
        line = " ".join(["ktest=link_board.*", "link_board", "lfcmd=" + ",".join(words), "lfif=ne0"]
                        + [a for c in b["cases"] for a in c.boot_args()] + ["console=fcom"])
        assert len(line) <= 255, (name, b["name"], len(line))
    return {"nic": nic, "emu": [], "boot": ["lfif=ne0"], "boots": boots}
# ---- rtk: the RTL8139 and the RTL8129 with an external PHY, on rtk0 ------

RTK_ROWS = {
    "rtk_8139": "rtl8139",
    "rtk_8129_icsphy": "rtl8129,phy=ics1890,eeprom=93c56",
}


def rtk_suite(name, lc):
    nic = RTK_ROWS[name]
    boots = [
        # The hash is the top 6 bits of the big-endian CRC, as the EPIC's.
        # IPv4 and TCP ride along: the ping and the mebibyte echo.
        {"name": "frames", "addr": "%s/24" % lc.InetEcho.LINUX, "cases": [
            lc.LinkUp("up"), lc.Exchange("x", 1, 64, 2, 64), lc.Multicast("m", "epic", 16),
            lc.LinkToggle("lk", nheld=4, lost=True), lc.InetEcho("ip")]},
        # The PHY's media (inside the RTL8139, on the pins of the RTL8129).
        {"name": "media", "cases": [
            lc.LinkUp("up"), lc.Media("a", ["auto", "10baseT", "100baseTX-FDX"], MII_PARTNER, MII_MEDIA)]},
        # The tenth frame of a flood comes with a header no frame has: the
        # driver counts it and starts the chip over, losing what the ring
        # still held, and frames pass again.
        {"name": "bad-header", "nic": ["bad-header@10"], "cases": [
            lc.LinkUp("up"),
            lc.ConsoleLines("bh", [r"link_board: rtk0 still up, \d+ in, \d+ out, 1 input errors"], flood=40)]},
        # Frames longer than the early threshold underrun while it is under
        # 20: each raises it by 2 from 8, so six are lost and no more.
        {"name": "underrun", "nic": ["underrun-below=20"], "cases": [
            lc.LinkUp("up"),
            lc.ConsoleLines("ur", [r"link_board: rtk0 still up, \d+ in, \d+ out, 0 input errors, 6 output errors"],
                            into_fault=40, lost_ok=6)]},
        # Back-to-back frames outrun the ring: the chip drops what does not
        # fit, the driver loses its place in nothing.
        {"name": "overrun", "nic": ["pace=off"], "cases": [
            lc.LinkUp("up"),
            lc.ConsoleLines("ov", [r"link_board: rtk0 still up, \d+ in, \d+ out, 0 input errors"], flood=200)]},
    ]
    for b in boots:
        words = [w for c in b["cases"] for w in c.commands()]
        line = " ".join(["ktest=link_board.*", "link_board", "lfcmd=" + ",".join(words), "lfif=rtk0"]
                        + [a for c in b["cases"] for a in c.boot_args()] + ["console=fcom"])
        assert len(line) <= 255, (name, b["name"], len(line))
    return {"nic": nic, "emu": [], "boot": ["lfif=rtk0"], "boots": boots}
# ---- vr: the VIA Rhine rows, on interface vr0 ------------------------------

# name: (--nic, what else the frames boot must show)
VR_ROWS = {
    # Found in D3: nothing passes unless the attach brings it to D0.
    "vr_vt6102": ("rhine,product=0x3065,power=d3", None),
    # Its reset never ends by itself and is forced, at attach and at every
    # initialisation.
    "vr_rev40": ("rhine,product=0x3053,rev=0x40,stuck-reset", r"vr0: using force reset command\."),
}


def vr_suite(name, lc):
    nic, line = VR_ROWS[name]
    frames = [lc.LinkUp("up"), lc.Exchange("x", 1, 64, 2, 64),
              # The hash: the top 6 bits of the big-endian CRC, as the EPIC's.
              lc.Multicast("m", "epic", 16),
              # Frames written without link wait in the queue and leave
              # once the PHY reports the link back.
              lc.LinkToggle("lk", nheld=4), lc.InetEcho("ip")]
    if line:
        frames.insert(0, lc.ConsoleLines("id", [line], exchange=False))
    # The receiver and transmitter refuse to stop when the cable goes: the
    # next tick initialises the chip again, and frames pass after the link.
    stop = {"name": "stop", "nic": ["stuck-stop"], "cases": [
        lc.LinkUp("up"), lc.LinkToggle("lk", nheld=0), lc.ConsoleLines("rs", [r"vr0: restarting"])]}
    media = {"name": "media", "cases": [
        lc.LinkUp("up"), lc.Media("a", ["auto", "10baseT", "100baseTX-FDX"], MII_PARTNER, MII_MEDIA)]}
    boots = [{"name": "frames", "addr": "%s/24" % lc.InetEcho.LINUX, "cases": frames}, media, stop]
    if name == "vr_vt6102":
        boots += [
            # A frame the chip loses in a short flood.  The fourth frame it
            # takes up aborts and the ninth underflows, each sent again from
            # its own descriptor: the peer sees every frame once, in order,
            # those of the exchanges and those sent after the faults.
            {"name": "faults", "nic": ["rx-lost@2", "tx-abort@4", "tx-underflow@9"], "cases": [
                lc.ConsoleLines("rl", [r"vr0: rx packet lost"], flood=8, flood_len=200, flood_lost=False),
                lc.ConsoleLines("ab", [r"vr0: transmit aborted", r"vr0: transmit underflow"], into_fault=16,
                                whole=True)]},
            # Back-to-back frames outrun the 64 receive descriptors: the
            # receiver restarts on the descriptor after the last one read.
            {"name": "overrun", "nic": ["pace=off"], "cases": [lc.ConsoleLines("ov", [], flood=200)]},
        ]
    for b in boots:
        words = [w for c in b["cases"] for w in c.commands()]
        line_ = " ".join(["ktest=link_board.*", "link_board", "lfcmd=" + ",".join(words), "lfif=vr0"]
                         + [a for c in b["cases"] for a in c.boot_args()] + ["console=fcom"])
        assert len(line_) <= 255, (name, b["name"], len(line_))
    return {"nic": nic, "emu": [], "boot": ["lfif=vr0"], "boots": boots}
# ---- fmv: the FMV-18x ISA Plug-and-Play boards, on interface fmv0 --------

# name: (--nic, the model's name on the attach line)
FMV_ROWS = {"fmv_181": ("fmv,model=181", "FMV-181")}
# The one medium the board layer offers: Ethernet manual.
FMV_MANUAL = 0x21


def fmv_suite(name, lc):
    """An FMV-18x: the attach lines, frames both ways through the two
    transmit banks, the 64-bit hash (predicted with zlib), its one medium,
    IPv4 and TCP; then the frame that meets sixteen collisions, skipped and
    counted while the rest of its batch goes, and back-to-back frames that
    overflow the receive buffer."""
    nic, model = FMV_ROWS[name]
    counters = r"link_board: fmv0 still up, \d+ in, \d+ out, "
    boots = [
        {"name": "frames", "cases": [
            lc.ConsoleLines("at", [r"fmv0 at isapnp0 port 0x[0-9a-f]+/32 irq \d+: %s Ethernet" % model,
                                   r"fmv0: Ethernet address 00:00:5e:00:53:01"], exchange=False),
            lc.Exchange("x", 1, 64, 2, 64),
            lc.Multicast("n", "mb86960", 3),
            lc.Multicast("m", "mb86960", 16),
            lc.MediaAs("a", [(FMV_MANUAL, FMV_MANUAL, 0)], settle=1)]},
        {"name": "inet", "addr": "%s/24" % lc.InetEcho.LINUX, "cases": [lc.InetEcho("ip", seed=181)]},
        # The fourth frame sent meets sixteen collisions: only it is lost.
        {"name": "sixteen-collisions", "nic": ["sixteen-collisions@4"], "cases": [
            lc.ConsoleLines("sc", [counters + r"0 input errors, 1 output errors, 16 collisions"],
                            into_fault=16, lost_ok=1)]},
        # Frames back to back fill the receive buffer: those that find no
        # room are lost and counted; those read are whole and in order.
        {"name": "overrun", "nic": ["pace=off"], "cases": [
            lc.ConsoleLines("ov", [counters + r"[1-9]\d* input errors, 0 output errors"], flood=200)]},
    ]
    for b in boots:
        words = [w for c in b["cases"] for w in c.commands()]
        assert len(",".join(words)) < 255, (b["name"], len(",".join(words)))
    return {"nic": nic, "emu": [], "boot": ["lfif=fmv0"], "boots": boots}
# ---- sip: the SiS 900/7016 and DP83815/DP83820 rows, on interface sip0 -----

# name: (--nic, filter hash, kind): "sis" a SiS chip with pause frames,
# "ns" the DP83815 and its internal PHY, "gig" a DP83820 with a copper PHY,
# "tbi" one on the ten-bit interface.  The DP83820 attaches only in the
# test image (gsip).
SIP_ROWS = {
    "sip_sis900_r91": ("sis900,rev=0x91", "sis256", "sis"),
    "sip_sis7016": ("sis7016", "sis128", "sis"),
    "sip_dp83815": ("dp83815", "ns512", "ns"),
    "sip_dp83820_tbi": ("dp83820,tbi", "ns2048", "tbi"),
    "sip_dp83820_copper": ("dp83820,phy=dp83861", "ns2048", "gig"),
}

SIP_ATTACH = {
    "sip_sis900_r91": [r"sip0 at pci0 dev \d+ function 0: SiS 900 10/100 Ethernet, rev 0x91",
                       r"sip0: Ethernet address 00:00:5e:00:53:01", r"ukphy0 at sip0 phy 1"],
    "sip_sis7016": [r"sip0 at pci0 dev \d+ function 0: SiS 7016 10/100 Ethernet, rev",
                    r"sip0: Ethernet address 00:00:5e:00:53:01", r"ukphy0 at sip0 phy 1"],
    "sip_dp83815": [r"sip0 at pci0 dev \d+ function 0: NatSemi DP83815 10/100 Ethernet, rev",
                    r"sip0: Ethernet address 00:00:5e:00:53:01", r"nsphyter0 at sip0 phy 0"],
    "sip_dp83820_tbi": [r"sip0 at pci0 dev \d+ function 0: NatSemi DP83820 Gigabit Ethernet, rev",
                        r"sip0: Ethernet address 00:00:5e:00:53:01", r"sip0: using ten-bit interface"],
    "sip_dp83820_copper": [r"sip0 at pci0 dev \d+ function 0: NatSemi DP83820 Gigabit Ethernet, rev",
                           r"sip0: Ethernet address 00:00:5e:00:53:01", r"gphyter0 at sip0 phy 1"],
}


def sip_suite(name, lc):
    nic, filt, kind = SIP_ROWS[name]
    cases = [lc.ConsoleLines("id", SIP_ATTACH[name], exchange=False), lc.LinkUp("up"),
             lc.Exchange("x", 1, 64, 2, 64), lc.Multicast("n", filt, 3), lc.Multicast("m", filt, 16)]
    cases.append(lc.InetEcho("ip"))
    boots = [{"name": "frames", "addr": "%s/24" % lc.InetEcho.LINUX, "cases": cases}]
    if kind in ("sis", "ns"):
        boots.append({"name": "media", "cases": [
            lc.LinkUp("up"), lc.Media("a", ["auto", "10baseT", "100baseTX-FDX"], MII_PARTNER, MII_MEDIA)]})
    if kind == "sis":
        # With pause negotiated (the partner offers it), a pause frame from
        # the peer holds the SiS transmitter; the held frames and those
        # after them all reach the peer.
        boots.append({"name": "pause", "nic": ["partner=%s+pause" % MII_PARTNER], "cases": [
            lc.LinkUp("up"), lc.PauseHold("p", nic.split(",")[0]), lc.Exchange("x", 1, 8, 2, 8)]})
    if kind in ("sis", "ns"):
        # Frames longer than the drain threshold underrun while it is below
        # 1600 bytes: the driver raises it by 32 bytes and reinitialises,
        # losing what the ring held.  (The DP83820 starts at 6400 bytes,
        # past every frame of the exchange; its rule is the host tests'.)
        boots.append({"name": "underrun", "nic": ["underrun=1600"], "cases": [
            lc.ConsoleLines("ur", [r"sip0: transmit FIFO underrun; increasing Tx drain threshold to 1536 bytes"],
                            into_fault=16, lost_ok=16)]})
    if kind in ("tbi", "gig"):
        # Jumbo frames from the peer, over up to five 2040-byte buffers
        # each (and 2042 and 2044 bytes: the CRC split across two), read
        # whole through the chained receive.
        boots.append({"name": "jumbo", "mtu": 9000, "cases": [
            lc.LinkUp("up"), lc.LongFrames("j", [9000, 9014, 4000, 2038, 2040, 2042, 1514, 60])]})
        # And from the board: at MTU 9000 its UDP echo sends 9000-byte IP
        # packets back, each one frame on the tap.
        boots.append({"name": "jumbo-out", "mtu": 9000, "addr": "%s/24" % lc.InetEcho.LINUX, "cases": [
            lc.LinkUp("up"), lc.JumboEcho("ju")]})
    boots += [
        # Back-to-back frames overrun the receive FIFO; those read are whole.
        {"name": "overrun", "nic": ["pace=off"], "cases": [
            lc.ConsoleLines("ov", [r"sip0: receive FIFO overrun"], flood=200)]},
        # The 40th frame moved meets a target abort: printed under the
        # debug flag, the chip reinitialised, frames pass again.
        {"name": "target-abort", "nic": ["target-abort@40"], "cases": [
            lc.Debug(), lc.ConsoleLines("ta", [r"sip0: target abort"], into_fault=40, lost_ok=40)]},
    ]
    for b in boots:
        words = [w for c in b["cases"] for w in c.commands()]
        line = " ".join(["ktest=link_board.*", "link_board", "lfcmd=" + ",".join(words), "lfif=sip0"]
                        + [a for c in b["cases"] for a in c.boot_args()] + ["console=fcom"])
        assert len(line) <= 255, (name, b["name"], len(line))
    return {"nic": nic, "emu": [], "boot": ["lfif=sip0"], "boots": boots}


# ---- axe: the ASIX USB adapters on root port 1 of the OHCI controller, axe0

AXE_ROWS = {
    "axe_172": ("usb:axe,chip=172", "AX88172", 1),
    "axe_178": ("usb:axe,chip=178", "AX88178", 1),
    "axe_772": ("usb:axe,chip=772", "AX88772", 16),
}


def axe_suite(name, lc):
    """An ASIX row: the attach lines, frames both ways, the 64-bit hash (the
    big-endian CRC's top six bits), a ping and a mebibyte of TCP; the cable
    out and back (the driver does not wait for the link: frames written
    meanwhile are lost); on the framed chips (178, 772) small frames
    packed several to a transfer; on the AX88772 also a stalled bulk-in endpoint (one
    message, traffic goes on) and a transmit that hangs (an output error
    after the watchdog's 5 s, traffic goes on)."""
    nic, product, phy = AXE_ROWS[name]
    still = r"link_board: axe0 still up, \d+ in, \d+ out, "
    boots = [
        {"name": "frames", "addr": "%s/24" % lc.InetEcho.LINUX, "cases": [
            lc.ConsoleLines("at", [r"axe0 at uhub0 port 1",
                                   r"axe0: ASIX Elec\. Corp\. %s, rev [0-9.]+/[0-9.]+, addr 2" % product,
                                   r"axe0: Ethernet address 00:00:5e:00:53:01",
                                   r"ukphy0 at axe0 phy %d" % phy], exchange=False),
            lc.LinkUp("up"),
            lc.Exchange("x", 1, 64, 2, 64),
            lc.Multicast("m", "asix", 16),
            lc.InetEcho("ip", seed=7720)]
            + ([lc.Packed("pk")] if name != "axe_172" else [])},
        {"name": "link-toggle", "cases": [lc.LinkUp("lu"), lc.LinkToggle("lk", nheld=4, lost=True)]},
    ]
    if name == "axe_772":
        boots += [
            {"name": "rx-stall", "nic": ["rx-stall@8"], "cases": [
                lc.LinkUp("up"),
                lc.ConsoleLines("rs", [r"axe0: usb errors on rx: STALLED"], flood=12, flood_lost=False)]},
            {"name": "tx-hang", "nic": ["tx-hang@6,tx-hang-ms=8000"], "cases": [
                lc.LinkUp("up"),
                lc.ConsoleLines("th", [r"axe0: watchdog timeout"], into_fault=16, lost_ok=16, settle=6000),
                lc.ConsoleLines("thc", [still + r"\d+ input errors, [1-9]\d* output errors"], exchange=False)]},
        ]
    return {"nic": nic, "emu": [], "boot": ["lfif=axe0"], "boots": boots}


# The USB adapters on an OHCI root port: name: (--nic, interface, filter hash).
USB_ROWS = {"usb_udav": ("usb:udav", "udav0", "admtek"), "usb_url": ("usb:url", "url0", "asix")}


def usb_suite(name, lc):
    """A USB adapter: the attach lines, frames both ways, groups against
    the hash, then a stalled receive endpoint (one message, traffic goes
    on) and a transmit that hangs (an output error, traffic goes on)."""
    nic, ifname, filt = USB_ROWS[name]
    attach = [r"%s at uhub0 port 1" % ifname, r"%s: Ethernet address 00:00:5e:00:53:01" % ifname]
    still = r"link_board: %s still up, \d+ in, \d+ out, " % ifname
    boots = [
        {"name": "frames", "cases": [
            lc.ConsoleLines("at", attach, exchange=False),
            lc.LinkUp("up"),
            lc.Exchange("x", 1, 64, 2, 64),
            lc.Multicast("n", filt, 3),
            lc.Multicast("m", filt, 16)]},
        # The cable pulled and put back: the routing messages follow the
        # PHY; the driver's link flag, once set, stays, so what is sent
        # meanwhile goes into no carrier.
        {"name": "link-toggle", "cases": [lc.LinkUp("lu"), lc.LinkToggle("lk", nheld=4, lost=True)]},
        # Before the first link the start routine holds what is written.
        {"name": "link-held", "nic": ["link=down,link-toggle=25000"], "cases": [lc.HeldUntilLink("lh")]},
        {"name": "rx-stall", "nic": ["rx-stall@8"], "cases": [
            lc.LinkUp("up"),
            lc.ConsoleLines("rs", [r"%s: 1 usb errors on rx: STALLED" % ifname], flood=12, flood_lost=False)]},
        {"name": "rx-error", "nic": ["rx-error@8"], "cases": [
            lc.LinkUp("up"),
            lc.ConsoleLines("re", [r"%s: 1 usb errors on rx: " % ifname], flood=12, flood_lost=False)]},
        {"name": "tx-hang", "nic": ["tx-hang@6,tx-hang-ms=3000"], "cases": [
            lc.LinkUp("up"),
            lc.ConsoleLines("th", [r"%s: usb error on tx: TIMEOUT" % ifname], into_fault=16, lost_ok=16),
            lc.ConsoleLines("thc", [still + r"\d+ input errors, [1-9]\d* output errors"], exchange=False)]},
    ]
    if ifname.startswith("udav"):
        # A length field past the data received: an input error, and the
        # frames around it pass.
        boots.append({"name": "rx-overlong", "nic": ["rx-overlong@3"], "cases": [
            lc.LinkUp("up"),
            lc.ConsoleLines("ro", [], flood=12, flood_lost=False),
            lc.ConsoleLines("roc", [still + r"[1-9]\d* input errors"], exchange=False)]})
    return {"nic": nic, "emu": [], "boot": ["lfif=" + ifname], "boots": boots}


# The Kawasaki LSI adapter (kue0): no PHY and no media, a perfect filter
# of 128 groups.
KUE_ROWS = {"usb_kue": "usb:kue"}


def kue_suite(name, lc):
    """The Kawasaki LSI adapter, cold (the firmware goes first): the attach
    lines, seeded frames both ways, three and sixteen groups in its perfect
    filter; a stalled and a silent receive endpoint (one message each,
    traffic goes on)."""
    attach = [r"kue0: cold boot, downloading firmware", r"kue0: Ethernet address 00:00:5e:00:53:01"]
    boots = [
        {"name": "frames", "cases": [
            lc.ConsoleLines("at", attach, exchange=False),
            lc.Exchange("x", 1, 64, 2, 64),
            lc.Multicast("n", "dec512", 3, perfect_upto=128),
            lc.Multicast("m", "dec512", 16, perfect_upto=128)]},
        # A stalled or silent receive endpoint: one message, traffic goes on.
        {"name": "rx-stall", "nic": ["rx-stall@8"], "cases": [
            lc.ConsoleLines("rs", [r"kue0: 1 usb errors on rx: STALLED"], flood=12, flood_lost=False)]},
        {"name": "rx-error", "nic": ["rx-error@8"], "cases": [
            lc.ConsoleLines("re", [r"kue0: 1 usb errors on rx: "], flood=12, flood_lost=False)]},
    ]
    return {"nic": KUE_ROWS[name], "emu": [], "boot": ["lfif=kue0"], "boots": boots}


# The other cards' rows, each with its suite.
CARD_SUITES = ((USB_ROWS, usb_suite), (AXE_ROWS, axe_suite), (KUE_ROWS, kue_suite), (EX_ROWS, ex_suite), (EP_ROWS, ep_suite), (FXP_ROWS, fxp_suite),
               (EP_ISAPNP_ROWS, ep_isapnp_suite), (EPIC_ROWS, epic_suite), (NE_ROWS, ne_suite),
               (RTK_ROWS, rtk_suite), (VR_ROWS, vr_suite), (FMV_ROWS, fmv_suite), (SIP_ROWS, sip_suite))


# Every card's suite also takes giants and runts among good frames, and
# has every mbuf cluster taken away while frames arrive (in its first boot
# with room on the command line).  Giants of 2100 bytes only where a frame
# longer than a buffer costs no reset.
MISFIT_GIANTS = {"tlp": (1600,), "ne": (1600,), "rtk": (1600,), "vr": (1600,), "fmv": (1600,)}


def _boot_line(s, cases):
    """The kernel's command line of a boot with these cases (the emulator
    takes 255 characters)."""
    words = [w for c in cases for w in c.commands()]
    return " ".join(["ktest=link_board.*", "link_board", "lfcmd=" + ",".join(words)] + s.get("boot", []) * 2
                    + [a for c in cases for a in c.boot_args()] + ["console=fcom"])


def _with_misfits(name, s, lc):
    """The misfit and starvation cases in the first boot with room on its
    command line and no pacing off, else in a boot of their own."""
    card = name.split("_")[0]
    if name == "tlp_two_port":  # its second function has no wire
        return s
    extra = [lc.Misfits("mf", giants=MISFIT_GIANTS.get(card, (1600, 2100))), lc.Starve("st")]
    for b in s["boots"]:
        if "pace=off" not in b.get("nic", []) and len(_boot_line(s, b["cases"] + extra)) <= 255:
            b["cases"] += extra
            return s
    s["boots"].append({"name": "misfits", "cases": [lc.LinkUp("up")] + extra})
    return s


def suite(name, lc):
    """The suite `name` built with link_check's case classes (`lc`)."""
    for rows, make in CARD_SUITES:
        if name in rows:
            return _with_misfits(name, make(name, lc), lc)
    return _with_misfits(name, tlp_suite(name, lc), lc)
