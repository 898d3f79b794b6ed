// The demonstration client: canned data and timers, for the page opened in an
// ordinary browser. In capture mode its timers are frozen: every screen shows
// its first state and stays there.
import type {
  AgentSettings,
  BackupInfo,
  BackupProgress,
  ConsoleLine,
  DeviceLinkState,
  GameInfo,
  HardwareInfo,
  HealthSample,
  InstallProgress,
  InstallRequest,
  PlayerInfo,
  ServerSnapshot,
  SettingsPatch,
  UpdateInfo,
} from "../types";
import type { Client, Listener, LoadStatus, Unsubscribe } from "./client";
import { ClockText } from "./host";

const kLatest = [{ value: "latest_release", label: "Latest release" }];

export const kDemoGames: GameInfo[] = [
  {
    id: "minecraft-fabric",
    name: "Minecraft: Fabric",
    mono: "MF",
    keywords: "sandbox survival mods modded",
    ramGb: 4,
    art: ["#5B4A2E", "#302516", "#E8D6B0"],
    versions: kLatest,
    requiresEula: true,
  },
  {
    id: "minecraft-java",
    name: "Minecraft Java Edition Server",
    mono: "MJ",
    keywords: "sandbox survival building",
    ramGb: 4,
    art: ["#2E5B34", "#16301B", "#BFE8B0"],
    versions: kLatest,
    requiresEula: true,
  },
  {
    id: "minecraft-modpack-fabulously-optimized",
    name: "Minecraft: Fabulously Optimized",
    mono: "MF",
    keywords: "sandbox survival mods modded modpack optimization",
    ramGb: 6,
    art: ["#2E3440", "#161A22", "#C9D2E0"],
    versions: kLatest,
    requiresEula: true,
  },
  {
    id: "minecraft-paper",
    name: "Minecraft: Paper",
    mono: "MP",
    keywords: "sandbox survival building plugins",
    ramGb: 4,
    art: ["#3A2E5B", "#1B1630", "#CFB8E8"],
    versions: kLatest,
    requiresEula: true,
  },
];

const kAccount = { email: "your Halvorn account", initials: "HV" };

const kPlayers: PlayerInfo[] = [
  { name: "astrid", pingMs: 18, colors: ["#4f7cff", "#dbe4ff"] },
  { name: "bjorn", pingMs: 42, colors: ["#22c55e", "#dcfce7"] },
];

// An hour of samples ten seconds apart, ending now: a smooth made-up load
// (the same shape every time, so captures stay alike).
function DemoHistory(now: number): HealthSample[] {
  const samples: HealthSample[] = [];
  const count = 360;
  for (let i = 0; i < count; i++) {
    const wave = Math.sin(i / 23) * 0.5 + Math.sin(i / 7) * 0.2;
    samples.push({
      at: now - (count - 1 - i) * 10_000,
      cpuPct: Math.round((14 + 8 * wave) * 10) / 10,
      residentBytes: Math.round((2.1 + 0.3 * wave + i / 2000) * 2 ** 30),
      players: i < 120 ? 1 : i < 250 ? 3 : 2,
      tps: Math.round((19.6 + 0.4 * Math.cos(i / 11)) * 10) / 10,
      mspt: Math.round((21 + 9 * wave) * 10) / 10,
    });
  }
  return samples;
}

function DemoSnapshot(game: GameInfo, worldName: string, maxPlayers: number): ServerSnapshot {
  return {
    serverId: "srv-frostpeak",
    worldName,
    game,
    gameLabel: game.name,
    state: "online",
    address: "frostpeak.usc1.play.halvorn.gg:25565",
    players: kPlayers,
    playerCount: kPlayers.length,
    maxPlayers,
    autoRestart: true,
    cpuPct: 14,
    ramUsedGb: 2.6,
    ramCapGb: game.ramGb,
    ramPct: 65,
    relayUsedGb: 3.2,
    relayCapGb: 100,
    relayPct: 3,
  };
}

type Timers = Pick<typeof globalThis, "setTimeout" | "clearTimeout" | "setInterval" | "clearInterval">;

export class DemoClient implements Client {
  readonly kind = "demo" as const;
  private snapshot: ServerSnapshot | null = DemoSnapshot(kDemoGames[1]!, "Frostpeak", 10);
  private readonly serverListeners = new Set<Listener<ServerSnapshot | null>>();
  private readonly consoleListeners = new Set<Listener<ConsoleLine>>();
  private readonly consoleLines: ConsoleLine[] = [];
  private settings: AgentSettings = {
    cpuCapPct: 80,
    ramCapGb: 8,
    startWithWindows: true,
    channel: "stable",
    serversDir: "C:\\ProgramData\\Halvorn\\servers",
    deviceName: "DESKTOP-FROST",
    agentVersion: "0.1.0-demo",
    relayRegion: "usc1",
    relayState: "running",
    relayPingMs: 23,
    account: kAccount,
  };
  private backups: BackupInfo[] = [];
  private tick = 0;

  constructor(
    private readonly frozen: boolean,
    private readonly timers: Timers = globalThis,
  ) {
    const at = new Date();
    for (const text of [
      "[Server thread/INFO]: Starting minecraft server version 1.21.4",
      "[Server thread/INFO]: Preparing level \"world\"",
      "[Server thread/INFO]: Done (3.2s)! For help, type \"help\"",
      "[Server thread/INFO]: astrid joined the game",
    ]) {
      this.consoleLines.push({ time: ClockText(at), kind: this.classify(text), text });
    }
    if (!frozen) {
      this.timers.setInterval(() => this.ambientLine(), 7000);
    }
  }

  // One timer, or none in capture mode.
  private later(ms: number, fn: () => void): () => void {
    if (this.frozen) return () => {};
    const id = this.timers.setTimeout(fn, ms);
    return () => this.timers.clearTimeout(id);
  }

  private classify(text: string): ConsoleLine["kind"] {
    if (text.includes("/WARN]") || text.includes("/ERROR]") || text.includes("/FATAL]")) return "warn";
    if (text.includes("Done (") || text.includes("joined the game")) return "ok";
    return "";
  }

  private pushLine(kind: ConsoleLine["kind"], text: string) {
    const line = { time: ClockText(new Date()), kind, text };
    this.consoleLines.push(line);
    if (this.consoleLines.length > 500) this.consoleLines.shift();
    for (const l of [...this.consoleListeners]) l(line);
  }

  private ambientLine() {
    if (this.snapshot?.state !== "online") return;
    this.tick++;
    const texts = [
      "[Server thread/INFO]: Saving the game (this may take a moment!)",
      "[Server thread/INFO]: Saved the game",
      "[Server thread/INFO]: <bjorn> anyone up for the nether?",
      "[Server thread/WARN]: Can't keep up! Is the server overloaded?",
    ];
    const text = texts[this.tick % texts.length]!;
    this.pushLine(this.classify(text), text);
  }

  private setState(state: string) {
    if (this.snapshot === null) return;
    this.snapshot = { ...this.snapshot, state };
    this.publishServer();
  }

  private publishServer() {
    for (const l of [...this.serverListeners]) l(this.snapshot);
  }

  beginLink(listener: Listener<DeviceLinkState>): Unsubscribe {
    let live = true;
    const waiting: DeviceLinkState = {
      phase: "waiting",
      userCode: "HVRN-7K4Q",
      verificationUri: "https://halvorn.gg/link",
      expiresAt: Date.now() + 872_000,
    };
    const first = this.later(400, () => live && listener(waiting));
    if (this.frozen) listener(waiting);
    const approve = this.later(6000, () => live && listener({ ...waiting, phase: "approved", account: kAccount }));
    return () => {
      live = false;
      first();
      approve();
    };
  }

  async openLinkPage(): Promise<void> {}

  async listGames(): Promise<GameInfo[]> {
    return kDemoGames;
  }

  async getHardware(): Promise<HardwareInfo> {
    return { ramGb: 32, cores: 16, freeDiskGb: 412.5, summary: "Your PC: 32 GB RAM · 16 cores · 412 GB free on C:" };
  }

  install(request: InstallRequest, listener: Listener<InstallProgress>): Unsubscribe {
    let live = true;
    const game = kDemoGames.find((g) => g.id === request.gameId) ?? kDemoGames[1]!;
    const steps: InstallProgress[] = [
      { pct: 5, phase: "installing", line: { time: "", kind: "sys", text: "Checking Java 21 runtime" } },
      { pct: 25, phase: "installing", line: { time: "", kind: "", text: "Downloading server.jar from Mojang" } },
      { pct: 55, phase: "installing", line: { time: "", kind: "ok", text: "server.jar verified (sha1 matches)" } },
      { pct: 70, phase: "installing", line: { time: "", kind: "", text: "Writing server.properties and eula.txt" } },
      { pct: 85, phase: "starting", line: { time: "", kind: "sys", text: "Starting the server" } },
      { pct: 100, phase: "starting", line: { time: "", kind: "ok", text: "Done (3.2s)! For help, type \"help\"" } },
      { pct: 100, phase: "done" },
    ];
    const cancels = steps.map((step, i) =>
      this.later(700 * (i + 1), () => {
        if (step.phase === "done") {
          this.snapshot = DemoSnapshot(game, request.worldName, request.maxPlayers || 10);
          this.publishServer();
        }
        const stamped = step.line ? { ...step, line: { ...step.line, time: ClockText(new Date()) } } : step;
        if (live) listener(stamped);
      }),
    );
    return () => {
      live = false;
      void cancels;
    };
  }

  subscribeServer(listener: Listener<ServerSnapshot | null>, status?: Listener<LoadStatus>): Unsubscribe {
    this.serverListeners.add(listener);
    queueMicrotask(() => {
      if (!this.serverListeners.has(listener)) return;
      listener(this.snapshot);
      status?.({ ok: true });
    });
    return () => this.serverListeners.delete(listener);
  }

  subscribeConsole(listener: Listener<ConsoleLine>, status?: Listener<LoadStatus>): Unsubscribe {
    const replay = [...this.consoleLines];
    this.consoleListeners.add(listener);
    for (const line of replay) listener(line);
    status?.({ ok: true });
    return () => this.consoleListeners.delete(listener);
  }

  async sendCommand(command: string): Promise<void> {
    this.pushLine("", "> " + command);
    if (command.startsWith("say ")) this.pushLine("", `[Server thread/INFO]: [Server] ${command.slice(4)}`);
    else this.pushLine("", `[Server thread/INFO]: Unknown or incomplete command, see below for error`);
  }

  async startServer(): Promise<void> {
    if (this.snapshot === null) return;
    this.setState("starting");
    this.later(1500, () => {
      this.pushLine("ok", "[Server thread/INFO]: Done (2.9s)! For help, type \"help\"");
      this.setState("online");
    });
  }

  async stopServer(): Promise<void> {
    if (this.snapshot === null) return;
    this.setState("stopping");
    this.later(1200, () => {
      this.pushLine("", "[Server thread/INFO]: Stopping server");
      this.setState("stopped");
    });
  }

  async restartServer(): Promise<void> {
    await this.stopServer();
    this.later(1300, () => void this.startServer());
  }

  async openConsentPage(): Promise<void> {}

  async getHealthHistory(): Promise<HealthSample[]> {
    return this.snapshot ? DemoHistory(Date.now()) : [];
  }

  async listBackups(): Promise<BackupInfo[]> {
    return [...this.backups];
  }

  createBackup(listener: Listener<BackupProgress>): Unsubscribe {
    let live = true;
    this.later(500, () => live && listener({ phase: "copying", pct: 50 }));
    this.later(1000, () => {
      this.backups.push({
        file: "frostpeak-demo.zip",
        createdAtMs: Date.now(),
        bytes: 48_000_000,
        totalBytes: 96_000_000,
        fileCount: 412,
        consistency: "quiesced",
        sha256: "",
      });
      if (live) listener({ phase: "done", pct: 100 });
    });
    return () => {
      live = false;
    };
  }

  async restoreBackup(): Promise<void> {}

  async getSettings(): Promise<AgentSettings> {
    return { ...this.settings };
  }

  async updateSettings(patch: SettingsPatch): Promise<void> {
    this.settings = { ...this.settings, ...patch };
  }

  async unlink(): Promise<void> {
    this.settings = { ...this.settings, account: null };
  }

  subscribeUpdate(listener: Listener<UpdateInfo>): Unsubscribe {
    const cancel = this.later(4000, () =>
      listener({ version: "0.2.0", notesUrl: "https://halvorn.gg/changelog", forced: false }),
    );
    return cancel;
  }

  async applyUpdate(): Promise<void> {
    await new Promise<void>(() => {});
  }

  async openUpdateNotes(): Promise<void> {}
}
