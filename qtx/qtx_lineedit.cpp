/*
 * Turns a width in characters into the field's size hints and, once setDrag has set an action,
 * makes a mouse press drag the text as a URL.
 */
#include "qtx_lineedit.h"

#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrl>

namespace qtx {

LineEdit::LineEdit(QString text, int widthChars, QWidget *parent)
    : QLineEdit(text, parent)
    , widthChars(widthChars)
    , dropAction(Qt::DropAction(0))
{
    // The default policy is Fixed both ways, so a layout holds the field at sizeHint().
    setSizePolicy(QSizePolicy());
}

void LineEdit::setDrag(Qt::DropAction action, QString pixmapFile, QString toolTip)
{
    dropAction = action;
    dragPixmap = pixmapFile;
    if (!toolTip.isEmpty())
        setToolTip(toolTip);
}

QSize LineEdit::sizedInChars(QSize size) const
{
    // Allows one and a half average widths per character: 10 characters at 8 pixels give 120.
    // Below 1, QLineEdit's own width stays.
    if (widthChars >= 1)
        size.setWidth(widthChars * 15 * fontMetrics().averageCharWidth() / 10);
    return size;
}

QSize LineEdit::sizeHint() const
{
    return sizedInChars(QLineEdit::sizeHint());
}

QSize LineEdit::minimumSizeHint() const
{
    return sizedInChars(QLineEdit::minimumSizeHint());
}

QSize LineEdit::maximumSizeHint() const
{
    if (widthChars < 1)
        return QSize(-1, -1);
    return minimumSizeHint();
}

void LineEdit::mousePressEvent(QMouseEvent *event)
{
    if (dropAction != 0) {
        auto *drag = new QDrag(this);
        auto *mime = new QMimeData;
        mime->setUrls(QList<QUrl>() << QUrl(text()));
        drag->setMimeData(mime);
        if (!dragPixmap.isEmpty())
            drag->setPixmap(QPixmap(dragPixmap).scaledToHeight(2 * height()));
        // Returns only when the drag has ended, so the base class sees the press after that.
        drag->exec(dropAction);
    }
    QLineEdit::mousePressEvent(event);
}

} // namespace qtx
