import { invoke } from "./bridge";

/** The core's answer when the sign-in is no longer valid. */
export const SIGNED_OUT = "SIGNED_OUT";
/** The core's answer when the device still demands its initial password change. */
export const PASSWORD_CHANGE = "PASSWORD_CHANGE";

/** Any failure as display text. The core's failures already are strings. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return String(e);
  } catch {
    return Object.prototype.toString.call(e);
  }
}

/** A leased device as the core lists it. */
export interface Device {
  leaseId: string;
  assetNo: string;
  model: string | null;
  chip: string | null;
  leaseStatus: string;
  online: boolean;
  account: string;
  available: boolean;
  reason: string | null;
}

/** One remote directory entry. */
export interface Entry {
  name: string;
  path: string;
  isDir: boolean;
  isLink: boolean;
  size: number;
  mtime: number | null;
  /** Set when `path` shows U+FFFD for bytes that are not text: what reaches this entry instead. */
  rawPath?: string | null;
}

export type Direction = "upload" | "download";

// The one place where command names and argument keys are written down.
export const commandApi = {
  portal: () => invoke<string>("portal", {}),
  setPortal: (portal: string) => invoke<string>("set_portal", { portal }),
  status: () => invoke<unknown>("status", {}),
  signIn: () => invoke<unknown>("sign_in", {}),
  signOut: () => invoke<unknown>("sign_out", {}),
  devices: () => invoke<Device[]>("devices", {}),
  disconnect: (lease: string) => invoke<unknown>("disconnect", { lease }),
  recheck: (lease: string) => invoke<boolean>("recheck", { lease }),
  termOpen: (lease: string, cols: number, rows: number) => invoke<number>("term_open", { lease, cols, rows }),
  termWrite: (id: number, data: string) => invoke<unknown>("term_write", { id, data }),
  termResize: (id: number, cols: number, rows: number) => invoke<unknown>("term_resize", { id, cols, rows }),
  termClose: (id: number) => invoke<unknown>("term_close", { id }),
  home: (lease: string) => invoke<string>("fs_home", { lease }),
  list: (lease: string, path: string) => invoke<Entry[]>("fs_list", { lease, path }),
  mkdir: (lease: string, dir: string, name: string) => invoke<unknown>("fs_mkdir", { lease, dir, name }),
  count: (lease: string, paths: string[]) => invoke<[number, number]>("fs_count", { lease, paths }),
  remove: (lease: string, paths: string[]) => invoke<unknown>("fs_delete", { lease, paths }),
  transfer: (id: string, lease: string, direction: Direction, sources: string[], target: string) =>
    invoke<unknown>("transfer_start", { id, lease, direction, sources, target }),
  cancelTransfer: (id: string) => invoke<unknown>("transfer_cancel", { id }),
};
