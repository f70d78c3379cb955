// Small text functions of the main view: avatar initials and the three ways a time is shown.
// Times are whole milliseconds since 1970, shown in the local time zone and the web view's
// default locale.

// Up to two letters for an avatar: the first characters of the first and the last run of ASCII
// letters and digits; a text without any such run gives its own first character; "?" for none.
export const initials = (text) => {
  const whole = String(text ?? '');
  const pieces = whole.split(/[^A-Za-z0-9]+/).filter((p) => p !== '');
  const first = pieces.length ? pieces[0] : whole;
  const last = pieces.length >= 2 ? pieces[pieces.length - 1] : '';
  const letters = (Array.from(first)[0] ?? '') + (Array.from(last)[0] ?? '');
  return letters === '' ? '?' : letters.toUpperCase();
};

// Made once: the locale and time zone do not change while the page lives.
const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const dayMonth = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'long' });

// The time of day, two-digit hour and minute, never a date ("09:41 AM", "09:41").
export const timeOfDay = (ms) => clock.format(new Date(ms));

// The locale's medium date with its short time ("Mar 4, 2026, 9:41 AM").
export const dateAndTime = (ms) => dateTime.format(new Date(ms));

// The day as a number and the month's full name, in the locale's order ("March 4", "4 March").
export const dayAndMonth = (ms) => dayMonth.format(new Date(ms));

// A file's size: bytes, whole KB, or MB with one decimal.
export const sizeText = (size) => {
  if (size < 1024) return `${size} B`;
  if (size < 1048576) return `${Math.round(size / 1024)} KB`;
  return `${(size / 1048576).toFixed(1)} MB`;
};

// A name that another person chose, with its bidi embedding, override and isolate controls
// (U+202A-U+202E, U+2066-U+2069) replaced by visible marks ("‹RLO›").
const marks = {
  '\u202A': '‹LRE›',
  '\u202B': '‹RLE›',
  '\u202C': '‹PDF›',
  '\u202D': '‹LRO›',
  '\u202E': '‹RLO›',
  '\u2066': '‹LRI›',
  '\u2067': '‹RLI›',
  '\u2068': '‹FSI›',
  '\u2069': '‹PDI›',
};

export const markedName = (text) =>
  String(text ?? '').replace(/[\u202A-\u202E\u2066-\u2069]/g, (c) => marks[c]);

// A rejected command as the page shows it: the program's error value is its sentence already;
// anything else in its text form ("Error: …").
export const rejectionText = (failure) => (typeof failure === 'string' ? failure : String(failure));

// A long text, such as a folder's path, cut in the middle to at most `most` characters with an
// ellipsis, so that both its start and its last names show.
export const middleCut = (text, most = 48) => {
  const chars = Array.from(String(text ?? ''));
  if (chars.length <= most) return chars.join('');
  const tail = Math.ceil((most - 1) / 2);
  const head = most - 1 - tail;
  return chars.slice(0, head).join('') + '…' + chars.slice(chars.length - tail).join('');
};
