// Update releases for the stand-in relay's updates folder, signed by minisign: with the test
// build's key pair (made when the build folder was configured) or with key pairs of a test's own.
//
//   update_test::Release r{"0.2.0", {{"probe", bytes}}, "notes"};
//   ASSERT_TRUE(update_test::publish(updates_dir, r, update_test::build_key()));
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace update_test {

struct KeyPair {
    std::filesystem::path public_file, secret_file;
    std::string pubkey; // base64 of the public key file, as the configuration carries it
};

// The test build's key pair; its public key is the program's built-in update key.
const KeyPair &build_key();
// A new key pair made by minisign in `dir`; none when minisign failed.
std::optional<KeyPair> make_key(const std::filesystem::path &dir, const std::string &name);

// The trusted comment a release's file is signed with: "timestamp:{seconds}\tfile:{name}\t
// version:{version}".
std::string release_comment(const std::string &name, const std::string &version);
// Signs `file` into `file`.minisig with `comment` as its trusted comment, by default the release
// comment naming the file and the release folder it is in as its version; legacy: the old form
// that signs the file itself.
bool sign(const KeyPair &key, const std::filesystem::path &file, bool legacy = false,
          const std::optional<std::string> &comment = std::nullopt);

struct Release {
    std::string version;
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::optional<std::string> notes;
};

// The folder of one release: {updates}/linux/{arch}/{version}.
std::filesystem::path release_dir(const std::filesystem::path &updates, const std::string &version);
// Writes the release's files and notes into its folder and signs each file with `key`.
bool publish(const std::filesystem::path &updates, const Release &release, const KeyPair &key);

std::vector<std::uint8_t> bytes(const std::string &text);
std::vector<std::uint8_t> read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const std::vector<std::uint8_t> &data);
// The base64 text of a file's bytes.
std::string base64_file(const std::filesystem::path &path);

} // namespace update_test
