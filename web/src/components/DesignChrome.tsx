// Chrome shown only when the page runs outside the desktop window: a
// navigation pill, a mock taskbar and its tray popover.
import type { Client } from "../state/client";
import type { AgentSettings, ServerSnapshot } from "../state/types";
import type { ScreenId } from "../lib/params";
import { CopyText } from "../lib/clipboard";
import { LogoMark, StatusPill } from "./Bits";
import { RelayLine } from "./Frame";

const kPillItems: { label: string; target: ScreenId }[] = [
  { label: "Link", target: "link" },
  { label: "Pick", target: "picker" },
  { label: "Install", target: "install" },
  { label: "Server", target: "server" },
  { label: "Settings", target: "settings" },
  { label: "Tray", target: "tray" },
];

export function NavPill({ onGo }: { onGo: (s: ScreenId) => void }) {
  return (
    <div className="nav-pill" data-testid="nav-pill">
      {kPillItems.map((item, i) => (
        <span key={item.target}>
          {i > 0 ? <span className="sep">·</span> : null}
          <button type="button" onClick={() => onGo(item.target)}>
            {item.label}
          </button>
        </span>
      ))}
    </div>
  );
}

export function Taskbar({ onTray }: { onTray: () => void }) {
  return (
    <div className="taskbar">
      <span className="spacer" />
      <button type="button" className="tray-icon" title="Halvorn" onClick={onTray}>
        <LogoMark size={18} />
      </button>
      <span className="clock">21:07</span>
    </div>
  );
}

export function TrayPopover({
  client,
  snapshot,
  settings,
  toast,
  onOpen,
}: {
  client: Client;
  snapshot: ServerSnapshot | null;
  settings: AgentSettings | null;
  toast: (text: string) => void;
  onOpen: () => void;
}) {
  const state = snapshot?.state ?? "stopped";
  const online = state === "online";
  const log = (err: unknown) => console.warn(String(err));
  return (
    <div className="tray-popover" data-testid="tray-popover">
      <div className="tray-head">
        <StatusPill state={state} />
        <span className="tray-world">{snapshot?.worldName ?? ""}</span>
      </div>
      {online ? <div className="tray-players">{`${snapshot?.players?.length ?? 0} online`}</div> : null}
      {snapshot ? (
        <div className="tray-address">
          <span className="address">{snapshot.address}</span>
          <button
            type="button"
            className="btn ghost small"
            onClick={() => void CopyText(snapshot.address).then(() => toast("Address copied: " + snapshot.address))}
          >
            Copy
          </button>
        </div>
      ) : null}
      <div className="tray-actions">
        {online ? (
          <button type="button" className="btn ghost" onClick={() => client.stopServer().catch(log)}>
            Stop server
          </button>
        ) : (
          <button type="button" className="btn ghost" onClick={() => client.startServer().catch(log)}>
            Start server
          </button>
        )}
        <button type="button" className="btn primary" onClick={onOpen}>
          Open Halvorn
        </button>
        <button type="button" className="btn ghost" onClick={() => toast("Demo: dashboard opens in your browser")}>
          Open web dashboard
        </button>
        <button type="button" className="btn ghost" onClick={() => toast("Demo: the agent keeps running as a service")}>
          Quit
        </button>
      </div>
      <div className="tray-foot">
        <span>{`agent ${settings?.agentVersion ?? "…"}`}</span>
        <span>{RelayLine(settings?.relayRegion ?? "usc1", settings)}</span>
      </div>
    </div>
  );
}
