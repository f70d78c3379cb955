// The room's message column: message cards, hidden-post notes and the backend's system lines,
// keyed by kind and id so that an unchanged row is neither rebuilt nor rendered again. The
// column opens at its newest row and follows new rows while the reader is at the bottom.
import { Component, html, useLayoutEffect, useRef, useState } from '/vendor/preact.js';
import { renderMarkdown } from './markdown.js';
import { messageLinkHandlers } from './open_link.js';
import { initials, markedName, timeOfDay } from './text.js';
import { isolatedName } from './names.js';

// The reader counts as at the bottom within this many pixels of it.
const bottomSlackPx = 24;

// The message list of the selected room: the rows last applied, the room they belong to and the
// hidden suspicious messages the user chose to see.
export function useMessageList() {
  const [messageList, setMessageList] = useState([]);
  const [lastRoomRead, setLastRoomRead] = useState(null);
  const [shownSuspicious, setShownSuspicious] = useState(() => new Set());

  // Reads the room's rows and applies them unless another room is selected by the time they
  // arrive; `selected()` gives the selected room then. A failure rejects with the backend's text
  // and keeps the list as it was. Resolves to true when the answer was applied.
  const readMessages = async (api, room, selected) => {
    const rows = await api.messages(room);
    if (selected() !== room) return false;
    setMessageList(rows);
    setLastRoomRead(room);
    return true;
  };
  const clearMessages = () => setMessageList([]);
  const showSuspicious = (id) =>
    setShownSuspicious((shown) => (shown.has(id) ? shown : new Set(shown).add(id)));

  return { messageList, lastRoomRead, shownSuspicious, readMessages, clearMessages, showSuspicious };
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

// A message card. The text's HTML is made again only when the text or the mentions change.
class MessageCard extends Component {
  textHtml(row) {
    const memo = this.memo;
    if (memo && memo.text === row.text && sameList(memo.mentions, row.mentions, sameMention))
      return memo.html;
    const made = renderMarkdown(row.text, mentionMap(row.mentions));
    this.memo = { text: row.text, mentions: row.mentions, html: made };
    return made;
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
    return html`
      <div class=${classes.join(' ')} id=${rowId(row)} tabindex="0">
        ${view.selectMode &&
        html`<input type="checkbox" class="msg-check" checked=${view.selected}
          aria-label=${'Select the message from ' + markedName(row.author)}
          onChange=${() => a.onToggleSelect(row)} />`}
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
          <div class="md msg-text" dangerouslySetInnerHTML=${{ __html: this.textHtml(row) }}
            onClick=${textEvent('onClick', a)} onauxclick=${textEvent('onauxclick', a)}
            onContextMenu=${textEvent('onContextMenu', a)}></div>
          ${row.files.length > 0 && a.renderFiles(row)}
          ${row.mine && row.delivery === 'waiting' && html`<div class="xs mf msg-sending">Sending…</div>`}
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
          ${view.writable &&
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
  busy: !!props.busy,
  requestSending: !!props.requestSending,
  removingFailed:
    (props.removingFailed ?? props.composer?.removingFailed) === row.id ? row.id : null,
  // Only cards with files draw again for a change of the files' state.
  filesVersion: row.files?.length ? props.filesVersion : 0,
});
const viewKeys = ['found', 'selectMode', 'selected', 'writable', 'busy', 'requestSending',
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

const nothing = () => null;
const noop = () => {};
const noneSelected = new Set();

// The scrolling message column. Properties:
//   rows, room          the applied message list and the room it belongs to (a new room opens
//                       at its newest row)
//   before              drawn above the rows (the room's key-change lines)
//   shownSuspicious, onShowSuspicious   hidden suspicious messages the user chose to see
//   foundMessage        the message a search hit jumped to
//   roomWritable, busy, requestSending, onReply(row, 'review' | 'own')   the reply row
//   selectMode, selectedIds, onToggleSelect(row)   the selection
//   removingFailed, onPostAgain(row), onRemoveFailed(row)   an own refused post (else the
//                       composer's removingFailed, postAgain and removeFailed)
//   textHandlers        the link handlers of a message's text (else those of `links`)
//   renderFiles(row), filesVersion   a message's files; a new filesVersion draws every card again
// While the reader is at the bottom, new rows and growing ones keep the bottom in view;
// scrolled up, the view stays put. Handlers are read when they fire, so new closures on each
// render of the screen do not draw the rows again.
export function MessageList(props) {
  const {
    rows, room, before = null, shownSuspicious, selectedIds = noneSelected,
  } = props;
  const actions = useRef({});
  // Changed in place: the cards keep this one object and read the newest handlers from it.
  Object.assign(actions.current, {
    showSuspicious: props.onShowSuspicious ?? noop,
    onToggleSelect: props.onToggleSelect ?? noop,
    onReply: props.onReply ?? noop,
    onPostAgain: props.onPostAgain ?? props.composer?.postAgain ?? noop,
    onRemoveFailed: props.onRemoveFailed ?? props.composer?.removeFailed ?? noop,
    textHandlers:
      props.textHandlers ?? (props.links?.followLink ? messageLinkHandlers(props.links.followLink) : null),
    renderFiles: props.renderFiles ?? nothing,
  });
  const column = useRef(null);
  const content = useRef(null);
  const atBottom = useRef(true);
  const shownRoom = useRef(undefined);
  // The position and height last seen, to tell a scroll by anyone else (the search jump) whose
  // event has not come yet.
  const seen = useRef({ top: 0, height: 0 });

  const remember = (c) => {
    seen.current = { top: c.scrollTop, height: c.scrollHeight };
  };
  const toBottom = (c) => {
    c.scrollTop = c.scrollHeight;
    remember(c);
  };
  // Content that shrank pulls the position up with it; that is no scroll of the reader's.
  const pulledUp = (c) => c.scrollTop < seen.current.top && c.scrollHeight < seen.current.height;
  const measure = () => {
    const c = column.current;
    // The event of a move of our own (rows may have grown since): nothing the reader did.
    if (c.scrollTop === seen.current.top) return;
    if (atBottom.current && pulledUp(c)) {
      toBottom(c);
      return;
    }
    atBottom.current = c.scrollHeight - c.scrollTop - c.clientHeight <= bottomSlackPx;
    remember(c);
  };
  const followBottom = () => {
    const c = column.current;
    if (!c) return;
    // Moved by someone else (the search jump) before its scroll event came: at the bottom when
    // it is there now or was at the bottom of the content as last seen.
    if (c.scrollTop !== seen.current.top && !(atBottom.current && pulledUp(c)))
      atBottom.current =
        c.scrollHeight - c.scrollTop - c.clientHeight <= bottomSlackPx ||
        seen.current.height - c.scrollTop - c.clientHeight <= bottomSlackPx;
    if (atBottom.current) toBottom(c);
  };

  // A room shown for the first time opens at the bottom; otherwise follow while at the bottom.
  useLayoutEffect(() => {
    if (shownRoom.current !== room) {
      shownRoom.current = room;
      atBottom.current = true;
      seen.current = { top: column.current.scrollTop, height: 0 };
    }
    followBottom();
  });

  // Rows that grow later (pictures, files) keep the bottom in view as well.
  useLayoutEffect(() => {
    if (typeof ResizeObserver === 'undefined' || !content.current) return undefined;
    const watch = new ResizeObserver(followBottom);
    watch.observe(content.current);
    return () => watch.disconnect();
  }, []);

  const viewProps = { ...props, selectedIds };
  return html`
    <div class="msgs" id="messages" ref=${column} onScroll=${measure}>
      <div class="msgs-inner" ref=${content}>
        ${before}
        ${rows.map((row) => html`<${Row} key=${rowId(row)} row=${row} view=${cardView(viewProps, row)}
          shown=${shownSuspicious.has(row.id)} actions=${actions} />`)}
        ${rows.length === 0 && html`<p class="mf msgs-empty" id="no-messages">No messages yet. Say something.</p>`}
      </div>
    </div>
  `;
}
