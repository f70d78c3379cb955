#include "relay/src/directory.h"

namespace relay {

db::Result<Directory> Directory::open(const std::filesystem::path &path) {
    auto conn = db::Connection::open(path, true);
    if (!conn)
        return std::unexpected(conn.error());
    if (auto r = conn->exec("CREATE TABLE IF NOT EXISTS devices ("
                            " identity TEXT PRIMARY KEY,"
                            " person TEXT NOT NULL,"
                            " signature_key BLOB NOT NULL)");
        !r)
        return std::unexpected(r.error());
    return Directory(std::move(*conn));
}

db::Result<void> Directory::put_device(std::string_view identity,
                                       const std::vector<std::uint8_t> &key) {
    auto person = identity.substr(0, identity.find('/'));
    return conn_.run("INSERT INTO devices (identity, person, signature_key) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(identity) DO UPDATE SET signature_key = excluded.signature_key",
                     identity, person, key);
}

db::Result<std::optional<std::vector<std::uint8_t>>>
Directory::device_key(std::string_view identity) {
    auto st = conn_.prepare("SELECT signature_key FROM devices WHERE identity = ?1");
    if (!st)
        return std::unexpected(st.error());
    if (auto r = st->bind(1, identity); !r)
        return std::unexpected(r.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<std::vector<std::uint8_t>>{};
    return std::optional<std::vector<std::uint8_t>>{st->blob(0)};
}

} // namespace relay
