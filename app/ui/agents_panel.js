// The My agents panel's own sections (making an agent and the list of agents, each row with its
// rename, two-press delete and posting limit) and the agent setup overlay ("{name} on this
// computer"), where every change is saved at once and the program answers the stored form.
//
// The frame keeps the lists (`agents`, `providers`), the panel's lines (`agentsError`,
// `agentsNote`), `readAgents`, `readProviders` and the overlay's agent (`agentSetup`, the row);
// `useAgents` keeps the rest for the main view's life. The frame's `closeAgents` calls its
// `panelClosed`.
import { html, useEffect, useRef, useState } from '/vendor/preact.js';
import { initials, markedName, rejectionText } from './text.js';
import { isolatedName } from './names.js';
import { Dialog } from './dialog.js';
import { OutsideAgentSection } from './outside_agents.js';
import { ProvidersSection } from './providers_section.js';

export const agentMadeText = 'Agent made. Set it up on this computer to run it here.';
export const setupSavedText = 'Saved. A changed setup needs a new Test.';
export const testingText = 'Testing: the agent reads its folder and answers. This can take a minute.';

// The text shown for a provider of this computer.
export const providerLabel = (provider) => {
  switch (provider?.kind) {
    case 'subscription':
      return 'Claude subscription';
    case 'claude_api':
      return 'Claude API';
    case 'ollama':
      return provider.baseUrl ? 'Ollama · ' + provider.baseUrl : 'Ollama';
    default:
      return String(provider?.kind ?? '');
  }
};

// A tool's arguments: split at every run of white space, empty pieces dropped.
export const splitArguments = (text) => text.split(/\s+/).filter((piece) => piece !== '');

// A tool's allowed actions: split at every comma, each piece trimmed, empty pieces dropped.
export const splitActions = (text) =>
  text
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');

// The last line of a Test's result box: seconds, " s", then the cost or that it is unknown.
export const testTimeText = (result) =>
  `${result.secs} s` +
  (typeof result.cost === 'number' ? ' · $' + result.cost.toFixed(2) : ' · cost unknown');

// An agent row's small line after its badges.
export const agentWhereText = (agent) => {
  if (agent.outside)
    return (agent.providerWords ?? 'provider not stated') + (agent.model ? '· ' + agent.model : '');
  if (agent.runnable) return agent.computers.length ? agent.computers.join(', ') : 'this computer';
  return 'cannot run on this computer';
};

// A limit as the person types it: an empty field holds null.
const limitOf = (text) => (text === '' ? null : Number(text));

const bad = (id, text) => text && html`<div class="note bad" id=${id}>${text}</div>`;
const good = (id, text) => text && html`<div class="note good" id=${id}>${text}</div>`;

// A value the page reads both in a render and in its handlers: the ref follows every set at once.
const useLatest = (initial) => {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  const set = (next) => {
    ref.current = next;
    setValue(next);
  };
  return [value, set, ref];
};

// The panel's and the overlay's state and actions.
export function useAgents({
  api,
  agents,
  readAgents,
  setAgentsError,
  setAgentsNote,
  agentSetup,
  setAgentSetup,
}) {
  // The panel.
  const [newName, setNewName] = useState('');
  const [agentsBusy, setAgentsBusy] = useState(false);
  const [renaming, setRenaming] = useState(null);
  const [renameText, setRenameText] = useState('');
  const [deleteArmed, setDeleteArmed] = useState(null);
  // The posting limits typed, by agent id, and the one busy flag of their saves.
  const [typedLimits, setTypedLimits] = useState({});
  const [savingSettings, setSavingSettings] = useState(false);

  // The overlay. `setupRef` is the agent whose overlay is open (the frame's `agentSetup`), set
  // and cleared here together with the overlay count: each opening and closing raises it, and an
  // answer that comes back to another count belongs to an overlay that is gone.
  const setupRef = useRef(agentSetup);
  const overlays = useRef(0);
  const [editedSetup, setEditedSetup, editedRef] = useLatest(null);
  const [setupError, setSetupError] = useState('');
  const [setupNote, setSetupNote] = useState('');
  const [saving, setSaving] = useState(false);
  const [folderText, setFolderText] = useState('');
  const [subfolders, setSubfolders] = useState(false);
  const [skillText, setSkillText] = useState('');
  const [toolName, setToolName] = useState('');
  const [toolCommand, setToolCommand] = useState('');
  const [toolArgs, setToolArgs] = useState('');
  const [toolActions, setToolActions] = useState('');
  const [modelList, setModelList] = useState([]);
  const [modelsError, setModelsError] = useState('');
  const [modelsLoading, setModelsLoading] = useState(false);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState(null);
  const [testError, setTestError] = useState('');
  const testCount = useRef(0);
  const outcomeArea = useRef(null);
  // Raised to scroll the outcome area into view once the overlay has drawn.
  const [scrollAsks, setScrollAsks] = useState(0);
  const askScroll = () => setScrollAsks((n) => n + 1);

  const showAgent = (row) => {
    setupRef.current = row;
    setAgentSetup(row);
  };
  const closeSetup = () => {
    overlays.current += 1;
    showAgent(null);
    setEditedSetup(null);
    setTestResult(null);
    setTestError('');
    setSetupError('');
    setSetupNote('');
    setModelList([]);
    setModelsError('');
  };
  // What closing the panel resets here; the typed texts stay.
  const panelClosed = () => {
    closeSetup();
    setRenaming(null);
    setDeleteArmed(null);
  };

  const makeAgent = async () => {
    const name = newName.trim();
    if (name === '' || agentsBusy) return;
    setAgentsBusy(true);
    setAgentsError('');
    try {
      await api.createAgent(name);
      setNewName('');
      setAgentsNote(agentMadeText);
      await readAgents();
    } catch (failure) {
      setAgentsError(rejectionText(failure));
    }
    setAgentsBusy(false);
  };

  const startRename = (agent) => {
    setRenaming(agent.id);
    setRenameText(agent.name);
    setDeleteArmed(null);
  };
  const saveRename = async (agent) => {
    const name = renameText.trim();
    if (name === '' || agentsBusy) return;
    setAgentsBusy(true);
    try {
      await api.renameAgent(agent.id, name);
      setRenaming(null);
      await readAgents();
    } catch (failure) {
      setAgentsError(rejectionText(failure));
    }
    setAgentsBusy(false);
  };

  const pressDelete = async (agent) => {
    if (agentsBusy) return;
    if (deleteArmed !== agent.id) {
      setDeleteArmed(agent.id);
      return;
    }
    setAgentsBusy(true);
    try {
      await api.deleteAgent(agent.id);
      setDeleteArmed(null);
      if (setupRef.current?.id === agent.id) closeSetup();
      await readAgents();
    } catch (failure) {
      setAgentsError(rejectionText(failure));
    }
    setAgentsBusy(false);
  };

  const limitShown = (agent) => typedLimits[agent.id] ?? agent.perMinute;
  const typeLimit = (agent, text) =>
    setTypedLimits((typed) => ({ ...typed, [agent.id]: text === '' ? 0 : Number(text) }));
  const saveLimit = async (agent) => {
    if (savingSettings) return;
    setSavingSettings(true);
    try {
      await api.setAgentLimit(agent.id, limitShown(agent));
      await readAgents();
    } catch (failure) {
      setAgentsError(rejectionText(failure));
    }
    setSavingSettings(false);
  };

  const openSetup = async (agent) => {
    const overlay = ++overlays.current;
    showAgent(agent);
    setEditedSetup(null);
    setSetupError('');
    setSetupNote('');
    setTestError('');
    setTestResult(null);
    try {
      const setup = await api.agentSetup(agent.id);
      if (overlay === overlays.current) setEditedSetup(setup);
    } catch (failure) {
      if (overlay !== overlays.current) return;
      // The overlay does not open; the panel shows why.
      const text = rejectionText(failure);
      setSetupError(text);
      setAgentsError(text);
      showAgent(null);
    }
  };

  const saveSetup = async () => {
    const agent = setupRef.current;
    const setup = editedRef.current;
    if (!agent || !setup) return;
    const overlay = overlays.current;
    setSaving(true);
    setSetupError('');
    const count = testCount.current;
    try {
      const stored = await api.setAgentSetup(agent.id, setup);
      if (overlay === overlays.current) {
        setEditedSetup(stored);
        if (count === testCount.current) {
          setTestResult(null);
          setTestError('');
        }
        setSetupNote(setupSavedText);
      }
      await readAgents();
    } catch (failure) {
      if (overlay === overlays.current) {
        setSetupError(rejectionText(failure));
        askScroll();
      }
    }
    setSaving(false);
  };
  // Applies a change to the setup shown and saves it, not waiting for the save.
  const change = (changed) => {
    const setup = editedRef.current;
    if (!setup) return;
    setEditedSetup({ ...setup, ...changed(setup) });
    saveSetup();
  };

  const addFolder = () => {
    const path = folderText.trim();
    if (path === '' || saving) return;
    change((s) => ({ folders: [...s.folders, { path, subfolders }] }));
    setFolderText('');
    setSubfolders(false);
  };
  const chooseFolder = async () => {
    const overlay = overlays.current;
    try {
      const chosen = await api.agentPickFolder();
      if (chosen !== null && chosen !== undefined) setFolderText(chosen);
    } catch (failure) {
      if (overlay === overlays.current) setSetupError(rejectionText(failure));
    }
  };
  const removeAt = (key, index) =>
    change((s) => ({ [key]: s[key].filter((_, i) => i !== index) }));
  const addSkill = () => {
    const path = skillText.trim();
    if (path === '' || saving) return;
    change((s) => ({ skills: [...s.skills, path] }));
    setSkillText('');
  };
  const addTool = () => {
    const name = toolName.trim();
    const command = toolCommand.trim();
    if (name === '' || command === '' || saving) return;
    const tool = { name, command, args: splitArguments(toolArgs), allowed: splitActions(toolActions) };
    change((s) => ({ tools: [...s.tools, tool] }));
    setToolName('');
    setToolCommand('');
    setToolArgs('');
    setToolActions('');
  };
  const chooseProvider = (provider) => {
    change((s) => (provider !== s.provider ? { model: '', provider } : { provider }));
    setModelList([]);
    setModelsError('');
  };
  // Typing a model or a limit changes the setup shown; its change event saves.
  const edit = (changed) => {
    const setup = editedRef.current;
    if (setup) setEditedSetup({ ...setup, ...changed(setup) });
  };
  const typeModel = (model) => edit(() => ({ model }));
  const typeLimitOfRun = (key, text) =>
    edit((s) => ({ limits: { ...s.limits, [key]: limitOf(text) } }));

  const readModels = async () => {
    const provider = editedRef.current?.provider;
    if (!provider || modelsLoading) return;
    const overlay = overlays.current;
    setModelsLoading(true);
    setModelsError('');
    try {
      const list = await api.models(provider);
      if (overlay === overlays.current) setModelList(list);
    } catch (failure) {
      if (overlay === overlays.current) {
        setModelList([]);
        setModelsError(rejectionText(failure));
      }
    }
    setModelsLoading(false);
  };

  const runTest = async () => {
    const agent = setupRef.current;
    if (!agent) return;
    const overlay = overlays.current;
    setTesting(true);
    testCount.current += 1;
    setTestResult(null);
    setTestError('');
    try {
      const result = await api.testAgent(agent.id);
      if (overlay === overlays.current) setTestResult(result);
      readAgents();
    } catch (failure) {
      if (overlay === overlays.current) setTestError(rejectionText(failure));
    }
    setTesting(false);
    askScroll();
  };

  const privateNow = !!agents.find((a) => a.id === agentSetup?.id)?.private;

  return {
    newName, setNewName, agentsBusy, makeAgent,
    renaming, setRenaming, renameText, setRenameText, startRename, saveRename,
    deleteArmed, pressDelete,
    typedLimits, setTypedLimits, savingSettings, setSavingSettings, limitShown, typeLimit,
    saveLimit,
    openSetup, closeSetup, panelClosed, editedSetup, setupError, setupNote, saving, saveSetup,
    folderText, setFolderText, subfolders, setSubfolders, addFolder, chooseFolder, removeAt,
    skillText, setSkillText, addSkill,
    toolName, setToolName, toolCommand, setToolCommand, toolArgs, setToolArgs, toolActions,
    setToolActions, addTool,
    chooseProvider, typeModel, typeLimitOfRun, change,
    modelList, modelsError, modelsLoading, readModels,
    testing, testResult, testError, runTest,
    outcomeArea, scrollAsks, privateNow,
    setModelList,
  };
}

// Enter in a field does what its button does.
const onEnter = (action) => (event) => {
  if (event.key === 'Enter') {
    event.preventDefault();
    action();
  }
};

function AgentRow({ agent, a }) {
  const armed = a.deleteArmed === agent.id;
  const busy = a.agentsBusy;
  return html`
    <li class="agent" data-agent=${agent.id}>
      <div class="agent-head">
        <span class="avatar" aria-hidden="true">${initials(agent.name)}</span>
        <b class="agent-name trunc" title=${markedName(agent.name)}>${isolatedName(agent.name)}</b>
      </div>
      <div class="xs mf agent-line">
        ${agent.outside && html`<span class="role-badge">outside</span>${' · '}`}
        ${agent.private && html`<span class="role-badge">private</span>${' · '}`}
        <span class="agent-where">${agentWhereText(agent)}</span>
      </div>
      ${agent.reason && html`<div class="xs mf agent-reason">${agent.reason}</div>`}
      ${a.renaming === agent.id &&
      html`<div class="row agent-rename-row">
        <input
          class="agent-rename-text"
          aria-label="New name"
          value=${a.renameText}
          disabled=${busy}
          onInput=${(e) => a.setRenameText(e.currentTarget.value)}
          onKeyDown=${onEnter(() => a.saveRename(agent))}
        />
        <button class="btn pri agent-rename-save" disabled=${busy}
          onClick=${() => a.saveRename(agent)}>Save</button>
        <button class="btn agent-rename-cancel" disabled=${busy}
          onClick=${() => a.setRenaming(null)}>Cancel</button>
      </div>`}
      <div class="actions">
        ${!agent.outside &&
        html`<button class="btn agent-setup-open" disabled=${busy}
          onClick=${() => a.openSetup(agent)}>On this computer</button>`}
        <button class="btn agent-rename" disabled=${busy} onClick=${() => a.startRename(agent)}>
          Rename
        </button>
        <button class="btn danger agent-delete" disabled=${busy} onClick=${() => a.pressDelete(agent)}>
          ${armed ? 'Really remove?' : agent.outside ? 'Remove outside agent' : 'Delete'}
        </button>
      </div>
      <div class="row agent-limit">
        <span class="xs mf">posts on its own at most</span>
        <input
          type="number"
          class="agent-limit-value"
          aria-label="Posts on its own a minute"
          min="1"
          max="600"
          value=${a.limitShown(agent)}
          disabled=${a.savingSettings}
          onInput=${(e) => a.typeLimit(agent, e.currentTarget.value)}
        />
        <span class="xs mf">a minute</span>
        <button class="btn agent-limit-save" disabled=${a.savingSettings}
          onClick=${() => a.saveLimit(agent)}>Save limit</button>
      </div>
    </li>
  `;
}

// The panel's content under its head.
export function AgentsPanel(props) {
  const { agentsPart: a, agents, agentsError, agentsNote } = props;
  if (!a) return null;
  return html`
    ${bad('agents-error', agentsError)} ${good('agents-note', agentsNote)}
    <section class="panel-section" aria-label="Make an agent">
      <div class="lab">Make an agent</div>
      <div class="row">
        <input
          id="new-agent-name"
          aria-label="Agent name"
          placeholder="a name, like importer"
          value=${a.newName}
          disabled=${a.agentsBusy}
          onInput=${(e) => a.setNewName(e.currentTarget.value)}
          onKeyDown=${onEnter(a.makeAgent)}
        />
        <button class="btn pri" id="make-agent" disabled=${a.agentsBusy || a.newName.trim() === ''}
          onClick=${a.makeAgent}>Make</button>
      </div>
    </section>
    <${OutsideAgentSection} ...${props} />
    ${agents.length === 0
      ? html`<p class="xs mf" id="no-agents">No agents yet.</p>`
      : html`<ul class="agents" id="agent-list">
          ${agents.map((agent) => html`<${AgentRow} key=${agent.id} agent=${agent} a=${a} />`)}
        </ul>`}
    <${ProvidersSection} ...${props} />
  `;
}

// A number field of the limits: shows what the person typed while it holds the limit shown, so
// that typing "0." or "0.50" is not rewritten under the cursor.
function LimitField({ id, label, value, min, step, disabled, onValue, onCommit }) {
  const [typed, setTyped] = useState(value == null ? '' : String(value));
  const shown = limitOf(typed) === value ? typed : value == null ? '' : String(value);
  return html`
    <div class="row setup-limit">
      <label class="xs mf" for=${id}>${label}</label>
      <input
        type="number"
        id=${id}
        min=${min}
        step=${step}
        value=${shown}
        disabled=${disabled}
        onInput=${(e) => {
          setTyped(e.currentTarget.value);
          onValue(e.currentTarget.value);
        }}
        onChange=${onCommit}
      />
    </div>
  `;
}

function ResultBox({ result }) {
  if (result.error)
    return html`<div class="note bad" id="test-result">${result.error}</div>`;
  return html`
    <div class="note good" id="test-result">
      <p class="test-answer">${result.answer ?? ''}</p>
      <p class="xs test-files">
        ${'Read: ' + (result.files.length ? result.files.join(', ') : 'no files')}
      </p>
      <p class="xs test-time">${testTimeText(result)}</p>
    </div>
  `;
}

// The agent setup overlay, while the frame's `agentSetup` and the setup read for it are set.
export function AgentSetupOverlay({ agentsPart: a, agentSetup: agent, providers }) {
  const setup = a?.editedSetup;
  useEffect(() => {
    if (a && a.scrollAsks > 0) a.outcomeArea.current?.scrollIntoView({ block: 'nearest' });
  }, [a?.scrollAsks]);
  if (!a || !agent || !setup) return null;
  const saving = a.saving;
  const title = markedName(agent.name) + ' on this computer';
  return html`
    <div class="overlay" id="setup-overlay">
      <${Dialog} class="overlay-box setup" label=${title} returnTo="#new-agent-name">
        <div class="overlay-head">
          <b class="trunc" id="setup-title" title=${title}>
            ${isolatedName(agent.name)}${' on this computer'}
          </b>
          <button type="button" class="btn" id="setup-close" onClick=${a.closeSetup}>Close</button>
        </div>
        ${bad('setup-error', a.setupError)}

        <div class="lab">Folders it may read</div>
        <ul class="setup-list" id="setup-folders">
          ${setup.folders.map(
            (f, i) => html`<li class="row">
              <span class="setup-entry">${f.path}${f.subfolders ? ' · with subfolders' : ''}</span>
              <button class="x" aria-label="Remove folder" disabled=${saving}
                onClick=${() => a.removeAt('folders', i)}>×</button>
            </li>`,
          )}
        </ul>
        <div class="row">
          <input
            id="folder-path"
            aria-label="Folder"
            placeholder="/home/user/project-a"
            value=${a.folderText}
            disabled=${saving}
            onInput=${(e) => a.setFolderText(e.currentTarget.value)}
          />
          <button class="btn" id="choose-folder" disabled=${saving} onClick=${a.chooseFolder}>
            Choose a folder…
          </button>
          <label class="xs">
            <input type="checkbox" id="folder-subfolders" checked=${a.subfolders} disabled=${saving}
              onChange=${(e) => a.setSubfolders(e.currentTarget.checked)} />
            ${' subfolders'}
          </label>
          <button class="btn" id="add-folder" disabled=${saving || a.folderText.trim() === ''}
            onClick=${a.addFolder}>Add folder</button>
        </div>

        <div class="lab">Skills (a folder with a SKILL.md)</div>
        <ul class="setup-list" id="setup-skills">
          ${setup.skills.map(
            (s, i) => html`<li class="row">
              <span class="setup-entry">${s}</span>
              <button class="x" aria-label="Remove skill" disabled=${saving}
                onClick=${() => a.removeAt('skills', i)}>×</button>
            </li>`,
          )}
        </ul>
        <div class="row">
          <input
            id="skill-path"
            aria-label="Skill folder"
            placeholder="/home/user/skills/exporter"
            value=${a.skillText}
            disabled=${saving}
            onInput=${(e) => a.setSkillText(e.currentTarget.value)}
          />
          <button class="btn" id="add-skill" disabled=${saving || a.skillText.trim() === ''}
            onClick=${a.addSkill}>Add skill</button>
        </div>

        <div class="lab">Tools (MCP servers set up here)</div>
        <ul class="setup-list" id="setup-tools">
          ${setup.tools.map(
            (t, i) => html`<li class="row">
              <span class="setup-entry">${t.name + ': ' + t.command}</span>
              <button class="x" aria-label="Remove tool" disabled=${saving}
                onClick=${() => a.removeAt('tools', i)}>×</button>
            </li>`,
          )}
        </ul>
        ${[
          ['tool-name', 'name', a.toolName, a.setToolName],
          ['tool-command', 'command', a.toolCommand, a.setToolCommand],
          ['tool-args', 'arguments', a.toolArgs, a.setToolArgs],
          ['tool-actions', 'allowed actions, comma separated', a.toolActions, a.setToolActions],
        ].map(
          ([id, placeholder, value, set]) => html`<div class="row">
            <input id=${id} aria-label=${placeholder} placeholder=${placeholder} value=${value}
              disabled=${saving} onInput=${(e) => set(e.currentTarget.value)} />
          </div>`,
        )}
        <div class="row">
          <button class="btn" id="add-tool"
            disabled=${saving || a.toolName.trim() === '' || a.toolCommand.trim() === ''}
            onClick=${a.addTool}>Add tool</button>
        </div>

        <div class="lab">Provider and model</div>
        <div class="row">
          <select id="setup-provider" aria-label="Provider" value=${setup.provider} disabled=${saving}
            onChange=${(e) => a.chooseProvider(e.currentTarget.value)}>
            <option value="" selected=${setup.provider === ''}>choose a provider</option>
            ${providers.map(
              (p) => html`<option value=${p.id} selected=${p.id === setup.provider}>
                ${providerLabel(p)}
              </option>`,
            )}
          </select>
        </div>
        <div class="row">
          <button class="btn" id="read-models" disabled=${a.modelsLoading || setup.provider === ''}
            onClick=${a.readModels}>Models</button>
        </div>
        ${bad('models-error', a.modelsError)}
        <div class="row">
          ${a.modelList.length > 0
            ? html`<select id="setup-model" aria-label="Model" value=${setup.model}
                disabled=${saving}
                onChange=${(e) => {
                  a.typeModel(e.currentTarget.value);
                  a.saveSetup();
                }}>
                <option value="" selected=${setup.model === ''}>choose a model</option>
                ${a.modelList.map(
                  (m) => html`<option value=${m} selected=${m === setup.model}>${m}</option>`,
                )}
              </select>`
            : html`<input id="setup-model-name" aria-label="Model" placeholder="model name"
                value=${setup.model} disabled=${saving}
                onInput=${(e) => a.typeModel(e.currentTarget.value)} onChange=${a.saveSetup} />`}
        </div>

        <div class="lab">Limits for one run</div>
        ${[
          ['limit-secs', 'seconds', 'secs', 1, undefined],
          ['limit-usd', 'USD', 'usd', 0, 0.01],
          ['limit-turns', 'turns', 'turns', 1, undefined],
        ].map(
          ([id, label, key, min, step]) => html`<${LimitField}
            key=${id}
            id=${id}
            label=${label}
            value=${setup.limits[key]}
            min=${min}
            step=${step}
            disabled=${saving}
            onValue=${(text) => a.typeLimitOfRun(key, text)}
            onCommit=${a.saveSetup}
          />`,
        )}
        <label class="xs">
          <input type="checkbox" id="setup-claude-md" checked=${setup.globalClaudeMd}
            disabled=${saving}
            onChange=${(e) => {
              const on = e.currentTarget.checked;
              a.change(() => ({ globalClaudeMd: on }));
            }} />
          ${' Use my global CLAUDE.md — it can reach the room'}
        </label>
        <div class="xs mf" id="setup-private">
          ${'Private: ' +
          (a.privateNow ? 'yes, others in the room can reach what makes it private' : 'no')}
        </div>
        <div class="actions">
          <button class="btn pri" id="save-setup" disabled=${saving || a.testing}
            onClick=${a.saveSetup}>Save setup</button>
          <button class="btn" id="run-test" disabled=${saving || a.testing} onClick=${a.runTest}>
            ${a.testing ? 'Testing…' : 'Test'}
          </button>
        </div>
        ${/* Under the buttons, so that what it says moves nothing being pressed. */ ''}
        <div class="setup-outcome" id="setup-outcome" ref=${a.outcomeArea}>
          ${good('setup-note', a.setupNote)}
          ${a.setupError &&
          html`<div class="note bad" id="setup-not-saved">${'Not saved: ' + a.setupError}</div>`}
          ${a.testing && html`<div class="xs mf" id="test-running">${testingText}</div>`}
          ${bad('test-error', a.testError)}
          ${a.testResult && html`<${ResultBox} result=${a.testResult} />`}
        </div>
      <//>
    </div>
  `;
}
