// Runs a command in a process of its own and prints, on one line, its wall
// time, user and system CPU seconds (its children's included), the peak
// resident size in kB of the largest single process among it and its
// children, and its exit status:
//
//   bundlebench-measure COMMAND [ARG ...]
//
// The command is started from this small process, not from the benchmark:
// a child's peak counts the memory it was forked with, so a large parent
// would be charged to it. The command's standard output is dropped; its
// standard error is kept.

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bundlebench-measure COMMAND [ARG ...]\n");
        return 2;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        return 1;
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double wall = double(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    const double user = double(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    const double sys = double(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %.6f %.6f %ld %d\n", wall, user, sys, usage.ru_maxrss, code);
    return 0;
}
