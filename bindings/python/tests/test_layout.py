"""The package's records and constants against the C compiler's (layout.txt)."""

from __future__ import annotations

import ctypes
import unittest

import orrim
from orrim import _native
from orrim.constants import C_CONSTANTS, SendResult

from support import build_file


def read_layout() -> list[list[str]]:
    with open(build_file("ORRIM_LAYOUT_FILE"), encoding="utf-8") as layout:
        lines = layout.read().splitlines()
    # A string's text may hold spaces: it is the rest of its line.
    return [line.split(" ", 2 if line.startswith("string ") else -1) for line in lines if line]


class LayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.items = read_layout()

    def kind(self, kind: str) -> list[list[str]]:
        return [item[1:] for item in self.items if item[0] == kind]

    def test_records_have_the_c_size_and_alignment(self) -> None:
        records = self.kind("record")
        self.assertEqual({name for name, *_ in records}, set(_native.RECORDS))
        for name, size, alignment in records:
            with self.subTest(record=name):
                record = _native.RECORDS[name]
                self.assertEqual(ctypes.sizeof(record), int(size))
                self.assertEqual(ctypes.alignment(record), int(alignment))

    def test_fields_have_the_c_offset_and_size(self) -> None:
        fields = self.kind("field")
        for record_name, field, offset, size in fields:
            with self.subTest(record=record_name, field=field):
                descriptor = getattr(_native.RECORDS[record_name], field)
                self.assertEqual(descriptor.offset, int(offset))
                self.assertEqual(descriptor.size, int(size))
        # Every field the package declares is one the compiler listed, bit fields
        # apart, so that nothing is laid out that C does not have.
        listed = {(r, f) for r, f, *_ in fields} | {(r, f) for r, f, *_ in self.kind("bits")}
        for record_name, record in _native.RECORDS.items():
            for field, *_ in record._fields_:
                self.assertIn((record_name, field), listed)

    def test_bit_fields_take_the_c_bits(self) -> None:
        bits = self.kind("bits")
        self.assertEqual(len(bits), 2)
        for record_name, field, word_offset, first_bit, width in bits:
            with self.subTest(record=record_name, field=field):
                record = _native.RECORDS[record_name]
                probe = record()
                setattr(probe, field, 0xFFFFFFFF)  # masked to the field's width
                raw = bytes(probe)
                words = [int.from_bytes(raw[i : i + 4], "little") for i in range(0, len(raw), 4)]
                changed = [(i * 4, word) for i, word in enumerate(words) if word]
                self.assertEqual(len(changed), 1)
                offset, word = changed[0]
                first = (word & -word).bit_length() - 1
                self.assertEqual((offset, first, (word >> first).bit_length()),
                                 (int(word_offset), int(first_bit), int(width)))
                self.assertEqual(word >> first, (1 << int(width)) - 1)  # contiguous
                # ctypes' own descriptor agrees (before Python 3.14 its size
                # holds width << 16 | first bit).
                descriptor = getattr(record, field)
                self.assertEqual(descriptor.offset, int(word_offset))
                if hasattr(descriptor, "bit_size"):
                    self.assertEqual((descriptor.bit_size, descriptor.bit_offset),
                                     (int(width), int(first_bit)))
                else:
                    self.assertEqual(descriptor.size, int(width) << 16 | int(first_bit))
                self.assertEqual(getattr(probe, field), (1 << int(width)) - 1)

    def test_endpoint_internal_state_is_one_opaque_block(self) -> None:
        internal = _native.OrrimEndpoint.internal
        self.assertEqual(internal.size, _native.ENDPOINT_INTERNAL_BYTES)
        self.assertEqual(dict(_native.OrrimEndpoint._fields_)["internal"]._type_, ctypes.c_uint8)

    def test_every_constant_has_the_c_value(self) -> None:
        constants = self.kind("constant") + self.kind("string")
        self.assertGreater(len(constants), 90)
        for name, value in constants:
            with self.subTest(constant=name):
                self.assertIn(name, C_CONSTANTS)
                expected: object = value if name == "ORRIM_VERSION_STRING" else int(value)
                self.assertEqual(C_CONSTANTS[name], expected)

    def test_constants_are_the_package_names(self) -> None:
        # The table holds the values the package exports, not copies of them.
        self.assertIs(C_CONSTANTS["ORRIM_MESSAGES_NO_ID"], orrim.MESSAGES_NO_ID)
        self.assertEqual(C_CONSTANTS["ORRIM_COUNTER_FRAGMENTS_SENT"], orrim.Counter.FRAGMENTS_SENT)
        self.assertEqual(C_CONSTANTS["ORRIM_CONNECTIONS_REASON_TIMED_OUT"],
                         orrim.DisconnectReason.TIMED_OUT)

    def test_names_the_libraries_give_match_the_constants(self) -> None:
        # The send results and the disconnect reasons, named by the libraries
        # themselves, which also covers a code a header line may hide from
        # layout.txt.
        for result in SendResult:
            with self.subTest(result=result):
                self.assertEqual(_native.orrim_messages_error_name(result).decode(), result.c_name)
                self.assertEqual(C_CONSTANTS[result.c_name], result)
        self.assertEqual(_native.orrim_messages_error_name(-100), b"unknown result")
        for reason in orrim.DisconnectReason:
            with self.subTest(reason=reason):
                self.assertEqual(orrim.reason_name(reason), reason.name.lower().replace("_", " "))
        self.assertEqual(orrim.reason_name(99), "unknown reason")


if __name__ == "__main__":
    unittest.main()
