// The room-wide actions of the room head: the room menu "Room" with the room's notification
// level and leaving or deleting the room, their confirmation, and the editor of the room's name
// and description. The menu's open flag, the editor's open and saving flags, the level and its
// error line and the room action waiting are the screen's state; the fields, the errors and the
// busy flags of these actions live in this hook.
import { html, useLayoutEffect, useRef, useState } from '/vendor/preact.js';
import { rejectionText } from './text.js';
import { Dialog } from './dialog.js';

// The label the program gives a room that has no name yet.
const unnamedPrefix = 'Unnamed room (';
export const emptyNameText = "the room's name is empty";

export const levels = [
  { level: 'all', label: 'All messages' },
  { level: 'mentions', label: 'Mentions only' },
  { level: 'none', label: 'None' },
];

// The kinds of the room action waiting that this menu asks about.
export const roomKinds = { leaveRoom: 'leaveRoom', deleteRoom: 'deleteRoom' };

// The question of a waiting leave or delete; null for the member actions' kinds.
export const roomQuestion = (kind, privateChat, roomName) => {
  if (kind === roomKinds.leaveRoom)
    return privateChat
      ? `Leave this chat? You will not see new messages from ${roomName}.`
      : 'Leave this room? Your devices stop getting new messages here; you can still read what ' +
          'you have.';
  if (kind === roomKinds.deleteRoom)
    return 'Delete this room for everyone? Members keep what they already have; nobody can ' +
      'write in it again.';
  return null;
};

export function useRoomMenu(screen) {
  const { renaming, setRoomMenuOpen } = screen;
  const [nameField, setNameField] = useState('');
  const [descriptionField, setDescriptionField] = useState('');
  const [renameError, setRenameError] = useState('');
  const [levelSaving, setLevelSaving] = useState(false);
  const [confirmError, setConfirmError] = useState('');
  const [confirming, setConfirming] = useState(false);
  const latest = useRef(screen);
  latest.current = screen;

  // Opening the editor fills it from the room and closes the menu; closing it (Cancel, Escape, a
  // save, another room) empties it. Before the editor is painted, so nothing typed is lost.
  useLayoutEffect(() => {
    if (renaming) {
      const room = latest.current.currentRoom;
      const name = room?.name ?? '';
      setNameField(name.startsWith(unnamedPrefix) ? '' : name);
      setDescriptionField(room?.description ?? '');
      setRoomMenuOpen(false);
    } else {
      setNameField('');
      setDescriptionField('');
    }
    setRenameError('');
  }, [renaming]);

  const chooseLevel = async (level) => {
    const { api, selectedRoom: room, notifyLevel } = latest.current;
    if (room === null || level === notifyLevel) return;
    setLevelSaving(true);
    latest.current.setNotifyLevelError('');
    try {
      await api.setNotifyLevel(room, level);
      if (latest.current.selectedRoom === room) latest.current.setNotifyLevel(level);
    } catch (failure) {
      if (latest.current.selectedRoom === room)
        latest.current.setNotifyLevelError(rejectionText(failure));
    }
    setLevelSaving(false);
  };

  const ask = (kind) => {
    const s = latest.current;
    s.setRoomAction({ kind, member: null });
    setConfirmError('');
    s.setMemberMenu(null);
    s.setRoomMenuOpen(false);
  };

  const confirm = async () => {
    const s = latest.current;
    const kind = s.roomAction?.kind;
    const room = s.selectedRoom;
    if (!roomQuestion(kind) || room === null) return;
    setConfirming(true);
    setConfirmError('');
    try {
      await (kind === roomKinds.leaveRoom ? s.api.leaveRoom(room) : s.api.deleteRoom(room));
      latest.current.setRoomAction(null);
      await latest.current.reloadRooms();
      await latest.current.readRoomRights(room);
      if (latest.current.sidePanel === 'members') await latest.current.readMembers(room);
      latest.current.setPageError('');
    } catch (failure) {
      setConfirmError(rejectionText(failure));
    }
    setConfirming(false);
  };

  const cancelRename = () => latest.current.setRenaming(false);

  const saveRename = async () => {
    const s = latest.current;
    const room = s.selectedRoom;
    const name = nameField.trim();
    if (room === null || name === '') {
      setRenameError(emptyNameText);
      return;
    }
    s.setRenameSaving(true);
    setRenameError('');
    try {
      const currentName = s.currentRoom?.name ?? '';
      if (name !== currentName || currentName.startsWith(unnamedPrefix))
        await s.api.renameRoom(room, name);
      if (descriptionField.trim() !== (s.currentRoom?.description ?? ''))
        await s.api.setRoomDescription(room, descriptionField);
      await latest.current.reloadRooms();
      latest.current.setRenaming(false);
      latest.current.setPageError('');
    } catch (failure) {
      setRenameError(rejectionText(failure));
    }
    latest.current.setRenameSaving(false);
  };

  return {
    nameField,
    setNameField,
    descriptionField,
    setDescriptionField,
    renameError,
    levelSaving,
    chooseLevel,
    ask,
    confirmError,
    confirming,
    confirm,
    saveRename,
    cancelRename,
  };
}

// The menu under the "Room" button, while it is open.
export function RoomMenu({ roomMenu, roomMenuOpen, roomRights, notifyLevel, notifyLevelError,
  isPrivateChat }) {
  if (!roomMenu || !roomMenuOpen) return null;
  const { levelSaving, chooseLevel, ask } = roomMenu;
  return html`
    <div class="menu room-menu" id="room-menu-list" role="menu" aria-label="Room">
      <div class="lab menu-label">Notifications</div>
      ${levels.map(
        ({ level, label }) => html`<button
          class=${'btn menu-item' + (level === notifyLevel ? ' on' : '')}
          id=${'notify-' + level}
          role="menuitemradio"
          aria-checked=${level === notifyLevel ? 'true' : 'false'}
          disabled=${levelSaving}
          onClick=${() => chooseLevel(level)}
        >
          ${label}
        </button>`,
      )}
      ${notifyLevelError &&
      html`<div class="note bad" id="notify-level-error">${notifyLevelError}</div>`}
      ${roomRights?.canLeave &&
      html`<button
        class="btn menu-item"
        id="leave-room"
        role="menuitem"
        onClick=${() => ask(roomKinds.leaveRoom)}
      >
        ${isPrivateChat ? 'Leave chat' : 'Leave room'}
      </button>`}
      ${roomRights?.canDelete &&
      html`<button
        class="btn menu-item danger"
        id="delete-room"
        role="menuitem"
        onClick=${() => ask(roomKinds.deleteRoom)}
      >
        Delete room
      </button>`}
    </div>
  `;
}

// The editor of the room's name and description, under the room head while renaming.
export function RenameEditor({ roomMenu, renaming, renameSaving, busy }) {
  if (!roomMenu || !renaming) return null;
  const { nameField, setNameField, descriptionField, setDescriptionField, renameError } = roomMenu;
  const locked = renameSaving || busy;
  const onNameKey = (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      roomMenu.saveRename();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      roomMenu.cancelRename();
    }
  };
  return html`
    <div class="rename-editor" id="rename-editor">
      <input
        class="rename-name"
        id="rename-name"
        placeholder="Room name"
        aria-label="Room name"
        value=${nameField}
        disabled=${locked}
        onInput=${(event) => setNameField(event.currentTarget.value)}
        onKeyDown=${onNameKey}
      />
      <textarea
        class="rename-description"
        id="rename-description"
        rows="2"
        maxlength="500"
        placeholder="Description (optional)"
        aria-label="Room description"
        value=${descriptionField}
        disabled=${locked}
        onInput=${(event) => setDescriptionField(event.currentTarget.value)}
        onKeyDown=${(event) => event.key === 'Escape' && roomMenu.cancelRename()}
      ></textarea>
      <button class="btn pri" id="rename-save" disabled=${locked} onClick=${roomMenu.saveRename}>
        Save
      </button>
      <button class="btn" id="rename-cancel" disabled=${renameSaving}
        onClick=${roomMenu.cancelRename}>
        Cancel
      </button>
      ${renameError && html`<div class="note bad" id="rename-error">${renameError}</div>`}
    </div>
  `;
}

// The shared confirmation, for a waiting leave or delete.
export function RoomConfirm({ roomMenu, roomAction, setRoomAction, isPrivateChat, currentRoom }) {
  if (!roomMenu || !roomAction) return null;
  const question = roomQuestion(roomAction.kind, isPrivateChat, currentRoom?.name ?? '');
  if (!question) return null;
  const { confirmError, confirming, confirm } = roomMenu;
  return html`
    <div class="confirm">
      <${Dialog} id="room-confirm" label="Confirm room action" returnTo="#room-menu">
        <p id="room-confirm-text">${question}</p>
        ${confirmError && html`<div class="note bad" id="room-confirm-error">${confirmError}</div>`}
        <div class="dialog-actions">
          <button class="btn" id="room-confirm-cancel" disabled=${confirming}
            onClick=${() => setRoomAction(null)}>
            Cancel
          </button>
          <button class="btn pri" id="room-confirm-ok" disabled=${confirming} onClick=${confirm}>
            Confirm
          </button>
        </div>
      <//>
    </div>
  `;
}
