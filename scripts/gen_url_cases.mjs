#!/usr/bin/env node
// Builds core/matching/testdata/url_cases.inc: hosts and web addresses with the results that
// Node's WHATWG URL parser (new URL, url.domainToASCII) gives for them. The web-address parser
// is tested against this table. Run it again (node scripts/gen_url_cases.mjs) after changing
// the case lists below, and commit the output.
//
// Where our parser deliberately answers differently, the case is listed in `deliberate` with
// our answer and the reason; the table then carries our answer and Node's in its note.
import { writeFileSync } from 'node:fs';
import { domainToASCII } from 'node:url';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.join(here, '..', 'core', 'matching', 'testdata', 'url_cases.inc');

// ---- Hosts, each tested alone (domainToASCII) and inside "https://" + host + "/".
const hosts = [
  // plain and mapped ASCII
  'example.com', 'EXAMPLE.COM', 'Example.Com.', 'example.com..', 'a.b.c.d.e.f.example', 'localhost',
  'x', '-leading.example', 'trailing-.example', 'ab--cd.example', 'a_b.example', 'a$b.example',
  'a!b.example', 'a*b.example', 'a+b.example', 'a,b.example', 'a;b.example', 'a=b.example',
  'a"b.example', "a'b.example", 'a(b).example', 'a{b}.example', 'a~b.example', 'a`b.example',
  'a&b.example', 'a'.repeat(63) + '.example', 'a'.repeat(64) + '.example',
  ('abcdefghij'.repeat(6) + '.').repeat(5) + 'example', '.', '..', '.example.com', 'example..com',
  // forbidden domain code points
  'exa mple.com', 'exa<mple.com', 'exa>mple.com', 'exa^mple.com', 'exa|mple.com', 'exa%mple.com',
  'exa\u007fmple.com', 'exa\u0001mple.com', 'exa\u001fmple.com', 'exa\u0000mple.com',
  // Punycode labels
  'xn--bcher-kva.example', 'XN--BCHER-KVA.example', 'xn--', 'a.xn--.b', 'a.XN--', 'xn--a.example',
  'xn--zca.example', 'xn--fa-hia.de', 'xn--nxasmq6b.example', 'xn--ls8h.example', 'xn--abc-.example',
  'xn--mnchen-3ya.de', 'xn--mnchen-3ya-.de', 'xn--ab.example', 'xn--xn--a.example', 'xn---.example',
  'xn--a-ecp.ru', 'xn--ww-.example', 'xn--Mnchen-3ya.de',
  // Unicode domains
  'bücher.example', 'BÜCHER.example', 'münchen.de', 'faß.de', 'FASS.de', 'straße.de', 'βόλος.gr',
  'ΒΌΛΟΣ.gr', 'σ.gr', 'ς.gr', 'пример.рф', 'ПРИМЕР.РФ', '例え.テスト', '中国.中国', '한국.kr',
  'ไทย.th', 'मराठी.in', '☃.net', '😀.example', 'ǅ.example', 'ﬁ.example', '㎒.example', 'Ⅻ.example',
  'ｅｘａｍｐｌｅ.ｃｏｍ', 'example。com', 'example．com', 'example｡com', 'ex\u00adample.com',
  '\u00ad', 'a\u200bb.example', 'a\u200cb.example', 'a\u200db.example', 'क्\u200dष.example',
  'क्\u200cष.example', '\u0301a.example', 'a\u0301.example', 'a\ufffdb.example', 'a\u0080b.example',
  'a\u2028b.example', 'a\u3000b.example', 'a\u00a0b.example', 'a\ufeffb.example', 'a\u2060b.example',
  'a\u180eb.example', 'a\u115fb.example', 'a\u034fb.example', 'a\ue000b.example', 'a\ufdd0b.example',
  'a\u2488b.example', 'a\u2474b.example', 'a\u2215b.example', 'a\uff0fb.example', 'a\u2100b.example',
  'a\uff1ab.example', 'a\ufe6bb.example', 'a\uff20b.example', 'a\u2024b.example',
  // right-to-left labels and the bidi rule
  'مثال.example', 'مثال.إختبار', 'עברית.example', '1עברית.example', 'עברית1.example',
  'a.עברית.1b', 'ab.עברית', 'مثال١٢.example', 'مثال1.example', 'مثال١2.example', 'a\u0627.example',
  '\u0627a.example', '\u05d0\u05b4.example', '\u0627\u0300.example',
  // IPv4 in its forms
  '127.0.0.1', '127.1', '127.0.1', '0x7f.1', '0x7F000001', '017700000001', '0177.0.0.1', '2130706433',
  '1.2.3.4.', '1.2.3.4..', '1.2.3.4.5', '1.2.3.256', '1.2.65536', '1.16777216', '4294967295',
  '4294967296', '0', '0x', '0X', '00', '0x0', '08', '09.1', '0x1.0x2', '0xg.1', '1..2', '.1.2.3.4',
  '1.2.3.4 ', '255.255.255.255', '256.1', '0xffffffff', '0x100000000', '0x00000000000000000001',
  '000000000000000000000000000001', '99999999999999999999', '0.0.0.0.', '1.2.3.09', 'example.1',
  'example.0x1', 'example.0xz', 'example.09', 'example.1a', '1.example', 'x.1.', 'x.1..', '１２７.0.0.1',
  '１．２．３．４', '127。0。0。1', '0x7f.0x00.0x00.0x01', '1.0x.0.0', '0.0.0x.0', '0x7f.0.0.0x1',
  // IPv6 in its forms
  '[::1]', '[0:0:0:0:0:0:0:1]', '[::]', '[::0]', '[1::]', '[1:0:0:2:0:0:0:3]', '[1:0:0:2:0:0:3:4]',
  '[0:0:1:0:0:0:0:0]', '[1:2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7::]', '[::2:3:4:5:6:7:8]', '[ABCD::EF]',
  '[::ffff:1.2.3.4]', '[::ffff:192.168.1.1]', '[::1.2.3.4]', '[1:2:3:4:5:6:1.2.3.4]',
  '[1:2:3:4:5:6:7:1.2.3.4]', '[::1.2.3]', '[::1.2.3.4.5]', '[::1.2.3.04]', '[::1.2.3.256]',
  '[::1.2.3.0]', '[::0.0.0.0]', '[::ffff:0x1.2.3.4]', '[1::2::3]', '[1:::2]', '[:1]', '[1:]', '[1::2:]',
  '[12345::1]', '[1:2:3:4:5:6:7:8:9]', '[1:2:3:4:5:6:7]', '[fe80::1%25eth0]', '[fe80::1%eth0]', '[]',
  '[::1', '::1', '[::1]x', '[g::1]', '[ ::1]', '[%3A%3A1]', '[0000:0000::0001]', '[00000::1]',
  '[2001:db8::1:0:0:1]', '[2001:db8:0:0:1:0:0:1]', '[2001:0:0:1:0:0:0:1]', '[::ffff:0:0]',
  '[::ffff:ffff:ffff]', '[64:ff9b::1.2.3.4]', '[1.2.3.4]', '[::1]]', '[[::1]]',
  // percent escapes
  'ex%41mple.com', 'ex%61mple.com', '%65%78%61%6d%70%6c%65.com', 'exa%20mple.com', 'exa%2emple.com',
  'example%2Ecom', 'exa%25mple.com', 'exa%mple.com', 'exa%4mple.com', 'exa%zzmple.com', 'exa%00mple.com',
  'exa%2fmple.com', 'exa%3ample.com', 'exa%40mple.com', 'b%C3%BCcher.example', 'b%c3%bccher.example',
  'b%C3cher.example', 'b%FFcher.example', 'b%C0%AFcher.example', 'b%ED%A0%80cher.example',
  '%E2%98%83.net', '%F0%9F%98%80.example', '%31%32%37%2e%30%2e%30%2e%31', '0x%37f.1', '%5B::1%5D',
  'xn%2D%2D.example', 'xn--bcher%2dkva.example', '%EF%BC%A1.example', 'exa%C2%ADmple.com',
  'exa%E2%80%8Bmple.com', 'exa%E3%80%82mple.com', 'a%09b.example', 'a%0Ab.example', '%',
  '%%', '%41', '%2e', '%2e%2e',
];

// ---- Whole addresses: schemes, slashes, credentials, ports and input cleaning.
const urls = [
  'https://example.com', 'HTTPS://EXAMPLE.COM/PATH', 'HtTp://Example.com', '  https://example.com  ',
  '\u0001\u001f https://example.com \u0000', '\thttps://exa\tmple.com\n', 'https://exa\nmple.\rcom',
  'https://example.com\u007f', 'https:example.com', 'http:example.com', 'https:/example.com',
  'https:\\\\example.com', 'http:\\\\example.com\\path', 'https:///example.com', 'https:////example.com',
  'https:/\\/\\example.com', 'https://example.com/path?query#fragment', 'https://example.com?x',
  'https://example.com#x', 'https://example.com\\x', 'https://user@example.com',
  'https://user:pass@example.com', 'https://user:pa:ss@a.example@b.example/',
  'https://@example.com', 'https://user@', 'https://user@:443', 'https://a@b@c@example.com/x@y',
  'https://user:p[ss@example.com', 'https://[::1]@example.com', 'https://example.com@',
  'https://example.com:', 'https://example.com:443', 'https://example.com:0443', 'http://example.com:80',
  'http://example.com:443', 'https://example.com:80', 'https://example.com:0', 'https://example.com:1',
  'https://example.com:65535', 'https://example.com:65536', 'https://example.com:99999999999999999999',
  'https://example.com:8a', 'https://example.com:a8', 'https://example.com:-1', 'https://example.com:+1',
  'https://example.com: 1', 'https://example.com:1 ', 'https://example.com:１', 'https://example.com::1',
  'https://example.com:1:2', 'https://example.com:1/x:2', 'https://:443', 'https://:', 'https://',
  'https:', 'https:/', 'https:?x', 'https://[::1]:8080', 'https://[::1]:443', 'https://[::1]:',
  'https://[::1]:x', 'https://[::1]8080', 'https://1.2.3.4:8080', 'http://0x7f.1:80',
  'https://example.com:00000000000000000000443', 'https://example.com:000000000000000000065536',
];

// Where this parser deliberately answers otherwise than Node, by host: [our host result (empty:
// failure), reason]. The host row and its "https://" + host + "/" row both carry our answer.
const aceASCII = 'UTS #46 (since 15.1) and ICU refuse an "xn--" label whose Punycode decodes to ASCII only; ' +
  'Node\'s ada accepts it';
const bidi = 'the profile checks the bidi rule of RFC 5893 (ICU); Node\'s ada does not refuse this';
const deliberate = new Map([
  ['xn--abc-.example', ['', aceASCII]],
  ['xn--mnchen-3ya-.de', ['', aceASCII]],
  ['xn--ww-.example', ['', aceASCII]],
  ['1\u05e2\u05d1\u05e8\u05d9\u05ea.example', ['', bidi + ' (a right-to-left label starts with a digit)']],
  ['a.\u05e2\u05d1\u05e8\u05d9\u05ea.1b', ['', bidi + ' (in a bidi domain a label starts with a digit)']],
  ['a\u0627.example', ['', bidi + ' (an Arabic letter in a left-to-right label)']],
]);

const cases = [];
function add(kind, input, host) {
  let node;
  if (kind === 'host') {
    node = domainToASCII(input);
  } else {
    try {
      const u = new URL(input);
      node = (u.protocol === 'http:' || u.protocol === 'https:') ? u.origin : null;
    } catch {
      node = '';
    }
  }
  if (node === null) return;  // another scheme: only its name is read
  let expect = node;
  let note = '';
  if (host !== undefined && deliberate.has(host)) {
    const [ours, why] = deliberate.get(host);
    expect = ours === '' || kind === 'host' ? ours : `https://${ours}`;
    note = `${why} (Node: ${node === '' ? 'failure' : node})`;
  }
  cases.push({ kind, input, expect, note });
}
for (const h of hosts) add('host', h, h);
for (const h of hosts) add('url', `https://${h}/`, h);
for (const u of urls) add('url', u);

// C string literal with every byte outside printable ASCII as a three-digit octal escape.
function cstr(s) {
  let r = '"';
  for (const b of Buffer.from(s, 'utf8')) {
    if (b === 0x22 || b === 0x5c) r += '\\' + String.fromCharCode(b);
    else if (b === 0x3f) r += '\\?';
    else if (b >= 0x20 && b < 0x7f) r += String.fromCharCode(b);
    else r += '\\' + b.toString(8).padStart(3, '0');
  }
  return r + '"sv';
}

let text = `// Generated by scripts/gen_url_cases.mjs from Node ${process.version} (URL parser ada ${process.versions.ada});\n` +
  '// do not edit. Each row: kind, input, expected result, note.\n' +
  '// "host" rows hold url.domainToASCII(input), "url" rows the origin of new URL(input); the empty\n' +
  '// text is a failure. A note marks a row where this parser deliberately answers otherwise.\n';
for (const c of cases) {
  text += `{${c.kind === 'host' ? 'kHost' : 'kURL'}, ${cstr(c.input)}, ${cstr(c.expect)}, ${cstr(c.note)}},\n`;
}
writeFileSync(out, text);
console.log(`${cases.length} cases written to ${path.relative(process.cwd(), out)}`);
