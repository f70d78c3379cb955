/*
 * Makes signed update releases on disk by running minisign. publish writes a release's files into
 * its folder and hands them to sign, which takes the name and version for the trusted comment from
 * the file's path, so a file has to be in its release folder before it is signed. A key pair
 * carries the paths minisign needs and the public key as text for the configuration.
 */
#include "desktop/tests/updater/release.h"

#include "core/testing/relay_process.h"
#include "crypto/encoding.h"
#include "desktop/updater.h"

#include <chrono>
#include <fstream>
#include <iterator>

namespace update_test {

std::vector<std::uint8_t> bytes(const std::string &text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<std::uint8_t> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path &path, const std::vector<std::uint8_t> &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

std::string base64_file(const std::filesystem::path &path) {
    return encoding::b64(read_file(path));
}

// Built on the first call and kept, so the reference stays valid. The public key is expected as
// update.pub beside the secret key.
const KeyPair &build_key() {
    static const KeyPair key = [] {
        KeyPair k;
        k.secret_file = QUENDAL_UPDATE_SECRET_KEY;
        k.public_file = k.secret_file.parent_path() / "update.pub";
        k.pubkey = base64_file(k.public_file);
        return k;
    }();
    return key;
}

std::optional<KeyPair> make_key(const std::filesystem::path &dir, const std::string &name) {
    KeyPair k;
    k.public_file = dir / (name + ".pub");
    k.secret_file = dir / (name + ".key");
    // -W makes a key without a password, so nothing waits for input, and -f replaces an existing
    // pair.
    if (!test_support::run_program({QUENDAL_MINISIGN, "-G", "-W", "-f", "-p",
                                    k.public_file.string(), "-s", k.secret_file.string()}))
        return std::nullopt;
    k.pubkey = base64_file(k.public_file);
    return k;
}

std::string release_comment(const std::string &name, const std::string &version) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // For probe in 0.2.0 this gives "timestamp:1700000000", "file:probe" and "version:0.2.0",
    // parted by tabs, with the time in whole seconds.
    return "timestamp:" + std::to_string(seconds.count()) + "\tfile:" + name +
           "\tversion:" + version;
}

bool sign(const KeyPair &key, const std::filesystem::path &file, bool legacy,
          const std::optional<std::string> &comment) {
    // The default comment for a file .../0.2.0/probe names probe as the file and 0.2.0, its
    // folder, as the version.
    std::vector<std::string> argv{
        QUENDAL_MINISIGN,
        "-S",
        "-s",
        key.secret_file.string(),
        "-m",
        file.string(),
        "-t",
        comment.value_or(
            release_comment(file.filename().string(), file.parent_path().filename().string()))};
    if (legacy)
        argv.push_back("-l");
    return test_support::run_program(argv);
}

std::filesystem::path release_dir(const std::filesystem::path &updates,
                                  const std::string &version) {
    return updates / std::string(desktop::update_target()) / std::string(desktop::update_arch()) /
           version;
}

// Stops at the first file that can't be signed and leaves what is already written. The notes are
// written last and get no signature.
bool publish(const std::filesystem::path &updates, const Release &release, const KeyPair &key) {
    auto dir = release_dir(updates, release.version);
    std::filesystem::create_directories(dir);
    for (const auto &[name, data] : release.files) {
        write_file(dir / name, data);
        if (!sign(key, dir / name))
            return false;
    }
    if (release.notes)
        write_file(dir / "notes.txt", bytes(*release.notes));
    return true;
}

} // namespace update_test
