// A small workspace with every kind of object the browser shows, written
// through `sorrel mcp` (with execution enabled, so one action receipt holds
// real program output). The page itself never runs anything.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export const kXSSTitle = "<img src=x onerror=alert(1)>";

// Talks JSON-RPC to a `sorrel mcp` child: one line out, one line back.
class McpClient {
  constructor(binary, root) {
    this.child = spawn(binary, ["mcp", "-root", root, "-enable-actions"], { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
    this.nextID = 1;
  }

  async call(name, args = {}) {
    const id = this.nextID++;
    this.child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } })}\n`);
    const { value } = await this.lines.next();
    const reply = JSON.parse(value);
    if (reply.error) throw new Error(`${name}: ${reply.error.message}`);
    return JSON.parse(reply.result.content[0].text);
  }

  async close() {
    const ended = new Promise((resolve) => this.child.on("exit", resolve));
    this.child.stdin.end();
    await ended;
  }
}

// Seeds the workspace under `root` and gives the identifiers the test looks for.
export async function seedWorkspace(binary, root) {
  const mcp = new McpClient(binary, root);
  try {
    const checklist = await mcp.call("sorrel.capture_learning", {
      title: "Deploy checklist", kind: "evidence", status: "draft",
      body: "Drain the queue, deploy, then watch the error rate for ten minutes.",
      tags: ["deploy", "release-7"],
    });
    await mcp.call("transition_record", { id: checklist.id, status: "active", reason: "reviewed by the on-call lead" });
    await mcp.call("correct_record", { id: checklist.id, reason: "typo in the summary", patch: { summary: "How we deploy on Tuesdays" } });
    const superseded = await mcp.call("supersede_record", {
      id: checklist.id,
      successor: { title: "Deploy checklist v2", body: "Adds the canary step before the full deploy.", tags: ["deploy"] },
    });
    const zebra = await mcp.call("submit_record", {
      title: "Searchable zebra note", kind: "note", body: "The zebra crossing outside the office was repainted.",
      tags: ["office"],
    });
    const hostile = await mcp.call("submit_record", {
      title: kXSSTitle, body: "<script>window.__bodyRan = true</script><b>not bold</b>", tags: ["<i>tag</i>"],
    });
    await mcp.call("submit_record", { title: "Rollback decision", kind: "decision", status: "accepted", body: "Roll back when errors double." });

    const script = await mcp.call("create_action", {
      id: "action_smoke_check", title: "Smoke check", type: "script", script: "echo 'smoke check passed: 12 of 12'",
    });
    const manual = await mcp.call("create_action", {
      id: "action_read_runbook", title: "Read the runbook", type: "manual", instructions: "Open docs/runbook.md and follow section 2.",
    });
    await mcp.call("run_action", { id: script.id });
    await mcp.call("run_action", { id: manual.id });

    const train = await mcp.call("draft_capability", {
      title: "Release train", purpose: "Ship the week's changes every Tuesday.", action_ids: [script.id],
    });
    await mcp.call("refine_capability", { id: train.id, title: "Release train v2" });
    await mcp.call("refine_capability", { id: train.id, patch: { purpose: "Ship the week's changes every Tuesday, canary first.", version: "0.2.0" } });
    // Promoted after its last refinement: the refinement is not charged with the promotion.
    await mcp.call("promote_capability", { id: train.id, reason: "two clean releases in a row", evidence_id: superseded.successor_id });
    const drill = await mcp.call("draft_capability", { title: "Rollback drill", purpose: "Practise a rollback each month.", action_ids: [manual.id] });

    // Refined, promoted, refined again, then superseded by a new draft.
    const canary = await mcp.call("draft_capability", { title: "Canary deploy", purpose: "Send a small share of traffic to the new build.", action_ids: [script.id] });
    await mcp.call("refine_capability", { id: canary.id, title: "Canary deploy (5%)" });
    await mcp.call("promote_capability", { id: canary.id, reason: "canary caught a bad build in week 11" });
    await mcp.call("refine_capability", { id: canary.id, patch: { purpose: "Send 5% of traffic to the new build, then 50%." } });
    const progressive = await mcp.call("supersede_capability", {
      id: canary.id, successor: { title: "Progressive delivery", purpose: "Shift traffic in steps of 5, 25 and 100 percent." },
    });
    const qa = await mcp.call("draft_capability", { title: "Manual QA pass", purpose: "Click through the release by hand." });
    await mcp.call("deprecate_capability", { id: qa.id, reason: "the smoke check covers it" });

    const run = await mcp.call("start_capability_run", { capability_id: train.id, title: "Release train, week 12" });
    await mcp.call("record_run_step", { run_id: run.id, label: "smoke", payload: { status: "completed", output: "smoke check passed: 12 of 12\n" } });
    await mcp.call("complete_capability_run", { run_id: run.id, output: { summary: "shipped" } });

    const notes = await mcp.call("store_artifact", { title: "Release notes week 12", path: "docs/releases/week-12.md", content: "Canary first; no rollback needed." });
    await mcp.call("link_artifact", { id: notes.id, target_id: superseded.successor_id, target_kind: "record", relation: "documents" });
    const runbook = await mcp.call("store_artifact", { title: "Release train runbook", path: "docs/release-train.md", content: "Who does what on a Tuesday." });
    await mcp.call("link_artifact", { id: runbook.id, capability_id: train.id, target_kind: "capability", relation: "describes" });
    await mcp.call("link_artifact", { id: runbook.id, record_id: checklist.id, target_kind: "record", relation: "cites" });
    const log = await mcp.call("store_artifact", { title: "Week 12 run log", path: "logs/week-12.txt", content: "All green." });
    await mcp.call("link_artifact", { id: log.id, run_id: run.id, relation: "log of" });

    return {
      checklist: checklist.id, successor: superseded.successor_id, zebra: zebra.id, hostile: hostile.id,
      train: train.id, drill: drill.id, run: run.id, artifact: notes.id,
      canary: canary.id, progressive: progressive.successor_id, qa: qa.id, runbook: runbook.id, log: log.id,
    };
  } finally {
    await mcp.close();
  }
}
