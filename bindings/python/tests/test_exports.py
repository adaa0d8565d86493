"""The raw declarations: every export of the three libraries, and nothing else."""

from __future__ import annotations

import ctypes
import unittest

from orrim import MAX_PACKET_HEADER_BYTES, _native

from support import build_file

# The variadic printf cannot be declared for every processor; the variable is
# set through orrim_set_assert_function.
LEFT_OUT = {"orrim_printf", "orrim_assert_function"}


class ExportsTest(unittest.TestCase):
    def test_every_export_is_declared_and_nothing_more(self) -> None:
        with open(build_file("ORRIM_EXPORTS_FILE"), encoding="utf-8") as exports:
            exported = {line.strip() for line in exports if line.strip()}
        self.assertTrue(LEFT_OUT <= exported)
        self.assertEqual(set(_native.DECLARATIONS), exported - LEFT_OUT)

    def test_each_declaration_is_typed_and_in_its_library(self) -> None:
        libraries = {
            _native.CORE_LIBRARY: _native.core,
            _native.MESSAGES_LIBRARY: _native.messages,
            _native.CONNECTIONS_LIBRARY: _native.connections,
        }
        prefixes = {
            _native.CORE_LIBRARY: ("orrim_",),
            _native.MESSAGES_LIBRARY: ("orrim_messages_",),
            _native.CONNECTIONS_LIBRARY: ("orrim_connections_", "orrim_connection_"),
        }
        for name, library in _native.DECLARATIONS.items():
            with self.subTest(function=name):
                function = getattr(_native, name)
                self.assertIs(function, getattr(libraries[library], name))
                self.assertIsNotNone(function.argtypes)
                self.assertTrue(name.startswith(prefixes[library]))
                if library == _native.CORE_LIBRARY:
                    self.assertFalse(name.startswith(("orrim_messages_", "orrim_connection")))

    def test_building_blocks_round_trip(self) -> None:
        """A few raw calls whose results show the types are right: 16-bit
        sequences, 64-bit values through a cursor, returned pointers."""
        self.assertEqual(_native.orrim_sequence_greater_than(0, 65535), 1)
        self.assertEqual(_native.orrim_sequence_less_than(0, 65535), 0)

        block = (ctypes.c_uint8 * 16)()
        cursor = ctypes.cast(block, _native.u8_pointer)
        _native.orrim_write_uint64(ctypes.byref(cursor), 0x0102030405060708)
        _native.orrim_write_uint16(ctypes.byref(cursor), 0xBEEF)
        self.assertEqual(bytes(block[:10]), bytes.fromhex("0807060504030201efbe"))
        cursor = ctypes.cast(block, _native.u8_pointer)
        self.assertEqual(_native.orrim_read_uint64(ctypes.byref(cursor)), 0x0102030405060708)
        self.assertEqual(_native.orrim_read_uint16(ctypes.byref(cursor)), 0xBEEF)

        header = (ctypes.c_uint8 * MAX_PACKET_HEADER_BYTES)()
        data = ctypes.cast(header, _native.u8_pointer)
        size = _native.orrim_write_packet_header(data, 65000, 64990, 0x80000001)
        sequence, ack, ack_bits = ctypes.c_uint16(), ctypes.c_uint16(), ctypes.c_uint32()
        read = _native.orrim_read_packet_header(
            b"test", data, size, ctypes.byref(sequence), ctypes.byref(ack), ctypes.byref(ack_bits)
        )
        self.assertEqual((read, sequence.value, ack.value, ack_bits.value),
                         (size, 65000, 64990, 0x80000001))

        buffer = _native.orrim_sequence_buffer_create(
            8, ctypes.sizeof(_native.OrrimSentPacketData), None, None, None
        )
        try:
            self.assertEqual((buffer.contents.num_entries, buffer.contents.sequence), (8, 0))
            entry = _native.orrim_sequence_buffer_insert(buffer, 20000)
            self.assertIsInstance(entry, int)  # a whole 64-bit address
            sent = _native.OrrimSentPacketData.from_address(entry)
            sent.time, sent.acked, sent.packet_bytes = 1.5, 1, 1200
            found = _native.orrim_sequence_buffer_find(buffer, 20000)
            self.assertEqual(found, entry)
            again = _native.OrrimSentPacketData.from_address(found)
            self.assertEqual((again.time, again.acked, again.packet_bytes), (1.5, 1, 1200))
            self.assertEqual(buffer.contents.sequence, 20001)
            self.assertIsNone(_native.orrim_sequence_buffer_find(buffer, 19999))
        finally:
            _native.orrim_sequence_buffer_destroy(buffer)

        name = ctypes.create_string_buffer(8)
        _native.orrim_copy_string(name, b"a longer name", len(name))
        self.assertEqual(name.value, b"a longe")


if __name__ == "__main__":
    unittest.main()
