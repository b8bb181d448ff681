// Drives the built relay with nostr-tools, an independent client: publishing with OK answers,
// stored events then EOSE then live events on a subscription, and querySync by ids, authors
// and #e. Starts the relay itself in a temporary directory on a free loopback port.
//
//   node publish_subscribe.mjs <path of the ostrel binary> <path of db/schema.sql>
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { webcrypto } from 'node:crypto'
import { join } from 'node:path'
import WebSocket from 'ws'
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure'
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay'
import { SimplePool, useWebSocketImplementation as usePoolWebSocket } from 'nostr-tools/pool'

// Node 18 has neither a global WebSocket nor, unflagged, a global crypto.
if (!globalThis.crypto) globalThis.crypto = webcrypto
useWebSocketImplementation(WebSocket)
usePoolWebSocket(WebSocket)

const [binary, schema] = process.argv.slice(2)
if (!binary || !schema) throw new Error('usage: publish_subscribe.mjs <ostrel binary> <schema.sql>')

let relayProcess
let relayOutput = ''
let url

const freePort = () => new Promise((resolve, reject) => {
  const server = createServer()
  server.once('error', reject)
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address()
    server.close(() => resolve(port))
  })
})

const waitForOutput = (text, timeoutMs = 10000) => new Promise((resolve, reject) => {
  const started = Date.now()
  const poll = () => {
    if (relayOutput.includes(text)) return resolve()
    if (relayProcess.exitCode !== null) return reject(new Error(`relay exited:\n${relayOutput}`))
    if (Date.now() - started > timeoutMs) return reject(new Error(`no "${text}" in:\n${relayOutput}`))
    setTimeout(poll, 20)
  }
  poll()
})

const sk = generateSecretKey()
let baseTime = Math.floor(Date.now() / 1000) - 1000
const sign = (template, key = sk) =>
  finalizeEvent({ created_at: ++baseTime, tags: [], content: '', ...template }, key)

before(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-interop-'))
  mkdirSync(join(dir, 'db'))
  execFileSync('sqlite3', [join(dir, 'db', 'ostrel.db')], { input: readFileSync(schema) })
  const port = await freePort()
  relayProcess = spawn(binary, ['-p', String(port)], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] })
  relayProcess.stdout.on('data', (chunk) => { relayOutput += chunk })
  relayProcess.stderr.on('data', (chunk) => { relayOutput += chunk })
  await waitForOutput('listening on')
  url = `ws://127.0.0.1:${port}`
})

after(async () => {
  if (!relayProcess || relayProcess.exitCode !== null) return
  const exited = new Promise((resolve) => relayProcess.once('exit', (code) => resolve(code)))
  relayProcess.kill('SIGINT')
  assert.equal(await exited, 0, relayOutput)
})

test('a published event is answered OK true and a tampered one OK false with a reason', async () => {
  const relay = await Relay.connect(url)
  try {
    const event = sign({ kind: 1, content: 'hello "relay"\nwith a\u0001control character' })
    assert.equal(await relay.publish(event), '')
    // Publishing again is still accepted: the event is already stored.
    assert.equal(await relay.publish(event), '')

    const tampered = { ...sign({ kind: 1, content: 'original' }), content: 'changed' }
    await assert.rejects(relay.publish(tampered), /invalid: event id does not match/)
    const badSig = sign({ kind: 1, content: 'signature' })
    badSig.sig = sign({ kind: 1, content: 'another' }).sig
    await assert.rejects(relay.publish(badSig), /invalid: bad signature/)
  } finally {
    relay.close()
  }
})

test('a subscription gets stored events, then EOSE, then live events', async () => {
  const author = generateSecretKey()
  const stored = [sign({ kind: 1, content: 'stored 1' }, author), sign({ kind: 1, content: 'stored 2' }, author)]
  const publisher = await Relay.connect(url)
  const subscriber = await Relay.connect(url)
  try {
    for (const event of stored) await publisher.publish(event)
    const received = []
    let eoseAt = -1
    let resolveLive
    const live = new Promise((resolve) => { resolveLive = resolve })
    const eose = new Promise((resolve) => {
      subscriber.subscribe([{ authors: [getPublicKey(author)] }], {
        onevent: (event) => {
          received.push(event)
          if (eoseAt >= 0) resolveLive(event)
        },
        oneose: () => { eoseAt = received.length; resolve() },
      })
    })
    await eose
    assert.equal(eoseAt, 2)
    assert.deepEqual(new Set(received.map((e) => e.id)), new Set(stored.map((e) => e.id)))
    const fresh = sign({ kind: 1, content: 'live' }, author)
    await publisher.publish(fresh)
    const got = await live
    assert.equal(got.id, fresh.id)
    assert.equal(got.content, 'live')
  } finally {
    publisher.close()
    subscriber.close()
  }
})

test('querySync finds events by ids, authors and #e', async () => {
  const author = generateSecretKey()
  const root = sign({ kind: 1, content: 'root' }, author)
  const reply = sign({ kind: 1, content: 'reply', tags: [['e', root.id], ['p', getPublicKey(author)]] }, author)
  const other = sign({ kind: 7, content: '+', tags: [['e', reply.id]] })
  const publisher = await Relay.connect(url)
  try {
    for (const event of [root, reply, other]) await publisher.publish(event)
  } finally {
    publisher.close()
  }
  const pool = new SimplePool()
  try {
    const byIds = await pool.querySync([url], { ids: [root.id, other.id] })
    assert.deepEqual(new Set(byIds.map((e) => e.id)), new Set([root.id, other.id]))

    const byAuthor = await pool.querySync([url], { authors: [getPublicKey(author)], kinds: [1] })
    assert.deepEqual(new Set(byAuthor.map((e) => e.id)), new Set([root.id, reply.id]))

    const byTag = await pool.querySync([url], { '#e': [root.id] })
    assert.deepEqual(byTag.map((e) => e.id), [reply.id])
    assert.deepEqual(byTag[0].tags, reply.tags)
  } finally {
    pool.close([url])
  }
})
