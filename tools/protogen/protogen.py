#!/usr/bin/env python3
"""Protocol table generator.

Reads one protocol table file (messages received and sent, with id, name,
flags and signature; signature fragments; dictionary names that no signature
spells out; record, union and custom types; "u1_type bool" for a protocol
whose %u1% fields are C++ bools; expectations on counts and positions)
and writes the C++ tables of that protocol, <Name>_tables.h/.cpp, and its
record codecs, <Name>_records.h/.cpp (see protogen_records.py), and the
handler declarations of its received messages, <Name>_handlers.h (see
protogen_messages.py), and, when the table names its protocol class, the
class's receive dispatcher and send operations, <Name>_dispatch.cpp and
<Name>_send.cpp (see protogen_dispatch.py).

The tables are wire data: message ids are positions in their table, field
ids positions in the dictionary, and the peer merges both lists in one
forward pass. So every table must be in ascending unsigned byte order of
its names; the generator refuses a table file that is not, and one whose
"expect" lines do not hold, so a wrong table fails the build.

Output files begin with a "generated, do not edit" line and are written
only when their content changed, so an unchanged table rebuilds nothing.

Usage: protogen.py --input FILE.tables --outdir DIR [--stamp FILE]
"""

import argparse
import os
import re
import sys

import protogen_dispatch
import protogen_messages
import protogen_records
from protogen_records import RecordError

SCALARS = ("%u1%", "%u2%", "%u4%", "%u8%")
NAME_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


class TableError(Exception):
    pass


def byte_key(name):
    # The peer compares names as unsigned bytes (capitals before small
    # letters, "_" between them); Python's str order on ASCII agrees, but
    # compare encoded bytes to be exact for any input.
    return name.encode("utf-8")


class SignatureParser:
    """Checks a signature against the signature language and collects the
    element names it spells out. Each record level checks that an array's
    count element stands before the array."""

    def __init__(self, text, where):
        self.text = text
        self.pos = 0
        self.where = where
        self.names = []

    def fail(self, what):
        raise TableError("%s: %s at offset %d of signature %r"
                         % (self.where, what, self.pos, self.text))

    def take(self, literal):
        if self.text.startswith(literal, self.pos):
            self.pos += len(literal)
            return True
        return False

    def expect(self, literal):
        if not self.take(literal):
            self.fail("expected %r" % literal)

    def name(self):
        m = NAME_RE.match(self.text, self.pos)
        if not m:
            self.fail("expected a name")
        self.pos = m.end()
        return m.group(0)

    def parse(self):
        self.elements(end=None)
        if self.take("| "):
            self.elements(end=None)
        if self.pos != len(self.text):
            self.fail("unexpected text")
        return self.names

    def elements(self, end):
        seen = []
        while self.pos < len(self.text):
            if end is not None and self.text.startswith(end, self.pos):
                return
            if end is None and self.text.startswith("| ", self.pos):
                return
            n = self.name()
            self.expect(":")
            self.kind(seen)
            self.expect(" ")
            seen.append(n)
            self.names.append(n)
        if end is not None:
            self.fail("missing %r" % end)

    def count_ref(self, seen):
        n = self.name()
        if n not in seen:
            self.fail("count %r does not stand before its array" % n)

    def scalar(self):
        for s in SCALARS:
            if self.take(s):
                return
        self.fail("expected a scalar kind")

    def kind(self, seen):
        if (self.take("%str%") or self.take("%fn%") or self.take("%r4%") or self.take("{}") or
                self.take("{??union??}")):
            return
        for s in SCALARS:
            if self.take(s):
                return
        if self.take("{"):
            self.elements(end="}")
            self.expect("}")
        elif self.take("*("):
            self.count_ref(seen)
            self.expect(")[")
            if not (self.take("%str%") or self.take("{}")):
                self.expect("{")
                self.elements(end="}")
                self.expect("}")
            self.expect("]")
        elif self.take("%dar%("):
            self.count_ref(seen)
            self.expect(", ")
            self.scalar()
            self.expect(")")
        elif self.take("%ar%("):
            m = re.compile(r"[1-9][0-9]*").match(self.text, self.pos)
            if not m:
                self.fail("expected an element count")
            self.pos = m.end()
            self.expect(", ")
            self.scalar()
            self.expect(")")
        else:
            self.fail("unknown kind")


class Protocol:
    def __init__(self):
        self.interface = None
        self.role = None
        self.banner = None
        self.fragments = {}
        self.receive = []   # (id, name, flags, signature)
        self.send = []
        self.extra_fields = []
        self.expects = []   # (line number, words)
        self.fields = []
        self.types = []     # (where, Record or Custom) in declaration order
        self.includes = []  # headers of the hand-written types
        self.field_default = None  # type of "{}" message fields not named otherwise
        self.field_types = {}      # message -> {field: type name}
        self.handlers = []         # (where, message, pure, last fields) in declaration order
        self.in_place = {}         # message -> reply byte-array record written into the reply by its handler
        self.in_view = {}          # message -> request byte-array record read where it lies in the message
        self.field_options = {}    # message -> {field: bool | secret}
        self.class_name = None     # the protocol class; its dispatcher and senders are generated
        self.class_header = None
        self.u1_bool = False       # %u1% message fields are C++ bool (field_type F=byte keeps one a byte)


def parse_signature_pieces(words, fragments, where):
    # quoted pieces and fragment names joined by +
    pieces = []
    want_piece = True
    for w, quoted in words:
        if want_piece:
            if quoted:
                pieces.append(w)
            elif w in fragments:
                pieces.append(fragments[w])
            else:
                raise TableError("%s: unknown fragment %r" % (where, w))
        elif w != "+" or quoted:
            raise TableError("%s: expected '+' between signature pieces" % where)
        want_piece = not want_piece
    if want_piece:
        raise TableError("%s: signature missing or ends with '+'" % where)
    return "".join(pieces)


def tokens(line, where):
    # Words with a flag telling quoted text from bare words.
    out = []
    pos = 0
    while pos < len(line):
        if line[pos] == " ":
            pos += 1
        elif line[pos] == '"':
            end = line.find('"', pos + 1)
            if end < 0:
                raise TableError("%s: unterminated quote" % where)
            out.append((line[pos + 1:end], True))
            pos = end + 1
        else:
            end = line.find(" ", pos)
            end = len(line) if end < 0 else end
            out.append((line[pos:end], False))
            pos = end
    return out


def parse_int(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise TableError("%s: %r is not a number" % (where, text))


def read_table(path):
    p = Protocol()
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, 1):
        where = "%s:%d" % (path, number)
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        words = tokens(line, where)
        key = words[0][0]
        rest = words[1:]
        if key in ("interface", "role", "banner") and len(rest) == 1:
            setattr(p, key, rest[0][0])
        elif key == "fragment" and len(rest) >= 2:
            p.fragments[rest[0][0]] = parse_signature_pieces(rest[1:], p.fragments, where)
        elif key in ("receive", "send") and len(rest) >= 4:
            entry = (parse_int(rest[0][0], where), rest[1][0],
                     parse_int(rest[2][0], where),
                     parse_signature_pieces(rest[3:], p.fragments, where))
            getattr(p, key).append((where,) + entry)
        elif key == "include" and len(rest) == 1 and rest[0][1]:
            p.includes.append(rest[0][0])
        elif key in ("record", "custom", "union") and len(rest) >= 1:
            parse = {"record": protogen_records.parse_record_line, "custom": protogen_records.parse_custom_line,
                     "union": protogen_records.parse_union_line}[key]
            t = parse(rest, p.fragments, where, lambda ws: parse_signature_pieces(ws, p.fragments, where))
            p.types.append((where, t))
        elif key == "u1_type" and len(rest) == 1 and rest[0][0] == "bool" and not rest[0][1]:
            p.u1_bool = True
        elif key == "field_default" and len(rest) == 1:
            p.field_default = rest[0][0]
        elif key == "field_type" and len(rest) >= 2:
            protogen_messages.parse_field_type_line(rest, where, p.field_types, p.field_options)
        elif key == "class":
            p.class_name, p.class_header = protogen_dispatch.parse_class_line(rest, where)
        elif key == "handler" and len(rest) >= 1:
            p.handlers.append(protogen_messages.parse_handler_line(rest, where, p.in_place, p.in_view))
        elif key == "field" and len(rest) == 1:
            p.extra_fields.append(rest[0][0])
        elif key == "expect" and len(rest) in (2, 3):
            p.expects.append((where, [w for w, _ in rest]))
        else:
            raise TableError("%s: cannot read line %r" % (where, line))
    if not p.interface or not NAME_RE.fullmatch(p.interface):
        raise TableError("%s: missing or bad interface name" % path)
    check(p)
    return p


def check_order(names, what):
    for a, b in zip(names, names[1:]):
        if byte_key(a) >= byte_key(b):
            raise TableError("%s: %r does not sort before %r" % (what, a, b))


def check(p):
    names = set(p.extra_fields)
    for table in ("receive", "send"):
        entries = getattr(p, table)
        for pos, (where, ident, name, flags, sig) in enumerate(entries):
            if ident != pos:
                raise TableError("%s: id %d of %s is not its position %d" % (where, ident, name, pos))
            if not NAME_RE.fullmatch(name):
                raise TableError("%s: bad message name %r" % (where, name))
            names.update(SignatureParser(sig, where).parse())
        check_order([e[2] for e in entries], "%s table" % table)
    for n in p.extra_fields:
        if not NAME_RE.fullmatch(n):
            raise TableError("bad field name %r" % n)
    p.fields = sorted(names, key=byte_key)
    known = protogen_records.check_records(p)
    if p.types or p.handlers:
        protogen_messages.check_messages(p, known)
        protogen_dispatch.check_dispatch(p)
    positions = {
        "field": {n: i for i, n in enumerate(p.fields)},
        "receive": {e[2]: i for i, e in enumerate(p.receive)},
        "send": {e[2]: i for i, e in enumerate(p.send)},
    }
    counts = {"fields": len(p.fields), "receive": len(p.receive), "send": len(p.send),
              "records": sum(1 for _, t in p.types if isinstance(t, protogen_records.Record))}
    for where, words in p.expects:
        if len(words) == 2 and words[0] in counts:
            want = parse_int(words[1], where)
            if counts[words[0]] != want:
                raise TableError("%s: %s count is %d, expected %d" % (where, words[0], counts[words[0]], want))
        elif len(words) == 3 and words[0] in positions:
            want = parse_int(words[2], where)
            have = positions[words[0]].get(words[1])
            if have != want:
                raise TableError("%s: %s %s is at %s, expected %d" % (where, words[0], words[1], have, want))
        else:
            raise TableError("%s: bad expect line" % where)


def c_string(text):
    out = []
    for ch in text:
        if ch in '\\"':
            out.append("\\" + ch)
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            out.append("\\%03o" % ord(ch))
    return '"' + "".join(out) + '"'


def render(p, table_name):
    n = p.interface
    head = ["// generated, do not edit: made by tools/protogen/protogen.py from %s" % table_name]
    h = head + [
        "// The %s protocol tables: message ids are table positions, field ids" % n,
        "// dictionary positions, every table in ascending byte order of its names.",
        "#pragma once",
        "",
        '#include "protocols/protocol_tables.h"',
        "",
        "inline constexpr const char* %s_INTERFACE_NAME = %s;" % (n, c_string(n)),
        "inline constexpr const char* %s_ROLE = %s;" % (n, c_string(p.role or "")),
        "inline constexpr const char* %s_BANNER = %s;" % (n, c_string(p.banner or "")),
        "inline constexpr int %s_RECEIVE_COUNT = %d;" % (n, len(p.receive)),
        "inline constexpr int %s_SEND_COUNT = %d;" % (n, len(p.send)),
        "inline constexpr int %s_FIELD_COUNT = %d;" % (n, len(p.fields)),
        "",
        "extern const ProtocolMessageEntry %s_receive_table[%d];" % (n, max(1, len(p.receive))),
        "extern const ProtocolMessageEntry %s_send_table[%d];" % (n, max(1, len(p.send))),
        "extern const char* const %s_fields[%d];" % (n, max(1, len(p.fields))),
        "",
        "// Received-message ids.",
        "enum %s_receive_id : int {" % n,
    ]
    h += ["    %s_R_%s = %d," % (n, e[2], i) for i, e in enumerate(p.receive)]
    h += ["};", "", "// Sent-message ids (the local ones; the peer's come from negotiation).",
          "enum %s_send_id : int {" % n]
    h += ["    %s_S_%s = %d," % (n, e[2], i) for i, e in enumerate(p.send)]
    h += ["};", "", "// Static field ids.", "enum %s_field_id : int {" % n]
    h += ["    %s_F_%s = %d," % (n, f, i) for i, f in enumerate(p.fields)]
    h += ["};", ""]

    c = head + ['#include "protocols/%s_tables.h"' % n, ""]
    for table, entries in (("receive", p.receive), ("send", p.send)):
        c.append("const ProtocolMessageEntry %s_%s_table[%d] = {" % (n, table, max(1, len(entries))))
        for _, ident, name, flags, sig in entries:
            c.append("    {%s, %s, %d, 0x%x}," % (c_string(name), c_string(sig), ident, flags))
        if not entries:
            c.append("    {nullptr, nullptr, 0, 0},")
        c.append("};")
        c.append("")
    c.append("const char* const %s_fields[%d] = {" % (n, max(1, len(p.fields))))
    c += ["    %s," % c_string(f) for f in p.fields] or ["    nullptr,"]
    c.append("};")
    c.append("")
    rh, rc = protogen_records.render_records(p, ["// generated, do not edit: made by tools/protogen/protogen.py from %s"
                                                 % table_name])
    hh = protogen_messages.render_handlers(p, ["// generated, do not edit: made by tools/protogen/protogen.py from %s"
                                               % table_name])
    out = {"%s_tables.h" % n: "\n".join(h), "%s_tables.cpp" % n: "\n".join(c),
           "%s_records.h" % n: rh, "%s_records.cpp" % n: rc, "%s_handlers.h" % n: hh}
    if p.class_name:
        gen = ["// generated, do not edit: made by tools/protogen/protogen.py from %s" % table_name]
        out["%s_handlers.h" % n] = hh + "\n".join(protogen_dispatch.render_senders(p))
        out["%s_dispatch.cpp" % n] = protogen_dispatch.render_dispatch(p, gen)
        out["%s_send.cpp" % n] = protogen_dispatch.render_send(p, gen)
    return out


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return False
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
    return True


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--input", required=True)
    ap.add_argument("--outdir", required=True)
    ap.add_argument("--stamp")
    args = ap.parse_args(argv)
    try:
        p = read_table(args.input)
    except (TableError, RecordError, OSError) as e:
        print("protogen: error: %s" % e, file=sys.stderr)
        return 1
    os.makedirs(args.outdir, exist_ok=True)
    for name, text in render(p, os.path.basename(args.input)).items():
        write_if_changed(os.path.join(args.outdir, name), text)
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
