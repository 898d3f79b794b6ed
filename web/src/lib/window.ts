// The page's own window controls (the desktop window has no native frame).
// Inside the desktop window they call the shell; anywhere else they do nothing.
import { CallBridge, HostMarkerOf } from "../state/client/bridge";

export const kWindowPath = "hv-agent/agent/internal/ui/shell.Window.";

function CallWindow(method: string): void {
  const marker = HostMarkerOf(typeof window === "undefined" ? undefined : window);
  if (marker === undefined) return;
  CallBridge(marker.call, kWindowPath + method, []).catch((err: unknown) => {
    console.warn(`window ${method}: ${err instanceof Error ? err.message : String(err)}`);
  });
}

export function Minimise(): void {
  CallWindow("Minimise");
}

export function ToggleMaximise(): void {
  CallWindow("ToggleMaximise");
}

// Closing the window hides it; the agent keeps running in the tray.
export function Hide(): void {
  CallWindow("Hide");
}

// From the title bar's mousedown: the shell moves the window with the real
// pointer event.
export function StartDrag(): void {
  CallWindow("StartDrag");
}
