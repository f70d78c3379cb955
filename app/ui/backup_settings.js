// Settings' "Backup": whether this computer's folder backup is on and how it stands, turning it
// on into a Dropbox folder or a chosen folder, a backup now, turning it off, a new recovery key,
// and a new key shown once. The frame keeps the backup status (shared with the Devices panel),
// the checking flag, the error line at the top of the panel, the busy flag and the shown key
// with its tick, which guards the panels; the notice, the setting error, the pick and the two
// confirmations live here and go when the panel opens or closes.
import { html, useEffect, useState } from '/vendor/preact.js';
import { dateAndTime, middleCut, rejectionText } from './text.js';
import {
  backupStatusText,
  dropboxNote,
  noBackupWarning,
  recoveryKeyNote,
  sameDiskWarning,
} from './backup_texts.js';

export const backupOffText =
  'Turn the backup on to keep an encrypted copy of your history, updated within minutes of new ' +
  'messages. Without the recovery key nobody can open it, quendal included.';
export const turnOffQuestion =
  'Nothing new will be written. The folder and what is in it stay. Turn the backup off?';
export const newKeyQuestion =
  'Your written recovery key will stop opening new backups. Make a new one?';
export const twoDropboxLine = 'You have two Dropbox accounts; pick the one to back up into.';
export const noDropboxLine = 'No Dropbox folder was found, so choose a folder to back up into.';

// A recovery key's groups, in order, without the dashes.
export const keyGroups = (key) => key.split('-');

export function BackupSection({
  api,
  panelOpenings,
  backupStatus,
  setBackupStatus,
  backupChecking,
  setBackupError,
  backupActionRunning: busy,
  setBackupActionRunning: setBusy,
  recoveryKey,
  setRecoveryKey,
  recoveryKeyWritten,
  setRecoveryKeyWritten,
}) {
  const [notice, setNotice] = useState('');
  const [settingError, setSettingError] = useState('');
  const [picked, setPicked] = useState(null); // { folderName, sameDisk }
  const [turnOffAsked, setTurnOffAsked] = useState(false);
  const [newKeyAsked, setNewKeyAsked] = useState(false);

  useEffect(() => {
    setNotice('');
    setSettingError('');
    setPicked(null);
    setTurnOffAsked(false);
    setNewKeyAsked(false);
  }, [panelOpenings]);

  // While the first backup is still to come or being written the status is read again every
  // second, so that its progress shows; the write's end is announced by "changed" as well.
  const firstToCome = !!backupStatus?.on && !backupStatus?.holds && !backupStatus?.stop;
  useEffect(() => {
    if (!firstToCome) return undefined;
    const timer = setTimeout(() => {
      api.backupStatus().then(setBackupStatus, () => {});
    }, 1000);
    return () => clearTimeout(timer);
  }, [firstToCome, backupStatus]);

  // Runs one action with the busy flag; a rejection's text goes to the panel's error line.
  const action = async (steps) => {
    setBusy(true);
    try {
      await steps();
    } catch (failure) {
      setBackupError(rejectionText(failure));
    }
    setBusy(false);
  };
  const readStatus = async () => setBackupStatus(await api.backupStatus());
  // What turning on and a new key answer: the key to show, if any, and the sharing failure.
  const keyAnswered = (answer) => {
    setRecoveryKey(answer?.key ?? '');
    setRecoveryKeyWritten(false);
    setNotice('');
    setSettingError(answer?.settingError ?? '');
  };

  const turnOn = (kind) =>
    action(async () => {
      setBackupError('');
      const answer = await api.backupTurnOn(kind);
      setPicked(null);
      keyAnswered(answer);
      await readStatus();
    });
  const pickFolder = () =>
    action(async () => {
      setBackupError('');
      setSettingError('');
      setPicked(await api.backupPickFolder());
      setNotice('');
    });
  const makeNewKey = () => {
    setNewKeyAsked(false);
    return action(async () => {
      setBackupError('');
      keyAnswered(await api.backupNewRecoveryKey());
      await readStatus();
    });
  };
  const turnOff = () => {
    setTurnOffAsked(false);
    return action(async () => {
      setBackupError('');
      await api.backupTurnOff();
      setRecoveryKey('');
      setRecoveryKeyWritten(false);
      setNotice('');
      setSettingError('');
      await readStatus();
      setBackupError('');
    });
  };
  const backUpNow = () =>
    action(async () => {
      setNotice('');
      await api.backUpNow();
      await readStatus();
      setNotice('Backup made');
      setBackupError('');
    });

  // The key just made, shown once; the section holds nothing else until it goes.
  if (recoveryKey !== '')
    return html`
      <div class="backup-key" id="backup-key">
        <b>Your recovery key</b>
        <div class="recovery-key" id="recovery-key-groups">
          ${keyGroups(recoveryKey).map((group) => html`<span>${group}</span>`)}
        </div>
        <div class="xs mf">${recoveryKeyNote}</div>
        ${settingError &&
        html`<div class="note bad" id="backup-setting-error">${settingError}</div>`}
        <label class="xs backup-written">
          <input
            type="checkbox"
            id="backup-written"
            checked=${recoveryKeyWritten}
            onChange=${(e) => setRecoveryKeyWritten(e.currentTarget.checked)}
          />
          I wrote it down
        </label>
      </div>
    `;

  const status = backupStatus;
  if (backupChecking || !status) return html`<div class="xs mf" id="backup-checking">checking…</div>`;

  const folders = status.dropboxFolders ?? [];
  let controls;
  if (status.on) {
    controls = html`
      ${status.sameDisk && html`<div class="xs" id="backup-same-disk">${sameDiskWarning}</div>`}
      <div class="actions">
        <button class="btn pri" id="backup-now" disabled=${busy} onClick=${backUpNow}>
          Back up now
        </button>
        <button class="btn" id="backup-turn-off" disabled=${busy}
          onClick=${() => setTurnOffAsked(true)}>Turn off</button>
        <button class="btn" id="backup-new-key" disabled=${busy}
          onClick=${() => setNewKeyAsked(true)}>Make a new recovery key</button>
      </div>
      ${turnOffAsked &&
      html`<div class="note warn" id="backup-turn-off-ask">
        ${turnOffQuestion}
        <div class="actions">
          <button class="btn pri" id="backup-turn-off-ok" disabled=${busy} onClick=${turnOff}>
            Turn off
          </button>
          <button class="btn" id="backup-turn-off-cancel" disabled=${busy}
            onClick=${() => setTurnOffAsked(false)}>Cancel</button>
        </div>
      </div>`}
      ${newKeyAsked &&
      html`<div class="note warn" id="backup-new-key-ask">
        ${newKeyQuestion}
        <div class="actions">
          <button class="btn pri" id="backup-new-key-ok" disabled=${busy} onClick=${makeNewKey}>
            Make a new key
          </button>
          <button class="btn" id="backup-new-key-cancel" disabled=${busy}
            onClick=${() => setNewKeyAsked(false)}>Cancel</button>
        </div>
      </div>`}
    `;
  } else if (picked) {
    controls = html`
      <div class="xs mf" id="backup-off-text">${backupOffText}</div>
      <div class="xs" id="backup-picked" title=${picked.path ?? picked.folderName}>
        Chosen folder: <b>${middleCut(picked.path ?? picked.folderName)}</b></div>
      ${picked.sameDisk && html`<div class="xs" id="backup-same-disk">${sameDiskWarning}</div>`}
      <div class="actions">
        <button class="btn pri" id="backup-turn-on" disabled=${busy}
          onClick=${() => turnOn(null)}>Turn on</button>
        <button class="btn" id="backup-pick-cancel" disabled=${busy}
          onClick=${() => setPicked(null)}>Cancel</button>
      </div>
    `;
  } else {
    controls = html`
      <div class="xs mf" id="backup-off-text">${backupOffText}</div>
      ${folders.length > 0
        ? html`
            ${folders.map(
              (f) => html`<div class="actions">
                <button class="btn pri backup-dropbox" data-kind=${f.kind} disabled=${busy}
                  onClick=${() => turnOn(f.kind)}>${'Back up into your ' + f.name}</button>
              </div>`,
            )}
            <div class="xs mf" id="backup-dropbox-note">${dropboxNote}</div>
            ${folders.length > 1 &&
            html`<div class="xs" id="backup-two-dropbox">${twoDropboxLine}</div>`}
          `
        : html`<div class="xs" id="backup-no-dropbox">${noDropboxLine}</div>`}
      <div class="actions">
        <button class="btn" id="backup-choose" disabled=${busy} onClick=${pickFolder}>
          Choose a folder…
        </button>
      </div>
    `;
  }
  return html`
    <div class="backup-box" id="backup-box">
      <b id="backup-status">${backupStatusText(status)}</b>
      ${status.stop &&
      html`<div class="xs" id="backup-stop">
        the backup stopped on <b>${dateAndTime(status.stop.at)}</b>${': ' + status.stop.reason}
      </div>`}
      ${status.dropboxError &&
      html`<div class="xs mf" id="backup-dropbox-error">
        ${'Dropbox could not be read, so only a folder can be chosen: ' + status.dropboxError}
      </div>`}
      ${notice && html`<div class="note good" id="backup-notice">${notice}</div>`}
      ${settingError && html`<div class="note bad" id="backup-setting-error">${settingError}</div>`}
    </div>
    ${controls}
    ${status.warning && html`<div class="note warn" id="backup-warning">${noBackupWarning}</div>`}
  `;
}
