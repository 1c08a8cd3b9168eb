#pragma once

// Socket readiness waits and host-name lookup for stream sockets.
//
// The four waits answer with 0 when the socket is ready, ETIMEDOUT when the
// time limit passed first, and otherwise the errno value of the failure. The
// numbers on Linux:
//
//     0             ready (readable, or writable)
//     ETIMEDOUT 110 the time limit passed first (a limit of zero answers at once)
//     EBADF       9 the descriptor is negative or not open
//     ENOTSOCK   88 the descriptor is open but no socket (a pipe, a file)
//     EINVAL     22 a negative time limit (tv_sec or tv_usec below zero)
//     ENOTCONN  107 IsWrite*: the socket has no connection and none under
//                   way (never connected, or its connection is over and its
//                   error was reported by an earlier wait)
//     EPIPE      32 IsWrite*: the connection has hung up (rare: a hang-up is
//                   mostly reported by one of the two codes above)
//     other         IsWrite*: the socket's pending error, such as ECONNREFUSED
//                   111 for a connection that failed or ECONNRESET 104; any
//                   errno of the wait itself (ENOMEM)
//
// Readable means that a read does not block: data, a pending connection on a
// listening socket, the end of the stream or an error that the read will
// report. Writable means that the socket is connected and has room; for a
// socket whose non-blocking connect is under way, that the connection is
// established. A connection that failed is reported by its error, which the
// wait takes from the socket (SO_ERROR), so a later getsockopt(SO_ERROR) reads
// 0.
//
// Time limits: tv_usec of a million or more carries into the seconds, as
// select() takes it. A signal that interrupts the wait does not end it: the
// wait goes on for what is left of the limit.
//
// Every wait is one poll over this socket alone, so descriptors of any number
// work, also those of FD_SETSIZE (1024) and above, which select() cannot
// take. The Ex variants keep their set as select() would leave it for every
// descriptor below FD_SETSIZE: emptied, then holding the socket exactly when
// the result is 0. A descriptor of FD_SETSIZE or above does not fit into an
// fd_set; for it the Ex variants wait and answer as the plain ones do and
// leave the set empty, so judge their result, not the set.
//
// Loading the library makes sure that writing to a socket whose peer has gone
// cannot end the process: when SIGPIPE still has its default action (which
// ends the process), it is set to be ignored, so such a write fails with EPIPE
// instead. A handler or disposition that the host set before is kept; a host
// that wants the default back sets it after loading the library.

#include <sys/select.h>
#include <sys/time.h>

#include <string>

#include "sockwait/SockwaitExport.h"

namespace SocketIOselect {

// Waits until socket s is readable or the limit passes.
SOCKWAIT_API int IsRead(int s, const timeval& limit);
// As IsRead, with the caller's set: emptied, then on return holding s exactly
// when the result is 0 (always empty for s of FD_SETSIZE or above).
SOCKWAIT_API int IsReadEx(int s, fd_set& set, const timeval& limit);
// Waits until socket s is writable (a connecting socket: connected) or the
// limit passes.
SOCKWAIT_API int IsWrite(int s, const timeval& limit);
// As IsWrite, with the caller's set as for IsReadEx.
SOCKWAIT_API int IsWriteEx(int s, fd_set& set, const timeval& limit);

}  // namespace SocketIOselect

namespace SocketIO {

// Looks hostName up and writes its first IPv4 address in dotted form
// ("192.0.2.1") to ipText. Returns 1 on success and 0 when the name has no
// IPv4 address, is unknown or the lookup fails; ipText is then empty.
//
// A dotted address (four decimal numbers 0 to 255, no leading zeros) is
// returned as it stands, without a lookup. Other texts made of numbers that the
// resolver would read as an address ("127.1", "010.0.0.1" read in octal,
// "0x7f.0.0.1", "2130706433") are refused rather than guessed at, and so is a
// text of digits and dots that is no address at all ("256.1.1.1"): no host
// name is made only of digits and dots. Names in the reserved domain
// "invalid" ("host.invalid") are refused without asking a name server, as
// their reservation asks of resolvers. Everything else goes to getaddrinfo
// (/etc/hosts, then the name servers, as the system's configuration says),
// which may take as long as the name servers do. A name with a NUL byte in
// it is refused.
SOCKWAIT_API int GetIPAddress(const std::string& hostName, std::string& ipText);

}  // namespace SocketIO
