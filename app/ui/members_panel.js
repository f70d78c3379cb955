// Who is in the room in view and what the user may do to them: the member rows of the Members
// panel with their badges, "Message privately" and the member menu, adding a person by
// nickname, the room's agents under them (room_agents.js), and the one confirmation of the room actions (the member menu's and the room
// menu's). Every right comes from the program's flags (`members`, `roomRights`); the page
// computes none, and a private chat offers none of these controls whatever the flags say.
import { html, useState } from '/vendor/preact.js';
import { KeyNotice, memberKeyNotice } from './key_notices.js';
import { initials, markedName, rejectionText } from './text.js';
import { isolatedName } from './names.js';
import { Dialog } from './dialog.js';
import { AddMyAgent, AgentRows, GuardRails, PauseBanner as RoomPause, useRoomAgents } from './room_agents.js';

const hasHandle = (member) => typeof member?.handle === 'string' && member.handle !== '';
const leads = (rights) => rights?.role === 'owner' || rights?.role === 'admin';

// What the page offers on a member row, from the row's flags, the rights and the room's kind.
export const rowControls = (member, rights, isPrivateChat) => {
  const group = !isPrivateChat;
  const menu =
    group &&
    hasHandle(member) &&
    (member.canMakeAdmin || member.canUnmakeAdmin || member.canPassOwnership || member.canRemove);
  return {
    badge: group && (member.role === 'owner' || member.role === 'admin') ? member.role : null,
    messagePrivately: group && member.me !== true && hasHandle(member),
    menu,
    makeAdmin: menu && member.canMakeAdmin,
    unmakeAdmin: menu && member.canUnmakeAdmin,
    passOwnership: menu && member.canPassOwnership,
    remove: menu && member.canRemove,
    agents: menu && member.role === 'member' && leads(rights),
  };
};

export const devicesText = (n) => (n === 1 ? ' 1 device' : ` ${n} devices`);
export const addedText = (n) => (n === 1 ? 'Added 1 device' : `Added ${n} devices`);

// The question of a waiting member action; {name} is the row's name.
export const confirmText = (action) => {
  const name = action?.member?.name ?? '';
  switch (action?.kind) {
    case 'makeAdmin':
      return `Make ${name} an admin of this room?`;
    case 'unmakeAdmin':
      return `Make ${name} a member again? They lose the admin actions.`;
    case 'passOwnership':
      return `Make ${name} the owner of this room? You become an admin.`;
    case 'removeMember':
      return `Remove ${name} from this room? Their devices stop getting new messages at once.`;
    default:
      return '';
  }
};

const memberCommands = {
  makeAdmin: 'makeAdmin',
  unmakeAdmin: 'unmakeAdmin',
  passOwnership: 'passOwnership',
  removeMember: 'removeMember',
};

// The panel's state that outlives one drawing of it, and its actions.
export function useMemberActions(screen) {
  const [adding, setAdding] = useState(false);
  const [openingPrivate, setOpeningPrivate] = useState(false);
  const [confirmError, setConfirmError] = useState('');
  const [confirming, setConfirming] = useState(false);
  // The room's agents: their rows, settings, guard rails and pause (room_agents.js).
  const agentActions = useRoomAgents(screen);
  const {
    api,
    selectedRoom,
    sidePanel,
    setRoomAction,
    setMemberMenu,
    setRoomMenuOpen,
    setMembersError,
    setMembersNote,
    readMembers,
    readRoomRights,
    reloadRooms,
    chooseRoom,
    setPageError,
  } = screen;

  // A role item or Remove: the confirmation opens with an empty error line.
  const ask = (kind, member = null) => {
    setRoomAction({ kind, member });
    setConfirmError('');
    setMemberMenu(null);
    setRoomMenuOpen(false);
  };

  const confirm = async (action) => {
    const room = selectedRoom;
    if (!action || room === null) return;
    setConfirming(true);
    setConfirmError('');
    try {
      await api[memberCommands[action.kind]](room, action.member?.handle ?? '');
      setRoomAction(null);
      await reloadRooms();
      await readRoomRights(room);
      if (sidePanel === 'members') await readMembers(room);
      setPageError('');
    } catch (failure) {
      setConfirmError(rejectionText(failure));
    }
    setConfirming(false);
  };

  // The text is trimmed here; the program trims and checks it again.
  const addPerson = async (typed, clearInput) => {
    const room = selectedRoom;
    const name = typed.trim();
    if (room === null || name === '') return;
    setAdding(true);
    setMembersNote('');
    try {
      const added = await api.addPerson(room, name);
      clearInput();
      await readMembers(room);
      setMembersError('');
      setMembersNote(addedText(added));
    } catch (failure) {
      setMembersError(rejectionText(failure));
    }
    setAdding(false);
  };

  const messagePrivately = async (member) => {
    const room = selectedRoom;
    if (room === null || !hasHandle(member)) return;
    setOpeningPrivate(true);
    setMembersNote('');
    setMembersError('');
    try {
      const chat = await api.startPrivateChat(room, member.handle);
      await reloadRooms();
      await chooseRoom(chat);
      setPageError('');
    } catch (failure) {
      setMembersError(rejectionText(failure));
    }
    setOpeningPrivate(false);
  };

  return {
    adding,
    openingPrivate,
    confirmError,
    confirming,
    agentActionRunning: agentActions.agentActionRunning,
    agentActions,
    ask,
    confirm,
    addPerson,
    messagePrivately,
    setAgentsAllowed: agentActions.setAgentsAllowed,
  };
}

function MemberMenu({ member, controls, actions }) {
  const item = (kind, text, danger = false) =>
    html`<button
      class=${danger ? 'btn danger' : 'btn'}
      role="menuitem"
      data-action=${kind}
      onClick=${() => actions.ask(kind, member)}
    >
      ${text}
    </button>`;
  return html`<div class="member-menu" role="menu" aria-label=${'Actions for ' + markedName(member.name)}>
    ${controls.makeAdmin && item('makeAdmin', 'Make admin')}
    ${controls.unmakeAdmin && item('unmakeAdmin', 'Make member')}
    ${controls.passOwnership && item('passOwnership', 'Make owner')}
    ${controls.remove && item('removeMember', 'Remove', true)}
    ${controls.agents &&
    html`<button
      class="btn"
      role="menuitem"
      data-action="agents"
      disabled=${actions.agentActionRunning}
      onClick=${() => actions.setAgentsAllowed(member, member.agentsOff === true)}
    >
      ${member.agentsOff ? 'Allow agents from this member' : 'No agents from this member'}
    </button>`}
  </div>`;
}

function MemberBlock({ member, screen, actions }) {
  const { roomRights, isPrivateChat, memberMenu, setMemberMenu, setRoomMenuOpen, busy } = screen;
  const controls = rowControls(member, roomRights, isPrivateChat);
  const open = controls.menu && memberMenu === member.handle;
  const toggle = () => {
    setRoomMenuOpen(false);
    setMemberMenu(open ? null : member.handle);
  };
  const nickShown = hasHandle(member) && member.handle !== member.name;
  const notice = screen.keyNotices ? memberKeyNotice(screen.keyNotices.notices, member) : null;
  return html`<div class="member" data-handle=${member.handle ?? ''}>
    <div class="member-row">
      <span class="avatar" aria-hidden="true">${initials(member.name)}</span>
      <div class="member-names">
        <div class="member-name trunc" title=${markedName(member.name)}><b>${isolatedName(member.name)}</b></div>
        <div class="member-line xs mf">
          ${controls.badge &&
          html`<span class="badge role ${controls.badge}">
            ${controls.badge === 'owner' ? 'Owner' : 'Admin'}
          </span>${' '}`}
          ${nickShown && html`<span class="nickname">${member.handle}</span>${' ·'}`}
          <span class="member-devices">${devicesText(member.devices)}</span>
        </div>
        ${!hasHandle(member) &&
        html`<div class="xs mf member-unknown">not known by nickname yet; sync and try again</div>`}
      </div>
      <div class="member-buttons">
        ${controls.messagePrivately &&
        html`<button
          class="btn message-privately"
          disabled=${busy || actions.openingPrivate}
          onClick=${() => actions.messagePrivately(member)}
        >
          Message privately
        </button>`}
        ${controls.menu &&
        html`<button
          class="x member-menu-button"
          title=${'Actions for ' + markedName(member.name)}
          aria-label=${'Actions for ' + markedName(member.name)}
          aria-expanded=${open ? 'true' : 'false'}
          disabled=${busy}
          onClick=${toggle}
        >
          ⋯
        </button>`}
      </div>
    </div>
    ${open && html`<${MemberMenu} member=${member} controls=${controls} actions=${actions} />`}
    ${notice && html`<${KeyNotice} change=${notice} keyNotices=${screen.keyNotices} small />`}
  </div>`;
}

function AddPerson({ actions }) {
  const [typed, setTyped] = useState('');
  const add = () => actions.addPerson(typed, () => setTyped(''));
  return html`<section class="panel-section add-person" aria-label="Add a person">
    <label class="lab" for="add-person">Add a person</label>
    <div class="add-person-row">
      <input
        id="add-person"
        placeholder="nickname, like maya.482"
        autocomplete="off"
        spellcheck="false"
        value=${typed}
        onInput=${(e) => setTyped(e.currentTarget.value)}
        onKeyDown=${(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            if (!actions.adding) add();
          }
        }}
      />
      <button
        class="btn pri"
        id="add-person-button"
        disabled=${actions.adding || typed.trim() === ''}
        onClick=${add}
      >
        Add
      </button>
    </div>
  </section>`;
}

// The Members panel's content under its head.
export function MembersPanel(screen) {
  const { members, membersError, membersNote, roomRights, isPrivateChat, roomAgents } = screen;
  const actions = screen.memberActions;
  if (!actions) return null;
  const showAdd = !isPrivateChat && roomRights?.canAdd === true;
  return html`
    ${membersError && html`<div class="note bad" id="members-error">${membersError}</div>`}
    ${membersNote && html`<div class="note good" id="members-note">${membersNote}</div>`}
    <div class="member-list" id="member-list">
      ${members.map(
        (m) =>
          html`<${MemberBlock}
            key=${m.handle ?? 'name:' + m.name}
            member=${m}
            screen=${screen}
            actions=${actions}
          />`,
      )}
      <${AgentRows} roomAgents=${roomAgents} roomAgentsError=${screen.roomAgentsError} a=${actions.agentActions} />
      ${members.length === 0 &&
      (roomAgents ?? []).length === 0 &&
      html`<p class="mf" id="no-members">No members yet.</p>`}
    </div>
    ${showAdd && html`<${AddPerson} actions=${actions} />`}
    <${AddMyAgent} members=${members} agents=${screen.agents} roomAgents=${roomAgents} a=${actions.agentActions} />
    <${GuardRails}
      selectedRoom=${screen.selectedRoom}
      roomRights=${roomRights}
      isPrivateChat=${isPrivateChat}
      a=${actions.agentActions}
    />
  `;
}

// The pause banner under the room's messages.
export const PauseBanner = (screen) =>
  html`<${RoomPause} roomPauseCount=${screen.roomPauseCount} a=${screen.memberActions?.agentActions} />`;

// The confirmation of the waiting room action, above everything.
export function ConfirmAction(screen) {
  const { roomAction, setRoomAction } = screen;
  const actions = screen.memberActions;
  if (!roomAction || !actions) return null;
  return html`<div class="confirm">
    <${Dialog} label="Confirm room action" returnTo="#open-members">
      <p class="confirm-text" id="confirm-text">
        ${confirmText(roomAction)}
      </p>
      ${actions.confirmError &&
      html`<div class="note bad" id="confirm-error">${actions.confirmError}</div>`}
      <div class="dialog-actions">
        <button
          class="btn"
          id="confirm-cancel"
          disabled=${actions.confirming}
          onClick=${() => setRoomAction(null)}
        >
          Cancel
        </button>
        <button
          class="btn pri"
          id="confirm-ok"
          disabled=${actions.confirming}
          onClick=${() => actions.confirm(roomAction)}
        >
          Confirm
        </button>
      </div>
    <//>
  </div>`;
}
