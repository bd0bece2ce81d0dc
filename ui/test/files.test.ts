import { describe, expect, it } from "vitest";
import { Entry } from "../src/api";
import { breadcrumbs, Click, deleteQuestion, parentPath, Selection, selectRow, shownEntries, Sort } from "../src/files";
import { addRow, applyDone, newRow, percent, statusText, TransferRow, transferLabel } from "../src/transfers";

function entry(name: string, extra: Partial<Entry> = {}): Entry {
  return { name, path: `/d/${name}`, isDir: false, isLink: false, size: 0, mtime: 1, ...extra };
}
const names = (list: Entry[]) => list.map((e) => e.name);

describe("parentPath", () => {
  it.each([
    ["/Users/anna", "/Users"],
    ["/Users", "/"],
    ["/Users/anna/", "/Users"],
    ["notes/2024", "notes"],
    ["notes", "/"],
    ["//", "/"],
    ["/", "/"],
    ["/a//b//", "/a/"],
  ])("%s → %s", (path, parent) => {
    expect(parentPath(path)).toBe(parent);
  });
});

describe("breadcrumbs", () => {
  it.each([
    ["/", [["/", "/"]]],
    ["/Users/anna", [["/", "/"], ["Users", "/Users"], ["anna", "/Users/anna"]]],
    ["notes/2024", [["/", "/"], ["notes", "/notes"], ["2024", "/notes/2024"]]],
    ["//a///b/", [["/", "/"], ["a", "/a"], ["b", "/a/b"]]],
  ])("%s", (path, crumbs) => {
    expect(breadcrumbs(path).map((c) => [c.name, c.path])).toEqual(crumbs);
  });
});

describe("shownEntries", () => {
  const sort = (key: Sort["key"], asc = true): Sort => ({ key, asc });

  it("puts folders first in both directions and compares names as zh-CN with numbers and base letters", () => {
    const list = [
      entry("file10"),
      entry("b", { isDir: true }),
      entry("File2"),
      entry("a", { isDir: true }),
      entry("file2"),
    ];
    expect(names(shownEntries(list, sort("name"), false))).toEqual(["a", "b", "File2", "file2", "file10"]);
    // Reversed within each group; names equal but for case keep the core's order.
    expect(names(shownEntries(list, sort("name", false), false))).toEqual(["b", "a", "file10", "File2", "file2"]);
    // Chinese names in pinyin order (李 王 张), not in code point order (张 李 王).
    expect(names(shownEntries([entry("张"), entry("李"), entry("王")], sort("name"), false))).toEqual(["李", "王", "张"]);
  });

  it("sorts folders among themselves by the size the core reports and puts missing times first", () => {
    const list = [
      entry("big", { size: 900 }),
      entry("d1", { isDir: true, size: 64, mtime: 5 }),
      entry("d2", { isDir: true, size: 32, mtime: null }),
      entry("small", { size: 10, mtime: null }),
      entry("mid", { size: 50, mtime: 3 }),
    ];
    expect(names(shownEntries(list, sort("size"), false))).toEqual(["d2", "d1", "small", "mid", "big"]);
    expect(names(shownEntries(list, sort("size", false), false))).toEqual(["d1", "d2", "big", "mid", "small"]);
    expect(names(shownEntries(list, sort("mtime"), false))).toEqual(["d2", "d1", "small", "big", "mid"]);
  });

  it("leaves out hidden names unless asked and never changes its input", () => {
    const list = [entry(".git", { isDir: true }), entry("b"), entry(".env"), entry("a")];
    const copy = [...list];
    expect(names(shownEntries(list, sort("name"), false))).toEqual(["a", "b"]);
    expect(names(shownEntries(list, sort("name"), true))).toEqual([".git", ".env", "a", "b"]);
    expect(list).toEqual(copy);
  });
});

describe("selectRow", () => {
  const rows = ["a", "b", "c", "d", "e"].map((n) => entry(n));
  const plain: Click = { shiftKey: false, metaKey: false, ctrlKey: false };
  const shift: Click = { ...plain, shiftKey: true };
  const meta: Click = { ...plain, metaKey: true };
  const ctrl: Click = { ...plain, ctrlKey: true };
  const shiftCtrl: Click = { ...plain, shiftKey: true, ctrlKey: true };
  const start: Selection = { selection: new Set(), anchorIndex: null };

  it.each<[string, Array<[Click, number]>, string[], number | null]>([
    ["a plain click selects the row alone", [[plain, 1], [plain, 3]], ["d"], 3],
    ["Shift ranges from the anchor, both ends included", [[plain, 1], [shift, 3]], ["b", "c", "d"], 1],
    ["Shift pivots on the same anchor and replaces the range", [[plain, 2], [shift, 4], [shift, 0]], ["a", "b", "c"], 2],
    ["Shift replaces what Ctrl added, from the row Ctrl clicked", [[plain, 0], [ctrl, 4], [shift, 1]], ["b", "c", "d", "e"], 4],
    ["Command toggles and moves the anchor", [[plain, 0], [meta, 2], [shift, 3]], ["c", "d"], 2],
    ["Ctrl on the only selected row empties the selection", [[plain, 2], [ctrl, 2]], [], 2],
    ["Shift without an anchor is a plain click", [[shift, 3]], ["d"], 3],
    ["Shift with Ctrl and no anchor toggles", [[shiftCtrl, 3], [shiftCtrl, 1]], ["b", "c", "d"], 3],
  ])("%s", (_name, clicks, selected, anchor) => {
    let s = start;
    for (const [click, index] of clicks) s = selectRow(s, rows, click, index);
    expect([...s.selection].map((p) => p.slice(3))).toEqual(selected);
    expect(s.anchorIndex).toBe(anchor);
  });

  it("keeps the order in which paths entered the selection", () => {
    let s = selectRow(start, rows, plain, 4);
    s = selectRow(s, rows, ctrl, 0);
    s = selectRow(s, rows, ctrl, 2);
    expect([...s.selection]).toEqual(["/d/e", "/d/a", "/d/c"]);
  });
});

describe("deleteQuestion", () => {
  it.each([
    [["/d/report.pdf"], 1, 0, "删除“report.pdf”？\n\n共 1 个文件，删除后无法恢复。"],
    [["/d/f", "/d/dir"], 4, 1, "删除选中的 2 项？\n\n共 4 个文件、1 个文件夹，删除后无法恢复。"],
    [["/d/x", "/d/y"], 0, 2, "删除选中的 2 项？\n\n共 2 个文件夹，删除后无法恢复。"],
    [["/top"], 0, 1, "删除“top”？\n\n共 1 个文件夹，删除后无法恢复。"],
    [["/d/big"], 99_999, 0, "删除“big”？\n\n共 99999 个文件，删除后无法恢复。"],
    // The core stops counting at 100,000: the amount is a lower bound then.
    [["/d/big"], 99_000, 1_000, "删除“big”？\n\n共 至少 99000 个文件、1000 个文件夹，删除后无法恢复。"],
    [["/d/big"], 100_000, 0, "删除“big”？\n\n共 至少 100000 个文件，删除后无法恢复。"],
  ])("%j with %d files and %d folders", (paths, files, folders, text) => {
    expect(deleteQuestion(paths, files, folders)).toBe(text);
  });
});

describe("transfer rows", () => {
  it.each([
    [["C:\\dir\\file.txt"], "file.txt"],
    [["/"], "/"],
    [["/a/b/c.txt", "/x", "/y"], "c.txt 等 3 项"],
    [["/a/folder/"], "folder"],
    [["plain"], "plain"],
  ])("%j is labelled %s", (sources, label) => {
    expect(transferLabel(sources)).toBe(label);
  });

  const row = (state: TransferRow["state"], extra: Partial<TransferRow> = {}): TransferRow => ({
    ...newRow("t", "upload", ["/x"], "/d"),
    state,
    ...extra,
  });

  it.each<[string, TransferRow, string, number]>([
    ["a new row", row("running"), "0/0 个文件 · 0 B / 0 B", 0],
    ["a running row", row("running", { doneFiles: 3, totalFiles: 10, doneBytes: 1572864, totalBytes: 20971520 }), "3/10 个文件 · 1.5 MB / 20 MB", 7.5],
    ["a done row without bytes", row("done"), "完成 · 0 B", 100],
    ["a cancelled row keeps its last width", row("cancelled", { doneBytes: 1, totalBytes: 4 }), "已取消", 25],
    ["a failed row", row("failed", { error: "x" }), "", 0],
    ["more done than planned", row("running", { doneBytes: 9, totalBytes: 3 }), "0/0 个文件 · 9 B / 3 B", 100],
  ])("%s", (_name, r, status, width) => {
    expect(statusText(r)).toBe(status);
    expect(percent(r)).toBe(width);
  });

  it.each([
    [{ error: null, cancelled: false }, "done", undefined],
    [{ error: "文件操作失败：Failure", cancelled: false }, "failed", "文件操作失败：Failure"],
    [{ error: null, cancelled: true }, "cancelled", undefined],
  ])("transfer-done %j leaves the row %s", (payload, state, error) => {
    const before = row("running", { doneBytes: 5, totalBytes: 10, file: "a/b" });
    const [after] = applyDone([before], { id: "t", files: 0, ...payload });
    expect(after).toEqual({ ...before, state, ...(error === undefined ? {} : { error }) });
    expect("error" in after).toBe(error !== undefined);
  });

  it("drops the oldest ended rows beyond twenty and never a running one", () => {
    const ids = (rows: TransferRow[]) => rows.map((r) => r.id);
    let rows: TransferRow[] = [];
    for (let i = 1; i <= 20; i++) rows = addRow(rows, { ...row(i % 2 ? "done" : "running"), id: `r${i}` });
    rows = addRow(rows, { ...row("running"), id: "r21" });
    expect(rows).toHaveLength(20);
    expect(ids(rows).slice(-2)).toEqual(["r3", "r2"]);
    expect(ids(rows)).not.toContain("r1");

    let running: TransferRow[] = [];
    for (let i = 1; i <= 21; i++) running = addRow(running, { ...row("running"), id: `r${i}` });
    expect(running).toHaveLength(21);
    expect(running[20].id).toBe("r1");
  });
});
