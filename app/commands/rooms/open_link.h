// Opening a link from a message in the desktop's handler: only web and mail addresses are ever
// handed on.
#pragma once

#include "app/common/dispatcher.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace state {
struct AppState;
}

namespace commands {

// Whether `url` may be opened: with Unicode white space trimmed from both ends it is not empty,
// holds no control character (below U+0020, U+007F to U+009F), and begins with "http://",
// "https://" or "mailto:" (ASCII letters in any case).
bool allowed_open_url(std::string_view url);

// `url` with Unicode white space removed from both ends.
std::string trim_open_url(std::string_view url);

// A mailto: address with only its "to", "subject" and "body" fields (names compared after
// percent-decoding, ASCII letters in any case; the fragment goes too), so a field such as
// "attach" never reaches the mail program; other addresses unchanged.
std::string mail_fields_only(std::string_view url);

// Starts the desktop's handler with an address and returns without waiting for it.
using LinkOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

// The command open_link: refuses with "only http://, https:// and mailto: links can be opened:
// {}" (the address as given), else hands the trimmed address (a mail address with only its
// allowed fields) to `open`; fails with "the link
// could not be opened" when it cannot start. Answers null.
dispatcher::Result open_link(std::string_view url, const LinkOpener &open);

// Binds open_link, with the desktop's opener, to its dispatcher row.
void bind_open_link(dispatcher::Dispatcher &dispatcher,
                    const std::shared_ptr<state::AppState> &app);

} // namespace commands
