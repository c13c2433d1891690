// Drives `talvenmar serve` with the official MCP TypeScript SDK client over
// its Streamable HTTP transport, as a remote agent does: with a write token
// it connects (and gets a session), lists the tools, calls every one of
// them, pings and ends the session; with a wrong token it is refused (401).
//
//   node tests/mcp_sdk/http_client_test.mjs path/to/talvenmar VERSION
//
// Exits 0 when every check holds, 1 with the failures on standard error.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

import { startServe } from './serve_process.mjs';
import { HELLO_HASH, TOOL_NAMES } from './tools.mjs';

const [program, version] = process.argv.slice(2);
if (!program || !version) {
  console.error('usage: node http_client_test.mjs path/to/talvenmar VERSION');
  process.exit(2);
}

const TOKEN = 'an agent token for the http client test';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'talvenmar-mcp-http-'));
const tokens = path.join(scratch, 'tokens');
const digest = crypto.createHash('sha256').update(TOKEN).digest('hex');
fs.writeFileSync(tokens, `sha256:${digest} read,write agent\n`, { mode: 0o600 });

function client(url, token) {
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  return { client: new Client({ name: 'talvenmar-http-test', version: '1.0.0' }), transport };
}

async function session(url) {
  const { client: agent, transport } = client(url, TOKEN);
  await agent.connect(transport);
  assert.deepEqual(agent.getServerVersion(), { name: 'talvenmar-archive', version });
  assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
  assert.equal(transport.protocolVersion, LATEST_PROTOCOL_VERSION);

  const { tools } = await agent.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    TOOL_NAMES,
  );

  // Every result is checked by the client against the tool's output schema.
  const called = new Set();
  async function call(name, args) {
    const result = await agent.callTool({ name, arguments: args });
    called.add(name);
    assert.equal(result.isError, undefined, `${name}: ${JSON.stringify(result.content)}`);
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    return result.structuredContent;
  }

  const first = await call('archive_ingest', { payload: 'hello' });
  assert.equal(first.hash, HELLO_HASH);
  const second = await call('archive_ingest', {
    content_base64: Buffer.from([0, 1, 2, 255]).toString('base64'),
  });
  assert.equal(second.record_id, first.record_id + 1);
  const found = await call('archive_find', { payload: 'hello' });
  assert.deepEqual(
    found.records.map((record) => record.record_id),
    [first.record_id],
  );
  assert.deepEqual(await call('archive_verify', {}), { first_broken_record: null, intact: true });
  const stats = await call('archive_dedup_stats', {});
  assert.ok(stats.stored_bytes >= 9);
  assert.equal((await call('zk_prove', {})).verified, true);
  const { frames } = await call('qr_encode', { payload: 'over the air gap', chunk_size: 5 });
  assert.equal((await call('qr_decode', { frames })).payload, 'over the air gap');
  // No QR code in a picture that is not one: an error result, not a failed call.
  const pictures = await agent.callTool({
    name: 'qr_decode_images',
    arguments: { images: [{ data: Buffer.from('not a picture').toString('base64') }] },
  });
  called.add('qr_decode_images');
  assert.equal(pictures.isError, true);
  const checkpoint = await call('archive_checkpoint', {});
  assert.ok(checkpoint.tree_size > second.record_id);
  const proved = await call('archive_prove', { record_id: first.record_id });
  assert.deepEqual(
    await call('evidence_verify', {
      proof: proved.proof,
      record: proved.record,
      verifier_key: checkpoint.verifier_key,
    }),
    { valid: true, reason: '', record_id: first.record_id, tree_size: checkpoint.tree_size },
  );
  const grown = await call('archive_consistency', { old_size: 1 });
  assert.equal(grown.witness_body.split('\n')[0], 'old 1');
  assert.deepEqual([...called].sort(), [...TOOL_NAMES].sort(), 'every tool was called');

  assert.deepEqual(await agent.ping(), {});
  // DELETE ends the session; its id is unknown afterwards.
  const ended = transport.sessionId;
  await transport.terminateSession();
  await agent.close();
  const stale = await fetch(new URL('/mcp', url), {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${TOKEN}`,
      Accept: 'application/json, text/event-stream',
      'Content-Type': 'application/json',
      'Mcp-Session-Id': ended,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  assert.equal(stale.status, 404);

  // A wrong token: the transport reports the 401.
  const { client: stranger, transport: refused } = client(url, 'a guessed token');
  await assert.rejects(stranger.connect(refused), (error) => {
    assert.equal(error.code, 401, String(error));
    return true;
  });
}

let serve;
let failed = false;
try {
  serve = await startServe(program, ['--tokens', tokens], {
    TALVENMAR_ARCHIVE_DIR: path.join(scratch, 'archive'),
    TALVENMAR_LOG_SIGNING_SEED: 'a seed for the http client test',
    TALVENMAR_LOG_ORIGIN: 'example.org/http-client-test',
  });
  await session(serve.url);
  assert.equal(await serve.stop(), 0, 'serve ends with status 0 after SIGTERM');
} catch (error) {
  failed = true;
  console.error(error);
  if (serve) console.error(`serve's standard error:\n${serve.stderr()}`);
} finally {
  await serve?.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
if (failed) process.exit(1);
console.log('mcp sdk http client: all checks passed');
