#ifndef QTX_CLIPBOARD_H
#define QTX_CLIPBOARD_H

#include <QString>

#include <functional>

class QKeyEvent;

namespace qtx {

// Puts text on the clipboard; an empty text leaves the clipboard alone.
void putOnClipboard(QString const &text);

// The Copy key of a view that exports its selection as text: true when the
// event was that key and has been taken care of.
bool copyKeyPressed(QKeyEvent *event, std::function<QString()> const &selectionText);

} // namespace qtx

#endif
