"""The types of the messages' own fields, and the handler operations of the
received messages (<Name>_handlers.h).

Every top-level field of every signature gets a type: scalars and strings
by their kind, structures by their text among the declared types, "{}"
fields by a field_type line or else the field_default type. A field_type
line also picks the second type of a shared structure (a twin).

Handler lines give the received messages' handler operations in
declaration order; each takes the request fields in signature order
(integers by value, texts as const char*, custom values and records by
value, types passed by reference as references, a top-level record array
as a pointer to its first element), then a pointer per reply field, then
the reply fields named by last= by value.
"""

from protogen_records import Custom, Record, RecordError, find_structure, parse_structure, CTYPE, NAME_RE


class Field:
    def __init__(self, member, type_, cbool=False):
        self.m = member
        self.type = type_   # Custom, Record or None for scalars and strings
        self.cbool = cbool  # a %u1% field held as a C++ bool (u1_type bool)


def type_of(known, p, msg, m, where):
    chosen = p.field_types.get(msg, {}).get(m.name)
    if m.kind in ("scalar", "real", "str", "ar", "dar"):
        if chosen:
            raise RecordError("%s: %s.%s: a %s field takes no type" % (where, msg, m.name, m.kind))
        return None
    if m.kind == "union":
        raise RecordError("%s: %s.%s: a union cannot stand in a message" % (where, msg, m.name))
    if chosen:
        t = known.get(chosen)
        if t is None:
            raise RecordError("%s: %s.%s: unknown type %r" % (where, msg, m.name, chosen))
        if m.kind == "custom" and not (isinstance(t, Custom) and t.level == "body"):
            raise RecordError("%s: %s.%s: \"{}\" needs a body custom type" % (where, msg, m.name))
        text = m.text
        if m.kind in ("record", "list") and m.elem != "custom" and t.text != text:
            raise RecordError("%s: %s.%s: %s has another structure" % (where, msg, m.name, chosen))
        return t
    if m.kind == "custom" or (m.kind == "list" and m.elem == "custom"):
        t = known.get(p.field_default)
        if not isinstance(t, Custom) or t.level != "body":
            raise RecordError("%s: %s.%s: \"{}\" needs field_type or a field_default body type"
                              % (where, msg, m.name))
        return t
    if m.kind == "list" and m.elem == "str":
        return None
    return find_structure(known, m.text, "%s: %s.%s" % (where, msg, m.name))


def is_cbool(p, msg, m):
    return (p.u1_bool and m.kind == "scalar" and m.width == 1 and
            p.field_options.get(msg, {}).get(m.name) not in ("bool", "byte"))


def check_messages(p, known):
    """Resolves every top-level field; checks field_type and handler lines."""
    p.message_fields = {}
    names = {"receive": {e[2] for e in p.receive}, "send": {e[2] for e in p.send}}
    for msg, chosen in p.field_types.items():
        if msg not in names["receive"] | names["send"]:
            raise RecordError("field_type: no message %r" % msg)
    for table in ("receive", "send"):
        for where, _, name, _, sig in getattr(p, table):
            halves = sig.split("| ") if "| " in sig else [sig, ""]
            sides = []
            for half in halves:
                members = parse_structure("{" + half + "}", where) if half.strip() else []
                sides.append([Field(m, type_of(known, p, name, m, where), is_cbool(p, name, m)) for m in members])
            for field in p.field_types.get(name, {}):
                if not any(f.m.name == field for side in sides for f in side):
                    raise RecordError("%s: field_type: %s has no field %r" % (where, name, field))
            p.message_fields[(table, name)] = sides
    seen = set()
    for where, name, pure, last in p.handlers:
        if name not in names["receive"]:
            raise RecordError("%s: handler of a message not received: %r" % (where, name))
        if name in seen:
            raise RecordError("%s: handler %s given twice" % (where, name))
        seen.add(name)
        reply = p.message_fields[("receive", name)][1]
        for n in last:
            if not any(f.m.name == n for f in reply):
                raise RecordError("%s: handler %s: last=%s is not a reply field" % (where, name, n))
    if p.handlers and seen != names["receive"]:
        missing = sorted(names["receive"] - seen)
        raise RecordError("handler lines missing for %s" % ", ".join(missing))


def ctype(f):
    t = f.type
    if t is None:
        if f.m.kind in ("ar", "dar"):
            return "const %s*" % CTYPE[f.m.width]
        if f.cbool:
            return "bool"
        if f.m.kind == "real":
            return "float"
        return "const char*" if f.m.kind == "str" else CTYPE[f.m.width]
    return t.ctype if isinstance(t, Custom) else t.name


def request_param(f):
    m, t = f.m, f.type
    if m.kind in ("ar", "dar"):
        return "const %s*" % CTYPE[m.width]
    if m.kind == "list":
        if m.elem == "str":
            return "char**"
        return ctype(f) + "*"
    if isinstance(t, Custom) and t.by_reference:
        return ctype(f) + "&"
    return ctype(f)


def reply_param(f):
    m = f.m
    if m.kind == "list":
        raise RecordError("a record array cannot stand among the reply fields (%s)" % m.name)
    if m.kind == "str":
        return "char**"
    if m.kind == "ar":
        return "%s*" % CTYPE[m.width]  # the slot's first element
    if m.kind == "dar":
        return "%s**" % CTYPE[m.width]
    return ctype(f) + "*"


def handler_params(p, name, last):
    request, reply = p.message_fields[("receive", name)]
    params = [(request_param(f), f.m.name) for f in request]
    params += [(reply_param(f), f.m.name) for f in reply if f.m.name not in last]
    params += [(ctype(f), f.m.name) for f in reply if f.m.name in last]
    # A reply field named like a request field keeps its name apart.
    named, seen = [], set()
    for t, v in params:
        while v in seen:
            v += "_reply"
        seen.add(v)
        named.append((t, v))
    return named


def render_handlers(p, head):
    n = p.interface
    h = head + [
        "// Handler operations of the %s received messages, in declaration order," % n,
        "// for the protocol class to declare:",
        "//   X(message name, 1 when pure, (parameter types), (parameters with names))",
        "// Request fields come in signature order, then one pointer per reply field",
        "// to the slot that holds its initial value.",
        "#pragma once",
        "",
        '#include "protocols/%s_records.h"' % n,
        "",
        "#define %s_HANDLERS(X) \\" % n,
    ]
    for _, name, pure, last in p.handlers:
        params = handler_params(p, name, last)
        types = ", ".join(t for t, _ in params)
        named = ", ".join("%s %s" % (t, v) for t, v in params)
        h.append("    X(%s, %d, (%s), (%s)) \\" % (name, 1 if pure else 0, types, named))
    h += ["",
          "// The same handlers with the names of their arguments, for code that",
          "// reads or fills them all (test and fuzz handlers):",
          "//   X(message name, (parameters with names), (arguments the handler",
          "//     reads), (reply pointers))",
          "#define %s_HANDLER_ARGUMENTS(X) \\" % n]
    for _, name, pure, last in p.handlers:
        params = handler_params(p, name, last)
        named = ", ".join("%s %s" % (t, v) for t, v in params)
        request, reply = p.message_fields[("receive", name)]
        pointers = len([f for f in reply if f.m.name not in last])
        outputs = [v for _, v in params[len(request):len(request) + pointers]]
        inputs = [v for _, v in params if v not in outputs]
        h.append("    X(%s, (%s), (%s), (%s)) \\" % (name, named, ", ".join(inputs), ", ".join(outputs)))
    h += ["", ""]
    return "\n".join(h)


def parse_handler_line(words, where, in_place, in_view):
    """handler MESSAGE [pure] [last=FIELD,...] [in_place=FIELD] [in_view=FIELD]"""
    name = words[0][0]
    if not NAME_RE.fullmatch(name):
        raise RecordError("%s: bad message name %r" % (where, name))
    pure, last = False, []
    for w, quoted in words[1:]:
        if w == "pure" and not quoted:
            pure = True
        elif w.startswith("last=") and not quoted:
            last = w[len("last="):].split(",")
        elif w.startswith("in_place=") and not quoted:
            in_place[name] = (where, w[len("in_place="):])
        elif w.startswith("in_view=") and not quoted:
            in_view[name] = (where, w[len("in_view="):])
        else:
            raise RecordError("%s: unknown handler option %r" % (where, w))
    return (where, name, pure, last)


def parse_field_type_line(words, where, field_types, field_options):
    """field_type MESSAGE FIELD=TYPE|OPTION..., options as in protogen_dispatch."""
    msg = words[0][0]
    for w, _ in words[1:]:
        field, sep, t = w.partition("=")
        if not sep:
            raise RecordError("%s: field_type wants FIELD=TYPE" % where)
        if t in ("bool", "secret", "byte", "dec"):
            field_options.setdefault(msg, {})[field] = t
        else:
            field_types.setdefault(msg, {})[field] = t
