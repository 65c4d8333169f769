#!/usr/bin/env python3
"""Reads what an X11 window shows and says how much is drawn there: the number of distinct
colours (a blank window, white or the background alone, has one or two; a page with text has
hundreds). With OUT, also writes the picture as a PNG file. Usage: x11_grab.py WINDOW_ID [OUT.png]  (uses $DISPLAY)"""
import ctypes
import struct
import sys
import zlib


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("rest", ctypes.c_byte * 256)]


x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
window = int(sys.argv[1], 0)
attributes = XWindowAttributes()
x11.XGetWindowAttributes(display, window, ctypes.byref(attributes))
all_planes, z_pixmap = 0xFFFFFFFF, 2
image = x11.XGetImage(display, window, 0, 0, attributes.width, attributes.height, all_planes, z_pixmap)
if not image or image.contents.bits_per_pixel != 32:
    sys.exit("cannot read the window")
img = image.contents
colours = set()
rows = []
for y in range(img.height):
    line = ctypes.string_at(ctypes.addressof(img.data.contents) + y * img.bytes_per_line, img.width * 4)
    row = bytearray()
    for x in range(img.width):
        b, g, r = line[4 * x], line[4 * x + 1], line[4 * x + 2]
        row += bytes((r, g, b))
        colours.add((r, g, b))
    rows.append(bytes(row))
if len(sys.argv) > 2:
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    pixels = zlib.compress(b"".join(b"\0" + row for row in rows))
    with open(sys.argv[2], "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", img.width, img.height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", pixels) + chunk(b"IEND", b""))
print(len(colours))
x11.XCloseDisplay(display)
