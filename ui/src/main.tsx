import "@xterm/xterm/css/xterm.css";
import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { RootView } from "./RootView";

// No menu of the web view's own (it offers reloading, which would lose every terminal tab):
// text fields keep their editing menu, the terminal brings its own.
window.addEventListener("contextmenu", (e) => {
  const target = e.target instanceof Element ? e.target : null;
  if (!target?.closest("input, textarea, [contenteditable]")) e.preventDefault();
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <RootView />
  </StrictMode>,
);
