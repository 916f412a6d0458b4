#!/usr/bin/env python3
"""Prints a trace file (or with --acct an accounting file) one line per
record; --console LOG --tag TAG --name NAME takes the bytes a board test
printed as hex off its console.  The decoding lives in ktrace_decode.py
beside this file."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ktrace_decode import *  # noqa: E402,F401,F403  (importable by path too)
from ktrace_decode import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
