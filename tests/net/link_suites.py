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

# The media words a card's rows set, and what it offers for auto.
MII_MEDIA = ("10baseT", "10baseT-FDX", "100baseTX", "100baseTX-FDX")
SIA_MEDIA = ("10baseT",)


def _common(lc, row):
    nic, filt, media, hash_only = ROWS[row]
    ours = SIA_MEDIA if media == "sia" else MII_MEDIA
    words = ["10baseT"] if media == "sia" else ["auto", "10baseT", "100baseTX-FDX"]
    return nic, filt, media, hash_only, ours, words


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
        ]
    return {"nic": nic, "emu": [], "boot": ["lfif=fxp0"], "boots": boots}


def suite(name, lc):
    """The suite `name` built with link_check's case classes (`lc`)."""
    if name in FXP_ROWS:
        return fxp_suite(name, lc)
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
        raise SystemExit("no suite %s (rows: %s, tlp_two_port)" % (name, " ".join(sorted(ROWS))))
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
