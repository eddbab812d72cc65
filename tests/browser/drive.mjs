// Drives the installed Chromium for one browser hand-off scenario and prints
// what happened as one JSON line on stdout.
//
//   node drive.mjs CONFIG_JSON
//
// CONFIG_JSON: {"chromium": path, "extension": dir, "profile": dir,
//               "downloads": dir, "page": url, "selector": css,
//               "extension_id": id, "timeout_ms": n}
//
// It loads the extension into a new profile, opens the page, clicks the link
// and waits until either the extension shows a hand-off on its badge (and the
// browser's download is gone) or the browser finished the download itself.
import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";

const config = JSON.parse(process.argv[2]);
const timeoutMs = config.timeout_ms ?? 60000;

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Downloads land where the profile says, without asking.
fs.mkdirSync(path.join(config.profile, "Default"), { recursive: true });
fs.mkdirSync(config.downloads, { recursive: true });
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

const browser = await puppeteer.launch({
  executablePath: config.chromium,
  headless: false, // the flag above selects the new headless mode
  userDataDir: config.profile,
  args,
  ignoreDefaultArgs: ["--disable-extensions", "--enable-automation", "--disable-component-extensions-with-background-pages"],
  protocolTimeout: timeoutMs,
  timeout: timeoutMs,
});

let result = { outcome: "timeout" };
try {
  const workerTarget = await browser.waitForTarget(
    (t) => t.type() === "service_worker" && t.url().startsWith(`chrome-extension://${config.extension_id}/`),
    { timeout: timeoutMs });
  const worker = await workerTarget.worker();
  log("extension worker:", workerTarget.url());

  const page = await browser.newPage();
  await page.goto(config.page, { waitUntil: "load", timeout: timeoutMs });
  await page.click(config.selector);
  log("clicked", config.selector);

  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const badge = await worker.evaluate(() => chrome.action.getBadgeText({}));
    const items = await worker.evaluate(() => chrome.downloads.search({}));
    const complete = items.filter((i) => i.state === "complete");
    if (badge) {
      // Handed over: give the browser a moment to delete its partial file.
      await sleep(1000);
      result = { outcome: "handed", badge, downloads: await worker.evaluate(() => chrome.downloads.search({})) };
      break;
    }
    if (complete.length > 0) {
      result = { outcome: "browser", downloads: items };
      break;
    }
    await sleep(200);
  }
  result.title = await worker.evaluate(() => chrome.action.getTitle({}));
} catch (e) {
  result = { outcome: "error", error: String(e && e.stack || e) };
} finally {
  result.files = listDownloads();
  await browser.close().catch(() => {});
}
process.stdout.write(JSON.stringify(result) + "\n");
