import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { Entry } from "../src/api";
import { FilesPane } from "../src/FilesPane";
import { deferred, Deferred, failing, FakeBridge, installBridge } from "./fakeBridge";
import { byText, click, mount, settle } from "./render";

const file = (path: string): Entry => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  isDir: false,
  isLink: false,
  size: 10,
  mtime: null,
});

let tree: Record<string, Entry[]>;
let bridge: FakeBridge;
let dialog: unknown;
beforeEach(() => {
  tree = { "/home/u": [file("/home/u/old.txt")], "/home/u/sub": [file("/home/u/sub/x")], "/tmp": [] };
  dialog = null;
  bridge = installBridge();
  bridge.on("fs_home", "/home/u");
  bridge.on("fs_list", ({ path }: Record<string, unknown>) => tree[path as string]);
  bridge.on("transfer_start", null);
  bridge.on("transfer_cancel", null);
  bridge.on("plugin:dialog|open", () => dialog);
});

async function pane(lease = "L1") {
  const onSignedOut = vi.fn();
  const element = (visible: boolean) => (
    <FilesPane lease={lease} visible={visible} onSignedOut={onSignedOut} onOpenTerminal={() => {}} />
  );
  const view = await mount(element(true));
  return { ...view, onSignedOut, show: (visible: boolean) => view.rerender(element(visible)) };
}

const rows = (c: Element) =>
  [...c.querySelectorAll(".transfer")].map((t) => ({
    dir: t.querySelector(".dir")!.textContent,
    label: t.querySelector(".ellipsis")!.textContent,
    status: t.querySelector(".row .muted.small")!.textContent,
    bar: (t.querySelector(".bar > div") as HTMLElement | null)?.className ?? null,
    width: (t.querySelector(".bar > div") as HTMLElement | null)?.style.width ?? null,
    error: t.querySelector(".error")?.textContent ?? null,
    cancel: byText(t, "button", "取消") !== undefined,
  }));
const started = () => bridge.callsOf("transfer_start");
const progress = (id: string, doneBytes: number, totalBytes: number, doneFiles = 0, totalFiles = 1, f = "a.txt") =>
  bridge.emit("transfer-progress", { id, file: f, doneBytes, totalBytes, doneFiles, totalFiles });
const done = (id: string, error: string | null = null, cancelled = false) =>
  bridge.emit("transfer-done", { id, error, cancelled, files: 1 });
const rowNames = (c: Element) => [...c.querySelectorAll("tbody tr")].map((r) => r.querySelector("td")!.textContent);

async function openRow(c: Element, name: string) {
  const row = [...c.querySelectorAll("tbody tr")].find((r) => r.querySelector("td")!.textContent!.includes(name))!;
  await act(async () => {
    row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
  });
  await settle();
}

async function upload(c: Element, answer: unknown, button = "上传文件") {
  dialog = answer;
  await click(byText(c, "button", button));
}

describe("FilesPane transfers", () => {
  it("uploads what the dialog picks into the folder shown and follows its events", async () => {
    const { container } = await pane();
    await upload(container, ["/local/a.txt", "/local/b.txt"]);
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ multiple: true, directory: false, title: "选择要上传的文件" }]);
    const [call] = started();
    expect(call).toMatchObject({ lease: "L1", direction: "upload", sources: ["/local/a.txt", "/local/b.txt"], target: "/home/u" });
    expect(call.id).toMatch(/^t\d+-\d+$/);
    const id = call.id as string;
    expect(rows(container)).toEqual([
      { dir: "↑", label: "a.txt 等 2 项", status: "0/0 个文件 · 0 B / 0 B", bar: "running", width: "0%", error: null, cancel: true },
    ]);
    expect(container.querySelector(".transfers-head")!.textContent).toBe("传输进行中 1清除已完成");

    progress(id, 512, 2048, 1, 2);
    expect(rows(container)[0]).toMatchObject({ status: "1/2 个文件 · 512 B / 2.0 KB", width: "25%" });
    expect(container.querySelector(".transfer .ellipsis")!.getAttribute("title")).toBe("a.txt");
    progress("t-other-pane", 2048, 2048);
    expect(rows(container)[0].width).toBe("25%");

    tree["/home/u"] = [file("/home/u/a.txt"), file("/home/u/b.txt"), file("/home/u/old.txt")];
    done(id);
    await settle();
    expect(rows(container)[0]).toMatchObject({ status: "完成 · 2.0 KB", bar: "done", width: "25%", cancel: false });
    expect(container.querySelector(".transfers-head")!.textContent).toBe("传输清除已完成");
    expect(rowNames(container)).toEqual(["📄a.txt", "📄b.txt", "📄old.txt"]);
  });

  it("applies events that arrive before the start call answers", async () => {
    const answer: Deferred = deferred();
    bridge.on("transfer_start", () => answer.promise);
    const { container } = await pane();
    await upload(container, "/local/one");
    const id = started()[0].id as string;
    progress(id, 5, 10);
    done(id, null, true);
    await act(async () => answer.resolve(null));
    await settle();
    expect(rows(container)).toEqual([
      { dir: "↑", label: "one", status: "已取消", bar: "cancelled", width: "50%", error: null, cancel: false },
    ]);
  });

  it.each([
    ["a failed copy", () => null, "文件操作失败：Permission denied"],
    ["a rejected start", () => failing("没有选择文件"), "没有选择文件"],
    ["a start refused for the password change", () => failing("PASSWORD_CHANGE"), "PASSWORD_CHANGE"],
  ])("%s shows its text instead of the bar and leaves the banner alone", async (name, answer, text) => {
    bridge.on("transfer_start", answer());
    const { container } = await pane();
    await upload(container, "/local/one");
    if (name === "a failed copy") done(started()[0].id as string, text);
    await settle();
    expect(rows(container)[0]).toMatchObject({ status: "", bar: null, error: text, cancel: false });
    expect(container.querySelector(".banner.error")).toBeNull();
    expect(container.querySelector(".card")).toBeNull();
  });

  it("leaves a row untouched and signs out when the start meets SIGNED_OUT", async () => {
    bridge.on("transfer_start", failing("SIGNED_OUT"));
    const { container, onSignedOut } = await pane();
    await upload(container, "/local/one");
    expect(onSignedOut).toHaveBeenCalledTimes(1);
    expect(rows(container)[0]).toMatchObject({ status: "0/0 个文件 · 0 B / 0 B", bar: "running", cancel: true });
  });

  it("cancels through the core and changes the row only on its answer event", async () => {
    const { container } = await pane();
    await upload(container, "/local/one");
    const id = started()[0].id as string;
    bridge.on("transfer_cancel", failing("whatever"));
    await click(byText(container, ".transfer button", "取消"));
    expect(bridge.callsOf("transfer_cancel")).toEqual([{ id }]);
    expect(rows(container)[0].cancel).toBe(true);
    done(id, "ignored when cancelled", true);
    expect(rows(container)[0]).toMatchObject({ status: "已取消", error: null });
  });

  it("sends a cancel pressed before the start answered again once it has", async () => {
    const answer: Deferred = deferred();
    bridge.on("transfer_start", () => answer.promise);
    const { container } = await pane();
    await upload(container, "/local/big");
    const id = started()[0].id as string;
    await click(byText(container, ".transfer button", "取消"));
    expect(bridge.callsOf("transfer_cancel")).toEqual([{ id }]);
    await act(async () => answer.resolve(null));
    await settle();
    expect(bridge.callsOf("transfer_cancel")).toEqual([{ id }, { id }]);
    expect(rows(container)[0]).toMatchObject({ bar: "running", cancel: true });
    done(id, null, true);
    expect(rows(container)[0]).toMatchObject({ status: "已取消", cancel: false });
  });

  it("clears ended rows only, and the list goes when nothing is left", async () => {
    const { container } = await pane();
    await upload(container, "/local/one");
    await upload(container, "/local/two");
    const [first, second] = started().map((c) => c.id as string);
    await click(byText(container, "button", "清除已完成"));
    expect(rows(container)).toHaveLength(2);
    done(first);
    await click(byText(container, "button", "清除已完成"));
    expect(rows(container).map((r) => r.label)).toEqual(["two"]);
    done(second, "boom");
    await click(byText(container, "button", "清除已完成"));
    expect(container.querySelector(".transfers")).toBeNull();
  });

  it("starts nothing when a dialog is cancelled and downloads the selection into one chosen folder", async () => {
    const { container } = await pane();
    await upload(container, null, "上传文件夹");
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ multiple: true, directory: true, title: "选择要上传的文件夹" }]);
    await act(async () => {
      container.querySelector("tbody tr")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    });
    dialog = ["/a", "/b"];
    await click(byText(container, "button", "下载"));
    dialog = "/Downloads";
    await click(byText(container, "button", "下载"));
    expect(bridge.callsOf("plugin:dialog|open").slice(1)).toEqual([
      { multiple: false, directory: true, title: "下载到" },
      { multiple: false, directory: true, title: "下载到" },
    ]);
    expect(started()).toEqual([
      expect.objectContaining({ direction: "download", sources: ["/home/u/old.txt"], target: "/Downloads" }),
    ]);
    expect(rows(container)[0]).toMatchObject({ dir: "↓", label: "old.txt" });
  });

  it("gives different ids to two panes starting in the same millisecond", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1735000000000);
    try {
      const a = await pane("A");
      const b = await pane("B");
      await upload(a.container, "/x");
      await upload(b.container, "/y");
      const [ia, ib] = started().map((c) => c.id as string);
      expect(ia).toMatch(/^t1735000000000-\d+$/);
      expect(ib).not.toBe(ia);
      // Each pane keeps only its own rows.
      progress(ia, 1, 2);
      expect(rows(a.container)[0].width).toBe("50%");
      expect(rows(b.container)[0].width).toBe("0%");
    } finally {
      vi.restoreAllMocks();
    }
  });
});

describe("FilesPane refresh after an upload", () => {
  it.each([
    ["done", null, false, 1],
    ["cancelled", null, true, 1],
    ["failed", "文件操作失败：Failure", false, 1],
    ["done after the user went to another folder", null, false, 0],
  ])("an upload into the folder shown, %s, refreshes it %d time(s)", async (name, error, cancelled, refreshes) => {
    tree["/home/u"].push({ ...file("/home/u/sub"), isDir: true });
    const { container } = await pane();
    await upload(container, "/local/one");
    if (name.includes("another folder")) await openRow(container, "sub");
    const before = bridge.callsOf("fs_list").length;
    done(started()[0].id as string, error, cancelled);
    await settle();
    expect(bridge.callsOf("fs_list").length - before).toBe(refreshes);
  });

  it("refreshes again when a download ends while an ended upload is listed", async () => {
    const { container } = await pane();
    await upload(container, "/local/one");
    done(started()[0].id as string);
    await settle();
    expect(bridge.callsOf("fs_list")).toHaveLength(2);
    await act(async () => {
      container.querySelector("tbody tr")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    });
    dialog = "/Downloads";
    await click(byText(container, "button", "下载"));
    done(started()[1].id as string);
    await settle();
    expect(bridge.callsOf("fs_list")).toHaveLength(3);
    // Only the entries change: the selection stays.
    expect(container.querySelector(".statusbar span")!.textContent).toBe("1 项，已选 1 项");
  });

  it("does not put the uploaded folder's rows under another folder the user went to", async () => {
    tree["/home/u"] = [file("/home/u/old.txt"), { ...file("/home/u/sub"), isDir: true }];
    const { container } = await pane();
    await upload(container, "/local/one");
    const refresh = deferred<Entry[]>();
    bridge.on("fs_list", ({ path }: Record<string, unknown>) => (path === "/home/u" ? refresh.promise : tree[path as string]));
    done(started()[0].id as string);
    await settle();
    await openRow(container, "sub");
    expect(rowNames(container)).toEqual(["📄x"]);
    await act(async () => refresh.resolve([file("/home/u/one"), file("/home/u/old.txt")]));
    await settle();
    expect(container.querySelector(".crumbs")!.textContent).toBe("/home/u/sub");
    expect(rowNames(container)).toEqual(["📄x"]);
  });
});

describe("FilesPane drop", () => {
  const drag = (event: string, payload: unknown = {}) => bridge.emit(event, payload);

  it("highlights while files hover and uploads a drop into the folder shown", async () => {
    const { container } = await pane();
    const root = () => container.querySelector(".files")!;
    drag("drag-enter", { paths: ["/local/a"], position: { x: 1, y: 1 } });
    expect(root().className).toBe("files dropping");
    expect(root().lastElementChild!.className).toBe("drop-hint");
    expect(root().lastElementChild!.textContent).toBe("松开以上传到当前文件夹");
    drag("drag-leave");
    expect(root().className).toBe("files");
    drag("drag-over", { position: { x: 2, y: 2 } });
    drag("drag-drop", { paths: ["/local/a", "/local/b"], position: { x: 2, y: 2 } });
    await settle();
    expect(root().className).toBe("files");
    expect(container.querySelector(".drop-hint")).toBeNull();
    expect(started()).toEqual([expect.objectContaining({ direction: "upload", sources: ["/local/a", "/local/b"], target: "/home/u" })]);
  });

  it.each([
    ["before the home folder is shown", true, ["/local/a"]],
    ["without paths", false, []],
  ])("starts nothing for a drop %s", async (_name, slowHome, paths) => {
    if (slowHome) bridge.on("fs_home", () => new Promise(() => {}));
    const { container } = await pane();
    drag("drag-enter", { paths });
    drag("drag-drop", { paths });
    await settle();
    expect(container.querySelector(".files")!.className).toBe("files");
    expect(started()).toHaveLength(0);
  });

  it("listens only while shown", async () => {
    const { show, unmount } = await pane();
    expect(bridge.listening("drag-drop")).toBe(1);
    await show(false);
    await settle();
    expect(bridge.listening("drag-drop")).toBe(0);
    expect(bridge.listening("transfer-done")).toBe(1);
    await show(true);
    await settle();
    expect(bridge.listening("drag-drop")).toBe(1);
    await unmount();
    expect(bridge.listening("drag-drop")).toBe(0);
    expect(bridge.listening("transfer-done")).toBe(0);
    expect(bridge.listening("transfer-progress")).toBe(0);
  });
});
