// The agent's settings; every change is sent at once as a one-key update.
import { useEffect, useState } from "react";
import { ErrorState, MessageOf } from "../components/States";
import { WatchSettings } from "../components/WatchSettings";
import type { Client } from "../state/client";
import type { AccountInfo, AgentSettings, SettingsPatch } from "../state/types";

const kPlaceholder: AgentSettings = {
  cpuCapPct: 80,
  ramCapGb: 8,
  startWithWindows: true,
  channel: "stable",
  serversDir: "C:\\ProgramData\\Halvorn\\servers",
  deviceName: "this-pc",
  agentVersion: "…",
  relayRegion: "usc1",
  relayPingMs: 23,
  account: null,
};

export function SettingsScreen({
  client,
  account,
  toast,
  onSettings,
  onUnlinked,
  onLink,
}: {
  client: Client;
  account: AccountInfo | null;
  toast: (text: string) => void;
  onSettings: (s: AgentSettings) => void;
  onUnlinked: () => void;
  onLink: () => void;
}) {
  const [s, setS] = useState<AgentSettings>(kPlaceholder);
  // Until the settings have loaded, the controls show placeholders and
  // cannot be changed (the load would overwrite a change).
  const [load, setLoad] = useState<"loading" | "ready" | { error: string }>("loading");
  const [attempt, setAttempt] = useState(0);
  const [linked, setLinked] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    setLoad("loading");
    client.getSettings().then(
      (got) => {
        if (!live) return;
        setS(got);
        setLinked(got.account !== null);
        setLoad("ready");
        onSettings(got);
      },
      (err: unknown) => live && setLoad({ error: MessageOf(err) }),
    );
    return () => {
      live = false;
    };
  }, [client, onSettings, attempt]);

  const ready = load === "ready";
  const change = (patch: SettingsPatch) => {
    if (!ready) return;
    setS((prev) => ({ ...prev, ...patch }));
    client.updateSettings(patch).catch((err: unknown) => console.warn(`update settings: ${String(err)}`));
  };

  const email = account?.email ?? s.account?.email ?? "your account";
  const isLinked = linked !== false && (account !== null || s.account !== null || !ready);

  return (
    <div className="settings-screen">
      <header className="screen-head">
        <h1>Settings</h1>
        <p className="sub" data-testid="settings-sub">{`${s.deviceName} · agent ${s.agentVersion}`}</p>
      </header>
      {load === "loading" ? (
        <div className="state loading" role="status" data-testid="settings-loading">
          <span className="spinner" aria-hidden="true" />
          <span>Loading settings…</span>
        </div>
      ) : null}
      {typeof load === "object" ? (
        <ErrorState
          text="Could not load the settings."
          detail={load.error}
          onRetry={() => setAttempt((n) => n + 1)}
          testId="settings-error"
        />
      ) : null}
      <fieldset className="groups" disabled={!ready} aria-busy={load === "loading"}>

      <section className="group">
        <h2>Guardrails</h2>
        <div className="row">
          <div className="row-text">
            <div className="row-title">CPU cap for game servers</div>
            <div className="row-sub">Your foreground game always wins. Servers throttle first.</div>
          </div>
          <input
            type="range"
            aria-label="CPU cap for game servers"
            min={50}
            max={100}
            value={s.cpuCapPct}
            onChange={(e) => change({ cpuCapPct: Number(e.target.value) })}
          />
          <span className="value" data-testid="cpu-value">{`${s.cpuCapPct}%`}</span>
        </div>
        <div className="row">
          <div className="row-text">
            <div className="row-title">RAM cap for game servers</div>
            <div className="row-sub">Total across all running servers on this PC.</div>
          </div>
          <input
            type="range"
            aria-label="RAM cap for game servers"
            min={2}
            max={24}
            value={s.ramCapGb}
            onChange={(e) => change({ ramCapGb: Number(e.target.value) })}
          />
          <span className="value" data-testid="ram-value">{`${s.ramCapGb} GB`}</span>
        </div>
      </section>

      <section className="group">
        <h2>Storage</h2>
        <div className="row">
          <div className="row-text">
            <div className="row-title">Servers folder</div>
            <div className="row-sub mono" data-testid="servers-dir">
              {s.serversDir}
            </div>
          </div>
          <button type="button" className="btn ghost small" onClick={() => toast("Demo: folder picker not wired")}>
            Change
          </button>
        </div>
      </section>

      <section className="group">
        <h2>Updates</h2>
        <div className="row">
          <div className="row-text">
            <div className="row-title">Release channel</div>
            <div className="row-sub">{`Agent ${s.agentVersion} · up to date · updates are signed and verified`}</div>
          </div>
          <div className="switch2" role="radiogroup" aria-label="Release channel">
            <button type="button" role="radio" aria-checked={s.channel === "stable"} className={s.channel === "stable" ? "on" : ""} onClick={() => change({ channel: "stable" })}>
              Stable
            </button>
            <button type="button" role="radio" aria-checked={s.channel === "beta"} className={s.channel === "beta" ? "on" : ""} onClick={() => change({ channel: "beta" })}>
              Beta
            </button>
          </div>
        </div>
        <div className="row">
          <div className="row-text">
            <div className="row-title">Start with Windows</div>
            <div className="row-sub">Servers come back on their own after a reboot.</div>
          </div>
          <button
            type="button"
            role="switch"
            aria-label="Start with Windows"
            aria-checked={s.startWithWindows}
            className={`toggle${s.startWithWindows ? " on" : ""}`}
            onClick={() => change({ startWithWindows: !s.startWithWindows })}
          >
            <span className="knob" />
          </button>
        </div>
      </section>

      <WatchSettings settings={s} change={change} />

      <section className="group">
        <h2>Device</h2>
        <div className="row">
          <div className="row-text">
            <div className="row-title" data-testid="device-link">
              {isLinked ? "Linked to " + email : "Not linked"}
            </div>
            <div className="row-sub">
              {isLinked
                ? "Unlinking keeps your servers and worlds on this PC. Friends just can't connect until you re-link."
                : "Servers run on this PC either way. Link it so friends can connect and the dashboard can manage them."}
            </div>
          </div>
          {isLinked ? (
            <button
              type="button"
              className="btn danger small"
              onClick={() =>
                client.unlink().then(
                  () => {
                    setLinked(false);
                    setS((prev) => ({ ...prev, account: null }));
                    onUnlinked();
                    toast("Unlinked. Servers stay on this PC.");
                  },
                  () => toast("Could not unlink. Try again."),
                )
              }
            >
              Unlink
            </button>
          ) : (
            <button type="button" className="btn primary small" onClick={onLink}>
              Link this PC
            </button>
          )}
        </div>
      </section>
      </fieldset>
    </div>
  );
}
