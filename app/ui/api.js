// The page's one bridge object: a method for each of the program's commands and a subscription
// for each event the page listens to.

// Each row: the method's name, then its argument keys in the order the method takes them. A key
// ending in '?' is sent as null when the caller gives nothing (or null) for it; every other key
// is sent exactly as given. The command's name is the method's name in snake case.
export const methods = [
  ['status'],
  ['setServer', 'server'],
  ['login', 'provider'],
  ['backToLogin'],
  ['signup', 'displayName', 'nickname', 'invitation?'],
  ['suggestDigits'],
  ['ownNames', 'room?'],
  ['setDisplayName', 'name'],
  ['setRoomDisplayName', 'room', 'name?'],
  ['notifyLevel', 'room'],
  ['setNotifyLevel', 'room', 'level'],
  ['notificationsAvailable'],
  ['rooms'],
  ['messages', 'room', 'count?', 'before?', 'from?', 'around?'],
  ['forgetFailedPost', 'room', 'id'],
  ['search', 'query', 'room?'],
  ['members', 'room'],
  ['roomRights', 'room'],
  ['renameRoom', 'room', 'name'],
  ['setRoomDescription', 'room', 'description'],
  ['makeAdmin', 'room', 'member'],
  ['unmakeAdmin', 'room', 'member'],
  ['passOwnership', 'room', 'member'],
  ['removeMember', 'room', 'member'],
  ['leaveRoom', 'room'],
  ['deleteRoom', 'room'],
  ['addPerson', 'room', 'name'],
  ['startPrivateChat', 'room', 'member'],
  ['createRoom', 'name'],
  ['post', 'room', 'text', 'mentions'],
  ['sync'],
  ['backupStatus'],
  ['backupTurnOn', 'dropboxKind?'],
  ['backupTurnOff'],
  ['backupPickFolder'],
  ['agentPickFolder'],
  ['backupNewRecoveryKey'],
  ['backUpNow'],
  ['restoreList'],
  ['restorePickFolder'],
  ['restoreFromBackup', 'key', 'place', 'folderName'],
  ['startOverCheck'],
  ['startOver'],
  ['deleteAccount', 'provider'],
  ['deleteAccountCancel'],
  ['removeThisCopy'],
  ['keyChanges'],
  ['acceptKeyChange', 'newKeyHex'],
  ['keyCode'],
  ['openLink', 'url'],
  ['deviceName'],
  ['linkDevice', 'code'],
  ['devices'],
  ['removeDevice', 'id'],
  ['linkShowCode'],
  ['linkShowQr'],
  ['linkWait'],
  ['linkCancel'],
  ['linkApprove'],
  ['linkDecline'],
  ['setRoomInView', 'room'],
  ['pendingAttachments', 'room'],
  ['pickAttachments', 'room'],
  ['removeAttachment', 'room', 'id'],
  ['confirmAttachmentAsFile', 'room', 'id'],
  ['sendWithAttachments', 'room', 'text', 'mentions'],
  ['saveFile', 'room', 'message', 'index'],
  ['exportMyData'],
  ['fetchFile', 'room', 'message', 'index'],
  ['askOtherDevices', 'room', 'message', 'index'],
  ['photoData', 'room', 'message', 'index'],
  ['mdFile', 'room', 'message', 'index'],
  ['storageReport'],
  ['storagePlan', 'room', 'photos', 'files'],
  ['applyKeep', 'room', 'photos', 'files'],
  ['agents'],
  ['createAgent', 'name'],
  ['renameAgent', 'id', 'name'],
  ['deleteAgent', 'id'],
  ['outsideRequestPreview', 'line'],
  ['addOutsideAgent', 'line'],
  ['installForClaudeCode'],
  ['removeFromClaudeCode'],
  ['agentSetup', 'id'],
  ['setAgentSetup', 'id', 'setup'],
  ['providers'],
  ['addProvider', 'kind', 'baseUrl?', 'key?'],
  ['removeProvider', 'id'],
  ['models', 'id'],
  ['testAgent', 'id'],
  ['roomAgents', 'room'],
  ['addAgentToRoom', 'room', 'id'],
  ['removeAgentFromRoom', 'room', 'id'],
  ['setAgentsAllowed', 'room', 'member', 'allowed'],
  ['agentRoomSettings', 'id', 'room'],
  ['setAgentRoom', 'id', 'room', 'reacts', 'answers', 'files'],
  ['setAgentLimit', 'id', 'perMinute'],
  ['setAgentCeiling', 'room', 'perMinute'],
  ['setSuspicious', 'room', 'off'],
  ['setAgentFiles', 'room', 'rule'],
  ['resumeRoom', 'room'],
  ['roomPauseCount', 'room'],
  ['requestAnswer', 'room', 'agent', 'messages', 'mode'],
  ['answerRequestStatus', 'agent', 'request'],
  ['drafts'],
  ['sendDraft', 'id', 'text', 'edited', 'confirmed'],
  ['discardDraft', 'id'],
  ['invites'],
  ['makeInvite'],
  ['sendInviteMail', 'email'],
  ['takeBackInvite', 'id'],
  ['faultReportText', 'note?'],
  ['sendFaultReport', 'note?'],
  ['checkUpdate'],
  ['installUpdate'],
];

// The command a method calls: `ownNames` calls `own_names`.
export const commandName = (method) => method.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());

// Each subscription: its name, the event, and what the callback receives of the payload.
const asText = (payload) => (typeof payload === 'string' ? payload : JSON.stringify(payload));
const same = (payload) => [payload];
const subscriptions = [
  ['onChanged', 'changed', () => []],
  ['onError', 'error', (payload) => [asText(payload)]],
  ['onConnection', 'connection', same],
  ['onLink', 'link', same],
  ['onAttachments', 'attachments', same],
  ['onFocusMessage', 'focus-message', same],
  ['onOpenMessage', 'open-message', same],
];

// True when the page runs inside the program's web view, whose bridge object is then present.
export const insideApp = () =>
  typeof window !== 'undefined' && window !== null && !!window.__QUENDAL__;

const build = (invoke, listen) => {
  const api = {};
  const method = ([name, ...keys]) => {
    const command = commandName(name);
    api[name] = (...given) => {
      const args = {};
      keys.forEach((key, i) => {
        if (key.endsWith('?')) args[key.slice(0, -1)] = given[i] ?? null;
        else args[key] = given[i];
      });
      return invoke(command, args);
    };
  };
  // The subscriptions sit between applyKeep and agents.
  const split = methods.findIndex(([name]) => name === 'agents');
  methods.slice(0, split).forEach(method);
  for (const [name, event, handOn] of subscriptions) {
    api[name] = (callback) =>
      listen(event, (envelope) => callback(...handOn(envelope.payload))).then((end) => () => {
        end();
      });
  }
  methods.slice(split).forEach(method);
  return api;
};

// Resolves to a new `api` object; outside the program's web view it fails with "quendal must run
// inside its app" and loads nothing.
export const openApi = async () => {
  if (!insideApp()) throw new Error('quendal must run inside its app');
  const [core, events] = await Promise.all([import('./core.js'), import('./event.js')]);
  return build(core.invoke, events.listen);
};
