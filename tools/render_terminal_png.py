#!/usr/bin/python3
"""Renders a terminal screen, as `tmux capture-pane -e -p -N` prints it
(text with SGR colour escapes), into a PNG picture.

    render_terminal_png.py CAPTURE.txt OUT.png [--columns 80] [--rows 24]

Needs Pillow (Debian: python3-pil) and the DejaVu Sans Mono font
(fonts-dejavu-core). Box-drawing lines are drawn as lines, so that they
join whatever the font's metrics.
"""
import argparse
import re
import sys
import unicodedata

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"
FONT_SIZE = 16
PADDING = 12

DEFAULT_FG = (220, 220, 220)
DEFAULT_BG = (24, 24, 28)
# The eight colours and their bright forms (Tango-like).
PALETTE = [
    (46, 52, 54), (204, 0, 0), (78, 154, 6), (196, 160, 0),
    (52, 101, 164), (117, 80, 123), (6, 152, 154), (211, 215, 207),
    (85, 87, 83), (239, 41, 41), (138, 226, 52), (252, 233, 79),
    (114, 159, 207), (173, 127, 168), (52, 226, 226), (238, 238, 236),
]

# Box-drawing characters: which of (up, down, left, right) each reaches.
BOX = {
    "─": (0, 0, 1, 1), "│": (1, 1, 0, 0), "┌": (0, 1, 0, 1), "┐": (0, 1, 1, 0),
    "└": (1, 0, 0, 1), "┘": (1, 0, 1, 0), "├": (1, 1, 0, 1), "┤": (1, 1, 1, 0),
    "┬": (0, 1, 1, 1), "┴": (1, 0, 1, 1), "┼": (1, 1, 1, 1),
}

SGR = re.compile(r"\x1b\[([0-9;:]*)m")
OTHER_ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|\(B|[()][0-9A-Za-z])")


def colour_256(n):
    if n < 16:
        return PALETTE[n]
    if n < 232:
        n -= 16
        levels = [0, 95, 135, 175, 215, 255]
        return (levels[n // 36], levels[(n // 6) % 6], levels[n % 6])
    grey = 8 + (n - 232) * 10
    return (grey, grey, grey)


class Style:
    def __init__(self):
        self.reset()

    def reset(self):
        self.fg = None
        self.bg = None
        self.bold = False
        self.dim = False
        self.reverse = False

    def apply(self, params):
        codes = [int(p) if p else 0 for p in re.split("[;:]", params)] if params else [0]
        i = 0
        while i < len(codes):
            c = codes[i]
            if c == 0:
                self.reset()
            elif c == 1:
                self.bold = True
            elif c == 2:
                self.dim = True
            elif c == 22:
                self.bold = self.dim = False
            elif c == 7:
                self.reverse = True
            elif c == 27:
                self.reverse = False
            elif 30 <= c <= 37:
                self.fg = PALETTE[c - 30]
            elif 90 <= c <= 97:
                self.fg = PALETTE[c - 90 + 8]
            elif c == 39:
                self.fg = None
            elif 40 <= c <= 47:
                self.bg = PALETTE[c - 40]
            elif 100 <= c <= 107:
                self.bg = PALETTE[c - 100 + 8]
            elif c == 49:
                self.bg = None
            elif c in (38, 48) and i + 1 < len(codes):
                if codes[i + 1] == 5 and i + 2 < len(codes):
                    value = colour_256(codes[i + 2])
                    i += 2
                elif codes[i + 1] == 2 and i + 4 < len(codes):
                    value = tuple(codes[i + 2:i + 5])
                    i += 4
                else:
                    value = None
                if c == 38:
                    self.fg = value
                else:
                    self.bg = value
            i += 1

    def colours(self):
        fg = self.fg or DEFAULT_FG
        bg = self.bg or DEFAULT_BG
        if self.reverse:
            fg, bg = bg, fg
        if self.dim:
            fg = tuple((f + b) // 2 for f, b in zip(fg, bg))
        return fg, bg


def cell_width(ch):
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def parse(lines, columns, rows):
    """Gives rows of cells (char, fg, bg, bold)."""
    screen = []
    style = Style()
    blank = lambda: (" ", DEFAULT_FG, DEFAULT_BG, False)
    for line in lines[:rows]:
        cells = []
        pos = 0
        while pos < len(line):
            m = SGR.match(line, pos)
            if m:
                style.apply(m.group(1))
                pos = m.end()
                continue
            m = OTHER_ESCAPE.match(line, pos)
            if m:
                pos = m.end()
                continue
            ch = line[pos]
            pos += 1
            if ch in "\r\n":
                continue
            fg, bg = style.colours()
            cells.append((ch, fg, bg, style.bold))
            if cell_width(ch) == 2:
                cells.append(("", fg, bg, style.bold))
        cells = cells[:columns]
        # tmux leaves out the cells that an erase filled: they take the
        # background in force at the line's end, as the terminal drew them.
        fg, bg = style.colours()
        while len(cells) < columns:
            cells.append((" ", fg, bg, False))
        screen.append(cells)
    while len(screen) < rows:
        screen.append([blank() for _ in range(columns)])
    return screen


def render(screen, out):
    font = ImageFont.truetype(FONT, FONT_SIZE)
    bold = ImageFont.truetype(FONT_BOLD, FONT_SIZE)
    ascent, descent = font.getmetrics()
    cw = round(font.getlength("M"))
    ch = ascent + descent
    rows, columns = len(screen), len(screen[0])
    image = Image.new("RGB", (columns * cw + 2 * PADDING, rows * ch + 2 * PADDING), DEFAULT_BG)
    draw = ImageDraw.Draw(image)
    for y, row in enumerate(screen):
        for x, (char, fg, bg, is_bold) in enumerate(row):
            left, top = PADDING + x * cw, PADDING + y * ch
            draw.rectangle([left, top, left + cw - 1, top + ch - 1], fill=bg)
            if char in BOX:
                up, down, lt, rt = BOX[char]
                mx, my = left + cw // 2, top + ch // 2
                if up:
                    draw.line([mx, top, mx, my], fill=fg)
                if down:
                    draw.line([mx, my, mx, top + ch - 1], fill=fg)
                if lt:
                    draw.line([left, my, mx, my], fill=fg)
                if rt:
                    draw.line([mx, my, left + cw - 1, my], fill=fg)
            elif char.strip():
                draw.text((left, top), char, font=bold if is_bold else font, fill=fg)
    image.save(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("capture")
    parser.add_argument("out")
    parser.add_argument("--columns", type=int, default=80)
    parser.add_argument("--rows", type=int, default=24)
    args = parser.parse_args()
    with open(args.capture, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    render(parse(lines, args.columns, args.rows), args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
