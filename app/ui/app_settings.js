// Settings' sections about the program and the account's data as a whole: "Updates", "Report a
// problem", "Download my data" and "Delete my account", with the fault report and the account
// deletion overlays. What these hold
// (the update answer, the export's results, the report and the deletion) lives in
// `useAppSettings` for the life of the main view, so opening and closing the panel loses none of
// it; the overlays' open flags are the frame's `faultReportOpen` and `deletionOpen`.
import { html, useEffect, useRef, useState } from '/vendor/preact.js';
import { rejectionText } from './text.js';
import { Dialog } from './dialog.js';
import { isolatedName } from './names.js';

export const reportSentText = 'Sent. The operators can answer you within 30 days.';
export const reportSendFailed = ' — Copy still works: paste the text into a mail to quendal.';
// The pause after the last key in the note before the report text is read again.
export const reportDelayMs = 300;

// The note sent with the report: as typed when something is left after trimming, else null.
export const reportNoteOf = (note) => (note.trim() !== '' ? note : null);

export const skippedLine = (count) =>
  count === 1 ? 'One room was skipped:' : `${count} rooms were skipped:`;

export const exportSavedText = (answer) =>
  `Saved in ${answer.folder}: ${answer.rooms} rooms, ${answer.messages} messages, ` +
  `${answer.filesCopied} files`;

const bad = (id, text) => text && html`<div class="note bad" id=${id}>${text}</div>`;
const good = (id, text) => text && html`<div class="note good" id=${id}>${text}</div>`;

// The state and actions of the four sections and the two overlays.
export function useAppSettings({ api, setFaultReportOpen, setDeletionOpen }) {
  const [update, setUpdate] = useState(null);
  const [updateError, setUpdateError] = useState('');
  const [updating, setUpdating] = useState(false);

  const [exporting, setExporting] = useState(false);
  const [exportNote, setExportNote] = useState('');
  const [exportError, setExportError] = useState('');
  const [exportMissing, setExportMissing] = useState(0);

  const [reportNote, setReportNoteState] = useState('');
  const noteRef = useRef('');
  const [reportText, setReportText] = useState('');
  const [reportError, setReportErrorState] = useState('');
  // Whether the error line shows a read's failure: a read of the text clears only its own, not
  // a send's or a copy's that came before its answer.
  const readFailed = useRef(false);
  const setReportError = (text, fromRead = false) => {
    readFailed.current = fromRead && text !== '';
    setReportErrorState(text);
  };
  const [reportSent, setReportSent] = useState('');
  const [reportCopied, setReportCopied] = useState('');
  const [reportSending, setReportSending] = useState(false);
  const reportTimer = useRef(null);
  // Counts the report's reads and openings: only the newest read of the open overlay lands.
  const reportReads = useRef(0);

  const [deleting, setDeleting] = useState(false);
  const deletionCancelled = useRef(false);
  const [deletionError, setDeletionError] = useState('');
  const [skippedRooms, setSkippedRooms] = useState([]);

  const cancelReportTimer = () => {
    if (reportTimer.current !== null) clearTimeout(reportTimer.current);
    reportTimer.current = null;
  };
  useEffect(() => cancelReportTimer, []);

  const checkForUpdate = async () => {
    setUpdating(true);
    setUpdateError('');
    try {
      setUpdate(await api.checkUpdate());
    } catch (failure) {
      setUpdate(null);
      setUpdateError(rejectionText(failure));
    }
    setUpdating(false);
  };
  // A successful install restarts the program, which ends the page.
  const installNow = async () => {
    setUpdating(true);
    setUpdateError('');
    try {
      await api.installUpdate();
    } catch (failure) {
      setUpdateError(rejectionText(failure));
    }
    setUpdating(false);
  };

  const setReportNote = (note) => {
    noteRef.current = note;
    setReportNoteState(note);
  };
  const reportNoteNow = () => reportNoteOf(noteRef.current);
  const readReportText = async () => {
    const read = ++reportReads.current;
    if (readFailed.current) setReportError('');
    try {
      const text = await api.faultReportText(reportNoteNow());
      if (read !== reportReads.current) return;
      setReportText(text);
      if (readFailed.current) setReportError('');
    } catch (failure) {
      if (read === reportReads.current) setReportError(rejectionText(failure), true);
    }
  };
  const emptyReport = () => {
    setReportNote('');
    setReportText('');
    setReportError('');
    setReportSent('');
    setReportCopied('');
    setReportSending(false);
  };
  const openReport = () => {
    cancelReportTimer();
    setFaultReportOpen(true);
    emptyReport();
    readReportText();
  };
  // Every input: the text is read again once the typing pauses.
  const noteTyped = (note) => {
    setReportNote(note);
    cancelReportTimer();
    reportTimer.current = setTimeout(() => {
      reportTimer.current = null;
      readReportText();
    }, reportDelayMs);
  };
  const sendReport = async () => {
    if (reportSending) return;
    setReportSending(true);
    setReportError('');
    setReportSent('');
    try {
      await api.sendFaultReport(reportNoteNow());
      setReportSent(reportSentText);
    } catch (failure) {
      setReportError(rejectionText(failure) + reportSendFailed);
    }
    setReportSending(false);
  };
  const copyReport = async () => {
    setReportError('');
    setReportCopied('');
    try {
      await navigator.clipboard.writeText(reportText);
      setReportCopied('Copied.');
    } catch (failure) {
      setReportError('the report could not be copied: ' + String(failure));
    }
  };
  const closeReport = () => {
    setFaultReportOpen(false);
    cancelReportTimer();
    reportReads.current++;
    emptyReport();
  };

  const exportData = async () => {
    setExporting(true);
    setExportNote('');
    setExportError('');
    setExportMissing(0);
    try {
      const answer = await api.exportMyData();
      if (!answer?.cancelled) {
        setExportNote(exportSavedText(answer));
        setExportMissing((answer.filesMissing ?? 0) + (answer.filesFailed?.length ?? 0));
      }
    } catch (failure) {
      setExportError(rejectionText(failure));
    }
    setExporting(false);
  };

  const openDeletion = () => {
    setDeletionOpen(true);
    setDeleting(false);
    setDeletionError('');
    setSkippedRooms([]);
  };
  // The program confirms with a fresh sign-in; after the deletion the app goes to sign-in.
  const deleteAccountWith = async (provider) => {
    deletionCancelled.current = false;
    setDeleting(true);
    setDeletionError('');
    setSkippedRooms([]);
    try {
      const answer = await api.deleteAccount(provider);
      setSkippedRooms(answer?.skipped ?? []);
    } catch (failure) {
      // A cancelled deletion deleted nothing: the dialog just closes.
      if (deletionCancelled.current) setDeletionOpen(false);
      else setDeletionError(rejectionText(failure));
    }
    deletionCancelled.current = false;
    setDeleting(false);
  };
  // While the deletion waits for the browser sign-in, Cancel ends that wait.
  const closeDeletion = async () => {
    if (!deleting) {
      setDeletionOpen(false);
      return;
    }
    deletionCancelled.current = true;
    try {
      await api.deleteAccountCancel();
    } catch (failure) {
      deletionCancelled.current = false;
      setDeletionError(rejectionText(failure));
    }
  };

  return {
    update, updateError, updating, checkForUpdate, installNow,
    exporting, exportNote, exportError, exportMissing, exportData,
    reportNote, reportText, reportError, reportSent, reportCopied, reportSending,
    openReport, readReportText, noteTyped, sendReport, copyReport, closeReport,
    deleting, deletionError, skippedRooms, openDeletion, deleteAccountWith, closeDeletion,
  };
}

export function UpdatesSection({ appSettings: s }) {
  if (!s) return null;
  const u = s.update;
  return html`
    ${u &&
    (u.available
      ? html`
          <div class="xs" id="update-ready">
            ${`quendal ${u.available} is ready (this is ${u.current}).`}
          </div>
          ${u.notes && html`<div class="xs mf" id="update-notes">${u.notes}</div>`}
          <div class="actions">
            <button class="btn pri" id="update-install" disabled=${s.updating}
              onClick=${s.installNow}>
              ${s.updating ? 'Updating…' : 'Update and restart'}
            </button>
          </div>
        `
      : html`<div class="xs" id="update-newest">
          ${`quendal ${u.current} is the newest version.`}
        </div>`)}
    ${s.updateError && html`<div class="xs mf" id="update-error">${s.updateError}</div>`}
    <div class="actions">
      <button class="btn" id="update-check" disabled=${s.updating} onClick=${s.checkForUpdate}>
        Check for updates
      </button>
    </div>
  `;
}

export function ReportSection({ appSettings: s }) {
  if (!s) return null;
  return html`
    <div class="xs mf">
      Show quendal's own fault report — the app's version, the connection and the last errors,
      with names left out — and send it, or copy it.
    </div>
    <div class="actions">
      <button class="btn pri" id="open-report" onClick=${s.openReport}>Report a problem</button>
    </div>
  `;
}

export function ExportSection({ appSettings: s }) {
  if (!s) return null;
  return html`
    <div class="xs mf">
      This saves your history as this computer holds it, the people you share rooms with and
      your settings, as plain files. They are not encrypted: keep them somewhere safe.
    </div>
    <div class="actions">
      <button class="btn pri" id="export-data" disabled=${s.exporting} onClick=${s.exportData}>
        ${s.exporting ? 'Saving…' : 'Download my data'}
      </button>
    </div>
    ${good('export-note', s.exportNote)}
    ${s.exportMissing > 0 &&
    html`<div class="note warn" id="export-missing">
      ${`${s.exportMissing} files could not be copied`}
    </div>`}
    ${bad('export-error', s.exportError)}
  `;
}

export function DeleteSection({ appSettings: s }) {
  if (!s) return null;
  return html`
    <div class="xs mf">
      Delete your account, every computer linked to it and every agent. Rooms you own pass on;
      you leave every room. You log in once more to confirm.
    </div>
    <div class="actions">
      <button class="btn" id="open-deletion" onClick=${s.openDeletion}>Delete my account</button>
    </div>
  `;
}

// The fault report, while the frame's `faultReportOpen` is set.
export function ReportOverlay({ appSettings: s, faultReportOpen }) {
  if (!s || !faultReportOpen) return null;
  return html`
    <div class="overlay" id="report-overlay">
      <${Dialog} class="overlay-box" label="Report a problem" returnTo="#open-settings">
        <div class="overlay-head">
          <b>Report a problem</b>
          <button type="button" class="btn" id="report-close" onClick=${s.closeReport}>
            Close
          </button>
        </div>
        <div class="xs mf">
          This is exactly what would be sent. Room names, people's names and file names are left
          out.
        </div>
        ${bad('report-error', s.reportError)} ${good('report-sent', s.reportSent)}
        <label class="lab" for="reporttext">The report</label>
        <pre id="reporttext">${s.reportText}</pre>
        <div class="field">
          <label class="lab" for="reportnote">What were you doing? (optional)</label>
          <textarea
            id="reportnote"
            rows="3"
            placeholder="For example: I opened the storage screen"
            value=${s.reportNote}
            onInput=${(e) => s.noteTyped(e.currentTarget.value)}
          ></textarea>
        </div>
        <div class="actions">
          <button type="button" class="btn pri" id="report-send" disabled=${s.reportSending}
            onClick=${s.sendReport}>Send to quendal</button>
          <button type="button" class="btn" id="report-copy" onClick=${s.copyReport}>Copy</button>
          ${s.reportCopied && html`<span class="xs mf" id="report-copied">${s.reportCopied}</span>`}
        </div>
      <//>
    </div>
  `;
}

// The account deletion, while the frame's `deletionOpen` is set.
export function DeletionOverlay({ appSettings: s, deletionOpen }) {
  if (!s || !deletionOpen) return null;
  const skipped = s.skippedRooms;
  return html`
    <div class="overlay" id="deletion-overlay">
      <${Dialog} class="overlay-box" label="Delete my account" returnTo="#open-settings">
        <div class="overlay-head">
          <b>Delete my account</b>
          <button type="button" class="btn" id="deletion-cancel"
            onClick=${s.closeDeletion}>Cancel</button>
        </div>
        <p id="deletion-text">
          Deleting your account removes it, every computer linked to it and every agent. Rooms
          you own pass to their longest-standing admin, else their longest-standing member; you
          leave every room; rooms keep the messages you already sent, and others keep their
          copies. Your nickname stays reserved. This computer's copy of your rooms is deleted
          too; backups in your own Dropbox or folder are not touched. You log in once more to
          confirm.
        </p>
        ${bad('deletion-error', s.deletionError)}
        ${skipped.length > 0 &&
        html`<div class="note warn" id="deletion-skipped">
          <div>${skippedLine(skipped.length)}</div>
          <ul>
            ${skipped.map((r) => html`<li>${isolatedName(r.room)}${': ' + r.reason}</li>`)}
          </ul>
        </div>`}
        ${s.deleting
          ? html`<p class="mf" id="deleting">Deleting…</p>`
          : html`<div class="actions">
              <button type="button" class="btn" id="delete-google"
                onClick=${() => s.deleteAccountWith('google')}>Log in with Google</button>
              <button type="button" class="btn" id="delete-github"
                onClick=${() => s.deleteAccountWith('github')}>Log in with GitHub</button>
            </div>`}
      <//>
    </div>
  `;
}
