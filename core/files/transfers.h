// Sealed-file transfers: the HTTP PUT of a sealed file and its resumable GET into a part file,
// and the addresses they go to. A transfer makes a libcurl handle of its own, so it needs no
// client and can run while another task holds the client. It has a connect time-out and an idle
// time-out (no byte moved either way) but no limit on the whole transfer.
#pragma once

#include "core/net/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace net {

// Each segment percent-encoded: letters, digits, '-', '.', '_' and '~' pass unchanged, every
// other byte becomes %XX; the segments "." and ".." become "%2E" and "%2E%2E".
std::string path_segment(std::string_view segment);
// "{base}/files/{room}/{ref}" with each segment encoded.
std::string file_address(std::string_view base, std::string_view room, std::string_view ref);
// "{base}/blobs/{person}/{blob}" with each segment encoded.
std::string blob_address(std::string_view base, std::string_view person, std::string_view blob);

struct TransferTimes {
    std::chrono::milliseconds connect{30'000}; // to open the connection
    std::chrono::milliseconds idle{60'000};    // with no byte moved either way
};

// A handle for transfers; cheap to copy.
class Transfers {
public:
    explicit Transfers(TransferTimes times = {}) : times_(times) {}
    const TransferTimes &times() const { return times_; }

    // PUTs the sealed file (streamed from disk) with the bearer token and its length. Fails
    // with Connection "opening {} failed: {}", http_error for the transport,
    // Refused "the server answered {status} {phrase}: {reason}" for a status outside 200-299,
    // or Connection "reading the server's answer failed: {}".
    Result<void> put_encrypted(const std::string &address, std::string_view token,
                               const std::filesystem::path &path, std::uint64_t sealed_size) const;
    // GETs the sealed file into the part file, resuming with Range "bytes={k}-" from the k bytes
    // it holds; a part file of exactly `expected` bytes sends nothing, a longer one is fetched
    // again whole. 200 writes over the part file, 206 appends. Never removes the part file. Fails
    // with Connection "looking at {} failed: {}", "opening {} failed: {}", "writing {} failed: {}",
    // "flushing {} failed: {}", "the download failed: {}", http_error, or the refusal and
    // answer-reading failures of put_encrypted.
    Result<void> get_encrypted(const std::string &address, std::string_view token,
                               const std::filesystem::path &part, std::uint64_t expected) const;

private:
    TransferTimes times_;
};

} // namespace net
