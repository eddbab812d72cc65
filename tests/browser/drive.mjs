// Drives an installed browser (Chromium, or Firefox) for one browser hand-off
// scenario and prints what happened as one JSON line on stdout.
//
//   node drive.mjs CONFIG_JSON
//
// CONFIG_JSON: {"browser": "chromium" | "firefox", "executable": path,
//               "extension": dir, "profile": dir, "downloads": dir,
//               "page": url, "selector": css, "extension_id": id,
//               "handed_file": path, "timeout_ms": n,
//               "stop_worker": bool}
//
// stop_worker (Chromium): the extension's service worker is stopped before
// the click, as Chromium stops an idle one, so the click has to wake it.
//
// It loads the extension into a new profile, opens the page, clicks the link
// and waits until the hand-off shows (Chromium: the extension's badge;
// Firefox, whose extension pages the driver cannot reach: the test creates
// handed_file once ZAVRI's dialog opened) or the browser finished the
// download itself.
import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";

const config = JSON.parse(process.argv[2]);
const timeoutMs = config.timeout_ms ?? 60000;
const firefox = config.browser === "firefox";

function log(...args) {
  process.stderr.write(args.join(" ") + "\n");
}

function listDownloads() {
  try {
    return fs.readdirSync(config.downloads).sort();
  } catch (e) {
    return [];
  }
}

// The sizes of the browser's own finished-looking files: not one of the
// browsers' partial files, not empty (Firefox puts an empty placeholder at the
// final name while it writes beside it).
function finishedSizes() {
  const sizes = {};
  for (const f of listDownloads()) {
    if (/\.(crdownload|part)$/.test(f) || fs.existsSync(path.join(config.downloads, f + ".part"))) continue;
    const size = fs.statSync(path.join(config.downloads, f)).size;
    if (size > 0) sizes[f] = size;
  }
  return JSON.stringify(sizes);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

fs.mkdirSync(config.downloads, { recursive: true });

async function launchChromium() {
  // Downloads land where the profile says, without asking.
  fs.mkdirSync(path.join(config.profile, "Default"), { recursive: true });
  fs.writeFileSync(path.join(config.profile, "Default", "Preferences"), JSON.stringify({
    download: { default_directory: config.downloads, prompt_for_download: false, directory_upgrade: true },
    savefile: { default_directory: config.downloads },
  }));
  const args = [
    "--headless=new",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-gpu",
    "--disable-quic",
    `--disable-extensions-except=${config.extension}`,
    `--load-extension=${config.extension}`,
  ];
  // Chromium refuses to start as root without this, and it turns off the
  // sandbox, so it is passed only then.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return puppeteer.launch({
    executablePath: config.executable,
    headless: false, // the flag above selects the new headless mode
    userDataDir: config.profile,
    args,
    ignoreDefaultArgs: ["--disable-extensions", "--enable-automation",
      "--disable-component-extensions-with-background-pages"],
    protocolTimeout: timeoutMs,
    timeout: timeoutMs,
  });
}

async function launchFirefox() {
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: config.executable,
    headless: true,
    userDataDir: config.profile,
    protocolTimeout: timeoutMs,
    timeout: timeoutMs,
    extraPrefsFirefox: {
      "browser.download.dir": config.downloads,
      "browser.download.folderList": 2,
      "browser.download.useDownloadDir": true,
      "browser.download.always_ask_before_handling_new_types": false,
      "browser.download.start_downloads_in_tmp_dir": false,
    },
  });
  const id = await browser.installExtension(config.extension);
  log("extension installed:", id);
  // The driver cannot see Firefox's background page start; give it time to
  // register its download listener before the click.
  await sleep(2000);
  return browser;
}

const browser = firefox ? await launchFirefox() : await launchChromium();

const workerUrl = `chrome-extension://${config.extension_id}/`;

async function extensionWorker(ms = timeoutMs) {
  const target = await browser.waitForTarget(
    (t) => t.type() === "service_worker" && t.url().startsWith(workerUrl), { timeout: ms });
  return target.worker();
}

// Stops the extension's worker the way Chromium stops an idle one, and waits
// until it is gone.
async function stopWorker(page) {
  const helper = await browser.newPage();
  const session = await helper.createCDPSession();
  await session.send("ServiceWorker.enable");
  await session.send("ServiceWorker.stopAllWorkers");
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline
         && browser.targets().some((t) => t.type() === "service_worker" && t.url().startsWith(workerUrl))) {
    await sleep(100);
  }
  await session.detach().catch(() => {});
  await helper.close().catch(() => {});
}

let result = { outcome: "timeout" };
let worker = null;
// Evaluates fn in the extension's worker; a worker that was stopped and
// started again meanwhile is found again. Undefined while none can be reached
// (the driver cannot always see a worker that Chromium started again).
async function inWorker(fn) {
  for (let attempt = 0; attempt < 3; ++attempt) {
    try {
      if (!worker) worker = await extensionWorker(2000);
      return await worker.evaluate(fn);
    } catch (e) {
      worker = null;
      await sleep(250);
    }
  }
  return undefined;
}

// Finished: a file that stays the same for a while.
async function browserFinished() {
  const sizes = finishedSizes();
  if (sizes === "{}") return false;
  await sleep(1000);
  return finishedSizes() === sizes;
}

try {
  if (!firefox) {
    worker = await extensionWorker();
    log("extension worker started");
  }

  const page = await browser.newPage();
  await page.goto(config.page, { waitUntil: "load", timeout: timeoutMs });
  if (worker && config.stop_worker) {
    await stopWorker(page);
    worker = null;
    log("extension worker stopped");
  }
  // Clicked from the page itself: nothing here waits on the extension's worker.
  await page.evaluate((selector) => document.querySelector(selector).click(), config.selector);
  log("clicked", config.selector);
  const chromium = !firefox;

  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (chromium) {
      const badge = await inWorker(() => chrome.action.getBadgeText({}));
      if (badge === undefined) {
        if (await browserFinished()) {
          result = { outcome: "browser", worker: "not reachable" };
          break;
        }
        continue;
      }
      if (badge) {
        // Handed over: give the browser a moment to delete its partial file.
        await sleep(1000);
        result = { outcome: "handed", badge, downloads: await inWorker(() => chrome.downloads.search({})) };
        break;
      }
      const items = (await inWorker(() => chrome.downloads.search({}))) ?? [];
      if (items.some((i) => i.state === "complete")) {
        result = { outcome: "browser", downloads: items };
        break;
      }
    } else {
      if (config.handed_file && fs.existsSync(config.handed_file)) {
        // ZAVRI's dialog opened: Firefox's own download goes once ZAVRI has
        // answered; wait for its files to go (or to stay, finished).
        const settle = Date.now() + timeoutMs / 2;
        while (Date.now() < settle && listDownloads().length > 0) await sleep(200);
        result = { outcome: "handed" };
        break;
      }
      if (await browserFinished()) {
        result = { outcome: "browser" };
        break;
      }
    }
    await sleep(200);
  }
  if (chromium) {
    result.title = await inWorker(() => chrome.action.getTitle({}));
    result.handed_count = await inWorker(async () => (await chrome.storage.session.get({ handed: 0 })).handed);
  }
} catch (e) {
  result = { outcome: "error", error: String(e && e.stack || e) };
} finally {
  result.files = listDownloads();
  await browser.close().catch(() => {});
}
process.stdout.write(JSON.stringify(result) + "\n");
