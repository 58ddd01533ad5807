#pragma once

// Line-level recognisers shared by the reader and the writer, so that the writer can tell
// exactly which lines the reader would take for the start of a block.

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace MarkdownSyntax {

// Blocks whose neighbours of the same group are written one line apart (lists, quotes).
enum class BlockGroup : quint8 { None, List, Quote };
BlockGroup blockGroup(const QString &blockStyle);

// White space: tab and the Unicode space separators; line ends are not white space.
inline bool isWhite(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x80)
        return u == u' ' || u == u'\t';
    return c.category() == QChar::Separator_Space;
}

QStringView trimmed(QStringView text);
int leadingWhite(QStringView text);

// Optional sign and decimal digits only, within the signed 64-bit range.
std::optional<qint64> parseInteger(QStringView text);

struct Heading {
    int level;
    QStringView content;
};
std::optional<Heading> parseHeading(QStringView line);

struct Task {
    bool checked;
    QStringView content;
};
std::optional<Task> parseTask(QStringView line);

struct Numbered {
    qint64 number;
    QStringView content;
};
std::optional<Numbered> parseNumbered(QStringView line);

bool startsBullet(QStringView line);
bool startsQuote(QStringView line);
bool startsFence(QStringView trimmedLine);
bool isHorizontalRule(QStringView trimmedLine);

QList<QStringView> tableCells(QStringView line);
bool isTableSeparator(QStringView line);
bool isTableStart(QStringView line, const QStringView *next);
// The paragraph stop test: the line would start a block of another kind.
bool isBlockStart(QStringView line, const QStringView *next);

struct Range {
    int start;
    int end;
};
// The paragraph that holds index: up to and including its LF, CR or CR LF. U+2029 is text.
Range paragraphAt(QStringView text, int index);

} // namespace MarkdownSyntax
