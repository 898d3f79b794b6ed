// The records the agent sends the page, by their JSON shapes.

export type ConsoleKind = "" | "ok" | "warn" | "sys";

export interface ConsoleLine {
  time: string;
  kind: ConsoleKind | string;
  text: string;
  // The agent's number of the line (rising, never reused); absent on lines
  // the page makes itself.
  seq?: number;
}

export interface GameVersion {
  value: string;
  label: string;
}

export interface GameInfo {
  id: string;
  name: string;
  mono: string;
  keywords: string;
  ramGb: number;
  art: string[];
  versions: GameVersion[] | null;
  requiresEula: boolean;
  // The most players the recipe allows; absent when it names no limit.
  maxPlayers?: number;
}

export interface HardwareInfo {
  ramGb: number;
  cores: number;
  freeDiskGb: number;
  summary: string;
}

export interface PlayerInfo {
  name: string;
  pingMs: number;
  colors: string[];
}

export type StateWord = "online" | "starting" | "installing" | "stopping" | "stopped" | "crashed" | "crashlooping";

export interface ServerSnapshot {
  serverId: string;
  worldName: string;
  game: GameInfo;
  gameLabel: string;
  state: StateWord | string;
  address: string;
  players: PlayerInfo[] | null;
  playerCount: number;
  maxPlayers: number;
  autoRestart: boolean;
  cpuPct: number;
  ramUsedGb: number;
  ramCapGb: number;
  ramPct: number;
  relayUsedGb: number;
  relayCapGb: number;
  relayPct: number;
}

export interface InstallRequest {
  gameId: string;
  worldName: string;
  version: string;
  maxPlayers: number;
  eulaAccepted: boolean;
}

export type InstallPhase = "installing" | "starting" | "done";

export interface InstallProgress {
  pct: number;
  phase: InstallPhase | string;
  line?: ConsoleLine;
}

export interface AccountInfo {
  email: string;
  initials: string;
}

export type LinkPhase = "waiting" | "approved" | "denied" | "expired";

// Why a link exchange ended without a code or an answer ("link:problem").
export interface LinkProblem {
  kind: "network" | "storage" | string;
  message: string;
}

export interface DeviceLinkState {
  phase: LinkPhase | string;
  userCode: string;
  verificationUri: string;
  expiresAt: number;
  account?: AccountInfo;
}

export interface BackupProgress {
  phase: string;
  pct: number;
  detail?: string;
}

// One sample of the watch's health history (GetHealthHistory), oldest first.
export interface HealthSample {
  at: number; // milliseconds since the epoch
  cpuPct: number; // share of the whole machine, 0 to 100
  residentBytes: number;
  players: number | null; // null: not known
  tps: number | null; // null: not reported by the server
  mspt: number | null;
}

export interface BackupInfo {
  file: string;
  createdAtMs: number;
  bytes: number;
  totalBytes: number;
  fileCount: number;
  consistency: string;
  sha256: string;
}

// The agent's watch over its server: the hang watchdog, scheduled backups
// and their retention, the daily restart (absent from an older agent).
export interface WatchSettingsFields {
  hangTimeoutS: number;
  backupEveryHours: number;
  backupKeepAllHours: number;
  backupKeepDailyDays: number;
  backupKeepWeeklyWeeks: number;
  backupMinFreeGb: number;
  restartDailyAt: string;
  restartMaxDeferMin: number;
}

export interface AgentSettings extends Partial<WatchSettingsFields> {
  cpuCapPct: number;
  ramCapGb: number;
  startWithWindows: boolean;
  channel: string;
  serversDir: string;
  deviceName: string;
  agentVersion: string;
  relayRegion: string;
  // "off" (no gateway session), "waiting" (no relay client runs yet) or
  // "running"; absent from older agents.
  relayState?: string;
  // 0: not measured.
  relayPingMs: number;
  account: AccountInfo | null;
}

// The keys the page may change, in the page's names.
export interface SettingsPatch extends Partial<WatchSettingsFields> {
  cpuCapPct?: number;
  ramCapGb?: number;
  channel?: string;
  startWithWindows?: boolean;
}

export interface UpdateInfo {
  version: string;
  notesUrl: string;
  forced: boolean;
}
