// The page's one Markdown renderer and the checks behind it: which addresses may become links,
// how links, pictures and mentions are written out, and the numbering of a composed text's
// mentions. Every function here is synchronous, keeps no state and never throws.
import markdownit from '/vendor/markdown-it.js';
import { markedName } from './text.js';

const htmlEscapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export const escapeHtml = (text) => String(text ?? '').replace(/[&<>"']/g, (c) => htmlEscapes[c]);

// Every character from U+0000 to U+0020 and U+007F.
const blanksAndControls = /[\u0000-\u0020\u007f]/g;
const controls = /[\u0000-\u001f\u007f]/;
const schemeStart = /^[A-Za-z][A-Za-z0-9+.\-]*:/;

export const isRelativeLink = (address) => {
  const s = String(address ?? '').replace(blanksAndControls, '');
  return (
    s !== '' && !schemeStart.test(s) && !s.startsWith('/') && !s.includes('\\') && !/%5c/i.test(s)
  );
};

const allowedSchemes = ['http:', 'https:', 'mailto:'];

export const isAllowedLink = (address) => {
  if (isRelativeLink(address)) return true;
  const s = String(address ?? '').trim();
  if (s === '' || controls.test(s)) return false;
  const lower = s.toLowerCase();
  if (!['http://', 'https://', 'mailto:'].some((p) => lower.startsWith(p))) return false;
  try {
    return allowedSchemes.includes(new URL(s).protocol);
  } catch {
    return false;
  }
};

// The number of a mention address ("mention:" and its digits), or null.
export const mentionIndex = (address) => {
  const s = String(address ?? '').replace(blanksAndControls, '');
  const m = /^mention:([0-9]+)$/.exec(s);
  if (!m) return null;
  const digits = m[1];
  if (digits.length > 1 && digits.startsWith('0')) return null;
  if (BigInt(digits) > BigInt(Number.MAX_SAFE_INTEGER)) return null;
  return Number(digits);
};

const labelEscapes = { '[': '［', ']': '］', '(': '（', ')': '）', '\\': '＼' };

export const escapeMentionLabel = (label) =>
  String(label ?? '').replace(/[[\]()\\]/g, (c) => labelEscapes[c]);

// The entry for `key` of a Map, an array or a plain object (own keys only), or undefined.
const entryOf = (map, key) => {
  if (map == null) return undefined;
  if (map instanceof Map) return map.get(key);
  return Object.prototype.hasOwnProperty.call(map, String(key)) ? map[key] : undefined;
};

// Renumbers the mention links of a composed text by first use and gives the handles to send with
// it: { text, mentions }. `composerMap` maps the composer's numbers to handles (a Map, an array or
// an object keyed by the numbers).
export const numberMentions = (text, composerMap) => {
  const source = String(text ?? '');
  const mentions = [];
  const outgoing = new Map();
  const renumbered = source.replace(/\]\(mention:([0-9]+)\)/g, (whole, digits) => {
    if (digits.length > 1 && digits.startsWith('0')) return whole;
    const key = Number(digits);
    if (!Number.isSafeInteger(key)) return whole;
    const handle = entryOf(composerMap, key);
    if (handle === undefined) return whole;
    if (!outgoing.has(key)) {
      outgoing.set(key, mentions.length);
      mentions.push(handle);
    }
    return '](mention:' + outgoing.get(key) + ')';
  });
  return { text: renumbered, mentions };
};

export const describeLink = (address) => {
  const trimmed = String(address ?? '').trim();
  if (trimmed.toLowerCase().startsWith('mailto:'))
    return { host: '', address: trimmed.slice('mailto:'.length), warnings: [] };
  let url;
  try {
    url = new URL(trimmed);
  } catch {
    return { host: '', address: trimmed, warnings: [] };
  }
  const warnings = [];
  if (url.username !== '' || url.password !== '') warnings.push('This address hides its real host');
  if (url.hostname.split('.').some((label) => label.toLowerCase().startsWith('xn--')))
    warnings.push('This host uses look-alike letters');
  return { host: url.host, address: trimmed, warnings };
};

// The mention of `entry` as it shows: "@{name}" and the nickname, marked when it is the reader.
const mentionHtml = (entry) => {
  const nickname = entry.nickname ? String(entry.nickname) : '';
  return (
    `<span class="mention" data-me="${entry.me === true ? '1' : '0'}">@${escapeHtml(markedName(entry.name))}` +
    (nickname !== '' ? ` <span class="mention-nick">${escapeHtml(markedName(nickname))}</span>` : '') +
    '</span>'
  );
};

// Replaces each mention link of every inline block by its pill (when the map knows its number)
// or by its bare text (when it does not). Each block's children are rebuilt in one walk after
// the closing element of every link was found with a stack, so the cost is linear in the links.
const mentionsRule = (state) => {
  const map = state.env && state.env.mentions != null ? state.env.mentions : new Map();
  for (const block of state.tokens) {
    if (block.type !== 'inline' || !block.children) continue;
    const children = block.children;
    const closeOf = new Map();
    const opens = [];
    let anyMention = false;
    for (let j = 0; j < children.length; j += 1) {
      const t = children[j];
      if (t.type === 'link_open') {
        opens.push(j);
        if (!anyMention && mentionIndex(t.attrGet('href')) !== null) anyMention = true;
      } else if (t.type === 'link_close' && opens.length > 0) closeOf.set(opens.pop(), j);
    }
    if (!anyMention) continue;
    const out = [];
    const dropped = new Set();
    for (let i = 0; i < children.length; i += 1) {
      const t = children[i];
      if (dropped.has(i)) continue;
      const n = t.type === 'link_open' ? mentionIndex(t.attrGet('href')) : null;
      const close = n === null ? undefined : closeOf.get(i);
      if (close === undefined) {
        out.push(t);
        continue;
      }
      const entry = entryOf(map, n);
      if (entry != null && typeof entry === 'object') {
        const pill = new state.Token('html_inline', '', 0);
        pill.content = mentionHtml(entry);
        out.push(pill);
        i = close;
      } else {
        dropped.add(close);
      }
    }
    block.children = out;
  }
};

const md = markdownit({ html: false, linkify: true, typographer: false });

// A bare address with a user name and password ("https://user:pw@host/") stays one link, so
// that the open-link dialog sees and warns about the whole of it; linkify alone would stop at
// the colon and link only "https://user". Other addresses keep linkify's own check.
const withCredentials = /^\/\/[^\s/?#@:]+:[^\s/?#@]*@[^\s/?#@:]+(?::[0-9]+)?(?:[/?#][^\s<>"]*)?/;
for (const schema of ['http:', 'https:']) {
  const own = md.linkify.__schemas__[schema];
  md.linkify.add(schema, {
    validate: (text, pos, self) => {
      const m = withCredentials.exec(text.slice(pos));
      if (m) return m[0].replace(/[.,;:!?)\]'"]+$/, '').length;
      return typeof own.validate === 'function' ? own.validate(text, pos, self) : 0;
    },
    normalize: own.normalize,
  });
}

md.validateLink = (address) => isAllowedLink(address) || mentionIndex(address) !== null;

md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  const token = tokens[idx];
  const href = token.attrGet('href') ?? '';
  token.attrSet('title', href);
  if (isRelativeLink(href)) token.attrSet('data-relative', '1');
  return self.renderToken(tokens, idx, options);
};

md.renderer.rules.image = (tokens, idx, options, env, self) => {
  const token = tokens[idx];
  const src = token.attrGet('src') ?? '';
  const alt = self.renderInlineAsText(token.children ?? [], options, env);
  return (
    `<button type="button" class="md-image" title="${escapeHtml(src)}">image: ` +
    `${escapeHtml(alt !== '' ? alt : src)} — show</button>`
  );
};

md.core.ruler.push('mentions', mentionsRule);

// The HTML of `text`; `mentions` (optional) maps mention numbers to { name, nickname, me }.
export const renderMarkdown = (text, mentions) => {
  try {
    return md.render(String(text ?? ''), mentions != null ? { mentions } : {});
  } catch {
    return `<p>${escapeHtml(text)}</p>`;
  }
};
