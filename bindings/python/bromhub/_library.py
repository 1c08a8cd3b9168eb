"""Finding and loading libbromhub.so, and the C declarations of its exports.

The library is looked for, in this order:

1. the path in the environment variable ``BROMHUB_LIBRARY`` (a file, or a
   folder holding libbromhub.so); when it is set, nothing else is tried;
2. the library folder that ``cmake --install`` wrote into ``_paths.py`` beside
   this module (relative to the package, so a moved or staged install still
   finds it);
3. the system loader's search for ``libbromhub.so`` (``LD_LIBRARY_PATH``,
   ``ld.so.cache``, the library's own run path).
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import POINTER, c_char_p, c_float, c_int, c_uint, c_uint8, c_uint16, c_uint32, c_ushort, c_void_p
from pathlib import Path
from typing import Optional

from .errors import LibraryError

__all__ = ["library", "library_path", "load_library", "TeshDevID", "RegisterInfo", "HardwareInfo", "CALLBACK_TYPES"]

LIBRARY_NAME = "libbromhub.so"
ENV_VARIABLE = "BROMHUB_LIBRARY"

c_uintptr = ctypes.c_size_t  # uintptr_t on the platforms this runs on


class TeshDevID(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("type", c_uint8), ("year", c_uint8), ("month", c_uint8), ("day", c_uint8), ("serial", c_uint16)]


class RegisterInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("FeatureCode", ctypes.c_char * 12), ("Version", c_uint8 * 4), ("Name", ctypes.c_char * 12)]


class HardwareInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("DevName", ctypes.c_char * 12),
        ("FeatureCode", ctypes.c_char * 12),
        ("Channel", c_uint8),
        ("PowOffTime", c_uint8),
        ("KeyBeep", c_uint8),
        ("StatusReport", c_uint8),
    ]


assert ctypes.sizeof(TeshDevID) == 6 and ctypes.sizeof(RegisterInfo) == 28 and ctypes.sizeof(HardwareInfo) == 28

# Callback types by the index of Registercallback (bromhub.h).
ErrorCallback = ctypes.CFUNCTYPE(None, c_uintptr, c_int, c_char_p)
RegisterCallback = ctypes.CFUNCTYPE(None, c_uintptr, c_char_p, c_char_p, c_char_p, c_char_p)
HeartbeatCallback = ctypes.CFUNCTYPE(None, c_uintptr)
SessionCallback = ctypes.CFUNCTYPE(None, c_uintptr, c_ushort, ctypes.c_ubyte)
ResultCallback = ctypes.CFUNCTYPE(None, c_uintptr, c_ushort, ctypes.c_ubyte, c_void_p)
AckCallback = ctypes.CFUNCTYPE(None, c_uintptr, POINTER(TeshDevID), c_ushort, ctypes.c_ubyte, ctypes.c_ubyte)
HardwareCallback = ctypes.CFUNCTYPE(None, c_uintptr, c_int, ctypes.c_ubyte)
SetDevHardwareCallback = ctypes.CFUNCTYPE(
    None, c_uintptr, ctypes.c_ubyte, c_void_p, c_char_p, ctypes.c_ubyte, c_char_p, c_char_p
)

CALLBACK_TYPES = {
    1: ErrorCallback,
    2: RegisterCallback,
    3: HeartbeatCallback,
    4: SessionCallback,
    5: ResultCallback,
    6: AckCallback,
    7: HardwareCallback,
    8: SetDevHardwareCallback,
}

_FLAGS = POINTER(ctypes.c_ubyte)
_DEV = POINTER(TeshDevID)

# name: (result type, argument types)
_PROTOTYPES = {
    "CreateBromServer": (c_uintptr, [c_uint32]),
    "DestoryBromServer": (c_int, [c_uintptr]),
    "CloseBromServer": (None, [c_uintptr]),
    "GetBromServerUserData": (c_uint32, [c_uintptr]),
    "OpenBromSerialServer": (c_int, [c_uintptr, c_int, c_int]),
    "OpenBromUDPServer": (c_int, [c_uintptr, c_char_p, c_int, c_char_p, c_int]),
    "SetBromAutoReconnect": (c_int, [c_uintptr, c_int]),
    "Registercallback": (None, [c_uintptr, c_int, c_void_p]),
    "GetBromRegisterInfo": (c_int, [c_uintptr, POINTER(RegisterInfo)]),
    "GetBromHardwareInfo": (c_int, [c_uintptr, _DEV, POINTER(HardwareInfo)]),
    "SetBromResultStore": (c_int, [c_uintptr, c_char_p]),
    "BromInitLog": (None, [c_char_p]),
    "BromUnInitLog": (None, []),
    "BromLogWrite": (None, [c_int, c_int, c_char_p, c_char_p]),
    "BromSetLogOutMask": (None, [c_uint32]),
    "BromGetLogOutMask": (c_uint32, []),
    "SndSetSessionIndle": (c_int, [c_uintptr, c_ushort, _FLAGS]),
    "SndSetSessionVote": (c_int, [c_uintptr, c_ushort, ctypes.c_ubyte, ctypes.c_ubyte, _FLAGS]),
    "SndSetSessionQiangda": (c_int, [c_uintptr, c_ushort, _FLAGS]),
    "SndSetSessionMSelect": (c_int, [c_uintptr, c_ushort, ctypes.c_ubyte, ctypes.c_ubyte, _FLAGS]),
    "SndSetSessionPF": (c_int, [c_uintptr, c_ushort, ctypes.c_ubyte, c_char_p, c_char_p, c_int, _FLAGS]),
    "SndSetSessionAutoCommTest": (
        c_int,
        [c_uintptr, c_ushort, _FLAGS, ctypes.c_ubyte, ctypes.c_ubyte, ctypes.c_ubyte, c_ushort],
    ),
    "SndSetSessionKSxuanju": (c_int, [c_uintptr, c_ushort, c_ushort, c_ushort, _FLAGS]),
    "SndSetSessionKSxuanze": (c_int, [c_uintptr, c_ushort, ctypes.c_ubyte, ctypes.c_ubyte, c_ushort, _FLAGS]),
    "SndSetSessionKSPF": (
        c_int,
        [c_uintptr, c_ushort, ctypes.c_ubyte, c_char_p, c_char_p, c_int, c_ushort, _FLAGS],
    ),
    "SndSetSessionZuoyebuzhi": (c_int, [c_uintptr, c_ushort, ctypes.c_ubyte, ctypes.c_ubyte, c_ushort, _FLAGS]),
    "SndSetSessionZuoyeshouji": (c_int, [c_uintptr, c_ushort, _FLAGS]),
    "SndGetDevResult": (c_int, [c_uintptr, _DEV, c_ushort]),
    "SndLedColor": (c_int, [c_uintptr, _DEV, c_uint]),
    "SndSetDevDisplayScoure": (c_int, [c_uintptr, _DEV, c_float, c_int]),
    "SndSetDevDisplayJS": (c_int, [c_uintptr, _DEV, c_int, c_int, c_int]),
    "SndSetDevPowOff": (c_int, [c_uintptr, _DEV]),
    "SndSetDevHardwareInfo": (c_int, [c_uintptr, _DEV, c_char_p, ctypes.c_ubyte, c_char_p]),
    "SndSetNetgateHardwareInfo": (c_int, [c_uintptr, _DEV, POINTER(HardwareInfo)]),
    "SndRestartNetgate": (c_int, [c_uintptr, c_int]),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def _installed_candidates() -> list[str]:
    """Library files named by the _paths.py that the install wrote, if any."""
    try:
        from . import _paths  # type: ignore[attr-defined]
    except ImportError:
        return []
    here = Path(__file__).resolve().parent
    found: list[str] = []
    for folder in getattr(_paths, "LIBRARY_DIRS", ()):
        path = Path(folder)
        if not path.is_absolute():
            path = here / path
        found.append(str(path / LIBRARY_NAME))
    return found


def _candidates() -> list[str]:
    env = os.environ.get(ENV_VARIABLE, "")
    if env:
        # Named on purpose: another library found instead would hide the mistake.
        return [str(Path(env) / LIBRARY_NAME) if os.path.isdir(env) else env]
    return [*_installed_candidates(), LIBRARY_NAME]  # the last: the system loader's own search


def _declare(lib: ctypes.CDLL, path: str) -> None:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            function = getattr(lib, name)
        except AttributeError as e:
            raise LibraryError(f"{path} has no export {name}: not a matching libbromhub") from e
        function.restype = restype
        function.argtypes = argtypes


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads libbromhub.so once per process and returns it.

    With `path`, that file is loaded (only if no library is loaded yet);
    otherwise the search order of this module's description applies. A second
    call returns the library already loaded. Raises :class:`LibraryError` when
    no candidate loads, listing what was tried.
    """
    global _library, _library_path
    with _lock:
        if _library is not None:
            return _library
        tried: list[str] = []
        candidates = [path] if path else _candidates()
        for candidate in candidates:
            is_file = os.sep in candidate
            if is_file and not os.path.exists(candidate):
                tried.append(f"{candidate}: no such file")
                continue
            try:
                lib = ctypes.CDLL(candidate)
            except OSError as e:
                tried.append(f"{candidate}: {e}")
                continue
            _declare(lib, candidate)
            _library = lib
            _library_path = _resolved_path(lib, candidate)
            return lib
        if not path and os.environ.get(ENV_VARIABLE):
            raise LibraryError(f"{ENV_VARIABLE} names a library that does not load: " + "; ".join(tried))
        raise LibraryError(
            "libbromhub.so not found; set BROMHUB_LIBRARY to its path. Tried:\n  " + "\n  ".join(tried)
        )


def _resolved_path(lib: ctypes.CDLL, fallback: str) -> str:
    """The file the loader really opened (found through dladdr on an export)."""

    class _DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", c_char_p), ("dli_fbase", c_void_p), ("dli_sname", c_char_p), ("dli_saddr", c_void_p)]

    try:
        libdl = ctypes.CDLL(None)
        dladdr = libdl.dladdr
        dladdr.argtypes = [c_void_p, POINTER(_DlInfo)]
        dladdr.restype = c_int
        info = _DlInfo()
        address = ctypes.cast(lib.CreateBromServer, c_void_p)
        if dladdr(address, ctypes.byref(info)) and info.dli_fname:
            return os.path.realpath(os.fsdecode(info.dli_fname))
    except (AttributeError, OSError):
        pass
    return fallback


def library() -> ctypes.CDLL:
    """The loaded library, loading it on first use."""
    lib = _library
    return lib if lib is not None else load_library()


def library_path() -> Optional[str]:
    """The path of the loaded library file; None while none is loaded."""
    return _library_path
