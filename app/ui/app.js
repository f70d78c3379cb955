// The page's root: builds the bridge object, follows the program's events, reads its status and
// shows the screen of the status's stage.
import { html, useEffect, useRef, useState } from '/vendor/preact.js';
import { openApi } from './api.js';
import { LoginView, SignupView } from './sign_in.js';
import { LinkView } from './link_view.js';
import { MainView } from './main_view.js';
import { rejectionText as failureText } from './text.js';

// The program's built-in relay address, shown until the first status read answers.
export const defaultServer = 'https://relay.quendal.org';

// How long "connected again" stays on screen.
const connectedShownMs = 4000;

export function App() {
  const [api, setApi] = useState(null);
  const [status, setStatus] = useState({ stage: 'login', server: defaultServer });
  const [error, setError] = useState('');
  const [connection, setConnection] = useState('');
  const [busy, setBusy] = useState(false);
  const [started, setStarted] = useState(false);

  // Read by the actions, which run across renders.
  const apiRef = useRef(null);
  const statusRef = useRef(status);
  const clearing = useRef(null);
  const reads = useRef({ started: 0, shown: 0 });

  const showStatus = (next) => {
    statusRef.current = next;
    setStatus(next);
  };

  // Reads the status; the answer of the newest read wins over older ones that come later.
  const refreshStatus = async () => {
    const a = apiRef.current;
    if (!a) return;
    const n = ++reads.current.started;
    try {
      const next = await a.status();
      if (n > reads.current.shown) {
        reads.current.shown = n;
        showStatus(next);
      }
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const onConnection = (event) => {
    if (clearing.current !== null) {
      clearTimeout(clearing.current);
      clearing.current = null;
    }
    setConnection(event.message);
    if (event.state === 'connected') {
      clearing.current = setTimeout(() => {
        clearing.current = null;
        setConnection('');
      }, connectedShownMs);
    }
  };

  useEffect(() => {
    (async () => {
      let a;
      try {
        a = await openApi();
      } catch (failure) {
        setError(failureText(failure));
        setStarted(true);
        return;
      }
      apiRef.current = a;
      setApi(a);
      try {
        await a.onChanged(() => {
          refreshStatus();
        });
        await a.onError((text) => setError(text));
        await a.onConnection(onConnection);
      } catch (failure) {
        setError(failureText(failure));
      }
      await refreshStatus();
      setStarted(true);
    })();
  }, []);

  // Runs one of the root's own actions: busy while it runs, its failure in the error line, and
  // the status read again afterwards in every case.
  const act = async (steps) => {
    if (!apiRef.current) return;
    setBusy(true);
    setError('');
    try {
      await steps(apiRef.current);
    } catch (failure) {
      setError(failureText(failure));
    }
    setBusy(false);
    await refreshStatus();
  };

  // Set by Cancel on the waiting screen: the sign-in's own failure then is no news.
  const loginCancelled = useRef(false);
  const onLogin = (provider, serverText) =>
    act(async (a) => {
      loginCancelled.current = false;
      const server = String(serverText ?? '').trim();
      if (server !== '' && server !== statusRef.current.server) await a.setServer(server);
      if (loginCancelled.current) return;
      try {
        await a.login(provider);
      } catch (failure) {
        if (!loginCancelled.current) throw failure;
      }
    });

  // Ends the sign-in waiting for the browser; the login's answer then brings the buttons back.
  const onCancelLogin = async () => {
    const a = apiRef.current;
    if (!a) return;
    loginCancelled.current = true;
    try {
      await a.backToLogin();
    } catch (failure) {
      loginCancelled.current = false;
      setError(failureText(failure));
    }
  };

  const onSignup = (displayName, nickname, invitation) =>
    act(async (a) => {
      const trimmed = String(invitation ?? '').trim();
      await a.signup(displayName, nickname, trimmed === '' ? null : trimmed);
    });

  const onSuggestDigits = async () => {
    const a = apiRef.current;
    if (!a) return '';
    try {
      return await a.suggestDigits();
    } catch (failure) {
      setError(failureText(failure));
      return '';
    }
  };

  const onBackToLogin = () => act((a) => a.backToLogin());

  if (!started) return html`<div class="boot">Starting quendal…</div>`;
  switch (status.stage) {
    case 'login':
      return html`<${LoginView} status=${status} busy=${busy} error=${error} onLogin=${onLogin}
        onCancel=${onCancelLogin} />`;
    case 'signup':
      return html`<${SignupView}
        email=${status.email ?? ''}
        busy=${busy}
        error=${error}
        onSignup=${onSignup}
        onSuggestDigits=${onSuggestDigits}
      />`;
    case 'link':
      if (!api) return null;
      return html`<${LinkView}
        api=${api}
        message=${status.message ?? ''}
        error=${error}
        busy=${busy}
        startOverPending=${status.startOverPending ?? false}
        onBackToLogin=${onBackToLogin}
      />`;
    default:
      if (!api) return null;
      return html`<${MainView}
        api=${api}
        name=${status.name}
        nickname=${status.nickname}
        error=${error}
        connection=${connection}
        signedOut=${status.signedOut ?? false}
      />`;
  }
}
