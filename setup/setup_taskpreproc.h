#ifndef SETUP_TASKPREPROC_H
#define SETUP_TASKPREPROC_H

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>

// The directory that holds the installed release's "tesk-9" directory when
// the program runs from inside one; empty otherwise.
extern QString masterDirPath;

// Condition tokens that conditional attribute values ("?a:b|c") are tested
// against.
extern QStringList conditions;

// Rewrites the setup task in place (doc shares its data with the caller's
// document): conditional attributes, "ifset", "legacy" elements and the
// defaults of "directory" elements.
void taskPreProc(bool expert, QString osKey, QDomDocument doc);

void setConditions(bool expert, QString osKey);

void translateAttributes(QDomElement element);
void filterElements(QDomElement element);
void patchDefaultDirs(QDomElement element);

void patchDelPaterns(QDomElement element);
void patchComponentAttributes(QDomElement element);

#endif
