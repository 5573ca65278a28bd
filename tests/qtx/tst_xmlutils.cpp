/*
 * Exercises the XML helpers for elements, attributes, files and brace markup with small inline
 * fixtures. A fixture string goes through parse(), the resulting element goes to a reader, and the
 * returned value is compared together with the ok flag. A slot ending in _data builds the table
 * that the slot with the same base name fetches row by row, so column names and types must agree
 * between the two. The flag is an in-out argument that the readers are expected only to clear, so
 * a test sets it to true before a read whose failure it wants to see.
 */
#include "qtx_xmlutils.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace qtx;

namespace {

QDomElement parse(const QString &xml)
{
    static QDomDocument doc; // elements keep their document alive; one at a time is enough
    // Assigning a new document gives each fixture its own tree instead of refilling the one an
    // earlier element came from.
    doc = QDomDocument();
    // Aborting the run here keeps a malformed fixture from passing as a case of a missing element.
    if (!doc.setContent(xml))
        qFatal("bad fixture: %s", qPrintable(xml));
    return doc.documentElement();
}

} // namespace

class TestXmlUtils : public QObject
{
    Q_OBJECT

private slots:
    // An absent <v> gives the default and clears ok, while a present but empty <v/> counts as a
    // successful read of "".
    void readString_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("okAfter");
        QTest::newRow("missing") << "<r/>" << "DEF" << false;
        QTest::newRow("empty") << "<r><v/></r>" << "" << true;
        // The first child decides. Here it is <x/>, so the text "t" behind it is not reached and
        // the default comes back. In "only first text" the text comes first, and reading stops at
        // "a".
        QTest::newRow("element first") << "<r><v><x/>t</v></r>" << "DEF" << false;
        QTest::newRow("text kept as written") << "<r><v> a b </v></r>" << " a b " << true;
        // The DOM parser drops text nodes that hold nothing but blanks, so this <v> arrives
        // without a child and reads like the empty row. Blanks beside other characters survive, as
        // the row above shows.
        QTest::newRow("blanks only") << "<r><v>  </v></r>" << "" << true;
        QTest::newRow("only first text") << "<r><v>a<x/>c</v></r>" << "a" << true;
        QTest::newRow("cdata") << "<r><v><![CDATA[<b>]]></v></r>" << "<b>" << true;
    }
    void readString()
    {
        QFETCH(QString, xml);
        QFETCH(QString, expected);
        QFETCH(bool, okAfter);
        bool ok = true;
        QCOMPARE(readXMLString(parse(xml), "v", "DEF", ok), expected);
        QCOMPARE(ok, okAfter);
    }

    // This form takes the node itself instead of a parent and a tag name. It treats an empty
    // element as a failure: <v/> gives "DEF" and clears ok, whereas the named form returns "" and
    // leaves ok true. A null node ends the same way as an empty one.
    void readStringNodeForm()
    {
        bool ok = true;
        QCOMPARE(readXMLString(parse("<r><v/></r>").firstChildElement("v"), "DEF", ok), QString("DEF"));
        QVERIFY(!ok);
        ok = true;
        QCOMPARE(readXMLString(QDomNode(), "DEF", ok), QString("DEF"));
        QVERIFY(!ok);
        ok = true;
        QCOMPARE(readXMLString(parse("<r>text</r>"), "DEF", ok), QString("text"));
        QVERIFY(ok);
    }

    // Only the exact text "yes" is true. Other text, even "Yes" or " yes", is a valid false and
    // leaves ok alone; the default is used only where no text is found. Rows with readable text
    // pass a default opposite to the expected value, so a default returned by mistake would show.
    void readBoolean_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("def");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<bool>("okAfter");
        QTest::newRow("yes") << "<r><v>yes</v></r>" << false << true << true;
        QTest::newRow("no") << "<r><v>no</v></r>" << true << false << true;
        QTest::newRow("Yes") << "<r><v>Yes</v></r>" << true << false << true;
        QTest::newRow("blank yes") << "<r><v> yes</v></r>" << true << false << true;
        QTest::newRow("empty") << "<r><v/></r>" << true << true << false;
        QTest::newRow("missing") << "<r/>" << true << true << false;
        QTest::newRow("element first") << "<r><v><x/>yes</v></r>" << true << true << false;
        QTest::newRow("cdata yes") << "<r><v><![CDATA[yes]]></v></r>" << false << true << true;
    }
    void readBoolean()
    {
        QFETCH(QString, xml);
        QFETCH(bool, def);
        QFETCH(bool, expected);
        QFETCH(bool, okAfter);
        bool ok = true;
        QCOMPARE(readXMLBoolean(parse(xml), "v", def, ok), expected);
        QCOMPARE(ok, okAfter);
    }

    // The whole text, apart from blanks at either end, must be a decimal number that fits a 32-bit
    // int. Rows that fail expect -1 because readInteger() passes that as the default.
    void readInteger_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("okAfter");
        QTest::newRow("blanks around") << "<r><v> 42 </v></r>" << 42 << true;
        QTest::newRow("negative") << "<r><v>-7</v></r>" << -7 << true;
        QTest::newRow("inner blank") << "<r><v>4 2</v></r>" << -1 << false;
        QTest::newRow("empty") << "<r><v/></r>" << -1 << false;
        QTest::newRow("missing") << "<r/>" << -1 << false;
        // The number sits one level too deep: the first child is an element, and its nested text
        // is not searched.
        QTest::newRow("element child") << "<r><v><x>5</x></v></r>" << -1 << false;
        QTest::newRow("comment read as text") << "<r><v><!--12--></v></r>" << 12 << true;
        // This is 2 to the power 32, which would wrap to 0 if it were cut to 32 bits. The row
        // demands a failure instead.
        QTest::newRow("too big") << "<r><v>4294967296</v></r>" << -1 << false;
        QTest::newRow("trailing text") << "<r><v>12px</v></r>" << -1 << false;
        QTest::newRow("plus sign") << "<r><v>+5</v></r>" << 5 << true;
        // With automatic base detection a leading zero would mean octal and give 8, so this row
        // fixes base 10.
        QTest::newRow("leading zeros are decimal") << "<r><v>010</v></r>" << 10 << true;
        QTest::newRow("largest") << "<r><v>2147483647</v></r>" << 2147483647 << true;
        // INT_MIN is used because 2147483648 does not fit an int, so a negated literal would have
        // a wider type than the column.
        QTest::newRow("smallest") << "<r><v>-2147483648</v></r>" << INT_MIN << true;
        QTest::newRow("one above 32 bits") << "<r><v>2147483648</v></r>" << -1 << false;
        QTest::newRow("real number") << "<r><v>1.0</v></r>" << -1 << false;
        QTest::newRow("cdata") << "<r><v><![CDATA[ 8 ]]></v></r>" << 8 << true;
    }
    void readInteger()
    {
        QFETCH(QString, xml);
        QFETCH(int, expected);
        QFETCH(bool, okAfter);
        bool ok = true;
        QCOMPARE(readXMLInteger(parse(xml), "v", -1, ok), expected);
        QCOMPARE(ok, okAfter);
    }

    // Real numbers are read more loosely than integers: "12px" yields 12.0 with ok still true,
    // while the integer reader rejects the same text. Only text with no number at its start falls
    // back to the default.
    void readReal_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<double>("expected");
        QTest::addColumn<bool>("okAfter");
        QTest::newRow("plain") << "<r><v> 2.25 </v></r>" << 2.25 << true;
        QTest::newRow("prefix") << "<r><v>12px</v></r>" << 12.0 << true;
        QTest::newRow("no number") << "<r><v>abc</v></r>" << -1.0 << false;
        QTest::newRow("empty") << "<r><v/></r>" << -1.0 << false;
        QTest::newRow("missing") << "<r/>" << -1.0 << false;
    }
    void readReal()
    {
        QFETCH(QString, xml);
        QFETCH(double, expected);
        QFETCH(bool, okAfter);
        bool ok = true;
        // QCOMPARE compares doubles with a small relative tolerance, not bit for bit.
        QCOMPARE(readXMLReal(parse(xml), "v", -1.0, ok), expected);
        QCOMPARE(ok, okAfter);
    }

    // Integer attributes accept real numbers and trailing text. The expected values fit adding
    // just under one half and then cutting toward zero: 2.5 gives 2, 2.50001 gives 3, and -1.2
    // becomes about -0.7 and so gives 0, not -1.
    void intAttr_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("okAfter");
        QTest::newRow("640") << "640" << 640 << true;
        QTest::newRow("2.5") << "2.5" << 2 << true;
        QTest::newRow("2.6") << "2.6" << 3 << true;
        QTest::newRow("2.50001") << "2.50001" << 3 << true;
        QTest::newRow("-1.2") << "-1.2" << 0 << true;
        QTest::newRow("12px") << "12px" << 12 << true;
        QTest::newRow("no number") << "wide" << -9 << false;
        QTest::newRow("empty") << "" << -9 << false;
        // Values outside the int range are clamped to the nearest limit and still count as read,
        // unlike in readInteger_data(), where they fail.
        QTest::newRow("huge saturates") << "1e300" << INT_MAX << true;
        QTest::newRow("huge negative saturates") << "-1e300" << INT_MIN << true;
        QTest::newRow("just beyond 32 bits") << "2147483647.6" << INT_MAX << true;
        QTest::newRow("not a number") << "nan" << 0 << true;
        QTest::newRow("leading blanks") << " \t 7" << 7 << true;
        QTest::newRow("C library hex") << "0x10" << 16 << true;
        // Between 2 to the power 24 (16777216) and twice that, a float can hold only even whole
        // numbers. 16777217 therefore cannot come back unchanged, and the row expects the next
        // float above it.
        QTest::newRow("single precision") << "16777217" << 16777218 << true;
    }
    // Each row runs through both overloads, the one that looks up child "v" and the one given that
    // element directly, so the two must agree.
    void intAttr()
    {
        QFETCH(QString, value);
        QFETCH(int, expected);
        QFETCH(bool, okAfter);
        // The value is pasted in without escaping, so a row must not contain a double quote, "<"
        // or a bare "&".
        const QString xml = QString("<r><v w=\"%1\"/></r>").arg(value);
        bool ok = true;
        QCOMPARE(readXMLIntAttr(parse(xml), "v", "w", -9, ok), expected);
        QCOMPARE(ok, okAfter);
        ok = true;
        QCOMPARE(readXMLIntAttr(parse(xml).firstChildElement("v"), "w", -9, ok), expected);
        QCOMPARE(ok, okAfter);
    }

    void attrEdges()
    {
        bool ok = true;
        QCOMPARE(readXMLIntAttr(parse("<r/>"), "v", "w", -9, ok), -9);
        QVERIFY(!ok);
        ok = true;
        QCOMPARE(readXMLIntAttr(parse("<r><v/></r>"), "v", "w", -9, ok), -9);
        QVERIFY(!ok);

        ok = true;
        // The string reader tells two absences apart. Without the child it returns "" rather than
        // the default and clears ok; with the child but no attribute it returns the default and
        // leaves ok true. The integer reader above fails in both cases.
        QCOMPARE(readXMLStrAttr(parse("<r/>"), "v", "a", "DEF", ok), QString(""));
        QVERIFY(!ok);
        ok = true;
        QCOMPARE(readXMLStrAttr(parse("<r><v/></r>"), "v", "a", "DEF", ok), QString("DEF"));
        QVERIFY(ok);
        QCOMPARE(readXMLStrAttr(parse("<r><v a=\" x \"/></r>"), "v", "a", "DEF", ok), QString(" x "));
        QVERIFY(ok);

        ok = true;
        QCOMPARE(readXMLRealAttr(parse("<r><v a=\"1.5\"/></r>"), "v", "a", 0.0, ok), 1.5);
        QCOMPARE(readXMLRealAttr(parse("<r a=\"-3\"/>"), "a", 0.0, ok), -3.0);
        QVERIFY(ok);
        QCOMPARE(readXMLRealAttr(parse("<r a=\"x\"/>"), "a", 7.0, ok), 7.0);
        QVERIFY(!ok);
        ok = true;
        QCOMPARE(readXMLRealAttr(parse("<r/>"), "v", "a", 7.0, ok), 7.0);
        QVERIFY(!ok);
        ok = true;
        QCOMPARE(readXMLRealAttr(parse("<r a=\"\"/>"), "a", 7.0, ok), 7.0);
        QVERIFY(!ok);

        // This overload returns the position of the value in the list and takes no flag. "Right"
        // matches "right" at index 2, so letter case is ignored.
        const QStringList names { "left", "center", "right" };
        QCOMPARE(readXMLIntAttr(parse("<r align=\"Right\"/>"), "align", names, -1), 2);
        QCOMPARE(readXMLIntAttr(parse("<r align=\"left\"/>"), "align", names, -1), 0);
        // A value that is not in the list gives the default, never an index
        // that points nowhere.
        QCOMPARE(readXMLIntAttr(parse("<r align=\"top\"/>"), "align", names, 9), 9);
        QCOMPARE(readXMLIntAttr(parse("<r/>"), "align", names, 5), 5);

        ok = true;
        // getReal() works on a plain string, with no element involved, and follows the same rule
        // of default plus cleared flag.
        QCOMPARE(getReal("  3.5 ", 0.0, ok), 3.5);
        QVERIFY(ok);
        QCOMPARE(getReal("", 4.0, ok), 4.0);
        QVERIFY(!ok);
    }

    void batchKeepsFirstFailure()
    {
        const QDomElement r = parse("<r><a>1</a><b>yes</b><c>x</c></r>");
        bool ok = true;
        readXMLInteger(r, "a", 0, ok);
        readXMLBoolean(r, "b", false, ok);
        readXMLString(r, "c", "", ok);
        QVERIFY(ok);
        // The missing element clears ok, and the good read of "a" after it must not set it again.
        // That is what lets a caller check once after a whole batch.
        readXMLInteger(r, "missing", 0, ok);
        readXMLInteger(r, "a", 0, ok);
        QVERIFY(!ok);
    }

    // Every reader only ever clears the flag: a successful read after a
    // failure leaves it false.
    void successNeverSetsFlag_data()
    {
        // The row carries only an index, and successNeverSetsFlag() turns it into a call, so the
        // order of names must match the case numbers there. A name added without a case leaves got
        // empty, and its row fails.
        QTest::addColumn<int>("reader");
        const char *names[] = { "string", "string of node", "boolean", "integer", "real", "string attribute",
                                "integer attribute", "integer attribute of child", "real attribute",
                                "real attribute of child", "getReal" };
        for (int i = 0; i < int(sizeof names / sizeof *names); ++i)
            QTest::newRow(names[i]) << i;
    }
    void successNeverSetsFlag()
    {
        QFETCH(int, reader);
        // Root attribute, child attribute and child text hold 3, 4 and 5. The defaults passed
        // below would show up as "" or "0", neither of which the check accepts, so a reader that
        // fell back to its default is caught.
        const QDomElement r = parse("<r n=\"3\"><v n=\"4\">5</v></r>");
        const QDomElement v = r.firstChildElement("v");
        bool ok = false;
        QString got;
        switch (reader) {
        case 0: got = readXMLString(r, "v", "", ok); break;
        case 1: got = readXMLString(v, "", ok); break;
        case 2: got = QString::number(readXMLBoolean(parse("<r><v>yes</v></r>"), "v", false, ok)); break;
        case 3: got = QString::number(readXMLInteger(r, "v", 0, ok)); break;
        case 4: got = QString::number(readXMLReal(r, "v", 0, ok)); break;
        case 5: got = readXMLStrAttr(r, "v", "n", "", ok); break;
        case 6: got = QString::number(readXMLIntAttr(r, "n", 0, ok)); break;
        case 7: got = QString::number(readXMLIntAttr(r, "v", "n", 0, ok)); break;
        case 8: got = QString::number(readXMLRealAttr(r, "n", 0, ok)); break;
        case 9: got = QString::number(readXMLRealAttr(r, "v", "n", 0, ok)); break;
        case 10: got = QString::number(getReal("6", 0, ok)); break;
        }
        // The read itself succeeded...
        QVERIFY(got == "1" || got == "3" || got == "4" || got == "5" || got == "6");
        // ...and left the flag as the caller had it.
        QVERIFY(!ok);
    }

    // Builds a document with the add functions, turns it into text, parses that and reads it back,
    // so the escaping of "<" and "&" is covered too. Where a default is passed it differs from the
    // value written, except for the empty defaults of the string reads, which also expect
    // non-empty text.
    void writeThenRead()
    {
        QDomDocument doc;
        QDomElement root = addXMLElement(doc, "root");
        QCOMPARE(doc.documentElement(), root);
        addXMLString(doc, root, "empty", "");
        addXMLString(doc, root, "text", "a < b & c");
        addXMLString(doc, root, "attr", "lang", "de", "Grüße");
        addXMLInteger(doc, root, "int", -12);
        addXMLBoolean(doc, root, "no", false);
        addXMLBoolean(doc, root, "yes", true);
        QDomElement sub = addXMLElement(doc, root, "sub");
        addXMLInteger(doc, sub, "n", 0);

        QDomDocument back;
        QVERIFY(back.setContent(doc.toString()));
        const QDomElement r = back.documentElement();
        // An empty string must be written without any text node, not as a node holding "".
        QVERIFY(!r.firstChildElement("empty").hasChildNodes());
        bool ok = true;
        QCOMPARE(readXMLString(r, "empty", "DEF", ok), QString(""));
        QCOMPARE(readXMLString(r, "text", "", ok), QString("a < b & c"));
        QCOMPARE(readXMLString(r, "attr", "", ok), QString("Grüße"));
        QCOMPARE(readXMLStrAttr(r, "attr", "lang", "", ok), QString("de"));
        QCOMPARE(readXMLInteger(r, "int", 0, ok), -12);
        QCOMPARE(readXMLBoolean(r, "no", true, ok), false);
        QCOMPARE(readXMLBoolean(r, "yes", false, ok), true);
        QCOMPARE(readXMLInteger(r.firstChildElement("sub"), "n", 5, ok), 0);
        QVERIFY(ok);
    }

    // The result tells the stages apart: 1 when the file cannot be opened, which includes a
    // directory, 2 when it opens but does not parse, as with an empty file, and 0 on success.
    void readFile()
    {
        QTemporaryDir dir;
        QDomDocument doc;
        QCOMPARE(readXMLFile(dir.filePath("absent.xml"), doc), 1);
        QCOMPARE(readXMLFile(dir.path(), doc), 1);

        QFile empty(dir.filePath("empty.xml"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        // Closing flushes the data and releases the file before the reader opens it by name.
        empty.close();
        QCOMPARE(readXMLFile(empty.fileName(), doc), 2);

        QFile bad(dir.filePath("bad.xml"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("<a><b></a>");
        bad.close();
        QCOMPARE(readXMLFile(bad.fileName(), doc), 2);

        QFile good(dir.filePath("good.xml"));
        QVERIFY(good.open(QIODevice::WriteOnly));
        good.write("<a xmlns:p=\"urn:x\"><p:b>1</p:b></a>");
        good.close();
        QCOMPARE(readXMLFile(good.fileName(), doc), 0);
        // Without namespace processing the prefixed name is the tag.
        bool ok = true;
        QCOMPARE(readXMLInteger(doc.documentElement(), "p:b", 0, ok), 1);
        QVERIFY(ok);
    }

    // Each brace is replaced on its own, with no pairing and no escape by doubling: "{{b}}"
    // becomes "<<b>>", and unbalanced braces are converted as well.
    void htmlString_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("tags") << "{b}bold{/b}{br}" << "<b>bold</b><br>";
        QTest::newRow("doubled") << "{{b}}" << "<<b>>";
        QTest::newRow("plain") << "nothing to do" << "nothing to do";
        QTest::newRow("unbalanced") << "a}b{" << "a>b<";
    }
    void htmlString()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(getHTMLString(in), out);
    }
};

// The guiless main creates a core application only, so the tests run without a display. The moc
// output has to be included after the class because Q_OBJECT is used in a source file.
QTEST_GUILESS_MAIN(TestXmlUtils)
#include "tst_xmlutils.moc"
