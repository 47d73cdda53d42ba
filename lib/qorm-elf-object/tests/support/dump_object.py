"""Prints what pyelftools reads from an ELF object, one record a line, for comparing with the
description the test writer made it from. Exits with 77 when pyelftools is missing."""
import sys

try:
    from elftools.elf.elffile import ELFFile
    from elftools.elf.relocation import RelocationSection
    from elftools.elf.sections import SymbolTableSection
except ImportError:
    sys.exit(77)

with open(sys.argv[1], "rb") as stream:
    elf = ELFFile(stream)
    print(
        f"class {elf.elfclass} type {elf['e_type']} machine {elf['e_machine']}"
        f" sections {elf.num_sections()}"
    )
    for index, section in enumerate(elf.iter_sections()):
        if index == 0:
            continue
        header = section.header
        print(
            f"section {index} {section.name} type {header['sh_type']} flags {header['sh_flags']}"
            f" size {header['sh_size']} align {header['sh_addralign']}"
            f" link {header['sh_link']} info {header['sh_info']} entsize {header['sh_entsize']}"
        )
        if header["sh_type"] in ("SHT_PROGBITS", "SHT_NOTE", "SHT_INIT_ARRAY"):
            print(f"  bytes {section.data().hex()}")
    indices = next((s for s in elf.iter_sections() if s["sh_type"] == "SHT_SYMTAB_SHNDX"), None)
    for section in elf.iter_sections():
        if isinstance(section, SymbolTableSection):
            for index, symbol in enumerate(section.iter_symbols()):
                if index == 0:
                    continue
                shndx = symbol["st_shndx"]
                if shndx in ("SHN_XINDEX", 0xFFFF) and indices is not None:
                    shndx = indices.get_section_index(index)
                print(
                    f"symbol {index} '{symbol.name}' bind {symbol['st_info']['bind']}"
                    f" type {symbol['st_info']['type']} shndx {shndx}"
                    f" value {symbol['st_value']} size {symbol['st_size']}"
                )
        if isinstance(section, RelocationSection):
            for index, entry in enumerate(section.iter_relocations()):
                addend = f" addend {entry['r_addend']}" if entry.is_RELA() else ""
                print(
                    f"relocation {section.name} {index} offset {entry['r_offset']}"
                    f" type {entry['r_info_type']} symbol {entry['r_info_sym']}{addend}"
                )
