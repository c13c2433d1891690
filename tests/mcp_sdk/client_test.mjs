// Drives `talvenmar-archive mcp` with the official MCP TypeScript SDK client
// over its stdio transport, the way an agent client does: connect (initialize
// and notifications/initialized), list the tools, call them, ping, close. The
// program runs with a private TMPDIR that must be empty again after the close.
//
//   node tests/mcp_sdk/client_test.mjs path/to/talvenmar-archive VERSION
//
// VERSION is the version the program reports.
//
// Exits 0 when every check holds, 1 with the failures on standard error.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION, McpError } from '@modelcontextprotocol/sdk/types.js';

const [program, version] = process.argv.slice(2);
if (!program || !version) {
  console.error('usage: node client_test.mjs path/to/talvenmar-archive VERSION');
  process.exit(2);
}

// The first 16 bytes of SHA-256("hello") in hexadecimal.
const HELLO_HASH = '2cf24dba5fb0a30e26e83b2ac5b9e29e';
// The transport gives the program two seconds to end once its input is
// closed before it sends SIGTERM; ending within them is ending on its own.
const EXIT_WITHIN_MS = 2000;

// The transport passes only a few variables on; a sanitizer build keeps its options.
function sanitizerOptions() {
  const names = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'];
  return Object.fromEntries(
    names.filter((name) => name in process.env).map((name) => [name, process.env[name]]),
  );
}

const tmpdir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvenmar-mcp-sdk-'));
let stderr = '';
let client;

async function session() {
  const transport = new StdioClientTransport({
    command: program,
    args: ['mcp'],
    env: { TMPDIR: tmpdir, ...sanitizerOptions() },
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  // Every message both ways, and every line the transport could not take.
  // The client chains its own handlers after these.
  const sent = [];
  const received = [];
  const transportErrors = [];
  transport.onmessage = (message) => received.push(message);
  transport.onerror = (error) => transportErrors.push(error);
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  client = new Client({ name: 'talvenmar-sdk-test', version: '1.0.0' });
  await client.connect(transport);

  // initialize: the newest version the SDK asks for is agreed to.
  assert.deepEqual(client.getServerVersion(), { name: 'talvenmar-archive', version });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /archive_ingest.*archive_verify/s);
  assert.equal(sent[0].method, 'initialize');
  assert.equal(sent[0].params.protocolVersion, LATEST_PROTOCOL_VERSION);
  assert.equal(sent[1].method, 'notifications/initialized');

  // The server runs with its own directory in the private TMPDIR.
  assert.equal(fs.readdirSync(tmpdir).length, 1, 'one run directory while serving');

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ['archive_ingest', 'archive_verify'],
  );
  for (const tool of tools) {
    assert.equal(typeof tool.title, 'string', `${tool.name} title`);
    assert.equal(typeof tool.description, 'string', `${tool.name} description`);
    assert.equal(tool.outputSchema?.type, 'object', `${tool.name} outputSchema`);
  }
  assert.deepEqual(tools[0].inputSchema.required, ['payload']);
  assert.equal(tools[0].inputSchema.properties.payload.type, 'string');
  assert.deepEqual(tools[1].inputSchema, { type: 'object', properties: {} });

  // Two ingests of the same document: same hash, consecutive record numbers.
  // The client checks structuredContent against the listed output schema.
  for (const recordId of [1, 2]) {
    const result = await client.callTool({
      name: 'archive_ingest',
      arguments: { payload: 'hello' },
    });
    const expected = { hash: HELLO_HASH, record_id: recordId };
    assert.deepEqual(result.structuredContent, expected);
    assert.deepEqual(result.content, [{ type: 'text', text: JSON.stringify(expected) }]);
    assert.equal(result.isError, undefined);
  }

  const verified = await client.callTool({ name: 'archive_verify', arguments: {} });
  assert.deepEqual(verified.structuredContent, { intact: true });
  assert.deepEqual(verified.content, [{ type: 'text', text: '{"intact":true}' }]);

  // Arguments that do not fit, and an unknown tool: JSON-RPC errors -32602.
  for (const [params, message] of [
    [{ name: 'archive_ingest', arguments: {} }, /payload is required/],
    [{ name: 'archive_ingest', arguments: { payload: 7 } }, /payload must be a string/],
    [{ name: 'archive_shred', arguments: {} }, /Unknown tool: archive_shred/],
  ]) {
    await assert.rejects(client.callTool(params), (error) => {
      assert.ok(error instanceof McpError, String(error));
      assert.equal(error.code, -32602);
      assert.match(error.message, message);
      return true;
    });
  }

  assert.deepEqual(await client.ping(), {});

  // The rejected calls appended nothing.
  const again = await client.callTool({ name: 'archive_ingest', arguments: { payload: '' } });
  assert.equal(again.structuredContent.record_id, 3);

  const pid = transport.pid;
  assert.ok(pid > 0, 'the program runs');
  const closing = Date.now();
  await client.close();
  const closeMs = Date.now() - closing;
  assert.ok(closeMs < EXIT_WITHIN_MS, `the program ended ${closeMs} ms after its input closed`);
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' }, 'the program has ended');

  // The ready notification came first, then exactly one response per request,
  // in order, and none to the notification.
  assert.equal(received[0].method, 'talvenmar_archive/ready');
  assert.equal(received[0].id, undefined);
  const requests = sent.filter((message) => 'id' in message);
  const responses = received.filter((message) => 'id' in message);
  assert.equal(received.length, 1 + responses.length, 'no other notification');
  assert.deepEqual(
    responses.map((message) => message.id),
    requests.map((message) => message.id),
  );
  assert.equal(responses[0].result.protocolVersion, LATEST_PROTOCOL_VERSION);
  assert.deepEqual(transportErrors, []);
}

let failed = false;
try {
  await session();
  assert.equal(stderr, '', 'nothing on standard error');
  assert.deepEqual(fs.readdirSync(tmpdir), [], 'no directory of the run is left behind');
} catch (error) {
  failed = true;
  console.error(error);
  if (stderr) console.error(`program's standard error:\n${stderr}`);
} finally {
  // After a failure the program may still be running: end it before cleaning up.
  await client?.close().catch(() => {});
  fs.rmSync(tmpdir, { recursive: true, force: true });
}
if (failed) process.exit(1);
console.log('mcp sdk client: all checks passed');
