// Opening a sealed file into a plain file that replaces its target only once every byte opened
// and every check passed, and what a download of a message's file carries between its steps.
// The client's download of a message's file is declared in core/net/net.h.
#pragma once

#include "core/net/error.h"
#include "core/records/message.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace net {

// One round of a download of a message's file (see Client::begin_download): where its bytes
// come from and, after the transfer, what came of it. It holds no part of the client.
struct FileDownload {
    enum class Source {
        Done,  // nothing to move: the file is kept already
        Kept,  // opened from this device's kept copy
        Keep,  // fetched into the kept place's part file, then opened
        Fetch, // fetched into a part file beside the target, then opened
    };
    Source source = Source::Done;
    std::string room;
    message::FileRef file;
    std::filesystem::path target; // empty: the file is only kept
    std::filesystem::path kept;   // the kept place (Kept, Keep)
    std::filesystem::path part;   // where the sealed bytes come in (Keep, Fetch)
    std::string url;
    std::string token;
    std::uint64_t sealed_size = 0;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> sha256;
    bool may_keep = true; // false once a keep failed: later rounds fetch beside the target
    // Set by the transfer: why it failed, and whether the part file holds the whole sealed file
    // with its hash (Keep).
    std::optional<Error> failure;
    bool whole = false;
};

// Opens `source` with the key, checking the plain size and the SHA-256 of the sealed bytes, into
// `plain`, then renames `plain` over `target`; removes `source` afterwards when asked. Fails with
// Error::File "the file is damaged: {}" (the source is removed too), or the plain errors
// "could not read {}: {}" (the source's name) and "could not write to {}: {}" (the target's
// folder), or Connection "the decrypting task failed: {}". The plain file is gone after every
// failure and the target is untouched.
Result<void> open_sealed(const std::filesystem::path &source, const std::filesystem::path &plain,
                         const std::filesystem::path &target, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> sha256, std::uint64_t size,
                         bool remove_source);

} // namespace net
