#!/usr/bin/env python3
"""hv-agent.exe as a whole Windows program under Wine, against real peers.

  boot      "hv-agent.exe boot" installs the Windows stand-in server from a
            tar.gz on a loopback HTTP server, sees it ready by Server List
            Ping and, on the console line "stop" or Ctrl+C, stops it through
            its stop ladder: by "stop" on the server's console, or by the
            kill rung when the server ignores "stop".
  headless  "hv-agent.exe link" stores the device credential (DPAPI) from a
            loopback link service; "hv-agent.exe -headless" opens its session
            with the Node gateway (@grpc/grpc-js), starts the recorded server
            and answers a STOP: the server stops through its ladder, and the
            gateway hears the state, the console lines and the result.
  standin   the stand-in server itself, as the Windows tests of the
            supervisor use it: its console and status port, and what it does
            when the pipes of its console close.

Every case has a Wine prefix of its own (the data directory is
C:\\ProgramData\\Halvorn inside it) and reads what the program leaves there
from Linux. Usage: wine_e2e.py CASE (the paths come from the environment the
build gives: HV_AGENT_EXE, HV_FAKEGAME_EXE, HV_WINE_RUN, HV_SOURCE_DIR).
"""
import hashlib
import http.server
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# A ceiling against hangs, never a timing: every wait ends on its event.
CEILING_S = 120


class Failure(Exception):
    pass


def fail(what, *context):
    raise Failure(what + "".join("\n--- " + str(c) for c in context))


def check(cond, what, *context):
    if not cond:
        fail(what, *context)


class Proc:
    """A child whose standard output and error are collected by threads;
    waits end on what the child prints or on its end."""

    def __init__(self, argv, env=None, cwd=None, read_out=True):
        self.argv = argv
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env, cwd=cwd, start_new_session=True)
        self.cv = threading.Condition()
        self.out = b""
        self.err = b""
        self.ended = {"out": False, "err": False}
        # Without read_out the caller reads standard output itself.
        self.readers = [threading.Thread(target=self._read, args=(self.p.stderr, "err"), daemon=True)]
        if read_out:
            self.readers.append(threading.Thread(target=self._read, args=(self.p.stdout, "out"), daemon=True))
        for r in self.readers:
            r.start()

    def _read(self, stream, name):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.cv:
                setattr(self, name, getattr(self, name) + chunk)
                self.cv.notify_all()
        with self.cv:
            self.ended[name] = True
            self.cv.notify_all()

    def text(self, name="out"):
        with self.cv:
            return getattr(self, name).decode("utf-8", "replace")

    def wait_for(self, pattern, name="out"):
        """The first match of the regular expression `pattern` in the
        stream, or None once the stream ended without one."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + CEILING_S
        with self.cv:
            while True:
                m = rx.search(getattr(self, name).decode("utf-8", "replace"))
                if m or self.ended[name]:
                    return m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def write(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def close_stdin(self):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass

    def wait(self):
        try:
            rc = self.p.wait(timeout=CEILING_S)
        except subprocess.TimeoutExpired:
            fail("%s did not end" % " ".join(self.argv), self.text()[-3000:], self.text("err")[-3000:])
        for r in self.readers:
            r.join(timeout=CEILING_S)
        return rc

    def kill(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()


class Wine:
    """A private Wine prefix and the programs run in it."""

    def __init__(self, root):
        self.prefix = root / "wine"
        self.run = os.environ["HV_WINE_RUN"]
        self.procs = []
        # Set up once (wineboot), so that the programs' own runs start at once.
        subprocess.run([self.run, "--prefix", str(self.prefix), "cmd", "/c", "exit"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.drive_c = self.prefix / "drive_c"
        self.data = self.drive_c / "ProgramData" / "Halvorn"

    def start(self, *argv, env=None, read_out=True):
        full_env = dict(os.environ)
        full_env.pop("SENTRY_DSN", None)
        full_env.update(env or {})
        p = Proc([self.run, "--prefix", str(self.prefix), *argv], env=full_env, read_out=read_out)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            p.kill()
        wineserver = os.path.join(os.path.dirname(os.environ.get("HV_WINE", "/usr/lib/wine/wine64")),
                                  "wineserver")
        # The server is waited for: Wine keys its socket by the prefix's
        # inode, which the next prefix made may reuse.
        for flag in ("-k", "-w"):
            subprocess.run([wineserver, flag], env={**os.environ, "WINEPREFIX": str(self.prefix)},
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=CEILING_S)


def win_path(path, wine):
    """The Windows name (C:\\...) of a path inside the prefix's drive C."""
    return "C:\\" + str(pathlib.Path(path).relative_to(wine.drive_c)).replace("/", "\\")


class LoopbackHttp:
    """An HTTP server on 127.0.0.1 with a handler per (method, path)."""

    def __init__(self, routes):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                outer.requests.append((method, self.path, body))
                route = routes.get((method, self.path))
                status, ctype, content = route(body) if route else (404, "text/plain", b"not here")
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content)

            def do_GET(self):
                self._answer("GET")

            def do_POST(self):
                self._answer("POST")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def game_archive():
    """game/hv_fakegame.exe and game/README.txt as a tar.gz (GNU tar)."""
    tree = pathlib.Path(tempfile.mkdtemp(prefix="hv-wine-e2e-tree-"))
    try:
        (tree / "game").mkdir()
        shutil.copy(os.environ["HV_FAKEGAME_EXE"], tree / "game" / "hv_fakegame.exe")
        (tree / "game" / "README.txt").write_text("a fake game server for tests\n")
        tgz = tree / "game.tar.gz"
        subprocess.run(["tar", "-czf", str(tgz), "-C", str(tree), "game"], check=True)
        return tgz.read_bytes()
    finally:
        shutil.rmtree(tree, ignore_errors=True)


def recipe_yaml(url, sha256, port, game_args, stop_timeout_s):
    args = ", ".join('"%s"' % a for a in ["-Xmx{config:max_ram_mb}M", "--port", str(port), *game_args])
    return f"""recipe_format: 1
id: wine-game
name: Wine Game
install:
  - native_download:
      url: {url}
      sha256: {sha256}
      archive_format: tar.gz
      subdir: game
      allowed_hosts: ["127.0.0.1"]
  - accept_eula:
      consent_url: https://example.test/eula
      file: eula.txt
      content: eula=true
run:
  exe: ./hv_fakegame.exe
  args: [{args}]
  stop:
    - type: stdin
      command: stop
      timeout_s: {stop_timeout_s}
    - type: kill
ports:
  - name: game
    proto: tcp
    default: {port}
query:
  protocol: minecraft_slp
  port: game
config_templates:
  - path: server.properties
    format: properties
    fields:
      - {{key: motd, type: string, label: Name, default: A Halvorn server}}
resources:
  min_ram_mb: 1024
  rec_ram_mb: 2048
  disk_gb: 1
"""


def boot_lines(text):
    return [l.rstrip("\r") for l in text.split("\n") if l.startswith("[boot]")]


def case_boot(root):
    archive = game_archive()
    http = LoopbackHttp({("GET", "/dl/game.tar.gz"): lambda _: (200, "application/gzip", archive)})
    wine = Wine(root)
    try:
        # how: "stop" typed, or Ctrl+C. graceful: the server stops by itself
        # (else the kill rung ends it); None where either may happen.
        for name, game_args, stop_timeout_s, how, graceful in [
            ("typed stop", ["--players", "2"], 10, "stop", True),
            # Ctrl+C reaches every program of the console, the server too
            # (it shares the agent's): the stand-in, a native program, ends
            # at once by its default handler, and the agent's ladder finds
            # it ended or stops it. (Wine hands the SIGINT of the process
            # group to each program as CTRL_C_EVENT, where Windows would
            # have the console send it.)
            ("ctrl-c", ["--players", "2"], 10, "ctrl-c", None),
            # The stdin rung's timeout passes: the kill rung ends it
            # (TerminateProcess).
            ("ignored stop", ["--ignore-stop"], 1, "stop", False),
        ]:
            print("== boot:", name, flush=True)
            started = time.monotonic()
            work = wine.drive_c / "e2e" / name.replace(" ", "-")
            work.mkdir(parents=True)
            port = free_port()
            (work / "recipe.yaml").write_text(recipe_yaml(http.base + "/dl/game.tar.gz",
                                                          hashlib.sha256(archive).hexdigest(), port,
                                                          game_args, stop_timeout_s))
            srv = work / "srv"
            agent = wine.start(os.environ["HV_AGENT_EXE"], "boot", "--recipe", win_path(work / "recipe.yaml", wine),
                               "--dir", win_path(srv, wine), "--runtimes-dir", win_path(work / "rt", wine),
                               "--cache-dir", win_path(work / "cache", wine), "--accept-eula", "--motd",
                               "Wine server")
            if graceful is not False:
                ready = agent.wait_for(r"\[boot\] ready: SLP online at 127\.0\.0\.1:%d \(version 1\.21\.4, "
                                       r"2/10 players, [0-9.]+(ms|s|µs)\)" % port)
                check(ready, "the server is seen ready by status query", agent.text(), agent.text("err"))
                check(agent.wait_for(r"\[boot\] event: first_player_connected source=slp "
                                     r"confidence=query_only players=2"), "the first player is seen",
                      agent.text())
            else:
                check(agent.wait_for(r"\[Server thread/INFO\]: Done \("), "the server starts", agent.text(),
                      agent.text("err"))
            if how == "ctrl-c":
                os.killpg(agent.p.pid, signal.SIGINT)
            else:
                # The console line that stops the run, in any case, with
                # blanks and the CR LF of a Windows console.
                agent.write(b"  StOp \r\n")
            rc = agent.wait()
            out = agent.text()
            lines = boot_lines(out)
            check(rc == 0, "boot ends with status 0, not %r" % rc, out, agent.text("err"))
            exe = ".\\hv_fakegame.exe"
            check(lines[:6] == [
                "[boot] recipe wine-game (Wine Game) loaded from " + win_path(work / "recipe.yaml", wine),
                "[boot] consent: user accepted the terms at https://example.test/eula (--accept-eula)",
                "[boot] installing into " + win_path(srv, wine),
                "[boot] install complete",
                "[boot] starting: %s [-Xmx2048M --port %d %s]" % (exe, port, " ".join(game_args)),
                "[boot] state: starting (process spawned)",
            ], "the run's first lines", "\n".join(lines))
            check(lines[-2:] == ["[boot] interrupt: running the graceful stop ladder", "[boot] server stopped"],
                  "the run ends through the stop ladder", "\n".join(lines))
            stop_at = out.find("[boot] interrupt:")
            if graceful:
                check(stop_at < out.find("[Server thread/INFO]: Stopping server") < out.find("[boot] server stopped"),
                      "the server stops by itself on \"stop\"", out)
            elif graceful is False:
                check(stop_at < out.find("Ignoring stop") < out.find("[boot] server stopped"), "\"stop\" is ignored",
                      out)
                check("Stopping server" not in out, "the server is killed, it does not stop", out)
            # What the run leaves, read from Linux: the archive's tree, the
            # consent and the rendered configuration.
            check((srv / "hv_fakegame.exe").read_bytes() == pathlib.Path(os.environ["HV_FAKEGAME_EXE"]).read_bytes(),
                  "the installed server is the archive's")
            check((srv / "README.txt").read_text() == "a fake game server for tests\n", "README.txt installed")
            check((srv / "eula.txt").read_bytes() == b"eula=true\n", "eula.txt",
                  (srv / "eula.txt").read_bytes())
            check((srv / "server.properties").read_bytes() == b"motd=Wine server\n", "server.properties",
                  (srv / "server.properties").read_bytes())
            check(sorted(p.name for p in srv.iterdir()) ==
                  [".native-install", "README.txt", "eula.txt", "hv_fakegame.exe", "server.properties"],
                  "the server directory holds the install and nothing else", sorted(srv.iterdir()))
            # The boot command keeps no record: nothing in the data directory.
            check(not wine.data.exists(), "boot leaves the data directory alone", wine.data)
            # The server is gone, however it ended: its port binds again.
            check(port_is_free(port), "the server's port is free after the run")
            print("== boot: %s passed in %.1f s under Wine" % (name, time.monotonic() - started), flush=True)
        check(len([r for r in http.requests if r[1] == "/dl/game.tar.gz"]) == 3, "one download a run",
              http.requests)
    finally:
        wine.close()
        http.close()


class NodeGateway:
    """tests/node/gateway.js in its driven mode: one JSON event a line."""

    def __init__(self):
        node_dir = pathlib.Path(os.environ["HV_SOURCE_DIR"]) / "tests" / "node"
        check((node_dir / "node_modules" / "@grpc" / "grpc-js").exists(), "run: npm ci --prefix tests/node")
        self.proc = Proc(["node", str(node_dir / "gateway.js"), "driven"])
        ready = self.proc.wait_for(r'\{"event":"ready","port":(\d+)\}')
        check(ready, "the Node gateway starts", self.proc.text("err"))
        self.addr = "127.0.0.1:" + ready.group(1)

    def events(self):
        return [json.loads(l) for l in self.proc.text().splitlines() if l.strip()]

    def wait_event(self, pred, what, *context):
        """The first event for which pred holds, waiting for it."""
        deadline = time.monotonic() + CEILING_S
        with self.proc.cv:
            while True:
                for e in self.events():
                    if pred(e):
                        return e
                left = deadline - time.monotonic()
                check(left > 0 and not self.proc.ended["out"], "the gateway hears " + what,
                      *[c() if callable(c) else c for c in context])
                self.proc.cv.wait(left)

    def received(self, pred=lambda m: True):
        return [e["msg"] for e in self.events() if e.get("event") == "msg" and pred(e["msg"])]

    def send(self, msg):
        self.proc.write((json.dumps({"op": "send", "msg": msg}) + "\n").encode())

    def command(self, command_id, kind, err):
        """Sends a command for the server and waits for its success."""
        self.send({"seq": "1", "command": {"command_id": command_id, "type": "COMMAND_TYPE_" + kind,
                                           "server_id": SERVER}})
        result = self.wait_event(lambda e: e.get("event") == "msg" and
                                 e["msg"].get("result", {}).get("command_id") == command_id,
                                 "the %s's result" % kind, err)["msg"]["result"]
        check(result.get("ok") is True, kind + " succeeds", result, err())

    def close(self):
        self.proc.close_stdin()
        self.proc.wait()


SERVER = "srv-wine"


def status_of(m):
    return m.get("status", {}).get("status") if m.get("status", {}).get("server_id") == SERVER else None


def case_headless(root):
    link = LoopbackHttp({
        ("POST", "/v1/device/code"): lambda _: (200, "application/json", json.dumps({
            "user_code": "WINE-LINK", "device_code": "dc-wine", "verification_uri": "https://link.example/go",
            "interval": 1, "expires_in": 600}).encode()),
        ("POST", "/v1/device/token"): lambda _: (200, "application/json", json.dumps({
            "device_id": "dev-wine", "refresh_token": "refresh-wine-secret", "scopes": ["agent"]}).encode()),
    })
    wine = Wine(root)
    gateway = None
    try:
        gateway = NodeGateway()
        wine.data.mkdir(parents=True)
        config = wine.data / "config.json"
        config.write_text(json.dumps({"api_base_url": link.base, "gateway_addr": gateway.addr}))

        # Linking stores the device credential through DPAPI: the file holds
        # no readable secret. (Wine's DPAPI encrypts with a key of its own
        # prefix, not the machine's as Windows does; the session below shows
        # that the agent reads it back.)
        started = time.monotonic()
        linker = wine.start(os.environ["HV_AGENT_EXE"], "link", "-config", win_path(config, wine))
        rc = linker.wait()
        check(rc == 0 and "linked as device dev-wine" in linker.text(), "hv-agent link succeeds (%r)" % rc,
              linker.text(), linker.text("err"))
        tokens = list(wine.drive_c.rglob("device-token.bin"))
        check(len(tokens) == 1, "one stored credential", tokens)
        blob = tokens[0].read_bytes()
        check(b"refresh-wine-secret" not in blob and b"dev-wine" not in blob, "the credential is protected")
        print("== link passed in %.1f s under Wine" % (time.monotonic() - started), flush=True)

        # A server installed earlier: the stand-in, run by a relative path as
        # installs record it, online when its console says "Done (".
        srv = wine.drive_c / "e2e" / "srv"
        srv.mkdir(parents=True)
        shutil.copy(os.environ["HV_FAKEGAME_EXE"], srv / "hv_fakegame.exe")
        port = free_port()
        record_dir = wine.data / "serverstate"
        record_dir.mkdir()
        (record_dir / (SERVER + ".json")).write_text(json.dumps({
            "server_id": SERVER, "game_id": "minecraft-java", "server_dir": win_path(srv, wine),
            "exe": ".\\hv_fakegame.exe", "args": ["--port", str(port), "--players", "1"],
            "stop": [{"kind": "stdin", "command": "stop", "timeout_s": 10}, {"kind": "kill"}],
            "ready_pattern": "Done \\(", "last_state": "stopped"}, indent=2))

        started = time.monotonic()
        agent = wine.start(os.environ["HV_AGENT_EXE"], "-headless", env={"HALVORN_GATEWAY_INSECURE": "1"})
        err = lambda: agent.text("err")
        gateway.wait_event(lambda e: e.get("event") == "msg" and "hello" in e["msg"], "the session's hello", err)
        calls = [e for e in gateway.events() if e.get("event") in ("exchange", "session")]
        check([c["event"] for c in calls[:2]] == ["exchange", "session"], "a token exchange, then the session",
              calls)
        check(calls[0]["req"].get("refresh_token") == "refresh-wine-secret" and
              calls[0]["req"].get("device_id") == "dev-wine", "the exchange carries the stored credential",
              calls[0])
        check(calls[1]["authorization"] == "Bearer node-jwt-1", "the session carries the access token", calls[1])
        hello = gateway.received(lambda m: "hello" in m)[0]["hello"]
        check(hello.get("device_id") == "dev-wine" and hello.get("os_version", "").startswith("windows"),
              "the hello names the device and Windows", hello)
        gateway.wait_event(lambda e: e.get("event") == "msg" and status_of(e["msg"]) == "SERVER_STATUS_STOPPED",
                           "the recorded server, stopped", err)

        gateway.command("w-start", "START", err)
        online = gateway.wait_event(lambda e: e.get("event") == "msg" and
                                    status_of(e["msg"]) == "SERVER_STATUS_ONLINE", "the server online", err)
        online_seq = int(online["msg"]["seq"])

        gateway.command("w-stop", "STOP", err)
        gateway.wait_event(lambda e: e.get("event") == "msg" and status_of(e["msg"]) == "SERVER_STATUS_STOPPED"
                           and int(e["msg"]["seq"]) > online_seq, "the server stopped after the STOP", err)
        # The server stopped by itself on "stop" (the ladder's first rung),
        # as its console lines, sent to the gateway, tell.
        gateway.wait_event(lambda e: e.get("event") == "msg" and any(
            "Stopping server" in l.get("line", "") for l in e["msg"].get("logs", {}).get("lines", [])),
            "the server's own stop in its console lines", err)
        states = [status_of(m) for m in gateway.received() if status_of(m)]
        check(states[-2:] == ["SERVER_STATUS_STOPPING", "SERVER_STATUS_STOPPED"], "stopping, then stopped",
              states)
        check(port_is_free(port), "the server is gone: its port is free")
        # The record, read from Linux, says so too.
        record = json.loads((record_dir / (SERVER + ".json")).read_text())
        check(record.get("last_state") == "stopped" and not record.get("pid") and record.get("started_at"),
              "the record: started, then stopped, no process", record)
        # Ctrl+C: Wine hands SIGINT to a console program as CTRL_C_EVENT,
        # where Windows would have the console send it.
        os.killpg(agent.p.pid, signal.SIGINT)
        rc = agent.wait()
        check(rc == 0, "the agent ends with status 0 on Ctrl+C, not %r" % rc, err())
        check(err().rstrip("\r\n").endswith('level=INFO msg="hv-agent exiting (interrupt)"'), "its last line",
              err())
        # What the agent leaves in its data directory: its page address
        # (ui-url) is gone with it.
        left = sorted(str(p.relative_to(wine.data)).replace(os.sep, "/") for p in wine.data.rglob("*")
                      if p.is_file())
        check(left == ["config.json", "health/%s.health" % SERVER, "identity/device-token.bin",
                       "serverstate/%s.json" % SERVER], "the data directory after the agent", left)
        print("== headless passed in %.1f s under Wine" % (time.monotonic() - started), flush=True)
    finally:
        if gateway:
            gateway.close()
        wine.close()
        link.close()


def slp_status(port):
    """The Server List Ping status JSON of 127.0.0.1:port."""
    def varint(v):
        out = b""
        while True:
            b, v = v & 0x7F, v >> 7
            out += bytes([b | (0x80 if v else 0)])
            if not v:
                return out

    with socket.create_connection(("127.0.0.1", port), timeout=CEILING_S) as c:
        hs = varint(0) + varint(769) + varint(9) + b"127.0.0.1" + port.to_bytes(2, "big") + varint(1)
        c.sendall(varint(len(hs)) + hs + varint(1) + b"\x00")
        data = b""
        while True:
            chunk = c.recv(65536)
            check(chunk, "a whole status answer", data)
            data += chunk
            # length, packet id 0, string length, then the JSON
            try:
                return json.loads(data[data.index(b"{"):])
            except ValueError:
                continue


def case_standin(root):
    """The stand-in server as the other Windows tests use it: what a native
    Windows console program does when its supervisor's pipes close."""
    wine = Wine(root)
    try:
        exe = os.environ["HV_FAKEGAME_EXE"]
        done = r"\[Server thread/INFO\]: Done \(1\.234s\)! For help, type \"help\"\r\n"
        for name, flags, close in [
            # Standard input ends: the console reader ends, and the program.
            ("console closed", [], "stdin"),
            # Its output nobody reads: the writes fail, the program goes on
            # (there is no SIGPIPE) and still obeys "stop".
            ("output closed", ["--native", "--chatter-ms", "20"], "stdout"),
            # Told to, it outlives its console, as the real server does.
            ("console closed, continues", ["--console-eof-continues"], "stdin"),
        ]:
            print("== standin:", name, flush=True)
            port = free_port()
            game = wine.start(exe, "--port", str(port), "--players", "3", *flags, read_out=close != "stdout")
            if close == "stdin":
                check(game.wait_for(done), "the stand-in starts, its lines in CR LF", game.text(),
                      game.text("err"))
                game.close_stdin()
            else:
                lines = [game.p.stdout.readline() for _ in range(3)]
                check(re.search(done, lines[-1].decode()), "the stand-in starts, its lines in CR LF", lines)
                game.p.stdout.close()
            if name == "console closed":
                check(game.wait() == 0, "it ends with status 0", game.text())
                check(game.text().endswith("[Server thread/INFO]: Console closed; shutting down\r\n"),
                      "its last line", game.text())
                continue
            status = slp_status(port)
            check(status["players"] == {"max": 10, "online": 3, "sample": []}, "it answers status queries",
                  status)
            if close == "stdout":
                game.write(b"stop\r\n")
                check(game.wait() == 0, "it stops with status 0 on \"stop\"")
            else:
                check(game.p.poll() is None, "it runs on")
                game.kill()
    finally:
        wine.close()


CASES = {"boot": case_boot, "headless": case_headless, "standin": case_standin}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: wine_e2e.py {%s}" % "|".join(CASES), file=sys.stderr)
        return 2
    root = pathlib.Path(tempfile.mkdtemp(prefix="hv-wine-e2e-"))
    started = time.monotonic()
    try:
        CASES[sys.argv[1]](root)
    except Failure as f:
        print("FAILED:", f, file=sys.stderr)
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%s: passed in %.1f s (Wine prefix set-up included)" % (sys.argv[1], time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
