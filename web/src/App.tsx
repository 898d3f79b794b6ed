// The application: one state variable selects the screen; the frame around it
// holds the title bar, the update banner, the side navigation and the toast.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import type { Client } from "./state/client";
import type { AccountInfo, AgentSettings, GameInfo, InstallRequest, ServerSnapshot, UpdateInfo } from "./state/types";
import { WriteScreen, type PageParams, type ScreenId } from "./lib/params";
import { LinkBanner, SideNav, TitleBar, Toast, UpdateBanner } from "./components/Frame";
import { NavPill, Taskbar, TrayPopover } from "./components/DesignChrome";
import { LinkScreen } from "./screens/LinkScreen";
import { PickerScreen } from "./screens/PickerScreen";
import { InstallScreen, NoInstall } from "./screens/InstallScreen";
import { ServerScreen } from "./screens/ServerScreen";
import { SettingsScreen } from "./screens/SettingsScreen";

const kToastMs = 2200;
const kEnterMs = 30;
// How often the side navigation asks again for the relay's state.
const kSettingsRefreshMs = 15000;

// A screen fades in once: it is mounted afresh for every screen (its key),
// without the "entered" class, and receives it 30 ms later.
function Entering({ id, children }: { id: string; children: ReactNode }) {
  const [entered, setEntered] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setEntered(true), kEnterMs);
    return () => clearTimeout(t);
  }, []);
  return (
    <div className={`screen${entered ? " entered" : ""}`} data-screen={id}>
      {children}
    </div>
  );
}

export function App({ client, params }: { client: Client; params: PageParams }) {
  const { capture, embed } = params;
  const [screen, setScreen] = useState<ScreenId>(params.screen);
  const [sheet, setSheet] = useState<GameInfo | null>(null);
  const [pending, setPending] = useState<{ game: GameInfo; request: InstallRequest } | null>(null);
  const [draft, setDraft] = useState<InstallRequest | null>(null);
  const [trayOpen, setTrayOpen] = useState(params.screen === "tray" && !embed);
  const [snapshot, setSnapshot] = useState<ServerSnapshot | null>(null);
  const [account, setAccount] = useState<AccountInfo | null>(null);
  const [settings, setSettings] = useState<AgentSettings | null>(null);
  const [toastText, setToastText] = useState("");
  const [offer, setOffer] = useState<UpdateInfo | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const toast = useCallback((text: string) => {
    setToastText(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToastText(""), kToastMs);
  }, []);

  const go = useCallback(
    (target: ScreenId) => {
      setScreen(target);
      setSheet(null);
      setTrayOpen(target === "tray" && !embed);
      WriteScreen(target);
    },
    [embed],
  );

  useEffect(() => client.subscribeServer(setSnapshot), [client]);
  useEffect(() => {
    let live = true;
    const load = () =>
      client.getSettings().then(
        (s) => {
          if (!live) return;
          setSettings(s);
          setAccount(s.account);
        },
        (err: unknown) => console.warn(`get settings: ${String(err)}`),
      );
    void load();
    const id = capture ? undefined : setInterval(() => void load(), kSettingsRefreshMs);
    return () => {
      live = false;
      clearInterval(id);
    };
  }, [client, capture]);
  useEffect(
    () =>
      client.subscribeUpdate((next) =>
        setOffer((prev) => {
          if (prev === null || prev.version !== next.version) setDismissed(false);
          return next;
        }),
      ),
    [client],
  );

  // The page's own context menu is none: the web view's Back, Forward and
  // Reload would lead out of the page. Text fields keep the menu for copy
  // and paste.
  useEffect(() => {
    const onMenu = (e: MouseEvent) => {
      const t = e.target as HTMLElement | null;
      if (t?.closest("input, textarea, [contenteditable=true]")) return;
      e.preventDefault();
    };
    document.addEventListener("contextmenu", onMenu);
    return () => document.removeEventListener("contextmenu", onMenu);
  }, []);

  // A linked person lands on their server when one is mounted, else on the
  // picker.
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;
  const home = useCallback(() => go(snapshotRef.current ? "server" : "picker"), [go]);
  const onLinked = useCallback(
    (a: AccountInfo) => {
      setAccount(a);
      setSettings((s) => (s ? { ...s, account: a } : s));
      home();
    },
    [home],
  );
  const onSettings = useCallback((s: AgentSettings) => setSettings(s), []);
  const onUnlinked = useCallback(() => {
    setAccount(null);
    setSettings((s) => (s ? { ...s, account: null } : s));
  }, []);

  const showSideNav = screen !== "link" && screen !== "install" && !capture;
  const shown: ScreenId = screen === "tray" ? "server" : screen;
  // Known to be unlinked once the settings said so.
  const unlinked = settings !== null && account === null;

  let body: ReactNode;
  switch (shown) {
    case "link":
      body = <LinkScreen client={client} capture={capture} toast={toast} onLinked={onLinked} onSkip={home} />;
      break;
    case "picker":
      body = (
        <PickerScreen
          client={client}
          sheet={sheet}
          draft={draft}
          toast={toast}
          onOpenSheet={setSheet}
          onCloseSheet={() => setSheet(null)}
          onInstall={(game, request) => {
            setPending({ game, request });
            setDraft(request);
            go("install");
          }}
        />
      );
      break;
    case "install":
      body = pending ? (
        <InstallScreen
          client={client}
          game={pending.game}
          request={pending.request}
          onDone={() => {
            setDraft(null);
            go("server");
            toast(pending.request.worldName + " is online. Share the address.");
          }}
          onBack={() => {
            const game = pending.game;
            go("picker");
            setSheet(game);
          }}
        />
      ) : (
        <NoInstall onPick={() => go("picker")} onServer={() => go("server")} />
      );
      break;
    case "server":
      body = <ServerScreen client={client} toast={toast} onPick={() => go("picker")} />;
      break;
    case "settings":
      body = (
        <SettingsScreen
          client={client}
          account={account}
          toast={toast}
          onSettings={onSettings}
          onUnlinked={onUnlinked}
          onLink={() => go("link")}
        />
      );
      break;
    default:
      body = null;
  }

  return (
    <div className={`app${embed ? " embed" : " canvas"}${capture ? " capture" : ""}`}>
      <div className="window">
        <TitleBar />
        {offer && (offer.forced || !dismissed) ? (
          <UpdateBanner
            offer={offer}
            onApply={() => client.applyUpdate()}
            onNotes={() => void client.openUpdateNotes()}
            onDismiss={() => setDismissed(true)}
          />
        ) : null}
        {unlinked && screen !== "link" && !capture ? <LinkBanner onLink={() => go("link")} /> : null}
        <div className="body">
          {showSideNav ? <SideNav screen={screen} onGo={go} account={account} settings={settings} /> : null}
          {/* The screen scrolls here; a keyboard reaches it even when nothing
              in it can take focus yet (a screen that is still loading). */}
          <main className="main" tabIndex={0}>
            <Entering key={shown} id={shown}>
              {body}
            </Entering>
          </main>
        </div>
        <Toast text={toastText} />
      </div>
      {!embed && !capture ? <NavPill onGo={go} /> : null}
      {!embed ? <Taskbar onTray={() => setTrayOpen((o) => !o)} /> : null}
      {!embed && trayOpen ? (
        <TrayPopover client={client} snapshot={snapshot} settings={settings} toast={toast} onOpen={() => go("server")} />
      ) : null}
    </div>
  );
}
