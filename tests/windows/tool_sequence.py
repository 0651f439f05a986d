#!/usr/bin/python3
"""vesk-tool.exe under Wine, as an operator on Windows uses it.

Builds a patch server with the Windows tool (container, patches of every
kind, keys and signatures), serves it from loopback HTTP and FTP servers
started here, runs the patcher's steps into a game folder and reads the
results back. Every step's outcome is checked here; with --linux-tool the
same commands also run through the Linux tool in a second folder holding the
same inputs, and both must print the same bytes and write the same files.
Exit code 0 when every check holds; each failure is printed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAILED: " + what, file=sys.stderr)
    return ok


class Tool:
    """One of the two tools, run with its own workspace as the current folder."""

    def __init__(self, argv, workspace):
        self.argv = argv
        self.ws = workspace

    def __call__(self, *args):
        start = time.monotonic()
        r = subprocess.run(self.argv + list(args), cwd=self.ws, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        took = time.monotonic() - start
        if took > 20:
            print("slow (%.0f s): %s" % (took, " ".join(args)), file=sys.stderr)
        return r.returncode, r.stdout, r.stderr

    def path(self, rel):
        return os.path.join(self.ws, rel)


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(root, rel):
    with open(os.path.join(root, rel), "rb") as f:
        return f.read()


def start_server(script, root, support):
    p = subprocess.Popen([sys.executable, os.path.join(support, script), "--root", root],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return p, int(p.stdout.readline())


LANGUAGE = {
    "LanguageMap.ini": "[LangMap]\nlid1033='Default.ini'\n",
    "Languages/Default.ini": "[Language]\ngetting_info='Getting information'\n"
                             "getting_file='Getting %s'\nfailed_to_get='Failed to get %s'\n"
                             "LangPatchingComplete='Patching complete'\n",
    "Scripts/main.js": "// nothing to do at start\n",
}

# What the patches bring: into the default GRF archive, into the game folder,
# and through an RGZ archive; names with accents and folders on purpose.
GRF_FILES = {"data/sprite/caf\u00e9.spr": bytes(range(256)) * 300,
             "data/texture/a.bmp": b"BM" + b"\x07" * 5000, "data/empty.txt": b""}
FOLDER_FILES = {"readme.txt": "hello from the server\n", "System/iteminfo.lua": "x = 1\n" * 999}
RGZ_FILES = {"bgm/01.mp3": b"\xff\xfb" + b"\x55" * 70000}


def inputs(ws, http_port):
    """The operator's own files: the same in both workspaces."""
    write(ws, "conf/config.ini", "[Config:Main]\nRootURL='http://127.0.0.1:%d/'\n"
          "RemoteConfigFile='remote.ini'\nStatusFile='status.dat'\nDefaultGRF='data.grf'\n"
          "ClientEXE='game.exe'\nClientParameter=''\n" % http_port)
    for name, text in LANGUAGE.items():
        write(ws, "conf/" + name, text)
    for name, data in GRF_FILES.items():
        write(ws, "src1/" + name, data)
    for name, data in FOLDER_FILES.items():
        write(ws, "src2/" + name, data)
    for name, data in RGZ_FILES.items():
        write(ws, "src3/" + name, data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", required=True, help="vesk-tool.exe")
    ap.add_argument("--wine-run", required=True, help="scripts/wine-run")
    ap.add_argument("--support", required=True, help="tests/support (the servers)")
    ap.add_argument("--linux-tool", default="", help="the Linux vesk-tool to compare with")
    a = ap.parse_args()
    a.tool, a.wine_run, a.support = (os.path.abspath(p) for p in (a.tool, a.wine_run, a.support))
    if a.linux_tool:
        a.linux_tool = os.path.abspath(a.linux_tool)

    top = tempfile.mkdtemp(prefix="vesk-wintool-")
    servers, tools = [], []
    try:
        served = os.path.join(top, "win/server")
        os.makedirs(served)
        http, http_port = start_server("http_server.py", served, a.support)
        ftp, ftp_port = start_server("ftp_server.py", served, a.support)
        servers = [http, ftp]

        win = Tool([a.wine_run, a.tool], os.path.join(top, "win"))
        tools = [win]
        linux_tool = a.linux_tool if a.linux_tool and os.path.exists(a.linux_tool) else ""
        if linux_tool:
            tools.append(Tool([linux_tool], os.path.join(top, "linux")))
            os.makedirs(tools[1].path("server"))
        for t in tools:
            inputs(t.ws, http_port)
            os.makedirs(t.path("server/files"), exist_ok=True)
            os.makedirs(t.path("keys"), exist_ok=True)

        def both(*args, rc=0):
            """Runs a command with each tool; the Windows one's result."""
            results = [t(*args) for t in tools]
            r = results[0]
            check(r[0] == rc, "%s: exit code %d (wanted %d): %s" %
                  (" ".join(args), r[0], rc, r[2].decode(errors="replace")))
            if len(results) == 2:
                check(results[1] == r, "%s: the Linux tool says otherwise:\n%r\n%r" %
                      (" ".join(args), results[1], r))
            return r

        def same_file(rel):
            if len(tools) == 2:
                check(read(tools[0].ws, rel) == read(tools[1].ws, rel),
                      rel + " differs between the Linux and the Windows tool")

        # The container: packed, listed, read back.
        both("pack", "conf", "-o", "game.conf")
        same_file("game.conf")
        _, out, _ = both("ls", "game.conf")
        for name in ["config.ini", "LanguageMap.ini", "Languages/Default.ini", "Scripts/main.js"]:
            check(name.encode() in out, "ls game.conf lacks " + name)
        _, out, _ = both("cat", "game.conf", "config.ini")
        check(out == read(win.ws, "conf/config.ini"), "cat gives config.ini back whole")
        both("config", "check", "--container", "game.conf")

        # Patches of each kind, listed as the patcher reads them.
        _, out, _ = both("mkpatch", "-o", "server/files/p1.vsk", "src1")
        check(out == b"wrote server/files/p1.vsk: 3 files, 0 deletions, version 0x30\n",
              "mkpatch says " + repr(out))
        both("mkpatch", "-o", "server/files/p2.vsk", "--files", "src2")
        both("mkrgz", "-o", "server/files/p3.rgz", "src3")
        for name in ["p1.vsk", "p2.vsk", "p3.rgz"]:
            same_file("server/files/" + name)
            both("patch", "ls", "server/files/" + name)

        # A key pair (random: made once, given to both), signatures, checks.
        rc, out, err = win("keygen", "-o", "keys/site")
        check(rc == 0 and b"UpdateKey='" in out, "keygen: %r %r" % (out, err))
        if len(tools) == 2:
            for name in ["keys/site.key", "keys/site.pub"]:
                write(tools[1].ws, name, read(win.ws, name))
            os.chmod(tools[1].path("keys/site.key"), 0o600)
        key = read(win.ws, "keys/site.pub").decode().strip()
        for t in tools:
            # The patches come over FTP, the rest over HTTP.
            write(t.ws, "server/remote.ini",
                  "[Main]\nallow=true\nfile_url=ftp://127.0.0.1:%d/files/\n[Patch]\n"
                  "PatchList=patchlist.txt\n" % ftp_port)
            write(t.ws, "server/patchlist.txt", "1 p1.vsk\n2 p2.vsk\n3 p3.rgz\n")
            with open(t.path("conf/config.ini"), "a") as f:
                f.write("UpdateKey='%s'\n" % key)
        both("pack", "conf", "-o", "signed.conf")
        signed = ["server/remote.ini", "server/patchlist.txt", "server/files/p1.vsk",
                  "server/files/p2.vsk", "server/files/p3.rgz"]
        both("sign", "--key", "keys/site.key", *signed)
        for name in signed:
            same_file(name + ".sig")  # Ed25519 signatures are deterministic
            both("verify", "--pub", "keys/site.pub", name)
        write(win.ws, "tampered.txt", read(win.ws, "server/remote.ini") + b"\n")
        shutil.copy(win.path("server/remote.ini.sig"), win.path("tampered.txt.sig"))
        rc, _, _ = win("verify", "--pub", "keys/site.pub", "tampered.txt")
        check(rc == 1, "verify takes a changed file (exit code %d)" % rc)
        both("remote", "check", "server/remote.ini")

        # The patcher's steps without a window, into an empty game folder.
        for t in tools:
            os.makedirs(t.path("game"))
        rc, out, err = win("run", "--game-dir", "game", "--container", "signed.conf")
        check(rc == 0, "run: exit code %d: %s" % (rc, err.decode(errors="replace")))
        check(err.endswith(b"\nPatching complete\n"), "run ends with: %r" % err[-200:])
        if len(tools) == 2:
            # The status lines between depend on timing: the outcome must agree.
            lrc, lout, lerr = tools[1]("run", "--game-dir", "game", "--container", "signed.conf")
            check((lrc, lout, lerr.splitlines()[-1:]) == (rc, out, err.splitlines()[-1:]),
                  "run: the Linux tool says otherwise:\n%r\n%r" % ((lrc, lout, lerr), (rc, out, err)))
            same_file("game/data.grf")
        for name, data in FOLDER_FILES.items():
            check(read(win.ws, "game/" + name) == data.encode(), "game/" + name + " as sent")
        for name, data in RGZ_FILES.items():
            check(read(win.ws, "game/" + name) == data, "game/" + name + " as sent")
        _, out, _ = both("status", "show", "game/status.dat")
        check(out.startswith(b"patch_id=3\n"), "status after the run: %r" % out)
        _, out, _ = both("grf", "ls", "game/data.grf")
        for name in GRF_FILES:
            check(name.replace("/", "\\").encode() in out, "data.grf lacks " + name)
        both("grf", "extract", "game/data.grf", "-C", "out")
        for name, data in GRF_FILES.items():
            check(read(win.ws, "out/" + name) == data, "extracted " + name + " as sent")
        # Nothing new: a second run fetches no patch and changes nothing.
        before = read(win.ws, "game/data.grf")
        rc, _, err = win("run", "--game-dir", "game", "--container", "signed.conf", "--verbose")
        check(rc == 0 and b"p1.vsk" not in err, "second run: %d %r" % (rc, err))
        check(read(win.ws, "game/data.grf") == before, "a run with nothing to do keeps data.grf")

        # The archive commands on the game's archive.
        both("grf", "add", "game/data.grf", "data/new.txt", "conf/config.ini")
        both("grf", "mv", "game/data.grf", "data/new.txt", "data/moved.txt")
        both("grf", "rm", "game/data.grf", "data/empty.txt")
        both("grf", "repack", "game/data.grf")
        same_file("game/data.grf")
        _, out, _ = both("grf", "info", "game/data.grf")
        check(b"0x200" in out or b"0x0200" in out, "grf info: %r" % out)
        _, out, _ = both("crc32", "game/readme.txt")
        want = "%08x\n" % zlib.crc32(FOLDER_FILES["readme.txt"].encode())
        check(out == want.encode(), "crc32: %r, wanted %r" % (out, want))
        # A download of one file over each protocol, checked with its signature.
        os.makedirs(win.path("fetched"))
        for url in ["http://127.0.0.1:%d/files/p1.vsk" % http_port,
                    "ftp://127.0.0.1:%d/files/p2.vsk" % ftp_port]:
            name = url.rsplit("/", 1)[1]
            rc, _, err = win("fetch", url, "-o", "fetched/" + name, "--pub", "keys/site.pub")
            check(rc == 0 and read(win.ws, "fetched/" + name) == read(served, "files/" + name),
                  "fetch %s: %d %r" % (url, rc, err))
        rc, _, _ = win("fetch", "http://127.0.0.1:%d/files/none.vsk" % http_port, "-o", "none")
        check(rc == 1 and not os.path.exists(win.path("none")), "fetch of a missing file")
    finally:
        for s in servers:
            s.stdin.close()
            s.wait(timeout=30)
        if not FAILURES:
            shutil.rmtree(top, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed; the workspace is kept in %s" % (len(FAILURES), top))
        return 1
    print("every check holds" + (" (compared with the Linux tool)" if len(tools) == 2 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
