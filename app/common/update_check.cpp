/*
 * Turns a server address into an update endpoint, runs one check against it and shapes an answer
 * as JSON. The check takes its settings from the host, then goes through endpoint, builder,
 * updater and offer in that order. A failing step returns at once with its own sentence in front
 * of the cause, and nothing is kept between calls.
 */
#include "app/common/update_check.h"

#include "app/common/host.h"
#include "app/config/config.h"

#include <boost/url/parse.hpp>

namespace updates {

desktop::UpdaterSettings updater_settings(const config::Config &config) {
    desktop::UpdaterSettings s;
    s.pubkey = config.updater.pubkey;
    s.current_version = config.package.version;
    return s;
}

std::expected<std::string, std::string> update_endpoint(std::string_view server) {
    // Without this a server given as "host/" would yield "host//updates/...". An address made only
    // of slashes ends up empty, and the parse below then refuses the endpoint because it has no
    // scheme.
    while (server.ends_with('/'))
        server.remove_suffix(1);
    std::string endpoint = std::string(server) + "/updates/{{target}}/{{arch}}/{{current_version}}";
    // Braces are not allowed in a URL, so the copy that is parsed has them filled.
    auto parsed = boost::urls::parse_absolute_uri(desktop::fill_endpoint(endpoint, "0.0.0"));
    if (!parsed)
        return std::unexpected("the update address could not be made from the server address: " +
                               parsed.error().message());
    return endpoint;
}

std::expected<std::optional<desktop::Update>, std::string> find_update(host::Host &app,
                                                                       std::string_view server) {
    desktop::UpdaterBuilder builder(app.updater_settings());
    auto endpoint = update_endpoint(server);
    if (!endpoint)
        return std::unexpected(endpoint.error());
    if (auto set = builder.endpoints({*endpoint}); !set)
        return std::unexpected("the update address was refused: " + set.error().text());
    auto updater = builder.build();
    if (!updater)
        return std::unexpected("the updater could not start: " + updater.error().text());
    auto offered = updater->check();
    if (!offered)
        return std::unexpected("could not check for updates: " + offered.error().text());
    // An empty optional is a success here: the check worked and offered nothing.
    return std::move(*offered);
}

nlohmann::ordered_json to_json(const UpdateView &view) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["current"] = view.current;
    // A missing value leaves its key out instead of writing null.
    if (view.available)
        out["available"] = *view.available;
    if (view.notes)
        out["notes"] = *view.notes;
    return out;
}

} // namespace updates
