import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { Device } from "../src/api";
import { HomeLayout } from "../src/HomeLayout";
import { FakeBridge, installBridge } from "./fakeBridge";
import { device, ME } from "./fixtures";
import { byText, click, mount, settle, until } from "./render";

// The terminal pane loads on demand; loaded once here, a view's first terminal opens as soon as
// the view is drawn.
beforeAll(() => import("../src/TerminalPane"));

let bridge: FakeBridge;
let list: Device[] | string;
let nextTerm: number;
beforeEach(() => {
  bridge = installBridge();
  list = [];
  nextTerm = 1;
  bridge.on("devices", () => (typeof list === "string" ? Promise.reject(list) : list));
  bridge.on("term_open", () => nextTerm++);
  bridge.on("disconnect", null);
});
afterEach(() => {
  vi.useRealTimers();
});

async function layout() {
  const onSignedOut = vi.fn();
  const view = await mount(<HomeLayout me={ME} onSignedOut={onSignedOut} onSignOut={() => {}} />);
  return { ...view, onSignedOut };
}

const row = (c: Element, assetNo: string) => byText(c, ".devices li div div", assetNo)?.closest("li");
const views = (c: Element) => [...c.querySelectorAll<HTMLElement>("main .device")];
const shownViews = (c: Element) => views(c).filter((v) => v.style.display === "flex").map((v) => v.querySelector(".device-name")!.textContent);
const prompt = (c: Element) => byText(c, "main > div", "在左侧选择一台设备。");
const reload = (c: Element) => click(byText(c, "button", "刷新"));

describe("HomeLayout", () => {
  it("asks for the devices at once and every 30 seconds while it exists", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { unmount } = await layout();
    expect(bridge.callsOf("devices")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(29999));
    expect(bridge.callsOf("devices")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    await act(async () => vi.advanceTimersByTime(60000));
    expect(bridge.callsOf("devices")).toHaveLength(4);
    await unmount();
    await act(async () => vi.advanceTimersByTime(120000));
    expect(bridge.callsOf("devices")).toHaveLength(4);
  });

  it("shows the rows in list order with their dot and second line", async () => {
    list = [
      device("A"),
      device("B", { online: false, model: null, chip: "M4" }),
      device("C", { model: null, chip: null }),
      device("D", { available: false, reason: "租期已结束" }),
      device("E", { available: false, online: false, reason: null }),
    ];
    const { container } = await layout();
    const rows = [...container.querySelectorAll(".devices li")].map((li) => [
      li.querySelector(".dot")!.className,
      li.querySelector("li > div > div:first-child")!.textContent,
      li.querySelector(".muted.small")!.textContent,
    ]);
    expect(rows).toEqual([
      ["dot on", "MAC-A", "Mac mini · M2"],
      ["dot on", "MAC-B", "M4"],
      ["dot on", "MAC-C", ""],
      ["dot warn", "MAC-D", "租期已结束"],
      ["dot off", "MAC-E", ""],
    ]);
    expect(prompt(container)).toBeDefined();
  });

  it("shows loading, an empty list and load errors without losing the rows", async () => {
    list = "网络错误：timeout";
    const { container } = await layout();
    expect(container.querySelector("p.error")?.textContent).toBe("网络错误：timeout");
    expect(byText(container, "p", "加载中…")).toBeDefined();

    list = [];
    await reload(container);
    expect(container.querySelector("p.error")).toBeNull();
    expect(byText(container, "p", "没有可访问的设备。")).toBeDefined();

    list = [device("A")];
    await reload(container);
    list = "请求失败（HTTP 500）";
    await reload(container);
    expect(container.querySelector("p.error")?.textContent).toBe("请求失败（HTTP 500）");
    expect(row(container, "MAC-A")).toBeDefined();
    expect(byText(container, "p", "加载中…")).toBeUndefined();
  });

  it("opens available devices once, keeps hidden ones alive and shows the card of an unavailable one", async () => {
    list = [device("A"), device("B"), device("X", { available: false, reason: "设备维护中" })];
    const { container } = await layout();

    await click(row(container, "MAC-X"));
    expect(row(container, "MAC-X")!.className).toBe("active");
    expect(container.querySelector("main .card h3")?.textContent).toBe("MAC-X");
    expect(container.querySelector("main .card p")?.textContent).toBe("设备维护中");
    expect(views(container)).toHaveLength(0);

    await click(row(container, "MAC-A"));
    await click(row(container, "MAC-A"));
    await click(row(container, "MAC-B"));
    expect(views(container)).toHaveLength(2);
    expect(shownViews(container)).toEqual(["MAC-B"]);
    await until(() => expect(bridge.callsOf("term_open").map((a) => a.lease)).toEqual(["A", "B"]));

    await click(row(container, "MAC-A"));
    expect(shownViews(container)).toEqual(["MAC-A"]);
    expect(bridge.callsOf("term_open")).toHaveLength(2);
    expect(bridge.callsOf("term_close")).toEqual([]);
  });

  it("断开 disconnects and removes the view; the row opens a new one", async () => {
    list = [device("A")];
    const { container } = await layout();
    await click(row(container, "MAC-A"));
    await until(() => expect(bridge.callsOf("term_open")).toHaveLength(1));
    await click(byText(container, ".tabs button.link", "断开"));
    expect(bridge.callsOf("disconnect")).toEqual([{ lease: "A" }]);
    expect(bridge.callsOf("term_close")).toEqual([{ id: 1 }]);
    expect(views(container)).toHaveLength(0);
    expect(prompt(container)).toBeDefined();
    expect(row(container, "MAC-A")!.className).toBe("");

    await click(row(container, "MAC-A"));
    expect(views(container)).toHaveLength(1);
    await until(() => expect(bridge.callsOf("term_open")).toHaveLength(2));
  });

  it("removes the view of a device that left the list without disconnecting, and rebuilds it when it returns", async () => {
    list = [device("A"), device("B")];
    const { container } = await layout();
    await click(row(container, "MAC-B"));
    await click(row(container, "MAC-A"));
    await until(() => expect(bridge.callsOf("term_open")).toHaveLength(2));

    list = [device("B")];
    await reload(container);
    expect(views(container).map((v) => v.querySelector(".device-name")!.textContent)).toEqual(["MAC-B"]);
    expect(bridge.callsOf("term_close")).toEqual([{ id: 2 }]);
    expect(bridge.callsOf("disconnect")).toEqual([]);
    expect(prompt(container)).toBeDefined();
    expect(bridge.listening("term-data")).toBe(1);

    list = [device("A"), device("B")];
    await reload(container);
    expect(shownViews(container)).toEqual(["MAC-A"]);
    expect(bridge.callsOf("term_open").map((a) => a.lease)).toEqual(["B", "A", "A"]);
  });

  it("hides the view of a device that became unavailable and shows it again unchanged", async () => {
    list = [device("A")];
    const { container } = await layout();
    await click(row(container, "MAC-A"));
    list = [device("A", { available: false, reason: "维护" })];
    await reload(container);
    expect(views(container)).toHaveLength(1);
    expect(shownViews(container)).toEqual([]);
    expect(container.querySelector("main .card h3")?.textContent).toBe("MAC-A");

    list = [device("A")];
    await reload(container);
    expect(shownViews(container)).toEqual(["MAC-A"]);
    expect(bridge.callsOf("term_open")).toHaveLength(1);
    expect(bridge.callsOf("term_close")).toEqual([]);
  });

  it("reports a signed-out device list and changes nothing else", async () => {
    list = "SIGNED_OUT";
    const { onSignedOut, container } = await layout();
    expect(onSignedOut).toHaveBeenCalledTimes(1);
    expect(onSignedOut).toHaveBeenCalledWith();
    expect(container.querySelector("p.error")).toBeNull();
  });

  it("ignores answers that arrive after it is gone", async () => {
    let answer!: (v: unknown) => void;
    bridge.on("devices", () => new Promise((_, reject) => (answer = reject)));
    const { onSignedOut, unmount } = await layout();
    await unmount();
    await act(async () => answer("SIGNED_OUT"));
    await settle();
    expect(onSignedOut).not.toHaveBeenCalled();
  });
});
