#include "relay/src/server.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"
#include "relay/src/serve_socket.h"
#include "relay/src/server_state.h"

#include "core/records/quoted.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// With this token co_await gives the error code as a value beside the result, so accept_loop can
// look at it instead of catching an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A null `tls` serves plain connections, otherwise each one gets a handshake with that context.
// `acceptor` and `*tls` are borrowed from run(), which must keep them alive while the loop runs.
asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, tcp::acceptor &acceptor,
                                  ssl::context *tls) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            continue;
        }
        // Answers go out as soon as they are written, not after the peer's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto ex = acceptor.get_executor();
        // Each connection gets its own detached coroutine, so the loop is back at accepting
        // without waiting for it. The copied shared_ptr keeps the Server alive as long as some
        // connection uses it.
        if (!tls)
            asio::co_spawn(ex, serve_plain(server, std::move(socket)), asio::detached);
        else
            asio::co_spawn(ex, serve_tls(server, *tls, std::move(socket)), asio::detached);
    }
}

// A fresh folder in the system's temporary folder, removed with everything in it when dropped.
struct TempFolder {
    std::filesystem::path path;
    static std::expected<TempFolder, std::string> make() {
        // mkdtemp writes the name it chose over the six X's in place, so the pattern has to be a
        // writable string, and afterwards it holds the real path.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quendal-relay-files-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return std::unexpected(std::string("a temporary folder of files could not be made"));
        return TempFolder{pattern};
    }
    TempFolder(std::filesystem::path p) : path(std::move(p)) {}
    // The source's path is emptied because its destructor still runs: with the path left in it,
    // the folder would be deleted while the new owner uses it.
    TempFolder(TempFolder &&o) noexcept : path(std::move(o.path)) { o.path.clear(); }
    TempFolder(const TempFolder &) = delete;
    // An empty path marks a moved-from object, which owns nothing. The error code overload keeps a
    // failed removal from throwing out of the destructor.
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

} // namespace

// Nothing ties this text to parse_options, so an option added there has to be added here by hand.
std::string_view usage() {
    return "usage: quendal-relay [--port N] [--db PATH] [--device IDENTITY=HEXKEY]...\n"
           "                     [--min-protocol N] [--tls-cert CERT.pem --tls-key KEY.pem]\n"
           "                     [--test-ops] [--test-first TEXT]... [--test-no-challenge]\n"
           "                     [--test-no-ready] [--signup-seconds N] [--invitation CODE]...\n"
           "                     [--files DIR] [--max-file-bytes N] [--updates DIR]\n"
           "                     [--request-expiry-ms N]\n"
           "Serves on 127.0.0.1 (port 0: the system chooses) and keeps everything in the --db\n"
           "file (by default in memory, gone at exit); prints \"listening on 127.0.0.1:{port}\"\n"
           "once ready. See relay/README.md.\n";
}

// The first bad argument ends the parse with its error text. A repeated option overwrites its
// earlier value, except that --device, --invitation and --test-first collect theirs in order.
std::expected<Options, std::string> parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument as the value and moves `i` onto it, so the loop's own ++i then
        // passes it: with "--port 8080" at 1 and 2, `i` becomes 2 here and 3 in the loop.
        auto value = [&]() -> std::expected<std::string_view, std::string> {
            if (i + 1 >= argc)
                return std::unexpected(std::string(arg) + " needs a value");
            return std::string_view(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg == "--test-ops" || arg == "--test-no-challenge" || arg == "--test-no-ready") {
            (arg == "--test-ops"            ? o.test_ops
             : arg == "--test-no-challenge" ? o.test_no_challenge
                                            : o.test_no_ready) = true;
            continue;
        }
        // Checked before a value is taken, so a misspelt option in last place is reported as
        // unknown, not as lacking a value. A new option with a value needs both an entry here and
        // a branch below.
        static constexpr std::string_view valued[] = {"--port",
                                                      "--db",
                                                      "--device",
                                                      "--signup-seconds",
                                                      "--updates",
                                                      "--files",
                                                      "--max-file-bytes",
                                                      "--invitation",
                                                      "--test-first",
                                                      "--tls-cert",
                                                      "--tls-key",
                                                      "--min-protocol",
                                                      "--request-expiry-ms"};
        if (std::find(std::begin(valued), std::end(valued), arg) == std::end(valued))
            return std::unexpected("unknown option " + quoted::quote(arg) +
                                   " (--help lists the options)");
        auto v = value();
        if (!v)
            return std::unexpected(v.error());
        if (arg == "--port") {
            auto port = parse_unsigned(*v, 65535);
            if (!port)
                return std::unexpected("--port: " + port.error());
            o.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--db") {
            o.db = std::string(*v);
        } else if (arg == "--device") {
            auto eq = v->find('=');
            if (eq == std::string_view::npos)
                return std::unexpected("--device takes identity=hex key, not " + quoted::quote(*v));
            // Each byte takes two hex digits, so 64 digits give the 32 bytes of an Ed25519 public
            // key; a shorter or longer key is refused even if it decodes.
            auto key = encoding::hex_decode(v->substr(eq + 1));
            if (!key || key->size() != crypto::ed25519_public_size)
                return std::unexpected("--device: the key is not 64 hex digits: " +
                                       quoted::quote(v->substr(eq + 1)));
            o.devices.emplace_back(std::string(v->substr(0, eq)), std::move(*key));
        } else if (arg == "--signup-seconds") {
            auto seconds = parse_unsigned(*v, 1'000'000);
            if (!seconds)
                return std::unexpected("--signup-seconds: " + seconds.error());
            o.auth.signup_time = std::chrono::seconds(*seconds);
        } else if (arg == "--request-expiry-ms") {
            auto ms = parse_unsigned(*v, 86'400'000);
            if (!ms)
                return std::unexpected("--request-expiry-ms: " + ms.error());
            o.request_expiry_ms = static_cast<std::int64_t>(*ms);
        } else if (arg == "--updates") {
            o.updates_dir = std::string(*v);
        } else if (arg == "--files") {
            o.files_dir = std::string(*v);
        } else if (arg == "--max-file-bytes") {
            // Parsed here because parse_unsigned is limited to `unsigned`, and this limit may be
            // 64 bits wide. "10k" stops at the k, so `end` falls short and the text is refused; a
            // number beyond 64 bits sets `ec`.
            std::uint64_t max = 0;
            auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), max);
            if (v->empty() || ec != std::errc() || end != v->data() + v->size())
                return std::unexpected("--max-file-bytes: not a whole number: " +
                                       quoted::quote(*v));
            o.max_file_bytes = max;
        } else if (arg == "--invitation") {
            o.auth.invitations.emplace_back(*v);
        } else if (arg == "--test-first") {
            o.test_first.emplace_back(*v);
        } else if (arg == "--tls-cert") {
            o.tls_cert = std::string(*v);
        } else if (arg == "--tls-key") {
            o.tls_key = std::string(*v);
        } else if (arg == "--min-protocol") {
            auto m = parse_unsigned(*v, 1'000'000);
            if (!m)
                return std::unexpected("--min-protocol: " + m.error());
            o.min_protocol = *m;
        } else {
            return std::unexpected("unknown option " + quoted::quote(arg) +
                                   " (--help lists the options)");
        }
    }
    // Checked after the loop because the two options may come in either order.
    if (o.tls_cert.has_value() != o.tls_key.has_value())
        return std::unexpected("--tls-cert and --tls-key go together");
    o.auth.test_ops = o.test_ops;
    return o;
}

std::expected<void, std::string> run(const Options &options,
                                     const std::function<void(std::uint16_t)> &listening) {
    auto conn = db::Connection::open(options.db, true);
    if (!conn)
        return std::unexpected("the database " + options.db.string() +
                               " could not be opened: " + conn.error().text);
    // A second connection to ":memory:" would open a separate, empty SQLite database, so the
    // stores have to share this one.
    auto shared = std::make_shared<db::Connection>(std::move(*conn));
    auto directory = Directory::open(shared);
    if (!directory)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + directory.error().text);
    for (const auto &[identity, key] : options.devices)
        if (auto r = directory->put_device(identity, key); !r)
            return std::unexpected("the device " + identity +
                                   " could not be stored: " + r.error().text);
    auto auth = Auth::open(shared, options.auth);
    if (!auth)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + auth.error().text);
    auto rooms = RoomLog::open(shared);
    if (!rooms)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + rooms.error().text);
    auto settings = SettingsStore::open(shared);
    if (!settings)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + settings.error().text);
    auto answers = RequestAnswers::open(shared, options.request_expiry_ms);
    if (!answers)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + answers.error().text);
    auto drafts = DraftStore::open(shared);
    if (!drafts)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + drafts.error().text);
    auto membership = Membership::open(shared);
    if (!membership)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + membership.error().text);
    std::filesystem::path files_dir;
    // Declared before the file store, the server and the event loop, so it is destroyed after them
    // and the folder outlasts its users. It is also removed when a later step fails.
    std::optional<TempFolder> temp_files;
    // A named folder wins. Otherwise an in-memory database gets a temporary folder, so the files
    // vanish with the rows, and a database "relay.db" gets "relay.db.files" beside it.
    if (options.files_dir) {
        files_dir = *options.files_dir;
    } else if (options.db == ":memory:") {
        auto made = TempFolder::make();
        if (!made)
            return std::unexpected(made.error());
        temp_files.emplace(std::move(*made));
        files_dir = temp_files->path;
    } else {
        files_dir = options.db.string() + ".files";
    }
    auto key_resets = KeyResets::open(shared);
    if (!key_resets)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + key_resets.error().text);
    auto files = FileStore::open(shared, files_dir, options.max_file_bytes);
    if (!files)
        return std::unexpected("the folder of files " + files_dir.string() +
                               " could not be set up: " + files.error().text);
    auto reports = Reports::open(shared);
    if (!reports)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + reports.error().text);
    auto agent_lists = AgentLists::open(shared);
    if (!agent_lists)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + agent_lists.error().text);
    // Aggregate initialisation goes by position, so these must follow the order of Server's
    // members. The bare {} entries are the maps and the list that start empty: live, drops,
    // random_drops, holds, held and silences.
    auto server = std::make_shared<Server>(Server{options,
                                                  std::move(*directory),
                                                  std::move(*auth),
                                                  std::move(*rooms),
                                                  std::move(*settings),
                                                  std::move(*answers),
                                                  Invites{},
                                                  std::move(*membership),
                                                  std::move(*files),
                                                  std::move(*reports),
                                                  {},
                                                  {},
                                                  std::move(*key_resets),
                                                  Asks{},
                                                  Pairings{},
                                                  {},
                                                  std::move(*drafts),
                                                  std::move(*agent_lists),
                                                  {},
                                                  {},
                                                  {}});

    asio::io_context io{1};
    std::optional<ssl::context> tls;
    if (options.tls_cert) {
        tls.emplace(ssl::context::tls_server);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(options.tls_cert->string(), ec);
        // The key is read only if the certificate worked; otherwise a successful second call would
        // clear the first error.
        if (!ec)
            tls->use_private_key_file(options.tls_key->string(), ssl::context::pem, ec);
        if (ec)
            return std::unexpected("the TLS certificate or key could not be read: " + ec.message());
    }
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only while `ec` is clear, so the first failure is the one reported. Address
    // reuse lets a restarted relay bind its port while old connections still linger in TIME_WAIT.
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected("listening on 127.0.0.1 failed: " + ec.message());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &, int) { io.stop(); });
    // The coroutine first runs inside io.run(), so the origin set below is in place before a
    // connection is served.
    asio::co_spawn(io, accept_loop(server, acceptor, tls ? &*tls : nullptr), asio::detached);
    // The port is read back from the socket since options.port may be 0: if the system picks
    // 50000, the origin ends in 50000, not in 0.
    server->auth.set_origin(std::string(tls ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    // The socket already listens, so a client that connects on this call waits in the backlog
    // until the loop starts.
    listening(acceptor.local_endpoint().port());
    // After an exception from a handler, run() may be called again without restart(), and the work
    // still queued carries on.
    for (;;) {
        try {
            io.run();
            return {};
        } catch (const std::exception &) {
            // One connection's handler failed; the others go on.
        }
    }
}

} // namespace relay
