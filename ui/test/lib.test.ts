import { beforeEach, describe, expect, it, vi } from "vitest";
import { commandApi, errorText } from "../src/api";
import { formatBytes, formatTime } from "../src/format";
import { confirmDialog, invoke, listen, onDragDropEvent, openDialog } from "../src/bridge";
import { FakeBridge, installBridge } from "./fakeBridge";
import { terminalFonts } from "../src/TerminalPane";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [10239, "10.0 KB"],
    [10240, "10 KB"],
    [10752, "11 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
    [1024 ** 4, "1.0 TB"],
    [1024 ** 5, "1024 TB"],
  ])("%d bytes show as %s", (bytes, shown) => {
    expect(formatBytes(bytes)).toBe(shown);
  });
});

describe("formatTime", () => {
  it.each([
    [Date.UTC(2024, 4, 6, 5, 4, 5) / 1000, "2024/5/6 05:04:05"],
    [1, "1970/1/1 00:00:01"],
    [Date.UTC(2024, 0, 31, 0, 30, 0) / 1000, "2024/1/31 00:30:00"],
    [0, ""],
    [null, ""],
    [undefined, ""],
  ])("%s shows as %j", (seconds, shown) => {
    expect(formatTime(seconds)).toBe(shown);
  });
});

describe("errorText", () => {
  it.each([
    ["SIGNED_OUT", "SIGNED_OUT"],
    ["网络错误：timeout", "网络错误：timeout"],
    [new Error("boom"), "boom"],
    [new Error(""), ""],
    [null, "null"],
    [42, "42"],
    [{}, "[object Object]"],
    [Object.create(null), "[object Object]"],
  ])("%s gives %j", (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe("commandApi", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
  });

  it("sends each command with exactly its argument keys, in order", async () => {
    const api = commandApi;
    const table: Array<[Promise<unknown>, string, string]> = [
      [api.portal(), "portal", "{}"],
      [api.setPortal("https://p.example"), "set_portal", '{"portal":"https://p.example"}'],
      [api.status(), "status", "{}"],
      [api.signIn(), "sign_in", "{}"],
      [api.signOut(), "sign_out", "{}"],
      [api.devices(), "devices", "{}"],
      [api.disconnect("L1"), "disconnect", '{"lease":"L1"}'],
      [api.recheck("L1"), "recheck", '{"lease":"L1"}'],
      [api.termOpen("L1", 100, 30), "term_open", '{"lease":"L1","cols":100,"rows":30}'],
      [api.termWrite(3, "ls\r"), "term_write", '{"id":3,"data":"ls\\r"}'],
      [api.termResize(3, 90, 20), "term_resize", '{"id":3,"cols":90,"rows":20}'],
      [api.termClose(3), "term_close", '{"id":3}'],
      [api.home("L1"), "fs_home", '{"lease":"L1"}'],
      [api.list("L1", "/u"), "fs_list", '{"lease":"L1","path":"/u"}'],
      [api.mkdir("L1", "/u", "new"), "fs_mkdir", '{"lease":"L1","dir":"/u","name":"new"}'],
      [api.count("L1", ["/a", "/b"]), "fs_count", '{"lease":"L1","paths":["/a","/b"]}'],
      [api.remove("L1", ["/a"]), "fs_delete", '{"lease":"L1","paths":["/a"]}'],
      [
        api.transfer("t1-0", "L1", "upload", ["/x"], "/u"),
        "transfer_start",
        '{"id":"t1-0","lease":"L1","direction":"upload","sources":["/x"],"target":"/u"}',
      ],
      [api.cancelTransfer("t1-0"), "transfer_cancel", '{"id":"t1-0"}'],
    ];
    await Promise.allSettled(table.map(([p]) => p));
    expect(bridge.calls.map((c) => [c.cmd, JSON.stringify(c.args)])).toEqual(table.map(([, cmd, args]) => [cmd, args]));
  });

  it("resolves with the result and rejects with the core's text unchanged", async () => {
    bridge.on("portal", "https://p.example");
    bridge.on("devices", () => {
      throw "SIGNED_OUT";
    });
    await expect(commandApi.portal()).resolves.toBe("https://p.example");
    await expect(commandApi.devices()).rejects.toBe("SIGNED_OUT");
    await expect(commandApi.recheck("L")).rejects.toBe("Command recheck not found");
  });
});

describe("bridge", () => {
  it("turns odd replies and a refused message into plain error strings", async () => {
    const replies: Array<() => unknown> = [
      () => "not json",
      () => JSON.stringify({ neither: 1 }),
      () => {
        throw new Error("handler gone");
      },
    ];
    window.webkit = { messageHandlers: { quorvel: { postMessage: async () => replies.shift()!() } } };
    await expect(invoke("portal")).rejects.toBe("invalid reply to portal");
    await expect(invoke("portal")).rejects.toBe("invalid reply to portal");
    await expect(invoke("portal")).rejects.toBe("handler gone");
    window.webkit = undefined;
    await expect(invoke("portal")).rejects.toBeTypeOf("string");
  });

  it("delivers events by name until unsubscribed, and tells the shell both ways", async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const unlisten = await listen("term-data", (e) => seen.push(e.payload));
    const other = await listen("term-exit", () => seen.push("exit"));
    expect(bridge.callsOf("plugin:event|listen")).toEqual([{ event: "term-data" }, { event: "term-exit" }]);

    bridge.emit("term-data", { id: 1, data: "YQ==" });
    unlisten();
    unlisten();
    bridge.emit("term-data", { id: 1, data: "Yg==" });
    await Promise.resolve();
    expect(seen).toEqual([{ id: 1, data: "YQ==" }]);
    expect(bridge.callsOf("plugin:event|unlisten")).toEqual([{ event: "term-data", id: 1 }]);
    expect(bridge.listening("term-data")).toBe(0);
    other();
  });

  it("maps the four drag events to one subscription", async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const stop = await onDragDropEvent((e) => seen.push(e.payload));
    bridge.emit("drag-enter", { paths: ["/home/u/a.txt"], position: { x: 1, y: 2 } });
    bridge.emit("drag-over", { position: { x: 3, y: 4 } });
    bridge.emit("drag-drop", { paths: ["/home/u/a.txt"], position: { x: 3, y: 4 } });
    bridge.emit("drag-leave", null);
    expect(seen).toEqual([
      { type: "enter", paths: ["/home/u/a.txt"], position: { x: 1, y: 2 } },
      { type: "over", position: { x: 3, y: 4 } },
      { type: "drop", paths: ["/home/u/a.txt"], position: { x: 3, y: 4 } },
      { type: "leave" },
    ]);
    stop();
    await vi.waitFor(() => expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(4));
    for (const e of ["drag-enter", "drag-over", "drag-drop", "drag-leave"]) expect(bridge.listening(e)).toBe(0);
  });

  it("passes dialog options through; only a true answer confirms", async () => {
    const bridge = installBridge();
    bridge.on("plugin:dialog|open", (args) => (args.multiple ? ["/a", "/b"] : null));
    await expect(openDialog({ multiple: true, directory: false, title: "选择要上传的文件" })).resolves.toEqual(["/a", "/b"]);
    await expect(openDialog({ multiple: false, directory: true, title: "下载到" })).resolves.toBeNull();
    expect(bridge.callsOf("plugin:dialog|open")[1]).toEqual({ multiple: false, directory: true, title: "下载到" });

    const answers: unknown[] = [true, false, "取消", null];
    bridge.on("plugin:dialog|message", () => answers.shift());
    const options = { title: "删除", kind: "warning" as const, okLabel: "删除", cancelLabel: "取消" };
    const results = [];
    for (let i = 0; i < 4; i++) results.push(await confirmDialog("删除 2 项？", options));
    expect(results).toEqual([true, false, false, false]);
    expect(bridge.callsOf("plugin:dialog|message")[0]).toEqual({ message: "删除 2 项？", ...options });
  });
});

describe("terminalFonts", () => {
  const LINUX = '"DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", "Noto Sans Mono CJK SC", ';
  const STANDARD = 'Menlo, Consolas, "Courier New", monospace';
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", LINUX + STANDARD],
    ["Mozilla/5.0 (X11; Ubuntu; Linux aarch64) AppleWebKit/605.1.15", LINUX + STANDARD],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)", STANDARD],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", STANDARD],
    ["Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36", STANDARD],
  ])("%s", (agent, fonts) => {
    expect(terminalFonts(agent)).toBe(fonts);
  });
});
