// Asking the user's agents to answer messages of the open room, and the drafts they file for
// review: the "Select" toggle of the room head, the ask of a message's reply row and of select
// mode, the chooser of an agent, one line per request sent with its state read every 1,500 ms
// until it is final, and the draft cards of the open room with Send, Edit and send, Send anyway
// and Discard. The frame keeps select mode, the selection, the pending agent choice, the drafts
// and the handled note; the requests, their timers and the cards' edits live here.
import { html, useEffect, useLayoutEffect, useRef, useState } from '/vendor/preact.js';
import { childHolding, useInUse } from './in_use.js';
import { renderMarkdown } from './markdown.js';
import { rejectionText } from './text.js';
import { isolatedName } from './names.js';

// The most messages one ask may name.
export const mostSelected = 50;
export const pollMs = 1500;
export const tooManyText = 'select at most 50 messages';
export const noAgentText = 'you have no agent in this room; set one up on this computer first';
export const handledText = 'this draft was already handled on another device';
// Refusals of a state read while the account is lent out or backed up: the read is tried again.
export const passingRefusals = [
  'busy; try again in a moment',
  'a backup is running; try again in a moment',
];

const unsettled = (state) => state === 'waiting' || state === 'taken';

// The selection after the box of message `id` changed: taken out when in, else added at the end
// unless it is full (then `full` is true and the selection stays).
export const toggledSelection = (selection, id) => {
  if (selection.includes(id)) return { selection: selection.filter((s) => s !== id), full: false };
  if (selection.length >= mostSelected) return { selection, full: true };
  return { selection: [...selection, id], full: false };
};

// The count at the head of the select bar.
export const selectCountText = (n) =>
  n === 0 ? 'Select messages to reply to' : n > mostSelected ? tooManyText : n + ' selected';

// The name of agent `id` for a request line: the room's agent, else the user's, else "your agent".
export const agentNameOf = (id, roomAgents, agents) =>
  (roomAgents ?? []).find((a) => a.id === id)?.name ??
  (agents ?? []).find((a) => a.id === id)?.name ??
  'your agent';

// What a request line says.
export const requestLineText = (entry) =>
  entry.error || entry.state?.words || 'asking ' + entry.agentName + '…';

// The user's agents among the room's, in the room's order.
export const myRoomAgents = (roomAgents) => (roomAgents ?? []).filter((a) => a.owner === true);

// The asks' state and actions. `screen` holds the frame's state: the open room, its agents, the
// selection, the pending choice, the drafts and their reads.
export function useAsks(screen) {
  const {
    api,
    setSelectMode,
    setSelectedMessages,
    setAgentChoice,
    readDrafts,
    readMessages,
    setDraftsHandledNote,
  } = screen;
  const [requests, setRequestsState] = useState([]);
  const requestsRef = useRef([]);
  const setRequests = (change) => {
    requestsRef.current = change(requestsRef.current);
    setRequestsState(requestsRef.current);
  };
  const timers = useRef(new Map());
  const [asking, setAsking] = useState(false);
  const [requestNotice, setRequestNotice] = useState('');
  const [busyDraft, setBusyDraft] = useState('');
  const [editedDraft, setEditedDraft] = useState(null);
  const [editedTexts, setEditedTexts] = useState({});
  const [confirmFindings, setConfirmFindings] = useState({});
  const [draftErrors, setDraftErrors] = useState({});
  // The latest screen, for timers and answers that land after it changed.
  const now = useRef(screen);
  now.current = screen;

  // A refused ask's line belongs to where it was made: another room, or a new message in this
  // one, takes it away.
  const rows = screen.messages ?? [];
  const newest = rows.length > 0 ? rows[rows.length - 1]?.id : null;
  const noticeAt = useRef({ room: screen.selectedRoom, newest });
  useEffect(() => {
    const was = noticeAt.current;
    noticeAt.current = { room: screen.selectedRoom, newest };
    if (was.room !== screen.selectedRoom || (was.newest !== newest && newest !== null))
      setRequestNotice('');
  }, [screen.selectedRoom, newest]);

  const dropTimer = (request) => {
    const timer = timers.current.get(request);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(request);
  };
  // No timer outlives the screen.
  useEffect(
    () => () => {
      for (const timer of timers.current.values()) clearTimeout(timer);
      timers.current.clear();
    },
    [],
  );

  const updateEntry = (request, change) =>
    setRequests((list) => list.map((e) => (e.request === request ? { ...e, ...change } : e)));
  const pollLater = (request) => {
    dropTimer(request);
    timers.current.set(
      request,
      setTimeout(() => {
        timers.current.delete(request);
        readState(request);
      }, pollMs),
    );
  };

  // Reads the request's state and keeps polling while it is not final. A refusal because the
  // account is busy or backed up shows on the line and is tried again; any other failure shows
  // and ends the polling.
  const readState = async (request) => {
    const entry = requestsRef.current.find((e) => e.request === request);
    if (!entry) return;
    let view;
    try {
      view = await api.answerRequestStatus(entry.agent, request);
    } catch (failure) {
      const text = rejectionText(failure);
      if (!requestsRef.current.some((e) => e.request === request)) return;
      updateEntry(request, { error: text });
      if (passingRefusals.includes(text)) pollLater(request);
      else dropTimer(request);
      return;
    }
    if (!requestsRef.current.some((e) => e.request === request)) return;
    updateEntry(request, { state: view, error: '' });
    if (unsettled(view?.state)) {
      pollLater(request);
      return;
    }
    dropTimer(request);
    if (view?.state === 'answered' && (view.draft || view.posted)) {
      await now.current.readDrafts();
      if (view.posted && now.current.selectedRoom !== null) {
        try {
          await now.current.readMessages();
        } catch (failure) {
          now.current.setPageError(rejectionText(failure));
        }
      }
    }
  };

  const dismiss = (request) => {
    dropTimer(request);
    setRequests((list) => list.filter((e) => e.request !== request));
  };

  // Sends the ask to one agent.
  const sendAsk = async (agent, ids, mode) => {
    const room = now.current.selectedRoom;
    if (room === null) return;
    if (ids.length > mostSelected) {
      setRequestNotice(tooManyText);
      return;
    }
    setAsking(true);
    setRequestNotice('');
    setAgentChoice(null);
    try {
      const request = await api.requestAnswer(room, agent.id, ids, mode);
      setRequests((list) => [
        ...list,
        {
          request,
          agent: agent.id,
          agentName: agentNameOf(agent.id, now.current.roomAgents, now.current.agents),
          ids,
          state: null,
          error: '',
        },
      ]);
      await readState(request);
    } catch (failure) {
      setRequestNotice(rejectionText(failure));
    }
    setAsking(false);
  };

  // An ask of the reply row or the select bar: to the one agent of the user in the room, or
  // through the chooser when there are more.
  const ask = (ids, mode) => {
    if (now.current.selectedRoom === null || ids.length === 0) return;
    if (ids.length > mostSelected) {
      setRequestNotice(tooManyText);
      return;
    }
    const mine = myRoomAgents(now.current.roomAgents);
    if (mine.length === 0) setRequestNotice(noAgentText);
    else if (mine.length > 1) setAgentChoice({ ids, mode });
    else sendAsk(mine[0], ids, mode);
  };

  const toggleSelect = (row) => {
    const { selection, full } = toggledSelection(now.current.selectedMessages, row.id);
    if (full) setRequestNotice(tooManyText);
    else setSelectedMessages(selection);
  };
  const toggleSelectMode = () => {
    if (now.current.selectMode) {
      setSelectMode(false);
      setSelectedMessages([]);
      setAgentChoice(null);
    } else setSelectMode(true);
  };

  const setCard = (setter, id, value) => setter((all) => ({ ...all, [id]: value }));
  const startEdit = (draft) => {
    setCard(setEditedTexts, draft.id, draft.text);
    setCard(setConfirmFindings, draft.id, null);
    setEditedDraft(draft.id);
  };
  // The edited text's findings go with the edit: Send then asks about the draft's own text.
  const cancelEdit = () => {
    if (editedDraft !== null) setCard(setConfirmFindings, editedDraft, null);
    setEditedDraft(null);
  };
  // The findings to confirm belong to the text they were found in: a changed text drops them,
  // and its next send checks it again.
  const setEditedText = (id, text) => {
    setCard(setEditedTexts, id, text);
    setCard(setConfirmFindings, id, null);
  };

  // Reads once more the state of every request whose last state names the draft.
  const rereadFor = (id) => {
    for (const e of requestsRef.current) if (e.state?.draft === id) readState(e.request);
  };

  const sendDraft = async (draft, edited, confirmed) => {
    const typed = editedTexts[draft.id];
    const text = edited ? (typed ?? draft.text) : draft.text;
    setBusyDraft(draft.id);
    setCard(setDraftErrors, draft.id, '');
    try {
      const result = await api.sendDraft(draft.id, text, edited, confirmed);
      if (result?.outcome === 'confirm') {
        setCard(setConfirmFindings, draft.id, { edited, warnings: result.warnings ?? [] });
      } else {
        setCard(setConfirmFindings, draft.id, null);
        setDraftsHandledNote(result?.outcome === 'handled' ? handledText : '');
        setEditedDraft(null);
        await readDrafts();
        try {
          await readMessages();
        } catch (failure) {
          now.current.setPageError(rejectionText(failure));
        }
        rereadFor(draft.id);
      }
    } catch (failure) {
      setCard(setDraftErrors, draft.id, rejectionText(failure));
    }
    setBusyDraft('');
  };

  const discardDraft = async (draft) => {
    setBusyDraft(draft.id);
    try {
      await api.discardDraft(draft.id);
      await readDrafts();
      rereadFor(draft.id);
    } catch (failure) {
      setCard(setDraftErrors, draft.id, rejectionText(failure));
    }
    setBusyDraft('');
  };

  return {
    requests, asking, requestNotice, busyDraft, editedDraft, editedTexts, confirmFindings,
    draftErrors, ask, sendAsk, dismiss, toggleSelect, toggleSelectMode, startEdit, cancelEdit,
    setEditedText, sendDraft, discardDraft,
  };
}

// The room head's toggle of select mode.
export function SelectToggle({ asks, selectMode, busy }) {
  if (!asks) return null;
  return html`<button
    class=${'btn' + (selectMode ? ' on' : '')}
    id="select-toggle"
    aria-pressed=${selectMode ? 'true' : 'false'}
    disabled=${busy}
    onClick=${asks.toggleSelectMode}
  >
    ${selectMode ? 'Select: on' : 'Select'}
  </button>`;
}

// A finding of the outgoing check as the object of a sentence: "looks like a secret (…)" is said
// of something.
export const findingPhrase = (finding) =>
  String(finding).startsWith('looks like ') ? 'something that ' + finding : String(finding);

// Whether the draft was held for the first finding of its own text.
const heldForFinding = (draft) =>
  (draft.warnings ?? []).length > 0 && draft.why === 'held: ' + draft.warnings[0];

function DraftCard({ draft, asks }) {
  const busy = asks.busyDraft === draft.id;
  const editing = asks.editedDraft === draft.id;
  const asked = asks.confirmFindings[draft.id];
  const findings = asked?.warnings ?? [];
  // The findings of the draft's own text show while that text is what would go: not once it is
  // edited, and not beside the question that names them.
  const ownFindings = editing || findings.length > 0 ? [] : (draft.warnings ?? []);
  const error = asks.draftErrors[draft.id] ?? '';
  const gone = draft.agentInRoom === false;
  const why = draft.why ?? '';
  const where = [draft.model, draft.computer].filter((x) => x).join(' · ');
  const edited = asks.editedTexts[draft.id] ?? draft.text;
  return html`<div class="draft" id=${'draft-' + draft.id} data-draft=${draft.id}>
    <div class="draft-head">
      <span class="draft-title"><b>${isolatedName(draft.agentName)}</b>'s draft</span>
      ${why.startsWith('held:')
        ? !(editing && heldForFinding(draft)) &&
          html`<span class="held-badge draft-why">${why}</span>`
        : why === 'suspicious' &&
          html`<span class="draft-tag draft-why">a message it was given looks suspicious</span>`}
      ${where && html`<span class="xs mf draft-where">${where}</span>`}
    </div>
    ${editing
      ? html`<label class="field draft-edit">
          <span class="lab">Edit the draft</span>
          <textarea
            rows="4"
            class="draft-text-edit"
            value=${edited}
            onInput=${(e) => asks.setEditedText(draft.id, e.currentTarget.value)}
          ></textarea>
        </label>`
      : html`<div class="md draft-text" dangerouslySetInnerHTML=${{ __html: renderMarkdown(draft.text) }}></div>`}
    ${(draft.files ?? []).length > 0 &&
    html`<div class="xs mf draft-files">
      ${draft.files.map((f) => html`<span class="draft-file">${isolatedName(f.name)}</span>`)}
    </div>`}
    ${ownFindings.map(
      (w) =>
        html`<div class="xs draft-warn draft-warning">
          ${'the outgoing check found ' + findingPhrase(w)}
        </div>`,
    )}
    ${findings.map(
      (f) =>
        html`<div class="xs draft-warn draft-finding">
          ${(asked.edited ? 'the edited text has ' : 'the draft has ') +
          findingPhrase(f) +
          '; send it anyway?'}
        </div>`,
    )}
    ${gone &&
    html`<div class="xs draft-warn draft-gone">
      ${isolatedName(draft.agentName)} is no longer in this room
    </div>`}
    ${error && html`<div class="note bad draft-error">${error}</div>`}
    <div class="actions draft-actions">
      ${editing
        ? html`<button
              class="btn pri draft-send-edited"
              disabled=${busy || gone}
              onClick=${() => asks.sendDraft(draft, true, findings.length > 0)}
            >
              ${findings.length > 0 ? 'Send anyway' : 'Send edited'}
            </button>
            <button class="btn draft-cancel-edit" disabled=${busy} onClick=${asks.cancelEdit}>
              Cancel edit
            </button>`
        : html`<button
              class="btn pri draft-send"
              disabled=${busy || gone}
              onClick=${() => asks.sendDraft(draft, false, findings.length > 0)}
            >
              ${findings.length > 0 ? 'Send anyway' : 'Send'}
            </button>
            <button class="btn draft-edit-open" disabled=${busy} onClick=${() => asks.startEdit(draft)}>
              Edit and send
            </button>`}
      <button class="btn danger draft-discard" disabled=${busy} onClick=${() => asks.discardDraft(draft)}>
        Discard
      </button>
    </div>
  </div>`;
}

// The open room's draft cards, newest first, in a box that scrolls once it is full. While the
// box is in use, a card that comes or grows leaves what is in use where it stands on the screen.
function DraftGroup({ drafts, asks }) {
  const box = useRef(null);
  const held = useRef(null);
  const take = () => {
    const c = box.current;
    const el = c && use.using() ? use.element() : null;
    const card = el && childHolding(c, el);
    const top = (e) => e.getBoundingClientRect().top;
    held.current = card ? { el, top: top(el), id: card.id, cardTop: top(card) } : null;
  };
  const use = useInUse(box, () => (held.current = null), take);
  // Taken from the cards as they stand, before this drawing changes them.
  if (box.current) take();
  useLayoutEffect(() => {
    const c = box.current;
    const h = held.current;
    if (!c || !h) return;
    const el = h.el.isConnected && c.contains(h.el) ? h.el : null;
    const card = el ? null : document.getElementById(h.id);
    const moved = el
      ? el.getBoundingClientRect().top - h.top
      : card && c.contains(card)
        ? card.getBoundingClientRect().top - h.cardTop
        : 0;
    if (Math.abs(moved) >= 1) c.scrollTop += moved;
    take();
  });
  return html`<div class="drafts" id="drafts" role="group" aria-label="Drafts waiting for you"
    ref=${box} onScroll=${take} ...${use.handlers}>
    ${drafts.map((d) => html`<${DraftCard} key=${d.id} draft=${d} asks=${asks} />`)}
  </div>`;
}

function SelectBar({ asks, selectedMessages, agentChoice, roomAgents, setAgentChoice, setSelectedMessages }) {
  const n = selectedMessages.length;
  const disabledAsk = asks.asking || n === 0 || n > mostSelected;
  return html`<div class="select-bar" id="select-bar">
    <span class="select-count" id="select-count">${selectCountText(n)}</span>
    ${agentChoice
      ? html`<span class="agent-choice-label">Which agent should answer?</span>
          ${myRoomAgents(roomAgents).map(
            (agent) => html`<button
              class="btn agent-choice"
              data-agent=${agent.id}
              disabled=${asks.asking || agentChoice.ids.length > mostSelected}
              onClick=${() => asks.sendAsk(agent, agentChoice.ids, agentChoice.mode)}
            >
              ${isolatedName(agent.name)}
            </button>`,
          )}
          <button class="btn" id="agent-choice-cancel" onClick=${() => setAgentChoice(null)}>
            Cancel
          </button>`
      : html`<button
            class="btn pri"
            id="select-review"
            disabled=${disabledAsk}
            onClick=${() => asks.ask(selectedMessages, 'review')}
          >
            Reply with my review
          </button>
          <button
            class="btn"
            id="select-own"
            disabled=${disabledAsk}
            onClick=${() => asks.ask(selectedMessages, 'own')}
          >
            Reply on its own
          </button>
          <button class="btn" id="select-clear" disabled=${n === 0} onClick=${() => setSelectedMessages([])}>
            Clear
          </button>`}
  </div>`;
}

// The blocks at the top of the composer area: the open room's draft cards, the drafts error,
// the handled note, the request bar, the request notice and the select bar.
export function AskBlocks(screen) {
  const {
    asks,
    selectedRoom,
    drafts,
    draftsError,
    draftsHandledNote,
    selectMode,
    agentChoice,
  } = screen;
  if (!asks) return null;
  const roomDrafts = (drafts ?? []).filter((d) => d.room === selectedRoom);
  return html`
    ${roomDrafts.length > 0 && html`<${DraftGroup} drafts=${roomDrafts} asks=${asks} />`}
    ${draftsError && html`<div class="note bad" id="drafts-error">${draftsError}</div>`}
    ${draftsHandledNote && html`<div class="xs draft-warn" id="drafts-handled">${draftsHandledNote}</div>`}
    ${asks.requests.length > 0 &&
    html`<div class="requests" id="requests" aria-live="polite">
      ${asks.requests.map(
        (e) => html`<div class="request-line" key=${e.request} data-request=${e.request}>
          <span class="request-text">${requestLineText(e)}</span>
          <button class="x request-dismiss" title="Dismiss" aria-label="Dismiss"
            onClick=${() => asks.dismiss(e.request)}>×</button>
        </div>`,
      )}
    </div>`}
    ${asks.requestNotice && html`<div class="note bad" id="request-notice">${asks.requestNotice}</div>`}
    ${(selectMode || agentChoice) && html`<${SelectBar} ...${screen} />`}
  `;
}
