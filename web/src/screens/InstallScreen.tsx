// The running install: phase, progress bar and the last progress lines.
import { useEffect, useRef, useState } from "react";
import type { Client } from "../state/client";
import type { ConsoleLine, GameInfo, InstallRequest } from "../state/types";
import { GameArt, StatusPill } from "../components/Bits";

export function VersionLabel(game: GameInfo, version: string): string {
  return version === "latest" ? game.name : `${game.name} ${version}`;
}

export function InstallScreen({
  client,
  game,
  request,
  onDone,
}: {
  client: Client;
  game: GameInfo;
  request: InstallRequest;
  onDone: () => void;
}) {
  const [pct, setPct] = useState(0);
  const [starting, setStarting] = useState(false);
  const [lines, setLines] = useState<ConsoleLine[]>([]);
  const doneRef = useRef(onDone);
  doneRef.current = onDone;

  useEffect(() => {
    let finished = false;
    const off = client.install(request, (p) => {
      setPct(p.pct);
      if (p.phase === "starting") setStarting(true);
      const line = p.line;
      if (line) setLines((prev) => [...prev.slice(-5), line]);
      if (p.phase === "done" && !finished) {
        finished = true;
        doneRef.current();
      }
    });
    return off;
  }, [client, request]);

  return (
    <div className="install-screen">
      <div className="install-card">
        <div className="install-head">
          <GameArt game={game} size={56} />
          <div className="install-titles">
            <div className="install-world">{`${request.worldName} · ${VersionLabel(game, request.version)}`}</div>
            <div className="install-phase" data-testid="install-phase">
              {starting ? "Starting" : "Installing"}… most installs finish in under a minute
            </div>
          </div>
          <StatusPill state={pct >= 100 ? "online" : "installing"} />
        </div>
        <div className="progress">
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
        <p className="note">Game files come from official sources only: Mojang, Steam. We never redistribute them.</p>
      </div>
    </div>
  );
}
