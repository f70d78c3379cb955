// Names that other people choose (display names, nicknames, room and file names, mentions) as
// the page shows them: each in a bidi isolate of its own, so that it cannot reorder the text
// around it, and with its embedding, override and isolate controls shown as visible marks, so
// that "photo\u202Egnp.exe" cannot pass for "photoexe.png".
import { html } from '/vendor/preact.js';
import { markedName } from './text.js';

// The name as a template piece: its marked text inside a <bdi>.
export const isolatedName = (text) => html`<bdi>${markedName(text)}</bdi>`;
