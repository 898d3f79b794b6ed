// The application: one state variable selects the screen; the frame around it
// holds the title bar, the update banner, the side navigation and the toast.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import type { Client } from "./state/client";
import type { AccountInfo, AgentSettings, GameInfo, InstallRequest, ServerSnapshot, UpdateInfo } from "./state/types";
import { WriteScreen, type PageParams, type ScreenId } from "./lib/params";
import { SideNav, TitleBar, Toast, UpdateBanner } from "./components/Frame";
import { NavPill, Taskbar, TrayPopover } from "./components/DesignChrome";
import { LinkScreen } from "./screens/LinkScreen";
import { PickerScreen } from "./screens/PickerScreen";
import { InstallScreen } from "./screens/InstallScreen";
import { ServerScreen } from "./screens/ServerScreen";
import { SettingsScreen } from "./screens/SettingsScreen";

const kToastMs = 2200;
const kEnterMs = 30;

function Entering({ id, children }: { id: string; children: ReactNode }) {
  const [entered, setEntered] = useState(false);
  useEffect(() => {
    setEntered(false);
    const t = setTimeout(() => setEntered(true), kEnterMs);
    return () => clearTimeout(t);
  }, [id]);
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
    client.getSettings().then(
      (s) => {
        if (!live) return;
        setSettings(s);
        if (s.account) setAccount((prev) => prev ?? s.account);
      },
      (err: unknown) => console.warn(`get settings: ${String(err)}`),
    );
    return () => {
      live = false;
    };
  }, [client]);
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

  const onLinked = useCallback(
    (a: AccountInfo) => {
      setAccount(a);
      go("picker");
    },
    [go],
  );
  const onSettings = useCallback((s: AgentSettings) => setSettings(s), []);

  const showSideNav = screen !== "link" && screen !== "install" && !capture;
  const shown: ScreenId = screen === "tray" ? "server" : screen;

  let body: ReactNode;
  switch (shown) {
    case "link":
      body = <LinkScreen client={client} capture={capture} toast={toast} onLinked={onLinked} />;
      break;
    case "picker":
      body = (
        <PickerScreen
          client={client}
          sheet={sheet}
          onOpenSheet={setSheet}
          onCloseSheet={() => setSheet(null)}
          onInstall={(game, request) => {
            setPending({ game, request });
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
            go("server");
            toast(pending.request.worldName + " is online. Share the address.");
          }}
        />
      ) : (
        <div className="install-screen empty" />
      );
      break;
    case "server":
      body = <ServerScreen client={client} toast={toast} />;
      break;
    case "settings":
      body = <SettingsScreen client={client} account={account} toast={toast} onSettings={onSettings} />;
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
        <div className="body">
          {showSideNav ? <SideNav screen={screen} onGo={go} account={account} settings={settings} /> : null}
          <main className="main">
            <Entering id={shown}>{body}</Entering>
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
