"""Record types of a protocol table: parsing the record and custom lines,
checking them against the message signatures, and writing the record
codecs (<Name>_records.h/.cpp).

A record line names the type of one structure of the signatures and gives
its text exactly as the signatures spell it; a nested structure, or the
element structure of an array, is found by its text among the types
declared before it, so one type serves every field of the same structure.
A union line names the members of a "{??union??}" record member: each
member is an earlier record type (or one bare field) chosen by codes; the
record member names its union and the member whose value selects it
(u=union:TYPE:SELECTOR). On the wire the union is the code under the
literal tag 0, then the chosen member; the reader chooses by that code, the
log by the selector. A custom line names a hand-written type: either the body of a "{}" field
(level=body: the operations put and get raw words inside the record field
that the caller opens) or a whole structure of the signatures (level=fields:
the operations put and get tagged fields, like a generated record).

Every generated type has init, log, write and read; destroy when it owns
something or holds a custom member. Readers bound every array by the bytes
left in the message before allocating and set each count member to the
number of elements they really decoded, so that log, destroy and the
handlers, which walk the count member, never walk past the storage.
"""

import re

NAME_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
WIDTH = {"%u1%": 1, "%u2%": 2, "%u4%": 4, "%u8%": 8}
CTYPE = {1: "uint8_t", 2: "uint16_t", 4: "uint32_t", 8: "uint64_t"}
# bool: a C++ bool; flag: one byte held as 0 or 1 (for records that a union
# overlays, where a C++ bool could hold another member's byte); dec: logged
# "%d"; signed: one-byte values widened as signed when logged.
MEMBER_KINDS = ("bool", "flag", "dec", "signed")
RECORD_FLAGS = ("extern", "signed", "flagsdestroy", "twin")
CUSTOM_KEYS = ("type", "prefix", "level", "ops", "construct", "pass")


class RecordError(Exception):
    pass


class Member:
    def __init__(self, name, kind, **kw):
        self.name = name
        self.kind = kind          # scalar str custom union record list dar ar
        self.width = kw.get("width")
        self.count = kw.get("count")    # count member (list, dar) or element count (ar)
        self.text = kw.get("text")      # structure text (record), element text (list)
        self.elem = kw.get("elem")      # list element kind: str custom record
        self.annot = None               # bool dec signed, or a custom name
        self.type = None                # resolved Record, Custom or Union
        self.path = kw.get("path", False)   # %fn%: a text naming a file
        self.init = None                # initial value other than 0 (init:VALUE)
        self.select = None              # a union's selecting member (union:TYPE:SELECTOR)


def parse_structure(text, where):
    """The members of one structure text "{...}"."""
    pos = [0]

    def fail(what):
        raise RecordError("%s: %s at offset %d of %r" % (where, what, pos[0], text))

    def take(lit):
        if text.startswith(lit, pos[0]):
            pos[0] += len(lit)
            return True
        return False

    def expect(lit):
        if not take(lit):
            fail("expected %r" % lit)

    def name():
        m = NAME_RE.match(text, pos[0])
        if not m:
            fail("expected a name")
        pos[0] = m.end()
        return m.group(0)

    def width():
        for k, w in WIDTH.items():
            if take(k):
                return w
        fail("expected a scalar kind")

    def braces():
        # The text of the structure starting at pos, braces included.
        start = pos[0]
        depth = 0
        while pos[0] < len(text):
            ch = text[pos[0]]
            pos[0] += 1
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                if depth == 0:
                    return text[start:pos[0]]
        fail("unclosed structure")

    expect("{")
    members = []
    while not take("}"):
        n = name()
        expect(":")
        if take("%str%"):
            m = Member(n, "str")
        elif take("%fn%"):
            m = Member(n, "str", path=True)
        elif take("%r4%"):
            m = Member(n, "real", width=4)
        elif take("{}"):
            m = Member(n, "custom")
        elif take("{??union??}"):
            m = Member(n, "union")
        elif text.startswith("{", pos[0]):
            m = Member(n, "record", text=braces())
        elif text.startswith("%u", pos[0]):
            m = Member(n, "scalar", width=width())
        elif take("*("):
            c = name()
            expect(")[")
            if take("%str%"):
                m = Member(n, "list", count=c, elem="str")
            elif take("{}"):
                m = Member(n, "list", count=c, elem="custom")
            else:
                m = Member(n, "list", count=c, elem="record", text=braces())
            expect("]")
        elif take("%dar%("):
            c = name()
            expect(", ")
            m = Member(n, "dar", count=c, width=width())
            expect(")")
        elif take("%ar%("):
            k = re.compile(r"[1-9][0-9]*").match(text, pos[0])
            if not k:
                fail("expected an element count")
            pos[0] = k.end()
            expect(", ")
            m = Member(n, "ar", count=int(k.group(0)), width=width())
            expect(")")
        else:
            fail("unknown kind")
        expect(" ")
        members.append(m)
    if pos[0] != len(text):
        fail("text after the structure")
    return members


class Custom:
    def __init__(self, name, options, text, where):
        self.name = name
        self.text = text
        self.generated = False
        for k in options:
            if k not in CUSTOM_KEYS:
                raise RecordError("%s: unknown custom option %r" % (where, k))
        self.ctype = options.get("type", name)
        self.prefix = options.get("prefix", name)
        self.level = options.get("level", "body")
        if self.level not in ("body", "fields"):
            raise RecordError("%s: level must be body or fields" % where)
        if (self.level == "body") != (text is None):
            raise RecordError("%s: a body custom has no structure text, a fields custom has one" % where)
        self.ops = options.get("ops", "idlwr")
        if set(self.ops) - set("idlwr"):
            raise RecordError("%s: ops are letters of idlwr" % where)
        # How an element holding this type is constructed: "init" calls the
        # type's init, anything else names a function taking a pointer.
        self.construct = options.get("construct")
        # pass=ref: a handler takes a request value of the type by reference.
        self.by_reference = options.get("pass") == "ref"

    def has(self, op):
        return op in self.ops


class Record:
    def __init__(self, name, text, flags, annots, hidden, where):
        self.name = name
        self.text = text
        self.where = where
        self.generated = True
        self.extern = "extern" in flags
        self.signed = "signed" in flags
        self.flags_destroy = "flagsdestroy" in flags
        # A second type of an earlier type's structure, never found by it.
        self.twin = "twin" in flags
        self.members = parse_structure(text, where)
        self.hidden = hidden  # (name, custom name, after member) or None
        names = [m.name for m in self.members]
        for n, a in annots.items():
            if n not in names:
                raise RecordError("%s: %s has no member %r" % (where, name, n))
            # Annotations joined by ",": a kind or custom type, init:VALUE,
            # union:TYPE:SELECTOR.
            for part in a.split(","):
                m = self.member(n)
                if part.startswith("init:"):
                    m.init = part[len("init:"):]
                elif part.startswith("union:") and len(part.split(":")) == 3:
                    m.annot, m.select = part.split(":")[1:]
                else:
                    m.annot = part

    def member(self, name):
        for m in self.members:
            if m.name == name:
                return m
        return None

    @property
    def prefix(self):
        return self.name.lower()

    def byte_block(self):
        """Integers ending in a byte array counted by one of them: a block
        that a reader may take where it lies in the message."""
        ms = self.members
        return bool(ms) and ms[-1].kind == "dar" and ms[-1].width == 1 and \
            all(m.kind == "scalar" for m in ms[:-1]) and ms[-1].count in [m.name for m in ms[:-1]]

    def resolve(self, known, where):
        counted = {}
        for i, m in enumerate(self.members):
            if m.kind == "union":
                u = known.get(m.annot)
                sel = self.member(m.select) if m.select else None
                if not isinstance(u, Union):
                    raise RecordError("%s: %s: a union belongs to a hand-written type or a union line "
                                      "(member=union:TYPE:SELECTOR)" % (where, self.name))
                if sel is None or sel.kind != "scalar" or sel.width != 4:
                    raise RecordError("%s: %s.%s: selector %r is not a 32-bit member"
                                      % (where, self.name, m.name, m.select))
                m.type = u
                continue
            if m.init is not None:
                if m.kind != "scalar" or m.annot in ("bool", "flag") or not re.fullmatch(r"-?(0x[0-9a-fA-F]+|[0-9]+)", m.init):
                    raise RecordError("%s: %s.%s: init fits an integer member only" % (where, self.name, m.name))
            if m.kind == "custom" or (m.kind == "list" and m.elem == "custom"):
                c = known.get(m.annot)
                if not isinstance(c, Custom) or c.level != "body":
                    raise RecordError("%s: %s.%s: \"{}\" needs a body custom type (member=TYPE)"
                                      % (where, self.name, m.name))
                m.type = c
            elif m.annot is not None and m.annot not in MEMBER_KINDS:
                raise RecordError("%s: %s.%s: bad annotation %r" % (where, self.name, m.name, m.annot))
            if m.annot == "flag" and not (m.kind == "scalar" and m.width == 1):
                raise RecordError("%s: %s.%s: flag fits a %%u1%% member only" % (where, self.name, m.name))
            if m.annot in ("bool", "dec", "signed") and not (m.kind == "scalar" or
                                                             (m.annot == "signed" and m.kind == "ar")):
                raise RecordError("%s: %s.%s: %s fits a scalar only" % (where, self.name, m.name, m.annot))
            if m.kind == "record" or (m.kind == "list" and m.elem == "record"):
                m.type = find_structure(known, m.text, "%s: %s.%s" % (where, self.name, m.name))
            if m.kind in ("list", "dar"):
                c = self.member(m.count)
                if c is None or self.members.index(c) >= i or c.kind != "scalar" or c.width != 4:
                    raise RecordError("%s: %s.%s: count %r is not a 32-bit member before it"
                                      % (where, self.name, m.name, m.count))
                if m.count in counted:
                    raise RecordError("%s: %s: %r counts both %s and %s"
                                      % (where, self.name, m.count, counted[m.count], m.name))
                counted[m.count] = m.name
        if self.hidden:
            hn, hc, after = self.hidden
            c = known.get(hc)
            if not isinstance(c, Custom) or self.member(after) is None or self.member(hn):
                raise RecordError("%s: %s: bad hidden member" % (where, self.name))
            self.hidden = (hn, c, after)

    def has_destroy(self):
        for m in self.members:
            if m.kind in ("str", "dar", "list", "custom"):
                return True
            if m.kind == "record" and m.type.has("d"):
                return True
        return self.flags_destroy

    def needs_construct(self):
        """Whether elements of this type are built by init rather than left
        zero-filled: the type holds a member that its custom type constructs,
        or one with an initial value."""
        for m in self.members:
            if m.init is not None:
                return True
            if m.kind == "custom" and m.type.construct:
                return True
            if m.kind == "record" and isinstance(m.type, Custom) and m.type.construct:
                return True
            if m.kind == "record" and isinstance(m.type, Record) and m.type.needs_construct():
                return True
        return bool(self.hidden)

    def has(self, op):
        return op != "d" or self.has_destroy()


def find_structure(known, text, where):
    hits = [t for t in known.values() if t.text == text and not getattr(t, "twin", False)]
    if not hits:
        raise RecordError("%s: no record type declared before it for %r" % (where, text))
    if len(hits) > 1:
        raise RecordError("%s: %s share the structure %r" % (where, " and ".join(t.name for t in hits), text))
    return hits[0]


class Union:
    """A union of earlier record types (and bare fields), chosen by codes."""

    text = None
    twin = False
    generated = True

    def __init__(self, name, arms, where):
        self.name = name
        self.where = where
        # (codes, member name, record type name or scalar kind, log label)
        self.arms = arms

    @property
    def prefix(self):
        return self.name.lower()

    def has(self, op):
        return op != "d"

    def has_destroy(self):
        return False

    def needs_construct(self):
        return False

    def resolve(self, known, where):
        seen, names = set(), set()
        resolved = []
        for codes, member, tname, label in self.arms:
            for c in codes:
                if c in seen:
                    raise RecordError("%s: %s: code %d chooses two members" % (where, self.name, c))
                seen.add(c)
            if member in names:
                raise RecordError("%s: %s: member %s given twice" % (where, self.name, member))
            names.add(member)
            if tname in WIDTH:
                t = WIDTH[tname]
            else:
                t = known.get(tname)
                if not isinstance(t, Record) or t.has_destroy() or t.needs_construct():
                    raise RecordError("%s: %s.%s: %r is not an earlier record type owning nothing"
                                      % (where, self.name, member, tname))
                # Another member's bytes may stand where a bool would: hold
                # such members as bytes (flag) instead.
                if any(m.annot == "bool" for m in t.members):
                    raise RecordError("%s: %s.%s: %s holds a C++ bool; a union member uses flag"
                                      % (where, self.name, member, tname))
            resolved.append((codes, member, t, label))
        self.arms = resolved


def parse_union_line(words, fragments, where, join_pieces):
    """union NAME CODE[,CODE]...=MEMBER:TYPE[:LOG_LABEL]...  (TYPE: a record
    type or a scalar kind such as %u4%)"""
    name = words[0][0]
    arms = []
    for w, quoted in words[1:]:
        codes, sep, rest = w.partition("=")
        parts = rest.split(":")
        if quoted or not sep or len(parts) not in (2, 3) or not re.fullmatch(r"[0-9]+(,[0-9]+)*", codes):
            raise RecordError("%s: union arms are CODE[,CODE]...=MEMBER:TYPE[:LABEL]" % where)
        if not NAME_RE.fullmatch(parts[0]):
            raise RecordError("%s: bad union member name %r" % (where, parts[0]))
        arms.append(([int(c) for c in codes.split(",")], parts[0], parts[1],
                     parts[2] if len(parts) == 3 else parts[0]))
    if not arms:
        raise RecordError("%s: a union needs members" % where)
    return Union(name, arms, where)


def parse_record_line(words, fragments, where, join_pieces):
    """record NAME [flag | member=kind | hidden=name:CUSTOM:after]... SIGNATURE"""
    name = words[0][0]
    flags, annots, hidden = set(), {}, None
    i = 1
    while i < len(words) and not words[i][1] and words[i][0] not in fragments:
        w = words[i][0]
        if w in RECORD_FLAGS:
            flags.add(w)
        elif w.startswith("hidden=") and w.count(":") == 2:
            hidden = tuple(w[len("hidden="):].split(":"))
        elif "=" in w:
            k, v = w.split("=", 1)
            annots[k] = v
        else:
            raise RecordError("%s: unknown record option %r" % (where, w))
        i += 1
    return Record(name, join_pieces(words[i:]).rstrip(), flags, annots, hidden, where)


def parse_custom_line(words, fragments, where, join_pieces):
    """custom NAME [key=value]... [SIGNATURE]"""
    name = words[0][0]
    options = {}
    i = 1
    while i < len(words) and not words[i][1] and words[i][0] not in fragments:
        k, _, v = words[i][0].partition("=")
        options[k] = v
        i += 1
    text = join_pieces(words[i:]).rstrip() if i < len(words) else None
    return Custom(name, options, text, where)


def check_records(p):
    """Resolves the declared types in order; answers them by name."""
    known = {}
    for where, t in p.types:
        if t.name in known:
            raise RecordError("%s: type %s declared twice" % (where, t.name))
        if not NAME_RE.fullmatch(t.name):
            raise RecordError("%s: bad type name %r" % (where, t.name))
        if isinstance(t, (Record, Union)):
            t.resolve(known, where)
        known[t.name] = t
    fields = set(p.fields)
    for where, t in p.types:
        if isinstance(t, Record):
            for m in t.members:
                if m.name not in fields:
                    raise RecordError("%s: %s.%s is not a dictionary name" % (where, t.name, m.name))
        if isinstance(t, Union):
            for _, member, _, _ in t.arms:
                if member not in fields:
                    raise RecordError("%s: %s.%s is not a dictionary name" % (where, t.name, member))
    return known


# ---------------------------------------------------------------------------
# Code

def member_ctype(r, m):
    signed = r.signed or m.annot == "signed"
    if m.kind == "scalar":
        if m.annot == "bool":
            return "bool"
        if m.width == 1 and signed:
            return "int8_t"
        return CTYPE[m.width]
    if m.kind == "str":
        return "char*"
    if m.kind == "real":
        return "float"
    if m.kind in ("custom", "record", "union"):
        return m.type.ctype if isinstance(m.type, Custom) else m.type.name
    if m.kind == "dar":
        return CTYPE[m.width] + "*"
    if m.kind == "list":
        if m.elem == "str":
            return "char**"
        return (m.type.ctype if isinstance(m.type, Custom) else m.type.name) + "*"
    raise AssertionError(m.kind)


def struct_lines(r):
    out = ["struct %s {" % r.name]
    for m in r.members:
        if m.kind == "ar":
            ct = "char" if (r.signed or m.annot == "signed") else CTYPE[m.width]
            out.append("    %s %s[%d];" % (ct, m.name, m.count))
        else:
            out.append("    %s %s;" % (member_ctype(r, m), m.name))
        if r.hidden and r.hidden[2] == m.name:
            out.append("    %s %s;  // not on the wire" % (r.hidden[1].ctype, r.hidden[0]))
    out.append("};")
    return out


def union_lines(u):
    out = ["union %s {" % u.name]
    for _, member, t, _ in u.arms:
        out.append("    %s %s;" % (CTYPE[t] if isinstance(t, int) else t.name, member))
    return out + ["};"]


def union_decls(u):
    n, p = (u.name, u.prefix)
    return ["void %s_log(const %s& u, uint32_t code, STPLog& log);" % (p, n),
            "void %s_write(const %s& u, uint32_t code, STPMessage& m);" % (p, n),
            "void %s_read(%s* u, STPMessage& m, const int32_t* peer);" % (p, n)]


def op_decls(t):
    n, p = (t.name, t.prefix)
    out = []
    out.append("void %s_init(%s* r);" % (p, n))
    if t.has_destroy():
        if t.flags_destroy:
            out.append("// Bit 0 of flags: release the record itself as well.")
            out.append("void %s_destroy(%s* r, uint32_t flags);" % (p, n))
        else:
            out.append("void %s_destroy(%s* r);" % (p, n))
    out.append("void %s_log(const %s& r, STPLog& log);" % (p, n))
    out.append("void %s_write(const %s& r, STPMessage& m);" % (p, n))
    out.append("void %s_read(%s* r, STPMessage& m, const int32_t* peer);" % (p, n))
    if t.byte_block():
        out.append("// As read, with the bytes where they lie in the message (valid while it")
        out.append("// lives; never freed): true. A peer that stored the elements in another")
        out.append("// size gets a converted copy the caller frees (%s_destroy): false." % p)
        out.append("bool %s_view(%s* r, STPMessage& m, const int32_t* peer);" % (p, n))
    return out


class Emitter:
    def __init__(self, iface):
        self.iface = iface
        self.lines = []

    def f(self, name):
        return "%s_F_%s" % (self.iface, name)

    def emit(self, text, indent=1):
        self.lines.append("    " * indent + text)

    # -- init -------------------------------------------------------------
    def init(self, r):
        self.lines.append("void %s_init(%s* r) {" % (r.prefix, r.name))
        self.emit("std::memset(static_cast<void*>(r), 0, sizeof *r);")
        for m in r.members:
            self.construct_member(m, "r->" + m.name)
            if m.init is not None:
                self.emit("r->%s = %s;" % (m.name, m.init))
        if r.hidden:
            self.construct_custom(r.hidden[1], "r->" + r.hidden[0], hidden=True)
        self.lines += ["}", ""]

    def construct_custom(self, c, ref, hidden=False, indent=1):
        if c.construct and c.construct != "init":
            self.emit("%s(&%s);" % (c.construct, ref), indent)
        elif c.has("i") and (c.construct or not hidden):
            self.emit("%s_init(&%s);" % (c.prefix, ref), indent)

    def construct_member(self, m, ref):
        if m.kind == "custom":
            self.construct_custom(m.type, ref)
        elif m.kind == "record":
            if isinstance(m.type, Custom):
                self.construct_custom(m.type, ref)
            elif m.type.needs_construct():
                self.emit("%s_init(&%s);" % (m.type.prefix, ref))

    # -- destroy ----------------------------------------------------------
    def destroy_value(self, t, ref, indent):
        if isinstance(t, Custom):
            if t.has("d"):
                self.emit("%s_destroy(&%s);" % (t.prefix, ref), indent)
        elif t.has_destroy():
            extra = ", 0" if t.flags_destroy else ""
            self.emit("%s_destroy(&%s%s);" % (t.prefix, ref, extra), indent)

    def destroy(self, r):
        if not r.has_destroy():
            return
        if r.flags_destroy:
            self.lines.append("void %s_destroy(%s* r, uint32_t flags) {" % (r.prefix, r.name))
        else:
            self.lines.append("void %s_destroy(%s* r) {" % (r.prefix, r.name))
        start = len(self.lines)
        for m in r.members:
            ref = "r->" + m.name
            if m.kind in ("str", "dar"):
                self.emit("gen_free_hook(%s);" % ref)
            elif m.kind in ("custom", "record"):
                self.destroy_value(m.type, ref, 1)
            elif m.kind == "list":
                if m.elem == "str":
                    self.emit("for (uint32_t i = 0; %s && i < r->%s; ++i) gen_free_hook(%s[i]);"
                              % (ref, m.count, ref))
                elif m.type.has("d"):
                    self.emit("for (uint32_t i = 0; %s && i < r->%s; ++i) {" % (ref, m.count))
                    self.destroy_value(m.type, "%s[i]" % ref, 2)
                    self.emit("}")
                self.emit("gen_free_hook(%s);" % ref)
        if r.flags_destroy:
            self.emit("if (flags & 1) gen_free_hook(r);")
        elif len(self.lines) == start:
            self.emit("(void)r;  // its members own nothing")
        self.lines += ["}", ""]

    # -- log --------------------------------------------------------------
    def log_scalar(self, r, m, ref, sep):
        if m.annot == "dec":
            self.emit('log.printf("%%d", static_cast<int32_t>(%s));' % ref)
        elif m.width == 8:
            self.emit("log.appendHex64(%s, %s);" % (ref, sep))
        elif (r.signed or m.annot == "signed") and m.width == 1:
            self.emit("log.appendHex(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(%s))), %s);"
                      % (ref, sep))
        else:
            self.emit("log.appendHex(static_cast<uint32_t>(%s), %s);" % (ref, sep))

    def log_value(self, t, ref, indent):
        self.emit("%s_log(%s, log);" % (t.prefix, ref), indent)

    def log(self, r):
        self.lines.append("void %s_log(const %s& r, STPLog& log) {" % (r.prefix, r.name))
        self.emit('log.append("{");')
        for i, m in enumerate(r.members):
            ref = "r." + m.name
            blank = " " if i > 0 else ""
            self.emit('log.append("%s%s:");' % (blank, m.name))
            if m.kind == "scalar":
                self.log_scalar(r, m, ref, "false")
            elif m.kind == "real":
                self.emit('log.printf("%%f", static_cast<double>(%s));' % ref)
            elif m.kind == "str":
                self.emit("log_quoted(log, %s);" % ref)
            elif m.kind in ("custom", "record"):
                self.log_value(m.type, ref, 1)
            elif m.kind == "union":
                self.emit("%s_log(%s, r.%s, log);" % (m.type.prefix, ref, m.select))
            elif m.kind == "ar":
                if r.signed or m.annot == "signed":
                    self.emit("for (char c : %s) log.appendHex(static_cast<uint32_t>(static_cast<int32_t>("
                              "static_cast<signed char>(c))), true);" % ref)
                else:
                    self.emit("for (uint32_t v : %s) log.appendHex(v, true);" % ref)
            elif m.kind == "dar":
                self.emit("log.appendHexEach(%s, r.%s);" % (ref, m.count))
            elif m.kind == "list":
                self.emit("for (uint32_t i = 0; %s && i < r.%s && !log.isFull(); ++i) {" % (ref, m.count))
                if m.elem == "str":
                    self.emit("log_quoted(log, %s[i]);" % ref, 2)
                else:
                    self.log_value(m.type, "%s[i]" % ref, 2)
                self.emit('log.append(", ");', 2)
                self.emit("}")
        self.emit('log.append("}");')
        self.lines += ["}", ""]

    # -- write ------------------------------------------------------------
    def write_nested(self, t, fid, ref, indent, select=None):
        self.emit("{", indent)
        self.emit("int32_t mark = 0;", indent + 1)
        self.emit("m.beginRecord(%s, &mark);" % fid, indent + 1)
        if isinstance(t, Custom) and t.level == "body":
            self.emit("%s_write(%s, m.bytes);" % (t.prefix, ref), indent + 1)
        elif select:
            self.emit("%s_write(%s, %s, m);" % (t.prefix, ref, select), indent + 1)
        else:
            self.emit("%s_write(%s, m);" % (t.prefix, ref), indent + 1)
        self.emit("m.closeField(mark);", indent + 1)
        self.emit("}", indent)

    def write(self, r):
        self.lines.append("void %s_write(const %s& r, STPMessage& m) {" % (r.prefix, r.name))
        for m in r.members:
            ref, fid = "r." + m.name, self.f(m.name)
            if m.kind == "scalar":
                put = {1: "putInt8", 2: "putInt16", 4: "putInt32", 8: "putInt64"}[m.width]
                cast = {1: "uint8_t", 2: "uint16_t", 4: "int32_t", 8: "int64_t"}[m.width]
                self.emit("m.%s(%s, static_cast<%s>(%s));" % (put, fid, cast, ref))
            elif m.kind == "real":
                self.emit("m.putFloat(%s, %s);" % (fid, ref))
            elif m.kind == "str":
                self.emit("m.putString(%s, %s);" % (fid, ref))
            elif m.kind in ("custom", "record"):
                self.write_nested(m.type, fid, ref, 1)
            elif m.kind == "union":
                self.write_nested(m.type, fid, ref, 1, select="r." + m.select)
            elif m.kind == "ar":
                self.emit("m.putArray(%s, %s, %d, %d);" % (fid, ref, m.count, m.width))
            elif m.kind == "dar":
                self.emit("m.putBytes(%s, %s, static_cast<int32_t>(r.%s), %d);" % (fid, ref, m.count, m.width))
            elif m.kind == "list":
                self.emit("m.putInt32(STP_FIELD_ID_LIST_COUNT, static_cast<int32_t>(r.%s));" % m.count)
                self.emit("for (uint32_t i = 0; %s && i < r.%s; ++i) {" % (ref, m.count))
                if m.elem == "str":
                    self.emit("m.putString(STP_FIELD_ID_LIST_ELEMENT, %s[i]);" % ref, 2)
                else:
                    self.write_nested(m.type, "STP_FIELD_ID_LIST_ELEMENT", "%s[i]" % ref, 2)
                self.emit("}")
        self.lines += ["}", ""]

    # -- read -------------------------------------------------------------
    def read_nested(self, t, fid, ref, indent):
        self.emit("{", indent)
        self.emit("uint64_t saved = 0;", indent + 1)
        self.emit("m.enterField(%s, &saved);" % fid, indent + 1)
        if isinstance(t, Custom) and t.level == "body":
            self.emit("%s_read(&%s, m.bytes);" % (t.prefix, ref), indent + 1)
        else:
            self.emit("%s_read(&%s, m, peer);" % (t.prefix, ref), indent + 1)
        self.emit("m.leaveField(saved);", indent + 1)
        self.emit("}", indent)

    def peer_fid(self, m):
        return "protocol_peer_field_id(peer, %s)" % self.f(m.name)

    def read_scalar(self, r, m, ref, fid, indent=1):
        get = {1: "getInt8", 2: "getInt16", 4: "getInt32", 8: "getInt64"}[m.width]
        if m.annot == "bool":
            self.emit("%s = m.%s(%s) != 0;" % (ref, get, fid), indent)
        elif m.annot == "flag":
            self.emit("%s = m.%s(%s) != 0 ? 1 : 0;" % (ref, get, fid), indent)
        else:
            self.emit("%s = static_cast<%s>(m.%s(%s));" % (ref, member_ctype(r, m), get, fid), indent)

    def read_counted(self, r, m, ref, fid, indent=1):
        self.emit("int32_t n = 0;", indent)
        self.emit("%s = static_cast<%s>(m.getArrayAlloc(%s, &n, %d));"
                  % (ref, member_ctype(r, m), fid, m.width), indent)
        self.emit("r->%s = static_cast<uint32_t>(n);" % m.count, indent)

    def view(self, r):
        """A byte block with its bytes where they lie, or a converted copy."""
        a = r.members[-1]
        self.lines.append("bool %s_view(%s* r, STPMessage& m, const int32_t* peer) {" % (r.prefix, r.name))
        for m in r.members[:-1]:
            self.read_scalar(r, m, "r->" + m.name, self.peer_fid(m))
        self.emit("uint32_t count = 0;")
        self.emit("if (m.getBytesRef(%s, &r->%s, &count)) {" % (self.peer_fid(a), a.name))
        self.emit("r->%s = count;" % a.count, 2)
        self.emit("return true;", 2)
        self.emit("}")
        self.read_counted(r, a, "r->" + a.name, self.peer_fid(a))
        self.emit("return false;")
        self.lines += ["}", ""]

    def read(self, r):
        self.lines.append("void %s_read(%s* r, STPMessage& m, const int32_t* peer) {" % (r.prefix, r.name))
        for m in r.members:
            ref = "r->" + m.name
            fid = self.peer_fid(m)
            if m.kind == "scalar":
                self.read_scalar(r, m, ref, fid)
            elif m.kind == "real":
                self.emit("%s = m.getFloat(%s);" % (ref, fid))
            elif m.kind == "str":
                self.emit("%s = m.getString(%s);" % (ref, fid))
            elif m.kind in ("custom", "record", "union"):
                self.read_nested(m.type, fid, ref, 1)
            elif m.kind == "ar":
                self.emit("m.getArray(%s, %s, %d, %d);" % (fid, ref, m.count, m.width))
            elif m.kind == "dar":
                self.emit("{")
                self.read_counted(r, m, ref, fid, 2)
                self.emit("}")
            elif m.kind == "list":
                self.read_list(r, m, ref)
        self.lines += ["}", ""]

    def read_list(self, r, m, ref):
        ctype = member_ctype(r, m)
        self.emit("{")
        self.emit("int32_t n = m.getListCount();", 2)
        self.emit("r->%s = static_cast<uint32_t>(n);" % m.count, 2)
        self.emit("%s = n > 0 ? static_cast<%s>(gen_calloc_hook(static_cast<size_t>(n), sizeof *%s)) : nullptr;"
                  % (ref, ctype, ref), 2)
        self.emit("for (int32_t i = 0; i < n; ++i) {", 2)
        if m.elem == "str":
            self.emit("%s[i] = m.getString(STP_FIELD_ID_LIST_ELEMENT);" % ref, 3)
        else:
            t = m.type
            if isinstance(t, Custom):
                if t.construct:
                    self.construct_custom(t, "%s[i]" % ref, indent=3)
            elif t.needs_construct():
                self.emit("%s_init(&%s[i]);" % (t.prefix, ref), 3)
            self.read_nested(t, "STP_FIELD_ID_LIST_ELEMENT", "%s[i]" % ref, 3)
        self.emit("}", 2)
        self.emit("}")


    # -- unions -----------------------------------------------------------
    def union_cases(self, u, arm_lines):
        """A switch over the codes; arm_lines(member, type, label) gives an
        arm's statements. A code without a member does nothing."""
        self.emit("switch (code) {")
        for codes, member, t, label in u.arms:
            for c in codes:
                self.emit("case %d:" % c)
            for line in arm_lines(member, t, label):
                self.emit(line, 2)
            self.emit("break;", 2)
        self.emit("default:")
        self.emit("break;", 2)
        self.emit("}")

    def union(self, u):
        n, p = u.name, u.prefix

        def log_arm(member, t, label):
            if isinstance(t, int):
                hexf = "appendHex64" if t == 8 else "appendHex"
                return ['log.append("{%s:");' % label, "log.%s(u.%s, false);" % (hexf, member), 'log.append("}");']
            return ['log.append("{%s:");' % label, "%s_log(u.%s, log);" % (t.prefix, member), 'log.append("}");']

        def write_arm(member, t, label):
            if isinstance(t, int):
                put = {1: "putInt8", 2: "putInt16", 4: "putInt32", 8: "putInt64"}[t]
                cast = {1: "uint8_t", 2: "uint16_t", 4: "int32_t", 8: "int64_t"}[t]
                return ["m.%s(%s, static_cast<%s>(u.%s));" % (put, self.f(member), cast, member)]
            return ["{", "    int32_t mark = 0;", "    m.beginRecord(%s, &mark);" % self.f(member),
                    "    %s_write(u.%s, m);" % (t.prefix, member), "    m.closeField(mark);", "}"]

        def read_arm(member, t, label):
            fid = "protocol_peer_field_id(peer, %s)" % self.f(member)
            if isinstance(t, int):
                get = {1: "getInt8", 2: "getInt16", 4: "getInt32", 8: "getInt64"}[t]
                return ["u->%s = static_cast<%s>(m.%s(%s));" % (member, CTYPE[t], get, fid)]
            return ["{", "    uint64_t saved = 0;", "    m.enterField(%s, &saved);" % fid,
                    "    %s_read(&u->%s, m, peer);" % (t.prefix, member), "    m.leaveField(saved);", "}"]

        self.lines.append("void %s_log(const %s& u, uint32_t code, STPLog& log) {" % (p, n))
        self.union_cases(u, log_arm)
        self.lines += ["}", ""]
        self.lines.append("void %s_write(const %s& u, uint32_t code, STPMessage& m) {" % (p, n))
        self.emit("m.putInt32(PROTOCOL_UNION_CODE_TAG, static_cast<int32_t>(code));")
        self.union_cases(u, write_arm)
        self.lines += ["}", ""]
        self.lines.append("void %s_read(%s* u, STPMessage& m, const int32_t* peer) {" % (p, n))
        self.emit("// The code inside the union chooses, not the enclosing record's selector.")
        self.emit("const uint32_t code = static_cast<uint32_t>(m.getInt32(PROTOCOL_UNION_CODE_TAG));")
        self.union_cases(u, read_arm)
        self.lines += ["}", ""]


def render_records(p, head):
    n = p.interface
    records = [t for _, t in p.types if isinstance(t, Record)]
    h = head + [
        "// The %s record types: one per structure of the signatures, with the" % n,
        "// operations init, destroy (types that own something), log, write and",
        "// read. write puts the members as fields at the message's current level",
        "// and read takes them from its current read window; the caller opens and",
        "// enters the enclosing record field. A reader never fails: absent fields",
        "// read as 0, null or empty, and every count member ends up equal to the",
        "// number of elements the reader allocated.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
    ]
    h += ['#include "%s"' % inc for inc in p.includes]
    h += ['#include "protocols/%s_tables.h"' % n,
          '#include "shared/stp_transport/STPLog.h"',
          '#include "shared/stp_transport/STPMessage.h"', ""]
    for _, t in p.types:
        if isinstance(t, Union):
            h += union_lines(t) + [""]
        elif isinstance(t, Record) and not t.extern:
            h += struct_lines(t) + [""]
    for _, t in p.types:
        if isinstance(t, Union):
            h += union_decls(t) + [""]
        elif isinstance(t, Record):
            h += op_decls(t) + [""]
    h.append("// Every record type, for code that treats them alike (fuzzing, tests):")
    h.append("// X(TYPE, function prefix, destroy: 0 none, 1 plain, 2 with a flags word).")
    h.append("#define %s_RECORD_TYPES(X) \\" % n)
    for r in records:
        kind = 0 if not r.has_destroy() else (2 if r.flags_destroy else 1)
        h.append("    X(%s, %s, %d) \\" % (r.name, r.prefix, kind))
    h += ["", ""]
    h.append("// Every record with a <prefix>_view reader:")
    h.append("// X(TYPE, function prefix, array member, count member).")
    h.append("#define %s_BYTE_BLOCK_TYPES(X) \\" % n)
    for r in records:
        if r.byte_block():
            h.append("    X(%s, %s, %s, %s) \\" % (r.name, r.prefix, r.members[-1].name, r.members[-1].count))
    h += ["", ""]

    c = head + ['#include "protocols/%s_records.h"' % n, "", "#include <cstring>", "",
                '#include "shared/gen_memory.h"', "", "namespace {", "",
                "// A text member in double quotes; a null one as an empty pair.",
                "[[maybe_unused]] void log_quoted(STPLog& log, const char* text) {",
                '    log.append("\\"");', "    log.append(text);", '    log.append("\\"");', "}", "",
                "}  // namespace", ""]
    e = Emitter(n)
    for _, u in p.types:
        if isinstance(u, Union):
            e.union(u)
    for r in records:
        e.init(r)
        e.destroy(r)
        e.log(r)
        e.write(r)
        e.read(r)
        if r.byte_block():
            e.view(r)
    c += e.lines
    return "\n".join(h), "\n".join(c)
