// A stand-in for pkexec, which cannot run here without a desktop session
// and an authentication agent. It does to the program what the real one
// does once the user is authorized: the program runs as root, in root's home
// folder, with an environment reduced to PATH, HOME, USER, LOGNAME and SHELL.
// Installed setuid root (installPkexecStandIn), like the real one; without
// that it refuses, as the real one does. TST_PKEXEC_REFUSE set and not empty
// plays a user who is not authorized.
//
//     pkexec PROGRAM [ARGUMENT...]

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The program as pkexec finds it: a name without "/" is looked up in the
// caller's PATH.
std::string findProgram(const char *name)
{
    if (std::strchr(name, '/'))
        return name;
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "pkexec --version |\n       --help |\n       [--user username] PROGRAM [ARGUMENTS...]\n");
        return 127;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "pkexec must be setuid root\n");
        return 127;
    }
    const std::string program = findProgram(argv[1]);
    if (program.empty() || program[0] != '/') {
        std::fprintf(stderr, "Cannot run program %s: No such file or directory\n", argv[1]);
        return 127;
    }
    const char *refuse = std::getenv("TST_PKEXEC_REFUSE");
    if (refuse && *refuse) {
        std::fprintf(stderr, "Error executing command as another user: Not authorized\n\n"
                             "This incident has been reported.\n");
        return 127;
    }

    const passwd *root = ::getpwuid(0);
    if (!root) {
        std::fprintf(stderr, "Error getting information for user root\n");
        return 127;
    }
    const std::string home = root->pw_dir;
    const std::string name = root->pw_name;
    const std::string shell = root->pw_shell && *root->pw_shell ? root->pw_shell : "/bin/sh";
    if (::setgroups(0, nullptr) != 0 || ::setregid(root->pw_gid, root->pw_gid) != 0
        || ::setreuid(0, 0) != 0) {
        std::fprintf(stderr, "Error becoming root: %s\n", std::strerror(errno));
        return 127;
    }
    if (::clearenv() != 0 || ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1) != 0
        || ::setenv("HOME", home.c_str(), 1) != 0 || ::setenv("USER", name.c_str(), 1) != 0
        || ::setenv("LOGNAME", name.c_str(), 1) != 0 || ::setenv("SHELL", shell.c_str(), 1) != 0) {
        std::fprintf(stderr, "Error setting up the environment\n");
        return 127;
    }
    if (::chdir(home.c_str()) != 0) {
        std::fprintf(stderr, "Error changing to home directory %s: %s\n", home.c_str(), std::strerror(errno));
        return 127;
    }
    argv[1] = const_cast<char *>(program.c_str());
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "Error executing %s: %s\n", program.c_str(), std::strerror(errno));
    return 127;
}
