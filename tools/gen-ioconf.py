#!/usr/bin/env python3
"""Generates the compiled device configuration from its description.

Input: a configuration description (arch/cats/conf/CATS; its header
gives the syntax).  Output: one C++ source with the driver records, the
interface attributes, the attachment lists, the configuration rows with
their locator vectors and parent descriptions, the root list, the
pseudo-device table and the configuration's name.

Attachments and pseudo-device functions are referenced weakly: a row whose
driver code is not in the image has no attachment and never matches, and
a missing pseudo-device function is skipped.  Driver records are data and
always present.
"""

import argparse
import re
import sys

CLASSES = {
    "other": "DEVCLASS_OTHER", "cpu": "DEVCLASS_CPU", "disk": "DEVCLASS_DISK",
    "ifnet": "DEVCLASS_IFNET", "tape": "DEVCLASS_TAPE", "tty": "DEVCLASS_TTY",
    "audio": "DEVCLASS_AUDIO", "display": "DEVCLASS_DISPLAY",
}

MAXLOCS = 8  # CFIATTR_MAXLOCS of sys/device.h

NAME = re.compile(r"^[a-z_][a-z0-9_]*$")
DEVUNIT = re.compile(r"^([a-z_][a-z0-9_]*?)(\d+)?(\*)?$")
PARENT = re.compile(r"^([a-z_][a-z0-9_]*?)(\d+|\?)$")


class ConfError(Exception):
    pass


def parse_int(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise ConfError(f"{where}: not a number: {text}")


def parse(lines):
    conf = {"name": None, "attrs": {}, "attr_order": [], "drivers": {}, "driver_order": [],
            "rows": [], "roots": [], "pseudo": []}
    for n, raw in enumerate(lines, 1):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        where = f"line {n}"
        kw, args = line[0], line[1:]
        if kw == "config":
            if len(args) != 1:
                raise ConfError(f"{where}: config NAME")
            conf["name"] = args[0]
        elif kw == "attribute":
            name = args[0]
            if name in conf["attrs"]:
                raise ConfError(f"{where}: attribute {name} twice")
            locs = []
            for a in args[1:]:
                if "=" in a:
                    lname, dflt = a.split("=", 1)
                    locs.append((lname, dflt, parse_int(dflt, where)))
                else:
                    locs.append((a, None, 0))
            if len(locs) > MAXLOCS:
                raise ConfError(f"{where}: more than {MAXLOCS} locators")
            conf["attrs"][name] = locs
            conf["attr_order"].append(name)
        elif kw == "driver":
            name = args[0]
            if not NAME.match(name) or name in conf["drivers"]:
                raise ConfError(f"{where}: bad or repeated driver {name}")
            d = {"class": "other", "attrs": [], "attach": []}
            for a in args[1:]:
                key, _, val = a.partition("=")
                if key == "class":
                    if val not in CLASSES:
                        raise ConfError(f"{where}: unknown class {val}")
                    d["class"] = val
                elif key == "attrs":
                    d["attrs"] = val.split(",")
                elif key == "attach":
                    d["attach"] = val.split(",")
                else:
                    raise ConfError(f"{where}: unknown driver option {a}")
            for a in d["attrs"]:
                if a not in conf["attrs"]:
                    raise ConfError(f"{where}: driver {name} offers unknown attribute {a}")
            conf["drivers"][name] = d
            conf["driver_order"].append(name)
        elif kw == "row":
            if any(r["test"] for r in conf["rows"]):
                raise ConfError(f"{where}: a row after a testrow would move the test rows' numbers")
            conf["rows"].append(parse_row(args, where, conf))
        elif kw == "testrow":
            row = parse_row(args, where, conf)
            row["test"] = True
            conf["rows"].append(row)
        elif kw == "root":
            conf["roots"].append((args[0], where))
        elif kw == "pseudo":
            conf["pseudo"].append((args[0], parse_int(args[1], where)))
        else:
            raise ConfError(f"{where}: unknown keyword {kw}")
    if conf["name"] is None:
        raise ConfError("no config line")
    return conf


def parse_row(args, where, conf):
    m = DEVUNIT.match(args[0])
    if not m or (m.group(2) is None and m.group(3) is None):
        raise ConfError(f"{where}: bad device {args[0]}")
    name, unit, star = m.group(1), m.group(2), m.group(3)
    if name not in conf["drivers"]:
        raise ConfError(f"{where}: unknown driver {name}")
    row = {"name": name, "unit": int(unit) if unit else 0, "star": star is not None, "test": False,
           "atname": name, "iattr": None, "parent": None, "punit": -1, "locs": {}, "where": where,
           "text": args[0]}
    rest = args[1:]
    if rest[:1] == ["root"]:
        rest = rest[1:]
    elif rest[:1] == ["at"] and len(rest) >= 2:
        spec = rest[1]
        rest = rest[2:]
        iattr, _, parent = spec.partition("/")
        if iattr not in conf["attrs"]:
            raise ConfError(f"{where}: unknown attribute {iattr}")
        row["iattr"] = iattr
        if parent:
            pm = PARENT.match(parent)
            if not pm or pm.group(1) not in conf["drivers"]:
                raise ConfError(f"{where}: bad parent {parent}")
            row["parent"] = pm.group(1)
            row["punit"] = -1 if pm.group(2) == "?" else int(pm.group(2))
            if iattr not in conf["drivers"][row["parent"]]["attrs"]:
                raise ConfError(f"{where}: {row['parent']} does not offer {iattr}")
        elif not any(iattr in d["attrs"] for d in conf["drivers"].values()):
            raise ConfError(f"{where}: no driver offers {iattr}")
    else:
        raise ConfError(f"{where}: expected 'at' or 'root'")
    if rest[:1] == ["attach"]:
        row["atname"] = rest[1]
        rest = rest[2:]
    for a in rest:
        lname, _, val = a.partition("=")
        names = [l[0] for l in conf["attrs"].get(row["iattr"], [])]
        if lname not in names:
            raise ConfError(f"{where}: {row['iattr']} has no locator {lname}")
        row["locs"][lname] = parse_int(val, where)
    if row["iattr"] is not None:
        for lname, dflt, _ in conf["attrs"][row["iattr"]]:
            if dflt is None and lname not in row["locs"]:
                raise ConfError(f"{where}: locator {lname} must be given")
    return row


def cstr(s):
    return "nullptr" if s is None else '"' + s + '"'


def generate(conf, source):
    out = []
    w = out.append
    w(f"// Generated by tools/gen-ioconf.py from {source}; do not edit.")
    w('#include "sys/device.h"')
    w("")
    w(f'extern "C" const char kernel_config[] = "{conf["name"]}";')
    w("")
    for a in conf["attr_order"]:
        locs = conf["attrs"][a]
        body = ", ".join("{%s, %s, %d}" % (cstr(l), cstr(d), v) for l, d, v in locs)
        w(f"static const struct cfiattrdata {a}_iattrdata = {{\"{a}\", {len(locs)}, {{{body}}}}};")
    w("")
    for d in conf["driver_order"]:
        drv = conf["drivers"][d]
        attrs = "nullptr"
        if drv["attrs"]:
            w(f"static const struct cfiattrdata* const {d}_attrs[] = {{"
              + "".join(f"&{a}_iattrdata, " for a in drv["attrs"]) + "nullptr};")
            attrs = f"{d}_attrs"
        w(f'struct cfdriver {d}_cd = {{{{}}, {{}}, nullptr, "{d}", {CLASSES[drv["class"]]}, 0, {attrs}}};')
    w("")
    w("struct cfdriver* const cfdriver_list_initial[] = {")
    for d in conf["driver_order"]:
        w(f"    &{d}_cd,")
    w("    nullptr,")
    w("};")
    w("")
    # Attachments, in row order, then those of the pseudo-device drivers.
    atts = []
    for r in conf["rows"]:
        if (r["name"], r["atname"]) not in atts:
            atts.append((r["name"], r["atname"]))
    for d in conf["driver_order"]:
        for at in conf["drivers"][d]["attach"]:
            if (d, at) not in atts:
                atts.append((d, at))
    for _, at in atts:
        w(f"extern struct cfattach {at}_ca __attribute__((weak));")
    # One list per attachment: a missing (weak) attachment then leaves an
    # empty list instead of ending its driver's list early.
    for i, (_, at) in enumerate(atts):
        w(f"static struct cfattach* const cfai_{i}[] = {{&{at}_ca, nullptr}};")
    w("const struct cfattachinit cfattachinit[] = {")
    for i, (d, _) in enumerate(atts):
        w(f'    {{"{d}", cfai_{i}}},')
    w("    {nullptr, nullptr},")
    w("};")
    w("")
    pspecs = {}
    for r in conf["rows"]:
        if r["iattr"] is None:
            continue
        key = (r["iattr"], r["parent"], r["punit"])
        if key not in pspecs:
            pspecs[key] = f"pspec{len(pspecs)}"
            w(f"static const struct cfparent {pspecs[key]} = {{\"{r['iattr']}\", {cstr(r['parent'])}, {r['punit']}}};")
    w("")
    for i, r in enumerate(conf["rows"]):
        if r["iattr"] is None or not conf["attrs"][r["iattr"]]:
            continue
        vals = [str(r["locs"].get(l, v)) for l, _, v in conf["attrs"][r["iattr"]]]
        w(f"static int loc{i}[] = {{{', '.join(vals)}}};")
    w("")
    w("struct cfdata cfdata[] = {")
    for i, r in enumerate(conf["rows"]):
        loc = f"loc{i}" if r["iattr"] is not None and conf["attrs"][r["iattr"]] else "nullptr"
        ps = "nullptr" if r["iattr"] is None else "&" + pspecs[(r["iattr"], r["parent"], r["punit"])]
        state = "CFSTATE_STAR" if r["star"] else "CFSTATE_NOTFOUND"
        w(f'    {{"{r["name"]}", "{r["atname"]}", {r["unit"]}, {state}, {loc}, 0, {ps}}},  // {i}')
    w("    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},")
    w("};")
    w("")
    roots = []
    for text, where in conf["roots"]:
        idx = [i for i, r in enumerate(conf["rows"]) if r["text"] == text and r["iattr"] is None]
        if not idx:
            raise ConfError(f"{where}: no root row {text}")
        roots.append(str(idx[0]))
    w(f"const short cfroots[] = {{{', '.join(roots + ['-1'])}}};")
    w("")
    for fn, _ in conf["pseudo"]:
        w(f"extern \"C\" void {fn}(int) __attribute__((weak));")
    w("const struct pdevinit pdevinit[] = {")
    for fn, count in conf["pseudo"]:
        w(f"    {{{fn}, {count}}},")
    w("    {nullptr, 0},")
    w("};")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("description")
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--test", action="store_true", help="the test image's configuration: with the testrows")
    args = ap.parse_args()
    with open(args.description) as f:
        lines = f.readlines()
    try:
        conf = parse(lines)
        if not args.test:
            conf["rows"] = [r for r in conf["rows"] if not r["test"]]
        text = generate(conf, "conf/" + args.description.rsplit("/", 1)[-1])
    except ConfError as e:
        print(f"{args.description}: {e}", file=sys.stderr)
        return 1
    with open(args.output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
