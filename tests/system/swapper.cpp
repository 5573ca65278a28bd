// What an account that owns a folder can do to a program that trusts a name
// in it: exchange two of its files, over and over, each exchange one atomic
// step (a rename exchange), so that the name never stands empty.
//
//   swapper FILE TWIN STOP
//
// Exchanges FILE and TWIN until STOP exists (or for two minutes at most,
// should the test that started it be gone), printing "ready" once the
// first exchange is done and, at the end, the number of exchanges. Ends
// with status 2 when not one exchange could be made.

#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: swapper FILE TWIN STOP\n", stderr);
        return 64;
    }
    const std::time_t end = std::time(nullptr) + 120;
    long swaps = 0;
    for (long round = 0;; ++round) {
        // Looked at now and then only: the exchanges are what matter.
        if (round % 256 == 0 && (::access(argv[3], F_OK) == 0 || std::time(nullptr) > end))
            break;
        if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0 && swaps++ == 0) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
    std::printf("%ld\n", swaps);
    return swaps > 0 ? 0 : 2;
}
