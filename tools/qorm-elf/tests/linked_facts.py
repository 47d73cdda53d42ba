"""What an ELF executable shows of a link, as facts two linkers can be held to: its non-empty
allocated sections (address, size, NOBITS or not, load address), the bytes at every load address
of its PT_LOAD segments, the values its input words read after relocation, its entry; and the
rows of `--print-memory-usage` and the `overflowed by` counts of a refused link. `first_difference`
names the first fact on which two links disagree."""

import re
import struct
from dataclasses import dataclass, field

SHT_NOBITS, SHF_ALLOC, PT_LOAD = 8, 0x2, 1


@dataclass
class Linked:
    """One linker's result: `refused` with its overflow counts, or the image's facts."""

    refused: bool = False
    message: str = ""  # the linker's diagnostics
    left_output: bool = False  # a refused link that wrote its output all the same
    overflows: dict = field(default_factory=dict)  # region -> bytes over, of a refused link
    sections: dict = field(default_factory=dict)  # name -> (address, size, nobits, load address)
    loaded: list = field(default_factory=list)  # (load address, bytes): runs of non-zero bytes
    words: dict = field(default_factory=dict)  # "label+offset -> symbol+addend" -> value read
    entry: int = 0
    memory: list = field(default_factory=list)  # (region, used bytes, region bytes)
    orphans: list = field(default_factory=list)  # orphans warned of: (section, file, output)
    # Why a refused link was refused, besides its overflows: the orphans it left unplaced
    # (section, file) and the messages of the script's ASSERTs that failed.
    unplaced: list = field(default_factory=list)
    assertions: list = field(default_factory=list)
    # Sections laid over each other, in GNU ld's words: `section .b LMA [..] overlaps ...`.
    overlaps: list = field(default_factory=list)


class _Elf:
    def __init__(self, data):
        self.data = data
        self.is64 = data[4] == 2
        if self.is64:
            self.entry, phoff, shoff = struct.unpack_from("<QQQ", data, 24)
            phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from("<HHHHH", data, 54)
            header, segment = "<IIQQQQIIQQ", "<IIQQQQQQ"
        else:
            self.entry, phoff, shoff = struct.unpack_from("<III", data, 24)
            phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from("<HHHHH", data, 42)
            header, segment = "<IIIIIIIIII", "<IIIIIIII"
        rows = [struct.unpack_from(header, data, shoff + i * shentsize) for i in range(shnum)]
        # (name, type, flags, address, offset, size, link)
        self.sections = [(r[0], r[1], r[2], r[3], r[4], r[5], r[6]) for r in rows]
        names = self.sections[shstrndx][4] if shnum else 0
        self.sections = [(self._string(names, s[0]), *s[1:]) for s in self.sections]
        self.segments = []  # (offset, virtual, physical, file size, memory size) of PT_LOAD
        for i in range(phnum):
            row = struct.unpack_from(segment, data, phoff + i * phentsize)
            if self.is64:
                kind, _, offset, vaddr, paddr, filesz, memsz, _ = row
            else:
                kind, offset, vaddr, paddr, filesz, memsz, _, _ = row
            if kind == PT_LOAD:
                self.segments.append((offset, vaddr, paddr, filesz, memsz))

    def _string(self, table_offset, at):
        end = self.data.index(b"\0", table_offset + at)
        return self.data[table_offset + at : end].decode()

    def symbols(self):
        """Every named symbol's value, from .symtab."""
        values = {}
        for name, kind, _, _, offset, size, link in self.sections:
            if kind != 2:  # SHT_SYMTAB
                continue
            strings = self.sections[link][4]
            entry = 24 if self.is64 else 16
            for at in range(offset, offset + size, entry):
                if self.is64:
                    name_at, _, _, _, value, _ = struct.unpack_from("<IBBHQQ", self.data, at)
                else:
                    name_at, value, _, _, _, _ = struct.unpack_from("<IIIBBH", self.data, at)
                if name_at:
                    values[self._string(strings, name_at)] = value
        return values

    def load_address(self, address, offset, nobits):
        """Where the segment holding a section's bytes loads them; None for a NOBITS section,
        whose load address no file byte shows."""
        if nobits:
            return None
        for seg_offset, vaddr, paddr, filesz, _ in self.segments:
            if seg_offset <= offset < seg_offset + filesz:
                return paddr + (address - vaddr)
        return None

    def offset_of(self, address):
        """Where in the file a section holds the byte of a run-time address, or None."""
        for _, kind, flags, start, offset, size, _ in self.sections:
            if flags & SHF_ALLOC and kind != SHT_NOBITS and start <= address < start + size:
                return offset + address - start
        return None

    def read(self, address, width=4):
        """The bytes a section holds at a run-time address."""
        at = self.offset_of(address)
        return None if at is None else self.data[at : at + width]


def nonzero_runs(pieces):
    """(address, bytes) pieces, possibly overlapping or touching, as sorted runs of their non-zero
    bytes: a load address that one image leaves out and another fills with zeros holds the
    same."""
    filled = {}
    for start, data in pieces:
        for match in re.finditer(rb"[^\x00]+", data):
            for i, byte in enumerate(match.group(), start + match.start()):
                filled[i] = byte
    runs = []
    for address in sorted(filled):
        if runs and runs[-1][0] + len(runs[-1][1]) == address:
            runs[-1][1].append(filled[address])
        else:
            runs.append((address, bytearray([filled[address]])))
    return [(address, bytes(data)) for address, data in runs]


def default_fills(map_text):
    """The (output section, address, size) of the padding a GNU ld map shows without a fill
    pattern: the target's own fill, which for i386 is NOPs in code sections and zeros
    elsewhere. The sections listed after the map's OUTPUT line (.comment, debug sections) are
    not allocated: their addresses start at 0 and their padding is no load address's."""
    fills, section = [], None
    for line in map_text.split("\nOUTPUT(", 1)[0].splitlines():
        if line[:1].strip():
            section = line.split()[0]
        elif found := re.match(r" \*fill\*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$", line):
            fills.append((section, int(found[1], 16), int(found[2], 16)))
    return fills


def facts(path, words, memory_text="", zeroed=()):
    """The facts of an executable at `path`. `words`: (label, offset, symbol, addend) of every
    relocated word of the inputs, found through the label's value in .symtab; `zeroed`: the
    (output section, address, size) of padding read as zeros (default_fills), those of sections
    not allocated (such as .comment at address 0) left as they are."""
    data = bytearray(path.read_bytes())
    elf = _Elf(bytes(data))
    allocated = {name for name, _, flags, *_ in elf.sections if flags & SHF_ALLOC}
    for section, address, size in zeroed:
        if section not in allocated:
            continue
        for at in range(address, address + size):
            offset = elf.offset_of(at)
            if offset is not None:
                data[offset] = 0
    elf = _Elf(bytes(data))
    linked = Linked(entry=elf.entry, memory=memory_usage(memory_text))
    for name, kind, flags, address, offset, size, _ in elf.sections:
        if flags & SHF_ALLOC and size:
            nobits = kind == SHT_NOBITS
            linked.sections[name] = (
                address,
                size,
                nobits,
                elf.load_address(address, offset, nobits),
            )
    pieces = []
    for seg_offset, _, paddr, filesz, _ in elf.segments:
        # The file header and program headers that a segment may start with are no section's.
        starts = [
            s[4]
            for s in elf.sections
            if s[2] & SHF_ALLOC and s[1] != SHT_NOBITS and seg_offset <= s[4] < seg_offset + filesz
        ]
        if starts:
            skip = min(starts) - seg_offset
            pieces.append((paddr + skip, elf.data[seg_offset + skip : seg_offset + filesz]))
    linked.loaded = nonzero_runs(pieces)
    labels = elf.symbols()
    for label, offset, symbol, addend in words:
        if label not in labels:
            continue  # its section was dropped: a word the other output reads tells them apart
        field_bytes = elf.read(labels[label] + offset)
        key = f"{label}+{offset} -> {symbol}{addend:+d}"
        linked.words[key] = None
        if field_bytes is not None and len(field_bytes) == 4:
            linked.words[key] = struct.unpack("<I", field_bytes)[0] - addend & 0xFFFFFFFF
    return linked


_UNITS = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}
_ROW = re.compile(r"^\s*(\S+):\s+(\d+) (B|KB|MB|GB)\s+(\d+) (B|KB|MB|GB)\b", re.M)


def memory_usage(text):
    """The rows of a `Memory region  Used Size  Region Size  %age Used` table: region, used
    bytes, region bytes (each exact: GNU ld prints a unit only when the count is a multiple of
    it)."""
    return [
        (name, int(used) * _UNITS[used_unit], int(size) * _UNITS[size_unit])
        for name, used, used_unit, size, size_unit in _ROW.findall(text)
    ]


def overflows(text):
    """Region -> bytes, from `region NAME overflowed by N bytes` (GNU ld quotes the name)."""
    return {
        name: int(count)
        for name, count in re.findall(r"region [`']?([^\s`']+)'? overflowed by (\d+) bytes", text)
    }


def overlaps(text):
    """The lines that tell output sections laid over each other, as GNU ld words them."""
    span = r"[LV]MA \[[0-9a-f]+,[0-9a-f]+\]"
    return sorted(set(re.findall(rf"section \S+ {span} overlaps section \S+ {span}", text)))


def _hex(value):
    return "none" if value is None else f"{value:#x}"


def _section(fact):
    if fact is None:
        return "absent"
    address, size, nobits, load = fact
    kind = "NOBITS" if nobits else "PROGBITS"
    return f"{kind} at {address:#x}, {size:#x} bytes, loaded at {_hex(load)}"


def _first_byte_difference(ours, theirs):
    mine = {a + i: b for a, data in ours for i, b in enumerate(data)}
    other = {a + i: b for a, data in theirs for i, b in enumerate(data)}
    for address in sorted(mine.keys() | other.keys()):
        if mine.get(address, 0) != other.get(address, 0):
            return address, other.get(address, 0), mine.get(address, 0)
    return None


def first_difference(reference, candidate, names=("GNU ld", "qorm-elf")):
    """The first fact on which `candidate` differs from `reference`, in words, or None."""
    ref, cand = names
    if reference.refused != candidate.refused:
        refused, other = (ref, cand) if reference.refused else (cand, ref)
        message = reference.message if reference.refused else candidate.message
        return f"{refused} refused the link and {other} did not: {message.strip()[:600]}"
    if reference.refused:
        # Overlaps that an overflow causes are not told again after it.
        reasons = ["left_output", "overflows", "unplaced", "assertions"]
        reasons += [] if reference.overflows else ["overlaps"]
        for reason in reasons:
            want, got = getattr(reference, reason), getattr(candidate, reason)
            if want != got:
                return (
                    f"{reason}: {ref} has {want}, {cand} {got}"
                    f" ({cand} said: {candidate.message.strip()[:600]})"
                )
        return None
    ordered = sorted(reference.sections.items(), key=lambda item: (item[1][0], item[0]))
    ordered += sorted((n, f) for n, f in candidate.sections.items() if n not in reference.sections)
    for name, _ in ordered:
        want, got = reference.sections.get(name), candidate.sections.get(name)
        if want != got:
            return f"section {name}: {ref} {_section(want)}; {cand} {_section(got)}"
    if reference.entry != candidate.entry:
        return f"entry: {ref} {reference.entry:#x}, {cand} {candidate.entry:#x}"
    for key in sorted(reference.words.keys() | candidate.words.keys()):
        want, got = reference.words.get(key, "absent"), candidate.words.get(key, "absent")
        if want != got:
            show = [v if isinstance(v, str) else _hex(v) for v in (want, got)]
            return f"word {key}: {ref} reads {show[0]}, {cand} {show[1]}"
    byte = _first_byte_difference(candidate.loaded, reference.loaded)
    if byte is not None:
        address, want, got = byte
        return f"load address {address:#x}: {ref} holds {want:#04x}, {cand} {got:#04x}"
    if reference.memory != candidate.memory:
        return f"memory usage rows: {ref} {reference.memory}, {cand} {candidate.memory}"
    if reference.orphans != candidate.orphans:
        return f"orphan warnings: {ref} {reference.orphans}, {cand} {candidate.orphans}"
    return None
