"""Keypad identifiers and the 16-byte result records of the on_result callback.

Each TLV type has a small frozen dataclass; :func:`decode_record` turns the
record that the library hands over into the one that fits its type. The
record's numbers are in the host's byte order (the library fills them so) and
its floats are 32-bit IEEE values.
"""

from __future__ import annotations

import re
import struct
from dataclasses import dataclass, field
from enum import IntEnum
from typing import Callable, ClassVar, Union

__all__ = [
    "TlvType",
    "DevId",
    "Record",
    "DevStatus",
    "RemoteCtrl",
    "Timer",
    "Vote",
    "MSelect",
    "PF",
    "Qiangda",
    "KSxuanju",
    "KSxuanze",
    "KSPF",
    "UnknownRecord",
    "AnyRecord",
    "decode_record",
    "RECORD_SIZE",
]

RECORD_SIZE = 16
_DEVID = struct.Struct("=BBBBH")  # type, year, month, day, serial (host order)


class TlvType(IntEnum):
    """The TLV types of the result records the library passes on."""

    DEVSTATUS = 0x11
    REMOTECTRL = 0x12
    TIMER = 0x13
    VOTE = 0x20
    MSELECT = 0x21
    PF = 0x22
    QIANGDA = 0x23
    KSXUANJU = 0x30
    KSXUANZE = 0x31
    KSPF = 0x32


_ID_TEXT = re.compile(r"^(\d{1,3})-(\d{2})(\d{2})(\d{2})-(\d{1,5})$")


@dataclass(frozen=True, order=True)
class DevId:
    """Identifier of a keypad or gateway.

    ``str()`` gives the decimal form that tallyctl prints and takes,
    ``"88-201128-1"``: the type (0x58 is 88), then year, month and day as two
    decimal digits each, then the serial.
    """

    type: int
    year: int
    month: int
    day: int
    serial: int

    SIZE: ClassVar[int] = 6

    def __post_init__(self) -> None:
        for name, limit in (("type", 255), ("year", 255), ("month", 255), ("day", 255), ("serial", 65535)):
            value = getattr(self, name)
            if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= limit:
                raise ValueError(f"DevId.{name} must be an integer from 0 to {limit}, not {value!r}")

    def __str__(self) -> str:
        return f"{self.type}-{self.year:02d}{self.month:02d}{self.day:02d}-{self.serial}"

    @classmethod
    def parse(cls, text: str) -> "DevId":
        """Reads the decimal form ``"88-201128-1"`` (``str()`` of a DevId)."""
        match = _ID_TEXT.match(text.strip())
        if match is None:
            raise ValueError(f"not a keypad identifier like 88-201128-1: {text!r}")
        return cls(*(int(group) for group in match.groups()))

    @classmethod
    def from_bytes(cls, data: bytes) -> "DevId":
        """The identifier from the first six bytes of `data` (serial in host order)."""
        return cls(*_DEVID.unpack_from(data))

    def to_bytes(self) -> bytes:
        """The six bytes of the C structure TeshDevID_ (serial in host order)."""
        return _DEVID.pack(self.type, self.year, self.month, self.day, self.serial)

    @property
    def is_broadcast(self) -> bool:
        """True for the identifier that addresses every keypad (all bytes 0xFF)."""
        return self == BROADCAST


BROADCAST = DevId(0xFF, 0xFF, 0xFF, 0xFF, 0xFFFF)
DevId.BROADCAST = BROADCAST  # type: ignore[attr-defined]


def _float32(data: bytes, offset: int) -> float:
    """The 32-bit float at `offset`, as the shortest decimal that reads back
    as the same float32 (a score of 2.1 is 2.1, not 2.0999999046325684)."""
    raw = data[offset : offset + 4]
    value = float(struct.unpack("=f", raw)[0])
    if value != value or value in (float("inf"), float("-inf")):
        return value
    for digits in range(1, 10):
        candidate = float(f"{value:.{digits}g}")
        if struct.pack("=f", candidate) == raw:
            return candidate
    return value


def _options(mask: int) -> tuple[int, ...]:
    return tuple(n for n in range(1, 33) if mask & (1 << (n - 1)))


@dataclass(frozen=True)
class Record:
    """Common part of every result record: the answering keypad."""

    dev_id: DevId

    tlv_type: ClassVar[int] = 0


@dataclass(frozen=True)
class DevStatus(Record):
    """Keypad status (TLV 0x11)."""

    voltage: float  # battery voltage in volts
    charging: bool
    signal: int  # radio signal strength, as the keypad sent it
    answer_seq_no: int  # the keypad's current answer sequence number

    tlv_type: ClassVar[int] = TlvType.DEVSTATUS


@dataclass(frozen=True)
class RemoteCtrl(Record):
    """A remote control key (TLV 0x12)."""

    ctrl_seq_no: int
    ctrl_key: int

    tlv_type: ClassVar[int] = TlvType.REMOTECTRL


@dataclass(frozen=True)
class Timer(Record):
    """A timer value (TLV 0x13), in the unit set on the keypads."""

    timer: int

    tlv_type: ClassVar[int] = TlvType.TIMER


@dataclass(frozen=True)
class Vote(Record):
    """A vote (TLV 0x20): key 1 to 8; 0 for no key or a key above 8."""

    key: int

    tlv_type: ClassVar[int] = TlvType.VOTE


@dataclass(frozen=True)
class MSelect(Record):
    """A multiple selection (TLV 0x21).

    `mask` has bit n-1 set for option n; `options` lists the chosen option
    numbers in rising order (options 1 to 8 only, as the library passes them).
    """

    mask: int
    options: tuple[int, ...] = field(init=False)

    tlv_type: ClassVar[int] = TlvType.MSELECT

    def __post_init__(self) -> None:
        object.__setattr__(self, "options", _options(self.mask))


@dataclass(frozen=True)
class PF(Record):
    """A score (TLV 0x22)."""

    score: float

    tlv_type: ClassVar[int] = TlvType.PF


@dataclass(frozen=True)
class Qiangda(Record):
    """A race answer (TLV 0x23): the time taken, as the keypad counted it."""

    time: int

    tlv_type: ClassVar[int] = TlvType.QIANGDA


@dataclass(frozen=True)
class KSxuanju(Record):
    """An exam election answer (TLV 0x30): key 1 to 8 (0: none or above 8)
    for question `question` (from 1)."""

    key: int
    question: int

    tlv_type: ClassVar[int] = TlvType.KSXUANJU


@dataclass(frozen=True)
class KSxuanze(Record):
    """An exam choice answer (TLV 0x31): options as in :class:`MSelect`, for
    question `question` (from 1)."""

    mask: int
    question: int
    options: tuple[int, ...] = field(init=False)

    tlv_type: ClassVar[int] = TlvType.KSXUANZE

    def __post_init__(self) -> None:
        object.__setattr__(self, "options", _options(self.mask))


@dataclass(frozen=True)
class KSPF(Record):
    """An exam score (TLV 0x32) for question `question` (from 1)."""

    score: float
    question: int

    tlv_type: ClassVar[int] = TlvType.KSPF


@dataclass(frozen=True)
class UnknownRecord(Record):
    """A record of a TLV type this binding does not know; `raw` is all 16 bytes."""

    type_code: int
    raw: bytes

    @property
    def tlv_type(self) -> int:  # type: ignore[override]
        return self.type_code


AnyRecord = Union[DevStatus, RemoteCtrl, Timer, Vote, MSelect, PF, Qiangda, KSxuanju, KSxuanze, KSPF, UnknownRecord]


def _u16(data: bytes, offset: int) -> int:
    return int(struct.unpack_from("=H", data, offset)[0])


def _u32(data: bytes, offset: int) -> int:
    return int(struct.unpack_from("=I", data, offset)[0])


_DECODERS: dict[int, Callable[[bytes, DevId], AnyRecord]] = {
    TlvType.DEVSTATUS: lambda d, i: DevStatus(i, _float32(d, 6), d[10] != 0, d[11], _u16(d, 12)),
    TlvType.REMOTECTRL: lambda d, i: RemoteCtrl(i, d[6], d[7]),
    TlvType.TIMER: lambda d, i: Timer(i, _u16(d, 6)),
    TlvType.VOTE: lambda d, i: Vote(i, d[6]),
    TlvType.MSELECT: lambda d, i: MSelect(i, _u32(d, 6)),
    TlvType.PF: lambda d, i: PF(i, _float32(d, 6)),
    TlvType.QIANGDA: lambda d, i: Qiangda(i, _u16(d, 6)),
    TlvType.KSXUANJU: lambda d, i: KSxuanju(i, d[6], _u16(d, 7)),
    TlvType.KSXUANZE: lambda d, i: KSxuanze(i, _u32(d, 6), _u16(d, 10)),
    TlvType.KSPF: lambda d, i: KSPF(i, _float32(d, 6), _u16(d, 10)),
}


def decode_record(tlv_type: int, data: bytes) -> AnyRecord:
    """Decodes the 16-byte record of callback 5 for its TLV type.

    Raises ValueError when `data` is not 16 bytes long.
    """
    data = bytes(data)
    if len(data) != RECORD_SIZE:
        raise ValueError(f"a result record is {RECORD_SIZE} bytes, not {len(data)}")
    dev_id = DevId.from_bytes(data)
    decoder = _DECODERS.get(tlv_type)
    if decoder is None:
        return UnknownRecord(dev_id, tlv_type, data)
    return decoder(data, dev_id)
