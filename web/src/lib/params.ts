// Page parameters, read once from the address at load.
export type ScreenId = "link" | "picker" | "install" | "server" | "settings" | "tray";

export const kScreens: readonly ScreenId[] = ["link", "picker", "install", "server", "settings", "tray"];

export interface PageParams {
  screen: ScreenId;
  capture: boolean;
  embed: boolean;
}

export function ReadParams(search: string): PageParams {
  const q = new URLSearchParams(search);
  const asked = q.get("screen") ?? "";
  const screen = (kScreens as readonly string[]).includes(asked) ? (asked as ScreenId) : "link";
  return { screen, capture: q.get("crop") === "1", embed: q.get("embed") === "1" };
}

// Writes the screen into the address without a new history entry.
export function WriteScreen(screen: ScreenId): void {
  const url = new URL(window.location.href);
  url.searchParams.set("screen", screen);
  window.history.replaceState(window.history.state, "", url.toString());
}
