// The sign-in and sign-up screens. Neither calls a command itself: both call the root's handlers.
import { html, useEffect, useRef, useState } from '/vendor/preact.js';

// The rule the sign-up command applies to a nickname: a letter, 1 to 23 more of a-z, 0-9, '_'
// and '-', a dot and three digits.
export const nicknameValid = (nickname) => /^[a-z][a-z0-9_-]{1,23}\.[0-9]{3}$/.test(nickname);

// The digits field keeps digits only, at most three.
export const digitsOnly = (text) => text.replace(/[^0-9]/g, '').slice(0, 3);

const waitingLine = 'The page opened there asks who you are; this window waits for it.';
const rule =
  "Lower-case letters, digits, '-' and '_', starting with a letter, 2-24 characters, then a dot and three digits.";

export const Brand = () => html`
  <div class="brand">
    <div class="mark" aria-hidden="true">q</div>
    <div>
      <h1>quendal</h1>
      <p class="tagline mf">People and their agents talk in shared rooms.</p>
    </div>
  </div>
`;

export const ErrorNote = ({ text }) => (text ? html`<div class="note bad" role="alert">${text}</div>` : null);

export function LoginView({ status, busy, error, onLogin, onCancel }) {
  // The field starts from the server in use when the screen is made; later reads leave it.
  const [server, setServer] = useState(() => status.server ?? '');
  const [fieldShown, setFieldShown] = useState(false);

  return html`
    <div class="onboard">
      <div class="card">
        <${Brand} />
        ${busy
          ? html`<div class="wait" role="status">
              <span class="dot"></span>
              <div>
                <b>Finish in your browser</b>
                <div class="xs mf">${waitingLine}</div>
              </div>
              <button type="button" class="btn" id="login-cancel" onClick=${onCancel}>
                Cancel
              </button>
            </div>`
          : html`<div class="choices">
              <button type="button" class="btn wide" id="login-google" disabled=${busy}
                onClick=${() => onLogin('google', server)}>Continue with Google</button>
              <button type="button" class="btn wide" id="login-github" disabled=${busy}
                onClick=${() => onLogin('github', server)}>Continue with GitHub</button>
            </div>`}
        <${ErrorNote} text=${error} />
        <div class="foot">
          <button type="button" class="linkish xs" id="server-toggle"
            aria-expanded=${fieldShown ? 'true' : 'false'}
            onClick=${() => setFieldShown(!fieldShown)}>
            ${fieldShown ? 'Hide the server address' : 'Use another server'}
          </button>
          ${fieldShown &&
          html`<div class="field">
            <label for="server">Server address</label>
            <input id="server" type="text" autocomplete="off" spellcheck="false"
              placeholder="https://relay.example.org or http://127.0.0.1:8080"
              value=${server} onInput=${(e) => setServer(e.currentTarget.value)} />
            <p class="xs mf">Point a new device at a local server; the address is kept in the app.</p>
          </div>`}
        </div>
      </div>
    </div>
  `;
}

export function SignupView({ email, busy, error, onSignup, onSuggestDigits }) {
  const [display, setDisplay] = useState('');
  const [namePart, setNamePart] = useState('');
  const [digits, setDigits] = useState('');
  const [invitation, setInvitation] = useState('');
  const alive = useRef(true);
  const firstError = useRef(true);

  const nickname = namePart + '.' + digits;
  const valid = nicknameValid(nickname);

  const suggest = async () => {
    const answer = await onSuggestDigits();
    if (alive.current && answer) setDigits(digitsOnly(String(answer)));
  };

  useEffect(() => {
    suggest();
    return () => {
      alive.current = false;
    };
  }, []);

  // The relay's refusal of a taken nickname draws new digits by itself.
  useEffect(() => {
    if (firstError.current) {
      firstError.current = false;
      return;
    }
    if (error.includes('that nickname is taken')) suggest();
  }, [error]);

  // The field shows the stored value even when the stored value did not change.
  const keep = (set, shape) => (e) => {
    const value = shape(e.currentTarget.value);
    if (e.currentTarget.value !== value) e.currentTarget.value = value;
    set(value);
  };

  return html`
    <div class="onboard">
      <div class="card signup">
        <div>
          <h1>Sign up</h1>
          <p class="xs mf">Your login verified <b>${email}</b>. Choose the names people will see.</p>
        </div>
        <div class="field">
          <label for="display">Your name</label>
          <input id="display" type="text" autocomplete="off" placeholder="Ada Lovelace"
            value=${display} onInput=${(e) => setDisplay(e.currentTarget.value)} />
          <p class="xs mf">Shown in chats. You can change it any time, and give a room its own.</p>
        </div>
        <div class="field">
          <label for="namepart">Nickname</label>
          <div class="nick">
            <input id="namepart" type="text" autocomplete="off" spellcheck="false"
              placeholder="ada" value=${namePart}
              onInput=${keep(setNamePart, (v) => v.toLowerCase())} />
            <span class="dotsep">.</span>
            <input id="digits" type="text" inputmode="numeric" autocomplete="off"
              placeholder="000" aria-label="Nickname digits" value=${digits}
              onInput=${keep(setDigits, digitsOnly)} />
            <button type="button" class="btn" id="new-digits" disabled=${busy}
              onClick=${suggest}>New digits</button>
          </div>
          <p class="xs mf">${rule}</p>
          <p class=${'live xs' + (namePart !== '' && !valid ? ' invalid' : '')} id="nickname-live">
            Your nickname: <b>${namePart || 'name'}.${digits || '000'}</b>${' — unique and fixed; people find you by it.'}
          </p>
        </div>
        <div class="field">
          <label for="invitation">Invitation</label>
          <textarea id="invitation" rows="2" autocomplete="off" class="invitation"
            placeholder="the link or code you got; only when the server asks for one"
            value=${invitation} onInput=${(e) => setInvitation(e.currentTarget.value)}
            onKeyDown=${(e) => e.key === 'Enter' && e.preventDefault()}></textarea>
        </div>
        <${ErrorNote} text=${error} />
        <button type="button" class="btn pri wide" id="create-account"
          disabled=${busy || display.trim() === '' || !valid}
          onClick=${() => onSignup(display, nickname, invitation)}>
          ${busy ? 'Signing up…' : 'Create my account'}
        </button>
        <p class="xs mf">No analytics, no trackers; the messages are end-to-end encrypted.</p>
      </div>
    </div>
  `;
}
