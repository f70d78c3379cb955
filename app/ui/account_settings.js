// The account's own sections of the Settings panel ("Your name", "Your key code",
// "Notifications", "Invite friends") and the Members panel's "Your name in this room". Each is
// drawn with all of the main view's `screen`; what a section keeps of its own (fields, notes,
// the new invitation) lives in it and goes with the panel. The panel's opener counts in
// `panelOpenings`, so a section resets what the opener resets.
import { html, useEffect, useState } from '/vendor/preact.js';
import { dayAndMonth, rejectionText } from './text.js';

const onEnter = (run) => (event) => {
  if (event.key === 'Enter') {
    event.preventDefault();
    run();
  }
};
const good = (id, text) => text && html`<div class="note good" id=${id}>${text}</div>`;
const bad = (id, text) => text && html`<div class="note bad" id=${id}>${text}</div>`;

export function NameSection({
  api,
  nickname,
  ownNames,
  selectedRoom,
  setRoomNames,
  namesError,
  setNamesError,
  panelOpenings,
}) {
  const [field, setField] = useState(ownNames?.displayName ?? '');
  const [note, setNote] = useState('');
  const [saving, setSaving] = useState(false);
  // Set from the names read, not again when a read brings the same name while the user types.
  useEffect(() => setField(ownNames?.displayName ?? ''), [ownNames?.displayName]);
  useEffect(() => setNote(''), [panelOpenings]);

  // The name as typed; the program trims and checks it. The field then shows what it keeps.
  const saveName = async () => {
    setSaving(true);
    setNamesError('');
    setNote('');
    try {
      await api.setDisplayName(field);
      const room = selectedRoom ?? null;
      const names = await api.ownNames(room);
      setField(names?.displayName ?? '');
      if (room !== null) setRoomNames(names);
      setNote('Saved');
    } catch (failure) {
      setNamesError(rejectionText(failure));
    }
    setSaving(false);
  };

  return html`
    <div class="row">
      <input
        id="display-name"
        aria-label="Your name"
        placeholder="Ada Lovelace"
        value=${field}
        disabled=${saving}
        onInput=${(e) => setField(e.currentTarget.value)}
        onKeyDown=${onEnter(saveName)}
      />
      <button class="btn pri" id="save-name" disabled=${saving} onClick=${saveName}>Save</button>
    </div>
    <div class="xs mf" id="own-nickname">
      Nickname <b>${nickname || 'unknown'}</b> · fixed
    </div>
    ${good('names-note', note)} ${bad('names-error', namesError)}
  `;
}

export function KeyCodeSection({ keyCode, keyCodeError }) {
  let shown;
  if (keyCodeError) shown = bad('key-code-error', keyCodeError);
  else if (!keyCode) shown = html`<div class="xs mf" id="key-code-reading">reading…</div>`;
  else shown = html`<div class="own-key-code" id="own-key-code">${keyCode}</div>`;
  return html`
    ${shown}
    <div class="xs mf">
      Someone you share a room with may ask you for this code after you start over.
    </div>
  `;
}

export function NotificationsSection({ notificationsAvailable }) {
  return html`
    <div class="xs mf">
      For each chat, its own menu offers All messages, Mentions only or None. The choice is the
      same on all your devices.
    </div>
    ${notificationsAvailable === false &&
    html`<div class="xs mf" id="notifications-off">
      Notifications are off in the system settings.
    </div>`}
  `;
}

// Whether an invitation row offers "Take back": not taken back, not used, not expired.
export const canTakeBack = (row, now = Date.now()) =>
  !row.takenBack && row.usedAt == null && (row.expires == null || row.expires > now);

const countLine = (invites) => {
  if (invites.left > 0) return `${invites.left} of ${invites.perMonth} left this month`;
  if (invites.nextAt != null) return 'None left; more on ' + dayAndMonth(invites.nextAt);
  return 'None left this month';
};

const rowLine = (row) =>
  'made ' +
  dayAndMonth(row.created) +
  (row.expires != null ? ', until ' + dayAndMonth(row.expires) : '') +
  ' ' +
  (row.usedAt != null ? '· used on ' + dayAndMonth(row.usedAt) : row.takenBack ? '· taken back' : '');

export function InviteSection({ api, invites, setInvites, invitesError, setInvitesError, panelOpenings }) {
  const [newInvite, setNewInvite] = useState(null);
  const [email, setEmail] = useState('');
  const [inviting, setInviting] = useState(false);
  const [copied, setCopied] = useState('');
  const [sent, setSent] = useState('');
  useEffect(() => {
    setNewInvite(null);
    setEmail('');
    setCopied('');
    setSent('');
  }, [panelOpenings]);

  const readInvites = async () => {
    setInvitesError('');
    try {
      setInvites(await api.invites());
    } catch (failure) {
      setInvitesError(rejectionText(failure));
      setInvites(null);
    }
  };
  // One invitation action at a time, with the notes emptied first.
  const action = async (run) => {
    setInvitesError('');
    setSent('');
    setCopied('');
    setInviting(true);
    try {
      await run();
    } catch (failure) {
      setInvitesError(rejectionText(failure));
    }
    setInviting(false);
  };
  const makeInviteLink = () =>
    action(async () => {
      try {
        setNewInvite(await api.makeInvite());
      } catch (failure) {
        setNewInvite(null);
        throw failure;
      }
      await readInvites();
    });
  const mailInvite = () =>
    action(async () => {
      await api.sendInviteMail(email);
      setEmail('');
      setSent('Sent. The mail names your nickname.');
      await readInvites();
    });
  const takeBack = (id) =>
    action(async () => {
      await api.takeBackInvite(id);
      setNewInvite((shown) => (shown?.id === id ? null : shown));
      await readInvites();
    });
  const copyInviteLink = async (link) => {
    setInvitesError('');
    setCopied('');
    try {
      await navigator.clipboard.writeText(link);
      setCopied('Copied.');
    } catch (failure) {
      setInvitesError('the link could not be copied: ' + String(failure));
    }
  };

  const rows = invites?.invites ?? [];
  return html`
    ${invites == null
      ? html`<div class="xs mf" id="invites-count">reading…</div>`
      : html`<div class="xs" id="invites-count">${countLine(invites)}</div>`}
    ${bad('invites-error', invitesError)}
    <div class="actions">
      <button class="btn pri" id="make-invite" disabled=${inviting} onClick=${makeInviteLink}>
        Make a link
      </button>
    </div>
    ${newInvite &&
    html`<div id="new-invite">
      <div class="row">
        <input
          id="invite-link"
          aria-label="Your invitation link"
          readonly
          value=${newInvite.link}
          onFocus=${(e) => e.currentTarget.select()}
        />
        <button class="btn" id="copy-invite" onClick=${() => copyInviteLink(newInvite.link)}>
          Copy
        </button>
      </div>
      <div class="xs mf" id="invite-shown-once">
        ${newInvite.expires != null
          ? 'Shown once. Good for one sign-up until ' + dayAndMonth(newInvite.expires) + '.'
          : 'Shown once. Good for one sign-up.'}
      </div>
    </div>`}
    ${good('invite-copied', copied)}
    <div class="row invite-mail">
      <input
        id="invite-email"
        aria-label="Email address"
        placeholder="friend@example.org"
        value=${email}
        disabled=${inviting}
        onInput=${(e) => setEmail(e.currentTarget.value)}
        onKeyDown=${onEnter(mailInvite)}
      />
      <button class="btn pri" id="send-invite" disabled=${inviting} onClick=${mailInvite}>
        Send by mail
      </button>
    </div>
    ${good('invite-sent', sent)}
    ${rows.length > 0 &&
    html`<ul class="invites" id="invites">
      ${rows.map(
        (row) => html`<li class="invite" key=${row.id} data-id=${row.id}>
          <span class="xs invite-line">${rowLine(row)}</span>
          ${canTakeBack(row) &&
          html`<button class="btn take-back" disabled=${inviting} onClick=${() => takeBack(row.id)}>
            Take back
          </button>`}
        </li>`,
      )}
    </ul>`}
  `;
}

// The Members panel's field for the user's name in the selected room.
export function RoomNameField({
  api,
  name,
  selectedRoom,
  roomNames,
  setRoomNames,
  roomNameError,
  setRoomNameError,
}) {
  const [field, setField] = useState(roomNames?.roomName ?? '');
  const [saving, setSaving] = useState(false);
  useEffect(() => setField(roomNames?.roomName ?? ''), [selectedRoom, roomNames?.roomName]);

  // Trimmed; an empty name is sent as null, which clears the name in this room.
  const saveRoomName = async (value = field) => {
    const room = selectedRoom;
    if (room == null) return;
    setSaving(true);
    setRoomNameError('');
    try {
      const trimmed = value.trim();
      await api.setRoomDisplayName(room, trimmed === '' ? null : trimmed);
      setRoomNames(await api.ownNames(room));
    } catch (failure) {
      setRoomNameError(rejectionText(failure));
    }
    setSaving(false);
  };
  const useMyName = () => {
    setField('');
    saveRoomName('');
  };

  return html`
    <section class="panel-section" aria-label="Your name in this room">
      <div class="lab">Your name in this room</div>
      <div class="row">
        <input
          id="room-name"
          aria-label="Your name in this room"
          placeholder="uses your name"
          value=${field}
          disabled=${saving}
          onInput=${(e) => setField(e.currentTarget.value)}
          onKeyDown=${onEnter(() => saveRoomName())}
        />
        <button class="btn pri" id="save-room-name" disabled=${saving}
          onClick=${() => saveRoomName()}>Save</button>
      </div>
      <div class="xs mf">Empty means the room shows your name, ${name || 'your name'}.</div>
      <button class="btn" id="use-my-name" disabled=${saving} onClick=${useMyName}>
        Use my name
      </button>
      ${bad('room-name-error', roomNameError)}
    </section>
  `;
}
