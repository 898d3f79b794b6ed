// The host client: every operation of the screens mapped onto the agent's
// bound methods and events.
import type {
  AgentSettings,
  BackupInfo,
  BackupProgress,
  ConsoleLine,
  DeviceLinkState,
  GameInfo,
  HardwareInfo,
  HealthSample,
  LinkProblem,
  InstallProgress,
  InstallRequest,
  ServerSnapshot,
  SettingsPatch,
  UpdateInfo,
} from "../types";
import type { Client, Listener, LoadStatus, Transport, Unsubscribe } from "./client";

export const kServicePath = "hv-agent/agent/internal/ui.AgentService.";

export function QualifiedName(method: string): string {
  return kServicePath + method;
}

// Local wall-clock time as HH:MM:SS.
export function ClockText(now: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
}

function MessageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

function SameLine(a: ConsoleLine, b: ConsoleLine): boolean {
  return a.time === b.time && a.kind === b.kind && a.text === b.text;
}

// Lines that entered the console after the event stream was open but before
// the replay was taken arrive both ways. Numbered lines (seq) are told apart
// by their number: every one newer than the replay's last is new. Lines
// without numbers (older agents) fall back to ReplayOverlap.
export function LinesAfterReplay(replay: readonly ConsoleLine[], queued: readonly ConsoleLine[]): ConsoleLine[] {
  const last = replay.length > 0 ? replay[replay.length - 1]!.seq : undefined;
  if (typeof last === "number") return queued.filter((l) => typeof l.seq !== "number" || l.seq > last);
  if (replay.length === 0) return [...queued];
  return queued.slice(ReplayOverlap(replay, queued));
}

// How many of the first queued lines are already the last lines of the
// replay, compared by time, kind and text.
export function ReplayOverlap(replay: readonly ConsoleLine[], queued: readonly ConsoleLine[]): number {
  for (let k = Math.min(replay.length, queued.length); k > 0; k--) {
    let same = true;
    for (let i = 0; i < k && same; i++) {
      same = SameLine(replay[replay.length - k + i]!, queued[i]!);
    }
    if (same) return k;
  }
  return 0;
}

export interface HostClientOptions {
  now?: () => Date;
  log?: (text: string) => void;
}

export class HostClient implements Client {
  readonly kind = "host" as const;
  private readonly now: () => Date;
  private readonly log: (text: string) => void;

  constructor(
    private readonly transport: Transport,
    options: HostClientOptions = {},
  ) {
    this.now = options.now ?? (() => new Date());
    this.log = options.log ?? ((text) => console.warn(text));
  }

  private call(method: string, ...args: unknown[]): Promise<unknown> {
    return this.transport.call(QualifiedName(method), args);
  }

  // Listens first, calls once events can arrive.
  private listenThenCall(
    event: string,
    listener: (payload: unknown) => void,
    method: string,
    args: unknown[],
    onResult: (result: unknown) => void,
    onError: (err: unknown) => void,
  ): Unsubscribe {
    let live = true;
    const off = this.transport.on(event, (payload) => {
      if (live) listener(payload);
    });
    void this.transport
      .ready()
      .then(() => this.call(method, ...args))
      .then(
        (result) => {
          if (live) onResult(result);
        },
        (err: unknown) => {
          if (live) onError(err);
        },
      );
    return () => {
      live = false;
      off();
    };
  }

  beginLink(listener: Listener<DeviceLinkState>, problem?: Listener<LinkProblem>): Unsubscribe {
    const offProblem = problem
      ? this.transport.on("link:problem", (p) => {
          if (p !== null && typeof p === "object") problem(p as LinkProblem);
        })
      : () => {};
    const off = this.listenThenCall(
      "link:update",
      (p) => listener(p as DeviceLinkState),
      "BeginLink",
      [],
      () => {},
      (err) => {
        this.log(`begin link: ${MessageOf(err)}`);
        problem?.({ kind: "network", message: MessageOf(err) });
      },
    );
    return () => {
      offProblem();
      off();
    };
  }

  async openLinkPage(): Promise<void> {
    try {
      await this.call("OpenLinkPage");
    } catch (err) {
      this.log(`open link page: ${MessageOf(err)}`);
    }
  }

  async listGames(): Promise<GameInfo[]> {
    return ((await this.call("ListGames")) as GameInfo[] | null) ?? [];
  }

  async getHardware(): Promise<HardwareInfo> {
    return (await this.call("GetHardware")) as HardwareInfo;
  }

  install(request: InstallRequest, listener: Listener<InstallProgress>): Unsubscribe {
    return this.listenThenCall(
      "install:progress",
      (p) => listener(p as InstallProgress),
      "Install",
      [request],
      () => {},
      (err) =>
        listener({
          pct: 0,
          phase: "installing",
          line: { time: ClockText(this.now()), kind: "warn", text: MessageOf(err) },
        }),
    );
  }

  subscribeServer(listener: Listener<ServerSnapshot | null>, status?: Listener<LoadStatus>): Unsubscribe {
    return this.listenThenCall(
      "server:update",
      (p) => listener((p ?? null) as ServerSnapshot | null),
      "SubscribeServer",
      [],
      (result) => {
        listener((result ?? null) as ServerSnapshot | null);
        status?.({ ok: true });
      },
      (err) => {
        this.log(`subscribe server: ${MessageOf(err)}`);
        status?.({ ok: false, error: MessageOf(err) });
      },
    );
  }

  subscribeConsole(listener: Listener<ConsoleLine>, status?: Listener<LoadStatus>): Unsubscribe {
    let queue: ConsoleLine[] | null = [];
    // The newest number passed on: a line is shown once, whichever way it came.
    let lastSeq = -1;
    const pass = (line: ConsoleLine) => {
      if (typeof line.seq === "number") {
        if (line.seq <= lastSeq) return;
        lastSeq = line.seq;
      }
      listener(line);
    };
    const flush = (replay: ConsoleLine[]) => {
      const held = queue ?? [];
      queue = null;
      for (const line of replay) pass(line);
      for (const line of LinesAfterReplay(replay, held)) pass(line);
    };
    return this.listenThenCall(
      "console:line",
      (p) => {
        if (queue !== null) queue.push(p as ConsoleLine);
        else pass(p as ConsoleLine);
      },
      "SubscribeConsole",
      [],
      (result) => {
        flush((result ?? []) as ConsoleLine[]);
        status?.({ ok: true });
      },
      (err) => {
        this.log(`subscribe console: ${MessageOf(err)}`);
        flush([]);
        status?.({ ok: false, error: MessageOf(err) });
      },
    );
  }

  async sendCommand(command: string): Promise<void> {
    await this.call("SendCommand", command);
  }

  async startServer(): Promise<void> {
    await this.call("StartServer");
  }

  async stopServer(): Promise<void> {
    await this.call("StopServer");
  }

  async restartServer(): Promise<void> {
    await this.call("RestartServer");
  }

  async openConsentPage(gameId: string): Promise<void> {
    await this.call("OpenConsentPage", gameId);
  }

  async getHealthHistory(): Promise<HealthSample[]> {
    return ((await this.call("GetHealthHistory")) as HealthSample[] | null) ?? [];
  }

  async listBackups(): Promise<BackupInfo[]> {
    return ((await this.call("ListBackups")) as BackupInfo[] | null) ?? [];
  }

  createBackup(listener: Listener<BackupProgress>): Unsubscribe {
    return this.listenThenCall(
      "backup:progress",
      (p) => listener(p as BackupProgress),
      "CreateBackup",
      [],
      () => {},
      (err) => listener({ phase: "failed", pct: 0, detail: MessageOf(err) }),
    );
  }

  async restoreBackup(file: string): Promise<void> {
    await this.call("RestoreBackup", file);
  }

  async getSettings(): Promise<AgentSettings> {
    return (await this.call("GetSettings")) as AgentSettings;
  }

  async updateSettings(patch: SettingsPatch): Promise<void> {
    await this.call("UpdateSettings", patch);
  }

  async unlink(): Promise<void> {
    await this.call("UnlinkDevice");
  }

  subscribeUpdate(listener: Listener<UpdateInfo>): Unsubscribe {
    return this.listenThenCall(
      "update:available",
      (p) => {
        if (p !== null && p !== undefined) listener(p as UpdateInfo);
      },
      "GetPendingUpdate",
      [],
      (result) => {
        if (result !== null && result !== undefined) listener(result as UpdateInfo);
      },
      (err) => this.log(`pending update: ${MessageOf(err)}`),
    );
  }

  async applyUpdate(): Promise<void> {
    await this.call("ApplyUpdate");
  }

  async openUpdateNotes(): Promise<void> {
    try {
      await this.call("OpenUpdateNotes");
    } catch (err) {
      this.log(`open update notes: ${MessageOf(err)}`);
    }
  }
}
