// Settings' "Storage on this computer": what the program keeps here and where it goes, this
// device's keep times and each room's own, with a preview of what a change would remove before
// it is saved. The frame reads the storage report when Settings opens; the pending change, its
// preview, the open room editor and the note after saving live here and go with the panel.
import { html, useEffect, useRef, useState } from '/vendor/preact.js';
import { rejectionText } from './text.js';

// A size in bytes: B below 1 KB, whole KB (halves up), MB with one decimal, GB with two.
export const formatSize = (bytes) => {
  const n = Number(bytes);
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.floor(n / 1024 + 0.5)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
};

// The keep times offered, in order, with their labels; a room's selects add "As the device".
export const keepChoices = [
  ['forever', 'Forever'],
  ['365', '365 days'],
  ['90', '90 days'],
  ['30', '30 days'],
  ['7', '7 days'],
  ['0', 'Do not keep'],
];
export const roomKeepChoices = [['', 'As the device'], ...keepChoices];

// The sentence a preview shows.
export const planText = (plan) => {
  if (plan.total.count === 0) return 'Nothing else would go. Messages and text stay.';
  const rooms = plan.rooms
    .map((r) => `${r.name}: ${r.total.count} (${formatSize(r.total.bytes)})`)
    .join(' · ');
  return (
    `${plan.total.count} files (${formatSize(plan.total.bytes)}) would go — ${rooms}` +
    '. Messages and text stay.'
  );
};

const keepSelect = (id, label, value, choices, disabled, onChange) => html`
  <select id=${id} aria-label=${label} value=${value} disabled=${disabled}
    onChange=${(e) => onChange(e.currentTarget.value)}>
    ${choices.map(([v, text]) => html`<option value=${v} selected=${v === value}>${text}</option>`)}
  </select>
`;

export function StorageSection({
  api,
  storageReport,
  setStorageReport,
  storageError,
  setStorageError,
  panelOpenings,
}) {
  const [note, setNote] = useState('');
  const [pending, setPendingState] = useState(null);
  const pendingRef = useRef(null);
  const [plan, setPlan] = useState(null);
  const [sentence, setSentence] = useState('');
  const [applying, setApplying] = useState(false);
  const [editor, setEditor] = useState(null);

  const setPending = (keep) => {
    pendingRef.current = keep;
    setPendingState(keep);
  };
  const dropPlan = () => {
    setPending(null);
    setPlan(null);
    setEditor(null);
    setSentence('');
  };
  useEffect(() => {
    dropPlan();
    setNote('');
  }, [panelOpenings]);

  const readStorage = async () => {
    setStorageError('');
    try {
      setStorageReport(await api.storageReport());
    } catch (failure) {
      setStorageError(rejectionText(failure));
      setStorageReport(null);
    }
  };

  // An answer for an earlier pending keep that comes late is dropped.
  const planKeep = async (room, photos, files) => {
    const keep = { room, photos, files };
    setPending(keep);
    setPlan(null);
    setSentence('');
    setStorageError('');
    try {
      const answer = await api.storagePlan(room, photos, files);
      if (pendingRef.current !== keep) return;
      setPlan(answer);
      setSentence(planText(answer));
    } catch (failure) {
      if (pendingRef.current !== keep) return;
      setStorageError(rejectionText(failure));
      setPending(null);
    }
  };

  const applyPlan = async () => {
    const keep = pendingRef.current;
    if (!keep) return;
    setApplying(true);
    setStorageError('');
    try {
      const thinned = await api.applyKeep(keep.room, keep.photos, keep.files);
      setNote(
        thinned.count === 0
          ? 'Saved. Nothing else went.'
          : `Saved. ${thinned.count} files (${formatSize(thinned.bytes)}) went.`,
      );
      dropPlan();
      await readStorage();
    } catch (failure) {
      setStorageError(rejectionText(failure));
    }
    setApplying(false);
  };

  // The pending value for the same room (or this device), else the fallback.
  const keepValue = (room, kind, fallback) => {
    const keep = pendingRef.current;
    return keep && keep.room === room ? keep[kind] : fallback;
  };

  const report = storageReport;
  let body;
  if (!report) {
    body = html`<div class="xs mf" id="storage-reading">reading…</div>`;
  } else {
    const devicePhotos = report.device?.photos ?? 'forever';
    const deviceFiles = report.device?.files ?? 'forever';
    const rooms = report.rooms ?? [];
    body = html`
      <div class="xs mf" id="storage-figures">
        quendal uses <b>${formatSize(report.appBytes)}</b>${' here — '}
        <b>${formatSize(report.storeBytes)}</b>${' history, '}
        <b>${formatSize(report.filesBytes)}</b>${' kept files, '}
        <b>${formatSize(report.agentsBytes)}</b>${' agents. '}
        ${report.freeBytes === null || report.freeBytes === undefined
          ? 'Free space unknown.'
          : html`<b>${formatSize(report.freeBytes)}</b>${' free on this disk.'}`}
      </div>
      <div class="storage-device">
        <label class="field">
          <span class="xs">Keep photos on this device</span>
          ${keepSelect('keep-photos', 'Keep photos on this device',
            keepValue(null, 'photos', devicePhotos), keepChoices, applying,
            (v) => planKeep(null, v, keepValue(null, 'files', deviceFiles)))}
        </label>
        <label class="field">
          <span class="xs">Keep other files on this device</span>
          ${keepSelect('keep-files', 'Keep other files on this device',
            keepValue(null, 'files', deviceFiles), keepChoices, applying,
            (v) => planKeep(null, keepValue(null, 'photos', devicePhotos), v))}
        </label>
        <div class="xs mf">
          A phone keeps less by default; this computer keeps everything until you change it.
        </div>
      </div>
      ${rooms.length > 0 &&
      html`<ul class="storage-rooms" id="storage-rooms">
        ${rooms.map((row) => {
          const photos = row.photosKeep ?? '';
          const files = row.filesKeep ?? '';
          const label = (row.private ? '' : '#') + row.name;
          return html`<li class="storage-room" key=${row.room} data-room=${row.room}>
            <div class="storage-room-line">
              <span class="trunc storage-room-name">${label}</span>
              ${row.nickname && row.nickname !== row.name &&
              html`${' '}<span class="trunc nickname">${row.nickname}</span>`}
              <b class="storage-room-total">${formatSize(row.total)}</b>
            </div>
            <div class="storage-room-line">
              <span class="xs mf storage-room-parts">
                ${`text ${formatSize(row.text)} · photos ${formatSize(row.photos)} · files ` +
                formatSize(row.files)}
              </span>
              <button class="btn keep-times" disabled=${applying}
                onClick=${() => setEditor(editor === row.room ? null : row.room)}>Keep times</button>
            </div>
            ${(row.notSearchable ?? []).map(
              (text) => html`<div class="xs storage-not-searchable">${text}</div>`,
            )}
            ${editor === row.room &&
            html`<div class="row storage-room-keep">
              <label class="field">
                <span class="xs">Photos</span>
                ${keepSelect('room-keep-photos', 'Photos', keepValue(row.room, 'photos', photos),
                  roomKeepChoices, applying,
                  (v) => planKeep(row.room, v, keepValue(row.room, 'files', files)))}
              </label>
              <label class="field">
                <span class="xs">Files</span>
                ${keepSelect('room-keep-files', 'Files', keepValue(row.room, 'files', files),
                  roomKeepChoices, applying,
                  (v) => planKeep(row.room, keepValue(row.room, 'photos', photos), v))}
              </label>
            </div>`}
          </li>`;
        })}
      </ul>`}
      ${pending &&
      html`<div class="note warn" id="storage-plan">
        <span id="storage-plan-text">${sentence} </span>
        <div class="actions">
          <button class="btn pri" id="keep-these-times" disabled=${applying || !plan}
            onClick=${applyPlan}>Keep these times</button>
          <button class="btn" id="keep-cancel" disabled=${applying} onClick=${dropPlan}>
            Cancel
          </button>
        </div>
      </div>`}
    `;
  }
  return html`
    ${storageError && html`<div class="note bad" id="storage-error">${storageError}</div>`}
    ${note && html`<div class="note good" id="storage-note">${note}</div>`} ${body}
  `;
}
