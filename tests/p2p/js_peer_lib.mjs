// Shared by the tests that run js-libp2p beside our node: the node program as a child process
// that speaks JSON lines, framed messages on a stream, and a js-libp2p host.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'

// js-libp2p's identify needs this, which Node 20 lacks.
if (!Promise.withResolvers) {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

export function fail (msg) {
  console.error('FAIL: ' + msg)
  process.exitCode = 1
  throw new Error(msg)
}

export function check (cond, msg) {
  if (!cond) fail(msg)
  console.log('ok - ' + msg)
}

// The node program; lines() yields its JSON lines, waitFor(pred) the first that matches.
export function startPeer (cmd, args) {
  const child = spawn(cmd[0], [...cmd.slice(1), ...args], { stdio: ['pipe', 'pipe', 'inherit'] })
  const queue = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    let msg
    try { msg = JSON.parse(line) } catch { return }
    queue.push(msg)
    for (const w of [...waiters]) w()
  })
  return {
    child,
    send (line) { child.stdin.write(line + '\n') },
    async waitFor (pred, ms = 15000, what = 'a message') {
      const deadline = Date.now() + ms
      for (;;) {
        const i = queue.findIndex(pred)
        if (i >= 0) return queue.splice(i, 1)[0]
        if (Date.now() > deadline) fail('timed out waiting for ' + what)
        await new Promise((resolve) => {
          const t = setTimeout(resolve, 100)
          waiters.push(() => { clearTimeout(t); resolve() })
        })
      }
    },
    async close () {
      child.stdin.end('close\n')
      await new Promise((resolve) => child.once('exit', resolve))
    }
  }
}

// Runs a test's body beside the node program: when it succeeds the node is closed and the test
// passes; when it throws, the node is killed and the test fails. cleanup runs either way.
export async function runBeside (peer, body, cleanup) {
  try {
    await body()
    await peer.close()
    console.log('1 passed, 0 failed')
  } catch (err) {
    console.error(err)
    process.exitCode = 1
    peer.child.kill()
  } finally {
    await cleanup()
  }
}

export function frame (json) {
  const body = new TextEncoder().encode(json)
  const out = new Uint8Array(4 + body.length)
  new DataView(out.buffer).setUint32(0, body.length)
  out.set(body, 4)
  return out
}

// One framed message from an async iterator of byte lists.
export async function readFrame (iter) {
  let buf = new Uint8Array(0)
  for (;;) {
    if (buf.length >= 4) {
      const n = new DataView(buf.buffer, buf.byteOffset).getUint32(0)
      if (buf.length >= 4 + n) return new TextDecoder().decode(buf.subarray(4, 4 + n))
    }
    const { value, done } = await iter.next()
    if (done) fail('stream ended before a whole message')
    const chunk = value.subarray()
    const next = new Uint8Array(buf.length + chunk.length)
    next.set(buf)
    next.set(chunk, buf.length)
    buf = next
  }
}

// The transport that a test's argument names: TCP (Noise and yamux) unless it says "quic".
export function transportOf (word) {
  const overQuic = word === 'quic'
  return {
    overQuic,
    listenAddr: overQuic ? '/ip4/127.0.0.1/udp/0/quic-v1' : '/ip4/127.0.0.1/tcp/0',
    prefix: overQuic ? '/ip4/127.0.0.1/udp/' : '/ip4/127.0.0.1/tcp/'
  }
}

// A js-libp2p host listening on loopback over that transport, with identify and ping; options:
// the bounds of each service's streams and the connection monitor's settings, when given.
export function startJsHost ({ overQuic, listenAddr }, { identifyOptions, pingOptions, connectionMonitor } = {}) {
  return createLibp2p({
    addresses: { listen: [listenAddr] },
    transports: overQuic ? [quic()] : [tcp()],
    connectionEncrypters: overQuic ? [] : [noise()],
    streamMuxers: overQuic ? [] : [yamux()],
    ...(connectionMonitor ? { connectionMonitor } : {}),
    services: { identify: identify(identifyOptions), ping: ping(pingOptions) }
  })
}
