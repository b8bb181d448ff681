// Drives the built relay with nostr-tools, an independent client: publishing with OK answers,
// stored events then EOSE then live events on a subscription, and querySync by ids, authors
// and #e and #t, refusals of messages too large or not valid JSON, and the NIP-11 document.
// Starts the relay itself in a temporary directory on a free loopback port.
//
//   node publish_subscribe.mjs <path of the ostrel binary> <path of db/schema.sql>
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { webcrypto } from 'node:crypto'
import WebSocket from 'ws'
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure'
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay'
import { SimplePool, useWebSocketImplementation as usePoolWebSocket } from 'nostr-tools/pool'
import { fetchRelayInformation } from 'nostr-tools/nip11'
import { relayArguments, startRelay, storedEvents, exactTagsSkip } from './relay_harness.mjs'

// Node 18 has neither a global WebSocket nor, unflagged, a global crypto.
if (!globalThis.crypto) globalThis.crypto = webcrypto
useWebSocketImplementation(WebSocket)
usePoolWebSocket(WebSocket)

const args = relayArguments('publish_subscribe.mjs')
let relay
let url

const sk = generateSecretKey()
let baseTime = Math.floor(Date.now() / 1000) - 1000
const sign = (template, key = sk) =>
  finalizeEvent({ created_at: ++baseTime, tags: [], content: '', ...template }, key)

before(async () => {
  relay = await startRelay(args)
  url = relay.url
})

after(async () => {
  if (relay) assert.equal(await relay.stop(), 0, relay.output())
})

test('a published event is answered OK true and a tampered one OK false with a reason', async () => {
  const relay = await Relay.connect(url)
  try {
    const event = sign({ kind: 1, content: 'hello "relay"\nwith a\u0001control character' })
    assert.equal(await relay.publish(event), '')
    // Publishing again is still accepted: the event is already stored.
    assert.equal(await relay.publish(event), 'duplicate: already have this event')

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

test('the information document is fetched over HTTP at the relay URL', async () => {
  const started = Date.now()
  const info = await fetchRelayInformation(url)
  console.log(`# information document answered in ${Date.now() - started} ms`)
  assert.equal(info.name, 'ostrel')
  assert.equal(typeof info.version, 'string')
  assert.deepEqual(info.supported_nips, [1, 11, 45, 77])
  assert.equal(info.limitation.max_message_length, 131072)
  assert.equal(info.limitation.auth_required, false)
})

test('events too large or not valid JSON are refused with an OK naming why', async () => {
  const relayConnection = await Relay.connect(url)
  try {
    // nostr-tools writes the id after the content: it is read as the message is dropped.
    const large = sign({ kind: 1, content: 'x'.repeat(200 * 1024) })
    await assert.rejects(relayConnection.publish(large), /invalid: event is larger than 131072 bytes/)
    // JSON.stringify writes a lone surrogate as an escape that the relay's parser refuses.
    const surrogate = sign({ kind: 1, content: 'lone \ud800 surrogate' })
    await assert.rejects(relayConnection.publish(surrogate), /invalid: event is not valid JSON/)
    assert.equal(await relayConnection.publish(sign({ kind: 1, content: 'after' })), '')
  } finally {
    relayConnection.close()
  }
})

test('#t returns only events whose tag value is exactly the one asked for', { skip: exactTagsSkip },
  async () => {
    const exact = sign({ kind: 1, content: 'exact', tags: [['t', 'toolsexact']] })
    const longer = sign({ kind: 1, content: 'longer', tags: [['t', 'toolsexactly']] })
    const publisher = await Relay.connect(url)
    try {
      for (const event of [exact, longer]) await publisher.publish(event)
    } finally {
      publisher.close()
    }
    // nostr-tools drops events that do not match the filter, so the relay's own answer is read
    // too.
    const sent = await storedEvents(url, { '#t': ['toolsexact'] }, WebSocket)
    assert.deepEqual(sent.map((e) => e.id), [exact.id])
    const pool = new SimplePool()
    try {
      const found = await pool.querySync([url], { '#t': ['toolsexact'] })
      assert.deepEqual(found.map((e) => e.id), [exact.id])
    } finally {
      pool.close([url])
    }
  })
