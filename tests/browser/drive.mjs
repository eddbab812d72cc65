// Drives an installed browser (Chromium, or Firefox) for one browser hand-off
// scenario and prints what happened as one JSON line on stdout.
//
//   node drive.mjs CONFIG_JSON
//
// CONFIG_JSON: {"browser": "chromium" | "firefox", "executable": path,
//               "extension": dir, "profile": dir, "downloads": dir,
//               "page": url, "selector": css, "extension_id": id,
//               "handed_file": path, "timeout_ms": n}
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

let result = { outcome: "timeout" };
try {
  let worker = null;
  if (!firefox) {
    const workerTarget = await browser.waitForTarget(
      (t) => t.type() === "service_worker" && t.url().startsWith(`chrome-extension://${config.extension_id}/`),
      { timeout: timeoutMs });
    worker = await workerTarget.worker();
    log("extension worker:", workerTarget.url());
  }

  const page = await browser.newPage();
  await page.goto(config.page, { waitUntil: "load", timeout: timeoutMs });
  await page.click(config.selector);
  log("clicked", config.selector);

  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (worker) {
      const badge = await worker.evaluate(() => chrome.action.getBadgeText({}));
      if (badge) {
        // Handed over: give the browser a moment to delete its partial file.
        await sleep(1000);
        result = { outcome: "handed", badge, downloads: await worker.evaluate(() => chrome.downloads.search({})) };
        break;
      }
      const items = await worker.evaluate(() => chrome.downloads.search({}));
      if (items.some((i) => i.state === "complete")) {
        result = { outcome: "browser", downloads: items };
        break;
      }
    } else {
      if (config.handed_file && fs.existsSync(config.handed_file)) {
        await sleep(1500);
        result = { outcome: "handed" };
        break;
      }
      // Finished: a file that stays the same for a while.
      const sizes = finishedSizes();
      if (sizes !== "{}") {
        await sleep(1000);
        if (finishedSizes() === sizes) {
          result = { outcome: "browser" };
          break;
        }
      }
    }
    await sleep(200);
  }
  if (worker) result.title = await worker.evaluate(() => chrome.action.getTitle({}));
} catch (e) {
  result = { outcome: "error", error: String(e && e.stack || e) };
} finally {
  result.files = listDownloads();
  await browser.close().catch(() => {});
}
process.stdout.write(JSON.stringify(result) + "\n");
