// Many streams between our node and js-libp2p 2.9 on one connection, over TCP (Noise and yamux)
// or over QUIC as the second argument says:
//  - js aborts stream after stream (over QUIC an abort sends RESET_STREAM alone, no
//    STOP_SENDING): far more than a peer may have open at once, and another one still opens;
//  - our node opens stream after stream to js, whose handler aborts each;
//  - js holds streams open, first 64, then about as many as a connection carries for it (999
//    over TCP, one fewer than js's yamux allows itself, which leaves room for the ping; 1000 over
//    QUIC), while its connection monitor pings the connection, here every 500 ms: a failed ping
//    would make js drop the connection, but the monitor is told not to: on loaded cores js's own
//    event loop may stall for seconds, and its heuristic would then judge js rather than our node.
//    Then js resets them all at once, and while our node handles the resets the test pings it
//    and asks for identify itself: each answer must come within ANSWER_MS of asking, less the
//    time js's own event loop stood still meanwhile, whatever the peer does with its other streams.
import { multiaddr } from '@multiformats/multiaddr'
import { check, fail, frame, readFrame, runBeside, startJsHost, startPeer, transportOf } from './js_peer_lib.mjs'

const SYNC = '/elvarin/sync/1.0.0'
const ABORTS = 300   // beyond our QUIC stream credit before (64) and js's (256)
const OURS = 300     // streams our node opens to js, each aborted by js
const transport = transportOf(process.argv[3])
const { overQuic, listenAddr, prefix } = transport
// js's own bound on the streams it opens on one connection is yamux's 1000 over TCP (one stays
// free for the monitor's ping); over QUIC the bound is the stream credit that we give.
const HOLD = overQuic ? 1000 : 999
// How long our node may take to answer a ping or identify while the peer resets its other
// streams: the stream's opening, the protocol's negotiation and the answer, measured by js from
// asking to the answer read (the 5 s of js's connection monitor, less room for js's own delays).
const ANSWER_MS = 3000
const how = overQuic ? 'QUIC' : 'TCP'

const peer = startPeer([process.argv[2]], ['--listen', listenAddr])
// The monitor pings on a timer, whether or not its last ping has ended; on a slow machine one can
// take longer than the interval, and with js's usual one ping stream at a time the next would
// fail and js would drop the connection itself.
const js = await startJsHost(transport, {
  connectionMonitor: { pingInterval: 500, abortConnectionOnPingFailure: false },
  pingOptions: { maxOutboundStreams: 8 }
})

// js's own stalls: how much later than due its event loop ran a 20 ms timer, with when it ran.
const TICK = 20
const stalls = []
let ticked = Date.now()
setInterval(() => {
  const now = Date.now()
  if (now - ticked > TICK) stalls.push([now, now - ticked - TICK])
  ticked = now
}, TICK).unref()
// The time js stood still between from and to: a stall that ends just after to held back what
// js read at to.
function stalledBetween (from, to) {
  let ms = 0
  for (const [at, late] of stalls) if (at > from && at <= to + TICK) ms += Math.min(late, at - from)
  return ms
}

async function until (cond, ms, what) {
  const deadline = Date.now() + ms
  for (;;) {
    const v = await cond()
    if (v) return v
    if (Date.now() > deadline) fail('timed out waiting for ' + what)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
}

// The promise's value, or a failure once ms have passed (an abort signal does not reach every
// step that may wait, such as QUIC's wait for stream credit).
async function within (promise, ms, what) {
  let timer
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('no answer within ' + ms + ' ms')), ms)
  })
  try {
    return await Promise.race([promise, late])
  } catch (err) {
    fail(what + ': ' + err.message)
  } finally {
    clearTimeout(timer)
  }
}

// One exchange on a sync stream: our node echoes the message.
async function echo (s, n) {
  const it = s.source[Symbol.asyncIterator]()
  const r = readFrame(it)
  s.sink((async function * () { yield frame('{"n":' + n + '}'); await new Promise(() => {}) })())
    .catch(() => {})
  const got = await r
  if (got !== '{"n":' + n + '}') fail('stream ' + n + ': wrong echo ' + got)
  return it
}

await runBeside(peer, async () => {
  const start = await peer.waitFor((m) => m.id, 10000, 'the node to start')
  const ours = multiaddr(start.addrs[0] + '/p2p/' + start.id)
  const conn = await js.dial(ours, { signal: AbortSignal.timeout(10000) })
  check(conn.remotePeer.toString() === start.id, 'js reaches our peer id over ' + how)

  // js aborts each stream after one exchange.
  for (let i = 0; i < ABORTS; i++) {
    const what = 'stream ' + (i + 1) + ' after ' + i + ' aborted by js'
    const s = await within(conn.newStream(SYNC, { signal: AbortSignal.timeout(5000) }), 10000, what)
    await within(echo(s, i), 10000, what)
    s.abort(new Error('done with it'))
  }
  const after = 'a stream after ' + ABORTS + ' aborted by js'
  const next = await within(conn.newStream(SYNC, { signal: AbortSignal.timeout(5000) }), 10000, after)
  await within(echo(next, ABORTS), 10000, after)
  await next.close()
  check(conn.status === 'open', ABORTS + ' streams aborted by js, and one more served, over ' + how)

  // Our node opens streams to js on the same connection; js aborts each once it has read from it.
  let aborted = 0
  await js.handle(SYNC, ({ stream }) => {
    (async () => {
      await readFrame(stream.source[Symbol.asyncIterator]())
      stream.abort(new Error('not wanted'))
      aborted++
    })().catch((err) => console.error('js handler: ' + err))
  }, { maxOutboundStreams: HOLD })  // with a handler, its own bound applies to js's streams
  const bare = js.getMultiaddrs().find((a) => a.toString().startsWith(prefix))?.decapsulateCode(421)
  if (bare == null) fail('js has no loopback address')
  peer.send('resets ' + js.peerId.toString() + ' ' + OURS + ' ' + bare.toString())
  const r = await peer.waitFor((m) => m.resets, 120000, 'our streams to js')
  if (r.resets !== 'ok') fail('our streams to js, aborted by js: ' + r.message)
  check(aborted === OURS && r.opened === OURS, OURS + ' streams from our node aborted by js over ' + how)
  check(js.getConnections(conn.remotePeer).length === 1 && conn.status === 'open', 'still one connection')

  // js holds streams open while its connection monitor pings: first 64 (as many as js lets itself
  // open for one protocol unless told otherwise), then HOLD.
  const held = []
  for (const upTo of [64, HOLD]) {
    while (held.length < upTo) {
      const what = 'held stream ' + (held.length + 1)
      const s = await within(conn.newStream(SYNC, { signal: AbortSignal.timeout(10000) }),
        15000, what)
      await within(echo(s, held.length), 10000, what)
      held.push(s)
    }
    for (let round = 1; round <= 3; round++) {
      conn.rtt = undefined
      await until(() => conn.rtt !== undefined || conn.status !== 'open', 20000, 'a ping by js\'s connection monitor')
      if (conn.status !== 'open') fail('js dropped the connection while it held ' + upTo + ' streams')
    }
    check(conn.status === 'open', 'js holds ' + upTo + ' streams over ' + how + ' and its monitor\'s pings are answered')
  }
  // Done with them: js aborts each, and the connection serves another stream. Meanwhile our
  // node answers a ping and identify in time.
  for (const s of held) s.abort(new Error('done'))
  const timed = async (what, ask) => {
    const begun = Date.now()
    await within(ask(), 4 * ANSWER_MS, what + ' while ' + HOLD + ' streams are reset')
    const ended = Date.now()
    return { what, ms: ended - begun, stalled: stalledBetween(begun, ended) }
  }
  const answers = await Promise.all([
    timed('a ping', () => js.services.ping.ping(conn.remotePeer, { signal: AbortSignal.timeout(4 * ANSWER_MS) })),
    timed('identify', () => js.services.identify.identify(conn, { signal: AbortSignal.timeout(4 * ANSWER_MS) }))
  ])
  for (const { what, ms, stalled } of answers) {
    check(ms - stalled <= ANSWER_MS, 'our node answers ' + what + ' within ' + ANSWER_MS + ' ms while ' + HOLD +
      ' streams are reset (' + ms + ' ms, of which js stood still ' + stalled + ' ms)')
  }
  const last = await within(conn.newStream(SYNC, { signal: AbortSignal.timeout(10000) }), 15000,
    'a stream after the held ones')
  await within(echo(last, 7), 10000, 'a stream after the held ones')
  check(conn.status === 'open' && js.getConnections(conn.remotePeer).length === 1, 'the connection survived')
}, () => js.stop())
