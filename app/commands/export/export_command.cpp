/*
 * Runs the data export as a command in two locked stretches with the folder picker between them.
 * The first refuses during a backup and reads the device name; the second checks for a backup
 * again, takes the time and the client, and writes the export. The report then becomes the JSON
 * answer, while a closed picker gives the cancelled answer instead.
 */
#include "app/commands/export/export_command.h"

#include "app/common/commands.h"
#include "app/state/device.h"
#include "core/export/export.h"
#include "core/records/utf8.h"

namespace commands {

namespace {

constexpr const char *backup_running = "a backup is running; try again in a moment";

// Bytes that are not UTF-8 read as U+FFFD one byte at a time; a real U+FFFD takes three.
bool plain_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = utf8::at(text, i);
        if (c.code == 0xFFFD && c.size != 3)
            return false;
        i += c.size;
    }
    return true;
}

} // namespace

nlohmann::ordered_json to_json(const FileCopyFailureView &failure) {
    nlohmann::ordered_json j;
    j["name"] = failure.name;
    j["reason"] = failure.reason;
    return j;
}

nlohmann::ordered_json data_export_cancelled() {
    nlohmann::ordered_json j;
    j["cancelled"] = true;
    return j;
}

nlohmann::ordered_json data_export_answer(const data_export::ExportReport &report) {
    nlohmann::ordered_json j;
    j["folder"] = report.folder.string();
    j["rooms"] = report.rooms;
    j["messages"] = report.messages;
    j["filesCopied"] = report.files_copied;
    j["filesMissing"] = report.files_missing;
    // Set to an empty array first, so an export without failures answers [] instead of leaving the
    // key out.
    j["filesFailed"] = nlohmann::ordered_json::array();
    for (const auto &f : report.failed)
        j["filesFailed"].push_back(to_json(FileCopyFailureView{f.name, f.reason}));
    return j;
}

dispatcher::Result export_my_data(state::Account &account, desktop::Dialogs &dialogs) {
    auto lock = commands::lock_account(account);
    if (account.inner.backup_running)
        return refuse(backup_running);
    auto half = account.inner.device_half();
    if (!half)
        return refuse(half.error());
    // Kept in a local string because the account is released before the export uses it.
    const std::string device_name = device::shown_name(*half);
    // Other commands go on while the user chooses a folder.
    lock.unlock();

    auto chosen = pick_folder_dialog(dialogs);
    if (!chosen)
        return refuse(chosen.error());
    // An empty choice is no error: it answers as cancelled, without locking the account again.
    if (!*chosen)
        return data_export_cancelled();

    // The account may have changed while the picker was open, so the backup mark is read afresh
    // and the client is looked up only under this second lock.
    lock.lock();
    auto &inner = account.inner;
    if (inner.backup_running)
        return refuse(backup_running);
    auto now = now_ms();
    if (!now)
        return refuse(now.error());
    auto client = client_ref(inner);
    if (!client)
        return refuse(client.error());
    // The export runs to its end here, with the account held.
    auto &store = (*client)->store();
    auto report = data_export::export_my_data(store, **chosen, device_name, *now);
    if (!report)
        return refuse(readable(store, report.error().text()));
    const std::string folder = report->folder.string();
    // The path goes into the JSON answer, and by default nlohmann's dump throws on a string that
    // is not UTF-8.
    if (!plain_text(folder))
        return refuse("the export folder's name is not plain text; rename it or choose another "
                      "folder");
    return data_export_answer(*report);
}

void bind_export_my_data(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app, desktop::Dialogs &dialogs) {
    // The call's arguments are ignored, as the folder comes from the picker.
    dispatcher.bind("export_my_data",
                    with_app(app, [&dialogs](state::AppState &a, const dispatcher::Args &) {
                        return export_my_data(*a.account, dialogs);
                    }));
}

} // namespace commands
