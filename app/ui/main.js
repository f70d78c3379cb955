// Placeholder page: asks the program for its status through the bridge and shows the answer.
const line = document.getElementById('status');
const bridge = window.__QUENDAL__;
if (!bridge) {
  line.textContent = 'Error: quendal must run inside its app';
  line.classList.add('bad');
} else {
  bridge.invoke('status', {}).then(
    (status) => { line.textContent = 'Status: ' + JSON.stringify(status); },
    (error) => { line.textContent = String(error); line.classList.add('bad'); },
  );
  bridge.listen('error', (e) => { line.textContent = String(e.payload); line.classList.add('bad'); });
}
