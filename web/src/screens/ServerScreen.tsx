// The mounted server: header, connect address, stats, console and players.
import { useEffect, useRef, useState } from "react";
import type { Client } from "../state/client";
import type { ConsoleLine, ServerSnapshot } from "../state/types";
import { AppendCapped } from "../lib/console";
import { CopyText } from "../lib/clipboard";
import { GameArt, Meter, StatusPill } from "../components/Bits";
import { PlayIcon, StopIcon } from "../components/Icons";

function ActionButton({ client, state }: { client: Client; state: string }) {
  const log = (what: string) => (err: unknown) => console.warn(`${what}: ${err instanceof Error ? err.message : String(err)}`);
  if (state === "online") {
    return (
      <button type="button" className="btn danger" onClick={() => client.stopServer().catch(log("stop server"))}>
        <StopIcon /> Stop
      </button>
    );
  }
  if (state === "stopped" || state === "crashed") {
    return (
      <button type="button" className="btn primary" onClick={() => client.startServer().catch(log("start server"))}>
        <PlayIcon /> Start
      </button>
    );
  }
  return (
    <button type="button" className="btn ghost" onClick={() => {}}>
      …
    </button>
  );
}

export function ServerScreen({ client, toast }: { client: Client; toast: (text: string) => void }) {
  const [snapshot, setSnapshot] = useState<ServerSnapshot | null>(null);
  const [lines, setLines] = useState<ConsoleLine[]>([]);
  const [tab, setTab] = useState<"console" | "players">("console");
  const [input, setInput] = useState("");
  const viewRef = useRef<HTMLDivElement>(null);

  useEffect(() => client.subscribeServer(setSnapshot), [client]);

  useEffect(() => {
    setLines([]);
    return client.subscribeConsole((line) => setLines((prev) => AppendCapped(prev, line)));
  }, [client]);

  useEffect(() => {
    const view = viewRef.current;
    if (view) view.scrollTop = view.scrollHeight;
  }, [lines, tab]);

  if (snapshot === null) return <div className="server-screen empty" data-testid="server-empty" />;

  const players = snapshot.players ?? [];
  const copyAddress = () => {
    void CopyText(snapshot.address).then((ok) => toast(ok ? "Address copied: " + snapshot.address : "Could not copy the address."));
  };
  const submit = () => {
    const command = input.trim();
    if (command === "") return;
    client.sendCommand(command).catch((err: unknown) => console.warn(`send command: ${String(err)}`));
    setInput("");
  };

  return (
    <div className="server-screen">
      <div className="server-head">
        <GameArt game={snapshot.game} size={56} />
        <div className="server-titles">
          <h1>{snapshot.worldName}</h1>
          <div className="sub">{`${snapshot.gameLabel} · self-host · this PC · auto-restart ${snapshot.autoRestart ? "on" : "off"}`}</div>
        </div>
        <StatusPill state={snapshot.state} />
        <ActionButton client={client} state={snapshot.state} />
      </div>
      <div className="address-row">
        <button type="button" className="address-chip" title="Copy connect address" onClick={copyAddress}>
          <span className="label">Share</span>
          <span className="address" data-testid="address">
            {snapshot.address}
          </span>
        </button>
        <button type="button" className="btn ghost small" onClick={copyAddress}>
          Copy
        </button>
      </div>
      <div className="stats">
        <div className="stat">
          <div className="stat-label">Players</div>
          <div className="stat-value">{`${players.length} / ${snapshot.maxPlayers}`}</div>
        </div>
        <div className="stat">
          <div className="stat-label">CPU</div>
          <div className="stat-value">{`${snapshot.cpuPct} %`}</div>
          <Meter pct={snapshot.cpuPct} />
        </div>
        <div className="stat">
          <div className="stat-label">RAM</div>
          <div className="stat-value">{`${snapshot.ramUsedGb} / ${snapshot.ramCapGb} GB`}</div>
          <Meter pct={snapshot.ramPct} />
        </div>
        <div className="stat">
          <div className="stat-label">Relay this month</div>
          <div className="stat-value">{`${snapshot.relayUsedGb} / ${snapshot.relayCapGb} GB free`}</div>
          <Meter pct={snapshot.relayPct} />
        </div>
      </div>
      <div className="tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "console"} className={tab === "console" ? "active" : ""} onClick={() => setTab("console")}>
          Console
        </button>
        <button type="button" role="tab" aria-selected={tab === "players"} className={tab === "players" ? "active" : ""} onClick={() => setTab("players")}>
          Players
        </button>
      </div>
      {tab === "console" ? (
        <div className="console">
          <div className="console-view" ref={viewRef} data-testid="console-view">
            {lines.map((l, i) => (
              <div key={i} className={`console-line kind-${l.kind || "plain"}`}>
                <span className="time">{l.time}</span>
                <span className="text">{l.text}</span>
              </div>
            ))}
          </div>
          <form
            className="prompt"
            onSubmit={(e) => {
              e.preventDefault();
              submit();
            }}
          >
            <span className="caret">&gt;</span>
            <input
              type="text"
              placeholder="Type a server command (try: say hi)"
              value={input}
              onChange={(e) => setInput(e.target.value)}
            />
          </form>
        </div>
      ) : (
        <div className="players" data-testid="players">
          {players.length === 0 ? (
            <div className="empty-players">{`No one online. Server is ${snapshot.state}.`}</div>
          ) : (
            players.map((p) => (
              <div key={p.name} className="player-row">
                <span className="badge round" style={{ background: p.colors[0], color: p.colors[1] }}>
                  {p.name.slice(0, 2).toUpperCase()}
                </span>
                <span className="player-name">{p.name}</span>
                <span className="chip">{`${p.pingMs} ms`}</span>
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
}
