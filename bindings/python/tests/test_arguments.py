"""What the binding hands to the C exports, checked without the library: score
limits as the decimal text the library reads, and the session options."""

import decimal
import unittest

from bromhub import BromArgumentError, SessionFlags
from bromhub.server import _flags, _limit, _text


class LimitTextTest(unittest.TestCase):
    def test_numbers_become_plain_decimal_text(self):
        cases = [
            ("2.5", b"2.5"),
            (" -1.5 ", b"-1.5"),
            (100, b"100"),
            (-5, b"-5"),
            (12.5, b"12.5"),
            (0.1, b"0.1"),  # the float's shortest text, not 0.1000000000000000055...
            (1e-05, b"0.00001"),  # never an exponent, which the library does not read
            (1e16, b"10000000000000000"),
            (decimal.Decimal("0.25"), b"0.25"),
            (decimal.Decimal("1E+2"), b"100"),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(_limit("upper", value), text)

    def test_texts_the_library_would_misread_are_refused(self):
        for value in ("", "1e3", "abc", "1,5", "inf", "nan", float("inf"), float("nan"), True, None, [1]):
            with self.subTest(value=value), self.assertRaises(BromArgumentError):
                _limit("upper", value)  # type: ignore[arg-type]


class FlagsTest(unittest.TestCase):
    def test_forms(self):
        cases = [
            (None, None),
            (SessionFlags(), [0, 0, 0, 0]),
            (SessionFlags(display_type=True, secrecy=True), [1, 0, 0, 1]),
            ((0, 1, 1, 0), [0, 1, 1, 0]),
            ([True, False, True, False], [1, 0, 1, 0]),
        ]
        for flags, expected in cases:
            with self.subTest(flags=flags):
                made = _flags(flags)
                self.assertEqual(None if made is None else list(made), expected)

    def test_wrong_forms_are_refused(self):
        for flags in ((1, 0, 0), (1, 0, 0, 0, 0), (256, 0, 0, 0), (-1, 0, 0, 0)):
            with self.subTest(flags=flags), self.assertRaises(BromArgumentError):
                _flags(flags)


class TextTest(unittest.TestCase):
    def test_field_length_counts_utf8_bytes(self):
        self.assertEqual(_text("name", "教室一二三四", 18), "教室一二三四".encode())
        with self.assertRaises(BromArgumentError):
            _text("name", "教室一二三四五", 18)  # 21 bytes
        with self.assertRaises(BromArgumentError):
            _text("name", "a\0b")


if __name__ == "__main__":
    unittest.main()
