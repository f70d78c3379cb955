// Settings' "Coding sessions": installing the quendal plugin into Claude Code on this computer,
// after a question, and removing it in two presses. The program's answer is always a note,
// also when it says that Claude Code was not found or refused; only a rejection is an error.
//
// `useCodingSessions` keeps the state for the main view's life: closing and reopening Settings
// shows it as it was.
import { html, useState } from '/vendor/preact.js';
import { rejectionText } from './text.js';

export const codingSessionsText =
  'Install for Claude Code adds the quendal plugin to Claude Code on this computer, so a coding ' +
  'session in a folder of one of your agents can ask in quendal.';
export const installQuestion = 'Install the quendal plugin for Claude Code on this computer?';

export function useCodingSessions({ api }) {
  const [installAsked, setInstallAsked] = useState(false);
  const [removeArmed, setRemoveArmed] = useState(false);
  const [claudeNote, setClaudeNote] = useState('');
  const [claudeError, setClaudeError] = useState('');
  const [claudeBusy, setClaudeBusy] = useState(false);

  const askInstall = () => setInstallAsked(true);
  const cancelInstall = () => setInstallAsked(false);

  const install = async () => {
    if (claudeBusy) return;
    setClaudeBusy(true);
    setClaudeError('');
    setClaudeNote('');
    try {
      setClaudeNote(String((await api.installForClaudeCode()) ?? ''));
      setInstallAsked(false);
    } catch (failure) {
      setClaudeError(rejectionText(failure));
    }
    setClaudeBusy(false);
  };

  const pressRemove = async () => {
    if (claudeBusy) return;
    if (!removeArmed) {
      setRemoveArmed(true);
      return;
    }
    setClaudeBusy(true);
    setClaudeError('');
    setClaudeNote('');
    try {
      setClaudeNote(String((await api.removeFromClaudeCode()) ?? ''));
      setRemoveArmed(false);
    } catch (failure) {
      setClaudeError(rejectionText(failure));
    }
    setClaudeBusy(false);
  };

  return {
    installAsked, removeArmed, claudeNote, claudeError, claudeBusy,
    askInstall, cancelInstall, install, pressRemove,
  };
}

// The section's content under its label.
export function CodingSessionsSection({ codingPart: c }) {
  if (!c) return null;
  const busy = c.claudeBusy;
  return html`
    <p class="xs mf" id="coding-text">${codingSessionsText}</p>
    ${c.installAsked
      ? html`
          <p class="xs" id="claude-install-question">${installQuestion}</p>
          <div class="actions">
            <button class="btn pri" id="claude-install" disabled=${busy} onClick=${c.install}>
              Install
            </button>
            <button class="btn" id="claude-install-cancel" disabled=${busy}
              onClick=${c.cancelInstall}>Cancel</button>
          </div>
        `
      : html`
          <div class="actions">
            <button class="btn pri" id="claude-install-ask" disabled=${busy}
              onClick=${c.askInstall}>Install for Claude Code</button>
            <button class="btn danger" id="claude-remove" disabled=${busy}
              onClick=${c.pressRemove}>
              ${c.removeArmed ? 'Really remove?' : 'Remove from Claude Code'}
            </button>
          </div>
        `}
    ${c.claudeNote && html`<div class="note good" id="claude-note">${c.claudeNote}</div>`}
    ${c.claudeError && html`<div class="note bad" id="claude-error">${c.claudeError}</div>`}
  `;
}
