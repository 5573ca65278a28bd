/*
 * Fills a component from its XML element and matches its name patterns against the lines of a
 * server listing. Reading a component creates one package per non-empty pattern, and each package
 * turns the listing lines that fit into chunks and adds up their sizes. Components own their
 * packages and packages own their chunks, so deleting a component frees the whole tree.
 * Separately, a chunk can be compared with the local file of its name.
 */
#include "setup_compdata.h"

#include "qtx_xmlutils.h"

#include <QCryptographicHash>
#include <QDomNodeList>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

const qint64 BlockSize = 1000000;

// The values of every element named tag below item, at any depth.
QStringList elementTexts(const QDomElement &item, const QString &tag, bool trim)
{
    QStringList texts;
    const QDomNodeList nodes = item.elementsByTagName(tag);
    for (int i = 0; i < nodes.size(); ++i) {
        // Only the first child node is read; an element without content still adds an empty
        // string.
        const QString text = nodes.at(i).firstChild().nodeValue();
        texts << (trim ? text.trimmed() : text);
    }
    return texts;
}

int selectValue(const QString &attribute)
{
    if (attribute == "yes")
        return 1;
    if (attribute == "must")
        return 2;
    return 0;
}

// A 32-bit signed decimal number, 0 for anything else: only digits after an
// optional minus (the number reader alone would also take a plus sign and
// surrounding blanks or tabs).
qint64 listedSize(const QString &piece)
{
    static const QRegularExpression decimal(QRegularExpression::anchoredPattern("-?[0-9]+"));
    if (!decimal.match(piece).hasMatch())
        return 0;
    bool ok = false;
    const int value = piece.toInt(&ok, 10);
    // "3000000000" passes the pattern but overflows an int, so it gives 0.
    return ok ? value : 0;
}

// Reads in blocks so that memory use doesn't grow with the file. ok is only ever cleared here, so
// the caller must set it to true first.
QString md5OfFile(QFile &file, bool &ok)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray block(BlockSize, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(block.data(), BlockSize);
        if (got < 0) {
            ok = false;
            return QString();
        }
        if (got == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), got));
    }
    return QString::fromLatin1(hash.result().toHex().toUpper());
}

} // namespace

// True also for a missing or unreadable file. With an MD5 the digest alone decides and the size is
// ignored; without one, sizes may be 3 bytes apart: for a listed 1000, 1003 passes and 1004
// differs.
bool CDataChunk::differ(QString dir)
{
    if (!isSafeName(name))
        return true;
    // Joined as they stand, so dir must end with a slash.
    const QString path = dir + name;
    const QFileInfo info(path);
    if (!info.isFile())
        return true;
    // Sizes are compared in full: a local file 4 GiB longer than the listed
    // size is not the listed file.
    if (md5.isEmpty())
        return qAbs(info.size() - size) > 3;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return true;
    bool ok = true;
    const QString digest = md5OfFile(file, ok);
    return !ok || digest != md5.toUpper();
}

bool CDataChunk::isSafeName(const QString &name)
{
    // The download page takes an "http://" name as the whole address; its
    // slashes only lead into subfolders of the local directory.
    if (name.startsWith("http://", Qt::CaseInsensitive))
        return !name.mid(7).split('/').contains("..");
    // Only whole names are refused here: ".." fails, "a..b" passes.
    return !name.isEmpty() && !name.contains('/') && name != "." && name != "..";
}

// Returns a new chunk that the caller owns, or null if the line doesn't fit.
CDataChunk *CDataChunk::fromListingLine(const QString &line, const QString &pattern)
{
    // A long directory listing entry, or MD5, size and name.
    const QStringList pieces = line.split(' ', Qt::SkipEmptyParts);
    int nameAt, sizeAt, md5At;
    // Pieces are counted after splitting at blanks, so a name with a blank in it changes the count
    // and its line is normally dropped.
    if (pieces.size() == 9) {
        nameAt = 8;
        sizeAt = 4;
        md5At = -1;
    } else if (pieces.size() == 3) {
        nameAt = 2;
        sizeAt = 1;
        md5At = 0;
    } else {
        return nullptr;
    }
    if (!pieces[nameAt].startsWith(pattern) || !isSafeName(pieces[nameAt]))
        return nullptr;

    auto *chunk = new CDataChunk;
    chunk->name = pieces[nameAt];
    chunk->md5 = md5At < 0 ? QString() : pieces[md5At];
    chunk->size = listedSize(pieces[sizeAt]);
    return chunk;
}

CPackage::CPackage() : total(0), phony(false)
{
}

CPackage::~CPackage()
{
    qDeleteAll(chunks);
}

// Appends to chunks and total without clearing them, so a second call with the same listing would
// double both.
void CPackage::collectChunks(const QStringList &listing)
{
    for (const QString &line : listing) {
        if (CDataChunk *chunk = CDataChunk::fromListingLine(line, namePattern)) {
            chunks << chunk;
            total += chunk->size;
        }
    }
}

CCompData::CCompData()
    : size(0),
      select(0),
      present(false),
      mainPackage(nullptr),
      progressBar(nullptr),
      selItem(nullptr),
      dnlItem(nullptr),
      initSelect(0)
{
}

CCompData::~CCompData()
{
    // mainPackage points into this list and must not be deleted on its own.
    qDeleteAll(packageList);
}

bool CCompData::read(const QDomElement &item, const QStringList &listing)
{
    bool ok = true;
    name = qtx::readXMLString(item, "name", "XML Error", ok).simplified();
    ref = qtx::readXMLString(item, "ref", "XML Error", ok).simplified();
    desc = qtx::getHTMLString(qtx::readXMLString(item, "desc", "XML Error", ok).simplified());
    // Widened before multiplying: 3000000 becomes 3000000000, too large for a 32-bit int.
    size = qint64(qtx::readXMLInteger(item, "size", 0, ok)) * 1000;
    open_url = qtx::readXMLString(item, "open_url", QString(), ok).simplified();
    select = selectValue(item.attribute("select", "no"));
    // Keeps the value from the XML when select changes later.
    initSelect = select;
    present = item.attribute("fixed", "no") == "yes";
    uninstall = elementTexts(item, "uninstall", true);
    erase = elementTexts(item, "erase", true);
    subdir = qtx::readXMLString(item, "subdir", "XML Error", ok).simplified();
    if (!subdir.isEmpty() && !subdir.endsWith('/'))
        subdir += '/';
    readPackages(item, listing);
    check_component = elementTexts(item, "check_component", false);
    check_dependency = elementTexts(item, "check_dependency", false);
    verify = elementTexts(item, "verify", false);
    // Reading carries on after a failed field, so false can come with a partly filled component.
    return ok;
}

void CCompData::readPackages(const QDomElement &item, const QStringList &listing)
{
    const QDomNodeList nodes = item.elementsByTagName("name_pattern");
    for (int i = 0; i < nodes.size(); ++i) {
        const QDomElement element = nodes.at(i).toElement();
        const QString pattern = element.firstChild().nodeValue().trimmed();
        // Every name starts with an empty pattern, so it would collect all usable lines of the
        // listing.
        if (pattern.isEmpty())
            continue;
        auto *package = new CPackage;
        package->namePattern = pattern;
        package->refs = element.attribute("ref").split(',', Qt::SkipEmptyParts);
        package->phony = element.attribute("phony").compare("yes", Qt::CaseInsensitive) == 0;
        package->collectChunks(listing);
        packageList << package;
    }
    // The first package with a non-empty pattern, or null if there is none.
    mainPackage = packageList.value(0, nullptr);
}
