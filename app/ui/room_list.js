// The side bar's rooms: the search box with its delayed, numbered searches and the search view
// of the room area, the two sections of room rows, making a room, and the room head's Sync.
import { html, useRef, useState } from '/vendor/preact.js';
import { markedName, rejectionText, timeOfDay } from './text.js';
import { isolatedName } from './names.js';

// A burst of typing starts one search, this long after the last key.
export const searchDelayMs = 250;
// How long a message jumped to from a hit stays marked.
export const foundMs = 2000;

// Resolves once the page has drawn what the last state changes asked for.
const painted = () =>
  new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// The state and actions of the search, the new-room row and Sync, kept inside the main view.
// `frame` carries the main view's shared state and operations: api, selectedRoom,
// setSelectedRoom, setBusy, reloadRooms, chooseRoom, setPageError.
export function useRoomList(frame) {
  const [searchQuery, setSearchQuery] = useState('');
  const [searchOpen, setSearchOpen] = useState(false);
  const [searchThisRoomOnly, setSearchThisRoomOnly] = useState(false);
  const [searchHits, setSearchHits] = useState([]);
  const [searchError, setSearchError] = useState('');
  const [searching, setSearching] = useState(false);
  const [foundMessage, setFoundMessage] = useState(null);
  const [newRoomName, setNewRoomName] = useState('');

  // Read by the timers and by answers, which land after later renders.
  const live = useRef({});
  live.current.frame = frame;
  const searchTimer = useRef(null);
  const searchGeneration = useRef(0);
  const foundTimer = useRef(null);
  const query = useRef('');
  const open = useRef(false);
  const thisRoomOnly = useRef(false);
  const newName = useRef('');

  const cancelTimer = () => {
    if (searchTimer.current !== null) {
      clearTimeout(searchTimer.current);
      searchTimer.current = null;
    }
  };

  const closeSearch = () => {
    cancelTimer();
    searchGeneration.current += 1;
    open.current = false;
    query.current = '';
    setSearchOpen(false);
    setSearchQuery('');
    setSearchHits([]);
    setSearchError('');
    setSearching(false);
  };

  const runSearch = async () => {
    const trimmed = query.current.trim();
    if (trimmed === '') return;
    const n = ++searchGeneration.current;
    setSearching(true);
    const { api, selectedRoom } = live.current.frame;
    const room = thisRoomOnly.current && selectedRoom ? selectedRoom : null;
    try {
      const hits = await api.search(trimmed, room);
      if (searchGeneration.current !== n) return;
      setSearchHits(hits);
      setSearchError('');
    } catch (failure) {
      if (searchGeneration.current !== n) return;
      setSearchError(rejectionText(failure));
      setSearchHits([]);
    }
    setSearching(false);
  };

  const onSearchInput = (text) => {
    cancelTimer();
    query.current = text;
    setSearchQuery(text);
    if (text.trim() === '') {
      closeSearch();
      return;
    }
    open.current = true;
    setSearchOpen(true);
    setSearching(true);
    searchTimer.current = setTimeout(() => {
      searchTimer.current = null;
      runSearch();
    }, searchDelayMs);
  };

  // A waiting delayed search is left to run as well; the later answer decides.
  const onThisRoomOnly = (checked) => {
    thisRoomOnly.current = checked;
    setSearchThisRoomOnly(checked);
    if (open.current) runSearch();
  };

  const markFound = (id) => {
    if (foundTimer.current !== null) clearTimeout(foundTimer.current);
    setFoundMessage(id);
    foundTimer.current = setTimeout(() => {
      foundTimer.current = null;
      setFoundMessage(null);
    }, foundMs);
  };

  // A hit outside the window the room opened with brings the window around it.
  const jumpToHit = async (hit) => {
    const { frame } = live.current;
    await frame.chooseRoom(hit.room);
    await painted();
    let row = document.getElementById('message-' + hit.message);
    const state = live.current.frame.messageState;
    if (!row && state?.readAround) {
      try {
        const selected = () => live.current.frame.selectedRoom;
        if (!(await state.readAround(frame.api, hit.room, hit.message, selected))) return;
      } catch {
        return;
      }
      await painted();
      row = document.getElementById('message-' + hit.message);
    }
    if (!row) return;
    row.scrollIntoView({ block: 'center' });
    markFound(hit.message);
  };

  const onNewRoomInput = (text) => {
    newName.current = text;
    setNewRoomName(text);
  };

  // The new room is selected directly, without the resets of choosing a room; an open search
  // stays open. A successful reloadRooms empties pageError itself.
  const makeRoom = async () => {
    const name = newName.current.trim();
    if (name === '') return;
    const { api, setBusy, setSelectedRoom, reloadRooms, setPageError } = live.current.frame;
    setBusy(true);
    try {
      const id = await api.createRoom(name);
      newName.current = '';
      setNewRoomName('');
      setSelectedRoom(id);
      await reloadRooms();
    } catch (failure) {
      setPageError(rejectionText(failure));
    }
    setBusy(false);
  };

  const syncRooms = async () => {
    const { api, setBusy, reloadRooms, setPageError } = live.current.frame;
    setBusy(true);
    try {
      await api.sync();
      await reloadRooms();
    } catch (failure) {
      setPageError(rejectionText(failure));
    }
    setBusy(false);
  };

  return {
    searchQuery,
    searchOpen,
    searchThisRoomOnly,
    searchHits,
    searchError,
    searching,
    foundMessage,
    newRoomName,
    closeSearch,
    onSearchInput,
    onThisRoomOnly,
    jumpToHit,
    onNewRoomInput,
    makeRoom,
    syncRooms,
  };
}

// The search input and the "this room only" box of the side bar.
export function SearchBox({ lists, busy, selectedRoom }) {
  return html`
    <div class="search-box">
      <input type="search" id="search" placeholder="Search messages" aria-label="Search messages"
        autocomplete="off" spellcheck="false" disabled=${busy} value=${lists.searchQuery}
        onInput=${(e) => lists.onSearchInput(e.currentTarget.value)} />
      <label class="xs mf search-scope">
        <input type="checkbox" id="search-this-room" checked=${lists.searchThisRoomOnly}
          disabled=${busy || !selectedRoom}
          onChange=${(e) => lists.onThisRoomOnly(e.currentTarget.checked)} />
        this room only
      </label>
    </div>
  `;
}

const RoomRow = ({ room, on, busy, chooseRoom }) => {
  const flag = room.private ? (room.left ? 'left' : '') : room.deleted ? 'deleted' : room.left ? 'left' : '';
  const nickname = room.private && room.nickname && room.nickname !== room.name ? room.nickname : '';
  return html`
    <button type="button" class=${'room-row' + (on ? ' on' : '')} id=${'room-' + room.id}
      disabled=${busy} aria-current=${on ? 'true' : undefined} onClick=${() => chooseRoom(room.id)}>
      <span class="trunc room-name" title=${(room.private ? '' : '# ') + markedName(room.name)}
        >${room.private ? '' : '# '}${isolatedName(room.name)}</span>
      ${nickname && html`<span class="trunc xs mf room-nick">${isolatedName(nickname)}</span>`}
      ${flag && html`<b class="xs mf room-flag">${flag}</b>`}
      ${room.last != null && html`<span class="xs mf room-time">${timeOfDay(room.last)}</span>`}
    </button>
  `;
};

// The sections "Rooms" (with the new-room row) and "Private chats", in the order of `roomList`.
export function RoomSections({ lists, roomList, selectedRoom, busy, chooseRoom }) {
  const groups = roomList.filter((r) => r.private !== true);
  const chats = roomList.filter((r) => r.private === true);
  const row = (room) =>
    html`<${RoomRow} key=${room.id} room=${room} on=${room.id === selectedRoom} busy=${busy}
      chooseRoom=${chooseRoom} />`;
  const nameEmpty = lists.newRoomName.trim() === '';
  return html`
    <section class="side-section" id="rooms" aria-label="Rooms">
      <div class="lab">Rooms</div>
      ${groups.map(row)}
      ${roomList.length === 0 && html`<p class="xs mf" id="no-rooms">No rooms yet.</p>`}
      <div class="new-room">
        <input type="text" id="new-room" placeholder="New room" aria-label="New room"
          autocomplete="off" disabled=${busy} value=${lists.newRoomName}
          onInput=${(e) => lists.onNewRoomInput(e.currentTarget.value)}
          onKeyDown=${(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              lists.makeRoom();
            }
          }} />
        <button type="button" class="btn" id="new-room-make" disabled=${busy || nameEmpty}
          onClick=${() => lists.makeRoom()}>+ New room</button>
      </div>
    </section>
    ${chats.length > 0 &&
    html`<section class="side-section" id="private-chats" aria-label="Private chats">
      <div class="lab">Private chats</div>
      ${chats.map(row)}
    </section>`}
  `;
}

// The room head's "Sync".
export const SyncButton = ({ lists, busy }) => html`
  <button type="button" class="btn" id="sync" disabled=${busy} onClick=${() => lists.syncRooms()}>
    Sync
  </button>
`;

const SearchHit = ({ hit, onHit }) => {
  const nickname = hit.authorNickname && hit.authorNickname !== hit.author ? hit.authorNickname : '';
  return html`
    <button type="button" class="hit" data-message=${hit.message} onClick=${() => onHit(hit)}>
      <div class="hit-head">
        <b class="trunc hit-room"># ${isolatedName(hit.roomName)}</b>
        <span class="xs mf hit-by">
          ${isolatedName(hit.author)}${nickname && html` <span class="nickname">${isolatedName(nickname)}</span>`}
          ${' · ' + timeOfDay(hit.at)}
        </span>
      </div>
      <div class="xs hit-snippet">${hit.snippet}</div>
    </button>
  `;
};

// The search view that stands in the room area while a search is open.
export function SearchView({ lists }) {
  const hits = lists.searchHits;
  const count = hits.length + (hits.length === 1 ? ' result' : ' results');
  return html`
    <section class="search-view" aria-label="Search">
      <div class="search-head">
        <div>
          <h2 class="search-title">Search</h2>
          <div class="xs mf" id="search-count">${count}</div>
        </div>
        <button type="button" class="btn" id="search-close" onClick=${() => lists.closeSearch()}>
          Close
        </button>
      </div>
      ${lists.searchError && html`<div class="note bad" role="alert" id="search-error">${lists.searchError}</div>`}
      <div class="hits" id="search-hits">
        ${hits.map((hit) => html`<${SearchHit} key=${hit.message} hit=${hit} onHit=${lists.jumpToHit} />`)}
        ${lists.searching && hits.length === 0 && html`<p class="mf" id="search-state">Searching…</p>`}
        ${!lists.searching && hits.length === 0 && !lists.searchError &&
        html`<p class="mf" id="search-state">No matches.</p>`}
      </div>
    </section>
  `;
}
