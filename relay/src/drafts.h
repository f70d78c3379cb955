// The relay's drafts: the sealed drafts a person's devices file for that person's review, each
// kept under a version that grows per person.
#pragma once

#include "relay/src/rooms.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace relay {

// The largest sealed draft the relay keeps, in bytes.
inline constexpr std::size_t max_draft_bytes = 262144;

class DraftStore {
public:
    static db::Result<DraftStore> open(std::shared_ptr<db::Connection> conn);

    // Answers "putDraft", "deleteDraft" and "drafts" of a signed-in device (and "testDraft" and
    // "testDrafts" with `test_ops`); none for other requests. A kept draft is pushed to the
    // person's other devices as {"t": "draft", "draft", "version"}, a removed one as
    // {"t": "draftGone", "draft", "version", "posted", "discarded"}.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame, bool test_ops);

private:
    explicit DraftStore(std::shared_ptr<db::Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<db::Connection> conn_;
    std::int64_t page_size_ = 100; // entries per "drafts" page
};

} // namespace relay
