"""Writes `ar` archives in the System V (GNU) form for the tool's tests: the `/` symbol index
with big-endian member offsets, the `//` long-name table for names over 15 bytes, members on
even offsets."""

import struct


def _header(name: bytes, size: int) -> bytes:
    fields = name.ljust(16) + b"0".ljust(12) + b"0".ljust(6) + b"0".ljust(6)
    return fields + b"644".ljust(8) + str(size).encode().ljust(10) + b"`\n"


def _padded(data: bytes) -> bytes:
    return data + b"\n" * (len(data) % 2)


def write(members, with_index=True):
    """`members`: (name, bytes, [names the index gives it]) in order; without the index, as `ar
    S` writes it, when not `with_index`."""
    long_names = bytearray()
    names = []
    for name, _, _ in members:
        if len(name) > 15:
            names.append(b"/" + str(len(long_names)).encode())
            long_names += name + b"/\n"
        else:
            names.append(name + b"/")
    symbols = [(symbol, i) for i, (_, _, defines) in enumerate(members) for symbol in defines]
    index_size = 4 + 4 * len(symbols) + sum(len(s) + 1 for s, _ in symbols)
    offset = 8 + (60 + index_size + index_size % 2 if with_index else 0)
    if long_names:
        offset += 60 + len(_padded(bytes(long_names)))
    offsets = []
    for _, data, _ in members:
        offsets.append(offset)
        offset += 60 + len(_padded(data))

    index = struct.pack(">I", len(symbols))
    index += b"".join(struct.pack(">I", offsets[i]) for _, i in symbols)
    index += b"".join(s + b"\0" for s, _ in symbols)
    out = bytearray(b"!<arch>\n")
    if with_index:
        out += _header(b"/", len(index)) + _padded(index)
    if long_names:
        out += _header(b"//", len(long_names)) + _padded(bytes(long_names))
    for name, (_, data, _) in zip(names, members):
        out += _header(name, len(data)) + _padded(data)
    return bytes(out)
