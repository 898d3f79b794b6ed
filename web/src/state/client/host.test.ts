import { describe, expect, it } from "vitest";
import type { Transport, Unsubscribe } from "./client";
import { HostClient, LinesAfterReplay, QualifiedName, ReplayOverlap } from "./host";
import type { ConsoleLine } from "../types";

interface Pending {
  method: string;
  args: unknown[];
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

// A transport whose calls stay open until the test answers them, and whose
// events the test sends.
class ScriptedTransport implements Transport {
  readonly calls: Pending[] = [];
  readonly listeners = new Map<string, Set<(p: unknown) => void>>();
  private openStream!: () => void;
  private readonly opened = new Promise<void>((r) => (this.openStream = r));

  call(method: string, args: unknown[]): Promise<unknown> {
    return new Promise((resolve, reject) => this.calls.push({ method, args, resolve, reject }));
  }
  on(event: string, listener: (p: unknown) => void): Unsubscribe {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    set.add(listener);
    return () => set.delete(listener);
  }
  ready(): Promise<void> {
    return this.opened;
  }
  open() {
    this.openStream();
  }
  emit(event: string, payload: unknown) {
    for (const l of [...(this.listeners.get(event) ?? [])]) l(payload);
  }
  last(method: string): Pending {
    const found = [...this.calls].reverse().find((c) => c.method === QualifiedName(method));
    if (!found) throw new Error(`no call of ${method}`);
    return found;
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const line = (text: string, time = "10:00:00", kind = ""): ConsoleLine => ({ time, kind, text });
const texts = (lines: ConsoleLine[]) => lines.map((l) => l.text);

describe("host client console", () => {
  it("passes the replay, then the lines held meanwhile, then live lines, each once", async () => {
    const t = new ScriptedTransport();
    const got: ConsoleLine[] = [];
    new HostClient(t).subscribeConsole((l) => got.push(l));
    expect(t.listeners.get("console:line")?.size).toBe(1);
    // The call waits for the event stream to be open.
    await settle();
    expect(t.calls).toHaveLength(0);
    t.open();
    await settle();
    const call = t.last("SubscribeConsole");
    expect(call.args).toEqual([]);
    // c entered the ring after the stream opened but before the replay was
    // taken: it arrives both ways. d came after the replay.
    t.emit("console:line", line("c"));
    t.emit("console:line", line("d"));
    expect(got).toHaveLength(0);
    call.resolve([line("a"), line("b"), line("c")]);
    await settle();
    expect(texts(got)).toEqual(["a", "b", "c", "d"]);
    t.emit("console:line", line("e"));
    expect(texts(got)).toEqual(["a", "b", "c", "d", "e"]);
  });

  it("goes live with the held lines when the replay fails", async () => {
    const t = new ScriptedTransport();
    const got: ConsoleLine[] = [];
    const logged: string[] = [];
    new HostClient(t, { log: (s) => logged.push(s) }).subscribeConsole((l) => got.push(l));
    t.open();
    await settle();
    t.emit("console:line", line("x"));
    t.last("SubscribeConsole").reject(new Error("ui: no server configured"));
    await settle();
    t.emit("console:line", line("y"));
    expect(texts(got)).toEqual(["x", "y"]);
    expect(logged.join()).toContain("ui: no server configured");
  });

  it("treats a null replay as empty and stops after unsubscribing", async () => {
    const t = new ScriptedTransport();
    const got: ConsoleLine[] = [];
    const off = new HostClient(t).subscribeConsole((l) => got.push(l));
    t.open();
    await settle();
    t.last("SubscribeConsole").resolve(null);
    await settle();
    t.emit("console:line", line("one"));
    off();
    t.emit("console:line", line("two"));
    expect(texts(got)).toEqual(["one"]);
    expect(t.listeners.get("console:line")?.size).toBe(0);
  });

  it("shows a numbered line that repeats the replay's last one within the same second", async () => {
    const t = new ScriptedTransport();
    const got: ConsoleLine[] = [];
    const status: unknown[] = [];
    new HostClient(t).subscribeConsole((l) => got.push(l), (s) => status.push(s));
    t.open();
    await settle();
    const same = (seq: number): ConsoleLine => ({ ...line("tick"), seq });
    // 7 entered after the stream opened and before the replay: both ways;
    // 8 is a real new line with the same time and text.
    t.emit("console:line", same(7));
    t.emit("console:line", same(8));
    t.last("SubscribeConsole").resolve([same(6), same(7)]);
    await settle();
    t.emit("console:line", same(8));  // a repeat of what was already passed on
    t.emit("console:line", same(9));
    expect(got.map((l) => l.seq)).toEqual([6, 7, 8, 9]);
    expect(status).toEqual([{ ok: true }]);
  });

  it("takes the lines after the replay by number, else by overlap", () => {
    const n = (seq: number) => ({ ...line("x"), seq });
    expect(LinesAfterReplay([n(1), n(2)], [n(2), n(3), n(4)]).map((l) => l.seq)).toEqual([3, 4]);
    expect(LinesAfterReplay([], [n(5)]).map((l) => l.seq)).toEqual([5]);
    expect(texts(LinesAfterReplay([line("a"), line("b")], [line("b"), line("c")]))).toEqual(["c"]);
  });

  it("tells the screen when the console history could not be had", async () => {
    const t = new ScriptedTransport();
    const status: unknown[] = [];
    new HostClient(t, { log: () => {} }).subscribeConsole(() => {}, (s) => status.push(s));
    t.open();
    await settle();
    t.last("SubscribeConsole").reject(new Error("bridge: down"));
    await settle();
    expect(status).toEqual([{ ok: false, error: "bridge: down" }]);
  });

  it("keeps repeated lines that are not an overlap", () => {
    const a = line("a");
    const b = line("b");
    expect(ReplayOverlap([a, b], [b, a])).toBe(1);
    expect(ReplayOverlap([a, b], [a, b, a])).toBe(2);
    expect(ReplayOverlap([a, b], [a])).toBe(0);
    expect(ReplayOverlap([], [a])).toBe(0);
    expect(ReplayOverlap([line("b", "10:00:01")], [b])).toBe(0);
  });
});

describe("host client calls", () => {
  it("turns a rejected install into one warn progress at 0 percent with the local time", async () => {
    const t = new ScriptedTransport();
    t.open();
    const got: unknown[] = [];
    const request = { gameId: "minecraft-java", worldName: "W", version: "latest_release", maxPlayers: 10, eulaAccepted: false };
    new HostClient(t, { now: () => new Date(2026, 11, 16, 9, 5, 7) }).install(request, (p) => got.push(p));
    await settle();
    const call = t.last("Install");
    expect(call.args).toEqual([request]);
    t.emit("install:progress", { pct: 3, phase: "installing" });
    call.reject(new Error("install: the EULA must be accepted"));
    await settle();
    expect(got).toEqual([
      { pct: 3, phase: "installing" },
      { pct: 0, phase: "installing", line: { time: "09:05:07", kind: "warn", text: "install: the EULA must be accepted" } },
    ]);
  });

  it("turns a rejected backup into a failed progress", async () => {
    const t = new ScriptedTransport();
    t.open();
    const got: unknown[] = [];
    new HostClient(t).createBackup((p) => got.push(p));
    await settle();
    t.last("CreateBackup").reject(new Error("a backup or restore is already in progress"));
    await settle();
    expect(got).toEqual([{ phase: "failed", pct: 0, detail: "a backup or restore is already in progress" }]);
  });

  it("reads null lists as empty", async () => {
    const t = new ScriptedTransport();
    const c = new HostClient(t);
    const backups = c.listBackups();
    const games = c.listGames();
    await settle();
    t.last("ListBackups").resolve(null);
    t.last("ListGames").resolve(null);
    expect(await backups).toEqual([]);
    expect(await games).toEqual([]);
  });

  it("passes server snapshots and nulls from events and from the subscription call", async () => {
    const t = new ScriptedTransport();
    t.open();
    const got: unknown[] = [];
    new HostClient(t).subscribeServer((s) => got.push(s));
    await settle();
    t.emit("server:update", { state: "starting" });
    t.last("SubscribeServer").resolve(null);
    await settle();
    t.emit("server:update", null);
    expect(got).toEqual([{ state: "starting" }, null, null]);
  });

  it("passes a pending update only when there is one", async () => {
    const t = new ScriptedTransport();
    t.open();
    const got: unknown[] = [];
    new HostClient(t).subscribeUpdate((u) => got.push(u));
    await settle();
    t.last("GetPendingUpdate").resolve(null);
    await settle();
    const offer = { version: "0.2.0", notesUrl: "", forced: true };
    t.emit("update:available", offer);
    expect(got).toEqual([offer]);
  });

  it("logs a rejected begin link and keeps listening", async () => {
    const t = new ScriptedTransport();
    t.open();
    const logged: string[] = [];
    const got: unknown[] = [];
    new HostClient(t, { log: (s) => logged.push(s) }).beginLink((s) => got.push(s));
    await settle();
    t.last("BeginLink").reject(new Error("boom"));
    await settle();
    t.emit("link:update", { phase: "waiting" });
    expect(got).toEqual([{ phase: "waiting" }]);
    expect(logged).toEqual(["begin link: boom"]);
  });

  it("passes link problems to the screen, a rejected begin link as a network one", async () => {
    const t = new ScriptedTransport();
    t.open();
    const problems: unknown[] = [];
    const off = new HostClient(t, { log: () => {} }).beginLink(() => {}, (p) => problems.push(p));
    t.emit("link:problem", { kind: "network", message: "connect: refused" });
    await settle();
    t.last("BeginLink").reject(new Error("bridge: BeginLink answered 502"));
    await settle();
    expect(problems).toEqual([
      { kind: "network", message: "connect: refused" },
      { kind: "network", message: "bridge: BeginLink answered 502" },
    ]);
    off();
    t.emit("link:problem", { kind: "storage", message: "x" });
    expect(problems).toHaveLength(2);
  });

  it("sends arguments as the bound methods expect them", async () => {
    const t = new ScriptedTransport();
    const c = new HostClient(t);
    void c.sendCommand("say hi");
    void c.updateSettings({ channel: "beta" });
    void c.restoreBackup("w-1.zip");
    void c.unlink();
    void c.restartServer();
    void c.openConsentPage("minecraft-java");
    await settle();
    expect(t.calls.map((p) => [p.method, p.args])).toEqual([
      ["hv-agent/agent/internal/ui.AgentService.SendCommand", ["say hi"]],
      ["hv-agent/agent/internal/ui.AgentService.UpdateSettings", [{ channel: "beta" }]],
      ["hv-agent/agent/internal/ui.AgentService.RestoreBackup", ["w-1.zip"]],
      ["hv-agent/agent/internal/ui.AgentService.UnlinkDevice", []],
      ["hv-agent/agent/internal/ui.AgentService.RestartServer", []],
      ["hv-agent/agent/internal/ui.AgentService.OpenConsentPage", ["minecraft-java"]],
    ]);
  });
});
