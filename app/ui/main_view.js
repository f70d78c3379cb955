// The messenger's screen once the account is set up here: the side bar with the signed-in person
// and the room area with the connection and error banners.
import { html } from '/vendor/preact.js';

// Up to two letters for an avatar: the first characters of the first and the last ASCII word.
export const initials = (text) => {
  const pieces = text.split(/[^A-Za-z0-9]+/).filter((p) => p !== '');
  const first = pieces.length ? pieces[0] : text;
  const last = pieces.length >= 2 ? pieces[pieces.length - 1] : '';
  const letters = (Array.from(first)[0] ?? '') + (Array.from(last)[0] ?? '');
  return letters === '' ? '?' : letters.toUpperCase();
};

export function MainView({ name, nickname, error, connection }) {
  const shownName = name || 'you';
  return html`
    <div class="frame">
      <aside class="side">
        <div class="side-brand">
          <div class="mark small" aria-hidden="true">q</div>
          <b>quendal</b>
        </div>
        <div class="grow"></div>
        <section class="you" aria-label="You">
          <div class="lab">You</div>
          <div class="you-row">
            <span class="avatar" aria-hidden="true">${initials(name || 'you')}</span>
            <div class="you-names">
              <div class="trunc" id="you-name">${shownName}</div>
              ${nickname && nickname !== name &&
              html`<div class="trunc xs mf" id="you-nickname">${nickname}</div>`}
            </div>
          </div>
        </section>
      </aside>
      <main class="room-area">
        ${connection && html`<div class="note warn banner" id="connection">${connection}</div>`}
        ${error && html`<div class="note bad banner" role="alert">${error}</div>`}
        <p class="placeholder mf">Make a room on the left to start talking.</p>
      </main>
    </div>
  `;
}
