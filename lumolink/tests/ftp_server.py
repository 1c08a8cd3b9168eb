"""A real FTP server (pyftpdlib) for the FTP client's tests and benchmark.

Listens on 127.0.0.1 on a port the system picks and prints "PORT <n>" on
standard output; serves until standard input ends (the test closes its end or
goes away), so it never outlives its test.

  ftp_server.py --root DIR --user U --password P [--banner-lines N]
                [--cut-bytes N]

--banner-lines N  a greeting of N lines (N > 1 gives a multi-line 220 reply)
--cut-bytes N     a file whose name starts with "cut" is sent only up to
                  about N bytes; then the data connection is closed and the
                  transfer answered with 426
"""
import argparse
import errno
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class CutProducer:
    """Hands out a file's blocks until the limit, then fails the transfer."""

    def __init__(self, producer, limit):
        self.producer = producer
        self.limit = limit
        self.sent = 0

    def more(self):
        if self.sent >= self.limit:
            raise OSError(errno.EIO, "cut on purpose")
        data = self.producer.more()
        self.sent += len(data)
        return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--banner-lines", type=int, default=1)
    parser.add_argument("--cut-bytes", type=int, default=0)
    args = parser.parse_args()

    logger = logging.getLogger("pyftpdlib")
    logger.addHandler(logging.StreamHandler(sys.stderr))
    logger.setLevel(logging.ERROR)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")

    class Handler(FTPHandler):
        def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
            if (args.cut_bytes and isproducer and file is not None
                    and os.path.basename(file.name).startswith("cut")):
                self.use_sendfile = False
                data = CutProducer(data, args.cut_bytes)
            return super().push_dtp_data(data, isproducer, file, cmd)

    Handler.authorizer = authorizer
    # The tests log on with wrong accounts on purpose; no need to make them
    # wait the 3 s by which pyftpdlib delays its 530.
    Handler.auth_failed_timeout = 0.01
    if args.banner_lines > 1:
        # pyftpdlib sends a banner longer than 75 characters as "220-<banner>"
        # followed by "220 ".
        lines = ["Welcome to the test server, line %d of a long greeting." % (i + 1)
                 for i in range(args.banner_lines - 1)]
        Handler.banner = "\r\n".join(lines)
    else:
        Handler.banner = "test server ready."

    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
