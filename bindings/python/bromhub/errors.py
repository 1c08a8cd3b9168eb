"""Exceptions raised by the bromhub binding.

Every exception of the package derives from :class:`BromError`, so a host can
catch the whole family at once.
"""

from __future__ import annotations

__all__ = [
    "BromError",
    "LibraryError",
    "BromArgumentError",
    "BromStateError",
    "ServerDestroyedError",
    "BromRefusedError",
    "OpenError",
]


class BromError(Exception):
    """Base class of every error of the bromhub binding."""


class LibraryError(BromError):
    """libbromhub.so could not be found or loaded, or lacks an export."""


class BromArgumentError(BromError, ValueError):
    """An argument that the C API cannot carry (out of its range, too long).

    Raised before anything reaches the library: ctypes would silently cut a
    number to the width of its C parameter (300 as an unsigned 8-bit value is
    44), and the keypads would act on the cut value.
    """


class BromStateError(BromError):
    """The call does not fit the server's state."""


class ServerDestroyedError(BromStateError):
    """The server was destroyed; its handle is no longer live."""


class BromRefusedError(BromError):
    """The library refused the call or sent nothing (it returned 0).

    The C API does not say why: an argument it refuses, a gateway link that is
    not open, or a send that failed. The library's log holds the reason.

    Attributes:
        function: the name of the C export that returned 0.
    """

    def __init__(self, function: str, message: str | None = None) -> None:
        self.function = function
        super().__init__(message or f"{function} refused the call (nothing was sent; see the bromhub log)")


class OpenError(BromRefusedError):
    """Opening the gateway link failed (bad address or port, port in use,
    no such serial port)."""
