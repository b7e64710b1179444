#!/usr/bin/env python3
"""Writes Vestrel's icon: one 32 x 32 image in 16 colours (4 bits per pixel).

The picture is the text below, one character per pixel; '.' is transparent.
The output is a plain .ico file (icon directory, one entry, a device-
independent bitmap with its palette, the colour bits and the transparency
mask) that the resource compiler takes as icon group 100.

    python3 tools/make_icon.py res/vestrel.ico
"""
import struct
import sys

PICTURE = """
................................
................................
................................
............kkkkkkkk............
..........kkrrrrrrrrkk..........
.........krrrrrrrrrrrrk.........
........krHHHrrrrrrrrrrk........
........krHHHrrrrrrrrrrk........
.......krrHHHrssssrrrrrrk.......
.......krrrrrswwwwsrrrrrk.......
.......krrrrswwwwwwsrrrrk.......
.......krrrrswwwwwwsrrrrk.......
.......krrrrswwwwwwsrrrrk.......
.......krrrrswwwwwwsrrrrk.......
.......krrrrrswwwwsrrrrrk.......
.......krrrrrrssssrrrrrrk.......
........krrrrrrrrrrrrrrk........
........krrrrrrrrrrrrrrk........
.........krrrrrrrrrrrrk.........
..........krrrrrrrrrrk..........
...........krrrrrrrrk...........
...........krrrrrrrrk...........
............krrrrrrk............
............krrrrrrk............
.............krrrrk.............
..............krrk..............
..............krrk..............
...............kk...............
.............88kk88.............
........8888888888888888........
........8888888888888888........
.............888888.............
"""

# The 16 colours of the classic palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

# Picture characters and their palette entries.
COLOURS = {
    "k": 0,   # outline: black
    "s": 1,   # ring round the centre: maroon
    "8": 8,   # shadow: grey
    "H": 7,   # highlight: silver
    "r": 9,   # the pin: red
    "w": 15,  # centre: white
}
TRANSPARENT = "."
SIZE = 32


def picture_rows():
    rows = [line for line in PICTURE.strip("\n").split("\n")]
    if len(rows) != SIZE or any(len(row) != SIZE for row in rows):
        raise SystemExit("the picture must be 32 rows of 32 characters")
    for row in rows:
        for char in row:
            if char != TRANSPARENT and char not in COLOURS:
                raise SystemExit("unknown picture character %r" % char)
    return rows


def icon_bytes():
    rows = picture_rows()
    # Bitmaps are stored bottom row first.
    colour_bits = bytearray()
    mask_bits = bytearray()
    for row in reversed(rows):
        indices = [COLOURS.get(char, 0) for char in row]
        for x in range(0, SIZE, 2):  # two pixels a byte, the left one high
            colour_bits.append((indices[x] << 4) | indices[x + 1])
        mask_row = 0
        for char in row:  # one bit a pixel, set where transparent
            mask_row = (mask_row << 1) | (1 if char == TRANSPARENT else 0)
        mask_bits += struct.pack(">I", mask_row)  # 32 bits: already a whole 4-byte row

    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    # The header's height counts the colour bits and the mask together.
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0,
                         len(colour_bits) + len(mask_bits), 0, 0, 16, 0)
    image = header + palette + bytes(colour_bits) + bytes(mask_bits)

    directory = struct.pack("<HHH", 0, 1, 1)  # reserved, type icon, one image
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as out:
        out.write(icon_bytes())


if __name__ == "__main__":
    main()
