#!/usr/bin/env python3
"""pe_version.py FILE: prints a Windows module's version resource as
"FILEVERSION PRODUCTVERSION FileVersion-text ProductVersion-text", or fails."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("no version resource in " + sys.argv[1])
_, _, file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<6I", data, at)


def four(ms, ls):
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def text(key):
    # A String entry: its UTF-16 key, NUL, padding to 4 bytes, then the value.
    k = (key + "\0").encode("utf-16-le")
    i = data.find(k, at)
    if i < 0:
        return "-"
    j = i + len(k)
    j += (-j) % 4
    end = data.find(b"\0\0", j)
    while (end - j) % 2:
        end = data.find(b"\0\0", end + 1)
    return data[j:end].decode("utf-16-le")


print(four(file_ms, file_ls), four(prod_ms, prod_ls), text("FileVersion"), text("ProductVersion"))
