import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { DeviceView } from "../src/DeviceView";
import { failing, FakeBridge, installBridge } from "./fakeBridge";
import { device } from "./fixtures";
import { byText, click, mount } from "./render";

const DEVICE = device("L1", { assetNo: "MAC-001" });

// The terminal pane loads on demand; loaded once here, its first use takes no longer than the rest.
beforeAll(() => import("../src/TerminalPane"));

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installBridge();
  let next = 1;
  bridge.on("term_open", () => next++);
  bridge.on("fs_home", "/Users/u");
  bridge.on("fs_list", []);
});

const noop = () => {};
const view = (visible = true) => <DeviceView device={DEVICE} visible={visible} onSignedOut={noop} onClose={noop} />;
const tabs = (c: Element) => [...c.querySelectorAll(".tabs > .tab")].filter((t) => t.querySelector(".x")).map((t) => t.firstChild!.textContent);
const active = (c: Element) => c.querySelector(".tab.active")?.firstChild?.textContent ?? null;
const tab = (c: Element, title: string) => [...c.querySelectorAll(".tabs > .tab")].find((t) => t.firstChild?.textContent === title);
const closeTab = (c: Element, title: string) => click(tab(c, title)!.querySelector("button.x"));
const shownPanes = (c: Element) => [...c.querySelectorAll<HTMLElement>(".term")].filter((p) => p.style.display === "flex").length;
const files = (c: Element) => c.querySelectorAll<HTMLElement>(".files");
const filesShown = (c: Element) => files(c).length === 1 && files(c)[0].style.display === "flex";
const closed = () => bridge.callsOf("term_close").map((a) => a.id);

describe("DeviceView", () => {
  it("starts with one connecting terminal tab", async () => {
    const { container } = await mount(view());
    const strip = [...container.querySelector(".tabs")!.children].map((el) => [el.className, el.textContent]);
    expect(strip).toEqual([
      ["device-name", "MAC-001"],
      ["tab active", "终端 1×"],
      ["tab add", "+"],
      ["tab", "文件"],
      ["spacer", ""],
      ["link", "断开"],
    ]);
    expect(container.querySelector(".device-name")!.getAttribute("title")).toBe("u@MAC-001");
    expect(container.querySelectorAll(".term")).toHaveLength(1);
    expect(bridge.callsOf("term_open")).toEqual([{ lease: "L1", cols: 80, rows: 24 }]);
    expect(container.querySelector(".files")).toBeNull();
  });

  it("selects the rightmost tab when the current one closes and closes exactly the tab's session", async () => {
    const { container } = await mount(view());
    await click(byText(container, "button", "+"));
    await click(byText(container, "button", "+"));
    expect(tabs(container)).toEqual(["终端 1", "终端 2", "终端 3"]);
    expect(active(container)).toBe("终端 3");

    await click(tab(container, "终端 1"));
    await closeTab(container, "终端 1");
    expect(active(container)).toBe("终端 3");
    expect(closed()).toEqual([1]);

    await click(tab(container, "终端 2"));
    await closeTab(container, "终端 3");
    expect(active(container)).toBe("终端 2");
    expect(closed()).toEqual([1, 3]);
    expect(shownPanes(container)).toBe(1);

    await closeTab(container, "终端 2");
    expect(tabs(container)).toEqual([]);
    expect(container.querySelectorAll(".term")).toHaveLength(0);
    expect(active(container)).toBe("文件");
    expect(filesShown(container)).toBe(true);
    await click(byText(container, "button", "+"));
    expect(tabs(container)).toEqual(["终端 4"]);
    expect(active(container)).toBe("终端 4");
    expect(bridge.callsOf("term_open")).toHaveLength(4);
  });

  it("shows no pane while hidden and keeps every session open", async () => {
    const { container, rerender } = await mount(view());
    await click(byText(container, "button", "+"));
    await rerender(view(false));
    expect((container.querySelector(".device") as HTMLElement).style.display).toBe("none");
    expect(shownPanes(container)).toBe(0);
    await rerender(view(true));
    expect(shownPanes(container)).toBe(1);
    expect(closed()).toEqual([]);
    expect(bridge.callsOf("term_open")).toHaveLength(2);
  });

  it("mounts the file browser once, on first choosing its tab, and keeps it across tab switches", async () => {
    const { container } = await mount(view());
    await click(byText(container, ".tab", "文件"));
    expect(active(container)).toBe("文件");
    expect(filesShown(container)).toBe(true);
    expect(shownPanes(container)).toBe(0);
    await click(tab(container, "终端 1"));
    expect(filesShown(container)).toBe(false);
    expect(files(container)).toHaveLength(1);
    await click(byText(container, ".tab", "文件"));
    expect(filesShown(container)).toBe(true);
    expect(bridge.callsOf("fs_home")).toHaveLength(1);
  });

  it.each([
    ["selects the rightmost terminal", 3, "终端 3", 3],
    ["opens a terminal when none is left", 0, "终端 2", 2],
  ])("the password card's terminal button %s", async (_name, tabsBefore, selected, opened) => {
    bridge.on("fs_home", failing("PASSWORD_CHANGE"));
    const { container } = await mount(view());
    if (tabsBefore === 0) await closeTab(container, "终端 1");
    else {
      await click(byText(container, "button", "+"));
      await click(byText(container, "button", "+"));
      await click(tab(container, "终端 1"));
    }
    await click(byText(container, ".tab", "文件"));
    await click(byText(container, "button", "打开终端修改密码"));
    expect(active(container)).toBe(selected);
    expect(filesShown(container)).toBe(false);
    expect(bridge.callsOf("term_open")).toHaveLength(opened);
  });
});
