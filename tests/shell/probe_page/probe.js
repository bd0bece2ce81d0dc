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
