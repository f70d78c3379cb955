#include "app/signup.h"

namespace commands {
namespace {

constexpr std::string_view blanks = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
    auto start = s.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

std::string_view drop_trailing_slashes(std::string_view s) {
    while (s.ends_with('/'))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::string invitation_code(std::string_view typed) {
    std::string_view text = trim(typed);
    // The link's last "/join/" is looked for before the slashes at the end go, so that a link
    // that ends in "/join/" gives no code rather than the link itself.
    constexpr std::string_view join = "/join/";
    if (auto at = text.rfind(join); at != std::string_view::npos)
        text = text.substr(at + join.size());
    return std::string(drop_trailing_slashes(text));
}

std::expected<std::optional<std::string>, std::string>
signup_identity(const std::optional<std::string> &stored, std::string_view person,
                std::string_view half) {
    if (!stored)
        return std::string(person) + "/" + std::string(half);
    std::string_view of = std::string_view(*stored).substr(0, stored->find('/'));
    if (of == person)
        return std::nullopt;
    return std::unexpected(std::string("this computer is already set up for a different person"));
}

dispatcher::Result suggest_digits(const login::RandomSource &random) {
    auto digits = login::suggest_digits(random);
    if (!digits)
        return std::unexpected(ui_error::UiError(digits.error().message()));
    return nlohmann::json(*digits);
}

} // namespace commands
