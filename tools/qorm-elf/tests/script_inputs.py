"""Random sets of relocatable objects (and an archive) for linking through linker scripts, written
twice: as Zelkon objects (word code 4) and as i386 objects (R_386_32), both REL, so that the same
four bytes at each relocated place become S + A in both links. Every input section starts at a
global label, and relocated words point at labels, COMMON symbols and the script's symbols, so a
symbol's value can be read through a word in both outputs."""

import struct
from dataclasses import dataclass, field

import archive_writer
from elf_writer import (
    ElfObject,
    Entry,
    Section,
    Symbol,
    write,
    SHF_ALLOC,
    SHF_EXECINSTR,
    SHF_WRITE,
    SHN_ABS,
    SHN_COMMON,
    SHT_NOBITS,
    SHT_PROGBITS,
    STT_FUNC,
    STT_OBJECT,
)

ZELKON_WORD, R_386_32, EM_386 = 4, 1, 3
SHT_INIT_ARRAY = 14

# kind -> (flags, type)
KINDS = {
    "code": (SHF_ALLOC | SHF_EXECINSTR, SHT_PROGBITS),
    "rodata": (SHF_ALLOC, SHT_PROGBITS),
    "data": (SHF_ALLOC | SHF_WRITE, SHT_PROGBITS),
    "bss": (SHF_ALLOC | SHF_WRITE, SHT_NOBITS),
    "vectors": (SHF_ALLOC, SHT_PROGBITS),
    "init": (SHF_ALLOC | SHF_WRITE, SHT_INIT_ARRAY),
    "comment": (0, SHT_PROGBITS),
}

# The section names a set draws from, by kind. Names that a script's rules do not name are its
# orphans; `orph_*` are C identifiers, so that __start_/__stop_ of them exist.
NAMES = {
    "code": [".text", ".text.{n}", ".text.{n}", ".ramfunc", "orph_text"],
    "rodata": [".rodata", ".rodata.{n}", ".rodata.{n}", "orph_ro", ".orphan.ro"],
    "data": [".data", ".data.{n}", ".data.{n}", "orph_rw"],
    "bss": [".bss", ".bss.{n}", ".bss.{n}", "orph_zero", ".noinit"],
    "vectors": [".isr_vector"],
    "init": [".init_array", ".init_array.{prio:05d}", ".init_array.{prio:05d}", ".fini_array"],
    "comment": [".comment"],
}
DISCARDED = ".discard.junk"  # never referenced: a script may throw it away


@dataclass
class Piece:
    """An input section: its bytes (the addends of its relocated words in place) and words."""

    name: str
    kind: str
    data: bytes
    align: int
    label: str
    size: int = 0  # of a NOBITS section
    refs: list = field(default_factory=list)  # (offset, symbol, addend)


@dataclass
class Input:
    file: str  # an object's name, or the member's name in the set's archive
    pieces: list = field(default_factory=list)
    commons: list = field(default_factory=list)  # (name, size, align)
    absolutes: list = field(default_factory=list)  # (name, value)
    member: bool = False


@dataclass
class InputSet:
    seed: int
    inputs: list
    entry: str
    archive: str = "libextra.a"

    def objects(self):
        return [i for i in self.inputs if not i.member]

    def members(self):
        return [i for i in self.inputs if i.member]

    def words(self):
        """(label, offset, symbol, addend) of every relocated word."""
        return [
            (piece.label, offset, symbol, addend)
            for i in self.inputs
            for piece in i.pieces
            for offset, symbol, addend in piece.refs
        ]

    def section_names(self):
        return {piece.name for i in self.inputs for piece in i.pieces}

    def describe(self):
        """The set in a few lines, for a failure message."""
        lines = []
        for i in self.inputs:
            where = f"{self.archive}({i.file})" if i.member else i.file
            pieces = ", ".join(f"{p.name}[{p.size or len(p.data)}/{p.align}]" for p in i.pieces)
            commons = ", ".join(f"{n}[{s}/{a}]" for n, s, a in i.commons)
            lines.append(f"  {where}: {pieces}" + (f"; COMMON {commons}" if commons else ""))
        return "\n".join(lines)


def _twin(item, machine, code):
    defined = {p.label for p in item.pieces} | {c[0] for c in item.commons}
    defined |= {a[0] for a in item.absolutes}
    symbols = [
        Symbol(
            p.label.encode(), p.name.encode(), 0, type=STT_FUNC if p.kind == "code" else STT_OBJECT
        )
        for p in item.pieces
    ]
    symbols += [
        Symbol(n.encode(), SHN_COMMON, a, type=STT_OBJECT, size=s) for n, s, a in item.commons
    ]
    symbols += [Symbol(n.encode(), SHN_ABS, v) for n, v in item.absolutes]
    index = {s.name.decode(): i + 1 for i, s in enumerate(symbols)}
    for piece in item.pieces:
        for _, target, _ in piece.refs:
            if target not in defined and target not in index:
                symbols.append(Symbol(target.encode()))
                index[target] = len(symbols)
    sections, relocations = [], {}
    for piece in item.pieces:
        flags, kind = KINDS[piece.kind]
        sections.append(
            Section(piece.name.encode(), piece.data, flags, kind, piece.align, piece.size or None)
        )
        if piece.refs:
            relocations[piece.name.encode()] = [
                Entry(offset, code, index[target]) for offset, target, _ in piece.refs
            ]
    return write(ElfObject(sections, symbols, relocations, rela=False, machine=machine))


def write_set(input_set, folder, zelkon):
    """Writes the set's objects and archive into `folder`, as Zelkon or i386 objects; gives the
    input names in link order."""
    machine, code = (0, ZELKON_WORD) if zelkon else (EM_386, R_386_32)
    names = []
    for item in input_set.objects():
        (folder / item.file).write_bytes(_twin(item, machine, code))
        names.append(item.file)
    members = input_set.members()
    if members:
        contents = [
            (
                m.file.encode(),
                _twin(m, machine, code),
                # As `ar` indexes a member: its defined globals, COMMON ones too.
                [p.label.encode() for p in m.pieces]
                + [c[0].encode() for c in m.commons]
                + [n.encode() for n, _ in m.absolutes],
            )
            for m in members
        ]
        (folder / input_set.archive).write_bytes(archive_writer.write(contents))
        names.append(input_set.archive)
    return names


class _Builder:
    def __init__(self, rng, names):
        self.rng = rng
        self.names = names
        self.used = set()

    def name(self, kind, item):
        pattern = self.rng.choice(self.names[kind])
        n = self.rng.randrange(1000)
        name = pattern.format(n=f"{item}_{n}", prio=self.rng.choice([100, 101, 500, 65535, n]))
        key = (item, name)
        if key in self.used:
            return None
        self.used.add(key)
        return name

    def piece(self, kind, item, label):
        name = self.name(kind, item)
        if name is None:
            return None
        rng = self.rng
        if kind == "bss":
            return Piece(name, kind, b"", rng.choice([1, 4, 8, 16]), label, rng.randint(1, 64))
        align = 4 if kind in ("vectors", "init") else rng.choice([1, 2, 4, 4, 8])
        words = rng.randint(1, 6) if kind in ("vectors", "init") else rng.randint(0, 6)
        tail = b"" if kind in ("vectors", "init") else rng.randbytes(rng.randint(0, 9))
        return Piece(name, kind, bytes(4 * words) + tail, align, label)


def random_set(
    rng,
    seed,
    names=None,
    script_symbols=(),
    entry=None,
    fixed=(),
    absolutes=(),
    unused=(),
    untargeted=lambda name: False,
):
    """A set of 1 to 4 objects and 0 to 3 archive members. `names`: more section names by kind,
    those a script names; `script_symbols`: the symbols the script defines, which words may point
    at; `entry`: the label of the first object's first code section; `fixed`: (kind, name, size)
    sections of the first object, and `absolutes`: (name, value) symbols it defines; `unused`:
    names left out; `untargeted(name)`: whether no word may point into sections of that name
    (COMMON for the COMMON symbols)."""
    pools = {kind: [n for n in pool if n not in unused] for kind, pool in NAMES.items()}
    for kind, pool in (names or {}).items():
        pools[kind] = pools[kind] + list(pool)
    builder = _Builder(rng, pools)
    inputs = []
    objects = rng.randint(1, 4)
    members = rng.randint(0, 3)
    for index in range(objects + members):
        member = index >= objects
        stem = f"m{index - objects}" if member else f"o{index}"
        item = Input(f"{stem}.o", member=member)
        kinds = ["code"] + [
            rng.choice(["code", "code", "rodata", "data", "bss", "init", "rodata", "data"])
            for _ in range(rng.randint(1, 7))
        ]
        if index == 0:
            kinds.append("vectors")
        if rng.random() < 0.15:
            kinds.append("comment")
        for n, kind in enumerate(kinds):
            piece = builder.piece(kind, stem, f"{stem}_{kind}_{n}")
            if piece is not None:
                item.pieces.append(piece)
        if rng.random() < 0.3 and DISCARDED not in unused:
            item.pieces.append(Piece(DISCARDED, "rodata", bytes(range(1, 9)), 4, f"{stem}_junk"))
        if rng.random() < 0.4:
            item.commons.append((f"common_{stem}", rng.randint(1, 40), rng.choice([1, 4, 8])))
        inputs.append(item)
    first = inputs[0]
    if entry:
        first.pieces[0].label = entry
    for n, (kind, name, size) in enumerate(fixed):
        first.pieces.append(Piece(name, kind, rng.randbytes(size), 4, f"o0_fixed_{n}"))
    first.absolutes.extend(absolutes)
    chosen = InputSet(seed, inputs, first.pieces[0].label)
    _add_words(rng, chosen, script_symbols, untargeted)
    return chosen


def _add_words(rng, input_set, script_symbols, untargeted):
    """Points each word of each piece with bytes at a label, a COMMON symbol, a script symbol
    or the __start_/__stop_ of an orphan named as a C identifier."""
    everything = []
    for i in input_set.inputs:
        everything += [
            (p.label, p.kind)
            for p in i.pieces
            if p.name != DISCARDED and p.kind != "comment" and not untargeted(p.name)
        ]
        if not untargeted("COMMON"):
            everything += [(c[0], "bss") for c in i.commons]
    bounds = sorted(
        f"__{edge}_{name}"
        for name in input_set.section_names()
        if name.startswith("orph_") and not untargeted(name)
        for edge in ("start", "stop")
    )
    for i in input_set.inputs:
        for piece in i.pieces:
            if piece.kind in ("bss", "comment") or piece.name == DISCARDED:
                continue
            for offset in range(0, len(piece.data) - len(piece.data) % 4 - 3, 4):
                if piece.kind in ("vectors", "init"):
                    targets = [t for t, kind in everything if kind == "code"]
                else:
                    targets = [t for t, _ in everything] + list(script_symbols) + bounds
                if not targets:
                    continue  # a table of code in a set that has no code left to point at
                if offset == len(piece.data) - len(piece.data) % 4 - 4 and rng.random() < 0.5:
                    continue  # a word that no entry relocates
                target = rng.choice(targets)
                addend = rng.choice([0, 0, 0, 4, 1, 0x100])
                piece.refs.append((offset, target, addend))
    for i in input_set.inputs:
        for piece in i.pieces:
            data = bytearray(piece.data)
            for offset, _, addend in piece.refs:
                struct.pack_into("<I", data, offset, addend)
            piece.data = bytes(data)
