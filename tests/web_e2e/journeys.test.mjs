// The desktop page used as a person uses it, against the real agent: every
// way out of a dead end is walked, every list and panel is shown loading,
// failed (and retried) and filled by stand-ins that hold or fail the agent's
// answers, and every screen and state passes axe without a serious or
// critical violation. A screenshot of each is kept under the build folder.
import assert from "node:assert/strict";
import path from "node:path";
import zlib from "node:zlib";
import { after, before, describe, it } from "node:test";
import {
  CheckScreen,
  FailCall,
  HoldCall,
  LaunchBrowser,
  OpenHostPage,
  SkipFor,
  WithHostPage,
  StartAgent,
  StartServerFixture,
  kPageNotEmbedded,
  kService,
} from "./harness.mjs";

const kStatePill = "[data-testid=status-pill]";

async function WaitForState(page, label, timeout = 30000) {
  await page.waitForFunction((want) => document.querySelector("[data-testid=status-pill]")?.textContent === want, label, {
    timeout,
  });
}

// The requests the page sends to a bound method, with their arguments.
function CallsOf(page, method) {
  const seen = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && r.url().endsWith("/bridge/call/" + kService + method)) seen.push(JSON.parse(r.postData()));
  });
  return seen;
}

describe("a person's way through the page", { skip: SkipFor(kPageNotEmbedded) }, () => {
  let fixture;
  let agent;
  let browser;
  before(async () => {
    fixture = await StartServerFixture("hv-web-journeys-server-", {
      config: { link_page_url: "http://127.0.0.1:9/link", gateway_addr: "127.0.0.1:9" },
    });
    ({ agent, browser } = fixture);
  });
  after(() => fixture?.Close());

  it("lets a person continue without linking, and says a network failure is one", async () => {
    await WithHostPage(browser, agent, "screen=link", async ({ page, errors }) => {
    // The agent's answer never comes: the person is not held on this screen.
    const begin = await HoldCall(page, "BeginLink");
    await page.reload();
    await page.getByRole("heading", { name: "Link this PC to your account" }).waitFor();
    await begin.Arrived();
    await page.getByText(/^Waiting for approval · code expires in/).waitFor();
    await CheckScreen(page, "link-waiting");
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByText("No code to copy yet.").waitFor();
    await page.getByRole("button", { name: "Continue without linking" }).click();
    // A server is mounted: the person lands on it.
    await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
    assert.match(page.url(), /screen=server/);

    // The bridge cannot be reached for the exchange: a network failure,
    // not an expired code.
    await begin.Release();
    const failing = await FailCall(page, "BeginLink", "bridge: BeginLink answered 502");
    await page.goto(`${agent.address}/?embed=1&screen=link`);
    await page.getByText("Could not reach the link service. Check your internet connection, then get a new code.").waitFor();
    assert.equal(await page.getByText("This code expired. Get a new one to keep linking.").count(), 0);
    await page.getByRole("button", { name: "Get a new code" }).waitFor();
    await CheckScreen(page, "link-network");
    await failing();
    // A new code: the linked agent approves at once and the person lands
    // on the server.
    await page.getByRole("button", { name: "Get a new code" }).click();
    await page.getByRole("heading", { name: "Frostpeak" }).waitFor({ timeout: 15000 });
    });
  });

  it("makes every screen= value safe to reload", async () => {
    await WithHostPage(browser, agent, "screen=settings", async ({ page, errors }) => {
    const cases = [
      ["link", () => page.getByRole("heading", { name: "Link this PC to your account" })],
      ["picker", () => page.getByRole("heading", { name: "Pick a game" })],
      ["install", () => page.getByRole("heading", { name: "No install to show" })],
      ["server", () => page.getByRole("heading", { name: "Frostpeak" })],
      ["settings", () => page.getByRole("heading", { name: "Settings" })],
      ["tray", () => page.getByRole("heading", { name: "Frostpeak" })],
      ["nowhere", () => page.getByRole("heading", { name: "Link this PC to your account" })],
    ];
    for (const [screen, shown] of cases) {
      await page.goto(`${agent.address}/?embed=1&screen=${screen}`);
      await page.reload();
      await shown().waitFor();
      // The link screen of a linked PC moves on by itself; the others stay.
      if (screen !== "link" && screen !== "nowhere") await CheckScreen(page, `reload-${screen}`);
    }
    // The install screen without an install offers both ways on.
    await page.goto(`${agent.address}/?embed=1&screen=install`);
    await page.getByRole("button", { name: "Pick a game" }).click();
    await page.getByRole("heading", { name: "Pick a game" }).waitFor();
    await page.goto(`${agent.address}/?embed=1&screen=install`);
    await page.getByRole("button", { name: "Open your server" }).click();
    await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
    assert.deepEqual(errors, []);
    });
  });

  it("shows the picker loading, failing with a retry, empty and filled", async () => {
    await WithHostPage(browser, agent, "screen=settings", async ({ page, errors }) => {
    const games = await HoldCall(page, "ListGames");
    const hardware = await HoldCall(page, "GetHardware");
    await page.goto(`${agent.address}/?embed=1&screen=picker`);
    await page.getByText("Loading games…").waitFor();
    await page.getByText("Checking your PC…").waitFor();
    await CheckScreen(page, "picker-loading");
    await games.Fail("ui: parse recipe x.yaml: broken");
    await hardware.Fail("ui: GlobalMemoryStatusEx: denied");
    await page.getByText("Could not load the games.").waitFor();
    await page.getByText("ui: parse recipe x.yaml: broken").waitFor();
    await page.getByText("Could not check your PC.").waitFor();
    await CheckScreen(page, "picker-error");
    await page.getByTestId("games-error").getByRole("button", { name: "Try again" }).click();
    await page.getByTestId("game-card").nth(3).waitFor();
    await page.getByTestId("hardware").getByRole("button", { name: "Try again" }).click();
    await page.getByText(/^Your PC: \d+/).waitFor();
    await CheckScreen(page, "picker");
    await page.getByLabel("Search games").fill("valheim");
    await page.getByText("No games match “valheim”.").waitFor();
    await CheckScreen(page, "picker-empty");
    });
  });

  it("keeps focus in the configuration sheet, closes it on Escape, bounds Max players and opens the EULA", async () => {
    await WithHostPage(browser, agent, "screen=picker", async ({ page, errors }) => {
    const consent = CallsOf(page, "OpenConsentPage");
    await page.getByTestId("game-card").filter({ hasText: "Minecraft: Paper" }).click();
    const sheet = page.getByRole("dialog");
    await sheet.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null), true);
    assert.equal(await sheet.getByLabel("World name").evaluate((e) => e === document.activeElement), true);
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null), true, `tab ${i}`);
    }
    // The title bar's buttons stay reachable above the sheet's backdrop.
    const close = page.getByTitle("Close", { exact: true });
    const box = await close.boundingBox();
    assert.equal(
      await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.title, [box.x + box.width / 2, box.y + box.height / 2]),
      "Close",
    );

    const players = sheet.getByLabel("Max players");
    const install = sheet.getByRole("button", { name: "Install server" });
    await sheet.getByRole("checkbox").check();
    for (const [value, problem] of [
      ["5000", true],
      ["-2", true],
      ["0", true],
      ["100", false],
      ["1", false],
      ["", false],
    ]) {
      await players.fill(value);
      const shown = await sheet.getByText("Max players must be a whole number from 1 to 100.").count();
      assert.equal(shown, problem ? 1 : 0, value);
      assert.equal(await install.isDisabled(), problem, value);
    }
    await players.fill("5000");
    await CheckScreen(page, "sheet-max-players");
    await players.fill("12");

    // The EULA opens through the agent's browser opener (none without a
    // window here, which the page says).
    await sheet.getByRole("button", { name: "Minecraft EULA" }).click();
    await page.getByText("Could not open the EULA: ui: not configured").waitFor();
    assert.deepEqual(consent, [["minecraft-paper"]]);
    assert.equal(await sheet.getByRole("checkbox").isChecked(), true, "the link does not tick the box");
    await CheckScreen(page, "sheet");

    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("dialog").count(), 0);
    });
  });

  it("gives a failed install a way back to the picker with the configuration kept, and another try", async () => {
    await WithHostPage(browser, agent, "screen=picker", async ({ page, errors }) => {
    const installs = CallsOf(page, "Install");
    await page.getByTestId("game-card").filter({ hasText: "Minecraft: Paper" }).click();
    const sheet = page.getByRole("dialog");
    await sheet.getByLabel("World name").fill("  ");
    await sheet.getByLabel("Max players").fill("24");
    await sheet.getByRole("checkbox").check();
    await sheet.getByRole("button", { name: "Install server" }).click();
    await page.getByText("The install did not finish. Go back to change the setup, or try again.").waitFor();
    assert.equal(await page.getByText("Installing… most installs finish in under a minute").count(), 0);
    assert.equal(await page.locator(kStatePill).textContent(), "FAILED");
    await CheckScreen(page, "install-failed");

    await page.getByRole("button", { name: "Try again" }).click();
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=install-log] .kind-warn").length === 2);
    assert.equal(installs.length, 2);

    await page.getByRole("button", { name: "Back to games" }).click();
    const again = page.getByRole("dialog");
    await again.waitFor();
    assert.match(page.url(), /screen=picker/);
    assert.equal(await again.getByLabel("World name").inputValue(), "  ");
    assert.equal(await again.getByLabel("Max players").inputValue(), "24");
    assert.equal(await again.getByRole("checkbox").isChecked(), false, "consent is never kept");
    });
  });

  it("shows the server and its console loading, failing with a retry, and filled", async () => {
    await WithHostPage(browser, agent, "screen=settings", async ({ page, errors }) => {
    const server = await HoldCall(page, "SubscribeServer");
    const console_ = await HoldCall(page, "SubscribeConsole");
    await page.goto(`${agent.address}/?embed=1&screen=server`);
    await page.getByText("Loading your server…").waitFor();
    await CheckScreen(page, "server-loading");
    await server.Fail("bridge: SubscribeServer answered 502");
    await page.getByText("Could not reach the agent for your server.").waitFor();
    await CheckScreen(page, "server-error");
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
    await page.getByText("Loading the console…").waitFor();
    await CheckScreen(page, "console-loading");
    await console_.Fail("bridge: SubscribeConsole answered 502");
    await page.getByText("Could not load the console history.").waitFor();
    await CheckScreen(page, "console-error");
    await page.getByTestId("console-error").getByRole("button", { name: "Try again" }).click();
    await page.getByTestId("console-view").locator(".console-line, [data-testid=console-empty]").first().waitFor();
    await CheckScreen(page, "server");
    });
  });

  it("offers every action in the … menu, disabled with a reason, Stop and Restore behind a confirmation", async () => {
    await WithHostPage(browser, agent, "screen=server", async ({ page, errors }) => {
    await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
    await WaitForState(page, "STOPPED");
    const menuButton = page.getByRole("button", { name: "Server actions" });
    const item = (name) => page.getByRole("menuitem", { name: new RegExp("^" + name) });
    await menuButton.click();
    const menu = page.getByRole("menu");
    await menu.waitFor();
    assert.equal(await item("Start").getAttribute("aria-disabled"), "false");
    assert.equal(await item("Stop").getAttribute("aria-disabled"), "true");
    await menu.getByText("The server is not running.", { exact: true }).waitFor();
    assert.equal(await item("Restore").getAttribute("aria-disabled"), "false");
    await CheckScreen(page, "server-menu-stopped");
    // Arrow keys move through the items; Escape closes and gives focus back.
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), "stop");
    await page.keyboard.press("End");
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), "restore");
    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("menu").count(), 0);
    assert.equal(await menuButton.evaluate((e) => e === document.activeElement), true);

    // Restore…: the list loading, failing, empty.
    let backups = await HoldCall(page, "ListBackups");
    await menuButton.click();
    await item("Restore").click();
    const dialog = page.getByRole("dialog", { name: "Restore a backup" });
    await dialog.getByText("Loading backups…").waitFor();
    await CheckScreen(page, "restore-loading");
    await backups.Fail("backup: list: permission denied");
    await dialog.getByText("Could not list the backups.").waitFor();
    await CheckScreen(page, "restore-error");
    await dialog.getByRole("button", { name: "Try again" }).click();
    await dialog.getByText("No backups yet. Back up now makes the first one.").waitFor();
    await CheckScreen(page, "restore-empty");
    await page.keyboard.press("Escape");

    // Back up now makes one; Restore… lists it and restores it after a
    // confirmation.
    await menuButton.click();
    await item("Back up now").click();
    await page.getByText("Backup made.").waitFor({ timeout: 30000 });
    await menuButton.click();
    await item("Restore").click();
    await dialog.getByTestId("backup-list").waitFor();
    await CheckScreen(page, "restore-list");
    await dialog.locator(".backup-item").first().click();
    const confirm = page.getByRole("alertdialog", { name: "Restore this backup?" });
    await confirm.waitFor();
    await CheckScreen(page, "restore-confirm");
    await confirm.getByRole("button", { name: "Restore" }).click();
    await page.getByText(/^Restored .+\.zip\.$/).waitFor({ timeout: 30000 });

    // Start from the menu; the figures are the process's own.
    const answers = [];
    page.on("response", async (r) => r.url().endsWith("StartServer") && answers.push(await r.text()));
    await menuButton.click();
    await item("Start").click();
    await WaitForState(page, "ONLINE").catch(async (err) => {
      throw new Error(`${err.message}; pill ${await page.locator(kStatePill).textContent()}; start answered ${answers.join(" ")}; agent log:\n${agent.log.join("").slice(-3000)}`);
    });
    await page.waitForFunction(() => !/^0 \//.test(document.querySelector("[data-testid=ram-figure]")?.textContent ?? ""), null, {
      timeout: 20000,
    });
    assert.match(await page.getByTestId("ram-figure").textContent(), /^0\.\d\d? \/ 4 GB$|^\d+(\.\d+)? \/ 4 GB$/);
    assert.match(await page.getByTestId("cpu-figure").textContent(), /^\d+ %$/);
    assert.match(await page.getByTestId("relay-line").textContent(), /^relay usc1 · (off until linked|waiting for the gateway|running)$/);
    assert.equal(await page.getByText(/\d+ ms$/).count(), 0, "no latency that nobody measured");
    await menuButton.click();
    assert.equal(await item("Start").getAttribute("aria-disabled"), "true");
    await menu.getByText("The server is already running.", { exact: true }).waitFor();
    await menu.getByText("Stop the server first: restoring a live world would corrupt it.", { exact: true }).waitFor();
    await CheckScreen(page, "server-menu-online");
    await item("Stop").click();
    const stop = page.getByRole("alertdialog", { name: "Stop Frostpeak?" });
    await stop.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await page.locator(kStatePill).textContent(), "ONLINE");
    await menuButton.click();
    await item("Stop").click();
    await CheckScreen(page, "stop-confirm");
    await stop.getByRole("button", { name: "Stop server" }).click();
    await WaitForState(page, "STOPPED");
    await page.getByTestId("players-figure").getByText("0 / 10").waitFor();
    });
  });

  it("follows the tab pattern, keeps the page's own context menu, maximises on a double click and fades in once", async () => {
    await WithHostPage(browser, agent, "screen=server", async ({ page, errors }) => {
    await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
    const consoleTab = page.getByRole("tab", { name: "Console" });
    await consoleTab.focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.getByRole("tab", { name: "Players" }).getAttribute("aria-selected"), "true");
    assert.equal(await page.getByRole("tab", { name: "Players" }).evaluate((e) => e === document.activeElement), true);
    await page.getByRole("tabpanel").getByText(/^No one online\./).waitFor();
    await CheckScreen(page, "server-players");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await consoleTab.getAttribute("aria-selected"), "true");

    // Right-click: no menu of the web view outside text fields.
    const prevented = (selector) =>
      page.evaluate((sel) => {
        const target = document.querySelector(sel);
        const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        target.dispatchEvent(e);
        return e.defaultPrevented;
      }, selector);
    assert.equal(await prevented("h1"), true);
    assert.equal(await prevented("input[aria-label='Server command']"), false);

    const maximise = page.waitForRequest((r) => r.url().endsWith("/bridge/call/hv-agent/agent/internal/ui/shell.Window.ToggleMaximise"));
    await page.locator(".titlebar-brand").dblclick();
    await maximise;

    // One fade per screen: never "entered" taken away again.
    await page.evaluate(() => {
      window.__fades = [];
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.target.classList?.contains("screen")) window.__fades.push(r.target.className);
        }
      }).observe(document.body, { attributes: true, subtree: true, attributeFilter: ["class"] });
    });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.waitForFunction(() => document.querySelector(".screen")?.classList.contains("entered"));
    assert.deepEqual(await page.evaluate(() => window.__fades), ["screen entered"]);
    });
  });

  it("shows the settings loading (not editable) and failing with a retry", async () => {
    await WithHostPage(browser, agent, "screen=server", async ({ page, errors }) => {
    await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
    const held = await HoldCall(page, "GetSettings");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByText("Loading settings…").waitFor();
    assert.equal(await page.getByRole("slider", { name: "RAM cap for game servers" }).isDisabled(), true);
    assert.equal(await page.getByRole("radio", { name: "Beta" }).isDisabled(), true);
    await CheckScreen(page, "settings-loading");
    await held.Fail("ui: settings unreadable");
    await page.getByText("Could not load the settings.").waitFor();
    await CheckScreen(page, "settings-error");
    await page.getByRole("button", { name: "Try again" }).click();
    // Loaded: the form is no longer disabled (the loading line may not even
    // have shown yet when the click returns).
    await page.locator("fieldset.groups:not([disabled])").waitFor();
    await page.getByText(/^Linked to /).waitFor();
    assert.equal(await page.getByRole("slider", { name: "RAM cap for game servers" }).isDisabled(), false);
    await CheckScreen(page, "settings");
    });
  });

  it("stays under 300 KB gzipped, and tells when it paints first", async () => {
    await WithHostPage(browser, agent, "screen=server", async ({ page, errors }) => {
    await page.getByRole("heading", { name: "Frostpeak" }).waitFor();
    const files = await page.evaluate(() =>
      [location.href, ...performance.getEntriesByType("resource").map((e) => e.name)].filter((u) => u.startsWith(location.origin) && !u.includes("/bridge/")),
    );
    let gzipped = 0;
    for (const url of new Set(files)) {
      const body = await page.evaluate(async (u) => Array.from(new Uint8Array(await (await fetch(u)).arrayBuffer())), url);
      gzipped += zlib.gzipSync(Buffer.from(body), { level: 9 }).length;
    }
    // A fresh page in a fresh context: the paint of the window's first load.
    const fresh = await OpenHostPage(browser, agent, "");
    const paint = await fresh.page.evaluate(
      () =>
        new Promise((resolve) => {
          const find = () => performance.getEntriesByName("first-contentful-paint")[0]?.startTime;
          const t = find();
          if (t !== undefined) return resolve(t);
          new PerformanceObserver(() => find() !== undefined && resolve(find())).observe({ type: "paint", buffered: true });
        }),
    );
    await fresh.context.close();
    console.log(`page bundle: ${(gzipped / 1024).toFixed(1)} KB gzipped (goal: under 300 KB); first paint: ${paint.toFixed(0)} ms (goal: under 1000 ms)`);
    assert.ok(gzipped < 300 * 1024, `${gzipped} bytes gzipped`);
    // The paint time is printed beside its goal, never asserted: no test here
    // depends on how fast the machine is.
    assert.ok(paint > 0);
    });
  });
});

describe("a PC with nothing installed", { skip: SkipFor(kPageNotEmbedded) }, () => {
  let agent;
  let browser;
  before(async () => {
    agent = await StartAgent({ config: { link_page_url: "http://127.0.0.1:9/link", gateway_addr: "127.0.0.1:9" } });
    browser = await LaunchBrowser();
  });
  after(async () => {
    await browser?.close();
    await agent?.Stop();
  });

  it("lands on the picker, and the server screen says nothing is installed with a way to pick a game", async () => {
    await WithHostPage(browser, agent, "", async ({ page }) => {
    await page.getByRole("heading", { name: "Pick a game" }).waitFor({ timeout: 15000 });
    assert.match(page.url(), /screen=picker/);
    await page.getByRole("button", { name: "Servers" }).click();
    await page.getByText("Nothing is installed on this PC yet.").waitFor();
    await CheckScreen(page, "server-none");
    await page.getByRole("button", { name: "Pick a game" }).click();
    await page.getByRole("heading", { name: "Pick a game" }).waitFor();
    // Unlinked: the settings offer linking and a banner says so.
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Unlink" }).click();
    await page.getByText("Not linked", { exact: true }).waitFor();
    await page.getByTestId("link-banner").waitFor();
    await CheckScreen(page, "settings-unlinked");
    await page.getByTestId("link-banner").getByRole("button", { name: "Link this PC" }).click();
    await page.getByRole("heading", { name: "Link this PC to your account" }).waitFor();
    await page.getByRole("button", { name: "Continue without linking" }).waitFor();
    await CheckScreen(page, "link-unlinked");
    });
  });
});
