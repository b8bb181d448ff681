// Drives the built relay with nostr-fetch, which pages back through time by `until`: 3000
// events whose created_at values repeat in runs of up to 150, fetched in pages of 200 so that
// most pages end inside a run. Every event must be fetched exactly once. That holds when each
// answer is the newest events first, the limit cut from the newest end, and equal times in one
// fixed order (lowest id first), which is checked on the relay's own answer as well.
//
//   node nostr_fetch_paging.mjs <path of the ostrel binary> <path of db/schema.sql>
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import WebSocket from 'ws'
import { NostrFetcher } from 'nostr-fetch'
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure'
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay'
import { relayArguments, startRelay, storedEvents } from './relay_harness.mjs'

useWebSocketImplementation(WebSocket)

const args = relayArguments('nostr_fetch_paging.mjs')
const EVENT_COUNT = 3000
const PAGE = 200
// Run lengths of equal created_at values, repeated until EVENT_COUNT events. Until-paging cannot
// get past a run longer than a page, whatever the relay does, so none is.
const RUNS = [1, 7, 150, 40, 3, 120, 2, 90, 11, 60]

let relay
const sk = generateSecretKey()
const author = getPublicKey(sk)
const published = []

const makeEvents = () => {
  let createdAt = Math.floor(Date.now() / 1000) - 100000
  for (let run = 0; published.length < EVENT_COUNT; ++run) {
    createdAt -= 1 + (run % 3)
    const length = Math.min(RUNS[run % RUNS.length], EVENT_COUNT - published.length)
    for (let i = 0; i < length; ++i) {
      published.push(finalizeEvent({ kind: 1, created_at: createdAt, tags: [], content: `${run}/${i}` }, sk))
    }
  }
}

const publishAll = async () => {
  const connection = await Relay.connect(relay.url)
  try {
    for (let i = 0; i < published.length; i += 250) {
      const answers = await Promise.all(published.slice(i, i + 250).map((e) => connection.publish(e)))
      assert.ok(answers.every((answer) => answer === ''), answers.find((a) => a !== ''))
    }
  } finally {
    connection.close()
  }
}

before(async () => {
  relay = await startRelay(args)
  makeEvents()
  const started = Date.now()
  await publishAll()
  console.log(`# published ${published.length} events in ${Date.now() - started} ms`)
})

after(async () => {
  if (relay) assert.equal(await relay.stop(), 0, relay.output())
})

// NIP-01's order: created_at descending, and among equal times the lowest id first.
const relayOrder = (a, b) => b.created_at - a.created_at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)

test('the relay answers a limit with the newest events, equal times lowest id first', async () => {
  const expected = [...published].sort(relayOrder)
  let until = expected[0].created_at
  for (let page = 0; page < 3; ++page) {
    const sent = await storedEvents(relay.url, { authors: [author], until, limit: PAGE }, WebSocket)
    const want = expected.filter((e) => e.created_at <= until).slice(0, PAGE)
    assert.deepEqual(sent.map((e) => e.id), want.map((e) => e.id), `page ${page}`)
    until = sent[sent.length - 1].created_at
  }
})

test('nostr-fetch pages through every event exactly once', async () => {
  const fetcher = NostrFetcher.init({ webSocketConstructor: WebSocket })
  try {
    const started = Date.now()
    const fetched = await fetcher.fetchAllEvents([relay.url], { kinds: [1], authors: [author] }, {},
      { limitPerReq: PAGE })
    console.log(`# fetched ${fetched.length} events in pages of ${PAGE} in ${Date.now() - started} ms`)
    const ids = fetched.map((e) => e.id)
    assert.equal(new Set(ids).size, ids.length, 'an event came twice')
    assert.equal(ids.length, published.length)
    assert.deepEqual(new Set(ids), new Set(published.map((e) => e.id)))
  } finally {
    fetcher.shutdown()
  }
})
