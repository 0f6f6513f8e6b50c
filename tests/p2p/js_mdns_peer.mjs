// A js-libp2p peer with mDNS discovery under our service name; prints its identity and every
// peer it finds as JSON lines. Runs until its standard input closes.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'
import './js_peer_lib.mjs'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag: '_elvarin._udp.local', interval: 1000 })]
})
node.addEventListener('peer:discovery', (evt) => {
  const { id, multiaddrs } = evt.detail
  console.log(JSON.stringify({ found: id.toString(), addrs: multiaddrs.map((a) => a.toString()) }))
})
const key = node.peerId.publicKey.raw
console.log(JSON.stringify({ id: node.peerId.toString(), ed25519: Buffer.from(key).toString('hex') }))
process.stdin.on('data', () => {})
process.stdin.on('end', async () => {
  await node.stop()
  process.exit(0)
})
