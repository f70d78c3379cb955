// The relay's synced settings: the newest sealed body of each setting name per person, each
// stored body numbered with a version that grows per person.
#pragma once

#include "relay/src/rooms.h"

#include <memory>
#include <optional>
#include <string_view>

namespace relay {

class SettingsStore {
public:
    static db::Result<SettingsStore> open(std::shared_ptr<db::Connection> conn);

    // Answers "putSetting" and "settings" of a signed-in identity (and "testSettings" with
    // `test_ops`); none for other requests. A stored setting is pushed to the person's other
    // devices as {"t": "settings", "version"}.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame, bool test_ops);

private:
    explicit SettingsStore(std::shared_ptr<db::Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<db::Connection> conn_;
    std::int64_t page_size_ = 100;
};

} // namespace relay
