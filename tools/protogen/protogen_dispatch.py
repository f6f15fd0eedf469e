"""The receive dispatcher and the send operations of a protocol class
(<Name>_dispatch.cpp and <Name>_send.cpp), generated when the table names
its class:  class CLASS "HEADER".

Every case of the dispatcher, and every send operation, is built from the
message's signature by one model, field kind by field kind:

  kind             slot / parameter           read                       log
  %u1% %u2% %u4%   integer                    getIntN by the peer's id   0x hex
  %u8%             64-bit integer             getInt64                   0x hex (64)
  %str%            char* (heap, may be null)  getString                  "text" ("" for null)
  {} body custom   the custom type            enter, TYPE_read(bytes)    TYPE_log
  fields custom    the custom type            enter, TYPE_read(m, peer)  TYPE_log
  record           the record type            enter, TYPE_read(m, peer)  TYPE_log
  *(n)[{...}]      element array (request)    tag 22 count, tag 23 each  each log, ", "

  %r4%             float                      getFloat                   "%f"
  %fn%             as %str%; sent as the absolute form of the caller's path
  %dar%(n, ..)     reply of a received message only: the handler hands back a
                   heap array of n elements (gen_free_hook releases it)

Field options of the table (field_type MESSAGE FIELD=OPTION):
  bool    a %u1% field passed and logged as 0 or 1
  byte    with u1_type bool, a %u1% field that stays an 8-bit integer
  dec     a scalar logged in signed decimal
  secret  a %str% request field whose value never reaches the log
With the table line "u1_type bool", every other %u1% field is a C++ bool.

A handler line's in_place=FIELD names a reply record of integers ending in
a byte array: the handler may take the array's storage from
reserveReplyBytes, inside the reply itself, so that the block is never
copied into it (STPReplyBytes); the wire bytes are those of the record
written the ordinary way.

A handler line's in_view=FIELD names such a record in the request: the
handler gets the array's elements where they lie in the received message
(and may change them there), unless the peer stored them in another
element size.

Handler reply fields named by last= are read from the request, logged at
the end of the receive line, passed by value after the reply pointers and
never written into the reply. A one-way message (table flag 0x2) has no
reply part. A top-level element array hands its handler the elements read
and, for its count field, no more than that number.

The frames STPSpecReceiveOp and STPSpecSendOp keep the order of calls
(log scope, log lines, send checks, waits); the code here reads, writes,
logs and releases the fields.
"""

from protogen_records import Custom, Record, RecordError, CTYPE

ONE_WAY = 0x2
FIELD_OPTIONS = ("bool", "byte", "dec", "secret")
GET = {1: "getInt8", 2: "getInt16", 4: "getInt32", 8: "getInt64"}
PUT = {1: "putInt8", 2: "putInt16", 4: "putInt32", 8: "putInt64"}
PUT_CAST = {1: "uint8_t", 2: "uint16_t", 4: "int32_t", 8: "int64_t"}
# Parameters every send operation ends with, and the one-way flag.
SEND_FIXED = ("sync", "handler", "status")
MASK = "<hidden>"
# The log form of a text, defined in each generated source.
LOG_QUOTED = [
    "// A text in double quotes; a null one as an empty pair.",
    "[[maybe_unused]] void log_quoted(STPLog& log, const char* text) {",
    '    log.append("\\"");',
    "    log.append(text);",
    '    log.append("\\"");',
    "}",
    "",
]


def option(p, msg, f):
    return p.field_options.get(msg, {}).get(f.m.name)


def check_options(p):
    """field_type lines with bool/secret name a fitting field."""
    for msg, fields in p.field_options.items():
        sides = p.message_fields.get(("receive", msg)) or p.message_fields.get(("send", msg))
        for name, opt in fields.items():
            hit = [f for side in sides for f in side if f.m.name == name]
            if not hit:
                raise RecordError("field_type: %s has no field %r" % (msg, name))
            m = hit[0].m
            if opt == "bool" and not (m.kind == "scalar" and m.width == 1):
                raise RecordError("field_type: %s.%s: bool fits a %%u1%% field only" % (msg, name))
            if opt == "secret" and m.kind != "str":
                raise RecordError("field_type: %s.%s: secret fits a %%str%% field only" % (msg, name))
            if opt == "byte" and not (m.kind == "scalar" and m.width == 1):
                raise RecordError("field_type: %s.%s: byte fits a %%u1%% field only" % (msg, name))
            if opt == "dec" and m.kind != "scalar":
                raise RecordError("field_type: %s.%s: dec fits an integer field only" % (msg, name))


def fixed_bytes(m, what):
    """The bytes a field ahead of an in-place array takes, its text null."""
    if m.kind == "scalar":
        return 12 if m.width == 8 else 8
    if m.kind in ("real", "str"):
        return 8
    raise RecordError("%s: field %r ahead of the array has no fixed size" % (what, m.name))


def in_place_plan(p, name):
    """(reply field, bytes ahead of its array field) of a handler's
    in_place field, or None. The field is a record of integers ending in
    a byte array counted by one of them; the fields ahead of the array are
    of fixed size when their texts are null."""
    entry = p.in_place.get(name)
    if not entry:
        return None
    where, field = entry
    what = "%s: handler %s: in_place=%s" % (where, name, field)
    request, reply = p.message_fields[("receive", name)]
    hit = [f for f in reply if f.m.name == field]
    if not hit:
        raise RecordError("%s is not a reply field" % what)
    f = hit[0]
    check_byte_block(f, what)
    members = f.type.members
    last = {h[1]: h[3] for h in p.handlers}.get(name, [])
    written = [g for g in reply if g.m.name not in last]
    if f not in written or written[-1] is not f:
        # The log reads the block in the reply: nothing may grow it after.
        raise RecordError("%s is not the last reply field written" % what)
    flags = [e[3] for e in p.receive if e[2] == name]
    if flags and flags[0] & ONE_WAY:
        raise RecordError("%s: a one-way message has no reply" % what)
    before = 0
    for g in written:
        if g is f:
            break
        before += fixed_bytes(g.m, what)
    # The record's own tag and length, then its integers.
    before += 8 + sum(fixed_bytes(m, what) for m in members[:-1])
    return f, before


def check_byte_block(f, what):
    """A record of integers ending in a byte array counted by one of them."""
    if not (isinstance(f.type, Record) and f.type.byte_block()):
        raise RecordError("%s is not a record of integers ending in a counted byte array" % what)


def view_plan(p, name):
    """The request field of a handler's in_view=FIELD, or None: a byte
    block the handler reads (and may change) where it lies in the
    received message."""
    entry = p.in_view.get(name)
    if not entry:
        return None
    where, field = entry
    what = "%s: handler %s: in_view=%s" % (where, name, field)
    hit = [f for f in p.message_fields[("receive", name)][0] if f.m.name == field]
    if not hit:
        raise RecordError("%s is not a request field" % what)
    check_byte_block(hit[0], what)
    return hit[0]


def read_in_view(p, f, var):
    """An in_view field: its integers, then its byte array in place, or a
    converted copy when the peer stored other element sizes."""
    return ["{", "    uint64_t saved = 0;", "    m.enterField(op.peerField(%s_F_%s), &saved);" % (p.interface, f.m.name),
            "    %s_viewed = %s_view(&%s, m, peer);" % (var, f.type.prefix, var),
            "    m.leaveField(saved);",
            "}"]


def check_dispatch(p):
    """What the dispatcher and the senders can carry; fails the build otherwise."""
    if not p.class_name:
        return
    check_options(p)
    for name in p.in_place:
        in_place_plan(p, name)
    for name in p.in_view:
        view_plan(p, name)
    for table in ("receive", "send"):
        for _, _, name, flags, _ in getattr(p, table):
            request, reply = p.message_fields[(table, name)]
            for side, fields in (("request", request), ("reply", reply)):
                for f in fields:
                    if f.m.kind == "dar" and table == "receive" and side == "reply":
                        continue
                    if f.m.kind in ("ar", "dar"):
                        raise RecordError("%s %s.%s: an integer array cannot stand at the top level"
                                          % (table, name, f.m.name))
                    if f.m.kind == "list" and (side == "reply" or table == "send" or f.m.elem != "record"):
                        raise RecordError("%s %s.%s: a top-level array must be a request's record array"
                                          % (table, name, f.m.name))
                    if table == "send" and f.m.name in SEND_FIXED:
                        raise RecordError("send %s: field %r is named like a fixed parameter" % (name, f.m.name))
            if table == "send" and flags & ONE_WAY and reply:
                raise RecordError("send %s: a one-way message has no reply fields" % name)


# ---------------------------------------------------------------------------
# Per-kind pieces


def ctype(f):
    m, t = f.m, f.type
    if m.kind == "scalar":
        return "bool" if f.cbool else CTYPE[m.width]
    if m.kind == "real":
        return "float"
    if m.kind == "str":
        return "char*"
    if m.kind == "dar":
        return "%s*" % CTYPE[m.width]
    if m.kind == "list":
        return "%s*" % (t.name if isinstance(t, Record) else t.ctype)
    return t.ctype if isinstance(t, Custom) else t.name


def construct(f, var, use_construct=True):
    """Statements giving a slot its initial value (after `T var{};`)."""
    t = f.type
    if isinstance(t, Custom):
        if use_construct and t.construct and t.construct != "init":
            return ["%s(&%s);" % (t.construct, var)]
        if t.has("i"):
            return ["%s_init(&%s);" % (t.prefix, var)]
        return []
    if isinstance(t, Record):
        return ["%s_init(&%s);" % (t.prefix, var)]
    return []


def slot(f, var):
    m = f.m
    if m.kind in ("scalar", "real"):
        return ["%s %s = %s;" % (ctype(f), var, "false" if f.cbool else "0")]
    if m.kind in ("str", "list", "dar"):
        out = ["%s %s = nullptr;" % (ctype(f), var)]
        if m.kind == "list":
            out.append("int32_t %s_count = 0;" % var)
        return out
    return ["%s %s{};" % (ctype(f), var)] + construct(f, var)


def read_value(t, msg, fid, ref, peer):
    """Enter the field, run the type's reader, leave."""
    ref = ref[1:] if ref.startswith("*") else "&" + ref
    if isinstance(t, Custom) and t.level == "body":
        call = "%s_read(%s, %s.bytes);" % (t.prefix, ref, msg)
    else:
        call = "%s_read(%s, %s, %s);" % (t.prefix, ref, msg, peer)
    return ["{", "    uint64_t saved = 0;", "    %s.enterField(%s, &saved);" % (msg, fid), "    " + call,
            "    %s.leaveField(saved);" % msg, "}"]


def read_field(f, var, msg, fid, peer, is_bool):
    m = f.m
    if m.kind == "scalar":
        get = "%s.%s(%s)" % (msg, GET[m.width], fid)
        if is_bool:
            return ["%s = %s != 0 ? 1 : 0;" % (var, get)]
        if f.cbool:
            return ["%s = %s != 0;" % (var, get)]
        return ["%s = static_cast<%s>(%s);" % (var, ctype(f), get)]
    if m.kind == "real":
        return ["%s = %s.getFloat(%s);" % (var, msg, fid)]
    if m.kind == "str":
        return ["%s = %s.getString(%s);" % (var, msg, fid)]
    if m.kind == "list":
        t = f.type
        body = ["{",
                "    const int32_t n = %s.getListCount();" % msg,
                "    %s_count = n;" % var,
                "    %s = n > 0 ? static_cast<%s>(gen_calloc_hook(static_cast<size_t>(n), sizeof *%s)) : nullptr;"
                % (var, ctype(f), var),
                "    for (int32_t i = 0; i < n; ++i) {"]
        if t.needs_construct():
            body.append("        %s_init(&%s[i]);" % (t.prefix, var))
        body += ["        " + s for s in read_value(t, msg, "STP_FIELD_ID_LIST_ELEMENT", "%s[i]" % var, peer)]
        return body + ["    }", "}"]
    return read_value(f.type, msg, fid, var, peer)


def log_field(f, var, log, secret=False, opt=None, count=None):
    m = f.m
    if opt == "dec":
        return ['%s->printf("%%d", static_cast<int32_t>(%s));' % (log, var)]
    if m.kind == "real":
        return ['%s->printf("%%f", static_cast<double>(%s));' % (log, var)]
    if m.kind == "dar":
        return ["%s->appendHexEach(%s, static_cast<uint32_t>(%s));" % (log, var, count)]
    if m.kind == "scalar":
        hexf = "appendHex64" if m.width == 8 else "appendHex"
        cast = "uint64_t" if m.width == 8 else "uint32_t"
        return ["%s->%s(static_cast<%s>(%s), false);" % (log, hexf, cast, var)]
    if m.kind == "str":
        if secret:
            return ['%s->append("%s");' % (log, MASK)]
        return ["log_quoted(*%s, %s);" % (log, var)]
    if m.kind == "list":
        return ["for (int32_t i = 0; i < %s_count && !%s->isFull(); ++i) {" % (var, log),
                "    %s_log(%s[i], *%s);" % (f.type.prefix, var, log),
                '    %s->append(", ");' % log, "}"]
    return ["%s_log(%s, *%s);" % (f.type.prefix, var, log)]


def log_fields(items, log):
    """items: (field, variable, option); name:value joined by ", ". A
    counted array's count is the variable of that name among the items."""
    out = []
    names = {f.m.name: var for f, var, _ in items}
    for i, (f, var, opt) in enumerate(items):
        out.append('%s->append("%s%s:");' % (log, ", " if i else "", f.m.name))
        out += log_field(f, var, log, opt == "secret", opt, names.get(f.m.count))
    return out


def write_field(f, var, msg, fid, count=None):
    m, t = f.m, f.type
    if m.kind == "scalar":
        return ["%s.%s(%s, static_cast<%s>(%s));" % (msg, PUT[m.width], fid, PUT_CAST[m.width], var)]
    if m.kind == "real":
        return ["%s.putFloat(%s, %s);" % (msg, fid, var)]
    if m.kind == "dar":
        return ["%s.putBytes(%s, %s, %s ? static_cast<int32_t>(%s) : 0, %d);" % (msg, fid, var, var, count, m.width)]
    if m.kind == "str" and m.path:
        # The peer may run elsewhere: it gets the absolute form.
        return ["{", "    char* full = gen_full_path_name(%s);" % var, "    %s.putString(%s, full);" % (msg, fid),
                "    gen_free_hook(full);", "}"]
    if m.kind == "str":
        return ["%s.putString(%s, %s);" % (msg, fid, var)]
    if isinstance(t, Custom) and t.level == "body":
        call = "%s_write(%s, %s.bytes);" % (t.prefix, var, msg)
    else:
        call = "%s_write(%s, %s);" % (t.prefix, var, msg)
    return ["{", "    int32_t mark = 0;", "    %s.beginRecord(%s, &mark);" % (msg, fid), "    " + call,
            "    %s.closeField(mark);" % msg, "}"]


def write_in_place(p, f, var, msg):
    """The record of an in_place field: its integers, then its byte array
    from the reply's own room when the handler used it."""
    n = p.interface
    out = ["{", "    int32_t mark = 0;", "    %s.beginRecord(%s_F_%s, &mark);" % (msg, n, f.m.name)]
    members = f.type.members
    for m in members[:-1]:
        out.append("    %s.%s(%s_F_%s, static_cast<%s>(%s.%s));"
                   % (msg, PUT[m.width], n, m.name, PUT_CAST[m.width], var, m.name))
    a = members[-1]
    out.append("    place.put(%s_F_%s, &%s.%s, %s.%s);" % (n, a.name, var, a.name, var, a.count))
    return out + ["    %s.closeField(mark);" % msg, "}"]


def release(f, var):
    m, t = f.m, f.type
    if m.kind in ("str", "dar"):
        return ["gen_free_hook(%s);" % var]
    if m.kind == "list":
        out = []
        if t.has_destroy():
            extra = ", 0" if t.flags_destroy else ""
            out.append("for (int32_t i = 0; i < %s_count; ++i) %s_destroy(&%s[i]%s);" % (var, t.prefix, var, extra))
        return out + ["gen_free_hook(%s);" % var]
    if isinstance(t, Custom):
        return ["%s_destroy(&%s);" % (t.prefix, var)] if t.has("d") else []
    if isinstance(t, Record) and t.has_destroy():
        extra = ", 0" if t.flags_destroy else ""
        return ["%s_destroy(&%s%s);" % (t.prefix, var, extra)]
    return []


def logged(opener, log, items):
    """Opens a log line (the frame writes its head) and logs the fields."""
    if not items:
        return ["%s;" % opener]
    return ["if (STPLog* %s = %s) {" % (log, opener)] + indent(log_fields(items, log)) + ["}"]


def indent(lines, n=1):
    return ["    " * n + s if s else s for s in lines]


def source_head(p, head, system, own):
    """The opening of a generated source, up to the log helper inside the
    anonymous namespace."""
    own = own + ['"shared/stp_transport/STPLog.h"', '"shared/stp_transport/STPMessage.h"',
                 '"shared/stp_transport/STPEndpointOps.h"']
    return (head + ['#include "%s"' % p.class_header, ""] + system + ["#include %s" % i for i in own] +
            ["", "namespace {", ""] + LOG_QUOTED)


# ---------------------------------------------------------------------------
# Receive dispatcher


def dispatch_case(p, name, flags, last):
    n = p.interface
    fid = lambda f: "op.peerField(%s_F_%s)" % (n, f.m.name)
    request, reply = p.message_fields[("receive", name)]
    late = [f for f in reply if f.m.name in last]
    reply = [f for f in reply if f.m.name not in last]
    one_way = bool(flags & ONE_WAY)
    ins = [(f, "in_" + f.m.name) for f in request + late]
    outs = [(f, "out_" + f.m.name) for f in reply]

    body = []
    view = view_plan(p, name)
    for f, v in ins + outs:
        body += slot(f, v)
        if f is view:
            body.append("bool %s_viewed = false;" % v)
    for f, v in ins:
        if f is view:
            body.append("// The block is read where it lies in the message.")
            body += read_in_view(p, f, v)
        else:
            body += read_field(f, v, "m", fid(f), "peer", option(p, name, f) == "bool")
    body += logged("op.enter()", "log", [(f, v, option(p, name, f)) for f, v in ins])
    body.append("op.endRequestLog();")

    # A top-level array's count tells the handler no more than was read.
    counts = {f.m.count: v for f, v in ins if f.m.kind == "list"}
    args = []
    for f, v in [(f, v) for f, v in ins if f not in late]:
        if f.m.name in counts:
            args.append("std::min(%s, static_cast<uint32_t>(%s_count))" % (v, counts[f.m.name]))
        else:
            args.append(v)
    args += ["&" + v for _, v in outs]
    args += [v for f, v in ins if f in late]
    plan = in_place_plan(p, name) if not one_way else None
    if plan:
        body.append("// The handler may write the block straight into the reply.")
        body.append("STPReplyBytes place(self, reply, %d);" % plan[1])
    body.append("self->msg_%s(%s);" % (name, ", ".join(args)))

    if not one_way:
        body.append("if (reply) {")
        if plan:
            array = plan[0].type.members[-1]
            block = "&out_%s.%s" % (plan[0].m.name, array.name)
            texts = [v for f, v in outs[:[f for f, _ in outs].index(plan[0])] if f.m.kind == "str"]
            if texts:
                body.append("    // A text ahead of the block takes room of its own: the block moves out first.")
                body.append("    if (%s) place.detach(%s);" % (" || ".join(texts), block))
        # A handler that hands back no array answers a count of 0.
        body += ["    if (!%s) out_%s = 0;" % (v, f.m.count) for f, v in outs if f.m.kind == "dar"]
        for f, v in outs:
            if plan and f is plan[0]:
                body += indent(write_in_place(p, f, v, "(*reply)"))
            else:
                body += indent(write_field(f, v, "(*reply)", "%s_F_%s" % (n, f.m.name), "out_%s" % f.m.count))
        body += indent(logged("op.replyLog()", "log", [(f, v, option(p, name, f)) for f, v in outs]))
        body.append("}")
    if plan:
        body.append("place.release(&out_%s.%s);" % (plan[0].m.name, plan[0].type.members[-1].name))
    if view:
        body.append("if (in_%s_viewed) in_%s.%s = nullptr;  // the message's own" %
                    (view.m.name, view.m.name, view.type.members[-1].name))
    for f, v in ins + outs:
        body += release(f, v)

    uses_peer = any(f.m.kind == "list" or isinstance(f.type, Record) or
                    (isinstance(f.type, Custom) and f.type.level == "fields") for f, _ in ins)
    head = ["void receive_%s(%s* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op) {"
            % (name, p.class_name)]
    pre = []
    if uses_peer:
        pre.append("const int32_t* peer = self->peerFieldIds();")
    if not ins:
        pre.append("(void)m;")
    if one_way:
        pre.append("(void)reply;")
    return head + indent(pre + body) + ["}", ""]


def render_dispatch(p, head):
    n, cls = p.interface, p.class_name
    handlers = {h[1]: h[3] for h in p.handlers}
    c = source_head(p, head, ["#include <algorithm>", "#include <cstring>", ""], ['"shared/gen_memory.h"']) + [
        "// One case per received message: its request fields are read into",
        "// slots of this frame, logged, handed to the handler; the reply slots",
        "// are written, logged and released.",
        "using ReceiveCase = void (*)(%s* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op);" % cls,
        "",
    ]
    for where, ident, name, flags, sig in p.receive:
        c.append("// %s: %s" % (name, sig))
        c += dispatch_case(p, name, flags, handlers.get(name, []))
    c.append("const ReceiveCase kCases[%d] = {" % max(1, len(p.receive)))
    c += ["    receive_%s," % e[2] for e in p.receive] or ["    nullptr,"]
    c += ["};", "", "}  // namespace", ""]
    c += [
        "void %s::handleBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) {" % cls,
        "    if (id < 0 || id >= %s_RECEIVE_COUNT || !message) {" % n,
        "        // Nothing read, no handler, no scope; a reply asked for goes out empty.",
        "        if (STPLog* log = getReceiveLog()) {",
        "            log->logStart(this);",
        '            log->printf("RECV: %s: Received unknown message ID: %%d\\n", id);' % cls,
        "            log->logEnd(this);",
        "        }",
        "        return;",
        "    }",
        '    STPSpecReceiveOp op(this, "%s", message, reply, id);' % cls,
        "    kCases[id](this, *message, reply, op);",
        "}",
        "",
    ]
    return "\n".join(c)


# ---------------------------------------------------------------------------
# Send operations


def send_params(p, name, flags):
    request, reply = p.message_fields[("send", name)]
    params = []
    for f in request:
        t = f.type
        if f.m.kind == "str":
            params.append(("const char*", f.m.name))
        elif isinstance(t, Custom) and t.by_reference:
            params.append(("const %s&" % t.ctype, f.m.name))
        else:
            params.append((ctype(f), f.m.name))
    for f in reply:
        params.append((ctype(f) + "*", f.m.name))
    if flags & ONE_WAY:
        params.append(("bool", "sync"))
    params += [("RetryHandler*", "handler"), ("STPStatus*", "status")]
    return params


def render_senders(p):
    """X(name, (parameters with names)) for the class to declare."""
    n = p.interface
    h = ["// Send operations of the %s sent messages, in table order:" % n,
         "//   X(message name, (parameters with names))",
         "// The fields in signature order (texts as const char*, records and",
         "// custom values by value), a pointer per reply field, the flag sync",
         "// of a one-way message, then the retry handler and the status (both",
         "// may be null).",
         "#define %s_SENDERS(X) \\" % n]
    for _, _, name, flags, _ in p.send:
        params = ", ".join("%s %s" % pv for pv in send_params(p, name, flags))
        h.append("    X(%s, (%s)) \\" % (name, params))
    return h + ["", ""]


def send_operation(p, name, flags, index):
    n = p.interface
    request, reply = p.message_fields[("send", name)]
    one_way = bool(flags & ONE_WAY)
    params = ", ".join("%s %s" % pv for pv in send_params(p, name, flags))
    out = ["void %s::send_%s(%s) {" % (p.class_name, name, params)]
    body = []
    for f in reply:
        t = f.type
        if f.m.kind in ("scalar", "real"):
            body.append("*%s = %s;" % (f.m.name, "false" if f.cbool else "0"))
        elif f.m.kind == "str":
            body.append("*%s = nullptr;" % f.m.name)
        else:
            # Types without an init keep the caller's value until a reply comes.
            body += construct(f, "*" + f.m.name, use_construct=False)
    wait = "true" if not one_way else "sync"
    body.append("STPSpecSendOp stp_op(this, %s_S_%s, %s, handler, status);" % (n, name, wait))
    body.append("if (!stp_op.begin()) return;")
    if request:
        body += logged("stp_op.argumentLog()", "stp_log", [(f, f.m.name, option(p, name, f)) for f in request])
        body.append("STPMessage& stp_m = *stp_op.message();")
        for f in request:
            body += write_field(f, f.m.name, "stp_m", "%s_F_%s" % (n, f.m.name))
    else:
        body.append("stp_op.message();")
    if one_way:
        # The outcome is in the status; a one-way send answers nothing more.
        body.append("stp_op.send();")
    else:
        body.append("if (!stp_op.send()) return;")
        if reply:
            body.append("STPMessage* stp_reply = stp_op.awaitReply();")
            body.append("if (!stp_reply) return;")
        else:
            # No fields to read; the frame writes the RECV line when it comes.
            body.append("stp_op.awaitReply();")
        for f in reply:
            fid = "stp_op.peerField(%s_F_%s)" % (n, f.m.name)
            if f.m.kind == "scalar" and option(p, name, f) == "bool":
                body.append("*%s = stp_reply->%s(%s) != 0 ? 1 : 0;" % (f.m.name, GET[f.m.width], fid))
            elif f.m.kind in ("custom", "record"):
                body += read_value(f.type, "(*stp_reply)", fid, "*" + f.m.name, "peerFieldIds()")
            else:
                body += read_field(f, "*" + f.m.name, "(*stp_reply)", fid, "peerFieldIds()", False)
        if reply:
            body += logged("stp_op.resultLog()", "stp_log", [(f, "(*%s)" % f.m.name, option(p, name, f)) for f in reply])
    return out + indent(body) + ["}", ""]


def render_send(p, head):
    paths = any(f.m.path for e in p.send for side in p.message_fields[("send", e[2])] for f in side)
    own = ['"shared/gen_memory.h"', '"shared/gen_progenv.h"'] if paths else []
    c = source_head(p, head, [], own) + [
        "}  // namespace",
        "",
    ]
    for i, (where, ident, name, flags, sig) in enumerate(p.send):
        c.append("// %s: %s" % (name, sig))
        c += send_operation(p, name, flags, i)
    return "\n".join(c)


def parse_class_line(words, where):
    """class CLASS "HEADER" """
    if len(words) != 2 or words[0][1] or not words[1][1]:
        raise RecordError('%s: class NAME "HEADER"' % where)
    return words[0][0], words[1][0]
