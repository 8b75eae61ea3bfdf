// Real MCP clients (the official TypeScript SDK, and the MCP Inspector's
// command-line mode) against the built server.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { InitializeResultSchema } from "@modelcontextprotocol/sdk/types.js";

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

// With -typed-tools the server describes its tools for model hosts; these
// cases call them as a host hands the model's typed arguments over.
test("typed tools: every tool described, with typed arguments", withRoot(async (root) => {
  const client = await connect(root, ["-typed-tools"]);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 46);
  const submit = tools.find((tool) => tool.name === "submit_record");
  assert.equal(submit.title, "Submit record");
  assert.equal(submit.inputSchema.type, "object");
  assert.equal(submit.inputSchema.additionalProperties, true);
  assert.deepEqual(submit.inputSchema.properties.tags, {
    description: "labels; records that share a tag are related",
    items: { type: "string" },
    type: "array",
  });
  assert.equal(submit.inputSchema.properties.record.type, "object");
  assert.deepEqual(submit.annotations, {
    destructiveHint: false,
    idempotentHint: false,
    openWorldHint: false,
    readOnlyHint: false,
  });
  const transition = tools.find((tool) => tool.name === "transition_record");
  assert.deepEqual(transition.inputSchema.required, ["status"]);
  for (const tool of tools) {
    for (const [key, property] of Object.entries(tool.inputSchema.properties)) {
      assert.ok(property.type && property.description, `${tool.name}.${key}`);
    }
  }
  await client.close();
}));

test("typed tools: arrays, objects and numbers are stored and honoured as given", withRoot(async (root) => {
  const client = await connect(root, ["-typed-tools"]);
  const call = async (name, args) => parse(await client.callTool({ name, arguments: args }));
  const first = await call("submit_record", {
    title: "Typed record",
    body: "Tags as a list, metadata as an object.",
    tags: ["typed", "sdk"],
    metadata: { attempts: 3, flaky: true },
  });
  assert.deepEqual(first.tags, ["typed", "sdk"]);
  assert.deepEqual(first.metadata, { attempts: 3, flaky: true });
  const nested = await call("submit_record", {
    record: { title: "Nested record", body: "The record as one object.", tags: ["typed"] },
  });
  assert.deepEqual(nested.tags, ["typed"]);
  // Some clients send lists as JSON text; it is decoded where a list belongs.
  const fromText = await call("submit_record", { title: "Text tags", body: "B", tags: '["a","b"]' });
  assert.deepEqual(fromText.tags, ["a", "b"]);
  assert.deepEqual((await call("get_record", { id: first.id })).tags, ["typed", "sdk"]);
  const page = await call("retrieve_records", { q: "typed", limit: 1 });
  assert.equal(page.count, 1);
  assert.equal(page.records[0].id, first.id);
  const stepped = await call("retrieve_records", { q: "typed", limit: 1, offset: 1 });
  assert.equal(stepped.records[0].id, nested.id);
  assert.equal(stepped.total, 2);
  await client.close();
}));

test("typed tools: a failing call answers its message as an error result", withRoot(async (root) => {
  const client = await connect(root, ["-typed-tools"]);
  const missing = await client.callTool({ name: "get_record", arguments: { id: "missing" } });
  assert.equal(missing.isError, true);
  assert.deepEqual(missing.content, [{ type: "text", text: "record not found: missing" }]);
  const invalid = await client.callTool({ name: "submit_record", arguments: { title: "No body" } });
  assert.equal(invalid.isError, true);
  assert.equal(invalid.content[0].text, "invalid record: body or summary is required");
  // A tool that does not exist is still a protocol error.
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (err) => {
    assert.equal(err.code, -32000);
    return true;
  });
  await client.close();
}));

test("typed tools: structured content under protocol 2025-06-18", withRoot(async (root) => {
  const client = await connect(root, ["-typed-tools"]);
  // The SDK asks for a version sorrel does not speak and is answered 2024-11-05.
  const plain = await client.callTool({ name: "runtime_status", arguments: {} });
  assert.equal(plain.structuredContent, undefined);
  // A host that asks for 2025-06-18 gets the result object as structured content too.
  const settled = await client.request(
    {
      method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "t", version: "1" } },
    },
    InitializeResultSchema,
  );
  assert.equal(settled.protocolVersion, "2025-06-18");
  const result = await client.callTool({ name: "runtime_status", arguments: {} });
  assert.deepEqual(result.structuredContent, JSON.parse(result.content[0].text));
  assert.equal(result.structuredContent.tool_count, 46);
  await client.close();
}));

// The MCP Inspector's command-line mode against the same binary.
function inspector(root, ...args) {
  const run = spawnSync(
    resolve("node_modules/.bin/mcp-inspector"),
    ["--cli", binary, "mcp", "-root", root, "-typed-tools", ...args],
    { encoding: "utf8", timeout: 60_000 },
  );
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

test("the MCP Inspector CLI lists the described tools and calls one with typed arguments", withRoot(async (root) => {
  const { tools } = inspector(root, "--method", "tools/list");
  assert.equal(tools.length, 46);
  const retrieve = tools.find((tool) => tool.name === "retrieve_records");
  assert.equal(retrieve.inputSchema.properties.limit.type, "integer");

  const stored = inspector(
    root, "--method", "tools/call", "--tool-name", "submit_record",
    "--tool-arg", "title=Inspector record", "--tool-arg", "body=Written by the Inspector CLI.",
    "--tool-arg", 'tags=["inspector","cli"]', "--tool-arg", 'metadata={"runs":2}',
  );
  assert.equal(stored.isError, undefined);
  const record = JSON.parse(stored.content[0].text);
  assert.deepEqual(record.tags, ["inspector", "cli"]);
  assert.deepEqual(record.metadata, { runs: 2 });

  inspector(root, "--method", "tools/call", "--tool-name", "submit_record",
    "--tool-arg", "title=Second", "--tool-arg", "body=Another inspector record.", "--tool-arg", 'tags=["inspector"]');
  const page = inspector(root, "--method", "tools/call", "--tool-name", "retrieve_records",
    "--tool-arg", "q=inspector", "--tool-arg", "limit=1");
  assert.equal(JSON.parse(page.content[0].text).count, 1);

  const failed = inspector(root, "--method", "tools/call", "--tool-name", "get_record",
    "--tool-arg", "id=missing");
  assert.equal(failed.isError, true);
  assert.equal(failed.content[0].text, "record not found: missing");
}));
