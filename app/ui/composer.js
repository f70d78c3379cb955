// The composer under the open room: the text box with its mention list, the pending files, the
// preview and posting; and the two actions on an own post the relay refused, Post again and
// Remove. The composed text, the mention table, the pending files, their error line and the
// re-attach note are the screen's state (kept across rooms); the rest lives in this hook.
import { html, useEffect, useRef, useState } from '/vendor/preact.js';
import { escapeMentionLabel, numberMentions, renderMarkdown } from './markdown.js';
import { messageLinkHandlers } from './open_link.js';
import { rejectionText, sizeText } from './text.js';
import { isolatedName } from './names.js';

export const reattachText = 'attach the files again';
export const composerNotEmpty = 'the composer is not empty; post or clear it first';
const placeholder =
  'Write a message…  @ names someone, Enter sends, Shift+Enter starts a new line';

// Who one can mention in the room: every member known by nickname, in the members' order, then
// every agent of the room in the order of its agent list, this person's own ones marked.
export const mentionCandidates = (members, roomAgents) => [
  ...(members ?? [])
    .filter((m) => typeof m.handle === 'string' && m.handle !== '')
    .map((m) => ({ handle: m.handle, label: m.name, agent: false })),
  ...(roomAgents ?? [])
    .filter((a) => typeof a.id === 'string' && a.id !== '')
    .map((a) => ({ handle: 'agent:' + a.id, label: a.name, agent: true, mine: !!a.owner })),
];

const stopsMention = (c) => /\s/.test(c) || '()[]<>'.includes(c);

// The "@" being typed before the caret: its position and the query after it, or null.
export const mentionAt = (text, caret) => {
  for (let i = caret - 1; i >= 0; i--) {
    const c = text[i];
    if (c === '@') {
      if (i > 0 && !/\s/.test(text[i - 1])) return null;
      return { start: i, query: text.slice(i + 1, caret) };
    }
    if (stopsMention(c)) return null;
  }
  return null;
};

// A person is found by the start of their nickname; an agent by the start of its name or of a
// word in it, so that another person's agent ("Bot Ada Lovelace") is found by its owner's name.
const matching = (candidates, query) => {
  const q = query.toLowerCase();
  return candidates.filter((c) =>
    c.agent
      ? c.label.toLowerCase().split(/\s+/).some((word) => word.startsWith(q))
      : c.handle.toLowerCase().startsWith(q),
  );
};

// The next composer number: one more than the largest in the table, 0 for an empty table.
const nextNumber = (table) => {
  const keys = Object.keys(table).map(Number);
  return keys.length ? Math.max(...keys) + 1 : 0;
};

// A refused post's text and mentions as the composer takes them back: each mention with a
// nickname keeps its number; the links of the others (agents, people without a nickname) become
// their plain label, so that the renumbered text points at nobody by mistake, and their names
// are given for the note.
export const rebuildMentions = (text, mentions) => {
  const table = {};
  const lost = new Map();
  for (const m of mentions ?? []) {
    if (m.nickname) table[m.index] = m.nickname;
    else lost.set(m.index, m.name);
  }
  const rebuilt = String(text ?? '').replace(
    /\[([^\]]*)\]\(mention:([0-9]+)\)/g,
    (whole, label, digits) =>
      lost.has(Number(digits)) && String(Number(digits)) === digits ? label : whole,
  );
  return { text: rebuilt, table, lost: [...new Set(lost.values())] };
};

// A message names each person or agent once: a later link to a handle already linked takes the
// number of its first link, so that a person picked twice goes out as one mention.
export const mergeRepeatedMentions = (text, table) => {
  const first = new Map();
  return String(text ?? '').replace(/\]\(mention:([0-9]+)\)/g, (whole, digits) => {
    if (digits.length > 1 && digits.startsWith('0')) return whole;
    if (!Object.prototype.hasOwnProperty.call(table ?? {}, digits)) return whole;
    const handle = table[digits];
    if (!first.has(handle)) {
      first.set(handle, digits);
      return whole;
    }
    return '](mention:' + first.get(handle) + ')';
  });
};

// A text's mention links of `table` with their composer numbers raised by `by`, and the table
// so renumbered: a refused post's mentions join the table of what was typed since.
export const shiftMentions = (text, table, by) => {
  const moved = {};
  for (const [n, handle] of Object.entries(table ?? {})) moved[Number(n) + by] = handle;
  const shifted = String(text ?? '').replace(/\]\(mention:([0-9]+)\)/g, (whole, digits) => {
    if (String(Number(digits)) !== digits) return whole;
    if (!Object.prototype.hasOwnProperty.call(table ?? {}, digits)) return whole;
    return '](mention:' + (Number(digits) + by) + ')';
  });
  return { text: shifted, table: moved };
};

// The composer's own state and operations inside the screen; handed to every part as
// `composer`.
export function useComposer(screen) {
  const [mentionStart, setMentionStart] = useState(-1);
  const [candidates, setCandidates] = useState([]);
  const [highlighted, setHighlighted] = useState(0);
  const [listOpen, setListOpen] = useState(false);
  const [picking, setPicking] = useState(false);
  const [removingPost, setRemovingPost] = useState('');
  const box = useRef(null);
  const caretAfter = useRef(null);
  const latest = useRef(screen);
  latest.current = screen;

  // After the page has drawn a pick, the caret goes right behind the link.
  useEffect(() => {
    if (caretAfter.current === null || !box.current) return;
    const at = caretAfter.current;
    caretAfter.current = null;
    box.current.focus();
    box.current.setSelectionRange(at, at);
  });

  const closeList = () => {
    setListOpen(false);
    setMentionStart(-1);
  };

  const follow = (text, caret) => {
    const found = mentionAt(text, caret);
    if (!found) {
      closeList();
      return;
    }
    const shown = matching(
      mentionCandidates(latest.current.members, latest.current.roomAgents),
      found.query,
    );
    setMentionStart(found.start);
    setCandidates(shown);
    setHighlighted(0);
    setListOpen(shown.length > 0);
  };

  const onInput = (event) => {
    const el = event.currentTarget;
    latest.current.setComposedText(el.value);
    follow(el.value, el.selectionStart ?? el.value.length);
  };

  const pick = (candidate) => {
    const s = latest.current;
    if (mentionStart < 0 || !candidate?.handle) return;
    const el = box.current;
    const text = el ? el.value : s.composedText;
    const caret = el ? (el.selectionStart ?? text.length) : text.length;
    const n = nextNumber(s.mentionTable);
    const link = `[@${escapeMentionLabel(candidate.label)}](mention:${n})`;
    const next = text.slice(0, mentionStart) + link + text.slice(caret);
    const at = mentionStart + link.length;
    // The box and its caret change at once: a key typed before the page draws again lands
    // behind the link, not where the caret was put back later.
    if (el) {
      el.value = next;
      el.focus();
      el.setSelectionRange(at, at);
    } else {
      caretAfter.current = at;
    }
    s.setComposedText(next);
    s.setMentionTable({ ...s.mentionTable, [n]: candidate.handle });
    closeList();
  };

  const hasWarning = () => (latest.current.pendingAttachments ?? []).some((p) => p.warning);

  // Posts taken from the box and not yet answered, oldest first; one goes out at a time, so
  // that they reach the room in the order they were written. `filesGoing` counts the queued
  // posts that take the room's pending files with them.
  const queue = useRef([]);
  const pumping = useRef(false);
  const [filesGoing, setFilesGoing] = useState(0);
  const filesTaken = useRef(0);

  // Puts the texts of refused posts back in front of whatever was typed since, in the order
  // they were written; their mentions take numbers above those in use, so that none is lost.
  const putBack = (failed) => {
    const s = latest.current;
    const el = box.current;
    const typed = el ? el.value : s.composedText;
    let table = { ...s.mentionTable };
    const texts = [];
    for (const post of failed) {
      const moved = shiftMentions(post.typed, post.table, nextNumber(table));
      texts.push(moved.text);
      table = { ...table, ...moved.table };
    }
    const front = texts.join('\n');
    const next = typed === '' ? front : front + '\n' + typed;
    const added = next.length - typed.length;
    const caret = el ? (el.selectionStart ?? typed.length) + added : next.length;
    if (el) {
      el.value = next;
      el.setSelectionRange(caret, caret);
    }
    s.setComposedText(next);
    s.setMentionTable(table);
    follow(next, caret);
  };

  const pump = async () => {
    if (pumping.current) return;
    pumping.current = true;
    const failed = [];
    let answered = null;
    let refused = false;
    try {
      while (queue.current.length > 0) {
        const post = queue.current[0];
        try {
          await latest.current.api.sendWithAttachments(post.room, post.text, post.mentions);
          latest.current.setReattachNote('');
          answered = post.room;
        } catch (failure) {
          latest.current.setPageError(rejectionText(failure));
          failed.push(post);
          refused = true;
        }
        queue.current.shift();
        if (post.files) {
          filesTaken.current -= 1;
          setFilesGoing(filesTaken.current);
        }
        if (queue.current.length > 0) continue;
        // All answered: the refused texts come back, and the room is read again (more posts may
        // be queued meanwhile; the loop then goes on with them).
        if (failed.length > 0) putBack(failed.splice(0));
        if (answered === null) continue;
        const room = answered;
        answered = null;
        try {
          await latest.current.readMessages(room);
          await latest.current.readPendingAttachments(room);
          if (!refused) latest.current.setPageError('');
        } catch (failure) {
          latest.current.setPageError(rejectionText(failure));
        }
      }
    } finally {
      pumping.current = false;
    }
  };

  // Post or Enter: the text is taken from the box at once and the box emptied, so that the next
  // line can be typed while this one goes out.
  const send = () => {
    const s = latest.current;
    const room = s.selectedRoom;
    const pending = s.pendingAttachments ?? [];
    if (!room || hasWarning()) return;
    const el = box.current;
    const typed = el ? el.value : s.composedText;
    const files = pending.length > 0 && filesTaken.current === 0;
    if (typed.trim() === '' && !files) return;
    const table = { ...s.mentionTable };
    const { text, mentions } = numberMentions(mergeRepeatedMentions(typed, table), table);
    if (el) el.value = '';
    s.setComposedText('');
    s.setMentionTable({});
    closeList();
    if (files) {
      filesTaken.current += 1;
      setFilesGoing(filesTaken.current);
    }
    queue.current.push({ room, text, mentions, typed, table, files });
    pump();
  };

  const onKeyDown = (event) => {
    if (event.isComposing) return;
    if (listOpen && candidates.length > 0) {
      const key = event.key;
      if (['Escape', 'ArrowDown', 'ArrowUp', 'Enter', 'Tab'].includes(key)) {
        event.preventDefault();
        event.stopPropagation();
        if (key === 'Escape') closeList();
        else if (key === 'ArrowDown') setHighlighted((highlighted + 1) % candidates.length);
        else if (key === 'ArrowUp')
          setHighlighted((highlighted - 1 + candidates.length) % candidates.length);
        else pick(candidates[highlighted]);
        return;
      }
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      send();
    }
  };

  // Removes one of this person's refused posts; true when it went.
  const forget = async (row) => {
    const s = latest.current;
    setRemovingPost(row.id);
    try {
      await s.api.forgetFailedPost(s.selectedRoom, row.id);
      try {
        await s.readMessages(s.selectedRoom);
        s.setPageError('');
      } catch (failure) {
        s.setPageError(rejectionText(failure));
      }
      return true;
    } catch (failure) {
      s.setPageError(rejectionText(failure));
      return false;
    } finally {
      setRemovingPost('');
    }
  };

  const removeFailed = (row) => forget(row);

  const postAgain = async (row) => {
    const s = latest.current;
    if (s.composedText.trim() !== '' || (s.pendingAttachments ?? []).length > 0) {
      s.setPageError(composerNotEmpty);
      return;
    }
    const { text, table, lost } = rebuildMentions(row.text, row.mentions);
    const notes = [];
    if ((row.files ?? []).length > 0) notes.push(reattachText);
    if (lost.length > 0) notes.push(`mention ${lost.join(', ')} again`);
    s.setComposedText(text);
    s.setMentionTable(table);
    closeList();
    s.setReattachNote(notes.join('; '));
    await forget(row);
    caretAfter.current = text.length;
    box.current?.focus();
  };

  const attach = async () => {
    const s = latest.current;
    if (!s.selectedRoom) return;
    setPicking(true);
    try {
      const list = await s.api.pickAttachments(s.selectedRoom);
      s.setPendingAttachments(list);
      s.setAttachmentError('');
    } catch (failure) {
      s.setAttachmentError(rejectionText(failure));
    } finally {
      setPicking(false);
    }
  };

  const changeAttachment = async (call, id) => {
    const s = latest.current;
    try {
      const list = await call(s.selectedRoom, id);
      s.setPendingAttachments(list);
      s.setAttachmentError('');
    } catch (failure) {
      s.setAttachmentError(rejectionText(failure));
    }
  };
  const removeAttachment = (id) => changeAttachment(latest.current.api.removeAttachment, id);
  const confirmAsFile = (id) => changeAttachment(latest.current.api.confirmAttachmentAsFile, id);

  return {
    box,
    mentionStart,
    candidates,
    highlighted,
    listOpen,
    picking,
    removingPost,
    filesGoing: filesGoing > 0,
    onInput,
    onKeyDown,
    pick,
    send,
    attach,
    removeAttachment,
    confirmAsFile,
    postAgain,
    removeFailed,
  };
}

const paperClip = html`<svg width="16" height="16" viewBox="0 0 24 24" fill="none"
  stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"
  aria-hidden="true"><path d="M21.44 11.05l-9.19 9.19a6 6 0 0 1-8.49-8.49l9.19-9.19a4 4 0 0 1
  5.66 5.66l-9.2 9.19a2 2 0 0 1-2.83-2.83l8.49-8.48" /></svg>`;

// The composer's blocks, top to bottom: the re-attach note, the pending files with their
// warnings and error line, the row with the text box, and the preview.
export function Composer(screen) {
  const {
    composer: c,
    composedText,
    mentionTable,
    members,
    roomAgents,
    pendingAttachments = [],
    attachmentError,
    reattachNote,
    busy,
    links,
  } = screen;
  if (!c) return null;
  // Links in the preview are followed as in a message: never by the web view itself.
  const linkHandlers = messageLinkHandlers((address) => links?.followLink?.(address));
  const warned = pendingAttachments.find((p) => p.warning);
  const blank = composedText.trim() === '';
  // The box is never disabled: a post goes out while the next one is typed. Files already
  // taken by a post on its way are not offered again.
  const postDisabled = !!warned || (blank && (pendingAttachments.length === 0 || c.filesGoing));

  // The preview's map: each number whose handle is still offered in the room.
  const offered = mentionCandidates(members, roomAgents);
  const previewMap = {};
  let previewed = 0;
  for (const [n, handle] of Object.entries(mentionTable ?? {})) {
    const found = offered.find((o) => o.handle === handle);
    if (!found) continue;
    previewMap[n] = { name: found.label, nickname: found.agent ? '' : handle, me: false };
    previewed++;
  }

  return html`
    ${reattachNote && html`<div class="note warn" id="reattach-note">${reattachNote}</div>`}
    ${pendingAttachments.length > 0 &&
    html`<ul class="pending-files" id="pending-files" aria-label="Files to send">
      ${pendingAttachments.map(
        (p) => html`<li class=${'pending-file' + (p.warning ? ' warned' : '')} key=${p.id}>
          <div class="pending-row">
            <span class="trunc pending-name">${isolatedName(p.name)}</span>
            <span class="xs mf pending-size">${sizeText(p.size)}</span>
            <button type="button" class="x" title=${'Remove ' + p.name}
              aria-label=${'Remove ' + p.name} onClick=${() => c.removeAttachment(p.id)}>×</button>
          </div>
          ${p.warning &&
          html`<div class="pending-warning xs">
            <span>${p.warning}</span>
            <button type="button" class="btn" onClick=${() => c.confirmAsFile(p.id)}>
              Send as file anyway
            </button>
          </div>`}
        </li>`,
      )}
    </ul>`}
    ${warned &&
    html`<div class="note warn xs" id="pending-warning">
      ${warned.name + ' must be confirmed as a file, or removed, before the message can go.'}
    </div>`}
    ${attachmentError && html`<div class="error xs" id="attachment-error">${attachmentError}</div>`}
    <div class="composer-row">
      <button type="button" class="btn attach" id="attach" title="Attach files"
        aria-label="Attach files" disabled=${busy || c.picking || c.filesGoing} onClick=${c.attach}>
        ${paperClip}
      </button>
      <div class="composer-box">
        ${c.listOpen &&
        html`<ul class="mention-list" id="mention-list" role="listbox"
          aria-label="Mention someone">
          ${c.candidates.map(
            (cand, i) => html`<li role="option" key=${cand.handle}
              class=${'mention-option' + (i === c.highlighted ? ' on' : '')}
              aria-selected=${i === c.highlighted ? 'true' : 'false'}
              onMouseDown=${(e) => {
                e.preventDefault();
                c.pick(cand);
              }}>
              <b>${cand.label}</b>
              <span class="xs mf">
                ${cand.agent ? (cand.mine ? 'agent · mine' : 'agent') : cand.handle}
              </span>
            </li>`,
          )}
        </ul>`}
        <textarea id="composer" ref=${c.box} rows="2" placeholder=${placeholder}
          aria-label="Message" value=${composedText}
          onInput=${c.onInput} onKeyDown=${c.onKeyDown}></textarea>
      </div>
      <button type="button" class="btn pri" id="post" disabled=${postDisabled}
        onClick=${c.send}>Post</button>
    </div>
    ${previewed > 0 &&
    html`<div class="composer-preview" id="composer-preview" role="region"
      aria-label="Message preview">
      <div class="md" ...${linkHandlers}
        dangerouslySetInnerHTML=${{ __html: renderMarkdown(composedText, previewMap) }}></div>
    </div>`}
  `;
}
