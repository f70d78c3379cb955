// A small program that updates itself, for the updater's restart test. Built twice:
//
//   old: update_probe {endpoint} {pubkey} {report} [args...]
//        keeps two descriptors open that are not close-on-exec, then checks, downloads and
//        installs the offered update and starts the installed program again; on a failure it
//        writes "failed: {text}" into the report and exits with status 3.
//   new (UPDATE_PROBE_NEW): writes "new", then each argument on a line of its own, then
//        "fds:" and the descriptors it holds, into the report.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#ifndef UPDATE_PROBE_NEW
#include "desktop/updater.h"
#endif

int main(int argc, char **argv) {
    if (argc < 4)
        return 2;
#ifdef UPDATE_PROBE_NEW
    // The descriptors first, before the report's own is opened.
    std::string fds = "fds:";
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            int fd = std::atoi(e->d_name);
            if (fd != own)
                fds += " " + std::to_string(fd);
        }
        closedir(d);
    }
    std::ofstream report(argv[3], std::ios::app);
    report << "new\n";
    for (int i = 0; i < argc; ++i)
        report << argv[i] << "\n";
    report << fds << "\n";
    return 0;
#else
    std::ofstream report(argv[3], std::ios::app);
    // Descriptors a careless library might leave open across exec.
    int kept = ::open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    if (kept < 0 || ::pipe(pipe_fds) != 0)
        return 2;
    auto failed = [&](const std::string &text) {
        report << "failed: " << text << "\n";
        return 3;
    };
    desktop::UpdaterSettings settings;
    settings.pubkey = argv[2];
    settings.current_version = "0.1.0";
    desktop::UpdaterBuilder builder(settings);
    if (auto set = builder.endpoints({argv[1]}); !set)
        return failed(set.error().text());
    auto updater = builder.build();
    if (!updater)
        return failed(updater.error().text());
    auto update = updater->check();
    if (!update)
        return failed(update.error().text());
    if (!*update)
        return failed("nothing offered");
    auto files = (*update)->download({}, {});
    if (!files)
        return failed(files.error().text());
    if (auto installed = (*update)->install(*files); !installed)
        return failed(installed.error().text());
    report << "old installed " << (*update)->version << "\n";
    report.close();
    auto restarted = desktop::restart_program(desktop::installed_program());
    std::ofstream(argv[3], std::ios::app) << "failed: " << restarted.text() << "\n";
    return 3;
#endif
}
