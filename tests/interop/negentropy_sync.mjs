// rust-nostr's SDK (its own negentropy, compiled to WebAssembly) reconciling with the relay over
// NIP-77: the SDK holds 10,000 events and the relay 10,000, 8,000 of them shared and the rest
// interleaved through the whole time range, so that every part of the range differs. Down, the
// SDK must learn exactly the relay's share and fetch it; up, it must send exactly its own share,
// and afterwards every expected id is on each side and no other.
//
//   node negentropy_sync.mjs <path of the ostrel binary> <path of db/schema.sql>
import 'fake-indexeddb/auto'
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import WebSocket from 'ws'
import {
  loadWasmAsync, Keys, Client, NostrSigner, NostrDatabase, EventBuilder, Event, Kind, Filter,
  Timestamp, SyncOptions, SyncDirection, Duration,
} from '@rust-nostr/nostr-sdk'
import { relayArguments, startRelay, storedEvents } from './relay_harness.mjs'

// The SDK's IndexedDB store (the one database of its web build that keeps events) looks for a
// browser window; fake-indexeddb supplies the IndexedDB it finds there.
globalThis.Window = class Window { static [Symbol.hasInstance] (x) { return x === globalThis } }

const args = relayArguments('negentropy_sync.mjs')
await loadWasmAsync()
const keys = Keys.generate()

// 12,000 events; three created_at values each, so that ties are ordered by id. Of every six in
// time order four are shared, one is the relay's alone and one the SDK's alone.
const shared = []
const relayOnly = []
const sdkOnly = []
for (let i = 0; i < 12000; i++) {
  const event = new EventBuilder(new Kind(1), `negentropy ${i}`)
    .customCreatedAt(Timestamp.fromSecs(1700000000 + Math.floor(i / 3))).signWithKeys(keys)
  const entry = { id: event.id.toHex(), json: event.asJson() }
  const share = i % 6
  if (share < 4) shared.push(entry)
  else if (share === 4) relayOnly.push(entry)
  else sdkOnly.push(entry)
}
const idsOf = (...sets) => new Set(sets.flat().map((e) => e.id))
const hexIds = (ids) => new Set(ids.map((id) => id.toHex()))

// Publishes over a plain WebSocket with up to 200 EVENTs awaiting their OK; rejects on any
// refusal.
const publishAll = (url, events) => new Promise((resolve, reject) => {
  const socket = new WebSocket(url)
  let next = 0
  let answered = 0
  const sendMore = () => {
    while (next < events.length && next - answered < 200) {
      socket.send(`["EVENT",${events[next++].json}]`)
    }
  }
  socket.onopen = sendMore
  socket.onerror = reject
  socket.onmessage = ({ data }) => {
    const [type, id, accepted, reason] = JSON.parse(data)
    if (type !== 'OK') return
    if (!accepted) reject(new Error(`${id} refused: ${reason}`))
    if (++answered === events.length) {
      socket.close()
      resolve()
    } else {
      sendMore()
    }
  }
})

// The ids among these that the relay holds, asked for 500 at a time.
const heldByRelay = async (url, ids) => {
  const list = [...ids]
  const held = new Set()
  for (let i = 0; i < list.length; i += 500) {
    const chunk = list.slice(i, i + 500)
    for (const event of await storedEvents(url, { ids: chunk, limit: chunk.length }, WebSocket)) {
      held.add(event.id)
    }
  }
  return held
}

const heldBySdk = async (database) =>
  new Set((await database.query(new Filter())).toVec().map((e) => e.id.toHex()))

const relays = []
const clients = []
after(async () => {
  for (const client of clients) await client.shutdown()
  for (const relay of relays) assert.equal(await relay.stop(), 0, relay.output())
  setTimeout(() => process.exit(), 1000).unref()
})

// A relay holding shared and relayOnly, and a client whose database holds shared and sdkOnly.
const setUp = async (name) => {
  const relay = await startRelay(args)
  relays.push(relay)
  await publishAll(relay.url, [...shared, ...relayOnly])
  const database = await NostrDatabase.indexeddb(name)
  for (const entry of [...shared, ...sdkOnly]) await database.save_event(Event.fromJson(entry.json))
  assert.equal((await heldBySdk(database)).size, 10000)
  const client = Client.builder().signer(NostrSigner.keys(keys)).database(database).build()
  clients.push(client)
  await client.addRelay(relay.url)
  await client.connect()
  await client.waitForConnection(Duration.fromSecs(5))
  return { relay, database, client }
}

const sync = async (client, direction) => {
  const output = await client.sync(new Filter(), new SyncOptions().direction(direction)
    .initialTimeout(Duration.fromSecs(20)))
  assert.equal(output.success.length, 1, `failed: ${JSON.stringify([...output.failed ?? []])}`)
  return output.report
}

test('down: the SDK learns the relay\'s share, fetches it, and the relay is unchanged', async () => {
  const { relay, database, client } = await setUp('down')
  const report = await sync(client, SyncDirection.Down)
  assert.deepEqual(hexIds(report.remote), idsOf(relayOnly), 'ids the SDK lacked')
  assert.deepEqual(hexIds(report.local), idsOf(sdkOnly), 'ids the relay lacked')
  assert.deepEqual(hexIds(report.received), idsOf(relayOnly), 'events fetched')
  assert.equal(report.sent.length, 0)
  assert.deepEqual(await heldBySdk(database), idsOf(shared, relayOnly, sdkOnly))
  assert.deepEqual(await heldByRelay(relay.url, idsOf(shared, relayOnly, sdkOnly)),
    idsOf(shared, relayOnly))
})

test('up: the SDK sends exactly its share, and both sides end with what they should', async () => {
  const { relay, database, client } = await setUp('up')
  const report = await sync(client, SyncDirection.Up)
  assert.deepEqual(hexIds(report.local), idsOf(sdkOnly), 'ids the relay lacked')
  assert.deepEqual(hexIds(report.remote), idsOf(relayOnly), 'ids the SDK lacked')
  assert.deepEqual(hexIds(report.sent), idsOf(sdkOnly), 'events sent and accepted')
  assert.equal(report.received.length, 0)
  assert.deepEqual(await heldByRelay(relay.url, idsOf(shared, relayOnly, sdkOnly)),
    idsOf(shared, relayOnly, sdkOnly))
  assert.deepEqual(await heldBySdk(database), idsOf(shared, sdkOnly))
})
