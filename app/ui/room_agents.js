// The agents of the room in view, drawn inside the Members panel and under the messages: one row
// per agent with its warnings, the user's own agents' settings for this room, "Add my agent",
// the room's guard rails for its owner and admins, and the pause banner. What an agent may do
// and who may remove it come from the program's answers (`roomAgents`, `roomRights`); the page
// decides none of it.
import { html, useEffect, useRef, useState } from '/vendor/preact.js';
import { initials, markedName, rejectionText } from './text.js';
import { isolatedName } from './names.js';

// The words sent for each choice and the texts shown for them, in the lists' order.
export const reactsChoices = [
  ['click', 'only when I pick a message for it'],
  ['mine', 'when one of my own devices mentions it'],
  ['anyone', 'when anyone mentions it'],
  ['every', 'every new message'],
];
export const answersChoices = [
  ['review', 'wait for my review'],
  ['own', 'post on their own'],
];
export const fileRules = [
  ['review', 'only in a post I review'],
  ['never', 'never'],
  ['own', 'allowed in posts on their own'],
];

export const ceilingRangeText = 'the ceiling is a whole number from 1 to 600, or empty for none';
export const barredText = "The room's owner or admins turned off agents for you.";
export const pausedText = 'The agents paused after 10 answers to each other.';
// From this many automatic agent posts in a row the program starts no agent on its own.
export const pauseAt = 10;

// The ceiling typed: null for none (an empty field, or one the web view cannot read as a
// number), else { value } when it is a whole number from 1 to 600, else { error }.
export const ceilingOf = (typed) => {
  const text = String(typed ?? '').trim();
  if (text === '') return null;
  const value = Number(text);
  if (Number.isNaN(value)) return null;
  if (!Number.isInteger(value) || value < 1 || value > 600) return { error: ceilingRangeText };
  return { value };
};

// The user's agents offered under "Add my agent": those not in the room, and those of their own
// in it that lack some devices' keys, in the order of the agent list.
export const agentsToAdd = (agentList, roomAgents) =>
  (agentList ?? []).filter((agent) => {
    const row = (roomAgents ?? []).find((r) => r.owner === true && r.id === agent.id);
    return !row || row.missingKeys === true;
  });

// The small line under an agent's name, after its badge.
export const agentStateText = (row) =>
  (row.owner ? ' · mine' : '') + ' · ' + (row.canAnswerNow ? 'can answer now' : 'not now');

const leads = (rights) => rights?.role === 'owner' || rights?.role === 'admin';
const warningKey = (id, code) => id + ':' + code;

// The room agents' state that outlives one drawing of the panel, and their actions. `screen`
// holds the frame's state and reads, and the My agents panel's part (`agentsPart`), whose busy
// flag of settings saves the settings blocks share.
export function useRoomAgents(screen) {
  const {
    api,
    selectedRoom,
    readMembers,
    setRoomAgentsError,
    readRoomRights,
    readPauseCount,
    readMessages,
    setPageError,
    agentsPart,
  } = screen;
  const [agentActionRunning, setAgentActionRunning] = useState(false);
  const [openSettings, setOpenSettings] = useState(null);
  const openRef = useRef(null);
  const [settingsView, setSettingsView] = useState(null);
  const [reactsChoice, setReactsChoice] = useState('mine');
  const [answersChoice, setAnswersChoice] = useState('review');
  const [filesChoice, setFilesChoice] = useState(true);
  const [settingsError, setSettingsError] = useState('');
  const [ownSaving, setOwnSaving] = useState(false);
  const [openWarnings, setOpenWarnings] = useState([]);
  const [ceilingInput, setCeilingInput] = useState('');
  const [guardError, setGuardError] = useState('');
  const [savingGuard, setSavingGuard] = useState(false);
  const [resuming, setResuming] = useState(false);
  // A block belongs to the room it was opened in: choosing another room closes it, so that its
  // choices, read for one room, are never saved for another.
  const openRoom = useRef(null);
  useEffect(() => {
    if (openRef.current !== null && openRoom.current !== selectedRoom) {
      openRef.current = null;
      setOpenSettings(null);
      setSettingsView(null);
    }
  }, [selectedRoom]);
  const savingSettings = agentsPart ? agentsPart.savingSettings : ownSaving;
  const setSavingSettings = agentsPart ? agentsPart.setSavingSettings : setOwnSaving;

  // Bringing an agent in, taking one out, allowing or barring a member's agents: one flow.
  const agentAction = async (call) => {
    const room = selectedRoom;
    if (room === null) return;
    setAgentActionRunning(true);
    try {
      await call(room);
      await readMembers(room);
      setRoomAgentsError('');
    } catch (failure) {
      setRoomAgentsError(rejectionText(failure));
    }
    setAgentActionRunning(false);
  };
  const addAgent = (agent) => agentAction((room) => api.addAgentToRoom(room, agent.id));
  const removeAgent = (row) => agentAction((room) => api.removeAgentFromRoom(room, row.id));
  const setAgentsAllowed = (member, allowed) => {
    if (typeof member?.handle !== 'string' || member.handle === '') return;
    return agentAction((room) => api.setAgentsAllowed(room, member.handle, allowed));
  };

  const toggleWarning = (id, code) => {
    const key = warningKey(id, code);
    setOpenWarnings((open) => (open.includes(key) ? open.filter((k) => k !== key) : [...open, key]));
  };
  const warningOpen = (id, code) => openWarnings.includes(warningKey(id, code));

  const toggleSettings = async (row) => {
    const room = selectedRoom;
    if (room === null) return;
    if (openRef.current === row.id) {
      openRef.current = null;
      setOpenSettings(null);
      setSettingsView(null);
      return;
    }
    openRef.current = row.id;
    openRoom.current = room;
    setOpenSettings(row.id);
    setSettingsView(null);
    setSettingsError('');
    try {
      const view = await api.agentRoomSettings(row.id, room);
      if (openRef.current !== row.id) return;
      setSettingsView(view);
      setReactsChoice(view.react);
      setAnswersChoice(view.answers);
      setFilesChoice(view.files === true);
    } catch (failure) {
      if (openRef.current === row.id) setSettingsError(rejectionText(failure));
    }
  };

  const saveSettings = async () => {
    const room = selectedRoom;
    const id = openRef.current;
    if (room === null || id === null || room !== openRoom.current) return;
    setSavingSettings(true);
    setSettingsError('');
    try {
      const view = await api.setAgentRoom(id, room, reactsChoice, answersChoice, filesChoice);
      if (openRef.current === id) setSettingsView(view);
      await readMembers(room);
    } catch (failure) {
      if (openRef.current === id) setSettingsError(rejectionText(failure));
    }
    setSavingSettings(false);
  };

  // A guard-rail change and the rights read after it.
  const guardChange = async (call) => {
    const room = selectedRoom;
    if (room === null) return false;
    setSavingGuard(true);
    setGuardError('');
    let done = false;
    try {
      await call(room);
      await readRoomRights(room);
      done = true;
    } catch (failure) {
      setGuardError(rejectionText(failure));
    }
    setSavingGuard(false);
    return done;
  };
  const saveCeiling = async () => {
    if (selectedRoom === null) return;
    const ceiling = ceilingOf(ceilingInput);
    if (ceiling?.error) {
      setGuardError(ceiling.error);
      return;
    }
    const value = ceiling === null ? null : ceiling.value;
    if (await guardChange((room) => api.setAgentCeiling(room, value))) setCeilingInput('');
  };
  const setSuspicious = (off) => guardChange((room) => api.setSuspicious(room, off));
  const setFileRule = (rule) => guardChange((room) => api.setAgentFiles(room, rule));

  const resume = async () => {
    const room = selectedRoom;
    if (room === null) return;
    setResuming(true);
    setPageError('');
    try {
      await api.resumeRoom(room);
      await readMessages(room);
      await readPauseCount(room);
    } catch (failure) {
      setPageError(rejectionText(failure));
    }
    setResuming(false);
  };

  return {
    agentActionRunning,
    addAgent,
    removeAgent,
    setAgentsAllowed,
    openSettings,
    settingsView,
    reactsChoice,
    setReactsChoice,
    answersChoice,
    setAnswersChoice,
    filesChoice,
    setFilesChoice,
    settingsError,
    savingSettings,
    toggleSettings,
    saveSettings,
    toggleWarning,
    warningOpen,
    ceilingInput,
    setCeilingInput,
    guardError,
    savingGuard,
    saveCeiling,
    setSuspicious,
    setFileRule,
    resuming,
    resume,
  };
}

function SettingsBlock({ row, a }) {
  const saving = a.savingSettings;
  const view = a.settingsView;
  const choice = (id, label, list, value, onChoose) => html`
    <label class="lab" for=${id}>${label}</label>
    <select
      id=${id}
      class=${id}
      value=${value}
      disabled=${saving}
      onChange=${(e) => onChoose(e.currentTarget.value)}
    >
      ${list.map(
        ([word, text]) => html`<option value=${word} selected=${word === value}>${text}</option>`,
      )}
    </select>
  `;
  return html`<div class="agent-room-settings" id="agent-room-settings" data-agent=${row.id}>
    ${a.settingsError && html`<div class="note bad" id="agent-settings-error">${a.settingsError}</div>`}
    ${choice('agent-reacts', 'Reacts to', reactsChoices, a.reactsChoice, a.setReactsChoice)}
    ${choice('agent-answers', 'Answers', answersChoices, a.answersChoice, a.setAnswersChoice)}
    <label class="agent-files-choice">
      <input
        type="checkbox"
        id="agent-files"
        checked=${a.filesChoice}
        disabled=${saving}
        onChange=${(e) => a.setFilesChoice(e.currentTarget.checked)}
      />
      ${' may attach files'}
    </label>
    <div>
      <button class="btn pri" id="agent-settings-save" disabled=${saving} onClick=${a.saveSettings}>
        Save
      </button>
    </div>
    ${view &&
    html`<div class="agent-settings-view">
      ${(view.warnings ?? []).map(
        (w) => html`<div class="agent-warning-line" data-code=${w.code}>${'⚠ ' + w.reason}</div>`,
      )}
      ${(view.roomLimits ?? []).map((text) => html`<div class="xs mf agent-room-limit">${text}</div>`)}
    </div>`}
  </div>`;
}

function AgentRow({ row, a }) {
  const open = a.openSettings === row.id;
  return html`<div class="member room-agent" data-agent=${row.id} data-owner=${row.owner ? 'mine' : 'theirs'}>
    <div class="member-row">
      <span class="avatar round" aria-hidden="true">${initials(row.name)}</span>
      <div class="member-names">
        <div class="member-name trunc" title=${markedName(row.name)}><b>${isolatedName(row.name)}</b></div>
        <div class="member-line xs mf agent-state">
          <span class="badge role agent-badge">agent</span>${agentStateText(row)}
        </div>
        <div class="xs mf agent-providers">${row.providers}</div>
      </div>
      ${row.canRemove &&
      html`<div class="member-buttons">
        <button
          class="btn danger agent-remove"
          disabled=${a.agentActionRunning}
          onClick=${() => a.removeAgent(row)}
        >
          Remove
        </button>
      </div>`}
    </div>
    ${(row.warnings ?? []).length > 0 &&
    html`<div class="agent-warnings">
      ${row.warnings.map((w) => {
        const shown = a.warningOpen(row.id, w.code);
        return html`<div class="agent-warning" data-code=${w.code}>
          <button
            class="x agent-warning-button xs"
            aria-expanded=${shown ? 'true' : 'false'}
            onClick=${() => a.toggleWarning(row.id, w.code)}
          >
            ${'⚠ ' + w.code}
          </button>
          ${shown && html`<div class="xs agent-warning-reason">${w.reason}</div>`}
        </div>`;
      })}
    </div>`}
    ${row.owner &&
    html`<div class="agent-settings-line">
      <button
        class="btn agent-settings-open"
        aria-expanded=${open ? 'true' : 'false'}
        disabled=${a.agentActionRunning}
        onClick=${() => a.toggleSettings(row)}
      >
        ${open ? 'Close settings' : 'Settings in this room'}
      </button>
    </div>`}
    ${open && html`<${SettingsBlock} row=${row} a=${a} />`}
  </div>`;
}

// The agents error line and one row per agent of the room, inside the member list.
export function AgentRows({ roomAgents, roomAgentsError, a }) {
  return html`
    ${roomAgentsError && html`<div class="note bad" id="room-agents-error">${roomAgentsError}</div>`}
    ${(roomAgents ?? []).map((row) => html`<${AgentRow} key=${row.id + (row.owner ? ':mine' : '')} row=${row} a=${a} />`)}
  `;
}

// "Add my agent", in every room.
export function AddMyAgent({ members, agents, roomAgents, a }) {
  const barred = (members ?? []).some((m) => m.me === true && m.agentsOff === true);
  const offered = agentsToAdd(agents, roomAgents);
  return html`<section class="panel-section add-my-agent" aria-label="Add my agent">
    <div class="lab">Add my agent</div>
    ${barred
      ? html`<p class="xs mf" id="agents-barred">${barredText}</p>`
      : (agents ?? []).length === 0
        ? html`<p class="xs mf" id="no-agents-yet">You have no agents yet.</p>`
        : offered.length === 0
        ? html`<p class="xs mf" id="all-agents-in">All my agents are in this room.</p>`
        : html`<div class="add-agent-list">
            ${offered.map(
              (agent) => html`<button
                class="btn add-agent"
                data-agent=${agent.id}
                disabled=${a.agentActionRunning || agent.runnable === false}
                onClick=${() => a.addAgent(agent)}
              >
                ${agent.name + (agent.runnable === false ? '· cannot run on this computer' : '')}
              </button>`,
            )}
          </div>`}
  </section>`;
}

// The room's guard rails, for its owner and admins outside private chats.
export function GuardRails({ selectedRoom, roomRights, isPrivateChat, a }) {
  const suspiciousOff = roomRights?.suspiciousOff === true;
  const fileRule = roomRights?.agentFiles ?? 'review';
  // The controls show the user's change until the room's own value changes.
  const [shownSuspicious, setShownSuspicious] = useState(suspiciousOff);
  const [shownRule, setShownRule] = useState(fileRule);
  useEffect(() => setShownSuspicious(suspiciousOff), [selectedRoom, suspiciousOff]);
  useEffect(() => setShownRule(fileRule), [selectedRoom, fileRule]);
  if (isPrivateChat || !leads(roomRights)) return null;
  const ceiling = roomRights?.agentCeiling;
  const saving = a.savingGuard;
  return html`<section class="panel-section guard-rails" aria-label="Room guard rails">
    <div class="lab">Room guard rails</div>
    ${a.guardError && html`<div class="note bad" id="guard-error">${a.guardError}</div>`}
    <div class="row guard-ceiling">
      <span class="xs">agents together at most</span>
      <input
        type="number"
        id="agent-ceiling"
        aria-label="Agents together a minute"
        min="1"
        max="600"
        placeholder=${ceiling == null ? 'no ceiling' : String(ceiling)}
        value=${a.ceilingInput}
        disabled=${saving}
        onInput=${(e) => a.setCeilingInput(e.currentTarget.value)}
      />
      <span class="xs">a minute, or empty for no ceiling</span>
    </div>
    <div>
      <button class="btn" id="save-ceiling" disabled=${saving} onClick=${a.saveCeiling}>
        Save ceiling
      </button>
    </div>
    <label class="xs guard-suspicious">
      <input
        type="checkbox"
        id="suspicious-off"
        checked=${shownSuspicious}
        disabled=${saving}
        onChange=${(e) => {
          const off = e.currentTarget.checked;
          setShownSuspicious(off);
          a.setSuspicious(off);
        }}
      />
      ${' turn suspicious messages off'}
    </label>
    <div class="row guard-files">
      <label class="xs" for="agent-file-rule">files from agents</label>
      <select
        id="agent-file-rule"
        value=${shownRule}
        disabled=${saving}
        onChange=${(e) => {
          const rule = e.currentTarget.value;
          setShownRule(rule);
          a.setFileRule(rule);
        }}
      >
        ${fileRules.map(
          ([word, text]) => html`<option value=${word} selected=${word === shownRule}>${text}</option>`,
        )}
      </select>
    </div>
  </section>`;
}

// Under the messages while the agents stopped answering each other.
export function PauseBanner({ roomPauseCount, a }) {
  if (!a || !(roomPauseCount >= pauseAt)) return null;
  return html`<div class="note warn banner pause-banner" id="pause-banner">
    <span>${pausedText}</span>
    <button class="btn pri" id="let-them-go-on" disabled=${a.resuming} onClick=${a.resume}>
      ${a.resuming ? 'Letting them…' : 'Let them go on'}
    </button>
  </div>`;
}
