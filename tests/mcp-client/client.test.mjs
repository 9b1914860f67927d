// Drives veltrun-mcp with the official MCP TypeScript SDK over stdio, the way
// an agent host does. Usage:
//   node client.test.mjs /path/to/veltrun-mcp [/path/to/veltrun-mcp-loopback PORT]
// The loopback build talks to a fake service this script serves on PORT.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const EXPECTED_TOOLS = [
  "veltrun_login",
  "veltrun_session",
  "project_context",
  "list_doc_pages",
  "get_doc_page",
  "get_work_item",
  "list_work_items",
  "post_comment",
  "post_review",
  "resolve_finding",
  "update_phase",
  "create_work_item",
  "create_doc_page",
  "update_doc_page",
  "list_project_members",
  "board_summary",
  "assign_work_item",
  "work_item_time",
];

// A sanitizer build of the server keeps the options the suite runs under.
function sanitizerOptions() {
  const names = ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"];
  return Object.fromEntries(names.filter((name) => process.env[name]).map((name) => [name, process.env[name]]));
}

// Starts the server with HOME in a fresh folder, holding only the files
// given, and hands a connected client to the conversation.
async function withServer(binary, conversation, files = {}) {
  const home = mkdtempSync(join(tmpdir(), "veltrun-mcp-client-"));
  const app = join(home, "Library/Application Support/VeltrunTeam");
  mkdirSync(app, { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(app, name), text);
  const transport = new StdioClientTransport({
    command: binary,
    env: { ...sanitizerOptions(), HOME: home, PATH: process.env.PATH ?? "" },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name: "veltrun-mcp-client-test", version: "1.0.0" });
  try {
    await client.connect(transport);
    await conversation(client);
  } finally {
    await client.close();
    rmSync(home, { recursive: true, force: true });
  }
  assert.equal(stderr, "", "the server wrote to standard error");
}

async function listsTheCatalogue(client) {
  assert.equal(client.getServerVersion()?.name, "veltrun");
  assert.match(client.getInstructions() ?? "", /^On the first interaction/);
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    EXPECTED_TOOLS,
  );
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, "object", `${tool.name} has an object schema`);
  }
}

async function refusesAnUnknownTool(client) {
  const result = await client.callTool({ name: "no_such_tool", arguments: {} });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{ type: "text", text: "Unknown tool: no_such_tool" }]);
}

// Consent is given, but without a credential the gate answers every board
// tool with the session status object instead of running it.
async function gatesToolsUntilSignedIn(client) {
  const consent = await client.callTool({ name: "veltrun_session", arguments: { action: "enable" } });
  assert.equal(consent.isError, false);
  assert.equal(JSON.parse(consent.content[0].text).status, "needs_auth");
  const gated = await client.callTool({ name: "list_work_items", arguments: {} });
  assert.equal(gated.isError, false);
  assert.equal(gated.content.length, 1);
  const status = JSON.parse(gated.content[0].text);
  assert.equal(status.status, "needs_auth");
  assert.match(status.instruction, /^Authentication is missing or expired\. Call veltrun_login\(action=start\)/);
}

const CONVERSATIONS = [listsTheCatalogue, refusesAnUnknownTool, gatesToolsUntilSignedIn];

// The SDK refuses a line over 10 MiB and ends the server with it; a reply
// line may be at most this long, its LF included.
const MAX_REPLY_BYTES = 4 * 1024 * 1024;

// A board whose work items, listed together, are a text past one reply:
// eleven items of a megabyte each, more than the SDK reads in one line, and
// one small item in "uat".
function largeBoard() {
  const description = "x".repeat(1024 * 1024);
  const items = Array.from({ length: 11 }, (_, i) => ({ boardId: "B1", id: `W${i + 1}`, phase: "done", description }));
  items.push({ boardId: "B1", id: "W12", phase: "uat", title: "Small" });
  return {
    "board/projects": [{ id: "P1", name: "Alpha" }],
    "board/projects/P1/boards": [{ id: "B1", name: "Main", columns: [] }],
    "projects/P1/team": { projectId: "P1", currentUserId: "u1", members: [{ userId: "u1" }] },
    "board/projects/P1/work-items": { items, nextCursor: null },
  };
}

// The C++ tests' fake leaves the port's closed connections waiting for up to
// a minute, which this listener, without SO_REUSEPORT in node, must outwait.
const PORT_WAIT_MS = 70_000;

async function listenWhenFree(service, port) {
  const deadline = Date.now() + PORT_WAIT_MS;
  for (;;) {
    try {
      return await new Promise((resolve, reject) => {
        service.once("error", reject);
        service.listen(port, "127.0.0.1", resolve);
      });
    } catch (error) {
      if (error.code !== "EADDRINUSE" || Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
}

// Serves answers (by path, without the query) on 127.0.0.1:port under /api.
async function withService(port, answers, use) {
  const service = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname.replace(/^\/api\//, "");
    const answer = answers[path];
    response.writeHead(answer ? 200 : 404, { "Content-Type": "application/json" });
    response.end(answer ? JSON.stringify(answer) : "");
  });
  await listenWhenFree(service, port);
  try {
    await use();
  } finally {
    await new Promise((resolve) => service.close(resolve));
  }
}

// A listing past the reply bound gets the bound's sentence with its narrower
// call, and the same connection then serves that narrower call.
async function listingPastTheReplyBoundKeepsTheConnection(client) {
  const selected = await client.callTool({
    name: "veltrun_session",
    arguments: { action: "enable", project_id: "P1", board_id: "B1" },
  });
  assert.equal(JSON.parse(selected.content[0].text).status, "ready");
  const whole = await client.callTool({ name: "list_work_items", arguments: {} });
  assert.equal(whole.isError, true);
  assert.deepEqual(whole.content, [
    {
      type: "text",
      text:
        `The result is larger than one reply may hold (${MAX_REPLY_BYTES} bytes). List one phase at a time with ` +
        "the phase argument, read one work item with get_work_item, or the board's counts with board_summary.",
    },
  ]);
  const phase = await client.callTool({ name: "list_work_items", arguments: { phase: "uat" } });
  assert.equal(phase.isError, false);
  assert.match(phase.content[0].text, /\n\n\[\n  \{\n    "boardId": "B1",\n    "id": "W12",/);
}

async function main() {
  const [binary, loopback, port] = process.argv.slice(2);
  if (!binary) throw new Error("usage: node client.test.mjs /path/to/veltrun-mcp [/path/to/loopback PORT]");
  const runs = CONVERSATIONS.map((conversation) => [conversation, () => withServer(binary, conversation)]);
  if (loopback) {
    const conversation = listingPastTheReplyBoundKeepsTheConnection;
    const files = { "board-token.txt": "board-secret\n" };
    runs.push([
      conversation,
      () => withService(Number(port), largeBoard(), () => withServer(loopback, conversation, files)),
    ]);
  }
  for (const [conversation, run] of runs) {
    try {
      await run();
      console.log(`ok - ${conversation.name}`);
    } catch (error) {
      console.error(`not ok - ${conversation.name}: ${error.stack ?? error}`);
      process.exitCode = 1;
    }
  }
}

await main();
