// Hands the browser's downloads to ZAVRI through its native host. The same
// file runs as Chromium's service worker and as Firefox's background script.
//
// The rule that matters: the browser's own download is cancelled and erased
// only after ZAVRI has answered "accepted". No answer in time, a refusal, or
// any error leaves it running, so a download is never lost.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;

const HOST = "com.quelvane.zavri";
const MENU_ID = "zavri-download-link";
// The host answers at once; ZAVRI itself within this.
const ANSWER_MS = 2000;
// When no window ran, the host starts one and waits up to 10 s for it; it
// says so first ({"status":"starting"}), and the wait is this long from then.
const STARTING_MS = 12000;
const DEFAULT_MIN_BYTES = 1024 * 1024;
// Firefox has runtime.getBrowserInfo; Chromium-family browsers do not.
const PAUSE_HOLDS = !(api.runtime && typeof api.runtime.getBrowserInfo === "function");

// URLs of downloads this extension started itself (the context menu's
// fallback): the browser keeps those.
const ownDownloads = new Set();
let handedOver = 0;

function ask(message) {
  return new Promise((resolve) => {
    let port = null;
    let timer = null;
    let done = false;
    const finish = (answer) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { port && port.disconnect(); } catch (e) { /* already gone */ }
      resolve(answer);
    };
    const arm = (ms) => {
      clearTimeout(timer);
      timer = setTimeout(() => finish({ ok: false, result: "timeout", reason: "ZAVRI did not answer in time" }), ms);
    };
    try {
      port = api.runtime.connectNative(HOST);
    } catch (e) {
      resolve({ ok: false, reason: String(e) });
      return;
    }
    port.onMessage.addListener((m) => {
      if (m && m.status === "starting") {
        arm(STARTING_MS);
        return;
      }
      finish(m || { ok: false, reason: "empty answer" });
    });
    port.onDisconnect.addListener((p) => {
      const error = (p && p.error && p.error.message) || (api.runtime.lastError && api.runtime.lastError.message);
      finish({ ok: false, reason: error || "the native host closed the connection" });
    });
    arm(ANSWER_MS);
    port.postMessage(message);
  });
}

async function minBytes() {
  try {
    const stored = await api.storage.local.get({ min_bytes: DEFAULT_MIN_BYTES });
    const n = Number(stored.min_bytes);
    return Number.isFinite(n) && n >= 0 ? n : DEFAULT_MIN_BYTES;
  } catch (e) {
    return DEFAULT_MIN_BYTES;
  }
}

async function cookieHeader(url) {
  try {
    const cookies = await api.cookies.getAll({ url });
    return cookies.map((c) => `${c.name}=${c.value}`).join("; ");
  } catch (e) {
    return "";
  }
}

function baseName(path) {
  if (!path) return "";
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1] || "";
}

async function describe(url, finalUrl, referrer, filename, size) {
  return {
    type: "download",
    url,
    final_url: finalUrl || "",
    referrer: referrer || "",
    // The cookies for the URL ZAVRI will fetch: the final one when known.
    cookies: await cookieHeader(finalUrl || url),
    user_agent: navigator.userAgent,
    filename: filename || "",
    size: size > 0 ? size : 0,
  };
}

function accepted(answer) {
  return Boolean(answer && answer.ok === true && answer.result === "accepted");
}

async function showHandedOver(name) {
  handedOver += 1;
  try {
    await api.action.setBadgeBackgroundColor({ color: "#2563eb" });
    await api.action.setBadgeText({ text: String(handedOver) });
    await api.action.setTitle({ title: `ZAVRI: ${handedOver} download(s) handed over; last: ${name}` });
  } catch (e) { /* the badge is a courtesy */ }
}

async function showKept(reason) {
  try {
    await api.action.setTitle({ title: `ZAVRI: the browser kept the last download (${reason || "no answer"})` });
  } catch (e) { /* the badge is a courtesy */ }
}

async function handOff(item) {
  const url = item.finalUrl || item.url;
  if (!/^https?:/i.test(url)) return; // blob:, data: and file: stay with the browser
  if (item.incognito) return;         // private windows' cookies never leave the browser
  if (item.state !== "in_progress") return;
  const size = item.totalBytes > 0 ? item.totalBytes : (item.fileSize > 0 ? item.fileSize : 0);
  if (size > 0 && size < (await minBytes())) return;

  // Held while ZAVRI is asked, so a quick download cannot finish meanwhile.
  // Chromium holds a paused download's connection; Firefox drops it and can
  // resume only where the server allows, so there it runs on meanwhile.
  let paused = false;
  if (PAUSE_HOLDS) {
    try {
      await api.downloads.pause(item.id);
      paused = true;
    } catch (e) { /* it may have finished already */ }
  }

  const answer = await ask(await describe(item.url, item.finalUrl, item.referrer, baseName(item.filename), size));
  if (!accepted(answer)) {
    if (paused) {
      try { await api.downloads.resume(item.id); } catch (e) { /* nothing more to do */ }
    }
    await showKept(answer && (answer.reason || answer.error));
    return;
  }
  // ZAVRI has it: the browser's copy goes, partial file and list entry.
  try { await api.downloads.cancel(item.id); } catch (e) { /* already ended */ }
  try {
    const [now] = await api.downloads.search({ id: item.id });
    if (now && now.state === "complete" && now.exists) await api.downloads.removeFile(item.id);
  } catch (e) { /* nothing to remove */ }
  try { await api.downloads.erase({ id: item.id }); } catch (e) { /* already gone */ }
  await showHandedOver(baseName(item.filename) || baseName(new URL(url).pathname) || url);
}

api.downloads.onCreated.addListener((item) => {
  if (ownDownloads.delete(item.url)) return;
  handOff(item);
});

function createMenu() {
  try {
    api.contextMenus.removeAll(() => {
      api.contextMenus.create({ id: MENU_ID, title: "Download with ZAVRI", contexts: ["link"] });
    });
  } catch (e) { /* menus are optional */ }
}

api.runtime.onInstalled.addListener(createMenu);
api.runtime.onStartup.addListener(createMenu);

api.contextMenus.onClicked.addListener(async (info) => {
  if (info.menuItemId !== MENU_ID || !info.linkUrl) return;
  if (!/^https?:/i.test(info.linkUrl)) return;
  const answer = await ask(await describe(info.linkUrl, "", info.pageUrl, "", 0));
  if (accepted(answer)) {
    await showHandedOver(baseName(new URL(info.linkUrl).pathname) || info.linkUrl);
    return;
  }
  // Not taken: the browser downloads it itself, and keeps that download.
  await showKept(answer && (answer.reason || answer.error));
  ownDownloads.add(info.linkUrl);
  try {
    await api.downloads.download({ url: info.linkUrl });
  } catch (e) {
    ownDownloads.delete(info.linkUrl);
  }
});

// The options page asks through here, so it shares the host's name and timing.
api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (message && message.type === "zavri-ping") {
    ask({ type: "ping" }).then(sendResponse);
    return true;
  }
  return false;
});
