// The room's message column: message cards, hidden-post notes and the backend's system lines,
// keyed by kind and id so that an unchanged row is neither rebuilt nor rendered again. The
// column opens at its newest row and follows new rows while the reader is at the bottom.
import { Component, html, useLayoutEffect, useRef, useState } from '/vendor/preact.js';
import { renderMarkdown } from './markdown.js';
import { messageLinkHandlers } from './open_link.js';
import { initials, markedName, timeOfDay } from './text.js';
import { isolatedName } from './names.js';
import { childHolding, offsetIn, useInUse } from './in_use.js';

// The reader counts as at the bottom within this many pixels of it.
const bottomSlackPx = 24;
// Within this many pixels of an end of the column, the next part of the history is read.
const nearEndPx = 800;

// The column holds a window of the room's history, never all of it: a room opens with its
// newest `windowCount` messages; scrolling near an end reads `stepCount` more on that side, and
// the far side is let go of beyond `mostLoaded` messages.
export const windowCount = 60;
export const stepCount = 40;
export const mostLoaded = 160;

const messagesIn = (rows) => rows.filter((r) => r.kind === 'message');
// The rows from the first message on (`from`) or up to the last one (`to`): a side without its
// next message loses the notes beyond its last message.
const fromFirstMessage = (rows) => {
  const at = rows.findIndex((r) => r.kind === 'message');
  return at < 0 ? [] : rows.slice(at);
};
const toLastMessage = (rows) => {
  let at = rows.length - 1;
  while (at >= 0 && rows[at].kind !== 'message') at -= 1;
  return rows.slice(0, at + 1);
};

// The message list of the selected room: the rows of the window last applied, the room they
// belong to, whether the room has messages before and after them, and the hidden suspicious
// messages the user chose to see. `view` is shared with the column: whether the reader is at the
// bottom.
export function useMessageList() {
  const [messageList, setMessageList] = useState([]);
  const [lastRoomRead, setLastRoomRead] = useState(null);
  const [ends, setEnds] = useState({ older: false, newer: false });
  const [shownSuspicious, setShownSuspicious] = useState(() => new Set());
  const held = useRef({
    rows: [], room: null, ends: { older: false, newer: false }, reading: 0, moved: 0,
  });
  const view = useRef({ atBottom: true });

  const apply = (room, rows, newEnds) => {
    const h = held.current;
    h.rows = rows;
    h.room = room;
    h.ends = newEnds;
    setMessageList(rows);
    setLastRoomRead(room);
    setEnds(newEnds);
  };

  // Reads the room's window again and applies it unless another room is selected by the time it
  // arrives; `selected()` gives the selected room then. A new room, or a reader at the newest
  // row, reads the newest messages; a reader scrolled up reads from the first message held on,
  // so that what is in view and what is newer come, and nothing older. A read of more that
  // moved the window meanwhile makes the answer stale: the window is read again as it is then.
  // A failure rejects with the backend's text and keeps the list as it was. Resolves to true
  // when the answer was applied.
  const readMessages = async (api, room, selected) => {
    const h = held.current;
    const same = room === h.room;
    const held_ = same ? messagesIn(h.rows) : [];
    const reading = ++h.reading;
    const moved = h.moved;
    let answer;
    if (held_.length === 0 || (view.current.atBottom && !h.ends.newer)) {
      const count = Math.min(mostLoaded, Math.max(windowCount, held_.length));
      answer = await api.messages(room, count);
    } else {
      const count = Math.min(mostLoaded + stepCount, held_.length + stepCount);
      answer = await api.messages(room, count, null, held_[0].id);
    }
    if (selected() !== room || reading !== h.reading) return false;
    if (same && h.moved !== moved) return readMessages(api, room, selected);
    if (!same) view.current.atBottom = true;
    apply(room, answer.entries, { older: answer.older, newer: answer.newer });
    return true;
  };

  // The window around a message (the search jump), in place of the one held; resolves to true
  // when it was applied.
  const readAround = async (api, room, id, selected) => {
    const h = held.current;
    const reading = ++h.reading;
    const answer = await api.messages(room, windowCount, null, null, id);
    if (selected() !== room || reading !== h.reading) return false;
    view.current.atBottom = false;
    apply(room, answer.entries, { older: answer.older, newer: answer.newer });
    return true;
  };

  // More of the history on one side ('older' or 'newer') of the window held, the other side let
  // go of beyond mostLoaded messages. Does nothing at that end; asked while another read of more
  // runs, it reads once that one ended (its answer may not fit a window moved meanwhile).
  const readMore = async (api, side) => {
    const h = held.current;
    const room = h.room;
    const held_ = messagesIn(h.rows);
    if (room === null || held_.length === 0 || !h.ends[side]) return false;
    if (h.more) {
      h.moreAgain = side;
      return false;
    }
    h.more = true;
    h.moreAgain = null;
    try {
      const older = side === 'older';
      const place = older ? held_[0].id : held_[held_.length - 1].id;
      const answer = older
        ? await api.messages(room, stepCount, place)
        : await api.messages(room, stepCount, null, place);
      // A read that came meanwhile may have moved the window; the answer fits only at its place.
      // The reader may still be at that end, where no scroll comes to ask again: asked again
      // from the window as it is now once this read ends.
      const now = messagesIn(h.rows);
      if (room !== h.room) return false;
      if (now.length === 0 || (older ? now[0] : now[now.length - 1]).id !== place) {
        if (now.length > 0 && h.ends[side]) h.moreAgain = side;
        return false;
      }
      let rows = older
        ? [...answer.entries, ...fromFirstMessage(h.rows)]
        : [...toLastMessage(h.rows).slice(0, -1), ...answer.entries];
      const newEnds = older
        ? { older: answer.older, newer: h.ends.newer }
        : { older: h.ends.older, newer: answer.newer };
      const count = messagesIn(rows).length;
      if (count > mostLoaded) {
        // Let go of the far side's messages beyond the most held, and the notes beyond them.
        let seen = 0;
        if (older) {
          const cut = rows.findIndex((r) => r.kind === 'message' && ++seen > mostLoaded);
          rows = toLastMessage(rows.slice(0, cut));
          newEnds.newer = true;
        } else {
          const drop = count - mostLoaded;
          const cut = rows.findIndex((r) => r.kind === 'message' && ++seen > drop);
          rows = rows.slice(cut);
          newEnds.older = true;
        }
      }
      h.moved += 1;
      apply(room, rows, newEnds);
      return true;
    } finally {
      h.more = false;
      const again = h.moreAgain;
      h.moreAgain = null;
      if (again && room === h.room) readMore(api, again).catch(() => false);
    }
  };

  const clearMessages = () => {
    held.current.rows = [];
    held.current.room = null;
    held.current.reading += 1;
    setMessageList([]);
  };
  const showSuspicious = (id) =>
    setShownSuspicious((shown) => (shown.has(id) ? shown : new Set(shown).add(id)));

  return {
    messageList, lastRoomRead, ends, view, shownSuspicious, readMessages, readAround, readMore,
    clearMessages, showSuspicious,
  };
}

// The element id of a row; the search jump finds a message by it.
export const rowId = (row) => row.kind + '-' + row.id;

const sameList = (a, b, same) => a.length === b.length && a.every((x, i) => same(x, b[i]));
const sameMention = (a, b) =>
  a.index === b.index && a.name === b.name && a.nickname === b.nickname && a.me === b.me;
const sameFile = (a, b) =>
  a.index === b.index && a.name === b.name && a.size === b.size && a.kind === b.kind &&
  a.state === b.state;
const scalarKeys = ['kind', 'id', 'author', 'authorNickname', 'text', 'at', 'mine', 'hiddenNewKey',
  'hiddenSuspicious', 'providerWords', 'agentWord', 'delivery', 'failedReason'];

// Whether two answers' rows show the same.
export const sameRow = (a, b) =>
  a === b ||
  (scalarKeys.every((k) => a[k] === b[k]) && sameList(a.files, b.files, sameFile) &&
    sameList(a.mentions, b.mentions, sameMention));

// The mention map of a row: one entry per mention by its index; none without mentions.
export const mentionMap = (mentions) => {
  if (!mentions || mentions.length === 0) return undefined;
  const map = {};
  for (const m of mentions) map[m.index] = { name: m.name, nickname: m.nickname, me: m.me };
  return map;
};

const HiddenNewKey = ({ row }) => html`
  <div class="hidden-post" id=${rowId(row)} role="note">
    <span>A message from <b>${isolatedName(row.author)}</b>'s new key, not accepted yet</span>
  </div>
`;

const HiddenSuspicious = ({ row, actions }) => html`
  <div class="hidden-post suspicious" id=${rowId(row)} role="note">
    <span><b>${isolatedName(row.author)}</b>: a suspicious message (this room does not allow them)</span>
    <button type="button" class="btn" onClick=${() => actions.current.showSuspicious(row.id)}>
      Show it
    </button>
  </div>
`;

const SystemLine = ({ row }) => {
  const warn = row.kind === 'unreadable' || row.kind === 'name';
  return html`
    <div class=${'sysline' + (warn ? ' warn' : '')} id=${rowId(row)}>
      ${row.kind === 'waiting' ? html`<b>${isolatedName(row.author)}</b> posts at ${timeOfDay(row.at)}` : row.text}
    </div>
  `;
};

// A link in a message's text never opens by itself: the screen's link handlers decide, and
// without them a link does nothing.
const inLink = (event) => !!(event.target && event.target.closest && event.target.closest('a'));
const textEvent = (name, a) => (event) => {
  const handler = a.textHandlers && a.textHandlers[name];
  if (handler) handler(event);
  else if (name !== 'onContextMenu' && inLink(event)) event.preventDefault();
};

// A card renders at most this many bytes (UTF-8) of a text until the reader asks for all of it.
export const cardTextBytes = 64 * 1024;

// The start of `text` a card renders first: all of it when it fits in cardTextBytes, else the
// longest start that does, never cutting a character.
export const cardTextStart = (text) => {
  if (text.length * 3 <= cardTextBytes) return text;
  const { read } = new TextEncoder().encodeInto(text, new Uint8Array(cardTextBytes));
  return read >= text.length ? text : text.slice(0, read);
};

// A message card. The text's HTML is made again only when the text, the mentions or the part
// shown change.
class MessageCard extends Component {
  textHtml(row, whole) {
    const memo = this.memo;
    if (memo && memo.text === row.text && memo.whole === whole &&
      sameList(memo.mentions, row.mentions, sameMention))
      return memo;
    const shown = whole ? row.text : cardTextStart(row.text);
    const made = renderMarkdown(shown, mentionMap(row.mentions));
    this.memo = { text: row.text, mentions: row.mentions, whole, html: made, cut: shown !== row.text };
    return this.memo;
  }

  render({ row, view, actions }) {
    const a = actions.current;
    const mentionsMe = row.mentions.some((m) => m.me);
    const classes = ['msg'];
    if (row.mine) classes.push('mine');
    if (view.found) classes.push('found');
    if (mentionsMe) classes.push('mentionsme');
    if (view.selectMode) classes.push('select');
    const nickname =
      row.authorNickname && row.authorNickname !== row.author ? row.authorNickname : '';
    const removing = view.removingFailed === row.id;
    const text = this.textHtml(row, !!this.state.whole);
    return html`
      <div class=${classes.join(' ')} id=${rowId(row)} tabindex="-1">
        ${view.selectMode &&
        html`<input type="checkbox" class="msg-check" checked=${view.selected}
          aria-label=${'Select the message from ' + markedName(row.author)}
          onChange=${(e) => {
            // The box shows the selection: a full one leaves it unchecked.
            e.currentTarget.checked = view.selected;
            a.onToggleSelect(row);
          }} />`}
        <span class="avatar" aria-hidden="true">${initials(row.author)}</span>
        <div class="msg-body">
          <div class="msg-head">
            <b class="msg-author trunc" title=${markedName(row.author)}>${isolatedName(row.author)}</b>
            ${row.agentWord && html`<span class="pill">${row.agentWord}</span>`}
            ${nickname && html`<span class="xs mf nickname">${isolatedName(nickname)}</span>`}
            <span class="xs mf msg-time">${timeOfDay(row.at)}</span>
            ${row.hiddenSuspicious && html`<span class="xs msg-suspicious">⚠ suspicious</span>`}
            ${row.providerWords && html`<span class="xs mf msg-providers">${row.providerWords}</span>`}
          </div>
          <div class="md msg-text" dangerouslySetInnerHTML=${{ __html: text.html }}
            onClick=${textEvent('onClick', a)} onauxclick=${textEvent('onauxclick', a)}
            onContextMenu=${textEvent('onContextMenu', a)}></div>
          ${text.cut && html`<button type="button" class="btn msg-show-all"
            onClick=${() => this.setState({ whole: true })}>Show all</button>`}
          ${row.files.length > 0 && a.renderFiles(row)}
          ${row.mine && row.delivery === 'waiting' &&
          (view.signedOut
            ? html`<div class="note bad msg-failed msg-unsent">${unsentText}</div>`
            : html`<div class="xs mf msg-sending">Sending…</div>`)}
          ${row.mine && row.delivery === 'failed' &&
          html`<div class="note bad msg-failed">
            <div>${row.failedReason ? 'Not sent: ' + row.failedReason : 'Not sent'}</div>
            <div class="msg-failed-actions">
              <button type="button" class="btn" disabled=${removing}
                onClick=${() => a.onPostAgain(row)}>Post again</button>
              <button type="button" class="btn danger" disabled=${removing}
                onClick=${() => a.onRemoveFailed(row)}>Remove</button>
            </div>
          </div>`}
          ${view.writable && a.replyOffered &&
          html`<div class="msg-reply">
            <button type="button" class="btn" disabled=${view.requestSending || view.busy}
              onClick=${() => a.onReply(row, 'review')}>Reply with my review</button>
            <button type="button" class="btn" disabled=${view.requestSending || view.busy}
              onClick=${() => a.onReply(row, 'own')}>Reply on its own</button>
          </div>`}
        </div>
      </div>
    `;
  }
}

// What of the screen a card shows besides its row.
const cardView = (props, row) => ({
  found: props.foundMessage === row.id,
  selectMode: !!props.selectMode,
  selected: !!props.selectMode && props.selectedIds.has(row.id),
  writable: !!props.roomWritable,
  signedOut: !!props.signedOut,
  busy: !!props.busy,
  requestSending: !!props.requestSending,
  removingFailed:
    (props.removingFailed ?? props.composer?.removingFailed) === row.id ? row.id : null,
  // Only cards with files draw again for a change of the files' state.
  filesVersion: row.files?.length ? props.filesVersion : 0,
});
const viewKeys = ['found', 'selectMode', 'selected', 'writable', 'signedOut', 'busy', 'requestSending',
  'removingFailed', 'filesVersion'];

// One row of the column, drawn again only when its row or what it shows of the screen changed.
class Row extends Component {
  shouldComponentUpdate(next) {
    const { row, view, shown } = this.props;
    return (
      !sameRow(row, next.row) || shown !== next.shown || viewKeys.some((k) => view[k] !== next.view[k])
    );
  }

  render({ row, view, shown, actions }) {
    if (row.kind === 'message') {
      if (row.hiddenNewKey) return html`<${HiddenNewKey} row=${row} />`;
      if (row.hiddenSuspicious && !shown)
        return html`<${HiddenSuspicious} row=${row} actions=${actions} />`;
      return html`<${MessageCard} row=${row} view=${view} actions=${actions} />`;
    }
    return html`<${SystemLine} row=${row} />`;
  }
}

// A post still waiting on a computer the relay signed out: it can never go.
const unsentText = 'Not sent: this computer was signed out of your account';

const nothing = () => null;
const noop = () => {};
const noneSelected = new Set();
const noEnds = { older: false, newer: false };

// The scrolling message column. Properties:
//   rows, room          the applied message list and the room it belongs to (a new room opens
//                       at its newest row)
//   ends, onMore(side), windowView   the window: whether the room has rows before and after
//                       it, the read of more on a side ('older' or 'newer') when the reader
//                       comes near that end, and the state shared with the list's reads
//                       ({ atBottom })
//   before              drawn above the rows (the room's key-change lines)
//   shownSuspicious, onShowSuspicious   hidden suspicious messages the user chose to see
//   foundMessage        the message a search hit jumped to
//   roomWritable, busy, requestSending, onReply(row, 'review' | 'own')   the reply row
//   selectMode, selectedIds, onToggleSelect(row)   the selection
//   removingFailed, onPostAgain(row), onRemoveFailed(row)   an own refused post (else the
//                       composer's removingFailed, postAgain and removeFailed)
//   textHandlers        the link handlers of a message's text (else those of `links`)
//   renderFiles(row), filesVersion   a message's files; a new filesVersion draws every card again
// While the reader is at the bottom and not using the column, new rows and growing ones keep the
// bottom in view; scrolled up, the first row in view stays where it is while rows come and go
// around it and grow above it. While the column is in use (the pointer over it, a press begun in
// it, the focus in a card), what is in use stays where it is instead, also at the bottom, and the
// column takes up the bottom again once it is let go. Handlers are read when they fire, so new
// closures on each render of the screen do not draw the rows again.
export function MessageList(props) {
  const {
    rows, room, before = null, shownSuspicious, selectedIds = noneSelected, ends = noEnds,
  } = props;
  const actions = useRef({});
  // Changed in place: the cards keep this one object and read the newest handlers from it.
  Object.assign(actions.current, {
    showSuspicious: props.onShowSuspicious ?? noop,
    onToggleSelect: props.onToggleSelect ?? noop,
    onReply: props.onReply ?? noop,
    // The reply row belongs to asking agents: without a handler it is not drawn.
    replyOffered: typeof props.onReply === 'function',
    onPostAgain: props.onPostAgain ?? props.composer?.postAgain ?? noop,
    onRemoveFailed: props.onRemoveFailed ?? props.composer?.removeFailed ?? noop,
    textHandlers:
      props.textHandlers ?? (props.links?.followLink ? messageLinkHandlers(props.links.followLink) : null),
    renderFiles: props.renderFiles ?? nothing,
    onMore: props.onMore ?? noop,
    ends,
  });
  const column = useRef(null);
  const content = useRef(null);
  const ownView = useRef({ atBottom: true });
  const v = props.windowView?.current ?? ownView.current;
  const shownRoom = useRef(undefined);
  // The position and height last seen, to tell a scroll by anyone else (the search jump) whose
  // event has not come yet.
  const seen = useRef({ top: 0, height: 0 });
  // The row that holds the view and how far below the column's top it stood: the first row in
  // view, or the one in use (then `el`, the element in use in it, and its own `elOffset`).
  const anchor = useRef(null);
  const drawnRows = useRef(rows);
  // The element ids of the rows drawn: only a row anchors the view, never what stands above
  // the rows (the key-change lines stay at the top while older rows come in below them).
  const drawnIds = useRef(null);
  if (drawnIds.current === null) drawnIds.current = new Set(rows.map(rowId));
  // Let go of, the column catches up with what it follows; on another element in use, that one
  // holds the view from now on.
  const use = useInUse(
    column,
    () => followBottom(),
    () => column.current && (anchor.current = anchorAt(column.current)),
  );

  const firstInView = (c) => {
    const top = c.getBoundingClientRect().top;
    const ids = drawnIds.current;
    for (const el of content.current ? content.current.children : []) {
      if (!ids.has(el.id)) continue;
      const box = el.getBoundingClientRect();
      if (box.bottom > top) return { id: el.id, offset: box.top - top };
    }
    return null;
  };
  // What the person uses in the rows, where it stands; else the first row in view.
  const anchorAt = (c) => {
    const el = use.using() ? use.element() : null;
    const row = el && childHolding(content.current, el);
    if (row && drawnIds.current.has(row.id))
      return { id: row.id, offset: offsetIn(c, row), el, elOffset: offsetIn(c, el) };
    return firstInView(c);
  };
  const remember = (c) => {
    seen.current = { top: c.scrollTop, height: c.scrollHeight };
    anchor.current = anchorAt(c);
  };
  const toBottom = (c) => {
    c.scrollTop = c.scrollHeight;
    remember(c);
  };
  // Keeps the anchor's row (or the element in use in it) where it stood; false when it is gone.
  const keepAnchor = (c) => {
    const a = anchor.current;
    const row = a && document.getElementById(a.id);
    if (!row || !c.contains(row)) return false;
    const el = a.el && a.el.isConnected && row.contains(a.el) ? a.el : null;
    // What stands below the column may grow over the place in use: that element stays in view.
    const inView = (at) =>
      Math.max(0, Math.min(at, c.clientHeight - el.getBoundingClientRect().height));
    const moved = el ? offsetIn(c, el) - inView(a.elOffset) : offsetIn(c, row) - a.offset;
    if (Math.abs(moved) >= 1) c.scrollTop += moved;
    remember(c);
    return true;
  };
  // At the bottom the column follows it unless it is in use; in use or scrolled up, the anchor
  // stays, and at the bottom without one the bottom is taken.
  const follow = (c) => {
    if (v.atBottom && !use.using()) toBottom(c);
    else if (!keepAnchor(c) && v.atBottom) toBottom(c);
  };
  // Near an end with more behind it, the next part is read.
  const nearEnds = (c) => {
    const a = actions.current;
    if (a.ends.older && c.scrollTop < nearEndPx) a.onMore('older');
    else if (a.ends.newer && c.scrollHeight - c.scrollTop - c.clientHeight < nearEndPx)
      a.onMore('newer');
  };
  // Content that shrank pulls the position up with it; that is no scroll of the reader's.
  const pulledUp = (c) => c.scrollTop < seen.current.top && c.scrollHeight < seen.current.height;
  const measure = () => {
    const c = column.current;
    // The event of a move of our own (rows may have grown since): nothing the reader did.
    if (c.scrollTop === seen.current.top) return;
    if (v.atBottom && pulledUp(c)) {
      follow(c);
      return;
    }
    v.atBottom =
      !actions.current.ends.newer && c.scrollHeight - c.scrollTop - c.clientHeight <= bottomSlackPx;
    remember(c);
    nearEnds(c);
  };
  const followBottom = () => {
    const c = column.current;
    if (!c) return;
    // Moved by the reader or someone else (the search jump) before its scroll event came: at
    // the bottom when it is there now or was at the bottom of the content as last seen.
    const moved = c.scrollTop !== seen.current.top && !(v.atBottom && pulledUp(c));
    if (moved) {
      v.atBottom =
        !actions.current.ends.newer &&
        (c.scrollHeight - c.scrollTop - c.clientHeight <= bottomSlackPx ||
          seen.current.height - c.scrollTop - c.clientHeight <= bottomSlackPx);
      if (!v.atBottom) remember(c);
    }
    follow(c);
    // That move's scroll event finds its place remembered already: the reads near an end are
    // asked for here.
    if (moved) nearEnds(c);
  };

  // Before new rows reach the screen, the row in view (or in use) is taken from what is still
  // drawn.
  if (rows !== drawnRows.current) {
    drawnRows.current = rows;
    if (column.current && (!v.atBottom || use.using()) && shownRoom.current === room) {
      const taken = anchorAt(column.current);
      if (taken) anchor.current = taken;
    }
    drawnIds.current = new Set(rows.map(rowId));
  }

  // What holds the keyboard focus in the column while it draws: the list's diff may move rows it
  // keeps in the document (when rows before them were let go of), and a moved element loses the
  // focus. It gets the focus back once the rows are drawn, unless its row went with them.
  const focusHeld = useRef(null);
  const active = document.activeElement;
  focusHeld.current =
    active && active !== content.current && content.current?.contains(active) ? active : null;
  useLayoutEffect(() => {
    const held = focusHeld.current;
    focusHeld.current = null;
    if (held && document.activeElement !== held && content.current?.contains(held))
      held.focus({ preventScroll: true });
  });

  // A room shown for the first time opens at the bottom; otherwise follow while at the bottom.
  useLayoutEffect(() => {
    const c = column.current;
    if (shownRoom.current !== room) {
      shownRoom.current = room;
      v.atBottom = true;
      seen.current = { top: c.scrollTop, height: 0 };
    }
    followBottom();
    nearEnds(c);
  });

  // Rows that grow later (pictures, files), and the column itself when what stands below it
  // grows (the draft cards), keep the bottom, or the row in view or in use, where it is.
  useLayoutEffect(() => {
    if (typeof ResizeObserver === 'undefined' || !content.current) return undefined;
    const watch = new ResizeObserver(followBottom);
    watch.observe(content.current);
    watch.observe(column.current);
    return () => watch.disconnect();
  }, []);

  // The column is one Tab stop: one card takes Tab (the one last focused, else the newest), and
  // the arrow keys, Home and End move between the cards.
  const tabCard = useRef(null);
  const cards = () => [...(content.current?.querySelectorAll(':scope > .msg') ?? [])];
  useLayoutEffect(() => {
    const all = cards();
    let holder = all.find((c) => c.id === tabCard.current) ?? all[all.length - 1] ?? null;
    for (const c of all) if (c !== holder && c.tabIndex !== -1) c.tabIndex = -1;
    if (holder && holder.tabIndex !== 0) holder.tabIndex = 0;
  });
  const onFocusIn = (event) => {
    const card = event.target.closest?.('.msg');
    if (!card || card.parentElement !== content.current || card.id === tabCard.current) return;
    const before = tabCard.current && document.getElementById(tabCard.current);
    if (before) before.tabIndex = -1;
    tabCard.current = card.id;
    card.tabIndex = 0;
  };
  const onKeyDown = (event) => {
    const card = event.target;
    if (!card.classList?.contains('msg') || card.parentElement !== content.current) return;
    const all = cards();
    const at = all.indexOf(card);
    const to =
      event.key === 'ArrowDown' ? at + 1
        : event.key === 'ArrowUp' ? at - 1
          : event.key === 'Home' ? 0
            : event.key === 'End' ? all.length - 1
              : -1;
    if (to < 0 || to >= all.length || to === at) return;
    event.preventDefault();
    all[to].focus({ preventScroll: true });
    all[to].scrollIntoView({ block: 'nearest' });
  };

  const viewProps = { ...props, selectedIds };
  return html`
    <div class="msgs" id="messages" ref=${column} onScroll=${measure} onfocusin=${onFocusIn}
      onKeyDown=${onKeyDown} ...${use.handlers}>
      <div class="msgs-inner" ref=${content}>
        ${before}
        ${rows.map((row) => html`<${Row} key=${rowId(row)} row=${row} view=${cardView(viewProps, row)}
          shown=${shownSuspicious.has(row.id)} actions=${actions} />`)}
        ${rows.length === 0 && html`<p class="mf msgs-empty" id="no-messages">No messages yet. Say something.</p>`}
      </div>
    </div>
  `;
}
