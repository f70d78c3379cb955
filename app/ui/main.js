// The page's script: mounts the root into the shell's #app element.
import { html, render } from '/vendor/preact.js';
import { App } from './app.js';

const root = document.getElementById('app');
if (!root) throw new Error('#app is missing from index.html');
render(html`<${App} />`, root);
