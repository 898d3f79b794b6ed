// The page bridge refuses every request that does not come from the page it
// served: no secret, a foreign Host or Origin, a method that is not bound.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  Bootstrap,
  Call,
  LaunchBrowser,
  OpenHostPage,
  Request,
  SkipFor,
  StartAgent,
  StartCookieListener,
  kPageNotEmbedded,
  kService,
} from "./harness.mjs";

describe("page bridge security", () => {
  let agent;
  let cookie;
  before(async () => {
    agent = await StartAgent();
    ({ cookie } = await Bootstrap(agent.UiUrl()));
  });
  after(async () => {
    await agent?.Stop();
  });

  it("binds loopback only and hands out an HttpOnly, SameSite=Strict cookie once per address", async () => {
    // A loopback address of its own, not the 127.0.0.1 of every other service.
    assert.match(agent.address, /^http:\/\/127\.\d+\.\d+\.\d+:\d+$/);
    assert.notEqual(new URL(agent.address).hostname, "127.0.0.1");
    const url = agent.UiUrl();
    const first = await Bootstrap(url);
    assert.match(first.setCookie, /HttpOnly/);
    assert.match(first.setCookie, /SameSite=Strict/);
    assert.doesNotMatch(first.setCookie, /Domain/i);
    assert.equal(first.location, "/?embed=1");
    const u = new URL(url);
    const again = await Request(u.origin, { path: u.pathname + u.search });
    assert.equal(again.status, 403);
    assert.equal(again.headers["set-cookie"], undefined);
  });

  it("answers a call that carries the secret", async () => {
    const res = await Call(agent.address, kService + "GetSettings", [], { Cookie: cookie });
    assert.equal(res.status, 200);
    assert.equal(typeof res.json.result.agentVersion, "string");
  });

  it("refuses a call without the secret", async () => {
    const res = await Call(agent.address, kService + "GetSettings", []);
    assert.equal(res.status, 403);
    assert.equal(res.json.result, undefined);
  });

  it("refuses a call with a wrong secret", async () => {
    const [name] = cookie.split("=");
    const res = await Call(agent.address, kService + "GetSettings", [], { Cookie: `${name}=${"0".repeat(64)}` });
    assert.equal(res.status, 403);
  });

  const port = () => new URL(agent.address).port;
  const host = () => new URL(agent.address).hostname;
  const foreign = [
    ["a foreign Host", () => ({ Host: `evil.example:${port()}` })],
    ["localhost as Host", () => ({ Host: `localhost:${port()}` })],
    ["127.0.0.1 as Host", () => ({ Host: `127.0.0.1:${port()}` })],
    ["a foreign Origin", () => ({ Origin: "https://evil.example" })],
    ["another port's Origin", () => ({ Origin: `http://${host()}:${Number(port()) + 1}` })],
    ["127.0.0.1 as Origin", () => ({ Origin: `http://127.0.0.1:${port()}` })],
    ["the null Origin", () => ({ Origin: "null" })],
  ];
  for (const [what, headers] of foreign) {
    it(`refuses a call with ${what}, even with the secret`, async () => {
      const res = await Call(agent.address, kService + "GetSettings", [], { Cookie: cookie, ...headers() });
      assert.equal(res.status, 403);
    });
    it(`refuses the event stream with ${what}, even with the secret`, async () => {
      const res = await Request(agent.address, { path: "/bridge/events", headers: { Cookie: cookie, ...headers() }, keepOpen: true });
      assert.equal(res.status, 403);
    });
  }

  for (const method of ["InstallServer", "SendConsole", "ServiceStartup", "Frobnicate"]) {
    it(`refuses ${method}, which the page may not call`, async () => {
      const res = await Call(agent.address, kService + method, [{}], { Cookie: cookie });
      assert.equal(res.status, 404);
      assert.match(res.json.error, /unknown method/);
    });
  }

  it("opens the event stream only with the secret", async () => {
    const without = await Request(agent.address, { path: "/bridge/events", keepOpen: true });
    assert.equal(without.status, 403);
    const withSecret = await Request(agent.address, { path: "/bridge/events", headers: { Cookie: cookie }, keepOpen: true });
    assert.equal(withSecret.status, 200);
    assert.match(withSecret.headers["content-type"], /^text\/event-stream/);
  });

  it("keeps the page's cookie from the other services of this machine", async () => {
    const own = new URL(agent.address).hostname;
    const browser = await LaunchBrowser();
    const listeners = {
      loopback: await StartCookieListener("127.0.0.1"),
      other: await StartCookieListener(own === "127.1.2.3" ? "127.3.2.1" : "127.1.2.3"),
      // The page's own address on another port: browsers do not scope
      // cookies by port, so this one gets it. It shows that the visits below
      // carry the cookie wherever the host allows it.
      own: await StartCookieListener(own),
    };
    try {
      const { context, page, errors } = await OpenHostPage(browser, agent);
      const held = (await context.cookies()).filter((c) => c.name.startsWith("hv_bridge_"));
      assert.equal(held.length, 1);
      assert.equal(held[0].domain, own);
      assert.equal(held[0].httpOnly, true);
      assert.equal(held[0].sameSite, "Strict");

      for (const listener of Object.values(listeners)) await page.goto(`${listener.base}/probe`);
      // Every request they got (the page and the browser's own, such as the
      // icon) came without it.
      for (const listener of [listeners.loopback, listeners.other]) {
        assert.ok(listener.seen.some((r) => r.path === "/probe"));
        assert.deepEqual(listener.seen.filter((r) => r.cookie !== ""), []);
      }
      const probe = listeners.own.seen.find((r) => r.path === "/probe");
      assert.match(probe.cookie, new RegExp(`(^|; )${held[0].name}=${held[0].value}($|;)`));

      // The page still works: it is the host page, and its calls go through.
      await page.goto(`${agent.address}/?embed=1`);
      assert.equal(await page.evaluate(() => typeof window.__HALVORN_HOST__), "object");
      const answer = await page.evaluate(async (method) => {
        const res = await fetch(`/bridge/call/${method}`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: "[]",
        });
        return { status: res.status, body: await res.json() };
      }, kService + "GetSettings");
      assert.equal(answer.status, 200);
      assert.equal(typeof answer.body.result.agentVersion, "string");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await browser.close();
      for (const listener of Object.values(listeners)) await listener.Close();
    }
  });

  it("gives the host marker only to a holder of the secret", { skip: SkipFor(kPageNotEmbedded) }, async () => {
    const plain = await Request(agent.address, { path: "/" });
    assert.equal(plain.status, 200);
    assert.match(plain.body, /<title>Halvorn<\/title>/);
    assert.doesNotMatch(plain.body, /__HALVORN_HOST__/);
    const host = await Request(agent.address, { path: "/", headers: { Cookie: cookie } });
    assert.match(host.body, /__HALVORN_HOST__/);
  });
});
