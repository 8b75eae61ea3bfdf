// The workspace browser in Debian's chromium, headless, against a real
// `sorrel serve` on 127.0.0.1 with a seeded workspace. Screenshots go to
// build/browser-artifacts/ (or $SORREL_BROWSER_ARTIFACTS).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { kXSSTitle, seedWorkspace } from "./seed.mjs";
import {
  artifacts, binary, freePort, kWait, launchBrowser, pageHelpers, startServe, viewShown, watchPage,
} from "./harness.mjs";

describe("workspace browser", () => {
  let root;
  let profile;
  let serve;
  let browser;
  let page;
  let base;
  let ids;
  let watch;
  let open;
  let shot;
  let mainText;
  const problems = [];
  const calls = [];
  const toolsCalled = [];

  // A tool call made by the test itself, as any local client would.
  async function callTool(name, args = {}) {
    const response = await fetch(`${base}/call`, { method: "POST", body: JSON.stringify({ name, arguments: args }) });
    assert.equal(response.status, 200, `${name} answered ${response.status}`);
    return response.json();
  }

  // Runs `action` while the HTTP errors it causes are expected.
  async function expectingErrors(action) {
    watch.expectingErrors = true;
    try {
      await action();
    } finally {
      watch.expectingErrors = false;
    }
  }

  const texts = (selector) => page.$$eval(selector, (els) => els.map((el) => el.innerText.replace(/\s+/g, " ").trim()));

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    root = mkdtempSync(join(tmpdir(), "sorrel-browser-"));
    profile = mkdtempSync(join(tmpdir(), "sorrel-chromium-"));
    ids = await seedWorkspace(binary, root);
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    serve = await startServe(root, port);
    browser = await launchBrowser(profile);
    page = await browser.newPage();
    watch = watchPage(page, base, problems, calls);
    page.on("request", (request) => {
      if (request.url().endsWith("/call")) toolsCalled.push(JSON.parse(request.postData()).name);
    });
    ({ open, shot, mainText } = pageHelpers(page));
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

  test("the overview takes a handful of calls, and / and typing search without Enter", async () => {
    calls.length = 0;
    // A full load (the query makes it another document than the one open).
    await page.goto(`${base}/ui/?again#/overview`, { waitUntil: "networkidle0" });
    await viewShown(page);
    await page.waitForFunction(() => !document.querySelector("main").innerText.includes("Checking the records"), kWait);
    const names = calls.map((c) => c.name);
    // The counts (runtime_status with its breakdown, which the header reads
    // too), the briefing, and the workspace checks.
    assert.equal(names.length, 3, names.join(", "));
    assert.deepEqual([...new Set(names)].sort(), ["get_briefing", "govern_workspace", "runtime_status"]);
    assert.ok(calls.some((c) => c.name === "runtime_status" && c.args.breakdown === true));
    const text = await mainText();
    assert.match(text, /Records by kind[\s\S]*decision\s+1/);
    assert.match(text, /Capabilities by status[\s\S]*superseded\s+1/);
    await shot("10-light-overview");

    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement?.name), "q");
    calls.length = 0;
    // Typing pauses half-way: the view turns into the search while the box
    // keeps the focus and the letters typed after the pause.
    await page.keyboard.type("zeb", { delay: 20 });
    await page.waitForFunction(() => document.querySelector("main h1")?.textContent === "Search", kWait);
    await page.keyboard.type("ra", { delay: 20 });
    await page.waitForFunction(() => window.location.hash === "#/search?q=zebra"
      && document.querySelector("main").dataset.address === window.location.hash
      && document.querySelector("main a[href^='#/record/']"), kWait);
    assert.equal(await page.evaluate(() => document.activeElement?.value), "zebra");
    assert.deepEqual(await texts("main section a[href^='#/record/']"), ["Searchable zebra note"]);
    const searched = calls.map((c) => c.name);
    for (const overviewOnly of ["get_briefing", "govern_workspace"]) assert.ok(!searched.includes(overviewOnly), searched.join(", "));
    // Ranked where the tools rank.
    for (const c of calls.filter((c) => ["retrieve_records", "find_capabilities", "get_relevant_context"].includes(c.name))) {
      assert.equal(c.args.match, "any", JSON.stringify(c));
    }
  });

  test("the whole-workspace search groups runs and receipts too, with counts and marked snippets", async () => {
    await open("#/search?q=smoke");
    const groups = await texts("main section.result-group h2");
    for (const expected of ["Actions 1", "Runs 1", "Action receipts 1"]) assert.ok(groups.includes(expected), groups.join(" | "));
    assert.match(await page.$eval("main .summary", (p) => p.textContent), /results for “smoke”/);
    const runs = await page.$eval("main section.result-group:has(a[href^='#/run/'])", (s) => s.innerText);
    assert.match(runs, /Release train, week 12[\s\S]*smoke/);
    const marks = await page.$$eval("main mark", (ms) => ms.map((m) => m.textContent.toLowerCase()));
    assert.ok(marks.length >= 3, marks.join(","));
    assert.ok(marks.every((m) => m === "smoke"), marks.join(","));
    await shot("11-light-search");

    // A snippet of stored markup is text; only the marks are elements.
    await open("#/search?q=bold");
    const snippet = await page.$eval("main .snippet", (p) => p.textContent);
    assert.match(snippet, /<script>window.__bodyRan = true<\/script><b>not bold<\/b>/);
    assert.equal(await page.$$eval("main b, main script, main img", (found) => found.length), 0);
    assert.deepEqual(await page.$$eval("main .snippet mark", (ms) => ms.map((m) => m.textContent)), ["bold"]);
    assert.equal(await page.evaluate(() => window.__bodyRan), undefined);
  });

  test("records filter by choices with counts as soon as one is picked, newest first", async () => {
    await open("#/records");
    assert.equal(await page.$$eval("main form.filters button", (buttons) => buttons.length), 0);
    const { breakdown } = await callTool("runtime_status", { breakdown: true });
    const kinds = await texts("main select[name=kind] option");
    for (const [kind, n] of Object.entries(breakdown.records.kind)) assert.ok(kinds.includes(`${kind} (${n})`), kinds.join(", "));
    assert.ok((await texts("main select[name=status] option")).includes("superseded (1)"));
    assert.ok((await texts("main select[name=tag] option")).includes("deploy (2)"));
    const oldestFirst = (await callTool("retrieve_records", {})).records.map((r) => r.title);
    assert.deepEqual(await texts("main table tbody tr td:first-child a"), oldestFirst.slice().reverse());
    assert.match(await page.$eval("main .summary", (p) => p.textContent), /^5 records\. Newest first\./);

    await page.focus("main select[name=kind]");
    await page.select("main select[name=kind]", "decision");
    await page.waitForFunction(() => window.location.hash.includes("kind=decision")
      && document.querySelector("main").dataset.address === window.location.hash, kWait);
    assert.deepEqual(await texts("main table tbody tr td:first-child a"), ["Rollback decision"]);
    assert.equal(await page.evaluate(() => document.activeElement?.name), "kind");
    assert.match(await page.$eval("main .summary", (p) => p.textContent), /^1 record matches/);

    await open("#/records");
    await page.select("main select[name=tag]", "deploy");
    await page.waitForFunction(() => window.location.hash.includes("tag=deploy")
      && document.querySelector("main").dataset.address === window.location.hash, kWait);
    assert.deepEqual(await texts("main table tbody tr td:first-child a"), ["Deploy checklist v2", "Deploy checklist"]);

    // The list's own search also runs as you type, and marks what it found.
    await open("#/records");
    await page.type("main input[name=q]", "canary");
    await page.waitForFunction(() => window.location.hash === "#/records?q=canary"
      && document.querySelector("main").dataset.address === window.location.hash, kWait);
    assert.deepEqual(await texts("main table tbody tr td:first-child a"), ["Deploy checklist v2"]);
    assert.deepEqual(await page.$$eval("main table mark", (ms) => ms.map((m) => m.textContent)), ["canary"]);
    await shot("12-light-records");
  });

  test("capabilities come newest first with status counts; runs name their capability", async () => {
    await open("#/capabilities");
    const oldestFirst = (await callTool("find_capabilities", {})).capabilities.map((c) => c.title);
    assert.deepEqual(await texts("main table tbody tr td:first-child a"), oldestFirst.slice().reverse());
    const statuses = await texts("main select[name=status] option");
    for (const expected of ["superseded (1)", "deprecated (1)"]) assert.ok(statuses.includes(expected), statuses.join(", "));
    await open("#/runs");
    assert.deepEqual(await texts("main table tbody tr td:nth-child(3)"), ["Release train v2"]);
    assert.equal(await page.$eval("main table tbody tr td:nth-child(3) a", (a) => a.getAttribute("href")),
      `#/capability/${encodeURIComponent(ids.train)}`);
  });

  test("a capability's history tells refinements apart from promotion, deprecation and supersession", async () => {
    const history = async () => page.$$eval("ol.versions > li", (lis) => lis.map((li) => ({
      type: li.className, title: li.querySelector("h3").innerText.replace(/\s+/g, " ").trim(), text: li.innerText,
      changed: [...li.querySelectorAll("table.diff tbody th")].map((th) => th.textContent),
    })));

    await open(`#/capability/${encodeURIComponent(ids.canary)}`);
    let entries = await history();
    assert.deepEqual(entries.map((e) => e.type),
      ["drafted", "refinement", "lifecycle promotion", "refinement", "lifecycle supersession"]);
    assert.deepEqual(entries[1].changed, ["title"]);
    assert.deepEqual(entries[3].changed, ["purpose"]);
    assert.match(entries[2].text, /draft\s*→\s*active[\s\S]*canary caught a bad build in week 11/);
    assert.match(entries[4].text, /active\s*→\s*superseded[\s\S]*Replaced by/);
    assert.equal(await page.$eval("ol.versions li.supersession a", (a) => a.getAttribute("href")),
      `#/capability/${encodeURIComponent(ids.progressive)}`);
    await shot("13-light-capability-history");

    await open(`#/capability/${encodeURIComponent(ids.train)}`);
    entries = await history();
    assert.deepEqual(entries.map((e) => e.type), ["drafted", "refinement", "refinement", "lifecycle promotion"]);
    assert.deepEqual(entries[2].changed, ["purpose", "version"]);
    assert.match(entries[3].text, /two clean releases in a row[\s\S]*Evidence: record_/);

    await open(`#/capability/${encodeURIComponent(ids.qa)}`);
    entries = await history();
    assert.deepEqual(entries.map((e) => e.type), ["drafted", "lifecycle deprecation"]);
    assert.match(entries[1].text, /draft\s*→\s*deprecated[\s\S]*the smoke check covers it/);
  });

  test("the artifacts linked to a record, a capability or a run are listed on its page", async () => {
    const linked = async () => page.$$eval("section[aria-labelledby='s-linked-artifacts'] tbody tr",
      (rows) => rows.map((tr) => [...tr.cells].slice(0, 2).map((td) => td.innerText.trim())));
    await open(`#/record/${encodeURIComponent(ids.successor)}`);
    assert.deepEqual(await linked(), [["Release notes week 12", "documents"]]);
    await open(`#/capability/${encodeURIComponent(ids.train)}`);
    assert.deepEqual(await linked(), [["Release train runbook", "describes"]]);
    await open(`#/run/${encodeURIComponent(ids.run)}`);
    assert.deepEqual(await linked(), [["Week 12 run log", "log of"]]);
    assert.match(await page.$eval("main .meta", (p) => p.innerText), /capability Release train v2/);
    await open(`#/record/${encodeURIComponent(ids.zebra)}`);
    assert.match(await page.$eval("section[aria-labelledby='s-linked-artifacts']", (s) => s.innerText), /No artifact links to this record/);
  });

  test("an identifier that names nothing says so, per kind", async () => {
    await expectingErrors(async () => {
      for (const [hash, title] of [
        ["#/record/record_nope", "No record record_nope"],
        ["#/capability/capability_nope", "No capability capability_nope"],
        ["#/artifact/artifact_nope", "No artifact artifact_nope"],
        ["#/action/action_nope", "No action action_nope"],
        ["#/run/run_nope", "No run run_nope"],
      ]) {
        await open(hash);
        assert.equal(await page.$eval("main h1", (h1) => h1.textContent), title);
        assert.ok(await page.$("main a[href^='#/search?q=']"));
      }
    });
    await shot("14-light-not-found");
  });

  test("times read relative, with the exact time on hover", async () => {
    await open(`#/record/${encodeURIComponent(ids.checklist)}`);
    const times = await page.$$eval("main time", (ts) => ts.map((t) => [t.textContent, t.title, t.getAttribute("datetime")]));
    assert.ok(times.length > 3);
    for (const [shown, title, datetime] of times) {
      assert.match(shown, /^(just now|\d+ minutes? ago|a minute ago|1 minute ago)$/, shown);
      assert.equal(title, datetime.replace("T", " ").replace(/Z$/, " UTC"));
    }
  });

  test("the dark scheme follows the system, and the choice overrides and stays", async () => {
    const background = () => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
    await open("#/overview");
    await page.waitForFunction(() => !document.querySelector("main").innerText.includes("Checking the records"), kWait);
    assert.equal(await background(), "rgb(13, 17, 23)");
    await shot("20-dark-overview");
    await open("#/search?q=smoke");
    await shot("21-dark-search");
    await open(`#/record/${encodeURIComponent(ids.checklist)}`);
    await shot("22-dark-record");
    await open(`#/capability/${encodeURIComponent(ids.canary)}`);
    await shot("23-dark-capability-history");
    await open("#/records");
    await shot("24-dark-records");

    await page.select("#theme", "light");
    assert.equal(await background(), "rgb(255, 255, 255)");
    await page.reload({ waitUntil: "networkidle0" });
    await viewShown(page);
    assert.equal(await page.$eval("#theme", (s) => s.value), "light");
    assert.equal(await background(), "rgb(255, 255, 255)");
    await page.select("#theme", "system");
    assert.equal(await background(), "rgb(13, 17, 23)");
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
    await page.select("#theme", "dark");
    assert.equal(await background(), "rgb(13, 17, 23)");
    await page.select("#theme", "system");
    assert.equal(await background(), "rgb(255, 255, 255)");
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
