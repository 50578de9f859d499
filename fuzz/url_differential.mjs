#!/usr/bin/env node
// Differential check of the URL layer against node's URL class: generates URL
// inputs, has the url_differential program parse them all, parses each with
// `new URL()` here, and reports every input on which the two disagree, apart
// from the known differences listed in KNOWN below. Run by hand, not in CI:
//
//   node fuzz/url_differential.mjs <build>/fuzz/url_differential [--count N] [--seed S]
//        [--show N] [file...]
//
// Each file holds extra inputs, one JSON string per line, and each directory
// one input per file (a fuzz corpus); generated inputs are mutations of these
// and of built-in pieces. Exit status 1 when any difference is left
// unexplained.

import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { domainToUnicode } from 'node:url';

const PARTS = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash', 'origin'];

// ---- Inputs ----

// A small seeded generator (mulberry32), so that a run can be repeated.
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n) => Math.floor(next() * n);
  const pick = (list) => list[below(list.length)];
  return { next, below, pick };
}

const SCHEMES = ['http', 'https', 'HTTPS', 'ws', 'wss', 'ftp', 'file', 'FILE', 'blob', 'data',
  'javascript', 'mailto', 'sc', 'web+x', 'a1.b-c', 'x', '1x', ''];
const AFTER_SCHEME = ['://', ':', ':/', ':///', ':\\\\', ':/\\', ':////', '://\\'];
const USERINFO = ['', '', '', 'user@', 'user:pass@', ':@', '@', 'a@b@', 'u:p:q@', '%41%zz@',
  'us er:p\u00e9@', 'a#b@'];
const HOSTS = ['example.com', 'EXAMPLE.Com', 'host', 'h', '.', '..', 'a..b', 'trailing.dot.',
  '127.0.0.1', '0x7f.1', '0177.0.0.01', '1.2.3', '4294967295', '4294967296', '1.2.3.4.5', '0x',
  '09', '1.0x', '[::1]', '[1:2:3:4:5:6:7:8]', '[::ffff:1.2.3.4]', '[1::2::3]', '[::1.2.3]',
  '[0:0:0:0:0:0:0:1]', '[1:0::0:1]', '[v1.x]', 'xn--nxasmq6b', 'xn--a', 'XN--ab',
  'fa\u00df.de', 'm\u00fcnchen', '\u0661\u0662\u0663.com', 'a\u200db', '\u00ad', 'a\u3002b',
  '\uff21\uff22', '\u{1f600}.com', '%41', '%zz', 'a%2eb', 'a%00b', 'a b', 'a<b', 'a^b', 'a|b',
  'localhost', 'LOCALHOST', 'C:', 'c|', '', '\u05d0\u05d1', '\u05d0.1', '1.\u05d0', 'a\u0301',
  '\u0301a', 'xn--zca', 'XN--ZCA.de', 'a\uff0eb', 'a\uff61b', '\u0915\u094d\u200c\u0937',
  'a\u200cb', '\u03a9', '\u2132', '%C3%A9', '%ef%bc%8e', 'xn--', 'xn--ls8h',
  '\u0d9a\u0dca\u200d\u0dbb', 'a.\u0627\u0661', '\u0627\u0661.b'];
const PORTS = ['', '', '', ':', ':0', ':80', ':443', ':21', ':65535', ':65536', ':08', ':x',
  ':1:2'];
const SEGMENTS = ['', 'a', 'view', 'abc123', '.', '..', '%2e', '%2E%2e', '.%2e', 'a b', '\u00e9',
  'C:', 'C|', 'a%zz', '~', '"<>`{}', '\t', 'x\ny', '?', '#', '\\'];
const QUERIES = ['', '', '?', '?a=b', "?'", '?"', '? x', '?\u00e9', '??', '?a#b'];
const FRAGMENTS = ['', '', '#', '#x', '#a b', '#`', '##', '#\u00e9', '#pw||tok'];
const NOISE = [' ', '\t', '\n', '\r', '\u0000', '\u001f', '\u007f', '\u0080', '\u00a0', '\u200b',
  '\ufeff', '/', '\\', ':', '@', '#', '?', '[', ']', '%', '.', '0', 'x', '\u00e9', '\u{1f600}'];

function composed(random) {
  let text = random.pick(SCHEMES) + random.pick(AFTER_SCHEME) + random.pick(USERINFO) +
    random.pick(HOSTS) + random.pick(PORTS);
  const segments = random.below(4);
  for (let i = 0; i < segments; i++) text += random.pick(['/', '/', '\\']) + random.pick(SEGMENTS);
  text += random.pick(QUERIES) + random.pick(FRAGMENTS);
  if (random.below(8) === 0) text = random.pick([' ', '\u0001', '\t']) + text + ' ';
  if (random.below(4) === 0) text = 'blob:' + text;
  return text;
}

function mutated(random, text) {
  const chars = Array.from(text);
  const edits = 1 + random.below(3);
  for (let i = 0; i < edits; i++) {
    const at = random.below(chars.length + 1);
    switch (random.below(3)) {
      case 0: chars.splice(at, 0, random.pick(NOISE)); break;
      case 1: chars.splice(at, 1); break;
      default: chars.splice(at, 1, random.pick(NOISE)); break;
    }
  }
  return chars.join('');
}

// ---- Known differences ----

// The input as the parser reads it: without leading and trailing C0 controls
// and spaces, and without tabs and newlines.
function cleaned(input) {
  return input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
}

// `url` with `pathname` in place of its path.
function withPath(url, pathname) {
  const rest = url.href.slice(url.protocol.length);
  // A path that starts with "//" but has no host is written after "/.".
  const authority = rest.startsWith('//') ? rest.slice(2).search(/[/?#]|$/) + 2
    : rest.startsWith('/.//') ? 2 : 0;
  const at = url.protocol.length + authority;
  const end = at + url.pathname.length;
  return { ...url, pathname, href: url.href.slice(0, at) + pathname + url.href.slice(end) };
}

// Whether `url`, parsed from `input`, has an opaque path: one right after the
// scheme, without "/".
function opaque(input, url) {
  return !cleaned(input).slice(url.protocol.length).startsWith('/') && !special(url);
}

function special(url) {
  return ['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'].includes(url.protocol);
}

// Where node's URL class and this parser part ways on purpose, or node is at
// fault. Each entry says why, and `adjust` turns node's result for an input
// (null for a failure) into what this parser gives for it when the reason
// applies, returning it unchanged otherwise.
const KNOWN = [
  {
    name: 'blob origin',
    why: 'This client gives a blob: URL the origin of any URL in its path that has a tuple ' +
      'origin (ws, wss, ftp and nested blob: included), so that a wrapped note link still ' +
      'names its server; node gives "null" unless that URL is http or https.',
    adjust: (input, theirs) => {
      if (theirs?.protocol !== 'blob:') return theirs;
      const inner = adjusted(theirs.pathname, nodeParse(theirs.pathname)).url;
      const origin = inner === null ? 'null' : inner.origin;
      return origin === theirs.origin ? theirs : { ...theirs, origin };
    },
  },
  {
    name: 'opaque path spaces',
    why: 'Spaces that end an opaque path before "?" or "#" are dropped, as the conformance ' +
      'data this parser follows requires; node keeps them.',
    adjust: (input, theirs) => {
      if (theirs === null || !opaque(input, theirs) || !theirs.pathname.endsWith(' ')) {
        return theirs;
      }
      return withPath(theirs, theirs.pathname.replace(/ +$/, ''));
    },
  },
  {
    name: 'caret in path',
    why: 'The path percent-encode set holds "^" under the current URL Standard and the ' +
      'conformance data; node leaves it unencoded.',
    adjust: (input, theirs) => {
      if (theirs === null || opaque(input, theirs) || !theirs.pathname.includes('^')) {
        return theirs;
      }
      return withPath(theirs, theirs.pathname.replaceAll('^', '%5E'));
    },
  },
  {
    name: 'final double-dot segment',
    why: 'A ".." segment that ends the path of a URL whose scheme is not special leaves an ' +
      'empty last segment, so the path serialises as "/"; node leaves the path empty.',
    adjust: (input, theirs) => {
      if (theirs === null || opaque(input, theirs) || theirs.pathname !== '') return theirs;
      const path = cleaned(input).split(/[?#]/)[0];
      return /\/(\.|%2e){2}$/i.test(path) ? withPath(theirs, '/') : theirs;
    },
  },
  {
    name: 'dot segments kept',
    why: 'Every "." and ".." segment is resolved; node leaves them in a path once an ' +
      'earlier segment begins with "." (http://h/a/.b/../c stays as it is).',
    adjust: (input, theirs) => {
      if (theirs === null || opaque(input, theirs)) return theirs;
      const segments = theirs.pathname.split('/').slice(1);
      if (!segments.includes('.') && !segments.includes('..')) return theirs;
      const kept = [];
      segments.forEach((segment, index) => {
        if (segment === '..') kept.pop();
        if (segment !== '.' && segment !== '..') kept.push(segment);
        else if (index === segments.length - 1) kept.push('');
      });
      return withPath(theirs, '/' + kept.join('/'));
    },
  },
  {
    name: 'bidi rule',
    why: 'A host label holding a right-to-left character (bidi class R, AL or AN: Hebrew or ' +
      'Arabic letters and punctuation, Arabic-Indic digits) must begin with an R or AL ' +
      'character under the bidi rule ("1\u05d0", "a\u0627", "t\u05c3" and "\u0661" break ' +
      'it), so the host is not a valid domain; node accepts such labels.',
    adjust: (input, theirs) => {
      if (theirs === null || !special(theirs)) return theirs;
      const rtl = '[\\u0590-\\u08ff\\ufb1d-\\ufdff\\ufe70-\\ufeff' +
        '\\u{10800}-\\u{10fff}\\u{1e800}-\\u{1efff}]';
      const arabicNumber = '[\\u0600-\\u0605\\u0660-\\u0669\\u066b\\u066c\\u06dd]';
      // Marks in these blocks are NSM, which either kind of label may hold.
      const holdsRtl = new RegExp(`(?!\\p{M})${rtl}`, 'u');
      const startsRtl = new RegExp(`^(?!\\p{M}|${arabicNumber})${rtl}`, 'u');
      const breaks = (label) => holdsRtl.test(label) && !startsRtl.test(label);
      return domainToUnicode(theirs.hostname).split('.').some(breaks) ? null : theirs;
    },
  },
  {
    name: 'file path drive letter',
    why: 'In a file URL only a first segment of exactly a letter and ":" or "|" is a drive ' +
      'letter that ".." cannot remove; node also keeps a longer first segment that begins ' +
      'that way ("u:p@h"). Accepted when the paths alone differ.',
    adjust: (input, theirs, ours) => {
      if (theirs?.protocol !== 'file:' || !/^\/[A-Za-z][:|][^/]/.test(theirs.pathname)) {
        return theirs;
      }
      return ours.failure === undefined ? withPath(theirs, ours.pathname) : theirs;
    },
  },
];

function same(ours, theirs) {
  if (ours.failure !== undefined || theirs === null) {
    return (ours.failure !== undefined) === (theirs === null);
  }
  return PARTS.every((part) => ours[part] === theirs[part]);
}

// Node's result with every known difference applied, and the names of those
// that changed it.
function adjusted(input, theirs, ours = { failure: '' }) {
  const used = [];
  let url = theirs;
  for (const known of KNOWN) {
    const next = known.adjust(input, url, ours);
    if (next !== url) used.push(known.name);
    url = next;
  }
  return { url, used };
}

// ---- Running ----

function nodeParse(input) {
  try {
    const url = new URL(input);
    return Object.fromEntries(PARTS.map((part) => [part, url[part]]));
  } catch {
    return null;
  }
}

// The inputs a file holds, one JSON string per line, or a corpus directory
// holds, one per file (those that are not UTF-8 left out).
function readInputs(path) {
  if (!statSync(path).isDirectory()) {
    return readFileSync(path, 'utf8').split('\n').filter((line) => line.trim() !== '')
      .map((line) => JSON.parse(line));
  }
  return readdirSync(path).map((name) => readFileSync(join(path, name)))
    .filter((bytes) => Buffer.from(bytes.toString('utf8'), 'utf8').equals(bytes))
    .map((bytes) => bytes.toString('utf8'));
}

function options(argv) {
  const result = { count: 200000, seed: 1, show: 20, files: [] };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === '--count') result.count = Number(argv[++i]);
    else if (flag === '--seed') result.seed = Number(argv[++i]);
    else if (flag === '--show') result.show = Number(argv[++i]);
    else result.files.push(flag);
  }
  return result;
}

function main() {
  const [program, ...rest] = process.argv.slice(2);
  if (!program) {
    console.error('usage: url_differential.mjs <url_differential program> [--count N] [--seed S] ' +
      '[--show N] [file...]');
    process.exit(2);
  }
  const settings = options(rest);
  const random = generator(settings.seed);
  const given = settings.files.flatMap(readInputs);

  const inputs = [...given];
  while (inputs.length < settings.count + given.length) {
    const base = given.length > 0 && random.below(2) === 0 ? random.pick(given) : composed(random);
    inputs.push(random.below(3) === 0 ? base : mutated(random, base));
  }
  // Lone surrogates have no UTF-8 form to hand over.
  const wellFormed = inputs.filter((input) => input.isWellFormed());

  const run = spawnSync(program, [], {
    input: wellFormed.map((input) => JSON.stringify(input)).join('\n') + '\n',
    maxBuffer: 1 << 30,
    encoding: 'utf8',
  });
  if (run.status !== 0) {
    console.error(`${program} failed: ${run.stderr || run.error}`);
    process.exit(2);
  }
  const lines = run.stdout.split('\n');

  const explained = new Map(KNOWN.map((known) => [known.name, 0]));
  const unexplained = [];
  wellFormed.forEach((input, index) => {
    const ours = JSON.parse(lines[index]);
    const theirs = nodeParse(input);
    if (same(ours, theirs)) return;
    const { url, used } = adjusted(input, theirs, ours);
    if (!same(ours, url)) unexplained.push({ input, ours, theirs });
    else for (const name of used) explained.set(name, explained.get(name) + 1);
  });

  console.log(`${wellFormed.length} inputs, seed ${settings.seed}: ` +
    `${unexplained.length} unexplained differences`);
  for (const known of KNOWN) {
    console.log(`  known difference "${known.name}": ${explained.get(known.name)}`);
    console.log(`    ${known.why}`);
  }
  for (const { input, ours, theirs } of unexplained.slice(0, settings.show)) {
    console.log(`\ninput ${JSON.stringify(input)}`);
    if (ours.failure !== undefined || theirs === null) {
      console.log(`  ours: ${ours.failure !== undefined ? 'failure: ' + ours.failure : ours.href}`);
      console.log(`  node: ${theirs === null ? 'failure' : theirs.href}`);
      continue;
    }
    for (const part of PARTS) {
      if (ours[part] !== theirs[part]) {
        const shown = (url) => JSON.stringify(url[part]);
        console.log(`  ${part}: ours ${shown(ours)}, node ${shown(theirs)}`);
      }
    }
  }
  process.exit(unexplained.length > 0 ? 1 : 0);
}

main();
