// The Devices panel: the person's devices and agent keys, removing one of the other devices, and
// linking a new computer or phone from this one by a six-digit code or a QR code. The link steps
// live in this hook for the life of the screen, so closing the panel loses nothing, and the
// "link" event is handled whether the panel is open or not. The list, its error line, the device
// chosen for removal, the removal's error line and whether a link step runs are the screen's.
import { html, useEffect, useRef, useState } from '/vendor/preact.js';
import { initials, rejectionText } from './text.js';
import { Dialog } from './dialog.js';
import { backupStatusText, noBackupWarning } from './backup_texts.js';

export const steps = {
  idle: 'idle',
  waiting: 'waiting',
  qr: 'qr',
  confirm: 'confirm',
  linked: 'linked',
};

// Whole minutes, a colon and two-digit seconds: 300 reads 5:00, 61 reads 1:01.
export const countdownText = (seconds) => {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
};

// The picture as an image address; the SVG text is never put into the page itself.
export const qrAddress = (svg) => 'data:image/svg+xml;utf8,' + encodeURIComponent(svg);

export const removalText = (name) =>
  `Remove ${name}? It is signed out at once, leaves every room and can never sign in again, ` +
  'with its agents. What it already holds stays on it.';

// The link steps, the countdown and the removal; the event handler and the head's Cancel are
// handed to the frame.
export function useDevices(screen) {
  const {
    api,
    setDevices,
    setDevicesError,
    setRemoveDeviceError,
    setDeviceToRemove,
    setLinkCancel,
    setLinkStepRunning,
    linkHandler,
  } = screen;
  const [step, setStep] = useState(steps.idle);
  const [linkCode, setLinkCode] = useState('');
  const [qrPicture, setQrPicture] = useState('');
  const [secondsLeft, setSecondsLeft] = useState(0);
  const [candidate, setCandidate] = useState(null);
  const [linkError, setLinkError] = useState('');
  const [removing, setRemoving] = useState(false);
  const timer = useRef(null);

  const stopCountdown = () => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
    setSecondsLeft(0);
  };
  const startCountdown = (seconds) => {
    stopCountdown();
    setSecondsLeft(seconds);
    timer.current = setInterval(() => setSecondsLeft((s) => Math.max(0, s - 1)), 1000);
  };
  useEffect(() => () => clearInterval(timer.current), []);

  const reset = () => {
    setStep(steps.idle);
    setLinkCode('');
    setQrPicture('');
    setLinkError('');
    stopCountdown();
    setCandidate(null);
  };
  // A failed link step: back to the two show buttons with the text.
  const failed = (text) => {
    setLinkError(text);
    setStep(steps.idle);
    setLinkCode('');
    setQrPicture('');
    stopCountdown();
    setCandidate(null);
  };

  // Runs one link command chain while the link buttons and the head button are held.
  const linkStep = async (work) => {
    setLinkStepRunning(true);
    try {
      await work();
    } finally {
      setLinkStepRunning(false);
    }
  };

  const showCode = () =>
    linkStep(async () => {
      stopCountdown();
      setQrPicture('');
      setLinkError('');
      setStep(steps.waiting);
      setCandidate(null);
      try {
        setLinkCode(await api.linkShowCode());
        await api.linkWait();
      } catch (failure) {
        failed(rejectionText(failure));
      }
    });

  const showQr = () =>
    linkStep(async () => {
      stopCountdown();
      setQrPicture('');
      setLinkError('');
      setStep(steps.qr);
      setCandidate(null);
      try {
        const shown = await api.linkShowQr();
        setQrPicture(shown.svg);
        startCountdown(shown.seconds);
        await api.linkWait();
      } catch (failure) {
        failed(rejectionText(failure));
      }
    });

  const cancel = () =>
    linkStep(async () => {
      try {
        await api.linkCancel();
        reset();
      } catch (failure) {
        setLinkError(rejectionText(failure));
      }
    });

  const readDevices = async () => setDevices(await api.devices());

  const approve = () =>
    linkStep(async () => {
      setLinkError('');
      try {
        await api.linkApprove();
        setStep(steps.linked);
        setCandidate(null);
        await readDevices();
      } catch (failure) {
        setLinkError(rejectionText(failure));
        setStep(steps.idle);
      }
    });

  const decline = () =>
    linkStep(async () => {
      setLinkError('');
      try {
        await api.linkDecline();
      } catch (failure) {
        setLinkError(rejectionText(failure));
      }
      setStep(steps.idle);
      setCandidate(null);
    });

  const onLink = (event) => {
    if (event?.candidate) {
      stopCountdown();
      setQrPicture('');
      setCandidate(event.candidate);
      setStep(steps.confirm);
    } else if (event?.error) {
      failed(event.error);
    } else if (event?.cancelled === true) {
      reset();
    }
  };
  linkHandler.current = onLink;

  // The head button reads "Cancel" while a code or a QR code waits.
  const cancelling = step === steps.waiting || step === steps.qr;
  const latestCancel = useRef(cancel);
  latestCancel.current = cancel;
  useEffect(() => {
    setLinkCancel(cancelling ? () => () => latestCancel.current() : null);
  }, [cancelling]);

  const remove = async (device) => {
    if (!device) return;
    setRemoving(true);
    setRemoveDeviceError('');
    try {
      await api.removeDevice(device.id);
      setDeviceToRemove(null);
      setDevicesError('');
      try {
        await readDevices();
      } catch (failure) {
        setDevicesError(rejectionText(failure));
      }
    } catch (failure) {
      setRemoveDeviceError(rejectionText(failure));
    }
    setRemoving(false);
  };

  return {
    step,
    linkCode,
    qrPicture,
    secondsLeft,
    candidate,
    linkError,
    removing,
    showCode,
    showQr,
    approve,
    decline,
    reset,
    remove,
  };
}

// One row of the list: avatar, name, the small line (and the backup's line under this
// computer), and Remove for the other devices.
function DeviceRow({ device, backupStatus, removing, onRemove }) {
  let line = device.current ? 'this computer' : (device.nickname ?? '');
  if (device.agentKey) line = (line ? line + ' ' : '') + '· agent';
  const removable = !device.current && !device.agentKey;
  return html`<div class="device" data-id=${device.id}>
    <span class="avatar" aria-hidden="true">${initials(device.name)}</span>
    <div class="device-names">
      <div class="trunc"><b class="device-name">${device.name}</b></div>
      ${line && html`<div class="xs mf trunc device-line">${line}</div>`}
      ${device.current && backupStatus &&
      html`<div class="xs mf device-backup">${backupStatusText(backupStatus)}</div>`}
    </div>
    ${removable &&
    html`<button class="btn device-remove" disabled=${removing} onClick=${onRemove}>
      Remove
    </button>`}
  </div>`;
}

// The link section by its step.
function LinkSection({ link, linkStepRunning }) {
  const busy = linkStepRunning;
  let body = null;
  switch (link.step) {
    case steps.idle:
      body = html`<div class="actions">
        <button class="btn pri" id="link-show-code" disabled=${busy} onClick=${link.showCode}>
          Show a six-digit code
        </button>
        <button class="btn" id="link-show-qr" disabled=${busy} onClick=${link.showQr}>
          Show a QR code
        </button>
      </div>`;
      break;
    case steps.waiting:
      body = html`
        <div class="link-code" id="link-code">${link.linkCode}</div>
        <div class="xs mf">Type this code on your new computer. It works once, for five minutes.</div>
        <div class="xs mf">waiting for your other device to confirm…</div>
      `;
      break;
    case steps.qr:
      body = html`
        ${link.qrPicture &&
        html`<img
          class="qr"
          id="link-qr"
          alt="QR code for linking a device"
          width="200"
          height="200"
          src=${qrAddress(link.qrPicture)}
        />`}
        <div class="xs mf">Scan this with the quendal app on your phone.</div>
        <div class="xs mf" id="link-countdown">
          ${'It works once, for five minutes · ' + countdownText(link.secondsLeft) + ' left'}
        </div>
        <div class="xs mf">waiting for your phone to confirm…</div>
      `;
      break;
    case steps.confirm:
      body =
        link.candidate &&
        html`
          <div id="link-question">Link <b>${link.candidate.name}</b>?</div>
          <div class="actions">
            <button class="btn pri" id="link-approve" disabled=${busy} onClick=${link.approve}>
              Approve
            </button>
            <button class="btn" id="link-decline" disabled=${busy} onClick=${link.decline}>
              Decline
            </button>
          </div>
        `;
      break;
    case steps.linked:
      body = html`
        <div class="note good" id="link-linked">Linked</div>
        <div class="actions">
          <button class="btn" id="link-another" onClick=${link.reset}>Link another device</button>
        </div>
      `;
      break;
  }
  return html`<section class="panel-section" id="link-section" aria-label="Link a device">
    <div class="lab">Link a device</div>
    ${body}
    ${link.linkError && html`<div class="note bad" id="link-error">${link.linkError}</div>`}
  </section>`;
}

// The panel's content under its head.
export function DevicesPanel(screen) {
  const {
    devices,
    devicesRead,
    devicesError,
    backupStatus,
    linkStepRunning,
    setDeviceToRemove,
    setRemoveDeviceError,
  } = screen;
  const link = screen.devicesPart;
  // Shown whole once the opening's reads are in.
  if (!link || !devicesRead) return null;
  return html`
    ${devicesError && html`<div class="note bad" id="devices-error">${devicesError}</div>`}
    ${devices.length === 0
      ? html`<div class="xs mf" id="no-devices">No devices yet.</div>`
      : html`<div class="device-list" id="device-list">
          ${devices.map(
            (device) => html`<${DeviceRow}
              key=${device.id}
              device=${device}
              backupStatus=${backupStatus}
              removing=${link.removing}
              onRemove=${() => {
                setDeviceToRemove(device);
                setRemoveDeviceError('');
              }}
            />`,
          )}
        </div>`}
    ${backupStatus?.warning === true &&
    html`<div class="note warn" id="no-backup-warning">${noBackupWarning}</div>`}
    <${LinkSection} link=${link} linkStepRunning=${linkStepRunning} />
  `;
}

// The modal dialog "Remove device" while a device is chosen for removal.
export function RemoveDevice(screen) {
  const { deviceToRemove, setDeviceToRemove, removeDeviceError, setRemoveDeviceError } = screen;
  const link = screen.devicesPart;
  if (!deviceToRemove || !link) return null;
  return html`<div class="confirm">
    <${Dialog} label="Remove device" returnTo="#open-devices">
      <p class="confirm-text" id="remove-device-text">${removalText(deviceToRemove.name)}</p>
      <p class="xs mf">
        A room where it was the only member is closed. If it may be in someone else's hands,
        starting over also replaces your account key.
      </p>
      ${removeDeviceError &&
      html`<div class="note bad" id="remove-device-error">${removeDeviceError}</div>`}
      <div class="dialog-actions">
        <button
          class="btn pri"
          id="remove-device-ok"
          disabled=${link.removing}
          onClick=${() => link.remove(deviceToRemove)}
        >
          ${link.removing ? 'Removing…' : 'Remove'}
        </button>
        <button
          class="btn"
          id="remove-device-cancel"
          disabled=${link.removing}
          onClick=${() => {
            setDeviceToRemove(null);
            setRemoveDeviceError('');
          }}
        >
          Cancel
        </button>
      </div>
    <//>
  </div>`;
}
