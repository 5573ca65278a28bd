#ifndef QTX_DRAGSPOT_H
#define QTX_DRAGSPOT_H

#include <QByteArray>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QUrl>

class QMouseEvent;

namespace qtx {

// A picture that starts a drag of urls when pressed.
class DragSpot : public QLabel
{
    Q_OBJECT

public:
    // The picture from pixmapFile, scaled to one and a half lines of the
    // label's font.
    DragSpot(Qt::DropAction action, QString const &pixmapFile, QString const &toolTip, QWidget *parent);
    // The picture at its own size.
    DragSpot(Qt::DropAction action, QPixmap const &pixmap, QString const &toolTip, QWidget *parent);

    QByteArray payload;
    Qt::DropAction dropAction;
    QList<QUrl> urls;

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    void init(const QPixmap &pixmap, const QString &toolTip);
};

} // namespace qtx

#endif
