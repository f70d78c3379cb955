// Blobs: sealed files one device of a person leaves on the relay for another device of the same
// person (a history snapshot for a newly linked device, an answer to an ask). They live at
// "{base}/blobs/{person}/{blob}". The client's side is declared in core/net/net.h.
#pragma once

#include "core/files/file_tools.h"
#include "core/files/files.h"

#include <cstdint>
#include <optional>
#include <string>

namespace net {

// What "blobStart" gave: the blob id, its address and the upload token.
struct BlobStart {
    std::string id;
    std::string url;
    std::string token;
};

// What "blobGet" gave: the download token, the blob's address and the sealed size the relay
// holds, when it said one.
struct BlobDownload {
    std::string token;
    std::string url;
    std::optional<std::uint64_t> size;
};

// A sealed snapshot in a temporary file (removed when dropped) and its seal.
struct SealedTemp {
    TempFile file;
    files::Sealed sealed;
};

} // namespace net
