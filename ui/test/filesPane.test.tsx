import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { Entry } from "../src/api";
import { FilesPane } from "../src/FilesPane";
import { deferred, failing, FakeBridge, installBridge } from "./fakeBridge";
import { byText, click, mount, settle, type } from "./render";

function file(path: string, extra: Partial<Entry> = {}): Entry {
  return { name: path.slice(path.lastIndexOf("/") + 1), path, isDir: false, isLink: false, size: 2048, mtime: 1714971845, ...extra };
}
const dir = (path: string, extra: Partial<Entry> = {}) => file(path, { isDir: true, size: 64, ...extra });

// A small remote tree; fs_list answers from it and fails for anything else.
let tree: Record<string, Entry[]>;
let bridge: FakeBridge;
beforeEach(() => {
  tree = {
    "/Users/anna": [dir("/Users/anna/Documents"), dir("/Users/anna/.ssh"), file("/Users/anna/a.txt"), file("/Users/anna/b.txt")],
    "/Users/anna/Documents": [file("/Users/anna/Documents/report.pdf")],
    "/Users": [dir("/Users/anna")],
    "/": [dir("/Users")],
  };
  bridge = installBridge();
  bridge.on("fs_home", "/Users/anna");
  bridge.on("fs_list", ({ path }: Record<string, unknown>) => {
    const list = tree[path as string];
    if (!list) throw "文件操作失败：No such file";
    return list;
  });
});

async function pane(props: { visible?: boolean } = {}) {
  const onSignedOut = vi.fn();
  const onOpenTerminal = vi.fn();
  const element = (visible: boolean) => (
    <FilesPane lease="L1" visible={visible} onSignedOut={onSignedOut} onOpenTerminal={onOpenTerminal} />
  );
  const view = await mount(element(props.visible ?? true));
  return { ...view, onSignedOut, onOpenTerminal, show: (visible: boolean) => view.rerender(element(visible)) };
}

const button = (c: Element, text: string) => byText(c, "button", text) as HTMLButtonElement | undefined;
const rowNames = (c: Element) => [...c.querySelectorAll("tbody tr")].map((r) => r.querySelector("td")!.textContent);
const crumbs = (c: Element) => c.querySelector(".crumbs")!.textContent;
const banner = (c: Element) => c.querySelector(".banner.error span")?.textContent ?? null;
const status = (c: Element) => c.querySelector(".statusbar span")!.textContent;
const row = (c: Element, name: string) => [...c.querySelectorAll("tbody tr")].find((r) => r.querySelector("td")!.textContent!.includes(name))!;
const card = (c: Element) => c.querySelector(".card");

async function clickRow(c: Element, name: string, mods: MouseEventInit = {}) {
  await act(async () => {
    row(c, name).dispatchEvent(new MouseEvent("click", { bubbles: true, ...mods }));
  });
}
async function dblclickRow(c: Element, name: string) {
  await clickRow(c, name);
  await act(async () => {
    row(c, name).dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
  });
  await settle();
}

describe("FilesPane browsing", () => {
  it("opens the home folder with folders first, hidden names left out, and its crumbs", async () => {
    const { container } = await pane();
    expect(bridge.callsOf("fs_home")).toEqual([{ lease: "L1" }]);
    expect(bridge.callsOf("fs_list")).toEqual([{ lease: "L1", path: "/Users/anna" }]);
    expect(rowNames(container)).toEqual(["📁Documents", "📄a.txt", "📄b.txt"]);
    expect(row(container, "a.txt").textContent).toBe("📄a.txt2.0 KB2024/5/6 05:04:05");
    expect(row(container, "Documents").querySelector(".num")!.textContent).toBe("");
    expect([...container.querySelectorAll(".crumbs > span")].map((s) => s.textContent)).toEqual(["/", "Users", "/anna"]);
    expect(container.querySelector<HTMLElement>(".crumbs")!.title).toBe("/Users/anna");
    expect(status(container)).toBe("3 项");
    expect(button(container, "↑")!.disabled).toBe(false);
    expect(button(container, "下载")!.disabled).toBe(true);
    expect(button(container, "删除")!.disabled).toBe(true);
  });

  it("shows no folder, no crumbs and disabled buttons until the home folder has loaded", async () => {
    const home = deferred<string>();
    bridge.on("fs_home", () => home.promise);
    const { container } = await pane();
    expect(crumbs(container)).toBe("");
    expect(status(container)).toBe("0 项");
    for (const text of ["↑", "⟳", "新建文件夹", "上传文件", "上传文件夹", "下载", "删除"]) {
      expect(button(container, text)!.disabled).toBe(true);
    }
    expect(container.querySelector(".overlay")).toBeNull();
    expect(container.querySelector("p.muted.pad")).toBeNull();
  });

  it("goes up, into folders by double-click and along crumbs; a file's double-click only selects it", async () => {
    tree["/Users/anna"].push(dir("/Users/anna/docs-link", { isLink: true }));
    tree["/Users/anna/docs-link"] = [];
    const { container } = await pane();
    expect(row(container, "docs-link").textContent).toContain("docs-link ↪");
    await dblclickRow(container, "a.txt");
    expect(bridge.callsOf("fs_list")).toHaveLength(1);
    expect(status(container)).toBe("4 项，已选 1 项");

    await dblclickRow(container, "docs-link");
    expect(crumbs(container)).toBe("/Users/anna/docs-link");
    expect(container.querySelector("p.muted.pad")!.textContent).toBe("空文件夹（可把文件拖到这里上传）");
    await click(button(container, "↑"));
    expect(crumbs(container)).toBe("/Users/anna");
    await click(byText(container, ".crumbs a", "Users"));
    expect(crumbs(container)).toBe("/Users");
    await click(button(container, "↑"));
    expect(crumbs(container)).toBe("/");
    expect(rowNames(container)).toEqual(["📁Users"]);
    expect(button(container, "↑")!.disabled).toBe(true);
    expect(bridge.callsOf("fs_list").map((a) => a.path)).toEqual(["/Users/anna", "/Users/anna/docs-link", "/Users/anna", "/Users", "/"]);
  });

  it("keeps folder, rows and selection when a load fails and clears the banner on the next load", async () => {
    const { container } = await pane();
    await clickRow(container, "b.txt");
    tree["/Users"] = undefined as unknown as Entry[];
    await click(byText(container, ".crumbs a", "Users"));
    expect(banner(container)).toBe("文件操作失败：No such file");
    expect(crumbs(container)).toBe("/Users/anna");
    expect(status(container)).toBe("3 项，已选 1 项");
    expect(row(container, "b.txt").className).toBe("sel");
    await click(button(container, "⟳"));
    expect(banner(container)).toBeNull();
    expect(status(container)).toBe("3 项");
  });

  it("shows the overlay over the old rows while a load runs; the last load to finish wins", async () => {
    const { container } = await pane();
    const slow = deferred<Entry[]>();
    const fast = deferred<Entry[]>();
    bridge.on("fs_list", ({ path }: Record<string, unknown>) => (path === "/" ? slow.promise : fast.promise));
    await click(byText(container, ".crumbs a", "/"));
    await click(byText(container, ".crumbs a", "Users"));
    expect(container.querySelector(".overlay")!.textContent).toBe("加载中…");
    expect(rowNames(container)).toHaveLength(3);
    await act(async () => fast.resolve(tree["/Users"]));
    await settle();
    expect(container.querySelector(".overlay")).toBeNull();
    expect(crumbs(container)).toBe("/Users");
    await act(async () => slow.resolve(tree["/"]));
    await settle();
    expect(crumbs(container)).toBe("/");
  });

  it("sorts by the clicked column and flips on a second click", async () => {
    tree["/Users/anna"] = [file("/Users/anna/big", { size: 9000 }), file("/Users/anna/small", { size: 10 })];
    const { container } = await pane();
    const heads = () => [...container.querySelectorAll("th")].map((th) => th.textContent);
    expect(heads()).toEqual(["名称 ▲", "大小", "修改时间"]);
    await click(byText(container, "th", "大小"));
    expect(rowNames(container)).toEqual(["📄small", "📄big"]);
    await click(byText(container, "th", "大小 ▲"));
    expect(heads()).toEqual(["名称", "大小 ▼", "修改时间"]);
    expect(rowNames(container)).toEqual(["📄big", "📄small"]);
  });

  it("keeps hidden selected entries selected when they are hidden again", async () => {
    tree["/Users/anna"] = [file("/Users/anna/.a"), file("/Users/anna/.b")];
    const { container } = await pane();
    expect(status(container)).toBe("0 项");
    expect(container.querySelector("p.muted.pad")).not.toBeNull();
    const hidden = container.querySelector<HTMLInputElement>(".statusbar input")!;
    await click(hidden);
    expect(rowNames(container)).toEqual(["📄.a", "📄.b"]);
    await clickRow(container, ".a");
    await clickRow(container, ".b", { ctrlKey: true });
    await click(hidden);
    expect(status(container)).toBe("0 项，已选 2 项");
    expect(button(container, "删除")!.disabled).toBe(false);
  });

  it("leaves the signed-in screens on SIGNED_OUT without a banner", async () => {
    bridge.on("fs_home", failing("SIGNED_OUT"));
    const { container, onSignedOut } = await pane();
    expect(onSignedOut).toHaveBeenCalledTimes(1);
    expect(banner(container)).toBeNull();
  });

  it("keeps its folder and does not reload while hidden and shown again", async () => {
    const { container, show } = await pane();
    await clickRow(container, "a.txt");
    await show(false);
    expect(container.querySelector<HTMLElement>(".files")!.style.display).toBe("none");
    await show(true);
    await settle();
    expect(container.querySelector<HTMLElement>(".files")!.style.display).toBe("flex");
    expect(bridge.callsOf("fs_list")).toHaveLength(1);
    expect(bridge.callsOf("recheck")).toHaveLength(0);
    expect(status(container)).toBe("3 项，已选 1 项");
  });
});

describe("FilesPane new folder", () => {
  async function create(c: Element, name: string) {
    await click(button(c, "新建文件夹"));
    const input = c.querySelector<HTMLInputElement>("form.banner input")!;
    expect(document.activeElement).toBe(input);
    await type(input, name);
    await act(async () => {
      c.querySelector("form.banner")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    await settle();
  }

  it("sends the trimmed name, closes the form and reloads", async () => {
    bridge.on("fs_mkdir", "/Users/anna/new");
    const { container } = await pane();
    await create(container, "  new  ");
    expect(bridge.callsOf("fs_mkdir")).toEqual([{ lease: "L1", dir: "/Users/anna", name: "new" }]);
    expect(container.querySelector("form.banner")).toBeNull();
    expect(bridge.callsOf("fs_list")).toHaveLength(2);
  });

  it("sends nothing for a blank name", async () => {
    const { container } = await pane();
    await create(container, "   ");
    expect(bridge.callsOf("fs_mkdir")).toHaveLength(0);
    expect(container.querySelector("form.banner")).toBeNull();
  });

  it("shows the core's refusal in the banner without reloading", async () => {
    bridge.on("fs_mkdir", failing("无效的名称：a/b"));
    const { container } = await pane();
    await create(container, "a/b");
    expect(banner(container)).toBe("无效的名称：a/b");
    expect(container.querySelector("form.banner")).toBeNull();
    expect(bridge.callsOf("fs_list")).toHaveLength(1);
  });
});

describe("FilesPane deletion", () => {
  let answer: boolean;
  beforeEach(() => {
    answer = true;
    bridge.on("fs_count", [4, 1]);
    bridge.on("fs_delete", 5);
    bridge.on("plugin:dialog|message", () => answer);
  });

  async function selectTwo(c: Element) {
    await clickRow(c, "b.txt");
    await clickRow(c, "Documents", { metaKey: true });
  }

  it("counts, asks and deletes the selection in the order it was picked, then reloads", async () => {
    const { container } = await pane();
    await selectTwo(container);
    await click(button(container, "删除"));
    const paths = ["/Users/anna/b.txt", "/Users/anna/Documents"];
    expect(bridge.callsOf("fs_count")).toEqual([{ lease: "L1", paths }]);
    expect(bridge.callsOf("plugin:dialog|message")).toEqual([
      {
        message: "删除选中的 2 项？\n\n共 4 个文件、1 个文件夹，删除后无法恢复。",
        title: "删除",
        kind: "warning",
        okLabel: "删除",
        cancelLabel: "取消",
      },
    ]);
    expect(bridge.callsOf("fs_delete")).toEqual([{ lease: "L1", paths }]);
    expect(bridge.callsOf("fs_list")).toHaveLength(2);
    expect(status(container)).toBe("3 项");
  });

  it("changes nothing when the question is declined", async () => {
    answer = false;
    const { container } = await pane();
    await selectTwo(container);
    await click(button(container, "删除"));
    expect(bridge.callsOf("fs_delete")).toHaveLength(0);
    expect(bridge.callsOf("fs_list")).toHaveLength(1);
    expect(container.querySelector(".overlay")).toBeNull();
    expect(status(container)).toBe("3 项，已选 2 项");
  });

  it.each([
    ["counting", "fs_count"],
    ["asking", "plugin:dialog|message"],
  ])("asks nothing more when 删除 is pressed again while %s, and asks again once answered", async (_name, cmd) => {
    answer = false;
    const { container } = await pane();
    await selectTwo(container);
    const pending = deferred<unknown>();
    const answerOf = cmd === "fs_count" ? [4, 1] : false;
    bridge.on(cmd, () => pending.promise);
    await click(button(container, "删除"));
    await click(button(container, "删除"));
    expect(bridge.callsOf("fs_count")).toHaveLength(1);
    expect(bridge.callsOf("plugin:dialog|message")).toHaveLength(cmd === "fs_count" ? 0 : 1);
    await act(async () => pending.resolve(answerOf));
    await settle();
    expect(bridge.callsOf("plugin:dialog|message")).toHaveLength(1);

    bridge.on(cmd, cmd === "fs_count" ? [4, 1] : false);
    await click(button(container, "删除"));
    expect(bridge.callsOf("fs_count")).toHaveLength(2);
    expect(bridge.callsOf("plugin:dialog|message")).toHaveLength(2);
  });

  it.each([
    ["counting", "fs_count"],
    ["asking", "plugin:dialog|message"],
    ["deleting", "fs_delete"],
  ])("reloads and then shows the failure while %s", async (_name, cmd) => {
    const { container } = await pane();
    await selectTwo(container);
    bridge.on(cmd, failing("文件操作失败：Permission denied"));
    await click(button(container, "删除"));
    expect(bridge.callsOf("fs_list")).toHaveLength(2);
    expect(banner(container)).toBe("文件操作失败：Permission denied");
    expect(status(container)).toBe("3 项");
  });

  it("shows the card when the deletion meets PASSWORD_CHANGE", async () => {
    const { container } = await pane();
    await selectTwo(container);
    bridge.on("fs_delete", failing("PASSWORD_CHANGE"));
    await click(button(container, "删除"));
    expect(card(container)!.querySelector("h3")!.textContent).toBe("请先修改初始密码");
  });
});

describe("FilesPane names that are not text", () => {
  // b"a\xff" lists as "a\uFFFD", the same path as the file that is really named so; only its
  // raw path tells it apart.
  const RAW_FILE = "\u0000L1VzZXJzL2FubmEvYf8=";
  const RAW_DIR = "\u0000L1VzZXJzL2FubmEvZP4=";
  beforeEach(() => {
    tree["/Users/anna"] = [
      dir("/Users/anna/Documents"),
      dir("/Users/anna/d\uFFFD", { rawPath: RAW_DIR }),
      file("/Users/anna/a\uFFFD", { rawPath: RAW_FILE }),
      file("/Users/anna/a\uFFFD"),
    ];
    bridge.on("fs_count", [1, 0]);
    bridge.on("fs_delete", 1);
    bridge.on("plugin:dialog|message", true);
    bridge.on("plugin:dialog|open", "/Downloads");
    bridge.on("transfer_start", null);
  });
  const rowsOf = (c: Element) => [...c.querySelectorAll("tbody tr")];

  it("selects, downloads and deletes a row by what reaches its own file", async () => {
    const { container } = await pane();
    expect(rowNames(container)).toEqual(["📁Documents", "📁d\uFFFD", "📄a\uFFFD", "📄a\uFFFD"]);
    await act(async () => {
      rowsOf(container)[2].dispatchEvent(new MouseEvent("click", { bubbles: true }));
    });
    expect(rowsOf(container).map((r) => r.className === "sel")).toEqual([false, false, true, false]);

    await click(button(container, "下载"));
    expect(bridge.callsOf("transfer_start")).toEqual([
      expect.objectContaining({ direction: "download", sources: [RAW_FILE], target: "/Downloads" }),
    ]);

    await click(button(container, "删除"));
    expect(bridge.callsOf("fs_count")).toEqual([{ lease: "L1", paths: [RAW_FILE] }]);
    expect(bridge.callsOf("plugin:dialog|message")[0]).toMatchObject({ message: expect.stringMatching(/^删除“a\uFFFD”？/) });
    expect(bridge.callsOf("fs_delete")).toEqual([{ lease: "L1", paths: [RAW_FILE] }]);
  });

  it("leaves no row of a listing behind in the next one", async () => {
    const { container } = await pane();
    await dblclickRow(container, "Documents");
    expect(rowNames(container)).toEqual(["📄report.pdf"]);
  });

  it("does not open a folder whose path it cannot show, and says so", async () => {
    const { container } = await pane();
    await act(async () => {
      rowsOf(container)[1].dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    });
    await settle();
    expect(bridge.callsOf("fs_list")).toEqual([{ lease: "L1", path: "/Users/anna" }]);
    expect(banner(container)).toMatch(/^无法打开该文件夹/);
    expect(crumbs(container)).toBe("/Users/anna");
  });
});

describe("FilesPane password card", () => {
  beforeEach(() => {
    bridge.on("fs_home", failing("PASSWORD_CHANGE"));
  });

  it("replaces the browser and re-checks only when shown again", async () => {
    const { container, show, onOpenTerminal } = await pane();
    expect(container.querySelector(".toolbar")).toBeNull();
    expect(card(container)!.closest(".files")!.className).toBe("files");
    expect(bridge.callsOf("recheck")).toHaveLength(0);
    await click(button(container, "打开终端修改密码"));
    expect(onOpenTerminal).toHaveBeenCalledTimes(1);

    bridge.on("recheck", false);
    await show(false);
    await show(true);
    await settle();
    expect(bridge.callsOf("recheck")).toEqual([{ lease: "L1" }]);
    expect(card(container)!.querySelector(".error")!.textContent).toBe("仍需修改密码：请在终端中按提示完成修改。");
    expect(button(container, "我已修改，重试")!.disabled).toBe(false);
  });

  it("comes back to the browser at the home folder after a successful re-check", async () => {
    const { container } = await pane();
    const ready = deferred<boolean>();
    bridge.on("recheck", () => ready.promise);
    await click(button(container, "我已修改，重试"));
    expect(button(container, "正在检查…")!.disabled).toBe(true);
    bridge.on("fs_home", "/Users/anna");
    await act(async () => ready.resolve(true));
    await settle();
    expect(card(container)).toBeNull();
    expect(crumbs(container)).toBe("/Users/anna");
  });

  it("never runs two re-checks at once", async () => {
    const { container, show } = await pane();
    const ready = deferred<boolean>();
    bridge.on("recheck", () => ready.promise);
    await click(button(container, "我已修改，重试"));
    await show(false);
    await show(true);
    await show(false);
    await show(true);
    expect(bridge.callsOf("recheck")).toHaveLength(1);
    await act(async () => ready.resolve(false));
    await settle();
    expect(button(container, "我已修改，重试")!.disabled).toBe(false);
  });

  it.each([
    ["a failing home folder keeps the card with its text", "fs_home", "SSH 连接失败：timeout", true, "SSH 连接失败：timeout"],
    ["a rejected re-check shows its text on the card", "recheck", "请求失败（HTTP 502）", true, "请求失败（HTTP 502）"],
    ["PASSWORD_CHANGE from the listing brings the card back", "fs_list", "PASSWORD_CHANGE", true, null],
  ])("%s", async (_name, cmd, text, cardShown, shownText) => {
    const { container } = await pane();
    bridge.on("recheck", true);
    if (cmd !== "fs_home") bridge.on("fs_home", "/Users/anna");
    bridge.on(cmd, failing(text));
    await click(button(container, "我已修改，重试"));
    expect(card(container) !== null).toBe(cardShown);
    expect(card(container)!.querySelector(".error")?.textContent ?? null).toBe(shownText);
  });

  it("keeps an earlier error on the card while the re-check runs; SIGNED_OUT leaves", async () => {
    const { container, onSignedOut } = await pane();
    bridge.on("recheck", false);
    await click(button(container, "我已修改，重试"));
    const pending = deferred<boolean>();
    bridge.on("recheck", () => pending.promise);
    await click(button(container, "我已修改，重试"));
    expect(card(container)!.querySelector(".error")!.textContent).toBe("仍需修改密码：请在终端中按提示完成修改。");
    await act(async () => pending.reject("SIGNED_OUT"));
    await settle();
    expect(onSignedOut).toHaveBeenCalledTimes(1);
  });
});

describe("FilesPane large folders", () => {
  it("draws only the rows around the view and keeps positions true across the window", async () => {
    const names = Array.from({ length: 3000 }, (_, i) => `f${String(i).padStart(4, "0")}`);
    tree["/Users/anna"] = names.map((n) => file(`/Users/anna/${n}`));
    const height = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
    Object.defineProperty(Element.prototype, "clientHeight", {
      configurable: true,
      get() {
        return (this as HTMLElement).classList.contains("table-wrap") ? 520 : 0;
      },
    });
    try {
      const { container } = await pane();
      const wrap = container.querySelector<HTMLElement>(".table-wrap")!;
      const drawn = () => [...container.querySelectorAll("tbody tr:not(.gap)")].map((r) => r.textContent!.slice(2, 7));
      const scrollTo = async (top: number) => {
        wrap.scrollTop = top;
        await act(async () => {
          wrap.dispatchEvent(new Event("scroll"));
        });
      };
      expect(drawn().length).toBeLessThan(200);
      expect(drawn()[0]).toBe("f0000");
      expect(container.querySelectorAll("tbody tr.gap")).toHaveLength(1);

      await scrollTo(26 * 1500);
      expect(drawn()).toContain("f1500");
      expect(drawn()).not.toContain("f0000");
      expect(container.querySelectorAll("tbody tr.gap")).toHaveLength(2);
      await clickRow(container, "f1500");

      await scrollTo(0);
      await clickRow(container, "f0010", { shiftKey: true });
      expect(status(container)).toBe("3000 项，已选 1491 项");
      expect(row(container, "f0010").className).toBe("sel");
    } finally {
      Object.defineProperty(Element.prototype, "clientHeight", height);
    }
  });

  it("stays up when the row pitch reads differently per window, and follows the scroll position into the next listing", async () => {
    const names = Array.from({ length: 3000 }, (_, i) => `f${String(i).padStart(4, "0")}`);
    tree["/Users/anna"] = names.map((n) => file(`/Users/anna/${n}`));
    const height = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
    const rect = HTMLTableRowElement.prototype.getBoundingClientRect;
    Object.defineProperty(Element.prototype, "clientHeight", {
      configurable: true,
      get() {
        return (this as HTMLElement).classList.contains("table-wrap") ? 520 : 0;
      },
    });
    // As WebKit does after a tall gap: the rows read a pixel closer together in one window
    // than in the others.
    const index = (tr: Element) => Number(tr.textContent!.slice(3, 7));
    HTMLTableRowElement.prototype.getBoundingClientRect = function (this: HTMLTableRowElement) {
      const first = this.parentElement!.querySelector("tr:not(.gap)")!;
      const pitch = index(first) === 640 ? 25 : 26;
      return { top: index(this) * pitch, height: pitch } as DOMRect;
    };
    try {
      const { container } = await pane();
      const wrap = container.querySelector<HTMLElement>(".table-wrap")!;
      const drawn = () => [...container.querySelectorAll("tbody tr:not(.gap)")].map((r) => r.textContent!.slice(2, 7));
      wrap.scrollTop = 18000;
      await act(async () => {
        wrap.dispatchEvent(new Event("scroll"));
      });
      expect(drawn()).toContain("f0692");

      await click(byText(container, "a", "Users")!);
      await settle();
      // The short listing fits: the browser puts the scroll position back to the top.
      wrap.scrollTop = 0;
      await dblclickRow(container, "anna");
      expect(crumbs(container)).toBe("/Users/anna");
      expect(drawn()[0]).toBe("f0000");
    } finally {
      Object.defineProperty(Element.prototype, "clientHeight", height);
      HTMLTableRowElement.prototype.getBoundingClientRect = rect;
    }
  });
});
