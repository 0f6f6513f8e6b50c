// A local HTTPS update server for the updater's tests.
//   node update_server.js <folder> <certificate> <key>
// Listens on 127.0.0.1 at a free port and prints "listening <port>". Every request is appended
// to <folder>/requests.log as one line: path, user agent, accept header (tab-separated).
//   /files/<name>        the file <folder>/<name>, with its length
//   /latest/<name>       the same, or 204 No Content while there is no such file; while the
//                        file <name>.status holds a status code, an empty answer with that status;
//                        while <name>.delay holds a number, the answer comes that many ms late;
//                        while <name>.hold exists, the answer waits until it is removed (and is
//                        then made from the files as they are then); each request held so is
//                        appended to <folder>/held.log as its path
//   /chunked/<name>      the same without an announced length
//   /stall/<name>        announces the file's length, sends half of it, then nothing more
//   /huge/<name>         announces 10^12 bytes, sends the file, then nothing more
//   /status/<code>       an empty answer with that status
//   /redirect?to=<url>   302 to the address
//   /silent              accepts the request and never answers
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const [folder, certFile, keyFile] = process.argv.slice(2);
const log = path.join(folder, 'requests.log');
const held = [];

// The file's bytes, or null when there is none (a test may remove it at any moment).
function file(name) {
  try {
    return fs.readFileSync(path.join(folder, path.basename(decodeURIComponent(name))));
  } catch (e) {
    if (e.code === 'ENOENT' || e.code === 'EISDIR') return null;
    throw e;
  }
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  fs.appendFileSync(log, [url.pathname, req.headers['user-agent'] || '', req.headers['accept'] || ''].join('\t') + '\n');
  const [, kind, name] = url.pathname.match(/^\/([^/]+)\/?(.*)$/) || [];
  const delay = kind === 'latest' && name ? file(name + '.delay') : null;
  const later = () => {
    if (delay) setTimeout(() => answer(res, url, kind, name), Number(String(delay).trim()));
    else answer(res, url, kind, name);
  };
  if (kind === 'latest' && name && file(name + '.hold') !== null) {
    fs.appendFileSync(path.join(folder, 'held.log'), url.pathname + '\n');
    whenRemoved(name + '.hold', later);
  } else {
    later();
  }
});

function whenRemoved(name, then) {
  if (file(name) === null) then();
  else setTimeout(() => whenRemoved(name, then), 20);
}

function answer(res, url, kind, name) {
  const body = name ? file(name) : null;
  if (kind === 'files' && body) {
    res.writeHead(200, { 'Content-Length': body.length, 'Content-Type': 'application/octet-stream' });
    res.end(body);
  } else if (kind === 'latest' && name && file(name + '.status')) {
    res.writeHead(Number(String(file(name + '.status')).trim()));
    res.end();
  } else if (kind === 'latest') {
    if (body) res.writeHead(200, { 'Content-Length': body.length, 'Content-Type': 'application/json' });
    else res.writeHead(204);
    res.end(body || undefined);
  } else if (kind === 'chunked' && body) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    res.write(body.subarray(0, body.length >> 1));
    setTimeout(() => res.end(body.subarray(body.length >> 1)), 20);
  } else if (kind === 'stall' && body) {
    res.writeHead(200, { 'Content-Length': body.length });
    res.write(body.subarray(0, body.length >> 1));
    held.push(res);
  } else if (kind === 'huge' && body) {
    res.writeHead(200, { 'Content-Length': '1000000000000' });
    res.write(body);
    held.push(res);
  } else if (kind === 'status') {
    res.writeHead(Number(name));
    res.end();
  } else if (kind === 'redirect') {
    res.writeHead(302, { Location: url.searchParams.get('to') });
    res.end();
  } else if (kind === 'silent') {
    held.push(res);
  } else {
    res.writeHead(404, 'Not Found', { 'Content-Length': 9 });
    res.end('not found');
  }
}
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write('listening ' + server.address().port + '\n');
});
process.on('SIGTERM', () => process.exit(0));
