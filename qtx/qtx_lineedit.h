#ifndef QTX_LINEEDIT_H
#define QTX_LINEEDIT_H

#include <QLineEdit>
#include <QSize>
#include <QString>

class QMouseEvent;

namespace qtx {

// A line edit sized in average characters whose text can be dragged as a URL.
class LineEdit : public QLineEdit
{
    Q_OBJECT

public:
    LineEdit(QString text, int widthChars, QWidget *parent);

    void setDrag(Qt::DropAction action, QString pixmapFile, QString toolTip);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    virtual QSize maximumSizeHint() const;

    int widthChars;
    Qt::DropAction dropAction;
    QString dragPixmap;

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QSize sizedInChars(QSize size) const;
};

} // namespace qtx

#endif
