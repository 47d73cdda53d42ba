#!/usr/bin/env python3
"""Draws the bit and byte layouts of every Zelkon relocation code as SVG files.

Usage: make_diagrams.py OUT_DIR

Each worked example is a case of the module's unit tests; the script encodes it with its own
description of the code and stops if the result differs from the one the tests expect.
"""
import sys
from pathlib import Path

CELL, GAP, LEFT, FONT = 26, 6, 110, "DejaVu Sans Mono, monospace"
FIELD, MOVED, KEPT, WRITTEN = "#4f81bd", "#e8963b", "#e4e4e4", "#4f81bd"

# Word fields: code -> (title, quantity, [(first bit in word, count, first quantity bit)]).
WORD_FIELDS = {
    3: ("code 3: 20-bit field", "value", [(0, 20, 0)]),
    7: ("code 7: 18-bit field, scaled", "value / 4", [(0, 18, 0)]),
    8: ("code 8: 19-bit field, scaled", "value / 4", [(0, 19, 0)]),
    17: ("code 17: 21-bit field", "value", [(0, 21, 0)]),
    9: ("code 9: run relocation", "(value - image_base) / 4", [(0, 12, 0), (16, 4, 12)]),
}

# From the unit tests: code -> (value, image base, word before, word after).
WORD_EXAMPLES = {
    3: (0xABCDE, 0x4C000, 0xFFF00000, 0xFFFABCDE),
    7: (0x4, 0x4C000, 0xFFFFFFFF, 0xFFFC0001),
    8: (0x50120, 0x4C000, 0xFFF80000, 0xFFF94048),
    17: (0x1FFFFF, 0x4C000, 0x80000000, 0x801FFFFF),
    9: (0x50000, 0x4C000, 0xFFF0F000, 0xFFF1F000),
}

# Plain stores: code -> (bytes written, quantity).
STORES = {
    1: (1, "value"),
    2: (2, "value"),
    4: (4, "value"),
    5: (8, "value"),
    6: (2, "(value - image_base) / 4"),
    14: (2, "value / 8"),
    15: (2, "value / 16"),
    16: (2, "value / 32"),
}

# From the unit tests: (code, offset, value, image base, bytes before, bytes after).
STORE_EXAMPLES = [
    (1, 1, 0x7F, 0x4C000, "EF BE AD DE", "EF 7F AD DE"),
    (2, 2, 0x1234, 0x4C000, "EF BE AD DE", "EF BE 34 12"),
    (4, 0, 0xFFFFFFFF, 0x4C000, "EF BE AD DE", "FF FF FF FF"),
    (5, 0, 0x1122334455667788, 0x4C000, "00 00 00 00 00 00 00 00", "88 77 66 55 44 33 22 11"),
    (6, 0, 0x4C040, 0x4C000, "EF BE AD DE", "10 00 AD DE"),
    (14, 0, 0x91A0, 0x4C000, "EF BE AD DE", "34 12 AD DE"),
    (15, 0, 0xFFFF0, 0x4C000, "EF BE AD DE", "FF FF AD DE"),
    (16, 0, 0x20, 0x4C000, "EF BE AD DE", "01 00 AD DE"),
]


def quantity_of(code, value, base):
    return {
        6: (value - base) // 4,
        7: value // 4,
        8: value // 4,
        9: (value - base) // 4,
        14: value // 8,
        15: value // 16,
        16: value // 32,
    }.get(code, value)


def encode_word(code, value, base, word):
    quantity = quantity_of(code, value, base)
    for first, count, source in WORD_FIELDS[code][2]:
        for i in range(count):
            bit = (quantity >> (source + i)) & 1
            word = (word & ~(1 << (first + i))) | (bit << (first + i))
    return word


SCALES = {6: 4, 7: 4, 8: 4, 9: 4, 14: 8, 15: 16, 16: 32}
RELATIVE = {6, 9}


def value_of(code, quantity, base):
    """What read_relocation gives back for a field holding `quantity`: the smallest value
    that places it (for code 9 the first multiple of 4 not below base + 4 * quantity)."""
    value = quantity * SCALES.get(code, 1) + (base if code in RELATIVE else 0)
    return (value + 3) // 4 * 4 if code == 9 else value


def read_word(code, base, word):
    quantity = 0
    for first, count, source in WORD_FIELDS[code][2]:
        quantity |= ((word >> first) & ((1 << count) - 1)) << source
    return value_of(code, quantity, base)


def read_store(code, offset, base, after):
    image = [int(b, 16) for b in after.split()]
    quantity = sum(image[offset + i] << (8 * i) for i in range(STORES[code][0]))
    return value_of(code, quantity, base)


def encode_store(code, offset, value, base, before):
    image = [int(b, 16) for b in before.split()]
    quantity = quantity_of(code, value, base)
    for i in range(STORES[code][0]):
        image[offset + i] = (quantity >> (8 * i)) & 0xFF
    return " ".join(f"{b:02X}" for b in image)


class Svg:
    def __init__(self, width, height):
        self.width, self.height, self.parts = width, height, []

    def rect(self, x, y, w, h, fill, stroke="#666", stroke_width=1):
        self.parts.append(
            f'<rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{fill}" '
            f'stroke="{stroke}" stroke-width="{stroke_width}"/>'
        )

    def text(self, x, y, content, size=12, anchor="middle", fill="#222", weight="normal"):
        content = content.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        self.parts.append(
            f'<text x="{x}" y="{y}" font-family="{FONT}" font-size="{size}" '
            f'text-anchor="{anchor}" fill="{fill}" font-weight="{weight}">'
            f"{content}</text>"
        )

    def line(self, x1, y1, x2, y2, stroke="#222", width=2):
        self.parts.append(
            f'<line x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}" stroke="{stroke}" '
            f'stroke-width="{width}"/>'
        )

    def render(self):
        return (
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{self.width}" '
            f'height="{self.height}" viewBox="0 0 {self.width} {self.height}">\n'
            f'<rect width="100%" height="100%" fill="white"/>\n'
            + "\n".join(self.parts)
            + "\n</svg>\n"
        )


def word_roles(code):
    """For each word bit: (colour, quantity bit) when the field takes it, None when kept."""
    roles = [None] * 32
    for part, (first, count, source) in enumerate(WORD_FIELDS[code][2]):
        for i in range(count):
            roles[first + i] = (FIELD if part == 0 else MOVED, source + i)
    return roles


def bit_x(bit):
    position = 31 - bit
    return LEFT + position * CELL + (position // 8) * GAP


def word_row(svg, y, roles, label, bits=None):
    svg.text(LEFT - 10, y + CELL * 0.68, label, anchor="end")
    for bit in range(32):
        role = roles[bit]
        svg.rect(bit_x(bit), y, CELL, CELL, role[0] if role else KEPT)
        if bits is None:
            inner = f"q{role[1]}" if role else ""
            svg.text(
                bit_x(bit) + CELL / 2,
                y + CELL * 0.65,
                inner,
                size=9,
                fill="white" if role else "#222",
            )
        else:
            svg.text(
                bit_x(bit) + CELL / 2,
                y + CELL * 0.68,
                str((bits >> bit) & 1),
                size=13,
                fill="white" if role else "#222",
            )


def word_diagram(code):
    title, quantity, parts = WORD_FIELDS[code]
    value, base, before, after = WORD_EXAMPLES[code]
    roles = word_roles(code)
    svg = Svg(LEFT + 32 * CELL + 3 * GAP + 170, 300)
    svg.text(
        20, 26, f"{title}: the word's bits take {quantity}", size=15, anchor="start", weight="bold"
    )
    for byte in range(4):
        x = bit_x(8 * byte + 7)
        svg.text(x + 4 * CELL, 56, f"byte at offset + {byte}", size=11)
    for bit in range(32):
        svg.text(bit_x(bit) + CELL / 2, 76, str(bit), size=9, fill="#555")
    word_row(svg, 82, roles, "layout")
    kept = ", ".join(f"{lo}-{hi}" for lo, hi in kept_ranges(roles))
    placed = "; ".join(
        f"quantity bits {s}-{s + n - 1} in bits {f}-{f + n - 1}" for f, n, s in parts
    )
    svg.text(20, 136, f"{placed}; bits {kept} kept", size=12, anchor="start")
    based = f", image base 0x{base:X}" if code in RELATIVE else ""
    svg.text(
        20,
        170,
        f"example: value 0x{value:X}{based}, quantity "
        f"0x{quantity_of(code, value, base):X}; reads back as "
        f"0x{read_word(code, base, after):X}",
        size=12,
        anchor="start",
    )
    word_row(svg, 182, roles, "before", before)
    svg.text(bit_x(0) + CELL + 12, 182 + CELL * 0.68, f"0x{before:08X}", anchor="start")
    word_row(svg, 216, roles, "after", after)
    svg.text(bit_x(0) + CELL + 12, 216 + CELL * 0.68, f"0x{after:08X}", anchor="start")
    legend(
        svg,
        268,
        [(FIELD, "field (q = quantity bit)")]
        + ([(MOVED, "field, moved up 4 bits")] if len(parts) > 1 else [])
        + [(KEPT, "kept")],
    )
    return svg.render()


def kept_ranges(roles):
    ranges, start = [], None
    for bit in range(33):
        is_kept = bit < 32 and roles[bit] is None
        if is_kept and start is None:
            start = bit
        if not is_kept and start is not None:
            ranges.append((start, bit - 1))
            start = None
    return ranges


def legend(svg, y, entries):
    x = 20
    for colour, text in entries:
        svg.rect(x, y - 12, 14, 14, colour)
        svg.text(x + 20, y, text, size=12, anchor="start")
        x += 40 + 8 * len(text)


def stores_diagram():
    cell, left = 62, 110
    rows = len(STORES) + len(STORE_EXAMPLES) * 2
    svg = Svg(left + 8 * cell + 420, 110 + rows * 34 + 40)
    svg.text(
        20,
        26,
        "plain stores: little-endian bytes from the field's offset",
        size=15,
        anchor="start",
        weight="bold",
    )
    for i in range(8):
        svg.text(left + i * cell + cell / 2, 56, f"+{i}", size=11)
    y = 64
    for code, (width, quantity) in STORES.items():
        svg.text(left - 10, y + 20, f"code {code}", anchor="end")
        for i in range(8):
            written = i < width
            svg.rect(
                left + i * cell,
                y,
                cell,
                28,
                WRITTEN if written else "white",
                stroke="#666" if written else "#ccc",
            )
            if written:
                svg.text(
                    left + i * cell + cell / 2,
                    y + 18,
                    f"q[{8 * i + 7}:{8 * i}]",
                    size=10,
                    fill="white",
                )
        svg.text(left + 8 * cell + 14, y + 19, f"q = {quantity}", anchor="start")
        y += 34
    y += 20
    svg.text(
        20, y, "examples (image bytes before and after)", size=13, anchor="start", weight="bold"
    )
    y += 12
    for code, offset, value, base, before, after in STORE_EXAMPLES:
        width = STORES[code][0]
        for label, content in (("before", before), ("after", after)):
            svg.text(left - 10, y + 19, f"{label}", anchor="end")
            for i, byte in enumerate(content.split()):
                written = label == "after" and offset <= i < offset + width
                svg.rect(left + i * cell, y, cell, 26, WRITTEN if written else KEPT)
                svg.text(
                    left + i * cell + cell / 2,
                    y + 18,
                    byte,
                    size=12,
                    fill="white" if written else "#222",
                )
            if label == "before":
                based = f", base 0x{base:X}" if code in RELATIVE else ""
                svg.text(
                    left + 8 * cell + 14,
                    y + 22,
                    f"code {code}, offset {offset}, value 0x{value:X}{based}",
                    anchor="start",
                )
                svg.text(
                    left + 8 * cell + 14,
                    y + 40,
                    f"reads back as 0x{read_store(code, offset, base, after):X}",
                    anchor="start",
                )
            y += 30
        y += 8
    svg.height = y + 10
    return svg.render()


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for code, (value, base, before, after) in WORD_EXAMPLES.items():
        got = encode_word(code, value, base, before)
        assert got == after, f"code {code}: drew 0x{got:08X}, the tests expect 0x{after:08X}"
        assert read_word(code, base, after) <= value
        (out / f"code_{code}.svg").write_text(word_diagram(code))
    for code, offset, value, base, before, after in STORE_EXAMPLES:
        got = encode_store(code, offset, value, base, before)
        assert got == after, f"code {code}: drew {got}, the tests expect {after}"
        assert read_store(code, offset, base, after) == value
    (out / "stores.svg").write_text(stores_diagram())


if __name__ == "__main__":
    main()
