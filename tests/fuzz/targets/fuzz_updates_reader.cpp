// Untrusted updates files, as text (the server's) and as bytes (a file).
#include <QDomDocument>

#include "update_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    CUpdateData fromText;
    fromText.getUpdates(QString::fromUtf8(bytes));
    // Writing what was read, and reading that again, must not crash either.
    CUpdateData again;
    again.getUpdates(fromText.getXML());

    QDomDocument doc;
    if (doc.setContent(bytes, false)) {
        CUpdateData fromFile;
        fromFile.processXML(doc);
        fromFile.getXML();
    }
    return 0;
}
