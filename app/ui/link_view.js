// The screen of the stage "link": why this computer cannot use the account yet, and the way back
// to the sign-in screen. Linking by code, restoring and starting over come with their own screen
// parts.
import { html } from '/vendor/preact.js';
import { Brand, ErrorNote } from './sign_in.js';

export function LinkView({ message, error, busy, onBackToLogin }) {
  return html`
    <div class="onboard">
      <div class="card">
        <${Brand} />
        <div class="note warn" id="link-message">${message}</div>
        <${ErrorNote} text=${error} />
        <button type="button" class="linkish" id="back-to-login" disabled=${busy}
          onClick=${onBackToLogin}>Log in with another account or again</button>
      </div>
    </div>
  `;
}
