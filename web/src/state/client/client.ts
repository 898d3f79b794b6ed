// The one client the screens talk to. Its two implementations are the host
// client (the agent behind the page bridge) and the demonstration client
// (canned data, used when the page runs in an ordinary browser).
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

export type Unsubscribe = () => void;
export type Listener<T> = (value: T) => void;
// How a subscription's first answer went: loaded, or failed with a message.
export type LoadStatus = { ok: true } | { ok: false; error: string };

export interface Client {
  readonly kind: "host" | "demo";
  beginLink(listener: Listener<DeviceLinkState>, problem?: Listener<LinkProblem>): Unsubscribe;
  openLinkPage(): Promise<void>;
  listGames(): Promise<GameInfo[]>;
  getHardware(): Promise<HardwareInfo>;
  install(request: InstallRequest, listener: Listener<InstallProgress>): Unsubscribe;
  subscribeServer(listener: Listener<ServerSnapshot | null>, status?: Listener<LoadStatus>): Unsubscribe;
  subscribeConsole(listener: Listener<ConsoleLine>, status?: Listener<LoadStatus>): Unsubscribe;
  sendCommand(command: string): Promise<void>;
  startServer(): Promise<void>;
  stopServer(): Promise<void>;
  restartServer(): Promise<void>;
  // Opens the terms a game's install asks the person to accept, in their browser.
  openConsentPage(gameId: string): Promise<void>;
  listBackups(): Promise<BackupInfo[]>;
  createBackup(listener: Listener<BackupProgress>): Unsubscribe;
  restoreBackup(file: string): Promise<void>;
  // The mounted server's health samples, oldest first; empty without a server.
  getHealthHistory(): Promise<HealthSample[]>;
  getSettings(): Promise<AgentSettings>;
  updateSettings(patch: SettingsPatch): Promise<void>;
  unlink(): Promise<void>;
  subscribeUpdate(listener: Listener<UpdateInfo>): Unsubscribe;
  applyUpdate(): Promise<void>;
  openUpdateNotes(): Promise<void>;
}

// How the page reaches its host: call a bound method by its qualified name,
// and listen to named events.
export interface Transport {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, listener: (payload: unknown) => void): Unsubscribe;
  // Settles once events can arrive, so a call made after it cannot overtake
  // the events it causes.
  ready(): Promise<void>;
}
