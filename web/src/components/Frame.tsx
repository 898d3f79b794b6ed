// The application frame: title bar, update banner, side navigation, toast.
import { useState } from "react";
import type { AccountInfo, AgentSettings, UpdateInfo } from "../state/types";
import { Hide, Minimise, StartDrag, ToggleMaximise } from "../lib/window";
import type { ScreenId } from "../lib/params";
import { CloseIcon, MaximiseIcon, MinimiseIcon, ServersIcon, SettingsIcon } from "./Icons";
import { LogoImage, LogoMark } from "./Bits";

export function TitleBar() {
  return (
    <div
      className="titlebar"
      onMouseDown={(e) => {
        if (e.button !== 0) return;
        if ((e.target as HTMLElement).closest("button")) return;
        // The second press of a double click maximises instead of dragging.
        if (e.detail > 1) return;
        StartDrag();
      }}
      onDoubleClick={(e) => {
        if ((e.target as HTMLElement).closest("button")) return;
        ToggleMaximise();
      }}
    >
      <div className="titlebar-brand">
        <LogoMark size={18} />
        <span>Halvorn</span>
      </div>
      <div className="titlebar-buttons">
        <button type="button" title="Minimize" onClick={Minimise}>
          <MinimiseIcon />
        </button>
        <button type="button" title="Maximize" onClick={ToggleMaximise}>
          <MaximiseIcon />
        </button>
        <button type="button" title="Close" className="close" onClick={Hide}>
          <CloseIcon />
        </button>
      </div>
    </div>
  );
}

export function UpdateBanner({
  offer,
  onApply,
  onNotes,
  onDismiss,
}: {
  offer: UpdateInfo;
  onApply: () => Promise<void>;
  onNotes: () => void;
  onDismiss: () => void;
}) {
  const [pending, setPending] = useState(false);
  const apply = () => {
    setPending(true);
    onApply().then(
      () => {},
      (err: unknown) => {
        console.warn(`apply update: ${err instanceof Error ? err.message : String(err)}`);
        setPending(false);
      },
    );
  };
  return (
    <div className={`update-banner${offer.forced ? " forced" : ""}`} data-testid="update-banner">
      <strong>{offer.forced ? "Required update" : "Update ready"}</strong>
      <span className="update-version">v{offer.version}</span>
      <span className="spacer" />
      {offer.notesUrl ? (
        <button type="button" className="btn ghost small" onClick={onNotes}>
          What’s new
        </button>
      ) : null}
      <button type="button" className="btn primary small" onClick={apply} disabled={pending}>
        {pending ? "Restarting…" : "Restart & update"}
      </button>
      {!offer.forced ? (
        <button type="button" className="icon-btn" title="Not now" onClick={onDismiss}>
          <CloseIcon />
        </button>
      ) : null}
    </div>
  );
}

const kRelayWords: Record<string, string> = {
  running: "running",
  waiting: "waiting for the gateway",
  off: "off until linked",
};

// "relay usc1 · running", with " · 23 ms" only when a latency was measured;
// just the region until the settings arrive.
export function RelayLine(region: string, settings: AgentSettings | null): string {
  let line = `relay ${region}`;
  if (settings === null) return line;
  const state = settings.relayState ? (kRelayWords[settings.relayState] ?? settings.relayState) : "";
  if (state) line += ` · ${state}`;
  if (settings.relayPingMs > 0) line += ` · ${settings.relayPingMs} ms`;
  return line;
}

// Shown while this PC is not linked: servers run here either way, friends
// reach them once it is.
export function LinkBanner({ onLink }: { onLink: () => void }) {
  return (
    <div className="link-banner" data-testid="link-banner" role="region" aria-label="Not linked">
      <span>This PC is not linked to your account. Servers run here; friends can connect once you link it.</span>
      <span className="spacer" />
      <button type="button" className="btn primary small" onClick={onLink}>
        Link this PC
      </button>
    </div>
  );
}

const kServerScreens: readonly ScreenId[] = ["link", "picker", "install", "server", "tray"];

export function SideNav({
  screen,
  onGo,
  account,
  settings,
}: {
  screen: ScreenId;
  onGo: (s: ScreenId) => void;
  account: AccountInfo | null;
  settings: AgentSettings | null;
}) {
  const region = settings?.relayRegion ?? "usc1";
  return (
    <nav className="sidenav">
      <div className="sidenav-logo">
        <LogoImage />
      </div>
      <button
        type="button"
        className={`nav-item${kServerScreens.includes(screen) ? " active" : ""}`}
        onClick={() => onGo("server")}
      >
        <ServersIcon />
        Servers
      </button>
      <button
        type="button"
        className={`nav-item${screen === "settings" ? " active" : ""}`}
        onClick={() => onGo("settings")}
      >
        <SettingsIcon />
        Settings
      </button>
      <div className="sidenav-foot">
        {account ? (
          <div className="account-chip" title={account.email}>
            <span className="badge">{account.initials}</span>
            <span className="email">{account.email}</span>
          </div>
        ) : null}
        <div className="relay-line" data-testid="relay-line">
          {RelayLine(region, settings)}
        </div>
      </div>
    </nav>
  );
}

export function Toast({ text }: { text: string }) {
  return (
    <div className={`toast${text ? " shown" : ""}`} role="status" data-testid="toast">
      {text}
    </div>
  );
}
