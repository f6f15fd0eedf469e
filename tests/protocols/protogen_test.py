"""Tests of the protocol table generator: a golden run on a small table, and
the table faults it must refuse."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GENERATOR = os.path.join(ROOT, "tools", "protogen", "protogen.py")
GOLDEN = os.path.join(HERE, "golden")

with open(os.path.join(GOLDEN, "Mini.tables"), encoding="utf-8") as _f:
    MINI = _f.read()
with open(os.path.join(GOLDEN, "Probe.tables"), encoding="utf-8") as _f:
    PROBE = _f.read()
with open(os.path.join(GOLDEN, "Wide.tables"), encoding="utf-8") as _f:
    WIDE = _f.read()


def run(table_text, outdir):
    path = os.path.join(outdir, "T.tables")
    with open(path, "w", encoding="utf-8") as f:
        f.write(table_text)
    return subprocess.run([sys.executable, GENERATOR, "--input", path, "--outdir", outdir],
                          capture_output=True, text=True)


def assert_refused(test, table, cases):
    """Each (description, old text, new text, message part) edit of table
    fails with the message and writes nothing."""
    for what, old, new, message in cases:
        with test.subTest(what=what):
            test.assertIn(old, table)
            with tempfile.TemporaryDirectory() as out:
                r = run(table.replace(old, new, 1), out)
                test.assertEqual(r.returncode, 1, r.stderr)
                test.assertIn("protogen: error:", r.stderr)
                if message:
                    test.assertIn(message, r.stderr)
                test.assertEqual(os.listdir(out), ["T.tables"])


def assert_golden(test, table, names):
    """The generator's output for golden/<table> equals the golden files."""
    with tempfile.TemporaryDirectory() as out:
        r = subprocess.run([sys.executable, GENERATOR, "--input", os.path.join(GOLDEN, table), "--outdir", out],
                           capture_output=True, text=True)
        test.assertEqual(r.returncode, 0, r.stderr)
        for name in names:
            with test.subTest(name=name):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    have = f.read()
                with open(os.path.join(GOLDEN, name), encoding="utf-8") as f:
                    want = f.read()
                test.assertEqual(have, want)
                test.assertTrue(have.startswith("// generated, do not edit"))


class GoldenTest(unittest.TestCase):
    def test_mini_output_matches_golden_files(self):
        assert_golden(self, "Mini.tables", ("Mini_tables.h", "Mini_tables.cpp", "Mini_records.h", "Mini_records.cpp",
                                            "Mini_handlers.h"))

    def test_probe_class_output_matches_golden_files(self):
        # A table naming its protocol class: dispatcher and send operations.
        assert_golden(self, "Probe.tables", ("Probe_dispatch.cpp", "Probe_send.cpp", "Probe_handlers.h"))

    def test_wide_class_output_matches_golden_files(self):
        # C++ bools, paths, floats, initial values, a union, a handed-back array.
        assert_golden(self, "Wide.tables", ("Wide_records.h", "Wide_records.cpp", "Wide_dispatch.cpp", "Wide_send.cpp",
                                            "Wide_handlers.h"))

    def test_unchanged_output_is_not_rewritten(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(run(MINI, out).returncode, 0)
            header = os.path.join(out, "Mini_tables.h")
            os.utime(header, (1000, 1000))
            self.assertEqual(run(MINI, out).returncode, 0)
            self.assertEqual(os.stat(header).st_mtime, 1000)
            self.assertEqual(run(MINI.replace("field Zeta", "field Zeta\nfield zz", 1).replace(
                "fields 14", "fields 15"), out).returncode, 0)
            self.assertNotEqual(os.stat(header).st_mtime, 1000)


class RefusedTableTest(unittest.TestCase):
    CASES = [
        # (description, old text, new text, message part)
        ("messages out of byte order", "receive 1 Fetch", "receive 1 Apple", "does not sort before"),
        ("capital after small letter", "receive 2 Ping", "receive 2 fetch", None),
        ("id not the position", "receive 2 Ping", "receive 3 Ping", "is not its position"),
        ("count after its array", "list:{count:%u4% data:*(count)", "list:{data:*(count)", "does not stand before"),
        ("count in another record", "vals:%dar%(num, %u8%)", "vals:%dar%(id, %u8%)", "does not stand before"),
        ("unknown kind", "text:%str% | text", "text:%s32% | text", "unknown kind"),
        ("missing blank", "a:%u4% b:%str% }", "a:%u4%b:%str% }", "expected ' '"),
        ("unclosed record", "s:{??union??} } ", "s:{??union??} ", "missing '}'"),
        ("unknown fragment", "+ PAIR +", "+ PAIRS +", "unknown fragment"),
        ("wrong count", "expect send 1", "expect send 2", "send count is 1"),
        ("wrong record count", "expect records 3", "expect records 4", "records count is 3"),
        ("wrong position", "expect field vals 13", "expect field vals 12", "is at 13"),
        ("unreadable line", "field Zeta\n", "fields Zeta\n", "cannot read line"),
        # Record and custom types.
        ("structure without a type", "record PAIR a=dec PAIR\n", "", "no record type declared before it"),
        ("type used before it is declared", "record PAIR a=dec PAIR\nrecord PAIR_LIST",
         "record PAIR_LIST", "no record type declared before it"),
        ("custom member without its type", "record ID_LIST data=ID", "record ID_LIST", "needs a body custom type"),
        ("custom member of a fields type", "record ID_LIST data=ID", "record ID_LIST data=NOTE",
         "needs a body custom type"),
        ("union in a generated record", "custom NOTE type=MINI_NOTE prefix=mini_note level=fields ops=lwr",
         "record NOTE", "a union belongs to a hand-written type"),
        ("two types of one structure", "record PAIR_LIST", "record PAIR2 PAIR\nrecord PAIR_LIST",
         "share the structure"),
        ("annotation of a missing member", "record PAIR a=dec", "record PAIR z=dec", "has no member 'z'"),
        ("bool on a string", "record PAIR a=dec", "record PAIR b=bool", "fits a scalar only"),
        ("unknown custom option", "level=body ops=idlwr", "level=body opts=idlwr", "unknown custom option"),
        ("body type with a structure", "custom ID type=MINI_ID prefix=mini_id level=body ops=idlwr construct=init",
         "custom ID type=MINI_ID level=body PAIR", "a body custom has no structure text"),
        # Message field types and handlers.
        ("custom message field without a type", "field_default ID\n", "", "needs field_type or a field_default"),
        ("field_type of a missing field", "field_default ID\n", "field_default ID\nfield_type Fetch nope=ID\n",
         "has no field 'nope'"),
        ("field_type of another structure", "field_default ID\n", "field_default ID\nfield_type Fetch res=ID_LIST\n",
         "has another structure"),
        ("handler missing", "handler Ping pure\n", "", "handler lines missing for Ping"),
        ("handler given twice", "handler Echo\n", "handler Echo\nhandler Echo\n", "given twice"),
        ("handler of a sent message", "handler Echo\n", "handler Echo\nhandler Note\n", "not received"),
        ("last= not a reply field", "handler Fetch last=bytes", "handler Fetch last=id", "is not a reply field"),
        ("type declared twice", "record PAIR a=dec PAIR\n", "record PAIR a=dec PAIR\nrecord PAIR PAIR\n",
         "declared twice"),
    ]

    def test_refused(self):
        assert_refused(self, MINI, self.CASES)



class RefusedClassTableTest(unittest.TestCase):
    """What a table with a protocol class must satisfy for its dispatcher
    and send operations."""
    CASES = [
        ("bool on a text", "field_type Echo on=bool", "field_type Echo text=bool", "bool fits a %u1% field only"),
        ("bool on a wide number", "field_type Ask ok=bool", "field_type Ask wide=bool", "bool fits a %u1% field only"),
        ("secret on a number", "field_type Echo on=bool key=secret", "field_type Echo on=secret",
         "secret fits a %str% field only"),
        ("option of a missing field", "field_type Ask ok=bool", "field_type Ask nope=bool", "has no field 'nope'"),
        ("integer array at the top level", "| text:%str% n:%u4% ", "| text:%str% n:%u4% raw:%ar%(2, %u1%) ",
         "an integer array cannot stand at the top level"),
        ("record array among the reply fields", "| text:%str% n:%u4% ",
         "| text:%str% n:%u4% l:*(n)[{a:%u4% b:%str% }] ", "must be a request's record array"),
        ("text array at the top level", "spans:*(count)[{a:%u4% b:%str% }] |", "spans:*(count)[%str%] |",
         "must be a request's record array"),
        ("sent field named like a parameter", 'send 0 Ask 0x1 "id:{}', 'send 0 Ask 0x1 "status:{}',
         "named like a fixed parameter"),
        ("reply fields on a one-way send", 'send 1 Tell 0x12 "text:%str% ', 'send 1 Tell 0x12 "text:%str% | ',
         "a one-way message has no reply fields"),
        ("class without its header", 'class Probe_Impl "probe/Probe_Impl.h"', "class Probe_Impl",
         'class NAME "HEADER"'),
    ]

    def test_refused(self):
        assert_refused(self, PROBE, self.CASES)


class RefusedWideTableTest(unittest.TestCase):
    """Unions, initial values and the field options of u1_type bool."""
    CASES = [
        ("union member of no record type", "0,8=etm:Etm", "0,8=etm:Nope", "is not an earlier record type"),
        ("code choosing two members", "3=sim_size:", "8=sim_size:", "code 8 chooses two members"),
        ("unreadable union arm", "0,8=etm:Etm", "x=etm:Etm", "union arms are"),
        ("union member without its union", " u=union:CapsUnion:arch", "", "a union belongs to a hand-written type"),
        ("selector not a 32-bit member", "u=union:CapsUnion:arch", "u=union:CapsUnion:ok", "is not a 32-bit member"),
        ("union member name not in the dictionary", "field sim_size\n", "", "is not a dictionary name"),
        ("union member holding a C++ bool", "record Etm on=flag", "record Etm on=bool", "holds a C++ bool"),
        ("flag on a wide member", "record Etm on=flag", "record Etm id=flag", "flag fits a %u1% member only"),
        ("initial value of a bool", "record Item id=init:0xFFFFFFFF", "record Item ok=bool,init:1",
         "init fits an integer member only"),
        ("byte on a wide number", "field_type Opcodes code=byte", "field_type Opcodes length=byte",
         "byte fits a %u1% field only"),
        ("dec on a text", "field_type Notify arch=dec", "field_type Notify dir=dec", "dec fits an integer field only"),
        ("counted array in a sent message's reply", "| ok:%u1% rate:%r4% ",
         "| ok:%u1% rate:%r4% n:%u4% d:%dar%(n, %u1%) ", "an integer array cannot stand at the top level"),
        # A block written into the reply in place.
        ("in-place field not in the reply", "handler Take in_place=block", "handler Take in_place=nope",
         "in_place=nope is not a reply field"),
        ("in-place field not a byte block", "handler Take in_place=block", "handler Take in_place=result",
         "is not a record of integers ending in a counted byte array"),
        ("in-place field followed by another", "data:%dar%(count, %u1%) } \"", "data:%dar%(count, %u1%) } x:%u4% \"",
         "is not the last reply field written"),
        ("in-place field behind a field of no fixed size", "| result:%u4% note:%str% block:",
         "| result:%u4% note:{count:%u4% data:%dar%(count, %u1%) } block:", "ahead of the array has no fixed size"),
        # A block read where it lies in the request.
        ("in-view field not in the request", "handler Write in_view=block", "handler Write in_view=result",
         "in_view=result is not a request field"),
        ("in-view field not a byte block", "handler Write in_view=block", "handler Write in_view=id",
         "is not a record of integers ending in a counted byte array"),
    ]

    def test_refused(self):
        assert_refused(self, WIDE, self.CASES)


if __name__ == "__main__":
    unittest.main()
