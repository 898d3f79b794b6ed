// The agent's watch over its server: the hang watchdog, scheduled backups
// with their retention, and the daily restart. Each field is sent on its own
// when it is left with a valid value; the agent checks it again.
import { useEffect, useState } from "react";
import type { AgentSettings, SettingsPatch } from "../state/types";

type NumberKey =
  | "hangTimeoutS"
  | "backupEveryHours"
  | "backupKeepAllHours"
  | "backupKeepDailyDays"
  | "backupKeepWeeklyWeeks"
  | "backupMinFreeGb"
  | "restartMaxDeferMin";

const kNumbers: { key: NumberKey; title: string; sub: string; max: number; whole?: boolean }[] = [
  { key: "hangTimeoutS", title: "Hung server after (seconds)", sub: "Online but not answering: stopped and restarted. 0 turns it off.", max: 86400 },
  { key: "backupEveryHours", title: "Back up every (hours)", sub: "Skipped when the world has not changed. 0 turns it off.", max: 8760 },
  { key: "backupKeepAllHours", title: "Keep every backup for (hours)", sub: "Then one a day and one a week.", max: 8760 },
  { key: "backupKeepDailyDays", title: "Keep one a day for (days)", sub: "The newest good backup is always kept.", max: 3650, whole: true },
  { key: "backupKeepWeeklyWeeks", title: "Keep one a week for (weeks)", sub: "Older backups are deleted.", max: 520, whole: true },
  { key: "backupMinFreeGb", title: "Leave free on the disk (GB)", sub: "A backup that would leave less is refused.", max: 1048576 },
  { key: "restartMaxDeferMin", title: "Wait for players to leave (minutes)", sub: "The daily restart waits at most this long.", max: 720 },
];

function valid(key: NumberKey, text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  const row = kNumbers.find((r) => r.key === key);
  if (!Number.isFinite(n) || n < 0 || !row || n > row.max || (row.whole && !Number.isInteger(n))) return null;
  return n;
}

export function WatchSettings({
  settings,
  change,
}: {
  settings: AgentSettings;
  change: (patch: SettingsPatch) => void;
}) {
  const [restartAt, setRestartAt] = useState(settings.restartDailyAt ?? "");
  useEffect(() => setRestartAt(settings.restartDailyAt ?? ""), [settings.restartDailyAt]);

  return (
    <section className="group" data-testid="watch-settings">
      <h2>Watch</h2>
      {kNumbers.map((row) => (
        <div className="row" key={row.key}>
          <div className="row-text">
            <div className="row-title">{row.title}</div>
            <div className="row-sub">{row.sub}</div>
          </div>
          <input
            type="number"
            aria-label={row.title}
            min={0}
            max={row.max}
            step={row.whole ? 1 : "any"}
            defaultValue={settings[row.key] ?? ""}
            key={`${row.key}-${settings[row.key] ?? ""}`}
            onBlur={(e) => {
              const n = valid(row.key, e.target.value);
              if (n !== null && n !== settings[row.key]) change({ [row.key]: n });
            }}
          />
        </div>
      ))}
      <div className="row">
        <div className="row-text">
          <div className="row-title">Daily restart at</div>
          <div className="row-sub">Players are told 10, 5 and 1 minutes before. Empty: no daily restart.</div>
        </div>
        <input
          type="time"
          aria-label="Daily restart at"
          value={restartAt}
          onChange={(e) => setRestartAt(e.target.value)}
          onBlur={() => {
            if (restartAt === "" || /^\d{2}:\d{2}$/.test(restartAt)) change({ restartDailyAt: restartAt });
          }}
        />
      </div>
    </section>
  );
}
