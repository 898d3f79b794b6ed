#!/usr/bin/env python3
"""The Windows desktop shell as a whole program, under Wine.

hv-agent.exe runs in desktop mode in a Wine prefix of its own, on an Xvfb
display, with a stand-in msedge.exe (stub_edge.cc) registered under Edge's
App Paths key; each start of it shows a window titled as the page and reports
what happens to it. The test reads the command lines the stand-in was given,
opens the page address of each over loopback as Edge would (bootstrap,
cookie, the page with the host marker, bound calls), and drives the tray
window as the notification area and its menu do (tray_poke.cc): a click opens
the page again with a new one-time address, Explorer's "TaskbarCreated" brings
the icon back, the page's window buttons act on the window in front, and
"Quit" closes the page's windows and ends the agent with status 0.

Where Wine differs from Windows:
- Wine sets ProgramData itself, so the agent's data directory is the
  prefix's C:\\ProgramData\\Halvorn, not one of the test's choosing.
- Wine's notification area is its explorer.exe's (docked into an X tray when
  there is one); the test does not click it but posts the messages it sends,
  as Windows' Explorer would (NOTIFYICON_VERSION_4: NIN_SELECT).
- Windows need a display: Xvfb stands in for the desktop. There is no window
  manager; Wine itself makes the newest window the one in front.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

DEADLINE = 60  # seconds any one awaited event may take (a cold Wine is slow)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def eventually(what, check, timeout=DEADLINE):
    """Waits for check() to answer something true and returns it."""
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Agent:
    """hv-agent.exe under Wine; its standard error gathered line by line."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen([args.wine_run, "--prefix", args.prefix, args.agent], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            sys.stderr.write("agent: " + line)
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def count(self, pattern):
        with self.lock:
            return sum(1 for line in self.lines if re.search(pattern, line))


def edge_calls(log):
    try:
        with open(log, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def app_url(command_line):
    """The page address of an Edge command line, after its checks."""
    args = command_line.split(" ")
    assert args[0].lower().endswith("\\edge\\msedge.exe"), command_line
    assert re.fullmatch(r"--user-data-dir=C:\\users\\[^\\]+\\AppData\\Local\\Halvorn\\Edge", args[1],
                        re.IGNORECASE), command_line
    assert args[2:4] == ["--no-first-run", "--no-default-browser-check"], command_line
    assert len(args) == 5 and args[4].startswith("--app="), command_line
    return args[4][len("--app="):]


def request(url, method="GET", headers=None, body=None):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=DEADLINE)
    path = parts.path + ("?" + parts.query if parts.query else "")
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read().decode("utf-8", "replace")
    conn.close()
    return resp, data


def open_page(url):
    """Opens the page as Edge does: the one-time address sets the cookie and
    leads to the page, which the cookie's holder gets with the host marker.
    Answers the cookie."""
    resp, _ = request(url)
    assert resp.status == 303, resp.status
    assert resp.getheader("Location") == "/?embed=1", resp.getheader("Location")
    cookie = resp.getheader("Set-Cookie", "").split(";")[0]
    assert "=" in cookie and "HttpOnly" in resp.getheader("Set-Cookie"), resp.getheader("Set-Cookie")
    origin = "{0.scheme}://{0.netloc}".format(urllib.parse.urlsplit(url))
    resp, page = request(origin + "/?embed=1", headers={"Cookie": cookie})
    assert resp.status == 200, resp.status
    assert "__HALVORN_HOST__" in page, "the page lacks the host marker"
    return origin, cookie


def call(origin, cookie, method):
    resp, body = request(origin + "/bridge/call/" + method, "POST",
                         {"Cookie": cookie, "Content-Type": "application/json"}, "[]")
    assert resp.status == 200, (resp.status, body)
    return json.loads(body)


def main():
    parser = argparse.ArgumentParser()
    for flag in ("--wine-run", "--agent", "--edge", "--poke", "--work"):
        parser.add_argument(flag, required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    args.prefix = os.path.join(args.work, "wine")
    edge_log = os.path.join(args.work, "msedge-calls.txt")
    # One file per stand-in: "<pid>.txt", its window's events in order.
    edge_events = os.path.join(args.work, "msedge-events")
    if os.path.exists(edge_log):
        os.remove(edge_log)
    shutil.rmtree(edge_events, ignore_errors=True)
    os.makedirs(edge_events)
    events = lambda: [line for name in sorted(os.listdir(edge_events))
                      for line in edge_calls(os.path.join(edge_events, name))]

    xvfb = Xvfb()
    env = dict(os.environ)
    env.pop("SENTRY_DSN", None)
    env.update({
        "DISPLAY": xvfb.display,
        "HV_STUB_EDGE_LOG": windows_path(edge_log),
        "HV_STUB_EDGE_EVENTS": windows_path(edge_events),
        # Nothing on this port: the update checker fails at once, offline.
        "HALVORN_UPDATE_MANIFEST_URL": "http://127.0.0.1:9/manifest.json",
    })
    wine = lambda *argv: subprocess.run([args.wine_run, "--prefix", args.prefix, *argv], env=env,
                                        stdout=subprocess.DEVNULL, check=True)
    agent = None
    try:
        # Edge's own registration: the default value of its App Paths key.
        wine("reg", "add", r"HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe", "/ve",
             "/d", windows_path(args.edge), "/f")
        ui_url = os.path.join(args.prefix, "drive_c", "ProgramData", "Halvorn", "ui-url")
        agent = Agent(args, env)

        # The page opens at start, in Edge.
        first = eventually("Edge's first start", lambda: edge_calls(edge_log))[0]
        eventually("the tray icon", lambda: agent.count(r'msg="tray icon shown"') == 1)
        assert agent.count(r'msg="page opened" in="Microsoft Edge"') == 1
        assert agent.count(r"token=") == 0, "a one-time address was logged"
        url = app_url(first)
        origin, cookie = open_page(url)
        settings = call(origin, cookie, "hv-agent/agent/internal/ui.AgentService.GetSettings")
        assert "result" in settings, settings
        assert os.path.exists(ui_url)
        eventually("the first window", lambda: "shown " + url in events())

        # Edge's window was closed (the stand-in ended long ago): the agent
        # stays in the tray; a click on the icon opens the page again, with a
        # new one-time address. The used one admits nobody.
        subprocess.run([args.wine_run, "--prefix", args.prefix, args.poke, "click"], env=env, check=True)
        second = eventually("Edge's second start", lambda: edge_calls(edge_log)[1:])[0]
        second_url = app_url(second)
        assert second_url != url
        resp, _ = request(url)
        assert resp.status == 403, resp.status
        open_page(second_url)

        # The menu's "Open Halvorn" does the same.
        subprocess.run([args.wine_run, "--prefix", args.prefix, args.poke, "open"], env=env, check=True)
        third_url = app_url(eventually("Edge's third start", lambda: edge_calls(edge_log)[2:])[0])
        origin, cookie = open_page(third_url)
        eventually("the third window", lambda: "shown " + third_url in events())

        # The page's own window buttons act on its window in front.
        window = lambda control: call(origin, cookie, "hv-agent/agent/internal/ui/shell.Window." + control)
        of_third = lambda: [e for e in events() if e.endswith(" " + third_url)]
        after = lambda event, mark: event + " " + third_url in of_third()[mark:]
        for control, event in (("ToggleMaximise", "maximised"), ("ToggleMaximise", "restored"),
                               ("Minimise", "minimised")):
            mark = len(of_third())
            assert window(control) == {"result": None}, control
            eventually(event, lambda: after(event, mark))
        assert window("StartDrag") == {"result": None}
        # The page's close button closes the window in front; the agent stays.
        subprocess.run([args.wine_run, "--prefix", args.prefix, args.poke, "click"], env=env, check=True)
        fourth_url = app_url(eventually("Edge's fourth start", lambda: edge_calls(edge_log)[3:])[0])
        eventually("the fourth window", lambda: "shown " + fourth_url in events())
        assert window("Hide") == {"result": None}
        eventually("the fourth window closed", lambda: "closed " + fourth_url in events())
        assert agent.proc.poll() is None

        # A restarted Explorer: the icon is added again.
        subprocess.run([args.wine_run, "--prefix", args.prefix, args.poke, "taskbar-created"], env=env,
                       check=True)
        eventually("the icon again", lambda: agent.count(r'msg="tray icon shown"') == 2)

        # "Quit": the agent's normal way out, status 0; the bridge is gone.
        subprocess.run([args.wine_run, "--prefix", args.prefix, args.poke, "quit"], env=env, check=True)
        status = agent.proc.wait(timeout=DEADLINE)
        agent.reader.join(timeout=DEADLINE)
        assert status == 0, "agent ended with status %d" % status
        assert not os.path.exists(ui_url), "the ui-url file outlived the agent"
        try:
            request(origin + "/")
            raise AssertionError("the bridge still answers after Quit")
        except OSError:
            pass
        assert len(edge_calls(edge_log)) == 4
        # The windows still open closed with the agent.
        for left in (url, second_url, third_url):
            eventually("the window of " + left + " closed", lambda: "closed " + left in events())
        print("tray_e2e: ok")
    except AssertionError:
        sys.stderr.write("stand-in Edge's windows:\n" + "\n".join(events()) + "\n")
        raise
    finally:
        if agent is not None and agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.wait()
        # Wine's own processes of the prefix (its explorer with the tray) go
        # with the display.
        wineserver = os.path.join(os.path.dirname(os.environ.get("HV_WINE", "/usr/lib/wine/wine64")),
                                  "wineserver")
        subprocess.run([wineserver, "-k"], env={**env, "WINEPREFIX": args.prefix}, check=False)
        xvfb.close()


if __name__ == "__main__":
    main()
