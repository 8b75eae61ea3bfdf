// The page on a workspace no agent has used yet, after `sorrel init`, and with
// its server gone and back; and the lines `./dev.sh run` ends with, followed
// as a person would (start the printed command, open the printed address).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  artifacts, binary, freePort, kWait, launchBrowser, pageHelpers, repository, startServe, stopServe,
  viewShown, watchPage,
} from "./harness.mjs";

describe("workspace browser states", () => {
  let root;
  let profile;
  let serve;
  let browser;
  let page;
  let port;
  let base;
  let watch;
  let open;
  let shot;
  let mainText;
  const problems = [];
  const calls = [];

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    root = mkdtempSync(join(tmpdir(), "sorrel-browser-empty-"));
    profile = mkdtempSync(join(tmpdir(), "sorrel-chromium-empty-"));
    port = await freePort();
    base = `http://127.0.0.1:${port}`;
    serve = await startServe(root, port);
    browser = await launchBrowser(profile);
    page = await browser.newPage();
    watch = watchPage(page, base, problems, calls);
    ({ open, shot, mainText } = pageHelpers(page));
  });

  after(async () => {
    await browser?.close();
    await stopServe(serve);
    if (root) rmSync(root, { recursive: true, force: true });
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  test("an empty workspace says how to connect an agent", async () => {
    await page.goto(`${base}/ui/`, { waitUntil: "networkidle0" });
    await viewShown(page);
    const start = await page.$eval("section[aria-labelledby='s-getting-started']", (s) => s.innerText);
    assert.match(start, /Nothing is stored in local-agent yet/);
    assert.ok(start.includes(`sorrel init --root ${root} --workspace local-agent`), start);
    assert.match(start, /the README's section Connect it to your agent host shows/);
    await shot("30-light-first-run");
    for (const [hash, says] of [
      ["#/records", /No records yet\. An agent stores records with submit_record/],
      ["#/capabilities", /No capabilities yet\. An agent drafts capabilities/],
      ["#/artifacts", /No artifacts yet\./],
      ["#/actions", /No actions yet\./],
      ["#/runs", /No runs yet\. A run is logged when/],
      ["#/receipts", /No receipts yet\./],
    ]) {
      await open(hash);
      assert.match(await mainText(), says, hash);
      assert.match(await mainText(), /Connect it to your agent host/, hash);
    }
    await open("#/records?q=anything");
    assert.match(await mainText(), /No record matches these filters\.\s+Clear the filters/);
    assert.deepEqual(problems, []);
  });

  test("after sorrel init the page says only its record is there", async () => {
    const printed = execFileSync(binary, ["init", "-root", root], { encoding: "utf8" });
    // init's own output stays its two lines.
    assert.equal(printed.split("\n").length, 3, printed);
    // As a person would see it: the overview, reloaded.
    await open("#/overview");
    await page.reload({ waitUntil: "networkidle0" });
    await viewShown(page);
    const start = await page.$eval("section[aria-labelledby='s-getting-started']", (s) => s.innerText);
    assert.match(start, /Only the record that sorrel init writes is here/);
    assert.deepEqual(problems, []);
  });

  test("a server that stopped is named, and Try again recovers once it is back", async () => {
    await stopServe(serve);
    await watchingErrors(async () => {
      await open("#/records");
      assert.equal(await page.$eval("main h1", (h1) => h1.textContent), "sorrel serve does not answer");
      const said = await page.$eval("main .error", (p) => p.textContent);
      assert.match(said, /^The call of (runtime_status|retrieve_records) got no answer: cannot reach sorrel serve at 127\.0\.0\.1:\d+/);
      await shot("31-light-server-gone");
    });
    serve = await startServe(root, port);
    await page.click("main button");
    await page.waitForFunction(() => document.querySelector("main h1")?.textContent === "Records", kWait);
    assert.match(await mainText(), /Local Sorrel initialized/);
    assert.deepEqual(problems, []);
  });

  // Runs `action` while failed requests are expected.
  async function watchingErrors(action) {
    watch.expectingErrors = true;
    try {
      await action();
    } finally {
      watch.expectingErrors = false;
    }
  }

  test("./dev.sh run ends with how to open the page, and that works as printed", async () => {
    const help = execFileSync("bash", ["-c", 'source ./dev.sh && browse_help "$@"', "dev.sh", binary, root, "local-agent"],
      { cwd: repository, encoding: "utf8" });
    const lines = help.split("\n").map((l) => l.trim()).filter(Boolean);
    const command = lines.find((l) => l.startsWith(`${binary} serve `));
    assert.equal(command, `${binary} serve --root ${root} --workspace local-agent`);
    const address = lines.find((l) => l.startsWith("http://"));
    assert.equal(address, "http://127.0.0.1:38789/ui/");
    // The printed command, on a free port instead of the default one (which
    // another program on this machine may hold).
    const otherPort = await freePort();
    const printedServe = await startServe(root, otherPort,
      [...command.split(" ").slice(1), "-addr", `127.0.0.1:${otherPort}`]);
    try {
      const other = await browser.newPage();
      await other.goto(address.replace("38789", String(otherPort)), { waitUntil: "networkidle0" });
      await viewShown(other);
      assert.match(await other.$eval("main h1", (h1) => h1.textContent), /^Overview local-agent/);
      await other.close();
    } finally {
      await stopServe(printedServe);
    }
  });
});
