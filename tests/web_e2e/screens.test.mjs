// Every screen of the desktop page, driven in Chromium against the real
// agent: the page gets its secret through the agent's one-time address and
// talks to the agent's service through the page bridge.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import {
  Call,
  CheckScreen,
  StartUpdatePublisher,
  LaunchBrowser,
  Missing,
  OpenHostPage,
  ReadConfig,
  StartAgent,
  StartServerFixture,
  WaitFor,
  kNoUpdateChecker,
  kPageNotEmbedded,
  kService,
  SkipFor,
} from "./harness.mjs";

const kGames = [
  ["Minecraft: Fabric", "4 GB RAM"],
  ["Minecraft Java Edition Server", "4 GB RAM"],
  ["Minecraft: Fabulously Optimized", "6 GB RAM"],
  ["Minecraft: Paper", "4 GB RAM"],
];

// Settings the agent owns and keys it does not; the link service on
// loopback (its address filled in at start).
const kConfig = {
  zz_foreign: { kept: true },
  gateway_addr: "127.0.0.1:9",
  link_page_url: "http://127.0.0.1:9/link",
  update_manifest_url: "http://127.0.0.1:9/manifest.json",
  aa_foreign: 7.5,
};

async function WaitForFile(file, predicate, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
    if (predicate(text)) return text;
    if (Date.now() > end) throw new Error(`timed out waiting for ${file}; it holds:\n${text}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe("desktop page against the agent", { skip: SkipFor(kPageNotEmbedded) }, () => {
  let fixture;
  let agent;
  let browser;
  let link;
  let config;
  before(async () => {
    fixture = await StartServerFixture("hv-web-e2e-server-", { config: kConfig });
    ({ agent, browser, link, config } = fixture);
  });
  after(() => fixture?.Close());

  it("opens on the link screen inside the window and lands a linked PC on its mounted server", { skip: Missing("BeginLink") }, async () => {
    const { page, context, errors } = await OpenHostPage(browser, agent);
    try {
      // The approval shows for 1.4 s only: watch for it from the start.
      const approved = page.getByText("Approved · linked to your Halvorn account").waitFor();
      const toast = page.getByText("Linked to your Halvorn account", { exact: true }).waitFor();
      await page.getByRole("heading", { name: "Link this PC to your account" }).waitFor();
      assert.equal(new URL(page.url()).search, "?embed=1");
      assert.equal(await page.title(), "Halvorn");
      assert.equal(await page.evaluate(() => typeof window.__HALVORN_HOST__), "object");
      assert.equal(
        await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        "rgb(11, 14, 20)",
      );
      for (const title of ["Minimize", "Maximize", "Close"]) {
        assert.equal(await page.getByTitle(title, { exact: true }).count(), 1, title);
      }
      // Inside the window: no design-canvas chrome.
      assert.equal(await page.getByTestId("nav-pill").count(), 0);
      assert.equal(await page.getByTestId("tray-popover").count(), 0);
      // The agent is linked and has a server: approved at once, then the
      // server.
      await approved;
      await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
      await toast;
      assert.match(page.url(), /screen=server/);
      await page.getByTitle("your Halvorn account").waitFor();
      await page.getByRole("button", { name: "Servers" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("sends the title bar's window controls to the shell's window methods", async () => {
    const { page, context } = await OpenHostPage(browser, agent, "screen=settings");
    try {
      await page.getByRole("heading", { name: "Settings" }).waitFor();
      const shellCall = (method) =>
        page.waitForRequest((r) => r.method() === "POST" && r.url() === `${agent.address}/bridge/call/hv-agent/agent/internal/ui/shell.Window.${method}`);
      const cases = [
        ["Minimise", () => page.getByTitle("Minimize", { exact: true }).click()],
        ["ToggleMaximise", () => page.getByTitle("Maximize", { exact: true }).click()],
        ["Hide", () => page.getByTitle("Close", { exact: true }).click()],
        ["StartDrag", () => page.getByText("Halvorn", { exact: true }).first().dispatchEvent("mousedown", { button: 0 })],
      ];
      for (const [method, act] of cases) {
        const sent = shellCall(method);
        await act();
        assert.equal((await sent).postData(), "[]", method);
      }
      // A press on a title-bar button is not a drag: its mousedown would
      // have sent StartDrag before the click sends Minimise.
      let drags = 0;
      page.on("request", (r) => r.url().endsWith(".StartDrag") && drags++);
      const minimised = shellCall("Minimise");
      await page.getByTitle("Minimize", { exact: true }).click();
      await minimised;
      assert.equal(drags, 0);
    } finally {
      await context.close();
    }
  });

  it("lists the catalog and the PC's hardware on the picker, and searches it", async () => {
    const { page, context } = await OpenHostPage(browser, agent, "screen=picker");
    try {
      await page.getByRole("heading", { name: "Pick a game" }).waitFor();
      await page.getByText("We set the ports, settings, and restart schedule. You pick the world name.").waitFor();
      await page.getByText(/^Your PC: \d+/).waitFor();
      const cards = page.getByTestId("game-card");
      await cards.nth(3).waitFor();
      assert.equal(await cards.count(), 4);
      for (const [i, [name, ram]] of kGames.entries()) {
        const text = await cards.nth(i).textContent();
        assert.ok(text.includes(name) && text.includes(ram) && text.includes("ready"), text);
      }
      const search = page.getByPlaceholder("Search 25+ games");
      const cases = [
        ["MINE", 4],
        ["plugins", 1],
        ["fabulously OPT", 1],
        ["modded", 2],
        ["valheim", 0],
        ["", 4],
      ];
      for (const [query, count] of cases) {
        await search.fill(query);
        assert.equal(await cards.count(), count, query);
      }
      await search.fill("plugins");
      assert.match(await cards.first().textContent(), /Minecraft: Paper/);
    } finally {
      await context.close();
    }
  });

  it("keeps Install server disabled until the EULA box is ticked", async () => {
    const { page, context } = await OpenHostPage(browser, agent, "screen=picker");
    try {
      await page.getByTestId("game-card").filter({ hasText: "Minecraft Java Edition Server" }).click();
      const sheet = page.getByRole("dialog");
      await sheet.getByText("dedicated server · 4 GB RAM min").waitFor();
      assert.equal(await sheet.getByLabel("World name").inputValue(), "Frostpeak");
      assert.equal(await sheet.getByText("Shown to your friends in the server list.").count(), 1);
      assert.equal(await sheet.getByLabel("Version").inputValue(), "latest_release");
      assert.equal(await sheet.locator("option").first().textContent(), "Latest release");
      assert.equal(await sheet.getByLabel("Max players").inputValue(), "10");
      await sheet.getByText("I have read and accept the Minecraft EULA. We fetch the server from Mojang, never our own copy.").waitFor();
      const box = sheet.getByRole("checkbox");
      const install = sheet.getByRole("button", { name: "Install server" });
      assert.equal(await box.isChecked(), false);
      assert.equal(await install.isDisabled(), true);
      await box.check();
      assert.equal(await install.isDisabled(), false);
      await box.uncheck();
      assert.equal(await install.isDisabled(), true);
      await box.check();
      // "Back to games" and the backdrop close the sheet; it opens unticked.
      await sheet.getByRole("button", { name: "Back to games" }).click();
      assert.equal(await page.getByRole("dialog").count(), 0);
      await page.getByTestId("game-card").first().click();
      assert.equal(await page.getByRole("dialog").getByRole("checkbox").isChecked(), false);
      await page.getByTestId("sheet-backdrop").click({ position: { x: 5, y: 5 } });
      assert.equal(await page.getByRole("dialog").count(), 0);
    } finally {
      await context.close();
    }
  });

  it("shows an install the agent refuses as a warn line at 0 percent", async () => {
    const { page, context } = await OpenHostPage(browser, agent, "screen=picker");
    try {
      await page.getByTestId("game-card").filter({ hasText: "Minecraft: Paper" }).click();
      const sheet = page.getByRole("dialog");
      await sheet.getByLabel("World name").fill("   ");
      await sheet.getByRole("checkbox").check();
      await sheet.getByRole("button", { name: "Install server" }).click();
      await page.getByText("Installing… most installs finish in under a minute").waitFor();
      assert.match(page.url(), /screen=install/);
      await page.getByText("   · Minecraft: Paper · Latest release").waitFor();
      const warn = page.getByTestId("install-log").locator(".kind-warn");
      await warn.waitFor();
      assert.match(await warn.textContent(), /^\d\d:\d\d:\d\dui: install needs a world name$/);
      assert.equal(await page.getByTestId("install-bar").evaluate((e) => e.style.width), "0%");
      assert.equal(await page.getByTestId("status-pill").textContent(), "FAILED");
      await page.getByText("Game files come from official sources only: Mojang, Steam. We never redistribute them.").waitFor();
    } finally {
      await context.close();
    }
  });

  it("starts the restored server, runs a console command and stops it", async () => {
    const { page, context } = await OpenHostPage(browser, agent, "screen=server");
    try {
      await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
      await page.getByText("Minecraft Java Edition Server · self-host · this PC · auto-restart on").waitFor();
      const pill = page.getByTestId("status-pill");
      assert.equal(await pill.textContent(), "STOPPED");
      assert.match(await page.getByTestId("address").textContent(), /^frostpeak\.usc1\..+:25565$/);
      await page.getByText("0 / 10", { exact: true }).waitFor();
      await page.getByText("Relay this month").waitFor();

      await page.getByRole("button", { name: "Start" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=status-pill]")?.textContent === "ONLINE", null, { timeout: 20000 });
      await page.getByRole("button", { name: "Stop" }).waitFor();
      const view = page.getByTestId("console-view");
      await view.getByText(/Done \(/).waitFor();
      assert.equal(await view.locator(".kind-ok").filter({ hasText: "Done (" }).count(), 1);

      const input = page.getByPlaceholder("Type a server command (try: say hi)");
      await input.fill("   ");
      await input.press("Enter");
      await input.fill("  list  ");
      await input.press("Enter");
      await view.getByText("> list", { exact: true }).waitFor();
      await view.getByText(/There are 0 of a max of 10 players online/).waitFor();
      assert.equal(await input.inputValue(), "");
      assert.equal(await view.getByText(/^> *$/).count(), 0);

      // A page opened now gets the replay: the same lines, each once.
      const second = await OpenHostPage(browser, agent, "screen=server");
      try {
        const replay = second.page.getByTestId("console-view");
        await replay.getByText("> list", { exact: true }).waitFor();
        assert.equal(await replay.getByText("> list", { exact: true }).count(), 1);
      } finally {
        await second.context.close();
      }

      await page.getByRole("tab", { name: "Players" }).click();
      await page.getByText("No one online. Server is online.").waitFor();
      await page.getByRole("tab", { name: "Console" }).click();

      await page.getByRole("button", { name: "Stop" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=status-pill]")?.textContent === "STOPPED", null, { timeout: 30000 });
      await page.getByRole("button", { name: "Start" }).waitFor();
    } finally {
      await context.close();
    }
  });

  it("shows the settings and writes each change into config.json at once", async () => {
    const { page, context } = await OpenHostPage(browser, agent, "screen=settings");
    const configPath = path.join(agent.dataDir, "config.json");
    try {
      const settings = (await Call(agent.address, kService + "GetSettings", [], await CookieHeader(context))).json.result;
      await page.getByText(`${settings.deviceName} · agent ${settings.agentVersion}`).waitFor();
      assert.equal(settings.deviceName, os.hostname() || "this-pc");
      await page.getByText(settings.serversDir, { exact: true }).waitFor();
      for (const text of [
        "CPU cap for game servers",
        "Your foreground game always wins. Servers throttle first.",
        "RAM cap for game servers",
        "Total across all running servers on this PC.",
        "Servers folder",
        "Release channel",
        "Start with Windows",
        "Servers come back on their own after a reboot.",
        "Unlinking keeps your servers and worlds on this PC. Friends just can't connect until you re-link.",
      ]) {
        assert.equal(await page.getByText(text, { exact: true }).count(), 1, text);
      }
      await page.getByText(`Agent ${settings.agentVersion} · up to date · updates are signed and verified`).waitFor();
      assert.equal(await page.getByTestId("cpu-value").textContent(), "80%");
      assert.equal(await page.getByTestId("ram-value").textContent(), "8 GB");
      // The Watch group's fields are dark like the page's others, not the
      // browser's light default.
      for (const name of ["Hung server after (seconds)", "Daily restart at"]) {
        const look = await page.getByLabel(name, { exact: true }).evaluate((el) => {
          const c = getComputedStyle(el);
          return [c.backgroundColor, c.borderTopColor, c.borderTopLeftRadius, c.colorScheme];
        });
        assert.deepEqual(look, ["rgb(11, 14, 20)", "rgb(34, 42, 58)", "8px", "dark"], name);
      }

      await page.getByRole("radio", { name: "Beta" }).click();
      let text = await WaitForFile(configPath, (t) => t.includes('"channel": "beta"'));
      await page.getByRole("switch", { name: "Start with Windows" }).click();
      text = await WaitForFile(configPath, (t) => t.includes('"start_with_windows": true'));
      await page.getByRole("slider", { name: "RAM cap for game servers" }).fill("12");
      text = await WaitForFile(configPath, (t) => t.includes('"ram_cap_gb": 12'));
      assert.equal(await page.getByTestId("ram-value").textContent(), "12 GB");

      const written = JSON.parse(text);
      const keys = Object.keys(written);
      assert.deepEqual(keys, [...keys].sort(), "keys in ascending order");
      assert.deepEqual(written.zz_foreign, { kept: true });
      assert.equal(written.aa_foreign, 7.5);
      assert.equal(written.api_base_url, config.api_base_url);
      assert.match(text, /^\{\n  "/);
      assert.ok(!text.endsWith("\n"), "no line feed after the closing brace");

      await page.getByRole("button", { name: "Change" }).click();
      await page.getByText("Demo: folder picker not wired").waitFor();
    } finally {
      await context.close();
    }
  });

  it("refuses a channel the page may not choose and writes nothing", async () => {
    const { page, context } = await OpenHostPage(browser, agent, "screen=settings");
    try {
      await page.getByRole("heading", { name: "Settings" }).waitFor();
      const before = ReadConfig(agent);
      const answer = await page.evaluate(async (method) => {
        const res = await fetch(window.__HALVORN_HOST__.call + method, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify([{ channel: "canary" }]),
        });
        return res.json();
      }, kService + "UpdateSettings");
      assert.deepEqual(answer, { error: "ui: channel must be stable or beta" });
      assert.equal(ReadConfig(agent), before);
    } finally {
      await context.close();
    }
  });

  it("asks the agent for a pending offer and shows none when there is none", { skip: Missing("GetPendingUpdate") }, async () => {
    const { page, context } = await OpenHostPage(browser, agent, "screen=settings");
    try {
      const answer = await Call(agent.address, kService + "GetPendingUpdate", [], await CookieHeader(context));
      assert.deepEqual(answer, { status: 200, json: { result: null } });
      await page.getByRole("heading", { name: "Settings" }).waitFor();
      assert.equal(await page.getByTestId("update-banner").count(), 0);
    } finally {
      await context.close();
    }
  });

  it("unlinks from the settings screen", { skip: Missing("UnlinkDevice") }, async () => {
    const { page, context } = await OpenHostPage(browser, agent, "screen=settings");
    try {
      await page.getByText("Linked to your Halvorn account").waitFor();
      await page.getByRole("button", { name: "Unlink" }).click();
      await page.getByText("Unlinked. Servers stay on this PC.").waitFor();
      assert.match(page.url(), /screen=settings/);
      // No "Linked to …" once unlinked: the row offers linking, the banner too.
      await page.getByText("Not linked", { exact: true }).waitFor();
      assert.equal(await page.getByText(/Linked to /).count(), 0);
      assert.equal(await page.getByTitle("your Halvorn account").count(), 0);
      await page.getByTestId("link-banner").getByRole("button", { name: "Link this PC" }).waitFor();
    } finally {
      await context.close();
    }
  });

  it("links the PC again after unlinking: a failed code, a new one, approval, then the server", { skip: Missing("BeginLink", "OpenLinkPage") }, async () => {
    const { page, context } = await OpenHostPage(browser, agent);
    try {
      // The link service is down: the exchange ends at once, and the page
      // says it could not reach the service (there never was a code).
      await page.getByText("Could not reach the link service. Check your internet connection, then get a new code.").waitFor();
      assert.equal(await page.getByText("This code expired. Get a new one to keep linking.").count(), 0);
      assert.equal(await page.getByTestId("user-code").textContent(), "····-····");
      assert.equal(await page.getByRole("button", { name: "Open the link page again" }).count(), 0);
      const codesBefore = link.codes;

      link.mode = "pending";
      await page.getByRole("button", { name: "Get a new code" }).click();
      await page.getByText("BCDF-GHJK", { exact: true }).waitFor();
      assert.equal(link.codes, codesBefore + 1);
      await page.getByText(`We opened ${link.base}/go in your browser.`, { exact: false }).waitFor();
      const status = page.getByTestId("link-status");
      assert.match(await status.textContent(), /^Waiting for approval · code expires in (10:00|9:[0-5]\d)$/);
      assert.equal(await page.getByRole("button", { name: "Get a new code" }).count(), 0);
      await page.getByRole("button", { name: "Open the link page again" }).click();

      const approved = page.getByText("Approved · linked to your Halvorn account").waitFor({ timeout: 15000 });
      const toast = page.getByText("Linked to your Halvorn account", { exact: true }).waitFor({ timeout: 15000 });
      link.approve = true;
      await approved;
      await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
      await toast;
      assert.match(page.url(), /screen=server/);
      // The side navigation now shows the account.
      await page.getByTitle("your Halvorn account").waitFor();
    } finally {
      await context.close();
    }
  });

});

async function CookieHeader(context) {
  const cookies = await context.cookies();
  return { Cookie: cookies.map((c) => `${c.name}=${c.value}`).join("; ") };
}

describe("design canvas outside the window", { skip: SkipFor(kPageNotEmbedded) }, () => {
  let agent;
  let browser;
  before(async () => {
    agent = await StartAgent({ config: kConfig });
    browser = await LaunchBrowser();
  });
  after(async () => {
    await browser?.close();
    await agent?.Stop();
  });

  // The page without the secret: no marker, so the demonstration client.
  async function Open(query) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(`${agent.address}/?${query}`);
    return { page, context };
  }

  it("opens the server screen with the tray popover for screen=tray", async () => {
    const { page, context } = await Open("screen=tray");
    try {
      assert.equal(await page.evaluate(() => typeof window.__HALVORN_HOST__), "undefined");
      const tray = page.getByTestId("tray-popover");
      await tray.waitFor();
      for (const name of ["Open Halvorn", "Open web dashboard", "Quit", "Copy"]) {
        assert.equal(await tray.getByRole("button", { name, exact: true }).count(), 1, name);
      }
      await page.getByText("Link·Pick·Install·Server·Settings·Tray").waitFor();
      await tray.getByRole("button", { name: "Quit" }).click();
      await page.getByText("Demo: the agent keeps running as a service").waitFor();
      await tray.getByRole("button", { name: "Open Halvorn" }).click();
      assert.equal(await page.getByTestId("tray-popover").count(), 0);
      assert.match(page.url(), /screen=server/);
    } finally {
      await context.close();
    }
  });

  it("opens the link screen for an unknown screen, and capture mode drops the chrome", async () => {
    let { page, context } = await Open("screen=nowhere");
    try {
      await page.getByRole("heading", { name: "Link this PC to your account" }).waitFor();
      await page.getByTestId("nav-pill").waitFor();
    } finally {
      await context.close();
    }
    ({ page, context } = await Open("crop=1&screen=settings"));
    try {
      await page.getByRole("heading", { name: "Settings" }).waitFor();
      assert.equal(await page.getByTestId("nav-pill").count(), 0);
      assert.equal(await page.getByRole("button", { name: "Servers" }).count(), 0);
    } finally {
      await context.close();
    }
  });
});

// Offers made by the agent's own update checker from a release manifest on
// loopback: an optional one, and a forced one (running version below the
// manifest's min_version). The agent runs without a PATH, so handing the
// package to the installer fails and the page must re-enable its button.
describe("update banner against the agent's checker", {
  skip: SkipFor(kPageNotEmbedded, kNoUpdateChecker, Missing("GetPendingUpdate", "ApplyUpdate", "OpenUpdateNotes")),
}, () => {
  let browser;
  before(async () => {
    browser = await LaunchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function WithOffer(release, body) {
    const pub = await StartUpdatePublisher(release);
    const agent = await StartAgent({ config: kConfig, env: { ...pub.env, PATH: "/nonexistent" } });
    try {
      const { page, context } = await OpenHostPage(browser, agent, "screen=settings");
      try {
        await body(page, agent, pub);
      } finally {
        await context.close();
      }
    } finally {
      await agent.Stop();
      await pub.Close();
    }
  }

  it("shows an optional offer until Not now", async () => {
    await WithOffer({ version: "9.9.9", notes_url: "https://halvorn.example/notes" }, async (page, agent, pub) => {
      const banner = page.getByTestId("update-banner");
      await banner.getByText("Update ready").waitFor({ timeout: 20000 });
      await banner.getByText("v9.9.9").waitFor();
      assert.ok(pub.requests.includes("/pkg/hv-agent.deb"), pub.requests.join());
      await banner.getByRole("button", { name: "What’s new" }).waitFor();
      await banner.getByTitle("Not now").click();
      assert.equal(await page.getByTestId("update-banner").count(), 0);
      await page.getByRole("button", { name: "Servers" }).click();
      assert.equal(await page.getByTestId("update-banner").count(), 0);
    });
  });

  it("shows a forced offer without Not now and re-enables Restart & update when the hand-off fails", async () => {
    await WithOffer({ version: "9.9.9", min_version: "9.0.0" }, async (page) => {
      const banner = page.getByTestId("update-banner");
      await banner.getByText("Required update").waitFor({ timeout: 20000 });
      await banner.getByText("v9.9.9").waitFor();
      assert.equal(await banner.getByTitle("Not now").count(), 0);
      assert.equal(await banner.getByRole("button", { name: "What’s new" }).count(), 0);
      const answer = page.waitForResponse((r) => r.url().endsWith(".ApplyUpdate"));
      await banner.getByRole("button", { name: "Restart & update" }).click();
      const applied = await (await answer).json();
      assert.equal(typeof applied.error, "string");
      await banner.getByRole("button", { name: "Restart & update" }).waitFor();
      assert.equal(await banner.getByRole("button", { name: "Restart & update" }).isDisabled(), false);
    });
  });
});

// The figures the page should show beside its charts for a history from the
// agent: each metric's newest known value, written as the page writes it.
function ExpectedFigures(history) {
  const newest = (key) => history.findLast((s) => s[key] !== null)?.[key] ?? null;
  const fixed1 = (n) => (Math.round(n * 10) / 10).toFixed(1);
  const mb = newest("residentBytes") / 2 ** 20;
  const players = newest("players");
  const figures = {
    cpu: `${fixed1(newest("cpuPct"))} %`,
    memory: mb < 1024 ? `${Math.round(mb)} MB` : `${fixed1(mb / 1024)} GB`,
    players: players === null ? "not known" : String(players),
  };
  const tps = newest("tps");
  const mspt = newest("mspt");
  if (tps !== null || mspt !== null) {
    figures.tps = tps === null ? "not known" : fixed1(tps);
    figures.mspt = mspt === null ? "not known" : `${fixed1(mspt)} ms`;
  }
  return figures;
}

describe("health history on the server screen", { skip: SkipFor(kPageNotEmbedded) }, () => {
  let fixture;
  let agent;
  let browser;
  before(async () => {
    // One sample a second, so that the charts fill while the test looks.
    fixture = await StartServerFixture("hv-web-e2e-health-", { config: kConfig, env: { HALVORN_WATCH_TICK_MS: "1000" } });
    ({ agent, browser } = fixture);
  });
  after(() => fixture?.Close());

  async function History(context) {
    const answer = await Call(agent.address, kService + "GetHealthHistory", [], await CookieHeader(context));
    assert.equal(answer.status, 200, JSON.stringify(answer.json));
    return answer.json.result;
  }

  // What the page shows: the time of its newest sample, and the figure
  // beside each chart by metric.
  function Shown(page) {
    return page.evaluate(() => {
      const at = document.querySelector("[data-testid=health-at]")?.getAttribute("datetime");
      const figures = {};
      for (const el of document.querySelectorAll(".health-value")) {
        figures[el.dataset.testid.replace(/^health-(.*)-value$/, "$1")] = el.textContent;
      }
      return { at: at ? Date.parse(at) : null, figures };
    });
  }

  // Waits until the page shows the agent's newest sample, taken after
  // `after` (milliseconds), and returns the history and what the page shows.
  async function ShowsNewest(page, context, after = 0) {
    let seen;
    try {
      return await WaitFor("the page to show the agent's newest sample", 20000, async () => {
        const history = await History(context);
        const shown = await Shown(page);
        seen = { newest: history.at(-1), shown };
        const newest = history.at(-1);
        return newest && newest.at > after && shown.at === newest.at ? { history, shown } : undefined;
      });
    } catch (err) {
      err.message += `; last seen: ${JSON.stringify(seen)}`;
      throw err;
    }
  }

  it("charts the agent's samples with its newest figures beside them, and follows them while the server runs", async () => {
    const { page, context, errors } = await OpenHostPage(browser, agent, "screen=server");
    try {
      await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
      assert.deepEqual(await History(context), []);
      await page.getByText("No samples yet: the agent records the server’s health while it runs.").waitFor();

      await page.getByRole("button", { name: "Start" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=status-pill]")?.textContent === "ONLINE", null, { timeout: 20000 });
      await WaitFor("three samples", 20000, async () => ((await History(context)).length >= 3 ? true : undefined));

      const first = await ShowsNewest(page, context);
      assert.deepEqual(first.shown.figures, ExpectedFigures(first.history));
      for (const sample of first.history) assert.ok(sample.residentBytes > 0, JSON.stringify(sample));
      const charts = page.locator(".health-card");
      assert.equal(await charts.count(), Object.keys(first.shown.figures).length);
      // A chart for each figure the history holds; a note for one it lacks.
      for (const card of await charts.all()) {
        const figure = await card.locator(".health-value").textContent();
        assert.equal(await card.locator("canvas").count(), figure === "not known" ? 0 : 1, figure);
        if (figure !== "not known") {
          const label = await card.getByRole("img").getAttribute("aria-label");
          assert.match(label, / over the last \d+ s: from .+, now /);
          assert.ok(label.endsWith(`, now ${figure}`), label);
        }
      }
      const reported = first.history.some((s) => s.tps !== null || s.mspt !== null);
      assert.equal(await page.getByText("not reported by this server", { exact: false }).isVisible(), !reported);
      assert.equal(await page.getByTestId("health-tps").count(), reported ? 1 : 0);

      // Without a reload: the page asks again at the samples' cadence.
      const later = await ShowsNewest(page, context, first.shown.at);
      assert.deepEqual(later.shown.figures, ExpectedFigures(later.history));
      await CheckScreen(page, "server-health");

      // A narrow window: the cards wrap, and each chart fits its card.
      await page.setViewportSize({ width: 720, height: 800 });
      await page.waitForFunction(() => {
        const main = document.querySelector(".main");
        const cards = [...document.querySelectorAll(".health-card")];
        return (
          main.scrollWidth <= main.clientWidth &&
          cards.every((c) => (c.querySelector("canvas")?.getBoundingClientRect().width ?? 0) <= c.getBoundingClientRect().width)
        );
      });
      await CheckScreen(page, "server-health-narrow");

      // Stopped: the history keeps its last samples, and the page shows them.
      await page.getByRole("button", { name: "Stop" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=status-pill]")?.textContent === "STOPPED", null, { timeout: 30000 });
      const stopped = await ShowsNewest(page, context);
      assert.deepEqual(stopped.shown.figures, ExpectedFigures(stopped.history));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
