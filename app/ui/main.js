// The page's script: until the screens arrive, it asks the program for its status through the
// bridge and shows the answer.
const root = document.getElementById('app');
const main = document.createElement('main');
const heading = document.createElement('h1');
heading.textContent = 'quendal';
const line = document.createElement('p');
line.id = 'status';
line.className = 'note';
line.textContent = 'Asking the program for its status…';
main.append(heading, line);
root.append(main);

const showError = (text) => {
  line.textContent = text;
  line.classList.add('bad');
};

if (!window.__QUENDAL__) {
  showError('Error: quendal must run inside its app');
} else {
  Promise.all([import('./core.js'), import('./event.js')]).then(
    ([core, events]) => {
      events.listen('error', (e) => showError(String(e.payload))).catch((e) => showError(String(e)));
      core.invoke('status', {}).then(
        (status) => { line.textContent = 'Status: ' + JSON.stringify(status); },
        (error) => showError(String(error)),
      );
    },
    (error) => showError(String(error)),
  );
}
