"""The library's process-wide log, shared by every server of the process."""

from __future__ import annotations

import enum
import os
from typing import Union

from . import _library as native
from .errors import BromArgumentError

__all__ = ["LogMask", "init_log", "uninit_log", "log_write", "set_log_mask", "get_log_mask"]


class LogMask(enum.IntFlag):
    """Kinds of log records; the output mask says which are written."""

    BIN = 0x001  # frames as bytes
    BIN_ERROR = 0x002  # rejected bytes
    TLV_PACK = 0x004  # result records
    HEART = 0x008  # heartbeats
    GENERAL = 0x010  # API calls and general events
    NETGATE_RESULT = 0x020  # the gateway's answers
    PARSER_BUFFER_SIZE = 0x040
    ERROR_INFO = 0x080  # errors
    TLV_WORK_COUNT = 0x100
    ALL = 0x1FF


def _text(name: str, value: str) -> bytes:
    data = value.encode("utf-8")
    if b"\0" in data:
        raise BromArgumentError(f"{name} holds a NUL character")
    return data


def init_log(file_name: Union[str, "os.PathLike[str]"]) -> None:
    """Opens the log file (BromInitLog); does nothing while one is open.

    A relative name is taken in the library's data folder: $TALLY_HOME when
    set, else the folder of the running program, which for Python is the
    interpreter's (/usr/bin): give an absolute path, which is used as it
    stands. The output mask comes from bromini/Open.ini in that data folder
    when it exists, else it is 0 until set_log_mask(). Raises
    FileNotFoundError when the folder of an absolute path does not exist.
    """
    path = os.fspath(file_name)
    if os.path.isabs(path):
        folder = os.path.dirname(path)
        if not os.path.isdir(folder):
            raise FileNotFoundError(f"no folder {folder} for the log file")
    native.library().BromInitLog(_text("file_name", path))


def uninit_log() -> None:
    """Closes the log file (BromUnInitLog)."""
    native.library().BromUnInitLog()


def log_write(kind: int, title: str, text: str, notify: bool = True) -> None:
    """Writes one record of `kind` (a LogMask bit) when the mask lets it through."""
    native.library().BromLogWrite(int(bool(notify)), int(kind), _text("title", title), _text("text", text))


def set_log_mask(mask: int) -> None:
    """Sets the output mask (LogMask bits)."""
    if not 0 <= int(mask) <= 0xFFFFFFFF:
        raise BromArgumentError(f"a log mask is 32 bits, not {mask!r}")
    native.library().BromSetLogOutMask(int(mask))


def get_log_mask() -> LogMask:
    """The output mask."""
    return LogMask(native.library().BromGetLogOutMask() & 0x1FF)
