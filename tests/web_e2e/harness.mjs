// Helpers of the page tests: the real agent with a private data directory,
// raw requests to its page bridge, and Debian's Chromium driven headless by
// playwright-core (no browser download).
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

export const kSourceDir = process.env.HV_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
export const kAgentBin = process.env.HV_AGENT_BIN ?? "";
export const kFakeGame = process.env.HV_FAKEGAME ?? "";
export const kChromium = process.env.HV_CHROMIUM ?? "/usr/bin/chromium";
export const kService = "hv-agent/agent/internal/ui.AgentService.";

// Methods of the page contract the agent does not answer yet in this branch;
// a case that needs one is skipped with the method's name. Remove a name as
// soon as the agent serves it.
export const kNotServedYet = new Set([]);
// What this branch's agent does not do yet; the cases that need it are
// skipped with these words. Set each to "" as soon as the agent does it.
export const kPageNotEmbedded = "";
export const kNoUpdateChecker = "";

// The reason a case needing these methods cannot run, or undefined.
export function Missing(...methods) {
  const missing = methods.filter((m) => kNotServedYet.has(m));
  return missing.length ? `the agent does not serve ${missing.join(", ")} yet` : undefined;
}

// The first of the given reasons that is not empty, or undefined.
export function SkipFor(...reasons) {
  return reasons.find((r) => r) || undefined;
}

const require = createRequire(path.join(kSourceDir, "web", "package.json"));
export const { chromium } = require("playwright-core");

export function TempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Asks `probe` every 50 ms until it answers something other than undefined.
export async function WaitFor(what, timeoutMs, probe) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs `hv-agent link` against `link` (answering at once), so that the agent
// holds a device credential in its data directory.
async function LinkDataDir(root, configPath, link) {
  const saved = { mode: link.mode, approve: link.approve };
  link.mode = "pending";
  link.approve = true;
  try {
    const proc = spawn(kAgentBin, ["link", "-config", configPath], {
      env: { ...process.env, ProgramData: root, HOME: root },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    proc.stdout.on("data", (d) => (out += d));
    proc.stderr.on("data", (d) => (out += d));
    const [code] = await once(proc, "exit");
    if (code !== 0) throw new Error(`hv-agent link failed (${code}):\n${out}`);
  } finally {
    Object.assign(link, saved);
  }
}

// Starts `hv-agent -headless` with ProgramData in a fresh directory; `config`
// (an object) becomes its config.json, `before(dataDir)` runs before start.
// The PC is linked first (a headless agent without a link has nothing to
// do): through `link` when given, else through a link service of its own.
export async function StartAgent({ config = {}, before, env = {}, link } = {}) {
  if (!kAgentBin) throw new Error("HV_AGENT_BIN is not set");
  const root = TempDir("hv-web-e2e-");
  const dataDir = path.join(root, "Halvorn");
  fs.mkdirSync(dataDir, { recursive: true });
  const service = link ?? (await StartLinkService());
  const configPath = path.join(dataDir, "config.json");
  fs.writeFileSync(configPath, JSON.stringify({ api_base_url: service.base, ...config }, null, 2));
  try {
    await LinkDataDir(root, configPath, service);
  } finally {
    if (!link) await service.Close();
  }
  if (before) await before(dataDir);
  const log = [];
  const proc = spawn(kAgentBin, ["-headless"], {
    env: { ...process.env, ProgramData: root, HOME: root, XDG_DATA_HOME: path.join(root, "xdg"), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  proc.stdout.on("data", (d) => log.push(String(d)));
  proc.stderr.on("data", (d) => log.push(String(d)));
  let exited = null;
  proc.on("exit", (code, signal) => (exited = { code, signal }));
  const uiUrlPath = path.join(dataDir, "ui-url");
  let uiUrl;
  try {
    uiUrl = await WaitFor("the ui-url file", 20000, () => {
      if (exited) throw new Error(`hv-agent exited (${JSON.stringify(exited)}):\n${log.join("")}`);
      if (!fs.existsSync(uiUrlPath)) return undefined;
      const text = fs.readFileSync(uiUrlPath, "utf8").trim();
      return text || undefined;
    });
  } catch (err) {
    proc.kill("SIGKILL");
    throw err;
  }
  const address = new URL(uiUrl).origin;
  return {
    root,
    dataDir,
    address,
    log,
    uiUrlPath,
    // A fresh one-time address from the ui-url file (every use renews it).
    UiUrl: () => fs.readFileSync(uiUrlPath, "utf8").trim(),
    async Stop() {
      if (!exited) {
        proc.kill("SIGTERM");
        const timer = setTimeout(() => proc.kill("SIGKILL"), 15000);
        if (!exited) await once(proc, "exit");
        clearTimeout(timer);
      }
      fs.rmSync(root, { recursive: true, force: true });
      return exited;
    },
  };
}

// One raw HTTP request, so tests can send any Host, Origin or Cookie.
export function Request(address, { method = "GET", path: p = "/", headers = {}, body, keepOpen = false } = {}) {
  const url = new URL(address);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, method, path: p, headers, setHost: !("Host" in headers) },
      (res) => {
        if (keepOpen) {
          // An event stream: take its status and headers, then hang up.
          resolve({ status: res.statusCode, headers: res.headers, body: "" });
          req.destroy();
          return;
        }
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (data += c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      },
    );
    req.on("error", (err) => (keepOpen && err.code === "ECONNRESET" ? undefined : reject(err)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Uses a one-time address and returns the secret cookie ("name=value").
export async function Bootstrap(uiUrl) {
  const u = new URL(uiUrl);
  const res = await Request(u.origin, { path: u.pathname + u.search });
  if (res.status !== 303) throw new Error(`bootstrap answered ${res.status}: ${res.body}`);
  const cookie = (res.headers["set-cookie"] ?? [])[0];
  if (!cookie) throw new Error("bootstrap set no cookie");
  return { cookie: cookie.split(";")[0], setCookie: cookie, location: res.headers.location };
}

// Calls a bound method directly; answers { status, json }.
export async function Call(address, method, args, headers = {}) {
  const res = await Request(address, {
    method: "POST",
    path: "/bridge/call/" + method,
    headers: { "Content-Type": "application/json", ...headers },
    body: JSON.stringify(args),
  });
  let json;
  try {
    json = JSON.parse(res.body);
  } catch {
    json = undefined;
  }
  return { status: res.status, json };
}

export async function LaunchBrowser() {
  return chromium.launch({ executablePath: kChromium, headless: true, args: ["--no-sandbox"] });
}

// A page in its own context, opened through a one-time address so that it
// holds the secret and runs with the host client.
export async function OpenHostPage(browser, agent, query = "") {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(agent.UiUrl());
  if (query) await page.goto(`${agent.address}/?embed=1&${query}`);
  return { context, page, errors };
}

export function ReadConfig(agent) {
  return fs.readFileSync(path.join(agent.dataDir, "config.json"), "utf8");
}

// Another local service: a plain HTTP listener on `host` that records the
// Cookie header of every request it gets.
export async function StartCookieListener(host) {
  const listener = { seen: [] };
  const server = http.createServer((req, res) => {
    listener.seen.push({ path: req.url, cookie: req.headers.cookie ?? "" });
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>another service</title>");
  });
  server.listen(0, host);
  await once(server, "listening");
  listener.base = `http://${host}:${server.address().port}`;
  listener.Close = () =>
    new Promise((r) => {
      server.close(r);
      server.closeAllConnections();
    });
  return listener;
}

// The device-link service on loopback (POST <base>/v1/device/code and
// /v1/device/token). `mode`: "down" answers 503 to code requests; "pending"
// hands out a code and answers polls with authorization_pending until
// `approve` is set.
export async function StartLinkService() {
  const svc = { mode: "down", approve: false, codes: 0, polls: 0 };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const answer = (status, json) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(json));
      };
      if (req.method === "POST" && req.url === "/v1/device/code") {
        svc.codes++;
        if (svc.mode === "down") return answer(503, { error: "unavailable" });
        return answer(200, {
          user_code: "BCDF-GHJK",
          device_code: "dc-" + svc.codes,
          verification_uri: `${svc.base}/go`,
          interval: 1,
          expires_in: 600,
        });
      }
      if (req.method === "POST" && req.url === "/v1/device/token") {
        svc.polls++;
        if (!svc.approve) return answer(400, { error: "authorization_pending" });
        return answer(200, { device_id: "dev-web", refresh_token: "rt-web", scopes: ["agent"] });
      }
      answer(404, { error: "not_found" });
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  svc.base = `http://127.0.0.1:${server.address().port}`;
  svc.Close = () => new Promise((r) => server.close(r));
  return svc;
}

// The agent's release host on loopback: /manifest.json offers `release` on
// the stable channel, /pkg/hv-agent.deb is its package.
export async function StartUpdatePublisher(release) {
  const pkg = Buffer.from("a stand-in package: the agent only checks its size and digest\n");
  const pub = { requests: [] };
  const server = http.createServer((req, res) => {
    pub.requests.push(req.url);
    if (req.url === "/manifest.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          schema_version: 1,
          channels: {
            stable: {
              sha256: crypto.createHash("sha256").update(pkg).digest("hex"),
              url: `${pub.base}/pkg/hv-agent.deb`,
              size: pkg.length,
              rollout_pct: 100,
              ...release,
            },
          },
        }),
      );
    } else if (req.url === "/pkg/hv-agent.deb") {
      res.writeHead(200, { "Content-Type": "application/vnd.debian.binary-package" });
      res.end(pkg);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  pub.base = `http://127.0.0.1:${server.address().port}`;
  // The agent's checker, pointed here, looks at once.
  pub.env = { HALVORN_UPDATE_MANIFEST_URL: `${pub.base}/manifest.json`, HALVORN_UPDATE_INITIAL_DELAY_S: "0" };
  pub.Close = () => new Promise((r) => server.close(r));
  return pub;
}

// Stand-ins for the agent's answers, put between the page and the bridge:
// a call to `method` (unqualified) is held until released, or answered with
// an error, for as long as the stand-in is on.
export async function HoldCall(page, method) {
  const held = [];
  let waiting;
  const pattern = `**/bridge/call/${kService}${method}`;
  let on = true;
  const handler = (route) => {
    if (!on) return route.continue();
    held.push(route);
    waiting?.();
  };
  await page.route(pattern, handler);
  return {
    // Settles once a call has been held.
    async Arrived() {
      if (held.length === 0) await new Promise((r) => (waiting = r));
    },
    // The held calls go on to the agent, and later ones are no longer held.
    async Release() {
      on = false;
      for (const route of held.splice(0)) await route.continue();
      await page.unroute(pattern, handler);
    },
    // The held calls are answered with `message` as their error.
    async Fail(message) {
      on = false;
      for (const route of held.splice(0)) {
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ error: message }) });
      }
      await page.unroute(pattern, handler);
    },
  };
}

export async function FailCall(page, method, message) {
  const pattern = `**/bridge/call/${kService}${method}`;
  const handler = (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ error: message }) });
  await page.route(pattern, handler);
  return () => page.unroute(pattern, handler);
}

const { AxeBuilder } = require("@axe-core/playwright");
export const kScreenshotDir = process.env.HV_SCREENSHOT_DIR ?? "";

// Runs axe on the page as it is: no violation of impact "serious" or
// "critical" is allowed. Then keeps a screenshot named `name` (when the
// build gave a folder for them).
export async function CheckScreen(page, name) {
  // The screen's fade-in (0.25 s) must not lower the measured contrast.
  await page.waitForFunction(() => {
    const s = document.querySelector(".screen");
    return !s || (s.classList.contains("entered") && getComputedStyle(s).opacity === "1");
  });
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  const text = bad
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n` + v.nodes.map((n) => `  ${n.target.join(" ")}: ${n.failureSummary}`).join("\n"))
    .join("\n");
  if (kScreenshotDir) {
    fs.mkdirSync(kScreenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(kScreenshotDir, `${name}.png`) });
  }
  if (bad.length) throw new Error(`accessibility of ${name}:\n${text}`);
}

// A server record the service restores at start: the fake game server,
// stopped, ready when it prints "Done (".
export function WriteServerRecord(dataDir, serverDir) {
  fs.mkdirSync(path.join(dataDir, "serverstate"), { recursive: true });
  fs.mkdirSync(path.join(serverDir, "world"), { recursive: true });
  fs.writeFileSync(path.join(serverDir, "world", "level.dat"), "a world the backups keep\n");
  const record = {
    server_id: "srv-frostpeak",
    world_name: "Frostpeak",
    game_id: "minecraft-java",
    game_label: "Minecraft Java Edition Server",
    version: "latest_release",
    max_players: 10,
    server_dir: serverDir,
    exe: kFakeGame,
    args: ["--max-lifetime-ms", "300000"],
    stop: [{ kind: "stdin", command: "stop", timeout_s: 10 }, { kind: "kill" }],
    ready_pattern: "Done \\(",
    ram_cap_gb: 4,
    last_state: "stopped",
  };
  fs.writeFileSync(path.join(dataDir, "serverstate", "srv-frostpeak.json"), JSON.stringify(record, null, 2));
}

// What most page suites start from: a link service, the agent linked
// through it with the restored server of WriteServerRecord, and a browser.
// `config` is the agent's config.json beside the link service's address.
// Close ends them all, whatever was started.
export async function StartServerFixture(prefix, { config = {}, env = {} } = {}) {
  const serverDir = TempDir(prefix);
  const fixture = { serverDir };
  fixture.Close = async () => {
    await fixture.browser?.close();
    await fixture.agent?.Stop();
    await fixture.link?.Close();
    fs.rmSync(serverDir, { recursive: true, force: true });
  };
  try {
    fixture.link = await StartLinkService();
    fixture.config = { ...config, api_base_url: fixture.link.base };
    fixture.agent = await StartAgent({
      config: fixture.config,
      link: fixture.link,
      env,
      before: (dataDir) => WriteServerRecord(dataDir, serverDir),
    });
    fixture.browser = await LaunchBrowser();
  } catch (err) {
    await fixture.Close();
    throw err;
  }
  return fixture;
}

// Runs `body` with a host page of `agent` (OpenHostPage) and closes the
// page's context afterwards, whatever happened.
export async function WithHostPage(browser, agent, query, body) {
  const opened = await OpenHostPage(browser, agent, query);
  try {
    await body(opened);
  } finally {
    await opened.context.close();
  }
}
