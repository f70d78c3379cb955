// Following the links of user text: a relative link opens a Markdown file of the room, any other
// link waits in the open-link dialog until the user opens it in the desktop's handler. The web
// view itself never follows a link.
import { html, useEffect, useRef, useState } from '/vendor/preact.js';
import { describeLink, isRelativeLink } from './markdown.js';
import { rejectionText } from './text.js';
import { Dialog } from './dialog.js';

export const noticeText = 'this link points to a file quendal does not have here';
export const noticeMs = 4000;

// The file name a relative address points to: its last path segment, before any "?" or "#".
export const linkFileName = (address) => {
  let s = String(address ?? '');
  const hash = s.indexOf('#');
  if (hash >= 0) s = s.slice(0, hash);
  const query = s.indexOf('?');
  if (query >= 0) s = s.slice(0, query);
  const pieces = s.split(/[/\\]/);
  return pieces[pieces.length - 1];
};

// The first Markdown file of `messages` (in their order, each message's files in theirs) named as
// the relative `address` points; { message, file, index } or null.
export const findMarkdownFile = (address, messages) => {
  const name = linkFileName(address);
  for (const message of messages ?? []) {
    const files = message?.files ?? [];
    for (let index = 0; index < files.length; index += 1) {
      const file = files[index];
      if (file?.kind === 'md' && file.name === name) return { message, file, index };
    }
  }
  return null;
};

// The link element a mouse event happened in, or null.
const linkOf = (event) => {
  const target = event.target;
  const a = target && typeof target.closest === 'function' ? target.closest('a') : null;
  return a && event.currentTarget?.contains?.(a) ? a : null;
};

const hrefOf = (a) => a.getAttribute('href') ?? '';

// Handlers for the text of a message card: a primary or middle click inside a link follows it,
// other buttons do nothing; the web view's own action and the context menu are kept away from
// links. The keys are Preact's event properties ("onauxclick" in lower case, so that it names the
// event whether or not the element has that property).
export const messageLinkHandlers = (follow) => ({
  onClick: (event) => {
    const a = linkOf(event);
    if (!a) return;
    event.preventDefault();
    if (event.button === 0) follow(hrefOf(a));
  },
  onauxclick: (event) => {
    const a = linkOf(event);
    if (!a) return;
    event.preventDefault();
    if (event.button === 1) follow(hrefOf(a));
  },
  onContextMenu: (event) => {
    if (linkOf(event)) event.preventDefault();
  },
});

// Handlers for the Markdown viewer's text: primary clicks only.
export const viewerLinkHandlers = (follow) => ({
  onClick: (event) => {
    const a = linkOf(event);
    if (!a || event.button !== 0) return;
    event.preventDefault();
    follow(hrefOf(a));
  },
});

// The pending link and the notice of the main view. `options`:
//   api             the bridge object
//   setPageError    the main view's error banner
//   roomMessages    () => the selected room's message list, or null when no room is selected
//   openMarkdownFile(found) opens a file findMarkdownFile found in the viewer
// Gives { pendingLink, notice, followLink, showNotice, openPending, cancelPending };
// showNotice(text) shows `text` (by default the missing file's notice) for noticeMs.
export function useLinks({ api, setPageError, roomMessages, openMarkdownFile }) {
  const [pendingLink, setPendingLink] = useState('');
  const [notice, setNotice] = useState('');
  const pending = useRef('');
  const timer = useRef(null);
  const latest = useRef({});
  latest.current = { api, setPageError, roomMessages, openMarkdownFile };

  useEffect(() => () => clearTimeout(timer.current), []);

  const setPending = (link) => {
    pending.current = link;
    setPendingLink(link);
  };

  const showNotice = (text = noticeText) => {
    clearTimeout(timer.current);
    setNotice(text);
    timer.current = setTimeout(() => {
      timer.current = null;
      setNotice('');
    }, noticeMs);
  };

  const followLink = (address) => {
    const href = String(address ?? '');
    if (href === '') return;
    if (isRelativeLink(href)) {
      const messages = latest.current.roomMessages ? latest.current.roomMessages() : null;
      const found = messages ? findMarkdownFile(href, messages) : null;
      if (found && latest.current.openMarkdownFile) latest.current.openMarkdownFile(found);
      else showNotice();
      return;
    }
    setPending(href);
  };

  const cancelPending = () => setPending('');

  const openPending = async () => {
    const link = pending.current;
    setPending('');
    if (link === '') return;
    const { api: bridge, setPageError: showError } = latest.current;
    try {
      await bridge.openLink(link);
      showError?.('');
    } catch (failure) {
      showError?.(rejectionText(failure));
    }
  };

  return { pendingLink, notice, followLink, showNotice, openPending, cancelPending };
}

export function LinkNotice({ text }) {
  if (!text) return null;
  return html`<div class="link-notice xs" role="status">${text}</div>`;
}

export function OpenLinkDialog({ link, onOpen, onCancel }) {
  if (!link) return null;
  const { host, address, warnings } = describeLink(link);
  return html`
    <${Dialog} class="open-link" label="Open link" returnTo="#messages">
      <div class="open-link-ask">Open this link?</div>
      ${host !== '' && html`<div class="open-link-host"><b>${host}</b></div>`}
      <div class="open-link-address mono">${address}</div>
      ${warnings.map((w) => html`<div class="note bad">${w}</div>`)}
      <div class="open-link-actions">
        <button type="button" class="btn pri" id="open-link-open" onClick=${onOpen}>Open</button>
        <button type="button" class="btn" id="open-link-cancel" onClick=${onCancel}>Cancel</button>
      </div>
    <//>
  `;
}

// The dialog and the notice of `links` (what useLinks gives), to mount once in the main view.
export function LinkLayer({ links }) {
  return html`
    <${LinkNotice} text=${links.notice} />
    <${OpenLinkDialog}
      link=${links.pendingLink}
      onOpen=${links.openPending}
      onCancel=${links.cancelPending}
    />
  `;
}
