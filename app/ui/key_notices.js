// Notices of other people's key changes: above the room's messages and, smaller, under the
// person's row in the Members panel. Both places share one state, so "Not now" or an accept in
// one acts in both.
import { html, useRef, useState } from '/vendor/preact.js';
import { isolatedName } from './names.js';
import { rejectionText } from './text.js';

// The key changes of the selected room that were not put off with "Not now", in the answer's order.
export const roomKeyNotices = (keyChanges, room, dismissed) =>
  room === null
    ? []
    : (keyChanges ?? []).filter(
        (change) =>
          (change.rooms ?? []).some((r) => r.id === room) && !dismissed.includes(change.newKey),
      );

// The first of the room's notices naming the member's nickname; none without a nickname.
export const memberKeyNotice = (notices, member) =>
  typeof member?.handle === 'string' && member.handle !== ''
    ? (notices.find((change) => change.nickname === member.handle) ?? null)
    : null;

// The accept summary and the key being accepted, kept inside the screen.
export function useKeyNotices(screen) {
  const [summary, setSummary] = useState('');
  const [accepting, setAccepting] = useState('');
  const acceptingRef = useRef('');
  const latest = useRef(screen);
  latest.current = screen;

  const accept = async (change) => {
    const s = latest.current;
    const room = s.selectedRoom;
    if (room === null) return;
    const key = change.newKey;
    acceptingRef.current = key;
    setAccepting(key);
    s.setKeyChangesError('');
    setSummary('');
    try {
      setSummary(await s.api.acceptKeyChange(key));
      await latest.current.readMessages(room);
      if (latest.current.sidePanel === 'members') await latest.current.readMembers(room);
      const answer = await latest.current.api.keyChanges();
      latest.current.setKeyChanges(answer);
      latest.current.setKeyChangesError('');
    } catch (failure) {
      latest.current.setKeyChangesError(rejectionText(failure));
    }
    // A later accept of another notice holds the key now; leave it to that one.
    if (acceptingRef.current === key) {
      acceptingRef.current = '';
      setAccepting('');
    }
  };
  const putOff = (change) =>
    latest.current.setDismissedKeyChanges((keys) =>
      keys.includes(change.newKey) ? keys : [...keys, change.newKey],
    );
  return {
    summary,
    accepting,
    accept,
    putOff,
    notices: roomKeyNotices(screen.keyChanges, screen.selectedRoom, screen.dismissedKeyChanges),
  };
}

// One notice; `small` is the Members panel's form.
export function KeyNotice({ change, keyNotices, small = false }) {
  const who = change.name || change.nickname;
  const running = keyNotices.accepting === change.newKey;
  const cls = small ? 'key-notice small' : 'key-notice';
  if (change.unfinished === true)
    return html`<div class=${cls} role="note" data-key=${change.newKey}>
      <div>Taking <b>${isolatedName(who)}</b> back in did not finish.</div>
      <div class="actions">
        <button class="btn pri key-accept" disabled=${running}
          onClick=${() => keyNotices.accept(change)}>
          ${running ? 'Trying…' : 'Try again'}
        </button>
      </div>
    </div>`;
  return html`<div class=${cls} role="note" data-key=${change.newKey}>
    <div>
      <b>${isolatedName(who)}</b>${"'s account key changed. They may have lost their devices and started over," +
      ' or someone is pretending to be them. Compare the code below with '}${isolatedName(who)}${
      ' in person or on a call before you accept.'}
    </div>
    <div class="key-code">${change.code}</div>
    <div class="actions">
      <button class="btn pri key-accept" disabled=${running}
        onClick=${() => keyNotices.accept(change)}>
        ${running ? 'Accepting…' : 'Accept the new key'}
      </button>
      <button class="btn key-not-now" disabled=${running} onClick=${() => keyNotices.putOff(change)}>
        Not now
      </button>
    </div>
  </div>`;
}

// Above the room's messages: the error, the accept summary, then the room's notices.
export function KeyNotices(screen) {
  const keyNotices = screen.keyNotices;
  if (!keyNotices) return null;
  const { keyChangesError } = screen;
  return html`<div class="key-notices" id="key-notices">
    ${keyChangesError && html`<div class="note bad" id="key-error">${keyChangesError}</div>`}
    ${keyNotices.summary &&
    html`<div class="note good" id="key-summary">${keyNotices.summary}</div>`}
    ${keyNotices.notices.map(
      (change) => html`<${KeyNotice} key=${change.newKey} change=${change}
        keyNotices=${keyNotices} />`,
    )}
  </div>`;
}
