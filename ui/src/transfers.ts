import { Direction } from "./api";
import { formatBytes } from "./format";

// The transfer list's rows and how the core's events change them.

export type TransferState = "running" | "done" | "failed" | "cancelled";

export interface TransferRow {
  id: string;
  direction: Direction;
  label: string;
  file: string;
  doneBytes: number;
  totalBytes: number;
  doneFiles: number;
  totalFiles: number;
  state: TransferState;
  error?: string;
  dir: string;
}

export interface ProgressPayload {
  id: string;
  file: string;
  doneBytes: number;
  totalBytes: number;
  doneFiles: number;
  totalFiles: number;
}

export interface DonePayload {
  id: string;
  error: string | null;
  cancelled: boolean;
  files: number;
}

/** How many rows the list keeps while some of them have ended. */
export const MAX_ROWS = 20;

// One counter for the whole page, so that panes starting in the same millisecond still get
// different ids.
let transferCounter = 0;

export function nextTransferId(now: number = Date.now()): string {
  transferCounter += 1;
  return `t${Math.floor(now)}-${transferCounter}`;
}

/** The last non-empty component of the first source, split at "/" and "\"; the count when several. */
export function transferLabel(sources: readonly string[]): string {
  const first = sources[0];
  const parts = first.split(/[/\\]/).filter((p) => p !== "");
  const name = parts.length > 0 ? parts[parts.length - 1] : first;
  return sources.length === 1 ? name : `${name} 等 ${sources.length} 项`;
}

export function newRow(id: string, direction: Direction, sources: readonly string[], target: string): TransferRow {
  return {
    id,
    direction,
    label: transferLabel(sources),
    file: "",
    doneBytes: 0,
    totalBytes: 0,
    doneFiles: 0,
    totalFiles: 0,
    state: "running",
    dir: target,
  };
}

/**
 * Puts `row` at the head. When that makes the list longer than the limit, the oldest ended rows
 * go; a running row is never dropped, since its cancel button and its outcome live in it.
 */
export function addRow(rows: readonly TransferRow[], row: TransferRow): TransferRow[] {
  const next = [row, ...rows];
  let excess = next.length - MAX_ROWS;
  for (let i = next.length - 1; i > 0 && excess > 0; i--) {
    if (next[i].state !== "running") {
      next.splice(i, 1);
      excess--;
    }
  }
  return next;
}

export function applyProgress(rows: readonly TransferRow[], p: ProgressPayload): TransferRow[] {
  if (!rows.some((r) => r.id === p.id)) return rows as TransferRow[];
  return rows.map((r) =>
    r.id === p.id
      ? { ...r, id: p.id, file: p.file, doneBytes: p.doneBytes, totalBytes: p.totalBytes, doneFiles: p.doneFiles, totalFiles: p.totalFiles }
      : r,
  );
}

export function applyDone(rows: readonly TransferRow[], d: DonePayload): TransferRow[] {
  if (!rows.some((r) => r.id === d.id)) return rows as TransferRow[];
  return rows.map((r) => {
    if (r.id !== d.id) return r;
    const state: TransferState = d.cancelled ? "cancelled" : d.error ? "failed" : "done";
    const next: TransferRow = { ...r, state };
    if (d.error === null || d.error === undefined) delete next.error;
    else next.error = d.error;
    return next;
  });
}

export function markFailed(rows: readonly TransferRow[], id: string, error: string): TransferRow[] {
  if (!rows.some((r) => r.id === id)) return rows as TransferRow[];
  return rows.map((r) => (r.id === id ? { ...r, state: "failed", error } : r));
}

/** The filled share of the bar, 0 to 100. */
export function percent(row: TransferRow): number {
  if (row.totalBytes > 0) return Math.min(100, (row.doneBytes / row.totalBytes) * 100);
  return row.state === "done" ? 100 : 0;
}

export function statusText(row: TransferRow): string {
  switch (row.state) {
    case "running":
      return `${row.doneFiles}/${row.totalFiles} 个文件 · ${formatBytes(row.doneBytes)} / ${formatBytes(row.totalBytes)}`;
    case "done":
      return `完成 · ${formatBytes(row.totalBytes)}`;
    case "cancelled":
      return "已取消";
    case "failed":
      return "";
  }
}
