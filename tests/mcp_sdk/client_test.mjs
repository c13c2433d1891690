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
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION, McpError } from '@modelcontextprotocol/sdk/types.js';

import { HELLO_HASH, TOOL_NAMES } from './tools.mjs';

const [program, version] = process.argv.slice(2);
if (!program || !version) {
  console.error('usage: node client_test.mjs path/to/talvenmar-archive VERSION');
  process.exit(2);
}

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
  assert.match(client.getInstructions(), /removed when the connection closes/);
  for (const name of TOOL_NAMES) assert.match(client.getInstructions(), new RegExp(name));
  assert.equal(sent[0].method, 'initialize');
  assert.equal(sent[0].params.protocolVersion, LATEST_PROTOCOL_VERSION);
  assert.equal(sent[1].method, 'notifications/initialized');

  // The server runs with its own directory in the private TMPDIR.
  assert.equal(fs.readdirSync(tmpdir).length, 1, 'one run directory while serving');

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    TOOL_NAMES,
  );
  for (const tool of tools) {
    assert.equal(typeof tool.title, 'string', `${tool.name} title`);
    assert.equal(typeof tool.description, 'string', `${tool.name} description`);
    assert.equal(tool.inputSchema.additionalProperties, false, `${tool.name} inputSchema`);
    assert.equal(tool.outputSchema?.type, 'object', `${tool.name} outputSchema`);
  }
  const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
  // Exactly one of payload and content_base64, which the descriptions say.
  assert.equal(byName.archive_ingest.inputSchema.required, undefined);
  assert.equal(byName.archive_ingest.inputSchema.properties.payload.type, 'string');
  assert.equal(byName.archive_ingest.inputSchema.properties.content_base64.type, 'string');
  assert.deepEqual(byName.archive_ingest.annotations, {
    readOnlyHint: false,
    destructiveHint: false,
    idempotentHint: false,
    openWorldHint: false,
  });
  assert.equal(byName.archive_find.annotations.readOnlyHint, true);
  assert.deepEqual(byName.zk_prove.inputSchema.properties.reserve.type, ['integer', 'string']);
  assert.deepEqual(byName.archive_verify.inputSchema.properties, {});
  assert.deepEqual(byName.qr_decode.inputSchema.required, ['frames']);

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

  // Every result below is checked by the client against the tool's output
  // schema; `call` also checks that the text content holds the same result.
  async function call(name, args) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, undefined, `${name}: ${JSON.stringify(result.content)}`);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    return result.structuredContent;
  }

  const found = await call('archive_find', { payload: 'hello' });
  assert.equal(found.intact, true);
  assert.deepEqual(
    found.records.map((record) => [record.record_id, record.action_code]),
    [
      [1, 1],
      [2, 1],
    ],
  );
  for (const record of found.records) assert.ok(Number.isInteger(record.timestamp));
  assert.equal(found.total, 2);
  assert.equal(found.next_after_record_id, null);
  assert.deepEqual(await call('archive_find', { payload: 'hello, world' }), {
    intact: true,
    next_after_record_id: null,
    records: [],
    total: 0,
  });
  const firstPage = await call('archive_find', { payload: 'hello', limit: 1 });
  assert.deepEqual(
    [firstPage.records.map((record) => record.record_id), firstPage.next_after_record_id],
    [[1], 1],
  );

  const verified = await call('archive_verify', {});
  assert.deepEqual(verified, { first_broken_record: null, intact: true });

  // A record's offline proof under a signed checkpoint checks out, and the
  // checkpoint extends the log's first one; the client holds each result to
  // its tool's output schema.
  const checkpoint = await call('archive_checkpoint', {});
  assert.ok(checkpoint.tree_size >= 2);
  const proved = await call('archive_prove', { record_id: 1 });
  assert.equal(proved.checkpoint, checkpoint.checkpoint);
  assert.deepEqual(
    await call('evidence_verify', {
      proof: proved.proof,
      record: proved.record,
      verifier_key: checkpoint.verifier_key,
    }),
    { valid: true, reason: '', record_id: 1, tree_size: checkpoint.tree_size },
  );
  const grown = await call('archive_consistency', { old_size: 1 });
  assert.equal(grown.witness_body.split('\n')[0], 'old 1');

  // 5 bytes stored once, saved once: (5 + 5) / 5.
  assert.deepEqual(await call('archive_dedup_stats', {}), {
    dedup_ratio: 2,
    saved_bytes: 5,
    stored_bytes: 5,
    unique_blocks: 1,
  });

  // zk_prove gives what the zk-prove report of a separate run prints.
  for (const [args, cli] of [
    [{}, []],
    [
      { reserve: 250000000, statement: 'Tier-1 ≥ 15%' },
      ['--reserve', '250000000', '--statement', 'Tier-1 ≥ 15%'],
    ],
  ]) {
    const proof = await call('zk_prove', args);
    const report = execFileSync(program, ['zk-prove', ...cli], {
      env: { TMPDIR: tmpdir, ...sanitizerOptions() },
      encoding: 'utf8',
    });
    assert.equal(
      report,
      '[ZK SOLVENCY PROVER] Zero-Knowledge Proof Generated:\n' +
        ` Commitment: ${proof.commitment}\n` +
        ` Merkle Root: ${proof.merkle_root}\n` +
        ` Audit Statement: ${proof.statement}\n` +
        ` Verification Result: ${proof.verified} [PASS]\n`,
    );
    assert.deepEqual(Object.keys(proof).sort(), [
      'audit_epoch',
      'commitment',
      'merkle_root',
      'statement',
      'verified',
    ]);
    assert.equal(proof.verified, true);
  }

  // Frames, shuffled, come back as the payload; a damaged one is refused.
  const text = 'Across the air gap: ünïcödé, 日本語 and 🛰.';
  const { frames } = await call('qr_encode', { payload: text, chunk_size: 7 });
  const bytes = Buffer.from(text, 'utf8');
  assert.equal(frames.length, Math.ceil(bytes.length / 7));
  assert.equal(frames.map((frame) => frame.chunk_hex).join(''), bytes.toString('hex'));
  const shuffled = frames.map((frame, i) => frames[(i * 5 + 3) % frames.length]);
  assert.notDeepEqual(shuffled, frames);
  assert.deepEqual(await call('qr_decode', { frames: shuffled }), {
    payload: text,
    payload_hex: bytes.toString('hex'),
  });
  const damaged = structuredClone(frames);
  damaged[1].crc32 = (damaged[1].crc32 + 1) % 2 ** 32;
  const refused = await client.callTool({ name: 'qr_decode', arguments: { frames: damaged } });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [{ type: 'text', text: 'CHECKSUM CORRUPTION on frame 1' }]);
  assert.equal(refused.structuredContent, undefined);
  const missing = await client.callTool({
    name: 'qr_decode',
    arguments: { frames: frames.slice(1) },
  });
  assert.deepEqual(missing.content, [
    {
      type: 'text',
      text: `Missing frames: received ${frames.length - 1}, expected ${frames.length}`,
    },
  ]);

  // Arguments that do not fit: under the agreed revision 2025-11-25 a result
  // marked isError whose text names the argument, for the model to read.
  for (const [params, message] of [
    [{ name: 'archive_ingest', arguments: {} }, /payload or content_base64 is required/],
    [{ name: 'archive_ingest', arguments: { payload: 7 } }, /payload must be a string/],
    [{ name: 'zk_prove', arguments: { reserve: -1 } }, /reserve must be an integer/],
    [
      {
        name: 'qr_decode',
        arguments: { frames: [{ index: 0, total: 1, crc32: 2 ** 32, chunk_hex: '' }] },
      },
      /frames\[0\]\.crc32 must be an integer from 0 to 4294967295/,
    ],
    [{ name: 'archive_verify', arguments: { all: true } }, /unknown argument all/],
  ]) {
    const refused = await client.callTool(params);
    assert.equal(refused.isError, true, JSON.stringify(params));
    assert.equal(refused.content.length, 1);
    assert.match(refused.content[0].text, message);
  }
  // An unknown tool is an error of the call: JSON-RPC error -32602.
  await assert.rejects(client.callTool({ name: 'archive_shred', arguments: {} }), (error) => {
    assert.ok(error instanceof McpError, String(error));
    assert.equal(error.code, -32602);
    assert.match(error.message, /Unknown tool: archive_shred/);
    return true;
  });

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
