"""Identifiers and result records, decoded from the bytes the library hands over."""

import struct
import unittest

from bromhub import (KSPF, PF, DevId, DevStatus, KSxuanju, KSxuanze, MSelect, Qiangda, RemoteCtrl, Timer,
                     UnknownRecord, Vote, decode_record)

KEYPAD = DevId(0x58, 20, 1, 1, 513)
ID = KEYPAD.to_bytes()


def record(*tail: bytes) -> bytes:
    body = ID + b"".join(tail)
    return body + bytes(16 - len(body))


class DevIdTest(unittest.TestCase):
    def test_text_forms(self):
        cases = [
            (DevId(0x58, 20, 11, 28, 1), "88-201128-1"),
            (DevId(0x58, 5, 1, 9, 65535), "88-050109-65535"),
            (DevId(0xFF, 0xFF, 0xFF, 0xFF, 0xFFFF), "255-255255255-65535"),
        ]
        for dev, text in cases:
            with self.subTest(text=text):
                self.assertEqual(str(dev), text)
        for dev, text in cases[:2]:
            self.assertEqual(DevId.parse(text), dev)

    def test_bad_texts_and_fields(self):
        for text in ("88-2011-1", "88-201128", "x-201128-1", "88-201128-1-2", "88-201128-70000"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                DevId.parse(text)
        for fields in ((256, 1, 1, 1, 1), (0x58, 1, 1, 1, 65536), (0x58, -1, 1, 1, 1), (0x58, True, 1, 1, 1)):
            with self.subTest(fields=fields), self.assertRaises(ValueError):
                DevId(*fields)

    def test_bytes_round_trip_in_host_order(self):
        self.assertEqual(KEYPAD.to_bytes(), bytes([0x58, 20, 1, 1]) + struct.pack("=H", 513))
        self.assertEqual(DevId.from_bytes(KEYPAD.to_bytes()), KEYPAD)


class DecodeTest(unittest.TestCase):
    def test_every_type(self):
        cases = [
            (0x11, record(struct.pack("=f", 3.96), bytes([1, 27]), struct.pack("=H", 300)),
             DevStatus(KEYPAD, 3.96, True, 27, 300)),
            (0x12, record(bytes([9, 4])), RemoteCtrl(KEYPAD, 9, 4)),
            (0x13, record(struct.pack("=H", 1200)), Timer(KEYPAD, 1200)),
            (0x20, record(bytes([3])), Vote(KEYPAD, 3)),
            (0x21, record(struct.pack("=I", 0b1000_0101)), MSelect(KEYPAD, 0b1000_0101)),
            (0x22, record(struct.pack("=f", -1.5)), PF(KEYPAD, -1.5)),
            (0x23, record(struct.pack("=H", 61)), Qiangda(KEYPAD, 61)),
            (0x30, record(bytes([2]), struct.pack("=H", 7)), KSxuanju(KEYPAD, 2, 7)),
            (0x31, record(struct.pack("=I", 0b110), struct.pack("=H", 12)), KSxuanze(KEYPAD, 0b110, 12)),
            (0x32, record(struct.pack("=f", 99.5), struct.pack("=H", 3)), KSPF(KEYPAD, 99.5, 3)),
        ]
        for tlv, data, expected in cases:
            with self.subTest(tlv=hex(tlv)):
                decoded = decode_record(tlv, data)
                self.assertEqual(decoded, expected)
                self.assertEqual(decoded.tlv_type, tlv)
                self.assertEqual(decoded.dev_id, KEYPAD)

    def test_options_list_the_chosen_numbers(self):
        self.assertEqual(decode_record(0x21, record(struct.pack("=I", 0b1000_0101))).options, (1, 3, 8))
        self.assertEqual(decode_record(0x21, record(struct.pack("=I", 0))).options, ())
        self.assertEqual(decode_record(0x31, record(struct.pack("=I", 0xFF), struct.pack("=H", 1))).options,
                         tuple(range(1, 9)))

    def test_float_fields_read_as_the_decimal_the_keypad_meant(self):
        # A float32 of 2.1 is 2.0999999046...; the record shows 2.1.
        for value in (2.1, 0.04, 12.35, 100.0, -0.25):
            with self.subTest(value=value):
                self.assertEqual(decode_record(0x22, record(struct.pack("=f", value))).score, value)

    def test_unknown_type_and_wrong_length(self):
        data = record(b"\x01\x02")
        unknown = decode_record(0x77, data)
        self.assertIsInstance(unknown, UnknownRecord)
        self.assertEqual((unknown.tlv_type, unknown.raw), (0x77, data))
        for size in (0, 15, 17):
            with self.subTest(size=size), self.assertRaises(ValueError):
                decode_record(0x20, bytes(size))

    def test_records_are_frozen_and_hashable(self):
        vote = Vote(KEYPAD, 2)
        with self.assertRaises(AttributeError):
            vote.key = 3  # type: ignore[misc]
        self.assertEqual(len({vote, Vote(KEYPAD, 2)}), 1)


if __name__ == "__main__":
    unittest.main()
