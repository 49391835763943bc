#!/usr/bin/python3
"""An FTP server behind an emulated wide-area link, for bench/wan/run.sh: pyftpdlib on 127.0.0.1
(at a free port unless --port says otherwise), read-only, where every reply reaches the client
one round trip after the command that caused it, and every data connection's first byte one round
trip after the transfer begins. So each command costs the client RTT, as over a real line, and a
download costs two (the 150 and the data, then the 226), whatever the client sends in parallel.

The first line on stdout is the port number. The server runs until it is killed.
Run it with /usr/bin/python3 (Debian's pyftpdlib lives there).

pyftpdlib 1.5.7, as Debian ships it, stalls for minutes under several parallel clients: the test
server's patch_pyftpdlib() (tests/fixtures/ftp_server.py) mends its I/O loop (a call due now
waited for a socket event; a reset idle timer held back every call after it), and no idle timers
are set at all. The PORT connector stays the command channel's `_dtp_connector` after it has
handed its socket to the data channel, and the next PORT closes it again: that unregisters its
descriptor number, which by then may belong to another client's connection (which then never
wakes up). Here the connector is forgotten once its connection is handed over.
"""

import argparse
import collections
import logging
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "fixtures"))
from ftp_server import patch_pyftpdlib  # noqa: E402  (the test server's mends of pyftpdlib)
from pyftpdlib import ioloop  # noqa: E402
from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import ActiveDTP, DTPHandler, FTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True, help="folder the login places the client in")
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: a free one)")
    p.add_argument("--user", default="bench")
    p.add_argument("--password", default="bench")
    p.add_argument("--rtt-ms", type=float, required=True, help="the emulated round trip")
    p.add_argument("--log", default=None,
                   help="append every command received as 'CONNECTION VERB [ARGUMENT]' (opened "
                        "per line, so the file may be emptied between runs; PASS not shown)")
    return p.parse_args()


def make_server(args):
    delay = args.rtt_ms / 1000.0
    connections = [0]

    class Connector(ActiveDTP):
        def handle_connect(self):
            super().handle_connect()
            # The socket now belongs to the data channel: this connector must not close it (nor
            # unregister its descriptor number) at the next PORT.
            self._fileno = None
            self._closed = True
            if self.cmd_channel._dtp_connector is self:
                self.cmd_channel._dtp_connector = None

    class Data(DTPHandler):
        """The first byte of a download leaves one round trip after the transfer begins."""
        timeout = 0

        def __init__(self, sock, cmd_channel):
            self._held = None  # the push and close_when_done of a transfer not yet begun
            self._began = False
            super().__init__(sock, cmd_channel)

        def _hold(self, call):
            if self._began:
                return call()
            self._initialized = True  # readable() must not take the quiet socket for closed
            if self._held is None:
                self._held = []
                self.ioloop.call_later(delay, self._begin, _errback=self.handle_error)
            self._held.append(call)
            return None

        def _begin(self):
            self._began = True
            held, self._held = self._held, None
            if self._closed:
                return
            for call in held:
                call()

        def push(self, data):
            self._hold(lambda: DTPHandler.push(self, data))

        def push_with_producer(self, producer):
            self._hold(lambda: DTPHandler.push_with_producer(self, producer))

        def close_when_done(self):
            self._hold(lambda: DTPHandler.close_when_done(self))

    class Handler(FTPHandler):
        """Each reply leaves one round trip after the command that caused it, in order."""
        timeout = 0
        auth_failed_timeout = 0
        permit_foreign_addresses = True
        active_dtp = Connector
        dtp_handler = Data

        def __init__(self, conn, server, ioloop=None):
            connections[0] += 1
            self._number = connections[0]
            self._due = collections.deque()  # (time, bytes) to send, oldest first
            self._timer = False
            self._close_when_sent = False
            super().__init__(conn, server, ioloop=ioloop)

        def push(self, data):
            if isinstance(data, str):
                data = data.encode("utf8", "surrogateescape")
            self._due.append((time.monotonic() + delay, data))
            self._arm()

        def _arm(self):
            if not self._timer and self._due:
                self._timer = True
                wait = max(0.0, self._due[0][0] - time.monotonic())
                self.ioloop.call_later(wait, self._send_due, _errback=self.handle_error)

        def _send_due(self):
            self._timer = False
            if self._closed:
                return
            now = time.monotonic()
            while self._due and self._due[0][0] <= now:
                ioloop.AsyncChat.push(self, self._due.popleft()[1])
            if self._due:
                self._arm()
            elif self._close_when_sent:
                FTPHandler.close_when_done(self)

        def close_when_done(self):
            if self._due:
                self._close_when_sent = True
            else:
                super().close_when_done()

        def pre_process_command(self, line, cmd, arg):
            if args.log:
                shown = "" if cmd == "PASS" else " " + arg.replace("\n", " ")
                with open(args.log, "a", errors="backslashreplace") as f:
                    f.write("%d %s%s\n" % (self._number, cmd, shown.rstrip()))
            return super().pre_process_command(line, cmd, arg)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")
    Handler.authorizer = authorizer
    return FTPServer(("127.0.0.1", args.port), Handler)


def main():
    args = parse_args()
    patch_pyftpdlib()
    logging.basicConfig(level=logging.CRITICAL)
    server = make_server(args)
    print(server.socket.getsockname()[1], flush=True)
    try:
        server.serve_forever(handle_exit=True)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
