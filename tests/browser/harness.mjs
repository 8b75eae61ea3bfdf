// What every browser test file shares: the binary under test, a `sorrel serve`
// on a free loopback port, Debian's chromium (headless) and a page whose
// problems (console errors, failed requests, HTTP errors, requests leaving the
// page's origin) and tool calls are recorded.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import puppeteer from "puppeteer-core";

export const binary = process.env.SORREL_BINARY ?? resolve("../../build/sorrel");
export const browserPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
export const artifacts = process.env.SORREL_BROWSER_ARTIFACTS ?? resolve("../../build/browser-artifacts");
export const repository = resolve("../..");
export const kWait = { timeout: 15000 };

export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// Starts `sorrel serve` (execution off) with `args` and waits for its
// listening line.
export async function startServe(root, port, args = ["serve", "-root", root, "-addr", `127.0.0.1:${port}`]) {
  const child = spawn(binary, args, { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const { value } = await lines.next();
  assert.equal(value, `sorrel local http listening on http://127.0.0.1:${port}`);
  return child;
}

export async function stopServe(child) {
  if (!child || child.exitCode !== null) return;
  const ended = new Promise((done) => child.once("exit", done));
  child.kill("SIGTERM");
  await ended;
}

export async function launchBrowser(profile) {
  return puppeteer.launch({
    executablePath: browserPath,
    headless: false, // the flag below asks for the headless mode itself
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--user-data-dir=${profile}`, "--window-size=1366,900"],
    defaultViewport: { width: 1366, height: 900 },
  });
}

// Records what goes wrong on `page` into `problems` and every tool call into
// `calls` ({name, args}). While `watch.expectingErrors` is true, HTTP errors
// and the console lines Chromium writes for them are expected, not problems.
export function watchPage(page, base, problems, calls) {
  const watch = { expectingErrors: false };
  page.on("console", (message) => {
    if (watch.expectingErrors && /status of 4\d\d|Failed to load resource|ERR_CONNECTION_REFUSED/.test(message.text())) return;
    if (message.type() === "error" || message.type() === "warn") problems.push(`console ${message.type()}: ${message.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("dialog", async (dialog) => {
    problems.push(`a dialog opened: ${dialog.message()}`);
    await dialog.dismiss();
  });
  page.on("requestfailed", (request) => {
    if (!watch.expectingErrors) problems.push(`request failed: ${request.url()}`);
  });
  page.on("request", (request) => {
    if (!request.url().startsWith(base) && !request.url().startsWith("http://localhost:")) {
      problems.push(`request outside the page's origin: ${request.url()}`);
    }
    if (request.url().endsWith("/call")) {
      const body = JSON.parse(request.postData());
      calls.push({ name: body.name, args: body.arguments });
    }
  });
  page.on("response", (response) => {
    if (response.status() >= 400 && !watch.expectingErrors) problems.push(`HTTP ${response.status()} for ${response.url()}`);
  });
  return watch;
}

// Waits until the page shows the view its address names, sections that
// load after the view included.
export async function viewShown(page) {
  await page.waitForFunction(() => {
    const main = document.querySelector("main");
    return main && main.dataset.address === window.location.hash && !main.hasAttribute("aria-busy")
      && !main.querySelector("[aria-busy]") && main.querySelector("h1");
  }, kWait);
}

// The helpers a test uses on one page.
export function pageHelpers(page, artifactsDir = artifacts) {
  return {
    async open(hash) {
      await page.evaluate((h) => { window.location.hash = h; }, hash);
      await viewShown(page);
    },
    async shot(name) {
      await page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: true });
    },
    mainText: () => page.$eval("main", (main) => main.innerText),
  };
}
