// Calls the program's commands by name through the web view's bridge.

const bridge = () => window.__QUENDAL__;

// True inside the program's web view, where the bridge object is present.
export const insideApp = () => typeof window !== 'undefined' && !!bridge();

// Calls `command` with one object of named arguments; resolves with the command's answer, or
// rejects with its error value.
export const invoke = (command, args = {}) => bridge().invoke(command, args);
