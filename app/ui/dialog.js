// The one modal dialog of every screen: it takes the focus when it opens, keeps Tab, Shift+Tab
// and any other move of the focus inside itself, and gives the focus back to what had it when it
// closes (or, when that is gone, to `returnTo`, a selector).
import { html, useLayoutEffect, useRef } from '/vendor/preact.js';

const focusableSelector =
  'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// The controls of `box` that Tab reaches, in order.
const focusables = (box) =>
  [...box.querySelectorAll(focusableSelector)].filter(
    (e) => !e.disabled && e.getClientRects().length > 0,
  );

// Where the focus goes in a dialog that opens: its first control, else the dialog itself.
const focusInside = (box) => (focusables(box)[0] ?? box).focus();

export function Dialog({ class: className = 'dialog', id, label, returnTo, children }) {
  const box = useRef(null);
  useLayoutEffect(() => {
    const opener = document.activeElement;
    const el = box.current;
    focusInside(el);
    // A dialog opened above this one keeps its own focus.
    const keep = (event) => {
      if (!el.contains(event.target) && !event.target.closest?.('[aria-modal="true"]'))
        focusInside(el);
    };
    document.addEventListener('focusin', keep);
    return () => {
      document.removeEventListener('focusin', keep);
      // After this dialog has left the page, so that the focus does not come straight back.
      queueMicrotask(() => {
        const back =
          opener && opener !== document.body && opener.isConnected
            ? opener
            : returnTo
              ? document.querySelector(returnTo)
              : null;
        back?.focus();
      });
    };
  }, []);
  const onKeyDown = (event) => {
    if (event.key !== 'Tab') return;
    const list = focusables(box.current);
    if (list.length === 0) {
      event.preventDefault();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const at = document.activeElement;
    if (event.shiftKey && (at === first || at === box.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && at === last) {
      event.preventDefault();
      first.focus();
    }
  };
  return html`<div class=${className} id=${id} role="dialog" aria-modal="true" aria-label=${label}
    tabindex="-1" ref=${box} onKeyDown=${onKeyDown}>${children}</div>`;
}
