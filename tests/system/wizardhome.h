#ifndef WIZARDHOME_H
#define WIZARDHOME_H

// The wizard's window in a test as a user meets it at home: HOME and the
// user's settings in a temporary folder, none of the variables that would
// lead it elsewhere, the real pages, and the message boxes it shows
// recorded.

#include "qtx_messagehandler.h"
#include "setup_window.h"

#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

// For initTestCase(): home is HOME and holds the settings; TESK,
// XDG_CACHE_HOME and http_proxy are unset.
inline void useAsHome(const QTemporaryDir &home)
{
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("TESK");
    qunsetenv("XDG_CACHE_HOME");
    qunsetenv("http_proxy");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.filePath("config"));
    CSetupWindow::setPageMakers(setupPageMakers());
}

// From now on boxes holds "identifier|text" of each box shown.
inline void recordBoxes(QStringList &boxes)
{
    boxes.clear();
    qtx::MessageHandler::instance().setObserver([&boxes](const QString &id, QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        boxes << id + "|" + (box ? box->informativeText() : QString());
    });
}

// For cleanup(): the message handler as the program starts with it.
inline void resetMessageHandler()
{
    qtx::MessageHandler &handler = qtx::MessageHandler::instance();
    handler.setObserver(nullptr);
    handler.clearAutomaticAnswers();
    handler.setDefaultAction(qtx::MessageHandler::AskUser);
}

#endif
