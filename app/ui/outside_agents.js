// The My agents panel's section "Add an outside agent": a connector running an agent elsewhere
// prints a request line; the person pastes it, compares the key's fingerprint with the
// connector's screen, adds the agent and copies back the identity line for the connector.
//
// `useOutsideAgent` keeps the section's state for the main view's life; the frame's
// `closeAgents` calls its `resetOutside`. The added agent wins over the preview, the preview
// over the field.
import { html, useState } from '/vendor/preact.js';
import { markedName, rejectionText } from './text.js';
import { isolatedName } from './names.js';

export const outsideWarning =
  'quendal checks this agent’s posts only for obvious secrets, personal data and local paths, ' +
  'not against your never-mention list, which stays on your devices. What it may reach and post ' +
  'is up to its own setup, and you answer for it.';

const compareText =
  "Compare this fingerprint with the connector's screen. If they match, the key is that " +
  "connector's.";

// The preview's line after the name: the provider in words, then the model when there is one.
export const previewProviderText = (preview) =>
  preview.providerWords + (preview.model ? '· ' + preview.model : '');

export function useOutsideAgent({ api, readAgents }) {
  const [requestLine, setRequestLine] = useState('');
  const [preview, setPreview] = useState(null);
  const [added, setAdded] = useState(null);
  const [outsideError, setOutsideError] = useState('');
  const [copyNote, setCopyNote] = useState('');
  const [outsideBusy, setOutsideBusy] = useState(false);

  const resetOutside = () => {
    setRequestLine('');
    setPreview(null);
    setAdded(null);
    setOutsideError('');
    setCopyNote('');
  };

  const check = async () => {
    const line = requestLine.trim();
    if (line === '' || outsideBusy) return;
    setOutsideBusy(true);
    setOutsideError('');
    setCopyNote('');
    setPreview(null);
    setAdded(null);
    try {
      setPreview(await api.outsideRequestPreview(line));
    } catch (failure) {
      setOutsideError(rejectionText(failure));
    }
    setOutsideBusy(false);
  };

  const addAgent = async () => {
    const line = requestLine.trim();
    if (line === '' || outsideBusy) return;
    setOutsideBusy(true);
    setOutsideError('');
    setCopyNote('');
    try {
      const agent = await api.addOutsideAgent(line);
      setAdded(agent);
      setPreview(null);
      await readAgents();
    } catch (failure) {
      setOutsideError(rejectionText(failure));
    }
    setOutsideBusy(false);
  };

  const copyLine = async () => {
    if (!added) return;
    setOutsideError('');
    setCopyNote('');
    try {
      await navigator.clipboard.writeText(added.identityLine);
      setCopyNote('Copied');
    } catch (failure) {
      setOutsideError('the line could not be copied: ' + rejectionText(failure));
    }
  };

  return {
    requestLine, setRequestLine, preview, added, outsideError, copyNote, outsideBusy,
    resetOutside, check, addAgent, copyLine,
  };
}

function IdentityView({ o }) {
  return html`
    <p class="xs mf">Paste this into quendal-connector finish:</p>
    <div class="identity-line" id="outside-identity">${o.added.identityLine}</div>
    <div class="actions">
      <button class="btn pri" id="outside-copy" onClick=${o.copyLine}>Copy</button>
      <button class="btn" id="outside-done" onClick=${o.resetOutside}>Done</button>
    </div>
    ${o.copyNote && html`<div class="note good" id="outside-copied">${o.copyNote}</div>`}
  `;
}

function PreviewView({ o }) {
  const p = o.preview;
  return html`
    <p class="xs mf">${compareText}</p>
    <p class="xs outside-preview" id="outside-preview">
      <b class="trunc" title=${markedName(p.name)}>${isolatedName(p.name)}</b>
      <span>${' · ' + previewProviderText(p)}</span>
    </p>
    <div class="fingerprint" id="outside-fingerprint">${p.fingerprint}</div>
    <div class="note warn" id="outside-warning">${outsideWarning}</div>
    <div class="actions">
      <button class="btn pri" id="outside-add" disabled=${o.outsideBusy} onClick=${o.addAgent}>
        Add this agent
      </button>
      <button class="btn" id="outside-cancel" disabled=${o.outsideBusy} onClick=${o.resetOutside}>
        Cancel
      </button>
    </div>
  `;
}

function LineView({ o }) {
  return html`
    <div class="row">
      <input
        id="outside-line"
        aria-label="Request line"
        placeholder="quendal-connector-request:1:…"
        value=${o.requestLine}
        disabled=${o.outsideBusy}
        onInput=${(e) => o.setRequestLine(e.currentTarget.value)}
        onKeyDown=${(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            o.check();
          }
        }}
      />
      <button class="btn pri" id="outside-check"
        disabled=${o.outsideBusy || o.requestLine.trim() === ''} onClick=${o.check}>Check</button>
    </div>
    <p class="xs mf">Paste the request line the connector's init printed.</p>
  `;
}

// The section, drawn by the My agents panel after "Make an agent".
export function OutsideAgentSection({ outsidePart: o }) {
  if (!o) return null;
  const view = o.added ? IdentityView : o.preview ? PreviewView : LineView;
  return html`
    <section class="panel-section" aria-label="Add an outside agent" id="outside-section">
      <div class="lab">Add an outside agent</div>
      <${view} o=${o} />
      ${o.outsideError && html`<div class="note bad" id="outside-error">${o.outsideError}</div>`}
    </section>
  `;
}
