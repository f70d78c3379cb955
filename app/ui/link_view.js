// The screen of the stage "link": why this computer cannot use the account yet, and three ways
// on, each with its own busy flag: linking by a six-digit code shown on another device,
// restoring from a folder backup with the recovery key, and starting over; and the way back to
// the sign-in screen. A way that succeeds changes the stage; the program says "changed" and the
// root routes, so nothing here switches screens.
import { html, useEffect, useState } from '/vendor/preact.js';
import { Brand, ErrorNote } from './sign_in.js';
import { middleCut, rejectionText } from './text.js';
import { byteSizeText, writtenAtText } from './backup_texts.js';

// What the code field keeps of typed text: its digits, at most six.
export const codeDigits = (typed) => typed.replace(/[^0-9]/g, '').slice(0, 6);

const waitingLine = 'waiting for your other device to confirm…';
const keyNote =
  'Type the eight groups you wrote down. The dashes and spaces are optional; lower case is fine.';
const noPlaceLine =
  'No Dropbox folder with a backup was found. Choose the folder you backed up into.';
const startOverWarning =
  'Your history is lost, and you are out of every room until someone there confirms your new key. ' +
  'Your other devices are signed out at once, and the people in your rooms see that your key ' +
  'changed.';
const finishNote =
  'The new account key is already made. Finish here, then someone in each of your rooms accepts ' +
  'it before you can read there again.';

const onEnter = (run) => (e) => {
  if (e.key === 'Enter') {
    e.preventDefault();
    run();
  }
};

// A place's backups as buttons, or the line that it holds none.
function PlaceBackups({ place, looking, restoring, onChoose }) {
  if (place.backups.length === 0) return html`<div class="xs mf">No backup in this folder.</div>`;
  return html`<div class="choices">
    ${place.backups.map(
      (b) => html`<button type="button" class="choice" key=${b.folderName}
        data-place=${place.id} data-folder=${b.folderName} disabled=${looking || restoring}
        onClick=${() => onChoose(place, b)}>
        <b>${b.deviceName}</b>
        <span class="xs mf">written ${writtenAtText(b.at)} · ${byteSizeText(b.bytes)}</span>
      </button>`,
    )}
  </div>`;
}

export const leaveSignInQuestion =
  'Leave this sign-in? This computer goes back to the sign-in screen, where you log in with ' +
  'this account or another.';

export function LinkView({ api, message, error, busy, startOverPending, onBackToLogin }) {
  const [deviceName, setDeviceName] = useState('');
  const [code, setCode] = useState('');
  const [linking, setLinking] = useState(false);
  const [linkError, setLinkError] = useState('');

  // Leaving the sign-in asks first: it ends what this screen has begun.
  const [leaveAsked, setLeaveAsked] = useState(false);
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [listing, setListing] = useState(null);
  const [looking, setLooking] = useState(false);
  const [chosen, setChosen] = useState(null); // { place, backup }
  const [recoveryKey, setRecoveryKey] = useState('');
  const [restoring, setRestoring] = useState(false);
  const [restoreError, setRestoreError] = useState('');

  const [startOverOpen, setStartOverOpen] = useState(false);
  const [checkStep, setCheckStep] = useState('checking');
  const [checkError, setCheckError] = useState('');
  const [startingOver, setStartingOver] = useState(false);
  const [startOverError, setStartOverError] = useState('');

  useEffect(() => {
    api.deviceName().then(setDeviceName, (e) => setLinkError(rejectionText(e)));
  }, []);

  const codeInput = (e) => {
    const kept = codeDigits(e.currentTarget.value);
    e.currentTarget.value = kept;
    setCode(kept);
  };
  const link = async () => {
    if (!/^[0-9]{6}$/.test(code) || linking) return;
    setLinking(true);
    setLinkError('');
    try {
      await api.linkDevice(code);
    } catch (e) {
      setLinkError(rejectionText(e));
    }
    setLinking(false);
  };

  const openRestore = async () => {
    setRestoreOpen(true);
    setListing(null);
    setChosen(null);
    setLooking(true);
    setRestoreError('');
    try {
      setListing(await api.restoreList());
    } catch (e) {
      setRestoreError(rejectionText(e));
    }
    setLooking(false);
  };
  const pickFolder = async () => {
    setLooking(true);
    setRestoreError('');
    try {
      const picked = await api.restorePickFolder();
      setListing((l) => ({ ...(l ?? { places: [] }), picked }));
    } catch (e) {
      setRestoreError(rejectionText(e));
    }
    setLooking(false);
  };
  const choose = (place, backup) => {
    setChosen({ place, backup });
    setRestoreError('');
  };
  const restore = async () => {
    if (restoring || recoveryKey.trim() === '' || !chosen) return;
    setRestoring(true);
    setRestoreError('');
    try {
      await api.restoreFromBackup(recoveryKey, chosen.place.id, chosen.backup.folderName);
    } catch (e) {
      setRestoreError(rejectionText(e));
    }
    setRestoring(false);
  };

  const check = async () => {
    setStartOverOpen(true);
    setCheckError('');
    setStartOverError('');
    setCheckStep('checking');
    try {
      setCheckStep((await api.startOverCheck()) ? 'backup' : 'confirm');
    } catch (e) {
      setCheckError(rejectionText(e));
    }
  };
  const startOver = async () => {
    if (startingOver) return;
    setStartingOver(true);
    setStartOverError('');
    try {
      await api.startOver();
    } catch (e) {
      setStartOverError(rejectionText(e));
    }
    setStartingOver(false);
  };

  const restoreErrorNote =
    restoreError && html`<div class="note bad" id="restore-error" role="alert">${restoreError}</div>`;
  const startOverErrorNote =
    startOverError &&
    html`<div class="note bad" id="start-over-error" role="alert">${startOverError}</div>`;

  const keyForm = chosen && html`<div class="field" id="restore-key-form">
    <label for="recovery-key">${chosen.backup.deviceName} · recovery key</label>
    <input id="recovery-key" class="key" type="text" autocomplete="off" spellcheck="false"
      placeholder="7KQ2-… or 7KQ2…" value=${recoveryKey} disabled=${restoring}
      onInput=${(e) => setRecoveryKey(e.currentTarget.value)} onKeyDown=${onEnter(restore)} />
    <p class="xs mf">${keyNote}</p>
    ${restoreErrorNote}
    <button type="button" class="btn pri wide" id="restore-submit"
      disabled=${restoring || recoveryKey.trim() === ''} onClick=${restore}>
      ${restoring ? 'Restoring…' : 'Restore'}
    </button>
  </div>`;

  const restorePanel = html`<div id="restore-panel" class="choices">
    ${looking && html`<div class="xs mf" id="restore-looking">looking for a backup…</div>`}
    ${listing?.dropboxError &&
    html`<div class="xs mf" id="dropbox-error">Dropbox could not be read: ${listing.dropboxError}</div>`}
    ${listing &&
    html`${listing.places.map(
      (p) => html`<div class="restore-place" key=${p.id} data-place=${p.id}>
        <div class="xs mf restore-place-name">${p.name}</div>
        <${PlaceBackups} place=${p} looking=${looking} restoring=${restoring} onChoose=${choose} />
      </div>`,
    )}
    ${listing.picked &&
    html`<div class="restore-place" id="restore-picked" data-place=${listing.picked.id}>
      <div class="xs mf restore-place-name" title=${listing.picked.path ?? listing.picked.name}>
        Chosen folder: ${middleCut(listing.picked.path ?? listing.picked.name)}</div>
      <${PlaceBackups} place=${listing.picked} looking=${looking} restoring=${restoring}
        onChoose=${choose} />
    </div>`}
    ${listing.places.length === 0 && !listing.picked && !listing.dropboxError &&
    html`<div class="xs mf" id="restore-none">${noPlaceLine}</div>`}`}
    <button type="button" class="btn" id="restore-choose" disabled=${looking}
      onClick=${pickFolder}>Choose a folder…</button>
    ${chosen ? keyForm : restoreErrorNote}
  </div>`;

  let startOverPanel = null;
  if (checkError)
    startOverPanel = html`<div class="note bad" id="check-error" role="alert">${checkError}</div>
      <div class="actions"><button type="button" class="btn" id="check-again" onClick=${check}>Try the check again</button></div>`;
  else if (checkStep === 'checking')
    startOverPanel = html`<div class="xs mf" id="start-over-checking">checking for a backup…</div>`;
  else if (checkStep === 'backup')
    startOverPanel = html`<div class="note warn" id="start-over-offer">You have a backup; restore it instead?</div>
      <div class="actions">
        <button type="button" class="btn pri" id="restore-instead" onClick=${openRestore}>
          Restore from my backup</button>
        <button type="button" class="btn" id="start-over-anyway"
          onClick=${() => setCheckStep('confirm')}>Start over anyway</button>
      </div>`;
  else
    startOverPanel = html`<div class="note warn" id="start-over-warning">${startOverWarning}</div>
      ${startOverErrorNote}
      <div class="actions">
        <button type="button" class="btn pri" id="start-over-submit" disabled=${startingOver}
          onClick=${startOver}>${startingOver ? 'Starting over…' : 'Start over'}</button>
        <button type="button" class="btn" id="start-over-cancel" disabled=${startingOver}
          onClick=${() => setStartOverOpen(false)}>Cancel</button>
      </div>`;

  return html`
    <div class="onboard top">
      <div class="card">
        <${Brand} />
        <div class="note warn" id="link-message">${message}</div>
        <${ErrorNote} text=${error} />
        ${linkError && html`<div class="note bad" id="link-error" role="alert">${linkError}</div>`}
        <div class="field">
          <label for="link-code">Six-digit code</label>
          <input id="link-code" class="code" type="text" inputmode="numeric" autocomplete="off"
            maxlength="6" placeholder="000000" value=${code} disabled=${linking}
            onInput=${codeInput} onKeyDown=${onEnter(link)} />
          <p class="xs mf">On one of your other devices, open Devices → Link a device.</p>
        </div>
        <div id="this-computer">This computer: <b>${deviceName || '…'}</b></div>
        ${linking && html`<div class="xs mf" id="link-waiting">${waitingLine}</div>`}
        <button type="button" class="btn pri wide" id="link-submit"
          disabled=${linking || !/^[0-9]{6}$/.test(code)} onClick=${link}>
          ${linking ? 'Linking…' : 'Link'}
        </button>
        <button type="button" class="linkish" id="back-to-login" disabled=${busy}
          aria-expanded=${leaveAsked ? 'true' : 'false'} onClick=${() => setLeaveAsked(true)}>
          Log in with another account or again</button>
        ${leaveAsked &&
        html`<div class="choices" id="leave-sign-in">
          <div class="note warn">${leaveSignInQuestion}</div>
          <div class="actions">
            <button type="button" class="btn pri" id="leave-sign-in-confirm" disabled=${busy}
              onClick=${() => {
                setLeaveAsked(false);
                onBackToLogin();
              }}>Log in again</button>
            <button type="button" class="btn" id="leave-sign-in-cancel" disabled=${busy}
              onClick=${() => setLeaveAsked(false)}>Cancel</button>
          </div>
        </div>`}
        ${startOverPending &&
        html`<div class="choices" id="finish-start-over-block">
          <p class="xs mf">${finishNote}</p>
          ${startOverErrorNote}
          <button type="button" class="btn pri wide" id="finish-start-over"
            disabled=${startingOver} onClick=${startOver}>
            ${startingOver ? 'Starting over…' : 'Finish starting over'}
          </button>
        </div>`}
        <div class="foot" id="restore-section">
          <button type="button" class="linkish" id="restore-open"
            aria-expanded=${restoreOpen ? 'true' : 'false'} onClick=${openRestore}>
            I have no other device: restore from a backup</button>
          ${restoreOpen && restorePanel}
        </div>
        ${!startOverPending &&
        html`<div class="foot" id="start-over-section">
          <button type="button" class="linkish" id="start-over-open"
            aria-expanded=${startOverOpen ? 'true' : 'false'} onClick=${check}>
            Start over without a backup</button>
          ${startOverOpen && html`<div class="choices" id="start-over-panel">${startOverPanel}</div>`}
        </div>`}
      </div>
    </div>
  `;
}
