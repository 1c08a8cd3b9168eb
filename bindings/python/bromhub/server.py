"""The vote server: one gateway connection, its sessions, device commands and
callbacks.

Callbacks run on the library's engine threads, not on the thread that created
the server (see :class:`Server`). The C function pointers handed to the
library are eight module-level ctypes callbacks made once at import and never
freed; they find the :class:`Server` by its handle. So a callback that the
engine is calling at the very moment a host removes it, or destroys its
server, never runs through freed memory, and handles are never reused, so an
event of a destroyed server finds nothing and is dropped.
"""

from __future__ import annotations

import atexit
import ctypes
import decimal
import functools
import threading
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Sequence, Union

from . import _library as native
from .errors import BromArgumentError, BromError, BromRefusedError, OpenError, ServerDestroyedError
from .records import BROADCAST, AnyRecord, DevId, decode_record

__all__ = ["Server", "SessionFlags", "Registration", "GatewayHardware", "Limit"]

# A score limit: a decimal number as text ("2.5", "-1.5"), or a number.
Limit = Union[str, int, float, decimal.Decimal]

_TEXT_FIELD = 12  # bytes of each text field of the gateway and keypad records
_EXTEND_SIZE = 35  # extend bytes of a keypad's hardware-set reply


@dataclass(frozen=True)
class SessionFlags:
    """The four options sent with every session."""

    display_type: bool = False
    modify: bool = False
    submit: bool = False
    secrecy: bool = False

    def to_c(self) -> "ctypes.Array[ctypes.c_ubyte]":
        return (ctypes.c_ubyte * 4)(*(int(bool(v)) for v in (self.display_type, self.modify, self.submit, self.secrecy)))


@dataclass(frozen=True)
class Registration:
    """What the gateway told at its registration (all empty before it registered)."""

    feature_code: str
    version: str  # "a.b.c.d"
    name: str


@dataclass(frozen=True)
class GatewayHardware:
    """The gateway's hardware record."""

    device_name: str = ""
    feature_code: str = ""
    channel: int = 0  # radio channel 0..31
    power_off_time: int = 0  # keypad power-off time: 255 never, 0 the device's default
    key_beep: bool = False
    status_report: bool = False


# ---- argument checks ----------------------------------------------------------------------------


def _integer(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise BromArgumentError(f"{name} must be an integer, not {value!r}")
    if not low <= value <= high:
        raise BromArgumentError(f"{name} must be from {low} to {high}, not {value}")
    return value


def _u8(name: str, value: Any) -> int:
    return _integer(name, value, 0, 0xFF)


def _u16(name: str, value: Any) -> int:
    return _integer(name, value, 0, 0xFFFF)


def _c_int(name: str, value: Any) -> int:
    return _integer(name, value, -(2**31), 2**31 - 1)


def _flags(flags: Union[SessionFlags, Sequence[int], None]) -> "Optional[ctypes.Array[ctypes.c_ubyte]]":
    if flags is None:
        return None
    if isinstance(flags, SessionFlags):
        return flags.to_c()
    values = list(flags)
    if len(values) != 4:
        raise BromArgumentError(f"flags take four values (display type, modify, submit, secrecy), not {len(values)}")
    return (ctypes.c_ubyte * 4)(*(_u8("a flag", int(v) if isinstance(v, bool) else v) for v in values))


def _text(name: str, value: Optional[str], limit: Optional[int] = None) -> Optional[bytes]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise BromArgumentError(f"{name} must be a str, not {value!r}")
    data = value.encode("utf-8")
    if b"\0" in data:
        raise BromArgumentError(f"{name} holds a NUL character")
    if limit is not None and len(data) > limit:
        raise BromArgumentError(f"{name} is {len(data)} bytes in UTF-8; the field holds {limit}")
    return data


def _limit(name: str, value: Limit) -> bytes:
    """A score limit as the decimal text the library reads."""
    if isinstance(value, bool):
        raise BromArgumentError(f"{name} must be a number or decimal text, not {value!r}")
    if isinstance(value, str):
        text = value.strip()
        try:
            decimal.Decimal(text)
        except decimal.InvalidOperation:
            raise BromArgumentError(f"{name} is not a decimal number: {value!r}") from None
        if not text or any(c not in "+-.0123456789" for c in text):
            raise BromArgumentError(f"{name} is not a plain decimal number: {value!r}")
        return text.encode("ascii")
    if isinstance(value, int):
        return str(value).encode("ascii")
    if isinstance(value, (float, decimal.Decimal)):
        # repr gives the shortest text of a float; the library reads no exponent.
        number = decimal.Decimal(repr(value)) if isinstance(value, float) else value
        if not number.is_finite():
            raise BromArgumentError(f"{name} must be finite, not {value!r}")
        return format(number, "f").encode("ascii")
    raise BromArgumentError(f"{name} must be a number or decimal text, not {value!r}")


def _dev(keypad: Optional[DevId], name: str = "keypad") -> Optional[native.TeshDevID]:
    if keypad is None:
        return None
    if not isinstance(keypad, DevId):
        raise BromArgumentError(f"{name} must be a DevId, not {keypad!r}")
    return native.TeshDevID(keypad.type, keypad.year, keypad.month, keypad.day, keypad.serial)


def _ref(structure: Optional[ctypes.Structure]) -> Any:
    return None if structure is None else ctypes.byref(structure)


def _field_text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


def _arg_text(raw: Optional[bytes]) -> str:
    return "" if raw is None else raw.decode("utf-8", errors="replace")


# ---- the registry of live servers and the callback entry points -------------------------------

_registry_lock = threading.RLock()  # re-entered when a collection runs Server.__del__ under it
_servers: "dict[int, weakref.ReferenceType[Server]]" = {}
_live_handles: set[int] = set()  # created and not yet destroyed, found or not
_orphans: list[int] = []  # servers collected inside a callback, destroyed later
_dispatching: "dict[int, list[int]]" = {}  # thread -> handles whose callbacks it is running now


def _in_callback() -> bool:
    return bool(_dispatching.get(threading.get_ident()))


def _entry(function: Callable[..., None]) -> Callable[..., None]:
    """Marks the thread as running a callback of `handle` for the whole call,
    so that __del__ knows where it is."""

    @functools.wraps(function)
    def entry(handle: int, *arguments: Any) -> None:
        thread = threading.get_ident()
        stack = _dispatching.setdefault(thread, [])
        stack.append(handle)
        try:
            function(handle, *arguments)
        finally:
            stack.pop()
            if not stack:
                _dispatching.pop(thread, None)

    return entry


def _lookup(handle: int) -> "Optional[Server]":
    ref = _servers.get(handle)
    return ref() if ref is not None else None


def _dispatch(handle: int, slot: str, arguments: Callable[[], tuple[Any, ...]]) -> None:
    """Runs the Python callable of `slot` of the server of `handle`.

    An exception of the callable is given a note naming the callback and
    raised on: ctypes hands an exception leaving a callback to
    sys.unraisablehook (which prints it unless the host installed its own)
    and returns to the engine thread normally, so later events still arrive.
    """
    server = _lookup(handle)
    function = server.__dict__.get(slot) if server is not None else None
    if function is None:
        return
    try:
        function(*arguments())
    except BaseException as exc:
        exc.add_note(f"raised by the {slot[4:]} callback of {server!r} on an engine thread")
        raise
    finally:
        # A last reference dropped here ends the server while the thread is
        # still marked as running a callback (see Server.__del__).
        server = function = None  # noqa: F841


@_entry
def _on_error(handle: int, code: int, text: Optional[bytes]) -> None:
    _dispatch(handle, "_cb_on_error", lambda: (code, _arg_text(text)))


@_entry
def _on_register(handle: int, feature: Optional[bytes], version: Optional[bytes], name: Optional[bytes],
                 gateway: Optional[bytes]) -> None:
    _dispatch(handle, "_cb_on_register",
              lambda: (_arg_text(feature), _arg_text(version), _arg_text(name), _arg_text(gateway)))


@_entry
def _on_heartbeat(handle: int) -> None:
    _dispatch(handle, "_cb_on_heartbeat", tuple)


@_entry
def _on_session_reply(handle: int, seq: int, status: int) -> None:
    _dispatch(handle, "_cb_on_session_reply", lambda: (seq, status))


@_entry
def _on_result(handle: int, session_id: int, tlv_type: int, record: Optional[int]) -> None:
    if not record:
        return
    data = ctypes.string_at(record, 16)  # copied now: the pointer lives only during this call
    _dispatch(handle, "_cb_on_result", lambda: (session_id, decode_record(tlv_type, data)))


@_entry
def _on_ack(handle: int, device: Any, seq: int, res_cmd: int, status: int) -> None:
    def arguments() -> tuple[Any, ...]:
        dev = None
        if device:
            d = device.contents
            dev = DevId(d.type, d.year, d.month, d.day, d.serial)
        return (dev, seq, res_cmd, status)

    _dispatch(handle, "_cb_on_ack", arguments)


@_entry
def _on_hardware(handle: int, kind: int, status: int) -> None:
    _dispatch(handle, "_cb_on_hardware", lambda: (kind, status))


@_entry
def _on_set_dev_hardware(handle: int, status: int, extend: Optional[int], feature: Optional[bytes], byte18: int,
                         name: Optional[bytes], version: Optional[bytes]) -> None:
    raw = ctypes.string_at(extend, _EXTEND_SIZE) if extend else b""
    _dispatch(handle, "_cb_on_set_dev_hardware",
              lambda: (status, raw, _arg_text(feature), byte18, _arg_text(name), _arg_text(version)))


# Made once, never freed: the library may hold these pointers as long as the process lives.
_THUNKS = {
    1: native.ErrorCallback(_on_error),
    2: native.RegisterCallback(_on_register),
    3: native.HeartbeatCallback(_on_heartbeat),
    4: native.SessionCallback(_on_session_reply),
    5: native.ResultCallback(_on_result),
    6: native.AckCallback(_on_ack),
    7: native.HardwareCallback(_on_hardware),
    8: native.SetDevHardwareCallback(_on_set_dev_hardware),
}


def _destroy_handle(handle: int) -> None:
    with _registry_lock:
        if handle not in _live_handles:
            return
        _live_handles.discard(handle)
        _servers.pop(handle, None)
    native.library().DestoryBromServer(handle)


def _reap_orphans() -> None:
    if _in_callback():
        return
    with _registry_lock:
        orphans = list(_orphans)
        _orphans.clear()
    for handle in orphans:
        _destroy_handle(handle)


@atexit.register
def _destroy_all() -> None:
    """Destroys every server still alive before the interpreter shuts down,
    so that no engine thread calls into a finalizing interpreter."""
    with _registry_lock:
        handles = list(_live_handles)
        _orphans.clear()
    for handle in handles:
        try:
            _destroy_handle(handle)
        except BromError:
            pass


class _Callback:
    """A callback slot of :class:`Server`: assigning a callable registers the
    library's entry point for its index, assigning None removes it."""

    def __init__(self, index: int, doc: str) -> None:
        self.index = index
        self.__doc__ = doc

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name
        self.attribute = "_cb_" + name

    def __get__(self, server: "Optional[Server]", owner: type) -> Any:
        if server is None:
            return self
        return server.__dict__.get(self.attribute)

    def __set__(self, server: "Server", function: Optional[Callable[..., Any]]) -> None:
        if function is not None and not callable(function):
            raise TypeError(f"{self.name} takes a callable or None, not {function!r}")
        handle = server._live_handle()
        if function is not None:
            server.__dict__[self.attribute] = function
            native.library().Registercallback(handle, self.index, ctypes.cast(_THUNKS[self.index], ctypes.c_void_p))
        else:
            native.library().Registercallback(handle, self.index, None)
            server.__dict__[self.attribute] = None


class Server:
    """One vote server: a gateway connection with its sessions and callbacks.

    Use it as a context manager; leaving the block closes the gateway link
    when it is open and destroys the server::

        with bromhub.Server(on_result=print) as server:
            server.open_udp("127.0.0.1", 6000, "127.0.0.1", 6001)
            seq = server.vote(session_id=1, highest_grade=4)

    Sessions and device commands return the SeqNo of the frame sent (the
    gateway's answer carries the same SeqNo) and raise
    :class:`~bromhub.BromRefusedError` when the library refuses or sends
    nothing; numbers outside the width of their C parameter raise
    :class:`~bromhub.BromArgumentError` before anything is sent.

    Callbacks are attributes (or keyword arguments of the constructor) taking
    a callable or None. on_error runs on the engine thread that noticed the
    error; all the others on the server's work thread, one at a time, in the
    order the frames arrived. A callback may call the server's methods,
    close() and destroy() included. An exception leaving a callback is
    reported through ``sys.unraisablehook`` and the engine goes on.
    """

    on_error = _Callback(1, "on_error(code: int, text: str): an engine error "
                            "(1000 heartbeat reply not sent, 1001 serial read error, 1002 network read error).")
    on_register = _Callback(2, "on_register(feature_code: str, version: str, name: str, gateway_id: str): "
                               "a gateway registered; gateway_id is the hexadecimal text \"[HEX]58-140B1C-01\".")
    on_heartbeat = _Callback(3, "on_heartbeat(): a heartbeat arrived.")
    on_session_reply = _Callback(4, "on_session_reply(seq: int, status: int): the gateway answered a session "
                                    "command; status 0 is success.")
    on_result = _Callback(5, "on_result(session_id: int, record): a keypad result; session_id is the low 8 bits "
                             "of the session's identifier (0 for status records), record a bromhub.records class.")
    on_ack = _Callback(6, "on_ack(device: DevId | None, seq: int, res_cmd: int, status: int): the gateway "
                          "acknowledged a control or power-off command.")
    on_hardware = _Callback(7, "on_hardware(kind: int, status: int): the gateway answered a hardware-information "
                               "request (kind 0 reading, 1 setting).")
    on_set_dev_hardware = _Callback(8, "on_set_dev_hardware(status: int, extend: bytes, feature_code: str, "
                                       "power_off_time: int, device_name: str, version: str): a keypad answered "
                                       "the setting of its hardware information.")

    def __init__(
        self,
        user_data: int = 0,
        *,
        on_error: Optional[Callable[[int, str], Any]] = None,
        on_register: Optional[Callable[[str, str, str, str], Any]] = None,
        on_heartbeat: Optional[Callable[[], Any]] = None,
        on_session_reply: Optional[Callable[[int, int], Any]] = None,
        on_result: Optional[Callable[[int, AnyRecord], Any]] = None,
        on_ack: Optional[Callable[[Optional[DevId], int, int, int], Any]] = None,
        on_hardware: Optional[Callable[[int, int], Any]] = None,
        on_set_dev_hardware: Optional[Callable[[int, bytes, str, int, str, str], Any]] = None,
    ) -> None:
        """Creates the server (CreateBromServer).

        `user_data` is the 32-bit value the C API keeps with the server; the
        keyword arguments set the callbacks as the attributes of the same
        names do.
        """
        self._handle: Optional[int] = None
        self._open = False
        user_data = _integer("user_data", user_data, 0, 0xFFFFFFFF)
        lib = native.library()
        _reap_orphans()
        handle = int(lib.CreateBromServer(user_data) or 0)
        if handle == 0:
            raise BromError("CreateBromServer could not create a server")
        with _registry_lock:
            _servers[handle] = weakref.ref(self)
            _live_handles.add(handle)
        self._handle = handle
        callbacks = {
            "on_error": on_error,
            "on_register": on_register,
            "on_heartbeat": on_heartbeat,
            "on_session_reply": on_session_reply,
            "on_result": on_result,
            "on_ack": on_ack,
            "on_hardware": on_hardware,
            "on_set_dev_hardware": on_set_dev_hardware,
        }
        try:
            for name, function in callbacks.items():
                if function is not None:
                    setattr(self, name, function)
        except BaseException:
            self.destroy()
            raise

    # ---- lifecycle ----------------------------------------------------------------------------

    def __enter__(self) -> "Server":
        self._live_handle()
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._handle is None:
            return
        try:
            if self._open:
                self.close()
        finally:
            self.destroy()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is None:
            return
        try:
            if _in_callback():
                # Collected inside a callback, on an engine thread: destroying
                # here could wait for this very thread. The next Server() or
                # the exit does it.
                with _registry_lock:
                    _orphans.append(handle)
                    _servers.pop(handle, None)
                return
            _destroy_handle(handle)
        except Exception:  # interpreter shutdown: atexit already destroyed it
            pass

    def __repr__(self) -> str:
        if self._handle is None:
            return "<bromhub.Server destroyed>"
        return f"<bromhub.Server handle={self._handle} {'open' if self._open else 'closed'}>"

    @property
    def handle(self) -> int:
        """The C API's handle of the server (raises once it is destroyed)."""
        return self._live_handle()

    @property
    def destroyed(self) -> bool:
        return self._handle is None

    @property
    def is_open(self) -> bool:
        """True between a successful open and close() (as far as this object knows)."""
        return self._open and self._handle is not None

    @property
    def user_data(self) -> int:
        return int(native.library().GetBromServerUserData(self._live_handle()))

    def _live_handle(self) -> int:
        handle = self._handle
        if handle is None:
            raise ServerDestroyedError("the server was destroyed")
        return handle

    def destroy(self) -> None:
        """Closes and frees the server (DestoryBromServer). Later calls do nothing.

        From a host thread it waits for this server's callbacks running on
        the engine threads, so a callback must not wait for the thread that
        destroys its server. From inside one of its own callbacks no further
        callback follows, and the library closes the engine once the callback
        has returned.
        """
        handle = self._handle
        if handle is None:
            return
        self._handle = None
        self._open = False
        _destroy_handle(handle)
        for name in list(self.__dict__):
            if name.startswith("_cb_"):
                self.__dict__[name] = None

    def open_udp(self, local_ip: Optional[str], local_port: int, gateway_ip: str, gateway_port: int) -> None:
        """Binds local_ip:local_port (None or "" for every interface; port 0
        for any free port) and talks to the gateway at gateway_ip:gateway_port.

        Raises OpenError when the library cannot open the link.
        """
        handle = self._live_handle()
        local = _text("local_ip", local_ip or "")
        gateway = _text("gateway_ip", gateway_ip)
        _integer("local_port", local_port, 0, 65535)
        _integer("gateway_port", gateway_port, 1, 65535)
        if not native.library().OpenBromUDPServer(handle, local or None, local_port, gateway, gateway_port):
            raise OpenError("OpenBromUDPServer",
                            f"cannot open UDP {local_ip or '*'}:{local_port} -> {gateway_ip}:{gateway_port}")
        self._open = True

    def open_serial(self, port: int, rate: int = 115200) -> None:
        """Opens serial port number `port` (see docs/serial-ports.md) at `rate` baud.

        Raises OpenError when the library cannot open it.
        """
        handle = self._live_handle()
        _integer("port", port, 1, 2**31 - 1)
        _integer("rate", rate, 1, 2**31 - 1)
        if not native.library().OpenBromSerialServer(handle, port, rate):
            raise OpenError("OpenBromSerialServer", f"cannot open serial port {port} at {rate} baud")
        self._open = True

    def set_auto_reconnect(self, on: bool) -> None:
        """Turns the reconnection of a lost gateway on or off (SetBromAutoReconnect).

        On: a gateway that is lost (a serial port that fails or disappears, a
        UDP gateway silent for three heartbeat intervals) is reported once to
        on_error with code 1003, its port is opened again with growing pauses
        and, once it has registered again, the last session is sent again with
        the same identifier (code 1004). Works before and after the open; the
        value set wins over [TLV] AutoReconnect of Open.ini.
        """
        handle = self._live_handle()
        if not isinstance(on, bool):
            raise BromArgumentError(f"on must be True or False, not {on!r}")
        if not native.library().SetBromAutoReconnect(handle, 1 if on else 0):
            raise BromRefusedError("SetBromAutoReconnect")

    def close(self) -> None:
        """Closes the gateway link (CloseBromServer); the server can be opened again."""
        handle = self._live_handle()
        native.library().CloseBromServer(handle)
        self._open = False

    def set_result_store(self, uri: Optional[str]) -> None:
        """Files every record of on_result in the school-wide PostgreSQL database
        as well (SetBromResultStore): "postgresql://user:password@host:port/db".
        None or "" stops filing. An unreachable database is no error here: the
        records wait in the local spool (docs/school-store.md).

        Raises BromRefusedError for a URI that is not a PostgreSQL URI.
        """
        text = _text("uri", uri or "")
        if not native.library().SetBromResultStore(self._live_handle(), text):
            raise BromRefusedError("SetBromResultStore")

    # ---- gateway information ------------------------------------------------------------------

    def registration(self) -> Registration:
        """The gateway's registration as last received (empty texts before any)."""
        info = native.RegisterInfo()
        if not native.library().GetBromRegisterInfo(self._live_handle(), ctypes.byref(info)):
            raise BromRefusedError("GetBromRegisterInfo")
        version = ".".join(str(b) for b in info.Version)
        return Registration(_field_text(info.FeatureCode), version, _field_text(info.Name))

    def gateway_hardware(self) -> Optional[tuple[DevId, GatewayHardware]]:
        """The gateway's identifier and hardware record.

        None while they are not known yet: the library has then asked the
        gateway, and on_hardware(kind=0, ...) follows with its answer.
        """
        dev = native.TeshDevID()
        info = native.HardwareInfo()
        if not native.library().GetBromHardwareInfo(self._live_handle(), ctypes.byref(dev), ctypes.byref(info)):
            return None
        hardware = GatewayHardware(_field_text(info.DevName), _field_text(info.FeatureCode), info.Channel,
                                   info.PowOffTime, bool(info.KeyBeep), bool(info.StatusReport))
        return DevId(dev.type, dev.year, dev.month, dev.day, dev.serial), hardware

    # ---- sessions -----------------------------------------------------------------------------

    def _sent(self, function: str, *arguments: Any) -> int:
        handle = self._live_handle()
        seq = int(getattr(native.library(), function)(handle, *arguments))
        if seq == 0:
            raise BromRefusedError(function)
        return seq

    def idle(self, session_id: int, flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Puts the keypads into idle. Returns the SeqNo."""
        return self._sent("SndSetSessionIndle", _u16("session_id", session_id), _flags(flags))

    def vote(self, session_id: int, true_false_mode: int = 0, highest_grade: int = 4,
             flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Starts a vote: keys 1..highest_grade (at least 2), or a true/false
        vote with true_false_mode 1 (the grade is then 2). Returns the SeqNo."""
        return self._sent("SndSetSessionVote", _u16("session_id", session_id),
                          _u8("true_false_mode", true_false_mode), _u8("highest_grade", highest_grade), _flags(flags))

    def race(self, session_id: int, flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Starts a race to answer. Returns the SeqNo."""
        return self._sent("SndSetSessionQiangda", _u16("session_id", session_id), _flags(flags))

    def multiple_selection(self, session_id: int, option_count: int, choose_count: int,
                           flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Starts a multiple selection: `option_count` options (at most 16),
        of which 2 to option_count may be chosen. Returns the SeqNo."""
        return self._sent("SndSetSessionMSelect", _u16("session_id", session_id), _u8("option_count", option_count),
                          _u8("choose_count", choose_count), _flags(flags))

    def scoring(self, session_id: int, decimals: int, upper: Limit, lower: Limit, negative_allowed: bool = False,
                flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Starts a scoring session: scores from `lower` to `upper` with up to
        `decimals` places. Returns the SeqNo."""
        return self._sent("SndSetSessionPF", _u16("session_id", session_id), _u8("decimals", decimals),
                          _limit("upper", upper), _limit("lower", lower), int(bool(negative_allowed)), _flags(flags))

    def auto_comm_test(self, session_id: int, simulation: int, press_window: int, value: int, item_total: int,
                       flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Starts the automatic communication test (simulation 0 vote and
        race, 1 score, 2 exam items). Returns the SeqNo."""
        return self._sent("SndSetSessionAutoCommTest", _u16("session_id", session_id), _flags(flags),
                          _u8("simulation", simulation), _u8("press_window", press_window), _u8("value", value),
                          _u16("item_total", item_total))

    def exam_election(self, session_id: int, question_count: int, choose_total: int,
                      flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Starts an exam election over `question_count` questions, of which
        1 to question_count are chosen. Returns the SeqNo."""
        return self._sent("SndSetSessionKSxuanju", _u16("session_id", session_id),
                          _u16("question_count", question_count), _u16("choose_total", choose_total), _flags(flags))

    def exam_choice(self, session_id: int, option_count: int, choose_count: int, question_count: int,
                    flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Starts an exam of `question_count` choice questions with
        `option_count` options (1..16) each, of which up to `choose_count` are
        chosen. Returns the SeqNo."""
        return self._sent("SndSetSessionKSxuanze", _u16("session_id", session_id), _u8("option_count", option_count),
                          _u8("choose_count", choose_count), _u16("question_count", question_count), _flags(flags))

    def exam_scoring(self, session_id: int, decimals: int, upper: Limit, lower: Limit, negative_allowed: bool,
                     question_count: int, flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Starts an exam of `question_count` scored questions (limits as in
        scoring()). Returns the SeqNo."""
        return self._sent("SndSetSessionKSPF", _u16("session_id", session_id), _u8("decimals", decimals),
                          _limit("upper", upper), _limit("lower", lower), int(bool(negative_allowed)),
                          _u16("question_count", question_count), _flags(flags))

    def homework_handout(self, session_id: int, option_count: int, choose_count: int, question_count: int,
                         flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Hands out homework (arguments as in exam_choice()). Returns the SeqNo."""
        return self._sent("SndSetSessionZuoyebuzhi", _u16("session_id", session_id),
                          _u8("option_count", option_count), _u8("choose_count", choose_count),
                          _u16("question_count", question_count), _flags(flags))

    def homework_collection(self, session_id: int, flags: Union[SessionFlags, Sequence[int], None] = None) -> int:
        """Collects the homework. Returns the SeqNo."""
        return self._sent("SndSetSessionZuoyeshouji", _u16("session_id", session_id), _flags(flags))

    # ---- device commands ----------------------------------------------------------------------

    def get_result(self, keypad: DevId, question: int = 0) -> int:
        """Asks `keypad` for its stored result of `question` (from 0); it
        arrives through on_result. Returns the SeqNo."""
        if keypad is None:
            raise BromArgumentError("get_result needs a keypad")
        return self._sent("SndGetDevResult", _ref(_dev(keypad)), _u16("question", question))

    def led(self, ctrl: int, keypad: Optional[DevId] = None) -> int:
        """LED control 0..4 on `keypad` (None: every keypad). Returns the SeqNo."""
        return self._sent("SndLedColor", _ref(_dev(keypad)), _integer("ctrl", ctrl, 0, 0xFFFFFFFF))

    def show_score(self, score: float, decimals: int = 0, keypad: Optional[DevId] = None) -> int:
        """Shows `score` with `decimals` places on `keypad`'s display (None:
        every keypad). Returns the SeqNo."""
        return self._sent("SndSetDevDisplayScoure", _ref(_dev(keypad)), float(score), _u8("decimals", decimals))

    def show_timer(self, action: int, kind: int, time: int, keypad: Optional[DevId] = None) -> int:
        """Timer display on `keypad` (None: every keypad): action, kind (count
        up or down) and time. Returns the SeqNo."""
        return self._sent("SndSetDevDisplayJS", _ref(_dev(keypad)), _u8("action", action), _u8("kind", kind),
                          _u16("time", time))

    def power_off(self, keypad: Optional[DevId] = None) -> int:
        """Powers `keypad` off; None powers off every keypad. Returns the SeqNo."""
        # Every keypad is asked for by the broadcast identifier itself.
        return self._sent("SndSetDevPowOff", _ref(_dev(keypad if keypad is not None else BROADCAST)))

    def set_keypad_hardware(self, keypad: DevId, feature_code: str, power_off_time: int, device_name: str) -> int:
        """Gives `keypad` its identifier, feature code, power-off time and
        device name (texts of at most 12 bytes); on_set_dev_hardware follows.
        Returns the SeqNo."""
        if keypad is None:
            raise BromArgumentError("set_keypad_hardware needs a keypad")
        return self._sent("SndSetDevHardwareInfo", _ref(_dev(keypad)),
                          _text("feature_code", feature_code, _TEXT_FIELD), _u8("power_off_time", power_off_time),
                          _text("device_name", device_name, _TEXT_FIELD))

    def set_gateway_hardware(self, new_id: DevId, hardware: GatewayHardware) -> int:
        """Gives the gateway a new identifier and hardware record;
        on_hardware(kind=1, ...) follows. Returns the SeqNo."""
        if new_id is None:
            raise BromArgumentError("set_gateway_hardware needs the gateway's new identifier")
        info = native.HardwareInfo(
            _text("device_name", hardware.device_name, _TEXT_FIELD) or b"",
            _text("feature_code", hardware.feature_code, _TEXT_FIELD) or b"",
            _u8("channel", hardware.channel),
            _u8("power_off_time", hardware.power_off_time),
            int(bool(hardware.key_beep)),
            int(bool(hardware.status_report)),
        )
        return self._sent("SndSetNetgateHardwareInfo", _ref(_dev(new_id, "new_id")), ctypes.byref(info))

    def restart_gateway(self, action: int = 0) -> int:
        """Restarts the gateway: action 0 a hardware restart, 1 a new
        registration. Returns the SeqNo."""
        return self._sent("SndRestartNetgate", _u8("action", action))


def live_servers() -> Iterable[Server]:
    """The servers of this process that are alive and still referenced."""
    with _registry_lock:
        refs = list(_servers.values())
    return [s for s in (r() for r in refs) if s is not None]
