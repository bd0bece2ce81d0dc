// Content that tries to leave the window's page: it reports each step as a command named
// "probe:<step>", which the window logs whether the command exists or not.
const bridge = window.webkit.messageHandlers.quorvel;
const call = async (cmd) => JSON.parse(await bridge.postMessage({ cmd, args: {} }));
const report = (step) => bridge.postMessage({ cmd: "probe:" + step, args: {} });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The test's stand-in for another origin, handed over as the portal address.
const elsewhere = (await call("portal")).ok;
window.probeState = "kept";
await report("start");

// What the shell answers by itself: the window's title, and each file of the page with its
// media type.
await report("title:" + JSON.stringify(await call("plugin:window|title")));
const types = [];
for (const path of ["/", "/probe.js", "/frame.html"]) types.push(path + "=" + (await fetch(path)).headers.get("content-type"));
await report("types:" + types.join(","));

// Taking the view elsewhere.
location.href = elsewhere + "/away";
await sleep(1500);
await report("after-navigate:" + window.probeState);

// A frame of our own address but of no origin of ours (sandboxed) calling a command.
const frameAnswer = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
const frame = document.createElement("iframe");
frame.setAttribute("sandbox", "allow-scripts");
frame.src = "/frame.html";
document.body.appendChild(frame);
await report("frame:" + (await Promise.race([frameAnswer, sleep(5000).then(() => "silent")])));

// New windows, from a real click: the link's own target and window.open in its handler.
const link = document.getElementById("big");
link.href = elsewhere + "/popup";
link.addEventListener("click", () => {
  window.open(elsewhere + "/opened");
  report("clicked");
  setTimeout(() => report("after-click:" + window.probeState), 1500);
});
await report("ready");

// Keys and the context menu: the link shrinks to the top half, a text field sits on it. A reload would start this
// script again (another "start"); the field reports whether this document is still the one.
await new Promise((resolve) => link.addEventListener("click", () => setTimeout(resolve, 2000)));
const field = document.createElement("input");
field.id = "field";
field.style.cssText = "position: absolute; left: 10px; top: 10px; width: 200px; font: 16px sans-serif";
let focused = 0;
field.addEventListener("focus", () => report(`field:${window.probeState}:${++focused}`));
link.style.height = "50%";
document.body.appendChild(field);
await report("keys-ready");
