/*
 * Connects command modules to the dispatcher in two passes. The first needs only the dispatcher
 * and the shared program state; the second adds what also needs the host, the native dialogs or
 * the steps that follow a sync. Run them in that order on the same dispatcher, because both bind
 * `sync` and the shell's binding has to be the one that stays. Neither pass looks at a result from
 * the binders it calls.
 */
#include "app/commands/registry.h"

#include "app/commands/account/backup_commands.h"
#include "app/commands/account/delete_account.h"
#include "app/commands/account/fault_report.h"
#include "app/commands/account/invites.h"
#include "app/commands/account/key_changes.h"
#include "app/commands/account/login_command.h"
#include "app/commands/account/own_names.h"
#include "app/commands/account/restore_commands.h"
#include "app/commands/account/setup_stage.h"
#include "app/commands/account/signup.h"
#include "app/commands/account/start_over.h"
#include "app/commands/account/update_commands.h"
#include "app/commands/agents/agent_list.h"
#include "app/commands/agents/agent_making.h"
#include "app/commands/agents/agent_rooms.h"
#include "app/commands/agents/agent_setups.h"
#include "app/commands/agents/agent_test.h"
#include "app/commands/agents/answer_requests.h"
#include "app/commands/agents/claude_install.h"
#include "app/commands/agents/draft_commands.h"
#include "app/commands/agents/outside_agents.h"
#include "app/commands/agents/providers.h"
#include "app/commands/agents/room_agents.h"
#include "app/commands/devices/devices.h"
#include "app/commands/devices/link_device.h"
#include "app/commands/devices/link_pairing.h"
#include "app/commands/devices/link_wait.h"
#include "app/commands/export/export_command.h"
#include "app/commands/rooms/attachments.h"
#include "app/commands/rooms/create_post.h"
#include "app/commands/rooms/member_ops.h"
#include "app/commands/rooms/members.h"
#include "app/commands/rooms/message_files.h"
#include "app/commands/rooms/messages.h"
#include "app/commands/rooms/notify_levels.h"
#include "app/commands/rooms/open_link.h"
#include "app/commands/rooms/room_list.h"
#include "app/commands/rooms/room_settings.h"
#include "app/commands/rooms/search.h"
#include "app/commands/rooms/sync_command.h"
#include "app/commands/storage/keep_times.h"
#include "app/commands/storage/storage_report.h"
#include "app/common/host.h"

namespace commands {

// A module whose commands need only the state gets its line here; one that needs dialogs or the
// host belongs in bind_shell_commands.
void bind_all(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app) {
    bind_room_list(dispatcher, app);
    bind_setup_stage(dispatcher, app);
    bind_login_command(dispatcher, app);
    bind_signup_commands(dispatcher, app);
    bind_messages(dispatcher, app);
    bind_members(dispatcher, app);
    bind_member_ops(dispatcher, app);
    bind_create_post(dispatcher, app);
    // Passes no steps to run after a sync. A program that stops after this pass still has the
    // command.
    bind_sync(dispatcher, app);
    bind_search(dispatcher, app);
    bind_notify_levels(dispatcher, app);
    bind_open_link(dispatcher, app);
    // Binds four attachment commands: listing, removing, confirming and sending. The fifth,
    // pick_attachments, opens a dialog and is bound in the shell pass.
    bind_attachments(dispatcher, app);
    bind_fault_report(dispatcher, app);
    bind_room_settings(dispatcher, app);
    bind_own_names(dispatcher, app);
    bind_delete_account(dispatcher, app);
    bind_link_device(dispatcher, app);
    bind_link_pairing(dispatcher, app);
    bind_link_wait(dispatcher, app);
    bind_devices(dispatcher, app);
    bind_key_changes(dispatcher, app);
    bind_invites(dispatcher, app);
    // The one binder here that takes a further argument, backups_in, besides the dispatcher and
    // the state.
    bind_start_over(dispatcher, app, backups_in);
    bind_restore_commands(dispatcher, app);
    bind_backup_commands(dispatcher, app);
    bind_claude_install(dispatcher, app);
    bind_model_providers(dispatcher, app);
    bind_agent_setups(dispatcher, app);
    bind_agent_test(dispatcher, app);
    bind_agent_list(dispatcher, app);
    bind_agent_making(dispatcher, app);
    bind_outside_agents(dispatcher, app);
    bind_room_agents(dispatcher, app);
    bind_agent_rooms(dispatcher, app);
    bind_draft_commands(dispatcher, app);
    bind_answer_requests(dispatcher, app);
    bind_storage_report(dispatcher, app);
    bind_keep_times(dispatcher, app);
}

// Takes steps by value because they are moved on into the `sync` binding, while dialogs is shared
// by reference among the binders below.
void bind_shell_commands(host::Host &host, const std::shared_ptr<state::AppState> &app,
                         SyncSteps steps, desktop::Dialogs &dialogs) {
    // Replaces the binding made by bind_all. With the two passes swapped, the plain `sync` would
    // win and the steps would not run.
    bind_sync(host.command_dispatcher(), app, std::move(steps));
    bind_update_commands(host);
    // The handler bound here captures dialogs by reference and opens the picker only when the
    // command is called, long after this function has returned.
    bind_pick_attachments(host.command_dispatcher(), app, dialogs);
    bind_message_files(host.command_dispatcher(), app, dialogs);
    bind_export_my_data(host.command_dispatcher(), app, dialogs);
    bind_agent_pick_folder(host.command_dispatcher(), app, dialogs);
    // The folder pickers for restore and backup are bound apart from bind_restore_commands and
    // bind_backup_commands, which run in bind_all without dialogs.
    bind_restore_pick_folder(host.command_dispatcher(), app, dialogs);
    bind_backup_pick_folder(host.command_dispatcher(), app, dialogs);
}

} // namespace commands
