#!/usr/bin/env python3
"""Writes the ELF seeds of the program-file fuzz target that carry every
section the loader recognises by name, in both classes and both byte
orders, plus one for a machine whose entry may come from "program_ram".

The seeds are committed; run this again after the loader learns a new
section name (and add the name to fuzz/corpus/fuzz_program_file.dict).
Usage: make_program_file_seeds.py [OUTPUT_DIR]
"""
import os
import struct
import sys

PROGBITS, SYMTAB, STRTAB, NOTE, NOBITS = 1, 2, 3, 7, 8
INIT_ARRAY, ARM_EXIDX, RISCV_ATTRIBUTES = 14, 0x70000001, 0x70000003
W, A, X, LINK_ORDER = 0x1, 0x2, 0x4, 0x80

# (name, type, flags, address, contents or NOBITS size)
SECTIONS = [
    (".text", PROGBITS, A | X, 0x8000, bytes(range(16))),
    (".ARM.exidx", ARM_EXIDX, A | LINK_ORDER, 0x8010, b"\x01\x00\x00\x00\xb0\xb0\xb0\x80"),
    (".data", PROGBITS, A | W, 0x10000, b"datadata"),
    (".init_array", INIT_ARRAY, A | W, 0x10008, b"\x00\x80\x00\x00"),
    (".bss", NOBITS, A | W, 0x10100, 0x40),
    (".stack", NOBITS, A | W, 0x20000, 0x100),
    (".syscall", PROGBITS, A | W, 0x11000, b"syscall\0"),
    (".ROM.syscall", PROGBITS, A | X, 0x9000, b"romcall\0"),
    (".profile", NOBITS, A | W, 0x12000, 0x40),
    (".loader", PROGBITS, 0, 0, b"A=1\0\0B=2\0"),
    (".sdabase", PROGBITS, A | W, 0x13000, b"sda\0"),
    (".dbsockemu", PROGBITS, A | W, 0x14000, b"sock"),
    ("program_ram", PROGBITS, A | W | X, 0x15000, b"\x00\x00\xa0\xe1"),
    (".qmkvoltag", PROGBITS, 0, 0, b"vol1"),
    (".qmkbarriertest.one", PROGBITS, A | X, 0x16000, b"bar1"),
    (".tracebuf", NOBITS, A | W, 0x17000, 0x40),
    (".traceconfigspace", NOBITS, A | W, 0x17100, 0x40),
    (".qmk_etr_buffer", NOBITS, A | W, 0x17200, 0x40),
    (".note.renesas", NOTE, 0, 0, b"\x04\x00\x00\x00\x04\x00\x00\x00\x01\x00\x00\x00RNS\0abcd"),
    (".riscv.attributes", RISCV_ATTRIBUTES, 0, 0, b"A\x10\x00\x00\x00riscv\0\x01\x05\x00\x00\x00"),
    (".rqipcinfo", PROGBITS, A | W, 0x18000, bytes(16)),
    (".qipctarget", PROGBITS, A | W, 0x18100, bytes(16)),
    (".bootargs", NOBITS, A | W, 0x19000, 0x400),
    (".qmdcz", PROGBITS, A | W, 0x1A000, b"dcz\0"),
    (".qmmcdcz", PROGBITS, A | W, 0x1A100, b"mdcz"),
    (".qmifcc", PROGBITS, A | X, 0x1B000, b"ifccifcc"),
]


def build(is64, big, machine, entry):
    e = ">" if big else "<"
    addr = "Q" if is64 else "I"
    ehsize, phentsize, shentsize = (64, 56, 64) if is64 else (52, 32, 40)
    phnum = 2

    def symbol(name, value, shndx):
        if is64:
            return struct.pack(e + "IBBHQQ", name, 0x12, 0, shndx, value, 4)
        return struct.pack(e + "IIIBBH", name, value, 4, 0x12, 0, shndx)

    strtab = b"\0main\0"
    symtab = symbol(0, 0, 0) + symbol(1, 0x8000, 1)
    sections = SECTIONS + [
        (".symtab", SYMTAB, 0, 0, symtab),
        (".strtab", STRTAB, 0, 0, strtab),
    ]
    names = b"\0"
    name_offsets = []
    for s in sections + [(".shstrtab",)]:
        name_offsets.append(len(names))
        names += s[0].encode() + b"\0"
    sections.append((".shstrtab", STRTAB, 0, 0, names))

    body = bytearray(ehsize + phnum * phentsize)
    offsets = []
    for s in sections:
        while len(body) % 8:
            body.append(0)
        offsets.append(len(body))
        if not isinstance(s[4], int):
            body += s[4]
    while len(body) % 8:
        body.append(0)
    shoff = len(body)
    symtab_index = 1 + [s[0] for s in sections].index(".symtab")
    strtab_index = 1 + [s[0] for s in sections].index(".strtab")

    # Section headers: the null entry, then the list.
    body += bytes(shentsize)
    for i, (name, type_, flags, address, data) in enumerate(sections):
        size = data if isinstance(data, int) else len(data)
        link = strtab_index if type_ == SYMTAB else (1 if type_ == ARM_EXIDX else 0)
        entsize = len(symtab) // 2 if type_ == SYMTAB else 0
        info = 1 if type_ == SYMTAB else 0
        fields = (name_offsets[i], type_, flags, address, offsets[i], size, link, info, 8, entsize)
        body += struct.pack(e + "II" + addr * 4 + "II" + addr * 2, *fields)

    # Two loadable segments: the code and the initialised data with bss.
    text, data = sections[0], sections[2]
    segments = [
        (1, 5, offsets[0], text[3], 0x18, 0x18),
        (1, 6, offsets[2], data[3], 0x10, 0x140),
    ]
    for i, (ptype, pflags, off, vaddr, filesz, memsz) in enumerate(segments):
        if is64:
            raw = struct.pack(e + "IIQQQQQQ", ptype, pflags, off, vaddr, vaddr, filesz, memsz, 8)
        else:
            raw = struct.pack(e + "IIIIIIII", ptype, off, vaddr, vaddr, filesz, memsz, pflags, 8)
        at = ehsize + i * phentsize
        body[at:at + phentsize] = raw

    ident = b"\x7fELF" + bytes([2 if is64 else 1, 2 if big else 1, 1]) + bytes(9)
    header = ident + struct.pack(
        e + "HHI" + addr * 3 + "IHHHHHH", 2, machine, 1, entry, ehsize, shoff, 0, ehsize,
        phentsize, phnum, shentsize, len(sections) + 1, len(sections))
    body[0:ehsize] = header
    return bytes(body)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_program_file")
    seeds = {
        "sections_elf32_le": build(False, False, 40, 0x8000),
        "sections_elf32_be": build(False, True, 40, 0x8000),
        "sections_elf64_le": build(True, False, 183, 0x8000),
        "sections_elf64_be": build(True, True, 183, 0x8000),
        # The entry comes from "program_ram" on these machines when it is 0.
        "sections_program_ram": build(False, False, 34, 0),
    }
    for name, image in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(image)


if __name__ == "__main__":
    main()
