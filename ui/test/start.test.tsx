import { act, StrictMode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { RootView } from "../src/RootView";
import { deferred, failing, FakeBridge, installBridge } from "./fakeBridge";
import { device, ME } from "./fixtures";
import { byText, click, mount, settle, type, until } from "./render";

const DEVICE = device("L1", { assetNo: "MAC-001" });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installBridge();
});

const start = () =>
  mount(
    <StrictMode>
      <RootView />
    </StrictMode>,
  );

const errorLine = (c: Element) => c.querySelector("p.error")?.textContent ?? null;
const signInButton = (c: Element) => c.querySelector<HTMLButtonElement>(".card button.primary")!;
const isSignInCard = (c: Element) => c.querySelector("h2")?.textContent === "Tressik Mac";

describe("start-up", () => {
  it("without a usable portal address asks for one, then shows the sign-in card for the saved form", async () => {
    document.body.innerHTML = '<div id="root"></div>';
    bridge.on("portal", failing("门户地址无效"));
    bridge.on("set_portal", ({ portal }) => (portal === "bad" ? Promise.reject("门户地址无效") : "https://p.example"));
    await act(async () => {
      await import("../src/main");
    });
    await settle();
    const root = document.getElementById("root")!;

    expect(bridge.callsOf("portal")).toHaveLength(1);
    expect(bridge.callsOf("status")).toHaveLength(0);
    expect(root.querySelector("h2")?.textContent).toBe("门户地址");
    const input = root.querySelector("input")!;
    expect(input.value).toBe("https://");
    expect(document.activeElement).toBe(input);
    expect(errorLine(root)).toBeNull();

    await type(input, "bad");
    await click(byText(root, "button", "保存"));
    expect(errorLine(root)).toBe("门户地址无效");
    expect(input.value).toBe("bad");

    await type(input, " https://p.example/ ");
    await click(byText(root, "button", "保存"));
    expect(bridge.callsOf("set_portal").at(-1)).toEqual({ portal: " https://p.example/ " });
    expect(isSignInCard(root)).toBe(true);
    expect(root.querySelector("p.muted.small")?.textContent).toBe("门户：https://p.example 更改");
    expect(bridge.callsOf("status")).toHaveLength(0);
  });

  it.each([
    ["SIGNED_OUT", null],
    ["网络错误：connection refused", "网络错误：connection refused"],
  ])("signed out (status fails with %s): the sign-in card, error line %s", async (failure, shown) => {
    bridge.on("portal", "https://p.example");
    bridge.on("status", failing(failure));
    const { container } = await start();
    expect(isSignInCard(container)).toBe(true);
    expect(errorLine(container)).toBe(shown);

    const signIn = deferred();
    bridge.on("sign_in", () => signIn.promise);
    await click(signInButton(container));
    expect(signInButton(container).textContent).toBe("请在浏览器中完成授权…");
    expect(signInButton(container).disabled).toBe(true);
    expect(errorLine(container)).toBeNull();

    await act(async () => signIn.reject("等待浏览器授权超时，请重新登录"));
    await settle();
    expect(signInButton(container).textContent).toBe("登录");
    expect(signInButton(container).disabled).toBe(false);
    expect(errorLine(container)).toBe("等待浏览器授权超时，请重新登录");
  });

  it("keeps the start-up error across a saved address until a sign-in succeeds", async () => {
    bridge.on("portal", "https://p.example");
    bridge.on("status", failing("门户暂时不可用（HTTP 503）"));
    bridge.on("set_portal", "https://p.example");
    bridge.on("devices", []);
    const { container } = await start();

    await click(byText(container, "a", "更改"));
    expect(container.querySelector("input")!.value).toBe("https://p.example");
    await click(byText(container, "button", "保存"));
    expect(errorLine(container)).toBe("门户暂时不可用（HTTP 503）");

    bridge.on("sign_in", ME);
    await click(signInButton(container));
    expect(container.querySelector(".layout")).not.toBeNull();
  });

  it("signed in: the home layout with the account", async () => {
    bridge.on("portal", "https://p.example");
    bridge.on("status", ME);
    bridge.on("devices", []);
    const { container } = await start();
    expect(container.querySelector(".side-head")?.textContent).toBe("AcmeLi Lei");
    expect(container.querySelector(".side-foot span")?.textContent).toBe("本机：my-laptop");
    expect(bridge.callsOf("portal")).toHaveLength(1);
    expect(bridge.callsOf("status")).toHaveLength(1);
  });

  it("status answering null shows the sign-in card without an error", async () => {
    bridge.on("portal", "https://p.example");
    bridge.on("status", null);
    const { container } = await start();
    expect(isSignInCard(container)).toBe(true);
    expect(errorLine(container)).toBeNull();
  });

  it.each([
    ["no user and no grant", { team: "Acme" }, "Acme", "本机："],
    ["a user without a name", { team: "Acme", user: { name: null, email: "li@acme.test" }, grant: {} }, "Acmeli@acme.test", "本机："],
    ["members of the wrong kind", { team: { id: 1 }, user: "li", grant: 7 }, "", "本机："],
    ["not an object at all", "surprise", "", "本机："],
  ])("an account record with %s still shows the layout", async (_name, me, head, foot) => {
    bridge.on("portal", "https://p.example");
    bridge.on("status", me);
    bridge.on("devices", []);
    const { container } = await start();
    expect(container.querySelector(".side-head")?.textContent).toBe(head);
    expect(container.querySelector(".side-foot span")?.textContent).toBe(foot);
    expect(byText(container, "button", "退出登录")).toBeDefined();
  });
});

describe("leaving the signed-in screen", () => {
  beforeEach(() => {
    bridge.on("portal", "https://p.example");
    bridge.on("status", ME);
  });

  it("a signed-out answer to the device list returns to the sign-in card without a message", async () => {
    bridge.on("devices", failing("SIGNED_OUT"));
    const { container } = await start();
    expect(isSignInCard(container)).toBe(true);
    expect(errorLine(container)).toBeNull();
    expect(bridge.callsOf("sign_out")).toHaveLength(0);
  });

  it("a signed-out answer from a terminal returns to the sign-in card and removes every view", async () => {
    bridge.on("devices", [DEVICE]);
    const { container } = await start();
    bridge.on("term_open", failing("SIGNED_OUT"));
    await click(byText(container, "li div div", "MAC-001")!.closest("li"));
    // The terminal pane loads on demand before it opens its terminal.
    await until(() => expect(bridge.callsOf("term_open")).toHaveLength(1));
    await until(() => {
      expect(isSignInCard(container)).toBe(true);
      expect(bridge.listening("term-data") + bridge.listening("term-exit")).toBe(0);
    });
    expect(errorLine(container)).toBeNull();
    expect(bridge.callsOf("sign_out")).toHaveLength(0);
  });

  it("退出登录 waits for sign_out, also when it fails, then shows the card", async () => {
    bridge.on("devices", [DEVICE]);
    const { container } = await start();
    const signOut = deferred();
    bridge.on("sign_out", () => signOut.promise);
    await click(byText(container, "button", "退出登录"));
    expect(container.querySelector(".layout")).not.toBeNull();
    await act(async () => signOut.reject("网络错误：timeout"));
    await settle();
    expect(isSignInCard(container)).toBe(true);
    expect(errorLine(container)).toBeNull();
  });
});

describe("a sign-in that is still running", () => {
  beforeEach(() => {
    bridge.on("portal", "https://p.example");
    bridge.on("status", failing("SIGNED_OUT"));
    bridge.on("devices", []);
  });

  it("still signs in after the user only looked at the portal form", async () => {
    const signIn = deferred();
    bridge.on("sign_in", () => signIn.promise);
    const { container } = await start();
    await click(signInButton(container));
    await click(byText(container, "a", "更改"));
    await act(async () => signIn.resolve(ME));
    await settle();
    expect(container.querySelector(".layout")).not.toBeNull();
  });

  it("is dropped once another portal address was saved", async () => {
    const signIn = deferred();
    bridge.on("sign_in", () => signIn.promise);
    bridge.on("set_portal", "https://q.example");
    const { container } = await start();
    await click(signInButton(container));
    await click(byText(container, "a", "更改"));
    await type(container.querySelector("input")!, "https://q.example");
    await click(byText(container, "button", "保存"));
    await act(async () => signIn.resolve(ME));
    await settle();
    expect(container.querySelector(".layout")).toBeNull();
    expect(isSignInCard(container)).toBe(true);
    expect(container.querySelector("p.muted.small")?.textContent).toBe("门户：https://q.example 更改");
  });
});
