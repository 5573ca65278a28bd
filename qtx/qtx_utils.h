#ifndef QTX_UTILS_H
#define QTX_UTILS_H

#include <QString>

namespace qtx {

// Removes the directory path with everything in it. Symbolic links inside are
// removed as links, never followed. True when path itself was removed.
bool removeDir(QString const &path);

// Copies source into the directory target (never replacing a file of the same
// name there) or onto the file target (replacing it).
bool copyFile(QString const &source, QString const &target);

} // namespace qtx

#endif
