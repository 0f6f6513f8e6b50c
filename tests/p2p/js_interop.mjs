// Our node against js-libp2p 2.9 on loopback, over TCP (Noise and yamux) or over QUIC version 1
// (@chainsafe/libp2p-quic, TLS 1.3 with libp2p's certificates) as the second argument says: the
// connection both ways, identify (our agent, protocols, listen and observed addresses), ping,
// and the sync stream protocol with its framing in both directions.
import { multiaddr } from '@multiformats/multiaddr'
import { check, fail, frame, readFrame, runBeside, startJsHost, startPeer, transportOf } from './js_peer_lib.mjs'

const SYNC = '/elvarin/sync/1.0.0'

const transport = transportOf(process.argv[3])
const { overQuic, listenAddr, prefix } = transport
const how = overQuic ? 'QUIC' : 'Noise and yamux'

const peer = startPeer([process.argv[2]], ['--listen', listenAddr])
// The test's own pings and those of js's connection monitor (every 10 s) may meet: js's usual bound
// of one ping stream at a time would fail one of them, and js would drop the connection when it
// was the monitor's.
const js = await startJsHost(transport, { identifyOptions: { maxOutboundStreams: 4 }, pingOptions: { maxOutboundStreams: 4 } })
await runBeside(peer, async () => {
  const start = await peer.waitFor((m) => m.id, 10000, 'the node to start')
  const ours = multiaddr(start.addrs[0] + '/p2p/' + start.id)

  // js dials us, and identifies us on its own once connected; the test asks again only after
  // that (with room for more than one identify stream besides).
  const identified = new Promise((resolve) => {
    js.addEventListener('peer:identify', (evt) => { if (evt.detail.peerId.toString() === start.id) resolve() })
  })
  const conn = await js.dial(ours, { signal: AbortSignal.timeout(10000) })
  check(conn.remotePeer.toString() === start.id, 'js reaches our peer id over ' + how)
  await Promise.race([identified, new Promise((resolve) => setTimeout(resolve, 10000))])

  const info = await js.services.identify.identify(conn, { signal: AbortSignal.timeout(10000) })
  check(info.agentVersion === 'Elvarin', 'identify: agent "Elvarin" (got ' + info.agentVersion + ')')
  check(info.protocolVersion === 'ipfs/0.1.0', 'identify: protocol version')
  for (const p of [SYNC, '/elvarin/pair/1.0.0', '/ipfs/id/1.0.0', '/ipfs/ping/1.0.0']) {
    check(info.protocols.includes(p), 'identify: protocol ' + p)
  }
  const listen = info.listenAddrs.map((a) => a.toString())
  check(listen.includes(start.addrs[0]), 'identify: our listen address ' + start.addrs[0])
  const observed = info.observedAddr?.toString() ?? ''
  check(observed.startsWith(prefix) && observed !== start.addrs[0],
    'identify: the address we saw js at (' + observed + ')')

  const rtt = await js.services.ping.ping(conn.remotePeer, { signal: AbortSignal.timeout(10000) })
  check(typeof rtt === 'number' && rtt >= 0, 'ping answered (' + rtt + ' ms)')

  const stream = await conn.newStream(SYNC, { signal: AbortSignal.timeout(10000) })
  const reply = readFrame(stream.source[Symbol.asyncIterator]())
  await stream.sink([frame('{"n":41,"text":"héllo"}')])
  check(await reply === '{"n":41,"text":"héllo"}', 'sync stream from js: framed JSON echoed')

  // A connection kept open serves stream after stream: sync exchanges and pings (js's
  // connection monitor pings on a stream of its own every few seconds), far beyond the number
  // of streams a peer may have open at once.
  const ROUNDS = 2400  // beyond the 1088 streams a peer may have open at once
  for (let i = 0; i < ROUNDS; i++) {
    if (i % 2 === 1) {
      await js.services.ping.ping(conn.remotePeer, { signal: AbortSignal.timeout(5000) })
        .catch((err) => fail('ping ' + (i + 1) + ' on one connection: ' + err.message))
      continue
    }
    const s = await conn.newStream(SYNC, { signal: AbortSignal.timeout(5000) })
      .catch((err) => fail('stream ' + (i + 1) + ' on one connection: ' + err.message))
    const r = readFrame(s.source[Symbol.asyncIterator]())
    await s.sink([frame('{"n":' + i + '}')])
    if (await r !== '{"n":' + i + '}') fail('stream ' + (i + 1) + ' on one connection: wrong echo')
    await s.close()
  }
  check(js.getConnections(conn.remotePeer).length === 1,
    ROUNDS / 2 + ' sync streams and ' + ROUNDS / 2 + ' pings from js on one connection')

  // We dial js, on a connection of our own.
  await conn.close()
  await js.handle(SYNC, ({ stream }) => {
    (async () => {
      const it = stream.source[Symbol.asyncIterator]()
      const got = await readFrame(it)
      await stream.sink([frame(JSON.stringify({ from: 'js', got: JSON.parse(got) }))])
    })().catch((err) => console.error('js handler: ' + err))
  })
  const jsAddr = js.getMultiaddrs().find((a) => a.toString().startsWith(prefix))
  if (jsAddr == null) fail('js has no loopback address')
  const bare = jsAddr.decapsulateCode(421).toString()
  let d
  for (let attempt = 1; attempt <= 2; attempt++) {
    peer.send('dial ' + js.peerId.toString() + ' ' + bare)
    d = await peer.waitFor((m) => m.dial, 15000, 'our dial')
    if (d.dial === 'ok') break
    // On a busy machine our side may not yet have seen js close the first connection: the
    // stream then goes out on it and is reset. The next dial makes a connection of its own.
    console.log('# our dial, attempt ' + attempt + ': ' + d.message)
    await new Promise((resolve) => setTimeout(resolve, 500))
  }
  if (d.dial !== 'ok') fail('our dial: ' + d.message)
  check(JSON.parse(d.reply).from === 'js' && JSON.parse(d.reply).got.from === 'elvarin',
    'sync stream to js: framed JSON both ways')
  const back = js.getConnections().find((c) => c.remotePeer.toString() === start.id)
  check(back != null && back.direction === 'inbound', 'js sees our connection as inbound')
  const agent = await js.peerStore.get(back.remotePeer).then((p) => new TextDecoder().decode(p.metadata.get('AgentVersion')))
    .catch(() => '')
  check(agent === 'Elvarin', 'js identified our dialled connection too')
}, () => js.stop())
