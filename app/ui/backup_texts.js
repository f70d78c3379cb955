// The page's backup texts, shared by the link screen, the Devices panel and the backup section
// of Settings.
import { formatSize } from './storage_settings.js';
import { dateAndTime } from './text.js';

export const noBackupWarning =
  'quendal is only on this device and nothing is backed up. If it breaks or is lost, all your ' +
  'chats are gone.';
export const recoveryKeyNote = 'Write this down. Every device\'s backup opens with it.';
export const dropboxNote = 'Dropbox uploads this folder; quendal cannot check that it does.';
export const sameDiskWarning =
  'This folder is on the same disk as quendal. If the computer breaks, the backup is lost with it.';

// A backup's size in the units of the storage report beside it in Settings (1024-based): 999 B,
// 1 KB, 2.0 MB, 3.10 GB.
export const byteSizeText = (n) => formatSize(n);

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
