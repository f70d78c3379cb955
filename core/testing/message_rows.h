// Rows of rooms, messages and their files written with plain SQL, for tests of the store's
// search and file keeping.
#pragma once

#include "core/store/db.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace message_rows {

// The id serves as the name too. As in the other helpers, a failed ASSERT returns from the helper
// only, not from the test that called it.
inline void add_room(db::Connection &c, const std::string &id) {
    auto r = c.run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", id);
    ASSERT_TRUE(r) << r.error().text;
}

// Links the search row just written to its message.
inline void link_search_row(db::Connection &c, const std::string &message_id) {
    // Must follow the insert into `search` directly: last_insert_rowid gives the connection's
    // latest insert, and another one in between would link the wrong row.
    auto r = c.run("INSERT INTO search_rows (search_rowid, message_id) VALUES (?1, ?2)",
                   c.last_insert_rowid(), message_id);
    ASSERT_TRUE(r) << r.error().text;
}

// A message with its text row in the index, as the message writer leaves it.
inline void add_message(db::Connection &c, const std::string &id, const std::string &room,
                        const std::string &author, std::int64_t sent_at, const std::string &text,
                        bool hidden = false) {
    auto r = c.run("INSERT INTO messages (id, room, author, author_kind, sent_at, text,"
                   " hidden_suspicious) VALUES (?1, ?2, ?3, 'person', ?4, ?5, ?6)",
                   id, room, author, sent_at, text, hidden ? 1 : 0);
    ASSERT_TRUE(r) << r.error().text;
    // The file column is NULL for a message's own text; add_attachment puts the attachment's name
    // there.
    r = c.run("INSERT INTO search (body, message_id, room, author, sent_at, file)"
              " VALUES (?1, ?2, ?3, ?4, ?5, NULL)",
              text, id, room, author, sent_at);
    ASSERT_TRUE(r) << r.error().text;
    link_search_row(c, id);
}

// The message must exist already, because the search row copies its room, author and time. For an
// unknown id the SELECT yields no row and still succeeds, and the link would then take the rowid
// of the attachments row.
inline void add_attachment(db::Connection &c, const std::string &message_id,
                           const std::string &name, const std::string &text) {
    auto r = c.run("INSERT INTO attachments (message_id, name, text) VALUES (?1, ?2, ?3)",
                   message_id, name, text);
    ASSERT_TRUE(r) << r.error().text;
    r = c.run("INSERT INTO search (body, message_id, room, author, sent_at, file)"
              " SELECT ?1, id, room, author, sent_at, ?2 FROM messages WHERE id = ?3",
              text, name, message_id);
    ASSERT_TRUE(r) << r.error().text;
    link_search_row(c, message_id);
}

// Writes the file's record alone, with no search row, so its name can't be found through the
// index.
inline void add_file(db::Connection &c, const std::string &message_id, const std::string &name,
                     const std::string &mime, std::int64_t size, const std::string &file_ref,
                     const std::string &key, const std::string &sha256) {
    auto r = c.run("INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   message_id, name, size, mime, file_ref, key, sha256);
    ASSERT_TRUE(r) << r.error().text;
}

// Lists the device as unaccepted. The person is the part before the slash: "p1/desk" gives "p1",
// and an identity without a slash is used whole.
inline void hide_author(db::Connection &c, const std::string &identity) {
    auto r = c.run("INSERT INTO unaccepted_devices (identity, person, account_key)"
                   " VALUES (?1, ?2, x'00')",
                   identity, identity.substr(0, identity.find('/')));
    ASSERT_TRUE(r) << r.error().text;
}

} // namespace message_rows
