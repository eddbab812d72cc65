// Hands the browser's downloads to ZAVRI through its native host. The same
// file runs as Chromium's service worker and as Firefox's background script.
//
// The rule that matters: the browser lets go of a download only when ZAVRI
// answered "accepted", which it does once it holds the download. Then the
// browser's download is cancelled and its list entry erased, and only while it
// is still incomplete: a download the browser finished meanwhile stays as it
// is. This extension never deletes a file from disk. Any other answer, no
// answer or an error resumes the browser's own download.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;

const HOST = "com.quelvane.zavri";
const MENU_ID = "zavri-download-link";
// The host says "pending" at once, with how long it waits for the user's
// decision; it always answers by then. These are only for a host that breaks.
const FIRST_ANSWER_MS = 15000;
const AFTER_HOST_MS = 15000;
// How long Chromium may take to settle a download's name before it is asked.
const NAME_WAIT_MS = 5000;
// Requests that were not a GET (a form's POST), by URL, for this long.
const FORM_MEMORY_MS = 60000;
const DEFAULT_MIN_BYTES = 1024 * 1024;
// Firefox has runtime.getBrowserInfo; Chromium-family browsers do not.
const FIREFOX = Boolean(api.runtime && typeof api.runtime.getBrowserInfo === "function");
const FAMILY = FIREFOX ? "firefox" : "chromium";
// Chromium holds a paused download's connection; Firefox drops it and can
// resume only where the server allows, so there it runs on meanwhile.
const PAUSE_HOLDS = !FIREFOX;

// URLs of downloads this extension started itself (the context menu's
// fallback): the browser keeps those.
const ownDownloads = new Set();
const formRequests = new Map();
const names = new Map();      // download id -> the name Chromium settled on
const nameWaiters = new Map(); // download id -> resolve

// Kept in the session's storage, so a worker that was stopped and started
// again counts on and resumes what it held.
const session = api.storage && api.storage.session;
async function sessionGet(key, fallback) {
  try {
    if (session) return (await session.get({ [key]: fallback }))[key];
  } catch (e) { /* no session storage: memory only */ }
  return memory[key] ?? fallback;
}
async function sessionSet(key, value) {
  memory[key] = value;
  try {
    if (session) await session.set({ [key]: value });
  } catch (e) { /* memory only */ }
}
const memory = {};

// Downloads paused by a worker that is gone never got their answer: they are
// resumed first, before this worker holds any of its own.
const recovered = (async () => {
  const held = await sessionGet("held", []);
  for (const id of held) {
    try {
      const [item] = await api.downloads.search({ id });
      if (item && item.state === "in_progress" && item.paused) await api.downloads.resume(id);
    } catch (e) { /* gone */ }
  }
  await sessionSet("held", []);
})();

async function hold(id, on) {
  const held = new Set(await sessionGet("held", []));
  if (on) held.add(id); else held.delete(id);
  await sessionSet("held", [...held]);
}

function newId() {
  if (globalThis.crypto && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function ask(message) {
  return new Promise((resolve) => {
    let port = null;
    let timer = null;
    let done = false;
    const finish = (answer) => {
      if (done) return; // a late answer is no answer
      done = true;
      clearTimeout(timer);
      try { port && port.disconnect(); } catch (e) { /* already gone */ }
      resolve(answer);
    };
    const arm = (ms) => {
      clearTimeout(timer);
      timer = setTimeout(() => finish({ ok: false, reason: "ZAVRI's host did not answer" }), ms);
    };
    try {
      port = api.runtime.connectNative(HOST);
    } catch (e) {
      resolve({ ok: false, reason: String(e) });
      return;
    }
    port.onMessage.addListener((m) => {
      if (m && m.status === "pending") {
        const ms = Number(m.timeout_ms);
        arm((Number.isFinite(ms) && ms > 0 ? ms : 0) + AFTER_HOST_MS);
        return;
      }
      finish(m || { ok: false, reason: "empty answer" });
    });
    port.onDisconnect.addListener((p) => {
      const error = (p && p.error && p.error.message) || (api.runtime.lastError && api.runtime.lastError.message);
      finish({ ok: false, reason: error || "the native host closed the connection" });
    });
    arm(FIRST_ANSWER_MS);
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

// The method of the request behind url when it was not a GET.
function formMethod(...urls) {
  const now = Date.now();
  for (const [u, f] of formRequests) if (now - f.at > FORM_MEMORY_MS) formRequests.delete(u);
  for (const u of urls) {
    const f = u && formRequests.get(u);
    if (f) return f.method;
  }
  return "GET";
}

if (api.webRequest && api.webRequest.onBeforeRequest) {
  try {
    api.webRequest.onBeforeRequest.addListener((d) => {
      if (d.method && d.method !== "GET") formRequests.set(d.url, { method: d.method, at: Date.now() });
    }, { urls: ["<all_urls>"], types: ["main_frame", "sub_frame"] });
  } catch (e) { /* without it a form's download is still probed by ZAVRI */ }
}

// Chromium settles a download's name after it is created; the name it would
// use is noted here and left as it is.
if (api.downloads.onDeterminingFilename) {
  api.downloads.onDeterminingFilename.addListener((item, suggest) => {
    names.set(item.id, item.filename);
    const waiter = nameWaiters.get(item.id);
    if (waiter) waiter(item.filename);
    suggest();
  });
}

async function suggestedName(item) {
  if (item.filename) return baseName(item.filename);
  if (names.has(item.id)) return baseName(names.get(item.id));
  const name = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(""), NAME_WAIT_MS);
    nameWaiters.set(item.id, (n) => { clearTimeout(timer); resolve(n); });
  });
  nameWaiters.delete(item.id);
  names.delete(item.id);
  if (name) return baseName(name);
  try {
    const [now] = await api.downloads.search({ id: item.id });
    return baseName(now && now.filename);
  } catch (e) {
    return "";
  }
}

async function describe(url, finalUrl, referrer, filename, size, extra) {
  return {
    type: "download",
    id: newId(),
    browser: FAMILY,
    url,
    final_url: finalUrl || "",
    referrer: referrer || "",
    // The cookies for the URL ZAVRI will fetch: the final one when known.
    cookies: await cookieHeader(finalUrl || url),
    user_agent: navigator.userAgent,
    filename: filename || "",
    size: size > 0 ? size : 0,
    min_bytes: await minBytes(),
    method: "GET",
    ...extra,
  };
}

function accepted(answer) {
  return Boolean(answer && answer.ok === true && answer.result === "accepted");
}

async function showHandedOver(name) {
  const count = (await sessionGet("handed", 0)) + 1;
  await sessionSet("handed", count);
  try {
    await api.action.setBadgeBackgroundColor({ color: "#2563eb" });
    await api.action.setBadgeText({ text: String(count) });
    await api.action.setTitle({ title: `ZAVRI: ${count} download(s) handed over; last: ${name}` });
  } catch (e) { /* the badge is a courtesy */ }
}

async function showKept(reason) {
  try {
    await api.action.setTitle({ title: `ZAVRI: the browser kept the last download (${reason || "no answer"})` });
  } catch (e) { /* the badge is a courtesy */ }
}

async function current(id) {
  try {
    const [item] = await api.downloads.search({ id });
    return item || null;
  } catch (e) {
    return null;
  }
}

async function handOff(item) {
  const url = item.finalUrl || item.url;
  if (!/^https?:/i.test(url)) return; // blob:, data: and file: stay with the browser
  if (item.incognito) return;         // private windows' cookies never leave the browser
  if (item.state !== "in_progress") return; // finished before this worker woke: the browser's
  const min = await minBytes();
  const size = item.totalBytes > 0 ? item.totalBytes : (item.fileSize > 0 ? item.fileSize : 0);
  if (size > 0 && size < min) return;
  await recovered;

  // Held while ZAVRI is asked, so a quick download cannot finish meanwhile.
  let paused = false;
  if (PAUSE_HOLDS) {
    try {
      await hold(item.id, true);
      await api.downloads.pause(item.id);
      paused = true;
    } catch (e) {
      await hold(item.id, false); // it may have finished already
    }
  }
  const name = await suggestedName(item);
  const answer = await ask(await describe(item.url, item.finalUrl, item.referrer, name, size,
    { method: formMethod(item.url, item.finalUrl) }));
  const now = await current(item.id);

  if (accepted(answer)) {
    // ZAVRI holds it. The browser's download goes only while incomplete:
    // cancelling removes the browser's own partial data, and then its entry.
    if (now && now.state !== "complete") {
      let cancelled = false;
      try {
        await api.downloads.cancel(item.id);
        cancelled = true;
      } catch (e) { /* it finished meanwhile: it stays */ }
      if (cancelled) {
        try { await api.downloads.erase({ id: item.id }); } catch (e) { /* already gone */ }
      }
    }
    await hold(item.id, false);
    await showHandedOver(name || baseName(new URL(url).pathname) || url);
    return;
  }
  if (paused && now && now.state === "in_progress" && now.paused) {
    try { await api.downloads.resume(item.id); } catch (e) { /* nothing more to do */ }
  }
  await hold(item.id, false);
  await showKept(answer && (answer.reason || answer.error));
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

// ZAVRI's window notes which browsers' extensions reach it.
function hello() {
  ask({ type: "ping", browser: FAMILY }).catch(() => {});
}

api.runtime.onInstalled.addListener(() => { createMenu(); hello(); });
api.runtime.onStartup.addListener(() => { createMenu(); hello(); });

api.contextMenus.onClicked.addListener(async (info) => {
  if (info.menuItemId !== MENU_ID || !info.linkUrl) return;
  if (!/^https?:/i.test(info.linkUrl)) return;
  const answer = await ask(await describe(info.linkUrl, "", info.pageUrl, "", 0, {}));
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
    ask({ type: "ping", browser: FAMILY }).then(sendResponse);
    return true;
  }
  return false;
});
