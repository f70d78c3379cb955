// The files of a message card, the page's picture cache behind them, the picture overlay and the
// Markdown viewer. File data comes only from the program: fetchFile, askOtherDevices, saveFile,
// photoData and mdFile, each with the room, the message id and the file's index.
import { html, useEffect, useLayoutEffect, useRef, useState } from '/vendor/preact.js';
import { escapeHtml, renderMarkdown } from './markdown.js';
import { viewerLinkHandlers } from './open_link.js';
import { markedName, rejectionText, sizeText } from './text.js';
import { isolatedName } from './names.js';
import { Dialog } from './dialog.js';

// The picture cache keeps at most this many pictures and characters of data addresses.
export const maxPictures = 40;
export const maxPictureChars = 48 * 1048576;

// Names a file in the picture cache, the loads in flight and the file errors.
export const fileKey = (room, message, index) => room + '/' + message + '/' + index;

const viewerNote =
  'A mermaid block shows as its code, and a picture from the web is never loaded here; open ' +
  'its link to see it.';

// Puts back the find's marks as plain text and joins the text around them.
const unmark = (marks) => {
  for (const mark of marks) {
    const parent = mark.parentNode;
    if (!parent) continue;
    parent.replaceChild(document.createTextNode(mark.textContent), mark);
    parent.normalize();
  }
};

// Marks every occurrence of `needle` (lower case) in the text nodes under `root`, left to right,
// none spanning two nodes; gives the marks in document order.
export const markMatches = (root, needle) => {
  const marks = [];
  if (!root || needle === '') return marks;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
  for (const node of nodes) {
    const text = node.nodeValue;
    const lower = text.toLowerCase();
    let at = lower.indexOf(needle);
    if (at < 0) continue;
    const pieces = document.createDocumentFragment();
    let from = 0;
    while (at >= 0) {
      if (at > from) pieces.appendChild(document.createTextNode(text.slice(from, at)));
      const mark = document.createElement('mark');
      mark.className = 'md-find';
      mark.textContent = text.slice(at, at + needle.length);
      pieces.appendChild(mark);
      marks.push(mark);
      from = at + needle.length;
      at = lower.indexOf(needle, from);
    }
    if (from < text.length) pieces.appendChild(document.createTextNode(text.slice(from)));
    node.parentNode.replaceChild(pieces, node);
  }
  return marks;
};

// Scrolls `content` so that `element` sits at its top (or, with `middle`, in its middle).
const scrollWithin = (content, element, middle) => {
  if (!content || !element) return;
  const box = content.getBoundingClientRect();
  const at = element.getBoundingClientRect();
  content.scrollTop += middle
    ? at.top + at.height / 2 - (box.top + box.height / 2)
    : at.top - box.top;
};

// After saveFile: "Saved to {folder}" for a few seconds, through the frame's notice.
export const savedText = (answer) =>
  answer && typeof answer.savedTo === 'string' ? `Saved to ${answer.savedTo}` : '';
const tellSaved = (screen, answer) => {
  const text = savedText(answer);
  if (text !== '') screen.showNotice?.(text);
};

// The state of the screen's files: the picture cache (its order and total), the loads in flight
// and the file errors live in one object that changes in place, and `version` counts its
// changes so that the cards draw again; the viewer's state lives here too. `screen` is the main
// view's frame: api, selectedRoom, messageState, readMessages, picture and markdownFile.
export function useFiles(screen) {
  const latest = useRef(screen);
  latest.current = screen;
  const held = useRef(null);
  held.current ??= {
    cache: new Map(),
    order: [],
    total: 0,
    inFlight: new Set(),
    errors: new Map(),
    lastRoom: undefined,
  };
  const [version, setVersion] = useState(0);
  const changed = () => setVersion((v) => v + 1);

  const touch = (key) => {
    const s = held.current;
    const at = s.order.indexOf(key);
    if (at >= 0) s.order.splice(at, 1);
    s.order.push(key);
  };
  const put = (key, data) => {
    const s = held.current;
    s.cache.set(key, data);
    s.total += data.length;
    s.order.push(key);
    while (s.order.length > 0 && (s.order.length > maxPictures || s.total > maxPictureChars)) {
      const first = s.order.shift();
      s.total -= s.cache.get(first)?.length ?? 0;
      s.cache.delete(first);
    }
  };
  const setError = (key, text) => {
    held.current.errors.set(key, text);
    changed();
  };
  const dropError = (key) => {
    if (held.current.errors.delete(key)) changed();
  };

  const loadPicture = (room, message, index) => {
    const s = held.current;
    const key = fileKey(room, message, index);
    if (s.cache.has(key)) {
      touch(key);
      return;
    }
    if (s.inFlight.has(key)) return;
    s.inFlight.add(key);
    latest.current.api.photoData(room, message, index).then(
      (data) => {
        s.inFlight.delete(key);
        if (!s.cache.has(key)) put(key, String(data));
        changed();
      },
      (failure) => {
        s.inFlight.delete(key);
        setError(key, rejectionText(failure));
      },
    );
  };

  // After each applied message list: a new room starts the cache afresh; the same room keeps
  // the pictures of messages that still have files and loads again those that had failed.
  const housekeep = (room, rows) => {
    const s = held.current;
    if (room !== s.lastRoom) {
      const had = s.cache.size + s.errors.size;
      s.cache.clear();
      s.order = [];
      s.total = 0;
      s.errors.clear();
      s.lastRoom = room;
      if (had > 0) changed();
      return;
    }
    const withFiles = new Set();
    const again = [];
    for (const row of rows) {
      if (row.kind !== 'message' || !row.files || row.files.length === 0) continue;
      withFiles.add(row.id);
      for (const file of row.files)
        if (file.kind === 'photo' && s.errors.has(fileKey(room, row.id, file.index)))
          again.push([row.id, file.index]);
    }
    const prefix = room + '/';
    const keeps = (key) => {
      if (!key.startsWith(prefix)) return false;
      const rest = key.slice(prefix.length);
      return withFiles.has(rest.slice(0, rest.lastIndexOf('/')));
    };
    const before = s.cache.size + s.errors.size;
    s.order = s.order.filter(keeps);
    for (const key of [...s.cache.keys()]) if (!keeps(key)) s.cache.delete(key);
    s.total = s.order.reduce((sum, key) => sum + s.cache.get(key).length, 0);
    s.errors.clear();
    for (const [message, index] of again) loadPicture(room, message, index);
    const open = latest.current.picture;
    if (open && !withFiles.has(open.message)) latest.current.setPicture(null);
    // The cards draw again only when something they show went.
    if (s.cache.size !== before) changed();
  };

  const messageList = screen.messageState?.messageList;
  useEffect(() => {
    const room = latest.current.messageState?.lastRoomRead;
    if (room === null || room === undefined) return;
    housekeep(room, messageList ?? []);
  }, [messageList]);

  // The card actions; none runs while no room is selected.
  const withRoom = (act) => (message, file) => {
    const room = latest.current.selectedRoom;
    if (room === null || room === undefined) return undefined;
    return act(room, message, file, fileKey(room, message, file.index));
  };
  // A request about the file, then the room read again for the file's new state.
  const thenRead = (request) =>
    withRoom(async (room, message, file, key) => {
      try {
        await latest.current.api[request](room, message, file.index);
        await latest.current.readMessages(room);
      } catch (failure) {
        setError(key, rejectionText(failure));
      }
    });
  const getIt = thenRead('fetchFile');
  const askDevices = thenRead('askOtherDevices');
  const saveInCard = withRoom(async (room, message, file, key) => {
    try {
      const answer = await latest.current.api.saveFile(room, message, file.index);
      if (answer !== 'cancelled') dropError(key);
      tellSaved(latest.current, answer);
    } catch (failure) {
      setError(key, rejectionText(failure));
    }
  });
  const openPicture = withRoom((room, message, file) => {
    latest.current.setPicture({ room, message, index: file.index, name: file.name });
    loadPicture(room, message, file.index);
  });
  const saveOpenPicture = async () => {
    const open = latest.current.picture;
    if (!open) return;
    const key = fileKey(open.room, open.message, open.index);
    try {
      const answer = await latest.current.api.saveFile(open.room, open.message, open.index);
      tellSaved(latest.current, answer);
      dropError(key);
    } catch (failure) {
      setError(key, rejectionText(failure));
    }
  };

  const viewer = useViewer(screen, latest);
  const openInViewer = withRoom((room, message, file) =>
    viewer.open({ room, message, index: file.index, name: file.name }),
  );
  // A Markdown file a relative link named: { message, file, index } of the selected room.
  const openFound = (found) =>
    openInViewer(found.message.id, { ...found.file, index: found.file.index ?? found.index });

  const files = {
    version,
    selectedRoom: screen.selectedRoom,
    held: held.current,
    loadPicture,
    getIt,
    askDevices,
    saveInCard,
    openPicture,
    saveOpenPicture,
    openInViewer,
    openFound,
    viewer,
  };
  const filesRef = useRef(files);
  filesRef.current = files;
  files.renderFiles = (row) => html`<${FileBlocks} row=${row} files=${filesRef} />`;
  return files;
}

// The Markdown viewer's state: the file shown (the frame's markdownFile), its history, text,
// error, views, find and outline.
function useViewer(screen, latest) {
  const [history, setHistory] = useState({ entries: [], at: -1 });
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  const [sourceView, setSourceView] = useState(false);
  const [findText, setFindText] = useState('');
  const [matchCount, setMatchCount] = useState(0);
  const [activeMatch, setActiveMatch] = useState(0);
  const [outline, setOutline] = useState([]);
  const [copyLabel, setCopyLabel] = useState('');
  // Bumped when the content shown changed, so that the outline and the find run on it.
  const [shown, setShown] = useState(0);
  const marks = useRef([]);
  const loads = useRef(0);
  const content = useRef(null);
  const historyRef = useRef(history);
  historyRef.current = history;

  const load = async (entry) => {
    const ask = ++loads.current;
    latest.current.setMarkdownFile(entry);
    setError('');
    setFindText('');
    setCopyLabel('');
    setLoading(true);
    setSourceView(false);
    setMatchCount(0);
    setActiveMatch(0);
    setOutline([]);
    marks.current = [];
    let answer = '';
    let failed = '';
    try {
      answer = String(await latest.current.api.mdFile(entry.room, entry.message, entry.index));
    } catch (failure) {
      failed = rejectionText(failure);
    }
    if (ask !== loads.current) return;
    setText(answer);
    setError(failed);
    setLoading(false);
    setShown((n) => n + 1);
  };
  const open = (entry) => {
    const { entries, at } = historyRef.current;
    const next = { entries: [...entries.slice(0, at + 1), entry], at: at + 1 };
    historyRef.current = next;
    setHistory(next);
    load(entry);
  };
  const move = (by) => {
    const { entries, at } = historyRef.current;
    const to = at + by;
    if (to < 0 || to >= entries.length) return;
    const next = { entries, at: to };
    historyRef.current = next;
    setHistory(next);
    load(entries[to]);
  };

  // Closed (by its button or by Escape through the frame): nothing of the file stays.
  const file = screen.markdownFile;
  useEffect(() => {
    if (file !== null && file !== undefined) return;
    loads.current++;
    setText('');
    setError('');
    setOutline([]);
    setLoading(false);
    marks.current = [];
  }, [file]);

  const runFind = (wanted) => {
    unmark(marks.current);
    marks.current = [];
    setMatchCount(0);
    setActiveMatch(0);
    const needle = wanted.trim().toLowerCase();
    if (needle === '') return;
    marks.current = markMatches(content.current, needle);
    setMatchCount(marks.current.length);
    if (marks.current.length > 0) activate(0);
  };
  const activate = (i) => {
    marks.current.forEach((mark, j) => mark.classList.toggle('md-find-active', i === j));
    setActiveMatch(i + 1);
    scrollWithin(content.current, marks.current[i], true);
  };
  const next = () => {
    const count = marks.current.length;
    if (count === 0) return;
    activate(activeMatch >= count ? 0 : activeMatch);
  };

  const findRef = useRef(findText);
  findRef.current = findText;
  // Once the new content shows: the outline (rendered view only), then the find.
  useLayoutEffect(() => {
    if (shown === 0) return;
    marks.current = [];
    const entries = [];
    const root = content.current;
    if (root && !sourceView && !loading) {
      root.querySelectorAll('h1, h2, h3, h4, h5, h6').forEach((heading, i) => {
        heading.id = 'md-h-' + i;
        entries.push({ level: Number(heading.tagName[1]), text: heading.textContent, id: heading.id });
      });
    }
    setOutline(entries);
    runFind(findRef.current);
  }, [shown]);

  const changeFind = (wanted) => {
    setFindText(wanted);
    runFind(wanted);
  };
  const toggleView = () => {
    setSourceView((on) => !on);
    setShown((n) => n + 1);
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopyLabel('Copied');
    } catch (failure) {
      setError('the text could not be copied: ' + (failure?.message ?? rejectionText(failure)));
    }
  };
  const save = async () => {
    const entry = latest.current.markdownFile;
    if (!entry) return;
    try {
      const answer = await latest.current.api.saveFile(entry.room, entry.message, entry.index);
      tellSaved(latest.current, answer);
      setError('');
    } catch (failure) {
      setError(rejectionText(failure));
    }
  };
  const close = () => latest.current.setMarkdownFile(null);
  const goTo = (id) => {
    const root = content.current;
    scrollWithin(root, root?.querySelector('#' + id), false);
  };

  return {
    history, text, error, loading, sourceView, findText, matchCount, activeMatch, outline,
    copyLabel, content, open, back: () => move(-1), forward: () => move(1), changeFind, next,
    toggleView, copy, save, close, goTo,
  };
}

// A picture that is kept or missing: its place (the picture, its error or "loading…"), its
// line with "Save", loaded each time it comes into view.
function PictureBlock({ room, row, file, files }) {
  const place = useRef(null);
  const f = files.current;
  const key = fileKey(room, row.id, file.index);
  useEffect(() => {
    const load = () => files.current.loadPicture(room, row.id, file.index);
    if (typeof IntersectionObserver === 'undefined' || !place.current) {
      load();
      return undefined;
    }
    const watch = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) load();
    });
    watch.observe(place.current);
    return () => watch.disconnect();
  }, [key]);
  const data = f.held.cache.get(key);
  const error = f.held.errors.get(key);
  return html`
    <div class="photo" ref=${place} data-file=${key}>
      ${data !== undefined
        ? html`<button type="button" class="photo-open" title=${markedName(file.name) + ' — open larger'}
            aria-label=${'Open ' + markedName(file.name) + ' larger'}
            onClick=${() => files.current.openPicture(row.id, file)}>
            <img src=${data} alt=${markedName(file.name)} />
          </button>`
        : error !== undefined
          ? html`<div class="error xs">${error}</div>`
          : html`<div class="photo-wait mf xs">${isolatedName(file.name)} · loading…</div>`}
      <div class="photo-line xs">
        <span class="file-name">${isolatedName(file.name)} · ${sizeText(file.size)}</span>
        <button type="button" class="btn" onClick=${() => files.current.saveInCard(row.id, file)}>
          Save
        </button>
      </div>
    </div>
  `;
}

const stateWords = {
  asked: 'asked your other devices',
  none: 'none of your devices had it',
  waiting: 'waiting to be sent',
};

// One file of a message, by its kind and state.
function FileBlock({ room, row, file, files }) {
  const f = files.current;
  const key = fileKey(room, row.id, file.index);
  const act = (name) => () => files.current[name](row.id, file);
  const photo = file.kind === 'photo';
  if (photo && (file.state === 'kept' || file.state === 'missing'))
    return html`<${PictureBlock} room=${room} row=${row} file=${file} files=${files} />`;
  const md = file.kind === 'md';
  const size = !photo && html`<span class="xs mf file-size">${sizeText(file.size)}</span>`;
  let action = null;
  if (file.state === 'gone')
    action = html`<button type="button" class=${'btn' + (photo || md ? ' pri' : '')}
      onClick=${act('askDevices')}>Get it from my other devices</button>`;
  else if (stateWords[file.state])
    action = html`<span class="xs mf file-state">${stateWords[file.state]}</span>`;
  else if (file.state === 'missing')
    action = html`<button type="button" class=${'btn' + (md ? ' pri' : '')}
      onClick=${act('getIt')}>Get it</button>`;
  else if (file.state === 'kept')
    action = md
      ? html`<button type="button" class="btn pri" onClick=${act('openInViewer')}>Open</button>
          <button type="button" class="btn" onClick=${act('saveInCard')}>Save</button>`
      : html`<button type="button" class="btn" onClick=${act('saveInCard')}>Save</button>`;
  const error = !photo && f.held.errors.get(key);
  const errorLine = error !== undefined && error !== false && html`<div class="error xs">${error}</div>`;
  if (md)
    return html`
      <div class="file-card" data-file=${key}>
        <div class="photo-line"><span class="file-name">${isolatedName(file.name)}</span>${size}</div>
        <div class="photo-line">${action}</div>
        ${errorLine}
      </div>
    `;
  return html`
    <div class="file-row" data-file=${key}>
      <span class="file-name">${isolatedName(file.name)}</span>${size}${action}${errorLine}
    </div>
  `;
}

function FileBlocks({ row, files }) {
  const room = files.current.selectedRoom ?? null;
  return html`
    <div class="files">
      ${row.files.map((file) => html`<${FileBlock} key=${file.index} room=${room} row=${row}
        file=${file} files=${files} />`)}
    </div>
  `;
}

// The picture overlay, while a picture is open.
export function PictureOverlay({ files, picture, setPicture }) {
  if (!files || !picture) return null;
  const key = fileKey(picture.room, picture.message, picture.index);
  const data = files.held.cache.get(key);
  const error = files.held.errors.get(key);
  const close = () => setPicture(null);
  return html`
    <div class="overlay" id="picture-overlay">
      <${Dialog} class="overlay-box" label="Picture" returnTo="#messages">
        <div class="overlay-head">
          <b class="trunc">${isolatedName(picture.name)}</b>
          <button type="button" class="btn" id="picture-close" onClick=${close}>Close</button>
        </div>
        ${data !== undefined
          ? html`<img class="picture" src=${data} alt=${markedName(picture.name)} />`
          : error !== undefined
            ? html`<div class="note bad" id="picture-error">${error}</div>`
            : html`<p class="mf" id="picture-loading">loading…</p>`}
        <div class="dialog-actions">
          <button type="button" class="btn pri" id="picture-save"
            onClick=${files.saveOpenPicture}>Save</button>
          <button type="button" class="btn" onClick=${close}>Close</button>
        </div>
      <//>
    </div>
  `;
}

// The rendered view's HTML, made again only for another text.
let rendered = { text: null, html: '' };
const renderedHtml = (text) => {
  if (rendered.text !== text) rendered = { text, html: renderMarkdown(text) };
  return rendered.html;
};

// The Markdown viewer, while a file is open in it.
export function MarkdownViewer({ files, markdownFile, links }) {
  if (!files || !markdownFile) return null;
  const v = files.viewer;
  const { entries, at } = v.history;
  const contentHtml = v.loading
    ? 'loading…'
    : v.sourceView
      ? '<pre class="viewer-source">' + escapeHtml(v.text) + '</pre>'
      : renderedHtml(v.text);
  const follow = links?.followLink;
  const onClick = follow ? viewerLinkHandlers(follow).onClick : (event) => {
    if (event.target?.closest?.('a')) event.preventDefault();
  };
  const count = v.matchCount > 0
    ? v.activeMatch + ' of ' + v.matchCount
    : v.findText.trim() !== '' ? 'no matches' : '';
  return html`
    <div class="overlay" id="viewer">
      <${Dialog} class="overlay-box viewer" label=${markdownFile.name + ', markdown viewer'}
        returnTo="#messages">
        <div class="overlay-head">
          <b class="trunc" id="viewer-name">${isolatedName(markdownFile.name)}</b>
          <button type="button" class="btn" id="viewer-back" disabled=${at <= 0}
            onClick=${v.back}>← Back</button>
          <button type="button" class="btn" id="viewer-forward"
            disabled=${at >= entries.length - 1} onClick=${v.forward}>Forward →</button>
          <button type="button" class="btn" id="viewer-copy" onClick=${v.copy}>
            ${v.copyLabel || 'Copy'}
          </button>
          <button type="button" class="btn" id="viewer-save" onClick=${v.save}>Save</button>
          <button type="button" class="btn" id="viewer-view" onClick=${v.toggleView}>
            ${v.sourceView ? 'Rendered' : 'Source'}
          </button>
          <button type="button" class="x" id="viewer-close" title="Close"
            aria-label="Close the viewer" onClick=${v.close}>×</button>
        </div>
        <div class="viewer-body">
          <nav class="viewer-outline" aria-label="Outline" id="viewer-outline">
            <div class="lab">Outline</div>
            ${v.outline.map((entry) => html`<button type="button" key=${entry.id}
              style=${'padding-left: ' + (4 + (entry.level - 1) * 10) + 'px'}
              onClick=${() => v.goTo(entry.id)}>${entry.text}</button>`)}
            ${v.outline.length === 0 &&
            html`<p class="xs mf" id="outline-empty">
              ${v.sourceView ? 'The outline is for the rendered view.' : 'No headings.'}
            </p>`}
          </nav>
          <div class="viewer-pane">
            <div class="viewer-find">
              <input type="search" id="viewer-find" placeholder="Find in page"
                aria-label="Find in page" value=${v.findText}
                onInput=${(e) => v.changeFind(e.currentTarget.value)}
                onKeyDown=${(e) => {
                  if (e.key === 'Enter') {
                    e.preventDefault();
                    v.next();
                  }
                }} />
              <span class="xs mf" id="viewer-count">${count}</span>
              <button type="button" class="btn" id="viewer-next" disabled=${v.matchCount === 0}
                onClick=${v.next}>Next</button>
            </div>
            ${v.error && html`<div class="note bad" id="viewer-error">${v.error}</div>`}
            <div class=${'viewer-content' + (v.sourceView ? '' : ' md')} id="viewer-content"
              ref=${v.content} onClick=${onClick}
              dangerouslySetInnerHTML=${{ __html: contentHtml }}></div>
            <p class="xs mf">${viewerNote}</p>
          </div>
        </div>
      <//>
    </div>
  `;
}
