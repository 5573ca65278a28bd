#ifndef SETUP_CMDLINE_H
#define SETUP_CMDLINE_H

#include <QString>

class CSetupWindow;

#define TESK_VERSION_LINE "TESK 9 Divuvuv Idarava 319 2024-10-13"

// The values collected from the command line. osKey and stamp live in fixed
// buffers; longer values are cut to fit.
struct CommandLine
{
    enum Action { RUN, VERSION, USAGE };

    Action action = RUN;
    int mode = -1;
    bool expert = false;
    bool downloadOnly = false;
    char osKey[112];
    char stamp[120];
    char *uri = nullptr;       // a word of argv, or null
    char *checkFile = nullptr; // a word of argv, or null
    int timeout = -1;

    CommandLine();
};

// Reads the words of argv. Prints nothing: the caller prints the version
// line or the usage text that the result asks for.
CommandLine parseCommandLine(int argc, char **argv);

void printInstructions(const char *path);

// The one line of the check result file.
QString checkResultLine(const QString &errorText, bool expired, int nofNew, int total);

// The exit status of a check or automatic run.
int checkExitStatus(const QString &errorText, bool expired, int nofNew);

// Puts line into the file at path by writing it aside in the same folder
// and renaming it over the name. A name of one of the descriptors the
// program was handed (/dev/stdout, /dev/fd/N, a link to one) is written
// through that descriptor as it stands. Empty on success, else the system's
// reason; the file at path is then left as it was.
QString writeCheckResultFile(const char *path, const QByteArray &line);

// Remembers the descriptors open now, before the program opens any of its
// own: only these count as the caller's when the check result file names
// one. main calls it first.
void noteHandedDescriptors();

void post_process(CSetupWindow &window, int mode, char *checkFile, int &status);

#endif
