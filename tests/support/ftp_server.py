#!/usr/bin/python3
"""FTP server for tests, bound to 127.0.0.1, built on pyftpdlib.

Gives anonymous read access to a folder and the same access to each user named
with --user NAME:PASSWORD (the password may be empty). Passive data
connections use 127.0.0.1 too. Prints the port it listens on as the first line
of standard output, then stays quiet. It ends when its standard input closes or
its parent process goes away.

A file whose name contains "nosize" exists for retrieval but the server will
not tell its size, for clients that must refuse a file of unknown size; for one
whose name contains "oversize" it announces 1000 bytes more than it sends.
A file whose name contains "cutonce" is sent only half on its first
retrieval from the start (the data connection then ends as if complete),
whole from then on; REST is honoured as usual, so a client can continue it. MDTM tells a file's
modification time. With --rate, retrievals are sent at most that many bytes a
second each.
"""
import argparse
import logging
import os
import sys
import tempfile
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

# The shared part lies beside this script; no bytecode is left beside it.
sys.dont_write_bytecode = True
from serverlife import exit_with_parent  # noqa: E402


class Handler(FTPHandler):
    cut_done = set()  # "cutonce" files already cut once
    cut_lock = threading.Lock()

    def ftp_RETR(self, file):
        if "cutonce" in os.path.basename(file) and not self._restart_position:
            with Handler.cut_lock:
                first = file not in Handler.cut_done
                Handler.cut_done.add(file)
            if first:
                with open(file, "rb") as f:
                    data = f.read()
                fd, half = tempfile.mkstemp(prefix="cutonce")
                with os.fdopen(fd, "wb") as f:
                    f.write(data[: len(data) // 2])
                try:
                    # The retrieval holds the file open: its name can go.
                    return super().ftp_RETR(half)
                finally:
                    os.unlink(half)
        return super().ftp_RETR(file)
    def ftp_USER(self, line):
        # Like common servers, take the anonymous login in any letter case.
        if line.lower() == "anonymous":
            line = "anonymous"
        return super().ftp_USER(line)

    def ftp_SIZE(self, path):
        name = os.path.basename(path)
        if "nosize" in name:
            self.respond("550 Size of this file is not available.")
            return
        if "oversize" in name and self.fs.isfile(self.fs.realpath(path)):
            # Announces more than the retrieval will deliver.
            self.respond("213 %d" % (self.fs.getsize(path) + 1000))
            return
        return super().ftp_SIZE(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="folder to serve")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--user", action="append", default=[],
                    help="NAME:PASSWORD of a user with read access")
    ap.add_argument("--log", help="write every command and reply to this file")
    ap.add_argument("--no-stdin", action="store_true",
                    help="do not exit when standard input closes")
    ap.add_argument("--rate", type=int, default=0,
                    help="send each retrieval at most this many bytes a second")
    args = ap.parse_args()

    root = os.path.abspath(args.root)
    auth = DummyAuthorizer()
    auth.add_anonymous(root)
    for login in args.user:
        name, _, password = login.partition(":")
        auth.add_user(name, password, root, perm="elr")

    if args.rate:
        class Throttled(ThrottledDTPHandler):
            write_limit = args.rate
        Handler.dtp_handler = Throttled
    Handler.authorizer = auth
    Handler.passive_ports = None
    Handler.permit_foreign_addresses = False
    Handler.banner = "vesk test ftp ready"
    Handler.auth_failed_timeout = 0.05  # keep failed-login tests quick

    logger = logging.getLogger("pyftpdlib")
    logger.propagate = False
    logger.handlers[:] = []
    if args.log:
        h = logging.FileHandler(args.log)
        h.setFormatter(logging.Formatter("%(message)s"))
        logger.addHandler(h)
        logger.setLevel(logging.DEBUG)
    else:
        logger.addHandler(logging.NullHandler())
        logger.setLevel(logging.CRITICAL)

    srv = FTPServer(("127.0.0.1", args.port), Handler)
    exit_with_parent(not args.no_stdin)
    sys.stdout.write("%d\n" % srv.address[1])
    sys.stdout.flush()
    try:
        srv.serve_forever(timeout=0.2, handle_exit=True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
