// The My agents panel's section "Providers on this computer": the model providers this
// computer's agents can run on, each with a two-press "Remove", and the row that adds one.
//
// `useProviders` keeps the new provider's kind and fields and the busy flag for the main view's
// life (closing the panel keeps them; it only disarms a "Remove"). The frame keeps the list
// (`providers`), `readProviders` and the panel's error line (`agentsError`), where every
// refusal of this section goes.
import { html, useState } from '/vendor/preact.js';
import { rejectionText } from './text.js';
import { providerLabel } from './agents_panel.js';

export const providerKinds = [
  ['subscription', 'Claude subscription'],
  ['claude_api', 'Claude API'],
  ['ollama', 'Ollama'],
];

// An Ollama server on this computer.
export const ollamaPlaceholder = 'http://127.0.0.1:11434';

export function useProviders({ api, readProviders, setAgentsError }) {
  const [newKind, setNewKind] = useState('subscription');
  const [newAddress, setNewAddress] = useState('');
  const [newKey, setNewKey] = useState('');
  const [providersBusy, setProvidersBusy] = useState(false);
  // The provider whose "Remove" reads "Really remove?".
  const [removeArmed, setRemoveArmed] = useState(null);

  const addProvider = async () => {
    if (providersBusy) return;
    setProvidersBusy(true);
    setAgentsError('');
    setRemoveArmed(null);
    try {
      await api.addProvider(
        newKind,
        newKind === 'ollama' ? newAddress : null,
        newKind === 'claude_api' ? newKey : null,
      );
      setNewAddress('');
      setNewKey('');
      await readProviders();
    } catch (failure) {
      setAgentsError(rejectionText(failure));
    }
    setProvidersBusy(false);
  };

  // `agentsPart` is the agents panel's state: the setup overlay's model list empties.
  const pressRemove = async (provider, agentsPart) => {
    if (providersBusy) return;
    if (removeArmed !== provider.id) {
      setRemoveArmed(provider.id);
      return;
    }
    setProvidersBusy(true);
    try {
      await api.removeProvider(provider.id);
      setRemoveArmed(null);
      agentsPart?.setModelList?.([]);
      await readProviders();
    } catch (failure) {
      setAgentsError(rejectionText(failure));
    }
    setProvidersBusy(false);
  };

  const panelClosed = () => setRemoveArmed(null);

  return {
    newKind, setNewKind, newAddress, setNewAddress, newKey, setNewKey, providersBusy,
    removeArmed, addProvider, pressRemove, panelClosed,
  };
}

// The section, drawn by the My agents panel after the agent list.
export function ProvidersSection({ providersPart: p, providers, agentsPart }) {
  if (!p) return null;
  const busy = p.providersBusy;
  return html`
    <section class="panel-section" aria-label="Providers on this computer" id="providers-section">
      <div class="lab">Providers on this computer</div>
      ${providers.length === 0
        ? html`<p class="xs mf" id="no-providers">No providers yet.</p>`
        : html`<ul class="providers" id="provider-list">
            ${providers.map(
              (provider) => html`<li class="row provider" key=${provider.id}
                data-provider=${provider.id}>
                <span class="xs trunc provider-label" title=${providerLabel(provider)}>
                  ${providerLabel(provider)}
                </span>
                <button class="btn danger provider-remove" disabled=${busy}
                  onClick=${() => p.pressRemove(provider, agentsPart)}>
                  ${p.removeArmed === provider.id ? 'Really remove?' : 'Remove'}
                </button>
              </li>`,
            )}
          </ul>`}
      <div class="row provider-new">
        <select id="new-provider-kind" aria-label="Provider kind" value=${p.newKind}
          disabled=${busy} onChange=${(e) => p.setNewKind(e.currentTarget.value)}>
          ${providerKinds.map(
            ([value, label]) => html`<option value=${value} selected=${value === p.newKind}>
              ${label}
            </option>`,
          )}
        </select>
        ${p.newKind === 'ollama' &&
        html`<input id="new-provider-address" aria-label="Ollama address"
          placeholder=${ollamaPlaceholder} value=${p.newAddress} disabled=${busy}
          onInput=${(e) => p.setNewAddress(e.currentTarget.value)} />`}
        ${p.newKind === 'claude_api' &&
        html`<input type="password" id="new-provider-key" aria-label="API key"
          placeholder="API key" value=${p.newKey} disabled=${busy}
          onInput=${(e) => p.setNewKey(e.currentTarget.value)} />`}
        <button class="btn pri" id="add-provider" disabled=${busy} onClick=${p.addProvider}>
          Add provider
        </button>
      </div>
    </section>
  `;
}
