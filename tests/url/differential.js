#!/usr/bin/env node
// The URL parser against node's built-in URL, input by input: a table of
// cases (the URL standard's examples and our own) and a seeded generator of a
// few thousand combinations. url_lines (argv[2]) prints one JSON line per
// input with what the Url methods give; this script asks node the same and
// compares field by field. Exit status 1 when any difference is not one of
// those the Url object is defined to have (listed below).
'use strict';
const { spawnSync } = require('child_process');

const tool = process.argv[2];
if (!tool) {
  console.error('usage: differential.js path/to/url_lines');
  process.exit(2);
}

// ---- inputs ----------------------------------------------------------------

const table = [
  // examples of the standard's text
  'https://example.com/', 'https:example.org', 'https://////example.com///', 'https://example.com/././foo',
  'hello:world', 'file:///C|/demo', 'file://loc%61lhost/', 'https://user:password@example.org/',
  'https://example.org/foo bar', 'https://EXAMPLE.com/../x', 'https://ex ample.org/', 'example',
  'https://example.com:demo', 'http://[www.example.com]/', 'https://example.org//', 'https://example.com/[]?[]#[]',
  'https://example/%?%#%', 'https://example/%25?%25#%25', 'https://xn--dmo-9ka.example/', 'https://%E2%80%A0/',
  'https://127.0.0.1/', 'https://127.0.0.0x1/', 'https://0x7f.0.0.1/', 'https://127.0.0.1./', 'https://1.2.3.4.5/',
  'https://[0:0::1]/', 'https://[::ffff:192.168.0.1]/', 'foo://example.com/', 'example:/sub/path',
  'https://faß.ExAmPlE/', 'https://0x.0x.0/', 'https://0xffffffff1/', 'https://[0:0:0:0:0:0:0:0]/',
  'https://[1:0:0:2:0:0:0:3]/', 'non-special://test/x', 'data:text/html,test#test', 'javascript:alert(1)',
  'mailto:user@example.org', 'urn:isbn:0451450523', 'blob:https://example.org:443/id',
  // the examples of the Done-when list
  'HTTP://User:Pa%20ss@EXAMPLE.com:80/a/../b?q#', 'http://0x7f.1/', 'http://münchen.de/', 'mailto:x',
  'http://h/?a=1&b=2&a=3', 'https://h:443/', 'https://h:8443/?x=1#f',
  // refusals
  'http://h:65536/', 'example.com/x', 'http://[::1', 'http://1.2.3.256/', 'http://a b/', 'http://', 'http://:80/',
  'http://u@/', 'http://h:8x/', 'http://[::1::2]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://%/', 'http://%zz/',
  'http://a<b/', 'http://a^b/', 'http://a|b/', 'foo://a b/', 'foo://:1/', 'http://0x100000000/',
  'http://1.2.3.09/', 'http://999999999999999999/', '1http://x/', '://x', 'http://[::1.2.3]/',
  // schemes, case, slashes, cleaning
  'HtTpS://H/', 'http:\\\\h\\a', 'http:/h', 'http:h', 'ws:h', 'wss://h:443', 'ws://h:80/', 'ftp://h:21/',
  'ftp://h:22/', 'foo:', 'foo:/', 'foo://', 'foo:///', 'foo:////x', 'a+b-c.d:x', ' \t http://h/ \n',
  'ht\ntp://h/', 'http://h\t/a\rb', '\u0000http://h/\u001f', 'http://h/\u0001', 'http://h:0080/', 'http://h:/',
  'http://h:0/', 'http://h:65535/', 'foo://h:80/', 'foo://h:/',
  // credentials
  'http://u:p@h/', 'http://u:@h/', 'http://:p@h/', 'http://:@h/', 'http://a@b@h/', 'http://a:b:c@h/',
  'http://a b:c d@h/', 'http://ü:ö@h/', 'http://%41:%42@h/', 'http://u;=:p[]@h/', 'foo://u:p@h/',
  'http://u:p@h:8080/x?y#z', 'http://@h/', 'http://a/b@c/',
  // IPv4 forms
  'http://127.1/', 'http://2130706433/', 'http://0177.0.0.1/', 'http://0x7F000001/', 'http://1.2.3.4./',
  'http://192.168.257/', 'http://0x/', 'http://0x.0x/', 'http://00/', 'http://1.2.3.4z/', 'http://a.0x1g/',
  'http://4294967295/', 'http://4294967296/', 'http://1.0x100.0.0/', 'http://256/', 'http://1..2/',
  'http://.1.2.3.4/', 'http://1.2.3.4../', 'http://0x7f.1:80/', 'http://10.0.0.xn--pokxncvks/', 'foo://0x7f.1/',
  // IPv6
  'http://[::1]/', 'http://[::]/', 'http://[ABCD::]/', 'http://[::ffff:127.0.0.1]/', 'http://[::127.0.0.1]/',
  'http://[1:0:0:2:0:0:3:4]/', 'http://[1:0:2:3:4:5:6:7]/', 'http://[0::0:1]:8080/', 'http://[::1:]/',
  'http://[:1]/', 'http://[]/', 'http://[12345::]/', 'http://[::1.2.3.256]/', 'http://[::1.2.3.04]/',
  'http://[1:2:3:4:5:6:7:1.2.3.4]/', 'http://[1:2:3:4:5:6:1.2.3.4]/', 'foo://[::1]/', 'foo://[::1/',
  // domains and IDNA
  'http://M\u00fcnchen.DE/', 'http://%4D%c3%bcnchen.de/', 'http://xn--mnchen-3ya.de/', 'http://XN--abc/',
  'http://a\u3002b/', 'http://a\uff0eb/', 'http://\uff37\uff37\uff37.example/', 'http://bücher.de/',
  'http://βόλος.com/', 'http://例え.テスト/', 'http://xn--mnchen-3ya.\u00fc/', 'http://-x.y_z/',
  'http://a..b/', 'http://a./', 'http://.a/', 'http://exa%00mple/', 'http://\uff05/', 'http://\u00ad/',
  'http://a\u00adb/', 'http://ŉ.com/', 'http://ǅ.com/', 'http://ﬀ.com/',
  // paths and dot segments
  'http://h/a/../b', 'http://h/a/./b/.', 'http://h/a/%2e/b/%2E%2e/c', 'http://h/a/.%2E', 'http://h/../../x',
  'http://h/a/..', 'http://h/a/..?q', 'http://h/.../x', 'http://h/a\\..\\b', 'foo://h/a/../b', 'foo:/.//x',
  'foo:/a/..//x', 'http://h/a b"<>`{}^|', 'http://h/%zz%41', 'http://h/ü', 'http://h/;a=b,c', 'http://h//x//',
  'http://h/%2f', 'http://h/a%2E%2E/b', 'foo:/../x', 'foo:/./x',
  // opaque paths
  'mailto:A B@c?subject=x y', 'data:text/plain,a b', 'foo:a  ?q', 'foo:a  #f', 'foo:a  x', 'foo:ü',
  'foo:\u0001', 'sms:+123?body=a b', 'tel:+1-555', 'about:blank', 'about:blank#x',
  // opaque hosts
  'foo://H%41ü/x', 'sc://%/', 'sc://ñ/', 'sc://a.b.c/', 'sc://\u001f!"$&\'()*+,-.;=_`{}~/',
  // file URLs
  'file:///etc/x', 'file:/etc/x', 'file:etc', 'file://localhost/x', 'file://LOCALHOST/x', 'file://Host/x',
  'file:///C|/a', 'file://C|/a', 'file:c:\\a\\..\\..\\b', 'file:///c:/..', 'file:///a/C|/b', 'file:?q#f', 'file:',
  'file://h:1/', 'file://[::1]/x', 'file://127.1/x', 'file:////x', 'file:\\\\h\\x', 'FILE:///X',
  // query and fragment
  'http://h/?', 'http://h/#', 'http://h/?#', "http://h/?a b\"#<>'", "foo://h/?a b'", 'http://h/#a b`"<>#',
  'http://h/?a=1&&b=x+y%20z&c&=v', 'http://h/?n=%C3%BC%C3', 'http://h/?a=b=c&a=2', 'http://h/?%', 'http://h/?%zz',
  'http://h/?\u007f', 'http://h/#\u0000', 'http://h/?€#€',
];

// A small generator with a fixed seed: the same inputs on every run.
function mulberry32(seed) {
  return () => {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = mulberry32(0x5eed);
const pick = (list) => list[Math.floor(random() * list.length)];

const parts = {
  scheme: ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'foo', 'mailto', 'blob', 'HTTP', 'data', 'sc', 'Wss'],
  slashes: ['//', '//', '//', '/', '', '\\\\', '///', '/\\'],
  credentials: ['', '', '', 'u@', 'u:p@', 'u:@', ':p@', 'a b:c@', '%41@', 'ü:é@', 'a@b@', 'u:p:q@'],
  host: ['example.com', 'EXAMPLE.COM', 'münchen.de', 'xn--mnchen-3ya.de', '127.1', '0x7f.1', '0177.0.0.1',
         '1.2.3.4.', '2130706433', '999.1.1.1', '0x100.1', '[::1]', '[1:0:0:0:0:0:0:1]', '[::ffff:1.2.3.4]',
         '[1::2::3]', 'a..b', 'a.b.', '%41.com', '%zz', 'faß.de', 'βόλος.gr', 'a\u3002b', 'ex ample', '',
         'localhost', 'LOCALHOST', 'h_1', '-x', 'x-', 'a.0x', 'a.09', 'xn--a', 'xn--a.ü'],
  port: ['', '', '', ':80', ':443', ':21', ':0', ':65535', ':65536', ':', ':8x', ':0008080'],
  path: ['', '/', '/a/../b', '/./a/%2e%2E/c', '/a b/ü', '/%zz', '\\a\\b', '/C|/x', '//x', '/..', '/a/.',
         '/%2e%2e/x', '/a?b', '/`{}', '/.../'],
  query: ['', '', '?', '?a=1&b=2&a=3', "?x y'", '?%41+b', '?a=%C3', '?=x&y', '?ü=ö', '?a=b=c'],
  fragment: ['', '', '#', '#a b', '#`', '#ü', '#%'],
};

const generated = [];
for (let i = 0; i < 3000; ++i) {
  const scheme = pick(parts.scheme);
  let text = scheme + ':' + pick(parts.slashes) + pick(parts.credentials) + pick(parts.host) + pick(parts.port) +
             pick(parts.path) + pick(parts.query) + pick(parts.fragment);
  if (random() < 0.05) text = ' \t' + text + '\n ';
  generated.push(text);
}


// ---- differences that are not bugs ------------------------------------------

// Names that UTS #46 accepts and IDNA2008 refuses: both sides must accept
// them. Hosts as written, after percent-decoding.
const uts46Names = [
  '\u2615.us',       // a symbol (hot beverage)
  '\u2665.net',      // a symbol (heart)
  '\u2020',          // a symbol (dagger), written %E2%80%A0
  'ab--\u00fc.de',   // "--" in the third and fourth positions of a non-ASCII label
  '-\u00fc.de',      // a non-ASCII label starting with "-"
  '\u00fc-.de',      // a non-ASCII label ending with "-"
  'a'.repeat(62) + '\u00fc.de',  // a non-ASCII label longer than 63 bytes
];
table.push(...uts46Names.map((h) => `http://${h}/`));
const inputs = [...new Set([...table, ...generated])];

// Where node and the parser differ and the parser follows the current URL
// standard: node (its URL library) is of an older revision or errs. Each
// entry names the fields it may change and tells when it applies.
const peerDifferences = [
  {
    why: 'a space just before "?" or "#" in an opaque path is written %20 (newer revision)',
    fields: ['path', 'url'],
    applies: (p, u) => p.path === u.pathname.replace(/ $/, '%20'),
  },
  {
    why: '"^" in a path is escaped as %5E (newer revision)',
    fields: ['path', 'url'],
    applies: (p, u) => p.path === u.pathname.replace(/\^/g, '%5E'),
  },
  {
    why: 'an all-ASCII host is only lower-cased, its "xn--" labels are not decoded (the web platform cases ' +
         'accept "http://10.0.0.xn--pokxncvks" and "https://xn--/"); node refuses invalid Punycode',
    fields: ['accepts'],
    applies: (p, u, input) => u === null && p.host !== null && /(^|\.)xn--/.test(p.host) &&
                              /^[\x00-\x7f]*$/.test(decodedHost(input)),
  },
  {
    why: 'a ".." first segment of a non-special path leaves the empty segment ("/"): the path state ' +
         'shortens the path, then appends "" as the ".." does not end in "/"; node leaves the path empty',
    fields: ['path', 'url'],
    applies: (p, u, input) => p.path === '/' && u.pathname === '' && dotDot.test(input),
  },
  {
    why: 'in a file: URL only a two-character first segment ("c:") is a drive letter that ".." keeps; ' +
         'node keeps any first segment beginning with a letter and ":"',
    fields: ['path', 'url'],
    applies: (p, u, input) => p.scheme === 'file' && /^\/[a-zA-Z]:[^/]/.test(u.pathname) && dotDot.test(input),
  },
];

// A ".." segment, in any of its spellings.
const dotDot = /[\/\\](\.|%2e)(\.|%2e)([\/\\?#]|\s*$)/i;

function decodedHost(input) {
  const m = /^[^:]*:[\\/]*(?:[^\\/?#]*@)?(\[[^\]]*\]|[^:\\/?#]*)/.exec(input.trim());
  if (!m) return '';
  try {
    return decodeURIComponent(m[1]);
  } catch (e) {
    return m[1];
  }
}

// node's href with our path in place of its pathname (the path ends where
// "?" or "#" begins, neither of which a path holds).
function withOurPath(href, pathname, ourPath) {
  let cut = href.search(/[?#]/);
  if (cut < 0) cut = href.length;
  if (href.slice(cut - pathname.length, cut) !== pathname) return null;
  return href.slice(0, cut - pathname.length) + ourPath + href.slice(cut);
}

// ---- comparison --------------------------------------------------------------

function nodeSide(input) {
  let u;
  try {
    u = new URL(input);
  } catch (e) {
    return { failure: true };
  }
  const query = {};
  for (const [k, v] of u.searchParams) {
    // first position, last value
    query[k] = v;
  }
  return { url: u, query };
}

function compare(input, ours, theirs) {
  if (theirs.failure || ours.failure !== undefined) {
    if (theirs.failure && ours.failure !== undefined) return [];
    return [`${theirs.failure ? 'node refuses' : 'node accepts'}, ours ${ours.failure !== undefined ? 'refuses: ' + ours.failure : 'accepts'}`];
  }
  const p = ours.parse, u = theirs.url;
  const diffs = [];
  const same = (field, a, b) => { if (a !== b) diffs.push(`${field}: ours ${JSON.stringify(a)}, node ${JSON.stringify(b)}`); };
  same('scheme', p.scheme, u.protocol.slice(0, -1));
  same('username', p.username, u.username);
  same('password', p.password === null ? '' : p.password, u.password);
  if (p.password === '') diffs.push('password: an empty password must be Empty');
  same('host', p.host === null ? '' : p.host, u.hostname);
  same('port', p.port === null ? '' : String(p.port), u.port);
  if (p.port !== null && typeof p.port !== 'number') diffs.push('port: not an Int');
  same('path', p.path, u.pathname);
  same('query', p.query === null || p.query === '' ? '' : '?' + p.query, u.search);
  same('fragment', p.fragment === null || p.fragment === '' ? '' : '#' + p.fragment, u.hash);
  same('origin', p.origin, u.origin);
  same('url', p.url, u.href);
  same('query()', JSON.stringify(ours.query), JSON.stringify(theirs.query));
  return diffs;
}

const run = spawnSync(tool, [], { input: inputs.map((s) => JSON.stringify(s)).join('\n') + '\n', maxBuffer: 1 << 28 });
if (run.status !== 0) {
  console.error(`url_lines failed (${run.status}): ${run.stderr}`);
  process.exit(1);
}
const lines = run.stdout.toString().split('\n').filter((l) => l.length > 0);
if (lines.length !== inputs.length) {
  console.error(`url_lines gave ${lines.length} lines for ${inputs.length} inputs`);
  process.exit(1);
}

// The entry of peerDifferences that explains all of `diffs`, if any.
function peerDifference(input, ours, theirs, diffs) {
  const refusedByNode = !!theirs.failure && ours.failure === undefined;
  for (const d of peerDifferences) {
    if (refusedByNode) {
      if (d.fields.includes('accepts') && d.applies(ours.parse, null, input)) return d;
      continue;
    }
    if (ours.failure !== undefined || theirs.failure) continue;
    const p = ours.parse, u = theirs.url;
    if (!diffs.every((text) => d.fields.some((f) => text.startsWith(f + ':')))) continue;
    if (!d.applies(p, u, input)) continue;
    if (p.url !== u.href && p.url !== withOurPath(u.href, u.pathname, p.path)) continue;
    return d;
  }
  return null;
}

let bugs = 0, agreed = 0;
const explained = new Map();
inputs.forEach((input, i) => {
  const ours = JSON.parse(lines[i]);
  const theirs = nodeSide(input);
  const diffs = compare(input, ours, theirs);
  if (diffs.length === 0) {
    ++agreed;
    return;
  }
  const known = peerDifference(input, ours, theirs, diffs);
  if (known) {
    explained.set(known.why, (explained.get(known.why) || 0) + 1);
    return;
  }
  ++bugs;
  console.log(`${JSON.stringify(input)}:\n  ${diffs.join('\n  ')}`);
});
for (const [why, count] of explained) console.log(`${count} x ${why}`);
console.log(`${inputs.length} inputs: ${agreed} agree, ` +
            `${[...explained.values()].reduce((a, b) => a + b, 0)} explained node differences, ${bugs} unexplained`);
process.exit(bugs === 0 ? 0 : 1);
