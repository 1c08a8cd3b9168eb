"""Python binding of bromhub, the vote server C API (libbromhub.so).

A :class:`Server` drives one gateway over UDP or a serial port: it starts
answer sessions, sends keypad and gateway commands and hands the gateway's
answers and the keypads' results to Python callables. Only the standard
library's ctypes is used; the library is found as :mod:`bromhub._library`
describes (``BROMHUB_LIBRARY`` first).
"""

from ._library import library_path, load_library
from .errors import (
    BromArgumentError,
    BromError,
    BromRefusedError,
    BromStateError,
    LibraryError,
    OpenError,
    ServerDestroyedError,
)
from .log import LogMask, get_log_mask, init_log, log_write, set_log_mask, uninit_log
from .records import (
    BROADCAST,
    KSPF,
    PF,
    DevId,
    DevStatus,
    KSxuanju,
    KSxuanze,
    MSelect,
    Qiangda,
    Record,
    RemoteCtrl,
    Timer,
    TlvType,
    UnknownRecord,
    Vote,
    decode_record,
)
from .server import GatewayHardware, Registration, Server, SessionFlags, live_servers

__all__ = [
    "BROADCAST",
    "BromArgumentError",
    "BromError",
    "BromRefusedError",
    "BromStateError",
    "DevId",
    "DevStatus",
    "GatewayHardware",
    "KSPF",
    "KSxuanju",
    "KSxuanze",
    "LibraryError",
    "LogMask",
    "MSelect",
    "OpenError",
    "PF",
    "Qiangda",
    "Record",
    "Registration",
    "RemoteCtrl",
    "Server",
    "ServerDestroyedError",
    "SessionFlags",
    "Timer",
    "TlvType",
    "UnknownRecord",
    "Vote",
    "decode_record",
    "get_log_mask",
    "init_log",
    "library_path",
    "live_servers",
    "load_library",
    "log_write",
    "set_log_mask",
    "uninit_log",
]

__version__ = "0.1.0"
