#!/usr/bin/env python3
"""Makes a Joliet level 1 image ("%/@") of a host tree with pycdlib, the
level the other image makers do not write.

  mkjoliet1.py -o IMG SRC

Every file and directory keeps its name in the Joliet tree; the ISO 9660
tree beside it gets made-up 8.3 names.  Run by any python3: without
pycdlib it runs itself again with the system's.
"""

import os
import sys

try:
    import pycdlib
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise SystemExit("mkjoliet1: pycdlib is missing (tools/setup.sh)")


def main(argv):
    if len(argv) != 3 or argv[0] != "-o":
        raise SystemExit(__doc__)
    out, src = argv[1], argv[2]
    iso = pycdlib.PyCdlib()
    iso.new(interchange_level=1, joliet=1)
    count = 0
    paths = {src: ("/", "/")}
    for top, dirs, files in os.walk(src):
        iso_dir, joliet_dir = paths[top]
        for name in sorted(dirs):
            count += 1
            iso_path = iso_dir.rstrip("/") + "/D%04d" % count
            joliet_path = joliet_dir.rstrip("/") + "/" + name
            iso.add_directory(iso_path, joliet_path=joliet_path)
            paths[os.path.join(top, name)] = (iso_path, joliet_path)
        for name in sorted(files):
            count += 1
            path = os.path.join(top, name)
            iso.add_file(path, iso_dir.rstrip("/") + "/F%04d.;1" % count,
                         joliet_path=joliet_dir.rstrip("/") + "/" + name)
    iso.write(out)
    iso.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
