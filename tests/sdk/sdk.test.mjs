// A real MCP client (the official TypeScript SDK) against the built server.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const binary = process.env.SORREL_BINARY ?? resolve("../../build/sorrel");

async function connect(root, extraArgs = []) {
  const transport = new StdioClientTransport({
    command: binary,
    args: ["mcp", "-root", root, ...extraArgs],
    stderr: "pipe",
  });
  const client = new Client({ name: "sorrel-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

function withRoot(fn) {
  return async () => {
    const root = mkdtempSync(join(tmpdir(), "sorrel-sdk-"));
    try {
      await fn(root);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  };
}

test("initialize handshake and tool listing", withRoot(async (root) => {
  const client = await connect(root);
  assert.equal(client.getServerVersion().name, "sorrel-local");
  const { tools } = await client.listTools();
  assert.equal(tools.length, 46);
  assert.equal(tools[0].name, "sorrel.agent_bootstrap");
  assert.deepEqual(tools[0].inputSchema, { additionalProperties: true, properties: {}, type: "object" });
  await client.close();

  const compat = await connect(root, ["-compat-tools"]);
  assert.equal((await compat.listTools()).tools.length, 57);
  await compat.close();
}));

test("a tool call and a tool error", withRoot(async (root) => {
  const client = await connect(root);
  const status = await client.callTool({ name: "runtime_status", arguments: {} });
  assert.equal(status.content[0].type, "text");
  assert.equal(JSON.parse(status.content[0].text).status, "ok");
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (err) => {
    assert.equal(err.code, -32000);
    assert.match(err.message, /unknown tool: no_such_tool/);
    return true;
  });
  await client.close();
}));

function parse(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return JSON.parse(result.content[0].text);
}

test("a record written and read back", withRoot(async (root) => {
  const client = await connect(root);
  const stored = parse(await client.callTool({
    name: "submit_record",
    arguments: { title: "SDK record", body: "Written through the SDK client.", tags: ["sdk"] },
  }));
  assert.equal(stored.title, "SDK record");
  assert.equal(stored.status, "draft");
  const fetched = parse(await client.callTool({ name: "get_record", arguments: { id: stored.id } }));
  assert.deepEqual(fetched, stored);
  await assert.rejects(client.callTool({ name: "get_record", arguments: { id: "missing" } }), (err) => {
    assert.equal(err.code, -32000);
    assert.match(err.message, /record not found: missing/);
    return true;
  });
  await client.close();
}));

test("a capability drafted, refined, promoted and governed", withRoot(async (root) => {
  const client = await connect(root);
  const call = async (name, args) => parse(await client.callTool({ name, arguments: args }));
  const drafted = await call("draft_capability", { id: "deploy", title: "Deploy" });
  assert.equal(drafted.status, "draft");
  const refined = await call("refine_capability", { id: "deploy", patch: { purpose: "Ship it" } });
  assert.equal(refined.purpose, "Ship it");
  const promoted = await call("promote_capability", { id: "deploy", evidence_id: "ev-1" });
  assert.equal(promoted.status, "active");
  assert.deepEqual(await call("govern_capability", { id: "deploy" }), {
    findings: ["active capability has no actions"],
    valid: false,
  });
  await client.close();
}));

test("an action run through the SDK when execution is enabled", withRoot(async (root) => {
  const client = await connect(root, ["-enable-actions"]);
  const call = async (name, args) => parse(await client.callTool({ name, arguments: args }));
  await call("create_action", { id: "hello", type: "script", script: 'echo "hi $SORREL_INPUT_WHO"' });
  const result = await call("run_action", { id: "hello", input: { who: "sdk" } });
  assert.equal(result.status, "completed");
  assert.equal(result.output, "hi sdk\n");
  await client.close();
}));
