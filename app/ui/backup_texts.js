// The page's backup texts, shared by the link screen, the Devices panel and the backup section
// of Settings.
import { dateAndTime } from './text.js';

export const noBackupWarning =
  'quendal is only on this device and nothing is backed up. If it breaks or is lost, all your ' +
  'chats are gone.';
export const recoveryKeyNote = 'Write this down. Every device\'s backup opens with it.';
export const dropboxNote = 'Dropbox uploads this folder; quendal cannot check that it does.';
export const sameDiskWarning =
  'This folder is on the same disk as quendal. If the computer breaks, the backup is lost with it.';

// A byte count in decimal units: 999 B, 1.5 kB, 2.0 MB, 3.1 GB.
export const byteSizeText = (n) => {
  if (n < 1000) return `${n} B`;
  if (n < 1000000) return `${(n / 1000).toFixed(1)} kB`;
  if (n < 1000000000) return `${(n / 1000000).toFixed(1)} MB`;
  return `${(n / 1000000000).toFixed(1)} GB`;
};

// When a backup was written, or "never yet".
export const writtenAtText = (at) => (at === null || at === undefined ? 'never yet' : dateAndTime(at));

const counted = (n, one) => `${n.toLocaleString('en-US')} ${one}${n === 1 ? '' : 's'}`;

// What an on backup holds: its messages, rooms and files as of its newest piece, or that the
// first one is being written or still to come.
export const backupHoldsText = (status) => {
  const holds = status.holds;
  if (!holds) {
    if (status.writing !== undefined && status.writing !== null)
      return `writing the first backup… ${byteSizeText(status.writing)} so far`;
    return 'nothing is in it yet; the first backup is written next';
  }
  const held = `${counted(holds.messages, 'message')} in ${counted(holds.rooms, 'room')}, ` +
    `${counted(holds.files, 'file')}, as of ${dateAndTime(holds.at)}`;
  return status.writing !== undefined && status.writing !== null ? `${held} · writing…` : held;
};

// One line for a backup status as backupStatus answers it.
export const backupStatusText = (status) => {
  if (!status.on) return 'Backup is off';
  if (status.stop) return `Backup stopped on ${dateAndTime(status.stop.at)}: ${status.stop.reason}`;
  return `Backup: ${status.place ?? 'a folder'} · ${backupHoldsText(status)} · ` +
    byteSizeText(status.bytes);
};
