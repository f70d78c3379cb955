// What one upload of a waiting post's file carries between its steps (see
// Client::begin_waiting_upload). It holds no part of the client.
#pragma once

#include "core/net/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace net {

struct WaitingUpload {
    std::string room;
    std::string post;
    std::size_t index = 0;        // the file's place in its post
    std::filesystem::path sealed; // the sealed copy beside the store
    std::uint64_t sealed_size = 0;
    std::string ref; // the relay's reference from "fileStart"
    std::string url;
    std::string token;
    std::optional<Error> failure; // set by the transfer
};

} // namespace net
