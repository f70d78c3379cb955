// What a person is using inside a scrolling box, so that content coming, going or growing around
// it does not move it away from under the pointer: the element under the pointer while the
// pointer is over the box (not while it only rests there as the person types elsewhere) or while
// a press that began in the box lasts; else the element inside the box that holds the keyboard's
// focus.
import { useLayoutEffect, useRef } from '/vendor/preact.js';

// The box's use: `handlers` go on the box element; `box` is a ref to it. `release()` runs once
// the box is no longer used (the pointer left, the press ended, the focus went, typing began
// elsewhere), and `moved()` when the pointer came onto another element inside it.
export function useInUse(box, release, moved) {
  const made = useRef(null);
  const calls = useRef({});
  calls.current.release = release;
  calls.current.moved = moved;
  if (!made.current) {
    const u = { over: false, resting: false, pressed: false, x: 0, y: 0, target: null };
    const fire = (name) => calls.current[name]?.();
    const at = (e) => {
      u.over = true;
      u.resting = false;
      u.x = e.clientX;
      u.y = e.clientY;
      if (e.target !== u.target) {
        u.target = e.target;
        fire('moved');
      }
    };
    const unwatch = () => {
      window.removeEventListener('pointerup', up, true);
      window.removeEventListener('pointercancel', up, true);
    };
    const up = () => {
      unwatch();
      u.pressed = false;
      fire('release');
    };
    // The focus counts where the person works with the keyboard: in a text field, or shown
    // (not the focus a click leaves on a card or a button).
    const focusIn = () => {
      const inside = box.current;
      const f = document.activeElement;
      if (!inside || !f || f === inside || !inside.contains(f)) return false;
      if (f.matches('textarea, input, [contenteditable]')) return true;
      try {
        return f.matches(':focus-visible');
      } catch {
        return false;
      }
    };
    const pointed = () => (u.over && !u.resting) || u.pressed;
    made.current = {
      // Whether the box is in use now.
      using: () => pointed() || focusIn(),
      // The element in use inside the box, or null.
      element: () => {
        const inside = box.current;
        if (!inside) return null;
        if (pointed()) {
          const el = document.elementFromPoint(u.x, u.y);
          return el && el !== inside && inside.contains(el) ? el : null;
        }
        return focusIn() ? document.activeElement : null;
      },
      handlers: {
        onPointerEnter: at,
        onPointerMove: at,
        onPointerLeave: () => {
          u.over = false;
          u.target = null;
          fire('release');
        },
        onPointerDown: (e) => {
          at(e);
          if (u.pressed) return;
          u.pressed = true;
          window.addEventListener('pointerup', up, true);
          window.addEventListener('pointercancel', up, true);
        },
        // Where the focus went is settled once the change is over.
        onfocusout: () => setTimeout(() => fire('release'), 0),
      },
      // A key pressed outside the box: the person types elsewhere, and the pointer only rests.
      typedElsewhere: (e) => {
        if (!u.over || u.resting || (box.current && box.current.contains(e.target))) return;
        u.resting = true;
        fire('release');
      },
      end: unwatch,
    };
  }
  const use = made.current;
  useLayoutEffect(() => {
    window.addEventListener('keydown', use.typedElsewhere, true);
    return () => {
      window.removeEventListener('keydown', use.typedElsewhere, true);
      use.end();
    };
  }, []);
  return use;
}

// The child of `inside` that holds `el` (or is it), or null.
export const childHolding = (inside, el) => {
  let at = el;
  while (at && at.parentElement !== inside) at = at.parentElement;
  return at;
};

// Where `el` stands below the top of the box `c`, in pixels.
export const offsetIn = (c, el) => el.getBoundingClientRect().top - c.getBoundingClientRect().top;
