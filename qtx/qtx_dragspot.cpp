/*
 * Turns a label into a drag source: a press of any button, without waiting for movement, offers
 * the urls held at that moment.
 */
#include "qtx_dragspot.h"

#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>

namespace qtx {

DragSpot::DragSpot(Qt::DropAction action, QString const &pixmapFile, QString const &toolTip, QWidget *parent)
    : QLabel(parent)
    , dropAction(action)
{
    // Multiplying before the integer division matters: a font height of 17 gives 25 pixels, not
    // 17.
    init(QPixmap(pixmapFile).scaledToHeight(fontMetrics().height() * 3 / 2, Qt::FastTransformation), toolTip);
}

DragSpot::DragSpot(Qt::DropAction action, QPixmap const &pixmap, QString const &toolTip, QWidget *parent)
    : QLabel(parent)
    , dropAction(action)
{
    init(pixmap, toolTip);
}

void DragSpot::init(const QPixmap &pixmap, const QString &toolTip)
{
    setPixmap(pixmap);
    if (!toolTip.isEmpty())
        setToolTip(toolTip);
    setAcceptDrops(true);
}

void DragSpot::mousePressEvent(QMouseEvent *event)
{
    auto *drag = new QDrag(this);
    auto *mime = new QMimeData;
    mime->setUrls(urls);
    drag->setMimeData(mime);
    drag->setPixmap(pixmap());
    // Returns only when the drag has ended, so urls must be filled before the press.
    drag->exec(dropAction);
    event->accept();
}

} // namespace qtx
