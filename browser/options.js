// The options page: the size below which the browser keeps a download, and
// whether ZAVRI answers.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const MIB = 1024 * 1024;
const DEFAULT_MIN_BYTES = MIB;

const min = document.getElementById("min");
const status = document.getElementById("status");

async function load() {
  const stored = await api.storage.local.get({ min_bytes: DEFAULT_MIN_BYTES });
  min.value = String(Number(stored.min_bytes) / MIB);
}

async function save() {
  const mib = Number(min.value);
  if (!Number.isFinite(mib) || mib < 0) {
    status.textContent = "Enter a size of 0 MiB or more.";
    return;
  }
  await api.storage.local.set({ min_bytes: Math.round(mib * MIB) });
  status.textContent = "Saved.";
}

async function ping() {
  const answer = await api.runtime.sendMessage({ type: "zavri-ping" });
  if (answer && answer.ok) {
    status.textContent = `ZAVRI ${answer.version}: integration is ${answer.integration ? "on" : "off"}`
      + (answer.running ? "." : " (not running).");
  } else {
    status.textContent = `ZAVRI is not reachable: ${(answer && (answer.reason || answer.error)) || "no answer"}`;
  }
}

document.getElementById("save").addEventListener("click", save);
load().then(ping);
