// The messenger's screen once the account is set up here: the side bar, the room area and one
// side panel, the state they share, the room head with its banners, the panels' openers and
// closers, the overlays' places, and the room the user is looking at as the program sees it.
//
// Other modules draw parts of this screen; they are loaded once for the page, and a module that
// is not there (yet), or an export it lacks, leaves its place empty. Each part is handed ALL of
// the screen's shared state and operations as properties (the names of `screen` in Frame); the
// comment at each place names what that part mainly reads. A module may keep state of its own
// inside this screen through a hook, which the frame calls on every render with `screen` and
// whose answer every part gets as the property named below:
//
//   /room_list.js     useRoomList(screen) -> lists: searchOpen, closeSearch, foundMessage, ...
//                     SearchBox, RoomSections (side bar), SearchView (room area), SyncButton
//   /message_list.js  useMessageList() -> messageState: messageList, lastRoomRead,
//                     shownSuspicious, readMessages(api, room, selected), clearMessages,
//                     showSuspicious; MessageList (the scrolling column #messages)
//   /composer.js      useComposer(screen) -> composer; Composer (the composer block)
//   /open_link.js     useLinks({api, setPageError, roomMessages, openMarkdownFile}) -> links;
//                     LinkLayer (the link notice and the open-link dialog)
//   /room_menu.js     useRoomMenu(screen) -> roomMenu; RoomMenu (under "Room"), RenameEditor,
//                     RoomConfirm (the confirmation of leaving or deleting)
//   /members_panel.js useMemberActions(screen) -> memberActions (with agentActions, the room's
//                     agents' part of room_agents.js); MembersPanel (the Members panel's rows,
//                     "Add a person", the agent rows, "Add my agent" and the guard rails),
//                     ConfirmAction (the room-action dialog), PauseBanner (under the messages)
//   /key_notices.js   useKeyNotices(screen) -> keyNotices: summary, accepting, notices, ...;
//                     KeyNotices (above the messages; the members panel draws the small form)
//   /devices_panel.js useDevices(screen) -> devicesPart (the link steps, the "link" event,
//                     removing); DevicesPanel (the Devices panel), RemoveDevice (its dialog)
//   /files_view.js    useFiles(screen) -> files (the picture cache, file errors, file actions,
//                     the viewer's state; renderFiles draws a card's files); PictureOverlay,
//                     MarkdownViewer
//   /account_settings.js NameSection, KeyCodeSection, NotificationsSection, InviteSection
//                     (Settings' first sections), RoomNameField (the Members panel)
//   /app_settings.js  useAppSettings(screen) -> appSettings (updates, the export, the fault
//                     report, the deletion); UpdatesSection, ReportSection, ExportSection,
//                     DeleteSection (Settings), ReportOverlay, DeletionOverlay
//   /storage_settings.js StorageSection (Settings' "Storage on this computer")
//   /backup_settings.js BackupSection (Settings' "Backup": backupStatus, backupChecking,
//                     backupActionRunning, recoveryKey, recoveryKeyWritten, panelOpenings)
//   /agents_panel.js  useAgents(screen) -> agentsPart (the panel's fields, busy flags, rename,
//                     delete and posting limits; the setup overlay's state, saving, Models and
//                     the Test); AgentsPanel (the My agents panel), AgentSetupOverlay
//   /outside_agents.js useOutsideAgent(screen) -> outsidePart (the request line, its preview,
//                     the added agent); OutsideAgentSection (drawn by AgentsPanel)
//   /providers_section.js useProviders(screen) -> providersPart (the new provider's fields,
//                     the two-press Remove); ProvidersSection (drawn by AgentsPanel)
//   /coding_sessions.js useCodingSessions(screen) -> codingPart; CodingSessionsSection
//                     (Settings' "Coding sessions")
//   /agent_asks.js    useAsks(screen) -> asks (the requests and their polling, the cards'
//                     edits and sends); SelectToggle (room head), AskBlocks (the composer
//                     area's top: drafts, request bar, select bar)
import { html, useEffect, useRef, useState } from '/vendor/preact.js';
import { dateAndTime, initials, markedName, rejectionText } from './text.js';
import { isolatedName } from './names.js';

const partModules = {
  roomList: '/room_list.js',
  messageList: '/message_list.js',
  composer: '/composer.js',
  links: '/open_link.js',
  roomMenu: '/room_menu.js',
  members: '/members_panel.js',
  keyNotices: '/key_notices.js',
  devices: '/devices_panel.js',
  account: '/account_settings.js',
  files: '/files_view.js',
  appSettings: '/app_settings.js',
  storage: '/storage_settings.js',
  backup: '/backup_settings.js',
  agents: '/agents_panel.js',
  outside: '/outside_agents.js',
  providers: '/providers_section.js',
  coding: '/coding_sessions.js',
  asks: '/agent_asks.js',
};
let partsLoading = null;
const loadParts = () => {
  partsLoading ??= Promise.all(
    Object.entries(partModules).map(([key, path]) =>
      import(path).then(
        (m) => [key, m],
        () => [key, {}],
      ),
    ),
  ).then((entries) => Object.fromEntries(entries));
  return partsLoading;
};

// Draws export `name` of a loaded part module with all of `props`, or nothing.
const part = (module, name, props) => {
  const Part = module?.[name];
  return Part ? html`<${Part} ...${props} />` : null;
};

// Stand-ins while a module with a hook is not there: no search, a message list of its own, no
// composer or link state.
const noLists = { searchOpen: false, closeSearch: () => {}, foundMessage: null };
const useNoLists = () => noLists;
const useNothing = () => null;
const useOwnMessages = () => {
  const [messageList, setMessageList] = useState([]);
  const [lastRoomRead, setLastRoomRead] = useState(null);
  const [shownSuspicious, setShownSuspicious] = useState(() => new Set());
  const readMessages = async (api, room, selected) => {
    const rows = await api.messages(room);
    if (selected() !== room) return false;
    setMessageList(rows);
    setLastRoomRead(room);
    return true;
  };
  return {
    messageList,
    lastRoomRead,
    shownSuspicious,
    readMessages,
    clearMessages: () => setMessageList([]),
    showSuspicious: (id) => setShownSuspicious((shown) => new Set(shown).add(id)),
  };
};

// The plain sentence for a post refused by the room's rule against messages that look
// suspicious, with what was found; null for any other text.
export const roomRuleRefusal = (text) => {
  const found = /this room does not allow messages that look suspicious: (.+)$/s.exec(text ?? '');
  return found
    ? "This room's rule does not allow messages that look suspicious, and this one does: " +
        found[1]
    : null;
};

// The most notices kept for the rooms at once.
const roomNoticesMost = 20;

// The side panels; `sidePanel` is one of these or null.
export const panels = { members: 'members', devices: 'devices', settings: 'settings', agents: 'agents' };

const panelTitles = {
  members: 'Members',
  devices: 'Devices',
  settings: 'Settings',
  agents: 'My agents',
};

const notConfirmedText =
  'You joined this room through an invitation. It counts as confirmed once you read a message ' +
  'from someone other than you and the person who added you. Until then your agents do not ' +
  'answer here on their own.';
const cannotWrite = ' You can read what you have; nobody can write here any more.';
const signedOutText =
  'This computer was signed out of your account. It can no longer post or get new messages.';
const signedOutNote =
  'Link it anew from one of your other devices (its copy of the account is removed first, then ' +
  "you sign in), or remove this computer's copy of the account.";

// Settings' sections in their order; their content comes from the parts of each section.
const settingsSections = [
  'Your name',
  'Your key code',
  'Notifications',
  'Invite friends',
  'Updates',
  'Report a problem',
  'Download my data',
  'Delete my account',
  'Backup',
  'Storage on this computer',
  'Coding sessions',
];
// The part module and export that draw a section's content.
const settingsParts = {
  'Your name': ['account', 'NameSection'],
  'Your key code': ['account', 'KeyCodeSection'],
  Notifications: ['account', 'NotificationsSection'],
  'Invite friends': ['account', 'InviteSection'],
  Updates: ['appSettings', 'UpdatesSection'],
  'Report a problem': ['appSettings', 'ReportSection'],
  'Download my data': ['appSettings', 'ExportSection'],
  'Delete my account': ['appSettings', 'DeleteSection'],
  Backup: ['backup', 'BackupSection'],
  'Storage on this computer': ['storage', 'StorageSection'],
  'Coding sessions': ['coding', 'CodingSessionsSection'],
};

// Not yet reported to the program (distinct from null, which reports no room in view).
const nothingReported = Symbol('nothing reported');

// The room that a page loaded again after its web process ended opens first: the program names
// it in the page's address ("#room=" and the id).
const roomFromAddress = () => {
  const found = /^#room=([0-9A-Za-z_-]{1,64})$/.exec(window.location.hash ?? '');
  return found ? found[1] : null;
};

// State whose latest value the operations read across awaits: the value and a setter that
// updates both the render state and the ref at once.
const useLive = (initial) => {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  const set = (next) => {
    ref.current = next;
    setValue(next);
  };
  return [value, set, ref];
};

// Shows the frame once the parts' modules are loaded (at once after the first time), so that
// the parts' hooks are called the same way on every render.
export function MainView(props) {
  const [parts, setParts] = useState(null);
  useEffect(() => {
    let live = true;
    loadParts().then((loaded) => live && setParts(loaded));
    return () => {
      live = false;
    };
  }, []);
  return parts ? html`<${Frame} ...${props} parts=${parts} />` : null;
}

function Frame({ api, name, nickname, error = '', connection = '', signedOut = false, parts }) {
  // The frame's shared state.
  const [roomList, setRoomList] = useState([]);
  const [selectedRoom, setSelectedRoom, selectedRef] = useLive(roomFromAddress());
  const [pageError, setPageError] = useState('');
  const [busy, setBusy] = useState(false);
  const [sidePanel, setSidePanel, sidePanelRef] = useLive(null);
  const [notConfirmedShown, setNotConfirmedShown] = useState(false);
  const reportedRoomInView = useRef(nothingReported);
  // Counts the openers' runs, so panel content can reset what an opener resets.
  const [panelOpenings, setPanelOpenings] = useState(0);

  // The selected room's data, read by reloadRooms and chooseRoom.
  const messageState = (parts.messageList.useMessageList ?? useOwnMessages)();
  const messages = messageState.messageList;
  const [pendingAttachments, setPendingAttachments] = useState([]);
  const [attachmentError, setAttachmentError] = useState('');
  const [keyChanges, setKeyChanges] = useState([]);
  const [keyChangesError, setKeyChangesError] = useState('');
  const [roomRights, setRoomRights] = useState(null);
  const [roomPauseCount, setRoomPauseCount] = useState(0);
  const [notifyLevel, setNotifyLevel] = useState('all');
  const [notifyLevelError, setNotifyLevelError] = useState('');
  const [members, setMembers] = useState([]);
  // True once the last members request answered and no newer one is under way.
  const [membersRead, setMembersRead] = useState(false);
  const [membersRoom, setMembersRoom] = useState(null); // the room `members` belongs to
  const membersAsked = useRef(0);
  const [membersError, setMembersError] = useState('');
  const [membersNote, setMembersNote] = useState('');
  const [roomAgents, setRoomAgents] = useState([]);
  const [roomAgentsError, setRoomAgentsError] = useState('');
  // What the program told about a room's messages while the window was open (an agent that
  // waits to be asked, one a suspicious message stopped): {room, message, text}, newest last.
  const [roomNotices, setRoomNotices] = useState([]);
  const [roomNames, setRoomNames] = useState(null); // ownNames with the room
  const [roomNameError, setRoomNameError] = useState('');
  const [drafts, setDrafts] = useState([]);
  const [draftsError, setDraftsError] = useState('');

  // What belongs to the room shown; chooseRoom resets it.
  const [dismissedKeyChanges, setDismissedKeyChanges] = useState([]);
  const [memberMenu, setMemberMenu] = useState(null);
  const [roomMenuOpen, setRoomMenuOpen] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [renameSaving, setRenameSaving] = useState(false);
  const [selectMode, setSelectMode] = useState(false);
  const [selectedMessages, setSelectedMessages] = useState([]);
  const [agentChoice, setAgentChoice] = useState(null);
  const [draftsHandledNote, setDraftsHandledNote] = useState('');
  const [reattachNote, setReattachNote] = useState('');
  // Kept across rooms for the life of the screen.
  const [composedText, setComposedText] = useState('');
  const [mentionTable, setMentionTable] = useState({});

  // Panels' data.
  const [devices, setDevices] = useState([]);
  // Whether the list and the backup status of this opening of Devices have been read.
  const [devicesRead, setDevicesRead] = useState(false);
  const [devicesError, setDevicesError] = useState('');
  const [removeDeviceError, setRemoveDeviceError] = useState('');
  const [linkCancel, setLinkCancel] = useState(null); // a function while a link code waits
  const [linkStepRunning, setLinkStepRunning] = useState(false);
  const linkHandler = useRef(null);
  const [backupStatus, setBackupStatus] = useState(null);
  const [backupChecking, setBackupChecking] = useState(false);
  const [backupError, setBackupError] = useState('');
  const [backupActionRunning, setBackupActionRunning] = useState(false);
  const [recoveryKey, setRecoveryKey, recoveryKeyRef] = useLive('');
  const [recoveryKeyWritten, setRecoveryKeyWritten, recoveryKeyWrittenRef] = useLive(false);
  const [ownNames, setOwnNames] = useState(null); // ownNames without a room
  const [namesError, setNamesError] = useState('');
  const [storageReport, setStorageReport] = useState(null);
  const [storageError, setStorageError] = useState('');
  const [keyCode, setKeyCode] = useState('');
  const [keyCodeError, setKeyCodeError] = useState('');
  const [notificationsAvailable, setNotificationsAvailable] = useState(true);
  const [invites, setInvites] = useState(null);
  const [invitesError, setInvitesError] = useState('');
  const [agents, setAgents] = useState([]);
  const [providers, setProviders] = useState([]);
  const [agentsError, setAgentsError] = useState('');
  const [agentsNote, setAgentsNote] = useState('');

  // Overlays: each shows exactly while its state is set (the link notice and the open-link
  // dialog are the links part's).
  const [roomAction, setRoomAction] = useState(null);
  const [deviceToRemove, setDeviceToRemove] = useState(null);
  const [picture, setPicture, pictureRef] = useLive(null);
  const [faultReportOpen, setFaultReportOpen] = useState(false);
  const [deletionOpen, setDeletionOpen] = useState(false);
  const [markdownFile, setMarkdownFile, markdownFileRef] = useLive(null);
  const [agentSetup, setAgentSetup] = useState(null);

  // Derived values.
  const currentRoom = roomList.find((r) => r.id === selectedRoom) ?? null;
  const isPrivateChat = !!currentRoom && currentRoom.private === true;
  const otherPersonLeft =
    isPrivateChat && membersRead && membersRoom === selectedRoom && !members.some((m) => !m.me);
  const unconfirmed = !!currentRoom && currentRoom.confirmed === false;
  const roomWritable =
    !signedOut && !currentRoom?.deleted && !currentRoom?.left && !otherPersonLeft;

  // The recovery key shown in Settings and not yet ticked as written down holds the panels.
  const guardHolds = () =>
    sidePanelRef.current === panels.settings &&
    recoveryKeyRef.current !== '' &&
    !recoveryKeyWrittenRef.current;

  // Applies an answer for `room` only while it is still the selected one.
  const still = (room) => room === selectedRef.current;

  // Reads the selected room's messages again; an answer for a room no longer selected is dropped.
  // Rejects with the failure.
  const readMessages = async (room = selectedRef.current) => {
    if (!room) return;
    await latest.current.messageState.readMessages(api, room, () => selectedRef.current);
  };
  const readPendingAttachments = async (room = selectedRef.current) => {
    if (!room) return;
    const list = await api.pendingAttachments(room);
    if (still(room)) {
      setPendingAttachments(list);
      setAttachmentError('');
    }
  };
  const readKeyChanges = async () => {
    try {
      setKeyChanges(await api.keyChanges());
      setKeyChangesError('');
    } catch (failure) {
      setKeyChangesError(rejectionText(failure));
    }
  };
  const readRoomRights = async (room = selectedRef.current) => {
    const rights = await api.roomRights(room);
    if (still(room)) setRoomRights(rights);
  };
  const readPauseCount = async (room) => {
    let count = 0;
    try {
      count = await api.roomPauseCount(room);
    } catch {
      count = 0;
    }
    if (still(room)) setRoomPauseCount(count);
  };
  const readNotifyLevel = async (room) => {
    try {
      const level = await api.notifyLevel(room);
      if (still(room)) {
        setNotifyLevel(level);
        setNotifyLevelError('');
      }
    } catch (failure) {
      if (still(room)) setNotifyLevelError(rejectionText(failure));
    }
  };
  // Members then the room's agents; a failure of members rejects.
  const readMembers = async (room = selectedRef.current) => {
    const asked = ++membersAsked.current;
    setMembersRead(false);
    const list = await api.members(room);
    // Another room was chosen meanwhile: its own reads follow it.
    if (!still(room)) return;
    setMembers(list);
    setMembersRoom(room);
    if (asked === membersAsked.current) setMembersRead(true);
    try {
      const list2 = await api.roomAgents(room);
      if (still(room)) {
        setRoomAgents(list2);
        setRoomAgentsError('');
      }
    } catch (failure) {
      if (still(room)) {
        setRoomAgents([]);
        setRoomAgentsError(rejectionText(failure));
      }
    }
  };
  const readRoomNames = async (room = selectedRef.current) => {
    const names = await api.ownNames(room);
    if (still(room)) setRoomNames(names);
  };
  // Reads of the drafts may overlap (a "changed" beside an action's own read): only the answer
  // of the last one begun is shown, so an older list never brings back a card just handled.
  const draftsAsked = useRef(0);
  const readDrafts = async () => {
    const asked = ++draftsAsked.current;
    try {
      const list = await api.drafts();
      if (asked !== draftsAsked.current) return;
      setDrafts(list);
      setDraftsError('');
    } catch (failure) {
      if (asked !== draftsAsked.current) return;
      setDraftsError(rejectionText(failure));
    }
  };

  // The selected room's reads, one after the other; stops at the first failure that does not
  // catch itself, and when another room was chosen meanwhile (its own reads follow it).
  const readRoom = async (room, withDrafts) => {
    const steps = [
      () => readMessages(room),
      withDrafts && readDrafts,
      () => readPendingAttachments(room),
      readKeyChanges,
      () => readRoomRights(room),
      () => readPauseCount(room),
      () => readNotifyLevel(room),
      () => readMembers(room),
      () => sidePanelRef.current === panels.members && readRoomNames(room),
    ].filter(Boolean);
    for (const step of steps) {
      if (!still(room)) return false;
      await step();
    }
    return still(room);
  };

  const reloadRooms = async () => {
    try {
      const list = await api.rooms();
      setRoomList(list);
      if (selectedRef.current !== null && !list.some((r) => r.id === selectedRef.current))
        setSelectedRoom(null);
      if (selectedRef.current === null && list.length > 0) setSelectedRoom(list[0].id);
      const room = selectedRef.current;
      if (room !== null) {
        if (!(await readRoom(room, false))) return;
      } else {
        latest.current.messageState.clearMessages();
        setMembers([]);
        setMembersRoom(null);
        setKeyChanges([]);
        membersAsked.current++;
        setMembersRead(false);
        setRoomRights(null);
        setNotifyLevel('all');
        setNotifyLevelError('');
        if (sidePanelRef.current === panels.members) setSidePanel(null);
      }
      setPageError('');
    } catch (failure) {
      setPageError(rejectionText(failure));
    }
  };

  const closeSearch = () => latest.current.lists.closeSearch();

  const chooseRoom = async (room) => {
    closeSearch();
    setSelectedRoom(room);
    setNotConfirmedShown(false);
    setDismissedKeyChanges([]);
    setMemberMenu(null);
    setRoomMenuOpen(false);
    setRoomAction(null);
    setRenaming(false);
    setSelectMode(false);
    setSelectedMessages([]);
    setAgentChoice(null);
    setDraftsHandledNote('');
    setReattachNote('');
    try {
      if (await readRoom(room, true)) setPageError('');
    } catch (failure) {
      setPageError(rejectionText(failure));
    }
  };

  // Side panels, one at a time; a click on the open panel's button reads it again.
  const opened = (panel) => {
    setSidePanel(panel);
    setPanelOpenings((n) => n + 1);
  };

  const openMembers = async () => {
    const room = selectedRef.current;
    if (room === null || guardHolds()) return;
    opened(panels.members);
    setMemberMenu(null);
    setMembersNote('');
    await readKeyChanges();
    await readAgents();
    try {
      await readMembers(room);
      setMembersError('');
    } catch (failure) {
      setMembersError(rejectionText(failure));
    }
    try {
      await readRoomRights(room);
    } catch (failure) {
      setMembersError(rejectionText(failure));
    }
    try {
      await readRoomNames(room);
      setRoomNameError('');
    } catch (failure) {
      setRoomNameError(rejectionText(failure));
    }
  };
  // The add-person input and the room-name field live in the panel's content, which goes with
  // the panel.
  const closeMembers = () => {
    setSidePanel(null);
    setMembersError('');
    setMembersNote('');
    setRoomNameError('');
    setMemberMenu(null);
  };

  const openDevices = async () => {
    if (guardHolds()) return;
    opened(panels.devices);
    setDevicesRead(false);
    // The list first: the backup warning counts the devices the program read last. Both land in
    // one render, so that the panel does not move under the pointer as the second comes in.
    let list = null;
    let listError = '';
    try {
      list = await api.devices();
    } catch (failure) {
      listError = rejectionText(failure);
    }
    let status = null;
    try {
      status = await api.backupStatus();
    } catch {
      status = null;
    }
    if (list) setDevices(list);
    setDevicesError(listError);
    setBackupStatus(status);
    setDevicesRead(true);
  };
  const closeDevices = () => {
    setSidePanel(null);
    setDevicesError('');
    setDeviceToRemove(null);
    setRemoveDeviceError('');
  };

  const openSettings = async () => {
    opened(panels.settings);
    setBackupError('');
    setNamesError('');
    setBackupStatus(null);
    setBackupChecking(true);
    try {
      setDevices(await api.devices());
    } catch {
      // the count behind the backup warning is the program's; the list is Devices' own
    }
    try {
      setBackupStatus(await api.backupStatus());
    } catch (failure) {
      setBackupError(rejectionText(failure));
    }
    setBackupChecking(false);
    try {
      setOwnNames(await api.ownNames(null));
    } catch (failure) {
      setNamesError(rejectionText(failure));
    }
    setStorageReport(null);
    setStorageError('');
    try {
      setStorageReport(await api.storageReport());
    } catch (failure) {
      setStorageError(rejectionText(failure));
    }
    setKeyCode('');
    setKeyCodeError('');
    try {
      setKeyCode(await api.keyCode());
    } catch (failure) {
      setKeyCodeError(rejectionText(failure));
    }
    try {
      setNotificationsAvailable(await api.notificationsAvailable());
    } catch {
      setNotificationsAvailable(true);
    }
    setInvites(null);
    setInvitesError('');
    try {
      setInvites(await api.invites());
    } catch (failure) {
      setInvites(null);
      setInvitesError(rejectionText(failure));
    }
  };
  const closeSettings = () => {
    if (guardHolds()) return;
    setSidePanel(null);
    setRecoveryKey('');
    setRecoveryKeyWritten(false);
    setBackupError('');
  };

  // The user's agents and this computer's providers; a failure goes to the My agents panel's
  // error line and keeps the list shown before.
  const readAgents = async () => {
    try {
      setAgents(await api.agents());
      setAgentsError('');
    } catch (failure) {
      setAgentsError(rejectionText(failure));
    }
  };
  const readProviders = async () => {
    try {
      setProviders(await api.providers());
    } catch (failure) {
      setAgentsError(rejectionText(failure));
    }
  };
  const openAgents = async () => {
    if (guardHolds()) return;
    opened(panels.agents);
    setAgentsError('');
    setAgentsNote('');
    await readAgents();
    await readProviders();
  };
  const closeAgents = () => {
    setSidePanel(null);
    setAgentsError('');
    setAgentsNote('');
    if (latest.current.agentsPart) latest.current.agentsPart.panelClosed();
    else setAgentSetup(null);
    latest.current.outsidePart?.resetOutside();
    latest.current.providersPart?.panelClosed();
  };

  // The frame's state and operations, and what the parts' hooks keep inside the screen.
  // The links part's notice, for the other parts' short news ("Saved to …").
  const noticeShower = useRef(null);
  const showNotice = (text) => noticeShower.current?.(text);
  const frame = {
    api, name, nickname, error, connection, signedOut, showNotice,
    roomList, selectedRoom, setSelectedRoom, pageError, setPageError, busy, setBusy,
    sidePanel, panelOpenings, notConfirmedShown, setNotConfirmedShown,
    currentRoom, isPrivateChat, otherPersonLeft, unconfirmed, roomWritable,
    reloadRooms, chooseRoom, closeSearch,
    openMembers, closeMembers, openDevices, closeDevices, openSettings, closeSettings,
    openAgents, closeAgents,
    messageState, messages, readMessages,
    pendingAttachments, setPendingAttachments, readPendingAttachments, attachmentError,
    setAttachmentError, composedText, setComposedText, mentionTable, setMentionTable,
    reattachNote, setReattachNote,
    keyChanges, setKeyChanges, keyChangesError, setKeyChangesError, readKeyChanges,
    dismissedKeyChanges, setDismissedKeyChanges,
    roomRights, setRoomRights, readRoomRights, roomPauseCount, setRoomPauseCount,
    notifyLevel, setNotifyLevel, notifyLevelError, setNotifyLevelError,
    members, membersRead, readMembers, membersError, setMembersError, membersNote, setMembersNote,
    memberMenu, setMemberMenu, roomAgents, roomAgentsError, setRoomAgentsError, readPauseCount,
    roomNotices, setRoomNotices,
    roomNames, setRoomNames, roomNameError, setRoomNameError,
    roomMenuOpen, setRoomMenuOpen, renaming, setRenaming, renameSaving, setRenameSaving,
    selectMode, setSelectMode, selectedMessages, setSelectedMessages, agentChoice, setAgentChoice,
    drafts, setDrafts, draftsError, setDraftsError, readDrafts, draftsHandledNote,
    setDraftsHandledNote,
    devices, setDevices, devicesRead, devicesError, setDevicesError, removeDeviceError,
    setRemoveDeviceError,
    linkCancel, setLinkCancel, linkStepRunning, setLinkStepRunning, linkHandler,
    backupStatus, setBackupStatus, backupChecking, setBackupChecking, backupError, setBackupError,
    backupActionRunning, setBackupActionRunning, recoveryKey, setRecoveryKey, recoveryKeyWritten,
    setRecoveryKeyWritten, ownNames, setOwnNames, namesError, setNamesError,
    storageReport, setStorageReport, storageError, setStorageError, keyCode, keyCodeError,
    notificationsAvailable, invites, setInvites, invitesError, setInvitesError,
    agents, setAgents, providers, setProviders, agentsError, setAgentsError, agentsNote,
    setAgentsNote, readAgents, readProviders,
    roomAction, setRoomAction, deviceToRemove, setDeviceToRemove, picture, setPicture,
    faultReportOpen, setFaultReportOpen, deletionOpen, setDeletionOpen, markdownFile,
    setMarkdownFile, agentSetup, setAgentSetup,
  };
  const lists = (parts.roomList.useRoomList ?? useNoLists)(frame);
  const composer = (parts.composer.useComposer ?? useNothing)(frame);
  const roomMenu = (parts.roomMenu.useRoomMenu ?? useNothing)(frame);
  const links = (parts.links.useLinks ?? useNothing)({
    api,
    setPageError,
    roomMessages: () => (selectedRef.current === null ? null : latest.current.messages),
    openMarkdownFile: (found) =>
      latest.current.files ? latest.current.files.openFound(found) : setMarkdownFile(found),
  });
  noticeShower.current = links.showNotice ?? null;
  const agentsPart = (parts.agents.useAgents ?? useNothing)(frame);
  // The room's agents share the My agents panel's busy flag of settings saves.
  const memberActions = (parts.members.useMemberActions ?? useNothing)({ ...frame, agentsPart });
  const keyNotices = (parts.keyNotices.useKeyNotices ?? useNothing)(frame);
  const devicesPart = (parts.devices.useDevices ?? useNothing)(frame);
  const files = (parts.files.useFiles ?? useNothing)(frame);
  const appSettings = (parts.appSettings.useAppSettings ?? useNothing)(frame);
  const outsidePart = (parts.outside.useOutsideAgent ?? useNothing)(frame);
  const providersPart = (parts.providers.useProviders ?? useNothing)(frame);
  const codingPart = (parts.coding.useCodingSessions ?? useNothing)(frame);
  const asks = (parts.asks.useAsks ?? useNothing)(frame);
  const searchOpen = !!lists.searchOpen;
  const roomInView = !searchOpen && sidePanel !== panels.settings ? selectedRoom : null;
  // Everything the parts of the screen are handed.
  const screen = {
    ...frame,
    lists,
    composer,
    links,
    roomMenu,
    memberActions,
    keyNotices,
    devicesPart,
    files,
    appSettings,
    agentsPart,
    outsidePart,
    providersPart,
    codingPart,
    asks,
    renderFiles: files?.renderFiles,
    filesVersion: files?.version,
    searchOpen,
    foundMessage: lists.foundMessage ?? null,
    roomInView,
  };

  // The event handlers, made once, call the operations of the latest render.
  const latest = useRef(screen);
  latest.current = screen;

  // The room in view as the program sees it: reported whenever it changes, not waited for.
  useEffect(() => {
    if (roomInView === reportedRoomInView.current) return;
    reportedRoomInView.current = roomInView;
    api.setRoomInView(roomInView ?? null).catch((failure) => setPageError(rejectionText(failure)));
  }, [roomInView]);

  // Starting: the room list, then the three subscriptions one after the other.
  useEffect(() => {
    let dropped = false;
    const ends = [];
    latest.current.reloadRooms();
    const keep = (end) => (dropped ? end() : ends.push(end));
    (async () => {
      try {
        keep(
          await api.onChanged(() => {
            const s = latest.current;
            s.reloadRooms();
            if (sidePanelRef.current === panels.settings)
              api.backupStatus().then(s.setBackupStatus, () => {});
            // The open Devices panel follows the program's list (it may have answered the list
            // as last read while the account was busy); a failed read keeps what is shown.
            if (sidePanelRef.current === panels.devices)
              api.devices().then((rows) => {
                s.setDevices(rows);
                s.setDevicesError('');
              }, () => {});
            s.readDrafts();
          }),
        );
        keep(await api.onLink((event) => linkHandler.current?.(event)));
        // A click on the program's notice about a message brings it into view.
        if (api.onOpenMessage)
          keep(
            await api.onOpenMessage((event) => {
              if (event?.room && event?.message)
                latest.current.lists?.jumpToHit?.({ room: event.room, message: event.message });
            }),
          );
        if (api.onFocusMessage)
          keep(
            await api.onFocusMessage((event) => {
              if (!event?.room || !event?.message || !event?.text) return;
              setRoomNotices((list) => [
                ...list
                  .filter((n) => !(n.message === event.message && n.text === event.text))
                  .slice(-(roomNoticesMost - 1)),
                { room: event.room, message: event.message, text: event.text },
              ]);
            }),
          );
        keep(
          await api.onAttachments((event) => {
            if (event?.room === selectedRef.current) setPendingAttachments(event.pending ?? []);
          }),
        );
      } catch (failure) {
        if (!dropped) setPageError(rejectionText(failure));
      }
    })();
    return () => {
      dropped = true;
      for (const end of ends) end();
    };
  }, []);

  // Escape closes the picture, else the Markdown viewer, else the search view.
  useEffect(() => {
    const onKey = (event) => {
      if (event.key !== 'Escape') return;
      if (pictureRef.current !== null) setPicture(null);
      else if (markdownFileRef.current !== null) setMarkdownFile(null);
      else if (latest.current.searchOpen) latest.current.closeSearch();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const shownName = name || 'you';
  const bannerError = error || pageError;
  // A post the room's rule refused is no fault to report: the banner says what the rule is.
  const ruleRefusal = roomRuleRefusal(bannerError);
  return html`
    <div class="frame">
      <aside class="side">
        <div class="side-brand">
          <div class="mark small" aria-hidden="true">q</div>
          <b>quendal</b>
        </div>
        ${/* SearchBox: lists, selectedRoom, busy */ ''}
        ${part(parts.roomList, 'SearchBox', screen)}
        ${/* RoomSections: lists, roomList, selectedRoom, chooseRoom, busy */ ''}
        ${part(parts.roomList, 'RoomSections', screen)}
        <div class="grow"></div>
        <section class="you" aria-label="You">
          <div class="lab">You</div>
          <div class="you-row">
            <span class="avatar" aria-hidden="true">${initials(shownName)}</span>
            <div class="you-names">
              <div class="trunc" id="you-name">${shownName}</div>
              ${nickname &&
              nickname !== name &&
              html`<div class="trunc xs mf nickname" id="you-nickname">${isolatedName(nickname)}</div>`}
            </div>
          </div>
          <div class="you-buttons">
            <button class="btn" id="open-devices" disabled=${busy} onClick=${openDevices}>
              Devices
            </button>
            ${agentsPart &&
            html`<button class="btn" id="open-agents" disabled=${busy} onClick=${openAgents}>
              Agents
            </button>`}
            <button class="btn" id="open-settings" disabled=${busy} onClick=${openSettings}>
              Settings
            </button>
          </div>
        </section>
      </aside>
      <main class="room-area">
        ${connection && html`<div class="note warn banner" id="connection">${connection}</div>`}
        ${ruleRefusal &&
        html`<div class="note warn banner" id="rule-banner" role="alert">
          <span id="rule-text">${ruleRefusal}</span>
        </div>`}
        ${bannerError &&
        !ruleRefusal &&
        html`<div class="note bad banner" id="error-banner" role="alert">
          <span id="error-text">${bannerError}</span>
          ${appSettings &&
          html` <button type="button" class="linkish" id="report-this" onClick=${appSettings.openReport}>
              Report this
            </button>`}
        </div>`}
        ${/* SearchView: lists (its hits, its state, closeSearch, jumping to a hit) */ ''}
        ${searchOpen && part(parts.roomList, 'SearchView', screen)}
        ${selectedRoom !== null &&
        html`<${RoomView} ...${screen} parts=${parts} hidden=${searchOpen} />`}
        ${selectedRoom === null &&
        !searchOpen &&
        html`<p class="placeholder mf">Make a room on the left to start talking.</p>`}
      </main>
      ${sidePanel !== null && html`<${SidePanel} ...${screen} parts=${parts} />`}
      ${/* LinkLayer: links (the link notice, then the open-link dialog, each while set) */ ''}
      ${links && part(parts.links, 'LinkLayer', screen)}
      ${/* RoomConfirm: roomMenu, roomAction (a waiting leave or delete) */ ''}
      ${part(parts.roomMenu, 'RoomConfirm', screen)}
      ${/* The room-action confirmation (roomAction), the device removal (deviceToRemove), the
           picture (picture), the fault report (faultReportOpen), the account deletion
           (deletionOpen), the Markdown viewer (markdownFile) and the agent setup (agentSetup)
           come here in this order, each while its state is set. */ ''}
      ${/* Leaving and deleting are confirmed by RoomConfirm above; the member actions here. */ ''}
      ${roomAction !== null &&
      roomAction.kind !== 'leaveRoom' &&
      roomAction.kind !== 'deleteRoom' &&
      part(parts.members, 'ConfirmAction', screen)}
      ${/* RemoveDevice: devicesPart, deviceToRemove, removeDeviceError */ ''}
      ${part(parts.devices, 'RemoveDevice', screen)}
      ${/* PictureOverlay: files, picture */ ''}
      ${picture !== null && part(parts.files, 'PictureOverlay', screen)}
      ${/* ReportOverlay, DeletionOverlay: appSettings, faultReportOpen, deletionOpen */ ''}
      ${faultReportOpen && part(parts.appSettings, 'ReportOverlay', screen)}
      ${deletionOpen && part(parts.appSettings, 'DeletionOverlay', screen)}
      ${/* MarkdownViewer: files (its viewer), markdownFile, links */ ''}
      ${markdownFile !== null && part(parts.files, 'MarkdownViewer', screen)}
      ${/* AgentSetupOverlay: agentsPart (the setup read and edited), agentSetup, providers */ ''}
      ${agentSetup !== null && part(parts.agents, 'AgentSetupOverlay', screen)}
    </div>
  `;
}

// The room view: the head, its banners, the message column and the composer. It stays in place
// (hidden) while the search view is open, so what its parts hold survives the search.
function RoomView(screen) {
  const {
    parts,
    hidden,
    selectedRoom,
    currentRoom,
    isPrivateChat,
    unconfirmed,
    notConfirmedShown,
    setNotConfirmedShown,
    otherPersonLeft,
    roomWritable,
    roomRights,
    busy,
    renameSaving,
    setRenaming,
    selectMode,
    setSelectMode,
    roomMenuOpen,
    setRoomMenuOpen,
    setMemberMenu,
    openMembers,
    messageState,
    selectedMessages,
    signedOut,
  } = screen;
  const room = currentRoom;
  const title = room ? room.name : selectedRoom;
  let gone = '';
  // A signed-out computer shows why in place of the composer instead.
  if (signedOut) gone = '';
  else if (room?.deleted)
    gone = 'The owner deleted this room.' + cannotWrite;
  else if (room?.left)
    gone = (isPrivateChat ? 'You left this chat.' : 'You left this room.') + cannotWrite;
  else if (otherPersonLeft) gone = (room ? markedName(room.name) : 'They') + ' left this chat.' + cannotWrite;
  return html`
    <section class="room" hidden=${hidden} aria-label="Room">
      <div class="room-head">
        <div class="room-title-block">
          <div class="room-title-row">
            <h2 class="room-title trunc" id="room-title"
              title=${(isPrivateChat ? '' : '# ') + markedName(title) +
                (isPrivateChat && room?.nickname && room.nickname !== room.name
                  ? ' ' + markedName(room.nickname) : '')}>
              ${isPrivateChat ? '' : '# '}${isolatedName(title)}
              ${isPrivateChat &&
              room?.nickname &&
              room.nickname !== room.name &&
              html` <span class="xs mf nickname">${isolatedName(room.nickname)}</span>`}
            </h2>
            ${unconfirmed &&
            html`<button
              class="badge warn"
              id="not-confirmed"
              title=${notConfirmedText}
              aria-expanded=${notConfirmedShown ? 'true' : 'false'}
              onClick=${() => setNotConfirmedShown(!notConfirmedShown)}
            >
              Not confirmed
            </button>`}
          </div>
          ${!isPrivateChat &&
          room?.description &&
          html`<p class="room-description" id="room-description">${room.description}</p>`}
          <div class="xs mf">end-to-end encrypted</div>
        </div>
        <div class="room-buttons">
          ${/* SelectToggle: asks, selectMode, busy */ ''}
          ${part(parts.asks, 'SelectToggle', screen)}
          ${!isPrivateChat &&
          roomRights?.canRename &&
          html`<button
            class="btn"
            id="rename-room"
            disabled=${busy || renameSaving}
            onClick=${() => setRenaming(true)}
          >
            Rename
          </button>`}
          <button class="btn" id="open-members" disabled=${busy} onClick=${openMembers}>
            Members
          </button>
          ${/* SyncButton: busy, setBusy, api, reloadRooms, setPageError */ ''}
          ${part(parts.roomList, 'SyncButton', screen)}
          ${(roomRights?.canLeave || roomRights?.canDelete) &&
          html`<div class="room-menu-place">
            <button
              class="btn"
              id="room-menu"
              aria-label="Room actions"
              aria-expanded=${roomMenuOpen ? 'true' : 'false'}
              disabled=${busy}
              onClick=${() => {
                setMemberMenu(null);
                setRoomMenuOpen(!roomMenuOpen);
              }}
            >
              Room
            </button>
            ${/* RoomMenu: roomMenu, roomMenuOpen, roomRights, notifyLevel, notifyLevelError */ ''}
            ${part(parts.roomMenu, 'RoomMenu', screen)}
          </div>`}
        </div>
      </div>
      ${/* RenameEditor: roomMenu, renaming, renameSaving, busy */ ''}
      ${part(parts.roomMenu, 'RenameEditor', screen)}
      ${gone && html`<div class="note warn banner" id="room-gone">${gone}</div>`}
      ${room?.rolesFailedAt != null &&
      html`<div class="note warn banner" id="roles-failed">
        ${"The room's roles could not be checked; changes after " +
        dateAndTime(room.rolesFailedAt) +
        ' are not trusted.'}
      </div>`}
      ${room?.syncError &&
      html`<div class="note warn banner" id="sync-error">
        ${'This room could not be synced: ' + room.syncError}
      </div>`}
      ${unconfirmed &&
      notConfirmedShown &&
      html`<div class="note warn" id="not-confirmed-note">${notConfirmedText}</div>`}
      ${(screen.roomNotices ?? [])
        .filter((n) => n.room === selectedRoom)
        .map(
          (n) => html`<div class="note warn banner room-notice" key=${n.message + n.text}
            data-message=${n.message}>
            <span class="room-notice-text">${n.text}</span>${' '}
            <button type="button" class="linkish room-notice-open"
              onClick=${() => screen.lists?.jumpToHit?.({ room: n.room, message: n.message })}>
              Show the message
            </button>
            <button type="button" class="x room-notice-dismiss" title="Dismiss" aria-label="Dismiss"
              onClick=${() => screen.setRoomNotices((list) => list.filter((o) => o !== n))}>
              ×
            </button>
          </div>`,
        )}
      ${/* MessageList: the column #messages with `before` above its rows (KeyNotices:
           keyNotices, keyChangesError);
           rows, room, ends, windowView, onMore, shownSuspicious, onShowSuspicious, selectedIds,
           foundMessage,
           selectMode, roomWritable, busy, readMessages, links, setPicture, setMarkdownFile */ ''}
      ${parts.messageList.MessageList
        ? part(parts.messageList, 'MessageList', {
            ...screen,
            rows: messageState.messageList,
            room: messageState.lastRoomRead,
            ends: messageState.ends,
            windowView: messageState.view,
            onMore: (side) => messageState.readMore?.(screen.api, side).catch(() => false),
            before: part(parts.keyNotices, 'KeyNotices', screen),
            shownSuspicious: messageState.shownSuspicious,
            onShowSuspicious: messageState.showSuspicious,
            selectedIds: new Set(selectedMessages),
            removingFailed: screen.composer?.removingPost || null,
            onPostAgain: screen.composer?.postAgain,
            onRemoveFailed: screen.composer?.removeFailed,
            ...(screen.asks && {
              onToggleSelect: screen.asks.toggleSelect,
              onReply: (row, mode) => screen.asks.ask([row.id], mode),
              requestSending: screen.asks.asking,
            }),
          })
        : html`<div class="messages" id="messages"></div>`}
      ${/* PauseBanner: roomPauseCount, memberActions (its agent part's resume) */ ''}
      ${part(parts.members, 'PauseBanner', screen)}
      ${signedOut && html`<${SignedOut} api=${screen.api} />`}
      ${roomWritable &&
      html`<div class="composer-area" id="composer-area">
        ${/* AskBlocks: asks, drafts, draftsError, draftsHandledNote, selectMode,
             selectedMessages, agentChoice, roomAgents (the draft cards, the request bar, the
             select bar) */ ''}
        ${part(parts.asks, 'AskBlocks', screen)}
        ${/* Composer: selectedRoom, composedText, mentionTable, pendingAttachments,
             setPendingAttachments, attachmentError, reattachNote, members, roomAgents, busy,
             setBusy, readMessages, readPendingAttachments, setPageError, api */ ''}
        ${part(parts.composer, 'Composer', screen)}
      </div>`}
    </section>
  `;
}

// In place of the composer on a computer the relay signed out (removed from the account, or the
// account started over elsewhere): what happened, and the two ways on. Both remove this
// computer's copy of the account; the sign-in screen then links it anew.
function SignedOut({ api }) {
  const [removing, setRemoving] = useState(false);
  const [failure, setFailure] = useState('');
  const remove = async () => {
    setRemoving(true);
    setFailure('');
    try {
      await api.removeThisCopy();
    } catch (e) {
      setFailure(rejectionText(e));
    }
    setRemoving(false);
  };
  return html`<div class="composer-area signed-out" id="signed-out">
    <div class="note warn" id="signed-out-text">${signedOutText}</div>
    <p class="xs mf">${signedOutNote}</p>
    ${failure && html`<div class="note bad" id="signed-out-error">${failure}</div>`}
    <div class="actions">
      <button type="button" class="btn pri" id="link-again" disabled=${removing}
        onClick=${remove}>Link this computer again</button>
      <button type="button" class="btn" id="remove-copy" disabled=${removing}
        onClick=${remove}>Remove this computer's copy</button>
    </div>
  </div>`;
}

// The third column: the panel `sidePanel` names, under a head with its title and one button.
// The Members panel shows only while a room is selected.
function SidePanel(screen) {
  const {
    parts,
    sidePanel,
    selectedRoom,
    closeMembers,
    closeDevices,
    closeSettings,
    closeAgents,
    linkCancel,
    linkStepRunning,
    backupActionRunning,
    recoveryKey,
    recoveryKeyWritten,
    backupError,
  } = screen;
  if (sidePanel === panels.members && selectedRoom === null) return null;
  const head = (title, button) => html`
    <div class="panel-head">
      <b class="panel-title">${title}</b>
      ${button}
    </div>
  `;
  const close = (onClick, disabled = false, text = 'Close') =>
    html`<button class="btn" id="close-panel" disabled=${disabled} onClick=${onClick}>
      ${text}
    </button>`;
  let body;
  switch (sidePanel) {
    case panels.members:
      body = html`
        ${head(panelTitles.members, close(closeMembers))}
        ${/* The members, the agents of the room and the user's name in this room come here
             (members, membersRead, membersError, membersNote, memberMenu, roomAgents,
             roomNames, roomNameError, agents, roomRights). */ ''}
        ${/* MembersPanel: members, membersError, membersNote, memberMenu, roomRights,
             isPrivateChat, memberActions */ ''}
        ${part(parts.members, 'MembersPanel', screen)}
        ${/* RoomNameField: selectedRoom, roomNames, roomNameError, name */ ''}
        ${part(parts.account, 'RoomNameField', screen)}
      `;
      break;
    case panels.devices:
      body = html`
        ${head(
          panelTitles.devices,
          linkCancel
            ? close(() => linkCancel(), linkStepRunning, 'Cancel')
            : close(closeDevices, linkStepRunning),
        )}
        ${/* DevicesPanel: devicesPart, devices, devicesRead, devicesError, backupStatus, linkStepRunning */ ''}
        ${part(parts.devices, 'DevicesPanel', screen)}
      `;
      break;
    case panels.settings:
      body = html`
        ${head(
          panelTitles.settings,
          close(closeSettings, backupActionRunning || (recoveryKey !== '' && !recoveryKeyWritten)),
        )}
        ${backupError && html`<div class="note bad" id="backup-error">${backupError}</div>`}
        ${settingsSections.filter((label) => settingsParts[label]).map(
          (label) => html`
            <section class="panel-section" aria-label=${label}>
              <div class="lab">${label}</div>
              ${part(parts[settingsParts[label][0]], settingsParts[label][1], screen)}
            </section>
          `,
        )}
      `;
      break;
    case panels.agents:
      body = html`
        ${head(panelTitles.agents, close(closeAgents))}
        ${/* AgentsPanel: agentsPart, agents, providers, agentsError, agentsNote, outsidePart,
             providersPart */ ''}
        ${part(parts.agents, 'AgentsPanel', screen)}
      `;
      break;
    default:
      return null;
  }
  return html`<aside class="panel" id=${'panel-' + sidePanel} aria-label=${panelTitles[sidePanel]}>
    ${body}
  </aside>`;
}
