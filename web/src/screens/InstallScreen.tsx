// The running install: phase, progress bar and the last progress lines. A
// failed or refused install offers a way back to the picker with the
// configuration kept, and another try.
import { useEffect, useRef, useState } from "react";
import type { Client } from "../state/client";
import type { ConsoleLine, GameInfo, InstallProgress, InstallRequest } from "../state/types";
import { GameArt, StatusPill } from "../components/Bits";

// The version as the person picked it: the game's own label for it ("Latest
// release") rather than the recipe's value ("latest_release").
export function VersionLabel(game: GameInfo, version: string): string {
  if (version === "latest") return game.name;
  const label = (game.versions ?? []).find((v) => v.value === version)?.label;
  return label ? `${game.name} · ${label}` : `${game.name} ${version}`;
}

// A progress that tells the install ended without a server: the warn line at
// 0 percent of the agent's failure path and of a refused call.
export function IsFailure(p: InstallProgress): boolean {
  return p.pct === 0 && p.line?.kind === "warn";
}

export function InstallScreen({
  client,
  game,
  request,
  onDone,
  onBack,
}: {
  client: Client;
  game: GameInfo;
  request: InstallRequest;
  onDone: () => void;
  onBack: () => void;
}) {
  const [pct, setPct] = useState(0);
  const [starting, setStarting] = useState(false);
  const [failed, setFailed] = useState(false);
  const [lines, setLines] = useState<ConsoleLine[]>([]);
  const [attempt, setAttempt] = useState(0);
  const doneRef = useRef(onDone);
  doneRef.current = onDone;

  useEffect(() => {
    let finished = false;
    setPct(0);
    setStarting(false);
    setFailed(false);
    const off = client.install(request, (p) => {
      setPct(p.pct);
      if (p.phase === "starting") setStarting(true);
      if (IsFailure(p)) setFailed(true);
      else if (p.pct > 0) setFailed(false);
      const line = p.line;
      if (line) setLines((prev) => [...prev.slice(-5), line]);
      if (p.phase === "done" && !finished) {
        finished = true;
        doneRef.current();
      }
    });
    return off;
  }, [client, request, attempt]);

  return (
    <div className="install-screen">
      <div className="install-card">
        <div className="install-head">
          <GameArt game={game} size={56} />
          <div className="install-titles">
            <div className="install-world">{`${request.worldName} · ${VersionLabel(game, request.version)}`}</div>
            <div className="install-phase" data-testid="install-phase" role="status" aria-live="polite">
              {failed
                ? "The install did not finish. Go back to change the setup, or try again."
                : `${starting ? "Starting" : "Installing"}… most installs finish in under a minute`}
            </div>
          </div>
          <StatusPill state={failed ? "failed" : pct >= 100 ? "online" : "installing"} />
        </div>
        <div
          className="progress"
          role="progressbar"
          aria-label="Install progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.max(0, Math.min(100, pct))}
        >
          <div className="progress-fill" data-testid="install-bar" style={{ width: `${Math.max(0, Math.min(100, pct))}%` }} />
        </div>
        <div className="install-log" data-testid="install-log">
          {lines.map((l, i) => (
            <div key={i} className={`log-line kind-${l.kind || "plain"}`}>
              <span className="time">{l.time}</span>
              <span className="text">{l.text}</span>
            </div>
          ))}
        </div>
        {failed ? (
          <div className="install-actions">
            <button type="button" className="btn ghost" onClick={onBack}>
              Back to games
            </button>
            <button type="button" className="btn primary" onClick={() => setAttempt((n) => n + 1)}>
              Try again
            </button>
          </div>
        ) : null}
        <p className="note">Game files come from official sources only: Mojang, Steam. We never redistribute them.</p>
      </div>
    </div>
  );
}

// The install screen with nothing to install (a reload, or the address typed
// by hand): the install, if one ran, goes on in the agent.
export function NoInstall({ onPick, onServer }: { onPick: () => void; onServer: () => void }) {
  return (
    <div className="install-screen">
      <div className="install-card state empty" data-testid="install-none">
        <h1>No install to show</h1>
        <p className="sub">An install that was running goes on in the agent; your server appears once it is done.</p>
        <div className="install-actions">
          <button type="button" className="btn ghost" onClick={onServer}>
            Open your server
          </button>
          <button type="button" className="btn primary" onClick={onPick}>
            Pick a game
          </button>
        </div>
      </div>
    </div>
  );
}
