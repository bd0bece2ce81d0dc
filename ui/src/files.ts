import { Entry } from "./api";

// The file browser's rules that need no view: paths, crumbs, order, selection and the
// deletion question.

/** What the core is given to reach `entry`: its path, or the raw path its name needs. */
export function address(entry: Entry): string {
  return entry.rawPath ?? entry.path;
}

/** The folder that holds `path`; "/" for the root and for a bare name. */
export function parentPath(path: string): string {
  if (path === "/" || !path.includes("/")) return "/";
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  if (cut <= 0) return "/";
  return trimmed.slice(0, cut);
}

export interface Crumb {
  name: string;
  path: string;
}

/** The root, then one crumb per component of `path`, each opening its absolute folder. */
export function breadcrumbs(path: string): Crumb[] {
  const crumbs: Crumb[] = [{ name: "/", path: "/" }];
  let running = "";
  for (const part of path.split("/")) {
    if (part === "") continue;
    running += `/${part}`;
    crumbs.push({ name: part, path: running });
  }
  return crumbs;
}

export type SortKey = "name" | "size" | "mtime";

export interface Sort {
  key: SortKey;
  asc: boolean;
}

const NAMES = new Intl.Collator("zh-CN", { numeric: true, sensitivity: "base" });

function byColumn(key: SortKey): (a: Entry, b: Entry) => number {
  if (key === "size") return (a, b) => a.size - b.size;
  if (key === "mtime") return (a, b) => (a.mtime ?? 0) - (b.mtime ?? 0);
  return (a, b) => NAMES.compare(a.name, b.name);
}

/**
 * The rows the table shows: hidden names dropped unless asked for, folders first in both
 * directions, then by the sort column; ties keep the core's order.
 */
export function shownEntries(entries: readonly Entry[], sort: Sort, showHidden: boolean): Entry[] {
  const kept = showHidden ? [...entries] : entries.filter((e) => !e.name.startsWith("."));
  const column = byColumn(sort.key);
  // Array.prototype.sort is stable. Reversing the column order, not the sorted list, keeps
  // equal rows in the core's order in both directions.
  const sign = sort.asc ? 1 : -1;
  return kept.sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
    return sign * column(a, b);
  });
}

export interface Click {
  shiftKey: boolean;
  metaKey: boolean;
  ctrlKey: boolean;
}

export interface Selection {
  selection: ReadonlySet<string>;
  anchorIndex: number | null;
}

/** The selection after a click on the row at `index` of `rows`. */
export function selectRow(current: Selection, rows: readonly Entry[], click: Click, index: number): Selection {
  const path = address(rows[index]);
  if (click.shiftKey && current.anchorIndex !== null) {
    const from = Math.min(current.anchorIndex, index);
    const to = Math.max(current.anchorIndex, index);
    return { selection: new Set(rows.slice(from, to + 1).map(address)), anchorIndex: current.anchorIndex };
  }
  if (click.metaKey || click.ctrlKey) {
    const next = new Set(current.selection);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    return { selection: next, anchorIndex: index };
  }
  return { selection: new Set([path]), anchorIndex: index };
}

/** The core stops counting once files and folders together reach this many. */
export const COUNT_LIMIT = 100_000;

/** The confirmation text for deleting `paths`, which hold `files` files and `folders` folders. */
export function deleteQuestion(paths: readonly string[], files: number, folders: number): string {
  const subject = paths.length === 1 ? `“${paths[0].slice(paths[0].lastIndexOf("/") + 1)}”` : `选中的 ${paths.length} 项`;
  const parts: string[] = [];
  if (files > 0) parts.push(`${files} 个文件`);
  if (folders > 0) parts.push(`${folders} 个文件夹`);
  // A count that reached the limit was cut short: there may be more.
  const atLeast = files + folders >= COUNT_LIMIT ? "至少 " : "";
  return `删除${subject}？\n\n共 ${atLeast}${parts.join("、")}，删除后无法恢复。`;
}
