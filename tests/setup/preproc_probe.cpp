// Reports what the preprocessing derives from where this program lies:
// preproc_probe expert|- osKey [task.xml]
// prints masterDirPath, the condition tokens and, given a task, the task as
// rewritten.
#include "domcanon.h"
#include "setup_taskpreproc.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const bool expert = args.at(1) == "expert";
    QDomDocument doc;
    if (args.size() > 3) {
        QFile file(args.at(3));
        if (!file.open(QIODevice::ReadOnly) || !doc.setContent(&file))
            return 3;
        taskPreProc(expert, args.at(2), doc);
    } else {
        setConditions(expert, args.at(2));
    }
    std::printf("%s\n%s\n", qPrintable(masterDirPath), qPrintable(conditions.join(",")));
    if (args.size() > 3)
        std::printf("%s\n", qPrintable(canonicalXml(doc)));
    return 0;
}
