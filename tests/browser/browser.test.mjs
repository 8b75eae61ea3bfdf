// The workspace browser in Debian's chromium, headless, against a real
// `sorrel serve` on 127.0.0.1 with a seeded workspace. Screenshots go to
// build/browser-artifacts/ (or $SORREL_BROWSER_ARTIFACTS).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import puppeteer from "puppeteer-core";
import { kXSSTitle, seedWorkspace } from "./seed.mjs";

const binary = process.env.SORREL_BINARY ?? resolve("../../build/sorrel");
const browserPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const artifacts = process.env.SORREL_BROWSER_ARTIFACTS ?? resolve("../../build/browser-artifacts");
const kWait = { timeout: 15000 };

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// Starts `sorrel serve` (execution off) and waits for its listening line.
async function startServe(root, port) {
  const child = spawn(binary, ["serve", "-root", root, "-addr", `127.0.0.1:${port}`], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const { value } = await lines.next();
  assert.equal(value, `sorrel local http listening on http://127.0.0.1:${port}`);
  return child;
}

describe("workspace browser", () => {
  let root;
  let profile;
  let serve;
  let browser;
  let page;
  let base;
  let ids;
  const problems = [];
  const toolsCalled = [];

  // A tool call made by the test itself, as any local client would.
  async function callTool(name, args = {}) {
    const response = await fetch(`${base}/call`, { method: "POST", body: JSON.stringify({ name, arguments: args }) });
    assert.equal(response.status, 200, `${name} answered ${response.status}`);
    return response.json();
  }

  async function open(hash) {
    await page.evaluate((h) => { window.location.hash = h; }, hash);
    await page.waitForFunction(() => document.querySelector("main h1") && !document.querySelector("main[aria-busy]"), kWait);
  }

  async function shot(name) {
    await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
  }

  const mainText = () => page.$eval("main", (main) => main.innerText);

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    root = mkdtempSync(join(tmpdir(), "sorrel-browser-"));
    profile = mkdtempSync(join(tmpdir(), "sorrel-chromium-"));
    ids = await seedWorkspace(binary, root);
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    serve = await startServe(root, port);
    browser = await puppeteer.launch({
      executablePath: browserPath,
      headless: false, // the flag below asks for the headless mode itself
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        `--user-data-dir=${profile}`, "--window-size=1366,900"],
      defaultViewport: { width: 1366, height: 900 },
    });
    page = await browser.newPage();
    page.on("console", (message) => {
      if (message.type() === "error" || message.type() === "warn") problems.push(`console ${message.type()}: ${message.text()}`);
    });
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("dialog", async (dialog) => {
      problems.push(`a dialog opened: ${dialog.message()}`);
      await dialog.dismiss();
    });
    page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
    page.on("request", (request) => {
      if (!request.url().startsWith(base) && !request.url().startsWith("http://localhost:")) {
        problems.push(`request outside the page's origin: ${request.url()}`);
      }
      if (request.url().endsWith("/call")) toolsCalled.push(JSON.parse(request.postData()).name);
    });
    page.on("response", (response) => {
      if (response.status() >= 400) problems.push(`HTTP ${response.status()} for ${response.url()}`);
    });
  });

  after(async () => {
    await browser?.close();
    serve?.kill("SIGTERM");
    if (root) rmSync(root, { recursive: true, force: true });
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  test("the page loads with its counts and no console errors", async () => {
    const response = await page.goto(`${base}/ui/`, { waitUntil: "networkidle0" });
    assert.equal(response.status(), 200);
    await page.waitForFunction(() => document.querySelector("main h1")?.textContent.startsWith("Overview"), kWait);
    const text = await mainText();
    assert.match(text, /Records\s+5/);
    assert.match(text, /Action receipts\s+2/);
    assert.match(text, /Deploy checklist v2/); // newest records, from the briefing
    await shot("01-overview");
    assert.deepEqual(problems, []);
  });

  test("the keyboard reaches the content first", async () => {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Skip to content");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "main");
    assert.equal(await page.evaluate(() => window.location.hash), "#/overview");
    const unlabelled = await page.$$eval("main input, main select, main textarea",
      (controls) => controls.filter((c) => !c.labels || c.labels.length === 0).length);
    assert.equal(unlabelled, 0);
  });

  test("search finds a seeded record", async () => {
    await page.type("main form[role=search] input", "zebra crossing");
    await Promise.all([
      page.keyboard.press("Enter"),
      page.waitForFunction(() => document.querySelector("main h1")?.textContent === "Search" && document.querySelector("main a[href^='#/record/']"), kWait),
    ]);
    const links = await page.$$eval("main section a[href^='#/record/']", (as) => as.map((a) => a.textContent));
    assert.deepEqual(links, ["Searchable zebra note"]);
    await shot("02-search");
    await Promise.all([page.click("main section a[href^='#/record/']"), page.waitForFunction(() => document.querySelector("main h1")?.textContent === "Searchable zebra note", kWait)]);
    // Keyboard focus moves to the opened view.
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "H1");
  });

  test("a record's history, corrections and supersession show", async () => {
    await open(`#/record/${encodeURIComponent(ids.checklist)}`);
    const history = await page.$eval("ol.timeline", (ol) => ol.innerText);
    assert.match(history, /Created/);
    assert.match(history, /draft\s*→\s*active/);
    assert.match(history, /reviewed by the on-call lead/);
    assert.match(history, /Correction[\s\S]*typo in the summary[\s\S]*How we deploy on Tuesdays/);
    assert.match(history, /Superseded/);
    const chain = await page.$eval("ol.chain", (ol) => ol.innerText);
    assert.match(chain, /Deploy checklist \(this|Deploy checklist[\s\S]*Deploy checklist v2/);
    const related = await page.$$eval("main section a[href^='#/record/']", (as) => as.map((a) => a.textContent));
    assert.ok(related.includes("Deploy checklist v2"));
    await shot("03-record");
    // The picture for the README: the top of a record with its history.
    await page.screenshot({ path: join(artifacts, "workspace-browser.png"), clip: { x: 0, y: 0, width: 1366, height: 1000 } });

    await open(`#/record/${encodeURIComponent(ids.successor)}`);
    assert.match(await page.$eval("ol.chain", (ol) => ol.innerText), /Deploy checklist[\s\S]*Deploy checklist v2[\s\S]*this record/);
  });

  test("a capability's version snapshots show what each refinement changed", async () => {
    await open(`#/capability/${encodeURIComponent(ids.train)}`);
    const versions = await page.$eval("ol.versions", (ol) => ol.innerText);
    assert.match(versions, /Refinement 1[\s\S]*Refinement 2/);
    const diffs = await page.$$eval("table.diff", (tables) => tables.map((t) => [...t.querySelectorAll("tbody tr")].map((tr) => tr.innerText.split("\t").map((s) => s.trim()))));
    assert.deepEqual(diffs[0], [["title", "Release train", "Release train v2"]]);
    assert.deepEqual(diffs[1].map((row) => row[0]), ["purpose", "version"]);
    assert.deepEqual(diffs[1][1], ["version", "0.1.0", "0.2.0"]);
    await shot("04-capability");
  });

  test("a promotion with an authorization is stored", async () => {
    await open(`#/capability/${encodeURIComponent(ids.drill)}`);
    await page.type("textarea[name=authorization]", "Approved by Dana after the March drill");
    await page.click("form.operator button[type=submit]");
    await page.waitForSelector("dialog#confirm[open]", kWait);
    assert.match(await page.$eval("#confirm-call", (pre) => pre.textContent), /^promote_capability /);
    await shot("05-confirm-promotion");
    await page.click("#confirm-ok");
    await page.waitForFunction(() => document.querySelector("main .meta .badge")?.textContent === "active", kWait);

    const stored = await callTool("get_capability", { id: ids.drill });
    assert.equal(stored.status, "active");
    assert.equal(stored.transitions.length, 1);
    assert.equal(stored.transitions[0].from, "draft");
    assert.equal(stored.transitions[0].reason, "authorization: Approved by Dana after the March drill");
    assert.match(await mainText(), /Approved by Dana after the March drill/);
    await shot("06-promoted");
  });

  test("a record whose title is markup shows as text and runs nothing", async () => {
    await open(`#/record/${encodeURIComponent(ids.hostile)}`);
    assert.equal(await page.$eval("main h1", (h1) => h1.textContent), kXSSTitle);
    assert.match(await mainText(), /<script>window.__bodyRan = true<\/script><b>not bold<\/b>/);
    assert.equal(await page.$$eval("main img, main script, main b, main i", (found) => found.length), 0);
    await open("#/records?order=oldest");
    assert.ok((await page.$$eval("main table a", (as) => as.map((a) => a.textContent))).includes(kXSSTitle));
    assert.equal(await page.$$eval("main img", (found) => found.length), 0);
    assert.equal(await page.evaluate(() => window.__bodyRan), undefined);
    await shot("07-markup-as-text");
  });

  test("runs, receipts with output, artifacts and actions show", async () => {
    await open(`#/run/${encodeURIComponent(ids.run)}`);
    assert.match(await mainText(), /smoke check passed: 12 of 12/);
    await open("#/receipts");
    const receipts = await mainText();
    assert.match(receipts, /Action run: action_smoke_check[\s\S]*smoke check passed: 12 of 12/);
    assert.match(receipts, /Open docs\/runbook.md and follow section 2/);
    await shot("08-receipts");
    await open(`#/artifact/${encodeURIComponent(ids.artifact)}`);
    assert.match(await mainText(), /documents\s+Deploy checklist v2|documents[\s\S]*record_/);
    await open("#/actions");
    const actions = await page.$$eval("main table a", (as) => as.map((a) => a.textContent).sort());
    assert.deepEqual(actions, ["Read the runbook", "Smoke check"]);
  });

  test("the page opened as http://localhost works the same", async () => {
    const local = base.replace("127.0.0.1", "localhost");
    await page.goto(`${local}/ui/#/records`, { waitUntil: "networkidle0" });
    await page.waitForFunction(() => document.querySelector("main h1")?.textContent === "Records", kWait);
    assert.ok((await page.$$eval("main table a", (as) => as.length)) > 0);
  });

  test("nothing was run and nothing went wrong", async () => {
    const starters = ["run_action", "run_capability", "run_trigger", "start_capability_run", "start_ability_run"];
    for (const name of toolsCalled) assert.ok(!starters.includes(name), name);
    assert.ok(toolsCalled.includes("promote_capability"));
    assert.equal((await callTool("list_runs", { kind: "action_receipt" })).count, 2);
    assert.equal((await callTool("list_runs", {})).count, 1);
    assert.deepEqual(problems, []);
  });
});
