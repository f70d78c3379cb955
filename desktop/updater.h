// The self-updater: reads a JSON update manifest at one endpoint, downloads the offered files
// into memory, checks each file's minisign signature against the built-in update key, writes
// the files over the installed ones and starts the installed program again.
//
//   desktop::UpdaterBuilder builder({.pubkey = key, .current_version = "0.1.0"});
//   builder.endpoints({template});          // "{{target}}", "{{arch}}", "{{current_version}}"
//   auto updater = builder.build();
//   auto update = updater->check();         // none: nothing newer is offered
//   auto files = (*update)->download(on_chunk, on_done);  // every signature checked
//   (*update)->install(*files);             // then desktop::restart_program()
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct UpdateError {
    enum class Kind {
        endpoint,  // the endpoint is not an address the updater fetches from
        setting,   // the key or the running version is not usable
        network,   // a request could not be made or broke off
        status,    // the server answered something other than success
        manifest,  // the manifest does not read as one
        too_large, // the update is larger than the updater holds in memory
        signature, // a file's signature does not check out against the update key
        install,   // a file could not be written or renamed over the installed one
        restart,   // the installed program could not be started
    };
    Kind kind;
    std::string message; // one sentence, lower case, naming what failed
    const std::string &text() const { return message; }
};

// A semantic version: major.minor.patch with optional pre-release and build parts.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre; // dot-separated identifiers after "-"
    std::string build;            // after "+"; plays no part in ordering
};
// Parses a version by the semantic versioning rules; none when it is not one.
std::optional<SemVer> parse_semver(std::string_view text);
// Negative, zero or positive as a is older than, as old as, or newer than b.
int compare_semver(const SemVer &a, const SemVer &b);

// The operating system and processor names the endpoint's placeholders are filled with.
std::string_view update_target(); // "linux"
std::string_view update_arch();   // "x86_64", "aarch64", ...

// The installed program: /proc/self/exe as it was the first time this was asked (later it may
// name a file that an update replaced). Empty when it cannot be read.
const std::filesystem::path &installed_program();

// The largest update (all of its files together) held in memory.
inline constexpr std::uint64_t max_update_bytes = std::uint64_t{256} << 20;

struct UpdaterSettings {
    std::string pubkey;          // base64 text of a minisign public key file
    std::string current_version; // the running version
    // The installed program; its folder is where the update's files go. Empty: the program
    // this process runs (installed_program()).
    std::filesystem::path program;
    std::uint64_t max_bytes = max_update_bytes;
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds idle_timeout{60}; // a transfer that moves nothing this long fails
};

struct UpdateFile {
    std::string name; // a plain file name in the install folder
    std::string url;
    std::string signature; // base64 text of a minisign signature file
};

class Update;

// The files of an update after every signature checked out; only Update::download makes it.
class DownloadedUpdate {
public:
    struct File {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<File> &files() const { return files_; }

private:
    friend class Update;
    std::vector<File> files_;
};

// Called for each piece received: its length and the announced length of the file being
// fetched, when the server gave one.
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
using DoneCallback = std::function<void()>;

struct PublicKey {
    std::uint8_t key_id[8];
    std::uint8_t key[32];
};

class Update {
public:
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::vector<UpdateFile> files;

    // Fetches every file into memory (at most max_bytes in all), calling on_chunk for each
    // piece and on_done once all arrived, then checks every file's signature, whose trusted
    // comment must name the file ("file:{name}") and this update's version ("version:{v}"),
    // which must be newer than the running one. Fails on a request that breaks off, an answer
    // other than 200, a larger update, any signature that does not check out, or a file or
    // version the signature does not name; nothing is written.
    std::expected<DownloadedUpdate, UpdateError> download(const ChunkCallback &on_chunk,
                                                          const DoneCallback &on_done) const;
    // Writes each file beside the installed one in the program's folder, syncs it to disk,
    // and once all are written renames each over the installed one (keeping its permissions;
    // a new file is made executable). On a failure before the renames the new files are
    // removed and every installed file is unchanged.
    std::expected<void, UpdateError> install(const DownloadedUpdate &downloaded) const;

    const std::filesystem::path &program() const { return program_; }

private:
    friend class Updater;
    PublicKey key_{};
    std::filesystem::path program_;
    std::uint64_t max_bytes_ = max_update_bytes;
    std::chrono::seconds connect_timeout_{30}, idle_timeout_{60};
};

class Updater {
public:
    // Fetches the manifest at the endpoint with its placeholders filled. 204 gives none, as
    // does a manifest whose version is not newer than the running one; other answers than 200
    // and 204, a broken request and a manifest that does not read fail.
    std::expected<std::optional<Update>, UpdateError> check() const;

    const std::string &endpoint() const { return endpoint_; } // filled

private:
    friend class UpdaterBuilder;
    std::string endpoint_;
    SemVer current_;
    UpdaterSettings settings_;
    PublicKey key_{};
};

class UpdaterBuilder {
public:
    explicit UpdaterBuilder(UpdaterSettings settings);

    // Sets the endpoints (URL templates). Refused unless each, with its placeholders filled,
    // is an absolute https address, or http to this computer (a loopback address).
    std::expected<void, UpdateError> endpoints(std::vector<std::string> templates);
    // Fails without an endpoint, with more than one, on an update key that is not a minisign
    // public key, or on a running version that is not a semantic version.
    std::expected<Updater, UpdateError> build() const;

private:
    UpdaterSettings settings_;
    std::vector<std::string> endpoints_; // filled
};

// The template with "{{target}}", "{{arch}}" and "{{current_version}}" replaced.
std::string fill_endpoint(std::string_view templ, std::string_view version);

// Reads a minisign public key file given as base64 text.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);
// Checks a minisign signature file (base64 text) of `data` against `key`: the key id, the
// prehashed form (BLAKE2b-512 of the data signed) and the global signature over the signature
// and its trusted comment. Gives the trusted comment (checked); the failure says what failed.
std::expected<std::string, std::string> verify_signature(const PublicKey &key,
                                                         std::string_view name,
                                                         const std::vector<std::uint8_t> &data,
                                                         std::string_view base64_signature);
// The value of `field` in a trusted comment of tab-separated "name:value" fields (minisign's
// own are "timestamp" and "file"; releases add "version"); none when it is missing or given
// twice.
std::optional<std::string> comment_field(std::string_view comment, std::string_view field);

// The arguments this process was started with (/proc/self/cmdline), the first being the name it
// was started by; the ones restart_program starts the installed program with.
std::vector<std::string> restart_arguments();

// Starts `program` in place of this process with restart_arguments() (or the program's path when
// there are none) and the same environment; every descriptor but standard input, output and
// error is closed on exec. Returns only when it could not.
UpdateError restart_program(const std::filesystem::path &program);

} // namespace desktop
