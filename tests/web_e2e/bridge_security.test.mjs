// The page bridge refuses every request that does not come from the page it
// served: no secret, a foreign Host or Origin, a method that is not bound.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Bootstrap, Call, Request, SkipFor, StartAgent, kPageNotEmbedded, kService } from "./harness.mjs";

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
    assert.match(agent.address, /^http:\/\/127\.0\.0\.1:\d+$/);
    const url = agent.UiUrl();
    const first = await Bootstrap(url);
    assert.match(first.setCookie, /HttpOnly/);
    assert.match(first.setCookie, /SameSite=Strict/);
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
  const foreign = [
    ["a foreign Host", () => ({ Host: `evil.example:${port()}` })],
    ["localhost as Host", () => ({ Host: `localhost:${port()}` })],
    ["a foreign Origin", () => ({ Origin: "https://evil.example" })],
    ["another port's Origin", () => ({ Origin: `http://127.0.0.1:${Number(port()) + 1}` })],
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

  it("gives the host marker only to a holder of the secret", { skip: SkipFor(kPageNotEmbedded) }, async () => {
    const plain = await Request(agent.address, { path: "/" });
    assert.equal(plain.status, 200);
    assert.match(plain.body, /<title>Halvorn<\/title>/);
    assert.doesNotMatch(plain.body, /__HALVORN_HOST__/);
    const host = await Request(agent.address, { path: "/", headers: { Cookie: cookie } });
    assert.match(host.body, /__HALVORN_HOST__/);
  });
});
