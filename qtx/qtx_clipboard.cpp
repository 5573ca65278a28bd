/*
 * Puts text on the system clipboard and handles the Copy key for views, which supply their
 * selection through a function called only on that key.
 */
#include "qtx_clipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>

namespace qtx {

void putOnClipboard(QString const &text)
{
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

bool copyKeyPressed(QKeyEvent *event, std::function<QString()> const &selectionText)
{
    if (!event->matches(QKeySequence::Copy))
        return false;
    putOnClipboard(selectionText());
    // Accepted even when the selection is empty and the clipboard was left alone.
    event->accept();
    return true;
}

} // namespace qtx
