// What the update command tests install: a program that writes "started" and then each of its
// arguments on a line of its own into the file beside itself named "{its name}.started".
#include <filesystem>
#include <fstream>

int main(int argc, char **argv) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return 2;
    std::ofstream out(self.string() + ".started", std::ios::trunc);
    out << "started\n";
    for (int i = 0; i < argc; ++i)
        out << argv[i] << "\n";
    out.close();
    return out ? 0 : 3;
}
