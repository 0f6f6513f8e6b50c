// Simultaneous dials between our node and js-libp2p 2.9, over QUIC or over TCP with the knock
// (our dial leaves from our listening port), as the second argument says. Each round is a fresh
// js host: our node knocks at js while js dials us, and the round must end with exactly one
// connection on both sides, which carries streams both ways.
//
// js keeps a connection by other rules than ours: when its own dial finishes and it already
// holds a connection from the same remote address (ours, from our listening port), it drops its
// own one, which is the one our rule keeps when our peer id is the larger. The rounds alternate
// the order of the two peer ids, and in half of them js's dial is held back until our
// connection has reached js, so that js always finds ours when its own dial finishes.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { check, fail, frame, readFrame, runBeside, startPeer } from './js_peer_lib.mjs'

const SYNC = '/elvarin/sync/1.0.0'
const ROUNDS = 20

const overQuic = process.argv[3] === 'quic'
const listenAddr = overQuic ? '/ip4/127.0.0.1/udp/0/quic-v1' : '/ip4/127.0.0.1/tcp/0'
const prefix = overQuic ? '/ip4/127.0.0.1/udp/' : '/ip4/127.0.0.1/tcp/'
const how = overQuic ? 'QUIC' : 'TCP with the knock'

function less (a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return a[i] < b[i]
  return a.length < b.length
}

// A key whose peer id sorts below ours (smaller) or above it.
async function keyBeside (ours, smaller) {
  for (;;) {
    const key = await generateKeyPair('Ed25519')
    if (less(peerIdFromPrivateKey(key).toMultihash().bytes, ours) === smaller) return key
  }
}

// The transport, with its dials held after their handshake until hold() resolves.
function heldBack (factory, hold) {
  return (components) => {
    const t = factory(components)
    const dial = t.dial.bind(t)
    t.dial = async (ma, options) => {
      const conn = await dial(ma, options)
      await hold()
      return conn
    }
    return t
  }
}

async function until (cond, ms, what) {
  const deadline = Date.now() + ms
  for (;;) {
    if (await cond()) return
    if (Date.now() > deadline) fail('timed out waiting for ' + what())
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
}

const peer = startPeer([process.argv[2]], ['--listen', listenAddr])
let js
await runBeside(peer, async () => {
  const start = await peer.waitFor((m) => m.id, 10000, 'the node to start')
  const ourId = start.id
  const ourBytes = peerIdFromString(ourId).toMultihash().bytes
  const ours = multiaddr(start.addrs[0] + '/p2p/' + ourId)
  let jsId = ''
  const ourConns = async () => {
    peer.send('conns ' + jsId)
    return peer.waitFor((m) => m.conns !== undefined, 5000, 'our connection count')
  }
  const began = Date.now()

  for (let round = 0; round < ROUNDS; round++) {
    const smaller = round % 2 === 0 // js's peer id below ours: our rule keeps js's connection
    const hold = round % 4 < 2
    const label = 'round ' + (round + 1) + ' (js id ' + (smaller ? 'smaller' : 'larger') +
      (hold ? ', js dial held until ours arrives' : '') + ')'
    const key = await keyBeside(ourBytes, smaller)
    jsId = peerIdFromPrivateKey(key).toString()

    // Ours has reached js: an inbound connection from our peer id.
    let arrived
    const ourArrival = new Promise((resolve) => { arrived = resolve })
    const transport = overQuic ? quic() : tcp()
    js = await createLibp2p({
      privateKey: key,
      addresses: { listen: [listenAddr] },
      transports: [hold
        ? heldBack(transport, () => Promise.race([ourArrival, new Promise((resolve) => setTimeout(resolve, 3000))]))
        : transport],
      connectionEncrypters: overQuic ? [] : [noise()],
      streamMuxers: overQuic ? [] : [yamux()],
      services: { identify: identify() }
    })
    js.addEventListener('connection:open', (evt) => {
      if (evt.detail.direction === 'inbound' && evt.detail.remotePeer.toString() === ourId) arrived()
    })
    await js.handle(SYNC, ({ stream }) => {
      (async () => {
        const got = await readFrame(stream.source[Symbol.asyncIterator]())
        await stream.sink([frame(JSON.stringify({ from: 'js', got: JSON.parse(got) }))])
      })().catch((err) => console.error('js handler: ' + err))
    })
    const jsAddr = js.getMultiaddrs().find((a) => a.toString().startsWith(prefix))
    if (jsAddr == null) fail('js has no loopback address')

    // Both at once: our knock, and js's dial.
    peer.send('knock ' + jsId + ' ' + jsAddr.decapsulateCode(421).toString())
    const jsDial = js.dial(ours, { signal: AbortSignal.timeout(10000) }).then(() => 'ok', (err) => err.message)
    const knock = await peer.waitFor((m) => m.knock !== undefined, 15000, 'our knock')
    const dialled = await jsDial
    if (knock.knock !== 'ok') console.log('# ' + label + ': our knock: ' + knock.message)
    if (dialled !== 'ok') console.log('# ' + label + ': js dial: ' + dialled)

    // One connection on each side, usable on ours (not one that drains as a duplicate).
    const jsConns = () => js.getConnections().filter((c) => c.remotePeer.toString() === ourId && c.status === 'open')
    let last
    await until(async () => {
      last = await ourConns()
      return jsConns().length === 1 && last.conns === 1 && last.connected
    }, 8000, () => label + ': one connection on each side (ours: ' + JSON.stringify(last) + ', js: ' +
      jsConns().length + ')')

    // It carries streams both ways.
    const stream = await js.dialProtocol(ours, SYNC, { signal: AbortSignal.timeout(5000) })
    const reply = readFrame(stream.source[Symbol.asyncIterator]())
    await stream.sink([frame('{"n":' + round + '}')])
    if (await reply !== '{"n":' + round + '}') fail(label + ': stream from js')
    peer.send('dial ' + jsId)
    const d = await peer.waitFor((m) => m.dial, 10000, 'our stream')
    if (d.dial !== 'ok' || JSON.parse(d.reply).from !== 'js') fail(label + ': stream from us: ' + d.message)
    last = await ourConns()
    if (jsConns().length !== 1 || last.conns !== 1) fail(label + ': a second connection came up')
    check(true, label + ': one connection (' + (jsConns()[0].direction === 'inbound' ? 'ours' : "js's") + ')')
    await js.stop()
    js = undefined
  }
  console.log('# ' + ROUNDS + ' rounds over ' + how + ' in ' + (Date.now() - began) + ' ms')
}, async () => { if (js) await js.stop() })
